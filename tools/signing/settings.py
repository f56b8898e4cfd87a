"""The signing settings. Each is read as the step runs: from the environment where it is set and
not blank (CI gives an unset secret as an empty one), or else from the build's CMake cache, which
holds what was given to CMake with -D. The password or PIN comes from the environment only."""

import os
import re
from dataclasses import dataclass

from asn1crypto import parser

from signing import Failure

PREFIX = "LAUNCHER_SIGNING_"
KEY = PREFIX + "KEY"
CERTIFICATE = PREFIX + "CERTIFICATE"
PKCS11_MODULE = PREFIX + "PKCS11_MODULE"
PASSWORD_FILE = PREFIX + "PASSWORD_FILE"
PASSWORD = PREFIX + "PASSWORD"
TIMESTAMP_URL = PREFIX + "TIMESTAMP_URL"
TIMESTAMP_TIMEOUT = PREFIX + "TIMESTAMP_TIMEOUT"
CACHED = (KEY, CERTIFICATE, PKCS11_MODULE, PASSWORD_FILE, TIMESTAMP_URL, TIMESTAMP_TIMEOUT)

DEFAULT_TIMESTAMP_LIMIT = 60
LONGEST_TIMESTAMP_LIMIT = 3600  # an hour: beyond it an authority is not slow but gone
HOW_TO_GIVE_PASSWORD = f"set {PASSWORD_FILE} to a file that holds it, or {PASSWORD}"
# OpenSSL reads a key's password into a buffer of 1024 bytes, its end included: a longer one would
# be cut without a word. A PIN is far shorter.
LONGEST_PASSWORD = 1023
LONGEST_KEY_FILE = 1 << 20  # bytes: far more than any key, its certificates included, needs


@dataclass(frozen=True)
class Settings:
    key: str
    certificate: str
    pkcs11_module: str
    password: bytes | None  # given in the environment
    password_file: str
    timestamp_urls: tuple[str, ...]
    timestamp_limit: int

    @property
    def on_a_token(self):
        """Whether the key is named by a PKCS#11 URI, rather than held in a file."""
        return self.key.lstrip().lower().startswith("pkcs11:")


def take_from_environment(environment):
    """The settings exported to the step, taken out of ENVIRONMENT so that no program it starts
    inherits them: the password above all."""
    names = [name for name in environment if name.startswith(PREFIX)]
    return {name: environment.pop(name) for name in names}


def read_cache(path):
    """The settings in the CMake cache file at PATH, each whole as CMake reads it back."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as cache:
            text = cache.read()
    except OSError as error:
        raise Failure(f"cannot read the build's CMake cache '{path}': {error.strerror}") from None
    cached = {}
    for line in text.split("\n"):
        name, colon, rest = line.partition(":")
        kind, equals, value = rest.partition("=")
        if name in CACHED and colon and equals and kind.isalpha():
            cached[name] = cmake_value(value)
    return cached


def cmake_value(text):
    """A cache value as CMake reads it: trailing blanks dropped, then single quotes around it."""
    value = text.rstrip(" \t\r")
    if len(value) >= 2 and value[0] == value[-1] == "'":
        value = value[1:-1]
    return value


def chosen(exported, cached):
    """The settings to sign with, from the exported and cached values; a setting that cannot work
    is refused here, before any program runs. A blank value counts as unset, wherever it is: CI
    gives an unset secret as an empty one, and a shell "$A $B" of two unset names as a space."""
    exported = {name: value for name, value in exported.items() if value.strip()}
    cached = {name: value for name, value in cached.items() if value.strip()}

    def setting(name):
        return exported.get(name) or cached.get(name, "")

    key = setting(KEY)
    if not key:
        raise Failure(f"no key: set {KEY} to a PEM key file, a PKCS#12 file or a PKCS#11 URI")
    password = os.fsencode(exported[PASSWORD]) if PASSWORD in exported else None
    if password is not None and len(password) > LONGEST_PASSWORD:
        raise Failure(f"{PASSWORD} is longer than {LONGEST_PASSWORD} bytes, which no key's password or PIN can be")
    # The password comes as a pair: either setting in the environment replaces a cached file.
    if password or PASSWORD_FILE in exported:
        password_file = exported.get(PASSWORD_FILE, "")
    else:
        password_file = cached.get(PASSWORD_FILE, "")
    if password and password_file:
        raise Failure(f"both {PASSWORD} and {PASSWORD_FILE} are set: give the password one way")
    # libp11 would take a PIN written into the URI, which then shows on osslsigncode's command line;
    # anywhere in the setting, whatever comes before it, it is a PIN shown in a failure's line.
    if "pin-value=" in key.lower():
        raise Failure(f"the PKCS#11 URI holds the PIN (pin-value): give it in {PASSWORD} or {PASSWORD_FILE}")
    settings = Settings(
        key=key,
        certificate=setting(CERTIFICATE),
        pkcs11_module=setting(PKCS11_MODULE),
        password=password,
        password_file=password_file,
        timestamp_urls=tuple(setting(TIMESTAMP_URL).split()),
        timestamp_limit=timestamp_limit(setting(TIMESTAMP_TIMEOUT)),
    )
    # An "@" anywhere in a URL may end a user name or password, which osslsigncode would take from
    # its command line, where every process can read it; no timestamp authority needs one.
    with_at = [url for url in settings.timestamp_urls if "@" in url]
    if with_at:
        listed = ", ".join(f"'{without_credentials(url)}'" for url in with_at)
        raise Failure(
            f"{TIMESTAMP_URL} names an authority with an '@' ({listed}), as a user name or password is given: "
            "no timestamp authority needs one, so name the authorities without them"
        )
    return settings


def timestamp_limit(text):
    """The seconds each timestamp authority is given, from the setting's TEXT."""
    if not text:
        return DEFAULT_TIMESTAMP_LIMIT
    if re.fullmatch(r"[1-9][0-9]{0,3}", text) and int(text) <= LONGEST_TIMESTAMP_LIMIT:
        return int(text)
    raise Failure(f"{TIMESTAMP_TIMEOUT} is '{text}': give a whole number of seconds, at most {LONGEST_TIMESTAMP_LIMIT}")


