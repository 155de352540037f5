import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from conftest import assert_exits_cleanly, end_session, exit_script, session_processes
from fake_pip import FakePip
from packaging.version import Version
from signal_defaults import default_signals
from tamsu.cli.commands.version.vantor import VantorVersions

from tamsu.cli.commands.version import vantor

LOGGER = "tamsu.cli.commands.version.vantor"
ODD_ENV = "my env 'q' \"d\" $(touch pwned) `touch pwned` ; & x"


@pytest.fixture
def fake_pip(tmp_path, monkeypatch):
    fake = FakePip(tmp_path / "fake")
    for key, value in fake.env().items():
        monkeypatch.setenv(key, value)
    return fake


@pytest.fixture
def thread_errors(monkeypatch):
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda hook_args: errors.append(hook_args))
    return errors


def test_module_surface():
    public = [name for name in vars(vantor) if not name.startswith("__")]
    assert public == [
        "re",
        "os",
        "subprocess",
        "Thread",
        "logging",
        "Version",
        "logger",
        "VantorVersions",
    ]
    assert vantor.logger.name == LOGGER
    assert vantor.Thread is threading.Thread
    members = [name for name in vars(VantorVersions) if not name.startswith("__")]
    assert members == [
        "PYPI_CMD",
        "CMD_OUTPUT_PATTERN",
        "_process_package",
        "get_all_available_versions",
        "get_latest_version",
    ]
    assert VantorVersions.PYPI_CMD == "pip index versions %s"
    assert VantorVersions.CMD_OUTPUT_PATTERN.pattern == r".*Available versions\: (?P<versions>.*)"
    assert VantorVersions.CMD_OUTPUT_PATTERN.flags == vantor.re.compile("").flags
    for name in members[2:]:
        assert isinstance(vars(VantorVersions)[name], classmethod)
    assert VantorVersions._process_package.__doc__ is None
    assert VantorVersions.get_latest_version.__doc__.startswith(
        "\n        Get the latest version of all packages\n"
    )


@pytest.mark.parametrize(
    "output, expected",
    [
        (b"tamsu (2.0)\nAvailable versions: 2.0, 1.5, 1.0\n", ["2.0", "1.5", "1.0"]),
        (b"WARNING: x\r\nnote: Available versions: 3.1, 3.0\r\nINSTALLED: 3.0\r\n", ["3.1", "3.0"]),
        (b"Available versions: 1.0 Available versions: 2.0, 1.9\n", ["2.0", "1.9"]),
        (b"Available versions: 1.0\rAvailable versions: 9.9\n", ["1.0"]),
        (b"Available versions: 1.0\n\xff\xfe not examined\n", ["1.0"]),
        (b"Available versions:  2.0,1.9 , 1.8\n", [" 2.0,1.9 ", "1.8"]),
        (b"Available versions: \n", [""]),
        (b"Available versions:\n", None),
        (b"available versions: 1.0\n", None),
        (b"", None),
    ],
)
def test_versions_read_from_first_announcing_line(fake_pip, caplog, output, expected):
    fake_pip.set_index("pkg", output)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert VantorVersions.get_all_available_versions(["pkg"]) == {"pkg": expected}
    debug = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert debug == ([] if expected is not None else ["No matching distribution found for pkg"])


def test_unknown_package_and_failing_query_map_to_none(fake_pip, caplog):
    fake_pip.set_index("known", "Available versions: 1.0\n")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        found = VantorVersions.get_latest_version(["known", "unknown"])
    assert dict(found) == {"known": "1.0", "unknown": None}
    assert "No matching distribution found for unknown" in caplog.messages


def test_query_line_with_pre_and_outside_names_kept_as_one_word(fake_pip, tmp_path):
    odd = "we ird'na$(touch pwned)`touch pwned`me"
    for name in ("plain.name", odd):
        fake_pip.set_index(name, "Available versions: 1.0\n")
    found = VantorVersions.get_all_available_versions(["plain.name", odd], pre=True)
    assert dict(found) == {"plain.name": ["1.0"], odd: ["1.0"]}
    calls = sorted(fake_pip.calls())
    assert calls == sorted(
        [
            ["pip", "index", "versions", "plain.name", "--pre"],
            ["pip", "index", "versions", odd, "--pre"],
        ]
    )
    assert not list(tmp_path.rglob("pwned"))


def test_subclass_supplies_command_and_pattern(fake_pip):
    class Custom(VantorVersions):
        PYPI_CMD = "pip index versions %s --custom"
        CMD_OUTPUT_PATTERN = vantor.re.compile(r"Versions=(?P<versions>.*)")

    fake_pip.set_index("pkg", "Available versions: 9.9\nVersions=1.0, 0.9\n")
    assert Custom.get_latest_version(["pkg"]) == {"pkg": "1.0"}
    assert fake_pip.calls() == [["pip", "index", "versions", "pkg", "--custom"]]


