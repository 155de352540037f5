"""Stand-in for the framework's command-line front end: the ``tamsu`` command."""

import argparse
import atexit
import contextlib
import errno
import functools
import logging
import os
import shlex
import shutil
import signal
import sys
import tempfile
import threading

from tamsu.cli.base import CommandWithSubcommands
from tamsu.cli.commands.migrate.abstract import MigrateAbstractCommand
from tamsu.cli.commands.secret import SecretCommand
from tamsu.cli.commands.validate import ValidateCommand
from tamsu.cli.commands.version.update import VersionUpdateCommand
from tamsu.cli.formatter import CustomHelpFormatter

# The exit status when standard output was closed before the command was done, as a
# shell reports a program that a closed pipe ended (128 + SIGPIPE).
OUTPUT_CLOSED_STATUS = 141

# Signals that end `tamsu version update` as Ctrl-C does: a closing terminal sends SIGHUP,
# `timeout` and service managers SIGTERM.
TERMINATING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class VersionCommand(CommandWithSubcommands):
    """Commands about the installed version."""

    name = "version"
    help = "version related commands"
    SUBCOMMANDS = [VersionUpdateCommand]
    SUBCMDS_ENTRYPOINT = "tamsu.cli.commands.version"


class MigrateCommand(CommandWithSubcommands):
    """Commands that help moving test environments to newer conventions."""

    name = "migrate"
    help = "migrate test environments to newer conventions"
    SUBCOMMANDS = [MigrateAbstractCommand]
    SUBCMDS_ENTRYPOINT = "tamsu.cli.commands.migrate"


GROUPS = [VersionCommand, MigrateCommand, SecretCommand, ValidateCommand]

# Commands that change the installation run to their end when their output is cut
# short, so that an uninstall is never left without the install that follows it.
RUN_TO_THE_END = (VersionUpdateCommand,)

# Commands that start pip, and so run with the front end's own pip first on PATH.
STARTS_PIP = (VersionUpdateCommand,)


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
            _silence(sys.stdout)
        else:
            super().handleError(record)


class StderrHandler(logging.StreamHandler):
    """Log records on standard error; once its reader is gone, standard error is pointed
    at the null device and later records go nowhere, while the command goes on."""

    def __init__(self):
        super().__init__(sys.stderr)

    def handleError(self, record):
        if _output_gone(sys.exc_info()[1]):
            _silence(sys.stderr)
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
        _silence(stream)
        return True
    return False


def _tell(message):
    """Write a line of the front end's own on standard error; nothing once its reader is
    gone."""
    _unless_gone(sys.stderr, lambda: print(message, file=sys.stderr, flush=True))


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised in the main thread where the signal found it, so that a
    command ends as it does on Ctrl-C; ``signum`` gives the exit status."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise_terminated(signum, frame):
    raise Terminated(signum)


@contextlib.contextmanager
def _terminating_signals_interrupt():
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


def _interrupted_status(interrupt):
    """The exit status of a command ended by ``interrupt``: 128 + the signal's number, as a
    shell reports a program that the signal ended."""
    return 128 + getattr(interrupt, "signum", signal.SIGINT)


def _silence(stream):
    """Point ``stream`` (standard output or error) at the null device, so that what is
    still buffered for the reader that is gone, and whatever follows, goes nowhere
    instead of failing."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, stream.fileno())
    finally:
        os.close(devnull)


def _flush_stdout(handler):
    """Flush standard output now, where a reader that is gone can still be told apart,
    not at exit; a reader that is gone marks the output closed."""
    if _unless_gone(sys.stdout, sys.stdout.flush):
        handler.closed = True


# The `pip` and `pip3` that a command which starts pip finds first. A virtual environment
# activated on the way puts its own directory in front; when that directory holds no pip the
# lookup falls through to here, and going on would change this environment instead of that one.
PIP_SCRIPT = """\
#!/bin/sh
if [ -n "${{VIRTUAL_ENV:-}}" ]; then
    case "$PATH" in
    "$VIRTUAL_ENV/bin:"*)
        echo "the virtual environment $VIRTUAL_ENV has no pip;" \\
            "add it with: $VIRTUAL_ENV/bin/python -m ensurepip" >&2
        exit 1 ;;
    esac
