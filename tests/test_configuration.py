"""tamsu.configuration: the configuration loader and its installer."""

import argparse
import importlib
import logging
import os
import subprocess
import sys
import types

import pytest
import tamsu.datastructures
from conftest import assert_exits_cleanly, exit_script

import tamsu

NAME = "tamsu.configuration"
WARNING = "tamsu configuration file {} is not accessible, and will not be loaded."


class Recorder:
    """Stands in for the container and the logger, recording what reaches them."""

    def __init__(self, eps=(), files=()):
        self.eps, self.files = list(eps), list(files)
        self.events = []
        self.fail = None  # name of the call that raises
        self.error = RuntimeError("boom")
        recorder = self

        class Configuration:
            def __init__(self, *args, **kwargs):
                recorder.hit("Configuration", args, kwargs)

            def load_entrypoint(self, *args, **kwargs):
                recorder.hit("load_entrypoint", args, kwargs)
                return recorder.eps

            def load_cfgs(self, *args, **kwargs):
                recorder.hit("load_cfgs", args, kwargs)
                return recorder.files

        self.Configuration = Configuration
        self.logger = types.SimpleNamespace(
            debug=lambda *a, **k: self.hit("debug", a, k),
            warning=lambda *a, **k: self.hit("warning", a, k),
        )

    def hit(self, name, args, kwargs):
        if self.fail == name:
            raise self.error
        self.events.append((name, args, kwargs))

    def calls(self, name):
        return [args for event, args, _ in self.events if event == name]

    def messages(self, level):
        # Every logging call passes exactly one finished message.
        assert all(len(args) == 1 and not kw for e, args, kw in self.events if e == level)
        return [args[0] for args in self.calls(level)]


class EntryPoint:
    def __init__(self, dist, text, seen=None):
        self._dist, self.text, self.seen = dist, text, seen if seen is not None else []

    @property
    def dist(self):
        self.seen.append("dist")
        return self._dist

    def __str__(self):
        self.seen.append("str")
        return self.text


@pytest.fixture
def loader(monkeypatch):
    """A fresh import of the module whose import hook only keeps the installer.

    Yields (module, installer, returned) where `returned` is what the hook gave back.
    """
    handed = []
    returned = object()

    def on_import(func):
        handed.append(func)
        return returned

    hook = types.ModuleType("tamsu.utils.import_utils")
    hook.on_import = on_import
    monkeypatch.setitem(sys.modules, "tamsu.utils.import_utils", hook)
    monkeypatch.delitem(sys.modules, NAME, raising=False)
    monkeypatch.setattr(tamsu, "configuration", None, raising=False)
    monkeypatch.setattr(sys, "argv", ["prog"])
    module = importlib.import_module(NAME)
    assert len(handed) == 1
    return module, handed[0], returned


@pytest.fixture
def rec(loader, monkeypatch):
    module = loader[0]
    recorder = Recorder()
    monkeypatch.setattr(module, "Configuration", recorder.Configuration)
    monkeypatch.setattr(module, "logger", recorder.logger)
    return recorder


def test_module_body(loader):
    module, installer, returned = loader
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == [
        "os", "sys", "logging", "argparse", "Configuration", "on_import", "logger",
        "GLOBAL_ENTRYPOINT", "SERVER_CONFIG", "GLOBAL_CONFIG", "USER_CONFIG", "ENV_CONFIG",
        "_install",
    ]  # fmt: skip
    # As Python code binds them: the installer looks its globals up by interned name.
    assert all(sys.intern(name) is name for name in vars(module))
    assert (module.os, module.sys, module.logging, module.argparse) == (os, sys, logging, argparse)
    assert module.Configuration is tamsu.datastructures.Configuration
    assert module.on_import is sys.modules["tamsu.utils.import_utils"].on_import
    assert module.logger is logging.getLogger(NAME)
    assert module.GLOBAL_ENTRYPOINT == "tamsu.configuration"
    assert module.SERVER_CONFIG == "/etc/tamsu.conf"
    assert module.GLOBAL_CONFIG == os.path.join(sys.prefix, "tamsu.conf")
    assert module.USER_CONFIG == os.path.expanduser("~/.tamsu/tamsu.conf")
    assert module.ENV_CONFIG == os.environ.get("TAMSU_CONFIGURATION", "")
    # Bound to what the hook returned, not to the installer itself.
    assert module._install is returned
    assert sys.modules[NAME] is module
    assert (installer.__name__, installer.__qualname__, installer.__module__) == (
        "_install",
        "_install",
        NAME,
    )
    assert installer.__doc__ is None
    with pytest.raises(TypeError, match=r"_install\(\) takes 0 positional arguments"):
        installer(1)


