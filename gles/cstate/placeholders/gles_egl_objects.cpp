// PLACEHOLDER: see gles_egl_objects.h.
#include "gles/cstate/placeholders/gles_egl_objects.h"

#include <stdlib.h>

#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_renderbuffer.h"
#include "gles/cstate/placeholders/gles_egl_image_bridge.h"

struct gles_fence_sync {
    int32_t reference_count;  // atomic
    uint32_t signalled;
};

namespace {

int GetRenderbufferParameteriv(gles_context* context, uint32_t target, uint32_t parameter, int32_t* value)
{
    if (gles_context_renderbuffer_binding(context) == nullptr) {
        return 0;
    }
    return gles_renderbuffer_parameter(context, target, parameter, value);
}

int ImageFromTexture2d(gles_context*, uint32_t, int32_t, egl_image*)
{
    return GLES_EGL_IMAGE_BAD_NAME;
}

int ImageFromTextureFace(gles_context*, uint32_t, int32_t, uint32_t, egl_image*)
{
    return GLES_EGL_IMAGE_BAD_NAME;
}

int ImageFromRenderbuffer(gles_context* context, uint32_t name, egl_image* image)
{
    cobj_surface* surface = nullptr;
    const int status = gles_egl_image_from_renderbuffer(context, name, &surface);
    if (status != 0) {
        return status;
    }
    return gles_egl_image_store_surface(image, surface);
}

gles_fence_sync* FenceSyncCreate(gles_context* context, int, uint32_t)
{
    // Without the fence objects' event list, the work the fence follows is
    // flushed and waited for here, so that it is complete when the fence
    // is made and the fence can be signalled from the start.
    if (gles_flush_framebuffers(context, 1, 0) != 0) {
        return nullptr;
    }
    gles_wait_completions(context);
    auto* fence = static_cast<gles_fence_sync*>(calloc(1, sizeof(gles_fence_sync)));
    if (fence == nullptr) {
        return nullptr;
    }
    fence->reference_count = 1;
    fence->signalled = 1;
    return fence;
}

void FenceSyncRelease(gles_fence_sync* fence)
{
    if (fence != nullptr && __atomic_sub_fetch(&fence->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        free(fence);
    }
}

int FenceSyncClientWait(gles_context*, gles_fence_sync* fence, const gles_fence_wait*)
{
    return __atomic_load_n(&fence->signalled, __ATOMIC_ACQUIRE) != 0 ? GLES_FENCE_ALREADY_SIGNALLED
                                                                     : GLES_FENCE_TIMEOUT_EXPIRED;
}

int FenceSyncServerWait(gles_context*, gles_fence_sync*, uint32_t)
{
    // Nothing later can run before work that is already complete.
    return 0;
}

int FenceSyncGetStatus(gles_fence_sync* fence)
{
    return __atomic_load_n(&fence->signalled, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

}  // namespace

const egl_gl_object_ops gles_egl_object_ops = {
    GetRenderbufferParameteriv, ImageFromTexture2d, ImageFromTextureFace, ImageFromRenderbuffer, FenceSyncCreate,
    FenceSyncRelease,           FenceSyncClientWait, FenceSyncServerWait, FenceSyncGetStatus,
};
