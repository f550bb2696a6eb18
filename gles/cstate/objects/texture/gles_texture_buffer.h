// Texture buffer commands (glTexBuffer, glTexBufferRange and their EXT and
// OES names) and the buffer-backed level 0 of a GL_TEXTURE_BUFFER texture:
// building it from the attached range, and bringing it up to date when the
// buffer's store has changed.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_BUFFER_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_BUFFER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <stdint.h>

struct gles_buffer;
struct gles_context;
struct gles_context_buffer;
struct gles_texture;

void gles_tex_buffer(gles_context* context, GLenum target, GLenum internalformat, GLuint buffer);
void gles_tex_buffer_range(gles_context* context, GLenum target, GLenum internalformat, GLuint buffer,
                           GLintptr offset, GLsizeiptr size);

// Builds level 0 of the locked texture over `size` bytes of the buffer
// from `offset` (the whole store from `offset` unless the range flag is
// set) in the row's format: 1, or 0 after GL_OUT_OF_MEMORY.
int gles_texture_buffer_attach(gles_texture* texture, gles_context_buffer* buffer, uint32_t row, uint32_t offset,
                               uint32_t size, int* changed);
// Rebuilds level 0 over its stored range of `buffer` (whose record in the
// texture's context is `record`) when that is the buffer the texture
// holds: 1 with the range's offset in `offset`, or 0 when the texture
// holds another buffer or none.  `status` is 0 after an error, else 1.
int gles_texture_buffer_refresh(gles_texture* texture, gles_context_buffer* record, const gles_buffer* buffer,
                                uint32_t* offset, int* status);
// Brings level 0 up to date with the attached buffer's current store; the
// context's record of the buffer (one reference) to `out` when given.  1,
// or 0 after an error.
int gles_texture_buffer_sync(gles_context* context, gles_texture* texture, gles_context_buffer** out);

#endif
