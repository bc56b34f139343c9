// What the Transfers list shows for history rows, incoming pushes and ticket receives. Pure: the
// list itself (transfers.js) applies these views to its rows.
import { ago, fmt } from './format.js';

export const ICON_SEND = '📤';
export const ICON_RECEIVE = '📥';

export const START_EMPTY = 'No transfers yet — send or receive something!';

// The text of an empty list for the view on show.
export function emptyText(archiveView) {
  return archiveView ? 'Archive is empty.' : 'No transfers yet.';
}

// "(3)" beside "Archive ", or nothing with no archived rows.
export function archiveCountText(n) {
  return n > 0 ? `(${n})` : '';
}

// The size a row is shown with: what the person sent, the same on both sides. A package is its
// items' sizes and its note's bytes; a note sent alone is what was written. The size recorded
// for either is of what carried it, which differs between the two sides.
export function shownSize(row) {
  const noteBytes = row?.note ? new TextEncoder().encode(String(row.note)).length : 0;
  // A package is shown as what the person sent, its items and its note, on either side; the
  // bytes moved also count the package's description, and differently on each side.
  if (row?.items_size !== null && row?.items_size !== undefined) return Number(row.items_size) + noteBytes;
  const noteAlone = row?.note && !row.voice_name && (row.item_count ?? 0) === 0;
  return noteAlone ? noteBytes : row?.size;
}

// A history row as the list draws it: key, icon, name, the first meta, then the mark
// (cls "done"/"err"/null, its meta and badge), its bar and the one action button. The bar is full
// only for a transfer that is done; `live`, a running send's progress entry, fills it as far as
// that send came.
export function historyView(row, archiveView, now, live = null) {
  const age = ago(row.started_at, now);
  const first = `${fmt(shownSize(row))} • ${age}`;
  const view = {
    key: `hist-${row.id}`,
    icon: row.direction === 'send' ? ICON_SEND : ICON_RECEIVE,
    name: String(row.file_name ?? ''),
    firstMeta: first,
    cls: 'done',
    meta: first,
    badge: 'complete',
    pct: row.status === 'done' ? 100 : 0,
  };
  if (row.status === 'failed') {
    const why = row.direction === 'receive' && row.peer_id ? personReceiveFailure(row.error) : row.error;
    Object.assign(view, { cls: 'err', meta: why ? `Failed: ${why}` : 'Failed', badge: 'failed' });
  } else if (row.status === 'stopped') {
    // Not the green of a finished transfer: nothing was completed.
    Object.assign(view, { cls: 'stopped', meta: `Stopped • ${age}`, badge: 'stopped' });
  } else if (row.status === 'active') {
    Object.assign(view, { cls: null, meta: `Active • ${age}`, badge: 'in progress' });
    const total = Number(live?.total ?? 0);
    if (total > 0) view.pct = Math.min(100, Math.round((Number(live.transferred ?? 0) / total) * 100));
  }
  view.action = historyAction(row, archiveView);
  return view;
}

// The badge of a finished row by its class.
export function finishedBadge(cls) {
  if (cls === 'done') return 'complete';
  if (cls === 'stopped') return 'stopped';
  return 'failed';
}

// The row's button: {label, command, toast, danger, disabled}.
export function historyAction(row, archiveView) {
  if (row.status === 'active' && row.direction === 'send') {
    return { label: 'Cancel', command: 'cancel_transfer', toast: 'Transfer cancelled — resources released', danger: true };
  }
  if (row.status === 'active' && row.direction === 'receive') {
    return { label: 'Receiving', disabled: true };
  }
  if (archiveView) return { label: 'Restore', command: 'restore_history', toast: 'Transfer restored' };
  return { label: 'Archive', command: 'archive_history', toast: 'Transfer archived' };
}

const quoted = (note) => ` — 💬 “${note}”`;

// Why a person's send could not be received, as the receiving side reads it: a cut-off receive
// "can be retried" only with a ticket, and a person's send has none here; the sender can send it
// again.
export function personReceiveFailure(error) {
  return String(error ?? '').replace(/ — the receive can be retried( once it is back)?$/, ' — the sender can send it again');
}

