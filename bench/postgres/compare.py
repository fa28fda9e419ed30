#!/usr/bin/env python3
"""Runs the two-backend store benchmark and prints PostgreSQL's figures against SQLite's from
the same run: the forward-fetch ratio (goal: at least 0.5), the positioning medians, and the
live latency across processes (goal: p99 under 50 ms on the loopback).

Usage: bench/postgres/compare.py BUILD_DIR [extra pg_bench arguments]
The server is ZEL_BENCH_POSTGRES or ZEL_TEST_POSTGRES; the settings file is
bench/postgres/pg_bench.settings, or the one named by ZEL_PG_BENCH_SETTINGS.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bench_run import medians, print_machine, run_interleaved  # noqa: E402


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.join(sys.argv[1], "bin", "pg_bench")
    figures = run_interleaved(binary, sys.argv[2:])
    if figures is None:
        return 1
    context = figures["context"]
    benchmarks = figures["benchmarks"]
    rows = medians(benchmarks, "rows_per_second")
    print("=== Recording store: PostgreSQL against SQLite ===")
    print_machine(context)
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
