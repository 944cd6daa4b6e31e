"""vired_tools.kaldi_data: wav.scp with command entries, segments cut by
extract-segments' rule, utt2spk, and compute-cmvn-stats' statistics."""

import shutil

import numpy as np
import pytest
import soundfile

from vired_tools import kaldi_data
from vired_tools.kaldi_data import Segment, SegmentError, segment_samples


@pytest.fixture
def recordings(tmp_path):
    """Two 16-bit recordings: 2 s at 16 kHz and 3 s at 8 kHz."""
    rng = np.random.default_rng(7)
    a = rng.normal(0, 3000, 32000).astype(np.int16)
    b = rng.normal(0, 3000, 24000).astype(np.int16)
    soundfile.write(tmp_path / "a.wav", a, 16000, subtype="PCM_16")
    soundfile.write(tmp_path / "b.wav", b, 8000, subtype="PCM_16")
    return tmp_path, a / 32768.0, b / 32768.0


# extract-segments' rule: int(seconds * rate), truncated; -1 is the end; an
# overshoot under 0.5 s is cut to the end; 0.1 s or less is dropped.
SPANS = [
    ((0.0, 1.0), 16000, 32000, (0, 16000)),
    ((0.5, -1.0), 16000, 32000, (8000, 32000)),
    ((1.00005, 1.99999), 16000, 32000, (16000, 31999)),
    # 2.01 * 8000 is 16079.999999999998 in doubles: sample 16079, as Kaldi.
    ((0.0, 2.01), 8000, 24000, (0, 16079)),
    ((1.0, 2.4), 16000, 32000, (16000, 32000)),
    ((1.9, 2.0), 16000, 32000, None),
    ((1.0, 1.1001), 16000, 32000, (16000, 17601)),
]


@pytest.mark.parametrize("times,rate,frames,span", SPANS)
def test_segment_samples_follow_extract_segments(times, rate, frames, span):
    assert segment_samples(Segment("u", "r", *times), frames, rate) == span


@pytest.mark.parametrize("times", [(2.0, 3.0), (2.5, -1.0), (1.0, 2.5), (0.0, 2.6)])
def test_a_segment_outside_its_recording_is_named(times):
    with pytest.raises(SegmentError, match="segment u7: .*recording r1"):
        segment_samples(Segment("u7", "r1", *times), 32000, 16000)


def test_commands_run_only_when_asked(recordings):
    folder, _, _ = recordings
    scp = folder / "wav.scp"
    scp.write_text(f"r1 {folder}/a.wav\nr2 cat {folder}/b.wav |\nr3 cat {folder}/a.wav|\n")
    with pytest.raises(kaldi_data.CommandsRefused, match="2 entries are commands.*--run-pipes"):
        kaldi_data.read_wav_scp(scp)
    listed = kaldi_data.read_wav_scp(scp, run_pipes=True)
    assert [r.is_command for r in listed.values()] == [False, True, True]
    assert listed["r3"].source == f"cat {folder}/a.wav"


@pytest.mark.parametrize(
    "line,refusal",
    [
        ("", "blank line"),
        ("r9", "has no path"),
        ("r1 b.wav", "listed twice"),
        ("r9 -", "standard input"),
        ("r9 feats.ark:123", "archive entry"),
        ("r9 |", "empty command"),
    ],
)
def test_bad_wav_scp_lines_are_named(recordings, line, refusal):
    folder, _, _ = recordings
    scp = folder / "wav.scp"
    scp.write_text(f"r1 {folder}/a.wav\n{line}\n")
    with pytest.raises(ValueError, match=f"wav.scp:2: .*{refusal}"):
        kaldi_data.read_wav_scp(scp, run_pipes=True)


@pytest.mark.parametrize(
    "command,said",
    [
        ("sh -c 'echo first >&2; echo the reason >&2; exit 3'", "exited with status 3: the reason"),
        ("true", "wrote nothing"),
        ("echo not audio", "cannot read the command's output"),
        ("kill -9 $$", "killed by signal 9"),
    ],
)
def test_a_failing_command_names_its_status_and_stderr(command, said):
    with pytest.raises(kaldi_data.EntryError, match=said) as caught:
        kaldi_data.decode(kaldi_data.Recording("r5", command, True))
    assert caught.value.key == "r5"


def test_utterances_are_the_recordings_samples_each_decoded_once(recordings):
    folder, a, b = recordings
    count = folder / "runs"
    scp = folder / "wav.scp"
    scp.write_text(f"ra {folder}/a.wav\nrb echo x >> {count}; cat {folder}/b.wav |\n")
    segments = folder / "segments"
    segments.write_text(
        "u1 ra 0 1\nu2 rb 0.5 -1\nu3 ra 0.25 1.75\nu4 rb 0 2.01\nu5 rb 0.2 0.3\nu6 ra 1.8 2.4\nu7 ra 1.9 2.4\n"
    )
    data = kaldi_data.DataDir(scp, segments, run_pipes=True)
    got = {u.key: u for u in data.utterances()}
    assert count.read_text() == "x\n"  # the command ran once for its three segments
    expect = {
        "u1": a[0:16000],
        "u3": a[4000:28000],
        "u6": a[28800:32000],
        "u2": b[4000:],
        "u4": b[0:16079],
    }
    # u5 is 0.1 s, and u7 too once cut to the recording's end: dropped.
    assert sorted(got) == sorted(expect)
    for key, samples in expect.items():
        assert got[key].samples.shape == (len(samples), 1)
        assert np.array_equal(got[key].samples[:, 0], samples)
        assert got[key].rate == (16000 if key in ("u1", "u3", "u6") else 8000)


