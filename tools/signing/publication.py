"""Publishing a signed copy into the output folder, whole or nothing, as docs/signing.md's "Whole
or nothing" tells publishers. Its invariant, which every change here must keep:

A run publishes by two renames, made only once every check has passed: the signed copy over the
output path, then SHA256SUMS with the copy's line. Until both stand, whatever stops the run leaves
the output folder as it was, but for what would pass for this run's output: an earlier signed copy
at the output path and its lines in SHA256SUMS, which it withdraws; never the exe being signed, nor
any other file or line. Everything the run makes is in a work folder of its own inside the output
folder, marked as the step's, and removed as the run ends, its mark last: a work folder that cannot
be removed keeps its mark, so that the next run into the folder by the same user knows it as the
step's and removes it, as it does one killed before its mark was whole or once it had gone, known by
its name and by holding nothing else; another user's is never taken for one. A run killed between
the two renames leaves in its work folder a record of the copy it moved, the copy's line of
SHA256SUMS, written before the first rename; the next run into the folder by the same user adds that
line to SHA256SUMS as it stands by then, once it has checked that the output holds that very copy.
Nothing else a killed run left, such as a SHA256SUMS it had prepared, is ever installed."""

import hashlib
import os
import re
import shutil
import stat
import tempfile
from contextlib import contextmanager, suppress

from signing import Failure, authenticode, checksums, destination, folder_lock, stopping

WORK_PREFIX = ".sign-windows-exe."
MARK = "made-by-sign-windows-exe"
MARK_TEXT = b"A work folder of tools/sign-windows-exe, removed by its next run into this folder.\n"
REPLACED = "replaced"  # in the work folder: what stood at the output, until the run has published
PUBLISHING = "publishing"  # in the work folder: the record of the copy being moved into place
# The name of a work folder as the run makes it (tempfile.mkdtemp's eight letters after the prefix).
WORK_NAME = re.compile(re.escape(WORK_PREFIX) + "[a-z0-9_]{8}")
LONGEST_RECORD = 1024  # bytes: a line of SHA256SUMS for a file name of at most 255 bytes, escaped


