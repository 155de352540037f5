"""Stand-in for the framework's configuration container (``tamsu.datastructures``)."""

import configparser
import logging
import os
from importlib import metadata

logger = logging.getLogger(__name__)


class Configuration(dict):
    """Configuration as a mapping of section name to a mapping of keys to values.

    Sources are merged in the order they are loaded: a later source overrides
    the keys of an earlier one, section by section.
    """

    def merge(self, sections):
        for section, values in sections.items():
            self.setdefault(section, {}).update(values)

    def load_entrypoint(self, group):
        """Load what installed packages register under the entry-point group.

        Each entry point names a mapping of sections, or a callable returning
        one. Returns the entry points that were loaded.
        """
        loaded = []
        for ep in metadata.entry_points(group=group):
            try:
                value = ep.load()
                if callable(value):
                    value = value()
                self.merge(value)
            except Exception as exc:  # noqa: BLE001 (a broken contribution is skipped)
                logger.warning("Could not load configuration from entry point %s: %s", ep, exc)
                continue
            loaded.append(ep)
        return loaded

    def load_cfgs(self, *paths):
        """Read INI files in order; empty and missing paths are skipped.

        Returns the paths that were loaded.
        """
        loaded = []
        for path in paths:
            if not path or not os.path.isfile(path):
                continue
            parser = configparser.ConfigParser(interpolation=None)
            try:
                with open(path, encoding="utf-8") as handle:
                    parser.read_file(handle, source=path)
            except (OSError, UnicodeError, configparser.Error) as exc:
                logger.warning("Could not read configuration file %s: %s", path, exc)
                continue
            self.merge({name: dict(parser[name]) for name in parser.sections()})
            loaded.append(path)
        return loaded
