"""Which inputs a ``vired batch`` run has, under which keys, and which of
them are still to do.

An input's key names it everywhere: its output (``OUTDIR/KEY.mfcc.npy``,
``KEY.fbank.npy`` for ``--features fbank``),
its place in an archive, its manifest record. A file found in a folder, or
given by itself, is keyed by ``vired_tools.writers.feature_key`` of its
path relative to that folder (``corpus/spk1/utt3.wav`` is ``spk1/utt3``); an
entry of a wav.scp keeps the key written there.
"""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Set, Tuple

from vired_tools import kaldi_data
from vired_tools.cli.batch_archive import ArkParts
from vired_tools.cli.batch_jobs import Job, archived
from vired_tools.cli.errors import UsageError
from vired_tools.cli.features import feature_choice
from vired_tools.cli.output import AUDIO_SUFFIXES, keyed_name
from vired_tools.cli.params import analysis_options, channel_choice
from vired_tools.cli.resume import Resume
from vired_tools.cli.training import training_options
from vired_tools.writers import check_holds, feature_key, read_wav_scp


class Input(NamedTuple):
    source: str
    key: str
    # The source made absolute, when the walk that found it knew it already.
    absolute: str = ""


def key_order(key: str) -> bytes:
    """The order of Kaldi's tools: the key's bytes, as ``LC_ALL=C sort``."""
    return key.encode("utf-8", "surrogateescape")


def find_inputs(
    inputs: Sequence[str],
    suffixes: Sequence[str] = AUDIO_SUFFIXES,
    listed: Sequence[Tuple[str, str]] = (),
    fmt: str = "npy",
    features: str = "mfcc",
) -> List[Input]:
    """Each file given, and each file under each folder given whose suffix
    is one of ``suffixes`` (lower case, compared without case), in sorted
    order, so that runs are repeatable; then the (key, path) entries of
    ``listed`` (a wav.scp), in their order. Two different files under one
    key (a.wav and a.flac) are refused; one file under one key twice is
    taken once."""

    def unreadable(error: OSError) -> None:
        raise UsageError(f"{error.filename}: cannot list the folder: {error.strerror}")

    found: List[Input] = []
    for given in inputs:
        top = Path(given)
        if top.is_dir():
            # Strings rather than paths within the walk: a corpus has
            # hundreds of thousands of files.
            base = os.fspath(top)
            absolute_base = os.path.abspath(base)
            for root, dirs, names in os.walk(base, onerror=unreadable):
                dirs.sort()
                below = os.path.relpath(root, base)
                prefix = "" if below == os.curdir else below.replace(os.sep, "/") + "/"
                # The folder once, its files by concatenation: a corpus has
                # thousands of files per folder.
                absolute_root = (
                    absolute_base if below == os.curdir else os.path.join(absolute_base, below)
                ) + os.sep
                for name in sorted(names):
                    stem, suffix = os.path.splitext(name)
                    if name.startswith(".") or suffix.lower() not in suffixes:
                        continue
                    # feature_key(prefix + name), without a path object per
                    # file: the name has this suffix and no leading dot.
                    found.append(
                        Input(os.path.join(root, name), prefix + stem, absolute_root + name)
                    )
        elif top.exists():
            found.append(Input(given, feature_key(top.name)))
        else:
            raise UsageError(f"{given}: no such file or folder")
    found.extend(Input(path, key) for key, path in listed)

    claimed: Dict[str, str] = {}
    unique: List[Input] = []
    for item in found:
        earlier = claimed.setdefault(item.key, item.source)
        if earlier is item.source:
            unique.append(item)
        elif os.path.realpath(earlier) != os.path.realpath(item.source):
            target = (
                f"the archive under the key {item.key!r}"
                if archived(fmt)
                else keyed_name(item.key, fmt, features)
            )
            raise UsageError(
                f"{earlier} and {item.source} would both be written to {target}",
                ["Rename one of them, or give them in separate runs, with different -o folders."],
            )
    return unique


def listed_inputs(scp_files: Sequence[str]) -> List[Tuple[str, str]]:
    """The (key, path) entries of the wav.scp files given with --scp."""
    entries: List[Tuple[str, str]] = []
    for scp in scp_files:
        try:
            listed = read_wav_scp(scp)
        except OSError as e:
            raise UsageError(f"{scp}: cannot read the list: {e.strerror or e}") from None
        except ValueError as e:
            raise UsageError(str(e)) from None
        for key, source in listed.items():
            check_key(f"{scp}: key", key)
            entries.append((key, source))
    return entries


def check_key(what: str, key: str) -> None:
    """Refuse a key that cannot name an output (``what`` says whose)."""
    parts = key.split("/")
    if key.startswith("/") or any(part in ("", ".", "..") for part in parts):
        raise UsageError(
            f"{what} {key!r} is not a relative path of named parts, which an output is named by",
            ["Keys such as spk1/utt3 or spk1-utt3 are fine."],
        )


def read_utt2spk(path: str) -> Dict[str, str]:
    """Kaldi's utt2spk: ``utterance speaker`` lines."""
    try:
        return kaldi_data.read_utt2spk(path)
    except OSError as e:
        raise UsageError(f"{path}: cannot read the list: {e.strerror or e}") from None
    except ValueError as e:
        raise UsageError(str(e)) from None


