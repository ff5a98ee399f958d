"""From every run's rows to the tables: medians per point, ratios, noise
marks, the plot and the printed tables."""

import os
import subprocess
import sys
from dataclasses import dataclass
from statistics import median

from . import tables
from .tables import figure, number


class Limits:
    """When a run was taken on a noisy host (bench/README.md explains the
    numbers, set at the top of bench/e2e.py)."""

    def __init__(self, quiet_steal_pct, point_steal_pct, other_load_pct, cpus):
        self.quiet = quiet_steal_pct
        self.steal = point_steal_pct
        self.other = cpus * other_load_pct

    def noisy(self, run):
        return (number(run["steal_pct"]) > self.steal or number(run["quiet_steal_pct"]) > self.quiet
                or number(run["other_cores"]) * 100 > self.other)


def by(rows, *columns):
    """The rows under their value of a column, or under the tuple of their
    values of several, in the order the values first come."""
    groups = {}
    for row in rows:
        key = tuple(row[column] for column in columns)
        groups.setdefault(key if len(columns) > 1 else key[0], []).append(row)
    return groups


def median_of(rows, column):
    """The median of a column over the runs."""
    return median(number(row[column]) for row in rows)


def ratio(value, yardstick):
    return figure(value / yardstick, 3) if yardstick > 0 else ""


# --- Medians per point ---------------------------------------------------------

UDP_COLUMNS = ("queues", "size", "rate", "consumer", "runs", "offered", "offered_pps_per_queue", "accepted",
               "consumer_dropped", "kernel_queue_full", "kernel_socket_overflow", "waiting", "accepted_fraction",
               "ratio_to_reference", "cpu_s", "cpu_cores", "steal_pct", "steal_pct_max", "quiet_steal_pct",
               "other_cores", "noisy", "vmhwm_kib", "received", "consumer_reported")
# The per-run column behind each count of the table.
UDP_COUNTS = {"offered": "offered", "offered_pps_per_queue": "offered_pps_per_queue", "accepted": "accepted",
              "consumer_dropped": "consumer_dropped", "kernel_queue_full": "queue_dropped",
              "kernel_socket_overflow": "user_dropped", "waiting": "waiting"}


def accepted_fraction(run):
    offered = number(run["offered"])
    return number(run["accepted"]) / offered if offered > 0 else 0


def summarize(runs_csv, table_csv, limits):
    """Medians per point, the accepted fraction's ratio to the reference's at
    the same point, and whether any run of the point was taken on a noisy
    host."""
    points = by(tables.read(runs_csv), "queues", "size", "rate", "consumer")
    # A noisy spell marks the point, whichever consumer it fell on.
    noisy = {key[:3] for key, runs in points.items() if any(limits.noisy(run) for run in runs)}
    fractions = {key: median(accepted_fraction(run) for run in runs) for key, runs in points.items()}
    reference = {key[:3]: fraction for key, fraction in fractions.items() if key[3] == "reference"}
    rows = []
    for key, runs in points.items():
        cpu, wall, rss = median_of(runs, "cpu_s"), median_of(runs, "wall_s"), median_of(runs, "vmhwm_kib")
        row = dict(zip(("queues", "size", "rate", "consumer"), key))
        row["runs"] = len(runs)
        row.update({name: figure(median_of(runs, column), 0) for name, column in UDP_COUNTS.items()})
        row.update(accepted_fraction=figure(fractions[key], 4),
                   ratio_to_reference=ratio(fractions[key], reference.get(key[:3], 0)),
                   cpu_s=figure(cpu, 2), cpu_cores=figure(cpu / wall if wall > 0 else 0, 3),
                   steal_pct=figure(median_of(runs, "steal_pct"), 2),
                   steal_pct_max=figure(max(number(run["steal_pct"]) for run in runs), 2),
                   quiet_steal_pct=figure(median_of(runs, "quiet_steal_pct"), 2),
                   other_cores=figure(median_of(runs, "other_cores"), 2), noisy="yes" if key[:3] in noisy else "no",
                   vmhwm_kib=figure(rss) if rss > 0 else "", received=figure(median_of(runs, "received"), 0),
                   # Only the reference and the library consumers report what they accepted.
                   consumer_reported=(figure(median_of(runs, "consumer_reported"))
                                      if any(run["consumer_reported"] for run in runs) else ""))
        rows.append(row)
    tables.write(table_csv, UDP_COLUMNS, rows)


TCP_COLUMNS = ("consumer", "runs", "goodput_mbps", "retransmits", "segments_queued", "segments_accepted",
               "kernel_socket_overflow", "failed_runs", "ratio_to_no_queue")


