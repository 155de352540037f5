"""A stand-in pip for the version tests: `pip`/`pip3` executables, and a `pip`
module for `python -m pip` that `run_tamsu` puts first on the import path.

The fake reads its answers from files in a folder named by FAKE_PIP_ROOT and
records every call there, with how it was reached (the executable's name, or
"INTERPRETER -m pip"), so tests can check the exact words pip received:

- `list`: prints `list.json`;
- `index versions NAME`: prints the bytes of `index/NAME` when that file exists;
- `install` / `uninstall`: exits with the status held on the first line of
  `fail-install` / `fail-uninstall` when that file exists, after writing on
  standard error the rest of the file (else "ERROR: install failed" or
  "ERROR: uninstall failed"); when `block-install` / `block-uninstall` exists,
  the first such call removes it, makes `blocked-install` / `blocked-uninstall`
  and waits; then, when `slow-install` / `slow-uninstall` exists, every such call sleeps
  the seconds it holds.

`run_tamsu` runs the command line from the environment the fake stands for: an
interpreter whose scripts directory holds the fake executables and whose import
path finds the fake module first.
"""

import json
import os
import stat
import subprocess
import sys
import time
import venv
from pathlib import Path

from signal_defaults import default_signals

SCRIPT = """\
import json, os, sys
from pathlib import Path

if __spec__ is None:
    caller = os.path.basename(sys.argv[0])
else:
    caller = sys.executable + " -m pip"
root = Path(os.environ["FAKE_PIP_ROOT"])
args = sys.argv[1:]
with open(root / "calls.jsonl", "a") as log:
    log.write(json.dumps([caller] + args) + "\\n")
if args[:1] == ["list"]:
    sys.stdout.write((root / "list.json").read_text())
elif args[:2] == ["index", "versions"]:
    answer = root / "index" / args[2]
    if answer.is_file():
        sys.stdout.buffer.write(answer.read_bytes())
    else:
        sys.stderr.write("ERROR: No matching distribution found for " + args[2] + "\\n")
        sys.exit(1)
elif args[:1] in (["install"], ["uninstall"]):
    block = root / ("block-" + args[0])
    if block.is_file():
        # Only the first such call waits: until killed, orphaned, or half a minute passed.
        block.unlink()
        (root / ("blocked-" + args[0])).touch()
        import time
        parent, deadline = os.getppid(), time.monotonic() + 30
        while os.getppid() == parent and time.monotonic() < deadline:
            time.sleep(0.05)
    slow = root / ("slow-" + args[0])
    if slow.is_file():
        import time
        time.sleep(float(slow.read_text()))
    failure = root / ("fail-" + args[0])
    if failure.is_file():
        status, _, message = failure.read_text().partition("\\n")
        sys.stderr.write(message or "ERROR: " + args[0] + " failed\\n")
        sys.exit(int(status))
"""


class FakePip:
    def __init__(self, root: Path):
        self.root = root
        self.bin = root / "bin"
        self.bin.mkdir(parents=True)
        (root / "index").mkdir()
        for name in ("pip", "pip3"):
            path = self.bin / name
            path.write_text(f"#!{sys.executable} -I\n{SCRIPT}")
            path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        self.lib = root / "modules"
        (self.lib / "pip").mkdir(parents=True)
        (self.lib / "pip" / "__init__.py").write_text("")
        (self.lib / "pip" / "__main__.py").write_text(SCRIPT)
        self.python = self.bin / "python"
        self.module_caller = f"{self.python} -m pip"
        self.set_installed([])

    def set_installed(self, records):
        (self.root / "list.json").write_text(json.dumps(records))

    def set_index(self, name, output):
        data = output if isinstance(output, bytes) else output.encode()
        (self.root / "index" / name).write_bytes(data)

    def fail(self, command, status=1, stderr=""):
        (self.root / f"fail-{command}").write_text(f"{status}\n{stderr}")

    def slow(self, command, seconds):
        (self.root / f"slow-{command}").write_text(str(seconds))

    def block(self, command):
        (self.root / f"block-{command}").touch()

    def wait_blocked(self, command, timeout=60):
        deadline = time.monotonic() + timeout
        while not (self.root / f"blocked-{command}").exists():
            assert time.monotonic() < deadline, f"{command} never started"
            time.sleep(0.05)

    def calls(self):
        log = self.root / "calls.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def tamsu_command(self, args, env=None):
        """The command line and environment of ``tamsu ARGS`` run with the interpreter
        of a virtual environment made over the fake's folder (without pip), so that its
        scripts directory is the fake's; it imports the fake pip module first, then
        what this interpreter imports. ``env`` adds environment variables."""
        if not (self.root / "pyvenv.cfg").exists():
            venv.create(self.root, with_pip=False, symlinks=True)
        full_env = {
            **os.environ,
            "FAKE_PIP_ROOT": str(self.root),
            "PYTHONPATH": os.pathsep.join([str(self.lib), *(entry for entry in sys.path if entry)]),
            **(env or {}),
        }
        return [str(self.python), "-m", "tamsu", *args], full_env

    def run_tamsu(self, *args, env=None, **options):
        """Run ``tamsu ARGS`` to its end; ``options`` go to ``subprocess.run`` (default: no
        input, output captured)."""
        argv, full_env = self.tamsu_command(args, env)
        defaults = {"stdin": subprocess.DEVNULL, "capture_output": True, "text": True}
        if "stdout" in options or "stderr" in options:
            del defaults["capture_output"]
        return subprocess.run(
            argv, env=full_env, check=False, timeout=120, **{**defaults, **options}
        )

    def start_tamsu(self, *args, env=None):
        """Start ``tamsu ARGS``, no input, output on text pipes, the signals that tests send
        at their defaults."""
        argv, full_env = self.tamsu_command(args, env)
        return subprocess.Popen(
            argv,
            env=full_env,
            preexec_fn=default_signals,  # noqa: PLW1509 (no thread runs beside the tests)
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def env(self, path_first=True):
        """Environment variables that put the fake first on PATH."""
        path = os.environ.get("PATH", "")
        return {
            "FAKE_PIP_ROOT": str(self.root),
            "PATH": f"{self.bin}{os.pathsep}{path}" if path_first else path,
        }
