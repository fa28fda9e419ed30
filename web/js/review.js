// The review view: up to four cameras side by side, driven by one timeline cursor and one
// transport. Playing, one clock moves over recorded time and every camera shows its picture of
// that time; paused, stepping moves the first camera by one picture and the others show their
// picture at its time; a camera with no recording at the time says so.

import * as api from './api.js';
import { Camera } from './camera.js';
import { PlaybackClock } from './clock.js';
import { Timeline } from './timeline.js';
import { Thumbnails, keyFrameAtOrBefore } from './thumbnails.js';
import { SPEEDS, playState, direction, isPlaying, speedUp, describe } from './transport.js';
import { formatLocal, formatUtc, formatDuration, parseTypedTime, timeZoneName } from './time.js';
import { ExportPanel } from './export.js';

export const MOST_CAMERAS = 4;
const RUN_TOLERANCE_MS = 1000;     // a picture time within this after a run's last is in it
const CLOCK_START_WAIT_MS = 300;   // the clock waits this long for every camera's first picture
const VIEW_FETCH_DELAY_MS = 150;
const PLAY_SETTLE_MS = 120;        // transport presses within this make one play
const STALL_MS = 150;              // a gap between animation frames longer than this is a stall
const FRAME_MS = 16;

const $ = (id) => document.getElementById(id);

export class Review {
  // page: {message(text), clearMessage(), connection(camera, state, detail), outputWidth}
  constructor(page) {
    this.page = page;
    this.cameras = [];
    this.channels = [];
    this.state = { mode: 'paused', speed: 1 };
    this.clock = new PlaybackClock();
    this.playStartedAt = 0;
    this.heldSince = 0;
    this.cursor = NaN;
    this.active = false;
    this.viewTimer = 0;
    this.viewAbort = null;
    this.hovering = null;  // {time, x, row} of the pointer over the timeline
    this.thumbnails = new Thumbnails(() => {
      this.timeline.redraw();
      if (this.hovering) this.hover(this.hovering.time, this.hovering.x, this.hovering.row);
    });
    this.timeline = new Timeline($('timeline'), {
      onScrub: (time, mark, phase) => this.scrub(time, mark, phase),
      onHover: (time, x, row) => this.hover(time, x, row),
      onSelect: (selection) => this.exportPanel.select(selection),
      onView: () => this.viewChanged(),
    });
    this.exportPanel = new ExportPanel({ message: (text) => page.message(text) });
    this.bindControls();
    this.frame = this.frame.bind(this);
    $('time-zone').textContent = timeZoneName();
  }

  // --- entering and leaving ---------------------------------------------------------------

  // Shows `channels` (channel records, at most four) at `at` (NaN: live).
  enter(channels, at) {
    this.leave();
    this.active = true;
    this.channels = channels.slice(0, MOST_CAMERAS);
    const host = $('cameras');
    host.className = `cameras count-${this.channels.length}`;
    this.cameras = this.channels.map((channel) => {
      const camera = new Camera(channel, {
        width: this.page.outputWidth(this.channels.length),
        onShown: (cam, picture) => this.shown(cam, picture),
        onStatus: (cam, message) => this.status(cam, message),
        onConnection: (cam, state, detail) => this.connection(cam, state, detail),
        onReady: (cam) => this.apply(cam),
        onReconnect: () => {},
      });
      host.append(camera.el);
      camera.open();
      return camera;
    });
    this.timeline.setRows(this.channels.map((channel) => ({
      channel: channel.channel,
      name: channel.name,
      runs: channel.runs,
      keyFrames: [],
      thumbnails: this.thumbnails,
    })));
    this.exportPanel.setChannels(this.channels);
    const first = Math.min(...this.channels.map((c) => c.first));
    const last = Math.max(...this.channels.map((c) => c.last));
    if (Number.isFinite(at)) {
      this.state = { mode: 'paused', speed: 1 };
      this.cursor = at;
      const span = Math.min(Math.max(last - first, 10000), 3600 * 1000);
      this.timeline.setView(at - span / 2, at + span / 2);
    } else {
      this.state = { mode: 'live', speed: 1 };
      this.cursor = last;
      const span = Math.min(Math.max(Date.now() - first, 10000), 600 * 1000);
      this.timeline.setView(Date.now() - span * 0.9, Date.now() + span * 0.1);
    }
    this.timeline.setCursor(this.cursor);
    this.showState();
    this.frameId = requestAnimationFrame(this.frame);
  }

