"""``vired batch`` over a Kaldi data directory: ``--run-pipes`` (command
entries of a wav.scp), ``--segments`` (utterances cut from recordings) and
``--cmvn-stats`` (cmvn.ark/cmvn.scp per speaker of ``--utt2spk``).
(``utt2num_frames`` and ``utt2dur`` go beside every Kaldi archive's
feats.scp: ``batch_archive``.)

Commands and segments are resolved before the run: each recording is had
once (its command run, or its file read), cut into its utterances, and each
utterance is staged as a WAVE file of the recording's own samples (16-bit
PCM stays 16-bit; float or other formats as doubles) in a temporary folder,
which the run's jobs read like any input and which is removed at the end.
A recording that cannot be had fails its utterances, with the reason, and
the others go on. The statistics are taken after the run from the features
written.
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np

from vired_tools import kaldi_data
from vired_tools.cli.batch_jobs import Outcome
from vired_tools.cli.errors import CliError, UsageError
from vired_tools.cli.resume import Resume


def add_data_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--run-pipes",
        action="store_true",
        help="Run the command entries of a --scp ('key sox a.sph -t wav - |') "
        "through the shell, as Kaldi does, and read their output (WAVE, or "
        "any format libsndfile reads); refused without this flag, as they "
        "are commands run as written.",
    )
    parser.add_argument(
        "--segments",
        metavar="FILE",
        help="A Kaldi segments file ('utterance recording start end', seconds, "
        "end -1 for the recording's end) cutting the recordings of --scp into "
        "utterances, as extract-segments does; outputs are keyed by utterance.",
    )
    parser.add_argument(
        "--cmvn-stats",
        action="store_true",
        help="Also write OUTDIR/cmvn.ark and cmvn.scp, compute-cmvn-stats' "
        "statistics per speaker of --utt2spk (per utterance without it), "
        "from the features written (with --format ark or npy).",
    )


# Kaldi's tools keep integer PCM of these widths; staged files keep it too.
_INTEGER = {"PCM_S8": 16, "PCM_U8": 16, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}


def _stage(path: str, utt: kaldi_data.Utterance) -> None:
    """Write the utterance's samples so that reading the file gives the
    same doubles: integer PCM as the integers it holds (so that no scaling
    of libsndfile's between doubles and integers decides the bits), others
    as doubles."""
    import soundfile  # type: ignore[import-untyped]

    bits = _INTEGER.get(utt.subtype)
    if bits == 16:
        data: Any = np.rint(utt.samples * 32768.0).astype(np.int16)
        subtype = "PCM_16"
    elif bits is not None:
        data = np.rint(utt.samples * 2147483648.0).astype(np.int32)
        subtype = utt.subtype
    else:
        data, subtype = utt.samples, "DOUBLE"
    soundfile.write(path, data, utt.rate, subtype=subtype, format="WAV")


@dataclass
class DataRun:
    """What the data options add to a run."""

    # (key, path) inputs in place of the wav.scp entries; None: those as listed.
    entries: Optional[List[Tuple[str, str]]] = None
    # Utterances that failed before any analysis, with their reasons.
    failures: List[Outcome] = field(default_factory=list)
    # Keys that utt2spk is checked against beside the inputs.
    keys: List[str] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)
    # Segments too short to cut, left out as extract-segments leaves them.
    dropped: List[str] = field(default_factory=list)
    durations: Dict[str, float] = field(default_factory=dict)
    staged: Optional[str] = None

    def close(self) -> None:
        if self.staged is not None:
            shutil.rmtree(self.staged, ignore_errors=True)
            self.staged = None


def prepare(args: argparse.Namespace) -> Optional[DataRun]:
    """Read the wav.scp files and segments, refuse what cannot be done
    (exit 2), and stage the utterances; None when no data option applies
    and no wav.scp holds a command."""
    if args.segments is not None and not args.scp:
        raise UsageError("--segments cuts the recordings of a wav.scp: give it with --scp FILE")
    if args.cmvn_stats and args.format not in ("ark", "npy"):
        raise UsageError(
            f"--cmvn-stats reads the features written with --format ark or npy, not {args.format}"
        )
    recordings: Dict[str, kaldi_data.Recording] = {}
    for scp in args.scp:
        try:
            listed = kaldi_data.read_wav_scp(scp, run_pipes=args.run_pipes)
        except OSError as e:
            raise UsageError(f"{scp}: cannot read the list: {e.strerror or e}") from None
        except kaldi_data.CommandsRefused as e:
            raise UsageError(
                str(e), [f"Give {kaldi_data.RUN_PIPES_FLAG} to run them, if you trust them."]
            ) from None
        except ValueError as e:
            raise UsageError(str(e)) from None
        for key, rec in listed.items():
            if key in recordings:
                raise UsageError(f"{scp}: key {key!r} is listed in an earlier wav.scp too")
            recordings[key] = rec
    commands = any(r.is_command for r in recordings.values())
    if args.segments is None and not commands:
        return DataRun() if args.cmvn_stats else None
    if args.scheduler is not None:
        raise UsageError(
            "--segments and command entries are staged on this machine, which the "
            "workers of a cluster do not see: run them without --scheduler"
        )
    segments = None
    if args.segments is not None:
        try:
            segments = kaldi_data.read_segments(args.segments)
        except OSError as e:
            raise UsageError(f"{args.segments}: cannot read the list: {e.strerror or e}") from None
        except ValueError as e:
            raise UsageError(str(e)) from None
    try:
        data = kaldi_data.DataDir.of(recordings, segments)
    except ValueError as e:
        raise UsageError(f"{args.segments}: {e}") from None
    from vired_tools.cli.batch_plan import check_key, check_utt2spk

    for key in data.keys:
        check_key("utterance", key)
    if args.utt2spk is not None:
        # Refused before any command runs.
        check_utt2spk(args.utt2spk, data.keys)
    return _staged(data, args.jobs)


def _staged(data: kaldi_data.DataDir, workers: int) -> DataRun:
    run = DataRun(entries=[], keys=data.keys)
    run.staged = tempfile.mkdtemp(prefix="vired-batch-")
    groups = data.by_recording()

    def one(
        number: int,
    ) -> Tuple[List[Tuple[str, str, Optional[float]]], List[kaldi_data.EntryError]]:
        recording, segments = groups[number]
        errors: List[kaldi_data.EntryError] = []
        made: List[Tuple[str, str, Optional[float]]] = []
        if data.segments is None and not recording.is_command:
            # A whole file: read by its job, like any listed input.
            return [(recording.key, recording.source, None)], errors
        for k, utt in enumerate(kaldi_data.cut(recording, segments, errors.append)):
            assert run.staged is not None
            path = os.path.join(run.staged, f"{number}.{k}.wav")
            _stage(path, utt)
            made.append((utt.key, path, utt.samples.shape[0] / utt.rate))
        return made, errors

    try:
        # Commands and decoders wait for their processes and for libsndfile,
        # without the interpreter lock.
        with ThreadPoolExecutor(max(1, min(workers, len(groups)))) as pool:
            results = list(pool.map(one, range(len(groups))))
    except BaseException:
        run.close()
        raise
    staged = set()
    for (recording, segments), (made, errors) in zip(groups, results):
        for key, path, seconds in made:
            run.entries.append((key, path))  # type: ignore[union-attr]
            if seconds is not None:
                run.durations[key] = seconds
            staged.add(key)
        failed: Dict[str, str] = {}
        for error in errors:
            if error.key == recording.key and data.segments is not None:
                # The recording could not be had: every utterance of it fails.
                for seg in segments:
                    failed.setdefault(seg.utterance, str(error))
            else:
                failed[error.key] = str(error)
        source = f"{recording.source} |" if recording.is_command else recording.source
        for key, reason in failed.items():
            run.failures.append(Outcome(source, 0, False, reason, key=key))
        dropped = [s.utterance for s in segments if s.utterance not in staged | set(failed)]
        run.dropped.extend(dropped)
        for key in dropped:
            run.notes.append(
                f"segment {key}: {kaldi_data.MIN_SEGMENT_LENGTH:g} s or shorter, left out "
                "as extract-segments leaves it"
            )
    return run


def register_failures(run: Optional[DataRun], resume: Resume, output_of: Any) -> None:
    """Plan the failed utterances' records (their outputs are never made)."""
    if run is None:
        return
    for outcome in run.failures:
        resume.skip(outcome.source, output_of(outcome.key), outcome.key, None, True)


def _features(args: argparse.Namespace, resume: Resume) -> Iterator[Tuple[str, Any]]:
    """The features written by this run and those kept from before, in
    Kaldi's order."""
    if args.format == "ark":
        import kaldiio

        scp = os.path.join(args.output_dir, "feats.scp")
        if os.path.exists(scp):
            yield from kaldiio.load_scp(scp).items()
        return
    for key in sorted(resume.planned, key=lambda k: k.encode("utf-8", "surrogateescape")):
        output = resume.planned[key][0]
        if os.path.exists(output):
            yield key, np.load(output)


def finish(run: Optional[DataRun], args: argparse.Namespace, resume: Resume) -> None:
    """After the run: the CMVN statistics asked for, from the features
    written (the archive's merged index is in place by then)."""
    if run is None or not args.cmvn_stats:
        return
    try:
        speakers = None if args.utt2spk is None else kaldi_data.read_utt2spk(args.utt2spk)
        stats = kaldi_data.accumulate_cmvn(_features(args, resume), speakers)
        kaldi_data.write_cmvn(args.output_dir, stats)
    except OSError as e:
        raise CliError(f"{e.filename or args.output_dir}: {e.strerror or e}") from None
    except ValueError as e:
        raise CliError(f"{args.output_dir}: {e}") from None