def summarize_tcp(runs_csv, table_csv):
    """Medians per consumer, and the goodput's ratio to the median without a queue."""
    consumers = by(tables.read(runs_csv), "consumer")
    no_queue = median_of(consumers["no-queue"], "goodput_kbps") if "no-queue" in consumers else 0
    rows = []
    for consumer, runs in consumers.items():
        goodput = median_of(runs, "goodput_kbps")
        rows.append({"consumer": consumer, "runs": len(runs), "goodput_mbps": figure(goodput / 1000, 3),
                     "retransmits": figure(median_of(runs, "retransmits"), 0),
                     "segments_queued": figure(median_of(runs, "segments_queued"), 0),
                     "segments_accepted": figure(median_of(runs, "segments_accepted"), 0),
                     "kernel_socket_overflow": figure(median_of(runs, "user_dropped"), 0),
                     "failed_runs": sum(1 for run in runs if number(run["status"]) != 0),
                     "ratio_to_no_queue": ratio(goodput, no_queue)})
    tables.write(table_csv, TCP_COLUMNS, rows)


LATENCY_COLUMNS = ("consumer", "runs", "received", "round_trip_us", "ratio_to_reference", "cpu_s")


def summarize_latency(runs_csv, table_csv):
    """Medians per consumer of the mean round trip, and the ratio to the reference's."""
    consumers = by(tables.read(runs_csv), "consumer")
    reference = median_of(consumers["reference"], "round_trip_us") if "reference" in consumers else 0
    rows = []
    for consumer, runs in consumers.items():
        trip = median_of(runs, "round_trip_us")
        rows.append({"consumer": consumer, "runs": len(runs), "received": figure(median_of(runs, "received"), 0),
                     "round_trip_us": figure(trip, 2), "ratio_to_reference": ratio(trip, reference),
                     "cpu_s": figure(median_of(runs, "cpu_s"), 2)})
    tables.write(table_csv, LATENCY_COLUMNS, rows)


SCALING_COLUMNS = ("consumer", "queues", "runs", "offered", "accepted", "accepted_pps", "accepted_pps_per_queue",
                   "linear_pps", "ratio_to_linear", "cpu_cores", "steal_pct", "quiet_steal_pct", "other_cores", "noisy")


def summarize_scaling(runs_csv, table_csv, limits):
    """Medians per queue count of the aggregate accepted rate, against N times
    the one-queue rate."""
    points = by(tables.read(runs_csv), "consumer", "queues")
    # Each consumer's curve together, in the order the consumers first ran.
    consumers = list(dict.fromkeys(consumer for consumer, _ in points))
    rows = []
    for (consumer, queues), runs in sorted(points.items(), key=lambda item: (consumers.index(item[0][0]),
                                                                              int(item[0][1]))):
        pps = median_of(runs, "accepted_pps")
        one = points.get((consumer, "1"))
        linear = int(queues) * median_of(one, "accepted_pps") if one else 0
        cores = median(number(run["cpu_s"]) / number(run["elapsed_s"]) if number(run["elapsed_s"]) > 0 else 0
                       for run in runs)
        rows.append({"consumer": consumer, "queues": queues, "runs": len(runs),
                     "offered": figure(median_of(runs, "offered"), 0),
                     "accepted": figure(median_of(runs, "accepted"), 0),
                     "accepted_pps": figure(pps, 0), "accepted_pps_per_queue": figure(pps / int(queues), 0),
                     "linear_pps": figure(linear, 0), "ratio_to_linear": ratio(pps, linear),
                     "cpu_cores": figure(cores, 2), "steal_pct": figure(median_of(runs, "steal_pct"), 2),
                     "quiet_steal_pct": figure(median_of(runs, "quiet_steal_pct"), 2),
                     "other_cores": figure(median_of(runs, "other_cores"), 2),
                     "noisy": "yes" if any(limits.noisy(run) for run in runs) else "no"})
    tables.write(table_csv, SCALING_COLUMNS, rows)


CAPACITY_COLUMNS = ("consumer", "runs", "offered", "accepted", "accepted_fraction", "accepted_pps",
                    "ratio_to_reference", "ratio_to_receive_loop", "kernel_queue_full", "kernel_socket_overflow",
                    "cpu_cores", "steal_pct", "quiet_steal_pct", "other_cores", "noisy")


