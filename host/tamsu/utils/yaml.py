"""Stand-in for the framework's YAML loader (``tamsu.utils.yaml``)."""

import yaml
from yaml.composer import Composer
from yaml.constructor import SafeConstructor
from yaml.resolver import Resolver

try:
    from yaml._yaml import CParser
except ImportError:  # PyYAML built without libyaml
    _SafeLoader = yaml.SafeLoader
else:

    class _SafeLoader(Composer, CParser, SafeConstructor, Resolver):
        """libyaml's parser with the Python composer: libyaml's own composer recurses in C
        without bound, so a deeply nested document would overflow the stack; the Python one
        stops with RecursionError."""

        def __init__(self, stream):
            CParser.__init__(self, stream)
            Composer.__init__(self)
            SafeConstructor.__init__(self)
            Resolver.__init__(self)


class Loader:
    """Parses YAML safely: no tag can construct arbitrary Python objects."""

    def load(self, stream):
        return yaml.load(stream, Loader=_SafeLoader)
