// Keyboard actions and their bindings. Pure: the effects are attached by the page shell.
// Order matters: when two actions share a combination, the first one in this list wins.
export const ACTIONS = [
  { id: 'nav.contacts', label: 'Go to People', def: 'Ctrl+1' },
  { id: 'nav.send', label: 'Share by ticket', def: 'Ctrl+2' },
  { id: 'nav.recv', label: 'Receive / drop', def: 'Ctrl+3' },
  { id: 'nav.manager', label: 'Go to Manager', def: 'Ctrl+4' },
  { id: 'nav.photos', label: 'Go to Glassmeadow', def: 'Ctrl+5' },
  { id: 'nav.settings', label: 'Go to Settings', def: 'Ctrl+,' },
  { id: 'ui.sidebar', label: 'Collapse / expand sidebar', def: 'Ctrl+B' },
  { id: 'fm.up', label: 'Manager: go up a folder', def: 'Alt+ArrowUp' },
  { id: 'fm.other', label: 'Manager: switch pane', def: 'Tab' },
  { id: 'fm.refresh', label: 'Manager: refresh pane', def: 'F5' },
];

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

// The preference that overrides an action's binding.
export function overrideKey(actionId) {
  return `ui.key.${actionId}`;
}

// Names a key press as "Ctrl+Alt+Shift+Key" (only the modifiers held, in that order); Meta counts
// as Ctrl. A modifier pressed alone names nothing (null).
export function keyOf(e) {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts = [];
  if (e.ctrlKey || e.metaKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  let name = e.key;
  if (name === ' ') name = 'Space';
  else if (name.length === 1) name = name.toUpperCase();
  parts.push(name);
  return parts.join('+');
}

// An action's binding: its non-empty override, else its default. `read` reads a preference text.
export function bindingFor(action, read) {
  const stored = read(overrideKey(action.id));
  return stored ? stored : action.def;
}

// The first action in table order bound to a combination, or undefined.
export function actionFor(combo, read) {
  return ACTIONS.find((action) => bindingFor(action, read) === combo);
}

// The other action that already holds a combination the user wants for `actionId`, or undefined.
// An action's own current binding is no conflict: pressing it stores it as an explicit override.
export function conflictFor(actionId, combo, read) {
  return ACTIONS.find((action) => action.id !== actionId && bindingFor(action, read) === combo);
}

// The refusal shown when a combination is taken: Ctrl+2 is already "Share by ticket".
export function conflictMessage(combo, action) {
  return `${combo} is already "${action.label}"`;
}
