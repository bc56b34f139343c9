// What the page does between loading and being ready, and the sidebar parts that report the
// application's state: the app lock, this device's name, the version line with its update notice,
// the Warp switch and the plan badge.
import { appVersion, invoke } from './bridge.js';
import { $, h } from './dom.js';
import { errText } from './format.js';
import { setBool, setInt } from './prefs.js';
import { copyToClipboard, hooks, loadSettings, openSite, toast } from './shell.js';
import { lockOnIdle, lockOnReturn, planBadgeText, warpStatText, warpToast } from './startup_rules.js';
import { state } from './state.js';

let desktopInitDone = false;
let updateNoticeShown = false;
let lastDesktopActivity = Date.now();
let desktopHiddenAt = 0;

const IDLE_TICK_MS = 15000;

function lockShown() {
  return $('appLock').classList.contains('show');
}

// The program's refusal when this computer has no password check at all (no PAM service for the
// program): then no Unlock could ever succeed, so the lock is left off instead of shutting the
// user out of their own page.
export const NO_USER_CHECK = 'password check is not configured for this Linux account';
let noUserCheck = false;

// Yes once this page life learned that the computer has no password check (Settings says so).
export const userCheckMissing = () => noUserCheck;

// The lock is in force: switched on, and a check exists to lift it.
function lockActive() {
  return setBool('ui.app_lock') && !noUserCheck;
}

// While the lock is up everything behind it is inert (no focus, no clicks, no text selection);
// only the lock and the toast stay live.
function setBehindInert(on) {
  for (const el of document.body.children) {
    if (el.id === 'appLock' || el.id === 'toast') continue;
    el.inert = on;
  }
}

function showLock() {
  setBehindInert(true);
  $('appLock').classList.add('show');
  if (document.activeElement && !$('appLock').contains(document.activeElement)) document.activeElement.blur?.();
}

function hideLock() {
  $('appLock').classList.remove('show');
  setBehindInert(false);
}

// Asks the system to confirm the user: 'yes', 'no' (refused, cancelled, or the check failed) or
// 'none' (this computer has no check). Yes hides the lock; a no leaves it up; none hides it too.
// `purpose` ('unlock', 'lock_on', 'lock_off') is what the system's prompt says it asks for.
export async function checkUser(purpose = 'unlock') {
  try {
    const verified = await invoke('app_lock_verify', { purpose });
    noUserCheck = false;
    if (verified) {
      hideLock();
      lastDesktopActivity = Date.now();
      return 'yes';
    }
  } catch (e) {
    const text = errText(e);
    toast(`Account password check is unavailable: ${text}`);
    if (text === NO_USER_CHECK) {
      noUserCheck = true;
      hideLock();
      return 'none';
    }
    noUserCheck = false;
  }
  showLock();
  return 'no';
}

// Yes when the page may open: the user was verified, or there is no check to lock with.
export async function verifyDesktopLock() {
  return (await checkUser()) !== 'no';
}

function installLock() {
  // No page key acts while the lock is shown. Listeners of pages behind it (the manager's F5,
  // F6 and Delete, the gallery's arrows) sit on the document, some on its capture phase; the
  // window's capture phase comes before all of them. The key's default (the Unlock button's
  // Enter, Tab between the lock's controls) still happens.
  window.addEventListener(
    'keydown',
    (e) => {
      if (lockShown()) e.stopImmediatePropagation();
    },
    true,
  );
  const touch = () => {
    lastDesktopActivity = Date.now();
  };
  document.addEventListener('pointerdown', touch, { passive: true, capture: true });
  document.addEventListener('keydown', touch, { passive: true, capture: true });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      desktopHiddenAt = Date.now();
      return;
    }
    if (lockOnReturn({ lockOn: lockActive(), minutes: setInt('ui.app_lock_minutes'), hiddenAt: desktopHiddenAt, now: Date.now() })) {
      showLock();
      verifyDesktopLock();
    }
  });
  setInterval(() => {
    const idle = lockOnIdle({
      lockOn: lockActive(),
      minutes: setInt('ui.app_lock_minutes'),
      hidden: document.hidden,
      locked: lockShown(),
      lastActivity: lastDesktopActivity,
      now: Date.now(),
    });
    if (idle) showLock();
  }, IDLE_TICK_MS);
  $('appUnlock').addEventListener('click', async () => {
    if (await verifyDesktopLock()) finishDesktopInit();
  });
}

export async function warpRefresh() {
  try {
    const info = await invoke('warp_info', {});
    $('warpChk').checked = Boolean(info.on);
    $('warpStat').textContent = warpStatText(info);
  } catch {
    // the switch and statistic keep what they showed
  }
}

