"""vired_tools.kaldi: Kaldi-compatible fbank and MFCC. Agreement with
kaldi-native-fbank (float32, so a tolerance: see the table below), frame
counts and edges exactly as it frames, one result for every sample type and
layout, option refusals that name the option, reproducible dither."""

import threading
import warnings

import crmath_model as cr
import numpy as np
import pytest
import soundfile
import soxr
import support

from vired_tools import _engine, kaldi

knf = pytest.importorskip("kaldi_native_fbank")

EXAMPLE = str(support.EXAMPLE)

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


def knf_features(kind, samples, rate, **options):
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
    computer.accept_waveform(rate, np.asarray(samples, np.float32).tolist())
    computer.input_finished()
    rows = [computer.get_frame(i) for i in range(computer.num_frames_ready)]
    return (
        np.array(rows, dtype=np.float64)
        if rows
        else np.zeros((0, getattr(kaldi, kind)(np.zeros(0), rate, **options).shape[1]))
    )


@pytest.fixture(scope="module")
def speech():
    """One second of the example's speech at its integer scale."""
    samples, _ = soundfile.read(EXAMPLE, dtype="int16")
    return samples[16000:32000].astype(np.float64)


def resampled(samples, rate):
    if rate == 16000:
        return samples
    return np.round(soxr.resample(samples, 16000, rate, quality="VHQ"))


# The float32 peer's rounding sets the tolerance: its filter energies carry a
# relative error of about 1e-4 in the quietest cells a speech frame has, and
# the lifter multiplies the cepstra by up to 12 (measured by
# bench/kaldi_agreement.py; against torchaudio in float64 the differences
# are ten times smaller). A wrong window, edge, bin or energy detail moves
# values by 1e-2 and more.
AGREEMENT = [
    ("fbank", 16000, {}, 1e-3),
    ("fbank", 8000, {"num_mel_bins": 40}, 2e-3),
    ("fbank", 16000, {"num_mel_bins": 80, "snip_edges": False}, 1e-2),
    ("fbank", 44100, {"snip_edges": False, "window_type": "hamming"}, 1e-3),
    ("fbank", 16000, {"window_type": "hanning", "use_energy": True}, 1e-3),
    (
        "fbank",
        16000,
        {"window_type": "rectangular", "use_energy": True, "htk_compat": True, "raw_energy": False},
        1e-3,
    ),
    ("fbank", 8000, {"window_type": "blackman", "blackman_coeff": 0.4}, 1e-3),
    ("fbank", 16000, {"use_power": False, "low_freq": 60.0, "high_freq": -400.0}, 1e-3),
    ("fbank", 16000, {"use_log_fbank": False}, None),
    ("fbank", 16000, {"round_to_power_of_two": False, "frame_length_ms": 20.0}, 1e-3),
    (
        "fbank",
        16000,
        {"preemph_coeff": 0.0, "remove_dc_offset": False, "frame_shift_ms": 12.5},
        1e-3,
    ),
    ("mfcc", 16000, {}, 5e-3),
    ("mfcc", 8000, {"cepstral_lifter": 0.0}, 1e-3),
    ("mfcc", 16000, {"use_energy": False, "htk_compat": True}, 5e-3),
    ("mfcc", 44100, {"num_mel_bins": 40, "num_ceps": 20, "snip_edges": False}, 1e-2),
    ("mfcc", 16000, {"energy_floor": 1.0, "raw_energy": False, "htk_compat": True}, 5e-3),
]


@pytest.mark.parametrize("kind,rate,options,tolerance", AGREEMENT)
def test_agrees_with_kaldi_native_fbank(speech, kind, rate, options, tolerance):
    x = resampled(speech, rate)
    ours = getattr(kaldi, kind)(x, rate, **options)
    theirs = knf_features(kind, x, rate, **options)
    assert ours.shape == theirs.shape
    if tolerance is None:  # linear energies: relative to each value
        np.testing.assert_allclose(ours, theirs, rtol=1e-3, atol=1e-3)
    else:
        assert np.abs(ours - theirs).max() <= tolerance


@pytest.mark.parametrize("snip_edges", [True, False])
@pytest.mark.parametrize("extra", [-161, -1, 0, 1, 80, 81, 159, 160])
def test_frame_counts_and_edges_as_kaldi_native_fbank(speech, snip_edges, extra):
    # Around one frame (400 samples) and around whole and half shifts: the
    # centred frames' reflected edges are compared value by value.
    n = 400 + extra if extra > -400 else 1
    x = speech[:n]
    ours = kaldi.fbank(x, 16000, snip_edges=snip_edges)
    theirs = knf_features("fbank", x, 16000, snip_edges=snip_edges)
    assert ours.shape == theirs.shape
    if ours.size:
        assert np.abs(ours - theirs).max() <= 1e-3


