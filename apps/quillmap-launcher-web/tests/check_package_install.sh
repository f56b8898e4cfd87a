#!/usr/bin/env bash
# The package install step, against a stand-in apt-get first on PATH, so that no package of the
# machine's is touched: a package lock that another apt holds for a while is waited for, saying
# so once, and a real failure shows apt's own error lines and fails.
# Usage: check_package_install.sh SOURCE_DIR
set -euo pipefail
install=$1/tools/install-debian-packages.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Answers as apt-get does when another process holds the lock, for the first $BUSY calls; then
# with $ERROR_LINE and status 100 if that is set, or else as a success. Each call is recorded.
mkdir "$work/stand-in"
cat >"$work/stand-in/apt-get" <<STAND_IN
#!/usr/bin/env bash
echo "\$*" >>"$work/calls"
if ((\$(wc -l <"$work/calls") <= BUSY)); then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
    exit 100
fi
[[ -z \$ERROR_LINE ]] || { echo "Reading package lists..."; echo "\$ERROR_LINE" >&2; exit 100; }
echo "Setting up \${*: -1} ..."
STAND_IN
chmod +x "$work/stand-in/apt-get"
export PATH=$work/stand-in:$PATH

install_with() { # BUSY ERROR_LINE: runs the install; its status, and what it said in $work/said
    rm -f "$work/calls"
    local status=0
    BUSY=$1 ERROR_LINE=$2 "$install" throwaway-package >"$work/said" 2>&1 </dev/null || status=$?
    return "$status"
}

# The lock is busy for the update and then for the install: both wait, one line says so.
install_with 3 "" || { cat "$work/said"; fail "a busy lock: the install failed"; }
(($(wc -l <"$work/calls") == 5)) || { cat "$work/calls"; fail "a busy lock: apt-get was not tried until it got the lock"; }
[[ $(tail -n 1 "$work/calls") == *"install "*throwaway-package ]] || fail "a busy lock: the install never ran"
(($(wc -l <"$work/said") == 1)) && grep -q '^waiting up to .* for the package lock: .*unattended-upgr' "$work/said" ||
    { cat "$work/said"; fail "a busy lock: not one line saying what it waits for"; }

# A failure that is not the lock: apt's own line, and a failure.
if install_with 0 "E: Unable to locate package throwaway-package"; then
    fail "a package apt cannot find: the install succeeded"
fi
grep -qx 'E: Unable to locate package throwaway-package' "$work/said" ||
    { cat "$work/said"; fail "a package apt cannot find: apt's error line was not shown"; }
! grep -q waiting "$work/said" || fail "a package apt cannot find: taken for a busy lock"

echo "ok: a busy package lock is waited for, once said; a real failure shows apt's error"
