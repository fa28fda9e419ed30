// The transport's state as the buttons and keys move it: live, paused, or playing in one
// direction at one speed; J/K/L as video editors use them (repeated presses speed up).

export const SPEEDS = [1, 2, 4, 8, 16, 32, 64];

// A transport state: {mode: 'live'|'paused'|'forward'|'backward'|'fast-forward'|'fast-backward',
// speed}. Speeds above 1 play key frames only (the fast modes).
export function playState(direction, speed) {
  const s = SPEEDS.includes(speed) ? speed : 1;
  if (direction > 0) return { mode: s === 1 ? 'forward' : 'fast-forward', speed: s };
  return { mode: s === 1 ? 'backward' : 'fast-backward', speed: s };
}

export function direction(state) {
  if (state.mode === 'forward' || state.mode === 'fast-forward') return 1;
  if (state.mode === 'backward' || state.mode === 'fast-backward') return -1;
  return 0;
}

export const isPlaying = (state) => direction(state) !== 0;

// L (dir 1) or J (dir -1): starts playing that way at 1x, or doubles the speed when already
// playing that way, up to the fastest.
export function speedUp(state, dir) {
  if (direction(state) !== dir) return playState(dir, 1);
  const next = SPEEDS[Math.min(SPEEDS.length - 1, SPEEDS.indexOf(state.speed) + 1)];
  return playState(dir, next);
}

export function describe(state) {
  switch (state.mode) {
    case 'live': return 'Live';
    case 'paused': return 'Paused';
    case 'forward': return '▶ Play 1×';
    case 'backward': return '◀ Reverse 1×';
    case 'fast-forward': return `▶▶ Fast forward ${state.speed}× (key frames)`;
    case 'fast-backward': return `◀◀ Fast backward ${state.speed}× (key frames)`;
    default: return state.mode;
  }
}
