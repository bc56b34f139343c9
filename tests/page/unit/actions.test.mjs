import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ACTIONS, actionFor, bindingFor, conflictFor, conflictMessage, keyOf } from '../../../ui/js/actions.js';

const press = (key, mods = {}) => ({ key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
const reader = (overrides) => (key) => overrides[key] ?? '';

test('keyOf names a press as modifiers in fixed order and the key', () => {
  const cases = [
    [press('1', { ctrlKey: true }), 'Ctrl+1'],
    [press('b', { metaKey: true }), 'Ctrl+B'],
    [press('ArrowUp', { altKey: true }), 'Alt+ArrowUp'],
    [press('x', { shiftKey: true, altKey: true, ctrlKey: true }), 'Ctrl+Alt+Shift+X'],
    [press(' '), 'Space'],
    [press(','), ','],
    [press('F5'), 'F5'],
    [press('Tab'), 'Tab'],
    [press('Control', { ctrlKey: true }), null],
    [press('Shift', { shiftKey: true }), null],
    [press('Alt', { altKey: true }), null],
    [press('Meta', { metaKey: true }), null],
  ];
  for (const [event, want] of cases) assert.equal(keyOf(event), want, JSON.stringify(event));
});

test('bindings take a non-empty override, else the default; the first action in order wins', () => {
  const send = ACTIONS.find((a) => a.id === 'nav.send');
  assert.equal(bindingFor(send, reader({})), 'Ctrl+2');
  assert.equal(bindingFor(send, reader({ 'ui.key.nav.send': '' })), 'Ctrl+2');
  assert.equal(bindingFor(send, reader({ 'ui.key.nav.send': 'Ctrl+9' })), 'Ctrl+9');
  assert.equal(actionFor('Ctrl+,', reader({}))?.id, 'nav.settings');
  assert.equal(actionFor('Ctrl+9', reader({})), undefined);
  // Two actions on one combination: the earlier row takes it.
  const both = reader({ 'ui.key.fm.refresh': 'Ctrl+1' });
  assert.equal(actionFor('Ctrl+1', both)?.id, 'nav.contacts');
});

test('a combination held by another action is a conflict; the action’s own is not', () => {
  const read = reader({ 'ui.key.nav.recv': 'F6' });
  const cases = [
    ['nav.contacts', 'Ctrl+2', 'nav.send'],
    ['nav.contacts', 'F6', 'nav.recv'],
    ['nav.recv', 'Ctrl+3', undefined],
    ['nav.send', 'Ctrl+2', undefined],
    ['nav.send', 'Ctrl+9', undefined],
    ['ui.sidebar', 'Tab', 'fm.other'],
  ];
  for (const [id, combo, want] of cases) assert.equal(conflictFor(id, combo, read)?.id, want, `${id} ${combo}`);
  assert.equal(
    conflictMessage('Ctrl+2', ACTIONS.find((a) => a.id === 'nav.send')),
    'Ctrl+2 is already "Share by ticket"',
  );
});
