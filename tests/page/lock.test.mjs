// The app lock inside the running application, with the user check it really has: none (no PAM
// service), one that always refuses and one that always admits. The two PAM policies come from
// pam_wrapper (a service folder of our own, preloaded into the application) with the system's
// pam_deny and pam_permit modules, which answer without asking anything, so no prompt is left up.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { emitIn, invokeIn, recordToasts, startApp, toasts, waitReady } from './app.mjs';
import { shiftClock } from './paths.mjs';

const WRAPPER = '/usr/lib/x86_64-linux-gnu/libpam_wrapper.so';
const MODULES = '/lib/x86_64-linux-gnu/security';
const UNAVAILABLE = 'password check is not configured for this Linux account';
const LOCK_SWITCH = '#setBody .setrow[data-key="ui.app_lock"] .tsw';

const SHOTS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS ?? '';

// The page at the two window sizes the pages are checked at.
async function shots(page, name) {
  if (!SHOTS) return;
  for (const [width, height] of [[1280, 800], [720, 520]]) {
    await page.setViewport({ width, height });
    await page.screenshot({ path: path.join(SHOTS, `${name}-${width}x${height}.png`) });
  }
}

const folders = [];
after(() => {
  for (const dir of folders) rmSync(dir, { recursive: true, force: true });
});

// The environment that gives the application a PAM service "brindlecove" with one module.
function pamPolicy(module) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'bc-pam-page-'));
  folders.push(dir);
  writeFileSync(path.join(dir, 'brindlecove'), `auth required ${MODULES}/${module}\naccount required ${MODULES}/pam_permit.so\n`);
  return { LD_PRELOAD: WRAPPER, PAM_WRAPPER: '1', PAM_WRAPPER_SERVICE_DIR: dir };
}
const havePamWrapper = existsSync(WRAPPER) && existsSync(`${MODULES}/pam_deny.so`) && existsSync(`${MODULES}/pam_permit.so`);

// A check that asks for the password (pam_wrapper's pam_matrix, with a password file of its own
// naming this user), so its prompt stays up until someone answers it.
const MATRIX = '/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so';
function askingPamPolicy() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'bc-pam-asking-'));
  folders.push(dir);
  const passdb = path.join(dir, 'passdb');
  writeFileSync(passdb, `${os.userInfo().username}:s3cret:brindlecove\n`);
  writeFileSync(path.join(dir, 'brindlecove'), `auth required ${MATRIX} passdb=${passdb}\naccount required ${MATRIX} passdb=${passdb}\n`);
  return { LD_PRELOAD: WRAPPER, PAM_WRAPPER: '1', PAM_WRAPPER_SERVICE_DIR: dir };
}

// The promise's outcome, or a rejection naming `what` once `ms` passed without one.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// No PAM service "brindlecove" at all: pam_wrapper's folder of services, left empty, stands in
// for a computer without one, whatever this machine's /etc/pam.d holds (scripts/install-deps
// installs the service there).
function noPamService() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'bc-pam-none-'));
  folders.push(dir);
  return { LD_PRELOAD: WRAPPER, PAM_WRAPPER: '1', PAM_WRAPPER_SERVICE_DIR: dir };
}
const LOCK_OFF = `The lock stays off: ${UNAVAILABLE} (the PAM service file /etc/pam.d/brindlecove is missing).`;
const lockOffLine = (page) =>
  page.evaluate(() => {
    const el = document.querySelector('#setBody .setrow[data-key="ui.app_lock"] .lock-off');
    return el && !el.hidden && el.getClientRects().length ? el.textContent : null;
  });
const toastGone = (page) => page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), { timeout: 5000 });

async function showPage(page, id) {
  await page.evaluate((p) => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById(`nav-${p}`).click();
  }, id);
  await page.waitForSelector(`#page-${id}.active`);
}

async function waitToast(page, message) {
  await page.waitForFunction(
    (m) => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') && t.textContent === m;
    },
    { timeout: 5000 },
    message,
  );
}

const locked = (page) => page.evaluate(() => document.getElementById('appLock').classList.contains('show'));
const switchOn = (page) => page.$eval(LOCK_SWITCH, (el) => el.classList.contains('on'));
const stored = async (page, key) => (await invokeIn(page, 'settings_all'))[key] ?? '';
const waitStored = (page, key, value) =>
  page.waitForFunction(async (k, v) => ((await window.brindlecove.invoke('settings_all', {}))[k] ?? '') === v, { timeout: 5000 }, key, value);

