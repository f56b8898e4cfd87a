"""The output folder a signed copy is published into, with SHA256SUMS beside it.

What stands at the output path decides what a run may do there, before it touches anything: a
path naming nothing yet, the exe itself (signed in place), or a Windows program, which a good run
replaces. Anything else, such as a key, a certificate or a text file named by mistake, is refused.

Runs into one folder take turns, under a lock on the folder itself. A run works in a folder of its
own inside it, marked as the step's, and moves the signed copy and then SHA256SUMS into place only
once every check has passed. Whatever stops it before that, it leaves the output as it was, but for
what would pass for this run's output: an earlier signed copy at the output path and its lines in
SHA256SUMS, which it withdraws; never the exe being signed, nor any other file or line. It removes
the folders it made. A work folder that a killed run left is found by its mark, never by its name
alone, and goes at the next run."""

import fcntl
import hashlib
import os
import re
import shutil
import stat
import tempfile
import time
from contextlib import contextmanager

from signing import Failure, authenticode, say, stopping

SUMS = "SHA256SUMS"
WORK_PREFIX = ".sign-windows-exe."
MARK = "made-by-sign-windows-exe"
MARK_TEXT = b"A work folder of tools/sign-windows-exe, removed by its next run into this folder.\n"
REPLACED = "replaced"  # in the work folder: what stood at the output, until the run has published
# In the work folder while the copy and then SHA256SUMS move into place, naming the copy's file
# there: a run killed between the two moves leaves its publication for the next run to finish.
PUBLISHING = "publishing"
LONGEST_SUMS = 1 << 26  # bytes: some hundreds of thousands of lines, far more than any release has
LOCK_LIMIT = 600  # seconds to wait for another run into the same folder
LOCK_NOTICE_AFTER = 5  # seconds of waiting before saying so: a short wait is not worth a line
LOCK_POLL = 0.2

# A line of sha256sum's output, or of its BSD form, and the file it names.
SUMS_LINE = re.compile(rb"\\?(?:[0-9a-fA-F]{64} [ *](?P<name>.*)|SHA256 \((?P<tagged>.*)\) = [0-9a-fA-F]{64})")


