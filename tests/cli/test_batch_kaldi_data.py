"""vired batch over a Kaldi data directory: command entries (--run-pipes),
segments, utt2spk, CMVN statistics, utt2num_frames and utt2dur, in one
command whose every matrix is vired_tools.kaldi's of the segment's samples."""

import os
import shutil

import numpy as np
import pytest
import soundfile
from support import run_vired

from vired_tools import kaldi

kaldiio = pytest.importorskip("kaldiio")

SOX = shutil.which("sox") is not None


@pytest.fixture
def data(tmp_path):
    """A data directory: a plain file, a `cat` command, a `sox` command
    (where sox is installed) and a 24-bit FLAC, cut by segments, with
    utt2spk. Gives the folder and each utterance's samples at full scale."""
    rng = np.random.default_rng(3)
    a = rng.normal(0, 3000, 32000).astype(np.int16)
    b = rng.normal(0, 3000, 24000).astype(np.int16)
    c = rng.integers(-(1 << 22), 1 << 22, 20000).astype(np.int32) << 8
    soundfile.write(tmp_path / "a.wav", a, 16000, subtype="PCM_16")
    soundfile.write(tmp_path / "b.wav", b, 8000, subtype="PCM_16")
    soundfile.write(tmp_path / "c.flac", c, 16000, subtype="PCM_24")
    lines = [
        f"recA {tmp_path}/a.wav",
        f"recB cat {tmp_path}/b.wav |",
        f"recC cat {tmp_path}/c.flac |",
    ]
    segments = ["a1 recA 0 1", "a2 recA 0.5 -1", "b1 recB 0.1 2.9", "c1 recC 0 1.05"]
    utt2spk = ["a1 s1", "a2 s1", "b1 s2", "c1 s2"]
    x = {
        "a1": a[:16000] / 32768,
        "a2": a[8000:] / 32768,
        "b1": b[800:23200] / 32768,
        "c1": c[:16800] / 2.0**31,
    }
    rates = {"a1": 16000, "a2": 16000, "b1": 8000, "c1": 16000}
    if SOX:
        lines.append(f"recD sox {tmp_path}/a.wav -t wav - |")
        segments.append("d1 recD 1.5 2.2")  # 0.2 s past the end: cut to it
        utt2spk.append("d1 s3")
        x["d1"], rates["d1"] = a[24000:] / 32768, 16000
    for name, text in (("wav.scp", lines), ("segments", segments), ("utt2spk", utt2spk)):
        (tmp_path / name).write_text("\n".join(text) + "\n")
    return tmp_path, x, rates


def batch(folder, *extra, out="out"):
    return run_vired(
        "batch",
        "--scp",
        folder / "wav.scp",
        "--segments",
        folder / "segments",
        "-o",
        folder / out,
        "-q",
        *extra,
    )


OPTIONS = ["--features", "kaldi-fbank", "--num-mel-bins", "40", "--snip-edges", "false"]


def test_a_data_directory_in_one_command(data):
    folder, x, rates = data
    done = batch(
        folder,
        "--run-pipes",
        "--format",
        "ark",
        "--utt2spk",
        folder / "utt2spk",
        "--cmvn-stats",
        *OPTIONS,
    )
    assert done.returncode == 0, done.stderr
    out = folder / "out"
    feats = kaldiio.load_scp(str(out / "feats.scp"))
    assert list(feats) == sorted(x)
    for key, samples in x.items():
        # Stored as float matrices, as compute-fbank-feats stores them.
        expect = kaldi.fbank(
            samples * kaldi.KALDI_SCALE, rates[key], num_mel_bins=40, snip_edges=False
        ).astype(np.float32)
        assert feats[key].dtype == np.float32 and np.array_equal(feats[key], expect), key
    frames = dict(line.split() for line in (out / "utt2num_frames").read_text().splitlines())
    assert frames == {key: str(feats[key].shape[0]) for key in x}
    durations = dict(line.split() for line in (out / "utt2dur").read_text().splitlines())
    assert {k: float(v) for k, v in durations.items()} == pytest.approx(
        {key: len(s) / rates[key] for key, s in x.items()}, abs=1e-6
    )
    speakers = dict(line.split() for line in (folder / "utt2spk").read_text().splitlines())
    cmvn = kaldiio.load_scp(str(out / "cmvn.scp"))
    assert list(cmvn) == sorted(set(speakers.values()))
    for spk, stats in cmvn.items():
        # Summed in doubles, as compute-cmvn-stats sums the float matrices.
        rows = np.vstack([feats[u] for u in sorted(x) if speakers[u] == spk]).astype(np.float64)
        assert stats.shape == (2, 41) and stats.dtype == np.float64
        np.testing.assert_allclose(stats[0, :40], rows.sum(axis=0), rtol=1e-12)
        np.testing.assert_allclose(stats[1, :40], (rows**2).sum(axis=0), rtol=1e-12)
        assert (stats[0, 40], stats[1, 40]) == (rows.shape[0], 0.0)


