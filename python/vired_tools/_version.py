"""The release of vired: the package metadata and ``vired --version`` both read it."""

__version__ = "0.1.0"
