// The Devices page ("Add device"): this computer's name, pairing with a code shown as QR or
// pasted, adding a device by id, and "Your devices" with its refresh. The account card is drawn
// into `accountCard` by the account's own module; this page leaves that box empty.
//
// Every name that reaches the page from another device (pairing answers, profile names, the
// device list) is set as text; the only markup put in is the QR image, which the program draws
// itself from the code text.
import { invoke } from './bridge.js';
import { $, fill, h } from './dom.js';
import { ago, errText } from './format.js';
import { deviceMeta, foreignAccountOf, foreignDeviceMeta, pairedText, qrTtlText, refreshNamesText, secondsLeft } from './devices_rules.js';
import { copyToClipboard, enterTo, hooks, onPageEnter, toast } from './shell.js';
import { refreshDeviceName } from './startup.js';
import { armConfirm } from './widgets.js';
import { latestQuestion } from './latest.js';
import { keepAge } from './ages.js';

const QR_TTL_SECS = 300;
const SAVED_MS = 1400;

// The account as last drawn (set by the account card), or null without one.
export const devicesState = { currentAccount: null };

let qrTimer = null;
let qrDeadline = 0;
let qrName = '';

function field(id, placeholder, extra = {}) {
  return h('input', { type: 'text', id, placeholder, autocomplete: 'off', spellcheck: 'false', ...extra });
}

function button(id, text, cls = 'btn sec') {
  return h('button', { type: 'button', id, class: cls }, text);
}

function build() {
  const page = $('page-devices');
  if (!page || $('devicesBody')) return;
  fill(
    page,
    h('h2', {}, 'Add a device'),
    h('div', { class: 'sub' }, 'Put Brindlecove on the new phone or computer, then scan one code. Both devices are ready immediately.'),
    h('div', { id: 'devicesBody' },
      h('div', { id: 'accountCard' }),
      h('details', { class: 'advanced card', id: 'devAdvanced' },
        h('summary', {}, 'Advanced and compatibility tools'),
        h('h3', {}, 'This computer'),
        h('div', { class: 'row' }, field('devNameInput', "This device's name"), button('devNameBtn', 'Rename')),
        h('div', { class: 'hint' }, 'Link without a Brindlecove account:'),
        h('div', { class: 'row' }, button('qrShowBtn', 'Show compatibility QR')),
        h('div', { class: 'row dev-scan' }, field('scanCode', 'Paste compatibility code'), button('scanBtn', 'Use code')),
        h('div', { class: 'qr-box', id: 'qrBox', hidden: true },
          h('div', { class: 'qr-tile', id: 'qrImg' }),
          h('input', { type: 'text', id: 'qrPayload', readonly: true }),
          h('div', { class: 'row qr-buttons' }, button('qrCopyBtn', 'Copy'), button('qrStopBtn', 'Done')),
          h('div', { class: 'hint', id: 'qrTtl' }),
        ),
        h('div', { class: 'row dev-manual' }, field('dName', 'Device name'), field('dCode', 'Device ID'), button('dPairBtn', 'Add manually')),
      ),
      h('div', { class: 'devices-head' }, h('h3', {}, 'Your devices'), button('refreshDeviceNamesBtn', 'Refresh')),
      h('div', { id: 'deviceList' }),
    ),
  );
}

// Puts the program's QR drawing into its tile. The SVG is parsed as an image document, and only
// an <svg> root is adopted, so nothing in it can run.
export function drawQr(tile, svgText) {
  const doc = new DOMParser().parseFromString(String(svgText ?? ''), 'image/svg+xml');
  const root = doc.documentElement;
  if (!root || root.nodeName !== 'svg') {
    tile.replaceChildren();
    return;
  }
  tile.replaceChildren(document.importNode(root, true));
}

function stopQrTimer() {
  if (qrTimer) clearInterval(qrTimer);
  qrTimer = null;
}

async function closeQr() {
  stopQrTimer();
  $('qrBox').hidden = true;
  try {
    await invoke('pair_stop', {});
  } catch {
    // the box is hidden all the same
  }
}

function tickQr() {
  const left = secondsLeft(qrDeadline, Date.now());
  if (left <= 0) {
    closeQr();
    return;
  }
  $('qrTtl').textContent = qrTtlText(qrName, left);
}

