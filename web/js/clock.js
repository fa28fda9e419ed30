// The playback clock that one transport shares among the cameras it drives: recorded time
// moving at a signed rate from an anchor, started by the first picture and held while the
// pictures it waits for have not arrived.

export class PlaybackClock {
  constructor() {
    this.stop();
  }

  // No clock: pictures are shown as they come (live, paused, scrubbing, stepping).
  stop() {
    this.rate = 0;
    this.anchorTime = NaN;
    this.anchorWall = 0;
    this.waiting = false;
  }

  // Playing at `rate` (negative backward); the clock starts at the first picture offered.
  start(rate) {
    this.rate = rate;
    this.anchorTime = NaN;
    this.waiting = true;
  }

  get running() {
    return this.rate !== 0;
  }

  // The recorded time now; NaN before the first picture.
  now(wall = performance.now()) {
    if (!this.running || this.waiting) return this.anchorTime;
    return this.anchorTime + (wall - this.anchorWall) * this.rate;
  }

  // Starts or restarts the clock at a picture's time.
  anchor(time, wall = performance.now()) {
    this.anchorTime = time;
    this.anchorWall = wall;
    this.waiting = false;
  }

  // Lets `ms` of wall time pass without the clock moving (the page could not paint then).
  skip(ms) {
    if (this.running && !this.waiting) this.anchorWall += ms;
  }

  // Holds the clock at `time` until the next picture arrives.
  hold(time) {
    this.anchorTime = time;
    this.waiting = true;
  }

  // Whether a picture at `time` is due.
  due(time, wall) {
    if (!this.running) return true;
    if (this.waiting) return false;
    const clock = this.now(wall);
    return this.rate > 0 ? time <= clock : time >= clock;
  }
}
