// The gallery's paths a user takes on the first day, in two running applications of one account
// and the fake service on loopback: sending originals from the person chooser, "Save & send"
// from the editor, video mode, "+ Folder", the editor's overlay tool and a transparent collage's
// export. A shows the gallery; B is the account's laptop and receives what A sends (its inbox
// takes offers once its wake listener is registered with the service). Each test opens the
// gallery on the folder it needs.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { invokeIn, makeRoot, recordToasts, showPage, startApp, waitReady, waitToastSeen, watchErrors } from './app.mjs';
import { padded, receivedFile, screens, waitFor, warmFeatures, toastCount, waitToastMatching, stopAndRemove, startWakingService, waitWakeListener, press } from './paths.mjs';

let fake;
let A;
let B;
let folder;
let edited;
const errors = [];

async function start(name) {
  const root = makeRoot();
  const picker = path.join(root, 'picker');
  writeFileSync(picker, 'null');
  const app = await startApp({ BRINDLECOVE_SERVER: fake.origin, BRINDLECOVE_DEVICE_NAME: name, BRINDLECOVE_TEST_PICKER_ANSWERS: picker }, { root });
  app.picker = picker;
  await app.page.setViewport({ width: 1280, height: 800 });
  await waitReady(app.page);
  await recordToasts(app.page);
  errors.push(watchErrors(app.page));
  return app;
}

// A picture drawn by the page's canvas: a field of one colour with a white top-left quarter.
async function drawn(type, width, height, colour) {
  const b64 = await A.page.evaluate(
    (t, w, hgt, c) => {
      const cv = document.createElement('canvas');
      cv.width = w;
      cv.height = hgt;
      const ctx = cv.getContext('2d');
      ctx.fillStyle = c;
      ctx.fillRect(0, 0, w, hgt);
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, w / 4, hgt / 4);
      return cv.toDataURL(t, 0.9).split(',')[1];
    },
    type,
    width,
    height,
    colour,
  );
  return Buffer.from(b64, 'base64');
}

// The pixels of a saved picture at the given points, as [r, g, b, a], read by the page.
function pixelsOf(file, points) {
  return A.page.evaluate(
    async (p, pts) => {
      const img = new Image();
      img.src = window.brindlecove.convertFileSrc(p);
      await img.decode();
      const cv = document.createElement('canvas');
      cv.width = img.naturalWidth;
      cv.height = img.naturalHeight;
      const ctx = cv.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return { size: [img.naturalWidth, img.naturalHeight], px: pts.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]) };
    },
    file,
    points,
  );
}

const at = (y, m, d) => Math.floor(new Date(y, m - 1, d, 12).getTime() / 1000);

before(async () => {
  // Offers the service wakes a device for are let through without a question.
  fake = await startWakingService();
  [A, B] = await Promise.all([start('Desk A'), start('Laptop B')]);
  await invokeIn(A.page, 'account_create', { handle: 'desk-photos' });
  const invite = await invokeIn(A.page, 'account_invite');
  await invokeIn(B.page, 'account_join', { payload: invite.payload });
  // A's list of the account's devices is what its profile said last: read it again.
  await invokeIn(A.page, 'account_profile');
  const bId = await invokeIn(B.page, 'device_id');
  await waitWakeListener(fake, bId, 'B');
  folder = path.join(A.env.HOME, 'Pictures', 'trip');
  edited = path.join(A.env.HOME, 'Pictures', 'Glassmeadow');
  mkdirSync(folder, { recursive: true });
  const files = [
    ['lake.jpg', await drawn('image/jpeg', 400, 300, '#2E6BEB'), at(2024, 5, 2)],
    ['forest.jpg', await drawn('image/jpeg', 300, 200, '#34C759'), at(2024, 4, 9)],
    ['dusk.png', await drawn('image/png', 200, 200, '#E0533D'), at(2024, 3, 1)],
  ];
  for (const [name, bytes, mtime] of files) {
    writeFileSync(path.join(folder, name), padded(bytes));
    utimesSync(path.join(folder, name), mtime, mtime);
  }
  // A short clip: the gallery tells videos by their extension, and leaves out clips under 256 KiB.
  writeFileSync(path.join(folder, 'waves.mp4'), Buffer.alloc(300000, 1));
  await warmFeatures(A.page, path.join(folder, 'dusk.png'));
});

after(async () => {
  await Promise.all([stopAndRemove(A), stopAndRemove(B)]);
  await fake?.stop();
});

