import assert from 'node:assert/strict';
import { test } from 'node:test';
import { crumbs, mailtoFor, parentOf, peerChoices, segmentWidth, sendKey, verdictText, viewOf, zipNameFor } from '../../../ui/js/manager_rules.js';

test('parents of Windows, network and Unix paths', () => {
  const cases = [
    ['C:\\', null],
    ['C:', null],
    ['C:\\Users', 'C:\\'],
    ['C:\\Users\\me\\', 'C:\\Users'],
    ['/home', '/'],
    ['/', null],
    ['/home/me/', '/home'],
    ['\\\\server\\share\\docs', '\\\\server\\share'],
    ['\\\\server\\share', null],
    ['plain', null],
  ];
  for (const [path, parent] of cases) assert.equal(parentOf(path), parent, path);
});

test('crumbs lead to each folder on the way', () => {
  assert.deepEqual(crumbs('C:\\Users\\me\\'), [
    { label: 'C:', path: 'C:\\' },
    { label: 'Users', path: 'C:\\Users' },
    { label: 'me', path: 'C:\\Users\\me' },
  ]);
  assert.deepEqual(crumbs('/home/me'), [
    { label: '/', path: '/' },
    { label: 'home', path: '/home' },
    { label: 'me', path: '/home/me' },
  ]);
  assert.deepEqual(crumbs('/'), [{ label: '/', path: '/' }]);
});

test('zip names, views, the mail link and the verdict', () => {
  assert.equal(zipNameFor([{ name: 'report.final.pdf' }]), 'report.final');
  assert.equal(zipNameFor([{ name: '.env' }]), '.env');
  assert.equal(zipNameFor([{ name: 'a' }, { name: 'b' }]), 'archive');
  assert.equal(viewOf('large'), 'large');
  assert.equal(viewOf('huge'), 'list');
  assert.equal(viewOf(undefined), 'list');
  assert.equal(
    mailtoFor("a b&c'.pdf", 'https://x/y?z=1'),
    "mailto:?subject=a%20b%26c'.pdf&body=I'm%20sending%20you%20a%20file%20via%20Brindlecove%3A%0A%0Ahttps%3A%2F%2Fx%2Fy%3Fz%3D1%0A%0AOpen%20it%20in%20any%20browser%20to%20download%20%22a%20b%26c'.pdf%22%20%E2%80%94%20no%20app%20needed.",
  );
  assert.equal(verdictText({ dup_wasted: 0, junk_bytes: 0 }), 'Verdict: this folder is fine. Deletions go to the OS trash and are recoverable.');
  assert.equal(
    verdictText({ dup_wasted: 104857599, junk_bytes: 1 }),
    'Verdict: this folder is fine — but the items above would free real space. Deletions go to the OS trash and are recoverable.',
  );
  assert.equal(segmentWidth(0, 0), 0);
  assert.equal(segmentWidth(1, 1000000), 1);
  assert.equal(segmentWidth(50, 100), 50);
});

test('a send from the manager is one person and one selection, in any order', () => {
  assert.equal(sendKey('d1', ['/a', '/b']), sendKey('d1', ['/b', '/a']));
  assert.notEqual(sendKey('d1', ['/a']), sendKey('d2', ['/a']));
  assert.notEqual(sendKey('d1', ['/a']), sendKey('d1', ['/a', '/b']));
  // A path holding what could join two paths stays one path.
  assert.notEqual(sendKey('d1', ['/a","/b']), sendKey('d1', ['/a', '/b']));
});

test('whom to send to lists each device once, an own computer as an own device', () => {
  const mine = { device_id: 'aa', canonical_id: 'aa', name: 'Laptop', kind: 'device' };
  const asContact = { device_id: 'AA', canonical_id: 'aa', name: 'Laptop', kind: 'device' };
  const bee = { device_id: 'bb', name: 'Bee', kind: 'contact' };
  assert.deepEqual(
    peerChoices([mine], [asContact, bee]).map((p) => [p.name, p.icon, p.kind]),
    [['Laptop', '💻', 'my device'], ['Bee', '👤', 'contact']],
  );
  assert.deepEqual(peerChoices(null, undefined), []);
});
