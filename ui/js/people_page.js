// The People page: the people list (own devices and contacts grouped into people, contact
// requests above them, adding someone by handle or by device id) and the person thread (what
// moved between the user and one person, and the composer that sends files, a folder, a note and
// a voice note to them as one package).
//
// Every name, handle, note and file name is set as text; nothing from outside becomes markup.
import { invoke } from './bridge.js';
import { $, fill, h } from './dom.js';
import { errText, unixNow } from './format.js';
import {
  addPaths,
  attachedPaths,
  bubble,
  deviceCountText,
  groupPeople,
  handleToastName,
  personBadge,
  personHandleLine,
  personMeta,
  refusalText,
  requestName,
  sameDraft,
  shownName,
  threadRows,
  voiceExtension,
  voiceUnavailableText,
} from './people_rules.js';
import { enterTo, hooks, onPageEnter, toast } from './shell.js';
import { baseName } from './staging.js';
import { state } from './state.js';
import { history, inboxLiveOf, loadHistory } from './transfers.js';
import { kRevealFailed, openTransferViewer } from './viewer.js';
import { armConfirm, openMenu } from './widgets.js';
import { latestQuestion } from './latest.js';
import { keepAge } from './ages.js';

const POLL_MS = 500;

// The composer shows the open conversation's draft (threadDraftPaths, pendingVoice and the note
// field); the drafts of the others wait in `drafts`, by person, so that what was put in one
// conversation never goes to another. `carried` is what Forward took, for the person chosen next.
export const people = {
  threadPerson: null,
  threadDraftPaths: [],
  pendingVoice: null,
  drafts: new Map(),
  carried: null,
  recorder: null,
  chunks: [],
  startedAt: 0,
  // Sends pressed and not yet answered (the command answers once the person has).
  waiting: 0,
};

function field(id, placeholder, extra = {}) {
  return h('input', { type: 'text', id, placeholder, autocomplete: 'off', spellcheck: 'false', ...extra });
}

function build() {
  const page = $('page-contacts');
  if (!page || $('peopleHome')) return;
  fill(
    page,
    h('div', { id: 'peopleHome' },
      h('div', { class: 'people-head' },
        h('h2', {}, 'People'),
        h('button', { type: 'button', class: 'btn', id: 'peopleAddBtn' }, 'Add person'),
      ),
      h('div', { class: 'sub' }, 'Choose a person or one of your devices to see what moved between you and transfer something now.'),
      h('div', { class: 'card', id: 'peopleAddPanel', hidden: true },
        h('h3', {}, 'Find someone'),
        h('div', { class: 'row' }, field('contactHandle', '@their-name'), h('button', { type: 'button', class: 'btn', id: 'contactHandleBtn' }, 'Send request')),
        h('details', { class: 'advanced' },
          h('summary', {}, 'Advanced: add an older app by device ID'),
          h('div', { class: 'row' }, field('cName', 'Name'), field('cId', 'Device ID'), h('button', { type: 'button', class: 'btn sec', id: 'cAddBtn' }, 'Add')),
        ),
      ),
      h('div', { id: 'contactList', class: 'people-list' }),
    ),
    h('div', { id: 'personView', hidden: true },
      h('div', { class: 'thread-head' },
        h('button', { type: 'button', class: 'btn sec', id: 'personBack', title: 'Back to People' }, '‹'),
        h('div', { class: 'avatar', id: 'personAvatar' }),
        h('div', { class: 'thread-who' }, h('b', { id: 'personName' }), h('div', { class: 'hint', id: 'personHandle' })),
        field('personRenameInput', 'Private name', { maxlength: 64, hidden: true }),
        h('button', { type: 'button', class: 'btn sec', id: 'personRename' }, 'Rename'),
      ),
      h('div', { id: 'threadFeed' }),
      h('div', { id: 'threadDraft', hidden: true }),
      h('div', { class: 'composer' },
        h('button', { type: 'button', class: 'btn sec', id: 'threadAttach', title: 'Add file' }, '📎'),
        field('threadNote', 'Add a note', { maxlength: 500 }),
        h('button', { type: 'button', class: 'btn sec', id: 'threadVoice', title: 'Record voice' }, '🎙'),
        h('button', { type: 'button', class: 'btn', id: 'threadSend', title: 'Send' }, '➤'),
      ),
      h('div', { id: 'threadVoiceNote', class: 'hint', role: 'status', hidden: true }),
    ),
  );
}

