"""From every run's rows to the tables: medians per point, ratios, noise
marks, the plot and the printed summary."""

import csv
import os
import subprocess
import sys


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return 0
    return ordered[(n - 1) // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def number(text):
    """A CSV cell as awk reads it: empty or not numeric is 0."""
    try:
        return float(text)
    except ValueError:
        return 0.0


def as_awk_string(value):
    """A number as awk turns it into a string: whole numbers without a point."""
    if value == int(value):
        return str(int(value))
    return f"{value:.6g}"


def read_rows(path):
    with open(path, newline="") as table:
        return list(csv.reader(table))[1:]


class Limits:
    """When a run was taken on a noisy host (bench/README.md explains the
    numbers, set at the top of bench/e2e.py)."""

    def __init__(self, quiet_steal_pct, point_steal_pct, other_load_pct, cpus):
        self.quiet = quiet_steal_pct
        self.steal = point_steal_pct
        self.other = cpus * other_load_pct

    def noisy(self, steal, quiet_steal, other_cores):
        return steal > self.steal or quiet_steal > self.quiet or other_cores * 100 > self.other


SUMMARY_HEADER = ("queues,size,rate,consumer,runs,offered,offered_pps_per_queue,accepted,consumer_dropped,"
                  "kernel_queue_full,kernel_socket_overflow,waiting,accepted_fraction,ratio_to_reference,cpu_s,"
                  "cpu_cores,steal_pct,steal_pct_max,quiet_steal_pct,other_cores,noisy,vmhwm_kib,received,"
                  "consumer_reported")


def summarize(runs_csv, table_csv, limits):
    """Medians per point, the accepted fraction's ratio to the reference's at
    the same point, and whether any run of the point was taken on a noisy
    host."""
    order = []
    runs = {}
    reported = set()
    noisy = set()
    steal_max = {}
    for row in read_rows(runs_csv):
        key = (row[1], row[2], row[3], row[0])
        if key not in runs:
            order.append(key)
            runs[key] = []
        values = [number(cell) for cell in row]
        offered = values[5]
        runs[key].append(values + [values[7] / offered if offered > 0 else 0])
        if row[20] != "":
            reported.add(key)
        # A noisy spell marks the point, whichever consumer it fell on.
        if limits.noisy(values[14], values[15], values[16]):
            noisy.add(key[:3])
        steal_max[key] = max(steal_max.get(key, 0), values[14])

    def med(key, column):
        return median([values[column] for values in runs[key]])

    fraction_column = 21
    reference = {key[:3]: med(key, fraction_column) for key in order if key[3] == "reference"}
    lines = [SUMMARY_HEADER]
    for key in order:
        fraction = med(key, fraction_column)
        ref = reference.get(key[:3], 0)
        ratio = f"{fraction / ref:.3f}" if ref > 0 else ""
        cpu, wall, rss = med(key, 13), med(key, 12), med(key, 17)
        lines.append(",".join([
            *key[:4], str(len(runs[key])), *(str(int(med(key, c))) for c in range(5, 12)), f"{fraction:.4f}", ratio,
            f"{cpu:.2f}", f"{cpu / wall if wall > 0 else 0:.3f}", f"{med(key, 14):.2f}", f"{steal_max[key]:.2f}",
            f"{med(key, 15):.2f}", f"{med(key, 16):.2f}", "yes" if key[:3] in noisy else "no",
            as_awk_string(rss) if rss > 0 else "", str(int(med(key, 19))),
            as_awk_string(med(key, 20)) if key in reported else ""]))
    with open(table_csv, "w") as table:
        table.write("\n".join(lines) + "\n")


def udp_table(table_csv):
    """The columns a reader compares, aligned."""
    def row(*cells):
        return "%6s %5s %6s %-15s %8s %8s %8s %8s %8s %8s %7s %6s %6s %5s %6s %5s" % cells

    lines = [row("queues", "size", "rate", "consumer", "offered", "pps/q", "accepted", "consumer", "kernel", "kernel",
                 "accept", "ratio", "cpu", "cpu", "steal", "noisy"),
             row("", "bytes", "/queue", "", "", "", "", "dropped", "q.full", "sock.ovf", "frac", "to ref", "s",
                 "cores", "%", "")]
    for r in read_rows(table_csv):
        lines.append(row(r[0], r[1], r[2], r[3], r[5], r[6], r[7], r[8], r[9], r[10], f"{number(r[12]):.3f}", r[13],
                         r[14], f"{number(r[15]):.2f}", r[16], r[20]))
    return lines


TCP_SUMMARY_HEADER = ("consumer,runs,goodput_mbps,retransmits,segments_queued,segments_accepted,kernel_socket_overflow,"
                      "failed_runs,ratio_to_no_queue")


def runs_by_consumer(runs_csv):
    """Every run's row under its consumer (the first column), consumers in the order they first ran."""
    runs = {}
    for row in read_rows(runs_csv):
        runs.setdefault(row[0], []).append(row)
    return runs


def summarize_tcp(runs_csv, table_csv):
    runs = runs_by_consumer(runs_csv)
    lines = [TCP_SUMMARY_HEADER]
    no_queue = median([number(r[2]) for r in runs.get("no-queue", [])]) if "no-queue" in runs else 0
    for consumer in runs:
        rows = runs[consumer]

        def med(column, rows=rows):
            return median([number(r[column]) for r in rows])

        failed = sum(1 for r in rows if number(r[8]) != 0)
        ratio = f"{med(2) / no_queue:.3f}" if no_queue > 0 else ""
        lines.append(f"{consumer},{len(rows)},{med(2) / 1000:.3f},{int(med(3))},{int(med(4))},{int(med(5))},"
                     f"{int(med(7))},{failed},{ratio}")
    with open(table_csv, "w") as table:
        table.write("\n".join(lines) + "\n")


def tcp_table(table_csv):
    def row(*cells):
        return "%-20s %12s %11s %10s %10s %10s %7s %9s" % cells

    lines = [row("consumer", "goodput", "retransmits", "segments", "segments", "kernel", "failed", "ratio to"),
             row("", "Mbit/s", "", "queued", "accepted", "sock.ovf", "runs", "no-queue")]
    for r in read_rows(table_csv):
        lines.append(row(r[0], f"{number(r[2]):.3f}", r[3], r[4], r[5], r[6], r[7], r[8] if len(r) > 8 else ""))
    return lines


def summarize_latency(runs_csv, table_csv):
    """Medians per consumer of the mean round trip, and the ratio to the reference's."""
    runs = runs_by_consumer(runs_csv)
    reference = median([number(r[5]) for r in runs.get("reference", [])]) if "reference" in runs else 0
    lines = ["consumer,runs,received,round_trip_us,ratio_to_reference,cpu_s"]
    for consumer in runs:
        rows = runs[consumer]
        trip = median([number(r[5]) for r in rows])
        ratio = f"{trip / reference:.3f}" if reference > 0 else ""
        lines.append(f"{consumer},{len(rows)},{int(median([number(r[3]) for r in rows]))},{trip:.2f},{ratio},"
                     f"{median([number(r[6]) for r in rows]):.2f}")
    with open(table_csv, "w") as table:
        table.write("\n".join(lines) + "\n")


def latency_table(table_csv):
    def row(*cells):
        return "%-17s %9s %11s %9s %6s" % cells

    lines = [row("consumer", "received", "round trip", "ratio to", "cpu"),
             row("", "", "us", "ref", "s")]
    for r in read_rows(table_csv):
        lines.append(row(r[0], r[2], r[3], r[4], r[5]))
    return lines


def idle_table(idle_csv):
    lines = ["%-17s %6s %18s" % ("consumer", "idle", "right after burst")]
    for r in read_rows(idle_csv):
        lines.append("%-17s %6d %18d" % (r[0], int(number(r[1])), int(number(r[2]))))
    return lines


SCALING_SUMMARY_HEADER = ("consumer,queues,runs,offered,accepted,accepted_pps,accepted_pps_per_queue,linear_pps,"
                          "ratio_to_linear,cpu_cores,steal_pct,quiet_steal_pct,other_cores,noisy")


def summarize_scaling(runs_csv, table_csv, limits):
    """Medians per queue count of the aggregate accepted rate, against N times
    the one-queue rate."""
    order = []
    runs = {}
    noisy = set()
    for row in read_rows(runs_csv):
        key = (row[0], int(row[1]))
        if key not in runs:
            order.append(key)
            runs[key] = []
        values = [number(cell) for cell in row]
        runs[key].append(values)
        if limits.noisy(values[10], values[11], values[12]):
            noisy.add(key)

    def med(key, column):
        return median([values[column] for values in runs[key]])

    # Each consumer's curve together, in the order the consumers first ran.
    consumers = list(dict.fromkeys(consumer for consumer, _ in order))
    order.sort(key=lambda key: (consumers.index(key[0]), key[1]))
    lines = [SCALING_SUMMARY_HEADER]
    for key in order:
        consumer, queues = key
        pps = med(key, 8)
        one = (consumer, 1)
        linear = queues * med(one, 8) if one in runs else 0
        ratio = f"{pps / linear:.3f}" if linear > 0 else ""
        cores = median([v[9] / v[7] if v[7] > 0 else 0 for v in runs[key]])
        lines.append(f"{consumer},{queues},{len(runs[key])},{int(med(key, 3))},{int(med(key, 4))},{pps:.0f},"
                     f"{pps / queues:.0f},{linear:.0f},{ratio},{cores:.2f},{med(key, 10):.2f},{med(key, 11):.2f},"
                     f"{med(key, 12):.2f},{'yes' if key in noisy else 'no'}")
    with open(table_csv, "w") as table:
        table.write("\n".join(lines) + "\n")


def scaling_table(table_csv):
    def row(*cells):
        return "%-10s %6s %9s %9s %10s %9s %10s %7s %6s %6s %5s" % cells

    lines = [row("consumer", "queues", "offered", "accepted", "accepted", "per", "linear", "ratio", "cpu", "steal",
                 "noisy"),
             row("", "", "", "", "pkt/s", "queue", "pkt/s", "to lin", "cores", "%", "")]
    for r in read_rows(table_csv):
        lines.append(row(r[0], r[1], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[13]))
    return lines


def plot(table_csv, png, plot_dir, stamp, runs, queue_counts, sizes, consumers):
    """Accepted fraction against the offered rate per queue: one panel per
    queue count and size, a line per consumer, noisy points circled."""
    os.makedirs(plot_dir, exist_ok=True)
    for r in read_rows(table_csv):
        with open(os.path.join(plot_dir, f"{r[0]}q_{r[1]}_{r[3]}.dat"), "a") as data:
            data.write(f"{r[6]} {r[12]}\n")
        if r[20] == "yes":
            with open(os.path.join(plot_dir, f"{r[0]}q_{r[1]}_noisy.dat"), "a") as data:
                data.write(f"{r[6]} {r[12]}\n")
    script = [
        "set terminal pngcairo size 1400,1000 font ',11'",
        f"set output '{png}'",
        f"set multiplot layout 2,2 title 'nfqueue: accepted fraction against offered rate ({stamp}, median of {runs})'",
        "set logscale x",
        "set format x '%.0s%c'",
        "set yrange [0:1.05]",
        "set grid",
        "set key bottom left",
        "set xlabel 'offered packets/s per queue'",
        "set ylabel 'accepted fraction'",
    ]

    def nonempty(path):
        return os.path.exists(path) and os.path.getsize(path) > 0

    for queues in queue_counts:
        for size in sizes:
            script.append(f"set title '{queues} queue(s), {size}-byte UDP payload'")
            lines = []
            for consumer in consumers:
                path = os.path.join(plot_dir, f"{queues}q_{size}_{consumer}.dat")
                if nonempty(path):
                    lines.append(f"'{path}' using 1:2 with linespoints lw 2 pt 7 title '{consumer}'")
            noisy = os.path.join(plot_dir, f"{queues}q_{size}_noisy.dat")
            if nonempty(noisy):
                lines.append(f"'{noisy}' using 1:2 with points pt 6 ps 3 lc rgb 'gray40' title 'noisy host'")
            script.append("plot " + ", ".join(lines))
    script.append("unset multiplot")
    gp = os.path.join(plot_dir, "plot.gp")
    with open(gp, "w") as commands:
        commands.write("\n".join(script) + "\n")
    if subprocess.run(["gnuplot", gp]).returncode != 0:
        sys.stderr.write("bench: gnuplot failed; the tables are written all the same\n")


def daemon_lines(table_csv, daemon_labels):
    """The daemon's CPU at 5k packets/s on three queues and its peak memory."""
    lines = []
    rss = {}
    where = {}
    for r in read_rows(table_csv):
        if r[3] not in daemon_labels:
            continue
        if r[0] == "3" and r[1] == "64" and r[2] == "5000":
            lines.append(f"{r[3]}, 5000 packets/s on each of 3 queues: {number(r[15]):.2f} cores (target <= 1.5)")
        if number(r[21]) > rss.get(r[3], 0):
            rss[r[3]] = number(r[21])
            where[r[3]] = f"{r[0]} queue(s), {r[1]} bytes, rate {r[2]}"
    for label, kib in rss.items():
        lines.append(f"{label} peak RSS (VmHWM): {kib / 1024:.1f} MiB at its largest, {where[label]} (target < 16 MiB)")
    return lines
