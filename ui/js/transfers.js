// The Transfers page: the history pipe (`loadHistory`, with `historyRows` and `liveProgress` for
// the People page), the one list `txList` of history rows and live rows, and the handlers of the
// program's five events. Every name, meta and error is set as text.
import { invoke, listen } from './bridge.js';
import { $, fill, h } from './dom.js';
import { unixNow } from './format.js';
import { hooks, onPageEnter, toast } from './shell.js';
import { baseName } from './staging.js';
import { latestQuestion } from './latest.js';
import { state } from './state.js';
import { ICON_RECEIVE, ICON_SEND, START_EMPTY, archiveCountText, emptyText, finishedBadge, historyView, inboxProgressView, inboxView, progressView, ticketHash } from './transfer_rules.js';
import { openTransferViewer } from './viewer.js';

export const history = {
  rows: [], // historyRows: the current history as last loaded, newest first
  liveProgress: new Map(), // history id → transfer_progress answer, for current sending rows
  archiveView: false,
};

const list = () => $('txList');

function rowOf(key) {
  const el = state.txItems.get(key);
  return el && el.isConnected ? el : null;
}

function setBar(el, pct) {
  const bar = el.querySelector('.bar');
  bar.classList.remove('ind');
  bar.firstChild.style.width = `${Math.max(0, Math.min(100, pct))}%`;
}

function dropEmptyMessage() {
  for (const el of list().querySelectorAll(':scope > .empty')) el.remove();
}

// Makes a row, or replaces the name and meta (and bar, when pct is given) of the one under key.
// Rows newest first, as the history lists them: by start, then by id.
const newestFirst = (rows) => rows.sort((a, b) => Number(b.started_at) - Number(a.started_at) || b.id - a.id);

export function addTx(key, icon, name, meta, pct = null) {
  const existing = rowOf(key);
  if (existing) {
    existing.querySelector('.tx-name').textContent = String(name);
    existing.querySelector('.tx-meta').textContent = String(meta);
    if (pct !== null && pct !== undefined) setBar(existing, pct);
    return existing;
  }
  // A new live row is a running transfer, listed under Current: shown in Archive it would stand
  // above "Archive is empty.".
  const archived = history.archiveView;
  if (!archived) dropEmptyMessage();
  const fillEl = h('i');
  const bar = h('div', { class: 'bar' }, fillEl);
  if (pct === null || pct === undefined) bar.classList.add('ind');
  else fillEl.style.width = `${pct}%`;
  const el = h(
    'div',
    { class: 'tx', id: `tx-${key}` },
    h('div', { class: 'tx-icon' }, icon),
    h('div', { class: 'tx-body' }, h('div', { class: 'tx-name' }, name), h('div', { class: 'tx-meta' }, meta), bar),
    h('span', { class: 'badge tx-badge' }, 'in progress'),
  );
  el.hidden = archived;
  el.dataset.at = String(unixNow());
  list().prepend(el);
  state.txItems.set(key, el);
  return el;
}

export function updTx(key, meta, pct = null) {
  const el = rowOf(key);
  if (!el) return;
  el.querySelector('.tx-meta').textContent = String(meta);
  if (pct !== null && pct !== undefined) setBar(el, pct);
}

export function setTx(key, cls, meta, pct) {
  const el = rowOf(key);
  if (!el) return;
  el.classList.add(cls);
  el.querySelector('.bar').classList.remove('ind');
  el.querySelector('.tx-meta').textContent = String(meta);
  el.querySelector('.tx-badge').textContent = finishedBadge(cls);
  if (pct !== null && pct !== undefined) setBar(el, pct);
}

export function clearHistoryRows() {
  for (const [key, el] of [...state.txItems]) {
    if (!key.startsWith('hist-')) continue;
    el.remove();
    state.txItems.delete(key);
  }
}

export function openHistoryRow(row) {
  return openTransferViewer(row);
}

function actionButton(action) {
  const btn = h('button', { type: 'button', class: action.danger ? 'pbtn danger' : 'pbtn', disabled: action.disabled === true }, action.label);
  return btn;
}

