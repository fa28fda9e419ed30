// One WebSocket session with the server for one channel: sends the viewer's commands, hands on
// pictures and texts, reports the viewer's buffer, and reconnects with back-off when the
// connection is lost (the owner re-sends its state through onReconnect).

import { Command, parsePicture } from './protocol.js';
import { sessionUrl } from './api.js';

const BACKOFF_FIRST_MS = 500;
const BACKOFF_MOST_MS = 15000;
const BUFFER_REPORT_EVERY_MS = 100;

export class Session {
  // handlers: onPicture(picture), onText(message), onState(state, detail), onOpen() the first
  // time the socket opens, onReconnect() when it opens again after a loss
  constructor(channel, handlers) {
    this.channel = channel;
    this.handlers = handlers;
    this.socket = null;
    this.state = 'closed';        // connecting, open, reconnecting (waiting to try again), closed
    this.closedByUs = false;
    this.attempt = 0;
    this.retryTimer = 0;
    this.opened = false;          // whether the socket was ever open
    this.reported = -1;           // the buffer level last sent
    this.wanted = 0;              // the buffer level to send next
    this.reportTimer = 0;
    this.lastReportAt = 0;
  }

  open() {
    this.closedByUs = false;
    this.connect();
  }

  close() {
    this.closedByUs = true;
    clearTimeout(this.retryTimer);
    clearTimeout(this.reportTimer);
    if (this.socket) {
      this.socket.onclose = null;
      this.socket.close(1000, 'viewer closed');
      this.socket = null;
    }
    this.setState('closed');
  }

  // Tries at once when waiting to try again (the page saw the server answer again).
  retryNow() {
    if (this.state === 'reconnecting' && !this.closedByUs) this.connect();
  }

  get isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  // Sends one command text; a command while the connection is down is dropped: the owner's
  // onReconnect sends the state again once it is back.
  send(text) {
    if (!this.isOpen) return false;
    this.socket.send(text);
    return true;
  }

  // The number of pictures the viewer holds but has not shown; sent when it changes, at most
  // every 100 ms, so that the streamer's flow control sees the viewer's own pace.
  reportBuffer(pictures) {
    this.wanted = pictures;
    if (pictures === this.reported || this.reportTimer) return;
    const wait = this.lastReportAt + BUFFER_REPORT_EVERY_MS - performance.now();
    if (wait <= 0) {
      this.flushBuffer();
    } else {
      this.reportTimer = setTimeout(() => {
        this.reportTimer = 0;
        this.flushBuffer();
      }, wait);
    }
  }

  // Sends the level at once: a step right after a pause must count from the picture on show.
  reportBufferNow(pictures) {
    clearTimeout(this.reportTimer);
    this.reportTimer = 0;
    this.wanted = pictures;
    this.reported = -1;
    this.flushBuffer();
  }

  flushBuffer() {
    if (this.wanted === this.reported) return;
    if (this.send(Command.buffer(this.wanted))) {
      this.reported = this.wanted;
      this.lastReportAt = performance.now();
    }
  }

  connect() {
    clearTimeout(this.retryTimer);
    this.setState('connecting', { again: this.opened });
    let socket;
    try {
      socket = new WebSocket(sessionUrl(this.channel));
    } catch (error) {
      this.handlers.onState?.('failed', `cannot open a session: ${error.message}`);
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => {
      const again = this.opened;
      this.opened = true;
      this.attempt = 0;
      this.reported = -1;
      this.setState('open');
      if (again) this.handlers.onReconnect?.();
      else this.handlers.onOpen?.();
    };
    socket.onmessage = (event) => this.receive(event.data);
    socket.onerror = () => {};  // onclose follows and says what to do
    socket.onclose = (event) => {
      this.socket = null;
      if (this.closedByUs) return;
      // A refusal (the channel is gone, too many sessions) is said by the server in its close
      // reason; the page keeps trying with back-off, since the store may change.
      const delay = Math.min(BACKOFF_MOST_MS, BACKOFF_FIRST_MS * 2 ** this.attempt);
      this.attempt += 1;
      this.setState('reconnecting', { delay, reason: event.reason || '', code: event.code });
      this.retryTimer = setTimeout(() => this.connect(), delay);
    };
  }

  receive(data) {
    if (typeof data === 'string') {
      let message;
      try {
        message = JSON.parse(data);
      } catch {
        this.handlers.onText?.({ type: 'error', error: `the server sent a text that is not JSON: ${data.slice(0, 80)}` });
        return;
      }
      this.handlers.onText?.(message);
      return;
    }
    let picture;
    try {
      picture = parsePicture(data);
    } catch (error) {
      this.handlers.onText?.({ type: 'error', error: error.message });
      return;
    }
    this.handlers.onPicture?.(picture);
  }

  setState(state, detail) {
    this.state = state;
    this.handlers.onState?.(state, detail);
  }
}
