#!/usr/bin/env python3
"""Runs the recording store benchmark and prints the library's figures against the plain SQLite
baseline measured in the same run: the forward-fetch ratio (goal: at least 0.8) and the median
positioning time on the large store (goal: at most 1 ms).

Usage: bench/dbi/compare.py BUILD_DIR [extra dbi_bench arguments]
The settings file is bench/dbi/dbi_bench.settings, or the one named by ZEL_DBI_BENCH_SETTINGS.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bench_run import medians, print_machine, run_interleaved  # noqa: E402


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.join(sys.argv[1], "bin", "dbi_bench")
    figures = run_interleaved(binary, sys.argv[2:])
    if figures is None:
        return 1
    context = figures["context"]
    rows = medians(figures["benchmarks"], "rows_per_second")
    latency = medians(figures["benchmarks"], "median_ms")
    print("=== Recording store benchmark ===")
    print_machine(context)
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
