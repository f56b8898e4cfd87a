"""What stands at the output path (docs/signing.md, "What the output may be"), which decides what
a run may do there: a path naming nothing yet,
the exe itself (signed in place), or a Windows program, which a good run replaces; of those, an
earlier signed copy is what a run that fails withdraws. Anything else, such as a key, a certificate
or a text file named by mistake, is refused, as are SHA256SUMS beside it that is not a file of its
own, and files there that this process may not replace. A run judges the output once before it
takes the output folder, so that a refusal touches nothing, and again once it holds the folder,
since another run may have published into it meanwhile."""

import os
import stat
from contextlib import contextmanager
from dataclasses import dataclass

from signing import Failure, authenticode, checksums

CAP_FOWNER = 3  # capabilities(7): may replace any user's file in a sticky folder


@dataclass(frozen=True)
class Standing:
    """What stands at the OUTPUT path, in FOLDER under NAME."""

    output: str
    folder: str
    name: str
    in_place: bool  # the exe itself, by its own path: signed in place, never removed
    earlier_copy: bool  # a signed copy, not through a link: it would pass for this run's if left

    @property
    def sums(self):
        return os.path.join(self.folder, checksums.NAME)


def judge(exe, output):
    """What stands at OUTPUT for a signed copy of EXE; refuses an EXE that is not a Windows program,
    and an OUTPUT that cannot take its signed copy without losing what stands there."""
    folder = os.path.dirname(output) or "."
    name = os.path.basename(output)
    if not name:
        raise Failure(f"the output '{output}' names a folder: give the signed copy's file name")
    if name == checksums.NAME:
        raise Failure(f"the output '{output}' is named as the checksums beside it: give the signed copy another name")
    exe_status = _check_exe(exe)
    sums = os.path.join(folder, checksums.NAME)
    if checksums.check_own_file(sums):
        # Read now, before anything is signed: one that cannot be read, or is larger than any list,
        # would fail the run only once a token's PIN and an authority had been spent on it.
        checksums.read(folder)
    try:
        status = os.stat(output)
    except (FileNotFoundError, NotADirectoryError):  # the folder is made, or fails to be, later
        status = None
    except OSError as error:
        raise Failure(f"cannot look at the output '{output}': {error.strerror}") from None
    # The exe itself, by its own path or another name (a link), is never removed: by its own path
    # it is signed in place; another name is replaced by the signed copy.
    in_place = status is not None and os.path.samestat(status, exe_status)
    earlier_copy = False
    if status is not None and not in_place:
        if stat.S_ISDIR(status.st_mode):
            raise Failure(f"the output '{output}' is a folder: give a file name for the signed copy in it")
        if not stat.S_ISREG(status.st_mode):
            raise Failure(f"the output '{output}' is not a regular file")
        with _opened(output, "the output") as file:
            if not authenticode.is_windows_program(file):
                raise Failure(
                    f"the output '{output}' is not a Windows program, which signing would replace: "
                    "give the signed copy a name of its own"
                )
            earlier_copy = not os.path.islink(output) and authenticode.carries_signature(file)
    _check_replaceable(sums)
    _check_replaceable(output)
    return Standing(output, folder, name, in_place, earlier_copy)


def _check_replaceable(path):
    """That this process may replace what stands at PATH by renaming another file over it. In a
    folder where each user may replace only their own files (sticky, as /tmp is), another user's
    file may be replaced only by the folder's owner or a process with CAP_FOWNER (rename(2)): found
    here, before anything is signed, rather than when the signed copy is half published."""
    try:
        status = os.lstat(path)
        folder = os.stat(os.path.dirname(path) or ".")
    except OSError:
        return  # nothing there yet, or nothing this process can look at: said when it is used
    if not folder.st_mode & stat.S_ISVTX or os.geteuid() in (status.st_uid, folder.st_uid) or _may_replace_any():
        return
    raise Failure(
        f"cannot replace '{path}': it is another user's, in a folder where each user may replace only their own "
        "files (sticky, as /tmp is)"
    )


def _may_replace_any():
    """Whether this process has CAP_FOWNER, as root has unless it was taken away."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) >> CAP_FOWNER & 1)
    except (OSError, ValueError):
        pass
    return os.geteuid() == 0


def _check_exe(exe):
    """That EXE is a Windows program in a regular file, not a stream to hang on: its status."""
    with _opened(exe, "the exe") as file:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode):
            raise Failure(f"the exe '{exe}' is not a regular file")
        if not authenticode.is_windows_program(file):
            raise Failure(f"the exe '{exe}' is not a Windows program")
    return status


@contextmanager
def _opened(path, what):
    """PATH opened for reading without waiting on a FIFO's writer; WHAT it is names it in a failure."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as error:
        raise Failure(f"cannot read {what} '{path}': {error.strerror}") from None
    with os.fdopen(descriptor, "rb") as file:
        try:
            yield file
        except OSError as error:
            raise Failure(f"cannot read {what} '{path}': {error.strerror}") from None
