"""The native function type seen through the modules: what it is as an object, namespaces it
lets go, call binding, and threads the interpreter ends at exit."""

import argparse
import copy
import gc
import importlib
import pickle
import sys

import pytest
from conftest import assert_exits_cleanly, exit_script
from tamsu.cli.commands.version.vantor import VantorVersions
from tamsu.cli.formatter import CustomHelpFormatter

from tamsu import ledrin
from tamsu.cli.commands.migrate import abstract
from tamsu.cli.commands.version.update import VersionUpdateCommand

# Functions of three extensions: module-level ones, and methods found through their class.
BY_REFERENCE = [
    ledrin.get_required_packages,
    abstract.compute_tokens,
    CustomHelpFormatter.add_usage,
    VersionUpdateCommand._execute_cmd,
]


@pytest.mark.parametrize("fn", BY_REFERENCE, ids=lambda fn: fn.__qualname__)
def test_copied_and_pickled_by_reference(fn):
    assert copy.copy(fn) is fn
    assert copy.deepcopy(fn) is fn
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


def test_local_function_refuses_to_pickle_as_a_python_one():
    def local():
        pass

    with pytest.raises(Exception) as expected:
        pickle.dumps(local)
    inner = abstract.except_log(local)
    with pytest.raises(type(expected.value), match="except_log.<locals>.inner"):
        pickle.dumps(inner)
    assert copy.deepcopy(inner) is inner


def test_parser_holding_a_native_converter_deep_copies():
    parser = copy.deepcopy(abstract.MigrateAbstractCommand().parser)
    assert parser.parse_args(["--threads", "3"]).threads == 3
    with pytest.raises(SystemExit):
        parser.parse_args(["--threads", "0"])


def test_the_type_cannot_be_instantiated_and_names_itself():
    kinds = {type(fn) for fn in BY_REFERENCE}
    for kind in kinds:
        with pytest.raises(TypeError, match="cannot create"):
            kind()
        assert (kind.__module__, kind.__qualname__) == ("tamsu", "function")


def python_function():
    pass


@pytest.mark.parametrize(
    "name, value",
    [
        ("__name__", "renamed"),
        ("__name__", 3),
        ("__name__", None),
        ("__qualname__", "Some.renamed"),
        ("__qualname__", b"bytes"),
        ("__module__", "elsewhere"),
        ("__module__", 3),
    ],
)
def test_attributes_set_and_deleted_as_on_a_python_function(name, value):
    def outcome(fn, action):
        try:
            action(fn)
        except Exception as error:  # noqa: BLE001
            return type(error), str(error)
        return getattr(fn, name, "<missing>")

    fn = abstract.except_log(python_function)
    reference = type(python_function)(python_function.__code__, globals(), "inner")
    for action in (
        lambda f: setattr(f, name, value),
        lambda f: delattr(f, name),
        lambda f: delattr(f, name),
    ):
        assert outcome(fn, action) == outcome(reference, action)
    assert repr(fn).startswith(f"<function {fn.__qualname__} at 0x")


def test_signature_is_generated_until_set():
    fn = CustomHelpFormatter.add_usage
    generated = "(self, usage, actions, groups, prefix='Usage:\\n  ')"
    assert str(fn.__signature__) == generated
    fn.__signature__ = "set"
    try:
        assert fn.__signature__ == "set"
    finally:
        del fn.__signature__
    assert str(fn.__signature__) == generated
    with pytest.raises(AttributeError, match="__signature__"):
        del fn.__signature__


# Imports a module in a fresh interpreter, takes weak references to a sentinel put in its
# namespace and to every class and function the module defined, removes the module from
# sys.modules and from its package, drops every reference and collects: what the namespace
# alone held must be gone. The configuration module gets an import hook that hands its
# installer back untouched, so the module stays in sys.modules until the script removes it.
RELEASE_SCRIPT = """
import gc, importlib, sys, types, weakref

name = sys.argv[1]
hook = types.ModuleType("tamsu.utils.import_utils")
hook.on_import = lambda func: func
importlib.import_module("tamsu.utils")
sys.modules["tamsu.utils.import_utils"] = hook

module = importlib.import_module(name)


class Sentinel:
    pass


vars(module)["_sentinel"] = Sentinel()
witnesses = {"_sentinel": weakref.ref(vars(module)["_sentinel"])}
witnesses.update(
    (key, weakref.ref(value))
    for key, value in vars(module).items()
    if getattr(value, "__module__", None) == name
)
parent, _, leaf = name.rpartition(".")
del sys.modules[name]
delattr(sys.modules[parent], leaf)
del module
gc.collect()
alive = sorted(key for key, ref in witnesses.items() if ref() is not None)
print(len(witnesses), alive)
"""


