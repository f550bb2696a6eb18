// Program objects: the shaders of one program, the inputs of a link, and
// the link sequence that compiles the stages together through the outside
// compiler (or takes them from the link cache) and hands the stage
// binaries to the link driver; and the linked program it produces.
#ifndef GLES_CPOM_CPOM_PROGRAM_H
#define GLES_CPOM_CPOM_PROGRAM_H

#include <stdint.h>

#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/cpom_stream.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cpom/varying/cpom_varying_tables.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;
struct cpom_compiler_context;
struct cpom_stage_executable;

// Transform-feedback varyings as the GL program hands them over.
struct cpom_xfb_varyings {
    uint32_t count;
    const char* const* names;
    uint32_t buffer_mode;
};

struct cpom_program {
    cpom_shader* shaders[CPOM_STAGE_COUNT];
    cpom_stage_entry stage_entries[CPOM_STAGE_COUNT];
    const cmpbe_strdict* attribute_bindings;
    const cpom_xfb_varyings* varyings;
    const uint32_t* link_params;
    uint16_t stage_mask;
    uint8_t has_pipeline;
    uint8_t linked;
    uint8_t cacheable;
    uint8_t cache_hit;
    uint8_t bypass_cache;
    uint8_t separable;
    uint8_t internal;
    uint32_t variant;
    cpom_info_log info_log;
    uint8_t prebuilt;
    uint8_t key_provided;
    uint8_t key[CPOM_KEY_SIZE];
    uint8_t app_source;
};

// The first auxiliary slot of a linked program's stage executables and
// the mask of the four.
constexpr uint32_t CPOM_AUX_FIRST = CPOM_STAGE_SLOT_FIRST_AUX;
constexpr uint16_t CPOM_AUX_MASK = 0x3C0;
// The value every auxiliary parameter word of a geometry program starts
// at; it leaves each auxiliary stage with the geometry stage.
constexpr uint32_t CPOM_GEOMETRY_AUX_PARAM_START = 4;
constexpr uint32_t CPOM_VARIANT_INDEXES = 5;
constexpr uint32_t CPOM_INPUT_REGISTERS = 16;

// A program list as the linked program keeps it.
struct cpom_linked_list {
    cpom_type_node** nodes;  // heap array
    uint32_t count;
    uint32_t active;
};

struct cpom_linked_pair {
    uint32_t from_stage;
    uint32_t to_stage;
    cpom_linked_list list;
};

struct cpom_input_registers {
    uint8_t locations[CPOM_INPUT_REGISTERS];
    uint32_t kinds[CPOM_INPUT_REGISTERS];
    uint8_t count;
    uint8_t component_counts[CPOM_INPUT_REGISTERS];
};

// Fetch descriptors of a stage that reads an earlier stage's outputs from
// memory: up to sixteen 8-byte descriptors, the packed component counts
// and the count.
struct cpom_fetch_descriptor {
    uint32_t word0;  // stride 0-11, byte offset 12-23 (4-byte units from 14), format 24-30
    uint32_t word1;
};
constexpr uint32_t CPOM_FETCH_DESCRIPTORS = 16;
struct cpom_fetch_set {
    cpom_fetch_descriptor descriptors[CPOM_FETCH_DESCRIPTORS];
    uint32_t counts;  // component count - 1 of descriptor i in bits 2i, 2i+1
    uint32_t count;
};

struct cpom_geometry_extra_copy {
    uint8_t present;
    uint32_t words[3];
    uint16_t half;
};

// The program lists the link driver copies into the linked program, in the
// order of its copy step.
enum cpom_linked_list_index : uint32_t {
    CPOM_LINKED_UNIFORMS = 0,
    CPOM_LINKED_UNIFORM_BLOCKS,
    CPOM_LINKED_EXTRA_UNIFORMS,
    CPOM_LINKED_COUNTERS,
    CPOM_LINKED_SAMPLERS,
    CPOM_LINKED_PURE_SAMPLERS,
    CPOM_LINKED_IMAGES,
    CPOM_LINKED_STORAGE_BLOCKS,
    CPOM_LINKED_INPUTS,
    CPOM_LINKED_STAGE_OUTPUTS,
    CPOM_LINKED_OUTPUTS,
    CPOM_LINKED_LIST_COUNT,
};

constexpr uint32_t CPOM_PAIR_LISTS = 4;

struct cpom_linked_program {
    void (*destroy)(cpom_linked_program* program);
    int32_t reference_count;  // atomic
    uint16_t stage_mask;
    uint16_t aux_mask;
    uint32_t geometry_words[2][2];
    // The auxiliary stages' four source parameter words; a geometry program
    // starts with all four at 4.
    uint32_t aux_params[4];
    cpom_stage_executable* executables[CPOM_STAGE_SLOT_COUNT];
    cpom_symbol_table symbols;
    uint32_t has_xfb_varyings;
    uint8_t separable;
    uint8_t internal;

