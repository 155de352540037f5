"""The signals that stop a command, one contract for the front end and the runner: which
signals stop a command that changes the installation, the interrupts they raise, and the
exit status they give."""

import contextlib
import signal
import threading

# Signals that end `tamsu version update` as Ctrl-C does: a closing terminal sends SIGHUP,
# `timeout` and service managers SIGTERM.
TERMINATING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)

# The signals that stop a running command line when their handler raises: Ctrl-C, and the
# terminating signals where the front end turns them into interrupts.
STOPPING_SIGNALS = (signal.SIGINT, *TERMINATING_SIGNALS)


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised in the main thread where the signal found it, so that a
    command ends as it does on Ctrl-C; ``signum`` gives the exit status."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise_terminated(signum, frame):
    raise Terminated(signum)


@contextlib.contextmanager
def terminating_signals_interrupt():
    """SIGTERM and SIGHUP raise ``Terminated`` while the block runs; the previous handlers
    come back after it. A signal that is ignored (``nohup``) stays ignored."""
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for signum in TERMINATING_SIGNALS:
            if signal.getsignal(signum) == signal.SIG_DFL:
                previous[signum] = signal.signal(signum, _raise_terminated)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def interrupted_status(interrupt):
    """The exit status of a command ended by ``interrupt``: 128 + the signal's number, as a
    shell reports a program that the signal ended."""
    return 128 + getattr(interrupt, "signum", signal.SIGINT)
