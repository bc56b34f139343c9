// A push to a contact through the fake service: A offers a package to B, B's direct answer sends
// A to the service, B's inbox loop claims the parked offer and receives it, and both pages follow
// from the program's events ("inbox-event" on B, "history-updated" on both). A push from a
// device that is not B's contact is declined without asking anyone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, recordToasts, showPage, startApp, toasts, waitReady } from './app.mjs';
import { fakeServiceBinary, startFakeService } from './fake_service.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">&amp; <b>Co';

let fake;
let A;
let B;
let ids;

// Runs one statement on a stopped application's database, its values bound as parameters
// (given as SQL text literals, so none may hold a single quote).
function runSql(root, statement, values) {
  const db = path.join(root, 'appdata', 'brindlecove', 'history.db');
  const params = Object.entries(values).map(([k, v]) => {
    assert.ok(!String(v).includes("'"));
    return `.parameter set :${k} '${v}'`;
  });
  execFileSync('sqlite3', [db, '.parameter init', ...params, statement]);
}

// The contacts table as the engine makes it, for a database the engine has not used it in yet.
const CONTACTS_TABLE = `CREATE TABLE IF NOT EXISTS contacts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, nickname TEXT,
  device_id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL DEFAULT 'contact', added_at INTEGER NOT NULL);`;

// A service token, the wake switch and one contact for a stopped device. (The page's contact commands come with
// the People page; until then the row is written as the engine writes it.)
function prepare(root, token, contactName, contactId) {
  const setting = (k, v) => runSql(root, 'INSERT OR REPLACE INTO settings (key, value) VALUES (:k, :v);', { k, v });
  setting('cloud_token', token);
  // The service's feature document as last fetched, fresh, so no refresh races the test.
  setting('features_cache', JSON.stringify({ wake_delivery: true }));
  setting('features_fetched_at', String(Math.floor(Date.now() / 1000)));
  runSql(root, CONTACTS_TABLE, {});
  runSql(root, "INSERT INTO contacts (name, device_id, kind, added_at) VALUES (:n, :d, 'contact', strftime('%s','now'));", { n: contactName, d: contactId });
}

before(async (t) => {
  if (!fakeServiceBinary()) {
    t.skip('the fake service is not built');
    return;
  }
  fake = await startFakeService();
  await fake.control('PUT', '/_fake/features', { wake_delivery: true });
  const env = (name) => ({ BRINDLECOVE_SERVER: fake.origin, BRINDLECOVE_DEVICE_NAME: name });
  // First starts make each device's identity; then each gets a service token while stopped.
  let [a, b] = await Promise.all([startApp(env(`Ann ${MARKUP}`)), startApp(env(`Bea ${MARKUP}`))]);
  ids = { a: await invokeIn(a.page, 'device_id'), b: await invokeIn(b.page, 'device_id') };
  const roots = { a: a.root, b: b.root };
  await Promise.all([a.stop({ keep: true }), b.stop({ keep: true })]);
  for (const who of ['a', 'b']) {
    const { token } = await fake.control('POST', '/_fake/tokens', { device_id: ids[who] });
    assert.match(token, /^[\w-]+$/);
    const other = who === 'a' ? 'b' : 'a';
    prepare(roots[who], token, other === 'a' ? `Ann ${MARKUP}` : `Bea ${MARKUP}`, ids[other]);
  }
  [A, B] = await Promise.all([startApp(env(`Ann ${MARKUP}`), { root: roots.a }), startApp(env(`Bea ${MARKUP}`), { root: roots.b })]);
  for (const app of [A, B]) {
    await waitReady(app.page);
    await recordToasts(app.page);
    await app.page.evaluate(() => {
      window.__events = [];
      for (const name of ['inbox-event', 'history-updated']) window.brindlecove.listen(name, (e) => window.__events.push([e.event, e.payload]));
    });
  }
});

after(async () => {
  if (process.env.BC_DEBUG) console.log('A:', A?.stderr(), 'B:', B?.stderr());
  await Promise.all([A?.stop(), B?.stop()]);
  await fake?.stop();
});

const events = (app) => app.page.evaluate(() => window.__events.slice());

