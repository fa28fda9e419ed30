#!/usr/bin/env python3
"""The serving figures measured through the host program, side by side in one run.

- start-up: `zelstream play --count 1` on stores of about 30 MB, 300 MB and 1.5 GB (1080p H.264),
  wall time of the whole command, median of interleaved runs;
- forward pass-through: the play's own seconds for a whole 300 MB channel against reading the
  store file once with dd (page cache warm), as a throughput ratio;
- transcoding 720p H.264 -> 640x352 JPEG (the component's decoder runs one thread) against
  decoding alone with `ffmpeg -threads 1`, as a throughput ratio, and the CPU time of the
  transcoding process per picture;
- transcoded first picture (1080p -> 640x352 JPEG) of a locate to the last picture of a GOP and
  of backward play from there, at GOP 50 and 250.

Usage: bench/serving/host_figures.py [--build build/plain] [--runs 7] [--skip-large]
                                     [--first-pictures] [--against BUILD]
  --first-pictures  only the transcoded first pictures of a locate and of backward play
  --against BUILD   the transcoding and first-picture figures of another build too
                    (BUILD/bin/zelstream with the libraries of BUILD/lib), the two taking turns
                    run by run: before and after a change in one sitting
Builds nothing: scripts/bench-serving --host builds zelstream and serving_bench first.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PICTURE_BYTES = 31_000  # about one 1080p picture of the bench clip


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, **kwargs)


def timed(command):
    start = time.perf_counter()
    output = run(command).stdout
    return time.perf_counter() - start, output


def make_store(bench, path, pictures, width=1920, height=1080, key=50):
    run([bench, "--make-store", path, str(pictures), str(width), str(height), str(key)])


def play(zelstream, store, *options, env=None):
    return json.loads(run([zelstream, "play", "--store", store, "--channel", "1", "--json"]
                          + list(options), env=env).stdout)


def startup(zelstream, stores, runs):
    """Median wall seconds of `play --count 1` per store, the stores taking turns."""
    times = {name: [] for name in stores}
    for name, path in stores.items():  # one untimed run each: page cache and binaries warm
        timed([zelstream, "play", "--store", path, "--channel", "1", "--count", "1", "--json"])
    for _ in range(runs):
        for name, path in stores.items():
            seconds, _ = timed([zelstream, "play", "--store", path, "--channel", "1",
                                "--count", "1", "--json"])
            times[name].append(seconds)
    return {name: statistics.median(values) for name, values in times.items()}


def forward_against_dd(zelstream, store, pictures, runs):
    ours, dd = [], []
    for _ in range(runs):
        ours.append(play(zelstream, store, "--count", str(pictures))["seconds"])
        seconds, _ = timed(["dd", "if=" + store, "of=/dev/null", "bs=1M", "status=none"])
        dd.append(seconds)
    return statistics.median(ours), statistics.median(dd)


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def transcode_against_decode(programs, store, mp4, pictures, runs):
    """Per picture: the play's own seconds and the process's CPU seconds for each program
    (name: (zelstream, environment)), and ffmpeg decoding alone, all taking turns run by run."""
    ours = {name: [] for name in programs}
    cpu = {name: [] for name in programs}
    ffmpeg = []
    loops = max(1, pictures // 250)
    count = loops * 250
    for _ in range(runs):
        for name, (zelstream, env) in programs.items():
            before = cpu_of_children()
            summary = play(zelstream, store, "--count", str(count), "--jpeg", "--size", "640x352",
                           env=env)
            cpu[name].append((cpu_of_children() - before) / count)
            ours[name].append(summary["seconds"] / count)
        seconds, _ = timed(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-stream_loop",
                            str(loops - 1), "-i", mp4, "-f", "null", "-"])
        ffmpeg.append(seconds / count)
    return ({name: (statistics.median(ours[name]), statistics.median(cpu[name]))
             for name in programs}, statistics.median(ffmpeg))


def first_pictures(programs, store, key, runs):
    """Median first-picture seconds of a transcoded locate to the last picture of a GOP and of
    backward play from it, for each program (name: (zelstream, environment)), the programs
    taking turns run by run."""
    last_of_gop = 3 * key  # SampleId of the last picture of the third GOP (ids count from 1)
    locate = {name: [] for name in programs}
    backward = {name: [] for name in programs}
    for _ in range(runs):
        for name, (zelstream, env) in programs.items():
            locate[name].append(play(zelstream, store, "--mode", "locate", "--sample",
                                     str(last_of_gop), "--jpeg", "--size", "640x352", "--count",
                                     "1", env=env)["firstPictureSeconds"])
            # Backward play hands each group on in decode order, from its key frame to its
            # newest picture, which the viewer shows first: the time until that one, the
            # group's last.
            backward[name].append(play(zelstream, store, "--mode", "backward", "--sample",
                                       str(last_of_gop), "--jpeg", "--size", "640x352",
                                       "--count", str(key), env=env)["seconds"])
    return {name: (statistics.median(locate[name]), statistics.median(backward[name]))
            for name in programs}


def other_build(folder):
    """zelstream of another build folder, run with that build's libraries."""
    env = dict(os.environ)
    lib = os.path.abspath(os.path.join(folder, "lib"))
    env["LD_LIBRARY_PATH"] = lib + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH")
                                    else "")
    return os.path.join(folder, "bin", "zelstream"), env


