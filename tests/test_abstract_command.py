"""The abstract command: arguments, file discovery, checker pool, report and except_log."""

import argparse
import logging
import os
import threading
import time
import types

import pytest
from conftest import ABSTRACT_LOGGER as LOGGER

from tamsu.cli.commands.migrate import abstract

CLOSING = (
    "The upcoming changes in abstraction organization will align the tokens values\n"
    "of OS, platform, and model for devices. The file\n"
    "{}\n"
    "defines the known values. The above suggestions are using this file to provide\n"
    "the most likely changes required. Please compare any unknown values with the\n"
    "values in the file, and contribute any missing values to ensure the organization\n"
    "of the Tamsu libraries remains in sync.\n"
)


@pytest.fixture
def records(log_reader):
    return log_reader(LOGGER)


@pytest.fixture
def no_pause(monkeypatch):
    """The pool's 0.1 s pauses, shortened; returns the list of requested pauses."""
    pauses = []

    def sleep(seconds):
        pauses.append(seconds)
        time.sleep(0.001)

    monkeypatch.setattr(abstract, "time", types.SimpleNamespace(sleep=sleep))
    return pauses


class Recording(abstract.MigrateAbstractCommand):
    """Checkers that only report which file they were given."""

    def check_init(self, file_path, msg_queue):
        msg_queue.put(f"init {file_path}")

    def check_yaml(self, file_path, msg_queue):
        msg_queue.put(f"yaml {file_path}")

    def check_python(self, file_path, msg_queue):
        msg_queue.put(f"python {file_path}")


def parse(command, *argv):
    return command.parser.parse_args(list(argv))


def test_class_surface():
    cls = abstract.MigrateAbstractCommand
    text = (
        "Discover what changes must be made to existing test environments to conform "
        "to the new token discovery."
    )
    assert cls.__bases__ == (abstract.Subcommand,)
    assert (cls.name, cls.help, cls.description) == ("abstract", text, text)
    assert cls.__doc__ == (
        "\n    Command to discover what changes need to be made in a repo to conform to the\n"
        "    new abstract tokens discovery\n    "
    )
    methods = [n for n in vars(cls) if n in {"__init__", "get_parent_tokens", "run",
               "wait_for_thread_slot", "check_yaml", "check_python", "check_init"}]  # fmt: skip
    assert methods == ["__init__", "get_parent_tokens", "run", "wait_for_thread_slot",
                       "check_yaml", "check_python", "check_init"]  # fmt: skip
    for name in ("check_yaml", "check_python", "check_init"):
        checker = vars(cls)[name]
        assert (checker.__name__, checker.__qualname__) == ("inner", "except_log.<locals>.inner")
        assert checker.__doc__ is None
    assert cls.wait_for_thread_slot.__doc__ == (
        "\n        Block until an existing thread is finished if the max number of threads\n"
        "        already exist\n        "
    )


def test_constructor_declares_the_arguments(monkeypatch):
    command = abstract.MigrateAbstractCommand()
    assert (command.token_paths, command.threads) == ({}, [])
    assert vars(parse(command)) == {
        "path": ".", "init": False, "python": False, "yaml": False, "threads": 100,
        "_command": command,
    }  # fmt: skip
    args = parse(command, "some/dir", "--init", "--python", "--yaml", "--threads", "7")
    assert (args.path, args.init, args.python, args.yaml, args.threads) == (
        "some/dir", True, True, True, 7,
    )  # fmt: skip
    # What parsing alone does not show: the keywords each argument was declared with.
    declared = {
        a.dest: (a.option_strings, a.nargs, a.type, a.default, type(a).__name__)
        for a in command.parser._actions
        if a.dest in {"path", "init", "python", "yaml", "threads"}
    }
    threads_type = declared["threads"][2]
    assert declared == {
        "path": ([], "?", str, ".", "_StoreAction"),
        "init": (["--init"], 0, None, False, "_StoreTrueAction"),
        "python": (["--python"], 0, None, False, "_StoreTrueAction"),
        "yaml": (["--yaml"], 0, None, False, "_StoreTrueAction"),
        "threads": (["--threads"], None, threads_type, 100, "_StoreAction"),
    }
    assert threads_type.__name__ == "int" and threads_type("7") == 7
    help_text = " ".join(command.parser.format_help().split())
    for line in (
        "Path to start searching for files",
        "Only process __init__.py files",
        "Only process Python files",
        "Only process YAML files",
        "Max number of threads to run while processing files (default 100)",
    ):
        assert line in help_text
    # The default is read from the module each time a command is made.
    monkeypatch.setattr(abstract, "MAX_THREADS", 12)
    later = abstract.MigrateAbstractCommand()
    assert parse(later).threads == 12
    assert "(default 12)" in " ".join(later.parser.format_help().split())


def test_constructor_passes_its_arguments_to_the_base():
    parent = argparse.ArgumentParser(prog="tamsu migrate")
    actions = parent.add_subparsers()
    command = abstract.MigrateAbstractCommand(subparsers=actions)
    args = parent.parse_args(["abstract", "--yaml", "x"])
    assert (args.yaml, args.path, args._command) == (True, "x", command)


