// The photo gallery: pictures (or videos) under one folder by month, selection and sending of
// originals, exact duplicates to the trash, and the lightbox with zoom and slideshow. File names
// from disk only ever become text; every picture loads from its percent-encoded local-file
// address.
import { invoke } from './bridge.js';
import { $, h, fill } from './dom.js';
import { errText, fmt } from './format.js';
import {
  baseName, galleryPlaces, infoText, isPhotoPath, isVideoItem, mediaGroups, monthRows, sendLabel, sentToast,
  stepIndex, trashLabel,
} from './photos_rules.js';
import { onPageEnter, toast } from './shell.js';
import { St, stCollage, stOpen, studioHooks } from './studio.js';
import { armConfirm, asrc, closeMenu, openMenu } from './widgets.js';
import { BUTTON_STEP, makeZoomable, zoomPercent } from './zoom.js';
import { latestQuestion } from './latest.js';

export const pg = {
  ready: false,
  items: [],
  sel: [], // indexes into items, in the order added
  mode: 'image',
  root: null, // the folder the grid shows
  lb: -1,
  slide: null,
  dups: false,
  zoom: null,
};

const SLIDE_MS = 3000;

function brand(tail = '') {
  return h('h2', { class: 'pg-brand' }, 'Glass', h('span', { class: 'brand-tail' }, 'meadow'), tail);
}

function buildGallery() {
  fill(
    $('page-photos'),
    brand(),
    h('div', { class: 'sub' }, 'Your photos, looking fine — private, on this device, never uploaded. Sharing sends ', h('b', {}, 'originals'), ', any size, straight to a person.'),
    h(
      'div',
      { class: 'pg-bar' },
      h('select', { id: 'pgRoot', onchange: () => pgLoad() }),
      h('button', { type: 'button', class: 'btn sec', id: 'pgAddRoot', onclick: addRoot }, '+ Folder'),
      h('button', { type: 'button', class: 'btn sec', id: 'pgVideos', onclick: toggleMode }, '🎬 Videos'),
      h('button', { type: 'button', class: 'btn sec', id: 'pgCollage', onclick: (e) => stCollage(e.currentTarget) }, '▦ Collage'),
      h('button', { type: 'button', class: 'btn sec', id: 'pgDups', onclick: pgDups }, '♊ Duplicates'),
      h('span', { class: 'pg-grow' }),
      h('button', { type: 'button', class: 'btn', id: 'pgSend', hidden: true }, ''),
    ),
    h('div', { id: 'pgInfo', class: 'hint' }),
    h('div', { id: 'pgGrid', class: 'pg-grid' }),
  );
}

function buildLightbox() {
  const btn = (id, text, title, onclick) => h('button', { type: 'button', id, title, onclick }, text);
  const lb = h(
    'div',
    { id: 'lightbox', class: 'overlay pg-lightbox' },
    h('div', { id: 'lbMeta', class: 'lb-meta' }),
    h('div', { class: 'lb-stage' }, h('img', { id: 'lbImg', alt: '' })),
    h(
      'div',
      { class: 'lb-bar' },
      btn('lbZoomOut', '−', 'Zoom out', () => pg.zoom?.zoomBy(1 / BUTTON_STEP)),
      btn('lbZoomReset', '100%', 'Reset zoom', () => pg.zoom?.reset()),
      btn('lbZoomIn', '+', 'Zoom in', () => pg.zoom?.zoomBy(BUTTON_STEP)),
      btn('lbPrev', '‹', null, () => lbStep(-1)),
      btn('lbPlay', '▶', null, toggleSlide),
      btn('lbEdit', '✏', 'Edit', lbEdit),
      btn('lbSend', '⚡', null, lbSend),
      btn('lbNext', '›', null, () => lbStep(1)),
      btn('lbClose', '✕', null, lbClose),
    ),
  );
  document.body.append(lb);
  pg.zoom = makeZoomable($('lbImg'), (s) => {
    $('lbZoomReset').textContent = zoomPercent(s);
  });
  document.addEventListener('keydown', (e) => {
    if (!lb.classList.contains('show')) return;
    if (e.key === 'ArrowLeft') lbStep(-1);
    else if (e.key === 'ArrowRight') lbStep(1);
    else if (e.key === 'Escape') lbClose();
    else return;
    e.preventDefault();
  });
}

