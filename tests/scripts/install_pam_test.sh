#!/usr/bin/env bash
# scripts/install-deps installs the app lock's PAM service file, and never over one that exists.
# It writes into a folder of the test's own in place of /etc/pam.d (BRINDLECOVE_PAM_DIR), so the
# machine's PAM configuration is neither read nor changed, and no mount namespace is needed (a
# chroot cannot keep a mount of its own to itself when its mounts are shared). The page tests' npm
# packages are left out (--app-only): they need the registry, and this test does not.
#   install_pam_test.sh <source root>
set -euo pipefail
root=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export BRINDLECOVE_PAM_DIR=$dir/pam.d
mkdir "$BRINDLECOVE_PAM_DIR"
service=$BRINDLECOVE_PAM_DIR/brindlecove
"$root/scripts/install-deps" --app-only
cmp "$service" "$root/desktop/shell/brindlecove.pam" || { echo "FAIL: $service is not the shipped file"; exit 1; }
mode=$(stat -c %a "$service")
[ "$mode" = 644 ] || { echo "FAIL: $service has mode $mode, not 644"; exit 1; }
# A policy of its own in place stays as it is.
printf "auth required pam_deny.so\n" > "$service"
output=$("$root/scripts/install-deps" --app-only)
[ "$(cat "$service")" = "auth required pam_deny.so" ] || { echo "FAIL: an existing $service was replaced"; exit 1; }
[ -z "$output" ] || { echo "FAIL: a second run printed: $output"; exit 1; }
# A machine with no PAM folder gets none.
rm -r "$dir/pam.d"
"$root/scripts/install-deps" --app-only
[ ! -e "$dir/pam.d" ] || { echo "FAIL: a PAM folder was made where there was none"; exit 1; }
echo "ok: installed once with mode 644, an existing file left alone"
