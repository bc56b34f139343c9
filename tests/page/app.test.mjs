// The page inside the running application: frame, preferences, Settings, About, shortcuts and
// outside text shown as text. One application for the whole file, started with a device name
// that looks like markup.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeIn, startApp, waitReady, watchErrors } from './app.mjs';
import { pressOn, settled } from './paths.mjs';

const MARKUP_NAME = '<img src=x onerror="window.__pwned=1">Desk & <b>Co</b>';

let app;
let page;

before(async () => {
  app = await startApp({ BRINDLECOVE_DEVICE_NAME: MARKUP_NAME });
  page = app.page;
  await waitReady(page);
});

after(async () => {
  await app?.stop();
});

const text = (selector) => page.$eval(selector, (el) => el.textContent);
const storedPrefs = () => invokeIn(page, 'settings_all');

async function waitStored(key, value) {
  await page.waitForFunction(
    async (k, v) => ((await window.brindlecove.invoke('settings_all', {}))[k] ?? null) === v,
    { timeout: 5000 },
    key,
    value,
  );
}

async function showPage(id) {
  await page.evaluate((p) => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById(`nav-${p}`).click();
  }, id);
  await page.waitForSelector(`#page-${id}.active`);
  // A click at a point while the menu still folds away can land on what moves: a loaded machine
  // showed a keycap's click lost so.
  await settled(page);
}

async function waitToast(message) {
  await page.waitForFunction((m) => {
    const t = document.getElementById('toast');
    return t.classList.contains('show') && t.textContent === m;
  }, { timeout: 5000 }, message);
}

test('the frame loads with no console errors and shows its navigation', async () => {
  const errors = watchErrors(page);
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  // Give start-up's last, unawaited step (the plan badge) its answer before judging.
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(errors, []);
  const frame = await page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    active: [...document.querySelectorAll('.page.active')].map((el) => el.id),
    nav: [...document.querySelectorAll('nav button')].map((b) => b.id),
    moreOpen: document.getElementById('moreMenu').classList.contains('open'),
    csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? '',
    version: document.getElementById('verLbl').textContent,
  }));
  assert.equal(frame.title, 'Brindlecove');
  assert.equal(frame.lang, 'en');
  assert.deepEqual(frame.active, ['page-contacts']);
  assert.deepEqual(frame.nav, [
    'nav-contacts', 'moreToggle', 'nav-recv', 'nav-photos', 'nav-received', 'nav-manager',
    'nav-devices', 'nav-tx', 'nav-settings', 'nav-about', 'nav-send',
  ]);
  assert.equal(frame.moreOpen, false);
  assert.match(frame.csp, /script-src 'self'/);
  assert.equal(frame.version, `Brindlecove ${await page.evaluate(() => window.brindlecove.version())}`);
});

test('the page’s icons are drawn as pictures, not empty boxes', async () => {
  const drawn = await page.evaluate(() => {
    const first = (text) => new Intl.Segmenter('en', { granularity: 'grapheme' }).segment(text.trim())[Symbol.iterator]().next().value.segment;
    const icons = [...document.querySelectorAll('nav button')]
      .filter((b) => b.id !== 'moreToggle' && !b.querySelector('svg'))
      .map((b) => first(b.textContent));
    icons.push(first(document.querySelector('.lock-sign').textContent), first(document.querySelector('.brand-sign').textContent));
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const family = getComputedStyle(document.body).fontFamily;
    const draw = (text) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.fillStyle = '#000';
      ctx.font = `32px ${family}`;
      ctx.textBaseline = 'top';
      ctx.fillText(text, 4, 4);
      return ctx.getImageData(0, 0, 48, 48).data.join(',');
    };
    // What a character no font has looks like: the empty box.
    const box = draw('\u0378');
    return icons.map((icon) => [icon, draw(icon) !== box]);
  });
  assert.equal(drawn.length, 11);
  for (const [icon, isPicture] of drawn) assert.ok(isPicture, `${icon} is drawn as an empty box`);
});