// The row's one button, and a click on the row opening it in the viewer.
function attachHistoryActions(el, row, view) {
  el.querySelector(':scope > .tx-act')?.remove();
  const btn = actionButton(view.action);
  if (view.action.command) {
    btn.addEventListener('click', async (e) => {
      e.stopPropagation();
      try {
        await invoke(view.action.command, { id: row.id });
      } catch {
        return;
      }
      // A cancelled share is stopped in the program: the Advanced transfer page lets go of it.
      if (view.action.command === 'cancel_transfer') hooks.shareStopped?.(row.id);
      toast(view.action.toast);
      loadHistory();
    });
  } else {
    btn.addEventListener('click', (e) => e.stopPropagation());
  }
  el.append(h('div', { class: 'tx-act' }, btn));
  el.onclick = () => openHistoryRow(row);
}

function drawHistoryRow(row, now) {
  const view = historyView(row, history.archiveView, now, history.liveProgress.get(row.id));
  const el = addTx(view.key, view.icon, view.name, view.firstMeta, view.pct);
  // Drawn where its view is listed (a new live row is hidden under Archive).
  el.hidden = false;
  el.dataset.at = String(row.started_at);
  el.classList.add('history-row');
  el.dataset.historyId = String(row.id);
  el.title = String(row.path ?? '');
  if (view.cls) setTx(view.key, view.cls, view.meta);
  else updTx(view.key, view.meta);
  el.dataset.drawnMeta = view.meta;
  el.querySelector('.tx-badge').textContent = view.badge;
  attachHistoryActions(el, row, view);
  takeShareRow(row, el);
}

function paintViewButtons(archivedCount) {
  $('historyArchiveCount').textContent = archiveCountText(archivedCount);
  $('historyCurrentBtn').className = history.archiveView ? 'btn sec' : 'btn';
  $('historyArchiveBtn').className = history.archiveView ? 'btn' : 'btn sec';
}

const RETRY_MS = [150, 300];

// The history rows last drawn, and the timer that keeps their "… ago" true while the list is on
// screen (a list drawn an hour ago would otherwise still say "5s ago"). A meta that live progress
// rewrote since is left to it.
let drawnRows = [];
let ageTimer = null;
const AGE_TICK_MS = 1000;

function refreshAges() {
  if (state.curPage !== 'tx') {
    clearInterval(ageTimer);
    ageTimer = null;
    return;
  }
  const now = unixNow();
  for (const row of drawnRows) {
    const view = historyView(row, history.archiveView, now);
    const el = rowOf(view.key);
    const meta = el?.querySelector('.tx-meta');
    if (!meta || meta.textContent !== el.dataset.drawnMeta || meta.textContent === view.meta) continue;
    meta.textContent = view.meta;
    el.dataset.drawnMeta = view.meta;
  }
}

function followAges() {
  refreshAges();
  if (ageTimer === null) ageTimer = setInterval(refreshAges, AGE_TICK_MS);
}

// Loads run concurrently (events, presses, a retry), and their answers can come back in any
// order: only the newest load draws, so an older answer never paints over a newer one. A load
// that was overtaken resolves once the newest has drawn, so whoever awaits it reads fresh rows.
const historyLoads = latestQuestion();
let newestHistoryLoad = Promise.resolve();

// Reloads both histories and redraws the history rows; live rows stay where they are.
export function loadHistory(attempt = 0) {
  const load = loadHistoryOnce(historyLoads.ask(), attempt);
  newestHistoryLoad = load;
  return load;
}

