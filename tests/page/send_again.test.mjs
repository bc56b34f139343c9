// What a send to a person carries when it is made again, in three running applications and the
// fake service on loopback: Ann (A) sends to Carol (C) and to Ben (B), both account contacts whose
// inbox loops ask before they take a transfer (their answer is the file the test writes). Send
// again and Forward send what was attached the first time, a folder as a folder; a file put in
// one conversation's composer goes to that person alone; and a refusal by the receiving device's
// own rules, after its person said Yes, reads as that refusal on both sides, with Send again.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, makeRoot, recordToasts, showPage, startApp, waitReady, watchErrors } from './app.mjs';
import { press, pressOn, screens, shiftClock, stopAndRemove, toastCount, waitFor, waitToastMatching, warmFeatures, startWakingService, waitWakeListener } from './paths.mjs';

const HANDLES = { A: 'ann-again', B: 'ben-again', C: 'carol-again' };
const NAMES = { A: 'Ann desk', B: 'Ben PC', C: 'Carol PC' };
const SEND_RATE = 1_000_000;

let fake;
const apps = {};
const errors = [];

// Starts `who` on a root of its own; on the root of an earlier start (stopped with
// stop({keep: true})) it starts again with what it had, its account included. Ann sends at her
// test build's send rate, so that a larger send lasts while her program is killed.
async function start(who, root = makeRoot()) {
  const again = Boolean(apps[who]);
  const answers = path.join(root, 'answers');
  mkdirSync(answers, { recursive: true });
  const app = await startApp(
    {
      BRINDLECOVE_SERVER: fake.origin,
      BRINDLECOVE_DEVICE_NAME: NAMES[who],
      BRINDLECOVE_TEST_PICKER_ANSWERS: path.join(answers, 'picker'),
      BRINDLECOVE_TEST_PROMPT_ANSWERS: path.join(answers, 'prompt'),
      ...(who === 'A' ? { BRINDLECOVE_TEST_SEND_RATE: String(SEND_RATE) } : {}),
    },
    { root },
  );
  Object.assign(app, { who, picker: path.join(answers, 'picker'), prompt: path.join(answers, 'prompt'), outbox: path.join(root, 'outbox') });
  mkdirSync(app.outbox, { recursive: true });
  writeFileSync(app.prompt, 'yes');
  await app.page.setViewport({ width: 1280, height: 800 });
  await waitReady(app.page);
  await recordToasts(app.page);
  errors.push(watchErrors(app.page));
  if (!again) await invokeIn(app.page, 'account_create', { handle: HANDLES[who] });
  return app;
}

before(async () => {
  fake = await startWakingService({ autoAccept: false });
  const [a, b, c] = await Promise.all([start('A'), start('B'), start('C')]);
  Object.assign(apps, { A: a, B: b, C: c });
  for (const other of [b, c]) {
    await invokeIn(other.page, 'contact_add_handle', { handle: `@${HANDLES.A}` });
    const request = await waitFor(`${other.who}’s request at Ann`, async () => (await invokeIn(a.page, 'contact_requests')).find((r) => r.direction === 'incoming' && r.status === 'pending' && r.profile.handle === HANDLES[other.who]), 30000, 500);
    await invokeIn(a.page, 'contact_decide', { id: request.id, decision: 'accept' });
    other.id = await invokeIn(other.page, 'device_id');
    await waitFor(`${other.who} among Ann’s contacts`, async () => (await invokeIn(a.page, 'contact_list')).some((p) => p.device_id === other.id), 30000, 500);
    // Ann among theirs (their contacts sync, as People runs it): an offer from a stranger is
    // declined unasked.
    await waitFor(`Ann among ${other.who}’s contacts`, async () => {
      await invokeIn(other.page, 'contact_sync');
      return (await invokeIn(other.page, 'contact_list')).some((p) => p.handle === HANDLES.A);
    }, 30000, 500);
    await waitWakeListener(fake, other.id, other.who);
  }
  const probe = path.join(a.outbox, 'probe.txt');
  writeFileSync(probe, 'probe');
  await warmFeatures(a.page, probe);
});

after(async () => {
  await Promise.all(Object.values(apps).map(stopAndRemove));
  await fake?.stop();
});

// The next offer Ann parks at the service fails there.
function failNextOffer() {
  return fake.control('POST', '/_fake/faults', { method: 'POST', path: '/v1/offers', status: 503, body: '{"error":"the service is busy"}' });
}

