// Transform-feedback varyings: the output names glTransformFeedbackVaryings
// recorded, resolved at link against the outputs of the program's last
// vertex-processing stage, checked, switched to 32-bit storage, and the
// stride of each buffer they are written to.
#ifndef GLES_CPOM_CPOM_XFB_H
#define GLES_CPOM_CPOM_XFB_H

#include <stdint.h>

#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"

struct cctx_context;

// Words of the link parameter block that bound transform feedback.
enum : uint32_t {
    CPOM_LIMIT_XFB_INTERLEAVED_COMPONENTS = 86,
    CPOM_LIMIT_XFB_SEPARATE_ATTRIBS = 87,
    CPOM_LIMIT_XFB_SEPARATE_COMPONENTS = 88,
};

// Resolves the request against the outputs of the program's capture stage
// into its symbol table's list.  Without a link parameter block (internal
// programs) nothing is checked.  0, 2 (out of memory) or 3 (a line was
// written and the list cleared).
int cpom_xfb_varyings_link(cctx_context* context, cpom_linked_program* program, uint16_t stage_mask,
                           const cpom_xfb_varyings* request, const uint32_t* link_params, cpom_info_log* log);

// The same over a given output list and capture stage.
int cpom_xfb_varyings_build(cctx_context* context, const cpom_linked_list* outputs, uint32_t capture_stage,
                            const cpom_xfb_varyings* request, const uint32_t* link_params, cpom_info_log* log,
                            cpom_linked_program* program);

// Fills buffer_count and the buffers from the resolved varyings.
void cpom_xfb_buffers_compute(cctx_context* context, cpom_xfb_varying_list* list);

// The draw path's transform-feedback words of a linked program: each
// buffer's stride goes to words[buffer index]; words of buffers the
// program does not capture into are left as they were.
void cpom_linked_program_copy_constants(const cpom_linked_program* program, uint32_t words[CPOM_XFB_BUFFERS]);

// Adds the bytes of one captured value of the node to *size; structures
// and blocks add nothing.
void cpom_xfb_element_size(const cpom_type_node* node, uint32_t position, uint32_t* size);

#endif
