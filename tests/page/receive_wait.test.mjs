// Two real applications on loopback: A sends slowly (its test build's send rate), B receives
// tickets from the page's Receive button. A second receive of one ticket waits for the first,
// which writes the same content, and its row says so; then both arrive whole. Two receives whose
// first reports come in the other order than the presses each keep their own row; a share that
// grows while a receive of its old ticket runs lets that receive finish.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, makeRoot, recordToasts, showPage, startApp, waitReady } from './app.mjs';
import { screens, showHistory } from './paths.mjs';

const SCREENS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS ?? '';
const WAITING = 'Waiting for another receive of the same content';
// About eight seconds of sending: the second receive starts well before the first ends, and the
// first hands the store verified data each second, so it never counts as stopped.
const RATE = 1_000_000;
const SIZE = 8 * 1024 * 1024;

let A;
let B;

// A's file pickers are answered from this file (the shell's test seam).
const rootA = makeRoot();
const answers = path.join(rootA, 'picked.json');

before(async () => {
  [A, B] = await Promise.all([startApp({ BRINDLECOVE_TEST_SEND_RATE: String(RATE), BRINDLECOVE_TEST_PICKER_ANSWERS: answers }, { root: rootA }), startApp()]);
  for (const app of [A, B]) {
    await app.page.setViewport({ width: 1200, height: 800 });
    await waitReady(app.page);
  }
  await recordToasts(B.page);
});

after(async () => {
  await Promise.all([A?.stop(), B?.stop()]);
  rmSync(rootA, { recursive: true, force: true });
});

test('a second receive of content the first is still writing says on its row that it waits, then both arrive', { timeout: 120000 }, async () => {
  const src = path.join(A.root, 'slow.bin');
  const bytes = randomBytes(SIZE);
  writeFileSync(src, bytes);
  const share = await invokeIn(A.page, 'share_file', { path: src });
  const page = B.page;
  await page.evaluate(() => {
    window.__progress = [];
    window.brindlecove.listen('transfer-progress', (e) => window.__progress.push(e.payload));
    window.__metas = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('#txList [id^="tx-recv-"]')) window.__metas.push([el.id, el.querySelector('.tx-meta').textContent]);
    }).observe(document.getElementById('txList'), { subtree: true, childList: true, characterData: true });
  });

  // The first receive from the ticket field, as a user does; it is under way once its row shows
  // bytes of the file's size.
  await showPage(page, 'recv');
  await page.evaluate(() => {
    document.getElementById('ticketFold').open = true;
  });
  await page.type('#ticketIn', share.ticket);
  await page.type('#nameIn', 'first.bin');
  await page.click('#recvBtn');
  await page.waitForSelector('#page-tx.active');
  const firstRow = await page.waitForFunction(
    () => [...document.querySelectorAll('#txList [id^="tx-recv-"]')].find((el) => el.id !== 'tx-recv-pending' && / \/ 8\.0 MB$/.test(el.querySelector('.tx-meta').textContent))?.id,
    { timeout: 30000 },
  );
  const firstId = await firstRow.jsonValue();

  // The second receive of the same ticket, from the same button, while the first still writes:
  // the button stays usable while a receive runs.
  assert.equal(await page.$eval('#recvBtn', (el) => el.disabled), false);
  await showPage(page, 'recv');
  await page.evaluate(() => {
    document.getElementById('ticketFold').open = true;
  });
  await page.$eval('#nameIn', (el) => {
    el.value = '';
  });
  await page.type('#nameIn', 'second.bin');
  await page.click('#recvBtn');
  await page.waitForSelector('#page-tx.active');
  const waitingRow = await page.waitForFunction(
    (words) => [...document.querySelectorAll('#txList [id^="tx-recv-"]')].find((el) => el.querySelector('.tx-meta').textContent === words)?.id,
    { timeout: 15000 },
    WAITING,
  );
  const secondId = await waitingRow.jsonValue();
  assert.notEqual(secondId, firstId);
  const during = await page.evaluate((id) => document.getElementById(id).textContent, firstId);
  assert.ok(!during.includes(WAITING), during);
  if (SCREENS) await page.screenshot({ path: path.join(SCREENS, 'receive-waiting.png') });

  // Both end as the user's receives do, the second after the first wrote the content.
  await page.waitForFunction(() => window.__toasts.filter((t) => t.startsWith('Received → ') || t.startsWith('Error: ')).length === 2, { timeout: 60000 });
  const ended = (await page.evaluate(() => window.__toasts)).filter((t) => t.startsWith('Received → ') || t.startsWith('Error: '));
  assert.ok(ended.every((t) => t.startsWith('Received → ')), JSON.stringify(ended));
  const paths = ended.map((t) => t.slice('Received → '.length));
  const second = { path: paths.find((p) => path.basename(p) === 'second.bin') };
  assert.ok(second.path, JSON.stringify(paths));
  for (const p of paths) assert.ok(readFileSync(p).equals(bytes), p);
  const rows = await page.evaluate(
    (a, b) => [a, b].map((id) => document.querySelector(`#${id} .tx-meta`).textContent),
    firstId,
    secondId,
  );
  assert.ok(rows[0].startsWith('Done — saved to '), rows[0]);
  assert.ok(rows[1].startsWith(`Done — saved to ${second.path}`), rows[1]);
  assert.equal(await page.$('#tx-recv-pending'), null);
  // The event that told the wait carried the bytes so far as any report, and only the second
  // receive's row ever showed it.
  const events = await page.evaluate(() => window.__progress);
  const waits = events.filter((e) => e.waiting !== undefined);
  assert.ok(waits.length >= 1, JSON.stringify(events));
  assert.ok(waits.every((e) => e.waiting === 'another_receive' && `tx-recv-${e.id}` === secondId && !e.done), JSON.stringify(waits));
  const metas = await page.evaluate(() => window.__metas);
  assert.ok(metas.every(([id, meta]) => meta !== WAITING || id === secondId), JSON.stringify(metas.filter(([, m]) => m === WAITING)));
  if (SCREENS) await page.screenshot({ path: path.join(SCREENS, 'receive-waited-done.png') });
});

