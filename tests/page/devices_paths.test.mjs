// The Devices page's paths between two running applications on loopback, without an account:
// the pairing code's countdown and expiry, and unlinking a paired device. ("⚡ Send to this
// device" needs the recipient's inbox, which registers with the account service: it is driven in
// account_paths.test.mjs.) Each test pairs the two windows when they are not paired yet, so none
// relies on the one before it.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { makeRoot, recordToasts, startApp, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { openDevices, pairWindows, screens, shiftClock, toastCount, waitToastMatching, stopAndRemove, pressOn, pressTwice } from './paths.mjs';

let A;
let B;
const errors = [];

async function start(name) {
  const root = makeRoot();
  const picker = path.join(root, 'picker');
  writeFileSync(picker, 'null');
  const app = await startApp({ BRINDLECOVE_DEVICE_NAME: name, BRINDLECOVE_TEST_PICKER_ANSWERS: picker }, { root });
  app.picker = picker;
  await app.page.setViewport({ width: 1280, height: 800 });
  await waitReady(app.page);
  await recordToasts(app.page);
  errors.push(watchErrors(app.page));
  return app;
}

before(async () => {
  [A, B] = await Promise.all([start('Desk A'), start('Laptop B')]);
});

after(async () => {
  await Promise.all([stopAndRemove(A), stopAndRemove(B)]);
});

const listed = (app) => app.page.$$eval('#deviceList .device-name', (els) => els.map((el) => el.textContent));

async function ensurePaired() {
  await openDevices(A.page);
  await openDevices(B.page);
  await A.page.evaluate(() => window.brindlecove.invoke('my_devices', {})).then(async (mine) => {
    const theirs = await B.page.evaluate(() => window.brindlecove.invoke('my_devices', {}));
    if (mine.length === 1 && theirs.length === 1) return;
    await pairWindows(A, B);
  });
}

// The button `text` of the row (or its details) of the device named `name` on the app's list, as
// a find of press or pressTwice.
const deviceButton = (n, t) => {
  for (const row of document.querySelectorAll('#deviceList .device-row')) {
    if (row.querySelector('.device-name').textContent !== n) continue;
    for (const el of [row, row.nextElementSibling]) for (const b of el?.querySelectorAll('button') ?? []) if (b.textContent === t) return b;
  }
  return null;
};

test('the pairing code shows its countdown and, once expired, is withdrawn', async () => {
  await openDevices(A.page);
  await A.page.click('#qrShowBtn');
  await A.page.waitForFunction(() => !document.getElementById('qrBox').hidden, { timeout: 20000 });
  const payload = await A.page.$eval('#qrPayload', (el) => el.value);
  assert.equal(await A.page.$eval('#qrTtl', (el) => el.textContent), 'Shown as "Desk A" · valid for 5:00');
  await A.page.waitForFunction(() => /valid for 4:5\d$/.test(document.getElementById('qrTtl').textContent), { timeout: 5000 });
  await screens(A, 'devices-pairing-code');
  // Five minutes later by the page's clock: the box closes and the code is withdrawn.
  await shiftClock(A.page, 301000);
  try {
    await A.page.waitForFunction(() => document.getElementById('qrBox').hidden, { timeout: 5000 });
  } finally {
    await shiftClock(A.page, 0);
  }
  await openDevices(B.page);
  await B.page.$eval('#scanCode', (el) => {
    el.value = '';
  });
  await B.page.type('#scanCode', payload);
  const fromB = await toastCount(B.page);
  await B.page.click('#scanBtn');
  assert.equal(await waitToastMatching(B.page, fromB, /./, 20000), 'no pairing code is being shown on that device');
});

test('unlinking a paired device takes two clicks, empties the list, and the device is no longer trusted', async () => {
  await ensurePaired();
  await pressOn(A.page, '#deviceList .device-row button[title="Details"]');
  await A.page.waitForFunction(deviceButton, { timeout: 10000 }, 'Laptop B', 'Unlink device');
  await screens(A, 'devices-details');
  await pressTwice(A.page, deviceButton, 'Unlink Laptop B? — click again to confirm.', async () => assert.deepEqual(await listed(A), ['Laptop B']), ['Laptop B', 'Unlink device']);
  await waitToastSeen(A.page, 'Laptop B unlinked');
  await A.page.waitForFunction(() => document.querySelector('#deviceList .empty')?.textContent.startsWith('No linked devices yet.'), { timeout: 10000 });
  assert.deepEqual(await A.page.evaluate(() => window.brindlecove.invoke('my_devices', {})), []);

  assert.ok(!(await A.page.evaluate(() => window.brindlecove.invoke('contact_list', {}))).some((c) => c.name === 'Laptop B'));
  // A refresh of the names asks nobody: no device is linked any more.
  await A.page.click('#refreshDeviceNamesBtn');
  await waitToastSeen(A.page, 'No linked devices to refresh', 30000);
  // B keeps its own record of A until B unlinks it too.
  await openDevices(B.page);
  assert.deepEqual(await listed(B), ['Desk A']);
  assert.deepEqual(errors.flat(), []);
});
