// The welcome of an installation whose history was started afresh while its account's key stayed
// in the data directory: no first run (a new handle would fail, the installation belongs to that
// account), but a "sign in again" that leads to the backup-code recovery with the key's code.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { closeSync, openSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeRoot, startApp, waitReady } from './app.mjs';

const SHOTS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;

const shown = (page, id) => page.$eval(`#${id}`, (el) => !el.hidden && el.getClientRects().length > 0);

// The recovery code of a key's 32 secret bytes.
const recoveryCode = (seed) => `QZREC1-${seed.toString('hex').match(/.{4}/g).join('-')}`;

test('with the account key kept and the history started afresh, the welcome asks to sign in again with that key’s backup code', async () => {
  const root = makeRoot();
  let app = await startApp({}, { root });
  await waitReady(app.page, { welcome: true });
  assert.equal(await shown(app.page, 'welcomeStart'), true);
  await app.stop({ keep: true });

  // The key of an account this installation belonged to, and a history that cannot be read.
  const data = path.join(root, 'appdata', 'brindlecove');
  const seed = randomBytes(32);
  writeFileSync(path.join(data, 'account.key'), seed, { mode: 0o600 });
  const fd = openSync(path.join(data, 'history.db'), 'r+');
  writeSync(fd, Buffer.alloc(100, 'x'), 0, 100, 0);
  closeSync(fd);

  app = await startApp({}, { root });
  try {
    const { page } = app;
    await page.setViewport({ width: 1200, height: 800 });
    await waitReady(page, { welcome: true });
    await page.waitForFunction(() => !document.getElementById('welcomeAgain').hidden, { timeout: 15000 });
    assert.equal(await shown(page, 'welcome'), true);
    assert.equal(await shown(page, 'welcomeStart'), false);
    const pane = await page.$eval('#welcomeAgain', (el) => el.textContent);
    assert.match(pane, /Sign in again/);
    assert.match(pane, /still holds the key of your Brindlecove account/);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'welcome-sign-in-again.png') });

    await page.click('#welcomeAgainBtn');
    assert.equal(await shown(page, 'welcomeJoin'), true);
    const recovery = await page.evaluate(() => ({
      open: document.querySelector('#welcomeJoin details.advanced').open,
      code: document.getElementById('welcomeRecoveryInput').value,
      focused: document.activeElement?.id,
    }));
    assert.deepEqual(recovery, { open: true, code: recoveryCode(seed), focused: 'welcomeRecoverBtn' });
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'welcome-sign-in-again-recover.png') });
    // "Back" returns to where the welcome opened, not to a new handle.
    await page.click('#welcomeJoinBack');
    assert.equal(await shown(page, 'welcomeAgain'), true);
    assert.equal(await shown(page, 'welcomeStart'), false);
  } finally {
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
