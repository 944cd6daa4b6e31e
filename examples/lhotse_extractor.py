"""vired's Kaldi-compatible fbank as a lhotse feature extractor.

lhotse's FeatureExtractor interface: a ``name``, a ``config_type`` (a
dataclass, so that the extractor is written into lhotse's manifests), the
``frame_shift`` property, ``feature_dim`` and ``extract``. lhotse hands
``extract`` float32 samples at full scale 1.0; Kaldi's features are of
integer-scale samples, so they are scaled by ``scale`` (32768) first, which
gives what kaldi-native-fbank and torchaudio's Kaldi fbank give for the same
recording read as integers.

    from lhotse import CutSet, Fbank
    from lhotse_extractor import ViredFbank, ViredFbankConfig

    extractor = ViredFbank(ViredFbankConfig(num_mel_bins=80))
    cuts = cuts.compute_and_store_features(extractor, storage_path="feats", num_jobs=8)
"""

from dataclasses import asdict, dataclass, field
from typing import Any, Dict

import numpy as np
from lhotse.features.base import FeatureExtractor, register_extractor

from vired_tools import kaldi


@dataclass
class ViredFbankConfig:
    # lhotse's usual setup: 25 ms frames every 10 ms, one frame per shift
    # (snip_edges off), 80 bins; no dither, so that a cut gives the same
    # features every time.
    frame_length: float = 0.025
    frame_shift: float = 0.01
    num_mel_bins: int = 80
    snip_edges: bool = False
    dither: float = 0.0
    scale: float = 32768.0
    # Any other option of vired_tools.kaldi.fbank, by its name.
    options: Dict[str, Any] = field(default_factory=dict)

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)

    @staticmethod
    def from_dict(data: Dict[str, Any]) -> "ViredFbankConfig":
        return ViredFbankConfig(**data)


@register_extractor
class ViredFbank(FeatureExtractor):
    name = "vired-fbank"
    config_type = ViredFbankConfig

    @property
    def frame_shift(self) -> float:
        return self.config.frame_shift

    def feature_dim(self, sampling_rate: int) -> int:
        return self.config.num_mel_bins + int(bool(self.config.options.get("use_energy", False)))

    def extract(self, samples: np.ndarray, sampling_rate: int) -> np.ndarray:
        x = np.asarray(samples, dtype=np.float64).reshape(-1) * self.config.scale
        c = self.config
        feats = kaldi.fbank(
            x,
            sampling_rate,
            frame_length_ms=c.frame_length * 1000,
            frame_shift_ms=c.frame_shift * 1000,
            num_mel_bins=c.num_mel_bins,
            snip_edges=c.snip_edges,
            dither=c.dither,
            **c.options,
        )
        return feats.astype(np.float32)

    @staticmethod
    def compute_energy(features: np.ndarray) -> float:
        return float(np.sum(np.exp(features)))

    @staticmethod
    def mix(
        features_a: np.ndarray, features_b: np.ndarray, energy_scaling_factor_b: float
    ) -> np.ndarray:
        # Log energies: the sum of the energies, in the log domain.
        return np.log(np.exp(features_a) + energy_scaling_factor_b * np.exp(features_b))
