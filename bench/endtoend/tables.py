"""The CSV files the benchmark writes and reads, by named columns, and the
one way it prints a number in them and in its tables."""

import csv


def figure(value, places=None):
    """A number as every CSV file and table shows it: with `places` decimals;
    without, whole numbers without a point and others to six significant
    digits, as awk printed them for the first results."""
    if places is not None:
        return f"{value:.{places}f}"
    return str(int(value)) if value == int(value) else f"{value:.6g}"


def number(cell):
    """A cell's value: an empty or missing one (a column that older results
    lack) is 0."""
    try:
        return float(cell)
    except (TypeError, ValueError):
        return 0.0


def read(path):
    """The rows of a CSV file, each a dict by column name."""
    with open(path, newline="") as table:
        return list(csv.DictReader(table))


def write(path, columns, rows):
    with Writer(path, columns) as table:
        for row in rows:
            table.write(row)


class Writer:
    """A CSV file written row by row: each row reaches the disk when written,
    so that a run cut short keeps what it measured."""

    def __init__(self, path, columns):
        self.file = open(path, "w", newline="")
        self.writer = csv.DictWriter(self.file, columns, lineterminator="\n")
        self.writer.writeheader()

    def write(self, row):
        self.writer.writerow(row)
        self.file.flush()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.file.close()
