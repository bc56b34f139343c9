// The photo gallery, its lightbox and the photo editor inside the running application, on a
// folder of JPEG and PNG files made for the run (drawn by the page's own canvas, written by node).
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { startApp, waitReady, watchErrors } from './app.mjs';
import { press, pressTwice } from './paths.mjs';

const SHOTS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS ?? '';

let app;
let page;
let folder;
let edited;
let items; // FmEntry records of the fixture folder, newest first

const day = 86400;
const at = (y, m, d) => Math.floor(new Date(y, m - 1, d, 12).getTime() / 1000);

// A picture drawn by the page: a coloured field with a white square in its top-left corner, so
// orientation shows in the pixels.
function drawn(type, w, hgt, colour) {
  return page.evaluate(
    (t, width, height, c) => {
      const cv = document.createElement('canvas');
      cv.width = width;
      cv.height = height;
      const ctx = cv.getContext('2d');
      ctx.fillStyle = c;
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, width / 4, height / 4);
      return cv.toDataURL(t, 0.9).split(',')[1];
    },
    type,
    w,
    hgt,
    colour,
  ).then((b64) => padded(Buffer.from(b64, 'base64')));
}

// The gallery leaves out pictures too small to be photos (the file rules take them for interface
// assets), so each fixture is padded past that size; decoders ignore what follows the image.
function padded(bytes) {
  const size = 64 * 1024;
  return bytes.length >= size ? bytes : Buffer.concat([bytes, Buffer.alloc(size - bytes.length)]);
}

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(bytes) {
  let i = 2;
  while (i < bytes.length) {
    const marker = bytes[i + 1];
    const len = bytes.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc3) return { w: bytes.readUInt16BE(i + 7), h: bytes.readUInt16BE(i + 5) };
    i += 2 + len;
  }
  return null;
}

function entry(file, mtime) {
  const p = path.join(folder, file);
  return { name: file, path: p, is_dir: false, size: readFileSync(p).length, modified_at: mtime, kind: 'image' };
}

// Resident memory in KiB of a process and all its descendants.
function treeRss(pid) {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss='], { encoding: 'utf8' })
    .trim().split('\n').map((l) => l.trim().split(/\s+/).map(Number));
  const wanted = new Set([pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [p, pp] of rows) if (wanted.has(pp) && !wanted.has(p)) { wanted.add(p); grew = true; }
  }
  return rows.filter(([p]) => wanted.has(p)).reduce((sum, [, , rss]) => sum + rss, 0);
}

async function showPhotos() {
  await page.evaluate(() => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById('nav-photos').click();
  });
  await page.waitForSelector('#page-photos.active');
}

// The grid of the fixture folder, through fm_category as the folder selector loads it.
async function loadGrid(list = items) {
  await page.waitForFunction(() => document.getElementById('pgInfo').textContent !== 'Loading…');
  await page.evaluate((dir) => {
    const sel = document.getElementById('pgRoot');
    sel.append(Object.assign(document.createElement('option'), { value: dir, textContent: 'trip' }));
    sel.value = dir;
    sel.dispatchEvent(new Event('change'));
  }, folder);
  await page.waitForFunction((n) => document.querySelectorAll('#pgGrid .pg-cell').length === n, { timeout: 10000 }, list.length);
}

async function waitToast(message) {
  await page.waitForFunction((m) => {
    const t = document.getElementById('toast');
    return t.classList.contains('show') && t.textContent === m;
  }, { timeout: 8000 }, message);
}

const shot = async (name) => {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
};

before(async () => {
  app = await startApp();
  page = app.page;
  await page.setViewport({ width: 1200, height: 800 });
  await waitReady(page);
  folder = path.join(app.env.HOME, 'Pictures', 'trip');
  edited = path.join(app.env.HOME, 'Pictures', 'Glassmeadow');
  mkdirSync(folder, { recursive: true });
  const files = [
    ['beach.jpg', await drawn('image/jpeg', 400, 300, '#2E6BEB'), at(2024, 3, 20)],
    ['100% #1 <b>x.jpg', await drawn('image/jpeg', 320, 240, '#E0533D'), at(2024, 3, 2)],
    ['hills.png', await drawn('image/png', 200, 100, '#34C759'), at(2024, 1, 9)],
    ['night.jpg', await drawn('image/jpeg', 300, 300, '#222244'), at(2023, 12, 31)],
  ];
  for (const [name, bytes, mtime] of files) {
    writeFileSync(path.join(folder, name), bytes);
    utimesSync(path.join(folder, name), mtime, mtime);
  }
  copyFileSync(path.join(folder, 'beach.jpg'), path.join(folder, 'beach copy.jpg'));
  utimesSync(path.join(folder, 'beach copy.jpg'), at(2023, 12, 1), at(2023, 12, 1));
  items = [
    entry('beach.jpg', at(2024, 3, 20)),
    entry('100% #1 <b>x.jpg', at(2024, 3, 2)),
    entry('hills.png', at(2024, 1, 9)),
    entry('night.jpg', at(2023, 12, 31)),
    entry('beach copy.jpg', at(2023, 12, 1)),
  ];
  await showPhotos();
  await loadGrid();
});

