"""The benchmark reports why a measured run failed."""

import os
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1] / "bench" / "abstract.py"


def test_failed_run_shows_the_childs_error(tmp_path):
    # The measured runs import the modules in fresh interpreters; here they cannot.
    shadow = tmp_path / "shadow" / "tamsu"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('no tamsu in this interpreter')\n")
    sizes = ["--python-files", "1", "--yaml-files", "1", "--packages", "1"]
    proc = subprocess.run(
        [sys.executable, str(BENCH), *sizes],
        check=False,
        env={**os.environ, "PYTHONPATH": str(shadow.parent)},
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert "ImportError: no tamsu in this interpreter" in lines
    assert (
        lines[-1]
        == "bench/abstract.py: the __init__.py run with threads default failed with status 1"
    )
    assert "CalledProcessError" not in proc.stderr
