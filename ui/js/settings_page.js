// The Settings page (one row per SETTINGS entry, written at once), its keyboard-shortcut list,
// and the About page. Both are drawn afresh each time they are shown.
import { ACTIONS } from './actions.js';
import { invoke } from './bridge.js';
import { $, fill, h } from './dom.js';
import { errText } from './format.js';
import { SET, clampIntInput, setVal } from './prefs.js';
import { SETTINGS, intBounds } from './settings_table.js';
import { applySettings, currentBinding, hooks, onPageEnter, resetShortcuts, saveSetting, toast, toggleCapture } from './shell.js';
import { NO_USER_CHECK, checkUser, userCheckMissing } from './startup.js';
import { state } from './state.js';
import { latestQuestion } from './latest.js';

// Shown when neither a stored folder nor the one start-up read is known.
const DEFAULT_DIR_TEXT = 'Downloads/Brindlecove (default)';

export function renderSettings() {
  const body = $('setBody');
  if (!body) return;
  fill(body, SETTINGS.map((row) => (row.group ? h('h3', { class: 'setgroup' }, row.group) : row.info === 'vault_key' ? vaultKeyRow(row) : settingRow(row))));
  fillVaultKey();
}

// How the vault key is protected, by the store its key file names (about_status `vault_key`).
// Where no keyring answered, the key that opens the vault lies in a file in the home folder:
// the person is told plainly what a copy of that folder gives away.
export const VAULT_KEY_TEXTS = {
  keyring: 'Protected by the system keyring (Secret Service).',
  file:
    'Kept in a file readable only by your user (no system keyring answered). Anyone with a copy ' +
    'of your home folder can open the vault.',
  none: 'No vault key yet.',
  unknown: 'The vault key file could not be read, so its protection is not known.',
};

export function vaultKeyText(store) {
  return Object.hasOwn(VAULT_KEY_TEXTS, store) ? VAULT_KEY_TEXTS[store] : VAULT_KEY_TEXTS.unknown;
}

function vaultKeyRow(row) {
  return h(
    'div',
    { class: 'setrow', 'data-info': 'vault_key' },
    h('div', { class: 'setlab' }, h('div', { class: 'setname' }, row.label), h('div', { class: 'sethint', id: 'vaultKeyText' }, 'Reading…')),
  );
}

// Filled once the program answers; a refusal is shown as it came.
// The settings are drawn anew (on each visit, a change): only the newest reading is written.
const vaultReads = latestQuestion();

async function fillVaultKey() {
  const current = vaultReads.ask();
  let text;
  try {
    text = vaultKeyText((await invoke('about_status', {})).vault_key);
  } catch (e) {
    text = `Could not read how the vault key is protected: ${errText(e)}`;
  }
  const line = $('vaultKeyText');
  if (line && current()) line.textContent = text;
}

function settingRow(row) {
  return h(
    'div',
    { class: 'setrow', 'data-key': row.key },
    h(
      'div',
      { class: 'setlab' },
      h('div', { class: 'setname' }, row.label),
      row.hint ? h('div', { class: 'sethint' }, row.hint) : null,
      row.key === 'ui.app_lock' ? lockOffLine() : null,
    ),
    h('div', { class: 'setctl' }, control(row)),
  );
}

// Why the lock stays off, for as long as this computer has no check (the toast alone is gone in
// two seconds); empty until a check was tried.
export const LOCK_OFF_TEXT = `The lock stays off: ${NO_USER_CHECK} (the PAM service file /etc/pam.d/brindlecove is missing).`;

function lockOffLine() {
  return h('div', { class: 'sethint lock-off', id: 'lockOffWhy', hidden: !userCheckMissing() }, LOCK_OFF_TEXT);
}

function control(row) {
  switch (row.type) {
    case 'bool':
      return boolControl(row);
    case 'choice':
      return choiceControl(row);
    case 'dir':
      return dirControl(row);
    default:
      return fieldControl(row);
  }
}

function boolControl(row) {
  const sw = h('button', { type: 'button', class: 'tsw', role: 'switch' }, h('span', { class: 'knob' }));
  const paint = (on) => {
    sw.classList.toggle('on', on);
    sw.setAttribute('aria-checked', on ? 'true' : 'false');
  };
  paint(setVal(row.key) === '1');
  sw.addEventListener('click', async () => {
    const next = !sw.classList.contains('on');
    // Turning the lock on or off both need the user's own confirmation. Without any check on this
    // computer the lock could never be lifted again, so it can only be turned off.
    if (row.key === 'ui.app_lock') {
      const answer = await checkUser(next ? 'lock_on' : 'lock_off');
      const why = $('lockOffWhy');
      if (why) why.hidden = answer !== 'none';
      if (answer === 'no' || (answer === 'none' && next)) return;
    }
    paint(next);
    await saveSetting(row.key, next ? '1' : '0');
    applySettings();
  });
  return sw;
}

function choiceControl(row) {
  const sel = h('select', {}, row.choices.map(([value, label]) => h('option', { value }, label)));
  // A stored value that is none of the choices leaves no option selected.
  sel.value = setVal(row.key);
  sel.addEventListener('change', async () => {
    await saveSetting(row.key, sel.value);
    applySettings();
    if (row.key === 'ui.history_archive_days') hooks.loadHistory?.();
  });
  return sel;
}

