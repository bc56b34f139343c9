// Helpers of the page tests that walk a user's main paths through two windows: pictures of a
// page at the two window sizes the pages are checked at, a stand-in for the desktop's file
// browser, pairing two windows from their Devices pages, and small waits on what a page shows.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { fakeServiceBinary, startFakeService } from './fake_service.mjs';

const SHOTS = process.env.BRINDLECOVE_PAGE_SCREENSHOTS ?? '';

// The sizes every driven page is looked at: a usual laptop window and a narrow one.
export const WINDOW_SIZES = [
  [1280, 800],
  [720, 520],
];

// With BRINDLECOVE_PAGE_SCREENSHOTS=<folder>: `<name>-1280x800.png` and `<name>-720x520.png`,
// each taken once the toast has gone; the window is left at 1280×800.
export async function screens(app, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  const { page } = app;
  await page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '0', { timeout: 10000 });
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewport({ width, height });
    await settled(page);
    await page.screenshot({ path: path.join(SHOTS, `${name}-${width}x${height}.png`) });
  }
  await page.setViewport({ width: 1280, height: 800 });
  // A window made wide again unfolds the sidebar over a short transition; a click before it ends
  // lands where a button was, not where it is.
  await settled(page);
}

// Two frames drawn and no CSS transition running (the sidebar's fold, a toast's fade).
export async function settled(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === 'running'), { timeout: 10000 });
}

// A stand-in for the desktop's "open this" program: an `xdg-open` first on the application's
// PATH that writes each argument it is given as one line of `log` and exits 0, as a file
// browser's launcher does. Returns the environment to start the application with and the log.
export function fakeOpener(root) {
  const bin = path.join(root, 'opener-bin');
  mkdirSync(bin, { recursive: true });
  const log = path.join(root, 'opened.log');
  const script = path.join(bin, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log.replaceAll("'", "'\\''")}'\n`);
  chmodSync(script, 0o755);
  return { env: { PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: '' }, log };
}

export function opened(log) {
  return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

export async function waitFor(what, check, timeoutMs = 20000, everyMs = 200) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// Opens the Devices page with its advanced fold open.
export async function openDevices(page) {
  await page.evaluate(() => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById('nav-devices').click();
    document.getElementById('devAdvanced').open = true;
  });
  await page.waitForSelector('#page-devices.active');
}

// Pairs two windows as a user does: A shows its code, B pastes it; both then list each other.
export async function pairWindows(a, b) {
  await openDevices(a.page);
  await openDevices(b.page);
  await a.page.click('#qrShowBtn');
  await a.page.waitForFunction(() => !document.getElementById('qrBox').hidden, { timeout: 20000 });
  const payload = await a.page.$eval('#qrPayload', (el) => el.value);
  await b.page.$eval('#scanCode', (el) => {
    el.value = '';
  });
  await b.page.type('#scanCode', payload);
  await b.page.click('#scanBtn');
  for (const app of [a, b]) {
    await app.page.waitForFunction(() => document.querySelectorAll('#deviceList .device-row').length === 1, { timeout: 20000 });
  }
  // The code leaves the screen once the pairing is over; closing it again is harmless.
  await a.page.evaluate(() => document.getElementById('qrStopBtn').click());
}

// The text of every toast shown since recordToasts, from index `from` on.
export function toastsSince(page, from) {
  return page.evaluate((n) => window.__toasts.slice(n), from);
}

export async function toastCount(page) {
  return page.evaluate(() => window.__toasts.length);
}

// Waits for the first toast from index `from` on that `test` (a regular expression's source and
// flags) matches, and returns it.
export async function waitToastMatching(page, from, re, timeout = 20000) {
  const handle = await page.waitForFunction(
    (n, source, flags) => window.__toasts.slice(n).find((t) => new RegExp(source, flags).test(t)),
    { timeout },
    from,
    re.source,
    re.flags,
  );
  return handle.jsonValue();
}

// Pads picture bytes past the size under which the gallery takes a picture for an interface
// asset; decoders ignore what follows the image.
export function padded(bytes, size = 64 * 1024) {
  return bytes.length >= size ? bytes : Buffer.concat([bytes, Buffer.alloc(size - bytes.length)]);
}

export function assertNoErrors(errors) {
  assert.deepEqual(errors, []);
}

// Moves the page's clock (Date.now, which the page's countdowns read) `ms` ahead of the real
// one; 0 puts it back. The program's own clock is untouched: this stands in for the minutes a
// countdown would otherwise take.
export function shiftClock(page, ms) {
  return page.evaluate((by) => {
    if (!window.__realNow) {
      window.__realNow = Date.now.bind(Date);
      Date.now = () => window.__realNow() + (window.__clockShift ?? 0);
    }
    window.__clockShift = by;
  }, ms);
}

