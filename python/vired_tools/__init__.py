"""Keyword API, audio loading and command line around the vired module.

``load`` reads any recording libsndfile reads into doubles; ``mfcc`` computes
its coefficients with keyword arguments, defaults and checks, by the road
that fits the source (see ``vired_tools.compute``).
"""

from vired_tools.audio import RESAMPLE_QUALITY, AudioInfo, load, probe
from vired_tools.compute import Mfcc, mfcc
from vired_tools.errors import AudioError, ChannelError
from vired_tools.options import Params, default_fft_order, resolve

__all__ = [
    "AudioError",
    "AudioInfo",
    "ChannelError",
    "Mfcc",
    "Params",
    "RESAMPLE_QUALITY",
    "default_fft_order",
    "load",
    "mfcc",
    "probe",
    "resolve",
]
