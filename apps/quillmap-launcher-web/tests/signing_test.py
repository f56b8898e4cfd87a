#!/usr/bin/python3
"""Signs copies of the exe the way a publisher does, through tools/sign-windows-exe and through the
build's own `sign` target, with throwaway material made here (signing_fixtures.py): a chain root ->
intermediate -> publisher and certificates Windows would refuse; the publisher's key as a PEM
file, in a PKCS#12 file and on SoftHSM tokens reached through OpenSSL's PKCS#11 engine; and
timestamp authorities on loopback that answer, answer late, wrongly, untrustworthily or never
(timestamp_authority.py).

- A copy that signs must verify against the root alone with its countersignature, have SHA256SUMS
  check out beside it, and run under Wine writing exactly the program's line.
- A step that fails must say so in exactly one `sign:` line that names the cause, and leave in its
  output folder only the publisher's own files: not the signed copy an earlier run left there, nor
  its line in SHA256SUMS; an output it must not write refuses before touching anything.
- An interrupted or killed run leaves nothing of its own either, and two runs at once both sign.
- No password, PIN or URL credential reaches a command line or the environment of osslsigncode (a
  stand-in first on PATH records both), any output, or the build folder.

The tests run in groups, each a CTest test of its own so that they run side by side: name one or
more of the classes below after the arguments. The Wine prefix is made if it is missing.

Usage: signing_test.py SOURCE_DIR EXE WINE WINE_PREFIX SOFTHSM2_MODULE [CLASS...]
"""

import fcntl
import hashlib
import os
import re
import secrets
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from datetime import timedelta

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import pkcs12

import signing_fixtures as fixtures
from program_notice import program_line

SOURCE, EXE, WINE, WINE_PREFIX, MODULE = sys.argv[1:6]
SIGN = os.path.join(SOURCE, "tools", "sign-windows-exe")
COPY = os.path.basename(EXE)
TOKEN_KEY = "pkcs11:token=throwaway;object=signing;type=private"
# What a publisher already has in the output folder; no run may remove or change any of it. The
# folders look like work folders of a signing step, but the step did not make them; the last holds
# a FIFO where the step's mark would be, which no run may wait on.
README = b"the publisher's own file\n"
LOOK_ALIKES = (".signing.old", ".sign-windows-exe.mine", ".sign-windows-exe.fifo")
MARK = "made-by-sign-windows-exe"
SUMS_MODE = 0o640  # the publisher's SHA256SUMS's, which a run keeps
# A user other than root, for the rows that a folder's permissions must bind: the tests run as root.
NOBODY = 65534
AS_ANOTHER_USER = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
PUBLISHERS = sorted(("README.txt", *LOOK_ALIKES))
README_LINE = hashlib.sha256(README).hexdigest().encode() + b"  README.txt\n"
# The signals a build meets when it is stopped: Ctrl-C, a CI cancellation, a closed terminal.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Wine's own diagnostics off the programs' standard error, in the test's own prefix.
WINE_ENVIRONMENT = {"WINEPREFIX": WINE_PREFIX, "WINEDEBUG": "-all"}
# The serial number of the intermediates, about which those of their earlier issues are chosen so
# that a signature carries them first, as osslsigncode sorts them.
INTERMEDIATE = 2**120
# What a countersignature is verified against: the certificates of the authorities and CAs trusted.
AUTHORITY_ROOTS = "authority-roots.pem"


def setUpModule():
    global fixture
    fixture = Fixture()
    unittest.addModuleCleanup(fixture.close)
    fixture.set_up()


def tearDownModule():
    """No secret, and no URL's password (such a URL is refused), on any of osslsigncode's command
    lines or in its environment, or left in the build."""
    fixture.no_secret_in(fixture.read("command-lines"), "osslsigncode's command lines")
    fixture.no_secret_in(fixture.read("environments"), "osslsigncode's environments")
    for path, data in tree(fixture.build).items():
        fixture.no_secret_in(data.decode(errors="replace"), f"the build's {path}")


class Fixture:
    def set_up(self):
        self.work = tempfile.mkdtemp()
        self.authorities = None
        self.build = os.path.join(self.work, "build")
        # The secrets, made here so that finding one anywhere is a finding. They reach the tools
        # that need them through files and the environment only.
        self.pin = secrets.token_hex(8)
        self.pkcs12_password = secrets.token_hex(8)
        self.key_password = secrets.token_hex(8)
        self.wrong_pin = secrets.token_hex(8)
        self.url_password = secrets.token_hex(8)
        security_officer_pin = secrets.token_hex(8)
        self.secrets = {
            "the token's PIN": self.pin,
            "the PKCS#12 file's password": self.pkcs12_password,
            "the key's password": self.key_password,
            "the wrong PIN": self.wrong_pin,
            "the security officer's PIN": security_officer_pin,
            "a URL's password": self.url_password,
        }
        self.write("pkcs12-password", self.pkcs12_password + "\n")
        self.write("wrong-pkcs12-password", self.wrong_pin + "\n")
        self.write("wrong-pin", self.wrong_pin + "\n")
        self.write("empty-password", "")
        self.write("long-password", "p" * 100000 + "\n")  # more than a pipe's buffer holds
        self.make_certificates()
        self.make_tokens(security_officer_pin)
        self.start_authorities()
        # Records the process, environment and command line of every osslsigncode the step runs,
        # the command line last, so that a row that waits for it finds the others recorded; then
        # runs the real one. With SPOIL_COUNTERSIGNED_COPY set, it spoils a byte of the code in
        # each copy it countersigns, as a faulty osslsigncode would.
        os.mkdir(self.path("stand-in"))
        osslsigncode = shutil.which("osslsigncode")
        self.write(
            "stand-in/osslsigncode",
            "#!/bin/bash\n"
            f"echo $$ >>{self.path('processes')}\n"
            f"env >>{self.path('environments')}\n"
            f"printf '%s\\n' \"$*\" >>{self.path('command-lines')}\n"
            f'[[ $1 == add && -n $SPOIL_COUNTERSIGNED_COPY ]] || exec {osslsigncode} "$@"\n'
            f'{osslsigncode} "$@" || exit\n'
            "printf '\\xff' | dd of=\"${@: -1}\" bs=1 seek=1024 conv=notrunc status=none\n",
        )
        os.chmod(self.path("stand-in/osslsigncode"), 0o755)
        self.environment = {
            name: value for name, value in os.environ.items() if not name.startswith("LAUNCHER_SIGNING_")
        }
        self.environment["PATH"] = self.path("stand-in") + os.pathsep + os.environ["PATH"]
        self.environment["SOFTHSM2_CONF"] = self.path("softhsm2.conf")
        # The Wine prefix, made here when this runs alone, so that Wine's first-run messages never
        # reach a program's streams; and one Wine server for all the runs under Wine, rather than
        # one started for each, which ends by itself once the last run has been gone ten seconds.
        self.wine = dict(os.environ, **WINE_ENVIRONMENT)
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.wine)
        if not os.path.exists(os.path.join(WINE_PREFIX, "system.reg")):
            subprocess.run([WINE, "wineboot", "--init"], **quiet, timeout=180, check=True)
        subprocess.run([os.path.join(os.path.dirname(WINE), "wineserver"), "-p10"], **quiet, timeout=60)
        self.line = program_line(SOURCE)
        with open(EXE, "rb") as exe:
            self.unsigned_exe = exe.read()
        # What an earlier run left at the output: a copy signed then, without a countersignature.
        earlier = self.path("earlier.exe")
        signed = run(
            ["osslsigncode", "sign", "-certs", self.path("publisher-chain.pem"), "-key", self.path("publisher-key.pem")]
            + ["-h", "sha256", "-n", os.path.splitext(COPY)[0], "-in", EXE, "-out", earlier],
            timeout=60,
        )
        assert signed.returncode == 0, f"no earlier copy: {signed.stdout}{signed.stderr}"
        self.earlier_copy = read_bytes(earlier)

    def make_certificates(self):
        material = self.material = fixtures.Material(self.work)
        certificate = material.certificate
        certificate("root", "quillmap-launcher-web test root", authority=True, usages=None, end=timedelta(days=3))
        certificate(
            "intermediate",
            "quillmap-launcher-web test intermediate",
            "root",
            authority=True,
            usages=None,
            serial=INTERMEDIATE,
        )
        certificate("publisher", "quillmap-launcher-web test publisher", "intermediate")
        issued = dict(issuer="intermediate", key="publisher")
        certificate(
            "expired",
            "quillmap-launcher-web expired publisher",
            **issued,
            start=-timedelta(days=3),
            end=-timedelta(days=1),
        )
        certificate("not_yet_valid", "quillmap-launcher-web future publisher", **issued, start=timedelta(days=1))
        certificate("server", "quillmap-launcher-web server", **issued, usages=fixtures.SERVER_AUTHENTICATION)
        certificate(
            "individual",
            "quillmap-launcher-web individual",
            **issued,
            usages=fixtures.MICROSOFT_INDIVIDUAL_CODE_SIGNING,
        )
        certificate("private", "quillmap-launcher-web private CA's publisher", **issued, usages=None)
        certificate("renewed", "quillmap-launcher-web renewed publisher", "intermediate")
        for name in ("publisher", "expired", "not_yet_valid", "server", "individual", "private", "renewed"):
            material.chain(f"{name}-chain.pem", name, "intermediate")
        # Intermediates Windows would refuse, each issuing the publisher's key.
        certificate(
            "expired_intermediate",
            "quillmap-launcher-web expired intermediate",
            "root",
            key="intermediate",
            authority=True,
            usages=None,
            start=-timedelta(days=3),
            end=-timedelta(days=1),
        )
        certificate(
            "server_intermediate",
            "quillmap-launcher-web server intermediate",
            "root",
            key="intermediate",
            authority=True,
            usages=fixtures.SERVER_AUTHENTICATION,
        )
        # An intermediate that is no certificate authority, which Windows refuses.
        certificate(
            "not_an_authority",
            "quillmap-launcher-web intermediate that is no authority",
            "root",
            key="intermediate",
            usages=None,
        )
        certificate("under_not_an_authority", "quillmap-launcher-web publisher", "not_an_authority", key="publisher")
        material.chain("under_not_an_authority-chain.pem", "under_not_an_authority", "not_an_authority")
        # An intermediate that is a certificate authority's by its basic constraints, but whose key
        # usage does not let it sign certificates, which Windows refuses too.
        certificate(
            "signing_nothing",
            "quillmap-launcher-web intermediate that signs no certificates",
            "root",
            key="intermediate",
            authority=True,
            usages=None,
            signs_certificates=False,
        )
        certificate("under_signing_nothing", "quillmap-launcher-web publisher", "signing_nothing", key="publisher")
        material.chain("under_signing_nothing-chain.pem", "under_signing_nothing", "signing_nothing")
        # Beside the publisher's chain, certificates Windows does not need, as CA bundles carry
        # them: the intermediate's expired earlier issue, on its key, which a signature carries
        # before it; the root certified by an older root, both expired.
        expired = dict(start=-timedelta(days=3), end=-timedelta(days=1))
        ca = dict(authority=True, usages=None)
        issue = dict(key="intermediate", **ca, **expired, serial=INTERMEDIATE - 1)
        certificate("earlier_intermediate", "quillmap-launcher-web test intermediate", "root", **issue)
        certificate("old_root", "quillmap-launcher-web old test root", **ca, **expired)
        certificate("cross_root", "quillmap-launcher-web test root", "old_root", key="root", **ca, **expired)
        material.chain(
            "unneeded-chain.pem", "publisher", "earlier_intermediate", "intermediate", "cross_root", "old_root"
        )
        # An intermediate for any usage, which Windows takes for code signing too; a signer for any
        # usage, which it does not.
        certificate(
            "any_intermediate",
            "quillmap-launcher-web intermediate for any usage",
            "root",
            key="intermediate",
            authority=True,
            usages=fixtures.ANY_EXTENDED_KEY_USAGE,
        )
        for name in ("expired_intermediate", "server_intermediate", "any_intermediate"):
            certificate(f"under_{name}", "quillmap-launcher-web publisher", name, key="publisher")
            material.chain(f"under_{name}-chain.pem", f"under_{name}", name)
        certificate(
            "any_usage",
            "quillmap-launcher-web publisher for any usage",
            **issued,
            usages=fixtures.ANY_EXTENDED_KEY_USAGE,
        )
        material.chain("any_usage-chain.pem", "any_usage", "intermediate")
        # A publisher's certificate its CA signed with RSA-PSS, and one on an RSA-PSS key, which
        # Authenticode cannot sign with.
        material.rsa_pss_certificate(
            "rsa_pss", "quillmap-launcher-web publisher signed with RSA-PSS", "intermediate", "publisher"
        )
        material.chain("rsa_pss-chain.pem", "rsa_pss", "intermediate")
        material.rsa_pss_certificate("rsa_pss_key", "quillmap-launcher-web publisher on an RSA-PSS key", "intermediate")
        material.chain("rsa_pss_key-chain.pem", "rsa_pss_key", "intermediate")
        # The PKCS#12 file holds the publisher's certificate alone: the intermediate comes as an extra.
        publisher_key = material.key("publisher")
        self.write(
            "publisher.p12",
            pkcs12.serialize_key_and_certificates(
                b"publisher",
                publisher_key,
                material.certificates["publisher"],
                None,
                serialization.BestAvailableEncryption(self.pkcs12_password.encode()),
            ),
        )
        shutil.copy(self.path("publisher.p12"), self.path("publisher-in-capitals.PFX"))
        # Each form told by its contents, whatever its name says.
        shutil.copy(self.path("publisher.p12"), self.path("publisher-key.pkcs12"))
        shutil.copy(self.path("publisher-key.pem"), self.path("publisher-pem-key.p12"))
        # An encrypted key as PKCS#8 and as OpenSSL's older form (Proc-Type: 4,ENCRYPTED).
        for name, form in (("encrypted-key", "PKCS8"), ("legacy-encrypted-key", "TraditionalOpenSSL")):
            encryption = serialization.BestAvailableEncryption(self.key_password.encode())
            key = publisher_key.private_bytes(
                serialization.Encoding.PEM, getattr(serialization.PrivateFormat, form), encryption
            )
            self.write(f"{name}.pem", key)
        # The timestamp authorities' certificate, and those of authorities Windows would not trust:
        # for servers, expired, not yet valid. Then the one the HTTPS authority shows, which no one
        # trusts.
        stamping = dict(usages=fixtures.TIME_STAMPING, critical_usages=True)
        certificate("authority", "quillmap-launcher-web test timestamp authority", **stamping)
        certificate(
            "authority-for-servers",
            "quillmap-launcher-web timestamp authority for servers",
            usages=fixtures.SERVER_AUTHENTICATION,
        )
        certificate(
            "authority-expired",
            "quillmap-launcher-web expired timestamp authority",
            **stamping,
            start=-timedelta(days=3),
            end=-timedelta(days=1),
        )
        certificate(
            "authority-not-yet-valid",
            "quillmap-launcher-web future timestamp authority",
            **stamping,
            start=timedelta(days=1),
        )
        material.with_usage_twice("authority-usage-twice", "authority", "authority")
        certificate(
            "authority-ca-expired",
            "quillmap-launcher-web expired timestamp authorities' CA",
            authority=True,
            usages=None,
            start=-timedelta(days=3),
            end=-timedelta(days=1),
        )
        certificate(
            "authority-under-expired-ca",
            "quillmap-launcher-web timestamp authority under an expired CA",
            "authority-ca-expired",
            **stamping,
        )
        certificate(
            "authority-recent",
            "quillmap-launcher-web recent timestamp authority",
            **stamping,
            start=-timedelta(minutes=1),
        )
        certificate(
            "authority-without-usage",
            "quillmap-launcher-web timestamp authority without extended key usage",
            usages=None,
        )
        # An authority under a CA without extended key usage, whose token carries, beside the CA,
        # its expired earlier issue, first as a signature carries it, and its expired
        # cross-certificate by an older root: Windows needs neither. The CA is trusted here as the
        # authority that openssl answers as is.
        certificate("authority-ca", "quillmap-launcher-web renewed timestamp CA", **ca, serial=INTERMEDIATE)
        ca_issue = dict(key="authority-ca", **ca, **expired)
        certificate(
            "authority-ca-earlier", "quillmap-launcher-web renewed timestamp CA", **ca_issue, serial=INTERMEDIATE - 1
        )
        certificate("authority-old-root", "quillmap-launcher-web old timestamp root", **ca, **expired)
        certificate(
            "authority-ca-cross", "quillmap-launcher-web renewed timestamp CA", "authority-old-root", **ca_issue
        )
        certificate(
            "authority-under-renewed-ca",
            "quillmap-launcher-web timestamp authority under a renewed CA",
            "authority-ca",
            **stamping,
        )
        material.chain(AUTHORITY_ROOTS, "authority", "authority-ca")
        certificate("tls", "127.0.0.1", usages=fixtures.SERVER_AUTHENTICATION)

    def make_tokens(self, security_officer_pin):
        """Two tokens of the test's own, each holding the publisher's key as "signing"; the first
        holds it again as "always", a key that needs its PIN for every signature. p11tool takes its
        PINs from the environment."""
        tokens = self.path("tokens")
        os.mkdir(tokens)
        self.write("softhsm2.conf", f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
        environment = dict(os.environ, SOFTHSM2_CONF=self.path("softhsm2.conf"), GNUTLS_PIN=self.pin)
        environment["GNUTLS_SO_PIN"] = security_officer_pin
        key = self.path("publisher-key.pem")
        p11tool = ["p11tool", "--provider", MODULE]
        loading = ["--login", "--write", "--load-privkey", key]
        for token in ("throwaway", "spare"):
            steps = [
                ["--initialize", "--label", token, "pkcs11:model=SoftHSM%20v2;token="],
                ["--initialize-pin", f"pkcs11:token={token}"],
                [*loading, "--label", "signing", "--id", "01", f"pkcs11:token={token}"],
            ]
            if token == "throwaway":
                steps.append(
                    [
                        *loading,
                        "--label",
                        "always",
                        "--id",
                        "02",
                        "--mark-always-authenticate",
                        "pkcs11:token=throwaway",
                    ]
                )
            for step in steps:
                result = run([*p11tool, *step], env=environment, timeout=60)
                assert (
                    result.returncode == 0
                ), f"the throwaway token {token} could not be set up: {result.stdout}{result.stderr}"

    def start_authorities(self):
        self.write("serial", "01\n")
        section = (
            f"serial = {self.path('serial')}\nsigner_cert = {self.path('authority.pem')}\n"
            f"signer_key = {self.path('authority-key.pem')}\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
            "ess_cert_id_alg = sha256\n"
        )
        self.write(
            "authority.cnf",
            f"[ tsa ]\ndefault_tsa = throwaway\n[ throwaway ]\n{section}digests = sha256\n"
            f"[ refusing ]\n{section}digests = sha1\n",
        )
        here = os.path.dirname(os.path.abspath(__file__))
        self.authorities = subprocess.Popen(
            [sys.executable, os.path.join(here, "timestamp_authority.py"), self.work], stdin=subprocess.DEVNULL
        )
        for _ in range(300):
            if os.path.exists(self.path("ports")):
                break
            time.sleep(0.1)
        else:
            raise AssertionError("the timestamp authorities did not start")
        self.ports = dict(line.split() for line in self.read("ports").splitlines())

    def authority(self, kind):
        """The URL of the timestamp authority of KIND."""
        return f"{'https' if kind == 'tls' else 'http'}://127.0.0.1:{self.ports[kind]}"

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, text):
        with open(self.path(name), "wb" if isinstance(text, bytes) else "w") as file:
            file.write(text)

    def read(self, name):
        try:
            with open(self.path(name)) as file:
                return file.read()
        except FileNotFoundError:
            return ""

    def no_secret_in(self, text, where):
        """That no secret is in TEXT, the contents of WHERE; a failure says where, never what."""
        for name, secret in self.secrets.items():
            assert secret not in text, f"{name} shows in {where}, at character {text.index(secret)}"

    def close(self):
        if self.authorities:
            self.authorities.kill()
            self.authorities.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def run(command, timeout, **options):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, **options)