async function showFolder(dir, count) {
  await showPage(A.page, 'photos');
  await A.page.waitForFunction(() => document.getElementById('pgInfo').textContent !== 'Loading…', { timeout: 15000 });
  await A.page.evaluate((d) => {
    const sel = document.getElementById('pgRoot');
    if (![...sel.options].some((o) => o.value === d)) sel.append(new Option(d, d));
    sel.value = d;
    sel.dispatchEvent(new Event('change'));
  }, dir);
  await A.page.waitForFunction((n) => document.querySelectorAll('#pgGrid .pg-cell').length === n && !document.getElementById('pgInfo').textContent.startsWith('Loading'), { timeout: 15000 }, count);
}

// Each test starts in photo mode, with no editor, lightbox or menu open.
beforeEach(async () => {
  await A.page.evaluate(() => {
    document.getElementById('studio')?.classList.remove('show');
    document.getElementById('lightbox')?.classList.remove('show');
    document.getElementById('ctxMenu')?.classList.remove('open');
    if (document.getElementById('pgVideos')?.textContent === '🖼️ Photos') document.getElementById('pgVideos').click();
  });
});

// Clicks the gallery's cell at `index`, or of the photo `name`, found and clicked in one step: the
// grid draws its cells anew as it loads and scrolls.
const cell = (index, how) => press(A.page, (i) => document.querySelector(`#pgGrid .pg-cell[data-index="${i}"]`), [index], how);
const cellNamed = (name, how) => press(A.page, (n) => [...document.querySelectorAll('#pgGrid .pg-cell')].find((c) => c.title === n) ?? null, [name], how);

async function chooseIn(menuText) {
  await A.page.waitForSelector('#ctxMenu.open button', { timeout: 15000 }).catch(async (e) => {
    throw new Error(`${e.message}; toasts: ${JSON.stringify(await A.page.evaluate(() => window.__toasts))}`);
  });
  const labels = await A.page.$$eval('#ctxMenu button', (bs) => bs.map((b) => b.textContent));
  assert.ok(labels.includes(menuText), JSON.stringify(labels));
  await A.page.evaluate((t) => [...document.querySelectorAll('#ctxMenu button')].find((b) => b.textContent === t).click(), menuText);
}

// Waits for B's "received" toast after `from` and gives the saved path from its row.
async function receivedOnB(from, name) {
  const said = await waitToastMatching(B.page, from, /received from Desk A$/, 90000);
  assert.equal(said, `"${name}" received from Desk A`);
  const meta = await (await B.page.waitForFunction((n) => document.querySelector(`[id="tx-in-${n}"] .tx-meta`)?.textContent, { timeout: 10000 }, name)).jsonValue();
  return meta.slice(meta.indexOf(' — saved to ') + ' — saved to '.length);
}