# As the globals of Python code are, the modules' globals are bound under interned names, so
# that the functions' lookups by interned name find them by identity.
@pytest.mark.parametrize(
    "name",
    [
        "tamsu.ledrin",
        "tamsu.cli.formatter",
        "tamsu.cli.commands.secret",
        "tamsu.cli.commands.version.vantor",
        "tamsu.cli.commands.version.update",
        "tamsu.cli.commands.migrate.abstract",
    ],
)
def test_module_globals_are_bound_under_interned_names(name):
    names = vars(importlib.import_module(name))
    assert [key for key in names if sys.intern(key) is not key] == []


@pytest.mark.parametrize(
    "name, witnessed",
    [
        ("tamsu.cli.commands.version.vantor", 2),
        ("tamsu.cli.commands.version.update", 2),
        ("tamsu.configuration", 2),
        ("tamsu.cli.formatter", 2),
        ("tamsu.ledrin", 4),
        ("tamsu.cli.commands.migrate.abstract", 4),
    ],
)
def test_removed_module_namespace_is_collected(run_python, name, witnessed):
    result = run_python(RELEASE_SCRIPT, name)
    assert result.returncode == 0, result.stderr
    count, alive = result.stdout.split(" ", 1)
    assert alive.strip() == "[]"
    assert int(count) >= witnessed


# Python renditions of the native signatures, named like them, returning what they bound.
def qualified(qualname):
    def name(fn):
        fn.__qualname__ = qualname
        return fn

    return name


@qualified("CustomHelpFormatter.__init__")
def ref_init(self, *args, **kwargs):
    if "width" not in kwargs:
        kwargs["width"] = 100
    return args, list(kwargs.items())


@qualified("CustomHelpFormatter.add_usage")
def ref_add_usage(self, usage, actions, groups, prefix="Usage:\n  "):
    return usage, actions, groups, prefix


@qualified("VantorVersions.get_latest_version")
def ref_latest(cls, packages, version=None, pre=False, venv=None):
    return packages, version, pre, venv


@qualified("VersionUpdateCommand._execute_cmd")
def ref_execute(self, cmd, venv, env=None):
    pass


@qualified("VersionUpdateCommand._is_tamsu_package")
def ref_is_package(self, pkg):
    pass


def runtime(text):
    """An equal str that is not the interned parameter name."""
    return "".join(list(text))


@pytest.fixture
def base_calls(monkeypatch):
    """The formatter's base methods, recording what the native methods pass on."""
    seen = []

    def record(name):
        def method(self, *args, **kwargs):
            seen.append((name, args, list(kwargs.items())))

        return method

    monkeypatch.setattr(argparse.HelpFormatter, "__init__", record("__init__"))
    monkeypatch.setattr(argparse.HelpFormatter, "add_usage", record("add_usage"))
    return seen


class Listed(str):
    """A listed version that records the requested version it is compared with."""

    seen = []  # noqa: RUF012

    def startswith(self, prefix):
        self.seen.append(prefix)
        return True


class Probe(VantorVersions):
    """The look-up with the index query replaced by a recorder."""

    asked = []  # noqa: RUF012

    @classmethod
    def get_all_available_versions(cls, packages, pre=False, venv=None):
        cls.asked.append((packages, pre, venv))
        return {"p": [Listed("x" * 20)]}


def latest_bound(args, kwargs):
    """What get_latest_version bound: packages, pre and venv as passed on, and version as
    compared with a listed version (None when it was not compared)."""
    Listed.seen.clear()
    Probe.get_latest_version(*args, **kwargs)
    packages, pre, venv = Probe.asked.pop()
    return packages, (Listed.seen[0] if Listed.seen else None), pre, venv


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((["p"],), {}),
        ((["p"], "2"), {}),
        ((["p"], "2", True, "/v"), {}),
        ((["p"],), {"pre": True}),
        ((), {"packages": ["p"], "venv": "/v", "version": "3"}),
        ((["p"], None), {"venv": "/v"}),
        ((), {runtime("packages"): ["p"], runtime("pre"): 1}),
    ],
)
def test_class_method_binds_as_a_def(args, kwargs):
    assert latest_bound(args, kwargs) == ref_latest(VantorVersions, *args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("u", "a", "g"), {}),
        (("u", "a", "g", "p"), {}),
        ((), {"usage": "u", "actions": "a", "groups": "g"}),
        (("u",), {"groups": "g", "actions": "a"}),
        (("u", "a", "g"), {"prefix": "p"}),
        ((), {runtime("usage"): "u", runtime("actions"): "a", runtime("groups"): "g"}),
    ],
)
@pytest.mark.parametrize("through", ["instance", "class"])
def test_method_binds_as_a_def(base_calls, through, args, kwargs):
    formatter = CustomHelpFormatter("prog")
    if through == "instance":
        formatter.add_usage(*args, **kwargs)
    else:
        CustomHelpFormatter.add_usage(formatter, *args, **kwargs)
    assert base_calls[-1] == ("add_usage", ref_add_usage(formatter, *args, **kwargs), [])


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("prog",), {}),
        (("prog", 4), {}),
        (("prog",), {"width": 50}),
        ((), {"prog": "x", "max_help_position": 10}),
        ((), {runtime("prog"): "x", runtime("width"): 60}),
    ],
)
def test_star_arguments_bind_as_a_def(base_calls, args, kwargs):
    formatter = CustomHelpFormatter(*args, **kwargs)
    expected_args, expected_kwargs = ref_init(formatter, *args, **kwargs)
    assert base_calls == [("__init__", expected_args, expected_kwargs)]
    assert formatter._action_max_length == 35


