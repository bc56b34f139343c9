#!/usr/bin/env bash
# scripts/install-deps installs the app lock's PAM service file, and never over one that exists.
# It runs in a private mount namespace with an empty /etc/pam.d of its own, so the machine's PAM
# configuration is neither read nor changed. Skipped (77) where such a namespace is refused. The
# page tests' npm packages are left out (--app-only): they need the registry, and this test does not.
#   install_pam_test.sh <source root>
set -euo pipefail
root=$1
if ! unshare --mount --fork true 2>/dev/null; then
  echo "skipped: private mount namespaces are not permitted here"
  exit 77
fi
exec unshare --mount --fork bash -euo pipefail -c '
  root=$1
  mount --make-rprivate /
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
