// Two real applications and the fake service on loopback: Bea (B) receives a file of Ann's (A) by
// ticket, slowly (Ann's test build's send rate), and meanwhile Ann sends Bea the same file as a
// person, which Bea's inbox loop takes (the service accepts it on her behalf). The person send is
// listed as soon as it is taken, in All transfers and in the conversation with Ann; while the
// ticket receive writes the content its row says it waits for it, then it shows its bytes, and
// both end received whole.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, recordToasts, showPage, startApp, toasts, waitReady } from './app.mjs';
import { screens, showHistory, startWakingService } from './paths.mjs';

const WAITING = 'Waiting for another receive of the same content';
// Some 25 s of sending at Ann's rate: the person send is taken (the inbox loop looks every few
// seconds) and looked at on both pages well before the ticket receive ends, and that receive
// hands the store verified data every second, so it never counts as stopped.
const RATE = 1_000_000;
const SIZE = 24 * 1024 * 1024;
const NAMES = { a: 'Ann desk', b: 'Bea laptop' };

let fake;
let A;
let B;

// Runs one statement on a stopped application's database, its values bound as parameters.
function runSql(root, statement, values = {}) {
  const db = path.join(root, 'appdata', 'brindlecove', 'history.db');
  const params = Object.entries(values).map(([k, v]) => {
    assert.ok(!String(v).includes("'"));
    return `.parameter set :${k} '${v}'`;
  });
  execFileSync('sqlite3', [db, '.parameter init', ...params, statement]);
}

// A service token, the wake switch and the other device as a contact, for a stopped device (as
// push.test.mjs prepares its two).
function prepare(root, token, contactName, contactId) {
  const setting = (k, v) => runSql(root, 'INSERT OR REPLACE INTO settings (key, value) VALUES (:k, :v);', { k, v });
  setting('cloud_token', token);
  setting('features_cache', JSON.stringify({ wake_delivery: true }));
  setting('features_fetched_at', String(Math.floor(Date.now() / 1000)));
  runSql(root, `CREATE TABLE IF NOT EXISTS contacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, nickname TEXT,
    device_id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL DEFAULT 'contact', added_at INTEGER NOT NULL);`);
  runSql(root, "INSERT INTO contacts (name, device_id, kind, added_at) VALUES (:n, :d, 'contact', strftime('%s','now'));", { n: contactName, d: contactId });
}

before(async () => {
  fake = await startWakingService();
  const env = (who) => ({
    BRINDLECOVE_SERVER: fake.origin,
    BRINDLECOVE_DEVICE_NAME: NAMES[who],
    ...(who === 'a' ? { BRINDLECOVE_TEST_SEND_RATE: String(RATE) } : {}),
  });
  // First starts make each device's identity; then each gets a token and its contact while stopped.
  const first = await Promise.all([startApp(env('a')), startApp(env('b'))]);
  const ids = { a: await invokeIn(first[0].page, 'device_id'), b: await invokeIn(first[1].page, 'device_id') };
  const roots = { a: first[0].root, b: first[1].root };
  await Promise.all(first.map((app) => app.stop({ keep: true })));
  for (const [who, other] of [['a', 'b'], ['b', 'a']]) {
    const { token } = await fake.control('POST', '/_fake/tokens', { device_id: ids[who] });
    prepare(roots[who], token, NAMES[other], ids[other]);
  }
  [A, B] = await Promise.all([startApp(env('a'), { root: roots.a }), startApp(env('b'), { root: roots.b })]);
  for (const app of [A, B]) {
    await app.page.setViewport({ width: 1280, height: 800 });
    await waitReady(app.page);
    await recordToasts(app.page);
  }
});

after(async () => {
  await Promise.all([A?.stop(), B?.stop()]);
  await fake?.stop();
});

