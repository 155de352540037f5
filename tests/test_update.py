import argparse
import importlib.util
import json
import os
import shlex
import sys

import pytest
from conftest import EXTERNALLY_MANAGED, assert_exits_cleanly, exit_script
from packaging.version import InvalidVersion, Version
from tamsu.cli.commands.version.vantor import VantorVersions

from tamsu import ledrin
from tamsu.cli import utils as real_utils
from tamsu.cli.commands.version import update
from tamsu.cli.commands.version.update import VersionUpdateCommand

LOGGER = "tamsu.cli.commands.version.update"
LIST_CMD = "pip3 list --disable-pip-version-check --format json"
INSTALL = "pip3 install --disable-pip-version-check "
UNINSTALL = "pip3 uninstall --yes "
REQUIRED = ledrin.get_required_packages()
OPTIONAL = ledrin.get_optional_packages()

INSTALLED = [
    {"name": "tamsu", "version": "23.1"},
    {"name": "pip", "version": "24.0"},
    {"name": "lintor.plugins", "version": "23.1"},
    {"name": "tamsu.contrib", "version": "1.0"},
]


class FakeUtils:
    """The host utilities: records command lines, answers the question."""

    CommandError = real_utils.CommandError

    def __init__(self):
        self.installed = json.dumps(INSTALLED)
        self.calls = []
        self.questions = []
        self.answer = True
        self.failing = []  # (text, error or None): each fails the next line holding the text
        self.raised = []

    def cmd(self, command_line, env=None):
        self.calls.append((command_line, env))
        if LIST_CMD in command_line:
            return self.installed
        for index, (text, error) in enumerate(self.failing):
            if text in command_line:
                del self.failing[index]
                error = error or real_utils.CommandError(command_line, 1, "", "ERROR: failed")
                self.raised.append(error)
                raise error
        return ""

    def yes_or_no(self, question, default=None):
        self.questions.append((question, default))
        return self.answer

    @staticmethod
    def format_table(rows, header):
        return [" | ".join(header)] + [" | ".join(row) for row in rows]

    def lines(self):
        return [line for line, _ in self.calls]


def fake_lookup(latest=None, available=None):
    """A version look-up answering from fixed maps and recording how it was asked."""

    class Lookup:
        calls = []  # noqa: RUF012

        @classmethod
        def get_latest_version(cls, packages, **kwargs):
            cls.calls.append(("latest", list(packages), kwargs))
            return dict(latest or {})

        @classmethod
        def get_all_available_versions(cls, packages, **kwargs):
            cls.calls.append(("all", list(packages), kwargs))
            return dict(available or {})

    return Lookup


@pytest.fixture
def utils(monkeypatch):
    fake = FakeUtils()
    monkeypatch.setattr(update, "utils", fake)
    return fake


@pytest.fixture
def logs(log_reader):
    return log_reader(LOGGER)


def command(latest=None, available=None, **attrs):
    cls = type(
        "Command",
        (VersionUpdateCommand,),
        {"VANTOR_VERSIONS": fake_lookup(latest, available), **attrs},
    )
    return cls()


def namespace(version="latest", yes=False, pre=False, **extra):
    return argparse.Namespace(version=version, yes=yes, pre=pre, **extra)


LATEST = {"lintor.plugins": "23.2", "tamsu": "23.2", "mirel": None, "tamsu.contrib": "0.9"}


def test_module_and_class_surface():
    assert update.logger.name == LOGGER
    assert update.MIREL_VERSION_BRACKET_BUG == Version("19.7")
    assert update.OLD_MIREL_PACKAGES == ledrin.get_mirel_legacy_packages()
    assert update.ILLEGAL_CMD_CHARACTERS == "&;$"
    cls = VersionUpdateCommand
    assert cls.__doc__ is None
    assert (cls.name, cls.help) == (
        "update",
        "update current Tamsu installation to another version",
    )
    assert cls.description.startswith("\n    Upgrade or downgrade this Tamsu installation")
    assert cls.description.endswith("re-installed again for 'safety'\n    ")
    assert (cls.TAMSU_DISTRO_NAME, cls.PIP_INSTALL_CMD, cls.PIP_UNINSTALL_CMD) == (
        "tamsu",
        INSTALL,
        UNINSTALL,
    )
    assert cls.ASK_CONFIRMATION is True
    assert (cls.TAMSU_PACKAGES, cls.OPTIONAL_PACKAGES) == (REQUIRED, OPTIONAL)
    assert cls.EXTERNAL_PACKAGES == ["tamsu"]
    assert cls.VANTOR_VERSIONS is VantorVersions
    assert cls.PROXIES == {}


