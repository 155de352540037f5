"""The command-line runner behind ``tamsu.cli.utils.cmd``: runs a line through the shell,
returns its output, and leaves no process of the line running when it is interrupted."""

import contextlib
import locale
import logging
import os
import selectors
import signal
import subprocess
import threading
import time

from tamsu.cli.output import tell
from tamsu.cli.signals import STOPPING_SIGNALS, interrupted

logger = logging.getLogger(__name__)

# Seconds that the processes of a line get to end by themselves after a SIGINT that reached
# them too (this process being the terminal's foreground job) before they are sent SIGINT
# from here.
TERMINAL_INTERRUPT_GRACE = 5.0

# What the runner says on standard error when an interrupt makes it stop a line.
STOPPING_NOTICE = "tamsu: stopping; waiting for the running command to end"

# Seconds between two looks at processes that cannot be watched through a pidfd.
POLL_INTERVAL = 0.1

# Seconds that `ps` gets to list the processes where there is no /proc.
PS_TIMEOUT = 10


def error_line(stderr):
    """The line of ``stderr`` that tells why a command failed: the first that begins with
    ``error:`` or ``ERROR:`` (pip's own error line), else the last one that is not blank."""
    lines = [line.strip() for line in (stderr or "").splitlines() if line.strip()]
    for line in lines:
        if line.startswith(("error:", "ERROR:")):
            return line
    return lines[-1] if lines else ""


class CommandError(RuntimeError):
    """A command line that exited with a non-zero status."""

    def __init__(self, command, returncode, stdout, stderr):
        self.command = command
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.reason = error_line(stderr)
        detail = f": {self.reason}" if self.reason else ""
        super().__init__(f"command exited with status {returncode}: {command}{detail}")


def cmd(command_line, env=None):
    """Run ``command_line`` through the system shell and return its standard output.

    ``env`` replaces the environment when given. A non-zero exit status raises
    ``CommandError`` carrying the status and the standard error; the error's message
    names the command's own error line, and the whole standard error is logged at error
    level first (unless it is that one line).

    No process that the line starts outlives the call. When SIGINT, or SIGTERM or SIGHUP
    turned into an interrupt, comes while the line runs, the exception is held back and
    the runner says on standard error that it is stopping. It looks up every process that
    the line started (the shell and what it started, pip included: through /proc, else
    ``ps``) and sends each SIGINT, the signal pip expects from a user, or SIGTERM where the
    process ignores SIGINT (a background job of a script, or a line started after the
    command was interrupted), children before their parents, so that a shell that ends on
    it leaves behind nothing that has not had it; then it waits until they have all ended
    and closed the output pipes, reading the pipes meanwhile, and only then raises the
    interrupt, with the line's exit status as its ``returncode`` (0 when the line ran to
    its end all the same). When this process's group is the terminal's foreground group, a
    SIGINT (a Ctrl-C typed there, or a SIGINT sent from elsewhere) is taken for one that
    reached the line's processes too: those that take SIGINT get
    ``TERMINAL_INTERRUPT_GRACE`` seconds to end by themselves, so that pip is not
    interrupted a second time while it rolls back, before the runner sends SIGINT to those
    still running; those that ignore it get SIGTERM at once. Signals that come while the
    runner waits are not passed on and do not stop the waiting; the first interrupt is the
    one raised. The processes stay in this process's group, so that they can still ask on
    the terminal.

    Once the command has been interrupted (``signals.interrupted()``), what it still runs
    (putting back what it removed) must not be stopped by a Ctrl-C that is only the rest of
    the first: such a line starts with SIGINT ignored, which the terminal's Ctrl-C then
    does not reach, and a later interrupt that the front end lets through stops it with
    SIGTERM.
    """
    with _HeldInterrupts() as held:
        with _sigint_ignored_by_children() if held.interrupted else contextlib.nullcontext():
            proc = subprocess.Popen(
                command_line,
                shell=True,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                bufsize=0,
            )
        with proc.stdout, proc.stderr:
            stdout, stderr = _Line(proc, held).wait()
    if held.caught is not None:
        interrupt = held.caught[1]
        interrupt.returncode = proc.returncode
        raise interrupt
    stdout, stderr = _text(stdout), _text(stderr)
    if proc.returncode != 0:
        error = CommandError(command_line, proc.returncode, stdout, stderr)
        if stderr.strip() != error.reason:
            logger.error(stderr.rstrip("\n"))
        raise error
    return stdout


