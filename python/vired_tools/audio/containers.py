"""Containers told by their bytes: names for messages, and the lengths
headers declare where libsndfile does not say them (W64, RF64, AIFF), beside
the WAVE walk of ``wave_header``."""

from __future__ import annotations

import io
import struct
from dataclasses import dataclass
from typing import BinaryIO, Optional, Tuple

from vired_tools.audio.wave_header import is_wave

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
