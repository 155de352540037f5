"""Module body, known-values table reader and value classifier of the abstract command."""

import logging
import os
import re

import lintor.plugins
import pytest

from tamsu.cli.commands.migrate import abstract

TABLES = ("TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS")


@pytest.fixture
def table(tmp_path, monkeypatch):
    """Points the module at a table file of the test's own, with empty token tables."""
    path = tmp_path / "pid_tokens.csv"
    monkeypatch.setattr(abstract, "PID_TOKENS_FILE", str(path))
    for name in TABLES:
        monkeypatch.setattr(abstract, name, {})
    return path


SAMPLE = (
    "P-9,looks,like,data\n"  # the header is thrown away whatever it holds
    "P-1,corvex,arvon,a100,first\n"
    'P-2,dalmir,arvon,a200,"quoted, with comma"\n'
    "P-3,nimbra,calix,a200\n"
    "P-1,tesk,dunmore,d500\n"
    "P-5,corvex,arvon,a100\n"
    "P-5,corvex,arvon,a100\n"
    "Caps-1,tesk,Dunmore,D500\n"
    "tesk,dalmir,brenta,b300\n"
    " sp,corvex, arvon,a100\n"
)


def test_module_body_creates_attributes_in_order():
    public = [name for name in vars(abstract) if not name.startswith("__")]
    assert public == [
        "os", "re", "yaml", "time", "queue", "logging", "threading", "csv",
        "Loader", "Subcommand", "lintor", "PID_TOKENS_FILE",
        "TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS",
        "logger", "CSV_URL", "TOKEN_ORDER", "KNOWN_OS", "KNOWN_PLATFORMS", "MAX_THREADS",
        "PYTHON_PLATFORM_MATCH", "PYTHON_VELKAR_MATCH", "PYTHON_ABSTRACT_MATCH",
        "read_tokens", "compute_tokens", "except_log", "MigrateAbstractCommand",
    ]  # fmt: skip
    import tamsu.cli.base
    import tamsu.utils.yaml

    assert abstract.Subcommand is tamsu.cli.base.Subcommand
    assert abstract.Loader is tamsu.utils.yaml.Loader
    assert abstract.lintor is lintor
    assert abstract.PID_TOKENS_FILE == os.path.join(
        os.path.dirname(lintor.plugins.__file__), "pid_tokens.csv"
    )
    assert abstract.logger is logging.getLogger("tamsu.cli.commands.migrate.abstract")
    assert abstract.TOKEN_ORDER == ["os", "platform", "model", "pid"]
    assert abstract.KNOWN_OS == {"linux", "corvex", "dalmir", "ostrel", "nimbra", "tesk"}
    assert abstract.KNOWN_PLATFORMS == {"simcorv", "simdal", "trafgen"}
    assert abstract.MAX_THREADS == 100
    assert abstract.read_tokens.__name__ == "read_tokens"
    assert abstract.compute_tokens.__module__ == "tamsu.cli.commands.migrate.abstract"


@pytest.mark.parametrize(
    "name, text",
    [
        (
            "PYTHON_PLATFORM_MATCH",
            r"platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+)",
        ),
        ("PYTHON_VELKAR_MATCH", r"os\s*==?\s*[\'\"][Vv]elkar[\'\"]"),
        ("PYTHON_ABSTRACT_MATCH", r"(?P<declare_func>declare_(token|package))\(\s*__name__\s*\)"),
    ],
)
def test_patterns_are_compiled_without_flags(name, text):
    pattern = getattr(abstract, name)
    assert isinstance(pattern, re.Pattern)
    assert pattern.pattern == text
    assert pattern.flags == re.compile(text).flags


