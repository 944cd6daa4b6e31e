"""Keyword API, audio loading and command line around the vired module."""
