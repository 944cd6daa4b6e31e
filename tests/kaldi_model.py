"""Kaldi's fbank and MFCC as Kaldi defines them (feature-window,
mel-computations, feature-fbank and feature-mfcc: framing with snip_edges or
reflected centred frames, DC removal, raw or windowed log energy floored at
float epsilon and energy_floor, pre-emphasis with the first sample against
itself, the five windows, the power or magnitude spectrum of the padded
frame, triangular filters on Kaldi's mel scale over the bins below Nyquist,
log floored at float epsilon, the orthonormal DCT, the sine lifter, HTK
order), written out in float64 NumPy: the yardstick of
tests/tools/test_kaldi_reference.py and bench/kaldi_agreement.py."""

import math

import numpy as np

from vired_tools import kaldi

FLT_EPSILON = float(np.finfo(np.float32).eps)
DEFAULTS = dict(kaldi.OPTIONS)


def mel(f):
    return 1127.0 * np.log(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def window(kind, n, blackman_coeff):
    a = 2.0 * math.pi / (n - 1)
    i = np.arange(n, dtype=np.float64)
    if kind == "hanning":
        return 0.5 - 0.5 * np.cos(a * i)
    if kind == "hamming":
        return 0.54 - 0.46 * np.cos(a * i)
    if kind == "povey":
        return (0.5 - 0.5 * np.cos(a * i)) ** 0.85
    if kind == "rectangular":
        return np.ones(n)
    if kind == "blackman":
        return blackman_coeff - 0.5 * np.cos(a * i) + (0.5 - blackman_coeff) * np.cos(2 * a * i)
    raise ValueError(kind)


def frames(x, length, shift, snip_edges):
    """Kaldi's frames: whole frames from the start, or frames centred on
    multiples of the shift with the signal reflected at both ends (as often
    as needed: a signal shorter than a frame is reflected again)."""
    n = len(x)
    if snip_edges:
        count = 0 if n < length else 1 + (n - length) // shift
        first = np.arange(count) * shift
    else:
        count = (n + shift // 2) // shift
        first = np.arange(count) * shift + shift // 2 - length // 2
    s = first[:, None] + np.arange(length)[None, :]
    while True:
        low, high = s < 0, s >= n
        if not (low.any() or high.any()):
            return np.asarray(x, dtype=np.float64)[s]
        s = np.where(low, -s - 1, np.where(high, 2 * n - 1 - s, s))


def mel_banks(num_bins, padded, rate, low, high):
    nyquist = 0.5 * rate
    high = high if high > 0 else nyquist + high
    width = rate / padded
    lo, hi = mel(low), mel(high)
    delta = (hi - lo) / (num_bins + 1)
    bins = np.zeros((num_bins, padded // 2))
    m = mel(width * np.arange(padded // 2))
    for b in range(num_bins):
        left, centre, right = lo + b * delta, lo + (b + 1) * delta, lo + (b + 2) * delta
        inside = (m > left) & (m < right)
        up = (m - left) / (centre - left)
        down = (right - m) / (right - centre)
        bins[b] = np.where(inside, np.where(m <= centre, up, down), 0.0)
    return bins


def reference(kind, x, rate, **given):
    """Kaldi's fbank or MFCC of ``x`` (integer scale, no dither) in float64."""
    o = dict(DEFAULTS, **given)
    if o["use_energy"] is None:
        o["use_energy"] = kind == "mfcc"
    length = int(rate * 0.001 * o["frame_length_ms"])
    shift = int(rate * 0.001 * o["frame_shift_ms"])
    padded = 1 << (length - 1).bit_length() if o["round_to_power_of_two"] else length
    w = frames(np.asarray(x, dtype=np.float64), length, shift, o["snip_edges"])
    if o["remove_dc_offset"]:
        w = w - w.mean(axis=1, keepdims=True)
    raw = np.log(np.maximum((w * w).sum(axis=1), FLT_EPSILON))
    c = o["preemph_coeff"]
    if c != 0.0:
        w = np.concatenate([w[:, :1] * (1.0 - c), w[:, 1:] - c * w[:, :-1]], axis=1)
    w = w * window(o["window_type"], length, o["blackman_coeff"])
    energy = raw if o["raw_energy"] else np.log(np.maximum((w * w).sum(axis=1), FLT_EPSILON))
    if o["energy_floor"] > 0.0:
        energy = np.maximum(energy, math.log(o["energy_floor"]))
    spectrum = np.abs(np.fft.rfft(w, n=padded, axis=1)) ** 2
    if kind == "fbank" and not o["use_power"]:
        spectrum = np.sqrt(spectrum)
    banks = mel_banks(o["num_mel_bins"], padded, rate, o["low_freq"], o["high_freq"])
    energies = spectrum[:, : padded // 2] @ banks.T
    if kind == "fbank":
        if o["use_log_fbank"]:
            energies = np.log(np.maximum(energies, FLT_EPSILON))
        if not o["use_energy"]:
            return energies
        column = energy[:, None]
        return np.hstack([energies, column] if o["htk_compat"] else [column, energies])
    logs = np.log(np.maximum(energies, FLT_EPSILON))
    n, ceps = o["num_mel_bins"], o["num_ceps"]
    k = np.arange(ceps)[:, None]
    dct = np.sqrt(2.0 / n) * np.cos(math.pi / n * (np.arange(n)[None, :] + 0.5) * k)
    dct[0] = math.sqrt(1.0 / n)
    out = logs @ dct.T
    q = o["cepstral_lifter"]
    if q != 0.0:
        out = out * (1.0 + 0.5 * q * np.sin(math.pi * np.arange(ceps) / q))
    if o["use_energy"]:
        out[:, 0] = energy
    if o["htk_compat"]:
        first = out[:, 0] * (1.0 if o["use_energy"] else math.sqrt(2.0))
        out = np.hstack([out[:, 1:], first[:, None]])
    return out
