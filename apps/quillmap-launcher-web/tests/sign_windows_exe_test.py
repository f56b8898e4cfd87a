#!/usr/bin/python3
"""The signing step's logic, tested directly: which settings win, the CMake cache as it is read,
what osslsigncode's messages are taken to mean, URLs without their credentials, SHA256SUMS's
lines, the checks of a signed copy, on copies of the exe signed here and then spoiled, the output
folder's lock and publication, and the one line an unexpected fault gives.

Usage: sign_windows_exe_test.py SOURCE_DIR EXE
"""

import ast
import contextlib
import fcntl
import hashlib
import http.server
import inspect
import json
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from datetime import timedelta
from unittest import mock

from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives.serialization import pkcs12

import signing_fixtures as fixtures

SOURCE, EXE = sys.argv[1:3]
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import signing  # noqa: E402
from signing import (  # noqa: E402
    Failure,
    authenticode,
    checksums,
    folder_lock,
    osslsigncode,
    publication,
    settings,
    step,
    stopping,
)

# The serial number of an intermediate, about which those of its other issues are chosen so that a
# signature carries each before or after it, as osslsigncode sorts them.
INTERMEDIATE = 2**120

KEY, CERTIFICATE, PASSWORD, PASSWORD_FILE = (
    settings.KEY,
    settings.CERTIFICATE,
    settings.PASSWORD,
    settings.PASSWORD_FILE,
)


