// The running share of the staging list: every change of the list stops the share that runs and
// starts one of exactly the staged items, so the ticket on screen always matches the list.
//
// The list can change while a share is still hashing (a drop, a removal, "Stop sharing": only the
// pick buttons are disabled meanwhile). Each change counts a new list version; a share that comes
// back for an older version no longer matches the screen, so it is stopped at once and never
// becomes the current share. Only the newest request speaks to the user.
//
// A share the list left behind while another device is receiving it goes on serving that receive
// (its ticket stops only once nothing of it is still on its way, or on "Stop sharing"), so adding
// a file never cuts off a download of the ticket given out before.
//
// No DOM here: `invoke` is the shell's, and `ui` draws (see ShareFlow's constructor), so node can
// drive the whole sequence.
import { errText } from './format.js';
import { SELECTION_CHANGED, hashingText, mergeItems } from './staging.js';

const RETIRING_CHECK_MS = 1000;
export const RETIRING_META = 'Still sending the earlier ticket to a receive under way';

export class ShareFlow {
  // invoke(name, args) → Promise; state: the page-wide state whose `currentShare` this keeps;
  // ui: { renderList(items), idle(), busy(yes), pickName(text), showShare(share),
  //       shareRow(share), finishRow(id, meta), retiringRow(id, meta), toast(text),
//       copy(text) → Promise }; every: how often a left share's receive is looked at, in ms.
  constructor({ invoke, state, ui, every = RETIRING_CHECK_MS }) {
    this.invoke = invoke;
    this.every = every;
    // Shares the list left that still serve a receive under way, by share id.
    this.retiring = new Map();
    this.state = state;
    this.ui = ui;
    this.items = [];
    this.ticketSeen = false;
    this.version = 0;
    this.making = 0;
  }

  // Adds paths (empty entries dropped); shows "Already in the list" when none was new.
  addItems(paths) {
    const merged = mergeItems(this.items, paths);
    if (merged.given === 0) return Promise.resolve();
    if (merged.added === 0) {
      this.ui.toast('Already in the list');
      return Promise.resolve();
    }
    return this.changeList(merged.list);
  }

  // Replaces the list with the paths.
  setItems(paths) {
    return this.changeList(mergeItems([], paths).list);
  }

  remove(path) {
    return this.changeList(this.items.filter((item) => item !== path));
  }

  clear() {
    return this.changeList([]);
  }

  changeList(list) {
    this.items = list;
    this.version += 1;
    this.ui.renderList([...this.items]);
    return this.reshare();
  }

  async reshare() {
    const version = this.version;
    const running = this.state.currentShare;
    if (running) {
      this.state.currentShare = null;
      // Its ticket is for no one new from now on: it leaves the screen before the new share is
      // made; a receive of it under way still gets the rest.
      this.ui.idle();
      this.retire(running);
    }
    if (this.items.length === 0) {
      this.ui.idle();
      this.ticketSeen = false;
      return;
    }
    this.making += 1;
    this.ui.busy(true);
    this.ui.pickName(hashingText(this.items.length));
    const copiedBefore = this.ticketSeen;
    try {
      const share = await this.invoke('share_files', { paths: [...this.items] });
      if (version !== this.version) {
        this.invoke('stop_share', { id: share.id }).catch(() => {});
        return;
      }
      this.state.currentShare = share;
      this.ui.showShare(share);
      this.ui.shareRow(share);
      this.ui.toast(copiedBefore ? SELECTION_CHANGED : 'Sharing started');
      this.ticketSeen = false;
    } catch (e) {
      if (version !== this.version) return;
      this.ui.pickName('');
      this.ui.toast(`Error: ${errText(e)}`);
    } finally {
      this.making -= 1;
      if (this.making === 0) this.ui.busy(false);
    }
  }

  // Whether another device is receiving the share now: its send has begun sending and has not
  // sent it all. Anything the program cannot tell counts as no.
  async receiving(share) {
    let progress = null;
    try {
      progress = await this.invoke('transfer_progress', { id: share.history_id ?? 0 });
    } catch {
      return false;
    }
    if (!progress || typeof progress !== 'object' || progress.phase !== 'sending') return false;
    return Number(progress.transferred) < Number(progress.total);
  }

  // A share the list no longer holds: stopped now, or once the receive it serves is through.
  async retire(share) {
    if (await this.receiving(share)) {
      this.retiring.set(share.id, share);
      this.ui.retiringRow?.(share.id, RETIRING_META);
      this.watchRetiring();
      return;
    }
    this.retiring.delete(share.id);
    this.invoke('stop_share', { id: share.id }).catch(() => {});
    this.ui.finishRow(share.id, 'Stopped (selection changed)');
  }

  watchRetiring() {
    if (this.retiringTimer || this.retiring.size === 0) return;
    this.retiringTimer = setTimeout(async () => {
      this.retiringTimer = null;
      for (const share of [...this.retiring.values()]) await this.retire(share);
      this.watchRetiring();
    }, this.every);
  }

  stopRetiring() {
    for (const share of this.retiring.values()) {
      this.invoke('stop_share', { id: share.id }).catch(() => {});
      this.ui.finishRow(share.id, 'Stopped');
    }
    this.retiring.clear();
  }

  // "Copy ticket" and a click on the ticket. The ticket counts as seen only once the clipboard
  // took it; a refused copy says so instead of "Ticket copied".
  async copyTicket() {
    const share = this.state.currentShare;
    if (!share) return;
    try {
      await this.ui.copy(String(share.ticket));
    } catch (e) {
      this.ui.toast(`Could not copy the ticket: ${errText(e)}`);
      return;
    }
    this.ticketSeen = true;
    this.ui.toast('Ticket copied');
  }

  // Cancel on a share's row in the Transfers list stopped the share whose send is that history
  // row: when it is the running one, the page lets go of it as "Stop sharing" does (its ticket
  // leaves the screen and the list empties). True when it was.
  shareStopped(historyId) {
    const running = this.state.currentShare;
    if (!running || running.history_id === undefined || running.history_id !== historyId) return false;
    this.ui.finishRow(running.id, 'Stopped');
    this.state.currentShare = null;
    this.items = [];
    this.version += 1;
    this.ticketSeen = false;
    this.ui.renderList([]);
    this.ui.idle();
    return true;
  }

  // "Stop sharing": stops the running share (when that fails, everything stays as it was), then
  // empties the list so the next addition starts afresh.
  async stop() {
    this.stopRetiring();
    const running = this.state.currentShare;
    if (running) {
      try {
        await this.invoke('stop_share', { id: running.id });
      } catch {
        return;
      }
      this.ui.finishRow(running.id, 'Stopped');
      if (this.state.currentShare === running) this.state.currentShare = null;
      this.ui.toast('Stopped sharing');
    }
    this.items = [];
    this.version += 1;
    this.ticketSeen = false;
    this.ui.renderList([]);
    this.ui.idle();
  }
}
