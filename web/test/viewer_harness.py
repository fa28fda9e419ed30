"""The browser tests' harness: a store recorded from number-block test patterns, `zelstream
serve` on a loopback port, headless Chromium driven through Selenium, and the readers that
take what the page shows (picture numbers from canvas pixels, timeline colours) back out."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77  # ctest's skip code for this test

# Reads the picture number coded in the bottom row of blocks of a canvas: 32 blocks, 24 bits
# of number and an 8-bit check; null when no row of blocks checks.
READ_NUMBER_JS = r"""
const readNumber = (canvas) => {
  if (!canvas || !canvas.width || !canvas.height) return null;
  const w = canvas.width, h = canvas.height;
  const top = h - Math.max(2, Math.floor(h / 12) & ~1);
  const rows = h - top;
  const data = canvas.getContext('2d').getImageData(0, top, w, rows).data;
  let number = 0, check = 0;
  for (let block = 0; block < 32; block++) {
    const begin = Math.floor(w * block / 32), end = Math.floor(w * (block + 1) / 32);
    const span = end - begin;
    const x0 = begin + (span >> 2), x1 = Math.max(x0 + 1, end - (span >> 2));
    const y0 = rows >> 2, y1 = Math.max(y0 + 1, rows - (rows >> 2));
    let sum = 0, n = 0;
    for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) {
      const i = (y * w + x) * 4;
      sum += 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
      n++;
    }
    const bit = sum / n >= 128 ? 1 : 0;
    if (block < 24) number = number * 2 + bit; else check = check * 2 + bit;
  }
  const expected = ((number >> 16) ^ (number >> 8) ^ number ^ 0x5A) & 0xFF;
  return check === expected ? number : null;
};
"""


class Skip(Exception):
    """The tests cannot run here (no browser, no server command); the reason is said."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def iso(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + ".%03dZ" % (ms % 1000)


def wait_until(what, condition, timeout=10.0, every=0.05):
    """Polls condition() until it returns something true; fails saying what was awaited."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = condition()
        except Exception as error:  # a page still loading answers scripts with errors
            last = error
        if last and not isinstance(last, Exception):
            return last
        time.sleep(every)
    raise AssertionError(f"waited {timeout} s for {what}; last saw {last!r}")


class Recording:
    """`zelstream record` runs into one store."""

    def __init__(self, zelstream, folder):
        self.zelstream = zelstream
        self.store = os.path.join(folder, "viewer.db")
        self.live = []

    def record(self, *args):
        result = subprocess.run([self.zelstream, "record", "--store", self.store, "--json", *args],
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"zelstream record {' '.join(args)} failed: {result.stderr}")
        return json.loads(result.stdout)

    def record_live(self, *args):
        process = subprocess.Popen(
            [self.zelstream, "record", "--store", self.store, "--live", *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.live.append(process)
        return process

    def stop(self):
        for process in self.live:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
        for process in self.live:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.live = []


class Server:
    """`zelstream serve` on a loopback port, serving the viewer's folder."""

    def __init__(self, zelstream, store, web, port=None):
        self.zelstream, self.store, self.web = zelstream, store, web
        self.port = port or free_port()
        self.process = None
        self.output = tempfile.TemporaryFile(mode="w+")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def start(self):
        self.process = subprocess.Popen(
            [self.zelstream, "serve", "--store", self.store, "--listen", f"127.0.0.1:{self.port}",
             "--web", self.web],
            stdout=self.output, stderr=subprocess.STDOUT, text=True)
        wait_until("the server to answer", lambda: self.answers() or self.died(), timeout=20)
        if self.died():
            self.output.seek(0)
            raise RuntimeError(f"zelstream serve ended at once: {self.output.read()}")

    def died(self):
        return self.process.poll() is not None

    def answers(self):
        try:
            with urllib.request.urlopen(self.url + "api/channels", timeout=2) as response:
                return response.status == 200
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def get_json(self, path):
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=10) as response:
            return json.loads(response.read())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        code = self.process.returncode if self.process else 0
        self.process = None
        return code

    def close(self):
        self.stop()
        self.output.close()

    def log(self):
        self.output.seek(0)
        return self.output.read()


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def start_browser(downloads, width=1280, height=900):
    """Headless Chromium through Debian's chromium-driver; Skip when either is missing."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        raise Skip(f"python3-selenium is not installed ({error})")
    chromium = find_chromium()
    driver = shutil.which("chromedriver") or "/usr/lib/chromium/chromedriver"
    if not chromium:
        raise Skip("no chromium on PATH")
    if not os.path.exists(driver):
        raise Skip("no chromedriver (Debian's chromium-driver) on PATH")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--disable-gpu", "--mute-audio", f"--window-size={width},{height}",
                     "--disable-dev-shm-usage"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    browser = webdriver.Chrome(service=Service(driver), options=options)
    browser.set_script_timeout(30)
    browser.execute_cdp_cmd("Page.setDownloadBehavior",
                            {"behavior": "allow", "downloadPath": downloads})
    return browser


def console_errors(browser):
    """The page's console errors since the last call."""
    return [entry for entry in browser.get_log("browser") if entry.get("level") == "SEVERE"]


def run_js(browser, body, *args):
    """Runs a script with readNumber in scope."""
    return browser.execute_script(READ_NUMBER_JS + body, *args)


def number_of(luma, width, height):
    """The number coded in a picture's row of blocks (grey bytes, rows of `width`), or None."""
    top = height - max(2, (height // 12) & ~1)
    rows = height - top
    bits = []
    for block in range(32):
        x0, x1 = width * block // 32, width * (block + 1) // 32
        span = x1 - x0
        xs = range(x0 + span // 4, max(x0 + span // 4 + 1, x1 - span // 4))
        ys = range(top + rows // 4, max(top + rows // 4 + 1, height - rows // 4))
        mean = sum(luma[y * width + x] for y in ys for x in xs) / (len(xs) * len(ys))
        bits.append(1 if mean >= 128 else 0)
    number = int("".join(map(str, bits[:24])), 2)
    check = int("".join(map(str, bits[24:])), 2)
    return number if check == ((number >> 16) ^ (number >> 8) ^ number ^ 0x5A) & 0xFF else None


def mp4_numbers(path, width, height):
    """The numbers of the pictures of a video file, in order, read from their rows of blocks."""
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                             "gray", "-s", f"{width}x{height}", "-"],
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"ffmpeg cannot decode {path}: {result.stderr.decode()}")
    size = width * height
    return [number_of(result.stdout[i:i + size], width, height)
            for i in range(0, len(result.stdout) - size + 1, size)]


def ffprobe_frames(path):
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", path],
        capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"ffprobe cannot read {path}: {result.stderr}")
    answer = json.loads(result.stdout)
    stream = answer["streams"][0]
    return {"codec": stream.get("codec_name"), "frames": int(stream.get("nb_read_frames", 0)),
            "width": stream.get("width"), "height": stream.get("height"),
            "duration": float(answer.get("format", {}).get("duration", 0))}
