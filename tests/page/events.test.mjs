// The Advanced transfer, Receive and Transfers pages in one application: the pickers, a ticket
// that fails, and the application's events (the window's drag-and-drop events, incoming pushes,
// ticket-receive progress). Every outside name here is markup-shaped and must appear as the
// characters it is.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { emitIn, recordToasts, showPage, startApp, toasts, waitReady, waitToastSeen } from './app.mjs';

// No slash in it, so it can be a file name too.
const MARKUP = '<img src=x onerror="window.__pwned=1">&amp; <b>Co';

let app;
let page;
let files;
let answers;

before(async () => {
  answers = path.join(mkdtempSync(path.join(os.tmpdir(), 'bc-answers-')), 'answers.json');
  writeFileSync(answers, 'null');
  app = await startApp({ BRINDLECOVE_DEVICE_NAME: MARKUP, BRINDLECOVE_TEST_PICKER_ANSWERS: answers });
  page = app.page;
  await waitReady(page);
  await recordToasts(page);
  const dir = path.join(app.root, 'files');
  mkdirSync(dir);
  files = [path.join(dir, `${MARKUP}.txt`), path.join(dir, 'two.bin')];
  writeFileSync(files[0], 'one');
  writeFileSync(files[1], 'two');
});

after(async () => {
  await app?.stop();
});

const nothingInjected = () =>
  // The pages have bold words of their own; only a bold element holding the name's "Co" came
  // from outside text.
  page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    images: document.querySelectorAll('main img, #toast img').length,
    bold: [...document.querySelectorAll('main b, #toast b')].filter((b) => b.textContent.startsWith('Co')).length,
  }));

test('dragging over the window highlights the drop zone; a drop on any page stages its paths', async () => {
  await page.evaluate(() => document.getElementById('nav-contacts').click());
  await emitIn(page, 'drag-enter', null);
  await page.waitForSelector('#drop.on');
  await emitIn(page, 'drag-leave', null);
  await page.waitForSelector('#drop:not(.on)');

  // An empty drop changes nothing.
  await emitIn(page, 'drop', []);
  assert.ok(await page.$('#page-contacts.active'));

  await emitIn(page, 'drop', files);
  await page.waitForSelector('#page-send.active');
  await page.waitForFunction(() => document.querySelectorAll('#pickList .pick-item').length === 2);
  const staged = await page.evaluate(() => ({
    hidden: document.getElementById('pickList').hidden,
    header: document.querySelector('#pickList .pick-head span').textContent,
    names: [...document.querySelectorAll('#pickList .pick-name')].map((el) => el.textContent),
    titles: [...document.querySelectorAll('#pickList .pick-item')].map((el) => el.title),
    remove: [...document.querySelectorAll('#pickList .pick-rm')].map((el) => [el.textContent, el.title]),
  }));
  assert.deepEqual(staged, {
    hidden: false,
    header: '2 items staged',
    names: [`${MARKUP}.txt`, 'two.bin'],
    titles: files,
    remove: [['✕', 'Remove'], ['✕', 'Remove']],
  });
  assert.deepEqual(await nothingInjected(), { pwned: null, images: 0, bold: 0 });

  await emitIn(page, 'drop', [files[1]]);
  await waitToastSeen(page, 'Already in the list');
  assert.equal(await page.$$eval('#pickList .pick-item', (els) => els.length), 2);

  await page.click('#pickClear');
  await page.waitForFunction(() => document.getElementById('pickList').hidden);
  assert.equal(await page.$eval('#shareResult', (el) => el.hidden), true);
});

