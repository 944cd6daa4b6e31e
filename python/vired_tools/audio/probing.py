"""What a source holds, before its samples are read: libsndfile's view of
it with the WAVE walk's and the containers' corrections, and the engine's own
reader for the files it takes."""

from __future__ import annotations

import os
import shlex
import stat
from dataclasses import dataclass
from typing import Optional, Tuple

# Neither ships type information; what they return is typed where it is used.
import soundfile  # type: ignore[import-untyped]

from vired_tools import _engine
from vired_tools.audio.containers import (
    _IEEE_FLOAT,
    _W64_FLOAT_SUBTYPES,
    _W64_RIFF,
    UNKNOWN_LENGTH,
    _aiff_declared,
    _container,
    _declared,
    _flac_stream_info,
    _rf64_declared,
    _w64_format,
    _W64Format,
    is_placeholder,
)
from vired_tools.audio.sources import Source, _Bounded, _open, _Opened
from vired_tools.audio.wave_header import (
    MAX_BITS,
    MIN_BITS,
    WaveHeader,
    format_name,
    is_wave,
    not_wave,
    read_header,
    unreadable,
    wide_blocks_error,
)
from vired_tools.errors import STDIN, AudioError, for_stdin
from vired_tools.options import check_sample_rate, flag

# Rates above this are refused unless asked for (allow_high_rate=True): no
# microphone or converter writes them, and a header that claims one is far
# more often damaged. The tables of an analysis grow with the rate (an
# 800 MHz header asks for a filter bank of gigabytes).
MAX_RATE = 1_000_000


@dataclass(frozen=True)
class AudioInfo:
    """What a source holds, before its samples are read."""

    # The path as given, '<stdin>' or the file object's name: for messages.
    name: str
    # e.g. "WAVE (PCM, 16-bit, mono, 16000 Hz)" or "FLAC (PCM_16, 2 channels, 44100 Hz)".
    format: str
    sample_rate: int
    channels: int
    # Samples per channel: what the header says the source holds (None when
    # it gives no length, as a FLAC stream written to a pipe); in what
    # ``read`` returns, the samples decoded.
    frames: Optional[int]
    # The header as the module's reader walks it, for a WAVE file whose header
    # that walk accepts; None otherwise.
    wave: Optional[WaveHeader]
    # The file's path, when the source is a regular file named by a path.
    path: Optional[str]
    # Samples per channel that the header declares, when it declares a
    # number: more than ``frames`` in a truncated file. None for no length or
    # a placeholder that a writer to a pipe puts there.
    declared: Optional[int] = None

    @property
    def module_reads_it(self) -> bool:
        """Whether ``vired.compute_from_file`` reads this source itself: a
        mono integer-PCM WAVE file named by a path that is valid UTF-8 (the
        module takes the path as UTF-8; a name of other bytes, kept by Python
        as surrogate escapes, cannot be handed over)."""
        if self.path is None or self.wave is None or not self.wave.module_reads_it:
            return False
        try:
            self.path.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return True


def _libsndfile_reason(e: BaseException) -> str:
    reason = getattr(e, "error_string", None)
    return str(reason if reason else e).rstrip(".")


def _refused(name: str, container: str, e: BaseException) -> AudioError:
    """A container that vired reads, in an encoding or a state that
    libsndfile does not decode; libsndfile's own reason is kept."""
    reason = _libsndfile_reason(e)
    if "unimplemented" in reason or "not supported" in reason.lower():
        what = f"an encoding of {container} that libsndfile does not decode ({reason})"
    else:
        what = f"{container}, but libsndfile cannot read it: {reason}"
    quoted = shlex.quote(name)
    return AudioError(
        f"{name}: {what}",
        [
            f"If another program plays it, convert it with: ffmpeg -i {quoted} "
            f"-c:a pcm_s16le out.wav"
        ],
    )


def _damaged_flac(name: str, e: BaseException) -> AudioError:
    return AudioError(
        f"{name}: damaged: it begins with FLAC's mark 'fLaC', but what follows is not "
        f"a valid FLAC stream (no STREAMINFO block; libsndfile: {_libsndfile_reason(e)})",
        ["If the file was cut or overwritten, take it again from its source."],
    )


def _open_w64_float(opened: _Opened, w64: _W64Format) -> "soundfile.SoundFile":
    subtype = _W64_FLOAT_SUBTYPES.get(w64.bits)
    if subtype is None or w64.channels == 0 or w64.sample_rate == 0:
        raise AudioError(
            f"{opened.name}: W64 (IEEE float, {w64.bits}-bit, {w64.channels} "
            f"channels, {w64.sample_rate} Hz): a float format that libsndfile "
            f"does not decode"
        )
    window = _Bounded(opened.stream, w64.data_start, w64.data_size)
    return soundfile.SoundFile(
        window,
        mode="r",
        format="RAW",
        subtype=subtype,
        samplerate=w64.sample_rate,
        channels=w64.channels,
        endian="LITTLE",
    )


