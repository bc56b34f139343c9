// How a send to a person shows from its press to its end, in two running applications and the
// fake service on loopback: Ann (A) sends to Carol (C), an account contact, whose inbox loop asks
// before it takes a transfer (the service accepts nothing on its own here). The service holds
// Ann's offer a few seconds where the test wants a send on its way; Carol's answer to the prompt
// is the file the test writes. One press sends one offer and says so at once, whichever pane was
// touched last; the conversation draws the send while it waits and ends each bubble as what
// happened: declined, failed with its reason (and a way to send it again), sent. Ann sends
// slowly (her test build's send rate), so that a send lasts while Carol quits during it.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, makeRoot, recordToasts, showPage, startApp, waitReady, watchErrors } from './app.mjs';
import { openDevices, screens, stopAndRemove, toastCount, toastsSince, waitFor, waitToastMatching, warmFeatures, startWakingService, waitWakeListener, selectInPaneA, press, pressOn } from './paths.mjs';

const HANDLES = { A: 'ann-outcomes', C: 'carol-outcomes' };
// How long the service holds an offer before it parks it: a send on its way for that long.
const HELD_MS = 4000;
// Ann's send rate: the large file below takes eight seconds to go, the others no time.
const RATE = 1_000_000;
const LARGE = 8 * 1024 * 1024;

let fake;
const apps = {};
const errors = [];

// Starts `who` on `root`; a root of an earlier start (kept by stop({keep: true})) starts it again
// with what it had, its account included.
async function start(who, name, root = makeRoot()) {
  const answers = path.join(root, 'answers');
  const again = Boolean(apps[who]);
  mkdirSync(answers, { recursive: true });
  const app = await startApp(
    {
      BRINDLECOVE_SERVER: fake.origin,
      BRINDLECOVE_DEVICE_NAME: name,
      BRINDLECOVE_TEST_PICKER_ANSWERS: path.join(answers, 'picker'),
      BRINDLECOVE_TEST_PROMPT_ANSWERS: path.join(answers, 'prompt'),
      ...(who === 'A' ? { BRINDLECOVE_TEST_SEND_RATE: String(RATE) } : {}),
    },
    { root },
  );
  Object.assign(app, { who, picker: path.join(answers, 'picker'), prompt: path.join(answers, 'prompt'), outbox: path.join(root, 'outbox') });
  mkdirSync(app.outbox, { recursive: true });
  await app.page.setViewport({ width: 1280, height: 800 });
  await waitReady(app.page);
  await recordToasts(app.page);
  errors.push(watchErrors(app.page));
  if (!again) await invokeIn(app.page, 'account_create', { handle: HANDLES[who] });
  return app;
}

before(async () => {
  fake = await startWakingService({ autoAccept: false });
  const [a, c] = await Promise.all([start('A', 'Ann desk'), start('C', 'Carol PC')]);
  Object.assign(apps, { A: a, C: c });
  await invokeIn(c.page, 'contact_add_handle', { handle: `@${HANDLES.A}` });
  const request = await waitFor('Carol’s request at Ann', async () => (await invokeIn(a.page, 'contact_requests')).find((r) => r.direction === 'incoming' && r.profile.handle === HANDLES.C), 30000, 500);
  await invokeIn(a.page, 'contact_decide', { id: request.id, decision: 'accept' });
  c.id = await invokeIn(c.page, 'device_id');
  await waitFor('Carol among Ann’s contacts', async () => (await invokeIn(a.page, 'contact_list')).some((p) => p.device_id === c.id), 30000, 500);
  await waitWakeListener(fake, c.id, 'Carol');
  const probe = path.join(a.outbox, 'probe.txt');
  writeFileSync(probe, 'probe');
  await warmFeatures(a.page, probe);
});

after(async () => {
  await Promise.all(Object.values(apps).map(stopAndRemove));
  await fake?.stop();
});

// Carol's answer to the next prompts: 'yes' takes the transfer, 'no' declines it.
function carolAnswers(answer) {
  writeFileSync(apps.C.prompt, answer);
}

