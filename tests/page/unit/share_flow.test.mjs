import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ShareFlow } from '../../../ui/js/share_flow.js';
import { baseName, hashingText, mergeItems, receiveName, sharingText, stagedHeader } from '../../../ui/js/staging.js';
import { fmt } from '../../../ui/js/format.js';

test('baseName takes the last non-empty segment at either slash', () => {
  const cases = [
    ['/home/a/report.pdf', 'report.pdf'],
    ['C:\\Users\\a\\photo.jpg', 'photo.jpg'],
    ['/home/a/folder/', 'folder'],
    ['mixed/path\\name.txt', 'name.txt'],
    ['plain', 'plain'],
    ['/', '/'],
    ['', ''],
  ];
  for (const [path, want] of cases) assert.equal(baseName(path), want, path);
});

test('merging keeps first-added order, drops empties and duplicates', () => {
  assert.deepEqual(mergeItems(['/a'], ['', '/b', '/a', '/b', null, '/c']), { list: ['/a', '/b', '/c'], given: 4, added: 2 });
  assert.deepEqual(mergeItems(['/a'], ['', null]), { list: ['/a'], given: 0, added: 0 });
  assert.deepEqual(mergeItems(['/a'], ['/a']), { list: ['/a'], given: 1, added: 0 });
});

test('the staging texts', () => {
  assert.equal(stagedHeader(1), '1 item staged');
  assert.equal(stagedHeader(3), '3 items staged');
  assert.equal(hashingText(1), 'Hashing (BLAKE3) & starting the share — big files take a moment…');
  assert.equal(hashingText(2), 'Hashing 2 items (BLAKE3)…');
  assert.equal(sharingText({ name: 'a.txt', size: 2048, is_folder: false, file_count: 1 }, fmt), 'a.txt (2.0 KB) — sharing');
  assert.equal(sharingText({ name: 'pics/ (3 files)', size: 10, is_folder: true, file_count: 3 }, fmt), 'pics/ (3 files) — 3 files (10 B) — sharing');
  assert.equal(receiveName('   '), 'brindlecove-download.bin');
  assert.equal(receiveName(' x.bin '), 'x.bin');
});

// A fake program whose share_files answers are released by the test, in any order.
function harness() {
  const calls = [];
  const waiting = [];
  let nextId = 1;
  const invoke = (name, args) => {
    calls.push([name, args]);
    if (name === 'share_files') {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        waiting.push({
          id,
          paths: args.paths,
          ok: () => resolve({ id, ticket: `ticket-${id}`, name: `share-${id}`, size: 1, file_count: args.paths.length, is_folder: false, history_id: 100 + id }),
          fail: (text) => reject(text),
        });
      });
    }
    return Promise.resolve(true);
  };
  const seen = [];
  const ui = {
    renderList: (items) => seen.push(['list', items]),
    idle: () => seen.push(['idle']),
    busy: (yes) => seen.push(['busy', yes]),
    pickName: (text) => seen.push(['pickName', text]),
    showShare: (share) => seen.push(['showShare', share.id]),
    shareRow: (share) => seen.push(['row', share.id]),
    finishRow: (id, meta) => seen.push(['finish', id, meta]),
    retiringRow: (id, meta) => seen.push(['retiring', id, meta]),
    toast: (text) => seen.push(['toast', text]),
    copy: () => Promise.resolve(),
  };
  const state = { currentShare: null };
  const flow = new ShareFlow({ invoke, state, ui });
  const tick = () => new Promise((r) => setImmediate(r));
  const stops = () => calls.filter(([n]) => n === 'stop_share').map(([, a]) => a.id);
  return { flow, state, calls, waiting, seen, tick, stops };
}

