"""The native function type seen through the modules: namespaces it lets go, and call binding."""

import argparse

import pytest
from tamsu.cli.commands.version.vantor import VantorVersions
from tamsu.cli.formatter import CustomHelpFormatter

from tamsu.cli.commands.version.update import VersionUpdateCommand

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