after(async () => {
  await app?.stop();
});

// Clicks the gallery's cell at `index`, found and clicked in one step: the grid draws its cells
// anew as it loads and scrolls.
const cell = (index, how) => press(page, (i) => document.querySelector(`#pgGrid .pg-cell[data-index="${i}"]`), [index], how);

test('the grid shows month headings newest first, names as text and encoded picture sources', async () => {
  const grid = await page.evaluate(() =>
    [...document.getElementById('pgGrid').children].map((el) =>
      el.classList.contains('pg-month') ? `# ${el.textContent}` : el.querySelector('.pg-cap').textContent),
  );
  assert.deepEqual(grid, [
    '# March 2024', 'beach.jpg', '100% #1 <b>x.jpg',
    '# January 2024', 'hills.png',
    '# December 2023', 'night.jpg', 'beach copy.jpg',
  ]);
  await page.waitForFunction(() => [...document.querySelectorAll('#pgGrid img')].every((i) => i.complete && i.naturalWidth > 0), { timeout: 10000 });
  const odd = await page.$eval('#pgGrid .pg-cell[data-index="1"]', (el) => ({
    bold: el.querySelectorAll('b').length,
    title: el.title,
    src: el.querySelector('img').getAttribute('src'),
  }));
  assert.equal(odd.bold, 0);
  assert.equal(odd.title, '100% #1 <b>x.jpg');
  assert.equal(odd.src, `app://localhost/local-file/${encodeURIComponent(items[1].path)}`);
  assert.match(await page.$eval('#pgInfo', (el) => el.textContent), /^5 photos · newest first/);
  await shot('gallery');
});

test('the lightbox steps with wrap-around, zooms and runs the slideshow', async () => {
  const meta = () => page.$eval('#lbMeta', (el) => el.textContent);
  const zoomText = () => page.$eval('#lbZoomReset', (el) => el.textContent);
  await cell(4);
  await page.waitForSelector('#lightbox.show');
  assert.match(await meta(), /^beach copy\.jpg · .* · 5\/5$/);
  await page.click('#lbNext');
  assert.match(await meta(), /^beach\.jpg · .* · 1\/5$/);
  await page.keyboard.press('ArrowLeft');
  assert.match(await meta(), /· 5\/5$/);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.match(await meta(), /^100% #1 <b>x\.jpg · .* · 2\/5$/);

  await page.click('#lbZoomIn');
  assert.equal(await zoomText(), '125%');
  await page.click('#lbZoomReset');
  assert.equal(await zoomText(), '100%');
  const box = await (await page.$('#lbImg')).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 4; i += 1) await page.mouse.wheel({ deltaY: -100 });
  await page.waitForFunction(() => document.getElementById('lbZoomReset').textContent === '194%');
  await page.click('#lbZoomReset');
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { clickCount: 2 });
  await page.waitForFunction(() => document.getElementById('lbZoomReset').textContent === '200%');
  await shot('viewer');
  await page.click('#lbZoomOut');
  assert.equal(await zoomText(), '160%');
  // Showing another picture resets the zoom.
  await page.click('#lbNext');
  assert.equal(await zoomText(), '100%');

  await page.click('#lbPlay');
  assert.equal(await page.$eval('#lbPlay', (el) => el.textContent), '⏸');
  await page.waitForFunction(() => / 4\/5$/.test(document.getElementById('lbMeta').textContent), { timeout: 5000 });
  await page.click('#lbPrev');
  assert.equal(await page.$eval('#lbPlay', (el) => el.textContent), '▶');
  assert.match(await meta(), / 3\/5$/);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#lightbox', (el) => el.classList.contains('show')), false);
});

