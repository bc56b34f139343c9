// The page's copy of the user preferences and the rules for reading it. Every value is a text;
// a missing or empty value reads as the default of its SETTINGS row (empty text without a row).
// Pure apart from the cache object itself, so node can test it; storing goes through the shell in
// store.js.
import { leadingInt } from './format.js';
import { intBounds, settingRow } from './settings_table.js';

// key → text; filled by loadSettings, changed at once by every saveSetting.
export const SET = {};

// Replaces the whole cache with a settings_all answer (anything but an object empties it).
export function replaceCache(values) {
  for (const key of Object.keys(SET)) delete SET[key];
  if (values && typeof values === 'object' && !Array.isArray(values)) {
    for (const [key, value] of Object.entries(values)) SET[key] = String(value);
  }
}

export function setVal(key) {
  const stored = SET[key];
  if (stored !== undefined && stored !== null && stored !== '') return stored;
  return settingRow(key)?.def ?? '';
}

export function setBool(key) {
  return setVal(key) === '1';
}

// The whole number at the start of the value; 0 (not the default) when it does not begin with one.
export function setInt(key) {
  return leadingInt(setVal(key)) ?? 0;
}

// What an int field stores for the text the user left in it: the whole number at its start
// (surrounding spaces dropped), else the row's default, clamped to the row's bounds.
export function clampIntInput(row, text) {
  const { min, max } = intBounds(row);
  const n = leadingInt(String(text).trim()) ?? leadingInt(row.def) ?? min;
  return Math.min(max, Math.max(min, n));
}
