"""The `tamsu` front end: whose pip it runs, how it ends on a closed pipe, what it imports."""

import os
import shutil
import stat
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from fake_pip import FakePip

from tamsu.cli import main as front_end

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "testenv"
INSTALLED = [{"name": "tamsu", "version": "23.1"}, {"name": "lintor", "version": "23.1"}]
UNINSTALL = ["pip3", "uninstall", "--yes", "tamsu", "lintor"]


@pytest.fixture
def fake_pip(tmp_path):
    fake = FakePip(tmp_path / "env")
    fake.set_installed(INSTALLED)
    fake.set_index("tamsu", "Available versions: 23.2, 23.1\n")
    fake.set_index("lintor", "Available versions: 23.2, 23.1\n")
    return fake


def without_queries(calls):
    return [call for call in calls if call[1:3] != ["index", "versions"]]


def test_pip_of_the_running_environment_is_found_first(tmp_path, fake_pip):
    # Another environment is active: its pip and pip3 stand first on PATH.
    other = tmp_path / "other" / "bin"
    other.mkdir(parents=True)
    for name in ("pip", "pip3"):
        script = other / name
        script.write_text(f'#!/bin/sh\necho "$0 $*" >> {tmp_path}/other.log\nexit 3\n')
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
    path = f"{other}{os.pathsep}{os.environ['PATH']}"
    proc = fake_pip.run_tamsu("version", "update", "23.2", "--yes", env={"PATH": path})
    assert proc.returncode == 0, proc.stderr
    assert not (tmp_path / "other.log").exists()
    calls = fake_pip.calls()
    assert {call[0] for call in calls if call[1] == "index"} == {"pip"}
    assert [call[:2] for call in without_queries(calls)] == [
        ["pip3", "list"],
        ["pip3", "uninstall"],
        ["pip3", "install"],
    ]


@pytest.mark.parametrize(
    "path, expected",
    [
        (None, [os.defpath]),
        ("/somewhere/bin", ["/somewhere/bin"]),
        ("SCRIPTS:/somewhere/bin", ["/somewhere/bin"]),
    ],
    ids=["no-path", "other-first", "already-first"],
)
def test_scripts_directory_put_in_front_once(monkeypatch, path, expected):
    scripts = sysconfig.get_path("scripts")
    if path is None:
        monkeypatch.delenv("PATH", raising=False)
    else:
        monkeypatch.setenv("PATH", path.replace("SCRIPTS", scripts))
    front_end._own_scripts_first()
    front_end._own_scripts_first()
    assert os.environ["PATH"] == os.pathsep.join([scripts, *expected])


def test_update_without_terminal_says_why_it_stops(fake_pip):
    proc = fake_pip.run_tamsu("version", "update", "23.2")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines() == [
        "Are you sure you want to continue [y/N]",
        "No terminal to answer on, so the answer is no; --yes confirms without asking.",
    ]
    assert proc.stdout.endswith("\nBye.\n")
    assert without_queries(fake_pip.calls()) == [
        ["pip3", "list", "--disable-pip-version-check", "--format", "json"]
    ]


def test_closed_pipe_ends_the_migration_check_quietly(tmp_path):
    # Far more advice than a pipe holds, so that the writes after the reader left fail.
    tree = tmp_path / "tree"
    for copy in range(50):
        shutil.copytree(EXAMPLE, tree / f"copy{copy}")
    proc = subprocess.Popen(
        [sys.executable, "-m", "tamsu", "migrate", "abstract", str(tree)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert proc.stdout.readline() == "Discovering files...\n"
    proc.stdout.close()  # as `| head -1` does
    _, stderr = proc.communicate(timeout=120)
    assert (proc.returncode, stderr) == (front_end.OUTPUT_CLOSED_STATUS, "")


def test_update_with_closed_output_still_installs_what_it_removed(fake_pip):
    # Stopping between the uninstall and the install would leave no framework behind.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = fake_pip.run_tamsu(
            "version", "update", "23.2", "--yes", stdout=write_end, stderr=subprocess.PIPE
        )
    finally:
        os.close(write_end)
    assert (proc.returncode, proc.stderr) == (front_end.OUTPUT_CLOSED_STATUS, "")
    _, uninstall, install = without_queries(fake_pip.calls())
    assert uninstall == UNINSTALL
    # The requirements come in the order the index queries answered.
    assert install[:3] == ["pip3", "install", "--disable-pip-version-check"]
    assert sorted(install[3:]) == ["lintor==23.2", "tamsu==23.2"]


@pytest.mark.parametrize(
    "module",
    [
        "tamsu.configuration",
        "tamsu.cli.formatter",
        "tamsu.cli.commands.version.update",
        "tamsu.cli.commands.version.vantor",
        "tamsu.ledrin",
        "tamsu.cli.commands.migrate.abstract",
        "tamsu.cli.commands.secret",
        "tamsu.cli.commands.validate",
    ],
)
def test_missing_module_is_an_import_error_naming_it(run_python, module):
    code = (
        "import sys\n"
        f"sys.modules[{module!r}] = None  # as if it were not installed\n"
        "from tamsu.cli.main import main\n"
        "sys.exit(main(['--help']))\n"
    )
    proc = run_python(code)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == (
        f"ModuleNotFoundError: import of {module} halted; None in sys.modules"
    )
