#!/usr/bin/env python3
"""Side-by-side MFCC benchmark: vired against the usual Python MFCC libraries.

Every entry runs in a child process of its own, single-threaded, on the same
deterministic hour of 16 kHz speech-like audio (and the same samples as a
16-bit WAVE file), with the common speech setup: 25 ms window, 10 ms shift,
512-point FFT, 40 mel filters over 0-8000 Hz, 13 coefficients, pre-emphasis
0.97.  Each timing is repeated and the median reported, together with the
peak resident memory of the run.  A floor is timed too: the bare 512-point real
FFT of every frame of the already framed signal, with numpy.fft and FFTW.

    python3 bench/compare.py            # one hour of audio, 5 repeats
    python3 bench/compare.py --quick    # 2 minutes, 1 repeat: a smoke run

This is a measurement, not a test: it prints figures and asserts nothing about
them.  The full run writes bench/RESULTS.md; --quick writes nothing unless
--output is given.  An entry whose package is missing is skipped with the
reason; the exit status is 1 only when an entry crashed.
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
SHIFT = int(SHIFT_S * RATE)    # 160 samples

SEED = 20240601
# The signal is made in chunks, each from its own seed, so that any whole
# number of chunks from the start is the same audio whatever the total length:
# the 10-minute file is exactly the first 10 minutes of the hour.
CHUNK_SECONDS = 10

# Transforms of the floor run over the framed signal in blocks of this many
# frames into one reused output buffer, so that the figure is the transform and
# not the page faults of a fresh 1.5 GB output array.  The framed signal itself
# (4 KiB a frame) streams from main memory, which can cost more than the
# transform; so the floor is also timed on one block that stays in cache.
FLOOR_BLOCK = 256
HOT_BLOCK = 64

THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                    "NUMBA_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")
# Set on some machines to work around old OpenBLAS builds; they slow a current
# NumPy, so the benchmark's children run without them.
OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


# --------------------------------------------------------------------------
# The signal

def _smooth(values, width):
    """Moving average along the first axis, edges held: articulators glide."""
    kernel = np.ones(width) / width
    padded = np.concatenate([np.repeat(values[:1], width // 2, axis=0), values,
                             np.repeat(values[-1:], width - 1 - width // 2, axis=0)])
    if values.ndim == 1:
        return np.convolve(padded, kernel, mode="valid")
    return np.stack([np.convolve(padded[:, k], kernel, mode="valid")
                     for k in range(values.shape[1])], axis=1)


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
    position = fill(0, int(rng.integers(10, 30)), last_formants, last_bandwidths,
                    0.0, 0.0, speaker_pitch)
    closing_pause = 25
    while position < frames - closing_pause:
        syllables = int(rng.integers(3, 12))
        phrase_gain = rng.uniform(0.35, 1.0)
        for s in range(syllables):
            # Declination: the pitch falls over a phrase.
            contour = speaker_pitch * (1.15 - 0.3 * s / syllables) * rng.uniform(0.92, 1.12)
            if rng.random() < 0.75:
                length = int(rng.integers(12, 30))
                f = np.array([rng.uniform(300, 850), rng.uniform(850, 2400),
                              rng.uniform(2400, 3300)])
                b = np.array([80.0, 120.0, 180.0]) * rng.uniform(0.8, 1.3)
                v, gain = 1.0, phrase_gain * rng.uniform(0.5, 1.0)
            else:
                length = int(rng.integers(6, 14))
                f = np.array([rng.uniform(2500, 4000), rng.uniform(4000, 6000),
                              rng.uniform(6000, 7500)])
                b = np.array([800.0, 1200.0, 1500.0])
                v, gain = 0.0, phrase_gain * rng.uniform(0.15, 0.4)
            length = min(length, frames - closing_pause - position)
            if length <= 0:
                break
            # The syllable-rate envelope: each syllable swells and fades.
            shape = np.sin(np.pi * (np.arange(length) + 0.5) / length) ** 0.6
            end = fill(position, length, f, b, v, 0.0, contour)
            amplitude[position:end] = gain * shape[:end - position]
            position = end
            last_formants, last_bandwidths = f, b
        pause = int(rng.integers(15, 60))
        position = fill(position, min(pause, frames - position), last_formants,
                        last_bandwidths, 0.0, 0.0, speaker_pitch)
    fill(position, frames - position, last_formants, last_bandwidths, 0.0, 0.0, speaker_pitch)
    amplitude[-closing_pause:] = 0.0
    return (_smooth(formants, 5), _smooth(bandwidths, 5), _smooth(voicing, 3),
            _smooth(amplitude, 3), _smooth(pitch, 9))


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
        detune = (f[None, :] - formants[:, k:k + 1]) / (0.5 * bandwidths[:, k:k + 1])
        envelope += gains[k] / (1.0 + detune ** 2)
    # Voiced sound falls off about 6 dB per octave; fricatives have little
    # energy below 2 kHz.
    tilt = 1.0 / np.sqrt(1.0 + (f[None, :] / 400.0) ** 2)
    high_pass = (f[None, :] / 2000.0) ** 4 / (1.0 + (f[None, :] / 2000.0) ** 4)
    envelope *= voicing[:, None] * tilt + (1.0 - voicing[:, None]) * high_pass
    # Unit power per frame: loudness comes from the amplitude envelope alone.
    envelope /= np.sqrt(np.mean(envelope ** 2, axis=1, keepdims=True))
    shaped = np.fft.irfft(spectrum * envelope, n=size, axis=1) * window
    # Hann windows at a quarter hop: every fourth frame tiles the line, and
    # analysis times synthesis window sums to 1.5 everywhere.
    out = np.zeros((frames - 1) * hop + size)
    for k in range(size // hop):
        group = shaped[k::size // hop]
        out[k * hop:k * hop + group.size] += group.ravel()
    speech = out[size:size + samples] / 1.5 * np.interp(t, centres, amplitude)
    active = np.interp(t, centres, amplitude) > 0.1
    if active.any():
        speech *= 0.1 / np.sqrt(np.mean(speech[active] ** 2))  # about -20 dBFS
    speech += 3e-4 * rng.standard_normal(samples)  # a recording's noise floor
    return np.clip(np.round(speech * 32768.0), -32768, 32767).astype(np.int16)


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
# Inside a child: one entry, timed and measured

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


def _measure(run, repeats):
    """Time `run` `repeats` times; take the peak memory of the first run.

    `run` returns (frames, output array).  The previous output is dropped
    before the next run starts, so two outputs never count together.
    """
    walls, cpus = [], []
    frames = output_bytes = digest = None
    base = peak = None
    exact_peak = False
    for r in range(repeats):
        gc.collect()
        if r == 0:
            exact_peak = _reset_peak()
            base = _status_kib("VmRSS")
        c0, t0 = time.process_time(), time.perf_counter()
        frames, out = run()
        t1, c1 = time.perf_counter(), time.process_time()
        if r == 0:
            if exact_peak:
                peak = _status_kib("VmHWM")
            else:
                peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            if out is not None:
                out = np.ascontiguousarray(out)
                output_bytes = out.nbytes
                digest = hashlib.sha256(out.tobytes()).hexdigest()
        walls.append(t1 - t0)
        cpus.append(c1 - c0)
        del out
    return {"frames": int(frames), "walls": walls, "cpus": cpus, "base_kib": base,
            "peak_kib": peak, "exact_peak": exact_peak,
            "output_bytes": output_bytes, "sha256": digest}


def _signal(path):
    # Exactly the doubles the WAVE reader makes of the file's samples (x 2^-15).
    return np.load(path).astype(np.float64) * 2.0 ** -15


def _version(dist):
    from importlib import metadata
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "?"


def _time_mfcc(mfcc, x, repeats, frame_axis=0):
    """Run `mfcc` once on 2 s of `x` (imports, caches, plans), then time it on all."""
    mfcc(x[..., :2 * RATE])

    def run():
        m = mfcc(x)
        return m.shape[frame_axis], m
    return _measure(run, repeats)


def child_vired_data(a):
    import vired

    def mfcc(y):
        return vired.compute_from_data(y, RATE, FILTERS, COEFFICIENTS, FFT_ORDER, LOWER_HZ,
                                       UPPER_HZ, EMPHASIS, WINDOW_S, SHIFT_S)[0]
    return _time_mfcc(mfcc, _signal(a.signal), a.repeats), "vired " + _vired_version(vired)


def child_vired_file(a):
    import vired

    def run():
        m = vired.compute_from_file(a.wave, FILTERS, COEFFICIENTS, FFT_ORDER, LOWER_HZ,
                                    UPPER_HZ, EMPHASIS, WINDOW_S, SHIFT_S)[0]
        return m.shape[0], m
    return _measure(run, a.repeats), "vired " + _vired_version(vired)


def _vired_version(vired):
    v = _version("vired")
    return v if v != "?" else "(build at %s)" % vired.__file__


def child_librosa(a):
    import librosa
    import scipy
    import numba
    x = _signal(a.signal)

    def mfcc(y):
        # librosa's mfcc has no pre-emphasis of its own; the same filter is
        # applied first so that the work matches.
        y = librosa.effects.preemphasis(y, coef=EMPHASIS)
        return librosa.feature.mfcc(y=y, sr=RATE, n_mfcc=COEFFICIENTS, n_fft=FFT_ORDER,
                                    win_length=WINDOW, hop_length=SHIFT, window="hamming",
                                    center=False, n_mels=FILTERS, fmin=LOWER_HZ,
                                    fmax=UPPER_HZ, htk=True, lifter=0)
    version = "librosa %s (scipy %s, numba %s)" % (librosa.__version__, scipy.__version__,
                                                   numba.__version__)
    return _time_mfcc(mfcc, x, a.repeats, frame_axis=1), version


def child_psf(a):
    import python_speech_features as psf
    x = _signal(a.signal)

    def mfcc(y):
        # No lifter and no log energy in place of c0: neither is in vired.
        return psf.mfcc(y, samplerate=RATE, winlen=WINDOW_S, winstep=SHIFT_S,
                        numcep=COEFFICIENTS, nfilt=FILTERS, nfft=FFT_ORDER, lowfreq=LOWER_HZ,
                        highfreq=UPPER_HZ, preemph=EMPHASIS, ceplifter=0,
                        appendEnergy=False, winfunc=np.hamming)
    return (_time_mfcc(mfcc, x, a.repeats),
            "python_speech_features " + _version("python_speech_features"))


def child_knf(a):
    import kaldi_native_fbank as knf
    # Kaldi works on float samples in the 16-bit integer range.
    x = (_signal(a.signal) * 32768.0).astype(np.float32)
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

    def mfcc(y):
        extractor = knf.OnlineMfcc(opts)
        extractor.accept_waveform(RATE, y)
        extractor.input_finished()
        n = extractor.num_frames_ready
        return np.array([extractor.get_frame(i) for i in range(n)])
    return _time_mfcc(mfcc, x, a.repeats), "kaldi-native-fbank " + _version("kaldi-native-fbank")


class Skip(Exception):
    """An entry that cannot run here, with the reason to print."""


def child_torchaudio(a):
    try:
        import torch
    except ImportError:
        raise Skip("torch is not installed; torch from the package index is a CUDA build "
                   "of several GB, so the bench extra leaves it out")
    try:
        import torchaudio
        import torchaudio.compliance.kaldi as kaldi
    except (ImportError, OSError) as e:
        reason = _import_failure(e)
        if "cuda" in reason.lower() and torch.version.cuda is None:
            reason += ("; the package index's torchaudio is built for a CUDA build of "
                       "torch (several GB), which is not installed beside this CPU-only "
                       "torch %s" % torch.__version__)
        raise Skip(reason)
    torch.set_num_threads(1)
    x = torch.from_numpy((_signal(a.signal) * 32768.0).astype(np.float32)).unsqueeze(0)

    def mfcc(y):
        return kaldi.mfcc(y, sample_frequency=RATE, frame_length=WINDOW_S * 1000,
                          frame_shift=SHIFT_S * 1000, num_mel_bins=FILTERS,
                          num_ceps=COEFFICIENTS, preemphasis_coefficient=EMPHASIS,
                          low_freq=LOWER_HZ, high_freq=UPPER_HZ, dither=0.0,
                          window_type="hamming", remove_dc_offset=False, use_energy=False,
                          cepstral_lifter=0.0, round_to_power_of_two=True,
                          snip_edges=True).numpy()
    with torch.inference_mode():
        result = _time_mfcc(mfcc, x, a.repeats)
    return result, "torchaudio %s (torch %s)" % (torchaudio.__version__, torch.__version__)


def _framed(path, empty=np.zeros):
    """Every whole 400-sample window of the signal, zero-padded to 512 points."""
    x = _signal(path)
    n = 1 + (x.size - WINDOW) // SHIFT
    frames = empty((n, FFT_ORDER), dtype=np.float64)
    frames[:, :WINDOW] = np.lib.stride_tricks.sliding_window_view(x, WINDOW)[::SHIFT][:n]
    frames[:, WINDOW:] = 0.0
    return frames


def _floor(run, run_hot, repeats):
    result = _measure(run, repeats)
    hot = _measure(run_hot, repeats)
    result["hot_walls"], result["hot_frames"] = hot["walls"], hot["frames"]
    return result


def child_numpy_rfft(a):
    frames = _framed(a.signal)
    out = np.empty((FLOOR_BLOCK, FFT_ORDER // 2 + 1), dtype=np.complex128)
    try:
        np.fft.rfft(frames[:2], axis=1, out=out[:2])
        with_out = True
    except TypeError:  # NumPy before 2.0 has no out=
        with_out = False

    def transform(block):
        if with_out:
            np.fft.rfft(block, axis=1, out=out[:block.shape[0]])
        else:
            np.fft.rfft(block, axis=1)

    def run():
        for start in range(0, frames.shape[0], FLOOR_BLOCK):
            transform(frames[start:start + FLOOR_BLOCK])
        return frames.shape[0], None

    def run_hot():
        block = frames[:HOT_BLOCK]
        rounds = frames.shape[0] // HOT_BLOCK
        for _ in range(rounds):
            transform(block)
        return rounds * HOT_BLOCK, None
    return _floor(run, run_hot, a.repeats), "numpy %s" % np.__version__


def child_fftw_rfft(a):
    import pyfftw
    frames = _framed(a.signal, pyfftw.zeros_aligned)
    n = frames.shape[0]
    bins = FFT_ORDER // 2 + 1
    out = pyfftw.empty_aligned((FLOOR_BLOCK, bins), dtype=np.complex128)

    def plan(rows):
        # FFTW_MEASURE overwrites its arrays while it plans: plan on scratch.
        scratch = pyfftw.empty_aligned((rows, FFT_ORDER), dtype=np.float64)
        return pyfftw.FFTW(scratch, out[:rows], axes=(1,), direction="FFTW_FORWARD",
                           flags=("FFTW_MEASURE",), threads=1)
    full = plan(FLOOR_BLOCK)
    tail_rows = n % FLOOR_BLOCK
    tail = plan(tail_rows) if tail_rows else None
    hot = plan(HOT_BLOCK)
    hot.update_arrays(frames[:HOT_BLOCK], out[:HOT_BLOCK])

    def run():
        for start in range(0, n - tail_rows, FLOOR_BLOCK):
            full.update_arrays(frames[start:start + FLOOR_BLOCK], out)
            full.execute()
        if tail is not None:
            tail.update_arrays(frames[n - tail_rows:], out[:tail_rows])
            tail.execute()
        return n, None

    def run_hot():
        rounds = n // HOT_BLOCK
        for _ in range(rounds):
            hot.execute()
        return rounds * HOT_BLOCK, None
    return _floor(run, run_hot, a.repeats), "pyfftw %s (FFTW %s)" % (pyfftw.__version__,
                                                                     pyfftw.fftw_version)


ENTRIES = {
    # name: (label, child function)
    "vired-data": ("vired.compute_from_data", child_vired_data),
    "vired-file": ("vired.compute_from_file", child_vired_file),
    "librosa": ("librosa.feature.mfcc", child_librosa),
    "psf": ("python_speech_features.mfcc", child_psf),
    "knf": ("kaldi_native_fbank.OnlineMfcc", child_knf),
    "torchaudio": ("torchaudio.compliance.kaldi.mfcc", child_torchaudio),
    "numpy-rfft": ("floor: numpy.fft.rfft", child_numpy_rfft),
    "fftw-rfft": ("floor: pyfftw.FFTW, FFTW_MEASURE", child_fftw_rfft),
}
PEERS = ("librosa", "psf", "knf", "torchaudio")
FLOORS = ("numpy-rfft", "fftw-rfft")


def _import_failure(e):
    reason = "import failed: %s: %s" % (type(e).__name__, e)
    cause = e.__cause__ or e.__context__
    if cause is not None:
        reason += " (%s)" % cause
    return reason


def child_main(a):
    try:
        result, version = ENTRIES[a.child][1](a)
        result["version"] = version
    except Skip as e:
        result = {"skipped": str(e)}
    except (ImportError, OSError) as e:
        # Not installed, or installed but its native library does not load.
        result = {"skipped": _import_failure(e)}
    with open(a.result, "w") as f:
        json.dump(result, f)


# --------------------------------------------------------------------------
# The parent: signal, children, report

def child_environment():
    env = dict(os.environ)
    for name in THREAD_VARIABLES:
        env[name] = "1"
    for name in OPENBLAS_OVERRIDES:
        env.pop(name, None)
    return env


def run_child(name, signal, wave_path, repeats, workdir):
    result_path = Path(workdir) / ("%s.json" % name)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", name, "--signal", str(signal),
           "--wave", str(wave_path), "--repeats", str(repeats), "--result", str(result_path)]
    proc = subprocess.run(cmd, env=child_environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0 or not result_path.exists():
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return {"skipped": "failed (exit %d): %s" % (proc.returncode, tail), "failed": True}
    with open(result_path) as f:
        return json.load(f)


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
        out = subprocess.run(["git", "-C", str(Path(__file__).resolve().parent), "rev-parse",
                              "--short", "HEAD"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        return out.stdout.strip() or None
    except OSError:
        return None


def mib(kib):
    return kib / 1024.0


def build_report(results, short, seconds, repeats, started, command, load):
    hours = seconds / 3600.0
    lines = []
    say = lines.append
    say("# MFCC benchmark: vired and its peers")
    say("")
    say("Made by `%s` on %s; load average %.2f at the start."
        % (command, started.strftime("%Y-%m-%d %H:%M UTC"), load))
    say("")
    say("- CPU: %s (%d logical CPUs), %s %s" % (cpu_model(), os.cpu_count() or 0,
                                                platform.system(), platform.release()))
    say("- Python %s, NumPy %s" % (platform.python_version(), np.__version__))
    versions = []
    for name in ENTRIES:
        r = results.get(name)
        if r and "version" in r and r["version"] not in versions:
            versions.append(r["version"])
    commit = git_commit()
    for v in versions:
        say("- %s%s" % (v, " (working tree at commit %s)" % commit
                        if v.startswith("vired ") and commit else ""))
    say("- Audio: %s of deterministic speech-like signal, 16 kHz, 16-bit; each entry "
        "in a child process of its own with %s=1; median of %d run%s"
        % (_duration(seconds), ", ".join(THREAD_VARIABLES[:4]), repeats,
           "s" if repeats != 1 else ""))
    say("- Setup: 25 ms window, 10 ms shift, 512-point FFT, 40 mel filters over "
        "0-8000 Hz, 13 coefficients, pre-emphasis 0.97")
    say("")

    per_frame = {}
    for name, r in results.items():
        if "walls" in r:
            per_frame[name] = statistics.median(r["walls"]) / r["frames"]
    hot_per_frame = {name: statistics.median(r["hot_walls"]) / r["hot_frames"]
                     for name, r in results.items() if "hot_walls" in r}
    ref = per_frame.get("vired-data")

    say("| entry | s per hour of audio | µs per frame | × vired (memory) | "
        "peak RSS (MiB) | added by the run (MiB) | CPU / wall | frames |")
    say("|---|---:|---:|---:|---:|---:|---:|---:|")
    skipped = []
    for name, (label, _) in ENTRIES.items():
        r = results.get(name)
        if r is None:
            continue
        if "skipped" in r:
            skipped.append("%s skipped: %s" % (label, r["skipped"]))
            continue
        wall = statistics.median(r["walls"])
        cpu = statistics.median(r["cpus"])
        added = "%.1f" % mib(r["peak_kib"] - r["base_kib"]) if r["exact_peak"] else "-"
        say("| %s | %.2f | %.2f | %s | %.0f | %s | %.2f | %d |"
            % (label, wall / hours, per_frame[name] * 1e6,
               "%.2f×" % (per_frame[name] / ref) if ref else "-", mib(r["peak_kib"]),
               added, cpu / wall, r["frames"]))
    say("")
    for line in skipped:
        say("- " + line)
    if skipped:
        say("")
    say("Every run, in seconds (the first run of an entry that needs much fresh memory "
        "can be slower: the kernel maps and clears its pages):")
    say("")
    for name, (label, _) in ENTRIES.items():
        r = results.get(name, {})
        if "walls" in r:
            say("- %s: %s" % (label, ", ".join("%.3f" % w for w in r["walls"])))
    say("")
    if hot_per_frame:
        say("The floor with its frames in cache (one block of %d frames transformed "
            "over and over, as many frames in all): %s." % (HOT_BLOCK, "; ".join(
                "%s %.2f µs per frame (%.2f× vired)" % (ENTRIES[n][0].split(": ", 1)[1],
                                                        t * 1e6, t / ref if ref else 0)
                for n, t in hot_per_frame.items())))
        say("")

    file_long = results.get("vired-file", {})
    if "walls" in file_long and short and "walls" in short:
        say("Peak memory of `vired.compute_from_file` against the length of the file "
            "(RSS added by the call over the RSS just before it):")
        say("")
        say("| audio | output matrix (MiB) | added by the call (MiB) | "
            "added, less the matrix (MiB) |")
        say("|---|---:|---:|---:|")
        for r, length in ((short, seconds / 6.0), (file_long, seconds)):
            added = mib(r["peak_kib"] - r["base_kib"])
            matrix = r["output_bytes"] / 2.0 ** 20
            say("| %s | %.2f | %.2f | %.2f |" % (_duration(length), matrix, added,
                                                 added - matrix))
        say("")
    reference = results.get("vired-data", {})
    if reference.get("sha256") and file_long.get("sha256"):
        same = reference["sha256"] == file_long["sha256"]
        say("The matrices of `compute_from_file` and `compute_from_data` over the same "
            "samples are %s (SHA-256 %s...)." % ("identical" if same else "DIFFERENT",
                                                  reference["sha256"][:16]))
        say("")

    if ref:
        say("Against the targets:")
        say("")
        peers = {n: per_frame[n] for n in PEERS if n in per_frame}
        if peers:
            fastest = min(peers, key=peers.get)
            say("- vired from memory is %.2f× faster per frame than the fastest peer, %s "
                "(target: at least 3×)" % (peers[fastest] / ref, ENTRIES[fastest][0]))
        if "fftw-rfft" in per_frame:
            say("- vired's whole MFCC per frame takes %.2f× FFTW's bare 512-point real FFT "
                "per frame of the framed signal (%.2f× the in-cache figure; target: at "
                "most 3×)" % (ref / per_frame["fftw-rfft"], ref / hot_per_frame["fftw-rfft"]))
        if "vired-file" in per_frame:
            say("- vired from a file takes %.2f× the time from memory (target: at most 1.2×)"
                % (per_frame["vired-file"] / ref))
        say("")

    say("How it is measured: every entry gets its preferred input prepared outside "
        "the timing (float64 for vired, librosa, python_speech_features and the floors; "
        "float32 in the 16-bit range for the Kaldi-style entries; the WAVE file for "
        "`compute_from_file`, already in the page cache) and runs once on 2 s of audio "
        "before it is timed. librosa gets `librosa.effects.preemphasis` inside the "
        "timing, since its mfcc has no pre-emphasis. Frame counts differ by each "
        "library's framing rule; µs per frame divides by each one's own count. "
        "Peak RSS is the process's high-water mark during the first timed run, reset "
        "just before it; \"added by the run\" subtracts the RSS just before the run "
        "(interpreter, libraries and the input). The floor transforms every whole "
        "window, zero-padded to 512 points and framed once before the timing, in blocks "
        "of %d frames into one reused output buffer. CPU / wall near 1.00 shows that "
        "an entry ran on one thread." % FLOOR_BLOCK)
    return "\n".join(lines) + "\n"


def _duration(seconds):
    if seconds >= 3600 and seconds % 3600 == 0:
        return "%d hour%s" % (seconds // 3600, "s" if seconds > 3600 else "")
    if seconds >= 60:
        return "%g minutes" % (seconds / 60.0)
    return "%g s" % seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="2 minutes of audio and 1 repeat: a smoke run")
    parser.add_argument("--minutes", type=float, default=None,
                        help="length of the signal (default 60, or 2 with --quick)")
    parser.add_argument("--repeats", type=int, default=None,
                        help="timed runs per entry, median reported (default 5, 1 with --quick)")
    parser.add_argument("--only", default=None,
                        help="comma-separated entries to run, of: " + ", ".join(ENTRIES))
    parser.add_argument("--output", default=None,
                        help="write the report here (default bench/RESULTS.md, "
                             "none with --quick)")
    for hidden in ("--child", "--signal", "--wave", "--result"):
        parser.add_argument(hidden, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.child:
        a.repeats = a.repeats or 1
        child_main(a)
        return 0

    minutes = a.minutes if a.minutes is not None else (2.0 if a.quick else 60.0)
    seconds = max(1, int(round(minutes * 60 / CHUNK_SECONDS))) * CHUNK_SECONDS
    repeats = a.repeats or (1 if a.quick else 5)
    names = list(ENTRIES) if a.only is None else [n.strip() for n in a.only.split(",")]
    unknown = [n for n in names if n not in ENTRIES]
    if unknown:
        parser.error("unknown entries: %s" % ", ".join(unknown))
    output = a.output or (None if a.quick else str(Path(__file__).with_name("RESULTS.md")))
    started = datetime.datetime.now(datetime.timezone.utc)
    load = os.getloadavg()[0]

    with tempfile.TemporaryDirectory(prefix="vired-bench-") as workdir:
        t0 = time.perf_counter()
        samples = make_speech(seconds)
        signal = Path(workdir) / "signal.npy"
        np.save(signal, samples)
        long_wave = Path(workdir) / "speech.wav"
        write_wave(long_wave, samples)
        # The short file is the first sixth of the same audio: 10 of 60 minutes.
        short_samples = int(round(seconds / 6.0 / CHUNK_SECONDS)) * CHUNK_SECONDS * RATE
        short_wave = Path(workdir) / "speech-short.wav"
        write_wave(short_wave, samples[:short_samples])
        del samples
        print("signal: %s at %d Hz, made in %.1f s (%s)"
              % (_duration(seconds), RATE, time.perf_counter() - t0, workdir), flush=True)

        results = {}
        for name in names:
            label = ENTRIES[name][0]
            print("running %-34s" % label, end=" ", flush=True)
            results[name] = r = run_child(name, signal, long_wave, repeats, workdir)
            if "skipped" in r:
                print("skipped: " + r["skipped"], flush=True)
            else:
                print("%.3f s median of %s" % (statistics.median(r["walls"]),
                                               ", ".join("%.3f" % w for w in r["walls"])),
                      flush=True)
        short = None
        if "vired-file" in names and "walls" in results.get("vired-file", {}):
            print("running %-34s" % "vired.compute_from_file, short file", end=" ", flush=True)
            short = run_child("vired-file", signal, short_wave, 1, workdir)
            print("done" if "walls" in short else "skipped: " + short["skipped"], flush=True)

    command = " ".join(["bench/compare.py"] + sys.argv[1:])
    report = build_report(results, short, seconds, repeats, started, command, load)
    print()
    print(report, end="")
    if output:
        Path(output).write_text(report, encoding="utf-8")
        print("\nwritten to %s" % output)
    # A missing package only skips its entry; an entry that crashed fails the
    # run, so that a smoke run notices a broken script or module.
    failed = [ENTRIES[n][0] for n, r in results.items() if r.get("failed")]
    if short is not None and short.get("failed"):
        failed.append("vired.compute_from_file, short file")
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
