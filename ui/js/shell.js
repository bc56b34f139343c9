// The frame every page lives in: page switching, the toast, themes, the sidebar, keyboard
// shortcuts, legal links, Enter-to-submit and the preference store. Pages of later features plug
// in through `hooks` and `onPageEnter` instead of this file knowing them.
import { ACTIONS, actionFor, bindingFor, conflictFor, conflictMessage, keyOf, overrideKey } from './actions.js';
import { invoke } from './bridge.js';
import { $ } from './dom.js';
import { errText } from './format.js';
import { SET, replaceCache, setBool, setVal } from './prefs.js';
import { NARROW_WINDOW, sideStartsCollapsed } from './startup_rules.js';
import { state } from './state.js';

// Functions that other pages provide once they exist; each is optional and called only when set.
export const hooks = {
  threadOpen: null, // () => yes/no: a person's conversation is open
  closePersonThread: null,
  mgrInit: null, // () => promise: the file manager is ready
  openManagerDir: null, // (path) => pane A shows that folder and becomes active
  managerAction: {}, // 'fm.up' | 'fm.other' | 'fm.refresh' → () => void
  refreshPersonPane: null, // () => the manager's person pane lists people afresh
  loadHistory: null,
  loadContacts: null,
  renderPersonThread: null,
  loadDevices: null,
  pairedDevice: null, // ({name, device_id}) => the Devices page takes a pairing that succeeded
  checkWelcome: null, // () => promise: the first-run welcome is shown when there is no account
  renderAccount: null, // (profile | cached record | null) => draws the account card
  refreshAccount: null, // (quiet) => promise of the account
  showRecoveryCode: null, // (code) => the account card's backup-code box shows it
  refreshPlanBadge: null,
  pendingVoice: null, // () => path of the voice note riding with the next send, or null
  clearSendExtras: null,
  renderSettings: null,
  renderKeys: null,
  shareFile: null, // (path) => the Advanced transfer page stages and shares that one path
  shareStopped: null, // (history id) => the Advanced transfer page lets go of the share of that row
};

const pageEntries = new Map();

// Registers the step that runs (not awaited) each time a page is shown.
export function onPageEnter(page, step) {
  const steps = pageEntries.get(page) ?? [];
  steps.push(step);
  pageEntries.set(page, steps);
}

export function show(p) {
  if (p !== 'contacts' && hooks.threadOpen?.()) hooks.closePersonThread?.();
  state.curPage = p;
  for (const el of document.querySelectorAll('.page.active, nav .active, .more-menu .active')) {
    el.classList.remove('active');
  }
  $(`page-${p}`)?.classList.add('active');
  $(`nav-${p}`)?.classList.add('active');
  $('moreMenu')?.classList.remove('open');
  // A narrow window has no room for the sidebar beside a page: opened there by hand, it folds
  // again once a page is chosen, as the window folded it.
  if (narrowWindow() && !sideCollapsed()) setSide(true, true);
  for (const step of pageEntries.get(p) ?? []) {
    Promise.resolve()
      .then(step)
      .catch(() => {});
  }
}

const TOAST_MS = 2200;
let toastTimer = null;

// Shows a message for 2.2 s. A newer message gets its full time: the timer of the one it replaced
// would otherwise take it away early.
export function toast(msg) {
  const el = $('toast');
  el.textContent = String(msg);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), TOAST_MS);
}

// Puts text on the clipboard and says so only once the clipboard took it.
export async function copyToClipboard(text, message) {
  try {
    await navigator.clipboard.writeText(String(text));
  } catch (e) {
    toast(`Could not copy: ${errText(e)}`);
    return false;
  }
  toast(message);
  return true;
}

// Stores one preference. The cache changes at once, so every reader sees the new value even
// while (or if) the store fails.
export async function saveSetting(key, value) {
  const text = String(value);
  SET[key] = text;
  try {
    await invoke('settings_set', { key, value: text });
  } catch (e) {
    toast(`Could not save: ${errText(e)}`);
  }
}

export async function loadSettings() {
  try {
    replaceCache(await invoke('settings_all', {}));
  } catch {
    replaceCache({});
  }
  applySettings();
}

// The stored sidebar preference last applied (null before the first): the sidebar follows the
// preference when it changes, and is otherwise left as the user (or a narrow start) set it.
let appliedSide = null;

export function applySettings() {
  applyTheme(setVal('ui.theme'));
  const stored = setBool('ui.sidebar_collapsed');
  if (stored === appliedSide) return;
  const starting = appliedSide === null;
  appliedSide = stored;
  setSide(starting ? sideStartsCollapsed(stored, window.innerWidth) : stored, true);
}

// A theme the style sheet does not know falls back to navy through the root's colours; the
// footer select then shows no option.
export function applyTheme(t) {
  document.body.dataset.theme = t;
  const sel = $('themeSel');
  if (sel) sel.value = t;
}

// A window made narrower than a narrow start folds the sidebar as that start does, without storing
// it; made wide again, it shows the stored choice. Between two crossings the user's own toggle
// holds.
let wasNarrow = null;
function narrowWindow() {
  return window.innerWidth < NARROW_WINDOW;
}
export function followWindowWidth() {
  const narrow = narrowWindow();
  if (wasNarrow === null || narrow === wasNarrow) {
    wasNarrow = narrow;
    return;
  }
  wasNarrow = narrow;
  setSide(sideStartsCollapsed(setBool('ui.sidebar_collapsed'), window.innerWidth), true);
}

