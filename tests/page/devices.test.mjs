// The Devices page in two running applications on loopback: A shows a pairing QR code with its
// countdown, B pairs by pasting the code, A hears "paired-device", both list each other, and a
// rename on A reaches B through "Refresh". B's name looks like markup: it must stay text on A.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startApp, waitReady, watchErrors } from './app.mjs';

const B_NAME = '<img src=x onerror="window.__pwned=1">Laptop & Co';
const LOOPBACK = { BRINDLECOVE_BIND_ADDRESSES: '127.0.0.1:0' };

let a;
let b;
let errorsA;
let errorsB;

before(async () => {
  [a, b] = await Promise.all([
    startApp({ ...LOOPBACK, BRINDLECOVE_DEVICE_NAME: 'Desk A' }),
    startApp({ ...LOOPBACK, BRINDLECOVE_DEVICE_NAME: B_NAME }),
  ]);
  await Promise.all([waitReady(a.page), waitReady(b.page)]);
  errorsA = watchErrors(a.page);
  errorsB = watchErrors(b.page);
  for (const app of [a, b]) await openDevices(app.page);
});

after(async () => {
  await Promise.all([a?.stop(), b?.stop()]);
});

async function openDevices(page) {
  await page.evaluate(() => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById('nav-devices').click();
    document.getElementById('devAdvanced').open = true;
  });
  await page.waitForSelector('#page-devices.active');
}

function waitToast(page, message, timeout = 20000) {
  return page.waitForFunction(
    (m) => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') && t.textContent === m;
    },
    { timeout, polling: 50 },
    message,
  );
}

const listedNames = (page) =>
  page.$$eval('#deviceList .device-name', (els) => els.map((el) => el.textContent));

test('A shows the pairing QR code, its code text and its countdown', async () => {
  await a.page.click('#qrShowBtn');
  await a.page.waitForFunction(() => !document.getElementById('qrBox').hidden, { timeout: 20000 });
  const shown = await a.page.evaluate(() => ({
    payload: document.getElementById('qrPayload').value,
    ttl: document.getElementById('qrTtl').textContent,
    svg: document.querySelector('#qrImg > svg')?.getAttribute('viewBox'),
    button: document.getElementById('qrShowBtn').textContent,
  }));
  assert.match(shown.payload, /^qzpair1:[A-Za-z0-9_-]+$/);
  assert.equal(shown.ttl, 'Shown as "Desk A" · valid for 5:00');
  assert.match(shown.svg ?? '', /^0 0 \d+ \d+$/);
  assert.equal(shown.button, 'Show compatibility QR');
  // The countdown moves with the clock.
  await a.page.waitForFunction(() => document.getElementById('qrTtl').textContent.endsWith('4:59'), { timeout: 5000 });
});

test('B pairs with the pasted code, A is told, and both list each other', async () => {
  const payload = await a.page.$eval('#qrPayload', (el) => el.value);
  const told = waitToast(a.page, `⚡ ${B_NAME} paired with this device`);
  await b.page.type('#scanCode', `  ${payload}  `);
  await b.page.keyboard.press('Enter');
  await waitToast(b.page, 'Paired with Desk A — both devices now trust each other');
  await told;
  assert.equal(await b.page.$eval('#scanCode', (el) => el.value), '');
  await a.page.waitForFunction(() => document.querySelectorAll('#deviceList .device-row').length === 1, { timeout: 10000 });
  await b.page.waitForFunction(() => document.querySelectorAll('#deviceList .device-row').length === 1, { timeout: 10000 });
  assert.deepEqual(await listedNames(a.page), [B_NAME]);
  assert.deepEqual(await listedNames(b.page), ['Desk A']);
  assert.equal(await a.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await a.page.$$eval('#deviceList img', (els) => els.length), 0);
  const meta = await a.page.$eval('#deviceList .device-meta', (el) => el.textContent);
  assert.match(meta, /^my device · linked \d+s ago$/);
  // The QR box stays open for further devices.
  assert.equal(await a.page.$eval('#qrBox', (el) => el.hidden), false);
});

test('a rename on A shows "✓ Saved" and reaches B through "Refresh device names"', async () => {
  await a.page.type('#devNameInput', '  Studio A ');
  await a.page.click('#devNameBtn');
  await waitToast(a.page, '✓ This device is now "Studio A"');
  const saved = await a.page.evaluate(() => {
    const btn = document.getElementById('devNameBtn');
    const input = document.getElementById('devNameInput');
    return { text: btn.textContent, green: btn.classList.contains('saved'), placeholder: input.placeholder, value: input.value };
  });
  assert.deepEqual(saved, { text: '✓ Saved', green: true, placeholder: 'Studio A', value: '' });
  // The sidebar's "This device" follows the rename.
  await a.page.waitForFunction(() => document.getElementById('deviceId').textContent === 'Studio A', { timeout: 5000 });
  await a.page.waitForFunction(() => document.getElementById('devNameBtn').textContent === 'Rename', { timeout: 5000 });

  await b.page.click('#refreshDeviceNamesBtn');
  await b.page.waitForFunction(
    () => /online device/.test(document.getElementById('toast').textContent),
    { timeout: 30000, polling: 50 },
  );
  await b.page.waitForFunction(() => document.querySelector('#deviceList .device-name')?.textContent === 'Studio A', { timeout: 10000 });
  assert.equal(await b.page.$eval('#refreshDeviceNamesBtn', (el) => el.textContent), 'Refresh');
});

test('a device added by hand is listed, Done withdraws the code, and the page raised no errors', async () => {
  await a.page.type('#dCode', 'not a device');
  await a.page.click('#dPairBtn');
  await waitToast(a.page, "that doesn't look like a Brindlecove device ID or address code");

  await a.page.click('#qrStopBtn');
  assert.equal(await a.page.$eval('#qrBox', (el) => el.hidden), true);
  const payload = await a.page.$eval('#qrPayload', (el) => el.value);
  await b.page.type('#scanCode', payload);
  await b.page.click('#scanBtn');
  await waitToast(b.page, 'no pairing code is being shown on that device');

  const shots = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await a.page.click('#qrShowBtn');
    await a.page.waitForFunction(() => !document.getElementById('qrBox').hidden, { timeout: 20000 });
    await a.page.screenshot({ path: path.join(shots, 'devices-a.png') });
    await a.page.evaluate(() => document.getElementById('main').scrollTo(0, 1e6));
    await a.page.screenshot({ path: path.join(shots, 'devices-a-list.png') });
    await b.page.screenshot({ path: path.join(shots, 'devices-b.png') });
  }
  assert.deepEqual(errorsA, []);
  assert.deepEqual(errorsB, []);
});