# The class method bound to its class, the function itself, and the reference bound alike.
BOUND_LATEST = VantorVersions.get_latest_version
LATEST = vars(VantorVersions)["get_latest_version"].__func__
BOUND_REF_LATEST = ref_latest.__get__(VantorVersions)


@pytest.mark.parametrize(
    "native, reference, args, kwargs",
    [
        (BOUND_LATEST, BOUND_REF_LATEST, (), {}),
        (LATEST, ref_latest, (), {}),
        (BOUND_LATEST, BOUND_REF_LATEST, (1, 2, 3, 4, 5), {}),
        (BOUND_LATEST, BOUND_REF_LATEST, (1,), {"packages": 2}),
        (LATEST, ref_latest, (1, 2, 3, 4, 5, 6), {"packages": 1}),
        (BOUND_LATEST, BOUND_REF_LATEST, (), {"version": "2"}),
        (BOUND_LATEST, BOUND_REF_LATEST, (1,), {"bogus": 1}),
        (LATEST, ref_latest, (1, 2), {runtime("cls"): 1}),
        (VersionUpdateCommand._execute_cmd, ref_execute, (None,), {}),
        (VersionUpdateCommand._execute_cmd, ref_execute, (None, "x"), {"env": None}),
        (VersionUpdateCommand._is_tamsu_package, ref_is_package, (None, "a", "b"), {}),
        (CustomHelpFormatter.__init__, ref_init, (), {}),
        (CustomHelpFormatter.__init__, ref_init, (None, "prog"), {"self": 1}),
    ],
)
def test_binding_errors_read_as_for_a_def(native, reference, args, kwargs):
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        native(*args, **kwargs)
    assert str(got.value) == str(expected.value)


# Daemon threads inside native functions while the interpreter exits. The interpreter ends
# such threads from the call that takes the GIL back: either inside Python code that a native
# function called (a checker wrapped by except_log that pauses, a version query waiting for its
# child process), or as native work that ran without the GIL ends (check_python scanning a
# large file).
EXIT_SCRIPT = exit_script(
    """
import queue
from tamsu.cli.commands.migrate import abstract

if sys.argv[1] == "python_callee":
    @abstract.except_log
    def checker(self, path):
        pause()

    work = lambda: checker(None, "path")
elif sys.argv[1] == "child_process":
    from tamsu.cli.commands.version.vantor import VantorVersions

    line = "sleep 0.05; echo 'Available versions: 1.0, 0.9'"
    work = lambda: VantorVersions._process_package("pkg", line, {})
else:
    path = os.path.join(sys.argv[2], "large.py")
    with open(path, "w") as file:
        file.write("x = 1\\n" * 200_000)
    command = abstract.MigrateAbstractCommand()
    work = lambda: command.check_python(path, queue.Queue())
""",
    threads=6,
    pause=0.01,
    finalizing=0.2,
    started=0.2,
)


@pytest.mark.parametrize("inside", ["python_callee", "child_process", "native_scan"])
def test_exit_ends_threads_inside_native_functions_cleanly(tmp_path, inside):
    # Only the Python callee pauses: the others are ended in their child's wait or their scan.
    in_pause = inside == "python_callee"
    assert_exits_cleanly(EXIT_SCRIPT, inside, tmp_path, runs=4, in_pause=in_pause)


# The modules keep Python objects in process-wide statics and say so where the interpreter
# asks (3.12 and later): a subinterpreter refuses to load them.
@pytest.mark.skipif(sys.version_info < (3, 12), reason="declared from Python 3.12 on")
def test_modules_refuse_to_load_in_a_subinterpreter():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="does not support loading"):
            interpreters.run_string(interpreter, "import tamsu.ledrin")
    finally:
        interpreters.destroy(interpreter)


# Under a debug interpreter, calls that change nothing leave the total reference count as it
# was: the shared helpers must be built with the same Python configuration as the modules.
def refused_call():
    try:
        ledrin.get_required_packages(1, 2, 3)
    except TypeError:
        pass


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
@pytest.mark.parametrize(
    "call",
    [
        ledrin.get_required_packages,
        lambda: vars(VantorVersions)["get_latest_version"].__func__.__signature__,
        refused_call,
    ],
)
def test_calls_leave_the_total_reference_count_unchanged(call):
    def drift(fn):
        fn()
        before = sys.gettotalrefcount()
        for _ in range(100):
            fn()
        return sys.gettotalrefcount() - before

    # The measuring loop's own count, from a Python function doing nothing, is subtracted; the
    # collector would free unrelated objects meanwhile.
    gc.disable()
    try:
        assert min(drift(call) - drift(lambda: None) for _ in range(3)) == 0
    finally:
        gc.enable()