async function openThread(app, name) {
  await app.page.evaluate(() => {
    document.getElementById('personBack').click();
    document.getElementById('nav-contacts').click();
  });
  await press(app.page, (n) => [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === n) ?? null, [name], { timeout: 30000 });
  await app.page.waitForFunction((n) => !document.getElementById('personView').hidden && document.getElementById('personName').textContent === n, { timeout: 10000 }, name);
}

// Puts `paths` in the open conversation's composer through its picker: files with "Add files…",
// one folder with "Add folder…".
async function attach(paths, { folder = false } = {}) {
  const { page, picker } = apps.A;
  writeFileSync(picker, JSON.stringify(paths));
  await page.click('#threadAttach');
  await pressOn(page, '#ctxMenu button', { text: folder ? 'Add folder…' : 'Add files…' });
  await page.waitForFunction((ns) => ns.every((n) => document.getElementById('threadDraft').textContent.includes(`File/folder: ${n}`)), { timeout: 15000 }, paths.map((p) => path.basename(p)));
}

const draftChips = (app) => app.page.$$eval('#threadDraft .draft-item', (els) => els.map((el) => el.firstChild.textContent));

// Empties the open conversation's composer, as its × buttons do.
function clearComposer() {
  return apps.A.page.evaluate(() => {
    for (const x of [...document.querySelectorAll('#threadDraft .draft-x')].reverse()) x.click();
    document.getElementById('threadNote').value = '';
  });
}

async function setNote(text) {
  await apps.A.page.$eval('#threadNote', (el, t) => {
    el.value = t;
  }, text);
}

// Every file below `dir`, as "relative path: contents", sorted; the package's own records left
// out.
function tree(dir) {
  const out = [];
  const walk = (at, rel) => {
    for (const name of readdirSync(at)) {
      const full = path.join(at, name);
      const r = rel ? `${rel}/${name}` : name;
      if (name === '.brindlecove') continue;
      if (statSync(full).isDirectory()) walk(full, r);
      else out.push(`${r}: ${readFileSync(full, 'utf8')}`);
    }
  };
  if (statSync(dir).isDirectory()) walk(dir, '');
  else out.push(`${path.basename(dir)}: ${readFileSync(dir, 'utf8')}`);
  return out.sort();
}

// Ann's newest send row to `who` since `after` (a row id), once it has ended as `want`. A send
// that fails is released first and told why after, so "stopped" can be read on the way to
// "failed": the wait is for the end named, and a timeout says what the row read last.
async function endedSend(who, after, want, timeout = 60000) {
  let last = null;
  try {
    return await waitFor(`Ann’s send to ${who} after row ${after} ending ${want}`, async () => {
      const rows = await invokeIn(apps.A.page, 'list_history', { limit: 100 });
      last = rows.find((r) => r.direction === 'send' && r.id > after && r.peer_id === apps[who].id) ?? null;
      return last?.status === want ? last : null;
    }, timeout, 300);
  } catch (e) {
    e.message += `; the row read last: ${JSON.stringify(last)}`;
    throw e;
  }
}

// What `who` received of the newest receive done since row `after`: the tree of what it saved.
async function received(who, after) {
  const row = await waitFor(`${who}’s receive after row ${after}`, async () => {
    const rows = await invokeIn(apps[who].page, 'list_history', { limit: 100 });
    return rows.find((r) => r.direction === 'receive' && r.id > after && r.status === 'done') ?? null;
  }, 60000, 300);
  return { row, files: tree(row.path) };
}

const newestId = async (app) => (await invokeIn(app.page, 'list_history', { limit: 1 }))[0]?.id ?? 0;

// Presses `label` on Ann's newest sent bubble that carries `title`.
async function pressSentBubble(title, label) {
  try {
    await press(
      apps.A.page,
      (t, l) => [...document.querySelectorAll('#threadFeed .bubble.out')].reverse().filter((b) => b.querySelector('.bubble-title')?.textContent.includes(t)).flatMap((b) => [...b.querySelectorAll('.bubble-actions button')]).find((b) => b.textContent === l) ?? null,
      [title, label],
      { timeout: 20000 },
    );
  } catch (e) {
    const shown = await apps.A.page.evaluate(() => [...document.querySelectorAll('#threadFeed .bubble.out')].slice(-4).map((b) => `${b.querySelector('.bubble-title')?.textContent} | ${b.querySelector('.bubble-meta').textContent} | ${[...b.querySelectorAll('.bubble-actions button')].map((x) => x.textContent)}`));
    e.message += `; the last sent bubbles: ${JSON.stringify(shown)}`;
    throw e;
  }
}