def test_tiny_and_empty_signals():
    assert kaldi.fbank(np.zeros(0), 16000).shape == (0, 23)
    assert kaldi.fbank(np.zeros(0), 16000, snip_edges=False).shape == (0, 23)
    assert kaldi.mfcc(np.ones(3), 16000, snip_edges=False).shape == (0, 13)
    # A signal shorter than a frame, centred: reflected many times over.
    short = np.array([1.0, -2.0, 3.0, 5.0] * 20)
    assert kaldi.fbank(short, 16000, snip_edges=False).shape == (1, 23)
    assert np.isfinite(kaldi.fbank(short, 16000, snip_edges=False)).all()
    # Silence sits on the float-epsilon floor of every log.
    silence = kaldi.fbank(np.zeros(800), 16000, use_energy=True)
    assert np.all(silence == cr.log(float(np.finfo(np.float32).eps)))


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"remove_dc_offset": False},
        {"frame_length_ms": 25.0625},
        {"snip_edges": False, "preemph_coeff": 0.0},
    ],
)
def test_both_roads_to_the_transform_give_the_same_bits(speech, options):
    # Without energy, or with the raw energy, a frame goes from its samples to
    # the transform's input in one pass; the windowed energy takes the road
    # through a conditioned copy of the frame. The filter energies agree.
    one_pass = kaldi.fbank(speech, 16000, **options)
    copied = kaldi.fbank(speech, 16000, use_energy=True, raw_energy=False, **options)
    assert np.array_equal(copied[:, 1:], one_pass)


@pytest.mark.parametrize(
    "options",
    [
        {"cepstral_lifter": 5e-324},  # pi k / Q overflows: the lifter is 1
        {"cepstral_lifter": 1e300},
        {"energy_floor": 5e-324, "use_energy": True},
        {"preemph_coeff": 1.0, "remove_dc_offset": False, "low_freq": 0.0},
        {
            "frame_length_ms": 1.0,
            "frame_shift_ms": 0.0625,
            "num_mel_bins": 3,
            "num_ceps": 1,
            "low_freq": 0.0,
        },
    ],
)
def test_extreme_valid_options_give_finite_features(speech, options):
    assert np.isfinite(kaldi.mfcc(speech[:4000], 16000, **options)).all()


def test_sample_types_and_layouts_give_one_result(speech):
    ints = speech.astype(np.int16)
    reference = kaldi.fbank(ints.astype(np.float64), 16000)
    for samples in (
        ints,
        ints.astype(np.float32),
        ints.astype(np.int32),
        ints.astype(">f8"),
        np.repeat(ints, 2)[::2],
        list(ints[:1000]),
    ):
        got = kaldi.fbank(samples, 16000)
        assert np.array_equal(got, reference[: got.shape[0]])


def test_a_file_is_read_at_kaldi_scale(tmp_path, speech):
    path = tmp_path / "speech.wav"
    soundfile.write(str(path), speech.astype(np.int16), 16000, subtype="PCM_16")
    assert np.array_equal(kaldi.mfcc(str(path)), kaldi.mfcc(speech, 16000))
    with open(path, "rb") as f:
        assert np.array_equal(
            kaldi.fbank(f, num_mel_bins=40), kaldi.fbank(speech, 16000, num_mel_bins=40)
        )
    # Resampled on request.
    assert kaldi.fbank(path, 8000).shape == kaldi.fbank(resampled(speech, 8000), 8000).shape


def test_dither_is_reproducible_by_seed(speech):
    base = kaldi.fbank(speech, 16000)
    a = kaldi.fbank(speech, 16000, dither=1.0, dither_seed=7)
    assert np.array_equal(a, kaldi.fbank(speech, 16000, dither=1.0, dither_seed=7))
    assert not np.array_equal(a, kaldi.fbank(speech, 16000, dither=1.0, dither_seed=8))
    assert not np.array_equal(a, base)
    # Noise of unit deviation moves speech's energies little, silence's a lot.
    assert np.median(np.abs(a - base)) < 0.01
    noise = kaldi.fbank(np.zeros(1600), 16000, dither=1.0, use_energy=True)
    assert noise[:, 0].mean() == pytest.approx(np.log(400), abs=0.3)


