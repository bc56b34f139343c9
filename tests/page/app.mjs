// Starts the real desktop application offscreen with Qt's remote debugging on a loopback port,
// and connects puppeteer-core to its page. Every start gets its own data directory and home, so
// runs never meet each other's instance lock or settings.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The processes below `pid` now (Linux: each task's children list), deepest last.
function descendants(pid) {
  const found = [];
  const queue = [pid];
  while (queue.length) {
    const parent = queue.shift();
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${parent}/task`);
    } catch {
      continue;
    }
    for (const task of tasks) {
      let children = '';
      try {
        children = readFileSync(`/proc/${parent}/task/${task}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const id of children.split(' ').filter(Boolean).map(Number)) {
        found.push(id);
        queue.push(id);
      }
    }
  }
  return found;
}

async function waitForDevtools(port, child, deadlineMs) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the application exited with ${child.exitCode} before its page was up`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/json/list`);
      const targets = await res.json();
      if (targets.some((t) => t.type === 'page' && t.url.startsWith('app://localhost/'))) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > until) throw new Error('the application did not show its page in time');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A folder for the data directory, home and runtime folder of one or more starts.
export function makeRoot() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'bc-page-'));
  const runtimeDir = path.join(root, 'runtime');
  mkdirSync(runtimeDir, { recursive: true });
  chmodSync(runtimeDir, 0o700);
  return root;
}

// Resolves with {page, browser, env, root, stop}. `extraEnv` adds to the application's
// environment. `root` (from makeRoot, or the `root` of an earlier start stopped with
// stop({keep: true})) is kept when the application stops, so a later start finds what this one
// left; without either, each start has a folder of its own, removed at the end.
export async function startApp(extraEnv = {}, { root: keptRoot } = {}) {
  const binary = process.env.BRINDLECOVE_APP;
  if (!binary) throw new Error('BRINDLECOVE_APP names no application binary');
  const root = keptRoot ?? makeRoot();
  const runtimeDir = path.join(root, 'runtime');
  const port = await freePort();
  const env = {
    ...process.env,
    APPDATA: path.join(root, 'appdata'),
    HOME: path.join(root, 'home'),
    XDG_RUNTIME_DIR: runtimeDir,
    BRINDLECOVE_SERVER: 'http://127.0.0.1:9',
    BRINDLECOVE_BIND_ADDRESSES: '127.0.0.1:0',
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...extraEnv,
  };
  mkdirSync(env.APPDATA, { recursive: true });
  mkdirSync(env.HOME, { recursive: true });
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const stop = async ({ keep = false } = {}) => {
    // The web engine's helper processes outlive an application that had to be killed, and hold
    // its stderr open: they are named now and killed once it is gone, and the pipe is let go, so
    // that nothing of this start keeps the test file running.
    const helpers = descendants(child.pid);
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    for (const pid of helpers) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    child.stderr.destroy();
    if (!keptRoot && !keep) rmSync(root, { recursive: true, force: true });
  };
  try {
    await waitForDevtools(port, child, 30000);
    const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    const pages = await browser.pages();
    const page = pages.find((p) => p.url().startsWith('app://localhost/'));
    if (!page) throw new Error('no page of the application found');
    return {
      page,
      browser,
      env,
      root,
      pid: child.pid,
      stderr: () => stderr,
      stop: async (how) => {
        browser.disconnect();
        await stop(how);
      },
    };
  } catch (e) {
    await stop();
    e.message += `\n--- application stderr ---\n${stderr}`;
    throw e;
  }
}

// Collects console errors, uncaught exceptions and failed loads of a page from now on.
export function watchErrors(page) {
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => errors.push(`exception: ${err.message}`));
  page.on('requestfailed', (req) => errors.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));
  return errors;
}

// Waits until start-up has written the version line, the last step before the plan badge.
// A fresh installation has no account, so the first-run welcome covers the page: tests of other
// pages put it aside (as its "Open Brindlecove" would); `{ welcome: true }` leaves it up.
export async function waitReady(page, { welcome = false } = {}) {
  await page.waitForFunction(() => /^Brindlecove \S/.test(document.getElementById('verLbl')?.textContent ?? ''), { timeout: 15000 });
  if (!welcome) await page.evaluate(() => document.getElementById('welcome')?.setAttribute('hidden', ''));
}

// Calls a command the way the page does, from inside the page.
export function invokeIn(page, name, args = {}) {
  return page.evaluate((n, a) => window.brindlecove.invoke(n, a), name, args);
}

// Hands the page an application event exactly as the shell's web channel delivers it (a signal
// message on the page's transport), for events a test cannot cause for real offscreen, such as
// files dropped from the desktop. The shell's own half (a drop on the window becomes "drop" with
// its paths) is tested in desktop/shell/main_window_test.cpp. The message goes to every signal
// index: only the bridge's "emitted" reads an event name and payload, and its "replied" ignores
// ids it never sent.
export function emitIn(page, event, payload) {
  return page.evaluate(
    (name, json) => {
      const deliver = qt.webChannelTransport.onmessage;
      for (let signal = 0; signal < 64; signal += 1) {
        deliver({ data: JSON.stringify({ type: QWebChannelMessageTypes.signal, object: 'bridge', signal, args: [name, json] }) });
      }
    },
    event,
    JSON.stringify(payload),
  );
}

// From now on (until the page reloads) every toast the page shows is kept in order. Each toast is
// one assignment of the box's text (the shell's `toast`), so that is what is recorded: the DOM
// cannot tell, since the browser leaves a text the box already holds alone (no mutation at all),
// and a repeat shown while the first is still up, such as two sends declined within a second,
// would otherwise be one toast here.
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const el = document.getElementById('toast');
    const text = Object.getOwnPropertyDescriptor(Node.prototype, 'textContent');
    Object.defineProperty(el, 'textContent', {
      configurable: true,
      get() {
        return text.get.call(this);
      },
      set(value) {
        text.set.call(this, value);
        window.__toasts.push(text.get.call(this));
      },
    });
  });
}

export function toasts(page) {
  return page.evaluate(() => window.__toasts.slice());
}

export async function waitToastSeen(page, text, timeout = 15000) {
  await page.waitForFunction((t) => window.__toasts.includes(t), { timeout }, text);
}

// Shows a page of the frame the way the user does, through the More menu.
export async function showPage(page, id) {
  await page.evaluate((p) => {
    document.getElementById('moreMenu').classList.add('open');
    document.getElementById(`nav-${p}`).click();
  }, id);
  await page.waitForSelector(`#page-${id}.active`);
}