// The meta of every row of B's list that `selector` names, each time it changes, in order.
async function watchRows(page) {
  await page.evaluate(() => {
    window.__inbox = [];
    window.brindlecove.listen('inbox-event', (e) => window.__inbox.push(e.payload));
    window.__metas = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('#txList .tx:not(.history-row)')) {
        const meta = el.querySelector('.tx-meta').textContent;
        const seen = window.__metas.filter(([id]) => id === el.id).at(-1);
        if (!seen || seen[1] !== meta) window.__metas.push([el.id, meta]);
      }
    }).observe(document.getElementById('txList'), { subtree: true, childList: true, characterData: true });
  });
}

// Every row of the list: its id, the transfer it is (its history id, when it has one), its name,
// whether it is done, and how full its bar is drawn.
function listedRows(page) {
  return page.$$eval('#txList .tx', (els) => els.filter((el) => !el.hidden).map((el) => ({ id: el.id, transfer: el.dataset.historyId ?? el.id, name: el.querySelector('.tx-name').textContent, done: el.classList.contains('done'), bar: el.querySelector('.bar > i').style.width })));
}

// The Archive view (B archived nothing: no row of its transfers is listed there), then Current
// again with `count` rows, one a transfer, the same as before.
async function archiveAndBack(page, when, count) {
  const before = await listedRows(page);
  await showHistory(page, 'Archive');
  assert.deepEqual(await listedRows(page), [], `${when}, Archive`);
  await showHistory(page, 'Current');
  await barsTrue(page, `${when}, Archive and back`, count);
  assert.deepEqual((await listedRows(page)).map((r) => r.transfer).sort(), before.map((r) => r.transfer).sort(), when);
}

// A full bar only on a row that is done; with `count`, that many rows.
async function barsTrue(page, when, count = null) {
  const rows = await listedRows(page);
  if (count !== null) assert.equal(rows.length, count, `${when}: ${JSON.stringify(rows)}`);
  assert.ok(rows.every((r) => r.done === (r.bar === '100%')), `${when}: ${JSON.stringify(rows)}`);
}

function filesBelow(folder) {
  return readdirSync(folder).flatMap((name) => {
    const p = path.join(folder, name);
    return statSync(p).isDirectory() ? filesBelow(p) : [p];
  });
}