function showDownloadDir(text, folderText) {
  state.downloadDir = text;
  const lbl = $('dirLbl');
  if (lbl) lbl.textContent = text;
  folderText.textContent = text;
}

function dirControl(row) {
  const folderText = h('span', { class: 'sethint dirtext' }, SET[row.key] || state.downloadDir || DEFAULT_DIR_TEXT);
  const choose = async () => {
    let picked = null;
    try {
      picked = await invoke('pick_folder', {});
    } catch {
      return;
    }
    if (!picked) return;
    await saveSetting(row.key, picked);
    showDownloadDir(picked, folderText);
    toast('Received files will now be saved there.');
  };
  const open = () =>
    invoke('open_download_dir', {}).catch((e) => toast(`Could not open folder: ${errText(e)}`));
  const useDefault = async () => {
    await saveSetting(row.key, '');
    let dir = state.downloadDir;
    try {
      dir = await invoke('default_download_dir', {});
    } catch {
      // the command never fails; keep what is known if the shell does
    }
    showDownloadDir(dir, folderText);
    toast('Using Downloads/Brindlecove.');
  };
  return h(
    'div',
    { class: 'dirgroup' },
    folderText,
    h('button', { type: 'button', class: 'pbtn', 'data-act': 'choose', onclick: choose }, 'Choose…'),
    h('button', { type: 'button', class: 'pbtn', 'data-act': 'open', onclick: open }, 'Open folder'),
    h('button', { type: 'button', class: 'pbtn', 'data-act': 'default', onclick: useDefault }, 'Use default'),
  );
}

function fieldControl(row) {
  const isInt = row.type === 'int';
  const attrs = { class: 'setfield', value: setVal(row.key) };
  if (isInt) Object.assign(attrs, { type: 'number', step: 1, ...intBounds(row) });
  else attrs.type = 'text';
  const field = h('input', attrs);
  field.addEventListener('change', async () => {
    let value = field.value.trim();
    if (isInt) {
      value = String(clampIntInput(row, value));
      field.value = value;
    }
    await saveSetting(row.key, value);
  });
  return field;
}

export function renderKeys() {
  const body = $('keyBody');
  if (!body) return;
  fill(
    body,
    ACTIONS.map((action) =>
      h(
        'div',
        { class: 'setrow', 'data-action': action.id },
        h('div', { class: 'setlab' }, h('div', { class: 'setname' }, action.label)),
        h(
          'div',
          { class: 'setctl' },
          h(
            'button',
            { type: 'button', class: 'keycap', onclick: () => toggleCapture(action.id) },
            state.capturing === action.id ? 'press keys…' : currentBinding(action),
          ),
        ),
      ),
    ),
  );
}

// The wake-delivery state as About reports it; the first matching case wins.
export function wakeState(status) {
  if (!status.account_ready) {
    return {
      title: 'Device account required',
      text: 'Link this computer to a Brindlecove account before enabling wake delivery.',
      colour: '--bolt',
    };
  }
  if (status.wake_enabled) {
    return {
      title: 'Wake delivery enabled',
      text: 'This computer is polling for contact transfer requests while the tray process is running.',
      colour: '--green',
    };
  }
  if (status.wake_announced) {
    return {
      title: 'Wake delivery disabled by server',
      text: 'The VPS knows this feature but its operator has kept it disabled.',
      colour: '--bolt',
    };
  }
  return {
    title: 'Wake delivery waiting for VPS',
    text:
      'This server has not published the wake-delivery feature yet. Background consent prompts ' +
      'will not appear until the VPS rollout is complete.',
    colour: '--bolt',
  };
}

// The label/value rows of About.
export function aboutRows(status) {
  return [
    ['Version', status.version],
    ['Build', status.build],
    ['Platform', status.platform],
    ['Server', status.server],
    ['Device account', status.account_ready ? 'Ready' : 'Not linked'],
    ['Server advertises', status.latest_server_version ? status.latest_server_version : 'No version'],
    ['Vault key', vaultKeyText(status.vault_key)],
  ];
}

export async function renderAbout() {
  const body = $('aboutBody');
  fill(body, h('div', { class: 'empty' }, 'Reading runtime information…'));
  let status;
  try {
    status = await invoke('about_status', {});
  } catch (e) {
    fill(body, h('div', { class: 'card' }, h('h3', {}, 'Could not read runtime information'), h('div', { class: 'hint' }, errText(e))));
    return;
  }
  const wake = wakeState(status);
  const heading = h('h3', { class: 'wake-title' }, wake.title);
  heading.style.color = `var(${wake.colour})`;
  fill(
    body,
    h(
      'div',
      { class: 'card about-rows' },
      aboutRows(status).map(([label, value]) =>
        h('div', { class: 'setrow', 'data-about': label }, h('div', { class: 'setlab' }, h('div', { class: 'setname' }, label)), h('div', { class: 'aboutval' }, String(value ?? ''))),
      ),
    ),
    h('div', { class: 'card' }, heading, h('div', { class: 'wake-text' }, wake.text)),
    h('div', { class: 'hint' }, 'Device-to-device · End-to-end encrypted · No cloud file storage'),
  );
}

export function installSettingsPages() {
  hooks.renderSettings = renderSettings;
  hooks.renderKeys = renderKeys;
  onPageEnter('settings', () => {
    renderSettings();
    renderKeys();
  });
  onPageEnter('about', renderAbout);
  $('keysReset').addEventListener('click', () => resetShortcuts());
}