@pytest.mark.parametrize(
    "value, message",
    [
        ("0", "argument --threads: must be at least 1"),
        ("-4", "argument --threads: must be at least 1"),
        ("many", "argument --threads: invalid int value: 'many'"),
        ("2.5", "argument --threads: invalid int value: '2.5'"),
    ],
)
def test_bad_thread_limits_are_usage_errors(capsys, value, message):
    command = abstract.MigrateAbstractCommand()
    with pytest.raises(SystemExit) as exit_info:
        parse(command, "--threads", value)
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("limit", [0, -3])
def test_run_refuses_a_limit_below_one_instead_of_waiting(tmp_path, records, monkeypatch, limit):
    # A namespace made without the parser must not make the pool wait for room for ever.
    (tmp_path / "a.yaml").write_text("")
    pauses = []

    def sleep(seconds):
        pauses.append(seconds)
        if len(pauses) > 20:
            raise AssertionError("waiting for a slot that can never free up")

    monkeypatch.setattr(abstract, "time", types.SimpleNamespace(sleep=sleep))
    command = Recording()
    args = argparse.Namespace(
        threads=limit, init=False, python=False, yaml=False, path=str(tmp_path)
    )
    with pytest.raises(ValueError, match="--threads must be at least 1"):
        command.run(args)
    assert records() == [] and pauses == [] and command.threads == []


def test_except_log_wraps_checkers(records):
    calls = []

    def body(*args):
        calls.append(args)
        if args[-1] == "fail":
            raise ValueError("broken")
        if args[-1] == "exit":
            raise SystemExit(3)
        return "result"

    inner = abstract.except_log(body)
    assert (inner.__name__, inner.__qualname__) == ("inner", "except_log.<locals>.inner")
    assert inner("cmd", "a.yaml", "ok") == "result"

    with pytest.raises(TypeError, match="got an unexpected keyword argument 'msg_queue'"):
        inner("cmd", "a.yaml", msg_queue=None)
    assert len(calls) == 1 and records() == []

    assert inner("cmd", "b.yaml", "fail") is None
    with pytest.raises(SystemExit):
        inner("cmd", "c.yaml", "exit")
    assert records() == [("ERROR", "b.yaml: Exception processing file")]


def test_except_log_record_carries_the_traceback(caplog):
    def body(self, path, queue):
        raise KeyError(path)

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        abstract.except_log(f=body)(None, 17, None)
    (record,) = caplog.records
    assert record.getMessage() == "17: Exception processing file"
    assert record.exc_info[0] is KeyError
    assert "raise KeyError(path)" in caplog.text


@pytest.fixture
def tree(tmp_path):
    """Every kind of name the walk must sort, in two directories."""
    top = tmp_path / "tree"
    sub = top / "pkg"
    (sub / "dir.py").mkdir(parents=True)
    for name in ("__init__.py", "first.py", "base.yaml", "notes.txt", "mixed.py.yaml"):
        (top / name).write_text("")
    for name in ("__INIT__.PY", "B.PY", "c.YML", "d.yaml.py", "e.pyc"):
        (sub / name).write_text("")
    (sub / "gone.py").symlink_to(sub / "missing.py")
    return top


def walk_order(top, names):
    # The walk's own order: top-down, entries as the directory listing gives them.
    found = []
    for root, _, files in os.walk(top):
        found += [os.path.join(root, f) for f in files if f in names]
    return found


def test_run_sorts_files_and_reports_in_order(tree, records, no_pause):
    command = Recording()
    command.run(parse(command, str(tree), "--threads", "1"))
    inits = walk_order(tree, {"__init__.py", "__INIT__.PY"})
    yamls = walk_order(tree, {"base.yaml", "mixed.py.yaml", "c.YML"})
    pythons = walk_order(tree, {"first.py", "B.PY", "d.yaml.py"})
    assert records() == [
        ("INFO", "Discovering files..."),
        ("INFO", "Found 2 __init__.py files"),
        ("INFO", "Found 3 Python files"),
        ("INFO", "Found 3 YAML files"),
        *[("WARNING", f"init {p}") for p in inits],
        *[("WARNING", f"yaml {p}") for p in yamls],
        *[("WARNING", f"python {p}") for p in pythons],
        ("INFO", CLOSING.format(abstract.CSV_URL)),
    ]


@pytest.mark.parametrize(
    "flags, counts, kinds",
    [
        (["--yaml"], ["Found 3 YAML files"], {"yaml"}),
        (
            ["--init", "--python"],
            ["Found 2 __init__.py files", "Found 3 Python files"],
            {"init", "python"},
        ),
    ],
)
def test_flags_select_the_kinds_examined(tree, records, no_pause, flags, counts, kinds):
    command = Recording()
    command.run(parse(command, str(tree), *flags))
    logged = records()
    assert [m for _, m in logged if m.startswith("Found")] == counts
    assert {m.split()[0] for level, m in logged if level == "WARNING"} == kinds


