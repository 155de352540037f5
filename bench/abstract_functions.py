"""Per-function CPU time of the native abstract module against its plain-Python rendition.

For each function the native module (`tamsu.cli.commands.migrate.abstract`) and the
rendition in `abstract_reference.py` run the same batch of calls on the same inputs, in
alternating rounds; the figures are the medians of the rounds' CPU times (of the calling
thread) and the ratio of those medians. Before anything is timed, both modules must put
identical advice on their queues for every file of the tree (and log identical records for
a whole `run --init`); a difference is printed and ends the benchmark.

Both modules read the same pid_tokens.csv into their own token tables, and both loggers are
disabled while timing, so that log output is not what is measured. For `check_yaml` the
module global `Loader`, which the checker looks up at each call, is replaced in both modules
by a loader that hands back the document parsed before timing: the figure is the checker's
own work (opening the file, classifying, building the advice), not parsing.
"""

import contextlib
import difflib
import gc
import logging
import os
import queue
import statistics
import sys
import time

import abstract_reference as python_module

from tamsu.cli.commands.migrate import abstract as native_module

MODULES = {"C++": native_module, "Python": python_module}

# The ratio C++ / Python each function must reach.
TARGETS = {
    "compute_tokens": 0.8,
    "check_python": 0.45,
    "check_init": 0.8,
    "check_yaml": 0.9,
    "run --init": 0.9,
}

# Ten values, one for each way a value is classified: known os, known platform, pid, the
# special cases (legacy device, submodel spelling), model, platform-only, unknown, and
# mixed case (an os and a model).
TOKEN_VALUES = [
    "linux",
    "simcorv",
    "ARV-2001",
    "velkar",
    "kx9_alpha",
    "a200",
    "brenta",
    "nowhere",
    "Corvex",
    "B350",
]
TOKEN_REPEATS = 2000  # batch of compute_tokens: the ten values this many times
RUN_REPEATS = 3  # batch of run --init: this many whole runs


class Mismatch(Exception):
    """The two modules disagree: one of them is at fault."""


def files_by_kind(root):
    """The tree's files by kind, in walk order, classified the way `run` classifies them."""
    kinds = {"init": [], "python": [], "yaml": []}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            lower = name.lower()
            if lower.endswith((".yaml", ".yml")):
                kinds["yaml"].append(path)
            elif lower == "__init__.py":
                kinds["init"].append(path)
            elif lower.endswith(".py"):
                kinds["python"].append(path)
    return kinds


def walked_files(root):
    return sum(len(files) for _, _, files in os.walk(root))


@contextlib.contextmanager
def loggers(capture=None):
    """Both module loggers disabled, or, given a dict, each recording into its own list."""
    saved = []
    for label, module in MODULES.items():
        logger = module.logger
        handler = None
        saved.append((logger, logger.disabled, logger.propagate, logger.level))
        logger.propagate = False
        if capture is None:
            logger.disabled = True
        else:
            logger.disabled = False
            logger.setLevel(logging.DEBUG)
            handler = logging.Handler()
            records = capture.setdefault(label, [])
            handler.emit = lambda record, out=records: out.append(
                f"{record.levelname}: {record.getMessage()}"
            )
            logger.addHandler(handler)
        saved[-1] += (handler,)
    try:
        yield
    finally:
        for logger, disabled, propagate, level, handler in saved:
            if handler is not None:
                logger.removeHandler(handler)
            logger.disabled, logger.propagate = disabled, propagate
            logger.setLevel(level)


def parsed_documents(paths):
    """Each YAML file as the host loader parses it (files it cannot parse are left out)."""
    documents = {}
    for path in paths:
        with open(path) as f, contextlib.suppress(Exception):
            documents[path] = native_module.Loader().load(f)
    return documents


@contextlib.contextmanager
def cached_yaml(documents):
    """Both modules' `Loader` replaced by one that returns the documents parsed beforehand.

    A file missing from the cache makes the loader fail, so the checker falls back to
    PyYAML as it does for a file the host loader cannot parse."""

    class CachedLoader:
        def load(self, stream):
            return documents[stream.name]

    saved = {label: module.Loader for label, module in MODULES.items()}
    for module in MODULES.values():
        module.Loader = CachedLoader
    try:
        yield
    finally:
        for label, module in MODULES.items():
            module.Loader = saved[label]


def queued(q):
    items = []
    while not q.empty():
        items.append(q.get())
    return items


def checker_advice(module, checker, paths):
    """What the checker puts on its queue for each path, called serially on one command."""
    command = module.MigrateAbstractCommand()
    check = getattr(command, checker)
    advice = []
    for path in paths:
        q = queue.Queue()
        check(path, q)
        advice.append(queued(q))
    return advice


def run_records(label, root):
    """The records that one module's `run --init` logs."""
    captured = {}
    with loggers(captured):
        command = MODULES[label].MigrateAbstractCommand()
        command.run(command.parser.parse_args([root, "--init"]))
    return captured[label]


def report_differences(what, keys, native, python):
    """Prints every disagreement (a list of texts per key); raises Mismatch if there is any."""
    differing = [(key, n, p) for key, n, p in zip(keys, native, python) if n != p]
    for key, n, p in differing[:20]:
        print(f"MISMATCH in {what}: {key}")
        diff = difflib.unified_diff(
            "\n".join(n).splitlines(), "\n".join(p).splitlines(), "C++", "Python", lineterm=""
        )
        for line in diff:
            print(f"    {line}")
    if len(differing) > 20:
        print(f"... and {len(differing) - 20} more in {what}")
    if differing:
        raise Mismatch(f"{what}: {len(differing)} of {len(keys)} differ")