// A ticket's text: "blob" and, in unpadded lower-case base32, a version byte, the 32-byte device
// id, the relay (a flag, then its length and bytes), the count of direct addresses and each as a
// family byte, its address bytes and its port (counts, lengths and ports in LEB128), then the
// format byte and the 32-byte hash.
const B32 = 'abcdefghijklmnopqrstuvwxyz234567';

function fromBase32(text) {
  const out = [];
  let bits = 0;
  let value = 0;
  for (const c of text) {
    value = (value << 5) | B32.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((value >> bits) & 0xff);
    }
  }
  return out;
}

function toBase32(bytes) {
  let out = '';
  let bits = 0;
  let value = 0;
  for (const b of bytes) {
    value = ((value << 8) | b) & 0xffff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += B32[(value >> bits) & 31];
    }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out;
}

function readLeb(bytes, at) {
  let n = 0;
  let shift = 0;
  for (;;) {
    const b = bytes[at++];
    n += (b & 0x7f) * 2 ** shift;
    shift += 7;
    if (b < 0x80) return [n, at];
  }
}

function leb(n) {
  const out = [];
  do {
    let b = n & 0x7f;
    n = Math.floor(n / 128);
    if (n > 0) b |= 0x80;
    out.push(b);
  } while (n > 0);
  return out;
}

// The ticket's IPv4 port, and the same ticket naming 127.0.0.1:port as its one direct address.
function ticketAddress(ticket, port = null) {
  const bytes = fromBase32(ticket.slice('blob'.length));
  let at = 33;
  if (bytes[at++] === 1) {
    const [len, next] = readLeb(bytes, at);
    at = next + len;
  }
  const head = bytes.slice(0, at);
  let count;
  [count, at] = readLeb(bytes, at);
  let found = null;
  for (let i = 0; i < count; i += 1) {
    const family = bytes[at++];
    at += family === 0 ? 4 : 16;
    let p;
    [p, at] = readLeb(bytes, at);
    if (family === 0 && found === null) found = p;
  }
  if (port === null) return found;
  return `blob${toBase32([...head, ...leb(1), 0, 127, 0, 0, 1, ...leb(port), ...bytes.slice(at)])}`;
}

