"""Fixtures, helpers and expected texts shared by the test files."""

import contextlib
import fcntl
import logging
import os
import re
import signal
import subprocess
import sys
import termios
from pathlib import Path

import pytest
from fake_pip import FakePip
from signal_defaults import default_signals

# The abstract command's logger, and two lines of advice its Python checker gives.
ABSTRACT_LOGGER = "tamsu.cli.commands.migrate.abstract"
VARIABLE_REFS = (
    "    Please ensure references to platform are being assigned/compared with correct "
    "variable values"
)
LEGACY_NOTICE = (
    "    os='velkar', platform='velkarx' has been updated to "
    "os='ostrel', platform='strata', model='veka1'"
)
# What pip writes on standard error when it refuses to change an externally managed
# environment: its own error line comes first, the hint last.
EXTERNALLY_MANAGED = (
    "error: externally-managed-environment\n"
    "\n"
    "x This environment is externally managed\n"
    "    To install Python packages system-wide, try apt install python3-xyz.\n"
    "\n"
    "note: If you believe this is a mistake, please contact your Python installation.\n"
    "hint: See PEP 668 for the detailed specification.\n"
)


@pytest.fixture
def run_python():
    """Run code in a fresh interpreter; returns the CompletedProcess (text mode)."""

    def run(code, *args, env=None, cwd=None, timeout=120):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        return subprocess.run(
            [sys.executable, "-c", code, *args],
            capture_output=True,
            check=False,
            text=True,
            env=full_env,
            cwd=cwd,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
        )

    return run


@pytest.fixture
def log_reader(caplog):
    """Captures everything a named logger logs; returns a reader of its (level, message) pairs."""

    def start(name):
        caplog.set_level(logging.DEBUG, logger=name)
        return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]

    return start


@pytest.fixture
def fake_pip(tmp_path):
    """A fake pip whose environment holds tamsu and lintor 23.1, with newer releases on
    its index."""
    fake = FakePip(tmp_path / "fake")
    fake.set_installed(
        [{"name": "tamsu", "version": "23.1"}, {"name": "lintor", "version": "23.1"}]
    )
    fake.set_index("tamsu", "Available versions: 23.2, 23.1.4, 23.1\n")
    fake.set_index("lintor", "Available versions: 23.2, 23.1\n")
    return fake


# The abstract command is imported when a test asks for it, so that the other test files do
# not load it.


@pytest.fixture
def known_tokens():
    """The abstract command's token tables, read from the shipped known-values table."""
    from tamsu.cli.commands.migrate import abstract

    abstract.read_tokens()


@pytest.fixture
def command():
    from tamsu.cli.commands.migrate import abstract

    return abstract.MigrateAbstractCommand()


def single_item(q):
    """The one item a checker queued, or None; fails if it queued more than one."""
    items = []
    while not q.empty():
        items.append(q.get())
    assert len(items) <= 1
    return items[0] if items else None


def session_processes(session):
    """The processes of ``session`` that are still running (zombies left out)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = Path("/proc", name, "stat").read_bytes()
        except OSError:
            continue
        # After the command name: state, parent, group, session.
        state, _, _, sid = stat.rsplit(b")", 1)[1].split()[:4]
        if int(sid) == session and state != b"Z":
            found.append(int(name))
    return found


def end_session(session):
    """Kill what is left of ``session``, so that a failed test leaves nothing running."""
    for pid in session_processes(session):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def _take_terminal():
    default_signals()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def start_on_terminal(argv, **options):
    """Start ``argv`` as the leader of a new session whose controlling terminal is a new
    pseudo-terminal, on which its standard streams are unless ``options`` (for Popen) give
    others; it is the terminal's foreground group, and the signals that tests send are at
    their defaults there. Returns the process and the
    terminal's master side, which the caller closes."""
    master, slave = os.openpty()
    try:
        streams = {"stdin": slave, "stdout": slave, "stderr": slave}
        proc = subprocess.Popen(
            argv,
            start_new_session=True,
            preexec_fn=_take_terminal,  # noqa: PLW1509 (no thread runs beside the tests)
            **{**streams, **options},
        )
    finally:
        os.close(slave)
    return proc, master


# --- daemon threads ended at exit ---------------------------------------------------------
#
# A script whose daemon threads run `work` in a loop while the interpreter exits. The
# interpreter ends a daemon thread when the thread asks for the GIL back while finalization
# runs, so a finalizer that sleeps with the GIL released keeps the interpreter exiting until the
# threads wake from their pause in a callback: each is then ended there, by a forced unwind
# through the native function that called the callback. The finalizer is the only thing a
# module of its own holds, so finalization drops it as it empties sys.modules, and it always
# runs: a global of __main__ may outlive finalization while the threads' functions refer to
# the namespace, and a cycle kept for the final collection needs gc off for the whole run.
# After its sleep the finalizer says on stdout how many threads are still inside `pause`: those
# the interpreter ended there.

_EXIT_TAIL = """

class SlowToFinalize:
    def __del__(self, sleep=time.sleep, write=os.write, asleep=asleep, seconds=FINALIZING):
        sleep(seconds)
        write(1, b"\\nfinalized, threads ended in a pause: %d\\n" % len(asleep))


holder = types.ModuleType("slow_to_finalize")
holder.finalizer = SlowToFinalize()
sys.modules[holder.__name__] = holder
del holder


def loop():
    while True:
        work()


for _ in range(THREADS):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(STARTED)
"""


def exit_script(body, *, threads=4, pause=0.2, finalizing=0.5, started=0.3):
    """The script in which `threads` daemon threads run `work` (which `body` defines, reading
    its arguments from sys.argv) in a loop, the interpreter exiting `started` seconds after
    they start. `body` finds os, sys, threading, time and types imported, and `pause()`, which
    sleeps `pause` seconds: the callbacks call it to be inside it at exit. Finalization lasts
    `finalizing` seconds more than it would, longer than any pause."""
    assert finalizing > pause
    head = f"""
import os, sys, threading, time, types

THREADS, PAUSE, FINALIZING, STARTED = {threads!r}, {pause!r}, {finalizing!r}, {started!r}
asleep = []  # an item for each thread inside pause()


def pause(*_):
    asleep.append(None)
    time.sleep(PAUSE)
    asleep.pop()
"""
    return head + body + _EXIT_TAIL


_FINALIZED = re.compile(r"^finalized, threads ended in a pause: (\d+)$", re.MULTILINE)


def assert_exits_cleanly(script, *args, runs=3, in_pause=True):
    """Runs an `exit_script` `runs` times side by side: every run must exit with status 0 and
    nothing on stderr, once its finalizer ran, having (with `in_pause`) seen a thread ended
    inside `pause`."""
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", script, *map(str, args)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(runs)
    ]
    try:
        outputs = [process.communicate(timeout=60) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.communicate()
    failures = []
    for n, (process, (stdout, stderr)) in enumerate(zip(processes, outputs), 1):
        found = _FINALIZED.findall(stdout)
        ended = int(found[-1]) if found else None
        clean = process.returncode == 0 and stderr == "" and ended is not None
        if clean and (ended or not in_pause):
            continue
        failures.append(
            f"run {n} of {runs}: status {process.returncode}, "
            + (
                "the finalizer did not end"
                if ended is None
                else f"{ended} threads ended in a pause"
            )
            + (f", stderr ends:\n{stderr[-1500:]}" if stderr else ", nothing on stderr")
        )
    if failures:
        pytest.fail("\n".join(failures))
