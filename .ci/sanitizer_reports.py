"""Counts the sanitizer reports that a test run left in a log folder.

    python3 .ci/sanitizer_reports.py LOG_FOLDER MODULE_FILE

Every AddressSanitizer or UndefinedBehaviorSanitizer error counts. Of the
leak reports (LeakSanitizer runs at each process's exit), only the leaked
blocks allocated from the module's own code count: those whose allocation
stack has a frame in the module file or in its sources under src/. The
interpreter, NumPy, pytest and the tools the tests start keep objects alive
until exit by design; they are listed as ignored, not hidden. Prints the
figures and every counted report; exits 1 when any counts.
"""

import re
import sys
from pathlib import Path

SOURCES = re.compile(r"/src/(vired|cwave|cint|fault)/")
ERROR = re.compile(
    r"ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer)|runtime error:|CHECK failed"
)


def main(folder, module):
    module_name = Path(module).name
    errors, leaks, ignored, notes = [], [], 0, 0
    for log in sorted(Path(folder).glob("*")):
        text = log.read_text(errors="replace")
        if "ERROR: LeakSanitizer" not in text:
            if ERROR.search(text):
                errors.append((log.name, text))
            elif text.strip():
                notes += 1  # a warning, printed below
                print(f"---- {log.name} (not an error)\n{text[:2000]}")
            continue
        # One record per "Direct leak" / "Indirect leak" paragraph.
        for record in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
            if not re.match(r"(Direct|Indirect) leak of ", record):
                continue
            frames = [line for line in record.splitlines() if re.match(r"\s*#\d+ ", line)]
            if any(module_name in f or SOURCES.search(f) for f in frames[1:]):
                leaks.append((log.name, record.strip()))
            else:
                ignored += 1
    print(f"sanitizer errors: {len(errors)}")
    print(f"leaks from the module's own allocations: {len(leaks)}")
    print(f"leak records of the interpreter and other libraries, ignored: {ignored}")
    print(f"other sanitizer messages (warnings): {notes}")
    for name, text in errors + leaks:
        print(f"---- {name}\n{text[:4000]}")
    return 1 if errors or leaks else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
