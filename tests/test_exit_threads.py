"""Daemon threads that the interpreter ends at exit inside the abstract module's calls back into
Python.

Each script leaves daemon threads inside a callback that a native function of the module calls
(a `__hash__`, an iterator, a log filter, a YAML loader...) while the interpreter exits. The
process must end as the plain-Python rendition's does: status 0 and nothing on stderr, never a
fatal error for a reference dropped without the GIL nor std::terminate for an unwind through a
C++ catch block. The runs of one script go side by side to keep the file short.
"""

import os
import subprocess
import sys

import pytest
from conftest import assert_exits_cleanly, exit_script

SHAPES = exit_script(
    """
import logging, queue
from tamsu.cli.commands.migrate import abstract

shape, folder = sys.argv[1], sys.argv[2]


def write(name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    return path


class Clash:
    # Equal hashes, so that a dict or set compares the keys through __eq__ once armed.
    armed = False

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if Clash.armed:
            pause()
        return self is other


command = abstract.MigrateAbstractCommand()
if shape == "hash":
    class SlowHash(str):
        def __hash__(self):
            pause()
            return str.__hash__(self)

    class Value(str):
        def lower(self):
            return SlowHash(str.lower(self))

    work = lambda: abstract.compute_tokens(Value("Value"))
elif shape == "file_iteration":
    class SlowLines:
        def __init__(self, *args):
            self.file = open(*args)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.file.close()

        def readline(self):
            return self.file.readline()

        def __iter__(self):
            return self

        def __next__(self):
            pause()
            return next(self.file)

    rows = "".join(f"P-{n},corvex,arvon,a100\\n" for n in range(100))
    abstract.PID_TOKENS_FILE = write("pid_tokens.csv", "pid,os,platform,model\\n" + rows)
    abstract.open = SlowLines
    work = abstract.read_tokens
elif shape == "comparison":
    class Platform(str):
        def __ne__(self, other):
            pause()
            return str.__ne__(self, other)

    class Testbed:
        def load(self, stream):
            return {"groups": {"g": {"platforms": [Platform("Simcorv")]}}}

    abstract.Loader = Testbed
    path = write("t.yaml", "")
    work = lambda: command.check_yaml(path, queue.Queue())
elif shape == "formatting":
    class Limit(int):
        def __format__(self, spec):
            pause()
            return int.__format__(self, spec)

    abstract.MAX_THREADS = Limit(100)
    work = abstract.MigrateAbstractCommand
elif shape == "item_assignment":
    class TokenPaths(dict):
        def __setitem__(self, key, value):
            pause()
            dict.__setitem__(self, key, value)

    path = write("linux/__init__.py", "declare_token(__name__)\\n")
    command.token_paths = TokenPaths()
    work = lambda: command.check_init(path, queue.Queue())
elif shape == "iteration":
    class Platforms(dict):
        def __iter__(self):
            pause()
            return dict.__iter__(self)

    abstract.MODEL_TOKENS = {"m1": Platforms(arvon={"corvex"})}
    work = lambda: abstract.compute_tokens("m1")
elif shape == "set_merge":
    abstract.MODEL_TOKENS = {"m1": {"arvon": {Clash("os")}, "brenta": {Clash("os")}}}
    Clash.armed = True
    work = lambda: abstract.compute_tokens("m1")
elif shape == "dict_update":
    command.token_paths = {"/a": {Clash("os"): "corvex"}, "/a/b": {Clash("os"): "tesk"}}
    Clash.armed = True
    work = lambda: command.get_parent_tokens("/a/b/c")
elif shape == "index":
    class Levels:
        def __index__(self):
            pause()
            return 2

    class Path(str):
        def count(self, sep):
            return Levels()

    work = lambda: command.get_parent_tokens(Path("/a/b"))
elif shape == "audit_hook":
    path = write("a.py", "platform = 'a100'\\n")

    def hook(event, args):
        if event == "open" and args[0] == path:
            pause()

    sys.addaudithook(hook)
    work = lambda: command.check_python(path, queue.Queue())
elif shape == "global_lookup":
    # A key of another type in the module's namespace, met before the pattern's name.
    names = vars(abstract)
    pattern = names.pop("PYTHON_PLATFORM_MATCH")
    names[Clash("PYTHON_PLATFORM_MATCH")] = None
    names["PYTHON_PLATFORM_MATCH"] = pattern
    Clash.armed = True
    path = write("a.py", "platform = 'a100'\\n")
    work = lambda: command.check_python(path, queue.Queue())
elif shape == "fs_codec":
    # The process started in a locale whose encoding, kept as the file-system encoding, has a
    # codec written in Python; the locale is then UTF-8, so that the checker reads the file
    # natively, but only after encoding its path with that codec.
    import codecs, encodings, locale

    locale.setlocale(locale.LC_CTYPE, "C.UTF-8")
    path = write("a.py", "platform = 'a100'\\n")
    file_system = codecs.lookup(sys.getfilesystemencoding())

    def encode(text, errors="strict"):
        pause()
        return file_system.encode(text, errors)

    def search(name):
        if name != encodings.normalize_encoding(file_system.name):
            return None
        return codecs.CodecInfo(encode, file_system.decode, name=file_system.name)

    codecs.unregister(encodings.search_function)  # which empties the cache of looked-up codecs
    codecs.register(search)
    codecs.register(encodings.search_function)
    work = lambda: command.check_python(path, queue.Queue())
elif shape == "except_log":
    def failing(self, path):
        raise ValueError(path)

    logging.getLogger(abstract.__name__).addFilter(lambda record: pause())
    work = lambda: abstract.except_log(failing)(None, "path")
"""
)

