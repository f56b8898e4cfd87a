#!/usr/bin/python3
"""The set-up's package installs, against a stand-in dpkg-query and apt-get first on PATH, so that
no package of the machine's is touched:

- tools/install-debian-packages.sh waits for a package lock another apt holds, saying so once, and
  shows apt's own error lines when it fails otherwise;
- tools/install-build-tools.sh installs exactly what each set-up command needs, says nothing and
  calls no apt-get when nothing is missing, and only names the packages when not root (the user
  namespace of a command of its own, as root and not).

Usage: package_install_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv[1]
INSTALL_PACKAGES = os.path.join(SOURCE, "tools", "install-debian-packages.sh")
INSTALL_BUILD_TOOLS = os.path.join(SOURCE, "tools", "install-build-tools.sh")
# What each set-up command needs, as this test states it.
LINUX_BUILD = ["cmake", "ninja-build", "g++", "libgtest-dev", "strace"]
WINDOWS_BUILD = ["cmake", "ninja-build", "g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64"]
SIGNING = ["python3", "python3-cryptography", "python3-asn1crypto", "osslsigncode", "libengine-pkcs11-openssl"]
TESTING = ["clang", "googletest", "wine64", "softhsm2", "locales", "black", "flake8"]

# apt-get answers as it does when another process holds the lock, for the first $BUSY calls; then
# with $ERROR_LINE and status 100 if that is set, or else as a success. Each call is recorded.
APT_GET = """#!/bin/bash
echo "$*" >>"$CALLS"
if (($(wc -l <"$CALLS") <= ${BUSY:-0})); then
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


class Installing(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        os.mkdir(os.path.join(self.work, "stand-in"))
        for name, script in (("apt-get", APT_GET), ("dpkg-query", DPKG_QUERY)):
            path = os.path.join(self.work, "stand-in", name)
            with open(path, "w") as file:
                file.write(script)
            os.chmod(path, 0o755)
        self.calls = os.path.join(self.work, "calls")

    def run_script(self, command, root=True, **environment):
        """COMMAND as root, or not, with the stand-ins: its status and what it said."""
        as_whom = ["unshare", "--user", "--map-root-user"] if root else ["unshare", "--user"]
        environment = dict(
            os.environ,
            PATH=os.path.join(self.work, "stand-in") + os.pathsep + os.environ["PATH"],
            CALLS=self.calls,
            **environment,
        )
        result = subprocess.run(
            [*as_whom, *command],
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=60,
        )
        return result.returncode, result.stdout

    def apt_calls(self):
        try:
            with open(self.calls) as calls:
                return calls.read().splitlines()
        except FileNotFoundError:
            return []


class BusyLock(Installing):
    def test_a_busy_lock_is_waited_for_and_said_once(self):
        # Busy for the update and then for the install: both wait, one line says so.
        status, said = self.run_script([INSTALL_PACKAGES, "throwaway-package"], BUSY="3")
        self.assertEqual(status, 0, said)
        calls = self.apt_calls()
        self.assertEqual(len(calls), 5, "apt-get was not tried until it got the lock")
        self.assertRegex(calls[-1], "install .*throwaway-package$")
        self.assertRegex(said, "\\Awaiting up to .* for the package lock: .*unattended-upgr[^\n]*\n\\Z")

    def test_a_failure_that_is_not_the_lock_shows_apts_error(self):
        line = "E: Unable to locate package throwaway-package"
        status, said = self.run_script([INSTALL_PACKAGES, "throwaway-package"], ERROR_LINE=line)
        self.assertNotEqual(status, 0, "a package apt cannot find: the install succeeded")
        self.assertIn(line + "\n", said)
        self.assertNotIn("waiting", said, "a package apt cannot find: taken for a busy lock")


class BuildTools(Installing):
    def installed(self, command):
        """The packages COMMAND installs as root on a machine that has none."""
        status, said = self.run_script([INSTALL_BUILD_TOOLS, command], INSTALLED="")
        self.assertEqual(status, 0, said)
        installs = [call.split()[4:] for call in self.apt_calls() if call.startswith("install ")]
        self.assertEqual(len(installs), 1, self.apt_calls())
        os.unlink(self.calls)
        return installs[0]

    def test_each_command_installs_what_it_needs(self):
        self.assertEqual(self.installed("run"), LINUX_BUILD)
        self.assertEqual(self.installed("windows"), WINDOWS_BUILD)
        signing = self.installed("sign")
        self.assertEqual(len(signing), len(set(signing)), "a package named twice")
        self.assertLessEqual({*WINDOWS_BUILD, *SIGNING}, set(signing))
        self.assertFalse({"wine64", "clang"} & set(signing), "signing installs the tests' tools")
        testing = self.installed("test")
        self.assertEqual(len(testing), len(set(testing)), "a package named twice")
        self.assertLessEqual({*LINUX_BUILD, *signing, *TESTING}, set(testing))

    def test_with_nothing_missing_it_says_nothing_and_installs_nothing(self):
        for command in ("run", "windows", "sign", "test"):
            for root in (True, False):
                with self.subTest(command=command, root=root):
                    status, said = self.run_script([INSTALL_BUILD_TOOLS, command], root, INSTALLED="all")
                    self.assertEqual((status, said), (0, ""))
                    self.assertEqual(self.apt_calls(), [])

    def test_not_root_it_names_what_is_missing_and_installs_nothing(self):
        status, said = self.run_script(
            [INSTALL_BUILD_TOOLS, "run"], root=False, INSTALLED="cmake g++", REMOVED="strace"
        )
        self.assertEqual(status, 1, said)
        self.assertIn("missing packages: ninja-build libgtest-dev strace\n", said)
        self.assertEqual(self.apt_calls(), [])

    def test_a_wrong_command_is_refused(self):
        status, said = self.run_script([INSTALL_BUILD_TOOLS, "everything"], INSTALLED="")
        self.assertEqual(status, 2, said)
        self.assertIn("usage:", said)
        self.assertEqual(self.apt_calls(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
