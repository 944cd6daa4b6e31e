"""Kaldi archives and HDF5 read back bit for bit by kaldiio and h5py; files
in place only after a clean close; the manifest and wav.scp."""

import os
import sys

import numpy as np
import pytest

import vired
from vired_tools import (
    ArkWriter,
    H5Writer,
    ManifestRecord,
    MissingExtra,
    feature_key,
    feature_writer,
    postprocess,
    read_manifest,
    read_wav_scp,
)
from vired_tools.manifest import ManifestWriter
from vired_tools.options import resolve

kaldiio = pytest.importorskip("kaldiio")
h5py = pytest.importorskip("h5py")

RATE = 16000
PARAMS = resolve(RATE, window_shift=0.0101)


@pytest.fixture(scope="module")
def utterances():
    """Real engine results, as float64 and as float32 training features,
    under keys with folders; one has no frames."""
    rng = np.random.default_rng(3)
    mfccs = vired.compute_from_data(rng.standard_normal(8000), RATE, *PARAMS)[0]
    assert mfccs.shape == (49, 13)
    return {
        "spk1/utt1": mfccs,
        "spk1/deep/utt2": postprocess(mfccs, cmvn="mean", deltas=2, dtype="float32"),
        "utt3": mfccs[:0],
        "spk2/utt4": mfccs[::-1][:7],  # a strided view
    }


def write_all(writer, utterances):
    with writer:
        return {
            key: writer.write(key, features, sample_rate=RATE, params=PARAMS)
            for key, features in utterances.items()
        }


def only_files(folder):
    return sorted(os.listdir(folder))


def test_ark_round_trip(tmp_path, utterances):
    out = tmp_path / "feats"
    places = write_all(ArkWriter(out), utterances)
    assert only_files(out) == ["feats.ark", "feats.scp"]
    index = (out / "feats.scp").read_text().splitlines()
    # The index names the final archive, in the order written.
    assert index == [f"{key} {places[key]}" for key in utterances]
    assert all(
        place.startswith(f"{os.path.abspath(out / 'feats.ark')}:") for place in places.values()
    )
    loaded = kaldiio.load_scp(str(out / "feats.scp"))
    assert list(loaded) == list(utterances)
    for key, features in utterances.items():
        back = loaded[key]
        assert back.dtype == features.dtype and back.shape == features.shape
        assert back.tobytes() == np.ascontiguousarray(features).tobytes()


def test_ark_compressed_by_kaldis_default_method(tmp_path, utterances):
    # copy-feats --compress's automatic method: the speech-feature method
    # ("CM") for more than 8 rows, two bytes over the range ("CM2") for fewer.
    from vired_tools.writers import KALDI_COMPRESSION

    out = tmp_path / "feats"
    kept = {k: v for k, v in utterances.items() if v.shape[0]}
    places = write_all(ArkWriter(out, compression_method=KALDI_COMPRESSION), kept)
    loaded = kaldiio.load_scp(str(out / "feats.scp"))
    for key, features in kept.items():
        path, offset = places[key].rsplit(":", 1)
        with open(path, "rb") as f:
            f.seek(int(offset))
            token = f.read(6)[2:].split(b" ")[0]
        assert token == (b"CM" if features.shape[0] > 8 else b"CM2"), key
        back = loaded[key]
        assert back.dtype == np.float32 and back.shape == features.shape
        # Within a step of the coarsest code (8 bits over a column's range;
        # 16 bits over the matrix's), not equal.
        step = (features.max() - features.min()) / (63 if features.shape[0] > 8 else 65535)
        assert np.abs(back - features).max() <= step and not np.array_equal(back, features)


def test_h5_round_trip(tmp_path, utterances):
    out = tmp_path / "feats"
    places = write_all(H5Writer(out), utterances)
    assert only_files(out) == ["feats.h5"]
    assert places["spk1/deep/utt2"] == f"{os.path.abspath(out / 'feats.h5')}:/spk1/deep/utt2"
    with h5py.File(out / "feats.h5", "r") as f:
        assert sorted(f) == ["spk1", "spk2", "utt3"]
        assert isinstance(f["spk1/deep"], h5py.Group)
        for key, features in utterances.items():
            back = f[key][()]
            assert back.dtype == features.dtype and back.shape == features.shape
            assert back.tobytes() == np.ascontiguousarray(features).tobytes()
            attrs = dict(f[key].attrs)
            # 0.0101 s at 16 kHz is 161.6 samples: the engine steps 161.
            assert attrs.pop("frame_shift") == 161 / 16000
            assert attrs.pop("sample_rate") == RATE
            assert attrs == PARAMS._asdict()


