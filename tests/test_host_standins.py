"""The stand-ins for the framework around the native modules behave as the modules expect."""

import io
import sys

import pytest
import yaml as pyyaml
from tamsu.utils.yaml import Loader

from tamsu.cli import utils


def test_cmd_returns_output_and_uses_the_given_environment():
    assert utils.cmd("printf '%s' \"$GREETING\"", env={"GREETING": "hi there", "PATH": "/bin"}) == (
        "hi there"
    )


def test_cmd_raises_on_failure_with_status_and_stderr():
    with pytest.raises(utils.CommandError) as info:
        utils.cmd("echo partial; echo 'no such package' >&2; exit 3")
    err = info.value
    assert (err.returncode, err.stdout, err.stderr) == (3, "partial\n", "no such package\n")
    assert "status 3" in str(err) and "no such package" in str(err)


@pytest.mark.parametrize(
    "default, expected, prompt",
    [("no", False, "[y/N]"), ("yes", True, "[Y/n]"), (None, False, "[y/n]")],
)
def test_yes_or_no_without_terminal_says_why_and_returns_default(
    monkeypatch, capsys, default, expected, prompt
):
    monkeypatch.setattr("sys.stdin", io.StringIO("yes\n"))
    assert utils.yes_or_no("Continue", default=default) is expected
    out, err = capsys.readouterr()
    answer = "yes" if expected else "no"
    assert out == ""
    assert err == (
        f"Continue {prompt}\n"
        f"No terminal to answer on, so the answer is {answer}; --yes confirms without asking.\n"
    )


class Tty(io.StringIO):
    def isatty(self):
        return True


def test_yes_or_no_on_a_terminal_asks_until_answered(monkeypatch):
    monkeypatch.setattr("sys.stdin", Tty())
    replies = iter(["maybe", "Y"])
    prompts = []
    monkeypatch.setattr("builtins.input", lambda p: prompts.append(p) or next(replies))
    assert utils.yes_or_no("Continue", default="no") is True
    assert prompts == ["Continue [y/N] "] * 2


def test_yes_or_no_interrupted_ends_the_prompts_line(monkeypatch, capsys):
    # What reports the interrupt then starts on a line of its own.
    def interrupted(prompt):
        sys.stdout.write(prompt)
        raise KeyboardInterrupt

    monkeypatch.setattr("sys.stdin", Tty())
    monkeypatch.setattr("builtins.input", interrupted)
    with pytest.raises(KeyboardInterrupt):
        utils.yes_or_no("Continue", default="no")
    assert capsys.readouterr().out == "Continue [y/N] \n"


def test_format_table_aligns_columns():
    lines = utils.format_table(
        [["tamsu", "23.1"], ["tamsu.contrib", "1.0"]], ["Package", "Version"]
    )
    assert lines == [
        "Package        Version",
        "-------------  -------",
        "tamsu          23.1",
        "tamsu.contrib  1.0",
    ]
    assert utils.format_table([], ["Package", "Version"])[0] == "Package  Version"


def test_yaml_loader_is_safe():
    assert Loader().load(io.StringIO("a: [1, 2]\n")) == {"a": [1, 2]}
    with pytest.raises(pyyaml.YAMLError):
        Loader().load(io.StringIO("!!python/object/apply:os.system ['true']\n"))


def test_configuration_files_load_in_order_and_bad_ones_are_skipped(tmp_path, caplog):
    from tamsu.datastructures import Configuration

    first = tmp_path / "first.conf"
    first.write_text("[s]\na = 1\nb = 1\n")
    second = tmp_path / "second.conf"
    second.write_text("[s]\nb = 2\n[t]\nc = 3\n")
    broken = tmp_path / "broken.conf"
    broken.write_text("no section header\n")
    config = Configuration()
    missing = tmp_path / "missing.conf"
    paths = ["", str(missing), str(tmp_path), str(first), str(broken), str(second)]
    with caplog.at_level("WARNING", logger="tamsu.datastructures"):
        assert config.load_cfgs(*paths) == [str(first), str(second)]
    assert config == {"s": {"a": "1", "b": "2"}, "t": {"c": "3"}}
    assert [r.levelname for r in caplog.records] == ["WARNING"]
    assert str(broken) in caplog.records[0].getMessage()
