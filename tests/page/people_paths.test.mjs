// The People page's paths in four running applications and the fake service on loopback. Ann
// (A) gets contact requests from Carol (C), Dave (D) and Erin (E) and answers them with Accept,
// Decline and Block on her page while her inbox loop's prompt is still waiting for an answer;
// renames a person, adds one by device id, and sends Carol a file with a note from the
// conversation; Carol then uses the conversation's Folder, Forward and Delete, and the viewer the
// conversation opens (Move transfer…, Remove from chat); Ann records a voice note with Chromium's
// fake microphone and sends it. Each test makes what it needs (an account contact, a received
// package) when it is not there yet.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { invokeIn, makeRoot, recordToasts, startApp, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { fakeOpener, opened, screens, toastCount, waitFor, waitToastMatching, warmFeatures, stopAndRemove, startWakingService, waitWakeListener, press, pressOn, pressTwice } from './paths.mjs';

const HANDLES = { A: 'ann-people', C: 'carol-people', D: 'dave-people', E: 'erin-people' };

let fake;
const apps = {};
const errors = [];

async function start(who, name) {
  const root = makeRoot();
  const answers = path.join(root, 'answers');
  mkdirSync(answers, { recursive: true });
  const opener = fakeOpener(root);
  const app = await startApp(
    {
      ...opener.env,
      BRINDLECOVE_SERVER: fake.origin,
      BRINDLECOVE_DEVICE_NAME: name,
      BRINDLECOVE_TEST_PICKER_ANSWERS: path.join(answers, 'picker'),
      // No answer is left for the prompts: a prompt waits as it would for a user who has not
      // looked at it yet, and the test writes an answer where it wants one.
      BRINDLECOVE_TEST_PROMPT_ANSWERS: path.join(answers, 'prompt'),
      // A microphone that plays a tone, granted without asking: recording a voice note for real.
      QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream',
    },
    { root },
  );
  Object.assign(app, { who, picker: path.join(answers, 'picker'), prompt: path.join(answers, 'prompt'), opened: opener.log, outbox: path.join(root, 'outbox') });
  mkdirSync(app.outbox);
  await app.page.setViewport({ width: 1280, height: 800 });
  await waitReady(app.page);
  await recordToasts(app.page);
  errors.push(watchErrors(app.page));
  await invokeIn(app.page, 'account_create', { handle: HANDLES[who] });
  return app;
}

before(async () => {
  // Transfers the service wakes a device for are let through without a question; contact
  // requests are still asked about.
  fake = await startWakingService();
  const [a, c, d, e] = await Promise.all([start('A', 'Ann desk'), start('C', 'Carol PC'), start('D', 'Dave PC'), start('E', 'Erin PC')]);
  Object.assign(apps, { A: a, C: c, D: d, E: e });
  const probe = path.join(a.outbox, 'probe.txt');
  writeFileSync(probe, 'probe');
  await warmFeatures(a.page, probe);
});

after(async () => {
  await Promise.all(Object.values(apps).map(stopAndRemove));
  await fake?.stop();
});

// Each test starts on the People list of every window, with no thread open.
beforeEach(async () => {
  for (const app of Object.values(apps)) {
    await app.page.evaluate(() => {
      document.getElementById('personBack').click();
      document.getElementById('nav-contacts').click();
    });
  }
});

// The names of the rows of the People list, requests included, drawn afresh: the list is read
// once the page has drawn it again (each drawing replaces every row, or puts the line of an empty
// list in their place), not a while after the click. Drawing it asks the service (the profile,
// the contacts and the requests), which a loaded machine took longer than any fixed while for,
// and the rows read were the drawing before.
async function rowsOf(app) {
  await app.page.evaluate(() => {
    const list = document.getElementById('contactList');
    for (const el of list.children) el.dataset.drawnBefore = '';
    document.getElementById('nav-contacts').click();
  });
  await app.page.waitForFunction(() => {
    const shown = [...document.getElementById('contactList').children];
    return shown.length > 0 && !shown.some((el) => 'drawnBefore' in el.dataset);
  }, { timeout: 30000 });
  return app.page.$$eval('#contactList .person-row .tx-name', (els) => els.map((el) => el.textContent));
}

