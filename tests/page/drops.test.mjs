// Receiving links and browser links in the real application, against the fake service: the
// Receive page opens a drop and shows its QR code and code, an upload made by a plain HTTP client
// (as a browser sends it) is listed and drained into the receive folder; the Send page makes a
// browser link of its running share. Names are markup-shaped.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { emitIn, makeRoot, recordToasts, showPage, startApp, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { fakeServiceBinary, startFakeService } from './fake_service.mjs';
import { clickPaneRow } from './paths.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">&amp; <b>Co';
// A browser's form (and node's, the same rules) writes '"' in a file name as %22.
const UPLOADED = MARKUP.replaceAll('"', '%22');
const SCREENS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS ?? '';

let fake;
let app;
let inbox;
let errors;
let opened;

// The settings a first start would find: a service token, and the receive folder.
function prepare(root, token) {
  const data = path.join(root, 'appdata', 'brindlecove');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const db = path.join(data, 'history.db');
  const set = (k, v) => `INSERT OR REPLACE INTO settings (key, value) VALUES ('${k}', '${v}');`;
  for (const v of [token, inbox]) assert.ok(!v.includes("'"));
  execFileSync('sqlite3', [
    db,
    'CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);',
    set('cloud_token', token),
    set('ui.download_dir', inbox),
  ]);
}

async function shot(name, width, height, scrollTo = null) {
  if (!SCREENS) return;
  await app.page.setViewport({ width, height });
  if (scrollTo) await app.page.$eval(scrollTo, (el) => el.scrollIntoView({ block: 'end' }));
  await app.page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '0', { timeout: 10000 });
  mkdirSync(SCREENS, { recursive: true });
  await app.page.screenshot({ path: path.join(SCREENS, `${name}-${width}x${height}.png`) });
  // Back to the window's own size: later steps must not depend on whether pictures were taken.
  await app.page.setViewport(null);
}

// An upload as a browser's form sends it: multipart, one part per file, no token. The body is
// written here rather than by fetch's FormData, whose encoding differs between Node versions:
// Node 18's, for a file name holding a quote, is refused by the fake service's multipart reader
// (400). Browsers write a quote as %22 and line breaks as %0D / %0A, as done here.
async function upload(url, files) {
  const boundary = `----BrindlecoveTestBoundary${Date.now()}`;
  const parts = [];
  files.forEach(([name, bytes], i) => {
    const quoted = name.replace(/"/g, '%22').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
    parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file${i}"; filename="${quoted}"\r\n`
      + 'Content-Type: application/octet-stream\r\n\r\n'));
    parts.push(Buffer.from(bytes));
    parts.push(Buffer.from('\r\n'));
  });
  parts.push(Buffer.from(`--${boundary}--\r\n`));
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': `multipart/form-data; boundary=${boundary}` }, body: Buffer.concat(parts) });
  assert.equal(res.status, 201, await res.text());
}

before(async (t) => {
  if (!fakeServiceBinary()) {
    t.skip('the fake service is not built');
    return;
  }
  fake = await startFakeService();
  const { token } = await fake.control('POST', '/_fake/tokens', { device_id: 'desk' });
  const root = makeRoot();
  inbox = path.join(root, 'inbox');
  prepare(root, token);
  // The system's opener is a stand-in that writes down what it was given: no mail program starts.
  const bin = path.join(root, 'bin');
  mkdirSync(bin);
  opened = path.join(root, 'opened.txt');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  app = await startApp(
    { BRINDLECOVE_SERVER: fake.origin, BRINDLECOVE_DEVICE_NAME: `Desk ${MARKUP}`, PATH: `${bin}:${process.env.PATH}` },
    { root },
  );
  errors = watchErrors(app.page);
  await app.page.setViewport({ width: 1100, height: 720 });
  await waitReady(app.page);
  await recordToasts(app.page);
});

after(async () => {
  await app?.stop();
  await fake?.stop();
});

