import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  NO_MICROPHONE,
  addPaths,
  attachedPaths,
  sameDraft,
  bubble,
  groupPeople,
  handleToastName,
  personBadge,
  personMeta,
  refusalText,
  requestName,
  shownName,
  threadRows,
  voiceExtension,
  voiceUnavailableText,
} from '../../../ui/js/people_rules.js';

const contact = (id, name, extra = {}) => ({ id, name, device_name: name, nickname: null, device_id: `d${id}`, canonical_id: `c${id}`, account_id: null, handle: null, kind: 'contact', ...extra });

test('own devices win the de-duplication, accounts group, devices sort first', () => {
  const devices = [contact(1, 'Zed laptop', { kind: 'device' }), contact(2, 'Anna tablet', { kind: 'device' })];
  const contacts = [
    contact(1, 'Same device as a contact'),
    contact(3, '@bob', { account_id: 'a', handle: 'bob' }),
    contact(4, '@bob', { account_id: 'a', handle: 'bob' }),
    contact(5, '@bob', { account_id: 'a', handle: 'bob' }),
    contact(6, 'Ada'),
  ];
  const groups = groupPeople(devices, contacts);
  assert.deepEqual(groups.map((g) => g.name), ['Anna tablet', 'Zed laptop', '@bob', 'Ada']);
  const bob = groups[2];
  assert.equal(bob.devices.length, 3);
  assert.equal(bob.device_id, 'd3');
  assert.equal(personMeta(bob), 'Contact · 3 devices');
  assert.equal(personMeta(groups[0]), 'Your device');
  assert.equal(personMeta(groups[3]), 'Contact');
  assert.equal(personMeta({ kind: 'contact', nickname: 'Sam', handle: 'sam-two' }), '@sam-two · Contact');
  assert.equal(personMeta({ kind: 'contact', nickname: 'Sam', handle: null }), 'Contact');
});

test('request rows, badges, shown names and toast handles', () => {
  assert.equal(requestName({ direction: 'incoming', profile: { handle: '<b>x</b>' } }), '@<b>x</b> wants to connect');
  assert.equal(requestName({ direction: 'outgoing', profile: { handle: 'y' } }), 'Request sent to @y');
  const person = { ...contact(3, 'B'), devices: [contact(3, 'B'), contact(4, 'B')] };
  const rows = [
    { id: 9, peer_id: 'c4', status: 'done', direction: 'send', started_at: 940 },
    { id: 8, peer_id: 'c3', status: 'active', direction: 'receive', started_at: 900 },
    { id: 7, peer_id: 'other', status: 'active', direction: 'send', started_at: 990 },
  ];
  assert.equal(personBadge(person, rows, 1000), 'receiving');
  assert.equal(personBadge(person, rows.slice(0, 1), 1000), '1m ago');
  assert.equal(personBadge(person, [], 1000), 'no transfers');
  assert.deepEqual(threadRows(person, rows).map((r) => r.id), [8, 9]);
  assert.equal(shownName({ nickname: null, handle: 'bob', device_name: 'PC' }), '@bob');
  assert.equal(shownName({ nickname: null, handle: null, device_name: 'PC' }), 'PC');
  assert.equal(handleToastName('@bob'), '@bob');
  assert.equal(handleToastName('bob'), '@bob');
});

