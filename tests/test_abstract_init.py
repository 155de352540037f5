"""The package init checker and parent-token merging (against the shipped known-values table)."""

import logging
import os
import queue

import pytest
from conftest import ABSTRACT_LOGGER as LOGGER

from tamsu.cli.commands.migrate import abstract

pytestmark = pytest.mark.usefixtures("known_tokens")

IMPORT = "    from mirel.abstract import declare_token\n"
TOKEN = "declare_token(__name__)\n"


@pytest.fixture
def package(tmp_path):
    """Creates <tmp>/<rel>/__init__.py and returns (its path, its directory)."""

    def make(rel, text=TOKEN):
        directory = tmp_path / rel
        directory.mkdir(parents=True, exist_ok=True)
        (directory / "__init__.py").write_text(text)
        return str(directory / "__init__.py"), str(directory)

    return make


def check(command, path):
    items = queue.Queue()
    assert command.check_init(path, items) is None
    return list(items.queue)


@pytest.mark.parametrize(
    "recorded, path, expected",
    [
        ({"a": {"os": "x"}, "a/b/c": {"os": "y", "platform": "p"}}, "a/b/c/d",
         {"os": "y", "platform": "p"}),
        ({"a": {"os": "x", "model": "m"}, "a/b": {"os": "y"}}, "a/b/c", {"os": "y", "model": "m"}),
        ({"a": {"os": "x"}, "a/b": {"os": "y"}}, "a/b", {"os": "x"}),
        ({"a": {"os": "x"}, "": {"k": 1}}, "a", {}),
        ({".": {"os": "x"}, "./p": {"platform": "q"}}, "./p/m", {"os": "x", "platform": "q"}),
        ({"/": {"os": "root"}, "/r": {"model": "m"}}, "/r/s", {"os": "root", "model": "m"}),
    ],
)  # fmt: skip
def test_get_parent_tokens(command, recorded, path, expected):
    command.token_paths.update(recorded)
    merged = command.get_parent_tokens(path)
    assert merged == expected
    assert list(merged) == list(expected)
    assert all(merged is not record for record in recorded.values())


def test_nested_packages_in_walk_order(command, package):
    os_init, os_dir = package("corvex")
    pid_init, pid_dir = package("corvex/ARV-1001")
    sub_init, sub_dir = package("corvex/ARV-1001/sub")
    deeper_init, _ = package("corvex/ARV-1001/sub/more")
    veka_init, veka_dir = package("corvex/veka")
    top = os.path.dirname(os_dir)

    assert check(command, os_init) == [f"{os_init}:\n    declare_token(os='corvex')\n"]
    assert check(command, pid_init) == [
        f"{pid_init}:\n"
        "    declare_token(pid='ARV-1001')\n"
        f"    move {pid_dir} to {os_dir}/arvon/a100/ARV-1001\n"
        f"{os_dir}/arvon/a100/__init__.py:\n" + IMPORT + "    declare_token(model='a100')\n"
        f"{os_dir}/arvon/__init__.py:\n" + IMPORT + "    declare_token(platform='arvon')"
    ]
    assert check(command, sub_init) == [
        (
            f"{sub_init}:\n    declare_token(<unknown_4>='sub')\n"
            f"    Ensure sub is a valid <unknown_4>\n"
        )
    ]
    assert check(command, deeper_init) == [
        (
            f"{deeper_init}:\n    declare_token(<unknown_5>='more')\n"
            f"    Ensure more is a valid <unknown_5>\n"
        )
    ]
    assert check(command, veka_init) == [
        f"{veka_init}:\n"
        "    declare_token(model='veka1')\n"
        f"    move {veka_dir} to {os_dir}/strata/veka1\n"
        f"{os_dir}/strata/__init__.py:\n" + IMPORT + "    declare_token(platform='strata')\n"
    ]
    assert command.token_paths == {
        os_dir: {"os": "corvex"},
        pid_dir: {"os": "corvex", "platform": "arvon", "model": "a100", "pid": "ARV-1001"},
        sub_dir: {"<unknown_4>": "sub"},
        os.path.dirname(deeper_init): {"<unknown_5>": "more"},
        veka_dir: {"os": "ostrel", "platform": "strata", "model": "veka1"},
    }
    assert top not in command.token_paths