test('the Receive page opens a drop, lists a plain upload and drains it into the receive folder', async () => {
  const page = app.page;
  await showPage(page, 'recv');
  assert.equal(await page.$eval('#dropBox', (el) => el.hidden), true);
  await page.$eval('#dropTtl', (el) => {
    el.value = '5000';
  });
  await page.click('#dropOpenBtn');
  await page.waitForFunction(() => !document.getElementById('dropBox').hidden);
  const url = await page.$eval('#dropUrl', (el) => el.value);
  assert.equal(url, `${fake.origin}/d/dc1`);
  assert.equal(await page.$eval('#dropTtlLbl', (el) => el.textContent), 'Open for 1440 more minutes · code dc1');
  assert.equal(await page.$$eval('#dropQr svg', (els) => els.length), 1);
  assert.equal(await page.$eval('#dropCloseBtn', (el) => el.hidden), false);
  assert.equal(await page.$eval('#dropList', (el) => el.textContent), 'Waiting for files…');
  // The service was asked for the longest lifetime and this device's name.
  const log = await fake.control('GET', '/_fake/log');
  const opened = log.find((r) => r.method === 'POST' && r.path === '/v1/dropcode');
  assert.deepEqual(JSON.parse(opened.body), { label: `Desk ${MARKUP}`, ttl_mins: 1440 });
  await shot('drop-open', 1100, 720);

  const bytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => i % 251));
  await upload(url, [[`${MARKUP}.pdf`, bytes]]);
  await page.waitForFunction(() => document.querySelector('#dropList .tx .tx-badge')?.textContent === 'complete', { timeout: 20000 });
  await waitToastSeen(page, '1 file(s) received');
  const row = await page.$eval('#dropList .tx', (el) => [el.id, el.querySelector('.tx-name').textContent, el.querySelector('.tx-meta').textContent]);
  const saved = path.join(inbox, `${UPLOADED}.pdf`);
  assert.deepEqual(row, ['drop-1', `${UPLOADED}.pdf`, `Saved to ${saved}`]);
  assert.ok(readFileSync(saved).equals(bytes));
  assert.deepEqual(await fake.control('GET', '/_fake/drops'), []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Two uploads of one name: two rows, two files side by side.
  await upload(url, [['x.pdf', 'one'], ['x.pdf', 'two!']]);
  await page.waitForFunction(() => [...document.querySelectorAll('#dropList .tx .tx-badge')].filter((b) => b.textContent === 'complete').length === 3, { timeout: 20000 });
  assert.deepEqual(readdirSync(inbox).sort(), [`${UPLOADED}.pdf`, 'x (2).pdf', 'x.pdf'].sort());
  assert.equal(readFileSync(path.join(inbox, 'x.pdf'), 'utf8'), 'one');
  assert.equal(readFileSync(path.join(inbox, 'x (2).pdf'), 'utf8'), 'two!');
  await shot('drop-received', 1100, 720);
  await shot('drop-received', 720, 520, '#dropList');
  await page.setViewport({ width: 1100, height: 720 });

  // The history shows the drained files as received.
  await showPage(page, 'tx');
  await page.waitForFunction(() => document.querySelectorAll('#txList .tx').length >= 3, { timeout: 10000 });
  await showPage(page, 'recv');

  await page.click('#dropCloseBtn');
  assert.equal(await page.$eval('#dropBox', (el) => el.hidden), true);
  // The close is not awaited by the page: wait for it to reach the service.
  const deleted = async () => (await fake.control('GET', '/_fake/log')).filter((r) => r.method === 'DELETE' && r.path === '/v1/dropcode/dc1');
  for (let i = 0; i < 100 && (await deleted()).length === 0; i += 1) await new Promise((r) => setTimeout(r, 50));
  assert.equal((await deleted()).length, 1);
  assert.deepEqual(errors, []);
});

