"""The ``vired`` command line: one file, or a folder with ``vired batch``."""