async function listOf(command) {
  try {
    const list = await invoke(command, {});
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

function requestRow(request) {
  const meta = deviceCountText(request.profile?.devices?.length ?? 0);
  const buttons = [];
  if (request.direction === 'incoming') {
    for (const [label, decision, cls, done] of [
      ['Accept', 'accept', 'btn', 'Contact accepted'],
      ['Decline', 'decline', 'btn sec', 'Request declined'],
      ['Block', 'block', 'btn sec danger', 'Request blocked'],
    ]) {
      const b = h('button', { type: 'button', class: cls }, label);
      b.addEventListener('click', async () => {
        b.disabled = true;
        try {
          await invoke('contact_decide', { id: request.id, decision });
          toast(done);
          loadContacts();
        } catch (e) {
          toast(`Could not update request: ${errText(e)}`);
          b.disabled = false;
        }
      });
      buttons.push(b);
    }
  }
  return h('div', { class: 'tx person-row request-row' },
    h('div', { class: 'tx-icon' }, '👋'),
    h('div', { class: 'tx-body' }, h('div', { class: 'tx-name' }, requestName(request)), h('div', { class: 'tx-meta' }, meta)),
    h('div', { class: 'row request-buttons' }, buttons),
  );
}

function personRow(person) {
  const el = h('div', { class: 'tx person-row', title: person.name },
    h('div', { class: 'tx-icon' }, person.kind === 'device' ? '💻' : '👤'),
    h('div', { class: 'tx-body' }, h('div', { class: 'tx-name' }, person.name), h('div', { class: 'tx-meta' }, personMeta(person))),
    keepAge(h('span', { class: 'badge' }), (now) => personBadge(person, history.rows, now)),
    h('span', { class: 'person-go' }, '›'),
  );
  el.addEventListener('click', () => openPersonThread(person));
  return el;
}

const loading = latestQuestion();
let running = null;
let again = false;

// One load at a time: a load asked for while another runs starts when it ends. Two at once would
// race their contact syncs, and the older sync, ending last, would prune what the newer one added.
export function loadContacts() {
  if (running) {
    again = true;
    return running;
  }
  running = (async () => {
    try {
      do {
        again = false;
        await loadContactsOnce();
      } while (again);
    } finally {
      running = null;
    }
  })();
  return running;
}

// A request this device sent reads "Request sent to @…" until the other side answers: while one
// is on the list and People is on screen, the requests are looked at every SENT_REQUEST_LOOK_MS,
// and an answer (the request no longer pending) draws the people again. Elsewhere nothing is
// asked: showing People draws them afresh.
const SENT_REQUEST_LOOK_MS = 2000;
let sentTimer = null;
const sentIds = (requests) =>
  requests
    .filter((r) => r?.direction === 'outgoing' && (r.status ?? 'pending') === 'pending')
    .map((r) => r.id)
    .sort()
    .join(',');

function followSentRequests(requests) {
  clearTimeout(sentTimer);
  sentTimer = null;
  const shown = sentIds(requests);
  if (!shown) return;
  sentTimer = setTimeout(async () => {
    sentTimer = null;
    if (state.curPage !== 'contacts') return;
    const now = await listOf('contact_requests');
    if (sentIds(now) !== shown) loadContacts();
    else followSentRequests(now);
  }, SENT_REQUEST_LOOK_MS);
}

async function loadContactsOnce() {
  const current = loading.ask();
  let account = null;
  try {
    account = await invoke('account_cached', {});
  } catch {
    account = null;
  }
  if (account) {
    try {
      await invoke('account_profile', {});
    } catch {
      // the list is drawn from what is stored
    }
    try {
      await invoke('contact_sync', {});
    } catch {
      // the same
    }
  }
  const contacts = await listOf('contact_list');
  const devices = await listOf('my_devices');
  const requests = await listOf('contact_requests');
  if (!current()) return;
  const groups = groupPeople(devices, contacts);
  const list = $('contactList');
  if (!list) return;
  if (!groups.length && !requests.length) {
    fill(list, h('div', { class: 'empty' }, 'No people yet. Add someone by their Brindlecove name, or open ', h('b', {}, 'Add device'), ' for your own phone or computer.'));
    return;
  }
  fill(list, requests.map(requestRow), groups.map(personRow));
  followSentRequests(requests);
  if (people.threadPerson) {
    // Keep the open thread's person current (a nickname or new device).
    const key = people.threadPerson.account_id || people.threadPerson.canonical_id || people.threadPerson.device_id;
    const fresh = groups.find((g) => (g.account_id || g.canonical_id || g.device_id) === key);
    if (fresh) people.threadPerson = fresh;
  }
}

const personKey = (person) => person.account_id || person.canonical_id || person.device_id;
const emptyDraft = () => ({ paths: [], voice: null, note: '' });
const isEmpty = (d) => !d.paths.length && !d.voice && !d.note.trim();

// The open conversation's draft, as the composer holds it.
function shownDraft() {
  return { paths: people.threadDraftPaths, voice: people.pendingVoice, note: $('threadNote').value };
}

function showDraft(draft) {
  people.threadDraftPaths = draft.paths;
  $('threadNote').value = draft.note;
  setVoice(draft.voice);
}

// Keeps the composer's draft with the conversation it was made in.
function keepShownDraft() {
  if (!people.threadPerson) return;
  const key = personKey(people.threadPerson);
  const draft = shownDraft();
  if (isEmpty(draft)) people.drafts.delete(key);
  else people.drafts.set(key, draft);
}

// `person`'s draft: the composer's when their conversation is open, else the one kept for them.
function draftOf(person) {
  if (people.threadPerson && personKey(people.threadPerson) === personKey(person)) return shownDraft();
  return people.drafts.get(personKey(person)) ?? emptyDraft();
}

function setDraftOf(person, draft) {
  if (people.threadPerson && personKey(people.threadPerson) === personKey(person)) {
    showDraft(draft);
    return;
  }
  if (isEmpty(draft)) people.drafts.delete(personKey(person));
  else people.drafts.set(personKey(person), draft);
}

export function openPersonThread(person) {
  keepShownDraft();
  people.threadPerson = person;
  let draft = people.drafts.get(personKey(person)) ?? emptyDraft();
  people.drafts.delete(personKey(person));
  if (people.carried) {
    const carried = people.carried;
    people.carried = null;
    draft = { paths: addPaths(draft.paths, carried.paths), voice: carried.voice ?? draft.voice, note: draft.note.trim() ? draft.note : carried.note };
  }
  document.body.classList.add('thread-open');
  $('peopleHome').hidden = true;
  $('personView').hidden = false;
  $('personName').textContent = person.name;
  $('personHandle').textContent = personHandleLine(person);
  $('personAvatar').textContent = person.kind === 'device' ? 'PC' : 'Person';
  $('personRenameInput').hidden = true;
  $('personRename').textContent = 'Rename';
  $('threadVoiceNote').hidden = true;
  showDraft(draft);
  renderPersonThread();
}

export function closePersonThread() {
  keepShownDraft();
  showDraft(emptyDraft());
  people.threadPerson = null;
  document.body.classList.remove('thread-open');
  $('personView').hidden = true;
  $('peopleHome').hidden = false;
}

async function showFolder(row) {
  let items = [];
  try {
    items = await invoke('history_payloads', { id: row.id });
  } catch {
    items = [];
  }
  const first = items?.[0];
  let shown = false;
  if (first) {
    try {
      shown = await invoke('open_history_path', { path: first.path });
    } catch (e) {
      toast(`${kRevealFailed}${errText(e)}`);
      return;
    }
  }
  if (!shown) toast('The file was moved or removed. Use File Manager to search for it.');
}

// What a row sent or received, as a draft: what was attached (a folder as the folder, not its
// files one by one), its voice note and its note.
async function rowDraft(row) {
  let items = [];
  try {
    items = (await invoke('history_payloads', { id: row.id })) ?? [];
  } catch {
    items = [];
  }
  // A package of no items (a note, a voice message) is listed as its transfer alone, whose path
  // names no file ("text note"): it is nothing to attach.
  const noItems = row.package_id !== null && row.package_id !== undefined && Number(row.item_count ?? 0) === 0;
  const files = noItems ? [] : attachedPaths(items);
  const voiceItem = items.find((i) => i.role === 'voice');
  let voice = null;
  if (voiceItem) {
    if (/\.qzv$/i.test(voiceItem.path)) {
      try {
        voice = await invoke('open_private_payload', { path: voiceItem.path });
      } catch {
        voice = null;
      }
    } else {
      voice = voiceItem.path;
    }
  }
  if (!files.length && !voice && !row.note) return null;
  return { files, voice, note: row.note ?? '' };
}

async function forward(row) {
  const draft = await rowDraft(row);
  if (!draft) {
    toast('The original item was moved or removed.');
    return;
  }
  // Carried to the person chosen next; the conversation it was pressed in keeps its own draft.
  closePersonThread();
  people.carried = { paths: draft.files, voice: draft.voice, note: row.note ?? '' };
  toast('Choose a person, then press Send.');
}

// A send that failed goes again to the person of the thread, as it was.
async function sendAgain(row) {
  const draft = await rowDraft(row);
  if (!draft) {
    toast('The original item was moved or removed.');
    return;
  }
  // Sent as it was, past the composer: what the person has put there meanwhile stays there. What
  // the failed send put back there is this very send, and goes with it.
  const person = people.threadPerson;
  if (!person) return;
  const again = { paths: draft.files, voice: draft.voice, note: draft.note };
  if (sameDraft(draftOf(person), again)) setDraftOf(person, emptyDraft());
  await sendDraft(person, again);
}

function bubbleEl(row) {
  const live = history.liveProgress.get(row.id) ?? inboxLiveOf(row);
  const view = bubble(row, live, unixNow());
  const fillEl = h('i');
  const bar = h('div', { class: 'bar', hidden: view.pct === null }, fillEl);
  if (view.pct !== null) fillEl.style.width = `${view.pct}%`;
  const act = (label, fn) => {
    const b = h('button', { type: 'button', class: 'btn sec small' }, label);
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      fn(b);
    });
    return b;
  };
  const cls = ['bubble', view.out ? 'out' : '', view.ended === 'failed' ? 'failed' : '', view.ended === 'stopped' ? 'ended' : ''].filter(Boolean).join(' ');
  const el = h('div', { class: cls },
    view.title !== null ? h('div', { class: 'bubble-title' }, view.title) : null,
    view.note ? h('div', { class: 'bubble-note' }, view.note) : null,
    view.voice ? h('div', { class: 'bubble-voice' }, view.voice) : null,
    bar,
    keepAge(h('div', { class: 'bubble-meta' }), (now) => bubble(row, live, now).meta),
    h('div', { class: 'bubble-actions' },
      view.retry ? act('Send again', () => sendAgain(row)) : null,
      act('Open', () => openTransferViewer(row)),
      view.folder ? act('Folder', () => showFolder(row)) : null,
      act('Forward', () => forward(row)),
      act('Delete', () =>
        armConfirm(`chat:${row.id}`, 'Remove this transfer from chat? The file will be kept', async () => {
          try {
            await invoke('archive_history', { id: row.id });
            toast('Removed from chat — the file was kept');
            await loadHistory();
            renderPersonThread();
          } catch {
            // the bubble stays
          }
        }),
      ),
    ),
  );
  el.addEventListener('click', () => openTransferViewer(row));
  return el;
}

