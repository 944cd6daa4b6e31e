"""What the ``vired`` command settles before NumPy is first imported.

NumPy's BLAS starts a pool of threads, one per core, as it is loaded, and
they spin for a while: the command does no linear algebra, and a short run
would spend several times its own CPU time on them (and a batch's workers as
many times again). The pool's size is read from the environment when the
library loads, so it is set here, from the package's first lines, only when
the process is the command (``vired`` or ``python -m vired_tools``), never
when a program imports the package as a library, and never over a value the
user set.
"""

import os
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


if "numpy" not in sys.modules and is_the_command():
    single_threaded_libraries()