// One send of Ann's to Carol through the composer as `make` fills it; what Carol saved.
async function sendToCarol(make) {
  const since = { A: await newestId(apps.A), C: await newestId(apps.C) };
  await openThread(apps.A, `@${HANDLES.C}`);
  await make();
  await apps.A.page.click('#threadSend');
  const row = await endedSend('C', since.A, 'done');
  assert.equal(row.status, 'done', JSON.stringify(row));
  return (await received('C', since.C)).files;
}

test('Send again and Forward send what was attached the first time: a folder as a folder, a package of a folder, a file and a note as those', { timeout: 300000 }, async () => {
  const out = apps.A.outbox;
  const trip = path.join(out, 'Trip');
  mkdirSync(path.join(trip, 'day1'), { recursive: true });
  mkdirSync(path.join(trip, 'day2'), { recursive: true });
  writeFileSync(path.join(trip, 'day1', 'notes.md'), 'the first day\n');
  writeFileSync(path.join(trip, 'day2', 'notes.md'), 'the second day\n');
  const loose = path.join(out, 'loose.txt');
  writeFileSync(loose, 'one file beside the folder\n');
  const cases = [
    { what: 'a folder', title: 'Trip', fill: () => attach([trip], { folder: true }) },
    {
      what: 'a folder, a file and a note',
      title: '3 files',
      note: 'the trip, and one more file',
      fill: async () => {
        await attach([trip], { folder: true });
        await attach([loose]);
        await setNote('the trip, and one more file');
      },
    },
  ];
  for (const c of cases) {
    // The first send, as it went.
    const first = await sendToCarol(c.fill);
    assert.ok(first.some((f) => f.includes('day1/notes.md')) && first.some((f) => f.includes('day2/notes.md')), `${c.what}: ${JSON.stringify(first)}`);

    // The same, failed at the service; then sent again once the service takes offers again.
    const since = { A: await newestId(apps.A), C: await newestId(apps.C) };
    await openThread(apps.A, `@${HANDLES.C}`);
    await c.fill();
    await failNextOffer();
    const toastsBefore = await toastCount(apps.A.page);
    await apps.A.page.click('#threadSend');
    const failed = await endedSend('C', since.A, 'failed');
    assert.equal(failed.status, 'failed', `${c.what}: ${JSON.stringify(failed)}`);
    // Its answer (the toast, and what goes back into the composer) comes after the row ended.
    await waitToastMatching(apps.A.page, toastsBefore, /^Could not send/, 30000);
    // The composer holds what failed again: it is emptied so that Send again is what sends.
    await clearComposer();
    await pressSentBubble(c.title, 'Send again');
    const again = await endedSend('C', failed.id, 'done');
    assert.equal(again.status, 'done', `${c.what}: ${JSON.stringify(again)}`);
    assert.equal(again.note ?? null, c.note ?? null, c.what);
    assert.deepEqual((await received('C', since.C)).files, first, `${c.what}: Send again`);
    await screens(apps.A, `people-send-again-${c.what.replaceAll(/\W+/g, '-')}`);

    // Forward of the bubble sent again: the person is chosen, then Send.
    // The person is chosen once the page asks for one, and Send pressed once the item shows.
    const beforeForward = { A: await newestId(apps.A), C: await newestId(apps.C) };
    const asked = await toastCount(apps.A.page);
    await pressSentBubble(c.title, 'Forward');
    assert.equal(await waitToastMatching(apps.A.page, asked, /^Choose a person/, 20000), 'Choose a person, then press Send.');
    await openThread(apps.A, `@${HANDLES.C}`);
    await waitFor('the forwarded item in Carol’s composer', async () => (await draftChips(apps.A)).length > 0, 10000, 100);
    await apps.A.page.click('#threadSend');
    const forwarded = await endedSend('C', beforeForward.A, 'done');
    assert.equal(forwarded.status, 'done', `${c.what}: ${JSON.stringify(forwarded)}`);
    assert.deepEqual((await received('C', beforeForward.C)).files, first, `${c.what}: Forward`);
  }
  assert.deepEqual(errors.flat(), []);
});