def test_constructor_declares_arguments_and_aliases_required_list():
    cmd = VersionUpdateCommand()
    assert cmd.REQUIRED_PACKAGES is VersionUpdateCommand.TAMSU_PACKAGES
    assert vars(cmd.parser.parse_args([])) | {"_command": None} == {
        "version": "latest",
        "yes": False,
        "pre": False,
        "_command": None,
    }
    args = cmd.parser.parse_args(["23.1", "--yes", "--pre"])
    assert (args.version, args.yes, args.pre) == ("23.1", True, True)
    assert "[VERSION]" in cmd.parser.format_usage()
    # Arguments reach the base class unchanged, by position or keyword.
    parent = argparse.ArgumentParser(prog="tamsu")
    actions = parent.add_subparsers()
    VersionUpdateCommand(actions)
    assert parent.parse_args(["update", "1.0"]).version == "1.0"
    standalone = VersionUpdateCommand(subparsers=None)
    assert standalone.parser.prog == "update"


@pytest.mark.parametrize(
    "name, expected",
    [
        ("tamsu", True),
        ("lintor.plugins", True),
        ("tamsu.contrib", True),
        ("tamsu.anything.at.all", True),
        ("mirel.two.words", True),
        ("lintor.x", True),
        ("tamsu-extra", None),
        ("tamsux", None),
        ("Tamsu", None),
        ("pip", None),
    ],
)
def test_is_tamsu_package(name, expected):
    assert VersionUpdateCommand()._is_tamsu_package(name) is expected


def test_is_tamsu_package_reads_lists_at_each_call():
    cmd = VersionUpdateCommand()
    cmd.EXTERNAL_PACKAGES = ["orlo"]
    assert cmd._is_tamsu_package("orlo.core") is True
    cmd.OPTIONAL_PACKAGES = [1]
    with pytest.raises(TypeError):
        cmd._is_tamsu_package("other")


@pytest.mark.parametrize(
    "line, character",
    [("a $x ; b", ";"), ("a $ b & c", "&"), ("echo $HOME", "$"), ("a;b&c", "&")],
)
def test_execute_cmd_refuses_illegal_characters(utils, line, character):
    with pytest.raises(ValueError) as error:
        VersionUpdateCommand()._execute_cmd(line, None)
    assert str(error.value) == f'Illegal character "{character}" in command "{line}"'
    assert utils.calls == []


def test_execute_cmd_wrapper_forms(utils):
    cmd = VersionUpdateCommand()
    assert cmd._execute_cmd("pip3 list", "") == ""
    cmd._execute_cmd("pip3 list", "/opt/env", env={"A": "1"})
    cmd._execute_cmd(cmd="pip3 list", venv="/opt/env/")
    plain, wrapped, slashed = utils.calls
    assert plain == ("pip3 list", None)
    assert wrapped == ("bash -c 'source /opt/env/bin/activate && pip3 list'", {"A": "1"})
    assert slashed == (wrapped[0], None)


def test_execute_cmd_in_environment_with_special_path(tmp_path, monkeypatch):
    # Real shell: the path is never interpreted and the command keeps its own quoting.
    env_dir = tmp_path / "env 'q' \"d\" $(touch pwned) `touch pwned` x"
    (env_dir / "bin").mkdir(parents=True)
    (env_dir / "bin" / "activate").write_text("echo activated\n")
    cmd = VersionUpdateCommand()
    out = cmd._execute_cmd("printf '%s|' 'a b' \"c d\" e", str(env_dir))
    assert out == "activated\na b|c d|e|"
    assert not list(tmp_path.rglob("pwned"))
    # A relative path that begins with "-" still names the activation script.
    (tmp_path / "-env" / "bin").mkdir(parents=True)
    (tmp_path / "-env" / "bin" / "activate").write_text("echo dashed\n")
    monkeypatch.chdir(tmp_path)
    assert cmd._execute_cmd("echo ran", "-env") == "dashed\nran\n"
    # A path that cannot be activated fails instead of running pip elsewhere.
    with pytest.raises(real_utils.CommandError):
        cmd._execute_cmd(f"touch {tmp_path}/ran", str(tmp_path / "missing"))
    assert not (tmp_path / "ran").exists()


def test_print_pkg_versions(utils, logs):
    cmd = VersionUpdateCommand()
    cmd._print_pkg_versions(
        {"beta": {"version": "2"}, "Zeta": {"version": "1"}, "alpha": {"version": "3"}}
    )
    cmd._print_pkg_versions({})
    assert logs() == [
        ("INFO", "Package | Version"),
        ("INFO", "Zeta | 1"),
        ("INFO", "alpha | 3"),
        ("INFO", "beta | 2"),
        ("INFO", "Package | Version"),
    ]
    with pytest.raises(KeyError):
        cmd._print_pkg_versions({"a": {"version": "1"}, "b": {}})
    assert len(logs()) == 5