def test_install_loads_sources_in_order_and_replaces_module(loader, rec, tmp_path, monkeypatch):
    module, installer, _ = loader
    cli = tmp_path / "cli.conf"
    cli.write_text("[a]\n")
    monkeypatch.setattr(sys, "argv", ["prog", "--tamsu-configuration", str(cli)])
    assert installer() is None
    assert rec.events == [
        ("Configuration", (), {}),
        ("load_entrypoint", ("tamsu.configuration",), {}),
        (
            "load_cfgs",
            (module.SERVER_CONFIG, module.GLOBAL_CONFIG, module.USER_CONFIG, module.ENV_CONFIG,
             str(cli)),
            {},
        ),
    ]  # fmt: skip
    assert isinstance(sys.modules[NAME], rec.Configuration)


@pytest.mark.parametrize(
    "argv, expected",
    [
        ([], ""),
        (["--tamsu-configuration", "{f}"], "{f}"),
        (["--tamsu-configuration={f}"], "{f}"),
        (["-tamsu_configuration", "{f}"], "{f}"),
        (["--tamsu-conf", "{f}"], "{f}"),
        (["-tamsu_configuration={f}"], "{f}"),
        (["--tamsu-configuration", "first", "--tamsu-configuration", "{f}"], "{f}"),
        (["run", "--help", "-x", "--other=1", "--tamsu-configuration", "{f}", "word"], "{f}"),
    ],
)
def test_command_line_forms(loader, rec, tmp_path, monkeypatch, argv, expected):
    installer = loader[1]
    conf = tmp_path / "my.conf"
    conf.write_text("")
    argv = ["prog", *(arg.format(f=conf) for arg in argv)]
    monkeypatch.setattr(sys, "argv", list(argv))
    installer()
    assert rec.calls("load_cfgs")[0][4] == expected.format(f=conf)
    assert rec.calls("warning") == []
    assert sys.argv == argv


def _broken_link(tmp_path):
    link = tmp_path / "link.conf"
    link.symlink_to(tmp_path / "gone.conf")
    return link


def _unreadable(tmp_path):
    path = tmp_path / "secret.conf"
    path.write_text("[a]\n")
    path.chmod(0)
    return path


@pytest.mark.parametrize(
    "make, warns",
    [
        (lambda tmp: tmp / "missing.conf", True),
        (lambda tmp: tmp, True),
        (_broken_link, True),
        (_unreadable, False),
    ],
    ids=["missing", "directory", "broken-link", "unreadable-file"],
)
def test_warning_for_path_that_is_not_a_file(loader, rec, tmp_path, monkeypatch, make, warns):
    path = str(make(tmp_path))
    monkeypatch.setattr(sys, "argv", ["prog", "--tamsu-configuration", path])
    loader[1]()
    assert rec.messages("warning") == ([WARNING.format(path)] if warns else [])
    # Handed on all the same: what to do with it is the container's business.
    assert rec.calls("load_cfgs")[0][4] == path
    assert sys.modules[NAME].__class__ is rec.Configuration


def test_warning_goes_to_module_logger(loader, tmp_path, monkeypatch, caplog):
    path = str(tmp_path / "nope.conf")
    monkeypatch.setattr(sys, "argv", ["prog", "--tamsu-configuration", path])
    with caplog.at_level(logging.WARNING, logger=NAME):
        loader[1]()
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (NAME, logging.WARNING, WARNING.format(path))
    ]


@pytest.mark.parametrize(
    "argv", [["--tamsu-configuration"], ["--tamsu-configuration", "--verbose"], ["-tamsu_c"]]
)
def test_missing_value_is_a_usage_error(loader, rec, monkeypatch, capsys, argv):
    module, installer, returned = loader
    monkeypatch.setattr(sys, "argv", ["prog", *argv])
    with pytest.raises(SystemExit) as exc:
        installer()
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: prog [--tamsu-configuration TAMSU_CONFIGURATION]\n")
    assert "prog: error: argument --tamsu-configuration/-tamsu_configuration: expected one" in err
    assert rec.events == []
    assert sys.modules[NAME] is module and module._install is returned


@pytest.mark.parametrize(
    "eps, files, expected",
    [
        ([], [], []),
        (
            [EntryPoint("dist-a 1.0", "ep-a"), EntryPoint("dist-b 2.0", "ep-b")],
            [],
            ["  - ep dist-a 1.0 ep-a", "  - ep dist-b 2.0 ep-b"],
        ),
        (
            [],
            ["/etc/tamsu.conf", "/home/u/x.conf"],
            ["  - file /etc/tamsu.conf", "  - file /home/u/x.conf"],
        ),
        (
            [EntryPoint(("d", 1), "ep")],
            ["/one.conf", 7],
            ["  - ep ('d', 1) ep", "  - file /one.conf", "  - file 7"],
        ),
    ],
    ids=["nothing", "entry-points-only", "files-only", "both"],
)
def test_debug_report(loader, rec, eps, files, expected):
    rec.eps, rec.files = eps, files
    loader[1]()
    report = rec.messages("debug")
    assert report == (["Loaded Tamsu configuration from:", *expected] if expected else [])
    assert isinstance(sys.modules[NAME], rec.Configuration)


