"""Keyword API, audio loading and command line around the vired module."""

from vired_tools.stream import MfccStream

# Training features: post-processing after the engine, and their writers.
from vired_tools.features import cmvn, deltas, lifter, postprocess
from vired_tools.writers import (ArkWriter, H5Writer, ManifestRecord, ManifestWriter,
                                 MissingExtra, feature_key, feature_writer, read_manifest,
                                 read_wav_scp)

__all__ = [
    "MfccStream",
    "cmvn", "deltas", "lifter", "postprocess",
    "ArkWriter", "H5Writer", "ManifestRecord", "ManifestWriter", "MissingExtra",
    "feature_key", "feature_writer", "read_manifest", "read_wav_scp",
]