test('a person send of content a ticket receive is writing is listed at once, waits on its row and in the thread, then arrives', { timeout: 85000 }, async () => {
  const src = path.join(A.root, 'same.bin');
  const bytes = randomBytes(SIZE);
  writeFileSync(src, bytes);
  const share = await invokeIn(A.page, 'share_file', { path: src });
  const page = B.page;
  await watchRows(page);

  // B's ticket receive, from the Receive fold as a user does; under way once its row shows bytes.
  await showPage(page, 'recv');
  await page.evaluate(() => {
    document.getElementById('ticketFold').open = true;
  });
  await page.type('#ticketIn', share.ticket);
  await page.type('#nameIn', 'by ticket.bin');
  await page.click('#recvBtn');
  await page.waitForSelector('#page-tx.active');
  const ticketRow = await (await page.waitForFunction(
    () => [...document.querySelectorAll('#txList [id^="tx-recv-"]')].find((el) => el.id !== 'tx-recv-pending' && /^[1-9][\d.]* [KM]B \/ 24\.0 MB$/.test(el.querySelector('.tx-meta').textContent))?.id,
    { timeout: 30000 },
  )).jsonValue();

  // Meanwhile Ann sends the same file to Bea as a person. Her command answers once Bea's program
  // has decided, which it does when its receive is over.
  const pushed = invokeIn(A.page, 'push_package_many_to_contact', { to: NAMES.b, paths: [src], note: null }).catch((e) => `failed: ${e}`);

  // B lists the person send while the ticket receive still writes, and says it waits for it.
  let rowId;
  try {
    rowId = await (await page.waitForFunction(
      (words) => [...document.querySelectorAll('#txList [id^="tx-in-"]')].find((el) => el.querySelector('.tx-meta').textContent.endsWith(words))?.id,
      { timeout: 15000 },
      WAITING,
    )).jsonValue();
  } catch (e) {
    const shown = await page.evaluate(() => ({ rows: [...document.querySelectorAll('#txList .tx')].map((el) => [el.id, el.querySelector('.tx-meta').textContent]), inbox: window.__inbox }));
    e.message += `; B's list: ${JSON.stringify(shown)}`;
    throw e;
  }
  const during = await page.evaluate((id) => document.getElementById(id).querySelector('.tx-meta').textContent, ticketRow);
  assert.match(during, /^[\d.]+ [KM]B \/ 24\.0 MB$/);
  assert.equal(await page.$eval(`[id="${rowId}"] .tx-meta`, (el) => el.textContent), `From ${NAMES.a} — ${WAITING}`);
  // Both receives' history rows are written and the list was drawn again since the person send
  // was taken: still one row for each of B's two transfers, the live ones.
  await page.evaluate(() => window.brindlecove.invoke('list_history', { limit: 100 }).then((rows) => rows.filter((r) => r.status === 'active' && r.direction === 'receive').length)).then((n) => assert.equal(n, 2));
  await showHistory(page, 'Current');
  await barsTrue(page, 'while both run', 2);
  await screens(B, 'transfers-person-send-waiting');

  // The conversation with Ann shows the receive while it waits.
  await page.evaluate(() => document.getElementById('nav-contacts').click());
  await page.waitForFunction((n) => [...document.querySelectorAll('#contactList .person-row .tx-name')].some((el) => el.textContent === n), { timeout: 15000 }, NAMES.a);
  await page.evaluate((n) => [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === n).click(), NAMES.a);
  await page.waitForFunction(() => !document.getElementById('personView').hidden);
  const bubble = await (await page.waitForFunction(
    (words) => [...document.querySelectorAll('#threadFeed .bubble:not(.out) .bubble-meta')].map((el) => el.textContent).find((m) => m.includes(words)),
    { timeout: 10000 },
    WAITING,
  )).jsonValue();
  assert.match(bubble, /\| Receiving \| /);
  assert.match(await page.evaluate((id) => document.getElementById(id).querySelector('.tx-meta').textContent, ticketRow), /^[\d.]+ [KM]B \/ 24\.0 MB$/);
  await screens(B, 'people-thread-person-send-waiting');

  // Both end received, the person send after the ticket receive wrote the content.
  await showPage(page, 'tx');
  await page.waitForFunction((id) => document.getElementById(id)?.classList.contains('done'), { timeout: 60000 }, ticketRow);
  const downloaded = await (await page.waitForFunction(() => window.__inbox.find((e) => e.kind === 'downloaded' || e.kind === 'failed'), { timeout: 30000 })).jsonValue();
  assert.equal(downloaded.kind, 'downloaded', JSON.stringify(downloaded));
  assert.match(String(await pushed), /^accept/);
  const got = filesBelow(downloaded.path).filter((p) => path.basename(p) === 'same.bin');
  assert.equal(got.length, 1, JSON.stringify(filesBelow(downloaded.path)));
  assert.ok(readFileSync(got[0]).equals(bytes));
  const byTicket = await page.$eval(`[id="${ticketRow}"] .tx-meta`, (el) => el.textContent);
  assert.ok(byTicket.startsWith('Done — saved to '), byTicket);
  assert.ok(readFileSync(byTicket.slice('Done — saved to '.length).split(' · ')[0]).equals(bytes));
  await page.waitForFunction((id) => document.getElementById(id).classList.contains('done'), { timeout: 10000 }, rowId);

  // The person send's row went: taken, waiting, its bytes, saved; the ticket receive's never waited.
  const metas = await page.evaluate(() => window.__metas);
  const ofRow = metas.filter(([id]) => id === rowId).map(([, m]) => m);
  const waited = ofRow.indexOf(`From ${NAMES.a} — ${WAITING}`);
  assert.ok(waited >= 0, JSON.stringify(ofRow));
  assert.match(ofRow.slice(waited + 1).find((m) => !m.endsWith(WAITING)) ?? '', new RegExp(`^From ${NAMES.a} — [\\d.]+ [KMG]?B`), JSON.stringify(ofRow));
  assert.equal(ofRow.at(-1), `From ${NAMES.a} — saved to ${downloaded.path}`);
  assert.ok(metas.every(([id, m]) => id === rowId || !m.includes(WAITING)), JSON.stringify(metas));
  // The pending row of the ticket receive was the one that took its id, not the person send.
  assert.equal(await page.$('#tx-recv-pending'), null);
  // Ended and drawn again: the rows are done, and full.
  await barsTrue(page, 'once both ended', 2);
  await showHistory(page, 'Current');
  await barsTrue(page, 'once both ended, drawn again', 2);
  await archiveAndBack(page, 'once both ended', 2);
  await screens(B, 'transfers-person-send-done');
});

