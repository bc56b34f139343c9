// What the transfer viewer shows for a history row and its items. Pure.
import { ago, fmt } from './format.js';
import { shownSize } from './transfer_rules.js';

const IMAGE_EXTS = new Set(['jpg', 'jpeg', 'png', 'webp', 'gif', 'bmp', 'avif', 'heic']);
const VIDEO_EXTS = new Set(['mp4', 'webm', 'mov', 'm4v', 'mkv']);
const AUDIO_EXTS = new Set(['mp3', 'm4a', 'wav', 'ogg', 'flac', 'aac']);

// "image", "video", "audio" or "file", by the lower-cased text after the name's last ".".
export function fileKind(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  const ext = dot < 0 ? '' : text.slice(dot + 1).toLowerCase();
  if (IMAGE_EXTS.has(ext)) return 'image';
  if (VIDEO_EXTS.has(ext)) return 'video';
  if (AUDIO_EXTS.has(ext)) return 'audio';
  return 'file';
}

// A private voice note, which plays from a plain copy the program makes.
export function isPrivateVoice(item) {
  return item?.role === 'voice' && /\.qzv$/i.test(String(item?.path ?? ''));
}

export function viewerTitle(row, item) {
  const name = item ? item.name : row.file_name;
  return `${row.direction === 'receive' ? 'Received' : 'Sent'} · ${name ?? ''}`;
}

// The context line under the stage; index counts from 0.
export function contextLine(row, count, index, now) {
  const parts = [`${fmt(shownSize(row))} · ${row.status} · ${ago(row.started_at, now)}`];
  if (row.note) parts.push(`💬 “${row.note}”`);
  if (row.voice_name) parts.push('🎤 Voice attached');
  if (count > 1) parts.push(`${index + 1} of ${count} items`);
  return parts.join(' · ');
}

// The next index, with wrap-around, for a step of +1 or -1.
export function stepIndex(index, count, step) {
  return (((index + step) % count) + count) % count;
}
