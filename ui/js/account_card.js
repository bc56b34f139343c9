// The account card of the Devices page (`accountCard`): the handle and its editor, the device
// invitation with its QR code, short code and countdown, the backup code, and before an account
// exists a short form that creates one; plus joining and recovering in the advanced fold.
//
// Every text from the service (handles, device names) is set as text; the only markup put in is
// the QR image, which the program draws itself from the invitation text.
import { invoke } from './bridge.js';
import { $, fill, fillCode, h } from './dom.js';
import { errText } from './format.js';
import { bindHandleCheck, handleShapeValid } from './handles.js';
import { deviceCountText, inviteStatusText } from './people_rules.js';
import { devicesState, drawQr } from './devices_page.js';
import { copyToClipboard, enterTo, hooks, toast } from './shell.js';

const INVITE_POLL_MS = 1500;
let accountInviteTimer = null;
let inviteDeadline = 0;
let handleCheck = () => {};

function field(id, placeholder, extra = {}) {
  return h('input', { type: 'text', id, placeholder, autocomplete: 'off', spellcheck: 'false', ...extra });
}

function button(id, text, cls = 'btn sec') {
  return h('button', { type: 'button', id, class: cls }, text);
}

function build() {
  const card = $('accountCard');
  if (!card || $('accountLinked')) return false;
  card.className = 'card account-card';
  fill(
    card,
    h('div', { id: 'accountLinked', hidden: true },
      h('h3', {}, 'Your Brindlecove'),
      h('div', { class: 'row' },
        h('b', { id: 'accountHandleLabel' }),
        h('span', { class: 'hint account-count', id: 'accountDeviceCount' }),
        button('accountHandleEditBtn', 'Change handle', 'btn sec small'),
        button('syncDevBtn', 'Refresh'),
      ),
      h('div', { class: 'account-edit', id: 'accountHandleEditBox', hidden: true },
        h('div', { class: 'row' },
          h('b', {}, '@'),
          field('accountHandleEdit', 'your-handle', { maxlength: 32, autocapitalize: 'none' }),
          h('button', { type: 'button', id: 'accountHandleSaveBtn', class: 'btn', disabled: true }, 'Save'),
        ),
        h('div', { class: 'hint', id: 'accountHandleEditStatus' }, 'Handles can be changed once every seven days.'),
      ),
      h('div', { class: 'hint' }, 'On the new device choose ', h('b', {}, 'I already use Brindlecove'), ', then scan or enter the code below.'),
      h('div', { class: 'row account-invite-row' }, button('accountInviteBtn', 'Show device code', 'btn')),
    ),
    h('div', { id: 'accountNew' },
      h('h3', {}, 'Finish setup first'),
      h('div', { class: 'hint' }, 'Brindlecove needs your name before another device can be linked.'),
      h('div', { class: 'row account-new-row' }, field('accountHandle', 'Your Brindlecove name', { maxlength: 32 }), button('accountCreateBtn', 'Continue', 'btn')),
    ),
    h('div', { class: 'qr-box', id: 'accountQrBox', hidden: true },
      h('div', { class: 'qr-tile', id: 'accountQrImg' }),
      h('div', { class: 'hint' }, 'Scan with Brindlecove on the new phone'),
      h('div', { class: 'hint' }, 'No camera? Type this on the new computer:'),
      h('div', { class: 'invite-code', id: 'accountInviteCode' }, '----'),
      h('div', { class: 'hint', id: 'accountQrStatus' }, 'Valid for five minutes and one device.'),
      h('div', { class: 'row qr-buttons' }, button('accountInviteCopy', 'Copy invitation'), button('accountInviteDone', 'Done')),
      h('input', { type: 'text', id: 'accountInvitePayload', readonly: true, hidden: true }),
    ),
    h('div', { class: 'account-recovery', id: 'accountRecoveryBox', hidden: true },
      h('b', {}, 'Backup code'),
      h('div', { class: 'hint' }, 'Keep it private. It restores your Brindlecove identity if every device is lost.'),
      h('div', { class: 'row' }, h('div', { id: 'accountRecoveryCode', class: 'recovery-code' }), button('accountRecoveryCopy', 'Copy')),
    ),
    h('div', { class: 'hint', id: 'accountStatus' }),
  );
  const advanced = $('devAdvanced');
  if (advanced) {
    advanced.append(
      h('div', { class: 'row account-join-row' }, field('accountJoinCode', 'Device invitation'), button('accountJoinBtn', 'Join')),
      h('div', { class: 'row account-recover-row' }, field('accountRecoveryInput', 'Backup code'), button('accountRecoverBtn', 'Recover')),
    );
  }
  return true;
}

