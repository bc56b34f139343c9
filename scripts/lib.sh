# Shared by scripts/test and scripts/run: configure and build one tree.
# usage: bc_build <build-dir> [cmake options...]
bc_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bc_jobs=$(nproc 2>/dev/null || echo 2)

bc_build() {
  local dir=$1; shift
  bc_configure "$dir" "$@"
  cmake --build "$dir" -j "$bc_jobs"
}

# usage: bc_configure <build-dir> [cmake options...]
bc_configure() {
  local dir=$1; shift
  cmake -S "$bc_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# No when the build tree holding <binary> (build/<tree>/desktop/brindlecove) was configured
# without the test seams, which page tests need, or <binary> is the shipped program a test build
# makes next to it (brindlecove_product); a binary outside a build tree is not judged.
bc_has_test_seams() {
  local cache
  [ "$(basename "$1")" != brindlecove_product ] || return 1
  cache=$(dirname "$(dirname "$1")")/CMakeCache.txt
  [ ! -f "$cache" ] || ! grep -q '^BRINDLECOVE_TEST_SEAMS:BOOL=OFF$' "$cache"
}

# Yes when tests/page/node_modules holds exactly what tests/page/package-lock.json locks (npm
# writes what it installed to node_modules/.package-lock.json).
bc_page_modules_current() {
  local page=$bc_root/tests/page
  [ -f "$page/node_modules/.package-lock.json" ] || return 1
  node -e '
    const fs = require("fs");
    const [lock, installed] = process.argv.slice(1).map((f) => JSON.parse(fs.readFileSync(f)).packages);
    const pinned = (all) => JSON.stringify(Object.keys(all).filter((k) => k !== "").sort()
      .map((k) => [k, all[k].version, all[k].integrity]));
    process.exit(pinned(lock) === pinned(installed) ? 0 : 1);
  ' "$page/package-lock.json" "$page/node_modules/.package-lock.json"
}

# Runs a command with no network but loopback, so no test can reach past this machine.
# Where private namespaces are refused, says so and runs the command as it is.
bc_offline() {
  if unshare --net --fork true 2>/dev/null; then
    unshare --net --fork bash -c 'ip link set lo up && exec "$@"' bc-offline "$@"
  else
    echo "note: network namespaces are not permitted here; tests run on the host network (loopback only by design)" >&2
    "$@"
  fi
}

# usage: bc_bounded_test_file <seconds> <file.test.mjs>
# Runs one node test file, bounded as a whole. `timeout` makes itself the leader of a process
# group that holds node and everything the file starts (the applications of page tests); the group
# is signalled when the bound passes and killed once the file has ended, whichever way it ended,
# so nothing it started outlives it. The file runs in node's own process (no --test child), with
# tests/page/end_when_done.mjs loaded first: it ends node once the tests and their after() hooks
# are over even when something the file started still holds a handle open, on every Node from 18
# on (Node 20's --test-force-exit does the same, but Debian 12 has Node 18). Fails with the file's
# status, or 124 after the bound.
bc_bounded_test_file() {
  local limit=$1 file=$2 pid rc=0
  timeout -k 15 "$limit" node --import "$bc_root/tests/page/end_when_done.mjs" --test "$file" &
  pid=$!
  wait "$pid" || rc=$?
  kill -KILL -- "-$pid" 2>/dev/null || true
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "FAILED: $file did not end within ${limit} s; it was stopped with everything it started" >&2
  fi
  return "$rc"
}

# usage: bc_report_skips <build-dir>
# ctest lists a skipped test by name only; this prints, for each test its last run skipped, what
# the test said it wanted (the line after gtest's "Skipped", or a script's "skipped: ..." line).
bc_report_skips() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  python3 - "$log" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
for block in re.split(r"\n(?=\d+/\d+ Testing: )", text):
    m = re.search(r"^\d+/\d+ Testing: (.+)$", block, re.M)
    if not m or not re.search(r"Skip regular expression found|^Test Skipped|exit code 77|SKIP_RETURN_CODE", block, re.M):
        continue
    lines = block.splitlines()
    why = ""
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            why = lines[i + 1].strip(); break
        if line.startswith("skipped: "):
            why = line[len("skipped: "):].strip(); break
    print(f"skipped: {m.group(1).strip()}: {why or 'no reason given'}")
PY
}
