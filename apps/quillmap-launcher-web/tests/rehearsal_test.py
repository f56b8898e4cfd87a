#!/usr/bin/python3
"""A publisher's rehearsal of a countersigned release, as README.md shows it, and the throwaway
timestamp authority it runs, tools/throwaway-timestamp-authority.

- Rehearsal: the shell blocks of the README's "## Rehearsing a release", read from the README as it
  stands, run in order in one bash with `set -e` from a copy of the source tree without build/ and
  .git, as a fresh clone is, the test giving nothing but the environment: each signing checks out
  (SHA256SUMS, and osslsigncode says ok for the signature and for the countersignature), and
  afterwards nothing it started is running, the authority's port is closed and the rehearsal's
  folder is gone. Then each recipe of "### Checking a signed copy", run as written on a copy signed
  for its kind of certificate, with the roots it names made where it names them; where it names the
  system's roots, in a mount namespace in which a copy of the system's bundle with throwaway roots
  appended, standing in for public ones, is mounted over it.
- ThrowawayAuthority: the tool itself: its URL alone as the first line of standard output once it
  listens, on the loopback address alone; tokens that check out against its root alone; its
  material reused; SIGINT and SIGTERM stop it promptly, whenever they come, with no traceback; a
  wrong command line gives the usage line and status 2.

Usage: rehearsal_test.py SOURCE_DIR [CLASS...]
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from datetime import timedelta

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtendedKeyUsageOID

import signing_fixtures as fixtures

SOURCE = os.path.abspath(sys.argv[1])
README = os.path.join(SOURCE, "README.md")
AUTHORITY = os.path.join("tools", "throwaway-timestamp-authority")
USAGE = "usage: tools/throwaway-timestamp-authority [-h] [--port PORT] FOLDER\n"
SIGNED = os.path.join("build", "windows", "signed")
EXE = "quillmap-launcher-web.exe"
# The bundle of roots osslsigncode and OpenSSL trust by default, which the public recipe names.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
# What osslsigncode says of a signature and a countersignature that check out, and sha256sum of the copy.
SIGNATURE_OK = "^Signature verification: ok$"
COUNTERSIGNATURE_OK = "^Timestamp Server Signature verification: ok$"
SUMS_OK = f"^{re.escape(EXE)}: OK$"
# Seconds for the rehearsal, which builds the exe first, within the test's own TIMEOUT, so that what
# it leaves running is ended here; and for anything else to end.
REHEARSAL_TIME_LIMIT = 240
PROMPTLY = 20
# Bind mounts need a mount namespace of their own, and, when not root, a user namespace owning it.
MOUNT_NAMESPACE = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]


def run(command, timeout=PROMPTLY, **options):
    """COMMAND, with nothing on its standard input, and what it says taken: its outcome."""
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, **options)


def readme_blocks(heading):
    """The ```sh blocks of the README's section HEADING ("## Name" or "### Name"), up to the next
    heading of its level or above, in order."""
    level = len(heading.split()[0])
    with open(README) as file:
        lines = file.read().splitlines(keepends=True)
    blocks, block, fenced, in_section, found = [], None, False, False, False
    for line in lines:
        if fenced:
            if line.rstrip("\n") == "```":
                fenced = False
                if block is not None:
                    blocks.append("".join(block))
            elif block is not None:
                block.append(line)
        elif line.startswith("```"):
            fenced = True
            block = [] if in_section and line.rstrip("\n") == "```sh" else None
        elif re.match(r"#{1,%d} " % level, line):
            in_section = line.rstrip("\n") == heading
            found = found or in_section
    assert found, f"README.md has no heading '{heading}'"
    assert blocks, f"README.md's '{heading}' shows no ```sh block"
    return blocks


def environment(**settings):
    """This process's environment as a person's shell would have it, without a signing setting or the
    make that may run this test, with SETTINGS."""
    kept = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("LAUNCHER_SIGNING_") and name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")
    }
    return dict(kept, **settings)


def copy_source_tree(destination):
    """A copy of the source tree as a fresh clone has it: without its build folders and history."""
    shutil.copytree(
        SOURCE,
        destination,
        symlinks=True,
        ignore=lambda folder, names: {"build", ".git"} if folder == SOURCE else set(),
    )