test('bubbles: titles, folder button, progress and status texts', () => {
  const note = bubble({ id: 1, direction: 'send', file_name: 'n', size: 0, status: 'done', started_at: 0, note: 'hi', voice_name: null, item_count: 0 }, null, 30);
  assert.equal(note.title, null);
  assert.equal(note.folder, false);
  // A note alone reads the size of its text, whatever size was recorded for what carried it.
  assert.equal(note.meta, '2 B | Sent | 30s ago');
  assert.equal(note.out, true);
  const file = bubble({ id: 2, direction: 'receive', file_name: 'a.pdf', size: 2048, status: 'stopped', started_at: 0, note: null, voice_name: null, item_count: null }, null, 0);
  assert.equal(file.title, 'a.pdf');
  assert.equal(file.folder, true);
  assert.match(file.meta, /Stopped \| 0s ago$/);
  const preparing = bubble({ id: 3, direction: 'send', file_name: 'x', size: 0, status: 'active', started_at: 0, item_count: 1 }, { transferred: 0, total: 0, phase: 'sending' }, 0);
  assert.equal(preparing.pct, 15);
  assert.equal(preparing.meta, 'Preparing | Sending | 0s ago');
  const waiting = bubble({ id: 4, direction: 'send', file_name: 'x', size: 0, status: 'active', started_at: 0, item_count: 1 }, { transferred: 5, total: 10, phase: 'waiting' }, 0);
  assert.equal(waiting.pct, 50);
  assert.ok(waiting.meta.startsWith('Waiting for acceptance'));
  // A person's send being received while another receive writes the same content, then its bytes.
  const receiving = { id: 5, direction: 'receive', file_name: 'x', size: 0, status: 'active', started_at: 0, item_count: 1 };
  assert.equal(bubble(receiving, { transferred: 0, total: 10, phase: 'another_receive' }, 0).meta, 'Waiting for another receive of the same content | Receiving | 0s ago');
  assert.equal(bubble(receiving, { transferred: 5, total: 10, phase: 'receiving' }, 0).meta, '5 B of 10 B | Receiving | 0s ago');
});

// A bubble ends as what happened to its send, read from the row's status and recorded reason;
// progress read while it ran is not shown once it has ended.
test('a bubble says how its send ended, and a send that failed, was refused for room or size, or was cut off by the program’s end offers Send again', () => {
  const cases = [
    ['done', null, 'Sent', 'done', false],
    ['stopped', 'declined by recipient', 'Declined', 'stopped', false],
    ['stopped', 'cancelled by user', 'Cancelled', 'stopped', false],
    ['stopped', 'expired: recipient did not answer', 'Not answered in time', 'stopped', false],
    ['stopped', 'rejected: not in contacts', 'Refused: not in contacts', 'stopped', false],
    ['stopped', 'app closed before transfer finished', 'Stopped: app closed before transfer finished', 'stopped', true],
    ['stopped', 'rejected: larger than the 2 MB this device accepts automatically', 'Refused: larger than the 2 MB the receiving device accepts automatically', 'stopped', true],
    ['stopped', null, 'Stopped', 'stopped', false],
    ['failed', 'recipient is offline — wake delivery is not enabled yet', 'Failed: recipient is offline — wake delivery is not enabled yet', 'failed', true],
  ];
  for (const [status, error, said, ended, retry] of cases) {
    const view = bubble({ id: 9, direction: 'send', file_name: 'x', size: 0, status, error, started_at: 0, item_count: 1 }, { transferred: 0, total: 0, phase: 'waiting' }, 0);
    assert.equal(view.meta, `${said} | 0s ago`, `${status} ${error}`);
    assert.equal(view.pct, null);
    assert.deepEqual([view.ended, view.retry], [ended, retry], `${status} ${error}`);
  }
  const received = bubble({ id: 10, direction: 'receive', file_name: 'x', size: 0, status: 'failed', error: 'disk full', started_at: 0, item_count: 1 }, null, 0);
  assert.deepEqual([received.meta, received.retry], ['Failed: disk full | 0s ago', false]);
});

test('draft paths stay distinct in first-added order; recording extensions', () => {
  assert.deepEqual(addPaths(['/a'], ['/b', '/a', '/b', '/c']), ['/a', '/b', '/c']);
  assert.equal(voiceExtension('audio/mp4'), 'm4a');
  assert.equal(voiceExtension('audio/ogg;codecs=opus'), 'ogg');
  assert.equal(voiceExtension('audio/webm'), 'webm');
});

test('why a voice message cannot be recorded, in words, for each way asking for the microphone fails', () => {
  const cases = [
    [null, NO_MICROPHONE],
    [{ name: 'NotFoundError', message: 'Requested device not found' }, NO_MICROPHONE],
    [{ name: 'OverconstrainedError', message: '' }, NO_MICROPHONE],
    [{ name: 'NotAllowedError', message: 'Permission denied' }, 'Use of the microphone was refused, so no voice message can be recorded.'],
    [{ name: 'NotReadableError', message: 'Could not start audio source' }, 'The microphone could not be opened — another program may be using it.'],
    [{ name: 'TypeError', message: 'odd' }, 'Microphone unavailable: odd'],
  ];
  for (const [error, words] of cases) assert.equal(voiceUnavailableText(error), words, JSON.stringify(error));
});