def test_run_newest_versions_full_flow(utils, logs):
    cmd = command(latest=LATEST)
    args = namespace()
    assert cmd.run(args) is None
    assert args.version == "latest"
    assert logs() == [
        ("INFO", "Checking your current environment..."),
        ("INFO", "\n\nThe following packages will be removed:"),
        ("INFO", "Package | Version"),
        ("INFO", "lintor.plugins | 23.1"),
        ("INFO", "tamsu | 23.1"),
        ("INFO", "tamsu.contrib | 1.0"),
        ("INFO", "\nFetching package list... (it may take some time)"),
        ("INFO", "\n... and updated with:"),
        ("INFO", "Package | Version"),
        ("INFO", "lintor.plugins | latest (23.2)"),
        ("INFO", "tamsu | latest (23.2)"),
        ("INFO", "tamsu.contrib | latest (0.9)"),
        ("WARNING", "Uninstalling existing packages..."),
        ("WARNING", "Installing new packages..."),
        ("INFO", "\nDone! Enjoy!"),
    ]
    (list_line, list_env), uninstall, install = utils.calls
    assert list_line == LIST_CMD
    assert type(list_env) is dict and list_env == dict(os.environ)
    assert uninstall == (UNINSTALL + "tamsu lintor.plugins tamsu.contrib", None)
    assert install == (
        INSTALL + "'lintor.plugins==23.2' 'tamsu==23.2' 'tamsu.contrib==0.9'",
        None,
    )
    assert utils.questions == [("Are you sure you want to continue", "no")]
    # Only the optional packages already installed are looked up.
    assert cmd.VANTOR_VERSIONS.calls == [
        ("latest", REQUIRED + ["tamsu.contrib"], {"pre": False, "venv": None})
    ]
    assert cmd.REQUIRED_PACKAGES == REQUIRED
    cmd.run(namespace())
    assert cmd.VANTOR_VERSIONS.calls[1] == cmd.VANTOR_VERSIONS.calls[0]


def test_run_in_virtual_environment_with_proxy_and_extras(utils, logs, monkeypatch):
    monkeypatch.setenv("FROM_PROCESS", "kept")
    cmd = command(latest={"tamsu": "23.2"}, PROXIES={"HTTPS_PROXY": "http://proxy:1"})
    args = namespace(yes=True, pre=True, location="/opt/env")
    cmd.run(args, proxy=True, extra_requirements=["foo>=1", "a b"])
    messages = [message for _, message in logs()]
    assert "Checking your current environment..." not in messages
    assert "\nFetching package list... (it may take some time)" not in messages
    assert utils.questions == []
    assert cmd.VANTOR_VERSIONS.calls == [
        ("latest", REQUIRED + OPTIONAL, {"pre": True, "venv": "/opt/env"})
    ]
    (list_line, list_env), _, (install, install_env) = utils.calls
    assert list_line == f"bash -c 'source /opt/env/bin/activate && {LIST_CMD}'"
    assert list_env["HTTPS_PROXY"] == "http://proxy:1" and list_env["FROM_PROCESS"] == "kept"
    assert install_env is None
    assert shlex.split(shlex.split(install)[2]) == [
        "source",
        "/opt/env/bin/activate",
        "&&",
        *shlex.split(INSTALL),
        "tamsu==23.2",
        "foo>=1",
        "a b",
    ]


def test_run_proxy_false_leaves_environment(utils):
    command(latest=LATEST, PROXIES={"HTTPS_PROXY": "x"}).run(namespace(yes=True))
    assert "HTTPS_PROXY" not in utils.calls[0][1]


