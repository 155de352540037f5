"""The checkers' native shortcuts change nothing that Python code can see.

The checkers read files natively only while `open` is the interpreter's own and its default
encoding is UTF-8, a decision they keep until the objects it was made from change; they walk
exact dicts and lists directly and anything else through its own methods.
"""

import logging
import os
import queue

import pytest

from tamsu.cli.commands.migrate import abstract

LOGGER = "tamsu.cli.commands.migrate.abstract"

LOCALE_SWITCH = r"""
import locale, logging, queue, sys
import tamsu.cli.commands.migrate.abstract as abstract
logging.basicConfig(stream=sys.stdout, format="%(message)s")
abstract.read_tokens()
command = abstract.MigrateAbstractCommand()
for setting in ("C.UTF-8", "C", "C.UTF-8"):
    locale.setlocale(locale.LC_CTYPE, setting)
    for checker in ("check_python", "check_init"):
        q = queue.Queue()
        getattr(command, checker)(sys.argv[1], q)
        print(checker, list(q.queue))
"""


def test_locale_changed_while_running(tmp_path, run_python):
    # open() follows the locale of the moment, and so must the choice of the native reader.
    path = tmp_path / "tesk" / "__init__.py"
    path.parent.mkdir()
    path.write_text("platform = 'é'\ndeclare_package(__name__)\n", encoding="utf-8")
    env = {"LC_ALL": "C.UTF-8", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}
    result = run_python(LOCALE_SWITCH, str(path), env=env)
    assert result.returncode == 0, result.stderr
    python_advice = f'{path}\n    line 1: Please ensure "é" is a valid platform\n'
    python_advice = f"check_python [{python_advice!r}]"
    init_advice = f"{path}:\n    declare_package(__name__) -> declare_package()\n"
    init_advice = f"check_init [{init_advice!r}]"
    failed = f"{path}: Exception processing file"
    lines = result.stdout.splitlines()
    decode_errors = [n for n, line in enumerate(lines) if line.startswith("UnicodeDecodeError")]
    assert [line for line in lines if line.startswith("check_")] == [
        python_advice,
        init_advice,
        "check_python []",
        "check_init []",
        python_advice,
        init_advice,
    ]
    assert lines.count(failed) == 2
    assert len(decode_errors) == 2
    assert all("'ascii' codec can't decode byte 0xc3" in lines[n] for n in decode_errors)


WARN_DEFAULT_ENCODING = r"""
import queue, sys
import tamsu.cli.commands.migrate.abstract as abstract
command = abstract.MigrateAbstractCommand()
for checker in ("check_python", "check_init"):
    getattr(command, checker)(sys.argv[1], queue.Queue())
"""


