"""The real update flow: real pip, a throwaway virtual environment, and a package
index served on loopback that holds wheels built here. Nothing leaves the machine."""

import argparse
import base64
import functools
import hashlib
import http.server
import importlib.util
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import threading
import venv
import zipfile

import pytest
from conftest import end_session, session_processes
from signal_defaults import default_signals
from tamsu.cli.runner import STOPPING_NOTICE
from tamsu.cli.utils import CommandError

from tamsu.cli.commands.version.update import VersionUpdateCommand

pytestmark = pytest.mark.e2e

RELEASES = {"tamsu": ["23.1", "23.2"], "lintor": ["23.1", "23.2"]}
# Releases whose wheel file is not a zip archive: pip fetches them, then cannot install.
BROKEN = {"tamsu": ["23.3"]}


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def build_wheel(folder, name, version):
    """A pure-Python wheel holding one module that tells its release."""
    info = f"{name}-{version}.dist-info"
    files = {
        f"{name}_release.py": f"RELEASE = {version!r}\n",
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\n"
        "Tag: py3-none-any\n",
    }
    record = "".join(
        f"{path},{record_hash(text.encode())},{len(text.encode())}\n"
        for path, text in files.items()
    )
    files[f"{info}/RECORD"] = record + f"{info}/RECORD,,\n"
    path = folder / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for member, text in files.items():
            wheel.writestr(member, text)
    return path


def build_broken_wheel(folder, name, version):
    path = folder / f"{name}-{version}-py3-none-any.whl"
    path.write_bytes(b"this is not a zip archive\n")
    return path


def write_index(root, broken):
    """A PEP 503 simple index: /simple/<project>/ links to /files/<wheel>."""
    (root / "files").mkdir(parents=True)
    projects = []
    for name, versions in RELEASES.items():
        links = []
        for version in versions + broken.get(name, []):
            build = build_broken_wheel if version in broken.get(name, []) else build_wheel
            wheel = build(root / "files", name, version)
            digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
            links.append(f'<a href="/files/{wheel.name}#sha256={digest}">{wheel.name}</a>')
        page = root / "simple" / name / "index.html"
        page.parent.mkdir(parents=True)
        page.write_text("<!DOCTYPE html><html><body>\n" + "\n".join(links) + "\n</body></html>\n")
        projects.append(f'<a href="/simple/{name}/">{name}</a>')
    (root / "simple" / "index.html").write_text(
        "<html><body>" + "".join(projects) + "</body></html>"
    )


class Hold:
    """Downloads whose path holds ``pattern`` wait until ``released`` (a minute at most);
    ``seen`` tells that one arrived."""

    def __init__(self):
        self.pattern = None
        self.seen = threading.Event()
        self.released = threading.Event()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, hold, **kwargs):
        self.hold = hold
        super().__init__(*args, **kwargs)

    def do_GET(self):
        if self.hold.pattern and self.hold.pattern in self.path:
            self.hold.seen.set()
            self.hold.released.wait(60)
        super().do_GET()

    def log_message(self, *args):
        pass


@pytest.fixture
def hold():
    return Hold()


