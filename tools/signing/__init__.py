"""The parts of tools/sign-windows-exe, which signs the Windows exe for release: the run as a whole
(step), its settings (settings), osslsigncode's runs and what its messages mean (osslsigncode),
the checks of a signed copy (authenticode), what stands at the output path (destination), the
output folder's lock (folder_lock), publishing into it whole or nothing (publication), SHA256SUMS
beside the copy (checksums), and the signals that stop a run (stopping)."""

import os
import re
import sys

# A URL with a scheme up to its last "@", where a user name or password would end. No timestamp
# authority needs one, so none is shown, whatever it holds ("/", "#" and "?" included).
URL_BEFORE_AT = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://[^\s'\"]*@")
# Control characters, C0 and C1 (U+009B, say, is a terminal's CSI as much as ESC [ is), and the marks
# that turn the direction of the text that follows, which would make a line read otherwise than it is.
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u200e\u200f\u202a-\u202e\u2066-\u2069]")


class Failure(Exception):
    """Why the step cannot go on, in the publisher's words: it becomes the step's one line."""


def _escaped(character):
    number = ord(character[0])
    return f"\\x{number:02x}" if number < 0x100 else f"\\u{number:04x}"


def say(text):
    """One line to the publisher, showing no URL's text before an "@", nor any control character or
    mark that turns the text's direction (an authority's answer may hold a terminal's escapes).
    Written straight to the stream, whole: when it cannot take the line, as when it is full, nothing
    else can be done about it, and the run's outcome stays what it was."""
    line = URL_BEFORE_AT.sub("...@", " ".join(text.splitlines()))
    line = CONTROL.sub(_escaped, line)
    data = f"sign: {line}\n".encode(getattr(sys.stderr, "encoding", None) or "utf-8", "backslashreplace")
    try:
        while data and (written := os.write(2, data)):
            data = data[written:]
    except OSError:
        pass