async function loadHistoryOnce(latest, attempt) {
  try {
    const current = await invoke('list_history', { limit: 100 });
    const archived = await invoke('list_archived_history', { limit: 200 });
    const rows = Array.isArray(current) ? current : [];
    const old = Array.isArray(archived) ? archived : [];
    const sending = rows.filter((row) => row.status === 'active' && row.direction === 'send');
    const answers = await Promise.all(sending.map((row) => invoke('transfer_progress', { id: row.id }).catch(() => null)));
    if (!latest()) return newestHistoryLoad;
    history.rows = rows;
    const live = new Map();
    sending.forEach((row, i) => {
      if (answers[i] !== null && answers[i] !== undefined) live.set(row.id, answers[i]);
    });
    history.liveProgress = live;
    // A running transfer is listed under Current alone, even one archived while it runs (a
    // conversation's Delete); either view newest first.
    const running = old.filter((row) => row.status === 'active');
    const shown = history.archiveView ? old.filter((row) => row.status !== 'active') : newestFirst([...rows, ...running]);
    drawnRows = shown;
    paintViewButtons(old.length);
    clearHistoryRows();
    dropEmptyMessage();
    const now = unixNow();
    // A receive that has its live row (a ticket receive, a person's send) is that row, running
    // or ended: its history row would be the same transfer a second time.
    const liveKeys = bindReceiveRows([...rows, ...old], now);
    const liveEls = new Set([...liveKeys.values()].map(rowOf).filter(Boolean));
    for (const el of list().children) if (el.classList.contains('tx') && !liveEls.has(el)) el.hidden = history.archiveView;
    for (const row of [...shown].reverse()) {
      const key = liveKeys.get(row.id);
      if (key) {
        adoptHistoryRow(key, row, now);
        const el = rowOf(key);
        if (el) el.dataset.at = String(row.started_at);
      } else {
        drawHistoryRow(row, now);
      }
    }
    // Newest first, live rows among them: a live row that is a history row by its start, one
    // that has none (a receive just asked for, an offer not taken) by when it was added.
    const rowsNow = [...list().children].filter((el) => el.classList.contains('tx'));
    rowsNow.sort((a, b) => Number(b.dataset.at ?? 0) - Number(a.dataset.at ?? 0));
    list().prepend(...rowsNow);
    // A live row is listed in the view its history row is in (Current until it has one). One
    // that became its history row and left this view (archived, restored) is that history row
    // from now on, drawn as any other where it is listed.
    const shownIds = new Set(shown.map((row) => row.id));
    for (const [key, entry] of receiveRows) {
      const el = rowOf(key);
      if (!el) continue;
      const here = entry.historyId === null ? !history.archiveView : shownIds.has(entry.historyId);
      if (!here && el.dataset.live) {
        el.remove();
        state.txItems.delete(key);
        receiveRows.delete(key);
      } else {
        el.hidden = !here;
      }
    }
    if (![...list().children].some((el) => !el.hidden)) {
      list().append(h('div', { class: 'empty' }, emptyText(history.archiveView)));
    }
  } catch (e) {
    console.warn('history load failed', e);
    if (latest() && attempt < RETRY_MS.length) setTimeout(() => loadHistory(attempt + 1), RETRY_MS[attempt]);
  }
}

const isEnded = (el) => el.classList.contains('done') || el.classList.contains('err') || el.classList.contains('stopped');

// Live rows of receives and the history row each one is, by row key: {matches(row), pick(rows),
// historyId, endedAt}. A row is bound to the first history row that fits it and stays bound: a
// running receive's is active; an ended one's may have ended too, but began before it ended.
const receiveRows = new Map();

// Binds the live receive rows to history rows; answers history id → live row key.
function bindReceiveRows(all, now) {
  const taken = new Set();
  for (const [key, entry] of receiveRows) {
    if (!rowOf(key)) receiveRows.delete(key);
    else if (entry.historyId !== null) taken.add(entry.historyId);
  }
  const oldestFirst = all.filter((r) => r.direction === 'receive').sort((x, y) => Number(x.started_at) - Number(y.started_at) || x.id - y.id);
  // Running rows first: an ended receive that never wrote a row must not take a running one's.
  const entries = [...receiveRows].sort(([ka], [kb]) => Number(isEnded(rowOf(ka))) - Number(isEnded(rowOf(kb))));
  for (const [key, entry] of entries) {
    const over = isEnded(rowOf(key));
    if (over && entry.endedAt === null) entry.endedAt = now + 1;
    if (entry.historyId !== null) continue;
    const fits = oldestFirst.filter((r) => !taken.has(r.id) && entry.matches(r) && (over ? Number(r.started_at) <= entry.endedAt : r.status === 'active'));
    const row = entry.pick(fits);
    if (!row) continue;
    entry.historyId = row.id;
    taken.add(row.id);
  }
  const keys = new Map();
  for (const [key, entry] of receiveRows) if (entry.historyId !== null) keys.set(entry.historyId, key);
  return keys;
}

