// The server's JSON API as the viewer uses it: channels, runs, key frames, picture and export
// addresses. Every failure becomes an ApiError whose message is fit for the page.

export class ApiError extends Error {
  constructor(message, { status = 0, offline = false } = {}) {
    super(message);
    this.status = status;      // the HTTP status, 0 when the server did not answer
    this.offline = offline;    // true when the server could not be reached at all
  }
}

const toIso = (ms) => new Date(ms).toISOString();

async function getJson(path, { signal } = {}) {
  let response;
  try {
    response = await fetch(path, { signal, headers: { Accept: 'application/json' } });
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    throw new ApiError('The server is not answering.', { offline: true });
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok) {
    const said = body && typeof body.error === 'string' ? body.error : response.statusText;
    throw new ApiError(`${said} (HTTP ${response.status})`, { status: response.status });
  }
  if (body === null) throw new ApiError(`the server's answer to ${path} is not JSON`);
  return body;
}

const parseTime = (text) => (typeof text === 'number' ? text : Date.parse(text));

// A channel as the viewer keeps it: times in milliseconds since 1970.
function readChannel(c) {
  return {
    channel: c.channel,
    name: c.name || `Camera ${c.channel}`,
    first: parseTime(c.first),
    last: parseTime(c.last),
    pictures: c.pictures ?? 0,
    keyFrames: c.keyFrames ?? 0,
    bytes: c.bytes ?? 0,
    codec: c.codec ?? '',
    width: c.width ?? 0,
    height: c.height ?? 0,
    runs: readRuns(c.runs ?? []),
  };
}

function readRuns(runs) {
  return runs.map((r) => ({ first: parseTime(r.first), last: parseTime(r.last) }));
}

export async function channels(options) {
  const body = await getJson('/api/channels', options);
  return (body.channels ?? []).map(readChannel);
}

export async function runs(channel, from, to, options) {
  const body = await getJson(
    `/api/channels/${channel}/runs?from=${toIso(from)}&to=${toIso(to)}`, options);
  return readRuns(body.runs ?? []);
}

// The key frames in [from, to], at most `max` of them (the server thins evenly).
export async function keyFrames(channel, from, to, max, options) {
  const body = await getJson(
    `/api/channels/${channel}/keyframes?from=${toIso(from)}&to=${toIso(to)}&max=${Math.round(max)}`,
    options);
  const list = body.keyFrames ?? body.keyframes ?? [];
  return list.map((k) => (typeof k === 'object' ? parseTime(k.time ?? k.at) : parseTime(k)))
    .filter(Number.isFinite);
}

export const pictureUrl = (channel, at, width) =>
  `/api/channels/${channel}/picture.jpg?at=${toIso(at)}&width=${Math.round(width)}`;

export const livePictureUrl = (channel, width) =>
  `/api/channels/${channel}/picture.jpg?live=1&width=${Math.round(width)}`;

export const exportUrl = (channel, from, to) =>
  `/api/channels/${channel}/export.mp4?from=${toIso(from)}&to=${toIso(to)}`;

// One key frame per `everySeconds` of recording.
export const timelapseUrl = (channel, from, to, everySeconds) =>
  `/api/channels/${channel}/timelapse.mp4?from=${toIso(from)}&to=${toIso(to)}&every=${Math.round(everySeconds)}`;

export function sessionUrl(channel) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/api/channels/${channel}/session`;
}