@pytest.mark.parametrize(
    "kind,options,named",
    [
        ("fbank", {"num_mel_bins": 2}, "num_mel_bins"),
        ("fbank", {"num_mel_bins": 128, "frame_length_ms": 10.0}, "num_mel_bins"),
        ("fbank", {"window_type": "kaiser"}, "window_type"),
        ("fbank", {"high_freq": 8001.0}, "high_freq"),
        ("fbank", {"high_freq": -8000.0}, "high_freq"),
        ("fbank", {"low_freq": 9000.0, "high_freq": 0.0}, "low_freq"),
        ("fbank", {"low_freq": -1.0}, "low_freq"),
        ("fbank", {"frame_length_ms": 0.1}, "frame_length_ms"),
        ("fbank", {"frame_shift_ms": 0.0}, "frame_shift_ms"),
        ("fbank", {"frame_length_ms": float("nan")}, "frame_length_ms"),
        ("fbank", {"preemph_coeff": 1.5}, "preemph_coeff"),
        ("fbank", {"energy_floor": -1.0}, "energy_floor"),
        ("fbank", {"dither": float("inf")}, "dither"),
        ("mfcc", {"num_ceps": 24}, "num_ceps"),
        ("mfcc", {"num_ceps": 0}, "num_ceps"),
        ("mfcc", {"cepstral_lifter": -22.0}, "cepstral_lifter"),
        ("mfcc", {"num_mel_bins": -1}, "num_mel_bins"),
    ],
)
def test_refusals_name_the_option(kind, options, named):
    with pytest.raises(ValueError, match=f"^{named}: "):
        getattr(kaldi, kind)(np.zeros(1000), 16000, **options)


def test_wrong_names_and_types():
    with pytest.raises(TypeError, match="num_bins"):
        kaldi.fbank(np.zeros(1000), 16000, num_bins=40)
    with pytest.raises(TypeError, match="num_mel_bins"):
        kaldi.fbank(np.zeros(1000), 16000, num_mel_bins=40.0)
    # The intake of every kind, with its messages (vired_tools.audio.take_samples).
    with pytest.raises(ValueError, match="^source: complex samples"):
        kaldi.fbank(np.zeros(1000, complex), 16000)
    with pytest.raises(ValueError, match="looks channels-first"):
        kaldi.fbank(np.zeros((2, 1000)), 16000)
    with pytest.raises(ValueError, match="1-D"):
        kaldi.fbank(np.zeros((2, 3, 1000)), 16000)
    with pytest.raises(ValueError, match="^sample_frequency: "):
        kaldi.fbank(np.zeros(1000), 0)


def test_engine_plan():
    plan = _engine.KaldiPlan("mfcc", num_mel_bins=40, frame_length_ms=20.0)
    assert (plan.kind, plan.columns, plan.window, plan.shift, plan.fft_length) == (
        "mfcc",
        13,
        320,
        160,
        512,
    )
    assert plan.options["num_mel_bins"] == 40 and plan.options["use_energy"] is True
    assert plan.frames(319) == 0 and plan.frames(320) == 1 and plan.frames(480) == 2
    x = np.arange(1000, dtype=np.float32)
    rows = plan.compute(x)
    assert rows.shape == (plan.frames(1000), plan.columns) and rows.dtype == np.float64
    out = np.empty((plan.frames(1000), 13))
    assert plan.compute(x, out) is out and np.array_equal(out, rows)
    with pytest.raises(ValueError, match="out"):
        plan.compute(x, np.empty((2, 13)))
    with pytest.raises(TypeError, match="twice"):
        plan.__init__("fbank")
    with pytest.raises(ValueError, match="kind"):
        _engine.KaldiPlan("plp")
    # A plan is cached per option set.
    assert kaldi.plan("fbank", 16000, num_mel_bins=80) is kaldi.plan(
        "fbank", 16000.0, num_mel_bins=80
    )


def test_threads_share_a_plan(speech):
    reference = kaldi.fbank(speech, 16000, num_mel_bins=80)
    results = [None] * 6

    def run(i):
        results[i] = kaldi.fbank(speech, 16000, num_mel_bins=80)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, reference) for r in results)


FLAGS = sorted(k for k, v in kaldi.OPTIONS.items() if isinstance(v, bool)) + ["use_energy"]