test('this device’s markup-shaped name appears literally', async () => {
  const shown = await page.$eval('#deviceId', (el) => ({
    text: el.textContent,
    children: el.children.length,
    title: el.title,
    pwned: window.__pwned ?? null,
    images: document.querySelectorAll('img[src="x"]').length, // what the name would inject
  }));
  assert.equal(shown.text, await invokeIn(page, 'device_name'));
  assert.equal(shown.text, MARKUP_NAME);
  assert.equal(shown.children, 0);
  assert.equal(shown.images, 0);
  assert.equal(shown.pwned, null);
  assert.equal(shown.title, 'This computer · click to copy diagnostic ID');
});

test('Settings shows the defaults on a fresh install, then clamps and stores what is typed', async () => {
  await showPage('settings');
  const row = (key) => `#setBody .setrow[data-key="${key}"]`;
  const defaults = await page.evaluate(() => {
    const q = (key, sel) => document.querySelector(`#setBody .setrow[data-key="${key}"] ${sel}`);
    return {
      limit: q('ui.max_auto_accept_mb', 'input').value,
      archive: q('ui.history_archive_days', 'select').value,
      folder: q('ui.download_dir', '.dirtext').textContent,
      lock: q('ui.app_lock', '.tsw').classList.contains('on'),
      minutes: q('ui.app_lock_minutes', 'select').selectedOptions[0]?.textContent,
      theme: q('ui.theme', 'select').selectedOptions[0]?.textContent,
      sidebar: q('ui.sidebar_collapsed', '.tsw').classList.contains('on'),
      groups: [...document.querySelectorAll('#setBody h3')].map((h) => h.textContent),
    };
  });
  assert.deepEqual(defaults, {
    limit: '0',
    archive: '90',
    folder: await invokeIn(page, 'default_download_dir'),
    lock: false,
    minutes: 'After 1 minute',
    theme: 'Brindle Navy',
    sidebar: false,
    groups: ['Transfers', 'Privacy', 'Appearance'],
  });

  const limit = `${row('ui.max_auto_accept_mb')} input`;
  const cases = [
    ['2000000', '1048576'],
    ['-5', '0'],
    ['abc', '0'],
    ['12.7', '12'],
    ['1048576', '1048576'],
    ['300', '300'],
  ];
  for (const [typed, stored] of cases) {
    // As a user does: select what the field holds and type over it.
    await page.$eval(limit, (el) => {
      el.focus();
      el.select();
    });
    await page.keyboard.press('Backspace');
    await page.type(limit, typed);
    await page.$eval(limit, (el) => el.blur());
    await waitStored('ui.max_auto_accept_mb', stored);
    assert.equal(await page.$eval(limit, (el) => el.value), stored, `typed ${typed}`);
  }

  await page.select(`${row('ui.history_archive_days')} select`, '0');
  await waitStored('ui.history_archive_days', '0');
  await page.select(`${row('ui.app_lock_minutes')} select`, '15');
  await waitStored('ui.app_lock_minutes', '15');

  // "Use default" stores empty text, not the default path.
  await pressOn(page, `${row('ui.download_dir')} [data-act="default"]`);
  await waitToast('Using Downloads/Brindlecove.');
  assert.equal((await storedPrefs())['ui.download_dir'], '');

  // The settings survive a reload: the page reads them back from the program.
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  await showPage('settings');
  assert.equal(await page.$eval(limit, (el) => el.value), '300');
  assert.equal(await page.$eval(`${row('ui.history_archive_days')} select`, (el) => el.selectedOptions[0].textContent), 'Never automatically');
  assert.equal(await page.$eval(`${row('ui.app_lock_minutes')} select`, (el) => el.value), '15');
});

