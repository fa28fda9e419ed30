// Times as the viewer shows and reads them: the viewer's own time zone for display, UTC on
// hover, and typed dates and times read strictly.

const local = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit',
  hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
});

export function formatLocal(ms) {
  if (!Number.isFinite(ms)) return '–';
  const millis = String(Math.floor(((ms % 1000) + 1000) % 1000)).padStart(3, '0');
  return `${local.format(new Date(ms))}.${millis}`;
}

export function formatUtc(ms) {
  return Number.isFinite(ms) ? new Date(ms).toISOString() : '–';
}

export function timeZoneName() {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
}

// A duration as people read it: 850 ms, 12.3 s, 4 min 05 s, 2 h 03 min, 3 d 4 h.
export function formatDuration(ms) {
  const s = ms / 1000;
  if (s < 1) return `${Math.round(ms)} ms`;
  if (s < 60) return `${s.toFixed(1)} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${String(Math.floor(s % 60)).padStart(2, '0')} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, '0')} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

export function formatBytes(bytes) {
  const units = ['bytes', 'kB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

const typed = /^(?:(\d{4})-(\d{2})-(\d{2})[ T])?(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/;

// Reads a typed time: ISO 8601 with an offset or Z (as written), or "YYYY-MM-DD HH:MM[:SS[.mmm]]"
// and "HH:MM[:SS]" (today) in the viewer's time zone. Returns milliseconds since 1970 or throws
// an Error that says what it expected.
export function parseTypedTime(text, today = Date.now()) {
  const t = String(text ?? '').trim();
  const expected = `cannot read "${t}" as a date and time: type for example ` +
    '2027-01-02 14:05:00, 14:05:00 (today) or 2027-01-02T13:05:00Z';
  if (t === '') throw new Error('type a date and time to jump to, for example 2027-01-02 14:05:00');
  if (/[zZ]$|[+-]\d{2}:?\d{2}$/.test(t) && t.includes('T')) {
    const ms = Date.parse(t);
    if (!Number.isFinite(ms) || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(t)) throw new Error(expected);
    return ms;
  }
  const m = typed.exec(t);
  if (!m) throw new Error(expected);
  const base = new Date(today);
  const year = m[1] ? Number(m[1]) : base.getFullYear();
  const month = m[1] ? Number(m[2]) - 1 : base.getMonth();
  const day = m[1] ? Number(m[3]) : base.getDate();
  const [hour, minute, second] = [Number(m[4]), Number(m[5]), Number(m[6] ?? 0)];
  const millis = Number((m[7] ?? '0').padEnd(3, '0'));
  const date = new Date(year, month, day, hour, minute, second, millis);
  // Date rolls 2027-02-30 over into March; a time that does not round-trip was not a real one.
  if (date.getFullYear() !== year || date.getMonth() !== month || date.getDate() !== day ||
      date.getHours() !== hour || date.getMinutes() !== minute || date.getSeconds() !== second) {
    throw new Error(expected);
  }
  return date.getTime();
}