async function waitRows(app, what, check, timeout = 30000) {
  let last = [];
  try {
    return await waitFor(what, async () => {
      last = await rowsOf(app);
      return check(last) ? last : null;
    }, timeout, 500);
  } catch (e) {
    e.message += `; ${app.who}'s list: ${JSON.stringify(last)}`;
    throw e;
  }
}

async function request(app, handle) {
  await app.page.evaluate(() => {
    document.getElementById('peopleAddPanel').hidden = false;
  });
  await app.page.$eval('#contactHandle', (el, h) => {
    el.value = h;
  }, `@${handle}`);
  const from = await toastCount(app.page);
  await app.page.click('#contactHandleBtn');
  return waitToastMatching(app.page, from, /./, 30000).catch(async (e) => {
    const seen = await app.page.evaluate(() => [window.__toasts, document.getElementById('contactHandleBtn').textContent, document.getElementById('contactHandle').value]);
    throw new Error(`${e.message}; ${app.who}: ${JSON.stringify(seen)}`);
  });
}

// Finds a request row's button and presses it in one step: the list is drawn again whenever the
// contacts are read, so a button found first and pressed after could already be gone.
function pressRowButton(app, name, label) {
  return press(
    app.page,
    (n, l) => {
      const row = [...document.querySelectorAll('#contactList .request-row')].find((r) => r.querySelector('.tx-name').textContent === n);
      return row ? [...row.querySelectorAll('.request-buttons button')].find((b) => b.textContent === l) ?? null : null;
    },
    [name, label],
  );
}

async function openThread(app, name) {
  await waitRows(app, `${name} on ${app.who}'s list`, (rows) => rows.includes(name));
  await app.page.evaluate((n) => [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === n).click(), name);
  await app.page.waitForFunction(() => !document.getElementById('personView').hidden);
}

// Ann and Carol are contacts (made through the service's own request and answer when they are not).
async function ensureConnected() {
  const { A, C } = apps;
  if ((await rowsOf(A)).includes(`@${HANDLES.C}`)) return;
  await invokeIn(C.page, 'contact_add_handle', { handle: `@${HANDLES.A}` });
  const pending = await invokeIn(A.page, 'contact_requests');
  const mine = pending.find((r) => r.direction === 'incoming' && r.profile.handle === HANDLES.C);
  if (mine) await invokeIn(A.page, 'contact_decide', { id: mine.id, decision: 'accept' });
  await waitRows(A, 'Carol on Ann’s list', (rows) => rows.includes(`@${HANDLES.C}`));
}

