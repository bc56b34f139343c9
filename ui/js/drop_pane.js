// The receiving-link pane of the Receive page: the QR code and link of the open drop, and one row
// per upload until it is saved into the receive folder. The sequence itself is DropFlow's.
import { invoke } from './bridge.js';
import { drawQr } from './devices_page.js';
import { $, fill, h } from './dom.js';
import { fmt } from './format.js';
import { hooks, toast } from './shell.js';
import { state } from './state.js';
import { ICON_RECEIVE } from './transfer_rules.js';
import { DropFlow, EXPIRED_LABEL } from './drop_flow.js';

const WAITING = 'Waiting for files…';

function rowEls() {
  return [...$('dropList').querySelectorAll(':scope > .tx')];
}

const ui = {
  opening(yes) {
    $('dropOpenBtn').disabled = yes;
  },
  showDrop(drop) {
    drawQr($('dropQr'), drop.qr_svg);
    $('dropUrl').value = String(drop.url ?? '');
    $('dropBox').hidden = false;
    $('dropCloseBtn').hidden = false;
    fill($('dropList'), h('div', { class: 'empty', id: 'dropWaiting' }, WAITING));
  },
  label(text) {
    $('dropTtlLbl').textContent = text;
  },
  hideHint() {
    $('dropWaiting')?.remove();
  },
  addRow(item) {
    const row = h(
      'div',
      { class: 'tx', id: `drop-${item.id}` },
      h('div', { class: 'tx-icon' }, ICON_RECEIVE),
      h(
        'div',
        { class: 'tx-body' },
        h('div', { class: 'tx-name' }, String(item.filename ?? '')),
        h('div', { class: 'tx-meta' }, `${fmt(item.size)} · downloading…`),
        h('div', { class: 'bar ind' }, h('i')),
      ),
      h('span', { class: 'badge tx-badge' }, 'in progress'),
    );
    row.dataset.name = String(item.filename ?? '');
    $('dropList').prepend(row);
  },
  rows() {
    return rowEls().map((el) => ({ name: el.dataset.name, done: el.classList.contains('done') }));
  },
  finishRow(index, path) {
    const el = rowEls()[index];
    el.classList.add('done');
    el.querySelector('.tx-meta').textContent = `Saved to ${path}`;
    const bar = el.querySelector('.bar');
    bar.classList.remove('ind');
    bar.firstChild.style.width = '100%';
    el.querySelector('.tx-badge').textContent = 'complete';
  },
  expired() {
    $('dropQr').replaceChildren();
    $('dropTtlLbl').textContent = EXPIRED_LABEL;
    $('dropCloseBtn').hidden = true;
  },
  closed() {
    $('dropBox').hidden = true;
    $('dropCloseBtn').hidden = true;
  },
  toast,
  reloadHistory() {
    hooks.loadHistory?.();
  },
};

async function receiveFolder() {
  if (state.downloadDir) return state.downloadDir;
  return String(await invoke('default_download_dir', {}));
}

const flow = new DropFlow({ invoke, folder: receiveFolder, ui });

export function installDropPane() {
  $('dropOpenBtn').addEventListener('click', () => flow.open($('dropTtl').value));
  $('dropCloseBtn').addEventListener('click', () => flow.close());
  $('dropCopyBtn').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('dropUrl').value);
    } catch {
      return;
    }
    toast('Link copied');
  });
}