// Set up on the first visit; every later visit reloads the grid.
export async function pgInit() {
  if (pg.ready) return pgLoad();
  pg.ready = true;
  let places = [];
  try {
    places = await invoke('fm_places', {});
  } catch {
    places = [];
  }
  const sel = $('pgRoot');
  for (const [label, path] of galleryPlaces(places)) sel.append(h('option', { value: path }, label));
  return pgLoad();
}

function clearSelection() {
  pg.sel = [];
  for (const cell of document.querySelectorAll('#pgGrid .pg-cell.sel')) cell.classList.remove('sel');
}

// Loads the grid of the chosen folder in a mode ('image' or 'video', the current one unless
// given). Nothing changes until the list arrives: a failed reload leaves the grid, its mode
// (duplicates or not, photos or videos), its folder, selection, send button and line as they were,
// and the failure is a toast; only a first load, with no grid to keep, puts it on the line.
// Resolves true when the grid was redrawn.
// Loads overlap (a folder picked, photos and videos switched, duplicates asked for) and answer in
// any order: only the newest draws, or the grid would show one folder's or mode's pictures under
// another's, or a folder's duplicates, their extras selected for the trash, under another folder.
const gridLoads = latestQuestion();

export async function pgLoad(mode = pg.mode) {
  const current = gridLoads.ask();
  const info = $('pgInfo');
  const kept = [...info.childNodes];
  const hadGrid = pg.dups || pg.items.length > 0;
  const root = $('pgRoot').value;
  info.textContent = 'Loading…';
  let items;
  try {
    items = await invoke('fm_category', { root, category: mode, limit: 1000, includeNoise: false });
  } catch (e) {
    if (!current()) return false;
    if (hadGrid) {
      info.replaceChildren(...kept);
      if (pg.root !== null) $('pgRoot').value = pg.root;
      toast(`Could not load the photos: ${errText(e)}`);
    } else {
      info.textContent = errText(e);
    }
    return false;
  }
  if (!current()) return false;
  pg.mode = mode;
  pg.root = root;
  $('pgVideos').textContent = mode === 'video' ? '🖼️ Photos' : '🎬 Videos';
  pgRender(items);
  return true;
}

// Draws the normal grid of an FmEntry list, newest first, with its month headings.
export function pgRender(items) {
  clearSelection();
  pg.dups = false;
  pg.items = Array.isArray(items) ? items : [];
  $('pgInfo').textContent = infoText(pg.items.length, pg.mode);
  const grid = $('pgGrid');
  cellWatcher?.disconnect();
  grid.replaceChildren();
  for (const row of monthRows(pg.items)) {
    if (row.heading !== undefined) grid.append(h('div', { class: 'pg-month' }, row.heading));
    else grid.append(cell(row.item, row.index, row.item.name));
  }
  paintSend();
}

// A grid cell; pictures load lazily, so a folder of thousands never decodes every file at once.
function cell(item, index, caption) {
  const video = isVideoItem(item);
  const el = h(
    'div',
    { class: 'pg-cell', 'data-index': String(index), title: item.name },
    video
      ? [h('div', { class: 'pg-video' }, '🎬'), h('span', { class: 'pg-badge' }, '▶')]
      : h('img', { decoding: 'async', alt: '', 'data-src': asrc(item.path) }),
    h('div', { class: 'pg-cap' }, caption),
    h('div', { class: 'pg-veil' }, '✔'),
  );
  el.addEventListener('click', (e) => onCell(e, index, el));
  if (!video) watchCell(el);
  return el;
}

