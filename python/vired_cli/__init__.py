"""Command-line tools and batch extraction around the vired module."""
