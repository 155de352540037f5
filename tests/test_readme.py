"""The README's set-up commands and layout agree with the repository."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text().splitlines()


def section(title):
    start = README.index(f"## {title}") + 1
    end = next((i for i in range(start, len(README)) if README[i].startswith("## ")), len(README))
    return README[start:end]


def test_ci_runs_the_second_set_up_command_as_written():
    opening = README[: next(i for i, line in enumerate(README) if line.startswith("## "))]
    commands = [line.strip() for line in opening if line.startswith("    python3 ")]
    assert len(commands) == 2
    assert commands[1] in (ROOT / ".ci" / "run").read_text().splitlines()


def test_layout_names_what_exists():
    lines = [line for line in section("Layout") if line.startswith("    ") and line[4] != " "]
    entries = [line.split()[0] for line in lines]
    named = [entry for entry in entries if "/" in entry and "..." not in entry]
    assert ".ci/run" in named and "tests/" in named
    assert [entry for entry in named if not (ROOT / entry).exists()] == []


def test_benchmark_lines_run_the_environments_interpreter():
    # A fresh clone's python3 cannot import the modules; the environment's interpreter can.
    spans = "\n".join(README).split("`")[1::2]
    scripts = [word for span in spans for word in span.split() if word.startswith("bench/")]
    commands = [span for span in spans if " bench/" in span]
    assert commands and all(command.startswith(".venv/bin/python bench/") for command in commands)
    assert scripts and [path for path in scripts if not (ROOT / path).is_file()] == []