test('theme and sidebar preferences persist across a reload', async () => {
  await page.select('#themeSel', 'daylight');
  await waitStored('ui.theme', 'daylight');
  await page.click('#sideToggle');
  await waitStored('ui.sidebar_collapsed', '1');

  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  const look = () =>
    page.evaluate(() => ({
      theme: document.body.dataset.theme,
      select: document.getElementById('themeSel').value,
      background: getComputedStyle(document.body).backgroundColor,
      collapsed: document.body.classList.contains('side-collapsed'),
      toggle: document.getElementById('sideToggle').textContent,
      sideWidth: document.querySelector('.side').getBoundingClientRect().width,
    }));
  let shown = await look();
  assert.deepEqual(
    { ...shown, sideWidth: undefined },
    { theme: 'daylight', select: 'daylight', background: 'rgb(244, 246, 250)', collapsed: true, toggle: '›', sideWidth: undefined },
  );
  // Restoring the state at start-up is silent: nothing is written back.
  assert.equal((await storedPrefs())['ui.sidebar_collapsed'], '1');

  // The Settings page's Theme select is a view of the same value.
  await showPage('settings');
  await page.select('#setBody .setrow[data-key="ui.theme"] select', 'carbon');
  await waitStored('ui.theme', 'carbon');
  await page.click('#sideToggle');
  await waitStored('ui.sidebar_collapsed', '0');
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  shown = await look();
  assert.equal(shown.theme, 'carbon');
  assert.equal(shown.select, 'carbon');
  assert.equal(shown.background, 'rgb(11, 13, 16)');
  assert.equal(shown.collapsed, false);
  assert.equal(shown.toggle, '‹');

  // A stored theme none of the three shows navy and leaves both selects without a choice.
  await invokeIn(page, 'settings_set', { key: 'ui.theme', value: 'purple' });
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  await showPage('settings');
  const unknown = await page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    footer: document.getElementById('themeSel').selectedIndex,
    settings: document.querySelector('#setBody .setrow[data-key="ui.theme"] select').selectedIndex,
  }));
  assert.deepEqual(unknown, { background: 'rgb(14, 27, 44)', footer: -1, settings: -1 });
  await invokeIn(page, 'settings_set', { key: 'ui.theme', value: '' });
});

test('About, the footer and the shell all show the product version 2.2.0', async () => {
  const projectVersion = '2.2.0';
  assert.equal(await page.evaluate(() => window.brindlecove.version()), projectVersion);
  assert.equal(await text('#verLbl'), `Brindlecove ${projectVersion}`);
  const refusal = await page.evaluate(() =>
    window.brindlecove.invoke('about_status', {}).then(() => null, (e) => String(e)),
  );
  await showPage('about');
  if (refusal !== null) {
    // The page still does its share: the failure card with the program's text.
    await page.waitForFunction(() => document.querySelector('#aboutBody .card h3')?.textContent === 'Could not read runtime information');
    assert.equal(await text('#aboutBody .card .hint'), refusal);
    assert.fail(`about_status was refused: ${refusal}`);
  }
  await page.waitForSelector('#aboutBody .about-rows');
  const rows = await page.$$eval('#aboutBody .about-rows .setrow', (els) =>
    Object.fromEntries(els.map((el) => [el.querySelector('.setname').textContent, el.querySelector('.aboutval').textContent])),
  );
  assert.deepEqual(Object.keys(rows), ['Version', 'Build', 'Platform', 'Server', 'Device account', 'Server advertises', 'Vault key']);
  assert.equal(rows.Version, projectVersion);
  assert.equal(rows.Version, await page.evaluate(() => window.brindlecove.version()));
  assert.equal(rows.Platform.toLowerCase(), process.platform);
  assert.ok(rows.Server.startsWith(app.env.BRINDLECOVE_SERVER), rows.Server);
  assert.equal(rows['Device account'], 'Not linked');
  assert.equal(await text('#aboutBody .wake-title'), 'Device account required');
});

