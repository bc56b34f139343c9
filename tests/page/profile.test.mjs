// The web view's profile is a lasting one: what the page's engine keeps (its storage, the saved
// entries of form fields) is still there when the application starts again.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, test } from 'node:test';
import { makeRoot, startApp, waitReady } from './app.mjs';

const root = makeRoot();
after(() => rmSync(root, { recursive: true, force: true }));

test('page storage survives a restart of the application', async () => {
  const first = await startApp({}, { root });
  try {
    await waitReady(first.page);
    await first.page.evaluate(() => localStorage.setItem('bc-kept', 'still here'));
  } finally {
    await first.stop();
  }
  const second = await startApp({}, { root });
  try {
    await waitReady(second.page);
    assert.equal(await second.page.evaluate(() => localStorage.getItem('bc-kept')), 'still here');
  } finally {
    await second.stop();
  }
});