def summarize_capacity(runs_csv, table_csv, limits, reference, receive_loop):
    """Medians per consumer of the accepted rate, against the plain loop
    `reference` and the library's receive loop `receive_loop` of the same runs."""
    consumers = by(tables.read(runs_csv), "consumer")

    def pps_of(label):
        return median_of(consumers[label], "accepted_pps") if label in consumers else 0

    rows = []
    for consumer, runs in consumers.items():
        pps = median_of(runs, "accepted_pps")
        cores = median(number(run["cpu_s"]) / number(run["elapsed_s"]) if number(run["elapsed_s"]) > 0 else 0
                       for run in runs)
        rows.append({"consumer": consumer, "runs": len(runs), "offered": figure(median_of(runs, "offered"), 0),
                     "accepted": figure(median_of(runs, "accepted"), 0),
                     "accepted_fraction": figure(median(accepted_fraction(run) for run in runs), 4),
                     "accepted_pps": figure(pps, 0), "ratio_to_reference": ratio(pps, pps_of(reference)),
                     "ratio_to_receive_loop": ratio(pps, pps_of(receive_loop)),
                     "kernel_queue_full": figure(median_of(runs, "queue_dropped"), 0),
                     "kernel_socket_overflow": figure(median_of(runs, "user_dropped"), 0),
                     "cpu_cores": figure(cores, 2), "steal_pct": figure(median_of(runs, "steal_pct"), 2),
                     "quiet_steal_pct": figure(median_of(runs, "quiet_steal_pct"), 2),
                     "other_cores": figure(median_of(runs, "other_cores"), 2),
                     "noisy": "yes" if any(limits.noisy(run) for run in runs) else "no"})
    tables.write(table_csv, CAPACITY_COLUMNS, rows)


REPLAY_TABLE_COLUMNS = ("capture", "runs", "packets", "pps")


def summarize_replay(runs_csv, table_csv):
    """Medians per capture of the packets a second the replay's filter took."""
    rows = [{"capture": capture, "runs": len(runs), "packets": runs[0]["packets"],
             "pps": figure(median_of(runs, "pps"), 0)}
            for capture, runs in by(tables.read(runs_csv), "capture").items()]
    tables.write(table_csv, REPLAY_TABLE_COLUMNS, rows)


# --- Printed tables ------------------------------------------------------------


@dataclass(frozen=True)
class Column:
    """A printed column: its heading over two lines, its width, the CSV
    column it shows and, where it is shown with other decimals than the CSV
    file has, how many."""

    heading: str
    unit: str
    width: int
    source: str
    places: int | None = None
    left: bool = False


def printed(columns, csv_path):
    """The table's lines, aligned: the headings (the second line only where
    some column has one) and a line per row of the CSV file."""

    def line(cells):
        return " ".join(f"{cell:<{column.width}}" if column.left else f"{cell:>{column.width}}"
                        for column, cell in zip(columns, cells))

    def cell(column, row):
        # Older results lack some columns: their cells show empty.
        value = row.get(column.source) or ""
        return value if column.places is None else figure(number(value), column.places)

    lines = [line(column.heading for column in columns)]
    if any(column.unit for column in columns):
        lines.append(line(column.unit for column in columns))
    return lines + [line(cell(column, row) for column in columns) for row in tables.read(csv_path)]


UDP_TABLE = (Column("queues", "", 6, "queues"), Column("size", "bytes", 5, "size"), Column("rate", "/queue", 6, "rate"),
             Column("consumer", "", 15, "consumer", left=True), Column("offered", "", 8, "offered"),
             Column("pps/q", "", 8, "offered_pps_per_queue"), Column("accepted", "", 8, "accepted"),
             Column("consumer", "dropped", 8, "consumer_dropped"), Column("kernel", "q.full", 8, "kernel_queue_full"),
             Column("kernel", "sock.ovf", 8, "kernel_socket_overflow"),
             Column("accept", "frac", 7, "accepted_fraction", places=3),
             Column("ratio", "to ref", 6, "ratio_to_reference"), Column("cpu", "s", 6, "cpu_s"),
             Column("cpu", "cores", 5, "cpu_cores", places=2), Column("steal", "%", 6, "steal_pct"),
             Column("noisy", "", 5, "noisy"))
TCP_TABLE = (Column("consumer", "", 20, "consumer", left=True),
             Column("goodput", "Mbit/s", 12, "goodput_mbps", places=3), Column("retransmits", "", 11, "retransmits"),
             Column("segments", "queued", 10, "segments_queued"),
             Column("segments", "accepted", 10, "segments_accepted"),
             Column("kernel", "sock.ovf", 10, "kernel_socket_overflow"), Column("failed", "runs", 7, "failed_runs"),
             Column("ratio to", "no-queue", 9, "ratio_to_no_queue"))
LATENCY_TABLE = (Column("consumer", "", 17, "consumer", left=True), Column("received", "", 9, "received"),
                 Column("round trip", "us", 11, "round_trip_us"), Column("ratio to", "ref", 9, "ratio_to_reference"),
                 Column("cpu", "s", 6, "cpu_s"))