def test_h5_extra_attributes(tmp_path, utterances):
    with H5Writer(tmp_path) as writer:
        writer.write("a", utterances["utt3"], attrs={"cmvn": "mean", "deltas": 2})
        with pytest.raises(ValueError, match="attribute"):
            writer.write("b", utterances["utt3"], attrs={"cmvn": None})
    with h5py.File(tmp_path / "feats.h5", "r") as f:
        assert dict(f["a"].attrs) == {"cmvn": "mean", "deltas": 2}
        assert "b" not in f


@pytest.mark.parametrize("make", [ArkWriter, H5Writer])
def test_nothing_in_place_until_a_clean_close(make, tmp_path, utterances):
    # An earlier run's files stay as they were when this one fails, and
    # nothing of the failed run is left behind.
    (tmp_path / "feats.ark").write_bytes(b"earlier")
    (tmp_path / "feats.scp").write_bytes(b"earlier")
    (tmp_path / "feats.h5").write_bytes(b"earlier")
    before = only_files(tmp_path)
    with pytest.raises(KeyboardInterrupt):
        with make(tmp_path) as writer:
            writer.write("spk1/utt1", utterances["spk1/utt1"])
            assert len(only_files(tmp_path)) > len(before)  # only temporary names
            raise KeyboardInterrupt
    assert only_files(tmp_path) == before
    assert all((tmp_path / name).read_bytes() == b"earlier" for name in before)
    with pytest.raises(ValueError, match="closed"):
        writer.write("spk1/utt2", utterances["spk1/utt1"])


@pytest.mark.parametrize("make", [ArkWriter, H5Writer])
def test_refused_keys_leave_the_writer_going(make, tmp_path, utterances):
    features = utterances["spk1/utt1"]
    refused = ["", "spk1/utt1", "bad\udcff"]
    refused += (
        ["a b", "tab\there", "new\nline"]
        if make is ArkWriter
        else ["spk1/utt1/more", "spk1", "/abs", "a//b", "a/./b", "../up", "trailing/"]
    )
    with make(tmp_path) as writer:
        writer.write("spk1/utt1", features)
        for key in refused:
            with pytest.raises(ValueError, match="key"):
                writer.write(key, features)
        with pytest.raises(ValueError, match="matrix"):
            writer.write("vector", features[0])
        with pytest.raises(ValueError, match="matrix"):
            writer.write("integers", features.astype(np.int32))
        writer.write("spk1/utt2", features)
    if make is ArkWriter:
        assert list(kaldiio.load_scp(str(tmp_path / "feats.scp"))) == ["spk1/utt1", "spk1/utt2"]
        with pytest.raises(ValueError, match="whitespace"):
            ArkWriter(tmp_path / "other").write("a b", features)
    else:
        with h5py.File(tmp_path / "feats.h5", "r") as f:
            assert list(f["spk1"]) == ["utt1", "utt2"]


def test_ark_refuses_a_folder_a_specifier_cannot_hold(tmp_path):
    with pytest.raises(ValueError, match="','"):
        ArkWriter(tmp_path / "a,b")
    assert not (tmp_path / "a,b").exists()


def test_ark_under_a_folder_named_like_a_command(tmp_path, monkeypatch, utterances):
    # A relative folder whose name starts with '|' is a folder: kaldiio would
    # run it as a command if it reached kaldiio as given, in the writer's
    # specifier or in the index.
    monkeypatch.chdir(tmp_path)
    with ArkWriter("|touch ran") as writer:
        writer.write("a", utterances["spk1/utt1"])
    assert only_files(tmp_path) == ["|touch ran"]
    loaded = kaldiio.load_scp(str(tmp_path / "|touch ran" / "feats.scp"))
    assert np.array_equal(loaded["a"], utterances["spk1/utt1"])


