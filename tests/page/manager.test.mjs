// The file manager page inside the running application, on a temporary tree in the test's own
// home: listing and crumbs, copy, rename, zip, extract, move and trash through the toolbar, the
// storage insights with a duplicate group, indexing a folder and the search taking "%" and "_"
// literally, and a markup-shaped file name shown as text.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { emitIn, showPage, startApp, waitReady, watchErrors } from './app.mjs';
import { clickPaneRow, pressOn, pressTwice, screens, settled } from './paths.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">.pdf';

let app;
let page;
let root;
let home;
let work;
let dest;
let errors;

before(async () => {
  root = mkdtempSync(path.join(os.tmpdir(), 'bc-fm-page-'));
  home = path.join(root, 'home');
  work = path.join(home, 'work');
  dest = path.join(home, 'dest');
  mkdirSync(path.join(work, 'sub'), { recursive: true });
  mkdirSync(dest, { recursive: true });
  mkdirSync(path.join(home, 'Downloads'));
  writeFileSync(path.join(work, 'report.pdf'), 'r'.repeat(20000));
  writeFileSync(path.join(work, MARKUP), 'm'.repeat(20000));
  const photo = Buffer.alloc(300000, 7);
  writeFileSync(path.join(work, 'sub', 'dup1.jpg'), photo);
  writeFileSync(path.join(work, 'dup2.jpg'), photo);
  const indexed = path.join(root, 'indexed');
  mkdirSync(indexed);
  for (const name of ['100%_done.pdf', '1000 done.pdf', 'a_b.pdf', 'axb.pdf']) writeFileSync(path.join(indexed, name), 'x'.repeat(50000));
  const appdata = path.join(root, 'appdata');
  // The folder dialog of "+ Index a folder" is answered with the indexed folder.
  const picker = path.join(root, 'picker');
  writeFileSync(picker, JSON.stringify([indexed]));
  app = await startApp({ HOME: home, APPDATA: appdata, XDG_DATA_HOME: path.join(root, 'xdg'), BRINDLECOVE_TEST_PICKER_ANSWERS: picker });
  page = app.page;
  await waitReady(page);
  errors = watchErrors(page);
});

