"""Agreement of vired_tools.kaldi with kaldi-native-fbank and torchaudio.compliance.kaldi.

For real speech (examples/speech.wav, resampled with soxr to 8, 16 and 44.1
kHz, at Kaldi's integer scale) and each option set of a table, prints the
largest absolute difference of every cell against kaldi-native-fbank (which
computes in float32), against torchaudio's Kaldi features given float32
samples (its users' default) and given float64 samples (which makes it
compute in double), and the same maximum over the cells no more than 20
nats below their frame's largest filter energy (the float32 peers lose
relative precision in deep spectral valleys, where a cell's energy is a
millionth of its frame's peak or less), and kaldi-native-fbank's own
difference from torchaudio in float64, which shows how much of the first
column is the float32 peer's rounding.

    python3 bench/kaldi_agreement.py [--rates 8000,16000,44100]

torchaudio is optional. An installed torchaudio whose compiled extension does
not match the installed torch still serves: compliance.kaldi is pure Python,
so it is imported without the package's start-up, with create_dct (its one
use of torchaudio.functional) written out from its documentation, in float64.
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
import soundfile
import soxr

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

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
        n = torch.arange(float(n_mels), dtype=torch.float64)
        k = torch.arange(float(n_mfcc), dtype=torch.float64).unsqueeze(1)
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


def speech(rate: int) -> np.ndarray:
    samples, file_rate = soundfile.read(str(ROOT / "examples" / "speech.wav"), dtype="float64")
    if rate != file_rate:
        samples = soxr.resample(samples, file_rate, rate, quality="VHQ")
    # Kaldi's scale, rounded to integers as a 16-bit recording holds them.
    return np.round(np.clip(samples * 32768.0, -32768, 32767))


def valley_mask(kind: str, ours: np.ndarray, options: Dict[str, Any]) -> np.ndarray:
    """Cells no more than 20 nats below their frame's largest log filter energy."""
    if kind != "fbank" or options.get("use_log_fbank", True) is False:
        return np.ones(ours.shape, dtype=bool)
    return ours >= ours.max(axis=1, keepdims=True) - 20.0


def describe(kind: str, options: Dict[str, Any]) -> str:
    text = ", ".join(f"{k}={v}" for k, v in options.items())
    return f"{kind}" + (f" ({text})" if text else " (defaults)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rates", default="8000,16000,44100")
    args = parser.parse_args()
    tk = load_torchaudio_kaldi()

    print("largest absolute difference of vired_tools.kaldi against each peer, per option set;")
    print("'within 20' is the maximum over cells within 20 nats of their frame's peak\n")
    print(
        "| rate | option set | frames | kaldi-native-fbank | (within 20) | torchaudio f32 | torchaudio f64 "
        "| kaldi-native-fbank vs torchaudio f64 |"
    )
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    for rate in (int(r) for r in args.rates.split(",")):
        x = speech(rate)
        for kind, options in OPTION_SETS:
            ours = (kaldi.fbank if kind == "fbank" else kaldi.mfcc)(x, rate, **options)
            theirs = knf_features(kind, x, rate, options)
            diff = np.abs(ours - theirs)
            mask = valley_mask(kind, ours, options)
            cols = [f"{diff.max():.2e}", f"{diff[mask].max():.2e}"]
            if tk is not None:
                import torch

                for dtype in (torch.float32, torch.float64):
                    t = torch_features(tk, kind, x, rate, options, dtype)
                    cols.append(f"{np.abs(ours - t).max():.2e}")
                # How far the float32 peer is from a double computation by
                # another hand: the yardstick for the first column.
                cols.append(f"{np.abs(theirs - t).max():.2e}")
            else:
                cols += ["-", "-", "-"]
            print(
                f"| {rate} | {describe(kind, options)} | {ours.shape[0]} | "
                + " | ".join(cols)
                + " |"
            )


if __name__ == "__main__":
    main()
