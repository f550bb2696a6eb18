// Program instances: per use of a linked program, every stage's CPU copy
// of its uniform storage and its tables of sampler units, uniform-block
// bindings, image units, shader-storage bindings and initial values; and
// the stores that convert a value to the form the stage's code reads.
#ifndef GLES_CPOM_CPOM_INSTANCE_H
#define GLES_CPOM_CPOM_INSTANCE_H

#include <stdint.h>

#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_uniform.h"

// Splits a program instance into one record per stage slot, so a uniform used by several stages is
// written once for each of them. A store starts from the instance and a uniform:
// cpom_uniform_store_plan turns the pair into one descriptor per stage, while sampler units and
// block bindings have their own entry points. Storage, sampler and block tables carry a reference
// count, as does the instance itself, and the remaining tables are bare arrays with a count beside
// them.
struct cctx_context;

// The common header of the reference-counted parts.
struct cpom_refcounted {
    // Receives the header, not the part. The header is the first member of the storage, sampler
    // and block tables, so both share one address and a cast gets the part back; keep it first.
    void (*destroy)(cpom_refcounted* object);
    int32_t reference_count;  // atomic
};

// The size is in 16-byte units but the offset is in bytes: a block with units 3 at offset 32
// covers bytes 32 to 79.
struct cpom_storage_block {
    uint32_t number;
    uint32_t units;   // size in 16-byte units
    uint32_t offset;  // byte offset in the memory
};

struct cpom_uniform_storage {
    cpom_refcounted header;
    uint8_t* memory;
    uint32_t block_count;
    uint32_t total_size;
    cpom_storage_block* blocks;
    // Unsigned, so it wraps from 4294967295 to 0; compare it with a remembered value for equality,
    // not for order.
    uint32_t change_counter;
    uint8_t borrowed;
};

struct cpom_sampler_record {
    int32_t unit;
    // The marker is the largest 16-bit value, which leaves 0 to 65534 for real groups.
    uint16_t group;  // 0xFFFF for none
    uint8_t attribute_flag;
    int32_t stage_value;
    int32_t attribute_index;
    int32_t second_value;
};

struct cpom_sampler_attribute {
    uint32_t storage_word;
    uint8_t present;
    uint8_t bytes[4];
    uint8_t fifth;
};

struct cpom_sampler_table {
    cpom_refcounted header;
    cpom_sampler_record* records;
    uint32_t slot_count;
    uint32_t change_counter;
    uint32_t attribute_count;
    cpom_sampler_attribute* attributes;
};

struct cpom_block_binding {
    int32_t register_word;
    int32_t binding;
    int32_t layout;
};

struct cpom_block_table {
    cpom_refcounted header;
    cpom_block_binding* records;
    uint32_t count;
};

// Eight value bytes and two words make 16 bytes without padding.
struct cpom_initial_value {
    uint8_t value[8];
    uint32_t storage_word;
    uint32_t reserved;
};

struct cpom_storage_binding {
    uint32_t binding;
    uint32_t slot;
    uint32_t data_size;
    uint32_t trailing_stride;
    uint32_t layout;
};

struct cpom_image_binding {
    uint32_t unit;
    uint32_t slot;
};

// Storage, samplers and blocks point to counted parts that more than one holder can keep. The
// initial values, storage bindings and images have no header, so no count tells whether someone
// else still uses them.
struct cpom_stage_record {
    uint32_t storage_block_total;
    cpom_uniform_storage* storage;
    cpom_sampler_table* samplers;
    cpom_initial_value* initial_values;
    uint32_t initial_value_count;
    cpom_block_table* blocks;
    cpom_storage_binding* storage_bindings;
    uint32_t storage_binding_count;
    int32_t storage_builtin;
    cpom_image_binding* images;
    uint32_t image_count;
    int32_t atomic_builtin;
    uint32_t slot_count;
};

// Has its own destroy and count instead of a cpom_refcounted header, because its destroy takes the
// instance type. Don't pass an instance where a cpom_refcounted is expected.
struct cpom_program_instance {
    void (*destroy)(cpom_program_instance* instance);
    int32_t reference_count;  // atomic
    cpom_linked_program* program;
    cpom_stage_record* stages[CPOM_STAGE_SLOT_COUNT];
};

cpom_program_instance* cpom_program_instance_create(cctx_context* context, cpom_linked_program* program);
// Balance each retain with one release.
void cpom_program_instance_retain(cpom_program_instance* instance);
void cpom_program_instance_release(cpom_program_instance* instance);

