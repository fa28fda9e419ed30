// The session protocol between the viewer and `zelstream serve`: the picture header of the
// server's binary messages and the viewer's JSON commands.

export const HEADER_BYTES = 32;

export const Kind = Object.freeze({
  JPEG: 1,
  H264_SAMPLE: 2,
  MP4_INIT: 3,
  MP4_FRAGMENT: 4,
});

// The delivery flags of a picture.
export const Flag = Object.freeze({
  KEY_FRAME: 1,
  GROUP_START: 2,
  GROUP_END: 4,
  CHUNK_END: 8,
});

export const MODES = ['live', 'forward', 'backward', 'fast-forward', 'fast-backward'];

// Reads one binary message: {kind, sampleId, time, width, height, flags, payload}; throws on a
// message that is not a picture of version 1.
export function parsePicture(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < HEADER_BYTES) {
    throw new Error(`a picture message of ${buffer.byteLength ?? 0} bytes is shorter than its header`);
  }
  const view = new DataView(buffer);
  const magic = String.fromCharCode(view.getUint8(0), view.getUint8(1), view.getUint8(2), view.getUint8(3));
  if (magic !== 'ZELP') throw new Error(`a binary message does not start with ZELP but "${magic}"`);
  const version = view.getUint16(4, true);
  if (version !== 1) throw new Error(`the server speaks picture version ${version}, this page version 1`);
  return {
    kind: view.getUint16(6, true),
    sampleId: Number(view.getBigInt64(8, true)),
    time: Number(view.getBigInt64(16, true)),
    width: view.getUint16(24, true),
    height: view.getUint16(26, true),
    flags: view.getUint32(28, true),
    payload: new Uint8Array(buffer, HEADER_BYTES),
  };
}

// The viewer's commands, as JSON texts.
export const Command = {
  play(mode, { speed = 1, from, output } = {}) {
    if (!MODES.includes(mode)) throw new Error(`unknown play mode ${mode}`);
    const command = { type: 'play', mode, speed };
    if (from !== undefined && from !== null) command.from = new Date(from).toISOString();
    if (output) command.output = output;
    return JSON.stringify(command);
  },
  pause: () => JSON.stringify({ type: 'pause' }),
  step: (by) => JSON.stringify({ type: 'step', by: by < 0 ? -1 : 1 }),
  show: (at) => JSON.stringify({ type: 'show', at: new Date(at).toISOString() }),
  buffer: (pictures) => JSON.stringify({ type: 'buffer', pictures: Math.max(0, Math.round(pictures)) }),
};

// The JPEG output for a view `width` pixels wide on a channel of the given recorded size;
// sizes even, never above the recorded one.
export function jpegOutput(width, recordedWidth, recordedHeight, quality = 80) {
  const w = Math.max(32, Math.min(recordedWidth || width, Math.round(width))) & ~1;
  const h = Math.max(18, Math.round((w * (recordedHeight || 9)) / (recordedWidth || 16))) & ~1;
  return { format: 'jpeg', width: w, height: h, quality };
}
