// When the app lock closes over the page. Pure decisions on times in milliseconds, so the minute
// boundaries can be tested without waiting.
const MINUTE_MS = 60000;

// On the page's return from hidden: lock (and ask at once) when the lock is on and either it locks
// immediately or at least the chosen minutes passed since the page was hidden.
export function lockOnReturn({ lockOn, minutes, hiddenAt, now }) {
  if (!lockOn) return false;
  return minutes === 0 || now - hiddenAt >= minutes * MINUTE_MS;
}

// On the inactivity timer's tick: lock (without asking) when the lock is on, the page is visible
// and unlocked, the lock does not act immediately, and the chosen minutes passed since the last
// input.
export function lockOnIdle({ lockOn, minutes, hidden, locked, lastActivity, now }) {
  if (!lockOn || hidden || locked) return false;
  return minutes > 0 && now - lastActivity >= minutes * MINUTE_MS;
}

// The Warp statistic: "33% already known", or empty when Warp is off or nothing was counted.
export function warpStatText(info) {
  if (!info?.on || !(Number(info.total) > 0)) return '';
  return `${Math.round((100 * Number(info.known)) / Number(info.total))}% already known`;
}

// The plan badge: "· Pro plan · 1 link live", "· Free plan · 0 links live".
export function planBadgeText(info) {
  const plan = info?.plan ? String(info.plan) : 'free';
  const n = Number(info?.usage?.live_links ?? 0) || 0;
  return `· ${plan.charAt(0).toUpperCase()}${plan.slice(1)} plan · ${n} link${n === 1 ? '' : 's'} live`;
}

// The toast after a change of the Warp switch. Only an answer of true means the program stored
// it; anything else (false, a refusal) must not read as the new state.
export function warpToast(on, answer) {
  if (answer !== true) return 'Could not change Warp — the setting was not saved.';
  return on ? 'Warp beta ON — transfers feed your tallowfen store.' : 'Warp off — fully classic.';
}

// Below this width of the window the open sidebar leaves the wide pages (file manager, gallery,
// Settings) too little room.
export const NARROW_WINDOW = 900;

// Whether the sidebar starts collapsed: as stored, and always in a narrow window (without storing
// that, so a wider window later starts as the user chose).
export const sideStartsCollapsed = (stored, windowWidth) => stored || windowWidth < NARROW_WINDOW;