// The service holds the next offer for HELD_MS before it takes it.
function holdNextOffer() {
  return fake.control('POST', '/_fake/faults', { method: 'POST', path: '/v1/offers', delay_ms: HELD_MS });
}

async function offerCount() {
  return (await fake.control('GET', '/_fake/offers')).length;
}

function newFile(name) {
  const file = path.join(apps.A.outbox, name);
  writeFileSync(file, `the contents of ${name}\n`);
  return file;
}

// Ann's manager with pane A on her outbox, `name` selected there, then pane B made Carol: the
// click on Carol is the last one, so pane B is the active pane.
async function managerWithCarol(name) {
  const { page } = apps.A;
  newFile(name);
  await showPage(page, 'manager');
  await selectInPaneA(page, apps.A.outbox, name);
  if (!(await page.$('#paneB .fm-peer.on'))) await pressOn(page, '#paneB .fm-peer');
  await press(page, () => [...document.querySelectorAll('#paneB .fm-list .fm-row')].find((r) => r.querySelector('.fm-size')?.textContent === 'contact') ?? null);
  return page.$eval('#paneB .fm-row.sel .fm-name', (el) => el.textContent);
}

// A new file in Ann's outbox, selected in pane A with a click on its row (pane B stays as it is).
async function selectNewInPaneA(name) {
  newFile(name);
  await selectInPaneA(apps.A.page, apps.A.outbox, name);
}

test('a send from the person pane says so at once, and pressing again while it is on its way sends nothing more', { timeout: 120000 }, async () => {
  const { page } = apps.A;
  const name = 'pressed many times.txt';
  const carol = await managerWithCarol(name);
  carolAnswers('no');
  await holdNextOffer();
  const offered = await offerCount();
  const from = await toastCount(page);
  await page.click('#mgrCopy');
  assert.equal(await waitToastMatching(page, from, /./, 3000), `Sending to ${carol}…`);
  // Pressed again by every way the page offers, while the service still holds the offer.
  await page.click('#mgrCopy');
  await page.keyboard.press('F5');
  await page.click('#mgrSend');
  const said = await waitToastMatching(page, from, /declined/, 60000);
  assert.equal(said, `1 item → ${carol}: declined by recipient`);
  const shown = await toastsSince(page, from);
  assert.ok(!shown.some((t) => t.startsWith('Select something')), JSON.stringify(shown));
  assert.equal((await offerCount()) - offered, 1, JSON.stringify(shown));
  // Nothing more arrives later either.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal((await offerCount()) - offered, 1);
  await screens(apps.A, 'manager-person-sent-once');

  // Renamed elsewhere, Carol is listed under her new name when the manager is shown again, and
  // is still the one chosen.
  const contact = (await invokeIn(page, 'contact_list')).find((p) => p.device_id === apps.C.id);
  await invokeIn(page, 'contact_set_nickname', { id: contact.id, nickname: 'Carol from work' });
  try {
    await page.evaluate(() => document.getElementById('nav-contacts').click());
    await showPage(page, 'manager');
    await page.waitForFunction(() => document.querySelector('#paneB .fm-row.sel .fm-name')?.textContent === 'Carol from work', { timeout: 10000 });
  } finally {
    await invokeIn(page, 'contact_set_nickname', { id: contact.id, nickname: null });
  }
  assert.deepEqual(errors.flat(), []);
});