// A stand-in for a sender that cannot be reached, until it can: a loopback UDP port that drops
// every datagram while shut, and once opened passes them on to `port` and the answers back.
async function udpGate(port) {
  const front = dgram.createSocket('udp4');
  const backs = new Map();
  let open = false;
  front.on('message', (msg, from) => {
    if (!open) return;
    const key = `${from.address}:${from.port}`;
    let back = backs.get(key);
    if (!back) {
      back = dgram.createSocket('udp4');
      back.on('message', (answer) => front.send(answer, from.port, from.address));
      back.bind(0, '127.0.0.1');
      backs.set(key, back);
    }
    back.send(msg, port, '127.0.0.1');
  });
  await new Promise((r) => front.bind(0, '127.0.0.1', r));
  return {
    port: front.address().port,
    open() {
      open = true;
    },
    close() {
      front.close();
      for (const back of backs.values()) back.close();
    },
  };
}

// A press of Receive with this ticket and name; the row the press made (the one receive row
// that was not on the list before the press) is kept as window.__pressRows[n]. It is found by
// being new, not by its name: a receive's first report can rename its row (a ticket of several
// files becomes a folder) before the wait looks.
async function pressReceive(page, ticket, name) {
  await showPage(page, 'recv');
  await page.evaluate(
    (t, n) => {
      document.getElementById('ticketFold').open = true;
      document.getElementById('ticketIn').value = t;
      document.getElementById('nameIn').value = n;
      window.__pressRows ??= [];
      window.__rowsBeforePress = new Set([...document.querySelectorAll('#txList .tx')].map((row) => row.id));
    },
    ticket,
    name,
  );
  await page.click('#recvBtn');
  await page.waitForSelector('#page-tx.active');
  await page.waitForFunction(
    () => {
      const made = [...document.querySelectorAll('#txList [id^="tx-recv-"]')].filter((row) => !window.__rowsBeforePress.has(row.id) && !window.__pressRows.includes(row));
      if (made.length === 1) window.__pressRows.push(made[0]);
      return made.length === 1;
    },
    { timeout: 15000 },
  );
  return page.evaluate(() => window.__pressRows.length - 1);
}

// Every row of the list: its name, its mark and how full its bar is drawn.
function listedRows(page) {
  return page.$$eval('#txList .tx', (els) =>
    els.map((el) => ({ name: el.querySelector('.tx-name').textContent, done: el.classList.contains('done'), failed: el.classList.contains('err'), stopped: el.classList.contains('stopped'), bar: el.querySelector('.bar > i').style.width })),
  );
}

const pressRow = (page, n) =>
  page.evaluate((i) => {
    const el = window.__pressRows[i];
    return { connected: el.isConnected, name: el.querySelector('.tx-name').textContent, meta: el.querySelector('.tx-meta').textContent, done: el.classList.contains('done'), failed: el.classList.contains('err') };
  }, n);

test('two ticket receives each keep their own row to the end whichever is heard from first; a withdrawn share says so', { timeout: 120000 }, async () => {
  const page = B.page;
  const files = ['held.bin', 'live.bin'].map((name) => {
    const file = path.join(A.root, name);
    const bytes = randomBytes(96 * 1024);
    writeFileSync(file, bytes);
    return { file, bytes };
  });
  const [held, live] = await Promise.all(files.map(({ file }) => invokeIn(A.page, 'share_file', { path: file })));
  const gate = await udpGate(ticketAddress(held.ticket));
  try {
    // The first press's sender does not answer yet; the second's does, so its reports come first.
    const first = await pressReceive(page, ticketAddress(held.ticket, gate.port), 'first-from-held.bin');
    const second = await pressReceive(page, live.ticket, 'second-from-live.bin');
    await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('Received → ') && t.endsWith('/second-from-live.bin')), { timeout: 30000 });
    const saved = (await page.evaluate(() => window.__toasts)).find((t) => t.endsWith('/second-from-live.bin')).slice('Received → '.length);
    assert.ok(readFileSync(saved).equals(files[1].bytes));
    const done = await pressRow(page, second);
    assert.ok(done.connected && done.done && done.meta.startsWith(`Done — saved to ${saved}`), JSON.stringify(done));
    assert.deepEqual(await pressRow(page, first), { connected: true, name: 'first-from-held.bin', meta: 'Connecting to sender…', done: false, failed: false });

    // The held receive reaches its sender only after the share was stopped: its own row says
    // that the sender stopped sharing, and no other row appears for it.
    await invokeIn(A.page, 'stop_share', { id: held.id });
    gate.open();
    await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('Error: ')), { timeout: 60000 });
    assert.deepEqual(await pressRow(page, first), { connected: true, name: 'first-from-held.bin', meta: 'Failed: the sender stopped sharing this', done: false, failed: true });
    assert.deepEqual(await pressRow(page, second), done);
    assert.equal((await page.evaluate(() => window.__toasts)).filter((t) => t.startsWith('Error: ')).at(-1), 'Error: the sender stopped sharing this');
    assert.deepEqual(await page.$$eval('#txList .tx-name', (els) => els.map((el) => el.textContent).filter((t) => t === 'Incoming file')), []);
    // Drawn again with the history: only a row that is done has a full bar, a failed one's
    // history row included.
    await showHistory(page, 'Current');
    const rows = await listedRows(page);
    assert.ok(rows.every((r) => r.done === (r.bar === '100%')), JSON.stringify(rows));
    assert.ok(rows.some((r) => r.failed && r.name === 'first-from-held.bin'), JSON.stringify(rows));
    await screens(B, 'receives-own-rows');
  } finally {
    gate.close();
  }
});

