"""The output folder a signed copy is published into, with SHA256SUMS beside it.

Runs into one folder take turns, under a lock on the folder itself. A run works in a folder of its
own inside it, marked as the step's, and moves the signed copy and then SHA256SUMS into place only
once every check has passed. Whatever stops it, it withdraws what would otherwise pass for this
run's output: the signed copy at the output path and its line in SHA256SUMS, never the exe being
signed, nor any other file or line. A work folder that a killed run left is found by its mark,
never by its name alone, and goes at the next run."""

import fcntl
import hashlib
import os
import re
import shutil
import signal
import stat
import tempfile
import time
from contextlib import contextmanager

from signing import Failure

# The signals a build meets when it is stopped: Ctrl-C, a CI cancellation, a closed terminal.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
SUMS = "SHA256SUMS"
WORK_PREFIX = ".sign-windows-exe."
MARK = "made-by-sign-windows-exe"
MARK_TEXT = b"A work folder of tools/sign-windows-exe, removed by its next run into this folder.\n"
LOCK_LIMIT = 600  # seconds to wait for another run into the same folder
LOCK_NOTICE_AFTER = 5  # seconds of waiting before saying so: a short wait is not worth a line
LOCK_POLL = 0.2

# A line of sha256sum's output, or of its BSD form, and the file it names.
SUMS_LINE = re.compile(rb"\\?(?:[0-9a-fA-F]{64} [ *](?P<name>.*)|SHA256 \((?P<tagged>.*)\) = [0-9a-fA-F]{64})")


class Release:
    def __init__(self, exe, output, say):
        """Refuses, touching nothing, an OUTPUT path that cannot take the signed copy of EXE; SAY
        tells the publisher something along the way."""
        self.output = output
        self.folder = os.path.dirname(output) or "."
        self.name = os.path.basename(output)
        self.say = say
        self.work = None
        if not self.name:
            raise Failure(f"the output '{output}' names a folder: give the signed copy's file name")
        if self.name == SUMS:
            raise Failure(
                f"the output '{output}' is named as the checksums beside it: give the signed copy another name"
            )
        try:
            with open(exe, "rb"):
                pass
        except OSError as error:
            raise Failure(f"cannot read the exe '{exe}': {error.strerror}") from None
        try:
            status = os.stat(output)
        except (FileNotFoundError, NotADirectoryError):  # the folder is made, or fails to be, later
            self.in_place = False
        except OSError as error:
            raise Failure(f"cannot look at the output '{output}': {error.strerror}") from None
        else:
            if os.path.isdir(output):
                raise Failure(f"the output '{output}' is a folder: give a file name for the signed copy in it")
            if not os.path.isfile(output):
                raise Failure(f"the output '{output}' is not a regular file")
            # The exe itself, by its own path, a link or another name: it is signed in place and never
            # removed.
            self.in_place = os.path.samestat(status, os.stat(exe))

    @contextmanager
    def underway(self):
        """The output folder, held by this run alone, with a work folder of its own in it (self.work).
        Unless the run publishes, everything it would have published is withdrawn."""
        descriptor = self._lock()
        try:
            self._remove_what_killed_runs_left()
            self._make_work_folder()
            yield self
        except BaseException:
            with _undisturbed():
                self._withdraw()
            raise
        finally:
            with _undisturbed():
                if self.work:
                    shutil.rmtree(self.work, ignore_errors=True)
                os.close(descriptor)

    def publish(self, signed):
        """Moves the checked copy SIGNED into place, then SHA256SUMS with its line."""
        with open(signed, "rb") as file:
            digest = hashlib.file_digest(file, "sha256").hexdigest()
            os.fsync(file.fileno())
        existing, mode = self._read_sums()
        sums = self._write_sums(merged_sums(existing, os.fsencode(self.name), sums_line(digest, self.name)), mode)
        try:
            if os.path.exists(self.output):  # the file it replaces keeps its mode: the exe signed in place
                os.chmod(signed, stat.S_IMODE(os.stat(self.output).st_mode))
            os.replace(signed, self.output)
            os.replace(sums, os.path.join(self.folder, SUMS))
            _sync_folder(self.folder)
        except OSError as error:
            raise Failure(f"cannot move the signed copy into '{self.folder}': {error.strerror}") from None

    def _lock(self):
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:
            raise Failure(f"cannot make the output folder '{self.folder}': {error.strerror}") from None
        try:
            descriptor = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
        except OSError as error:
            raise Failure(f"cannot open the output folder '{self.folder}': {error.strerror}") from None
        started = time.monotonic()
        said = False
        while True:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return descriptor
            except BlockingIOError:
                pass
            waited = time.monotonic() - started
            if waited >= LOCK_LIMIT:
                holder = _holder(descriptor)
                os.close(descriptor)
                raise Failure(
                    f"another signing into '{self.folder}' ({holder}) has gone on for {LOCK_LIMIT // 60} minutes; "
                    "try again once it ends"
                )
            if waited >= LOCK_NOTICE_AFTER and not said:
                self.say(
                    f"waiting for another signing into '{self.folder}' ({_holder(descriptor)}) to end, "
                    f"for up to {LOCK_LIMIT // 60} minutes"
                )
                said = True
            time.sleep(LOCK_POLL)

    def _remove_what_killed_runs_left(self):
        for entry in os.scandir(self.folder):
            if entry.name.startswith(WORK_PREFIX) and entry.is_dir(follow_symlinks=False) and _marked(entry.path):
                try:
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
        """Removes the signed copy at the output path and its line in SHA256SUMS, as far as it can:
        what the publisher needs to read is the cause of the failure, not this."""
        if self.in_place:
            return
        try:
            os.unlink(self.output)
        except OSError:
            pass
        try:
            existing, mode = self._read_sums()
            merged = merged_sums(existing, os.fsencode(self.name), None)
            if not merged and merged != existing:
                os.unlink(os.path.join(self.folder, SUMS))
            elif merged != existing and self.work:
                os.replace(self._write_sums(merged, mode), os.path.join(self.folder, SUMS))
        except (OSError, Failure):
            pass

    def _read_sums(self):
        """SHA256SUMS's contents and mode; without the file, nothing and no mode."""
        path = os.path.join(self.folder, SUMS)
        try:
            with open(path, "rb") as file:
                return file.read(), os.stat(file.fileno()).st_mode & 0o7777
        except FileNotFoundError:
            return b"", None
        except OSError as error:
            raise Failure(f"cannot read '{path}': {error.strerror}") from None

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
    """The name of the file LINE of SHA256SUMS is for, unescaped, or None."""
    match = SUMS_LINE.fullmatch(line)
    if not match:
        return None
    name = match["name"] if match["name"] is not None else match["tagged"]
    if line.startswith(b"\\"):
        name = re.sub(rb"\\(.)", lambda escape: {b"n": b"\n", b"r": b"\r"}.get(escape[1], escape[1]), name)
    return name


@contextmanager
def _undisturbed():
    """Holds back the signals that stop a run until what it does here is done: a run that is
    stopped while it cleans up would leave part of what it set out to remove."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def _marked(folder):
    try:
        with open(os.path.join(folder, MARK), "rb") as mark:
            return mark.read() == MARK_TEXT
    except OSError:
        return False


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