test('incoming pushes make one row per name, with toasts, all text shown literally', async () => {
  await showPage(page, 'tx');
  const name = `${MARKUP}.jpg`;
  const note = '<i>look</i>';
  await emitIn(page, 'inbox-event', { kind: 'accepted', from: 'ab'.repeat(32), from_name: MARKUP, name, size: 10, note, package_id: 'p1', voice_name: null, item_count: 1 });
  await waitToastSeen(page, `${MARKUP}: “${note}” — sending "${name}"`);
  const row = (n) =>
    page.evaluate((wanted) => {
      const rows = [...document.querySelectorAll('#txList .tx')].filter((el) => el.querySelector('.tx-name').textContent === wanted);
      return rows.map((el) => ({
        id: el.id,
        meta: el.querySelector('.tx-meta').textContent,
        badge: el.querySelector('.tx-badge').textContent,
        cls: [...el.classList].filter((c) => c === 'done' || c === 'err'),
        moving: el.querySelector('.bar').classList.contains('ind'),
      }));
    }, n);
  assert.deepEqual(await row(name), [{ id: `tx-in-${name}`, meta: `From ${MARKUP} — 💬 “${note}” — downloading…`, badge: 'in progress', cls: [], moving: true }]);

  await emitIn(page, 'inbox-event', { kind: 'downloaded', from_name: MARKUP, name, path: `/home/x/${name}`, bytes: 10, package_id: 'p1', note, voice_name: null, item_count: 1 });
  await waitToastSeen(page, `"${name}" received from ${MARKUP}`);
  assert.deepEqual(await row(name), [{ id: `tx-in-${name}`, meta: `From ${MARKUP} — 💬 “${note}” — saved to /home/x/${name}`, badge: 'complete', cls: ['done'], moving: false }]);

  // A failure of a name the page never showed adds no row but says so; one it showed marks
  // that row and says nothing more.
  await emitIn(page, 'inbox-event', { kind: 'failed', name: 'never-seen.bin', error: 'x' });
  await waitToastSeen(page, 'Failed: x');
  await emitIn(page, 'inbox-event', { kind: 'failed', name, error: `<u>${MARKUP}</u>` });
  await page.waitForFunction((id) => document.getElementById(id)?.classList.contains('err'), {}, `tx-in-${name}`);
  assert.deepEqual((await row(name))[0].meta, `Failed: <u>${MARKUP}</u>`);
  assert.deepEqual(await row('never-seen.bin'), []);
  assert.ok(!(await toasts(page)).includes(`Failed: <u>${MARKUP}</u>`));
  // The inbox loop's own failure event: an offer it declined, which has no row.
  await emitIn(page, 'inbox-event', { error: `rejected: larger than the 1 MB ${MARKUP}`, kind: 'failed', name: 'transfer request' });
  await waitToastSeen(page, `Failed: rejected: larger than the 1 MB ${MARKUP}`);
  assert.deepEqual(await row('transfer request'), []);

  await emitIn(page, 'inbox-event', { kind: 'rejected_too_large', from_name: MARKUP, name, size: 10, limit_mb: 1 });
  await waitToastSeen(page, `Declined "${name}" from ${MARKUP} — over the auto-accept limit`);
  await emitIn(page, 'inbox-event', { kind: 'rejected_no_space', from_name: MARKUP, name, size: 10, available: 1 });
  await waitToastSeen(page, `Declined "${name}" — not enough free space`);
  await emitIn(page, 'inbox-event', { kind: 'rejected_unknown', from: 'cd'.repeat(32), name });
  await waitToastSeen(page, 'Blocked a file from an unknown device');
  await emitIn(page, 'paired-device', { name: MARKUP, device_id: 'ef'.repeat(32) });
  await waitToastSeen(page, `⚡ ${MARKUP} paired with this device`);
  assert.deepEqual(await nothingInjected(), { pwned: null, images: 0, bold: 0 });
  assert.equal(await page.$eval('#toast', (el) => el.children.length), 0);
});