test('attachedPaths gives back what was attached: a folder once for all its files, a file as itself, in the order added', () => {
  const item = (name, path, role = 'file') => ({ name, path, role, size: 1 });
  const cases = [
    ['a folder', [item('Trip/day1/notes.md', '/h/Trip/day1/notes.md'), item('Trip/day2/notes.md', '/h/Trip/day2/notes.md')], ['/h/Trip']],
    ['a folder, a file and a voice note', [item('Trip/a.md', '/h/Trip/a.md'), item('loose.txt', '/h/out/loose.txt'), item('voice.webm', '/v/voice.qzv', 'voice')], ['/h/Trip', '/h/out/loose.txt']],
    // Two folders of one name: the second took another name in the package, its own path stays.
    ['two folders of one name', [item('Trip/a.md', '/h/one/Trip/a.md'), item('Trip (2)/b.md', '/h/two/Trip/b.md')], ['/h/one/Trip', '/h/two/Trip']],
    // As received: below the package's folder on this device.
    ['a received folder', [item('Trip/day1/notes.md', '/d/Ann/Trip/Trip/day1/notes.md')], ['/d/Ann/Trip/Trip']],
    ['files only', [item('a.txt', '/h/a.txt'), item('b.txt', '/h/b.txt')], ['/h/a.txt', '/h/b.txt']],
    ['nothing attached', [], []],
  ];
  for (const [what, items, want] of cases) assert.deepEqual(attachedPaths(items), want, what);
});

test('sameDraft: the same files and folders in any order, the same voice message and note', () => {
  const d = (paths, note = '', voice = null) => ({ paths, note, voice });
  assert.equal(sameDraft(d(['/a', '/b'], 'hi'), d(['/b', '/a'], ' hi ')), true);
  assert.equal(sameDraft(d(['/a']), d(['/a', '/b'])), false);
  assert.equal(sameDraft(d(['/a'], 'hi'), d(['/a'], 'ho')), false);
  assert.equal(sameDraft(d([], '', '/v.webm'), d([], '', null)), false);
  assert.equal(sameDraft(d([]), d([])), true);
});

test('refusalText words a receiving device’s refusal as its sender reads it, however it came back', () => {
  const cases = [
    ['rejected: larger than the 1 MB this device accepts automatically', 'Refused: larger than the 1 MB the receiving device accepts automatically'],
    ['receiver could not save the transfer: rejected: larger than the 5 MB this device accepts automatically', 'Refused: larger than the 5 MB the receiving device accepts automatically'],
    ['receiver could not save the transfer: rejected: not enough free space (12 MiB available)', 'Refused: not enough free space on the receiving device (12 MiB available)'],
    ['rejected: not in contacts', 'Refused: not in contacts'],
    ['receiver could not save the transfer: creating inbox /d', null],
    ['declined by recipient', null],
    [null, null],
  ];
  for (const [error, want] of cases) assert.equal(refusalText(error), want, String(error));
  // A refused send offers Send again, as a failed one does; a declined one does not.
  const row = (status, error) => ({ id: 1, direction: 'send', status, error, file_name: 'x.bin', size: 5, started_at: 0, item_count: 1, peer_id: 'p' });
  const refused = bubble(row('failed', 'receiver could not save the transfer: rejected: not enough free space (3 MiB available)'), null, 10);
  assert.match(refused.meta, /\| Refused: not enough free space on the receiving device \(3 MiB available\) \|/);
  assert.equal(refused.retry, true);
  assert.equal(bubble(row('stopped', 'rejected: larger than the 1 MB this device accepts automatically'), null, 10).retry, true);
  assert.equal(bubble(row('stopped', 'declined by recipient'), null, 10).retry, false);
});