// While one send waits for Carol's answer, another selection is a send of its own: it goes at
// once, as its own offer. Only the same selection again, to the same person, is held back, and
// the page says it is already on its way.
test('a different selection sent while the first waits goes as its own offer; the same one again is held back', { timeout: 120000 }, async () => {
  const { page } = apps.A;
  const carol = await managerWithCarol('first of two.txt');
  carolAnswers('no');
  await holdNextOffer();
  const offered = await offerCount();
  const from = await toastCount(page);
  await page.keyboard.press('F5');
  assert.equal(await waitToastMatching(page, from, /./, 3000), `Sending to ${carol}…`);
  // The same selection again while it waits: nothing more goes, and the page says why.
  await page.click('#mgrCopy');
  assert.equal(await waitToastMatching(page, from + 1, /./, 3000), `Already on its way to ${carol} — waiting for their answer`);
  // Another file, chosen while the first still waits, goes as a send of its own.
  await selectNewInPaneA('second of two.txt');
  await page.keyboard.press('F5');
  assert.equal(await waitToastMatching(page, from + 2, /./, 3000), `Sending to ${carol}…`);
  await waitFor('both offers at the service', async () => (await offerCount()) - offered === 2, 30000, 200);
  await waitFor('both answers', async () => (await toastsSince(page, from)).filter((t) => /declined/.test(t)).length === 2, 60000, 200);
  const said = await toastsSince(page, from);
  assert.deepEqual(said.filter((t) => /declined/.test(t)), [`1 item → ${carol}: declined by recipient`, `1 item → ${carol}: declined by recipient`]);
  await screens(apps.A, 'manager-person-two-sends');
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal((await offerCount()) - offered, 2);
  assert.deepEqual(errors.flat(), []);
});

async function openCarolThread() {
  const { page } = apps.A;
  await page.evaluate(() => {
    document.getElementById('personBack').click();
    document.getElementById('nav-contacts').click();
  });
  const name = `@${HANDLES.C}`;
  await page.waitForFunction((n) => [...document.querySelectorAll('#contactList .person-row .tx-name')].some((el) => el.textContent === n), { timeout: 30000 }, name);
  await page.evaluate((n) => [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === n).click(), name);
  await page.waitForFunction(() => !document.getElementById('personView').hidden);
}

async function attach(fileName) {
  const { page, picker } = apps.A;
  writeFileSync(picker, JSON.stringify([newFile(fileName)]));
  await page.click('#threadAttach');
  await page.waitForSelector('#ctxMenu.open button');
  await page.evaluate(() => [...document.querySelectorAll('#ctxMenu button')].find((b) => b.textContent === 'Add files…').click());
  await page.waitForFunction((n) => document.getElementById('threadDraft').textContent.includes(`File/folder: ${n}`), { timeout: 15000 }, fileName);
}

// The bubbles of Ann's conversation that carry `fileName` (its package title), as drawn now.
function bubblesOf(fileName) {
  return apps.A.page.evaluate(
    (n) =>
      [...document.querySelectorAll('#threadFeed .bubble.out')]
        .filter((b) => b.querySelector('.bubble-title')?.textContent.includes(n))
        .map((b) => ({ cls: b.className, meta: b.querySelector('.bubble-meta').textContent, buttons: [...b.querySelectorAll('.bubble-actions button')].map((x) => x.textContent) })),
    fileName.replace(/\.txt$/, ''),
  );
}

async function waitBubble(fileName, what, check, timeout = 30000) {
  let last = [];
  try {
    return await waitFor(what, async () => {
      last = await bubblesOf(fileName);
      return check(last) ? last : null;
    }, timeout, 200);
  } catch (e) {
    e.message += `; bubbles: ${JSON.stringify(last)}`;
    throw e;
  }
}

test('the conversation draws a send while it waits and ends it as declined, with no redraw asked for', { timeout: 120000 }, async () => {
  const { page } = apps.A;
  const name = 'declined plan.txt';
  await openCarolThread();
  await attach(name);
  carolAnswers('no');
  await holdNextOffer();
  const from = await toastCount(page);
  await page.click('#threadSend');
  assert.equal(await waitToastMatching(page, from, /./, 3000), `Sending to @${HANDLES.C}…`);
  // While the service still holds the offer, its bubble is there, waiting.
  const waiting = await waitBubble(name, 'the waiting bubble', (b) => b.length === 1, HELD_MS - 1000);
  assert.match(waiting[0].meta, /Waiting for acceptance|Preparing|Sending/);
  assert.equal(await waitToastMatching(page, from, /declined/, 60000), `@${HANDLES.C}: declined by recipient`);
  const ended = await waitBubble(name, 'the declined bubble', (b) => b.length === 1 && !/Waiting|Sending/.test(b[0].meta), 10000);
  assert.match(ended[0].meta, /(^|\| )Declined \| /);
  assert.match(ended[0].cls, /\bended\b/);
  assert.ok(!ended[0].buttons.includes('Send again'));
  await screens(apps.A, 'people-thread-declined');
});

