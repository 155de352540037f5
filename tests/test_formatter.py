import argparse
import subprocess
import sys

import pytest
from conftest import assert_exits_cleanly, exit_script

from tamsu.cli import formatter

CustomHelpFormatter = formatter.CustomHelpFormatter


def col(column, left, right=""):
    """One help line: `left`, then `right` starting at `column`."""
    assert len(left) <= column
    return left.ljust(column) + right + "\n"


def parser(formatter_class=CustomHelpFormatter, usage="prog", **kwargs):
    return argparse.ArgumentParser(
        prog="prog", usage=usage, add_help=False, formatter_class=formatter_class, **kwargs
    )


def with_options(**options):
    return lambda prog: CustomHelpFormatter(prog, **options)


def test_default_layout():
    # Default width 100 leaves argparse's help column of 24, so an invocation may
    # take 24 - 2 (indent) - 2 (gap) = 20 columns before the help moves down.
    p = parser(usage="prog [options] target")
    p.add_argument("target", help="what to check")
    p.add_argument("-X", "--xxx", metavar="FILE", nargs="?", help="file to read")
    p.add_argument("-y", "--yes", action="store_true", help="answer yes")
    p.add_argument("--exactly-20-columns", action="store_true", help="fits")
    p.add_argument("--one-column-too-long", action="store_true", help="moves down")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--empty", metavar="")
    assert p.format_help() == (
        "Usage:\n  prog [options] target\n\n"
        "positional arguments:\n"
        + col(24, "  target", "what to check")
        + "\noptions:\n"
        + col(24, "  -X, --xxx [FILE]", "file to read")
        + col(24, "  -y, --yes", "answer yes")
        + col(24, "  --exactly-20-columns", "fits")
        + "  --one-column-too-long\n"
        + col(24, "", "moves down")
        + "  --quiet\n"
        + "  --empty \n"
    )


@pytest.mark.parametrize(
    "option, help_column",
    [
        ("-s", 37),  # the starting record of 35 columns + 2
        ("--rather-long-option-of-40-columns-width", 44),  # argparse widens past it: 2 + 40 + 2
    ],
)
def test_help_column_when_argparse_allows_more(option, help_column):
    p = parser(formatter_class=with_options(max_help_position=60))
    p.add_argument(option, action="store_true", help="alpha beta")
    p.add_argument("-n", action="store_true", help="gamma")
    assert p.format_help() == (
        "Usage:\n  prog\n\noptions:\n"
        + col(help_column, "  " + option, "alpha beta")
        + col(help_column, "  -n", "gamma")
    )


def test_width_by_keyword_wraps_help(monkeypatch):
    monkeypatch.setenv("COLUMNS", "200")
    # width 50: argparse caps the help column at 50 - 20 = 30, leaving 20 columns of help
    p = parser(formatter_class=with_options(width=50, max_help_position=60))
    p.add_argument("--name", help="one two three four five six seven eight nine")
    assert p.format_help() == (
        "Usage:\n  prog\n\noptions:\n"
        + col(30, "  --name NAME", "one two three four")
        + col(30, "", "five six seven eight")
        + col(30, "", "nine")
    )


def test_default_width_ignores_terminal(monkeypatch):
    monkeypatch.setenv("COLUMNS", "40")
    words = " ".join(["word"] * 15)  # 74 columns: fits in 100 - 24
    p = parser()
    p.add_argument("--long", action="store_true", help=words + " last")
    assert p.format_help() == (
        "Usage:\n  prog\n\noptions:\n" + col(24, "  --long", words) + col(24, "", "last")
    )


def test_keywords_of_the_call_are_left_as_given():
    class Recording(argparse.HelpFormatter):
        def __init__(self, *args, **kwargs):
            self.seen = kwargs
            super().__init__(*args, **kwargs)

    class Formatter(CustomHelpFormatter, Recording):
        pass

    options = {"max_help_position": 30}
    f = Formatter("prog", **options)
    assert options == {"max_help_position": 30}
    assert f.seen == {"max_help_position": 30, "width": 100} and f._width == 100
    f = Formatter("prog", width=60)
    assert f.seen == {"width": 60} and f._width == 60


def test_width_by_position_is_refused():
    with pytest.raises(TypeError, match="got multiple values for argument 'width'"):
        CustomHelpFormatter("prog", 2, 24, 80)


def test_help_wraps_to_at_least_11_columns():
    # width 12: argparse's help column drops to 4, which would leave 8 columns
    p = parser(formatter_class=with_options(width=12))
    p.add_argument("-a", action="store_true", help="aaa bbb ccc ddd eee")
    assert p.format_help() == "Usage:\n  prog\n\noptions:\n  -a\n    aaa bbb ccc\n    ddd eee\n"


def test_empty_invocation_has_no_header_line():
    # width 40: help column 20, help 20 columns wide
    p = parser(formatter_class=with_options(width=40))
    p.add_argument("hidden", metavar="", help="alpha beta gamma delta epsilon")
    p.add_argument("other", help="zeta")
    assert p.format_help() == (
        "Usage:\n  prog\n\npositional arguments:\n"
        "alpha beta gamma\n" + col(20, "", "delta epsilon") + col(20, "  other", "zeta")
    )


def test_empty_invocation_without_help_shows_only_subactions():
    p = parser()
    commands = p.add_subparsers(title="commands", metavar="")
    commands.add_parser("run", help="run it")
    commands.add_parser("stop", help="stop it")
    assert p.format_help() == (
        "Usage:\n  prog\n\ncommands:\n"
        + col(24, "    run", "run it")
        + col(24, "    stop", "stop it")
    )


