// The timeline canvas: one row per reviewed camera with its key-frame thumbnails, its recorded
// runs and the gaps between them, key-frame ticks when zoomed in, the now line, the cursor and
// a selection. Wheel or pinch zooms from days to single pictures, dragging the background
// pans, dragging the cursor scrubs, shift-dragging (or dragging in select mode) selects.

import { formatLocal, formatUtc, formatDuration } from './time.js';
import { keyFrameAtOrBefore } from './thumbnails.js';

const FILM_HEIGHT = 46;
const RUN_HEIGHT = 24;
const AXIS_HEIGHT = 22;
const ROW_GAP = 4;
const MIN_SPAN_MS = 1000;                   // a second over the width: single pictures apart
const MAX_SPAN_MS = 62 * 24 * 3600 * 1000;  // two months
const TICKS_BELOW_MS = 10 * 60 * 1000;      // key-frame ticks in views shorter than this
const GRAB_PX = 8;
const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
  86400, 172800, 604800].map((s) => s * 1000);

export class Timeline {
  // host: the element the canvas goes in; handlers: onScrub(time, mark, phase) with phase
  // start/move/end, onHover(time|null, x, rowIndex), onSelect({from, to}|null),
  // onView(from, to)
  constructor(host, handlers) {
    this.host = host;
    this.handlers = handlers;
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'timeline-canvas';
    this.canvas.tabIndex = -1;
    this.canvas.setAttribute('aria-label', 'timeline: drag the cursor to scrub, the background to pan, wheel to zoom');
    host.append(this.canvas);
    this.context = this.canvas.getContext('2d');
    this.rows = [];            // {channel, name, runs, keyFrames, thumbnails: Thumbnails}
    this.from = Date.now() - 3600 * 1000;
    this.to = Date.now();
    this.cursor = NaN;
    this.hoverTime = NaN;
    this.selection = null;     // {from, to}
    this.selectMode = false;
    this.drag = null;
    this.pointers = new Map();
    this.scrubSeq = 0;
    this.drawQueued = false;
    this.film = true;

    this.canvas.addEventListener('pointerdown', (e) => this.pointerDown(e));
    this.canvas.addEventListener('pointermove', (e) => this.pointerMove(e));
    this.canvas.addEventListener('pointerup', (e) => this.pointerUp(e));
    this.canvas.addEventListener('pointercancel', (e) => this.pointerUp(e));
    this.canvas.addEventListener('pointerleave', () => this.hover(null));
    this.canvas.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    new ResizeObserver(() => this.resize()).observe(host);
    this.resize();
  }

  // --- state from the owner ------------------------------------------------------------------

  setRows(rows) {
    this.rows = rows;
    this.resize();
  }

  setView(from, to, { quiet = false } = {}) {
    let span = Math.min(MAX_SPAN_MS, Math.max(MIN_SPAN_MS, to - from));
    const middle = (from + to) / 2;
    if (to - from !== span) {
      from = middle - span / 2;
      to = middle + span / 2;
    }
    this.from = from;
    this.to = to;
    this.redraw();
    if (!quiet) this.handlers.onView?.(from, to);
  }

  get span() {
    return this.to - this.from;
  }

  setCursor(time) {
    this.cursor = time;
    this.canvas.dataset.cursor = Number.isFinite(time) ? String(Math.round(time)) : '';
    this.redraw();
  }

  // Keeps the cursor in view by paging when it leaves the view.
  follow(time) {
    if (!Number.isFinite(time) || this.drag) return;
    const margin = this.span * 0.02;
    if (time > this.to - margin || time < this.from + margin) {
      const span = this.span;
      this.setView(time - span * 0.8, time + span * 0.2);
    }
  }

  setSelection(selection) {
    this.selection = selection;
    this.redraw();
  }

  // --- geometry ---------------------------------------------------------------------------

  rowHeight() {
    return (this.film ? FILM_HEIGHT : 0) + RUN_HEIGHT;
  }

  height() {
    return Math.max(1, this.rows.length) * (this.rowHeight() + ROW_GAP) + AXIS_HEIGHT;
  }

  resize() {
    const width = Math.max(100, this.host.clientWidth);
    const height = this.height();
    const ratio = window.devicePixelRatio || 1;
    this.width = width;
    this.canvas.style.height = `${height}px`;
    this.canvas.width = Math.round(width * ratio);
    this.canvas.height = Math.round(height * ratio);
    this.context.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.redraw();
  }

  x(time) {
    return ((time - this.from) / this.span) * this.width;
  }

  time(x) {
    return this.from + (x / this.width) * this.span;
  }

  rowAt(y) {
    const index = Math.floor(y / (this.rowHeight() + ROW_GAP));
    return index >= 0 && index < this.rows.length ? index : -1;
  }

  localX(event) {
    const box = this.canvas.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  }

