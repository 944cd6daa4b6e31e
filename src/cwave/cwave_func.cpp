// WAVE reader: mono PCM RIFF/WAVE files (and, for the plan API, IEEE float and
// WAVE_FORMAT_EXTENSIBLE), every field and sample composed from its
// little-endian bytes through the cint helpers.
#include "cwave_func.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cint.h"
#include "cwave_stream.h"

namespace {

// Samples read per batch; the batch buffer is sized for this many whatever
// the number of samples asked for.
constexpr int CWAVE_BUFFER_SIZE = 4096;

// The RIFF header ("RIFF", size, "WAVE") that the first chunk follows.
constexpr uint32_t RIFF_HEADER_LENGTH = 12;

// Every offset the reader forms stays below the RIFF bound, 2^32 + 7, or below
// the file's own size; both fit a long on the LP64 hosts the module targets.
static_assert(sizeof(long) >= 8, "file offsets beyond 4 GiB must fit a long");

struct FreeDeleter {
    void operator()(void *block) const { std::free(block); }
};

struct StreamCloser {
    void operator()(FILE *stream) const { std::fclose(stream); }
};

using Stream = std::unique_ptr<FILE, StreamCloser>;

// A mark or chunk id, kept in the order its bytes stand in the file.
int _read_be_field(FILE *ptr, char *dest, int length)
{
    return std::fread(dest, static_cast<size_t>(length), 1, ptr) == 1 ? CWAVE_SUCCESS : CWAVE_FAILURE;
}

int _read_le_u16_field(FILE *ptr, uint16_t *dest)
{
    unsigned char bytes[2];
    if (std::fread(bytes, sizeof bytes, 1, ptr) != 1) {
        return CWAVE_FAILURE;
    }
    *dest = le_u16_to_cpu(bytes);
    return CWAVE_SUCCESS;
}

int _read_le_u32_field(FILE *ptr, uint32_t *dest)
{
    unsigned char bytes[4];
    if (std::fread(bytes, sizeof bytes, 1, ptr) != 1) {
        return CWAVE_FAILURE;
    }
    *dest = le_u32_to_cpu(bytes);
    return CWAVE_SUCCESS;
}

// Walks the chunk list from the first chunk after the RIFF header and stops at
// the first chunk called `match`, leaving the stream at its first data byte.
// The next header is looked for right after a chunk's data, also after a chunk
// of odd size: a writer's pad byte is not skipped, so in a padded file the
// walk reads the next header one byte early.
int _seek_to_chunk(FILE *ptr, const WAVE_INFO *header, const char *match, uint32_t *size)
{
    // The end of the file as the RIFF header declares it; formed in 64 bits,
    // since a declared size of 2^32 - 1 is legal.
    const uint64_t bound = static_cast<uint64_t>(header->leChunkSize) + 8u;
    std::rewind(ptr);
    uint32_t distance = RIFF_HEADER_LENGTH;
    for (;;) {
        const long position = std::ftell(ptr);
        if (position < 0) {
            return CWAVE_FAILURE;
        }
        // Look at a chunk only while its 8-byte header ends before the bound.
        if (static_cast<uint64_t>(position) + distance + 8u >= bound) {
            return CWAVE_FAILURE;
        }
        if (std::fseek(ptr, static_cast<long>(distance), SEEK_CUR) != 0) {
            return CWAVE_FAILURE;
        }
        char id[4];
        if (_read_be_field(ptr, id, 4) != CWAVE_SUCCESS) {
            return CWAVE_FAILURE;
        }
        uint32_t chunk_size = 0;
        if (_read_le_u32_field(ptr, &chunk_size) != CWAVE_SUCCESS) {
            return CWAVE_FAILURE;
        }
        distance = chunk_size;
        if (std::memcmp(id, match, 4) == 0) {
            *size = chunk_size;
            return CWAVE_SUCCESS;
        }
    }
}

// One sample of `length` bytes as a double with full scale 1.0. The scale
// factors are exact powers of two, so the conversion is exact.
inline double _le_to_double(const unsigned char *buffer, uint32_t length)
{
    switch (length) {
    case 1:
        // 8-bit WAVE samples are unsigned, centred on 128.
        return (static_cast<int>(le_u8_to_cpu(buffer)) - 128) * 0x1p-7;
    case 2: return le_s16_to_cpu(buffer) * 0x1p-15;
    case 3: {
        // No 24-bit helper exists: the top byte carries the sign, the two
        // below it are taken unsigned.
        const int32_t value = static_cast<int32_t>(le_s8_to_cpu(buffer + 2)) * 65536 +
                              static_cast<int32_t>(le_u16_to_cpu(buffer));
        return value * 0x1p-23;
    }
    case 4: return le_s32_to_cpu(buffer) * 0x1p-31;
    default: return 0.0;
    }
}

// IEEE float samples: the bits are composed from their bytes, then taken as
// the float or double they encode; widening a float to double is exact, so
// the sample is the value the file holds, unscaled.
inline double _le_float_to_double(const unsigned char *buffer)
{
    const uint32_t bits = le_u32_to_cpu(buffer);
    float value;
    static_assert(sizeof value == sizeof bits, "float must be IEEE binary32");
    std::memcpy(&value, &bits, sizeof value);
    return static_cast<double>(value);
}

inline double _le_double_to_double(const unsigned char *buffer)
{
    const uint64_t bits =
        static_cast<uint64_t>(le_u32_to_cpu(buffer)) | static_cast<uint64_t>(le_u32_to_cpu(buffer + 4)) << 32;
    double value;
    static_assert(sizeof value == sizeof bits, "double must be IEEE binary64");
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void convert_float_samples(const unsigned char *buffer, uint32_t bytes_per_sample, uint32_t count,
                           double *dest)
{
    if (bytes_per_sample == 4) {
        for (uint32_t i = 0; i < count; ++i) dest[i] = _le_float_to_double(buffer + 4 * i);
    } else if (bytes_per_sample == 8) {
        for (uint32_t i = 0; i < count; ++i) dest[i] = _le_double_to_double(buffer + 8 * i);
    } else {
        for (uint32_t i = 0; i < count; ++i) dest[i] = 0.0;
    }
}

// The GUID of an EXTENSIBLE header's sub-format is the sub-format's format
// tag in its first two bytes followed by these fourteen, the same for every
// standard one (KSDATAFORMAT_SUBTYPE_PCM, ..._IEEE_FLOAT).
constexpr unsigned char SUBFORMAT_GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The length of an EXTENSIBLE "fmt " chunk: 16 bytes of the PCM fields, then
// cbSize, the valid bits, the channel mask and the 16-byte sub-format.
constexpr uint32_t EXTENSIBLE_FMT_LENGTH = 40;
constexpr uint16_t EXTENSIBLE_EXTRA_LENGTH = 22;

// `count` samples of `bytes_per_sample` bytes each, converted in one loop per
// width so that the width is not looked at per sample.
void convert_samples(const unsigned char *buffer, uint32_t bytes_per_sample, uint32_t count, double *dest)
{
    switch (bytes_per_sample) {
    case 1:
        for (uint32_t i = 0; i < count; ++i) dest[i] = _le_to_double(buffer + i, 1);
        break;
    case 2:
        for (uint32_t i = 0; i < count; ++i) dest[i] = _le_to_double(buffer + 2 * i, 2);
        break;
    case 3:
        for (uint32_t i = 0; i < count; ++i) dest[i] = _le_to_double(buffer + 3 * i, 3);
        break;
    case 4:
        for (uint32_t i = 0; i < count; ++i) dest[i] = _le_to_double(buffer + 4 * i, 4);
        break;
    default:
        for (uint32_t i = 0; i < count; ++i) dest[i] = 0.0;
        break;
    }
}

}  // namespace

namespace cwave_detail {

bool in_range(const WAVE_INFO *header, uint32_t from_sample, uint32_t number_samples)
{
    return static_cast<uint64_t>(from_sample) + number_samples <= header->coNumSamples;
}

uint64_t sample_offset(const WAVE_INFO *header, uint32_t from_sample)
{
    // Formed in 64 bits: the samples counted at open all lie inside the file,
    // and in a file beyond 4 GiB a 32-bit offset would wrap onto the header.
    return static_cast<uint64_t>(header->coSubchunkDataStart) +
           static_cast<uint64_t>(from_sample) * header->coBytesPerSample;
}

size_t batch_bytes(const WAVE_INFO *header)
{
    return static_cast<size_t>(CWAVE_BUFFER_SIZE) * header->coBytesPerSample;
}

uint32_t read_batches(FILE *ptr, uint32_t bytes_per_sample, double *dest, uint32_t number_samples,
                      unsigned char *buffer, Encoding encoding)
{
    uint32_t j = 0;
    uint32_t remaining = number_samples;
    while (remaining != 0) {
        const uint32_t batch = remaining >= static_cast<uint32_t>(CWAVE_BUFFER_SIZE)
                                   ? static_cast<uint32_t>(CWAVE_BUFFER_SIZE)
                                   : remaining;
        const size_t read = std::fread(buffer, bytes_per_sample, batch, ptr);
        // Every sample asked for lies inside the file, so nothing delivered
        // means an I/O error: report it rather than pass off zeros.
        if (read == 0) {
            break;
        }
        if (encoding == Encoding::kFloat) {
            convert_float_samples(buffer, bytes_per_sample, static_cast<uint32_t>(read), dest + j);
        } else {
            convert_samples(buffer, bytes_per_sample, static_cast<uint32_t>(read), dest + j);
        }
        j += static_cast<uint32_t>(read);
        remaining -= static_cast<uint32_t>(read);
    }
    return j;
}

SampleReader::SampleReader(FILE *stream, const WAVE_INFO *header, Encoding encoding)
    : stream_(stream), header_(header), encoding_(encoding)
{
}

bool SampleReader::init()
{
    buffer_.reset(static_cast<unsigned char *>(std::calloc(batch_bytes(header_), 1)));
    return buffer_ != nullptr;
}

int SampleReader::read(double *dest, uint32_t from_sample, uint32_t number_samples)
{
    if (!in_range(header_, from_sample, number_samples)) {
        return CWAVE_FAILURE;
    }
    const uint64_t target_pos = sample_offset(header_, from_sample);
    if (!position_known_) {
        const long position = std::ftell(stream_);
        position_known_ = position >= 0;
        position_ = static_cast<uint64_t>(position);
    }
    if (!position_known_ || position_ != target_pos) {
        if (std::fseek(stream_, static_cast<long>(target_pos), SEEK_SET) != 0) {
            position_known_ = false;
            return CWAVE_FAILURE;
        }
        position_known_ = true;
        position_ = target_pos;
    }
    const uint32_t delivered =
        read_batches(stream_, header_->coBytesPerSample, dest, number_samples, buffer_.get(), encoding_);
    position_ += static_cast<uint64_t>(delivered) * header_->coBytesPerSample;
    return delivered == number_samples ? CWAVE_SUCCESS : CWAVE_FAILURE;
}

FILE *open_wave(const char *path, WAVE_INFO *header, Fault *fault)
{
    Encoding encoding;
    bool extensible;
    return open_wave(path, header, Accept::kPcmTag, &encoding, &extensible, fault);
}

FILE *open_wave(const char *path, WAVE_INFO *header, Accept accept, Encoding *encoding, bool *extensible,
                Fault *fault)
{
    *fault = Fault::kNone;
    *encoding = Encoding::kPcm;
    *extensible = false;
    // All zero first, so that the record is all zero after every failure.
    *header = WAVE_INFO{};
    if (path == nullptr) {
        *fault = Fault::kOpen;
        return nullptr;
    }
    // Every early return below closes the stream.
    Stream stream(std::fopen(path, "rb"));
    if (!stream) {
        *fault = Fault::kOpen;
        return nullptr;
    }
    FILE *ptr = stream.get();
    // The caller's record receives this one only when every test has passed.
    WAVE_INFO info{};
    char mark[4];

    std::rewind(ptr);
    if (_read_be_field(ptr, mark, 4) != CWAVE_SUCCESS || std::memcmp(mark, "RIFF", 4) != 0) {
        *fault = Fault::kNotRiff;
        return nullptr;
    }
    if (_read_le_u32_field(ptr, &info.leChunkSize) != CWAVE_SUCCESS) {
        *fault = Fault::kNotRiff;
        return nullptr;
    }
    if (_read_be_field(ptr, mark, 4) != CWAVE_SUCCESS || std::memcmp(mark, "WAVE", 4) != 0) {
        *fault = Fault::kNotWave;
        return nullptr;
    }

    if (_seek_to_chunk(ptr, &info, "fmt ", &info.leSubchunkFmtSize) != CWAVE_SUCCESS) {
        *fault = Fault::kNoFmt;
        return nullptr;
    }
    if (info.leSubchunkFmtSize < 16) {
        *fault = Fault::kNoFmt;
        return nullptr;
    }
    if (_read_le_u16_field(ptr, &info.leAudioFormat) != CWAVE_SUCCESS) {
        *fault = Fault::kNotPcm;
        return nullptr;
    }
    const bool wide = accept == Accept::kPcmAndFloat;
    const bool is_extensible = wide && info.leAudioFormat == WAVE_FORMAT_EXTENSIBLE;
    bool is_float = wide && info.leAudioFormat == WAVE_FORMAT_IEEE_FLOAT;
    if (info.leAudioFormat != WAVE_FORMAT_PCM && !is_extensible && !is_float) {
        *fault = Fault::kNotPcm;
        return nullptr;
    }
    if (_read_le_u16_field(ptr, &info.leNumChannels) != CWAVE_SUCCESS ||
        info.leNumChannels != WAVE_CHANNELS_MONO) {
        *fault = Fault::kChannels;
        return nullptr;
    }
    if (_read_le_u32_field(ptr, &info.leSampleRate) != CWAVE_SUCCESS ||
        _read_le_u32_field(ptr, &info.leByteRate) != CWAVE_SUCCESS ||
        _read_le_u16_field(ptr, &info.leBlockAlign) != CWAVE_SUCCESS ||
        _read_le_u16_field(ptr, &info.leBitsPerSample) != CWAVE_SUCCESS) {
        *fault = Fault::kNoFmt;
        return nullptr;
    }
    if (is_extensible) {
        // The sub-format says what the samples are; the valid bits say how
        // many of the container's top bits carry the sample, the rest being
        // zero, so reading the whole container gives the sample exactly.
        uint16_t extra = 0;
        uint16_t valid_bits = 0;
        uint32_t channel_mask = 0;
        unsigned char guid[16];
        if (info.leSubchunkFmtSize < EXTENSIBLE_FMT_LENGTH ||
            _read_le_u16_field(ptr, &extra) != CWAVE_SUCCESS || extra < EXTENSIBLE_EXTRA_LENGTH ||
            _read_le_u16_field(ptr, &valid_bits) != CWAVE_SUCCESS ||
            _read_le_u32_field(ptr, &channel_mask) != CWAVE_SUCCESS ||
            std::fread(guid, sizeof guid, 1, ptr) != 1) {
            *fault = Fault::kNoFmt;
            return nullptr;
        }
        const uint16_t sub_format = le_u16_to_cpu(guid);
        if (std::memcmp(guid + 2, SUBFORMAT_GUID_TAIL, sizeof SUBFORMAT_GUID_TAIL) != 0 ||
            (sub_format != WAVE_FORMAT_PCM && sub_format != WAVE_FORMAT_IEEE_FLOAT)) {
            *fault = Fault::kNotPcm;
            return nullptr;
        }
        is_float = sub_format == WAVE_FORMAT_IEEE_FLOAT;
        if (valid_bits > info.leBitsPerSample) {
            *fault = Fault::kWidth;
            return nullptr;
        }
    }
    if (is_float) {
        // Exactly binary32 or binary64: no other float width converts exactly.
        if (info.leBitsPerSample != 32 && info.leBitsPerSample != 64) {
            *fault = Fault::kWidth;
            return nullptr;
        }
    } else if (info.leBitsPerSample < 8 || info.leBitsPerSample > 32) {
        // Samples narrower than a byte have no container width to count them
        // by, and wider than 32 bits no conversion.
        *fault = Fault::kWidth;
        return nullptr;
    }
    // Samples are read packed, one container of (bits + 7) / 8 bytes after the
    // other. A block wider than that holds each sample in a larger container,
    // as 24 valid bits in 4 bytes (what arecord -f S24_LE writes under format
    // tag 1): read packed, its bytes would become garbage samples, and more of
    // them than the file holds. A block that is equal, smaller or 0 (some
    // writers leave it so) says nothing against packed samples.
    const uint32_t container = (static_cast<uint32_t>(info.leBitsPerSample) + 7u) / 8u;
    if (info.leBlockAlign > static_cast<uint32_t>(info.leNumChannels) * container) {
        *fault = Fault::kBlock;
        return nullptr;
    }

    if (_seek_to_chunk(ptr, &info, "data", &info.leSubchunkDataSize) != CWAVE_SUCCESS) {
        *fault = Fault::kNoData;
        return nullptr;
    }
    if (info.leSubchunkDataSize == 0) {
        *fault = Fault::kNoData;
        return nullptr;
    }
    const long data_start = std::ftell(ptr);
    // A data chunk whose header ends past 4 GiB cannot be described by the
    // record's 32-bit offset.
    if (data_start < 0 || static_cast<uint64_t>(data_start) > UINT32_MAX) {
        *fault = Fault::kDataOffset;
        return nullptr;
    }
    info.coSubchunkDataStart = static_cast<uint32_t>(data_start);

    // Truncated recordings, and streaming writers that never came back to fix
    // the size, declare more data than the file holds: count only the bytes
    // that are really there.
    if (std::fseek(ptr, 0, SEEK_END) != 0) {
        *fault = Fault::kRead;
        return nullptr;
    }
    const long file_size = std::ftell(ptr);
    if (file_size < 0 || std::fseek(ptr, data_start, SEEK_SET) != 0) {
        *fault = Fault::kRead;
        return nullptr;
    }
    const uint64_t present = file_size > data_start ? static_cast<uint64_t>(file_size - data_start) : 0u;
    const uint64_t available = present < info.leSubchunkDataSize ? present : info.leSubchunkDataSize;

    // Samples whose width is not a whole number of bytes are stored
    // left-justified in the next whole byte, which is their container.
    info.coNumSamples =
        static_cast<uint32_t>(available / (static_cast<uint64_t>(info.leNumChannels) * container));
    info.coBytesPerSample = container;
    // A 32-bit sum: it wraps for data that ends beyond 4 GiB, and nothing in
    // the reader consults it.
    info.coMaxDataPosition = info.coSubchunkDataStart + info.leSubchunkDataSize;

    *header = info;
    *encoding = is_float ? Encoding::kFloat : Encoding::kPcm;
    *extensible = is_extensible;
    return stream.release();
}

}  // namespace cwave_detail

extern "C" {

FILE *wave_open(const char *path, WAVE_INFO *header)
{
    cwave_detail::Fault fault;
    return cwave_detail::open_wave(path, header, &fault);
}

int wave_read_double(FILE *ptr, const WAVE_INFO *header, double *dest, uint32_t from_sample,
                     uint32_t number_samples)
{
    if (!cwave_detail::in_range(header, from_sample, number_samples)) {
        return CWAVE_FAILURE;
    }
    const uint64_t target_pos = cwave_detail::sample_offset(header, from_sample);
    const long position = std::ftell(ptr);
    if (position < 0 || static_cast<uint64_t>(position) != target_pos) {
        // Not consulted: a stream that wave_open could walk is seekable.
        (void)std::fseek(ptr, static_cast<long>(target_pos), SEEK_SET);
    }

    std::unique_ptr<unsigned char[], FreeDeleter> buffer(
        static_cast<unsigned char *>(std::calloc(cwave_detail::batch_bytes(header), 1)));
    if (!buffer) {
        return CWAVE_FAILURE;
    }
    return cwave_detail::read_batches(ptr, header->coBytesPerSample, dest, number_samples, buffer.get()) ==
                   number_samples
               ? CWAVE_SUCCESS
               : CWAVE_FAILURE;
}

int wave_close(FILE *ptr) { return std::fclose(ptr) == 0 ? 0 : -1; }

}  // extern "C"
