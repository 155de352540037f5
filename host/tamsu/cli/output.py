"""The front end's output: log records on standard output and standard error, and what
becomes of a command whose output's reader is gone."""

import errno
import logging
import os
import sys
import threading

# The exit status when standard output was closed before the command was done, as a
# shell reports a program that a closed pipe ended (128 + SIGPIPE).
OUTPUT_CLOSED_STATUS = 141


class OutputClosed(BaseException):
    """Standard output was closed by its reader; raised out of a logging call of the
    main thread to stop the command. Not an ``Exception``, so that a command's own
    error handling lets it through."""


def _output_gone(error):
    """Whether ``error`` tells that an output's reader is gone: a closed pipe, or a
    terminal that was hung up (EIO)."""
    return isinstance(error, OSError) and error.errno in (errno.EPIPE, errno.EIO)


class StdoutHandler(logging.StreamHandler):
    """Log records on standard output; a reader that is gone (a closed pipe, a closed
    terminal) silences it and stops the command.

    Once a write finds the reader gone, standard output is pointed at the null device
    (so that nothing fails again, not even the flush at exit) and every later record
    is dropped. While ``stop_on_close`` holds, a record logged from the main thread
    then raises ``OutputClosed``; records of other threads are only dropped, since
    their callers (checker threads) would log the exception again.
    """

    def __init__(self):
        super().__init__(sys.stdout)
        self.closed = False
        self.stop_on_close = True

    def emit(self, record):
        if not self.closed:
            super().emit(record)
        main_thread = threading.current_thread() is threading.main_thread()
        if self.closed and self.stop_on_close and main_thread:
            raise OutputClosed

    def handleError(self, record):
        # logging calls this from inside its own except clause; the error is at hand.
        if _output_gone(sys.exc_info()[1]):
            self.closed = True
            silence(sys.stdout)
        else:
            super().handleError(record)


class StderrHandler(logging.StreamHandler):
    """Log records on standard error; once its reader is gone, standard error is pointed
    at the null device and later records go nowhere, while the command goes on."""

    def __init__(self):
        super().__init__(sys.stderr)

    def handleError(self, record):
        if _output_gone(sys.exc_info()[1]):
            silence(sys.stderr)
        else:
            super().handleError(record)


def _unless_gone(stream, write):
    """Run ``write``, which writes on ``stream``; when the stream's reader is gone, point the
    stream at the null device instead of failing. Whether the reader was gone."""
    try:
        write()
    except OSError as error:
        if not _output_gone(error):
            raise
        silence(stream)
        return True
    return False


def tell(message):
    """Write a line of the front end's own on standard error; nothing once its reader is
    gone."""
    _unless_gone(sys.stderr, lambda: print(message, file=sys.stderr, flush=True))


def silence(stream):
    """Point ``stream`` (standard output or error) at the null device, so that what is
    still buffered for the reader that is gone, and whatever follows, goes nowhere
    instead of failing."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, stream.fileno())
    finally:
        os.close(devnull)


def flush_stdout(handler):
    """Flush standard output now, where a reader that is gone can still be told apart,
    not at exit; a reader that is gone marks the output closed."""
    if _unless_gone(sys.stdout, sys.stdout.flush):
        handler.closed = True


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
