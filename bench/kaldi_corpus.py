"""A small speech corpus for the Kaldi agreement measurements, made with
espeak-ng (``apt-get install espeak-ng``): six voices (English, US English
with a female variant, German, French, Spanish, Hindi), two sentences each,
resampled with soxr (VHQ) from espeak-ng's 22.05 kHz to 8, 16 and 44.1 kHz,
clean and with white noise 20 dB below the speech (a seeded generator), at
Kaldi's integer scale (rounded and clipped as 16-bit recordings hold them).
72 recordings of 1.5 to 4 s, with espeak-ng's silences between words, the
quiet cells where float32 spectra lose digits.

    python3 bench/kaldi_corpus.py OUTDIR       # writes OUTDIR/*.wav, 16-bit

``corpus()`` gives the same recordings in memory, to bench/kaldi_agreement.py.
"""

from __future__ import annotations

import argparse
import io
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Iterator, NamedTuple

import numpy as np
import soundfile
import soxr

VOICES = ["en", "en-us+f3", "de", "fr", "es", "hi"]
SENTENCES = {
    "en": [
        "The birch canoe slid on the smooth planks.",
        "Glue the sheet to the dark blue background.",
    ],
    "de": ["Der Hund lief schnell über die Wiese.", "Heute scheint die Sonne auf das alte Haus."],
    "fr": ["Le petit chat dort sur la chaise.", "Nous partirons demain matin vers la mer."],
    "es": ["El perro corre por el parque verde.", "Mañana vamos a la playa con mis amigos."],
    "hi": ["यह एक छोटा सा वाक्य है।", "आज मौसम बहुत अच्छा है।"],
}
RATES = (8000, 16000, 44100)
SNR_DB = 20.0


class Recording(NamedTuple):
    name: str
    rate: int
    noisy: bool
    samples: np.ndarray  # float64 integer values, 16-bit range


def _speak(voice: str, text: str) -> "tuple[np.ndarray, int]":
    wav = subprocess.run(
        ["espeak-ng", "-v", voice, "--stdout", text], check=True, capture_output=True
    ).stdout
    samples, rate = soundfile.read(io.BytesIO(wav), dtype="float64")
    return samples, rate


def corpus(seed: int = 29) -> Iterator[Recording]:
    if shutil.which("espeak-ng") is None:
        raise SystemExit("espeak-ng is not installed: apt-get install -y espeak-ng")
    rng = np.random.default_rng(seed)
    for voice in VOICES:
        language = voice.split("-")[0].split("+")[0]
        for number, text in enumerate(SENTENCES[language]):
            clean, rate = _speak(voice, text)
            for target in RATES:
                x = soxr.resample(clean, rate, target, quality="VHQ") * 32768.0
                power = np.mean(x * x)
                noise = rng.normal(0.0, np.sqrt(power / 10 ** (SNR_DB / 10)), x.shape)
                for noisy, y in ((False, x), (True, x + noise)):
                    samples = np.clip(np.round(y), -32768, 32767)
                    tag = "noisy" if noisy else "clean"
                    yield Recording(f"{voice}-{number}-{target}-{tag}", target, noisy, samples)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir", type=Path)
    args = parser.parse_args()
    args.outdir.mkdir(parents=True, exist_ok=True)
    count = 0
    for rec in corpus():
        data = rec.samples.astype(np.int16)
        soundfile.write(args.outdir / f"{rec.name}.wav", data, rec.rate, subtype="PCM_16")
        count += 1
    print(f"{count} recordings in {args.outdir}", file=sys.stderr)


if __name__ == "__main__":
    main()
