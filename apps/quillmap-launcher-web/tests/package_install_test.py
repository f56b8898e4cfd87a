#!/usr/bin/python3
"""The set-up's package installs, against a stand-in dpkg-query and apt-get first on PATH, so that
no package of the machine's is touched:

- tools/install-debian-packages.sh waits for a package lock another apt holds, up to ten minutes
  across both its apt-get steps, saying so once, then fails saying that the lock stayed busy (a
  stand-in sleep adds the waits up and takes no time); and shows apt's own error lines when it
  fails otherwise;
- tools/install-build-tools.sh installs exactly what each set-up command needs, says nothing and
  calls no apt-get when nothing is missing, and only names the packages when not root (the user
  namespace of a command of its own, as root and not).

Usage: package_install_test.py SOURCE_DIR
"""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from package_stand_ins import (
    APT_GET,
    AS_ROOT,
    AS_USER,
    DPKG_QUERY,
    LINUX_BUILD,
    SIGNING,
    TESTING,
    WINDOWS_BUILD,
    apt_calls,
    environment,
    installs,
    write_stand_ins,
)

SOURCE = sys.argv[1]
INSTALL_PACKAGES = os.path.join(SOURCE, "tools", "install-debian-packages.sh")
INSTALL_BUILD_TOOLS = os.path.join(SOURCE, "tools", "install-build-tools.sh")

# sleep returns at once, recording the seconds it was asked for in $SLEPT: the script's waits for
# the package lock take no time, and add up to what it would have waited.
SLEEP = """#!/bin/sh
echo "$1" >>"$SLEPT"
"""
# How long the script waits for a busy package lock in all, in seconds: ten minutes.
LOCK_WAIT_LIMIT = 600
# What it says, once, when the lock is busy, and when it stays busy past the limit.
WAITING = "waiting up to .* for the package lock: .*unattended-upgr.*\n"
STAYED_BUSY = "apt-get (update|install) failed: the package lock stayed busy .*unattended-upgr.*\n"


class Installing(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.stand_ins = os.path.join(self.work, "stand-in")
        write_stand_ins(self.stand_ins, [("apt-get", APT_GET), ("dpkg-query", DPKG_QUERY), ("sleep", SLEEP)])
        self.calls = os.path.join(self.work, "calls")
        self.slept = os.path.join(self.work, "slept")

    def run_script(self, command, root=True, **settings):
        """COMMAND as root, or not, with the stand-ins: its status and what it said."""
        result = subprocess.run(
            [*(AS_ROOT if root else AS_USER), *command],
            env=environment(self.stand_ins, self.calls, SLEPT=self.slept, **settings),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=60,
        )
        return result.returncode, result.stdout

    def apt_calls(self):
        return apt_calls(self.calls)

    def seconds_slept(self):
        try:
            with open(self.slept) as slept:
                return [float(seconds) for seconds in slept.read().split()]
        except FileNotFoundError:
            return []

    def forget_calls(self):
        """Forgets what the stand-ins recorded, for the next run."""
        for record in (self.calls, self.slept):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(record)


class BusyLock(Installing):
    def test_a_busy_lock_is_waited_for_ten_minutes_at_most_in_all_and_said_once(self):
        cases = [
            # apt-get busy for its first N updates and its first N installs, or for every one; then
            # the script's status, what it says after the one line saying it waits, and its waits:
            # how many, or None for exactly the whole limit.
            ({"BUSY_UPDATE": "2", "BUSY_INSTALL": "1"}, 0, "", 3),
            ({"BUSY_UPDATE": "forever"}, 1, STAYED_BUSY, None),
            # Most of the limit waited out in the update: the install waits only for what is left.
            ({"BUSY_UPDATE": "290", "BUSY_INSTALL": "forever"}, 1, STAYED_BUSY, None),
        ]
        for busy, expected_status, ending, waits in cases:
            with self.subTest(**busy):
                self.forget_calls()
                status, said = self.run_script([INSTALL_PACKAGES, "throwaway-package"], **busy)
                self.assertEqual(status, expected_status, said)
                self.assertRegex(said, "\\A" + WAITING + ending + "\\Z")
                slept = self.seconds_slept()
                if waits is None:
                    self.assertEqual(sum(slept), LOCK_WAIT_LIMIT, "the waits do not add up to the limit")
                    continue
                self.assertEqual(len(slept), waits, "not one wait after each busy answer")
                calls = self.apt_calls()
                self.assertEqual(len(calls), waits + 2, "apt-get was not tried until it got the lock")
                self.assertRegex(calls[-1], "install .*throwaway-package$")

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
        each = installs(self.calls)
        self.assertEqual(len(each), 1, self.apt_calls())
        os.unlink(self.calls)
        return each[0]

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
