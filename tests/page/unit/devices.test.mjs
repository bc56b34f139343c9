import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clockText, deviceMeta, foreignAccountOf, foreignDeviceMeta, pairedText, qrTtlText, refreshNamesText, secondsLeft } from '../../../ui/js/devices_rules.js';

test('the pairing countdown reads whole seconds left from a wall-clock deadline', () => {
  assert.equal(secondsLeft(300_000, 0), 300);
  assert.equal(secondsLeft(300_000, 200_400), 100);
  assert.equal(secondsLeft(300_000, 200_600), 99);
  assert.equal(secondsLeft(300_000, 299_600), 0);
  assert.equal(clockText(300), '5:00');
  assert.equal(clockText(61), '1:01');
  assert.equal(clockText(9), '0:09');
  assert.equal(qrTtlText('Desk', 90), 'Shown as "Desk" · valid for 1:30');
});

test('the refresh toast names what the counts say', () => {
  const cases = [
    [{ total: 0, reachable: 0, updated: 0 }, 'No linked devices to refresh'],
    [{ total: 2, reachable: 0, updated: 0 }, 'No linked devices are online'],
    [{ total: 2, reachable: 1, updated: 0 }, '✓ 1 online device(s) already up to date'],
    [{ total: 3, reachable: 2, updated: 1 }, '✓ Updated 1 name(s) from 2 online device(s)'],
  ];
  for (const [counts, text] of cases) assert.equal(refreshNamesText(counts), text);
});

test('a device row says when it was linked only when it knows', () => {
  assert.equal(deviceMeta(0, () => 'x'), 'my device');
  assert.equal(deviceMeta(100, (t) => `${t}s ago`), 'my device · linked 100s ago');
});

test('a paired device of another person’s account is never called "my device"', () => {
  const table = [
    [{ account_id: null }, 'acct-me', null],
    [{ account_id: 'acct-me', handle: 'me' }, 'acct-me', null],
    [{ account_id: 'acct-bo', handle: 'bo' }, 'acct-me', '@bo'],
    [{ account_id: 'acct-bo', handle: null }, null, 'another account'],
  ];
  for (const [device, own, owner] of table) assert.equal(foreignAccountOf(device, own), owner, JSON.stringify(device));
  assert.equal(foreignDeviceMeta('@bo'), 'a device of @bo · listed with them in People');
  assert.equal(pairedText('Paired with Bo PC', '@bo'), 'Paired with Bo PC — it belongs to @bo, so it is listed with them in People');
  assert.equal(pairedText('Paired with Bo PC', null), 'Paired with Bo PC');
});
