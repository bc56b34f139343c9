// The account card of the Devices page, and the welcome's "Recover", in running applications
// and the fake service on loopback: create an account from the Devices page, change its handle,
// the device invitation's countdown and expiry, join from the Devices page's advanced fold,
// unlink an account device, recover from the Devices page and from the welcome. Each test that
// needs the account or the second device makes it when it is not there yet.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { makeRoot, recordToasts, startApp, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { openDevices, screens, shiftClock, stopAndRemove, toastCount, waitFor, receivedFile, waitToastMatching, warmFeatures, startWakingService, waitWakeListener, pressOn, pressTwice } from './paths.mjs';

let fake;
let A;
let B;
let recoveryCode;
const started = [];
const errors = [];

async function start(name, { welcome = false } = {}) {
  const root = makeRoot();
  const picker = path.join(root, 'picker');
  writeFileSync(picker, 'null');
  const app = await startApp({ BRINDLECOVE_SERVER: fake.origin, BRINDLECOVE_DEVICE_NAME: name, BRINDLECOVE_TEST_PICKER_ANSWERS: picker }, { root });
  app.picker = picker;
  app.outbox = path.join(root, 'outbox');
  mkdirSync(app.outbox);
  started.push(app);
  await app.page.setViewport({ width: 1280, height: 800 });
  await waitReady(app.page, { welcome });
  await recordToasts(app.page);
  errors.push(watchErrors(app.page));
  return app;
}

before(async () => {
  // Offers the service wakes a device for are let through without a question.
  fake = await startWakingService();
  [A, B] = await Promise.all([start('Desk A'), start('Laptop B')]);
});

after(async () => {
  await Promise.all(started.map(stopAndRemove));
  await fake?.stop();
});

const accounts = async () => (await fake.control('GET', '/_fake/accounts')).accounts;
const shown = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return Boolean(el) && el.getClientRects().length > 0;
}, id);

async function ensureAccount() {
  if (await A.page.evaluate(() => window.brindlecove.invoke('account_cached', {}))) return;
  await openDevices(A.page);
  await A.page.type('#accountHandle', 'desk-owner');
  await A.page.click('#accountCreateBtn');
  await waitToastSeen(A.page, 'Account created — save the recovery code now', 20000);
  recoveryCode = await A.page.$eval('#accountRecoveryCode', (el) => el.textContent);
}

async function showInvite() {
  await openDevices(A.page);
  await A.page.click('#accountInviteBtn');
  await A.page.waitForFunction(() => !document.getElementById('accountQrBox').hidden && /^[0-9A-Z]{8}$/.test(document.getElementById('accountInviteCode').textContent), { timeout: 20000 });
  return A.page.$eval('#accountInvitePayload', (el) => el.value);
}

async function ensureJoined() {
  await ensureAccount();
  if ((await accounts())[0].devices.length === 2) return;
  const payload = await showInvite();
  await openDevices(B.page);
  await B.page.type('#accountJoinCode', payload);
  await B.page.click('#accountJoinBtn');
  await waitToastSeen(B.page, `✔ Joined @${(await accounts())[0].handle}`, 20000);
  await A.page.waitForFunction(() => document.getElementById('accountQrStatus').textContent === '✓ Laptop B joined', { timeout: 20000 });
}

test('an account is created from the Devices page: the card shows the handle and the backup code', async () => {
  await openDevices(A.page);
  assert.equal(await shown(A.page, 'accountNew'), true);
  assert.equal(await shown(A.page, 'accountLinked'), false);
  await screens(A, 'devices-no-account');
  await ensureAccount();
  assert.match(recoveryCode, /^QZREC1(-[0-9a-f]{4}){16}$/);
  assert.equal(await shown(A.page, 'accountRecoveryBox'), true);
  assert.equal(await A.page.$eval('#accountHandleLabel', (el) => el.textContent), '@desk-owner');
  assert.equal(await A.page.$eval('#accountStatus', (el) => el.textContent), 'Ready');
  assert.equal(await shown(A.page, 'accountNew'), false);
  assert.deepEqual((await accounts()).map((a) => [a.handle, a.devices.length]), [['desk-owner', 1]]);
  await screens(A, 'devices-account');
});

