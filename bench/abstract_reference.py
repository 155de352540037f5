"""Plain-Python rendition of `tamsu.cli.commands.migrate.abstract`, the benchmark's yardstick.

The same module body, functions, class and advice texts as the native module, written as
ordinary Python, so that `bench/abstract.py` can time each function against it. It follows
the native module's choices where those go beyond plain reading of the command's behaviour:
the import line names `declare_token`, a YAML file is parsed again from its start when the
host loader fails, a model below an os with no known platform is offered every platform of
the model, and `run` refuses a `--threads` value below 1.
"""

# The imports in the order the module body makes them.
import os  # noqa: I001
import re
import yaml
import time
import queue
import logging
import threading
import csv

from tamsu.utils.yaml import Loader
from tamsu.cli.base import Subcommand
import lintor.plugins

PID_TOKENS_FILE = os.path.join(os.path.dirname(lintor.plugins.__file__), "pid_tokens.csv")

TOKEN_HIERARCHY = {}
PID_TOKENS = {}
MODEL_TOKENS = {}
PLATFORM_TOKENS = {}

logger = logging.getLogger(__name__)

CSV_URL = (
    os.environ.get("TAMSU_PID_TOKENS_URL") or "https://tamsu.example.org/lintor/pid_tokens.csv"
)

TOKEN_ORDER = ["os", "platform", "model", "pid"]

KNOWN_OS = {"linux", "corvex", "dalmir", "ostrel", "nimbra", "tesk"}

KNOWN_PLATFORMS = {"simcorv", "simdal", "trafgen"}

MAX_THREADS = 100

PYTHON_PLATFORM_MATCH = re.compile(
    r"platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+)"
)
PYTHON_VELKAR_MATCH = re.compile(r"os\s*==?\s*[\'\"][Vv]elkar[\'\"]")

PYTHON_ABSTRACT_MATCH = re.compile(r"(?P<declare_func>declare_(token|package))\(\s*__name__\s*\)")


def read_tokens():
    if PID_TOKENS and TOKEN_HIERARCHY:
        return PID_TOKENS

    with open(PID_TOKENS_FILE) as f:
        f.readline()  # the header, whatever it holds
        for row in csv.reader(f):
            TOKEN_HIERARCHY.setdefault(row[1], {}).setdefault(row[2], {}).setdefault(
                row[3], []
            ).append(row[0])
            PLATFORM_TOKENS.setdefault(row[2], set()).add(row[1])
            MODEL_TOKENS.setdefault(row[3], {}).setdefault(row[2], set()).add(row[1])
            PID_TOKENS[row[0]] = [row[3], row[2], row[1]]
    return PID_TOKENS


def compute_tokens(token_val):
    token_lower = token_val.lower()

    if token_lower in KNOWN_OS:
        return {"os": token_lower}
    if token_lower in KNOWN_PLATFORMS:
        return {"platform": token_lower}
    if token_val in PID_TOKENS:
        model, platform, os_ = PID_TOKENS[token_val]
        return {"os": os_, "platform": platform, "model": model, "pid": token_val}

    # Values the known-values table cannot tell apart: the legacy device and the model
    # spellings that carry a submodel.
    if token_lower in ("velkar", "velkarx", "veka"):
        return {"os": "ostrel", "platform": "strata", "model": "veka1"}
    if token_lower in ("kx9_alpha", "kx9alpha"):
        return {"os": "ostrel", "platform": "strata", "model": "kx9", "submodel": "kx9alpha"}
    if token_lower in ("kx9_beta", "kx9beta"):
        return {"os": "ostrel", "platform": "strata", "model": "kx9", "submodel": "kx9beta"}

    if token_lower in MODEL_TOKENS:
        platforms = MODEL_TOKENS[token_lower]
        oses = set()
        for platform_oses in platforms.values():
            oses.update(platform_oses)
        return {"os": list(oses), "platform": list(platforms), "model": token_lower}
    if token_lower in PLATFORM_TOKENS:
        return {"os": list(PLATFORM_TOKENS[token_lower]), "platform": token_lower}
    return {"unknown": token_val}


def except_log(f):
    def inner(*args):
        try:
            return f(*args)
        except Exception:
            logger.exception(f"{args[1]}: Exception processing file")

    return inner