// The store is the one the key file the program made at start names in its header (byte 5: 'S'
// the keyring, 'F' a key file); no keyring answers where tests run unless a session bus is set.
test('About and Settings say plainly how the vault key is protected', async () => {
  const blob = readFileSync(path.join(app.env.APPDATA, 'brindlecove', 'vault.key.dpapi'));
  assert.equal(blob.subarray(0, 4).toString('latin1'), 'BCKP');
  const store = String.fromCharCode(blob[5]);
  if (!app.env.DBUS_SESSION_BUS_ADDRESS) assert.equal(store, 'F', 'a key was put in a keyring without a session bus');
  const expected =
    store === 'S'
      ? /^Protected by the system keyring \(Secret Service\)\.$/
      : /^Kept in a file readable only by your user \(no system keyring answered\)\. Anyone with a copy of your home folder can open the vault\.$/;
  assert.ok(store === 'S' || store === 'F', `unknown store ${store}`);
  assert.equal((await invokeIn(page, 'about_status')).vault_key, store === 'S' ? 'keyring' : 'file');

  const shots = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;
  const shotAt = async (name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
  };
  try {
    for (const [width, height] of [[1280, 800], [720, 520]]) {
      await page.setViewport({ width, height });
      await showPage('about');
      await page.waitForSelector('#aboutBody .about-rows [data-about="Vault key"]');
      assert.match(await text('#aboutBody [data-about="Vault key"] .aboutval'), expected);
      await shotAt(`vault-key-about-${width}x${height}`);
      await showPage('settings');
      const row = '#setBody .setrow[data-info="vault_key"]';
      await page.waitForFunction((r) => document.querySelector(`${r} .sethint`)?.textContent !== 'Reading…', { timeout: 5000 }, row);
      // Beside the other privacy rows, after the lock.
      assert.equal(await page.$eval(row, (el) => el.previousElementSibling?.dataset.key), 'ui.app_lock_minutes');
      assert.equal(await text(`${row} .setname`), 'Vault key');
      assert.match(await text(`${row} .sethint`), expected);
      await page.$eval(row, (el) => el.scrollIntoView({ block: 'center' }));
      const box = await page.$eval(row, (el) => { const r = el.getBoundingClientRect(); return { right: r.right, width: window.innerWidth }; });
      assert.ok(box.right <= box.width, `the vault row runs past the window: ${JSON.stringify(box)}`);
      await shotAt(`vault-key-settings-${width}x${height}`);
    }
  } finally {
    await page.setViewport({ width: 1000, height: 720 });
  }
});

test('the shortcut editor refuses a combination another action holds and keeps listening', async () => {
  await showPage('settings');
  const cap = (id) => `#keyBody .setrow[data-action="${id}"] .keycap`;
  assert.equal(await text(cap('nav.contacts')), 'Ctrl+1');
  await page.click(cap('nav.contacts'));
  assert.equal(await text(cap('nav.contacts')), 'press keys…');

  // A modifier alone changes nothing; a taken combination is refused with the toast.
  await page.keyboard.down('Control');
  await page.keyboard.press('2');
  await page.keyboard.up('Control');
  await waitToast('Ctrl+2 is already "Share by ticket"');
  assert.equal(await text(cap('nav.contacts')), 'press keys…');
  assert.equal((await storedPrefs())['ui.key.nav.contacts'] ?? '', '');
  assert.ok(await page.$('#page-settings.active'), 'the refused press switched no page');

  // Escape cancels; the binding stays.
  await page.keyboard.press('Escape');
  assert.equal(await text(cap('nav.contacts')), 'Ctrl+1');

  // A free combination is stored and then drives the action.
  await page.click(cap('nav.contacts'));
  await page.keyboard.down('Control');
  await page.keyboard.press('9');
  await page.keyboard.up('Control');
  await waitStored('ui.key.nav.contacts', 'Ctrl+9');
  assert.equal(await text(cap('nav.contacts')), 'Ctrl+9');
  await page.keyboard.down('Control');
  await page.keyboard.press('9');
  await page.keyboard.up('Control');
  await page.waitForSelector('#page-contacts.active');

  await showPage('settings');
  await page.click('#keysReset');
  await waitToast('Shortcuts reset to defaults.');
  await waitStored('ui.key.nav.contacts', '');
  assert.equal(await text(cap('nav.contacts')), 'Ctrl+1');
});

