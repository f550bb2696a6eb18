// The 64-byte GPU records of the GLES command queues and the 12-byte
// descriptors that name them, as the GLES kernel layer writes them and the
// kernel's queue front end reads them.
#ifndef PLATFORM_UAPI_GLES_QUEUE_RECORD_H
#define PLATFORM_UAPI_GLES_QUEUE_RECORD_H

#include <cstdint>
#include <cstring>

namespace Kmd {

constexpr uint32_t GLES_RECORD_BYTES = 64;
constexpr uint32_t GLES_DESC_BYTES = 12;

// Record: the 64-bit value, the 64-bit address it acts on, the event's
// token; the rest stays zero.  The first 20 bytes are the filled part.
constexpr uint32_t GLES_RECORD_VALUE = 0;
constexpr uint32_t GLES_RECORD_ADDRESS = 8;
constexpr uint32_t GLES_RECORD_TOKEN = 16;
constexpr uint32_t GLES_RECORD_FILLED_BYTES = 20;

// Descriptor: the record's GPU address, then a word whose bits 0-7 are the
// kind and whose bits above are the event's token.
constexpr uint32_t GLES_DESC_RECORD = 0;
constexpr uint32_t GLES_DESC_WORD = 8;
constexpr uint32_t GLES_DESC_KIND_BITS = 8;
constexpr uint32_t GLES_DESC_KIND_MASK = 0xffu;

enum GlesRecordKind : uint32_t {
    GLES_RECORD_TIMESTAMP = 0,
    GLES_RECORD_FILL = 1,
    GLES_RECORD_SIGNAL = 2,
    GLES_RECORD_WAIT = 3,
};

struct GlesRecordFields {
    uint64_t value;
    uint64_t address;
    uint32_t token;
};

struct GlesDescFields {
    uint64_t record;
    uint32_t kind;
    uint32_t token;
};

inline void GlesRecordPut(uint8_t* record, const GlesRecordFields& fields)
{
    std::memcpy(record + GLES_RECORD_VALUE, &fields.value, sizeof(fields.value));
    std::memcpy(record + GLES_RECORD_ADDRESS, &fields.address, sizeof(fields.address));
    std::memcpy(record + GLES_RECORD_TOKEN, &fields.token, sizeof(fields.token));
}

inline GlesRecordFields GlesRecordGet(const uint8_t* record)
{
    GlesRecordFields fields = {};
    std::memcpy(&fields.value, record + GLES_RECORD_VALUE, sizeof(fields.value));
    std::memcpy(&fields.address, record + GLES_RECORD_ADDRESS, sizeof(fields.address));
    std::memcpy(&fields.token, record + GLES_RECORD_TOKEN, sizeof(fields.token));
    return fields;
}

inline void GlesDescPut(uint8_t* desc, const GlesDescFields& fields)
{
    const uint32_t word = (fields.kind & GLES_DESC_KIND_MASK) | (fields.token << GLES_DESC_KIND_BITS);
    std::memcpy(desc + GLES_DESC_RECORD, &fields.record, sizeof(fields.record));
    std::memcpy(desc + GLES_DESC_WORD, &word, sizeof(word));
}

inline GlesDescFields GlesDescGet(const uint8_t* desc)
{
    GlesDescFields fields = {};
    uint32_t word = 0;
    std::memcpy(&fields.record, desc + GLES_DESC_RECORD, sizeof(fields.record));
    std::memcpy(&word, desc + GLES_DESC_WORD, sizeof(word));
    fields.kind = word & GLES_DESC_KIND_MASK;
    fields.token = word >> GLES_DESC_KIND_BITS;
    return fields;
}

}  // namespace Kmd

#endif