after(async () => {
  await app?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

async function waitToast(message) {
  await page.waitForFunction(
    (m) => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') && (m instanceof RegExp ? false : t.textContent === m);
    },
    { timeout: 8000 },
    message,
  );
}

const paneNames = (id) => page.$$eval(`#pane${id} .fm-row[data-index] .fm-name`, (els) => els.map((e) => e.textContent));

async function waitListed(id, name) {
  await page.waitForFunction(
    (p, n) => [...document.querySelectorAll(`#pane${p} .fm-row[data-index] .fm-name`)].some((e) => e.textContent === n),
    { timeout: 8000 },
    id,
    name,
  );
}

async function openFolder(id, name) {
  await clickPaneRow(page, id, name, { double: true });
}

// Resolves once the row is drawn as selected.
async function select(id, name, { ctrl = false } = {}) {
  await clickPaneRow(page, id, name, { ctrl });
  await page.waitForFunction(
    (p, n) => [...document.querySelectorAll(`#pane${p} .fm-row.sel .fm-name`)].some((e) => e.textContent === n),
    { timeout: 8000 },
    id,
    name,
  );
}

test('the manager lists its start folder, walks into folders and draws crumbs', async () => {
  await page.evaluate(() => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById('nav-manager').click();
  });
  await page.waitForSelector('#page-manager.active');
  await waitListed('A', 'work');
  assert.deepEqual(await paneNames('A'), ['dest', 'Downloads', 'work']);
  const places = await page.$$eval('#paneA .fm-places option', (els) => els.map((e) => [e.textContent, e.value]));
  assert.deepEqual(places, [['Home', home], ['Downloads', path.join(home, 'Downloads')]]);
  await openFolder('A', 'work');
  await waitListed('A', 'report.pdf');
  assert.deepEqual(await paneNames('A'), ['sub', MARKUP, 'dup2.jpg', 'report.pdf']);
  const crumbs = await page.$$eval('#paneA .fm-crumb:not(.fm-crumb-more)', (els) => els.map((e) => [e.textContent, e.title]));
  assert.deepEqual(crumbs.at(-1), ['work', work]);
  assert.deepEqual(crumbs[0], ['/', '/']);
  // A path longer than its bar shows whole folder names after a "…", never half of one.
  const [w0, h0] = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  for (const [width, height] of [[1280, 800], [720, 520]]) {
    await page.setViewport({ width, height });
    const seen = await page.$eval('#paneA .fm-crumbs', (bar) => {
      const box = bar.getBoundingClientRect();
      const shown = [...bar.querySelectorAll('.fm-crumb')].filter((e) => e.getClientRects().length > 0);
      return {
        names: shown.map((e) => e.textContent),
        // Inside the bar and not squeezed: a crumb that gave way shows part of its name.
        whole: shown.every((e) => e.getBoundingClientRect().left >= box.left - 0.5 && e.getBoundingClientRect().right <= box.right + 0.5 && e.scrollWidth <= e.clientWidth),
        fits: bar.scrollWidth <= bar.clientWidth,
      };
    });
    assert.equal(seen.whole && seen.fits, true, `crumbs cut at ${width}×${height}: ${JSON.stringify(seen)}`);
    assert.equal(seen.names.at(-1), 'work');
  }
  // Beside an open sidebar in a usual laptop window the toolbar is one row.
  await page.setViewport({ width: 1280, height: 800 });
  const rows = await page.$$eval('.fm-toolbar button', (els) => new Set(els.map((e) => e.getBoundingClientRect().top)).size);
  assert.equal(await page.evaluate(() => document.body.classList.contains('side-collapsed')), false);
  assert.equal(rows, 1, 'the toolbar wraps at 1280×800');
  await page.setViewport({ width: w0, height: h0 });
  // The markup-shaped name is text: no element was made of it and nothing ran.
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval('#paneA .fm-list img[src="x"]', (els) => els.length), 0);
  // The ".." row leads back up.
  await pressOn(page, '#paneA .fm-up');
  await waitListed('A', 'work');
  await openFolder('A', 'work');
  await openFolder('B', 'dest');
  await page.waitForFunction(() => document.querySelector('#paneB .fm-list .empty')?.textContent === 'Empty.');
});

test('copy, rename, zip, extract, move and trash through the toolbar', async () => {
  await select('A', 'report.pdf');
  await page.click('#mgrCopy');
  await waitToast('Copied 1 item(s).');
  await waitListed('B', 'report.pdf');
  assert.ok(existsSync(path.join(dest, 'report.pdf')));

  await select('A', 'report.pdf');
  await page.click('#mgrRename');
  await page.waitForSelector('#ctxMenu.open .prompt-field');
  await page.$eval('#ctxMenu .prompt-field', (f) => {
    f.value = 'renamed.pdf';
  });
  await page.keyboard.press('Enter');
  await waitListed('A', 'renamed.pdf');
  assert.ok(existsSync(path.join(work, 'renamed.pdf')));

  await select('A', 'sub');
  await page.click('#mgrZip');
  await waitToast('Packed → sub.zip');
  await select('A', 'sub.zip');
  await page.click('#mgrExtract');
  await waitToast(`Extracted to ${path.join(work, 'sub (2)')}`);
  assert.ok(existsSync(path.join(work, 'sub (2)', 'sub', 'dup1.jpg')));

  await select('A', 'renamed.pdf');
  await page.click('#mgrMove');
  await waitToast('Moved 1 item(s).');
  await waitListed('B', 'renamed.pdf');
  assert.ok(!existsSync(path.join(work, 'renamed.pdf')));

  await select('B', 'renamed.pdf');
  await pressTwice(page, '#mgrTrash', 'Move 1 item(s) to the OS trash (recoverable) — click again to confirm.');
  await waitToast('1 item(s) → trash.');
  assert.ok(existsSync(path.join(root, 'xdg', 'Trash', 'files', 'renamed.pdf')));
  assert.ok(!existsSync(path.join(dest, 'renamed.pdf')));

  // A refusal of the command is shown as its own text.
  await page.click('#paneA');
  await page.click('#mgrNewDir');
  await waitToast('Folder created — rename it.');
  await page.click('#mgrNewDir');
  await waitToast("'New folder' already exists here");
});

