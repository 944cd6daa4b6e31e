"""The release of vired: the package metadata and ``vired --version`` both read it."""

__version__ = "0.2.0"