@pytest.mark.parametrize(
    "requested, target, cut",
    [
        ("23.1.2", "23.1", True),
        ("23.1rc1", "23.1", True),
        ("1!23.1.4", "23.1", True),
        ("23.1+local.7", "23.1+local.7", False),
        ("23.1", "23.1", False),
        ("23.1.0", "23.1.0", False),
        ("23.1.post0", "23.1.post0", False),
        ("23.1.dev0", "23.1.dev0", False),
    ],
)
def test_requested_version_not_found_stops_with_index_versions(utils, logs, requested, target, cut):
    cmd = command(latest={"tamsu": None, "lintor": None}, available={"tamsu": ["23.2", "23.1.5"]})
    args = namespace(requested)
    with pytest.raises(SystemExit) as stop:
        cmd.run(args)
    assert stop.value.code == 0
    assert isinstance(args.version, Version) and str(args.version) == target
    warning = (
        "WARNING",
        (
            "You provided a version that may not be available for all packages.\n"
            f"Version {target} will be used instead\n"
        ),
    )
    assert (warning in logs()) is cut
    assert logs()[-1] == (
        "CRITICAL",
        (
            f"Provided version does not exist or is not available: {target}\n"
            "Available versions: 23.2, 23.1.5"
        ),
    )
    latest_call, all_call = cmd.VANTOR_VERSIONS.calls
    assert latest_call[2] == {"version": args.version, "pre": False, "venv": None}
    assert all_call == ("all", ["tamsu"], {"pre": False, "venv": None})
    assert utils.lines() == [LIST_CMD] and utils.questions == []


@pytest.mark.parametrize("available", [{}, {"tamsu": None}])
def test_requested_version_not_found_without_index_versions(utils, logs, available):
    cmd = command(latest={}, available=available)
    with pytest.raises(SystemExit):
        cmd.run(namespace("23.1"))
    assert logs()[-1] == (
        "CRITICAL",
        "Provided version does not exist or is not available: 23.1\nAvailable versions: ",
    )


@pytest.mark.parametrize("latest", [{"tamsu": None, "lintor": None}, {"tamsu": "", "lintor": None}])
def test_newest_versions_not_found_stops_before_anything_changes(utils, logs, latest):
    # Nothing to pin (no version, or only empty texts): uninstalling would leave nothing.
    cmd = command(latest=latest)
    with pytest.raises(SystemExit) as stop:
        cmd.run(namespace())
    assert stop.value.code == 1
    assert logs()[-1] == (
        "CRITICAL",
        "No version found for any package; the package index may be unreachable",
    )
    assert utils.lines() == [LIST_CMD] and utils.questions == []


@pytest.mark.parametrize("version", ["", None])
def test_empty_version_means_latest(utils, version):
    cmd = command(latest=LATEST)
    args = namespace(version)
    cmd.run(args)
    assert args.version == "latest"
    assert "version" not in cmd.VANTOR_VERSIONS.calls[0][2]


def test_invalid_version_raises_before_anything(utils, logs):
    with pytest.raises(InvalidVersion):
        command(latest=LATEST).run(namespace("not-a-version"))
    assert logs() == [] and utils.calls == []


def test_declined_confirmation_stops(utils, logs):
    utils.answer = False
    with pytest.raises(SystemExit) as stop:
        command(latest=LATEST).run(namespace())
    assert stop.value.code == 0
    assert logs()[-1] == ("CRITICAL", "\nBye.")
    assert utils.lines() == [LIST_CMD]


@pytest.mark.parametrize("location", [None, "/opt/env"])
def test_interpreter_without_pip_stops_before_anything_runs(utils, logs, monkeypatch, location):
    real_find_spec = importlib.util.find_spec
    monkeypatch.setattr(
        importlib.util,
        "find_spec",
        lambda name, *rest: None if name == "pip" else real_find_spec(name, *rest),
    )
    cmd = command(latest=LATEST)
    if location:
        # That environment's own pip is used, not the interpreter's.
        cmd.run(namespace(yes=True, location=location))
        assert "uninstall" in unwrapped(utils.lines()[1])
        return
    with pytest.raises(SystemExit) as stop:
        cmd.run(namespace(yes=True))
    assert stop.value.code == 1
    assert logs() == [
        (
            "CRITICAL",
            (
                "The Python that runs tamsu has no pip; "
                f"add it with: {shlex.quote(sys.executable)} -m ensurepip"
            ),
        )
    ]
    assert utils.calls == []


def test_no_question_when_confirmation_disabled(utils):
    cmd = command(latest=LATEST, ASK_CONFIRMATION=False)
    args = argparse.Namespace(version="latest", pre=False)  # `yes` is not read
    cmd.run(args)
    assert utils.questions == []


@pytest.mark.parametrize(
    "requested, legacy",
    [("19.6.3", True), ("19.7.dev0", True), ("19.7", False), ("19.7rc1", False)],
)
def test_install_line_for_old_and_current_releases(utils, requested, legacy):
    latest = {"mirel.sets.gauge": "19.6.1", "tamsu": "19.6.2", "lintor": "19.6.9"}
    command(latest=latest).run(namespace(requested, yes=True), extra_requirements=["foo>=1"])
    words = shlex.split(utils.lines()[-1])[3:]
    target = "19.7.dev0" if requested == "19.7.dev0" else requested[:4]
    if legacy:
        pins = [f"{name}=={latest.get(name, target)}" for name in update.OLD_MIREL_PACKAGES]
        assert words == ["tamsu==19.6.2", *pins, f"lintor=={target}", "foo>=1"]
        assert f"'lintor=={target}' 'foo>=1'" in utils.lines()[-1]
    else:
        assert words == ["mirel.sets.gauge==19.6.1", "tamsu==19.6.2", "lintor==19.6.9", "foo>=1"]