test('requests answered with Accept, Decline and Block on the page update both sides’ lists', { timeout: 180000 }, async () => {
  const { A, C, D, E } = apps;
  assert.equal(await request(C, HANDLES.A), `Contact request sent to @${HANDLES.A}`);
  assert.equal(await request(D, HANDLES.A), `Contact request sent to @${HANDLES.A}`);
  assert.equal(await request(E, HANDLES.A), `Contact request sent to @${HANDLES.A}`);
  const incoming = [HANDLES.C, HANDLES.D, HANDLES.E].map((h) => `@${h} wants to connect`);
  await waitRows(A, 'the three requests', (rows) => incoming.every((n) => rows.includes(n)));
  assert.deepEqual(await rowsOf(C), [`Request sent to @${HANDLES.A}`]);
  await screens(A, 'people-requests');

  for (const [who, label, toast] of [['C', 'Accept', 'Contact accepted'], ['D', 'Decline', 'Request declined'], ['E', 'Block', 'Request blocked']]) {
    const name = `@${HANDLES[who]} wants to connect`;
    await pressRowButton(A, name, label);
    await waitToastSeen(A.page, toast, 20000);
    await waitRows(A, `${name} gone`, (rows) => !rows.includes(name));
  }
  // Ann's list: Carol as a contact; Dave and Erin nowhere.
  const annRows = await waitRows(A, 'Carol as a contact', (rows) => rows.includes(`@${HANDLES.C}`));
  assert.ok(!annRows.some((n) => n.includes(HANDLES.D) || n.includes(HANDLES.E)), JSON.stringify(annRows));
  // Carol's list as it stands, with no click on People: Ann's answer shows on it by itself.
  let shownToCarol = [];
  try {
    await waitFor('Ann’s answer on Carol’s list without a click', async () => {
      shownToCarol = await C.page.$$eval('#contactList .person-row .tx-name', (els) => els.map((el) => el.textContent));
      return shownToCarol.includes(`@${HANDLES.A}`) && !shownToCarol.some((n) => n.startsWith('Request sent')) ? shownToCarol : null;
    }, 30000, 250);
  } catch (e) {
    e.message += `; Carol's list: ${JSON.stringify(shownToCarol)}`;
    throw e;
  }
  // Carol's list: Ann as a contact, her request gone; Dave's and Erin's: neither Ann nor the request.
  await waitRows(C, 'Ann as Carol’s contact', (rows) => rows.includes(`@${HANDLES.A}`) && !rows.some((n) => n.startsWith('Request sent')));
  for (const app of [D, E]) await waitRows(app, 'the answered request gone', (rows) => rows.length === 0);
  assert.equal(await D.page.$eval('#contactList .empty', (el) => el.textContent.startsWith('No people yet.')), true);
  await screens(A, 'people-after-requests');
});

test('the contact-request prompt is closed by a decision on the page, so the next request is asked', { timeout: 120000 }, async () => {
  const { A, D } = apps;
  const pending = (await invokeIn(D.page, 'contact_requests')).filter((r) => r.direction === 'outgoing');
  if (!pending.length) {
    // A request of Dave's that Ann's prompt shows and that Ann then declines on her page.
    await invokeIn(D.page, 'contact_add_handle', { handle: `@${HANDLES.A}` });
    await waitRows(A, 'Dave’s request', (rows) => rows.includes(`@${HANDLES.D} wants to connect`));
  }
  const name = `@${HANDLES.D} wants to connect`;
  if ((await rowsOf(A)).includes(name)) {
    // The service answers this decision slowly, as a loaded one does: until it has, the request
    // is still pending, and a request Dave sent meanwhile would be that same one, which the
    // decline then settles, leaving nothing for the prompt to ask.
    await fake.control('POST', '/_fake/faults', { method: 'POST', path: '/v1/contact-requests/[0-9]+/decision', delay_ms: 2000 });
    const from = await toastCount(A.page);
    await pressRowButton(A, name, 'Decline');
    // This decision's own toast, counted from the press: the same words from the first test's
    // decline are already in the record.
    assert.equal(await waitToastMatching(A.page, from, /^(Request declined|Could not update request)/, 20000), 'Request declined');
  }
  assert.deepEqual(
    (await invokeIn(D.page, 'contact_requests')).filter((r) => r.direction === 'outgoing'),
    [],
    'Dave’s request is still pending at the service',
  );
  // From now on every prompt Ann's loop shows is answered Yes. Dave asks again: a prompt that
  // closed with the page's decision lets the loop ask about this one, and Yes connects them.
  writeFileSync(A.prompt, 'yes');
  try {
    assert.equal(await invokeIn(D.page, 'contact_add_handle', { handle: `@${HANDLES.A}` }), 0);
    await waitRows(A, 'Dave accepted through the prompt', (rows) => rows.includes(`@${HANDLES.D}`), 60000);
    await waitRows(D, 'Ann on Dave’s list', (rows) => rows.includes(`@${HANDLES.A}`));
  } finally {
    rmSync(A.prompt, { force: true });
  }
});