def test_levels_below_a_platform(command, package):
    check(command, package("dalmir")[0])
    check(command, package("dalmir/arvon")[0])
    model_init, _ = package("dalmir/arvon/b300")
    pid_init, pid_dir = package("dalmir/arvon/ARV-2001")
    platform_dir = os.path.dirname(pid_dir)
    assert check(command, model_init) == [f"{model_init}:\n    declare_token(model='b300')\n"]
    below_model_init, _ = package("dalmir/arvon/b300/BRN-3001")
    assert check(command, below_model_init) == [
        f"{below_model_init}:\n    declare_token(pid='BRN-3001')\n"
    ]
    leaf_init, _ = package("dalmir/arvon/b300/BRN-3001/x")

    assert check(command, pid_init) == [
        f"{pid_init}:\n"
        "    declare_token(pid='ARV-2001')\n"
        f"    move {pid_dir} to {platform_dir}/a200/ARV-2001\n"
        f"{platform_dir}/a200/__init__.py:\n" + IMPORT + "    declare_token(model='a200')\n"
    ]
    # The pid's record holds four keys, so everything below it is past the known levels.
    assert check(command, leaf_init) == [
        f"{leaf_init}:\n    declare_token(<unknown_4>='x')\n    Ensure x is a valid <unknown_4>\n"
    ]


def test_model_below_an_os_takes_the_platforms_known_for_it(command, package, monkeypatch):
    check(command, package("dalmir")[0])
    os_dir = package("dalmir")[1]
    init, model_dir = package("dalmir/a200")
    assert check(command, init) == [
        f"{init}:\n"
        "    declare_token(model='a200')\n"
        f"    move {model_dir} to {os_dir}/arvon/a200\n"
        f"{os_dir}/arvon/__init__.py:\n" + IMPORT + "    declare_token(platform='arvon')\n"
    ]
    assert command.token_paths[model_dir]["platform"] == "arvon"

    # The known values put the model on two platforms of this os: both are offered.
    monkeypatch.setitem(abstract.TOKEN_HIERARCHY["dalmir"], "calix", {"a200": ["X-1"]})
    assert check(command, init) == [
        f"{init}:\n"
        "    declare_token(model='a200')\n"
        f"    move {model_dir} to {os_dir}/arvon/a200\n"
        f"{os_dir}/arvon/__init__.py:\n" + IMPORT + "    declare_token(platform='arvon')\n"
        "    or\n"
        "    declare_token(platform='calix')\n"
    ]
    assert command.token_paths[model_dir]["platform"] == ["arvon", "calix"]


def test_model_below_an_unknown_os_offers_every_platform(command, package):
    check(command, package("zorbos")[0])
    init, model_dir = package("zorbos/a200")
    os_dir = os.path.dirname(model_dir)
    assert check(command, init) == [
        f"{init}:\n"
        "    declare_token(model='a200')\n"
        f"    move {model_dir} to {os_dir}/arvon/a200\n"
        f"{os_dir}/arvon/__init__.py:\n" + IMPORT + "    declare_token(platform='arvon')\n"
        "    or\n"
        "    declare_token(platform='calix')\n"
    ]
    assert command.token_paths[os_dir] == {"os": "zorbos"}


@pytest.mark.parametrize(
    "name, advice, record",
    [
        ("Corvex", "", {"os": "corvex"}),
        ("simdal", "    declare_token(platform='simdal')\n", {"platform": "simdal"}),
        ("BRN-3001", "", {"os": "dalmir", "platform": "brenta", "model": "b300", "pid": "BRN-3001"}),
        ("b300", "", {"os": ["dalmir"], "platform": ["brenta"], "model": "b300"}),
        ("weird", "    declare_token(os='weird')\n    Ensure weird is a valid os\n", {"os": "weird"}),
    ],
)  # fmt: skip
def test_top_level_packages(command, package, name, advice, record):
    init, directory = package(name)
    assert check(command, init) == [f"{init}:\n{advice}"]
    assert command.token_paths == {directory: record}


@pytest.mark.parametrize(
    "text, advice",
    [
        ("", None),
        ("declare_token(__name__, 'x')\nimport os\n", None),
        ("x = declare_package(  __name__ )  # and\ndeclare_token(__name__)\n",
         "    declare_package(  __name__ ) -> declare_package()\n"),
        ("# declare_token(\t__name__)\ndeclare_package(__name__)\n", "    declare_token(os='linux')\n"),
    ],
)  # fmt: skip
def test_only_the_first_declaration_counts(command, package, text, advice):
    init, directory = package("linux", text)
    items = check(command, init)
    assert items == ([] if advice is None else [f"{init}:\n{advice}"])
    assert (directory in command.token_paths) == ("os=" in (advice or ""))


def test_walk_started_in_the_package_itself(command, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "__init__.py").write_text(TOKEN)
    assert check(command, "./__init__.py") == [
        "./__init__.py:\n    declare_token(os='.')\n    Ensure . is a valid os\n"
    ]
    assert command.token_paths == {".": {"os": "."}}


@pytest.mark.parametrize("content", [None, b"declare_token(__name__)\n\xff\xfe\n"])
def test_unreadable_files_are_logged_and_not_recorded(command, tmp_path, caplog, content):
    init = tmp_path / "corvex" / "__init__.py"
    init.parent.mkdir()
    if content is not None:
        init.write_bytes(content)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert check(command, str(init)) == []
    assert [r.getMessage() for r in caplog.records] == [f"{init}: Exception processing file"]
    assert command.token_paths == {}
