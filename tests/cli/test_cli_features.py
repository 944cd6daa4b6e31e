"""``vired --features`` and ``vired batch --features``: the design's fbank and
Kaldi's fbank and MFCC from the command, in every output format, equal to
the library's results bit for bit; options that do not apply are refused."""

import json

import numpy as np
import pytest
import soundfile
from support import EXAMPLE, run_vired

import vired_tools
from vired_tools import kaldi

kaldiio = pytest.importorskip("kaldiio")


@pytest.mark.parametrize(
    "args, expected",
    [
        (
            ["--features", "fbank", "--filters", "30"],
            lambda p: vired_tools.fbank(str(p), filters=30).fbank,
        ),
        (["--features", "kaldi-fbank"], lambda p: kaldi.fbank(str(p))),
        (
            [
                "--features",
                "kaldi-fbank",
                "--num-mel-bins",
                "80",
                "--snip-edges",
                "false",
                "--window-type",
                "hamming",
                "--use-energy",
                "true",
                "--dither",
                "1",
                "--dither-seed",
                "3",
            ],
            lambda p: kaldi.fbank(
                str(p),
                num_mel_bins=80,
                snip_edges=False,
                window_type="hamming",
                use_energy=True,
                dither=1.0,
                dither_seed=3,
            ),
        ),
        (
            [
                "--features",
                "kaldi-mfcc",
                "--num-ceps",
                "20",
                "--num-mel-bins",
                "40",
                "--htk-compat",
                "true",
                "--frame-length-ms",
                "20",
                "--high-freq",
                "-200",
            ],
            lambda p: kaldi.mfcc(
                str(p),
                num_ceps=20,
                num_mel_bins=40,
                htk_compat=True,
                frame_length_ms=20.0,
                high_freq=-200.0,
            ),
        ),
        (["--features", "kaldi-mfcc", "--rate", "8000"], lambda p: kaldi.mfcc(str(p), 8000)),
    ],
)
def test_the_command_writes_the_librarys_features(speech, tmp_path, args, expected):
    out = tmp_path / "out.npy"
    done = run_vired(speech, "-o", out, "--json", *args)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(np.load(out), expected(speech))
    report = json.loads(done.stdout)
    if args[1].startswith("kaldi-"):
        assert report["road"] == "kaldi" and "num_mel_bins" in report["params"]


@pytest.mark.parametrize(
    "args, words",
    [
        (["--features", "kaldi-fbank", "--filters", "30"], "--filters applies to --features mfcc"),
        (
            ["--features", "fbank", "--num-mel-bins", "30"],
            "--num-mel-bins applies to --features kaldi",
        ),
        (["--num-ceps", "20"], "--num-ceps applies to --features kaldi"),
        (
            ["--features", "kaldi-fbank", "--num-mel-bins", "300"],
            "--num-mel-bins: a mel bin covers no",
        ),
        (["--features", "kaldi-mfcc", "--num-ceps", "30"], "--num-ceps: the number of cepstra"),
        (["--features", "kaldi-fbank", "--high-freq", "9000"], "--high-freq: the high frequency"),
        (["--features", "kaldi-fbank", "--snip-edges", "maybe"], "not true or false"),
        (["--features", "kaldi-fbank", "--window-type", "kaiser"], "invalid choice"),
        (["--features", "plp"], "invalid choice"),
    ],
)
def test_options_that_do_not_apply_or_fit_are_usage_errors(speech, tmp_path, args, words):
    done = run_vired(speech, "-o", tmp_path / "out.npy", *args)
    assert done.returncode == 2
    assert words in done.stderr
    assert "Traceback" not in done.stderr
    assert not (tmp_path / "out.npy").exists()


