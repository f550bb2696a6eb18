// Working copies of a stage's compiled code before installation: one plain
// view per executable binary and, for the fragment stage, views whose code
// is patched by the binary's kind-4 and kind-5 extension records; their
// upload into GPU memory; and field-wise streaming of records.
#ifndef GLES_CPOM_CPOM_CODE_VIEW_H
#define GLES_CPOM_CPOM_CODE_VIEW_H

#include <stdint.h>

#include "gles/cpom/cpom_shader.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;
struct cmem_heap;
struct cmem_handle;
struct cpom_code_table;
struct cpom_stream_reader;
struct cpom_stream_writer;

// Extension record kinds the driver reads.
enum : uint32_t {
    CPOM_EXTENSION_PATCH_A = 4,
    CPOM_EXTENSION_PATCH_B = 5,
    CPOM_EXTENSION_WORDS = 7,
};

// Flag bits of a view: which patch records shaped its code.
enum : uint32_t {
    CPOM_VIEW_PATCH_A = 2,
    CPOM_VIEW_PATCH_B = 4,
};

// A patch position that patches nothing.
constexpr uint32_t CPOM_PATCH_NONE = 0xFFFFFFFFu;
// Bytes of one packed patch record {u32 position, u64 mask, u64 value}.
constexpr uint32_t CPOM_PATCH_RECORD_SIZE = 20;
// Code is uploaded in 32-byte units at 64-byte-aligned addresses, so that
// every consumer of a code address finds the alignment it needs.
constexpr uint32_t CPOM_CODE_SIZE_UNIT = 32;
constexpr uint32_t CPOM_CODE_ALIGNMENT_LOG2 = 6;

struct cpom_code_view {
    const cmpbe_chunk_EBIN* source;
    uint32_t variant_flags;
    uint8_t* code;
    uint32_t code_size;
    uint32_t words[3];
};
static_assert(sizeof(cpom_code_view) == 40);

struct cpom_code_plan {
    uint32_t flags;
    uint32_t binary;
    uint32_t patch_a;  // extension record index, counted over all records
    uint32_t patch_b;
};

int cpom_code_view_make(cctx_context* context, cpom_code_view* view, uint32_t minimum_size,
                        const cmpbe_chunk_EBIN* binary);
int cpom_code_view_patch(cctx_context* context, cpom_code_view* view, uint32_t size, const cmpbe_chunk_EBIN* binary,
                         uint32_t patch_a, uint32_t patch_b, uint32_t flags);
// 1 with the first binary (and its record) that has an extension record of
// the kind, else 0.
int cpom_code_view_find_kind(const cmpbe_chunk_EBIN* const* binaries, uint32_t count, uint32_t kind,
                             uint32_t* binary_index, uint32_t* record_index);
void cpom_code_view_kind7_words(const cmpbe_chunk_EBIN* binary, uint32_t kind, uint32_t words[3]);
// 0 with the handle and its GPU address, else the heap's or mapping's
// status, or GLES_STATUS_COPY_FAILED.
int cpom_code_view_upload(const cpom_code_view* view, cmem_heap* heap, cmem_handle* handle, uint64_t* address);

// Two passes: plans null counts, then fills up to *count records.  0 when
// the plan does not fit.
int cpom_code_table_plan(const cmpbe_chunk_EBIN* const* binaries, uint32_t count, cpom_code_plan* plans,
                         uint32_t* plan_count);
// The table's entries are cpom_code_view records from the link allocator.
int cpom_code_table_prepare(cctx_context* context, cpom_stage_slot slot, cpom_code_table* table,
                            const void* const* binaries, uint32_t binary_count);

// Streaming.  A field is {offset, size} in the record; an array is the
// offset of its pointer field and of the u64 field holding its byte size.
struct cpom_stream_field {
    uint64_t offset;
    uint64_t size;
};
struct cpom_stream_array {
    uint64_t pointer_offset;
    uint64_t size_offset;
};
int cpom_stream_write_fields(cpom_stream_writer* stream, const void* record, const cpom_stream_field* fields,
                             uint32_t count);
int cpom_stream_write_arrays(cpom_stream_writer* stream, const void* record, const cpom_stream_array* arrays,
                             uint32_t count);
int cpom_stream_read_fields(cpom_stream_reader* stream, void* record, const cpom_stream_field* fields, uint32_t count);
// Replaces the record's arrays (freeing the old ones with cpom_free) only
// when every array arrived whole.
int cpom_stream_read_arrays(cpom_stream_reader* stream, void* record, const cpom_stream_array* arrays, uint32_t count);

#endif
