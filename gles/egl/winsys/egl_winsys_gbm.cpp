// The GBM back end: a gbm_device becomes an EGL display and a gbm_surface
// an EGL window surface whose buffer objects EGL renders into through
// colour buffers and presents as the surface's front buffer, which the
// application locks for scan-out and releases again.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <stdlib.h>
#include <xf86drm.h>

#include "gles/base/cdbg.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/winsys/winsys_dmabuf_import.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/gbm_internal.h"
#include "gles/egl/winsys/winsys_drm.h"
#include "platform/seam/kmd_seam.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr EGLint kWindowExclusion = EGL_CONFIG_WINDOW_EXCLUSION;
constexpr EGLint kVisualXR24 = DRM_FORMAT_XRGB8888;
constexpr EGLint kVisualAR24 = DRM_FORMAT_ARGB8888;

struct gbm_winsys_display {
    gbm_device* device;
    char* bus_id;
    egl_display* display;
};

struct gbm_window_handle {
    gbm_surface* surface;
};

EGLint probe_display(void* native_display, const EGLint* attributes, int* valid)
{
    if (attributes != nullptr && attributes[0] != EGL_NONE) {
        return EGL_BAD_ATTRIBUTE;
    }
    auto* device = static_cast<gbm_device*>(native_display);
    if (device == nullptr) {
        *valid = 1;  // the default device, opened at initialisation
        return EGL_SUCCESS;
    }
    // Setting the interface version needs DRM master, which a render node
    // never is: asking there only fails.
    if (device->fd >= 0 && !winsys_drm_is_render_node(device->fd)) {
        drmSetVersion version = {1, 1, -1, -1};
        if (drmSetInterfaceVersion(device->fd, &version) != 0) {
            CDBG_ERROR(CDBG_MODULE_EGL,
                       "drmSetInterfaceVersion() failed - either DRM 1.1 is not supported or connection is not "
                       "DRM_MASTER");
        }
    }
    *valid = 1;
    return EGL_SUCCESS;
}

// EGL_DEFAULT_DISPLAY stands for a GBM device of the implementation's
// choosing: one on the first DRM render node that can share buffers, with
// the node opened through the seam, so that the emulated render node
// stands in for it under the emulated device.  Null when there is none.
gbm_device* open_default_device()
{
    constexpr int kFirstRenderMinor = 128;
    constexpr int kRenderMinors = 64;
    for (int minor = kFirstRenderMinor; minor < kFirstRenderMinor + kRenderMinors; ++minor) {
        char path[32];
        if (snprintf_s(path, sizeof(path), sizeof(path) - 1, "/dev/dri/renderD%d", minor) < 0) {
            return nullptr;
        }
        const int fd = KmdOpen(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        gbm_device* device = gbm_create_device(fd);
        if (device != nullptr) {
            device->owns_fd = true;
            return device;
        }
        KmdClose(fd);
    }
    return nullptr;
}

void* connect_display(void* native_display, egl_display* display, const EGLint*)
{
    auto* device = static_cast<gbm_device*>(native_display);
    if (device == nullptr) {
        device = open_default_device();
        if (device == nullptr) {
            CDBG_ERROR(CDBG_MODULE_EGL, "No DRM render node for the default display in gbm");
            return nullptr;
        }
    } else {
        gbm_device_retain(device);
    }
    auto* winsys = static_cast<gbm_winsys_display*>(calloc(1, sizeof(gbm_winsys_display)));
    if (winsys == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Failed to allocate the winsys display");
        gbm_device_destroy(device);
        return nullptr;
    }
    winsys->device = device;
    winsys->display = display;
    winsys->bus_id = winsys_drm_get_busid(device->fd);
    if (winsys->bus_id == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Failed to get the DRM device busid");
    }
    return winsys;
}

void disconnect_display(void* winsys_display)
{
    auto* winsys = static_cast<gbm_winsys_display*>(winsys_display);
    if (winsys == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "delete display is NULL.");
        return;
    }
    gbm_device_destroy(winsys->device);
    free(winsys->bus_id);
    free(winsys);
}

