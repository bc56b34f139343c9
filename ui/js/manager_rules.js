// The file manager's pure rules: parents and breadcrumbs of paths in either form, the zip name of
// a selection, the view preference and the mail link. No DOM, no shell: node tests them directly.

export const CATS = ['all', 'recent', 'image', 'video', 'audio', 'document', 'archive'];
export const CAT_LABEL = {
  all: 'Browse',
  recent: 'Recent',
  image: 'Images',
  video: 'Video',
  audio: 'Audio',
  document: 'Docs',
  archive: 'Archives',
};
export const KIND_ICON = {
  folder: '📁',
  image: '🖼️',
  video: '🎬',
  audio: '🎵',
  document: '📄',
  archive: '🗜️',
  app: '📦',
  other: '📄',
};
export const KIND_LABEL = {
  folder: 'Folder',
  image: 'Image',
  video: 'Video',
  audio: 'Audio',
  document: 'Document',
  archive: 'Archive',
  app: 'Application',
  other: 'File',
};
export const FINE_COLORS = {
  image: '#1F6FEB',
  video: '#B3261E',
  audio: '#8E44AD',
  document: '#1B9E4B',
  archive: '#E67E22',
  app: '#F1C40F',
  other: '#5A6B7E',
};
export const kindIcon = (kind) => KIND_ICON[kind] ?? '📄';
export const kindLabel = (kind) => KIND_LABEL[kind] ?? 'File';
export const fineColor = (kind) => FINE_COLORS[kind] ?? '#5A6B7E';

export const EMAIL_WARN = 26214400;
export const VIEWS = ['list', 'details', 'medium', 'large'];

// A stored view preference; anything unknown reads as "list".
export function viewOf(stored) {
  return VIEWS.includes(stored) ? stored : 'list';
}

function dropTrailing(p) {
  return String(p).replace(/[\\/]+$/, '');
}

const BARE_DRIVE = /^[A-Za-z]:$/;

// The folder above a path, or null for a root (C:\, /, \\server\share, a bare name).
export function parentOf(path) {
  const p = dropTrailing(path);
  if (p === '' || BARE_DRIVE.test(p)) return null;
  const cut = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (cut < 0) return null;
  const head = p.slice(0, cut);
  if (BARE_DRIVE.test(head)) return `${head}\\`;
  if (head === '') return '/';
  if (/^\\\\[^\\/]+$/.test(head)) return null;
  return head;
}

const isWindowsPath = (p) => /^[A-Za-z]:/.test(p) || p.startsWith('\\\\');

// [{label, path}] from the first crumb to the folder itself.
export function crumbs(path) {
  const p = dropTrailing(path);
  const segments = p.split(/[\\/]+/).filter((s) => s !== '');
  if (isWindowsPath(p)) {
    const out = [];
    let acc = '';
    for (const [i, seg] of segments.entries()) {
      acc = i === 0 ? `${seg}\\` : `${dropTrailing(acc)}\\${seg}`;
      out.push({ label: seg, path: acc });
    }
    return out;
  }
  const out = [{ label: '/', path: '/' }];
  let acc = '';
  for (const seg of segments) {
    acc += `/${seg}`;
    out.push({ label: seg, path: acc });
  }
  return out;
}

// The name asked for when zipping: one entry's name without its last extension, else "archive".
export function zipNameFor(entries) {
  if (entries.length !== 1) return 'archive';
  const name = entries[0].name;
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// The mail composer link that carries a download link.
export function mailtoFor(name, url) {
  const body = `I'm sending you a file via Brindlecove:\n\n${url}\n\nOpen it in any browser to download "${name}" — no app needed.`;
  return `mailto:?subject=${encodeURIComponent(name)}&body=${encodeURIComponent(body)}`;
}

const LARGE_VERDICT = 104857600;

export function verdictText(report) {
  const big = Number(report.dup_wasted) + Number(report.junk_bytes) >= LARGE_VERDICT;
  return `Verdict: this folder is fine${big ? ' — but the items above would free real space' : ''}. Deletions go to the OS trash and are recoverable.`;
}

// Percent width of a breakdown bar segment.
export function segmentWidth(bytes, total) {
  if (!Number(total)) return 0;
  return Math.max(1, (Number(bytes) * 100) / Number(total));
}

export function plural(n, one, many) {
  return n === 1 ? one : many;
}

// One send from the file manager: the person (by device id) and the selection, in any order.
export function sendKey(deviceId, paths) {
  return JSON.stringify([String(deviceId), [...paths].map(String).sort()]);
}

// Whom pane B and the ⚡ Send chooser offer: own devices, then contacts, each device once (an own
// computer is also among the contacts; People lists it once, as an own device, and so do these).
export function peerChoices(devices, contacts) {
  const seen = new Set();
  const out = [];
  for (const [list, icon, kind] of [[devices, '💻', 'my device'], [contacts, '👤', 'contact']]) {
    for (const p of Array.isArray(list) ? list : []) {
      const key = String(p.canonical_id || p.device_id);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push({ ...p, icon, kind });
    }
  }
  return out;
}
