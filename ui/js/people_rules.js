// The People page's rules without the page: grouping contacts into people, ordering them, the
// texts of request and person rows, the badge, and the bubbles of a thread.
import { ago, fmt } from './format.js';
import { WAITING_FOR_ANOTHER_RECEIVE, personReceiveFailure, shownSize } from './transfer_rules.js';

const keyOf = (c) => c.canonical_id || c.device_id;

// Own devices first, then contacts; one record per device (the first wins), then one person per
// account (else per device), each a copy of its first record with `devices` listing its members.
export function groupPeople(devices, contacts, compare = (a, b) => a.localeCompare(b)) {
  const seen = new Set();
  const records = [];
  for (const c of [...(devices ?? []), ...(contacts ?? [])]) {
    const key = keyOf(c);
    if (seen.has(key)) continue;
    seen.add(key);
    records.push(c);
  }
  const groups = new Map();
  for (const c of records) {
    const key = c.account_id || c.canonical_id || c.device_id;
    const group = groups.get(key);
    if (group) group.devices.push(c);
    else groups.set(key, { ...c, devices: [c] });
  }
  return [...groups.values()].sort((a, b) => {
    const da = a.kind === 'device' ? 0 : 1;
    const db = b.kind === 'device' ? 0 : 1;
    if (da !== db) return da - db;
    return compare(String(a.name ?? ''), String(b.name ?? ''));
  });
}

export function requestName(request) {
  const handle = request?.profile?.handle ?? '';
  return request?.direction === 'incoming' ? `@${handle} wants to connect` : `Request sent to @${handle}`;
}

export function deviceCountText(n) {
  return n === 1 ? `${n} device` : `${n} devices`;
}

// Under a private name the handle comes first: two people given one name stay told apart.
export function personMeta(person) {
  const kind = person.kind === 'device' ? 'Your device' : 'Contact';
  const base = person.nickname && person.handle ? `@${person.handle} · ${kind}` : kind;
  const n = person.devices?.length ?? 1;
  return n > 1 ? `${base} · ${n} devices` : base;
}

function memberKeys(person) {
  return new Set((person.devices ?? [person]).map(keyOf));
}

// Rows of the history (newest first) that moved between this user and the person.
export function personRows(person, rows) {
  const keys = memberKeys(person);
  return (rows ?? []).filter((r) => keys.has(r.peer_id));
}

export function personBadge(person, rows, now) {
  const mine = personRows(person, rows);
  const active = mine.find((r) => r.status === 'active');
  if (active) return active.direction === 'send' ? 'sending' : 'receiving';
  if (mine.length) return ago(mine[0].started_at, now);
  return 'no transfers';
}

export function threadRows(person, rows) {
  return personRows(person, rows).sort((a, b) => a.started_at - b.started_at || a.id - b.id);
}

export function personHandleLine(person) {
  if (person.handle) return `@${person.handle}`;
  return person.kind === 'device' ? 'Your device' : 'Brindlecove contact';
}

export function shownName(person) {
  if (person.nickname) return person.nickname;
  if (person.handle) return `@${person.handle}`;
  return person.device_name;
}

