"""The linter and the formatters that the repository's configuration names agree with the
sources, so that the configuration and the code cannot drift apart."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def run(tool, *args):
    """Run ``tool`` of the test extra, installed beside this interpreter, in the clone."""
    path = shutil.which(tool, path=str(Path(sys.executable).parent)) or shutil.which(tool)
    assert path, f"{tool} is missing: install the project with its test extra"
    return subprocess.run(
        [path, *args], cwd=ROOT, capture_output=True, text=True, check=False, timeout=300
    )


@pytest.mark.parametrize(
    "args", [["check", "--no-cache"], ["format", "--check", "--no-cache"]], ids=["lint", "format"]
)
def test_python_sources_pass_ruff(args):
    proc = run("ruff", *args, ".")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_cpp_sources_are_clang_formatted():
    sources = sorted(str(p) for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp"))
    assert sources
    proc = run("clang-format", "--dry-run", "-Werror", *sources)
    assert proc.returncode == 0, proc.stderr
