"""Recordings in: every container and codec that libsndfile reads, as doubles.

Decoding is libsndfile's (through soundfile), resampling is soxr's; nothing
here decodes or resamples by itself. libsndfile's float64 decode of integer
PCM gives exactly the doubles the module's own reader gives (x / 2^(bits-1),
and (x - 128) / 128 for unsigned 8-bit samples), so a file read here and
handed to the module as an array yields the same bits as the module reading
the file itself.

One module per concern, each importing only those before it:

- ``sources``: a path, ``'-'`` or a file object, opened as a seekable stream;
- ``wave_header`` and ``containers``: the WAVE walk as the engine's reader
  walks it, and what other containers' bytes say;
- ``probing``: what a source holds (``probe``, ``AudioInfo``), and the
  engine's own reader for the files it takes (``open_engine_wave``);
- ``samples``: samples in memory as the engine takes them (``take_samples``,
  the one intake of every compute and stream);
- ``resampling`` (soxr) and ``reading`` (``load``, ``read``).
"""

from vired_tools.audio.containers import PLACEHOLDER_SIZES, UNKNOWN_LENGTH, is_placeholder
from vired_tools.audio.probing import (
    MAX_RATE,
    AudioInfo,
    check_rate,
    open_engine_wave,
    probe,
)
from vired_tools.audio.reading import load, read, warn_truncated
from vired_tools.audio.resampling import RESAMPLE_QUALITY, resample
from vired_tools.audio.samples import (
    HUGE_SAMPLE,
    IN_PLACE,
    as_samples,
    check_channel,
    first_unusable,
    pick_channel,
    refuse_bytes,
    take_samples,
    warn_unusable,
)
from vired_tools.audio.sources import Source

__all__ = [
    "HUGE_SAMPLE",
    "IN_PLACE",
    "MAX_RATE",
    "PLACEHOLDER_SIZES",
    "RESAMPLE_QUALITY",
    "UNKNOWN_LENGTH",
    "AudioInfo",
    "Source",
    "as_samples",
    "check_channel",
    "check_rate",
    "first_unusable",
    "is_placeholder",
    "load",
    "open_engine_wave",
    "pick_channel",
    "probe",
    "read",
    "refuse_bytes",
    "resample",
    "take_samples",
    "warn_truncated",
    "warn_unusable",
]
