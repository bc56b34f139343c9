// The account and the People page in three running applications and the fake service, all on
// loopback: A starts fresh and creates an account from the welcome (the backup code is shown,
// then People); B links to A's account with the device code from A's Devices page and both list
// the two devices; C is somebody else, asks A by handle, A's inbox loop asks its user (the test's
// prompt answers yes) and both People pages show each other; then A sends a note and a file from
// the conversation and C receives both. Names shaped like markup must stay text everywhere.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { recordToasts, startApp, toasts, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { fakeServiceBuilt, startFakeService } from './fake.mjs';
import { pressOn, refuseClipboard, toastCount, waitToastMatching } from './paths.mjs';

const A_NAME = '<img src=x onerror="window.__pwned=1">Desk';
const B_NAME = 'Laptop <b>B</b>';
const shots = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;

let fake;
let a;
let b;
let c;
const errors = [];

// The toast a press of a copy button brings: only toasts from the press on count, since an
// earlier press's words are in the record already. Pressed in the page in one step, not at the
// place on the screen where it was found: the Devices page still moves as its answers come.
async function copyToast(page, selector) {
  const from = await toastCount(page);
  await pressOn(page, selector);
  return waitToastMatching(page, from, /^Could not copy|copied/, 20000);
}

async function shot(app, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await app.page.screenshot({ path: path.join(shots, `${name}.png`) });
}

function env(name, root) {
  const answers = path.join(root, 'answers');
  mkdirSync(answers, { recursive: true });
  const prompt = path.join(answers, 'prompt');
  writeFileSync(prompt, 'yes');
  return {
    BRINDLECOVE_SERVER: fake.origin,
    BRINDLECOVE_DEVICE_NAME: name,
    BRINDLECOVE_TEST_PROMPT_ANSWERS: prompt,
    BRINDLECOVE_TEST_PICKER_ANSWERS: path.join(answers, 'picker'),
  };
}

async function start(name) {
  const root = (await import('./app.mjs')).makeRoot();
  const app = await startApp(env(name, root), { root });
  app.answers = path.join(root, 'answers');
  await waitReady(app.page, { welcome: true });
  await recordToasts(app.page);
  errors.push(watchErrors(app.page));
  return app;
}

const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return Boolean(el) && el.getClientRects().length > 0;
}, id);

// The backup code is on screen whole, in a wide and in a narrow window: every character inside
// the element's box, nothing scrolled out of a one-line field.
async function assertWhole(app, id, code, name) {
  for (const [width, height] of [[1280, 800], [720, 520]]) {
    await app.page.setViewport({ width, height });
    const seen = await app.page.$eval(`#${id}`, (el) => {
      // Where each line starts: the offset of the first character whose box sits lower.
      const starts = [];
      let offset = 0;
      let top = null;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.length; i += 1, offset += 1) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const rect = range.getBoundingClientRect();
          if (top !== null && rect.top > top + 2) starts.push(offset);
          top = rect.top;
        }
      }
      return {
        text: el.textContent ?? '',
        value: el.value ?? null,
        fits: el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1,
        shown: el.getClientRects().length > 0,
        starts,
      };
    });
    assert.equal(seen.value ?? seen.text, code);
    assert.equal(seen.shown, true, `${id} is not shown at ${width}×${height}`);
    assert.equal(seen.fits, true, `${id} cuts the code off at ${width}×${height}`);
    // A line breaks only after a dash, never inside a group of four.
    for (const at of seen.starts) assert.equal(code[at - 1], '-', `${id} breaks inside "${code.slice(at - 4, at + 4)}" at ${width}×${height}`);
    await shot(app, `${name}-${width}x${height}`);
  }
  await app.page.setViewport({ width: 1280, height: 800 });
}

async function typeInto(page, id, text) {
  await page.focus(`#${id}`);
  await page.keyboard.type(text);
}

async function createAccount(app, name, handle) {
  assert.equal(await visible(app.page, 'welcomeStart'), true);
  await typeInto(app.page, 'welcomeName', name);
  await app.page.waitForFunction((h) => document.getElementById('welcomeHandle').value === h, {}, handle);
  await app.page.waitForFunction(() => !document.getElementById('welcomeCreate').disabled, { timeout: 15000 });
  const status = await app.page.$eval('#welcomeHandleStatus', (el) => el.textContent);
  assert.equal(status, `✓ @${handle} is available`);
  await app.page.click('#welcomeCreate');
  await app.page.waitForFunction(() => !document.getElementById('welcomeBackup').hidden, { timeout: 20000 });
}

before(async () => {
  if (!fakeServiceBuilt()) return;
  fake = await startFakeService();
  // Pushes park at the service only where the service announces wake delivery.
  await fetch(`${fake.origin}/_fake/features`, { method: 'PUT', body: JSON.stringify({ wake_delivery: true }) });
  a = await start(A_NAME);
});

after(async () => {
  await Promise.all([a?.stop(), b?.stop(), c?.stop()]);
  await fake?.stop();
});

