import assert from 'node:assert/strict';
import { test } from 'node:test';
import { VAULT_KEY_TEXTS, aboutRows, vaultKeyText, wakeState } from '../../../ui/js/settings_page.js';
import { lockOnIdle, lockOnReturn, planBadgeText, sideStartsCollapsed, warpStatText } from '../../../ui/js/startup_rules.js';

const S = 1000;

test('returning to the page locks after the chosen minutes hidden, or at once', () => {
  const cases = [
    [{ lockOn: true, minutes: 1, hiddenAt: 0, now: 59 * S }, false],
    [{ lockOn: true, minutes: 1, hiddenAt: 0, now: 60 * S }, true],
    [{ lockOn: true, minutes: 0, hiddenAt: 0, now: 1 }, true],
    [{ lockOn: true, minutes: 15, hiddenAt: 0, now: 899 * S }, false],
    [{ lockOn: false, minutes: 0, hiddenAt: 0, now: 999 * S }, false],
  ];
  for (const [input, want] of cases) assert.equal(lockOnReturn(input), want, JSON.stringify(input));
});

test('inactivity locks only a visible, unlocked page after the chosen minutes, never "Immediately"', () => {
  const base = { lockOn: true, minutes: 1, hidden: false, locked: false, lastActivity: 0 };
  const cases = [
    [{ ...base, now: 59 * S }, false],
    [{ ...base, now: 60 * S }, true],
    [{ ...base, minutes: 0, now: 3600 * S }, false],
    [{ ...base, hidden: true, now: 600 * S }, false],
    [{ ...base, locked: true, now: 600 * S }, false],
    [{ ...base, lockOn: false, now: 600 * S }, false],
  ];
  for (const [input, want] of cases) assert.equal(lockOnIdle(input), want, JSON.stringify(input));
});

test('the Warp statistic and the plan badge read their answers', () => {
  assert.equal(warpStatText({ on: true, known: 1, total: 3 }), '33% already known');
  assert.equal(warpStatText({ on: true, known: 2, total: 3 }), '67% already known');
  assert.equal(warpStatText({ on: true, known: 0, total: 0 }), '');
  assert.equal(warpStatText({ on: false, known: 1, total: 3 }), '');
  assert.equal(planBadgeText({ plan: 'pro', usage: { live_links: 1 } }), '· Pro plan · 1 link live');
  assert.equal(planBadgeText({}), '· Free plan · 0 links live');
  assert.equal(planBadgeText({ plan: '', usage: { live_links: 4 } }), '· Free plan · 4 links live');
});

test('About picks the first matching wake-delivery state and fills missing versions', () => {
  const cases = [
    [{ account_ready: false, wake_enabled: true, wake_announced: true }, 'Device account required', '--bolt'],
    [{ account_ready: true, wake_enabled: true, wake_announced: true }, 'Wake delivery enabled', '--green'],
    [{ account_ready: true, wake_enabled: false, wake_announced: true }, 'Wake delivery disabled by server', '--bolt'],
    [{ account_ready: true, wake_enabled: false, wake_announced: false }, 'Wake delivery waiting for VPS', '--bolt'],
  ];
  for (const [status, title, colour] of cases) {
    assert.deepEqual([wakeState(status).title, wakeState(status).colour], [title, colour]);
  }
  const status = { version: '2.2.0', build: 'release', platform: 'linux', server: 'http://127.0.0.1:9', account_ready: false, latest_server_version: null, vault_key: 'file' };
  assert.deepEqual(aboutRows(status), [
    ['Version', '2.2.0'],
    ['Build', 'release'],
    ['Platform', 'linux'],
    ['Server', 'http://127.0.0.1:9'],
    ['Device account', 'Not linked'],
    ['Server advertises', 'No version'],
    ['Vault key', VAULT_KEY_TEXTS.file],
  ]);
  assert.equal(aboutRows({ ...status, latest_server_version: '' })[5][1], 'No version');
  assert.equal(aboutRows({ ...status, account_ready: true, latest_server_version: '2.3.0' })[4][1], 'Ready');
  // The key file's store decides the words; a store this page does not know reads as unknown,
  // never as the keyring.
  for (const [store, words] of [
    ['keyring', /system keyring \(Secret Service\)/],
    ['file', /readable only by your user.*Anyone with a copy of your home folder can open the vault/],
    ['none', /^No vault key yet/],
    ['unknown', /not known/],
    ['S', /not known/],
    [undefined, /not known/],
    ['constructor', /not known/],
  ]) {
    assert.match(vaultKeyText(store), words, String(store));
  }
});

test('the sidebar starts collapsed when stored so, and in any window narrower than 900 px', () => {
  const cases = [
    [false, 1280, false], [false, 1000, false], [false, 900, false],
    [false, 899, true], [false, 720, true], [true, 1280, true], [true, 720, true],
  ];
  for (const [stored, width, collapsed] of cases) assert.equal(sideStartsCollapsed(stored, width), collapsed, `${stored} ${width}`);
});