def store_figures(programs, against, bench, folder, runs, skip_large, figures):
    """Start-up by store size, forward pass-through against dd, transcoding against decoding
    (for every program, taking turns)."""
    zelstream = programs[""][0]
    sizes = {"30 MB": 30_000_000, "300 MB": 300_000_000}
    if not skip_large:
        sizes["1.5 GB"] = 1_500_000_000
    stores = {}
    for name, size in sizes.items():
        path = os.path.join(folder, name.replace(" ", "").replace(".", "_") + ".db")
        make_store(bench, path, size // PICTURE_BYTES)
        stores[name] = path
    for name, seconds in startup(zelstream, stores, runs).items():
        print("start-up, play --count 1, %-6s store (%4.0f MB): %.3f s" % (
            name, os.path.getsize(stores[name]) / 1e6, seconds))
        figures["startup " + name] = seconds

    ours, dd = forward_against_dd(zelstream, stores["300 MB"], 300_000_000 // PICTURE_BYTES,
                                  runs)
    print("forward pass-through, 300 MB: play %.3f s, dd %.3f s: ratio %.2f" % (
        ours, dd, dd / ours))
    figures["forward vs dd"] = dd / ours

    store720 = os.path.join(folder, "720p.db")
    make_store(bench, store720, 1500, 1280, 720)
    measured, ffmpeg = transcode_against_decode(programs, store720, store720 + ".mp4", 1500, runs)
    for name, (ours, cpu) in measured.items():
        label = " (%s)" % against if name else ""
        print("720p -> 640x352 JPEG%s: ours %.2f ms/picture (CPU %.2f ms, the process's start "
              "included), ffmpeg -threads 1 decoding alone %.2f ms: ratio %.2f" % (
                  label, ours * 1e3, cpu * 1e3, ffmpeg * 1e3, ffmpeg / ours))
        prefix = name + " " if name else ""
        figures[prefix + "transcode vs decode"] = ffmpeg / ours
        figures[prefix + "transcode cpu ms"] = cpu * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/plain")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--skip-large", action="store_true", help="leave out the 1.5 GB store")
    parser.add_argument("--first-pictures", action="store_true",
                        help="only the transcoded first pictures of a locate and of backward play")
    parser.add_argument("--against",
                        help="a build folder whose transcoding figures are measured too")
    args = parser.parse_args()
    zelstream = os.path.join(args.build, "bin", "zelstream")
    bench = os.path.join(args.build, "bin", "serving_bench")
    folder = tempfile.mkdtemp(prefix="zel_host_figures_")
    figures = {}
    try:
        programs = {"": (zelstream, None)}
        if args.against:
            programs["against"] = other_build(args.against)
        if not args.first_pictures:
            store_figures(programs, args.against, bench, folder, args.runs, args.skip_large,
                          figures)
        for key in (50, 250):
            path = os.path.join(folder, "gop%d.db" % key)
            make_store(bench, path, 4 * key, 1920, 1080, key)
            for name, (locate, backward) in first_pictures(programs, path, key, args.runs).items():
                label = " (%s)" % args.against if name else ""
                print("GOP %d, 1080p -> 640x352 JPEG%s: locate to the GOP's last picture %.0f ms, "
                      "backward play %.0f ms (first picture)" % (key, label, locate * 1e3,
                                                                 backward * 1e3))
                prefix = name + " " if name else ""
                figures[prefix + "locate gop %d" % key] = locate
                figures[prefix + "backward gop %d" % key] = backward
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