test('"Change handle" checks the new handle, saves it and the card and the service show it', async () => {
  await ensureAccount();
  await openDevices(A.page);
  const before = (await accounts())[0].handle;
  const next = before === 'desk-renamed' ? 'desk-renamed-again' : 'desk-renamed';
  await A.page.click('#accountHandleEditBtn');
  assert.equal(await A.page.$eval('#accountHandleEdit', (el) => el.value), before);
  await A.page.$eval('#accountHandleEdit', (el) => el.select());
  await A.page.keyboard.press('Backspace');
  await A.page.type('#accountHandleEdit', next);
  await A.page.waitForFunction(() => !document.getElementById('accountHandleSaveBtn').disabled, { timeout: 15000 });
  assert.equal(await A.page.$eval('#accountHandleEditStatus', (el) => el.textContent), `✓ @${next} is available`);
  await screens(A, 'devices-change-handle');
  await A.page.click('#accountHandleSaveBtn');
  await waitToastSeen(A.page, `People can now find you as @${next}`, 20000);
  assert.equal(await A.page.$eval('#accountHandleLabel', (el) => el.textContent), `@${next}`);
  assert.equal(await shown(A.page, 'accountHandleEditBox'), false);
  assert.equal((await accounts())[0].handle, next);
});

test('the device invitation counts down and, once past its time, says it expired', async () => {
  await ensureAccount();
  await showInvite();
  assert.match(await A.page.$eval('#accountQrStatus', (el) => el.textContent), /^Waiting for one device · valid for [45]:\d\d$/);
  await A.page.waitForFunction(() => /^Waiting for one device · valid for 4:[45]\d$/.test(document.getElementById('accountQrStatus').textContent), { timeout: 8000 });
  await screens(A, 'devices-invitation');
  await shiftClock(A.page, 301000);
  try {
    await A.page.waitForFunction(() => document.getElementById('accountQrStatus').textContent === 'Expired — close this and create a new invitation.', { timeout: 5000 });
  } finally {
    await shiftClock(A.page, 0);
  }
  await screens(A, 'devices-invitation-expired');
  await A.page.click('#accountInviteDone');
  assert.equal(await shown(A.page, 'accountQrBox'), false);
});

test('a second computer joins from its Devices page and both list the two devices', async () => {
  await ensureJoined();
  await A.page.waitForFunction(() => document.getElementById('accountDeviceCount').textContent === '· 2 devices', { timeout: 20000 });
  await A.page.waitForFunction(() => [...document.querySelectorAll('#deviceList .device-name')].map((e) => e.textContent).join() === 'Laptop B', { timeout: 20000 });
  await B.page.waitForFunction(() => [...document.querySelectorAll('#deviceList .device-name')].map((e) => e.textContent).join() === 'Desk A', { timeout: 20000 });
  assert.equal(await B.page.$eval('#accountHandleLabel', (el) => el.textContent), `@${(await accounts())[0].handle}`);
  await screens(B, 'devices-joined');
});

