// The user preferences the page defines, one row each, in the order the Settings page shows them.
// A row is a group heading ({group}) or a preference:
//   key      always under "ui."; stored through settings_set as text
//   type     bool ("1"/"0"), int (number field), text, choice (drop-down), dir (folder chooser)
//   def      the default text, used whenever the stored value is missing or empty
//   min,max  bounds of an int (0 and 999999999 when absent)
//   choices  [stored value, shown label] pairs of a choice
//   label, hint
// or a line that only tells something ({info, label}), drawn by the Settings page itself.
// Adding a preference takes one row here and nothing else.
export const SETTINGS = [
  { group: 'Transfers' },
  {
    key: 'ui.max_auto_accept_mb',
    type: 'int',
    def: '0',
    min: 0,
    max: 1048576,
    label: 'Auto-accept size limit (MB)',
    hint:
      'Files larger than this from a contact are refused instead of downloaded automatically. ' +
      '0 means no limit. Being in someone’s contacts is permission to send them a file, not to ' +
      'fill their disk.',
  },
  {
    key: 'ui.history_archive_days',
    type: 'choice',
    def: '90',
    choices: [
      ['30', '30 days'],
      ['90', '90 days'],
      ['365', '1 year'],
      ['0', 'Never automatically'],
    ],
    label: 'Archive completed transfer logs after',
    hint: 'Archived logs stay on this device and can be restored. Files are never deleted by this setting.',
  },
  {
    key: 'ui.download_dir',
    type: 'dir',
    def: '',
    label: 'Received files folder',
    hint:
      'Automatic People transfers, receiving links and ticket downloads land here. Changes apply ' +
      'to the tray listener immediately.',
  },
  { group: 'Privacy' },
  {
    key: 'ui.app_lock',
    type: 'bool',
    def: '0',
    label: 'App lock',
    // The Linux build checks the user's own account password where the original asked the
    // platform's face/fingerprint/PIN service.
    hint:
      'Use your Linux account password before conversations and previews open. Background ' +
      'transfers keep working.',
  },
  {
    key: 'ui.app_lock_minutes',
    type: 'choice',
    def: '1',
    choices: [
      ['0', 'Immediately'],
      ['1', 'After 1 minute'],
      ['5', 'After 5 minutes'],
      ['15', 'After 15 minutes'],
    ],
    label: 'Lock after inactivity',
  },
  { info: 'vault_key', label: 'Vault key' },
  { group: 'Appearance' },
  {
    key: 'ui.theme',
    type: 'choice',
    def: 'navy',
    choices: [
      ['navy', 'Brindle Navy'],
      ['carbon', 'Carbon'],
      ['daylight', 'Daylight'],
    ],
    label: 'Theme',
  },
  {
    key: 'ui.sidebar_collapsed',
    type: 'bool',
    def: '0',
    label: 'Start with the sidebar collapsed',
    hint: 'The dual-pane manager is the one screen genuinely short of width.',
  },
];

const INT_MIN = 0;
const INT_MAX = 999999999;

// The table row of a preference key, or undefined for keys the table does not hold
// (shortcut overrides, file-manager views).
export function settingRow(key) {
  return SETTINGS.find((row) => row.key === key);
}

// Bounds of an int row, with the defaults for a row that names none.
export function intBounds(row) {
  return { min: row.min ?? INT_MIN, max: row.max ?? INT_MAX };
}
