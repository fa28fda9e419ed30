#!/usr/bin/env python3
"""Runs the two-backend store benchmark and prints PostgreSQL's figures against SQLite's from
the same run: the forward-fetch ratio (goal: at least 0.5), the positioning medians, and the
live latency across processes (goal: p99 under 50 ms on the loopback).

Usage: bench/postgres/compare.py BUILD_DIR [extra pg_bench arguments]
The server is ZEL_BENCH_POSTGRES or ZEL_TEST_POSTGRES; the settings file is
bench/postgres/pg_bench.settings, or the one named by ZEL_PG_BENCH_SETTINGS.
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
    binary = os.path.join(sys.argv[1], "bin", "pg_bench")
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "figures.json")
        # Repetitions take turns at random, so that a change of the machine's load during the
        # run falls on both backends alike.
        command = [binary, "--benchmark_color=false", "--benchmark_enable_random_interleaving=true",
                   "--benchmark_out=" + out, "--benchmark_out_format=json"] + sys.argv[2:]
        run = subprocess.run(command, stdout=subprocess.PIPE, text=True)
        print(run.stdout)
        if run.returncode != 0:
            print("pg_bench failed", file=sys.stderr)
            return 1
        with open(out) as file:
            figures = json.load(file)
    context = figures["context"]
    benchmarks = figures["benchmarks"]
    rows = medians(benchmarks, "rows_per_second")
    print("=== Recording store: PostgreSQL against SQLite ===")
    print("machine: %d cores, load average %s" % (context.get("num_cpus", 0),
                                                  context.get("load_avg", "?")))
    sqlite = rows.get("BM_SqliteForward")
    postgres = rows.get("BM_PostgresForward")
    if sqlite and postgres:
        print("forward fetch, rows/s: SQLite %.0f, PostgreSQL %.0f, ratio %.2f (goal >= 0.5)"
              % (sqlite, postgres, postgres / sqlite))
    for counter in ("median_ms", "p99_ms"):
        values = medians(benchmarks, counter)
        a = values.get("BM_SqlitePositioning")
        b = values.get("BM_PostgresPositioning")
        if a is not None and b is not None:
            print("positioning %s: SQLite %.3f ms, PostgreSQL %.3f ms" % (counter[:-3], a, b))
    for name, label in (("BM_SqliteLiveAcrossProcesses", "SQLite (polled every 20 ms)"),
                        ("BM_PostgresLiveAcrossProcesses", "PostgreSQL (NOTIFY)"),
                        ("BM_PostgresLiveAcrossProcessesAsyncCommit",
                         "PostgreSQL (NOTIFY, commits not waiting for the disk)")):
        values = {c: medians(benchmarks, c).get(name) for c in ("median_ms", "p99_ms", "max_ms")}
        if values["median_ms"] is not None:
            goal = " (goal p99 < 50 ms)" if "PostgreSQL" in label else ""
            print("live write -> live stream, other process, %s: median %.1f ms, p99 %.1f ms, "
                  "max %.1f ms%s" % (label, values["median_ms"], values["p99_ms"],
                                     values["max_ms"], goal))
    return 0


if __name__ == "__main__":
    sys.exit(main())
