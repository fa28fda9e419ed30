#!/usr/bin/python3
"""The viewer's scrub latency: from the pointer event that moves the timeline cursor to the
picture of that position painted, as the page's own performance marks measure it ("scrub"
measures from each pointer event's mark). A 1080p H.264 recording with a key frame every 50
pictures, reviewed with 640-wide JPEG output, in headless Chromium against `zelstream serve` on a
loopback port.

Three ways of scrubbing, each over the whole recording:
  paced: one pointer move every 250 ms, so each position is asked for alone;
  drag:  a pointer move every 20 ms, as a hand drags; positions superseded while one is on its
         way are dropped (newest wins), and each painted picture is measured from its own event;
  back:  as paced, from the end to the start: each position lies before the one on show, so the
         server decodes it from its key frame (a forward move within a group goes on from the
         picture on show).

Prints the median and the 95th percentile of each and the goal (median <= 100 ms, p95 <= 250 ms).
Usage: bench/viewer/scrub_latency.py [--zelstream build/plain/bin/zelstream] [--seconds 20]"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "web", "test"))
import viewer_harness as h  # noqa: E402

START = 1795000000000  # a whole second


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(share * (len(ordered) - 1))))]


def scrub(browser, moves, pause, backward=False):
    """Drags the cursor over `moves` positions across the view (from the right with
    `backward`); returns the scrub measures."""
    from selenium.webdriver.common.action_chains import ActionChains
    browser.execute_script("performance.clearMeasures('scrub'); performance.clearMarks()")
    box = browser.execute_script("""
        const t = zelViewer.reviewView.timeline;
        return {width: t.width, height: t.height(), cursor: t.x(t.cursor), row: t.rowHeight()};""")
    canvas = browser.find_element("css selector", "#timeline .timeline-canvas")
    y = box["row"] - 12 - box["height"] / 2
    chain = ActionChains(browser, duration=0)
    chain.move_to_element_with_offset(canvas, int(box["cursor"] - box["width"] / 2), int(y))
    chain.click_and_hold()
    left, right = 0.05 * box["width"], 0.95 * box["width"]
    if backward:
        left, right = right, left
    for i in range(moves):
        x = left + (right - left) * i / max(1, moves - 1)
        chain.move_to_element_with_offset(canvas, int(x - box["width"] / 2), int(y))
        chain.pause(pause)
    chain.release()
    chain.perform()
    time.sleep(1.0)
    h.wait_until("the last position's picture", lambda: browser.execute_script(
        "const c = zelViewer.reviewView.cameras[0]; return !c.inFlight && !c.pending"))
    return [m["duration"] for m in browser.execute_script(
        "return performance.getEntriesByName('scrub').map(m => ({duration: m.duration}))")]


def server_alone(browser, seconds):
    """The server's part: `show` round trips on a session of its own, from the page, without
    painting; returns {pictures after the key frame: milliseconds}."""
    return browser.execute_async_script("""
        const [done, start, seconds] = [arguments[2], arguments[0], arguments[1]];
        const times = {};
        let n = 0, sent = 0;
        const ws = new WebSocket(`ws://${location.host}/api/channels/1/session`);
        ws.binaryType = 'arraybuffer';
        const offset = (i) => (i * 7) % 50;
        const next = () => {
          sent = performance.now();
          const group = 1 + n % Math.max(1, Math.floor(seconds / 2) - 1);
          ws.send(JSON.stringify({type: 'show', at: start + group * 2000 + offset(n) * 40}));
        };
        ws.onopen = () => {
          ws.send(JSON.stringify({type: 'play', mode: 'live',
                                  output: {format: 'jpeg', width: 640, height: 360}}));
          setTimeout(next, 300);
        };
        ws.onmessage = (e) => {
          if (typeof e.data === 'string' || !(new DataView(e.data).getUint32(28, true) & 8)) return;
          (times[offset(n)] ??= []).push(performance.now() - sent);
          if (++n < 100) next(); else { ws.close(); done(times); }
        };""", START, seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--zelstream", default=os.path.join(ROOT, "build/plain/bin/zelstream"))
    parser.add_argument("--seconds", type=int, default=20, help="length of the recording")
    parser.add_argument("--moves", type=int, default=80, help="pointer moves per way")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="zel-scrub-bench-")
    recording = h.Recording(args.zelstream, folder)
    began = time.monotonic()
    recorded = recording.record("--channel", "1", "--pattern", "1920x1080@25", "--gop", "50",
                                "--texture", "--number-blocks", "--duration", f"{args.seconds}s",
                                "--start", h.iso(START))
    print(f"recorded {recorded['pictures']} pictures of 1920x1080 H.264, GOP 50, "
          f"{recorded['bytes'] / 1e6:.1f} MB in {time.monotonic() - began:.1f} s")
    server = h.Server(args.zelstream, recording.store, os.path.join(ROOT, "web"))
    server.start()
    browser = h.start_browser(folder, width=1280, height=900)
    try:
        middle = START + args.seconds * 500
        browser.get(f"{server.url}?width=640#review/1@{h.iso(middle)}")
        h.wait_until("the review's first picture", lambda: browser.execute_script(
            "return !!window.zelViewer && zelViewer.reviewView.cameras.every(c => c.shown)"),
            timeout=20)
        browser.execute_script("zelViewer.reviewView.fit()")
        time.sleep(0.5)
        width = browser.execute_script("return zelViewer.reviewView.cameras[0].canvas.width")
        print(f"output {width} pixels wide; {os.cpu_count()} cores; load average "
              f"{os.getloadavg()[0]:.1f}")
        print(f"{'way':<8}{'moves':>7}{'painted':>9}{'median ms':>11}{'p95 ms':>9}{'max ms':>9}")
        results = {}
        for name, pause, backward in (("paced", 0.25, False), ("drag", 0.02, False),
                                      ("back", 0.25, True)):
            measures = scrub(browser, args.moves, pause, backward)
            results[name] = measures
            print(f"{name:<8}{args.moves:>7}{len(measures):>9}{statistics.median(measures):>11.1f}"
                  f"{percentile(measures, 0.95):>9.1f}{max(measures):>9.1f}")
        alone = server_alone(browser, args.seconds)
        by_offset = sorted((int(k), statistics.median(v)) for k, v in alone.items())
        every = [t for v in alone.values() for t in v]
        print(f"server alone (show round trips, no painting): median {statistics.median(every):.1f} ms; "
              f"by pictures after the key frame: " +
              ", ".join(f"{k}: {t:.0f}" for k, t in by_offset if k % 7 == 0 or k == 49))
        # What the page shows at the end is the picture of the cursor's time.
        shown = h.run_js(browser, """
            const c = zelViewer.reviewView.cameras[0];
            return {number: readNumber(c.canvas), time: Number(c.canvas.dataset.time)};""")
        expected = (shown["time"] - START) // 40
        print(f"last picture shown: number {shown['number']} at its recorded time "
              f"({'right' if shown['number'] == expected else f'WRONG, expected {expected}'})")
        goal = all(statistics.median(m) <= 100 and percentile(m, 0.95) <= 250
                   for m in results.values())
        print(f"goal median <= 100 ms and p95 <= 250 ms: {'met' if goal else 'NOT met'}")
    finally:
        browser.quit()
        server.close()


if __name__ == "__main__":
    sys.exit(main())
