// The file manager's two panes: what each lists (a folder, a category of one, or the people to send
// to), its crumbs, rows and selection, which pane is active, and drawing them again when the disk
// changed under them. Every name and path from the disk goes into the page as text, never as
// markup.
import { invoke } from './bridge.js';
import { $, fill, h } from './dom.js';
import { errText, fmt } from './format.js';
import { latestQuestion } from './latest.js';
import { openCtx, openManagerEntry } from './manager_actions.js';
import {
  CATS,
  CAT_LABEL,
  EMAIL_WARN,
  crumbs,
  kindIcon,
  kindLabel,
  parentOf,
  peerChoices,
  viewOf,
} from './manager_rules.js';
import { SET } from './prefs.js';
import { saveSetting, toast } from './shell.js';
import { asrc } from './widgets.js';

export const panes = {};
let activePane = 'A';
let mgrInitPromise = null;
let places = [];

export const paneObj = (p) => (typeof p === 'string' ? panes[p] : p);
export const otherPane = (pane) => panes[pane.id === 'A' ? 'B' : 'A'];
export const active = () => panes[activePane];

function storedView(id) {
  const own = SET[id === 'A' ? 'ui.file_view_a' : 'ui.file_view_b'];
  return viewOf(own ? own : SET['ui.file_view']);
}

export function setActive(p) {
  const pane = paneObj(p);
  activePane = pane.id;
  for (const other of Object.values(panes)) other.el.classList.toggle('active', other === pane);
}

export function selectedEntries(pane) {
  return [...pane.sel].map((i) => pane.entries[i]).filter(Boolean);
}

// The active pane's selection, or a toast and null when it is empty.
export function needSel() {
  const entries = selectedEntries(active());
  if (!entries.length) {
    toast('Select something first (Ctrl-click for multiple).');
    return null;
  }
  return entries;
}

export function updateEmailLabel() {
  const entries = selectedEntries(active());
  const one = entries.length === 1 ? entries[0] : null;
  const label =
    one && !one.is_dir && one.size > EMAIL_WARN
      ? `✉ Email link (${fmt(one.size)} — too big to attach)`
      : '✉ Email link';
  $('mgrEmail').textContent = label;
  $('mgrEmail').title = label;
}

function paintSelection(pane) {
  for (const row of pane.el.querySelectorAll('.fm-row[data-index]')) {
    row.classList.toggle('sel', pane.sel.has(Number(row.dataset.index)));
  }
}

function paintCrumbs(pane) {
  const bar = pane.el.querySelector('.fm-crumbs');
  if (pane.mode === 'peer') {
    fill(bar, h('span', { class: 'fm-peer-note' }, 'Send to a person or your own device'));
    return;
  }
  const list = crumbs(pane.path);
  const parts = [];
  list.forEach((c, i) => {
    if (i > 0) parts.push(h('span', { class: 'fm-crumb-sep' }, '›'));
    parts.push(
      h(
        'button',
        {
          type: 'button',
          class: i === list.length - 1 ? 'fm-crumb last' : 'fm-crumb',
          title: c.path,
          onclick: () => {
            setActive(pane);
            openFolder(pane, c.path);
          },
        },
        c.label,
      ),
    );
  });
  fill(bar, ...parts);
  fitCrumbs(bar);
}

// A path longer than its bar loses whole leading folders to a "…" (which opens the last one left
// out), never a part of a name.
function fitCrumbs(bar) {
  for (const el of bar.querySelectorAll('.fm-crumb-more, .fm-crumb-more + .fm-crumb-sep')) el.remove();
  for (const el of bar.children) el.hidden = false;
  const buttons = [...bar.querySelectorAll('.fm-crumb')];
  if (buttons.length < 2 || bar.clientWidth === 0 || bar.scrollWidth <= bar.clientWidth) return;
  const more = h('button', { type: 'button', class: 'fm-crumb fm-crumb-more' }, '…');
  bar.prepend(more, h('span', { class: 'fm-crumb-sep' }, '›'));
  let cut = 0;
  while (cut < buttons.length - 1 && (cut === 0 || bar.scrollWidth > bar.clientWidth)) {
    buttons[cut].hidden = true;
    buttons[cut].nextElementSibling.hidden = true;
    cut += 1;
  }
  const last = buttons[cut - 1];
  more.title = last.title;
  more.onclick = () => last.click();
}