  // The visible thumbnail slots of a row: [{x, width, keyTime}] at key frames inside runs.
  filmSlots(row) {
    const slots = [];
    const thumbWidth = Math.round(FILM_HEIGHT * 16 / 9);
    for (let x = 0; x < this.width; x += thumbWidth + 2) {
      const t = this.time(x + thumbWidth / 2);
      if (!row.runs.some((r) => t >= r.first && t <= r.last)) continue;
      const key = keyFrameAtOrBefore(row.keyFrames ?? [], t);
      if (key === null || key < this.from - this.span) continue;
      slots.push({ x, width: thumbWidth, keyTime: key });
    }
    return slots;
  }

  // --- drawing ----------------------------------------------------------------------------

  redraw() {
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(() => {
      this.drawQueued = false;
      this.draw();
    });
  }

  draw() {
    const c = this.context;
    const width = this.width;
    const height = this.height();
    const styles = getComputedStyle(this.host);
    const colour = (name, fallback) => styles.getPropertyValue(name).trim() || fallback;
    c.clearRect(0, 0, width, height);
    c.fillStyle = colour('--timeline-background', '#14171c');
    c.fillRect(0, 0, width, height);
    const rowHeight = this.rowHeight();
    this.rows.forEach((row, index) => {
      const top = index * (rowHeight + ROW_GAP);
      const runTop = top + (this.film ? FILM_HEIGHT : 0);
      // Gaps first (the whole row), then the runs over them.
      c.fillStyle = colour('--gap', '#3a2226');
      c.fillRect(0, runTop, width, RUN_HEIGHT);
      c.fillStyle = colour('--run', '#2f7d4f');
      for (const run of row.runs) {
        if (run.last < this.from || run.first > this.to) continue;
        const x0 = Math.max(0, this.x(run.first));
        const x1 = Math.min(width, Math.max(x0 + 1, this.x(run.last)));
        c.fillRect(x0, runTop, x1 - x0, RUN_HEIGHT);
      }
      if (this.span <= TICKS_BELOW_MS && row.keyFrames) {
        c.fillStyle = colour('--tick', '#d8f3e2');
        for (const key of row.keyFrames) {
          if (key < this.from || key > this.to) continue;
          c.fillRect(Math.round(this.x(key)), runTop + RUN_HEIGHT - 8, 1, 8);
        }
      }
      if (this.film && row.thumbnails && !row.gone) {
        c.fillStyle = colour('--film', '#0c0e11');
        c.fillRect(0, top, width, FILM_HEIGHT);
        for (const slot of this.filmSlots(row)) {
          const bitmap = row.thumbnails.get(row.channel, slot.keyTime);
          if (bitmap) c.drawImage(bitmap, slot.x, top + 1, slot.width, FILM_HEIGHT - 2);
        }
      }
      c.fillStyle = colour('--row-label', '#ffffffcc');
      c.font = '12px system-ui, sans-serif';
      c.textBaseline = 'middle';
      c.fillText(row.name, 6, runTop + RUN_HEIGHT / 2);
    });
    this.drawAxis(c, rowHeight, colour);
    if (this.selection) {
      const x0 = this.x(Math.min(this.selection.from, this.selection.to));
      const x1 = this.x(Math.max(this.selection.from, this.selection.to));
      c.fillStyle = colour('--selection', '#4da3ff44');
      c.fillRect(x0, 0, x1 - x0, height - AXIS_HEIGHT);
      c.fillStyle = colour('--selection-edge', '#4da3ff');
      c.fillRect(x0, 0, 1, height - AXIS_HEIGHT);
      c.fillRect(x1, 0, 1, height - AXIS_HEIGHT);
    }
    const now = Date.now();
    if (now >= this.from && now <= this.to) {
      c.fillStyle = colour('--now', '#ffb020');
      c.fillRect(Math.round(this.x(now)), 0, 2, height - AXIS_HEIGHT);
    }
    if (Number.isFinite(this.cursor) && this.cursor >= this.from && this.cursor <= this.to) {
      const x = Math.round(this.x(this.cursor));
      c.fillStyle = colour('--cursor', '#ff4d4d');
      c.fillRect(x - 1, 0, 2, height - AXIS_HEIGHT);
      c.beginPath();
      c.moveTo(x - 6, 0);
      c.lineTo(x + 6, 0);
      c.lineTo(x, 8);
      c.fill();
    }
    if (Number.isFinite(this.hoverTime)) {
      c.fillStyle = colour('--hover', '#ffffff66');
      c.fillRect(Math.round(this.x(this.hoverTime)), 0, 1, height - AXIS_HEIGHT);
    }
  }

