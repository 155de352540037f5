"""The abstract module's native shortcuts give exactly what its plain Python reading gives."""

import collections.abc
import gc
import os
import types
import weakref

import pytest

from tamsu.cli.commands.migrate import abstract

SPECIAL = {"os": "ostrel", "platform": "strata"}
SPECIAL_ROWS = [
    ("velkar", {**SPECIAL, "model": "veka1"}),
    ("velkarx", {**SPECIAL, "model": "veka1"}),
    ("veka", {**SPECIAL, "model": "veka1"}),
    ("kx9_alpha", {**SPECIAL, "model": "kx9", "submodel": "kx9alpha"}),
    ("kx9alpha", {**SPECIAL, "model": "kx9", "submodel": "kx9alpha"}),
    ("kx9_beta", {**SPECIAL, "model": "kx9", "submodel": "kx9beta"}),
    ("kx9beta", {**SPECIAL, "model": "kx9", "submodel": "kx9beta"}),
]


def classify(token_val):
    """compute_tokens written out in Python, reading the module's tables at each call."""
    m = abstract
    token_lower = token_val.lower()
    if token_lower in m.KNOWN_OS:
        return {"os": token_lower}
    if token_lower in m.KNOWN_PLATFORMS:
        return {"platform": token_lower}
    if token_val in m.PID_TOKENS:
        entry = m.PID_TOKENS[token_val]
        return {"os": entry[2], "platform": entry[1], "model": entry[0], "pid": token_val}
    for text, tokens in SPECIAL_ROWS:
        if token_lower == text:
            return dict(tokens)
    if token_lower in m.MODEL_TOKENS:
        by_platform = m.MODEL_TOKENS[token_lower]
        oses, platforms = set(), []
        for platform in by_platform:
            platforms.append(platform)
            oses.update(by_platform[platform])
        return {"os": list(oses), "platform": platforms, "model": token_lower}
    if token_lower in m.PLATFORM_TOKENS:
        return {"os": list(m.PLATFORM_TOKENS[token_lower]), "platform": token_lower}
    return {"unknown": token_val}


