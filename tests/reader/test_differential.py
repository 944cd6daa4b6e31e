"""The reader beside libsndfile (the soundfile package), over seeded mutations
of valid files: every file that both open must give the same doubles, bit for
bit.

Both scale an n-byte sample by 2^-(8n - 1) (8-bit samples after taking away
128), so the doubles of a file both read must be equal, not close. The readers
differ in what they open, and the comparison leaves those files out by
itself, since only files that both open are compared:

- a pad byte after an odd-sized chunk: libsndfile skips it, the reader looks
  for the next header right after the data (so each opens files the other
  refuses);
- a "data" chunk before the "fmt " chunk, or a second "data" chunk: libsndfile
  refuses the file, the reader takes the first "data" chunk;
- the RIFF size: the reader looks for chunks only before the end it declares,
  libsndfile reads on;
- widths of 1 to 7 bits (libsndfile reads them as 8-bit samples), sample rates
  of 0 or beyond libsndfile's limit, and a block size wider than the packed
  sample (libsndfile reads the bytes packed, as garbage samples; the reader
  refuses the file).

No class of file that both open has been found where the doubles differ.
"""

import ctypes
import os
import random

import capi
import numpy as np
import pytest
from wavefile import chunk, pcm, wave_bytes, write

soundfile = pytest.importorskip("soundfile")

MUTATIONS = 3000
# Header fields lie in the first 80 bytes of every base file; most mutations
# go there.
HEADER = 80
INTERESTING = (
    0,
    1,
    2,
    3,
    4,
    7,
    8,
    15,
    16,
    17,
    18,
    0x7F,
    0x80,
    0xFF,
    0x7FFF,
    0x8000,
    0xFFFF,
    0x7FFFFFFF,
    0xFFFFFFFF,
)


def base_files(rng):
    """Valid mono PCM files of every container width, plain and with the chunks
    real writers add (JUNK before, LIST after, an 18-byte "fmt ")."""
    info = chunk(b"LIST", b"INFO" + chunk(b"ISFT", b"vired\0"))
    files = []
    for bits in (8, 12, 16, 20, 24, 32):
        low, high = (0, 255) if bits <= 8 else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
        values = [low, high] + [rng.randint(low, high) for _ in range(60)]
        samples = pcm(bits, values)
        files.append(wave_bytes(samples, bits=bits))
        files.append(
            wave_bytes(
                samples,
                bits=bits,
                fmt_extra=b"\0\0",
                order=("junk", "fmt ", "data", "list"),
                extra_chunks={"junk": chunk(b"JUNK", bytes(28)), "list": info},
            )
        )
    # Longer than one of the reader's batches of 4096 samples.
    files.append(wave_bytes(pcm(16, [rng.randint(-32768, 32767) for _ in range(5000)])))
    return files


def mutate(blob, rng):
    """One seeded change: bytes overwritten, a 2- or 4-byte field set, the file
    cut short, or bytes inserted or taken out."""
    b = bytearray(blob)
    kind = rng.randrange(4)
    if kind == 0:
        for _ in range(rng.randint(1, 3)):
            span = HEADER if rng.random() < 0.7 else len(b)
            b[rng.randrange(span)] = rng.randrange(256)
    elif kind == 1:
        at, width = rng.randrange(HEADER - 4), rng.choice((2, 4))
        old = int.from_bytes(b[at : at + width], "little")
        value = rng.choice((rng.choice(INTERESTING), old + rng.choice((-2, -1, 1, 2))))
        b[at : at + width] = (value % 2 ** (8 * width)).to_bytes(width, "little")
    elif kind == 2:
        del b[rng.randrange(12, len(b)) :]
    else:
        at = rng.randrange(12, len(b))
        if rng.random() < 0.5:
            b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 3)))
        else:
            del b[at : at + rng.randint(1, 3)]
    return bytes(b)


def vired_doubles(path):
    """Every sample through wave_open / wave_read_double, or None when refused."""
    info = capi.WAVE_INFO()
    fp = capi.wave_open(os.fsencode(path), ctypes.byref(info))
    if not fp:
        return None
    try:
        out = np.empty(info.coNumSamples)
        rc = capi.wave_read_double(fp, ctypes.byref(info), capi.ptr(out), 0, info.coNumSamples)
        assert rc == capi.CWAVE_SUCCESS, "an opened file failed to read whole"
    finally:
        assert capi.wave_close(fp) == 0
    return out


def libsndfile_doubles(path):
    """Every frame as float64, or None when libsndfile refuses the file."""
    try:
        samples, _ = soundfile.read(str(path), dtype="float64", always_2d=True)
    except RuntimeError:  # LibsndfileError, in the versions that name it
        return None
    return samples


def test_files_both_open_give_the_same_doubles(tmp_path):
    rng = random.Random(14)
    bases = base_files(rng)
    compared = 0
    for k in range(MUTATIONS):
        blob = mutate(rng.choice(bases), rng)
        path = write(tmp_path, "mutated.wav", blob)
        ours = vired_doubles(path)
        if ours is None:
            continue
        theirs = libsndfile_doubles(path)
        if theirs is None:
            continue
        where = f"mutation {k}, first bytes {blob[:HEADER].hex()}"
        # The reader opens mono files only; libsndfile must have seen one channel.
        assert theirs.shape == (ours.size, 1), where
        try:
            capi.assert_same_bits(ours, theirs[:, 0])
        except AssertionError as error:
            raise AssertionError(f"{where}: {error}") from None
        compared += 1
    # Most mutations leave a file that both open; if that changed, the
    # comparison would prove little.
    assert compared >= MUTATIONS // 3, f"only {compared} of {MUTATIONS} files compared"
