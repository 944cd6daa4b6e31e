"""Agreement of vired_tools.kaldi with Kaldi's definition, kaldi-native-fbank
and torchaudio.compliance.kaldi, over a corpus.

The corpus is bench/kaldi_corpus.py's: espeak-ng voices at 8, 16 and 44.1
kHz, clean and noisy, at Kaldi's integer scale (72 recordings). For each
option set of a table, over every cell of every recording, it prints the
largest absolute difference (log energies and cepstra are in nats) of
vired against the float64 NumPy model of Kaldi's definition in
tests/kaldi_model.py; of kaldi-native-fbank (which computes in float32)
against vired, over the cells within 20 nats of their frame's largest
filter log energy and over the deeper ones (fbank), and against the model,
which shows that the gap is that library's rounding; of torchaudio given
float32 and float64 samples, where installed; and, for scale, how far
Kaldi's default dither (1.0) moves the same features: median and largest.
A second table gives kaldi-native-fbank's largest difference by depth below
the frame's peak, clean and noisy apart.

    python3 bench/kaldi_agreement.py [--rates 8000,16000,44100]

torchaudio is optional. An installed torchaudio whose compiled extension does
not match the installed torch still serves: compliance.kaldi is pure Python,
so it is imported without the package's start-up, with create_dct (its one
use of torchaudio.functional) written out from its documentation, in float32
as torchaudio builds it.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import math
import sys
import types
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from kaldi_corpus import corpus  # noqa: E402
from kaldi_model import reference  # noqa: E402

from vired_tools import kaldi  # noqa: E402

# (kind, options) with kaldi-native-fbank's names; the default set first.
OPTION_SETS: List[Tuple[str, Dict[str, Any]]] = [
    ("fbank", {}),
    ("fbank", {"num_mel_bins": 40}),
    ("fbank", {"num_mel_bins": 80}),
    ("fbank", {"num_mel_bins": 80, "snip_edges": False}),
    ("fbank", {"snip_edges": False}),
    ("fbank", {"window_type": "hamming"}),
    ("fbank", {"window_type": "hanning"}),
    ("fbank", {"window_type": "rectangular"}),
    ("fbank", {"window_type": "blackman"}),
    ("fbank", {"use_energy": True}),
    ("fbank", {"use_energy": True, "htk_compat": True, "raw_energy": False}),
    ("fbank", {"use_power": False, "low_freq": 60.0, "high_freq": -400.0}),
    ("fbank", {"round_to_power_of_two": False}),
    ("mfcc", {}),
    ("mfcc", {"cepstral_lifter": 0.0}),
    ("mfcc", {"use_energy": False}),
    ("mfcc", {"use_energy": False, "htk_compat": True}),
    ("mfcc", {"num_mel_bins": 40, "num_ceps": 20, "snip_edges": False}),
    ("mfcc", {"window_type": "hamming", "energy_floor": 1.0}),
]

FRAME = (
    "frame_length_ms",
    "frame_shift_ms",
    "preemph_coeff",
    "remove_dc_offset",
    "window_type",
    "blackman_coeff",
    "round_to_power_of_two",
    "snip_edges",
)
MEL = {"num_mel_bins": "num_bins", "low_freq": "low_freq", "high_freq": "high_freq"}


def knf_features(
    kind: str, samples: np.ndarray, rate: float, options: Dict[str, Any]
) -> np.ndarray:
    import kaldi_native_fbank as knf

    o = knf.FbankOptions() if kind == "fbank" else knf.MfccOptions()
    o.frame_opts.dither = 0.0
    o.frame_opts.samp_freq = rate
    for name, value in options.items():
        if name in FRAME:
            setattr(o.frame_opts, name, value)
        elif name in MEL:
            setattr(o.mel_opts, MEL[name], value)
        else:
            setattr(o, name, value)
    computer = knf.OnlineFbank(o) if kind == "fbank" else knf.OnlineMfcc(o)
    computer.accept_waveform(rate, samples.astype(np.float32).tolist())
    computer.input_finished()
    rows = [computer.get_frame(i) for i in range(computer.num_frames_ready)]
    return np.array(rows, dtype=np.float64).reshape(len(rows), -1)


def load_torchaudio_kaldi() -> Optional[Any]:
    try:
        import torch  # noqa: F401
    except ImportError:
        return None
    try:
        return importlib.import_module("torchaudio.compliance.kaldi")
    except Exception:
        pass
    found_module = importlib.util.find_spec("torchaudio")
    if found_module is None or found_module.submodule_search_locations is None:
        return None
    import torch

    package = types.ModuleType("torchaudio")
    package.__path__ = list(found_module.submodule_search_locations)

    def create_dct(n_mfcc: int, n_mels: int, norm: Optional[str]) -> Any:
        # torch's default dtype, float32, as torchaudio.functional builds it.
        n = torch.arange(float(n_mels))
        k = torch.arange(float(n_mfcc)).unsqueeze(1)
        dct = torch.cos(math.pi / float(n_mels) * (n + 0.5) * k)
        dct[0] *= 1.0 / math.sqrt(2.0)
        dct *= math.sqrt(2.0 / float(n_mels))
        return dct.t()

    package.functional = types.SimpleNamespace(create_dct=create_dct)  # type: ignore[attr-defined]
    sys.modules["torchaudio"] = package
    try:
        return importlib.import_module("torchaudio.compliance.kaldi")
    except Exception:
        return None


# torchaudio's names for kaldi-native-fbank's options, and its defaults that differ.
TORCH_NAMES = {
    "frame_length_ms": "frame_length",
    "frame_shift_ms": "frame_shift",
    "preemph_coeff": "preemphasis_coefficient",
    "use_log_fbank": "use_log_fbank",
}
TORCH_DEFAULTS = {"fbank": {"energy_floor": 0.0}, "mfcc": {"energy_floor": 0.0, "use_energy": True}}


def torch_features(
    tk: Any, kind: str, samples: np.ndarray, rate: float, options: Dict[str, Any], dtype: Any
) -> np.ndarray:
    import torch

    kw: Dict[str, Any] = dict(TORCH_DEFAULTS[kind])
    for name, value in options.items():
        kw[TORCH_NAMES.get(name, name)] = value
    wave = torch.tensor(samples, dtype=dtype)[None]
    f = tk.fbank if kind == "fbank" else tk.mfcc
    return f(wave, sample_frequency=rate, dither=0.0, **kw).double().numpy()


NEAR = 20.0
# Depth bands below the frame's peak, in nats, for the second table.
BANDS = [(0.0, 10.0), (10.0, 20.0), (20.0, 28.0), (28.0, math.inf)]


def depth(kind: str, ours: np.ndarray, options: Dict[str, Any]) -> Optional[np.ndarray]:
    """Each log filter energy's depth below its frame's largest (fbank with
    logs only; the energy column counts as a cell of its frame)."""
    if kind != "fbank" or options.get("use_log_fbank", True) is False:
        return None
    return ours.max(axis=1, keepdims=True) - ours


def describe(kind: str, options: Dict[str, Any]) -> str:
    text = ", ".join(f"{k}={v}" for k, v in options.items())
    return f"{kind}" + (f" ({text})" if text else " (defaults)")


def compute(kind: str, x: np.ndarray, rate: int, options: Dict[str, Any]) -> np.ndarray:
    return (kaldi.fbank if kind == "fbank" else kaldi.mfcc)(x, rate, **options)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rates", default="8000,16000,44100")
    args = parser.parse_args()
    rates = {int(r) for r in args.rates.split(",")}
    tk = load_torchaudio_kaldi()
    recordings = [r for r in corpus() if r.rate in rates]
    seconds = sum(len(r.samples) / r.rate for r in recordings)
    print(f"{len(recordings)} recordings, {seconds:.0f} s (bench/kaldi_corpus.py)\n")
    head = [
        "option set",
        "vs float64 definition",
        "kaldi-native-fbank: within 20 nats (MFCC: every cell)",
        "deeper",
        "kaldi-native-fbank vs definition",
        "torchaudio f32",
        "torchaudio f64",
        "dither 1: median",
        "largest",
    ]
    print("| " + " | ".join(head) + " |")
    print("|---|" + "---:|" * (len(head) - 1))
    bands: List[Tuple[str, Dict[Tuple[bool, int], float]]] = []
    for kind, options in OPTION_SETS:
        worst = dict.fromkeys(["model", "near", "knf_model", "t32", "t64"], 0.0)
        # None while no cell lies deeper than NEAR below its frame's peak.
        far: Optional[float] = None
        dither: List[np.ndarray] = []
        by_band: Dict[Tuple[bool, int], float] = {}
        for rec in recordings:
            x, rate = rec.samples, rec.rate
            ours = compute(kind, x, rate, options)
            model = reference(kind, x, rate, **options)
            theirs = knf_features(kind, x, rate, options)
            diff = np.abs(ours - theirs)
            worst["model"] = max(worst["model"], float(np.abs(ours - model).max()))
            worst["knf_model"] = max(worst["knf_model"], float(np.abs(theirs - model).max()))
            deep = depth(kind, ours, options)
            if deep is None:
                worst["near"] = max(worst["near"], float(diff.max()))
            else:
                near = deep <= NEAR
                worst["near"] = max(worst["near"], float(diff[near].max()))
                if (~near).any():
                    far = max(far or 0.0, float(diff[~near].max()))
                for b, (low, high) in enumerate(BANDS):
                    cells = (deep > low) & (deep <= high) if b else deep <= high
                    if cells.any():
                        key = (rec.noisy, b)
                        by_band[key] = max(by_band.get(key, 0.0), float(diff[cells].max()))
            if tk is not None:
                import torch

                for name, dtype in (("t32", torch.float32), ("t64", torch.float64)):
                    t = torch_features(tk, kind, x, rate, options, dtype)
                    worst[name] = max(worst[name], float(np.abs(ours - t).max()))
            dithered = compute(kind, x, rate, dict(options, dither=1.0, dither_seed=7))
            dither.append(np.abs(dithered - ours).ravel())
        moved = np.concatenate(dither)
        cols = [
            f"{worst['model']:.1e}",
            f"{worst['near']:.1e}",
            "-" if far is None else f"{far:.1e}",
            f"{worst['knf_model']:.1e}",
            f"{worst['t32']:.1e}" if tk is not None else "-",
            f"{worst['t64']:.1e}" if tk is not None else "-",
            f"{np.median(moved):.1e}",
            f"{moved.max():.2g}",
        ]
        print(f"| {describe(kind, options)} | " + " | ".join(cols) + " |", flush=True)
        if by_band:
            bands.append((describe(kind, options), by_band))
    print("\nkaldi-native-fbank against vired by depth below the frame's peak, clean / noisy:\n")
    names = [
        f"{low:g}-{high:g} nats" if high != math.inf else f"over {low:g}" for low, high in BANDS
    ]
    print("| option set | " + " | ".join(names) + " |")
    print("|---|" + "---:|" * len(BANDS))
    for label, by_band in bands:
        cells = []
        for b in range(len(BANDS)):
            pair = [by_band.get((noisy, b)) for noisy in (False, True)]
            cells.append(" / ".join("-" if v is None else f"{v:.1e}" for v in pair))
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
