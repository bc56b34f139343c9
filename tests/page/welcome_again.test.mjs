// The welcome of an installation whose history was started afresh while its account's key stayed
// in the data directory: no first run (a new handle would fail, the installation belongs to that
// account), but a "sign in again" that recovers with the key on disk, putting its backup code on no
// field, which signs the installation in to its account again (the fake service on loopback).
import assert from 'node:assert/strict';
import { closeSync, openSync, rmSync, writeSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, makeRoot, recordToasts, startApp, waitReady, waitToastSeen } from './app.mjs';
import { fakeServiceBuilt, startFakeService } from './fake.mjs';

const SHOTS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;

const shown = (page, id) => page.$eval(`#${id}`, (el) => !el.hidden && el.getClientRects().length > 0);

let fake;
before(async () => {
  if (fakeServiceBuilt()) fake = await startFakeService();
});
after(async () => {
  await fake?.stop();
});

test('with the account key kept and the history started afresh, the welcome asks to sign in again with that key’s backup code', { skip: !fakeServiceBuilt() }, async () => {
  const root = makeRoot();
  const env = { BRINDLECOVE_SERVER: fake.origin, BRINDLECOVE_DEVICE_NAME: 'Desk' };
  let app = await startApp(env, { root });
  await waitReady(app.page, { welcome: true });
  assert.equal(await shown(app.page, 'welcomeStart'), true);
  const created = await invokeIn(app.page, 'account_create', { handle: 'again' });
  await app.stop({ keep: true });

  // The account's key stays; the history, which held the sign-in, cannot be read.
  const data = path.join(root, 'appdata', 'brindlecove');
  const fd = openSync(path.join(data, 'history.db'), 'r+');
  // The whole first page, header and schema: a header alone would be put right from the pages
  // behind it.
  writeSync(fd, Buffer.alloc(4096, 'x'), 0, 4096, 0);
  closeSync(fd);

  app = await startApp(env, { root });
  try {
    const { page } = app;
    await page.setViewport({ width: 1200, height: 800 });
    await waitReady(page, { welcome: true });
    await recordToasts(page);
    await page.waitForFunction(() => !document.getElementById('welcomeAgain').hidden, { timeout: 15000 });
    assert.equal(await shown(page, 'welcome'), true);
    assert.equal(await shown(page, 'welcomeStart'), false);
    const pane = await page.$eval('#welcomeAgain', (el) => el.textContent);
    assert.match(pane, /Sign in again/);
    assert.match(pane, /still holds the key of your Brindlecove account/);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'welcome-sign-in-again.png') });

    // The codes typed by hand are one step away, and the key's own code is on no field.
    await page.click('#welcomeAgainCodes');
    assert.equal(await shown(page, 'welcomeJoin'), true);
    const fields = await page.evaluate(() => [...document.querySelectorAll('#welcome input')].map((el) => el.value));
    assert.ok(!fields.includes(created.recovery_code), 'the backup code was put on screen');
    assert.ok(!(await page.$eval('#welcome', (el) => el.textContent)).includes(created.recovery_code));
    // "Back" returns to where the welcome opened, not to a new handle.
    await page.click('#welcomeJoinBack');
    assert.equal(await shown(page, 'welcomeAgain'), true);
    assert.equal(await shown(page, 'welcomeStart'), false);

    // The button signs this installation in to the same account.
    await page.click('#welcomeAgainBtn');
    await waitToastSeen(page, 'Signed in again', 20000);
    assert.equal(await shown(page, 'welcome'), false);
    // The notice of the history started afresh no longer says a sign-in may be needed.
    const notice = await page.$eval('#startupNotices .startup-notice span', (el) => el.textContent);
    assert.ok(!notice.includes('you may need to sign in again'), notice);
    assert.match(notice, /^The history database was damaged and has been started afresh: transfers, contacts and settings begin empty; this computer is signed in to its account again\. The damaged file was kept as /);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'welcome-signed-in-again.png') });
    assert.deepEqual(await invokeIn(page, 'account_cached'), { account_id: created.profile.account_id, handle: 'again' });
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
