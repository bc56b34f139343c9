// Building elements without markup: outside text only ever becomes text content or an attribute
// value, so a name like "<img onerror=…>" stays the characters it is.

// Looks an element up by id.
export function $(id) {
  return document.getElementById(id);
}

// h('div', {class: 'setrow', title: t, onclick: f}, child, 'text', …): an element with
// attributes (on… members become listeners) and children (texts become text nodes; null and
// false are skipped).
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2), value);
    } else if (name === 'class') {
      el.className = value;
    } else if (value === true) {
      el.setAttribute(name, '');
    } else {
      el.setAttribute(name, String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces an element's children.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// A dash-separated code (a backup code) as text that a line may break only after a dash: the
// groups between dashes are read and typed as units. The text content stays the code itself.
export function fillCode(el, code) {
  const parts = String(code ?? '').split(/(?<=-)/);
  el.replaceChildren();
  parts.forEach((part, i) => {
    if (i > 0) el.append(document.createElement('wbr'));
    el.append(document.createTextNode(part));
  });
  return el;
}
