"""The Python module's surface without a queue: its stubs against what the
module holds, its docstrings, its checks of arguments, and the examples'
usage. Needs no privilege and binds nothing."""

import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import nfqueue
import nfqueue.compat

REPO = pathlib.Path(__file__).resolve().parents[3]
EXAMPLES = sorted((REPO / "examples" / "python").glob("*.py"))


def python_env(**more):
    """This interpreter's environment, with the module where this run found it."""
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(nfqueue.__file__)), **more)


def mypy_env():
    # No cache left behind, wherever the tests run and as whoever.
    return python_env(MYPY_CACHE_DIR="/dev/null")


def test_the_stubs_match_the_module():
    allowlist = pathlib.Path(__file__).with_name("stubtest-allowlist.txt")
    checked = subprocess.run([sys.executable, "-m", "mypy.stubtest", "nfqueue", "--allowlist", allowlist],
                             capture_output=True, text=True, env=mypy_env(), cwd="/")
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_the_examples_type_check_against_the_stubs():
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", *EXAMPLES],
                             capture_output=True, text=True, env=mypy_env(), cwd="/")
    assert checked.returncode == 0, checked.stdout + checked.stderr


def public_items():
    for module in (nfqueue, nfqueue.compat):
        for name in module.__all__:
            item = getattr(module, name)
            if not inspect.isclass(item):
                if callable(item):
                    yield f"{module.__name__}.{name}", item
                continue
            yield f"{module.__name__}.{name}", item
            if hasattr(item, "__members__"):
                continue  # an enumeration: its members are its words
            for member, value in vars(item).items():
                if not member.startswith("_") and (callable(value) or isinstance(value, property)):
                    yield f"{module.__name__}.{name}.{member}", value


@pytest.mark.parametrize("name, item", list(public_items()), ids=lambda value: value if isinstance(value, str) else "")
def test_every_public_item_says_what_it_does(name, item):
    doc = inspect.getdoc(item) or ""
    # pybind11 puts the signature first: the words must come after it.
    short = name.rsplit(".", 1)[1]
    words = [line for line in doc.splitlines() if line.strip() and not line.startswith(short + "(")]
    assert words, f"{name} has no docstring"


@pytest.mark.parametrize("call, error", [
    (lambda: nfqueue.Queue(65536), OverflowError),
    (lambda: nfqueue.Queue(-1), OverflowError),
    (lambda: nfqueue.Queue("0"), TypeError),
    (lambda: nfqueue.Queue(0, queue_lenght=1), TypeError),
    (lambda: nfqueue.Queue(0, netns_fd="not a file"), TypeError),
    (lambda: nfqueue.Queue.open_range(0, 65536), OverflowError),
    (lambda: nfqueue.Queue(0, allow_rejects=True, reject_mark=-1), OverflowError),
    (lambda: nfqueue.Queue(0, record=5), TypeError),
    (lambda: nfqueue.Queue(0, record="a\0b"), ValueError),
], ids=["number_too_large", "number_negative", "number_text", "unknown_option", "netns_fd_text", "range_too_large",
        "reject_mark_negative", "record_number", "record_null_byte"])
def test_arguments_are_checked_before_anything_is_bound(call, error):
    with pytest.raises(error):
        call()


def test_a_namespace_name_that_is_a_path_is_refused_before_anything_is_bound():
    with pytest.raises(OSError) as refused:
        nfqueue.Queue(0, netns="../net")
    assert refused.value.errno == 22  # EINVAL
    assert refused.value.step.startswith("open queue 0")


def test_the_types_are_named_as_the_package_names_them():
    assert nfqueue.Queue.__module__ == "nfqueue"
    assert "copy_mode: nfqueue.CopyMode = <CopyMode.PACKET: 2>" in nfqueue.Queue.__init__.__doc__
    assert int(nfqueue.Verdict.ACCEPT) == 1 and int(nfqueue.Hook.LOCAL_OUT) == 3
    assert nfqueue.ConntrackStatus.ASSURED == 4
    assert (nfqueue.compat.COPY_NONE, nfqueue.compat.COPY_META, nfqueue.compat.COPY_PACKET) == (0, 1, 2)


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.name)
def test_each_example_answers_help_without_binding_anything(example):
    shown = subprocess.run([sys.executable, example, "--help"], capture_output=True, text=True, timeout=60,
                           env=python_env())
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith("usage: ")
    misused = subprocess.run([sys.executable, example], capture_output=True, text=True, timeout=60,
                             env=python_env())
    assert misused.returncode == 2 and "usage: " in misused.stderr


def python_blocks(path):
    """The ```python blocks of a Markdown file, with the line each starts on."""
    blocks, current, start = [], None, 0
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if current is None and line.strip() == "```python":
            current, start = [], number + 1
        elif current is not None and line.strip() == "```":
            blocks.append((start, "\n".join(current)))
            current = None
        elif current is not None:
            current.append(line)
    return blocks


@pytest.mark.parametrize("document", ["README.md", "docs/python.md"])
def test_the_documented_python_compiles(document):
    blocks = python_blocks(REPO / document)
    assert blocks
    for start, code in blocks:
        compile(code, f"{document}:{start}", "exec")


def test_a_conntrack_entry_as_python_reads_it():
    # The fuzzer's seed: the info byte, a byte whose bit 0 says IPv6, then the kernel's attributes.
    seed = (REPO / "fuzz" / "corpus" / "conntrack_fuzz" / "ct_tcp4_established").read_bytes()
    entry = nfqueue.parse_conntrack(seed[2:], info=seed[0], hw_protocol=0x86DD if seed[1] & 1 else 0x0800)
    assert entry is not None
    assert entry.state == nfqueue.ConntrackState.ESTABLISHED
    assert (str(entry.original.source), str(entry.original.destination)) == ("192.0.2.1", "198.51.100.7")
    assert (entry.original.protocol, entry.original.source_port, entry.original.destination_port) == (6, 40000, 443)
    assert (str(entry.reply.source), entry.reply.source_port) == ("198.51.100.7", 443)
    assert nfqueue.ConntrackStatus.ASSURED in nfqueue.ConntrackStatus(entry.status)
    assert "ConntrackTuple(source=IPv4Address('192.0.2.1')" in repr(entry)
    for hostile in (b"", seed[2:9], bytes(64)):
        assert nfqueue.parse_conntrack(hostile) is None