  leave() {
    this.active = false;
    this.lastFrame = 0;
    cancelAnimationFrame(this.frameId);
    for (const camera of this.cameras) camera.close();
    this.cameras = [];
    this.clock.stop();
    this.viewAbort?.abort();
    this.thumbnails.forgetWanted();
    this.exportPanel.select(null);
    this.timeline.setSelection(null);
  }

  // New channel records from the server's list: runs grow, a channel may vanish.
  updateChannels(all) {
    if (!this.active) return;
    for (const [index, channel] of this.channels.entries()) {
      const fresh = all.find((c) => c.channel === channel.channel);
      const camera = this.cameras[index];
      if (!fresh) {
        // Nothing more is asked about it: its session ends, its row keeps what it showed.
        camera.session.close();
        camera.note(`${channel.name} is no longer in the store.`);
        camera.noteEl.dataset.sticky = '1';
        this.timeline.rows[index].gone = true;
        continue;
      }
      Object.assign(channel, fresh, { name: channel.name });
      this.timeline.rows[index].runs = fresh.runs;
    }
    this.exportPanel.setChannels(this.channels);
    this.timeline.redraw();
  }

  // Brings one camera to the transport's state (its session has just opened).
  apply(camera) {
    if (this.state.mode === 'live') {
      camera.live();
    } else if (isPlaying(this.state)) {
      const from = Number.isFinite(this.clock.now()) ? this.clock.now() : this.cursor;
      camera.play(this.state.mode, this.state.speed, from);
    } else {
      this.showOn(camera, this.cursor);
    }
  }

  // --- the transport ----------------------------------------------------------------------

  setState(state) {
    this.state = state;
    this.exportPanel.said('');
    if (!isPlaying(state)) {
      clearTimeout(this.playTimer);
      this.playTimer = 0;
    }
    if (state.mode === 'live') {
      this.clock.stop();
      for (const camera of this.cameras) {
        camera.noteEl.dataset.sticky = '';
        camera.live();
      }
      const span = this.timeline.span;
      this.timeline.setView(Date.now() - span * 0.9, Date.now() + span * 0.1);
    } else if (isPlaying(state)) {
      // Presses in quick succession (L, L, L) make one play at the speed they end on: a
      // session that is asked for several plays of one mode at once may still hand on a few
      // pictures of the one before.
      clearTimeout(this.playTimer);
      this.playTimer = setTimeout(() => {
        this.playTimer = 0;
        if (!this.active || this.state !== state) return;
        const from = this.cursor;
        this.clock.start(direction(state) * state.speed);
        this.playStartedAt = performance.now();
        for (const camera of this.cameras) {
          camera.noteEl.dataset.sticky = '';
          camera.play(state.mode, state.speed, from);
        }
      }, PLAY_SETTLE_MS);
    } else {
      this.clock.stop();
      const primary = this.cameras[0];
      for (const camera of this.cameras) camera.pause();
      if (primary?.shown) this.cursor = primary.shown.time;
    }
    this.showState();
  }

  pause() {
    if (this.state.mode !== 'paused') this.setState({ mode: 'paused', speed: 1 });
  }

  playOrPause() {
    if (isPlaying(this.state)) this.pause();
    else this.setState(playState(1, 1));
  }

  // Steps the first camera by one picture; the others follow its time.
  step(by) {
    this.pause();
    const primary = this.cameras[0];
    if (primary) primary.step(by);
  }

  first() {
    this.pause();
    this.showAll(Math.min(...this.channels.map((c) => c.first)));
  }

  last() {
    this.pause();
    this.showAll(Math.max(...this.channels.map((c) => c.last)));
  }

