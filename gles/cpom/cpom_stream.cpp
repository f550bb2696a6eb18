/*
 * Reads and writes byte streams over flat buffers and loads a cached stage binary with them. A
 * transfer is cut to the bytes or room left, and its return value is the sole sign of that. The
 * loader fetches a record from the blob cache, checks its sizes against the link cache's entry and
 * copies the binary out.
 */
#include "gles/cpom/cpom_stream.h"

#include <string.h>

#include "gles/cpom/cpom_blob_cache.h"
#include "gles/cpom/cpom_module.h"
#include "umd/utils/secure/securec.h"

// The reader borrows the data, which must outlive it. Null data makes an empty stream whatever the
// size.
cpom_stream_reader* cpom_stream_reader_create(void* /*unused*/, const void* data, uint64_t size)
{
    auto* reader = static_cast<cpom_stream_reader*>(cpom_alloc(sizeof(cpom_stream_reader)));
    if (reader == nullptr) {
        return nullptr;
    }
    reader->position = static_cast<const uint8_t*>(data);
    reader->end = reader->position + (data != nullptr ? size : 0);
    return reader;
}

// With 10 bytes left, a request for 16 copies 10 and the next returns 0. The position moves only
// after a successful copy.
uint64_t cpom_stream_read(cpom_stream_reader* reader, void* destination, uint64_t n)
{
    const uint64_t left = static_cast<uint64_t>(reader->end - reader->position);
    const uint64_t count = n < left ? n : left;
    if (count == 0 || memcpy_s(destination, n, reader->position, count) != 0) {
        return 0;
    }
    reader->position += count;
    return count;
}

void cpom_stream_reader_free(cpom_stream_reader* reader)
{
    cpom_free(reader);
}

cpom_stream_writer* cpom_stream_writer_create(void* /*unused*/, uint64_t capacity)
{
    const uint64_t size = sizeof(cpom_stream_writer) + capacity;
    // cpom_alloc is given a 32-bit size, so a larger total is refused rather than cut short.
    auto* writer = size <= UINT32_MAX ? static_cast<cpom_stream_writer*>(cpom_alloc(static_cast<uint32_t>(size)))
                                      : nullptr;
    if (writer == nullptr) {
        return nullptr;
    }
    writer->position = reinterpret_cast<uint8_t*>(writer + 1);
    writer->end = writer->position + capacity;
    return writer;
}

uint64_t cpom_stream_write(cpom_stream_writer* writer, const void* source, uint64_t n)
{
    if (n == 0) {
        return 0;
    }
    const uint64_t room = static_cast<uint64_t>(writer->end - writer->position);
    const uint64_t count = n < room ? n : room;
    if (count == 0 || memcpy_s(writer->position, room, source, count) != 0) {
        return 0;
    }
    writer->position += count;
    return count;
}

void cpom_stream_writer_free(cpom_stream_writer* writer)
{
    cpom_free(writer);
}

// The pointer lies inside the writer's own block and dies with it; size is what was written, not
// the capacity.
uint8_t* cpom_stream_writer_data(cpom_stream_writer* writer, uint64_t* size)
{
    uint8_t* data = reinterpret_cast<uint8_t*>(writer + 1);
    *size = static_cast<uint64_t>(writer->position - data);
    return data;
}

uint8_t* cpom_link_cache_load_stage(const cpom_stage_entry* entry, void* /*unused*/,
                                    const cpom_compiler_context* compiler_context)
{
    uint64_t value_size = 0;
    uint8_t* value = cpom_blob_get(compiler_context, entry->key, sizeof(entry->key), &value_size);
    if (value == nullptr) {
        return nullptr;
    }
    uint8_t* binary = nullptr;
    const uint64_t header = cpom_stage_record_header_size(value, value_size);
    uint64_t stored = 0;
    // The stored size can be read only if the value reaches past header and size field.
    if (value_size > 4 && value_size > header + 8) {
        memcpy(&stored, value + header, sizeof(stored));
    }
    // The value must be exactly header, 8 size bytes and payload: a 4-byte header and 100-byte
    // payload need 112.
    if (value_size > 4 && value_size > header + 8 && stored == entry->binary_size && stored <= UINT32_MAX &&
        value_size == entry->payload_size + header + 8) {
        cpom_stream_reader* reader = cpom_stream_reader_create(nullptr, value + header + 8, entry->payload_size);
        binary = reader != nullptr ? static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(entry->binary_size)))
                                   : nullptr;
        // A payload shorter than the binary gives a short read, and the partial copy is dropped.
        if (binary != nullptr && cpom_stream_read(reader, binary, entry->binary_size) != entry->binary_size) {
            cpom_free(binary);
            binary = nullptr;
        }
        cpom_stream_reader_free(reader);
    }
    cpom_free(value);
    return binary;
}
