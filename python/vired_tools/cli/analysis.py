"""One file in, its MFCC matrix out, by whichever road the file needs."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Optional

import numpy as np

import vired
from vired_tools.cli.errors import FileError
from vired_tools.cli.params import AnalysisOptions, Params
from vired_tools.cli.wavefile import ChannelChoice, check_readable, read_header, read_samples

if TYPE_CHECKING:
    from numpy.typing import NDArray


@dataclass(frozen=True)
class Analysis:
    mfccs: NDArray[np.float64]
    data_length: int
    sample_rate: int
    params: Params
    seconds: float
    # Which road the samples took: "file" (the module read the file itself)
    # or "python" (read here, handed over as an array).
    road: str

    @property
    def duration(self) -> float:
        return self.data_length / self.sample_rate

    @property
    def frame_shift_seconds(self) -> float:
        """Time between frame starts as the module counts it: whole samples."""
        shift = int(self.params.window_shift * self.sample_rate)
        return shift / self.sample_rate


def _encodable(path: str) -> bool:
    # The module takes the path as UTF-8; a name made of other bytes (kept by
    # Python as surrogate escapes) cannot be handed over.
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def analyse(path: str, options: AnalysisOptions, choice: ChannelChoice,
            note: Optional[Callable[[str], None]] = None) -> Analysis:
    """Analyse the file at ``path``. A mono PCM file is read by the module
    itself, frame by frame; an EXTENSIBLE or multi-channel PCM file is read
    here and handed to the module as an array of the same doubles, and
    ``note`` hears which."""
    header = read_header(path)
    check_readable(header, choice)
    params = options.resolve(header.sample_rate, path)
    start = time.perf_counter()
    if header.module_reads_it and _encodable(path):
        try:
            mfccs, data_length, sample_rate = vired.compute_from_file(path, *params)
        except ValueError as e:
            raise FileError(f"{path}: the module could not analyse the file ({e})") from None
        road = "file"
    else:
        if note is not None:
            if header.channels == 1:
                which = ""
            elif choice.mix:
                which = f", the mean of its {header.channels} channels"
            else:
                which = f", channel {choice.channel} of {header.channels}"
            note(f"{path}: {header.describe()}: read by vired_tools{which}, "
                 f"analysed with compute_from_data")
        samples = read_samples(header, choice)
        try:
            mfccs, data_length, sample_rate = vired.compute_from_data(
                samples, header.sample_rate, *params)
        except ValueError as e:
            raise FileError(f"{path}: the module could not analyse the samples ({e})") from None
        road = "python"
    return Analysis(mfccs=mfccs, data_length=data_length, sample_rate=sample_rate,
                    params=params, seconds=time.perf_counter() - start, road=road)