def test_debug_report_is_built_when_debug_is_off(loader, monkeypatch, caplog):
    seen = []
    rec = Recorder(eps=[EntryPoint("dist", "ep", seen)], files=[])
    monkeypatch.setattr(loader[0], "Configuration", rec.Configuration)
    with caplog.at_level(logging.INFO, logger=NAME):
        loader[1]()
    assert seen == ["dist", "str"]
    assert caplog.records == []


class BadEntryPoint(EntryPoint):
    def __init__(self, broken):
        super().__init__("d", "e")
        self.broken = broken

    @property
    def dist(self):
        if self.broken == "dist":
            raise ValueError("dist")
        return "d"

    def __str__(self):
        if self.broken == "__str__":
            raise ValueError("__str__")
        return "e"


@pytest.mark.parametrize(
    "fail", ["Configuration", "load_entrypoint", "load_cfgs", "debug", "dist", "__str__"]
)
def test_failure_leaves_module_registered(loader, rec, fail):
    module, installer, returned = loader
    rec.eps = [BadEntryPoint(fail) if fail in ("dist", "__str__") else EntryPoint("d", "e")]
    rec.fail = fail
    with pytest.raises(Exception) as exc:
        installer()
    if fail in ("dist", "__str__"):
        assert type(exc.value) is ValueError and str(exc.value) == fail
    else:
        assert exc.value is rec.error
    assert sys.modules[NAME] is module
    assert module._install is returned


def test_every_run_reads_globals_and_argv_anew(loader, rec, tmp_path, monkeypatch):
    module, installer, _ = loader
    installer()
    first = sys.modules[NAME]
    for name in ("GLOBAL_ENTRYPOINT", "SERVER_CONFIG", "GLOBAL_CONFIG", "USER_CONFIG"):
        monkeypatch.setattr(module, name, name.lower())
    monkeypatch.setattr(module, "ENV_CONFIG", "env.conf")
    monkeypatch.setattr(sys, "argv", ["prog", "--tamsu-configuration", str(tmp_path)])
    installer()
    second = sys.modules[NAME]
    assert second is not first and isinstance(second, rec.Configuration)
    assert rec.calls("Configuration") == [(), ()]
    assert rec.calls("load_entrypoint")[1] == ("global_entrypoint",)
    assert rec.calls("load_cfgs")[1] == (
        "server_config", "global_config", "user_config", "env.conf", str(tmp_path)
    )  # fmt: skip
    assert rec.messages("warning") == [WARNING.format(tmp_path)]


def test_missing_global_is_a_name_error(loader, rec, monkeypatch):
    module, installer, _ = loader
    monkeypatch.delattr(module, "USER_CONFIG")
    with pytest.raises(NameError, match="name 'USER_CONFIG' is not defined"):
        installer()
    assert sys.modules[NAME] is module