test('a file in one conversation’s composer goes to that person alone: another conversation shows and sends nothing of it', { timeout: 240000 }, async () => {
  const { page } = apps.A;
  const file = path.join(apps.A.outbox, 'for ben.txt');
  writeFileSync(file, 'meant for Ben alone\n');
  const cases = [
    {
      what: 'an attachment left unsent',
      fill: () => attach([file]),
    },
    {
      what: 'a failed send put back in the composer',
      fill: async () => {
        await attach([file]);
        const since = await newestId(apps.A);
        await failNextOffer();
        await page.click('#threadSend');
        const failed = await endedSend('B', since, 'failed');
        assert.equal(failed.status, 'failed', JSON.stringify(failed));
        await page.waitForFunction(() => document.getElementById('threadDraft').textContent.includes('File/folder: for ben.txt'), { timeout: 10000 });
      },
    },
  ];
  for (const c of cases) {
    await openThread(apps.A, `@${HANDLES.B}`);
    await c.fill();
    assert.deepEqual(await draftChips(apps.A), ['File/folder: for ben.txt'], c.what);

    // Carol's conversation has a composer of its own: empty, and a note sent there is a note.
    await openThread(apps.A, `@${HANDLES.C}`);
    assert.deepEqual(await draftChips(apps.A), [], `${c.what}: Carol's composer`);
    await screens(apps.A, `people-composer-own-${c.what.replaceAll(/\W+/g, '-')}`);
    const since = await newestId(apps.A);
    await setNote('hello studio');
    await page.click('#threadSend');
    const sent = await endedSend('C', since, 'done');
    assert.equal(sent.status, 'done', JSON.stringify(sent));
    assert.equal(sent.note, 'hello studio');
    assert.equal(Number(sent.item_count), 0, `${c.what}: ${JSON.stringify(sent)}`);

    // Ben's conversation still holds it, and nothing else joined it.
    await openThread(apps.A, `@${HANDLES.B}`);
    assert.deepEqual(await draftChips(apps.A), ['File/folder: for ben.txt'], `${c.what}: Ben's composer`);
    await pressOn(page, '#threadDraft .draft-x');
    await page.waitForFunction(() => document.getElementById('threadDraft').hidden, { timeout: 5000 });
  }

  // Forward keeps its own step: the item goes with the person chosen after it, not with the
  // conversation it was pressed in.
  await openThread(apps.A, `@${HANDLES.C}`);
  const asked = await toastCount(page);
  await pressOn(page, '#threadFeed .bubble.out .bubble-actions button', { text: 'Forward' });
  await waitToastMatching(page, asked, /^Choose a person/, 20000);
  await openThread(apps.A, `@${HANDLES.B}`);
  await waitFor('the forwarded item in Ben’s composer', async () => (await draftChips(apps.A)).length > 0, 10000, 100);
  assert.ok((await draftChips(apps.A)).length > 0, 'the forwarded item is in the chosen person’s composer');
  await openThread(apps.A, `@${HANDLES.C}`);
  assert.deepEqual(await draftChips(apps.A), [], 'and not in the conversation it came from');
  assert.deepEqual(errors.flat(), []);
});

test('a refusal by the receiving device after its person said Yes reads as that refusal on both sides, and Send again sends it once the cause is gone', { timeout: 180000 }, async () => {
  const { page } = apps.A;
  const file = path.join(apps.A.outbox, 'too big.bin');
  writeFileSync(file, Buffer.alloc(2 * 1024 * 1024, 7));
  await invokeIn(apps.C.page, 'settings_set', { key: 'ui.max_auto_accept_mb', value: '1' });
  const since = await newestId(apps.A);
  const fromC = await toastCount(apps.C.page);
  await openThread(apps.A, `@${HANDLES.C}`);
  await attach([file]);
  await page.click('#threadSend');
  const refused = await endedSend('C', since, 'failed');
  assert.notEqual(refused.status, 'done', JSON.stringify(refused));
  const lastBubble = () =>
    page.evaluate(() => {
      const b = [...document.querySelectorAll('#threadFeed .bubble.out')].reverse().find((x) => x.querySelector('.bubble-title')?.textContent.includes('too big'));
      return b ? { meta: b.querySelector('.bubble-meta').textContent, buttons: [...b.querySelectorAll('.bubble-actions button')].map((x) => x.textContent) } : null;
    });
  const meta = await waitFor('Ann’s refused bubble', async () => {
    const b = await lastBubble();
    return b && !/Waiting|Sending|Preparing/.test(b.meta) ? b : null;
  }, 20000).catch(async (e) => {
    e.message += `: ${JSON.stringify(await lastBubble())} (row ${JSON.stringify(refused)})`;
    throw e;
  });
  assert.match(meta.meta, /\| Refused: larger than the 1 MB the receiving device accepts automatically \|/, JSON.stringify(meta));
  assert.ok(meta.buttons.includes('Send again'), JSON.stringify(meta));
  await screens(apps.A, 'people-thread-refused');

  // Carol's page has a row that says why her device did not take it.
  await waitToastMatching(apps.C.page, fromC, /too big\.bin/, 20000);
  await showPage(apps.C.page, 'tx');
  const row = await (await apps.C.page.waitForFunction(() => document.querySelector('[id="tx-in-too big.bin"] .tx-meta')?.textContent, { timeout: 10000 })).jsonValue();
  assert.match(row, /^From .+ — not taken: larger than the 1 MB this device accepts automatically$/);
  await screens(apps.C, 'transfers-refused-receive');

  // The limit lifted, Send again sends it.
  await invokeIn(apps.C.page, 'settings_set', { key: 'ui.max_auto_accept_mb', value: '0' });
  await pressSentBubble('too big', 'Send again');
  const again = await endedSend('C', refused.id, 'done');
  assert.equal(again.status, 'done', JSON.stringify(again));
  assert.deepEqual(errors.flat(), []);
});

