// Render-target feedback tests: whether a texture, at the levels sampling
// reads, is an attachment of the current draw framebuffer that the draw
// writes.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_FEEDBACK_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_FEEDBACK_H

#include <stdint.h>

struct gles_context;
struct gles_texture;
struct gles_program_binding;

// `level` -1 stands for the levels sampling reads: base to top with
// mipmaps, the base level without.  1 or 0.
int gles_texture_attached_to_draw_framebuffer(gles_context* context, const gles_texture* texture, int mipmapped,
                                              int32_t level);
// The same for sampler element `sampler` of the program binding (null for
// none), whose shader may fix the level it reads.
int gles_texture_sampled_level_attached(gles_context* context, const gles_texture* texture, int mipmapped,
                                        uint32_t sampler, const gles_program_binding* program);

#endif