const noServiceSkip = !havePamWrapper && existsSync('/etc/pam.d/brindlecove') && 'this machine has the PAM service and no pam_wrapper to hide it';
describe('without a password check', { skip: noServiceSkip }, () => {
  let app;
  after(() => app?.stop());

  test('the lock cannot be turned on, says why in a lasting line, and never covers the page', async () => {
    app = await startApp(havePamWrapper ? noPamService() : {});
    const { page } = app;
    await waitReady(page);
    assert.equal(await invokeIn(page, 'app_lock_verify').then(() => null, (e) => String(e)), UNAVAILABLE);

    await showPage(page, 'settings');
    await page.click(LOCK_SWITCH);
    await waitToast(page, `Account password check is unavailable: ${UNAVAILABLE}`);
    assert.equal(await switchOn(page), false);
    // The toast goes; the reason stays under the switch, also when the page is drawn again.
    await toastGone(page);
    assert.equal(await lockOffLine(page), LOCK_OFF);
    await shots(page, 'settings-lock-off');
    await showPage(page, 'about');
    await showPage(page, 'settings');
    assert.equal(await lockOffLine(page), LOCK_OFF);
    assert.equal(await stored(page, 'ui.app_lock'), '');
    assert.equal(await locked(page), false, 'an overlay no Unlock can remove would lock the user out');
  });

  test('a lock stored earlier is left off at start-up, and the switch can still be turned off', async () => {
    const { page } = app;
    await invokeIn(page, 'settings_set', { key: 'ui.app_lock', value: '1' });
    await page.reload({ waitUntil: 'load' });
    await waitReady(page);
    await waitToast(page, `Account password check is unavailable: ${UNAVAILABLE}`);
    assert.equal(await locked(page), false);
    assert.notEqual(await page.$eval('#deviceId', (el) => el.textContent), 'loading…');

    await showPage(page, 'settings');
    assert.equal(await switchOn(page), true);
    assert.equal(await lockOffLine(page), LOCK_OFF);
    await page.click(LOCK_SWITCH);
    await waitStored(page, 'ui.app_lock', '0');
    assert.equal(await switchOn(page), false);
    assert.equal(await locked(page), false);
  });
});

describe('with a check that refuses', { skip: !havePamWrapper && 'pam_wrapper or the PAM modules are not installed' }, () => {
  let app;
  after(() => app?.stop());

  test('turning the lock on is refused and shows the lock', async () => {
    app = await startApp(pamPolicy('pam_deny.so'));
    const { page } = app;
    await waitReady(page);
    assert.equal(await invokeIn(page, 'app_lock_verify'), false);
    await showPage(page, 'settings');
    await page.click(LOCK_SWITCH);
    await page.waitForSelector('#appLock.show', { timeout: 5000 });
    assert.equal(await switchOn(page), false);
    assert.equal(await stored(page, 'ui.app_lock'), '');
  });

  test('with the lock on, a reload shows the lock and start-up waits behind it', async () => {
    const { page } = app;
    await invokeIn(page, 'settings_set', { key: 'ui.app_lock', value: '1' });
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('#appLock.show', { timeout: 10000 });
    const shown = await page.evaluate(() => ({
      heading: document.querySelector('#appLock h2').textContent,
      button: document.getElementById('appUnlock').textContent,
      covers: getComputedStyle(document.getElementById('appLock')).position,
    }));
    assert.deepEqual(shown, { heading: 'Brindlecove is locked', button: 'Unlock', covers: 'fixed' });
    // The refusal is not a yes: the frame stays unfilled.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await locked(page), true);
    assert.equal(await page.$eval('#verLbl', (el) => el.textContent), 'Brindlecove');
    assert.equal(await page.$eval('#deviceId', (el) => el.textContent), 'loading…');
  });

  test('while locked no shortcut acts and nothing behind the lock takes focus or clicks', async () => {
    const { page } = app;
    assert.equal(await locked(page), true);
    const before = await page.evaluate(() => ({
      active: document.querySelector('.page.active').id,
      collapsed: document.body.classList.contains('side-collapsed'),
    }));
    for (const key of ['4', ',', 'B', '2']) {
      await page.keyboard.down('Control');
      await page.keyboard.press(key);
      await page.keyboard.up('Control');
    }
    await new Promise((r) => setTimeout(r, 200));
    const afterKeys = await page.evaluate(() => ({
      active: document.querySelector('.page.active').id,
      collapsed: document.body.classList.contains('side-collapsed'),
    }));
    assert.deepEqual(afterKeys, before);
    assert.equal(await stored(page, 'ui.sidebar_collapsed'), '');

    const behind = await page.evaluate(() => {
      const toggle = document.getElementById('sideToggle');
      toggle.focus();
      const focused = document.activeElement === toggle;
      const unlock = document.getElementById('appUnlock');
      unlock.focus();
      return {
        focused,
        unlockFocusable: document.activeElement === unlock,
        inert: [...document.body.children].filter((el) => el.inert).map((el) => el.id || el.tagName.toLowerCase()),
      };
    });
    assert.equal(behind.focused, false, 'the sidebar behind the lock took the focus');
    assert.equal(behind.unlockFocusable, true);
    assert.ok(behind.inert.includes('aside') && behind.inert.includes('main'), JSON.stringify(behind.inert));
    assert.ok(!behind.inert.includes('appLock') && !behind.inert.includes('toast'), JSON.stringify(behind.inert));
    // Tab stays on the lock's own button.
    await page.keyboard.press('Tab');
    const focusedAfterTab = await page.evaluate(() => document.activeElement?.closest('#appLock') !== null || document.activeElement === document.body);
    assert.equal(focusedAfterTab, true);
  });
});

