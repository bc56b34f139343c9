// The first-run welcome: create an account under a handle, link this computer to an existing
// account with a device code, or recover one with the backup code. Shown by checkWelcome when
// this installation has no account; the start-up sequence goes on behind it.
//
// After a create the overlay shows the backup code once (the pane welcomeBackup) before the
// user opens the application: a first-run user must see it at least once.
//
// An installation that still holds its account's key but no sign-in (its history was started
// afresh) is no first run: a new handle would fail there, since the installation belongs to that
// account. The welcome then opens on welcomeAgain, whose button signs in again with the key on
// this computer (the recovery its backup code would do), without putting that code on screen;
// the codes typed by hand stay one step away.
import { invoke } from './bridge.js';
import { $, fillCode, h } from './dom.js';
import { errText } from './format.js';
import { bindHandleCheck, cleanPublicHandle, handleShapeValid } from './handles.js';
import { copyToClipboard, hooks, show, toast } from './shell.js';

const PANES = ['welcomeStart', 'welcomeAgain', 'welcomeJoin', 'welcomeBackup'];
// The pane the welcome opened on, where the join pane's "Back" returns.
let firstPane = 'welcomeStart';
// The backup code of the key this installation holds, kept out of the page's fields.
let keptCode = null;
let welcomeHandleEdited = false;
let welcomeCheck = () => {};

function input(id, placeholder, extra = {}) {
  return h('input', { type: 'text', id, placeholder, autocomplete: 'off', ...extra });
}

function build() {
  if ($('welcome')) return;
  const overlay = h(
    'div',
    { id: 'welcome', hidden: true },
    h(
      'div',
      { class: 'welcome-card' },
      h('div', { class: 'welcome-sign' }, '⚡'),
      h(
        'div',
        { class: 'welcome-pane', id: 'welcomeStart' },
        h('h2', {}, 'Send files. That’s it.'),
        h('p', {}, 'Choose the public name people will use to find you. You can edit our suggestion before continuing.'),
        input('welcomeName', 'Your name', { maxlength: 64, autocomplete: 'name' }),
        h('div', { class: 'welcome-hint' }, 'People will find you as'),
        h(
          'div',
          { class: 'welcome-handle' },
          h('b', {}, '@'),
          input('welcomeHandle', 'your-handle', { maxlength: 32, autocapitalize: 'none', spellcheck: 'false' }),
        ),
        h('div', { id: 'welcomeHandleStatus', class: 'welcome-status' }, 'Enter your name to get a suggestion.'),
        h('button', { type: 'button', class: 'btn', id: 'welcomeCreate', disabled: true }, 'Continue'),
        h('button', { type: 'button', class: 'btn sec', id: 'welcomeExisting' }, 'I already use Brindlecove'),
      ),
      h(
        'div',
        { class: 'welcome-pane', id: 'welcomeAgain', hidden: true },
        h('h2', {}, 'Sign in again'),
        h('p', {}, 'This computer still holds the key of your Brindlecove account, but is no longer signed in to it: its history was started afresh. Sign in again to use your account here.'),
        h('button', { type: 'button', class: 'btn', id: 'welcomeAgainBtn' }, 'Sign in again'),
        h('button', { type: 'button', class: 'btn sec', id: 'welcomeAgainCodes' }, 'Use a code instead'),
      ),
      h(
        'div',
        { class: 'welcome-pane', id: 'welcomeJoin', hidden: true },
        h('h2', {}, 'Link this computer'),
        h('p', {}, 'On your existing device, open ', h('b', {}, 'Add device'), '. Enter the short code shown there.'),
        input('welcomeDeviceCode', 'XXXX-XXXX', { maxlength: 80, spellcheck: 'false' }),
        h('button', { type: 'button', class: 'btn', id: 'welcomeJoinBtn' }, 'Link this computer'),
        h('button', { type: 'button', class: 'btn sec', id: 'welcomeJoinBack' }, 'Back'),
        h(
          'details',
          { class: 'advanced' },
          h('summary', {}, 'Recover with a backup code'),
          input('welcomeRecoveryInput', 'Recovery code', { spellcheck: 'false' }),
          h('button', { type: 'button', class: 'btn sec', id: 'welcomeRecoverBtn' }, 'Recover'),
        ),
      ),
      h(
        'div',
        { class: 'welcome-pane', id: 'welcomeBackup', hidden: true },
        h('h2', { id: 'welcomeReadyTitle' }, 'You’re ready'),
        h('p', { id: 'welcomeReadyText' }, 'People can now find you on Brindlecove.'),
        h('p', {}, 'Keep this backup code somewhere private. It restores your identity if every device is lost.'),
        // The whole code, wrapped over lines: a one-line field would cut it off.
        h('div', { id: 'welcomeRecoveryCode', class: 'recovery-code' }),
        h('button', { type: 'button', class: 'btn sec', id: 'welcomeRecoveryCopy' }, 'Copy backup code'),
        h('button', { type: 'button', class: 'btn', id: 'welcomeDone' }, 'Open Brindlecove'),
      ),
    ),
  );
  document.body.append(overlay);
}

