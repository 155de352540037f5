"""Benchmark of `tamsu migrate abstract` on a synthetic repository.

Generates a tree of nested token packages (`__init__.py` files declaring tokens or
packages), Python test scripts and YAML testbeds, then runs the command on it once per kind
of file (`--init`, `--yaml`, `--python`) with the default thread limit and with
`--threads 1000`. Each run happens in a fresh interpreter, which reports its wall time, its
CPU time (all threads) and its peak resident memory.

Then, per function, compares the native module with its plain-Python rendition
(`abstract_functions.py` against `abstract_reference.py`): CPU time per call or per file
and the ratio C++ / Python from interleaved rounds, next to the ratio each must reach.

    python bench/abstract.py                      # quick: a few seconds
    python bench/abstract.py --functions-only     # the per-function table alone
    python bench/abstract.py --python-files 20000 --lines 400 --keep /tmp/tree
"""

import argparse
import json
import logging
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

KINDS = {"init": "__init__.py", "yaml": "YAML", "python": "Python"}

OS_NAMES = ["corvex", "dalmir", "nimbra", "tesk", "ostrel", "linux", "Corvex", "legacyos"]
PLATFORMS = ["arvon", "brenta", "calix", "dunmore", "strata", "Arvon", "simcorv", "nowhere"]
MODELS = ["a100", "a200", "b300", "b350", "c400", "d500", "veka1", "kx9alpha", "m999"]
PIDS = ["ARV-1001", "ARV-2001", "BRN-3002", "CLX-4002", "DUN-5001", "STR-6002", "XXX-0000"]
VALUES = OS_NAMES + PLATFORMS + MODELS + PIDS + ["velkar", "velkarx", "veka"]

FILLER = [
    "import logging",
    "from mirel.abstract import Lookup",
    "log = logging.getLogger(__name__)",
    "",
    "class TestConnectivity:",
    "    def setup(self, testbed):",
    "        self.device = testbed.devices['uut']",
    "        self.device.connect(log_stdout=False)",
    "    # verify the links come up before the traffic starts",
    "    def test_links(self, steps):",
    "        for intf in self.device.interfaces:",
    "            assert intf.oper_status == 'up', f'{intf.name} is down'",
    "        return {'result': True, 'count': len(self.device.interfaces)}",
]


def python_line(rng):
    roll = rng.random()
    if roll < 0.03:
        return f"        if self.device.platform == {rng.choice(VALUES)!r}:"
    if roll < 0.04:
        return f"    platform = {rng.choice(['args.platform', 'None', 'True', 'get()'])}"
    if roll < 0.045:
        return f"        if self.device.os == {rng.choice(['velkar', 'Velkar', 'tesk'])!r}:"
    return rng.choice(FILLER)


def testbed(rng, n):
    out = [f"testbed:\n  name: tb{n}\n", "groups:\n"]
    for g in range(rng.randint(1, 3)):
        platforms = ", ".join(rng.choice(VALUES) for _ in range(rng.randint(1, 3)))
        out.append(f"  group{g}:\n    platforms: [{platforms}]\n")
    out.append("devices:\n")
    for d in range(rng.randint(2, 8)):
        out.append(
            f"  dev{d}:\n    os: {rng.choice(OS_NAMES)}\n    platform: {rng.choice(VALUES)}\n"
            f"    model: {rng.choice(MODELS)}\n    connections:\n      cli:\n"
            f"        protocol: ssh\n        ip: 10.0.{n % 250}.{d}\n"
        )
    return "".join(out)


def generate(root, python_files, yaml_files, packages, lines, seed):
    """Writes the tree; returns the number of files of each kind."""
    rng = random.Random(seed)
    package_dirs = []
    for _ in range(packages):
        # os / platform / model / pid nesting, cut off at a random depth
        parts = [rng.choice(OS_NAMES), rng.choice(PLATFORMS), rng.choice(MODELS), rng.choice(PIDS)]
        path = os.path.join(root, "tests", *parts[: rng.randint(1, 4)])
        package_dirs.append(path)
    for path in package_dirs:
        os.makedirs(path, exist_ok=True)
        walk = path
        while walk != os.path.join(root, "tests"):
            init = os.path.join(walk, "__init__.py")
            if not os.path.exists(init):
                call = rng.choice(["declare_token", "declare_token", "declare_package", "print"])
                with open(init, "w") as f:
                    f.write(f"from mirel.abstract import {call}\n{call}(__name__)\n")
            walk = os.path.dirname(walk)
    for n in range(python_files):
        path = os.path.join(rng.choice(package_dirs), f"test_{n}.py")
        with open(path, "w") as f:
            f.write("\n".join(python_line(rng) for _ in range(lines)) + "\n")
    os.makedirs(os.path.join(root, "testbeds"), exist_ok=True)
    for n in range(yaml_files):
        with open(os.path.join(root, "testbeds", f"tb{n}.yaml"), "w") as f:
            f.write(testbed(rng, n))
    counts = dict.fromkeys(KINDS, 0)
    for _, _, files in os.walk(root):
        for name in files:
            kind = (
                "init" if name == "__init__.py" else "yaml" if name.endswith(".yaml") else "python"
            )
            counts[kind] += 1
    return counts


