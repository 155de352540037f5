"""The YAML testbed checker of the abstract command (against the shipped known-values table)."""

import logging
import queue

import pytest
from conftest import ABSTRACT_LOGGER as LOGGER

from tamsu.cli.commands.migrate import abstract

pytestmark = pytest.mark.usefixtures("known_tokens")

TESTBED = """\
groups:
  core:
    platforms: [a200, arvon, Brenta, mystery, linux, a200]
  7:
    platforms: [b350]
  edge:
    platforms: b350
devices:
  r1:
    os: dalmir
    platform: a200
    model: a200
  r2:
    platform: a200
  r3:
    os: corvex
    platform: ARV-1002
  r4:
    os: ostrel
    platform: kx9_alpha
    model: old
  r5:
    platform: ''
  r6: just text
  r7:
    os: nimbra
    platform: calix
  r8:
    os: tesk
    platform: Unknownplat
  r9:
    os: dalmir
    platform: STR-6001
"""

FINDINGS = [
    "    groups.core.platforms: a200 -> arvon or calix",
    "    groups.core.platforms: Brenta -> brenta",
    "    groups.core.platforms: Ensure mystery is a valid platform",
    "    groups.core.platforms: a200 -> arvon or calix",
    "    groups.7.platforms: b350 -> brenta",
    "    devices.r1.platform: a200 -> arvon",
    "    devices.r1.model: a200 -> a200",
    "    devices.r2.platform: Ensure a200 is a valid unknown_os platform",
    "    devices.r3.platform: ARV-1002 -> arvon",
    "    devices.r3.model: a200",
    "    devices.r3.pid: ARV-1002",
    "    devices.r4.platform: kx9_alpha -> strata",
    "    devices.r4.model: old -> kx9",
    "    devices.r4.model: kx9alpha",
    "    devices.r8.platform: Ensure Unknownplat is a valid tesk platform",
    "    devices.r9.platform: STR-6001 -> strata",
    "    devices.r9.model: veka1",
    "    devices.r9.pid: STR-6001",
]


@pytest.fixture
def check(tmp_path):
    """Writes a testbed and runs the wrapped checker on it; returns the queued items."""

    def run(text=None, name="testbed.yaml"):
        path = tmp_path / name
        if text is not None:
            path.write_text(text)
        items = queue.Queue()
        assert abstract.MigrateAbstractCommand().check_yaml(str(path), items) is None
        return str(path), list(items.queue)

    return run


def test_findings_of_groups_and_devices(check):
    path, items = check(TESTBED)
    assert items == [f"{path}:\n" + "\n".join(FINDINGS) + "\n"]


@pytest.mark.parametrize(
    "text",
    [
        "",
        "- a\n- b\n",
        "just a scalar\n",
        "groups: [a]\ndevices: 3\n",
        "devices:\n  r1:\n    os: nimbra\n    platform: calix\n",
        "devices:\n  r1:\n    os: linux\n    platform: null\n",
    ],
)
def test_documents_without_findings_give_no_item(check, text):
    assert check(text)[1] == []


@pytest.mark.parametrize(
    "text, name",
    [
        (None, "missing.yaml"),
        ("groups: [unclosed\n", "broken.yaml"),
        (b"\xff\xfe\x00bad", "binary.yaml"),
    ],
)
def test_unloadable_files_give_one_notice(check, tmp_path, text, name):
    if isinstance(text, bytes):
        (tmp_path / name).write_bytes(text)
        text = None
    path, items = check(text, name)
    assert items == [f"{path}: Could not load yaml file"]


def test_directory_gives_one_notice(check, tmp_path):
    (tmp_path / "dir.yaml").mkdir()
    path, items = check(name="dir.yaml")
    assert items == [f"{path}: Could not load yaml file"]


class ConsumingLoader:
    """A host loader that reads the whole stream and then gives up."""

    def load(self, stream):
        stream.read()
        raise ValueError("not for me")


class FixedLoader:
    def load(self, stream):
        return {"groups": {"host": {"platforms": ["Mystery"]}}}


@pytest.mark.parametrize(
    "loader, finding",
    [
        (ConsumingLoader, "    groups.g.platforms: Brenta -> brenta"),
        (FixedLoader, "    groups.host.platforms: Ensure Mystery is a valid platform"),
    ],
)
def test_host_loader_first_then_safe_loader_from_the_start(check, monkeypatch, loader, finding):
    monkeypatch.setattr(abstract, "Loader", loader)
    path, items = check("groups:\n  g:\n    platforms: [Brenta]\n")
    assert items == [f"{path}:\n{finding}\n"]


@pytest.mark.parametrize(
    "text",
    [
        "groups:\n  g1: null\ndevices:\n  r1:\n    platform: Mystery\n",
        "groups:\n  g1:\n    platforms: [12]\n",
        "devices:\n  r1:\n    platform: 12\n",
        "devices:\n  r1:\n    os: [dalmir]\n    platform: a200\n",
    ],
)
def test_bad_shapes_are_logged_as_errors(check, caplog, text):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        path, items = check(text)
    assert items == []
    assert [r.getMessage() for r in caplog.records] == [f"{path}: Exception processing file"]
    assert caplog.records[0].exc_info is not None


@pytest.mark.parametrize(
    "nested",
    ["[" * 100_000 + "]" * 100_000, "a: " + "{b: " * 50_000 + "1" + "}" * 50_000],
    ids=["lists", "mappings"],
)
def test_deeply_nested_document_is_a_load_failure_not_a_crash(run_python, tmp_path, nested):
    # In a fresh interpreter: a stack overflow while parsing would kill the test run.
    path = tmp_path / "deep.yaml"
    path.write_text(nested)
    code = (
        "import queue, sys, threading\n"
        "from tamsu.cli.commands.migrate import abstract\n"
        "items = queue.Queue()\n"
        "check = abstract.MigrateAbstractCommand().check_yaml\n"
        "worker = threading.Thread(target=check, args=(sys.argv[1], items))\n"
        "worker.start(); worker.join()\n"
        "print(list(items.queue))\n"
    )
    proc = run_python(code, str(path))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == repr([f"{path}: Could not load yaml file"])
