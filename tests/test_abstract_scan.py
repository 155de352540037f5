"""The checkers' native reading and matching give what Python's own would.

`check_python` and `check_init` read files and match lines without Python's `re`. Here their
advice is compared with a plain-Python rendering of the same steps that uses the module's own
compiled patterns, `compute_tokens` and `open`, over tricky lines and many random ones.
"""

import logging
import os
import queue
import random

import pytest
from conftest import ABSTRACT_LOGGER as LOGGER
from conftest import LEGACY_NOTICE, VARIABLE_REFS, single_item

from tamsu.cli.commands.migrate import abstract

pytestmark = pytest.mark.usefixtures("known_tokens")

SHIPPED_PATTERNS = {
    "PYTHON_PLATFORM_MATCH": (
        r"platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+)"
    ),
    "PYTHON_VELKAR_MATCH": r"os\s*==?\s*[\'\"][Vv]elkar[\'\"]",
    "PYTHON_ABSTRACT_MATCH": r"(?P<declare_func>declare_(token|package))\(\s*__name__\s*\)",
}
BLANKS = [chr(c) for c in range(0x110000) if chr(c).isspace()]


def expected_python_advice(path):
    """What check_python should queue for `path`, worked out with Python's `re`."""
    suggestions = []
    var_platform_refs = refs_velkar = False
    with open(path, "r") as f:
        lines = f.readlines()
    for i, line in enumerate(lines):
        for match in abstract.PYTHON_PLATFORM_MATCH.findall(line):
            if match.startswith(('"', "'")):
                match = match.strip("'\"")
                tokens = abstract.compute_tokens(match)
                if "platform" in tokens and tokens["platform"] != match:
                    new_platform = tokens["platform"]
                    if isinstance(new_platform, list):
                        new_platform = " or ".join(new_platform)
                    msg = f"    line {i + 1}: {match} -> {new_platform}"
                    for key in ("pid", "submodel", "model"):
                        if key in tokens:
                            msg += f"\n      or platform -> {key}"
                            break
                    suggestions.append(msg)
                if "unknown" in tokens:
                    suggestions.append(
                        f'    line {i + 1}: Please ensure "{tokens["unknown"]}" is a valid platform'
                    )
            elif match not in ("True", "False"):
                var_platform_refs = True
        if abstract.PYTHON_VELKAR_MATCH.search(line):
            refs_velkar = True
    if var_platform_refs:
        suggestions.append(VARIABLE_REFS)
    if refs_velkar:
        suggestions.append(LEGACY_NOTICE)
    if not suggestions:
        return None
    return f"{path}\n" + "\n".join(suggestions) + "\n"


def expected_init_advice(path):
    """check_init's advice for an __init__.py in a top directory named "tesk" (a known OS)."""
    with open(path, "r") as f:
        lines = f.readlines()
    for line in lines:
        m = abstract.PYTHON_ABSTRACT_MATCH.search(line)
        if m:
            if m.group("declare_func") == "declare_package":
                return f"{path}:\n    {m.group(0)} -> declare_package()\n"
            return f"{path}:\n    declare_token(os='tesk')\n"
    return None


def run_check(checker, path):
    q = queue.Queue()
    checker(str(path), q)
    return single_item(q)