// The history row of a live receive row: while the receive runs the live row says more (its
// bytes, what it waits for); once both ended, the live row is the history row (its history id,
// button and viewer) and keeps its words of how it ended.
function adoptHistoryRow(key, row, now) {
  const el = rowOf(key);
  if (!el || row.status === 'active' || !isEnded(el)) return;
  el.classList.add('history-row');
  el.dataset.historyId = String(row.id);
  el.dataset.live = key;
  attachHistoryActions(el, row, historyView(row, history.archiveView, now));
  el.title = String(row.path ?? '');
}

// Shares the Advanced transfer page started, by share id: {historyId, meta, cls, waiting}: what that
// page last said of each (waiting: still its first word). A share's send is one row, its history
// row, once that is on the list; the page's words stand on it while the send is active, or once
// the page stopped the share.
const shareRows = new Map();

function takeShareRow(row, el) {
  for (const [id, share] of shareRows) {
    if (share.historyId === 0 || share.historyId !== row.id) continue;
    const key = `send-${id}`;
    const own = state.txItems.get(key);
    if (own && own !== el) own.remove();
    state.txItems.set(key, el);
    if (row.status !== 'active') return;
    // "Waiting for your contact" is over once bytes went: the history's words stand then.
    if (share.waiting && Number(history.liveProgress.get(row.id)?.transferred ?? 0) > 0) return;
    if (share.cls) setTx(key, share.cls, share.meta);
    else updTx(key, share.meta);
    return;
  }
}

// The row of a share the Advanced transfer page started, saying `meta`.
export function addShareRow(share, meta) {
  const historyId = Number(share.history_id ?? 0);
  shareRows.set(share.id, { historyId, meta, cls: null, waiting: true });
  const drawn = historyId ? rowOf(`hist-${historyId}`) : null;
  const row = drawn ? history.rows.find((r) => r.id === historyId) : null;
  if (row) takeShareRow(row, drawn);
  else addTx(`send-${share.id}`, ICON_SEND, share.name, meta, null);
}

// What the Advanced transfer page says of its share `id` now; with `cls`, that the share ended.
// A send that is done stays done.
export function shareRowSays(id, meta, cls = null) {
  const share = shareRows.get(id);
  if (share) Object.assign(share, { meta, cls: cls ?? share.cls, waiting: false });
  const el = rowOf(`send-${id}`);
  if (!el || el.classList.contains('done')) return;
  if (cls) setTx(`send-${id}`, cls, meta);
  else updTx(`send-${id}`, meta);
}

function afterPeopleChange() {
  if (state.curPage !== 'contacts') return;
  hooks.loadContacts?.();
  if (hooks.threadOpen?.()) hooks.renderPersonThread?.();
}

function redrawThread() {
  if (state.curPage === 'contacts' && hooks.threadOpen?.()) hooks.renderPersonThread?.();
}

// Persons' sends being received, by the id their "transfer-progress" reports carry (the
// "accepted" event's receive_id): {key, from, peer, note, size, report}, `report` the last one.
const inboxReceives = new Map();

function endInboxReceive(key) {
  for (const [id, entry] of inboxReceives) if (entry.key === key) inboxReceives.delete(id);
}

// The history row of a person's send being received: the newest active receive from its sender
// of its name (the program receives one person's send at a time), or undefined.
function inboxHistoryRow(entry, rows) {
  const from = (r) => r.status === 'active' && r.direction === 'receive' && r.peer_id === entry.peer;
  return rows.find((r) => from(r) && r.file_name === entry.name) ?? rows.find(from);
}