@pytest.mark.parametrize(
    "name, venv",
    [
        (ODD_ENV, lambda path: str(path)),
        (ODD_ENV, lambda path: str(path) + "/"),
        ("-env", lambda path: path.name),  # relative, taken for an option if left bare
    ],
)
def test_venv_wrapper_sources_activation_with_special_path(
    fake_pip, tmp_path, monkeypatch, name, venv
):
    # The fake pip is reachable only through the environment's activation script.
    env_dir = tmp_path / name
    (env_dir / "bin").mkdir(parents=True)
    (env_dir / "bin" / "activate").write_text(f'PATH="{fake_pip.bin}:$PATH"; export PATH\n')
    fake_pip.set_index("pkg", "Available versions: 2.0, 1.0\n")
    monkeypatch.chdir(tmp_path)
    venv = venv(env_dir)
    monkeypatch.setenv("PATH", fake_pip.env(path_first=False)["PATH"])
    assert VantorVersions.get_latest_version(["pkg"], venv=venv) == {"pkg": "2.0"}
    assert len(fake_pip.calls()) == 1
    assert not list(tmp_path.rglob("pwned"))


def test_venv_that_cannot_be_activated_runs_no_query(fake_pip, tmp_path):
    # pip is on PATH, but a mistyped environment must not make the query run elsewhere.
    fake_pip.set_index("pkg", "Available versions: 2.0\n")
    store = {"other": ["1"]}
    result = VantorVersions._process_package(
        "pkg", "pip index versions pkg", store=store, venv=str(tmp_path / "missing")
    )
    assert result is store
    assert store == {"other": ["1"], "pkg": None}
    assert fake_pip.calls() == []


@pytest.mark.parametrize("venv", [None, "", False])
def test_process_package_directly_without_store(fake_pip, venv):
    fake_pip.set_index("pkg", "Available versions: 2.0\n")
    assert VantorVersions._process_package("pkg", "pip index versions pkg", venv=venv) == {
        "pkg": ["2.0"]
    }
    assert VantorVersions._process_package(
        package_name="nope", command="pip index versions nope"
    ) == {"nope": None}


def test_failing_thread_leaves_package_out(fake_pip, thread_errors):
    fake_pip.set_index("bad", b"\xff\xfe\nAvailable versions: 1.0\n")
    fake_pip.set_index("good", "Available versions: 2.0\n")
    assert VantorVersions.get_all_available_versions(["bad", "good"]) == {"good": ["2.0"]}
    assert [type(e.exc_value) for e in thread_errors] == [UnicodeDecodeError]


def test_empty_package_list_starts_nothing(monkeypatch, caplog):
    def no_thread(*args, **kwargs):
        raise AssertionError("no thread expected")

    monkeypatch.setattr(vantor, "Thread", no_thread)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert VantorVersions.get_all_available_versions([]) == {}
        assert VantorVersions.get_latest_version([], version="1.0") == {}
    assert caplog.records == []


def test_all_queries_start_before_any_join_and_keys_follow_completion():
    # "first" can finish only after "second" has stored its result: with a join
    # before every start this would wait for the timeout and keep package order.
    second_done = threading.Event()
    waited = []

    class Ordered(VantorVersions):
        @classmethod
        def _process_package(cls, package_name, command, store=None, venv=None):
            if package_name == "first":
                waited.append(second_done.wait(timeout=10))
            store[package_name] = command
            if package_name == "second":
                second_done.set()
            return store

    found = Ordered.get_all_available_versions(["first", "second"], pre=True, venv=None)
    assert waited == [True]
    assert list(found.items()) == [
        ("second", "pip index versions second --pre"),
        ("first", "pip index versions first --pre"),
    ]


def listing(listed):
    """A look-up whose index answers are `listed`, recording how it was asked."""

    class Listed(VantorVersions):
        seen = []  # noqa: RUF012

        @classmethod
        def get_all_available_versions(cls, *args, **kwargs):
            cls.seen.append((args, kwargs))
            return dict(listed)

    return Listed


# Looks the versions of the packages named on the command line up as the update does, its
# signals turned into interrupts, and tells what stopped it.
LOOK_UP = """\
import sys
from tamsu.cli.signals import signals_interrupt
from tamsu.cli.commands.version.vantor import VantorVersions

try:
    with signals_interrupt():
        VantorVersions.get_all_available_versions(sys.argv[1:])
except KeyboardInterrupt as interrupt:
    print(type(interrupt).__name__)
"""