def test_a_data_directory_takes_its_segments(recordings):
    folder, _, _ = recordings
    (folder / "wav.scp").write_text(f"ra {folder}/a.wav\n")
    (folder / "segments").write_text("u1 ra 0 1\nu2 rz 0 1\n")
    with pytest.raises(ValueError, match="segment u2: recording 'rz' is in no wav.scp"):
        kaldi_data.DataDir(folder)
    (folder / "segments").write_text("u1 ra 0 1\n")
    assert kaldi_data.DataDir(folder).keys == ["u1"]


def test_a_failing_recording_fails_its_segments_and_the_others_go_on(recordings):
    folder, _, _ = recordings
    scp = folder / "wav.scp"
    scp.write_text(f"ra {folder}/a.wav\nrx sh -c 'echo no such tape >&2; exit 2' |\n")
    segments = folder / "segments"
    segments.write_text("u1 rx 0 1\nu2 ra 0 1\nu3 ra 3 4\n")
    errors = []
    data = kaldi_data.DataDir(scp, segments, run_pipes=True)
    assert [u.key for u in data.utterances(errors.append)] == ["u2"]
    assert [(e.key, str(e)) for e in errors] == [
        ("rx", "rx: the command exited with status 2: no such tape"),
        ("u3", "segment u3: starts at 3 s, at or after the end of recording ra (2 s)"),
    ]
    with pytest.raises(kaldi_data.EntryError, match="status 2"):
        list(data.utterances())


@pytest.mark.parametrize(
    "text,refusal",
    [
        ("u1 ra 0\n", "is not 'utterance recording"),
        ("u1 ra 0 x\n", "no numbers"),
        ("u1 ra -1 2\n", "empty or invalid"),
        ("u1 ra 2 1\n", "empty or invalid"),
        ("u1 ra 0 1\nu1 ra 1 2\n", "listed twice"),
        ("u1 ra 0 1 x\n", "channel"),
    ],
)
def test_bad_segments_are_named(tmp_path, text, refusal):
    path = tmp_path / "segments"
    path.write_text(text)
    with pytest.raises(ValueError, match=refusal):
        kaldi_data.read_segments(path)


def test_cmvn_stats_are_kaldis_layout_of_the_sums():
    rng = np.random.default_rng(1)
    feats = {f"u{i}": rng.normal(0, 5, (20 + i, 4)) for i in range(4)}
    utt2spk = {"u0": "s1", "u1": "s2", "u2": "s1", "u3": "s2"}
    stats = kaldi_data.accumulate_cmvn(feats.items(), utt2spk)
    assert sorted(stats) == ["s1", "s2"]
    for spk in stats:
        rows = np.vstack([feats[u] for u in feats if utt2spk[u] == spk])
        expect = np.zeros((2, 5))
        expect[0, :4], expect[0, 4] = rows.sum(axis=0), rows.shape[0]
        expect[1, :4] = (rows**2).sum(axis=0)
        assert stats[spk].dtype == np.float64
        # Summed per utterance, then across: the order of the sums differs.
        np.testing.assert_allclose(stats[spk], expect, rtol=1e-13, atol=0)
    per_utt = kaldi_data.accumulate_cmvn(feats.items())
    assert sorted(per_utt) == sorted(feats)
    with pytest.raises(ValueError, match="'u1' has no speaker"):
        kaldi_data.accumulate_cmvn(feats.items(), {"u0": "s1"})


def test_cmvn_written_as_kaldi_reads_it(tmp_path):
    kaldiio = pytest.importorskip("kaldiio")
    stats = {"s2": np.arange(10.0).reshape(2, 5), "s10": np.ones((2, 5))}
    ark, scp = kaldi_data.write_cmvn(tmp_path, stats)
    loaded = kaldiio.load_scp(scp)
    assert list(loaded) == ["s10", "s2"]  # the bytes' order, as sort in C
    for key, value in stats.items():
        assert loaded[key].dtype == np.float64
        assert np.array_equal(loaded[key], value)


@pytest.mark.skipif(shutil.which("sox") is None, reason="sox is not installed")
def test_a_sox_pipe_is_read(recordings):
    folder, a, _ = recordings
    soundfile.write(folder / "a.flac", (a * 32768).astype(np.int16), 16000, subtype="PCM_16")
    got = kaldi_data.decode(kaldi_data.Recording("r", f"sox {folder}/a.flac -t wav -", True))
    assert got.rate == 16000
    assert np.array_equal(got.samples[:, 0], a)