// Configs a GBM display can show get the window bits and the fourcc the
// scan-out buffer will have; every other config gets no visual, which EGL
// reads as visual 0.  GBM visuals have no type: EGL_NONE.  A window
// surface needs its buffers' channel sizes to be the config's, and GBM
// surfaces exist only in 8-bit formats: a config with smaller channels
// offered for windows could not make one on its own visual.
void adjust_configs(void*, EGLint** lists, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        EGLint* list = lists[i];
        if (list == nullptr) {
            continue;
        }
        EGLint* red = nullptr;
        EGLint* green = nullptr;
        EGLint* blue = nullptr;
        EGLint* alpha = nullptr;
        EGLint* surface_type = nullptr;
        EGLint* visual_id = nullptr;
        EGLint* visual_type = nullptr;
        EGLint* exclusion = nullptr;
        for (EGLint* pair = list; pair[0] != EGL_NONE; pair += 2) {
            switch (pair[0]) {
            case EGL_RED_SIZE: red = &pair[1]; break;
            case EGL_GREEN_SIZE: green = &pair[1]; break;
            case EGL_BLUE_SIZE: blue = &pair[1]; break;
            case EGL_ALPHA_SIZE: alpha = &pair[1]; break;
            case EGL_SURFACE_TYPE: surface_type = &pair[1]; break;
            case EGL_NATIVE_VISUAL_ID: visual_id = &pair[1]; break;
            case EGL_NATIVE_VISUAL_TYPE: visual_type = &pair[1]; break;
            case kWindowExclusion: exclusion = &pair[1]; break;
            default: break;
            }
        }
        constexpr EGLint kNoVisual = 0;
        EGLint visual = kNoVisual;
        if (red != nullptr && green != nullptr && blue != nullptr && *red == 8 && *green == 8 && *blue == 8) {
            if (alpha == nullptr || *alpha == 0) {
                visual = kVisualXR24;
            } else if (*alpha >= 1 && *alpha <= 8) {
                visual = kVisualAR24;
            }
        }
        bool excluded = exclusion != nullptr && (*exclusion & 1) != 0;
        if (visual != kNoVisual && !excluded) {
            if (surface_type != nullptr) {
                *surface_type |= EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT;
            }
        } else {
            visual = kNoVisual;
        }
        if (visual_id != nullptr) {
            *visual_id = visual;
        }
        if (visual_type != nullptr) {
            *visual_type = EGL_NONE;
        }
    }
}

const char* get_extensions(void)
{
    return "EGL_KHR_partial_update EGL_EXT_image_dma_buf_import";
}

EGLint create_window_surface(void* winsys_display, void* native_window, egl_surface*, const egl_config* config,
                             void** window_data, uint64_t* format, int protected_content)
{
    auto* winsys = static_cast<gbm_winsys_display*>(winsys_display);
    auto* surface = static_cast<gbm_surface*>(native_window);
    if (winsys == nullptr || surface == nullptr || window_data == nullptr || format == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "window surface parameter has error");
        return EGL_BAD_NATIVE_WINDOW;
    }
    if (protected_content == 1) {
        CDBG_ERROR(CDBG_MODULE_EGL, "protected content is not supported on gbm");
        return EGL_BAD_ACCESS;
    }
    // Binding under the surface mutex: two EGL surfaces made at once on one
    // gbm_surface cannot both bind it.
    pthread_mutex_lock(&surface->mutex);
    if (surface->display != nullptr) {
        pthread_mutex_unlock(&surface->mutex);
        CDBG_ERROR(CDBG_MODULE_EGL, "gbm_surface already bound to another EGLDisplay or EGLSurface");
        return EGL_BAD_NATIVE_WINDOW;
    }
    if (!egl_config_matches_pixel_format(config, surface->word)) {
        pthread_mutex_unlock(&surface->mutex);
        return EGL_BAD_MATCH;
    }
    auto* handle = static_cast<gbm_window_handle*>(calloc(1, sizeof(gbm_window_handle)));
    if (handle == nullptr) {
        pthread_mutex_unlock(&surface->mutex);
        return EGL_BAD_ALLOC;
    }
    gbm_surface_retain(surface);
    handle->surface = surface;
    surface->display = winsys->display;
    surface->config = config;
    pthread_mutex_unlock(&surface->mutex);
    *window_data = handle;
    *format = surface->word;
    return EGL_SUCCESS;
}

void destroy_window_surface(void*, void* window_data)
{
    auto* handle = static_cast<gbm_window_handle*>(window_data);
    if (handle == nullptr) {
        return;
    }
    gbm_surface* surface = handle->surface;
    for (;;) {
        egl_color_buffer* buffer = nullptr;
        pthread_mutex_lock(&surface->mutex);
        for (gbm_bo* bo = surface->head; bo != nullptr; bo = bo->next) {
            if (bo->color_buffer != nullptr) {
                buffer = bo->color_buffer;
                bo->color_buffer = nullptr;
                break;
            }
        }
        pthread_mutex_unlock(&surface->mutex);
        if (buffer == nullptr) {
            break;
        }
        egl_color_buffer_release(buffer);
    }
    pthread_mutex_lock(&surface->mutex);
    surface->display = nullptr;
    surface->config = nullptr;
    pthread_mutex_unlock(&surface->mutex);
    gbm_surface_release(surface);
    free(handle);
}