export function refitCrumbs() {
  for (const pane of Object.values(panes)) {
    if (pane.mode !== 'peer') fitCrumbs(pane.el.querySelector('.fm-crumbs'));
  }
}

export function openFolder(pane, path) {
  pane.path = path;
  pane.cat = 'all';
  pane.mode = 'dir';
  return loadPane(pane);
}

function detailsHeader() {
  return h(
    'div',
    { class: 'fm-head' },
    h('span', { class: 'fm-icon' }),
    h('span', { class: 'fm-name' }, 'Name'),
    h('span', { class: 'fm-type' }, 'Type'),
    h('span', { class: 'fm-size' }, 'Size'),
    h('span', { class: 'fm-mod' }, 'Modified'),
  );
}

function upRow(pane, parent) {
  return h(
    'div',
    {
      class: 'fm-row fm-up',
      title: parent,
      onclick: () => {
        setActive(pane);
        openFolder(pane, parent);
      },
    },
    h('span', { class: 'fm-icon' }, '↰'),
    h('span', { class: 'fm-name' }, '..'),
  );
}

function iconFor(entry) {
  if (entry.kind !== 'image') return h('span', { class: 'fm-icon' }, kindIcon(entry.kind));
  const img = h('img', { class: 'fm-thumb', loading: 'lazy', alt: '', src: asrc(entry.path) });
  const holder = h('span', { class: 'fm-icon' }, img);
  img.addEventListener('error', () => fill(holder, kindIcon('image')));
  return holder;
}

function localTime(unix) {
  if (!unix) return '';
  return new Date(Number(unix) * 1000).toLocaleString();
}

function entryRow(pane, entry, index) {
  const row = h(
    'div',
    { class: 'fm-row', 'data-index': index, title: entry.path },
    iconFor(entry),
    h('span', { class: 'fm-name' }, entry.name),
    h('span', { class: 'fm-type' }, kindLabel(entry.kind)),
    h('span', { class: 'fm-size' }, entry.is_dir ? '' : fmt(entry.size)),
    h('span', { class: 'fm-mod' }, localTime(entry.modified_at)),
  );
  row.addEventListener('click', (e) => {
    setActive(pane);
    if (!(e.ctrlKey || e.metaKey)) pane.sel.clear();
    if (pane.sel.has(index)) pane.sel.delete(index);
    else pane.sel.add(index);
    paintSelection(pane);
    updateEmailLabel();
  });
  row.addEventListener('dblclick', () => openManagerEntry(pane, entry));
  row.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    setActive(pane);
    if (!pane.sel.has(index)) {
      pane.sel.clear();
      pane.sel.add(index);
    }
    paintSelection(pane);
    updateEmailLabel();
    openCtx(e.clientX, e.clientY);
  });
  return row;
}

function paintCats(pane) {
  for (const btn of pane.el.querySelectorAll('.fm-cat')) {
    btn.classList.toggle('on', pane.mode === 'dir' && btn.dataset.cat === pane.cat);
  }
  const toggle = pane.el.querySelector('.fm-all');
  toggle.textContent = pane.showAll ? 'Clean view' : 'Show all';
  toggle.classList.toggle('on', pane.showAll);
  pane.el.querySelector('.fm-peer')?.classList.toggle('on', pane.mode === 'peer');
}