class Table(collections.abc.Mapping):
    """A read-only mapping that is no dict."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class FoldingDict(dict):
    """A dict whose membership test ignores case: `in` must ask it."""

    def __contains__(self, key):
        return isinstance(key, str) and any(key.lower() == k.lower() for k in self)

    def __getitem__(self, key):
        return next(v for k, v in self.items() if k.lower() == key.lower())


def plain_tables():
    return {
        "PID_TOKENS": {"P-1": ["a100", "arvon", "corvex"], "Éx-2": ["é9", "arvon", "tesk"]},
        "MODEL_TOKENS": {
            "a100": {"arvon": {"corvex"}, "calix": {"nimbra", "corvex"}},
            "é9": {"arvon": {"tesk"}},
        },
        "PLATFORM_TOKENS": {"arvon": {"corvex", "tesk"}, "calix": {"nimbra", "corvex"}},
    }


def other_containers():
    return {
        "KNOWN_OS": ("linux", "corvex", "tesk"),
        "KNOWN_PLATFORMS": ["simdal"],
        "PID_TOKENS": Table({"P-1": ("a100", "arvon", "corvex")}),
        "MODEL_TOKENS": Table(
            {"a100": Table({"arvon": ["corvex"], "calix": ("nimbra", "corvex")})}
        ),
        "PLATFORM_TOKENS": FoldingDict({"Arvon": frozenset({"corvex", "tesk"})}),
    }


class Shouting(str):
    """A text whose lower() is its own."""

    def lower(self):
        return "linux"


class Text(str):
    pass


class Named:
    """No text at all, but it has a lower()."""

    def __init__(self, lowered):
        self.lowered = lowered

    def lower(self):
        return self.lowered

    def __hash__(self):
        return hash(self.lowered)

    def __eq__(self, other):
        return self.lowered == other


VALUES = [
    "Linux", "tesk", "SIMDAL", "P-1", "p-1", "Éx-2", "VELKAR", "Kx9_Beta", "A100", "É9",
    "ARVON", "Calix", "nowhere", "", "ÉTÉ", "İx", "\u212aX9ALPHA",
    Shouting("Anything"), Text("A100"), Text("P-1"), Named("a100"), Named("kx9beta"),
    Named(7), Named(["unhashable"]),
]  # fmt: skip


def outcome(fn, value):
    try:
        result = fn(value)
    except Exception as error:  # noqa: BLE001 - the error is part of what is compared
        return type(error), str(error)
    # Values that come from a set have no fixed order.
    return [
        (key, type(v), sorted(v) if key == "os" and isinstance(v, list) else v)
        for key, v in result.items()
    ]


@pytest.mark.parametrize("tables", [plain_tables, other_containers])
@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_compute_tokens_reads_like_python(monkeypatch, tables, value):
    for name, table in tables().items():
        monkeypatch.setattr(abstract, name, table)
    assert outcome(abstract.compute_tokens, value) == outcome(classify, value)


class Meddling:
    """The os values of a model's first platform; reading them changes the model's entry."""

    def __init__(self, change):
        self.change = change

    def __iter__(self):
        self.change(abstract.MODEL_TOKENS["m1"])
        return iter(["corvex"])


@pytest.mark.parametrize(
    "change",
    [
        lambda entry: entry.__setitem__("p9", ["tesk"]),  # grows
        lambda entry: (entry.pop("p1"), entry.__setitem__("p9", ["tesk"])),  # a visited key goes
        lambda entry: (entry.pop("p2"), entry.__setitem__("p9", ["tesk"])),  # one still ahead goes
        lambda entry: entry.__setitem__("p2", ["tesk"]),  # a value is replaced
    ],
    ids=["grows", "visited-swapped", "ahead-swapped", "value-replaced"],
)
def test_model_platforms_changed_while_walked(monkeypatch, change):
    def outcome_with_fresh_table(fn):
        monkeypatch.setattr(
            abstract, "MODEL_TOKENS", {"m1": {"p1": Meddling(change), "p2": ["dalmir"]}}
        )
        return outcome(fn, "m1")

    assert outcome_with_fresh_table(abstract.compute_tokens) == outcome_with_fresh_table(classify)


def test_compute_tokens_keeps_the_values_it_was_given(monkeypatch):
    monkeypatch.setattr(abstract, "PID_TOKENS", {"P-1": ["a100", "arvon", "corvex"]})
    value = Text("P-1")
    assert abstract.compute_tokens(value)["pid"] is value
    odd = Text("Odd")
    assert abstract.compute_tokens(odd)["unknown"] is odd


class Recording(abstract.MigrateAbstractCommand):
    """Checkers that only report which file they were given."""

    def check_init(self, file_path, msg_queue):
        msg_queue.put(("init", file_path))

    def check_yaml(self, file_path, msg_queue):
        msg_queue.put(("yaml", file_path))

    def check_python(self, file_path, msg_queue):
        msg_queue.put(("python", file_path))


@pytest.fixture
def advice(monkeypatch):
    """Runs a Recording command; returns the (kind, path) pairs it was given, in order."""
    given = []
    monkeypatch.setattr(abstract.logger, "warning", given.append)
    monkeypatch.setattr(abstract, "time", types.SimpleNamespace(sleep=lambda seconds: None))

    def run(path):
        given.clear()
        command = Recording()
        args = command.parser.parse_args(["--threads", "1"])
        args.path = path
        command.run(args)
        return given

    return run


def python_kind(name):
    lower = name.lower()
    if lower.endswith((".yaml", ".yml")):
        return "yaml"
    if lower == "__init__.py":
        return "init"
    if lower.endswith(".py"):
        return "python"
    return None


NAMES = [
    "Ünïcode.YAML", "naïve.Py", "ß.yml", "__İNIT__.PY", "__INIT__.PY", "Ω.txt", "ＡＢ.PY",
    "x.YAmL.py", "x.py.yML", "py", ".py", "init__.py",
]  # fmt: skip


def test_discovery_sorts_any_name_as_lower_and_endswith_do(tmp_path, advice):
    for name in NAMES:
        (tmp_path / name).write_text("")
    expected = {(python_kind(n), str(tmp_path / n)) for n in NAMES if python_kind(n)}
    found = advice(str(tmp_path))
    assert set(found) == expected and len(found) == len(expected)


def test_discovery_reads_os_from_the_module_at_each_run(monkeypatch, advice):
    def fake_os(tag, regular):
        def walk(top):
            # Lists, not tuples: unpacked like any other iterable.
            yield [top, [], ["A.PY", "b.yaml", "gone.py"]]
            yield [f"{top}/sub", ["x"], ["__init__.py"]]

        path = types.SimpleNamespace(
            join=lambda root, name: f"{tag}:{root}/{name}",
            isfile=lambda p: not p.endswith(("gone.py",)) and regular,
        )
        return types.SimpleNamespace(walk=walk, path=path)

    monkeypatch.setattr(abstract, "os", fake_os("one", True))
    assert advice("top") == [
        ("init", "one:top/sub/__init__.py"),
        ("yaml", "one:top/b.yaml"),
        ("python", "one:top/A.PY"),
    ]
    monkeypatch.setattr(abstract, "os", fake_os("two", False))
    assert advice("top") == []


def test_discovery_of_a_bytes_tree_fails_as_python_does(tmp_path, advice):
    (tmp_path / "a.py").write_text("")
    with pytest.raises(TypeError) as expected:
        python_kind(b"a.py")
    with pytest.raises(TypeError, match=str(expected.value)):
        advice(os.fsencode(tmp_path))


def test_except_log_keeps_the_wrapped_function_while_it_lives():
    def checker(self, path, queue):
        return path

    wrapped = weakref.ref(checker)
    inner = abstract.except_log(checker)
    del checker
    gc.collect()
    assert wrapped() is not None and inner(None, "p", None) == "p"
    del inner
    gc.collect()
    assert wrapped() is None