// The colour buffer's last reference goes: so does the base reference of
// its buffer object.
void color_buffer_release_hook(egl_color_buffer* buffer)
{
    auto* bo = static_cast<gbm_bo*>(egl_color_buffer_get_property(buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND));
    if (bo == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "get user property return NULL.");
        return;
    }
    gbm_bo_destroy(bo);
}

egl_color_buffer* make_color_buffer(gbm_surface* surface, gbm_bo* bo)
{
    egl_color_buffer_desc desc = {};
    desc.width = bo->width;
    desc.height = bo->height;
    // A surface made with a modifier list may get linear buffers although
    // its own word is the compressed one: each buffer is described by the
    // word of its own layout.
    desc.format = surface->with_modifiers ? bo->word : surface->word;
    desc.y_inverted = 1;
    desc.config = surface->config;
    desc.stride = static_cast<int32_t>(bo->planes[0].stride);
    egl_color_buffer* buffer = nullptr;
    if (bo->modifier == VRLC_MODIFIER) {
        egl_plane_import planes = {};
        for (uint32_t p = 0; p < GBM_MAX_PLANES; ++p) {
            if (p < bo->plane_count) {
                planes.offset[p] = static_cast<int32_t>(bo->planes[p].offset);
                planes.stride[p] = static_cast<int32_t>(bo->planes[p].stride);
                planes.handle[p] = bo->planes[0].fd;
                planes.kind[p] = 2;
                planes.size[p] = static_cast<int32_t>(bo->planes[p].size);
            } else {
                planes.handle[p] = -1;
            }
        }
        planes.shared_handle = 1;
        buffer = egl_color_buffer_import_planes(surface->display, &planes, &desc, color_buffer_release_hook);
    } else {
        buffer = egl_color_buffer_import_single(surface->display, 2, &bo->planes[0].fd, &desc,
                                                color_buffer_release_hook);
    }
    if (buffer == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Failed to import color buffer for surface");
        return nullptr;
    }
    if (!egl_color_buffer_set_property(buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND, bo)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "set user property return false.");
        // The hook finds no buffer object: the BO keeps its reference.
        egl_color_buffer_release(buffer);
        return nullptr;
    }
    egl_color_buffer_set_thread_safe(buffer, 1);
    if (egl_color_buffer_get_thread_safe(buffer) == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "set thread safe return false.");
        egl_color_buffer_set_property(buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND, nullptr);
        egl_color_buffer_release(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

// A free buffer object of the surface (made when none is free) with its
// colour buffer; the object is then EGL's until it is presented.
egl_color_buffer* gbm_surface_acquire_bo(gbm_surface* surface, const egl_config*)
{
    if (surface == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "surface is NULL.");
        return nullptr;
    }
    gbm_bo* found = nullptr;
    pthread_mutex_lock(&surface->mutex);
    for (gbm_bo* bo = surface->head; bo != nullptr; bo = bo->next) {
        if (bo->state == GBM_BO_STATE_FREE) {
            bo->state = GBM_BO_STATE_ACQUIRED;
            found = bo;
            break;
        }
    }
    pthread_mutex_unlock(&surface->mutex);
    if (found == nullptr) {
        if (surface->with_modifiers) {
            found = gbm_bo_create_with_modifiers(surface->device, surface->width, surface->height, surface->format,
                                                 surface->modifiers, surface->modifier_count);
        } else {
            found = gbm_bo_create(surface->device, surface->width, surface->height, surface->format,
                                  surface->flags);
        }
        if (found == nullptr) {
            CDBG_ERROR(CDBG_MODULE_EGL, "Failed to allocate new BO for surface");
            return nullptr;
        }
        gbm_surface_retain(surface);
        found->surface = surface;
        found->state = GBM_BO_STATE_ACQUIRED;
        pthread_mutex_lock(&surface->mutex);
        found->next = surface->head;
        if (surface->head != nullptr) {
            surface->head->previous = found;
        } else {
            surface->tail = found;
        }
        surface->head = found;
        pthread_mutex_unlock(&surface->mutex);
    }
    if (found->color_buffer != nullptr) {
        return found->color_buffer;
    }
    found->color_buffer = make_color_buffer(surface, found);
    return found->color_buffer;
}