  jump(text) {
    let at;
    try {
      at = parseTypedTime(text);
    } catch (error) {
      this.page.message(error.message);
      $('jump-time').setAttribute('aria-invalid', 'true');
      return;
    }
    $('jump-time').removeAttribute('aria-invalid');
    this.page.clearMessage();
    this.pause();
    const span = this.timeline.span;
    this.timeline.setView(at - span / 2, at + span / 2);
    this.showAll(at);
  }

  showAll(at, mark) {
    this.cursor = at;
    this.timeline.setCursor(at);
    for (const camera of this.cameras) this.showOn(camera, at, camera === this.cameras[0] ? mark : undefined);
    this.showState();
  }

  // Shows the camera's picture at `at`, or says that it has none then.
  showOn(camera, at, mark) {
    if (!this.recordedAt(camera.channel, at)) {
      camera.el.classList.add('no-recording');
      camera.showNothing(`No recording at ${formatLocal(at)}`);
      return;
    }
    camera.el.classList.remove('no-recording');
    camera.showAt(at, mark);
  }

  recordedAt(channel, at) {
    return channel.runs.some((r) => at >= r.first - RUN_TOLERANCE_MS && at <= r.last + RUN_TOLERANCE_MS);
  }

  scrub(time, mark, phase) {
    if (phase === 'start' || phase === 'click') this.pause();
    this.showAll(time, mark);
  }

  // --- what the cameras say ---------------------------------------------------------------

  shown(camera, picture) {
    camera.el.classList.remove('no-recording');
    if (camera !== this.cameras[0]) return;
    // While newer positions wait (a scrub on its way), the cursor stays where the pointer put
    // it; the picture that answers the last of them moves it onto the recorded time.
    const settled = !camera.inFlight && !camera.pending && camera.pendingSteps === 0;
    if (!isPlaying(this.state) && this.state.mode !== 'live' && settled && !this.timeline.drag) {
      this.cursor = picture.time;
      this.timeline.setCursor(picture.time);
      // The other cameras follow the first one's picture (a step, first, last).
      for (const other of this.cameras.slice(1)) {
        const asked = other.pending?.at ?? other.inFlight?.at;
        if (other.shown?.time !== picture.time && asked !== picture.time) this.showOn(other, picture.time);
      }
    }
    if (this.state.mode === 'live') {
      this.cursor = picture.time;
      this.timeline.setCursor(picture.time);
      this.timeline.follow(picture.time);
    }
    this.showTime(picture.time);
  }

  status(camera, message) {
    if (message.type === 'dropped') {
      camera.note(`${message.pictures} pictures were dropped to keep up with live.`);
    } else if (message.type === 'error') {
      this.page.message(`${camera.channel.name}: ${message.error}`);
    }
  }

  connection(camera, state, detail) {
    if (state === 'reconnecting') {
      camera.note(`Connection lost; trying again in ${Math.ceil(detail.delay / 1000)} s…`);
    }
    this.page.connection(camera, state, detail);
  }

  // --- the animation frame: clock, cameras, cursor -----------------------------------------

  frame(wall) {
    if (!this.active) return;
    const now = performance.now();
    // A page that could not paint for a while (a busy machine, a hidden tab) goes on where it
    // was rather than jumping over what it did not show.
    const gap = now - (this.lastFrame || now);
    if (gap > STALL_MS) this.clock.skip(gap - FRAME_MS);
    this.lastFrame = now;
    const playing = isPlaying(this.state) && !this.playTimer;  // not while a play settles
    if (playing) this.driveClock(now);
    for (const camera of this.cameras) camera.tick(this.clock, now);
    if (playing) {
      const time = this.clock.now(now);
      if (Number.isFinite(time)) {
        this.cursor = time;
        this.timeline.setCursor(time);
        this.timeline.follow(time);
      }
      if (this.cameras.every((c) => c.held === 0 && (c.ended || this.pastRecording(c, time)))) {
        const forward = direction(this.state) > 0;
        this.setState({ mode: 'paused', speed: 1 });
        this.page.message(forward ? 'End of the recording.' : 'Beginning of the recording.');
      }
    }
    this.frameId = requestAnimationFrame(this.frame);
  }

