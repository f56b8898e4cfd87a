#!/usr/bin/python3
"""The Makefile's set-up commands, run for real as a developer or publisher runs them on a machine
that has none of the packages: `make run`, `make windows` and `make sign`, each in a fresh copy of
the source tree, as root in a user namespace of its own, with the stand-in dpkg-query (nothing
installed) and apt-get (records what it is asked to install and succeeds, as the packages are on
this machine already) first on PATH. For each: what it installs, how it configures the build, what
it builds and runs, and all that it prints, in which CMake warns of nothing.

Usage: setup_commands_test.py SOURCE_DIR
"""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from package_stand_ins import (
    APT_GET,
    AS_ROOT,
    DPKG_QUERY,
    LINUX_BUILD,
    SIGNING,
    WINDOWS_BUILD,
    environment,
    installs,
    write_stand_ins,
)
from program_notice import program_line

SOURCE = os.path.abspath(sys.argv[1])
NOTICE = program_line(SOURCE).decode()
WINDOWS_EXE = "quillmap-launcher-web.exe"

# What make sign says with no key set: the signing step's one line, then make's own last word.
SIGN_FAILED = "sign: no key[^\n]*\nmake: \\*\\*\\* \\[Makefile:[0-9]+: sign\\] Error 1\n"
CASES = [
    # The command; the copy of the source tree it runs in, fresh on first use; its status; the
    # packages it installs, in order; whether it configures the windows build for the shipped exe
    # alone, without tests or clang-tidy, and builds only that; and what it prints on standard output
    # after naming the packages, and on standard error.
    # Run again, with nothing to build, it says no more.
    ("run", "run", 0, LINUX_BUILD, False, "\\./build/linux/bin/quillmap-launcher-web\n", re.escape(NOTICE)),
    ("run", "run", 0, LINUX_BUILD, False, "\\./build/linux/bin/quillmap-launcher-web\n", re.escape(NOTICE)),
    (
        "windows",
        "windows",
        0,
        WINDOWS_BUILD,
        True,
        "cmake --build --preset windows --target quillmap-launcher-web\n(\\[[0-9]+/[0-9]+\\] [^\n]*\n)+",
        "",
    ),
    # Signing is tried, whether the exe is built first or make windows built it already.
    ("sign", "sign", 2, WINDOWS_BUILD + SIGNING, True, "", SIGN_FAILED),
    ("sign", "windows", 2, WINDOWS_BUILD + SIGNING, True, "", SIGN_FAILED),
]


