"""The command runner (``tamsu.cli.utils.cmd``): what a failed line reports, and what
becomes of a line's processes when the runner is interrupted."""

import os
import shlex
import signal
import subprocess
import sys
import time

import pytest
from conftest import EXTERNALLY_MANAGED, end_session, session_processes, start_on_terminal
from signal_defaults import default_signals
from tamsu.cli.runner import STOPPING_NOTICE, TERMINAL_INTERRUPT_GRACE

from tamsu.cli import utils

# Stands for pip: records each SIGINT and SIGTERM it gets, takes a while to end after one
# (as pip does when it rolls back an uninstall), then marks that it ended. With a second
# argument it ignores SIGINT, as a process started by a script in the background does.
GRANDCHILD = """\
import signal, sys, time
from pathlib import Path

folder = Path(sys.argv[1])

def interrupted(signum, frame):
    with open(folder / "signals", "a") as log:
        log.write(signal.Signals(signum).name[3:] + "\\n")
    time.sleep(0.5)
    (folder / "ended").touch()
    sys.exit(1)

signal.signal(signal.SIGTERM, interrupted)
signal.signal(signal.SIGINT, signal.SIG_IGN if sys.argv[2:] else interrupted)
(folder / "ready").touch()
while True:
    signal.pause()
"""

# Runs a line as the update does, SIGTERM and SIGHUP turned into interrupts, and tells
# what stopped it and the line's exit status; with a second argument, as on a system
# without pidfds and /proc.
RUNNER = """\
import os, sys
from tamsu.cli import utils
from tamsu.cli.signals import signals_interrupt

if sys.argv[2:]:
    del os.pidfd_open
    listdir = os.listdir
    os.listdir = lambda path=".": [] if path == "/proc" else listdir(path)
    # ps and the line load nothing of this process's: a sanitizer runtime preloaded here
    # (the suite's sanitizer run) would make ps hang.
    os.environ.pop("LD_PRELOAD", None)
try:
    with signals_interrupt():
        utils.cmd(sys.argv[1])
except KeyboardInterrupt as interrupt:
    print(type(interrupt).__name__, interrupt.returncode)
"""


def grandchild_line(folder, *options):
    """A line whose shell starts a shell that starts the grandchild, with ``folder`` as the
    grandchild's folder."""
    script = folder / "grandchild.py"
    script.write_text(GRANDCHILD)
    inner = shlex.join([sys.executable, str(script), str(folder), *options])
    return f"sh -c {shlex.quote(inner)}"


def start_runner(line, *system):
    """The runner started in a session of its own, as a service: a signal sent to it
    reaches it alone."""
    return subprocess.Popen(
        [sys.executable, "-c", RUNNER, line, *system],
        start_new_session=True,
        preexec_fn=default_signals,  # noqa: PLW1509 (no thread runs beside the tests)
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


STOPPING = STOPPING_NOTICE + "\n"


def wait_for(path):
    deadline = time.monotonic() + 30
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} never came"
        time.sleep(0.02)


def received(folder):
    signals = folder / "signals"
    return signals.read_text() if signals.exists() else ""


