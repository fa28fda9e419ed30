// Key-frame thumbnails for the timeline: the recorded peek at a key frame's time, fetched a
// few at a time, cached by channel and key-frame time, and dropped oldest first.

import { pictureUrl } from './api.js';

const MOST_CACHED = 400;
const MOST_IN_FLIGHT = 4;

export const THUMB_WIDTH = 160;

export class Thumbnails {
  constructor(onLoaded) {
    this.onLoaded = onLoaded;
    this.cache = new Map();   // key -> {bitmap, failed}; Map order is the use order
    this.wanted = [];         // keys asked for since the last want(): newest view first
    this.requests = new Map();
    this.inFlight = 0;
  }

  static key(channel, time) {
    return `${channel}@${time}`;
  }

  // The cached thumbnail, or null; asks for it when not cached.
  get(channel, time) {
    const key = Thumbnails.key(channel, time);
    const hit = this.cache.get(key);
    if (hit) {
      this.cache.delete(key);
      this.cache.set(key, hit);
      return hit.bitmap ?? null;
    }
    this.want(channel, time);
    return null;
  }

  want(channel, time) {
    const key = Thumbnails.key(channel, time);
    if (this.cache.has(key) || this.requests.has(key)) return;
    if (!this.wanted.some((w) => w.key === key)) this.wanted.push({ key, channel, time });
    this.pump();
  }

  // Forgets what was asked for but not started: the view moved on.
  forgetWanted() {
    this.wanted = [];
  }

  pump() {
    while (this.inFlight < MOST_IN_FLIGHT && this.wanted.length) {
      const { key, channel, time } = this.wanted.pop();  // the newest ask first
      this.inFlight += 1;
      const request = fetch(pictureUrl(channel, time, THUMB_WIDTH))
        .then((response) => (response.ok ? response.blob() : Promise.reject(new Error(response.status))))
        .then((blob) => createImageBitmap(blob))
        .then((bitmap) => this.store(key, { bitmap }), () => this.store(key, { failed: true }))
        .finally(() => {
          this.inFlight -= 1;
          this.requests.delete(key);
          this.pump();
        });
      this.requests.set(key, request);
    }
  }

  store(key, entry) {
    this.cache.set(key, entry);
    while (this.cache.size > MOST_CACHED) {
      const oldest = this.cache.keys().next().value;
      this.cache.get(oldest).bitmap?.close();
      this.cache.delete(oldest);
    }
    this.onLoaded?.(key);
  }
}

// The key frame at or before `time` in a sorted list of key-frame times, or null.
export function keyFrameAtOrBefore(keyFrames, time) {
  let lo = 0;
  let hi = keyFrames.length - 1;
  let found = null;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (keyFrames[mid] <= time) {
      found = keyFrames[mid];
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}
