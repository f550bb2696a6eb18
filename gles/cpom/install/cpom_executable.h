// Installed stage executables: the per-stage record, its compiled variants
// and their descriptor-table parts, and the draw path's read side (variant
// lookup, part copies, the fragment varying descriptor block).
#ifndef GLES_CPOM_CPOM_EXECUTABLE_H
#define GLES_CPOM_CPOM_EXECUTABLE_H

#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "umd/desc/isd.h"

struct cpom_type_node;
struct cpom_uniform_storage;
struct cpom_fcp_chunk;
struct cpom_constant_node;

// Variant flags of executable binaries.
enum : uint32_t {
    CPOM_VARIANT_VERTEX_AUX = 0x4000,
    CPOM_VARIANT_VERTEX_XFB = 0x10000,
    CPOM_VARIANT_VERTEX_BINNING = 0x80000,
    CPOM_VARIANT_VERTEX_RENDER = 0x200000,
    CPOM_VARIANT_FILTERED = 0x2000000,
    CPOM_VARIANT_VERTEX_RENDER_B = 0x4000000,
};

// Bits of an executable's flags word each of which means its code reads
// the colour its targets already hold (it loads the tile).
constexpr uint32_t CPOM_FLAGS_LOADS_TILE = 0x15;
// Bit of a fragment executable's flags word: its code writes the
// fragment's depth.
constexpr uint32_t CPOM_FLAGS_WRITES_DEPTH = 0x8;

constexpr uint32_t CPOM_FRAGMENT_OUTPUTS = 8;

// The fragment varying part is the hardware's interpolation-setup
// descriptor: a 64-bit header, the special descriptors (the prefetched
// inputs) and the plain descriptors (the interpolated ones).  Its fields are
// the hardware's, named here for what the varying build keeps in them.
namespace cpom_varying_header {
using Specials = DescLayout::Isd::NumPrefetchAttr;
using Plains = DescLayout::Isd::NumNormalAttr;
// In 32-bit words.
using InputSize = DescLayout::Isd::NumPebComp;
using FirstSpecialKey = DescLayout::Isd::PrefetchVgprAddr;
using FirstPlainKey = DescLayout::Isd::NormalVgprAddr;
// Set when the executable's code reads what its targets hold.
using OutputFlags = DescLayout::Isd::LoadTileEnable;
// Slot 0 holds built-in 81 or the implicit input.
using ImplicitSlot = DescLayout::Isd::WInPeb;
using Input80 = DescLayout::Isd::ZInPeb;
using Input33 = DescLayout::Isd::PidInPeb;
using Input41 = DescLayout::Isd::PointCoordInPeb;
// Read only: built-in 34 takes value 133 instead of 132.
using Value133 = DescLayout::Isd::SingleInstWarpEnable;
using Cleared43 = DescLayout::Isd::BypassEnable;
using PerSample = DescLayout::Isd::SampleShading;
}  // namespace cpom_varying_header
constexpr uint32_t CPOM_VARYING_HEADER_SIZE = 8;
constexpr uint32_t CPOM_SPECIAL_DESCRIPTORS = DescLayout::Isd::PFD_COUNT;
constexpr uint32_t CPOM_VARYING_SPECIAL_BYTE = DescLayout::Isd::PfdArray::offset / 8;
constexpr uint32_t CPOM_VARYING_SPECIAL_SIZE = DescLayout::Isd::PfdArray::stride / 8;
constexpr uint32_t CPOM_PLAIN_DESCRIPTORS = DescLayout::Isd::NAD_COUNT;
constexpr uint32_t CPOM_VARYING_PLAIN_BYTE = DescLayout::Isd::NadArray::offset / 8;
constexpr uint32_t CPOM_VARYING_PLAIN_SIZE = DescLayout::Isd::NadArray::stride / 8;

struct cpom_relocation {
    uint32_t buffer;
    uint32_t offset;
    uint32_t block_offset;
    uint32_t destination;
    uint32_t length;
    uint32_t reserved;
    uint32_t type_code;
    int32_t block_symbol;
};

struct cpom_fragment_output {
    uint32_t kind;
    uint32_t location;
    uint32_t uniform_flag;
    uint32_t buffer;
    uint32_t offset;
    uint32_t value_word;
    uint32_t type_words[2];
    uint32_t constants[4];
    uint8_t targets[2];
    uint8_t flags;
    uint32_t word_a;
    uint32_t word_b;
    uint32_t first_class;
};

