"""Signal dispositions for the processes that the tests start and send signals to."""

import signal

# The signals that tests send, which the suite itself may have inherited ignored (started by
# `nohup`, or as a background job of a script).
SENT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def default_signals():
    """For Popen's ``preexec_fn``: the new process starts with the signals that tests send
    at their defaults, whatever this process inherited."""
    for signum in SENT_SIGNALS:
        signal.signal(signum, signal.SIG_DFL)