async function showQr() {
  const btn = $('qrShowBtn');
  btn.disabled = true;
  btn.textContent = 'Opening…';
  try {
    const invite = await invoke('pair_invite', { ttlSecs: QR_TTL_SECS });
    stopQrTimer();
    drawQr($('qrImg'), invite.qr_svg);
    $('qrPayload').value = invite.payload;
    qrName = String(invite.name);
    $('qrBox').hidden = false;
    $('qrTtl').textContent = qrTtlText(qrName, QR_TTL_SECS);
    qrDeadline = Date.now() + QR_TTL_SECS * 1000;
    qrTimer = setInterval(tickQr, 1000);
  } catch (e) {
    toast(errText(e));
  }
  btn.disabled = false;
  btn.textContent = 'Show compatibility QR';
}

async function listOr(command, empty) {
  try {
    const answer = await invoke(command, {});
    return answer ?? empty;
  } catch {
    return empty;
  }
}

async function ownAccountId() {
  return (await listOr('account_cached', null))?.account_id ?? null;
}

// The owner to name for a device that was just paired, when it is another person's.
async function ownerOfPaired(isIt) {
  const devices = await listOr('my_devices', []);
  const paired = (Array.isArray(devices) ? devices : []).find(isIt);
  return paired ? foreignAccountOf(paired, await ownAccountId()) : null;
}

// The showing side's pairing is over: its code is spent, so it leaves the screen.
async function onPairedDevice(device) {
  if (!$('qrBox').hidden) await closeQr();
  const id = String(device?.device_id ?? '').toLowerCase();
  const owner = await ownerOfPaired((d) => String(d.device_id).toLowerCase() === id || String(d.canonical_id).toLowerCase() === id);
  toast(pairedText(`⚡ ${String(device?.name ?? '')} paired with this device`, owner));
  await loadDevices();
}

async function scan() {
  const code = $('scanCode').value.trim();
  if (!code) return;
  const btn = $('scanBtn');
  btn.disabled = true;
  btn.textContent = 'Pairing…';
  try {
    const known = new Set((await listOr('my_devices', [])).map((d) => d.canonical_id));
    const name = await invoke('pair_scan', { payload: code });
    $('scanCode').value = '';
    const owner = await ownerOfPaired((d) => !known.has(d.canonical_id) || d.name === name);
    toast(owner ? pairedText(`Paired with ${name}`, owner) : `Paired with ${name} — both devices now trust each other`);
    loadDevices();
  } catch (e) {
    toast(errText(e));
  }
  btn.disabled = false;
  btn.textContent = 'Use code';
}

async function rename() {
  const input = $('devNameInput');
  const name = input.value.trim();
  if (!name) return;
  const btn = $('devNameBtn');
  btn.disabled = true;
  btn.textContent = 'Saving…';
  try {
    await invoke('set_device_name', { name });
    input.value = '';
    input.placeholder = name;
    refreshDeviceName();
    btn.classList.add('saved');
    btn.textContent = '✓ Saved';
    toast(`✓ This device is now "${name}"`);
    setTimeout(() => {
      btn.classList.remove('saved');
      btn.textContent = 'Rename';
      btn.disabled = false;
    }, SAVED_MS);
  } catch (e) {
    toast(errText(e));
    btn.textContent = 'Rename';
    btn.disabled = false;
  }
}

async function addManually() {
  const name = $('dName').value || 'My device';
  const code = $('dCode').value.trim();
  try {
    await invoke('device_pair', { name, code });
    $('dName').value = '';
    $('dCode').value = '';
    toast('Device linked');
    loadDevices();
  } catch (e) {
    toast(errText(e));
  }
}

async function refreshNames() {
  const btn = $('refreshDeviceNamesBtn');
  btn.disabled = true;
  btn.textContent = 'Refreshing…';
  try {
    const counts = await invoke('refresh_device_names', {});
    await loadDevices();
    toast(refreshNamesText(counts));
  } catch (e) {
    toast(`Could not refresh device names — ${errText(e)}`);
  }
  btn.disabled = false;
  btn.textContent = 'Refresh';
}

