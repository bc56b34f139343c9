// The file manager page: its toolbar over the two panes (manager_panes.js), what the toolbar and
// F5/F6/Delete do (manager_actions.js), the storage-insights card (manager_insights.js), and when
// the panes are drawn again.
import { $, fill, h } from './dom.js';
import {
  copyOrMove,
  doEmail,
  doExtract,
  doNewDir,
  doRename,
  doSendSel,
  doTrash,
  doZip,
} from './manager_actions.js';
import { doFine } from './manager_insights.js';
import {
  active,
  goUp,
  loadPane,
  managerStarted,
  mgrInit,
  openFolder,
  panes,
  refitCrumbs,
  refreshChanged,
  setActive,
} from './manager_panes.js';
import { hooks, onPageEnter } from './shell.js';
import { state } from './state.js';

function buildPage() {
  const tool = (id, label, onclick, cls = 'btn sec') => h('button', { type: 'button', id, class: cls, onclick }, label);
  fill(
    $('page-manager'),
    h('h2', {}, 'Manager'),
    h('div', { class: 'sub' }, 'Organize, zip and send from one window. The right pane can be a ', h('b', {}, 'folder'), ' — or a ', h('b', {}, 'person'), ': copy to it and the copy is an encrypted send. F5 copies across, Delete trashes (recoverable).'),
    h(
      'div',
      { class: 'fm-toolbar' },
      tool('mgrNewDir', '📁+ New folder', doNewDir),
      tool('mgrRename', '✏️ Rename', doRename),
      tool('mgrCopy', 'Copy →', () => copyOrMove('fm_copy')),
      tool('mgrMove', 'Move →', () => copyOrMove('fm_move')),
      tool('mgrZip', '🗜 Zip', doZip),
      tool('mgrExtract', 'Extract', doExtract),
      tool('mgrTrash', '🗑 Trash', doTrash),
      tool('mgrEmail', '✉ Email link', doEmail),
      tool('mgrSend', '⚡ Send', doSendSel, 'btn'),
      h('span', { class: 'fm-spacer' }),
      tool('mgrFine', '📊 Storage insights', doFine),
    ),
    h('div', { class: 'fm-panes' }, h('div', { class: 'fm-pane', id: 'paneA' }), h('div', { class: 'fm-pane', id: 'paneB' })),
    h('div', { class: 'card fine-box', id: 'fineBox', hidden: true }),
  );
}

function isTyping(target) {
  return target instanceof Element && (target.matches('input, textarea, select') || target.isContentEditable);
}

// F5, F6 and Delete act on the selection as it stands, before the shortcut bound to the same key
// (F5 also reloads the pane) runs: this listener is on the capture phase.
function onManagerKey(e) {
  if (state.curPage !== 'manager' || !managerStarted() || isTyping(e.target)) return;
  if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
  const act = { F5: () => copyOrMove('fm_copy'), F6: () => copyOrMove('fm_move'), Delete: doTrash }[e.key];
  if (!act) return;
  e.preventDefault();
  act();
}

export function installManagerPage() {
  buildPage();
  hooks.mgrInit = mgrInit;
  hooks.openManagerDir = (dir) => {
    openFolder(panes.A, dir);
    setActive('A');
  };
  hooks.managerAction['fm.up'] = () => goUp(active());
  hooks.managerAction['fm.other'] = () => setActive(active().id === 'A' ? 'B' : 'A');
  hooks.managerAction['fm.refresh'] = () => loadPane(active());
  // The person pane lists people as they are now: added or renamed since it was drawn.
  const refreshPersonPane = () => {
    if (managerStarted() && panes.B?.mode === 'peer') loadPane(panes.B);
  };
  hooks.refreshPersonPane = refreshPersonPane;
  onPageEnter('manager', () => mgrInit().then(() => {
    refitCrumbs();
    refreshPersonPane();
    return refreshChanged();
  }));
  // Back from another program, which may have moved or deleted what the panes list.
  window.addEventListener('focus', () => {
    if (state.curPage === 'manager' && managerStarted()) managerStarted().then(refreshChanged);
  });
  window.addEventListener('resize', refitCrumbs);
  document.addEventListener('keydown', onManagerKey, true);
}
