// Two real applications on loopback: A stages files dropped on its window and shares them by
// ticket; B pastes the ticket, receives, and both show the transfer. Names are markup-shaped.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { deflateSync } from 'node:zlib';
import { after, before, test } from 'node:test';
import { emitIn, invokeIn, recordToasts, showPage, startApp, toasts, waitReady, waitToastSeen } from './app.mjs';
import { press, pressOn, pressTwice } from './paths.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">&amp; <b>Co';
const SCREENS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS ?? '';

let A;
let B;
let src;
let ticket;
let pictureTicket;
let received;

// A small valid PNG (a colour gradient), so the viewer has a real picture to zoom.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    rows.push(0);
    for (let x = 0; x < width; x += 1) rows.push((x * 255) / width, (y * 255) / height, 160);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.from(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// With BRINDLECOVE_PAGE_SCREENSHOTS=<folder>, a picture of the page once its toast has gone.
async function shot(app, name) {
  if (!SCREENS) return;
  await app.page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '0', { timeout: 10000 });
  await app.page.screenshot({ path: path.join(SCREENS, `${name}.png`) });
}

let inbox;
let answers;

before(async () => {
  answers = path.join(mkdtempSync(path.join(os.tmpdir(), 'bc-answers-')), 'answers.json');
  [A, B] = await Promise.all([
    startApp({ BRINDLECOVE_DEVICE_NAME: `A ${MARKUP}` }),
    startApp({ BRINDLECOVE_DEVICE_NAME: `B ${MARKUP}`, BRINDLECOVE_TEST_PICKER_ANSWERS: answers }),
  ]);
  inbox = path.join(B.root, `inbox ${MARKUP}`);
  mkdirSync(inbox);
  writeFileSync(answers, JSON.stringify([inbox]));
  for (const app of [A, B]) {
    await app.page.setViewport({ width: 1200, height: 800 });
    await waitReady(app.page);
    await recordToasts(app.page);
  }
  src = path.join(A.root, 'src');
  mkdirSync(src);
  writeFileSync(path.join(src, `${MARKUP}.bin`), randomBytes(24 * 1024 * 1024));
  writeFileSync(path.join(src, 'picture.png'), png(320, 200));
  writeFileSync(path.join(src, 'third.txt'), 'a third file');
});

after(async () => {
  await Promise.all([A?.stop(), B?.stop()]);
});

const ticketText = (page) => page.$eval('#ticketBox', (el) => el.textContent);

async function nextTicket(page, old) {
  await page.waitForFunction((t) => {
    const box = document.getElementById('ticketBox');
    return !document.getElementById('shareResult').hidden && box.textContent !== '' && box.textContent !== t;
  }, { timeout: 60000 }, old);
  return ticketText(page);
}