test('F5 copies the whole selection across before the pane reloads', async () => {
  await select('A', 'dup2.jpg');
  await select('A', MARKUP, { ctrl: true });
  assert.equal(await page.$$eval('#paneA .fm-row.sel', (els) => els.length), 2);
  await page.keyboard.press('F5');
  await waitToast('Copied 2 item(s).');
  await waitListed('B', MARKUP);
  assert.ok(existsSync(path.join(dest, 'dup2.jpg')));
  assert.ok(existsSync(path.join(dest, MARKUP)));
});

// As root every file can be read, so the entry that stops the copy is one no user can copy: a
// link inside the folder that leads back to it. Beside it a folder with a file (which the listing
// may give before or after the link): the copy says that it stopped, and how many files it had
// copied by then, which is what pane B holds.
test('a copy that stops before the end names the entry it stopped at, says how far it got, and the other pane shows what was copied', async () => {
  const src = path.join(work, 'Backup-src');
  mkdirSync(src);
  writeFileSync(path.join(src, 'notes.txt'), 'n');
  mkdirSync(path.join(src, 'open'));
  writeFileSync(path.join(src, 'open', 'a.txt'), 'a');
  symlinkSync(src, path.join(src, 'loop'));
  try {
    // Pane A lists the new folder once it is walked into again.
    await pressOn(page, '#paneA .fm-up');
    await openFolder('A', 'work');
    await select('A', 'Backup-src');
    assert.ok(!(await paneNames('B')).includes('Backup-src'));
    await page.click('#mgrCopy');
    const copy = path.join(dest, 'Backup-src');
    const said = await page.waitForFunction(
      (start) => {
        const t = document.getElementById('toast');
        return t.classList.contains('show') && t.textContent.startsWith(start) && t.textContent;
      },
      { timeout: 20000, polling: 50 },
      `${path.join(src, 'loop')}: a link leads back into the folder being copied`,
    );
    const text = await said.jsonValue();
    // The folder's listing decides whether the link came before anything else.
    assert.ok(existsSync(copy), `the copy kept nothing: ${text}`);
    const copied = readdirSync(copy, { recursive: true }).filter((n) => n.endsWith('.txt')).length;
    assert.equal(text, `${path.join(src, 'loop')}: a link leads back into the folder being copied — the copy stopped there, with ${copied} ${copied === 1 ? 'file' : 'files'} of the folder copied to ${copy}`);
    // The folder the copy made stands in pane B without a refresh by hand.
    await waitListed('B', 'Backup-src');
    const size = page.viewport();
    await screens(app, 'manager-copy-stopped');
    await page.setViewport(size);
  } finally {
    rmSync(src, { recursive: true, force: true });
    rmSync(path.join(dest, 'Backup-src'), { recursive: true, force: true });
    await pressOn(page, '#paneA .fm-up');
    await openFolder('A', 'work');
    await waitListed('A', 'dup2.jpg');
  }
});

test('a folder that cannot be listed shows the refusal under the way back up', async () => {
  const missing = path.join(home, 'gone');
  await page.evaluate((p) => {
    const sel = document.querySelector('#paneB .fm-places');
    sel.append(new Option('Gone', p));
    sel.value = p;
    sel.dispatchEvent(new Event('change'));
  }, missing);
  await page.waitForFunction(() => document.querySelector('#paneB .fm-error'));
  assert.equal(await page.$eval('#paneB .fm-error', (e) => e.textContent), `cannot open ${missing}`);
  await pressOn(page, '#paneB .fm-up');
  await waitListed('B', 'dest');
  await openFolder('B', 'dest');
  await waitListed('B', 'report.pdf');
});

