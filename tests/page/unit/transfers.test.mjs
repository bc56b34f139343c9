import assert from 'node:assert/strict';
import { test } from 'node:test';
import { archiveCountText, emptyText, finishedBadge, historyView, inboxProgressView, inboxView, progressView, shownSize, ticketHash } from '../../../ui/js/transfer_rules.js';

const NOW = 1_700_000_000;
const row = (over) => ({ id: 7, direction: 'send', file_name: 'a.txt', path: '/p/a.txt', size: 2048, status: 'done', error: null, started_at: NOW - 120, ...over });

test('history rows by status and direction', () => {
  const cases = [
    [{}, false, { cls: 'done', meta: '2.0 KB • 2m ago', badge: 'complete', action: 'Archive', icon: '📤' }],
    [{ direction: 'receive' }, true, { cls: 'done', meta: '2.0 KB • 2m ago', badge: 'complete', action: 'Restore', icon: '📥' }],
    [{ status: 'failed', error: 'peer went away' }, false, { cls: 'err', meta: 'Failed: peer went away', badge: 'failed', action: 'Archive' }],
    [{ status: 'failed', error: null }, false, { cls: 'err', meta: 'Failed', badge: 'failed', action: 'Archive' }],
    [{ status: 'stopped' }, false, { cls: 'stopped', meta: 'Stopped • 2m ago', badge: 'stopped', action: 'Archive' }],
    [{ status: 'active' }, false, { cls: null, meta: 'Active • 2m ago', badge: 'in progress', action: 'Cancel' }],
    [{ status: 'active', direction: 'receive' }, false, { cls: null, meta: 'Active • 2m ago', badge: 'in progress', action: 'Receiving' }],
  ];
  for (const [over, archive, want] of cases) {
    const view = historyView(row(over), archive, NOW);
    assert.equal(view.key, 'hist-7');
    assert.equal(view.firstMeta, '2.0 KB • 2m ago');
    const got = { cls: view.cls, meta: view.meta, badge: view.badge, action: view.action.label };
    if (want.icon) got.icon = view.icon;
    assert.deepEqual(got, want, JSON.stringify(over));
  }
  assert.equal(historyView(row({ status: 'active', direction: 'receive' }), false, NOW).action.disabled, true);
  assert.equal(historyView(row({ status: 'active' }), false, NOW).action.command, 'cancel_transfer');
  assert.deepEqual(['done', 'err', 'stopped'].map(finishedBadge), ['complete', 'failed', 'stopped']);
  assert.equal(archiveCountText(3), '(3)');
  assert.equal(archiveCountText(0), '');
  assert.equal(emptyText(true), 'Archive is empty.');
  assert.equal(emptyText(false), 'No transfers yet.');
});

test('incoming pushes: toasts and rows per kind', () => {
  const accepted = inboxView({ kind: 'accepted', from: 'x', from_name: 'Ann', name: 'a.jpg', size: 1, note: 'hi' });
  assert.equal(accepted.toast, 'Ann: “hi” — sending "a.jpg"');
  assert.deepEqual(accepted.row, { key: 'in-a.jpg', name: 'a.jpg', meta: 'From Ann — 💬 “hi” — downloading…', note: 'hi' });
  assert.equal(inboxView({ kind: 'accepted', from_name: 'Ann', name: 'a.jpg', note: null }).toast, 'Ann is sending "a.jpg"');

  const downloaded = inboxView({ kind: 'downloaded', from_name: 'Ann', name: 'a.jpg', path: '/d/a.jpg' }, 'hi');
  assert.equal(downloaded.toast, '"a.jpg" received from Ann');
  assert.deepEqual(downloaded.row, { key: 'in-a.jpg', name: 'a.jpg', mark: 'done', meta: 'From Ann — 💬 “hi” — saved to /d/a.jpg' });
  assert.equal(inboxView({ kind: 'downloaded', from_name: 'Ann', name: 'a.jpg', path: '/d/a.jpg' }).row.meta, 'From Ann — saved to /d/a.jpg');

  assert.deepEqual(inboxView({ kind: 'rejected_unknown', from: 'x', name: 'a' }), { toast: 'Blocked a file from an unknown device' });
  assert.deepEqual(inboxView({ kind: 'rejected_unknown_burst', count: 40 }), { toast: '40 offers from people not in your contacts' });
  assert.deepEqual(inboxView({ kind: 'rejected_unknown_burst', count: 1 }), { toast: '1 offer from someone not in your contacts' });
  // What this device's rules did not take keeps a row that says why.
  assert.deepEqual(inboxView({ kind: 'rejected_too_large', from_name: 'Bo', name: 'big.iso', size: 9, limit_mb: 1 }), {
    toast: 'Declined "big.iso" from Bo — over the auto-accept limit',
    row: { key: 'in-big.iso', name: 'big.iso', mark: 'err', create: true, meta: 'From Bo — not taken: larger than the 1 MB this device accepts automatically' },
  });
  assert.deepEqual(inboxView({ kind: 'rejected_no_space', from_name: 'Bo', name: 'big.iso', size: 9, available: 5 * 1048576 + 7 }), {
    toast: 'Declined "big.iso" — not enough free space',
    row: { key: 'in-big.iso', name: 'big.iso', mark: 'err', create: true, meta: 'From Bo — not taken: not enough free space (5 MiB available)' },
  });
  assert.deepEqual(inboxView({ kind: 'failed', name: 'a.jpg', error: 'cut' }), {
    row: { key: 'in-a.jpg', mark: 'err', meta: 'Failed: cut', onlyExisting: true },
    toastWithoutRow: 'Failed: cut',
  });
  // The loop's own failure event (an offer it declined, or one it could not take) has no row.
  const declined = inboxView({ error: 'rejected: larger than the 10 MB this device accepts automatically', kind: 'failed', name: 'transfer request' });
  assert.equal(declined.toastWithoutRow, 'Failed: rejected: larger than the 10 MB this device accepts automatically');
  assert.equal(declined.toast, undefined);
  assert.equal(inboxView({ kind: 'something-new' }), null);

  // Markup-shaped outside text stays the characters it is (the list sets it as text).
  const markup = '<img src=x onerror=alert(1)>';
  assert.equal(inboxView({ kind: 'accepted', from_name: markup, name: markup }).toast, `${markup} is sending "${markup}"`);
});

