// What the page does between loading and being ready, and the sidebar parts that report the
// application's state: the app lock, this device's name, the version line with its update notice,
// the Warp switch and the plan badge.
import { appVersion, invoke } from './bridge.js';
import { $, h } from './dom.js';
import { errText } from './format.js';
import { setBool, setInt } from './prefs.js';
import { hooks, loadSettings, openSite, toast } from './shell.js';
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

function showLock() {
  $('appLock').classList.add('show');
}

// Asks the system to confirm the user. Yes hides the lock; a no or an error leaves it up.
export async function verifyDesktopLock() {
  try {
    if (await invoke('app_lock_verify', {})) {
      $('appLock').classList.remove('show');
      lastDesktopActivity = Date.now();
      return true;
    }
  } catch (e) {
    toast(`Account password check is unavailable: ${errText(e)}`);
  }
  showLock();
  return false;
}

function installLock() {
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
    if (lockOnReturn({ lockOn: setBool('ui.app_lock'), minutes: setInt('ui.app_lock_minutes'), hiddenAt: desktopHiddenAt, now: Date.now() })) {
      showLock();
      verifyDesktopLock();
    }
  });
  setInterval(() => {
    const idle = lockOnIdle({
      lockOn: setBool('ui.app_lock'),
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
    el.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(String(id));
      } catch {
        // the toast still confirms; clipboard refusals are the web view's
      }
      toast('Diagnostic ID copied');
    });
  } catch {
    el.textContent = 'This computer';
    el.removeAttribute('title');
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

// The rest of start-up, which waits for an unlock when the lock is on; runs once per page life.
export async function finishDesktopInit() {
  if (desktopInitDone) return;
  desktopInitDone = true;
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
}

export async function startDesktop() {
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
