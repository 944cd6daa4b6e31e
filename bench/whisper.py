"""Speed and agreement of vired_tools.whisper against transformers'
WhisperFeatureExtractor, per 30 s chunk.

The signals are espeak-ng speech (the test utterances, repeated to fill
30 s: a chunk of speech) and one utterance padded to 30 s (the common case:
a short clip). Each peer is timed as its users run it:

- the extractor's NumPy path, which ``__call__`` takes when torch is not
  installed (here called as ``_np_extract_fbank_features`` over the padded
  chunk, so that it runs with torch installed too);
- the extractor's ``__call__`` with ``return_tensors="np"`` (its torch path
  when torch is installed, with torch's default threads);
- vired: ``whisper.input_features`` on the float32 samples, one thread.

The machine may be shared, so each run of a peer is preceded and followed by
a run of vired, and each ratio is taken against the mean of those two
neighbours; the table gives the median ratio over the rounds and its range,
and the largest difference of the features to each peer's.

    python3 bench/whisper.py            # 5 rounds
    python3 bench/whisper.py --quick    # 2 rounds: a smoke run

This prints figures and asserts nothing about them; a missing peer is skipped.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path
from typing import Any, Callable, Dict, List

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "tests" / "tools"))

from whisper_audio import UTTERANCES, espeak  # noqa: E402

from vired_tools import whisper  # noqa: E402

CHUNK = whisper.CHUNK_SAMPLES


def best_of(fn: Callable[[], Any], repeat: int) -> float:
    """The best of `repeat` timed calls, in seconds."""
    fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def signals() -> Dict[str, np.ndarray]:
    speech = np.concatenate([espeak(voice, text) for voice, text in UTTERANCES])
    return {
        "30 s of speech": np.resize(speech, CHUNK).astype(np.float32),
        "one clip padded": espeak(*UTTERANCES[0]).astype(np.float32),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="2 rounds")
    parser.add_argument("--n-mels", type=int, default=80)
    args = parser.parse_args()
    rounds = 2 if args.quick else 5
    repeat = 3 if args.quick else 7
    try:
        import transformers
    except ImportError:
        sys.exit("bench/whisper.py: transformers is not installed (pip install .[whisper])")
    fe = transformers.WhisperFeatureExtractor(feature_size=args.n_mels)
    try:
        import torch  # noqa: F401

        have_torch = True
    except ImportError:
        have_torch = False

    print(
        f"transformers {transformers.__version__}, torch {'yes' if have_torch else 'no'}, "
        f"n_mels {args.n_mels}; times per 30 s chunk, best of {repeat}, {rounds} rounds"
    )
    for name, audio in signals().items():
        padded = np.pad(audio[:CHUNK], (0, CHUNK - min(CHUNK, audio.shape[0])))

        def ours(audio: np.ndarray = audio) -> Any:
            return whisper.input_features(audio, n_mels=args.n_mels)

        def numpy_path(padded: np.ndarray = padded) -> Any:
            return fe._np_extract_fbank_features(padded[None], "cpu")[0]

        def call(audio: np.ndarray = audio) -> Any:
            return fe(audio, sampling_rate=16000, return_tensors="np").input_features[0]

        peers = {
            "extractor, NumPy path": numpy_path,
            "extractor __call__" + (" (torch path)" if have_torch else ""): call,
        }
        print(f"\n{name}")
        print(
            f"  {'peer':34s} {'peer ms':>8s} {'vired ms':>9s} {'ratio':>7s} {'range':>13s} {'max diff':>9s}"
        )
        got = ours()
        for label, peer in peers.items():
            ratios: List[float] = []
            peer_ms: List[float] = []
            vired_ms: List[float] = []
            for _ in range(rounds):
                before = best_of(ours, repeat)
                theirs = best_of(peer, repeat)
                after = best_of(ours, repeat)
                mine = 0.5 * (before + after)
                ratios.append(theirs / mine)
                peer_ms.append(theirs * 1e3)
                vired_ms.append(mine * 1e3)
            diff = float(np.abs(got - np.asarray(peer(), dtype=np.float32)).max())
            print(
                f"  {label:34s} {statistics.median(peer_ms):8.2f} {statistics.median(vired_ms):9.2f} "
                f"{statistics.median(ratios):6.1f}x {min(ratios):5.1f}-{max(ratios):5.1f}x {diff:9.2e}"
            )


if __name__ == "__main__":
    main()