test('every change re-shares exactly the list; a copied ticket makes the change announced', async () => {
  const t = harness();
  const first = t.flow.addItems(['/a', '/b']);
  assert.deepEqual(t.waiting[0].paths, ['/a', '/b']);
  t.waiting[0].ok();
  await first;
  assert.equal(t.state.currentShare.id, 1);
  assert.deepEqual(t.seen.filter(([k]) => k === 'toast').at(-1), ['toast', 'Sharing started']);

  await t.flow.copyTicket();
  assert.deepEqual(t.seen.at(-1), ['toast', 'Ticket copied']);
  const mark = t.seen.length;
  const second = t.flow.addItems(['/c']);
  // The stopped share's ticket leaves the screen at once, not when the new share is ready; the
  // share itself stops once the program said no receive of it is under way.
  assert.deepEqual(t.seen.slice(mark).map(([k]) => k), ['list', 'idle', 'busy', 'pickName']);
  await t.tick();
  assert.deepEqual(t.stops(), [1]);
  assert.ok(t.seen.some((s) => s[0] === 'finish' && s[1] === 1 && s[2] === 'Stopped (selection changed)'));
  t.waiting[1].ok();
  await second;
  assert.deepEqual(t.waiting[1].paths, ['/a', '/b', '/c']);
  assert.deepEqual(t.seen.at(-2), ['toast', 'Selection changed — send the NEW ticket, the old one no longer works']);

  // Not copied this time: a plain start.
  const third = t.flow.remove('/a');
  t.waiting[2].ok();
  await third;
  assert.deepEqual(t.waiting[2].paths, ['/b', '/c']);
  assert.ok(t.seen.some((s) => s[0] === 'toast' && s[1] === 'Sharing started'));

  // The same path again: no re-share.
  const before = t.waiting.length;
  await t.flow.addItems(['/b']);
  assert.equal(t.waiting.length, before);
  assert.deepEqual(t.seen.at(-1), ['toast', 'Already in the list']);
});

test('a share made for a list that changed while it hashed is stopped and never becomes current', async () => {
  const t = harness();
  const a = t.flow.addItems(['/a']);
  const b = t.flow.addItems(['/b']); // changes the list while the first share is hashing
  // The newer share answers first, the outdated one afterwards.
  t.waiting[1].ok();
  await b;
  assert.equal(t.state.currentShare.id, 2);
  t.waiting[0].ok();
  await a;
  assert.equal(t.state.currentShare.id, 2, 'the outdated share did not replace the current one');
  assert.deepEqual(t.stops(), [1]);
  assert.equal(t.seen.filter(([k]) => k === 'showShare').length, 1);
  assert.deepEqual(t.seen.filter(([k]) => k === 'busy').map(([, v]) => v), [true, true, false]);

  // Emptied while hashing: the late share is stopped and nothing is shown.
  const c = t.flow.addItems(['/c']);
  await t.tick();
  assert.deepEqual(t.stops(), [1, 2]);
  await t.flow.clear();
  t.waiting[2].ok();
  await c;
  assert.equal(t.state.currentShare, null);
  assert.deepEqual(t.stops(), [1, 2, 3]);

  // Stop sharing while hashing: same.
  const d = t.flow.addItems(['/d']);
  await t.flow.stop();
  t.waiting[3].ok();
  await d;
  assert.equal(t.state.currentShare, null);
  assert.deepEqual(t.stops(), [1, 2, 3, 4]);

  // An outdated failure says nothing; the current one does.
  const e = t.flow.addItems(['/e']);
  const f = t.flow.addItems(['/f']);
  t.waiting[4].fail('old failure');
  await e;
  t.waiting[5].fail('disk gone');
  await f;
  const toasts = t.seen.filter(([k]) => k === 'toast').map(([, v]) => v);
  assert.ok(!toasts.includes('Error: old failure'));
  assert.equal(toasts.at(-1), 'Error: disk gone');
});

test('Stop sharing empties the list; a refused stop keeps everything; a refused copy is not "copied"', async () => {
  const t = harness();
  const a = t.flow.addItems(['/a']);
  t.waiting[0].ok();
  await a;
  await t.flow.stop();
  assert.equal(t.state.currentShare, null);
  assert.deepEqual(t.flow.items, []);
  assert.ok(t.seen.some((s) => s[0] === 'finish' && s[2] === 'Stopped'));
  assert.deepEqual(t.seen.at(-3), ['toast', 'Stopped sharing']);
  const b = t.flow.addItems(['/b']);
  t.waiting[1].ok();
  await b;
  assert.deepEqual(t.waiting[1].paths, ['/b']);

  t.flow.invoke = (name) => (name === 'stop_share' ? Promise.reject('busy') : Promise.resolve());
  await t.flow.stop();
  assert.equal(t.state.currentShare.id, 2);
  assert.deepEqual(t.flow.items, ['/b']);

  t.flow.ui.copy = () => Promise.reject('Write permission denied.');
  await t.flow.copyTicket();
  assert.equal(t.flow.ticketSeen, false);
  assert.deepEqual(t.seen.at(-1), ['toast', 'Could not copy the ticket: Write permission denied.']);
});