export function renderPersonThread() {
  const person = people.threadPerson;
  if (!person) return;
  const feed = $('threadFeed');
  const rows = threadRows(person, history.rows);
  if (!rows.length) fill(feed, h('div', { class: 'empty' }, 'Send a file, note, or voice message to start.'));
  else fill(feed, rows.map(bubbleEl));
  renderThreadDraft();
  requestAnimationFrame(() => {
    feed.scrollTop = feed.scrollHeight;
  });
}

function draftItem(text, title, remove) {
  const x = h('button', { type: 'button', class: 'draft-x', title }, '×');
  x.addEventListener('click', remove);
  return h('span', { class: 'draft-item' }, text, x);
}

export function renderThreadDraft() {
  const bar = $('threadDraft');
  if (!bar) return;
  const items = people.threadDraftPaths.map((p) =>
    draftItem(`File/folder: ${baseName(p)}`, 'Remove attachment', () => {
      people.threadDraftPaths = people.threadDraftPaths.filter((q) => q !== p);
      renderThreadDraft();
    }),
  );
  if (people.threadDraftPaths.length > 1) {
    items.push(draftItem(`Clear all ${people.threadDraftPaths.length} attachments`, 'Clear all attachments', () => {
      people.threadDraftPaths = [];
      renderThreadDraft();
    }));
  }
  if (people.pendingVoice) items.push(draftItem('Voice attached', 'Remove voice attachment', () => setVoice(null)));
  fill(bar, items);
  bar.hidden = items.length === 0;
  $('threadVoice').classList.toggle('saved', Boolean(people.pendingVoice));
}