test('a file added to the share while a receive of its ticket runs: that receive still arrives whole, and the new ticket is shown', { timeout: 120000 }, async () => {
  const big = path.join(A.root, 'growing.bin');
  const bytes = randomBytes(5 * 1024 * 1024);
  writeFileSync(big, bytes);
  const extra = path.join(A.root, 'added.txt');
  writeFileSync(extra, 'one more file');
  const a = A.page;
  await showPage(a, 'send');
  writeFileSync(answers, JSON.stringify([big]));
  await a.click('#pickBtn');
  await a.waitForFunction(() => document.getElementById('ticketBox').textContent.startsWith('blob'), { timeout: 30000 });
  const oldTicket = await a.$eval('#ticketBox', (el) => el.textContent);

  const b = B.page;
  await b.evaluate(
    (ticket, destDir) => {
      window.__grownProgress = [];
      window.brindlecove.listen('transfer-progress', (e) => window.__grownProgress.push(e.payload));
      window.__grown = window.brindlecove.invoke('receive_file', { ticket, destDir, fileName: 'grown.bin' }).then((p) => ({ path: p }), (e) => ({ error: String(e?.message ?? e) }));
    },
    oldTicket,
    path.join(B.root, 'grown-in'),
  );
  await b.waitForFunction(() => window.__grownProgress.some((p) => p.received >= 1024 * 1024 && !p.done), { timeout: 30000 });

  // A adds a file: a new share of both, with a new ticket; the old one's row says it still sends.
  writeFileSync(answers, JSON.stringify([extra]));
  await a.waitForFunction(() => !document.getElementById('pickBtn').disabled);
  await a.click('#pickBtn');
  await a.waitForFunction((t) => document.querySelectorAll('#pickList .pick-item').length === 2 && document.getElementById('ticketBox').textContent.startsWith('blob') && document.getElementById('ticketBox').textContent !== t, { timeout: 30000 }, oldTicket);
  const serving = await a.$$eval('#txList .tx', (els) => els.map((el) => [el.querySelector('.tx-name').textContent, el.querySelector('.tx-meta').textContent]));
  assert.ok(serving.some(([name, meta]) => name === 'growing.bin' && meta === 'Still sending the earlier ticket to a receive under way'), JSON.stringify(serving));
  await screens(A, 'share-grown-while-received');

  const ended = await b.evaluate(() => window.__grown);
  assert.ok(ended.path, JSON.stringify(ended));
  assert.ok(readFileSync(ended.path).equals(bytes));
  // Through with it, the earlier share stops as a changed selection's does.
  await a.waitForFunction(() => [...document.querySelectorAll('#txList .tx')].some((el) => el.querySelector('.tx-name').textContent === 'growing.bin' && el.querySelector('.tx-meta').textContent === 'Stopped (selection changed)'), { timeout: 30000 });
  await a.click('#stopBtn');
  // A's sends, drawn from its history: stopped ones are not drawn as finished.
  await a.waitForFunction(() => [...document.querySelectorAll('#txList .tx')].some((el) => el.querySelector('.tx-name').textContent === '2 items' && el.classList.contains('stopped')), { timeout: 15000 });
  await showHistory(a, 'Current');
  const sends = await listedRows(a);
  assert.ok(sends.filter((r) => r.stopped).length >= 2, JSON.stringify(sends));
  // (A share still serving shows how far its send came: all of it, once its receiver has it.)
  assert.ok(sends.every((r) => (r.done ? r.bar === '100%' : !(r.stopped || r.failed) || r.bar !== '100%')), JSON.stringify(sends));
});