@pytest.mark.parametrize(
    "signals, raised, system, ignoring, received_as",
    [
        ([signal.SIGINT], "KeyboardInterrupt", [], [], "INT"),
        ([signal.SIGTERM], "Terminated", [], [], "INT"),
        # The user insists while the runner waits: it goes on waiting, and the first
        # interrupt is the one that goes on.
        ([signal.SIGTERM, signal.SIGINT, signal.SIGTERM], "Terminated", [], [], "INT"),
        # Processes found through ps and looked at from time to time instead.
        ([signal.SIGTERM], "Terminated", ["without pidfd and /proc"], [], "INT"),
        # A process that ignores SIGINT would hold the stop up until it ends by itself.
        ([signal.SIGTERM], "Terminated", [], ["ignoring SIGINT"], "TERM"),
    ],
    ids=["SIGINT", "SIGTERM", "insisting", "fallback", "ignoring-SIGINT"],
)
def test_signal_to_the_runner_alone_reaches_the_lines_processes_and_is_awaited(
    tmp_path, signals, raised, system, ignoring, received_as
):
    # A kill from another terminal or a service manager: only the runner gets the signal.
    runner = start_runner(grandchild_line(tmp_path, *ignoring), *system)
    try:
        wait_for(tmp_path / "ready")
        runner.send_signal(signals[0])
        if signals[1:]:
            wait_for(tmp_path / "signals")  # the grandchild is ending
            for signum in signals[1:]:
                runner.send_signal(signum)
        out, err = runner.communicate(timeout=60)
        ended = (tmp_path / "ended").exists()
        left = session_processes(runner.pid)
    finally:
        runner.kill()
        end_session(runner.pid)
    assert (out.split()[0], err) == (raised, STOPPING)
    # Passed on once, as SIGINT (SIGTERM where SIGINT is ignored), and the runner let the
    # interrupt go on only once the grandchild had ended.
    assert received(tmp_path) == f"{received_as}\n"
    assert ended and left == []


@pytest.mark.parametrize(
    "ignoring, received_as", [([], "INT"), (["ignoring SIGINT"], "TERM")], ids=["INT", "TERM"]
)
def test_ctrl_c_on_the_terminal_reaches_the_lines_processes_once(tmp_path, ignoring, received_as):
    runner, terminal = start_on_terminal(
        [sys.executable, "-c", RUNNER, grandchild_line(tmp_path, *ignoring)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_for(tmp_path / "ready")
        os.write(terminal, b"\x03")  # SIGINT to every process of the foreground group
        started = time.monotonic()
        out, err = runner.communicate(timeout=60)
        took = time.monotonic() - started
        ended = (tmp_path / "ended").exists()
    finally:
        os.close(terminal)
        runner.kill()
        end_session(runner.pid)
    assert (out.split()[0], err) == ("KeyboardInterrupt", STOPPING)
    # The grandchild had its SIGINT from the terminal; a second one would have cut short
    # what it does before it ends. One that ignores SIGINT is sent SIGTERM at once, not
    # after the time that the others get to end by themselves.
    assert received(tmp_path) == f"{received_as}\n"
    assert ended and took < TERMINAL_INTERRUPT_GRACE


def test_interrupt_tells_when_the_line_ran_to_its_end_all_the_same(tmp_path):
    # Neither SIGINT nor SIGTERM stops this line: it ends by itself, successfully.
    ready = tmp_path / "ready"
    proc = start_runner(f"trap '' INT TERM; touch {ready}; sleep 1")
    try:
        wait_for(ready)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        end_session(proc.pid)
    assert (out, err) == ("Terminated 0\n", STOPPING)


@pytest.mark.parametrize(
    "stderr, reason, logged",
    [
        (EXTERNALLY_MANAGED, "error: externally-managed-environment", True),
        (
            "WARNING: Retrying\nERROR: No matching distribution found for x\n  more\n",
            "ERROR: No matching distribution found for x",
            True,
        ),
        ("first words\nlast words\n\n", "last words", True),
        # One line, which the error itself shows: not logged a second time.
        ("ERROR: install failed\n", "ERROR: install failed", False),
        ("", None, False),
    ],
    ids=["pip-error-line", "upper-case", "last-line", "one-line", "silent"],
)
def test_failed_line_names_its_error_line_and_logs_its_stderr(
    log_reader, tmp_path, stderr, reason, logged
):
    logs = log_reader("tamsu.cli.runner")
    (tmp_path / "stderr").write_text(stderr)
    line = f"cat {tmp_path / 'stderr'} >&2; exit 2"
    with pytest.raises(utils.CommandError) as error:
        utils.cmd(line)
    assert str(error.value) == f"command exited with status 2: {line}" + (
        f": {reason}" if reason else ""
    )
    assert error.value.stderr == stderr
    assert logs() == ([("ERROR", stderr.rstrip("\n"))] if logged else [])
