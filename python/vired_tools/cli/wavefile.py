"""What a WAVE file's header says, and the samples of the files the module refuses.

The module's own reader takes mono PCM only and, by design, does not say why it
refuses a file. This module reads the header the way that reader walks it, so
that the command line can tell the user what is wrong before it calls the
module, and reads the two kinds of file people expect to work anyway:
WAVE_FORMAT_EXTENSIBLE with the PCM sub-format (what sox and ffmpeg write for
24- and 32-bit samples and for high rates) and multi-channel PCM.
"""

from __future__ import annotations

import os
import shlex
import struct
from dataclasses import dataclass
from typing import TYPE_CHECKING, BinaryIO, Optional, Tuple

import numpy as np

from vired_tools.cli.errors import FileError, UsageError

if TYPE_CHECKING:
    from numpy.typing import NDArray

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

# Samples are converted this many frames at a time, so that reading a long
# multi-channel file holds the result and one block, not the whole file twice.
_BLOCK_FRAMES = 1 << 16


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

    path: str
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
    def frames(self) -> int:
        """Samples per channel actually present: a data chunk that claims more
        bytes than the file holds counts only what is there."""
        present = min(self.data_size, max(0, self.file_size - self.data_start))
        return present // (self.channels * self.sample_bytes)

    @property
    def duration(self) -> float:
        return self.frames / self.sample_rate if self.sample_rate else 0.0

    @property
    def module_reads_it(self) -> bool:
        """Whether the module's own file entry reads this file."""
        return self.format_tag == WAVE_FORMAT_PCM and self.channels == 1

    def describe(self) -> str:
        kind = "WAVE_FORMAT_EXTENSIBLE, PCM" if self.extensible else "PCM"
        channels = "mono" if self.channels == 1 else f"{self.channels} channels"
        return f"{kind}, {self.bits_per_sample}-bit, {channels}, {self.sample_rate} Hz"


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


def _missing_chunk(path: str, f: BinaryIO, riff_size: int, file_size: int, chunk: bytes) -> FileError:
    name = chunk.decode("ascii")
    found = _find_chunk_leniently(f, file_size, chunk)
    if found is None:
        return FileError(f"{path}: no '{name}' chunk found")
    offset, size = found
    if offset + 8 >= riff_size + 8:
        if size == 0 and offset + 8 >= file_size:
            return FileError(f"{path}: its '{name}' chunk is empty: the file holds no samples")
        why = (f"the RIFF header says the file ends at byte {riff_size + 8} "
               f"(it has {file_size} bytes)")
    else:
        why = "a chunk before it has an odd size and is followed by a pad byte"
    return FileError(f"{path}: no '{name}' chunk found",
                     [f"There is one at byte {offset}, but {why}, and the reader does not "
                      f"look there.",
                      f"Rewrite the header with: sox {shlex.quote(path)} fixed.wav"])


def read_header(path: str) -> WaveHeader:
    """Read and check the header, in the order the module's reader checks it;
    raise FileError with the reason at the first field it would refuse. The
    format itself (PCM, channels, width) is judged by ``check_readable``."""
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        raise FileError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise FileError(f"{path}: is a directory, not a WAVE file") from None
    except OSError as e:
        raise FileError(f"{path}: cannot open: {e.strerror or e}") from None
    with f:
        file_size = os.fstat(f.fileno()).st_size
        head = f.read(12)
        if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            if not head:
                what = "is empty"
            elif head[:4] == b"RIFF" and len(head) < 12:
                what = f"is only {len(head)} bytes long"
            elif head[:4] == b"RIFF":
                what = f"is a RIFF file of type {_show(head[8:12])}, not 'WAVE'"
            else:
                what = f"begins with {_show(head[:4])}"
            hints = ["vired reads RIFF/WAVE files."]
            if head[:4] == b"RF64":
                hints = ["RF64 (WAVE over 4 GB) is not supported; split the file, "
                         "e.g. with: sox IN.wav OUT.wav trim 0 3600 : newfile : restart"]
            elif head[:4] in (b"fLaC", b"OggS", b"ID3\x03", b"ID3\x04", b"FORM"):
                hints = [f"Convert it to WAVE first, e.g. with: ffmpeg -i {shlex.quote(path)} out.wav"]
            raise FileError(f"{path}: not a RIFF/WAVE file: it {what}", hints)
        riff_size = _u32(head, 4)

        fmt = _find_chunk(f, riff_size, b"fmt ")
        if fmt is None:
            raise _missing_chunk(path, f, riff_size, file_size, b"fmt ")
        fmt_start, fmt_size = fmt
        if fmt_size < 16:
            raise FileError(f"{path}: its 'fmt ' chunk is {fmt_size} bytes long, "
                            f"shorter than the 16 that every WAVE header has")
        f.seek(fmt_start)
        body = f.read(min(fmt_size, 40))
        if len(body) < 16:
            raise FileError(f"{path}: the file ends inside its 'fmt ' chunk")
        format_tag = _u16(body, 0)
        channels = _u16(body, 2)
        sample_rate = _u32(body, 4)
        block_align = _u16(body, 12)
        bits = _u16(body, 14)
        sub_format: Optional[int] = None
        valid_bits: Optional[int] = None
        if format_tag == WAVE_FORMAT_EXTENSIBLE:
            if len(body) < 40:
                raise FileError(f"{path}: WAVE_FORMAT_EXTENSIBLE, but its 'fmt ' chunk "
                                f"is {fmt_size} bytes long, too short for the sub-format "
                                f"(40 bytes)")
            valid_bits = _u16(body, 18)
            if body[26:40] == _SUBFORMAT_TAIL:
                sub_format = _u16(body, 24)

        data = _find_chunk(f, riff_size, b"data")
        if data is None:
            raise _missing_chunk(path, f, riff_size, file_size, b"data")
        data_start, data_size = data
        if data_size == 0:
            raise FileError(f"{path}: its 'data' chunk is empty: the file holds no samples")

    return WaveHeader(path=path, file_size=file_size, format_tag=format_tag,
                      sub_format=sub_format, channels=channels, sample_rate=sample_rate,
                      block_align=block_align, bits_per_sample=bits, valid_bits=valid_bits,
                      data_start=data_start, data_size=data_size)