test('a ticket of two files received with no name given becomes a folder without a file extension, and its row says so', { timeout: 60000 }, async () => {
  const page = B.page;
  const files = ['one of two.txt', 'two of two.txt'].map((name) => {
    const file = path.join(A.root, name);
    writeFileSync(file, `${name} ${A.root}`);
    return file;
  });
  const share = await invokeIn(A.page, 'share_files', { paths: files });
  const n = await pressReceive(page, share.ticket, '');
  await page.waitForFunction((i) => window.__pressRows[i].classList.contains('done') || window.__pressRows[i].classList.contains('err'), { timeout: 30000 }, n);
  const row = await pressRow(page, n);
  const saved = row.meta.replace(/^Done — saved to /, '').split(' · ')[0];
  assert.equal(path.basename(saved), 'brindlecove-download', JSON.stringify(row));
  assert.equal(row.name, 'brindlecove-download');
  assert.deepEqual(files.map((f) => readFileSync(path.join(saved, path.basename(f)), 'utf8')), files.map((f) => `${path.basename(f)} ${A.root}`));
  await invokeIn(A.page, 'stop_share', { id: share.id });
});

// The rows shown now (a row the view does not list is hidden) that are one transfer, known by
// its names: exactly one. A full bar is a done row's, or a share's still serving that sent all of
// its ticket to a receive: never a failed or stopped row's.
async function oneRow(page, names, when) {
  const rows = await page.$$eval('#txList .tx', (els) =>
    els.filter((el) => !el.hidden).map((el) => ({ id: el.id, historyId: el.dataset.historyId ?? null, name: el.querySelector('.tx-name').textContent, meta: el.querySelector('.tx-meta').textContent, done: el.classList.contains('done'), failed: el.classList.contains('err'), stopped: el.classList.contains('stopped'), bar: el.querySelector('.bar > i').style.width })),
  );
  const mine = rows.filter((r) => names.includes(r.name));
  assert.equal(mine.length, 1, `${when}: ${JSON.stringify(rows)}`);
  assert.ok(rows.every((r) => (r.done ? r.bar === '100%' : r.bar !== '100%' || !(r.failed || r.stopped))), `${when}: ${JSON.stringify(rows)}`);
  return mine[0];
}

// Drawn again every way a user can have it drawn: by the list's own reload, from the Archive
// view and back to Current. In Archive the transfer is not listed (nothing of it was archived).
async function oneRowRedrawn(page, names, when) {
  await showHistory(page, 'Current');
  const row = await oneRow(page, names, `${when}, drawn again`);
  await showHistory(page, 'Archive');
  const archived = await page.$$eval('#txList .tx', (els) => els.filter((el) => !el.hidden).map((el) => el.querySelector('.tx-name').textContent));
  assert.deepEqual(archived.filter((n) => names.includes(n)), [], `${when}, Archive: ${JSON.stringify(archived)}`);
  await showHistory(page, 'Current');
  const back = await oneRow(page, names, `${when}, Archive and back`);
  assert.equal(back.historyId, row.historyId, `${when}: ${JSON.stringify([row, back])}`);
  return back;
}