@pytest.mark.parametrize("missing", ["tamsu.datastructures", "tamsu.utils.import_utils"])
def test_missing_host_module_fails_the_import(monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    monkeypatch.delitem(sys.modules, NAME, raising=False)
    monkeypatch.setattr(tamsu, "configuration", None, raising=False)
    with pytest.raises(ModuleNotFoundError) as exc:
        importlib.import_module(NAME)
    assert exc.value.name == missing
    assert NAME not in sys.modules


# --- import-time behaviour, each in a fresh interpreter ---------------------------------

CAPTURE_HOOK = """
import os, sys, types
hook = types.ModuleType("tamsu.utils.import_utils")
hook.on_import = lambda func: hook.__dict__.setdefault("handed", func)
sys.modules[hook.__name__] = hook
import tamsu.configuration as module
"""


@pytest.mark.parametrize("at_import", [None, "", "at-import.conf"])
def test_environment_variable_is_read_at_import_only(at_import):
    code = CAPTURE_HOOK + (
        "calls = []\n"
        "class Configuration:\n"
        "    def load_entrypoint(self, group): return []\n"
        "    def load_cfgs(self, *paths): calls.append(paths); return []\n"
        "module.Configuration = Configuration\n"
        "os.environ['TAMSU_CONFIGURATION'] = 'later.conf'\n"
        "hook.handed()\n"
        "print(repr(module.ENV_CONFIG), repr(calls[0][3]))\n"
    )
    env = dict(os.environ)
    env.pop("TAMSU_CONFIGURATION", None)
    if at_import is not None:
        env["TAMSU_CONFIGURATION"] = at_import
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        check=False,
        text=True,
        env=env,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    expected = repr(at_import or "")
    assert result.stdout == f"{expected} {expected}\n"


# Daemon threads run the installer when the interpreter exits, each inside a call back into
# Python from its report of the loaded sources: while an entry point's distribution or its text
# is read. The interpreter ends them there; the process must exit cleanly.
ENDED_AT_EXIT = exit_script(
    CAPTURE_HOOK
    + """
shape = sys.argv[1]


class EntryPoint:
    @property
    def dist(self):
        if shape == "dist":
            pause()
        return "pkg 1.0"

    def __str__(self):
        if shape == "text":
            pause()
        return "conf = pkg:CONF"


class Configuration:
    def load_entrypoint(self, group):
        return [EntryPoint()]

    def load_cfgs(self, *paths):
        return []


module.Configuration = Configuration
work = hook.handed
"""
)


@pytest.mark.parametrize("shape", ["dist", "text"])
def test_threads_ended_at_exit_inside_the_report(shape):
    assert_exits_cleanly(ENDED_AT_EXIT, shape)


def _conf(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


def test_import_installs_configuration_from_all_sources(run_python, tmp_path):
    # An installed package contributing through the entry-point group, loaded first.
    site = tmp_path / "site"
    _conf(site / "confpkg.py", "CONF = {'t': {'ep': 'ep', 'user': 'ep'}}\n")
    _conf(site / "confpkg-1.0.dist-info/METADATA", "Name: confpkg\nVersion: 1.0\n")
    _conf(
        site / "confpkg-1.0.dist-info/entry_points.txt",
        "[tamsu.configuration]\nconf = confpkg:CONF\n",
    )
    _conf(tmp_path / "home/.tamsu/tamsu.conf", "[t]\nuser = user\nenv = user\ncli = user\n")
    env_file = _conf(tmp_path / "env.conf", "[t]\nenv = env\ncli = env\n")
    cli_file = _conf(tmp_path / "cli.conf", "[t]\ncli = cli\n")
    code = (
        "import sys, tamsu.configuration as c\n"
        "from tamsu.datastructures import Configuration\n"
        "assert sys.modules['tamsu.configuration'] is c and type(c) is Configuration\n"
        "print(sorted(c['t'].items()))\n"
    )
    result = run_python(
        code,
        "--tamsu-configuration",
        cli_file,
        "other",
        env={
            "HOME": str(tmp_path / "home"),
            "TAMSU_CONFIGURATION": env_file,
            "PYTHONPATH": str(site),
        },
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("[('cli', 'cli'), ('env', 'env'), ('ep', 'ep'), ('user', 'user')]\n")


def test_import_with_option_lacking_value_exits_2(run_python):
    result = run_python("import tamsu.configuration", "word", "--tamsu-configuration")
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr == (
        "usage: -c [--tamsu-configuration TAMSU_CONFIGURATION]\n"
        "-c: error: argument --tamsu-configuration/-tamsu_configuration: expected one argument\n"
    )


# --- through the command line -----------------------------------------------------------


def _tamsu(tmp_path, *args, env_file=None):
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    env.pop("TAMSU_CONFIGURATION", None)
    if env_file:
        env["TAMSU_CONFIGURATION"] = env_file
    return subprocess.run(
        [sys.executable, "-m", "tamsu", *args],
        capture_output=True,
        check=False,
        text=True,
        env=env,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )


def test_command_line_loads_environment_and_option_files(tmp_path):
    env_file = _conf(tmp_path / "env.conf", "[t]\na = 1\n")
    cli_file = _conf(tmp_path / "cli.conf", "[t]\na = 2\n")
    result = _tamsu(
        tmp_path, "-v", "--tamsu-configuration", cli_file, "secret", "--help", env_file=env_file
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    start = lines.index("Loaded Tamsu configuration from:")
    assert lines[start + 1 : start + 3] == [f"  - file {env_file}", f"  - file {cli_file}"]
    assert "tamsu secret" in result.stdout.lower().split("options:")[0]


@pytest.mark.parametrize(
    "argv",
    [
        ["-v", "-tamsu_configuration", "{f}", "secret", "--help"],
        ["-v", "--tamsu-conf={f}", "secret", "--help"],
        ["-v", "secret", "--tamsu-configuration", "{f}", "--help"],
    ],
)
def test_command_line_accepts_alias_shortened_and_late_option(tmp_path, argv):
    cli_file = _conf(tmp_path / "cli.conf", "[t]\na = 2\n")
    result = _tamsu(tmp_path, *[arg.format(f=cli_file) for arg in argv])
    assert result.returncode == 0, result.stderr
    assert f"  - file {cli_file}" in result.stdout.splitlines()


def test_command_line_warns_about_missing_file(tmp_path):
    missing = str(tmp_path / "missing.conf")
    result = _tamsu(tmp_path, f"--tamsu-configuration={missing}", "secret", "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == WARNING.format(missing)
