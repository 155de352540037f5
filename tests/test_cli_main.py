"""The `tamsu` front end: whose pip it runs, how it ends on a closed pipe, what it imports."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import venv
from pathlib import Path

import pytest
from conftest import start_on_terminal
from tamsu.cli.runner import STOPPING_NOTICE
from tamsu.cli.signals import REPEAT_WINDOW

from tamsu.cli import output, pip_folder, utils
from tamsu.cli.commands.version.update import VersionUpdateCommand

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "testenv"


RESTORING = "Interrupted; reinstalling the removed packages: tamsu==23.1, lintor==23.1"
RESTORED = "The removed packages are installed again at their previous versions."


def without_queries(calls):
    return [call for call in calls if call[1:3] != ["index", "versions"]]


def another_environments_pip(tmp_path, fake_pip):
    """PATH as when another environment is active: its pip and pip3 (which log to
    other.log) stand first, while the running interpreter's scripts directory holds no
    pip at all."""
    other = tmp_path / "other" / "bin"
    other.mkdir(parents=True)
    for name in ("pip", "pip3"):
        script = other / name
        script.write_text(f'#!/bin/sh\necho "$0 $*" >> {tmp_path}/other.log\nexit 3\n')
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
        (fake_pip.bin / name).unlink()
    return f"{other}{os.pathsep}{os.environ['PATH']}"


def test_pip_of_the_running_interpreter_is_used_whatever_path_holds(tmp_path, fake_pip):
    path = another_environments_pip(tmp_path, fake_pip)
    proc = fake_pip.run_tamsu("version", "update", "23.2", "--yes", env={"PATH": path})
    assert proc.returncode == 0, proc.stderr
    assert not (tmp_path / "other.log").exists()
    calls = fake_pip.calls()
    assert {call[0] for call in calls} == {fake_pip.module_caller}
    assert [call[1] for call in without_queries(calls)] == ["list", "uninstall", "install"]


def test_update_whose_pip_folder_cannot_run_changes_nothing(tmp_path, fake_pip):
    # As where the temporary directory is mounted noexec: the folder's scripts cannot be
    # executed, and a shell would go on to the next pip on PATH, another environment's.
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    code = (
        "import sys\n"
        "from tamsu.cli import pip_folder\n"
        "pip_folder.SCRIPT_MODE = 0o644\n"
        "from tamsu.cli.main import main\n"
        "main(sys.argv[1:])\n"
    )
    path = another_environments_pip(tmp_path, fake_pip)
    argv, env = fake_pip.tamsu_command(
        ["version", "update", "23.2", "--yes"], env={"PATH": path, "TMPDIR": str(temporary)}
    )
    proc = subprocess.run(
        [argv[0], "-c", code, *argv[3:]],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (
        f"tamsu: error: the private pip folder in {temporary} cannot be run (is that directory "
        "mounted noexec?), and no other pip may change this environment: point TMPDIR at a "
        "directory that allows execution\n"
    )
    assert not (tmp_path / "other.log").exists()
    assert fake_pip.calls() == []
    assert list(temporary.iterdir()) == []


@pytest.mark.parametrize("path", [None, "/somewhere/bin"], ids=["no-path", "other-path"])
def test_own_pip_folder_first_on_path_while_the_block_runs(monkeypatch, path):
    if path is None:
        monkeypatch.delenv("PATH", raising=False)
    else:
        monkeypatch.setenv("PATH", path)
    with pytest.raises(KeyboardInterrupt), pip_folder.own_pip_first():
        folder = os.environ["PATH"].split(os.pathsep)[0]
        assert os.environ["PATH"] == os.pathsep.join([folder, path or os.defpath])
        assert sorted(os.listdir(folder)) == ["pip", "pip3"]
        raise KeyboardInterrupt
    # An interrupt ended the block: PATH is as it was and the folder is gone.
    assert os.environ.get("PATH") == path
    assert not os.path.exists(folder)


def test_pip_folder_runs_the_interpreter_it_names(tmp_path):
    # An interpreter path that a shell would split or expand unless it is quoted.
    place = tmp_path / "it's $HOME `id`"
    place.mkdir()
    python = place / "py thon"
    python.write_text('#!/bin/sh\nprintf "%s|" "$0" "$@"\n')
    python.chmod(0o755)
    with pip_folder.pip_folder(str(python)) as folder:
        env = {"PATH": f"{folder}{os.pathsep}/usr/bin:/bin"}
        for name in ("pip", "pip3"):
            out = utils.cmd(f"{name} install 'a b' \"c\"", env=env)
            assert out == f"{python}|-m|pip|install|a b|c|"


def test_pip_folder_finds_the_system_pythons_pip_outside_its_scripts_directory():
    # The system's python3 keeps its pip outside the scripts directory it reports.
    system = "/usr/bin/python3"
    if not os.path.exists(system):
        pytest.skip("no system python3")
    own = subprocess.run(
        [system, "-m", "pip", "--version"], capture_output=True, text=True, check=False
    )
    if own.returncode != 0:
        pytest.skip("the system python3 has no pip")
    with pip_folder.pip_folder(system) as folder:
        out = utils.cmd("pip3 --version", env={"PATH": f"{folder}{os.pathsep}/bin"})
    assert out == own.stdout


def test_activated_environment_without_pip_is_refused(tmp_path, monkeypatch):
    # Its activation puts its own directory first, which holds no pip: the lookup falls
    # through to the front end's folder, which must not act on this environment.
    env_dir = tmp_path / "bare env"
    venv.create(env_dir, with_pip=False, symlinks=True)
    with pip_folder.own_pip_first(), pytest.raises(utils.CommandError) as refused:
        VersionUpdateCommand()._execute_cmd("pip3 list", str(env_dir))
    assert refused.value.stderr == (
        f"the virtual environment {env_dir} has no pip; "
        f"add it with: {env_dir}/bin/python -m ensurepip\n"
    )


def test_update_without_terminal_says_why_it_stops(fake_pip):
    proc = fake_pip.run_tamsu("version", "update", "23.2")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == (
        "Are you sure you want to continue [y/N]\n"
        "No terminal to answer on, so the answer is no; --yes confirms without asking.\n"
        "\nBye.\n"
    )
    assert without_queries(fake_pip.calls()) == [
        [fake_pip.module_caller, "list", "--disable-pip-version-check", "--format", "json"]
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
    assert (proc.returncode, stderr) == (output.OUTPUT_CLOSED_STATUS, "")


def test_diagnostics_go_to_stderr_and_advice_to_stdout(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(EXAMPLE, tree)
    (tree / "latin1.py").write_bytes(b"name = 'caf\xe9'\n")
    proc = subprocess.run(
        [sys.executable, "-m", "tamsu", "migrate", "abstract", str(tree), "--python"],
        check=False,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.startswith(f"{tree / 'latin1.py'}: Exception processing file\nTraceback")
    assert proc.stderr.splitlines()[-1].startswith("UnicodeDecodeError: 'utf-8' codec")
    assert "Exception processing file" not in proc.stdout
    assert f"{tree / 'tests' / 'test_routing.py'}\n    line 5: a200" in proc.stdout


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
    assert (proc.returncode, proc.stderr) == (output.OUTPUT_CLOSED_STATUS, "")
    _, uninstall, install = without_queries(fake_pip.calls())
    assert uninstall[1:] == ["uninstall", "--yes", "tamsu", "lintor"]
    # The requirements come in the order the index queries answered.
    assert install[1:3] == ["install", "--disable-pip-version-check"]
    assert sorted(install[3:]) == ["lintor==23.2", "tamsu==23.2"]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_update_stopped_during_install_puts_removed_packages_back(fake_pip, tmp_path, signum):
    fake_pip.block("install")
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    proc = fake_pip.start_tamsu(
        "version", "update", "23.2", "--yes", env={"TMPDIR": str(temporary)}
    )
    try:
        fake_pip.wait_blocked("install")
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 128 + signum, err
    assert err.splitlines() == [STOPPING_NOTICE, RESTORING, "tamsu: interrupted"]
    assert out.endswith(RESTORED + "\n")
    restore = without_queries(fake_pip.calls())[-1]
    assert restore[1:] == ["install", "--disable-pip-version-check", "tamsu==23.1", "lintor==23.1"]
    assert list(temporary.iterdir()) == []  # the private pip folder is gone


@pytest.mark.parametrize("on_terminal", ["stdout", "stderr"])
def test_update_runs_on_to_its_end_when_its_terminal_is_closed(fake_pip, on_terminal):
    fake_pip.block("install")
    argv, env = fake_pip.tamsu_command(["version", "update", "23.2", "--yes"])
    piped = "stderr" if on_terminal == "stdout" else "stdout"
    proc, terminal = start_on_terminal(argv, env=env, text=True, **{piped: subprocess.PIPE})
    try:
        fake_pip.wait_blocked("install")
        os.close(terminal)  # the terminal window is closed: SIGHUP, and its output is gone
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 129, out or err
    if on_terminal == "stdout":
        assert err.splitlines() == [STOPPING_NOTICE, RESTORING, "tamsu: interrupted"]
    else:
        assert out.endswith(
            "Installing new packages...\n"
            "The removed packages are installed again at their previous versions.\n"
        )
    restore = without_queries(fake_pip.calls())[-1]
    assert restore[1:] == ["install", "--disable-pip-version-check", "tamsu==23.1", "lintor==23.1"]


def wait_for_restore(fake_pip):
    """Wait until the restore, the second install, has started."""
    deadline = time.monotonic() + 30
    while [call[1] for call in without_queries(fake_pip.calls())].count("install") < 2:
        assert time.monotonic() < deadline, "the restore never started"
        time.sleep(0.02)


@pytest.mark.parametrize(
    "deliberate", [False, True], ids=["reflex-second-interrupt", "deliberate-second-interrupt"]
)
@pytest.mark.parametrize("on_terminal", [True, False], ids=["ctrl-c", "sigint"])
def test_second_interrupt_during_the_restore(fake_pip, on_terminal, deliberate):
    fake_pip.block("install")
    # The restore takes long enough for the second interrupt to come while it runs.
    fake_pip.slow("install", REPEAT_WINDOW + 3 if deliberate else 1.5)
    argv, env = fake_pip.tamsu_command(["version", "update", "23.2", "--yes"])
    pipes = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    if on_terminal:
        proc, terminal = start_on_terminal(argv, env=env, text=True, **pipes)
    else:
        proc, terminal = fake_pip.start_tamsu("version", "update", "23.2", "--yes"), None

    def interrupt():
        if on_terminal:
            os.write(terminal, b"\x03")
        else:
            proc.send_signal(signal.SIGINT)

    try:
        fake_pip.wait_blocked("install")
        interrupt()
        first = time.monotonic()
        wait_for_restore(fake_pip)
        if deliberate:
            time.sleep(max(0.0, first + REPEAT_WINDOW + 0.5 - time.monotonic()))
        interrupt()
        out, err = proc.communicate(timeout=60)
    finally:
        if terminal is not None:
            os.close(terminal)
        proc.kill()
    assert proc.returncode == 130, err
    lines = err.splitlines()
    assert lines[:2] == [STOPPING_NOTICE, RESTORING]
    if deliberate:
        # An interrupt well after the first stops the restore, and says what to run.
        assert lines[2:5] == [
            STOPPING_NOTICE,
            "Reinstalling the removed packages was interrupted.",
            "To restore them, run this command by hand:",
        ]
        assert lines[-1] == "tamsu: interrupted"
        assert RESTORED not in out
    else:
        # The second press of a double Ctrl-C is part of the first: the restore completes.
        assert lines[2:] == ["tamsu: interrupted"]
        assert out.endswith(RESTORED + "\n")


@pytest.mark.parametrize(
    "argv, redirect, reason",
    [
        (["migrate", "abstract", str(EXAMPLE)], ">/dev/full", "No space left on device"),
        (["version", "update", "23.2", "--yes"], ">/dev/full", "No space left on device"),
        (["migrate", "abstract", str(EXAMPLE)], ">&-", "Bad file descriptor"),
        (["version", "update", "23.2", "--yes"], ">&-", "Bad file descriptor"),
    ],
    ids=["migrate-full-disk", "update-full-disk", "migrate-closed", "update-closed"],
)
def test_output_that_cannot_be_written_is_one_error(fake_pip, argv, redirect, reason):
    command, env = fake_pip.tamsu_command(argv)
    proc = subprocess.run(
        ["sh", "-c", f'exec "$@" {redirect}', "sh", *command],
        env=env,
        stdin=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        timeout=120,
        check=False,
    )
    assert (proc.returncode, proc.stderr) == (1, f"tamsu: error: cannot write output: {reason}\n")
    if argv[0] == "version":
        # Run on to its end first: the uninstall is followed by its install.
        assert [call[1] for call in without_queries(fake_pip.calls())] == [
            "list",
            "uninstall",
            "install",
        ]


@pytest.mark.parametrize(
    "argv", [["--help"], ["migrate", "abstract", str(EXAMPLE)]], ids=["help", "migrate"]
)
def test_command_that_starts_no_pip_makes_no_pip_folder(run_python, tmp_path, argv):
    # So that a signal that ends it at once leaves none behind either.
    code = (
        "import os, sys\n"
        "from tamsu.cli.main import main\n"
        "try:\n"
        "    main(sys.argv[1:])\n"
        "except SystemExit:\n"
        "    pass\n"
        "print('left:', os.listdir(os.environ['TMPDIR']))\n"
    )
    proc = run_python(code, *argv, env={"TMPDIR": str(tmp_path)})
    assert proc.stdout.splitlines()[-1] == "left: []", proc.stderr


def test_second_interrupt_while_the_first_is_reported_ends_quietly(run_python):
    code = (
        "import sys\n"
        "from tamsu.cli import main as front_end\n"
        "from tamsu.cli.commands.version.update import VersionUpdateCommand\n"
        "def interrupted(self, args):\n"
        "    raise KeyboardInterrupt\n"
        "class SecondInterrupt:\n"
        "    def write(self, text):\n"
        "        sys.stderr = sys.__stderr__\n"
        "        raise KeyboardInterrupt\n"
        "VersionUpdateCommand.run = interrupted\n"
        "sys.stderr = SecondInterrupt()\n"
        "front_end.main(['version', 'update'])\n"
    )
    proc = run_python(code)
    assert (proc.returncode, proc.stderr) == (130, "")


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
