"""The output folder, held by one run at a time: runs into one folder take turns, under a lock on the
folder itself, for up to ten minutes. The folder, and any above it, is made where it is missing;
those made are removed again as the run lets go of it, if they are empty: a run that published
nothing left nothing of its own in them."""

import fcntl
import os
import time
from contextlib import contextmanager

from signing import Failure, say, stopping

LIMIT = 600  # seconds to wait for another run into the same folder
NOTICE_AFTER = 5  # seconds of waiting before saying so: a short wait is not worth a line
POLL = 0.2  # seconds between tries, each a wait that a signal ends at once


@contextmanager
def taken(folder):
    """FOLDER, made if missing and held by this run alone until the block ends."""
    made = []  # the folders this run made, the deepest first
    descriptor = None
    try:
        descriptor = _lock(folder, made)
        yield
    finally:
        for each in made:
            try:
                os.rmdir(each)
            except OSError:
                break
        if descriptor is not None:
            os.close(descriptor)


def _lock(folder, made):
    started = time.monotonic()
    said = False
    while True:
        _make(folder, made)
        try:
            descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        except OSError as error:
            raise Failure(f"cannot open the output folder '{folder}': {error.strerror}") from None
        try:
            while not _try_lock(descriptor):
                waited = time.monotonic() - started
                if waited >= LIMIT:
                    raise Failure(
                        f"another signing into '{folder}' ({_holder(descriptor)}) has gone on for {_duration(LIMIT)}; "
                        "try again once it ends"
                    )
                if waited >= NOTICE_AFTER and not said:
                    say(
                        f"waiting for another signing into '{folder}' ({_holder(descriptor)}) to end, "
                        f"for up to {_duration(LIMIT)}"
                    )
                    said = True
                with stopping.waiting():
                    time.sleep(POLL)
            # A run that failed removes the folder it made, and may have done so while this one
            # waited on it: then it is made again.
            if os.path.samestat(os.fstat(descriptor), os.stat(folder)):
                return descriptor
        except FileNotFoundError:
            pass
        except BaseException:
            os.close(descriptor)
            raise
        os.close(descriptor)


def _try_lock(descriptor):
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def _make(folder, made):
    """Makes FOLDER and any folder above it that is missing, noting in MADE each it made."""
    missing = []
    path = os.path.abspath(folder)
    while not os.path.lexists(path):
        missing.append(path)
        path = os.path.dirname(path)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise Failure(f"cannot make the output folder '{folder}': {error.strerror}") from None
    finally:
        made += [each for each in missing if each not in made and os.path.isdir(each)]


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


def _duration(seconds):
    return f"{seconds // 60} minutes" if seconds >= 120 else f"{seconds} seconds"
