// The Transfers page's paths between two running applications and the fake service, all on
// loopback: Cancel on a running share's row stops that share (its ticket no longer serves), and a
// push the recipient's inbox loop refuses for its size shows on both pages. (A push cancelled
// while its waiter waits cannot be held in that state from the page: the answer reaches the page
// only as the download ends. The waiter's cancel is tested with the command itself.) A and B each have an account and know
// each other by device id, so every push goes by the service's wake delivery. A third window,
// on a desktop where no file browser can be started, uses a history row's "Show in folder".
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { emitIn, invokeIn, makeRoot, recordToasts, showPage, startApp, toasts, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { assertNoErrors, pngPixels, screens, toastCount, toastsSince, waitFor, waitToastMatching, warmFeatures, stopAndRemove, startWakingService, waitWakeListener, press, pressOn, showHistory } from './paths.mjs';

const SEND_RATE = 1_000_000;
const SLOW_BYTES = 8 * 1024 * 1024;
let fake;
let A;
let B;
let ids;

async function start(name, extra = {}) {
  const root = makeRoot();
  const answers = path.join(root, 'answers');
  mkdirSync(answers, { recursive: true });
  const app = await startApp(
    {
      BRINDLECOVE_SERVER: fake.origin,
      BRINDLECOVE_DEVICE_NAME: name,
      BRINDLECOVE_TEST_PICKER_ANSWERS: path.join(answers, 'picker'),
      BRINDLECOVE_TEST_PROMPT_ANSWERS: path.join(answers, 'prompt'),
      ...extra,
    },
    { root },
  );
  app.picker = path.join(answers, 'picker');
  app.outbox = path.join(root, 'outbox');
  mkdirSync(app.outbox);
  await app.page.setViewport({ width: 1280, height: 800 });
  await waitReady(app.page);
  await recordToasts(app.page);
  return app;
}

before(async () => {
  fake = await startWakingService();
  // Ann sends slowly (her test build's send rate): a push of SLOW_BYTES lasts while Bea's list is
  // drawn again.
  [A, B] = await Promise.all([start('Ann desk', { BRINDLECOVE_TEST_SEND_RATE: String(SEND_RATE) }), start('Bea laptop')]);
  await invokeIn(A.page, 'account_create', { handle: 'ann-transfers' });
  await invokeIn(B.page, 'account_create', { handle: 'bea-transfers' });
  ids = { a: await invokeIn(A.page, 'device_id'), b: await invokeIn(B.page, 'device_id') };
  await invokeIn(A.page, 'contact_add', { name: 'Bea', deviceId: ids.b });
  await invokeIn(B.page, 'contact_add', { name: 'Ann', deviceId: ids.a });
  // B's wake listener registers with its heartbeat; the service can wake B from then on.
  await waitWakeListener(fake, ids.b, 'B');
  const probe = path.join(A.outbox, 'probe.txt');
  writeFileSync(probe, 'probe');
  await warmFeatures(A.page, probe);
});

after(async () => {
  if (process.env.BC_DEBUG) console.log('A:', A?.stderr(), 'B:', B?.stderr());
  await Promise.all([stopAndRemove(A), stopAndRemove(B)]);
  await fake?.stop();
});

beforeEach(async () => {
  await invokeIn(B.page, 'settings_set', { key: 'ui.max_auto_accept_mb', value: '' });
  for (const app of [A, B]) {
    await showPage(app.page, 'tx');
    await app.page.click('#historyCurrentBtn');
  }
});

const history = (app) => invokeIn(app.page, 'list_history', { limit: 100 });

async function receiveTicket(app, ticket) {
  await showPage(app.page, 'recv');
  await app.page.evaluate(() => {
    document.getElementById('ticketFold').open = true;
    document.getElementById('ticketIn').value = '';
  });
  const from = await toastCount(app.page);
  await app.page.type('#ticketIn', ticket);
  await app.page.click('#recvBtn');
  return waitToastMatching(app.page, from, /^(Received → |Error: )/, 60000);
}

test('Cancel on a running share’s row stops the share: its ticket no longer serves', async () => {
  const file = path.join(A.outbox, 'shared by ticket.txt');
  writeFileSync(file, 'x'.repeat(100000));
  await emitIn(A.page, 'drop', [file]);
  await A.page.waitForSelector('#page-send.active');
  await A.page.waitForFunction(() => !document.getElementById('shareResult').hidden && document.getElementById('ticketBox').textContent !== '', { timeout: 60000 });
  const ticket = await A.page.$eval('#ticketBox', (el) => el.textContent);
  await showPage(A.page, 'tx');
  await A.page.click('#historyCurrentBtn');
  const row = (await history(A)).find((r) => r.direction === 'send' && r.status === 'active' && r.file_name === 'shared by ticket.txt');
  assert.ok(row, 'the share has an active row');
  await A.page.waitForSelector(`#tx-hist-${row.id} .tx-act button`);
  assert.equal(await A.page.$eval(`#tx-hist-${row.id} .tx-act button`, (el) => el.textContent), 'Cancel');
  await pressOn(A.page, `#tx-hist-${row.id} .tx-act button`);
  await waitToastSeen(A.page, 'Transfer cancelled — resources released');
  await A.page.waitForFunction((id) => document.querySelector(`#tx-hist-${id} .tx-badge`)?.textContent === 'stopped', { timeout: 10000 }, row.id);
  await screens(A, 'transfers-share-cancelled');

  // B cannot fetch what the ticket names any more.
  const said = await receiveTicket(B, ticket);
  assert.match(said, /^Error: /);
  // A's Advanced transfer page no longer offers the dead ticket.
  await showPage(A.page, 'send');
  const shown = await A.page.evaluate(() => ({ hidden: document.getElementById('shareResult').hidden, ticket: document.getElementById('ticketBox').textContent }));
  assert.ok(shown.hidden || shown.ticket !== ticket, JSON.stringify(shown));
});

test('a push over the recipient’s size limit is refused by its inbox loop and both pages say so', { timeout: 120000 }, async () => {
  await invokeIn(B.page, 'settings_set', { key: 'ui.max_auto_accept_mb', value: '1' });
  const file = path.join(A.outbox, 'two megabytes.bin');
  writeFileSync(file, Buffer.alloc(2 * 1024 * 1024, 9));
  writeFileSync(A.picker, JSON.stringify([file]));
  const fromB = await toastCount(B.page);

  // A sends from the People page, as a user does.
  await A.page.evaluate(() => document.getElementById('nav-contacts').click());
  await A.page.waitForFunction(() => [...document.querySelectorAll('#contactList .person-row .tx-name')].some((el) => el.textContent === 'Bea'), { timeout: 20000 });
  await A.page.evaluate(() => [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === 'Bea').click());
  await A.page.click('#threadAttach');
  await A.page.waitForSelector('#ctxMenu.open button');
  await A.page.evaluate(() => [...document.querySelectorAll('#ctxMenu button')].find((b) => b.textContent === 'Add files…').click());
  await A.page.waitForFunction(() => document.getElementById('threadDraft').textContent.includes('File/folder: two megabytes.bin'), { timeout: 15000 });
  const fromA = await toastCount(A.page);
  await A.page.click('#threadSend');
  // The send is announced at once ("Sending to Bea…"); the answer is the toast after it.
  const saidA = await waitToastMatching(A.page, fromA, /^(?!Sending to )/, 60000);
  // Nobody declined it: B's device refused it by its rule, and A reads that rule.
  assert.equal(saidA, 'Bea: Refused: larger than the 1 MB the receiving device accepts automatically');

  // The service holds the failure; nothing arrived on B.
  const offers = await fake.control('GET', '/_fake/offers');
  assert.equal(offers.at(-1).status, 'failed', JSON.stringify(offers.at(-1)));
  assert.ok(!existsSync(path.join(B.env.HOME, 'Downloads', 'Brindlecove', 'two megabytes.bin')));
  // B's page tells its user what its inbox loop declined and why.
  const saidB = await waitToastMatching(B.page, fromB, /two megabytes|1 MB/, 20000);
  assert.equal(saidB, 'Declined "two megabytes.bin" from Ann — over the auto-accept limit');
  // And keeps a row that says why, the limit named.
  const rowB = await (await B.page.waitForFunction(() => document.querySelector('[id="tx-in-two megabytes.bin"] .tx-meta')?.textContent, { timeout: 10000 })).jsonValue();
  assert.equal(rowB, 'From Ann — not taken: larger than the 1 MB this device accepts automatically');
  // A's row of the push stopped; the thread shows it.
  const row = (await history(A)).find((r) => r.direction === 'send' && r.file_name === 'two megabytes.bin');
  assert.ok(row && row.status !== 'done' && row.status !== 'active', JSON.stringify(row));
  await screens(A, 'people-thread-declined');
  await screens(B, 'transfers-declined-recipient');
  assert.ok(!(await toasts(B.page)).slice(fromB).some((t) => t.startsWith('"two megabytes.bin" received')));
});

// The rows of `app`'s transfer list as shown, top to bottom: {name, historyId, badge}.
const shownRows = (app) =>
  app.page.$$eval('#txList > .tx', (els) => els.filter((el) => el.getClientRects().length > 0).map((el) => ({ name: el.querySelector('.tx-name').textContent, historyId: el.dataset.historyId ?? null, badge: el.querySelector('.tx-badge').textContent })));

test('the transfer list is newest first whenever it is drawn, and a running receive is listed under Current alone', { timeout: 120000 }, async () => {
  const file = path.join(A.outbox, 'arriving slowly.bin');
  writeFileSync(file, Buffer.alloc(SLOW_BYTES, 3));
  // Ended rows of B's from before, older than the push.
  const older = (await history(B)).filter((r) => r.status !== 'active');
  assert.ok(older.length > 0, 'B has ended rows');
  // B looks at its Archive when the push arrives.
  await showHistory(B.page, 'Archive');
  const fromB = await toastCount(B.page);
  const pushed = invokeIn(A.page, 'push_package_many_to_contact', { to: ids.b, paths: [file], voicePath: null, note: null });
  await waitToastMatching(B.page, fromB, /arriving slowly\.bin/, 60000);
  const running = await waitFor('B’s receive running', async () => (await history(B)).find((r) => r.direction === 'receive' && r.status === 'active') ?? null, 30000, 200);
  const archived = await shownRows(B);
  assert.ok(!archived.some((r) => r.name === 'arriving slowly.bin'), `Archive lists the running receive: ${JSON.stringify(archived)}`);
  await screens(B, 'transfers-archive-while-receiving');
  // Current, drawn anew while the receive runs: the receive first, then the ended ones, newest
  // first.
  await showHistory(B.page, 'Current');
  assert.equal((await history(B)).find((r) => r.id === running.id)?.status, 'active', 'the receive still runs');
  const current = await shownRows(B);
  assert.equal(current[0]?.name, 'arriving slowly.bin', JSON.stringify(current));
  const order = current.slice(1).filter((r) => r.historyId !== null).map((r) => Number(r.historyId));
  assert.deepEqual(order, [...order].sort((x, y) => y - x), `newest first: ${JSON.stringify(current)}`);
  await screens(B, 'transfers-current-while-receiving');
  await pushed;
  await waitFor('B’s receive done', async () => (await history(B)).find((r) => r.id === running.id)?.status === 'done', 60000, 300);
  // Drawn again once it ended: it stays first.
  await showHistory(B.page, 'Current');
  assert.equal((await shownRows(B))[0]?.name, 'arriving slowly.bin');
});

// A desktop on which no file browser can be started, made only of the application's environment:
// its PATH is one folder of the test's, which holds no `xdg-open` (the program that would open
// the file's folder), and the session bus named is a socket that does not exist, so nothing the
// application starts can reach a real bus or file browser. The folder's `dbus-send` stands in for
// the file manager being asked over that bus: it writes its arguments as one line of `asked`,
// waits until the test writes `answer` (or removes the folder), and then fails, as dbus-send does
// when no file manager owns the name.
function desktopWithoutFileBrowser(root) {
  const bin = path.join(root, 'desktop-bin');
  mkdirSync(bin, { recursive: true });
  const asked = path.join(root, 'file-manager-asked.log');
  const answer = path.join(root, 'file-manager-answer');
  const q = (p) => `'${p.replaceAll("'", "'\\''")}'`;
  const script = path.join(bin, 'dbus-send');
  writeFileSync(
    script,
    `#!/bin/sh\nprintf '%s\\n' "$*" >> ${q(asked)}\nwhile [ -d ${q(bin)} ] && [ ! -e ${q(answer)} ]; do /bin/sleep 0.05; done\nexit 1\n`,
  );
  chmodSync(script, 0o755);
  return {
    env: { PATH: bin, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(root, 'no-session-bus')}` },
    asked: () => (existsSync(asked) ? readFileSync(asked, 'utf8').split('\n').filter(Boolean) : []),
    answer: () => writeFileSync(answer, ''),
    unanswer: () => rmSync(answer, { force: true }),
  };
}

// Fails with `what` when `work` has not finished within `ms`. A window whose thread is held
// answers neither the page's commands nor the test's clicks (a click waits for the window), so
// without this bound the test would wait on the click past its own end and never let go of the
// stand-in.
function within(ms, what, work) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([work(), late]).finally(() => clearTimeout(timer));
}

test('"Show in folder" says no file browser could be started for a file that is there, and that a removed one is gone; the window answers meanwhile', { timeout: 120000 }, async () => {
  const root = makeRoot();
  const desktop = desktopWithoutFileBrowser(root);
  let R;
  try {
    R = await startApp(desktop.env, { root });
    const { page } = R;
    await page.setViewport({ width: 1280, height: 800 });
    await waitReady(page);
    await recordToasts(page);
    const errors = watchErrors(page);
    const outbox = path.join(root, 'outbox');
    mkdirSync(outbox);
    const file = path.join(outbox, 'trip notes.txt');
    writeFileSync(file, 'notes');

    // The file shared by a drop on the window has its row on the Transfers page.
    await emitIn(page, 'drop', [file]);
    await page.waitForSelector('#page-send.active');
    await page.waitForFunction(() => !document.getElementById('shareResult').hidden && document.getElementById('ticketBox').textContent !== '', { timeout: 60000 });
    await showPage(page, 'tx');
    await page.click('#historyCurrentBtn');
    const row = (await history(R)).find((r) => r.direction === 'send' && r.file_name === 'trip notes.txt');
    assert.ok(row, 'the share has a row');
    const openRow = async () => {
      await press(page, (id) => { const el = document.getElementById(`tx-hist-${id}`); return el?.offsetParent ? el : null; }, [row.id]);
      await page.waitForSelector('#transferViewer.show');
      assert.equal(await page.$eval('#tvReveal', (el) => el.disabled), false);
    };
    const revealSaid = async (from) => (await toastsSince(page, from)).filter((t) => t.startsWith('Could not show') || t.includes('moved or removed'));

    // The viewer's backdrop hides the rows under it: where a row is, only the backdrop shows.
    await openRow();
    const under = await page.evaluate((id) => {
      const r = document.getElementById(`tx-hist-${id}`).getBoundingClientRect();
      return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
    }, row.id);
    const shot = pngPixels(await page.screenshot({ type: 'png', clip: under }));
    const backdrop = shot.at(0, 0);
    let worst = 0;
    for (let y = 0; y < shot.height; y += 1) {
      for (let x = 0; x < shot.width; x += 1) {
        worst = Math.max(worst, ...shot.at(x, y).map((v, i) => Math.abs(v - backdrop[i])));
      }
    }
    assert.ok(worst <= 4, `the row under the viewer shows through (a difference of ${worst} in a channel)`);
    await page.click('#tvClose');
    await page.waitForSelector('#transferViewer:not(.show)');

    // (1) The file is there. While the file manager is asked to show it and has not answered,
    // the window answers: the click is taken, its viewer closes, the Archive view is listed and
    // the row, opened again, lists its file, each answer coming from the program.
    await openRow();
    let from = await toastCount(page);
    await within(30000, 'the window while the file manager is asked', async () => {
      await page.click('#tvReveal');
      await waitFor('the file manager to be asked', async () => desktop.asked().length === 1, 20000, 50);
      await page.click('#tvClose');
      await page.click('#historyArchiveBtn');
      await page.waitForFunction((id) => document.getElementById('historyArchiveBtn').className === 'btn' && !document.getElementById(`tx-hist-${id}`), { timeout: 20000 }, row.id);
      await page.click('#historyCurrentBtn');
      await openRow();
    });
    const [askedFor] = desktop.asked();
    assert.ok(askedFor.endsWith(` org.freedesktop.FileManager1.ShowItems array:string:${pathToFileURL(file).href} string:`), askedFor);
    assert.deepEqual(await revealSaid(from), []);
    // No file manager answers and the folder's program cannot be started: the page says so, and
    // not that the file is gone.
    desktop.answer();
    const failed = 'Could not show this file: no file browser could be started (the system said: the file or folder is not there)';
    await waitToastSeen(page, failed);
    assert.deepEqual(await revealSaid(from), [failed]);
    desktop.unanswer();
    await screens(R, 'transfers-reveal-no-file-browser');

    // (2) The file is removed while its row is open: the page says it is gone, nothing is started.
    rmSync(file);
    from = await toastCount(page);
    await page.click('#tvReveal');
    await waitToastSeen(page, 'File was moved or removed.');
    assert.deepEqual(await revealSaid(from), ['File was moved or removed.']);
    assert.equal(desktop.asked().length, 1);
    // The window answers the next click: the viewer closes and the row opens again.
    await page.click('#tvClose');
    await page.waitForSelector('#transferViewer:not(.show)');
    await openRow();
    await screens(R, 'transfers-reveal-removed');
    assertNoErrors(errors);
  } finally {
    // A stand-in still waiting is let go before its folder goes.
    desktop.answer();
    if (R) await stopAndRemove(R);
    else rmSync(root, { recursive: true, force: true });
  }
});
