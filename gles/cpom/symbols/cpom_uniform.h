// The linked program's record of one location-sized slot of a uniform,
// block instance, opaque uniform, input or output, and the small accessors
// that set a slot and read one field of a slot's entry.
#ifndef GLES_CPOM_CPOM_UNIFORM_H
#define GLES_CPOM_CPOM_UNIFORM_H

#include <stdint.h>

#include "gles/cpom/cpom_shader.h"

struct cpom_type_node;

enum cpom_uniform_kind : uint32_t {
    CPOM_UNIFORM_DEFAULT = 0,
    CPOM_UNIFORM_OPAQUE = 1,
    CPOM_UNIFORM_BLOCK = 2,
    CPOM_UNIFORM_IO = 3,
};

constexpr uint32_t CPOM_PACKED_LIST_END = 6;

// A default-block uniform's entry in one stage: where its value lies in
// the stage's uniform storage and how.  The slot accessors read the first
// four words by position, so their order is fixed.
struct cpom_uniform_element {
    uint32_t format;
    uint32_t remaining;  // elements from this one to the array's end; 0 outside arrays
    uint32_t size;       // bytes
    uint32_t block;      // storage block number (top 4 bits of the storage word)
    uint32_t offset;     // byte offset in that block (low 28 bits)
    uint32_t source_offset;  // where the value lies in the application's data for the symbol
    const cpom_type_node* node;
    uint32_t first_stage;
    uint8_t strided;
    // The stage's code reads the value: a relocation of the stage's
    // binaries copies bytes of it.
    uint8_t used;
};

// A block instance's entry in one stage.
struct cpom_block_entry {
    int32_t first;
    int32_t second;
    const cpom_type_node* node;
};

struct cpom_uniform {
    void* entries[CPOM_STAGE_SLOT_COUNT];
    int32_t location;
    uint16_t stage_mask;
    uint32_t stage_list;
    uint16_t extra_mask;
    uint32_t extra_list;
    uint32_t kind;
    int32_t storage_flag;
};

// The record arrays of a linked program.
enum cpom_record_array : uint32_t {
    CPOM_RECORDS_DEFAULT = 0,
    CPOM_RECORDS_UNIFORM_BLOCKS,
    CPOM_RECORDS_STORAGE_BLOCKS,
    CPOM_RECORDS_OPAQUE_A,  // samplers
    CPOM_RECORDS_OPAQUE_B,  // stand-alone samplers
    CPOM_RECORDS_OPAQUE_C,  // images
    CPOM_RECORDS_INPUTS,
    CPOM_RECORDS_OUTPUTS,
    CPOM_RECORD_ARRAYS,
};

// A sampler or image slot of one stage.
struct cpom_opaque_entry {
    uint16_t slot;
    uint16_t group;  // 0xFFFF for none
    uint8_t component_class;
    uint32_t sampler_type;
    uint32_t sampler_word;
    uint32_t range_flag;
};
// The slot of an image entry the stage does not bind.
constexpr uint16_t CPOM_NO_IMAGE_SLOT = 0xFFFF;

constexpr uint32_t CPOM_OPAQUE_TABLES = 3;  // samplers, stand-alone samplers, images
constexpr uint32_t CPOM_BLOCK_TABLES = 2;   // uniform blocks, storage blocks
constexpr uint32_t CPOM_IO_TABLES = 2;      // program inputs, program outputs

struct cpom_record_arrays {
    cpom_uniform* records[CPOM_RECORD_ARRAYS];
    uint32_t counts[CPOM_RECORD_ARRAYS];
    // What each stage holds for the records.
    cpom_opaque_entry* opaque[CPOM_OPAQUE_TABLES][CPOM_STAGE_SLOT_COUNT];
    uint32_t opaque_counts[CPOM_OPAQUE_TABLES][CPOM_STAGE_SLOT_COUNT];
    cpom_block_entry* blocks[CPOM_BLOCK_TABLES][6];
    uint32_t block_counts[CPOM_BLOCK_TABLES][6];
    int32_t* io[CPOM_IO_TABLES];
    uint32_t io_counts[CPOM_IO_TABLES];
    // Each stage slot's uniform elements of the default uniforms.
    cpom_uniform_element* elements[CPOM_STAGE_SLOT_COUNT];
    uint32_t element_counts[CPOM_STAGE_SLOT_COUNT];
};

void cpom_uniform_set_location(cpom_uniform* record, int32_t location);
void cpom_uniform_set_stage_entry(cpom_uniform* record, cpom_stage_slot slot, void* entry);
int32_t cpom_uniform_location(const cpom_uniform* record);

const cpom_type_node* cpom_uniform_get_type_info(const cpom_uniform* record);
uint32_t cpom_uniform_first_entry_word0(const cpom_uniform* record);
uint32_t cpom_uniform_first_entry_word1(const cpom_uniform* record);
uint32_t cpom_uniform_first_entry_word2(const cpom_uniform* record);
uint32_t cpom_uniform_first_entry_word3(const cpom_uniform* record);
int32_t cpom_uniform_first_node_size(const cpom_uniform* record);
uint32_t cpom_uniform_first_stage_value(const cpom_uniform* record);
int32_t cpom_uniform_first_stage_word1(const cpom_uniform* record);
uint16_t cpom_uniform_stage_location(const cpom_uniform* record, cpom_stage_slot slot);
int32_t cpom_uniform_stage_entry_word0(const cpom_uniform* record, cpom_stage_slot slot);
int32_t cpom_uniform_stage_entry_word1(const cpom_uniform* record, cpom_stage_slot slot);
uint32_t cpom_uniform_stage_entry_word4(const cpom_uniform* record, cpom_stage_slot slot);
uint32_t cpom_uniform_stage_entry_first(const cpom_uniform* record, cpom_stage_slot slot);

#endif
