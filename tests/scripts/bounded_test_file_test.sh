#!/usr/bin/env bash
# The page tests' runner bounds each test file as a whole (bc_bounded_test_file, scripts/lib.sh):
# a file whose test never ends fails at its bound, and a file that leaves a process behind (as an
# application that did not quit does) ends when its tests do; in both cases nothing the file
# started is left running.
#   bounded_test_file_test.sh <source root>
set -euo pipefail
root=$1
source "$root/scripts/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each file starts a process that holds its output open and would run for minutes, and writes
# its id down; one file's test then waits for ever.
for name in hangs leaves; do
  cat > "$work/$name.test.mjs" <<JS
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { test } from 'node:test';
test('$name', async () => {
  const child = spawn('sleep', ['600'], { stdio: ['ignore', 'pipe', 'pipe'] });
  writeFileSync('$work/$name.pid', String(child.pid));
  if ('$name' === 'hangs') await new Promise(() => setInterval(() => {}, 1000));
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

start=$SECONDS
rc=0
(cd "$work" && bc_bounded_test_file 3 ./hangs.test.mjs) >"$work/hangs.out" 2>&1 || rc=$?
took=$((SECONDS - start))
[ "$rc" = 124 ] || { echo "FAIL: a file that hangs ended with $rc, not 124"; cat "$work/hangs.out"; exit 1; }
[ "$took" -lt 30 ] || { echo "FAIL: a file that hangs took $took s against a bound of 3 s"; exit 1; }
grep -q "did not end within 3 s" "$work/hangs.out" || { echo "FAIL: the bound was not said"; cat "$work/hangs.out"; exit 1; }
if alive hangs; then echo "FAIL: the process of a file that hung outlived it"; exit 1; fi

start=$SECONDS
rc=0
(cd "$work" && bc_bounded_test_file 60 ./leaves.test.mjs) >"$work/leaves.out" 2>&1 || rc=$?
took=$((SECONDS - start))
[ "$rc" = 0 ] || { echo "FAIL: a file whose test passed ended with $rc"; cat "$work/leaves.out"; exit 1; }
[ "$took" -lt 30 ] || { echo "FAIL: a file that left a process behind took $took s to end"; exit 1; }
if alive leaves; then echo "FAIL: the process a file left behind outlived it"; exit 1; fi
echo "ok: a hanging file failed at its bound, a passing one ended with its tests, and neither left a process"
