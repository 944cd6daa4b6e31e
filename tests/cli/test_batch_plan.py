"""The batch's planning: the keys and absolute paths it forms for the files
a folder walk finds are those of ``feature_key`` and ``os.path.abspath``,
which it no longer calls per file."""

import os

import pytest

from vired_tools.cli.batch_jobs import Outcome
from vired_tools.cli.batch_plan import find_inputs
from vired_tools.cli.batch_summary import Tally
from vired_tools.compute import DATA_ROAD, FILE_ROAD
from vired_tools.writers import feature_key

NAMES = [
    "a.wav",
    "a.b.wav",
    "a..wav",
    "sp ace.WAV",
    "Ünïcode.flac",
    "spk1/utt3.wav",
    "spk1/deeper/utt.4.wav",
    "x.y/z.wav",
]


@pytest.mark.parametrize("given", ["corpus", "corpus/", "./corpus", "corpus/../corpus", "abs"])
def test_walk_keys_and_paths_match_the_library(tmp_path, monkeypatch, given):
    monkeypatch.chdir(tmp_path)
    for name in NAMES + [".hidden.wav", "notes.txt"]:
        path = tmp_path / "corpus" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"")
    top = str(tmp_path / "corpus") if given == "abs" else given
    found = find_inputs([top], (".wav", ".flac"))
    assert sorted(item.key for item in found) == sorted(feature_key(name) for name in NAMES)
    for item in found:
        assert item.absolute == os.path.abspath(item.source)
        assert os.path.isfile(item.absolute)
        assert item.key == feature_key(os.path.relpath(item.source, top))


def _outcome(ok, road=FILE_ROAD, seconds=1.5, key="k"):
    return Outcome(
        f"/in/{key}.wav", 10, ok, "no" if not ok else "", audio_seconds=seconds, road=road, key=key
    )


def test_tally_counts_what_the_list_did():
    tally = Tally()
    outcomes = [
        _outcome(True),
        _outcome(False, key="bad"),
        _outcome(True, DATA_ROAD, 2.0),
        _outcome(False, DATA_ROAD, key="bad2"),
    ]
    for outcome in outcomes:
        tally.add(outcome)
    assert tally.done == 2
    assert tally.audio_seconds == 3.5
    assert tally.python_road == 2
    assert [o.key for o in tally.failures] == ["bad", "bad2"]
    # An unfinished archive part: its files done no longer count, the
    # others and the failures do.
    assert tally.forget([outcomes[2]]) == 1
    assert (tally.done, tally.audio_seconds, tally.python_road) == (1, 1.5, 1)
    assert tally.forget([outcomes[0]]) == 1
    assert (tally.done, tally.audio_seconds, tally.python_road) == (0, 0.0, 1)
    assert len(tally.failures) == 2
