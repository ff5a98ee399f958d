#!/usr/bin/env python3
"""The Debian packages as a user installs them: builds them with
scripts/deb.sh in a temporary directory, lists each one's contents, checks
each one's synopsis, what each must hold and the dependencies dpkg-shlibdeps
computed, where the packaged nfqueue.pc points, what the daemon package's
maintainer scripts do to its units on install, upgrade, removal and purge,
and runs lintian, which must report no error. Then it installs the library
and python3-nfqueue with dpkg and imports the module from a clean
interpreter (python3 -I, no environment, from /), in a mount namespace
whose /usr, /etc and /var are overlays of the real ones: the system itself
is left as it was. Needs root (the maintainer scripts and the install run
in mount namespaces of their own).

    tests/package/deb_test.py
"""

import gzip
import os
import pathlib
import re
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[2]
LIBDIR = r"usr/lib/[a-z0-9_-]+"

# Each package: its synopsis (the first line of its Description), the files
# it must hold (regular expressions over its paths) and the packages its
# Depends must name.
DEV_DOC = r"usr/share/doc/libnfqueue-netfilter-dev"
PACKAGES = {
    "nfqueue": {
        "synopsis": "user-space end of netfilter queues 0, 1 and 2",
        "files": [r"usr/sbin/nfqueue", r"usr/lib/systemd/system/nfqueue\.service",
                  r"usr/lib/systemd/system/nfqueue\.socket", r"usr/share/man/man8/nfqueue\.8\.gz",
                  r"usr/bin/nfqueue-stat", r"usr/share/man/man1/nfqueue-stat\.1\.gz"],
        "depends": ["libnetfilter-queue1", "libtins4.0", "libc6", "libstdc++6"],
    },
    "libnfqueue-netfilter1": {
        "synopsis": "C++ binding of netfilter queues (shared library)",
        "files": [LIBDIR + r"/libnfqueue-netfilter\.so\.1", LIBDIR + r"/libnfqueue-netfilter\.so\.1\.\d+\.\d+"],
        "depends": ["libnetfilter-queue1", "libnetfilter-conntrack3", "libtins4.0", "libpcap0.8", "libc6", "libstdc++6"],
    },
    "libnfqueue-netfilter-dev": {
        "synopsis": "C++ binding of netfilter queues (development files)",
        "files": [LIBDIR + r"/libnfqueue-netfilter\.so", LIBDIR + r"/libnfqueue-netfilter\.a",
                  LIBDIR + r"/cmake/nfqueue/nfqueue-config\.cmake", LIBDIR + r"/cmake/nfqueue/nfqueue-targets\.cmake",
                  LIBDIR + r"/pkgconfig/nfqueue\.pc", r"usr/include/netfilter/netfilter\.h",
                  r"usr/share/man/man3/libnfqueue-netfilter\.3\.gz", DEV_DOC + r"/library\.md\.gz",
                  DEV_DOC + r"/examples/drop-udp-port/(CMakeLists\.txt|main\.cpp)",
                  DEV_DOC + r"/examples/print-metadata/(CMakeLists\.txt|main\.cpp)",
                  DEV_DOC + r"/examples/flow-bypass/(CMakeLists\.txt|main\.cpp)"],
        "depends": ["libnfqueue-netfilter1", "libnetfilter-queue-dev", "libnetfilter-conntrack-dev", "libtins-dev",
                    "libpcap-dev"],
    },
}
PYTHON_DIR = r"usr/lib/python3/dist-packages/nfqueue"
PACKAGES["python3-nfqueue"] = {
    "synopsis": "Python 3 binding of netfilter queues",
    "files": [PYTHON_DIR + r"/(__init__|_aio|compat)\.py", PYTHON_DIR + r"/_nfqueue\.cpython-3\d+-[a-z0-9_-]+\.so",
              PYTHON_DIR + r"/_nfqueue\.pyi", PYTHON_DIR + r"/py\.typed",
              r"usr/share/doc/python3-nfqueue/python\.md\.gz",
              r"usr/share/doc/python3-nfqueue/examples/(drop_udp_port|rewrite_payload|two_queues_asyncio|flow_bypass)\.py"],
    "depends": ["libnfqueue-netfilter1", "python3", "libc6", "libstdc++6"],
}
COPYRIGHT_FORMAT = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"