test('a send that fails shows its bubble at once with the reason, and Send again sends it', { timeout: 180000 }, async () => {
  const { page } = apps.A;
  const name = 'failed once.txt';
  await openCarolThread();
  await attach(name);
  await fake.control('POST', '/_fake/faults', { method: 'POST', path: '/v1/offers', status: 503, body: '{"error":"the service is busy"}' });
  let from = await toastCount(page);
  await page.click('#threadSend');
  const said = await waitToastMatching(page, from, /^Could not send/, 60000);
  const failed = await waitBubble(name, 'the failed bubble', (b) => b.length === 1 && /Failed/.test(b[0].meta), 10000);
  assert.match(failed[0].cls, /\bfailed\b/);
  const reason = failed[0].meta.match(/Failed: (.*?) \| /)?.[1];
  assert.ok(reason && said.includes(reason), `${said} / ${failed[0].meta}`);
  assert.ok(failed[0].buttons.includes('Send again'), JSON.stringify(failed));
  await screens(apps.A, 'people-thread-failed');

  // Send again offers it anew: one more offer at the service, and a bubble of its own that ends
  // as Carol's answer says.
  carolAnswers('no');
  const offered = await offerCount();
  from = await toastCount(page);
  await page.evaluate((n) => {
    const b = [...document.querySelectorAll('#threadFeed .bubble.failed')].find((x) => x.querySelector('.bubble-title')?.textContent.includes(n));
    [...b.querySelectorAll('.bubble-actions button')].find((x) => x.textContent === 'Send again').click();
  }, name.replace(/\.txt$/, ''));
  assert.equal(await waitToastMatching(page, from, /./, 3000), `Sending to @${HANDLES.C}…`);
  const both = await waitBubble(name, 'the bubble sent again', (b) => b.length === 2 && /\| Declined \| /.test(b[1].meta), 60000);
  assert.match(both[0].meta, /Failed/);
  assert.equal((await offerCount()) - offered, 1);
  // What the failure put back in the composer went with Send again: nothing is left to send twice.
  assert.deepEqual(await page.$eval('#threadDraft', (el) => ({ hidden: el.hidden, files: el.textContent.includes('File/folder') })), { hidden: true, files: false });
  assert.deepEqual(errors.flat(), []);
});

// Ann's conversation's bubbles that carry `note`, as drawn now.
function noteBubbles(note) {
  return apps.A.page.evaluate(
    (n) =>
      [...document.querySelectorAll('#threadFeed .bubble.out')]
        .filter((b) => b.querySelector('.bubble-note')?.textContent.includes(n))
        .map((b) => ({ cls: b.className, meta: b.querySelector('.bubble-meta').textContent, buttons: [...b.querySelectorAll('.bubble-actions button')].map((x) => x.textContent) })),
    note,
  );
}