@pytest.mark.parametrize(
    "signum, raised, ignoring",
    [
        (signal.SIGTERM, "Terminated", False),
        (signal.SIGINT, "KeyboardInterrupt", False),
        # Queries started by a script in the background ignore SIGINT.
        (signal.SIGTERM, "Terminated", True),
    ],
    ids=["SIGTERM", "SIGINT", "queries-ignoring-SIGINT"],
)
def test_interrupt_during_the_look_up_stops_every_query_at_once(tmp_path, signum, raised, ignoring):
    # An index that does not answer: each query waits a minute.
    folder = tmp_path / "bin"
    folder.mkdir()
    pip = folder / "pip"
    trap = "trap '' INT\n" if ignoring else ""
    pip.write_text(f'#!/bin/sh\n{trap}touch "{tmp_path}/started.$$"\nexec sleep 60\n')
    pip.chmod(0o755)
    packages = ["a", "b", "c"]
    proc = subprocess.Popen(
        [sys.executable, "-c", LOOK_UP, *packages],
        env={**os.environ, "PATH": f"{folder}{os.pathsep}{os.environ['PATH']}"},
        start_new_session=True,  # the signal goes to the look-up alone
        preexec_fn=default_signals,  # noqa: PLW1509 (no thread runs beside the tests)
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 30
        while len(list(tmp_path.glob("started.*"))) < len(packages):
            assert time.monotonic() < deadline, "the queries never started"
            time.sleep(0.02)
        proc.send_signal(signum)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=60)
        took = time.monotonic() - sent
        left = session_processes(proc.pid)
    finally:
        proc.kill()
        end_session(proc.pid)
    assert (out, err) == (f"{raised}\n", "")
    # Every query was stopped and awaited: nothing of the look-up is left running.
    assert left == []
    assert took < 10


@pytest.mark.parametrize(
    "listed, version, expected",
    [
        (["2.0", "1.5", "1.0"], None, "2.0"),
        (["1.0", "2.0"], "", "1.0"),
        ([], None, None),
        (None, None, None),
        ([""], None, ""),
        (["23.10", "23.1.1"], "23.1", "23.1.1"),
        (["23.10", "23.11"], "23.1", None),
        (["24.0", "23.1"], "23.1", "23.1"),
        (["23.1rc1"], "23.1", "23.1rc1"),
        (["23.1.post1"], "23.1", "23.1.post1"),
        (["23.10", "23.1.4"], Version("23.1"), "23.1.4"),
        (["23.1.0"], Version("23.1.0"), "23.1.0"),
        (["2.0"], "1", None),
        (None, "23.1", None),
    ],
)
def test_latest_version(listed, version, expected):
    lookup = listing({"pkg": listed})
    assert lookup.get_latest_version(["pkg"], version=version) == {"pkg": expected}


def test_latest_version_keeps_map_order_and_passes_arguments_on():
    lookup = listing({"b": ["2"], "a": None, "c": ["23.1.2"]})
    result = lookup.get_latest_version(["a", "b", "c"], "23.1", True, "/env")
    assert list(result.items()) == [("b", None), ("a", None), ("c", "23.1.2")]
    assert lookup.seen == [((["a", "b", "c"], True, "/env"), {})]


def test_latest_version_rejects_version_of_wrong_type():
    assert listing({"none": None}).get_latest_version(["none"], version=23) == {"none": None}
    with pytest.raises(TypeError):
        listing({"pkg": ["23.1"]}).get_latest_version(["pkg"], version=23)


# Daemon threads inside the look-ups' calls back into Python when the interpreter exits: it ends
# them there, which must not crash the process.
ENDED_AT_EXIT = exit_script(
    r"""
from tamsu.cli.commands.version.vantor import VantorVersions


class SlowItems(dict):
    # The index answers, handed out slowly.
    def items(self):
        for item in dict.items(self):
            pause()
            yield item


class Listed(VantorVersions):
    @classmethod
    def get_all_available_versions(cls, packages, pre=False, venv=None):
        return SlowItems(tamsu=["23.2", "23.1.4"], lintor=["23.1"])


class Unlisted(VantorVersions):
    # The query of each name the look-up is handed finds nothing, at once.
    PYPI_CMD = ": %s"


def slow_names():
    pause()
    yield "tamsu"


work = {
    "newest_version": lambda: Listed.get_latest_version(["tamsu"]),
    "version_of_release": lambda: Listed.get_latest_version(["tamsu"], "23.1"),
    "all_available_versions": lambda: Unlisted.get_all_available_versions(slow_names()),
}[sys.argv[1]]
"""
)


@pytest.mark.parametrize(
    "inside", ["newest_version", "version_of_release", "all_available_versions"]
)
def test_threads_ended_at_exit_inside_the_look_ups(inside):
    assert_exits_cleanly(ENDED_AT_EXIT, inside)
