"""Stand-in for the framework's command-line utilities (``tamsu.cli.utils``): the entry
points that the modules call."""

import contextlib
import sys

from tamsu.cli.runner import CommandError, cmd

__all__ = ["CommandError", "cmd", "format_table", "yes_or_no"]

_ANSWERS = {"y": True, "yes": True, "n": False, "no": False}


def yes_or_no(question, default="no"):
    """Ask a yes/no question on the terminal.

    Without a terminal nothing is read: the question and the reason are written on
    standard error and ``default`` is the answer. An interrupt while the question waits
    ends the question's line first, so that what reports it starts on a line of its own.
    """
    if default not in (None, "yes", "no"):
        raise ValueError(f"invalid default answer: {default!r}")
    fallback = default == "yes"
    prompt = {"yes": " [Y/n] ", "no": " [y/N] ", None: " [y/n] "}[default]
    stdin = sys.stdin
    if stdin is None or not stdin.isatty():
        # Say why nothing is asked, so that a script can tell why the command stopped.
        answer = "yes" if fallback else "no"
        print(question + prompt.rstrip(), file=sys.stderr)
        print(
            f"No terminal to answer on, so the answer is {answer}; --yes confirms without asking.",
            file=sys.stderr,
        )
        return fallback
    while True:
        try:
            reply = input(question + prompt).strip().lower()
        except EOFError:
            return fallback
        except KeyboardInterrupt:
            with contextlib.suppress(OSError):  # a terminal that is gone takes nothing
                print(flush=True)
            raise
        if not reply and default is not None:
            return fallback
        if reply in _ANSWERS:
            return _ANSWERS[reply]
        print("Please answer yes or no.")


def format_table(rows, header):
    """Render ``rows`` under ``header`` as aligned text lines."""
    header = [str(cell) for cell in header]
    rows = [[str(cell) for cell in row] for row in rows]
    widths = [len(cell) for cell in header]
    for row in rows:
        for i, cell in enumerate(row):
            if i < len(widths):
                widths[i] = max(widths[i], len(cell))
            else:
                widths.append(len(cell))

    def line(cells):
        return "  ".join(cell.ljust(width) for cell, width in zip(cells, widths)).rstrip()

    return [line(header), line(["-" * width for width in widths])] + [line(row) for row in rows]