test('Cancel on the running share\'s history row lets go of the share; another row changes nothing', async () => {
  const t = harness();
  const a = t.flow.addItems(['/a', '/b']);
  t.waiting[0].ok();
  await a;
  assert.equal(t.state.currentShare.history_id, 101);
  assert.equal(t.flow.shareStopped(999), false);
  assert.equal(t.state.currentShare.id, 1);
  const mark = t.seen.length;
  assert.equal(t.flow.shareStopped(101), true);
  assert.equal(t.state.currentShare, null);
  assert.deepEqual(t.flow.items, []);
  assert.deepEqual(t.seen.slice(mark), [['finish', 1, 'Stopped'], ['list', []], ['idle']]);
  // The program stopped it already: nothing more is asked of it.
  assert.deepEqual(t.stops(), []);
  assert.equal(t.flow.shareStopped(101), false);
  // The next addition starts from an empty list.
  const b = t.flow.addItems(['/c']);
  t.waiting[1].ok();
  await b;
  assert.deepEqual(t.waiting[1].paths, ['/c']);
  assert.deepEqual(t.stops(), []);
});

// The program's answer on the left share's send decides whether a receive of its ticket is still
// on its way: only one that began sending and has not sent everything keeps the share serving.
test('a share the list left goes on serving a receive under way, and stops once it is through', async () => {
  const progressCases = [
    [{ phase: 'sending', transferred: 10, total: 100 }, true],
    [{ phase: 'sending', transferred: 100, total: 100 }, false],
    [{ phase: 'preparing', transferred: 0, total: 100 }, false],
    [null, false],
    ['refused', false],
  ];
  for (const [answer, keeps] of progressCases) {
    const t = harness();
    t.flow.every = 1;
    let progress = answer;
    const base = t.flow.invoke;
    t.flow.invoke = (name, args) => {
      if (name !== 'transfer_progress') return base(name, args);
      t.calls.push([name, args]);
      return progress === 'refused' ? Promise.reject('no') : Promise.resolve(progress);
    };
    const a = t.flow.addItems(['/a']);
    t.waiting[0].ok();
    await a;
    const b = t.flow.addItems(['/b']);
    t.waiting[1].ok();
    await b;
    await t.tick();
    const label = JSON.stringify(answer);
    assert.deepEqual(t.calls.find(([n]) => n === 'transfer_progress'), ['transfer_progress', { id: 101 }], label);
    assert.deepEqual(t.stops(), keeps ? [] : [1], label);
    assert.equal(t.state.currentShare.id, 2, label);
    if (!keeps) continue;
    assert.ok(t.seen.some((s) => s[0] === 'retiring' && s[1] === 1), label);
    // The receive is through: the share stops at the next look.
    progress = { phase: 'sending', transferred: 100, total: 100 };
    await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(t.stops(), [1], label);
    assert.ok(t.seen.some((s) => s[0] === 'finish' && s[1] === 1 && s[2] === 'Stopped (selection changed)'), label);
  }

  // "Stop sharing" stops a left share that still serves, with the running one.
  const t = harness();
  t.flow.every = 60000;
  const base = t.flow.invoke;
  t.flow.invoke = (name, args) => (name === 'transfer_progress' ? Promise.resolve({ phase: 'sending', transferred: 1, total: 9 }) : base(name, args));
  const a = t.flow.addItems(['/a']);
  t.waiting[0].ok();
  await a;
  const b = t.flow.addItems(['/b']);
  t.waiting[1].ok();
  await b;
  await t.tick();
  assert.deepEqual(t.stops(), []);
  await t.flow.stop();
  assert.deepEqual(t.stops().sort(), [1, 2]);
  assert.equal(t.flow.retiring.size, 0);
  clearTimeout(t.flow.retiringTimer);
});
