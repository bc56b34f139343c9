// Text helpers every page uses. Pure functions: no DOM, no shell, so node can test them directly.

// The value as text that markup cannot misread: & < > " ' become entities.
// Any value is accepted; null and numbers give their plain text ("null", "42").
export function esc(value) {
  return String(value)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// A byte count as "1023 B", "1.5 KB" … "1024.0 TB"; null or missing gives "?".
export function fmt(bytes) {
  if (bytes === null || bytes === undefined) return '?';
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = unit === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${number} ${SIZE_UNITS[unit]}`;
}

// The current time in whole Unix seconds.
export function unixNow() {
  return Math.floor(Date.now() / 1000);
}

// How long ago a whole-second Unix time was, rounded down: "59s ago", "1m ago", "23h ago", "1d ago".
// A time in the future reads "0s ago".
export function ago(unix, now = unixNow()) {
  const d = Math.max(0, Math.floor(now - Number(unix)));
  if (d < 60) return `${d}s ago`;
  if (d < 3600) return `${Math.floor(d / 60)}m ago`;
  if (d < 86400) return `${Math.floor(d / 3600)}h ago`;
  return `${Math.floor(d / 86400)}d ago`;
}

// The decimal whole number at the start of a text (leading spaces and one sign allowed, the rest
// ignored), or null when the text does not begin with one.
export function leadingInt(text) {
  const match = /^\s*([+-]?\d+)/.exec(String(text ?? ''));
  return match ? Number.parseInt(match[1], 10) : null;
}

// What a system error means, as the person reads it, by its number. The program ends a system's
// failure as "{description} (os error {number})", the system's own terse words.
const SYSTEM_WORDS = {
  1: 'the system does not allow it',
  2: 'the file or folder is not there',
  5: 'the disk could not be read or written',
  13: 'permission was refused',
  16: 'it is in use',
  17: 'something of that name is already there',
  18: 'it is on another disk',
  20: 'a part of the path is a file, not a folder',
  21: 'it is a folder, not a file',
  24: 'too many files are open',
  27: 'the file is too large',
  28: 'the disk is full',
  30: 'the disk is read-only',
  31: 'too many links',
  36: 'the name is too long',
  39: 'the folder is not empty',
  40: 'too many links lead on from it',
  122: 'the disk quota is used up',
};

// A message with each system error in it said in words ("Read-only file system (os error 30)"
// becomes "the disk is read-only"); an error number without words keeps the system's description.
export function systemWords(text) {
  return String(text).replace(/([A-Za-z][A-Za-z ,'-]*?) \(os error (\d+)\)/g, (_, description, n) => SYSTEM_WORDS[n] ?? description);
}

// An error as the plain message text the shell rejects with (a thrown Error gives its message),
// its system errors in words.
export function errText(error) {
  if (typeof error === 'string') return systemWords(error);
  if (error && typeof error.message === 'string') return systemWords(error.message);
  return systemWords(String(error));
}
