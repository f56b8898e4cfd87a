"""The signals that stop a run: Ctrl-C, a CI cancellation, a closed terminal.

The first one ends the run, and the others are ignored from then on. It interrupts the run at once
while the run waits (on osslsigncode, a timestamp authority, another run's lock, a person) or has
touched nothing yet; anywhere else it is held until the run next waits or checks for it, so that
it never cuts short a clean-up or a publication half made. Once the run has published, nothing
checks for it any more: what was published stays published, and the run says so.

This module imports nothing slow, so that the step can take the signals before its imports."""

import signal
from contextlib import contextmanager

STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_received = None  # the signal that stopped the run
_at_once = True  # whether it ends the run where it lands: until the run starts touching files


class Interrupted(BaseException):
    """A signal that stops the run; not an Exception, so that nothing takes it for a failure it
    may handle."""

    @property
    def signal_name(self):
        return signal.Signals(self.args[0]).name

    @property
    def status(self):
        return 128 + self.args[0]


def take_signals():
    """Takes the stopping signals, but those the run was started ignoring, as nohup and a shell's
    background jobs start it: they were meant never to stop it."""
    for each in STOPPING_SIGNALS:
        if signal.getsignal(each) != signal.SIG_IGN:
            signal.signal(each, _stop)


def _stop(number, frame):
    global _received
    if _received is not None:  # one already delivered before it could be ignored
        return
    _received = number
    for each in STOPPING_SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    if _at_once:
        raise Interrupted(number)


def settle():
    """The run's outcome is settled: from now on the stopping signals are ignored, not left to their
    default action, which would end the process by the signal as it exits."""
    for each in STOPPING_SIGNALS:
        signal.signal(each, signal.SIG_IGN)


def hold():
    """From now on a signal is held until the run waits or checks for it."""
    global _at_once
    _at_once = False


def check():
    """Ends the run here if a signal came while it was held."""
    if _received is not None:
        raise Interrupted(_received)


@contextmanager
def waiting():
    """A wait that a signal ends at once; it holds nothing that would be left half done."""
    global _at_once
    check()
    was = _at_once
    _at_once = True
    try:
        yield
    finally:
        _at_once = was
