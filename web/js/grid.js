// The live grid: every channel as a tile playing live at tile size, with its name, the time of
// its newest picture and a marker when nothing was recorded for more than 2 s. A click on a
// tile reviews it; ticked tiles are reviewed together (up to four).

import { livePictureUrl } from './api.js';
import { Camera } from './camera.js';
import { PlaybackClock } from './clock.js';
import { formatLocal } from './time.js';
import { MOST_CAMERAS } from './review.js';

const NOT_LIVE_AFTER_MS = 2000;
const PEEK_AFTER_MS = 1500;  // a tile with no live picture by then shows the newest key frame
const $ = (id) => document.getElementById(id);

export class Grid {
  // page: {review(channels), connection(camera, state, detail), message(text), tileWidth()}
  constructor(page) {
    this.page = page;
    this.tiles = new Map();   // channel number -> {camera, tick}
    this.timer = 0;
    this.active = false;
    this.clock = new PlaybackClock();  // never runs: live tiles show what comes
    this.frame = this.frame.bind(this);
    $('review-selected').addEventListener('click', () => this.reviewSelected());
  }

  enter(channels) {
    this.active = true;
    this.update(channels);
    for (const tile of this.tiles.values()) {
      tile.since = performance.now();
      if (tile.camera.session.state === 'closed' && !tile.camera.el.classList.contains('gone')) tile.camera.open();
    }
    clearInterval(this.timer);
    this.timer = setInterval(() => this.markLive(), 500);
    cancelAnimationFrame(this.frameId);
    this.frameId = requestAnimationFrame(this.frame);
  }

  frame() {
    if (!this.active) return;
    const now = performance.now();
    for (const { camera } of this.tiles.values()) camera.tick(this.clock, now);
    this.frameId = requestAnimationFrame(this.frame);
  }

  // Stops the tiles' sessions while another view is on show.
  leave() {
    this.active = false;
    cancelAnimationFrame(this.frameId);
    clearInterval(this.timer);
    for (const tile of this.tiles.values()) {
      tile.camera.session.close();
      tile.camera.liveVideo?.stop();
    }
  }

  update(channels) {
    const host = $('grid');
    for (const channel of channels) {
      const tile = this.tiles.get(channel.channel);
      if (tile) {
        Object.assign(tile.camera.channel, channel, { name: tile.camera.channel.name });
        continue;
      }
      this.tiles.set(channel.channel, this.makeTile(channel));
      host.append(this.tiles.get(channel.channel).camera.el);
    }
    for (const [number, tile] of this.tiles) {
      const gone = !channels.some((c) => c.channel === number);
      tile.camera.el.classList.toggle('gone', gone);
      if (gone) {
        tile.camera.session.close();
        tile.camera.note(`${tile.camera.channel.name} is no longer in the store.`);
        tile.camera.noteEl.dataset.sticky = '1';
      }
    }
    const live = channels.length;
    $('grid-summary').textContent = live === 0
      ? 'The store holds no channel yet: record one, and it appears here.'
      : `${live} channel${live === 1 ? '' : 's'}. Click a picture to review it.`;
  }

  makeTile(channel) {
    const camera = new Camera(channel, {
      width: this.page.tileWidth(),
      video: true,
      onReady: (cam) => cam.live(),
      onConnection: (cam, state, detail) => {
        if (state === 'reconnecting') cam.note(`Connection lost; trying again in ${Math.ceil(detail.delay / 1000)} s…`);
        this.page.connection(cam, state, detail);
      },
      onStatus: (cam, message) => {
        if (message.type === 'error') cam.note(message.error);
      },
    });
    camera.el.classList.add('tile');
    const marker = document.createElement('span');
    marker.className = 'live-marker';
    marker.textContent = 'not live';
    const pick = document.createElement('label');
    pick.className = 'pick';
    pick.innerHTML = '<input type="checkbox"> review';
    pick.addEventListener('click', (e) => e.stopPropagation());
    pick.querySelector('input').addEventListener('change', () => this.picked());
    camera.caption.append(marker, pick);
    camera.el.tabIndex = 0;
    camera.el.setAttribute('role', 'button');
    camera.el.setAttribute('aria-label', `Review ${channel.name}`);
    const review = () => this.page.review([camera.channel]);
    camera.el.addEventListener('click', review);
    camera.el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') review();
    });
    if (this.active) camera.open();
    return { camera, marker, pick, since: performance.now(), peeked: false };
  }

  markLive() {
    const now = performance.now();
    for (const tile of this.tiles.values()) {
      const { camera, marker } = tile;
      if (!camera.shown && !tile.peeked && now - tile.since > PEEK_AFTER_MS) this.peek(tile);
      const live = camera.lastArrival > 0 && now - camera.lastArrival <= NOT_LIVE_AFTER_MS;
      camera.el.classList.toggle('not-live', !live);
      camera.el.dataset.live = live ? '1' : '0';
      const last = camera.shown?.time ?? camera.channel.last;
      marker.textContent = live ? 'live' : `not live · last picture ${formatLocal(last)}`;
    }
  }

  // A channel that records nothing now sends no live picture: its tile shows the newest
  // recorded key frame instead of staying blank.
  async peek(tile) {
    tile.peeked = true;
    const { camera } = tile;
    try {
      const response = await fetch(livePictureUrl(camera.channel.channel, this.page.tileWidth()));
      if (!response.ok) return;
      const bitmap = await createImageBitmap(await response.blob());
      if (!camera.shown) camera.paintStill(bitmap, camera.channel.last);
      else bitmap.close();
    } catch {
      // the tile keeps its note; the connection line says when the server is away
    }
  }

  picked() {
    const chosen = [...this.tiles.values()].filter((t) => t.pick.querySelector('input').checked);
    const button = $('review-selected');
    button.disabled = chosen.length < 1 || chosen.length > MOST_CAMERAS;
    button.textContent = chosen.length > MOST_CAMERAS
      ? `At most ${MOST_CAMERAS} cameras together`
      : `Review selected together (${chosen.length})`;
  }

  reviewSelected() {
    const chosen = [...this.tiles.values()].filter((t) => t.pick.querySelector('input').checked);
    if (chosen.length >= 1 && chosen.length <= MOST_CAMERAS) this.page.review(chosen.map((t) => t.camera.channel));
  }
}
