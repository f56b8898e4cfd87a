"""The signals that stop a run: Ctrl-C, a CI cancellation, a closed terminal (docs/signing.md,
"Stopping").

The first one ends the run; any after it are dropped. Where it lands decides when:
- until the run takes the output folder, it ends the run where it lands: nothing is touched yet;
- inside held(), around what must not be cut short (taking the folder, a clean-up, a publication
  half made), it is held until the run next waits or checks for it (check());
- inside waiting(), around a wait (on osslsigncode, a timestamp authority, another run's lock, a
  person), it ends the wait at once; a wait starts by acting on one held already;
- once the run's outcome is settled (settle()): once it has published, or is about to say why it
  did not, it is only noted; it makes the exit status of a run that did not publish the signal's,
  128 + its number, and the line the run says stays its one line, written whole.

The run's handler stays in place after the first signal, dropping the others: unlike an ignored
signal, a handled one is back at its default in a program the run starts, so that osslsigncode can
be stopped at once. A signal the run was started ignoring (by nohup, say) stays ignored, in it and
in the programs it starts.

This module imports nothing slow, so that the step can take the signals before its imports."""

import signal
from contextlib import contextmanager

STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_taken = ()  # the signals the run took: those it was not started ignoring
_received = None  # the signal that stopped the run
_at_once = True  # whether it ends the run where it lands
_settled = False  # whether the run's outcome is settled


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
    global _taken
    _taken = tuple(each for each in STOPPING_SIGNALS if signal.getsignal(each) != signal.SIG_IGN)
    for each in _taken:
        signal.signal(each, _stop)


def _stop(number, frame):
    global _received
    if _received is not None:  # the run is ending already
        return
    _received = number
    if _at_once and not _settled:
        raise Interrupted(number)


@contextmanager
def held():
    """What must not be cut short: a signal that lands in it is held until the run waits or checks."""
    global _at_once
    was = _at_once
    _at_once = False
    try:
        yield
    finally:
        _at_once = was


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


def check():
    """Ends the run here if a signal came while it was held."""
    if _received is not None and not _settled:
        raise Interrupted(_received)


def settle():
    """The run's outcome is settled: from now on a signal only comes to be noted, for status()."""
    global _settled
    _settled = True


def status(outcome, published):
    """The exit status of a run whose outcome is OUTCOME: a signal's, if one came before the run
    published, or if it did not, before its line was written."""
    return 128 + _received if _received is not None and not published else outcome


def exiting():
    """The step exits with its status decided: the stopping signals are ignored from now on, rather
    than left to their default as the interpreter ends, which would end the process by the signal."""
    for each in _taken:
        signal.signal(each, signal.SIG_IGN)