test('a push to a contact arrives through the service and both pages show it', { timeout: 120000 }, async () => {
  // Between these two the service lets the offer through without a question.
  await fake.control('PUT', '/_fake/auto_accept', { on: true });
  await showPage(A.page, 'tx');
  await showPage(B.page, 'tx');

  const outbox = path.join(A.root, 'outbox');
  mkdirSync(outbox);
  const file = path.join(outbox, `${MARKUP} notes.txt`);
  writeFileSync(file, 'the notes, in full');
  const note = '<i>for the trip</i>';
  const answer = await invokeIn(A.page, 'push_package_many_to_contact', { to: `Bea ${MARKUP}`, paths: [file], note });
  assert.match(String(answer), /^accept/);

  // B: the inbox loop's events drive the row and the toasts.
  await B.page.waitForFunction(() => window.__events.some(([n, p]) => n === 'inbox-event' && p?.kind === 'downloaded'), { timeout: 60000 });
  const inbox = (await events(B)).filter(([n]) => n === 'inbox-event').map(([, p]) => p);
  const accepted = inbox.find((p) => p.kind === 'accepted');
  const downloaded = inbox.find((p) => p.kind === 'downloaded');
  assert.equal(accepted.from_name, `Ann ${MARKUP}`);
  const name = downloaded.name;
  const shown = await toasts(B.page);
  // The page shows the note the event carries (whether the push's note reaches the recipient's
  // events is the inbox loop's business).
  const said = accepted.note ? `Ann ${MARKUP}: “${accepted.note}” — sending "${accepted.name}"` : `Ann ${MARKUP} is sending "${accepted.name}"`;
  assert.ok(shown.includes(said), JSON.stringify(shown));
  assert.ok(shown.includes(`"${name}" received from Ann ${MARKUP}`), JSON.stringify(shown));
  const row = await B.page.$eval(`[id="tx-in-${name.replaceAll('"', '\\"')}"]`, (el) => ({
    name: el.querySelector('.tx-name').textContent,
    meta: el.querySelector('.tx-meta').textContent,
    done: el.classList.contains('done'),
  }));
  const kept = accepted.note ? ` — 💬 “${accepted.note}”` : '';
  assert.deepEqual(row, { name, meta: `From Ann ${MARKUP}${kept} — saved to ${downloaded.path}`, done: true });

  // The reload after the events brings the received history row on B; A's history-updated
  // brings the sent one on A.
  await B.page.waitForFunction(() => [...document.querySelectorAll('#txList .history-row')].some((el) => el.textContent.includes('complete')), { timeout: 15000 });
  await A.page.waitForFunction(() => document.querySelectorAll('#txList .history-row').length > 0, { timeout: 15000 });
  assert.ok((await events(A)).some(([n]) => n === 'history-updated'));
  const sent = await invokeIn(A.page, 'list_history', { limit: 100 });
  const got = await invokeIn(B.page, 'list_history', { limit: 100 });
  assert.ok(sent.some((r) => r.direction === 'send'), JSON.stringify(sent));
  assert.ok(got.some((r) => r.direction === 'receive' && r.status === 'done'), JSON.stringify(got));
  assert.equal(await B.page.evaluate(() => window.__pwned ?? null), null);
  assert.equal(await B.page.$$eval('main img', (els) => els.length), 0);
});

test('an offer over the recipient\'s limit is refused by the recipient\'s device, which says so with the offer and its sender named, and the service holds it as failed', { timeout: 120000 }, async () => {
  await invokeIn(B.page, 'settings_set', { key: 'ui.max_auto_accept_mb', value: '1' });
  const before = (await events(B)).length;
  const file = path.join(A.root, 'outbox', 'too big.bin');
  writeFileSync(file, Buffer.alloc(2 * 1024 * 1024 + 1, 1));
  const answer = await invokeIn(A.page, 'push_package_many_to_contact', { to: `Bea ${MARKUP}`, paths: [file], note: null }).catch((e) => `rejected: ${e}`);
  assert.doesNotMatch(String(answer), /^accept/);
  await B.page.waitForFunction((n) => window.__events.slice(n).some(([e, p]) => e === 'inbox-event' && p?.kind === 'rejected_too_large'), { timeout: 60000 }, before);
  const told = (await events(B)).slice(before).filter(([e]) => e === 'inbox-event').map(([, p]) => p);
  const refusal = told.find((p) => p.kind === 'rejected_too_large');
  // Its size is the package's, the file's and the package's own description.
  assert.deepEqual({ ...refusal, from_name: undefined, size: undefined }, { kind: 'rejected_too_large', from_name: undefined, name: 'too big.bin', size: undefined, limit_mb: 1 });
  assert.ok(refusal.size > 2 * 1024 * 1024, JSON.stringify(refusal));
  assert.ok(String(refusal.from_name).startsWith('Ann'), JSON.stringify(refusal));
  // The refusal is the one word of it: no nameless failure of a "transfer request" besides.
  assert.ok(!told.some((p) => p.kind === 'failed'), JSON.stringify(told));
  // The page says it with the sender's name as text, markup and all.
  await B.page.waitForFunction((t) => window.__toasts.includes(t), { timeout: 10000 }, `Declined "too big.bin" from ${refusal.from_name} — over the auto-accept limit`);
  const offers = await fake.control('GET', '/_fake/offers');
  assert.equal(offers.at(-1).status, 'failed', JSON.stringify(offers.at(-1)));
  assert.equal(await B.page.evaluate(() => window.__pwned ?? null), null);
  await invokeIn(B.page, 'settings_set', { key: 'ui.max_auto_accept_mb', value: '0' });
});

test('a push from a device that is not a contact is declined without a prompt', { timeout: 120000 }, async () => {
  assert.equal(await invokeIn(B.page, 'contact_remove', { nameOrId: ids.a }), true);
  await fake.control('PUT', '/_fake/auto_accept', { on: false });
  const before = (await events(B)).length;
  const file = path.join(A.root, 'outbox', 'second.txt');
  writeFileSync(file, 'second');
  const answer = await invokeIn(A.page, 'push_package_many_to_contact', { to: `Bea ${MARKUP}`, paths: [file], note: null }).catch((e) => `rejected: ${e}`);
  assert.doesNotMatch(String(answer), /^accept/);
  const offers = await fake.control('GET', '/_fake/offers');
  assert.equal(offers.at(-1).status, 'declined', JSON.stringify(offers.at(-1)));
  assert.deepEqual((await events(B)).slice(before).filter(([n]) => n === 'inbox-event'), []);
});