test('renaming a person shows the private name in the thread and the list, and clearing it restores theirs', { timeout: 120000 }, async () => {
  const { A } = apps;
  await ensureConnected();
  await openThread(A, `@${HANDLES.C}`);
  await A.page.click('#personRename');
  assert.equal(await A.page.$eval('#personRename', (el) => el.textContent), 'Save');
  await A.page.type('#personRenameInput', '  Caro <b>from work</b> ');
  await screens(A, 'people-rename');
  await A.page.click('#personRename');
  await waitToastSeen(A.page, 'Private name saved');
  assert.equal(await A.page.$eval('#personName', (el) => el.textContent), 'Caro <b>from work</b>');
  assert.equal(await A.page.$eval('#personRenameInput', (el) => el.hidden), true);
  await A.page.click('#personBack');
  await waitRows(A, 'the private name on the list', (rows) => rows.includes('Caro <b>from work</b>'));
  assert.equal(await A.page.$$eval('#contactList b', (els) => els.length), 0);
  // Under a private name the row still says whose it is: two people given one name stay apart.
  const meta = await A.page.evaluate(() => [...document.querySelectorAll('#contactList .person-row')].find((r) => r.querySelector('.tx-name').textContent === 'Caro <b>from work</b>').querySelector('.tx-meta').textContent);
  assert.equal(meta, `@${HANDLES.C} · Contact`);

  await openThread(A, 'Caro <b>from work</b>');
  await A.page.click('#personRename');
  await A.page.$eval('#personRenameInput', (el) => {
    el.value = '';
  });
  await A.page.click('#personRename');
  await waitToastSeen(A.page, 'Using their published name again');
  await A.page.click('#personBack');
  await waitRows(A, 'the published name back', (rows) => rows.includes(`@${HANDLES.C}`));
});

test('a person added by device id is listed; a text that is no device id is refused', async () => {
  const { A, E } = apps;
  const erin = await invokeIn(E.page, 'device_id');
  await A.page.click('#peopleAddBtn');
  await A.page.evaluate(() => {
    document.querySelector('#peopleAddPanel details').open = true;
  });
  await A.page.type('#cName', 'Old laptop');
  await A.page.type('#cId', 'no device here');
  await A.page.click('#cAddBtn');
  await waitToastSeen(A.page, "that doesn't look like a Brindlecove device ID or address code");
  await A.page.$eval('#cId', (el) => {
    el.value = '';
  });
  await A.page.type('#cId', ` ${erin} `);
  await screens(A, 'people-add-by-id');
  await A.page.keyboard.press('Enter');
  await waitToastSeen(A.page, 'Contact saved');
  assert.deepEqual(await A.page.evaluate(() => [document.getElementById('cName').value, document.getElementById('cId').value]), ['', '']);
  await waitRows(A, 'the added person', (rows) => rows.includes('Old laptop'));
  const meta = await A.page.evaluate(() => [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === 'Old laptop').querySelector('.tx-meta').textContent);
  assert.equal(meta, 'Contact');
  const stored = (await invokeIn(A.page, 'contact_list')).find((c) => c.name === 'Old laptop');
  assert.equal(stored.device_id, erin);
});

const NOTE = 'Plan <i>for Monday</i>';

// Ann sends Carol a file with a note from the conversation; resolves with Carol's history row.
// The toasts of a send from the conversation, from index `from` on, once it has been answered:
// the one its press shows at once, and any saying it did not go.
async function sendEnded(page, from) {
  await page.waitForFunction((n) => !document.getElementById('threadSend').hasAttribute('aria-busy') && window.__toasts.length > n, { timeout: 60000 }, from);
  return page.evaluate((n) => window.__toasts.slice(n), from);
}

