#!/usr/bin/env python3
"""How close vired's MFCCs come to other libraries' on the same speech.

For each peer that is installed (librosa, python_speech_features,
kaldi-native-fbank, torchaudio's Kaldi MFCC) two rows are printed:

- "nearest options": the library's own MFCC call with the options nearest to
  vired's defaults (25 ms Hamming windows every 10 ms, 512-point FFT, 40 mel
  filters over 0 Hz to Nyquist, 13 coefficients, pre-emphasis 0.97 where the
  library has it, no lifter);
- "closest recipe": the library's spectrum or filter bank, then vired's own
  1e-5 floor, natural log and DCT, which is as close as each library allows.

Per coefficient: the correlation over frames (which ignores scale and offset,
so different log bases and DCT scalings do not count) and the largest
absolute difference. Frames are aligned by their start sample (all start at
multiples of the shift); vired's zero-padded tail frames beyond a peer's last
frame are left out.

It also prints the share of filter cells (frames x filters) whose energy sits
on vired's 1e-5 floor, from a NumPy model of vired's filter energies that is
checked against vired's own coefficients first.

    python3 bench/agreement.py [WAVE_FILE]      # default examples/speech.wav
"""

from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

import vired_tools  # noqa: E402

RATE = 16000
WINDOW, SHIFT, NFFT, FILTERS, CEPS, EMPHASIS = 400, 160, 512, 40, 13, 0.97
FLOOR = 1e-5


# ---- a NumPy model of vired's definition ------------------------------------


def hz2mel(f: np.ndarray) -> np.ndarray:
    return 2595.0 * np.log10(1.0 + f / 700.0)


def mel2hz(m: np.ndarray) -> np.ndarray:
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


