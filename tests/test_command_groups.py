import subprocess
import sys

import pytest
from tamsu.cli.base import CommandWithSubcommands
from tamsu.cli.commands.secret import SecretCommand
from tamsu.cli.commands.validate import ValidateCommand

GROUPS = [
    (SecretCommand, "secret", "utilities for working with secret strings."),
    (ValidateCommand, "validate", "utilities that help to validate input files"),
]


@pytest.mark.parametrize("cls, name, help", GROUPS)
def test_class_attributes(cls, name, help):
    module = f"tamsu.cli.commands.{name}"
    assert cls.__bases__ == (CommandWithSubcommands,)
    assert cls.__module__ == module and cls.__qualname__ == cls.__name__
    own = [k for k in vars(cls) if k not in ("__module__", "__doc__")]
    assert own == ["name", "help", "SUBCOMMANDS", "SUBCMDS_ENTRYPOINT"]
    assert (cls.name, cls.help, cls.SUBCOMMANDS, cls.SUBCMDS_ENTRYPOINT) == (name, help, [], module)
    assert "description" not in vars(cls)
    mod = sys.modules[module]
    assert mod.__doc__ is None and mod.CommandWithSubcommands is CommandWithSubcommands
    assert all(sys.intern(key) is key for key in vars(mod))


def test_docstrings_and_distinct_lists():
    assert SecretCommand.__doc__ == " Command for working with secret strings. "
    assert ValidateCommand.__doc__ is None
    assert SecretCommand.SUBCOMMANDS is not ValidateCommand.SUBCOMMANDS


def test_groups_offer_entry_point_subcommands(monkeypatch):
    import argparse

    from tamsu.cli import base

    class Hello(base.Subcommand):
        name = "hello"
        help = "say hello"

        def run(self, args):
            return "hi"

    class FakeEntryPoint:
        name = "hello"

        def load(self):
            return Hello

    seen = []

    def entry_points(group):
        seen.append(group)
        return [FakeEntryPoint()]

    monkeypatch.setattr(base.metadata, "entry_points", entry_points)
    parser = argparse.ArgumentParser()
    group = SecretCommand(parser.add_subparsers())
    assert seen == ["tamsu.cli.commands.secret"]
    args = parser.parse_args(["secret", "hello"])
    assert args._command is group.subcommands["hello"]


def test_relative_import_needs_the_package(tmp_path):
    # Loaded as a top-level module, the relative import of its base has no package.
    import tamsu.cli.commands.secret as mod

    code = (
        "import importlib.util, sys\n"
        f"spec = importlib.util.spec_from_file_location('secret', {mod.__file__!r})\n"
        "m = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(m)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert proc.returncode != 0 and "ImportError" in proc.stderr


def test_command_line_lists_the_groups():
    proc = subprocess.run(
        [sys.executable, "-m", "tamsu", "--help"], capture_output=True, text=True, check=True
    )
    for name, help in (("secret", GROUPS[0][2]), ("validate", GROUPS[1][2])):
        assert name in proc.stdout and help in proc.stdout


@pytest.mark.parametrize("name", ["secret", "validate"])
@pytest.mark.parametrize("base", [None, "empty"], ids=["no-base-module", "no-base-class"])
def test_import_fails_without_the_base_class(monkeypatch, name, base):
    import importlib
    import types

    fake = None if base is None else types.ModuleType("tamsu.cli.base")
    monkeypatch.setitem(sys.modules, "tamsu.cli.base", fake)
    monkeypatch.delitem(sys.modules, f"tamsu.cli.commands.{name}")
    with pytest.raises(ImportError) as exc:
        importlib.import_module(f"tamsu.cli.commands.{name}")
    assert exc.value.name == "tamsu.cli.base"
    if fake is not None:
        assert str(exc.value) == (
            "cannot import name 'CommandWithSubcommands' from 'tamsu.cli.base' (unknown location)"
        )
    assert f"tamsu.cli.commands.{name}" not in sys.modules