test('selection: Ctrl-click selects, then plain clicks add, and the button counts originals', async () => {
  await cell(0, { ctrl: true });
  assert.equal(await page.$eval('#pgSend', (el) => (el.hidden ? '' : el.textContent)), '⚡ Send 1 original');
  await cell(2);
  assert.equal(await page.$eval('#pgSend', (el) => el.textContent), '⚡ Send 2 originals');
  assert.equal(await page.$eval('#lightbox', (el) => el.classList.contains('show')), false);
  // One photo selected offers editing first.
  await cell(2);
  await page.click('#pgSend');
  await page.waitForSelector('#ctxMenu.open');
  assert.deepEqual(await page.$$eval('#ctxMenu button', (bs) => bs.map((b) => b.textContent)), ['✏ Edit first, then send', '⚡ Send original']);
  await page.click('#pgInfo');
});

test('duplicates: one copy kept, the extras preselected and moved to the trash', async () => {
  await page.click('#pgDups');
  await page.waitForFunction(() => /duplicate group/.test(document.getElementById('pgInfo').textContent), { timeout: 15000 });
  const caps = await page.$$eval('#pgGrid .pg-cell .pg-cap', (cs) => cs.map((c) => c.textContent));
  assert.equal(caps.length, 2);
  assert.match(caps[0], /^✓ keep · beach( copy)?\.jpg$/);
  assert.match(caps[1], /^extra · beach( copy)?\.jpg$/);
  assert.equal(await page.$eval('#pgSend', (el) => el.textContent), '🗑 Trash 1 extra');
  await pressTwice(page, '#pgSend', 'Move 1 duplicate(s) to the OS trash (recoverable) — click again to confirm.');
  await waitToast('1 duplicate(s) → trash.');
  assert.equal(readdirSync(folder).filter((n) => n.startsWith('beach')).length, 1);
  // Either copy may be the one kept; the editor tests below open beach.jpg as the newest picture.
  if (!existsSync(path.join(folder, 'beach.jpg'))) {
    renameSync(path.join(folder, 'beach copy.jpg'), path.join(folder, 'beach.jpg'));
    utimesSync(path.join(folder, 'beach.jpg'), at(2024, 3, 20), at(2024, 3, 20));
  }
});

test('a failed reload after the duplicates view leaves the grid, its mode and its folder as they were', async () => {
  const twins = path.join(app.env.HOME, 'Pictures', 'twins');
  mkdirSync(twins, { recursive: true });
  const bytes = await drawn('image/jpeg', 240, 180, '#AA66CC');
  writeFileSync(path.join(twins, 'left.jpg'), bytes);
  writeFileSync(path.join(twins, 'right.jpg'), bytes);
  const choose = (value, announce) => page.evaluate((v, a) => {
    const sel = document.getElementById('pgRoot');
    if (![...sel.options].some((o) => o.value === v)) sel.append(Object.assign(document.createElement('option'), { value: v, textContent: 'twins' }));
    sel.value = v;
    if (a) sel.dispatchEvent(new Event('change'));
  }, value, announce);
  await choose(twins, true);
  await page.waitForFunction(() => document.querySelectorAll('#pgGrid .pg-cell').length === 2, { timeout: 10000 });
  await page.click('#pgDups');
  await page.waitForFunction(() => /duplicate group/.test(document.getElementById('pgInfo').textContent), { timeout: 15000 });
  const view = () => page.evaluate(async () => {
    const { pg } = await import('./js/photos_page.js');
    return {
      dups: pg.dups,
      mode: pg.mode,
      selected: pg.sel.length,
      root: document.getElementById('pgRoot').value,
      caps: [...document.querySelectorAll('#pgGrid .pg-cap')].map((c) => c.textContent),
      info: document.getElementById('pgInfo').textContent,
      send: document.getElementById('pgSend').hidden ? null : document.getElementById('pgSend').textContent,
      videos: document.getElementById('pgVideos').textContent,
    };
  });
  const shown = await view();
  assert.equal(shown.dups, true);
  assert.equal(shown.send, '🗑 Trash 1 extra');
  // A folder the program refuses to read (a NUL in its path) makes the reload fail.
  const refused = `${twins}\u0000x`;
  await choose(refused, true);
  await page.waitForFunction(() => /^Could not load the photos: /.test(document.getElementById('toast').textContent), { timeout: 8000 });
  assert.deepEqual(await view(), shown);
  // So does switching to videos there: the grid stays on photos.
  await choose(refused, false);
  await page.click('#pgVideos');
  await page.waitForFunction(() => document.getElementById('pgInfo').textContent !== 'Loading…');
  assert.deepEqual({ ...(await view()), root: twins }, shown);
  await page.evaluate((v) => [...document.getElementById('pgRoot').options].find((o) => o.value === v)?.remove(), refused);
});

