// The Devices page in two running applications on loopback: A shows a pairing QR code with its
// countdown, B pairs by pasting the code, A hears "paired-device", both list each other, and a
// rename on A reaches B through "Refresh". B's name looks like markup: it must stay text on A.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { recordToasts, showPage, startApp, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { pressOn, refuseClipboard } from './paths.mjs';

const B_NAME = '<img src=x onerror="window.__pwned=1">Laptop & Co';
const LOOPBACK = { BRINDLECOVE_BIND_ADDRESSES: '127.0.0.1:0' };

const answersDir = mkdtempSync(path.join(os.tmpdir(), 'bc-devices-'));
const PICKER = path.join(answersDir, 'picker.json');

let a;
let b;
let errorsA;
let errorsB;

before(async () => {
  [a, b] = await Promise.all([
    startApp({ ...LOOPBACK, BRINDLECOVE_DEVICE_NAME: 'Desk A', BRINDLECOVE_TEST_PICKER_ANSWERS: PICKER }),
    startApp({ ...LOOPBACK, BRINDLECOVE_DEVICE_NAME: B_NAME }),
  ]);
  await Promise.all([waitReady(a.page), waitReady(b.page)]);
  errorsA = watchErrors(a.page);
  errorsB = watchErrors(b.page);
  for (const app of [a, b]) await openDevices(app.page);
});

after(async () => {
  await Promise.all([a?.stop(), b?.stop()]);
  rmSync(answersDir, { recursive: true, force: true });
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

// Both toasts are recorded as they are shown, and each wait starts when its step does: a wait
// started before the paste ran its clock through the paste as well (typed key by key, which a
// loaded machine makes take many seconds), and a toast that came and went between two looks was
// never seen.
test('B pairs with the pasted code, A is told, and both list each other', async () => {
  const payload = await a.page.$eval('#qrPayload', (el) => el.value);
  await recordToasts(a.page);
  await recordToasts(b.page);
  // Pasted: the whole text arrives at once, as from the clipboard.
  await b.page.focus('#scanCode');
  await b.page.keyboard.sendCharacter(`  ${payload}  `);
  await b.page.keyboard.press('Enter');
  await waitToastSeen(b.page, 'Paired with Desk A — both devices now trust each other', 20000);
  await waitToastSeen(a.page, `⚡ ${B_NAME} paired with this device`, 20000);
  assert.equal(await b.page.$eval('#scanCode', (el) => el.value), '');
  await a.page.waitForFunction(() => document.querySelectorAll('#deviceList .device-row').length === 1, { timeout: 10000 });
  await b.page.waitForFunction(() => document.querySelectorAll('#deviceList .device-row').length === 1, { timeout: 10000 });
  assert.deepEqual(await listedNames(a.page), [B_NAME]);
  assert.deepEqual(await listedNames(b.page), ['Desk A']);
  assert.equal(await a.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await a.page.$$eval('#deviceList img', (els) => els.length), 0);
  const meta = await a.page.$eval('#deviceList .device-meta', (el) => el.textContent);
  assert.match(meta, /^my device · linked \d+s ago$/);
  // The code is spent once the pairing succeeded: it and its countdown leave the screen.
  await a.page.waitForFunction(() => document.getElementById('qrBox').hidden, { timeout: 5000 });
});

// A paired computer is an own device and, kept as a contact too, in the contacts: the file
// manager's person pane lists it once, as People does.
test('the file manager lists the paired computer once among the people to send to', async () => {
  await showPage(a.page, 'manager');
  await pressOn(a.page, '#paneB .fm-peer');
  try {
    await a.page.waitForFunction(() => document.querySelector('#paneB .fm-list .fm-row'), { timeout: 10000 });
    const rows = await a.page.$$eval('#paneB .fm-list .fm-row', (els) => els.map((el) => [el.querySelector('.fm-name').textContent, el.querySelector('.fm-size').textContent]));
    const shots = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;
    if (shots) await a.page.screenshot({ path: path.join(shots, 'manager-person-pane-own-device.png') });
    assert.deepEqual(rows, [[B_NAME, 'my device']]);
  } finally {
    await pressOn(a.page, '#paneB .fm-peer');
    await openDevices(a.page);
  }
});

test('a copy says "copied" only when the clipboard took it, and a failed send says what failed', async () => {
  const refused = 'Could not copy: Write permission denied.';
  // The code of the pairing before is spent: a new one is shown for its copy button.
  await a.page.click('#qrShowBtn');
  await a.page.waitForFunction(() => !document.getElementById('qrBox').hidden, { timeout: 20000 });
  await pressOn(a.page, '#deviceList .device-row button[title="Details"]');
  const copyId = () => pressOn(a.page, '#deviceList .device-details button', { text: 'Copy ID' });
  await refuseClipboard(a.page, true);
  await copyId();
  await waitToast(a.page, refused);
  await a.page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await a.page.click('#qrCopyBtn');
  await waitToast(a.page, refused);
  await a.page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await a.page.click('#deviceId');
  await waitToast(a.page, refused);
  await refuseClipboard(a.page, false);
  await copyId();
  await waitToast(a.page, 'Device ID copied');
  await a.page.click('#qrCopyBtn');
  await waitToast(a.page, 'Pairing code copied');
  assert.equal(await a.page.evaluate(() => window.__clipboardWritten), await a.page.$eval('#qrPayload', (el) => el.value));

  // A file that is gone by the time it is sent: the toast tells that, not that B is unreachable.
  const gone = path.join(answersDir, 'gone.txt');
  writeFileSync(PICKER, JSON.stringify([gone]));
  await pressOn(a.page, '#deviceList .device-row button[title="Details"]');
  // Found and pressed in one step: the device list is drawn again on every pairing event.
  await pressOn(a.page, '#deviceList .device-row button.btn:not(.sec)', { text: '⚡ Send to this device' });
  const said = await a.page.waitForFunction(
    () => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') && t.textContent.startsWith('Could not send to ') && t.textContent;
    },
    { timeout: 20000, polling: 50 },
  );
  const text = await said.jsonValue();
  assert.ok(text.startsWith(`Could not send to ${B_NAME}: `), text);
  assert.ok(text.length > `Could not send to ${B_NAME}: `.length, text);
  writeFileSync(PICKER, 'null');
});

// A toast raised while another shows keeps the screen for its own full time.
test('a newer toast is not taken away by the timer of the one it replaced', async () => {
  const heldMs = await a.page.evaluate(async () => {
    const el = document.getElementById('toast');
    const id = document.getElementById('deviceId');
    id.click();
    await new Promise((r) => setTimeout(r, 1000));
    const second = performance.now();
    id.click();
    await new Promise((r) => {
      const seen = new MutationObserver(() => {
        if (!el.classList.contains('show')) {
          seen.disconnect();
          r();
        }
      });
      seen.observe(el, { attributes: true, attributeFilter: ['class'] });
    });
    return performance.now() - second;
  });
  assert.ok(heldMs >= 2100, `the second toast showed for ${Math.round(heldMs)} ms`);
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

  await a.page.click('#qrShowBtn');
  await a.page.waitForFunction(() => !document.getElementById('qrBox').hidden, { timeout: 20000 });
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