async function sendTo(device, btn) {
  let path;
  try {
    path = await invoke('pick_file', {});
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (!path) return;
  btn.disabled = true;
  btn.textContent = 'Sending…';
  try {
    const voicePath = hooks.pendingVoice?.() ?? null;
    const reply = String(await invoke('push_package_to_contact', { to: device.device_id, path, voicePath, note: null }));
    toast(reply.startsWith('accept') ? `Sending to ${device.name}!` : `${device.name}: ${reply}`);
    hooks.clearSendExtras?.();
  } catch (e) {
    toast(`Could not send to ${device.name}: ${errText(e)}`);
  }
  btn.disabled = false;
  btn.textContent = '⚡ Send to this device';
}

function unlink(device) {
  armConfirm(`unlink:${device.id}`, `Unlink ${device.name}?`, async () => {
    try {
      if (devicesState.currentAccount) {
        await invoke('account_remove_device', { deviceId: device.device_id });
        hooks.refreshAccount?.(true);
      } else {
        await invoke('contact_remove', { nameOrId: String(device.id) });
      }
      toast(`${device.name} unlinked`);
      loadDevices();
    } catch {
      // the device stays listed
    }
  });
}

function deviceRow(device, owner) {
  const details = h('div', { class: 'device-details', hidden: true },
    h('div', { class: 'me-label' }, 'Device ID'),
    h('div', { class: 'mono device-id' }, device.device_id),
    h('div', { class: 'row' },
      h('button', { type: 'button', class: 'btn sec', onclick: () => copyToClipboard(device.device_id, 'Device ID copied') }, 'Copy ID'),
      h('button', { type: 'button', class: 'btn sec danger', onclick: () => unlink(device) }, 'Unlink device'),
    ),
  );
  const more = h('button', { type: 'button', class: 'btn sec', title: 'Details' }, '⋯');
  more.addEventListener('click', () => {
    details.hidden = !details.hidden;
    more.textContent = details.hidden ? '⋯' : '✕';
  });
  const send = h('button', { type: 'button', class: 'btn' }, '⚡ Send to this device');
  send.addEventListener('click', () => sendTo(device, send));
  return [
    h('div', { class: 'device-row' },
      h('div', { class: 'device-icon' }, '💻'),
      h('div', { class: 'device-text' },
        h('div', { class: 'device-name' }, device.name),
        owner ? h('div', { class: 'device-meta' }, foreignDeviceMeta(owner)) : keepAge(h('div', { class: 'device-meta' }), (now) => deviceMeta(device.added_at, (t) => ago(t, now))),
      ),
      send,
      more,
    ),
    details,
  ];
}

// Loads overlap (showing the page, a pairing, a sync) and answer in any order: only the newest
// draws, or an older answer would put back a device that was just removed.
const deviceLoads = latestQuestion();

// Redraws "Your devices" from my_devices (a failure counts as an empty list).
export async function loadDevices() {
  const current = deviceLoads.ask();
  let devices;
  try {
    devices = await invoke('my_devices', {});
  } catch {
    devices = [];
  }
  const own = Array.isArray(devices) && devices.length > 0 ? await ownAccountId() : null;
  const list = $('deviceList');
  if (!list || !current()) return;
  if (!Array.isArray(devices) || devices.length === 0) {
    fill(list, h('div', { class: 'empty' }, 'No linked devices yet. Sync from your account, or pair one manually above.'));
    return;
  }
  fill(list, devices.map((d) => deviceRow(d, foreignAccountOf(d, own))));
}

async function onShown() {
  loadDevices();
  try {
    $('devNameInput').placeholder = String(await invoke('device_name', {}));
  } catch {
    // the first placeholder stays
  }
}

// Builds the page and wires it. Runs once at load, after the frame (installShell), whose
// Enter-to-submit pairs found none of this page's fields yet.
export function installDevicesPage() {
  build();
  hooks.loadDevices = loadDevices;
  $('devNameBtn').addEventListener('click', rename);
  $('qrShowBtn').addEventListener('click', showQr);
  $('qrStopBtn').addEventListener('click', closeQr);
  $('qrCopyBtn').addEventListener('click', () => copyToClipboard($('qrPayload').value, 'Pairing code copied'));
  $('scanBtn').addEventListener('click', scan);
  $('dPairBtn').addEventListener('click', addManually);
  $('refreshDeviceNamesBtn').addEventListener('click', refreshNames);
  for (const [input, btn] of [
    ['scanCode', 'scanBtn'],
    ['dCode', 'dPairBtn'],
    ['devNameInput', 'devNameBtn'],
  ]) {
    enterTo(input, btn);
  }
  onPageEnter('devices', onShown);
  // The "paired-device" event reaches the page through the live events of the Transfers page,
  // which hands it here, so a pairing is announced once.
  hooks.pairedDevice = onPairedDevice;
}