def processes_in_session(session):
    """The processes of SESSION still running (an ended one waiting to be reaped is not): each one's
    process id and command line."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as file:
                stat = file.read()
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                command_line = file.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        state, _, _, process_session = stat[stat.rindex(")") + 2 :].split()[:4]
        if int(process_session) == session and state != "Z":
            found.append(f"{entry}: {command_line}")
    return found


def end_session(session):
    """Kills whatever is left of SESSION, whose process group bears its number."""
    try:
        os.killpg(session, signal.SIGKILL)
    except ProcessLookupError:
        pass


def listens(port):
    """Whether anything takes connections at PORT of the loopback address."""
    with socket.socket() as connection:
        try:
            connection.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return False
    return True


def listening_addresses(process_id):
    """The address and port of each socket of the process PROCESS_ID that listens for TCP."""
    sockets = set()
    for descriptor in os.listdir(f"/proc/{process_id}/fd"):
        target = os.readlink(f"/proc/{process_id}/fd/{descriptor}")
        if target.startswith("socket:["):
            sockets.add(target[len("socket:[") : -1])
    addresses = []
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with open(f"/proc/{process_id}/net/{table}") as file:
            for line in file.readlines()[1:]:
                fields = line.split()
                address, port = fields[1].split(":")
                if fields[3] == "0A" and fields[9] in sockets:  # 0A: listening
                    # The address as the kernel holds it: 32-bit words, each in this machine's order.
                    raw = bytes.fromhex(address)
                    raw = b"".join(raw[index : index + 4][::-1] for index in range(0, len(raw), 4))
                    addresses.append((socket.inet_ntop(family, raw), int(port, 16)))
    return addresses


class Authority:
    """The throwaway authority of the source tree SOURCE_TREE, started with ARGUMENTS, run by the
    command PREFIX if one is given."""

    def __init__(self, test, arguments, source_tree=SOURCE, prefix=(), **options):
        self.errors = os.path.join(tempfile.mkdtemp(), "errors")
        test.addCleanup(shutil.rmtree, os.path.dirname(self.errors))
        with open(self.errors, "w") as errors:
            self.process = subprocess.Popen(
                [*prefix, os.path.join(source_tree, AUTHORITY), *arguments],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=errors,
                text=True,
                **options,
            )
        test.addCleanup(self.close)

    def url(self):
        """The first line of its standard output, once it has written it, or '' if it ended first."""
        return self.process.stdout.readline()

    def said(self):
        with open(self.errors) as errors:
            return errors.read()

    def stop(self, number=signal.SIGTERM):
        """Sends it the signal NUMBER: its status, once it has ended, and what else it wrote to standard
        output."""
        self.process.send_signal(number)
        status = self.process.wait(timeout=PROMPTLY)
        return status, self.process.stdout.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def port_of(url):
    match = re.fullmatch(r"http://127\.0\.0\.1:([0-9]+)\n", url)
    assert match, f"not the URL of an authority on 127.0.0.1 alone on a line: {url!r}"
    return int(match[1])


def timestamp_query(work):
    """A DER timestamp query for a digest of some data, asking for the authority's certificate: its
    path."""
    data, query = os.path.join(work, "data"), os.path.join(work, "query.tsq")
    with open(data, "w") as file:
        file.write("stamped\n")
    run(["openssl", "ts", "-query", "-data", data, "-sha256", "-cert", "-out", query], check=True)
    return query


def ask(url, query):
    """The authority at URL's answer to the query in the file QUERY: its content type and body."""
    with open(query, "rb") as file:
        request = urllib.request.Request(
            url, data=file.read(), headers={"Content-Type": "application/timestamp-query"}, method="POST"
        )
    with urllib.request.urlopen(request, timeout=PROMPTLY) as response:
        return response.headers["Content-Type"], response.read()


