// The resource tables a shader stage's binding descriptor points at:
// constant-buffer entries of its uniform blocks, storage entries of its
// storage buffers and of the tessellation emulation buffers, and the copy
// of a program's current uniform values into a fresh uniform block.  The
// stage binding builders share these steps.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_RESOURCES_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_RESOURCES_H

#include <stdint.h>

#include "gles/cstate/state/gles_state.h"

struct cstate_draw_state;
struct cmem_chunk_list;

// The stage binding descriptor (24 bytes): a table address in 16-byte
// units (low 32 address bits) and its entry count minus one per table.
struct cstate_sbd {
    uint8_t bytes[24];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_sbd> = sizeof(cstate_sbd);
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_TSHARP_ADDR = {0, 28};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_TSHARP_COUNT = {28, 4};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_SSHARP_ADDR = {32, 28};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_SSHARP_COUNT = {60, 4};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_CSHARP_ADDR = {64, 28};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_CSHARP_COUNT = {92, 4};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_USHARP_ADDR = {96, 28};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_USHARP_COUNT = {124, 4};
// The constants of a capturing stage whose tables the vertex place does
// not hold (an evaluation stage, a program without a vertex stage).
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_CAPTURE_CONSTANTS = {128, 28};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_AFSHARP_ADDR = {160, 25};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_AFSHARP_COUNT = {185, 6};
inline constexpr gles_block_field<cstate_sbd> CSTATE_SBD_TSHARP_EXP_FORM = {191, 1};
inline constexpr gles_block_field_row<cstate_sbd> CSTATE_SBD_FIELDS[] = {
    {"TsharpAddr", CSTATE_SBD_TSHARP_ADDR},   {"TsharpCount", CSTATE_SBD_TSHARP_COUNT},
    {"SsharpAddr", CSTATE_SBD_SSHARP_ADDR},   {"SsharpCount", CSTATE_SBD_SSHARP_COUNT},
    {"CsharpAddr", CSTATE_SBD_CSHARP_ADDR},   {"CsharpCount", CSTATE_SBD_CSHARP_COUNT},
    {"UsharpAddr", CSTATE_SBD_USHARP_ADDR},   {"UsharpCount", CSTATE_SBD_USHARP_COUNT},
    {"CaptureConstants", CSTATE_SBD_CAPTURE_CONSTANTS},
    {"AfsharpAddr", CSTATE_SBD_AFSHARP_ADDR}, {"AfsharpCount", CSTATE_SBD_AFSHARP_COUNT},
    {"TsharpExpForm", CSTATE_SBD_TSHARP_EXP_FORM},
};
static_assert(gles_block_fields_valid(CSTATE_SBD_FIELDS));

// A constant-buffer entry (16 bytes).
struct cstate_csharp {
    uint8_t bytes[16];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_csharp> = sizeof(cstate_csharp);
inline constexpr gles_block_field<cstate_csharp> CSTATE_CSHARP_ADDRESS_LOW = {0, 32};
inline constexpr gles_block_field<cstate_csharp> CSTATE_CSHARP_ADDRESS_HIGH = {32, 32};
inline constexpr gles_block_field<cstate_csharp> CSTATE_CSHARP_SIZE = {64, 32};
inline constexpr gles_block_field<cstate_csharp> CSTATE_CSHARP_DYN_OFFSET_ENABLE = {96, 1};
inline constexpr gles_block_field<cstate_csharp> CSTATE_CSHARP_DYN_OFFSET_SET_TB_INDEX = {97, 4};
inline constexpr gles_block_field_row<cstate_csharp> CSTATE_CSHARP_FIELDS[] = {
    {"Address low", CSTATE_CSHARP_ADDRESS_LOW},
    {"Address high", CSTATE_CSHARP_ADDRESS_HIGH},
    {"Size", CSTATE_CSHARP_SIZE},
    {"DynOffsetEnable", CSTATE_CSHARP_DYN_OFFSET_ENABLE},
    {"DynOffsetSetTbIndex", CSTATE_CSHARP_DYN_OFFSET_SET_TB_INDEX},
};
static_assert(gles_block_fields_valid(CSTATE_CSHARP_FIELDS));

// A storage entry (32 bytes) in its buffer form; the byte size spans two
// 32-bit units.
struct cstate_usharp {
    uint8_t bytes[32];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_usharp> = sizeof(cstate_usharp);
inline constexpr gles_block_field<cstate_usharp> CSTATE_USHARP_ADDRESS_LOW = {0, 32};
inline constexpr gles_block_field<cstate_usharp> CSTATE_USHARP_ADDRESS_HIGH = {32, 32};
inline constexpr gles_block_field<cstate_usharp> CSTATE_USHARP_VIEW_TYPE = {64, 3};
inline constexpr gles_block_field<cstate_usharp> CSTATE_USHARP_VIEW_FORMAT = {67, 8};
inline constexpr gles_block_field<cstate_usharp> CSTATE_USHARP_VIEW_IMAGE_LAYOUT = {75, 4};
inline constexpr gles_block_field<cstate_usharp> CSTATE_USHARP_BIT79 = {79, 1};
inline constexpr gles_block_field<cstate_usharp> CSTATE_USHARP_SIZE_LOW = {80, 16};
inline constexpr gles_block_field<cstate_usharp> CSTATE_USHARP_SIZE_HIGH = {96, 16};
inline constexpr gles_block_field_row<cstate_usharp> CSTATE_USHARP_FIELDS[] = {
    {"Address low", CSTATE_USHARP_ADDRESS_LOW},
    {"Address high", CSTATE_USHARP_ADDRESS_HIGH},
    {"ViewType", CSTATE_USHARP_VIEW_TYPE},
    {"ViewFormat", CSTATE_USHARP_VIEW_FORMAT},
    {"ViewImageLayout", CSTATE_USHARP_VIEW_IMAGE_LAYOUT},
    {"bit 79", CSTATE_USHARP_BIT79},
    {"Size low", CSTATE_USHARP_SIZE_LOW},
    {"Size high", CSTATE_USHARP_SIZE_HIGH},
};
static_assert(gles_block_fields_valid(CSTATE_USHARP_FIELDS));
inline constexpr uint32_t CSTATE_USHARP_VIEW_BUFFER = 4;
// The largest buffer a storage entry describes; larger ones are cut.
inline constexpr uint64_t CSTATE_USHARP_MAX_SIZE = 0x40000000;

// A buffer bound to a uniform-buffer or storage-buffer binding point.
// One binding point (address 0: nothing bound): the context's own record,
// so that a draw reads the bound tables in place.
using cstate_buffer_binding = gles_binding_cache_entry;
// The binding points of the context, as the draw state names them.
struct cstate_buffer_bindings {
    const cstate_buffer_binding* uniform;
    uint32_t uniform_count;
    const cstate_buffer_binding* storage;
    uint32_t storage_count;
};

// The tessellation emulation buffers at the start of the draw state's side
// record, in the order of their presence bits 1, 4, 0x20, 2, 8, 0x10.
struct cstate_tess_buffer {
    uint64_t address;
    uint32_t size;
    uint32_t element_size;
};
inline constexpr uint32_t CSTATE_TESS_BUFFERS = 6;
inline constexpr uint32_t CSTATE_TESS_TABLE_BYTES = CSTATE_TESS_BUFFERS * sizeof(cstate_usharp);
static_assert(CSTATE_TESS_BUFFERS * sizeof(cstate_tess_buffer) <= 96, "the geometry record follows the buffers");

// A program's entry index that the stage does not use.
inline constexpr uint32_t CSTATE_ENTRY_UNUSED = 0xFFFFFFFFu;

// What the program code hands the stage builders.
// A storage-buffer item of a stage.
struct cstate_storage_item {
    uint32_t binding;
    uint32_t entry;  // CSTATE_ENTRY_UNUSED: not used by the stage
    uint32_t fixed_size;
    uint32_t array_stride;
    uint32_t further;
};
struct cstate_storage_items {
    uint32_t count;
    const cstate_storage_item* items;
};
// A uniform block of a stage.
struct cstate_uniform_block_item {
    uint32_t entry;  // CSTATE_ENTRY_UNUSED: not used by the stage
    uint32_t binding;
    uint32_t further;
};
struct cstate_uniform_block_list {
    uint32_t count;
    const cstate_uniform_block_item* items;
};
// One copy of a uniform's current value into the stage's uniform block.
struct cstate_uniform_copy {
    uint32_t uniform;
    uint32_t source_offset;
    uint32_t further;
    uint32_t destination_offset;
    uint64_t length;
    uint64_t further_length;
};
struct cstate_uniform_copy_list {
    uint32_t count;
    const cstate_uniform_copy* entries;
};
// The program instance's uniform values: per uniform three words, the
// third its byte offset in the data area.
struct cstate_uniform_storage {
    const uint8_t* data;
    uint32_t count;
    const uint32_t (*records)[3];
};

// Status of the uniform-block step.
enum : int {
    CSTATE_RESOURCES_OK = 0,
    CSTATE_RESOURCES_NO_MEMORY = 1,
    CSTATE_RESOURCES_BAD_LIST = 2,
    CSTATE_RESOURCES_TOO_MANY = 3,
};

// With a nonzero address, points the constant-buffer table reference at
// it; address 0 leaves the descriptor as it was.
void cstate_sbd_set_csharp(uint64_t address, uint32_t count, cstate_sbd* sbd);
// qsort order of pointers to storage items, by entry index.
int cstate_compare_storage_items(const void* a, const void* b);
void cstate_fill_storage_buffer_entries(const cstate_buffer_bindings* bindings, const cstate_storage_items* items,
                                        cstate_usharp* table);
// Unbound blocks of one call share one 16-byte placeholder from `arena`.
int cstate_fill_uniform_block_entries(const cstate_buffer_bindings* bindings, cmem_chunk_list* arena,
                                      const cstate_uniform_block_list* blocks, cstate_csharp* table);
// One zeroed buffer entry for the geometry pass's output buffer of the
// draw state's geometry record (size 0 without one), as a table of one.
int cstate_build_geometry_buffer_table(const cstate_draw_state* state, cmem_chunk_list* arena, uint64_t* table,
                                       uint32_t* count);
int cstate_build_tess_buffer_table(const cstate_draw_state* state, cmem_chunk_list* arena, uint64_t* table,
                                   uint32_t* count);
// The run-time sized array lengths of a stage's storage buffers: for each
// item with a uniform and a non-zero stride, in entry order, the record
// {buffer address, element count, 0} goes to uniform first + i through
// `store`.  0, or 3 when the stage has more items than one call sorts.
struct cstate_runtime_size {
    uint64_t address;
    uint32_t elements;
    uint32_t zero;
};
inline constexpr uint32_t CSTATE_RUNTIME_SIZE_ITEMS = 64;
using cstate_uniform_store_fn = void (*)(void* user, uint32_t uniform, const void* value, uint32_t bytes);
uint32_t cstate_storage_element_count(const cstate_buffer_binding* bound, uint32_t start, uint32_t stride);
int cstate_write_runtime_sizes(const cstate_buffer_bindings* bindings, const cstate_storage_items* items,
                               uint32_t first, cstate_uniform_store_fn store, void* user);
// `copies` null or `storage` null: nothing to copy.
void cstate_write_uniform_block(const cstate_uniform_storage* storage, const cstate_uniform_copy_list* copies,
                                uint8_t* block);

#endif