// Constant-folding programs of a variant: FCP work that computes part of
// the stage's uniform area on the GPU just before the stage runs.
// A compiled command carries a ready FcpCmd and package table.
struct cpom_fcp_command {
    uint32_t csharp_count;
    uint32_t package_count;
    uint64_t package_table;
    uint64_t cmd_words[2];      // the FcpCmd template
    uint32_t outputs_per_draw;  // 0 or 1
    uint32_t output_offset;     // 16-byte units into the stage's uniform area
    uint32_t dma_out_size;
    uint32_t output_tcm_address;
    const uint8_t* sources;  // per C# entry: its uniform buffer, 255 the stage's uniform area
};
inline constexpr uint8_t CPOM_FCP_SOURCE_UNIFORM_AREA = 255;
// A generated program is driver-made RV32 code.
struct cpom_fcp_generated_program {
    uint32_t csharp_count;
    uint32_t package_count;
    uint64_t program_address;
    uint32_t inst_size;
    uint32_t output_offset;  // bytes into the stage's uniform area
    uint32_t dma_out_size;
    uint64_t package_table;
    uint8_t extended_sources;
    const uint32_t* source_descriptors;  // per C# entry: bit 0 jump, bits 1 and up the source table
    const uint32_t* elements;            // per C# entry; CPOM_FCP_ELEMENT_UNIFORM_AREA: the uniform area
};
inline constexpr uint32_t CPOM_FCP_ELEMENT_UNIFORM_AREA = 0xFFFFFFF;
struct cpom_fcp_programs {
    uint32_t batch_count;  // 1 to 8 draws that may share one FCP job
    uint8_t has_commands;
    uint32_t command_count;
    const cpom_fcp_command* commands;
    uint8_t has_programs;
    uint32_t program_count;
    const cpom_fcp_generated_program* programs;
};

struct cpom_stage_variant {
    cmem_handle code_memory;
    uint64_t code_address;
    uint32_t word116;
    uint32_t tls_size;
    uint32_t word108;
    uint32_t stage_word;
    uint32_t register_count;
    uint32_t total_size;
    uint32_t flags;
    uint32_t variant_flags;
    uint8_t order;
    uint64_t storage_size;
    uint32_t relocation_count;
    cpom_relocation* relocations;
    uint32_t output_count;
    cpom_fragment_output outputs[CPOM_FRAGMENT_OUTPUTS];
    uint8_t has_folding;
    uint8_t has_buffer_descriptors;
    uint8_t replication;
    uint32_t buffer_descriptor_count;
    cpom_constant_node* buffer_descriptors;
    uint8_t control;
    uint32_t chunk_count;
    cpom_fcp_chunk* chunks;
    uint32_t output_codes[CPOM_FRAGMENT_OUTPUTS];
    uint32_t output_entries[CPOM_FRAGMENT_OUTPUTS];
    uint32_t code_size;
    // The draw path's view of the chunks, one generated program per chunk;
    // made and freed together with the chunk list.
    const cpom_fcp_programs* fcp_programs;
    // A compute stage's work-group local storage in bytes (0 elsewhere).
    uint32_t wls_size;
    // A fragment variant's jump slots to the targets' blend shaders: the
    // bytes between slots, the first one's offset from the code and the
    // targets that have one (all 0 for a variant without them).
    uint32_t blend_slot_distance;
    uint32_t blend_slot_base;
    uint32_t blend_target_mask;
};

// Side pair of a special descriptor: kind 1 feeds it from the uniform of
// the relocation whose destination equals the id.
struct cpom_side_pair {
    uint32_t kind;
    uint32_t id;
};
enum : uint32_t { CPOM_SIDE_PAIR_UNIFORM = 1 };

struct cpom_fragment_varying_map {
    uint32_t special_count;
    uint32_t plain_count;
    int16_t special_index;
    int16_t special_slot;
    const cpom_type_node* special_nodes[CPOM_SPECIAL_DESCRIPTORS];
    int32_t special_leaves[CPOM_SPECIAL_DESCRIPTORS];
    const cpom_type_node* plain_nodes[CPOM_PLAIN_DESCRIPTORS];
    int32_t plain_leaves[CPOM_PLAIN_DESCRIPTORS];
    cpom_side_pair side_pairs[CPOM_SPECIAL_DESCRIPTORS];
    uint8_t plain_flags[CPOM_PLAIN_DESCRIPTORS];
    uint8_t special_flags[CPOM_SPECIAL_DESCRIPTORS];
    int32_t special_offsets[CPOM_SPECIAL_DESCRIPTORS];
    int32_t plain_offsets[CPOM_PLAIN_DESCRIPTORS];
    uint8_t no_producer;
};

// Descriptor-part sizes.
enum : uint32_t {
    CPOM_PART_VERTEX_SIZE = 12,
    CPOM_PART_FRAGMENT_PROGRAM_SIZE = 12,
    CPOM_PART_EVAL_WORD_SIZE = 8,
    CPOM_PART_COMPUTE_SIZE = 32,
    CPOM_PART_CONTROL_SIZE = 12,
    CPOM_PART_EVALUATION_SIZE = 12,
    CPOM_PART_FRAGMENT_FLAGS_SIZE = 4,
    CPOM_PART_FRAGMENT_VARYING_SIZE = DescLayout::Isd::BITS / 8,
};

