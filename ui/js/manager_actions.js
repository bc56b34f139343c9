// What the file manager does with the active pane's selection: open it, copy or move it to the
// other pane, make, rename, zip, extract and trash, send it to a person, a mail link, and the
// context menu that offers these.
import { invoke } from './bridge.js';
import { $, h } from './dom.js';
import { errText } from './format.js';
import {
  active,
  loadPane,
  needSel,
  openFolder,
  otherPane,
  panes,
  refreshBoth,
  selectedEntries,
  setActive,
  updateEmailLabel,
} from './manager_panes.js';
import { mailtoFor, peerChoices, plural, sendKey, zipNameFor } from './manager_rules.js';
import { toast } from './shell.js';
import { armConfirm, closeMenu, openMenu, promptText } from './widgets.js';

export async function openManagerEntry(pane, entry) {
  setActive(pane);
  if (entry.is_dir) {
    openFolder(pane, entry.path);
    return;
  }
  try {
    const opened = await invoke('open_local_path', { path: entry.path });
    if (opened === false) toast('File was moved or removed. Use File Manager to search for it.');
  } catch (e) {
    toast(`Could not open this file with Linux: ${errText(e)}`);
  }
}

function doOpenSel() {
  const entries = needSel();
  if (!entries) return;
  if (entries.length !== 1) {
    toast('Select one item to open.');
    return;
  }
  openManagerEntry(active(), entries[0]);
}

export async function copyOrMove(command) {
  const pane = active();
  const target = otherPane(pane);
  // Pane B as a person is where pane A's selection goes, whichever pane was touched last: a
  // click on the person makes pane B the active one, and it holds no selection of its own.
  if (panes.B.mode === 'peer') {
    await doSendSel();
    return;
  }
  const entries = needSel();
  if (!entries) return;
  try {
    const n = await invoke(command, { paths: entries.map((e) => e.path), dest: target.path });
    toast(command === 'fm_copy' ? `Copied ${n} item(s).` : `Moved ${n} item(s).`);
    await refreshBoth();
  } catch (e) {
    toast(errText(e));
    // A copy or move that stopped before the end has still made or moved what came before it:
    // both panes show where things now are.
    await refreshBoth();
  }
}

export async function doNewDir() {
  const pane = active();
  if (pane.mode !== 'dir' || pane.cat !== 'all') {
    toast('Open a folder view first.');
    return;
  }
  try {
    await invoke('fm_mkdir', { dir: pane.path, name: 'New folder' });
    await loadPane(pane);
    toast('Folder created — rename it.');
  } catch (e) {
    toast(errText(e));
  }
}

export async function doRename() {
  const entries = needSel();
  if (!entries) return;
  if (entries.length !== 1) {
    toast('Rename one thing at a time.');
    return;
  }
  const entry = entries[0];
  const answer = await promptText('New name:', entry.name);
  if (!answer || answer === entry.name) return;
  try {
    await invoke('fm_rename', { path: entry.path, newName: answer });
    await refreshBoth();
  } catch (e) {
    toast(errText(e));
  }
}

const baseName = (p) => String(p).split(/[\\/]/).filter(Boolean).pop() ?? String(p);

export async function doZip() {
  const entries = needSel();
  if (!entries) return;
  try {
    const archive = await invoke('fm_zip', { paths: entries.map((e) => e.path), destDir: active().path, name: zipNameFor(entries) });
    toast(`Packed → ${baseName(archive)}`);
    await refreshBoth();
  } catch (e) {
    toast(errText(e));
  }
}

export async function doExtract() {
  const entries = needSel();
  if (!entries) return;
  const archives = entries.filter((e) => e.kind === 'archive');
  if (!archives.length) {
    toast('Select a .zip first.');
    return;
  }
  const dest = active().path;
  for (const entry of archives) {
    try {
      const folder = await invoke('fm_unzip', { archive: entry.path, destDir: dest });
      toast(`Extracted to ${folder}`);
    } catch (e) {
      toast(errText(e));
    }
  }
  await refreshBoth();
}

