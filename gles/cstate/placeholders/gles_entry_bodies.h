// PLACEHOLDER bodies of the GL commands and the few neighbour operations
// the entry points' own bodies call (current attribute values, uniform
// setters, masked clears).  The layers that own them are built later;
// until then each is a placeholder of gles_placeholder.h.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_ENTRY_BODIES_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_ENTRY_BODIES_H

#define GL_GLEXT_PROTOTYPES 1
// The ES2/3 extension header first: the ES1 one marks KHR_debug as
// declared without declaring its commands.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <stdint.h>

#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_debug.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/state/gles_blend.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/cstate/objects/texture/gles_copy_image.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_buffer.h"
#include "gles/cstate/objects/texture/gles_texture_egl.h"
#include "gles/cstate/objects/texture/gles_texture_image_3d.h"
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/program/gles_uniform.h"

struct gles_context;

// What the uniform setters and the masked clear take.
enum gles_uniform_base_type : uint8_t {
    GLES_UNIFORM_FLOAT = 0,
    GLES_UNIFORM_INT = 1,
    GLES_UNIFORM_UINT = 2,
};
// A uniform update: count values of columns x rows components.
struct gles_uniform_request {
    int32_t count;
    uint8_t columns;
    uint8_t rows;
    uint8_t base_type;  // gles_uniform_base_type
    uint8_t transpose;
    const void* values;
};
// Clear values: colour first, then depth and stencil.
struct gles_clear_value {
    uint32_t colour[4];  // float, signed or unsigned per the buffer
    float depth;
    uint8_t stencil;
};

#define GLES_ENTRY_BODY(ret, name, params, kind, answer, outputs) ret name params;
#include "gles/cstate/placeholders/gles_entry_bodies.inc"
#undef GLES_ENTRY_BODY

#endif
