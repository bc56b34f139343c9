// The staging list of the Advanced transfer page and the texts it shows. Pure: no DOM, no shell.

// The last non-empty segment of a path, split at "/" and "\", or the path itself when it has none.
export function baseName(path) {
  const text = String(path ?? '');
  const parts = text.split(/[\\/]/).filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : text;
}

// The list with the new paths appended in order, each at most once and empty entries dropped.
// `given` is the number of non-empty paths offered, `added` how many of them were new.
export function mergeItems(list, paths) {
  const next = [...list];
  const seen = new Set(list);
  let given = 0;
  let added = 0;
  for (const raw of paths ?? []) {
    if (raw === null || raw === undefined) continue;
    const path = String(raw);
    if (path === '') continue;
    given += 1;
    if (seen.has(path)) continue;
    seen.add(path);
    next.push(path);
    added += 1;
  }
  return { list: next, given, added };
}

export function stagedHeader(n) {
  return n === 1 ? '1 item staged' : `${n} items staged`;
}

export function hashingText(n) {
  return n > 1 ? `Hashing ${n} items (BLAKE3)…` : 'Hashing (BLAKE3) & starting the share — big files take a moment…';
}

// The state line of a running share; `fmt` writes the size.
export function sharingText(share, fmt) {
  if (share.is_folder) return `${share.name} — ${share.file_count} files (${fmt(share.size)}) — sharing`;
  return `${share.name} (${fmt(share.size)}) — sharing`;
}

export const DEFAULT_RECEIVE_NAME = 'brindlecove-download.bin';

// The name a ticket receive saves under: the field's trimmed text, or the default when empty.
export function receiveName(text) {
  const name = String(text ?? '').trim();
  return name === '' ? DEFAULT_RECEIVE_NAME : name;
}

export const SELECTION_CHANGED = 'Selection changed — send the NEW ticket, the old one no longer works';