export function doTrash() {
  const entries = needSel();
  if (!entries) return;
  armConfirm('trash', `Move ${entries.length} item(s) to the OS trash (recoverable)`, async () => {
    try {
      const n = await invoke('fm_trash', { paths: entries.map((e) => e.path) });
      toast(`${n} item(s) → trash.`);
      await refreshBoth();
    } catch (e) {
      toast(errText(e));
    }
  });
}

// The send names the person by device id: a shown name may be shared by two people, and the
// program's lookup by name would take the first of them. The command answers only once the
// person has, so the send is announced when it starts. Each press of another selection, or to
// another person, is a send of its own; the same selection to the same person again while it
// waits sends nothing more (it would be a second offer of it on their side) and says so.
const managerSending = new Set();

async function sendManagerItems(person, entries) {
  const n = entries.length;
  const { name } = person;
  const paths = entries.map((e) => e.path);
  const key = sendKey(person.device_id, paths);
  if (managerSending.has(key)) {
    toast(`Already on its way to ${name} — waiting for their answer`);
    return;
  }
  managerSending.add(key);
  toast(`Sending to ${name}…`);
  try {
    const reply = String(await invoke('push_package_many_to_contact', { to: person.device_id, paths, voicePath: null, note: null }));
    toast(`${n} ${plural(n, 'item', 'items')} → ${name}: ${reply.startsWith('accept') ? 'sending!' : reply}`);
  } catch (e) {
    toast(`Could not send to ${name}: ${errText(e)}`);
  } finally {
    managerSending.delete(key);
  }
}

async function chooseManagerPeer(entries) {
  const [devices, contacts] = await Promise.all([
    invoke('my_devices', {}).catch(() => []),
    invoke('contact_list', {}).catch(() => []),
  ]);
  const items = peerChoices(devices, contacts).map((p) => [`${p.icon} ${p.name}`, p]);
  if (!items.length) {
    toast('No people or devices yet — add one from People.');
    return;
  }
  openMenu(
    window.innerWidth / 2 - 100,
    150,
    ...items.map(([label, person]) =>
      h('button', { type: 'button', onclick: () => { closeMenu(); sendManagerItems(person, entries); } }, label),
    ),
  );
}

export async function doSendSel() {
  // With pane B a person, what is sent is pane A's selection.
  const entries = panes.B.mode === 'peer' ? selectedEntries(panes.A) : needSel();
  if (!entries) return;
  if (!entries.length) {
    toast('Select something in the left pane first (Ctrl-click for multiple).');
    return;
  }
  if (panes.B.mode === 'peer' && panes.B.peer) {
    await sendManagerItems(panes.B.peer, entries);
    return;
  }
  await chooseManagerPeer(entries);
}

export async function doEmail() {
  const entries = selectedEntries(active());
  const btn = $('mgrEmail');
  if (entries.length !== 1 || entries[0].is_dir) {
    toast('Pick one file to email as a link.');
    return;
  }
  const entry = entries[0];
  btn.disabled = true;
  btn.textContent = 'Preparing link…';
  try {
    const url = await invoke('web_link_for_path', { path: entry.path });
    await invoke('open_url', { url: mailtoFor(entry.name, url) });
    toast('Link ready — your email opened with it. It also works pasted anywhere.');
  } catch (e) {
    toast(errText(e));
  } finally {
    btn.disabled = false;
    btn.textContent = '✉ Email link';
    updateEmailLabel();
  }
}

export function openCtx(x, y) {
  const item = (label, action) => h('button', { type: 'button', onclick: () => { closeMenu(); action(); } }, label);
  openMenu(
    Math.min(x, window.innerWidth - 200),
    Math.min(y, window.innerHeight - 8 * 36 - 10),
    item('Open', doOpenSel),
    item('⚡ Send', doSendSel),
    item('Copy → other pane', () => copyOrMove('fm_copy')),
    item('Move → other pane', () => copyOrMove('fm_move')),
    item('🗜 Zip', doZip),
    item('Extract here', doExtract),
    item('✏️ Rename', doRename),
    item('🗑 Trash', doTrash),
  );
}
