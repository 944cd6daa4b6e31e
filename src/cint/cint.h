/*
 * cint: reading and writing 8-, 16- and 32-bit integers in a named byte order.
 *
 * Readers compose the value from the individual bytes at `buf`; writers store
 * the individual bytes of `val`. The result depends only on the byte order in
 * the function's name (`le` little-endian, `be` big-endian), never on the
 * host's. No buffer needs any alignment; each function touches exactly 1, 2 or
 * 4 bytes from `buf` on, which the caller guarantees are there.
 *
 * Nothing is allocated, nothing fails, nothing is kept between calls.
 */
#ifndef VIRED_CINT_H
#define VIRED_CINT_H

#include <stdint.h>

#if defined(_WIN32)
#define CINT_EXPORT __declspec(dllexport)
#else
#define CINT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

CINT_EXPORT uint8_t le_u8_to_cpu(const unsigned char *buf);
CINT_EXPORT uint8_t be_u8_to_cpu(const unsigned char *buf);
CINT_EXPORT uint16_t le_u16_to_cpu(const unsigned char *buf);
CINT_EXPORT uint16_t be_u16_to_cpu(const unsigned char *buf);
CINT_EXPORT uint32_t le_u32_to_cpu(const unsigned char *buf);
CINT_EXPORT uint32_t be_u32_to_cpu(const unsigned char *buf);
CINT_EXPORT int8_t le_s8_to_cpu(const unsigned char *buf);
CINT_EXPORT int8_t be_s8_to_cpu(const unsigned char *buf);
CINT_EXPORT int16_t le_s16_to_cpu(const unsigned char *buf);
CINT_EXPORT int16_t be_s16_to_cpu(const unsigned char *buf);
CINT_EXPORT int32_t le_s32_to_cpu(const unsigned char *buf);
CINT_EXPORT int32_t be_s32_to_cpu(const unsigned char *buf);

CINT_EXPORT void cpu_to_le_u8(unsigned char *buf, uint8_t val);
CINT_EXPORT void cpu_to_be_u8(uint8_t *buf, uint8_t val);
CINT_EXPORT void cpu_to_le_u16(unsigned char *buf, uint16_t val);
CINT_EXPORT void cpu_to_be_u16(uint8_t *buf, uint16_t val);
CINT_EXPORT void cpu_to_le_u32(unsigned char *buf, uint32_t val);
CINT_EXPORT void cpu_to_be_u32(uint8_t *buf, uint32_t val);
CINT_EXPORT void cpu_to_le_s8(unsigned char *buf, int8_t val);
CINT_EXPORT void cpu_to_be_s8(uint8_t *buf, int8_t val);
CINT_EXPORT void cpu_to_le_s16(unsigned char *buf, int16_t val);
CINT_EXPORT void cpu_to_be_s16(uint8_t *buf, int16_t val);
CINT_EXPORT void cpu_to_le_s32(unsigned char *buf, int32_t val);
CINT_EXPORT void cpu_to_be_s32(uint8_t *buf, int32_t val);

#ifdef __cplusplus
}
#endif

#endif /* VIRED_CINT_H */