@pytest.mark.parametrize(
    "module, make, message",
    [
        ("kaldiio", ArkWriter, "writing Kaldi archives needs kaldiio: pip install 'vired[kaldi]'"),
        ("h5py", H5Writer, "writing HDF5 files needs h5py: pip install 'vired[hdf5]'"),
    ],
)
def test_a_missing_extra_is_named(module, make, message, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, module, None)  # import raises ImportError
    with pytest.raises(MissingExtra) as caught:
        make(tmp_path / "out")
    assert str(caught.value) == message and isinstance(caught.value, ImportError)
    assert not (tmp_path / "out").exists()


def test_feature_writer(tmp_path):
    assert isinstance(feature_writer("ark", tmp_path / "a"), ArkWriter)
    assert isinstance(feature_writer("h5", tmp_path / "h"), H5Writer)
    with pytest.raises(ValueError, match="'ark' or 'h5'"):
        feature_writer("npy", tmp_path)


@pytest.mark.parametrize(
    "relative, key",
    [
        ("spk1/utt1.wav", "spk1/utt1"),
        ("utt.FLAC", "utt"),
        ("a.b/c.d.wav", "a.b/c.d"),
        ("no_suffix", "no_suffix"),
        ("./x//y.wav", "x/y"),
    ],
)
def test_feature_key(relative, key):
    assert feature_key(relative) == key


def test_feature_key_refuses_absolute_paths():
    with pytest.raises(ValueError, match="relative"):
        feature_key("/corpus/a.wav")


# The manifest (the batch's own, vired_tools.manifest)


def records(out):
    return [
        ManifestRecord(
            input="/corpus/a.wav",
            key="a",
            output=f"{out}/feats.ark:4",
            status="done",
            frames=49,
            coefficients=39,
            duration=0.5,
            sample_rate=RATE,
            params=PARAMS._asdict(),
            size=100,
            mtime_ns=10**18 + 1,
            mtime=1e9,
            options={"deltas": 2},
        ),
        ManifestRecord(
            input="/corpus/caf\udce9.wav",
            key="caf\udce9",
            status="skipped",
            output=f"{out}/caf\udce9.mfcc.npy",
        ),  # a name that is not UTF-8
        ManifestRecord(
            input="/corpus/b.wav",
            key="b",
            output=f"{out}/feats.ark",
            status="failed",
            error="/corpus/b.wav: no 'fmt ' chunk found",
        ),
    ]


def test_manifest_round_trip(tmp_path):
    rows = records(tmp_path)
    manifest = tmp_path / "manifest.jsonl"
    temporary = tmp_path / ".manifest.jsonl.1.00000000.part"
    writer = ManifestWriter(manifest, temporary)
    for number, row in enumerate(rows, 1):
        writer.write(row)
        # Each row is on the disk as soon as it is written; the file is in
        # place only at the end.
        assert temporary.read_text().count("\n") == number and not manifest.exists()
    writer.close()
    assert not temporary.exists()
    assert manifest.read_bytes().isascii()
    back = read_manifest(manifest)
    assert list(back) == ["a", "caf\udce9", "b"]
    assert list(back.values()) == rows
    assert back["a"].params == PARAMS._asdict()
    assert read_manifest(tmp_path / "none.jsonl") == {}


@pytest.mark.parametrize(
    "line",
    [
        "not json",
        "[1, 2]",
        '{"status": "done"}',
        '{"input": "a.wav", "key": "a", "output": "o", "status": "finished"}',
        "",
        '{"input": "a.wav", "key": "a", "out',
    ],
)
def test_manifest_passes_over_lines_that_are_not_records(tmp_path, line):
    # A damaged manifest costs work (the inputs are done again), never a
    # wrong result; a later line for a key wins.
    first, second, _ = records(tmp_path)
    later = ManifestRecord(input=first.input, key="a", output="elsewhere", status="failed")
    manifest = tmp_path / "manifest.jsonl"
    manifest.write_text(f"{first.to_json()}\n{line}\n{second.to_json()}\n{later.to_json()}\n")
    assert list(read_manifest(manifest).values()) == [later, second]


# wav.scp


