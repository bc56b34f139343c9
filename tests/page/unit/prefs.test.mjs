import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';
import { SET, clampIntInput, replaceCache, setBool, setInt, setVal } from '../../../ui/js/prefs.js';
import { SETTINGS, settingRow } from '../../../ui/js/settings_table.js';

beforeEach(() => replaceCache({}));

test('a fresh install reads every row at its default', () => {
  const want = {
    'ui.max_auto_accept_mb': '0',
    'ui.history_archive_days': '90',
    'ui.download_dir': '',
    'ui.app_lock': '0',
    'ui.app_lock_minutes': '1',
    'ui.theme': 'navy',
    'ui.sidebar_collapsed': '0',
  };
  const keys = SETTINGS.filter((row) => row.key).map((row) => row.key);
  assert.deepEqual(keys, Object.keys(want));
  for (const [key, def] of Object.entries(want)) assert.equal(setVal(key), def, key);
  assert.equal(setVal('ui.key.nav.send'), '');
  assert.equal(setVal('ui.file_view_a'), '');
});

test('stored values win unless empty; booleans are "1"; setInt reads the leading number', () => {
  replaceCache({ 'ui.theme': 'carbon', 'ui.history_archive_days': '', 'ui.app_lock': '1', 'ui.app_lock_minutes': ' 15 min', 'ui.key.nav.send': '' });
  assert.equal(setVal('ui.theme'), 'carbon');
  assert.equal(setVal('ui.history_archive_days'), '90');
  assert.equal(setBool('ui.app_lock'), true);
  assert.equal(setBool('ui.sidebar_collapsed'), false);
  assert.equal(setInt('ui.app_lock_minutes'), 15);
  assert.equal(setVal('ui.key.nav.send'), '');
  SET['ui.app_lock_minutes'] = 'soon';
  assert.equal(setInt('ui.app_lock_minutes'), 0, 'not the default 1');
  SET['ui.app_lock'] = 'yes';
  assert.equal(setBool('ui.app_lock'), false);
});

test('replaceCache holds texts and drops anything that is not an object', () => {
  replaceCache({ 'ui.theme': 'daylight', 'ui.x': 5 });
  assert.equal(SET['ui.x'], '5');
  replaceCache(null);
  assert.deepEqual({ ...SET }, {});
  replaceCache(['ui.theme']);
  assert.deepEqual({ ...SET }, {});
});

test('an int field stores its leading whole number, else the default, clamped to the bounds', () => {
  const limit = settingRow('ui.max_auto_accept_mb');
  const cases = [
    ['2000000', 1048576],
    ['1048576', 1048576],
    ['-5', 0],
    ['letters', 0],
    ['', 0],
    ['12.7', 12],
    ['  300  ', 300],
    ['99999999999999999999', 1048576],
  ];
  for (const [text, want] of cases) assert.equal(clampIntInput(limit, text), want, `"${text}"`);
  const unbounded = { key: 'ui.x', type: 'int', def: '7' };
  assert.equal(clampIntInput(unbounded, 'x'), 7);
  assert.equal(clampIntInput(unbounded, '5000000000'), 999999999);
  assert.equal(clampIntInput(unbounded, '-1'), 0);
});