def test_cmvn_per_utterance_from_npy_outputs(data):
    folder, x, _ = data
    done = batch(folder, "--run-pipes", "--cmvn-stats", *OPTIONS)
    assert done.returncode == 0, done.stderr
    cmvn = kaldiio.load_scp(str(folder / "out" / "cmvn.scp"))
    assert list(cmvn) == sorted(x)
    for key, stats in cmvn.items():
        matrix = np.load(folder / "out" / f"{key}.kaldi-fbank.npy")
        np.testing.assert_allclose(stats[0, :-1], matrix.sum(axis=0), rtol=1e-12)
        assert stats[0, -1] == matrix.shape[0]


def test_commands_are_refused_without_the_flag(data):
    folder, _, _ = data
    refused = batch(folder, "--format", "ark")
    assert refused.returncode == 2
    commands = 3 if SOX else 2
    assert f"{commands} entries are commands" in refused.stderr
    assert "--run-pipes" in refused.stderr
    assert not (folder / "out").exists()


def test_a_failing_command_fails_its_utterances_and_the_others_go_on(data):
    folder, x, _ = data
    scp = folder / "wav.scp"
    scp.write_text(
        scp.read_text()
        + "recE sh -c 'echo warming up >&2; echo tape drive offline >&2; exit 5' |\n"
    )
    (folder / "segments").write_text(
        (folder / "segments").read_text() + "e1 recE 0 1\ne2 recE 1 2\nf1 recA 2.5 3\n"
    )
    done = batch(folder, "--run-pipes", "--format", "ark", *OPTIONS)
    assert done.returncode == 1
    assert done.stderr.count("recE: the command exited with status 5: tape drive offline") == 2
    assert "segment f1: starts at 2.5 s, at or after the end of recording recA" in done.stderr
    assert list(kaldiio.load_scp(str(folder / "out" / "feats.scp"))) == sorted(x)


def test_utt2spk_is_checked_against_the_segments(data):
    folder, _, _ = data
    (folder / "utt2spk").write_text("a1 s1\na2 s1\nzz s9\n")
    refused = batch(folder, "--run-pipes", "--utt2spk", folder / "utt2spk", *OPTIONS)
    assert refused.returncode == 2
    assert "has no speaker in it" in refused.stderr
    assert "is not an input of this run (zz)" in refused.stderr


def test_segments_need_a_wav_scp_and_cmvn_a_readable_format(data):
    folder, _, _ = data
    alone = run_vired("batch", folder, "--segments", folder / "segments", "-o", folder / "o")
    assert alone.returncode == 2 and "--scp" in alone.stderr
    h5 = batch(folder, "--run-pipes", "--cmvn-stats", "--format", "csv")
    assert h5.returncode == 2 and "--cmvn-stats" in h5.stderr


def test_whole_recordings_from_files_and_commands(data):
    folder, _, _ = data
    done = run_vired(
        "batch",
        "--scp",
        folder / "wav.scp",
        "--run-pipes",
        "-o",
        folder / "w",
        "-q",
        "--format",
        "ark",
        *OPTIONS,
    )
    assert done.returncode == 0, done.stderr
    feats = kaldiio.load_scp(str(folder / "w" / "feats.scp"))
    lines = (folder / "wav.scp").read_text().splitlines()
    assert list(feats) == sorted(line.split()[0] for line in lines)
    for name, key in (("a.wav", "recA"), ("b.wav", "recB"), ("c.flac", "recC")):
        samples, rate = soundfile.read(folder / name, dtype="float64")
        expect = kaldi.fbank(samples * kaldi.KALDI_SCALE, rate, num_mel_bins=40, snip_edges=False)
        assert np.array_equal(feats[key], expect.astype(np.float32)), key
    durations = dict(line.split() for line in (folder / "w" / "utt2dur").read_text().splitlines())
    assert float(durations["recA"]) == 2.0 and float(durations["recB"]) == 3.0


@pytest.mark.parametrize("subtype", ["PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"])
def test_a_staged_utterance_reads_back_as_the_same_samples(tmp_path, subtype):
    # Integer PCM at its own width (the full scale both ways), and floats.
    from vired_tools.cli.batch_data import _stage
    from vired_tools.kaldi_data import Recording, Segment, cut

    rng = np.random.default_rng(5)
    x = np.clip(rng.normal(0, 0.3, (4000, 2)), -1, 0.99)
    x[:2] = [[-1.0, 1.0], [0.0, -0.5]]  # full scale both ways
    soundfile.write(tmp_path / "r.wav", x, 16000, subtype=subtype)
    (utt,) = cut(Recording("r", str(tmp_path / "r.wav")), [Segment("u", "r", 0.0, -1.0)])
    _stage(str(tmp_path / "u.wav"), utt)
    back, rate = soundfile.read(tmp_path / "u.wav", dtype="float64", always_2d=True)
    assert rate == 16000 and np.array_equal(back, utt.samples)


def test_the_staged_files_are_removed(data):
    folder, _, _ = data
    staging = folder / "tmp"
    staging.mkdir()
    env = dict(os.environ, TMPDIR=str(staging))
    for extra in ([], ["--cmvn-stats", "--format", "h5"]):  # done, and refused
        run_vired(
            "batch",
            "--scp",
            folder / "wav.scp",
            "--segments",
            folder / "segments",
            "--run-pipes",
            "-o",
            folder / "out",
            "-q",
            *extra,
            env=env,
        )
        assert list(staging.iterdir()) == []
