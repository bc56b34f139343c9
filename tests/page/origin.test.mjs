// The app origin inside the running application: local files come back as passive content only,
// and the window shows the page itself and nothing else on its origin (every document there would
// hold the bridge to every command).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startApp, waitReady } from './app.mjs';

let app;
let page;
let dir;

// A 1 × 1 PNG.
const PNG = Buffer.from(
  '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360f8cf' +
    'c0f01f0005000201e2b2a4b40000000049454e44ae426082',
  'hex',
);
const ACTIVE_HTML = '<!doctype html><script>window.brindlecove.invoke("settings_set", { key: "ui.pwned", value: "1" });</script><p>local</p>';
const ACTIVE_SVG = '<svg xmlns="http://www.w3.org/2000/svg"><script>window.brindlecove.invoke("settings_set", { key: "ui.pwned", value: "1" });</script></svg>';

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'bc-origin-'));
  writeFileSync(path.join(dir, 'page.html'), ACTIVE_HTML);
  writeFileSync(path.join(dir, 'PAGE.HTM'), ACTIVE_HTML);
  writeFileSync(path.join(dir, 'drawing.svg'), ACTIVE_SVG);
  writeFileSync(path.join(dir, 'doc.xhtml'), ACTIVE_HTML);
  writeFileSync(path.join(dir, 'photo.png'), PNG);
  writeFileSync(path.join(dir, 'photo.JPG'), Buffer.from([0xff, 0xd8, 0xff, 0xd9]));
  writeFileSync(path.join(dir, 'memo.m4a'), Buffer.from('audio'));
  writeFileSync(path.join(dir, 'clip.webm'), Buffer.from('video'));
  writeFileSync(path.join(dir, 'notes.txt'), 'plain <b>text</b>');
  writeFileSync(path.join(dir, 'noext'), ACTIVE_HTML);
  app = await startApp();
  page = app.page;
  await waitReady(page);
});

after(async () => {
  await app?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// What the shell answers for a local file, read the way the page reads data.
const typeOf = (file) =>
  page.evaluate(
    (p) =>
      new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', window.brindlecove.convertFileSrc(p));
        xhr.onload = () => resolve({ status: xhr.status, type: xhr.getResponseHeader('content-type'), length: xhr.response.length });
        xhr.onerror = () => resolve({ status: 'error' });
        xhr.send();
      }),
    path.join(dir, file),
  );

test('local files are served with passive types only', async () => {
  const cases = [
    ['photo.png', 'image/png'],
    ['photo.JPG', 'image/jpeg'],
    ['memo.m4a', /^audio\//],
    ['clip.webm', 'video/webm'],
    ['page.html', 'application/octet-stream'],
    ['PAGE.HTM', 'application/octet-stream'],
    ['drawing.svg', 'application/octet-stream'],
    ['doc.xhtml', 'application/octet-stream'],
    ['notes.txt', 'application/octet-stream'],
    ['noext', 'application/octet-stream'],
  ];
  for (const [file, want] of cases) {
    const got = await typeOf(file);
    assert.equal(got.status, 200, file);
    assert.ok(got.length > 0, file);
    if (want instanceof RegExp) assert.match(got.type, want, file);
    else assert.equal(got.type, want, file);
  }
  // A picture still shows in the page.
  const loaded = await page.evaluate(
    (p) =>
      new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(-1);
        img.src = window.brindlecove.convertFileSrc(p);
      }),
    path.join(dir, 'photo.png'),
  );
  assert.equal(loaded, 1);
});

test('the window navigates to the page itself only', async () => {
  const start = page.url();
  assert.equal(start, 'app://localhost/index.html');
  const targets = [
    `app://localhost/local-file/${encodeURIComponent(path.join(dir, 'page.html'))}`,
    `app://localhost/local-file/${encodeURIComponent(path.join(dir, 'drawing.svg'))}`,
    'app://localhost/js/main.js',
    'app://localhost/style.css',
    'app://localhost/index.html?x=1',
    'app://localhost/nothing-here.html',
    'https://example.org/',
  ];
  for (const target of targets) {
    await page.evaluate(() => {
      window.__stayed = true;
    });
    await page.evaluate((t) => {
      location.href = t;
    }, target);
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(page.url(), start, target);
    assert.equal(await page.evaluate(() => window.__stayed === true && typeof window.brindlecove?.invoke), 'function', target);
  }
  // Reloading the page itself still works, and no local document ever got to call a command.
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  assert.equal(page.url(), start);
  assert.equal((await page.evaluate(() => window.brindlecove.invoke('settings_all', {})))['ui.pwned'], undefined);
});
