// Small widgets several pages share: the one floating menu, the inline text prompt drawn into
// it, the two-click confirmation and the address of a local file.
import { fileSrc } from './bridge.js';
import { $, h, fill } from './dom.js';
import { toast } from './shell.js';

export const ctxMenu = () => $('ctxMenu');

// Shows the menu at a position after the opening click has been handled, so the page-wide click
// handler that closes menus does not close it in that same click.
export function openMenu(left, top, ...items) {
  const menu = ctxMenu();
  setTimeout(() => {
    fill(menu, ...items);
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    menu.classList.add('open');
  }, 0);
}

export function closeMenu() {
  const menu = ctxMenu();
  menu.classList.remove('open');
  menu.replaceChildren();
}

// Any click outside the menu or on one of its items closes it; a click into one of its fields
// keeps it up.
export function installMenuCloser() {
  document.addEventListener('click', (e) => {
    const menu = ctxMenu();
    if (!menu.classList.contains('open')) return;
    if (menu.contains(e.target) && !e.target.closest('button')) return;
    closeMenu();
  });
}

// Asks for one line of text inside the floating menu; resolves with the trimmed text, or null
// when cancelled (Escape or Cancel).
export function promptText(label, initial = '') {
  return new Promise((resolve) => {
    let answered = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      closeMenu();
      resolve(value);
    };
    const field = h('input', { type: 'text', class: 'prompt-field', value: initial });
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        answer(field.value.trim());
      } else if (e.key === 'Escape') {
        e.preventDefault();
        answer(null);
      }
    });
    openMenu(
      window.innerWidth / 2 - 130,
      180,
      h('div', { class: 'prompt-label' }, label),
      field,
      h('button', { onclick: () => answer(field.value.trim()) }, 'OK'),
      h('button', { onclick: () => answer(null) }, 'Cancel'),
    );
    setTimeout(() => {
      field.focus();
      field.select();
    }, 0);
  });
}

const CONFIRM_MS = 3500;
let armedKey = null;

// Runs the action on the second call with the same key within 3.5 s; the first call (or a call
// with another key) only arms that key and asks for the second click.
export function armConfirm(key, message, action) {
  if (armedKey === key) {
    armedKey = null;
    action();
    return;
  }
  armedKey = key;
  toast(`${message} — click again to confirm.`);
  setTimeout(() => {
    if (armedKey === key) armedKey = null;
  }, CONFIRM_MS);
}

// The address under which the page loads a local file.
export function asrc(path) {
  return fileSrc(path);
}