test('A: a drop stages two files and shares them; a change of the list re-shares and says so', async () => {
  const page = A.page;
  const two = [path.join(src, `${MARKUP}.bin`), path.join(src, 'picture.png')];
  await emitIn(page, 'drop', two);
  await page.waitForSelector('#page-send.active');
  const first = await nextTicket(page, '');
  await waitToastSeen(page, 'Sharing started');
  const pickName = await page.$eval('#pickName', (el) => el.textContent);
  assert.match(pickName, / — sharing$/);
  assert.deepEqual(await page.$$eval('#pickList .pick-name', (els) => els.map((el) => el.textContent)), [`${MARKUP}.bin`, 'picture.png']);
  await shot(A, 'send');

  // Once the ticket was copied, a change of the list warns that the old ticket is dead.
  await page.click('#copyBtn');
  await waitToastSeen(page, 'Ticket copied');
  await emitIn(page, 'drop', [path.join(src, 'third.txt')]);
  const second = await nextTicket(page, first);
  await waitToastSeen(page, 'Selection changed — send the NEW ticket, the old one no longer works');
  assert.equal(await page.$eval('#pickList .pick-head span', (el) => el.textContent), '3 items staged');

  // Back to the two files: not copied this time, so a plain start.
  const before = (await toasts(page)).length;
  await page.$$eval('#pickList .pick-rm', (els) => els[2].click());
  ticket = await nextTicket(page, second);
  await page.waitForFunction((n) => window.__toasts.length > n && window.__toasts.at(-1) === 'Sharing started', {}, before);
  assert.equal(await page.$eval('#pickList .pick-head span', (el) => el.textContent), '2 items staged');

  // The replaced shares read stopped in the Transfers list, never as finished (green); the
  // running one serves.
  await showPage(page, 'tx');
  const live = await page.$$eval('#txList .tx[id^="tx-send-"]', (els) =>
    els.map((el) => [el.querySelector('.tx-meta').textContent, el.querySelector('.tx-badge').textContent, el.classList.contains('done'), el.classList.contains('stopped')]),
  );
  assert.deepEqual(live, [
    ['Serving — waiting for your contact…', 'in progress', false, false],
    ['Stopped (selection changed)', 'stopped', false, true],
    ['Stopped (selection changed)', 'stopped', false, true],
  ]);
  const bar = await page.$eval('#txList .tx.stopped .bar > i', (el) => getComputedStyle(el).backgroundColor);
  const green = await page.evaluate(() => {
    const probe = document.createElement('i');
    probe.style.background = 'var(--green)';
    document.body.append(probe);
    const colour = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return colour;
  });
  assert.notEqual(bar, green);
});

test('B: pasting the ticket receives the files; progress moves the row; the bytes are the source', async () => {
  const page = B.page;
  await page.evaluate(() => {
    window.__progress = [];
    window.brindlecove.listen('transfer-progress', (e) => window.__progress.push(e.payload));
    window.__metas = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('#txList [id^="tx-recv-"]')) {
        window.__metas.push([el.id, el.querySelector('.tx-meta').textContent, el.querySelector('.bar > i').style.width]);
      }
    }).observe(document.getElementById('txList'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await showPage(page, 'recv');
  await page.evaluate(() => {
    document.getElementById('ticketFold').open = true;
  });
  // "Save to…" picks the folder (the test answers the real dialog through the shell's seam).
  await page.click('#dirBtn');
  await page.waitForFunction((dir) => document.getElementById('dirLbl').textContent === dir, { timeout: 15000 }, inbox);
  await page.type('#ticketIn', ticket);
  await page.type('#nameIn', `${MARKUP} got`);
  await shot(B, 'receive');
  await page.click('#recvBtn');
  await page.waitForSelector('#page-tx.active');
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('Received → ') || t.startsWith('Error: ')), { timeout: 120000 });
  const shown = (await toasts(page)).find((t) => t.startsWith('Received → ') || t.startsWith('Error: '));
  assert.match(shown, /^Received → /);
  received = shown.slice('Received → '.length);
  assert.equal(path.dirname(received), inbox);
  assert.equal(await page.$eval('#ticketIn', (el) => el.value), '');

  const events = await page.evaluate(() => window.__progress);
  assert.ok(events.length >= 2, `progress events: ${JSON.stringify(events)}`);
  const id = events[0].id;
  assert.ok(events.every((e) => e.id === id));
  const last = events.at(-1);
  assert.deepEqual({ done: last.done, error: last.error, dest: last.dest }, { done: true, error: null, dest: received });
  assert.ok(events.slice(0, -1).every((e) => !e.done && e.received <= (e.total ?? Infinity)));

  // The pending row took the receive's id and moved through the progress before finishing.
  const metas = await page.evaluate(() => window.__metas);
  const moving = metas.filter(([rowId, meta]) => rowId === `tx-recv-${id}` && !meta.startsWith('Done'));
  assert.ok(moving.length >= 1, JSON.stringify(metas));
  assert.ok(metas.findIndex(([rowId]) => rowId === `tx-recv-${id}`) > metas.findIndex(([rowId]) => rowId === 'tx-recv-pending'));
  assert.equal(await page.$('#tx-recv-pending'), null);
  const row = await page.$eval(`#tx-recv-${id}`, (el) => ({
    name: el.querySelector('.tx-name').textContent,
    meta: el.querySelector('.tx-meta').textContent,
    done: el.classList.contains('done'),
    badge: el.querySelector('.tx-badge').textContent,
    width: el.querySelector('.bar > i').style.width,
  }));
  assert.equal(row.name, `${MARKUP} got`);
  assert.ok(row.meta.startsWith(`Done — saved to ${received}`), row.meta);
  assert.deepEqual([row.done, row.badge, row.width], [true, 'complete', '100%']);
  await shot(B, 'transfers-live');

  // The bytes equal the source: a folder of the two files, or the file itself.
  const names = statSync(received).isDirectory() ? readdirSync(received).sort() : [path.basename(received)];
  assert.deepEqual(names, [`${MARKUP}.bin`, 'picture.png'].sort());
  for (const name of names) {
    assert.ok(readFileSync(path.join(received, name)).equals(readFileSync(path.join(src, name))), name);
  }
});