// Pictures load once their cell comes near the grid's visible part: a folder of thousands
// never decodes every file at once.
let cellWatcher = null;
function watchCell(el) {
  if (!cellWatcher) {
    cellWatcher = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const img = entry.target.querySelector('img[data-src]');
          if (img) {
            img.src = img.dataset.src;
            img.removeAttribute('data-src');
          }
          cellWatcher.unobserve(entry.target);
        }
      },
      { root: $('pgGrid'), rootMargin: '400px 0px' },
    );
  }
  cellWatcher.observe(el);
}

function toggle(index, el) {
  const at = pg.sel.indexOf(index);
  if (at >= 0) pg.sel.splice(at, 1);
  else pg.sel.push(index);
  el.classList.toggle('sel', at < 0);
}

function onCell(e, index, el) {
  if (pg.dups || e.ctrlKey || e.metaKey || pg.sel.length) {
    toggle(index, el);
    if (pg.dups) paintTrash();
    else paintSend();
    return;
  }
  if (pg.mode === 'image') lbOpen(index);
}

function selectedItems() {
  return pg.sel.map((i) => pg.items[i]).filter(Boolean);
}

function paintSend() {
  const b = $('pgSend');
  b.hidden = pg.sel.length === 0;
  b.textContent = sendLabel(pg.sel.length);
  b.onclick = () => pgSendChoice(selectedItems());
}

function paintTrash() {
  const b = $('pgSend');
  const n = pg.sel.length;
  b.hidden = n === 0;
  b.textContent = trashLabel(n);
  b.onclick = () => {
    const paths = selectedItems().map((i) => i.path);
    armConfirm('pgdup', `Move ${paths.length} duplicate(s) to the OS trash (recoverable)`, async () => {
      try {
        const moved = await invoke('fm_trash', { paths });
        toast(`${moved} duplicate(s) → trash.`);
        pgLoad();
      } catch (e) {
        toast(errText(e));
      }
    });
  };
}

function toggleMode() {
  pgLoad(pg.mode === 'image' ? 'video' : 'image');
}