// Stops an application started on a root of the test's own (startApp's `root` option) and
// removes that root with everything the run left in it.
export async function stopAndRemove(app) {
  if (!app) return;
  await app.stop();
  rmSync(app.root, { recursive: true, force: true });
}

// A device id nobody in these tests has (the public key of RFC 8032's first test vector).
const NOBODY = 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a';

// The application reads the service's feature switches from a cache that its first look only
// starts to fill, so the first push of a fresh installation is refused as "wake delivery is not
// enabled yet". This pushes to a device nobody has until a push meets a filled cache, so the
// test's own pushes go as a user's later ones do. Nothing reaches anybody.
export async function warmFeatures(page, file) {
  await waitFor('the service’s feature switches', async () => {
    const answer = await page
      .evaluate((to, p) => window.brindlecove.invoke('push_package_many_to_contact', { to, paths: [p], voicePath: null, note: null }), NOBODY, file)
      .then(String, (e) => String(e?.message ?? e));
    return !/not enabled yet/.test(answer);
  }, 30000, 500);
}

// The file `name` of what a push saved at `saved`: a package arrives as a folder holding its
// files, a lone file as itself.
export function receivedFile(saved, name) {
  return statSync(saved).isDirectory() ? path.join(saved, name) : saved;
}

// The web view's clipboard can refuse a write (no focus, no permission): the page stands in for
// that refusal by replacing the write, and puts the real one back after.
export async function refuseClipboard(page, refuse) {
  await page.evaluate((r) => {
    if (!window.__realClipboardWrite) window.__realClipboardWrite = navigator.clipboard.writeText.bind(navigator.clipboard);
    // What the real write took is kept, since the page may not read the clipboard back.
    navigator.clipboard.writeText = r
      ? () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'))
      : (text) => window.__realClipboardWrite(text).then(() => { window.__clipboardWritten = text; });
  }, refuse);
}