export function setVoice(path) {
  people.pendingVoice = path ?? null;
  $('threadVoice').textContent = people.pendingVoice ? 'Voice ready' : 'Voice';
  renderThreadDraft();
}

export function clearSendExtras() {
  setVoice(null);
}

function attachMenu() {
  const btn = $('threadAttach');
  const rect = btn.getBoundingClientRect();
  // What the picker answers belongs to the conversation it was opened from, whichever is open
  // once it answers.
  const person = people.threadPerson;
  const pick = async (command) => {
    try {
      const answer = await invoke(command, {});
      if (!answer || !person) return;
      const draft = draftOf(person);
      setDraftOf(person, { ...draft, paths: addPaths(draft.paths, Array.isArray(answer) ? answer : [answer]) });
      renderThreadDraft();
    } catch {
      // a failed picker changes nothing
    }
  };
  openMenu(rect.left, rect.top,
    h('button', { type: 'button', onclick: () => pick('pick_files') }, 'Add files…'),
    h('button', { type: 'button', onclick: () => pick('pick_share_folder') }, 'Add folder…'),
  );
  setTimeout(() => {
    const menu = $('ctxMenu');
    menu.style.top = `${Math.max(8, rect.top - menu.offsetHeight - 6)}px`;
  }, 0);
}

