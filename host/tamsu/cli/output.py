"""The front end's output: log records on standard output and standard error, and what
becomes of a command whose output cannot be written."""

import errno
import logging
import os
import sys
import threading

# The exit status when standard output was closed before the command was done, as a
# shell reports a program that a closed pipe ended (128 + SIGPIPE).
OUTPUT_CLOSED_STATUS = 141


class OutputClosed(BaseException):
    """Standard output cannot be written any more; raised out of a logging call of the
    main thread to stop the command. Not an ``Exception``, so that a command's own error
    handling lets it through."""


def _output_gone(error):
    """Whether ``error`` tells that an output's reader is gone: a closed pipe, or a
    terminal that was hung up (EIO)."""
    return isinstance(error, OSError) and error.errno in (errno.EPIPE, errno.EIO)


class _ClosedStream:
    """Standard output when the process started with it closed: every write fails, as
    writing to a closed file descriptor does."""

    def write(self, text):
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))

    def flush(self):
        pass


class StdoutHandler(logging.StreamHandler):
    """Log records on standard output, until a write fails: then standard output is
    pointed at the null device (so that nothing fails again, not even the flush at exit),
    ``lost`` keeps the error, and every later record is dropped. While ``stop_on_close``
    holds, a record logged from the main thread then raises ``OutputClosed``; records of
    other threads are only dropped, since their callers (checker threads) would log the
    exception again.

    ``closed`` tells a reader that is gone (a closed pipe, a closed terminal), which ends
    the command quietly; any other error (a full disk, an output closed from the start)
    is reported once the command has ended.
    """

    def __init__(self):
        super().__init__(sys.stdout if sys.stdout is not None else _ClosedStream())
        self.lost = None
        self.stop_on_close = True

    @property
    def closed(self):
        return _output_gone(self.lost)

    def lose(self, error):
        """Standard output could not be written: ``error`` tells why."""
        if self.lost is None:
            self.lost = error
        if sys.stdout is not None:
            silence(sys.stdout)

    def emit(self, record):
        if self.lost is None:
            super().emit(record)
        main_thread = threading.current_thread() is threading.main_thread()
        if self.lost is not None and self.stop_on_close and main_thread:
            raise OutputClosed

    def handleError(self, record):
        # logging calls this from inside its own except clause; the error is at hand.
        error = sys.exc_info()[1]
        if isinstance(error, OSError):
            self.lose(error)
        else:
            super().handleError(record)


class StderrHandler(logging.StreamHandler):
    """Log records on standard error; once it cannot be written, standard error is pointed
    at the null device and later records go nowhere, while the command goes on: there is
    nowhere left to report that."""

    def __init__(self):
        super().__init__(sys.stderr)

    def handleError(self, record):
        if isinstance(sys.exc_info()[1], OSError):
            silence(sys.stderr)
        else:
            super().handleError(record)


def _write_error(stream, write):
    """Run ``write``, which writes on ``stream``; when it fails, point the stream at the
    null device instead. The error, or None."""
    try:
        write()
    except OSError as error:
        silence(stream)
        return error
    return None


def tell(message):
    """Write a line of the front end's own on standard error; nothing once it cannot be
    written."""
    if sys.stderr is not None:
        _write_error(sys.stderr, lambda: print(message, file=sys.stderr, flush=True))


def silence(stream):
    """Point ``stream`` (standard output or error) at the null device, so that what is
    still buffered for it, and whatever follows, goes nowhere instead of failing."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, stream.fileno())
    finally:
        os.close(devnull)


def flush_stdout(handler):
    """Flush standard output now, where a failure can still be reported, not at exit."""
    if sys.stdout is not None:
        error = _write_error(sys.stdout, sys.stdout.flush)
        if error is not None:
            handler.lose(error)


def _below_error(record):
    return record.levelno < logging.ERROR


def setup_logging(argv):
    """Records below error level on standard output, errors and worse on standard error,
    so that diagnostics stay apart from the advice a command prints. Returns the handler
    of standard output."""
    formatter = logging.Formatter("%(message)s")
    handler = StdoutHandler()
    handler.setFormatter(formatter)
    handler.addFilter(_below_error)
    errors = StderrHandler()
    errors.setLevel(logging.ERROR)
    errors.setFormatter(formatter)
    root = logging.getLogger()
    root.addHandler(handler)
    root.addHandler(errors)
    verbose = any(arg in ("-v", "--verbose") for arg in argv)
    root.setLevel(logging.DEBUG if verbose else logging.INFO)
    return handler