test('a fresh start shows the welcome; create shows the backup code, then People', { skip: !fakeServiceBuilt() }, async () => {
  assert.equal(await visible(a.page, 'welcome'), true);
  await shot(a, 'welcome');
  await createAccount(a, 'Ann Example', 'ann-example');
  const code = await a.page.$eval('#welcomeRecoveryCode', (el) => el.value ?? el.textContent);
  assert.match(code, /^QZREC1(-[0-9a-f]{4}){16}$/);
  await assertWhole(a, 'welcomeRecoveryCode', code, 'welcome-backup');
  await waitToastSeen(a.page, 'You are @ann-example - Brindlecove is ready');
  // The backup code is said to be copied only when the clipboard took it.
  await refuseClipboard(a.page, true);
  assert.equal(await copyToast(a.page, '#welcomeRecoveryCopy'), 'Could not copy: Write permission denied.');
  await refuseClipboard(a.page, false);
  await a.page.click('#welcomeRecoveryCopy');
  await waitToastSeen(a.page, 'Backup code copied');
  assert.equal(await a.page.evaluate(() => window.__clipboardWritten), code);
  await a.page.click('#welcomeDone');
  assert.equal(await visible(a.page, 'welcome'), false);
  assert.equal(await visible(a.page, 'peopleHome'), true);
  // The Devices page's box has the same code.
  await a.page.evaluate(() => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById('nav-devices').click();
  });
  await a.page.waitForSelector('#page-devices.active');
  await a.page.evaluate(() => document.getElementById('accountRecoveryBox').scrollIntoView());
  await assertWhole(a, 'accountRecoveryCode', code, 'devices-backup');
  // Its copy button, too, says copied only when the clipboard took the code.
  await refuseClipboard(a.page, true);
  assert.equal(await copyToast(a.page, '#accountRecoveryCopy'), 'Could not copy: Write permission denied.');
  await refuseClipboard(a.page, false);
  await a.page.evaluate(() => {
    window.__clipboardWritten = null;
  });
  await a.page.click('#accountRecoveryCopy');
  await waitToastSeen(a.page, 'Recovery code copied — store it somewhere offline');
  assert.equal(await a.page.evaluate(() => window.__clipboardWritten), code);
  await a.page.evaluate(() => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById('nav-contacts').click();
  });
});

test('a second computer links by the device code and both list the two devices', { skip: !fakeServiceBuilt() }, async () => {
  b = await start(B_NAME);
  await a.page.evaluate(() => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById('nav-devices').click();
  });
  await a.page.click('#accountInviteBtn');
  await a.page.waitForFunction(() => /^[0-9A-Z]{8}$/.test(document.getElementById('accountInviteCode').textContent), { timeout: 20000 });
  const code = await a.page.$eval('#accountInviteCode', (el) => el.textContent);
  await shot(a, 'devices-invite');
  await refuseClipboard(a.page, true);
  assert.equal(await copyToast(a.page, '#accountInviteCopy'), 'Could not copy: Write permission denied.');
  await refuseClipboard(a.page, false);

  await b.page.click('#welcomeExisting');
  await typeInto(b.page, 'welcomeDeviceCode', `${code.slice(0, 4).toLowerCase()}-${code.slice(4)}`);
  await b.page.click('#welcomeJoinBtn');
  await waitToastSeen(b.page, 'This computer is ready', 20000);
  assert.equal(await visible(b.page, 'welcome'), false);

  await a.page.waitForFunction((n) => document.getElementById('accountQrStatus').textContent === `✓ ${n} joined`, { timeout: 20000 }, B_NAME);
  await waitToastSeen(a.page, `✓ ${B_NAME} joined your account`);
  // The invitation is spent: its code, QR and copy button are no longer on the screen.
  assert.equal(await visible(a.page, 'accountQrBox'), false);
  await shot(a, 'devices-invite-joined');
  await a.page.waitForFunction(() => document.getElementById('accountDeviceCount').textContent === '· 2 devices', { timeout: 20000 });
  // The count is the account's, drawn as soon as the profile is read; the list below it is this
  // computer's own devices, read after it: it is waited for, not read at the count's moment.
  await a.page.waitForFunction(() => document.querySelectorAll('#deviceList .device-name').length > 0, { timeout: 20000 });
  const namesOnA = await a.page.$$eval('#deviceList .device-name', (els) => els.map((el) => el.textContent));
  assert.deepEqual(namesOnA, [B_NAME]);
  const devicesOnB = await b.page.evaluate(() => window.brindlecove.invoke('my_devices', {}));
  assert.deepEqual(devicesOnB.map((d) => d.name), [A_NAME]);
  const accounts = await fake.state();
  assert.equal(accounts.accounts.length, 1);
  assert.equal(accounts.accounts[0].devices.length, 2);
  // B only joined: it has no backup code of its own.
  assert.equal(await b.page.evaluate(() => window.brindlecove.invoke('account_recovery_code', {})), null);
  assert.equal(await b.page.evaluate(() => window.__pwned ?? null), null);
  // Every device of an account asks about the account's contact requests; whichever polls first
  // answers. The next test is about A's prompt and A's page, so B leaves before the request.
  await b.stop();
  b = undefined;
});