def test_requested_version_found_for_some_packages(utils, logs):
    cmd = command(latest={"tamsu": "23.1.4", "tamsu.contrib": None, "lintor.plugins": "23.1"})
    cmd.run(namespace("23.1", yes=True))
    assert ("INFO", "tamsu | 23.1.4") in logs()
    assert not any("tamsu.contrib |" in message for _, message in logs()[6:])
    assert utils.lines()[-1] == INSTALL + "'tamsu==23.1.4' 'lintor.plugins==23.1'"


def test_environment_without_framework_packages(utils, logs):
    utils.installed = json.dumps([{"name": "pip", "version": "24.0"}])
    command(latest=LATEST).run(namespace())
    assert logs() == [
        ("INFO", "Checking your current environment..."),
        ("INFO", "\nFetching package list... (it may take some time)"),
    ]
    assert utils.questions
    assert utils.lines() == [
        LIST_CMD,
        INSTALL + "'lintor.plugins==23.2' 'tamsu==23.2' 'tamsu.contrib==0.9'",
    ]


@pytest.mark.parametrize(
    "names, warned",
    [(["orlo.core", "tamsu"], True), (["orlo.core", "tamsu.contrib"], False), (["tamsu"], False)],
)
def test_inconsistency_warnings(utils, logs, names, warned):
    utils.installed = json.dumps([{"name": name, "version": "1"} for name in names])
    command(latest=LATEST, EXTERNAL_PACKAGES=["tamsu", "orlo"]).run(namespace(yes=True))
    expected = [
        ("WARNING", "Inconsistencies detected in this environment!"),
        ("WARNING", "Both orlo (internal) and tamsu (external) packages are present. "),
    ]
    assert (logs()[1:3] == expected) is warned


def test_failed_uninstall_stops_before_install(utils, logs):
    utils.failing = [(UNINSTALL, None)]
    with pytest.raises(real_utils.CommandError):
        command(latest=LATEST).run(namespace(yes=True))
    assert [line.split()[1] for line in utils.lines()] == ["list", "uninstall"]
    assert ("INFO", "\nDone! Enjoy!") not in logs()


RESTORE = INSTALL + "'tamsu==23.1' 'lintor.plugins==23.1' 'tamsu.contrib==1.0'"
RESTORING = (
    "CRITICAL",
    (
        "Installing new packages failed; reinstalling the removed packages: "
        "tamsu==23.1, lintor.plugins==23.1, tamsu.contrib==1.0"
    ),
)
RESTORED = ("WARNING", "The removed packages are installed again at their previous versions.")


def unwrapped(line):
    """The command line inside the virtual-environment wrapper, or the line itself."""
    if not line.startswith("bash -c "):
        return line
    source, path, separator, inner = shlex.split(line)[2].split(" ", 3)
    assert (source, path, separator) == ("source", "/opt/env/bin/activate", "&&")
    return inner


@pytest.mark.parametrize("location", [None, "/opt/env"])
def test_failed_install_puts_removed_packages_back(utils, logs, location):
    utils.failing = [("tamsu==23.2", None)]
    with pytest.raises(real_utils.CommandError) as error:
        command(latest=LATEST).run(namespace(yes=True, location=location))
    # The install's own error leaves run, after the restore ran through the same runner.
    assert error.value is utils.raised[0]
    assert [unwrapped(line) for line in utils.lines()[1:]] == [
        UNINSTALL + "tamsu lintor.plugins tamsu.contrib",
        INSTALL + "'lintor.plugins==23.2' 'tamsu==23.2' 'tamsu.contrib==0.9'",
        RESTORE,
    ]
    assert [env for _, env in utils.calls[1:]] == [None, None, None]
    assert logs()[-3:] == [("WARNING", "Installing new packages..."), RESTORING, RESTORED]
    assert ("INFO", "\nDone! Enjoy!") not in logs()


def by_hand(location):
    """The restore line as the log tells the user to run it."""
    python = "/opt/env/bin/python" if location else shlex.quote(sys.executable)
    return f"{python} -m pip " + RESTORE.split(" ", 1)[1]