def child(kind, threads, root):
    """One measured run in this interpreter; prints its figures as JSON."""
    from tamsu.cli.commands.migrate import abstract

    logger = logging.getLogger(abstract.__name__)
    logger.propagate = False
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger.addHandler(handler)
    abstract.read_tokens()  # once per process; not part of the per-file cost
    command = abstract.MigrateAbstractCommand()
    argv = [root, f"--{kind}"] + ([] if threads == "default" else ["--threads", threads])
    args = command.parser.parse_args(argv)
    wall, cpu = time.perf_counter(), time.process_time()
    command.run(args)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    advice = sum(1 for r in records if r.levelno == logging.WARNING)
    errors = sum(1 for r in records if r.levelno == logging.ERROR)
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(
        json.dumps({"wall": wall, "cpu": cpu, "advice": advice, "errors": errors, "peak": peak_kib})
    )


def whole_runs(root, counts):
    """Each kind of file, with the default thread limit and with 1000, in fresh interpreters."""
    print(
        f"{'kind':<12}{'threads':>8}{'files':>8}{'files/s':>10}{'CPU us/file':>13}"
        f"{'advice':>8}{'errors':>8}{'peak MiB':>10}"
    )
    for kind, label in KINDS.items():
        for threads in ("default", "1000"):
            out = subprocess.run(
                [sys.executable, __file__, "--child", kind, threads, root],
                capture_output=True,
                text=True,
                check=False,
            )
            if out.returncode != 0:
                # What the child said is the reason; a traceback of this process would hide it.
                sys.stderr.write(out.stderr)
                sys.exit(
                    f"bench/abstract.py: the {label} run with threads {threads} "
                    f"failed with status {out.returncode}"
                )
            fig = json.loads(out.stdout.splitlines()[-1])
            files = counts[kind]
            rate = files / fig["wall"] if fig["wall"] else float("inf")
            cpu_us = fig["cpu"] * 1e6 / files if files else 0.0
            print(
                f"{label:<12}{threads:>8}{files:>8}{rate:>10.0f}{cpu_us:>13.0f}"
                f"{fig['advice']:>8}{fig['errors']:>8}{fig['peak'] / 1024:>10.1f}"
            )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python-files", type=int, default=3000)
    parser.add_argument("--yaml-files", type=int, default=400)
    parser.add_argument("--packages", type=int, default=300, help="leaf token packages")
    parser.add_argument("--lines", type=int, default=120, help="lines per Python file")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", metavar="DIR", help="generate into DIR and keep it")
    parser.add_argument(
        "--functions-only", action="store_true", help="only the per-function comparison"
    )
    parser.add_argument(
        "--rounds", type=int, default=7, help="interleaved rounds of the per-function comparison"
    )
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        child(*opts.child)
        return

    root = opts.keep or tempfile.mkdtemp(prefix="abstract-bench-")
    # The same packages and __init__.py files without the other files, for run --init.
    init_root = tempfile.mkdtemp(prefix="abstract-bench-init-")
    try:
        start = time.perf_counter()
        counts = generate(
            root, opts.python_files, opts.yaml_files, opts.packages, opts.lines, opts.seed
        )
        generate(init_root, 0, 0, opts.packages, opts.lines, opts.seed)
        print(
            f"tree {root}: {counts['init']} __init__.py, {counts['python']} Python "
            f"({opts.lines} lines each), {counts['yaml']} YAML files; "
            f"generated in {time.perf_counter() - start:.1f} s"
        )
        if not opts.functions_only:
            whole_runs(root, counts)
            print()
        import abstract_functions

        abstract_functions.main(root, init_root, opts.rounds)
    finally:
        shutil.rmtree(init_root, ignore_errors=True)
        if not opts.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
