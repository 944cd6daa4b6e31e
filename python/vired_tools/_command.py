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

import os
import signal
import sys
from types import FrameType
from typing import Optional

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


def stop_while_starting(signum: int, frame: Optional[FrameType]) -> None:
    os._exit(128 + signum)


if is_the_command():
    if "numpy" not in sys.modules:
        single_threaded_libraries()
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, stop_while_starting)
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, stop_while_starting)
