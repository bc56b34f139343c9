// The All transfers list in one running application: what its rows say keeps up with the clock.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { emitIn, invokeIn, makeRoot, showPage, startApp, waitReady } from './app.mjs';
import { pressOn, screens, selectInPaneA, shiftClock, stopAndRemove } from './paths.mjs';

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
  await pressOn(page, `#tx-hist-${row.id} .tx-act button`);
  const meta = () => page.$eval(`#tx-hist-${row.id} .tx-meta`, (el) => el.textContent);
  await page.waitForFunction((id) => /^Stopped • \d+s ago$/.test(document.querySelector(`#tx-hist-${id} .tx-meta`)?.textContent ?? ''), { timeout: 10000 }, row.id);

  // Two hours on, the row says so while it is on screen; nothing redrew the list.
  await shiftClock(page, 2 * 3600 * 1000);
  await page
    .waitForFunction((id) => document.querySelector(`#tx-hist-${id} .tx-meta`).textContent === 'Stopped • 2h ago', { timeout: 5000 }, row.id)
    .catch(async () => assert.fail(`the row still says "${await meta()}" two hours on`));
  await screens(app, 'transfers-ages');
});

// Holds the answer of the next call of `command` (after `skip` calls let through) until released; the call itself reaches the
// program at once, so the held answer is what the program said before anything that follows.
// The page's bridge is frozen, so the answer is held where it arrives: on the web channel's
// transport, whose outgoing calls carry the bridge's call id and the command's name and whose
// replies carry that id first. window.__held says when the held load has had its say: once the
// held answer was handed on, or when given, once the next answer to `settledBy` after it (the
// held load's last step) was handed on.
async function holdNextAnswer(page, command, settledBy = null, { skip = 0 } = {}) {
  await page.evaluate(
    (name, last, passed) => {
      let toPass = passed;
      const transport = qt.webChannelTransport;
      window.__realSend ??= transport.send.bind(transport);
      window.__realDeliver ??= transport.onmessage;
      const deliver = window.__realDeliver;
      const held = { id: null, message: null, handedOn: false, lastId: null, settled: false };
      const settle = () => setTimeout(() => {
        held.settled = true;
      }, 0);
      held.release = () => {
        held.handedOn = true;
        if (held.message) deliver(held.message);
        if (last === null) settle();
      };
      window.__held = held;
      transport.send = (data) => {
        const call = JSON.parse(data);
        const [id, cmd] = Array.isArray(call.args) ? call.args : [];
        if (cmd === name && held.id === null && toPass > 0) toPass -= 1;
        else if (cmd === name && held.id === null) held.id = id;
        else if (cmd === last && held.handedOn && held.lastId === null) held.lastId = id;
        window.__realSend(data);
      };
      transport.onmessage = (message) => {
        const reply = JSON.parse(message.data);
        const id = Array.isArray(reply.args) ? reply.args[0] : undefined;
        if (id !== undefined && id === held.id && !held.handedOn) {
          held.message = message;
          return;
        }
        deliver(message);
        if (id !== undefined && id === held.lastId) settle();
      };
    },
    command,
    settledBy,
    skip,
  );
}

// Lets the held answer through, waits until the load that waited for it has drawn, and puts the
// transport back as it was.
async function releaseHeld(page) {
  await page.waitForFunction(() => window.__held.id !== null, { timeout: 10000 });
  await page.evaluate(() => window.__held.release());
  await page.waitForFunction(() => window.__held.settled, { timeout: 10000 });
  await page.evaluate(() => {
    qt.webChannelTransport.send = window.__realSend;
    qt.webChannelTransport.onmessage = window.__realDeliver;
  });
}