test('ticket receive progress', () => {
  const base = { id: 4, received: 512, total: 2048, done: false, error: null, dest: null };
  assert.deepEqual(progressView(base), { key: 'recv-4', mark: null, meta: '512 B / 2.0 KB', pct: 25 });
  assert.deepEqual(progressView({ ...base, total: null }), { key: 'recv-4', mark: null, meta: '512 B', pct: null });
  assert.deepEqual(progressView({ ...base, total: 0 }), { key: 'recv-4', mark: null, meta: '512 B', pct: null });
  assert.deepEqual(progressView({ ...base, received: 1, total: 3 }).pct, 33);
  assert.deepEqual(progressView({ ...base, error: 'sender gone' }), { key: 'recv-4', mark: 'err', meta: 'Failed: sender gone', pct: null });
  assert.deepEqual(progressView({ ...base, done: true, dest: '/home/b/x.bin' }), { key: 'recv-4', mark: 'done', meta: 'Done — saved to /home/b/x.bin', pct: 100 });
  assert.equal(progressView({ ...base, done: true, dest: null }).meta, 'Done — saved to downloads');
  assert.equal(progressView({ ...base, done: true, dest: '' }).meta, 'Done — saved to downloads');
  // A wait is said in words, the bar left as it is; the report after it shows the bytes again.
  assert.deepEqual(progressView({ ...base, waiting: 'another_receive' }), { key: 'recv-4', mark: null, meta: 'Waiting for another receive of the same content', pct: null });
  assert.deepEqual(progressView({ ...base, waiting: null }), progressView(base));
  // The end of a receive says how it ended, whatever it last waited for.
  assert.equal(progressView({ ...base, done: true, dest: '/x', waiting: 'another_receive' }).mark, 'done');
});

// A person's send being received: its row keeps who sent it (and the note) before the bytes or
// the wait; the announced size stands in for a total the receive does not know.
test('progress of a person send being received', () => {
  const base = { id: 9, received: 512, total: null, done: false, error: null, dest: null };
  const entry = { from: 'Ann', note: '', size: 2048 };
  const cases = [
    [base, entry, { meta: 'From Ann — 512 B / 2.0 KB', pct: 25 }],
    [{ ...base, total: 1024 }, entry, { meta: 'From Ann — 512 B / 1.0 KB', pct: 50 }],
    [{ ...base, total: 0 }, entry, { meta: 'From Ann — 512 B / 2.0 KB', pct: 25 }],
    [base, { ...entry, size: 0 }, { meta: 'From Ann — 512 B', pct: null }],
    // A package's names and manifest travel beside its items: the bar stops full.
    [{ ...base, received: 4096 }, entry, { meta: 'From Ann — 4.0 KB / 2.0 KB', pct: 100 }],
    [{ ...base, waiting: 'another_receive' }, entry, { meta: 'From Ann — Waiting for another receive of the same content', pct: null }],
    [{ ...base, waiting: 'another_receive' }, { ...entry, note: 'for you' }, { meta: 'From Ann — 💬 “for you” — Waiting for another receive of the same content', pct: null }],
  ];
  for (const [p, e, want] of cases) assert.deepEqual(inboxProgressView(p, e), want, JSON.stringify([p, e]));
});

