"""The private pip folder: while a command that starts pip runs, the ``pip`` and ``pip3``
that its command lines find first are those of the interpreter that runs ``tamsu``."""

import atexit
import contextlib
import functools
import os
import shlex
import shutil
import sys
import tempfile

# The `pip` and `pip3` that a command which starts pip finds first. A virtual environment
# activated on the way puts its own directory in front; when that directory holds no pip the
# lookup falls through to here, and going on would change this environment instead of that one.
PIP_SCRIPT = """\
#!/bin/sh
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


@contextlib.contextmanager
def pip_folder(executable):
    """A new folder whose ``pip`` and ``pip3`` run ``executable -m pip``, removed when the
    block ends, however it ends; should an interrupt cut the removal short, the exit
    finishes it."""
    folder = tempfile.mkdtemp(prefix="tamsu-pip-")
    remove = functools.partial(shutil.rmtree, folder, ignore_errors=True)
    atexit.register(remove)
    try:
        script = PIP_SCRIPT.format(python=shlex.quote(executable))
        for name in ("pip", "pip3"):
            path = os.path.join(folder, name)
            with open(path, "w") as file:
                file.write(script)
            os.chmod(path, 0o755)
        yield folder
    finally:
        remove()
        atexit.unregister(remove)


@contextlib.contextmanager
def own_pip_first():
    """While the block runs, a folder whose ``pip`` and ``pip3`` run the pip of the
    interpreter that runs ``tamsu`` (``sys.executable -m pip``) stands first on PATH,
    whatever environment is active and wherever that interpreter keeps its pip; PATH is
    put back and the folder removed after it. An interpreter that cannot tell its own
    path leaves PATH as it is."""
    if not sys.executable:
        yield
        return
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
