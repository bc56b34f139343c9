import assert from 'node:assert/strict';
import { test } from 'node:test';
import { DROP_EXPIRED, DropFlow, LOST_CONTACT, dropMinutes, dropTimeLabel, rowForSavedPath, withoutNumber } from '../../../ui/js/drop_flow.js';

test('the lifetime field is read as whole minutes within 1 … 1440', () => {
  const cases = [['abc', 30], ['0', 30], ['', 30], ['5000', 1440], ['-3', 1], [' 45 min', 45], ['1', 1], ['1440', 1440]];
  for (const [text, want] of cases) assert.equal(dropMinutes(text), want, text);
});

test('the time label rounds to whole minutes and names the code', () => {
  assert.equal(dropTimeLabel(60000, 0, 'ab12'), 'Open for 1 more minute · code ab12');
  assert.equal(dropTimeLabel(29.6 * 60000, 0, 'c'), 'Open for 30 more minutes · code c');
  assert.equal(dropTimeLabel(0, 5000, 'c'), 'Open for 0 more minutes · code c');
});

test('saved paths find their rows, numbered names included', () => {
  assert.equal(withoutNumber('photo (2).jpg'), 'photo.jpg');
  assert.equal(withoutNumber('photo (x).jpg'), 'photo (x).jpg');
  assert.equal(withoutNumber('README (3)'), 'README');
  assert.equal(withoutNumber('.env (2)'), '.env');
  // Two uploads named photo.jpg, saved as photo.jpg and photo (2).jpg: two different rows.
  const rows = [{ name: 'photo.jpg', done: false }, { name: 'photo.jpg', done: false }, { name: 'a.txt', done: false }];
  const first = rowForSavedPath(rows, '/in/photo.jpg');
  assert.equal(first, 0);
  rows[first].done = true;
  assert.equal(rowForSavedPath(rows, 'C:\\in\\photo (2).jpg'), 1);
  assert.equal(rowForSavedPath(rows, '/in/b.txt'), -1);
});

// A fake program and clock: each command answers from a queue the test fills.
function harness({ expiresIn = 600 } = {}) {
  const answers = { drop_pending: [], drop_drain: [] };
  const calls = [];
  const toasts = [];
  const rows = [];
  const log = [];
  let now = 0;
  let timers = 0;
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === 'drop_open') return { code: 'ab12', url: 'http://gw/d/ab12', expires_in: expiresIn, qr_svg: '<svg/>' };
    if (name === 'drop_close') return null;
    const next = answers[name].shift();
    if (next instanceof Error) throw next;
    return next ?? [];
  };
  const ui = {
    opening: () => {},
    showDrop: () => log.push('show'),
    label: (t) => log.push(t),
    hideHint: () => {},
    addRow: (item) => rows.unshift({ name: item.filename, done: false, id: item.id }),
    rows: () => rows,
    finishRow: (i, path) => Object.assign(rows[i], { done: true, path }),
    expired: () => log.push('expired'),
    closed: () => log.push('closed'),
    toast: (t) => toasts.push(t),
    reloadHistory: () => log.push('history'),
  };
  const flow = new DropFlow({
    invoke,
    folder: async () => '/in',
    ui,
    now: () => now,
    every: () => ++timers,
    stop: () => {},
  });
  return { flow, answers, calls, toasts, rows, log, advance: (ms) => (now += ms), count: (n) => calls.filter((c) => c[0] === n).length };
}

test('an open drop lists new uploads once and drains them into the folder', async () => {
  const t = harness();
  t.answers.drop_pending.push([{ id: 1, filename: 'photo.jpg', size: 5 }], [{ id: 1, filename: 'photo.jpg', size: 5 }, { id: 2, filename: 'photo.jpg', size: 6 }]);
  t.answers.drop_drain.push([], ['/in/photo.jpg', '/in/photo (2).jpg']);
  await t.flow.open('abc');
  await t.flow.current;
  assert.deepEqual(t.calls[0], ['drop_open', { ttlMins: 30 }]);
  await t.flow.pass();
  assert.equal(t.rows.length, 2);
  assert.ok(t.rows.every((r) => r.done));
  assert.deepEqual(t.calls.filter((c) => c[0] === 'drop_drain')[0][1], { destDir: '/in' });
  assert.deepEqual(t.toasts, ['2 file(s) received']);
  assert.ok(t.log.includes('history'));
  // Nothing pending: no drain.
  await t.flow.pass();
  assert.equal(t.count('drop_drain'), 2);
});

test('ten failed polls in a row end the drop; nine and a success do not', async () => {
  const t = harness();
  for (let i = 0; i < 9; i += 1) t.answers.drop_pending.push(new Error('offline'));
  t.answers.drop_pending.push([]);
  for (let i = 0; i < 10; i += 1) t.answers.drop_pending.push(new Error('offline'));
  await t.flow.open('5');
  await t.flow.current; // opening runs the first pass: the first failure
  for (let i = 0; i < 8; i += 1) await t.flow.pass();
  await t.flow.pass(); // a success after nine failures
  assert.deepEqual(t.toasts, []);
  for (let i = 0; i < 9; i += 1) await t.flow.pass();
  assert.deepEqual(t.toasts, []);
  await t.flow.pass();
  assert.deepEqual(t.toasts, [LOST_CONTACT]);
  assert.ok(t.log.includes('expired'));
  // The poll has ended.
  const before = t.count('drop_pending');
  await t.flow.pass();
  assert.equal(t.count('drop_pending'), before);
});

test('a pass after the deadline still drains, then ends the drop as expired', async () => {
  const t = harness({ expiresIn: 60 });
  t.answers.drop_pending.push([], [{ id: 7, filename: 'late.pdf', size: 1 }]);
  t.answers.drop_drain.push(['/in/late.pdf']);
  await t.flow.open('1');
  await t.flow.current;
  t.advance(61000);
  await t.flow.pass();
  assert.equal(t.count('drop_drain'), 1);
  assert.deepEqual(t.toasts, ['1 file(s) received', DROP_EXPIRED]);
  assert.ok(t.log.includes('expired'));
  assert.equal(t.flow.code, null);
});

test('a pass while another runs does nothing; closing tells the service once', async () => {
  const t = harness();
  let release;
  t.answers.drop_pending.push([{ id: 1, filename: 'a', size: 1 }]);
  t.answers.drop_drain.push(new Promise((r) => { release = r; }));
  await t.flow.open('10');
  await t.flow.pass(); // the pass of opening is still draining
  assert.equal(t.count('drop_pending'), 1);
  release([]);
  await t.flow.current;
  t.flow.close();
  assert.deepEqual(t.calls.at(-1), ['drop_close', { code: 'ab12' }]);
  assert.ok(t.log.includes('closed'));
});