// `silent`: the sidebar changes and the stored choice stays. In a narrow window every fold and
// opening is silent: the window, not the person, decides there, so none of it is a preference.
export function setSide(collapsed, silent) {
  document.body.classList.toggle('side-collapsed', collapsed);
  $('sideToggle').textContent = collapsed ? '›' : '‹';
  if (silent || narrowWindow()) return;
  appliedSide = collapsed;
  saveSetting('ui.sidebar_collapsed', collapsed ? '1' : '0');
}

function sideCollapsed() {
  return document.body.classList.contains('side-collapsed');
}

// The public web site; legal pages and downloads are opened there in the system's browser.
const SITE_ORIGIN = 'https://brindlecove.app';

export function siteUrl(path) {
  return SITE_ORIGIN + path;
}

export function openSite(path) {
  invoke('open_url', { url: siteUrl(path) }).catch(() => {});
}

// Enter in the input clicks the button (a disabled button ignores it). Nothing when the input
// is absent.
export function enterTo(inputId, btnId) {
  const input = $(inputId);
  if (!input) return;
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    $(btnId)?.click();
  });
}

const ENTER_PAIRS = [
  ['ticketIn', 'recvBtn'],
  ['nameIn', 'recvBtn'],
  ['scanCode', 'scanBtn'],
  ['dCode', 'dPairBtn'],
  ['devNameInput', 'devNameBtn'],
  ['cId', 'cAddBtn'],
  ['cName', 'cAddBtn'],
  ['contactHandle', 'contactHandleBtn'],
  ['accountHandle', 'accountCreateBtn'],
  ['accountJoinCode', 'accountJoinBtn'],
  ['accountRecoveryInput', 'accountRecoverBtn'],
];

// Opens the receive folder in the file manager.
export async function openReceivedFiles() {
  show('manager');
  if (hooks.mgrInit) await hooks.mgrInit();
  let dir;
  try {
    dir = await invoke('default_download_dir', {});
  } catch {
    dir = state.downloadDir;
  }
  if (dir) {
    state.downloadDir = dir;
    hooks.openManagerDir?.(dir);
  }
  for (const el of document.querySelectorAll('nav .active, .more-menu .active')) el.classList.remove('active');
  $('nav-received')?.classList.add('active');
}

const read = (key) => setVal(key);

const ACTION_EFFECTS = {
  'nav.contacts': () => show('contacts'),
  'nav.send': () => show('send'),
  'nav.recv': () => show('recv'),
  'nav.manager': () => show('manager'),
  'nav.photos': () => show('photos'),
  'nav.settings': () => show('settings'),
  'ui.sidebar': () => setSide(!sideCollapsed(), false),
  'fm.up': () => managerOnly('fm.up'),
  'fm.other': () => managerOnly('fm.other'),
  'fm.refresh': () => managerOnly('fm.refresh'),
};

function managerOnly(id) {
  if (state.curPage === 'manager') hooks.managerAction[id]?.();
}

function isTyping(target) {
  if (!(target instanceof Element)) return false;
  return target.matches('input, textarea, select') || target.isContentEditable;
}

// Starts rebinding an action, or ends it when that action is the one being captured.
export function toggleCapture(actionId) {
  state.capturing = state.capturing === actionId ? null : actionId;
  hooks.renderKeys?.();
}

// One listener both captures new bindings and dispatches shortcuts, so a press is never both.
async function onKeyDown(e) {
  // Behind the app lock nothing may act: no shortcut, no rebinding.
  if ($('appLock')?.classList.contains('show')) return;
  const typing = isTyping(e.target);
  if (state.capturing) {
    e.preventDefault();
    if (e.key === 'Escape') {
      state.capturing = null;
      hooks.renderKeys?.();
      return;
    }
    const combo = keyOf(e);
    if (!combo) return;
    const taken = conflictFor(state.capturing, combo, read);
    if (taken) {
      toast(conflictMessage(combo, taken));
      return;
    }
    const id = state.capturing;
    state.capturing = null;
    await saveSetting(overrideKey(id), combo);
    hooks.renderKeys?.();
    return;
  }
  if (typing) return;
  const combo = keyOf(e);
  if (!combo) return;
  const action = actionFor(combo, read);
  if (!action) return;
  e.preventDefault();
  ACTION_EFFECTS[action.id]();
}

// Stores an empty override for every action in table order, then redraws.
export async function resetShortcuts() {
  for (const action of ACTIONS) await saveSetting(overrideKey(action.id), '');
  state.capturing = null;
  hooks.renderKeys?.();
  toast('Shortcuts reset to defaults.');
}

export function currentBinding(action) {
  return bindingFor(action, read);
}

// Wires the frame's own controls. Runs once at load.
export function installShell() {
  document.addEventListener('keydown', onKeyDown);
  followWindowWidth();
  window.addEventListener('resize', followWindowWidth);

  $('sideToggle').addEventListener('click', () => setSide(!sideCollapsed(), false));
  $('moreToggle').addEventListener('click', () => $('moreMenu').classList.toggle('open'));
  for (const btn of document.querySelectorAll('[data-show]')) {
    btn.addEventListener('click', () => show(btn.dataset.show));
  }
  $('nav-received').addEventListener('click', () => openReceivedFiles());

  $('themeSel').addEventListener('change', async (e) => {
    await saveSetting('ui.theme', e.target.value);
    applySettings();
    hooks.renderSettings?.();
  });

  for (const [id, path] of [
    ['lnkTerms', '/terms'],
    ['lnkPrivacy', '/privacy'],
  ]) {
    $(id).addEventListener('click', (e) => {
      e.preventDefault();
      openSite(path);
    });
  }

  for (const [input, button] of ENTER_PAIRS) enterTo(input, button);
}
