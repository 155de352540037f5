import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

# Plays the banner in a fresh interpreter with the pauses recorded instead of
# slept and standard output captured, then imports the module a second time.
PLAY = r"""
import io, json, random, sys, time

pauses, draws, events = [], [], []

def sleep(seconds):
    events.append("sleep")
    pauses.append(seconds)

time.sleep = sleep
real_uniform = random.uniform

def uniform(a, b):
    events.append("uniform")
    value = real_uniform(a, b)
    draws.append([a, b, value])
    return value

random.uniform = uniform

class Capture(io.StringIO):
    flushes = 0

    def flush(self):
        events.append("flush")
        self.flushes += 1

real_stdout = sys.stdout
sys.stdout = out = Capture()
import tamsu.awesome as banner
first, first_flushes = out.getvalue(), out.flushes
import tamsu.awesome
sys.stdout = real_stdout
json.dump({
    "first": first, "first_flushes": first_flushes,
    "after_second": out.getvalue(), "flushes_after_second": out.flushes,
    "pauses": pauses, "draws": draws, "events": events,
    "names": [n for n in vars(banner) if not n.startswith("__")],
    "interned": all(sys.intern(n) is n for n in vars(banner)),
    "s": banner.s, "f": banner.f, "x": banner.x,
}, sys.stdout)
"""

# Interrupts the pause after the fifth character, then imports again.
INTERRUPTED = r"""
import io, sys, time

count = 0

def sleep(seconds):
    global count
    count += 1
    if count == 5:
        raise KeyboardInterrupt

time.sleep = sleep
real_stdout = sys.stdout
sys.stdout = out = io.StringIO()
try:
    import tamsu.awesome
except KeyboardInterrupt:
    interrupted = out.getvalue()
sys.stdout = out = io.StringIO()
import tamsu.awesome as banner
sys.stdout = real_stdout
print(repr((interrupted == banner.s[:5], len(out.getvalue()))))
"""

AWESOME_DIR = Path(__file__).resolve().parents[1] / "src" / "tamsu" / "awesome"


@pytest.fixture(scope="module")
def played():
    # one play shared by the tests below (run_python is per test)
    result = subprocess.run(
        [sys.executable, "-c", PLAY],
        check=False,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_output_and_flushes(played):
    s, f = played["s"], played["f"]
    assert played["first"] == s + f + "\n"
    assert len(played["first"]) == 1292
    assert played["first_flushes"] == 796
    assert played["x"] == ""
    assert played["names"] == ["sys", "time", "zlib", "random", "s", "f", "x"]
    assert played["interned"]


def test_pauses(played):
    draws, pauses = played["draws"], played["pauses"]
    assert len(draws) == 784
    assert all(a == 0 and b == 0.1 for a, b, _ in draws)
    # every character's pause is its own fresh draw, then 2 s, then one per logo piece
    assert pauses == [value for _, _, value in draws] + [2] + [0.15] * 12


def test_each_delay_is_drawn_after_the_flush(played):
    events = played["events"]
    assert events == ["flush", "uniform", "sleep"] * 784 + ["sleep"] + ["flush", "sleep"] * 12


def test_second_import_is_silent(played):
    assert played["after_second"] == played["first"]
    assert played["flushes_after_second"] == played["first_flushes"]
    assert len(played["pauses"]) == 797


def test_interrupted_import_fails_with_the_interrupt_and_can_be_retried(run_python):
    result = run_python(INTERRUPTED, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "(True, 1292)"


def test_banner_text_form(played):
    s = played["s"]
    assert len(s) == 784
    assert s.startswith("\n") and s.endswith("\n")
    assert s.count("\n") == 25 and "\t" not in s and "\r" not in s
    assert re.fullmatch(r"[A-Za-z ',.\n]*", s)
    stanzas = [block.split("\n") for block in s[1:-1].split("\n\n")]
    assert [len(block) for block in stanzas] == [4, 4, 4, 1, 3, 3]
    lines = [line for block in stanzas for line in block]
    assert [len(line) for line in lines] == [
        43, 33, 34, 32, 27, 56, 37, 50, 30, 38, 39, 62, 7, 47, 36, 57, 31, 53, 47
    ]  # fmt: skip
    assert all(line.startswith("    ") and line[4] != " " and line[-1] != " " for line in lines)
    assert [i for i, line in enumerate(lines) if line.endswith(".")] == [12, 18]
    assert s.count("Tamsu") == 2
    assert lines[5].startswith("    Tamsu")
    assert "Tamsu" in lines[8][5:-5]


def test_logo_form(played):
    f = played["f"]
    assert len(f) == 507
    pieces = f.split("\n")
    assert len(pieces) == 12
    assert pieces[0] == "" and pieces[9:] == ["", "", ""]
    rows = pieces[1:9]
    assert all(len(row) == 62 and row.startswith(" " * 29) for row in rows)
    assert re.fullmatch(r"[ '(),./\\_|]*", "".join(rows))
    assert all(row.strip() for row in rows)


def test_texts_come_from_the_readable_sources(played):
    assert played["s"] == (AWESOME_DIR / "banner.txt").read_bytes().decode("ascii")
    assert played["f"] == (AWESOME_DIR / "logo.txt").read_bytes().decode("ascii")