test('a contact request by handle is accepted on the other side and both People pages update', { skip: !fakeServiceBuilt() }, async () => {
  c = await start('Carol <i>PC</i>');
  await createAccount(c, 'Carol <b>C</b> Two', 'carol-b-c-b-two');
  await c.page.click('#welcomeDone');
  await c.page.click('#peopleAddBtn');
  await typeInto(c.page, 'contactHandle', '@ann-example');
  await c.page.click('#contactHandleBtn');
  await waitToastSeen(c.page, 'Contact request sent to @ann-example', 20000);

  // A's inbox loop asks (answered yes), accepts, and tells its page: the list shows Carol.
  await a.page.evaluate(() => document.getElementById('nav-contacts').click());
  await a.page.waitForFunction(
    () => [...document.querySelectorAll('#contactList .tx-name')].some((el) => el.textContent === '@carol-b-c-b-two'),
    { timeout: 30000 },
  );
  await shot(a, 'people');
  // C's page shows Ann once the list is drawn again.
  await c.page.evaluate(() => document.getElementById('nav-contacts').click());
  await c.page.waitForFunction(
    () => [...document.querySelectorAll('#contactList .tx-name')].some((el) => el.textContent === '@ann-example'),
    { timeout: 30000 },
  );
  const annRow = await c.page.evaluate(() => {
    const row = [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === '@ann-example');
    return row.querySelector('.tx-meta').textContent;
  });
  assert.equal(annRow, 'Contact · 2 devices');
});

test('a note and a file sent from the conversation arrive on the other side', { skip: !fakeServiceBuilt() }, async () => {
  const outbox = path.join(a.answers, 'outbox');
  mkdirSync(outbox, { recursive: true });
  const file = path.join(outbox, 'plan <img src=x>.txt');
  writeFileSync(file, 'the plan\n');
  writeFileSync(path.join(a.answers, 'picker'), JSON.stringify([file]));
  await a.page.evaluate(() => {
    const row = [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === '@carol-b-c-b-two');
    row.click();
  });
  assert.equal(await visible(a.page, 'personView'), true);
  await a.page.click('#threadAttach');
  await a.page.waitForSelector('#ctxMenu.open button');
  await a.page.evaluate(() => [...document.querySelectorAll('#ctxMenu button')].find((b) => b.textContent === 'Add files…').click());
  await a.page.waitForFunction(() => document.getElementById('threadDraft').textContent.includes('File/folder: plan <img src=x>.txt'), { timeout: 15000 });
  await typeInto(a.page, 'threadNote', 'See <i>this</i>');
  // C's wake listener registers with its heartbeat (every 20 s) once it has an account: the push
  // is sent once the service knows where to find C.
  const cId = await c.page.evaluate(() => window.brindlecove.invoke('device_id', {}));
  const until = Date.now() + 40000;
  while (!(await fake.state()).wake_listeners.includes(cId)) {
    if (Date.now() > until) throw new Error('C never registered its wake listener');
    await new Promise((r) => setTimeout(r, 500));
  }
  // The first look at the service's feature switches only starts their download: a push that
  // meets the empty cache is refused as "not enabled yet" and kept in the draft; the next one goes.
  let said = [];
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const before = (await toasts(a.page)).length;
    await a.page.click('#threadSend');
    // The send is announced when it starts; what it came to is known once no send waits (the
    // button says so while one does, and stays usable).
    await a.page.waitForFunction((n) => window.__toasts.length > n && !document.getElementById('threadSend').hasAttribute('aria-busy'), { timeout: 60000 }, before).catch(async (e) => {
      const offers = await (await fetch(`${fake.origin}/_fake/offers`)).json();
      throw new Error(`${e.message}; offers at the service: ${JSON.stringify(offers.map((o) => ({ status: o.status, error: o.error })))}`);
    });
    said = (await toasts(a.page)).slice(before);
    if (!said.some((t) => t.endsWith('wake delivery is not enabled yet'))) break;
    await new Promise((r) => setTimeout(r, 1000));
  }
  assert.deepEqual(said, ['Sending to @carol-b-c-b-two…']);
  await shot(a, 'thread');

  // C receives the package: its thread with Ann shows the note and the file.
  await c.page.waitForFunction(async () => {
    const rows = await window.brindlecove.invoke('list_history', { limit: 20 });
    return rows.some((r) => r.direction === 'receive' && r.note === 'See <i>this</i>' && r.status === 'done');
  }, { timeout: 60000, polling: 500 });
  await c.page.evaluate(() => {
    const row = [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === '@ann-example');
    row.click();
  });
  await c.page.waitForFunction(() => document.querySelector('#threadFeed .bubble-note')?.textContent === 'See <i>this</i>', { timeout: 20000 });
  await shot(c, 'thread-received');
  for (const app of [a, c]) assert.equal(await app.page.evaluate(() => window.__pwned ?? null), null);
  assert.deepEqual(errors.flat(), []);
});