  // Whether the clock has run past the camera's recording in the direction of play (the
  // server may end a play without a status).
  pastRecording(camera, clockTime) {
    // A held clock is counted on as if it ran: a play that gives no more pictures ends when
    // the time it would have reached lies past the recording.
    const time = this.clock.waiting && Number.isFinite(this.clock.anchorTime)
      ? this.clock.anchorTime + (performance.now() - this.heldSince) * this.clock.rate
      : clockTime;
    if (!Number.isFinite(time)) return false;
    const margin = 1000;
    return direction(this.state) > 0 ? time > camera.channel.last + margin : time < camera.channel.first - margin;
  }

  // The clock runs only while there is a decoded picture to show: it starts at the first one
  // and holds when every camera waits for its next picture to come or to be decoded, so that
  // a slow server or a busy tab slows the play rather than skipping what it did not get to.
  driveClock(now) {
    const dir = direction(this.state);
    const ready = this.cameras.filter((c) => c.ready);
    if (this.clock.waiting) {
      if (ready.length === 0) return;
      const everyone = this.cameras.every((c) => c.ready || c.ended);
      if (!everyone && now - this.playStartedAt < CLOCK_START_WAIT_MS) return;
      const times = ready.map((c) => c.nextTime);
      this.clock.anchor(dir > 0 ? Math.min(...times) : Math.max(...times), now);
      return;
    }
    const clockTime = this.clock.now(now);
    const waitingForDue = this.cameras.every((c) => !c.ready && (c.held === 0 ||
      (dir > 0 ? c.nextTime <= clockTime : c.nextTime >= clockTime)));
    if (waitingForDue && this.cameras.some((c) => !c.ended)) {
      this.clock.hold(clockTime);
      this.heldSince = now;
    }
  }

  // --- the view of the timeline: runs, key frames, thumbnails -----------------------------

  viewChanged() {
    $('view-span').textContent = `showing ${formatDuration(this.timeline.span)}`;
    clearTimeout(this.viewTimer);
    this.viewTimer = setTimeout(() => this.fetchView(), VIEW_FETCH_DELAY_MS);
  }

  async fetchView() {
    if (!this.active) return;
    this.viewAbort?.abort();
    const abort = new AbortController();
    this.viewAbort = abort;
    this.thumbnails.forgetWanted();
    const { from, to, span } = this.timeline;
    const most = Math.max(16, Math.ceil(this.timeline.width / 2));
    await Promise.all(this.timeline.rows.map(async (row) => {
      if (row.gone) return;
      try {
        const [runs, keyFrames] = await Promise.all([
          api.runs(row.channel, from - span, to + span, { signal: abort.signal }),
          api.keyFrames(row.channel, from - span, to, most, { signal: abort.signal }),
        ]);
        row.runs = runs;
        row.keyFrames = keyFrames;
      } catch (error) {
        if (error.name === 'AbortError') return;
        // A channel that is not found may have left the store: the list says so at once.
        if (error.status === 404) this.page.refreshSoon();
        else this.page.message(`${row.name}: ${error.message}`);
      }
    }));
    this.timeline.redraw();
  }

  hover(time, x, rowIndex) {
    const box = $('hover-thumb');
    if (time === null) {
      box.hidden = true;
      this.hovering = null;
      return;
    }
    this.hovering = { time, x, row: rowIndex };
    const row = this.timeline.rows[rowIndex >= 0 ? rowIndex : 0];
    if (!row || row.gone) {
      box.hidden = true;
      return;
    }
    const key = keyFrameAtOrBefore(row.keyFrames, time);
    const inRun = row.runs.some((r) => time >= r.first && time <= r.last + RUN_TOLERANCE_MS);
    const label = box.querySelector('span');
    const canvas = box.querySelector('canvas');
    box.hidden = false;
    box.style.left = `${Math.max(0, Math.min(this.timeline.width - 164, x - 82))}px`;
    label.textContent = inRun ? formatLocal(time) : `${formatLocal(time)} · no recording`;
    label.title = formatUtc(time);
    const c = canvas.getContext('2d');
    if (!inRun || key === null) {
      c.fillStyle = '#222';
      c.fillRect(0, 0, canvas.width, canvas.height);
      box.dataset.key = '';
      return;
    }
    const bitmap = row.thumbnails.get(row.channel, key);
    box.dataset.key = String(key);
    if (bitmap) {
      c.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    } else {
      // Drawn when it comes (the cache calls back); meanwhile a neutral frame.
      c.fillStyle = '#222';
      c.fillRect(0, 0, canvas.width, canvas.height);
    }
  }