async function loadPeers(pane, current) {
  const list = pane.el.querySelector('.fm-list');
  fill(list, h('div', { class: 'empty' }, 'Loading…'));
  const [devices, contacts] = await Promise.all([
    invoke('my_devices', {}).catch(() => []),
    invoke('contact_list', {}).catch(() => []),
  ]);
  if (!current()) return;
  const people = peerChoices(devices, contacts);
  if (!people.length) {
    fill(list, h('div', { class: 'empty' }, 'No contacts or devices yet — add some in Contacts / My Devices.'));
    return;
  }
  // The person chosen before stays chosen, under the name the list has for them now.
  const chosen = pane.peer ? people.find((p) => p.device_id === pane.peer.device_id && p.kind === pane.peer.kind) : null;
  pane.peer = chosen ?? null;
  const rows = people.map((p) => {
    const row = h(
      'div',
      { class: p === chosen ? 'fm-row sel' : 'fm-row' },
      h('span', { class: 'fm-icon' }, p.icon),
      h('span', { class: 'fm-name' }, p.name),
      h('span', { class: 'fm-size' }, p.kind),
    );
    row.addEventListener('click', () => {
      pane.peer = p;
      for (const r of list.querySelectorAll('.fm-row')) r.classList.toggle('sel', r === row);
      toast(`Pane B is now ${p.name} — Copy → or F5 sends to them.`);
    });
    return row;
  });
  fill(list, ...rows);
}

// Resolves true when it drew the folder's listing, false when a newer load of the pane overtook it
// (or the pane lists people).
export async function loadPane(p) {
  const pane = paneObj(p);
  // Folders opened one after another answer in any order: only the newest load draws, or the
  // pane would list one folder's files under another's path, and act on them there.
  pane.loads ??= latestQuestion();
  const current = pane.loads.ask();
  pane.sel.clear();
  paintCats(pane);
  paintCrumbs(pane);
  const list = pane.el.querySelector('.fm-list');
  list.className = `fm-list view-${pane.view}`;
  if (pane.mode === 'peer') {
    pane.el.querySelector('.fm-upbtn').disabled = true;
    await loadPeers(pane, current);
    return false;
  }
  const parent = parentOf(pane.path);
  pane.el.querySelector('.fm-upbtn').disabled = parent === null;
  fill(list, h('div', { class: 'empty' }, 'Loading…'));
  let entries;
  try {
    entries =
      pane.cat === 'all'
        ? await invoke('fm_list', { dir: pane.path, hidden: pane.showAll })
        : await invoke('fm_category', { root: pane.path, category: pane.cat, limit: 400, includeNoise: pane.showAll });
  } catch (e) {
    if (!current()) return false;
    pane.entries = [];
    fill(list, detailsHeader(), parent !== null ? upRow(pane, parent) : null, h('div', { class: 'empty fm-error' }, errText(e)));
    return;
  }
  if (!current()) return false;
  pane.entries = Array.isArray(entries) ? entries : [];
  fill(
    list,
    detailsHeader(),
    parent !== null ? upRow(pane, parent) : null,
    pane.entries.length ? pane.entries.map((entry, i) => entryRow(pane, entry, i)) : h('div', { class: 'empty' }, 'Empty.'),
  );
  return true;
}

export function goUp(p) {
  const pane = paneObj(p);
  if (pane.mode === 'peer') return;
  const parent = parentOf(pane.path);
  if (parent === null) return;
  openFolder(pane, parent);
}

// What a folder pane lists, to tell whether the disk changed under it.
const listingKey = (entries) => JSON.stringify((entries ?? []).map((e) => [e.name, e.is_dir, e.size, e.modified_at]));

// The folder panes as the disk has them now, for files changed outside this page (another
// program, another page of this one): a pane whose folder lists the same is left alone; one that
// changed is drawn again with the entries still there still selected.
export async function refreshChanged() {
  for (const pane of [panes.A, panes.B]) {
    if (!pane || pane.mode === 'peer' || pane.cat !== 'all') continue;
    // A folder opened in the pane meanwhile is the pane's latest question: what this found of the
    // folder before, and the selection made there, are not put over it.
    pane.loads ??= latestQuestion();
    const unchanged = pane.loads.since();
    let entries;
    try {
      entries = await invoke('fm_list', { dir: pane.path, hidden: pane.showAll });
    } catch {
      entries = null;
    }
    if (!unchanged()) continue;
    if (Array.isArray(entries) && listingKey(entries) === listingKey(pane.entries)) continue;
    const selected = new Set([...pane.sel].map((i) => pane.entries?.[i]?.name));
    if (!(await loadPane(pane))) continue;
    (pane.entries ?? []).forEach((entry, i) => {
      if (selected.has(entry.name)) pane.sel.add(i);
    });
    paintSelection(pane);
  }
}

