"""Keyword API, audio loading and command line around the vired module."""

from vired_tools._version import __version__ as __version__