class Publication:
    def __init__(self, exe, output):
        """Refuses, touching nothing, an EXE that is not a Windows program, and an OUTPUT path that
        cannot take its signed copy without losing what stands there."""
        self.exe = exe
        self.output = output
        self.standing = destination.judge(exe, output)
        self.folder = self.standing.folder
        self.work = None
        self.placed = False  # whether the signed copy stands at the output
        self.published = False
        self.not_withdrawn = None  # why an earlier signed copy could not be withdrawn, if it could not

    @contextmanager
    def underway(self):
        """The output folder, held by this run alone and judged again now that it is, with a work
        folder of its own in it (self.work). Unless the run publishes, everything it would have
        published is withdrawn."""
        with folder_lock.taken(self.folder):
            self.standing = destination.judge(self.exe, self.output)
            try:
                finish_killed_runs(self.folder)
                self.work = _make_work_folder(self.folder)
                yield self.work
            except BaseException:
                if not self.published:
                    self._withdraw()
                raise
            finally:
                if self.work:
                    with suppress(OSError):  # it keeps its mark: the next run removes it
                        remove_work_folder(self.work)

    def publish(self, signed):
        """Moves the checked copy SIGNED into place, then SHA256SUMS with its line: once both stand,
        the run has published."""
        try:
            with open(signed, "rb") as file:
                digest = hashlib.file_digest(file, "sha256").hexdigest()
                os.fsync(file.fileno())
        except OSError as error:  # the disk failing: fsync names no file
            raise Failure(f"cannot write the signed copy into '{self.folder}': {error.strerror}") from None
        copy_line = checksums.line(digest, self.standing.name)
        existing, sums_status = checksums.read(self.folder)
        prepared = self._prepared_sums(
            checksums.merged(existing, os.fsencode(self.standing.name), copy_line), sums_status
        )
        try:
            if os.path.exists(self.output):  # the file it replaces keeps its mode: the exe signed in place
                os.chmod(signed, stat.S_IMODE(os.stat(self.output).st_mode))
        except OSError as error:
            raise Failure(f"cannot move the signed copy into '{self.folder}': {error.strerror}") from None
        if os.path.lexists(self.output):  # kept until the run has published, to be put back
            _keep(self.output, os.path.join(self.work, REPLACED))
        try:
            checksums.write(os.path.join(self.work, PUBLISHING), copy_line, None)
        except OSError as error:
            raise Failure(f"cannot write into the output folder '{self.folder}': {error.strerror}") from None
        stopping.check()  # the last moment a signal still ends the run with nothing published
        try:
            os.replace(signed, self.output)
        except OSError as error:
            raise Failure(f"cannot move the signed copy into '{self.folder}': {error.strerror}") from None
        self.placed = True
        try:
            os.replace(prepared, self.standing.sums)
        except OSError as error:
            raise Failure(f"cannot move {checksums.NAME} into '{self.folder}': {error.strerror}") from None
        self.published = True
        try:
            _sync_folder(self.folder)
        except OSError:
            pass  # published all the same: the renames stand, if not yet on the disk

    def _withdraw(self):
        """Puts back what stood at the output path if the signed copy took its place; then removes
        an earlier signed copy there and the lines for the copy in SHA256SUMS, unless a file the run
        must keep stands there. As far as it can: what the publisher needs to read first is the
        cause of the failure, and then, if it could not be withdrawn, that the earlier copy stays."""
        standing = self.standing
        try:
            if self.placed:
                replaced = os.path.join(self.work, REPLACED)
                if os.path.lexists(replaced):
                    os.replace(replaced, self.output)
                else:
                    os.unlink(self.output)
            if standing.in_place:
                return
            if standing.earlier_copy:
                os.unlink(self.output)
            if os.path.exists(self.output):  # a Windows program of the publisher's, and its lines
                return
            existing, sums_status = checksums.read(self.folder)
            withdrawn = checksums.merged(existing, os.fsencode(standing.name), None)
            if not withdrawn and withdrawn != existing:
                os.unlink(standing.sums)
            elif withdrawn != existing and self.work:
                os.replace(self._prepared_sums(withdrawn, sums_status), standing.sums)
        except OSError as error:
            if standing.earlier_copy or self.placed:
                self.not_withdrawn = f"the earlier signed copy at '{self.output}' stays: {error.strerror}"
        except Failure as failure:
            if standing.earlier_copy or self.placed:
                self.not_withdrawn = f"the earlier signed copy's line in {checksums.NAME} stays: {failure}"

    def _prepared_sums(self, contents, like):
        """SHA256SUMS with CONTENTS, written into the work folder as the one at the output is (LIKE,
        its status, if there is one): its path."""
        path = os.path.join(self.work, checksums.NAME)
        try:
            with suppress(FileNotFoundError):
                os.unlink(path)
            checksums.write(path, contents, like)
        except OSError as error:
            raise Failure(f"cannot write '{self.standing.sums}': {error.strerror}") from None
        return path


def finish_killed_runs(folder):
    """Removes the work folders in FOLDER of runs that were killed, each found by its mark, never
    by its name alone, and only this user's: in a folder others may write into, such as /tmp, a
    folder of another user's that looks like one is theirs, and its record no run of this one's.
    First it finishes the publication of one killed between its two renames."""
    with os.scandir(folder) as entries:
        own = [entry for entry in entries if entry.name.startswith(WORK_PREFIX) and _own_folder(entry)]
    for entry in own:
        try:
            if _unfinished(entry):
                remove_work_folder(entry.path)
            elif _marked(entry.path):
                recorded = _recorded_copy(folder, entry.path)
                if recorded is not None:
                    _empty(entry.path, keep=(MARK, PUBLISHING))  # the record goes last but for the mark
                    _add_line(folder, entry.path, *recorded)
                remove_work_folder(entry.path)
        except OSError as error:
            raise Failure(f"cannot remove '{entry.path}', left by a run that was killed: {error.strerror}") from None


