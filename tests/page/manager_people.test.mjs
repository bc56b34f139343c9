// The file manager's sends to a person, in three running applications and the fake service on
// loopback: Ann (A) knows two people by the same name, "Alex" (B and C, each a contact added by
// device id). Choosing the second Alex, in the ⚡ Send chooser or as pane B's person, sends to
// that one and never to the first.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { invokeIn, makeRoot, recordToasts, showPage, startApp, waitReady, watchErrors } from './app.mjs';
import { screens, settled, stopAndRemove, toastCount, toastsSince, waitFor, waitToastMatching, warmFeatures, startWakingService, selectInPaneA, pressOn } from './paths.mjs';

let fake;
const apps = {};
const errors = [];
// Ann's two contacts called Alex in the order her page lists them; `second` is the one chosen.
let first;
let second;

async function start(who, deviceName, handle) {
  const root = makeRoot();
  const app = await startApp({ BRINDLECOVE_SERVER: fake.origin, BRINDLECOVE_DEVICE_NAME: deviceName }, { root });
  app.who = who;
  app.outbox = path.join(root, 'outbox');
  mkdirSync(app.outbox);
  await app.page.setViewport({ width: 1280, height: 800 });
  await waitReady(app.page);
  await recordToasts(app.page);
  errors.push(watchErrors(app.page));
  await invokeIn(app.page, 'account_create', { handle });
  app.id = await invokeIn(app.page, 'device_id');
  return app;
}

before(async () => {
  fake = await startWakingService();
  const [a, b, c] = await Promise.all([start('A', 'Ann desk', 'ann-manager'), start('B', 'Alex laptop', 'alex-one'), start('C', 'Alex desk', 'alex-two')]);
  Object.assign(apps, { A: a, B: b, C: c });
  for (const other of [b, c]) {
    await invokeIn(a.page, 'contact_add', { name: 'Alex', deviceId: other.id });
    await invokeIn(other.page, 'contact_add', { name: 'Ann', deviceId: a.id });
  }
  const alexes = (await invokeIn(a.page, 'contact_list')).filter((p) => p.name === 'Alex');
  assert.deepEqual(alexes.map((p) => p.device_id).sort(), [b.id, c.id].sort());
  [first, second] = alexes.map((p) => (p.device_id === b.id ? b : c));
  await waitFor('both wake listeners', async () => {
    const { wake_listeners: listening } = await fake.control('GET', '/_fake/accounts');
    return listening.includes(b.id) && listening.includes(c.id);
  }, 60000, 500);
  const probe = path.join(a.outbox, 'probe.txt');
  writeFileSync(probe, 'probe');
  await warmFeatures(a.page, probe);
});

after(async () => {
  await Promise.all(Object.values(apps).map(stopAndRemove));
  await fake?.stop();
});

// Each test starts on Ann's file manager, pane A showing her outbox and pane B a folder.
beforeEach(async () => {
  const { page } = apps.A;
  await showPage(page, 'manager');
  await page.evaluate(() => {
    document.getElementById('fineBox').hidden = true;
    document.getElementById('ctxMenu').classList.remove('open');
  });
  await page.evaluate((p) => {
    const sel = document.querySelector('#paneA .fm-places');
    sel.append(new Option(p, p));
    sel.value = p;
    sel.dispatchEvent(new Event('change'));
  }, apps.A.outbox);
  await page.waitForFunction((p) => [...document.querySelectorAll('#paneA .fm-crumb')].at(-1)?.title === p, { timeout: 10000 }, apps.A.outbox);
});

// A new file in Ann's outbox, selected in pane A with a click on its row.
async function selectNewFile(name) {
  writeFileSync(path.join(apps.A.outbox, name), `the contents of ${name}\n`);
  await selectInPaneA(apps.A.page, apps.A.outbox, name);
}

async function receivedBy(app, name) {
  const rows = await invokeIn(app.page, 'list_history', { limit: 100 });
  return rows.some((r) => r.direction === 'receive' && r.status === 'done' && r.file_name.includes(name.replace(/\.txt$/, '')));
}

// Which Alex the file `name` reached ('first' or 'second'), once it reached one of them; a short
// while more is given for the other, so a file that went to both is seen as such.
async function whoGot(name) {
  await waitFor(`"${name}" at an Alex`, async () => (await receivedBy(first, name)) || (await receivedBy(second, name)), 90000, 500);
  await new Promise((r) => setTimeout(r, 2000));
  const got = [];
  if (await receivedBy(first, name)) got.push('first');
  if (await receivedBy(second, name)) got.push('second');
  return got;
}

// The toasts of one send from index `from` on: the one its press shows at once, and its answer.
async function saidForSend(page, from) {
  await waitToastMatching(page, from, /→|Could not/, 60000);
  return (await toastsSince(page, from)).filter((t) => !t.startsWith('Already on its way'));
}

