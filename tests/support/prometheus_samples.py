#!/usr/bin/python3
"""Judges Prometheus' text exposition format on standard input and writes it
back a line at a time, for a test to compare:

    family NAME TYPE HELP
    sample NAME LABELS VALUE

NAME as prometheus_client's parser gives it (a counter's family without its
_total), LABELS as JSON with sorted keys, VALUE an integer where it is one.
The parser (Debian's python3-prometheus-client) judges the syntax; this also
holds the input to what the parser lets pass but the conventions do not:
UTF-8 throughout, a HELP and a TYPE for every family, each family once, each
sample once, counters named _total and never negative. Exits 1 with the
reason on standard error when the input breaks one of them.
"""

import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    try:
        text = sys.stdin.buffer.read().decode("utf-8")
        families = list(text_string_to_metric_families(text))
    except (UnicodeDecodeError, ValueError) as error:
        sys.exit(f"not the text format: {error}")
    # The parser names a counter's samples _total whatever the text said: the text itself must.
    for line in text.splitlines():
        words = line.split()
        if words[:2] == ["#", "TYPE"] and words[3:] == ["counter"] and not words[2].endswith("_total"):
            sys.exit(f"counter {words[2]} is not named _total")
    seen_families, seen_samples, lines = set(), set(), []
    for family in families:
        if family.name in seen_families:
            sys.exit(f"family {family.name} comes twice")
        seen_families.add(family.name)
        if family.type == "unknown" or not family.documentation:
            sys.exit(f"family {family.name} has no TYPE or no HELP")
        lines.append(f"family {family.name} {family.type} {family.documentation}")
        for sample in family.samples:
            labels = json.dumps(sample.labels, sort_keys=True, separators=(",", ":"))
            if (sample.name, labels) in seen_samples:
                sys.exit(f"sample {sample.name}{labels} comes twice")
            seen_samples.add((sample.name, labels))
            if family.type == "counter" and sample.value < 0:
                sys.exit(f"counter sample {sample.name} is negative")
            if not math.isfinite(sample.value):
                sys.exit(f"sample {sample.name} is not finite")
            value = int(sample.value) if sample.value.is_integer() else sample.value
            lines.append(f"sample {sample.name} {labels} {value}")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
