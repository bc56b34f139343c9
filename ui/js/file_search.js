// The instant search over the file index, folded in at the foot of the file manager: add a folder
// to the index, see the indexed folders, type a fragment of a name and send a hit from the Advanced
// transfer page. Names and paths are set as text.
import { invoke } from './bridge.js';
import { $, fill, h } from './dom.js';
import { ago, errText, fmt } from './format.js';
import { SET } from './prefs.js';
import { hooks, saveSetting, show, toast } from './shell.js';

const SEARCH_DEBOUNCE_MS = 120;
const SEARCH_LIMIT = 40;

let searchTimer = null;
let searchGen = 0;

export async function doSearch() {
  const text = $('fileSearch').value;
  searchGen += 1;
  const mine = searchGen;
  let hits;
  try {
    hits = await invoke('search_files', { query: text, limit: SEARCH_LIMIT });
  } catch {
    hits = [];
  }
  if (mine !== searchGen) return;
  const list = $('fileResults');
  if (!Array.isArray(hits) || !hits.length) {
    fill(list, h('div', { class: 'empty' }, text !== '' ? `No matches for "${text}"` : 'Nothing indexed yet.'));
    return;
  }
  fill(
    list,
    hits.map((hit) =>
      h(
        'div',
        { class: 'tx-row search-hit' },
        h('span', { class: 'tx-icon' }, '📄'),
        h('div', { class: 'tx-main' }, h('div', { class: 'tx-name' }, hit.name), h('div', { class: 'tx-meta' }, `${fmt(hit.size)} • ${ago(hit.modified_at)} • ${hit.path}`)),
        h('button', { type: 'button', class: 'btn small', onclick: () => sendHit(hit.path) }, '⚡ Send'),
      ),
    ),
  );
}

function sendHit(path) {
  show('send');
  hooks.shareFile?.(path);
}

// Folders indexed that held no file, by path: the index keeps files only, so the program lists
// no such folder among its roots, and the page remembers them to list them as what they are, in a
// preference of their own (a JSON list of paths), so that they are still listed after a restart.
const EMPTY_ROOTS_KEY = 'ui.indexed_empty_folders';

function emptyRoots() {
  try {
    const list = JSON.parse(SET[EMPTY_ROOTS_KEY] || '[]');
    return new Set(Array.isArray(list) ? list.map(String) : []);
  } catch {
    return new Set();
  }
}

function keepEmptyRoot(root, empty) {
  const roots = emptyRoots();
  if (empty === roots.has(root)) return;
  if (empty) roots.add(root);
  else roots.delete(root);
  // A preference holds 4096 bytes: the folders remembered longest give way first.
  const list = [...roots];
  while (list.length && new TextEncoder().encode(JSON.stringify(list)).length > 4096) list.shift();
  saveSetting(EMPTY_ROOTS_KEY, JSON.stringify(list));
}

export async function refreshRoots() {
  let roots;
  try {
    roots = await invoke('files_roots', {});
  } catch {
    return;
  }
  const listed = (Array.isArray(roots) ? roots : []).map((r) => ({ root: String(r.root), files: Number(r.files) }));
  for (const root of emptyRoots()) if (!listed.some((r) => r.root === root)) listed.push({ root, files: 0 });
  listed.sort((a, b) => (a.root < b.root ? -1 : a.root > b.root ? 1 : 0));
  $('rootsLbl').textContent = listed.length
    ? `Indexed: ${listed.map((r) => `${r.root} (${r.files ? `${r.files} files` : 'no files'})`).join('  •  ')}`
    : 'No folders indexed yet — add your Downloads or Documents folder.';
}

async function indexFolder() {
  const btn = $('indexBtn');
  btn.disabled = true;
  btn.textContent = 'Indexing…';
  try {
    const summary = await invoke('index_folder', {});
    if (summary) {
      keepEmptyRoot(String(summary.root), Number(summary.files) === 0);
      toast(`Indexed ${summary.files} files (${fmt(summary.total_bytes)})`);
    }
    await refreshRoots();
    await doSearch();
  } catch (e) {
    toast(`Index error: ${errText(e)}`);
  } finally {
    btn.disabled = false;
    btn.textContent = '+ Index a folder';
  }
}

export function installFileSearch() {
  const field = h('input', { type: 'text', id: 'fileSearch', placeholder: 'Type to search indexed files…  (empty = most recent)' });
  const section = h(
    'details',
    { id: 'indexedSearch', class: 'indexed-search' },
    h('summary', {}, 'Search indexed folders'),
    h(
      'div',
      { class: 'card' },
      h('div', { class: 'hint' }, 'Optional fast search for folders you choose. It is a tool inside File Manager, not a separate destination.'),
      h('div', { class: 'row' }, field, h('button', { type: 'button', id: 'indexBtn', class: 'btn sec', onclick: indexFolder }, '+ Index a folder')),
      h('div', { id: 'rootsLbl', class: 'hint' }),
    ),
    h('div', { id: 'fileResults' }),
  );
  $('page-manager').append(section);
  section.addEventListener('toggle', () => {
    if (!section.open) return;
    refreshRoots();
    doSearch();
  });
  field.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = null;
      doSearch();
    }, SEARCH_DEBOUNCE_MS);
  });
}
