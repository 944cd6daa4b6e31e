"""vired's Kaldi kinds against Kaldi's definition, written out here in
float64 NumPy: the same arithmetic in the same precision, so that they
agree to rounding (1e-9 in nats, where a wrong window, edge, bin or energy
detail moves values by 1e-2 and more); and against kaldi-native-fbank, a
float32 implementation, within a bound that grows with how far a cell lies
below its frame's peak (float32 spectra keep fewer significant digits in
the quiet cells)."""

import numpy as np
import pytest
import soundfile
import soxr
import support
from kaldi_model import reference

from vired_tools import kaldi


@pytest.fixture(scope="module")
def speech():
    """Two seconds of the example's speech at its integer scale, with its
    silences (the cells far below their frame's peak)."""
    samples, _ = soundfile.read(str(support.EXAMPLE), dtype="int16")
    return samples[8000:40000].astype(np.float64)


def at(speech, rate):
    if rate == 16000:
        return speech
    return np.round(soxr.resample(speech, 16000, rate, quality="VHQ"))


SETUPS = [
    ("fbank", 16000, {}),
    ("fbank", 8000, {"num_mel_bins": 40, "snip_edges": False}),
    ("fbank", 16000, {"num_mel_bins": 80, "snip_edges": False, "high_freq": -400.0}),
    ("fbank", 44100, {"window_type": "hamming", "use_energy": True}),
    ("fbank", 16000, {"window_type": "hanning", "use_energy": True, "htk_compat": True}),
    ("fbank", 16000, {"window_type": "rectangular", "use_energy": True, "raw_energy": False}),
    ("fbank", 8000, {"window_type": "blackman", "blackman_coeff": 0.4}),
    ("fbank", 16000, {"use_power": False, "low_freq": 60.0, "high_freq": 7000.0}),
    ("fbank", 16000, {"use_log_fbank": False}),
    ("fbank", 16000, {"round_to_power_of_two": False, "frame_length_ms": 20.0}),
    ("fbank", 16000, {"preemph_coeff": 0.0, "remove_dc_offset": False, "frame_shift_ms": 12.5}),
    ("mfcc", 16000, {}),
    ("mfcc", 8000, {"cepstral_lifter": 0.0, "snip_edges": False}),
    ("mfcc", 16000, {"use_energy": False, "htk_compat": True}),
    ("mfcc", 44100, {"num_mel_bins": 40, "num_ceps": 20, "snip_edges": False}),
    ("mfcc", 16000, {"energy_floor": 1e4, "raw_energy": False, "htk_compat": True}),
    ("mfcc", 16000, {"num_mel_bins": 80, "num_ceps": 80, "cepstral_lifter": 0.0}),
]


@pytest.mark.parametrize("kind,rate,options", SETUPS)
def test_agrees_with_the_float64_definition(speech, kind, rate, options):
    x = at(speech, rate)
    ours = getattr(kaldi, kind)(x, rate, **options)
    ref = reference(kind, x, rate, **options)
    assert ours.shape == ref.shape
    if kind == "fbank" and options.get("use_log_fbank") is False:
        # Linear energies, up to 1e13 at integer scale: relative to each.
        np.testing.assert_allclose(ours, ref, rtol=1e-12, atol=0)
    else:
        assert np.abs(ours - ref).max() <= 1e-9


@pytest.mark.parametrize("snip_edges", [True, False])
@pytest.mark.parametrize("n", [1, 199, 399, 400, 401, 560, 561, 640])
def test_the_definition_holds_at_the_edges(speech, snip_edges, n):
    # Around one frame (400 samples) and around whole and half shifts.
    x = speech[4000 : 4000 + n]
    ours = kaldi.fbank(x, 16000, snip_edges=snip_edges)
    ref = reference("fbank", x, 16000, snip_edges=snip_edges)
    assert ours.shape == ref.shape
    if ours.size:
        assert np.abs(ours - ref).max() <= 1e-9


def test_the_reference_catches_a_wrong_detail(speech):
    # The reference is sharp: one changed detail of the definition moves it
    # far outside the tolerance above.
    ours = kaldi.fbank(speech, 16000)
    for changed in (
        {"preemph_coeff": 0.96},
        {"window_type": "hanning"},
        {"low_freq": 21.0},
        {"remove_dc_offset": False},
    ):
        assert np.abs(ours - reference("fbank", speech, 16000, **changed)).max() > 1e-3


# Against a float32 implementation: the bound follows a cell's depth below
# its frame's largest log energy. Within 20 nats of it float32 keeps about
# four significant digits of the filter energy (1.4e-3 at most over
# bench/kaldi_corpus.py's espeak-ng voices at 8, 16 and 44.1 kHz, measured by
# bench/kaldi_agreement.py); deeper, fewer (8e-3 20 to 28 nats down at 80
# bins there, and up to 3e-2 on other speech).
NEAR, NEAR_BOUND, FAR_BOUND = 20.0, 2e-3, 5e-2


@pytest.mark.parametrize("kind,rate,options", [s for s in SETUPS if s[0] == "fbank"][:8])
def test_kaldi_native_fbank_within_its_float32_error(speech, kind, rate, options):
    knf = pytest.importorskip("kaldi_native_fbank")
    from test_kaldi import knf_features

    assert knf is not None
    x = at(speech, rate)
    ours = kaldi.fbank(x, rate, **options)
    theirs = knf_features("fbank", x, rate, **options)
    assert ours.shape == theirs.shape
    bins = ours[:, 1:] if options.get("use_energy") and not options.get("htk_compat") else ours
    depth = bins.max(axis=1, keepdims=True) - ours
    diff = np.abs(ours - theirs)
    near = depth <= NEAR
    assert diff[near].max() <= NEAR_BOUND
    if (~near).any():
        assert diff[~near].max() <= FAR_BOUND


@pytest.mark.parametrize("kind,rate,options", [s for s in SETUPS if s[0] == "mfcc"][:4])
def test_kaldi_native_fbank_mfcc_within_its_float32_error(speech, kind, rate, options):
    pytest.importorskip("kaldi_native_fbank")
    from test_kaldi import knf_features

    x = at(speech, rate)
    ours = kaldi.mfcc(x, rate, **options)
    theirs = knf_features("mfcc", x, rate, **options)
    assert ours.shape == theirs.shape
    # Cepstra mix every filter of the frame, the deep ones too.
    assert np.abs(ours - theirs).max() <= FAR_BOUND