@pytest.mark.parametrize("kind", ["mfcc", "fbank", "kaldi-fbank", "kaldi-mfcc"])
def test_each_kind_of_features_has_a_name_of_its_own(speech, tmp_path, kind):
    # Side by side, the features of one recording never overwrite another
    # kind's: take1.wav gives take1.fbank.npy, in a folder and in batch.
    source = tmp_path / "take1.wav"
    source.write_bytes(speech.read_bytes())
    assert run_vired(source, "-q", "--features", kind).returncode == 0
    batch = run_vired("batch", source, "-o", tmp_path / "out", "-q", "--features", kind)
    assert batch.returncode == 0, batch.stderr
    for folder in (tmp_path, tmp_path / "out"):
        made = sorted(p.name for p in folder.glob("take1.*.npy"))
        assert made == [f"take1.{kind}.npy"]


def test_help_lists_the_kaldi_options():
    text = run_vired("--help").stdout
    for name in kaldi.OPTIONS:
        assert "--" + name.replace("_", "-") in text


@pytest.fixture
def scp(tmp_path):
    """A wav.scp of two utterances, one of them at 8 kHz."""
    samples, rate = soundfile.read(str(EXAMPLE), dtype="int16")
    first, second = tmp_path / "a.wav", tmp_path / "b.wav"
    soundfile.write(str(first), samples[:20000], rate, subtype="PCM_16")
    soundfile.write(str(second), samples[::2][:10000], 8000, subtype="PCM_16")
    listing = tmp_path / "wav.scp"
    listing.write_text(f"spk1-utt1 {first}\nspk1-utt2 {second}\n")
    return listing, {"spk1-utt1": first, "spk1-utt2": second}


@pytest.mark.parametrize("fmt", ["ark", "h5", "npy", "csv", "txt"])
def test_batch_writes_kaldi_features_in_every_format(scp, tmp_path, fmt):
    listing, sources = scp
    out = tmp_path / "feats"
    args = ["--features", "kaldi-fbank", "--num-mel-bins", "40", "--snip-edges", "false"]
    done = run_vired("batch", "--scp", listing, "-o", out, "--format", fmt, *args)
    assert done.returncode == 0, done.stderr
    expected = {
        k: kaldi.fbank(str(p), num_mel_bins=40, snip_edges=False) for k, p in sources.items()
    }
    if fmt == "ark":
        got = dict(kaldiio.load_scp(str(out / "feats.scp")))
        # Kaldi's float matrices, as compute-fbank-feats stores them.
        assert all(v.dtype == np.float32 for v in got.values())
        expected = {k: v.astype(np.float32) for k, v in expected.items()}
    elif fmt == "h5":
        h5py = pytest.importorskip("h5py")
        with h5py.File(out / "feats.h5", "r") as f:
            got = {k: f[k][()] for k in f}
            assert f["spk1-utt2"].attrs["num_mel_bins"] == 40
            assert f["spk1-utt2"].attrs["sample_rate"] == 8000
    else:
        load = (
            np.load
            if fmt == "npy"
            else (lambda p: np.loadtxt(p, delimiter="," if fmt == "csv" else None, ndmin=2))
        )
        got = {k: load(out / f"{k}.kaldi-fbank.{fmt}") for k in sources}
    assert set(got) == set(expected)
    for key, value in expected.items():
        if fmt in ("csv", "txt"):  # written as shortest round-trip text
            np.testing.assert_array_equal(got[key], value)
        else:
            assert np.array_equal(got[key], value)


def test_batch_redoes_outputs_when_a_kaldi_option_changes(scp, tmp_path):
    listing, sources = scp
    out = tmp_path / "feats"
    base = ["batch", "--scp", listing, "-o", out, "--features", "kaldi-mfcc"]
    assert run_vired(*base).returncode == 0
    again = run_vired(*base, "--json")
    assert json.loads(again.stdout)["skipped"] == 2
    changed = run_vired(*base, "--num-ceps", "20", "--json")
    assert json.loads(changed.stdout)["skipped"] == 0
    assert np.load(out / "spk1-utt1.kaldi-mfcc.npy").shape[1] == 20