test('both histories hold the transfer and the Transfers pages show it', async () => {
  const sent = await invokeIn(A.page, 'list_history', { limit: 100 });
  const got = await invokeIn(B.page, 'list_history', { limit: 100 });
  assert.ok(sent.some((r) => r.direction === 'send'), JSON.stringify(sent));
  const mine = got.filter((r) => r.direction === 'receive');
  assert.equal(mine.length, 1, JSON.stringify(got));
  assert.equal(mine[0].status, 'done');

  for (const app of [A, B]) {
    await app.page.click('#historyCurrentBtn');
    await app.page.waitForSelector('#txList .history-row');
  }
  // A transfer's row is found by its history id: a receive's own row is its history row once
  // both ended.
  const histB = await B.page.$eval(`[data-history-id="${mine[0].id}"]`, (el) => ({
    name: el.querySelector('.tx-name').textContent,
    badge: el.querySelector('.tx-badge').textContent,
    action: el.querySelector('.tx-act button').textContent,
    title: el.title,
  }));
  assert.deepEqual(histB, { name: mine[0].file_name, badge: 'complete', action: 'Archive', title: mine[0].path });
  await shot(A, 'transfers-sender');
  await shot(B, 'transfers');
});

async function receiveOn(page, text, name) {
  await showPage(page, 'recv');
  const before = (await toasts(page)).length;
  await page.type('#ticketIn', text);
  await page.$eval('#nameIn', (el) => {
    el.value = '';
  });
  await page.type('#nameIn', name);
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => window.__toasts.slice(n).some((t) => t.startsWith('Received → ') || t.startsWith('Error: ')), { timeout: 60000 }, before);
  return (await toasts(page)).slice(before).find((t) => t.startsWith('Received → ') || t.startsWith('Error: '));
}

const viewerState = (page) =>
  page.evaluate(() => ({
    title: document.getElementById('tvTitle').textContent,
    meta: document.getElementById('tvMeta').textContent,
    stage: document.getElementById('tvStage').textContent,
    img: Boolean(document.querySelector('#tvStage img')),
    hidden: ['tvZoomOut', 'tvZoomReset', 'tvZoomIn', 'tvPrev', 'tvNext', 'tvMove'].filter((id) => document.getElementById(id).hidden),
    reveal: document.getElementById('tvReveal').disabled,
  }));

async function openViewer(page, historyId) {
  await press(page, (id) => [...document.querySelectorAll(`[data-history-id="${id}"]`)].find((el) => el.offsetParent !== null) ?? null, [historyId]);
  await page.waitForSelector('#transferViewer.show');
}