// A history row's bar is full only for a transfer that is done; a running send's progress fills
// it as far as the send came, and nothing else does.
test('a history row draws a full bar only when its transfer is done', () => {
  const cases = [
    [{ status: 'done' }, null, 100],
    [{ status: 'failed', error: 'gone' }, null, 0],
    [{ status: 'stopped' }, null, 0],
    [{ status: 'active' }, null, 0],
    [{ status: 'active', direction: 'receive' }, null, 0],
    [{ status: 'active' }, { phase: 'sending', transferred: 512, total: 2048 }, 25],
    [{ status: 'active' }, { phase: 'sending', transferred: 4096, total: 2048 }, 100],
    [{ status: 'active' }, { phase: 'preparing', transferred: 0, total: 0 }, 0],
    [{ status: 'failed' }, { phase: 'sending', transferred: 2048, total: 2048 }, 0],
  ];
  for (const [over, live, pct] of cases) assert.equal(historyView(row(over), false, NOW, live).pct, pct, JSON.stringify([over, live]));
});

test('a package is shown with what the person sent, its items and its note, on either side; a note sent alone with its text\'s size; anything else with its recorded size', () => {
  const cases = [
    [{ note: 'a note of twenty-nine letters', size: 178, item_count: 0 }, 29],
    [{ note: 'a note of twenty-nine letters', size: 326, item_count: null, direction: 'receive' }, 29],
    [{ note: 'café ✓', size: 300, item_count: 0 }, 9],
    [{ note: 'with a file', size: 2048, item_count: 1 }, 2048],
    [{ note: 'with a voice', voice_name: 'v.webm', size: 5000, item_count: 0 }, 5000],
    [{ note: null, size: 2048, item_count: null }, 2048],
    [{ note: null, size: 338, item_count: 1, items_size: 27 }, 27],
    [{ note: null, size: 490, item_count: 1, items_size: 27, direction: 'receive' }, 27],
    [{ note: 'see you', size: 500, item_count: 1, items_size: 27 }, 34],
    [{ note: 'a note of twenty-nine letters', size: 178, item_count: 0, items_size: 0 }, 29],
    [{ note: null, voice_name: 'v.webm', size: 5400, item_count: 0, items_size: 5000 }, 5000],
  ];
  for (const [over, size] of cases) assert.equal(shownSize(row(over)), size, JSON.stringify(over));
  assert.equal(historyView(row({ note: 'a note of twenty-nine letters', size: 178, item_count: 0 }), false, NOW).firstMeta, '29 B • 2m ago');
});

test('the content hash a ticket names', () => {
  const hash = Array.from({ length: 32 }, (_, i) => i * 7 + 1);
  const bytes = [0, ...Array(32).fill(9), 0, 1, 0, 127, 0, 0, 1, 0x90, 0x4e, 0, ...hash];
  const B32 = 'abcdefghijklmnopqrstuvwxyz234567';
  let text = '';
  let bits = 0;
  let value = 0;
  for (const b of bytes) {
    value = ((value << 8) | b) & 0xffff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += B32[(value >> bits) & 31];
    }
  }
  if (bits > 0) text += B32[(value << (5 - bits)) & 31];
  const hex = hash.map((b) => b.toString(16).padStart(2, '0')).join('');
  assert.equal(ticketHash(`blob${text}`), hex);
  assert.equal(ticketHash(`  blob${text.toUpperCase()}\n`), hex);
  for (const bad of ['', 'not-a-ticket', 'blob', `blob${text.slice(0, 20)}`, `blob${text}1`, `Blob${text}`]) assert.equal(ticketHash(bad), null, bad);
});

test('a person’s send cut off reads as the sender’s to send again on the receiving side; a ticket’s receive keeps its retry', async () => {
  const { historyView, personReceiveFailure } = await import('../../../ui/js/transfer_rules.js');
  const cut = 'the connection to the sender was lost — the receive can be retried';
  const relay = 'the relay at https://r/ is offline: the connection to the sender was lost — the receive can be retried once it is back';
  assert.equal(personReceiveFailure(cut), 'the connection to the sender was lost — the sender can send it again');
  assert.equal(personReceiveFailure(relay), 'the relay at https://r/ is offline: the connection to the sender was lost — the sender can send it again');
  assert.equal(inboxView({ kind: 'failed', name: 'a.jpg', error: cut }).row.meta, 'Failed: the connection to the sender was lost — the sender can send it again');
  const row = (peer) => ({ id: 1, direction: 'receive', status: 'failed', error: cut, file_name: 'a', size: 1, started_at: 0, peer_id: peer });
  assert.equal(historyView(row('p'), false, 0).meta, 'Failed: the connection to the sender was lost — the sender can send it again');
  assert.equal(historyView(row(null), false, 0).meta, `Failed: ${cut}`);
});