# `run` on a daemon thread over a tree of files that make every worker fail, the interpreter
# exiting mid-run: the YAML checker falls back to the second loader, the Python checker's error
# is logged through a file handler.
FULL_RUN = exit_script(
    """
import logging
from tamsu.cli.commands.migrate import abstract

kind, root, log_file, threads = sys.argv[1:]
command = abstract.MigrateAbstractCommand()
logging.getLogger(abstract.__name__).addHandler(logging.FileHandler(log_file))
args = command.parser.parse_args([root, "--" + kind, "--threads", threads])
work = lambda: command.run(args)
# The GIL changes hands often, so that the exit finds workers waiting for it anywhere in their
# checks and logging.
sys.setswitchinterval(1e-4)
""",
    threads=1,
)


@pytest.mark.parametrize(
    "shape",
    [
        "hash",
        "file_iteration",
        "comparison",
        "formatting",
        "item_assignment",
        "iteration",
        "set_merge",
        "dict_update",
        "index",
        "audit_hook",
        "global_lookup",
        "except_log",
    ],
)
def test_a_thread_ended_inside_a_callback(tmp_path, shape):
    assert_exits_cleanly(SHAPES, shape, tmp_path)


@pytest.fixture(scope="module")
def latin9_locale(tmp_path_factory):
    """The environment of a process started in an ISO-8859-15 locale, compiled for the test."""
    folder = tmp_path_factory.mktemp("locales")
    try:
        made = subprocess.run(
            ["localedef", "-i", "C", "-f", "ISO-8859-15", folder / "C.ISO-8859-15"],
            capture_output=True,
            check=False,
        )
    except OSError as error:
        pytest.skip(f"no localedef: {error}")
    if made.returncode != 0:
        pytest.skip(f"localedef cannot make an ISO-8859-15 locale: {made.stderr!r}")
    return {"LOCPATH": str(folder), "LC_ALL": "C.ISO-8859-15", "PYTHONUTF8": "0"}


def test_a_thread_ended_inside_the_file_system_codec(tmp_path, monkeypatch, latin9_locale):
    for name, value in latin9_locale.items():
        monkeypatch.setenv(name, value)
    assert_exits_cleanly(SHAPES, "fs_codec", tmp_path)


@pytest.fixture(scope="module")
def failing_trees(tmp_path_factory):
    """1,500 YAML files that no loader can parse and 3,000 Python files that are not UTF-8."""
    root = tmp_path_factory.mktemp("trees")
    yaml_text = "".join(f"key{n}: [a, b, {{c: d}}]\n" for n in range(60)) + "last: [unclosed\n"
    python_bytes = b"platform = 'a100'\n\xff\xfe\n" * 5
    for kind, count, name, data in [
        ("yaml", 1500, "t{}.yaml", yaml_text.encode()),
        ("python", 3000, "t{}.py", python_bytes),
    ]:
        os.makedirs(root / kind)
        for n in range(count):
            (root / kind / name.format(n)).write_bytes(data)
    return root


# The YAML workers parse slowly enough to keep the default pool busy; the Python workers are
# quick, so a larger pool keeps many of them logging when the interpreter exits. A run goes on
# starting workers while the interpreter exits: before 3.12 a thread that starts then may run on
# a thread state the interpreter has freed, which a debug build's freed-memory filling turns
# into a crash of the plain-Python rendition of the module as much as of this one.
@pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount") and sys.version_info < (3, 12),
    reason="the interpreter's own thread start races its exit (a debug build crashes on it)",
)
@pytest.mark.parametrize("kind, threads", [("yaml", "100"), ("python", "1000")])
def test_a_run_cut_short_by_exit(failing_trees, tmp_path, kind, threads):
    log = tmp_path / "log"
    assert_exits_cleanly(
        FULL_RUN, kind, failing_trees / kind, log, threads, runs=12, in_pause=False
    )