def _layout(channels: int) -> str:
    return "mono" if channels == 1 else f"{channels} channels"


def check_rate(name: str, rate: int, allow_high_rate: bool = False) -> int:
    """``rate`` as a whole number of Hz; one above MAX_RATE only when
    ``allow_high_rate``."""
    rate = check_sample_rate(rate, name)
    if rate > MAX_RATE and not allow_high_rate:
        raise ValueError(
            f"{name}={int(rate)} Hz is above {MAX_RATE} Hz, far above any "
            f"recording's rate; give allow_high_rate=True if it is meant"
        )
    return int(rate)


def _check_file_rate(name: str, description: str, rate: int, allow_high_rate: bool) -> None:
    if rate > MAX_RATE and not allow_high_rate:
        raise AudioError(
            f"{name}: {description}: a sample rate of {rate} Hz, above "
            f"{MAX_RATE} Hz: most likely a damaged header",
            [
                "If the rate is meant, give allow_high_rate=True "
                "(on the command line: --allow-high-rate)."
            ],
        )


def _probe(
    opened: _Opened,
    allow_high_rate: bool = False,
) -> Tuple[AudioInfo, "soundfile.SoundFile"]:
    """The source's description and an open SoundFile over it, or the
    AudioError that says what was found and what to do."""
    try:
        return _probe_stream(opened, allow_high_rate)
    except AudioError as e:
        raise (for_stdin(e) if opened.name == STDIN else e) from None


def _probe_stream(
    opened: _Opened,
    allow_high_rate: bool,
) -> Tuple[AudioInfo, "soundfile.SoundFile"]:
    stream = opened.stream
    head = stream.read(64)
    stream.seek(0)
    wave: Optional[WaveHeader] = None
    strict_error: Optional[AudioError] = None
    if is_wave(head):
        try:
            wave = read_header(opened.name, stream)
        except AudioError as e:
            strict_error = e
        stream.seek(0)
        if wave is not None and wave.wide_blocks:
            raise wide_blocks_error(wave)
        if wave is not None and wave.is_pcm and not _readable_width(wave):
            if 1 <= wave.bits_per_sample < MIN_BITS and wave.channels > 1:
                per_byte = 8 // wave.bits_per_sample
                raise AudioError(
                    f"{opened.name}: {wave.describe()}: {wave.bits_per_sample}-bit samples "
                    f"packed {per_byte} to a byte (block size {wave.block_align} for "
                    f"{wave.channels} channels); vired reads samples of 1 to 7 bits only "
                    f"one to a byte, as 8-bit samples"
                )
            reason = unreadable(wave)
            if reason is not None:
                raise reason
    w64 = _w64_format(stream) if head.startswith(_W64_RIFF) else None
    description: Optional[str] = None
    try:
        if w64 is not None and w64.code == _IEEE_FLOAT:
            sound = _open_w64_float(opened, w64)
            description = (
                f"W64 (IEEE float, {w64.bits}-bit, {_layout(w64.channels)}, {w64.sample_rate} Hz)"
            )
        else:
            sound = soundfile.SoundFile(_Bounded(stream))
    except (soundfile.SoundFileError, RuntimeError, TypeError, ValueError) as e:
        container = _container(head)
        if container is None:
            raise not_wave(opened.name, head) from None
        if container != "WAVE":
            if w64 is not None:
                container = f"W64 ({format_name(w64.code)}, {w64.bits}-bit)"
            if container == "FLAC" and not _flac_stream_info(head):
                raise _damaged_flac(opened.name, e) from None
            raise _refused(opened.name, container, e) from None
        reason = strict_error or (unreadable(wave) if wave is not None else None)
        if reason is not None:
            raise reason from None
        raise AudioError(
            f"{opened.name}: {wave.describe() if wave else 'WAVE'}: "
            f"libsndfile cannot read it: {_libsndfile_reason(e)}"
        ) from None
    if w64 is not None and description is None and w64.code not in (1, 0xFFFE):
        if sound.subtype.startswith("PCM"):
            # An encoding that libsndfile's W64 reader would take for PCM.
            sound.close()
            raise AudioError(
                f"{opened.name}: W64 with {format_name(w64.code)}, an encoding "
                f"of W64 that libsndfile does not decode",
                [f"Convert it with: ffmpeg -i {shlex.quote(opened.name)} -c:a pcm_s16le out.wav"],
            )
    channels = sound.channels
    if description is None:
        description = (
            wave.describe()
            if wave is not None
            else f"{sound.format} ({sound.subtype}, {_layout(channels)}, {sound.samplerate} Hz)"
        )
    try:
        _check_file_rate(opened.name, description, sound.samplerate, allow_high_rate)
    except AudioError:
        sound.close()
        raise
    frames: Optional[int] = None if sound.frames == UNKNOWN_LENGTH else sound.frames
    # The count libsndfile gives for MP3 and Ogg is an estimate from the
    # stream's first frames, not a length the file declares.
    declared = None if sound.format in ("MP3", "OGG") else frames
    if wave is not None:
        block = wave.channels * wave.sample_bytes
        declared = None if is_placeholder(wave.data_size, block) else wave.declared_frames
    elif w64 is not None:
        declared = _declared(w64.data_size, w64.channels, w64.bits)
    elif head.startswith(b"RF64"):
        declared = _rf64_declared(stream) or declared
    elif _container(head) in ("AIFF", "AIFF-C"):
        # libsndfile counts the frames the file holds, not those its COMM
        # chunk declares: a cut AIFF would pass for a whole one.
        declared = _aiff_declared(stream) or declared
    info = AudioInfo(
        name=opened.name,
        format=description,
        sample_rate=sound.samplerate,
        channels=channels,
        frames=frames,
        wave=wave,
        path=opened.path,
        declared=declared,
    )
    return info, sound