def test_default_encoding_warnings_come_from_open(tmp_path, run_python):
    path = tmp_path / "tesk" / "__init__.py"
    path.parent.mkdir()
    path.write_text("declare_token(__name__)\n")
    env = {"PYTHONWARNDEFAULTENCODING": "1", "PYTHONWARNINGS": "error::EncodingWarning"}
    result = run_python(WARN_DEFAULT_ENCODING, str(path), env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr.count(f"{path}: Exception processing file") == 2
    assert result.stderr.count("EncodingWarning: 'encoding' argument not specified") == 2


AUDITED_OPENS = r"""
import queue, sys
path, refused = sys.argv[1], sys.argv[2] == "refuse"
opened = []

def hook(event, args):
    if event == "open" and args[0] == path:
        opened.append(args[1:])
        if refused:
            raise PermissionError("refused by the audit hook")

sys.addaudithook(hook)
import tamsu.cli.commands.migrate.abstract as abstract
abstract.read_tokens()
command = abstract.MigrateAbstractCommand()
for checker in ("check_python", "check_init", "check_yaml"):
    opened.clear()
    q = queue.Queue()
    getattr(command, checker)(path, q)
    print(checker, opened, len(q.queue))
"""


@pytest.mark.parametrize("refused", [False, True])
def test_one_open_audit_event_per_file(tmp_path, run_python, refused):
    path = tmp_path / "tesk" / "__init__.py"
    path.parent.mkdir()
    path.write_text("declare_token(__name__)  # platform = 'zzz'\n")
    result = run_python(AUDITED_OPENS, str(path), "refuse" if refused else "allow")
    assert result.returncode == 0, result.stderr
    flags = os.O_RDONLY | os.O_CLOEXEC  # as open(path, "r") reports them
    # Refused: two failures and the YAML checker's notice that the file could not be loaded.
    queued = [0, 0, 1] if refused else [1, 1, 0]
    assert result.stdout.splitlines() == [
        f"{checker} [('r', {flags})] {n}"
        for checker, n in zip(("check_python", "check_init", "check_yaml"), queued)
    ]
    assert result.stderr.count("PermissionError: refused by the audit hook") == (
        2 if refused else 0
    )


def check_yaml(document, monkeypatch, tmp_path):
    class Fixed:
        def load(self, stream):
            return document

    monkeypatch.setattr(abstract, "Loader", Fixed)
    path = tmp_path / "testbed.yaml"
    path.write_text("")
    q = queue.Queue()
    abstract.MigrateAbstractCommand().check_yaml(str(path), q)
    return str(path), list(q.queue)


def python_walk(groups, change):
    """The group names that a Python loop over the dict reaches while `change` alters
    the dict at each one, and the error it ends with."""
    seen = []
    try:
        for name in groups:
            seen.append(name)
            change(groups, name)
    except RuntimeError as error:
        return seen, str(error)
    return seen, None


def add_one(groups, name):
    if name == "g1":
        groups["g9"] = {"platforms": ["p-g9"]}


def swap_visited_for_new(groups, name):
    if name == "g1":
        del groups["g1"]
        groups["g9"] = {"platforms": ["p-g9"]}


def swap_unvisited_for_new(groups, name):
    if name == "g1":
        del groups["g2"]
        groups["g9"] = {"platforms": ["p-g9"]}


@pytest.mark.parametrize("change", [add_one, swap_visited_for_new, swap_unvisited_for_new])
def test_groups_changed_while_walked(monkeypatch, tmp_path, caplog, change):
    def groups():
        return {name: {"platforms": [f"p-{name}"]} for name in ("g1", "g2")}

    expected_seen, expected_error = python_walk(groups(), change)
    document = {"groups": groups()}
    seen = []

    def compute_tokens(value):
        name = value[2:]
        seen.append(name)
        change(document["groups"], name)
        return {"unknown": value}

    monkeypatch.setattr(abstract, "compute_tokens", compute_tokens)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        path, items = check_yaml(document, monkeypatch, tmp_path)
    assert seen == expected_seen
    if expected_error is None:
        assert caplog.records == []
        assert items == [
            f"{path}:\n"
            + "\n".join(f"    groups.{n}.platforms: Ensure p-{n} is a valid platform" for n in seen)
            + "\n"
        ]
    else:
        [record] = caplog.records
        assert (type(record.exc_info[1]), str(record.exc_info[1])) == (RuntimeError, expected_error)
        assert items == []


def test_subclasses_are_walked_through_their_own_methods(monkeypatch, tmp_path):
    calls = []

    class Mapping(dict):
        def get(self, *args):
            calls.append(("get", *args))
            return super().get(*args)

        def items(self):
            calls.append(("items",))
            return super().items()

    class Sequence(list):
        def __iter__(self):
            calls.append(("iter",))
            return super().__iter__()

    document = Mapping(
        groups=Mapping(g=Mapping(platforms=Sequence(["Arvon"]))),
        devices=Mapping(d=Mapping(os="tesk", platform="Arvon")),
    )
    abstract.read_tokens()
    path, items = check_yaml(document, monkeypatch, tmp_path)
    assert items == [
        f"{path}:\n    groups.g.platforms: Arvon -> arvon\n    devices.d.platform: Arvon -> arvon\n"
    ]
    assert calls == [
        ("get", "groups", {}),
        ("items",),
        ("get", "platforms", []),
        ("iter",),
        ("get", "devices", {}),
        ("items",),
        ("get", "os", "unknown_os"),
        ("get", "platform"),
    ]