class Release:
    def __init__(self, exe, output):
        """Refuses, touching nothing, an EXE that is not a Windows program, and an OUTPUT path that
        cannot take its signed copy without losing what stands there."""
        self.output = output
        self.folder = os.path.dirname(output) or "."
        self.name = os.path.basename(output)
        self.work = None
        self.made = []  # the folders this run made, the deepest first
        self.placed = False  # whether the signed copy stands at the output
        self.published = False
        self.not_withdrawn = None  # why an earlier signed copy could not be withdrawn, if it could not
        if not self.name:
            raise Failure(f"the output '{output}' names a folder: give the signed copy's file name")
        if self.name == SUMS:
            raise Failure(
                f"the output '{output}' is named as the checksums beside it: give the signed copy another name"
            )
        exe_status = _check_exe(exe)
        _check_sums(os.path.join(self.folder, SUMS))
        try:
            status = os.stat(output)
        except (FileNotFoundError, NotADirectoryError):  # the folder is made, or fails to be, later
            status = None
        except OSError as error:
            raise Failure(f"cannot look at the output '{output}': {error.strerror}") from None
        # The exe itself, by its own path or another name (a link), is never removed: by its own path
        # it is signed in place; another name is replaced by the signed copy.
        self.in_place = status is not None and os.path.samestat(status, exe_status)
        # A signed copy at the output, not through a link, passes for this run's if left.
        self.earlier_copy = False
        if status is not None and not self.in_place:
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
                self.earlier_copy = not os.path.islink(output) and authenticode.carries_signature(file)

    @contextmanager
    def underway(self):
        """The output folder, held by this run alone, with a work folder of its own in it (self.work).
        Unless the run publishes, everything it would have published is withdrawn. From here on a
        signal that stops the run is held until the run waits or checks for it."""
        stopping.hold()
        try:
            descriptor = self._lock()
        except BaseException:
            self._remove_folders_made()
            raise
        try:
            self._remove_what_killed_runs_left()
            self._make_work_folder()
            yield self
        except BaseException:
            if not self.published:
                self._withdraw()
            raise
        finally:
            if self.work:
                shutil.rmtree(self.work, ignore_errors=True)
            if not self.published:
                self._remove_folders_made()
            os.close(descriptor)

    def publish(self, signed):
        """Moves the checked copy SIGNED into place, then SHA256SUMS with its line: once both stand,
        the run has published, and nothing it meets after that changes it."""
        with open(signed, "rb") as file:
            digest = hashlib.file_digest(file, "sha256").hexdigest()
            os.fsync(file.fileno())
        existing, mode = self._read_sums()
        sums = self._write_sums(merged_sums(existing, os.fsencode(self.name), sums_line(digest, self.name)), mode)
        try:
            if os.path.exists(self.output):  # the file it replaces keeps its mode: the exe signed in place
                os.chmod(signed, stat.S_IMODE(os.stat(self.output).st_mode))
        except OSError as error:
            raise Failure(f"cannot move the signed copy into '{self.folder}': {error.strerror}") from None
        if os.path.lexists(self.output):  # kept until the run has published, to be put back
            _keep(self.output, os.path.join(self.work, REPLACED))
        try:
            with open(os.path.join(self.work, PUBLISHING), "w") as record:
                record.write(os.path.basename(signed))
        except OSError as error:
            raise Failure(f"cannot write into the output folder '{self.folder}': {error.strerror}") from None
        stopping.check()  # the last moment a signal still ends the run with nothing published
        try:
            os.replace(signed, self.output)
            self.placed = True
            os.replace(sums, os.path.join(self.folder, SUMS))
        except OSError as error:
            raise Failure(f"cannot move the signed copy into '{self.folder}': {error.strerror}") from None
        self.published = True
        try:
            _sync_folder(self.folder)
        except OSError:
            pass  # published all the same: the renames stand, if not yet on the disk

    def _lock(self):
        started = time.monotonic()
        said = False
        while True:
            self._make_folder()
            try:
                descriptor = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
            except OSError as error:
                raise Failure(f"cannot open the output folder '{self.folder}': {error.strerror}") from None
            while True:
                try:
                    fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    pass
                waited = time.monotonic() - started
                if waited >= LOCK_LIMIT:
                    holder = _holder(descriptor)
                    os.close(descriptor)
                    raise Failure(
                        f"another signing into '{self.folder}' ({holder}) has gone on for {_duration(LOCK_LIMIT)}; "
                        "try again once it ends"
                    )
                if waited >= LOCK_NOTICE_AFTER and not said:
                    say(
                        f"waiting for another signing into '{self.folder}' ({_holder(descriptor)}) to end, "
                        f"for up to {_duration(LOCK_LIMIT)}"
                    )
                    said = True
                with stopping.waiting():
                    time.sleep(LOCK_POLL)
            # A run that failed removes the folder it made, and may have done so while this one
            # waited on it: then it is made again.
            try:
                if os.path.samestat(os.fstat(descriptor), os.stat(self.folder)):
                    return descriptor
            except FileNotFoundError:
                pass
            os.close(descriptor)

    def _make_folder(self):
        """Makes the output folder and any folder above it that is missing, noting each it made."""
        missing = []
        folder = os.path.abspath(self.folder)
        while not os.path.lexists(folder):
            missing.append(folder)
            folder = os.path.dirname(folder)
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:
            raise Failure(f"cannot make the output folder '{self.folder}': {error.strerror}") from None
        finally:
            self.made += [folder for folder in missing if folder not in self.made and os.path.isdir(folder)]

    def _remove_what_killed_runs_left(self):
        """Removes the work folders of runs that were killed, first finishing the publication of one
        killed between moving its copy into place and moving SHA256SUMS after it: its copy, checked
        in full, stands at the output, and SHA256SUMS must say so."""
        for entry in os.scandir(self.folder):
            if entry.name.startswith(WORK_PREFIX) and entry.is_dir(follow_symlinks=False) and _marked(entry.path):
                try:
                    copy = _read_small(os.path.join(entry.path, PUBLISHING))
                    sums = os.path.join(entry.path, SUMS)
                    if copy and not os.path.lexists(os.path.join(entry.path, os.fsdecode(copy))):
                        if os.path.lexists(sums):
                            os.replace(sums, os.path.join(self.folder, SUMS))
                    shutil.rmtree(entry.path)
                except OSError as error:
                    raise Failure(
                        f"cannot remove '{entry.path}', left by a run that was killed: {error.strerror}"
                    ) from None

    def _make_work_folder(self):
        try:
            self.work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=self.folder)
            with open(os.path.join(self.work, MARK), "wb") as mark:
                mark.write(MARK_TEXT)
        except OSError as error:
            raise Failure(f"cannot write into the output folder '{self.folder}': {error.strerror}") from None

    def _withdraw(self):
        """Puts back what stood at the output path if the signed copy took its place; then removes
        an earlier signed copy there and the lines for the copy in SHA256SUMS, unless a file the run
        must keep stands there. As far as it can: what the publisher needs to read first is the
        cause of the failure, and then, if it could not be withdrawn, that the earlier copy stays."""
        try:
            if self.placed:
                replaced = os.path.join(self.work, REPLACED)
                if os.path.lexists(replaced):
                    os.replace(replaced, self.output)
                else:
                    os.unlink(self.output)
            if self.in_place:
                return
            if self.earlier_copy:
                os.unlink(self.output)
            if os.path.exists(self.output):  # a Windows program of the publisher's, and its lines
                return
            existing, mode = self._read_sums()
            merged = merged_sums(existing, os.fsencode(self.name), None)
            if not merged and merged != existing:
                os.unlink(os.path.join(self.folder, SUMS))
            elif merged != existing and self.work:
                os.replace(self._write_sums(merged, mode), os.path.join(self.folder, SUMS))
        except OSError as error:
            if self.earlier_copy or self.placed:
                self.not_withdrawn = f"the earlier signed copy at '{self.output}' stays: {error.strerror}"
        except Failure as failure:
            if self.earlier_copy or self.placed:
                self.not_withdrawn = f"the earlier signed copy's line in SHA256SUMS stays: {failure}"

    def _remove_folders_made(self):
        """Removes the folders this run made, as long as they are empty: only its own things were
        ever in them."""
        for folder in self.made:
            try:
                os.rmdir(folder)
            except OSError:
                break

    def _read_sums(self):
        """SHA256SUMS's contents and mode; without the file, nothing and no mode."""
        path = os.path.join(self.folder, SUMS)
        try:
            contents, status = _read_regular(path, LONGEST_SUMS)
        except FileNotFoundError:
            return b"", None
        except OSError as error:
            raise Failure(f"cannot read '{path}': {error.strerror}") from None
        if contents is None:
            raise Failure(f"'{path}' is not a regular file: give the checksums a file of their own")
        if len(contents) > LONGEST_SUMS:
            raise Failure(f"'{path}' is larger than any list of checksums")
        return contents, stat.S_IMODE(status.st_mode)

    def _write_sums(self, contents, mode):
        """SHA256SUMS with CONTENTS, and MODE where it had one, written into the work folder: its path."""
        path = os.path.join(self.work, SUMS)
        try:
            with open(path, "wb") as file:
                if mode is not None:
                    os.fchmod(file.fileno(), mode)
                file.write(contents)
                file.flush()
                os.fsync(file.fileno())
        except OSError as error:
            raise Failure(f"cannot write '{os.path.join(self.folder, SUMS)}': {error.strerror}") from None
        return path


