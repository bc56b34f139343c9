// Texts that say how long ago something happened ("12s ago") stay true while they are on screen:
// a text drawn once would say "12s ago" for as long as nothing draws it again. Each element
// followed here has its text made again from the clock every second while it is in the page and
// the page is visible; an element that left the page is forgotten.
import { unixNow } from './format.js';

const TICK_MS = 1000;
const followed = new Map(); // element → (now) => its text
let timer = null;

function tick() {
  if (document.hidden) return;
  const now = unixNow();
  for (const [el, text] of followed) {
    if (!el.isConnected) {
      followed.delete(el);
      continue;
    }
    const shown = text(now);
    if (el.textContent !== shown) el.textContent = shown;
  }
  if (!followed.size) {
    clearInterval(timer);
    timer = null;
  }
}

// Sets `el`'s text to `text(now)` and keeps it so; a later call for the same element replaces
// what it says.
export function keepAge(el, text) {
  el.textContent = text(unixNow());
  followed.set(el, text);
  if (timer === null) timer = setInterval(tick, TICK_MS);
  return el;
}
