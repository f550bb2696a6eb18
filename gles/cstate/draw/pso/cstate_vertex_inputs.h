// The vertex-input fields of a draw's pipeline-state descriptor: for the
// binning and the rendering pass, the input bindings, their buffer mapping
// and target sizes, with the rule that marks inputs packed back to back in
// one buffer; and the vertex-buffer tables the draw-call descriptor names.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_VERTEX_INPUTS_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_VERTEX_INPUTS_H

#include <stdint.h>

#include <array>

#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"

struct cstate_draw_state;
struct cmem_chunk_list;

inline constexpr uint32_t CSTATE_VERTEX_INPUTS = 16;
inline constexpr uint32_t CSTATE_VERTEX_INPUT_LISTS = 5;

// One vertex input binding (8 bytes).
struct cstate_vib {
    uint8_t bytes[8];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_vib> = sizeof(cstate_vib);
inline constexpr gles_block_field<cstate_vib> CSTATE_VIB_LOW_FIELDS = {0, 12};
// The vertex array's part of the low word: the attribute's byte offset
// within an element, beside its stride in bits 0-11.
inline constexpr gles_block_field<cstate_vib> CSTATE_VIB_OFFSET = {12, 12};
inline constexpr gles_block_field<cstate_vib> CSTATE_VIB_FORMAT = {24, 7};
// The next input follows in the same buffer at exactly this one's size.
inline constexpr gles_block_field<cstate_vib> CSTATE_VIB_CONSECUTIVE = {31, 1};
inline constexpr gles_block_field<cstate_vib> CSTATE_VIB_INSTANCE_WORD = {32, 32};
inline constexpr gles_block_field_row<cstate_vib> CSTATE_VIB_FIELDS[] = {
    {"bits 0-11", CSTATE_VIB_LOW_FIELDS},
    {"Offset", CSTATE_VIB_OFFSET},
    {"Format", CSTATE_VIB_FORMAT},
    {"Consecutive", CSTATE_VIB_CONSECUTIVE},
    {"per-instance word", CSTATE_VIB_INSTANCE_WORD},
};
static_assert(gles_block_fields_valid(CSTATE_VIB_FIELDS));

// Updates one 4-bit buffer index (entries 0-15, in an 8-byte group) or one
// 2-bit target size stored minus one (entries 16-31, in a 4-byte group).
using cstate_vib_field_setter = void (*)(uint8_t* group, uint32_t value);
extern const std::array<cstate_vib_field_setter, 32> cstate_vib_field_setters;

// A vertex attribute as the vertex array keeps it ready.  The element size
// and alternative format are the vertex format table's row for the format.
struct cstate_vertex_attribute {
    cstate_vib vib;
    uint16_t offset;  // 12 bits: within the vertex
    uint8_t format;
    uint8_t convert_kind1;
    uint8_t convert_kind23;
    int8_t binding;
    uint8_t element_size;
    uint8_t alternative_format;
};

// A program's vertex input: shader-side kind (1, 2, 3 integer-typed),
// attribute location (255: the input's own index) and target size (1-4).
struct cstate_vertex_input {
    uint32_t kind;
    uint8_t location;
    uint8_t target_size;
};
struct cstate_vertex_input_list {
    uint8_t count;
    cstate_vertex_input inputs[CSTATE_VERTEX_INPUTS];
};
// A prebuilt input set of the driver-generated passes.
struct cstate_vertex_input_set {
    cstate_vib vibs[CSTATE_VERTEX_INPUTS];
    uint32_t target_sizes;
    uint32_t count;
};
// What the program supplies: its five input lists and the sets A (the
// rendering pass reading the driver's buffer), B and C (built-in draws'
// binning and rendering sets).
struct cstate_vertex_program {
    cstate_vertex_input_list lists[CSTATE_VERTEX_INPUT_LISTS];
    cstate_vertex_input_set set_a;
    cstate_vertex_input_set set_b;
    cstate_vertex_input_set set_c;
    uint8_t second_list;  // the binning pass reads list 2
};

// The Pso bit that makes the rendering pass read the driver's buffer: the
// evaluation descriptor's TesOn, whose stage writes that buffer.
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_RENDERING_FROM_DRIVER_BUFFER = {1344, 1};

struct cstate_vertex_inputs_draw {
    uint8_t builtin;    // a built-in draw: the prebuilt sets only
    uint8_t instancing;
    const cstate_vertex_program* program;
    const cstate_vertex_attribute* binning_attributes;    // the current vertex array's
    const cstate_vertex_attribute* rendering_attributes;  // the caller's
};

void cstate_build_vertex_inputs(cstate_draw_state* state, const cstate_vertex_inputs_draw* draw, cstate_pso* pso);
uint32_t cstate_vibs_have_instance_word(const cstate_pso* pso);

// A vertex buffer a table entry describes.
struct cstate_vertex_buffer {
    uint64_t address;
    uint32_t size;
};
// The vertex buffers of a draw: the bound ones, the built-in draw's one
// and the driver's two (with, without a geometry stage).
struct cstate_vertex_buffers {
    uint32_t count;
    cstate_vertex_buffer bound[CSTATE_VERTEX_INPUTS];
    cstate_vertex_buffer builtin;
    cstate_vertex_buffer driver[2];
};
// A vertex-buffer table entry (32 bytes).
struct cstate_vbsharp {
    uint8_t bytes[32];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_vbsharp> = sizeof(cstate_vbsharp);
inline constexpr gles_block_field<cstate_vbsharp> CSTATE_VBSHARP_ADDRESS_LOW = {0, 32};
inline constexpr gles_block_field<cstate_vbsharp> CSTATE_VBSHARP_ADDRESS_HIGH = {32, 32};
inline constexpr gles_block_field<cstate_vbsharp> CSTATE_VBSHARP_SIZE = {64, 32};
inline constexpr gles_block_field_row<cstate_vbsharp> CSTATE_VBSHARP_FIELDS[] = {
    {"Address low", CSTATE_VBSHARP_ADDRESS_LOW},
    {"Address high", CSTATE_VBSHARP_ADDRESS_HIGH},
    {"Size", CSTATE_VBSHARP_SIZE},
};
static_assert(gles_block_fields_valid(CSTATE_VBSHARP_FIELDS));
// 0, or 3 (application draws) and 1 (built-in draws) without memory.
int cstate_build_vertex_buffer_tables(const cstate_draw_state* state, const cstate_vertex_inputs_draw* draw,
                                      const cstate_vertex_buffers* buffers, const cstate_pso* pso,
                                      cmem_chunk_list* arena, cstate_dcd* dcd);

#endif