test('Send again on a note that failed sends the note as a note, with nothing attached', { timeout: 120000 }, async () => {
  const { page } = apps.A;
  const note = 'a note that failed once';
  await openCarolThread();
  await page.$eval('#threadNote', (el) => {
    el.value = '';
  });
  await page.type('#threadNote', note);
  await fake.control('POST', '/_fake/faults', { method: 'POST', path: '/v1/offers', status: 503, body: '{"error":"the service is busy"}' });
  let from = await toastCount(page);
  await page.click('#threadSend');
  await waitToastMatching(page, from, /^Could not send/, 60000);
  const failed = await waitFor('the failed note', async () => {
    const b = await noteBubbles(note);
    return b.length === 1 && /Failed/.test(b[0].meta) ? b : null;
  }, 10000, 200);
  assert.ok(failed[0].buttons.includes('Send again'), JSON.stringify(failed));

  // Sent again: the note alone goes, as a new offer that ends as Carol's answer says; the
  // composer never holds an attachment for it.
  carolAnswers('no');
  const offered = await offerCount();
  from = await toastCount(page);
  await page.evaluate(() => {
    window.__drafts = [];
    const draft = document.getElementById('threadDraft');
    new MutationObserver(() => window.__drafts.push(draft.textContent)).observe(draft, { subtree: true, childList: true, characterData: true });
  });
  await page.evaluate((n) => {
    const b = [...document.querySelectorAll('#threadFeed .bubble.failed')].find((x) => x.querySelector('.bubble-note')?.textContent.includes(n));
    [...b.querySelectorAll('.bubble-actions button')].find((x) => x.textContent === 'Send again').click();
  }, note);
  assert.equal(await waitToastMatching(page, from, /./, 3000), `Sending to @${HANDLES.C}…`);
  let both = [];
  try {
    both = await waitFor('the note sent again', async () => {
      const b = await noteBubbles(note);
      return b.length === 2 && /\| Declined \| /.test(b[1].meta) ? b : null;
    }, 60000, 200);
  } catch (e) {
    e.message += `; toasts: ${JSON.stringify(await toastsSince(page, from))}; bubbles: ${JSON.stringify(await noteBubbles(note))}`;
    throw e;
  }
  assert.match(both[0].meta, /Failed/);
  assert.equal((await offerCount()) - offered, 1);
  assert.ok(!(await toastsSince(page, from)).some((t) => /^Could not send/.test(t)), JSON.stringify(await toastsSince(page, from)));
  const drafts = await page.evaluate(() => window.__drafts);
  assert.ok(drafts.every((t) => !t.includes('File/folder')), JSON.stringify(drafts));
  assert.equal(await page.$eval('#threadDraft', (el) => el.textContent.includes('File/folder')), false);
  await screens(apps.A, 'people-thread-note-sent-again');
  assert.deepEqual(errors.flat(), []);
});

// The bubbles of `page`'s open conversation, sent (out) or received, whose note is `note`: their
// metas.
function noteMetas(page, note, out) {
  return page.evaluate(
    (n, o) =>
      [...document.querySelectorAll('#threadFeed .bubble')]
        .filter((b) => b.classList.contains('out') === o && b.querySelector('.bubble-note')?.textContent.includes(n))
        .map((b) => b.querySelector('.bubble-meta').textContent),
    note,
    out,
  );
}

async function openThread(page, name) {
  await page.evaluate(() => {
    document.getElementById('personBack').click();
    document.getElementById('nav-contacts').click();
  });
  await page.waitForFunction((n) => [...document.querySelectorAll('#contactList .person-row .tx-name')].some((el) => el.textContent === n), { timeout: 30000 }, name);
  await page.evaluate((n) => [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === n).click(), name);
  await page.waitForFunction(() => !document.getElementById('personView').hidden);
}

// The test build has no audio device: the voice button says so on the page, in words, and
// records, saves and sends nothing, however often it is pressed.
test('with no audio input the voice button says there is no microphone, and does nothing else', { timeout: 60000 }, async () => {
  const { page } = apps.A;
  const NO_MIC = 'No microphone found — connect one to record a voice message.';
  await openCarolThread();
  const offered = await offerCount();
  for (let press = 0; press < 2; press += 1) {
    const from = await toastCount(page);
    await page.click('#threadVoice');
    assert.equal(await waitToastMatching(page, from, /./, 10000), NO_MIC);
    const shown = await page.waitForFunction((words) => {
      const el = document.getElementById('threadVoiceNote');
      return el && !el.hidden && el.offsetParent !== null && el.textContent === words;
    }, { timeout: 5000 }, NO_MIC);
    assert.ok(await shown.jsonValue());
    const composer = await page.evaluate(() => ({ voice: document.getElementById('threadVoice').textContent, draft: document.getElementById('threadDraft').hidden }));
    assert.deepEqual(composer, { voice: 'Voice', draft: true });
  }
  assert.equal(await offerCount(), offered);
  await screens(apps.A, 'people-thread-no-microphone');
  assert.deepEqual(errors.flat(), []);
});

