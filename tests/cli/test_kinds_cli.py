"""Every kind of ``vired_tools.kinds`` through the command with ``--plot``
and through batch, equal to the kind's own call; the picture drawn with the
kind's labels; and a kind of 3-D chunks, registered in one place, in the
formats that hold it and refused by those that cannot."""

import dataclasses
import json

import numpy as np
import pytest
from support import run_vired

import vired_tools
from vired_tools import kaldi, kinds
from vired_tools.cli.main import main

pytest.importorskip("matplotlib", reason="matplotlib (the [plot] extra) is not installed")

from vired_tools.cli import plot  # noqa: E402


@pytest.mark.parametrize("kind", kinds.names())
def test_every_kind_goes_through_the_command_with_its_picture(speech, tmp_path, kind):
    record = kinds.get(kind)
    out, picture = tmp_path / "out.npy", tmp_path / "out.png"
    done = run_vired(speech, "--features", kind, "--plot", picture, "-o", out, "--json")
    assert done.returncode == 0, done.stderr
    # The kind's call over the file's samples, read as the command reads them.
    samples, rate = vired_tools.load(speech)
    expected = record.compute(samples * record.file_scale, rate)
    assert np.array_equal(np.load(out), expected)
    assert picture.stat().st_size > 0
    report = json.loads(done.stdout)
    assert report["coefficients"] == record.recorded(expected.shape)[1]
    batch = run_vired("batch", speech, "-o", tmp_path / "b", "--features", kind, "-q")
    assert batch.returncode == 0, batch.stderr
    assert np.array_equal(np.load(tmp_path / "b" / f"speech.{kind}.npy"), expected)


@pytest.mark.parametrize("kind", kinds.names())
def test_the_picture_says_what_the_kind_is(kind, rng):
    record = kinds.get(kind)
    params = record.resolve(16000)
    values = rng.normal(-5, 3, (300, record.columns(params)))
    figure = plot.mfcc_figure(
        values, 0.01, "x.wav", params=params, sample_rate=16000, kind=kind, postprocessing="cmvn"
    )
    _, line_axes, image_axes = figure.axes[:3]
    (image,) = image_axes.get_images()
    low, high = image.get_clim()
    title = figure.get_suptitle()
    assert record.title in title and record.describe(params, 16000) in title
    assert image_axes.get_ylabel() == record.column_label
    assert "cmvn" in " ".join(t.get_text() for t in figure.texts)
    if record.cepstral:
        assert low == -high and image.get_array().shape[0] == values.shape[1] - 1
        assert line_axes.get_ylabel().startswith("c0")
    else:
        # Energies as such: every filter, on a sequential scale, no "c0".
        assert "MFCC" not in title and image.get_array().shape[0] == values.shape[1]
        assert image.get_cmap().name == "magma" and low != -high
        assert "c0" not in line_axes.get_ylabel()


@pytest.fixture
def chunked_kind():
    """Kaldi's fbank cut into chunks of 10 frames, (chunks, bins, 10): a kind
    whose output is 3-D, as one record."""

    def chunks(source, sample_rate=None, **options):
        rows = kaldi.fbank(source, sample_rate, **options)
        whole = rows[: rows.shape[0] // 10 * 10]
        return whole.reshape(-1, 10, rows.shape[1]).transpose(0, 2, 1).copy()

    record = dataclasses.replace(
        kinds.get("kaldi-fbank"),
        name="chunked-fbank",
        compute=chunks,
        stream=None,
        no_stream="each chunk is one piece",
        ndim=3,
        recorded=lambda shape: (shape[0], shape[1]),
        stored_shape=lambda chunks, bins: (chunks, bins, 10),
        as_frames=lambda a: a.transpose(0, 2, 1).reshape(-1, a.shape[1]),
    )
    kinds.register(record)
    yield record
    del kinds._REGISTRY[record.name]


def test_a_kind_of_chunks_is_written_where_it_fits(speech, tmp_path, chunked_kind, capsys):
    expected = chunked_kind.compute(str(speech))
    out = tmp_path / "c.npy"
    args = [str(speech), "--features", "chunked-fbank", "--num-mel-bins", "30"]
    assert main([*args, "-o", str(out), "--plot", str(tmp_path / "c.png"), "-q"]) == 0
    assert np.array_equal(np.load(out), chunked_kind.compute(str(speech), num_mel_bins=30))
    for fmt in ("csv", "txt"):
        assert main([*args, "-o", str(tmp_path / f"c.{fmt}")]) == 2
        assert f"{fmt} holds a matrix" in capsys.readouterr().err
        assert not (tmp_path / f"c.{fmt}").exists()
    batch = ["batch", str(speech), "--features", "chunked-fbank", "--runner", "threads", "-j", "1"]
    assert main([*batch, "-o", str(tmp_path / "ark"), "--format", "ark"]) == 2
    assert "ark holds a matrix" in capsys.readouterr().err
    h5py = pytest.importorskip("h5py")
    assert main([*batch, "-o", str(tmp_path / "h5"), "--format", "h5", "-q"]) == 0
    with h5py.File(tmp_path / "h5" / "feats.h5", "r") as f:
        assert np.array_equal(f["speech"][()], expected)
    # Resume reads a 3-D output's shape back through the kind: whole, skipped.
    assert main([*batch, "-o", str(tmp_path / "npy"), "-q"]) == 0
    capsys.readouterr()
    assert main([*batch, "-o", str(tmp_path / "npy"), "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["skipped"] == 1
    assert np.array_equal(np.load(tmp_path / "npy" / "speech.chunked-fbank.npy"), expected)