async function sendFromThread(fileName) {
  const { A, C } = apps;
  await ensureConnected();
  const cId = await invokeIn(C.page, 'device_id');
  await waitWakeListener(fake, cId, 'Carol');
  const file = path.join(A.outbox, fileName);
  writeFileSync(file, `the contents of ${fileName}\n`);
  writeFileSync(A.picker, JSON.stringify([file]));
  await openThread(A, `@${HANDLES.C}`);
  await A.page.click('#threadAttach');
  await A.page.waitForSelector('#ctxMenu.open button');
  await A.page.evaluate(() => [...document.querySelectorAll('#ctxMenu button')].find((b) => b.textContent === 'Add files…').click());
  await A.page.waitForFunction((n) => document.getElementById('threadDraft').textContent.includes(`File/folder: ${n}`), { timeout: 15000 }, fileName);
  await A.page.$eval('#threadNote', (el) => {
    el.value = '';
  });
  await A.page.type('#threadNote', NOTE);
  // The first push may meet the empty feature cache: it is refused as "not enabled yet" and the
  // draft stays for the next press.
  let said = [];
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const from = await toastCount(A.page);
    await A.page.click('#threadSend');
    said = await sendEnded(A.page, from).catch(async (e) => {
      const seen = await A.page.evaluate(() => [window.__toasts.slice(-3), document.getElementById('threadSend').getAttribute('aria-busy'), document.getElementById('threadDraft').textContent]);
      throw new Error(`${e.message}; Ann: ${JSON.stringify(seen)}; her program said: ${A.stderr().slice(-2000)}`);
    });
    if (!said.at(-1).endsWith('wake delivery is not enabled yet')) break;
    await new Promise((r) => setTimeout(r, 1000));
  }
  assert.deepEqual(said, [`Sending to @${HANDLES.C}…`]);
  assert.equal(await A.page.$eval('#threadNote', (el) => el.value), '');
  assert.equal(await A.page.$eval('#threadDraft', (el) => el.hidden), true);
  const row = await waitFor('the package on Carol’s side', async () => {
    const rows = await invokeIn(C.page, 'list_history', { limit: 50 });
    return rows.find((r) => r.direction === 'receive' && r.status === 'done' && r.file_name.includes(fileName.replace(/\.txt$/, '')));
  }, 90000, 500);
  return row;
}

test('a send from the conversation arrives with its note, and the note never travels in the offer', { timeout: 240000 }, async () => {
  const { A, C } = apps;
  const row = await sendFromThread('monday plan.txt');
  assert.equal(row.note, NOTE);
  // What the service carried: the offer, without the note anywhere in it.
  const offer = (await fake.control('GET', '/_fake/offers')).at(-1);
  assert.equal(offer.status, 'accepted', JSON.stringify(offer));
  const payload = typeof offer.payload === 'string' ? offer.payload : JSON.stringify(offer.payload);
  assert.ok(!payload.includes('Monday'), payload);
  const parsed = typeof offer.payload === 'string' ? JSON.parse(offer.payload) : offer.payload;
  const body = parsed.offer ?? parsed;
  assert.equal(body.note, undefined, JSON.stringify(body));
  assert.equal(body.package?.note, undefined, JSON.stringify(body));
  await screens(A, 'people-thread-sent');
  // Carol's conversation with Ann shows the note as text.
  await openThread(C, `@${HANDLES.A}`);
  await C.page.waitForFunction((n) => [...document.querySelectorAll('#threadFeed .bubble-note')].some((el) => el.textContent === n), { timeout: 20000 }, NOTE);
  assert.equal(await C.page.$$eval('#threadFeed .bubble-note *', (els) => els.length), 0);
  await screens(C, 'people-thread-received');
});

// The received bubble of Carol's conversation with Ann that carries the note, and its buttons.
async function receivedBubble() {
  const { C } = apps;
  const rows = await invokeIn(C.page, 'list_history', { limit: 50 });
  let row = rows.find((r) => r.direction === 'receive' && r.status === 'done' && r.note === NOTE);
  if (!row) row = await sendFromThread('forward me.txt');
  await openThread(C, `@${HANDLES.A}`);
  await C.page.waitForFunction(() => document.querySelector('#threadFeed .bubble:not(.out) .bubble-actions'), { timeout: 20000 });
  return row;
}

