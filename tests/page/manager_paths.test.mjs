// The file manager's paths a user takes on the first day, in the running application: the
// storage insights' "Trash extras" on a duplicate group and "Trash" on a junk folder, and a
// search hit's "⚡ Send", which stages exactly that file and shares it. One application for the
// file; each test makes its own folder under the home and opens it in the left pane.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { emitIn, makeRoot, recordToasts, showPage, startApp, toasts, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { pressOn, pressTwice, readFound, screens } from './paths.mjs';

let app;
let page;
let root;
let home;
let trash;
let picker;
let errors;

before(async () => {
  root = makeRoot();
  home = path.join(root, 'home');
  mkdirSync(home, { recursive: true });
  trash = path.join(root, 'xdg', 'Trash', 'files');
  picker = path.join(root, 'picker');
  writeFileSync(picker, 'null');
  app = await startApp({ XDG_DATA_HOME: path.join(root, 'xdg'), BRINDLECOVE_TEST_PICKER_ANSWERS: picker }, { root });
  page = app.page;
  await page.setViewport({ width: 1280, height: 800 });
  await waitReady(page);
  await recordToasts(page);
  errors = watchErrors(page);
});

after(async () => {
  await app?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

// Each test starts from the file manager with nothing selected and the insights closed.
beforeEach(async () => {
  await showPage(page, 'manager');
  await page.evaluate(() => {
    document.getElementById('fineBox').hidden = true;
  });
});

async function openInPaneA(dir) {
  await page.evaluate((p) => {
    const sel = document.querySelector('#paneA .fm-places');
    sel.append(new Option(p, p));
    sel.value = p;
    sel.dispatchEvent(new Event('change'));
  }, dir);
  await page.waitForFunction(
    (p) => [...document.querySelectorAll('#paneA .fm-crumb')].at(-1)?.title === p,
    { timeout: 10000 },
    dir,
  );
}

async function insights(dir) {
  await openInPaneA(dir);
  await page.click('#paneA');
  await page.click('#mgrFine');
  await page.waitForFunction((p) => document.querySelector('#fineBox h3')?.textContent === `📊 Storage insights — ${p}`, { timeout: 20000 }, dir);
}

// The button of the insights row (of the rows `selector` picks) whose text includes `needle`, as
// a find of press or pressTwice.
const rowButton = (n, sel) => [...document.querySelectorAll(`#fineBox ${sel}`)].find((r) => r.textContent.includes(n))?.querySelector('button') ?? null;

test('"Trash extras" keeps the first copy of a duplicate group and moves the others to the trash', async () => {
  const dir = path.join(home, 'dups');
  mkdirSync(path.join(dir, 'a'), { recursive: true });
  mkdirSync(path.join(dir, 'b'), { recursive: true });
  const bytes = Buffer.alloc(200000, 3);
  for (const p of ['a/one.bin', 'b/two.bin', 'three.bin']) writeFileSync(path.join(dir, p), bytes);
  writeFileSync(path.join(dir, 'other.bin'), Buffer.alloc(200000, 4));
  await insights(dir);
  const group = await page.$$eval('#fineBox .fine-dup .fine-path div', (els) => els.map((e) => e.textContent));
  assert.equal(group.length, 3, JSON.stringify(group));
  await screens(app, 'manager-insights');

  const dup = [group[0], '.fine-dup'];
  assert.equal(await readFound(page, rowButton, dup), 'Trash extras');
  await pressTwice(page, rowButton, 'Trash 2 extra cop(ies), keep the first — click again to confirm.', () => assert.ok(group.every((p) => existsSync(p)), 'one click only asks'), dup);
  await waitToastSeen(page, 'Extras → trash.');
  assert.equal(await readFound(page, rowButton, dup, (b) => b.disabled), true);
  assert.ok(existsSync(group[0]), 'the first copy is kept');
  for (const extra of group.slice(1)) assert.ok(!existsSync(extra), `${extra} left its folder`);
  const inTrash = readdirSync(trash);
  for (const extra of group.slice(1)) assert.ok(inTrash.includes(path.basename(extra)), `${extra} is in the trash: ${inTrash}`);
  assert.ok(existsSync(path.join(dir, 'other.bin')), 'a file of other bytes is no duplicate');
});

test('"Trash" on a junk row moves that folder to the trash and nothing else', async () => {
  const dir = path.join(home, 'project');
  mkdirSync(path.join(dir, 'cache'), { recursive: true });
  writeFileSync(path.join(dir, 'cache', 'blob.bin'), Buffer.alloc(50000, 1));
  writeFileSync(path.join(dir, 'keep.txt'), 'kept');
  await insights(dir);
  const junk = path.join(dir, 'cache');
  const row = [`${junk} — `, '.fine-row'];
  assert.equal(await readFound(page, rowButton, row), 'Trash');
  const why = await page.evaluate((p) => [...document.querySelectorAll('#fineBox .fine-row')].find((r) => r.textContent.includes(`${p} — `)).querySelector('.muted').textContent, junk);
  assert.equal(why, 'application cache — apps rebuild this on demand');
  await pressTwice(page, rowButton, `Trash ${junk} — click again to confirm.`, () => assert.ok(existsSync(junk), 'one click only asks'), row);
  await waitToastSeen(page, '→ trash.');
  assert.ok(!existsSync(junk));
  assert.ok(existsSync(path.join(dir, 'keep.txt')));
  assert.ok(existsSync(path.join(trash, 'cache', 'blob.bin')));
  // The pane that shows the folder was drawn again without the trashed folder.
  await page.waitForFunction(() => ![...document.querySelectorAll('#paneA .fm-row[data-index] .fm-name')].some((e) => e.textContent === 'cache'), { timeout: 10000 });
});

test('a search hit’s "⚡ Send" replaces the staging list with that file and shares it', async () => {
  const indexed = path.join(home, 'indexed');
  mkdirSync(indexed, { recursive: true });
  writeFileSync(path.join(indexed, 'quarterly report.pdf'), 'q'.repeat(40000));
  writeFileSync(path.join(indexed, 'notes.txt'), 'n'.repeat(40000));
  const earlier = path.join(home, 'earlier.txt');
  writeFileSync(earlier, 'shared before the search');

  // Something else is being shared already: its ticket is on the Advanced transfer page.
  await emitIn(page, 'drop', [earlier]);
  await page.waitForSelector('#page-send.active');
  await page.waitForFunction(() => !document.getElementById('shareResult').hidden && document.getElementById('ticketBox').textContent !== '', { timeout: 60000 });
  const oldTicket = await page.$eval('#ticketBox', (el) => el.textContent);

  await showPage(page, 'manager');
  writeFileSync(picker, JSON.stringify([indexed]));
  await page.evaluate(() => {
    document.getElementById('indexedSearch').open = true;
  });
  await page.click('#indexBtn');
  await waitToastSeen(page, 'Indexed 2 files (78.1 KB)');
  await page.type('#fileSearch', 'quarterly');
  await page.waitForFunction(() => [...document.querySelectorAll('#fileResults .tx-name')].map((e) => e.textContent).join('|') === 'quarterly report.pdf', { timeout: 10000 });
  await screens(app, 'manager-search');
  const before = (await toasts(page)).length;
  await pressOn(page, '#fileResults .search-hit button');
  await page.waitForSelector('#page-send.active');
  // The list holds the hit alone, and a new ticket for it is on screen.
  await page.waitForFunction(
    (old) => !document.getElementById('shareResult').hidden && !['', old].includes(document.getElementById('ticketBox').textContent),
    { timeout: 30000 },
    oldTicket,
  );
  assert.deepEqual(await page.$$eval('#pickList .pick-name', (els) => els.map((el) => el.textContent)), ['quarterly report.pdf']);
  assert.match(await page.$eval('#pickName', (el) => el.textContent), / — sharing$/);
  await page.waitForFunction((n) => window.__toasts.slice(n).includes('Sharing started'), { timeout: 10000 }, before);
  await screens(app, 'send-search-hit');
  // The share of the earlier file stopped with the change of the list.
  const shares = await page.evaluate(() => window.brindlecove.invoke('list_history', { limit: 20 }));
  const live = shares.filter((r) => r.direction === 'send' && r.status === 'active');
  assert.equal(live.length, 1, JSON.stringify(live));
  assert.equal(live[0].file_name, 'quarterly report.pdf');
  assert.deepEqual(errors, []);
});