// Draws the card for a profile (or the cached record) or for no account (null).
export function renderAccount(profile) {
  devicesState.currentAccount = profile ?? null;
  if (!$('accountLinked')) return;
  const linked = Boolean(profile);
  $('accountLinked').hidden = !linked;
  $('accountNew').hidden = linked;
  if (linked) {
    $('accountHandleLabel').textContent = `@${profile.handle}`;
    $('accountDeviceCount').textContent = Array.isArray(profile.devices) ? `· ${deviceCountText(profile.devices.length)}` : '';
    $('accountStatus').textContent = 'Ready';
  } else {
    $('accountDeviceCount').textContent = '';
    $('accountStatus').textContent = '';
  }
}

export async function refreshAccount(quiet) {
  try {
    const cached = await invoke('account_cached', {});
    if (!cached) {
      renderAccount(null);
      return null;
    }
    const profile = await invoke('account_profile', {});
    renderAccount(profile);
    hooks.loadDevices?.();
    return profile;
  } catch (e) {
    if (!quiet) toast(`Could not refresh account — ${errText(e)}`);
    let cached = null;
    try {
      cached = await invoke('account_cached', {});
    } catch {
      cached = null;
    }
    renderAccount(cached);
    return cached;
  }
}

export function showRecoveryCode(code) {
  if (!$('accountRecoveryBox')) return;
  fillCode($('accountRecoveryCode'), code);
  $('accountRecoveryBox').hidden = false;
}

function stopInvitePoll() {
  if (accountInviteTimer) clearInterval(accountInviteTimer);
  accountInviteTimer = null;
}

async function pollInvite() {
  const left = Math.round((inviteDeadline - Date.now()) / 1000);
  if (left <= 0) {
    stopInvitePoll();
    $('accountQrStatus').textContent = 'Expired — close this and create a new invitation.';
    return;
  }
  $('accountQrStatus').textContent = inviteStatusText(left);
  let joined = null;
  try {
    joined = await invoke('account_invite_status', { payload: $('accountInvitePayload').value });
  } catch {
    return;  // the poll goes on
  }
  if (!joined || !accountInviteTimer) return;
  stopInvitePoll();
  $('accountQrStatus').textContent = `✓ ${joined.name} joined`;
  // The invitation is spent: its code, QR and copy button leave the screen, as a pairing code's
  // do once it paired, and the toast says who joined.
  $('accountQrBox').hidden = true;
  toast(`✓ ${joined.name} joined your account`);
  refreshAccount(true);
}

async function showInvite() {
  const btn = $('accountInviteBtn');
  btn.disabled = true;
  btn.textContent = 'Opening…';
  try {
    const invite = await invoke('account_invite', {});
    drawQr($('accountQrImg'), invite.qr_svg);
    $('accountInvitePayload').value = String(invite.payload ?? '');
    $('accountInviteCode').textContent = invite.code ? String(invite.code) : 'SCAN QR';
    $('accountQrBox').hidden = false;
    $('accountQrStatus').textContent = 'Waiting for one device · valid for 5:00';
    stopInvitePoll();
    inviteDeadline = Number(invite.expires_at) * 1000;
    accountInviteTimer = setInterval(pollInvite, INVITE_POLL_MS);
  } catch (e) {
    toast(errText(e));
  }
  btn.disabled = false;
  btn.textContent = 'Show device code';
}

function toggleHandleEditor() {
  const box = $('accountHandleEditBox');
  box.hidden = !box.hidden;
  if (box.hidden || !devicesState.currentAccount) return;
  $('accountHandleEdit').value = String(devicesState.currentAccount.handle ?? '');
  handleCheck();
  $('accountHandleEdit').focus();
}

