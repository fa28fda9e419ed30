#!/usr/bin/python3
"""Browser tests of the viewer: headless Chromium against `zelstream serve` on a loopback port,
over a store recorded from test patterns that carry their picture number as a row of blocks,
so that each test reads the number of the picture the page actually shows.

Run by ctest; exits 77 (skipped) with the reason when Chromium, its driver, Selenium or the
server command is missing. --screenshots DIR saves the pictures the README shows."""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer_harness as h  # noqa: E402

FRAME_MS = 40   # 25 pictures per second
GOP = 25        # a key frame every second
# Channel 1: 640x360, 10 s from T0, one run. Channel 2: 320x180, 8 s from T0, a gap of 4 s,
# then 4 s more (its numbers start again at 0). Channels 3 and 4: recorded live while the
# tests run.
T0 = 1795000000000  # 2026-11-18T11:06:40Z, on a whole second
CH2_SECOND = T0 + 12000

OPTIONS = argparse.Namespace(zelstream=None, web=None, screenshots=None)
WORLD = {}


def expected_number(channel, at):
    """The number of the picture recorded at or before `at` on a channel of the fixture."""
    start = CH2_SECOND if channel == 2 and at >= CH2_SECOND else T0
    return int((at - start) // FRAME_MS)


def setUpModule():
    folder = tempfile.mkdtemp(prefix="zel-viewer-test-")
    WORLD["folder"] = folder
    recording = h.Recording(OPTIONS.zelstream, folder)
    WORLD["recording"] = recording
    common = ["--number-blocks", "--gop", str(GOP), "--threads", "1"]
    recording.record("--channel", "1", "--pattern", "640x360@25", "--duration", "10s",
                     "--start", h.iso(T0), *common)
    recording.record("--channel", "2", "--pattern", "320x180@25", "--duration", "8s",
                     "--start", h.iso(T0), *common)
    recording.record("--channel", "2", "--pattern", "320x180@25", "--duration", "4s",
                     "--start", h.iso(CH2_SECOND), *common)
    for channel in ("3", "4"):
        recording.record_live("--channel", channel, "--pattern", "320x180@25",
                              "--duration", "600s", *common)
    server = h.Server(OPTIONS.zelstream, recording.store, OPTIONS.web)
    WORLD["server"] = server
    server.start()
    h.wait_until("the live channels in the channel list",
                 lambda: len(server.get_json("/api/channels")["channels"]) == 4, timeout=20)
    WORLD["downloads"] = os.path.join(folder, "downloads")
    os.makedirs(WORLD["downloads"])
    WORLD["browser"] = h.start_browser(WORLD["downloads"])


def tearDownModule():
    browser = WORLD.get("browser")
    if browser:
        browser.quit()
    if WORLD.get("server"):
        WORLD["server"].close()
    if WORLD.get("recording"):
        WORLD["recording"].stop()


class ViewerTest(unittest.TestCase):
    def setUp(self):
        # Keys and buttons a failed test left pressed are let go.
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.browser).reset_actions()

    @property
    def browser(self):
        return WORLD["browser"]

    @property
    def server(self):
        return WORLD["server"]

    def open(self, fragment="#grid"):
        # A fresh document each time: a change of the fragment alone keeps the old page.
        self.browser.get("about:blank")
        self.browser.get(self.server.url + fragment)
        h.wait_until("the viewer to start", lambda: self.browser.execute_script(
            "return !!window.zelViewer && window.zelViewer.channels.length > 0"))

    def review(self, channels, at):
        self.open(f"#review/{','.join(map(str, channels))}@{h.iso(at)}")
        h.wait_until("every camera of the review to show its picture", lambda: self.js(
            "return zelViewer.reviewView.cameras.every(c => c.shown || c.el.classList.contains('no-recording'))"))

    def review_channel_1(self, at):
        """Reviews channel 1 at `at` with its whole recording in view; returns the timeline."""
        self.review([1], at)
        self.js("zelViewer.reviewView.timeline.setView(arguments[0], arguments[1])", T0 - 500, T0 + 10500)
        time.sleep(0.2)  # the drawing of the new view
        return self.timeline()

    def js(self, body, *args):
        return h.run_js(self.browser, body, *args)

    def shown(self, index=0):
        """What camera `index` of the review shows: its picture number read from the canvas and
        the recorded time the page says it shows."""
        return self.js("""
            const cam = zelViewer.reviewView.cameras[arguments[0]];
            return {number: readNumber(cam.canvas), time: Number(cam.canvas.dataset.time),
                    note: cam.noteEl.hidden ? '' : cam.noteEl.textContent};""", index)

    def settled_cursor(self):
        """The cursor's time once the first camera has the answer to the last position."""
        h.wait_until("the scrub to settle", lambda: self.js(
            "const c = zelViewer.reviewView.cameras[0]; return !c.inFlight && !c.pending"))
        return float(self.js("return zelViewer.reviewView.timeline.cursor"))

    def wait_shown(self, number, index=0):
        """Waits until camera `index` shows picture `number`; says what it shows if not."""
        try:
            return h.wait_until(f"picture {number}", lambda: (
                lambda s: s if s["number"] == number else None)(self.shown(index)))
        except AssertionError as failure:
            state = self.js("""
                const c = zelViewer.reviewView.cameras[arguments[0]];
                return {mode: c.mode, shown: c.shown, inFlight: c.inFlight, pending: c.pending,
                        steps: c.pendingSteps, held: c.held};""", index)
            raise AssertionError(f"{failure}; the camera shows {self.shown(index)}, {state}")

    def watch(self, index=0):
        """From now on every picture camera `index` paints is read back as it is painted."""
        self.js("""
            const cam = zelViewer.reviewView.cameras[arguments[0]];
            window.seen = [];
            const paint = cam.paint.bind(cam);
            cam.paint = (entry) => {
              paint(entry);
              seen.push({number: readNumber(cam.canvas), time: entry.time, mode: cam.mode});
            };""", index)

    def seen(self, played=False):
        """What the watched camera painted; played: only the pictures of a play (not the still
        pictures of a pause, a step or a scrub)."""
        return [s for s in self.js("return window.seen") if not played or s["mode"] == "play"]

    def key(self, keys):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.browser).send_keys(keys).perform()

    def timeline_point(self, at, row=0):
        """Offsets from the timeline canvas's centre of the run band of `row` at time `at`."""
        box = self.js("""
            const t = zelViewer.reviewView.timeline;
            return {from: t.from, to: t.to, width: t.width, height: t.height(),
                    rowHeight: t.rowHeight()};""")
        x = (at - box["from"]) / (box["to"] - box["from"]) * box["width"]
        y = row * (box["rowHeight"] + 4) + box["rowHeight"] - 12
        return x - box["width"] / 2, y - box["height"] / 2

    def timeline(self):
        return self.browser.find_element("css selector", "#timeline .timeline-canvas")

    def errors(self):
        return [e["message"] for e in h.console_errors(self.browser)]

    def screenshot(self, name):
        if OPTIONS.screenshots:
            os.makedirs(OPTIONS.screenshots, exist_ok=True)
            self.browser.save_screenshot(os.path.join(OPTIONS.screenshots, name))

    # --- the tests -------------------------------------------------------------------------

    def test_a_grid_loads_without_console_errors_and_live_numbers_rise(self):
        self.open("#grid")
        channels = self.server.get_json("/api/channels")["channels"]
        tiles = h.wait_until("a tile per channel", lambda: self.js(
            "return document.querySelectorAll('#grid .tile').length") == len(channels) or None)
        self.assertTrue(tiles)

        def numbers():
            # A tile playing H.264 through Media Source Extensions is read from its video's
            # picture on show, drawn into a canvas of the video's own size.
            return self.js("""
                const number = (t) => {
                  const video = t.querySelector('video');
                  if (t.dataset.feed !== 'mse' || !video?.videoWidth) return readNumber(t.querySelector('canvas'));
                  const canvas = document.createElement('canvas');
                  canvas.width = video.videoWidth;
                  canvas.height = video.videoHeight;
                  canvas.getContext('2d').drawImage(video, 0, 0);
                  return readNumber(canvas);
                };
                return [...document.querySelectorAll('#grid .tile')].map(t => ({
                  channel: Number(t.dataset.channel), number: number(t), feed: t.dataset.feed,
                  live: t.dataset.live === '1', marker: t.querySelector('.live-marker').textContent}));""")

        first = h.wait_until("every tile to show a numbered picture, the live ones live", lambda: (
            lambda n: n if all(t["number"] is not None for t in n) and
            all(t["live"] for t in n if t["channel"] in (3, 4)) else None)(numbers()), timeout=15)
        # The live H.264 channels play through the browser's own decoder (Chromium plays H.264
        # through Media Source Extensions); the recorded ones show their newest key frame.
        self.assertEqual({t["channel"]: t["feed"] for t in first},
                         {1: "jpeg", 2: "jpeg", 3: "mse", 4: "mse"})
        time.sleep(1.0)
        later = numbers()
        for before, after in zip(first, later):
            with self.subTest(channel=before["channel"]):
                if before["channel"] in (3, 4):
                    self.assertTrue(after["live"], after)
                    self.assertGreater(after["number"], before["number"] + 10, (before, after))
                else:
                    self.assertFalse(after["live"], after)
                    self.assertIn("not live", after["marker"])
        self.screenshot("viewer-grid.png")
        self.assertEqual(self.errors(), [])

    def test_a_live_tiles_fall_back_to_jpeg_where_the_browser_cannot_play_the_stream(self):
        # A browser that plays some H.264 through Media Source Extensions but not the profile
        # of these streams: the tiles learn it from the init segment and go on with JPEG.
        script = self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
            "source": "const probe = MediaSource.isTypeSupported.bind(MediaSource);"
                      "MediaSource.isTypeSupported = (type) => type.includes('avc1.42E01E') && probe(type);"})
        try:
            self.open("#grid")

            def live():
                return self.js("""
                    const t = document.querySelector('#grid .tile[data-channel="3"]');
                    return {feed: t.dataset.feed, live: t.dataset.live === '1',
                            number: readNumber(t.querySelector('canvas'))};""")

            first = h.wait_until("channel 3 live in JPEG", lambda: (
                lambda t: t if t["live"] and t["feed"] == "jpeg" and t["number"] is not None else None)(live()),
                timeout=15)
            time.sleep(1.0)
            later = live()
            self.assertEqual(later["feed"], "jpeg")
            self.assertGreater(later["number"], first["number"] + 10, (first, later))
            log = self.browser.get_log("browser")
            self.assertEqual([e["message"] for e in log if e.get("level") == "SEVERE"], [])
            self.assertTrue(any("showing JPEG pictures instead" in e["message"] for e in log), log)
        finally:
            self.browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                         {"identifier": script["identifier"]})

    def test_b_timeline_runs_and_gaps_match_the_channel_list(self):
        self.review([2], T0 + 3000)
        self.js("zelViewer.reviewView.fit()")
        listed = next(c for c in self.server.get_json("/api/channels")["channels"] if c["channel"] == 2)
        self.assertEqual(len(listed["runs"]), 2)
        runs = h.wait_until("the timeline's runs", lambda: self.js(
            "return zelViewer.reviewView.timeline.rows[0].runs"))
        as_ms = [{"first": r["first"], "last": r["last"]} for r in runs]
        parse = lambda text: self.js("return Date.parse(arguments[0])", text)
        self.assertEqual(as_ms, [{"first": parse(r["first"]), "last": parse(r["last"])}
                                 for r in listed["runs"]])
        time.sleep(0.3)  # the drawing after the view's runs came

        # What is drawn: run colour inside each run, gap colour in the gap and outside.
        def colour_at(at):
            return self.js("""
                const t = zelViewer.reviewView.timeline;
                t.draw();
                const x = Math.round(t.x(arguments[0]) * devicePixelRatio);
                const y = Math.round((t.rowHeight() - 6) * devicePixelRatio);
                const [r, g, b] = t.context.getImageData(x, y, 1, 1).data;
                return g > r ? 'run' : 'gap';""", at)

        run1 = (parse(listed["runs"][0]["first"]), parse(listed["runs"][0]["last"]))
        run2 = (parse(listed["runs"][1]["first"]), parse(listed["runs"][1]["last"]))
        for at, what in [((run1[0] + run1[1]) / 2, "run"), ((run1[1] + run2[0]) / 2, "gap"),
                         ((run2[0] + run2[1]) / 2, "run"), (run2[1] + 2000, "gap"),
                         (run1[0] - 2000, "gap")]:
            with self.subTest(at=h.iso(int(at))):
                self.assertEqual(colour_at(at), what)
        self.assertEqual(self.errors(), [])

    def test_c_scrubbing_shows_the_picture_recorded_at_that_time(self):
        from selenium.webdriver.common.action_chains import ActionChains
        canvas = self.review_channel_1(T0 + 2000)
        x, y = self.timeline_point(T0 + 2000)
        chain = ActionChains(self.browser, duration=20).move_to_element_with_offset(canvas, int(x), int(y))
        chain.click_and_hold()
        for target in (T0 + 3000, T0 + 4500, T0 + 6000, T0 + 7321):
            tx, _ = self.timeline_point(target)
            chain.move_to_element_with_offset(canvas, int(tx), int(y))
        chain.release().perform()
        cursor = self.settled_cursor()
        self.assertGreater(cursor, T0 + 7000)
        want = expected_number(1, cursor)
        shown = h.wait_until(f"picture {want} after the scrub", lambda: (
            lambda s: s if s["number"] == want else None)(self.shown()))
        self.assertEqual(shown["time"], T0 + want * FRAME_MS)
        # A click on the background shows the picture there.
        for at in (T0 + 1234, T0 + 8801):
            px, _ = self.timeline_point(at)
            ActionChains(self.browser).move_to_element_with_offset(canvas, int(px), int(y)).click().perform()
            cursor = self.settled_cursor()
            want = expected_number(1, cursor)
            h.wait_until(f"picture {want} after a click", lambda: self.shown()["number"] == want)
        self.assertEqual(self.errors(), [])

    def test_d_reverse_play_shows_strictly_decreasing_numbers(self):
        self.review([1], T0 + 6000)
        self.watch()
        self.key("j")
        h.wait_until("reverse play to show 20 pictures", lambda: len(self.seen()) >= 20, timeout=10)
        self.key("k")
        numbers = [s["number"] for s in self.seen(played=True)]
        self.assertNotIn(None, numbers)
        self.assertTrue(all(a > b for a, b in zip(numbers, numbers[1:])), numbers)
        self.assertLessEqual(numbers[0], 150, numbers)
        self.assertEqual(self.browser.find_element("id", "transport-state").get_attribute("data-mode"),
                         "paused")
        self.assertEqual(self.errors(), [])

    def test_e_fast_forward_at_8x_shows_key_frames_only_in_order(self):
        self.review([1], T0 + 200)
        self.watch()
        self.key("llll")  # play, 2x, 4x, 8x
        state = self.browser.find_element("id", "transport-state")
        self.assertEqual((state.get_attribute("data-mode"), state.get_attribute("data-speed")),
                         ("fast-forward", "8"))
        h.wait_until("the end of the recording", lambda: state.get_attribute("data-mode") == "paused",
                     timeout=15)
        numbers = [s["number"] for s in self.seen(played=True)]
        self.assertGreaterEqual(len(numbers), 4, numbers)
        self.assertNotIn(None, numbers)
        self.assertTrue(all(n % GOP == 0 for n in numbers), numbers)
        self.assertTrue(all(a < b for a, b in zip(numbers, numbers[1:])), numbers)
        self.assertEqual(self.errors(), [])

    def test_f_step_moves_by_exactly_one_picture_across_a_gop_boundary(self):
        self.review([1], T0 + 23 * FRAME_MS + 10)
        self.wait_shown(23)
        for key, want in [("\ue014", 24), ("\ue014", 25), ("\ue014", 26), ("\ue012", 25),
                          ("\ue012", 24), ("\ue012", 23)]:  # right and left arrows
            self.key(key)
            shown = h.wait_until(f"picture {want}", lambda: (
                lambda s: s if s["number"] == want else None)(self.shown()))
            self.assertEqual(shown["time"], T0 + want * FRAME_MS)
        # Quick presses queue up rather than get lost: five forward, then five back.
        self.key("\ue014" * 5)
        self.wait_shown(28)
        self.key("\ue012" * 5)
        self.wait_shown(23)
        self.assertEqual(self.errors(), [])

    def test_g_synced_review_shows_the_pictures_of_the_same_recorded_time(self):
        self.review([1, 2], T0 + 3010)
        for step in range(3):
            a, b = self.shown(0), self.shown(1)
            self.assertIsNotNone(a["number"])
            self.assertEqual(a["number"], b["number"], (a, b))
            self.assertEqual(a["time"], b["time"])
            self.key("\ue014")
            want = a["number"] + 1
            h.wait_until(f"both cameras at picture {want}", lambda: (
                self.shown(0)["number"] == want and self.shown(1)["number"] == want))
        # Played together, they stay on one time.
        self.watch(1)
        self.key("l")
        time.sleep(1.0)
        self.key("k")
        h.wait_until("both cameras paused on one picture", lambda: (
            lambda a, b: a["number"] is not None and a["number"] == b["number"])(self.shown(0), self.shown(1)))
        self.assertGreater(len(self.seen(played=True)), 10)
        self.screenshot("viewer-synced.png")
        # In channel 2's gap, it says it has no recording then; channel 1 shows its picture.
        self.js("document.getElementById('jump-time').value = arguments[0]", h.iso(T0 + 9500))
        self.browser.find_element("css selector", "#jump button").click()
        h.wait_until("channel 1 at the typed time", lambda: self.shown(0)["number"] == expected_number(1, T0 + 9500))
        self.assertIn("No recording", self.shown(1)["note"])
        self.assertEqual(self.errors(), [])

    def test_h_export_of_a_selected_range_downloads_an_mp4_ffprobe_reads(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        canvas = self.review_channel_1(T0 + 5000)
        x0, y = self.timeline_point(T0 + 2300)
        x1, _ = self.timeline_point(T0 + 6700)
        (ActionChains(self.browser).key_down(Keys.SHIFT)
         .move_to_element_with_offset(canvas, int(x0), int(y)).click_and_hold()
         .move_to_element_with_offset(canvas, int((x0 + x1) / 2), int(y))
         .move_to_element_with_offset(canvas, int(x1), int(y)).release().key_up(Keys.SHIFT).perform())
        panel = self.browser.find_element("id", "export")
        self.assertTrue(panel.is_displayed())
        estimate = self.browser.find_element("id", "export-estimate").text
        self.assertRegex(estimate, r"recorded, about \d+ pictures, about [\d.]+ (kB|MB)")
        link = self.browser.find_element("id", "export-download")
        href = link.get_attribute("href")
        params = dict(p.split("=", 1) for p in href.split("?", 1)[1].split("&"))
        start = self.js("return Date.parse(arguments[0])", params["from"])
        end = self.js("return Date.parse(arguments[0])", params["to"])
        # The export begins at the key frame the first picture decodes from and takes every
        # picture up to the end.
        first = expected_number(1, start) // GOP * GOP
        last = expected_number(1, end)
        want = last - first + 1
        name = link.get_attribute("download")
        link.click()
        path = os.path.join(WORLD["downloads"], name)
        h.wait_until(f"the download of {name}", lambda: os.path.exists(path) and
                     not os.path.exists(path + ".crdownload"), timeout=20)
        probe = h.ffprobe_frames(path)
        self.assertEqual(probe["codec"], "h264")
        self.assertEqual(probe["frames"], want, probe)
        self.assertEqual(h.mp4_numbers(path, 640, 360), list(range(first, last + 1)))
        said = int(link.get_attribute("data-pictures"))
        self.assertLessEqual(abs(said - (last - expected_number(1, start))), 2)
        # A time-lapse of the same range, one key frame per 2 s or more of recording.
        self.browser.find_element("css selector", "[name=export-kind][value=timelapse]").click()
        every = self.browser.find_element("id", "export-every")
        every.clear()
        every.send_keys("2")
        self.assertIn("one every 2 s", self.browser.find_element("id", "export-estimate").text)
        name = link.get_attribute("download")
        self.assertTrue(name.endswith("-timelapse.mp4"), name)
        link.click()
        path = os.path.join(WORLD["downloads"], name)
        h.wait_until(f"the download of {name}", lambda: os.path.exists(path) and
                     not os.path.exists(path + ".crdownload"), timeout=20)
        lapse = h.mp4_numbers(path, 640, 360)
        self.assertEqual(h.ffprobe_frames(path)["frames"], len(lapse))
        self.assertGreaterEqual(len(lapse), 2, lapse)
        self.assertTrue(all(n is not None and n % GOP == 0 and first <= n <= last for n in lapse), lapse)
        self.assertTrue(all(b - a >= 2 * GOP for a, b in zip(lapse, lapse[1:])), lapse)
        self.assertEqual(self.errors(), [])

    def test_i_thumbnails_on_the_timeline_and_on_hover(self):
        from selenium.webdriver.common.action_chains import ActionChains
        self.review_channel_1(T0 + 5000)
        h.wait_until("the key frames of the view", lambda: len(self.js(
            "return zelViewer.reviewView.timeline.rows[0].keyFrames")) >= 10)
        x, y = self.timeline_point(T0 + 4600)
        ActionChains(self.browser).move_to_element_with_offset(self.timeline(), int(x), int(y)).perform()
        # The thumbnail shown on hover is the key frame at or before that time (picture 100).
        number = h.wait_until("the hover thumbnail", lambda: self.js("""
            const box = document.getElementById('hover-thumb');
            return box.hidden ? null : readNumber(box.querySelector('canvas'));""") == 100 or None)
        self.assertTrue(number)
        self.assertEqual(int(self.js("return document.getElementById('hover-thumb').dataset.key")),
                         T0 + 4000)
        self.screenshot("viewer-review.png")
        self.assertEqual(self.errors(), [])

    def test_j_bad_input_gets_a_clear_message(self):
        self.review([1], T0 + 1000)
        field = self.browser.find_element("id", "jump-time")
        field.clear()
        field.send_keys("2026-02-30 25:00")
        self.browser.find_element("css selector", "#jump button").click()
        message = self.browser.find_element("id", "message-text")
        self.assertIn('cannot read "2026-02-30 25:00"', message.text)
        self.assertEqual(field.get_attribute("aria-invalid"), "true")
        self.assertEqual(self.shown()["number"], 25)  # the picture stays
        self.open("#review/99")
        h.wait_until("the message about channel 99", lambda: "no channel 99" in
                     self.browser.find_element("id", "message-text").text)
        self.assertEqual(self.browser.execute_script("return document.body.dataset.view"), "grid")
        self.assertEqual(self.errors(), [])

    def test_k_page_modules(self):
        self.open("#grid")
        failures = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            Promise.all([import('/js/time.js'), import('/js/transport.js'), import('/js/protocol.js'),
                         import('/js/export.js'), import('/js/live_video.js')]).then(([time, transport, protocol, exp, video]) => {
              const failures = [];
              const expect = (what, got, want) => {
                if (JSON.stringify(got) !== JSON.stringify(want)) failures.push(`${what}: ${JSON.stringify(got)} != ${JSON.stringify(want)}`);
              };
              const local = (y, mo, d, h, mi, s) => new Date(y, mo - 1, d, h, mi, s).getTime();
              expect('typed local', time.parseTypedTime('2027-01-02 14:05:07'), local(2027, 1, 2, 14, 5, 7));
              expect('typed with T', time.parseTypedTime('2027-01-02T14:05'), local(2027, 1, 2, 14, 5, 0));
              expect('typed UTC', time.parseTypedTime('2027-01-02T13:05:00.250Z'), Date.UTC(2027, 0, 2, 13, 5, 0, 250));
              expect('typed offset', time.parseTypedTime('2027-01-02T13:05:00+02:00'), Date.UTC(2027, 0, 2, 11, 5, 0));
              for (const bad of ['', 'yesterday', '2027-02-30 10:00', '25:00', '2027-01-02 14:60', '12']) {
                let threw = false;
                try { time.parseTypedTime(bad); } catch (e) { threw = /type/.test(e.message); }
                expect(`refuses "${bad}"`, threw, true);
              }
              let s = {mode: 'paused', speed: 1};
              const path = [];
              for (const key of 'LLLLLLLJJ') { s = transport.speedUp(s, key === 'L' ? 1 : -1); path.push(`${s.mode}:${s.speed}`); }
              expect('J/K/L speeds', path, ['forward:1', 'fast-forward:2', 'fast-forward:4', 'fast-forward:8',
                'fast-forward:16', 'fast-forward:32', 'fast-forward:64', 'backward:1', 'fast-backward:2']);
              const buffer = new ArrayBuffer(36);
              const view = new DataView(buffer);
              [...'ZELP'].forEach((c, i) => view.setUint8(i, c.charCodeAt(0)));
              view.setUint16(4, 1, true); view.setUint16(6, 1, true);
              view.setBigInt64(8, 77n, true); view.setBigInt64(16, 1795000000040n, true);
              view.setUint16(24, 640, true); view.setUint16(26, 368, true); view.setUint32(28, 9, true);
              const p = protocol.parsePicture(buffer);
              expect('header', [p.kind, p.sampleId, p.time, p.width, p.height, p.flags, p.payload.length],
                [1, 77, 1795000000040, 640, 368, 9, 4]);
              view.setUint16(4, 2, true);
              let refused = false;
              try { protocol.parsePicture(buffer); } catch (e) { refused = /version 2/.test(e.message); }
              expect('refuses version 2', refused, true);
              expect('play', JSON.parse(protocol.Command.play('fast-backward', {speed: 16, from: 1795000000000})),
                {type: 'play', mode: 'fast-backward', speed: 16, from: '2026-11-18T11:06:40.000Z'});
              expect('output', protocol.jpegOutput(640, 1920, 1080), {format: 'jpeg', width: 640, height: 360, quality: 80});
              const channel = {runs: [{first: 0, last: 10000}, {first: 20000, last: 30000}], pictures: 500, bytes: 1000000, keyFrames: 20};
              expect('estimate', exp.estimate(channel, 5000, 25000, 0), {recorded: 10000, pictures: 250, bytes: 500000});
              // The codec text of an init segment from its avcC box (High profile, level 3.1).
              const init = new Uint8Array([0, 0, 0, 19, ...[...'avcC'].map((c) => c.charCodeAt(0)), 1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0, 0, 0, 0, 0]);
              expect('codec of init', video.codecOfInit(init), 'avc1.64001F');
              expect('codec of no init', video.codecOfInit(new Uint8Array(16)), null);
              done(failures);
            }, (error) => done([String(error)]));""")
        self.assertEqual(failures, [])

    def test_l_usable_at_1280x720_and_phone_size(self):
        try:
            self.browser.set_window_size(1280, 720)
            self.review([1], T0 + 2000)
            box = self.js("""
                const r = (id) => document.getElementById(id).getBoundingClientRect();
                return {transport: r('transport').bottom, timeline: r('timeline').bottom,
                        height: innerHeight, scroll: document.documentElement.scrollWidth,
                        width: innerWidth};""")
            self.assertLessEqual(box["timeline"], box["height"], box)  # all in view
            self.assertLessEqual(box["scroll"], box["width"], box)
            self.browser.set_window_size(500, 900)
            self.open("#grid")
            lefts = h.wait_until("the tiles", lambda: self.js(
                "return [...document.querySelectorAll('#grid .tile')].map(t => t.getBoundingClientRect().left)"))
            self.assertEqual(len(set(lefts)), 1, lefts)  # one column
            self.review([1, 2], T0 + 2000)
            self.js("window.scrollTo(0, 0)")
            box = self.js("""
                const t = document.getElementById('transport').getBoundingClientRect();
                return {top: t.top, bottom: t.bottom, height: innerHeight,
                        scroll: document.documentElement.scrollWidth, width: innerWidth};""")
            self.assertLessEqual(box["bottom"], box["height"], box)  # reachable without scrolling
            self.assertLessEqual(box["scroll"], box["width"] + 1, box)
        finally:
            self.browser.set_window_size(1280, 900)
        self.assertEqual(self.errors(), [])

    def test_y_a_channel_that_disappears_is_said(self):
        # Last but one: channel 2 goes from the store for good.
        self.review([1, 2], T0 + 3000)
        result = subprocess.run([OPTIONS.zelstream, "prune", "--store", WORLD["recording"].store,
                                 "--channel", "2", "--older-than", "1d", "--quiet"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        h.wait_until("the page to say that channel 2 went", lambda: "no longer in the store" in
                     self.shown(1)["note"], timeout=15)
        self.assertIsNotNone(self.shown(0)["number"])  # the other camera goes on
        self.open("#grid")
        h.wait_until("the grid to say it too", lambda: "no longer in the store" in self.js(
            "return document.querySelector('#grid .tile[data-channel=\"2\"]')?.innerText ?? ''") or
            self.js("return !document.querySelector('#grid .tile[data-channel=\"2\"]')"))
        # Until the page learns that it went, what it asked about channel 2 was not found; the
        # browser logs each such answer. Nothing else may be logged.
        self.assertEqual([e for e in self.errors() if not ("/api/channels/2/" in e and "404" in e)], [])

    def test_z_a_server_that_goes_away_is_said_and_the_page_reconnects(self):
        self.open("#grid")
        h.wait_until("live tiles", lambda: self.js(
            "return document.querySelectorAll('#grid .tile[data-live=\"1\"]').length") == 2)
        port = self.server.port
        self.server.close()
        connection = self.browser.find_element("id", "connection")
        h.wait_until("the page to say the server is away", lambda: "not answering" in connection.text
                     or "Reconnecting" in connection.text, timeout=15)
        self.assertNotEqual(self.js("return document.querySelector('#grid .tile canvas').width"), 0)
        restarted = h.Server(OPTIONS.zelstream, WORLD["recording"].store, OPTIONS.web, port)
        WORLD["server"] = restarted
        restarted.start()
        h.wait_until("the page to be back", lambda: connection.get_attribute("data-state") in ("back", "up")
                     and self.js("return document.querySelectorAll('#grid .tile[data-live=\"1\"]').length") == 2,
                     timeout=30)
        h.console_errors(self.browser)  # the lost connections were logged; nothing else is asked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelstream", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--screenshots")
    args, rest = parser.parse_known_args()
    OPTIONS.__dict__.update(vars(args))
    try:
        help_text = subprocess.run([args.zelstream, "serve", "--help"], capture_output=True, text=True)
        if help_text.returncode != 0:
            print(f"SKIPPED: this zelstream has no serve command: {help_text.stderr.strip()}")
            return h.SKIP
        h.start_browser(tempfile.gettempdir()).quit()
    except h.Skip as reason:
        print(f"SKIPPED: {reason}")
        return h.SKIP
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