IDLE_TABLE = (Column("consumer", "", 17, "consumer", left=True), Column("idle", "", 6, "idle_ticks", places=0),
              Column("right after burst", "", 18, "after_burst_ticks", places=0))
SCALING_TABLE = (Column("consumer", "", 10, "consumer", left=True), Column("queues", "", 6, "queues"),
                 Column("offered", "", 9, "offered"), Column("accepted", "", 9, "accepted"),
                 Column("accepted", "pkt/s", 10, "accepted_pps"), Column("per", "queue", 9, "accepted_pps_per_queue"),
                 Column("linear", "pkt/s", 10, "linear_pps"), Column("ratio", "to lin", 7, "ratio_to_linear"),
                 Column("cpu", "cores", 6, "cpu_cores"), Column("steal", "%", 6, "steal_pct"),
                 Column("noisy", "", 5, "noisy"))


CAPACITY_TABLE = (Column("consumer", "", 17, "consumer", left=True), Column("offered", "", 9, "offered"),
                  Column("accepted", "", 9, "accepted"), Column("accept", "frac", 7, "accepted_fraction", places=3),
                  Column("accepted", "pkt/s", 10, "accepted_pps"), Column("ratio", "to ref", 7, "ratio_to_reference"),
                  Column("ratio to", "Receive", 8, "ratio_to_receive_loop"),
                  Column("kernel", "q.full", 8, "kernel_queue_full"),
                  Column("kernel", "sock.ovf", 8, "kernel_socket_overflow"), Column("cpu", "cores", 6, "cpu_cores"),
                  Column("steal", "%", 6, "steal_pct"), Column("noisy", "", 5, "noisy"))


REPLAY_TABLE = (Column("capture", "", 10, "capture", left=True), Column("runs", "", 5, "runs"),
                Column("packets", "", 9, "packets"), Column("packets", "per s", 10, "pps"))


def daemon_lines(table_csv, daemon_labels):
    """The daemon's CPU at 5k packets/s on three queues and its peak memory."""
    lines = []
    peak = {}
    for row in tables.read(table_csv):
        label = row["consumer"]
        if label not in daemon_labels:
            continue
        if (row["queues"], row["size"], row["rate"]) == ("3", "64", "5000"):
            lines.append(f"{label}, 5000 packets/s on each of 3 queues: {figure(number(row['cpu_cores']), 2)} cores "
                         "(target <= 1.5)")
        if number(row["vmhwm_kib"]) > peak.get(label, (0,))[0]:
            where = f"{row['queues']} queue(s), {row['size']} bytes, rate {row['rate']}"
            peak[label] = (number(row["vmhwm_kib"]), where)
    for label, (kib, where) in peak.items():
        lines.append(f"{label} peak RSS (VmHWM): {figure(kib / 1024, 1)} MiB at its largest, {where} (target < 16 MiB)")
    return lines


def plot(table_csv, png, plot_dir, stamp, runs, consumers):
    """Accepted fraction against the offered rate per queue: one panel per
    queue count and size, a line per consumer, noisy points circled."""
    os.makedirs(plot_dir, exist_ok=True)
    series = {}
    for row in tables.read(table_csv):
        point = f"{row['offered_pps_per_queue']} {row['accepted_fraction']}\n"
        series.setdefault((row["queues"], row["size"], row["consumer"]), []).append(point)
        if row["noisy"] == "yes":
            series.setdefault((row["queues"], row["size"], "noisy"), []).append(point)
    files = {}
    for (queues, size, name), points in series.items():
        files[queues, size, name] = os.path.join(plot_dir, f"{queues}q_{size}_{name}.dat")
        with open(files[queues, size, name], "w") as data:
            data.writelines(points)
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
    # The panels in the order of the table's points.
    for queues, size in dict.fromkeys((queues, size) for queues, size, _ in series):
        script.append(f"set title '{queues} queue(s), {size}-byte UDP payload'")
        lines = [f"'{files[queues, size, consumer]}' using 1:2 with linespoints lw 2 pt 7 title '{consumer}'"
                 for consumer in consumers if (queues, size, consumer) in files]
        if (queues, size, "noisy") in files:
            lines.append(f"'{files[queues, size, 'noisy']}' using 1:2 with points pt 6 ps 3 lc rgb 'gray40' "
                         "title 'noisy host'")
        script.append("plot " + ", ".join(lines))
    script.append("unset multiplot")
    gp = os.path.join(plot_dir, "plot.gp")
    with open(gp, "w") as commands:
        commands.write("\n".join(script) + "\n")
    if subprocess.run(["gnuplot", gp]).returncode != 0:
        sys.stderr.write("bench: gnuplot failed; the tables are written all the same\n")