    // Filled by the link driver.
    uint32_t language;
    uint32_t compute_extra;
    uint8_t local_size_present;
    uint32_t local_size[3];
    uint32_t tess_vertices;
    uint32_t tess_control_word;
    uint32_t tess_primitive_mode;
    uint32_t tess_layout[2];
    uint8_t tess_layout_flag;
    uint16_t geometry_first_word;
    uint16_t geometry_vertices;
    uint8_t geometry_flag;
    uint32_t geometry_layout[2];
    cpom_geometry_extra_copy geometry_extra;
    // 1: the geometry stage counts its output per lane; no compiler build
    // reports lanes, so 0 (one lane, counted through the counter buffers).
    uint32_t geometry_lane_word;
    // The first word of the fragment stage's control record: the advanced
    // blend equations its blend_support qualifiers name (bit e - 5 for
    // equation e), 0 without a record.
    uint32_t fragment_control;
    // The fragment stage's output masks: channels, target nibbles, the
    // targets its code writes and how many the draw sets up.
    uint64_t fragment_channels;
    uint64_t fragment_targets;
    uint32_t fragment_written;
    int32_t fragment_target_count;
    uint32_t active_attributes;
    uint8_t vertex_wrapper_flag;
    cpom_linked_list lists[CPOM_LINKED_LIST_COUNT];
    cpom_linked_pair pairs[CPOM_PAIR_LISTS];
    uint32_t pair_count;
    cpom_linked_list fragment_inputs;
    cpom_linked_list aux_inputs[4];
    cpom_linked_list aux_outputs[4];
    void* arena_block;
    cpom_input_registers input_registers[CPOM_VARIANT_INDEXES];
    cpom_fetch_set tess_eval_fetch;
    cpom_fetch_set aux_fetch[2];  // auxiliary stages 6 and 7
    uint32_t output_totals[CPOM_STAGE_COUNT];
    uint32_t patch_total;  // tessellation control: the patch values' sizes
    cpom_record_arrays records;
    uint32_t image_unit_mask;
    cpom_varying_tables varying_tables;

    // Filled by stage installation.
    uint8_t direct_uniform_buffers;  // some variant loads uniform buffers itself
    uint8_t thread_local_storage;    // some variant needs thread-local storage
    uint8_t advanced_filter_off;     // the program never uses the filtered variant

    // Set by the output word mask: the last pre-rasterization outputs
    // write the position.
    uint8_t outputs_have_position;
};

cpom_program* cpom_program_create(cctx_context* context);
void cpom_program_destroy(cpom_program* program);
void cpom_program_attach_shader(cpom_program* program, cpom_shader* shader);
void cpom_program_set_attrib_bindings(cpom_program* program, const cmpbe_strdict* bindings);
void cpom_program_set_xfb_varyings(cpom_program* program, const cpom_xfb_varyings* varyings);
void cpom_program_set_link_params(cpom_program* program, const uint32_t* params);
void cpom_program_set_link_mode(cpom_program* program, uint8_t separable);
void cpom_program_set_internal(cpom_program* program, uint8_t flag);
void cpom_program_set_variant(cpom_program* program, uint32_t number);
void cpom_program_set_from_binaries(cpom_program* program, uint8_t flag);
void cpom_program_set_key(cpom_program* program, uint8_t provided, const uint8_t* key, uint32_t length);
cpom_shader* cpom_program_get_shader(cpom_shader* const* slots, cpom_stage stage);
const char* cpom_program_get_info_log(const cpom_program* program, uint64_t* length);
uint8_t cpom_program_is_linked(const cpom_program* program);

// 0, 2, 3 or 4; on 0 the linked program is new with one reference for the
// caller, or null when there was nothing to link.
int cpom_program_link(cctx_context* context, cpom_program* program, cpom_linked_program** out,
                      const cpom_compiler_context* compiler_context);

cpom_linked_program* cpom_linked_program_create(cctx_context* context, uint16_t stage_mask);
void cpom_linked_program_destroy(cpom_linked_program* program);
void cpom_linked_program_retain(cpom_linked_program* program);
void cpom_linked_program_release(cpom_linked_program* program);

// 1 when the stage bits form one of the combinations the link cache keeps.
int cpom_stage_combination_cacheable(uint16_t stage_mask);

// The link tasks of a compile, in the order the compiler receives them.
struct cpom_link_task {
    uint32_t word;
    const cmpbe_strdict* bindings;
    const void* varyings;
    uint32_t buffer_mode;
};
constexpr uint32_t CPOM_MAX_LINK_TASKS = 10;
uint32_t cpom_program_link_tasks(const cpom_program* program, const void* varyings_list, cpom_link_task* tasks);

int cpom_program_compile_stages(cctx_context* context, cpom_program* program, int use_binaries,
                                const cpom_compiler_context* compiler_context);

// The key of a set of GL shaders {vertex, fragment, tessellation control,
// tessellation evaluation, geometry}: 1 on success.
int cpom_variant_key(cpom_shader* const* shaders, const cmpbe_strdict* bindings, uint8_t* out, uint32_t size);

// The link cache's program records.
void cpom_program_compute_key(cpom_program* program, uint8_t* out);
// One stage's tagged binary record under its link key; fills the entry.
// 0, 2 when the record cannot be allocated, 4 when the copy fails.
int cpom_link_cache_store_stage(const cpom_shader* shader, cpom_stage stage,
                                const cpom_compiler_context* compiler_context, cpom_stage_entry* entry);
// The two flag bytes that open a program link record; the bytes written.
uint64_t cpom_link_record_write_flags(const cpom_program* program, cpom_stream_writer* writer);
uint64_t cpom_link_record_size(const cpom_program* program, uint64_t entry_count);
int cpom_link_cache_store_stages(cpom_program* program, const cpom_compiler_context* compiler_context,
                                 cpom_stage_entry* entries, uint32_t* count);
void cpom_link_cache_store(cctx_context* context, const cpom_compiler_context* compiler_context,
                           cpom_program* program, const uint8_t* key);
int cpom_link_cache_load(cctx_context* context, const cpom_compiler_context* compiler_context,
                         cpom_program* program, const uint8_t* key);

#endif