async function saveHandle() {
  const btn = $('accountHandleSaveBtn');
  const handle = $('accountHandleEdit').value.trim();
  if (!handleShapeValid(handle)) {
    toast('Choose a valid handle');
    return;
  }
  btn.disabled = true;
  btn.textContent = 'Saving…';
  try {
    const profile = await invoke('account_set_handle', { handle });
    renderAccount(profile);
    $('accountHandleEditBox').hidden = true;
    toast(`People can now find you as @${profile.handle}`);
    hooks.loadContacts?.();
  } catch (e) {
    toast(`Could not change handle: ${errText(e)}`);
  }
  btn.textContent = 'Save';
  handleCheck();
}

async function createHere() {
  const btn = $('accountCreateBtn');
  const handle = $('accountHandle').value.trim();
  if (!handle) {
    toast('Choose a handle first');
    return;
  }
  btn.disabled = true;
  btn.textContent = 'Creating…';
  try {
    const created = await invoke('account_create', { handle });
    renderAccount(created.profile);
    showRecoveryCode(created.recovery_code);
    toast('Account created — save the recovery code now');
    hooks.refreshPlanBadge?.();
  } catch (e) {
    toast(errText(e));
  }
  btn.disabled = false;
  btn.textContent = 'Continue';
}

async function enterAccount(inputId, btnId, busy, idle, command, key, emptyText, doneText) {
  const text = $(inputId).value.trim();
  if (!text) {
    toast(emptyText);
    return;
  }
  const btn = $(btnId);
  btn.disabled = true;
  btn.textContent = busy;
  try {
    const profile = await invoke(command, { [key]: text });
    $(inputId).value = '';
    renderAccount(profile);
    hooks.signedIn?.();
    hooks.loadDevices?.();
    toast(`${doneText}@${profile.handle}`);
  } catch (e) {
    toast(errText(e));
  }
  btn.disabled = false;
  btn.textContent = idle;
}

export function installAccountCard() {
  hooks.renderAccount = renderAccount;
  hooks.refreshAccount = refreshAccount;
  hooks.showRecoveryCode = showRecoveryCode;
  if (!build()) return;
  handleCheck = bindHandleCheck($('accountHandleEdit'), $('accountHandleEditStatus'), $('accountHandleSaveBtn'), () => devicesState.currentAccount?.handle ?? null);
  $('accountHandleEditBtn').addEventListener('click', toggleHandleEditor);
  $('accountHandleSaveBtn').addEventListener('click', saveHandle);
  $('syncDevBtn').addEventListener('click', async () => {
    const btn = $('syncDevBtn');
    btn.disabled = true;
    btn.textContent = 'Refreshing…';
    await refreshAccount(false);
    btn.disabled = false;
    btn.textContent = 'Refresh';
  });
  $('accountInviteBtn').addEventListener('click', showInvite);
  $('accountInviteCopy').addEventListener('click', () => copyToClipboard($('accountInvitePayload').value, 'Account invitation copied'));
  $('accountInviteDone').addEventListener('click', () => {
    stopInvitePoll();
    $('accountQrBox').hidden = true;
  });
  $('accountRecoveryCopy').addEventListener('click', () => copyToClipboard($('accountRecoveryCode').textContent, 'Recovery code copied — store it somewhere offline'));
  $('accountCreateBtn').addEventListener('click', createHere);
  $('accountJoinBtn')?.addEventListener('click', () =>
    enterAccount('accountJoinCode', 'accountJoinBtn', 'Joining…', 'Join', 'account_join', 'payload', 'Paste the invitation first', '✔ Joined '));
  $('accountRecoverBtn')?.addEventListener('click', () =>
    enterAccount('accountRecoveryInput', 'accountRecoverBtn', 'Recovering…', 'Recover', 'account_recover', 'recoveryCode', 'Enter the recovery code first', '✔ Recovered '));
  for (const [input, btn] of [
    ['accountHandle', 'accountCreateBtn'],
    ['accountJoinCode', 'accountJoinBtn'],
    ['accountRecoveryInput', 'accountRecoverBtn'],
  ]) {
    enterTo(input, btn);
  }
  renderAccount(null);
  refreshAccount(true);
}