def test_wav_scp(tmp_path):
    scp = tmp_path / "wav.scp"
    scp.write_bytes(
        b"spk1/utt1 /corpus/a.wav\n"
        b"utt2\t  corpus/with space.wav  \r\n"
        b"  utt3 b.flac\n"
        b"utt4 caf\xe9.wav"
    )  # not UTF-8; no final newline
    assert read_wav_scp(scp) == {
        "spk1/utt1": "/corpus/a.wav",
        "utt2": "corpus/with space.wav",
        "utt3": "b.flac",
        "utt4": "caf\udce9.wav",
    }
    assert os.fsencode(read_wav_scp(scp)["utt4"]) == b"caf\xe9.wav"
    scp.write_bytes(b"")
    assert read_wav_scp(scp) == {}


@pytest.mark.parametrize(
    "line, message",
    [
        ("utt2 sph2pipe -f wav a.sph |", r"wav.scp:2: utt2 is read from a command .*'vired -'"),
        ("utt2 -", r"wav.scp:2: utt2 is read from standard input.*'vired -'"),
        ("utt2 feats.ark:1234", r"wav.scp:2: utt2 is an offset into an archive"),
        ("", r"wav.scp:2: blank line"),
        ("   ", r"wav.scp:2: blank line"),
        ("utt2", r"wav.scp:2: 'utt2' has no path"),
        ("utt1 c.wav", r"wav.scp:2: key 'utt1' is on line 1 already"),
    ],
)
def test_wav_scp_refusals(tmp_path, line, message):
    scp = tmp_path / "wav.scp"
    scp.write_text(f"utt1 a.wav\n{line}\nutt3 b.wav\n")
    with pytest.raises(ValueError, match=message):
        read_wav_scp(scp)


# A file per recording, through the library's one atomic write.

from vired_tools import writers  # noqa: E402

READERS = {
    "npy": np.load,
    "csv": lambda p: np.loadtxt(p, delimiter=",", ndmin=2),
    "txt": lambda p: np.loadtxt(p, ndmin=2),
}


def leftovers(folder):
    return [p.name for p in folder.rglob("*") if writers.TEMPORARY.fullmatch(p.name)]


@pytest.mark.parametrize("fmt", writers.FILE_FORMATS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_every_file_format_is_written_atomically_and_reads_back(tmp_path, utterances, fmt, dtype):
    features = utterances["spk1/utt1"].astype(dtype)
    path = tmp_path / f"utt1.{fmt}"
    made = writers.write_features(features, path)
    got = READERS[fmt](path)
    # Every value to the bit: 17 significant digits, 9 for float32.
    assert np.array_equal(got.astype(dtype), features)
    assert made.st_size == path.stat().st_size and not leftovers(tmp_path)
    check = writers.FORMATS[fmt].complete
    if check is not None:
        assert check(path, features.shape, features.dtype.str, made.st_size)
        assert not check(path, features.shape, features.dtype.str, made.st_size - 1)


@pytest.mark.parametrize("fmt", writers.FILE_FORMATS)
def test_a_failed_write_leaves_the_older_file_and_no_temporary(
    tmp_path, utterances, fmt, monkeypatch
):
    path = tmp_path / f"utt1.{fmt}"
    path.write_bytes(b"older")

    def full(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(writers.os, "fsync", full)
    with pytest.raises(OSError) as caught:
        writers.write_features(utterances["spk1/utt1"], path)
    assert caught.value.filename == str(path)
    assert path.read_bytes() == b"older" and not leftovers(tmp_path)


def test_formats_refuse_what_they_cannot_hold(tmp_path):
    chunks = np.zeros((2, 80, 30))
    writers.write_features(chunks, tmp_path / "c.npy")
    assert np.array_equal(np.load(tmp_path / "c.npy"), chunks)
    for fmt in ("csv", "txt"):
        with pytest.raises(ValueError, match=f"{fmt} holds a matrix.*; write npy or h5"):
            writers.write_features(chunks, tmp_path / f"c.{fmt}")
    with ArkWriter(tmp_path) as ark, pytest.raises(ValueError, match="ark holds a matrix"):
        ark.write("c", chunks)
    with H5Writer(tmp_path) as h5:
        h5.write("c", chunks)
    with h5py.File(tmp_path / "feats.h5", "r") as f:
        assert np.array_equal(f["c"][()], chunks)
    with pytest.raises(ValueError, match="cannot tell the format"):
        writers.write_features(chunks, tmp_path / "c.wav")
    with pytest.raises(ValueError, match="archive"):
        writers.write_features(chunks, tmp_path / "c.npy", "h5")
    assert not leftovers(tmp_path)