test('editor: rotate then Save copy writes a copy with swapped sides; a second save is "(edited 2)"', async () => {
  const errors = watchErrors(page);
  await loadGrid(items.filter((i) => existsSync(i.path)));
  await cell(0);
  await page.waitForSelector('#lightbox.show');
  await page.click('#lbEdit');
  await page.waitForSelector('#studio.show');
  await page.waitForFunction(() => document.getElementById('stCanvas').width === 400);
  await page.click('#stRotate');
  assert.deepEqual(await page.$eval('#stCanvas', (c) => [c.width, c.height]), [300, 400]);
  await shot('editor');
  await page.click('#stSave');
  await waitToast('Saved → beach (edited).jpg');
  const first = readFileSync(path.join(edited, 'beach (edited).jpg'));
  assert.deepEqual(jpegSize(first), { w: 300, h: 400 });
  await page.click('#stSave');
  await waitToast('Saved → beach (edited 2).jpg');
  assert.ok(existsSync(path.join(edited, 'beach (edited 2).jpg')));
  // The toast stands clear of the editor's buttons, in a usual window and in a narrow one.
  for (const [width, height] of [[1280, 800], [720, 520]]) {
    await page.setViewport({ width, height });
    const overlap = await page.evaluate(() => {
      const t = document.getElementById('toast').getBoundingClientRect();
      return ['stCancel', 'stSave', 'stSend'].filter((id) => {
        const b = document.getElementById(id).getBoundingClientRect();
        return t.left < b.right && b.left < t.right && t.top < b.bottom && b.top < t.bottom;
      });
    });
    assert.deepEqual(overlap, [], `the toast covers ${overlap} at ${width}×${height}`);
    await shot(`editor-toast-${width}x${height}`);
  }
  await page.setViewport({ width: 1200, height: 800 });
  // Undo turns it back; the source file was never written.
  await page.click('#stUndo');
  await page.waitForFunction(() => document.getElementById('stCanvas').width === 400);
  assert.deepEqual(jpegSize(readFileSync(path.join(folder, 'beach.jpg'))), { w: 400, h: 300 });
  await page.click('#stCancel');
  assert.deepEqual(errors, []);
});

test('a three-photo template with two photos exports without its dashed frames', async () => {
  await cell(0, { ctrl: true });
  await cell(2);
  await page.click('#pgCollage');
  await page.waitForSelector('#ctxMenu.open');
  await page.evaluate(() => [...document.querySelectorAll('#ctxMenu button')].find((b) => b.textContent === 'Template · 3 photos').click());
  await page.waitForSelector('#studio.show');
  await page.waitForFunction(() => document.getElementById('stCanvas').width === 1200);
  // Slot 2 (bottom right) is empty: the visible canvas draws its dashed frame from its corner.
  const frame = await page.evaluate(() => {
    const ctx = document.getElementById('stCanvas').getContext('2d');
    return [[612, 607], [607, 612]].map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data].slice(0, 3));
  });
  for (const [r, g, b] of frame) {
    assert.ok(Math.abs(r - 0x8f) < 12 && Math.abs(g - 0xa3) < 12 && Math.abs(b - 0xb8) < 12, `frame pixel ${r},${g},${b}`);
  }
  assert.equal(await page.evaluate(async () => (await import('./js/studio.js')).St.layers.length), 2);
  await shot('collage');
  await page.click('#stSave');
  await waitToast('Saved → collage (edited).jpg');
  const saved = path.join(edited, 'collage (edited).jpg');
  assert.deepEqual(jpegSize(readFileSync(saved)), { w: 1200, h: 1200 });
  // In the saved copy the empty slot is plain white: no "+" and no frame line.
  const pixels = await page.evaluate(async (p) => {
    const img = new Image();
    img.src = window.brindlecove.convertFileSrc(p);
    await img.decode();
    const cv = document.createElement('canvas');
    cv.width = img.naturalWidth;
    cv.height = img.naturalHeight;
    const ctx = cv.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return [[903, 903], [612, 607], [607, 612]].map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data].slice(0, 3));
  }, saved);
  for (const px of pixels) assert.ok(px.every((v) => v > 245), `pixel ${px}`);
  await page.click('#stCancel');
});

