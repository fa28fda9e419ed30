// One camera on the page: its session, the pictures it holds but has not shown, and the canvas
// it paints them on. Playing, it shows each picture when the shared clock reaches its recorded
// time; live, paused or scrubbing it shows the newest picture that came. A scrub asks for the
// exact picture at a time with newest-wins throttling: one request in flight, and a newer
// position replaces the one waiting, so superseded positions are dropped, never queued.

import { Command, Kind, Flag, jpegOutput } from './protocol.js';
import { Session } from './session.js';
import { LiveVideo, browserPlaysH264 } from './live_video.js';
import { formatLocal, formatUtc } from './time.js';

const PREFETCH = 3;            // pictures decoded ahead of the clock
const SHOW_TIMEOUT_MS = 3000;  // a show that gets no answer in this time is given up

export class Camera {
  // channel: the channel record; options: {width (output width), video (live H.264 played by
  // the browser where it can), onReady(camera) when the session first opens,
  // onShown(camera, picture), onStatus(camera, message), onConnection(camera, state, detail),
  // onReconnect(camera) after it opened again}
  constructor(channel, options) {
    this.channel = channel;
    this.options = options;
    this.el = document.createElement('figure');
    this.el.className = 'camera';
    this.el.dataset.channel = channel.channel;
    this.canvas = document.createElement('canvas');
    this.canvas.width = channel.width || 640;
    this.canvas.height = channel.height || 360;
    this.caption = document.createElement('figcaption');
    this.nameEl = document.createElement('span');
    this.nameEl.className = 'camera-name';
    this.nameEl.textContent = channel.name;
    this.timeEl = document.createElement('time');
    this.timeEl.className = 'camera-time';
    this.caption.append(this.nameEl, this.timeEl);
    this.noteEl = document.createElement('div');
    this.noteEl.className = 'camera-note';
    this.noteEl.hidden = true;
    this.el.append(this.canvas, this.caption, this.noteEl);
    this.context = this.canvas.getContext('2d');
    this.el.dataset.feed = 'jpeg';
    this.liveVideo = null;       // live H.264 through Media Source Extensions, where it plays
    if (options.video && channel.codec === 'H.264' && browserPlaysH264()) {
      this.video = document.createElement('video');
      this.canvas.after(this.video);
      this.liveVideo = new LiveVideo(this.video, (text) => this.videoFailed(text));
    }

    this.mode = 'idle';          // idle, live, play, still
    this.queue = [];
    this.shown = null;           // {time, sampleId, flags}
    this.ended = false;
    this.lastArrival = 0;        // performance.now() of the newest picture
    this.inFlight = null;        // the show being answered: {at, mark, sentAt}
    this.pending = null;         // the newest show waiting for it
    this.pendingSteps = 0;       // steps waiting for it (signed count)
    this.playCommand = null;     // the last play, sent again after a reconnect
    this.primed = false;         // whether this session was given its JPEG output
    this.sentOutput = '';        // the output the session has, as JSON
    this.playsSent = 0;          // play commands sent, and "playing" statuses come back:
    this.playsAnswered = 0;      // a play's pictures count once every play before it is answered
    this.session = new Session(channel.channel, {
      onPicture: (picture) => this.receive(picture),
      onText: (message) => this.text(message),
      onState: (state, detail) => options.onConnection?.(this, state, detail),
      onOpen: () => options.onReady?.(this),
      onReconnect: () => this.reconnected(),
    });
  }

  output() {
    if (this.liveVideo) return { format: 'h264' };
    return jpegOutput(this.options.width ?? 640, this.channel.width, this.channel.height);
  }

  open() {
    this.session.open();
  }

  close() {
    this.session.close();
    this.liveVideo?.stop();
    this.clearQueue();
    this.el.remove();
  }

  note(text) {
    this.noteEl.textContent = text ?? '';
    this.noteEl.hidden = !text;
  }

  // --- what the transport asks for ---------------------------------------------------------

  live() {
    this.startPlay('live', 1, undefined);
  }

  play(mode, speed, from) {
    this.startPlay(mode, speed, from);
  }