class Settings(unittest.TestCase):
    def test_the_environment_wins_where_it_is_set_and_not_empty(self):
        cached = {KEY: "cached.pem", CERTIFICATE: "cached-chain.pem", PASSWORD_FILE: "cached-password"}
        rows = [
            ("nothing exported", {}, ("cached.pem", "cached-chain.pem", None, "cached-password")),
            ("a key exported", {KEY: "exported.pem"}, ("exported.pem", "cached-chain.pem", None, "cached-password")),
            ("a key exported empty", {KEY: ""}, ("cached.pem", "cached-chain.pem", None, "cached-password")),
            # Either password setting in the environment replaces a cached password file.
            ("a password exported", {PASSWORD: "secret"}, ("cached.pem", "cached-chain.pem", b"secret", "")),
            ("a password file exported", {PASSWORD_FILE: "mine"}, ("cached.pem", "cached-chain.pem", None, "mine")),
            ("a password exported empty", {PASSWORD: ""}, ("cached.pem", "cached-chain.pem", None, "cached-password")),
            # Blank is unset, as "$A $B" gives with both unset.
            ("a key exported blank", {KEY: " \t"}, ("cached.pem", "cached-chain.pem", None, "cached-password")),
            ("a password exported blank", {PASSWORD: " "}, ("cached.pem", "cached-chain.pem", None, "cached-password")),
            (
                "a password file exported blank",
                {PASSWORD_FILE: " "},
                ("cached.pem", "cached-chain.pem", None, "cached-password"),
            ),
        ]
        for row, exported, expected in rows:
            with self.subTest(row):
                chosen = settings.chosen(exported, cached)
                self.assertEqual((chosen.key, chosen.certificate, chosen.password, chosen.password_file), expected)

    def test_a_blank_setting_is_an_unset_one_in_the_cache_too(self):
        cached = {KEY: "cached.pem", settings.TIMESTAMP_URL: "http://a http://b"}
        chosen = settings.chosen({settings.TIMESTAMP_URL: " "}, cached)
        self.assertEqual(chosen.timestamp_urls, ("http://a", "http://b"), "a blank URL exported dropped the cached")
        with self.assertRaisesRegex(Failure, "^no key"):
            settings.chosen({}, {KEY: "  "})

    def test_a_setting_that_cannot_work_is_refused(self):
        rows = [
            ("no key", {}, "no key: set LAUNCHER_SIGNING_KEY"),
            ("both passwords", {KEY: "k.pem", PASSWORD: "a", PASSWORD_FILE: "b"}, "give the password one way"),
            ("a PIN in the URI", {KEY: "pkcs11:token=t;PIN-VALUE=1234"}, "holds the PIN \\(pin-value\\)"),
            (
                "credentials after a scheme",
                {KEY: "k.pem", settings.TIMESTAMP_URL: "http://a http://user:secret@b/stamp"},
                "names an authority with an '@' \\('\\.\\.\\.@b/stamp'\\), as a user name or password is given",
            ),
            (
                "credentials without a scheme",
                {KEY: "k.pem", settings.TIMESTAMP_URL: "user:secret@b/stamp user@c"},
                "with an '@' \\('\\.\\.\\.@b/stamp', '\\.\\.\\.@c'\\), as",
            ),
            # A password may hold any of the characters that end a URL's authority part.
            (
                "a password holding a slash",
                {KEY: "k.pem", settings.TIMESTAMP_URL: "http://user:p/secret@b/"},
                "\\('\\.\\.\\.@b/'\\)",
            ),
            (
                "a password holding a hash",
                {KEY: "k.pem", settings.TIMESTAMP_URL: "http://u:p#secret@b"},
                "'\\.\\.\\.@b'",
            ),
            ("a password holding a question mark", {KEY: "k.pem", settings.TIMESTAMP_URL: "http://u:?secret@b"}, "@b'"),
            (
                "a password longer than any",
                {KEY: "k.pem", PASSWORD: "secret" + "p" * 1018},
                "LAUNCHER_SIGNING_PASSWORD is longer than 1023 bytes",
            ),
            (
                "a password longer than any in bytes, not in characters",
                {KEY: "k.pem", PASSWORD: "secret" + "é" * 509},
                "LAUNCHER_SIGNING_PASSWORD is longer than 1023 bytes",
            ),
        ]
        for row, exported, cause in rows:
            with self.subTest(row):
                with self.assertRaisesRegex(Failure, cause) as raised:
                    settings.chosen(exported, {})
                self.assertNotIn("secret", str(raised.exception))

    def test_authorities_are_separated_by_any_white_space(self):
        chosen = settings.chosen({KEY: "k.pem", settings.TIMESTAMP_URL: " http://a\thttp://b/x?y;z \n"}, {})
        self.assertEqual(chosen.timestamp_urls, ("http://a", "http://b/x?y;z"))

    def test_each_authority_is_given_a_whole_number_of_seconds_up_to_an_hour(self):
        for text, limit in [("", 60), ("1", 1), ("75", 75), ("3600", 3600)]:
            self.assertEqual(settings.timestamp_limit(text), limit, text)
        for text in ["0", "3601", "03", "1.5", " 5", "-1", "99999999999999999999", "sixty"]:
            with self.subTest(text), self.assertRaisesRegex(Failure, "at most 3600"):
                settings.timestamp_limit(text)

    def test_a_password_as_long_as_any_is_taken(self):
        self.assertEqual(settings.chosen({KEY: "k.pem", PASSWORD: "p" * 1023}, {}).password, b"p" * 1023)

    def test_a_key_on_a_token_is_told_by_its_uri(self):
        rows = [("pkcs11:token=t", True), ("PKCS11:token=t", True), ("a.p12", False), ("pkcs11.pem", False)]
        for key, on_a_token in rows:
            self.assertEqual(settings.chosen({KEY: key}, {}).on_a_token, on_a_token, key)

    def test_a_key_files_form_is_told_by_its_contents(self):
        material = fixtures.Material(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, material.folder)
        material.certificate("publisher", "test publisher")
        key, certificate = material.key("publisher"), material.certificates["publisher"]
        encryption = serialization.BestAvailableEncryption(b"password")
        pkcs12_file = pkcs12.serialize_key_and_certificates(b"p", key, certificate, None, encryption)
        version = pkcs12_file.index(b"\x02\x01\x03")  # the PFX's version, 3, its first field
        rows = [
            ("PKCS#12", pkcs12_file, True),
            ("a PFX of another version", pkcs12_file[:version] + b"\x02\x01\x02" + pkcs12_file[version + 3 :], False),
            # Its content typed as a PKCS#9 attribute (1.2.840.113549.1.9.1), not PKCS#7's data.
            (
                "a PFX of other content",
                pkcs12_file.replace(
                    b"\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", b"\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01", 1
                ),
                False,
            ),
            (
                "PKCS#12 without a password",
                pkcs12.serialize_key_and_certificates(b"p", key, certificate, None, serialization.NoEncryption()),
                True,
            ),
            ("a PEM key", read_bytes(material.path("publisher-key.pem")), False),
            ("a certificate in DER", certificate.public_bytes(serialization.Encoding.DER), False),
            ("a Windows program", read_bytes(EXE), False),
            ("nothing", b"", False),
        ]
        for row, contents, is_pkcs12 in rows:
            self.assertEqual(settings.is_pkcs12(contents), is_pkcs12, row)

    def test_a_key_file_holds_no_more_than_any_key(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "key.pem")
        with open(path, "wb") as file:
            file.write(b"k" * settings.LONGEST_KEY_FILE)
        self.assertEqual(len(settings.chosen({KEY: path}, {}).read_key_file()), settings.LONGEST_KEY_FILE)
        with open(path, "ab") as file:
            file.write(b"k")
        for larger in (path, "/dev/zero"):
            with self.subTest(larger), self.assertRaisesRegex(Failure, "is larger than any key file"):
                settings.chosen({KEY: larger}, {}).read_key_file()

    def test_a_password_file_holds_no_more_than_any_password(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        rows = [
            ("as long as any, with its line break", b"p" * 1023 + b"\r\n", None),
            ("longer than any", b"p" * 1024 + b"\n", "holds more than 1023 bytes"),
            ("far longer than a pipe holds", b"p" * 100000, "holds more than 1023 bytes"),
            ("only a line break", b"\n", "is empty"),
            # Bytes, not characters: OpenSSL's buffer holds bytes.
            ("as long as any in bytes, fewer characters", "é".encode() * 511 + b"p", None),
            ("longer than any in bytes, fewer characters", "é".encode() * 512, "holds more than 1023 bytes"),
        ]
        for row, contents, failure in rows:
            with self.subTest(row):
                path = os.path.join(folder, "password")
                with open(path, "wb") as file:
                    file.write(contents)
                chosen = settings.chosen({KEY: "k.pem", PASSWORD_FILE: path}, {})
                if failure is None:
                    self.assertEqual(chosen.read_password_file(), contents)
                else:
                    with self.assertRaisesRegex(Failure, failure):
                        chosen.read_password_file()

    def test_settings_are_taken_out_of_the_environment(self):
        environment = {KEY: "k", PASSWORD: "secret", "PATH": "/bin", "LAUNCHER_SIGNINGS": "other"}
        taken = settings.take_from_environment(environment)
        self.assertEqual(taken, {KEY: "k", PASSWORD: "secret"})
        self.assertEqual(environment, {"PATH": "/bin", "LAUNCHER_SIGNINGS": "other"})


class Cache(unittest.TestCase):
    def test_values_are_read_whole(self):
        cache = (
            "# This is the CMakeCache file.\n"
            "//The publisher's key\n"
            "LAUNCHER_SIGNING_KEY:STRING=pkcs11:object=signing;token=t;type=private\n"
            "LAUNCHER_SIGNING_CERTIFICATE:FILEPATH=/home/me/a;b chain.pem\n"
            "LAUNCHER_SIGNING_TIMESTAMP_URL:STRING=http://a/?x=1 http://b \r\n"
            "LAUNCHER_SIGNING_PASSWORD_FILE:UNINITIALIZED=' quoted '\n"
            "LAUNCHER_SIGNING_PKCS11_MODULE:STRING=\n"
            "LAUNCHER_SIGNING_PASSWORD:STRING=never read\n"
            "CMAKE_BUILD_TYPE:STRING=Release\n"
            "LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT-ADVANCED:INTERNAL=1\n"
        )
        with tempfile.NamedTemporaryFile("w") as file:
            file.write(cache)
            file.flush()
            cached = settings.read_cache(file.name)
        self.assertEqual(
            cached,
            {
                KEY: "pkcs11:object=signing;token=t;type=private",
                CERTIFICATE: "/home/me/a;b chain.pem",
                settings.TIMESTAMP_URL: "http://a/?x=1 http://b",
                PASSWORD_FILE: " quoted ",
                settings.PKCS11_MODULE: "",
            },
        )

    def test_an_unreadable_cache_is_named(self):
        with self.assertRaisesRegex(Failure, "cannot read the build's CMake cache '/no/such/cache': No such file"):
            settings.read_cache("/no/such/cache")


class Origins(unittest.TestCase):
    """A failure about a setting's value says where it was set: the environment, or the build's
    cache, with the command that clears it there."""

    def test_a_failure_about_a_setting_says_where_it_was_set(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        material = fixtures.Material(folder)
        material.certificate("publisher", "test publisher")
        cache = os.path.join(folder, "build dir", "CMakeCache.txt")
        cleared = "\\(`cmake -U {0} '" + re.escape(os.path.dirname(cache)) + "'` clears it\\)"
        rows = [
            ("a key file that is not there", KEY, os.path.join(folder, "none.pem"), "cannot read the key file"),
            ("a key file that is a folder", KEY, folder, "is a folder$"),
            ("a certificate that is not there", CERTIFICATE, os.path.join(folder, "none.pem"), "cannot read the"),
            ("a PIN in the URI", KEY, "pkcs11:token=t;pin-value=1234", "holds the PIN \\(pin-value\\)"),
            ("an '@' in a URL", settings.TIMESTAMP_URL, "http://user@host", "names an authority with an '@'"),
            ("a timeout that cannot be", settings.TIMESTAMP_TIMEOUT, "0", "is '0': give a whole number"),
            ("an empty password file", PASSWORD_FILE, "/dev/null", "is empty$"),
        ]
        for row, name, value, cause in rows:
            given = {KEY: material.path("publisher-key.pem"), CERTIFICATE: material.path("publisher.pem"), name: value}
            for where, exported, cached, origin in [
                ("exported", given, {}, f"^{name} from the environment: "),
                ("cached", {}, given, f"^{name} from the build's cache '{re.escape(cache)}' {cleared.format(name)}: "),
                # Clearing the cache would change nothing: the value that failed is the exported one.
                ("exported over a cached one", given, given, f"^{name} from the environment: "),
            ]:
                with self.subTest(row=row, where=where), self.assertRaisesRegex(Failure, origin + ".*" + cause):
                    chosen = settings.chosen(exported, cached, cache)
                    step.Key(chosen)
                    step.password_for(chosen, step.Key(chosen))

    def test_the_command_said_clears_the_setting_from_the_cache(self):
        """The command a line names, run as it stands, leaves the build's cache without the value."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        source, build = os.path.join(folder, "source"), os.path.join(folder, "build dir")
        os.mkdir(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as lists:
            lists.write("cmake_minimum_required(VERSION 3.25)\nproject(cleared NONE)\n")
            lists.write(f'set({KEY} "" CACHE STRING "the key")\n')
        configure = ["cmake", "-S", source, "-B", build, f"-D{KEY}={folder}"]
        subprocess.run(configure, capture_output=True, check=True, timeout=60)
        cache = os.path.join(build, "CMakeCache.txt")
        with self.assertRaises(Failure) as raised:
            step.Key(settings.chosen({}, settings.read_cache(cache), cache))
        command = re.search("`(cmake -U [^`]*)`", str(raised.exception))[1]
        subprocess.run(command, shell=True, cwd=folder, capture_output=True, check=True, timeout=60)
        self.assertEqual(settings.read_cache(cache).get(KEY), "", "the value is still cached")


class KeyFiles(unittest.TestCase):
    """What a key file and a certificate file hold, told before osslsigncode is given them."""

    def test_a_key_and_a_certificate_given_in_each_others_place_are_named(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        material = fixtures.Material(folder)
        certificate = material.certificate("publisher", "test publisher")
        key = material.path("publisher-key.pem")
        chain = material.path("publisher.pem")
        der = material.path("publisher.der")
        with open(der, "wb") as file:
            file.write(certificate.public_bytes(serialization.Encoding.DER))
        pkcs12_file = material.path("publisher.p12")
        with open(pkcs12_file, "wb") as file:
            encryption = serialization.BestAvailableEncryption(b"password")
            file.write(
                pkcs12.serialize_key_and_certificates(b"p", material.key("publisher"), certificate, None, encryption)
            )
        # The certificate as CAs give it: a PKCS#7 bundle, in DER, which osslsigncode reads, and in
        # PEM, which it does not; and files with no certificate at all.
        bundle, pem_bundle = material.path("publisher.p7b"), material.path("publisher-p7b.pem")
        for path, form in ((bundle, "DER"), (pem_bundle, "PEM")):
            subprocess.run(
                ["openssl", "crl2pkcs7", "-nocrl", "-certfile", chain, "-outform", form, "-out", path],
                capture_output=True,
                check=True,
                timeout=60,
            )
        empty, text = material.path("empty.pem"), material.path("notes.txt")
        open(empty, "w").close()
        with open(text, "w") as file:
            file.write("not a certificate\n")
        no_certificate = f"^{CERTIFICATE} from the environment: the certificate file '{{}}' \\({CERTIFICATE}\\) holds "
        token = "pkcs11:token=t;object=o"
        rows = [
            ("a PEM key and its certificate", key, chain, "the PEM key"),
            ("a PEM key and its certificate in DER", key, der, "the PEM key"),
            ("a PEM key and its certificate in a DER bundle", key, bundle, "the PEM key"),
            (
                "a PEM key and its certificate in a PEM bundle",
                key,
                pem_bundle,
                no_certificate.format(re.escape(pem_bundle))
                + "no certificate but a PKCS#7 bundle in PEM, which osslsigncode does not read: "
                f"`openssl pkcs7 -print_certs -in {re.escape(pem_bundle)}` writes its certificates as it does$",
            ),
            (
                "an empty certificate file",
                key,
                empty,
                no_certificate.format(re.escape(empty)) + "no certificate in PEM or DER$",
            ),
            ("a text file as a PKCS#12 file's certificates", pkcs12_file, text, "holds no certificate in PEM or DER$"),
            ("a PEM bundle as a token's certificate", token, pem_bundle, "holds no certificate but a PKCS#7 bundle"),
            ("a PKCS#12 file", pkcs12_file, "", "the PKCS#12 file"),
            ("a PKCS#12 file and its chain", pkcs12_file, chain, "the PKCS#12 file"),
            (
                "a certificate as the key",
                chain,
                chain,
                f"^{KEY} from the environment: '{chain}' \\({KEY}\\) holds a " "certificate, not a key$",
            ),
            ("a certificate in DER as the key", der, chain, "holds a certificate, not a key$"),
            (
                "the key and the certificate swapped",
                chain,
                key,
                f"^{KEY} from the environment, {CERTIFICATE} from the environment: the key and the certificate are "
                f"swapped: '{chain}' \\({KEY}\\) holds a certificate, and '{key}' \\({CERTIFICATE}\\) a key$",
            ),
            (
                "a key as the certificate",
                key,
                key,
                f"^{CERTIFICATE} from the environment: the certificate file '{key}' \\({CERTIFICATE}\\) holds a key, "
                "not a certificate$",
            ),
            ("a PKCS#12 file as the certificate", key, pkcs12_file, "holds a key, not a certificate$"),
            ("a key as a PKCS#12 file's certificate", pkcs12_file, key, "holds a key, not a certificate$"),
            ("a key as a token's certificate", token, key, "holds a key, not a certificate$"),
        ]
        for row, key_setting, certificate_setting, outcome in rows:
            given = {KEY: key_setting, CERTIFICATE: certificate_setting, settings.PKCS11_MODULE: "/dev/null"}
            with self.subTest(row):
                chosen = settings.chosen(given, {})
                if outcome.startswith("the "):
                    self.assertEqual(step.Key(chosen).name, outcome)
                else:
                    with self.assertRaisesRegex(Failure, outcome):
                        step.Key(chosen)


class Faults(unittest.TestCase):
    def test_an_unexpected_fault_in_a_library_is_placed_at_the_steps_own_line(self):
        """A library's line says nothing of which of the step's calls failed: the line given is the
        innermost of the step's own (here this test's, standing in for the step's code)."""

        def fault(*arguments):
            json.loads("{")  # fails inside the json package's decoder

        output = os.path.join(tempfile.mkdtemp(), "app.exe")
        self.addCleanup(shutil.rmtree, os.path.dirname(output))
        with mock.patch.object(step, "sign_for_release", fault), standard_error() as said:
            status = step.main([EXE, output])
        line = fault.__code__.co_firstlineno + 1
        self.assertEqual(
            (status, said.read().decode()),
            (
                1,
                f"sign: failed unexpectedly (JSONDecodeError in sign_windows_exe_test.py line {line}); "
                "nothing was published\n",
            ),
        )


class Credentials(unittest.TestCase):
    def test_no_text_before_a_urls_at_sign_is_shown(self):
        rows = [
            ("http://user:secret@host:8080/stamp", "...@host:8080/stamp"),
            ("https://user@host", "...@host"),
            ("user:secret@host/path", "...@host/path"),
            ("http://user:p/secret@host/", "...@host/"),
            ("http://u:p@secret@host", "...@host"),
            ("http://host", "http://host"),
        ]
        for url, shown in rows:
            self.assertEqual(settings.without_credentials(url), shown, url)

    def test_no_url_in_a_line_shows_them(self):
        line = "after http://user:secret@a: refused; https://x:p/secret?#@b/c: slow\nmail me@example.org"
        with standard_error() as said:
            signing.say(line + "; http://u:p@secret@d/; \x1b[2Jan escape")
        self.assertEqual(
            said.read(),
            b"sign: after ...@a: refused; ...@b/c: slow mail me@example.org; ...@d/; \\x1b[2Jan escape\n",
        )

    def test_no_control_character_nor_turn_of_direction_reaches_the_terminal(self):
        """An authority's text holding C1 controls, as U+009B, a terminal's CSI, and marks that turn
        the direction of what follows: each is shown escaped, as ESC is."""
        with standard_error() as said:
            signing.say("refused (\u009b2J\u009b31mred \u0085next \u202eevil\u202c \u2067x\u2069 \u200fy)")
        self.assertEqual(
            said.read().decode(),
            "sign: refused (\\x9b2J\\x9b31mred  next \\u202eevil\\u202c \\u2067x\\u2069 \\u200fy)\n",
        )


class Messages(unittest.TestCase):
    OPENSSL = "40F0BFAE747F0000:error:11800071:PKCS12 routines:PKCS12_parse:mac verify failure:../p12_kiss.c:67:\n"

    def test_the_cause_of_a_failed_signing(self):
        no_pin = "Enter PKCS#11 token PIN for t:\nUI_process failed\nNo PIN code was entered\nFailed\n"
        rows = [
            ("no PIN, no terminal", no_pin, {}, "no PIN was given, and without a terminal nothing can ask for one"),
            ("no PIN typed", no_pin, {"at_terminal": True}, "no PIN was entered$"),
            ("several tokens", "Multiple matching slots (2); will not try to login\n", {}, "several tokens match"),
            ("a URI refused", "The URI is not a valid PKCS#11 URI\n", {}, "does not accept the URI 'pkcs11:x'"),
            (
                "wrong PIN",
                "Login failed\n4:error:430000A0:PKCS#11 module:ERR_CKR_error:PIN incorrect:p.c:1:\n",
                {},
                "refused",
            ),
            ("PIN locked", "CKR_PIN_LOCKED\n", {}, "the token's PIN is locked"),
            ("no module", "Unable to load module /x.so\n", {}, "the PKCS#11 module could not be loaded"),
            ("no such key", "The private key was not found at: pkcs11:x\n", {}, "the token has no such key"),
            (
                "PKCS#12, no password",
                "Failed to parse PKCS#12 file: a.p12 (Wrong password?)\n" + self.OPENSSL,
                {},
                "needs",
            ),
            ("PKCS#12, wrong", self.OPENSSL, {"password_given": True}, "the PKCS#12 file's password is wrong"),
            (
                "another certificate's key",
                "Failed to checking the consistency of a private key: k.pem\n with a public key in any certificate",
                {},
                "the key does not match the certificate",
            ),
            (
                "an encrypted key",
                "Enter PEM pass phrase:\nFailed to decode private key file: k.pem (Wrong password?)\n",
                {"pem_contents": b"-----BEGIN ENCRYPTED PRIVATE KEY-----\n"},
                "the key is encrypted and no password was given",
            ),
            (
                "a key of a type Authenticode cannot sign with",
                "Failed to checking the consistency of a private key: k.pem\n"
                "4:error:10800094:PKCS7 routines:PKCS7_SIGNER_INFO_set:signing not supported for this key type:a:1:\n",
                {},
                "^the key is of a type Authenticode cannot sign with \\(an RSA-PSS key, say\\)",
            ),
            ("unknown to this step", 'Engine "pkcs11" set.\nUnrecognized file type: a.txt\nFailed\n', {}, "^Unr"),
            (
                "OpenSSL's reason alone",
                "PE checksum   : 1\n4:error:0680008E:asn1 encoding routines:asn1_d2i_read_bio:not enough data:a:2:\n",
                {},
                "^not enough data$",
            ),
            ("nothing said", "Failed\n\n", {}, "^osslsigncode failed without saying why$"),
        ]
        for row, messages, given, cause in rows:
            with self.subTest(row):
                arguments = {"password_given": False, "at_terminal": False, "pem_contents": None, **given}
                known = osslsigncode.why_signing_failed(messages, "pkcs11:x", **arguments)
                self.assertRegex(known or osslsigncode.first_message(messages), cause)

    def test_the_cause_of_a_failed_countersignature(self):
        # As releases 2.6 and later say it (OpenSSL's HTTP client), and 2.5 (curl).
        rows = [
            ("refused", "BIO_connect:Connection refused:../bio_sock2.c:117:calling connect()\n", "connection refused"),
            ("could not connect", "CURL failure: Couldn't connect to server http://h\n", "could not connect"),
            ("unknown host", "BIO_lookup_ex:system lib:../bio_addr.c:746:Name or service not known\n", "host name is"),
            ("unknown host, curl", "CURL failure: Couldn't resolve host name http://h\n", "its host name is unknown"),
            ("untrusted", "SSL routines::certificate verify failed:../statem_clnt.c:1889:\n", "TLS certificate is not"),
            ("untrusted, curl", "CURL failure: SSL peer certificate or SSH remote key was not OK\n", "not trusted"),
            (
                "a web page",
                "HTTP routines:OSSL_HTTP_REQ_CTX_nbio:unexpected content type:../http_client.c:713:expected=x\n",
                "its reply is not a timestamp",
            ),
            (
                "a web page, curl",
                "Failed to convert timestamp reply from http://h; HTTP status 200\n",
                "not a timestamp",
            ),
            (
                "not found",
                "HTTP routines:OSSL_HTTP_REQ_CTX_nbio:received error:../c:1:code=404,reason=Not Found\n",
                "404",
            ),
            (
                "the digest refused",
                "Timestamping failed: status 2\nMessage digest algorithm is not supported.\n"
                "Failed to convert timestamp reply from http://h; HTTP status 200\n",
                "^it refused to countersign \\(Message digest algorithm is not supported\\)$",
            ),
            (
                "refused without a reason",
                "Timestamping failed: status 2\n\n",
                "^it refused to countersign \\(status 2\\)$",
            ),
            # Each status but "granted", as osslsigncode 2.9 says it: the status, the authority's
            # text a line each, and its own words.
            (
                "refused without a reason, as 2.9 says it",
                "Failed\nTimestamping failed: status 2\nFailed to convert timestamp reply from http://h\n"
                'RFC 3161 timestamping failed\nUse the "-t" option to add the Authenticode Time-Stamp Authority\n',
                "^it refused to countersign \\(status 2\\)$",
            ),
            (
                "granted with modifications",
                "Timestamping failed: status 1\nFailed to convert timestamp reply from http://h\n",
                "^it countersigned only with modifications to what was asked, which osslsigncode does not take "
                "\\(status 1\\)$",
            ),
            (
                "granted with modifications, in two lines of text",
                "Timestamping failed: status 1\nPolicy changed.\nAccuracy added.\n"
                "Failed to convert timestamp reply from http://h\n",
                "^it countersigned only with modifications to what was asked, which osslsigncode does not take "
                "\\(Policy changed; Accuracy added\\)$",
            ),
            (
                "waiting",
                "Timestamping failed: status 3\nBusy.\nFailed to convert timestamp reply from http://h\n",
                "^it has not countersigned yet, and asks to be asked again later \\(Busy\\)$",
            ),
            (
                "revocation warning",
                "Timestamping failed: status 4\nFailed to convert timestamp reply from http://h\n",
                "^it warns that its certificate is about to be revoked \\(status 4\\)$",
            ),
            (
                "revocation notification",
                "Timestamping failed: status 5\nFailed to convert timestamp reply from http://h\n",
                "^it says that its certificate has been revoked \\(status 5\\)$",
            ),
            (
                "a status RFC 3161 does not name",
                "Timestamping failed: status 9\nFailed to convert timestamp reply from http://h\n",
                "^it answered with a status no timestamp authority gives \\(status 9\\)$",
            ),
            ("unknown to this step", "RFC 3161 timestamping failed\nSomething new\n", "^Something new$"),
        ]
        for row, messages, cause in rows:
            with self.subTest(row):
                known = osslsigncode.why_countersigning_failed(messages)
                self.assertRegex(known or osslsigncode.first_message(messages), cause)

    def test_the_password_reaches_osslsigncode_through_pipes_it_alone_keeps_open(self):
        def descriptors():
            return sorted(os.listdir("/proc/self/fd"))

        before = descriptors()
        outcome = osslsigncode.run(["--help"], 60, b"password")
        self.assertFalse(outcome.timed_out)
        self.assertEqual(descriptors(), before, "a pipe was left open")

    def test_a_redirect_is_told_apart(self):
        rows = [
            ("301 or 302", "HTTP routines:OSSL_HTTP_REQ_CTX_nbio:redirection not enabled:../c:684:\n", True),
            (
                "307",
                "HTTP routines:parse_http_line1:status code unsupported:../c:473:code=307, reason=Temporary\n",
                True,
            ),
            ("curl", "Failed to convert timestamp reply from http://h; HTTP status 308\n", True),
            ("404", "HTTP routines:OSSL_HTTP_REQ_CTX_nbio:received error:../c:1:code=404,reason=Not Found\n", False),
            ("a page", "Failed to convert timestamp reply from http://h; HTTP status 200\n", False),
        ]
        for row, messages, redirects in rows:
            self.assertEqual(osslsigncode.redirects(messages), redirects, row)


class Sums(unittest.TestCase):
    LINE = b"a" * 64 + b"  app.exe\n"
    OTHER = b"b" * 64 + b"  README.txt\n"
    OLD = b"c" * 64 + b" *app.exe\n"

    def test_only_the_copys_own_line_changes(self):
        rows = [
            ("no file yet", b"", self.LINE, self.LINE),
            ("another file's line stays", self.OTHER, self.LINE, self.OTHER + self.LINE),
            ("the old line is replaced where it was", self.OLD + self.OTHER, self.LINE, self.LINE + self.OTHER),
            ("every old line goes", self.OLD + self.OTHER + self.OLD, self.LINE, self.LINE + self.OTHER),
            (
                "the BSD form too",
                b"SHA256 (app.exe) = " + b"d" * 64 + b"\n" + self.OTHER,
                self.LINE,
                self.LINE + self.OTHER,
            ),
            ("a last line without its break", self.OTHER[:-1], self.LINE, self.OTHER + self.LINE),
            ("a line it does not read stays", b"# mine\n\n", self.LINE, b"# mine\n\n" + self.LINE),
            ("withdrawn", self.OTHER + self.OLD, None, self.OTHER),
            ("withdrawn, nothing left", self.OLD, None, b""),
            ("nothing to withdraw", self.OTHER[:-1], None, self.OTHER[:-1]),
            ("a similar name stays", b"e" * 64 + b"  app.exe.old\n", None, b"e" * 64 + b"  app.exe.old\n"),
            # Written with a carriage return, or naming the file as ./app.exe: the copy's all the same.
            ("a line ending in CR LF", self.OTHER + b"c" * 64 + b"  app.exe\r\n", self.LINE, self.OTHER + self.LINE),
            ("a line naming ./app.exe", b"c" * 64 + b"  ./app.exe\n" + self.OTHER, self.LINE, self.LINE + self.OTHER),
            (
                "both withdrawn",
                b"c" * 64 + b" *./app.exe\r\n" + self.OTHER + b"SHA256 (./app.exe) = " + b"d" * 64 + b"\r\n",
                None,
                self.OTHER,
            ),
            ("a name in a folder stays", b"e" * 64 + b"  ./dist/app.exe\n", None, b"e" * 64 + b"  ./dist/app.exe\n"),
            # As BSD's `sha256 -r` writes them, with one blank, or a tab: sha256sum --check reads them, so
            # a stale one left would fail the check of the copy just published.
            (
                "one space, as sha256 -r writes it",
                b"c" * 64 + b" app.exe\n" + self.OTHER,
                self.LINE,
                self.LINE + self.OTHER,
            ),
            ("a tab", self.OTHER + b"c" * 64 + b"\tapp.exe\n", None, self.OTHER),
            ("a tab and a star", self.OTHER + b"c" * 64 + b"\t*app.exe\n", self.LINE, self.OTHER + self.LINE),
            (
                "a line naming ././app.exe",
                b"c" * 64 + b"  ././app.exe\n" + self.OTHER,
                self.LINE,
                self.LINE + self.OTHER,
            ),
            ("a line naming .//app.exe", self.OTHER + b"c" * 64 + b"  .//app.exe\n", None, self.OTHER),
            # A byte-order mark, as an editor may put before the first line: the line is the copy's.
            (
                "after a byte-order mark, replaced",
                b"\xef\xbb\xbf" + self.OLD + self.OTHER,
                self.LINE,
                self.LINE + self.OTHER,
            ),
            ("after a byte-order mark, withdrawn", b"\xef\xbb\xbf" + self.OLD + self.OTHER, None, self.OTHER),
            (
                "another file's after a byte-order mark",
                b"\xef\xbb\xbf" + self.OTHER,
                None,
                b"\xef\xbb\xbf" + self.OTHER,
            ),
        ]
        for row, existing, line, merged in rows:
            with self.subTest(row):
                self.assertEqual(checksums.merged(existing, b"app.exe", line), merged)

    def test_each_stale_line_sha256sum_would_check_is_replaced(self):
        """Every form of a line for the copy that sha256sum --check reads: once the step has merged
        the new copy's line, the check passes, with no stale line left to fail it."""
        stale = hashlib.sha256(b"an earlier copy").hexdigest().encode()
        forms = [
            stale + b"  app.exe\n",
            stale + b" *app.exe\n",
            stale + b" app.exe\n",
            stale + b"\tapp.exe\n",
            stale + b"\t*app.exe\n",
            stale + b"  ./app.exe\n",
            stale + b"  ././app.exe\n",
            stale + b"  .//app.exe\n",
            b"SHA256 (app.exe) = " + stale + b"\n",
            b"SHA256 (./app.exe) = " + stale + b"\n",
        ]
        folder = tempfile.mkdtemp()
        try:
            with open(os.path.join(folder, "app.exe"), "wb") as file:
                file.write(b"signed")
            line = checksums.line(hashlib.sha256(b"signed").hexdigest(), "app.exe")
            for form in forms:
                with self.subTest(form):
                    # Read alone, sha256sum takes the stale line for the file, and finds it changed.
                    with open(os.path.join(folder, "SHA256SUMS"), "wb") as sums:
                        sums.write(form)
                    alone = subprocess.run(["sha256sum", "--check", "SHA256SUMS"], cwd=folder, capture_output=True)
                    self.assertIn(b"FAILED", alone.stdout, alone.stdout + alone.stderr)
                    with open(os.path.join(folder, "SHA256SUMS"), "wb") as sums:
                        sums.write(checksums.merged(form, b"app.exe", line))
                    checked = subprocess.run(["sha256sum", "--check", "SHA256SUMS"], cwd=folder, capture_output=True)
                    self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        finally:
            shutil.rmtree(folder)

    def test_names_are_written_and_read_as_sha256sum_does(self):
        digest = "f" * 64
        self.assertEqual(checksums.line(digest, "app.exe"), b"f" * 64 + b"  app.exe\n")
        odd = "a\\b\nc.exe"
        line = checksums.line(digest, odd)
        self.assertEqual(line, b"\\" + b"f" * 64 + b"  a\\\\b\\nc.exe\n")
        self.assertEqual(checksums.merged(self.OTHER + line, os.fsencode(odd), None), self.OTHER)
        folder = tempfile.mkdtemp()
        try:
            with open(os.path.join(folder, odd), "wb") as file:
                file.write(b"signed")
            with open(os.path.join(folder, "SHA256SUMS"), "wb") as sums:
                sums.write(checksums.line(hashlib.sha256(b"signed").hexdigest(), odd))
            checked = subprocess.run(
                ["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder, capture_output=True
            )
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        finally:
            shutil.rmtree(folder)


class SignedCopy(unittest.TestCase):
    """The checks of a signed copy, on copies of the exe signed here, then spoiled in one way, or
    signed with other chains, or countersigned with tokens made here (signing_fixtures)."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        material = fixtures.Material(cls.work)
        ca = dict(authority=True, usages=None)
        expired = dict(start=-timedelta(days=3), end=-timedelta(days=1))
        material.certificate("root", "test root", **ca)
        material.certificate("intermediate", "test intermediate", "root", **ca, serial=INTERMEDIATE)
        material.certificate("publisher", "test publisher", "intermediate", end=timedelta(days=1))
        # Named as the intermediate, but with a key of its own: it signed nothing.
        material.certificate("impostor", "test intermediate", "root", **ca)
        # Other issues of the intermediate, on its key: expired, sorted before or after it in a
        # signature; not yet valid; for servers; a certificate authority's by its basic constraints
        # whose key usage does not let it sign certificates.
        issue = dict(issuer="root", key="intermediate", **ca)
        material.certificate("expired_first", "test intermediate", **issue, **expired, serial=INTERMEDIATE - 1)
        material.certificate("expired_last", "test intermediate", **issue, **expired, serial=INTERMEDIATE + 2)
        future = dict(start=timedelta(days=1), end=timedelta(days=3))
        material.certificate("future", "test intermediate", **issue, **future, serial=INTERMEDIATE + 1)
        for_servers = dict(issue, usages=fixtures.SERVER_AUTHENTICATION)
        material.certificate("for_servers", "test intermediate", **for_servers)
        material.certificate("signing_nothing", "test intermediate", **issue, signs_certificates=False)
        # The root certified by an older root, both expired, as CA bundles carry them; and a chain
        # of no concern.
        material.certificate("old_root", "test old root", **ca, **expired)
        material.certificate("cross", "test root", "old_root", key="root", **ca, **expired)
        material.certificate("unrelated_root", "test unrelated root", **ca)
        material.certificate("unrelated", "test unrelated", "unrelated_root")
        # A certificate bearing its issuer's name, not self-signed: issued by an expired CA of that name.
        material.certificate("same_name_ca", "test same name", **ca, **expired)
        material.certificate("same_name", "test same name", "same_name_ca", key="publisher")
        # A timestamp authority's chain: its CA, without extended key usage, and the CA's other
        # issues as the intermediate's above; authorities under it, for time stamping or not.
        material.certificate("stamping_ca", "test timestamp CA", **ca, serial=INTERMEDIATE)
        ca_issue = dict(key="stamping_ca", **ca)
        for name, serial in (
            ("stamping_ca_expired_first", INTERMEDIATE - 1),
            ("stamping_ca_expired_last", INTERMEDIATE + 2),
        ):
            material.certificate(name, "test timestamp CA", **ca_issue, **expired, serial=serial)
        material.certificate("stamping_old_root", "test old timestamp root", **ca, **expired)
        material.certificate("stamping_ca_cross", "test timestamp CA", "stamping_old_root", **ca_issue, **expired)
        servers_ca = dict(ca_issue, usages=fixtures.SERVER_AUTHENTICATION)
        material.certificate("stamping_ca_for_servers", "test timestamp CA", **servers_ca)
        stamping = dict(issuer="stamping_ca", usages=fixtures.TIME_STAMPING, critical_usages=True)
        material.certificate("stamping", "test timestamp authority", **stamping)
        stamping["key"] = "stamping"
        material.certificate("stamping_expired", "test expired timestamp authority", **stamping, **expired)
        material.certificate(
            "stamping_without_usage", "test timestamp authority", "stamping_ca", key="stamping", usages=None
        )
        cls.material = material
        cls.signed = cls.signed_with("publisher", "intermediate")
        cls.publisher = material.certificates["publisher"]
        cls.authority = Authority()

    @classmethod
    def signed_with(cls, *chain):
        """A copy of the exe signed with the publisher's key and the certificates CHAIN: its path,
        signed once for all the tests that ask."""
        certificates = cls.material.chain(f"{'-'.join(chain)}.pem", *chain)
        signed = os.path.join(cls.work, f"signed-by-{'-'.join(chain)}.exe")
        if os.path.exists(signed):
            return signed
        subprocess.run(
            ["osslsigncode", "sign", "-certs", certificates, "-key", cls.material.path("publisher-key.pem")]
            + ["-h", "sha256", "-in", EXE, "-out", signed],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            check=True,
            timeout=60,
        )
        return signed

    def countersigned(self, signer, chain, when):
        """The signed copy, countersigned by osslsigncode with a token made here under the
        certificate SIGNER, carrying the certificates CHAIN in order, dated WHEN: read."""
        certificates = self.material.certificates

        def answer(query):
            key = self.material.key(self.material.key_names[signer])
            chain_carried = [certificates[each] for each in chain]
            return fixtures.timestamp_reply(query, certificates[signer], key, when, chain=chain_carried)

        stamped = os.path.join(self.work, "countersigned.exe")
        with contextlib.suppress(FileNotFoundError):
            os.remove(stamped)
        self.authority.answer = answer
        added = subprocess.run(
            ["osslsigncode", "add", "-ts", self.authority.url, "-h", "sha256", "-in", self.signed, "-out", stamped],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
        )
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
        return authenticode.read(stamped)

    @classmethod
    def tearDownClass(cls):
        cls.authority.close()
        shutil.rmtree(cls.work)

    def spoiled(self, spoil):
        """A copy of the signed exe with SPOIL applied to its bytes: its checks, read."""
        with open(self.signed, "rb") as file:
            data = spoil(bytearray(file.read()))
        path = os.path.join(self.work, "spoiled.exe")
        with open(path, "wb") as file:
            file.write(data)
        return authenticode.read(path)

    def test_the_signed_copy_passes(self):
        copy = authenticode.read(self.signed)
        copy.check_signature()
        self.assertIsNone(copy.check_countersignature(authenticode.now()))
        copy.check_certificates(copy.signing_time())

    def test_a_signature_over_other_content_than_it_carries_fails(self):
        """The code changed, and the digest of the file that the signature's content holds with
        it, but not the digest of that content in the attributes the signature signs."""
        copy = authenticode.read(self.signed)

        def file_digest(data):
            return hashlib.sha256(
                data[: copy.checksum_offset]
                + data[copy.checksum_offset + 4 : copy.table_entry_offset]
                + data[copy.table_entry_offset + 8 : copy.table_offset]
            ).digest()

        data = bytearray(copy.data)
        signed_digest = file_digest(data)
        data[0x400] ^= 0xFF
        where = data.index(signed_digest, copy.table_offset)
        data[where : where + len(signed_digest)] = file_digest(data)
        path = os.path.join(self.work, "other-content.exe")
        with open(path, "wb") as file:
            file.write(data)
        with self.assertRaisesRegex(Failure, "the digest it signs is not that of what it stamps or signs$"):
            authenticode.read(path).check_signature()

    def test_a_spoiled_copy_fails(self):
        def signature_of(data):
            return authenticode.read(self.signed).signer_info["signature"].native

        def flipped(offset):
            def spoil(data):
                data[offset(data)] ^= 0xFF
                return data

            return spoil

        rows = [
            (
                "its code changed",
                flipped(lambda data: 0x400),
                "check_signature",
                "is not the copy's: its digest differs",
            ),
            (
                "its signature changed",
                flipped(lambda data: bytes(data).find(signature_of(data)) + 10),
                "check_signature",
                "does not verify: its signature does not verify under the certificate 'CN=test publisher'",
            ),
            ("cut short", lambda data: data[:-100], "read", "is cut short: its signature does not end the file"),
            ("cut in its headers", lambda data: data[:0x90], "read", "is cut short, or is not a Windows program"),
        ]
        for row, spoil, check, failure in rows:
            with self.subTest(row):
                with self.assertRaisesRegex(Failure, failure):
                    copy = self.spoiled(spoil)
                    getattr(copy, check)()

    def test_a_signature_made_with_a_dsa_key_is_named_by_its_key(self):
        """osslsigncode signs with a DSA key, which is not checked here: the line says so, rather than
        that the signature does not verify, which osslsigncode finds it does."""
        key = dsa.generate_private_key(2048)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test DSA publisher")])
        now = authenticode.now()
        certificate = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(key.public_key())
            .serial_number(7)
            .not_valid_before(now - timedelta(days=1))
            .not_valid_after(now + timedelta(days=1))
            .add_extension(x509.ExtendedKeyUsage(fixtures.CODE_SIGNING), critical=False)
            .sign(key, hashes.SHA256())
        )
        key_path, certificate_path = os.path.join(self.work, "dsa-key.pem"), os.path.join(self.work, "dsa.pem")
        with open(key_path, "wb") as file:
            file.write(
                key.private_bytes(
                    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
                )
            )
        with open(certificate_path, "wb") as file:
            file.write(certificate.public_bytes(serialization.Encoding.PEM))
        signed = os.path.join(self.work, "signed-with-dsa.exe")
        subprocess.run(
            ["osslsigncode", "sign", "-certs", certificate_path, "-key", key_path, "-h", "sha256"]
            + ["-in", EXE, "-out", signed],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            check=True,
            timeout=60,
        )
        verified = subprocess.run(
            ["osslsigncode", "verify", "-CAfile", certificate_path, "-in", signed], capture_output=True, text=True
        )
        self.assertIn("Signature verification: ok", verified.stdout)
        line = (
            "the signing certificate 'CN=test DSA publisher' holds a DSA key that is not checked here: "
            "sign with an RSA or ECDSA key"
        )
        with self.assertRaises(Failure) as raised:
            authenticode.read(signed).check_signature()
        self.assertEqual(str(raised.exception), line)

    def test_an_unsigned_exe_holds_no_signature(self):
        with self.assertRaisesRegex(Failure, "holds no signature"):
            authenticode.read(EXE)

    def test_certificates_are_valid_only_when_they_say(self):
        copy = authenticode.read(self.signed)
        not_before, not_after = authenticode._validity(self.publisher)
        copy.check_certificates(not_before)
        copy.check_certificates(not_after)
        with self.assertRaisesRegex(Failure, "the signing certificate 'CN=test publisher' is not valid until"):
            copy.check_certificates(not_before - timedelta(seconds=1))
        with self.assertRaisesRegex(Failure, "the signing certificate 'CN=test publisher' expired on"):
            copy.check_certificates(not_after + timedelta(seconds=1))

    def test_a_chain_windows_builds_publishes_whatever_else_the_signature_carries(self):
        """Windows builds the chain through whichever issuer verifies and was valid then, up to a
        root it trusts: certificates it does not need play no part."""
        rows = [
            ("the root itself", ["publisher", "intermediate", "root"]),
            # The path ends at the intermediate, whose root is Windows' own.
            ("the root's expired cross-certificate and old root", ["publisher", "intermediate", "cross", "old_root"]),
            ("the same, shuffled", ["old_root", "cross", "intermediate", "publisher"]),
            ("the intermediate's expired earlier issue carried first", ["publisher", "expired_first", "intermediate"]),
            ("the intermediate's expired earlier issue carried last", ["publisher", "intermediate", "expired_last"]),
            ("the intermediate's future issue beside it", ["publisher", "future", "intermediate"]),
            ("a same-named impostor beside the intermediate", ["publisher", "impostor", "intermediate"]),
            ("unrelated certificates", ["unrelated", "publisher", "unrelated_root", "intermediate"]),
            # Its issuer, named as it is, is not carried: Windows' to find, as an intermediate's root.
            ("a certificate named as its own issuer, which is not carried", ["same_name"]),
        ]
        for row, chain in rows:
            with self.subTest(row):
                copy = authenticode.read(self.signed_with(*chain))
                copy.check_signature()
                copy.check_certificates(copy.signing_time())

    def test_certificates_are_carried_in_the_order_the_rows_name(self):
        """The order osslsigncode sorts them in, in the signature and in the token it adds, whatever
        the order it is given them in: the rows that name it rely on it."""
        now = authenticode.now()
        rows = [
            (["publisher", "intermediate", "expired_first"], ["expired_first", "intermediate"]),
            (["publisher", "expired_last", "intermediate"], ["intermediate", "expired_last"]),
            (["publisher", "future", "expired_first"], ["expired_first", "future"]),
            (["publisher", "expired_last", "future"], ["future", "expired_last"]),
        ]
        for chain, carried in rows:
            wanted = [self.material.certificates[each] for each in carried]
            certificates = authenticode.read(self.signed_with(*chain)).certificates
            self.assertEqual([each for each in certificates if each in wanted], wanted, chain)
        rows = [
            (["stamping_ca", "stamping_ca_expired_first"], ["stamping_ca_expired_first", "stamping_ca"]),
            (["stamping_ca_expired_last", "stamping_ca"], ["stamping_ca", "stamping_ca_expired_last"]),
        ]
        for chain, carried in rows:
            wanted = [self.material.certificates[each] for each in carried]
            certificates = carried_by_token(self.countersigned("stamping", chain, now))
            self.assertEqual([each for each in certificates if each in wanted], wanted, chain)

    def test_a_chain_windows_refuses_is_named_by_the_certificate_that_stops_it(self):
        """Whatever the order of the certificates, the line names the same one: of the issuers that
        signed, the latest issue."""
        certificates = self.material.certificates
        chain_expired = (
            "the certificate 'CN=test intermediate' of the signing certificate's chain expired on {}, "
            "and Windows refuses a signature made after that"
        ).format(until(certificates["expired_first"]))
        chain_not_yet_valid = (
            "the certificate 'CN=test intermediate' of the signing certificate's chain is not valid until {}, "
            "and Windows refuses a signature made before then"
        ).format(since(certificates["future"]))
        rows = [
            ("an expired intermediate alone", ["publisher", "expired_first"], chain_expired),
            (
                "an intermediate for servers",
                ["publisher", "for_servers"],
                "the certificate 'CN=test intermediate' of the signing certificate's chain is not for code signing "
                "(its extended key usage: TLS Web Server Authentication), and Windows refuses its signature",
            ),
            (
                "a same-named impostor alone",
                ["publisher", "impostor"],
                "the certificate 'CN=test publisher' is not signed by 'CN=test intermediate'",
            ),
            (
                "an intermediate whose key usage signs no certificates",
                ["publisher", "signing_nothing"],
                "the certificate 'CN=test intermediate' is not a certificate authority's (by its basic constraints "
                "or key usage), and Windows refuses the certificates it signs",
            ),
            ("an expired issue and a future one", ["publisher", "expired_first", "future"], chain_not_yet_valid),
            ("a future issue and an expired one", ["publisher", "future", "expired_last"], chain_not_yet_valid),
            ("an impostor and an expired issue", ["publisher", "impostor", "expired_first"], chain_expired),
            (
                "a certificate named as its own issuer, whose issuer of that name expired",
                ["same_name", "same_name_ca"],
                "the certificate 'CN=test same name' of the signing certificate's chain expired on {}, "
                "and Windows refuses a signature made after that".format(until(certificates["same_name_ca"])),
            ),
        ]
        for row, chain, line in rows:
            with self.subTest(row):
                copy = authenticode.read(self.signed_with(*chain))
                copy.check_signature()
                with self.assertRaises(Failure) as raised:
                    copy.check_certificates(copy.signing_time())
                self.assertEqual(str(raised.exception), line)
                self.assertTrue(written_whole(authenticode, line), f"{row}: the line is not written whole")

    def test_a_countersignature_is_judged_by_the_chain_windows_builds_for_it(self):
        now = authenticode.now().replace(microsecond=0)
        minutes = timedelta(minutes=1)
        rows = [
            ("by a CA without extended key usage", "stamping", ["stamping_ca"], now),
            (
                "the CA's expired earlier issue carried first",
                "stamping",
                ["stamping_ca", "stamping_ca_expired_first"],
                now,
            ),
            (
                "the CA's expired earlier issue carried last",
                "stamping",
                ["stamping_ca_expired_last", "stamping_ca"],
                now,
            ),
            (
                "the CA's expired cross-certificate and old root",
                "stamping",
                ["stamping_ca_cross", "stamping_old_root", "stamping_ca"],
                now,
            ),
            ("the CA not carried", "stamping", [], now),
            ("dated nine minutes back", "stamping", ["stamping_ca"], now - 9 * minutes),
            ("dated nine minutes ahead", "stamping", ["stamping_ca"], now + 9 * minutes),
        ]
        for row, signer, chain, when in rows:
            with self.subTest(row):
                self.assertEqual(self.countersigned(signer, chain, when).check_countersignature(now), when)

    def test_a_countersignature_windows_refuses_is_the_authoritys_failure(self):
        now = authenticode.now().replace(microsecond=0)
        certificates = self.material.certificates
        minutes = timedelta(minutes=1)

        def off_by(when):
            return (
                f"its countersignature is dated {at(when)}, more than 10 minutes from this machine's clock ({at(now)})"
            )

        rows = [
            (
                "the CA's expired issue alone",
                "stamping",
                ["stamping_ca_expired_first"],
                now,
                "the certificate 'CN=test timestamp CA' of its countersignature's chain expired on {}, "
                "and Windows refuses a countersignature made after that".format(
                    until(certificates["stamping_ca_expired_first"])
                ),
            ),
            (
                "the CA for servers",
                "stamping",
                ["stamping_ca_for_servers"],
                now,
                "the certificate 'CN=test timestamp CA' of its countersignature's chain is not for time stamping "
                "(its extended key usage: TLS Web Server Authentication), and Windows refuses it",
            ),
            (
                "an authority's certificate without extended key usage",
                "stamping_without_usage",
                ["stamping_ca"],
                now,
                "its countersignature's certificate 'CN=test timestamp authority' is not for time stamping "
                "(it has no extended key usage), and Windows refuses it",
            ),
            (
                "an authority's expired certificate",
                "stamping_expired",
                ["stamping_ca"],
                now,
                "its countersignature's certificate 'CN=test expired timestamp authority' expired on {}, "
                "and Windows refuses a countersignature made after that".format(
                    until(certificates["stamping_expired"])
                ),
            ),
            # Under a certificate valid then: the clock alone refuses them.
            ("dated eleven minutes back", "stamping", ["stamping_ca"], now - 11 * minutes, off_by(now - 11 * minutes)),
            ("dated eleven minutes ahead", "stamping", ["stamping_ca"], now + 11 * minutes, off_by(now + 11 * minutes)),
        ]
        for row, signer, chain, when, line in rows:
            with self.subTest(row):
                copy = self.countersigned(signer, chain, when)
                with self.assertRaises(Failure) as raised:
                    copy.check_countersignature(now)
                self.assertEqual(str(raised.exception), line)
                self.assertTrue(written_whole(authenticode, line), f"{row}: the line is not written whole")


class Authority:
    """A timestamp authority on loopback for the rows above: what it answers to a query is
    ANSWER's, set for each row."""

    def __init__(self):
        test = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = test.answer(self.rfile.read(int(self.headers["Content-Length"])))
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.answer = None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def written_whole(module, line):
    """Whether LINE stands whole in MODULE's source, as one string whose placeholders ({name})
    alone are filled in: so that a line a publisher was shown is found there."""
    for node in ast.walk(ast.parse(inspect.getsource(module))):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            pattern = re.sub(r"\\\{[a-z_]+\\\}", ".+", re.escape(node.value))
            if re.fullmatch(pattern, line):
                return True
    return False


def carried_by_token(copy):
    """The certificates the token that countersigns COPY carries."""
    (token,) = [
        value
        for attribute in copy.signer_info["unsigned_attrs"]
        if attribute["type"].dotted == authenticode.TIMESTAMP_TOKEN
        for value in attribute["values"]
    ]
    return authenticode._certificates(cms.ContentInfo.load(token.dump())["content"])


def at(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


def since(certificate):
    return at(authenticode._validity(certificate)[0])


def until(certificate):
    return at(authenticode._validity(certificate)[1])


class Publishing(unittest.TestCase):
    """The output folder as a run takes it and publishes into it."""

    @classmethod
    def setUpClass(cls):
        cls.material = fixtures.Material(tempfile.mkdtemp())
        cls.material.certificate("publisher", "test publisher")
        # A copy of the exe as a run publishes it: signed.
        cls.signed_copy = cls.material.path("signed.exe")
        subprocess.run(
            ["osslsigncode", "sign", "-certs", cls.material.path("publisher.pem")]
            + ["-key", cls.material.path("publisher-key.pem"), "-h", "sha256", "-in", EXE, "-out", cls.signed_copy],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            check=True,
            timeout=60,
        )

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.material.folder)

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.output = os.path.join(self.folder, "signed", "app.exe")
        self.addCleanup(a_run_starts())

    def test_a_run_that_waits_too_long_for_another_gives_up_having_said_once_that_it_waits(self):
        os.makedirs(os.path.dirname(self.output))
        holder = os.open(os.path.dirname(self.output), os.O_RDONLY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        with mock.patch.multiple(folder_lock, LIMIT=1, NOTICE_AFTER=0.3), standard_error() as said:
            with self.assertRaisesRegex(Failure, f"\\(process {os.getpid()}\\) has gone on for 1 seconds; try again"):
                with stopping.held(), publication.Publication(EXE, self.output).underway():
                    self.fail("it took the lock another holds")
        said = said.read().decode()
        self.assertEqual(said.count("waiting for another signing into"), 1, said)

    def killed_run(self, record, others=()):
        """A work folder in the output's folder as a killed run leaves it, holding the publishing
        RECORD (bytes, or a function making it at a path) and OTHERS (name, contents or a function)."""
        folder = os.path.dirname(self.output)
        work = os.path.join(folder, publication.WORK_PREFIX + "killed")
        os.makedirs(work)
        for name, contents in [(publication.MARK, publication.MARK_TEXT), (publication.PUBLISHING, record), *others]:
            path = os.path.join(work, name)
            if callable(contents):
                contents(path)
            else:
                with open(path, "wb") as file:
                    file.write(contents)
        return work

    def test_a_killed_runs_record_is_trusted_only_for_the_very_copy_at_the_output(self):
        """What a run killed between its two moves leaves, or a folder forged to look so: the line
        its record names is added to SHA256SUMS as it stands now only for a signed program at that
        name in the folder whose digest is the one recorded. Whatever else the folder holds, such as
        the SHA256SUMS it had prepared, or a link in its place, is never installed."""
        folder = os.path.dirname(self.output)
        signed = read_bytes(self.signed_copy)
        copy_line = checksums.line(hashlib.sha256(signed).hexdigest(), "app.exe")
        readme_line = checksums.line(hashlib.sha256(b"readme").hexdigest(), "README.txt")
        added = checksums.line("d" * 64, "added.zip")

        def links_to(target):
            return lambda path: os.symlink(target, path)

        def record_of(name, contents=signed):
            return checksums.line(hashlib.sha256(contents).hexdigest(), name)

        stale = (checksums.NAME, readme_line + b"the killed run's, stale\n")
        rows = [
            ("the copy it names", copy_line, [stale], readme_line + copy_line),
            ("a line added since it was killed", copy_line, [stale], readme_line + added + copy_line),
            ("the name of a missing file", record_of("gone.exe"), [stale], readme_line),
            ("a path out of the folder", record_of("../../x.exe"), [stale], readme_line),
            ("a link to the copy", record_of("link.exe"), [stale], readme_line),
            ("a FIFO", record_of("pipe"), [stale], readme_line),
            ("a file that is not a signed program", record_of("README.txt", b"readme"), [stale], readme_line),
            ("an unsigned program", record_of("unsigned.exe", read_bytes(EXE)), [stale], readme_line),
            ("another digest", checksums.line("e" * 64, "app.exe"), [stale], readme_line),
            ("two lines", copy_line + copy_line, [stale], readme_line),
            (
                "a link for its SHA256SUMS",
                record_of("gone.exe"),
                [(checksums.NAME, links_to("README.txt"))],
                readme_line,
            ),
            ("a link for a record", links_to("../record"), [stale], readme_line),
        ]
        for row, record, others, expected in rows:
            with self.subTest(row):
                shutil.rmtree(self.folder)
                os.makedirs(folder)
                for name, contents in [
                    ("app.exe", signed),
                    ("README.txt", b"readme"),
                    ("record", copy_line),
                    ("unsigned.exe", read_bytes(EXE)),
                    ("../../x.exe", signed),
                    (checksums.NAME, readme_line + (added if "added" in row else b"")),
                ]:
                    with open(os.path.join(folder, name), "wb") as file:
                        file.write(contents)
                os.symlink("app.exe", os.path.join(folder, "link.exe"))
                os.mkfifo(os.path.join(folder, "pipe"))
                before = sorted(os.listdir(folder))
                work = self.killed_run(record, others)
                publication.finish_killed_runs(folder)
                sums = os.path.join(folder, checksums.NAME)
                self.assertEqual(read_bytes(sums), expected, row)
                self.assertTrue(stat.S_ISREG(os.lstat(sums).st_mode), f"{row}: SHA256SUMS is no longer a file")
                self.assertFalse(os.path.lexists(work), f"{row}: the killed run's work is left")
                self.assertEqual(sorted(os.listdir(folder)), before, row)
                self.assertEqual(read_bytes(os.path.join(folder, "app.exe")), signed, row)

    def test_another_users_look_alike_of_a_killed_runs_folder_is_left_alone(self):
        """In a folder all may write into, as /tmp is, another user's folder made to look like a run's
        killed between its two moves, with the mark and a record naming a signed program of theirs:
        no line of it reaches the publisher's SHA256SUMS, and nothing of theirs is removed."""
        folder = os.path.dirname(self.output)
        os.makedirs(folder)
        os.chmod(folder, 0o1777)
        signed = read_bytes(self.signed_copy)
        theirs = os.path.join(folder, "theirs.exe")
        with open(theirs, "wb") as file:
            file.write(signed)
        readme_line = checksums.line(hashlib.sha256(b"readme").hexdigest(), "README.txt")
        with open(os.path.join(folder, checksums.NAME), "wb") as file:
            file.write(readme_line)
        work = self.killed_run(checksums.line(hashlib.sha256(signed).hexdigest(), "theirs.exe"))
        another = os.getuid() + 1
        for path in (theirs, work, *(os.path.join(work, name) for name in os.listdir(work))):
            os.lchown(path, another, another)
        before = {path: read_bytes(os.path.join(work, path)) for path in os.listdir(work)}
        publication.finish_killed_runs(folder)
        self.assertEqual(read_bytes(os.path.join(folder, checksums.NAME)), readme_line)
        self.assertEqual({path: read_bytes(os.path.join(work, path)) for path in os.listdir(work)}, before)

    def test_a_work_folder_killed_before_its_mark_was_whole_or_after_it_went_goes_at_the_next_run(self):
        """A run killed as it made its work folder, before or while it wrote the mark, or as it
        removed it, once the mark had gone: the folder is its own by its name, empty or holding the
        start of its mark, and the next run removes it. A folder of the same look that holds more,
        has a name the step does not make, or is another user's, stays."""
        folder = os.path.dirname(self.output)
        os.makedirs(folder)
        gone = {"empty": [], "empty mark": [(publication.MARK, b"")], "half a mark": [(publication.MARK, b"A work f")]}
        kept = {
            "whole mark beside notes": [(publication.MARK, b""), ("notes", b"mine")],
            "a longer mark": [(publication.MARK, publication.MARK_TEXT + b"x")],
            "another text": [(publication.MARK, b"mine")],
            "another user's": [],
            "short": [],
        }
        made = {}
        for index, (row, files) in enumerate([*gone.items(), *kept.items()]):
            name = publication.WORK_PREFIX + ("short" if row == "short" else f"{index:08d}")
            made[row] = os.path.join(folder, name)
            os.mkdir(made[row])
            for file, contents in files:
                with open(os.path.join(made[row], file), "wb") as written:
                    written.write(contents)
            if row == "another user's":
                os.chown(made[row], os.getuid() + 1, os.getgid())
        publication.finish_killed_runs(folder)
        for row in gone:
            self.assertFalse(os.path.lexists(made[row]), f"{row}: left")
        for row in kept:
            self.assertTrue(os.path.isdir(made[row]), f"{row}: removed")

    def test_a_run_killed_at_its_work_folders_mark_leaves_nothing_after_the_next_run(self):
        """The step itself killed as it writes its mark, and as it removes its work folder once the
        mark has gone: the next run into the folder publishes and leaves no folder of either."""
        environment = dict(
            os.environ,
            LAUNCHER_SIGNING_KEY=self.material.path("publisher-key.pem"),
            LAUNCHER_SIGNING_CERTIFICATE=self.material.path("publisher.pem"),
        )
        sign = [os.path.join(SOURCE, "tools", "sign-windows-exe"), EXE, self.output]
        os.makedirs(os.path.dirname(self.output))
        for moment in ("write", "rmdir"):
            with self.subTest(moment):
                killed = subprocess.run(
                    [
                        "strace",
                        "-o",
                        "/dev/null",
                        "-e",
                        f"trace={moment}",
                        "-e",
                        f"inject={moment}:signal=SIGKILL:when=1",
                    ]
                    + sign,
                    env=environment,
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    timeout=60,
                )
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                left = [name for name in os.listdir(self.folder + "/signed") if name.startswith(".sign-windows-exe.")]
                self.assertTrue(left, "the killed run left no work folder: it was killed elsewhere")
                again = subprocess.run(sign, env=environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(sorted(os.listdir(os.path.dirname(self.output))), ["SHA256SUMS", "app.exe"])

    def test_checksums_it_could_not_read_are_refused_before_anything_is_signed(self):
        """SHA256SUMS that this user cannot read, or larger than any list: refused as the output is
        judged, before a PIN or an authority is spent on a copy it could not publish."""
        folder = os.path.dirname(self.output)
        os.makedirs(folder)
        for each in (self.folder, folder):  # judged by another user, whom a mode binds
            os.chmod(each, 0o755)
        # The step's modules and the exe, where that user can read them: the source tree may be in
        # a folder of root's alone, as a clone in mktemp -d is.
        tools = os.path.join(self.folder, "tools")
        shutil.copytree(os.path.join(SOURCE, "tools", "signing"), os.path.join(tools, "signing"))
        exe = shutil.copy(EXE, self.folder)
        for parent, folders, files in os.walk(tools):
            os.chmod(parent, 0o755)
            for name in files:
                os.chmod(os.path.join(parent, name), 0o644)
        os.chmod(exe, 0o644)
        sums = os.path.join(folder, checksums.NAME)
        rows = [
            ("unreadable", b"x\n", 0o000, f"cannot read '{re.escape(sums)}': Permission denied"),
            ("larger than any list", b"x" * (checksums.LONGEST + 1), 0o644, "is larger than any list of checksums"),
        ]
        for row, contents, mode, line in rows:
            with self.subTest(row):
                with open(sums, "wb") as file:
                    file.write(contents)
                os.chmod(sums, mode)
                judged = subprocess.run(
                    [
                        sys.executable,
                        "-c",
                        "import sys; sys.path.insert(0, sys.argv[1]); from signing import destination"
                        "; destination.judge(sys.argv[2], sys.argv[3])",
                        tools,
                        exe,
                        self.output,
                    ],
                    capture_output=True,
                    text=True,
                    timeout=60,
                    preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)),
                )
                self.assertRegex(judged.stderr, f"signing.Failure: .*{line}")
                os.unlink(sums)

    def test_a_run_publishes_with_a_record_the_next_run_trusts(self):
        """The record as the run writes it, the moment before its first move: had it been killed
        there, and then its copy moved, the next run would add the copy's line."""
        run = publication.Publication(EXE, self.output)
        folder = os.path.dirname(self.output)
        recorded = {}

        def kept(source, destination):
            if destination == self.output:
                recorded["record"] = read_bytes(os.path.join(run.work, publication.PUBLISHING))
            return os.rename(source, destination)

        with stopping.held(), run.underway() as work:
            signed = os.path.join(work, "stamped-0.exe")
            shutil.copy(self.signed_copy, signed)
            with mock.patch.object(publication.os, "replace", kept):
                run.publish(signed)
        os.unlink(os.path.join(folder, checksums.NAME))
        self.killed_run(recorded["record"])
        publication.finish_killed_runs(folder)
        self.assertEqual(
            read_bytes(os.path.join(folder, checksums.NAME)),
            checksums.line(hashlib.sha256(read_bytes(self.signed_copy)).hexdigest(), "app.exe"),
        )

    def test_a_run_that_fails_as_it_finishes_a_killed_runs_publication_leaves_it_to_the_next(self):
        """The killed run's record goes only once its line stands in SHA256SUMS: a run that cannot
        add the line leaves the record, and the next run, once it can, adds it."""
        folder = os.path.dirname(self.output)
        signed = read_bytes(self.signed_copy)
        copy_line = checksums.line(hashlib.sha256(signed).hexdigest(), "app.exe")
        sums = os.path.join(folder, checksums.NAME)

        def refused(*arguments):
            raise PermissionError(13, "Permission denied", arguments[0])

        rows = [
            ("SHA256SUMS cannot be written", lambda: mock.patch.object(checksums, "write", refused), None),
            ("a folder stands as SHA256SUMS", lambda: contextlib.nullcontext(os.mkdir(sums)), lambda: os.rmdir(sums)),
        ]
        for row, breaking, mending in rows:
            with self.subTest(row):
                shutil.rmtree(self.folder)
                os.makedirs(folder)
                with open(self.output, "wb") as file:
                    file.write(signed)
                work = self.killed_run(copy_line)
                with breaking(), self.assertRaises(Failure):
                    publication.finish_killed_runs(folder)
                if mending:
                    mending()
                publication.finish_killed_runs(folder)
                self.assertEqual(read_bytes(sums) if os.path.isfile(sums) else None, copy_line, f"{row}: its line lost")
                self.assertFalse(os.path.lexists(work), row)

    def test_a_work_folder_that_cannot_be_removed_keeps_its_mark_and_goes_at_the_next_run(self):
        folder = os.path.dirname(self.output)
        os.makedirs(folder)
        work = self.killed_run(b"", [("stamped-0.exe", b"signed"), ("kept", lambda path: os.mkdir(path))])
        real_rmdir = os.rmdir

        def refused(path, *arguments, **keywords):
            if path == work:
                raise PermissionError(13, "Permission denied", path)
            return real_rmdir(path, *arguments, **keywords)

        with mock.patch.object(publication.os, "rmdir", refused), self.assertRaises(PermissionError):
            publication.remove_work_folder(work)
        self.assertEqual(os.listdir(work), [publication.MARK], "not all but its mark went, or its mark went")
        self.assertEqual(read_bytes(os.path.join(work, publication.MARK)), publication.MARK_TEXT)
        publication.finish_killed_runs(folder)
        self.assertFalse(os.path.lexists(work), "the next run left it")

    def test_a_work_folder_loses_its_mark_last_whatever_order_it_lists_its_files_in(self):
        """A run killed as it removes its work folder leaves it marked, for the next run to remove:
        when the mark goes, nothing else is left in the folder."""
        folder = os.path.dirname(self.output)
        os.makedirs(folder)
        real_scandir, real_unlink = os.scandir, os.unlink
        for row, last_first in (("listed in order", False), ("listed in reverse", True)):
            with self.subTest(row):
                work = self.killed_run(b"a record\n", [("signed.exe", b"signed"), ("stamped-0.exe", b"stamped")])
                left_with_the_mark = []

                def listed(path):
                    with real_scandir(path) as entries:
                        return contextlib.nullcontext(sorted(entries, key=lambda entry: entry.name, reverse=last_first))

                def unlink(path, *arguments, **keywords):
                    left = sorted(os.listdir(work))
                    real_unlink(path, *arguments, **keywords)
                    if os.path.basename(path) == publication.MARK:
                        left_with_the_mark.append(left)

                with mock.patch.object(publication.os, "scandir", listed):
                    with mock.patch.object(publication.os, "unlink", unlink):
                        publication.remove_work_folder(work)
                self.assertEqual(left_with_the_mark, [[publication.MARK]], row)
                self.assertFalse(os.path.lexists(work), row)

    def test_what_stands_at_the_output_is_judged_again_once_the_folder_is_held(self):
        """Another run published into the folder after this one first looked, while it waited: this
        run, failing, withdraws that copy and its lines, and nothing else: not SHA256SUMS holding no
        line of it, nor a link at the output to a signed copy elsewhere (a Windows program of the
        publisher's, not one a run left), nor its line; and it says of nothing that it stays."""
        readme, copy_line = checksums.line("f" * 64, "README.txt"), checksums.line("a" * 64, "app.exe")
        rows = [
            # What stands at the output, SHA256SUMS beside it (None: no such file), what stays of each.
            ("a copy, its line among others", "copy", readme + copy_line, False, readme),
            ("a copy, its line alone", "copy", copy_line, False, None),
            ("a copy, SHA256SUMS empty", "copy", b"", False, b""),
            ("a copy without SHA256SUMS", "copy", None, False, None),
            ("a link to a signed copy elsewhere", "link", readme + copy_line, True, readme + copy_line),
        ]
        sums = os.path.join(os.path.dirname(self.output), checksums.NAME)
        for row, placed, sums_before, output_stays, sums_after in rows:
            with self.subTest(row):
                shutil.rmtree(self.folder)
                os.makedirs(os.path.dirname(self.output))
                run = publication.Publication(EXE, self.output)
                if placed == "copy":
                    shutil.copy(self.signed_copy, self.output)
                else:
                    os.symlink(self.signed_copy, self.output)
                if sums_before is not None:
                    with open(sums, "wb") as file:
                        file.write(sums_before)
                with self.assertRaisesRegex(Failure, "an authority failed"):
                    with stopping.held(), run.underway():
                        raise Failure("an authority failed")
                self.assertEqual(os.path.lexists(self.output), output_stays, f"{row}: the output went, or stayed")
                self.assertEqual(read_bytes(sums) if os.path.lexists(sums) else None, sums_after, row)
                self.assertIsNone(run.not_withdrawn, row)

    def test_a_signal_stops_the_run_until_it_has_published_and_never_after(self):
        """SIGINT sent while SHA256SUMS's new line is made, before anything moves into place, or
        once both the copy and SHA256SUMS stand, as the folder is flushed to its disk."""
        rows = [
            ("while it prepares", checksums, "line", False),
            ("once it has published", publication, "_sync_folder", True),
        ]
        for row, module, where, published in rows:
            with self.subTest(row):
                shutil.rmtree(os.path.dirname(self.output), ignore_errors=True)
                a_run_starts()
                run = publication.Publication(EXE, self.output)
                with signalled_at(module, where):
                    try:
                        with stopping.held(), run.underway() as work:
                            # A wait that ended in a failure, as an authority's that timed out.
                            with contextlib.suppress(TimeoutError), stopping.waiting():
                                raise TimeoutError
                            signed = os.path.join(work, "signed.exe")
                            shutil.copy(EXE, signed)
                            run.publish(signed)
                            stopping.settle()
                        stopped = False
                    except stopping.Interrupted:
                        stopped = True
                self.assertEqual((stopped, run.published), (not published, published), row)
                self.assertEqual(os.path.exists(self.output), published, row)
                self.assertEqual(os.path.exists(os.path.join(self.folder, "signed")), published, row)


class Stopping(unittest.TestCase):
    def setUp(self):
        self.addCleanup(a_run_starts())

    def test_a_signal_held_ends_the_next_wait_before_it_waits(self):
        waited = False
        with self.assertRaises(stopping.Interrupted) as raised, stopping.held():
            os.kill(os.getpid(), signal.SIGTERM)
            with stopping.waiting():
                waited = True
        self.assertEqual((raised.exception.status, waited), (128 + signal.SIGTERM, False))

    def test_a_signal_in_a_wait_ends_it_at_once_and_the_others_are_dropped_from_then_on(self):
        with self.assertRaises(stopping.Interrupted) as raised, stopping.held():
            with stopping.waiting():
                os.kill(os.getpid(), signal.SIGHUP)
                self.fail("the wait went on")
        self.assertEqual(raised.exception.signal_name, "SIGHUP")
        for each in stopping.STOPPING_SIGNALS:
            os.kill(os.getpid(), each)  # would end the test, or raise, if it were not dropped
        self.assertEqual(stopping.status(1, published=False), 128 + signal.SIGHUP)

    def test_a_signal_the_run_started_ignoring_stays_ignored(self):
        for each in stopping.STOPPING_SIGNALS:
            signal.signal(each, signal.SIG_IGN if each == signal.SIGHUP else signal.SIG_DFL)
        stopping.take_signals()
        self.assertEqual(signal.getsignal(signal.SIGHUP), signal.SIG_IGN)
        self.assertNotIn(signal.getsignal(signal.SIGINT), (signal.SIG_IGN, signal.SIG_DFL))

    def test_a_signal_held_ends_the_run_before_osslsigncode_starts(self):
        def started(*arguments, **keywords):
            raise AssertionError("osslsigncode started once the run was stopped")

        with mock.patch.object(osslsigncode.subprocess, "Popen", started), stopping.held():
            os.kill(os.getpid(), signal.SIGTERM)
            with self.assertRaises(stopping.Interrupted):
                osslsigncode.run(["--help"], 10)

    def test_osslsigncode_starts_with_the_stopping_signals_at_their_default_but_those_ignored_from_the_start(self):
        for ignored in ((), (signal.SIGHUP,)):
            with self.subTest(ignored=ignored):
                for each in stopping.STOPPING_SIGNALS:
                    signal.signal(each, signal.SIG_IGN if each in ignored else signal.SIG_DFL)
                stopping.take_signals()
                with mock.patch.object(osslsigncode, "COMMAND", "sh"), stopping.held():
                    outcome = osslsigncode.run(["-c", "grep '^SigIgn:' /proc/self/status"], 10)
                mask = int(outcome.messages.split()[1], 16)
                self.assertEqual({each for each in stopping.STOPPING_SIGNALS if mask >> (each - 1) & 1}, set(ignored))

    def test_a_signal_as_osslsigncode_starts_stops_it_at_once(self):
        """The signal lands while osslsigncode is being started, and the step's SIGTERM then ends
        it: within seconds, where one that ignored it would be given its grace, here half a minute."""
        real_popen = subprocess.Popen

        def signalled(*arguments, **keywords):
            os.kill(os.getpid(), signal.SIGTERM)
            return real_popen(*arguments, **keywords)

        started = time.monotonic()
        with mock.patch.multiple(osslsigncode, COMMAND="sh", STOP_GRACE=30), stopping.held():
            with mock.patch.object(osslsigncode.subprocess, "Popen", signalled):
                with self.assertRaises(stopping.Interrupted):
                    osslsigncode.run(["-c", "exec sleep 60"], 60)
        self.assertLess(time.monotonic() - started, 20, "osslsigncode ignored the SIGTERM that stops it")


class Step(unittest.TestCase):
    def setUp(self):
        self.addCleanup(a_run_starts())

    def publishers_settings(self):
        """The settings of a throwaway publisher's key and certificate, made for the test."""
        material = fixtures.Material(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, material.folder)
        material.certificate("publisher", "test publisher")
        return material.folder, {KEY: material.path("publisher-key.pem"), CERTIFICATE: material.path("publisher.pem")}

    def test_a_signal_once_it_has_published_changes_neither_its_outcome_nor_its_words(self):
        """A whole run, without an authority, signalled as the folder it published into is flushed,
        or as it comes to say what it did, the folder let go."""
        material, settings_given = self.publishers_settings()
        for module, where in [(publication, "_sync_folder"), (step, "ended")]:
            with self.subTest(where):
                a_run_starts()
                output = os.path.join(material, where, "app.exe")
                with mock.patch.dict(os.environ, settings_given), signalled_at(module, where):
                    with standard_error() as said:
                        status = step.main([EXE, output])
                self.assertEqual(
                    (status, said.read().decode()),
                    (
                        0,
                        "sign: no timestamp authority (LAUNCHER_SIGNING_TIMESTAMP_URL): "
                        "the signature will not outlive the certificate\n",
                    ),
                )
                self.assertTrue(os.path.exists(output), "the copy was not published")

    def test_a_signal_anywhere_else_ends_it_in_one_line_with_the_signals_status(self):
        """SIGINT as the environment's settings are read, as the copy is about to be published
        (without an authority), or as the line saying why it stops is written: that line stays the
        one line, whole."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        _, settings_given = self.publishers_settings()
        stopped = "sign: stopped by SIGINT: nothing was published\n"
        refused = f"sign: the output '{folder}/' names a folder: give the signed copy's file name\n"
        rows = [
            ("reading the settings", settings, "take_from_environment", [EXE, f"{folder}/app.exe"], stopped),
            ("writing the usage line", step, "say", [], f"sign: {step.USAGE}\n"),
            ("writing a refusal", step, "say", [EXE, f"{folder}/"], refused),
            # As SHA256SUMS's new line is made, before the copy moves into place.
            ("publishing", checksums, "line", [EXE, f"{folder}/app.exe"], stopped),
        ]
        for row, module, where, arguments, expected in rows:
            with self.subTest(row):
                a_run_starts()
                with mock.patch.dict(os.environ, settings_given), signalled_at(module, where):
                    with standard_error() as said:
                        status = step.main(arguments)
                self.assertEqual((status, said.read().decode()), (130, expected), row)
                self.assertEqual(os.listdir(folder), [], row)

    def test_a_disk_that_fails_as_the_copy_is_flushed_is_named_with_the_folder(self):
        """fsync failing (EIO, as a failing disk gives it) as the signed copy is flushed before it
        moves into place: the line names the output folder, and the failure, and nothing is
        published; an OSError naming no file from anywhere else gives no "None" either."""
        material = fixtures.Material(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, material.folder)
        material.certificate("publisher", "test publisher")
        settings_given = {KEY: material.path("publisher-key.pem"), CERTIFICATE: material.path("publisher.pem")}
        output = os.path.join(material.folder, "signed", "app.exe")
        real_fsync = os.fsync

        def failing(descriptor):
            if os.path.basename(os.readlink(f"/proc/self/fd/{descriptor}")) == "signed.exe":
                raise OSError(5, "Input/output error")
            return real_fsync(descriptor)

        with mock.patch.dict(os.environ, settings_given), mock.patch.object(publication.os, "fsync", failing):
            with standard_error() as said:
                status = step.main([EXE, output])
        folder = os.path.dirname(output)
        self.assertEqual(
            (status, said.read().decode()),
            (1, f"sign: cannot write the signed copy into '{folder}': Input/output error\n"),
        )
        self.assertFalse(os.path.lexists(folder), "the folder it made stays")

        def fault(*arguments):
            raise OSError(5, "Input/output error")

        a_run_starts()
        with mock.patch.object(step, "sign_for_release", fault), standard_error() as said:
            status = step.main([EXE, output])
        self.assertEqual((status, said.read().decode()), (1, "sign: Input/output error\n"))

    def test_a_password_prompt_ended_by_ctrl_d_says_so(self):
        """At a terminal, the password's prompt answered with Ctrl-D, which getpass gives as the end
        of its input: the line says no password was typed, not that the step failed unexpectedly."""
        material = fixtures.Material(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, material.folder)
        certificate = material.certificate("publisher", "test publisher")
        key_file = material.path("publisher.p12")
        with open(key_file, "wb") as file:
            file.write(
                pkcs12.serialize_key_and_certificates(
                    b"p", material.key("publisher"), certificate, None, serialization.BestAvailableEncryption(b"pw")
                )
            )
        output = os.path.join(material.folder, "signed", "app.exe")

        def ended(prompt):
            raise EOFError

        with mock.patch.dict(os.environ, {KEY: key_file}), mock.patch.object(step, "at_a_terminal", lambda: True):
            with mock.patch.object(step.getpass, "getpass", ended), standard_error() as said:
                status = step.main([EXE, output])
        self.assertEqual(
            (status, said.read().decode()),
            (1, f"sign: no password was typed for the PKCS#12 file '{key_file}': the terminal's input ended\n"),
        )

    def test_an_authority_that_dates_its_countersignature_before_the_certificate_is_passed_over(self):
        """A certificate issued two minutes ago, and a first authority whose clock is nine minutes
        behind, within what is taken: at its time the certificate was not valid yet, which is that
        authority's failure; the next, whose clock is right, countersigns and the copy is published."""
        material = fixtures.Material(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, material.folder)
        material.certificate("publisher", "fresh publisher", start=-timedelta(minutes=2))
        material.certificate("stamping", "test timestamp authority", usages=fixtures.TIME_STAMPING)
        behind, right = Authority(), Authority()
        self.addCleanup(behind.close)
        self.addCleanup(right.close)

        def dated(minutes):
            def answer(query):
                stamping = material.certificates["stamping"]
                return fixtures.timestamp_reply(
                    query, stamping, material.key("stamping"), authenticode.now() - timedelta(minutes=minutes)
                )

            return answer

        behind.answer, right.answer = dated(9), dated(0)
        output = os.path.join(material.folder, "signed", "app.exe")
        given = {
            KEY: material.path("publisher-key.pem"),
            CERTIFICATE: material.path("publisher.pem"),
            settings.TIMESTAMP_URL: f"{behind.url} {right.url}",
        }
        with mock.patch.dict(os.environ, given), standard_error() as said:
            status = step.main([EXE, output])
        said = said.read().decode()
        self.assertEqual(status, 0, said)
        self.assertRegex(
            said,
            f"\\Asign: countersigned by {right.url}, after {behind.url}: the signing certificate "
            "'CN=fresh publisher' is not valid until [^;]*, and Windows refuses a signature made before then\n\\Z",
        )
        self.assertTrue(os.path.exists(output), "not published")

    def test_a_stop_while_the_site_packages_are_added_says_one_line(self):
        """The step stopped while Python adds the site's packages, which it does as it starts
        unless told not to: a stand-in sitecustomize on PYTHONPATH keeps it there until the signal
        comes. It ends in its one line with the signal's status, not Python's own report."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "sitecustomize.py"), "w") as module:
            module.write('import os, time\nopen(os.environ["CUSTOMIZING"], "w").close()\ntime.sleep(60)\n')
        for stopping_signal in stopping.STOPPING_SIGNALS:
            with self.subTest(stopping_signal.name):
                customizing = os.path.join(folder, f"customizing-{stopping_signal.name}")
                process = subprocess.Popen(
                    [os.path.join(SOURCE, "tools", "sign-windows-exe"), EXE, os.path.join(folder, "out", "app.exe")],
                    env=dict(os.environ, PYTHONPATH=folder, CUSTOMIZING=customizing),
                    stdin=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    text=True,
                    preexec_fn=lambda: [signal.signal(each, signal.SIG_DFL) for each in stopping.STOPPING_SIGNALS],
                )
                deadline = time.monotonic() + 30
                while not os.path.exists(customizing) and time.monotonic() < deadline:
                    time.sleep(0.01)
                process.send_signal(stopping_signal)
                _, said = process.communicate(timeout=60)
                self.assertEqual(
                    (process.returncode, said),
                    (128 + stopping_signal, f"sign: stopped by {stopping_signal.name}: nothing was published\n"),
                )
                self.assertFalse(os.path.lexists(os.path.join(folder, "out")))

    def test_osslsigncode_ended_by_a_signal_blames_neither_the_key_nor_an_authority(self):
        """A limit on the size of files (ulimit -f) below the signed copy's: osslsigncode is ended by
        SIGXFSZ as it writes it, signing or countersigning, and says nothing. The line names that,
        not the key, and no authority is tried in vain; nothing is left."""
        material = fixtures.Material(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, material.folder)
        material.certificate("publisher", "test publisher")
        material.certificate("stamping", "test timestamp authority", usages=fixtures.TIME_STAMPING)
        authority = Authority()
        self.addCleanup(authority.close)
        asked = []

        def answer(query):
            asked.append(query)
            return fixtures.timestamp_reply(query, material.certificates["stamping"], material.key("stamping"))

        authority.answer = answer
        # The limit below the signed copy, or between it and the countersigned one.
        signed = os.path.join(material.folder, "signed.exe")
        subprocess.run(
            [
                "osslsigncode",
                "sign",
                "-certs",
                material.path("publisher.pem"),
                "-key",
                material.path("publisher-key.pem"),
            ]
            + ["-h", "sha256", "-in", EXE, "-out", signed],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            check=True,
            timeout=60,
        )
        size = os.path.getsize(signed)
        rows = [("signing", size - 512, ""), ("countersigning", size + 64, f"{authority.url} {authority.url}")]
        for row, limit, urls in rows:
            with self.subTest(row):
                asked.clear()
                output = os.path.join(material.folder, row, "app.exe")
                result = subprocess.run(
                    [os.path.join(SOURCE, "tools", "sign-windows-exe"), EXE, output],
                    env=dict(
                        os.environ,
                        LAUNCHER_SIGNING_KEY=material.path("publisher-key.pem"),
                        LAUNCHER_SIGNING_CERTIFICATE=material.path("publisher.pem"),
                        LAUNCHER_SIGNING_TIMESTAMP_URL=urls,
                    ),
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    text=True,
                    timeout=60,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)),
                )
                self.assertEqual(
                    (result.returncode, result.stderr),
                    (
                        1,
                        "sign: osslsigncode was ended by SIGXFSZ: it wrote a file larger than the limit on the size "
                        "of files (ulimit -f)\n",
                    ),
                )
                self.assertLessEqual(len(asked), 1, "an authority was asked again in vain")
                self.assertFalse(os.path.lexists(os.path.dirname(output)), "left its folder")

    def test_an_unexpected_fault_gives_one_line_without_its_text(self):
        def fault(*arguments):
            raise ValueError("secret")

        output = os.path.join(tempfile.mkdtemp(), "app.exe")
        self.addCleanup(shutil.rmtree, os.path.dirname(output))
        with mock.patch.object(step, "sign_for_release", fault), standard_error() as said:
            status = step.main([EXE, output])
        self.assertEqual(status, 1)
        self.assertRegex(
            said.read().decode(),
            "\\Asign: failed unexpectedly \\(ValueError in sign_windows_exe_test.py line [0-9]+\\); "
            "nothing was published\n\\Z",
        )


def signalled_at(module, name):
    """MODULE's NAME patched to send this process SIGINT before it does its work: a stop that lands
    right there."""
    original = getattr(module, name)

    def signalled(*arguments, **keywords):
        os.kill(os.getpid(), signal.SIGINT)
        return original(*arguments, **keywords)

    return mock.patch.object(module, name, signalled)


def a_run_starts():
    """The signals' state as a run starts, whatever an earlier test left: what puts back this
    process's own."""
    handlers = {each: signal.getsignal(each) for each in stopping.STOPPING_SIGNALS}
    for each in stopping.STOPPING_SIGNALS:
        signal.signal(each, signal.SIG_DFL)
    stopping._received, stopping._at_once, stopping._settled = None, True, False
    stopping.take_signals()

    def put_back():
        for each, handler in handlers.items():
            signal.signal(each, handler)
        stopping._received, stopping._at_once, stopping._settled = None, True, False

    return put_back


class Captured:
    data = b""

    def read(self):
        return self.data


@contextlib.contextmanager
def standard_error():
    """What the step writes meanwhile to its standard error, descriptor 2: read once the block ends."""
    captured = Captured()
    with tempfile.TemporaryFile() as file:
        kept = os.dup(2)
        os.dup2(file.fileno(), 2)
        try:
            yield captured
        finally:
            os.dup2(kept, 2)
            os.close(kept)
            file.seek(0)
            captured.data = file.read()


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