// The advanced-filter record's words a variant's tables keep.
struct cpom_tables_filter {
    uint16_t first;
    uint32_t second;
    uint64_t third_fourth;
    uint32_t offset;   // the record's offset word plus its uniform's
    uint8_t resolved;  // the record names a uniform of the stage
};

struct cpom_stage_tables {
    void* further;
    uint8_t* vertex;
    uint8_t* fragment_program;
    uint8_t* eval_word;
    uint8_t* fragment_varying;
    uint8_t* compute;
    uint8_t* control;
    uint8_t* evaluation;
    uint8_t* fragment_flags;
    void* sampler_slots;
    uint32_t pass_word;
    int32_t channel_masks[8];
    uint32_t output_flags;
    uint32_t output_size_word;
    // Vertex: the words the stage's outputs occupy in the varying area,
    // precision classes 0 and 1.
    uint32_t output_word_masks[2];
    cpom_fragment_varying_map* varying_map;
    uint32_t kind7_words[3];
    uint8_t second_binary;
    uint8_t fragment_flag_bytes[4];
    uint8_t xfb;
    const cmpbe_chunk_CATF* advanced_filter;
    cpom_tables_filter filter;
};

struct cpom_variant_entry {
    cpom_stage_variant* variant;
    uint64_t unused;
    cpom_stage_tables* tables;
    uint64_t index;
};

// An export entry as the GLES side reads it; record points to a private
// 40-byte copy.
struct cpom_output_item {
    uint32_t index;
    uint32_t use;
    int32_t register_index;
    uint32_t unused;
    uint8_t* record;
};
static_assert(sizeof(cpom_output_item) == 24);

struct cpom_output_items {
    uint32_t count;
    cpom_output_item* entries;
};

// One installation's records.
struct cpom_executable_set {
    cpom_variant_entry* entries;
    cpom_stage_variant* variants;
    cpom_stage_tables* tables;
    uint64_t table_count;
    uint64_t variant_count;
    uint32_t variant_flags_or;
    cpom_stage_variant* extra_variants;
    uint64_t extra_count;
    cpom_output_items* output_items;
};

struct cpom_stage_executable {
    cpom_executable_set set;
    cpom_stage_slot stage;
    cpom_executable_set second;
    uint64_t* block_sizes;
    uint32_t buffer_count;
    uint32_t uniform_block_count;
    cpom_executable_counts counts;
    cpom_stage_slot created_stage;
    uint32_t advanced_filter_words[4];
    uint8_t advanced_filter;
    uint8_t has_second;
    uint32_t option70;
    uint32_t output_flags;
};

void cpom_stage_executable_init(cpom_stage_executable* executable, cpom_stage_slot slot);
void cpom_stage_executable_clear(cpom_stage_executable* executable);
void cpom_stage_variant_release(cpom_stage_variant* variant);
void cpom_stage_tables_free(cpom_stage_tables* tables);
int cpom_variant_entry_compare(const void* a, const void* b);
// 1 when the variant's total size word is 0.
int cpom_variant_size_is_zero(const cpom_stage_variant* variant);

// Bytes of uniform storage a variant needs: its registers (32 bytes per
// eight), its relocated constants and its folding words, whichever is most.
uint64_t cpom_variant_storage_size(uint32_t register_count, uint64_t relocation_size, uint32_t folding_words);
// The relocated constants' storage for a constant area ending at `end`.
uint64_t cpom_relocation_storage_size(uint64_t end);

const cpom_variant_entry* cpom_executables_find(const cpom_stage_executable* executable, uint32_t variant_flags);

void cpom_executable_copy_props_a(const cpom_variant_entry* entry, void* destination);
void cpom_executable_copy_props_b(const cpom_variant_entry* entry, void* destination);
void cpom_executable_copy_props_c(const cpom_variant_entry* entry, void* destination);
void cpom_executable_copy_code_view(const cpom_variant_entry* entry, void* destination);
void cpom_executable_copy_props_d(const cpom_variant_entry* entry, void* destination);
void cpom_executable_copy_props_e(const cpom_variant_entry* entry, void* destination);
void cpom_executable_apply_flags(const cpom_variant_entry* entry, uint8_t* descriptor);

// The draw path's slot relocation record.
struct cpom_slot_relocation {
    uint8_t own[16];
    uint32_t input_size_addend;
    uint32_t special_count;
    uint32_t plain_count;
    const uint32_t* special_addends;
    const int32_t* plain_addends;
    uint16_t compaction_threshold;
    uint8_t compact;
};

void cpom_executable_build_descriptor(const cpom_variant_entry* entry, const cpom_uniform_storage* uniforms,
                                      uint8_t* block, const cpom_slot_relocation* relocation);
void cpom_descriptor_relocate(uint8_t* block, const cpom_slot_relocation* relocation);
int cpom_pack_target_constants(uint8_t* block, const cpom_uniform_storage* uniforms, const cpom_variant_entry* entry,
                               int compare);

#endif