def without_credentials(url):
    """URL without its text before its last "@", where a user name or password would be."""
    return "..." + url[url.rindex("@") :] if "@" in url else url


def _open_file(path, what, setting):
    """The file PATH that SETTING names, opened for reading; WHAT it is names it in a failure."""
    if not path:
        raise Failure(f"no {what}: set {setting}")
    try:
        return open(path, "rb")
    except IsADirectoryError:
        raise Failure(f"the {what} '{path}' ({setting}) is a folder") from None
    except OSError as error:
        raise Failure(f"cannot read the {what} '{path}' ({setting}): {error.strerror}") from None


def check_readable(path, what, setting):
    """That the file PATH that SETTING names can be read, before a program is given it."""
    _open_file(path, what, setting).close()


def read_file(path, what, setting, longest):
    """The contents of the file PATH that SETTING names, up to one byte more than LONGEST: a pipe
    the CI system writes a secret into is read to its end, but never a stream without one."""
    with _open_file(path, what, setting) as file:
        try:
            return file.read(longest + 1)
        except OSError as error:
            raise Failure(f"cannot read the {what} '{path}' ({setting}): {error.strerror}") from None


def read_key_file(path):
    contents = read_file(path, "key file", KEY, LONGEST_KEY_FILE)
    if len(contents) > LONGEST_KEY_FILE:
        raise Failure(f"the key file '{path}' ({KEY}) is larger than any key file")
    return contents


def read_password_file(path):
    """The password or PIN in the file PATH, whole: osslsigncode drops its trailing line breaks."""
    password = read_file(path, "password file", PASSWORD_FILE, LONGEST_PASSWORD + len(b"\r\n"))
    if not password.strip(b"\r\n"):
        raise Failure(f"the password file '{path}' ({PASSWORD_FILE}) is empty")
    if len(password.rstrip(b"\r\n")) > LONGEST_PASSWORD:
        raise Failure(
            f"the password file '{path}' ({PASSWORD_FILE}) holds more than {LONGEST_PASSWORD} bytes, "
            "which no key's password or PIN can be"
        )
    return password


def is_pkcs12(contents):
    """Whether a key file holding CONTENTS is a PKCS#12 file, by its structure rather than its name:
    a SEQUENCE of version 3 and then the PKCS#7 content that holds the keys and certificates."""
    try:
        _, constructed, tag, _, body, _ = parser.parse(contents)
        _, _, version_tag, _, version, _ = parser.parse(body)
        _, _, content_tag, _, content, _ = parser.parse(body[parser.peek(body) :])
        _, _, type_tag, _, content_type, _ = parser.parse(content)
    except ValueError:
        return False
    pkcs7 = bytes.fromhex("2a864886f70d0107")  # 1.2.840.113549.1.7, of which data and signedData are
    return (constructed, tag, version_tag, version, content_tag, type_tag) == (1, 16, 2, b"\x03", 16, 6) and (
        content_type.startswith(pkcs7)
    )
