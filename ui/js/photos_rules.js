// Rules of the photo gallery that need no page: which files count as photos or media, month
// headings, the counting texts. Pure functions, so node tests them directly.

// Photos that the send-or-edit step offers to edit.
export const PHOTO_EXTS = ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.heic', '.bmp'];
// Files the duplicates pass shows: photos and videos.
export const MEDIA_EXTS = [...PHOTO_EXTS, '.mp4', '.mkv', '.mov', '.avi', '.webm'];

function endsWithAny(path, exts) {
  const lower = String(path ?? '').toLowerCase();
  return exts.some((ext) => lower.endsWith(ext));
}

export const isPhotoPath = (path) => endsWithAny(path, PHOTO_EXTS);
export const isMediaPath = (path) => endsWithAny(path, MEDIA_EXTS);

// The local month and year of a Unix time in seconds, as "March 2024".
export function monthText(unixSeconds, locale = undefined) {
  return new Date(Number(unixSeconds) * 1000).toLocaleDateString(locale, { month: 'long', year: 'numeric' });
}

// The grid in order: a heading {heading: text} before the first item of each month, then
// {item, index} for every item (index = position in the list given).
export function monthRows(items, locale = undefined) {
  const rows = [];
  let previous = null;
  items.forEach((item, index) => {
    const month = monthText(item.modified_at, locale);
    if (month !== previous) rows.push({ heading: month });
    previous = month;
    rows.push({ item, index });
  });
  return rows;
}

// The last segment of a path (either separator).
export function baseName(path) {
  const parts = String(path ?? '').split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

const plural = (n, one, many) => (n === 1 ? one : many);

export function infoText(count, mode) {
  const noun = mode === 'video' ? 'videos' : 'photos';
  if (count === 0) return `No ${noun} in this folder (subfolders included). Try another root.`;
  return `${count} ${noun} · newest first · click to view, Ctrl-click to select`;
}

export const sendLabel = (n) => `⚡ Send ${n} ${plural(n, 'original', 'originals')}`;
export const trashLabel = (n) => `🗑 Trash ${n} ${plural(n, 'extra', 'extras')}`;
export const sentToast = (n, name, reply) =>
  `${n} ${plural(n, 'original', 'originals')} → ${name}: ${String(reply).startsWith('accept') ? 'sending!' : reply}`;

// The folders the selector offers from fm_places' [label, path] pairs: the four wanted labels
// in the answer's order, or every place when none of them is there.
const WANTED_PLACES = ['Pictures', 'Brindlecove inbox', 'Downloads', 'Home'];
export function galleryPlaces(places) {
  const list = Array.isArray(places) ? places : [];
  const wanted = list.filter(([label]) => WANTED_PLACES.includes(label));
  return wanted.length ? wanted : list;
}

// Duplicate groups whose every path is media.
export function mediaGroups(groups) {
  return (groups ?? []).filter((g) => Array.isArray(g.paths) && g.paths.length && g.paths.every(isMediaPath));
}

// One step of the lightbox or slideshow, wrapping at both ends.
export function stepIndex(index, delta, count) {
  if (count <= 0) return -1;
  return (((index + delta) % count) + count) % count;
}

// A grid item that is a video (by the kind fm_category gives, else by extension).
const VIDEO_EXTS = ['.mp4', '.mkv', '.mov', '.avi', '.webm'];
export const isVideoItem = (item) => item.kind === 'video' || endsWithAny(item.path, VIDEO_EXTS);
