"""Stand-in for the framework's command-line front end: the ``tamsu`` command."""

import argparse
import importlib
import logging
import sys

from tamsu.cli.base import CommandWithSubcommands, help_formatter


class VersionCommand(CommandWithSubcommands):
    """Commands about the installed version."""

    name = "version"
    help = "version related commands"
    SUBCMDS_ENTRYPOINT = "tamsu.cli.commands.version"


class MigrateCommand(CommandWithSubcommands):
    """Commands that help moving test environments to newer conventions."""

    name = "migrate"
    help = "migrate test environments to newer conventions"
    SUBCMDS_ENTRYPOINT = "tamsu.cli.commands.migrate"


# Groups of the command line: (group class or None, [(module, class)]). A group
# made here gets the named commands as its subcommands; a group given by module
# is taken whole. Whatever is not built is left out.
LAYOUT = [
    (VersionCommand, [("tamsu.cli.commands.version.update", "VersionUpdateCommand")]),
    (MigrateCommand, [("tamsu.cli.commands.migrate.abstract", "MigrateAbstractCommand")]),
    (None, [("tamsu.cli.commands.secret", "SecretCommand")]),
    (None, [("tamsu.cli.commands.validate", "ValidateCommand")]),
]


def _optional(module_name, attr=None):
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name != module_name:
            raise
        return None
    return getattr(module, attr) if attr else module


def _groups():
    for group, members in LAYOUT:
        classes = [cls for cls in (_optional(m, a) for m, a in members) if cls is not None]
        if group is None:
            yield from classes
        elif classes:
            yield type(group.__name__, (group,), {"SUBCOMMANDS": classes})


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tamsu", description="tamsu test framework", formatter_class=help_formatter()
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
    commands = [group(actions) for group in _groups()]
    return parser, commands


def _without_configuration_option(argv):
    """The command line without the configuration option, which the configuration
    loader reads wherever it stands (before or after the command words)."""
    pre = argparse.ArgumentParser(prog="tamsu", add_help=False)
    pre.add_argument("--tamsu-configuration", "-tamsu_configuration")
    _, rest = pre.parse_known_args(argv)
    return rest


def _setup_logging(argv):
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("%(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    verbose = any(arg in ("-v", "--verbose") for arg in argv)
    root.setLevel(logging.DEBUG if verbose else logging.INFO)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    _setup_logging(argv)
    # Loading the configuration installs it in place of its module.
    _optional("tamsu.configuration")
    parser, _ = build_parser()
    args = parser.parse_args(_without_configuration_option(argv))
    command = getattr(args, "_command", None)
    if command is None:
        parser.print_help()
        return 0
    try:
        command.run(args)
    except KeyboardInterrupt:
        print("tamsu: interrupted", file=sys.stderr)
        sys.exit(130)
    except Exception as exc:
        print(f"tamsu: error: {exc}", file=sys.stderr)
        sys.exit(1)
    return 0