test('the Send page makes a browser link of its running share', async () => {
  const page = app.page;
  const src = path.join(app.root, 'src');
  mkdirSync(src, { recursive: true });
  const file = path.join(src, `${MARKUP}.txt`);
  writeFileSync(file, 'for a browser');
  await fake.control('PUT', '/_fake/weblink_status', { status: 'ready' });
  await emitIn(page, 'drop', [file]);
  await page.waitForSelector('#page-send.active');
  await page.waitForFunction(() => !document.getElementById('shareResult').hidden, { timeout: 60000 });
  assert.equal(await page.$eval('#webLinkBox', (el) => el.hidden), true);
  await page.click('#webLinkBtn');
  await page.waitForFunction(() => !document.getElementById('webLinkBox').hidden, { timeout: 20000 });
  assert.equal(await page.$eval('#webLinkUrl', (el) => el.value), `${fake.origin}/w/wl1`);
  assert.equal(await page.$eval('#webLinkBtn', (el) => [el.disabled, el.textContent].join('|')), 'false|🌐 Get a browser link');
  const asked = (await fake.control('GET', '/_fake/log')).find((r) => r.method === 'POST' && r.path === '/v1/weblink');
  const body = JSON.parse(asked.body);
  assert.equal(body.filename, `${MARKUP}.txt`);
  assert.equal(body.size, 13);
  assert.equal(body.ttl_days, 7);
  await shot('web-link', 1100, 720);
  await shot('web-link', 720, 520, '#webLinkBox');

  // A failure shows the command's text; the link box stays as it was.
  await fake.control('PUT', '/_fake/weblink_status', { status: 'error' });
  await page.click('#webLinkBtn');
  await waitToastSeen(page, 'the gateway could not fetch the file — is the share still running?', 20000);
  assert.equal(await page.$eval('#webLinkUrl', (el) => el.value), `${fake.origin}/w/wl1`);

  // Stopping the share hides and clears the link.
  await page.click('#stopBtn');
  await waitToastSeen(page, 'Stopped sharing');
  assert.equal(await page.$eval('#webLinkBox', (el) => el.hidden), true);
  assert.equal(await page.$eval('#webLinkUrl', (el) => el.value), '');
  assert.deepEqual(errors, []);
});

test('the file manager emails one file as a browser link', async () => {
  const page = app.page;
  const home = app.env.HOME;
  writeFileSync(path.join(home, 'mail me.pdf'), 'x'.repeat(2048));
  mkdirSync(path.join(home, 'a folder'), { recursive: true });
  await fake.control('PUT', '/_fake/weblink_status', { status: 'ready' });
  await showPage(page, 'manager');
  // The page lists its panes again when it is shown: each row is clicked in the drawing that
  // shows it, and the press waits for the row to be drawn as selected.
  const choose = async (name) => {
    await clickPaneRow(page, 'A', name);
    await page.waitForFunction((n) => document.querySelector('#paneA .fm-row.sel .fm-name')?.textContent === n, { timeout: 5000 }, name);
  };
  await choose('a folder');
  await page.click('#mgrEmail');
  await waitToastSeen(page, 'Pick one file to email as a link.');
  await choose('mail me.pdf');
  await page.click('#mgrEmail');
  await waitToastSeen(page, 'Link ready — your email opened with it. It also works pasted anywhere.', 20000);
  // The opener's shell creates the log before it writes the line: wait for the whole line.
  const written = () => existsSync(opened) && readFileSync(opened, 'utf8').endsWith('\n');
  for (let i = 0; i < 100 && !written(); i += 1) await new Promise((r) => setTimeout(r, 50));
  const lines = readFileSync(opened, 'utf8').trimEnd().split('\n');
  assert.equal(lines.length, 1);
  const mail = new URL(lines[0]);
  assert.equal(mail.protocol, 'mailto:');
  const url = `${fake.origin}/w/wl3`;
  assert.equal(decodeURIComponent(mail.search.match(/subject=([^&]*)/)[1]), 'mail me.pdf');
  assert.equal(
    decodeURIComponent(mail.search.match(/body=([^&]*)/)[1]),
    `I'm sending you a file via Brindlecove:\n\n${url}\n\nOpen it in any browser to download "mail me.pdf" — no app needed.`,
  );
  assert.equal(await page.$eval('#mgrEmail', (el) => [el.disabled, el.textContent].join('|')), 'false|✉ Email link');
  const link = (await fake.control('GET', '/_fake/log')).filter((r) => r.method === 'POST' && r.path === '/v1/weblink').at(-1);
  assert.deepEqual(JSON.parse(link.body), { filename: 'mail me.pdf', size: 2048, ticket: JSON.parse(link.body).ticket, ttl_days: 7 });
  assert.deepEqual(errors, []);
});