@pytest.mark.parametrize("start", ["missing", "file.txt"])
def test_start_path_without_a_tree(tmp_path, records, monkeypatch, start):
    (tmp_path / "file.txt").write_text("")
    monkeypatch.setattr(abstract, "CSV_URL", "http://table.test/x.csv")
    command = Recording()
    command.run(parse(command, str(tmp_path / start)))
    assert records() == [
        ("INFO", "Discovering files..."),
        ("INFO", "Found 0 __init__.py files"),
        ("INFO", "Found 0 Python files"),
        ("INFO", "Found 0 YAML files"),
        ("INFO", CLOSING.format("http://table.test/x.csv")),
    ]


def test_missing_table_fails_before_anything_is_logged(tree, records, monkeypatch, tmp_path):
    monkeypatch.setattr(abstract, "PID_TOKENS_FILE", str(tmp_path / "none.csv"))
    monkeypatch.setattr(abstract, "PID_TOKENS", {})
    command = Recording()
    with pytest.raises(FileNotFoundError):
        command.run(parse(command, str(tree)))
    assert records() == []


def test_pool_never_exceeds_the_limit(tmp_path, records, no_pause):
    for i in range(4):
        (tmp_path / f"t{i}.yaml").write_text("")
        (tmp_path / f"s{i}.py").write_text("")
    lock = threading.Lock()
    alive = {"now": 0, "most": 0}
    pool_full = threading.Event()
    release = threading.Event()

    class Slow(Recording):
        def check_yaml(self, file_path, msg_queue):
            with lock:
                alive["now"] += 1
                alive["most"] = max(alive["most"], alive["now"])
                if alive["now"] == 3:
                    pool_full.set()
            release.wait(5)  # held until the pool has had to wait for room
            with lock:
                alive["now"] -= 1

        check_python = check_yaml

    command = Slow()
    shortened_sleep = abstract.time.sleep

    def sleep(seconds):
        assert pool_full.wait(5)
        assert len([t for t in command.threads if t.is_alive()]) <= 3
        release.set()
        shortened_sleep(seconds)

    abstract.time.sleep = sleep
    command.run(parse(command, str(tmp_path), "--threads", "3"))
    assert alive["most"] == 3
    assert no_pause and set(no_pause) == {0.1}
    assert all(not t.is_alive() for t in command.threads)
    assert records()[-1][1].startswith("The upcoming changes")


def test_yaml_advice_comes_before_python_advice(tmp_path, records, no_pause):
    (tmp_path / "a.yaml").write_text("")
    (tmp_path / "b.py").write_text("")
    python_done = threading.Event()

    class Racing(Recording):
        def check_yaml(self, file_path, msg_queue):
            python_done.wait(5)
            msg_queue.put("yaml advice")

        def check_python(self, file_path, msg_queue):
            msg_queue.put("python advice")
            python_done.set()

    command = Racing()
    command.run(parse(command, str(tmp_path)))
    assert [m for level, m in records() if level == "WARNING"] == ["yaml advice", "python advice"]


def test_failing_checker_is_logged_and_the_run_goes_on(tmp_path, records, no_pause):
    (tmp_path / "bad.yaml").write_text("groups:\n  g1: null\n")
    (tmp_path / "good.yaml").write_text("groups:\n  g1:\n    platforms: [Mystery]\n")
    command = abstract.MigrateAbstractCommand()
    command.run(parse(command, str(tmp_path), "--yaml", "--threads", "1"))
    logged = records()
    bad, good = str(tmp_path / "bad.yaml"), str(tmp_path / "good.yaml")
    assert ("ERROR", f"{bad}: Exception processing file") in logged
    assert (
        "WARNING",
        f"{good}:\n    groups.g1.platforms: Ensure Mystery is a valid platform\n",
    ) in logged
    assert logged[-1][1].startswith("The upcoming changes")


def test_second_run_keeps_the_finished_threads(tmp_path, no_pause):
    (tmp_path / "a.yaml").write_text("")
    command = Recording()
    args = parse(command, str(tmp_path), "--threads", "1")
    command.run(args)
    first = list(command.threads)
    command.run(args)
    assert len(first) == 1 and command.threads[0] is not first[0]
    assert no_pause == [0.1]


def test_example_tree_gives_every_kind_of_advice(records):
    example = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "testenv")
    command = abstract.MigrateAbstractCommand()
    command.run(parse(command, example))
    advice = "\n".join(m for level, m in records() if level == "WARNING")
    for piece in (
        "declare_package(__name__) -> declare_package()",
        "    declare_token(os='corvex')",
        "    move ",
        "    from mirel.abstract import declare_token",
        ".platforms: a200 -> arvon or calix",
        ".model: old-model -> a200",
        "    line 5: a200 -> arvon or calix",
        "has been updated to os='ostrel', platform='strata', model='veka1'",
    ):
        assert piece in advice
    assert not [m for level, m in records() if level == "ERROR"]