  // A session's JPEG output is set by a play; a session that is first asked for a still picture
  // gets it set by a live play that the pause right after it ends.
  prime() {
    if (this.primed || !this.session.isOpen) return;
    this.primed = true;
    if (this.session.send(Command.play('live', { output: this.newOutput() }))) this.playsSent += 1;
  }

  // The output for a play command when it differs from the one the session has, else none:
  // the server sets an output anew on every play that carries one, and a streamer whose
  // output is set again just before a play may not start that play at its `from`.
  newOutput() {
    const output = this.output();
    const text = JSON.stringify(output);
    if (text === this.sentOutput) return undefined;
    this.sentOutput = text;
    return output;
  }

  startPlay(mode, speed, from) {
    this.primed = this.session.isOpen;
    this.clearQueue();
    this.cancelShows();
    this.ended = false;
    this.mode = mode === 'live' ? 'live' : 'play';
    this.playCommand = { mode, speed, from };
    if (this.session.send(Command.play(mode, { speed, from, output: this.newOutput() }))) {
      this.playsSent += 1;
    }
    this.session.reportBuffer(0);
  }

  // Stops playing and shows the picture on show again, so that the server's idea of the
  // picture on show (which a step moves from) is the viewer's.
  pause() {
    const wasMoving = this.mode === 'play' || this.mode === 'live';
    this.stopForStill();
    if (wasMoving && this.shown) this.showAt(this.shown.time);
  }

  // Ends a play (or the session's first use): what is held goes, and the server hears that
  // the viewer holds nothing unshown.
  stopForStill() {
    this.prime();
    this.mode = 'still';
    this.playCommand = null;
    this.clearQueue();
    this.session.send(Command.pause());
    this.session.reportBufferNow(0);
  }

  // Shows that there is nothing at this time: no request, a dark picture and the note.
  showNothing(text) {
    if (this.mode !== 'still') this.pause();
    this.cancelShows();
    this.shown = null;
    this.context.fillStyle = '#111';
    this.context.fillRect(0, 0, this.canvas.width, this.canvas.height);
    this.canvas.dataset.time = '';
    this.canvas.dataset.sample = '';
    this.timeEl.textContent = '';
    this.note(text);
  }

  // Steps one picture from the one on show. The server steps from the last picture it sent,
  // so a step waits for the answer to a show still on its way.
  step(by) {
    if (this.mode !== 'still' || !this.primed) this.pause();
    this.pending = null;
    this.pendingSteps += by < 0 ? -1 : 1;
    // An answer that never comes (its picture deleted meanwhile) holds the steps no longer
    // than it holds a show.
    if (this.inFlight && performance.now() - this.inFlight.sentAt < SHOW_TIMEOUT_MS) return;
    this.sendNext();
  }

  // Asks for the exact picture at `at`; `mark` names the performance mark of the pointer event
  // that asked, measured when the picture is painted. A newer position replaces the one
  // waiting (and any steps waiting).
  showAt(at, mark) {
    if (this.mode !== 'still' || !this.primed) this.stopForStill();
    this.pending = { at, mark };
    this.pendingSteps = 0;
    if (this.inFlight && performance.now() - this.inFlight.sentAt < SHOW_TIMEOUT_MS) return;
    this.sendNext();
  }

  // Sends the waiting show, or else one waiting step.
  sendNext() {
    this.inFlight = null;
    let request = null;
    let text = null;
    if (this.pending) {
      request = this.pending;
      text = Command.show(request.at);
      this.pending = null;
    } else if (this.pendingSteps !== 0) {
      const by = Math.sign(this.pendingSteps);
      this.pendingSteps -= by;
      request = { step: by };
      text = Command.step(by);
    }
    if (!request || !this.session.send(text)) return;
    this.inFlight = { ...request, sentAt: performance.now() };
  }

  cancelShows() {
    this.inFlight = null;
    this.pending = null;
    this.pendingSteps = 0;
  }

  // The request a picture or an end status answers; the next waiting one goes out.
  answered() {
    const request = this.inFlight;
    this.sendNext();
    return request;
  }

