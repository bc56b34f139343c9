// The Devices page's texts that depend only on numbers: pure, so node tests them directly.

// Whole seconds left until a deadline in milliseconds, rounded to the nearest second.
export function secondsLeft(deadlineMs, nowMs) {
  return Math.round((deadlineMs - nowMs) / 1000);
}

// "m:ss" for a positive number of seconds.
export function clockText(secs) {
  const m = Math.floor(secs / 60);
  const s = secs % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

// The status line under a shown pairing QR code.
export function qrTtlText(name, secs) {
  return `Shown as "${name}" · valid for ${clockText(secs)}`;
}

// The toast after "Refresh" under "Your devices", from the counts refresh_device_names answers.
export function refreshNamesText({ total, reachable, updated }) {
  if (total === 0) return 'No linked devices to refresh';
  if (reachable === 0) return 'No linked devices are online';
  if (updated !== 0) return `✓ Updated ${updated} name(s) from ${reachable} online device(s)`;
  return `✓ ${reachable} online device(s) already up to date`;
}

// The meta line of one own device: "my device", and " · linked {age}" when it has a time.
export function deviceMeta(addedAt, agoText) {
  return Number(addedAt) ? `my device · linked ${agoText(addedAt)}` : 'my device';
}

// A device in the list of own devices that belongs to another person's account (paired, then
// known from that person's contacts): never "my device". The account contacts sync lists it
// with that person in People, where it then is.
export function foreignAccountOf(device, ownAccountId) {
  const account = device?.account_id;
  if (!account || account === ownAccountId) return null;
  return device.handle ? `@${device.handle}` : 'another account';
}

export function foreignDeviceMeta(owner) {
  return `a device of ${owner} · listed with them in People`;
}

// What a pairing that succeeded says: where the device is listed from now on.
export function pairedText(lead, owner) {
  return owner ? `${lead} — it belongs to ${owner}, so it is listed with them in People` : lead;
}