@pytest.mark.parametrize("location", [None, "/opt/env"])
def test_failed_restore_names_command_to_run_by_hand(utils, logs, location):
    utils.failing = [("tamsu==23.2", None), ("tamsu==23.1", None)]
    with pytest.raises(real_utils.CommandError) as error:
        command(latest=LATEST).run(namespace(yes=True, location=location))
    install_error, restore_error = utils.raised
    assert error.value is install_error
    assert unwrapped(utils.lines()[-1]) == RESTORE
    assert logs()[-2:] == [
        RESTORING,
        (
            "CRITICAL",
            (
                f"Reinstalling the removed packages failed too: {restore_error}\n"
                f"To restore them, run this command by hand:\n{by_hand(location)}"
            ),
        ),
    ]


INTERRUPTED = ("CRITICAL", RESTORING[1].replace("Installing new packages failed", "Interrupted"))


@pytest.mark.parametrize(
    "where, restored",
    [
        # Before anything is removed there is nothing to put back.
        ("question", False),
        (UNINSTALL, True),
        ("tamsu==23.2", True),
    ],
    ids=["question", "uninstall", "install"],
)
def test_interrupt_from_the_uninstall_on_puts_removed_packages_back(
    utils, logs, monkeypatch, where, restored
):
    interrupt = KeyboardInterrupt()

    def interrupted_question(question, default=None):
        raise interrupt

    if where == "question":
        monkeypatch.setattr(utils, "yes_or_no", interrupted_question)
    utils.failing = [(where, interrupt)]
    with pytest.raises(KeyboardInterrupt) as error:
        command(latest=LATEST).run(namespace())
    assert error.value is interrupt
    if restored:
        assert utils.lines()[-1] == RESTORE
        assert logs()[-2:] == [INTERRUPTED, RESTORED]
    else:
        assert utils.lines() == [LIST_CMD]
        assert not any("reinstall" in message for _, message in logs())


def test_failed_install_without_removed_packages_restores_nothing(utils, logs):
    utils.installed = json.dumps([{"name": "pip", "version": "24.0"}])
    utils.failing = [("tamsu==23.2", None)]
    with pytest.raises(real_utils.CommandError):
        command(latest=LATEST).run(namespace(yes=True))
    assert "install" in utils.lines()[-1] and "tamsu==23.2" in utils.lines()[-1]
    assert not any("reinstall" in message for _, message in logs())


@pytest.mark.parametrize("first", [None, KeyboardInterrupt()], ids=["failure", "interrupt"])
@pytest.mark.parametrize(
    "returncode", [None, 1, 0], ids=["status-unknown", "restore-stopped", "restore-completed"]
)
def test_interrupted_restore_is_passed_on_with_command_to_run_by_hand(
    utils, logs, first, returncode
):
    second = KeyboardInterrupt()
    if returncode is not None:
        second.returncode = returncode  # as the runner tells how the line ended
    utils.failing = [("tamsu==23.2", first), ("tamsu==23.1", second)]
    with pytest.raises(KeyboardInterrupt) as error:
        command(latest=LATEST).run(namespace(yes=True))
    assert error.value is second
    if returncode == 0:
        # The restore's pip ran to its end although interrupted: nothing is left to do by hand.
        assert logs()[-1] == RESTORED
        return
    assert logs()[-1] == (
        "CRITICAL",
        (
            "Reinstalling the removed packages was interrupted.\n"
            f"To restore them, run this command by hand:\n{by_hand(None)}"
        ),
    )


def test_restore_line_keeps_listed_versions_literal(utils):
    odd = [{"name": "tamsu", "version": "1'0 `id`"}, {"name": "lintor.x", "version": "2 3"}]
    utils.installed = json.dumps(odd)
    utils.failing = [("tamsu==23.2", None)]
    with pytest.raises(real_utils.CommandError):
        command(latest=LATEST).run(namespace(yes=True))
    assert shlex.split(utils.lines()[-1])[3:] == ["tamsu==1'0 `id`", "lintor.x==2 3"]


def test_outside_words_stay_literal_in_command_lines(utils):
    odd = "tamsu.odd'name `touch x`"
    utils.installed = json.dumps([{"name": "tamsu", "version": "1"}, {"name": odd, "version": "1"}])
    command(latest={"tamsu": "2.0 `id`", odd: "1'1"}).run(
        namespace(yes=True), extra_requirements=["it's"]
    )
    uninstall, install = utils.lines()[1:]
    assert uninstall == UNINSTALL + "tamsu 'tamsu.odd'\"'\"'name `touch x`'"
    assert shlex.split(uninstall)[3:] == ["tamsu", odd]
    assert shlex.split(install)[3:] == ["tamsu==2.0 `id`", f"{odd}==1'1", "it's"]


