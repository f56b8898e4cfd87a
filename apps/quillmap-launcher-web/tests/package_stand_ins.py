"""For the tests of the set-up: what each set-up command needs, as these tests state it, and
stand-ins for dpkg-query and apt-get that a test puts first on PATH, so that no package of the
machine's is touched, with the user namespace that runs a command as root or not.
"""

import os

# What each set-up command needs.
LINUX_BUILD = ["cmake", "ninja-build", "g++", "libgtest-dev", "strace"]
WINDOWS_BUILD = ["cmake", "ninja-build", "g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64"]
SIGNING = [
    "python3",
    "python3-cryptography",
    "python3-asn1crypto",
    "osslsigncode",
    "libengine-pkcs11-openssl",
    "ca-certificates",
    "openssl",
]
TESTING = ["clang", "googletest", "wine64", "softhsm2", "locales", "black", "flake8"]

# apt-get answers as it does when another process holds the lock, for its first $BUSY_UPDATE
# updates and its first $BUSY_INSTALL installs ("forever" for every one); then with $ERROR_LINE and
# status 100 if that is set, or else as a success. Each call is recorded in $CALLS.
APT_GET = """#!/bin/bash
echo "$*" >>"$CALLS"
mapfile -t calls <"$CALLS"
tries=0
for call in "${calls[@]}"; do
    [[ $call != "$1 "* ]] || ((++tries))
done
busy=BUSY_${1^^}
busy=${!busy:-0}
if [[ $busy == forever ]] || ((tries <= busy)); then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
    exit 100
fi
[[ -z $ERROR_LINE ]] || { echo "Reading package lists..."; echo "$ERROR_LINE" >&2; exit 100; }
echo "Setting up ${*: -1} ..."
"""
# dpkg-query lists the packages named in $INSTALLED ("all" for every one) as installed, those in
# $REMOVED as removed with their configuration kept, and the others as it does packages it has never
# seen.
DPKG_QUERY = """#!/bin/bash
status=0
for package in "${@:3}"; do
    if [[ $INSTALLED == all || " $INSTALLED " == *" $package "* ]]; then
        echo "ii  $package"
    elif [[ " $REMOVED " == *" $package "* ]]; then
        echo "rc  $package"
    else
        echo "dpkg-query: no packages found matching $package" >&2
        status=1
    fi
done
exit $status
"""

AS_ROOT = ["unshare", "--user", "--map-root-user"]
AS_USER = ["unshare", "--user"]


def write_stand_ins(folder, scripts):
    """Writes SCRIPTS, each a name and its text, as programs into FOLDER, which it makes."""
    os.mkdir(folder)
    for name, script in scripts:
        path = os.path.join(folder, name)
        with open(path, "w") as file:
            file.write(script)
        os.chmod(path, 0o755)


def environment(stand_ins, calls, **settings):
    """This process's environment with the stand-ins in STAND_INS first on PATH, recording apt-get's
    calls into CALLS, and with SETTINGS for them."""
    return dict(os.environ, PATH=stand_ins + os.pathsep + os.environ["PATH"], CALLS=calls, **settings)


def apt_calls(calls):
    """apt-get's command lines as recorded in CALLS, each as one line."""
    try:
        with open(calls) as file:
            return file.read().splitlines()
    except FileNotFoundError:
        return []


def installs(calls):
    """The packages of each `apt-get install` recorded in CALLS, each a list."""
    return [call.split()[4:] for call in apt_calls(calls) if call.startswith("install ")]
