"""What the ``vired`` command settles before NumPy is first imported.

NumPy's BLAS starts a pool of threads, one per core, as it is loaded, and
they spin for a while: the command does no linear algebra, and a short run
would spend several times its own CPU time on them (and a batch's workers as
many times again). The pool's size is read from the environment when the
library loads, so it is set here, from the package's first lines, only when
the process is the command (``vired`` or ``python -m vired_tools``), never
when a program imports the package as a library, and never over a value the
user set.

Until the command takes Ctrl-C and SIGTERM itself (see
``vired_tools.cli.signals``), either one ends it at once, quietly, with
the status a shell gives a process the signal stopped: nothing is written
before then, and an interrupt raised among the imports would print a
traceback.
"""

# The guard below takes the signals before anything else is imported: only
# modules the interpreter holds already (built in or frozen) come first.
import atexit
import os
import signal
import sys

SINGLE_THREADED = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def is_the_command() -> bool:
    argv = getattr(sys, "orig_argv", None)
    if argv is not None:
        # python -m vired_tools ...: the interpreter's own arguments.
        for k, word in enumerate(argv[1:-1], 1):
            if word == "-m":
                return bool(argv[k + 1].split(".")[0] == "vired_tools")
    elif sys.argv[:1] == ["-m"]:
        # Before 3.10, while the package of a -m module is imported.
        return True
    return bool(sys.argv) and os.path.basename(sys.argv[0]) == "vired"


def single_threaded_libraries() -> None:
    """The BLAS pools at one thread, unless the user chose a size."""
    for name in SINGLE_THREADED:
        os.environ.setdefault(name, "1")


def stop_while_starting(signum: int, frame: object) -> None:
    os._exit(128 + signum)


def stops_wait_at_exit() -> None:
    """Once the command is done (its status settled, its files in place),
    SIGINT and SIGTERM wait, and so are never delivered: the interpreter's
    shutdown gives the signals back their default action, and one coming
    then would end the process by the signal instead of its status."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})


if is_the_command():
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, stop_while_starting)
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, stop_while_starting)
    atexit.register(stops_wait_at_exit)
    if "numpy" not in sys.modules:
        single_threaded_libraries()