test('two selected photos go as originals to the device picked in the chooser', { timeout: 120000 }, async () => {
  await showFolder(folder, 3);
  await cellNamed('lake.jpg', { ctrl: true });
  await cellNamed('dusk.png');
  assert.equal(await A.page.$eval('#pgSend', (el) => el.textContent), '⚡ Send 2 originals');
  const fromA = await toastCount(A.page);
  const fromB = await toastCount(B.page);
  await A.page.click('#pgSend');
  // Laptop B, a paired device, is offered once: as a device, not again as a person.
  await A.page.waitForSelector('#ctxMenu.open button', { timeout: 15000 });
  const offered = await A.page.$$eval('#ctxMenu button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(offered.filter((t) => t.endsWith(' Laptop B')), ['💻 Laptop B']);
  await chooseIn('💻 Laptop B');
  assert.equal(await waitToastMatching(A.page, fromA, /./, 60000), '2 originals → Laptop B: sending!');
  assert.equal(await A.page.$eval('#pgSend', (el) => el.hidden), true);
  assert.equal(await A.page.$$eval('#pgGrid .pg-cell.sel', (els) => els.length), 0);
  const said = await waitToastMatching(B.page, fromB, /received from Desk A$/, 90000);
  const name = said.slice(1, said.indexOf('" received'));
  const meta = await (await B.page.waitForFunction((n) => document.querySelector(`[id="tx-in-${n}"] .tx-meta`)?.textContent, { timeout: 10000 }, name)).jsonValue();
  const saved = meta.slice(meta.indexOf(' — saved to ') + ' — saved to '.length);
  // The originals, byte for byte.
  const found = statSync(saved).isDirectory() ? readdirSync(saved).sort() : [path.basename(saved)];
  assert.deepEqual(found, ['dusk.png', 'lake.jpg']);
  for (const n of found) assert.ok(readFileSync(path.join(saved, n)).equals(readFileSync(path.join(folder, n))), n);
});

// A send that fails says what failed: here the photo went from the disk after it was shown.
test('a photo removed before it is sent says why the send failed', { timeout: 120000 }, async () => {
  const gone = path.join(A.env.HOME, 'Pictures', 'gone');
  mkdirSync(gone, { recursive: true });
  writeFileSync(path.join(gone, 'brief.jpg'), padded(await drawn('image/jpeg', 120, 90, '#8E44AD')));
  await showFolder(gone, 1);
  await cellNamed('brief.jpg', { ctrl: true });
  rmSync(path.join(gone, 'brief.jpg'));
  const fromA = await toastCount(A.page);
  await A.page.click('#pgSend');
  await chooseIn('⚡ Send original');
  await A.page.waitForFunction(() => [...document.querySelectorAll('#ctxMenu.open button')].some((b) => b.textContent === '💻 Laptop B'), { timeout: 15000 });
  await chooseIn('💻 Laptop B');
  const said = await waitToastMatching(A.page, fromA, /./, 60000);
  assert.equal(said, `Could not send to Laptop B: not found: ${path.join(gone, 'brief.jpg')}`);
});

test('"Save & send" saves the edited copy and sends that copy to the device picked', { timeout: 120000 }, async () => {
  await showFolder(folder, 3);
  await cellNamed('forest.jpg');
  await A.page.waitForSelector('#lightbox.show');
  await A.page.click('#lbEdit');
  await A.page.waitForSelector('#studio.show');
  await A.page.waitForFunction(() => document.getElementById('stCanvas').width === 300);
  await A.page.click('#stRotate');
  const fromA = await toastCount(A.page);
  const fromB = await toastCount(B.page);
  await A.page.click('#stSend');
  await chooseIn('💻 Laptop B');
  assert.equal(await waitToastMatching(A.page, fromA, /→ Laptop B/, 60000), '1 original → Laptop B: sending!');
  assert.equal(await A.page.$eval('#studio', (el) => el.classList.contains('show')), false);
  const copies = readdirSync(edited).filter((n) => n.startsWith('forest (edited'));
  assert.equal(copies.length, 1, JSON.stringify(copies));
  const saved = await receivedOnB(fromB, copies[0]);
  assert.ok(readFileSync(receivedFile(saved, copies[0])).equals(readFileSync(path.join(edited, copies[0]))));
  const { size } = await pixelsOf(path.join(edited, copies[0]), []);
  assert.deepEqual(size, [200, 300]);
  // The source was never written.
  assert.ok(readFileSync(path.join(folder, 'forest.jpg')).length >= 64 * 1024);
});

test('video mode lists the clips, selects without opening the lightbox, and goes back to photos', async () => {
  await showFolder(folder, 3);
  await A.page.click('#pgVideos');
  await A.page.waitForFunction(() => document.querySelectorAll('#pgGrid .pg-cell').length === 1 && document.getElementById('pgInfo').textContent !== 'Loading…', { timeout: 15000 });
  const seen = await A.page.evaluate(() => ({
    button: document.getElementById('pgVideos').textContent,
    info: document.getElementById('pgInfo').textContent,
    caption: document.querySelector('#pgGrid .pg-cap').textContent,
    icon: document.querySelector('#pgGrid .pg-video')?.textContent,
    images: document.querySelectorAll('#pgGrid img').length,
  }));
  assert.deepEqual(seen, { button: '🖼️ Photos', info: '1 videos · newest first · click to view, Ctrl-click to select', caption: 'waves.mp4', icon: '🎬', images: 0 });
  await screens(A, 'photos-videos');
  await cell(0);
  assert.equal(await A.page.$eval('#lightbox', (el) => el.classList.contains('show')), false);
  await cell(0, { ctrl: true });
  assert.equal(await A.page.$eval('#pgSend', (el) => el.textContent), '⚡ Send 1 original');
  await A.page.click('#pgVideos');
  await A.page.waitForFunction(() => document.querySelectorAll('#pgGrid .pg-cell').length === 3, { timeout: 15000 });
  assert.equal(await A.page.$eval('#pgVideos', (el) => el.textContent), '🎬 Videos');
});

test('"+ Folder" adds the picked folder to the selector and shows its photos', async () => {
  const other = path.join(A.env.HOME, 'Camera roll');
  mkdirSync(other, { recursive: true });
  writeFileSync(path.join(other, 'harbour.jpg'), padded(await drawn('image/jpeg', 320, 240, '#888888')));
  await showFolder(folder, 3);
  writeFileSync(A.picker, JSON.stringify([other]));
  await A.page.click('#pgAddRoot');
  await A.page.waitForFunction((d) => document.getElementById('pgRoot').value === d, { timeout: 15000 }, other);
  await A.page.waitForFunction(() => [...document.querySelectorAll('#pgGrid .pg-cell')].map((c) => c.title).join() === 'harbour.jpg', { timeout: 15000 });
  assert.equal(await A.page.$eval('#pgRoot', (el) => el.selectedOptions[0].textContent), 'Camera roll');
  assert.equal(await A.page.$eval('#pgInfo', (el) => el.textContent), '1 photos · newest first · click to view, Ctrl-click to select');
  // A cancelled dialog changes nothing.
  writeFileSync(A.picker, 'null');
  const options = await A.page.$$eval('#pgRoot option', (els) => els.length);
  await A.page.click('#pgAddRoot');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await A.page.$$eval('#pgRoot option', (els) => els.length), options);
  await screens(A, 'photos-added-folder');
});

