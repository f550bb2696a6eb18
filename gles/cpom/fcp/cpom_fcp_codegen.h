// The FCP constant-folding code generator: translates the compiler's
// folding programs (expression trees over uniform values) into FCP jobs'
// parts, RV32 code with its constant pool, the DMA package list that fills
// the FCP's local memory and the binding table the packages read from.
#ifndef GLES_CPOM_FCP_CPOM_FCP_CODEGEN_H
#define GLES_CPOM_FCP_CPOM_FCP_CODEGEN_H

#include <stdint.h>

#include "gles/base/cmem.h"
#include "platform/compiler/cmpbe_api.h"

// Sizes of one chunk's buffers and working arrays.
enum : uint32_t {
    CPOM_FCP_CODE_BYTES = 8192,
    CPOM_FCP_PACKAGE_BYTES = 2044,
    CPOM_FCP_BUFFER_ALIGNMENT_LOG2 = 2,
    CPOM_FCP_RANGE_ENTRIES = 128,
    // Every staged constant costs two budget words (its load and its pool
    // word), so no chunk can stage more than this many.
    CPOM_FCP_CONSTANT_ENTRIES = 1024,
    CPOM_FCP_BINDING_ROOM = 129,
    CPOM_FCP_MAX_BINDINGS = 17,
    CPOM_FCP_MAX_PACKAGES = 510,
    CPOM_FCP_INPUT_LIMIT = 8191,
    CPOM_FCP_OUTPUT_LIMIT = 4096,
    CPOM_FCP_FRAME_BYTES = 512,
};

// The buffer id that names the stage's own uniform storage, and the slot
// of bindings that carry no slot.
constexpr uint32_t CPOM_FCP_STORAGE_ID = 0x0FFFFFFF;
constexpr uint32_t CPOM_FCP_NO_SLOT = 255;

// Fixed addresses of the FCP firmware's routines.
enum : uint32_t {
    CPOM_FCP_FIRMWARE_A = 0x18F8,
    CPOM_FCP_FIRMWARE_B = 0x18D0,
    CPOM_FCP_FIRMWARE_C = 0x18A8,
    CPOM_FCP_FIRMWARE_D = 0x1880,
    CPOM_FCP_FIRMWARE_STRIDED_COPY = 0x1998,
};

// Word 0: bit 0 the table bit, the slot above it; word 1: the buffer id.
struct cpom_fcp_binding {
    uint32_t slot_word;
    uint32_t id;
};

struct cpom_fcp_buffers {
    cmem_handle code;
    cmem_handle packages;
};

struct cpom_fcp_loaded_range {
    uint32_t input_offset;
    uint32_t source_offset;
    uint32_t size;
    uint32_t id;
    uint8_t slot;
};

// The caller's working arrays for one generator call: the loaded-range
// cache (CPOM_FCP_RANGE_ENTRIES) and the constant staging array, whose
// capacity bounds the constants one chunk stages.
struct cpom_fcp_pool {
    cpom_fcp_loaded_range* ranges;
    uint32_t* constants;
    uint32_t constant_capacity;
};

// Carried from chunk to chunk of one program.
struct cpom_fcp_cursor {
    uint16_t next_output;
    int32_t next_op;
    uint8_t more;
};

struct cpom_fcp_chunk {
    uint8_t reserved0;
    uint8_t binding_count;
    uint16_t package_count;
    uint32_t* code;  // CPU view of the code buffer
    uint8_t reserved1;
    uint16_t code_size;  // code and pool, 16-byte units
    uint32_t output_base;
    uint32_t reserved2;
    uint16_t output_size;  // 16-byte units
    cpom_fcp_binding bindings[CPOM_FCP_BINDING_ROOM];
    uint32_t* packages;  // CPU view of the package buffer
    uint8_t unused0[32];
    uint32_t reserved3;
    cmem_handle code_memory;
    cmem_handle package_memory;
    uint8_t unused1[32];
    uint32_t slot_mode;
    cpom_fcp_chunk* next;
};

// The working state of one chunk.
struct cpom_fcp_emitter {
    uint32_t input_size;
    uint32_t output_size;
    uint32_t input_window;
    uint32_t output_window;
    cpom_fcp_binding* bindings;
    uint32_t binding_count;
    uint32_t* packages;
    uint32_t package_count;
    uint32_t* code_start;
    uint32_t* code_next;
    uint32_t budget;
    uint32_t* constants;
    uint32_t constant_count;
    const cpom_fcp_program* program;
    const cmpbe_chunk_SSYM* symbols;
    cpom_fcp_loaded_range* ranges;
    uint32_t range_count;
    uint8_t slot_mode;
    const uint8_t* slot_table;
    uint32_t chunk_start;
    uint32_t op_index;
    uint8_t done;
    uint32_t save_offset;
    // The bounds of the code buffer and of the constant staging array, and
    // whether a word was refused for lack of room.
    uint32_t* code_end;
    uint32_t constant_capacity;
    uint8_t overflow;
};

// A folding program whose code the compiler generated: its code, the
// inputs its packages load and where its results go (bytes).
struct cpom_fcp_prebuilt_input {
    uint32_t slot;
    uint32_t table_index;
    uint32_t buffer_id;  // CPOM_FCP_PREBUILT_STORAGE: the uniform storage
    uint32_t source_offset;
    uint32_t size;
};
constexpr uint32_t CPOM_FCP_PREBUILT_STORAGE = 255;

struct cpom_fcp_prebuilt {
    const uint8_t* code;
    uint32_t code_size;
    uint32_t input_count;
    const cpom_fcp_prebuilt_input* inputs;
    uint32_t output_base;
    uint32_t output_size;
};

// 0, or the allocator's code (the code buffer is freed again when only the
// package buffer fails).
int cpom_fcp_buffers_alloc(cmem_heap* heap, cpom_fcp_buffers* buffers);

// One chunk of a program from the cursor on.  0: the chunk is complete
// (the cursor's more says whether another is needed); 3: the program
// cannot be translated.  Either way the chunk owns the buffers afterwards.
// storage_words receives the uniform-storage words the results reach.
int cpom_fcp_generate_code(cpom_fcp_buffers* buffers, cpom_fcp_chunk* chunk, const cpom_fcp_program* program,
                           const cmpbe_chunk_SSYM* symbols, uint32_t* storage_words, cpom_fcp_pool* pool,
                           cpom_fcp_cursor* cursor, uint8_t slot_mode, const uint8_t* slot_table);

// Fills a chunk from a prebuilt program: its code, one package per input
// with the binding it reads, and its output area.  0, 3 for inputs the
// chunk cannot describe, or 4 when the code does not fit the buffer.
int cpom_fcp_install_prebuilt(cpom_fcp_buffers* buffers, cpom_fcp_chunk* chunk, const cpom_fcp_prebuilt* program,
                              uint32_t* storage_words, uint8_t slot_mode, const uint8_t* slot_table);

// Frees both buffers of every chunk of the list, then the records.
void cpom_fcp_chunk_list_free(cpom_fcp_chunk* first);

// Stage installation's folding step: every program of a binary in order,
// each in as many chunks as it needs, chained from *first.  0 with the
// list, its length and the largest storage-word count; otherwise the
// failing step's code with no list left behind.
int cpom_fcp_build_chunks(cmem_heap* heap, const cpom_fcp_program* programs, uint32_t count,
                          const cmpbe_chunk_SSYM* symbols, uint32_t constant_capacity, cpom_fcp_chunk** first,
                          uint32_t* chunk_count, uint32_t* storage_words);

#endif
