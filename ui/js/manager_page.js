// The file manager page: two panes over the file-manager commands, the toolbar, the context menu,
// F5/F6/Delete, the person pane and the storage-insights card. Every name and path from the disk
// goes into the page as text, never as markup.
import { invoke } from './bridge.js';
import { $, fill, h } from './dom.js';
import { errText, fmt } from './format.js';
import {
  CATS,
  CAT_LABEL,
  EMAIL_WARN,
  crumbs,
  fineColor,
  kindIcon,
  kindLabel,
  mailtoFor,
  parentOf,
  peerChoices,
  plural,
  segmentWidth,
  sendKey,
  verdictText,
  viewOf,
  zipNameFor,
} from './manager_rules.js';
import { SET } from './prefs.js';
import { hooks, onPageEnter, saveSetting, toast } from './shell.js';
import { state } from './state.js';
import { armConfirm, asrc, closeMenu, openMenu, promptText } from './widgets.js';

const panes = {};
let activePane = 'A';
let mgrInitPromise = null;
let places = [];

export const paneObj = (p) => (typeof p === 'string' ? panes[p] : p);
const otherPane = (pane) => panes[pane.id === 'A' ? 'B' : 'A'];
const active = () => panes[activePane];

function storedView(id) {
  const own = SET[id === 'A' ? 'ui.file_view_a' : 'ui.file_view_b'];
  return viewOf(own ? own : SET['ui.file_view']);
}

export function setActive(p) {
  const pane = paneObj(p);
  activePane = pane.id;
  for (const other of Object.values(panes)) other.el.classList.toggle('active', other === pane);
}

function selectedEntries(pane) {
  return [...pane.sel].map((i) => pane.entries[i]).filter(Boolean);
}

// The active pane's selection, or a toast and null when it is empty.
function needSel() {
  const entries = selectedEntries(active());
  if (!entries.length) {
    toast('Select something first (Ctrl-click for multiple).');
    return null;
  }
  return entries;
}

