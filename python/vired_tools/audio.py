"""Recordings in: every container and codec that libsndfile reads, as doubles.

Decoding is libsndfile's (through soundfile), resampling is soxr's; nothing
here decodes or resamples by itself. libsndfile's float64 decode of integer
PCM gives exactly the doubles the module's own reader gives (x / 2^(bits-1),
and (x - 128) / 128 for unsigned 8-bit samples), so a file read here and
handed to the module as an array yields the same bits as the module reading
the file itself.
"""

from __future__ import annotations

import io
import os
import shlex
import stat
import struct
import sys
from contextlib import contextmanager
from dataclasses import dataclass, replace
from typing import (
    TYPE_CHECKING,
    Any,
    BinaryIO,
    Collection,
    Iterator,
    List,
    Optional,
    Tuple,
    Union,
    cast,
)

import numpy as np

# Neither ships type information; what they return is typed where it is used.
import soundfile  # type: ignore[import-untyped]
import soxr  # type: ignore[import-untyped]

from vired_tools import _engine
from vired_tools.errors import STDIN, AudioError, ChannelError, for_stdin
from vired_tools.memory import ADDRESS_SPACE, DOUBLE, length_error, memory_bound
from vired_tools.options import check_sample_rate, flag, warn, whole_number
from vired_tools.wavefile import (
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

if TYPE_CHECKING:
    from numpy.typing import NDArray

# A path, '-' for standard input, or a binary file object.
Source = Union[str, "os.PathLike[str]", BinaryIO]

# soxr's "very high quality": 28-bit precision, linear phase, a pass band to
# 95% of the lower rate's Nyquist frequency. Its error stays below the
# resolution of any integer recording (24 bits and under), so resampling adds
# nothing a listener or a recogniser could tell from the source; the cost over
# "HQ" (20 bits, below 24-bit resolution) is small next to decoding.
RESAMPLE_QUALITY = "VHQ"

# Rates above this are refused unless asked for (allow_high_rate=True): no
# microphone or converter writes them, and a header that claims one is far
# more often damaged. The tables of an analysis grow with the rate (an
# 800 MHz header asks for a filter bank of gigabytes).
MAX_RATE = 1_000_000

# libsndfile's frame count for a stream whose header gives no length (a FLAC
# stream written to a pipe: its STREAMINFO says 0).
UNKNOWN_LENGTH = (1 << 63) - 1

# Data-chunk sizes that writers put in a WAVE header when they cannot go back
# to fix it (they write to a pipe): ffmpeg writes 0xFFFFFFFF, sox 0x7FFFF000.
# They mean "to the end of the file", not a length.
PLACEHOLDER_SIZES = (0xFFFFFFFF, 0x7FFFF000)


def is_placeholder(data_size: int, block: int) -> bool:
    """Whether a WAVE data size is a pipe writer's placeholder: one of
    PLACEHOLDER_SIZES, or one rounded down to whole blocks of ``block``
    bytes, as sox writes it (0x7FFFEFFF for 24-bit mono, 0x7FFFEFFC for
    16-bit samples in 3 channels)."""
    return any(
        data_size == size or (block > 0 and data_size == size // block * block)
        for size in PLACEHOLDER_SIZES
    )


# Samples beyond this magnitude (full scale is 1.0) overflow the power
# spectrum: their squares, summed over a window, pass the largest double.
HUGE_SAMPLE = 1e150
# Samples per sum of squares when a whole input is checked for them.
_SCAN_PIECE = 1 << 17

# Integer sample types and the factor that takes each to full scale 1.0, as
# libsndfile and the module's reader scale a file of that width; unsigned
# 8-bit samples are offset by 128 first.
_PCM_SCALES = {
    np.dtype(np.int8): 2.0**-7,
    np.dtype(np.uint8): 2.0**-7,
    np.dtype(np.int16): 2.0**-15,
    np.dtype(np.int32): 2.0**-31,
}

_FILE_KINDS = [
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
]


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


@dataclass(frozen=True)
class _Opened:
    name: str
    path: Optional[str]
    stream: BinaryIO


def _check_regular(path: str) -> None:
    """Refuse what is not a regular file before opening it: opening a FIFO
    blocks until a writer comes, and a device never ends."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise AudioError(f"{path}: no such file") from None
    except OSError as e:
        raise AudioError(f"{path}: cannot open: {e.strerror or e}") from None
    if stat.S_ISREG(mode):
        return
    kind = next((what for test, what in _FILE_KINDS if test(mode)), "not a regular file")
    hints = (
        []
        if stat.S_ISDIR(mode)
        else ["To read from a pipe or a device, give '-' and redirect it to standard input."]
    )
    raise AudioError(f"{path}: is {kind}, not an audio file", hints)


@contextmanager
def _open(source: Source) -> Iterator[_Opened]:
    """The source as a seekable binary stream (libsndfile must seek in some
    formats). Standard input and unseekable file objects are read whole into
    memory first."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fsdecode(source)
        if path == "-":
            yield _Opened(STDIN, None, io.BytesIO(sys.stdin.buffer.read()))
            return
        _check_regular(path)
        try:
            f = open(path, "rb")
        except OSError as e:
            raise AudioError(f"{path}: cannot open: {e.strerror or e}") from None
        with f:
            yield _Opened(path, path, f)
        return
    if not hasattr(source, "read"):
        hint = (
            ": for the bytes of an audio file, give io.BytesIO(data)"
            if isinstance(source, (bytes, bytearray, memoryview))
            else ""
        )
        raise TypeError(
            f"source must be a path, '-' or a binary file object, not {type(source).__name__}{hint}"
        )
    name = getattr(source, "name", None)
    label = name if isinstance(name, str) else "<file object>"
    if not isinstance(source.read(0), bytes):
        raise TypeError(f"{label}: a file object must be opened in binary mode ('rb')")
    try:
        seekable = source.seekable() and source.tell() == 0
    except (AttributeError, OSError, ValueError):
        seekable = False
    stream = source if seekable else io.BytesIO(source.read())
    yield _Opened(label, None, stream)


class _Bounded:
    """A window ``[start, start + size)`` of a seekable stream, as libsndfile
    sees a file: every seek lands inside it. A damaged header sends
    libsndfile to offsets up to 2^63; the stream would raise inside a
    callback that cannot report it (a traceback on standard error, and the
    seek taken as done). Clamped to the end, the seek finds no more data,
    which libsndfile reports as it reports any short file. The position is
    kept here: libsndfile asks for it after every read."""

    def __init__(self, stream: BinaryIO, start: int = 0, size: Optional[int] = None) -> None:
        self._stream = stream
        self._start = start
        end = stream.seek(0, io.SEEK_END)
        self._size = max(0, end - start) if size is None else max(0, min(size, end - start))
        stream.seek(start)
        self._position = 0

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = (
            0 if whence == io.SEEK_SET else self._position if whence == io.SEEK_CUR else self._size
        )
        self._position = min(max(base + offset, 0), self._size)
        self._stream.seek(self._start + self._position)
        return self._position

    def tell(self) -> int:
        return self._position

    def read(self, count: int = -1) -> bytes:
        left = self._size - self._position
        data = self._stream.read(left if count < 0 else max(0, min(count, left)))
        self._position += len(data)
        return data

    def readinto(self, buffer: Any) -> int:
        # Straight into libsndfile's buffer; a stream without readinto raises
        # AttributeError, on which soundfile falls back to read.
        view = memoryview(buffer).cast("B")
        left = self._size - self._position
        part = view[:left] if left < len(view) else view
        got = int(self._stream.readinto(part) or 0)  # type: ignore[attr-defined]
        self._position += got
        return got


# Containers by their first bytes, for messages about a file that libsndfile
# opens no decoder for: the container is named, so that a supported one is
# never called "not an audio file".
_W64_RIFF = b"riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00"


def _container(head: bytes) -> Optional[str]:
    if head.startswith(_W64_RIFF):
        return "W64"
    if is_wave(head):
        return "WAVE"
    if head.startswith(b"RF64"):
        return "RF64"
    if head.startswith(b"fLaC"):
        return "FLAC"
    if head.startswith(b"OggS"):
        for mark, codec in (
            (b"OpusHead", "Opus"),
            (b"\x01vorbis", "Vorbis"),
            (b"\x7fFLAC", "FLAC"),
        ):
            if mark in head:
                return f"Ogg {codec}"
        return "Ogg"
    if head.startswith(b"FORM") and head[8:12] in (b"AIFF", b"AIFC"):
        return "AIFF" if head[8:12] == b"AIFF" else "AIFF-C"
    if head.startswith(b"caff"):
        return "CAF"
    if head.startswith(b"ID3") or (len(head) > 1 and head[0] == 0xFF and head[1] & 0xE0 == 0xE0):
        return "MP3"
    return None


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


# ---- W64 with the format of WAVE_FORMAT_EXTENSIBLE ---------------------------
# libsndfile's W64 reader takes the bit depth of an EXTENSIBLE header for
# integer PCM whatever its sub-format says: ffmpeg's 32-bit float W64 is read
# as 32-bit integers (garbage), its 64-bit float W64 refused. Such a file is
# read here by its header: its data chunk is handed to libsndfile as raw
# little-endian floats, which libsndfile decodes.

_W64_FLOAT_SUBTYPES = {32: "FLOAT", 64: "DOUBLE"}
_IEEE_FLOAT = 3


@dataclass(frozen=True)
class _W64Format:
    format_tag: int
    sub_format: Optional[int]
    channels: int
    sample_rate: int
    bits: int
    data_start: int
    data_size: int

    @property
    def code(self) -> int:
        """The encoding: the sub-format of an EXTENSIBLE header."""
        if self.format_tag == 0xFFFE and self.sub_format is not None:
            return self.sub_format
        return self.format_tag


def _w64_format(stream: BinaryIO) -> Optional[_W64Format]:
    """The 'fmt ' and 'data' chunks of a W64 file (chunks of a 16-byte GUID,
    a 64-bit size that counts the 24-byte chunk header, 8-byte aligned);
    None when either is missing."""
    end = stream.seek(0, io.SEEK_END)
    position = 40
    fmt: Optional[bytes] = None
    data: Optional[Tuple[int, int]] = None
    while position + 24 <= end and (fmt is None or data is None):
        stream.seek(position)
        head = stream.read(24)
        size = struct.unpack_from("<Q", head, 16)[0]
        if head[:4] == b"fmt " and fmt is None:
            fmt = stream.read(min(max(size - 24, 0), 40))
        elif head[:4] == b"data" and data is None:
            data = (position + 24, max(size - 24, 0))
        if size < 24:
            break
        position += (size + 7) & ~7
    stream.seek(0)
    if fmt is None or data is None or len(fmt) < 16:
        return None
    tag, channels, rate = struct.unpack_from("<HHI", fmt, 0)
    bits = struct.unpack_from("<H", fmt, 14)[0]
    sub = struct.unpack_from("<H", fmt, 24)[0] if tag == 0xFFFE and len(fmt) >= 26 else None
    return _W64Format(tag, sub, channels, rate, bits, data[0], data[1])


def _declared(data_size: int, channels: int, bits: int) -> Optional[int]:
    block = channels * ((bits + 7) // 8)
    return data_size // block if block > 0 else None


def _rf64_declared(stream: BinaryIO) -> Optional[int]:
    """Samples per channel that an RF64 file's ds64 chunk declares (its
    64-bit data size over the block of the 'fmt ' chunk that follows)."""
    stream.seek(12)
    head = stream.read(8)
    if head[:4] != b"ds64":
        stream.seek(0)
        return None
    ds64 = stream.read(16)
    position = 20 + struct.unpack_from("<I", head, 4)[0]
    stream.seek(position)
    fmt = stream.read(24)
    stream.seek(0)
    if len(ds64) < 16 or len(fmt) < 24 or fmt[:4] != b"fmt ":
        return None
    channels = struct.unpack_from("<H", fmt, 10)[0]
    bits = struct.unpack_from("<H", fmt, 22)[0]
    return _declared(struct.unpack_from("<Q", ds64, 8)[0], channels, bits)


# AIFF-C compressions whose COMM chunk counts sample frames of plain PCM or
# float samples (those of codecs may count packets).
_AIFC_UNCOMPRESSED = (
    b"NONE",
    b"sowt",
    b"twos",
    b"raw ",
    b"fl32",
    b"FL32",
    b"fl64",
    b"FL64",
    b"in24",
    b"in32",
)


def _aiff_declared(stream: BinaryIO) -> Optional[int]:
    """Sample frames that an AIFF or AIFF-C file's COMM chunk declares (its
    big-endian chunks, each padded to an even size); None without one, or
    for a compression whose count is not of samples."""
    stream.seek(0)
    head = stream.read(12)
    aifc = head[8:12] == b"AIFC"
    end = stream.seek(0, io.SEEK_END)
    position = 12
    declared: Optional[int] = None
    while position + 8 <= end:
        stream.seek(position)
        chunk = stream.read(8)
        size = struct.unpack_from(">I", chunk, 4)[0]
        if chunk[:4] == b"COMM":
            comm = stream.read(min(size, 22))
            if len(comm) >= 18 and (not aifc or comm[18:22] in _AIFC_UNCOMPRESSED):
                declared = struct.unpack_from(">I", comm, 2)[0]
            break
        position += 8 + size + (size & 1)
    stream.seek(0)
    return declared


def _flac_stream_info(head: bytes) -> bool:
    """Whether the bytes after a 'fLaC' mark begin as every FLAC stream must:
    a STREAMINFO block (type 0) of 34 bytes, with block sizes of at least 16
    samples, the smaller first, and a sample rate."""
    if len(head) < 42:
        return False
    kind, length = head[4] & 0x7F, int.from_bytes(head[5:8], "big")
    smallest, largest = struct.unpack_from(">HH", head, 8)
    rate = (head[18] << 12) | (head[19] << 4) | (head[20] >> 4)
    return kind == 0 and length == 34 and 16 <= smallest <= largest and rate > 0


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


def check_channel(channel: Optional[int], mix: bool) -> Optional[int]:
    if channel is not None:
        if mix:
            raise ValueError("give channel or mix=True, not both")
        channel = whole_number("channel", channel, 0, what="a whole number")
    return channel


def pick_channel(
    frames: NDArray[np.float64], name: str, channel: Optional[int], mix: bool
) -> NDArray[np.float64]:
    """One C-contiguous channel out of ``frames`` (frames x channels): the
    only one, channel ``channel``, or the mix. The mix is the sum of the
    channels in channel order (0 + 1, then + 2, ...), divided by their count:
    the same doubles for the same samples on every road."""
    count = frames.shape[1]
    if count == 1 and (channel is None or channel == 0):
        return np.ascontiguousarray(frames.reshape(-1))
    if channel is not None:
        if channel >= count:
            have = "1 channel" if count == 1 else f"{count} channels"
            raise ChannelError(
                f"{name}: channel={channel}, but the source has {have} (counted from 0)", count
            )
        return np.ascontiguousarray(frames[:, channel])
    if mix:
        total = frames[:, 0].copy()
        for c in range(1, count):
            total += frames[:, c]
        total /= count
        return total
    raise ChannelError(
        f"{name}: {count} channels; vired analyses one",
        count,
        [f"Pick one with channel=N (0 to {count - 1}) or average them with mix=True."],
    )


# Buffer formats of bytes (struct's "B", "b" and "c"): a file's contents or
# raw data, never samples by themselves.
_BYTE_FORMATS = ("B", "b", "c")


def refuse_bytes(data: Any, name: str) -> None:
    """Refuse bytes-like data given as samples: ``bytes`` would be one string
    to NumPy, and a ``bytearray`` or ``memoryview`` of a file would be
    analysed as 8-bit PCM. A uint8 NumPy array stays 8-bit PCM."""
    if isinstance(data, memoryview):
        if data.format.lstrip("@=<>!") not in _BYTE_FORMATS:
            return
    elif not isinstance(data, (bytes, bytearray)):
        return
    raise TypeError(
        f"{name}: {type(data).__name__} of {len(data)} bytes, not samples: give "
        f"io.BytesIO(data) for the bytes of an audio file, or np.frombuffer(data, "
        f"dtype=...) for raw samples of a known type"
    )


def as_samples(
    array: Any,
    name: str = "the array",
    channel: Optional[int] = None,
    mix: bool = False,
    keep: Collection[np.dtype[Any]] = (),
) -> NDArray[Any]:
    """Samples given in memory, as the engine takes them.

    Parameters
    ----------
    array : array_like
        1-D samples, or frames x channels (as soundfile lays them out); an
        (n, 1) or (1, n) array is one channel. A list or tuple is numbers, taken as
        they are unless NumPy gives them a PCM type.
    name : str
        What messages call the samples.
    channel, mix
        Which channel of several, or their mean (as in ``load``).
    keep : collection of numpy.dtype
        Types returned as they are when 1-D and native (those the engine
        reads in place: float32, int16); everything else becomes float64.

    Returns
    -------
    numpy.ndarray
        C-contiguous and 1-D, at full scale 1.0 (or of a type in ``keep``).

    Notes
    -----
    Floating-point samples are taken as given (narrower floats widen
    exactly). Integer PCM is scaled exactly as a file of that width is read:
    int16 by 2**-15, int32 by 2**-31, int8 by 2**-7, uint8 as
    (x - 128) / 128 (each a power of two, so exact), and a file and its
    integer samples give the same bits. No warning is given for it.

    Raises
    ------
    TypeError
        Bytes-like data (``bytes``, ``bytearray``, a ``memoryview`` of
        bytes): ``io.BytesIO`` reads a file's bytes, ``np.frombuffer`` raw
        samples. A uint8 NumPy array is 8-bit PCM.
    ValueError
        Complex or boolean samples; integer types that are no PCM width
        (int64, uint16, ...) given as an array; more than two dimensions.
    ChannelError
        A 2-D array of more than one row and fewer rows than columns (it
        looks channels-first: pass ``array.T``), or several channels without
        ``channel`` or ``mix``. A ``(1, n)`` array is one channel
        (torchaudio's layout of a mono signal).

    Warns
    -----
    UserWarning
        Naming the first sample that is NaN, infinite or beyond 1e150,
        whose frames' coefficients would be NaN or infinite.
    """
    channel = check_channel(channel, mix)
    refuse_bytes(array, name)
    given_as_numbers = isinstance(array, (list, tuple))
    samples = np.asarray(array)
    kind = samples.dtype.kind
    if kind == "c":
        raise ValueError(
            f"{name}: complex samples ({samples.dtype}); vired analyses a real "
            f"signal: pass its real part (.real) if that is the signal"
        )
    if kind == "b":
        raise ValueError(f"{name}: boolean samples; give numbers at full scale 1.0")
    if kind in "iu":
        scale = _PCM_SCALES.get(samples.dtype)
        if scale is None and given_as_numbers:
            # Python ints: NumPy makes them int64, no PCM width.
            samples = samples.astype(np.float64)
        elif scale is None:
            raise ValueError(
                f"{name}: {samples.dtype} samples are no PCM width; give "
                f"int8, uint8, int16 or int32 PCM, or floats at full scale 1.0"
            )
        elif samples.dtype in keep and samples.ndim == 1 and samples.dtype.isnative:
            # The engine scales it as it reads it, by the same power of two.
            pass
        elif samples.dtype == np.uint8:
            # (x - 128) / 128: both steps exact in doubles.
            samples = (samples.astype(np.float64) - 128.0) * scale
        else:
            # A power of two: the product is exact.
            samples = samples.astype(np.float64) * scale
    elif kind == "f" and samples.dtype in keep and samples.ndim == 1 and samples.dtype.isnative:
        pass
    elif kind != "f":
        try:
            samples = samples.astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"{name}: samples must be numbers, not {samples.dtype}") from None
    if samples.ndim == 2 and samples.shape[0] == 1 and samples.shape[1] > 1:
        # torchaudio's layout of a mono signal: one channel, channels first.
        samples = samples[0]
    if samples.ndim == 2:
        rows, columns = samples.shape
        if 0 < rows < columns:
            raise ChannelError(
                f"{name}: shape {samples.shape} looks channels-first ({rows} channel"
                f"{'' if rows == 1 else 's'} of {columns} samples); vired takes frames x "
                f"channels",
                rows,
                [
                    f"Pass array.T with channel=N (0 to {rows - 1}) or mix=True"
                    + (", or array[0]." if rows == 1 else ".")
                ],
            )
        samples = pick_channel(samples.astype(np.float64, copy=False), name, channel, mix)
    elif samples.ndim != 1:
        raise ValueError(
            f"{name}: the samples must be 1-D (or frames x channels), not of shape {samples.shape}"
        )
    elif channel not in (None, 0):
        raise ValueError(f"channel={channel}, but a 1-D array has 1 channel (counted from 0)")
    if samples.dtype in keep and samples.ndim == 1 and samples.dtype.isnative:
        samples = np.ascontiguousarray(samples)
    else:
        samples = np.ascontiguousarray(samples, dtype=np.float64)
    if samples.dtype.kind == "f":
        warn_unusable(samples, name)
    return samples


def first_unusable(samples: NDArray[np.float64]) -> Optional[int]:
    """The index of the first sample that is NaN, infinite or beyond
    HUGE_SAMPLE; None when there is none."""
    if samples.size == 0:
        return None
    # One pass: the sum of squares is at most HUGE_SAMPLE^2 (1e300) only when
    # no sample is NaN, infinite or beyond HUGE_SAMPLE, since each square is
    # at most the sum (a float32 sum that overflows, or many large squares,
    # only send the samples to the exact look below). In pieces that BLAS
    # sums quickly.
    flat = samples.reshape(-1)
    total = 0.0
    for start in range(0, flat.size, _SCAN_PIECE):
        piece = flat[start : start + _SCAN_PIECE]
        total += float(np.vdot(piece, piece))
    if total <= HUGE_SAMPLE * HUGE_SAMPLE:
        return None
    bad = ~(np.abs(samples.astype(np.float64)) <= HUGE_SAMPLE).reshape(-1)
    return int(np.argmax(bad)) if bad.any() else None


def warn_unusable(samples: NDArray[np.float64], name: str) -> None:
    """Warn, at the user's line, when samples would make NaN or infinite
    coefficients."""
    index = first_unusable(samples)
    if index is None:
        return
    value = samples.reshape(-1)[index]
    what = "NaN" if np.isnan(value) else "infinite" if np.isinf(value) else f"{value:g}"
    warn(
        f"{name}: sample {index} is {what}: the MFCCs of the frames that hold "
        f"it will be NaN or infinite"
    )


def resample(
    samples: NDArray[np.float64], sample_rate: int, rate: Optional[int]
) -> Tuple[NDArray[np.float64], int]:
    """``samples`` at ``rate`` Hz (soxr, RESAMPLE_QUALITY); unchanged when
    ``rate`` is None or the rate they already have."""
    if rate is None or rate == sample_rate:
        return samples, sample_rate
    if samples.size == 0:
        return samples, rate
    out = soxr.resample(samples, sample_rate, rate, quality=RESAMPLE_QUALITY)
    return np.ascontiguousarray(out, dtype=np.float64), rate


def _check_claim(info: AudioInfo, rate: Optional[int]) -> None:
    """Refuse before decoding a source whose header claims more samples
    than memory holds (a damaged FLAC or MP3 header claims billions)."""
    if info.frames is None:
        return
    # Where the system does not say what is free, a claim past any address
    # space is still refused.
    bound = memory_bound()
    if bound is None:
        bound = ADDRESS_SPACE
    held = info.frames * info.channels + (info.frames if info.channels > 1 else 0)
    if rate is not None and rate != info.sample_rate:
        held += -(-info.frames * rate // info.sample_rate)
    if held * DOUBLE > bound:
        raise length_error(
            info.name,
            info.frames,
            info.sample_rate,
            held * DOUBLE,
            bound,
            " (as its header claims)",
        )


def _read_to_end(sound: "soundfile.SoundFile", info: AudioInfo) -> NDArray[np.float64]:
    """All the frames of a source whose header gives no length, block by
    block, refused once they pass the memory bound."""
    # soundfile seeks to where each read ended when libsndfile calls the file
    # seekable; in a FLAC stream without a length that seek fails at the end
    # (and at 0 in an empty one), losing the last block. Read as a stream,
    # the decoder just runs on.
    sound._info.seekable = 0
    bound = memory_bound()
    blocks: List[NDArray[np.float64]] = []
    total = 0
    block = 1 << 14
    while True:
        got = cast("NDArray[np.float64]", sound.read(block, dtype="float64", always_2d=True))
        if got.shape[0]:
            blocks.append(got)
            total += got.shape[0]
        # The blocks and their concatenation are held at once.
        if bound is not None and 2 * total * info.channels * DOUBLE > bound:
            raise length_error(
                info.name,
                None,
                info.sample_rate,
                2 * total * info.channels * DOUBLE,
                bound,
                f", and its samples pass the memory for them after {total}",
            )
        if got.shape[0] < block:
            break
        block = min(block * 2, 1 << 20)
    if not blocks:
        return np.empty((0, info.channels))
    return np.concatenate(blocks) if len(blocks) > 1 else blocks[0]


def _decode(sound: "soundfile.SoundFile", info: AudioInfo) -> NDArray[np.float64]:
    """All the frames, as ``soundfile.read`` decodes them."""
    if info.frames is None:
        return _read_to_end(sound, info)
    if sound.seekable():
        # soundfile.read seeks to the start first, and libsndfile's MP3
        # decode of MPEG-2 and 2.5 differs in its last bits when it does.
        sound.seek(0)
    # An unseekable decoder (GSM 6.10 in WAVE, XI) needs the count.
    return cast("NDArray[np.float64]", sound.read(info.frames, dtype="float64", always_2d=True))


def read(
    source: Source,
    channel: Optional[int],
    mix: bool,
    rate: Optional[int],
    allow_high_rate: bool = False,
) -> Tuple[NDArray[np.float64], int, AudioInfo]:
    """The samples, their rate and the source's description; the
    description's ``frames`` are the samples decoded."""
    channel = check_channel(channel, mix)
    if rate is not None:
        rate = check_rate("rate", rate, allow_high_rate)
    with _open(source) as opened:
        info, sound = _probe(opened, allow_high_rate)
        with sound:
            if info.channels > 1 and channel is None and not mix:
                # Refused before the samples are decoded.
                pick_channel(np.empty((0, info.channels)), info.name, None, False)
            _check_claim(info, rate)
            try:
                frames = _decode(sound, info)
            except (soundfile.SoundFileError, RuntimeError, ValueError, MemoryError) as e:
                reason = "not enough memory" if isinstance(e, MemoryError) else e
                raise AudioError(
                    f"{info.name}: {info.format}: libsndfile failed while "
                    f"reading the samples: {reason}"
                ) from None
    samples = pick_channel(frames, info.name, channel, mix)
    warn_unusable(samples, info.name)
    samples, sample_rate = resample(samples, info.sample_rate, rate)
    return samples, sample_rate, replace(info, frames=frames.shape[0])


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


def warn_truncated(info: AudioInfo, present: int, verb: str) -> None:
    """Warn, at the user's line, of a header that declares more samples than
    the source holds (``present`` of them per channel, counted at the
    source's own rate, as the header counts them)."""
    declared = info.declared
    if declared is not None and declared > present:
        warn(f"{info.name}: truncated: {present} of {declared} samples {verb}")


def load(
    source: Source,
    *,
    rate: Optional[int] = None,
    channel: Optional[int] = None,
    mix: bool = False,
    allow_high_rate: bool = False,
) -> Tuple[NDArray[np.float64], int]:
    """Read a recording into doubles at full scale 1.0.

    The format is told by the content, never by the name: WAVE (PCM, float,
    A-law, mu-law, ADPCM, GSM 6.10, EXTENSIBLE), RF64, W64, FLAC (also a
    stream without a length), Ogg Vorbis, Opus, MP3, AIFF, CAF and the rest
    libsndfile reads. The samples are those of ``soundfile.read``; integer
    PCM gives exactly the doubles the module's own reader gives.

    Parameters
    ----------
    source : str, os.PathLike or binary file object
        A path, ``'-'`` for standard input (read whole into memory, since
        libsndfile must seek in some formats), or a file object opened for
        reading bytes.
    rate : int, optional
        Resample to this rate in Hz with soxr at its "VHQ" quality
        (:data:`RESAMPLE_QUALITY`); a rate equal to the recording's leaves it
        untouched.
    channel : int, optional
        The channel to take from a recording of several, counted from 0.
    mix : bool, optional
        Take the mean of the channels instead: their sum in channel order
        divided by their count.
    allow_high_rate : bool, default False
        Accept a rate above 1 MHz (:data:`MAX_RATE`), in the file or as
        ``rate``; refused otherwise as most likely a damaged header.

    Returns
    -------
    samples : numpy.ndarray
        A C-contiguous 1-D float64 array.
    sample_rate : int
        Its rate in Hz.

    Raises
    ------
    AudioError
        A ``ValueError`` saying what was found and what to do, when the
        source cannot be read, or when its header claims more samples than
        memory holds (a ``MemoryPlanError``).
    ChannelError
        A ``ValueError`` when a recording of several channels is given
        without ``channel`` or ``mix``, or ``channel`` is not one of its.

    Warns
    -----
    UserWarning
        When the header declares more samples than the file holds (a
        writer's placeholder for "unknown" is no declaration), and when a
        sample is NaN, infinite or beyond 1e150.

    Examples
    --------
    >>> from vired_tools import load
    >>> samples, rate = load("examples/speech.wav")
    >>> samples.shape, samples.dtype, rate
    ((89000,), dtype('float64'), 16000)
    >>> samples, rate = load("examples/speech.wav", rate=8000)
    >>> samples.shape, rate
    ((44500,), 8000)
    """
    mix = flag("mix", mix)
    allow_high_rate = flag("allow_high_rate", allow_high_rate)
    samples, sample_rate, info = read(source, channel, mix, rate, allow_high_rate)
    assert info.frames is not None
    warn_truncated(info, info.frames, "read")
    return samples, sample_rate