test('each transfer is one row while it runs and after it ends done, failed or stopped, however the list is drawn', { timeout: 120000 }, async () => {
  const a = A.page;
  const b = B.page;
  // A share from the Advanced transfer page (its row there, and its history row), received on B
  // by ticket to the end: one row on each side at every step.
  const shared = path.join(A.root, 'one-row-shared.bin');
  writeFileSync(shared, randomBytes(3 * 1024 * 1024));
  await showPage(a, 'send');
  writeFileSync(answers, JSON.stringify([shared]));
  await a.waitForFunction(() => !document.getElementById('pickBtn').disabled);
  await a.click('#pickBtn');
  await a.waitForFunction((name) => document.getElementById('ticketBox').textContent.startsWith('blob') && document.getElementById('pickName').textContent.includes(name), { timeout: 30000 }, 'one-row-shared.bin');
  const ticket = await a.$eval('#ticketBox', (el) => el.textContent);
  const sendNames = ['one-row-shared.bin'];
  await showPage(a, 'tx');
  await oneRowRedrawn(a, sendNames, 'A serving');

  const doneNames = ['one-row-got.bin', 'one-row-shared.bin'];
  const n = await pressReceive(b, ticket, 'one-row-got.bin');
  await b.waitForFunction((i) => / \/ 3\.0 MB$/.test(window.__pressRows[i].querySelector('.tx-meta').textContent), { timeout: 30000 }, n);
  await oneRowRedrawn(b, doneNames, 'B receiving');
  await oneRowRedrawn(a, sendNames, 'A sending');
  await b.waitForFunction((i) => window.__pressRows[i].classList.contains('done'), { timeout: 30000 }, n);
  const ended = await oneRow(b, doneNames, 'B done');
  assert.ok(ended.done && ended.meta.startsWith('Done — saved to '), JSON.stringify(ended));
  // (Drawn from the Archive view and back it is the history row as a reload of the page draws it.)
  assert.equal((await oneRowRedrawn(b, doneNames, 'B done')).done, true);
  // A share goes on serving its ticket after a receive of it is through: its send stays active.
  await oneRowRedrawn(a, sendNames, 'A after B has it');
  await showPage(a, 'send');
  await a.click('#stopBtn');
  await a.waitForFunction(() => [...document.querySelectorAll('#txList .tx')].some((el) => el.querySelector('.tx-name').textContent === 'one-row-shared.bin' && el.classList.contains('stopped')), { timeout: 15000 });
  await showPage(a, 'tx');
  const stopped = await oneRowRedrawn(a, sendNames, 'A stopped sharing');
  assert.ok(stopped.stopped && !stopped.done, JSON.stringify(stopped));

  // A receive whose share A stops while it runs: B's row fails, and is still its one row.
  const gone = path.join(A.root, 'one-row-gone.bin');
  writeFileSync(gone, randomBytes(6 * 1024 * 1024));
  const share = await invokeIn(a, 'share_file', { path: gone });
  const failNames = ['one-row-lost.bin', 'one-row-gone.bin'];
  const m = await pressReceive(b, share.ticket, 'one-row-lost.bin');
  await b.waitForFunction((i) => / \/ 6\.0 MB$/.test(window.__pressRows[i].querySelector('.tx-meta').textContent), { timeout: 30000 }, m);
  await oneRowRedrawn(b, failNames, 'B receiving what will fail');
  await invokeIn(a, 'stop_share', { id: share.id });
  await b.waitForFunction((i) => window.__pressRows[i].classList.contains('err'), { timeout: 60000 }, m);
  const lost = await oneRowRedrawn(b, failNames, 'B failed');
  assert.ok(lost.failed && lost.meta.startsWith('Failed: '), JSON.stringify(lost));

  // A receive the page did not start itself (its row made by its first report) is one row too.
  const direct = path.join(A.root, 'one-row-direct.bin');
  writeFileSync(direct, randomBytes(512 * 1024));
  const third = await invokeIn(a, 'share_file', { path: direct });
  const saved = await invokeIn(b, 'receive_file', { ticket: third.ticket, destDir: path.join(B.root, 'direct-in'), fileName: 'one-row-direct.bin' });
  assert.equal(path.basename(saved), 'one-row-direct.bin');
  await b.waitForFunction(() => [...document.querySelectorAll('#txList .tx')].some((el) => el.querySelector('.tx-name').textContent === 'one-row-direct.bin' && el.classList.contains('done')), { timeout: 15000 });
  await oneRowRedrawn(b, ['one-row-direct.bin', 'Incoming file'], 'B received without a press');
  await invokeIn(a, 'stop_share', { id: third.id });
  await screens(B, 'transfers-one-row-ended');
  await screens(A, 'transfers-one-row-share-stopped');
});