  // --- the page's controls ----------------------------------------------------------------

  bindControls() {
    const actions = {
      live: () => this.setState({ mode: 'live', speed: 1 }),
      first: () => this.first(),
      last: () => this.last(),
      'fast-backward': () => this.setState(this.fastState(-1)),
      reverse: () => this.setState(playState(-1, 1)),
      'step-back': () => this.step(-1),
      pause: () => this.pause(),
      'step-forward': () => this.step(1),
      play: () => this.setState(playState(1, 1)),
      'fast-forward': () => this.setState(this.fastState(1)),
    };
    for (const button of document.querySelectorAll('#transport [data-action]')) {
      button.addEventListener('click', () => actions[button.dataset.action]());
    }
    $('speed').addEventListener('change', (e) => {
      const speed = Number(e.target.value);
      const dir = direction(this.state) || 1;
      this.setState(playState(dir, speed));
    });
    $('jump').addEventListener('submit', (e) => {
      e.preventDefault();
      this.jump($('jump-time').value);
    });
    for (const button of document.querySelectorAll('[data-zoom]')) {
      button.addEventListener('click', () => this.timeline.zoomBy(Number(button.dataset.zoom)));
    }
    $('fit').addEventListener('click', () => this.fit());
    $('select-mode').addEventListener('change', (e) => { this.timeline.selectMode = e.target.checked; });
    this.exportPanel.onClear = () => this.timeline.setSelection(null);
  }

  // Fast play that way: speeds up when already fast that way, else starts at 2x.
  fastState(dir) {
    const next = speedUp(this.state, dir);
    return next.speed === 1 ? playState(dir, 2) : next;
  }

  fit() {
    const first = Math.min(...this.channels.map((c) => c.first));
    const last = Math.max(...this.channels.map((c) => c.last));
    const margin = Math.max(1000, (last - first) * 0.03);
    this.timeline.setView(first - margin, last + margin);
  }

  // Keys of the review view; returns whether the key was used.
  key(event) {
    const k = event.key;
    if (k === ' ') this.playOrPause();
    else if (k === 'j' || k === 'J') this.setState(speedUp(this.state, -1));
    else if (k === 'k' || k === 'K') this.pause();
    else if (k === 'l' || k === 'L') this.setState(speedUp(this.state, 1));
    else if (k === 'ArrowLeft') this.step(-1);
    else if (k === 'ArrowRight') this.step(1);
    else if (k === 'Home') this.first();
    else if (k === 'End') this.last();
    else if (k === '+' || k === '=') this.timeline.zoomBy(0.5);
    else if (k === '-') this.timeline.zoomBy(2);
    else return false;
    return true;
  }

  showState() {
    const text = describe(this.state);
    const el = $('transport-state');
    el.textContent = text;
    el.dataset.mode = this.state.mode;
    el.dataset.speed = String(this.state.speed);
    const select = $('speed');
    if (SPEEDS.includes(this.state.speed)) select.value = String(this.state.speed);
    for (const button of document.querySelectorAll('#transport [data-action]')) {
      const action = button.dataset.action;
      const on = (action === 'live' && this.state.mode === 'live') ||
        (action === 'pause' && this.state.mode === 'paused') ||
        (action === this.state.mode) ||
        (action === 'play' && this.state.mode === 'forward') ||
        (action === 'reverse' && this.state.mode === 'backward');
      button.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  showTime(time) {
    const el = $('time-on-show');
    el.textContent = formatLocal(time);
    el.title = `UTC ${formatUtc(time)}`;
    el.dateTime = formatUtc(time);
  }
}