@dataclass(frozen=True)
class ChannelChoice:
    """Which samples a multi-channel file yields: one channel, or the mean."""

    channel: Optional[int] = None
    mix: bool = False


def check_readable(header: WaveHeader, choice: ChannelChoice) -> None:
    """Raise FileError (or UsageError for a channel the file does not have)
    when the file cannot be analysed, with what the user can do about it."""
    path = header.path
    if not header.is_pcm:
        if header.extensible:
            code = header.sub_format
            what = ("WAVE_FORMAT_EXTENSIBLE with a sub-format that is not a standard one"
                    if code is None else
                    f"WAVE_FORMAT_EXTENSIBLE with the sub-format {format_name(code)}")
        else:
            what = format_name(header.format_tag)
        raise FileError(
            f"{path}: {what}; vired reads integer PCM samples only",
            [f"Convert it with: sox {shlex.quote(path)} -b 16 out.wav",
             f"(or: ffmpeg -i {shlex.quote(path)} -c:a pcm_s16le out.wav)"])
    if not MIN_BITS <= header.bits_per_sample <= MAX_BITS:
        raise FileError(
            f"{path}: {header.bits_per_sample} bits per sample; vired reads "
            f"{MIN_BITS} to {MAX_BITS}",
            [f"Convert it with: sox {shlex.quote(path)} -b 16 out.wav"])
    if header.channels == 0:
        raise FileError(f"{path}: its header declares 0 channels")
    if header.block_align > header.channels * header.sample_bytes:
        # Samples in containers wider than their bits need (arecord's S24_LE):
        # the module refuses them, and read packed they would be garbage.
        bits, block = header.bits_per_sample, header.block_align
        per_channel = (f"{block // header.channels}-byte containers"
                       if block % header.channels == 0 else
                       f"blocks of {block} bytes for {header.channels} channels")
        hints = ["Record with: arecord -f S24_3LE (packed) or -f S32_LE instead,"] \
            if bits == 24 else []
        raise FileError(
            f"{path}: {bits} valid bits in {per_channel}; vired reads {bits}-bit samples "
            f"packed in {header.sample_bytes} bytes",
            hints + [("or r" if hints else "R") + "ewrite the samples by their block size, "
                     "as scipy.io.wavfile reads them."])
    if header.sample_rate == 0:
        raise FileError(f"{path}: its header declares a sample rate of 0 Hz")
    if header.channels > 1:
        if choice.channel is None and not choice.mix:
            raise FileError(
                f"{path}: {header.channels} channels; vired analyses one",
                [f"Pick one with --channel N (0 to {header.channels - 1}) or average "
                 f"them with --mix,",
                 f"or make the file mono with: sox {shlex.quote(path)} mono.wav channels 1",
                 f"(or: ffmpeg -i {shlex.quote(path)} -ac 1 mono.wav)"])
    if choice.channel is not None and choice.channel >= header.channels:
        have = "1 channel" if header.channels == 1 else f"{header.channels} channels"
        raise UsageError(
            f"{path}: --channel {choice.channel}, but the file has {have} "
            f"(counted from 0)")


def _decode(raw: NDArray[np.uint8]) -> NDArray[np.float64]:
    """Samples of one channel, ``raw`` holding each sample's bytes in a row
    (little-endian), scaled so that full scale is 1.0 exactly as the module's
    reader scales them: 8-bit samples are unsigned with 128 as zero, wider
    ones signed; the scale is a power of two, so every product is exact."""
    width = raw.shape[1]
    value = raw[:, 0].astype(np.int64)
    for k in range(1, width):
        value |= raw[:, k].astype(np.int64) << (8 * k)
    if width == 1:
        value -= 128
    else:
        sign = 1 << (8 * width - 1)
        value = (value ^ sign) - sign
    result: NDArray[np.float64] = value.astype(np.float64) * (2.0 ** -(8 * width - 1))
    return result


def read_samples(header: WaveHeader, choice: ChannelChoice) -> NDArray[np.float64]:
    """The samples of the chosen channel (or the mean of all channels: their
    sum in channel order, divided by the count) as float64."""
    width = header.sample_bytes
    channels = header.channels
    stride = width * channels
    total = header.frames
    out = np.empty(total, dtype=np.float64)
    channel = choice.channel if choice.channel is not None else 0
    with open(header.path, "rb") as f:
        f.seek(header.data_start)
        done = 0
        while done < total:
            want = min(_BLOCK_FRAMES, total - done)
            chunk = f.read(want * stride)
            got = len(chunk) // stride
            if got == 0:
                raise FileError(f"{header.path}: the file ended after {done} of its "
                                f"{total} samples while being read")
            frames = np.frombuffer(chunk, dtype=np.uint8, count=got * stride)
            frames = frames.reshape(got, channels, width)
            if choice.mix and channels > 1:
                acc = _decode(frames[:, 0, :])
                for c in range(1, channels):
                    acc = acc + _decode(frames[:, c, :])
                out[done:done + got] = acc / channels
            else:
                out[done:done + got] = _decode(frames[:, channel, :])
            done += got
    return out