fi
exec {python} -m pip "$@"
"""


@contextlib.contextmanager
def pip_folder(executable):
    """A new folder whose ``pip`` and ``pip3`` run ``executable -m pip``, removed when the
    block ends, however it ends; should an interrupt cut the removal short, the exit
    finishes it."""
    folder = tempfile.mkdtemp(prefix="tamsu-pip-")
    remove = functools.partial(shutil.rmtree, folder, ignore_errors=True)
    atexit.register(remove)
    try:
        script = PIP_SCRIPT.format(python=shlex.quote(executable))
        for name in ("pip", "pip3"):
            path = os.path.join(folder, name)
            with open(path, "w") as file:
                file.write(script)
            os.chmod(path, 0o755)
        yield folder
    finally:
        remove()
        atexit.unregister(remove)


@contextlib.contextmanager
def own_pip_first():
    """While the block runs, a folder whose ``pip`` and ``pip3`` run the pip of the
    interpreter that runs ``tamsu`` (``sys.executable -m pip``) stands first on PATH,
    whatever environment is active and wherever that interpreter keeps its pip; PATH is
    put back and the folder removed after it. An interpreter that cannot tell its own
    path leaves PATH as it is."""
    if not sys.executable:
        yield
        return
    path = os.environ.get("PATH")
    with pip_folder(sys.executable) as folder:
        os.environ["PATH"] = os.pathsep.join([folder, os.defpath if path is None else path])
        try:
            yield
        finally:
            if path is None:
                os.environ.pop("PATH", None)
            else:
                os.environ["PATH"] = path


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tamsu", description="tamsu test framework", formatter_class=CustomHelpFormatter
    )
    # Declared here too (with its alias) so that the front end accepts what the
    # configuration loader has already read from the command line.
    parser.add_argument(
        "--tamsu-configuration",
        "-tamsu_configuration",
        metavar="FILE",
        help="configuration file to load after the standard ones (see TAMSU_CONFIGURATION)",
    )
    parser.add_argument("-v", "--verbose", action="store_true", help="show debug messages")
    actions = parser.add_subparsers(title="commands", metavar="COMMAND")
    commands = [group(actions) for group in GROUPS]
    return parser, commands


def _without_configuration_option(argv):
    """The command line without the configuration option, which the configuration
    loader reads wherever it stands (before or after the command words)."""
    pre = argparse.ArgumentParser(prog="tamsu", add_help=False)
    pre.add_argument("--tamsu-configuration", "-tamsu_configuration")
    _, rest = pre.parse_known_args(argv)
    return rest


def _below_error(record):
    return record.levelno < logging.ERROR


def _setup_logging(argv):
    """Records below error level on standard output, errors and worse on standard error,
    so that diagnostics stay apart from the advice a command prints."""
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


def _run(argv, handler):
    # Loading the configuration installs it in place of its module.
    import tamsu.configuration  # noqa: F401

    parser, _ = build_parser()
    args = parser.parse_args(_without_configuration_option(argv))
    command = getattr(args, "_command", None)
    if command is None:
        parser.print_help()
        return 0
    run_to_the_end = isinstance(command, RUN_TO_THE_END)
    handler.stop_on_close = not run_to_the_end
    # A command that changes the installation puts things back when it is stopped, so
    # the signals that would end the process outright are turned into interrupts.
    signals = _terminating_signals_interrupt() if run_to_the_end else contextlib.nullcontext()
    # Made where those signals are interrupts, so that it is removed on every way out that
    # the process still controls; a command that starts no pip makes none.
    own_pip = own_pip_first() if isinstance(command, STARTS_PIP) else contextlib.nullcontext()
    try:
        with signals, own_pip:
            command.run(args)
    except KeyboardInterrupt as interrupt:
        _tell("tamsu: interrupted")
        sys.exit(_interrupted_status(interrupt))
    except BrokenPipeError:  # standard output closed: main ends quietly
        raise
    except Exception as exc:
        _tell(f"tamsu: error: {exc}")
        sys.exit(1)
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    handler = _setup_logging(argv)
    try:
        try:
            status = _run(argv, handler)
        finally:
            _flush_stdout(handler)
    except (OutputClosed, BrokenPipeError):
        handler.closed = True
        _silence(sys.stdout)
    except KeyboardInterrupt as interrupt:
        # Another interrupt came while the first was being reported: end as it asks,
        # without a second report.
        sys.exit(_interrupted_status(interrupt))
    if handler.closed:
        sys.exit(OUTPUT_CLOSED_STATUS)
    return status