test('the transfer viewer shows a received folder by name and zooms a received picture', async () => {
  // The folder received above: one item, shown by its (markup-shaped) name.
  const page = B.page;
  const folderRow = (await invokeIn(page, 'list_history', { limit: 100 })).find((r) => r.direction === 'receive');
  await openViewer(page, folderRow.id);
  let seen = await viewerState(page);
  assert.equal(seen.title, `Received · ${MARKUP} got`);
  assert.equal(seen.stage, `📄${MARKUP} got`);
  assert.match(seen.meta, /^24\.\d MB · done · \d+s ago$/);
  assert.deepEqual(seen.hidden, ['tvZoomOut', 'tvZoomReset', 'tvZoomIn', 'tvPrev', 'tvNext']);
  assert.equal(seen.reveal, false);
  await page.click('#tvClose');
  await page.waitForSelector('#transferViewer:not(.show)');

  // "Stop sharing" empties A's list; the next drop shares only the picture.
  await showPage(A.page, 'send');
  await A.page.click('#stopBtn');
  await waitToastSeen(A.page, 'Stopped sharing');
  assert.equal(await A.page.$eval('#pickList', (el) => el.hidden), true);
  await emitIn(A.page, 'drop', [path.join(src, 'picture.png')]);
  pictureTicket = await nextTicket(A.page, ticket);
  assert.equal(await A.page.$$eval('#pickList .pick-item', (els) => els.length), 1);
  const seenBefore = await page.evaluate(() => window.__progress.length);
  const answer = await receiveOn(page, pictureTicket, 'picture.png');
  assert.match(answer, /^Received → .*\/picture\.png$/);

  // A single file's receive knows its total: every event it sends carries the file's size. (A
  // file this small arrives within one 50 ms report, so the running bar's percentage is checked
  // by the page-logic tests rather than here.)
  const size = statSync(path.join(src, 'picture.png')).size;
  const mine = (await page.evaluate(() => window.__progress)).slice(seenBefore);
  assert.ok(mine.length >= 1, JSON.stringify(mine));
  assert.ok(mine.every((e) => e.total === size), JSON.stringify(mine));

  await page.click('#historyCurrentBtn');
  const pictureRow = (await invokeIn(page, 'list_history', { limit: 100 })).find((r) => r.direction === 'receive' && r.file_name === 'picture.png');
  assert.ok(pictureRow, 'the picture is in the history');
  await openViewer(page, pictureRow.id);
  seen = await viewerState(page);
  assert.equal(seen.title, 'Received · picture.png');
  assert.deepEqual(seen.hidden, ['tvPrev', 'tvNext']);
  await page.waitForFunction(() => document.querySelector('#tvStage img')?.naturalWidth === 320);
  const box = await (await page.$('#tvStage img')).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 4; i += 1) await page.mouse.wheel({ deltaY: -100 });
  await page.waitForFunction(() => document.getElementById('tvZoomReset').textContent === '194%');
  await shot(B, 'viewer');
  await page.click('#tvZoomReset');
  assert.equal(await page.$eval('#tvZoomReset', (el) => el.textContent), '100%');
  await page.click('#tvZoomIn');
  assert.equal(await page.$eval('#tvZoomReset', (el) => el.textContent), '125%');
  await page.click('#tvZoomOut');
  await page.click('#tvZoomOut');
  assert.equal(await page.$eval('#tvZoomReset', (el) => el.textContent), '100%');
  const picture = () => document.querySelector('#tvStage img');
  await press(page, picture, [], { double: true });
  await page.waitForFunction(() => document.getElementById('tvZoomReset').textContent === '200%');
  await press(page, picture, [], { double: true });
  await page.waitForFunction(() => document.getElementById('tvZoomReset').textContent === '100%');
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  await page.click('#tvClose');
  await page.waitForSelector('#transferViewer:not(.show)');
  assert.equal(await page.$eval('#tvStage', (el) => el.childElementCount), 0);
});

