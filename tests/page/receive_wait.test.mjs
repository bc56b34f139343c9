// Two real applications on loopback: A sends slowly (its test build's send rate), B receives one
// ticket twice at once from the page's Receive button. The second receive waits for the first,
// which writes the same content, and its row says so; then both arrive whole.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, recordToasts, showPage, startApp, waitReady } from './app.mjs';

const SCREENS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS ?? '';
const WAITING = 'Waiting for another receive of the same content';
// About eight seconds of sending: the second receive starts well before the first ends, and the
// first hands the store verified data each second, so it never counts as stopped.
const RATE = 1_000_000;
const SIZE = 8 * 1024 * 1024;

let A;
let B;

before(async () => {
  [A, B] = await Promise.all([startApp({ BRINDLECOVE_TEST_SEND_RATE: String(RATE) }), startApp()]);
  for (const app of [A, B]) {
    await app.page.setViewport({ width: 1200, height: 800 });
    await waitReady(app.page);
  }
  await recordToasts(B.page);
});

after(async () => {
  await Promise.all([A?.stop(), B?.stop()]);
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