test('the floating prompt and the two-click confirmation behave as the pages rely on', async () => {
  const answer = (keys) =>
    page.evaluate(async (k) => {
      const { promptText } = await import('/js/widgets.js');
      const asked = promptText('Rename to', 'old name');
      await new Promise((r) => setTimeout(r, 50));
      const menu = document.getElementById('ctxMenu');
      const field = menu.querySelector('input');
      const state = { open: menu.classList.contains('open'), focused: document.activeElement === field, selected: field.selectionEnd - field.selectionStart };
      // A click into the field keeps the prompt up.
      field.click();
      await new Promise((r) => setTimeout(r, 20));
      state.openAfterClick = menu.classList.contains('open');
      field.value = k.value;
      field.dispatchEvent(new KeyboardEvent('keydown', { key: k.key, bubbles: true }));
      state.answer = await asked;
      state.closed = !menu.classList.contains('open');
      return state;
    }, keys);
  assert.deepEqual(await answer({ value: '   ', key: 'Enter' }), { open: true, focused: true, selected: 8, openAfterClick: true, answer: '', closed: true });
  assert.deepEqual(await answer({ value: ' new ', key: 'Enter' }), { open: true, focused: true, selected: 8, openAfterClick: true, answer: 'new', closed: true });
  assert.equal((await answer({ value: 'x', key: 'Escape' })).answer, null);

  const runs = await page.evaluate(async () => {
    const { armConfirm } = await import('/js/widgets.js');
    const ran = [];
    armConfirm('trash', 'Move 2 items to the trash', () => ran.push('first'));
    const toast = document.getElementById('toast').textContent;
    armConfirm('trash', 'Move 2 items to the trash', () => ran.push('trash'));
    armConfirm('trash', 'Move 2 items to the trash', () => ran.push('third'));
    armConfirm('other', 'Remove', () => ran.push('other'));
    armConfirm('trash', 'Move 2 items to the trash', () => ran.push('fifth'));
    return { ran, toast };
  });
  assert.deepEqual(runs, { ran: ['trash'], toast: 'Move 2 items to the trash — click again to confirm.' });
});

test('a window made narrow folds the sidebar; opened there, Settings does not scroll sideways and the foot stays in reach', async () => {
  const collapsed = () => page.evaluate(() => document.body.classList.contains('side-collapsed'));
  const shots = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;
  const shotAt = async (name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
  };
  const before = (await storedPrefs())['ui.sidebar_collapsed'] ?? '';
  try {
    await page.setViewport({ width: 1280, height: 800 });
    await page.reload({ waitUntil: 'load' });
    await waitReady(page);
    assert.equal(await collapsed(), false);
    await page.setViewport({ width: 720, height: 520 });
    await page.waitForFunction(() => document.body.classList.contains('side-collapsed'), { timeout: 5000 });
    assert.equal((await storedPrefs())['ui.sidebar_collapsed'] ?? '', before, 'the fold was stored');
    await showPage('manager');
    // The manager's rows stand in the window under its toolbars.
    const firstRow = await page.$eval('#paneA .fm-list > *', (el) => el.getBoundingClientRect().top);
    assert.ok(firstRow < 520, `the first row starts at ${firstRow}`);
    // Once the fold is over, the folder shown ends the crumbs whole, and the crumbs fit their bar.
    await settled(page);
    const crumbs = await page.$eval('#paneA .fm-crumbs', (bar) => {
      const shown = [...bar.querySelectorAll('.fm-crumb')].filter((e) => e.getClientRects().length > 0);
      const last = shown.at(-1);
      return { last: last.textContent === last.title.split('/').at(-1), fits: bar.scrollWidth <= bar.clientWidth, squeezed: last.scrollWidth > last.clientWidth };
    });
    assert.deepEqual(crumbs, { last: true, fits: true, squeezed: false });
    await shotAt('resized-manager-720x520');

    // The person opens the sidebar in the narrow window by hand: it opens and nothing is stored.
    // Choosing a page folds it again, so the manager keeps its room for the folder's rows.
    const ctrlB = async () => {
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.down('Control');
      await page.keyboard.press('b');
      await page.keyboard.up('Control');
    };
    await ctrlB();
    await page.waitForFunction(() => !document.body.classList.contains('side-collapsed'), { timeout: 5000 });
    await showPage('photos');
    await showPage('manager');
    assert.equal(await collapsed(), true, 'choosing a page in the narrow window left the sidebar open over it');
    await settled(page);
    const rowTop = await page.$eval('#paneA .fm-list > *', (el) => el.getBoundingClientRect().top);
    assert.ok(rowTop < 520, `the first row starts at ${rowTop}`);
    await shotAt('resized-manager-after-navigation-720x520');
    // Folded by hand there, too, nothing is stored: the fold is the window's, not a preference.
    await ctrlB();
    await page.waitForFunction(() => !document.body.classList.contains('side-collapsed'), { timeout: 5000 });
    await ctrlB();
    await page.waitForFunction(() => document.body.classList.contains('side-collapsed'), { timeout: 5000 });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await storedPrefs())['ui.sidebar_collapsed'] ?? '', before, 'a fold in the narrow window was stored as the preference');

    await showPage('settings');
    await ctrlB();
    await page.waitForFunction(() => !document.body.classList.contains('side-collapsed'), { timeout: 5000 });
    // The sidebar widens over a short transition; read mid-way, its narrower foot wraps into more
    // lines and the version line sits lower than it will.
    await settled(page);
    const main = await page.$eval('main', (el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(main[0] <= main[1], `Settings scrolls sideways: ${main}`);
    await shotAt('resized-settings-side-open-720x520');
    await page.evaluate(() => document.getElementById('moreMenu').classList.add('open'));
    const foot = await page.evaluate(() => {
      const version = document.getElementById('verLine').getBoundingClientRect();
      const nav = document.querySelector('.side nav');
      nav.scrollTop = nav.scrollHeight;
      const last = [...nav.querySelectorAll('button')].at(-1).getBoundingClientRect();
      return { version: version.bottom, last: last.bottom, navBottom: nav.getBoundingClientRect().bottom, height: window.innerHeight };
    });
    assert.ok(foot.version <= foot.height, `the version line is cut off: ${JSON.stringify(foot)}`);
    assert.ok(foot.last <= foot.navBottom + 1, `the last page cannot be scrolled to: ${JSON.stringify(foot)}`);
    await shotAt('resized-side-more-720x520');
    // Wide again: the stored choice (open) holds.
    await page.setViewport({ width: 1280, height: 800 });
    await page.waitForFunction(() => !document.body.classList.contains('side-collapsed'), { timeout: 5000 });
  } finally {
    await invokeIn(page, 'settings_set', { key: 'ui.sidebar_collapsed', value: before });
    await page.evaluate(() => document.getElementById('moreMenu').classList.remove('open'));
    await page.setViewport({ width: 1000, height: 720 });
    await page.reload({ waitUntil: 'load' });
    await waitReady(page);
  }
});

