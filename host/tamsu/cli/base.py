"""Stand-in for the framework's command framework (``tamsu.cli.base``).

A leaf command (``Subcommand``) owns an argument parser, made as a sub-parser of
its group when it is given the group's sub-parser action, or standalone
otherwise. A group (``CommandWithSubcommands``) offers the classes of
``SUBCOMMANDS`` plus those that installed packages register under the
entry-point group named by ``SUBCMDS_ENTRYPOINT``.
"""

import argparse
import logging
from importlib import metadata
from typing import ClassVar

from tamsu.cli.formatter import CustomHelpFormatter

logger = logging.getLogger(__name__)


def _make_parser(subparsers, name, help, description):
    kwargs = {"description": description, "formatter_class": CustomHelpFormatter}
    if subparsers is None:
        return argparse.ArgumentParser(prog=name, **kwargs)
    return subparsers.add_parser(name, help=help, **kwargs)


class Subcommand:
    """Base class of a leaf command."""

    name = None
    help = None
    description = None

    def __init__(self, subparsers=None):
        self.parser = _make_parser(subparsers, self.name, self.help, self.description)
        self.parser.set_defaults(_command=self)

    def run(self, args):
        raise NotImplementedError


class CommandWithSubcommands:
    """Base class of a command group."""

    name = None
    help = None
    SUBCOMMANDS: ClassVar[list] = []
    SUBCMDS_ENTRYPOINT = None

    def __init__(self, subparsers=None):
        description = (self.__doc__ or "").strip() or self.help
        self.parser = _make_parser(subparsers, self.name, self.help, description)
        self.parser.set_defaults(_command=self)
        actions = self.parser.add_subparsers(title="commands", metavar="COMMAND")
        self.subcommands = {}
        for cls in self.subcommand_classes():
            self.subcommands[cls.name] = cls(actions)

    @classmethod
    def subcommand_classes(cls):
        """The declared subcommands, then those that installed packages register."""
        classes = list(cls.SUBCOMMANDS)
        if cls.SUBCMDS_ENTRYPOINT:
            for ep in metadata.entry_points(group=cls.SUBCMDS_ENTRYPOINT):
                try:
                    classes.append(ep.load())
                except Exception as exc:  # noqa: BLE001 (a broken plug-in is skipped)
                    logger.warning("Could not load subcommand %s: %s", ep.name, exc)
        return classes

    def run(self, args):
        self.parser.print_help()