export function welcomePane(id) {
  for (const pane of PANES) $(pane).hidden = pane !== id;
}

function hideWelcome() {
  $('welcome').hidden = true;
}

export async function checkWelcome() {
  let account = null;
  try {
    account = await invoke('account_cached', {});
  } catch {
    account = null;
  }
  if (account) {
    hideWelcome();
    return;
  }
  // The recovery code of the account key this installation holds, if any (a failure counts as
  // none: the first-run welcome).
  let code = null;
  try {
    code = await invoke('account_recovery_code', {});
  } catch {
    code = null;
  }
  keptCode = code ? String(code) : null;
  firstPane = keptCode ? 'welcomeAgain' : 'welcomeStart';
  welcomePane(firstPane);
  $('welcome').hidden = false;
}

// The account's way back: the recovery its backup code does, with the code of the key on disk.
function signInAgain() {
  if (!keptCode) return welcomePane('welcomeJoin');
  return enter('welcomeAgainBtn', 'Signing in…', 'Sign in again', 'account_recover', { recoveryCode: keptCode }, 'Signed in again', 'Could not sign in again: ');
}

// Loads what an account changes behind the overlay.
async function afterAccount() {
  if (hooks.loadDevices) await hooks.loadDevices();
  if (hooks.loadContacts) await hooks.loadContacts();
}

async function create() {
  const btn = $('welcomeCreate');
  const handle = $('welcomeHandle').value.trim();
  if (!handleShapeValid(handle)) {
    toast('Choose a valid Brindlecove handle');
    return;
  }
  btn.disabled = true;
  btn.textContent = 'Setting up…';
  let created = null;
  try {
    created = await invoke('account_create', { handle });
  } catch (e) {
    toast(`Could not finish setup: ${errText(e)}`);
  }
  if (created) {
    try {
      hooks.renderAccount?.(created.profile);
      hooks.showRecoveryCode?.(created.recovery_code);
      fillCode($('welcomeRecoveryCode'), created.recovery_code);
      welcomePane('welcomeBackup');
      await afterAccount();
      toast(`You are @${created.profile.handle} - Brindlecove is ready`);
      hooks.refreshPlanBadge?.();
    } catch (e) {
      toast(`Could not finish setup: ${errText(e)}`);
    }
  }
  btn.textContent = 'Continue';
  welcomeCheck();
}

async function enter(btnId, busyText, idleText, command, args, doneText, failText) {
  const btn = $(btnId);
  btn.disabled = true;
  btn.textContent = busyText;
  try {
    const profile = await invoke(command, args);
    hooks.renderAccount?.(profile);
    hooks.signedIn?.();
    hideWelcome();
    await afterAccount();
    toast(doneText);
  } catch (e) {
    toast(`${failText}${errText(e)}`);
  }
  btn.disabled = false;
  btn.textContent = idleText;
}

function join() {
  const payload = $('welcomeDeviceCode').value.trim();
  if (!payload) {
    toast('Enter the code from your other device');
    return;
  }
  return enter('welcomeJoinBtn', 'Linking…', 'Link this computer', 'account_join', { payload }, 'This computer is ready', 'That code did not work: ');
}

function recover() {
  const recoveryCode = $('welcomeRecoveryInput').value.trim();
  if (!recoveryCode) {
    toast('Enter your backup code');
    return;
  }
  return enter('welcomeRecoverBtn', 'Recovering…', 'Recover', 'account_recover', { recoveryCode }, 'Brindlecove restored', 'Recovery failed: ');
}

export function installWelcome() {
  build();
  welcomeCheck = bindHandleCheck($('welcomeHandle'), $('welcomeHandleStatus'), $('welcomeCreate'));
  $('welcomeHandle').addEventListener('keydown', () => {
    welcomeHandleEdited = true;
  });
  $('welcomeName').addEventListener('input', () => {
    if (welcomeHandleEdited) return;
    $('welcomeHandle').value = cleanPublicHandle($('welcomeName').value);
    welcomeCheck();
  });
  $('welcomeExisting').addEventListener('click', () => welcomePane('welcomeJoin'));
  $('welcomeJoinBack').addEventListener('click', () => welcomePane(firstPane));
  $('welcomeAgainBtn').addEventListener('click', signInAgain);
  $('welcomeAgainCodes').addEventListener('click', () => welcomePane('welcomeJoin'));
  $('welcomeCreate').addEventListener('click', create);
  $('welcomeJoinBtn').addEventListener('click', join);
  $('welcomeRecoverBtn').addEventListener('click', recover);
  $('welcomeRecoveryCopy').addEventListener('click', () => copyToClipboard($('welcomeRecoveryCode').textContent, 'Backup code copied'));
  $('welcomeDone').addEventListener('click', () => {
    hideWelcome();
    show('contacts');
    toast('Brindlecove is ready');
  });
  hooks.checkWelcome = checkWelcome;
}
