#!/usr/bin/env python3
"""Side-by-side MFCC benchmark: vired against the usual Python MFCC libraries.

Every entry runs in a worker process of its own, single-threaded, on the same
deterministic speech-like audio at 16 kHz (and the same samples as a 16-bit
WAVE file), with the common speech setup: 25 ms window, 10 ms shift, 512-point
FFT, 40 mel filters over 0-8000 Hz, 13 coefficients, pre-emphasis 0.97 (each
peer as close to it as its options go; the report states each one's framing).
Floors are timed too: FFTW's planned 512-point real transform on a block of
frames that stays in cache, the same framed on the fly from the signal, and 40
calls of the C library's log per frame.

The machine may be shared, so no figure stands alone: every run of an entry
is preceded and followed by a run of vired.compute_from_data in its own
worker, and each ratio is taken against the mean of those two neighbours,
round after round; the report gives the median ratio and its spread.

    python3 bench/compare.py            # 10 minutes and 1 hour, 3 rounds; writes bench/RESULTS.md
    python3 bench/compare.py --quick    # 2 minutes, 1 round, writes nothing: a smoke run

This is a measurement, not a test: it prints figures and asserts nothing about
them.  An entry whose package is missing is skipped with the reason; the exit
status is 1 only when an entry crashed.
"""

import argparse
import datetime
import gc
import hashlib
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

RATE = 16000
FILTERS = 40
COEFFICIENTS = 13
FFT_ORDER = 512
LOWER_HZ = 0.0
UPPER_HZ = 8000.0
EMPHASIS = 0.97
WINDOW_S = 0.025
SHIFT_S = 0.010
WINDOW = int(WINDOW_S * RATE)  # 400 samples
SHIFT = int(SHIFT_S * RATE)  # 160 samples

# The rate table: the same setup at each of these rates, the window and
# shift in seconds as above and the transform the smallest power of two that
# holds the window (512, 1024, 2048, 2048 and 4096 points).
RATES = (16000, 22050, 44100, 48000, 96000)

SEED = 20240601
# The signal is made in chunks, each from its own seed, so that any whole
# number of chunks from the start is the same audio whatever the total length:
# the 10-minute run is exactly the first 10 minutes of the hour.
CHUNK_SECONDS = 10

# The floors transform blocks of this many frames, 256 KiB of input and output
# together: they stay in the first two cache levels.
HOT_BLOCK = 64
# The number of log calls per frame in vired: one per filter.
LOGS_PER_FRAME = FILTERS

THREAD_VARIABLES = (
    "OMP_NUM_THREADS",
    "OPENBLAS_NUM_THREADS",
    "MKL_NUM_THREADS",
    "NUMBA_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS",
)
# Set on some machines to work around old OpenBLAS builds; the peers' own users
# would not have them, so the peers' workers run without them.
OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")

MARK = "@@vired-bench "  # protocol lines of a worker; anything else it prints is ignored


# --------------------------------------------------------------------------
# The signal