test('"⚡ Send to this device" sends the picked file to the account’s other device, which receives it', { timeout: 120000 }, async () => {
  await ensureJoined();
  // B's inbox takes offers once its wake listener is registered (with its heartbeat).
  const bId = await B.page.evaluate(() => window.brindlecove.invoke('device_id', {}));
  await waitWakeListener(fake, bId, 'B');
  const file = path.join(A.outbox, 'for the laptop.txt');
  writeFileSync(file, 'sent from the Devices page');
  await warmFeatures(A.page, file);
  await openDevices(A.page);
  writeFileSync(A.picker, JSON.stringify([file]));
  const fromA = await toastCount(A.page);
  const fromB = await toastCount(B.page);
  // Found and pressed in one step: the device list is drawn again on every pairing event.
  await pressOn(A.page, '#deviceList .device-row button', { text: '⚡ Send to this device', timeout: 20000 });
  assert.equal(await waitToastMatching(A.page, fromA, /./, 90000), 'Sending to Laptop B!');
  const got = await waitToastMatching(B.page, fromB, /received from/, 90000);
  assert.equal(got, '"for the laptop.txt" received from Desk A');
  const meta = await (await B.page.waitForFunction(() => document.querySelector('[id="tx-in-for the laptop.txt"] .tx-meta')?.textContent, { timeout: 10000 })).jsonValue();
  const saved = meta.slice(meta.indexOf(' — saved to ') + ' — saved to '.length);
  assert.equal(readFileSync(receivedFile(saved, 'for the laptop.txt'), 'utf8'), 'sent from the Devices page');
  // The button, as the list has it now, is usable again.
  assert.equal(
    await A.page.evaluate(() => {
      const b = [...document.querySelectorAll('#deviceList .device-row button.btn:not(.sec)')].find((x) => x.textContent.startsWith('⚡'));
      return b ? [b.textContent, b.disabled].join() : 'no button';
    }),
    '⚡ Send to this device,false',
  );
  await screens(B, 'transfers-from-devices-page');
});

test('unlinking an account device removes it from the account on both pages', async () => {
  await ensureJoined();
  await openDevices(A.page);
  await pressOn(A.page, '#deviceList .device-row button[title="Details"]', { timeout: 20000 });
  await A.page.waitForFunction(() => [...document.querySelectorAll('#deviceList .device-details button')].at(-1)?.textContent === 'Unlink device', { timeout: 10000 });
  await pressTwice(A.page, () => [...document.querySelectorAll('#deviceList .device-details button')].at(-1) ?? null, 'Unlink Laptop B? — click again to confirm.');
  await waitToastSeen(A.page, 'Laptop B unlinked', 20000);
  await A.page.waitForFunction(() => document.getElementById('accountDeviceCount').textContent === '· 1 device', { timeout: 20000 });
  await A.page.waitForFunction(() => document.querySelector('#deviceList .empty'), { timeout: 20000 });
  assert.equal((await accounts())[0].devices.length, 1);
});

test('the backup code recovers the account from the Devices page of a new computer', async () => {
  await ensureAccount();
  const C = await start('Tablet C');
  await openDevices(C.page);
  await C.page.type('#accountRecoveryInput', recoveryCode);
  const from = await toastCount(C.page);
  await C.page.click('#accountRecoverBtn');
  const handle = (await accounts())[0].handle;
  assert.equal(await waitToastMatching(C.page, from, /./, 20000), `✔ Recovered @${handle}`);
  assert.equal(await C.page.$eval('#accountHandleLabel', (el) => el.textContent), `@${handle}`);
  assert.equal(await C.page.$eval('#accountRecoveryInput', (el) => el.value), '');
  assert.ok((await accounts())[0].devices.some((d) => d.name === 'Tablet C'));
  started.splice(started.indexOf(C), 1);
  await stopAndRemove(C);
});

test('the welcome’s "Recover" restores the account and opens the application', async () => {
  await ensureAccount();
  const D = await start('Phone D', { welcome: true });
  assert.equal(await shown(D.page, 'welcome'), true);
  await D.page.click('#welcomeExisting');
  await D.page.evaluate(() => {
    document.querySelector('#welcomeJoin details').open = true;
  });
  await D.page.type('#welcomeRecoveryInput', recoveryCode);
  await screens(D, 'welcome-recover');
  const from = await toastCount(D.page);
  await D.page.click('#welcomeRecoverBtn');
  assert.equal(await waitToastMatching(D.page, from, /./, 20000), 'Brindlecove restored');
  assert.equal(await shown(D.page, 'welcome'), false);
  assert.ok(await D.page.evaluate(() => window.brindlecove.invoke('account_cached', {})));
  assert.ok((await accounts())[0].devices.some((d) => d.name === 'Phone D'));
  started.splice(started.indexOf(D), 1);
  await stopAndRemove(D);
  assert.deepEqual(errors.flat(), []);
});