test('a narrow window starts with the sidebar collapsed without storing it; Ctrl+B opens it', async () => {
  const side = () => page.evaluate(() => ({
    collapsed: document.body.classList.contains('side-collapsed'),
    toggle: document.getElementById("sideToggle").textContent,
  }));
  const shots = process.env.BRINDLECOVE_PAGE_SCREENSHOTS;
  const shotAt = async (name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
  };
  const before = (await storedPrefs())['ui.sidebar_collapsed'] ?? '';
  assert.notEqual(before, '1');
  try {
    await page.setViewport({ width: 720, height: 520 });
    await page.reload({ waitUntil: 'load' });
    await waitReady(page);
    assert.deepEqual(await side(), { collapsed: true, toggle: "›" });
    assert.equal((await storedPrefs())['ui.sidebar_collapsed'] ?? '', before, 'the narrow start wrote the preference');
    for (const id of ['manager', 'photos', 'settings']) {
      await showPage(id);
      await shotAt(`narrow-${id}-720x520`);
    }
    // Changing another preference leaves the sidebar as it is.
    await page.select('#themeSel', 'carbon');
    await waitStored('ui.theme', 'carbon');
    assert.equal((await side()).collapsed, true);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.down('Control');
    await page.keyboard.press('b');
    await page.keyboard.up('Control');
    // Opened by hand in the narrow window; the choice is the window's, nothing is stored.
    await page.waitForFunction(() => !document.body.classList.contains('side-collapsed'), { timeout: 5000 });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await storedPrefs())['ui.sidebar_collapsed'] ?? '', before, 'opening the sidebar in the narrow window was stored');

    // A wide window starts as stored.
    await page.setViewport({ width: 1280, height: 800 });
    await page.reload({ waitUntil: 'load' });
    await waitReady(page);
    assert.equal((await side()).collapsed, false);
    for (const id of ['manager', 'photos', 'settings']) {
      await showPage(id);
      await shotAt(`wide-${id}-1280x800`);
    }
  } finally {
    await invokeIn(page, 'settings_set', { key: 'ui.theme', value: '' });
    await page.setViewport({ width: 1000, height: 720 });
  }
});
