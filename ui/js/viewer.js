// The transfer viewer: a full-window overlay showing the files of one history row one at a time,
// with its size, status, age and note, and the actions on the transfer.
import { invoke } from './bridge.js';
import { $, fill, h } from './dom.js';
import { errText } from './format.js';
import { hooks, toast } from './shell.js';
import { armConfirm, asrc } from './widgets.js';
import { contextLine, fileKind, isPrivateVoice, stepIndex, viewerTitle } from './viewer_rules.js';
import { latestQuestion } from './latest.js';
import { makeZoomable, percentText } from './zoom.js';
import { keepAge } from './ages.js';

// Shown when the file exists but no file browser could be started to show it.
export const kRevealFailed = 'Could not show this file: ';

let tvState = null; // {row, items: [{name, path, role, display}], index} while open
let tvZoom = null; // the zoom of the picture shown, or null
// Rows clicked one after another: only the last one's items are shown (and acted on).
const opening = latestQuestion();

export async function openTransferViewer(row) {
  const current = opening.ask();
  let items = [];
  try {
    const answer = await invoke('history_payloads', { id: row.id });
    if (Array.isArray(answer)) items = answer.map((item) => ({ ...item, display: null }));
  } catch {
    items = [];
  }
  for (const item of items) {
    if (!isPrivateVoice(item) || !current()) continue;
    try {
      item.display = await invoke('open_private_payload', { path: item.path });
    } catch {
      item.display = null;
    }
  }
  if (!current()) return;
  tvState = { row, items, index: 0 };
  $('transferViewer').classList.add('show');
  document.body.classList.add('viewer-open');
  renderTransferViewer();
}

function stageFor(item) {
  if (!item) {
    return h('div', { class: 'tv-missing' }, h('div', { class: 'tv-sign' }, '⚠️'), h('div', {}, 'The local file was moved or removed.'));
  }
  const src = asrc(item.display || item.path);
  switch (fileKind(item.name)) {
    case 'image': {
      const img = h('img', { class: 'tv-media', src, alt: String(item.name ?? '') });
      tvZoom = makeZoomable(img, (scale) => {
        $('tvZoomReset').textContent = percentText(scale);
      });
      return img;
    }
    case 'video':
      return h('video', { class: 'tv-media', src, controls: true });
    case 'audio':
      return h('audio', { class: 'tv-audio', src, controls: true });
    default:
      return h('div', { class: 'tv-file' }, h('div', { class: 'tv-sign' }, '📄'), h('div', {}, String(item.name ?? '')));
  }
}

export function renderTransferViewer() {
  if (!tvState) return;
  const { row, items, index } = tvState;
  const item = items[index] ?? null;
  tvZoom = null;
  $('tvZoomReset').textContent = '100%';
  $('tvTitle').textContent = viewerTitle(row, item);
  fill($('tvStage'), stageFor(item));
  keepAge($('tvMeta'), (now) => contextLine(row, items.length, index, now));
  const several = items.length > 1;
  for (const id of ['tvPrev', 'tvNext']) $(id).hidden = !several;
  for (const id of ['tvZoomOut', 'tvZoomReset', 'tvZoomIn']) $(id).hidden = tvZoom === null;
  $('tvReveal').disabled = item === null;
  $('tvMove').hidden = row.direction !== 'receive';
}

export function closeTransferViewer() {
  opening.drop();
  $('transferViewer').classList.remove('show');
  document.body.classList.remove('viewer-open');
  $('tvStage').replaceChildren();
  tvState = null;
  tvZoom = null;
}

function step(by) {
  if (!tvState || tvState.items.length < 2) return;
  tvState.index = stepIndex(tvState.index, tvState.items.length, by);
  renderTransferViewer();
}

// false: the file is gone; a rejection: it is there but no file browser could be started.
async function reveal() {
  const item = tvState?.items[tvState.index];
  if (!item) return;
  let shown = false;
  try {
    shown = await invoke('open_history_path', { path: item.path });
  } catch (e) {
    toast(`${kRevealFailed}${errText(e)}`);
    return;
  }
  if (!shown) toast('File was moved or removed.');
}

// The open conversation is drawn again from the reloaded history, as the bubble's own Delete
// does: otherwise it keeps showing the transfer as it was before the change.
async function reloadLists() {
  hooks.loadContacts?.();
  await hooks.loadHistory?.();
  if (hooks.threadOpen?.()) hooks.renderPersonThread?.();
}

async function move() {
  if (!tvState) return;
  const { row } = tvState;
  let folder = null;
  try {
    folder = await invoke('pick_share_folder', {});
  } catch {
    return;
  }
  if (!folder) return;
  try {
    const moved = await invoke('move_history', { id: row.id, destDir: folder });
    toast(`Transfer moved to ${moved}`);
    closeTransferViewer();
    reloadLists();
  } catch (e) {
    toast(`Could not move transfer: ${errText(e)}`);
  }
}

function removeFromChat() {
  if (!tvState) return;
  const { row } = tvState;
  armConfirm(`remove-transfer-${row.id}`, 'Remove this transfer from chat? The file will be kept', async () => {
    try {
      await invoke('archive_history', { id: row.id });
      toast('Removed from chat — the file was kept');
      closeTransferViewer();
      reloadLists();
    } catch (e) {
      toast(`Could not remove transfer: ${errText(e)}`);
    }
  });
}

export function installViewer() {
  $('tvClose').addEventListener('click', closeTransferViewer);
  $('tvPrev').addEventListener('click', () => step(-1));
  $('tvNext').addEventListener('click', () => step(1));
  $('tvZoomOut').addEventListener('click', () => tvZoom?.zoomBy(1 / 1.25));
  $('tvZoomIn').addEventListener('click', () => tvZoom?.zoomBy(1.25));
  $('tvZoomReset').addEventListener('click', () => tvZoom?.reset());
  $('tvReveal').addEventListener('click', reveal);
  $('tvMove').addEventListener('click', move);
  $('tvTrash').addEventListener('click', removeFromChat);
}
