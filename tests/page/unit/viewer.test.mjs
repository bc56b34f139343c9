import assert from 'node:assert/strict';
import { test } from 'node:test';
import { warpToast } from '../../../ui/js/startup_rules.js';
import { contextLine, fileKind, isPrivateVoice, stepIndex, viewerTitle } from '../../../ui/js/viewer_rules.js';
import { ZoomState, percentText } from '../../../ui/js/zoom.js';

test('zoom: wheel steps, bounds, centring and double-click', () => {
  const z = new ZoomState();
  for (let i = 0; i < 4; i += 1) z.wheel(-1);
  assert.ok(Math.abs(z.scale - 1.18 ** 4) < 1e-9);
  assert.equal(percentText(z.scale), '194%');
  z.pan(30, -10);
  assert.deepEqual([z.x, z.y], [30, -10]);
  for (let i = 0; i < 40; i += 1) z.wheel(-1);
  assert.equal(z.scale, 8);
  for (let i = 0; i < 40; i += 1) z.wheel(1);
  assert.deepEqual([z.scale, z.x, z.y], [1, 0, 0], 'back at 1 the picture is centred');
  z.pan(5, 5);
  assert.deepEqual([z.x, z.y], [0, 0], 'an unzoomed picture does not pan');
  z.doubleClick();
  assert.equal(percentText(z.scale), '200%');
  z.doubleClick();
  assert.equal(percentText(z.scale), '100%');
  z.pinch(100, 300);
  assert.equal(z.scale, 3);
  z.pinch(0, 300);
  assert.equal(z.scale, 3);
  z.zoomBy(1 / 1.25);
  assert.equal(percentText(z.scale), '240%');
  z.reset();
  assert.equal(z.transform(), 'translate(0px, 0px) scale(1)');
});

test('viewer: kinds, voice copies, title and context line', () => {
  const kinds = [
    ['a.JPG', 'image'], ['b.heic', 'image'], ['c.mkv', 'video'], ['d.flac', 'audio'], ['e.tar.gz', 'file'], ['noext', 'file'], ['.png', 'image'],
  ];
  for (const [name, want] of kinds) assert.equal(fileKind(name), want, name);
  assert.equal(isPrivateVoice({ role: 'voice', path: '/v/note.QZV' }), true);
  assert.equal(isPrivateVoice({ role: 'voice', path: '/v/note.ogg' }), false);
  assert.equal(isPrivateVoice({ role: 'file', path: '/v/note.qzv' }), false);

  const row = { direction: 'receive', file_name: 'pics/ (2 files)', size: 1024, status: 'done', started_at: 100, note: 'for you', voice_name: 'v.qzv' };
  assert.equal(viewerTitle(row, { name: 'one.png' }), 'Received · one.png');
  assert.equal(viewerTitle({ ...row, direction: 'send' }, null), 'Sent · pics/ (2 files)');
  assert.equal(contextLine(row, 2, 1, 160), '1.0 KB · done · 1m ago · 💬 “for you” · 🎤 Voice attached · 2 of 2 items');
  assert.equal(contextLine({ ...row, note: null, voice_name: null }, 1, 0, 160), '1.0 KB · done · 1m ago');
  assert.deepEqual([stepIndex(0, 3, -1), stepIndex(2, 3, 1), stepIndex(1, 3, 1)], [2, 0, 2]);
});

test('the Warp toast never reads "ON" for a switch that was not stored', () => {
  assert.equal(warpToast(true, true), 'Warp beta ON — transfers feed your tallowfen store.');
  assert.equal(warpToast(false, true), 'Warp off — fully classic.');
  for (const answer of [false, null, 'true', 1, undefined]) {
    assert.equal(warpToast(true, answer), 'Could not change Warp — the setting was not saved.', String(answer));
    assert.equal(warpToast(false, answer), 'Could not change Warp — the setting was not saved.', String(answer));
  }
});