  drawAxis(c, rowHeight, colour) {
    const top = this.rows.length * (rowHeight + ROW_GAP);
    const step = STEPS.find((s) => (s / this.span) * this.width >= 90) ?? STEPS[STEPS.length - 1];
    const offset = new Date(this.from).getTimezoneOffset() * 60000;
    const first = Math.ceil((this.from - offset) / step) * step + offset;
    c.fillStyle = colour('--axis', '#9aa4b1');
    c.font = '11px system-ui, sans-serif';
    c.textBaseline = 'top';
    for (let t = first; t <= this.to; t += step) {
      const x = Math.round(this.x(t));
      c.fillRect(x, top, 1, 5);
      const date = new Date(t);
      const label = step >= 86400000
        ? date.toLocaleDateString()
        : step >= 60000
          ? date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hour12: false })
          : date.toLocaleTimeString([], { hour12: false });
      c.fillText(label, x + 3, top + 6);
    }
  }

  // --- interaction ------------------------------------------------------------------------

  pointerDown(event) {
    const { x, y } = this.localX(event);
    this.canvas.setPointerCapture(event.pointerId);
    this.pointers.set(event.pointerId, x);
    if (this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()];
      this.drag = { kind: 'pinch', distance: Math.abs(a - b) || 1, from: this.from, to: this.to,
        centre: this.time((a + b) / 2) };
      return;
    }
    const nearCursor = Number.isFinite(this.cursor) && Math.abs(this.x(this.cursor) - x) <= GRAB_PX;
    if (nearCursor) {
      this.drag = { kind: 'scrub', startX: x, moved: false };
      this.scrub(x, 'start');
    } else if (event.shiftKey || this.selectMode) {
      this.drag = { kind: 'select', anchor: this.time(x), startX: x, moved: false };
    } else {
      this.drag = { kind: 'pan', startX: x, from: this.from, to: this.to, moved: false, row: this.rowAt(y) };
    }
    event.preventDefault();
  }

  pointerMove(event) {
    const { x, y } = this.localX(event);
    if (this.pointers.has(event.pointerId)) this.pointers.set(event.pointerId, x);
    const drag = this.drag;
    if (!drag) {
      this.hover(x, y);
      return;
    }
    if (drag.kind === 'pinch' && this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()];
      const factor = drag.distance / (Math.abs(a - b) || 1);
      const span = (drag.to - drag.from) * factor;
      const centreX = (a + b) / 2;
      const from = drag.centre - (centreX / this.width) * span;
      this.setView(from, from + span);
      return;
    }
    if (Math.abs(x - drag.startX) > 3) drag.moved = true;
    if (drag.kind === 'scrub') {
      // Every coalesced pointer position counts as one ask: newest wins in the camera.
      this.scrub(x, 'move');
    } else if (drag.kind === 'select' && drag.moved) {
      this.setSelection({ from: Math.min(drag.anchor, this.time(x)), to: Math.max(drag.anchor, this.time(x)) });
      this.handlers.onSelect?.(this.selection);
    } else if (drag.kind === 'pan' && drag.moved) {
      const shift = ((x - drag.startX) / this.width) * (drag.to - drag.from);
      this.setView(drag.from - shift, drag.to - shift);
      this.hover(x, y);
    }
  }

  pointerUp(event) {
    const { x } = this.localX(event);
    this.pointers.delete(event.pointerId);
    const drag = this.drag;
    if (!drag) return;
    if (drag.kind === 'pinch') {
      if (this.pointers.size === 0) this.drag = null;
      return;
    }
    this.drag = null;
    if (drag.kind === 'scrub') {
      this.scrub(x, 'end');
    } else if (drag.kind === 'select') {
      if (!drag.moved) {
        this.setSelection(null);
        this.handlers.onSelect?.(null);
      }
    } else if (drag.kind === 'pan' && !drag.moved) {
      // A click on the background puts the cursor there.
      this.scrub(x, 'click');
    }
  }

  scrub(x, phase) {
    const time = this.time(Math.max(0, Math.min(this.width, x)));
    this.scrubSeq += 1;
    const mark = `scrub-input-${this.scrubSeq}`;
    performance.mark(mark);
    this.setCursor(time);
    this.handlers.onScrub?.(time, mark, phase);
  }

  hover(x, y) {
    if (x === null) {
      this.hoverTime = NaN;
      this.canvas.title = '';
      this.handlers.onHover?.(null);
      this.redraw();
      return;
    }
    this.hoverTime = this.time(x);
    this.canvas.title = `${formatLocal(this.hoverTime)}\nUTC ${formatUtc(this.hoverTime)}`;
    this.handlers.onHover?.(this.hoverTime, x, this.rowAt(y));
    this.redraw();
  }

  wheel(event) {
    event.preventDefault();
    const { x } = this.localX(event);
    const centre = this.time(x);
    const factor = Math.exp(Math.sign(event.deltaY) * Math.min(Math.abs(event.deltaY), 300) / 300);
    const span = this.span * factor;
    const from = centre - (x / this.width) * span;
    this.setView(from, from + span);
  }

  // Zooms by `factor` around the cursor (or the middle).
  zoomBy(factor) {
    const centre = Number.isFinite(this.cursor) && this.cursor >= this.from && this.cursor <= this.to
      ? this.cursor : (this.from + this.to) / 2;
    const share = (centre - this.from) / this.span;
    const span = this.span * factor;
    this.setView(centre - share * span, centre - share * span + span);
  }

  describeSpan() {
    return formatDuration(this.span);
  }
}
