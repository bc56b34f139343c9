#!/usr/bin/env bash
# scripts/install-deps installs the app lock's PAM service file, and never over one that exists.
# It runs in a private mount namespace with an empty /etc/pam.d of its own, so the machine's PAM
# configuration is neither read nor changed. Skipped (77) where such a namespace is refused, and
# failed instead where CI runs, which must run every test. The page tests' npm packages are left
# out (--app-only): they need the registry, and this test does not.
#   install_pam_test.sh <source root>
set -euo pipefail
root=$1
# In a chroot the root is no mount point and cannot be made private; a namespace of its own still
# keeps its mounts to itself when no mount passes new ones on ("shared" in the mount tables).
propagation=private
if ! unshare --mount --fork true 2>/dev/null; then
  if unshare --mount --propagation unchanged --fork true 2>/dev/null &&
     ! grep -qs ' shared:' /proc/self/mountinfo /proc/1/mountinfo && [ -r /proc/1/mountinfo ]; then
    propagation=unchanged
  else
    why="private mount namespaces are not permitted here (unshare --mount)"
    if [ -n "${CI:-}" ] && [ "${CI}" != false ]; then echo "FAIL: CI runs every test, and $why"; exit 1; fi
    echo "skipped: $why"
    exit 77
  fi
fi
exec unshare --mount --propagation "$propagation" --fork bash -euo pipefail -c '
  root=$1
  mount -t tmpfs tmpfs /etc/pam.d
  service=/etc/pam.d/brindlecove
  "$root/scripts/install-deps" --app-only
  cmp "$service" "$root/desktop/shell/brindlecove.pam" || { echo "FAIL: $service is not the shipped file"; exit 1; }
  mode=$(stat -c %a "$service")
  [ "$mode" = 644 ] || { echo "FAIL: $service has mode $mode, not 644"; exit 1; }
  # A policy of its own in place stays as it is.
  printf "auth required pam_deny.so\n" > "$service"
  output=$("$root/scripts/install-deps" --app-only)
  [ "$(cat "$service")" = "auth required pam_deny.so" ] || { echo "FAIL: an existing $service was replaced"; exit 1; }
  [ -z "$output" ] || { echo "FAIL: a second run printed: $output"; exit 1; }
  echo "ok: installed once with mode 644, an existing file left alone"
' install-pam-test "$root"
