"""The signing settings, as docs/signing.md's "Settings" lists them: which value is taken, from the
environment or the build's CMake cache, what is refused, and the files they name, read here. A
failure about a setting's value says where that value was set, so that one left in the cache by an
earlier configuring is found and cleared.

The refusals of a secret the cache must not keep are made twice: here, as the step runs, and in
apps/quillmap-launcher-web/windows/signing.cmake, as CMake configures; the signing test runs both
over one table of values."""

import os
import re
import shlex
from dataclasses import dataclass, field

from asn1crypto import pkcs12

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
    cache: str | None = None  # the build's cache file, where CACHED_NAMES came from
    cached_names: frozenset = field(default_factory=frozenset)

    @property
    def on_a_token(self):
        """Whether the key is named by a PKCS#11 URI, rather than held in a file."""
        return self.key.lstrip().lower().startswith("pkcs11:")

    def failure(self, text, *names):
        """A failure saying TEXT about the value of the setting, or settings, NAMES: it begins by
        saying where each was set."""
        return _failure(text, names, self.cache, self.cached_names)

    def check_readable(self, name, what):
        """That the file the setting NAME names, WHAT it is, can be read before a program is given it."""
        self._open(name, what).close()

    def read_key_file(self):
        return self._read_whole(KEY, "key file")

    def read_certificate_file(self):
        return self._read_whole(CERTIFICATE, "certificate")

    def read_password_file(self):
        """The password or PIN in the password file, whole: osslsigncode drops its trailing line breaks."""
        path = self.password_file
        password = self._read(PASSWORD_FILE, "password file", LONGEST_PASSWORD + len(b"\r\n"))
        if not password.strip(b"\r\n"):
            raise self.failure(f"the password file '{path}' ({PASSWORD_FILE}) is empty", PASSWORD_FILE)
        if len(password.rstrip(b"\r\n")) > LONGEST_PASSWORD:
            raise self.failure(
                f"the password file '{path}' ({PASSWORD_FILE}) holds more than {LONGEST_PASSWORD} bytes, "
                "which no key's password or PIN can be",
                PASSWORD_FILE,
            )
        return password

    def _open(self, name, what):
        path = getattr(self, _FIELDS[name])
        if not path:
            raise Failure(f"no {what}: set {name}")
        try:
            return open(path, "rb")
        except IsADirectoryError:
            raise self.failure(f"the {what} '{path}' ({name}) is a folder", name) from None
        except OSError as error:
            raise self.failure(f"cannot read the {what} '{path}' ({name}): {error.strerror}", name) from None

    def _read_whole(self, name, what):
        """The file the setting NAME names, WHAT it is, whole: no larger than any key file, its
        certificates included, is."""
        contents = self._read(name, what, LONGEST_KEY_FILE)
        if len(contents) > LONGEST_KEY_FILE:
            path = getattr(self, _FIELDS[name])
            raise self.failure(f"the {what} '{path}' ({name}) is larger than any {what}", name)
        return contents

    def _read(self, name, what, longest):
        """Up to one byte more than LONGEST of the file the setting NAME names: a pipe the CI system
        writes a secret into is read to its end, but never a stream without one."""
        with self._open(name, what) as file:
            try:
                return file.read(longest + 1)
            except OSError as error:
                path = getattr(self, _FIELDS[name])
                raise self.failure(f"cannot read the {what} '{path}' ({name}): {error.strerror}", name) from None


# Each setting naming a file, and the field of Settings that holds it.
_FIELDS = {KEY: "key", CERTIFICATE: "certificate", PKCS11_MODULE: "pkcs11_module", PASSWORD_FILE: "password_file"}


def _failure(text, names, cache, cached_names):
    """A failure saying TEXT about the settings NAMES, those of CACHED_NAMES from the CMake CACHE."""
    origins = ", ".join(_origin(name, cache if name in cached_names else None) for name in names)
    return Failure(f"{origins}: {text}")


def _origin(name, cache):
    """Where the setting NAME was set: the environment, or the CMake CACHE, with how to clear it there."""
    if cache is None:
        return f"{name} from the environment"
    folder = shlex.quote(os.path.dirname(cache) or ".")
    return f"{name} from the build's cache '{cache}' (`cmake -U {name} {folder}` clears it)"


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


def chosen(exported, cached, cache=None):
    """The settings to sign with, from the EXPORTED values and the CACHED ones, read from the CMake
    CACHE file; a setting that cannot work is refused here, before any program runs. A blank value
    counts as unset, wherever it is: CI gives an unset secret as an empty one, and a shell "$A $B"
    of two unset names as a space."""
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
    cached_names = frozenset(name for name in CACHED if name not in exported and name in cached)

    def failure(text, *names):
        return _failure(text, names, cache, cached_names)

    # libp11 would take a PIN written into the URI, which then shows on osslsigncode's command line;
    # anywhere in the setting, whatever comes before it, it is a PIN shown in a failure's line.
    # (signing.cmake refuses it too, as CMake configures.)
    if "pin-value=" in key.lower():
        raise failure(f"the PKCS#11 URI holds the PIN (pin-value): give it in {PASSWORD} or {PASSWORD_FILE}", KEY)
    # An "@" anywhere in a URL may end a user name or password, which osslsigncode would take from
    # its command line, where every process can read it; no timestamp authority needs one.
    # (signing.cmake refuses it too, as CMake configures.)
    timestamp_urls = tuple(setting(TIMESTAMP_URL).split())
    with_at = [url for url in timestamp_urls if "@" in url]
    if with_at:
        listed = ", ".join(f"'{without_credentials(url)}'" for url in with_at)
        raise failure(
            f"{TIMESTAMP_URL} names an authority with an '@' ({listed}), as a user name or password is given: "
            "no timestamp authority needs one, so name the authorities without them",
            TIMESTAMP_URL,
        )
    try:
        limit = timestamp_limit(setting(TIMESTAMP_TIMEOUT))
    except Failure as refused:
        raise failure(str(refused), TIMESTAMP_TIMEOUT) from None
    return Settings(
        key=key,
        certificate=setting(CERTIFICATE),
        pkcs11_module=setting(PKCS11_MODULE),
        password=password,
        password_file=password_file,
        timestamp_urls=timestamp_urls,
        timestamp_limit=limit,
        cache=cache,
        cached_names=cached_names,
    )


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


def is_pkcs12(contents):
    """Whether a key file holding CONTENTS is a PKCS#12 file, by its structure rather than its name:
    a PFX of version 3 whose content, which holds the keys and certificates, is PKCS#7 data or
    signed data."""
    try:
        pfx = pkcs12.Pfx.load(contents, strict=True)
        return pfx["version"].native == "v3" and pfx["auth_safe"]["content_type"].native in ("data", "signed_data")
    except (ValueError, TypeError, KeyError):
        return False
