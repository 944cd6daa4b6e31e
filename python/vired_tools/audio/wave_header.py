"""What a WAVE file's header says, read the way the module's reader reads it.

The module's own reader takes mono integer PCM only and, by design, does not
say why it refuses a file. This module walks the header as that reader walks
it, so that ``vired_tools`` knows which files the module reads itself (the
file road) and can say what is wrong with a file that neither the module nor
libsndfile reads.
"""

from __future__ import annotations

import shlex
import struct
from dataclasses import dataclass
from typing import BinaryIO, Optional, Tuple

from vired_tools.errors import AudioError

WAVE_FORMAT_PCM = 1
WAVE_FORMAT_EXTENSIBLE = 0xFFFE

# The SubFormat GUID of WAVE_FORMAT_EXTENSIBLE is a 16-bit format code followed
# by these 14 bytes, as the GUIDs are laid out in the file.
_SUBFORMAT_TAIL = bytes.fromhex("000000001000800000aa00389b71")

_FORMAT_NAMES = {
    0x0001: "PCM",
    0x0002: "Microsoft ADPCM",
    0x0003: "IEEE float",
    0x0006: "A-law",
    0x0007: "mu-law",
    0x0011: "IMA ADPCM",
    0x0031: "GSM 6.10",
    0x0050: "MPEG",
    0x0055: "MPEG layer 3",
    0xFFFE: "WAVE_FORMAT_EXTENSIBLE",
}

MIN_BITS = 8
MAX_BITS = 32


def format_name(tag: int) -> str:
    name = _FORMAT_NAMES.get(tag)
    return f"format {tag} ({name})" if name else f"format {tag}"


def _show(mark: bytes) -> str:
    """A four-byte mark as the user would recognise it."""
    if all(32 <= c < 127 for c in mark):
        return repr(mark.decode("ascii"))
    return f"the bytes {mark.hex(' ')}"


def _u16(b: bytes, at: int) -> int:
    value: int = struct.unpack_from("<H", b, at)[0]
    return value


def _u32(b: bytes, at: int) -> int:
    value: int = struct.unpack_from("<I", b, at)[0]
    return value


@dataclass(frozen=True)
class WaveHeader:
    """The fields of a WAVE header that decide whether and how it is read."""

    name: str
    file_size: int
    format_tag: int
    # Format code of an EXTENSIBLE file's SubFormat GUID; None for other files
    # and for a GUID that is not one of the standard format GUIDs.
    sub_format: Optional[int]
    channels: int
    sample_rate: int
    block_align: int
    bits_per_sample: int
    valid_bits: Optional[int]
    data_start: int
    data_size: int

    @property
    def extensible(self) -> bool:
        return self.format_tag == WAVE_FORMAT_EXTENSIBLE

    @property
    def is_pcm(self) -> bool:
        if self.extensible:
            return self.sub_format == WAVE_FORMAT_PCM
        return self.format_tag == WAVE_FORMAT_PCM

    @property
    def sample_bytes(self) -> int:
        """Bytes per sample of one channel: widths that are not whole bytes
        are stored in the next whole number of bytes."""
        return (self.bits_per_sample + 7) // 8

    @property
    def declared_frames(self) -> int:
        """Samples per channel that the data chunk's size declares."""
        return self.data_size // max(1, self.channels * self.sample_bytes)

    @property
    def frames(self) -> int:
        """Samples per channel actually present: a data chunk that claims more
        bytes than the file holds counts only what is there."""
        present = min(self.data_size, max(0, self.file_size - self.data_start))
        return present // max(1, self.channels * self.sample_bytes)

    @property
    def wide_blocks(self) -> bool:
        """Integer PCM whose blocks are wider than its samples, e.g. 24 valid
        bits in 4-byte containers (``arecord -f S24_LE``): the samples are not
        where a reader that goes by the bit depth looks for them."""
        return (
            self.format_tag == WAVE_FORMAT_PCM
            and self.channels > 0
            and self.block_align > self.channels * self.sample_bytes
        )

    @property
    def module_reads_it(self) -> bool:
        """Whether the module's own file entry reads this file as it is meant."""
        return (
            self.format_tag == WAVE_FORMAT_PCM
            and self.channels == 1
            and MIN_BITS <= self.bits_per_sample <= MAX_BITS
            and self.sample_rate > 0
            and not self.wide_blocks
        )

    def describe(self) -> str:
        if self.extensible:
            kind = (
                "WAVE_FORMAT_EXTENSIBLE, PCM"
                if self.is_pcm
                else "WAVE_FORMAT_EXTENSIBLE, " + _sub_format_name(self.sub_format)
            )
        elif self.is_pcm:
            kind = "PCM"
        else:
            kind = format_name(self.format_tag)
        channels = "mono" if self.channels == 1 else f"{self.channels} channels"
        return f"WAVE ({kind}, {self.bits_per_sample}-bit, {channels}, {self.sample_rate} Hz)"