@pytest.mark.parametrize("name", FLAGS)
@pytest.mark.parametrize("value", ["false", "", 0, 1, 1.0, None, [], np.int64(0)])
def test_flags_are_booleans(name, value):
    # Every object has a truth value: "false" is true, and a flag of 0 or 1
    # is as likely a misplaced count. None is the option's default.
    kind = "mfcc" if name == "use_energy" else "fbank"
    if value is None:
        kaldi.plan(kind, **{name: value})
        return
    with pytest.raises(TypeError, match=f"^{name} must be True or False, not "):
        kaldi.plan(kind, **{name: value})
    with pytest.raises(TypeError, match=f"^{name}: True or False is needed"):
        _engine.KaldiPlan(kind, **{name: value})


@pytest.mark.parametrize("name", FLAGS)
def test_numpy_booleans_are_flags(name):
    kind = "mfcc" if name == "use_energy" else "fbank"
    x = np.random.default_rng(1).normal(0, 1000, 4000)
    for value in (True, False):
        want = getattr(kaldi, kind)(x, 16000, **{name: value})
        got = getattr(kaldi, kind)(x, 16000, **{name: np.bool_(value)})
        assert np.array_equal(got, want)
        assert _engine.KaldiPlan(kind, **{name: np.bool_(value)}).options[name] is value


def test_a_number_option_is_no_boolean():
    with pytest.raises(TypeError, match="^frame_shift_ms: a number is needed, not bool"):
        kaldi.fbank(np.zeros(1000), 16000, frame_shift_ms=True)


def test_sample_frequency_is_kaldis_name_for_the_rate(speech):
    want = kaldi.fbank(speech, 8000)
    assert np.array_equal(kaldi.fbank(speech, sample_frequency=8000), want)
    assert np.array_equal(kaldi.mfcc(speech, 8000, sample_frequency=8000), kaldi.mfcc(speech, 8000))
    with pytest.raises(TypeError, match="sample_rate=16000 and sample_frequency=8000"):
        kaldi.fbank(speech, 16000, sample_frequency=8000)


def test_an_absurd_dither_is_named():
    x = np.zeros(1600)
    with pytest.raises(ValueError, match="^dither: 1e[+]200 would overflow.*at most 32768"):
        kaldi.fbank(x, 16000, dither=1e200)
    with pytest.warns(UserWarning, match="^dither: 40000 is more than the 16-bit full scale"):
        kaldi.mfcc(x, 16000, dither=40000.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kaldi.fbank(x, 16000, dither=1.0)


@pytest.mark.parametrize("kind", ["fbank", "mfcc"])
def test_dtype_rounds_the_float64_result_once(speech, kind):
    compute = getattr(kaldi, kind)
    want = compute(speech, 16000)
    single = compute(speech, 16000, dtype="float32")
    assert single.dtype == np.float32 and np.array_equal(single, want.astype(np.float32))
    assert compute(speech, 16000, dtype=np.float64).dtype == np.float64
    with pytest.raises(ValueError, match="dtype must be 'float64' or 'float32'"):
        compute(speech, 16000, dtype="int16")


def test_torchaudios_mono_layout_is_one_channel(speech):
    want = kaldi.fbank(speech, 16000)
    assert np.array_equal(kaldi.fbank(speech[None, :], 16000), want)
    assert np.array_equal(kaldi.mfcc(speech[None, :], 16000), kaldi.mfcc(speech, 16000))


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview])
def test_bytes_are_refused_with_the_way_to_read_them(make):
    data = make(open(EXAMPLE, "rb").read())
    with pytest.raises(TypeError, match=r"io\.BytesIO.*np\.frombuffer"):
        kaldi.fbank(data, 16000)


def test_the_command_names_an_absurd_dither_once(tmp_path):
    out = tmp_path / "out.npy"
    warned = support.run_vired(EXAMPLE, "--features", "kaldi-fbank", "--dither", "40000", "-o", out)
    assert warned.returncode == 0, warned.stderr
    lines = [line for line in warned.stderr.splitlines() if "dither" in line]
    assert lines == [
        "vired: warning: --dither: 40000 is more than the 16-bit full scale of 32768: its "
        "noise drowns any signal; dither is in sample units, 0 to about 1 (Kaldi's default)"
    ], warned.stderr
    refused = support.run_vired(
        EXAMPLE, "--features", "kaldi-fbank", "--dither", "1e200", "-o", out
    )
    assert refused.returncode != 0 and "--dither: 1e+200 would overflow" in refused.stderr
    assert "Traceback" not in refused.stderr
