"""Keyword API, audio loading and command line around the vired module.

``load`` reads any recording libsndfile reads into doubles; ``mfcc`` computes
its coefficients with keyword arguments, defaults and checks, by the road
that fits the source (see ``vired_tools.compute``), and ``fbank`` the log-mel
energies they are taken from; ``MfccStream`` does the
same for a signal that arrives in pieces. The training features (``lifter``,
``cmvn``, ``deltas``) and their writers work on the matrix afterwards.

Examples
--------
>>> import vired_tools
>>> result = vired_tools.mfcc("examples/speech.wav")
>>> result.mfccs.shape, result.data_length, result.sample_rate
((556, 13), 89000, 16000)
>>> feats = vired_tools.postprocess(result.mfccs, cmvn="mean", deltas=2)
>>> feats.shape
(556, 39)
"""

# First of all, before NumPy is imported: the command's BLAS threads, and its
# quiet end on a Ctrl-C that comes while it starts (see the module).
import vired_tools._command  # noqa: F401, I001

# A build tree puts the compiled vired_tools._engine in a vired_tools folder of
# its own (PYTHONPATH=BUILD:python); an installed package holds both in one.
from pkgutil import extend_path  # noqa: E402

__path__ = extend_path(__path__, __name__)

from vired_tools import _engine  # noqa: E402
from vired_tools._version import __version__  # noqa: E402
from vired_tools.audio import RESAMPLE_QUALITY, AudioInfo, load, probe
from vired_tools.compute import Fbank, Mfcc, fbank, mfcc
from vired_tools.errors import AudioError, ChannelError
from vired_tools.features import cmvn, deltas, lifter, postprocess
from vired_tools.manifest import Record as ManifestRecord
from vired_tools.manifest import read_manifest
from vired_tools.options import Params, default_fft_order, resolve
from vired_tools.stream import FeatureStream, MfccStream
from vired_tools.writers import (
    ArkWriter,
    H5Writer,
    MissingExtra,
    feature_key,
    feature_writer,
    read_wav_scp,
    write_features,
)

#: True when the engine's elementary functions (log, log10, 10^x, sin, cos,
#: pow) are its own, correctly rounded ones, so that a result is the same to
#: the bit on every machine; False only in a build configured with
#: ``-DVIRED_LIBM_FUNCTIONS=ON``, which takes the C library's.
CORRECTLY_ROUNDED: bool = _engine.CORRECTLY_ROUNDED

__all__ = [
    "__version__",
    "CORRECTLY_ROUNDED",
    "AudioError",
    "AudioInfo",
    "ChannelError",
    "Fbank",
    "Mfcc",
    "FeatureStream",
    "MfccStream",
    "Params",
    "RESAMPLE_QUALITY",
    "default_fft_order",
    "fbank",
    "load",
    "mfcc",
    "probe",
    "resolve",
    "cmvn",
    "deltas",
    "lifter",
    "postprocess",
    "ArkWriter",
    "H5Writer",
    "ManifestRecord",
    "MissingExtra",
    "feature_key",
    "feature_writer",
    "read_manifest",
    "read_wav_scp",
    "write_features",
]

# Modules of the package reached as attributes after a plain ``import
# vired_tools`` (``vired_tools.kaldi.fbank(...)``), imported on first use so
# that the import of the package does not pay for them.
_LAZY_MODULES = frozenset({"kaldi", "kinds", "writers", "whisper"})


def __getattr__(name: str) -> object:
    if name in _LAZY_MODULES:
        import importlib

        try:
            return importlib.import_module(f"vired_tools.{name}")
        except ModuleNotFoundError as e:
            if e.name != f"vired_tools.{name}":
                raise
    raise AttributeError(f"module 'vired_tools' has no attribute {name!r}")