test('ticket-receive progress fills one row, then marks it done or failed', async () => {
  const meta = (id) => page.$eval(`#tx-recv-${id}`, (el) => ({
    name: el.querySelector('.tx-name').textContent,
    meta: el.querySelector('.tx-meta').textContent,
    width: el.querySelector('.bar > i').style.width,
    cls: el.className,
  }));
  await emitIn(page, 'transfer-progress', { id: 41, received: 512, total: 2048, done: false, error: null, dest: null });
  await page.waitForFunction(() => document.querySelector('#tx-recv-41 .tx-meta')?.textContent === '512 B / 2.0 KB');
  assert.deepEqual(await meta(41), { name: 'Incoming file', meta: '512 B / 2.0 KB', width: '25%', cls: 'tx' });
  // Unknown total: the size alone, the bar stays.
  await emitIn(page, 'transfer-progress', { id: 41, received: 1024, total: null, done: false, error: null, dest: null });
  await page.waitForFunction(() => document.querySelector('#tx-recv-41 .tx-meta')?.textContent === '1.0 KB');
  assert.equal((await meta(41)).width, '25%');
  // A total of 0 says nothing of the size either.
  await emitIn(page, 'transfer-progress', { id: 41, received: 1536, total: 0, done: false, error: null, dest: null });
  await page.waitForFunction(() => document.querySelector('#tx-recv-41 .tx-meta')?.textContent === '1.5 KB');
  assert.equal((await meta(41)).width, '25%');
  await emitIn(page, 'transfer-progress', { id: 41, received: 2048, total: 2048, done: true, error: null, dest: `/d/${MARKUP}` });
  await page.waitForFunction(() => document.getElementById('tx-recv-41')?.classList.contains('done'));
  assert.match((await meta(41)).meta, new RegExp(`^Done — saved to /d/${MARKUP.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));

  await emitIn(page, 'transfer-progress', { id: 42, received: 0, total: null, done: true, error: 'could not reach the sender (are they still online?)', dest: null });
  await page.waitForFunction(() => document.getElementById('tx-recv-42')?.classList.contains('err'));
  assert.equal((await meta(42)).meta, 'Failed: could not reach the sender (are they still online?)');
  assert.equal(await page.$$eval('#txList [id^="tx-recv-4"]', (els) => els.length), 2);
});

test('receiving without a ticket asks for one and starts nothing', async () => {
  await showPage(page, 'recv');
  await page.evaluate(() => {
    document.getElementById('ticketFold').open = true;
  });
  const before = (await toasts(page)).length;
  await page.click('#recvBtn');
  await waitToastSeen(page, 'Paste a ticket first');
  assert.ok(await page.$('#page-recv.active'));
  assert.equal(await page.$('#tx-recv-pending'), null);
  assert.deepEqual((await toasts(page)).slice(before), ['Paste a ticket first']);
});

test('the pickers add what was chosen; a cancelled picker changes nothing', async () => {
  await showPage(page, 'send');
  const staged = () => page.$$eval('#pickList .pick-item', (els) => els.map((el) => el.title));
  const before = (await toasts(page)).length;
  await page.click('#pickBtn');
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(await staged(), []);
  assert.deepEqual((await toasts(page)).slice(before), []);

  writeFileSync(answers, JSON.stringify(files));
  await page.click('#pickBtn');
  await page.waitForFunction(() => document.querySelectorAll('#pickList .pick-item').length === 2);
  assert.deepEqual(await staged(), files);
  await waitToastSeen(page, 'Sharing started', 30000);

  const folder = path.dirname(files[0]);
  writeFileSync(answers, JSON.stringify([folder]));
  await page.waitForFunction(() => !document.getElementById('pickFolderBtn').disabled);
  await page.click('#pickFolderBtn');
  await page.waitForFunction(() => document.querySelectorAll('#pickList .pick-item').length === 3);
  assert.deepEqual(await staged(), [...files, folder]);
  // The grown list is shared afresh, and the share's card is hidden until that share is up: a
  // loaded machine still had it hidden here.
  await page.waitForSelector('#stopBtn', { visible: true });
  await page.click('#stopBtn');
  await waitToastSeen(page, 'Stopped sharing', 30000);
  assert.deepEqual(await staged(), []);
});

test('a ticket that cannot be received fails its row and keeps the ticket in its field', async () => {
  await showPage(page, 'recv');
  await page.evaluate(() => {
    document.getElementById('ticketFold').open = true;
  });
  const before = (await toasts(page)).length;
  await page.type('#ticketIn', 'not-a-ticket');
  await page.click('#recvBtn');
  await page.waitForSelector('#page-tx.active');
  await page.waitForFunction((n) => window.__toasts.slice(n).some((t) => t.startsWith('Error: ')), { timeout: 30000 }, before);
  const error = (await toasts(page)).slice(before).find((t) => t.startsWith('Error: ')).slice('Error: '.length);
  const failed = await page.$$eval('#txList .tx.err', (els) =>
    els.filter((el) => el.id.startsWith('tx-recv-') && el.querySelector('.tx-name').textContent === 'brindlecove-download.bin').map((el) => el.querySelector('.tx-meta').textContent),
  );
  assert.deepEqual(failed, [`Failed: ${error}`]);
  assert.equal(await page.$('#tx-recv-pending'), null);
  assert.equal(await page.$eval('#ticketIn', (el) => el.value), 'not-a-ticket');
  assert.equal(await page.$eval('#recvBtn', (el) => el.disabled), false);
});
