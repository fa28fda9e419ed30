// The viewer's start: reads the channels, shows the live grid or the review named in the
// address (#review/1,2@<time>), keeps the channel list fresh, and says on the page when the
// server cannot be reached and when it is back.

import * as api from './api.js';
import { Grid } from './grid.js';
import { Review, MOST_CAMERAS } from './review.js';

const REFRESH_MS = 5000;
const BACKOFF_FIRST_MS = 1000;
const BACKOFF_MOST_MS = 15000;
const $ = (id) => document.getElementById(id);

const settings = new URLSearchParams(location.search);

class Page {
  constructor() {
    this.channels = [];
    this.refreshTimer = 0;
    this.failures = 0;
    this.lost = new Set();        // cameras whose session is down
    this.serverDown = false;
    this.routeWhenBack = false;   // a review asked for while the channel list was unreadable
    this.grid = new Grid(this);
    this.reviewView = new Review(this);
    this.view = '';
    window.addEventListener('hashchange', () => this.route());
    document.addEventListener('keydown', (e) => this.key(e));
    $('help-button').addEventListener('click', () => this.help(true));
    $('help-close').addEventListener('click', () => this.help(false));
    $('message-close').addEventListener('click', () => this.clearMessage());
  }

  async start() {
    await this.refresh();
    this.route();
  }

  // --- what the views ask of the page ---------------------------------------------------------

  // The width of the JPEG pictures: the recorded size at most, about what the view shows.
  outputWidth(cameras) {
    if (settings.has('width')) return Number(settings.get('width'));
    const width = $('cameras').clientWidth || window.innerWidth;
    const per = cameras <= 1 ? width : width / Math.min(2, cameras);
    return Math.min(1280, Math.max(320, Math.round((per * (window.devicePixelRatio || 1)) / 16) * 16));
  }

  // Tiles ask for about their own width (the grid's columns), at most 640 pixels.
  tileWidth() {
    if (settings.has('tile')) return Number(settings.get('tile'));
    const grid = $('grid').clientWidth || window.innerWidth;
    const columns = Math.max(1, Math.floor(grid / 340));
    const width = (grid / Math.min(columns, Math.max(1, this.channels.length))) * (window.devicePixelRatio || 1);
    return Math.min(640, Math.max(320, Math.round(width / 16) * 16));
  }

  review(channels) {
    location.hash = `#review/${channels.map((c) => c.channel).join(',')}`;
  }

  message(text) {
    $('message-text').textContent = text;
    $('message').hidden = !text;
  }

  clearMessage() {
    this.message('');
  }

  connection(camera, state, detail) {
    if (state === 'reconnecting') this.lost.add(camera);
    else if (state === 'open' || state === 'closed') this.lost.delete(camera);
    else if (state === 'connecting' && detail?.again) camera.note('Connecting again…');
    if (state === 'reconnecting' && detail?.reason) camera.note(`${detail.reason}; trying again…`);
    this.showConnection();
  }

  showConnection() {
    const el = $('connection');
    if (this.serverDown) {
      el.textContent = `The server at ${location.host} is not answering; trying again…`;
      el.dataset.state = 'down';
    } else if (this.lost.size) {
      el.textContent = `Reconnecting ${this.lost.size} camera${this.lost.size === 1 ? '' : 's'}…`;
      el.dataset.state = 'down';
    } else if (el.dataset.state === 'down') {
      el.textContent = 'Connected again.';
      el.dataset.state = 'back';
      setTimeout(() => {
        if (el.dataset.state === 'back') {
          el.textContent = '';
          el.dataset.state = 'up';
        }
      }, 3000);
    } else {
      el.dataset.state = 'up';
    }
  }

  // --- the channel list -----------------------------------------------------------------------

  refreshSoon() {
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => this.refresh(), 200);
  }

  async refresh() {
    clearTimeout(this.refreshTimer);
    let delay = REFRESH_MS;
    try {
      this.channels = await api.channels();
      this.failures = 0;
      if (this.serverDown) {
        this.serverDown = false;
        for (const camera of this.lost) camera.session.retryNow();
        if ($('message-text').textContent.startsWith('The server')) this.clearMessage();
      }
      this.grid.update(this.channels);
      this.reviewView.updateChannels(this.channels);
      if (this.routeWhenBack) {
        this.routeWhenBack = false;
        this.route();
      }
    } catch (error) {
      this.failures += 1;
      delay = Math.min(BACKOFF_MOST_MS, BACKOFF_FIRST_MS * 2 ** (this.failures - 1));
      if (error.offline) {
        this.serverDown = true;
        this.message(`The server is not answering; trying again in ${Math.round(delay / 1000)} s.`);
      } else {
        this.message(`The channel list cannot be read: ${error.message}`);
      }
    }
    this.showConnection();
    this.refreshTimer = setTimeout(() => this.refresh(), delay);
  }

  // --- views ---------------------------------------------------------------------------------

  route() {
    const hash = decodeURIComponent(location.hash.replace(/^#/, ''));
    const review = /^review\/([\d,]+)(?:@(.+))?$/.exec(hash);
    if (review && this.channels.length === 0 && this.failures > 0) {
      // The channel list could not be read yet: the review opens once it can.
      this.routeWhenBack = true;
      this.show('grid');
      return;
    }
    if (review) {
      const numbers = review[1].split(',').map(Number).filter((n) => n > 0).slice(0, MOST_CAMERAS);
      const channels = numbers.map((n) => this.channels.find((c) => c.channel === n));
      const missing = numbers.filter((n, i) => !channels[i]);
      if (missing.length || channels.length === 0) {
        this.message(`There is no channel ${missing.join(', ') || review[1]} in the store.`);
        location.hash = '#grid';
        return;
      }
      const at = review[2] ? Date.parse(review[2]) : NaN;
      if (review[2] && !Number.isFinite(at)) this.message(`"${review[2]}" is not a time; showing live.`);
      this.show('review');
      this.grid.leave();
      this.reviewView.enter(channels.map((c) => ({ ...c })), at);
      return;
    }
    this.show('grid');
    this.reviewView.leave();
    this.grid.enter(this.channels);
  }

  show(view) {
    this.view = view;
    $('grid-view').hidden = view !== 'grid';
    $('review-view').hidden = view !== 'review';
    document.body.dataset.view = view;
  }

  help(open) {
    $('help').hidden = !open;
    if (open) $('help-close').focus();
  }

  key(event) {
    if (event.target.closest('input, select, textarea') || event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key === '?') {
      this.help($('help').hidden);
      event.preventDefault();
      return;
    }
    if (event.key === 'Escape') {
      if (!$('help').hidden) this.help(false);
      else if (this.view === 'review') location.hash = '#grid';
      return;
    }
    if (!$('help').hidden) return;
    if (this.view === 'review' && this.reviewView.key(event)) event.preventDefault();
  }
}

const page = new Page();
window.zelViewer = page;  // for the browser tests and the console
page.start();