test('storage insights show the duplicate group of the active folder', async () => {
  await select('A', 'dup2.jpg');
  await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
  await page.click('#mgrFine');
  await page.waitForFunction(() => [...document.querySelectorAll('#fineBox h4')].some((e) => e.textContent.startsWith('Duplicates — ')), { timeout: 10000 });
  // The card opens below the panes; it is brought into view, not left under the fold.
  const top = await page.$eval('#fineBox', (el) => el.getBoundingClientRect().top);
  assert.ok(top >= 0 && top < (await page.evaluate(() => window.innerHeight)) / 2, `the insights card starts at ${top}`);
  const card = await page.$eval('#fineBox', (el) => ({
    title: el.querySelector('h3').textContent,
    dups: [...el.querySelectorAll('.fine-dup .fine-path div')].map((d) => d.textContent),
    verdict: el.querySelector('.fine-verdict').textContent,
  }));
  assert.equal(card.title, `📊 Storage insights — ${work}`);
  // Three copies: dup2, sub/dup1 and the extracted one.
  assert.equal(card.dups.length, 3);
  assert.ok(card.dups.includes(path.join(work, 'dup2.jpg')));
  assert.equal(card.verdict, 'Verdict: this folder is fine. Deletions go to the OS trash and are recoverable.');
  const shot = process.env.BRINDLECOVE_FM_SCREENSHOT;
  if (shot) {
    await page.screenshot({ path: shot });
    await (await page.$('#fineBox')).screenshot({ path: shot.replace(/\.png$/, '-insights.png') });
  }
});

test('a folder indexed from its button is searched, "%" and "_" matching literally', async () => {
  await pressOn(page, '#indexedSearch > summary');
  await page.waitForFunction(() => document.getElementById('rootsLbl').textContent.startsWith('No folders indexed yet'));
  await page.click('#indexBtn');
  await waitToast('Indexed 4 files (195.3 KB)');
  await page.waitForFunction(() => document.getElementById('rootsLbl').textContent.endsWith('(4 files)'));
  const hits = async (query) => {
    await page.$eval('#fileSearch', (f) => {
      f.value = '';
    });
    await page.type('#fileSearch', query);
    await page.waitForFunction(
      (q) => {
        const rows = [...document.querySelectorAll('#fileResults .tx-name')].map((e) => e.textContent);
        const empty = document.querySelector('#fileResults .empty')?.textContent;
        return (rows.length && rows.every((n) => n.includes(q.replace(/ /g, ' ')))) || empty === `No matches for "${q}"`;
      },
      { timeout: 5000 },
      query,
    );
    await new Promise((r) => setTimeout(r, 300));
    return page.$$eval('#fileResults .tx-name', (els) => els.map((e) => e.textContent));
  };
  assert.deepEqual(await hits('0%_'), ['100%_done.pdf']);
  assert.deepEqual(await hits('a_b'), ['a_b.pdf']);
  assert.deepEqual(await hits('zzz'), []);
  assert.deepEqual(errors, []);
});


// The index holds files, not folders: a folder indexed with nothing in it is still a folder the
// user indexed, and is listed so ("No folders indexed yet" is for none).
test('a folder indexed with no file in it is listed as indexed with no files, alone or beside others', async () => {
  const picker = path.join(root, 'picker');
  const full = path.join(root, 'indexed');
  const empty = path.join(root, 'nothing in it');
  mkdirSync(empty);
  const index = async (folder, toast) => {
    writeFileSync(picker, JSON.stringify([folder]));
    // A press while an earlier index still runs (the button is disabled then) does nothing.
    await page.waitForFunction(() => !document.getElementById('indexBtn').disabled);
    await page.click('#indexBtn');
    await waitToast(toast);
    await page.waitForFunction(() => !document.getElementById('indexBtn').disabled);
    return page.$eval('#rootsLbl', (el) => el.textContent);
  };
  const forgotten = await page.evaluate((r) => window.brindlecove.invoke('files_forget', { root: r }), full);
  assert.ok(Number(forgotten) > 0, String(forgotten));
  const cases = [
    [empty, 'Indexed 0 files (0 B)', `Indexed: ${empty} (no files)`],
    [full, 'Indexed 4 files (195.3 KB)', `Indexed: ${full} (4 files)  •  ${empty} (no files)`],
    [empty, 'Indexed 0 files (0 B)', `Indexed: ${full} (4 files)  •  ${empty} (no files)`],
  ];
  for (const [folder, toast, label] of cases) assert.equal(await index(folder, toast), label, folder);
  await page.setViewport({ width: 720, height: 520 });
  await page.$eval('#rootsLbl', (el) => el.scrollIntoView({ block: 'center' }));
  await screens(app, 'manager-indexed-empty-folder');
  // A file put in it and indexed again: it counts as any other.
  writeFileSync(path.join(empty, 'now one.txt'), 'one');
  assert.equal(await index(empty, 'Indexed 1 files (3 B)'), `Indexed: ${full} (4 files)  •  ${empty} (1 files)`);
  assert.deepEqual(errors, []);
});

