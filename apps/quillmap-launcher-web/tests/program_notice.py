"""The line the program writes, read from the program's own source (src/notice.h), for the Python
tests that run a program built from it: every copy they build, sign or run must write these bytes.
The C++ process tests keep their own statement of the line, which catches a change to the source."""

import os
import re


def program_line(source):
    """The line, as bytes, that the header in the source tree SOURCE defines."""
    with open(os.path.join(source, "apps/quillmap-launcher-web/src/notice.h")) as header:
        (line,) = re.findall(r'#define LAUNCHER_BROWSER_BUILD_NOTICE\s*\\\n\s*"(.*)\\n"', header.read())
    return line.encode() + b"\n"