// The live state of a person's send being received into `row`, for its bubble in the
// conversation: {transferred, total, phase} ("another_receive" while it waits), or null. The
// program receives one person's send at a time, so the newest active receive row from its sender
// is that send's.
export function inboxLiveOf(row) {
  if (row?.status !== 'active' || row.direction !== 'receive') return null;
  for (const entry of inboxReceives.values()) {
    if (!entry.report || entry.peer !== row.peer_id) continue;
    if (inboxHistoryRow(entry, history.rows)?.id !== row.id) continue;
    const total = Number(entry.report.total ?? 0) > 0 ? Number(entry.report.total) : Number(entry.size ?? 0);
    return { transferred: Number(entry.report.received ?? 0), total, phase: entry.report.waiting === 'another_receive' ? 'another_receive' : 'receiving' };
  }
  return null;
}

// A report of a person's send being received: its row shows the bytes or what it waits for; the
// first one (its history row is written by then) draws the history and the conversation again,
// and so does each change of the wait. Its end is the inbox event's to show.
async function onInboxProgress(entry, p) {
  if (p.done || (p.error !== null && p.error !== undefined)) return;
  const el = rowOf(entry.key);
  if (!el || el.classList.contains('done') || el.classList.contains('err')) return;
  const view = inboxProgressView(p, entry);
  updTx(entry.key, view.meta, view.pct);
  const first = !entry.report;
  const waitChanged = !first && entry.report.waiting !== p.waiting;
  entry.report = p;
  if (first) {
    await loadHistory();
    redrawThread();
  } else if (waitChanged) {
    redrawThread();
  }
}

// An incoming push (the program's inbox loop), then the reload 250 ms later.
export function onInboxEvent(event) {
  const key = `in-${String(event?.name ?? '')}`;
  // A send of a name received before is a row of its own from its acceptance on.
  if (event?.kind === 'accepted') {
    const ended = rowOf(key);
    if (ended && (ended.classList.contains('done') || ended.classList.contains('err'))) {
      ended.remove();
      state.txItems.delete(key);
      receiveRows.delete(key);
    }
  }
  const existing = rowOf(key);
  const view = inboxView(event, existing?.dataset.note ?? '');
  if (view?.toast) toast(view.toast);
  if (view?.toastWithoutRow && !existing) toast(view.toastWithoutRow);
  const row = view?.row;
  if (row && !(row.onlyExisting && !existing)) {
    if (row.mark === 'err') {
      if (row.create) addTx(row.key, ICON_RECEIVE, row.name, row.meta, 0);
      setTx(row.key, 'err', row.meta);
    } else if (row.mark === 'done') {
      addTx(row.key, ICON_RECEIVE, row.name, row.meta, 100);
      setTx(row.key, 'done', row.meta, 100);
    } else {
      const el = addTx(row.key, ICON_RECEIVE, row.name, row.meta, null);
      el.dataset.note = row.note;
    }
  }
  if (event?.kind === 'accepted' && event.receive_id !== null && event.receive_id !== undefined) {
    endInboxReceive(key);
    const entry = { key, name: String(event.name ?? ''), from: String(event.from_name ?? ''), peer: String(event.from ?? ''), note: event.note ? String(event.note) : '', size: Number(event.size ?? 0), report: null };
    inboxReceives.set(Number(event.receive_id), entry);
    // Its history row: the newest receive from its sender begun since, of its name if there is one.
    const since = unixNow() - 1;
    receiveRows.set(key, {
      matches: (r) => r.peer_id === entry.peer && Number(r.started_at) >= since,
      pick: (rows) => rows.findLast((r) => r.file_name === entry.name) ?? rows.at(-1),
      historyId: null,
      endedAt: null,
    });
  } else if (event?.kind === 'downloaded' || event?.kind === 'failed') {
    endInboxReceive(key);
  }
  setTimeout(async () => {
    await loadHistory();
    afterPeopleChange();
  }, 250);
}