def test_blank_help_still_ends_the_entry_line():
    p = parser()
    p.add_argument("--blank", action="store_true", help="   ")
    p.add_argument("--next", action="store_true", help="next")
    assert p.format_help() == (
        "Usage:\n  prog\n\noptions:\n" + col(24, "  --blank") + col(24, "  --next", "next")
    )


def test_base_hooks_are_called_through_the_instance():
    class Shouting(CustomHelpFormatter):
        def _split_lines(self, text, width):
            return [line.upper() for line in super()._split_lines(text, width)]

        def _format_action_invocation(self, action):
            return "<" + super()._format_action_invocation(action) + ">"

    p = parser(formatter_class=Shouting)
    p.add_argument("-q", "--quiet", action="store_true", help="say less")
    assert p.format_help() == "Usage:\n  prog\n\noptions:\n" + col(
        24, "  <-q, --quiet>", "SAY LESS"
    )


def test_positional_with_two_metavars_fails():
    p = parser()
    p.add_argument("pair", nargs=2, metavar=("KEY", "VALUE"), help="a pair")
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 1\)"):
        p.format_help()


def test_generated_usage_under_its_heading():
    p = argparse.ArgumentParser(prog="prog", formatter_class=CustomHelpFormatter)
    p.add_argument("--level", help="how much")
    p.add_argument("name")
    assert p.format_usage() == "Usage:\n  prog [-h] [--level LEVEL] name\n"
    assert p.format_help().startswith("Usage:\n  prog [-h] [--level LEVEL] name\n\n")


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, "Usage:\n  prog go\n"),
        (("Run: ",), {}, "Run: prog go\n"),
        ((), {"prefix": "Run: "}, "Run: prog go\n"),
    ],
)
def test_add_usage_prefix(args, kwargs, expected):
    f = CustomHelpFormatter("prog")
    assert f.add_usage("%(prog)s go", [], [], *args, **kwargs) is None
    assert f.format_help() == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3, 4, 5), {"usage": 1}, "got multiple values for argument 'usage'"),
        ((1, 2, 3, 4, 5), {"width": 1}, "got an unexpected keyword argument 'width'"),
        ((1, 2, 3, 4, 5), {}, "takes from 4 to 5 positional arguments but 6 were given"),
        ((), {}, "missing 3 required positional arguments: 'usage', 'actions', and 'groups'"),
    ],
)
def test_bad_method_calls(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        CustomHelpFormatter("prog").add_usage(*args, **kwargs)
    assert str(exc.value) == "CustomHelpFormatter.add_usage() " + message


def test_module_surface():
    public = [name for name in vars(formatter) if not name.startswith("__")]
    assert public == ["argparse", "CustomHelpFormatter"]
    assert formatter.__doc__ is None
    assert CustomHelpFormatter.__bases__ == (argparse.HelpFormatter,)
    assert CustomHelpFormatter.__doc__ is None
    own = [name for name in vars(CustomHelpFormatter) if not name.startswith("__")]
    assert own == ["add_usage", "_format_action", "_format_action_invocation"]
    assert "__init__" in vars(CustomHelpFormatter)
    assert CustomHelpFormatter.add_usage.__doc__ == "usage: -> Usage:\n"
    assert CustomHelpFormatter._format_action.__doc__ == (
        "\n        fix for when metavar is empty it wastes a line in the display\n        "
    )
    assert CustomHelpFormatter._format_action_invocation.__doc__ == (
        "\n        fix for usage from\n            -X [FILE], --xxx [FILE]\n        to\n"
        "            -X, --xxx [FILE]\n\n        "
    )


@pytest.mark.parametrize(
    "argv, usage_line",
    [
        (["--help"], "  tamsu [-h]"),
        (["secret", "--help"], "  tamsu secret [-h]"),
    ],
)
def test_command_line_help_uses_the_formatter(tmp_path, argv, usage_line):
    result = subprocess.run(
        [sys.executable, "-m", "tamsu", *argv],
        check=False,
        capture_output=True,
        text=True,
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    heading, usage = result.stdout.splitlines()[:2]
    assert heading == "Usage:"
    assert usage.startswith(usage_line)


# Daemon threads format an action when the interpreter exits, each inside a call back into
# Python from _format_action: while an action's help is looked up, while its subactions are
# listed, or while the length of its invocation is measured. The interpreter ends them there;
# the process must exit cleanly.
ENDED_AT_EXIT = exit_script(
    """
import argparse
from tamsu.cli.formatter import CustomHelpFormatter

shape = sys.argv[1]


class LazyHelp(argparse.Action):
    # Help text looked up when it is shown, as a translation would be.
    @property
    def help(self):
        pause()
        return "the name"

    @help.setter
    def help(self, value):
        pass


class LazySubactions(argparse.Action):
    # Subcommands found when they are listed.
    def _get_subactions(self):
        pause()
        return []


class VisibleWidth(str):
    # Text measured by what a terminal shows of it.
    def __len__(self):
        pause()
        return super().__len__()


class Measured(CustomHelpFormatter):
    def _format_action_invocation(self, action):
        return VisibleWidth(super()._format_action_invocation(action))


kind = {"help": LazyHelp, "subactions": LazySubactions}.get(shape, "store")
action = argparse.ArgumentParser().add_argument("--name", action=kind, help="the name")
formatter = (Measured if shape == "length" else CustomHelpFormatter)("prog")
work = lambda: formatter._format_action(action)
"""
)


@pytest.mark.parametrize("shape", ["help", "subactions", "length"])
def test_threads_ended_at_exit_inside_format_action(shape):
    assert_exits_cleanly(ENDED_AT_EXIT, shape)