@contextlib.contextmanager
def _sigint_ignored_by_children():
    """Processes started in the block start with SIGINT ignored (and blocked, as this
    process holds it while they are made, so that none that comes meanwhile is lost)."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, handler)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def _text(data):
    """Output bytes as text, as a text-mode pipe reads them (locale encoding, universal
    newlines)."""
    text = data.decode(locale.getpreferredencoding(False))
    return text.replace("\r\n", "\n").replace("\r", "\n")


class _HeldInterrupts:
    """While a line runs in the main thread, the Python handlers of SIGINT, SIGTERM and
    SIGHUP are called from here: what a handler raises (``KeyboardInterrupt``, or the
    front end's subclass of it) the first time is kept in ``caught`` with the signal's
    number, and a byte on the pipe ``wake`` tells the runner, instead of the exception
    going off wherever the main thread happens to be; later ones are dropped. The
    handlers come back on leaving. Signals that are ignored or left at their default stay
    so."""

    def __init__(self):
        self.caught = None  # (signal number, exception) of the first interrupt
        self.interrupted = False
        self._previous = {}
        self._leaving = False
        self.wake, self._wake_write = os.pipe()
        os.set_blocking(self._wake_write, False)

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            # Whether the command that runs the line was interrupted already.
            self.interrupted = interrupted()
            for signum in STOPPING_SIGNALS:
                if callable(signal.getsignal(signum)):
                    self._previous[signum] = signal.signal(signum, self._hold)
        return self

    def _hold(self, signum, frame):
        if self._leaving:
            # Once the line has ended, a signal acts as it did before the line began (this
            # handler may still be in place when another signal cut its removal short).
            return self._previous[signum](signum, frame)
        try:
            self._previous[signum](signum, frame)
        except BaseException as exception:  # noqa: BLE001 (whatever it raises is held)
            if self.caught is None:
                self.caught = (signum, exception)
            with contextlib.suppress(BlockingIOError):
                os.write(self._wake_write, b"\0")

    def __exit__(self, *exc_info):
        self._leaving = True
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        os.close(self.wake)
        os.close(self._wake_write)


class _Line:
    """A running command line: its output, and the processes whose end is awaited.

    Processes are watched through pidfds where the system has them (Linux 5.3 and later:
    a pidfd becomes readable when its process ends, whoever its parent is by then, and it
    keeps naming that process when its number is taken again); elsewhere they are looked
    at every ``POLL_INTERVAL`` seconds once the output pipes are closed or an interrupt
    came. Nothing is looked at in between: the selector sleeps until output, a process's
    end, a held signal or the end of a grace period wakes it.
    """

    def __init__(self, proc, held):
        self.proc = proc
        self.held = held
        self.output = {proc.stdout.fileno(): [], proc.stderr.fileno(): []}
        self.open_pipes = set(self.output)
        self.running = {}  # pid -> pidfd, or None where there is none
        self.stopping = False
        self.forward_at = None  # when to send SIGINT, during a grace period
        self.terminated = set()  # the processes sent SIGTERM
        self.selector = selectors.DefaultSelector()
        for fd in self.output:
            self.selector.register(fd, selectors.EVENT_READ)
        self.selector.register(held.wake, selectors.EVENT_READ)
        self._watch(proc.pid)

    def wait(self):
        """Wait until the output pipes are closed and every awaited process has ended;
        return what the line wrote on standard output and standard error (bytes)."""
        try:
            while self.open_pipes or self.running:
                for key, _ in self.selector.select(self._timeout()):
                    self._read(key)
                for pid, pidfd in list(self.running.items()):
                    if pidfd is None and self._ended(pid):
                        self._forget(pid)
                if self.held.caught is not None and not self.stopping:
                    self._stop()
                if self.forward_at is not None and time.monotonic() >= self.forward_at:
                    self._forward()
            self.proc.wait()
        finally:
            self.selector.close()
            for pidfd in self.running.values():
                if pidfd is not None:
                    os.close(pidfd)
        return tuple(
            b"".join(self.output[pipe.fileno()]) for pipe in (self.proc.stdout, self.proc.stderr)
        )

    def _timeout(self):
        timeouts = []
        if self.forward_at is not None:
            timeouts.append(max(0.0, self.forward_at - time.monotonic()))
        polled = None in self.running.values()
        if polled and (self.stopping or not self.open_pipes):
            timeouts.append(POLL_INTERVAL)
        return min(timeouts, default=None)

    def _read(self, key):
        if key.fd == self.held.wake:
            os.read(key.fd, 64)
        elif key.fd in self.output:
            data = os.read(key.fd, 65536)
            if data:
                self.output[key.fd].append(data)
            else:
                self.selector.unregister(key.fd)
                self.open_pipes.discard(key.fd)
        else:  # a pidfd: its process has ended
            self._forget(key.data)

    def _watch(self, pid):
        if pid in self.running:
            return
        try:
            pidfd = os.pidfd_open(pid)
        except ProcessLookupError:
            return  # already gone
        except (AttributeError, OSError):
            pidfd = None
        else:
            self.selector.register(pidfd, selectors.EVENT_READ, pid)
        self.running[pid] = pidfd

    def _forget(self, pid):
        pidfd = self.running.pop(pid)
        if pidfd is not None:
            self.selector.unregister(pidfd)
            os.close(pidfd)
        if pid == self.proc.pid:
            self.proc.poll()  # reaped here, so that it is never signalled once gone

    def _ended(self, pid):
        if pid == self.proc.pid:
            return self.proc.poll() is not None
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        except PermissionError:
            pass
        return False

    def _stop(self):
        """The first interrupt came: from now on every process of the line is awaited."""
        self.stopping = True
        tell(STOPPING_NOTICE)
        # Looked up at once, while the shell still stands above the processes it started:
        # one that the shell leaves behind when it ends is still known, and awaited. (One
        # that a Ctrl-C on the terminal left behind before this look is awaited through
        # the output pipes it holds.)
        for pid in _process_tree([self.proc.pid]):
            self._watch(pid)
        if self.held.caught[0] == signal.SIGINT and _terminal_foreground():
            # The SIGINT reached the processes that take it; those that ignore it are
            # stopped at once.
            self._forward(sigint=False)
            self.forward_at = time.monotonic() + TERMINAL_INTERRUPT_GRACE
        else:
            self._forward()

    def _forward(self, sigint=True):
        """Pass the interrupt on to every process of the line that is still running, also
        those it started since it was looked up last, children before their parents (a
        shell that ends on the signal leaves nothing behind that has not had it): SIGTERM,
        once, to those that ignore SIGINT; SIGINT to the others, unless ``sigint`` is false."""
        if sigint:
            self.forward_at = None
        tree = _process_tree(list(self.running))
        for pid in tree:
            self._watch(pid)
        for pid in reversed(tree):
            if pid not in self.running:
                continue  # ended meanwhile
            if _ignores_sigint(pid):
                if pid in self.terminated:
                    continue
                self.terminated.add(pid)
                self._send(pid, signal.SIGTERM)
            elif sigint:
                self._send(pid, signal.SIGINT)

    def _send(self, pid, signum):
        if pid == self.proc.pid:
            self.proc.send_signal(signum)  # does nothing once it is reaped
            return
        pidfd = self.running[pid]
        with contextlib.suppress(ProcessLookupError, PermissionError):
            if pidfd is not None:
                signal.pidfd_send_signal(pidfd, signum)
            else:
                os.kill(pid, signum)


def _ignores_sigint(pid):
    """Whether process ``pid`` ignores or blocks SIGINT, as /proc tells; false where it
    does not tell."""
    try:
        with open(f"/proc/{pid}/status", "rb") as file:
            status = file.read()
    except OSError:
        return False
    bit = 1 << (signal.SIGINT - 1)
    for line in status.splitlines():
        name, _, mask = line.partition(b":")
        if name in (b"SigIgn", b"SigBlk") and int(mask, 16) & bit:
            return True
    return False


def _terminal_foreground():
    """Whether this process's group is the foreground group of its controlling terminal:
    then a Ctrl-C typed there reached every process of the group."""
    try:
        fd = os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY)
    except OSError:
        return False  # no controlling terminal
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        return False
    finally:
        os.close(fd)


def _process_tree(roots):
    """``roots`` and every running process descended from them, each after its parent."""
    children = {}
    for pid, parent in _parents().items():
        children.setdefault(parent, []).append(pid)
    found, queue = [], list(roots)
    while queue:
        pid = queue.pop(0)
        if pid not in found:
            found.append(pid)
            queue.extend(children.get(pid, ()))
    return found


def _parents():
    """The parent of every process, ``{pid: parent pid}``: read from /proc, or from ``ps``
    where there is no /proc; empty when neither tells (then only the line's shell is sent
    the interrupt)."""
    parents = {}
    try:
        names = os.listdir("/proc")
    except OSError:
        names = []
    if "self" in names:
        for name in names:
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat", "rb") as file:
                    stat = file.read()
            except OSError:
                continue  # ended meanwhile
            # After the command name, which may hold blanks and parentheses: state, parent.
            parents[int(name)] = int(stat.rsplit(b")", 1)[1].split()[1])
        return parents
    try:
        listing = subprocess.run(
            ["ps", "-A", "-o", "pid=", "-o", "ppid="],
            check=False,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=PS_TIMEOUT,
        ).stdout
    except (OSError, subprocess.TimeoutExpired):
        return parents
    for line in listing.splitlines():
        words = line.split()
        if len(words) == 2 and all(word.isdigit() for word in words):
            parents[int(words[0])] = int(words[1])
    return parents