// The pixels of a PNG as the web view writes its screenshots (8-bit RGBA or RGB, not
// interlaced): {width, height, channels, at(x, y) → [r, g, b]}.
export function pngPixels(png) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 4;
  const idat = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString('latin1', pos + 4, pos + 8);
    const body = png.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'only 8-bit screenshots are read');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, `colour type ${body[9]} is not read`);
    }
    if (type === 'IDAT') idat.push(body);
    pos += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i += 1) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= channels ? out[y * stride + i - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? out[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + i] = (x + predicted) & 0xff;
    }
  }
  return { width, height, channels, at: (x, y) => [...out.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}

// The transfer list's view `which` ('Current' or 'Archive') loaded and drawn again: the
// button's look is set, after both histories came, in the same task that draws their rows.
export async function showHistory(page, which) {
  const id = `history${which}Btn`;
  await page.evaluate((id) => {
    const btn = document.getElementById(id);
    btn.className = 'stale';
    btn.click();
  }, id);
  await page.waitForFunction((id) => document.getElementById(id).className === 'btn', { timeout: 10000 }, id);
}

// Presses what `find` returns, found and pressed in one step in the page. `find` runs in the
// page with `args` and gives the element to press, or null while there is none; a disabled one
// counts as none yet. The step is repeated until it has pressed (or `timeout` passes). A handle
// found first and pressed after belongs to a drawing the page may have replaced meanwhile (a list
// is drawn anew on every event, a pane when it is shown): the press then reaches no page at all
// ("Node is detached from document") or a row the page no longer shows. The press is a
// person's: the pointer goes down on the element's middle (which moves the focus, and makes a
// pane the active one), comes up, and the element is clicked. `ctrl` and `shift` hold those keys
// for it; `double` presses twice, as a double click does.
export async function press(page, find, args = [], { ctrl = false, shift = false, double = false, timeout = 10000 } = {}) {
  // The step is put together here, not in the page, whose content security policy allows no
  // text to become code.
  const step = new Function(`return (withCtrl, withShift, twice, ...given) => {
    const el = (${find.toString()})(...given);
    if (!el || el.disabled) return false;
    const r = el.getBoundingClientRect();
    const at = (type, detail, Kind = MouseEvent) => el.dispatchEvent(new Kind(type, {
      bubbles: true, cancelable: true, composed: true, ctrlKey: withCtrl, shiftKey: withShift, detail,
      clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0, buttons: type.endsWith('down') ? 1 : 0,
      ...(Kind === MouseEvent ? {} : { pointerId: 1, pointerType: 'mouse', isPrimary: true }),
    }));
    const down = (detail) => {
      at('pointerdown', detail, PointerEvent);
      if (!at('mousedown', detail)) return;
      let f = el;
      while (f && !(f.tabIndex >= 0 && !f.disabled)) f = f.parentElement;
      if (f) f.focus({ preventScroll: true });
      else if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    };
    const up = (detail) => {
      at('pointerup', detail, PointerEvent);
      at('mouseup', detail);
    };
    down(1);
    up(1);
    if (!withCtrl && !withShift && !twice) {
      el.click();
      return true;
    }
    at('click', 1);
    if (twice) {
      down(2);
      up(2);
      at('click', 2);
      at('dblclick', 2);
    }
    return true;
  }`)();
  await page.waitForFunction(step, { timeout }, ctrl, shift, double, ...args);
}

// What `read` (run in the page on the element) makes of what `find` (run in the page with
// `args`) gives, read in one step; null when there is no such element.
export function readFound(page, find, args = [], read = (el) => el.textContent) {
  const step = new Function(`return (...given) => {
    const el = (${find.toString()})(...given);
    return el ? (${read.toString()})(el) : null;
  }`)();
  return page.evaluate(step, ...args);
}

// Presses the first element `selector` picks whose text is `text` (any text when it is not
// given), found and pressed in one step (see press).
export function pressOn(page, selector, { text, ...how } = {}) {
  return press(
    page,
    (sel, t) => [...document.querySelectorAll(sel)].find((el) => t === null || el.textContent === t) ?? null,
    [selector, text ?? null],
    how,
  );
}

// Presses a two-press confirmation as a person does: once, which only asks `question` (checked:
// the toast reads it in the same step as the press), then again. The page forgets a first press
// 3.5 s after it, and a second press driven from here after a wait for the question can come
// later than that on a loaded machine, where it only asks again: so `between` (what the test
// checks of a single press: nothing was done yet) runs at once, before the second press. The
// button is what `find` (run in the page with `args`, as for press) gives, or the first element a
// selector picks: it is found again for each press, in the step that presses it, since the page
// may have drawn it anew between them.
export async function pressTwice(page, find, question, between = null, args = []) {
  const finder = typeof find === 'string' ? (sel) => document.querySelector(sel) : find;
  const given = typeof find === 'string' ? [find] : args;
  const ask = new Function(`return (q, ...given) => {
    const b = (${finder.toString()})(...given);
    if (!b) return 'no button to press';
    b.click();
    const shown = document.getElementById('toast').textContent;
    return shown === q ? null : shown;
  }`)();
  const asked = await page.evaluate(ask, question, ...given);
  if (asked !== null) throw new Error(`the first press showed "${asked}", not "${question}"`);
  if (between) await between();
  await press(page, finder, given);
}

// Clicks the row named `name` of the file manager's pane `pane` ('A' or 'B') once the pane lists
// it, finding and clicking it in one step in the page (with Ctrl held when `ctrl`; `double`
// opens it as a double click does). A row found first and clicked after belongs to a drawing the
// pane may have replaced meanwhile (the page lists its panes again when it is shown, and a
// listing asked for before the test's own can come back after it): the click then lands on
// "Loading…" or on another row, and nothing is selected.
export function clickPaneRow(page, pane, name, { ctrl = false, double = false } = {}) {
  return press(
    page,
    (p, n) => [...document.querySelectorAll(`#pane${p} .fm-row[data-index]`)].find((r) => r.querySelector('.fm-name').textContent === n) ?? null,
    [pane, name],
    { ctrl, double },
  );
}

// Shows `folder` in pane A of the file manager (as a place of its list, added when it is not one)
// and selects `name` there with a click on its row, once the pane lists it; resolves when the
// row is drawn as selected. The pane is drawn again, so a file just written is listed.
export async function selectInPaneA(page, folder, name) {
  await page.evaluate((p) => {
    const sel = document.querySelector('#paneA .fm-places');
    if (![...sel.options].some((o) => o.value === p)) sel.append(new Option(p, p));
    sel.value = p;
    sel.dispatchEvent(new Event('change'));
  }, folder);
  await clickPaneRow(page, 'A', name);
  await page.waitForFunction((n) => document.querySelector('#paneA .fm-row.sel .fm-name')?.textContent === n, { timeout: 5000 }, name);
}

// The fake service as the two-device page tests use it: transfers it holds for an offline
// device wake that device, and (unless `autoAccept` is false) are let through without a question.
export async function startWakingService({ autoAccept = true } = {}) {
  const binary = fakeServiceBinary();
  assert.ok(binary, 'the fake service is built beside the application');
  const fake = await startFakeService(binary);
  await fake.control('PUT', '/_fake/features', { wake_delivery: true });
  await fake.control('PUT', '/_fake/auto_accept', { on: autoAccept });
  return fake;
}

// Resolves once `deviceId`'s wake listener is registered with the service (with its heartbeat):
// from then on the service can wake that device.
export function waitWakeListener(fake, deviceId, who) {
  return waitFor(`${who}’s wake listener`, async () => (await fake.control('GET', '/_fake/accounts')).wake_listeners.includes(deviceId), 60000, 500);
}
