import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ago, errText, esc, fmt, leadingInt } from '../../../ui/js/format.js';

test('esc turns every markup character into its entity and any value into text', () => {
  const cases = [
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ["Tom & Jerry's", 'Tom &amp; Jerry&#39;s'],
    ['&amp;', '&amp;amp;'],
    [null, 'null'],
    [42, '42'],
    [1.5, '1.5'],
    ['plain', 'plain'],
  ];
  for (const [input, want] of cases) assert.equal(esc(input), want, `esc(${input})`);
});

test('fmt writes sizes in binary units with one decimal above bytes', () => {
  const cases = [
    [null, '?'],
    [undefined, '?'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1048524.8, '1024.0 KB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2 ** 50, '1024.0 TB'],
    [2 ** 60, '1048576.0 TB'],
  ];
  for (const [input, want] of cases) assert.equal(fmt(input), want, `fmt(${input})`);
});

test('ago rounds down and reads a future time as now', () => {
  const now = 1_700_000_000;
  const cases = [
    [now + 100, '0s ago'],
    [now, '0s ago'],
    [now - 59, '59s ago'],
    [now - 60, '1m ago'],
    [now - 3599, '59m ago'],
    [now - 3600, '1h ago'],
    [now - 86399, '23h ago'],
    [now - 86400, '1d ago'],
    [now - 86400 * 9 - 5, '9d ago'],
  ];
  for (const [input, want] of cases) assert.equal(ago(input, now), want, `ago(now-${now - input})`);
});

test('leadingInt takes the whole number at the start of a text', () => {
  const cases = [
    ['12', 12],
    ['  12abc', 12],
    ['-5', -5],
    ['+7', 7],
    ['12.7', 12],
    ['1e3', 1],
    ['abc', null],
    ['', null],
    ['- 5', null],
    [null, null],
  ];
  for (const [input, want] of cases) assert.equal(leadingInt(input), want, `leadingInt(${input})`);
});

test('errText says a system error in words, wherever it stands in the message', () => {
  const cases = [
    ['Read-only file system (os error 30)', 'the disk is read-only'],
    ['could not read /home/a/notes.txt: Not a directory (os error 20)', 'could not read /home/a/notes.txt: a part of the path is a file, not a folder'],
    ['no file browser could be started (the system said: No such file or directory (os error 2))', 'no file browser could be started (the system said: the file or folder is not there)'],
    ['creating inbox /d: No space left on device (os error 28)', 'creating inbox /d: the disk is full'],
    // A number without words of ours keeps the system's description, without the number.
    ['copy: Exec format error (os error 8)', 'copy: Exec format error'],
    ['recipient is offline', 'recipient is offline'],
  ];
  for (const [given, want] of cases) {
    assert.equal(errText(given), want, given);
    assert.equal(errText(new Error(given)), want, given);
  }
});