def pem(certificate="publisher-chain.pem", key="publisher-key.pem"):
    return {"LAUNCHER_SIGNING_KEY": fixture.path(key), "LAUNCHER_SIGNING_CERTIFICATE": fixture.path(certificate)}


def token(key=TOKEN_KEY, **more):
    return {
        "LAUNCHER_SIGNING_KEY": key,
        "LAUNCHER_SIGNING_PKCS11_MODULE": MODULE,
        "LAUNCHER_SIGNING_CERTIFICATE": fixture.path("publisher-chain.pem"),
        **more,
    }


def authorities(*kinds, limit=None):
    """The setting naming the authorities of KINDS in turn, each given LIMIT seconds."""
    settings = {"LAUNCHER_SIGNING_TIMESTAMP_URL": " ".join(fixture.authority(kind) for kind in kinds)}
    if limit:
        settings["LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT"] = str(limit)
    return settings


class SigningTest(unittest.TestCase):
    maxDiff = None

    def sign(self, output, settings, exe=EXE, timeout=120, cache=None):
        """The step alone, signing EXE into OUTPUT with SETTINGS exported and the CMake CACHE: its
        status and what it said, which holds no secret."""
        command = [SIGN, exe, output, *([cache] if cache else [])]
        result = run(command, env=dict(fixture.environment, **settings), timeout=timeout)
        fixture.no_secret_in(result.stdout + result.stderr, "what the step said")
        self.assertEqual(result.stdout, "", "the step wrote to standard output")
        return result.returncode, result.stderr

    def planted(self, row):
        """A folder for ROW holding the publisher's own files, an earlier run's signed copy, and
        SHA256SUMS with a line for each."""
        folder = fixture.path(f"rows/{row}")
        os.makedirs(folder)
        with open(os.path.join(folder, "README.txt"), "wb") as readme:
            readme.write(README)
        for look_alike in LOOK_ALIKES:
            os.mkdir(os.path.join(folder, look_alike))
            with open(os.path.join(folder, look_alike, "notes"), "w") as notes:
                notes.write("the publisher's\n")
        os.mkfifo(os.path.join(folder, LOOK_ALIKES[-1], MARK))
        with open(os.path.join(folder, COPY), "wb") as earlier:
            earlier.write(fixture.earlier_copy)
        with open(os.path.join(folder, "SHA256SUMS"), "wb") as sums:
            sums.write(README_LINE + hashlib.sha256(fixture.earlier_copy).hexdigest().encode() + b"  ")
            sums.write(COPY.encode() + b"\n")
        os.chmod(os.path.join(folder, "SHA256SUMS"), SUMS_MODE)
        return folder

    def assert_publishers_files_kept(self, row, folder):
        self.assertEqual(read_bytes(os.path.join(folder, "README.txt")), README, f"{row}: the publisher's file changed")
        for look_alike in LOOK_ALIKES:
            expected = ["notes", MARK] if look_alike == LOOK_ALIKES[-1] else ["notes"]
            listed = sorted(os.listdir(os.path.join(folder, look_alike)))
            self.assertEqual(listed, sorted(expected), f"{row}: {look_alike} changed")

    def assert_signs(self, row, settings, notice=None):
        """Signs into a planted folder, saying NOTICE (a pattern) or nothing."""
        folder = self.planted(row)
        status, said = self.sign(os.path.join(folder, COPY), settings)
        self.assertEqual(status, 0, f"{row}: signing failed: {said}")
        if notice is None:
            self.assertEqual(said, "", f"{row}: signing said something")
        else:
            self.assertRegex(said, f"\\Asign: {notice}\n\\Z", f"{row}: not the one line")
        self.assert_signed(row, os.path.join(folder, COPY), PUBLISHERS)
        copy_line = hashlib.sha256(read_bytes(os.path.join(folder, COPY))).hexdigest().encode() + b"  " + COPY.encode()
        self.assertEqual(read_bytes(os.path.join(folder, "SHA256SUMS")), README_LINE + copy_line + b"\n", row)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "SHA256SUMS")).st_mode), SUMS_MODE, row)
        self.assert_publishers_files_kept(row, folder)

    def assert_refuses(self, row, cause, settings, exe=EXE):
        """Fails in one `sign:` line matching CAUSE, leaving only the publisher's own files."""
        folder = self.planted(row)
        status, said = self.sign(os.path.join(folder, COPY), settings, exe)
        self.assertNotEqual(status, 0, f"{row}: signing succeeded")
        self.assert_one_line(row, said, cause)
        self.assert_only_the_publishers_files_left(row, folder)
        return said

    def assert_only_the_publishers_files_left(self, row, folder):
        self.assertEqual(sorted(os.listdir(folder)), sorted([*PUBLISHERS, "SHA256SUMS"]), f"{row}: left its own")
        sums = read_bytes(os.path.join(folder, "SHA256SUMS"))
        self.assertEqual(sums, README_LINE, f"{row}: SHA256SUMS not as the publisher had it")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "SHA256SUMS")).st_mode), SUMS_MODE, row)
        self.assert_publishers_files_kept(row, folder)

    def assert_one_line(self, row, said, cause):
        self.assertRegex(said, f"\\Asign: .*{cause}", f"{row}: not a sign: line saying so")
        self.assertEqual(len(said.splitlines()), 1, f"{row}: not one line: {said}")

    def assert_signed(self, row, signed, others=(), countersigned=True):
        """SIGNED verifies against the root alone, countersigned; SHA256SUMS beside it checks out;
        its folder holds OTHERS besides; and it runs under Wine writing the program's line."""
        verify = ["osslsigncode", "verify", "-CAfile", fixture.path("root.pem"), "-in", signed]
        verified = run([*verify, "-TSA-CAfile", fixture.path(AUTHORITY_ROOTS)], timeout=60)
        self.assertEqual(
            verified.returncode, 0, f"{row}: the signature does not verify against the root: {verified.stdout}"
        )
        if countersigned:
            self.assertRegex(
                verified.stdout, "(?m)^Timestamp Server Signature verification: ok$", f"{row}: no countersignature"
            )
        folder = os.path.dirname(signed)
        checked = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder, timeout=60)
        self.assertEqual(
            checked.returncode, 0, f"{row}: SHA256SUMS does not check out: {checked.stdout}{checked.stderr}"
        )
        self.assertEqual(sorted(os.listdir(folder)), sorted([*others, "SHA256SUMS", os.path.basename(signed)]), row)
        status, output, error = under_wine(signed)
        self.assertEqual(status, 0, f"{row}: the signed copy failed")
        self.assertEqual(error, fixture.line, f"{row}: the signed copy wrote other bytes")
        self.assertEqual(output, b"", f"{row}: the signed copy wrote to standard output")


