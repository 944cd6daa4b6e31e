// Byte-order helpers. Each value is composed from, or split into, its bytes
// explicitly; an optimising build turns every function into one load or store
// of its width (plus a byte swap for the foreign order), with no alignment
// assumed.
#include "cint.h"

extern "C" {

uint8_t le_u8_to_cpu(const unsigned char *buf) { return buf[0]; }
uint8_t be_u8_to_cpu(const unsigned char *buf) { return buf[0]; }

uint16_t le_u16_to_cpu(const unsigned char *buf)
{
    return static_cast<uint16_t>(buf[0] | (static_cast<uint16_t>(buf[1]) << 8));
}

uint16_t be_u16_to_cpu(const unsigned char *buf)
{
    return static_cast<uint16_t>((static_cast<uint16_t>(buf[0]) << 8) | buf[1]);
}

uint32_t le_u32_to_cpu(const unsigned char *buf)
{
    return static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
           (static_cast<uint32_t>(buf[2]) << 16) | (static_cast<uint32_t>(buf[3]) << 24);
}

uint32_t be_u32_to_cpu(const unsigned char *buf)
{
    return (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
           (static_cast<uint32_t>(buf[2]) << 8) | static_cast<uint32_t>(buf[3]);
}

// The signed readers take the unsigned pattern and map it onto the
// two's-complement value of the same width. The conversion of an out-of-range
// unsigned value to a signed type is implementation-defined before C++20, so it
// is spelled out: patterns from 2^(w-1) up are the pattern minus 2^w.
int8_t le_s8_to_cpu(const unsigned char *buf)
{
    const uint8_t u = buf[0];
    return u < 0x80u ? static_cast<int8_t>(u) : static_cast<int8_t>(static_cast<int>(u) - 0x100);
}

int8_t be_s8_to_cpu(const unsigned char *buf) { return le_s8_to_cpu(buf); }

namespace {

inline int16_t s16_from_pattern(uint16_t u)
{
    return u < 0x8000u ? static_cast<int16_t>(u) : static_cast<int16_t>(static_cast<int32_t>(u) - 0x10000);
}

inline int32_t s32_from_pattern(uint32_t u)
{
    return u < 0x80000000u ? static_cast<int32_t>(u)
                           : static_cast<int32_t>(static_cast<int64_t>(u) - 0x100000000LL);
}

}  // namespace

int16_t le_s16_to_cpu(const unsigned char *buf) { return s16_from_pattern(le_u16_to_cpu(buf)); }
int16_t be_s16_to_cpu(const unsigned char *buf) { return s16_from_pattern(be_u16_to_cpu(buf)); }
int32_t le_s32_to_cpu(const unsigned char *buf) { return s32_from_pattern(le_u32_to_cpu(buf)); }
int32_t be_s32_to_cpu(const unsigned char *buf) { return s32_from_pattern(be_u32_to_cpu(buf)); }

void cpu_to_le_u8(unsigned char *buf, uint8_t val) { buf[0] = val; }
void cpu_to_be_u8(uint8_t *buf, uint8_t val) { buf[0] = val; }

void cpu_to_le_u16(unsigned char *buf, uint16_t val)
{
    buf[0] = static_cast<unsigned char>(val);
    buf[1] = static_cast<unsigned char>(val >> 8);
}

void cpu_to_be_u16(uint8_t *buf, uint16_t val)
{
    buf[0] = static_cast<uint8_t>(val >> 8);
    buf[1] = static_cast<uint8_t>(val);
}

void cpu_to_le_u32(unsigned char *buf, uint32_t val)
{
    buf[0] = static_cast<unsigned char>(val);
    buf[1] = static_cast<unsigned char>(val >> 8);
    buf[2] = static_cast<unsigned char>(val >> 16);
    buf[3] = static_cast<unsigned char>(val >> 24);
}

void cpu_to_be_u32(uint8_t *buf, uint32_t val)
{
    buf[0] = static_cast<uint8_t>(val >> 24);
    buf[1] = static_cast<uint8_t>(val >> 16);
    buf[2] = static_cast<uint8_t>(val >> 8);
    buf[3] = static_cast<uint8_t>(val);
}

// Signed writers store the two's-complement pattern, which the conversion to
// the unsigned type of the same width yields exactly.
void cpu_to_le_s8(unsigned char *buf, int8_t val) { cpu_to_le_u8(buf, static_cast<uint8_t>(val)); }
void cpu_to_be_s8(uint8_t *buf, int8_t val) { cpu_to_be_u8(buf, static_cast<uint8_t>(val)); }
void cpu_to_le_s16(unsigned char *buf, int16_t val) { cpu_to_le_u16(buf, static_cast<uint16_t>(val)); }
void cpu_to_be_s16(uint8_t *buf, int16_t val) { cpu_to_be_u16(buf, static_cast<uint16_t>(val)); }
void cpu_to_le_s32(unsigned char *buf, int32_t val) { cpu_to_le_u32(buf, static_cast<uint32_t>(val)); }
void cpu_to_be_s32(uint8_t *buf, int32_t val) { cpu_to_be_u32(buf, static_cast<uint32_t>(val)); }

}  // extern "C"