def _readable_width(wave: WaveHeader) -> bool:
    """Integer PCM of a width that is read by its container: 8 to 32 bits,
    or fewer bits left-justified in 8-bit containers (scipy's 5-bit test
    file), which read as 8-bit samples give the same values at full scale."""
    if MIN_BITS <= wave.bits_per_sample <= MAX_BITS:
        return True
    return (
        1 <= wave.bits_per_sample < MIN_BITS
        and wave.channels > 0
        and wave.block_align == wave.channels
    )


def probe(source: Source, *, allow_high_rate: bool = False) -> AudioInfo:
    """What a recording holds, without reading its samples.

    Parameters
    ----------
    source : str, os.PathLike or binary file object
        A path, ``'-'`` for standard input (which is consumed), or a file
        object opened for reading bytes.
    allow_high_rate : bool, default False
        Accept a sample rate above 1 MHz (:data:`MAX_RATE`), refused
        otherwise as most likely a damaged header.

    Returns
    -------
    AudioInfo
        The format (as a phrase, e.g. ``"FLAC (PCM_16, 2 channels, 44100
        Hz)"``), ``sample_rate``, ``channels`` and ``frames`` (samples per
        channel; None when the header gives no length, as in a FLAC stream
        written to a pipe), and whether the module's own reader reads it.

    Raises
    ------
    AudioError
        A ``ValueError`` saying what was found and what to do, when the
        source cannot be read.

    Examples
    --------
    >>> from vired_tools import probe
    >>> info = probe("examples/speech.wav")
    >>> info.sample_rate, info.channels, info.frames, info.module_reads_it
    (16000, 1, 89000, True)
    """
    allow_high_rate = flag("allow_high_rate", allow_high_rate)
    with _open(source) as opened:
        info, sound = _probe(opened, allow_high_rate)
        sound.close()
    return info


def open_engine_wave(
    source: Source,
    allow_high_rate: bool = False,
) -> Optional[Tuple[AudioInfo, _engine.WaveFile]]:
    """A regular file that the engine's own reader takes (mono integer PCM
    WAVE, also WAVE_FORMAT_EXTENSIBLE), opened once by that reader: its description and the open file,
    which the caller closes. None for anything else (another format or
    encoding, several channels, standard input, a file object, a header the
    reader refuses): ``probe`` then describes it, or says why it cannot be
    read. Nothing here walks the header in Python."""
    if not isinstance(source, (str, os.PathLike)) or os.fsdecode(source) == "-":
        return None
    try:
        if not stat.S_ISREG(os.stat(source).st_mode):
            return None
        wave = _engine.WaveFile(source)
    except (OSError, ValueError):
        return None
    rate = wave.rate
    if rate == 0 or wave.float:
        # probe says what a rate of 0 Hz means; float samples, which may be
        # NaN or infinite, go where such samples are looked at.
        wave.close()
        return None
    name = os.fsdecode(source)
    kind = "WAVE_FORMAT_EXTENSIBLE, PCM" if wave.extensible else "PCM"
    description = f"WAVE ({kind}, {wave.bits}-bit, mono, {rate} Hz)"
    try:
        _check_file_rate(name, description, rate, allow_high_rate)
    except AudioError:
        wave.close()
        raise
    container = (wave.bits + 7) // 8
    # Writers to a pipe leave a placeholder for the length: that is no length.
    placeholder = is_placeholder(wave.declared_samples * container, container)
    info = AudioInfo(
        name=name,
        format=description,
        sample_rate=rate,
        channels=1,
        frames=wave.samples,
        wave=None,
        path=name,
        declared=None if placeholder else wave.declared_samples,
    )
    return info, wave