cpom_stage_record* cpom_stage_record_create(cctx_context* context, cpom_linked_program* program,
                                            cpom_stage_slot slot);
int cpom_stage_record_fill(cctx_context* context, const cpom_stage_executable* executable, cpom_stage_record* record,
                           cpom_linked_program* program, cpom_stage_slot slot);
void cpom_stage_record_free(cpom_stage_record* record);

// Lays out a stage's storage blocks of the given byte sizes: 0, or 2.
int cpom_uniform_storage_layout(cpom_uniform_storage* storage, const uint64_t* sizes, uint32_t count,
                                const void* owner);

int cpom_program_instance_copy_state(cctx_context* context, cpom_program_instance* destination,
                                     const cpom_program_instance* source);
// Takes memory for the vertex and fragment stages only and returns nothing, so a caller gets no
// word of a failure.
void cpom_program_instance_set_storage(cpom_program_instance* instance, void* vertex_memory, uint32_t vertex_size,
                                       void* fragment_memory, uint32_t fragment_size);

// Conversions of a store.
enum cpom_conversion : uint32_t {
    CPOM_CONVERT_NONE = 0,
    CPOM_CONVERT_HALF = 1,
    CPOM_CONVERT_INT16 = 2,
    CPOM_CONVERT_UINT16 = 3,
    CPOM_CONVERT_BOOL16_FROM_INT = 4,
    CPOM_CONVERT_BOOL16_FROM_FLOAT = 5,
    CPOM_CONVERT_BOOL32_FROM_INT = 6,
    CPOM_CONVERT_BOOL32_FROM_FLOAT = 7,
};

// The conversion is a plain uint32_t, so the compiler accepts numbers outside cpom_conversion.
void cpom_uniform_store(cpom_program_instance* instance, const cpom_uniform* uniform, uint32_t conversion,
                        uint32_t length, const void* values);
void cpom_uniform_store_sampler_unit(cpom_program_instance* instance, const cpom_uniform* uniform, int32_t unit);
void cpom_uniform_store_block_binding(cpom_program_instance* instance, const cpom_uniform* uniform, int32_t binding);

// Bare pointers without a count: nothing in the view keeps the memory alive. The counter is given
// by address so that its holder can change the counter itself, not a copy.
struct cpom_storage_view {
    uint8_t* address;
    uint32_t size;
    uint32_t* change_counter;
};
int cpom_uniform_get_storage_view(cpom_program_instance* instance, const cpom_uniform* uniform,
                                  cpom_storage_view* view);
uint32_t cpom_uniform_stage_count(const cpom_uniform* uniform);

// The converters declared below all have this signature, so a descriptor can hold any of them
// without a cast.
typedef void (*cpom_converter)(void* destination, const void* source, uint32_t count);
// Describes where and how one stage's values are written. The source pointer is not part of it and
// has to be supplied when the converter is called.
struct cpom_store_descriptor {
    uint32_t element_count;
    uint32_t element_stride;
    uint32_t unit_count;
    uint32_t value_size;
    cpom_converter converter;
    uint8_t* destination;
    uint32_t* change_counter;
};
// One descriptor per stage that uses the uniform; returns their number.
uint32_t cpom_uniform_store_plan(cpom_store_descriptor* descriptors, cpom_program_instance* instance,
                                 const cpom_uniform* uniform, uint32_t length, uint32_t conversion,
                                 uint32_t value_size);

void cpom_convert_copy4(void* destination, const void* source, uint32_t count);
void cpom_convert_copy16(void* destination, const void* source, uint32_t count);
// The third argument is a length here, but a count in the other converters.
void cpom_convert_copy(void* destination, const void* source, uint32_t length);
void cpom_convert_half4(void* destination, const void* source, uint32_t count);
void cpom_convert_half16(void* destination, const void* source, uint32_t count);
void cpom_convert_half(void* destination, const void* source, uint32_t count);
void cpom_convert_int16(void* destination, const void* source, uint32_t count);
void cpom_convert_uint16(void* destination, const void* source, uint32_t count);
void cpom_convert_bool16_from_int(void* destination, const void* source, uint32_t count);
void cpom_convert_bool16_from_float(void* destination, const void* source, uint32_t count);
void cpom_convert_bool32_from_int(void* destination, const void* source, uint32_t count);

#endif