test('a collage on a transparent background finished with "Finish layout" is saved as a PNG that keeps its transparency', async () => {
  await loadGrid(items.filter((i) => existsSync(i.path)));
  await cell(0, { ctrl: true });
  await page.click('#pgCollage');
  await page.waitForSelector('#ctxMenu.open');
  await page.evaluate(() => [...document.querySelectorAll('#ctxMenu button')].find((b) => b.textContent === 'Blank · Square').click());
  await page.waitForSelector('#studio.show');
  await page.waitForFunction(async () => (await import('./js/studio.js')).St.layers.length === 1);
  const option = (text) => page.evaluate((t) => [...document.querySelectorAll('#stOpts button')].find((b) => b.textContent === t).click(), text);
  await option('Transparent');
  await option('Finish layout');
  await page.waitForFunction(async () => {
    const { St } = await import('./js/studio.js');
    return !St.collage && St.layers.length === 0;
  });
  await page.click('#stSave');
  await page.waitForFunction(() => /^Saved → collage \(edited( \d+)?\)\.png$/.test(document.getElementById('toast').textContent), { timeout: 8000 });
  const name = (await page.$eval('#toast', (el) => el.textContent)).slice('Saved → '.length);
  const saved = path.join(edited, name);
  assert.deepEqual([...readFileSync(saved).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // The corner, outside the photo (placed in the middle), stays see-through; the middle is the photo.
  const pixels = await page.evaluate(async (p) => {
    const img = new Image();
    img.src = window.brindlecove.convertFileSrc(p);
    await img.decode();
    const cv = document.createElement('canvas');
    cv.width = img.naturalWidth;
    cv.height = img.naturalHeight;
    const ctx = cv.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return { size: [cv.width, cv.height], corner: [...ctx.getImageData(10, 10, 1, 1).data], middle: [...ctx.getImageData(600, 600, 1, 1).data] };
  }, saved);
  assert.deepEqual(pixels.size, [1200, 1200]);
  assert.equal(pixels.corner[3], 0, `corner ${pixels.corner}`);
  assert.equal(pixels.middle[3], 255, `middle ${pixels.middle}`);
  await page.click('#stCancel');
});

test('2,000 photos: the first screen comes quickly and not every picture is loaded at once', async () => {
  const big = path.join(app.env.HOME, 'Pictures', 'many');
  mkdirSync(big, { recursive: true });
  const small = await drawn('image/jpeg', 160, 120, '#888');
  const many = [];
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < 2000; i += 1) {
    const name = `img_${String(i).padStart(4, '0')}.jpg`;
    writeFileSync(path.join(big, name), small);
    many.push({ name, path: path.join(big, name), is_dir: false, size: small.length, modified_at: now - i * day, kind: 'image' });
  }
  const figures = await page.evaluate(async (l) => {
    const mod = await import('./js/photos_page.js');
    const t0 = performance.now();
    mod.pgRender(l);
    const firstRow = [...document.querySelectorAll('#pgGrid img')].slice(0, 6);
    while (!firstRow.every((i) => i.naturalWidth > 0)) await new Promise((r) => requestAnimationFrame(r));
    const firstScreen = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 1500));
    const loaded = [...document.querySelectorAll('#pgGrid img')].filter((i) => i.complete && i.naturalWidth > 0).length;
    const grid = document.getElementById('pgGrid');
    grid.scrollTop = grid.scrollHeight / 2;
    await new Promise((r) => setTimeout(r, 1500));
    const afterScroll = [...document.querySelectorAll('#pgGrid img')].filter((i) => i.complete && i.naturalWidth > 0).length;
    return { firstScreen, loaded, afterScroll, heap: performance.memory?.usedJSHeapSize ?? null, cells: document.querySelectorAll('#pgGrid .pg-cell').length };
  }, many);
  console.log(`2,000 photos: first screen ${figures.firstScreen.toFixed(0)} ms; ${figures.loaded} pictures loaded before scrolling, ${figures.afterScroll} after one scroll; JS heap ${(figures.heap / 1048576).toFixed(1)} MiB; application ${(treeRss(app.pid) / 1024).toFixed(0)} MiB resident across its processes`);
  assert.equal(figures.cells, 2000);
  assert.ok(figures.loaded < 2000 / 2, `loaded ${figures.loaded}`);
  assert.ok(figures.afterScroll > figures.loaded);
});

