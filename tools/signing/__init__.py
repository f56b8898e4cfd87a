"""The parts of tools/sign-windows-exe, which signs the Windows exe for release: the run as a whole
(step), its settings (settings), osslsigncode's runs and what its messages mean (osslsigncode),
the checks of a signed copy (authenticode), the output folder a signed copy is published into
(release), and the signals that stop a run (stopping)."""

import re
import sys

# A URL with a scheme up to its last "@", where a user name or password would end. No timestamp
# authority needs one, so none is shown, whatever it holds ("/", "#" and "?" included).
URL_BEFORE_AT = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://[^\s'\"]*@")


class Failure(Exception):
    """Why the step cannot go on, in the publisher's words: it becomes the step's one line."""


def say(text):
    """One line to the publisher, showing no URL's text before an "@"."""
    line = URL_BEFORE_AT.sub("...@", " ".join(text.splitlines()))
    print(f"sign: {line}", file=sys.stderr, flush=True)
