"""Stand-in for the framework's command-line front end: the ``tamsu`` command."""

import argparse
import logging
import os
import sys
import sysconfig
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


class OutputClosed(BaseException):
    """Standard output was closed by its reader; raised out of a logging call of the
    main thread to stop the command. Not an ``Exception``, so that a command's own
    error handling lets it through."""


class StdoutHandler(logging.StreamHandler):
    """Log records on standard output; a closed pipe silences it and stops the command.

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
        if isinstance(sys.exc_info()[1], BrokenPipeError):
            self.closed = True
            _silence_stdout()
        else:
            super().handleError(record)


def _silence_stdout():
    """Point standard output at the null device, so that what is still buffered for the
    closed pipe, and whatever follows, goes nowhere instead of failing."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


def _own_scripts_first():
    """Put the scripts directory of the running interpreter at the front of PATH, so
    that ``pip3`` and ``pip`` started by a command are those of the environment that
    runs ``tamsu``, whatever environment is active. A virtual environment that a
    command activates still comes first, since its activation puts it in front."""
    scripts = sysconfig.get_path("scripts")
    entries = os.environ.get("PATH", os.defpath).split(os.pathsep)
    if entries[0] != scripts:
        os.environ["PATH"] = os.pathsep.join([scripts, *entries])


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


def _setup_logging(argv):
    handler = StdoutHandler()
    handler.setFormatter(logging.Formatter("%(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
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
    handler.stop_on_close = not isinstance(command, RUN_TO_THE_END)
    try:
        command.run(args)
    except KeyboardInterrupt:
        print("tamsu: interrupted", file=sys.stderr)
        sys.exit(130)
    except BrokenPipeError:  # standard output closed: main ends quietly
        raise
    except Exception as exc:
        print(f"tamsu: error: {exc}", file=sys.stderr)
        sys.exit(1)
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    _own_scripts_first()
    handler = _setup_logging(argv)
    try:
        try:
            status = _run(argv, handler)
        finally:
            # Flushed here, where a closed pipe can still be told apart, not at exit.
            sys.stdout.flush()
    except (OutputClosed, BrokenPipeError):
        handler.closed = True
        _silence_stdout()
    if handler.closed:
        sys.exit(OUTPUT_CLOSED_STATUS)
    return status
