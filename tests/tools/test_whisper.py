"""vired_tools.whisper: Whisper's log-mel input features. Against
transformers' WhisperFeatureExtractor (skipped without it), on speech and on
the signals at the edges of its padding and cutting; chunks as the pieces'
own features; threads; refusals."""

import threading

import numpy as np
import pytest
from whisper_audio import UTTERANCES, espeak, recording

from vired_tools import whisper

CHUNK = 480000


def extractor(n_mels):
    transformers = pytest.importorskip("transformers")
    return transformers.WhisperFeatureExtractor(feature_size=n_mels)


def numpy_path(fe, audio):
    """The extractor's NumPy computation over the audio padded or cut as its
    __call__ pads and cuts it (which takes the torch path when torch is
    installed)."""
    audio = np.asarray(audio, dtype=np.float32)[:CHUNK]
    padded = np.pad(audio, (0, CHUNK - audio.shape[0]))
    return fe._np_extract_fbank_features(padded[np.newaxis], "cpu")[0].astype(np.float32)


SIGNALS = {
    "espeak": lambda: espeak(*UTTERANCES[0]),
    "recording": recording,
    # Longer than 30 s (cut), exactly 30 s (no zeros: the right edge reflects
    # speech), one sample, and a loud one (the floor 8 below the top matters).
    "cut": lambda: np.tile(recording(), 40)[: CHUNK + 12345],
    "exact": lambda: np.resize(recording(), CHUNK),
    "one sample": lambda: np.array([0.25]),
    "loud": lambda: 100.0 * recording(),
}


# The extractor rounds the spectrum to complex64 and its logs to float32; the
# engine computes in float64 and rounds once, so the two differ by a few
# float32 units in the last place of values of magnitude about 1.
NUMPY_TOLERANCE = 2e-6
# The aim against the extractor's torch path (float32 throughout).
AIM = 1e-4


@pytest.mark.parametrize("n_mels", [80, 128])
@pytest.mark.parametrize("signal", sorted(SIGNALS))
def test_agrees_with_the_extractors_numpy_path(signal, n_mels):
    fe = extractor(n_mels)
    audio = SIGNALS[signal]()
    got = whisper.input_features(audio, n_mels=n_mels)
    assert got.shape == (n_mels, 3000) and got.dtype == np.float32
    assert np.abs(got - numpy_path(fe, audio)).max() <= NUMPY_TOLERANCE


@pytest.mark.parametrize("n_mels", [80, 128])
def test_agrees_with_the_extractors_call(n_mels):
    fe = extractor(n_mels)
    for voice, text in UTTERANCES:
        audio = espeak(voice, text)
        expected = fe(audio, sampling_rate=16000, return_tensors="np").input_features[0]
        assert np.abs(whisper.input_features(audio, n_mels=n_mels) - expected).max() <= AIM


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_a_sample_that_is_not_finite_spoils_the_chunk_as_in_the_extractor(value):
    fe = extractor(80)
    audio = recording()
    audio[1000] = value
    got = whisper.input_features(audio)
    expected = numpy_path(fe, audio)
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    assert np.isnan(got).all()


def test_sample_types_are_rounded_to_float32_first():
    audio = recording()
    reference = whisper.input_features(audio.astype(np.float32))
    assert np.array_equal(whisper.input_features(audio), reference)
    assert np.array_equal(whisper.input_features(list(audio)), reference)
    assert np.array_equal(whisper.input_features(audio[np.newaxis]), reference)
    strided = np.repeat(audio, 2)[::2]
    assert np.array_equal(whisper.input_features(strided), reference)


@pytest.mark.parametrize("extra", [0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK + 7])
def test_chunks_are_the_pieces_own_features(extra):
    audio = np.resize(recording(), 0 if extra == 0 else extra).astype(np.float32)
    audio *= np.linspace(0.1, 2.0, audio.shape[0], dtype=np.float32)
    got = whisper.chunks(audio)
    count = -(-audio.shape[0] // CHUNK)
    assert got.shape == (count, 80, 3000) and got.dtype == np.float32
    for c in range(count):
        piece = audio[c * CHUNK : (c + 1) * CHUNK]
        assert np.array_equal(got[c], whisper.input_features(piece))


def test_a_file_is_read_at_16_khz(speech):
    assert np.array_equal(whisper.input_features(str(speech)), whisper.input_features(recording()))


@pytest.mark.parametrize(
    ("arguments", "error", "words"),
    [
        ({"sample_rate": 8000}, ValueError, "sample_rate"),
        ({"sample_rate": True}, ValueError, "sample_rate"),
        ({"n_mels": 0}, ValueError, "n_mels"),
        ({"n_mels": 513}, ValueError, "n_mels"),
        ({"n_mels": 80.0}, TypeError, "n_mels"),
        ({"n_mels": True}, TypeError, "n_mels"),
    ],
)
def test_refusals_name_the_argument(arguments, error, words):
    with pytest.raises(error, match=words):
        whisper.input_features(np.zeros(100), **arguments)


def test_refused_samples():
    # The words of every kind's intake.
    with pytest.raises(ValueError, match="channels-first"):
        whisper.input_features(np.zeros((2, 100)))
    with pytest.raises(ValueError, match="1-D"):
        whisper.input_features(np.zeros((3, 4, 5)))
    with pytest.raises(ValueError, match="real signal"):
        whisper.input_features(np.zeros(100, dtype=complex))
    with pytest.raises(TypeError):
        whisper.input_features(b"\x00\x01")


def test_numpy_integers_are_counts():
    audio = recording()
    assert np.array_equal(
        whisper.input_features(audio, n_mels=np.int64(128)),
        whisper.input_features(audio, n_mels=128),
    )


def test_threads_building_and_sharing_plans_give_the_serial_results():
    # Filter counts no other test takes, so that the threads build their
    # plans at once (the engine keeps one per count) and share them.
    audio = recording().astype(np.float32)
    counts = [37, 41, 64, 100] * 3
    results = [None] * len(counts)

    def run(i):
        results[i] = whisper.input_features(audio, n_mels=counts[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(counts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for n_mels, got in zip(counts, results):
        assert np.array_equal(got, whisper.input_features(audio, n_mels=n_mels))


def test_the_engine_writes_into_out_and_refuses_what_cannot_hold_it():
    from vired_tools import _engine

    x = (np.random.default_rng(3).standard_normal(20000) * 0.1).astype(np.float32)
    whole = _engine.whisper_log_mel(x, 80, 1)
    assert whole.dtype == np.float32 and whole.shape == (1, 80, 3000)
    out = np.empty((1, 80, 3000), np.float32)
    assert _engine.whisper_log_mel(x, 80, 1, out=out) is out
    assert np.array_equal(out.view(np.uint32), whole.view(np.uint32))
    for wrong in (np.empty((1, 80, 3000)), np.empty((1, 80, 2999), np.float32), out[:, :, ::2]):
        with pytest.raises(ValueError, match="float32 buffer of 1 x 80 x 3000"):
            _engine.whisper_log_mel(x, 80, 1, out=wrong)
    with pytest.raises(TypeError, match="float32 samples are needed"):
        _engine.whisper_log_mel(x.astype(np.float64), 80, 1)
