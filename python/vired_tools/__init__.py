"""Keyword API, audio loading and command line around the vired module."""

# Training features: post-processing after the engine, and their writers.
from vired_tools.features import cmvn as cmvn, deltas as deltas, lifter as lifter
from vired_tools.features import postprocess as postprocess
from vired_tools.writers import ArkWriter as ArkWriter, H5Writer as H5Writer
from vired_tools.writers import ManifestRecord as ManifestRecord
from vired_tools.writers import ManifestWriter as ManifestWriter
from vired_tools.writers import MissingExtra as MissingExtra
from vired_tools.writers import feature_key as feature_key
from vired_tools.writers import feature_writer as feature_writer
from vired_tools.writers import read_manifest as read_manifest
from vired_tools.writers import read_wav_scp as read_wav_scp
