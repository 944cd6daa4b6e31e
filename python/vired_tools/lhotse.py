"""vired's Kaldi features as lhotse feature extractors (the ``lhotse`` extra).

``ViredFbank`` and ``ViredMfcc`` are registered with lhotse (as
``"vired-fbank"`` and ``"vired-mfcc"``), so that manifests that name them
load back, and they take lhotse's own ``FbankConfig``/``MfccConfig`` field
names and defaults: ``ViredFbank()`` computes what lhotse's ``Fbank()``
computes (80 bins, frames centred on multiples of the shift, the upper edge
400 Hz below half the rate, samples at full scale 1.0 as lhotse reads
them), in double precision, and hands lhotse float32 as its own extractors
do::

    from vired_tools.lhotse import ViredFbank

    cuts = cuts.compute_and_store_features(ViredFbank(), storage_path="feats")

Importing this module imports lhotse; ``import vired_tools`` does not.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass, field, fields
from typing import Any, Dict

import numpy as np
from lhotse.features.base import FeatureExtractor, register_extractor

from vired_tools import kaldi

__all__ = ["ViredFbank", "ViredFbankConfig", "ViredMfcc", "ViredMfccConfig"]

# lhotse's floor of a sum of energies before its log (lhotse.utils.EPSILON),
# and its default floor of the log energy.
EPSILON = 1e-10


def _common(config: Any) -> Dict[str, Any]:
    """The Kaldi options of lhotse's common fields (seconds to milliseconds,
    ``use_fft_mag`` to ``use_power``), and the extra options given."""
    options = {
        "frame_length_ms": config.frame_length * 1000.0,
        "frame_shift_ms": config.frame_shift * 1000.0,
        "round_to_power_of_two": config.round_to_power_of_two,
        "remove_dc_offset": config.remove_dc_offset,
        "preemph_coeff": config.preemph_coeff,
        "window_type": config.window_type,
        "dither": config.dither,
        "snip_edges": config.snip_edges,
        "energy_floor": config.energy_floor,
        "raw_energy": config.raw_energy,
        "use_energy": config.use_energy,
        "low_freq": config.low_freq,
        "high_freq": config.high_freq,
        "num_mel_bins": config.num_filters,
    }
    options.update(config.options)
    return options


def _samples(samples: Any, scale: float) -> "np.ndarray":
    """lhotse's samples, a (1, n) or (n,) array at full scale 1.0 (a torch
    tensor too), as the engine takes them."""
    if hasattr(samples, "detach"):
        samples = samples.detach().cpu().numpy()
    x = np.asarray(samples)
    if x.ndim == 2 and x.shape[0] == 1:
        x = x[0]
    if x.ndim != 1:
        raise ValueError(f"samples: one channel is needed, not an array of shape {x.shape}")
    return x if scale == 1.0 else x.astype(np.float64) * scale


class _Config:
    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)  # type: ignore[call-overload, no-any-return]

    @classmethod
    def from_dict(cls, data: Dict[str, Any]) -> Any:
        known = {f.name for f in fields(cls)}  # type: ignore[arg-type]
        return cls(**{k: v for k, v in data.items() if k in known})


@dataclass
class _Common(_Config):
    # lhotse's fields that both of its Kaldi extractors have, with their defaults.
    frame_length: float = 0.025
    frame_shift: float = 0.01
    round_to_power_of_two: bool = True
    remove_dc_offset: bool = True
    preemph_coeff: float = 0.97
    window_type: str = "povey"
    dither: float = 0.0
    snip_edges: bool = False
    energy_floor: float = EPSILON
    raw_energy: bool = True
    use_energy: bool = False
    low_freq: float = 20.0
    high_freq: float = -400.0


@dataclass
class ViredFbankConfig(_Common):
    """lhotse's ``FbankConfig`` fields and defaults; ``scale`` multiplies
    the samples (1: lhotse's full scale 1.0; 32768 gives Kaldi's integer
    scale, whose log energies are 2 ln 32768 = 20.8 higher), ``options``
    takes any other option of :func:`vired_tools.kaldi.fbank`."""

    use_fft_mag: bool = False
    num_filters: int = 80
    scale: float = 1.0
    options: Dict[str, Any] = field(default_factory=dict)

    def kaldi_options(self) -> Dict[str, Any]:
        options = _common(self)
        options.setdefault("use_power", not self.use_fft_mag)
        return options


@dataclass
class ViredMfccConfig(_Common):
    """lhotse's ``MfccConfig`` fields and defaults (23 filters, 13 cepstra,
    lifter 22, C0 rather than the energy); ``scale`` and ``options`` as in
    :class:`ViredFbankConfig`."""

    num_filters: int = 23
    num_ceps: int = 13
    cepstral_lifter: float = 22.0
    scale: float = 1.0
    options: Dict[str, Any] = field(default_factory=dict)

    def kaldi_options(self) -> Dict[str, Any]:
        options = _common(self)
        options.setdefault("num_ceps", self.num_ceps)
        options.setdefault("cepstral_lifter", float(self.cepstral_lifter))
        return options


class _Kaldi(FeatureExtractor):  # type: ignore[misc]
    # One of vired_tools.kaldi's kinds, frames every config.frame_shift.
    kind = ""

    @property
    def frame_shift(self) -> float:
        return float(self.config.frame_shift)

    def extract(self, samples: Any, sampling_rate: int) -> "np.ndarray":
        compute = kaldi.fbank if self.kind == "fbank" else kaldi.mfcc
        x = _samples(samples, self.config.scale)
        feats = compute(x, float(sampling_rate), **self.config.kaldi_options())
        return feats.astype(np.float32)


@register_extractor
class ViredFbank(_Kaldi):
    """Kaldi's log-mel filter bank, as lhotse's ``Fbank``, computed by
    :func:`vired_tools.kaldi.fbank`."""

    name = "vired-fbank"
    config_type = ViredFbankConfig
    kind = "fbank"

    def feature_dim(self, sampling_rate: int) -> int:
        options = self.config.kaldi_options()
        return int(options["num_mel_bins"]) + int(bool(options["use_energy"]))

    # Feature-domain mixing, as lhotse's Fbank does it: the features are log
    # energies.
    @staticmethod
    def mix(
        features_a: "np.ndarray", features_b: "np.ndarray", energy_scaling_factor_b: float
    ) -> "np.ndarray":
        mixed = np.exp(features_a) + energy_scaling_factor_b * np.exp(features_b)
        result: np.ndarray = np.log(np.maximum(EPSILON, mixed))
        return result

    @staticmethod
    def compute_energy(features: "np.ndarray") -> float:
        return float(np.sum(np.exp(features)))

    @staticmethod
    def scale(features: "np.ndarray", energy_scaling_factor: float) -> "np.ndarray":
        result: np.ndarray = features + np.log(energy_scaling_factor)
        return result


@register_extractor
class ViredMfcc(_Kaldi):
    """Kaldi's MFCCs, as lhotse's ``Mfcc``, computed by
    :func:`vired_tools.kaldi.mfcc`."""

    name = "vired-mfcc"
    config_type = ViredMfccConfig
    kind = "mfcc"

    def feature_dim(self, sampling_rate: int) -> int:
        return int(self.config.kaldi_options()["num_ceps"])
