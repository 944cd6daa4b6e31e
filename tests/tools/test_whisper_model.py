"""openai/whisper-tiny transcribes espeak-ng utterances to the same text
from vired's features as from the extractor's. Needs the `whisper` extra
(transformers, torch), espeak-ng and the model hub: marked `model`, and run
only when asked for (``pytest -m model``)."""

import numpy as np
import pytest
from whisper_audio import UTTERANCES, espeak

from vired_tools import whisper

pytestmark = pytest.mark.model

MODEL = "openai/whisper-tiny"


@pytest.fixture(scope="module")
def model(request):
    if "model" not in (request.config.getoption("-m") or ""):
        pytest.skip("a model test: run with -m model")
    transformers = pytest.importorskip("transformers")
    pytest.importorskip("torch")
    try:
        processor = transformers.WhisperProcessor.from_pretrained(MODEL)
        network = transformers.WhisperForConditionalGeneration.from_pretrained(MODEL)
    except OSError as error:  # no network, or the hub does not have it
        pytest.skip(f"{MODEL} cannot be loaded: {error}")
    return processor, network.eval()


def transcribe(model, features):
    import torch

    processor, network = model
    with torch.no_grad():
        ids = network.generate(
            torch.from_numpy(np.ascontiguousarray(features[np.newaxis])), language="en"
        )
    return processor.batch_decode(ids, skip_special_tokens=True)[0].strip()


@pytest.mark.parametrize(("voice", "text"), UTTERANCES)
def test_the_same_transcript_as_from_the_extractors_features(model, voice, text):
    processor, _ = model
    audio = espeak(voice, text)
    theirs = processor.feature_extractor(
        audio, sampling_rate=16000, return_tensors="np"
    ).input_features[0]
    ours = whisper.input_features(audio)
    expected = transcribe(model, theirs)
    assert expected  # the model heard something
    print(f"\n{voice}: {expected!r}")
    assert transcribe(model, ours) == expected
