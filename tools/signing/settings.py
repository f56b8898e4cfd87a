"""The signing settings. Each is read as the step runs: from the environment where it is set and
not empty (CI gives an unset secret as an empty one), or else from the build's CMake cache, which
holds what was given to CMake with -D. The password or PIN comes from the environment only."""

import os
import re
from dataclasses import dataclass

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

# A URL's user name and password: after its scheme and "//", or at its start when it has none
# (user:password@host/path, which OpenSSL's HTTP client takes too).
URL_CREDENTIALS = re.compile(r"^((?:[A-Za-z][A-Za-z0-9+.-]*:)?//)?[^/?#@]*@")
# The same within any text, where only a URL with a scheme can be told from an e-mail address.
CREDENTIALS_IN_TEXT = re.compile(r"\b([A-Za-z][A-Za-z0-9+.-]*://)[^/?#@\s']*@")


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
    def form(self):
        """How the key is held: "token" (a PKCS#11 URI), "pkcs12" (a .p12 or .pfx file) or "pem"."""
        if self.key.lower().startswith("pkcs11:"):
            return "token"
        if self.key.lower().endswith((".p12", ".pfx")):
            return "pkcs12"
        return "pem"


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
    is refused here, before any program runs."""

    def setting(name):
        return exported.get(name) or cached.get(name, "")

    key = setting(KEY)
    if not key:
        raise Failure(f"no key: set {KEY} to a PEM key file, a PKCS#12 file or a PKCS#11 URI")
    password = os.fsencode(exported[PASSWORD]) if exported.get(PASSWORD) else None
    # The password comes as a pair: either setting in the environment replaces a cached file.
    if password or exported.get(PASSWORD_FILE):
        password_file = exported.get(PASSWORD_FILE, "")
    else:
        password_file = cached.get(PASSWORD_FILE, "")
    if password and password_file:
        raise Failure(f"both {PASSWORD} and {PASSWORD_FILE} are set: give the password one way")
    # libp11 would take a PIN written into the URI, which then shows on osslsigncode's command line.
    if key.lower().startswith("pkcs11:") and "pin-value=" in key.lower():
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
    with_credentials = [url for url in settings.timestamp_urls if URL_CREDENTIALS.match(url)]
    if with_credentials:
        listed = ", ".join(f"'{without_credentials(url)}'" for url in with_credentials)
        raise Failure(
            f"{TIMESTAMP_URL} gives a user name or password in {listed}, which osslsigncode cannot send "
            "to a timestamp authority: name the authority without them"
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
    """URL without the user name and password written into it."""
    return URL_CREDENTIALS.sub(r"\1", url, count=1)


def text_without_credentials(text):
    """TEXT without the user name and password of any URL in it that has a scheme."""
    return CREDENTIALS_IN_TEXT.sub(r"\1", text)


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


def read_file(path, what, setting):
    """The contents of the file PATH that SETTING names."""
    with _open_file(path, what, setting) as file:
        return file.read()