class Rehearsal(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        """The rehearsal, as the README shows it, run once in a fresh copy of the source tree."""
        cls.work = tempfile.mkdtemp()
        cls.copy = os.path.join(cls.work, "clone")
        copy_source_tree(cls.copy)
        cls.script = os.path.join(cls.work, "rehearsal.sh")
        with open(cls.script, "w") as file:
            file.write("".join(readme_blocks("## Rehearsing a release")))
        cls.temporary = os.path.join(cls.work, "tmp")  # where mktemp makes the rehearsal's folder
        os.mkdir(cls.temporary)
        os.mkdir(os.path.join(cls.work, "home"))
        settings = environment(TMPDIR=cls.temporary, HOME=os.path.join(cls.work, "home"))
        output, errors = os.path.join(cls.work, "output"), os.path.join(cls.work, "errors")
        # Its streams go to files, not pipes, so that anything it leaves running cannot keep the
        # test waiting; in a session of its own, so that whatever it leaves running is found.
        with open(output, "w") as stdout, open(errors, "w") as stderr:
            started = time.monotonic()
            rehearsal = subprocess.Popen(
                ["bash", "-e", cls.script],
                cwd=cls.copy,
                env=settings,
                stdin=subprocess.DEVNULL,
                stdout=stdout,
                stderr=stderr,
                start_new_session=True,
            )
            try:
                cls.status = rehearsal.wait(timeout=REHEARSAL_TIME_LIMIT)
            except subprocess.TimeoutExpired:
                cls.status = None  # still running, then killed
            cls.seconds = time.monotonic() - started
            cls.left_running = processes_in_session(rehearsal.pid)
            end_session(rehearsal.pid)
        with open(output) as file:
            cls.output = file.read()
        with open(errors) as file:
            cls.errors = file.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_readme_rehearsal_signs_checks_and_leaves_nothing_running(self):
        said = f"in {self.seconds:.0f} s, standard output:\n{self.output}standard error:\n{self.errors}"
        self.assertEqual(self.status, 0, said)
        with open(self.script) as file:
            script = file.read()
        # Each signing checked: SHA256SUMS, then the signature and the countersignature.
        signings = len(re.findall(r"\bmake sign\b", script))
        checks = script.count("osslsigncode verify")
        self.assertGreaterEqual(signings, 2, "not a key in a PEM file and one in a PKCS#12 file")
        self.assertEqual(checks, signings, "not each signing checked")
        self.assertEqual(len(re.findall(SUMS_OK, self.output, re.M)), script.count("sha256sum -c"), said)
        self.assertEqual(len(re.findall(SIGNATURE_OK, self.output, re.M)), checks, said)
        self.assertEqual(len(re.findall(COUNTERSIGNATURE_OK, self.output, re.M)), checks, said)
        self.assertNotIn("sign: ", self.errors, "the step had something to say")
        # The PKCS#12 file's password reaches openssl and the step through a file, and nothing else.
        self.assertIn("openssl pkcs12 -export", script)
        self.assertIn("LAUNCHER_SIGNING_PASSWORD_FILE=", script)
        self.assertNotRegex(script, r"\b(pass|env):|LAUNCHER_SIGNING_PASSWORD=", "a password on a command line")
        # Nothing left: no process it started, the authority's port closed, its folder removed.
        self.assertEqual(self.left_running, [], "left running")
        ports = {int(port) for port in re.findall(r"http://127\.0\.0\.1:([0-9]+)", self.errors)}
        self.assertTrue(ports, f"the authority never said where it answers: {said}")
        for port in ports:
            self.assertFalse(listens(port), f"port {port} still takes connections")
        self.assertEqual(os.listdir(self.temporary), [], "the rehearsal's folder was left")

    def test_each_checking_recipe_checks_out_with_the_roots_it_names(self):
        # The recipe's opening words; whether the signer's certificate is its own root, rather than
        # one a CA's root issued; and which of the two roots are public ones, which a publisher finds
        # among the system's roots and nowhere else: each other root is only where the recipe names it.
        kinds = [
            ("# A publicly trusted certificate", False, {"-CAfile", "-TSA-CAfile"}),
            ("# A private CA's certificate", False, {"-TSA-CAfile"}),
            ("# A throwaway certificate", True, set()),
        ]
        recipes = readme_blocks("### Checking a signed copy")
        self.assertEqual(len(recipes), len(kinds), "not one recipe for each kind of certificate")
        exe = os.path.join(self.copy, "build", "windows", "bin", EXE)
        self.assertTrue(os.path.exists(exe), "the rehearsal built no exe to sign")
        work = os.path.join(self.work, "recipes")
        os.mkdir(work)
        authority = Authority(self, [os.path.join(work, "authority")], source_tree=self.copy)
        url = authority.url()
        port_of(url)
        with open(os.path.join(work, "authority", "root.pem"), "rb") as file:
            authority_root = file.read()
        with open(SYSTEM_ROOTS, "rb") as file:
            system_roots = file.read()
        for number, (opening, own_root, public) in enumerate(kinds):
            with self.subTest(opening):
                matching = [recipe for recipe in recipes if recipe.startswith(opening)]
                self.assertEqual(len(matching), 1, "not one recipe for this kind")
                recipe = matching[0]
                folder = os.path.join(work, str(number))
                os.makedirs(os.path.join(folder, "home"))
                settings = environment(HOME=os.path.join(folder, "home"), rehearsal=os.path.join(folder, "rehearsal"))
                material = fixtures.Material(folder)
                if own_root:
                    signer_root = material.certificate("publisher", "Throwaway publisher")
                else:
                    signer_root = material.certificate("root", "Publisher's CA", authority=True, usages=None)
                    material.certificate("publisher", "Publisher", "root")
                signed = run(
                    [os.path.join(self.copy, "tools", "sign-windows-exe"), exe, os.path.join(SIGNED, EXE)],
                    cwd=self.copy,
                    env=environment(
                        LAUNCHER_SIGNING_KEY=material.path("publisher-key.pem"),
                        LAUNCHER_SIGNING_CERTIFICATE=material.chain("chain.pem", "publisher"),
                        LAUNCHER_SIGNING_TIMESTAMP_URL=url.strip(),
                    ),
                    timeout=120,
                )
                self.assertEqual((signed.returncode, signed.stderr), (0, ""), "not signed")
                roots = {"-CAfile": signer_root.public_bytes(serialization.Encoding.PEM), "-TSA-CAfile": authority_root}
                named = {role: self.named_path(recipe, role, settings) for role in roots}
                # Public roots are the system's; any other is made where the recipe names it, in a
                # folder of the test's own: nothing outside it is written.
                for role, path in named.items():
                    if role in public:
                        self.assertEqual(path, SYSTEM_ROOTS, f"{role} names other roots than the system's")
                    else:
                        inside = os.path.realpath(path).startswith(os.path.realpath(folder) + os.sep)
                        self.assertTrue(inside, f"{role} names {path}, not a file of its own")

                # Without the roots it names, it fails: what makes it pass below is them.
                status, said = self.run_recipe(recipe, settings, system_roots, os.path.join(folder, "bundle"))
                self.assertNotEqual(status, 0, f"checks out with no root made: {said}")

                bundle = system_roots
                for role, root in roots.items():
                    if role in public:
                        bundle += root
                    else:
                        os.makedirs(os.path.dirname(named[role]), exist_ok=True)
                        with open(named[role], "wb") as file:
                            file.write(root)
                status, said = self.run_recipe(recipe, settings, bundle, os.path.join(folder, "bundle"))
                self.assertEqual(status, 0, said)
                self.assertRegex(said, re.compile(SUMS_OK, re.M))
                self.assertRegex(said, re.compile(SIGNATURE_OK, re.M))
                self.assertRegex(said, re.compile(COUNTERSIGNATURE_OK, re.M))
        status, _ = authority.stop()
        self.assertEqual(status, 0)

    def named_path(self, recipe, option, settings):
        """The file RECIPE names after OPTION, as its shell expands it with SETTINGS."""
        (word,) = re.findall(r"(?:^|\s)%s\s+(\S+)" % re.escape(option), recipe.replace("\\\n", " "))
        return run(["bash", "-c", f"printf %s {word}"], env=settings, check=True).stdout

    def run_recipe(self, recipe, settings, bundle, bundle_path):
        """RECIPE, as written, at the copy's root, with BUNDLE as the system's roots: its status and all
        it said."""
        with open(bundle_path, "wb") as file:
            file.write(bundle)
        result = subprocess.run(
            [*MOUNT_NAMESPACE, "bash", "-c", 'mount --bind "$1" "$2" && exec bash -e -c "$3"', "recipe"]
            + [bundle_path, SYSTEM_ROOTS, recipe],
            cwd=self.copy,
            env=settings,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=60,
        )
        return result.returncode, result.stdout


class ThrowawayAuthority(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.query = timestamp_query(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def folder(self, name):
        return os.path.join(self.work, name)

    def material(self, name):
        """The folder NAME, where an authority has made its material."""
        authority = Authority(self, [self.folder(name)])
        port_of(authority.url())
        authority.stop()
        return self.folder(name)

    def test_a_wrong_command_line_gives_the_usage_line_and_status_2(self):
        folder = self.folder("never-made")
        for arguments, status in (
            ([], 2),
            (["--port"], 2),
            (["--port", "http", folder], 2),
            (["--port", "65536", folder], 2),
            (["--port", "-1", folder], 2),
            ([folder, folder], 2),
            (["--listen", "0.0.0.0", folder], 2),
            (["--help"], 0),
        ):
            with self.subTest(arguments=arguments):
                result = run([os.path.join(SOURCE, AUTHORITY), *arguments])
                self.assertEqual(result.returncode, status, result.stderr)
                usage, other = (result.stdout, result.stderr) if status == 0 else (result.stderr, result.stdout)
                self.assertTrue(usage.startswith(USAGE), usage)
                self.assertEqual(other, "")
                self.assertFalse(os.path.exists(folder), "made its folder")

    def test_it_answers_on_loopback_alone_once_its_url_is_out_and_reuses_its_material(self):
        folder = self.folder("answers")
        roots = []
        # Made in a new folder, reused, then made again, root and all, once its certificate expired.
        for material, expired in (("made now", False), ("reused", False), ("made now", True)):
            with self.subTest(material=material, expired=expired):
                if expired:
                    throwaway = fixtures.Material(self.folder("expired"))
                    os.mkdir(throwaway.folder)
                    old = throwaway.certificate(
                        "authority", "expired", start=-timedelta(days=3), end=-timedelta(days=1)
                    )
                    with open(os.path.join(folder, "authority.pem"), "wb") as file:
                        file.write(old.public_bytes(serialization.Encoding.PEM))
                authority = Authority(self, [folder])
                url = authority.url()
                port = port_of(url)
                self.assertEqual(listening_addresses(authority.process.pid), [("127.0.0.1", port)])
                root = os.path.join(folder, "root.pem")
                self.assertRegex(
                    authority.said(),
                    f"^throwaway-timestamp-authority: [^\n]*{re.escape(url.strip())}[^\n]*\\({material}\\)"
                    f"[^\n]*{re.escape(root)}[^\n]*Ctrl-C stops it\n$",
                )
                for each in range(2):
                    content_type, reply = ask(url.strip(), self.query)
                    self.assertEqual(content_type, "application/timestamp-reply")
                    reply_path = self.folder("reply.tsr")
                    with open(reply_path, "wb") as file:
                        file.write(reply)
                    # Against the root alone: the token carries the authority's certificate.
                    verified = run(
                        ["openssl", "ts", "-verify", "-in", reply_path, "-queryfile", self.query, "-CAfile", root]
                    )
                    self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                status, output = authority.stop()
                self.assertEqual((status, output), (0, ""))
                with open(root, "rb") as file:
                    roots.append(file.read())
        self.assertEqual(roots[0], roots[1], "its material made again")
        self.assertNotEqual(roots[1], roots[2], "its root kept with an expired certificate")
        # The authority's certificate: issued by the root, for time stamping alone, and no key in the
        # folder but its own.
        with open(os.path.join(folder, "authority.pem"), "rb") as file:
            certificate = x509.load_pem_x509_certificate(file.read())
        root = x509.load_pem_x509_certificate(roots[2])
        self.assertEqual(certificate.issuer, root.subject)
        self.assertTrue(root.extensions.get_extension_for_class(x509.BasicConstraints).value.ca)
        usage = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage)
        self.assertEqual((usage.critical, list(usage.value)), (True, [ExtendedKeyUsageOID.TIME_STAMPING]))
        key_usage = certificate.extensions.get_extension_for_class(x509.KeyUsage)
        self.assertTrue(key_usage.critical and key_usage.value.digital_signature)
        self.assertFalse(key_usage.value.key_cert_sign)
        keys = [name for name in os.listdir(folder) if b"PRIVATE KEY" in fixtures.read(os.path.join(folder, name))]
        self.assertEqual(keys, ["authority-key.pem"], "the root's key kept")

    def test_sigint_and_sigterm_stop_it_promptly_whenever_they_come(self):
        material = self.material("stopping")
        # Started as a program is from a terminal, with SIGINT's default action, whatever this test was
        # started with; or as a shell starts a command in the background, ignoring SIGINT.
        as_a_program = dict(preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        in_the_background = dict(preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        sent_by_strace = {"renaming its first file": ("rename", 1), "writing its line": ("write", 1)}
        sent_by_strace["writing its URL"] = ("write", 3)
        # The signal; when it comes: once it listens, or while it makes its material: as soon as it has
        # made its folder, within its first key, which takes some tenths of a second, as soon as a
        # first file shows in it, or as its first file is renamed into place; or as it writes its line
        # or its URL, each unbuffered, as PYTHONUNBUFFERED leaves its streams, where a line is written
        # in two parts; and how it was started.
        for number, moment, options in (
            (signal.SIGINT, "listening", as_a_program),
            (signal.SIGTERM, "listening", as_a_program),
            (signal.SIGINT, "listening", in_the_background),
            (signal.SIGINT, "making its keys", as_a_program),
            (signal.SIGTERM, "making its keys", as_a_program),
            (signal.SIGTERM, "writing its material", as_a_program),
            (signal.SIGINT, "writing its material", as_a_program),
            (signal.SIGTERM, "renaming its first file", as_a_program),
            (signal.SIGTERM, "writing its line", as_a_program),
            (signal.SIGINT, "writing its URL", as_a_program),
        ):
            background = options is in_the_background
            with self.subTest(signal=number.name, moment=moment, in_the_background=background):
                if moment == "listening":
                    authority = Authority(self, [material], **options)
                    port = port_of(authority.url())
                elif moment in sent_by_strace:
                    # As the call returns: the first rename of a new folder's material, or the first
                    # write (the start of its line) or the third (its URL) once its material is reused.
                    call, when = sent_by_strace[moment]
                    folder = self.folder(f"stopped-{number.name}-renaming") if call == "rename" else material
                    strace = ["strace", "-o", "/dev/null", "-e", f"trace={call}"]
                    strace += ["-e", f"inject={call}:signal={number.name}:when={when}"]
                    unbuffered = dict(os.environ, PYTHONUNBUFFERED="1")
                    authority = Authority(self, [folder], prefix=strace, env=unbuffered, **options)
                else:
                    folder = self.folder(f"stopped-{number.name}-{moment.split()[0]}")
                    authority = Authority(self, [folder], **options)
                    while not (os.path.exists(folder) and (moment == "making its keys" or os.listdir(folder))):
                        self.assertIsNone(authority.process.poll(), authority.said())
                        time.sleep(0.001)
                if moment in sent_by_strace:
                    status, output = authority.process.wait(timeout=PROMPTLY), authority.process.stdout.read()
                else:
                    status, output = authority.stop(number)
                said = authority.said()
                self.assertEqual(status, 0, said)
                self.assertNotIn("Traceback", said)
                self.assertRegex(said, "\\A(throwaway-timestamp-authority: answering at [^\n]*\n)?\\Z")
                if moment == "listening":
                    self.assertEqual(output, "")
                    self.assertFalse(listens(port), "still listening")
                    continue
                self.assertRegex(output, "\\A(http://127\\.0\\.0\\.1:[0-9]+\n)?\\Z")
                if moment in ("making its keys", "renaming its first file"):
                    self.assertEqual(said, "", "it was listening already: the row tried nothing")
                # What it leaves is all of its material or none of it: the next start takes the folder.
                again = Authority(self, [folder])
                port_of(again.url())
                again.stop()

    def test_a_folder_it_was_killed_in_while_making_its_material_is_taken_again(self):
        """Killed by SIGKILL, which nothing holds, at each file of its material it moves into place,
        and as it writes its configuration: the next start in the folder makes the material again, or
        reuses it once whole, answers with it, and leaves nothing else there."""
        material = ["authority-key.pem", "authority.cnf", "authority.pem", "root.pem", "serial"]
        for move in range(1, 6):
            with self.subTest(move=move):
                folder = self.folder(f"killed-at-move-{move}")
                killed = run(
                    [
                        "strace",
                        "-o",
                        "/dev/null",
                        "-e",
                        "trace=rename",
                        "-e",
                        f"inject=rename:signal=SIGKILL:when={move}",
                    ]
                    + [os.path.join(SOURCE, AUTHORITY), folder]
                )
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                self.assertNotEqual(sorted(os.listdir(folder)), material, "it was killed once all stood")
                again = Authority(self, [folder])
                content_type, _ = ask(again.url().strip(), self.query)
                self.assertEqual(content_type, "application/timestamp-reply", again.said())
                again.stop()
                self.assertEqual(sorted(os.listdir(folder)), material)

    def test_a_ctrl_c_as_it_starts_stops_it_without_a_word(self):
        """Ctrl-C while it imports what it needs, before it has taken the signals, and while Python
        adds the site's packages: stand-ins first on PYTHONPATH, an argparse and a sitecustomize, keep
        it there until the signal comes. It ends with status 0, as a Ctrl-C ends it later, saying
        nothing: no traceback, no "Fatal Python error"."""
        stand_ins = self.folder("starting")
        os.makedirs(stand_ins)
        for module in ("argparse", "sitecustomize"):
            with self.subTest(module=module):
                for each in os.listdir(stand_ins):
                    os.unlink(os.path.join(stand_ins, each))
                starting = os.path.join(stand_ins, "started")
                with open(os.path.join(stand_ins, f"{module}.py"), "w") as file:
                    file.write(f"import time\nopen({starting!r}, 'w').close()\ntime.sleep(60)\n")
                authority = Authority(
                    self,
                    [self.folder(f"never-made-{module}")],
                    env=dict(os.environ, PYTHONPATH=stand_ins),
                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                )
                deadline = time.monotonic() + PROMPTLY
                while not os.path.exists(starting) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(authority.stop(signal.SIGINT), (0, ""))
                self.assertEqual(authority.said(), "")

    def test_when_it_cannot_start_it_says_why_in_one_line(self):
        material = self.material("cannot-start")
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        # Folders holding part of its material, and someone else's file.
        part, others = self.folder("part"), self.folder("others")
        for folder, name in ((part, "root.pem"), (others, "notes.txt")):
            os.mkdir(folder)
            shutil.copy(os.path.join(material, "root.pem"), os.path.join(folder, name))
        not_its_own = "holds files other than an authority's material, or only part of it"
        a_file = self.folder("a-file")
        open(a_file, "w").close()
        for name, arguments, line in (
            ("port taken", ["--port", str(port), material], f"cannot listen on 127.0.0.1:{port}: "),
            ("part of the material", [part], f"{part} {not_its_own}"),
            ("someone else's file", [others], f"{others} {not_its_own}"),
            ("a file for its folder", [a_file], f"cannot make its folder {a_file}: "),
        ):
            with self.subTest(name):
                authority = Authority(self, arguments)
                self.assertEqual(authority.url(), "")
                self.assertEqual(authority.process.wait(timeout=PROMPTLY), 1)
                self.assertRegex(authority.said(), f"\\Athrowaway-timestamp-authority: {re.escape(line)}[^\n]+\n\\Z")
        self.assertEqual(os.listdir(part), ["root.pem"], "touched a folder not its own")
        self.assertEqual(os.listdir(others), ["notes.txt"], "touched a folder not its own")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