@pytest.fixture
def local_index(tmp_path, request, hold):
    """The index, with the broken releases too when the test is parametrised with them."""
    root = tmp_path / "index"
    write_index(root, getattr(request, "param", {}))
    handler = functools.partial(QuietHandler, directory=str(root), hold=hold)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/simple/"
    finally:
        hold.released.set()
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.fixture
def pip_on_local_index(local_index, monkeypatch):
    """Every pip started from here asks the local index only."""
    for name in ("PIP_EXTRA_INDEX_URL", "PIP_FIND_LINKS", "PIP_NO_INDEX", "PIP_REQUIRE_VIRTUALENV"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PIP_CONFIG_FILE", "/dev/null")
    monkeypatch.setenv("PIP_INDEX_URL", local_index)
    monkeypatch.setenv("PIP_NO_CACHE_DIR", "1")
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    monkeypatch.setenv("PIP_NO_INPUT", "1")
    monkeypatch.setenv("PIP_RETRIES", "0")
    monkeypatch.setenv("PIP_DEFAULT_TIMEOUT", "20")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    return local_index


def installed(env_dir):
    out = subprocess.run(
        [env_dir / "bin" / "python", "-m", "pip", "list", "--format", "json"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return {p["name"]: p["version"] for p in json.loads(out) if p["name"] in RELEASES}


def make_environment(folder):
    """A virtual environment holding tamsu 23.1 and lintor 23.1 from the local index."""
    subprocess.run([sys.executable, "-m", "venv", folder], check=True)
    subprocess.run(
        [folder / "bin" / "pip", "install", "-q", "tamsu==23.1", "lintor==23.1"],
        check=True,
    )
    assert installed(folder) == {"tamsu": "23.1", "lintor": "23.1"}


def test_upgrade_then_downgrade_in_virtual_environment(pip_on_local_index, tmp_path, caplog):
    env_dir = tmp_path / "env with blank"
    make_environment(env_dir)
    caplog.set_level(logging.INFO, logger="tamsu.cli.commands.version.update")
    command = VersionUpdateCommand()

    command.run(argparse.Namespace(version="latest", yes=True, pre=False, location=str(env_dir)))
    assert installed(env_dir) == {"tamsu": "23.2", "lintor": "23.2"}
    assert ["tamsu", "latest", "(23.2)"] in [m.split() for m in caplog.messages]
    assert caplog.messages[-1] == "\nDone! Enjoy!"

    caplog.clear()
    command.run(argparse.Namespace(version="23.1", yes=True, pre=False, location=str(env_dir)))
    assert installed(env_dir) == {"tamsu": "23.1", "lintor": "23.1"}
    assert ["tamsu", "23.2"] in [m.split() for m in caplog.messages]  # removal table
    assert caplog.messages[-1] == "\nDone! Enjoy!"


@pytest.mark.parametrize("local_index", [BROKEN], indirect=True)
def test_failed_install_puts_removed_packages_back(pip_on_local_index, tmp_path, caplog):
    env_dir = tmp_path / "env"
    make_environment(env_dir)
    caplog.set_level(logging.INFO, logger="tamsu.cli.commands.version.update")
    args = argparse.Namespace(version="latest", yes=True, pre=False, location=str(env_dir))
    with pytest.raises(CommandError) as error:
        VersionUpdateCommand().run(args)
    # The install of the broken release failed after the uninstall; the error is its own.
    assert "'tamsu==23.3'" in error.value.command and "'lintor==23.2'" in error.value.command
    assert "tamsu-23.3-py3-none-any.whl is invalid" in error.value.stderr
    assert installed(env_dir) == {"tamsu": "23.1", "lintor": "23.1"}
    assert caplog.messages[-2:] == [
        (
            "Installing new packages failed; reinstalling the removed packages: "
            "lintor==23.1, tamsu==23.1"
        ),
        "The removed packages are installed again at their previous versions.",
    ]
    # The restored packages work: their modules tell the release they came from.
    python = env_dir / "bin" / "python"
    code = (
        "import tamsu_release, lintor_release; print(tamsu_release.RELEASE, lintor_release.RELEASE)"
    )
    out = subprocess.run([python, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout == "23.1 23.1\n"


def tamsu_environment(folder, with_pip):
    """A virtual environment made without pip that holds the tamsu this interpreter runs
    (and what it imports), and this interpreter's pip too when ``with_pip``."""
    venv.create(folder, with_pip=False, symlinks=True)
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    site_packages = folder / "lib" / version / "site-packages"
    for name in ["tamsu", "lintor", "yaml", "packaging"] + (["pip"] if with_pip else []):
        source = importlib.util.find_spec(name).submodule_search_locations[0]
        shutil.copytree(source, site_packages / name)


def tamsu_process_environment(**extra):
    """This process's environment, where nothing is imported from outside the environment
    that runs tamsu."""
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    return {**env, **extra}


def test_environment_without_pip_is_not_updated_through_another(pip_on_local_index, tmp_path):
    # Another environment, holding the framework, is active: its pip comes first on PATH.
    other = tmp_path / "other"
    make_environment(other)
    bare = tmp_path / "bare"
    tamsu_environment(bare, with_pip=False)
    env = tamsu_process_environment(
        PATH=f"{other / 'bin'}{os.pathsep}{os.environ['PATH']}", VIRTUAL_ENV=str(other)
    )
    proc = subprocess.run(
        [bare / "bin" / "python", "-m", "tamsu", "version", "update", "--yes"],
        check=False,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 1
    assert proc.stderr == (
        f"The Python that runs tamsu has no pip; add it with: {bare}/bin/python -m ensurepip\n"
    )
    assert installed(other) == {"tamsu": "23.1", "lintor": "23.1"}


def dist_infos(env_dir):
    """The metadata folders of the index's packages in the environment."""
    (site_packages,) = (env_dir / "lib").glob("python*/site-packages")
    return sorted(
        p.name for p in site_packages.glob("*.dist-info") if p.name.split("-")[0] in RELEASES
    )


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupt_during_install_puts_removed_packages_back(
    pip_on_local_index, hold, tmp_path, signum
):
    env_dir = tmp_path / "env"
    tamsu_environment(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    subprocess.run(
        [python, "-m", "pip", "install", "-q", "tamsu==23.1", "lintor==23.1"], check=True
    )
    hold.pattern = "/tamsu-23.2-"  # the new release downloads until the signal
    # A session of its own, as a service has: the signal goes to tamsu alone, and what
    # tamsu started can be found afterwards by its session.
    proc = subprocess.Popen(
        [python, "-m", "tamsu", "version", "update", "--yes"],
        env=tamsu_process_environment(),
        start_new_session=True,
        preexec_fn=default_signals,  # noqa: PLW1509 (the index's thread takes no lock of ours)
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert hold.seen.wait(60), "the install never fetched the new release"
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=120)
        # A pip left running would still wait for its download here.
        left = session_processes(proc.pid)
        hold.released.set()
    finally:
        proc.kill()
        end_session(proc.pid)
    assert proc.returncode == 128 + signum, err
    assert left == []
    assert err.splitlines() == [
        STOPPING_NOTICE,
        "Interrupted; reinstalling the removed packages: lintor==23.1, tamsu==23.1",
        "tamsu: interrupted",
    ]
    assert "Installing new packages..." in out
    assert out.endswith("The removed packages are installed again at their previous versions.\n")
    assert installed(env_dir) == {"tamsu": "23.1", "lintor": "23.1"}
    assert dist_infos(env_dir) == ["lintor-23.1.dist-info", "tamsu-23.1.dist-info"]
    # The environment is whole: the next update runs through.
    again = subprocess.run(
        [python, "-m", "tamsu", "version", "update", "--yes"],
        check=False,
        env=tamsu_process_environment(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert again.returncode == 0, again.stderr
    assert again.stdout.endswith("\nDone! Enjoy!\n")
    assert dist_infos(env_dir) == ["lintor-23.2.dist-info", "tamsu-23.2.dist-info"]
