"""Stand-in for the framework's YAML loader (``tamsu.utils.yaml``)."""

import yaml

try:
    from yaml import CSafeLoader as _SafeLoader
except ImportError:  # PyYAML built without libyaml
    from yaml import SafeLoader as _SafeLoader


class Loader:
    """Parses YAML safely: no tag can construct arbitrary Python objects."""

    def load(self, stream):
        return yaml.load(stream, Loader=_SafeLoader)
