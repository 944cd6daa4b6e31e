"""Byte-order helpers: values composed from bytes in the named order, on any address."""

import ctypes
import functools
import re
import shutil
import struct
import subprocess

import capi
import pytest

# struct codes of each width and signedness; '<' and '>' give the order.
CODES = {"u8": "B", "u16": "H", "u32": "I", "s8": "b", "s16": "h", "s32": "i"}
ORDERS = {"le": "<", "be": ">"}
KINDS = list(CODES)


def limits(kind):
    bits = int(kind[1:])
    if kind[0] == "u":
        return 0, 2**bits - 1
    return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1


def interesting_values(kind):
    low, high = limits(kind)
    bits = int(kind[1:])
    values = {low, low + 1, high - 1, high, 0, 1, 0x5A & high}
    if kind[0] == "s":
        values |= {-1, -2}
    # One pattern with every byte distinct, so a swapped pair shows.
    pattern = int.from_bytes(bytes([0x12, 0x34, 0x56, 0x78][: bits // 8]), "big")
    values.add(pattern if pattern <= high else pattern - 2**bits)
    values.add(
        struct.unpack(
            CODES[kind], struct.pack(CODES[kind.replace("s", "u")], (0x80 << (bits - 8)) | 0x01)
        )[0]
    )
    return sorted(values)


def reader(order, kind):
    return getattr(capi, f"{order}_{kind}_to_cpu")


def writer(order, kind):
    return getattr(capi, f"cpu_to_{order}_{kind}")


class Buffer:
    """A zeroed scratch buffer whose byte ``offset`` may be any address, odd ones too."""

    def __init__(self, size=16):
        self.raw = (ctypes.c_ubyte * size)()

    def at(self, offset):
        return ctypes.addressof(self.raw) + offset

    def put(self, offset, data):
        ctypes.memmove(self.at(offset), data, len(data))

    def get(self, offset, n):
        return bytes(self.raw[offset : offset + n])


@pytest.mark.parametrize(
    "name, data, expected",
    [
        ("le_u16_to_cpu", b"\x01\x02", 513),
        ("be_u16_to_cpu", b"\x01\x02", 258),
        ("le_s16_to_cpu", b"\xff\x7f", 32767),
        ("le_s16_to_cpu", b"\x00\x80", -32768),
        ("le_s16_to_cpu", b"\xfe\xff", -2),
        ("be_s16_to_cpu", b"\x80\x00", -32768),
        ("le_u8_to_cpu", b"\xff", 255),
        ("be_u8_to_cpu", b"\xff", 255),
        ("le_s8_to_cpu", b"\xff", -1),
        ("be_s8_to_cpu", b"\xff", -1),
        ("le_s8_to_cpu", b"\x80", -128),
        ("le_u32_to_cpu", b"\x01\x02\x03\x04", 0x04030201),
        ("be_u32_to_cpu", b"\x01\x02\x03\x04", 0x01020304),
        ("le_u32_to_cpu", b"\xff\xff\xff\xff", 0xFFFFFFFF),
        ("le_s32_to_cpu", b"\x00\x00\x00\x80", -(2**31)),
        ("be_s32_to_cpu", b"\x80\x00\x00\x00", -(2**31)),
        ("le_s32_to_cpu", b"\xff\xff\xff\x7f", 2**31 - 1),
        ("be_s32_to_cpu", b"\xff\xff\xff\xfe", -2),
    ],
)
def test_reader_examples(name, data, expected):
    buf = Buffer()
    buf.put(0, data)
    assert getattr(capi, name)(buf.at(0)) == expected


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("cpu_to_le_s32", -1, b"\xff\xff\xff\xff"),
        ("cpu_to_be_u32", 0x11223344, b"\x11\x22\x33\x44"),
        ("cpu_to_le_u32", 0x11223344, b"\x44\x33\x22\x11"),
        ("cpu_to_be_s16", -2, b"\xff\xfe"),
        ("cpu_to_le_u16", 0xABCD, b"\xcd\xab"),
        ("cpu_to_be_s8", -128, b"\x80"),
    ],
)
def test_writer_examples(name, value, expected):
    buf = Buffer()
    getattr(capi, name)(buf.at(0), value)
    assert buf.get(0, len(expected)) == expected


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("offset", [0, 1, 2, 3, 5, 7])
def test_writer_bytes_and_round_trip_at_any_address(order, kind, offset):
    """Each writer stores struct's bytes, touches nothing around them, and its reader gives the value back."""
    fmt = ORDERS[order] + CODES[kind]
    width = struct.calcsize(fmt)
    for value in interesting_values(kind):
        buf = Buffer()
        buf.put(0, b"\xa5" * 16)
        writer(order, kind)(buf.at(offset), value)
        expected = struct.pack(fmt, value)
        assert buf.get(offset, width) == expected
        assert buf.get(0, offset) + buf.get(offset + width, 16 - offset - width) == b"\xa5" * (
            16 - width
        )
        assert reader(order, kind)(buf.at(offset)) == value


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("offset", [0, 1, 3])
def test_reader_matches_struct_at_any_address(order, kind, offset):
    fmt = ORDERS[order] + CODES[kind]
    width = struct.calcsize(fmt)
    for first in range(0, 256, 15):
        data = bytes((first + 97 * i) % 256 for i in range(width))
        buf = Buffer()
        buf.put(offset, data)
        assert reader(order, kind)(buf.at(offset)) == struct.unpack(fmt, data)[0]


def test_every_byte_value_of_the_8_bit_readers():
    buf = Buffer(256)
    buf.put(0, bytes(range(256)))
    for b in range(256):
        signed = b - 256 if b >= 128 else b
        assert (capi.le_u8_to_cpu(buf.at(b)), capi.be_u8_to_cpu(buf.at(b))) == (b, b)
        assert (capi.le_s8_to_cpu(buf.at(b)), capi.be_s8_to_cpu(buf.at(b))) == (signed, signed)


# ---- the optimised build ------------------------------------------------------

# Instructions a byte-order function may consist of beside its one memory access:
# a byte swap, register-to-register moves and extensions, a tail jump into a
# sibling helper, and the return.
SWAPS = ("bswap", "rol", "ror", "xchg")
REGISTER_ONLY = (
    "mov",
    "movzbl",
    "movzwl",
    "movsbl",
    "movswl",
    "movsbw",
    "movzbw",
    "cwtl",
    "cbtw",
    "movsbq",
    "movswq",
    "movslq",
)


@functools.lru_cache(maxsize=None)
def disassemble():
    """Each exported function's instructions, by name, and the name at each start address.

    Located through the dynamic symbol table, which a stripped module keeps.
    """
    objdump, nm = shutil.which("objdump"), shutil.which("nm")
    if objdump is None or nm is None:
        pytest.skip("objdump and nm (binutils) are not installed")
    symbols = subprocess.run(
        [nm, "-D", "-S", "--defined-only", capi.LIBRARY_PATH],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    extents = {}
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "Tt":
            extents[fields[3]] = (int(fields[0], 16), int(fields[1], 16))
    text = subprocess.run(
        [objdump, "-d", "--no-show-raw-insn", capi.LIBRARY_PATH],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    at = {}
    for line in text.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
        if match:
            at[int(match.group(1), 16)] = match.group(2).strip()
    bodies = {
        name: [at[address] for address in sorted(at) if start <= address < start + size]
        for name, (start, size) in extents.items()
    }
    starts = {start: name for name, (start, _) in extents.items()}
    return bodies, starts


def straight_line(listing, name):
    """The instructions run by ``name`` up to its return, following tail jumps."""
    bodies, starts = listing
    run = []
    while True:
        for instruction in bodies[name]:
            mnemonic = instruction.split()[0]
            run.append(instruction)
            if mnemonic == "ret":
                return run
            if mnemonic == "jmp":
                target = re.match(r"jmp\s+([0-9a-f]+)\b", instruction)
                assert target and int(target.group(1), 16) in starts, (
                    f"{name}: jump into the middle of code: {instruction!r}"
                )
                name = starts[int(target.group(1), 16)]
                break
        else:
            raise AssertionError(f"{name} does not return: {bodies[name]}")


ALL_NAMES = [f"{o}_{k}_to_cpu" for k in KINDS for o in ORDERS] + [
    f"cpu_to_{o}_{k}" for k in KINDS for o in ORDERS
]


@pytest.mark.skipif(capi.SANITIZED, reason="sanitizer checks are part of the code")
@pytest.mark.parametrize("name", ALL_NAMES)
def test_each_helper_is_a_single_access(name):
    """The byte-by-byte composition must cost one load or store, never a byte loop."""
    run = straight_line(disassemble(), name)
    memory = [i for i in run if "(" in i and not i.startswith(("jmp", "nop"))]
    assert len(memory) == 1, run
    width = int(
        re.search(
            r"\d+", name.split("_")[-1] if name.startswith("cpu") else name.split("_")[1]
        ).group()
    )
    swaps = [i for i in run if i.split()[0] in SWAPS or i.startswith("movbe")]
    foreign = "_be_" in name or name.startswith("be_")
    assert len(swaps) == (1 if foreign and width > 8 else 0), run
    for instruction in run:
        mnemonic = instruction.split()[0]
        assert (
            mnemonic in SWAPS
            or mnemonic in REGISTER_ONLY
            or mnemonic.startswith("movbe")
            or mnemonic in ("ret", "jmp")
        ), run


@pytest.mark.skipif(capi.SANITIZED, reason="sanitizer checks are part of the code")
def test_le_u32_is_one_mov_and_be_u32_a_mov_and_a_swap():
    listing = disassemble()
    le = [i.split()[0] for i in straight_line(listing, "le_u32_to_cpu")]
    be = [i.split()[0] for i in straight_line(listing, "be_u32_to_cpu")]
    assert le == ["mov", "ret"]
    assert be in (["mov", "bswap", "ret"], ["movbe", "ret"])
