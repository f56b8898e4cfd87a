#!/usr/bin/env bash
# Installs the named Debian packages with apt-get, as root. A freshly booted machine often has
# another apt running (unattended upgrades), which holds the package lock: the apt-get steps wait
# for it, up to ten minutes in all, saying once what they wait for, and fail saying that the lock
# stayed busy when it does for longer. Any other failure shows apt's own error lines. apt's output
# is kept out of sight otherwise.
# Usage: tools/install-debian-packages.sh PACKAGE...
set -euo pipefail
lock_wait_seconds=600 # unattended upgrades can take minutes on a fresh machine
lock_poll_seconds=2

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs apt-get with its arguments until it gets past the package lock, or the wait, counted across
# every call, runs out.
waited=0
apt_get() {
    local line held_by
    while ! apt-get "$@" >"$log" 2>&1; do
        held_by=
        while read -r line; do # read here, not by another program each time apt-get is tried
            [[ $line != "E: Could not get lock "* ]] || { held_by=${line#E: Could not get lock }; break; }
        done <"$log"
        if [[ -z $held_by ]]; then
            echo "apt-get $1 failed:" >&2
            grep -E '^(E|W): |^dpkg: ' "$log" >&2 || tail -n 20 "$log" >&2
            return 1
        fi
        if ((waited >= lock_wait_seconds)); then
            echo "apt-get $1 failed: the package lock stayed busy for $((lock_wait_seconds / 60)) minutes: $held_by" >&2
            return 1
        fi
        ((waited > 0)) || echo "waiting up to $((lock_wait_seconds / 60)) minutes for the package lock: $held_by" >&2
        sleep "$lock_poll_seconds"
        ((waited += lock_poll_seconds))
    done
}

export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "$@"
