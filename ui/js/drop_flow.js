// The receiving link (drop) of the Receive page: open it, poll the waiting uploads every 2 s,
// drain them into the receive folder one pass at a time, and end it on expiry, on ten failed
// polls in a row or on "Close link".
//
// No DOM here: `invoke` is the shell's and `ui` draws (see DropFlow's constructor), and the clock
// and timer are given, so node can drive the whole sequence.
import { errText, leadingInt } from './format.js';
import { baseName } from './staging.js';

export const POLL_MS = 2000;
export const MAX_POLL_FAILURES = 10;
export const LOST_CONTACT = 'Lost contact with the gateway — the drop link was closed.';
export const DROP_EXPIRED = 'The drop link expired — open a new one to keep receiving.';
export const EXPIRED_LABEL = 'This link has expired — open a new one to keep receiving.';

// The minutes typed into the lifetime field: a whole number (30 when there is none or it is 0),
// kept within 1 … 1440.
export function dropMinutes(text) {
  const n = leadingInt(text);
  const minutes = n === null || n === 0 ? 30 : n;
  return Math.min(1440, Math.max(1, minutes));
}

export function dropTimeLabel(deadlineMs, nowMs, code) {
  const m = Math.max(0, Math.round((deadlineMs - nowMs) / 60000));
  return `Open for ${m} more minute${m === 1 ? '' : 's'} · code ${code}`;
}

// A name without a trailing " (n)" before its extension: "photo (2).jpg" → "photo.jpg".
export function withoutNumber(name) {
  const text = String(name);
  const dot = text.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [text.slice(0, dot), text.slice(dot)] : [text, ''];
  const match = /^(.*) \(\d+\)$/.exec(stem);
  return match ? match[1] + ext : text;
}

// The row a saved path belongs to: the first, from the top, that is not finished and whose file
// name is the path's last segment, or is it once a " (n)" is removed from both. -1 when none.
export function rowForSavedPath(rows, path) {
  const saved = baseName(path);
  const plain = withoutNumber(saved);
  return rows.findIndex((row) => !row.done && (row.name === saved || withoutNumber(row.name) === plain));
}

export class DropFlow {
  // invoke(name, args) → Promise; folder() → Promise of the receive folder;
  // ui: { opening(yes), showDrop(drop), label(text), hideHint(), addRow(item), rows() → [{name,
  //       done}] top first, finishRow(index, path), expired(), closed(), toast(text),
  //       reloadHistory() };
  // now() → ms; every(fn, ms) → timer; stop(timer).
  constructor({ invoke, folder, ui, now = () => Date.now(), every = (fn, ms) => setInterval(fn, ms), stop = (t) => clearInterval(t) }) {
    Object.assign(this, { invoke, folder, ui, now, every, stopTimer: stop });
    this.timer = null;
    this.seen = new Set();
    this.code = null;
    this.deadline = 0;
    this.busy = false;
    this.errs = 0;
    this.current = null; // the promise of the latest pass started by the flow itself
  }

  async open(ttlText) {
    const ttlMins = dropMinutes(ttlText);
    this.ui.opening(true);
    try {
      const drop = await this.invoke('drop_open', { ttlMins });
      this.ui.showDrop(drop);
      this.seen.clear();
      this.code = String(drop.code ?? '');
      this.errs = 0;
      this.deadline = this.now() + Number(drop.expires_in ?? 0) * 1000;
      this.ui.label(dropTimeLabel(this.deadline, this.now(), this.code));
      this.halt();
      this.timer = this.every(() => {
        this.current = this.pass();
      }, POLL_MS);
      this.current = this.pass();
    } catch (e) {
      this.ui.toast(`Error: ${errText(e)}`);
    } finally {
      this.ui.opening(false);
    }
  }

  halt() {
    if (this.timer !== null) this.stopTimer(this.timer);
    this.timer = null;
  }

  // One poll: list what waits, show new uploads, drain them. One pass at a time.
  async pass() {
    if (this.timer === null) return;
    this.ui.label(dropTimeLabel(this.deadline, this.now(), this.code));
    if (this.busy) return;
    this.busy = true;
    const last = this.now() > this.deadline;
    try {
      let pending;
      try {
        pending = await this.invoke('drop_pending', {});
        this.errs = 0;
      } catch {
        this.errs += 1;
        if (this.errs >= MAX_POLL_FAILURES && this.timer !== null) {
          this.expire();
          this.ui.toast(LOST_CONTACT);
        }
        return;
      }
      if (!Array.isArray(pending) || pending.length === 0) return;
      this.ui.hideHint();
      for (const item of pending) {
        if (this.seen.has(item.id)) continue;
        this.seen.add(item.id);
        this.ui.addRow(item);
      }
      try {
        const saved = await this.invoke('drop_drain', { destDir: await this.folder() });
        for (const path of saved ?? []) {
          const index = rowForSavedPath(this.ui.rows(), path);
          if (index >= 0) this.ui.finishRow(index, String(path));
        }
        if (saved && saved.length > 0) {
          this.ui.toast(`${saved.length} file(s) received`);
          this.ui.reloadHistory();
        }
      } catch (e) {
        this.ui.toast(`Error: ${errText(e)}`);
      }
    } finally {
      this.busy = false;
      if (last && this.timer !== null) {
        this.expire();
        this.ui.toast(DROP_EXPIRED);
      }
    }
  }

  expire() {
    this.halt();
    this.code = null;
    this.ui.expired();
  }

  // "Close link": the service is told without waiting; a refusal changes nothing here.
  close() {
    this.halt();
    if (this.code !== null) this.invoke('drop_close', { code: this.code }).catch(() => {});
    this.code = null;
    this.ui.closed();
  }
}