describe('with a check that admits', { skip: !havePamWrapper && 'pam_wrapper or the PAM modules are not installed' }, () => {
  let app;
  after(() => app?.stop());

  test('the lock turns on, a reload unlocks at once and frees the page behind it', async () => {
    app = await startApp(pamPolicy('pam_permit.so'));
    const { page } = app;
    await waitReady(page);
    await showPage(page, 'settings');
    await page.click(LOCK_SWITCH);
    await waitStored(page, 'ui.app_lock', '1');
    assert.equal(await switchOn(page), true);
    assert.equal(await locked(page), false);
    assert.equal(await lockOffLine(page), null, 'a computer with a check is told nothing is missing');

    await page.reload({ waitUntil: 'load' });
    await waitReady(page);
    assert.equal(await locked(page), false);
    const inert = await page.evaluate(() => [...document.body.children].filter((el) => el.inert).length);
    assert.equal(inert, 0);
    // Shortcuts act again.
    await page.keyboard.down('Control');
    await page.keyboard.press(',');
    await page.keyboard.up('Control');
    await page.waitForSelector('#page-settings.active');
  });

  test('the lock that comes after a while idle leaves the manager’s F5, F6 and Delete without effect', async () => {
    const { page } = app;
    const src = path.join(app.root, 'behind the lock');
    const dest = path.join(app.root, 'other pane');
    mkdirSync(src, { recursive: true });
    mkdirSync(dest, { recursive: true });
    writeFileSync(path.join(src, 'kept.txt'), 'stays where it is');
    await showPage(page, 'manager');
    for (const [pane, dir] of [['paneA', src], ['paneB', dest]]) {
      await page.evaluate((id, p) => {
        const sel = document.querySelector(`#${id} .fm-places`);
        sel.append(new Option(p, p));
        sel.value = p;
        sel.dispatchEvent(new Event('change'));
      }, pane, dir);
      await page.waitForFunction((id, p) => [...document.querySelectorAll(`#${id} .fm-crumb`)].at(-1)?.title === p, { timeout: 10000 }, pane, dir);
    }
    // Found and pressed in one step: showing the manager lists its panes again.
    await page.waitForFunction(() => {
      const row = document.querySelector('#paneA .fm-row[data-index]');
      row?.click();
      return Boolean(row);
    }, { timeout: 10000 });
    await page.waitForSelector('#paneA .fm-row.sel');
    await recordToasts(page);

    // The minute of inactivity passes (the page's clock moved on); the next idle check locks.
    await shiftClock(page, 2 * 60 * 1000);
    await page.waitForSelector('#appLock.show', { timeout: 40000 });
    await shots(page, 'manager-locked');
    for (const key of ['F5', 'F6', 'Delete', 'Delete']) await page.keyboard.press(key);
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(readdirSync(src), ['kept.txt'], 'a move or a trash was done behind the lock');
    assert.deepEqual(readdirSync(dest), [], 'a copy or a move was done behind the lock');
    assert.deepEqual(await toasts(page), []);
    assert.equal(await locked(page), true);

    // Unlocked, the same selection and the same key copy across: the keys were only held back.
    await shiftClock(page, 0);
    await page.click('#appUnlock');
    await page.waitForSelector('#appLock:not(.show)', { timeout: 10000 });
    assert.equal(await page.$eval('#paneA .fm-row.sel .fm-name', (el) => el.textContent), 'kept.txt');
    await page.keyboard.press('F5');
    await page.waitForFunction(() => window.__toasts.includes('Copied 1 item(s).'), { timeout: 10000 });
    assert.deepEqual(readdirSync(dest), ['kept.txt']);
  });

  test('while the lock is shown a file dragged and dropped on the window changes nothing behind it', async () => {
    const { page } = app;
    const first = path.join(app.root, 'shared first.txt');
    const second = path.join(app.root, 'dropped behind the lock.txt');
    writeFileSync(first, 'the share that runs');
    writeFileSync(second, 'must not be shared');
    // A share running from a drop, as the user left it.
    await emitIn(page, 'drop', [first]);
    await page.waitForSelector('#page-send.active');
    await page.waitForFunction(() => document.getElementById('ticketBox').textContent.length > 0, { timeout: 20000 });
    const shareOf = () =>
      page.evaluate(() => ({
        ticket: document.getElementById('ticketBox').textContent,
        names: [...document.querySelectorAll('#pickList .pick-name')].map((el) => el.textContent),
        zoneOn: document.getElementById('drop').classList.contains('on'),
        page: document.querySelector('.page.active').id,
      }));
    const before = await shareOf();
    assert.deepEqual(before.names, ['shared first.txt']);
    await showPage(page, 'settings');
    await shiftClock(page, 2 * 60 * 1000);
    await page.waitForSelector('#appLock.show', { timeout: 40000 });
    await emitIn(page, 'drag-enter', null);
    await emitIn(page, 'drop', [second]);
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await shareOf(), { ...before, page: 'page-settings' });
    assert.equal(await locked(page), true);
    await shiftClock(page, 0);
    await page.click('#appUnlock');
    await page.waitForSelector('#appLock:not(.show)', { timeout: 10000 });
    assert.deepEqual(await shareOf(), { ...before, page: 'page-settings' });
  });
});