# What the nfqueue package's maintainer scripts do to its units, as Debian's
# packages of services do it, with the units neither enabled nor started on
# install: (case, script, its arguments, whether systemd runs, whether the
# units were enabled before, the calls that change something, in order).
# The queries of deb-systemd-helper (was-enabled, debian-installed) and its
# bookkeeping (update-state) are left out.
UNITS = "nfqueue.service nfqueue.socket"
SCRIPT_CASES = [
    ("install", "postinst", ["configure", ""], True, False, ["systemctl --system daemon-reload"]),
    ("install without systemd running", "postinst", ["configure", ""], False, False, []),
    ("upgrade of enabled units", "postinst", ["configure", "1.0.0-1"], True, True,
     ["deb-systemd-helper enable nfqueue.service", "deb-systemd-helper enable nfqueue.socket",
      "systemctl --system daemon-reload", f"deb-systemd-invoke try-restart {UNITS}"]),
    ("upgrade of units not enabled", "postinst", ["configure", "1.0.0-1"], True, False,
     ["systemctl --system daemon-reload", f"deb-systemd-invoke try-restart {UNITS}"]),
    ("removal", "prerm", ["remove"], True, True, [f"deb-systemd-invoke stop {UNITS}"]),
    ("upgrade, before it", "prerm", ["upgrade", "1.0.0-2"], True, True, []),
    ("removal, after it", "postrm", ["remove"], True, True, ["systemctl --system daemon-reload"]),
    ("purge", "postrm", ["purge"], False, True, [f"deb-systemd-helper purge {UNITS}"]),
]
# Stand-ins for the commands the scripts call: each appends its name and
# arguments to $NFQUEUE_CALLS; deb-systemd-helper's queries answer
# $NFQUEUE_ENABLED (1: the units are enabled and were installed before).
STAND_IN = """#!/bin/sh
echo "${0##*/} $*" >>"$NFQUEUE_CALLS"
case "$1 $2" in
  "debian-installed "*|"was-enabled "*|"--quiet was-enabled") [ "$NFQUEUE_ENABLED" = 1 ] ;;
esac
"""
# Runs a script with the stand-ins over the real commands (bound over them
# where they exist, so that nothing on this host changes) and a /run of its
# own, holding /run/systemd/system when systemd is to look as if it runs.
IN_SANDBOX = """set -e
mount -t tmpfs nfqueue-run /run
[ "$NFQUEUE_SYSTEMD" = 0 ] || mkdir -p /run/systemd/system
for command in deb-systemd-helper deb-systemd-invoke systemctl; do
  for real in /usr/bin/$command /bin/$command; do
    if [ -e "$real" ]; then mount --bind "$NFQUEUE_STAND_INS/$command" "$real"; fi
  done
done
PATH=$NFQUEUE_STAND_INS:$PATH exec "$@"
"""


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout


def member(deb, path):
    """The bytes of one file in a package."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    return subprocess.run(["tar", "-xO", "./" + path], input=tar, check=True, capture_output=True).stdout


def check_package(deb, name, want):
    """Problems with one package, as text lines."""
    problems = []
    listing = run("dpkg-deb", "-c", deb)
    print(f"--- {deb.name}\n{listing}", end="")
    paths = [line.split()[5].removeprefix("./") for line in listing.splitlines()]
    for pattern in want["files"]:
        if not any(re.fullmatch(pattern, path) for path in paths):
            problems.append(f"{name}: nothing matches {pattern}")

    synopsis = run("dpkg-deb", "-f", deb, "Description").splitlines()[0]
    if synopsis != want["synopsis"]:
        problems.append(f"{name}: synopsis {synopsis!r}, wanted {want['synopsis']!r}")

    depends = run("dpkg-deb", "-f", deb, "Depends")
    print(f"Depends: {depends}")
    named = {re.split(r"[ (]", item.strip())[0] for item in depends.split(",") if item.strip()}
    problems += [f"{name}: Depends lacks {package}" for package in want["depends"] if package not in named]

    doc = f"usr/share/doc/{name}"
    if f"{doc}/copyright" not in paths or not member(deb, f"{doc}/copyright").decode().startswith(COPYRIGHT_FORMAT + "\n"):
        problems.append(f"{name}: no machine-readable {doc}/copyright")
    for compressed in [p for p in paths if p.endswith(".gz")]:
        data = member(deb, compressed)
        # gzip -9n: no name (flag bit 3) nor time stamp (bytes 4-7) in the header; best compression (XFL 2).
        if data[3] & 0x08 or data[4:8] != b"\0\0\0\0" or data[8] != 2 or not gzip.decompress(data):
            problems.append(f"{name}: {compressed} is not compressed as gzip -9n would")
    if f"{doc}/changelog.Debian.gz" not in paths:
        problems.append(f"{name}: no {doc}/changelog.Debian.gz")
    return problems, paths


def check_pkg_config(deb, paths, work):
    """Problems with the packaged nfqueue.pc: its directories must be those the package fills."""
    pc = next(p for p in paths if p.endswith("/pkgconfig/nfqueue.pc"))
    folder = pathlib.Path(work) / "pc"
    folder.mkdir()
    (folder / "nfqueue.pc").write_bytes(member(deb, pc))
    env = dict(os.environ, PKG_CONFIG_PATH=str(folder))
    variable = {name: run("pkg-config", f"--variable={name}", "nfqueue", env=env).strip()
                for name in ("prefix", "includedir", "libdir")}
    print(f"nfqueue.pc: {variable}")
    problems = [] if variable["prefix"] == "/usr" else [f"nfqueue.pc: prefix {variable['prefix']!r}, wanted '/usr'"]
    for name, holds in (("includedir", "netfilter/netfilter.h"), ("libdir", "libnfqueue-netfilter.so")):
        if f"{variable[name].removeprefix('/')}/{holds}" not in paths:
            problems.append(f"nfqueue.pc: {name} {variable[name]!r} does not hold {holds}")
    return problems


# Run in a mount namespace of its own: /usr, /etc and /var become overlays
# whose changes live in the work directory, dpkg installs there, and the
# module is imported as a user's program would.
INSTALL_AND_IMPORT = r"""
set -e
work=$1
shift
for dir in usr etc var; do
  mkdir -p "$work/$dir.upper" "$work/$dir.work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/$dir.upper,workdir=$work/$dir.work" "/$dir"