@pytest.mark.parametrize(
    "setting, expected",
    [
        ("", "https://tamsu.example.org/lintor/pid_tokens.csv"),
        ("http://mirror.test/t.csv", "http://mirror.test/t.csv"),
    ],
)
def test_csv_url_is_read_from_the_environment_at_import(run_python, setting, expected):
    proc = run_python(
        "import tamsu.cli.commands.migrate.abstract as a; print(a.CSV_URL)",
        env={"TAMSU_PID_TOKENS_URL": setting},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected


def test_read_tokens_fills_the_tables(table):
    table.write_text(SAMPLE)
    result = abstract.read_tokens()
    assert result is abstract.PID_TOKENS
    assert abstract.PID_TOKENS == {
        "P-1": ["d500", "dunmore", "tesk"],
        "P-2": ["a200", "arvon", "dalmir"],
        "P-3": ["a200", "calix", "nimbra"],
        "P-5": ["a100", "arvon", "corvex"],
        "Caps-1": ["D500", "Dunmore", "tesk"],
        "tesk": ["b300", "brenta", "dalmir"],
        " sp": ["a100", " arvon", "corvex"],
    }
    assert abstract.TOKEN_HIERARCHY == {
        "corvex": {"arvon": {"a100": ["P-1", "P-5", "P-5"]}, " arvon": {"a100": [" sp"]}},
        "dalmir": {"arvon": {"a200": ["P-2"]}, "brenta": {"b300": ["tesk"]}},
        "nimbra": {"calix": {"a200": ["P-3"]}},
        "tesk": {"dunmore": {"d500": ["P-1"]}, "Dunmore": {"D500": ["Caps-1"]}},
    }
    assert list(abstract.TOKEN_HIERARCHY) == ["corvex", "dalmir", "nimbra", "tesk"]
    assert abstract.PLATFORM_TOKENS == {
        "arvon": {"corvex", "dalmir"},
        "calix": {"nimbra"},
        "dunmore": {"tesk"},
        "Dunmore": {"tesk"},
        "brenta": {"dalmir"},
        " arvon": {"corvex"},
    }
    assert abstract.MODEL_TOKENS == {
        "a100": {"arvon": {"corvex"}, " arvon": {"corvex"}},
        "a200": {"arvon": {"dalmir"}, "calix": {"nimbra"}},
        "d500": {"dunmore": {"tesk"}},
        "D500": {"Dunmore": {"tesk"}},
        "b300": {"brenta": {"dalmir"}},
    }


def test_read_tokens_reads_the_file_once(table):
    table.write_text("pid,os,platform,model\nP-1,corvex,arvon,a100\n")
    first = abstract.read_tokens()
    table.unlink()
    assert abstract.read_tokens() is first
    assert first == {"P-1": ["a100", "arvon", "corvex"]}


def test_read_tokens_reads_again_while_the_tables_are_empty(table):
    table.write_text("pid,os,platform,model\n")
    assert abstract.read_tokens() == {}
    table.write_text("pid,os,platform,model\nP-1,corvex,arvon,a100\n")
    assert abstract.read_tokens() == {"P-1": ["a100", "arvon", "corvex"]}


@pytest.mark.parametrize(
    "record, hierarchy",
    [
        ("", {}),
        ("P-2", {}),
        ("P-2,dalmir", {"dalmir": {}}),
        ("P-2,dalmir,brenta", {"dalmir": {"brenta": {}}}),
    ],
)
def test_short_record_raises_index_error_and_keeps_what_came_before(table, record, hierarchy):
    table.write_text(f"pid,os,platform,model\nP-1,corvex,arvon,a100\n{record}\nP-3,x,y,z\n")
    with pytest.raises(IndexError):
        abstract.read_tokens()
    assert abstract.TOKEN_HIERARCHY == {"corvex": {"arvon": {"a100": ["P-1"]}}, **hierarchy}
    assert abstract.PID_TOKENS == {"P-1": ["a100", "arvon", "corvex"]}


def test_read_tokens_errors(table):
    with pytest.raises(FileNotFoundError):
        abstract.read_tokens()
    assert all(getattr(abstract, name) == {} for name in TABLES)
    with pytest.raises(TypeError, match=r"read_tokens\(\) takes 0 positional arguments"):
        abstract.read_tokens(1)


def test_read_tokens_reads_on_top_when_one_table_is_empty(table):
    table.write_text("pid,os,platform,model\nP-1,corvex,arvon,a100\n")
    abstract.read_tokens()
    abstract.PID_TOKENS.clear()
    abstract.read_tokens()
    assert abstract.TOKEN_HIERARCHY == {"corvex": {"arvon": {"a100": ["P-1", "P-1"]}}}
    assert abstract.PLATFORM_TOKENS == {"arvon": {"corvex"}}


def _normalised(tokens):
    # The os candidates of rules 5 and 6 come from a set: their order is not fixed.
    return {k: sorted(v) if k == "os" and isinstance(v, list) else v for k, v in tokens.items()}


SPECIAL = {"os": "ostrel", "platform": "strata", "model": "veka1"}


@pytest.mark.parametrize(
    "value, expected",
    [
        ("Linux", {"os": "linux"}),
        ("tesk", {"os": "tesk"}),  # also a pid of the table: rule 1 wins
        ("SimDal", {"platform": "simdal"}),
        ("P-2", {"os": "dalmir", "platform": "arvon", "model": "a200", "pid": "P-2"}),
        ("p-2", {"unknown": "p-2"}),
        ("VELKAR", SPECIAL),
        ("velkarx", SPECIAL),
        ("Veka", SPECIAL),
        ("KX9_Alpha", {**SPECIAL, "model": "kx9", "submodel": "kx9alpha"}),
        ("kx9alpha", {**SPECIAL, "model": "kx9", "submodel": "kx9alpha"}),
        ("kx9_beta", {**SPECIAL, "model": "kx9", "submodel": "kx9beta"}),
        ("kx9beta", {**SPECIAL, "model": "kx9", "submodel": "kx9beta"}),
        ("kx9", {"unknown": "kx9"}),
        ("A200", {"os": ["dalmir", "nimbra"], "platform": ["arvon", "calix"], "model": "a200"}),
        ("a100", {"os": ["corvex"], "platform": ["arvon", " arvon"], "model": "a100"}),
        ("ARVON", {"os": ["corvex", "dalmir"], "platform": "arvon"}),
        (" arvon", {"os": ["corvex"], "platform": " arvon"}),
        ("D500", {"os": ["tesk"], "platform": ["dunmore"], "model": "d500"}),
        ("Dunmore", {"os": ["tesk"], "platform": "dunmore"}),
        ("", {"unknown": ""}),
        ("Mystery", {"unknown": "Mystery"}),
    ],
)
def test_compute_tokens(table, value, expected):
    table.write_text("pid,os,platform,model\n" + SAMPLE)
    abstract.read_tokens()
    result = abstract.compute_tokens(value)
    assert _normalised(result) == expected
    assert list(result) == list(expected)


def test_compute_tokens_before_the_table_is_read(table):
    assert abstract.compute_tokens("a200") == {"unknown": "a200"}
    assert abstract.compute_tokens(token_val="Veka") == SPECIAL


def test_compute_tokens_returns_new_objects(table):
    table.write_text("pid,os,platform,model\nP-1,corvex,arvon,a100\n")
    abstract.read_tokens()
    first = abstract.compute_tokens("a100")
    first["os"].append("changed")
    first["platform"].clear()
    assert abstract.compute_tokens("a100") == {
        "os": ["corvex"],
        "platform": ["arvon"],
        "model": "a100",
    }
    assert abstract.MODEL_TOKENS == {"a100": {"arvon": {"corvex"}}}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None,), {}, AttributeError, "'NoneType' object has no attribute 'lower'"),
        ((3,), {}, AttributeError, "'int' object has no attribute 'lower'"),
        ((), {}, TypeError, "missing 1 required positional argument: 'token_val'"),
        (("a", "b"), {}, TypeError, "takes 1 positional argument but 2 were given"),
        ((), {"value": "a"}, TypeError, "unexpected keyword argument 'value'"),
    ],
)
def test_compute_tokens_refuses_bad_calls(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        abstract.compute_tokens(*args, **kwargs)