@pytest.mark.parametrize(
    "output, error",
    [("not json", json.JSONDecodeError), ("5", TypeError), ('[{"version": "1"}]', KeyError)],
)
def test_bad_package_list_raises_before_changes(utils, output, error):
    utils.installed = output
    with pytest.raises(error):
        command(latest=LATEST).run(namespace(yes=True))
    assert utils.lines() == [LIST_CMD]


def test_record_without_version_fails_in_removal_table(utils, logs):
    utils.installed = json.dumps([{"name": "tamsu"}])
    with pytest.raises(KeyError):
        command(latest=LATEST).run(namespace(yes=True))
    assert logs()[-1] == ("INFO", "\n\nThe following packages will be removed:")


@pytest.mark.parametrize(
    "argv, stream, expected",
    [
        (["23.1", "--yes"], "stdout", "\nDone! Enjoy!\n"),
        (["22.0", "--yes"], "stderr", "Available versions: 23.2, 23.1.4, 23.1\n"),
    ],
)
def test_command_line(fake_pip, argv, stream, expected):
    proc = fake_pip.run_tamsu("version", "update", *argv)
    assert proc.returncode == 0, proc.stderr
    assert getattr(proc, stream).endswith(expected)
    calls = [call[1:] for call in fake_pip.calls() if call[1] != "index"]
    if argv[0] == "23.1":
        uninstall, install = calls[1:]
        assert uninstall == ["uninstall", "--yes", "tamsu", "lintor"]
        # The pins follow the order in which the look-ups finished.
        assert install[:2] == ["install", "--disable-pip-version-check"]
        assert sorted(install[2:]) == ["lintor==23.1", "tamsu==23.1.4"]
    else:
        assert calls == [["list", "--disable-pip-version-check", "--format", "json"]]


def test_command_line_reports_failed_install_and_restore_on_stderr(fake_pip):
    fake_pip.fail("install")
    proc = fake_pip.run_tamsu("version", "update", "--yes")
    assert proc.returncode == 1
    assert "Done! Enjoy!" not in proc.stdout
    install, restore = [call for call in fake_pip.calls() if call[1] == "install"]
    assert sorted(install[3:]) == ["lintor==23.2", "tamsu==23.2"]
    assert restore[3:] == ["tamsu==23.1", "lintor==23.1"]
    # The restore failed as well: the user is told what to run, the error is the install's.
    install_line = INSTALL + " ".join(f"'{word}'" for word in install[3:])
    by_hand_line = f"{fake_pip.python} -m pip install --disable-pip-version-check "
    assert proc.stderr.splitlines()[-4:] == [
        (
            "Reinstalling the removed packages failed too: command exited with status 1: "
            f"{INSTALL}'tamsu==23.1' 'lintor==23.1': ERROR: install failed"
        ),
        "To restore them, run this command by hand:",
        by_hand_line + "'tamsu==23.1' 'lintor==23.1'",
        f"tamsu: error: command exited with status 1: {install_line}: ERROR: install failed",
    ]


def test_command_line_shows_why_pip_refused(fake_pip):
    fake_pip.fail("uninstall", stderr=EXTERNALLY_MANAGED)
    proc = fake_pip.run_tamsu("version", "update", "--yes")
    assert proc.returncode == 1
    # Pip's whole reason, then the failed command with pip's own error line.
    assert proc.stderr == EXTERNALLY_MANAGED + (
        f"tamsu: error: command exited with status 1: {UNINSTALL}tamsu lintor: "
        "error: externally-managed-environment\n"
    )


def test_refused_install_line_leaves_installed_packages_alone(utils, logs):
    # An extra requirement with an environment marker holds ";": the line is refused
    # before the uninstall, so the environment keeps its framework packages.
    with pytest.raises(ValueError, match='Illegal character ";"'):
        command(latest=LATEST).run(
            namespace(yes=True), extra_requirements=["foo; python_version > '3'"]
        )
    assert [line.split()[1] for line in utils.lines()] == ["list"]
    assert ("WARNING", "Uninstalling existing packages...") not in logs()


LIMIT = 131072  # bytes of one argument string, its terminating NUL included
LONG = "1" * LIMIT
NUL_LINE = f'Null character (\\x00) in command "{INSTALL}'


