#!/usr/bin/env python3
"""Runs the recording store benchmark and prints the library's figures against the plain SQLite
baseline measured in the same run: the forward-fetch ratio (goal: at least 0.8) and the median
positioning time on the large store (goal: at most 1 ms).

Usage: bench/dbi/compare.py BUILD_DIR [extra dbi_bench arguments]
The settings file is bench/dbi/dbi_bench.settings, or the one named by ZEL_DBI_BENCH_SETTINGS.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def medians(benchmarks, counter):
    """Median of `counter` over the repetitions of each benchmark, by benchmark name."""
    values = {}
    for entry in benchmarks:
        if entry.get("run_type") != "iteration" or counter not in entry:
            continue
        name = entry["run_name"].split("/")[0]
        values.setdefault(name, []).append(entry[counter])
    return {name: statistics.median(v) for name, v in values.items()}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.join(sys.argv[1], "bin", "dbi_bench")
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "figures.json")
        # Repetitions of the benchmarks take turns at random, so that a change of the machine's
        # load during the run falls on both sides alike.
        command = [binary, "--benchmark_color=false", "--benchmark_enable_random_interleaving=true",
                   "--benchmark_out=" + out, "--benchmark_out_format=json"] + sys.argv[2:]
        run = subprocess.run(command, stdout=subprocess.PIPE, text=True)
        print(run.stdout)
        if run.returncode != 0:
            print("dbi_bench failed", file=sys.stderr)
            return 1
        with open(out) as file:
            figures = json.load(file)
    context = figures["context"]
    rows = medians(figures["benchmarks"], "rows_per_second")
    latency = medians(figures["benchmarks"], "median_ms")
    print("=== Recording store benchmark ===")
    print("machine: %d cores, load average %s" % (context.get("num_cpus", 0),
                                                  context.get("load_avg", "?")))
    library = rows.get("BM_LibraryForward")
    plain = rows.get("BM_PlainSqliteForward")
    if library and plain:
        print("forward fetch, rows/s: library %.0f, plain SQLite loop %.0f, ratio %.2f (goal >= 0.8)"
              % (library, plain, library / plain))
    one = rows.get("BM_LibraryForwardOnePacket")
    bare = rows.get("BM_PlainSqliteForwardNoCopy")
    if one and bare and plain:
        print("  for reference: library with one packet %.0f rows/s (%.2f); plain loop taking only"
              " the blob's address %.0f rows/s" % (one, one / plain, bare))
    position = latency.get("BM_LibraryPositioning")
    plainPosition = latency.get("BM_PlainSqlitePositioning")
    if position is not None:
        print("positioning (first key frame at or after a time), median: library %.3f ms"
              " (goal <= 1 ms); plain prepared query %.3f ms" % (position, plainPosition or 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
