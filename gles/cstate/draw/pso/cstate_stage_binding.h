// The stage binding descriptor of each shader stage of a job: the
// addresses and counts of the stage's texture, sampler, constant-buffer
// and storage tables, with the constant-buffer table and uniform block
// built here (reused by the next draw while nothing changed), the storage
// table, the buffer addresses and run-time array sizes the stage reads as
// uniforms, the uniform block recorded in the job's resource mapping, and
// the stage's private memory.  One builder per job shape; they differ only
// in which descriptors they fill.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_BINDING_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_BINDING_H

#include <stdint.h>

#include "gles/cstate/draw/pso/cstate_stage_resources.h"

struct cpom_variant_entry;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_stage_texture_input;

// A constant-buffer entry of the program's own constant data.
struct cstate_csharp_descriptor {
    uint32_t entry;
    uint32_t units;   // 16-byte units
    uint32_t offset;  // bytes into the constant data
};
// An image the stage reads or writes: its storage entry and the 32-byte
// descriptor of the draw state's image slot bound to it.
struct cstate_stage_image {
    uint32_t entry;
    const uint8_t* descriptor;
};
inline constexpr uint32_t CSTATE_BUFFER_ADDRESS_UNIFORMS = 16;
inline constexpr int32_t CSTATE_NO_UNIFORM = -1;

// What one stage's program gives the builder.
struct cstate_stage_program_info {
    // Uniform layout: the default block, the program's constant data and
    // its constant-buffer entries; an inline layout keeps the default
    // block inside the constant data at one of two offsets.
    uint32_t default_block_length;
    const uint8_t* constant_data;
    uint32_t constant_length;
    uint32_t descriptor_count;
    const cstate_csharp_descriptor* descriptors;
    uint8_t inline_layout;
    uint32_t inline_fragment_offset;
    uint32_t inline_other_offset;
    uint32_t csharp_count;
    cstate_uniform_block_list blocks;
    // Storage buffers and images, and the storage table's entry count.
    cstate_storage_items storage;
    uint32_t image_count;
    const cstate_stage_image* images;
    uint32_t usharp_count;
    // First uniforms of the 16 buffer addresses and of the run-time sizes.
    int32_t buffer_address_first;
    int32_t runtime_size_first;
    // The program instance: its default-block uniform count, values and
    // copy list, and the store into its uniforms.
    uint32_t uniform_count;
    cstate_uniform_storage uniforms;
    cstate_uniform_copy_list copies;
    cstate_uniform_store_fn store;
    void* store_user;
    // The context's buffer binding points.
    cstate_buffer_bindings bindings;
    // Change numbers of the uniform values and of what the constant table
    // holds (the constants and the uniform-buffer bindings): a block or
    // table is reused only for the same values or constants with the same
    // number.
    uint32_t uniform_serial;
    uint32_t constant_serial;
    // Textures and samplers (null: the stage has none).
    const cstate_stage_texture_input* textures;
    // The executable: its variant flags and private memory (offset into
    // the uniform block and descriptor count).
    uint32_t executable_flags;
    uint32_t private_offset;
    uint32_t private_count;
};
// Variant flag of a stage with private memory: the filtered variant, whose
// filter descriptors lie in its uniform block.
inline constexpr uint32_t CSTATE_EXECUTABLE_PRIVATE_MEMORY = 1u << 25;
// The draw state's 32-byte image descriptors.
inline constexpr uint32_t CSTATE_IMAGE_DESCRIPTOR_BYTES = 32;

// Each builder: 0, 1 without descriptor memory, 3 without the stage's
// program information or for a refused step, or a step's code.  The
// descriptors written before a failure stay.
int cstate_build_stage_sbd(cstate_draw_record* record, cstate_draw_state* state, uint32_t stage_slot,
                           cstate_sbd* sbd, const cpom_variant_entry* binding);
// The compute-job form (compute dispatches and geometry passes).
int cstate_build_stage_sbd_alt(cstate_draw_record* record, cstate_draw_state* state, uint32_t stage_slot,
                               cstate_sbd* sbd, const cpom_variant_entry* binding);
// The descriptor of `stage_slot` inside the draw's descriptor table
// `table`, with the extra descriptors a two-pass vertex program (slot 1)
// and an evaluation stage without geometry (slot 3) need.
int cstate_build_graphics_sbds(cstate_draw_record* record, cstate_draw_state* state, uint8_t* table,
                               uint32_t stage_slot);
// Every stage of the draw: slots 6 and 7 for the rendering draw of a
// geometry pass, else the vertex stage, then the tessellation stages and
// the fragment stage the pipeline has.
int cstate_build_vertex_fragment_sbds(cstate_draw_record* record, cstate_draw_state* state, uint8_t* table);

#endif