  reconnected() {
    this.primed = false;
    this.sentOutput = '';
    this.playsSent = 0;
    this.playsAnswered = 0;
    this.note('');
    if (this.playCommand) {
      const { mode, speed } = this.playCommand;
      // Resumes where the viewer is, not where the play began.
      const from = mode === 'live' ? undefined : this.shown?.time ?? this.playCommand.from;
      this.startPlay(mode, speed, from);
    } else if (this.shown) {
      this.cancelShows();
      this.showAt(this.shown.time);
    }
    this.options.onReconnect?.(this);
  }

  // --- what the server sends ---------------------------------------------------------------

  // A picture that answers a show or a step is the whole of its request (it carries the
  // chunk-end flag); a play's pictures never do. Pictures of a request the viewer has left
  // that were already on the wire are told apart by that and dropped.
  receive(picture) {
    if (picture.kind === Kind.MP4_INIT || picture.kind === Kind.MP4_FRAGMENT) {
      this.receiveVideo(picture);
      return;
    }
    if (picture.kind !== Kind.JPEG) return;  // every other output of this page is JPEG
    if (this.mode === 'idle') return;
    const oneShot = (picture.flags & Flag.CHUNK_END) !== 0;
    if (oneShot !== (this.mode === 'still')) return;
    if (!oneShot && this.playsAnswered < this.playsSent) return;  // of a play since replaced
    this.lastArrival = performance.now();
    const entry = {
      time: picture.time,
      sampleId: picture.sampleId,
      flags: picture.flags,
      width: picture.width,
      height: picture.height,
      blob: new Blob([picture.payload], { type: 'image/jpeg' }),
      bitmap: null,
      decoding: null,
      request: null,
    };
    if (this.mode === 'still') entry.request = this.answered();
    this.queue.push(entry);
    if (this.mode === 'play') this.session.reportBuffer(this.queue.length);
    this.decodeAhead();
  }

  // Live H.264 for the browser's own player; the picture's time is that of the newest fragment.
  receiveVideo(picture) {
    if (!this.liveVideo || this.mode !== 'live' || this.playsAnswered < this.playsSent) return;
    if (picture.kind === Kind.MP4_INIT) {
      this.liveVideo.init(picture.payload);
      return;
    }
    this.liveVideo.append(picture.payload);
    if (!this.liveVideo) return;  // it failed: the tile is back on JPEG
    this.lastArrival = performance.now();
    this.el.classList.add('video');
    this.el.dataset.feed = 'mse';
    this.shown = { time: picture.time, sampleId: picture.sampleId, flags: picture.flags };
    this.canvas.dataset.time = String(picture.time);
    this.timeEl.textContent = formatLocal(picture.time);
    this.timeEl.title = formatUtc(picture.time);
    this.timeEl.dateTime = formatUtc(picture.time);
    if (!this.noteEl.dataset.sticky) this.note('');
  }

  // The browser cannot play the channel's H.264: the tile goes on with JPEG pictures.
  videoFailed(text) {
    console.info(`${this.channel.name}: ${text}; showing JPEG pictures instead`);
    this.liveVideo = null;
    this.video.remove();
    this.el.classList.remove('video');
    this.el.dataset.feed = 'jpeg';
    if (this.mode === 'live') this.live();
  }

  text(message) {
    switch (message.type) {
      case 'status': {
        if (message.status === 'playing') this.playsAnswered = Math.min(this.playsSent, this.playsAnswered + 1);
        const edge = ['ended', 'end-of-data', 'begin-of-data'].includes(message.status);
        if (edge && this.mode === 'play') this.ended = true;
        // A show or step with no picture to give: the next waiting position may go.
        if (edge && this.mode === 'still' && this.inFlight) {
          if (this.inFlight.step) this.pendingSteps = 0;  // at the first or last picture
          this.answered();
        }
        this.options.onStatus?.(this, message);
        break;
      }
      case 'dropped':
        this.options.onStatus?.(this, message);
        break;
      case 'error':
        if (this.inFlight) this.answered();
        this.note(message.error);
        this.options.onStatus?.(this, message);
        break;
      default:
        break;
    }
  }

