"""The abstract module holds every file it reads in a `with` block, as the statement does it.

The module's `open` is replaced by one whose object records the context-manager protocol
around a real file and refuses `close()` by hand; replacing `open` also keeps the checkers off
their native reading.
"""

import logging
import queue
import sys

import pytest
import yaml
from conftest import ABSTRACT_LOGGER as LOGGER
from conftest import assert_exits_cleanly, exit_script

from tamsu.cli.commands.migrate import abstract


class Held:
    """A context manager around a real file; `__exit__` answers `swallow`."""

    def __init__(self, calls, path, mode, swallow):
        self.file = open(path, mode)  # noqa: SIM115 - closed by __exit__
        self.calls = calls
        self.swallow = swallow

    def __enter__(self):
        self.calls.append("enter")
        return self.file

    def __exit__(self, exc_type, exc, tb):
        # While __exit__ runs, the block's exception (if any) is the one being handled.
        as_python = sys.exc_info()[1] is exc and tb is getattr(exc, "__traceback__", None)
        self.calls.append(("exit", exc_type, as_python))
        self.file.close()
        return self.swallow

    def close(self):
        self.calls.append("close")


@pytest.fixture
def held(monkeypatch):
    """Replaces the module's open; returns a setter of what __exit__ answers, and the calls."""
    calls = []
    swallow = [False]
    monkeypatch.setattr(
        abstract, "open", lambda path, mode="r": Held(calls, path, mode, swallow[0]), raising=False
    )
    return swallow, calls


@pytest.fixture
def run(tmp_path, monkeypatch, caplog):
    """Runs one of the four readers on a file holding `data`; returns (result, items, errors)."""
    monkeypatch.setattr(abstract, "PID_TOKENS_FILE", str(tmp_path / "pid_tokens.csv"))
    for name in ("TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS"):
        monkeypatch.setattr(abstract, name, {})

    def run_one(reader, data):
        names = {"read_tokens": "pid_tokens.csv", "check_yaml": "t.yaml", "check_init": None}
        name = names.get(reader, "a.py")
        if name is None:
            (tmp_path / "pkg").mkdir()
            name = "pkg/__init__.py"
        path = tmp_path / name
        path.write_bytes(data)
        items = queue.Queue()
        caplog.clear()
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            if reader == "read_tokens":
                result = abstract.read_tokens()
            else:
                result = getattr(abstract.MigrateAbstractCommand(), reader)(str(path), items)
        errors = [type(r.exc_info[1]) for r in caplog.records]
        return result, list(items.queue), errors

    return run_one


TABLE = b"pid,os,platform,model\nP-1,corvex,arvon,a100\n"
UNDECODABLE = b"platform = 'a'\n\xff\xfe\n"


@pytest.mark.parametrize(
    "reader, data, raised",
    [
        ("read_tokens", TABLE, None),
        ("read_tokens", TABLE + b"P-2,corvex\n", IndexError),
        ("check_yaml", b"groups: {g: {platforms: [Mystery]}}\n", None),
        ("check_yaml", b"groups: [unclosed\n", yaml.YAMLError),
        ("check_python", b"platform = 'Mystery'\n", None),
        ("check_python", UNDECODABLE, UnicodeDecodeError),
        ("check_init", b"declare_token(__name__)\n", None),
        ("check_init", UNDECODABLE, UnicodeDecodeError),
    ],
)
def test_files_are_held_in_a_with_block(held, run, reader, data, raised):
    _, calls = held
    if reader == "read_tokens" and raised:
        with pytest.raises(raised):
            run(reader, data)
    else:
        run(reader, data)
    if raised is None:
        assert calls == ["enter", ("exit", None, True)]
    else:
        [enter, (exit_, exc_type, as_python)] = calls
        assert (enter, exit_, as_python) == ("enter", "exit", True)
        assert issubclass(exc_type, raised)


def test_the_whole_init_check_runs_inside_the_block(held, run, monkeypatch):
    _, calls = held

    def compute_tokens(value):
        raise ValueError(value)

    monkeypatch.setattr(abstract, "compute_tokens", compute_tokens)
    assert run("check_init", b"declare_token(__name__)\n") == (None, [], [ValueError])
    assert calls == ["enter", ("exit", ValueError, True)]


@pytest.mark.parametrize(
    "reader, data, outcome",
    [
        # As in Python: the function goes on after the block, with what the block left.
        ("read_tokens", TABLE + b"P-2\n", ({"P-1": ["a100", "arvon", "corvex"]}, [], [])),
        ("check_init", UNDECODABLE, (None, [], [])),
        # A local variable the block did not set cannot be read after it.
        ("check_python", UNDECODABLE, (None, [], [UnboundLocalError])),
        ("check_yaml", b"groups: [unclosed\n", (None, [], [UnboundLocalError])),
    ],
)
def test_an_error_the_block_swallows(held, run, reader, data, outcome):
    swallow, calls = held
    swallow[0] = True
    assert run(reader, data) == outcome
    assert [call if call == "enter" else call[0] for call in calls] == ["enter", "exit"]


# Daemon threads inside a reader's with block when the interpreter exits: it ends them there,
# inside the reading or the loading, and the block must let them go as the statement does.
ENDED_AT_EXIT = exit_script(
    r"""
import queue
from tamsu.cli.commands.migrate import abstract

reader, path = sys.argv[1], sys.argv[2]


class SlowFile:
    # A file whose reading pauses.
    def __init__(self, *args):
        self.file = open(*args)

    def __enter__(self):
        return self.file if reader == "check_yaml" else self

    def __exit__(self, *exc):
        self.file.close()

    def readline(self):
        pause()
        return self.file.readline()

    def readlines(self):
        pause()
        return self.file.readlines()

    def __iter__(self):
        while line := self.readline():
            yield line


class SlowLoader:
    def load(self, stream):
        pause()
        return {}


abstract.open = SlowFile
abstract.Loader = SlowLoader
if reader == "read_tokens":
    abstract.PID_TOKENS_FILE = path
    work = abstract.read_tokens
else:
    work = lambda: getattr(abstract.MigrateAbstractCommand(), reader)(path, queue.Queue())
"""
)


@pytest.mark.parametrize("reader", ["read_tokens", "check_yaml", "check_python", "check_init"])
def test_a_thread_ended_at_exit_inside_the_block(tmp_path, reader):
    path = tmp_path / "file"
    path.write_text("pid,os,platform,model\n")
    assert_exits_cleanly(ENDED_AT_EXIT, reader, path)
