#!/usr/bin/env bash
# The page tests' runner bounds each test file as a whole (bc_bounded_test_file, scripts/lib.sh),
# on the Node that is installed (Debian 12 has 18, which lacks --test-force-exit): a file whose
# test never ends fails at its bound; a file that leaves a process behind (as an application that
# did not quit does) ends when its tests and after() hooks do, with its tests' result; and in
# every case nothing the file started is left running.
#   bounded_test_file_test.sh <source root>
set -euo pipefail
root=$1
source "$root/scripts/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "node $(node --version)"

# Each file starts a process that holds its output open and would run for minutes, and writes
# its id down. hangs: a test waits for ever. leaves: its test passes. fails: its test fails.
# slow-after: its after() hook takes a while and then writes a mark; the file must wait for it.
for name in hangs leaves fails slow-after; do
  cat > "$work/$name.test.mjs" <<JS
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { after, test } from 'node:test';
after(async () => {
  if ('$name' !== 'slow-after') return;
  await new Promise((r) => setTimeout(r, 2500));
  writeFileSync('$work/$name.after', 'done');
});
test('$name', async () => {
  const child = spawn('sleep', ['600'], { stdio: ['ignore', 'pipe', 'pipe'] });
  writeFileSync('$work/$name.pid', String(child.pid));
  if ('$name' === 'hangs') await new Promise(() => setInterval(() => {}, 1000));
  if ('$name' === 'fails') throw new Error('this test fails');
});
JS
done

# Running, as opposed to gone or a zombie waiting to be reaped by whoever inherited it; a process
# just killed is given a moment to go.
alive() {
  local pid state
  pid=$(cat "$work/$1.pid")
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then return 1; fi
    sleep 0.2
  done
  return 0
}

# name, bound in seconds, the status the file must end with
while read -r name limit want; do
  start=$SECONDS
  rc=0
  (cd "$work" && bc_bounded_test_file "$limit" "./$name.test.mjs") >"$work/$name.out" 2>&1 || rc=$?
  took=$((SECONDS - start))
  [ "$rc" = "$want" ] || { echo "FAIL: $name ended with $rc, not $want"; cat "$work/$name.out"; exit 1; }
  [ "$took" -lt 30 ] || { echo "FAIL: $name took $took s (bound $limit s)"; cat "$work/$name.out"; exit 1; }
  if alive "$name"; then echo "FAIL: the process that $name started outlived it"; exit 1; fi
done <<'CASES'
hangs 3 124
leaves 60 0
fails 60 1
slow-after 60 0
CASES
grep -q "did not end within 3 s" "$work/hangs.out" || { echo "FAIL: the bound was not said"; cat "$work/hangs.out"; exit 1; }
grep -q "^# fail 1" "$work/fails.out" || { echo "FAIL: the failed file's summary is missing"; cat "$work/fails.out"; exit 1; }
[ -f "$work/slow-after.after" ] || { echo "FAIL: the file ended before its after() hook did"; cat "$work/slow-after.out"; exit 1; }
echo "ok: a hanging file failed at its bound; files that left a process behind ended with their tests' result after their hooks; none left a process"
