#!/usr/bin/env python3
"""The documentation against the tree.

  docs_test.py bypass
      every rule that the docs and the examples give (an iptables rule with
      -j NFQUEUE, an nft queue statement) has --queue-bypass (nft: bypass),
      or says beside it, within a few lines, what happens without it
  docs_test.py manual
      libnfqueue-netfilter(3) names every field of Options, every named
      verdict of Decision and every refinement of it (its With... calls),
      every reply a reject may send (RejectWith) and every call of Queue and
      of Packet that the public headers declare, and every manual page's
      title line takes the version the build fills in (@PROJECT_VERSION@)
"""

import pathlib
import re
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
# Where rules are given to readers: every Markdown file, the manual pages, the
# unit's folder and the examples (their comments).
SKIP_DIRS = {".git", "build"}
IPTABLES_RULE = re.compile(r"(-j|--jump)\s+NFQUEUE\b")
NFT_RULE = re.compile(r"\bqueue\s+(flags\s+[\w,]+\s+)?(num|to)\s+\d")
HAS_BYPASS = re.compile(r"--queue-bypass|\bbypass\b")
WARNING = re.compile(r"without\s+(--queue-)?bypass", re.IGNORECASE)
# How far from a rule its warning may stand, in lines either way.
NEARBY = 8


def plain(line):
    """A line of a manual page, Markdown or a comment as it reads: roff's escapes and fonts, backticks gone."""
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\[&c]", "", line)
    line = line.replace("\\-", "-").replace("\\(mc", "µ").replace("\\e", "\\")
    return line.replace("`", "")


def documents():
    for path in sorted(REPO.rglob("*")):
        parts = set(path.relative_to(REPO).parts)
        if not path.is_file() or parts & SKIP_DIRS:
            continue
        top = path.relative_to(REPO).parts[0]
        if path.suffix == ".md" or top in ("man", "contrib") or (top == "examples" and path.suffix in (".cpp", ".h",
                                                                                                         ".py")):
            yield path


def bypass():
    rules = 0
    problems = []
    for path in documents():
        lines = [plain(line) for line in path.read_text(errors="replace").splitlines()]
        for number, line in enumerate(lines):
            if not (IPTABLES_RULE.search(line) or NFT_RULE.search(line)):
                continue
            rules += 1
            if HAS_BYPASS.search(line):
                continue
            around = lines[max(0, number - NEARBY):number + NEARBY + 1]
            if not any(WARNING.search(text) for text in around):
                problems.append(f"{path.relative_to(REPO)}:{number + 1}: a rule without --queue-bypass, and no "
                                f"warning within {NEARBY} lines of it saying what happens without it: {line.strip()}")
    print(f"{rules} rules in the docs and examples")
    if rules == 0:
        problems.append("no rule found: the patterns no longer match the docs")
    return problems


def options_fields(header):
    """The data members of struct Options."""
    body = re.search(r"struct Options \{(.*?)\n\};", header, re.DOTALL).group(1)
    return re.findall(r"^\s+[\w:<>]+\s+(\w+)\s*(?:=[^;]*)?;", body, re.MULTILINE)


def public_calls(header, name):
    """The member functions that class `name` declares public: no constructors, no operators."""
    body = re.search(rf"class NETFILTER_API {name} \{{(.*?)\n\}};", header, re.DOTALL).group(1)
    public = body.split("\n private:")[0]
    calls = re.findall(r"^\s+(?:\[\[nodiscard\]\]\s+)?(?:static\s+)?[\w:<>,\s&*]+?[\s&*](\w+)\(", public, re.MULTILINE)
    return sorted({call for call in calls if call != name and not call.startswith("operator")})


def manual():
    include = REPO / "include" / "netfilter"
    names = options_fields((include / "options.h").read_text())
    decision = (include / "decision.h").read_text()
    names += [f"Decision::{name}" for name in re.findall(r"^\s+static Decision (\w+)\(", decision, re.MULTILINE)]
    names += sorted(set(re.findall(r"\bDecision\s+(With\w+)\(", decision)))
    rejects = re.search(r"enum class RejectWith[^{]*\{(.*?)\};", decision, re.DOTALL).group(1)
    names += re.findall(r"^\s+(k\w+)\s*(?:=\s*\w+\s*)?,?\s*$", rejects, re.MULTILINE)
    page = plain((REPO / "man" / "libnfqueue-netfilter.3").read_text())
    problems = [f"libnfqueue-netfilter(3) does not name {name}" for name in names
                if not re.search(rf"(?<![\w]){re.escape(name)}(?![\w])", page)]
    print(f"{len(names)} options, verdicts, refinements and replies in the headers: {' '.join(names)}")
    if not names:
        problems.append("no option found in the headers: the patterns no longer match them")
    # A call is named as one, with its parenthesis or its class: "number" alone is just a word.
    calls = [(cls, call) for header, cls in (("queue.h", "Queue"), ("packet.h", "Packet"))
             for call in public_calls((include / header).read_text(), cls)]
    problems += [f"libnfqueue-netfilter(3) does not name {cls}::{call}" for cls, call in calls
                 if not re.search(rf"(?<![\w]){call}\(|\b{cls}::{call}(?![\w])", page)]
    print(f"{len(calls)} calls of Queue and Packet: {' '.join(f'{cls}::{call}' for cls, call in calls)}")
    if not any(call == "Open" for _, call in calls) or not any(cls == "Packet" for cls, _ in calls):
        problems.append("no call of Queue or Packet found in the headers: the patterns no longer match them")
    for path in sorted((REPO / "man").iterdir()):
        title = path.read_text().splitlines()[0]
        if not title.startswith(".TH ") or '"nfqueue @PROJECT_VERSION@"' not in title:
            problems.append(f"{path.name}: the title line does not take the build's version: {title}")
    return problems


def main():
    checks = {"bypass": bypass, "manual": manual}
    if len(sys.argv) != 2 or sys.argv[1] not in checks:
        print(__doc__, file=sys.stderr)
        return 2
    problems = checks[sys.argv[1]]()
    for problem in problems:
        print(f"FAIL {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
