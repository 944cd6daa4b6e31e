"""Keyword API, audio loading and command line around the vired module."""

from vired_tools.stream import MfccStream

__all__ = ["MfccStream"]