// A row for a ticket receive from its press on, under the id the program reserved for it (its
// reports carry it); its key. Its history row is a receive by ticket (no peer) of the ticket's
// content begun since the press, the oldest such: two receives of one ticket are one row each.
export function addPendingReceive(id, icon, name, meta, ticket = '') {
  const key = `recv-${id}`;
  addTx(key, icon, name, meta, null);
  const hash = ticketHash(ticket);
  const since = unixNow() - 1;
  receiveRows.set(key, {
    matches: (r) => hash !== null && !r.peer_id && r.hash === hash && Number(r.started_at) >= since,
    pick: (rows) => rows[0],
    historyId: null,
    endedAt: null,
  });
  return key;
}

// The receive's command answered: a row that no final report ended yet (a report can be lost,
// the page busy) is ended by the answer, as done with the saved path or failed with the reason.
export function endPendingReceive(key, failure, path = null) {
  const el = rowOf(key);
  if (!el || el.classList.contains('done') || el.classList.contains('err')) return;
  if (failure) {
    setTx(key, 'err', `Failed: ${failure}`);
    return;
  }
  setTx(key, 'done', `Done — saved to ${String(path ?? '')}`, 100);
  nameBySaved(key, path);
}

// A received row is named as what was saved: a free name the program took ("photo (2).jpg"), or
// the folder a ticket of several files became.
function nameBySaved(key, dest) {
  const el = rowOf(key);
  const name = dest ? baseName(String(dest)) : '';
  if (el && name) el.querySelector('.tx-name').textContent = name;
}

// Progress of a ticket receive, on the row its press made under the receive's id (a receive the
// page did not start gets a row of its own). A person's send being received reports under the id
// its "accepted" event named.
export async function onTransferProgress(p) {
  if (!p || typeof p !== 'object') return;
  const inbox = inboxReceives.get(Number(p.id));
  if (inbox) {
    await onInboxProgress(inbox, p);
    return;
  }
  const view = progressView(p);
  if (!rowOf(view.key)) {
    addTx(view.key, ICON_RECEIVE, 'Incoming file', '', 0);
    // Its history row is known by the name it saved under, once it did.
    const since = unixNow() - 1;
    const entry = { saved: null, pick: (rows) => rows.at(-1), historyId: null, endedAt: null };
    entry.matches = (r) => entry.saved !== null && !r.peer_id && r.file_name === entry.saved && Number(r.started_at) >= since;
    receiveRows.set(view.key, entry);
  }
  if (view.mark === 'done' && p.dest) {
    const entry = receiveRows.get(view.key);
    if (entry && 'saved' in entry) entry.saved = baseName(String(p.dest));
  }
  if (view.mark === 'err') {
    setTx(view.key, 'err', view.meta);
    return;
  }
  if (view.mark === 'done') {
    setTx(view.key, 'done', view.meta, 100);
    nameBySaved(view.key, p.dest);
    let text = null;
    try {
      text = await invoke('last_path', {});
    } catch {
      return;
    }
    const el = rowOf(view.key);
    if (text && el) el.querySelector('.tx-meta').textContent += ` · ${text}`;
    return;
  }
  updTx(view.key, view.meta, view.pct);
}

function setView(archive) {
  history.archiveView = archive;
  loadHistory();
}

export function installTransfers() {
  hooks.loadHistory = loadHistory;
  onPageEnter('tx', followAges);
  fill(list(), h('div', { class: 'empty' }, START_EMPTY));
  $('historyCurrentBtn').addEventListener('click', () => setView(false));
  $('historyArchiveBtn').addEventListener('click', () => setView(true));
  const on = (name, handler) => listen(name, (e) => handler(e.payload)).catch(() => {});
  on('history-updated', async () => {
    await loadHistory();
    afterPeopleChange();
  });
  on('people-changed', () => {
    hooks.loadContacts?.();
    hooks.refreshPersonPane?.();
  });
  on('paired-device', (p) => {
    if (hooks.pairedDevice) hooks.pairedDevice(p);
    else toast(`⚡ ${String(p?.name ?? '')} paired with this device`);
    hooks.loadContacts?.();
  });
  on('inbox-event', onInboxEvent);
  on('transfer-progress', onTransferProgress);
}
