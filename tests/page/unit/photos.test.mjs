import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  galleryPlaces, infoText, isMediaPath, isPhotoPath, mediaGroups, monthRows, sendLabel, sentToast, stepIndex, trashLabel,
} from '../../../ui/js/photos_rules.js';
import { BUTTON_STEP, ZoomState, zoomPercent } from '../../../ui/js/zoom.js';
import {
  breakLines, clickBox, cropRect, customSide, exportType, fitLayer, freeSlot, placeOverlay, resizeLayer, templateSlots, undoStack,
  wheelLayer, wheelOverlay,
} from '../../../ui/js/studio_rules.js';

const at = (y, m, d) => Math.floor(new Date(y, m - 1, d, 12).getTime() / 1000);

test('month headings come before the first photo of each month, in the order given', () => {
  const items = [at(2024, 3, 20), at(2024, 3, 2), at(2024, 1, 9), at(2023, 12, 31), at(2023, 12, 1)].map((t, i) => ({ name: `p${i}`, modified_at: t }));
  const rows = monthRows(items, 'en-US');
  assert.deepEqual(
    rows.map((r) => r.heading ?? r.index),
    ['March 2024', 0, 1, 'January 2024', 2, 'December 2023', 3, 4],
  );
});

test('photo and media extensions are matched on the path, in any case', () => {
  const cases = [
    ['/a/x.JPG', true, true], ['/a/x.jpeg', true, true], ['/a/x.heic', true, true], ['/a/x.bmp', true, true],
    ['/a/x.Mp4', false, true], ['/a/x.webm', false, true], ['/a/x.avi', false, true],
    ['/a/x.txt', false, false], ['/a/x.avif', false, false], ['/a/jpg', false, false], ['/a/x.jpg.zip', false, false],
  ];
  for (const [path, photo, media] of cases) {
    assert.equal(isPhotoPath(path), photo, path);
    assert.equal(isMediaPath(path), media, path);
  }
  const groups = [{ paths: ['/a.jpg', '/b.JPG'] }, { paths: ['/a.jpg', '/notes.txt'] }, { paths: ['/v.mov', '/w.mov'] }];
  assert.deepEqual(mediaGroups(groups), [groups[0], groups[2]]);
});

test('gallery texts count photos, originals and extras', () => {
  assert.equal(infoText(3, 'image'), '3 photos · newest first · click to view, Ctrl-click to select');
  assert.equal(infoText(0, 'video'), 'No videos in this folder (subfolders included). Try another root.');
  assert.equal(sendLabel(1), '⚡ Send 1 original');
  assert.equal(sendLabel(2), '⚡ Send 2 originals');
  assert.equal(trashLabel(1), '🗑 Trash 1 extra');
  assert.equal(trashLabel(2), '🗑 Trash 2 extras');
  assert.equal(sentToast(1, 'Ann', 'accepted'), '1 original → Ann: sending!');
  assert.equal(sentToast(0, 'Ann', 'declined by peer'), '0 originals → Ann: declined by peer');
  const places = [['Home', '/h'], ['Desktop', '/h/D'], ['Pictures', '/h/P']];
  assert.deepEqual(galleryPlaces(places), [['Home', '/h'], ['Pictures', '/h/P']]);
  assert.deepEqual(galleryPlaces([['Desktop', '/d']]), [['Desktop', '/d']]);
  assert.deepEqual(galleryPlaces(null), []);
  assert.deepEqual([stepIndex(2, 1, 3), stepIndex(0, -1, 3), stepIndex(1, 1, 3)], [0, 2, 2]);
});

test('the lightbox zoom steps by 1.18 on the wheel and 1.25 on its buttons, within 1..8', () => {
  const z = new ZoomState();
  for (let i = 0; i < 4; i += 1) z.wheel(-1);
  assert.equal(zoomPercent(z.scale), '194%');
  for (let i = 0; i < 30; i += 1) z.wheel(-1);
  assert.equal(z.scale, 8);
  z.pan(30, -10);
  assert.deepEqual([z.x, z.y], [30, -10]);
  for (let i = 0; i < 30; i += 1) z.wheel(1);
  assert.deepEqual([z.scale, z.x, z.y], [1, 0, 0]);
  z.pan(50, 50);
  assert.deepEqual([z.x, z.y], [0, 0]);
  z.pinch(100, 300);
  assert.equal(z.scale, 3);
  z.doubleClick();
  assert.equal(z.scale, 1);
  z.doubleClick();
  assert.equal(z.scale, 2);
  z.zoomBy(1 / BUTTON_STEP);
  assert.equal(zoomPercent(z.scale), '160%');
  z.reset();
  assert.deepEqual([z.scale, z.x, z.y], [1, 0, 0]);
});