test('a folder made or deleted outside the page is shown as it is once the page is shown again or the window is back in front, the selection kept', async () => {
  await showPage(page, 'manager');
  await page.evaluate((p) => {
    const sel = document.querySelector('#paneA .fm-places');
    sel.value = p;
    sel.dispatchEvent(new Event('change'));
  }, home);
  await waitListed('A', 'work');
  await select('A', 'work');
  const selected = () => page.$$eval('#paneA .fm-row.sel .fm-name', (els) => els.map((e) => e.textContent));
  const outside = path.join(home, 'made outside');
  mkdirSync(outside);
  // Another page and back: the new folder is listed.
  await showPage(page, 'tx');
  await showPage(page, 'manager');
  await waitListed('A', 'made outside');
  assert.deepEqual(await selected(), ['work']);
  // Deleted by another program while the window was behind it: gone once the window is back.
  rmSync(outside, { recursive: true });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => ![...document.querySelectorAll('#paneA .fm-row[data-index] .fm-name')].some((e) => e.textContent === 'made outside'), { timeout: 8000 });
  assert.deepEqual(await selected(), ['work']);
  await screens(app, 'manager-changed-outside');
  assert.deepEqual(errors, []);
});

test('selecting a file too big to attach leaves the toolbar\'s rows and the panes where they were, at both window sizes', async () => {
  await showPage(page, 'manager');
  const big = path.join(home, `${'a long name of a big file '.repeat(3)}.bin`);
  writeFileSync(big, '');
  truncateSync(big, 300 * 1024 * 1024);
  try {
    await page.evaluate((p) => {
      const sel = document.querySelector('#paneA .fm-places');
      sel.value = p;
      sel.dispatchEvent(new Event('change'));
    }, home);
    const layout = () =>
      page.evaluate(() => ({
        rows: new Set([...document.querySelectorAll('.fm-toolbar button')].map((e) => Math.round(e.getBoundingClientRect().top))).size,
        // From the toolbar's top: the page may have scrolled to the selected row.
        panes: Math.round(document.querySelector('.fm-panes').getBoundingClientRect().top - document.querySelector('.fm-toolbar').getBoundingClientRect().top),
      }));
    for (const [width, height] of [[1280, 800], [720, 520]]) {
      await page.setViewport({ width, height });
      await settled(page);
      await select('A', 'work');
      await page.waitForFunction(() => document.getElementById('mgrEmail').textContent === '✉ Email link');
      const before = await layout();
      await select('A', path.basename(big));
      await page.waitForFunction(() => document.getElementById('mgrEmail').textContent.endsWith('too big to attach)'));
      assert.deepEqual(await layout(), before, `${width}×${height}`);
      assert.equal(await page.$eval('#mgrEmail', (el) => el.title), await page.$eval('#mgrEmail', (el) => el.textContent));
      if (width === 720) await screens(app, 'manager-big-file-selected');
    }
    await page.setViewport({ width: 1280, height: 800 });
  } finally {
    rmSync(big, { force: true });
  }
});

