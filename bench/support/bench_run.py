"""Running a benchmark program of ours with its repetitions interleaved, and reading its figures.

Shared by the comparison scripts: bench/<folder>/compare.py imports it from bench/support.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run_interleaved(binary, arguments):
    """Runs `binary` with `arguments`, its repetitions taking turns at random (so that a change of
    the machine's load during the run falls on both sides alike); prints its standard output and
    returns its JSON figures, or None when it failed."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "figures.json")
        command = [binary, "--benchmark_color=false", "--benchmark_enable_random_interleaving=true",
                   "--benchmark_out=" + out, "--benchmark_out_format=json"] + list(arguments)
        run = subprocess.run(command, stdout=subprocess.PIPE, text=True)
        print(run.stdout)
        if run.returncode != 0:
            print("%s failed" % os.path.basename(binary), file=sys.stderr)
            return None
        with open(out) as file:
            return json.load(file)


def medians(benchmarks, counter):
    """Median of `counter` over the repetitions of each benchmark, by benchmark name."""
    values = {}
    for entry in benchmarks:
        if entry.get("run_type") != "iteration" or counter not in entry:
            continue
        name = entry["run_name"].split("/")[0]
        values.setdefault(name, []).append(entry[counter])
    return {name: statistics.median(v) for name, v in values.items()}


def print_machine(context):
    """The machine line of a comparison: cores and load average."""
    print("machine: %d cores, load average %s" % (context.get("num_cpus", 0),
                                                  context.get("load_avg", "?")))