async function addRoot() {
  let dir;
  try {
    dir = await invoke('pick_share_folder', {});
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (!dir) return;
  const opt = h('option', { value: dir }, baseName(dir) || dir);
  $('pgRoot').append(opt);
  $('pgRoot').value = dir;
  pgLoad();
}

export async function pgDups() {
  const current = gridLoads.ask();
  $('pgInfo').textContent = 'Hashing candidates (BLAKE3 — exact duplicates only)…';
  let report;
  try {
    report = await invoke('health_scan', { root: $('pgRoot').value, top: 1 });
  } catch (e) {
    if (current()) $('pgInfo').textContent = errText(e);
    return;
  }
  if (!current()) return;
  const groups = mediaGroups(report?.duplicates);
  if (!groups.length) {
    $('pgInfo').textContent = 'No exact duplicate photos — your library is fine.';
    return;
  }
  pg.dups = true;
  pg.items = [];
  pg.sel = [];
  const grid = $('pgGrid');
  cellWatcher?.disconnect();
  grid.replaceChildren();
  const wasted = groups.reduce((sum, g) => sum + Number(g.wasted ?? 0), 0);
  fill($('pgInfo'), `${groups.length} duplicate group(s) — `, h('b', {}, fmt(wasted)), ' reclaimable. Each group: first copy kept, extras selectable.');
  for (const g of groups) {
    grid.append(h('div', { class: 'pg-month' }, `${g.paths.length} × ${fmt(g.size)} — identical bytes`));
    g.paths.forEach((path, k) => {
      const index = pg.items.length;
      const item = { path, name: baseName(path), modified_at: 0, size: g.size, kind: 'image' };
      pg.items.push(item);
      const el = cell(item, index, `${k === 0 ? '✓ keep' : 'extra'} · ${item.name}`);
      grid.append(el);
      if (k > 0) toggle(index, el);
    });
  }
  paintTrash();
}

// One photo: edit first or send the original; anything else goes to the person chooser.
export function pgSendChoice(items) {
  if (items.length === 1 && isPhotoPath(items[0].path)) {
    const [item] = items;
    openMenu(
      window.innerWidth / 2 - 100,
      150,
      h('button', { type: 'button', onclick: () => { St.srcPath = item.path; stOpen(item.path, item.name); } }, '✏ Edit first, then send'),
      h('button', { type: 'button', onclick: () => pgPickPeer(items) }, '⚡ Send original'),
    );
    return;
  }
  pgPickPeer(items);
}

async function listOrEmpty(name) {
  try {
    const list = await invoke(name, {});
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

// The person chooser. The send names the chosen contact by its device id, so a nickname or a
// handle shared by two entries can never send to the other one.
export async function pgPickPeer(items) {
  const [devices, listed] = await Promise.all([listOrEmpty('my_devices'), listOrEmpty('contact_list')]);
  // The contact list holds this person's own devices too: each is offered once, as a device.
  const own = new Set(devices.map((d) => d.device_id));
  const contacts = listed.filter((c) => !own.has(c.device_id));
  if (!devices.length && !contacts.length) {
    toast('No contacts or devices yet — add some first.');
    return;
  }
  const choose = async (person) => {
    closeMenu();
    const paths = items.map((i) => i.path);
    try {
      const reply = await invoke('push_package_many_to_contact', { to: person.device_id || person.canonical_id || person.name, paths, voicePath: null, note: null });
      toast(sentToast(paths.length, person.name, reply));
    } catch (e) {
      toast(`Could not send to ${person.name}: ${errText(e)}`);
    }
    clearSelection();
    $('pgSend').hidden = true;
  };
  openMenu(
    window.innerWidth / 2 - 90,
    160,
    devices.map((d) => h('button', { type: 'button', onclick: () => choose(d) }, `💻 ${d.name}`)),
    contacts.map((c) => h('button', { type: 'button', onclick: () => choose(c) }, `👤 ${c.name}`)),
  );
}

function lbOpen(index) {
  pg.lb = index;
  $('lightbox').classList.add('show');
  lbShow();
}

function lbShow() {
  const item = pg.items[pg.lb];
  if (!item) return;
  pg.zoom.reset();
  $('lbImg').src = asrc(item.path);
  $('lbMeta').textContent = `${item.name} · ${fmt(item.size)} · ${pg.lb + 1}/${pg.items.length}`;
}

function stopSlide() {
  if (pg.slide) clearInterval(pg.slide);
  pg.slide = null;
  $('lbPlay').textContent = '▶';
}

function lbStep(delta) {
  stopSlide();
  pg.lb = stepIndex(pg.lb, delta, pg.items.length);
  lbShow();
}

function toggleSlide() {
  if (pg.slide) {
    stopSlide();
    return;
  }
  $('lbPlay').textContent = '⏸';
  pg.slide = setInterval(() => {
    pg.lb = stepIndex(pg.lb, 1, pg.items.length);
    lbShow();
  }, SLIDE_MS);
}

function lbClose() {
  stopSlide();
  $('lightbox').classList.remove('show');
}

function lbEdit() {
  const item = pg.items[pg.lb];
  if (!item) return;
  St.srcPath = item.path;
  lbClose();
  stOpen(item.path, item.name);
}

function lbSend() {
  const item = pg.items[pg.lb];
  lbClose();
  if (item) pgSendChoice([item]);
}

// The gallery's selection, in selection order (the collage presets read it).
export const pgSelected = () => selectedItems();

export function installPhotosPage() {
  buildGallery();
  buildLightbox();
  studioHooks.pickPeer = pgPickPeer;
  studioHooks.selected = selectedItems;
  onPageEnter('photos', pgInit);
}