def _recorded_copy(folder, work):
    """The name and SHA256SUMS line of the signed copy that the killed run's WORK folder records
    as moved into FOLDER, if the record can be trusted: one line naming a file in FOLDER itself
    that is a signed Windows program whose digest is the one recorded. Otherwise None."""
    record = _read_small(os.path.join(work, PUBLISHING), LONGEST_RECORD)
    if not record or record.count(b"\n") != 1 or not record.endswith(b"\n"):
        return None
    recorded = checksums.parsed(record)
    if recorded is None:
        return None
    digest, name = recorded
    if name in (b"", b".", b"..") or b"/" in name or b"\0" in name:
        return None
    try:
        descriptor = os.open(os.path.join(folder, os.fsdecode(name)), os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    except OSError:
        return None
    with os.fdopen(descriptor, "rb") as copy:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return None
        if not authenticode.is_windows_program(copy) or not authenticode.carries_signature(copy):
            return None
        copy.seek(0)
        if hashlib.file_digest(copy, "sha256").hexdigest() != digest:
            return None
    return name, checksums.line(digest, os.fsdecode(name))


def _add_line(folder, work, name, copy_line):
    """COPY_LINE merged into SHA256SUMS in FOLDER as it stands now, prepared in the killed run's
    WORK folder."""
    existing, sums_status = checksums.read(folder)
    merged = checksums.merged(existing, name, copy_line)
    if merged != existing:
        prepared = os.path.join(work, checksums.NAME)
        checksums.write(prepared, merged, sums_status)
        os.replace(prepared, os.path.join(folder, checksums.NAME))


def remove_work_folder(work):
    """Removes the work folder WORK, its mark last. One that cannot be removed keeps its mark,
    written back if it went already, so that the next run still knows the folder as the step's."""
    _empty(work, keep=(MARK,))
    with suppress(FileNotFoundError):
        os.unlink(os.path.join(work, MARK))
    try:
        os.rmdir(work)
    except OSError:
        with suppress(OSError):
            _write_mark(work)
        raise


def _empty(folder, keep):
    """Removes everything in FOLDER but the entries named in KEEP."""
    with os.scandir(folder) as entries:
        removed = [(entry.path, entry.is_dir(follow_symlinks=False)) for entry in entries if entry.name not in keep]
    for path, is_folder in removed:
        if is_folder:
            shutil.rmtree(path)
        else:
            os.unlink(path)


def _make_work_folder(folder):
    try:
        work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=folder)
    except OSError as error:
        raise Failure(f"cannot write into the output folder '{folder}': {error.strerror}") from None
    try:
        _write_mark(work)
    except OSError as error:
        with suppress(OSError):
            remove_work_folder(work)
        raise Failure(f"cannot write into the output folder '{folder}': {error.strerror}") from None
    return work


def _write_mark(work):
    path = os.path.join(work, MARK)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
    with os.fdopen(descriptor, "wb") as mark:
        mark.write(MARK_TEXT)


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


def _read_small(path, longest):
    """The contents of the step's own small file at PATH, up to one byte more than LONGEST, or
    None: never a FIFO's, nor a link's."""
    try:
        return checksums.read_regular(path, longest)[0]
    except OSError:
        return None


def _own_folder(entry):
    """Whether the folder ENTRY is a folder, not a link to one, made by this process's user."""
    try:
        return entry.is_dir(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_uid == os.geteuid()
    except OSError:
        return False


def _unfinished(entry):
    """Whether the folder ENTRY is a work folder of a run killed before its mark was whole, or once
    its mark went but before the folder did: by its name as the run makes it, then empty, or holding
    no more than the start of its mark. Another folder of that name keeps something of its own."""
    if not WORK_NAME.fullmatch(entry.name):
        return False
    try:
        names = os.listdir(entry.path)
    except OSError:
        return False
    if not names:
        return True
    mark = _read_small(os.path.join(entry.path, MARK), len(MARK_TEXT))
    return names == [MARK] and mark is not None and len(mark) < len(MARK_TEXT) and MARK_TEXT.startswith(mark)


def _marked(folder):
    return _read_small(os.path.join(folder, MARK), len(MARK_TEXT)) == MARK_TEXT


def _sync_folder(folder):
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
