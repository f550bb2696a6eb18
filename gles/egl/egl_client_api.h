// What EGL reaches of the GL layers, which lie above it: GL entry points by
// name for eglGetProcAddress, the operation tables GL contexts are created
// with, glFinish for eglWaitClient, and the GL context operations that
// eglCreateContext, eglMakeCurrent and eglDestroyContext call.  EGL never links to the GL
// layer; the GL layer registers this table when the library is loaded.
// Until a table is registered (a program with EGL and no GL layer) no GL
// name resolves, no GL context can be created and eglWaitClient has no GL
// work to finish.
#ifndef GLES_EGL_EGL_CLIENT_API_H
#define GLES_EGL_EGL_CLIENT_API_H

#include <stdint.h>

struct cctx_context;
struct cdeps_tracker;
struct cobj_surface;
struct gles_api_table;
struct gles_context;
struct gles_share_group;

// A context-create request's version pair.
struct gles_api_request {
    uint32_t major;
    uint32_t minor;
};

struct egl_gl_context_ops {
    // A new GL context, null on failure.
    gles_context* (*create)(cctx_context* driver_context, gles_context* share, uint32_t major, uint32_t minor,
                            int debug, int robust_access, int lose_on_reset, uint32_t priority,
                            uint32_t protected_content);
    void (*destroy)(gles_context* context);
    // 1 for an ES1 context, 3 for an ES2/3 one.
    uint32_t (*api_level)(const gles_context* context);
    void (*copy_api_level)(gles_api_request* request, const gles_context* share);
    uint32_t (*priority)(const gles_context* context);
    gles_share_group* (*share_group)(const gles_context* context);
    // After eglMakeCurrent bound a context.
    void (*notify_current)(void);
    // Submits the context's held-back draw before its bindings change.
    void (*flush_deferred)(gles_context* context);
    // The slot in which EGL keeps its window-system binding of the context.
    void** (*window_state)(gles_context* context);
    // Hands the display's blob-cache functions to the context's driver
    // context.
    void (*set_blob_cache_callbacks)(gles_context* context, const void* set, const void* get) = nullptr;
    // The glViewport and glScissor bodies with (0, 0, width, height): the
    // first binding of a context starts them at its draw surface's size.
    void (*init_viewport_scissor)(gles_context* context, int32_t width, int32_t height) = nullptr;
    // The context's window-system framebuffers take the surfaces, callbacks
    // and orientation EGL keeps in its window-system binding; with
    // flush_old the outgoing draw surface's frame is submitted first.
    void (*surfaces_bound)(gles_context* context, int flush_old) = nullptr;
    // A surface's rotation code (0..3) and vertical flip, draw (0) or read (1).
    void (*surface_orientation)(gles_context* context, int framebuffer, uint32_t code, uint32_t flip) = nullptr;
    // The flush before a swap, a copy, a context switch or a thread
    // release; nonzero on success.
    int (*flush)(gles_context* context, int run_prepare) = nullptr;
    // After a present: every framebuffer of the context and the
    // window-system draw framebuffer start their next frame state afresh.
    void (*frames_reset)(gles_context* context) = nullptr;
    // eglWaitNative: what the native side drew into the window surfaces is
    // seen by the next CPU access of their colour targets.
    void (*wait_native)(gles_context* context) = nullptr;
    // EGL_BUFFER_PRESERVED: the next frame of the window-system draw
    // framebuffer starts from the contents of `source` (read under
    // `tracker`) in its colour target.  0 on success.
    int (*surface_pass)(gles_context* context, cobj_surface* source, cdeps_tracker* tracker) = nullptr;
    // eglBindTexImage: the pbuffer's buffer becomes the level of the
    // GL_TEXTURE_2D texture at the active unit, whose name goes to *key
    // (mipmapped: the levels above it are generated).  0, or a status.
    int (*bind_tex_image)(gles_context* context, cobj_surface* buffer, cdeps_tracker* tracker, uint32_t level,
                          uint32_t mipmap, int32_t* key) = nullptr;
    // eglReleaseTexImage of the texture named by key: 0, 3 when the level
    // is not bound from a surface, or a status.
    int (*release_tex_image)(gles_context* context, int32_t key, uint32_t level) = nullptr;
    // The display's custom blob-cache functions go to the context's driver
    // context, which keeps the first ones it is given.
    void (*set_blob_cache_owner)(gles_context* context, const void* owner) = nullptr;
};

struct egl_image;
struct gles_fence_sync;

// How long a client wait on a GL fence may block.
struct gles_fence_wait {
    uint32_t wait_forever;
    uint64_t timeout_ns;
    uint32_t flush;
    uint32_t reserved;
};

// Results of a client wait on a GL fence.
enum gles_fence_wait_result : int {
    GLES_FENCE_ALREADY_SIGNALLED = 0,
    GLES_FENCE_TIMEOUT_EXPIRED = 1,
    GLES_FENCE_SIGNALLED = 2,
    GLES_FENCE_WAIT_FAILED = 3,
};

// Results of storing a GL object's storage into an EGL image.
enum gles_egl_image_result : int {
    GLES_EGL_IMAGE_OK = 0,
    GLES_EGL_IMAGE_NO_MEMORY_LAST = 3,  // 1..3: allocation failures
    GLES_EGL_IMAGE_BAD_NAME = 7,
};

// The GL object operations EGL images and syncs are built on.
struct egl_gl_object_ops {
    // 1 with the value of the bound renderbuffer's parameter, 0 when none
    // is bound.
    int (*get_renderbuffer_parameteriv)(gles_context* context, uint32_t target, uint32_t parameter, int32_t* value);
    // Store a shared, immutable surface of the source into the image.
    int (*image_from_texture_2d)(gles_context* context, uint32_t name, int32_t level, egl_image* image);
    int (*image_from_texture_face)(gles_context* context, uint32_t name, int32_t level, uint32_t face,
                                   egl_image* image);
    int (*image_from_renderbuffer)(gles_context* context, uint32_t name, egl_image* image);
    // Flushes the context's work; the fence holds its completion.  Null on
    // failure.
    gles_fence_sync* (*fence_sync_create)(gles_context* context, int implicit_external, uint32_t reserved);
    void (*fence_sync_release)(gles_fence_sync* fence);
    int (*fence_sync_client_wait)(gles_context* context, gles_fence_sync* fence, const gles_fence_wait* wait);
    // 0 when the context's later work depends on the fence.
    int (*fence_sync_server_wait)(gles_context* context, gles_fence_sync* fence, uint32_t reserved);
    // 1 when signalled.
    int (*fence_sync_get_status)(gles_fence_sync* fence);
};

struct egl_client_api {
    // The GL entry point of exactly this name, null when there is none.
    void (*(*proc_address)(const char* name))(void);
    // The constant operation tables of ES1 and of ES2/3 contexts.
    const gles_api_table* (*es1_table)(void);
    const gles_api_table* (*es2_table)(void);
    // glFinish on the calling thread's current context, if any.
    void (*finish)(void);
    // Null when no GL layer is registered.
    const egl_gl_context_ops* context;
    // Null when no GL layer is registered.
    const egl_gl_object_ops* objects;
};

// The table stays in use until another is registered; it must outlive
// every EGL call.
void egl_client_api_register(const egl_client_api* api);
// The registered table; never null (every member null when none is).
const egl_client_api* egl_client_api_get(void);

#endif
