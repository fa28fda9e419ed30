// The export panel: a range selected on the timeline, the camera and kind (every picture or a
// time-lapse), the recorded duration, picture count and size it will have, and the download.

import { exportUrl, timelapseUrl } from './api.js';
import { formatLocal, formatDuration, formatBytes } from './time.js';

const $ = (id) => document.getElementById(id);

// The recorded time of `runs` inside [from, to].
export function recordedWithin(runs, from, to) {
  let total = 0;
  for (const run of runs) total += Math.max(0, Math.min(run.last, to) - Math.max(run.first, from));
  return total;
}

// What an export of [from, to] of `channel` holds, from the channel's own figures: its
// recorded time in the range, and pictures and bytes in proportion.
export function estimate(channel, from, to, everyMs) {
  const recorded = recordedWithin(channel.runs, from, to);
  const total = recordedWithin(channel.runs, -Infinity, Infinity);
  const share = total > 0 ? recorded / total : 0;
  const pictures = Math.round(channel.pictures * share);
  const bytes = Math.round(channel.bytes * share);
  if (!everyMs) return { recorded, pictures, bytes };
  // A time-lapse takes one key frame per interval; key frames are the larger pictures, so the
  // size is reckoned from the key frames' share of the bytes (at least the average picture).
  const lapsePictures = recorded > 0 ? Math.max(1, Math.floor(recorded / everyMs) + 1) : 0;
  const perPicture = channel.pictures > 0 ? channel.bytes / channel.pictures : 0;
  const keyShare = channel.keyFrames > 0 ? Math.min(channel.pictures / channel.keyFrames, 10) : 1;
  return { recorded, pictures: lapsePictures, bytes: Math.round(lapsePictures * perPicture * Math.max(1, keyShare / 2)) };
}

export class ExportPanel {
  constructor({ message }) {
    this.message = message;
    this.channels = [];
    this.selection = null;
    this.onClear = null;
    for (const el of [$('export-channel'), $('export-every'), ...document.querySelectorAll('[name=export-kind]')]) {
      el.addEventListener('input', () => this.update());
      el.addEventListener('change', () => this.update());
    }
    $('export-clear').addEventListener('click', () => {
      this.select(null);
      this.onClear?.();
    });
    $('export-download').addEventListener('click', (event) => {
      if ($('export-download').getAttribute('aria-disabled') === 'true') {
        event.preventDefault();
        return;
      }
      this.said(`Download started: ${$('export-download').getAttribute('download')}`);
    });
  }

  setChannels(channels) {
    this.channels = channels;
    const select = $('export-channel');
    const chosen = select.value;
    select.replaceChildren(...channels.map((c) => new Option(c.name, String(c.channel))));
    if (channels.some((c) => String(c.channel) === chosen)) select.value = chosen;
    this.update();
  }

  select(selection) {
    this.selection = selection && selection.to - selection.from >= 40 ? selection : null;
    $('export').hidden = !this.selection;
    this.said('');
    this.update();
  }

  said(text) {
    $('export-said').textContent = text;
  }

  update() {
    if (!this.selection) return;
    const { from, to } = this.selection;
    const channel = this.channels.find((c) => String(c.channel) === $('export-channel').value) ?? this.channels[0];
    if (!channel) return;
    const lapse = document.querySelector('[name=export-kind]:checked')?.value === 'timelapse';
    const everyText = $('export-every').value;
    const every = Number(everyText);
    $('export-range').textContent = `${formatLocal(from)} – ${formatLocal(to)} (${formatDuration(to - from)})`;
    const link = $('export-download');
    if (lapse && !(Number.isFinite(every) && every >= 1 && every <= 86400)) {
      $('export-estimate').textContent = `"${everyText}" is not an interval: give 1 to 86400 seconds.`;
      link.setAttribute('aria-disabled', 'true');
      return;
    }
    const figures = estimate(channel, from, to, lapse ? every * 1000 : 0);
    if (figures.recorded <= 0) {
      $('export-estimate').textContent = `${channel.name} has no recording in this range.`;
      link.setAttribute('aria-disabled', 'true');
      return;
    }
    const span = (t) => new Date(t).toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z');
    const name = `channel-${channel.channel}-${span(from)}-${span(to)}${lapse ? '-timelapse' : ''}.mp4`;
    link.href = lapse ? timelapseUrl(channel.channel, from, to, every) : exportUrl(channel.channel, from, to);
    link.setAttribute('download', name);
    link.removeAttribute('aria-disabled');
    link.dataset.pictures = String(figures.pictures);
    const what = lapse ? `a time-lapse of about ${figures.pictures} key frames, one every ${every} s`
      : `about ${figures.pictures} pictures`;
    $('export-estimate').textContent =
      `${formatDuration(figures.recorded)} recorded, ${what}, about ${formatBytes(figures.bytes)}.`;
  }
}
