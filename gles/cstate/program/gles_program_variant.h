// Framebuffer-dependent variants of the current program: a fragment
// shader that reads the tile buffer is compiled for the colour encoding
// of the frame's render target, so a frame whose key differs from the
// one the program was built for draws with a rebuild of the program's own
// sources under that key, carrying the program's uniform values.
#ifndef GLES_CSTATE_PROGRAM_GLES_PROGRAM_VARIANT_H
#define GLES_CSTATE_PROGRAM_GLES_PROGRAM_VARIANT_H

#include <stdint.h>

#include "gles/cstate/program/gles_program.h"

struct cmpbe_strdict;
struct cpom_shader;
struct cpom_program;
struct cpom_linked_program;

// Variants kept per binding; past this the least recently used one that
// nothing else holds is dropped.
inline constexpr uint32_t GLES_PROGRAM_VARIANT_LIMIT = 8;

struct gles_program_variant {
    gles_program_variant* next;
    gles_linked_state* linked;  // one reference
    uint8_t source_key[GLES_PROGRAM_KEY_SIZE];
    uint32_t frame_key;
};

// The shaders of an internal program, by cpom_shader_type: vertex,
// fragment, compute, tessellation control, tessellation evaluation,
// geometry; null where absent.
struct gles_internal_shader_set {
    cpom_shader* shaders[GLES_PROGRAM_STAGE_TYPES];
};

// 1 when the draw may go on (a variant is in the context's slot, or no
// program is current), 0 when the variant could not be made.
int gles_program_variant_select(gles_context* context, uint32_t frame_key);
// The current program's variant whose fragment stage reads its targets'
// colour in the encoding of the frame's sRGB targets (the mask, the frame
// key): 1 when one is in the context's slot, 0 when it could not be made or
// there is no current program to build it from.
int gles_recompile_fragment_srgb(gles_context* context, uint32_t srgb_mask);

// A program linked from the shader set with the attribute bindings, its
// fragment shader compiled under the frame key; null after recording the
// error. The linked program comes back through linked.
cpom_program* gles_build_internal_cpom_program(gles_context* context, const gles_internal_shader_set* set,
                                               const cmpbe_strdict* bindings, cpom_linked_program** linked,
                                               uint32_t frame_key);
// The linked state of such a program, with one reference; null after
// recording the error.
gles_linked_state* gles_build_internal_program(gles_context* context, const gles_internal_shader_set* set,
                                               const cmpbe_strdict* bindings, uint32_t frame_key);

uint32_t gles_program_variant_count(const gles_program_binding* binding);
void gles_program_variants_free(gles_program_binding* binding);

#endif
