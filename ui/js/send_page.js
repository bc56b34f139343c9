// The Advanced transfer page (staging list, the running share and its ticket, files dropped on
// the window) and the ticket fold of the Receive page.
import { invoke, listen } from './bridge.js';
import { $, fill, h } from './dom.js';
import { errText, fmt } from './format.js';
import { hooks, show, toast } from './shell.js';
import { ShareFlow } from './share_flow.js';
import { baseName, receiveName, sharingText, stagedHeader } from './staging.js';
import { state } from './state.js';
import { ICON_RECEIVE } from './transfer_rules.js';
import { addPendingReceive, addShareRow, endPendingReceive, shareRowSays } from './transfers.js';

function renderList(items) {
  const box = $('pickList');
  box.hidden = items.length === 0;
  fill(
    box,
    items.length === 0
      ? null
      : [
          h(
            'div',
            { class: 'pick-head' },
            h('span', {}, stagedHeader(items.length)),
            h('button', { type: 'button', class: 'pbtn', id: 'pickClear', onclick: () => flow.clear() }, 'Clear all'),
          ),
          items.map((path) =>
            h(
              'div',
              { class: 'pick-item', title: path },
              h('span', { class: 'pick-icon' }, '📄'),
              h('span', { class: 'pick-name' }, baseName(path)),
              h('button', { type: 'button', class: 'pick-rm', title: 'Remove', onclick: () => flow.remove(path) }, '✕'),
            ),
          ),
        ],
  );
}

function hideWebLink() {
  $('webLinkBox').hidden = true;
  $('webLinkUrl').value = '';
}

const ui = {
  renderList,
  idle() {
    $('shareResult').hidden = true;
    $('ticketBox').textContent = '';
    $('pickName').textContent = '';
    hideWebLink();
  },
  busy(yes) {
    $('pickBtn').disabled = yes;
    $('pickFolderBtn').disabled = yes;
  },
  pickName(text) {
    $('pickName').textContent = text;
  },
  showShare(share) {
    hideWebLink();
    $('pickName').textContent = sharingText(share, fmt);
    $('ticketBox').textContent = String(share.ticket);
    $('shareResult').hidden = false;
  },
  shareRow(share) {
    addShareRow(share, 'Serving — waiting for your contact…');
  },
  finishRow(id, meta) {
    shareRowSays(id, meta, 'stopped');
  },
  retiringRow(id, meta) {
    shareRowSays(id, meta);
  },
  toast,
  copy: (text) => navigator.clipboard.writeText(text),
};

const flow = new ShareFlow({ invoke, state, ui });

// For other pages: replace the list with one path, replace it with several, or add to it.
export const shareFile = (path) => flow.setItems([path]);
export const setItems = (paths) => flow.setItems(paths);
export const addItems = (paths) => flow.addItems(paths);
export { baseName };

async function pick(command) {
  let picked = null;
  try {
    picked = await invoke(command, {});
  } catch (e) {
    toast(`Error: ${errText(e)}`);
    return;
  }
  if (picked === null || picked === undefined) return;
  await flow.addItems(Array.isArray(picked) ? picked : [picked]);
}

async function receiveTicket() {
  const ticket = $('ticketIn').value.trim();
  if (!ticket) {
    toast('Paste a ticket first');
    return;
  }
  const name = receiveName($('nameIn').value);
  // Another receive may start while one runs (of the same content it waits for the first, and its
  // row says so): each has a row of its own from the press on, bound to its receive by the id the
  // program reserved for it, since receives' first reports come in any order.
  let id;
  try {
    id = await invoke('reserve_receive_id', {});
  } catch (e) {
    toast(`Error: ${errText(e)}`);
    return;
  }
  const key = addPendingReceive(id, ICON_RECEIVE, name, 'Connecting to sender…', ticket);
  show('tx');
  try {
    // An empty name is the program's to choose: a file's and a folder's differ.
    const path = await invoke('receive_file', { ticket, destDir: state.downloadDir, fileName: $('nameIn').value.trim(), receiveId: id });
    endPendingReceive(key, null, path);
    toast(`Received → ${path}`);
    if ($('ticketIn').value.trim() === ticket) $('ticketIn').value = '';
  } catch (e) {
    endPendingReceive(key, errText(e));
    toast(`Error: ${errText(e)}`);
  }
}

export const WEB_LINK_LABEL = '🌐 Get a browser link';

// A browser link of the running share, for someone without the application.
async function makeWebLink() {
  const share = state.currentShare;
  if (!share) return;
  const btn = $('webLinkBtn');
  btn.disabled = true;
  btn.textContent = 'Uploading to the gateway…';
  try {
    const link = String(await invoke('web_link', { ticket: share.ticket, filename: share.name, size: share.size, keepDays: 7 }));
    $('webLinkUrl').value = link;
    $('webLinkBox').hidden = false;
    hooks.refreshPlanBadge?.();
    try {
      await navigator.clipboard.writeText(link);
      toast('Link ready — copied to clipboard');
    } catch {
      // The link stands in its field; nothing claims it was copied.
    }
  } catch (e) {
    toast(errText(e));
  } finally {
    btn.disabled = false;
    btn.textContent = WEB_LINK_LABEL;
  }
}

async function copyWebLink() {
  try {
    await navigator.clipboard.writeText($('webLinkUrl').value);
  } catch {
    return;
  }
  toast('Link copied');
}

async function chooseDir() {
  let picked = null;
  try {
    picked = await invoke('pick_folder', {});
  } catch {
    return;
  }
  if (!picked) return;
  state.downloadDir = String(picked);
  $('dirLbl').textContent = state.downloadDir;
}

export function installSendPage() {
  hooks.shareFile = shareFile;
  hooks.shareStopped = (historyId) => flow.shareStopped(historyId);
  $('pickBtn').addEventListener('click', () => pick('pick_files'));
  $('pickFolderBtn').addEventListener('click', () => pick('pick_share_folder'));
  $('ticketBox').addEventListener('click', () => flow.copyTicket());
  $('copyBtn').addEventListener('click', () => flow.copyTicket());
  $('stopBtn').addEventListener('click', () => flow.stop());
  $('webLinkBtn').addEventListener('click', makeWebLink);
  $('webLinkCopyBtn').addEventListener('click', copyWebLink);
  $('recvBtn').addEventListener('click', receiveTicket);
  $('dirBtn').addEventListener('click', chooseDir);
  $('dirLbl').textContent = state.downloadDir;

  const zone = $('drop');
  // The shell hands on every drag over the window; while the lock covers the page none of them
  // acts, or a drop would stop the running share and start another behind the lock.
  const on = (name, handler) => listen(name, (e) => {
    if (!$('appLock').classList.contains('show')) handler(e.payload);
  }).catch(() => {});
  on('drag-enter', () => zone.classList.add('on'));
  listen('drag-leave', () => zone.classList.remove('on')).catch(() => {});
  on('drop', (paths) => {
    if (!Array.isArray(paths) || paths.length === 0) return;
    show('send');
    flow.addItems(paths);
  });
}