# An utt2spk that does not match names at most this many keys of each kind.
SHOWN_KEYS = 5


def check_utt2spk(path: str, keys: Sequence[str]) -> None:
    """Every key of the run has a speaker in the utt2spk file, and the file
    names no utterance that the run does not have."""
    speakers = read_utt2spk(path)
    ours = set(keys)
    missing = sorted((key for key in ours if key not in speakers), key=key_order)
    extra = sorted((key for key in speakers if key not in ours), key=key_order)
    problems = []
    for words, which in (("has no speaker in it", missing), ("is not an input of this run", extra)):
        if which:
            shown = ", ".join(which[:SHOWN_KEYS])
            more = f" and {len(which) - SHOWN_KEYS} more" if len(which) > SHOWN_KEYS else ""
            problems.append(
                f"{len(which)} key{'' if len(which) == 1 else 's'} {words} ({shown}{more})"
            )
    if problems:
        raise UsageError(
            f"{path}: does not match the inputs: " + "; ".join(problems),
            ["Each utterance key must be listed once, with its speaker."],
        )


def plan(
    args: argparse.Namespace, resume: Resume, data: Any = None
) -> Tuple[List[Job], int, Optional[ArkParts]]:
    """The jobs of the run, how many inputs are skipped as up to date, and
    the parts of a Kaldi archive (``--format ark``; None otherwise);
    opens ``resume`` (the output folder) only when there is an input, after
    every refusal. ``data``: the utterances of a Kaldi data directory
    (``batch_data.DataRun``), staged in place of the wav.scp entries."""
    listed = listed_inputs(args.scp) if data is None or data.entries is None else data.entries
    found = find_inputs(args.inputs, args.ext, listed, args.format, args.features)
    options = analysis_options(args)
    choice = channel_choice(args)
    training = training_options(args)
    features = feature_choice(args, options)
    fmt = args.format
    try:
        check_holds(fmt, features.record.ndim, f"--features {features.kind}")
    except ValueError as e:
        raise UsageError(str(e)) from None
    archive = archived(fmt)
    if fmt == "ark":
        # Refused before anything is written or analysed.
        for item in found:
            if any(ch.isspace() for ch in item.key):
                raise UsageError(
                    f"{item.source}: its key {item.key!r} holds whitespace, "
                    "which a Kaldi archive cannot hold",
                    ["Rename the file or its folder, or use --format h5."],
                )
    if archive:
        # An archive and its index go in Kaldi's order.
        found.sort(key=lambda item: key_order(item.key))
    failed = [] if data is None else [o.key for o in data.failures] + data.dropped
    if args.utt2spk is not None:
        check_utt2spk(args.utt2spk, [item.key for item in found] + failed)
    if found or failed:
        resume.open()
    top = os.path.abspath(args.output_dir)
    # An HDF5 file is rebuilt on every run, so nothing is skipped; a Kaldi
    # archive's parts are skipped whole when up to date.
    force = args.force or (archive and fmt != "ark")
    archive_path = os.path.join(top, "feats.h5")
    layout: Optional[ArkParts] = None
    if fmt == "ark":
        failed_keys = [] if data is None else [o.key for o in data.failures]
        keys = sorted([item.key for item in found] + failed_keys, key=key_order)
        layout = ArkParts(Path(top), keys, args.jobs)

    def output_of(key: str) -> str:
        if layout is not None:
            return layout.ark_of(key)
        return archive_path if archive else f"{top}/{keyed_name(key, fmt, features.kind)}"

    jobs: List[Job] = []
    skipped = 0
    if data is not None:
        from vired_tools.cli.batch_data import register_failures

        register_failures(data, resume, output_of)
    # Absolute before anything is sent out: a worker on another machine, or
    # in another folder, reads and writes the same files.
    sources = [item.absolute or os.path.abspath(item.source) for item in found]
    stats: List[Optional[os.stat_result]] = []
    for source in sources:
        try:
            stats.append(os.stat(source))
        except OSError:
            stats.append(None)  # analysed all the same, to say why it fails
    skipped_keys: Set[str] = set()
    if layout is not None:
        position = {item.key: n for n, item in enumerate(found)}
        for k, part in enumerate(layout.parts):
            if not all(key in position for key in part.keys):
                continue  # an input that failed before any analysis is in it
            inputs = [
                (key, sources[position[key]], stats[position[key]], resume.by_key.get(key))
                for key in part.keys
            ]
            if resume.skip_part(inputs, part.ark, part.index, args.force):
                layout.skipped.add(k)
                skipped_keys.update(part.keys)
    for item, source, source_stat in zip(found, sources, stats):
        output = output_of(item.key)
        if layout is not None:
            if item.key in skipped_keys:
                skipped += 1
                continue
        elif resume.skip(source, output, item.key, source_stat, force):
            skipped += 1
            continue
        size = source_stat.st_size if source_stat is not None else 0
        jobs.append(
            Job(
                source,
                output,
                fmt,
                size,
                options,
                choice,
                training,
                item.key,
                features,
                allow_high_rate=args.allow_high_rate,
            )
        )
    return jobs, skipped, layout