class MigrateAbstractCommand(Subcommand):
    """
    Command to discover what changes need to be made in a repo to conform to the
    new abstract tokens discovery
    """

    name = "abstract"
    help = (
        "Discover what changes must be made to existing test environments to conform to the new "
        "token discovery."
    )
    description = help

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parser.add_argument(
            "path",
            nargs="?",
            action="store",
            type=str,
            default=".",
            help="Path to start searching for files",
        )
        self.parser.add_argument(
            "--init", action="store_true", help="Only process __init__.py files"
        )
        self.parser.add_argument("--python", action="store_true", help="Only process Python files")
        self.parser.add_argument("--yaml", action="store_true", help="Only process YAML files")
        self.parser.add_argument(
            "--threads",
            type=int,
            default=MAX_THREADS,
            action="store",
            help=f"Max number of threads to run while processing files (default {MAX_THREADS})",
        )
        self.token_paths = {}
        self.threads = []

    def get_parent_tokens(self, path):
        """
        Explore paths from root to the current path and collect all token pairs
        """
        parent_tokens = {}
        found = []
        for _ in range(path.count(os.path.sep)):
            path = os.path.dirname(path)
            if path in self.token_paths:
                found.append(self.token_paths[path])
        for tokens in reversed(found):
            parent_tokens.update(tokens)
        return parent_tokens

    def run(self, args):
        self.max_threads = args.threads
        # With no room in the pool, wait_for_thread_slot could never return.
        if self.max_threads < 1:
            raise ValueError("--threads must be at least 1")
        read_tokens()

        init_flag = args.init
        python_flag = args.python
        yaml_flag = args.yaml
        if not (init_flag or python_flag or yaml_flag):
            init_flag = python_flag = yaml_flag = True

        python_files = []
        init_files = []
        yaml_files = []
        logger.info("Discovering files...")
        for root, dirs, files in os.walk(args.path):
            for f in files:
                path = os.path.join(root, f)
                if not os.path.isfile(path):
                    continue
                name = f.lower()
                if name.endswith((".yaml", ".yml")):
                    yaml_files.append(path)
                elif name == "__init__.py":
                    init_files.append(path)
                elif name.endswith(".py"):
                    python_files.append(path)

        if init_flag:
            logger.info(f"Found {len(init_files)} __init__.py files")
        if python_flag:
            logger.info(f"Found {len(python_files)} Python files")
        if yaml_flag:
            logger.info(f"Found {len(yaml_files)} YAML files")

        init_queue = queue.Queue()
        if init_flag:
            for init_file in init_files:
                self.check_init(init_file, init_queue)

        yaml_queue = queue.Queue()
        if yaml_flag:
            for yaml_file in yaml_files:
                self.wait_for_thread_slot()
                t = threading.Thread(target=self.check_yaml, args=(yaml_file, yaml_queue))
                t.start()
                self.threads.append(t)

        python_queue = queue.Queue()
        if python_flag:
            for python_file in python_files:
                self.wait_for_thread_slot()
                t = threading.Thread(target=self.check_python, args=(python_file, python_queue))
                t.start()
                self.threads.append(t)

        for thread in self.threads:
            thread.join()

        for q in (init_queue, yaml_queue, python_queue):
            while not q.empty():
                logger.warning(q.get())

        logger.info(
            "The upcoming changes in abstraction organization will align the tokens values\n"
            "of OS, platform, and model for devices. The file\n"
            f"{CSV_URL}\n"
            "defines the known values. The above suggestions are using this file to provide\n"
            "the most likely changes required. Please compare any unknown values with the\n"
            "values in the file, and contribute any missing values to ensure the organization\n"
            "of the Tamsu libraries remains in sync.\n"
        )

    def wait_for_thread_slot(self):
        """
        Block until an existing thread is finished if the max number of threads
        already exist
        """
        while len(self.threads) >= self.max_threads:
            time.sleep(0.1)
            for thread in self.threads[:]:
                thread.join(0)
                if not thread.is_alive():
                    self.threads.remove(thread)

    @except_log
    def check_yaml(self, file_path, msg_queue):
        problems = []
        try:
            with open(file_path, "r") as f:
                try:
                    data = Loader().load(f)
                except Exception:  # noqa: BLE001 - any failure of the host loader
                    # The host loader may have consumed part of the stream before failing.
                    f.seek(0)
                    data = yaml.load(f, Loader=yaml.SafeLoader)
        except Exception:  # noqa: BLE001 - unreadable and unparsable files alike
            msg_queue.put(f"{file_path}: Could not load yaml file")
            return
        if not isinstance(data, dict):
            data = {}

        groups = data.get("groups", {})
        if isinstance(groups, dict):
            for name, group in groups.items():
                platforms = group.get("platforms", [])
                if not isinstance(platforms, list):
                    continue
                for platform in platforms:
                    tokens = compute_tokens(platform)
                    if "platform" in tokens:
                        suggestion = tokens["platform"]
                        if suggestion != platform:
                            if isinstance(suggestion, list):
                                suggestion = " or ".join(suggestion)
                            problems.append(
                                f"    groups.{name}.platforms: {platform} -> {suggestion}"
                            )
                    elif "unknown" in tokens:
                        problems.append(
                            f"    groups.{name}.platforms: Ensure {platform} is a valid platform"
                        )

        devices = data.get("devices", {})
        if isinstance(devices, dict):
            for name, device in devices.items():
                if not isinstance(device, dict):
                    continue
                os_ = device.get("os", "unknown_os")
                platform = device.get("platform")
                if not platform:
                    continue
                tokens = compute_tokens(platform)
                if "platform" in tokens and tokens["platform"] != platform:
                    suggestion = tokens["platform"]
                    if isinstance(suggestion, list):
                        suggestion = " or ".join(
                            filter(lambda p: p in TOKEN_HIERARCHY.get(os_, {}), suggestion)
                        )
                    if suggestion:
                        problems.append(f"    devices.{name}.platform: {platform} -> {suggestion}")
                    else:
                        tokens = {"unknown": platform}
                if "model" in tokens:
                    model = device.get("model")
                    if model:
                        problems.append(f"    devices.{name}.model: {model} -> {tokens['model']}")
                    else:
                        problems.append(f"    devices.{name}.model: {tokens['model']}")
                if "submodel" in tokens:
                    problems.append(f"    devices.{name}.model: {tokens['submodel']}")
                if "pid" in tokens:
                    problems.append(f"    devices.{name}.pid: {tokens['pid']}")
                if "unknown" in tokens:
                    problems.append(
                        f"    devices.{name}.platform: Ensure {tokens['unknown']} "
                        f"is a valid {os_} platform"
                    )

        if problems:
            msg_queue.put(f"{file_path}:\n" + "\n".join(problems) + "\n")

    @except_log
    def check_python(self, file_path, msg_queue):
        """
        Parse a Python file to search for any model strings given as platforms
        """
        suggestions = []
        var_platform_refs = False
        refs_velkar = False
        with open(file_path, "r") as f:
            lines = f.readlines()
        for i, line in enumerate(lines):
            for match in PYTHON_PLATFORM_MATCH.findall(line):
                if match.startswith(('"', "'")):
                    match = match.strip("'\"")
                    tokens = compute_tokens(match)
                    if "platform" in tokens and tokens["platform"] != match:
                        new_platform = tokens["platform"]
                        if isinstance(new_platform, list):
                            new_platform = " or ".join(new_platform)
                        msg = f"    line {i + 1}: {match} -> {new_platform}"
                        if "pid" in tokens:
                            msg += "\n      or platform -> pid"
                        elif "submodel" in tokens:
                            msg += "\n      or platform -> submodel"
                        elif "model" in tokens:
                            msg += "\n      or platform -> model"
                        suggestions.append(msg)
                    if "unknown" in tokens:
                        suggestions.append(
                            f'    line {i + 1}: Please ensure "{tokens["unknown"]}" '
                            "is a valid platform"
                        )
                elif match not in ("True", "False"):
                    var_platform_refs = True
            if PYTHON_VELKAR_MATCH.search(line):
                refs_velkar = True

        if var_platform_refs:
            suggestions.append(
                "    Please ensure references to platform are being assigned/compared with "
                "correct variable values"
            )
        if refs_velkar:
            suggestions.append(
                "    os='velkar', platform='velkarx' has been updated to os='ostrel', "
                "platform='strata', model='veka1'"
            )
        if suggestions:
            msg_queue.put(f"{file_path}\n" + "\n".join(suggestions) + "\n")

    @except_log
    def check_init(self, file_path, msg_queue):
        """
        Check __init__.py for abstract package and token definitions. Recommend
        updates based on directory names, as well as reorganizations to account
        for platform/model/pid nesting.
        """
        with open(file_path, "r") as f:
            for line in f.readlines():  # noqa: FURB129 - all lines are read before the search
                m = PYTHON_ABSTRACT_MATCH.search(line)
                if not m:
                    continue
                if m.group("declare_func") == "declare_package":
                    msg_queue.put(f"{file_path}:\n    {m.group(0)} -> declare_package()\n")
                    return
                break
            else:
                return

            dir_path = os.path.dirname(file_path)
            token_val = os.path.basename(dir_path)
            parent_tokens = self.get_parent_tokens(dir_path)
            n = len(parent_tokens)
            token_type = TOKEN_ORDER[n] if n < len(TOKEN_ORDER) else f"<unknown_{n}>"

            msg = f"{file_path}:\n"
            if token_type == "os" and token_val in KNOWN_OS:
                msg += f"    declare_token(os='{token_val}')\n"
                msg_queue.put(msg)
                self.token_paths[dir_path] = {"os": token_val}
                return

            tokens = compute_tokens(token_val)
            parent = os.path.dirname(dir_path)
            import_line = "    from mirel.abstract import declare_token\n"
            if "pid" in tokens:
                if token_type in ("platform", "model", "pid"):
                    msg += f"    declare_token(pid='{tokens['pid']}')\n"
                if token_type == "platform":
                    new_path = os.path.join(
                        parent, tokens["platform"], tokens["model"], tokens["pid"]
                    )
                    msg += f"    move {dir_path} to {new_path}\n"
                    msg += f"{os.path.dirname(new_path)}/__init__.py:\n" + import_line
                    msg += f"    declare_token(model='{tokens['model']}')\n"
                    msg += f"{os.path.dirname(os.path.dirname(new_path))}/__init__.py:\n"
                    msg += import_line
                    msg += f"    declare_token(platform='{tokens['platform']}')"
                elif token_type == "model":
                    new_path = os.path.join(parent, tokens["model"], tokens["pid"])
                    msg += f"    move {dir_path} to {new_path}\n"
                    msg += f"{os.path.dirname(new_path)}/__init__.py:\n" + import_line
                    msg += f"    declare_token(model='{tokens['model']}')\n"
            elif "model" in tokens:
                if token_type == "platform":
                    msg += f"    declare_token(model='{tokens['model']}')\n"
                    platform = tokens["platform"]
                    if not isinstance(platform, list):
                        new_path = os.path.join(parent, platform, tokens["model"])
                        msg += f"    move {dir_path} to {new_path}\n"
                        msg += f"{os.path.dirname(new_path)}/__init__.py:\n" + import_line
                        msg += f"    declare_token(platform='{platform}')\n"
                    else:
                        os_ = parent_tokens.get("os")
                        kept = list(filter(lambda p: p in TOKEN_HIERARCHY.get(os_, {}), platform))
                        # No candidate known for the recorded os: offer every platform.
                        candidates = kept or platform
                        if candidates:
                            new_path = os.path.join(parent, candidates[0], tokens["model"])
                            msg += f"    move {dir_path} to {new_path}\n"
                            msg += f"{os.path.dirname(new_path)}/__init__.py:\n" + import_line
                            msg += f"    declare_token(platform='{candidates[0]}')\n"
                            for candidate in candidates[1:]:
                                msg += f"    or\n    declare_token(platform='{candidate}')\n"
                            if len(kept) == 1:
                                tokens["platform"] = kept[0]
                elif token_type == "model":
                    msg += f"    declare_token(model='{tokens['model']}')\n"
            elif "platform" in tokens:
                msg += f"    declare_token(platform='{tokens['platform']}')\n"
            elif "unknown" in tokens:
                msg += f"    declare_token({token_type}='{tokens['unknown']}')\n"
                msg += f"    Ensure {tokens['unknown']} is a valid {token_type}\n"
                tokens = {token_type: tokens["unknown"]}

            msg_queue.put(msg)
            self.token_paths[dir_path] = tokens