class Signing(SigningTest):
    def test_each_form_of_key_and_certificate_signs(self):
        # The PKCS#12 file's intermediate comes as an extra certificate, which the signature needs
        # in order to verify against the root alone.
        pkcs12_file = {
            "LAUNCHER_SIGNING_PASSWORD_FILE": fixture.path("pkcs12-password"),
            "LAUNCHER_SIGNING_CERTIFICATE": fixture.path("intermediate.pem"),
        }
        rows = [
            ("pem_key", pem()),
            ("pkcs12_file", dict(pkcs12_file, LAUNCHER_SIGNING_KEY=fixture.path("publisher.p12"))),
            (
                "pkcs12_file_in_capitals",
                dict(pkcs12_file, LAUNCHER_SIGNING_KEY=fixture.path("publisher-in-capitals.PFX")),
            ),
            ("key_on_a_token", token(LAUNCHER_SIGNING_PASSWORD=fixture.pin)),
            (
                "key_needing_its_pin_for_every_signature",
                token("pkcs11:token=throwaway;object=always;type=private", LAUNCHER_SIGNING_PASSWORD=fixture.pin),
            ),
            ("encrypted_pem_key", dict(pem(key="encrypted-key.pem"), LAUNCHER_SIGNING_PASSWORD=fixture.key_password)),
            ("certificate_without_extended_key_usage", pem("private-chain.pem")),
            # A file's form is told by its contents, not its name.
            (
                "pkcs12_file_named_otherwise",
                dict(pkcs12_file, LAUNCHER_SIGNING_KEY=fixture.path("publisher-key.pkcs12")),
            ),
            ("pem_key_named_as_a_pkcs12_file", pem(key="publisher-pem-key.p12")),
            ("certificate_signed_with_rsa_pss", pem("rsa_pss-chain.pem")),
            ("intermediate_for_any_usage", pem("under_any_intermediate-chain.pem")),
            # The intermediate's expired earlier issue first, and the root's expired cross-certificate.
            ("chain_carrying_certificates_windows_does_not_need", pem("unneeded-chain.pem")),
        ]
        for row, settings in rows:
            with self.subTest(row):
                self.assert_signs(row, dict(settings, **authorities("timestamp")))

    def test_authorities_are_tried_in_turn(self):
        rows = [
            # The first refuses, the second never answers, the third countersigns.
            (
                "third_authority",
                authorities("closed", "silent", "timestamp", limit=2),
                f"countersigned by {fixture.authority('timestamp')}, after .*: (connection refused|could not connect); "
                ".*: no answer within 2 s$",
            ),
            # A token made for another signature, as a replay or a cache would give it, is no
            # countersignature of this one.
            (
                "replayed_countersignature",
                authorities("replay", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('replay')}: "
                "its countersignature does not match the signature$",
            ),
            # Countersignatures Windows would not trust, each the authority's failure: the next one
            # is asked.
            (
                "countersignature_changed_after_it_was_signed",
                authorities("tampered", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('tampered')}: "
                "its countersignature does not verify: the digest it signs is not that of what it stamps or signs$",
            ),
            (
                "countersignature_by_a_certificate_for_servers",
                authorities("for_servers", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('for_servers')}: "
                "its countersignature's certificate 'CN=quillmap-launcher-web timestamp authority for servers' "
                "is not for time stamping \\(its extended key usage: TLS Web Server Authentication\\), "
                "and Windows refuses it$",
            ),
            (
                "countersignature_by_an_expired_certificate",
                authorities("expired", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('expired')}: "
                "its countersignature's certificate 'CN=quillmap-launcher-web expired timestamp authority' "
                "expired on .*, and Windows refuses a countersignature made after that$",
            ),
            (
                "countersignature_by_a_certificate_not_yet_valid",
                authorities("not_yet_valid", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('not_yet_valid')}: "
                "its countersignature's certificate 'CN=quillmap-launcher-web future timestamp authority' "
                "is not valid until .*, and Windows refuses a countersignature made before then$",
            ),
            (
                "countersignature_dated_a_month_back",
                authorities("month_old", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('month_old')}: "
                "its countersignature is dated .*, more than 10 minutes from this machine's clock \\(.*\\)$",
            ),
            # Dated a few minutes back, within the clock's tolerance, by a certificate valid only since:
            # judged when the token says it was made.
            (
                "countersignature_dated_before_its_certificate",
                authorities("before_its_certificate", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after "
                f"{fixture.authority('before_its_certificate')}: its countersignature's certificate "
                "'CN=quillmap-launcher-web recent timestamp authority' is not valid until .*, "
                "and Windows refuses a countersignature made before then$",
            ),
            (
                "countersignature_dated_in_local_time",
                authorities("local_time", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('local_time')}: "
                "its countersignature's time is not in UTC$",
            ),
            (
                "countersignature_by_a_certificate_with_its_usage_twice",
                authorities("usage_twice", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('usage_twice')}: "
                "its countersignature is malformed$",
            ),
            (
                "countersignature_by_a_certificate_whose_authority_expired",
                authorities("under_expired_ca", "timestamp"),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('under_expired_ca')}: "
                "the certificate 'CN=quillmap-launcher-web expired timestamp authorities' CA' of its "
                "countersignature's chain expired on .*, and Windows refuses a countersignature made after that$",
            ),
            # Passed over in turn: an authority's certificate without extended key usage, a token dated
            # beyond the clock's tolerance, a token "granted with modifications". The last countersigns
            # with a chain that Windows builds past its CA's expired earlier issue and cross-certificate.
            (
                "authority_under_a_renewed_ca_after_those_windows_would_not_trust",
                authorities("without_usage", "eleven_minutes_old", "granted_with_modifications", "under_renewed_ca"),
                f"countersigned by {fixture.authority('under_renewed_ca')}, after "
                f"{fixture.authority('without_usage')}: its countersignature's certificate "
                "'CN=quillmap-launcher-web timestamp authority without extended key usage' is not for time stamping "
                "\\(it has no extended key usage\\), and Windows refuses it; "
                f"{fixture.authority('eleven_minutes_old')}: its countersignature is dated .*, "
                "more than 10 minutes from this machine's clock \\(.*\\); "
                f"{fixture.authority('granted_with_modifications')}: it countersigned only with modifications to "
                "what was asked, which osslsigncode does not take \\(The accuracy was changed\\)$",
            ),
            # Asked again for where it points, it answers a byte at a time: the step gives it its limit
            # for the whole answer.
            (
                "authority_that_redirects_slowly",
                authorities("moved_slowly", "timestamp", limit=2),
                f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority('moved_slowly')}: "
                "it redirects elsewhere, and does not say where$",
            ),
            *[
                (
                    f"authority_that_redirects_with_{kind}",
                    authorities(kind, "timestamp"),
                    f"countersigned by {fixture.authority('timestamp')}, after {fixture.authority(kind)}: "
                    f"it redirects to {fixture.authority('timestamp')}/{kind}: name that address instead$",
                )
                for kind in ("moved", "temporary_redirect")
            ],
        ]
        for row, settings, notice in rows:
            with self.subTest(row):
                self.assert_signs(row, dict(pem(), **settings), notice)

    def test_the_first_authority_that_countersigns_is_the_last_asked(self):
        self.assert_signs("first_authority_countersigns", dict(pem(), **authorities("timestamp", "spare")))
        self.assertNotIn("spare", fixture.read("requests").split(), "the second authority was asked")

    def test_without_standard_input_or_room_for_its_line_it_signs_all_the_same(self):
        """Standard input closed; standard error full, which cannot take the one line that says
        there is no authority: the copy is published, and the status says so."""
        rows = [
            ("standard_input_closed", 'exec "$@" <&- 2>/dev/null', authorities("timestamp")),
            ("standard_error_full", 'exec "$@" 2>/dev/full', {}),
        ]
        for row, redirection, settings in rows:
            with self.subTest(row):
                folder = fixture.path(f"rows/{row}")
                os.makedirs(folder)
                result = run(
                    ["sh", "-c", redirection, "sh", SIGN, EXE, os.path.join(folder, COPY)],
                    env=dict(fixture.environment, **pem(), **settings),
                    timeout=120,
                )
                self.assertEqual(result.returncode, 0, row)
                self.assert_signed(row, os.path.join(folder, COPY), countersigned=bool(settings))

    def test_without_an_authority_a_copy_is_signed_and_one_line_says_what_that_costs(self):
        folder = fixture.path("rows/untimed")
        os.makedirs(folder)
        status, said = self.sign(os.path.join(folder, COPY), pem())
        self.assertEqual(status, 0, said)
        self.assert_one_line("untimed", said, "will not outlive the certificate")
        self.assert_signed("untimed", os.path.join(folder, COPY), countersigned=False)