// The button `label` of the newest received bubble, as a find of press or pressTwice: the thread
// is drawn anew on every history event, so the button is found in the step that presses it.
const bubbleButton = (l) => [...document.querySelectorAll('#threadFeed .bubble:not(.out)')].reverse().flatMap((b) => [...b.querySelectorAll('.bubble-actions button')]).find((b) => b.textContent === l) ?? null;
const pressBubbleButton = (label) => press(apps.C.page, bubbleButton, [label]);

test('from a conversation: Folder shows where the package is, Forward fills the composer, Delete takes two clicks', { timeout: 240000 }, async () => {
  const { C } = apps;
  const row = await receivedBubble();
  const payloads = await invokeIn(C.page, 'history_payloads', { id: row.id });
  const file = payloads.find((p) => p.role === 'file').path;

  // The conversation's first item is a file: its folder is what the file browser is asked to show.
  await pressBubbleButton('Folder');
  await waitFor('the file browser to be started', async () => opened(C.opened).length > 0, 10000);
  assert.deepEqual(opened(C.opened), [path.dirname(payloads[0].path)]);
  assert.equal(payloads[0].path, file);

  await pressBubbleButton('Forward');
  await waitToastSeen(C.page, 'Choose a person, then press Send.');
  assert.equal(await C.page.$eval('#personView', (el) => el.hidden), true);
  await openThread(C, `@${HANDLES.A}`);
  assert.equal(await C.page.$eval('#threadNote', (el) => el.value), NOTE);
  assert.match(await C.page.$eval('#threadDraft', (el) => el.textContent), new RegExp(`File/folder: ${path.basename(file).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  await screens(C, 'people-forward-draft');
  // The draft is not sent: its × empties it again.
  await pressOn(C.page, '#threadDraft .draft-x');
  await C.page.$eval('#threadNote', (el) => {
    el.value = '';
  });

  const before = await C.page.$$eval('#threadFeed .bubble', (els) => els.length);
  await pressTwice(C.page, bubbleButton, 'Remove this transfer from chat? The file will be kept — click again to confirm.', async () =>
    assert.equal(await C.page.$$eval('#threadFeed .bubble', (els) => els.length), before),
  ['Delete']);
  await waitToastSeen(C.page, 'Removed from chat — the file was kept');
  await C.page.waitForFunction((n) => document.querySelectorAll('#threadFeed .bubble').length === n - 1 || document.querySelector('#threadFeed .empty'), { timeout: 10000 }, before);
  assert.ok(existsSync(file), 'the file was kept');
  assert.ok(!(await invokeIn(C.page, 'list_history', { limit: 50 })).some((r) => r.id === row.id));
  assert.deepEqual(errors.flat(), []);
});

// The number of received bubbles in Carol's open conversation titled `name`.
const bubblesTitled = (name) =>
  apps.C.page.evaluate((n) => [...document.querySelectorAll('#threadFeed .bubble:not(.out)')].filter((b) => b.querySelector('.bubble-title')?.textContent === n).length, name);

async function openViewerFromBubble() {
  const { C } = apps;
  await pressBubbleButton('Open');
  await C.page.waitForSelector('#transferViewer.show');
}

test('the viewer opened from a conversation shows the transfer; its Move transfer… redraws the thread', { timeout: 240000 }, async () => {
  const { C } = apps;
  const row = await receivedBubble();
  assert.equal(await bubblesTitled(row.file_name), 1);
  await openViewerFromBubble();
  const shown = await C.page.evaluate(() => ({
    title: document.getElementById('tvTitle').textContent,
    meta: document.getElementById('tvMeta').textContent,
    move: !document.getElementById('tvMove').hidden,
    trash: !document.getElementById('tvTrash').hidden,
  }));
  assert.match(shown.title, /^Received · /);
  assert.ok(shown.meta.includes(`💬 “${NOTE}”`), shown.meta);
  assert.deepEqual([shown.move, shown.trash], [true, true]);
  await screens(C, 'people-thread-viewer');

  // Move transfer… to a picked folder: the viewer closes and the conversation is drawn again
  // from the moved row, so its Folder shows the new place.
  const moved = path.join(C.root, 'moved from the viewer');
  mkdirSync(moved, { recursive: true });
  writeFileSync(C.picker, JSON.stringify([moved]));
  await C.page.evaluate(() => {
    for (const b of document.querySelectorAll('#threadFeed .bubble')) b.dataset.drawnBefore = '1';
  });
  const from = await toastCount(C.page);
  await C.page.click('#tvMove');
  const said = await waitToastMatching(C.page, from, /./, 20000);
  assert.ok(said.startsWith(`Transfer moved to ${moved}/`), said);
  await C.page.waitForSelector('#transferViewer:not(.show)');
  await C.page
    .waitForFunction(() => document.querySelectorAll('#threadFeed .bubble').length > 0 && !document.querySelector('#threadFeed .bubble[data-drawn-before]'), { timeout: 10000 })
    .catch((e) => {
      throw new Error(`the conversation was not drawn again after the move: ${e.message}`);
    });
  assert.equal(await bubblesTitled(row.file_name), 1);
  const already = opened(C.opened).length;
  await pressBubbleButton('Folder');
  await waitFor('the file browser to be started', async () => opened(C.opened).length > already, 10000);
  const folder = opened(C.opened).at(-1);
  assert.ok(folder === moved || folder.startsWith(`${moved}/`), folder);
  assert.deepEqual(errors.flat(), []);
});

test('"Remove from chat" in the viewer opened from a conversation takes the bubble out of it at once', { timeout: 240000 }, async () => {
  const { C } = apps;
  const row = await receivedBubble();
  const payloads = await invokeIn(C.page, 'history_payloads', { id: row.id });
  const before = await C.page.$$eval('#threadFeed .bubble', (els) => els.length);
  await openViewerFromBubble();
  // Counted from the click: the same question from the conversation's Delete is in the record.
  const asked = await toastCount(C.page);
  await C.page.click('#tvTrash');
  assert.equal(await waitToastMatching(C.page, asked, /./, 20000), 'Remove this transfer from chat? The file will be kept — click again to confirm.');
  assert.ok(await C.page.$('#transferViewer.show'), 'one click only asks');
  // The question lies clear of the viewer's buttons, the one it asks about among them, at both sizes.
  for (const [width, height] of [[720, 520], [1280, 800]]) {
    await C.page.setViewport({ width, height });
    const overlap = await C.page.evaluate(() => {
      const t = document.getElementById('toast').getBoundingClientRect();
      return [...document.querySelectorAll('#transferViewer button')]
        .filter((b) => b.getClientRects().length)
        .map((b) => [b.textContent, b.getBoundingClientRect()])
        .filter(([, r]) => r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom)
        .map(([label]) => label);
    });
    assert.deepEqual(overlap, [], `at ${width}×${height}`);
  }
  const from = await toastCount(C.page);
  await C.page.click('#tvTrash');
  assert.equal(await waitToastMatching(C.page, from, /./, 20000), 'Removed from chat — the file was kept');
  await C.page.waitForSelector('#transferViewer:not(.show)');
  await C.page
    .waitForFunction((n) => document.querySelectorAll('#threadFeed .bubble').length === n - 1 || document.querySelector('#threadFeed .empty'), { timeout: 10000 }, before)
    .catch((e) => {
      throw new Error(`the removed transfer stayed in the open conversation: ${e.message}`);
    });
  assert.equal(await bubblesTitled(row.file_name), 0);
  for (const p of payloads) assert.ok(existsSync(p.path), `${p.path} was kept`);
  assert.ok(!(await invokeIn(C.page, 'list_history', { limit: 50 })).some((r) => r.id === row.id));
  await screens(C, 'people-thread-after-viewer');
  assert.deepEqual(errors.flat(), []);
});

test('a voice note recorded in the conversation is sent and arrives as one', { timeout: 240000 }, async () => {
  const { A, C } = apps;
  await ensureConnected();
  const cId = await invokeIn(C.page, 'device_id');
  await waitWakeListener(fake, cId, 'Carol');
  await openThread(A, `@${HANDLES.C}`);
  // A sent bubble's Folder shows the folder the sent file is in, Ann's outbox.
  const already = opened(A.opened).length;
  await pressOn(A.page, '#threadFeed .bubble.out .bubble-actions button', { text: 'Folder' });
  await waitFor('Ann’s file browser to be started', async () => opened(A.opened).length > already, 10000);
  assert.equal(opened(A.opened).at(-1), A.outbox);
  assert.equal(await A.page.$eval('#threadVoice', (el) => el.textContent), 'Voice');
  await A.page.click('#threadVoice');
  await A.page.waitForFunction(() => document.getElementById('threadVoice').textContent === 'Stop', { timeout: 10000 });
  await new Promise((r) => setTimeout(r, 1500));
  let from = await toastCount(A.page);
  await A.page.click('#threadVoice');
  assert.equal(await waitToastMatching(A.page, from, /./, 20000), 'Voice note recorded — pick who gets it');
  assert.equal(await A.page.$eval('#threadVoice', (el) => el.textContent), 'Voice ready');
  assert.deepEqual(await A.page.$$eval('#threadDraft .draft-item', (els) => els.map((el) => el.firstChild.textContent)), ['Voice attached']);
  await screens(A, 'people-voice-ready');

  const before = (await invokeIn(C.page, 'list_history', { limit: 50 })).map((r) => r.id);
  let said = [];
  for (let attempt = 0; attempt < 5; attempt += 1) {
    from = await toastCount(A.page);
    await A.page.click('#threadSend');
    said = await sendEnded(A.page, from);
    if (!said.at(-1).endsWith('wake delivery is not enabled yet')) break;
    await new Promise((r) => setTimeout(r, 1000));
  }
  assert.deepEqual(said, [`Sending to @${HANDLES.C}…`]);
  assert.equal(await A.page.$eval('#threadVoice', (el) => el.textContent), 'Voice');
  assert.equal(await A.page.$eval('#threadDraft', (el) => el.hidden), true);

  // Carol: a received row with a voice message, drawn as one in her conversation with Ann.
  const row = await waitFor('the voice note on Carol’s side', async () => {
    const rows = await invokeIn(C.page, 'list_history', { limit: 50 });
    return rows.find((r) => !before.includes(r.id) && r.direction === 'receive' && r.status === 'done' && r.voice_name);
  }, 90000, 500);
  const voice = (await invokeIn(C.page, 'history_payloads', { id: row.id })).find((p) => p.role === 'voice');
  assert.ok(voice, JSON.stringify(row));
  const playable = /\.qzv$/i.test(voice.path) ? await invokeIn(C.page, 'open_private_payload', { path: voice.path }) : voice.path;
  const bytes = readFileSync(playable);
  // What the microphone gave, as the recorder wrote it: a WebM (EBML) file with sound in it.
  assert.ok(bytes.length > 1000, `${bytes.length} bytes`);
  assert.equal(bytes.subarray(0, 4).toString('hex'), '1a45dfa3');
  await openThread(C, `@${HANDLES.A}`);
  await C.page.waitForFunction(() => [...document.querySelectorAll('#threadFeed .bubble:not(.out) .bubble-voice')].some((el) => el.textContent === 'Play voice message'), { timeout: 20000 });
  await screens(C, 'people-voice-received');
  assert.deepEqual(errors.flat(), []);
});
