"""Speed of Kaldi-compatible fbank and MFCC: vired_tools.kaldi against
kaldi-native-fbank and torchaudio.compliance.kaldi, per frame.

The signal is bench/compare.py's deterministic speech-like audio (16 kHz,
16-bit integer values as float32, the samples Kaldi front ends take). Every
peer is timed the way its users run it: kaldi-native-fbank's OnlineFbank /
OnlineMfcc fed the whole signal, the rows collected with get_frame;
torchaudio's compliance.kaldi on a float32 tensor under inference_mode, with
torch.set_num_threads(1) as in compare.py (and once more with torch's
default threads, shown separately). vired runs single-threaded on the same
float32 samples.

The machine may be shared, so each run of a peer is preceded and followed
by a run of vired, and each ratio is taken against the mean of those two
neighbours; the table gives the median ratio over the rounds and its range.

    python3 bench/kaldi_speed.py                 # 60 s and 600 s of audio, 5 rounds
    python3 bench/kaldi_speed.py --quick         # 20 s, 2 rounds: a smoke run

This prints figures and asserts nothing about them; missing peers are skipped.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))

from compare import make_speech  # noqa: E402
from kaldi_agreement import load_torchaudio_kaldi  # noqa: E402

from vired_tools import kaldi  # noqa: E402

RATE = 16000
# (label, kind, kaldi-native-fbank options): lhotse's and icefall's 80-bin
# fbank, Kaldi's default 23-bin fbank and its default MFCC.
SETUPS = [
    ("fbank, 80 bins", "fbank", {"num_mel_bins": 80}),
    ("fbank, 23 bins (defaults)", "fbank", {}),
    ("mfcc (defaults)", "mfcc", {}),
]


def vired_run(kind: str, x: np.ndarray, options: Dict[str, Any]) -> Callable[[], int]:
    f = kaldi.fbank if kind == "fbank" else kaldi.mfcc

    def run() -> int:
        return int(f(x, RATE, **options).shape[0])

    return run


def knf_run(kind: str, x: np.ndarray, options: Dict[str, Any]) -> Optional[Callable[[], int]]:
    try:
        import kaldi_native_fbank as knf
    except ImportError:
        return None
    o = knf.FbankOptions() if kind == "fbank" else knf.MfccOptions()
    o.frame_opts.dither = 0.0
    o.frame_opts.samp_freq = RATE
    if "num_mel_bins" in options:
        o.mel_opts.num_bins = options["num_mel_bins"]

    def run() -> int:
        c = knf.OnlineFbank(o) if kind == "fbank" else knf.OnlineMfcc(o)
        c.accept_waveform(RATE, x)
        c.input_finished()
        n = c.num_frames_ready
        np.array([c.get_frame(i) for i in range(n)])
        return int(n)

    return run


def torch_run(
    kind: str, x: np.ndarray, options: Dict[str, Any], threads: Optional[int]
) -> Optional[Callable[[], int]]:
    tk = load_torchaudio_kaldi()
    if tk is None:
        return None
    import torch

    wave = torch.from_numpy(x).unsqueeze(0)
    kw: Dict[str, Any] = {"dither": 0.0, "energy_floor": 0.0, "sample_frequency": RATE}
    if kind == "mfcc":
        kw["use_energy"] = True
    kw.update(options)
    f = tk.fbank if kind == "fbank" else tk.mfcc

    def run() -> int:
        if threads is not None:
            torch.set_num_threads(threads)
        with torch.inference_mode():
            m = f(wave, **kw)
        return int(m.shape[0])

    return run


def timed(run: Callable[[], int]) -> Tuple[float, int]:
    gc.collect()
    start = time.perf_counter()
    frames = run()
    return time.perf_counter() - start, frames


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=None)
    args = parser.parse_args()
    lengths = [20] if args.quick else [60, 600]
    rounds = args.rounds or (2 if args.quick else 5)
    try:
        import torch

        default_threads = torch.get_num_threads()
    except ImportError:
        default_threads = 0

    print("| audio | setup | entry | µs per frame | × vired (neighbours) | range over rounds |")
    print("|---:|---|---|---:|---:|---:|")
    for seconds in lengths:
        x = make_speech(seconds).astype(np.float32)
        for label, kind, options in SETUPS:
            ours = vired_run(kind, x, options)
            ours()  # plan built and pages touched before the first timing
            peers: List[Tuple[str, Optional[Callable[[], int]]]] = [
                ("kaldi-native-fbank", knf_run(kind, x, options)),
                ("torchaudio.compliance.kaldi, 1 thread", torch_run(kind, x, options, 1)),
            ]
            if default_threads > 1:
                peers.append(
                    (
                        f"torchaudio.compliance.kaldi, {default_threads} threads",
                        torch_run(kind, x, options, default_threads),
                    )
                )
            own: List[float] = []
            for name, run in peers:
                if run is None:
                    print(f"| {seconds} s | {label} | {name} | skipped (not installed) | | |")
                    continue
                run()
                ratios, per_frame = [], []
                for _ in range(rounds):
                    before, frames = timed(ours)
                    theirs, their_frames = timed(run)
                    after, _ = timed(ours)
                    own += [before / frames, after / frames]
                    per_frame.append(theirs / their_frames)
                    ratios.append((theirs / their_frames) / ((before + after) / 2 / frames))
                print(
                    f"| {seconds} s | {label} | {name} | {statistics.median(per_frame) * 1e6:.2f} | "
                    f"{statistics.median(ratios):.2f}× | {min(ratios):.2f}–{max(ratios):.2f} |"
                )
            if own:
                print(
                    f"| {seconds} s | {label} | vired_tools.kaldi (the neighbours) | "
                    f"{statistics.median(own) * 1e6:.2f} | 1.00× | |"
                )
    try:
        import torch

        torch.set_num_threads(default_threads)
    except ImportError:
        pass


if __name__ == "__main__":
    main()
