"""Stand-in for the framework's command-line front end: the ``tamsu`` command, wired from
the command groups, the output handling, the signal contract and the private pip folder."""

import argparse
import contextlib
import sys
from typing import ClassVar

from tamsu.cli import output
from tamsu.cli.base import CommandWithSubcommands
from tamsu.cli.commands.migrate.abstract import MigrateAbstractCommand
from tamsu.cli.commands.secret import SecretCommand
from tamsu.cli.commands.validate import ValidateCommand
from tamsu.cli.commands.version.update import VersionUpdateCommand
from tamsu.cli.formatter import CustomHelpFormatter
from tamsu.cli.pip_folder import own_pip_first
from tamsu.cli.signals import interrupted_status, signals_interrupt


class VersionCommand(CommandWithSubcommands):
    """Commands about the installed version."""

    name = "version"
    help = "version related commands"
    SUBCOMMANDS: ClassVar[list] = [VersionUpdateCommand]
    SUBCMDS_ENTRYPOINT = "tamsu.cli.commands.version"


class MigrateCommand(CommandWithSubcommands):
    """Commands that help moving test environments to newer conventions."""

    name = "migrate"
    help = "migrate test environments to newer conventions"
    SUBCOMMANDS: ClassVar[list] = [MigrateAbstractCommand]
    SUBCMDS_ENTRYPOINT = "tamsu.cli.commands.migrate"


GROUPS = [VersionCommand, MigrateCommand, SecretCommand, ValidateCommand]

# Commands that change the installation run to their end when their output is cut
# short, so that an uninstall is never left without the install that follows it.
RUN_TO_THE_END = (VersionUpdateCommand,)

# Commands that start pip, and so run with the front end's own pip first on PATH.
STARTS_PIP = (VersionUpdateCommand,)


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
    for group in GROUPS:
        group(actions)
    return parser


def _without_configuration_option(argv):
    """The command line without the configuration option, which the configuration
    loader reads wherever it stands (before or after the command words)."""
    pre = argparse.ArgumentParser(prog="tamsu", add_help=False)
    pre.add_argument("--tamsu-configuration", "-tamsu_configuration")
    _, rest = pre.parse_known_args(argv)
    return rest


def _run(argv, handler):
    """Run the command that ``argv`` names; its exit status."""
    # Loading the configuration installs it in place of its module.
    import tamsu.configuration  # noqa: F401

    parser = build_parser()
    args = parser.parse_args(_without_configuration_option(argv))
    command = getattr(args, "_command", None)
    if command is None:
        parser.print_help()
        return 0
    run_to_the_end = isinstance(command, RUN_TO_THE_END)
    handler.stop_on_close = not run_to_the_end
    # A command that changes the installation puts things back when it is stopped, so
    # the signals that would end the process outright are turned into interrupts.
    signals = signals_interrupt() if run_to_the_end else contextlib.nullcontext()
    # Made where those signals are interrupts, so that it is removed on every way out that
    # the process still controls; a command that starts no pip makes none.
    own_pip = own_pip_first() if isinstance(command, STARTS_PIP) else contextlib.nullcontext()
    try:
        with signals, own_pip:
            command.run(args)
    except KeyboardInterrupt as interrupt:
        output.tell("tamsu: interrupted")
        return interrupted_status(interrupt)
    except BrokenPipeError:  # standard output closed: main ends quietly
        raise
    except Exception as exc:  # noqa: BLE001 (any failure ends the command with its message)
        output.tell(f"tamsu: error: {exc}")
        return 1
    return 0


def _status(argv, handler):
    """Run the command; its exit status, or the exit that it requested."""
    try:
        try:
            return _run(argv, handler)
        finally:
            output.flush_stdout(handler)
    except output.OutputClosed:
        return 0
    except BrokenPipeError as error:
        handler.lose(error)
        return 0
    except KeyboardInterrupt as interrupt:
        # Another interrupt came while the first was being reported: end as it asks,
        # without a second report.
        return interrupted_status(interrupt)


def main(argv=None):
    """The ``tamsu`` command. A command whose standard output's reader went away ends
    quietly, as a closed pipe ends a program; one whose output could not be written for
    another reason (a full disk, an output closed from the start) says so on standard
    error and ends with a failure status."""
    argv = sys.argv[1:] if argv is None else argv
    handler = output.setup_logging(argv)
    try:
        status = _status(argv, handler)
    except SystemExit as request:  # a command that asked to end
        if handler.lost is None or handler.closed:
            raise
        status = request.code
    if handler.lost is not None and not handler.closed:
        output.tell(f"tamsu: error: cannot write output: {handler.lost.strerror}")
        status = 1 if status in (0, None) else status
    elif handler.closed and status == 0:
        status = output.OUTPUT_CLOSED_STATUS
    if status != 0:
        sys.exit(status)
    return status