namespace {

EGLint acquire_buffer(void*, void* window_data, egl_color_buffer** buffer)
{
    auto* handle = static_cast<gbm_window_handle*>(window_data);
    egl_color_buffer* made = handle == nullptr ? nullptr : gbm_surface_acquire_bo(handle->surface, nullptr);
    if (made == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Failed to obtain EGL buffer for surface");
        return EGL_BAD_ALLOC;
    }
    egl_color_buffer_retain(made);
    *buffer = made;
    return EGL_SUCCESS;
}

int present_buffer(void*, void*, egl_color_buffer* buffer, EGLint, const EGLint*, egl_display*)
{
    auto* bo = static_cast<gbm_bo*>(egl_color_buffer_get_property(buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND));
    if (bo == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "buffer data pointer is NULL");
        return 0;
    }
    gbm_surface* surface = bo->surface;
    if (surface == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "parameter is NULL.");
        return 1;
    }
    pthread_mutex_lock(&surface->mutex);
    bool member = false;
    for (gbm_bo* it = surface->head; it != nullptr; it = it->next) {
        member = member || it == bo;
    }
    if (!member) {
        pthread_mutex_unlock(&surface->mutex);
        CDBG_ERROR(CDBG_MODULE_EGL, "The GBM buffer is not the member of surface");
        return 1;
    }
    for (gbm_bo* it = surface->head; it != nullptr; it = it->next) {
        if (it->state == GBM_BO_STATE_FRONT) {
            it->state = GBM_BO_STATE_FREE;
        }
        // Every other buffer that was ever presented is one frame older; the
        // one presented now was given age 1 when it was acquired.
        if (it != bo && it->color_buffer != nullptr && egl_color_buffer_get_age(it->color_buffer) > 0) {
            egl_color_buffer_increment_age(it->color_buffer);
        }
    }
    bo->state = GBM_BO_STATE_FRONT;
    pthread_mutex_unlock(&surface->mutex);
    return 1;
}

EGLint check_image_attribute(EGLenum target, EGLint attribute)
{
    return winsys_check_dmabuf_image_attribute(target, attribute);
}

EGLint create_image_from_buffer(void* winsys_display, EGLenum target, egl_context*, EGLClientBuffer buffer,
                                const EGLint* attributes, egl_color_buffer** out)
{
    auto* winsys = static_cast<gbm_winsys_display*>(winsys_display);
    return winsys_create_dmabuf_image(winsys != nullptr ? winsys->display : nullptr, target, buffer, attributes, out);
}

uint32_t query_window_attribute(void* window_data, EGLint attribute)
{
    auto* handle = static_cast<gbm_window_handle*>(window_data);
    if (handle == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "surface pointer is NULL");
        return EGL_QUERY_WINDOW_UNKNOWN;
    }
    if (attribute == EGL_WIDTH) {
        return handle->surface->width;
    }
    if (attribute == EGL_HEIGHT) {
        return handle->surface->height;
    }
    return EGL_QUERY_WINDOW_UNKNOWN;
}

const char* get_device_name(void* winsys_display)
{
    auto* winsys = static_cast<gbm_winsys_display*>(winsys_display);
    return winsys == nullptr ? nullptr : winsys->bus_id;
}

EGLint authenticate_magic(void* winsys_display, uint32_t magic)
{
    auto* winsys = static_cast<gbm_winsys_display*>(winsys_display);
    if (winsys == nullptr || winsys->device == nullptr) {
        return EGL_BAD_ACCESS;
    }
    // A render node's clients need no authentication, and its kernel has
    // no AUTH_MAGIC: whatever magic a client sends is answered as is.
    if (winsys_drm_is_render_node(winsys->device->fd)) {
        return EGL_SUCCESS;
    }
    return winsys_drm_auth_magic(winsys->device->fd, magic) == 0 ? EGL_SUCCESS : EGL_BAD_ACCESS;
}

const egl_winsys_ops g_gbm = {
    probe_display,
    connect_display,
    nullptr,  // get_extra_config_attributes
    disconnect_display,
    adjust_configs,
    get_extensions,
    create_window_surface,
    nullptr,  // create_pixmap_surface
    destroy_window_surface,
    acquire_buffer,
    present_buffer,
    nullptr,  // get_pixmap_format
    nullptr,
    create_image_from_buffer,
    nullptr,
    nullptr,
    nullptr,  // wait_native
    nullptr,  // set_swap_interval
    query_window_attribute,
    nullptr,  // create_native_sync
    nullptr,  // get_native_sync_attribute
    nullptr,  // cancel_buffer
    nullptr,  // platform_window_handle
    nullptr,  // platform_pixmap_handle
    check_image_attribute,
    get_device_name,
    authenticate_magic,
    nullptr,  // set_single_buffer
    nullptr,  // present_single_buffer
    nullptr,  // get_client_buffer_fd
    nullptr,  // query_image_source_state
};

}  // namespace

const egl_winsys_ops* egl_winsys_get_implementation_gbm(void)
{
    return &g_gbm;
}
