// A live tile's H.264 played by the browser itself: the session's fragmented MP4 (an init
// segment, then one fragment per picture) appended to a Media Source Extensions buffer of a
// muted <video>, kept at the live edge. Used where the channel is H.264 and the browser plays
// it; otherwise the tile stays on JPEG pictures.

const MP4 = 'video/mp4';
const BEHIND_MOST_S = 0.5;   // further behind the newest picture than this, play jumps on
const KEEP_S = 10;           // what lies further back than this is removed from the buffer

// The codec text of an init segment ("avc1.PPCCLL" from its avcC box), or null.
export function codecOfInit(bytes) {
  for (let i = 4; i + 8 <= bytes.length; i++) {
    if (bytes[i] === 0x61 && bytes[i + 1] === 0x76 && bytes[i + 2] === 0x63 && bytes[i + 3] === 0x43) {
      const hex = (b) => b.toString(16).padStart(2, '0').toUpperCase();
      return `avc1.${hex(bytes[i + 5])}${hex(bytes[i + 6])}${hex(bytes[i + 7])}`;
    }
  }
  return null;
}

// Whether this browser can play H.264 through Media Source Extensions at all.
export function browserPlaysH264() {
  return typeof window.MediaSource === 'function' &&
    MediaSource.isTypeSupported(`${MP4}; codecs="avc1.42E01E"`);
}

export class LiveVideo {
  // onFailure(text): the browser cannot play what came (the tile goes back to JPEG).
  constructor(video, onFailure) {
    this.video = video;
    this.onFailure = onFailure;
    this.video.muted = true;
    this.video.playsInline = true;
    this.video.disablePictureInPicture = true;
    this.source = null;
    this.buffer = null;
    this.waiting = [];   // fragments waiting for the buffer to take them
    this.url = '';
    this.failed = false;
  }

  // An init segment starts a new stream: the buffer before it goes.
  init(bytes) {
    this.stop();
    const codec = codecOfInit(bytes);
    const type = `${MP4}; codecs="${codec}"`;
    if (!codec || !MediaSource.isTypeSupported(type)) {
      this.fail(`this browser does not play ${codec ?? 'this H.264'} through Media Source Extensions`);
      return;
    }
    const source = new MediaSource();
    this.source = source;
    this.waiting = [bytes.slice()];
    source.addEventListener('sourceopen', () => {
      if (this.source !== source) return;
      try {
        this.buffer = source.addSourceBuffer(type);
      } catch (error) {
        this.fail(`the browser refused the stream: ${error.message}`);
        return;
      }
      this.buffer.addEventListener('updateend', () => this.next());
      this.buffer.addEventListener('error', () => this.fail('the browser could not decode the stream'));
      this.next();
    }, { once: true });
    this.url = URL.createObjectURL(source);
    this.video.src = this.url;
    this.video.play().catch(() => {});
  }

  append(bytes) {
    if (!this.source || this.failed) return;
    this.waiting.push(bytes.slice());
    this.next();
  }

  next() {
    const buffer = this.buffer;
    if (!buffer || buffer.updating || this.failed) return;
    this.followLiveEdge();
    const ranges = buffer.buffered;
    if (ranges.length && this.video.currentTime - ranges.start(0) > KEEP_S * 2) {
      buffer.remove(ranges.start(0), this.video.currentTime - KEEP_S);
      return;
    }
    const bytes = this.waiting.shift();
    if (!bytes) return;
    try {
      buffer.appendBuffer(bytes);
    } catch (error) {
      // A full buffer: what was shown already goes first, then this fragment.
      if (error.name === 'QuotaExceededError' && ranges.length) {
        this.waiting.unshift(bytes);
        buffer.remove(ranges.start(0), Math.max(ranges.start(0) + 0.1, this.video.currentTime - 1));
        return;
      }
      this.fail(`the browser could not take the stream: ${error.message}`);
    }
  }

  // Live means the newest picture: a tab that was hidden or a slow start is caught up.
  followLiveEdge() {
    const ranges = this.buffer.buffered;
    if (!ranges.length) return;
    const end = ranges.end(ranges.length - 1);
    if (end - this.video.currentTime > BEHIND_MOST_S || this.video.currentTime < ranges.start(0)) {
      this.video.currentTime = Math.max(ranges.start(ranges.length - 1), end - 0.05);
    }
    if (this.video.paused) this.video.play().catch(() => {});
  }

  fail(text) {
    if (this.failed) return;
    this.failed = true;
    this.stop();
    this.onFailure?.(text);
  }

  stop() {
    this.waiting = [];
    this.buffer = null;
    if (this.source) {
      this.source = null;
      this.video.removeAttribute('src');
      this.video.load();
      URL.revokeObjectURL(this.url);
      this.url = '';
    }
  }
}
