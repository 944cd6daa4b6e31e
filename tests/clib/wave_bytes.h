/*
 * wave_bytes.h: little-endian bytes and the canonical 44-byte header of a mono
 * PCM WAVE file, for the C checks that write their own files. Written here
 * rather than taken from the engine, whose byte-order helpers libvired does
 * not export; composed byte by byte, so every host writes the same bytes.
 */
#ifndef VIRED_TESTS_WAVE_BYTES_H
#define VIRED_TESTS_WAVE_BYTES_H

#include <stdint.h>
#include <string.h>

static void put16(unsigned char *b, uint32_t v)
{
    b[0] = (unsigned char)(v & 255u);
    b[1] = (unsigned char)(v >> 8 & 255u);
}

static void put32(unsigned char *b, uint32_t v)
{
    put16(b, v & 0xffffu);
    put16(b + 2, v >> 16);
}

/* The header of a file at `rate` Hz whose data chunk declares `declared`
   samples of `bits` bits (a multiple of 8), packed. */
static void wave_header(unsigned char header[44], uint32_t rate, uint32_t bits, uint32_t declared)
{
    const uint32_t bytes = bits / 8;
    memcpy(header, "RIFF", 4);
    put32(header + 4, 36 + declared * bytes);
    memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, 1); /* PCM */
    put16(header + 22, 1); /* mono */
    put32(header + 24, rate);
    put32(header + 28, rate * bytes);
    put16(header + 32, bytes);
    put16(header + 34, bits);
    memcpy(header + 36, "data", 4);
    put32(header + 40, declared * bytes);
}

#endif /* VIRED_TESTS_WAVE_BYTES_H */
