"""The ``vired`` command: MFCCs of one recording, or of many with ``vired batch``."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import List, Optional, Sequence

from vired_tools.cli.analysis import shown_name
from vired_tools.cli.batch import batch
from vired_tools.cli.completion import CompletionAction
from vired_tools.cli.errors import CliError, UsageError, report
from vired_tools.cli.features import (
    add_feature_options,
    add_high_rate_option,
    analyser,
    feature_choice,
)
from vired_tools.cli.output import (
    FORMATS,
    STANDARD_OUTPUT,
    output_format,
    output_name,
    write_mfccs,
    write_to_standard_output,
)
from vired_tools.cli.params import (
    add_analysis_options,
    analysis_options,
    channel_choice,
    whole_number,
)
from vired_tools.cli.parser import Parser
from vired_tools.cli.plot import (
    check_plot_format,
    plot_mfccs,
    require_matplotlib,
    waveform_envelope,
)
from vired_tools.cli.signals import exit_status, terminate_as_interrupt
from vired_tools.cli.training import add_training_options, library_versions, training_options
from vired_tools.options import engine_threads
from vired_tools.writers import check_holds

EXIT_STATUSES = """\
exit status:
  0  the coefficients were written
  1  the file could not be analysed (missing, not audio, an unknown encoding, ...)
  2  a usage error: a bad option, or parameters that do not fit the file