class Refusals(SigningTest):
    def test_each_failure_names_its_cause(self):
        host = fixture.authority("closed")[len("http://") :]
        shown = re.escape(host)
        wrong_pkcs12_password = {
            "LAUNCHER_SIGNING_KEY": fixture.path("publisher.p12"),
            "LAUNCHER_SIGNING_PASSWORD_FILE": fixture.path("wrong-pkcs12-password"),
        }
        rows = [
            (
                "no_authority_countersigns",
                "no timestamp authority countersigned: "
                "http://127.0.0.1:[0-9]+: (connection refused|could not connect); "
                "http://127.0.0.1:[0-9]+: no answer within 2 s; https://127.0.0.1:[0-9]+: its TLS certificate is not "
                "trusted; http://127.0.0.1:[0-9]+: its reply is not a timestamp$",
                dict(pem(), **authorities("closed", "silent", "tls", "html", limit=2)),
            ),
            (
                "authority_refusing_the_digest",
                "no timestamp authority countersigned: http://127.0.0.1:[0-9]+: it refused to countersign "
                "\\(Message digest algorithm is not supported\\)$",
                dict(pem(), **authorities("refusing")),
            ),
            (
                "countersignature_with_a_forged_signature",
                "no timestamp authority countersigned: http://127.0.0.1:[0-9]+: its countersignature does not verify: "
                "its signature does not verify under the certificate "
                "'CN=quillmap-launcher-web test timestamp authority'$",
                dict(pem(), **authorities("forged")),
            ),
            (
                "credentials_in_the_url",
                f"LAUNCHER_SIGNING_TIMESTAMP_URL names an authority with an '@' \\('\\.\\.\\.@{shown}'\\), "
                "as a user name or password is given: no timestamp authority needs one",
                dict(pem(), LAUNCHER_SIGNING_TIMESTAMP_URL=f"http://publisher:{fixture.url_password}@{host}"),
            ),
            (
                "credentials_in_two_urls",
                f"with an '@' \\('\\.\\.\\.@{shown}', '\\.\\.\\.@{shown}/stamp'\\), as",
                dict(
                    pem(),
                    LAUNCHER_SIGNING_TIMESTAMP_URL=f"{fixture.authority('timestamp')} "
                    f"http://publisher:{fixture.url_password}@{host} "
                    f"publisher:{fixture.url_password}@{host}/stamp",
                ),
            ),
            (
                "password_in_the_url_holding_a_slash",
                f"with an '@' \\('\\.\\.\\.@{shown}/'\\), as",
                dict(pem(), LAUNCHER_SIGNING_TIMESTAMP_URL=f"http://publisher:p/{fixture.url_password}@{host}/"),
            ),
            (
                "expired_certificate",
                "certificate 'CN=quillmap-launcher-web expired publisher' expired on",
                dict(pem("expired-chain.pem"), **authorities("timestamp")),
            ),
            (
                "certificate_not_yet_valid",
                "certificate 'CN=quillmap-launcher-web future publisher' is not valid until",
                dict(pem("not_yet_valid-chain.pem"), **authorities("timestamp")),
            ),
            (
                "certificate_for_servers",
                "certificate '.*server' is not for code signing "
                "\\(its extended key usage: TLS Web Server Authentication\\)",
                dict(pem("server-chain.pem"), **authorities("timestamp")),
            ),
            (
                "certificate_for_any_usage_only",
                "the signing certificate '.*for any usage' is not for code signing "
                "\\(its extended key usage: Any Extended Key Usage\\)",
                dict(pem("any_usage-chain.pem"), **authorities("timestamp")),
            ),
            # With no authority the copy as signed is all that is checked.
            (
                "certificate_for_servers_without_an_authority",
                "certificate '.*server' is not for code signing",
                pem("server-chain.pem"),
            ),
            (
                "intermediate_not_a_certificate_authority",
                "the certificate 'CN=quillmap-launcher-web intermediate that is no authority' is not a certificate "
                "authority's \\(by its basic constraints or key usage\\), "
                "and Windows refuses the certificates it signs$",
                dict(pem("under_not_an_authority-chain.pem"), **authorities("timestamp")),
            ),
            (
                "certificate_for_microsoft_individual_code_signing_only",
                "certificate '.*individual' is not for code signing "
                "\\(its extended key usage: Microsoft Individual Code Signing\\)",
                dict(pem("individual-chain.pem"), **authorities("timestamp")),
            ),
            (
                "expired_intermediate",
                "the certificate 'CN=quillmap-launcher-web expired intermediate' "
                "of the signing certificate's chain expired on",
                dict(pem("under_expired_intermediate-chain.pem"), **authorities("timestamp")),
            ),
            (
                "intermediate_for_servers",
                "the certificate 'CN=quillmap-launcher-web server intermediate' of the signing certificate's chain "
                "is not for code signing \\(its extended key usage: TLS Web Server Authentication\\)",
                dict(pem("under_server_intermediate-chain.pem"), **authorities("timestamp")),
            ),
            (
                "intermediate_that_signs_no_certificates",
                "the certificate 'CN=quillmap-launcher-web intermediate that signs no certificates' is not a "
                "certificate authority's \\(by its basic constraints or key usage\\), "
                "and Windows refuses the certificates it signs$",
                dict(pem("under_signing_nothing-chain.pem"), **authorities("timestamp")),
            ),
            ("key_of_another_certificate", "the key does not match the certificate", pem("renewed-chain.pem")),
            (
                "key_of_a_type_authenticode_cannot_sign_with",
                "cannot sign with the PEM key: the key is of a type Authenticode cannot sign with "
                "\\(an RSA-PSS key, say\\): give an RSA or ECDSA key$",
                pem("rsa_pss_key-chain.pem", "rsa_pss_key-key.pem"),
            ),
            (
                "countersigned_copy_spoiled",
                "the signature in the signed copy is not the copy's: its digest differs$",
                dict(pem(), **authorities("timestamp"), SPOIL_COUNTERSIGNED_COPY="1"),
            ),
            (
                "token_without_a_pin",
                "no PIN was given.*LAUNCHER_SIGNING_PASSWORD_FILE.*LAUNCHER_SIGNING_PASSWORD",
                token(),
            ),
            (
                "several_tokens_match",
                "several tokens match the URI",
                token("pkcs11:object=signing;type=private", LAUNCHER_SIGNING_PASSWORD=fixture.pin),
            ),
            (
                "uri_the_token_library_refuses",
                "does not accept the URI 'pkcs11:token=throwaway;object=%zz'",
                token("pkcs11:token=throwaway;object=%zz", LAUNCHER_SIGNING_PASSWORD=fixture.pin),
            ),
            ("pin_in_the_uri", "holds the PIN \\(pin-value\\)", token(f"{TOKEN_KEY};pin-value={fixture.pin}")),
            (
                "pin_in_the_uri_after_a_blank",
                "holds the PIN \\(pin-value\\)",
                token(f" {TOKEN_KEY};pin-value={fixture.pin}"),
            ),
            (
                "pkcs12_password_wrong",
                "cannot sign with the PKCS#12 file: the PKCS#12 file's password is wrong$",
                wrong_pkcs12_password,
            ),
            (
                "encrypted_key_without_a_password",
                "cannot sign with the PEM key: "
                "the key is encrypted and no password was given: set LAUNCHER_SIGNING_PASSWORD_FILE",
                pem(key="encrypted-key.pem"),
            ),
            (
                "certificate_given_as_the_key",
                f"'{fixture.path('publisher.pem')}' \\(LAUNCHER_SIGNING_KEY\\) holds a certificate, not a key",
                pem(key="publisher.pem"),
            ),
            (
                "folder_given_as_the_key",
                f"the key file '{fixture.work}/rows' \\(LAUNCHER_SIGNING_KEY\\) is a folder",
                dict(pem(), LAUNCHER_SIGNING_KEY=fixture.path("rows")),
            ),
            (
                "empty_password_file",
                f"the password file '{fixture.path('empty-password')}' \\(LAUNCHER_SIGNING_PASSWORD_FILE\\) is empty",
                dict(wrong_pkcs12_password, LAUNCHER_SIGNING_PASSWORD_FILE=fixture.path("empty-password")),
            ),
            (
                "password_longer_than_any",
                "LAUNCHER_SIGNING_PASSWORD is longer than 1023 bytes, which no key's password or PIN can be$",
                dict(wrong_pkcs12_password, LAUNCHER_SIGNING_PASSWORD_FILE="", LAUNCHER_SIGNING_PASSWORD="p" * 1024),
            ),
            (
                "password_file_longer_than_any",
                f"the password file '{fixture.path('long-password')}' \\(LAUNCHER_SIGNING_PASSWORD_FILE\\) "
                "holds more than 1023 bytes",
                dict(wrong_pkcs12_password, LAUNCHER_SIGNING_PASSWORD_FILE=fixture.path("long-password")),
            ),
            (
                "password_file_without_an_end",
                "the password file '/dev/zero' \\(LAUNCHER_SIGNING_PASSWORD_FILE\\) holds more than 1023 bytes",
                dict(wrong_pkcs12_password, LAUNCHER_SIGNING_PASSWORD_FILE="/dev/zero"),
            ),
            (
                "missing_password_file",
                f"cannot read the password file '{fixture.path('no-such-file')}' \\(LAUNCHER_SIGNING_PASSWORD_FILE\\)",
                dict(wrong_pkcs12_password, LAUNCHER_SIGNING_PASSWORD_FILE=fixture.path("no-such-file")),
            ),
            (
                "timestamp_limit_above_an_hour",
                "LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT is '99999999999999999999': "
                "give a whole number of seconds, at most 3600$",
                dict(pem(), LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT="99999999999999999999"),
            ),
        ]
        for row, cause, settings in rows:
            with self.subTest(row):
                said = self.assert_refuses(row, cause, settings)
                self.assertNotIn("publisher:", said, f"{row}: a URL's user name shows")

    def test_an_osslsigncode_error_not_known_here_still_gives_one_line(self):
        # A Windows program whose optional header is of no kind osslsigncode knows.
        corrupt = bytearray(fixture.unsigned_exe)
        corrupt[int.from_bytes(corrupt[0x3C:0x40], "little") + 24] ^= 0x0F
        corrupt_exe = fixture.path("corrupt.exe")
        with open(corrupt_exe, "wb") as file:
            file.write(corrupt)
        said = self.assert_refuses("osslsigncode_error", "cannot sign with the PEM key: [A-Z]", pem(), exe=corrupt_exe)
        self.assertNotRegex(said, ":error:[0-9A-F]{8}:", "OpenSSL's error queue was shown")

    def test_a_certificate_that_expires_while_authorities_are_tried(self):
        # Valid when signed, expired by the time the second authority countersigns: Windows takes
        # the countersignature's time as the signature's.
        fixture.material.certificate(
            "expiring",
            "quillmap-launcher-web expiring publisher",
            "intermediate",
            key="publisher",
            end=timedelta(seconds=2),
        )
        fixture.material.chain("expiring-chain.pem", "expiring", "intermediate")
        self.assert_refuses(
            "certificate_expiring_while_authorities_are_tried",
            "the signing certificate 'CN=quillmap-launcher-web expiring publisher' expired on",
            dict(pem("expiring-chain.pem"), **authorities("silent", "timestamp", limit=3)),
        )

    def test_what_the_output_folder_cannot_take(self):
        """On a full disk osslsigncode writes a copy cut short, and says nothing of it, or fails
        for another cause it names; a folder that is read-only refuses the step's own work; a disk
        with room for one more folder, not two, lets the run make only the first of those it needs,
        which it removes. Each is a tmpfs or bind mount of a user and mount namespace of the row's
        own, and the run leaves it empty."""
        # A disk that holds the work folder's mark and the signed copy, a page each, and no more.
        pages = 1 + -(-len(fixture.earlier_copy) // 4096)
        rows = [
            (
                "full_disk",
                "mount -t tmpfs -o size=8k tmpfs",
                COPY,
                "osslsigncode could not write the whole signed copy: the disk holding '.*' is full$",
            ),
            (
                "disk_full_once_signed",
                f"mount -t tmpfs -o size={pages * 4}k tmpfs",
                COPY,
                "osslsigncode could not write the whole signed copy: the disk holding '.*' is full$",
            ),
            (
                "read_only_folder",
                "mount --bind {0} {0} && mount -o remount,bind,ro",
                COPY,
                "cannot write into the output folder '.*': Read-only file system$",
            ),
            # What it cannot withdraw, it names.
            (
                "read_only_folder_with_an_earlier_copy",
                "mount --bind {0} {0} && mount -o remount,bind,ro",
                COPY,
                "cannot write into the output folder '.*': Read-only file system; "
                f"the earlier signed copy at '.*/{COPY}' stays: Read-only file system$",
            ),
            (
                "room_for_one_folder",
                "mount -t tmpfs -o nr_inodes=2 tmpfs",
                f"made/deeper/{COPY}",
                "cannot make the output folder '.*/made/deeper': No space left on device$",
            ),
        ]
        for row, mount, output, cause in rows:
            with self.subTest(row):
                folder = fixture.path(f"rows/{row}")
                os.makedirs(folder)
                earlier = "with_an_earlier_copy" in row
                if earlier:
                    with open(os.path.join(folder, COPY), "wb") as copy:
                        copy.write(fixture.earlier_copy)
                script = f'{mount.format(folder)} {folder} && "$@"; status=$?; ls -A {folder}; exit $status'
                command = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh"]
                result = run(
                    [*command, SIGN, EXE, os.path.join(folder, output)],
                    env=dict(fixture.environment, **pem(), **authorities("timestamp")),
                    timeout=120,
                )
                self.assertNotEqual(result.returncode, 0, f"{row}: signing succeeded")
                self.assert_one_line(row, result.stderr, cause)
                left = f"{COPY}\n" if earlier else ""
                self.assertEqual(result.stdout, left, f"{row}: left in the folder: {result.stdout}")


class Output(SigningTest):
    @classmethod
    def setUpClass(cls):
        """A folder that a user other than root can reach, for the rows run by one, with their own
        copies of the step, the exe and the publisher's key and chain: the fixture's folder is root's
        alone."""
        cls.elsewhere = tempfile.mkdtemp()
        os.chmod(cls.elsewhere, 0o755)
        for name, source in [(COPY, EXE), ("key.pem", fixture.path("publisher-key.pem"))]:
            shutil.copy(source, os.path.join(cls.elsewhere, name))
        shutil.copy(fixture.path("publisher-chain.pem"), os.path.join(cls.elsewhere, "chain.pem"))
        for name in (COPY, "key.pem", "chain.pem"):
            os.chmod(os.path.join(cls.elsewhere, name), 0o644)
        # The step too: the source tree may be in a folder of root's alone, as a clone in mktemp -d is.
        tools = os.path.join(cls.elsewhere, "tools")
        shutil.copytree(os.path.dirname(SIGN), tools, ignore=shutil.ignore_patterns("__pycache__"))
        for parent, folders, files in os.walk(tools):
            for name in folders:
                os.chmod(os.path.join(parent, name), 0o755)
            for name in files:
                os.chmod(os.path.join(parent, name), 0o755 if name == os.path.basename(SIGN) else 0o644)
        cls.step_reachable = os.path.join(tools, os.path.basename(SIGN))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.elsewhere)

    def sign_as_another_user(self, output, settings, stand_in=None):
        """The step run by NOBODY, signing the exe's copy in the reachable folder into OUTPUT with
        SETTINGS, naming its key and chain there; STAND_IN, a folder first on PATH."""
        settings = dict(
            settings,
            LAUNCHER_SIGNING_KEY=os.path.join(self.elsewhere, "key.pem"),
            LAUNCHER_SIGNING_CERTIFICATE=os.path.join(self.elsewhere, "chain.pem"),
        )
        path = os.pathsep.join([*([stand_in] if stand_in else []), os.environ["PATH"]])
        environment = dict(fixture.environment, **settings, PATH=path, PYTHONDONTWRITEBYTECODE="1")
        command = [*AS_ANOTHER_USER, self.step_reachable, os.path.join(self.elsewhere, COPY), output]
        result = run(command, env=environment, timeout=120)
        fixture.no_secret_in(result.stdout + result.stderr, "what the step said")
        return result

    def test_an_output_it_must_not_write_is_refused_and_nothing_is_touched(self):
        rows = [
            ("output_a_folder", "{folder}/dist", "the output '.*/dist' is a folder", EXE),
            (
                "output_named_as_the_checksums",
                "{folder}/SHA256SUMS",
                "the output '.*/SHA256SUMS' is named as the checksums",
                EXE,
            ),
            (
                "missing_exe",
                "{folder}/" + COPY,
                "cannot read the exe '.*/no-such.exe': No such file or directory$",
                "{folder}/no-such.exe",
            ),
            (
                "output_folder_cannot_be_made",
                "{folder}/README.txt/signed/" + COPY,
                "cannot make the output folder '.*/README.txt/signed': Not a directory$",
                EXE,
            ),
            (
                "output_a_text_file",
                "{folder}/README.txt",
                "the output '.*/README.txt' is not a Windows program, which signing would replace: "
                "give the signed copy a name of its own$",
                EXE,
            ),
            ("output_a_fifo", "{folder}/pipe", "the output '.*/pipe' is not a regular file$", EXE),
            ("output_a_device", "/dev/null", "the output '/dev/null' is not a regular file$", EXE),
            ("exe_a_fifo", "{folder}/" + COPY, "the exe '.*/pipe' is not a regular file$", "{folder}/pipe"),
            (
                "exe_not_a_windows_program",
                "{folder}/" + COPY,
                "the exe '.*/README.txt' is not a Windows program$",
                "{folder}/README.txt",
            ),
        ]
        for row, output, cause, exe in rows:
            with self.subTest(row):
                folder = self.planted(row)
                os.mkfifo(os.path.join(folder, "pipe"))
                os.mkdir(os.path.join(folder, "dist"))
                with open(os.path.join(folder, "dist", "app.zip"), "w") as kept:
                    kept.write("the publisher's\n")
                before = tree(folder)
                status, said = self.sign(output.format(folder=folder), pem(), exe.format(folder=folder))
                self.assertNotEqual(status, 0, f"{row}: signing succeeded")
                self.assert_one_line(row, said, cause)
                self.assertEqual(tree(folder), before, f"{row}: the folder changed")

    def test_checksums_that_are_not_a_file_of_their_own_are_refused_and_kept(self):
        not_a_file = "'.*/SHA256SUMS' is not a regular file: give the checksums a file of"
        rows = [
            ("sums_a_fifo", lambda path: os.mkfifo(path), not_a_file),
            (
                "sums_a_link_to_a_file",
                lambda path: os.symlink(os.path.join(os.path.dirname(path), "README.txt"), path),
                not_a_file,
            ),
            ("sums_a_link_to_a_stream_without_end", lambda path: os.symlink("/dev/zero", path), not_a_file),
            # Its other name would keep the lines a new SHA256SUMS drops.
            (
                "sums_with_another_name",
                lambda path: os.link(os.path.join(os.path.dirname(path), "README.txt"), path),
                "'.*/SHA256SUMS' has other names \\(hard links\\), which would keep its old lines: give the "
                "checksums a file of their own$",
            ),
        ]
        for row, make, cause in rows:
            with self.subTest(row):
                folder = self.planted(row)
                os.unlink(os.path.join(folder, "SHA256SUMS"))
                make(os.path.join(folder, "SHA256SUMS"))
                before = tree(folder)
                status, said = self.sign(os.path.join(folder, COPY), dict(pem(), **authorities("timestamp")))
                self.assertNotEqual(status, 0, f"{row}: signing succeeded")
                self.assert_one_line(row, said, cause)
                self.assertEqual(tree(folder), before, f"{row}: the folder changed")

    def test_checksums_stay_the_publishers_file(self):
        """Its owner, group and mode, and a line for the copy after a byte-order mark replaced where
        it was, as the step runs as root."""
        row = "sums_kept_as_the_publishers"
        folder = self.planted(row)
        sums = os.path.join(folder, "SHA256SUMS")
        earlier_line = hashlib.sha256(fixture.earlier_copy).hexdigest().encode() + b"  " + COPY.encode() + b"\n"
        with open(sums, "wb") as file:
            file.write(b"\xef\xbb\xbf" + earlier_line + README_LINE)
        os.chown(sums, NOBODY, NOBODY)
        status, said = self.sign(os.path.join(folder, COPY), pem())
        self.assertEqual(status, 0, said)
        copy_line = hashlib.sha256(read_bytes(os.path.join(folder, COPY))).hexdigest().encode() + b"  " + COPY.encode()
        self.assertEqual(read_bytes(sums), copy_line + b"\n" + README_LINE)
        written = os.stat(sums)
        self.assertEqual((written.st_uid, written.st_gid, stat.S_IMODE(written.st_mode)), (NOBODY, NOBODY, SUMS_MODE))
        self.assert_signed(row, os.path.join(folder, COPY), PUBLISHERS, countersigned=False)

    def test_another_users_files_in_a_shared_folder_are_refused_before_signing(self):
        """In a folder where each user may replace only their own files, as /tmp is, SHA256SUMS or
        the output of another user's: the step, run by a user of its own, could not replace them."""
        rows = [
            ("another_users_sums", "SHA256SUMS", os.getuid()),
            ("another_users_output", COPY, NOBODY),
        ]
        for row, named, sums_owner in rows:
            with self.subTest(row):
                folder = os.path.join(self.elsewhere, row)
                os.mkdir(folder)
                os.chmod(folder, 0o1777)
                with open(os.path.join(folder, COPY), "wb") as earlier:
                    earlier.write(fixture.earlier_copy)
                with open(os.path.join(folder, "SHA256SUMS"), "wb") as sums:
                    sums.write(README_LINE)
                os.chown(os.path.join(folder, "SHA256SUMS"), sums_owner, sums_owner)
                before = tree(folder)
                result = self.sign_as_another_user(os.path.join(folder, COPY), pem())
                self.assertEqual(result.returncode, 1, f"{row}: {result.stderr}")
                self.assert_one_line(
                    row,
                    result.stderr,
                    f"cannot replace '{re.escape(folder)}/{named}': it is another user's, in a folder where each "
                    "user may replace only their own files \\(sticky, as /tmp is\\)$",
                )
                self.assertEqual(tree(folder), before, f"{row}: the folder changed")

    def test_a_work_folder_left_in_a_folder_turned_read_only_goes_at_the_next_run(self):
        """The output folder turns read-only as the authority is asked: the run cannot move its copy
        into place, nor remove its work folder, which keeps its mark; once the folder can be written
        again, the next run removes it. Run by a user of its own, whom the folder's mode binds."""
        folder = os.path.join(self.elsewhere, "turned_read_only")
        os.mkdir(folder)
        os.chown(folder, NOBODY, NOBODY)
        stand_in = os.path.join(self.elsewhere, "turning-read-only")
        os.mkdir(stand_in)
        with open(os.path.join(stand_in, "osslsigncode"), "w") as script:
            script.write(
                f'#!/bin/sh\n[ "$1" != add ] || chmod 555 {folder}\nexec {shutil.which("osslsigncode")} "$@"\n'
            )
        os.chmod(os.path.join(stand_in, "osslsigncode"), 0o755)
        result = self.sign_as_another_user(
            os.path.join(folder, COPY), dict(pem(), **authorities("timestamp")), stand_in
        )
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assert_one_line(
            "turned_read_only",
            result.stderr,
            f"cannot move the signed copy into '{re.escape(folder)}': Permission denied$",
        )
        (left,) = os.listdir(folder)
        self.assertTrue(left.startswith(".sign-windows-exe."), left)
        self.assertEqual(os.listdir(os.path.join(folder, left)), [MARK], "its work folder is not marked, or not empty")
        os.chmod(folder, 0o755)
        result = self.sign_as_another_user(os.path.join(folder, COPY), pem())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_signed("turned_read_only", os.path.join(folder, COPY), countersigned=False)

    def test_the_steps_own_files_as_the_output_are_refused_and_kept(self):
        key = {"LAUNCHER_SIGNING_KEY": "{folder}/key.pem", "LAUNCHER_SIGNING_CERTIFICATE": "{folder}/chain.pem"}
        pkcs12_file = {
            "LAUNCHER_SIGNING_KEY": "{folder}/publisher.p12",
            "LAUNCHER_SIGNING_PASSWORD_FILE": "{folder}/password",
            "LAUNCHER_SIGNING_CERTIFICATE": fixture.path("intermediate.pem"),
        }
        rows = [
            ("the_key", "key.pem", key),
            ("a_link_to_the_key", "link-to-key.pem", key),
            ("a_link_to_a_text_file", "link-to-notes", key),
            ("the_certificate", "chain.pem", key),
            ("the_pkcs12_file", "publisher.p12", pkcs12_file),
            ("the_password_file", "password", pkcs12_file),
            ("the_cmake_cache", "CMakeCache.txt", {}),
        ]
        for row, output, settings in rows:
            with self.subTest(row):
                folder = fixture.path(f"rows/own_files_{row}")
                os.makedirs(folder)
                shutil.copy(fixture.path("publisher-key.pem"), os.path.join(folder, "key.pem"))
                shutil.copy(fixture.path("publisher-chain.pem"), os.path.join(folder, "chain.pem"))
                shutil.copy(fixture.path("publisher.p12"), os.path.join(folder, "publisher.p12"))
                shutil.copy(fixture.path("pkcs12-password"), os.path.join(folder, "password"))
                with open(os.path.join(folder, "CMakeCache.txt"), "w") as cache:
                    cache.write("".join(f"{name}:STRING={value}\n" for name, value in pem().items()))
                with open(os.path.join(folder, "notes"), "w") as notes:
                    notes.write("the publisher's\n")
                os.symlink("key.pem", os.path.join(folder, "link-to-key.pem"))
                os.symlink("notes", os.path.join(folder, "link-to-notes"))
                before = tree(folder)
                status, said = self.sign(
                    os.path.join(folder, output),
                    {name: value.format(folder=folder) for name, value in settings.items()},
                    cache=os.path.join(folder, "CMakeCache.txt"),
                )
                self.assertNotEqual(status, 0, f"{row}: signing succeeded")
                self.assert_one_line(row, said, f"the output '.*/{output}' is not a Windows program")
                self.assertEqual(tree(folder), before, f"{row}: the folder changed")

    def test_a_windows_program_at_the_output_is_replaced_by_a_good_run_alone(self):
        """A program of the publisher's, unsigned: a failed run leaves it and its line as they were."""
        folder = self.planted("windows_program_at_the_output")
        with open(os.path.join(folder, COPY), "wb") as program:
            program.write(fixture.unsigned_exe)
        with open(os.path.join(folder, "SHA256SUMS"), "wb") as sums:
            sums.write(README_LINE + hashlib.sha256(fixture.unsigned_exe).hexdigest().encode() + b"  ")
            sums.write(COPY.encode() + b"\n")
        before = tree(folder)
        status, said = self.sign(os.path.join(folder, COPY), token())
        self.assertNotEqual(status, 0, f"signing without a PIN succeeded: {said}")
        self.assertEqual(tree(folder), before, "a failed run changed the folder")
        status, said = self.sign(os.path.join(folder, COPY), dict(pem(), **authorities("timestamp")))
        self.assertEqual((status, said), (0, ""))
        self.assert_signed("windows_program_at_the_output", os.path.join(folder, COPY), PUBLISHERS)

    def test_a_failed_run_removes_the_folders_it_made_and_no_other(self):
        folder = fixture.path("rows/folders_made")
        os.makedirs(folder)
        output = os.path.join(folder, "made", "deeper", COPY)
        status, said = self.sign(output, token())
        self.assertNotEqual(status, 0, f"signing without a PIN succeeded: {said}")
        self.assertEqual(os.listdir(folder), [], "a failed run left the folders it made")
        status, said = self.sign(output, dict(pem(), **authorities("timestamp")))
        self.assertEqual((status, said), (0, ""))
        self.assert_signed("folders_made", output)

    def test_the_exe_itself_as_the_output_is_signed_in_place_and_never_lost(self):
        def same_path(exe, output):
            return exe

        def symbolic_link(exe, output):
            os.symlink(exe, output)
            return output

        def hard_link(exe, output):
            os.link(exe, output)
            return output

        for naming in (same_path, symbolic_link, hard_link):
            row = f"output_the_exe_by_{naming.__name__}"
            with self.subTest(row):
                folder = fixture.path(f"rows/{row}")
                os.makedirs(folder)
                exe = os.path.join(folder, "app.exe")
                shutil.copy(EXE, exe)
                output = naming(exe, os.path.join(folder, "signed.exe"))
                status, said = self.sign(output, token(), exe)
                self.assertNotEqual(status, 0, f"{row}: signing without a PIN succeeded")
                self.assertEqual(read_bytes(exe), fixture.unsigned_exe, f"{row}: a failure changed the exe")
                self.assertTrue(os.path.exists(output), f"{row}: a failure removed the exe's other name")
                status, said = self.sign(output, dict(pem(), **authorities("timestamp")), exe)
                self.assertEqual(status, 0, f"{row}: {said}")
                others = [] if naming is same_path else ["app.exe"]
                self.assert_signed(row, output if naming is not same_path else exe, others)
                self.assertEqual(os.stat(output).st_mode, os.stat(EXE).st_mode, f"{row}: the exe's mode changed")
                if naming is not same_path:
                    self.assertEqual(read_bytes(exe), fixture.unsigned_exe, f"{row}: the exe changed")

    def test_a_killed_run_leaves_what_the_next_run_removes(self):
        folder = self.planted("killed_run")
        started = countersignings()
        process = subprocess.Popen(
            [SIGN, EXE, os.path.join(folder, COPY)],
            env=dict(fixture.environment, **pem(), **authorities("silent", limit=60)),
            stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        wait_for(lambda: countersignings() > started, "the killed run never countersigned")
        process.kill()
        process.wait(60)
        # Its osslsigncode, in a session of its own, ends with it rather than wait on the authority.
        osslsigncode = int(fixture.read("processes").split()[-1])
        wait_for(lambda: not process_alive(osslsigncode), "osslsigncode outlived the run that was killed", 10)
        self.assertGreater(len(os.listdir(folder)), len(PUBLISHERS) + 2, "the killed run left nothing to remove")
        status, said = self.sign(os.path.join(folder, COPY), dict(pem(), **authorities("timestamp")))
        self.assertEqual(status, 0, said)
        self.assert_signed("killed_run", os.path.join(folder, COPY), PUBLISHERS)
        self.assert_publishers_files_kept("killed_run", folder)

    def test_a_run_killed_at_either_move_is_finished_by_the_next_without_losing_a_line(self):
        """Killed as it makes its first rename, moving its copy into place, or its second, moving
        SHA256SUMS after it (strace's fault injection counts the step's own renames: nothing else
        it does renames, its compiled modules not being written). Another line is added to
        SHA256SUMS, as another release tool would, before the next run, into another name in the
        folder, which finishes the killed run's publication if its copy had moved."""
        added = b"more of the publisher's\n"
        added_line = hashlib.sha256(added).hexdigest().encode() + b"  added.txt\n"
        for killed_at, copy_moved in [(1, False), (2, True)]:
            row = f"killed_at_rename_{killed_at}"
            with self.subTest(row):
                folder = self.planted(row)
                killed = run(
                    [*renames(f"signal=SIGKILL:when={killed_at}"), SIGN, EXE, os.path.join(folder, COPY)],
                    env=dict(fixture.environment, **pem(), PYTHONDONTWRITEBYTECODE="1"),
                    timeout=120,
                )
                self.assertEqual(killed.returncode, -signal.SIGKILL, f"{row}: not killed: {killed.stderr}")
                copy = read_bytes(os.path.join(folder, COPY))
                self.assertEqual(copy != fixture.earlier_copy, copy_moved, f"{row}: its copy moved, or did not")
                with open(os.path.join(folder, "added.txt"), "wb") as file:
                    file.write(added)
                with open(os.path.join(folder, "SHA256SUMS"), "ab") as sums:
                    sums.write(added_line)
                status, said = self.sign(os.path.join(folder, "other.exe"), pem())
                self.assertEqual(status, 0, f"{row}: {said}")
                copy_line = hashlib.sha256(copy).hexdigest().encode() + b"  " + COPY.encode() + b"\n"
                other_line = hashlib.sha256(read_bytes(os.path.join(folder, "other.exe"))).hexdigest().encode()
                self.assertEqual(
                    read_bytes(os.path.join(folder, "SHA256SUMS")),
                    README_LINE + copy_line + added_line + other_line + b"  other.exe\n",
                    row,
                )
                self.assert_signed(row, os.path.join(folder, COPY), [*PUBLISHERS, "added.txt", "other.exe"], False)
                self.assert_publishers_files_kept(row, folder)

    def test_a_failed_move_of_checksums_puts_back_what_the_copy_replaced(self):
        """SHA256SUMS's rename, the step's second, fails once the copy has replaced the exe signed
        in place, or a program of the publisher's: the line names SHA256SUMS, and what the copy
        replaced is back as it was, with SHA256SUMS."""
        for row in ("the_exe_in_place", "a_publishers_program"):
            with self.subTest(row):
                folder = fixture.path(f"rows/sums_move_failing_over_{row}")
                os.makedirs(folder)
                program = os.path.join(folder, COPY)
                shutil.copy(EXE, program)
                with open(os.path.join(folder, "SHA256SUMS"), "wb") as sums:
                    sums.write(README_LINE + hashlib.sha256(fixture.unsigned_exe).hexdigest().encode() + b"  ")
                    sums.write(COPY.encode() + b"\n")
                before = tree(folder)
                result = run(
                    [*renames("error=EACCES:when=2"), SIGN, program if row == "the_exe_in_place" else EXE, program],
                    env=dict(fixture.environment, **pem(), PYTHONDONTWRITEBYTECODE="1"),
                    timeout=120,
                )
                self.assertEqual(result.returncode, 1, f"{row}: {result.stderr}")
                self.assert_one_line(
                    row, result.stderr, f"cannot move SHA256SUMS into '{re.escape(folder)}': Permission denied$"
                )
                self.assertEqual(tree(folder), before, f"{row}: the folder changed")


class TakingTurns(SigningTest):
    def test_two_runs_at_once_both_sign(self):
        """With an authority that answers late, so that they overlap: the second waits, quietly."""
        folder = fixture.path("rows/two_runs_at_once")
        os.makedirs(folder)
        runs = [
            subprocess.Popen(
                [SIGN, EXE, os.path.join(folder, COPY)],
                env=dict(fixture.environment, **pem(), **authorities("slow")),
                stdin=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
            )
            for _ in range(2)
        ]
        for each in runs:
            _, said = each.communicate(timeout=120)
            self.assertEqual((each.returncode, said), (0, ""), "two runs at once: one failed or spoke")
        self.assert_signed("two_runs_at_once", os.path.join(folder, COPY))

    def test_a_run_that_waits_long_for_another_says_so_once(self):
        """This process holds the folder's lock until a while after the run has said that it waits."""
        folder = self.planted("waiting")
        notice = (
            f"sign: waiting for another signing into '{folder}' (process {os.getpid()}) to end, for up to 10 minutes\n"
        )
        holder = os.open(folder, os.O_RDONLY)
        fcntl.flock(holder, fcntl.LOCK_EX)
        try:
            waiting = subprocess.Popen(
                [SIGN, EXE, os.path.join(folder, COPY)],
                env=dict(fixture.environment, **pem(), **authorities("timestamp")),
                stdin=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
            )
            self.assertTrue(select.select([waiting.stderr], [], [], 60)[0], "the run never said that it waits")
            said = waiting.stderr.readline()
            time.sleep(1)  # a run that kept saying so would have said it again by now
        finally:
            os.close(holder)
        said += waiting.communicate(timeout=120)[1]
        self.assertEqual((waiting.returncode, said), (0, notice))
        self.assert_signed("waiting", os.path.join(folder, COPY), PUBLISHERS)

    def test_a_run_that_fails_behind_another_withdraws_the_copy_the_other_published(self):
        """The first run holds the folder, waiting on its key's password from a pipe, until the
        second has looked at the output, found nothing there, and waits for the folder; then the
        first publishes, and the second fails, having no PIN for its token: no copy of the first's
        passes for the second's."""
        folder = fixture.path("rows/failing_behind_another")
        os.makedirs(folder)
        with open(os.path.join(folder, "README.txt"), "wb") as readme:
            readme.write(README)
        with open(os.path.join(folder, "SHA256SUMS"), "wb") as sums:
            sums.write(README_LINE)
        password = fixture.path("password-pipe")
        os.mkfifo(password)
        settings = dict(pem(key="encrypted-key.pem"), LAUNCHER_SIGNING_PASSWORD_FILE=password)
        runs = []
        try:
            for each in (settings, token()):
                runs.append(
                    subprocess.Popen(
                        [SIGN, EXE, os.path.join(folder, COPY)],
                        env=dict(fixture.environment, **each),
                        stdin=subprocess.DEVNULL,
                        stderr=subprocess.PIPE,
                        text=True,
                    )
                )
                if len(runs) == 1:
                    wait_for(lambda: lock_holder(folder) == runs[0].pid, "the first run never took the folder")
            wait_for(lambda: holds_open(runs[1].pid, folder), "the second run never waited for the folder")
            with open(password, "w") as pipe:
                pipe.write(fixture.key_password + "\n")
            first, second = [(each.wait(120), each.communicate()[1]) for each in runs]
        finally:
            for each in runs:
                each.kill()
                each.wait()
        self.assertEqual(first[0], 0, first[1])
        self.assertEqual(second[0], 1, second[1])
        self.assert_one_line("failing_behind_another", second[1], "cannot sign with the key on the token: no PIN was")
        self.assertEqual(sorted(os.listdir(folder)), ["README.txt", "SHA256SUMS"], "the first run's copy stays")
        self.assertEqual(read_bytes(os.path.join(folder, "SHA256SUMS")), README_LINE)

    def test_a_stop_while_it_waits_for_another_run_ends_it_at_once_touching_nothing(self):
        """This process holds the folder's lock for as long as the run may take to end, which it
        does within seconds, not once the lock is free."""
        folder = self.planted("stopped_waiting_for_another")
        before = tree(folder)
        holder = os.open(folder, os.O_RDONLY)
        fcntl.flock(holder, fcntl.LOCK_EX)
        try:
            waiting = subprocess.Popen(
                [SIGN, EXE, os.path.join(folder, COPY)],
                env=dict(fixture.environment, **pem()),
                stdin=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
                preexec_fn=default_signals,
            )
            wait_for(lambda: holds_open(waiting.pid, folder), "the run never waited for the folder")
            waiting.send_signal(signal.SIGINT)
            try:
                said = waiting.communicate(timeout=20)[1]
            finally:
                waiting.kill()
        finally:
            os.close(holder)
        self.assertEqual((waiting.wait(), said), (130, "sign: stopped by SIGINT: nothing was published\n"))
        self.assertEqual(tree(folder), before, "the folder changed")


class Terminal:
    """A program run at a pseudo-terminal of its own, as a publisher runs it."""

    def __init__(self, command, environment):
        self.master, terminal = os.openpty()
        self.output = b""
        self.process = subprocess.Popen(
            command,
            stdin=terminal,
            stdout=terminal,
            stderr=terminal,
            env=environment,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
        os.close(terminal)

    def read_until(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.output):
            ready, _, _ = select.select([self.master], [], [], max(0, deadline - time.monotonic()))
            if not ready or not self._read():
                raise AssertionError(f"never saw {pattern!r} at the terminal: {self.output!r}")

    def type_unseen(self, text, timeout=10):
        """Types TEXT and Enter once the program has turned the terminal's echo off, as it does
        when it asks for a secret; a program that never does fails."""
        deadline = time.monotonic() + timeout
        while termios.tcgetattr(self.master)[3] & termios.ECHO:
            if time.monotonic() > deadline:
                raise AssertionError(f"the terminal still echoes what is typed: {self.output!r}")
            time.sleep(0.01)
        os.write(self.master, text.encode() + b"\r")

    def finish(self, timeout=120):
        """The program's status and all it showed at the terminal."""
        deadline = time.monotonic() + timeout
        while select.select([self.master], [], [], max(0, deadline - time.monotonic()))[0] and self._read():
            pass
        status = self.process.wait(max(1, deadline - time.monotonic()))
        os.close(self.master)
        return status, self.output.decode(errors="replace")

    def _read(self):
        try:
            data = os.read(self.master, 4096)
        except OSError:  # the program and its children have all closed the terminal
            return False
        self.output += data
        return bool(data)


class AtATerminal(SigningTest):
    def test_a_files_password_is_asked_for_without_echo(self):
        rows = [
            (
                "pkcs12_password_typed_at_a_terminal",
                dict(
                    LAUNCHER_SIGNING_KEY=fixture.path("publisher.p12"),
                    LAUNCHER_SIGNING_CERTIFICATE=fixture.path("intermediate.pem"),
                ),
                b"Password of the PKCS#12 file '.*publisher.p12': ",
                fixture.pkcs12_password,
            ),
            (
                "encrypted_key_password_typed_at_a_terminal",
                pem(key="encrypted-key.pem"),
                b"Password of the PEM key '.*/encrypted-key.pem': ",
                fixture.key_password,
            ),
            (
                "legacy_encrypted_key_password_typed_at_a_terminal",
                pem(key="legacy-encrypted-key.pem"),
                b"Password of the PEM key '.*/legacy-encrypted-key.pem': ",
                fixture.key_password,
            ),
        ]
        for row, settings, prompt, password in rows:
            with self.subTest(row):
                folder = fixture.path(f"rows/{row}")
                os.makedirs(folder)
                environment = dict(fixture.environment, **settings, **authorities("timestamp"))
                terminal = Terminal([SIGN, EXE, os.path.join(folder, COPY)], environment)
                terminal.read_until(prompt)
                terminal.type_unseen(password)
                status, shown = terminal.finish()
                self.assertEqual(status, 0, shown)
                fixture.no_secret_in(shown, "the terminal")
                self.assert_signed(row, os.path.join(folder, COPY))

    def test_a_password_typed_longer_than_any_is_refused(self):
        # Bytes, not characters: OpenSSL's buffer holds bytes.
        for row, typed in [("password_typed_too_long", "p" * 1024), ("password_typed_too_long_in_bytes", "é" * 512)]:
            with self.subTest(row):
                folder = self.planted(row)
                settings = dict(pem(key="encrypted-key.pem"), **authorities("timestamp"))
                terminal = Terminal([SIGN, EXE, os.path.join(folder, COPY)], dict(fixture.environment, **settings))
                terminal.read_until(b"Password of the PEM key '.*/encrypted-key.pem': ")
                terminal.type_unseen(typed)
                status, shown = terminal.finish()
                self.assertEqual(status, 1, shown)
                self.assertRegex(shown, "sign: the password typed is longer than 1023 bytes, which none can be\r?\n\\Z")
                self.assert_only_the_publishers_files_left(row, folder)


class Interruptions(SigningTest):
    """The step itself stopped by each signal a build meets when it is stopped."""

    def stoppable(self, folder, settings, environment=()):
        """The step signing into FOLDER with SETTINGS and ENVIRONMENT exported."""
        return subprocess.Popen(
            [SIGN, EXE, os.path.join(folder, COPY)],
            env=dict(fixture.environment, **settings, **dict(environment)),
            stdin=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            preexec_fn=default_signals,
        )

    def test_a_stop_while_it_starts_says_one_line(self):
        """Stopped while it imports what it needs, which takes a quarter of a second: a stand-in
        asn1crypto first on PYTHONPATH keeps it there until the signal comes."""
        stand_ins = fixture.path("importing")
        os.makedirs(os.path.join(stand_ins, "asn1crypto"))
        with open(os.path.join(stand_ins, "asn1crypto", "__init__.py"), "w") as module:
            module.write('import os, time\nopen(os.environ["IMPORTING"], "w").close()\ntime.sleep(60)\n')
        for stopping in STOPPING_SIGNALS:
            with self.subTest(stopping.name):
                folder = self.planted(f"stopped_while_starting_by_{stopping.name}")
                before = tree(folder)
                importing = fixture.path(f"importing-{stopping.name}")
                process = self.stoppable(folder, pem(), {"PYTHONPATH": stand_ins, "IMPORTING": importing})
                wait_for(lambda: os.path.exists(importing), "it never imported asn1crypto")
                process.send_signal(stopping)
                _, said = process.communicate(timeout=60)
                self.assertEqual(
                    (process.returncode, said),
                    (128 + stopping, f"sign: stopped by {stopping.name}: nothing was published\n"),
                )
                self.assertEqual(tree(folder), before, f"{stopping.name}: the folder changed")

    def test_a_signal_it_was_started_ignoring_does_not_stop_it(self):
        """As nohup starts it: SIGHUP ignored, sent while an authority is slow to answer."""
        folder = fixture.path("rows/started_ignoring_hangups")
        os.makedirs(folder)
        started = countersignings()
        process = subprocess.Popen(
            [SIGN, EXE, os.path.join(folder, COPY)],
            env=dict(fixture.environment, **pem(), **authorities("slow")),
            stdin=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            preexec_fn=lambda: [default_signals(), signal.signal(signal.SIGHUP, signal.SIG_IGN)],
        )
        wait_for(lambda: countersignings() > started, "it never countersigned")
        process.send_signal(signal.SIGHUP)
        self.assertEqual((process.wait(120), process.communicate()[1]), (0, ""))
        self.assert_signed("started_ignoring_hangups", os.path.join(folder, COPY))

    def test_a_stop_once_it_has_published_changes_nothing(self):
        """Sent as soon as the step has said its last line, while it ends: each time, it ends as it
        said, published, rather than by the signal. The moment is not the same each time: a few
        tries land it in the step's own ending."""
        folder = fixture.path("rows/stopped_once_published")
        os.makedirs(folder)
        for attempt in range(6):
            stopping = STOPPING_SIGNALS[attempt % len(STOPPING_SIGNALS)]
            process = self.stoppable(folder, pem())
            said = process.stderr.readline()
            process.send_signal(stopping)
            said += process.communicate(timeout=60)[1]
            self.assertEqual(
                (process.returncode, said),
                (
                    0,
                    "sign: no timestamp authority (LAUNCHER_SIGNING_TIMESTAMP_URL): the signature will not outlive "
                    "the certificate\n",
                ),
                f"{stopping.name}, attempt {attempt + 1}",
            )
        self.assert_signed("stopped_once_published", os.path.join(folder, COPY), countersigned=False)

    def test_a_stop_while_an_authority_keeps_it_waiting(self):
        """Sent to the step alone, not to its process group: it stops osslsigncode, which runs in a
        session of its own, and ends with the signal's status."""
        for stopping in STOPPING_SIGNALS:
            with self.subTest(stopping.name):
                folder = self.planted(f"stopped_while_countersigning_by_{stopping.name}")
                started = countersignings()
                process = self.stoppable(folder, dict(pem(), **authorities("silent", limit=60)))
                wait_for(lambda: countersignings() > started, "it never countersigned")
                osslsigncode = int(fixture.read("processes").split()[-1])
                process.send_signal(stopping)
                _, said = process.communicate(timeout=60)
                self.assertEqual(
                    (process.returncode, said),
                    (128 + stopping, f"sign: stopped by {stopping.name}: nothing was published\n"),
                )
                self.assertFalse(process_group_alive(osslsigncode), f"{stopping.name}: osslsigncode was left running")
                self.assert_only_the_publishers_files_left(stopping.name, folder)

    def test_a_stop_as_it_says_why_it_stopped_leaves_that_line_whole(self):
        """SIGINT as the usage line or a refusal is written, the step's first write: it ends with
        the signal's status and that line alone, whole."""
        folder = fixture.path("rows/stopped_as_it_says_why")
        os.makedirs(folder)
        rows = [
            ("usage", [], "usage: tools/sign-windows-exe EXE SIGNED_EXE [CACHE_FILE]"),
            (
                "refusal",
                [EXE, folder + "/"],
                f"the output '{folder}/' names a folder: give the signed copy's file name",
            ),
        ]
        for row, arguments, line in rows:
            with self.subTest(row):
                result = subprocess.run(
                    ["strace", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:signal=SIGINT:when=1"]
                    + [SIGN, *arguments],
                    env=fixture.environment,
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    text=True,
                    timeout=60,
                    preexec_fn=default_signals,
                )
                self.assertEqual((result.returncode, result.stderr), (130, f"sign: {line}\n"), row)
                self.assertEqual(os.listdir(folder), [], row)


class Build(SigningTest):
    """Rows through the build's own target, in a build of the sources the test configures itself."""

    signed = property(lambda self: os.path.join(fixture.build, "signed", COPY))

    def configure(self, *arguments, folder=None, settings=()):
        """A Windows build of the sources, without its tests, configured with SETTINGS exported:
        CMake's status and what it said."""
        result = run(
            ["cmake", "-S", SOURCE, "-B", folder or fixture.build, "-G", "Ninja"]
            + ["--toolchain", os.path.join(SOURCE, "cmake/x86_64-w64-mingw32.cmake"), "-DCMAKE_BUILD_TYPE=Release"]
            # No setting an earlier configuring gave: each row gives its own.
            + ["-DBUILD_TESTING=OFF", "--log-level=ERROR", "-ULAUNCHER_SIGNING_*", *arguments],
            env=dict(fixture.environment, **dict(settings)),
            timeout=300,
        )
        return result.returncode, result.stdout + result.stderr

    def configured(self, *arguments, settings=()):
        status, said = self.configure(*arguments, settings=settings)
        self.assertEqual(status, 0, f"configuring a build to sign from failed: {said}")

    def build_sign(self, settings, timeout=300):
        """The sign target built with SETTINGS exported: its status and what the build said."""
        result = run(
            ["cmake", "--build", fixture.build, "--target", "sign"],
            env=dict(fixture.environment, **settings),
            timeout=timeout,
        )
        said = result.stdout + result.stderr
        fixture.no_secret_in(said, "what the build said")
        return result.returncode, said

    def assert_sign_target_signs(self, row, settings):
        status, said = self.build_sign(settings)
        self.assertEqual(status, 0, f"{row}: the sign target failed: {said}")
        self.assert_signed(row, self.signed)

    def test_the_sign_target(self):
        # Configured with no signing setting at all; the settings come later.
        self.configured()
        self.assert_sign_target_signs(
            "settings_exported_after_configure",
            token(LAUNCHER_SIGNING_PASSWORD=fixture.pin, **authorities("timestamp")),
        )
        status, said = self.build_sign(token(LAUNCHER_SIGNING_PASSWORD=fixture.wrong_pin, **authorities("timestamp")))
        self.assertNotEqual(status, 0, "wrong PIN: the sign target succeeded")
        self.assertEqual(len(re.findall("(?m)^sign: ", said)), 1, said)
        self.assertRegex(said, "(?m)^sign: .*refused the PIN", said)
        self.assertEqual(os.listdir(os.path.dirname(self.signed)), [], "wrong PIN: left in signed/")

        # Configuring copies nothing from the environment into the cache.
        self.configured(settings=pem())
        with open(os.path.join(fixture.build, "CMakeCache.txt")) as cache:
            copied = re.findall("(?m)^LAUNCHER_SIGNING_[A-Z_]*:[A-Z]*=.+$", cache.read())
        self.assertEqual(copied, [], "configuring copied exported settings into the cache")

        # Settings given to CMake reach the step whole: a URI whose meaning changes where a semicolon
        # cuts it, and a certificate whose path holds one; the timestamp authority given there alone
        # is used. A cached password file holding a wrong PIN gives way to a PIN exported as the step
        # runs, and a key exported then to the cached one; a setting exported empty, as CI gives an
        # unset secret, leaves the cached one in force.
        shutil.copy(fixture.path("publisher-chain.pem"), fixture.path("publisher;chain.pem"))
        self.configured(
            "-DLAUNCHER_SIGNING_KEY=pkcs11:object=signing;token=throwaway;type=private",
            f"-DLAUNCHER_SIGNING_PKCS11_MODULE={MODULE}",
            f"-DLAUNCHER_SIGNING_CERTIFICATE={fixture.path('publisher;chain.pem')}",
            f"-DLAUNCHER_SIGNING_PASSWORD_FILE={fixture.path('wrong-pin')}",
            f"-DLAUNCHER_SIGNING_TIMESTAMP_URL={fixture.authority('timestamp')}",
        )
        self.assert_sign_target_signs("settings_given_to_cmake", {"LAUNCHER_SIGNING_PASSWORD": fixture.pin})
        self.assert_sign_target_signs("key_exported_over_the_cached_one", pem())
        self.assertNotIn("-pkcs11module", last_signing(), "the cached key signed")
        self.assert_sign_target_signs(
            "setting_exported_empty",
            dict(LAUNCHER_SIGNING_KEY="", LAUNCHER_SIGNING_CERTIFICATE="", LAUNCHER_SIGNING_PASSWORD=fixture.pin),
        )
        self.assertIn("-pkcs11module", last_signing(), "a key exported empty replaced the cached one")
        # Exported blank, as "$A $B" gives with both unset: the cached authority still countersigns.
        self.assert_sign_target_signs(
            "settings_exported_blank",
            dict(LAUNCHER_SIGNING_KEY=" \t", LAUNCHER_SIGNING_TIMESTAMP_URL=" ", LAUNCHER_SIGNING_PASSWORD=fixture.pin),
        )
        self.assertIn("-pkcs11module", last_signing(), "a key exported blank replaced the cached one")

        # Relative paths are taken from the source folder, where the target runs the step.
        self.configured(
            *[f"-D{name}={os.path.relpath(path, SOURCE)}" for name, path in pem().items()],
            f"-DLAUNCHER_SIGNING_TIMESTAMP_URL={fixture.authority('timestamp')}",
        )
        self.assert_sign_target_signs("paths_relative_to_the_source_folder", {})

    def test_an_interrupted_build_leaves_nothing(self):
        """Interrupted while an authority keeps it waiting, by each signal a build meets when stopped
        (sent to its process group, as Ctrl-C and CI cancellations do): nothing is left in the output
        folder, not even the copy an earlier run made, and nothing of the step's own anywhere in the
        build."""
        self.configured()
        for stopping in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(stopping.name):
                self.assert_sign_target_signs("before_interruption", dict(pem(), **authorities("timestamp")))
                started = countersignings()
                build = subprocess.Popen(
                    ["cmake", "--build", fixture.build, "--target", "sign"],
                    env=dict(fixture.environment, **pem(), **authorities("silent")),
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    start_new_session=True,
                    preexec_fn=default_signals,
                )
                wait_for(lambda: countersignings() > started, "the build never countersigned")
                os.killpg(build.pid, stopping)
                said, _ = build.communicate(timeout=60)
                wait_for(lambda: not process_group_alive(build.pid), f"{stopping.name}: the build went on")
                osslsigncode = int(fixture.read("processes").split()[-1])
                wait_for(lambda: not process_alive(osslsigncode), f"{stopping.name}: osslsigncode went on", 10)
                fixture.no_secret_in(said.decode(errors="replace"), "what the build said")
                self.assertEqual(os.listdir(os.path.dirname(self.signed)), [], f"{stopping.name}: left in signed/")
                left = [folder for folder, _, _ in os.walk(fixture.build) if ".sign-windows-exe." in folder]
                self.assertEqual(left, [], f"{stopping.name}: left its work")
        self.assert_sign_target_signs("after_interruption", dict(pem(), **authorities("timestamp")))

    def test_a_pin_typed_at_a_terminal(self):
        self.configured(*[f"-D{name}={value}" for name, value in token(**authorities("timestamp")).items()])
        terminal = Terminal(["cmake", "--build", fixture.build, "--target", "sign"], fixture.environment)
        terminal.read_until(b"PIN for throwaway")
        terminal.type_unseen(fixture.pin)
        status, shown = terminal.finish()
        self.assertEqual(status, 0, shown)
        fixture.no_secret_in(shown, "the terminal")
        self.assert_signed("pin_typed_at_a_terminal", self.signed)

    def test_what_cmake_must_not_keep_is_refused_by_cmake_and_by_the_step(self):
        """A secret handed to CMake itself, or a value the cache cannot keep whole, is refused, not
        shown, and not kept in the cache it would have gone to. The step refuses the same secrets as
        it runs, in the environment or in a cache written by hand, and never reads a password from
        a cache: the refusals live in signing.cmake and in settings.py, and this one table runs both.
        The value is a throwaway that opens nothing, since it does go on cmake's command line."""
        given = secrets.token_hex(8)
        url = fixture.authority("timestamp")
        refused = "refused"
        rows = [
            # The row, the setting and its value, and what the step does with it: refuses it, or
            # never reads it (a password from a cache); None where the value cannot reach the step
            # as it reaches CMake (the environment takes a line break as the space between two
            # authorities, and a cache cannot hold one).
            ("password", "LAUNCHER_SIGNING_PASSWORD", given, "never read"),
            ("credentials_in_a_url", "LAUNCHER_SIGNING_TIMESTAMP_URL", f"http://publisher:{given}@{url[7:]}", refused),
            (
                "credentials_in_the_second_url",
                "LAUNCHER_SIGNING_TIMESTAMP_URL",
                f"{url} publisher:{given}@{url[7:]}/stamp",
                refused,
            ),
            # An "@" anywhere: a password may hold "/", "#" or "?".
            (
                "password_holding_a_slash",
                "LAUNCHER_SIGNING_TIMESTAMP_URL",
                f"http://publisher:{given[:8]}/{given[8:]}@{url[7:]}/",
                refused,
            ),
            ("at_sign_in_the_path", "LAUNCHER_SIGNING_TIMESTAMP_URL", f"{url}/{given}@stamp", refused),
            ("pin_in_the_key", "LAUNCHER_SIGNING_KEY", f"{TOKEN_KEY};pin-value={given}", refused),
            ("pin_in_the_key_after_a_blank", "LAUNCHER_SIGNING_KEY", f" {TOKEN_KEY};pin-value={given}", refused),
            ("pin_in_the_key_in_capitals", "LAUNCHER_SIGNING_KEY", f"{TOKEN_KEY};PIN-VALUE={given}", refused),
            ("line_break", "LAUNCHER_SIGNING_TIMESTAMP_URL", f"{url}\nhttp://{given}.example", None),
            ("carriage_return", "LAUNCHER_SIGNING_TIMESTAMP_URL", f"{url}\rhttp://{given}.example", None),
        ]
        pieces = (given, given[:8], given[8:])  # as the password holding a slash is cut
        for row, name, value, by_the_step in rows:
            with self.subTest(row):
                cache = fixture.path(f"given-to-cmake-{row}")
                status, said = self.configure(f"-D{name}={value}", folder=cache)
                self.assertNotEqual(status, 0, f"{row}: configuring succeeded")
                self.assertIn(name, said)
                self.assertFalse(any(piece in said for piece in pieces), f"{row}: it was shown")
                if row in ("line_break", "carriage_return"):
                    self.assertIn("separated by spaces", said)
                for path, data in tree(cache).items():
                    self.assertFalse(any(piece.encode() in data for piece in pieces), f"{row}: kept in {path}")
                if by_the_step is None:
                    continue
                # As the step runs: exported, and in a cache written by hand.
                hand_written = fixture.path(f"hand-written-cache-{row}")
                with open(hand_written, "w") as file:
                    file.write(f"{name}:STRING={value}\n")
                folder = fixture.path(f"rows/{row}_as_the_step_runs")
                if by_the_step == refused:
                    for where, exported, cache_file in [
                        ("exported", {name: value}, None),
                        ("cached", {}, hand_written),
                    ]:
                        settings = {key: path for key, path in pem().items() if key != name or where == "exported"}
                        status, said = self.sign(
                            os.path.join(folder, COPY), dict(settings, **exported), cache=cache_file
                        )
                        self.assertFalse(any(piece in said for piece in pieces), f"{row}, {where}: shown by the step")
                        self.assertEqual(status, 1, f"{row}, {where}: the step did not refuse it: {said}")
                        self.assert_one_line(row, said, f"{name} from (the environment|the build's cache)")
                else:
                    # The cached password is the one a PKCS#12 file of the row's own needs: read, it
                    # would sign.
                    pkcs12_file = fixture.path(f"{row}.p12")
                    fixture.write(
                        f"{row}.p12",
                        pkcs12.serialize_key_and_certificates(
                            b"row",
                            fixture.material.key("publisher"),
                            fixture.material.certificates["publisher"],
                            None,
                            serialization.BestAvailableEncryption(given.encode()),
                        ),
                    )
                    settings = {"LAUNCHER_SIGNING_KEY": pkcs12_file}
                    status, said = self.sign(os.path.join(folder, COPY), settings, cache=hand_written)
                    self.assertEqual(status, 1, f"{row}: a password from the cache was read: {said}")
                    self.assert_one_line(row, said, "the PKCS#12 file needs its password")

    def test_a_setting_from_the_cache_that_fails_says_how_to_clear_it(self):
        """A key given with -D once, and no longer wanted: the step's line names the cache and the
        command that clears it, which, run as it stands, lets an exported key sign."""
        self.configured(f"-DLAUNCHER_SIGNING_KEY={fixture.path('publisher.p12')}")
        status, said = self.build_sign({})
        self.assertNotEqual(status, 0, f"a PKCS#12 file without its password signed: {said}")
        cache = os.path.join(fixture.build, "CMakeCache.txt")
        self.assertRegex(
            said,
            f"(?m)^sign: LAUNCHER_SIGNING_KEY from the build's cache '{re.escape(cache)}' "
            f"\\(`cmake -U LAUNCHER_SIGNING_KEY {re.escape(fixture.build)}` clears it\\): "
            "cannot sign with the PKCS#12 file: the PKCS#12 file needs its password",
        )
        command = re.search("`(cmake -U [^`]*)`", said)[1]
        cleared = run(["sh", "-c", command], timeout=120, env=fixture.environment)
        self.assertEqual(cleared.returncode, 0, cleared.stdout + cleared.stderr)
        self.assert_sign_target_signs(
            "key_exported_once_the_cached_one_is_cleared", dict(pem(), **authorities("timestamp"))
        )


def renames(fault):
    """strace's command line running a program with FAULT injected into its renames: its own, not
    those of the programs it starts."""
    return ["strace", "-o", "/dev/null", "-e", "trace=rename", "-e", f"inject=rename:{fault}"]


def default_signals():
    """Before a program starts: no stopping signal ignored, as a shell starts a command in the
    foreground, whatever this test was started with."""
    for each in STOPPING_SIGNALS:
        signal.signal(each, signal.SIG_DFL)


def countersignings():
    """How many countersignatures osslsigncode has been asked for."""
    return sum(line.startswith("add ") for line in fixture.read("command-lines").splitlines())


def last_signing():
    """The command line of the last osslsigncode that signed."""
    return [line for line in fixture.read("command-lines").splitlines() if line.startswith("sign ")][-1]


def tree(folder):
    """Every file below FOLDER with its contents; what is not a regular file, by its kind."""

    def contents(path):
        mode = os.lstat(path).st_mode
        return read_bytes(path) if stat.S_ISREG(mode) else f"not a regular file: {stat.S_IFMT(mode):o}".encode()

    return {
        os.path.relpath(os.path.join(parent, name), folder): contents(os.path.join(parent, name))
        for parent, _, names in os.walk(folder)
        for name in names
    }


def under_wine(exe):
    """EXE's status and what it wrote to its standard output and error, run under Wine. Its streams
    are files, not pipes: a pipe would stay open as long as the Wine server's own processes."""
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as error:
        status = subprocess.run(
            [WINE, exe], stdin=subprocess.DEVNULL, stdout=output, stderr=error, env=fixture.wine, timeout=60
        ).returncode
        output.seek(0)
        error.seek(0)
        return status, output.read(), error.read()


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def wait_for(condition, failure, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(failure)
        time.sleep(0.1)


def holds_open(process, folder):
    """Whether PROCESS holds FOLDER open, as a run does while it waits for the folder's lock."""
    try:
        return any(os.readlink(f"/proc/{process}/fd/{each}") == folder for each in os.listdir(f"/proc/{process}/fd"))
    except OSError:
        return False


def lock_holder(folder):
    """The process that holds FOLDER's lock, as the kernel lists it, or None."""
    status = os.stat(folder)
    device = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if fields[1:2] == ["FLOCK"] and fields[5:6] == [device]:
                return int(fields[4])
    return None


def process_alive(process):
    """Whether PROCESS runs: not gone, nor a zombie that no one has waited for."""
    try:
        with open(f"/proc/{process}/stat") as status:
            return status.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def process_group_alive(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