// A note's size is what was written: its text's bytes, the same in the sender's conversation
// and list as in the receiver's (not the size of what carried it).
test('a note sent alone reads the size of its text on both sides, in the conversation and in All transfers', { timeout: 120000 }, async () => {
  const a = apps.A.page;
  const c = apps.C.page;
  // Carol takes transfers only from a contact of hers: her contacts sync, as People runs it.
  await invokeIn(c, 'contact_sync');
  await waitFor('Ann among Carol’s contacts', async () => (await invokeIn(c, 'contact_list')).some((p) => p.handle === HANDLES.A), 30000, 500);
  carolAnswers('yes');
  const notes = ['a note of twenty-nine letters', 'naïve café — ünïcödé ✓ 多字节'];
  for (const note of notes) {
    const size = Buffer.byteLength(note, 'utf8');
    const shown = size < 1024 ? `${size} B` : null;
    await openCarolThread();
    await a.$eval('#threadNote', (el) => {
      el.value = '';
    });
    await a.type('#threadNote', note);
    await a.click('#threadSend');
    let sent;
    try {
      sent = await waitFor(`"${note}" sent`, async () => (await noteMetas(a, note, true)).find((m) => /\| Sent \|/.test(m)), 60000, 200);
    } catch (e) {
      e.message += `: ${JSON.stringify(await noteMetas(a, note, true))}; toasts: ${JSON.stringify(await toastsSince(a, 0))}`;
      throw e;
    }
    await openThread(c, `@${HANDLES.A}`);
    const received = await waitFor(`"${note}" received`, async () => (await noteMetas(c, note, false)).find((m) => /\| Received \|/.test(m)), 60000, 200);
    assert.equal(sent.split(' | ')[0], shown, `${note}: Ann's "${sent}", Carol's "${received}"`);
    assert.equal(received.split(' | ')[0], shown, `${note}: Ann's "${sent}", Carol's "${received}"`);
    // The same in each side's All transfers, where a size is shown (Carol's row of a receive
    // says where it was saved instead).
    for (const page of [a, c]) {
      const row = (await invokeIn(page, 'list_history', { limit: 100 })).find((r) => r.note === note && r.status === 'done');
      assert.ok(row, note);
      await showPage(page, 'tx');
      const meta = await (await page.waitForFunction((id) => document.querySelector(`[data-history-id="${id}"] .tx-meta`)?.textContent, { timeout: 10000 }, row.id)).jsonValue();
      if (page === a || meta.includes(' • ')) assert.equal(meta.split(' • ')[0], shown, `${note}: ${meta}`);
    }
  }
  await openThread(c, `@${HANDLES.A}`);
  await screens(apps.C, 'people-thread-note-size');
  assert.deepEqual(errors.flat(), []);
});

// Last, for the pairing makes Carol's device one Ann's program dials directly.
test('a paired device of another person’s account is never "my device", and the pairing says where it is listed', { timeout: 120000 }, async () => {
  const { A, C } = apps;
  // Carol's program knows Ann as an account contact too (her contacts sync, as People runs it).
  await invokeIn(C.page, 'contact_sync');
  await waitFor('Ann among Carol’s contacts', async () => (await invokeIn(C.page, 'contact_list')).some((p) => p.handle === HANDLES.A), 30000, 500);
  const from = { A: await toastCount(A.page), C: await toastCount(C.page) };
  // Ann shows her code, Carol uses it; nobody closes the code by hand.
  await openDevices(A.page);
  await openDevices(C.page);
  await A.page.click('#qrShowBtn');
  await A.page.waitForFunction(() => !document.getElementById('qrBox').hidden, { timeout: 20000 });
  const payload = await A.page.$eval('#qrPayload', (el) => el.value);
  await C.page.$eval('#scanCode', (el, v) => {
    el.value = v;
  }, payload);
  await C.page.click('#scanBtn');
  for (const [who, app, owner] of [['A', A, `@${HANDLES.C}`], ['C', C, `@${HANDLES.A}`]]) {
    const said = await waitToastMatching(app.page, from[who], /paired with|Paired with/, 20000);
    assert.match(said, new RegExp(`belongs to ${owner}, so it is listed with them in People$`), `${who}: ${said}`);
    const meta = await waitFor(`${who}'s device list`, () => app.page.$$eval('#deviceList .device-row .device-meta', (els) => (els.length ? els.map((el) => el.textContent) : null)), 30000);
    assert.deepEqual(meta, [`a device of ${owner} · listed with them in People`], who);
    // The showing side's code is spent: it is no longer on screen.
    assert.equal(await app.page.$eval('#qrBox', (el) => el.hidden), true, who);
  }
  await screens(A, 'devices-paired-other-account');
  // The contacts sync (a visit to People) lists the device with its person, as the pairing said.
  await A.page.evaluate(() => document.getElementById('nav-contacts').click());
  await A.page.waitForFunction((n) => [...document.querySelectorAll('#contactList .person-row .tx-name')].some((el) => el.textContent === n), { timeout: 30000 }, `@${HANDLES.C}`);
  await openDevices(A.page);
  await A.page.waitForFunction(() => !document.querySelector('#deviceList .device-row .device-meta')?.textContent.includes('my device'), { timeout: 10000 });
  assert.deepEqual(errors.flat(), []);
});