"""


def note(message: str) -> None:
    print(f"vired: {message}", file=sys.stderr)


def _parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="vired",
        short_usage="vired [OPTIONS] FILE  (or: vired batch [OPTIONS] INPUT... -o OUTDIR)",
        description="Compute the mel-frequency cepstral coefficients (MFCCs) of a\n"
        "recording: one row of coefficients per analysis frame, written\n"
        "beside the file as FILE.mfcc.npy (FILE.fbank.npy, and so on, for\n"
        "other --features). WAVE (any encoding libsndfile\n"
        "reads, RF64, W64), FLAC, Ogg Vorbis, Opus, MP3, AIFF and CAF are\n"
        "read, told by their content. For a folder of recordings, see\n"
        "'vired batch --help'.",
        epilog=EXIT_STATUSES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "file",
        metavar="FILE",
        help="The recording: mono, or several channels with --channel "
        "or --mix; '-' reads it from standard input (whole, into "
        "memory), e.g. ffmpeg -i talk.mp3 -f wav - | vired - -o "
        "talk.npy.",
    )
    parser.add_argument(
        "-o",
        "--output",
        type=Path,
        metavar="OUT",
        help="Where to write the coefficients, in the format its suffix "
        "names: .npy, .csv or .txt (default: FILE.mfcc.npy beside "
        "the input, FILE.FEATURES.npy for other --features; required with '-'). "
        "'-o -' writes them to standard output, as npy unless --format says otherwise.",
    )
    parser.add_argument(
        "--format",
        choices=FORMATS,
        help="The format of standard output with '-o -' (default: npy); for a file, "
        "its suffix names the format, and a --format that differs is refused.",
    )
    parser.add_argument(
        "--plot",
        type=Path,
        metavar="OUT.png",
        help="Also draw the coefficients over time into this PNG image "
        "(needs the [plot] extra: matplotlib).",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="Print what was done as one JSON object on standard output "
        "instead of the line for people.",
    )
    parser.add_argument(
        "--threads",
        type=whole_number(1),
        metavar="N",
        help="Compute the file's frames on at most N threads (bit for bit one thread's "
        "result; default: VIRED_NUM_THREADS, else the cores this process may use, for "
        "a recording long enough to gain, about 80 s and more).",
    )
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="Print nothing but errors and warnings."
    )
    parser.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="Also say how a file was read when the engine's own reader did not read it "
        "(decoded by libsndfile, mixed, resampled).",
    )
    parser.add_argument(
        "--completion",
        action=CompletionAction,
        help="Print the shell completion script for SHELL (bash, zsh or fish), and exit: "
        "e.g. source <(vired --completion bash).",
    )
    parser.add_argument(
        "--version",
        action="version",
        version=library_versions(),
        help="Print the versions of vired, NumPy, libsndfile and soxr, and exit.",
    )
    add_analysis_options(parser)
    add_high_rate_option(parser)
    add_feature_options(parser)
    add_training_options(parser)
    return parser


def analyse_one(argv: Sequence[str]) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    with engine_threads(args.threads):
        return _analyse_parsed(parser, args)


def _analyse_parsed(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    source = Path(args.file)
    if args.file == "-" and args.output is None:
        parser.error("reading standard input ('-') needs -o OUT: there is no file to write beside")
    to_stdout = args.output is not None and str(args.output) == STANDARD_OUTPUT
    if to_stdout and args.json:
        parser.error("--json and -o - would both write to standard output: give -o OUT")
    if args.quiet and args.verbose:
        parser.error("-q and -v ask for opposite things: give one")
    try:
        if args.file == "-" and sys.stdin is None:
            raise UsageError(
                "standard input is closed: there is nothing to read from '-'",
                ["Pipe the recording in, e.g. ffmpeg -i talk.mp3 -f wav - | vired - -o talk.npy"],
            )
        if source.is_dir():
            raise UsageError(
                f"{args.file}: is a folder, not a file",
                [f"For the files in it, run: vired batch {args.file} -o OUTDIR"],
            )
        output = (
            args.output
            if args.output is not None
            else source.with_name(output_name(source, features=args.features))
        )
        fmt = (args.format or "npy") if to_stdout else output_format(output)
        if args.format is not None and fmt != args.format:
            raise UsageError(
                f"{output}: the suffix says {fmt}, --format says {args.format}",
                [
                    "--format names the format of standard output (-o -); for a file, its suffix does."
                ],
            )
        if to_stdout and sys.stdout is None:
            raise UsageError("standard output is closed: there is nowhere to write '-o -'")
        if to_stdout and fmt == "npy" and sys.stdout.isatty():
            raise UsageError(
                "will not write binary npy to a terminal",
                ["Pipe it to a program or a file, or give --format csv or txt."],
            )
        for target in (None if to_stdout else output, args.plot):
            if target is not None and not target.parent.is_dir():
                raise UsageError(f"{target}: the folder {target.parent} does not exist")
        if args.plot is not None:
            require_matplotlib()
            check_plot_format(args.plot)
        training = training_options(args)
        tell = note if args.verbose else None
        options = analysis_options(args)
        chosen = feature_choice(args, options)
        kind = chosen.record
        # Refused before any work: a format that cannot hold the kind's arrays.
        try:
            check_holds(fmt, kind.ndim, f"--features {kind.name}")
        except ValueError as e:
            raise UsageError(str(e)) from None
        compute = analyser(chosen, allow_high_rate=args.allow_high_rate)
        result = compute(args.file, options, channel_choice(args), tell, note)
        features = training.apply(result.features)
        if to_stdout:
            write_to_standard_output(features, fmt)
        else:
            write_mfccs(features, output, fmt)
        frames, coefficients = kind.recorded(features.shape)
        shown = shown_name(args.file)
        if args.plot is not None:
            title = "standard input" if args.file == "-" else source.name
            choice = channel_choice(args)
            envelope = (
                None
                if args.file == "-"
                else waveform_envelope(args.file, choice.channel, choice.mix)
            )
            plot_mfccs(
                kind.as_frames(result.features),
                result.frame_shift_seconds,
                args.plot,
                title,
                params=result.params,
                sample_rate=result.sample_rate,
                waveform=envelope,
                waveform_note=""
                if envelope is not None
                else "waveform not drawn: the input is read once (standard input) "
                "or its length is unknown",
                kind=kind.name,
                postprocessing=training.describe(),
            )
        if args.json:
            print(
                json.dumps(
                    {
                        "input": shown,
                        "output": str(output),
                        "frames": frames,
                        "coefficients": coefficients,
                        "duration": result.duration,
                        "sample_rate": result.sample_rate,
                        "seconds": result.seconds,
                        "road": result.road,
                        "plot": None if args.plot is None else str(args.plot),
                        "params": result.params._asdict(),
                        **training.as_dict(),
                    }
                )
            )
        elif not args.quiet:
            # Beside coefficients on standard output, the line goes to standard error.
            said = sys.stderr if to_stdout else sys.stdout
            columns = kind.column_words
            print(
                f"{shown}: {frames} {kind.row_words} x {coefficients} {columns}, "
                f"{result.duration:.3f} s at {result.sample_rate} Hz, "
                f"in {result.seconds * 1000:.1f} ms -> "
                f"{'standard output' if to_stdout else output}",
                file=said,
            )
            if args.plot is not None:
                print(f"{shown}: picture -> {args.plot}", file=said)
    except CliError as e:
        return report("vired", e)
    except BrokenPipeError:
        return report(
            "vired", CliError("standard output: closed by its reader before all was written")
        )
    except OSError as e:
        # A disk that is full or a folder that cannot be written to.
        return report(
            "vired", CliError(f"{e.filename or shown_name(args.file)}: {e.strerror or e}")
        )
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