test('a system error reaches the person in words: a folder replaced by a file under the pane', async () => {
  const replaced = path.join(home, 'replaced soon');
  mkdirSync(replaced);
  await page.evaluate((p) => {
    document.getElementById('paneA').click();
    const sel = document.querySelector('#paneA .fm-places');
    sel.append(new Option('Replaced', p));
    sel.value = p;
    sel.dispatchEvent(new Event('change'));
  }, replaced);
  await page.waitForFunction(() => document.querySelector('#paneA .fm-list .empty')?.textContent === 'Empty.', { timeout: 8000 });
  rmSync(replaced, { recursive: true });
  writeFileSync(replaced, 'a file now');
  await page.evaluate(() => {
    window.__shown = [];
    const el = document.getElementById('toast');
    new MutationObserver(() => window.__shown.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#mgrNewDir');
  const said = await (await page.waitForFunction(() => window.__shown.find((t) => t && t !== 'Folder created — rename it.'), { timeout: 8000 })).jsonValue();
  assert.doesNotMatch(said, /os error/, said);
  assert.match(said, /a part of the path is a file, not a folder/, said);
  rmSync(replaced, { force: true });
});

test('the panes’ header bars stay one row with a scrollbar on the page or without, so the panes’ rows start level', async () => {
  await showPage(page, 'manager');
  const measure = () =>
    page.evaluate(() => {
      const main = document.getElementById('main');
      // Rows of the bar: its items by their tops, a new row wherever one starts below the bottom
      // of every item of the row before.
      const rows = (p) => {
        const boxes = [...document.querySelectorAll(`#pane${p} .fm-bar > *`)].filter((e) => e.getClientRects().length).map((e) => e.getBoundingClientRect()).sort((x, y) => x.top - y.top);
        let count = 0;
        let bottom = -Infinity;
        for (const b of boxes) {
          if (b.top >= bottom - 0.5) {
            count += 1;
            bottom = b.bottom;
          } else {
            bottom = Math.max(bottom, b.bottom);
          }
        }
        return count;
      };
      const listTop = (p) => Math.round(document.querySelector(`#pane${p} .fm-list`).getBoundingClientRect().top);
      return { scrollbar: main.scrollHeight > main.clientHeight, a: rows('A'), b: rows('B'), level: listTop('A') === listTop('B') };
    });
  for (const [width, height] of [[1280, 800], [720, 520]]) {
    await page.setViewport({ width, height });
    await settled(page);
    // Without a scrollbar on the page (the insights card closed), then with one (open).
    await page.evaluate(() => {
      document.getElementById('fineBox').hidden = true;
    });
    await settled(page);
    const without = await measure();
    await page.evaluate(() => {
      const box = document.getElementById('fineBox');
      box.hidden = false;
      box.textContent = '';
      const tall = document.createElement('div');
      tall.style.height = '900px';
      box.append(tall);
    });
    await settled(page);
    const withBar = await measure();
    assert.equal(withBar.scrollbar, true, `${width}×${height}: the page scrolls`);
    const seen = `${width}×${height}: ${JSON.stringify({ without, withBar })}`;
    // In a usual laptop window each bar is one row and the panes' rows start level.
    if (width === 1280) assert.deepEqual([without.a, without.b, withBar.a, withBar.b, without.level, withBar.level], [1, 1, 1, 1, true, true], seen);
    // At any size a scrollbar on the page moves nothing.
    assert.deepEqual([withBar.a, withBar.b, withBar.level], [without.a, without.b, without.level], seen);
    await page.evaluate(() => document.getElementById('main').scrollTo(0, 0));
    await screens(app, `manager-panes-with-scrollbar-${width}`);
  }
  await page.evaluate(() => {
    document.getElementById('fineBox').hidden = true;
  });
  await page.setViewport({ width: 1280, height: 800 });
});

// Last: it starts the application again.
test('a folder indexed with no file in it is still listed as indexed after a restart', async () => {
  const empty = path.join(root, 'empty at restart');
  mkdirSync(empty);
  const picker = path.join(root, 'picker');
  writeFileSync(picker, JSON.stringify([empty]));
  await showPage(page, 'manager');
  await page.evaluate(() => {
    document.getElementById('indexedSearch').open = true;
  });
  await page.click('#indexBtn');
  await waitToast('Indexed 0 files (0 B)');
  await page.waitForFunction((e) => document.getElementById('rootsLbl').textContent.includes(`${e} (no files)`), { timeout: 8000 }, empty);
  await app.stop();
  app = await startApp({ HOME: home, APPDATA: path.join(root, 'appdata'), XDG_DATA_HOME: path.join(root, 'xdg'), BRINDLECOVE_TEST_PICKER_ANSWERS: picker });
  page = app.page;
  await waitReady(page);
  await showPage(page, 'manager');
  await page.evaluate(() => {
    document.getElementById('indexedSearch').open = true;
  });
  const label = await (await page.waitForFunction(() => !/^Loading|^$/.test(document.getElementById('rootsLbl').textContent) && document.getElementById('rootsLbl').textContent, { timeout: 8000 })).jsonValue();
  await page
    .waitForFunction((e) => document.getElementById('rootsLbl').textContent.includes(`${e} (no files)`), { timeout: 5000 }, empty)
    .catch(() => assert.fail(`after the restart: ${label}`));
});
