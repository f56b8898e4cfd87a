#!/usr/bin/env bash
# Installs the named Debian packages with apt-get, as root. A freshly booted machine often has
# another apt running (unattended upgrades), which holds the package lock: each apt-get step waits
# for it, saying once what it waits for, rather than failing. Any other failure shows apt's own
# error lines. apt's output is kept out of sight otherwise.
# Usage: tools/install-debian-packages.sh PACKAGE...
set -euo pipefail
lock_wait_seconds=600 # unattended upgrades can take minutes on a fresh machine
lock_poll_seconds=2

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs apt-get with its arguments until it gets past the package lock, or the wait runs out.
waited=0
apt_get() {
    local held_by
    while ! apt-get "$@" >"$log" 2>&1; do
        held_by=$(sed -n 's/^E: Could not get lock //p' "$log" | head -n 1)
        if [[ -n $held_by ]] && ((waited < lock_wait_seconds)); then
            ((waited > 0)) || echo "waiting up to $((lock_wait_seconds / 60)) minutes for the package lock: $held_by" >&2
            sleep "$lock_poll_seconds"
            ((waited += lock_poll_seconds))
            continue
        fi
        echo "apt-get $1 failed:" >&2
        grep -E '^(E|W): |^dpkg: ' "$log" >&2 || tail -n 20 "$log" >&2
        return 1
    done
}

export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "$@"