test('editor: twenty-one strokes keep twenty undo steps; a click near the right edge makes a box ending there', async () => {
  await page.evaluate(async (p) => {
    const st = await import('./js/studio.js');
    st.St.srcPath = p;
    await st.stOpen(p, 'night.jpg');
  }, items[3].path);
  await page.waitForSelector('#studio.show');
  const r = await (await page.$('#stCanvas')).boundingBox();
  for (let i = 0; i < 21; i += 1) {
    await page.mouse.move(r.x + 10 + i * 5, r.y + 20);
    await page.mouse.down();
    await page.mouse.move(r.x + 10 + i * 5, r.y + 80, { steps: 2 });
    await page.mouse.up();
  }
  assert.equal(await page.evaluate(async () => (await import('./js/studio.js')).St.history.undo.length), 20);
  for (let i = 0; i < 20; i += 1) await page.click('#stUndo');
  await page.click('#stUndo');
  await waitToast('Nothing to undo.');
  // The first stroke stays: its pixels are still painted.
  await page.waitForFunction(() => {
    const d = document.getElementById('stCanvas').getContext('2d').getImageData(10, 50, 1, 1).data;
    return d[0] > 200 && d[1] > 150; // the brush's yellow
  }, { timeout: 5000 });

  await page.evaluate(() => [...document.querySelectorAll('#studio .st-tool')].find((b) => b.dataset.tool === 'text').click());
  await page.mouse.click(r.x + r.width - 30, r.y + 40);
  await page.waitForSelector('.st-text-box');
  const box = await (await page.$('.st-text-box')).boundingBox();
  assert.ok(Math.abs(box.x + box.width - (r.x + r.width)) < 2, 'the box ends at the right edge');
  assert.ok(Math.abs(box.width - Math.min(320, r.width)) < 2);
  await page.type('.st-text-area', 'Hi');
  await page.evaluate(() => [...document.querySelectorAll('#stOpts button')].find((b) => b.textContent === 'Apply text').click());
  await waitToast('Text applied.');
  assert.equal(await page.$('.st-text-box'), null);
  await page.click('#stCancel');
});

test('editor: crop needs 8 px, applies to the dragged region; Make it fine; Reset reopens the source', async () => {
  await page.evaluate(async (p) => {
    const st = await import('./js/studio.js');
    st.St.srcPath = p;
    await st.stOpen(p, 'night.jpg');
  }, items[3].path);
  await page.waitForSelector('#studio.show');
  const tool = (name) => page.evaluate((n) => [...document.querySelectorAll('#studio .st-tool')].find((b) => b.dataset.tool === n).click(), name);
  const option = (text) => page.evaluate((t) => [...document.querySelectorAll('#stOpts button')].find((b) => b.textContent === t).click(), text);
  const r = await (await page.$('#stCanvas')).boundingBox();
  const k = 300 / r.width; // base px per screen px
  await tool('crop');
  await option('Apply crop');
  await waitToast('Drag a crop box first.');
  await page.mouse.move(r.x + 20, r.y + 20);
  await page.mouse.down();
  await page.mouse.move(r.x + 23, r.y + 60, { steps: 2 });
  await page.mouse.up();
  await option('Apply crop');
  await waitToast('Crop box too small.');
  await page.mouse.move(r.x + 20, r.y + 20);
  await page.mouse.down();
  await page.mouse.move(r.x + 120, r.y + 70, { steps: 3 });
  await page.mouse.up();
  await option('Apply crop');
  const size = await page.$eval('#stCanvas', (c) => [c.width, c.height]);
  assert.deepEqual(size, [Math.round(100 * k), Math.round(50 * k)]);
  await page.click('#stMakeFine');
  await waitToast('Auto-enhanced — looking fine.');
  await page.click('#stReset');
  await page.waitForFunction(() => document.getElementById('stCanvas').width === 300);
  await page.click('#stUndo');
  await waitToast('Nothing to undo.');
  await page.click('#stCancel');
});