def _smooth(values, width):
    """Moving average along the first axis, edges held: articulators glide."""
    kernel = np.ones(width) / width
    padded = np.concatenate(
        [
            np.repeat(values[:1], width // 2, axis=0),
            values,
            np.repeat(values[-1:], width - 1 - width // 2, axis=0),
        ]
    )
    if values.ndim == 1:
        return np.convolve(padded, kernel, mode="valid")
    return np.stack(
        [np.convolve(padded[:, k], kernel, mode="valid") for k in range(values.shape[1])], axis=1
    )


def _segments(rng, frames):
    """Phrases of syllables separated by pauses, in control frames of 8 ms.

    Returns per control frame: formant centres and bandwidths (Hz), voicing
    (0..1), amplitude (0..1) and the pitch in Hz.
    """
    formants = np.zeros((frames, 3))
    bandwidths = np.zeros((frames, 3))
    voicing = np.zeros(frames)
    amplitude = np.zeros(frames)
    pitch = np.zeros(frames)
    speaker_pitch = rng.uniform(100.0, 210.0)
    last_formants = np.array([500.0, 1500.0, 2500.0])
    last_bandwidths = np.array([80.0, 120.0, 180.0])

    def fill(start, length, f, b, v, a, p):
        end = min(start + length, frames)
        formants[start:end] = f
        bandwidths[start:end] = b
        voicing[start:end] = v
        amplitude[start:end] = a
        pitch[start:end] = p
        return end

    # Each chunk starts and ends in a pause, so chunks join without a seam.
    position = fill(
        0, int(rng.integers(10, 30)), last_formants, last_bandwidths, 0.0, 0.0, speaker_pitch
    )
    closing_pause = 25
    while position < frames - closing_pause:
        syllables = int(rng.integers(3, 12))
        phrase_gain = rng.uniform(0.35, 1.0)
        for s in range(syllables):
            # Declination: the pitch falls over a phrase.
            contour = speaker_pitch * (1.15 - 0.3 * s / syllables) * rng.uniform(0.92, 1.12)
            if rng.random() < 0.75:
                length = int(rng.integers(12, 30))
                f = np.array(
                    [rng.uniform(300, 850), rng.uniform(850, 2400), rng.uniform(2400, 3300)]
                )
                b = np.array([80.0, 120.0, 180.0]) * rng.uniform(0.8, 1.3)
                v, gain = 1.0, phrase_gain * rng.uniform(0.5, 1.0)
            else:
                length = int(rng.integers(6, 14))
                f = np.array(
                    [rng.uniform(2500, 4000), rng.uniform(4000, 6000), rng.uniform(6000, 7500)]
                )
                b = np.array([800.0, 1200.0, 1500.0])
                v, gain = 0.0, phrase_gain * rng.uniform(0.15, 0.4)
            length = min(length, frames - closing_pause - position)
            if length <= 0:
                break
            # The syllable-rate envelope: each syllable swells and fades.
            shape = np.sin(np.pi * (np.arange(length) + 0.5) / length) ** 0.6
            end = fill(position, length, f, b, v, 0.0, contour)
            amplitude[position:end] = gain * shape[: end - position]
            position = end
            last_formants, last_bandwidths = f, b
        pause = int(rng.integers(15, 60))
        position = fill(
            position,
            min(pause, frames - position),
            last_formants,
            last_bandwidths,
            0.0,
            0.0,
            speaker_pitch,
        )
    fill(position, frames - position, last_formants, last_bandwidths, 0.0, 0.0, speaker_pitch)
    amplitude[-closing_pause:] = 0.0
    return (
        _smooth(formants, 5),
        _smooth(bandwidths, 5),
        _smooth(voicing, 3),
        _smooth(amplitude, 3),
        _smooth(pitch, 9),
    )


def _speech_chunk(rng, samples):
    """One chunk: a pulse train and noise shaped by moving formants.

    The source (glottal pulses when voiced, noise when not) is filtered frame
    by frame in the frequency domain (short-time Fourier transform, Hann
    windows, a quarter-frame hop) by an envelope of three resonances with a
    spectral tilt, then given its syllable-rate amplitude envelope.
    """
    size, hop = 512, 128
    padded_length = samples + 2 * size
    frames = (padded_length - size) // hop + 1
    formants, bandwidths, voicing, amplitude, pitch = _segments(rng, frames)
    centres = np.arange(frames) * hop - (size - size // 2)  # in chunk samples
    t = np.arange(samples)
    f0 = np.interp(t, centres, pitch) * (1.0 + 0.01 * rng.standard_normal(samples))
    voiced = np.interp(t, centres, voicing)
    phase = np.cumsum(f0 / RATE)
    pulses = np.diff(np.floor(phase), prepend=0.0) * np.sqrt(RATE / f0)
    noise = rng.standard_normal(samples)
    source = voiced * pulses + (1.0 - voiced + 0.05 * voiced) * noise

    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(size) / size)
    source = np.pad(source, size)
    framed = np.lib.stride_tricks.sliding_window_view(source, size)[::hop][:frames]
    spectrum = np.fft.rfft(framed * window, axis=1)
    f = np.fft.rfftfreq(size, 1.0 / RATE)
    gains = np.array([1.0, 0.7, 0.4])
    envelope = np.zeros_like(spectrum, dtype=np.float64)
    for k in range(3):
        detune = (f[None, :] - formants[:, k : k + 1]) / (0.5 * bandwidths[:, k : k + 1])
        envelope += gains[k] / (1.0 + detune**2)
    # Voiced sound falls off about 6 dB per octave; fricatives have little
    # energy below 2 kHz.
    tilt = 1.0 / np.sqrt(1.0 + (f[None, :] / 400.0) ** 2)
    high_pass = (f[None, :] / 2000.0) ** 4 / (1.0 + (f[None, :] / 2000.0) ** 4)
    envelope *= voicing[:, None] * tilt + (1.0 - voicing[:, None]) * high_pass
    # Unit power per frame: loudness comes from the amplitude envelope alone.
    envelope /= np.sqrt(np.mean(envelope**2, axis=1, keepdims=True))
    shaped = np.fft.irfft(spectrum * envelope, n=size, axis=1) * window
    # Hann windows at a quarter hop: every fourth frame tiles the line, and
    # analysis times synthesis window sums to 1.5 everywhere.
    out = np.zeros((frames - 1) * hop + size)
    for k in range(size // hop):
        group = shaped[k :: size // hop]
        out[k * hop : k * hop + group.size] += group.ravel()
    speech = out[size : size + samples] / 1.5 * np.interp(t, centres, amplitude)
    active = np.interp(t, centres, amplitude) > 0.1
    if active.any():
        speech *= 0.1 / np.sqrt(np.mean(speech[active] ** 2))  # about -20 dBFS
    speech += 3e-4 * rng.standard_normal(samples)  # a recording's noise floor
    return np.clip(np.round(speech * 32768.0), -32768, 32767).astype(np.int16)


def use_rate(rate):
    """Rebind the setup to `rate`: every entry reads these names when it is
    set up, so a worker (or the parent, for the signal) given a rate times
    the same setup there, with the upper filter edge at half the rate."""
    global RATE, WINDOW, SHIFT, FFT_ORDER, UPPER_HZ
    RATE = rate
    WINDOW = int(WINDOW_S * rate)
    SHIFT = int(SHIFT_S * rate)
    FFT_ORDER = 1 << max(WINDOW - 1, 1).bit_length()
    UPPER_HZ = rate / 2.0


def make_speech(seconds):
    """Deterministic speech-like 16-bit samples, `seconds` long (whole chunks)."""
    chunks = int(round(seconds / CHUNK_SECONDS))
    seeds = np.random.SeedSequence(SEED).spawn(chunks)
    samples = CHUNK_SECONDS * RATE
    return np.concatenate([_speech_chunk(np.random.default_rng(s), samples) for s in seeds])


def write_wave(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


# --------------------------------------------------------------------------
# Inside a worker: one entry, set up once, then timed run after run


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def _reset_peak():
    """Reset the kernel's high-water mark of this process to its current RSS."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _version(dist):
    from importlib import metadata

    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "?"


class Skip(Exception):
    """An entry that cannot run here, with the reason to print."""


def _samples(a):
    """The first `a.seconds` of the signal as the 16-bit integers of the file."""
    return np.load(a.signal)[: a.seconds * RATE]


def _unit(a, dtype=np.float64):
    # Exactly the doubles the WAVE reader makes of the file's samples (x 2^-15),
    # then rounded to the dtype a peer's loader gives.
    x = _samples(a).astype(np.float64)
    x *= 2.0**-15
    return x.astype(dtype, copy=False)


def _kaldi_range(a):
    # Kaldi-style front ends take float samples in the 16-bit integer range.
    return _samples(a).astype(np.float32)


def _emphasis(y):
    """Pre-emphasis in NumPy for the peers that have none, in y's own dtype."""
    out = np.empty_like(y)
    out[0] = y[0]
    np.subtract(y[1:], y[:-1] * y.dtype.type(EMPHASIS), out=out[1:])
    return out


def setup_vired_data(a):
    import vired

    x = _unit(a)

    def run():
        m = vired.compute_from_data(
            x,
            RATE,
            FILTERS,
            COEFFICIENTS,
            FFT_ORDER,
            LOWER_HZ,
            UPPER_HZ,
            EMPHASIS,
            WINDOW_S,
            SHIFT_S,
        )[0]
        return m.shape[0], m

    return run, "vired " + _vired_version(vired)


def setup_vired_plain(a):
    # The engine reads the variable when it plans each call.
    os.environ["VIRED_KERNELS"] = "plain"
    return setup_vired_data(a)


def setup_vired_file(a):
    import vired

    def run():
        m = vired.compute_from_file(
            a.wave,
            FILTERS,
            COEFFICIENTS,
            FFT_ORDER,
            LOWER_HZ,
            UPPER_HZ,
            EMPHASIS,
            WINDOW_S,
            SHIFT_S,
        )[0]
        return m.shape[0], m

    return run, "vired " + _vired_version(vired)


def _landed():
    """The landed engine's vired module, from the build tree --landed names."""
    tree = os.environ.get("VIRED_BENCH_LANDED")
    if not tree:
        raise Skip("no --landed build tree given")
    import importlib.util

    found = sorted(Path(tree).glob("vired.cpython-*.so")) or sorted(Path(tree).glob("vired*.so"))
    if not found:
        raise Skip("no vired module in %s" % tree)
    found_module = importlib.util.spec_from_file_location("vired", found[0])
    module = importlib.util.module_from_spec(found_module)
    found_module.loader.exec_module(module)
    return module, "landed vired (build at %s)" % found[0]


def setup_landed_data(a):
    vired, version = _landed()
    x = _unit(a)

    def run():
        m = vired.compute_from_data(
            x,
            RATE,
            FILTERS,
            COEFFICIENTS,
            FFT_ORDER,
            LOWER_HZ,
            UPPER_HZ,
            EMPHASIS,
            WINDOW_S,
            SHIFT_S,
        )[0]
        return m.shape[0], m

    return run, version


def setup_landed_file(a):
    vired, version = _landed()

    def run():
        m = vired.compute_from_file(
            a.wave,
            FILTERS,
            COEFFICIENTS,
            FFT_ORDER,
            LOWER_HZ,
            UPPER_HZ,
            EMPHASIS,
            WINDOW_S,
            SHIFT_S,
        )[0]
        return m.shape[0], m

    return run, version


def kernel_variant():
    """The block width the engine's dispatch takes on this processor."""
    flags = set()
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        return "unknown (no /proc/cpuinfo)"
    forced = os.environ.get("VIRED_KERNELS")
    best = (
        "8 frames per vector (AVX-512)"
        if "avx512f" in flags
        else "4 frames per vector (AVX2)"
        if "avx2" in flags
        else "the plain loop (baseline)"
    )
    return best + (" (VIRED_KERNELS=%s set)" % forced if forced else "")


def _vired_version(vired):
    v = _version("vired")
    return v if v != "?" else "(build at %s)" % vired.__file__


def _setup_librosa(a, dtype):
    import librosa
    import numba
    import scipy

    x = _unit(a, dtype)

    def run():
        # librosa's mfcc has no pre-emphasis of its own; its preemphasis runs first.
        y = librosa.effects.preemphasis(x, coef=EMPHASIS)
        m = librosa.feature.mfcc(
            y=y,
            sr=RATE,
            n_mfcc=COEFFICIENTS,
            n_fft=FFT_ORDER,
            win_length=WINDOW,
            hop_length=SHIFT,
            window="hamming",
            center=False,
            n_mels=FILTERS,
            fmin=LOWER_HZ,
            fmax=UPPER_HZ,
            htk=True,
            lifter=0,
        )
        return m.shape[1], m

    return run, "librosa %s (scipy %s, numba %s)" % (
        librosa.__version__,
        scipy.__version__,
        numba.__version__,
    )


def setup_librosa32(a):
    return _setup_librosa(a, np.float32)


def setup_librosa64(a):
    return _setup_librosa(a, np.float64)


def setup_psf(a):
    import python_speech_features as psf

    # As its documentation reads a file: scipy.io.wavfile's 16-bit integers.
    x = _samples(a)

    def run():
        # No lifter and no log energy in place of c0: neither is in vired.
        m = psf.mfcc(
            x,
            samplerate=RATE,
            winlen=WINDOW_S,
            winstep=SHIFT_S,
            numcep=COEFFICIENTS,
            nfilt=FILTERS,
            nfft=FFT_ORDER,
            lowfreq=LOWER_HZ,
            highfreq=UPPER_HZ,
            preemph=EMPHASIS,
            ceplifter=0,
            appendEnergy=False,
            winfunc=np.hamming,
        )
        return m.shape[0], m

    return run, "python_speech_features " + _version("python_speech_features")


def setup_knf(a):
    import kaldi_native_fbank as knf

    x = _kaldi_range(a)
    opts = knf.MfccOptions()
    fo = opts.frame_opts
    fo.samp_freq = RATE
    fo.frame_length_ms = WINDOW_S * 1000
    fo.frame_shift_ms = SHIFT_S * 1000
    fo.dither = 0.0
    fo.preemph_coeff = EMPHASIS
    fo.remove_dc_offset = False
    fo.window_type = "hamming"
    fo.round_to_power_of_two = True  # 400 samples -> a 512-point FFT
    fo.snip_edges = True
    opts.mel_opts.num_bins = FILTERS
    opts.mel_opts.low_freq = LOWER_HZ
    opts.mel_opts.high_freq = UPPER_HZ
    opts.num_ceps = COEFFICIENTS
    opts.use_energy = False
    opts.cepstral_lifter = 0.0

    def run():
        extractor = knf.OnlineMfcc(opts)
        extractor.accept_waveform(RATE, x)
        extractor.input_finished()
        n = extractor.num_frames_ready
        m = np.array([extractor.get_frame(i) for i in range(n)])
        return n, m

    return run, "kaldi-native-fbank " + _version("kaldi-native-fbank")


def _torch():
    try:
        import torch
        import torchaudio
    except (ImportError, OSError) as e:
        raise Skip(
            _import_failure(e) + "; the bench dependency group brings torch and torchaudio of "
            "one release (several GB): a torchaudio beside another torch does not load"
        ) from None
    torch.set_num_threads(1)
    return (
        torch,
        torchaudio,
        "torchaudio %s (torch %s)" % (torchaudio.__version__, torch.__version__),
    )


def setup_torch_mfcc(a):
    torch, torchaudio, version = _torch()
    import torchaudio.functional as F

    x = torch.from_numpy(_unit(a, np.float32)).unsqueeze(0)
    transform = torchaudio.transforms.MFCC(
        sample_rate=RATE,
        n_mfcc=COEFFICIENTS,
        log_mels=True,
        melkwargs=dict(
            n_fft=FFT_ORDER,
            win_length=WINDOW,
            hop_length=SHIFT,
            f_min=LOWER_HZ,
            f_max=UPPER_HZ,
            n_mels=FILTERS,
            window_fn=torch.hamming_window,
            center=False,
            mel_scale="htk",
            power=2.0,
        ),
    )

    def run():
        with torch.inference_mode():
            m = transform(F.preemphasis(x, EMPHASIS))[0]
        return m.shape[1], m.numpy()

    return run, version


def setup_torch_kaldi(a):
    torch, torchaudio, version = _torch()
    import torchaudio.compliance.kaldi as kaldi

    x = torch.from_numpy(_kaldi_range(a)).unsqueeze(0)

    def run():
        with torch.inference_mode():
            m = kaldi.mfcc(
                x,
                sample_frequency=RATE,
                frame_length=WINDOW_S * 1000,
                frame_shift=SHIFT_S * 1000,
                num_mel_bins=FILTERS,
                num_ceps=COEFFICIENTS,
                preemphasis_coefficient=EMPHASIS,
                low_freq=LOWER_HZ,
                high_freq=UPPER_HZ,
                dither=0.0,
                window_type="hamming",
                remove_dc_offset=False,
                use_energy=False,
                cepstral_lifter=0.0,
                round_to_power_of_two=True,
                snip_edges=True,
            )
        return m.shape[0], m.numpy()

    return run, version


def setup_audioflux(a):
    import audioflux as af
    from audioflux.type import (
        SpectralDataType,
        SpectralFilterBankNormalType,
        SpectralFilterBankScaleType,
        SpectralFilterBankStyleType,
        WindowType,
    )

    x = _unit(a, np.float32)
    # Its fastest road: the transform and the cepstrum planned once, outside the
    # timing (audioflux.mfcc builds them on every call).
    bft = af.BFT(
        num=FILTERS,
        radix2_exp=9,
        samplate=RATE,
        low_fre=LOWER_HZ,
        high_fre=UPPER_HZ,
        window_type=WindowType.HAMM,
        slide_length=SHIFT,
        scale_type=SpectralFilterBankScaleType.MEL,
        style_type=SpectralFilterBankStyleType.SLANEY,
        normal_type=SpectralFilterBankNormalType.AREA,
        data_type=SpectralDataType.POWER,
        is_reassign=False,
    )
    xxcc = af.XXCC(num=bft.num)
    xxcc.set_time_length(time_length=bft.cal_time_length(x.shape[-1]))

    def run():
        # result_type=1: the real power spectrum, several times faster than the
        # complex matrix it returns by default.
        m = xxcc.xxcc(bft.bft(_emphasis(x), result_type=1), cc_num=COEFFICIENTS)
        return m.shape[1], m

    return run, "audioflux " + _version("audioflux")


def setup_sonopy(a):
    import sonopy

    x = _unit(a, np.float32)

    def run():
        m = sonopy.mfcc_spec(
            _emphasis(x),
            RATE,
            window_stride=(WINDOW, SHIFT),
            fft_size=FFT_ORDER,
            num_filt=FILTERS,
            num_coeffs=COEFFICIENTS,
        )
        return m.shape[0], m

    return run, "sonopy " + _version("sonopy")


def _fftw(a):
    try:
        import pyfftw
    except ImportError as e:
        raise Skip(_import_failure(e)) from None
    block = pyfftw.zeros_aligned((HOT_BLOCK, FFT_ORDER), dtype=np.float64)
    out = pyfftw.empty_aligned((HOT_BLOCK, FFT_ORDER // 2 + 1), dtype=np.complex128)
    # FFTW_MEASURE overwrites its arrays while it plans, so the block is filled after.
    plan = pyfftw.FFTW(
        block, out, axes=(1,), direction="FFTW_FORWARD", flags=("FFTW_MEASURE",), threads=1
    )
    version = "pyfftw %s (FFTW %s)" % (pyfftw.__version__, pyfftw.fftw_version)
    return block, plan, version


def setup_fftw_cache(a):
    block, plan, version = _fftw(a)
    x = _unit(a)
    block[:, :WINDOW] = np.lib.stride_tricks.sliding_window_view(x, WINDOW)[::SHIFT][:HOT_BLOCK]
    # As many transforms as vired has frames, on one block that stays in cache.
    rounds = (x.size // SHIFT) // HOT_BLOCK

    def run():
        for _ in range(rounds):
            plan.execute()
        return rounds * HOT_BLOCK, None

    return run, version


def setup_fftw_framed(a):
    block, plan, version = _fftw(a)
    x = _unit(a)
    windows = np.lib.stride_tricks.sliding_window_view(x, WINDOW)[::SHIFT]
    n = windows.shape[0] - windows.shape[0] % HOT_BLOCK
    head = block[:, :WINDOW]

    def run():
        # Each block of windows copied from the signal into the planned input
        # (its zero tail stays), then transformed: the framing and the transform.
        for start in range(0, n, HOT_BLOCK):
            np.copyto(head, windows[start : start + HOT_BLOCK])
            plan.execute()
        return n, None

    return run, version


LOG_SOURCE = r"""
#include <math.h>
#include <stdint.h>
/* `frames` frames of `per_frame` calls of the C library's log on energies
   spread over the range a filter bank meets, each stored as vired stores its
   log energies (no sum joins the calls into one chain). */
void log_floor(uint64_t frames, uint32_t per_frame, const double *energies, double *out)
{
    for (uint64_t f = 0; f < frames; ++f) {
        const double *e = energies + (f % 64) * per_frame;
        for (uint32_t j = 0; j < per_frame; ++j) out[j] = log(e[j]);
        __asm__ volatile("" : : "r"(out) : "memory");
    }
}
"""


def setup_log(a):
    import ctypes

    cc = (sysconfig.get_config_var("CC") or "cc").split()[0]
    workdir = Path(a.result_dir)
    source, library = workdir / "log_floor.c", workdir / "log_floor.so"
    source.write_text(LOG_SOURCE)
    proc = subprocess.run(
        [cc, "-O2", "-fno-builtin", "-shared", "-fPIC", "-o", str(library), str(source), "-lm"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    if proc.returncode != 0:
        raise Skip(
            "could not compile the log loop with %s: %s"
            % (cc, (proc.stderr.strip().splitlines() or ["?"])[-1])
        )
    lib = ctypes.CDLL(str(library))
    lib.log_floor.argtypes = [ctypes.c_uint64, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p]
    lib.log_floor.restype = None
    energies = np.exp(
        np.random.default_rng(1).uniform(np.log(1e-5), np.log(1e3), 64 * LOGS_PER_FRAME)
    )
    out = np.zeros(LOGS_PER_FRAME)
    frames = (a.seconds * RATE) // SHIFT

    def run():
        lib.log_floor(frames, LOGS_PER_FRAME, energies.ctypes.data, out.ctypes.data)
        return frames, None

    return run, "C library log (%s)" % platform.libc_ver()[0] + " " + platform.libc_ver()[1]


def _import_failure(e):
    reason = "import failed: %s: %s" % (type(e).__name__, e)
    cause = e.__cause__ or e.__context__
    if cause is not None:
        reason += " (%s)" % cause
    return reason


class Entry:
    def __init__(self, label, setup, kind, input_, framing):
        self.label = label
        self.setup = setup
        self.kind = kind  # "vired", "peer" or "floor"
        self.input = input_  # what it is given
        self.framing = framing  # window, FFT, pre-emphasis, frame count


_HAMMING_400 = "Hamming 400 in 512-point FFT"
ENTRIES = {
    "vired-data": Entry(
        "vired.compute_from_data",
        setup_vired_data,
        "vired",
        "float64",
        _HAMMING_400 + "; emphasis inside; floor(N / 160) frames",
    ),
    "vired-file": Entry(
        "vired.compute_from_file",
        setup_vired_file,
        "vired",
        "16-bit WAVE file",
        _HAMMING_400 + "; emphasis inside; floor(N / 160)",
    ),
    "vired-plain": Entry(
        "vired.compute_from_data, VIRED_KERNELS=plain",
        setup_vired_plain,
        "vired",
        "float64",
        "as vired.compute_from_data, one frame at a time (no block kernels)",
    ),
    "landed-data": Entry(
        "landed engine: vired.compute_from_data",
        setup_landed_data,
        "vired",
        "float64",
        "as vired.compute_from_data (the --landed build tree)",
    ),
    "landed-file": Entry(
        "landed engine: vired.compute_from_file",
        setup_landed_file,
        "vired",
        "16-bit WAVE file",
        "as vired.compute_from_file (the --landed build tree)",
    ),
    "librosa": Entry(
        "librosa.feature.mfcc",
        setup_librosa32,
        "peer",
        "float32 (librosa.load)",
        _HAMMING_400 + ", center=False; librosa.effects.preemphasis timed in; 1 + (N - 512) // 160",
    ),
    "librosa-f64": Entry(
        "librosa.feature.mfcc, float64", setup_librosa64, "peer", "float64", "as librosa"
    ),
    "psf": Entry(
        "python_speech_features.mfcc",
        setup_psf,
        "peer",
        "int16 (scipy.io.wavfile)",
        _HAMMING_400 + "; emphasis inside; 1 + ceil((N - 400) / 160)",
    ),
    "knf": Entry(
        "kaldi_native_fbank.OnlineMfcc",
        setup_knf,
        "peer",
        "float32, 16-bit range",
        _HAMMING_400 + "; emphasis inside; 1 + (N - 400) // 160",
    ),
    "torchaudio-mfcc": Entry(
        "torchaudio.transforms.MFCC",
        setup_torch_mfcc,
        "peer",
        "float32 tensor",
        _HAMMING_400 + ", center=False; "
        "torchaudio.functional.preemphasis timed in; 1 + (N - 512) // 160",
    ),
    "torchaudio-kaldi": Entry(
        "torchaudio.compliance.kaldi.mfcc",
        setup_torch_kaldi,
        "peer",
        "float32 tensor, 16-bit range",
        _HAMMING_400 + "; emphasis inside; 1 + (N - 400) // 160",
    ),
    "audioflux": Entry(
        "audioflux BFT + XXCC (planned)",
        setup_audioflux,
        "peer",
        "float32",
        "Hamming 512 (its window is the FFT length); NumPy pre-emphasis timed in; its own count",
    ),
    "sonopy": Entry(
        "sonopy.mfcc_spec",
        setup_sonopy,
        "peer",
        "float32",
        "rectangular 400 in 512-point FFT (no other window); NumPy "
        "pre-emphasis timed in; 1 + (N - 400) // 160",
    ),
    "fftw-cache": Entry(
        "floor: FFTW, 64 frames in cache",
        setup_fftw_cache,
        "floor",
        "float64",
        "512-point real FFT, planned (FFTW_MEASURE), one block of 64 windows "
        "transformed over and over, as many as vired has frames",
    ),
    "fftw-framed": Entry(
        "floor: FFTW, framed from the signal",
        setup_fftw_framed,
        "floor",
        "float64",
        "each block of 64 windows of 400 copied from the signal "
        "into the planned 512-point input, then transformed",
    ),
    "log": Entry(
        "floor: 40 log calls",
        setup_log,
        "floor",
        "float64",
        "the C library's log, 40 calls per frame, as vired's filter energies",
    ),
}
PEERS = tuple(n for n, e in ENTRIES.items() if e.kind == "peer")


def worker_main(a):
    """Set up one entry, then run it once per 'run' line on standard input."""

    def say(obj):
        sys.stdout.write(MARK + json.dumps(obj) + "\n")
        sys.stdout.flush()

    try:
        if a.rate:
            use_rate(a.rate)
        # Once on 2 s first (imports, compiled code, plans), with objects of
        # its own; then the timed runs start as a user's first call would.
        short = argparse.Namespace(**vars(a))
        short.seconds = 2
        ENTRIES[a.worker].setup(short)[0]()
        run, version = ENTRIES[a.worker].setup(a)
    except Skip as e:
        say({"skipped": str(e)})
        return
    except (ImportError, OSError) as e:
        # Not installed, or installed but its native library does not load.
        say({"skipped": _import_failure(e)})
        return
    say({"ready": True, "version": version})
    first = True
    for line in sys.stdin:
        if line.strip() != "run":
            break
        gc.collect()
        if first:
            exact_peak = _reset_peak()
            base = _status_kib("VmRSS")
        c0, t0 = time.process_time(), time.perf_counter()
        frames, out = run()
        t1, c1 = time.perf_counter(), time.process_time()
        result = {"wall": t1 - t0, "cpu": c1 - c0, "frames": int(frames)}
        if first:
            result["peak_kib"] = (
                _status_kib("VmHWM")
                if exact_peak
                else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            )
            result["base_kib"] = base
            result["exact_peak"] = exact_peak
            if out is not None:
                out = np.ascontiguousarray(out)
                result["output_bytes"] = out.nbytes
                result["sha256"] = hashlib.sha256(out.tobytes()).hexdigest()
            first = False
        del out
        say(result)


# --------------------------------------------------------------------------
# The parent: signal, workers, rounds, report


def worker_environment(kind):
    env = dict(os.environ)
    for name in THREAD_VARIABLES:
        env[name] = "1"
    if kind == "peer":
        for name in OPENBLAS_OVERRIDES:
            env.pop(name, None)
    return env


class Worker:
    def __init__(self, name, signal, wave_path, seconds, workdir):
        self.name = name
        cmd = [
            sys.executable,
            os.path.abspath(__file__),
            "--worker",
            name,
            "--rate",
            str(RATE),
            "--signal",
            str(signal),
            "--wave",
            str(wave_path),
            "--seconds",
            str(seconds),
            "--result-dir",
            str(workdir),
        ]
        self.stderr = tempfile.TemporaryFile(mode="w+", dir=workdir)
        self.proc = subprocess.Popen(
            cmd,
            env=worker_environment(ENTRIES[name].kind),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.stderr,
            text=True,
            bufsize=1,
        )
        self.hello = self._reply()

    def _reply(self):
        for line in self.proc.stdout:
            if line.startswith(MARK):
                return json.loads(line[len(MARK) :])
        self.proc.wait()
        self.stderr.seek(0)
        tail = (self.stderr.read().strip().splitlines() or ["no output"])[-1]
        return {"skipped": "failed (exit %s): %s" % (self.proc.returncode, tail), "failed": True}

    def run(self):
        try:
            self.proc.stdin.write("run\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        return self._reply()

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait()
        self.stderr.close()


def measure_length(names, seconds, signal, waves, rounds, workdir, log):
    """Every entry of `names` at one length, each run between two vired runs."""
    results = {}
    reference = Worker("vired-data", signal, waves[seconds], seconds, workdir)
    if "skipped" in reference.hello:
        reference.close()
        return {"vired-data": reference.hello}
    ref_runs = []

    def vired_run():
        r = reference.run()
        if "wall" not in r:
            raise RuntimeError("vired.compute_from_data stopped: %s" % r.get("skipped"))
        ref_runs.append(r)
        return r["wall"] / r["frames"], r["cpu"] / r["frames"]

    results["vired-data"] = {"version": reference.hello["version"], "runs": ref_runs}
    # The first run, which measures the memory, also meets the first page
    # faults of the output; the neighbours start with the second.
    vired_run()
    before = vired_run()
    for name in names:
        if name == "vired-data":
            continue
        log("  %-40s" % ENTRIES[name].label, end=" ")
        worker = Worker(name, signal, waves[seconds], seconds, workdir)
        if "skipped" in worker.hello:
            worker.close()
            results[name] = worker.hello
            log("skipped: " + worker.hello["skipped"])
            continue
        runs, ratios, cpu_ratios = [], [], []
        for _ in range(rounds):
            r = worker.run()
            if "wall" not in r:
                results[name] = {"skipped": r.get("skipped", "stopped"), "failed": True}
                break
            after = vired_run()
            runs.append(r)
            ratios.append((r["wall"] / r["frames"]) / ((before[0] + after[0]) / 2.0))
            cpu_ratios.append((r["cpu"] / r["frames"]) / ((before[1] + after[1]) / 2.0))
            before = after
        else:
            results[name] = {
                "version": worker.hello["version"],
                "runs": runs,
                "ratios": ratios,
                "cpu_ratios": cpu_ratios,
            }
        worker.close()
        if "ratios" in results[name]:
            log(
                "%.3f µs per frame, %s × vired (CPU time %s)"
                % (
                    statistics.median(x["wall"] / x["frames"] for x in runs) * 1e6,
                    ", ".join("%.2f" % x for x in ratios),
                    ", ".join("%.2f" % x for x in cpu_ratios),
                )
            )
        else:
            log("failed: " + results[name]["skipped"])
    reference.close()
    return results


def cpu_model():
    """The model name, with family and model numbers and the vector extensions."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if not key and fields:
                    break  # the first processor is enough
                fields.setdefault(key, value.strip())
    except OSError:
        return platform.processor() or "unknown"
    name = fields.get("model name", platform.processor() or "unknown")
    if "cpu family" in fields and "model" in fields:
        name += ", family %s model %s" % (fields["cpu family"], fields["model"])
    flags = fields.get("flags", "").split()
    vector = [f for f in ("sse2", "avx", "avx2", "fma", "avx512f") if f in flags]
    if vector:
        name += ", " + " ".join(vector)
    return name


def git_commit():
    try:
        out = subprocess.run(
            ["git", "-C", str(Path(__file__).resolve().parent), "rev-parse", "--short", "HEAD"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        return out.stdout.strip() or None
    except OSError:
        return None


def mib(kib):
    return kib / 1024.0


def _duration(seconds):
    if seconds >= 3600 and seconds % 3600 == 0:
        return "%d hour%s" % (seconds // 3600, "s" if seconds > 3600 else "")
    if seconds >= 60:
        return "%g minutes" % (seconds / 60.0)
    return "%g s" % seconds


def _per_frame(r):
    return statistics.median(x["wall"] / x["frames"] for x in r["runs"])


def summarise(results):
    """Per entry: µs per frame (median run) and × vired (median neighbour ratio)."""
    out = {}
    for name, r in results.items():
        if "runs" not in r or not r["runs"]:
            continue
        ratios = r.get("ratios")
        cpu = r.get("cpu_ratios")
        out[name] = {
            "per_frame": _per_frame(r),
            "ratio": statistics.median(ratios) if ratios else 1.0,
            "low": min(ratios) if ratios else 1.0,
            "high": max(ratios) if ratios else 1.0,
            "cpu_ratio": statistics.median(cpu) if cpu else 1.0,
        }
    return out


def build_rate_table(by_rate, seconds, rounds):
    """The rate table: vired's default kernels per rate, the plain loop, the
    landed engine and the peers as multiples of vired's time per frame."""
    names = []
    for results in by_rate.values():
        for name in results:
            if name != "vired-data" and name not in names and "runs" in results[name]:
                names.append(name)
    lines = [
        "",
        "## Sample rates",
        "",
        "The setup above at each rate (25 ms window, 10 ms shift, the transform the smallest "
        "power of two that holds the window, 40 filters up to half the rate, 13 "
        "coefficients), %s of the speech-like signal made at that rate, %d round%s; each "
        "entry as a multiple of vired.compute_from_data's time per frame (its default "
        "kernels), median and range of the ratios against its neighbours."
        % (_duration(seconds), rounds, "" if rounds == 1 else "s"),
        "",
        "| rate | FFT | vired µs per frame | " + " | ".join(ENTRIES[n].label for n in names) + " |",
        "|---|---:|---:|" + "---:|" * len(names),
    ]
    for rate in sorted(by_rate):
        sm = summarise(by_rate[rate])
        if "vired-data" not in sm:
            continue
        use_rate(rate)
        cells = []
        for n in names:
            if n in sm:
                cells.append("%.2f× (%.2f–%.2f)" % (sm[n]["ratio"], sm[n]["low"], sm[n]["high"]))
            else:
                cells.append(by_rate[rate].get(n, {}).get("skipped", "—"))
        lines.append(
            "| %g kHz | %d | %.3f | %s |"
            % (rate / 1000.0, FFT_ORDER, sm["vired-data"]["per_frame"] * 1e6, " | ".join(cells))
        )
    use_rate(RATES[0])
    lines.append("")
    lines.append(
        "A ratio above 1 is slower than vired's default kernels; the plain loop's column "
        "shows what the block kernels gain at each transform size (bench/kernels.py times "
        "every variant per size)."
    )
    return "\n".join(lines) + "\n"


def build_report(by_length, rounds, started, command, load):
    lines = []
    say = lines.append
    lengths = sorted(by_length)
    say("# MFCC benchmark: vired and its peers")
    say("")
    say(
        "Made by `%s` on %s; load average %.2f at the start."
        % (command, started.strftime("%Y-%m-%d %H:%M UTC"), load)
    )
    say("")
    say(
        "- CPU: %s (%d logical CPUs), %s %s"
        % (cpu_model(), os.cpu_count() or 0, platform.system(), platform.release())
    )
    say("- Python %s, NumPy %s" % (platform.python_version(), np.__version__))
    versions = []
    for results in by_length.values():
        for name in ENTRIES:
            r = results.get(name)
            if r and "version" in r and r["version"] not in versions:
                versions.append(r["version"])
    commit = git_commit()
    for v in versions:
        say(
            "- %s%s"
            % (
                v,
                " (working tree at commit %s)" % commit
                if v.startswith("vired ") and commit
                else "",
            )
        )
    say(
        "- Audio: deterministic speech-like signal, 16 kHz, 16-bit, %s; the shorter is the "
        "start of the longer" % " and ".join(_duration(s) for s in lengths)
    )
    say(
        "- Each entry in a worker process of its own with %s=1; the peers' workers without "
        "%s; %d round%s per entry, each run of an entry between two runs of "
        "vired.compute_from_data"
        % (
            ", ".join(THREAD_VARIABLES[:4]),
            " and ".join(OPENBLAS_OVERRIDES),
            rounds,
            "s" if rounds != 1 else "",
        )
    )
    say("- Kernels: %s" % kernel_variant())
    say(
        "- Setup: 25 ms window, 10 ms shift, 512-point FFT, 40 mel filters over "
        "0-8000 Hz, 13 coefficients, pre-emphasis 0.97"
    )
    say("")

    summaries = {s: summarise(by_length[s]) for s in lengths}
    skipped = {}
    for seconds in lengths:
        results, summary = by_length[seconds], summaries[seconds]
        say("## %s of audio" % _duration(seconds))
        say("")
        say(
            "| entry | µs per frame | × vired (neighbours) | range over rounds | "
            "× vired, CPU time | frames | peak RSS (MiB) | added by the run (MiB) | CPU / wall |"
        )
        say("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for name, entry in ENTRIES.items():
            r = results.get(name)
            if r is None:
                continue
            if "skipped" in r:
                skipped.setdefault(name, r["skipped"])
                continue
            first = r["runs"][0]
            sm = summary[name]
            added = (
                "%.1f" % mib(first["peak_kib"] - first["base_kib"])
                if first.get("exact_peak")
                else "-"
            )
            cpu = statistics.median(x["cpu"] / x["wall"] for x in r["runs"])
            say(
                "| %s | %.2f | %.2f× | %.2f–%.2f | %.2f× | %d | %.0f | %s | %.2f |"
                % (
                    entry.label,
                    sm["per_frame"] * 1e6,
                    sm["ratio"],
                    sm["low"],
                    sm["high"],
                    sm["cpu_ratio"],
                    first["frames"],
                    mib(first["peak_kib"]),
                    added,
                    cpu,
                )
            )
        say("")

    for name, reason in skipped.items():
        say("- %s skipped: %s" % (ENTRIES[name].label, reason))
    if skipped:
        say("")

    say("What each entry is given and how it frames the signal (N samples):")
    say("")
    say("| entry | input | framing |")
    say("|---|---|---|")
    ran = set().union(*(set(r) for r in by_length.values()))
    for name, entry in ENTRIES.items():
        if name in ran:
            say("| %s | %s | %s |" % (entry.label, entry.input, entry.framing))
    say("")

    say(
        "Against the aims (median ratios against the neighbouring vired runs, by the clock; "
        "by CPU time, which leaves out the time a worker waited for a processor, in "
        "brackets):"
    )
    say("")
    for seconds in lengths:
        sm = summaries[seconds]
        if "vired-data" not in sm:
            continue
        parts = [
            "vired %.2f µs per frame (aim: at most 1.0)" % (sm["vired-data"]["per_frame"] * 1e6)
        ]
        if "landed-data" in sm:
            parts.append(
                "%.2f× (%.2f×) faster than the landed engine (aim: at least 1.6× "
                "with AVX-512, 1.4× with AVX2)"
                % (sm["landed-data"]["ratio"], sm["landed-data"]["cpu_ratio"])
            )
        if "fftw-cache" in sm:
            parts.append(
                "%.2f× (%.2f×) FFTW's in-cache transform (aim: at most 1.5× "
                "with AVX-512)"
                % (1.0 / sm["fftw-cache"]["ratio"], 1.0 / sm["fftw-cache"]["cpu_ratio"])
            )
        if "log" in sm:
            parts.append(
                "%.2f× (%.2f×) the in-cache transform and the 40 logs together"
                % (
                    1.0 / (sm["fftw-cache"]["ratio"] + sm["log"]["ratio"]),
                    1.0 / (sm["fftw-cache"]["cpu_ratio"] + sm["log"]["cpu_ratio"]),
                )
                if "fftw-cache" in sm
                else ""
            )
        if "librosa" in sm:
            parts.append(
                "%.2f× (%.2f×) faster than librosa given float32 (aim: at least 5×)"
                % (sm["librosa"]["ratio"], sm["librosa"]["cpu_ratio"])
            )
        peers = {n: sm[n]["ratio"] for n in PEERS if n in sm}
        if peers:
            fastest = min(peers, key=peers.get)
            parts.append(
                "%.2f× (%.2f×) faster than the fastest peer, %s"
                % (peers[fastest], sm[fastest]["cpu_ratio"], ENTRIES[fastest].label)
            )
        if "vired-file" in sm:
            parts.append(
                "from a file %.2f× (%.2f×) the time from memory (aim: at most 1.15×)"
                % (sm["vired-file"]["ratio"], sm["vired-file"]["cpu_ratio"])
            )
        if "landed-file" in sm:
            parts.append(
                "the landed engine from a file %.2f× (%.2f×) this one from memory"
                % (sm["landed-file"]["ratio"], sm["landed-file"]["cpu_ratio"])
            )
        parts = [x for x in parts if x]
        say("- %s: %s." % (_duration(seconds), "; ".join(parts)))
    say("")

    file_rows = [
        (s, by_length[s]["vired-file"]["runs"][0])
        for s in lengths
        if "runs" in by_length[s].get("vired-file", {})
    ]
    if file_rows:
        say(
            "Peak memory of `vired.compute_from_file` against the length of the file "
            "(RSS added by the call over the RSS just before it):"
        )
        say("")
        say(
            "| audio | output matrix (MiB) | added by the call (MiB) | "
            "added, less the matrix (MiB) |"
        )
        say("|---|---:|---:|---:|")
        for seconds, first in file_rows:
            added = mib(first["peak_kib"] - first["base_kib"])
            matrix = first["output_bytes"] / 2.0**20
            say("| %s | %.2f | %.2f | %.2f |" % (_duration(seconds), matrix, added, added - matrix))
        say("")
    for seconds in lengths:
        data = by_length[seconds].get("vired-data", {}).get("runs")
        file_ = by_length[seconds].get("vired-file", {}).get("runs")
        if data and file_ and data[0].get("sha256") and file_[0].get("sha256"):
            same = data[0]["sha256"] == file_[0]["sha256"]
            say(
                "%s: the matrices of `compute_from_file` and `compute_from_data` over the "
                "same samples are %s (SHA-256 %s...)."
                % (_duration(seconds), "identical" if same else "DIFFERENT", data[0]["sha256"][:16])
            )
    say("")

    say(
        "Every ratio, round by round (an entry's time per frame over the mean of the "
        "vired runs just before and just after it):"
    )
    say("")
    for seconds in lengths:
        for name, entry in ENTRIES.items():
            r = by_length[seconds].get(name, {})
            if r.get("ratios"):
                say(
                    "- %s, %s: %s (CPU time %s)"
                    % (
                        _duration(seconds),
                        entry.label,
                        ", ".join("%.2f" % x for x in r["ratios"]),
                        ", ".join("%.2f" % x for x in r["cpu_ratios"]),
                    )
                )
    say("")
    say(
        "How it is measured: each worker prepares its input outside the timing (the "
        "samples of the WAVE file, x 2^-15 as the reader scales them, in the dtype the "
        "table above names; the WAVE file itself for `compute_from_file`, already in the "
        "page cache), plans what it can plan, and runs once on 2 s of audio before its "
        "first timed run. Frame counts differ by each library's framing rule; µs per "
        "frame divides by each one's own count. Peak RSS is the worker's high-water mark "
        'during its first timed run, reset just before it; "added by the run" subtracts '
        "the RSS just before the run (interpreter, libraries and the input). CPU / wall "
        "near 1.00 shows that an entry ran on one thread."
    )
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick", action="store_true", help="2 minutes of audio and 1 round: a smoke run"
    )
    parser.add_argument(
        "--minutes",
        default=None,
        help="comma-separated lengths of the signal (default 10,60, or 2 with --quick)",
    )
    parser.add_argument(
        "--rounds",
        type=int,
        default=None,
        help="timed runs per entry, each between two vired runs (default 3, 1 with --quick)",
    )
    parser.add_argument(
        "--only",
        default=None,
        help="comma-separated entries to run, of: "
        + ", ".join(ENTRIES)
        + " (vired-data always runs: it is every ratio's reference)",
    )
    parser.add_argument(
        "--landed",
        default=None,
        help="a build tree of another vired (the landed engine, e.g. main "
        "built with cmake) to time as landed-data and landed-file",
    )
    parser.add_argument(
        "--output",
        default=None,
        help="write the report here (default bench/RESULTS.md, none with --quick)",
    )
    parser.add_argument(
        "--rates",
        default=None,
        help="comma-separated sample rates in kHz for the rate table, or 'none' "
        "(default 16,22.05,44.1,48,96; none with --quick)",
    )
    parser.add_argument(
        "--rate-minutes",
        type=float,
        default=2.0,
        help="length of the signal at each rate of the rate table (default 2)",
    )
    for hidden in ("--worker", "--signal", "--wave", "--result-dir"):
        parser.add_argument(hidden, help=argparse.SUPPRESS)
    parser.add_argument("--rate", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=int, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.worker:
        worker_main(a)
        return 0

    minutes = a.minutes or ("2" if a.quick else "10,60")
    lengths = sorted(
        {
            max(1, int(round(float(m) * 60 / CHUNK_SECONDS))) * CHUNK_SECONDS
            for m in minutes.split(",")
        }
    )
    rounds = a.rounds or (1 if a.quick else 3)
    names = list(ENTRIES) if a.only is None else [n.strip() for n in a.only.split(",")]
    unknown = [n for n in names if n not in ENTRIES]
    if unknown:
        parser.error("unknown entries: %s" % ", ".join(unknown))
    output = a.output or (None if a.quick else str(Path(__file__).with_name("RESULTS.md")))
    rates_text = a.rates or ("none" if a.quick else ",".join("%g" % (r / 1000) for r in RATES))
    try:
        rates = (
            []
            if rates_text == "none"
            else [int(round(float(r) * 1000)) for r in rates_text.split(",")]
        )
    except ValueError:
        parser.error("--rates takes sample rates in kHz, such as 16,44.1")
    rate_seconds = max(1, int(round(a.rate_minutes * 60 / CHUNK_SECONDS))) * CHUNK_SECONDS
    # The rate table: the plain loop, the landed engine and the peers (the
    # floors are the 16 kHz setup's alone).
    rate_names = [
        n
        for n in ["vired-plain", "landed-data"] + list(PEERS)
        if (a.only is None or n in names) and (n != "landed-data" or a.landed)
    ]
    started = datetime.datetime.now(datetime.timezone.utc)
    load = os.getloadavg()[0]
    if a.landed:
        os.environ["VIRED_BENCH_LANDED"] = os.path.abspath(a.landed)

    def log(text, end="\n"):
        print(text, end=end, flush=True)

    by_length = {}
    with tempfile.TemporaryDirectory(prefix="vired-bench-") as workdir:
        t0 = time.perf_counter()
        samples = make_speech(lengths[-1])
        signal = Path(workdir) / "signal.npy"
        np.save(signal, samples)
        waves = {}
        for seconds in lengths:
            waves[seconds] = Path(workdir) / ("speech-%d.wav" % seconds)
            write_wave(waves[seconds], samples[: seconds * RATE])
        del samples
        log(
            "signal: %s at %d Hz, made in %.1f s (%s)"
            % (_duration(lengths[-1]), RATE, time.perf_counter() - t0, workdir)
        )
        for seconds in lengths:
            log("%s:" % _duration(seconds))
            by_length[seconds] = measure_length(names, seconds, signal, waves, rounds, workdir, log)
        by_rate = {}
        for rate in rates:
            use_rate(rate)
            samples = make_speech(rate_seconds)
            np.save(signal, samples)
            write_wave(waves[lengths[0]], samples)
            del samples
            log(
                "%g kHz, %d-point transform, %s:"
                % (rate / 1000, FFT_ORDER, _duration(rate_seconds))
            )
            by_rate[rate] = measure_length(
                rate_names,
                rate_seconds,
                signal,
                {rate_seconds: waves[lengths[0]]},
                rounds,
                workdir,
                log,
            )
        use_rate(RATES[0])

    command = " ".join(["bench/compare.py"] + sys.argv[1:])
    report = build_report(by_length, rounds, started, command, load)
    if by_rate:
        report += build_rate_table(by_rate, rate_seconds, rounds)
    report += "\nLoad average %.2f at the end.\n" % os.getloadavg()[0]
    print()
    print(report, end="")
    if output:
        Path(output).write_text(report, encoding="utf-8")
        print("\nwritten to %s" % output)
    # A missing package only skips its entry; an entry that crashed fails the
    # run, so that a smoke run notices a broken script or module.
    failed = sorted(
        {
            ENTRIES[n].label
            for results in by_length.values()
            for n, r in results.items()
            if r.get("failed")
        }
    )
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