done
dpkg -i "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
cd /
env -i PATH=/usr/bin:/bin /usr/bin/python3 -I -c '
import nfqueue, nfqueue.compat, nfqueue._nfqueue as module
maps = open("/proc/self/maps").read()
library = sorted({line.split()[-1] for line in maps.splitlines() if "libnfqueue-netfilter.so" in line})
print(nfqueue.__file__, module.__file__, *library, nfqueue.Queue.__doc__.splitlines()[0])
'
"""


def check_install(debs, work):
    """Problems with installing the library and the Python module and importing it."""
    installed = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", INSTALL_AND_IMPORT,
                                "sh", work, debs["libnfqueue-netfilter1"], debs["python3-nfqueue"]],
                               capture_output=True, text=True)
    print(f"--- installed and imported (exit status {installed.returncode})\n{installed.stdout}{installed.stderr}",
          end="")
    if installed.returncode != 0:
        return ["python3-nfqueue: installing it or importing nfqueue failed"]
    found = installed.stdout.split()
    want = [f"/{PYTHON_DIR}/__init__.py", f"/{PYTHON_DIR}/_nfqueue.cpython-3", "/usr/lib/", "A"]
    if len(found) < 4 or not all(part.startswith(prefix) for part, prefix in zip(found, want)):
        return [f"python3-nfqueue: imported {installed.stdout.strip()!r}, not the installed module and library"]
    return []


def check_maintainer_scripts(deb, work):
    """Problems with the nfqueue package's maintainer scripts, run case by case as dpkg would run them."""
    control = pathlib.Path(work) / "nfqueue-control"
    run("dpkg-deb", "-e", deb, control)
    problems = []
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        if not path.exists():
            problems.append(f"nfqueue: no {script}")
        elif path.stat().st_mode & 0o777 != 0o755:
            problems.append(f"nfqueue: {script} has mode {path.stat().st_mode & 0o777:o}, not 755")
    if problems:
        return problems
    stand_ins = pathlib.Path(work) / "stand-ins"
    stand_ins.mkdir()
    for command in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        (stand_ins / command).write_text(STAND_IN)
        (stand_ins / command).chmod(0o755)
    calls = pathlib.Path(work) / "calls"
    for case, script, arguments, systemd, enabled, want in SCRIPT_CASES:
        calls.write_text("")
        env = dict(os.environ, NFQUEUE_CALLS=str(calls), NFQUEUE_STAND_INS=str(stand_ins),
                   NFQUEUE_SYSTEMD="1" if systemd else "0", NFQUEUE_ENABLED="1" if enabled else "0")
        env.pop("DPKG_ROOT", None)
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_SANDBOX, "sh",
                               control / script, *arguments], env=env, capture_output=True, text=True)
        made = [line for line in calls.read_text().splitlines()
                if not re.match(r"deb-systemd-helper (--quiet )?(was-enabled|debian-installed|update-state) ", line)]
        print(f"{script} {' '.join(arguments)} ({case}): exit status {done.returncode}, calls {made}")
        if done.returncode != 0:
            problems.append(f"nfqueue: {script} ({case}) failed: {done.stderr.strip()}")
        if made != want:
            problems.append(f"nfqueue: {script} ({case}) made the calls {made}, wanted {want}")
    return problems


def main():
    problems = []
    with tempfile.TemporaryDirectory(prefix="nfqueue-deb.") as work:
        subprocess.run([REPO / "scripts" / "deb.sh", work], check=True, stdout=subprocess.DEVNULL)
        debs = {run("dpkg-deb", "-f", deb, "Package").strip(): deb for deb in pathlib.Path(work).glob("*.deb")}
        if sorted(debs) != sorted(PACKAGES):
            problems.append(f"packages made: {sorted(debs)}, wanted: {sorted(PACKAGES)}")
        for name, want in PACKAGES.items():
            if name not in debs:
                continue
            found, paths = check_package(debs[name], name, want)
            problems += found
            if name == "libnfqueue-netfilter-dev":
                public = sorted(p.name for p in (REPO / "include" / "netfilter").glob("*.h"))
                shipped = sorted(p.rsplit("/", 1)[1] for p in paths if re.fullmatch(r"usr/include/netfilter/.+", p))
                if shipped != public:
                    problems.append(f"headers shipped {shipped}, the public ones are {public}")
                problems += check_pkg_config(debs[name], paths, work)
            if name == "nfqueue":
                unit = member(debs[name], "usr/lib/systemd/system/nfqueue.service").decode()
                if "\nExecStart=/usr/sbin/nfqueue\n" not in unit:
                    problems.append("nfqueue.service does not start /usr/sbin/nfqueue")
                problems += check_maintainer_scripts(debs[name], work)

        if "libnfqueue-netfilter1" in debs and "python3-nfqueue" in debs:
            problems += check_install(debs, work)

        lintian = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", *debs.values()],
                                 capture_output=True, text=True)
        print(f"--- lintian (exit status {lintian.returncode})\n{lintian.stdout}{lintian.stderr}", end="")
        if lintian.returncode != 0:
            problems.append("lintian reports errors")
    for problem in problems:
        print(f"FAIL: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