// The command answers only once the person has (an offer can wait at the service for minutes),
// so the send is announced when it starts and the thread is drawn again while it waits, which
// shows its bubble. A send in progress never holds the composer: its draft leaves it when it is
// pressed, so a second press sends nothing twice and the next send can be made at once. A send
// that fails puts its draft back in its person's composer when that is still empty (its bubble, where
// it has one, also offers "Send again").
async function send() {
  const person = people.threadPerson;
  if (!person) return;
  const draft = shownDraft();
  if (isEmpty(draft)) {
    toast('Add files, a folder, note, or voice message first.');
    return;
  }
  showDraft(emptyDraft());
  await sendDraft(person, draft);
}

// Sends `draft` to `person` and draws the thread again once it was answered.
async function sendDraft(person, draft) {
  const note = draft.note.trim() || null;
  const who = person.handle ? `@${person.handle}` : person.name;
  people.waiting += 1;
  $('threadSend').setAttribute('aria-busy', 'true');
  toast(`Sending to ${who}…`);
  try {
    const reply = String(await invoke('push_package_many_to_contact', {
      to: person.device_id,
      paths: draft.paths,
      voicePath: draft.voice,
      note,
    }));
    if (!reply.startsWith('accept')) toast(`${person.name}: ${refusalText(reply) ?? reply}`);
  } catch (e) {
    const why = errText(e);
    const refused = refusalText(why);
    // A file or folder that is gone since it was attached is named, and not put back: the next
    // press would fail the same way.
    const gone = draft.paths.filter((p) => why.startsWith(`not found: ${p}`));
    if (gone.length) toast(`${baseName(gone[0])} was moved or deleted`);
    else toast(refused ? `${person.name}: ${refused}` : `Could not send to ${person.name}: ${why}`);
    const left = { ...draft, paths: draft.paths.filter((p) => !gone.includes(p)) };
    // Back into that person's composer (open or not) when it is still empty.
    if (isEmpty(draftOf(person)) && !isEmpty(left)) setDraftOf(person, left);
  }
  people.waiting -= 1;
  if (!people.waiting) $('threadSend').removeAttribute('aria-busy');
  await loadHistory();
  renderPersonThread();
}

async function toggleVoice() {
  if (people.recorder && people.recorder.state === 'recording') {
    people.recorder.stop();
    return;
  }
  // Without an audio input nothing is asked for; the page says why nothing is recorded, beside
  // the button as well as in a toast, which goes.
  const unavailable = (e) => {
    const words = voiceUnavailableText(e);
    $('threadVoiceNote').textContent = words;
    $('threadVoiceNote').hidden = false;
    toast(words);
  };
  let stream;
  try {
    const devices = navigator.mediaDevices && typeof MediaRecorder === 'function' ? await navigator.mediaDevices.enumerateDevices() : [];
    if (!devices.some((d) => d.kind === 'audioinput')) {
      unavailable(null);
      return;
    }
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) {
    unavailable(e);
    return;
  }
  $('threadVoiceNote').hidden = true;
  people.chunks = [];
  people.startedAt = Date.now();
  const recorder = new MediaRecorder(stream);
  people.recorder = recorder;
  recorder.addEventListener('dataavailable', (e) => {
    if (e.data && e.data.size > 0) people.chunks.push(e.data);
  });
  recorder.addEventListener('stop', () => {
    for (const track of stream.getTracks()) track.stop();
    const type = recorder.mimeType || 'audio/webm';
    const blob = new Blob(people.chunks, { type });
    const reader = new FileReader();
    reader.onload = async () => {
      const text = String(reader.result ?? '');
      const comma = text.indexOf(',');
      const dataB64 = comma >= 0 ? text.slice(comma + 1) : '';
      try {
        const path = await invoke('save_voice_note', { dataB64, ext: voiceExtension(type) });
        setVoice(path);
        toast('Voice note recorded — pick who gets it');
      } catch (e) {
        toast(`Could not save the recording: ${errText(e)}`);
        setVoice(people.pendingVoice);
      }
    };
    reader.readAsDataURL(blob);
  });
  recorder.start();
  $('threadVoice').textContent = 'Stop';
}