// What an "inbox-event" does: {toast} and/or {row: {key, name, meta, mark, note, full}}, or
// null for a kind the page does not know. `rowNote` is the note remembered on an existing row.
export function inboxView(event, rowNote = '') {
  const name = String(event?.name ?? '');
  const from = String(event?.from_name ?? '');
  const key = `in-${name}`;
  switch (event?.kind) {
    case 'accepted': {
      const note = event.note ? String(event.note) : '';
      return {
        toast: note ? `${from}: “${note}” — sending "${name}"` : `${from} is sending "${name}"`,
        row: { key, name, meta: `From ${from}${note ? quoted(note) : ''} — downloading…`, note },
      };
    }
    case 'downloaded':
      return {
        toast: `"${name}" received from ${from}`,
        row: { key, name, mark: 'done', meta: `From ${from}${rowNote ? quoted(rowNote) : ''} — saved to ${event.path ?? ''}` },
      };
    case 'rejected_unknown':
      return { toast: 'Blocked a file from an unknown device' };
    case 'rejected_unknown_burst': {
      // A burst of strangers' offers is told once, not a toast each.
      const count = Number(event.count ?? 0);
      return { toast: count === 1 ? '1 offer from someone not in your contacts' : `${count} offers from people not in your contacts` };
    }
    // What this device's rules did not take keeps a row that says why.
    case 'rejected_too_large':
      return {
        toast: `Declined "${name}" from ${from} — over the auto-accept limit`,
        row: { key, name, mark: 'err', create: true, meta: `From ${from} — not taken: larger than the ${Number(event.limit_mb ?? 0)} MB this device accepts automatically` },
      };
    case 'rejected_no_space':
      return {
        toast: `Declined "${name}" — not enough free space`,
        row: { key, name, mark: 'err', create: true, meta: `From ${from} — not taken: not enough free space (${Math.floor(Number(event.available ?? 0) / 1048576)} MiB available)` },
      };
    case 'failed':
      // With no row of that name (the loop's own failure event is named "transfer request", and
      // an offer it declined has no row), the failure is told as a toast instead.
      return {
        row: { key, mark: 'err', meta: `Failed: ${personReceiveFailure(event.error)}`, onlyExisting: true },
        toastWithoutRow: `Failed: ${personReceiveFailure(event.error)}`,
      };
    default:
      return null;
  }
}

export const WAITING_FOR_ANOTHER_RECEIVE = 'Waiting for another receive of the same content';

// A "transfer-progress" report of a person's send being received, for its row ("in-{name}"):
// {meta, pct}, the meta after "From …" as the accepted row has it; pct null leaves the bar as it
// is. `entry` is what the "accepted" event said: {from, note, size}. The announced size stands in
// for a total the receive does not know (a package's).
export function inboxProgressView(p, entry) {
  const head = `From ${entry.from}${entry.note ? quoted(entry.note) : ''} — `;
  if (p.waiting === 'another_receive') return { meta: head + WAITING_FOR_ANOTHER_RECEIVE, pct: null };
  const total = p.total !== null && p.total !== undefined && Number(p.total) > 0 ? Number(p.total) : Number(entry.size ?? 0);
  if (!(total > 0)) return { meta: head + fmt(p.received), pct: null };
  return { meta: `${head}${fmt(p.received)} / ${fmt(total)}`, pct: Math.min(100, Math.round((Number(p.received) / total) * 100)) };
}

// A "transfer-progress" payload as {key, mark, meta, pct}: pct null leaves the bar as it is. A
// report with "waiting" says what the receive waits for instead of its bytes; the next report
// without it shows the bytes again.
export function progressView(p) {
  const key = `recv-${p.id}`;
  if (p.error !== null && p.error !== undefined) return { key, mark: 'err', meta: `Failed: ${p.error}`, pct: null };
  if (p.done) return { key, mark: 'done', meta: `Done — saved to ${p.dest ? p.dest : 'downloads'}`, pct: 100 };
  if (p.waiting === 'another_receive') return { key, mark: null, meta: WAITING_FOR_ANOTHER_RECEIVE, pct: null };
  // A total of 0 says nothing of the size: only the received bytes are shown then.
  const known = p.total !== null && p.total !== undefined && Number(p.total) > 0;
  const meta = known ? `${fmt(p.received)} / ${fmt(p.total)}` : fmt(p.received);
  const pct = known ? Math.round((Number(p.received) / Number(p.total)) * 100) : null;
  return { key, mark: null, meta, pct };
}

const BASE32 = 'abcdefghijklmnopqrstuvwxyz234567';

// The content hash (lower-case hex) a ticket names: its last 32 bytes, or null for a text that is
// not a ticket. Only the tail is read: the rest is the program's to check when it receives.
export function ticketHash(ticket) {
  const text = String(ticket ?? '').trim();
  if (!text.startsWith('blob')) return null;
  const bytes = [];
  let bits = 0;
  let value = 0;
  for (const c of text.slice(4).toLowerCase()) {
    const v = BASE32.indexOf(c);
    if (v < 0) return null;
    value = ((value << 5) | v) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push((value >> bits) & 0xff);
    }
  }
  if (bytes.length < 34) return null;
  return bytes
    .slice(-32)
    .map((b) => b.toString(16).padStart(2, '0'))
    .join('');
}
