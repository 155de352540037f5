"""The private pip folder: while a command that starts pip runs, the ``pip`` and ``pip3``
that its command lines find first are those of the interpreter that runs ``tamsu``, or
the command does not start."""

import atexit
import contextlib
import functools
import os
import secrets
import shlex
import shutil
import subprocess
import sys
import tempfile

# The `pip` and `pip3` that a command which starts pip finds first. A virtual environment
# activated on the way puts its own directory in front; when that directory holds no pip the
# lookup falls through to here, and going on would change this environment instead of that one.
# Asked with the folder's own probe word in TAMSU_PIP_PROBE, they answer it: the folder
# checks so that its scripts are the ones that run.
PIP_SCRIPT = """\
#!/bin/sh
if [ "${{TAMSU_PIP_PROBE:-}}" = {probe} ]; then
    echo {probe}
    exit 0
fi
if [ -n "${{VIRTUAL_ENV:-}}" ]; then
    case "$PATH" in
    "$VIRTUAL_ENV/bin:"*)
        echo "the virtual environment $VIRTUAL_ENV has no pip;" \\
            "add it with: $VIRTUAL_ENV/bin/python -m ensurepip" >&2
        exit 1 ;;
    esac
fi
exec {python} -m pip "$@"
"""

# The names that the folder provides: the command lines run `pip3`, the version look-up `pip`.
PIP_NAMES = ("pip", "pip3")

# The permissions of the folder's scripts.
SCRIPT_MODE = 0o755

# Seconds that the check of the folder's scripts may take.
PROBE_TIMEOUT = 30


class PipFolderError(RuntimeError):
    """The private pip folder cannot be put in place: no pip may run."""


@contextlib.contextmanager
def pip_folder(executable):
    """A new folder whose ``pip`` and ``pip3`` run ``executable -m pip``, removed when the
    block ends, however it ends; should an interrupt cut the removal short, the exit
    finishes it. Before the block runs, both scripts must run, or ``PipFolderError`` says
    why: where the temporary directory does not allow execution (mounted ``noexec``), a
    shell that has the folder first on PATH would go on to the next ``pip`` on PATH,
    another environment's."""
    folder = tempfile.mkdtemp(prefix="tamsu-pip-")
    remove = functools.partial(shutil.rmtree, folder, ignore_errors=True)
    atexit.register(remove)
    try:
        probe = secrets.token_hex(8)
        script = PIP_SCRIPT.format(python=shlex.quote(executable), probe=probe)
        for name in PIP_NAMES:
            path = os.path.join(folder, name)
            with open(path, "w") as file:
                file.write(script)
            os.chmod(path, SCRIPT_MODE)
        _check_runs(folder, probe)
        yield folder
    finally:
        remove()
        atexit.unregister(remove)


def _check_runs(folder, probe):
    """Raise ``PipFolderError`` unless both of the folder's scripts run (each by its path,
    so that no other pip runs in its place)."""
    env = {**os.environ, "TAMSU_PIP_PROBE": probe}
    for name in PIP_NAMES:
        try:
            answer = subprocess.run(
                [os.path.join(folder, name)],
                env=env,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=PROBE_TIMEOUT,
                check=False,
            ).stdout
        except (OSError, subprocess.TimeoutExpired):
            answer = None
        if answer != f"{probe}\n".encode():
            raise PipFolderError(
                f"the private pip folder in {os.path.dirname(folder)} cannot be run (is that "
                "directory mounted noexec?), and no other pip may change this environment: "
                "point TMPDIR at a directory that allows execution"
            )


@contextlib.contextmanager
def own_pip_first():
    """While the block runs, a folder whose ``pip`` and ``pip3`` run the pip of the
    interpreter that runs ``tamsu`` (``sys.executable -m pip``) stands first on PATH,
    whatever environment is active and wherever that interpreter keeps its pip; PATH is
    put back and the folder removed after it. An interpreter that cannot tell its own path
    gives ``PipFolderError``: its pip cannot be named."""
    if not sys.executable:
        raise PipFolderError("the Python that runs tamsu cannot tell its own path")
    path = os.environ.get("PATH")
    with pip_folder(sys.executable) as folder:
        os.environ["PATH"] = os.pathsep.join([folder, os.defpath if path is None else path])
        try:
            yield
        finally:
            if path is None:
                os.environ.pop("PATH", None)
            else:
                os.environ["PATH"] = path