def vired_filters(
    rate: int = RATE,
    nfft: int = NFFT,
    count: int = FILTERS,
    lower: float = 0.0,
    upper: float = RATE / 2,
) -> np.ndarray:
    """(bins, filters): unit-area triangles, edges equally spaced in HTK mel
    and rounded to the nearest FFT bin."""
    step = rate / nfft
    edges = mel2hz(
        np.arange(count + 2) * (hz2mel(np.float64(upper)) - hz2mel(np.float64(lower))) / (count + 1)
        + hz2mel(np.float64(lower))
    )
    bins = np.floor(edges / step + 0.5).astype(int)
    bank = np.zeros((nfft // 2 + 1, count))
    for k in range(count):
        left, centre, right = bins[k], bins[k + 1], bins[k + 2]
        height = 2.0 / ((right - left) * step)
        for b in range(left + 1, centre):
            bank[b, k] = (b - left) * height / (centre - left)
        if left < centre:
            bank[centre, k] = height
        for b in range(max(centre + 1, left + 1), right):
            bank[b, k] = (b - right) * height / (centre - right)
    return bank


def vired_frames(samples: np.ndarray) -> np.ndarray:
    """Emphasised, windowed frames as vired forms them: pre-emphasis inside
    each window, carried from the last sample of the previous window."""
    count = len(samples) // SHIFT
    padded = np.concatenate([samples, np.zeros(WINDOW)])
    hamming = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(WINDOW) / (WINDOW - 1))
    frames = np.empty((count, WINDOW))
    prior = 0.0
    for f in range(count):
        x = padded[f * SHIFT : f * SHIFT + WINDOW].copy()
        last = x[-1]
        x[1:] = x[1:] - EMPHASIS * x[:-1]
        x[0] = x[0] - EMPHASIS * prior
        prior = last
        frames[f] = x * hamming
    return frames


def power_spectrum(frames: np.ndarray) -> np.ndarray:
    return np.abs(np.fft.rfft(frames, NFFT)) ** 2


def vired_dct(log_energies: np.ndarray, ceps: int = CEPS) -> np.ndarray:
    """DCT-II whose first term (filter 0) is halved, divided by the count."""
    n = log_energies.shape[1]
    i = np.arange(ceps)[:, None]
    j = np.arange(n)[None, :]
    matrix = np.cos((j + 0.5) * i * np.pi / n)
    matrix[:, 0] *= 0.5
    return log_energies @ matrix.T / n


def vired_energies(samples: np.ndarray) -> np.ndarray:
    return power_spectrum(vired_frames(samples)) @ vired_filters()


def unit_area() -> np.ndarray:
    """Per filter, the peak of vired's unit-area triangle (2 / width in Hz):
    what a peak-1 filter's energy is multiplied by to match vired's scale."""
    return vired_filters().max(axis=0)


def from_energies(energies: np.ndarray) -> np.ndarray:
    return vired_dct(np.log(np.maximum(energies, FLOOR)))


# ---- peers --------------------------------------------------------------------

Row = Tuple[str, np.ndarray]


def librosa_rows(x: np.ndarray) -> List[Row]:
    import librosa
    import scipy.signal

    hamming = scipy.signal.windows.hamming(WINDOW, sym=True)
    common = dict(
        sr=RATE,
        n_fft=NFFT,
        win_length=WINDOW,
        hop_length=SHIFT,
        center=False,
        n_mels=FILTERS,
        fmin=0.0,
        fmax=RATE / 2,
        htk=True,
    )
    nearest = librosa.feature.mfcc(
        y=librosa.effects.preemphasis(x, coef=EMPHASIS), n_mfcc=CEPS, window="hamming", **common
    ).T
    spectrum = librosa.feature.melspectrogram(
        y=librosa.effects.preemphasis(x, coef=EMPHASIS),
        window=hamming,
        power=2.0,
        norm="slaney",
        **common,
    ).T
    return [
        ("librosa.feature.mfcc, nearest options", nearest),
        ("librosa melspectrogram, closest recipe", from_energies(spectrum)),
    ]


def psf_rows(x: np.ndarray) -> List[Row]:
    import python_speech_features as psf

    nearest = psf.mfcc(
        x,
        samplerate=RATE,
        winlen=0.025,
        winstep=0.01,
        numcep=CEPS,
        nfilt=FILTERS,
        nfft=NFFT,
        lowfreq=0,
        highfreq=RATE / 2,
        preemph=EMPHASIS,
        ceplifter=0,
        appendEnergy=False,
        winfunc=np.hamming,
    )
    energies, _ = psf.fbank(
        x,
        samplerate=RATE,
        winlen=0.025,
        winstep=0.01,
        nfilt=FILTERS,
        nfft=NFFT,
        lowfreq=0,
        highfreq=RATE / 2,
        preemph=EMPHASIS,
        winfunc=np.hamming,
    )
    return [
        ("python_speech_features.mfcc, nearest options", nearest),
        (
            "python_speech_features.fbank, closest recipe",
            from_energies(energies * NFFT * unit_area()),
        ),
    ]


def knf_options(kind: str):  # type: ignore[no-untyped-def]
    import kaldi_native_fbank as knf

    opts = knf.MfccOptions() if kind == "mfcc" else knf.FbankOptions()
    opts.frame_opts.samp_freq = RATE
    opts.frame_opts.dither = 0.0
    opts.frame_opts.frame_length_ms = 25.0
    opts.frame_opts.frame_shift_ms = 10.0
    opts.frame_opts.preemph_coeff = EMPHASIS
    opts.frame_opts.remove_dc_offset = False
    opts.frame_opts.window_type = "hamming"
    opts.frame_opts.snip_edges = True
    opts.mel_opts.num_bins = FILTERS
    opts.mel_opts.low_freq = 0.0
    opts.mel_opts.high_freq = 0.0
    opts.use_energy = False
    if kind == "mfcc":
        opts.num_ceps = CEPS
        opts.cepstral_lifter = 0.0
    else:
        opts.use_log_fbank = False
        opts.use_power = True
    return opts


def knf_run(computer, x: np.ndarray) -> np.ndarray:  # type: ignore[no-untyped-def]
    computer.accept_waveform(RATE, x.astype(np.float32).tolist())
    computer.input_finished()
    return np.array(
        [computer.get_frame(i) for i in range(computer.num_frames_ready)], dtype=np.float64
    )


def knf_rows(x: np.ndarray) -> List[Row]:
    import kaldi_native_fbank as knf

    nearest = knf_run(knf.OnlineMfcc(knf_options("mfcc")), x)
    energies = knf_run(knf.OnlineFbank(knf_options("fbank")), x)
    return [
        ("kaldi-native-fbank OnlineMfcc, nearest options", nearest),
        ("kaldi-native-fbank OnlineFbank, closest recipe", from_energies(energies * unit_area())),
    ]


def torchaudio_rows(x: np.ndarray) -> List[Row]:
    import torch
    import torchaudio

    wave = torch.from_numpy(x.astype(np.float32))[None, :]
    nearest = (
        torchaudio.compliance.kaldi.mfcc(
            wave,
            sample_frequency=RATE,
            frame_length=25.0,
            frame_shift=10.0,
            dither=0.0,
            preemphasis_coefficient=EMPHASIS,
            remove_dc_offset=False,
            window_type="hamming",
            num_mel_bins=FILTERS,
            num_ceps=CEPS,
            low_freq=0.0,
            high_freq=0.0,
            use_energy=False,
            cepstral_lifter=0.0,
            snip_edges=True,
        )
        .numpy()
        .astype(np.float64)
    )
    energies = (
        torchaudio.compliance.kaldi.fbank(
            wave,
            sample_frequency=RATE,
            frame_length=25.0,
            frame_shift=10.0,
            dither=0.0,
            preemphasis_coefficient=EMPHASIS,
            remove_dc_offset=False,
            window_type="hamming",
            num_mel_bins=FILTERS,
            low_freq=0.0,
            high_freq=0.0,
            use_energy=False,
            use_log_fbank=False,
            use_power=True,
            snip_edges=True,
        )
        .numpy()
        .astype(np.float64)
    )
    return [
        ("torchaudio.compliance.kaldi.mfcc, nearest options", nearest),
        (
            "torchaudio.compliance.kaldi.fbank, closest recipe",
            from_energies(energies * unit_area()),
        ),
    ]


PEERS: Dict[str, Tuple[str, Callable[[np.ndarray], List[Row]]]] = {
    "librosa": ("librosa", librosa_rows),
    "python_speech_features": ("python_speech_features", psf_rows),
    "kaldi-native-fbank": ("kaldi_native_fbank", knf_rows),
    "torchaudio": ("torchaudio", torchaudio_rows),
}


# ---- measures -------------------------------------------------------------------


def agreement(ours: np.ndarray, theirs: np.ndarray) -> Tuple[np.ndarray, np.ndarray, int]:
    frames = min(len(ours), len(theirs))
    a, b = ours[:frames], theirs[:frames, : ours.shape[1]]
    corr = np.array([np.corrcoef(a[:, c], b[:, c])[0, 1] for c in range(a.shape[1])])
    return corr, np.max(np.abs(a - b), axis=0), frames


def missing_reason(module: str) -> Optional[str]:
    try:
        importlib.import_module(module)
    except Exception as error:  # an import that fails for any reason is a skip
        return f"{type(error).__name__}: {str(error).splitlines()[0][:100]}"
    return None


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wave", nargs="?", default=str(HERE.parent / "examples" / "speech.wav"))
    args = parser.parse_args(argv)

    samples, rate = vired_tools.load(args.wave)
    if rate != RATE:
        samples, rate = vired_tools.load(args.wave, rate=RATE)
    ours = vired_tools.mfcc(samples, rate).mfccs

    model = from_energies(vired_energies(samples))
    print(f"{args.wave}: {len(samples) / rate:.2f} s at {rate} Hz, {len(ours)} frames")
    print(
        f"NumPy model of vired's definition against vired: largest difference "
        f"{np.max(np.abs(model - ours)):.2e}"
    )
    energies = vired_energies(samples)
    on_floor = energies < FLOOR
    active = ~on_floor.all(axis=1)
    level = 10 * np.log10(np.maximum(energies.sum(axis=1), 1e-30))
    loud = level > np.max(level) - 40
    print(
        f"filter cells on the 1e-5 floor: {on_floor.mean():.1%} of all "
        f"({on_floor.size} cells), {on_floor[active].mean():.1%} of frames not wholly on it, "
        f"{on_floor[loud].mean():.1%} of frames within 40 dB of the loudest"
    )
    print(
        f"cells on the floor per filter (0 = lowest): "
        f"{' '.join(f'{v:.0%}' for v in on_floor[loud].mean(axis=0))}"
    )
    print()
    print(
        "| against | frames | median corr. | lowest corr. (coef.) | corr. c0 | "
        "largest diff. c1-c12 | largest diff. c0 |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|")
    skipped = []
    for name, (module, rows) in PEERS.items():
        reason = missing_reason(module)
        if reason is not None:
            skipped.append(f"{name}: not run ({reason})")
            continue
        for label, theirs in rows(samples):
            corr, diff, frames = agreement(ours, theirs)
            low = int(np.argmin(corr))
            print(
                f"| {label} | {frames} | {np.median(corr):.3f} | {corr[low]:.3f} (c{low}) | "
                f"{corr[0]:.3f} | {np.max(diff[1:]):.3g} | {diff[0]:.3g} |"
            )
    for line in skipped:
        print(line)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