export async function refreshBoth() {
  for (const pane of [panes.A, panes.B]) {
    if (pane.mode !== 'peer') await loadPane(pane);
  }
}


function buildPane(id) {
  const pane = {
    id,
    el: $(`pane${id}`),
    path: '/',
    cat: 'all',
    mode: 'dir',
    peer: null,
    sel: new Set(),
    entries: [],
    places,
    showAll: false,
    view: storedView(id),
  };
  const placeSel = h('select', { class: 'fm-places' }, places.map(([label, path]) => h('option', { value: path }, label)));
  placeSel.addEventListener('change', () => openFolder(pane, placeSel.value));
  const viewSel = h(
    'select',
    { class: 'fm-view', title: 'View for this pane' },
    [['list', 'List'], ['details', 'Details'], ['medium', 'Medium icons'], ['large', 'Large icons']].map(([v, label]) => h('option', { value: v }, label)),
  );
  viewSel.value = pane.view;
  viewSel.addEventListener('change', () => {
    pane.view = viewSel.value;
    pane.el.querySelector('.fm-list').className = `fm-list view-${pane.view}`;
    saveSetting(id === 'A' ? 'ui.file_view_a' : 'ui.file_view_b', pane.view);
  });
  const peerBtn =
    id === 'B'
      ? h('button', { type: 'button', class: 'fm-peer', title: 'Make this pane a person', onclick: () => { pane.mode = pane.mode === 'peer' ? 'dir' : 'peer'; loadPane(pane); } }, '👤 Peer')
      : null;
  const cats = CATS.map((cat) =>
    h('button', { type: 'button', class: 'fm-cat', 'data-cat': cat, onclick: () => { setActive(pane); pane.cat = cat; pane.mode = 'dir'; loadPane(pane); } }, CAT_LABEL[cat]),
  );
  const allBtn = h('button', { type: 'button', class: 'fm-all', title: 'Temporarily reveal app assets, tiny icons and system files', onclick: () => { pane.showAll = !pane.showAll; loadPane(pane); } }, 'Show all');
  fill(
    pane.el,
    h('div', { class: 'fm-bar' }, placeSel, h('button', { type: 'button', class: 'fm-upbtn', title: 'Up', onclick: () => { setActive(pane); goUp(pane); } }, '⬆'), h('div', { class: 'fm-crumbs' }), viewSel, peerBtn),
    h('div', { class: 'fm-cats' }, cats, allBtn),
    h('div', { class: `fm-list view-${pane.view}` }),
  );
  pane.el.addEventListener('mousedown', () => setActive(pane));
  crumbWatch.observe(pane.el.querySelector('.fm-crumbs'));
  panes[id] = pane;
  return pane;
}

// A bar's width follows more than the window (the sidebar folds over a transition, a pane's head
// wraps anew), so a bar is fitted again whenever its own size changes.
const crumbWatch = new ResizeObserver(() => requestAnimationFrame(refitCrumbs));

// The panes' first load once it was asked for (the page shown), or null before.
export const managerStarted = () => mgrInitPromise;

export function mgrInit() {
  if (mgrInitPromise) return mgrInitPromise;
  mgrInitPromise = (async () => {
    try {
      const answer = await invoke('fm_places', {});
      places = Array.isArray(answer) ? answer : [];
    } catch {
      places = [];
    }
    const start = places.length ? places[0][1] : '/';
    for (const id of ['A', 'B']) buildPane(id).path = start;
    setActive('A');
    await Promise.all([loadPane(panes.A), loadPane(panes.B)]);
  })();
  return mgrInitPromise;
}