// Bea's program accepts Ann's send and then cannot make the folder it goes in (a file holds its
// place): the row the acceptance made ends with that failure under the send's name, instead of
// reading "downloading…" for good beside a toast of the failure.
test('a person send whose receive cannot start once accepted ends its own row with the failure', { timeout: 60000 }, async () => {
  const page = B.page;
  const inbox = await invokeIn(page, 'default_download_dir');
  const blocker = path.join(inbox, NAMES.a);
  const aside = `${blocker}.aside`;
  mkdirSync(inbox, { recursive: true });
  // What an earlier send of Ann's left there goes aside meanwhile.
  if (existsSync(blocker)) renameSync(blocker, aside);
  writeFileSync(blocker, 'a file where the sender folder goes');
  try {
    const src = path.join(A.root, 'blocked.txt');
    writeFileSync(src, 'a short file');
    await page.evaluate(() => {
      window.__blockedInbox = [];
      window.brindlecove.listen('inbox-event', (e) => window.__blockedInbox.push(e.payload));
    });
    const before = (await toasts(page)).length;
    const pushed = invokeIn(A.page, 'push_package_many_to_contact', { to: NAMES.b, paths: [src], note: null }).then(
      (v) => `answered: ${v}`,
      (e) => `failed: ${e}`,
    );
    const accepted = await (await page.waitForFunction(() => window.__blockedInbox.find((e) => e.kind === 'accepted'), { timeout: 30000 })).jsonValue();
    const rowId = `tx-in-${accepted.name}`;
    await page.waitForFunction((id) => document.getElementById(id)?.classList.contains('err'), { timeout: 15000 }, rowId);
    const failed = (await page.evaluate(() => window.__blockedInbox)).filter((e) => e.kind === 'failed');
    assert.equal(failed.length, 1, JSON.stringify(failed));
    assert.equal(failed[0].name, accepted.name);
    assert.equal(await page.$eval(`[id="${rowId}"] .tx-meta`, (el) => el.textContent), `Failed: ${failed[0].error}`);
    assert.equal(await page.$eval(`[id="${rowId}"] .tx-badge`, (el) => el.textContent), 'failed');
    // Told on the row, not as a toast of a failure without one.
    assert.ok(!(await toasts(page)).slice(before).some((t) => t.startsWith('Failed: ')), JSON.stringify((await toasts(page)).slice(before)));
    assert.deepEqual(await page.$$eval('#txList .tx-meta', (els) => els.map((el) => el.textContent).filter((t) => t.endsWith('downloading…'))), []);
    assert.match(await pushed, /^(answered|failed): /);
    // One row more than the two transfers before it, however the list is drawn.
    await barsTrue(page, 'failed once accepted', 3);
    await showHistory(page, 'Current');
    await barsTrue(page, 'failed once accepted, drawn again', 3);
    await archiveAndBack(page, 'failed once accepted', 3);
    await screens(B, 'transfers-person-send-failed-after-accepting');
  } finally {
    rmSync(blocker, { force: true });
    if (existsSync(aside)) renameSync(aside, blocker);
  }
});
