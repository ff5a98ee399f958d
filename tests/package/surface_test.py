#!/usr/bin/env python3
"""The library's public surface as a user meets it.

  surface_test.py symbols LIBRARY
      every symbol the shared library exports is of the public API: in the
      netfilter namespace, none of its internals
  surface_test.py abi LIBRARY BASELINE HEADERS
      the library's ABI, as abidiff sees it through the public headers, is
      the committed baseline's (scripts/abi-baseline.sh writes it anew)
  surface_test.py installed
      stages an install (scripts/stage-install.sh) and checks that it holds
      exactly the public headers, that each compiles on its own, and that
      every C++ block of README.md and docs/library.md compiles against it
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[2]
DOCS = [REPO / "README.md", REPO / "docs" / "library.md"]

# Names that belong to the library's insides: its detail namespace, and the hand-off binding's fixed names
# beside it.
INTERNAL = re.compile(r"netfilter::detail::|theTable|theTabeLock|nf_callback|dispatch_packet|CreateQueue|"
                      r"netfilter::Run\(")
PUBLIC = re.compile(r"^(netfilter::|typeinfo for netfilter::|typeinfo name for netfilter::|vtable for netfilter::)")


def symbols(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                             text=True).stdout
    names = [line.split(" ", 2)[2] for line in listing.splitlines() if line.count(" ") >= 2]
    wrong = [name for name in names if not PUBLIC.match(name) or INTERNAL.search(name)]
    for name in wrong:
        print(f"FAIL exported but not public: {name}")
    if not names:
        print("FAIL the library exports nothing")
        return 1
    print(f"{len(names)} exported symbols, {len(wrong)} not public")
    return 1 if wrong else 0


def abi(library, baseline, headers):
    done = subprocess.run(["abidiff", "--headers-dir2", headers, "--drop-private-types", baseline, library],
                          capture_output=True, text=True, check=False)
    print(done.stdout, end="")
    print(done.stderr, end="", file=sys.stderr)
    if done.returncode != 0:
        print("FAIL the ABI differs from the baseline. If the change is meant, write the baseline anew with "
              "scripts/abi-baseline.sh, and raise NFQUEUE_SOVERSION in CMakeLists.txt when abidiff calls it "
              "incompatible.")
    return done.returncode


def cpp_blocks(path):
    """The ```cpp blocks of a Markdown file, with the line each starts on."""
    blocks, current, start = [], None, 0
    for number, line in enumerate(path.read_text().splitlines(), 1):
        stripped = line.strip()
        if current is None and stripped == "```cpp":
            current, start = [], number + 1
        elif current is not None and stripped == "```":
            blocks.append((start, "\n".join(current) + "\n"))
            current = None
        elif current is not None:
            current.append(line)
    return blocks


def compile_unit(source, flags, work, name):
    """Compiles `source`, and links it when it has a main; gives the compiler's complaint, or None."""
    path = work / f"{name}.cpp"
    path.write_text(source)
    linked = re.search(r"^int main\(", source, re.MULTILINE) is not None
    argv = ["c++", "-std=c++20", "-Wall", "-Werror", str(path), *flags["cflags"]]
    argv += ["-o", str(work / name), *flags["libs"]] if linked else ["-c", "-o", str(work / f"{name}.o")]
    done = subprocess.run(argv, capture_output=True, text=True, check=False)
    return None if done.returncode == 0 else done.stdout + done.stderr


def installed():
    failures = 0
    with tempfile.TemporaryDirectory(prefix="nfqueue-surface.") as tmp:
        work = pathlib.Path(tmp)
        prefix = work / "prefix"
        subprocess.run([REPO / "scripts" / "stage-install.sh", prefix, work / "build"], check=True)

        want = sorted(p.name for p in (REPO / "include" / "netfilter").glob("*.h"))
        include = prefix / "include" / "netfilter"
        have = sorted(str(p.relative_to(include)) for p in include.rglob("*") if p.is_file())
        ok = have == want
        print(("ok   " if ok else "FAIL ") + "the install holds exactly the public headers" +
              ("" if ok else f": {have}"))
        failures += not ok

        env = dict(os.environ)
        env["PKG_CONFIG_PATH"] = ":".join(str(p) for p in prefix.glob("lib*/pkgconfig"))
        flags = {part: subprocess.run(["pkg-config", f"--{part}", "nfqueue"], check=True, capture_output=True,
                                      text=True, env=env).stdout.split() for part in ("cflags", "libs")}

        units = [(f"header {name}", f"#include <netfilter/{name}>\n") for name in want]
        for doc in DOCS:
            units += [(f"{doc.relative_to(REPO)} line {line}", text) for line, text in cpp_blocks(doc)]
        for index, (what, source) in enumerate(units):
            complaint = compile_unit(source, flags, work, f"unit{index}")
            print(("ok   " if complaint is None else "FAIL ") + what + " compiles against the install")
            if complaint is not None:
                print(complaint)
                failures += 1
    return 1 if failures else 0


def main():
    command = sys.argv[1:2]
    if command == ["symbols"] and len(sys.argv) == 3:
        return symbols(sys.argv[2])
    if command == ["abi"] and len(sys.argv) == 5:
        return abi(*sys.argv[2:5])
    if command == ["installed"] and len(sys.argv) == 2:
        return installed()
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