test('Send again of a file deleted since says so, and puts nothing back that would fail the same way', { timeout: 120000 }, async () => {
  const { page } = apps.A;
  const file = path.join(apps.A.outbox, 'notes.txt');
  writeFileSync(file, 'notes that will be deleted\n');
  const since = await newestId(apps.A);
  await openThread(apps.A, `@${HANDLES.C}`);
  // What an earlier failed send put back in the composer is taken out first.
  await clearComposer();
  await attach([file]);
  await failNextOffer();
  const first = await toastCount(page);
  await page.click('#threadSend');
  assert.equal((await endedSend('C', since, 'failed')).status, 'failed');
  // The row ends before the send's answer comes back: its toast is awaited, or it would be read
  // as the answer to Send again.
  await waitToastMatching(page, first, /^Could not send/, 30000);
  await clearComposer();
  rmSync(file);
  const from = await toastCount(page);
  await pressSentBubble('notes', 'Send again');
  assert.equal(await waitToastMatching(page, from, /^(?!Sending to )/, 30000), 'notes.txt was moved or deleted');
  assert.deepEqual(await draftChips(apps.A), []);
  await screens(apps.A, 'people-send-again-deleted');
  assert.deepEqual(errors.flat(), []);
});

test('a file sent to a person reads the size the person sent on both sides: its bytes and its note’s', { timeout: 120000 }, async () => {
  const file = path.join(apps.A.outbox, 'small.txt');
  writeFileSync(file, 'twenty-seven bytes of text\n');
  assert.equal(statSync(file).size, 27);
  const since = { A: await newestId(apps.A), C: await newestId(apps.C) };
  await openThread(apps.A, `@${HANDLES.C}`);
  await clearComposer();
  await attach([file]);
  await setNote('see you');
  await apps.A.page.click('#threadSend');
  assert.equal((await endedSend('C', since.A, 'done')).status, 'done');
  await received('C', since.C);
  const bubbleMeta = async (app, cls) => {
    try {
      return await waitFor(`${app === apps.A ? 'Ann' : 'Carol'}’s bubble of small.txt, ended`, () =>
        app.page.evaluate((c) => {
          const b = [...document.querySelectorAll(`#threadFeed .bubble${c}`)].reverse().find((x) => x.querySelector('.bubble-title')?.textContent === 'small.txt');
          const meta = b?.querySelector('.bubble-meta').textContent ?? '';
          return /\| (Sent|Received) \|/.test(meta) ? meta : null;
        }, cls), 20000, 200);
    } catch (e) {
      e.message += `; the bubbles: ${JSON.stringify(await app.page.evaluate(() => [...document.querySelectorAll('#threadFeed .bubble')].slice(-3).map((b) => b.textContent)))}`;
      throw e;
    }
  };
  const sent = await bubbleMeta(apps.A, '.out');
  await openThread(apps.C, `@${HANDLES.A}`);
  const got = await bubbleMeta(apps.C, ':not(.out)');
  await screens(apps.A, 'people-sent-size');
  await screens(apps.C, 'people-received-size');
  const size = (meta) => meta.split(' | ').find((part) => / B$/.test(part));
  assert.deepEqual({ sent: size(sent), received: size(got) }, { sent: '34 B', received: '34 B' }, JSON.stringify({ sent, got }));
  assert.deepEqual(errors.flat(), []);
});

