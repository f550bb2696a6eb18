// Byte streams over flat buffers, for the records CPOM keeps in the
// application's blob cache, and the reader of one cached stage record.
// Neither cursor reports a short copy: callers compare the count returned
// with the count asked for.
#ifndef GLES_CPOM_CPOM_STREAM_H
#define GLES_CPOM_CPOM_STREAM_H

#include <stdint.h>

#include "gles/cpom/cpom_shader.h"

struct cpom_compiler_context;

struct cpom_stream_reader {
    const uint8_t* position;
    const uint8_t* end;
};

// The data bytes follow the two pointers in the same block.
struct cpom_stream_writer {
    uint8_t* position;
    uint8_t* end;
};

cpom_stream_reader* cpom_stream_reader_create(void* unused, const void* data, uint64_t size);
uint64_t cpom_stream_read(cpom_stream_reader* reader, void* destination, uint64_t n);
void cpom_stream_reader_free(cpom_stream_reader* reader);

cpom_stream_writer* cpom_stream_writer_create(void* unused, uint64_t capacity);
uint64_t cpom_stream_write(cpom_stream_writer* writer, const void* source, uint64_t n);
void cpom_stream_writer_free(cpom_stream_writer* writer);
uint8_t* cpom_stream_writer_data(cpom_stream_writer* writer, uint64_t* size);

// A program's stage entry as the link cache keeps it (48 bytes in the
// cache record).
struct cpom_stage_entry {
    uint64_t binary_size;   // B
    uint64_t payload_size;  // stored stage-record bytes after the header
    uint8_t key[20];        // stage link key
    cpom_stage stage;       // a u32 in the cache record
    uint64_t skia;          // 1 when the stage record is tagged "SKSL"
};

// A new heap buffer (cpom_free) with the entry's stage binary read from the
// cache, or null.
uint8_t* cpom_link_cache_load_stage(const cpom_stage_entry* entry, void* unused,
                                    const cpom_compiler_context* compiler_context);

#endif
