"""The real update flow: real pip, a throwaway virtual environment, and a package
index served on loopback that holds wheels built here. Nothing leaves the machine."""

import argparse
import base64
import functools
import hashlib
import http.server
import json
import logging
import subprocess
import sys
import threading
import zipfile

import pytest

from tamsu.cli.commands.version.update import VersionUpdateCommand

pytestmark = pytest.mark.e2e

RELEASES = {"tamsu": ["23.1", "23.2"], "lintor": ["23.1", "23.2"]}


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


def write_index(root):
    """A PEP 503 simple index: /simple/<project>/ links to /files/<wheel>."""
    (root / "files").mkdir(parents=True)
    projects = []
    for name, versions in RELEASES.items():
        links = []
        for version in versions:
            wheel = build_wheel(root / "files", name, version)
            digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
            links.append(f'<a href="/files/{wheel.name}#sha256={digest}">{wheel.name}</a>')
        page = root / "simple" / name / "index.html"
        page.parent.mkdir(parents=True)
        page.write_text("<!DOCTYPE html><html><body>\n" + "\n".join(links) + "\n</body></html>\n")
        projects.append(f'<a href="/simple/{name}/">{name}</a>')
    (root / "simple" / "index.html").write_text(
        "<html><body>" + "".join(projects) + "</body></html>"
    )


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def local_index(tmp_path):
    root = tmp_path / "index"
    write_index(root)
    handler = functools.partial(QuietHandler, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/simple/"
    finally:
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
        [env_dir / "bin" / "pip", "list", "--format", "json"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return {p["name"]: p["version"] for p in json.loads(out) if p["name"] in RELEASES}


def test_upgrade_then_downgrade_in_virtual_environment(pip_on_local_index, tmp_path, caplog):
    env_dir = tmp_path / "env with blank"
    subprocess.run([sys.executable, "-m", "venv", env_dir], check=True)
    subprocess.run(
        [env_dir / "bin" / "pip", "install", "-q", "tamsu==23.1", "lintor==23.1"],
        check=True,
    )
    assert installed(env_dir) == {"tamsu": "23.1", "lintor": "23.1"}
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