test('ages move on while they are shown: a conversation’s bubbles, the People list, the transfer viewer', { timeout: 60000 }, async () => {
  const { page } = apps.A;
  await openThread(apps.A, `@${HANDLES.C}`);
  const newestMeta = () => page.evaluate(() => [...document.querySelectorAll('#threadFeed .bubble .bubble-meta')].at(-1)?.textContent ?? '');
  const minutes = (text) => Number(/ (\d+)m ago$/.exec(text)?.[1] ?? -1);
  assert.match(await newestMeta(), / \| \d+s ago$/);
  await shiftClock(page, 150000);
  try {
    await waitFor('the newest bubble minutes older', async () => minutes(await newestMeta()) >= 2, 5000, 200);
    await pressOn(page, '#threadFeed .bubble:last-child .bubble-actions button', { text: 'Open' });
    await page.waitForSelector('#transferViewer.show');
    await waitFor('the viewer’s age', async () => (await page.$eval('#tvMeta', (el) => el.textContent)).includes('m ago'), 5000, 200);
    await page.click('#tvClose');
    await page.evaluate(() => document.getElementById('personBack').click());
    const badge = () => page.evaluate((n) => [...document.querySelectorAll('#contactList .person-row')].find((r) => r.querySelector('.tx-name').textContent === n)?.querySelector('.badge')?.textContent ?? '', `@${HANDLES.C}`);
    const before = minutes(` ${await badge()}`);
    await shiftClock(page, 600000);
    await waitFor('Carol’s badge on People', async () => minutes(` ${await badge()}`) >= Math.max(before, 0) + 7, 5000, 200);
  } finally {
    await shiftClock(page, 0);
  }
  assert.deepEqual(errors.flat(), []);
});

// Last: it kills Ann's program and starts it again.
test('a send cut off by the sender’s program ending offers Send again once it is started again, and that sends it anew', { timeout: 120000 }, async () => {
  const file = path.join(apps.A.outbox, 'cut short.bin');
  writeFileSync(file, Buffer.alloc(6 * 1024 * 1024, 4));
  const since = { A: await newestId(apps.A), C: await newestId(apps.C) };
  await openThread(apps.A, `@${HANDLES.C}`);
  await clearComposer();
  await attach([file]);
  await apps.A.page.click('#threadSend');
  // Carol's receive under way: then Ann's program is killed, as a crash ends it.
  await waitFor('Carol receiving', async () => (await invokeIn(apps.C.page, 'list_history', { limit: 5 })).some((r) => r.direction === 'receive' && r.id > since.C && r.status === 'active'), 60000, 200);
  process.kill(apps.A.pid, 'SIGKILL');
  await apps.A.stop({ keep: true });
  apps.A = await start('A', apps.A.root);
  await warmFeatures(apps.A.page, path.join(apps.A.outbox, 'probe.txt'));
  await openThread(apps.A, `@${HANDLES.C}`);
  const cut = await waitFor('the cut-off bubble', () =>
    apps.A.page.evaluate(() => {
      const b = [...document.querySelectorAll('#threadFeed .bubble.out')].reverse().find((x) => x.querySelector('.bubble-title')?.textContent === 'cut short.bin');
      return b ? { meta: b.querySelector('.bubble-meta').textContent, buttons: [...b.querySelectorAll('.bubble-actions button')].map((x) => x.textContent) } : null;
    }), 20000);
  assert.match(cut.meta, /\| Stopped: app closed before transfer finished \|/, JSON.stringify(cut));
  assert.ok(cut.buttons.includes('Send again'), JSON.stringify(cut));
  await screens(apps.A, 'people-thread-app-closed');
  // Pressed, it is offered to Carol anew: a send of its own, of the same file. (Carol's first
  // receive still waits for the sender it lost; how a second receive of the same content meets
  // it is the receive's business, not this page's.)
  const before = await newestId(apps.A);
  await pressSentBubble('cut short', 'Send again');
  const again = await waitFor('the send made again', async () => (await invokeIn(apps.A.page, 'list_history', { limit: 5 })).find((r) => r.direction === 'send' && r.id > before && r.peer_id === apps.C.id) ?? null, 30000, 300);
  assert.equal(again.file_name, 'cut short.bin');
  assert.notEqual(again.status, 'failed', JSON.stringify(again));
});