test('a view asked twice draws the answer to the newer question, whichever answer comes back first: All transfers, a manager pane, the gallery, the transfer viewer, the gallery’s duplicates, a pane’s selection, storage insights', { timeout: 120000 }, async () => {
  const { page } = app;
  const cases = [
    {
      name: 'All transfers',
      async setUp() {
        const file = path.join(app.root, 'outbox', 'archived soon.txt');
        writeFileSync(file, 'soon archived');
        const share = await invokeIn(page, 'share_file', { path: file });
        await invokeIn(page, 'stop_share', { id: share.id });
        await showPage(page, 'tx');
        await page.click('#historyCurrentBtn');
        const row = (await invokeIn(page, 'list_history', { limit: 100 })).find((r) => r.file_name === 'archived soon.txt');
        await page.waitForSelector(`#tx-hist-${row.id}`);
        return row;
      },
      // The first load's answer still has the row; then it is archived, and a second load draws
      // the list without it before the first load's answer is let through.
      async race(row) {
        await holdNextAnswer(page, 'list_history', 'list_archived_history');
        await page.click('#historyCurrentBtn');
        await invokeIn(page, 'archive_history', { id: row.id });
        await page.click('#historyCurrentBtn');
        await page.waitForFunction((id) => !document.getElementById(`tx-hist-${id}`), { timeout: 10000 }, row.id);
      },
      shown: (row) => page.evaluate((id) => (document.getElementById(`tx-hist-${id}`) ? 'the archived row' : 'the newer list'), row.id),
    },
    {
      name: 'a manager pane',
      async setUp() {
        for (const [dir, file] of [['first folder', 'only in the first.txt'], ['second folder', 'only in the second.txt']]) {
          mkdirSync(path.join(app.root, 'home', dir), { recursive: true });
          writeFileSync(path.join(app.root, 'home', dir, file), file);
        }
        await page.evaluate(() => {
          document.getElementById('moreMenu').classList.add('open');
          document.getElementById('nav-manager').click();
        });
        await page.waitForSelector('#page-manager.active');
        await page.waitForFunction(() => [...document.querySelectorAll('#paneA .fm-row[data-index] .fm-name')].some((e) => e.textContent === 'second folder'), { timeout: 10000 });
        return null;
      },
      // The first folder is opened, its listing held; the second is opened and drawn first.
      async race() {
        const open = (name) =>
          page.evaluate((n) => {
            const r = [...document.querySelectorAll('#paneA .fm-row[data-index]')].find((x) => x.querySelector('.fm-name').textContent === n);
            r.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
          }, name);
        await holdNextAnswer(page, 'fm_list');
        await open('first folder');
        await pressOn(page, '#paneA .fm-upbtn');
        await page.waitForFunction(() => [...document.querySelectorAll('#paneA .fm-row[data-index] .fm-name')].some((e) => e.textContent === 'second folder'), { timeout: 10000 });
        await open('second folder');
        await page.waitForFunction(() => [...document.querySelectorAll('#paneA .fm-row[data-index] .fm-name')].some((e) => e.textContent === 'only in the second.txt'), { timeout: 10000 });
      },
      shown: () =>
        page.evaluate(() => {
          const names = [...document.querySelectorAll('#paneA .fm-row[data-index] .fm-name')].map((e) => e.textContent);
          const crumb = [...document.querySelectorAll('#paneA .fm-crumb:not(.fm-crumb-more)')].at(-1)?.textContent;
          return `${crumb}: ${names.join(', ')}`;
        }),
      want: 'second folder: only in the second.txt',
    },
    {
      name: 'the gallery',
      async setUp() {
        const dir = path.join(app.root, 'home', 'gallery');
        mkdirSync(dir, { recursive: true });
        // Past the size below which the gallery takes a picture for an interface asset.
        writeFileSync(path.join(dir, 'still.jpg'), Buffer.alloc(70 * 1024));
        writeFileSync(path.join(dir, 'clip.mp4'), Buffer.alloc(70 * 1024));
        await page.evaluate(() => {
          document.getElementById('moreMenu').classList.add('open');
          document.getElementById('nav-photos').click();
        });
        await page.waitForSelector('#page-photos.active');
        await page.waitForFunction(() => document.getElementById('pgInfo').textContent !== 'Loading…', { timeout: 10000 });
        await this.pick(dir);
        await page.waitForFunction(() => [...document.querySelectorAll('#pgGrid .pg-cap')].some((e) => e.textContent === 'still.jpg'), { timeout: 10000 });
        return dir;
      },
      pick: (dir) =>
        page.evaluate((d) => {
          const sel = document.getElementById('pgRoot');
          if (![...sel.options].some((o) => o.value === d)) sel.append(Object.assign(document.createElement('option'), { value: d, textContent: 'gallery' }));
          sel.value = d;
          sel.dispatchEvent(new Event('change'));
        }, dir),
      // Videos are asked for and their answer held; the folder is picked again (photos), and
      // drawn before the videos' answer is let through.
      async race(dir) {
        await holdNextAnswer(page, 'fm_category');
        await page.click('#pgVideos');
        await this.pick(dir);
        await page.waitForFunction(() => document.getElementById('pgInfo').textContent !== 'Loading…', { timeout: 10000 });
      },
      shown: () => page.evaluate(() => `${document.getElementById('pgVideos').textContent}: ${[...document.querySelectorAll('#pgGrid .pg-cap')].map((e) => e.textContent).join(', ')}`),
      want: '🎬 Videos: still.jpg',
    },
    {
      name: 'the transfer viewer',
      async setUp() {
        const rows = [];
        for (const name of ['viewed first.txt', 'viewed second.txt']) {
          const file = path.join(app.root, 'outbox', name);
          writeFileSync(file, name);
          const share = await invokeIn(page, 'share_file', { path: file });
          await invokeIn(page, 'stop_share', { id: share.id });
          rows.push((await invokeIn(page, 'list_history', { limit: 100 })).find((r) => r.file_name === name));
        }
        await showPage(page, 'tx');
        await page.click('#historyCurrentBtn');
        for (const row of rows) await page.waitForSelector(`#tx-hist-${row.id}`);
        return rows;
      },
      // The first row is clicked, its items' answer held; the second is clicked and shown.
      async race([first, second]) {
        await holdNextAnswer(page, 'history_payloads');
        await pressOn(page, `#tx-hist-${first.id}`);
        await pressOn(page, `#tx-hist-${second.id}`);
        await page.waitForFunction(() => document.getElementById('tvTitle').textContent.includes('viewed second.txt'), { timeout: 10000 });
      },
      shown: () => page.evaluate(() => {
        const title = document.getElementById('tvTitle').textContent;
        return title.includes('viewed second.txt') ? 'the row clicked last' : title;
      }),
      want: 'the row clicked last',
      async after() {
        await page.click('#tvClose');
      },
    },
    {
      name: 'the gallery’s duplicates',
      async setUp() {
        const twins = path.join(app.root, 'home', 'twins');
        const single = path.join(app.root, 'home', 'singles');
        mkdirSync(twins, { recursive: true });
        mkdirSync(single, { recursive: true });
        const picture = Buffer.alloc(70 * 1024, 9);
        writeFileSync(path.join(twins, 'beach.jpg'), picture);
        writeFileSync(path.join(twins, 'beach copy.jpg'), picture);
        writeFileSync(path.join(single, 'alone.jpg'), Buffer.alloc(70 * 1024, 5));
        await page.evaluate(() => {
          document.getElementById('moreMenu').classList.add('open');
          document.getElementById('nav-photos').click();
        });
        await page.waitForSelector('#page-photos.active');
        if (await page.$eval('#pgVideos', (el) => el.textContent === '🖼️ Photos')) await page.click('#pgVideos');
        await pickGalleryFolder(twins);
        await page.waitForFunction(() => [...document.querySelectorAll('#pgGrid .pg-cap')].some((e) => e.textContent === 'beach copy.jpg'), { timeout: 10000 });
        return single;
      },
      // Duplicates are asked for in the folder of twins and their answer held; another folder is
      // picked and drawn first.
      async race(single) {
        await holdNextAnswer(page, 'health_scan');
        await page.click('#pgDups');
        await pickGalleryFolder(single);
        await page.waitForFunction(() => [...document.querySelectorAll('#pgGrid .pg-cap')].map((e) => e.textContent).join() === 'alone.jpg', { timeout: 10000 });
      },
      shown: () => page.evaluate(() => `${[...document.querySelectorAll('#pgGrid .pg-cap')].map((e) => e.textContent).join(', ')}; selected: ${document.querySelectorAll('#pgGrid .pg-cell.sel').length}`),
      want: 'alone.jpg; selected: 0',
    },
    {
      name: 'a pane’s selection put back after a change',
      async setUp() {
        const home = path.join(app.root, 'home');
        for (const dir of ['changing', 'quiet']) {
          mkdirSync(path.join(home, dir), { recursive: true });
          writeFileSync(path.join(home, dir, 'same name.txt'), dir);
        }
        await showPage(page, 'manager');
        await selectInPaneA(page, path.join(home, 'changing'), 'same name.txt');
        return home;
      },
      // The folder changes (another program wrote in it); coming back to the window finds it and
      // lists it again, that listing held; meanwhile another folder, with a file of the same name,
      // is opened in the pane.
      async race(home) {
        writeFileSync(path.join(home, 'changing', 'new.txt'), 'new');
        await holdNextAnswer(page, 'fm_list', null, { skip: 1 });
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await page.waitForFunction(() => window.__held.id !== null, { timeout: 10000 });
        await openInPaneA(path.join(home, 'quiet'));
        await page.waitForFunction(() => [...document.querySelectorAll('#paneA .fm-row[data-index] .fm-name')].map((e) => e.textContent).join() === 'same name.txt', { timeout: 10000 });
      },
      shown: () =>
        page.evaluate(() => {
          const crumb = [...document.querySelectorAll('#paneA .fm-crumb:not(.fm-crumb-more)')].at(-1)?.textContent;
          return `${crumb}: selected ${[...document.querySelectorAll('#paneA .fm-row.sel .fm-name')].map((e) => e.textContent).join(', ')}`;
        }),
      want: 'quiet: selected ',
    },
    {
      name: 'storage insights',
      async setUp() {
        const home = path.join(app.root, 'home');
        for (const dir of ['scanned first', 'scanned second']) {
          mkdirSync(path.join(home, dir), { recursive: true });
          writeFileSync(path.join(home, dir, `${dir}.bin`), Buffer.alloc(1000, 1));
        }
        await showPage(page, 'manager');
        return home;
      },
      async race(home) {
        await holdNextAnswer(page, 'health_scan');
        await openInPaneA(path.join(home, 'scanned first'));
        await page.click('#mgrFine');
        await page.waitForFunction(() => window.__held.id !== null, { timeout: 10000 });
        await openInPaneA(path.join(home, 'scanned second'));
        await page.click('#mgrFine');
        await page.waitForFunction(() => document.querySelector('#fineBox h3')?.textContent.endsWith('scanned second'), { timeout: 20000 });
      },
      shown: () => page.evaluate(() => document.querySelector('#fineBox h3').textContent.replace(/ — .*\//, ' — ')),
      want: '📊 Storage insights — scanned second',
    },
  ];
  // The gallery's folder as the person picks it from its list.
  const pickGalleryFolder = (dir) =>
    page.evaluate((d) => {
      const sel = document.getElementById('pgRoot');
      if (![...sel.options].some((o) => o.value === d)) sel.append(Object.assign(document.createElement('option'), { value: d, textContent: d }));
      sel.value = d;
      sel.dispatchEvent(new Event('change'));
    }, dir);
  // Shows `dir` in pane A, as a place of its list.
  const openInPaneA = (dir) =>
    page.evaluate((p) => {
      document.getElementById('paneA').click();
      const sel = document.querySelector('#paneA .fm-places');
      if (![...sel.options].some((o) => o.value === p)) sel.append(new Option(p, p));
      sel.value = p;
      sel.dispatchEvent(new Event('change'));
    }, dir);
  const drawn = {};
  for (const c of cases) {
    const subject = await c.setUp();
    await c.race(subject);
    await releaseHeld(page);
    drawn[c.name] = await c.shown(subject);
    await c.after?.();
  }
  assert.deepEqual(drawn, Object.fromEntries(cases.map((c) => [c.name, c.want ?? 'the newer list'])));
});