// A receiving device's refusal by its own rules (its words begin "rejected: "), as its sender
// reads it, or null for any other reason. The rule speaks of "this device", which on the sending
// side is the other one. The refusal comes as the answer to a direct offer, or, from one parked at
// the service, inside the failure of the wake delivery.
const REFUSED_AT_SERVICE = 'receiver could not save the transfer: ';
export function refusalText(error) {
  let why = String(error ?? '');
  if (why.startsWith(REFUSED_AT_SERVICE)) why = why.slice(REFUSED_AT_SERVICE.length);
  if (!why.startsWith('rejected: ')) return null;
  const words = why
    .slice('rejected: '.length)
    .replace(' this device accepts automatically', ' the receiving device accepts automatically')
    .replace(/^not enough free space \(/, 'not enough free space on the receiving device (');
  return `Refused: ${words}`;
}

// A send that ended for a reason that can pass is offered again: a refusal for room or size (once
// room is made, the limit raised) and a send the program's end cut off. Declined, cancelled, not
// answered and refused as a stranger are the person's or the receiver's answer, not a fault.
function canGoAgain(error) {
  const why = String(error ?? '');
  if (why === 'app closed before transfer finished') return true;
  return /^Refused: (larger than the |not enough free space )/.test(refusalText(why) ?? '');
}

// How a stopped row ended, from the reason the program recorded with it.
function stoppedText(error) {
  const why = String(error ?? '');
  if (!why) return 'Stopped';
  if (why === 'cancelled by user') return 'Cancelled';
  if (why.startsWith('declined')) return 'Declined';
  if (why.startsWith('expired')) return 'Not answered in time';
  return refusalText(why) ?? `Stopped: ${why}`;
}

function statusText(row) {
  const send = row.direction === 'send';
  switch (row.status) {
    case 'done':
      return send ? 'Sent' : 'Received';
    case 'active':
      return send ? 'Sending' : 'Receiving';
    case 'stopped':
      return stoppedText(row.error);
    case 'failed': {
      if (!send) return row.error ? `Failed: ${personReceiveFailure(row.error)}` : 'Failed';
      return refusalText(row.error) ?? (row.error ? `Failed: ${row.error}` : 'Failed');
    }
    default:
      return String(row.status ?? '');
  }
}

// What one bubble shows: its title (or null), note, voice line, bar percentage (or null), meta
// line, whether it offers "Folder", how it ended ('done', 'active', 'stopped' or 'failed': only a
// finished one is drawn as one) and whether it offers "Send again" (a send that failed).
export function bubble(row, live, now) {
  const count = row.item_count ?? (row.note || row.voice_name ? 0 : 1);
  const title = count !== 0 || (!row.note && !row.voice_name) ? row.file_name : null;
  let pct = null;
  let progress = '';
  // Progress belongs to a running row only: what was last read of one that has ended is stale.
  if (live && row.status === 'active') {
    pct = live.total ? Math.min(100, (live.transferred / live.total) * 100) : 15;
    if (live.phase === 'waiting') progress = 'Waiting for acceptance';
    else if (live.phase === 'another_receive') progress = WAITING_FOR_ANOTHER_RECEIVE;
    else if (live.total) progress = `${fmt(live.transferred)} of ${fmt(live.total)}`;
    else progress = 'Preparing';
  }
  const size = shownSize(row);
  const meta = [progress, size ? fmt(size) : '', statusText(row), ago(row.started_at, now)]
    .filter((part) => part)
    .join(' | ');
  const out = row.direction === 'send';
  return {
    title,
    note: row.note || null,
    voice: row.voice_name ? 'Play voice message' : null,
    pct,
    meta,
    folder: count !== 0,
    out,
    ended: ['done', 'active', 'failed'].includes(row.status) ? row.status : 'stopped',
    retry: out && (row.status === 'failed' || canGoAgain(row.error)),
  };
}

export function handleToastName(typed) {
  return typed.startsWith('@') ? typed : `@${typed}`;
}

export const NO_MICROPHONE = 'No microphone found — connect one to record a voice message.';

// Why a voice message cannot be recorded, in words, from what asking for the microphone threw
// (a DOMException's name), or null when nothing was asked because no audio input is there.
export function voiceUnavailableText(error) {
  const name = String(error?.name ?? '');
  if (error === null || ['NotFoundError', 'DevicesNotFoundError', 'OverconstrainedError'].includes(name)) return NO_MICROPHONE;
  if (['NotAllowedError', 'PermissionDeniedError', 'SecurityError'].includes(name)) return 'Use of the microphone was refused, so no voice message can be recorded.';
  if (['NotReadableError', 'TrackStartError', 'AbortError'].includes(name)) return 'The microphone could not be opened — another program may be using it.';
  return `Microphone unavailable: ${error?.message ?? error}`;
}

export function voiceExtension(mime) {
  if (mime.includes('mp4')) return 'm4a';
  if (mime.includes('ogg')) return 'ogg';
  return 'webm';
}

// Adds paths to a draft, keeping it free of duplicates and in first-added order.
export function addPaths(draft, paths) {
  const out = [...draft];
  for (const p of paths ?? []) {
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

export function inviteStatusText(secondsLeft) {
  const m = Math.floor(secondsLeft / 60);
  const s = String(secondsLeft % 60).padStart(2, '0');
  return `Waiting for one device · valid for ${m}:${s}`;
}

// What a sent or received package was made of, as the person attached it: its files' paths,
// each file that came from a folder given as that folder. A file item's name is its path inside
// the package, so a name of n parts ("Trip/day1/notes.md") lies n - 1 folders below the folder
// that was attached; one of one part was attached itself. In the order the items were added,
// each folder once.
export function attachedPaths(items) {
  const out = [];
  for (const item of items ?? []) {
    if (item?.role !== 'file' || !item.path) continue;
    const parts = String(item.name ?? '').split('/').filter(Boolean).length;
    let at = String(item.path);
    for (let up = 1; up < parts; up += 1) {
      const cut = at.lastIndexOf('/');
      if (cut <= 0) break;
      at = at.slice(0, cut);
    }
    if (!out.includes(at)) out.push(at);
  }
  return out;
}

// Whether two drafts hold the same send: the same files and folders in any order, the same voice
// message and the same note, blanks at its ends aside.
export function sameDraft(a, b) {
  const paths = (d) => [...new Set(d?.paths ?? [])].sort();
  const pa = paths(a);
  const pb = paths(b);
  return pa.length === pb.length && pa.every((p, i) => p === pb[i]) && (a?.voice ?? null) === (b?.voice ?? null) && String(a?.note ?? '').trim() === String(b?.note ?? '').trim();
}