class SetupCommands(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.stand_ins = os.path.join(self.work, "stand-in")
        write_stand_ins(self.stand_ins, [("apt-get", APT_GET), ("dpkg-query", DPKG_QUERY)])

    def make(self, target, copy_name):
        """`make TARGET` as root in the copy of the source tree named COPY_NAME, made on first use without
        the build folders and history: the copy's path, the file of apt-get's calls, and make's
        status, standard output and standard error."""
        copy = os.path.join(self.work, "copies", copy_name)
        if not os.path.exists(copy):
            shutil.copytree(
                SOURCE,
                copy,
                symlinks=True,
                ignore=lambda folder, names: {"build", ".git"} if folder == SOURCE else set(),
            )
        calls = os.path.join(self.work, "calls")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(calls)
        settings = environment(self.stand_ins, calls, INSTALLED="")
        # As a person at a shell runs it: outside any make that runs this test, with ninja's own
        # progress lines, and with no key.
        for name in [*settings]:
            if name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "NINJA_STATUS") or name.startswith("LAUNCHER_SIGNING_"):
                del settings[name]
        result = subprocess.run(
            [*AS_ROOT, "make", target],
            cwd=copy,
            env=settings,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
        return copy, calls, result

    def test_each_command_installs_configures_builds_and_says_what_it_should(self):
        for target, copy_name, expected_status, packages, exe_alone, output, errors in CASES:
            with self.subTest(target=target, copy=copy_name):
                copy, calls, result = self.make(target, copy_name)
                said = f"standard output:\n{result.stdout}standard error:\n{result.stderr}"
                self.assertEqual(result.returncode, expected_status, said)
                self.assertEqual(installs(calls), [packages], "not exactly the packages it needs")
                self.assertNotIn("CMake Warning", result.stdout + result.stderr)
                self.assertRegex(
                    result.stdout, "\\A" + re.escape(f"installing: {' '.join(packages)}\n") + output + "\\Z"
                )
                self.assertRegex(result.stderr, "\\A" + errors + "\\Z")
                if exe_alone:
                    windows = os.path.join(copy, "build", "windows")
                    cache = read_cache(os.path.join(windows, "CMakeCache.txt"))
                    self.assertEqual(cache.get("BUILD_TESTING"), "OFF", "configured with its tests")
                    self.assertEqual(cache.get("LAUNCHER_CLANG_TIDY"), "", "configured with clang-tidy")
                    self.assertEqual(os.listdir(os.path.join(windows, "bin")), [WINDOWS_EXE], "not the exe alone")

    def test_make_sign_stopped_by_a_signal_says_the_signals_status(self):
        """make sign stopped as an authority keeps the step waiting: by SIGTERM sent to make alone,
        which make passes on, and by SIGINT sent to its process group, as Ctrl-C at a terminal sends
        it. The step says its one line, make names the step's status, and make ends by the signal."""
        copy, _, built = self.make("windows", "stopped")
        self.assertEqual(built.returncode, 0, built.stderr)
        keys = tempfile.mkdtemp(dir=self.work)
        key, certificate = os.path.join(keys, "key.pem"), os.path.join(keys, "certificate.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate]
            + ["-days", "2", "-subj", "/CN=test publisher", "-addext", "extendedKeyUsage=codeSigning"],
            capture_output=True,
            check=True,
        )
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        settings = environment(self.stand_ins, os.path.join(self.work, "calls"), INSTALLED="")
        for name in [*settings]:
            if name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL") or name.startswith("LAUNCHER_SIGNING_"):
                del settings[name]
        settings.update(
            LAUNCHER_SIGNING_KEY=key,
            LAUNCHER_SIGNING_CERTIFICATE=certificate,
            LAUNCHER_SIGNING_TIMESTAMP_URL=f"http://127.0.0.1:{silent.getsockname()[1]}",
        )
        for number, to_the_group in ((signal.SIGTERM, False), (signal.SIGINT, True)):
            with self.subTest(signal=number.name, to_the_group=to_the_group):
                make = subprocess.Popen(
                    [*AS_ROOT, "make", "sign"],
                    cwd=copy,
                    env=settings,
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    text=True,
                    start_new_session=True,
                    preexec_fn=lambda: [
                        signal.signal(each, signal.SIG_DFL) for each in (signal.SIGINT, signal.SIGTERM)
                    ],
                )
                # osslsigncode asks the authority, which keeps the connection open and never
                # answers: the step waits until the signal comes.
                connection, _ = silent.accept()
                with connection:
                    if to_the_group:
                        os.killpg(make.pid, number)
                    else:
                        make.send_signal(number)
                    _, said = make.communicate(timeout=60)
                self.assertEqual(make.returncode, -number, said)
                self.assertRegex(
                    said,
                    f"\\Asign: stopped by {number.name}: nothing was published\n"
                    f"make: \\*\\*\\* \\[Makefile:[0-9]+: sign\\] Error {128 + number}\n\\Z",
                )


def read_cache(path):
    """The settings in the CMake cache at PATH, each name with its value."""
    settings = {}
    with open(path) as cache:
        for line in cache:
            match = re.match("([^#/][^:=]*):[^=]*=(.*)", line.rstrip("\n"))
            if match:
                settings[match[1]] = match[2]
    return settings


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
