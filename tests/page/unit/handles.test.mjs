import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanPublicHandle, handleShapeValid } from '../../../ui/js/handles.js';

test('cleanPublicHandle turns any text into a handle candidate', () => {
  const cases = [
    ['José Núñez', 'jose-nunez'],
    ['Zoë Ortiz', 'zoe-ortiz'],
    ['@@Ann Lee!', 'ann-lee-'],
    ['  _x', 'x'],
    ['ＡＢＣ１２３', 'abc123'],
    ['a'.repeat(40), 'a'.repeat(32)],
    ['under_score-ok', 'under_score-ok'],
    ['', ''],
  ];
  for (const [raw, want] of cases) assert.equal(cleanPublicHandle(raw), want, raw);
});

test('handleShapeValid accepts 3–32 of a–z 0–9 _ - starting alphanumeric', () => {
  const cases = [
    ['ab', false],
    ['abc', true],
    ['a-b_c', true],
    ['_abc', false],
    ['-abc', false],
    ['Abc', false],
    ['a'.repeat(32), true],
    ['a'.repeat(33), false],
    ['ab c', false],
    ['9lives', true],
  ];
  for (const [text, want] of cases) assert.equal(handleShapeValid(text), want, text);
});