// The People row of Carol on Ann's page (the list is drawn when the thread is left).
async function carolBadge() {
  const { page } = apps.A;
  await page.evaluate(() => document.getElementById('personBack').click());
  const name = `@${HANDLES.C}`;
  const badge = await page.waitForFunction((n) => [...document.querySelectorAll('#contactList .person-row')].find((el) => el.querySelector('.tx-name').textContent === n)?.querySelector('.badge')?.textContent, { timeout: 30000 }, name);
  return badge.jsonValue();
}

// Last: Carol quits during it, and Ann's program starts again.
test('a send whose receiver quits during it ends at once as failed with the reason, and the composer is free meanwhile', { timeout: 180000 }, async () => {
  const { page } = apps.A;
  const name = 'long trip.bin';
  const file = path.join(apps.A.outbox, name);
  writeFileSync(file, randomBytes(LARGE));
  // Carol takes transfers only from a contact of hers: her contacts sync, as People runs it.
  await invokeIn(apps.C.page, 'contact_sync');
  await waitFor('Ann among Carol’s contacts', async () => (await invokeIn(apps.C.page, 'contact_list')).some((p) => p.handle === HANDLES.A), 30000, 500);
  carolAnswers('yes');
  await openCarolThread();
  writeFileSync(apps.A.picker, JSON.stringify([file]));
  await page.click('#threadAttach');
  await page.waitForSelector('#ctxMenu.open button');
  await page.evaluate(() => [...document.querySelectorAll('#ctxMenu button')].find((b) => b.textContent === 'Add files…').click());
  await page.waitForFunction((n) => document.getElementById('threadDraft').textContent.includes(`File/folder: ${n}`), { timeout: 15000 }, name);
  await page.click('#threadSend');
  // Under way: Carol took it and a good part of it has reached her (what the send again below
  // need not move).
  await waitBubble(name, 'bytes of the send at Carol', (b) => b.length === 1 && /^[3-7]\.[\d] MB of 8\.0 MB \| /.test(b[0].meta), 60000);
  // A send in progress does not hold the composer: it is empty and ready for the next one.
  const composer = await page.evaluate(() => ({ disabled: document.getElementById('threadSend').disabled, draftShown: !document.getElementById('threadDraft').hidden }));
  assert.deepEqual(composer, { disabled: false, draftShown: false });

  await apps.C.stop({ keep: true });
  const quit = Date.now();
  const failed = await waitBubble(name, 'the failed bubble', (b) => b.length === 1 && /\bfailed\b/.test(b[0].cls), 30000);
  const took = Date.now() - quit;
  assert.match(failed[0].meta, /^8\.0 MB \| Failed: .+ went offline at [\d.]+ [KM]B \| /);
  assert.ok(failed[0].buttons.includes('Send again'), JSON.stringify(failed));
  assert.ok(took < 15000, `the send ended ${took} ms after Carol quit`);
  await screens(apps.A, 'people-thread-receiver-quit');
  assert.notEqual(await carolBadge(), 'sending');
  assert.deepEqual(errors.flat(), []);

  // Ann's program starts again: the bubble reads as it ended, never as a send nobody answered.
  await apps.A.stop({ keep: true });
  apps.A = await start('A', 'Ann desk', apps.A.root);
  await openCarolThread();
  const after = await waitBubble(name, 'the bubble after the restart', (b) => b.length === 1, 30000);
  assert.equal(after[0].meta.replace(/ \| [^|]+$/, ''), failed[0].meta.replace(/ \| [^|]+$/, ''));
  assert.notEqual(await carolBadge(), 'sending');
});