@pytest.mark.parametrize(
    "installed, latest, extra, location, error, message",
    [
        (None, {"tamsu": "23.2\0"}, [], None, ValueError, NUL_LINE + "'tamsu==23.2\\x00'\""),
        (None, LATEST, ["foo\0>=1"], None, ValueError, NUL_LINE),
        # The line that would put the removed packages back must be able to run too.
        ([{"name": "tamsu", "version": "1\0"}], LATEST, [], None, ValueError, NUL_LINE),
        ([{"name": "tamsu", "version": "1$"}], LATEST, [], None, ValueError, "Illegal character"),
        ([{"name": "tamsu", "version": LONG}], LATEST, [], None, ValueError, "Command too long"),
        (
            None,
            {"tamsu": LONG},
            [],
            None,
            ValueError,
            (
                f"Command too long to run: {len(INSTALL) + LIMIT + 9} bytes, while the system "
                f'accepts at most {LIMIT - 1} bytes in one argument; the command begins "'
                f"{INSTALL}'tamsu=={LONG[: 80 - len(INSTALL) - 8]}...\""
            ),
        ),
        # Two bytes a character once encoded: the bytes count, not the characters.
        (None, LATEST, ["é" * (LIMIT // 2)], None, ValueError, "Command too long"),
        # Fits as it stands, not once wrapped for the virtual environment.
        (None, {"tamsu": "1" * (LIMIT - 60)}, [], "/opt/env", ValueError, "Command too long"),
        (None, {"tamsu": "23.2\ud800"}, [], None, UnicodeEncodeError, "'utf-8' codec"),
    ],
    ids=[
        "nul-version",
        "nul-extra",
        "nul-listed-version",
        "illegal-listed-version",
        "long-listed-version",
        "long-version",
        "long-in-bytes",
        "long-once-wrapped",
        "unencodable",
    ],
)
def test_unrunnable_line_is_refused_before_uninstall(
    utils, logs, installed, latest, extra, location, error, message
):
    if installed is not None:
        utils.installed = json.dumps(installed)
    with pytest.raises(error) as refused:
        command(latest=latest).run(namespace(yes=True, location=location), extra_requirements=extra)
    assert str(refused.value).startswith(message)
    assert not [line for line in utils.lines() if "uninstall" in line]
    assert ("WARNING", "Uninstalling existing packages...") not in logs()


@pytest.mark.parametrize("location", [None, "/opt/env"])
def test_longest_install_line_the_system_runs(utils, location):
    def update_with(pad):
        utils.calls.clear()
        command(latest={"tamsu": "23.2"}).run(
            namespace(yes=True, location=location), extra_requirements=["x" * pad]
        )
        return utils.lines()[-1]

    base = len(update_with(1).encode()) - 1
    longest = update_with(LIMIT - 1 - base)
    assert "x" * (LIMIT - 1 - base) in longest and len(longest.encode()) == LIMIT - 1
    with pytest.raises(ValueError, match=f"^Command too long to run: {LIMIT} bytes"):
        update_with(LIMIT - base)
    assert len(utils.lines()) == 1  # the package list only
    # A line of the longest length allowed does start on this system.
    assert real_utils.cmd(": '" + "x" * (LIMIT - 5) + "'") == ""


# Daemon threads inside the command's calls back into Python when the interpreter exits: it
# ends them there, which must neither crash the process nor end it through std::terminate.
ENDED_AT_EXIT = exit_script(
    r"""
import argparse, contextlib, json, logging
from tamsu.cli.commands.version import update

logging.getLogger(update.__name__).addHandler(logging.NullHandler())


class Utils:
    # The install fails; the restore that follows is still running when the interpreter exits.
    def cmd(self, line, env=None):
        if "list" in line:
            return json.dumps([{"name": "tamsu", "version": "1"}])
        if "tamsu==2" in line:
            raise RuntimeError("install failed")
        if "tamsu==1" in line:
            pause()
        return ""

    @staticmethod
    def format_table(rows, header):
        return []


class Lookup:
    @classmethod
    def get_latest_version(cls, packages, **kwargs):
        return {"tamsu": "2"}


class Command(update.VersionUpdateCommand):
    VANTOR_VERSIONS = Lookup


class SlowName(str):
    # Compared with each listed name, slowly.
    def __eq__(self, other):
        pause()
        return False

    __hash__ = str.__hash__


def restore():
    # run passes the install's error on once the restore is done.
    with contextlib.suppress(RuntimeError):
        Command().run(argparse.Namespace(version="latest", yes=True, pre=False))


update.utils = Utils()
if sys.argv[1] == "restore":
    work = restore
else:
    work = lambda: Command()._is_tamsu_package(SlowName("pip"))
"""
)


@pytest.mark.parametrize("inside", ["restore", "package_name"])
def test_threads_ended_at_exit_inside_the_command(inside):
    assert_exits_cleanly(ENDED_AT_EXIT, inside)