def write(path, text, newline="\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.replace("\n", newline).encode("utf-8"))
    return path


def test_module_patterns_are_the_shipped_ones():
    # The native matchers implement exactly these; anything else goes through `re`.
    for name, text in SHIPPED_PATTERNS.items():
        pattern = getattr(abstract, name)
        assert (pattern.pattern, pattern.flags) == (text, abstract.re.UNICODE)


TRICKY_LINES = [
    'if dev.platform == "arvon":',
    "platform = 'arvon",  # unclosed: taken by the third alternative
    'platform == "arvon',
    'platform = ""x"',
    "platform = ''a200'",
    'platform == ""',
    "platform = '\"'",
    'a.platform == "a200" or b.platform == \'ARV-1001\' or c.platform == "zzz"',
    'platform="a200"platform="veka"',
    "platform = \"platform = 'zzz'\"",
    'x = {"platform": "a200"}',
    "platform\t==\t'kx9alpha'",
    'platform\u00a0=\u3000"kx9_beta"',
    'platform\u2028==\u2029"Arvon"',
    'platform\u1680=\u205f"simcorv"',
    'platform\u200b= "a200"',  # zero-width space is not white space
    'platform\x1c=\x1f"a200"',
    'platform\x85="veka"',
    'platform = "a\x85b"',
    'platform = "a\u2028b"',
    'platform != "a200"',
    'platform === "a200"',
    'platform = = "a200"',
    'platformx = "a200"',
    'platform_name = "a200"',
    'platform2 = "a200"',
    'my_platform = "a200"',
    'self.platform="Linux"',
    'platform = "simcorv"',
    "# platform == 'zzz'",
    '"""platform = "a200" in a docstring"""',
    "platform = True",
    "platform == False",
    "platform = None",
    "platform = 123",
    "platform = os.environ['PLATFORM']",
    "platform = get_platform()",
    "platform = [x]",
    'platform = "\x00"',
    'platform = "é" platform = "中文" platform = "😀"',
    "PLATFORM = 'a200'",
    "platform =\n",
    "platform ==",
    "os == 'velkar'",
    "os=\"Velkar'",
    'host_os = "velkar"',
    "os != 'velkar'",
    "os == 'VELKAR'",
    "os\u3000==\u00a0'velkar'",
    "os == 'velkarx'",
    'platform == "velkarx" and os == "velkar"',
    "declare_token(__name__)",
]


def test_tricky_lines(tmp_path, command):
    # One file per line and one with all lines, with each kind of line end.
    paths = [write(tmp_path / f"line{i}.py", line) for i, line in enumerate(TRICKY_LINES)]
    for newline in ("\n", "\r\n", "\r"):
        name = f"all_{len(newline)}_{newline == chr(13)}.py"
        paths.append(write(tmp_path / name, "\n".join(TRICKY_LINES) + "\n", newline))
    for path in paths:
        assert run_check(command.check_python, path) == expected_python_advice(path), path


def test_bom_nul_and_missing_final_line_end(tmp_path, command):
    cases = {
        "bom.py": "\ufeffplatform = 'a200'\n",
        "nul.py": "x = '\x00'\nplatform = 'zzz\x00'\nplatform = 'veka'",
        "empty.py": "",
        "lone_cr.py": "platform = 'a200'\r\rplatform = 'zzz'\r",
    }
    for name, text in cases.items():
        path = tmp_path / name
        path.write_bytes(text.encode())
        assert run_check(command.check_python, path) == expected_python_advice(path), name
    assert run_check(command.check_python, tmp_path / "lone_cr.py").startswith(
        f"{tmp_path / 'lone_cr.py'}\n    line 1: a200 -> arvon or calix"
    )
    assert "line 3: Please ensure" in run_check(command.check_python, tmp_path / "lone_cr.py")


def test_very_long_lines(tmp_path, command):
    long_lines = [
        "x" * 200_000 + ' platform == "a200"',
        'platform == "' + "a" * 200_000,
        "platform = '" + "b" * 200_000 + "'",
        "platform=" * 20_000,
        ("platform = 'zzz' " * 5_000) + "os == 'velkar'",
    ]
    path = write(tmp_path / "long.py", "\n".join(long_lines) + "\n")
    assert run_check(command.check_python, path) == expected_python_advice(path)


ATOMS = (
    ["platform", "platform", "os", ".", "_", "=", "==", "!=", "(", ")", "[", "]", "#", "1"]
    + ['"', "'", '"', "'", " ", " ", "\t", "\x00", "é", "\ufeff", "\u200b", "x", "Ab"]
    + ["velkar", "Velkar", "True", "False", "a200", "ARV-1001", "kx9alpha", "veka", "Arvon"]
    + ["simcorv", "zzz", "linux", "declare_", "token", "package", "__name__", "declare_token"]
    + ["declare_package", "(__name__)", "( __name__ )"]
    + BLANKS
)


VALUES = ["a200", "ARV-1001", "kx9alpha", "kx9_beta", "veka", "Arvon", "simcorv", "zzz", "Velkar"]
VALUES += ["velkar", "linux", "", "x y", "é", "True", "False", "f(x)", "a[1]", "1x", "__name__"]


def soup(rng, most):
    return "".join(rng.choice(ATOMS) for _ in range(rng.randint(0, most)))


def blanks(rng):
    return "".join(rng.choice(BLANKS + [" ", " ", "\u200b"]) for _ in range(rng.randint(0, 2)))


def random_line(rng):
    if rng.random() < 0.4:
        return soup(rng, 30)
    # Something close to an assignment or comparison, often just off.
    return "".join(
        [
            soup(rng, 4),
            rng.choice(["platform", "os", "x.platform", "my_platform", "platformx", "declare_"]),
            blanks(rng),
            rng.choice(["=", "==", "==", "!=", "===", ":", ""]),
            blanks(rng),
            rng.choice(['"', "'", '"', "'", "", '""']),
            rng.choice(VALUES),
            rng.choice(['"', "'", '"', "'", "", '""', "'\""]),
            soup(rng, 4),
        ]
    )


def random_text(rng):
    lines = []
    for _ in range(rng.randint(0, 25)):
        lines.append(random_line(rng))
        lines.append(rng.choice(["\n", "\n", "\r\n", "\r"]))
    if lines and rng.random() < 0.3:
        lines.pop()
    return "".join(lines)


def test_random_python_sources(tmp_path, command):
    rng = random.Random(20240517)
    for n in range(400):
        path = tmp_path / f"r{n}.py"
        path.write_bytes(random_text(rng).encode("utf-8"))
        assert run_check(command.check_python, path) == expected_python_advice(path), path


def test_random_init_files(tmp_path, command):
    rng = random.Random(7)
    for n in range(300):
        path = tmp_path / f"case{n}" / "tesk" / "__init__.py"
        path.parent.mkdir(parents=True)
        path.write_bytes(random_text(rng).encode("utf-8"))
        assert run_check(command.check_init, path) == expected_init_advice(path), path


@pytest.mark.parametrize(
    "text, advice",
    [
        ("x = 1\ndeclare_package( __name__\t)  # tail\n", "    declare_package( __name__\t)"),
        ("declare_package(\u3000__name__\u00a0)\n", "    declare_package(\u3000__name__\u00a0)"),
        ("declare_package(\u200b__name__)\n", None),
        (
            "declare_package(__name__, x)\ndeclare_package(__name__)\r\n",
            "    declare_package(__name__) -> declare_package()\n",
        ),
        (
            "declare_tokens(__name__)\rdeclare_package (__name__)\rdeclare_package(__name__)",
            "    declare_package(__name__) -> declare_package()\n",
        ),
        ("declare_(__name__)\ndeclare_token[__name__]\n# declare_package(__name__\n", None),
        ("declare_token(__name__)\ndeclare_package(__name__)\n", "    declare_token(os='tesk')"),
        ("", None),
    ],
)
def test_init_declarations(tmp_path, command, text, advice):
    path = write(tmp_path / "tesk" / "__init__.py", text)
    got = run_check(command.check_init, path)
    assert got == expected_init_advice(path)
    if advice is None:
        assert got is None
    else:
        assert got.startswith(f"{path}:\n{advice}")


UNDECODABLE = [
    b"platform = 'a200'\n\xff\n",
    b"x = '\xc0\xaf'\n",  # overlong
    b"x = '\xed\xa0\x80'\n",  # encoded surrogate
    b"x = '\xf4\x90\x80\x80'\n",  # above U+10FFFF
    b"x = '\xf8\x88\x80\x80\x80'\n",
    b"x = 1\n" * 5000 + b"\xe2\x82",  # cut short at the end
    b"declare_package(__name__)\n\x80",
]


@pytest.mark.parametrize("data", UNDECODABLE)
@pytest.mark.parametrize("checker", ["check_python", "check_init"])
def test_undecodable_file_fails_as_python_does(tmp_path, command, caplog, data, checker):
    path = tmp_path / "tesk" / "__init__.py"
    path.parent.mkdir()
    path.write_bytes(data)
    with pytest.raises(UnicodeDecodeError) as python_error, open(path) as f:
        f.readlines()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert run_check(getattr(command, checker), path) is None
    [record] = caplog.records
    assert record.getMessage() == f"{path}: Exception processing file"
    error = record.exc_info[1]
    assert type(error) is UnicodeDecodeError
    assert str(error) == str(python_error.value)
    assert (error.start, error.end, error.object) == (
        python_error.value.start,
        python_error.value.end,
        python_error.value.object,
    )


@pytest.mark.parametrize("checker", ["check_python", "check_init"])
def test_odd_path_texts(tmp_path, command, caplog, checker):
    # The file a path names is the one Python's open reads: never a prefix cut at a NUL.
    write(tmp_path / "tesk", "")
    undecodable_name = tmp_path / os.fsdecode(b"\xff") / "__init__.py"
    write(undecodable_name, "platform = 'zzz'\ndeclare_token(__name__)\n")
    for path in (f"{tmp_path}/tesk\0/__init__.py", f"{tmp_path}/\ud800/__init__.py"):
        with pytest.raises((ValueError, UnicodeEncodeError)) as python_error:
            open(path)  # noqa: SIM115 - fails before any file is open
        caplog.clear()
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            assert run_check(getattr(command, checker), path) is None
        [record] = caplog.records
        assert repr(record.exc_info[1]) == repr(python_error.value)
    # A name that is not UTF-8 is still read natively, under its own name.
    advice = run_check(getattr(command, checker), undecodable_name)
    if checker == "check_python":
        assert advice == expected_python_advice(undecodable_name)
    else:
        assert advice.startswith(f"{undecodable_name}:\n    declare_token(os='\udcff')\n")


def test_replaced_patterns_are_used(tmp_path, command, monkeypatch):
    path = write(
        tmp_path / "tesk" / "__init__.py",
        "platform: 'zzz'\nplatform = 'a200'\nos is 'ostrel'\ndeclare_package (__name__)\n",
    )
    re = abstract.re
    monkeypatch.setattr(abstract, "PYTHON_PLATFORM_MATCH", re.compile(r"platform:\s*(?P<p>'\w+')"))
    monkeypatch.setattr(abstract, "PYTHON_VELKAR_MATCH", re.compile(r"os is 'ostrel'"))
    monkeypatch.setattr(
        abstract,
        "PYTHON_ABSTRACT_MATCH",
        re.compile(r"(?P<declare_func>declare_package)\s*\(__name__\)"),
    )
    assert run_check(command.check_python, path) == (
        f'{path}\n    line 1: Please ensure "zzz" is a valid platform\n{LEGACY_NOTICE}\n'
    )
    assert run_check(command.check_init, path) == (
        f"{path}:\n    declare_package (__name__) -> declare_package()\n"
    )
    # The shipped text compiled with a flag is another pattern.
    for name in ("PYTHON_PLATFORM_MATCH", "PYTHON_ABSTRACT_MATCH"):
        monkeypatch.setattr(abstract, name, re.compile(SHIPPED_PATTERNS[name], re.IGNORECASE))
    write(path, "PLATFORM = 'zzz'\nDECLARE_PACKAGE(__NAME__)\n")
    assert run_check(command.check_python, path) == expected_python_advice(path)
    assert "line 1" in expected_python_advice(path)
    # Found only by the replaced pattern; its group is not "declare_package".
    assert run_check(command.check_init, path) == f"{path}:\n    declare_token(os='tesk')\n"


def test_replaced_patterns_holding_any_code_point(tmp_path, command, monkeypatch):
    # A pattern text that cannot be encoded (a lone surrogate) is just another pattern.
    path = write(tmp_path / "tesk" / "__init__.py", "platform = 'zzz'\ndeclare_token(__name__)\n")
    re = abstract.re
    monkeypatch.setattr(abstract, "PYTHON_PLATFORM_MATCH", re.compile("\ud800|platform = '(z+)"))
    monkeypatch.setattr(abstract, "PYTHON_VELKAR_MATCH", re.compile("\udfff"))
    monkeypatch.setattr(abstract, "PYTHON_ABSTRACT_MATCH", re.compile("\ud800|(?P<declare_func>x)"))
    assert run_check(command.check_python, path) == f"{path}\n{VARIABLE_REFS}\n"
    assert run_check(command.check_init, path) is None


def test_replaced_open_and_classifier_are_used(tmp_path, command, monkeypatch):
    path = write(tmp_path / "a.py", "platform = 'a200'\n")
    opened = []

    def fake_open(file, mode="r"):
        opened.append((file, mode))
        return open(file, mode)

    monkeypatch.setattr(abstract, "open", fake_open, raising=False)
    monkeypatch.setattr(abstract, "compute_tokens", lambda value: {"unknown": value.upper()})
    assert run_check(command.check_python, path) == (
        f'{path}\n    line 1: Please ensure "A200" is a valid platform\n'
    )
    assert opened == [(str(path), "r")]


NON_UTF8_LOCALE = r"""
import locale, queue, sys
import tamsu.cli.commands.migrate.abstract as abstract
assert locale.getencoding() != "UTF-8", locale.getencoding()
abstract.read_tokens()
command = abstract.MigrateAbstractCommand()
q = queue.Queue()
command.check_python(sys.argv[1], q)
command.check_python(sys.argv[2], q)
while not q.empty():
    print(repr(q.get()))
"""


def test_default_encoding_other_than_utf8(tmp_path, run_python):
    ascii_file = write(tmp_path / "plain.py", "platform = 'zzz'\n")
    utf8_file = write(tmp_path / "accent.py", "platform = 'é'\n")
    env = {"LC_ALL": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}
    result = run_python(NON_UTF8_LOCALE, str(ascii_file), str(utf8_file), env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        repr(f'{ascii_file}\n    line 1: Please ensure "zzz" is a valid platform\n')
    ]
    assert f"{utf8_file}: Exception processing file" in result.stderr
    assert "UnicodeDecodeError: 'ascii' codec can't decode byte 0xc3" in result.stderr
