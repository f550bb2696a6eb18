// The GL object operations of EGL images and syncs: see gles_egl_objects.h.
#include "gles/cstate/objects/gles_egl_objects.h"

#include <stdlib.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/state/gles_shared_use.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/texture/gles_texture_egl.h"
#include "gles/egl/egl_image.h"

namespace {

// The image takes the surface with the reference handed over.
int StoreSurface(egl_image* image, cobj_surface* surface)
{
    // No retain is taken here, so the caller's reference becomes the image's; releasing it in the
    // caller as well would drop it twice. A surface already in the field is overwritten without a
    // release.
    image->surface = surface;
    return 0;
}

int GetRenderbufferParameteriv(gles_context* context, uint32_t target, uint32_t parameter, int32_t* value)
{
    // With no renderbuffer bound the query reports 0 and leaves `*value` unwritten, so a caller
    // that reads it must have set it beforehand.
    if (gles_context_renderbuffer_binding(context) == nullptr) {
        return 0;
    }
    return gles_renderbuffer_parameter(context, target, parameter, value);
}

// Reached through the operations table, which wraps it in the shared-use lock; a direct call would
// run without that lock.
int ImageFromTexture2d(gles_context* context, uint32_t name, int32_t level, egl_image* image)
{
    // The surface lands in a local first, so a failed lookup returns its status with `image`
    // untouched.
    cobj_surface* surface = nullptr;
    const int status = gles_egl_image_from_texture_2d(context, name, level, &surface);
    if (status != 0) {
        return status;
    }
    return StoreSurface(image, surface);
}

// `level` and `face` go on unchecked; any range check is left to the call below.
int ImageFromTextureFace(gles_context* context, uint32_t name, int32_t level, uint32_t face, egl_image* image)
{
    cobj_surface* surface = nullptr;
    const int status = gles_egl_image_from_texture_face(context, name, level, face, &surface);
    if (status != 0) {
        return status;
    }
    return StoreSurface(image, surface);
}

int ImageFromRenderbuffer(gles_context* context, uint32_t name, egl_image* image)
{
    cobj_surface* surface = nullptr;
    // A renderbuffer has neither mip levels nor faces, so the name alone picks the storage.
    const int status = gles_egl_image_from_renderbuffer(context, name, &surface);
    if (status != 0) {
        return status;
    }
    return StoreSurface(image, surface);
}

}  // namespace

// What reaches a context's frames and trackers runs under the shared-use
// lock, as the GL commands do.
const egl_gl_object_ops gles_egl_object_ops = {
    GetRenderbufferParameteriv,
    gles_shared_use_op<ImageFromTexture2d>::run,
    gles_shared_use_op<ImageFromTextureFace>::run,
    gles_shared_use_op<ImageFromRenderbuffer>::run,
    gles_shared_use_op<gles_egl_fence_create>::run,
    gles_fence_sync_release,
    gles_shared_use_op<gles_egl_fence_client_wait>::run,
    gles_shared_use_op<gles_egl_fence_server_wait>::run,
    gles_egl_fence_get_status,
};