test('the ⚡ Send chooser sends to the Alex chosen, not to the first one of that name', { timeout: 180000 }, async () => {
  const { page } = apps.A;
  const name = 'for the second alex.txt';
  await selectNewFile(name);
  await page.click('#mgrSend');
  await page.waitForSelector('#ctxMenu.open button');
  const labels = await page.$$eval('#ctxMenu button', (els) => els.map((el) => el.textContent));
  assert.deepEqual(labels, ['👤 Alex', '👤 Alex']);
  await screens(apps.A, 'manager-send-chooser');
  const from = await toastCount(page);
  await page.evaluate(() => document.querySelectorAll('#ctxMenu button')[1].click());
  assert.deepEqual(await saidForSend(page, from), ['Sending to Alex…', '1 item → Alex: sending!']);
  assert.deepEqual(await whoGot(name), ['second']);
});

// A send that fails says what failed: the file here went before it was sent, which no "are they
// online?" explains.
test('a send whose file is gone says why it failed instead of blaming the person', { timeout: 120000 }, async () => {
  const { page } = apps.A;
  const name = 'gone before it went.txt';
  await selectNewFile(name);
  rmSync(path.join(apps.A.outbox, name));
  await page.click('#mgrSend');
  await page.waitForSelector('#ctxMenu.open button');
  const from = await toastCount(page);
  await page.evaluate(() => document.querySelectorAll('#ctxMenu button')[1].click());
  assert.deepEqual(await saidForSend(page, from), ['Sending to Alex…', `Could not send to Alex: not found: ${path.join(apps.A.outbox, name)}`]);
});

test('pane B as a person lists both, and Copy → (F5) sends to the Alex picked there', { timeout: 180000 }, async () => {
  const { page } = apps.A;
  await pressOn(page, '#paneB .fm-peer');
  await page.waitForFunction(() => document.querySelector('#paneB .fm-crumbs')?.textContent === 'Send to a person or your own device', { timeout: 10000 });
  await page.waitForFunction(() => document.querySelectorAll('#paneB .fm-list .fm-row').length === 2, { timeout: 10000 });
  const rows = await page.$$eval('#paneB .fm-list .fm-row', (els) => els.map((el) => [el.querySelector('.fm-name').textContent, el.querySelector('.fm-size').textContent]));
  assert.deepEqual(rows, [['Alex', 'contact'], ['Alex', 'contact']]);
  let from = await toastCount(page);
  // Found and pressed in one step: the person pane is drawn again when people change.
  await page.evaluate(() => document.querySelectorAll('#paneB .fm-list .fm-row')[1].click());
  assert.equal(await waitToastMatching(page, from, /./, 10000), 'Pane B is now Alex — Copy → or F5 sends to them.');
  assert.deepEqual(await page.$$eval('#paneB .fm-list .fm-row', (els) => els.map((el) => el.classList.contains('sel'))), [false, true]);
  await screens(apps.A, 'manager-person-pane');
  // Both heads read whole at both sizes: pane A's folders (the last one never squeezed to a letter)
  // and pane B's line about the person.
  for (const [width, height] of [[1280, 800], [720, 520]]) {
    await page.setViewport({ width, height });
    await settled(page);
    const heads = await page.evaluate(() => {
      const a = document.querySelector('#paneA .fm-crumbs');
      const shown = [...a.querySelectorAll('.fm-crumb')].filter((e) => e.getClientRects().length > 0);
      const b = document.querySelector('#paneB .fm-crumbs');
      return {
        last: shown.at(-1)?.textContent,
        squeezed: shown.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent),
        aFits: a.scrollWidth <= a.clientWidth,
        bFits: b.scrollWidth <= b.clientWidth && b.scrollHeight <= b.clientHeight + 1,
      };
    });
    assert.deepEqual(heads, { last: 'outbox', squeezed: [], aFits: true, bFits: true }, `at ${width}×${height}`);
  }
  // Back at the wide size the sidebar opens again over a transition, and the panes' heads wrap
  // anew as it goes: a row clicked before that ends may have moved from under the pointer.
  await page.setViewport({ width: 1280, height: 800 });
  await settled(page);

  // With the toolbar's Copy →.
  const byButton = 'copied to the second alex.txt';
  await selectNewFile(byButton);
  from = await toastCount(page);
  await page.click('#mgrCopy');
  assert.deepEqual(await saidForSend(page, from), ['Sending to Alex…', '1 item → Alex: sending!']);
  assert.deepEqual(await whoGot(byButton), ['second']);

  // With F5, the key the page names for it.
  const byKey = 'pressed to the second alex.txt';
  await selectNewFile(byKey);
  from = await toastCount(page);
  await page.keyboard.press('F5');
  assert.deepEqual(await saidForSend(page, from), ['Sending to Alex…', '1 item → Alex: sending!']);
  assert.deepEqual(await whoGot(byKey), ['second']);
  // The pane stays a person: a folder again only through its own button.
  await pressOn(page, '#paneB .fm-peer');
  await page.waitForFunction(() => document.querySelector('#paneB .fm-crumb'), { timeout: 10000 });
  assert.deepEqual(errors.flat(), []);
});
