// Handles: the public names by which people find a user (3–32 characters of a–z, 0–9, "_" and
// "-", beginning with a letter or digit).
import { invoke } from './bridge.js';

// Turns any text into a handle candidate: compatibility-decomposed, accents dropped, lower case,
// leading "@" removed, every run of other characters one "-", leading non-alphanumerics removed,
// cut to 32 characters.
export function cleanPublicHandle(raw) {
  return String(raw ?? '')
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/^@+/, '')
    .replace(/[^a-z0-9_-]+/g, '-')
    .replace(/^[^a-z0-9]+/, '')
    .slice(0, 32);
}

export function handleShapeValid(text) {
  return /^[a-z0-9][a-z0-9_-]{2,31}$/.test(String(text ?? ''));
}

const CHECK_DELAY_MS = 500;

// Attaches a live availability check to a handle field and returns it, so a caller that fills
// the field itself can run it. Only the answer to the latest text is shown; the button is enabled
// only while the shown handle is free. `currentHandle` gives the user's own handle or null.
export function bindHandleCheck(input, status, button, currentHandle = () => null) {
  let timer = null;
  let sequence = 0;
  const paint = (text, colour) => {
    status.textContent = text;
    status.style.color = `var(${colour})`;
  };
  const check = () => {
    const cleaned = cleanPublicHandle(input.value);
    if (cleaned !== input.value) input.value = cleaned;
    clearTimeout(timer);
    sequence += 1;
    button.disabled = true;
    paint(status.textContent, '--muted');
    if (!handleShapeValid(cleaned)) {
      paint(
        cleaned ? 'Use 3–32 letters, numbers, hyphens or underscores.' : 'Choose a handle people can type easily.',
        '--muted',
      );
      return;
    }
    const mine = currentHandle();
    if (mine && cleaned === String(mine).toLowerCase()) {
      paint('This is your current handle.', '--muted');
      return;
    }
    const asked = sequence;
    paint(`Checking @${cleaned}…`, '--muted');
    timer = setTimeout(async () => {
      try {
        const free = await invoke('account_handle_available', { handle: cleaned });
        if (asked !== sequence) return;
        if (free) paint(`✓ @${cleaned} is available`, '--green');
        else paint(`@${cleaned} is already taken`, '--red');
        button.disabled = !free;
      } catch {
        if (asked !== sequence) return;
        paint('Could not check availability. Check your connection.', '--red');
        button.disabled = true;
      }
    }, CHECK_DELAY_MS);
  };
  input.addEventListener('input', check);
  return check;
}
