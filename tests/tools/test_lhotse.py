"""vired_tools.lhotse: ViredFbank and ViredMfcc as lhotse feature extractors.

lhotse needs torch, which the project's tests do not install: without
lhotse, the extractors are held to lhotse's FeatureExtractor contract
through a stand-in of lhotse.features.base (the class's constructor, its
abstract members, the registry). With lhotse installed, the same tests run
against the real base class, and the extractors are compared with lhotse's
own Fbank and Mfcc."""

import abc
import dataclasses
import importlib
import json
import subprocess
import sys
import types

import numpy as np
import pytest
import soundfile
import support

from vired_tools import kaldi

try:
    import lhotse  # noqa: F401

    REAL = True
except ImportError:
    REAL = False


def _stand_in():
    """lhotse.features.base as far as an extractor uses it."""
    base = types.ModuleType("lhotse.features.base")
    base.FEATURE_EXTRACTORS = {}

    class FeatureExtractor(metaclass=abc.ABCMeta):
        name = None
        config_type = None

        def __init__(self, config=None):
            if config is None:
                config = self.config_type()
            assert dataclasses.is_dataclass(config)
            self.config = config

        @abc.abstractmethod
        def extract(self, samples, sampling_rate): ...

        @property
        @abc.abstractmethod
        def frame_shift(self): ...

        @abc.abstractmethod
        def feature_dim(self, sampling_rate): ...

    def register_extractor(cls):
        base.FEATURE_EXTRACTORS[cls.name] = cls
        return cls

    base.FeatureExtractor = FeatureExtractor
    base.register_extractor = register_extractor
    package = types.ModuleType("lhotse")
    features = types.ModuleType("lhotse.features")
    package.features, features.base = features, base
    return {"lhotse": package, "lhotse.features": features, "lhotse.features.base": base}


@pytest.fixture(scope="module")
def vl():
    if REAL:
        yield importlib.import_module("vired_tools.lhotse")
        return
    saved = {name: sys.modules.get(name) for name in (*_stand_in(), "vired_tools.lhotse")}
    sys.modules.update(_stand_in())
    sys.modules.pop("vired_tools.lhotse", None)
    try:
        yield importlib.import_module("vired_tools.lhotse")
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module


@pytest.fixture(scope="module")
def speech():
    """Two seconds of the example's speech at lhotse's full scale 1.0."""
    samples, _ = soundfile.read(str(support.EXAMPLE), dtype="float32")
    return samples[8000:40000]


# lhotse's FbankConfig and MfccConfig defaults (lhotse 1.33), which the
# extractors' defaults must be for ViredFbank() to compute what Fbank() does.
LHOTSE_DEFAULTS = {
    "frame_length": 0.025,
    "frame_shift": 0.01,
    "round_to_power_of_two": True,
    "remove_dc_offset": True,
    "preemph_coeff": 0.97,
    "window_type": "povey",
    "dither": 0.0,
    "snip_edges": False,
    "energy_floor": 1e-10,
    "raw_energy": True,
    "use_energy": False,
    "low_freq": 20.0,
    "high_freq": -400.0,
}


def test_the_defaults_are_lhotses(vl):
    for config, bins in ((vl.ViredFbankConfig(), 80), (vl.ViredMfccConfig(), 23)):
        given = dataclasses.asdict(config)
        assert {k: given[k] for k in LHOTSE_DEFAULTS} == LHOTSE_DEFAULTS
        assert given["num_filters"] == bins and given["scale"] == 1.0
    mfcc = vl.ViredMfccConfig()
    assert (mfcc.num_ceps, mfcc.cepstral_lifter) == (13, 22)


def test_importing_vired_tools_does_not_import_lhotse():
    code = "import sys, vired_tools, vired_tools.kaldi; print('lhotse' in sys.modules)"
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert shown.stdout.strip() == "False", shown.stderr


@pytest.mark.parametrize(
    "cls,config,rate",
    [
        ("ViredFbank", {}, 16000),
        ("ViredFbank", {"use_energy": True, "num_filters": 40}, 8000),
        ("ViredFbank", {"use_fft_mag": True, "snip_edges": True}, 16000),
        ("ViredMfcc", {}, 16000),
        ("ViredMfcc", {"num_ceps": 20, "num_filters": 40, "use_energy": True}, 22050),
    ],
)
def test_the_extractor_contract(vl, speech, cls, config, rate):
    from lhotse.features.base import FeatureExtractor

    extractor_type = getattr(vl, cls)
    extractor = extractor_type(extractor_type.config_type(**config))
    assert isinstance(extractor, FeatureExtractor)
    base = importlib.import_module("lhotse.features.base")
    assert base.FEATURE_EXTRACTORS[extractor_type.name] is extractor_type
    # The config goes into manifests as JSON and comes back.
    stored = json.loads(json.dumps(extractor.config.to_dict()))
    assert extractor_type.config_type.from_dict(stored) == extractor.config
    x = speech[: int(len(speech) * rate / 16000)]
    feats = extractor.extract(x[None, :], rate)  # lhotse's (channels, samples)
    assert feats.dtype == np.float32
    assert feats.shape[1] == extractor.feature_dim(rate)
    shift = int(rate * extractor.frame_shift)
    if not extractor.config.snip_edges:
        assert feats.shape[0] == (len(x) + shift // 2) // shift
    assert np.array_equal(extractor.extract(x, rate), feats)


def test_samples_at_full_scale_one_and_the_scale(vl, speech):
    feats = vl.ViredFbank().extract(speech, 16000)
    same = kaldi.fbank(speech, 16000, num_mel_bins=80, snip_edges=False, high_freq=-400.0)
    assert np.array_equal(feats, same.astype(np.float32))
    kaldi_scale = vl.ViredFbank(vl.ViredFbankConfig(scale=32768.0)).extract(speech, 16000)
    # Away from the log floor, Kaldi's integer scale adds 2 ln 32768.
    loud = feats > -10
    np.testing.assert_allclose(kaldi_scale[loud] - feats[loud], 2 * np.log(32768.0), atol=1e-4)


def test_feature_domain_mixing(vl, speech):
    a = vl.ViredFbank().extract(speech, 16000).astype(np.float64)
    b = vl.ViredFbank().extract(speech[::-1].copy(), 16000).astype(np.float64)
    np.testing.assert_allclose(vl.ViredFbank.mix(a, b, 0.0), a, atol=1e-12)
    both = vl.ViredFbank.mix(a, b, 1.0)
    assert vl.ViredFbank.compute_energy(both) == pytest.approx(
        vl.ViredFbank.compute_energy(a) + vl.ViredFbank.compute_energy(b)
    )
    np.testing.assert_allclose(vl.ViredFbank.scale(a, 4.0), a + np.log(4.0))


@pytest.mark.skipif(not REAL, reason="lhotse (with torch) is not installed")
@pytest.mark.parametrize("ours,theirs", [("ViredFbank", "Fbank"), ("ViredMfcc", "Mfcc")])
def test_agrees_with_lhotses_own_extractor(vl, speech, ours, theirs):
    # lhotse computes in float32 (its spectrum, bank and DCT): 5e-3 is its
    # rounding in the quietest cells, as for kaldi-native-fbank.
    import lhotse as real

    a = getattr(vl, ours)().extract(speech, 16000)
    b = getattr(real, theirs)().extract(speech, 16000)
    assert a.shape == b.shape
    assert np.abs(a.astype(np.float64) - b).max() <= 5e-3