def _check_sums(path):
    """That SHA256SUMS, if there, is a file of its own: not a FIFO to hang on, nor a link whose
    target a new SHA256SUMS would leave behind."""
    try:
        status = os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return
    except OSError as error:
        raise Failure(f"cannot look at '{path}': {error.strerror}") from None
    if not stat.S_ISREG(status.st_mode):
        raise Failure(f"'{path}' is not a regular file: give the checksums a file of their own")


def _keep(path, kept):
    """What stands at PATH, kept as KEPT too: a second name for it, or a copy where its file system
    keeps one name for each file."""
    try:
        os.link(path, kept, follow_symlinks=False)
    except OSError:
        try:
            shutil.copy2(path, kept, follow_symlinks=False)
        except OSError as error:
            raise Failure(
                f"cannot keep what stands at '{path}' until the copy is published: {error.strerror}"
            ) from None


def _read_small(path):
    """The contents of the step's own small file at PATH, or None: never a FIFO's, nor a link's."""
    try:
        return _read_regular(path, len(MARK_TEXT))[0]
    except OSError:
        return None


def _read_regular(path, longest):
    """Up to one byte more than LONGEST of the regular file PATH, read without following a link or
    waiting on a FIFO's writer, and its status; None for the contents of anything else there."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    with os.fdopen(descriptor, "rb") as file:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            return None, status
        return file.read(longest + 1), status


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


def _duration(seconds):
    return f"{seconds // 60} minutes" if seconds >= 120 else f"{seconds} seconds"


def sums_line(digest, name):
    """SHA256SUMS's line for the file NAME, whose SHA-256 is DIGEST, as sha256sum writes it."""
    encoded = os.fsencode(name)
    if any(character in encoded for character in b"\\\n\r"):
        escaped = encoded.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r")
        return b"\\" + digest.encode() + b"  " + escaped + b"\n"
    return digest.encode() + b"  " + encoded + b"\n"


def merged_sums(existing, name, line):
    """SHA256SUMS's contents EXISTING with the lines for the file NAME replaced by LINE, or removed
    for None; every other line stays as it was."""
    kept = []
    replaced = False
    for each in re.findall(rb"[^\n]*\n|[^\n]+\Z", existing):
        if _named_file(each.rstrip(b"\n")) != name:
            kept.append(each)
        elif line is not None and not replaced:
            kept.append(line)
            replaced = True
    if line is not None and not replaced:
        if kept and not kept[-1].endswith(b"\n"):
            kept[-1] += b"\n"
        kept.append(line)
    return b"".join(kept)


def _named_file(line):
    """The name of the file LINE of SHA256SUMS is for, unescaped, or None. A line written with a
    carriage return before its line feed, or naming the file as ./NAME, names it all the same."""
    line = line.removesuffix(b"\r")
    match = SUMS_LINE.fullmatch(line)
    if not match:
        return None
    name = match["name"] if match["name"] is not None else match["tagged"]
    if line.startswith(b"\\"):
        name = re.sub(rb"\\(.)", lambda escape: {b"n": b"\n", b"r": b"\r"}.get(escape[1], escape[1]), name)
    return name.removeprefix(b"./")


def _marked(folder):
    return _read_small(os.path.join(folder, MARK)) == MARK_TEXT


def _holder(descriptor):
    """Which process holds the lock on the folder open at DESCRIPTOR, as the kernel lists it."""
    status = os.fstat(descriptor)
    device = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    try:
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                if fields[1:2] == ["FLOCK"] and fields[5:6] == [device]:
                    return f"process {fields[4]}"
    except OSError:
        pass
    return "another process"


def _sync_folder(folder):
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