// Every file below `folder`, with its path.
function filesBelow(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(folder, e.name);
    return e.isDirectory() ? filesBelow(full) : e.isFile() ? [full] : [];
  });
}

// The bytes of the readings "N MB of 8.0 MB" (null for a meta line without one).
function bytesShown(meta) {
  const m = meta.match(/^([\d.]+) (B|KB|MB) of 8\.0 MB \| /);
  return m ? Number(m[1]) * { B: 1, KB: 1024, MB: 1024 * 1024 }[m[2]] : null;
}

// After the one above: Carol comes back, and Send again on the failed bubble moves only what her
// program had not verified of the file: the new bubble's first reading is already past it.
test('Send again after the receiver came back takes up from what she had verified', { timeout: 180000 }, async (t) => {
  const name = 'long trip.bin';
  const file = path.join(apps.A.outbox, name);
  // What Carol's store kept of the file when she quit: its partial blob.
  const partials = filesBelow(path.join(apps.C.root, 'appdata')).filter((f) => f.includes(`${path.sep}partial${path.sep}`) && f.endsWith('.data'));
  const held = Math.max(0, ...partials.map((f) => statSync(f).size));
  assert.ok(held >= 2 * 1024 * 1024, `Carol kept ${held} bytes: ${JSON.stringify(partials)}`);
  const id = apps.C.id;
  apps.C = await start('C', 'Carol PC', apps.C.root);
  apps.C.id = id;
  carolAnswers('yes');

  const { page } = apps.A;
  await openCarolThread();
  await waitBubble(name, 'the failed bubble', (b) => b.length === 1 && b[0].buttons.includes('Send again'), 30000);
  await page.evaluate((n) => {
    const b = [...document.querySelectorAll('#threadFeed .bubble.failed')].find((x) => x.querySelector('.bubble-title')?.textContent.includes(n));
    [...b.querySelectorAll('.bubble-actions button')].find((x) => x.textContent === 'Send again').click();
  }, name);
  // Each reading of the new bubble until it ends.
  const readings = [];
  const both = await waitFor('the send again sent', async () => {
    const b = await bubblesOf(name);
    if (b.length === 2) {
      const shown = bytesShown(b[1].meta);
      if (shown !== null && shown > 0) readings.push(shown);
      if (/ \| Sent \| /.test(b[1].meta)) return b;
    }
    return null;
  }, 120000, 100);
  await screens(apps.A, 'people-thread-sent-again');
  assert.match(both[0].meta, /Failed/);
  // The first reading of the file's own bytes (the few bytes before are the package's small
  // blobs), rounded to a tenth of a MB: already at what Carol held.
  const ofTheFile = readings.filter((b) => b >= 64 * 1024);
  assert.ok(ofTheFile.length > 0, `the send again showed no bytes on its way: ${JSON.stringify(readings)}`);
  assert.ok(ofTheFile[0] >= held - 0.1 * 1024 * 1024, `first reading ${ofTheFile[0]} bytes; Carol held ${held}: ${JSON.stringify(readings)}`);
  t.diagnostic(`Carol held ${held} bytes; the send again's first reading of the file: ${ofTheFile[0]} bytes`);
  const received = filesBelow(path.join(apps.C.root, 'home', 'Downloads')).filter((f) => path.basename(f) === name);
  assert.equal(received.length, 1, JSON.stringify(received));
  assert.ok(readFileSync(received[0]).equals(readFileSync(file)), 'what Carol received is not the file');
  assert.deepEqual(errors.flat(), []);
});