async function rename() {
  const person = people.threadPerson;
  if (!person) return;
  const input = $('personRenameInput');
  if (input.hidden) {
    input.hidden = false;
    input.value = person.nickname ?? '';
    input.focus();
    $('personRename').textContent = 'Save';
    return;
  }
  const text = input.value.trim();
  try {
    await invoke('contact_set_nickname', { id: person.id, nickname: text || null });
    toast(text ? 'Private name saved' : 'Using their published name again');
    person.nickname = text || null;
    person.name = shownName(person);
    $('personName').textContent = person.name;
    input.hidden = true;
    $('personRename').textContent = 'Rename';
    loadContacts();
  } catch (e) {
    toast(`Could not rename: ${errText(e)}`);
  }
}

async function addByHandle() {
  const typed = $('contactHandle').value.trim();
  if (!typed) return;
  const btn = $('contactHandleBtn');
  btn.disabled = true;
  btn.textContent = 'Finding…';
  try {
    const n = await invoke('contact_add_handle', { handle: typed });
    $('contactHandle').value = '';
    const name = handleToastName(typed);
    toast(n ? `You are now connected with ${name}` : `Contact request sent to ${name}`);
    loadContacts();
  } catch (e) {
    toast(errText(e));
  }
  btn.disabled = false;
  btn.textContent = 'Send request';
}

async function addById() {
  try {
    await invoke('contact_add', { name: $('cName').value, deviceId: $('cId').value });
    $('cName').value = '';
    $('cId').value = '';
    toast('Contact saved');
    loadContacts();
  } catch (e) {
    toast(errText(e));
  }
}

function pollProgress() {
  const person = people.threadPerson;
  if (!person || document.hidden) return;
  // The row of a send on its way is in the history before the command answers, which may be
  // only once the whole send is over.
  const rows = people.waiting ? loadHistory() : Promise.resolve();
  rows.then(() => {
    const rows = threadRows(person, history.rows);
    const sending = rows.filter((r) => r.status === 'active' && r.direction === 'send');
    if (!sending.length) {
      // A person's send being received shows its bytes as they come.
      if (people.waiting || rows.some((r) => inboxLiveOf(r))) renderPersonThread();
      return;
    }
    Promise.all(sending.map((r) => invoke('transfer_progress', { id: r.id }).catch(() => null))).then((answers) => {
      answers.forEach((answer, i) => {
        if (answer) history.liveProgress.set(sending[i].id, answer);
      });
      renderPersonThread();
    });
  }, () => {});
}

export function installPeoplePage() {
  build();
  hooks.loadContacts = loadContacts;
  hooks.renderPersonThread = renderPersonThread;
  hooks.threadOpen = () => Boolean(people.threadPerson);
  hooks.closePersonThread = closePersonThread;
  hooks.pendingVoice = () => people.pendingVoice;
  hooks.clearSendExtras = clearSendExtras;
  $('peopleAddBtn').addEventListener('click', () => {
    $('peopleAddPanel').hidden = !$('peopleAddPanel').hidden;
  });
  $('contactHandleBtn').addEventListener('click', addByHandle);
  $('cAddBtn').addEventListener('click', addById);
  $('personBack').addEventListener('click', closePersonThread);
  $('personRename').addEventListener('click', rename);
  $('threadAttach').addEventListener('click', attachMenu);
  $('threadSend').addEventListener('click', send);
  $('threadVoice').addEventListener('click', toggleVoice);
  for (const [input, btn] of [
    ['contactHandle', 'contactHandleBtn'],
    ['cName', 'cAddBtn'],
    ['cId', 'cAddBtn'],
  ]) {
    enterTo(input, btn);
  }
  onPageEnter('contacts', loadContacts);
  setInterval(pollProgress, POLL_MS);
}