def _sub_format_name(code: Optional[int]) -> str:
    return (
        "a sub-format that is not a standard one"
        if code is None
        else f"the sub-format {format_name(code)}"
    )


def is_wave(head: bytes) -> bool:
    return len(head) >= 12 and head[:4] == b"RIFF" and head[8:12] == b"WAVE"


def _find_chunk(f: BinaryIO, riff_size: int, want: bytes) -> Optional[Tuple[int, int]]:
    """(data offset, size) of the first chunk with id ``want``, walked as the
    module's reader walks: from offset 12, each header straight after the
    previous chunk's data (no pad byte), and only while a chunk header ends
    before the end that the RIFF size declares."""
    bound = riff_size + 8
    position = 0
    skip = 12
    while position + skip + 8 < bound:
        position += skip
        f.seek(position)
        head = f.read(8)
        if len(head) < 8:
            return None
        position += 8
        skip = _u32(head, 4)
        if head[:4] == want:
            return position, skip
    return None


def _find_chunk_leniently(f: BinaryIO, file_size: int, want: bytes) -> Optional[Tuple[int, int]]:
    """(header offset, size) of a chunk ``want`` found the forgiving way (pad
    bytes skipped, RIFF size ignored): only used to explain a strict miss."""
    position = 12
    while position + 8 <= file_size:
        f.seek(position)
        head = f.read(8)
        size = _u32(head, 4)
        if head[:4] == want:
            return position, size
        position += 8 + size + (size & 1)
    return None


def _missing_chunk(
    path: str, f: BinaryIO, riff_size: int, file_size: int, chunk: bytes
) -> AudioError:
    name = chunk.decode("ascii")
    found = _find_chunk_leniently(f, file_size, chunk)
    if found is None:
        return AudioError(f"{path}: no '{name}' chunk found")
    offset, size = found
    if offset + 8 >= riff_size + 8:
        if size == 0 and offset + 8 >= file_size:
            return AudioError(f"{path}: its '{name}' chunk is empty: the file holds no samples")
        why = (
            f"the RIFF header says the file ends at byte {riff_size + 8} (it has {file_size} bytes)"
        )
    else:
        why = "a chunk before it has an odd size and is followed by a pad byte"
    return AudioError(
        f"{path}: no '{name}' chunk found",
        [
            f"There is one at byte {offset}, but {why}, and the reader does not look there.",
            f"Rewrite the header with: sox {shlex.quote(path)} fixed.wav",
        ],
    )


def not_wave(name: str, head: bytes) -> AudioError:
    """Why the first bytes of a file that libsndfile cannot read are not a
    WAVE file either, with what to do."""
    if not head:
        what = "is empty"
    elif head[:4] == b"RIFF" and len(head) < 12:
        what = f"is only {len(head)} bytes long"
    elif head[:4] == b"RIFF":
        what = f"is a RIFF file of type {_show(head[8:12])}, not 'WAVE'"
    else:
        what = f"begins with {_show(head[:4])}"
    return AudioError(
        f"{name}: not an audio file that vired reads: it {what}",
        [
            "vired reads WAVE, FLAC, Ogg (Vorbis, Opus), MP3, AIFF, CAF, W64 and RF64;",
            f"convert other formats first, e.g. with: ffmpeg -i {shlex.quote(name)} out.wav",
        ],
    )


