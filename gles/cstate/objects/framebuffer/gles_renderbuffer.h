// Renderbuffer objects: the shared record a share group keeps per name,
// which holds the storage description every context follows, and the
// per-context object that carries a context's GL image of it; the
// renderbuffer commands, the storage commands and hint, and the EGL images
// made from or into a renderbuffer.
#ifndef GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_RENDERBUFFER_H
#define GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_RENDERBUFFER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

#include "gles/cstate/objects/gles_image.h"
#include "gles/cstate/state/gles_names.h"

struct cmar_event;
struct cobj_surface;
struct gles_context;
struct gles_share_group;

// Flag bits of the shared record (beyond the deleted bit) and of the
// context object's copy.
enum : uint32_t {
    // Storage from glRenderbufferStorageMultisampleEXT: rendered
    // single-sampled and resolved implicitly.
    GLES_RENDERBUFFER_FLAG_IMPLICIT_RESOLVE = 0x1,
    // The storage belongs to an EGL image (source or target): immutable.
    GLES_RENDERBUFFER_FLAG_EGL_IMAGE = 0x20000,
    GLES_RENDERBUFFER_FLAG_PRIVATE_COPY = 0x40000,
    // Context object only: GL_DEPTH_COMPONENT16 storage takes a true
    // 16-bit depth format.
    GLES_RENDERBUFFER_FLAG_DEPTH16_HINT = 0x80000,
};

// The sizes storage may have in either direction.
inline constexpr int32_t GLES_RENDERBUFFER_MAX_SIZE = 8192;
// Storage smaller than this in either direction is never compressed.
inline constexpr int32_t GLES_RENDERBUFFER_MIN_COMPRESSED_SIZE = 32;
// The format id of the true 16-bit depth format the hint selects.
inline constexpr uint32_t GLES_RENDERBUFFER_DEPTH16_FORMAT_ID = 124;
// The value of glRenderbufferHintQX that asks for it.
inline constexpr GLint GLES_RENDERBUFFER_HINT_DEPTH16 = 1;

struct gles_renderbuffer {
    gles_object_header header;
    // The level descriptor: surfaces, format, size and sample count
    // (depth is always 1).
    gles_image_surface level;
};

struct gles_context_renderbuffer {
    gles_context_object base;
    gles_image image;
    uint32_t flags;
};

// What a context keeps of renderbuffers.
struct gles_renderbuffer_context_state {
    gles_context_renderbuffer* binding;  // one reference, or null
    gles_name_cache cache;
};

// Records.  A zero-filled shared record of the name, one reference; null
// when no memory or mutex can be had.
gles_renderbuffer* gles_renderbuffer_create(gles_context* context, uint32_t name);
void gles_renderbuffer_destroy(gles_object_header* object);
gles_context_object* gles_renderbuffer_view_create(gles_context* context, gles_object_header* object);
void gles_renderbuffer_view_destroy(gles_context_object* object);
// The context's object of a name with a reference, or null for 0 and
// names without a record; creates no record.
gles_context_renderbuffer* gles_renderbuffer_lookup(gles_context* context, uint32_t name);
void gles_context_set_renderbuffer_binding(gles_context* context, gles_context_renderbuffer* object);
gles_context_renderbuffer* gles_context_renderbuffer_binding(gles_context* context);
gles_renderbuffer* gles_renderbuffer_of(const gles_context_renderbuffer* object);
void gles_context_renderbuffer_release(gles_context_renderbuffer* object);

// Following the shared record.  Lock returns the shared record with its
// mutex held, the object brought up to date; unlock advances the version
// when `changed`.
void gles_renderbuffer_sync(gles_context_renderbuffer* object);
gles_renderbuffer* gles_renderbuffer_lock(gles_context_renderbuffer* object);
void gles_renderbuffer_unlock(gles_context_renderbuffer* object, int changed);
cobj_format gles_renderbuffer_surface_format(const gles_context_renderbuffer* object);

// Command bodies.
void gles_gen_renderbuffers(gles_context* context, GLsizei n, GLuint* renderbuffers);
void gles_delete_renderbuffers(gles_context* context, GLsizei n, const GLuint* renderbuffers);
GLboolean gles_is_renderbuffer(gles_context* context, GLuint renderbuffer);
void gles_bind_renderbuffer(gles_context* context, GLenum target, GLuint renderbuffer);
void gles_get_renderbuffer_parameteriv(gles_context* context, GLenum target, GLenum pname, GLint* params);
// The same query with its outcome: 1 when params was written.
int gles_renderbuffer_parameter(gles_context* context, GLenum target, GLenum pname, GLint* params);
void gles_renderbuffer_unbind(gles_context_object* object);

void gles_renderbuffer_storage(gles_context* context, GLenum target, GLenum internalformat, GLsizei width,
                               GLsizei height);
void gles_renderbuffer_storage_multisample(gles_context* context, GLenum target, GLsizei samples,
                                           GLenum internalformat, GLsizei width, GLsizei height);
void gles_renderbuffer_storage_multisample_ext(gles_context* context, GLenum target, GLsizei samples,
                                               GLenum internalformat, GLsizei width, GLsizei height);
void gles_egl_image_target_renderbuffer_storage_oes(gles_context* context, GLenum target, GLeglImageOES image);
void gles_renderbuffer_hint_qx(gles_context* context, GLenum target, GLint hint);

// Frame-end and CPU-access steps on an object's storage: 0 or a status.
int gles_renderbuffer_decompress(gles_context_renderbuffer* object, uint32_t mode, uint64_t allocation_flags,
                                 int* flushed);
int gles_renderbuffer_prepare_flush(gles_context_renderbuffer* object, cmar_event* event);
// Gives the renderbuffer a private, uncompressed copy of its storage (with
// drop_regenerate the copy makes no new instances): 0, 1 when no surface
// can be made, 3 when the copy fails, 5 without storage, or a status.
int gles_renderbuffer_make_private(gles_context_renderbuffer* object, int drop_regenerate);

// The EGL layer's image from a renderbuffer: 0 with the shared, immutable
// primary surface (one reference for the caller) in *surface, 7 for a
// name without a renderbuffer, or a status.
int gles_egl_image_from_renderbuffer(gles_context* context, uint32_t name, cobj_surface** surface);

// Module row 7 and the share group.
int gles_renderbuffer_module_init(gles_context* context);
void gles_renderbuffer_module_term(gles_context* context);
int gles_share_group_renderbuffer_init(gles_context* context, gles_share_group* group);
void gles_share_group_renderbuffer_term(gles_share_group* group);

// The label slot of a name, for the debug label commands.
void gles_renderbuffer_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
void gles_renderbuffer_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                                 gles_label_copy_fn copy);

// GL_RENDERBUFFER_BINDING.
uint32_t gles_renderbuffer_binding_name(gles_context* context);

#endif
