"""The signals that stop a command, one contract for the front end and the runner: which
signals stop a command that changes the installation, the interrupts they raise, the
repeats that are ignored, and the exit status they give."""

import contextlib
import signal
import threading
import time

# Signals that end `tamsu version update` as Ctrl-C does: a closing terminal sends SIGHUP,
# `timeout` and service managers SIGTERM.
TERMINATING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)

# The signals that stop a running command line when their handler raises: Ctrl-C, and the
# terminating signals where the front end turns them into interrupts.
STOPPING_SIGNALS = (signal.SIGINT, *TERMINATING_SIGNALS)

# Seconds after an interrupt during which another one is taken for part of the same stop (a
# reflex double Ctrl-C, a kill sent twice) and ignored, so that it does not cut short what
# the first one started: putting back what the command removed.
REPEAT_WINDOW = 2.0


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised in the main thread where the signal found it, so that a
    command ends as it does on Ctrl-C; ``signum`` gives the exit status."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class _Interrupts:
    """The handler of the stopping signals while a command runs to its end, and when it last
    raised."""

    def __init__(self):
        self.last = None  # time.monotonic() of the last interrupt raised

    def __call__(self, signum, frame):
        now = time.monotonic()
        if self.last is not None and now - self.last < REPEAT_WINDOW:
            return
        self.last = now
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Terminated(signum)


_interrupts = _Interrupts()


def interrupted():
    """Whether the command running under ``signals_interrupt`` has been interrupted."""
    return _interrupts.last is not None


@contextlib.contextmanager
def signals_interrupt():
    """While the block runs, SIGINT raises ``KeyboardInterrupt`` and SIGTERM and SIGHUP
    raise ``Terminated``, except within ``REPEAT_WINDOW`` seconds of the last one raised;
    the previous handlers come back after it, and the command counts as not interrupted
    again. A signal that is ignored (``nohup``, a background job of a script) stays
    ignored, and a handler of the program's own stays in place."""
    previous = {}
    _interrupts.last = None
    if threading.current_thread() is threading.main_thread():
        for signum in STOPPING_SIGNALS:
            default = signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL
            if signal.getsignal(signum) == default:
                previous[signum] = signal.signal(signum, _interrupts)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        _interrupts.last = None


def interrupted_status(interrupt):
    """The exit status of a command ended by ``interrupt``: 128 + the signal's number, as a
    shell reports a program that the signal ended."""
    return 128 + getattr(interrupt, "signum", signal.SIGINT)