  // --- painting ----------------------------------------------------------------------------

  decodeAhead() {
    for (const entry of this.queue.slice(0, PREFETCH)) this.decode(entry);
  }

  decode(entry) {
    if (entry.decoding) return;
    entry.decoding = createImageBitmap(entry.blob).then(
      (bitmap) => {
        if (entry.dropped) {
          bitmap.close();
          return;
        }
        entry.bitmap = bitmap;
        // A still picture (the answer to a scrub or a step) is painted as soon as it is
        // decoded rather than at the next animation frame: that frame already shows it.
        if (this.mode === 'still') this.tick(null, performance.now());
      },
      () => { entry.broken = true; });
  }

  drop(entry) {
    entry.dropped = true;
    entry.bitmap?.close();
    entry.bitmap = null;
  }

  // The number of pictures held but not shown.
  get held() {
    return this.queue.length;
  }

  // The time of the next picture to show, NaN when none is held.
  get nextTime() {
    return this.queue.length ? this.queue[0].time : NaN;
  }

  // Whether the next picture is decoded and can be painted at once.
  get ready() {
    return this.queue.length > 0 && (this.queue[0].bitmap !== null || this.queue[0].broken === true);
  }

  // Called on every animation frame: shows what is due by the clock (or the newest picture
  // when nothing plays).
  tick(clock, wall) {
    if (this.queue.length === 0) return;
    let index = -1;
    if (this.mode === 'play' && clock.running) {
      while (index + 1 < this.queue.length && clock.due(this.queue[index + 1].time, wall)) index += 1;
    } else {
      index = this.queue.length - 1;
    }
    if (index < 0) return;
    // The newest due picture that is decoded wins; older due ones are skipped. One still being
    // decoded is waited for by showing the newest decoded one before it.
    const newest = index;
    while (index >= 0 && !this.queue[index].bitmap && !this.queue[index].broken) index -= 1;
    if (index < 0) {
      this.decode(this.queue[newest]);
      this.decodeAhead();
      return;
    }
    const chosen = this.queue[index];
    const skipped = this.queue.splice(0, index + 1);
    for (const entry of skipped) if (entry !== chosen) this.drop(entry);
    if (this.mode === 'play') this.session.reportBuffer(this.queue.length);
    this.decodeAhead();
    if (chosen.broken) return;
    this.paint(chosen);
  }

  // Paints a picture that came by other means than the session (the recorded peek of a tile
  // whose channel records nothing now).
  paintStill(bitmap, time) {
    this.draw(bitmap);
    this.canvas.dataset.time = String(time);
    this.timeEl.textContent = formatLocal(time);
    this.timeEl.title = formatUtc(time);
  }

  draw(bitmap) {
    if (this.canvas.width !== bitmap.width || this.canvas.height !== bitmap.height) {
      this.canvas.width = bitmap.width;
      this.canvas.height = bitmap.height;
    }
    this.context.drawImage(bitmap, 0, 0);
    bitmap.close();
  }

  paint(entry) {
    this.draw(entry.bitmap);
    this.shown = { time: entry.time, sampleId: entry.sampleId, flags: entry.flags };
    this.canvas.dataset.time = String(entry.time);
    this.canvas.dataset.sample = String(entry.sampleId);
    this.canvas.dataset.key = entry.flags & Flag.KEY_FRAME ? '1' : '0';
    this.timeEl.textContent = formatLocal(entry.time);
    this.timeEl.title = formatUtc(entry.time);
    this.timeEl.dateTime = formatUtc(entry.time);
    if (!this.noteEl.dataset.sticky) this.note('');
    const request = entry.request;
    if (request?.mark) {
      // Measured once the frame with the picture has been handed to the compositor.
      requestAnimationFrame(() => {
        try {
          performance.measure('scrub', { start: request.mark });
        } catch {
          // the mark was cleared by a benchmark between runs
        }
      });
    }
    this.options.onShown?.(this, entry);
  }

  clearQueue() {
    for (const entry of this.queue) this.drop(entry);
    this.queue = [];
  }
}