function installWarp() {
  $('warpChk').addEventListener('change', async (e) => {
    const on = e.target.checked;
    let answer = false;
    try {
      answer = await invoke('warp_set', { on });
    } catch {
      answer = false;
    }
    toast(warpToast(on, answer));
    warpRefresh();
  });
}

export async function refreshPlanBadge() {
  try {
    $('planLbl').textContent = planBadgeText(await invoke('plan_info', {}));
  } catch {
    $('planLbl').textContent = '';
  }
}

async function showDevice() {
  const el = $('deviceId');
  try {
    const [id, name] = await Promise.all([invoke('device_id', {}), invoke('device_name', {})]);
    el.textContent = String(name);
    el.title = 'This computer · click to copy diagnostic ID';
    el.classList.add('copyable');
    el.addEventListener('click', () => copyToClipboard(id, 'Diagnostic ID copied'));
  } catch {
    el.textContent = 'This computer';
    el.removeAttribute('title');
  }
}

// The sidebar shows the stored name again (after a rename); on a failure it keeps what it showed.
export async function refreshDeviceName() {
  try {
    $('deviceId').textContent = String(await invoke('device_name', {}));
  } catch {
    // the next start reads it again
  }
}

async function showVersion() {
  let cur;
  try {
    cur = await appVersion();
  } catch {
    return;
  }
  $('verLbl').textContent = `Brindlecove ${cur}`;
  if (updateNoticeShown) return;
  let newer;
  try {
    newer = await invoke('update_check', { current: String(cur) });
  } catch {
    return;
  }
  if (!newer || updateNoticeShown) return;
  updateNoticeShown = true;
  $('verLine').after(
    h('div', { id: 'updateNotice', class: 'update-notice', onclick: () => openSite('/#download') }, `⬆ Update available: ${newer} — click to download`),
  );
}

// The words of the engine's notice of a history started afresh about signing in, and what they
// become once this computer is signed in again.
const SIGN_IN_AGAIN = ', and you may need to sign in again.';
const SIGNED_IN_AGAIN = '; this computer is signed in to its account again.';

// What the engine kept to tell the user at this start (a damaged database it set aside and
// started afresh): each in a banner over the page (and over the first-run welcome, which such a
// start may show) until dismissed. The engine answers each notice once, so a reload of the page
// does not show it again.
async function showStartupNotices() {
  let notices;
  try {
    notices = await invoke('startup_notices', {});
  } catch {
    return;
  }
  if (!Array.isArray(notices) || notices.length === 0) return;
  const bar = h('div', { id: 'startupNotices' });
  for (const text of notices) {
    const words = h('span', {}, String(text));
    // A history started afresh may have signed this computer out; once it is signed in again
    // (the welcome's "Sign in again", or joining or recovering), the notice says so instead.
    if (String(text).includes(SIGN_IN_AGAIN)) {
      hooks.signedIn = () => {
        words.textContent = String(text).replace(SIGN_IN_AGAIN, SIGNED_IN_AGAIN);
      };
    }
    const banner = h(
      'div',
      { class: 'startup-notice', role: 'alert' },
      words,
      h('button', {
        type: 'button',
        class: 'btn sec',
        onclick: () => {
          banner.remove();
          if (!bar.childElementCount) bar.remove();
        },
      }, 'Dismiss'),
    );
    bar.append(banner);
  }
  document.body.append(bar);
}

// The rest of start-up, which waits for an unlock when the lock is on; runs once per page life.
export async function finishDesktopInit() {
  if (desktopInitDone) return;
  desktopInitDone = true;
  if (hooks.checkWelcome) await hooks.checkWelcome();
  await showDevice();
  try {
    state.downloadDir = await invoke('default_download_dir', {});
    const lbl = $('dirLbl');
    if (lbl) lbl.textContent = state.downloadDir;
  } catch {
    // keeps the empty folder text; the command itself never fails
  }
  if (hooks.loadHistory) await hooks.loadHistory();
  if (hooks.loadContacts) await hooks.loadContacts();
  await showVersion();
  refreshPlanBadge();
  await showStartupNotices();
}

export async function startDesktop() {
  hooks.refreshPlanBadge = refreshPlanBadge;
  installLock();
  installWarp();
  warpRefresh();
  await loadSettings();
  if (setBool('ui.app_lock')) {
    showLock();
    if (!(await verifyDesktopLock())) return;
  }
  await finishDesktopInit();
}