test('history rows archive and restore from their buttons; a serving share can be cancelled', async () => {
  const page = B.page;
  const row = (await invokeIn(page, 'list_history', { limit: 100 })).find((r) => r.file_name === 'picture.png');
  await pressOn(page, `[data-history-id="${row.id}"] .tx-act button`);
  await waitToastSeen(page, 'Transfer archived');
  await page.waitForFunction(() => document.getElementById('historyArchiveCount').textContent === '(1)');
  assert.equal(await page.$(`[data-history-id="${row.id}"]`), null);
  await page.click('#historyArchiveBtn');
  await page.waitForSelector(`[data-history-id="${row.id}"]`);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('historyArchiveBtn').className, document.getElementById('historyCurrentBtn').className]), ['btn', 'btn sec']);
  assert.equal(await page.$eval(`[data-history-id="${row.id}"] .tx-act button`, (el) => el.textContent), 'Restore');
  await pressOn(page, `[data-history-id="${row.id}"] .tx-act button`);
  await waitToastSeen(page, 'Transfer restored');
  await page.waitForFunction(() => document.getElementById('historyArchiveCount').textContent === '');
  await page.click('#historyCurrentBtn');
  await page.waitForSelector(`[data-history-id="${row.id}"]`);

  // A's running share is an active send: its row offers "Cancel", and after it reads stopped.
  const a = A.page;
  await showPage(a, 'tx');
  await a.click('#historyCurrentBtn');
  const active = (await invokeIn(a, 'list_history', { limit: 100 })).find((r) => r.status === 'active' && r.direction === 'send');
  assert.ok(active, 'the running share has an active row');
  await a.waitForSelector(`#tx-hist-${active.id}`);
  assert.equal(await a.$eval(`#tx-hist-${active.id} .tx-act button`, (el) => el.textContent), 'Cancel');
  await pressOn(a, `#tx-hist-${active.id} .tx-act button`);
  await waitToastSeen(a, 'Transfer cancelled — resources released');
  await a.waitForFunction((id) => document.querySelector(`#tx-hist-${id} .tx-badge`)?.textContent === 'stopped', { timeout: 10000 }, active.id);
  const stoppedRow = await a.$eval(`#tx-hist-${active.id}`, (el) => [el.classList.contains('done'), el.classList.contains('stopped')]);
  assert.deepEqual(stoppedRow, [false, true]);
  await shot(A, 'transfers-cancelled');

  // The share itself stopped: the Advanced transfer page no longer offers its ticket, and B,
  // which redeemed it before, now fails to.
  await showPage(a, 'send');
  const send = await a.evaluate(() => ({
    shown: !document.getElementById('shareResult').hidden,
    ticket: document.getElementById('ticketBox').textContent,
    staged: document.querySelectorAll('#pickList .pick-item').length,
  }));
  assert.deepEqual(send, { shown: false, ticket: '', staged: 0 });
  const again = await receiveOn(page, pictureTicket, 'after cancel.png');
  assert.match(again, /^Error: /);
  assert.ok(!readdirSync(inbox).includes('after cancel.png'));
});

test('the viewer moves a received transfer to a picked folder and removes one from the chat', async () => {
  const page = B.page;
  const moved = path.join(B.root, 'moved here');
  mkdirSync(moved);
  writeFileSync(answers, JSON.stringify([moved]));
  const row = (await invokeIn(page, 'list_history', { limit: 100 })).find((r) => r.file_name === 'picture.png');
  await openViewer(page, row.id);
  await page.click('#tvMove');
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('Transfer moved to ')), { timeout: 15000 });
  const said = (await toasts(page)).find((t) => t.startsWith('Transfer moved to '));
  const where = said.slice('Transfer moved to '.length);
  assert.equal(path.dirname(where), moved);
  assert.ok(readFileSync(where).equals(readFileSync(path.join(src, 'picture.png'))));
  await page.waitForSelector('#transferViewer:not(.show)');

  await openViewer(page, row.id);
  await pressTwice(page, '#tvTrash', 'Remove this transfer from chat? The file will be kept — click again to confirm.', async () =>
    assert.ok(await page.$('#transferViewer.show'), 'one click only asks'),
  );
  await waitToastSeen(page, 'Removed from chat — the file was kept');
  await page.waitForSelector('#transferViewer:not(.show)');
  await page.waitForFunction((id) => !document.querySelector(`[data-history-id="${id}"]`), {}, row.id);
  assert.ok(statSync(where).isFile(), 'the file was kept');
});