describe('with a check that asks for the password', { skip: !(havePamWrapper && existsSync(MATRIX)) && 'pam_wrapper or pam_matrix is not installed' }, () => {
  let app;
  after(() => app?.stop());

  test('while its prompt is up the window keeps answering, and another check answers no at once', async () => {
    app = await startApp(askingPamPolicy());
    const { page } = app;
    await waitReady(page);
    // Two checks at once: the one the shell takes first puts up the prompt and waits for the
    // person; the other answers no without a second prompt.
    await within(10000, 'starting two checks', page.evaluate(() => {
      window.__checks = [0, 1].map(() => {
        const check = { state: 'pending' };
        window.brindlecove.invoke('app_lock_verify', { purpose: 'unlock' }).then(
          (value) => Object.assign(check, { state: 'resolved', value }),
          (e) => Object.assign(check, { state: 'rejected', value: String(e) }),
        );
        return check;
      });
    }));
    await within(20000, 'the second check', page.waitForFunction(() => window.__checks.some((c) => c.state !== 'pending'), { timeout: 15000 }));
    const checks = await within(10000, 'reading the checks', page.evaluate(() => window.__checks.map((c) => ({ ...c }))));
    const settled = checks.filter((c) => c.state !== 'pending');
    assert.deepEqual(settled, [{ state: 'resolved', value: false }], JSON.stringify(checks));

    // Every other command and event flows meanwhile.
    const status = await within(20000, 'about_status', invokeIn(page, 'about_status'));
    assert.equal(typeof status, 'object');
    assert.equal(await within(10000, 'a third check', invokeIn(page, 'app_lock_verify', { purpose: 'lock_on' })), false);
    await within(10000, 'showing Settings', showPage(page, 'settings'));
    const still = await within(10000, 'reading the checks', page.evaluate(() => window.__checks.filter((c) => c.state === 'pending').length));
    assert.equal(still, 1, 'the check whose prompt is up answered before anyone did');
  });
});

describe('with a check that asks for the password, answered by the test', { skip: !(havePamWrapper && existsSync(MATRIX)) && 'pam_wrapper or pam_matrix is not installed' }, () => {
  let app;
  after(() => app?.stop());

  test('a wrong password in "Unlock Brindlecove" is said so and asked again, until the right one or a cancel', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'bc-pam-answers-'));
    folders.push(dir);
    const answers = path.join(dir, 'answers.json');
    // The dialogs in turn: a wrong password then the right one; a wrong one then Cancel.
    writeFileSync(answers, JSON.stringify(['wrong', 's3cret', 'wrong', null]));
    app = await startApp({ ...askingPamPolicy(), BRINDLECOVE_TEST_PASSWORD_ANSWERS: answers });
    const { page } = app;
    await waitReady(page);
    const shown = () => (existsSync(`${answers}.shown`) ? readFileSync(`${answers}.shown`, 'utf8').split('\n').slice(0, -1) : []);

    assert.equal(await within(20000, 'the first unlock', invokeIn(page, 'app_lock_verify', { purpose: 'unlock' })), true);
    assert.deepEqual(shown(), ['', 'Wrong password. Try again.'], 'the second dialog says the first password was wrong');

    assert.equal(await within(20000, 'the second unlock', invokeIn(page, 'app_lock_verify', { purpose: 'unlock' })), false);
    assert.deepEqual(shown().slice(2), ['', 'Wrong password. Try again.'], 'a cancel after a wrong password ends the check');
  });
});
