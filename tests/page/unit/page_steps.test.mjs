// The page tests find and press in one step in the page (press, pressOn, pressTwice and
// clickPaneRow of paths.mjs): a list, pane, thread or viewer is drawn anew on every event, so an
// element found first and pressed after can belong to a drawing the page has replaced ("Node is
// detached from document" on a loaded machine), or be a row the page no longer shows. This reads
// every page test file for the ways a handle to page content is kept between the find and the
// press.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { test } from 'node:test';

const here = new URL('../', import.meta.url);
const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs') || f === 'paths.mjs');

// What keeps a handle, each with why it is refused.
const KEPT = [
  [/\bevaluateHandle\(/, 'a handle made in the page and used after'],
  [/\.asElement\(/, 'a handle made in the page and used after'],
  [/\.\$\$\(/, 'handles to a list’s elements'],
  [/\bawait\s+[\w.]+\.click\(\s*(\)|\{)/, 'a click on a handle found before'],
  [/\)\)\s*\.click\(/, 'a click on a handle found before'],
  [/\bpress(?:Twice|On)?\([^,]+,\s*await\b/, 'a press of a handle found before'],
  // A page's click on anything but one of the page's fixed elements (a bare id) finds the element
  // first and then moves the mouse to where it was.
  [/\.click\(\s*(['"`])(?!#[A-Za-z][\w-]*\1)/, 'a mouse click on a drawn element found before'],
];

test('no page test keeps a handle to page content between finding it and pressing it', () => {
  const found = [];
  for (const file of files) {
    readFileSync(new URL(file, here), 'utf8')
      .split('\n')
      .forEach((line, i) => {
        for (const [pattern, why] of KEPT) if (pattern.test(line)) found.push(`${file}:${i + 1}: ${why}: ${line.trim()}`);
      });
  }
  assert.deepEqual(found, []);
});

test('the reading of page test files refuses each way of keeping a handle, and the one-step presses pass', () => {
  const refused = [
    "const el = (await page.evaluateHandle(() => document.querySelector('.x'))).asElement();",
    "const rows = await page.$$('#deviceList .device-row');",
    'await rowEl.click();',
    'await img.click({ count: 2 });',
    "await (await page.waitForSelector('#tx-hist-1 .tx-act button')).click();",
    "await pressTwice(page, await page.$('#mgrTrash'), 'question');",
    "await page.click('#paneA .fm-up');",
    'await a.click(`#tx-hist-${id} .tx-act button`);',
    "await A.page.click('[data-history-id=\"4\"]');",
  ];
  const passed = [
    "await page.click('#historyCurrentBtn');",
    "await pressOn(page, '#paneA .fm-up');",
    "await pressTwice(page, '#mgrTrash', 'question');",
    'await press(page, (id) => document.getElementById(id), [id]);',
    "[...b.querySelectorAll('.bubble-actions button')].find((x) => x.textContent === 'Send again').click();",
    "document.getElementById('nav-devices').click();",
  ];
  for (const line of refused) assert.ok(KEPT.some(([p]) => p.test(line)), `refused: ${line}`);
  for (const line of passed) assert.ok(!KEPT.some(([p]) => p.test(line)), `passed: ${line}`);
});