def check_same_output(files, init_root, documents):
    """Every benchmark input gives the same results from both modules."""
    for name in ("TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS"):
        if getattr(native_module, name) != getattr(python_module, name):
            raise Mismatch(f"token table {name} differs")
    results = [[[repr(m.compute_tokens(v))] for v in TOKEN_VALUES] for m in MODULES.values()]
    report_differences("compute_tokens", TOKEN_VALUES, *results)

    logged = {}
    with loggers(logged):  # a failing checker logs an error record: compared below
        for checker, kind in (("check_python", "python"), ("check_init", "init")):
            advice = [checker_advice(m, checker, files[kind]) for m in MODULES.values()]
            report_differences(checker, files[kind], *advice)
        advice = [checker_advice(m, "check_yaml", files["yaml"]) for m in MODULES.values()]
        report_differences("check_yaml (host loader)", files["yaml"], *advice)
        with cached_yaml(documents):
            cached = [checker_advice(m, "check_yaml", files["yaml"]) for m in MODULES.values()]
        report_differences("check_yaml (cached documents)", files["yaml"], *cached)
        report_differences("check_yaml (host loader, cached)", files["yaml"], advice[0], cached[0])
    native_log, python_log = ([logged.get(label, [])] for label in MODULES)
    report_differences("records of the checkers", ["logged"], native_log, python_log)

    records = [run_records(label, init_root) for label in MODULES]
    report_differences("run --init records", ["run --init"], *([r] for r in records))
    return sum(len(items) for items in logged.values())


# Batches: each builds what it needs, then returns the CPU time of its timed part alone.


def token_batch(module):
    compute_tokens = module.compute_tokens
    values = TOKEN_VALUES * TOKEN_REPEATS
    start = time.thread_time()
    for value in values:
        compute_tokens(value)
    return time.thread_time() - start


def checker_batch(module, checker, paths):
    check = getattr(module.MigrateAbstractCommand(), checker)
    q = queue.Queue()
    start = time.thread_time()
    for path in paths:
        check(path, q)
    return time.thread_time() - start


def run_batch(module, root):
    runs = []
    for _ in range(RUN_REPEATS):
        command = module.MigrateAbstractCommand()
        runs.append((command, command.parser.parse_args([root, "--init"])))
    start = time.thread_time()
    for command, args in runs:
        command.run(args)
    return time.thread_time() - start


def interleaved(batch, rounds):
    """CPU times of the native and the Python batch in `rounds` rounds, alternating which goes
    first in a round."""
    times = {label: [] for label in MODULES}
    for module in MODULES.values():
        batch(module)  # warm-up, untimed
    for r in range(rounds):
        order = list(MODULES.items())
        if r % 2:
            order.reverse()
        for label, module in order:
            gc.collect()
            times[label].append(batch(module))
    return times


def main(root, init_root, rounds):
    for module in MODULES.values():
        module.read_tokens()
    files = files_by_kind(root)
    init_walked = walked_files(init_root)
    documents = parsed_documents(files["yaml"])
    try:
        errors = check_same_output(files, init_root, documents)
    except Mismatch as error:
        print(f"the native and the Python module disagree ({error}); nothing timed")
        sys.exit(1)
    print(
        f"same advice from both modules for {len(files['python'])} Python, "
        f"{len(files['init'])} __init__.py and {len(files['yaml'])} YAML files and for "
        f"run --init on {init_root} ({init_walked} files)"
        + (f"; {errors} error records (the same in both)" if errors else "")
    )

    # function, unit, calls per batch, batch
    rows = [
        ("compute_tokens", "call", len(TOKEN_VALUES) * TOKEN_REPEATS, token_batch),
        (
            "check_python",
            "file",
            len(files["python"]),
            lambda m: checker_batch(m, "check_python", files["python"]),
        ),
        (
            "check_init",
            "file",
            len(files["init"]),
            lambda m: checker_batch(m, "check_init", files["init"]),
        ),
        (
            "check_yaml",
            "file",
            len(files["yaml"]),
            lambda m: checker_batch(m, "check_yaml", files["yaml"]),
        ),
        ("run --init", "walked file", RUN_REPEATS * init_walked, lambda m: run_batch(m, init_root)),
    ]
    print(
        f"CPU time per call or file, median of {rounds} interleaved rounds "
        "(C++: the native module, Python: bench/abstract_reference.py)"
    )
    print(
        f"{'function':<16}{'per':<13}{'batch':>7}{'C++ us':>10}{'Python us':>11}"
        f"{'C++/Python':>12}{'rounds range':>14}{'target':>8}  meets"
    )
    with loggers(), cached_yaml(documents):
        for name, unit, calls, batch in rows:
            if not calls:
                print(f"{name:<16}{unit:<13}{0:>7}  (nothing to time)")
                continue
            times = interleaved(batch, rounds)
            native, python = statistics.median(times["C++"]), statistics.median(times["Python"])
            ratio = native / python
            # The ratio within each round, to show how much the rounds scatter.
            each = [n / p for n, p in zip(times["C++"], times["Python"])]
            target = TARGETS[name]
            print(
                f"{name:<16}{unit:<13}{calls:>7}{native * 1e6 / calls:>10.2f}"
                f"{python * 1e6 / calls:>11.2f}{ratio:>12.2f}"
                f"{f'{min(each):.2f}-{max(each):.2f}':>14}{target:>8.2f}  "
                f"{'yes' if ratio <= target else 'NO'}"
            )