def read_header(name: str, f: BinaryIO) -> WaveHeader:
    """Read and check the header of the WAVE file open as ``f`` (seekable,
    at any position), in the order the module's reader checks it; raise
    AudioError with the reason at the first field it would refuse. The
    format itself (PCM, width) is judged by ``unreadable``."""
    path = name
    file_size = f.seek(0, 2)
    f.seek(0)
    head = f.read(12)
    if not is_wave(head):
        raise not_wave(name, head)
    riff_size = _u32(head, 4)

    fmt = _find_chunk(f, riff_size, b"fmt ")
    if fmt is None:
        raise _missing_chunk(path, f, riff_size, file_size, b"fmt ")
    fmt_start, fmt_size = fmt
    if fmt_size < 16:
        raise AudioError(
            f"{path}: its 'fmt ' chunk is {fmt_size} bytes long, "
            f"shorter than the 16 that every WAVE header has"
        )
    f.seek(fmt_start)
    body = f.read(min(fmt_size, 40))
    if len(body) < 16:
        raise AudioError(f"{path}: the file ends inside its 'fmt ' chunk")
    format_tag = _u16(body, 0)
    channels = _u16(body, 2)
    sample_rate = _u32(body, 4)
    block_align = _u16(body, 12)
    bits = _u16(body, 14)
    sub_format: Optional[int] = None
    valid_bits: Optional[int] = None
    if format_tag == WAVE_FORMAT_EXTENSIBLE:
        if len(body) < 40:
            raise AudioError(
                f"{path}: WAVE_FORMAT_EXTENSIBLE, but its 'fmt ' chunk "
                f"is {fmt_size} bytes long, too short for the sub-format "
                f"(40 bytes)"
            )
        valid_bits = _u16(body, 18)
        if body[26:40] == _SUBFORMAT_TAIL:
            sub_format = _u16(body, 24)

    data = _find_chunk(f, riff_size, b"data")
    if data is None:
        raise _missing_chunk(path, f, riff_size, file_size, b"data")
    data_start, data_size = data
    if data_size == 0:
        raise AudioError(f"{path}: its 'data' chunk is empty: the file holds no samples")

    return WaveHeader(
        name=name,
        file_size=file_size,
        format_tag=format_tag,
        sub_format=sub_format,
        channels=channels,
        sample_rate=sample_rate,
        block_align=block_align,
        bits_per_sample=bits,
        valid_bits=valid_bits,
        data_start=data_start,
        data_size=data_size,
    )


def wide_blocks_error(header: WaveHeader) -> AudioError:
    """The refusal of integer PCM in blocks wider than its samples: libsndfile
    and the module's reader would both take the padding for samples."""
    container = header.block_align // header.channels
    each = "" if header.channels == 1 else " per channel"
    return AudioError(
        f"{header.name}: {header.bits_per_sample} valid bits in {container}-byte "
        f"containers{each} (block size {header.block_align} bytes for "
        f"{header.channels} channel{'' if header.channels == 1 else 's'}); the header "
        f"names only the bit depth, so the samples would be read at the wrong offsets",
        [
            "Record with arecord -f S24_3LE or -f S32_LE instead of -f S24_LE,",
            "or rewrite the samples by their block size, as scipy.io.wavfile reads them,",
            "into a file of 32-bit samples.",
        ],
    )


def unreadable(header: WaveHeader) -> Optional[AudioError]:
    """Why neither reader can take this file, from its header; None when
    the header gives no reason (libsndfile's own message is all there is)."""
    path = header.name
    if header.wide_blocks:
        return wide_blocks_error(header)
    if header.channels == 0:
        return AudioError(f"{path}: its header declares 0 channels")
    if header.sample_rate == 0:
        return AudioError(f"{path}: its header declares a sample rate of 0 Hz")
    convert = [
        f"Convert it with: sox {shlex.quote(path)} -b 16 out.wav",
        f"(or: ffmpeg -i {shlex.quote(path)} -c:a pcm_s16le out.wav)",
    ]
    if not header.is_pcm:
        if header.extensible:
            what = "WAVE_FORMAT_EXTENSIBLE with " + _sub_format_name(header.sub_format)
        else:
            what = format_name(header.format_tag)
        return AudioError(
            f"{path}: {what}, an encoding that neither libsndfile nor vired's reader decodes",
            convert,
        )
    if not MIN_BITS <= header.bits_per_sample <= MAX_BITS:
        return AudioError(
            f"{path}: {header.bits_per_sample} bits per sample; vired reads "
            f"{MIN_BITS} to {MAX_BITS}",
            convert[:1],
        )
    return None
