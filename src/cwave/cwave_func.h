/*
 * cwave: a reader for mono PCM RIFF/WAVE files.
 *
 * wave_open() validates the header, finds the "fmt " and "data" chunks and
 * describes the file in a WAVE_INFO record; wave_read_double() reads any run of
 * consecutive samples as doubles with full scale 1.0; wave_close() closes the
 * stream. Every header field and sample is little-endian in the file and is
 * composed byte by byte, so the reader behaves the same on any host.
 *
 * Ownership: the FILE * returned by wave_open() belongs to the caller, who hands
 * it to wave_close() exactly once. The reader keeps no state of its own besides
 * the stream's position; calls on one stream must not overlap.
 */
#ifndef VIRED_CWAVE_FUNC_H
#define VIRED_CWAVE_FUNC_H

#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#define CWAVE_EXPORT __declspec(dllexport)
#else
#define CWAVE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define CWAVE_SUCCESS 0
#define CWAVE_FAILURE 1

/* Format tags and channel counts; only PCM and mono are accepted. */
enum {
    WAVE_FORMAT_PCM = 1u,
    WAVE_FORMAT_IEEE_FLOAT = 3u,
    WAVE_FORMAT_ALAW = 6u,
    WAVE_FORMAT_MULAW = 7u,
    WAVE_FORMAT_EXTENSIBLE = 65534u,
    WAVE_CHANNELS_MONO = 1u,
    WAVE_CHANNELS_STERO = 2u
};

/*
 * One open WAVE file. `le` fields are read from the file, `co` fields are
 * computed by wave_open(). The record is either all zero or completely filled.
 */
typedef struct {
    uint32_t leChunkSize;         /* RIFF size as declared: bounds the chunk walk */
    uint32_t leSubchunkFmtSize;   /* length of the "fmt " data, at least 16 */
    uint16_t leAudioFormat;       /* WAVE_FORMAT_PCM */
    uint16_t leNumChannels;       /* WAVE_CHANNELS_MONO */
    uint32_t leSampleRate;        /* samples per second, any value */
    uint32_t leByteRate;          /* as declared, never consulted */
    uint16_t leBlockAlign;        /* as declared; never wider than the packed sample */
    uint16_t leBitsPerSample;     /* the only source of the sample width */
    uint32_t leSubchunkDataSize;  /* length of the sample data as declared, never 0 */
    uint32_t coNumSamples;        /* whole samples present */
    uint32_t coSubchunkDataStart; /* file offset of the first sample byte */
    uint32_t coBytesPerSample;    /* bytes one sample occupies */
    uint32_t coMaxDataPosition;   /* coSubchunkDataStart + leSubchunkDataSize (32-bit) */
} WAVE_INFO;

/*
 * Opens `path` and fills `*header` (which must not be null). Returns the stream,
 * standing at the first sample byte; or null, with `*header` all zero and no
 * stream left open. The caller releases the stream with wave_close().
 */
CWAVE_EXPORT FILE *wave_open(const char *path, WAVE_INFO *header);

/*
 * Stores samples from_sample .. from_sample + number_samples - 1 into
 * dest[0 .. number_samples - 1]. Returns CWAVE_SUCCESS or CWAVE_FAILURE.
 * Allocates a batch buffer that it releases before returning.
 */
CWAVE_EXPORT int wave_read_double(FILE *ptr, const WAVE_INFO *header, double *dest, uint32_t from_sample,
                                  uint32_t number_samples);

/* Closes the stream: 0, or -1 when the close failed (the stream is gone either way). */
CWAVE_EXPORT int wave_close(FILE *ptr);

#ifdef __cplusplus
}
#endif

#endif /* VIRED_CWAVE_FUNC_H */
