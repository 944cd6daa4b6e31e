"""The ``vired`` command: MFCCs of one WAVE file, or of many with ``vired batch``."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import List, Optional, Sequence

from vired_tools.cli.analysis import analyse
from vired_tools.cli.batch import batch
from vired_tools.cli.errors import CliError, UsageError, report
from vired_tools.cli.output import output_format, output_name, write_mfccs
from vired_tools.cli.params import add_analysis_options, analysis_options, channel_choice
from vired_tools.cli.plot import check_plot_format, plot_mfccs, require_matplotlib
from vired_tools.cli.signals import exit_status, terminate_as_interrupt

EXIT_STATUSES = """\
exit status:
  0  the coefficients were written
  1  the file could not be analysed (missing, not a WAVE file, not PCM, ...)
  2  a usage error: a bad option, or parameters that do not fit the file
"""


def note(message: str) -> None:
    print(f"vired: {message}", file=sys.stderr)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vired",
        description="Compute the mel-frequency cepstral coefficients (MFCCs) of a WAVE\n"
                    "file: one row of coefficients per analysis frame, written beside\n"
                    "the file as FILE.mfcc.npy. For a folder of recordings, see\n"
                    "'vired batch --help'.",
        epilog=EXIT_STATUSES,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", metavar="FILE.wav",
                        help="The WAVE file: PCM, 8 to 32 bits per sample; mono, or "
                             "several channels with --channel or --mix.")
    parser.add_argument("-o", "--output", type=Path, metavar="OUT",
                        help="Where to write the coefficients, in the format its suffix "
                             "names: .npy, .csv or .txt (default: FILE.mfcc.npy beside "
                             "the input).")
    parser.add_argument("--plot", type=Path, metavar="OUT.png",
                        help="Also draw the coefficients over time into this PNG image "
                             "(needs the [plot] extra: matplotlib).")
    add_analysis_options(parser)
    return parser


def analyse_one(argv: Sequence[str]) -> int:
    args = _parser().parse_args(argv)
    source = Path(args.file)
    try:
        if source.is_dir():
            raise UsageError(f"{args.file}: is a folder, not a file",
                             [f"For the files in it, run: vired batch {args.file} -o OUTDIR"])
        output = args.output if args.output is not None else source.with_name(output_name(source))
        fmt = output_format(output)
        for target in (output, args.plot):
            if target is not None and not target.parent.is_dir():
                raise UsageError(f"{target}: the folder {target.parent} does not exist")
        if args.plot is not None:
            require_matplotlib()
            check_plot_format(args.plot)
        result = analyse(args.file, analysis_options(args), channel_choice(args), note=note)
        write_mfccs(result.mfccs, output, fmt)
        frames, coefficients = result.mfccs.shape
        print(f"{args.file}: {frames} frames x {coefficients} coefficients, "
              f"{result.duration:.3f} s at {result.sample_rate} Hz, "
              f"in {result.seconds * 1000:.1f} ms -> {output}")
        if args.plot is not None:
            plot_mfccs(result.mfccs, result.frame_shift_seconds, args.plot, source.name)
            print(f"{args.file}: picture -> {args.plot}")
    except CliError as e:
        return report("vired", e)
    except OSError as e:
        # A disk that is full or a folder that cannot be written to.
        return report("vired", CliError(f"{e.filename or args.file}: {e.strerror or e}"))
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    arguments = sys.argv[1:] if argv is None else argv
    try:
        with terminate_as_interrupt():
            if arguments and arguments[0] == "batch":
                return batch(arguments[1:])
            return analyse_one(arguments)
    except KeyboardInterrupt as e:
        print("vired: interrupted", file=sys.stderr)
        return exit_status(e)
