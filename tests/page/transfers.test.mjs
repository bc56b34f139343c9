// The All transfers list in one running application: what its rows say keeps up with the clock.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { emitIn, invokeIn, makeRoot, showPage, startApp, waitReady } from './app.mjs';
import { screens, shiftClock, stopAndRemove } from './paths.mjs';

let app;
after(() => stopAndRemove(app));

test('"… ago" in All transfers moves on while the list is shown, without a reload', async () => {
  const root = makeRoot();
  app = await startApp({}, { root });
  const { page } = app;
  await page.setViewport({ width: 1280, height: 800 });
  await waitReady(page);
  const outbox = path.join(root, 'outbox');
  mkdirSync(outbox);
  const file = path.join(outbox, 'old notes.txt');
  writeFileSync(file, 'notes');

  // A share, stopped: a row whose meta is its age.
  await emitIn(page, 'drop', [file]);
  await page.waitForFunction(() => !document.getElementById('shareResult').hidden && document.getElementById('ticketBox').textContent !== '', { timeout: 60000 });
  const row = (await invokeIn(page, 'list_history', { limit: 100 })).find((r) => r.file_name === 'old notes.txt');
  assert.ok(row, 'the share has a row');
  await showPage(page, 'tx');
  await page.click('#historyCurrentBtn');
  await (await page.waitForSelector(`#tx-hist-${row.id} .tx-act button:not([disabled])`)).click();
  const meta = () => page.$eval(`#tx-hist-${row.id} .tx-meta`, (el) => el.textContent);
  await page.waitForFunction((id) => /^Stopped • \d+s ago$/.test(document.querySelector(`#tx-hist-${id} .tx-meta`)?.textContent ?? ''), { timeout: 10000 }, row.id);

  // Two hours on, the row says so while it is on screen; nothing redrew the list.
  await shiftClock(page, 2 * 3600 * 1000);
  await page
    .waitForFunction((id) => document.querySelector(`#tx-hist-${id} .tx-meta`).textContent === 'Stopped • 2h ago', { timeout: 5000 }, row.id)
    .catch(async () => assert.fail(`the row still says "${await meta()}" two hours on`));
  await screens(app, 'transfers-ages');
});
