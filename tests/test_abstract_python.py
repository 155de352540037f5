"""MigrateAbstractCommand.check_python: the advice for one Python source file."""

import logging
import queue

import pytest
from conftest import ABSTRACT_LOGGER as LOGGER
from conftest import LEGACY_NOTICE, VARIABLE_REFS, single_item

from tamsu.cli.commands.migrate import abstract

pytestmark = pytest.mark.usefixtures("known_tokens")


def check(command, path):
    q = queue.Queue()
    assert command.check_python(str(path), q) is None
    return single_item(q)


@pytest.mark.parametrize(
    "source, findings",
    [
        # A model on two platforms: every candidate, in table order, and the model tail.
        (
            "if dev.platform == 'a200':\n",
            ["    line 1: a200 -> arvon or calix\n      or platform -> model"],
        ),
        # A pid: the pid tail, although the classification holds a model too.
        ('platform = "ARV-1001"\n', ["    line 1: ARV-1001 -> arvon\n      or platform -> pid"]),
        (
            "platform='kx9alpha'\n",
            ["    line 1: kx9alpha -> strata\n      or platform -> submodel"],
        ),
        ("platform='veka'\n", ["    line 1: veka -> strata\n      or platform -> model"]),
        # Differs only in case: still a P line, without a tail.
        ("platform == 'Arvon'\n", ["    line 1: Arvon -> arvon"]),
        ("platform == 'arvon'\nplatform == 'simcorv'\nplatform == 'linux'\n", []),
        ('platform = "zzz"\n', ['    line 1: Please ensure "zzz" is a valid platform']),
        # Quotes are stripped, also from an unclosed or doubled value.
        ("platform = 'zzz\n", ['    line 1: Please ensure "zzz" is a valid platform']),
        ('platform = ""zzz"\n', ['    line 1: Please ensure "zzz" is a valid platform']),
        (
            "\nx.platform == 'zzz' or y.platform == 'a200'  # platform = 'Arvon'\n",
            [
                '    line 2: Please ensure "zzz" is a valid platform',
                "    line 2: a200 -> arvon or calix\n      or platform -> model",
                "    line 2: Arvon -> arvon",
            ],
        ),
        (
            "platform = 'zzz'\nplatform = 'zzz'\n",
            [
                '    line 1: Please ensure "zzz" is a valid platform',
                '    line 2: Please ensure "zzz" is a valid platform',
            ],
        ),
        ("platform_name = 'zzz'\nplatform2 = 'zzz'\nplatform != 'zzz'\nplatform = 1\n", []),
        ("platform = True\nplatform == False\n", []),
        (
            "platform = get()\nif platform == 'zzz': pass\nplatform = a.b\nplatform == x[0]\n",
            ['    line 2: Please ensure "zzz" is a valid platform', VARIABLE_REFS],
        ),
        (
            "if os == 'velkar':\n    platform = ARGS\n    platform = 'velkarx'\n",
            [
                "    line 3: velkarx -> strata\n      or platform -> model",
                VARIABLE_REFS,
                LEGACY_NOTICE,
            ],
        ),
        ("os=\"Velkar'\n", [LEGACY_NOTICE]),
        ("host_os  ==  'velkar'\nos == 'velkar'\n", [LEGACY_NOTICE]),
        ("os != 'velkar'\nos == 'VELKAR'\nos == velkar\n", []),
    ],
)
def test_advice(tmp_path, command, source, findings):
    path = tmp_path / "test_device.py"
    path.write_text(source)
    expected = f"{path}\n" + "\n".join(findings) + "\n" if findings else None
    assert check(command, path) == expected


def test_advice_under_a_relative_path(tmp_path, command, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "t.py").write_text("platform = 'zzz'\r\n")
    assert (
        check(command, "pkg/t.py")
        == 'pkg/t.py\n    line 1: Please ensure "zzz" is a valid platform\n'
    )


def failure(command, caplog, path):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert check(command, path) is None
    [record] = caplog.records
    assert (record.name, record.levelname) == (LOGGER, "ERROR")
    assert record.getMessage() == f"{path}: Exception processing file"
    return record.exc_info[1]


def test_binary_file_named_py(tmp_path, command, caplog):
    path = tmp_path / "blob.py"
    path.write_bytes(b"platform = 'zzz'\n" + bytes(range(256)) * 4)
    error = failure(command, caplog, path)
    assert isinstance(error, UnicodeDecodeError)
    assert str(error) == "'utf-8' codec can't decode byte 0x80 in position 145: invalid start byte"


@pytest.mark.parametrize(
    "make, error_type",
    [
        (lambda p: None, FileNotFoundError),
        (lambda p: p.mkdir(), IsADirectoryError),
        (lambda p: p.symlink_to(p.parent / "gone.py"), FileNotFoundError),
    ],
)
def test_unreadable_files(tmp_path, command, caplog, make, error_type):
    path = tmp_path / "x.py"
    make(path)
    error = failure(command, caplog, path)
    assert type(error) is error_type
    assert error.filename == str(path)


def test_a_failing_classifier_drops_the_file(tmp_path, command, caplog, monkeypatch):
    path = tmp_path / "x.py"
    path.write_text("platform = 'zzz'\nplatform = 'boom'\n")

    def compute_tokens(value):
        if value == "boom":
            raise KeyError(value)
        return {"unknown": value}

    monkeypatch.setattr(abstract, "compute_tokens", compute_tokens)
    assert isinstance(failure(command, caplog, path), KeyError)


def test_checker_threads_of_a_run(tmp_path, caplog):
    # Many files checked on many threads at once: every file gets its own advice.
    for n in range(60):
        body = "x = 1\n" * n + f"platform = 'zzz{n}'\n" + ("os == 'velkar'\n" if n % 7 == 0 else "")
        (tmp_path / f"t{n}.py").write_text(body)
    (tmp_path / "bad.py").write_bytes(b"\xff")
    cmd = abstract.MigrateAbstractCommand()
    args = cmd.parser.parse_args([str(tmp_path), "--python", "--threads", "8"])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        cmd.run(args)
    advice = sorted(r.getMessage() for r in caplog.records if r.levelname == "WARNING")
    expected = []
    for n in range(60):
        lines = [f'    line {n + 1}: Please ensure "zzz{n}" is a valid platform']
        if n % 7 == 0:
            lines.append(LEGACY_NOTICE)
        expected.append(f"{tmp_path / f't{n}.py'}\n" + "\n".join(lines) + "\n")
    assert advice == sorted(expected)
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert errors == [f"{tmp_path / 'bad.py'}: Exception processing file"]
