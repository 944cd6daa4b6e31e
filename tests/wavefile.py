"""WAVE files written byte by byte for the tests.

Every field is a keyword of ``wave_bytes`` with the value a well-formed mono PCM
file has, so a malformed fixture names the one field it changes::

    wave_bytes(pcm(16, [0]))                    # the 46-byte file
    wave_bytes(pcm(16, [0]), audio_format=3)    # the same, but IEEE float
    wave_bytes(pcm(16, [0]), riff_size=0)       # the same, RIFF size 0

Fields are packed with ``struct``, independently of the library under test.
"""

import struct

# Chunk order of a well-formed file.
FMT_THEN_DATA = ("fmt ", "data")


def chunk(chunk_id, payload, size=None):
    """One chunk: id, little-endian 32-bit size (default: the payload's length), data."""
    if size is None:
        size = len(payload)
    return chunk_id + struct.pack("<I", size) + payload


def container_bytes(bits):
    """Bytes a sample of ``bits`` occupies: the next whole byte."""
    return (bits + 7) // 8


def pcm(bits, values):
    """Sample bytes for integer sample values of ``bits`` bits.

    Values are the sample's own range (8 bits: unsigned 0..255; wider: signed),
    stored left-justified in the container, little-endian, as WAVE lays them out.
    """
    width = container_bytes(bits)
    shift = 8 * width - bits
    if bits <= 8:
        return bytes(v << shift for v in values)
    return b"".join((v << shift).to_bytes(width, "little", signed=True) for v in values)


def full_scale(bits, values):
    """The doubles that a reader gives for ``pcm(bits, values)``: full scale is 1.0.

    Division by a power of two is exact for these integers.
    """
    width = container_bytes(bits)
    shift = 8 * width - bits
    if bits <= 8:
        return [((v << shift) - 128) / 128 for v in values]
    scale = 2 ** (8 * width - 1)
    return [(v << shift) / scale for v in values]


def fmt_payload(
    *,
    audio_format=1,
    channels=1,
    sample_rate=16000,
    byte_rate=None,
    block_align=None,
    bits=16,
    fmt_extra=b"",
):
    """The "fmt " data: the 16 bytes every PCM header has, then ``fmt_extra``."""
    if block_align is None:
        block_align = channels * container_bytes(bits)
    if byte_rate is None:
        byte_rate = sample_rate * block_align
    return (
        struct.pack("<HHIIHH", audio_format, channels, sample_rate, byte_rate, block_align, bits)
        + fmt_extra
    )


def wave_bytes(
    samples,
    *,
    riff_mark=b"RIFF",
    riff_size=None,
    wave_mark=b"WAVE",
    fmt_id=b"fmt ",
    fmt_size=None,
    data_id=b"data",
    data_size=None,
    order=FMT_THEN_DATA,
    extra_chunks=None,
    **fmt_fields,
):
    """A whole file around the sample bytes ``samples``.

    ``order`` lists the chunks as they stand in the file: "fmt " and "data" for
    the two chunks built here, any other name for ``extra_chunks[name]`` (raw
    bytes, pad byte and all). ``riff_size`` defaults to the length after the
    size field; ``fmt_size`` and ``data_size`` to their payloads' lengths.
    ``fmt_fields`` go to ``fmt_payload``.
    """
    built = {
        "fmt ": chunk(fmt_id, fmt_payload(**fmt_fields), fmt_size),
        "data": chunk(data_id, samples, data_size),
    }
    built.update(extra_chunks or {})
    body = wave_mark + b"".join(built[name] for name in order)
    if riff_size is None:
        riff_size = len(body)
    return riff_mark + struct.pack("<I", riff_size) + body


def write(directory, name, blob):
    """Writes ``blob`` to ``directory/name`` and returns the path."""
    path = directory / name
    path.write_bytes(blob)
    return path
