// Start-up notices in the running application: a history database whose whole first page (its
// header and its schema) was written over is set aside and started afresh, and the next window says so once, over the
// first-run welcome such a start shows, until dismissed; a reload and a later start say nothing.
import assert from 'node:assert/strict';
import { closeSync, openSync, readdirSync, rmSync, writeSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeRoot, startApp, waitReady } from './app.mjs';
import { pressOn } from './paths.mjs';

const SHOTS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;

const noticeTexts = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#startupNotices .startup-notice span')].map((el) => el.textContent));

test('a damaged history database is reported once, over the welcome, until dismissed', async () => {
  const root = makeRoot();
  let app = await startApp({}, { root });
  await waitReady(app.page, { welcome: true });
  assert.deepEqual(await noticeTexts(app.page), []);
  await app.stop({ keep: true });

  const data = path.join(root, 'appdata', 'brindlecove');
  const fd = openSync(path.join(data, 'history.db'), 'r+');
  // A header alone would be put right from the pages behind it; with the schema gone too, nothing
  // of the file reads.
  writeSync(fd, Buffer.alloc(4096, 'x'), 0, 4096, 0);
  closeSync(fd);

  app = await startApp({}, { root });
  try {
    const { page } = app;
    await waitReady(page, { welcome: true });
    await page.waitForSelector('#startupNotices .startup-notice', { timeout: 15000 });
    const shown = await noticeTexts(page);
    assert.equal(shown.length, 1);
    assert.match(shown[0], /^The history database was damaged and has been started afresh: /);
    const kept = readdirSync(data).filter((n) => n.startsWith('history.db.damaged-'));
    assert.equal(kept.length, 1);
    assert.ok(shown[0].endsWith(`${path.join(data, kept[0])}.`), shown[0]);
    // Above the welcome, which covers the rest of the page on a start without an account.
    const onTop = await page.evaluate(() => {
      const r = document.querySelector('.startup-notice').getBoundingClientRect();
      const el = document.elementFromPoint(r.left + 20, r.top + r.height / 2);
      return Boolean(el?.closest('.startup-notice'));
    });
    assert.ok(onTop, 'the notice is hidden behind something');
    if (SHOTS) {
      for (const [width, height] of [[1280, 800], [720, 520]]) {
        await page.setViewport({ width, height });
        await page.screenshot({ path: path.join(SHOTS, `startup-notice-${width}x${height}.png`) });
      }
    }
    await pressOn(page, '#startupNotices .startup-notice button');
    assert.equal(await page.$('#startupNotices'), null);

    await page.reload({ waitUntil: 'load' });
    await waitReady(page, { welcome: true });
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await noticeTexts(page), []);
  } finally {
    await app.stop({ keep: true });
  }

  app = await startApp({}, { root });
  try {
    await waitReady(app.page, { welcome: true });
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await noticeTexts(app.page), []);
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