test('template slots of a 1200 square have a gap of 14 and halves of 593', () => {
  assert.deepEqual(templateSlots(2, 1200, 1200), [
    { id: 0, x: 0, y: 0, w: 1200, h: 593 },
    { id: 1, x: 0, y: 607, w: 1200, h: 593 },
  ]);
  assert.deepEqual(templateSlots(3, 1200, 1200).slice(1), [
    { id: 1, x: 0, y: 607, w: 593, h: 593 },
    { id: 2, x: 607, y: 607, w: 593, h: 593 },
  ]);
  assert.deepEqual(templateSlots(4, 1200, 1200).map((s) => [s.x, s.y]), [[0, 0], [607, 0], [0, 607], [607, 607]]);
  assert.deepEqual(templateSlots(0, 1200, 1200), []);
  assert.deepEqual(templateSlots(5, 1200, 1200), []);
  const slots = templateSlots(3, 1200, 1200);
  assert.equal(freeSlot(slots, [{ slot: 0 }, { slot: 2 }]).id, 1);
  assert.equal(freeSlot(slots, [{ slot: 0 }, { slot: 1 }, { slot: 2 }]), null);
  // A 4000 × 3000 photo in the top slot: height-bound, centred.
  assert.deepEqual(fitLayer(4000, 3000, slots[0], 0), { x: (1200 - 593 * 4 / 3) / 2, y: 0, w: 593 * 4 / 3, h: 593, slot: 0 });
  assert.deepEqual(fitLayer(10, 10000, { x: 0, y: 0, w: 100, h: 100 }), { x: 38, y: 0, w: 24, h: 100, slot: null });
});

test('custom sizes clamp to 320..2400 and read blanks, zero and words as 1200', () => {
  const cases = [['100', 320], ['5000', 2400], ['', 1200], ['0', 1200], ['abc', 1200], [null, 1200], ['800', 800], ['-5', 320]];
  for (const [input, want] of cases) assert.equal(customSide(input), want, String(input));
});

test('crop needs 8 base px each way and rounds the region', () => {
  assert.equal(cropRect({ x0: 10, y0: 10, x1: 17.9, y1: 100 }), null);
  assert.deepEqual(cropRect({ x0: 50.4, y0: 60.6, x1: 10, y1: 10 }), { x: 10, y: 10, w: 40, h: 51 });
});

test('undo keeps 20 steps and a new step empties redo', () => {
  const s = undoStack();
  for (let i = 1; i <= 21; i += 1) s.push(i);
  assert.equal(s.undo.length, 20);
  assert.equal(s.undo[0], 2);
  assert.equal(s.back('now'), 21);
  assert.deepEqual(s.redo, ['now']);
  assert.equal(s.forward(21), 'now');
  s.back('x');
  s.push('new');
  assert.deepEqual(s.redo, []);
  const empty = undoStack();
  assert.equal(empty.back('p'), null);
  assert.equal(empty.forward('p'), null);
});

test('overlay and layer steps: half width at most, 1.06 and 0.94 per wheel step', () => {
  const o = placeOverlay(800, 400, 1200, 900);
  assert.deepEqual(o, { x: 300, y: 225, w: 600, h: 300 });
  assert.equal(wheelOverlay(o, -1).w, 636);
  assert.equal(wheelOverlay(o, 1).w, 564);
  assert.equal(wheelOverlay(o, -1).x, 300);
  assert.deepEqual(placeOverlay(200, 100, 1200, 900), { x: 300, y: 225, w: 200, h: 100 });
  const l = wheelLayer({ x: 100, y: 100, w: 100, h: 50 }, -1);
  assert.deepEqual([l.x, l.y, l.w, l.h].map((v) => +v.toFixed(2)), [97, 98.5, 106, 53]);
  assert.equal(resizeLayer({ x: 0, y: 0, w: 100, h: 50 }, -500).w, 8);
  assert.equal(resizeLayer({ x: 0, y: 0, w: 100, h: 50 }, 50).h, 75);
});

test('a click near the right edge makes a box that ends at that edge', () => {
  assert.deepEqual(clickBox(950, 100, 1000, 700), { x: 680, y: 100, w: 320, h: 100 });
  assert.deepEqual(clickBox(10, 680, 1000, 700), { x: 10, y: 600, w: 320, h: 100 });
  assert.deepEqual(clickBox(10, 10, 200, 30), { x: 10, y: 0, w: 190, h: 30 });
  assert.deepEqual(clickBox(150, 10, 200, 300), { x: 0, y: 10, w: 200, h: 100 });
});

test('lines break at words, inside long words, and keep empty paragraphs', () => {
  const measure = (s) => s.length * 10; // 10 px per character
  assert.deepEqual(breakLines('hello world again', 110, measure), ['hello world', 'again']);
  assert.deepEqual(breakLines('abcdefghijklmnop', 50, measure), ['abcde', 'fghij', 'klmno', 'p']);
  assert.deepEqual(breakLines('hi abcdefgh', 50, measure), ['hi', 'abcde', 'fgh']);
  assert.deepEqual(breakLines('a\n\nb   ', 100, measure), ['a', '', 'b']);
  assert.deepEqual(breakLines('one    two', 60, measure), ['one', 'two']);
  assert.deepEqual(breakLines('x', 1, measure), ['x']);
});

test('a save is PNG for a collage on a transparent background, finished or not, else JPEG', () => {
  const cases = [
    [{ width: 1200, height: 1200, background: 'transparent', template: 0 }, 'image/png'],
    [{ width: 1200, height: 1200, background: '#FFFFFF', template: 2 }, 'image/jpeg'],
    [{ width: 1200, height: 1200, background: '#000000', template: 0 }, 'image/jpeg'],
    [null, 'image/jpeg'], // a photo
    [undefined, 'image/jpeg'],
  ];
  for (const [save, type] of cases) assert.equal(exportType(save), type, JSON.stringify(save));
});
