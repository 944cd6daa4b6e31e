"""The Examples of vired_tools' docstrings, run as they are written.

Each docstring with examples is one test. They run from the repository's root,
so that ``examples/speech.wav`` is found as the documentation shows it. An
example that needs an optional extra is skipped, with the reason, when the
extra is not installed.
"""

import doctest
import importlib
import importlib.util

import pytest
from support import ROOT

MODULES = [
    "vired_tools",
    "vired_tools.audio",
    "vired_tools.audio.probing",
    "vired_tools.audio.reading",
    "vired_tools.audio.samples",
    "vired_tools.compute",
    "vired_tools.features",
    "vired_tools.kaldi",
    "vired_tools.kaldi_data",
    "vired_tools.kinds",
    "vired_tools.manifest",
    "vired_tools.options",
    "vired_tools.stream",
    "vired_tools.writers",
]

# Modules an example imports that come with an extra, not with vired itself.
EXTRAS = {"kaldiio": "kaldi", "h5py": "hdf5", "matplotlib": "plot"}


def collect():
    finder = doctest.DocTestFinder(exclude_empty=True)
    found = []
    for name in MODULES:
        module = importlib.import_module(name)
        for test in finder.find(module, name):
            # A package's names are found again in their own modules.
            if (
                test.examples
                and test.name.startswith(name)
                and (name != "vired_tools" or test.name == "vired_tools")
            ):
                found.append(test)
    return sorted(found, key=lambda t: t.name)


TESTS = collect()


def test_the_public_functions_have_examples():
    named = {t.name for t in TESTS}
    for needed in (
        "vired_tools",
        "vired_tools.audio.reading.load",
        "vired_tools.audio.probing.probe",
        "vired_tools.features.deltas",
        "vired_tools.features.cmvn",
        "vired_tools.features.lifter",
        "vired_tools.features.postprocess",
        "vired_tools.manifest.read_manifest",
        "vired_tools.writers.feature_key",
        "vired_tools.writers.read_wav_scp",
        "vired_tools.writers.feature_writer",
    ):
        assert needed in named, needed


@pytest.mark.parametrize("test", TESTS, ids=lambda t: t.name)
def test_docstring_examples(test, monkeypatch):
    source = "\n".join(example.source for example in test.examples)
    for module, extra in EXTRAS.items():
        if (
            f"import {module}" in source
            or f"{module}." in source
            or ("ArkWriter" in source and module == "kaldiio")
            or ('feature_writer("ark"' in source and module == "kaldiio")
            or ("H5Writer" in source and module == "h5py")
        ):
            if importlib.util.find_spec(module) is None:
                pytest.skip(f"{module} (the [{extra}] extra) is not installed")
    monkeypatch.chdir(ROOT)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    result = runner.run(test, out=lambda text: print(text, end=""))
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples failed"
