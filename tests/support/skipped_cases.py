#!/usr/bin/env python3
"""Lists every case that the test command's ctest runs skipped, with its
reason, from the JUnit files those runs wrote (ctest --output-junit) under
DIR, one file a run, named for the run (release-kernel.xml, ...):

    skipped_cases.py DIR

A GoogleTest case that skips is a ctest test of its own, skipped, whose
output holds the reason that GTEST_SKIP gave; a pytest file is one ctest
test, and its output holds a line for each case it skipped (pytest -rs).
The same case skipped for the same reason in several runs is listed once,
with the runs.
"""

import pathlib
import re
import sys
import xml.etree.ElementTree as ET

# GoogleTest: "<file>:<line>: Skipped", the reason's lines, then "[  SKIPPED ] <case>".
GTEST_REASON = re.compile(r"^.*: Skipped\n(.*?)\n\[  SKIPPED \]", re.MULTILINE | re.DOTALL)
# pytest -rs: "SKIPPED [1] <file>:<line>: <reason>".
PYTEST_SKIP = re.compile(r"^SKIPPED \[\d+\] (\S+?):?(\d+)?: (.*)$", re.MULTILINE)


def skipped(junit):
    """(case, reason) for each case a run skipped."""
    found = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        output = case.findtext("system-out") or ""
        # A parameterised case's name carries its parameter after it ("  # GetParam() = ...").
        name = case.get("name", "?").split("  # GetParam()")[0]
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            reason = GTEST_REASON.search(output)
            marker = case.find("skipped")
            found.append((name, reason.group(1).strip() if reason else
                          marker.get("message", "no reason given") if marker is not None else "disabled"))
        for path, line, reason in PYTEST_SKIP.findall(output):
            found.append((f"{name}: {pathlib.Path(path).name}{':' + line if line else ''}", reason.strip()))
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = pathlib.Path(sys.argv[1])
    runs = {}
    for junit in sorted(folder.rglob("*.xml")):
        run = str(junit.relative_to(folder).with_suffix(""))
        try:
            cases = skipped(junit)
        except ET.ParseError as error:
            print(f"skipped_cases: {junit}: {error}", file=sys.stderr)
            return 1
        for case in cases:
            runs.setdefault(case, []).append(run)
    print(f"== skipped cases: {len(runs) or 'none'}")
    for (case, reason), where in sorted(runs.items()):
        print(f"  {case}  [{', '.join(where)}]")
        for line in reason.splitlines():
            print(f"      {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