test('the overlay tool places a picked picture, moves it by dragging, and Apply bakes it into the saved copy', async () => {
  const stamp = path.join(A.env.HOME, 'stamp.png');
  writeFileSync(stamp, await drawn('image/png', 80, 80, '#FF00FF'));
  await showFolder(folder, 3);
  await cellNamed('lake.jpg');
  await A.page.waitForSelector('#lightbox.show');
  await A.page.click('#lbEdit');
  await A.page.waitForFunction(() => document.getElementById('studio').classList.contains('show') && document.getElementById('stCanvas').width === 400, { timeout: 10000 });
  writeFileSync(A.picker, JSON.stringify([stamp]));
  await A.page.click('#stOverlay');
  await A.page.waitForFunction(() => [...document.querySelectorAll('#stOpts button')].some((b) => b.textContent === 'Apply overlay'), { timeout: 10000 });
  assert.match(await A.page.$eval('#stOpts', (el) => el.textContent), /^Drag to move · scroll to resize/);
  // Placed at a quarter of the canvas: (100, 75), 80 × 80. Drag it 100 canvas px right.
  const r = await (await A.page.$('#stCanvas')).boundingBox();
  const k = r.width / 400;
  await A.page.mouse.move(r.x + 140 * k, r.y + 115 * k);
  await A.page.mouse.down();
  await A.page.mouse.move(r.x + 240 * k, r.y + 115 * k, { steps: 4 });
  await A.page.mouse.up();
  await screens(A, 'editor-overlay');
  await A.page.evaluate(() => [...document.querySelectorAll('#stOpts button')].find((b) => b.textContent === 'Apply overlay').click());
  const before = readdirSync(edited).length;
  await A.page.click('#stSave');
  await waitToastSeen(A.page, 'Saved → lake (edited).jpg');
  assert.equal(readdirSync(edited).length, before + 1);
  // The overlay's magenta (past its white corner) sits where it was dragged to; where it was first
  // placed the lake's blue shows again.
  const { px } = await pixelsOf(path.join(edited, 'lake (edited).jpg'), [[260, 135], [140, 135]]);
  const [moved, left] = px;
  assert.ok(moved[0] > 200 && moved[1] < 60 && moved[2] > 200, `moved overlay pixel ${moved}`);
  assert.ok(left[0] < 90 && left[2] > 180, `lake pixel ${left}`);
  await A.page.click('#stCancel');
});

test('a transparent collage finished with "Finish layout" is saved as a PNG with its background transparent', async () => {
  await showFolder(folder, 3);
  await cellNamed('lake.jpg', { ctrl: true });
  await cellNamed('forest.jpg');
  await A.page.click('#pgCollage');
  await chooseIn('Template · 2 photos');
  await A.page.waitForFunction(() => document.getElementById('studio').classList.contains('show') && document.getElementById('stCanvas').width === 1200, { timeout: 10000 });
  const option = (t) => A.page.evaluate((text) => [...document.querySelectorAll('#stOpts button')].find((b) => b.textContent === text).click(), t);
  await option('Transparent');
  await option('Finish layout');
  await waitToastSeen(A.page, 'Layout finished — text and other tools are ready.');
  await screens(A, 'editor-collage-transparent');
  const from = await toastCount(A.page);
  await A.page.click('#stSave');
  const said = await waitToastMatching(A.page, from, /^Saved → /, 15000);
  assert.match(said, /^Saved → collage \(edited( \d+)?\)\.png$/);
  const file = path.join(edited, said.slice('Saved → '.length));
  assert.ok(existsSync(file));
  assert.ok(readFileSync(file).subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), 'PNG bytes');
  // Between the two frames and beside the fitted photos the background is see-through.
  const { px } = await pixelsOf(file, [[600, 600], [5, 300]]);
  for (const p of px) assert.equal(p[3], 0, `background pixel ${p}`);
  await A.page.click('#stCancel');
  assert.deepEqual(errors.flat(), []);
});
