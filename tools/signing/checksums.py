"""SHA256SUMS, the list of checksums beside the signed copy: its lines as sha256sum writes and reads
them, and the file kept as the publisher's own (a file of its own, with its owner, group and mode)
whenever a run writes it anew."""

import os
import re
import stat

from signing import Failure

NAME = "SHA256SUMS"
LONGEST = 1 << 26  # bytes: some hundreds of thousands of lines, far more than any release has
BYTE_ORDER_MARK = b"\xef\xbb\xbf"  # which an editor may put before the first line

# A line of sha256sum's output, or of its BSD form: the digest and the file it names. As sha256sum
# --check reads them, the digest and the name may be parted by any one blank and then a space or
# "*", or by one blank alone, as BSD's `sha256 -r` writes them.
LINE = re.compile(
    rb"\\?(?:(?P<digest>[0-9a-fA-F]{64})\s[ *]?(?P<name>.*)"
    rb"|SHA256 \((?P<tagged>.*)\) = (?P<tagged_digest>[0-9a-fA-F]{64}))"
)
# Leading "./" steps, "././" and ".//" too, which name the file in the folder itself all the same.
HERE = re.compile(rb"(?:\./+)+")


def line(digest, name):
    """The line for the file NAME, whose SHA-256 is DIGEST, as sha256sum writes it."""
    encoded = os.fsencode(name)
    if any(character in encoded for character in b"\\\n\r"):
        escaped = encoded.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r")
        return b"\\" + digest.encode() + b"  " + escaped + b"\n"
    return digest.encode() + b"  " + encoded + b"\n"


def parsed(text):
    """The digest (in lower case) and the unescaped name of the file the line TEXT is for, or None.
    A line written with a carriage return before its line feed, after a byte-order mark, or naming
    the file as ./NAME (or ././NAME), names it all the same."""
    text = text.removeprefix(BYTE_ORDER_MARK).removesuffix(b"\n").removesuffix(b"\r")
    match = LINE.fullmatch(text)
    if not match:
        return None
    name = match["name"] if match["name"] is not None else match["tagged"]
    if text.startswith(b"\\"):
        name = re.sub(rb"\\(.)", lambda escape: {b"n": b"\n", b"r": b"\r"}.get(escape[1], escape[1]), name)
    digest = match["digest"] or match["tagged_digest"]
    here = HERE.match(name)
    return digest.decode().lower(), name[here.end() :] if here else name


def merged(existing, name, new_line):
    """The contents EXISTING with the lines for the file NAME replaced by NEW_LINE, where the first
    of them was, or removed for None; every other line stays as it was."""
    kept = []
    replaced = False
    for each in re.findall(rb"[^\n]*\n|[^\n]+\Z", existing):
        named = parsed(each)
        if named is None or named[1] != name:
            kept.append(each)
        elif new_line is not None and not replaced:
            kept.append(new_line)
            replaced = True
    if new_line is not None and not replaced:
        if kept and not kept[-1].endswith(b"\n"):
            kept[-1] += b"\n"
        kept.append(new_line)
    return b"".join(kept)


def check_own_file(path):
    """That SHA256SUMS at PATH, if there, is a file of its own: not a FIFO to hang on, nor a link
    whose target a new SHA256SUMS would leave behind, nor one of several names of a file, the
    others of which would keep stale lines. Returns its status, or None without the file."""
    try:
        status = os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as error:
        raise Failure(f"cannot look at '{path}': {error.strerror}") from None
    if not stat.S_ISREG(status.st_mode):
        raise Failure(f"'{path}' is not a regular file: give the checksums a file of their own")
    if status.st_nlink > 1:
        raise Failure(
            f"'{path}' has other names (hard links), which would keep its old lines: "
            "give the checksums a file of their own"
        )
    return status


def read(folder):
    """SHA256SUMS in FOLDER: its contents and status; without the file, nothing and None."""
    path = os.path.join(folder, NAME)
    try:
        contents, status = read_regular(path, LONGEST)
    except FileNotFoundError:
        return b"", None
    except OSError as error:
        raise Failure(f"cannot read '{path}': {error.strerror}") from None
    if contents is None:
        raise Failure(f"'{path}' is not a regular file: give the checksums a file of their own")
    if len(contents) > LONGEST:
        raise Failure(f"'{path}' is larger than any list of checksums")
    return contents, status


def write(path, contents, like):
    """CONTENTS written to the new file PATH and flushed to its disk, with the owner, group and mode
    of the status LIKE, where there is one: the owner and group as far as this process may give
    them (root may; another user may give a group of its own), or else its own."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    with os.fdopen(descriptor, "wb") as file:
        if like is not None:
            for owner, group in ((like.st_uid, like.st_gid), (-1, like.st_gid)):
                try:
                    os.fchown(descriptor, owner, group)
                    break
                except PermissionError:
                    pass
            os.fchmod(descriptor, stat.S_IMODE(like.st_mode))  # after fchown, which may clear some bits
        file.write(contents)
        file.flush()
        os.fsync(descriptor)


def read_regular(path, longest):
    """Up to one byte more than LONGEST of the regular file PATH, read without following a link or
    waiting on a FIFO's writer, and its status; None for the contents of anything else there."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    with os.fdopen(descriptor, "rb") as file:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            return None, status
        return file.read(longest + 1), status