function updateEmailLabel() {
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

function refitCrumbs() {
  for (const pane of Object.values(panes)) {
    if (pane.mode !== 'peer') fitCrumbs(pane.el.querySelector('.fm-crumbs'));
  }
}

function openFolder(pane, path) {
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

async function loadPeers(pane, ticket) {
  const list = pane.el.querySelector('.fm-list');
  fill(list, h('div', { class: 'empty' }, 'Loading…'));
  const [devices, contacts] = await Promise.all([
    invoke('my_devices', {}).catch(() => []),
    invoke('contact_list', {}).catch(() => []),
  ]);
  if (ticket !== pane.loads) return;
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

export async function loadPane(p) {
  const pane = paneObj(p);
  // Folders opened one after another answer in any order: only the newest load draws, or the
  // pane would list one folder's files under another's path, and act on them there.
  pane.loads = (pane.loads ?? 0) + 1;
  const ticket = pane.loads;
  pane.sel.clear();
  paintCats(pane);
  paintCrumbs(pane);
  const list = pane.el.querySelector('.fm-list');
  list.className = `fm-list view-${pane.view}`;
  if (pane.mode === 'peer') {
    pane.el.querySelector('.fm-upbtn').disabled = true;
    await loadPeers(pane, ticket);
    return;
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
    if (ticket !== pane.loads) return;
    pane.entries = [];
    fill(list, detailsHeader(), parent !== null ? upRow(pane, parent) : null, h('div', { class: 'empty fm-error' }, errText(e)));
    return;
  }
  if (ticket !== pane.loads) return;
  pane.entries = Array.isArray(entries) ? entries : [];
  fill(
    list,
    detailsHeader(),
    parent !== null ? upRow(pane, parent) : null,
    pane.entries.length ? pane.entries.map((entry, i) => entryRow(pane, entry, i)) : h('div', { class: 'empty' }, 'Empty.'),
  );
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
async function refreshChanged() {
  for (const pane of [panes.A, panes.B]) {
    if (!pane || pane.mode === 'peer' || pane.cat !== 'all') continue;
    let entries;
    try {
      entries = await invoke('fm_list', { dir: pane.path, hidden: pane.showAll });
    } catch {
      entries = null;
    }
    if (Array.isArray(entries) && listingKey(entries) === listingKey(pane.entries)) continue;
    const selected = new Set([...pane.sel].map((i) => pane.entries?.[i]?.name));
    await loadPane(pane);
    (pane.entries ?? []).forEach((entry, i) => {
      if (selected.has(entry.name)) pane.sel.add(i);
    });
    paintSelection(pane);
  }
}

async function refreshBoth() {
  for (const pane of [panes.A, panes.B]) {
    if (pane.mode !== 'peer') await loadPane(pane);
  }
}

async function openManagerEntry(pane, entry) {
  setActive(pane);
  if (entry.is_dir) {
    openFolder(pane, entry.path);
    return;
  }
  try {
    const opened = await invoke('open_local_path', { path: entry.path });
    if (opened === false) toast('File was moved or removed. Use File Manager to search for it.');
  } catch (e) {
    toast(`Could not open this file with Linux: ${errText(e)}`);
  }
}

function doOpenSel() {
  const entries = needSel();
  if (!entries) return;
  if (entries.length !== 1) {
    toast('Select one item to open.');
    return;
  }
  openManagerEntry(active(), entries[0]);
}

async function copyOrMove(command) {
  const pane = active();
  const target = otherPane(pane);
  // Pane B as a person is where pane A's selection goes, whichever pane was touched last: a
  // click on the person makes pane B the active one, and it holds no selection of its own.
  if (panes.B.mode === 'peer') {
    await doSendSel();
    return;
  }
  const entries = needSel();
  if (!entries) return;
  try {
    const n = await invoke(command, { paths: entries.map((e) => e.path), dest: target.path });
    toast(command === 'fm_copy' ? `Copied ${n} item(s).` : `Moved ${n} item(s).`);
    await refreshBoth();
  } catch (e) {
    toast(errText(e));
    // A copy or move that stopped before the end has still made or moved what came before it:
    // both panes show where things now are.
    await refreshBoth();
  }
}

async function doNewDir() {
  const pane = active();
  if (pane.mode !== 'dir' || pane.cat !== 'all') {
    toast('Open a folder view first.');
    return;
  }
  try {
    await invoke('fm_mkdir', { dir: pane.path, name: 'New folder' });
    await loadPane(pane);
    toast('Folder created — rename it.');
  } catch (e) {
    toast(errText(e));
  }
}

async function doRename() {
  const entries = needSel();
  if (!entries) return;
  if (entries.length !== 1) {
    toast('Rename one thing at a time.');
    return;
  }
  const entry = entries[0];
  const answer = await promptText('New name:', entry.name);
  if (!answer || answer === entry.name) return;
  try {
    await invoke('fm_rename', { path: entry.path, newName: answer });
    await refreshBoth();
  } catch (e) {
    toast(errText(e));
  }
}

const baseName = (p) => String(p).split(/[\\/]/).filter(Boolean).pop() ?? String(p);

async function doZip() {
  const entries = needSel();
  if (!entries) return;
  try {
    const archive = await invoke('fm_zip', { paths: entries.map((e) => e.path), destDir: active().path, name: zipNameFor(entries) });
    toast(`Packed → ${baseName(archive)}`);
    await refreshBoth();
  } catch (e) {
    toast(errText(e));
  }
}

async function doExtract() {
  const entries = needSel();
  if (!entries) return;
  const archives = entries.filter((e) => e.kind === 'archive');
  if (!archives.length) {
    toast('Select a .zip first.');
    return;
  }
  const dest = active().path;
  for (const entry of archives) {
    try {
      const folder = await invoke('fm_unzip', { archive: entry.path, destDir: dest });
      toast(`Extracted to ${folder}`);
    } catch (e) {
      toast(errText(e));
    }
  }
  await refreshBoth();
}

function doTrash() {
  const entries = needSel();
  if (!entries) return;
  armConfirm('trash', `Move ${entries.length} item(s) to the OS trash (recoverable)`, async () => {
    try {
      const n = await invoke('fm_trash', { paths: entries.map((e) => e.path) });
      toast(`${n} item(s) → trash.`);
      await refreshBoth();
    } catch (e) {
      toast(errText(e));
    }
  });
}

// The send names the person by device id: a shown name may be shared by two people, and the
// program's lookup by name would take the first of them. The command answers only once the
// person has, so the send is announced when it starts. Each press of another selection, or to
// another person, is a send of its own; the same selection to the same person again while it
// waits sends nothing more (it would be a second offer of it on their side) and says so.
const managerSending = new Set();

async function sendManagerItems(person, entries) {
  const n = entries.length;
  const { name } = person;
  const paths = entries.map((e) => e.path);
  const key = sendKey(person.device_id, paths);
  if (managerSending.has(key)) {
    toast(`Already on its way to ${name} — waiting for their answer`);
    return;
  }
  managerSending.add(key);
  toast(`Sending to ${name}…`);
  try {
    const reply = String(await invoke('push_package_many_to_contact', { to: person.device_id, paths, voicePath: null, note: null }));
    toast(`${n} ${plural(n, 'item', 'items')} → ${name}: ${reply.startsWith('accept') ? 'sending!' : reply}`);
  } catch (e) {
    toast(`Could not send to ${name}: ${errText(e)}`);
  } finally {
    managerSending.delete(key);
  }
}

async function chooseManagerPeer(entries) {
  const [devices, contacts] = await Promise.all([
    invoke('my_devices', {}).catch(() => []),
    invoke('contact_list', {}).catch(() => []),
  ]);
  const items = peerChoices(devices, contacts).map((p) => [`${p.icon} ${p.name}`, p]);
  if (!items.length) {
    toast('No people or devices yet — add one from People.');
    return;
  }
  openMenu(
    window.innerWidth / 2 - 100,
    150,
    ...items.map(([label, person]) =>
      h('button', { type: 'button', onclick: () => { closeMenu(); sendManagerItems(person, entries); } }, label),
    ),
  );
}

async function doSendSel() {
  // With pane B a person, what is sent is pane A's selection.
  const entries = panes.B.mode === 'peer' ? selectedEntries(panes.A) : needSel();
  if (!entries) return;
  if (!entries.length) {
    toast('Select something in the left pane first (Ctrl-click for multiple).');
    return;
  }
  if (panes.B.mode === 'peer' && panes.B.peer) {
    await sendManagerItems(panes.B.peer, entries);
    return;
  }
  await chooseManagerPeer(entries);
}

async function doEmail() {
  const entries = selectedEntries(active());
  const btn = $('mgrEmail');
  if (entries.length !== 1 || entries[0].is_dir) {
    toast('Pick one file to email as a link.');
    return;
  }
  const entry = entries[0];
  btn.disabled = true;
  btn.textContent = 'Preparing link…';
  try {
    const url = await invoke('web_link_for_path', { path: entry.path });
    await invoke('open_url', { url: mailtoFor(entry.name, url) });
    toast('Link ready — your email opened with it. It also works pasted anywhere.');
  } catch (e) {
    toast(errText(e));
  } finally {
    btn.disabled = false;
    btn.textContent = '✉ Email link';
    updateEmailLabel();
  }
}

function openCtx(x, y) {
  const item = (label, action) => h('button', { type: 'button', onclick: () => { closeMenu(); action(); } }, label);
  openMenu(
    Math.min(x, window.innerWidth - 200),
    Math.min(y, window.innerHeight - 8 * 36 - 10),
    item('Open', doOpenSel),
    item('⚡ Send', doSendSel),
    item('Copy → other pane', () => copyOrMove('fm_copy')),
    item('Move → other pane', () => copyOrMove('fm_move')),
    item('🗜 Zip', doZip),
    item('Extract here', doExtract),
    item('✏️ Rename', doRename),
    item('🗑 Trash', doTrash),
  );
}

// The storage insights of the active pane's folder.
async function doFine() {
  const pane = active().mode === 'dir' ? active() : panes.A;
  const path = pane.path;
  const box = $('fineBox');
  box.hidden = false;
  const title = h('h3', {}, '📊 Storage insights');
  fill(box, title, h('div', { class: 'hint' }, `Scanning ${path} — one pass, on demand, deletes nothing…`));
  // The card opens below the panes, out of view: it is brought up where the person looks, now
  // and again once the scan has filled it.
  box.scrollIntoView({ block: 'start' });
  let r;
  try {
    r = await invoke('health_scan', { root: path, top: 8 });
  } catch (e) {
    fill(box, title, h('div', { class: 'hint' }, errText(e)));
    return;
  }
  title.textContent = `📊 Storage insights — ${path}`;
  const parts = [title, h('div', { class: 'fine-totals' }, `${r.total_files} files · ${fmt(r.total_bytes)} total`)];
  parts.push(
    h(
      'div',
      { class: 'fine-bar' },
      r.breakdown.map((k) => {
        // Styles are set through the element, never as a style attribute (the page's policy).
        const seg = h('span', { class: 'fine-seg', title: `${k.kind}: ${fmt(k.bytes)}` });
        seg.style.width = `${segmentWidth(k.bytes, r.total_bytes)}%`;
        seg.style.background = fineColor(k.kind);
        return seg;
      }),
    ),
    h(
      'div',
      { class: 'fine-legend' },
      r.breakdown.map((k) => {
          const sq = h('span', { class: 'fine-sq' });
          sq.style.background = fineColor(k.kind);
          return h('span', { class: 'fine-key' }, sq, ` ${k.kind} ${fmt(k.bytes)}`);
        },
      ),
    ),
  );
  if (r.largest.length) {
    parts.push(h('h4', {}, 'Largest files'));
    for (const l of r.largest) parts.push(h('div', { class: 'fine-row' }, h('span', {}, '📄'), h('span', { class: 'fine-path' }, l.path), h('span', { class: 'fine-size' }, fmt(l.size))));
  }
  if (r.duplicates.length) {
    parts.push(h('h4', {}, `Duplicates — ${fmt(r.dup_wasted)} reclaimable`));
    r.duplicates.slice(0, 8).forEach((g, i) => {
      const btn = h('button', { type: 'button', class: 'btn sec small' }, 'Trash extras');
      btn.addEventListener('click', () =>
        armConfirm(`dup${i}`, `Trash ${g.paths.length - 1} extra cop(ies), keep the first`, async () => {
          try {
            await invoke('fm_trash', { paths: g.paths.slice(1) });
            toast('Extras → trash.');
            btn.disabled = true;
            await refreshBoth();
          } catch (e) {
            toast(errText(e));
          }
        }),
      );
      parts.push(
        h('div', { class: 'fine-row fine-dup' }, h('span', {}, '♊'), h('span', { class: 'fine-path' }, `${g.paths.length} × ${fmt(g.size)} — `, g.paths.map((p) => h('div', {}, p))), btn),
      );
    });
  }
  if (r.junk.length) {
    parts.push(h('h4', {}, `Junk — ${fmt(r.junk_bytes)} reported (nothing deleted)`));
    r.junk.slice(0, 10).forEach((j, i) => {
      const btn = h('button', { type: 'button', class: 'btn sec small' }, 'Trash');
      btn.addEventListener('click', () =>
        armConfirm(`junk${i}`, `Trash ${j.path}`, async () => {
          try {
            await invoke('fm_trash', { paths: [j.path] });
            toast('→ trash.');
            btn.disabled = true;
            await refreshBoth();
          } catch (e) {
            toast(errText(e));
          }
        }),
      );
      parts.push(h('div', { class: 'fine-row' }, h('span', {}, '🧹'), h('span', { class: 'fine-path' }, `${j.path} — `, h('span', { class: 'muted' }, j.why)), h('span', { class: 'fine-size' }, fmt(j.bytes)), btn));
    });
  }
  parts.push(h('div', { class: 'fine-verdict' }, verdictText(r)));
  fill(box, ...parts);
  box.scrollIntoView({ block: 'start' });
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

function buildPage() {
  const tool = (id, label, onclick, cls = 'btn sec') => h('button', { type: 'button', id, class: cls, onclick }, label);
  fill(
    $('page-manager'),
    h('h2', {}, 'Manager'),
    h('div', { class: 'sub' }, 'Organize, zip and send from one window. The right pane can be a ', h('b', {}, 'folder'), ' — or a ', h('b', {}, 'person'), ': copy to it and the copy is an encrypted send. F5 copies across, Delete trashes (recoverable).'),
    h(
      'div',
      { class: 'fm-toolbar' },
      tool('mgrNewDir', '📁+ New folder', doNewDir),
      tool('mgrRename', '✏️ Rename', doRename),
      tool('mgrCopy', 'Copy →', () => copyOrMove('fm_copy')),
      tool('mgrMove', 'Move →', () => copyOrMove('fm_move')),
      tool('mgrZip', '🗜 Zip', doZip),
      tool('mgrExtract', 'Extract', doExtract),
      tool('mgrTrash', '🗑 Trash', doTrash),
      tool('mgrEmail', '✉ Email link', doEmail),
      tool('mgrSend', '⚡ Send', doSendSel, 'btn'),
      h('span', { class: 'fm-spacer' }),
      tool('mgrFine', '📊 Storage insights', doFine),
    ),
    h('div', { class: 'fm-panes' }, h('div', { class: 'fm-pane', id: 'paneA' }), h('div', { class: 'fm-pane', id: 'paneB' })),
    h('div', { class: 'card fine-box', id: 'fineBox', hidden: true }),
  );
}

function isTyping(target) {
  return target instanceof Element && (target.matches('input, textarea, select') || target.isContentEditable);
}

// F5, F6 and Delete act on the selection as it stands, before the shortcut bound to the same key
// (F5 also reloads the pane) runs: this listener is on the capture phase.
function onManagerKey(e) {
  if (state.curPage !== 'manager' || !mgrInitPromise || isTyping(e.target)) return;
  if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
  const act = { F5: () => copyOrMove('fm_copy'), F6: () => copyOrMove('fm_move'), Delete: doTrash }[e.key];
  if (!act) return;
  e.preventDefault();
  act();
}

export function installManagerPage() {
  buildPage();
  hooks.mgrInit = mgrInit;
  hooks.openManagerDir = (dir) => {
    openFolder(panes.A, dir);
    setActive('A');
  };
  hooks.managerAction['fm.up'] = () => goUp(active());
  hooks.managerAction['fm.other'] = () => setActive(activePane === 'A' ? 'B' : 'A');
  hooks.managerAction['fm.refresh'] = () => loadPane(active());
  // The person pane lists people as they are now: added or renamed since it was drawn.
  const refreshPersonPane = () => {
    if (mgrInitPromise && panes.B?.mode === 'peer') loadPane(panes.B);
  };
  hooks.refreshPersonPane = refreshPersonPane;
  onPageEnter('manager', () => mgrInit().then(() => {
    refitCrumbs();
    refreshPersonPane();
    return refreshChanged();
  }));
  // Back from another program, which may have moved or deleted what the panes list.
  window.addEventListener('focus', () => {
    if (state.curPage === 'manager' && mgrInitPromise) mgrInitPromise.then(refreshChanged);
  });
  window.addEventListener('resize', refitCrumbs);
  document.addEventListener('keydown', onManagerKey, true);
}

