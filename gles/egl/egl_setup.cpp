#include "gles/egl/egl_setup.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "gles/egl/egl_entries.h"
#include <libdrm/drm_fourcc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/cmem.h"
#include "gles/base/osu.h"
#include "gles/cobj/cobj_format.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_drm_words.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/wl_server.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

// Registry state, under static mutex 5 (the reference count is atomic).
cutils_list g_registry;
int g_setup_done;
int32_t g_setup_references;
void (*g_teardown)(void);
egl_proc_entry* g_entry_table;
uint32_t g_entry_count;
const char* g_client_extensions;  // one of the kept texts
size_t g_client_extensions_length;

// eglQueryString hands the client string out for as long as the library is
// loaded, while the registry that built it may be torn down and built again
// meanwhile: every client text ever built is kept, once, until unload.
struct kept_text {
    kept_text* next;
    size_t length;  // without the NUL that follows the record
};
kept_text* g_kept_texts;  // static mutex 5
bool g_kept_texts_hooked;  // static mutex 5

const char* kept_chars(const kept_text* kept)
{
    return reinterpret_cast<const char*>(kept + 1);
}

void free_kept_texts(void*)
{
    while (g_kept_texts != nullptr) {
        kept_text* next = g_kept_texts->next;
        free(g_kept_texts);
        g_kept_texts = next;
    }
    g_client_extensions = nullptr;
    g_kept_texts_hooked = false;
}

// The kept copy of a text, made on first sight; null when out of memory.
const char* keep_text(const char* text, size_t length)
{
    for (const kept_text* kept = g_kept_texts; kept != nullptr; kept = kept->next) {
        if (kept->length == length && memcmp(kept_chars(kept), text, length) == 0) {
            return kept_chars(kept);
        }
    }
    if (!g_kept_texts_hooked) {
        if (osu_register_unload_hook(free_kept_texts, nullptr) != 0) {
            return nullptr;
        }
        g_kept_texts_hooked = true;
    }
    auto* kept = static_cast<kept_text*>(malloc(sizeof(kept_text) + length + 1));
    if (kept == nullptr) {
        return nullptr;
    }
    kept->next = g_kept_texts;
    kept->length = length;
    char* chars = reinterpret_cast<char*>(kept + 1);
    if (length != 0 && memcpy_s(chars, length + 1, text, length) != 0) {
        free(kept);
        return nullptr;
    }
    chars[length] = '\0';
    g_kept_texts = kept;
    return chars;
}

egl_platform_module* module_of(cutils_list_node* node)
{
    return CONTAINER_OF(node, egl_platform_module, link);
}

void remove_all_records(void)
{
    for (;;) {
        cutils_list_node* node = g_registry.first;
        if (node == nullptr) {
            break;
        }
        egl_platform_module_unregister(module_of(node));
    }
}

void teardown(void)
{
    remove_all_records();
    free(g_entry_table);
    g_entry_table = nullptr;
    g_entry_count = 0;
    // The client text stays kept: an application may still hold it.
    g_client_extensions = nullptr;
    g_client_extensions_length = 0;
    g_setup_done = 0;
    g_teardown = nullptr;
}

// A pass over the providers of one kind that serve the built-in platform:
// most recently registered first; EGL_BAD_PARAMETER means "does not apply"
// and the pass goes on; any other failure stops it.  The result is that of
// the last provider called.
EGLint provider_pass(uint32_t kind, uint32_t platform_bit, void* arguments)
{
    EGLint result = EGL_SUCCESS;
    for (cutils_list_node* node = g_registry.first; node != nullptr; node = node->next) {
        egl_platform_module* record = module_of(node);
        if (record->kind != kind || (record->platform_mask & platform_bit) == 0) {
            continue;
        }
        *static_cast<void**>(arguments) = record->user_data;
        result = record->provider(arguments);
        if (result != EGL_SUCCESS && result != EGL_BAD_PARAMETER) {
            break;
        }
    }
    return result;
}

EGLint build_tables(void)
{
    egl_entry_request entries = {nullptr, 0, 0, nullptr};
    EGLint result = provider_pass(EGL_PROVIDER_ENTRY_POINTS, EGL_PLATFORM_BUILTIN, &entries);
    if (result != EGL_SUCCESS) {
        return result;
    }
    if (entries.count != 0) {
        g_entry_table = static_cast<egl_proc_entry*>(calloc(entries.count, sizeof(egl_proc_entry)));
        if (g_entry_table == nullptr) {
            return EGL_BAD_ALLOC;
        }
        egl_entry_request fill = {nullptr, 0, entries.count, g_entry_table};
        result = provider_pass(EGL_PROVIDER_ENTRY_POINTS, EGL_PLATFORM_BUILTIN, &fill);
        if (result != EGL_SUCCESS) {
            return result;
        }
        g_entry_count = fill.count;
    }
    egl_extension_request length = {nullptr, nullptr, nullptr, 0, 0};
    result = provider_pass(EGL_PROVIDER_EXTENSIONS, EGL_PLATFORM_BUILTIN, &length);
    if (result != EGL_SUCCESS) {
        return result;
    }
    char* built = static_cast<char*>(calloc(length.length + 1, 1));
    if (built == nullptr) {
        return EGL_BAD_ALLOC;
    }
    egl_extension_request fill = {nullptr, nullptr, built, length.length + 1, 0};
    result = provider_pass(EGL_PROVIDER_EXTENSIONS, EGL_PLATFORM_BUILTIN, &fill);
    if (result == EGL_SUCCESS) {
        g_client_extensions = keep_text(built, fill.length);
        g_client_extensions_length = fill.length;
        result = g_client_extensions != nullptr ? EGL_SUCCESS : EGL_BAD_ALLOC;
    }
    free(built);
    return result;
}

// The dma-buf formats clients share buffers in, with and without the
// compressed modifier; their words are built from the fourccs' shared rows.
struct drm_format_row {
    uint32_t fourcc;
    bool compressed;
    uint64_t word;
};

constexpr drm_format_row drm_format(uint32_t fourcc, bool compressed)
{
    return {fourcc, compressed, egl_drm_rgb_word(fourcc, compressed)};
}

constexpr drm_format_row g_drm_formats[] = {
    drm_format(DRM_FORMAT_RGB565, false),      drm_format(DRM_FORMAT_BGR565, false),
    drm_format(DRM_FORMAT_ARGB8888, false),    drm_format(DRM_FORMAT_ARGB8888, true),
    drm_format(DRM_FORMAT_BGRA8888, false),    drm_format(DRM_FORMAT_RGBA8888, false),
    drm_format(DRM_FORMAT_XBGR8888, false),    drm_format(DRM_FORMAT_XBGR8888, true),
    drm_format(DRM_FORMAT_ABGR8888, false),    drm_format(DRM_FORMAT_ABGR8888, true),
    drm_format(DRM_FORMAT_XRGB8888, false),    drm_format(DRM_FORMAT_BGRX8888, false),
    drm_format(DRM_FORMAT_RGBX8888, false),    drm_format(DRM_FORMAT_RGB888, false),
    drm_format(DRM_FORMAT_BGR888, false),      drm_format(DRM_FORMAT_ABGR2101010, false),
    drm_format(DRM_FORMAT_ABGR2101010, true),  drm_format(DRM_FORMAT_ABGR4444, false),
    drm_format(DRM_FORMAT_ARGB4444, false),    drm_format(DRM_FORMAT_BGRA4444, false),
    drm_format(DRM_FORMAT_RGBA4444, false),    drm_format(DRM_FORMAT_ABGR1555, false),
    drm_format(DRM_FORMAT_ARGB1555, false),    drm_format(DRM_FORMAT_BGRA5551, false),
    drm_format(DRM_FORMAT_RGBA5551, false),
};

const EGLint g_dma_buf_formats[] = {
    DRM_FORMAT_R8, DRM_FORMAT_RG88, DRM_FORMAT_GR88, DRM_FORMAT_RGB565, DRM_FORMAT_BGR565, DRM_FORMAT_XRGB8888,
    DRM_FORMAT_XBGR8888, DRM_FORMAT_RGBX8888, DRM_FORMAT_BGRX8888, DRM_FORMAT_ARGB4444, DRM_FORMAT_ABGR4444,
    DRM_FORMAT_ARGB1555, DRM_FORMAT_ABGR1555, DRM_FORMAT_ARGB8888, DRM_FORMAT_ABGR8888, DRM_FORMAT_RGBA8888,
    DRM_FORMAT_BGRA8888, DRM_FORMAT_RGB888, DRM_FORMAT_BGR888, DRM_FORMAT_ABGR2101010, DRM_FORMAT_ARGB2101010,
    DRM_FORMAT_YUYV, DRM_FORMAT_UYVY, DRM_FORMAT_NV16, DRM_FORMAT_YUV422, DRM_FORMAT_NV12, DRM_FORMAT_NV21,
    DRM_FORMAT_YUV444,
};
constexpr EGLint DMA_BUF_FORMAT_COUNT = sizeof(g_dma_buf_formats) / sizeof(g_dma_buf_formats[0]);

// Formats whose buffers may use the compressed header-and-body layout.
const uint32_t g_vrlc_formats[] = {
    DRM_FORMAT_BGRA1010102, DRM_FORMAT_RGBA1010102, DRM_FORMAT_ABGR2101010, DRM_FORMAT_ARGB2101010, DRM_FORMAT_BGRA8888,
    DRM_FORMAT_RGBA8888, DRM_FORMAT_ABGR8888, DRM_FORMAT_XBGR8888, DRM_FORMAT_BGR888, DRM_FORMAT_RGB888,
    DRM_FORMAT_ARGB8888, DRM_FORMAT_XRGB8888, DRM_FORMAT_BGRX8888, DRM_FORMAT_RGBX8888,
};

} // namespace

EGLint egl_platform_module_register(egl_provider_fn provider, uint32_t kind, uint32_t second_word,
                                    uint32_t platform_mask, egl_platform_module** out)
{
    if (out != nullptr) {
        *out = nullptr;
    }
    // The entry table is built once; a later entry-point provider would
    // never be seen.
    if (kind == EGL_PROVIDER_ENTRY_POINTS && g_setup_done) {
        return EGL_BAD_ALLOC;
    }
    auto* record = static_cast<egl_platform_module*>(calloc(1, sizeof(egl_platform_module)));
    if (record == nullptr) {
        return EGL_BAD_ALLOC;
    }
    record->kind = kind;
    record->second_word = second_word;
    record->platform_mask = platform_mask;
    record->provider = provider;
    cutils_list_push_front(&g_registry, &record->link);
    if (out != nullptr) {
        *out = record;
    }
    return EGL_SUCCESS;
}

void egl_platform_module_set_release(egl_platform_module* record, void* user_data, egl_provider_release_fn release)
{
    if (record->release != nullptr) {
        record->release(record->user_data);
    }
    record->user_data = user_data;
    record->release = release;
}

void egl_platform_module_unregister(egl_platform_module* record)
{
    cutils_list_remove(&g_registry, &record->link);
    if (record->release != nullptr) {
        record->release(record->user_data);
    }
    free(record);
}

EGLint egl_setup_once(void)
{
    if (g_setup_done) {
        __atomic_add_fetch(&g_setup_references, 1, __ATOMIC_ACQ_REL);
        return EGL_SUCCESS;
    }
    static const struct {
        egl_provider_fn provider;
        uint32_t kind;
    } builtins[] = {
        {egl_core_extension_provider, EGL_PROVIDER_EXTENSIONS},
        {egl_winsys_extension_provider, EGL_PROVIDER_EXTENSIONS},
        {egl_core_proc_provider, EGL_PROVIDER_ENTRY_POINTS},
        {egl_image_attribute_validator, EGL_PROVIDER_IMAGE_ATTRIBUTE},
    };
    // The blob-cache pair comes after the four, so that the core list
    // still closes every extension pass.
    static const struct {
        egl_provider_fn provider;
        uint32_t kind;
    } blob_cache[] = {
        {egl_blob_cache_extension_provider, EGL_PROVIDER_EXTENSIONS},
        {egl_blob_cache_proc_provider, EGL_PROVIDER_ENTRY_POINTS},
    };
    for (const auto& builtin : builtins) {
        if (egl_platform_module_register(builtin.provider, builtin.kind, 1, EGL_PLATFORM_BUILTIN, nullptr) !=
            EGL_SUCCESS) {
            teardown();
            return EGL_BAD_ALLOC;
        }
    }
    for (const auto& provider : blob_cache) {
        if (egl_platform_module_register(provider.provider, provider.kind, 1, EGL_PLATFORM_BUILTIN, nullptr) !=
            EGL_SUCCESS) {
            teardown();
            return EGL_BAD_ALLOC;
        }
    }
    EGLint result = wl_server_register();
    if (result != EGL_SUCCESS) {
        teardown();
        return result;
    }
    g_setup_done = 1;
    g_teardown = teardown;
    __atomic_store_n(&g_setup_references, 1, __ATOMIC_RELEASE);
    result = build_tables();
    if (result != EGL_SUCCESS) {
        egl_setup_release();
        return result;
    }
    return EGL_SUCCESS;
}

void egl_setup_release(void)
{
    // Callers hold static mutex 5, which also guards the teardown.
    if (__atomic_load_n(&g_setup_references, __ATOMIC_ACQUIRE) <= 0) {
        return;
    }
    if (__atomic_sub_fetch(&g_setup_references, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (g_teardown != nullptr) {
            g_teardown();
        }
    }
}

int egl_setup_references(void)
{
    return __atomic_load_n(&g_setup_references, __ATOMIC_ACQUIRE);
}

EGLint egl_providers_import_image(uint32_t platform_bit, void* arguments)
{
    for (cutils_list_node* node = g_registry.first; node != nullptr; node = node->next) {
        egl_platform_module* record = module_of(node);
        if (record->kind != EGL_PROVIDER_IMAGE_IMPORT || (record->platform_mask & platform_bit) == 0) {
            continue;
        }
        *static_cast<void**>(arguments) = record->user_data;
        EGLint result = record->provider(arguments);
        if (result != EGL_BAD_PARAMETER) {
            return result;
        }
    }
    return EGL_BAD_PARAMETER;
}

EGLint egl_providers_check_image_attribute(uint32_t platform_bit, EGLenum target, EGLint attribute)
{
    for (cutils_list_node* node = g_registry.first; node != nullptr; node = node->next) {
        egl_platform_module* record = module_of(node);
        if (record->kind != EGL_PROVIDER_IMAGE_ATTRIBUTE || (record->platform_mask & platform_bit) == 0) {
            continue;
        }
        egl_image_attribute_request request = {record->user_data, target, attribute};
        EGLint result = record->provider(&request);
        if (result != EGL_BAD_PARAMETER) {
            return result;
        }
    }
    return EGL_BAD_PARAMETER;
}

// Two providers may offer one extension (the core table and a window
// system's string both name EGL_EXT_image_dma_buf_import); a client reads
// each name once.  Keeps the first of each name, in place; the new length.
static size_t drop_repeated_names(char* text, size_t length)
{
    size_t out = 0;
    size_t at = 0;
    while (at < length) {
        while (at < length && text[at] == ' ') {
            ++at;
        }
        size_t end = at;
        while (end < length && text[end] != ' ') {
            ++end;
        }
        const size_t size = end - at;
        bool seen = false;
        for (size_t kept = 0; kept < out && size != 0;) {
            size_t kept_end = kept;
            while (kept_end < out && text[kept_end] != ' ') {
                ++kept_end;
            }
            if (kept_end - kept == size && memcmp(text + kept, text + at, size) == 0) {
                seen = true;
                break;
            }
            kept = kept_end + 1;
        }
        if (size != 0 && !seen) {
            if (out != 0) {
                text[out++] = ' ';
            }
            if (out != at && memmove_s(text + out, length - out, text + at, size) != 0) {
                CDBG_ERROR(CDBG_MODULE_EGL, "memmove_s failed");
                break;
            }
            out += size;
        }
        at = end;
    }
    text[out] = '\0';
    return out;
}

EGLint egl_display_extension_string_build(char* buffer, size_t* length, egl_display* display)
{
    egl_extension_request request = {nullptr, display, buffer, buffer != nullptr ? *length : 0, 0};
    EGLint result = provider_pass(EGL_PROVIDER_EXTENSIONS, EGL_PLATFORM_BUILTIN, &request);
    if (result != EGL_SUCCESS) {
        return result;
    }
    if (buffer != nullptr) {
        if (request.length + 1 > *length) {
            return EGL_BAD_ALLOC;
        }
        buffer[request.length] = '\0';
        request.length = drop_repeated_names(buffer, request.length);
    }
    *length = request.length + 1;
    return EGL_SUCCESS;
}

EGLint egl_extension_append(egl_extension_request* request, const char* name)
{
    size_t name_length = strlen(name);
    size_t separator = request->length != 0 ? 1 : 0;
    if (request->buffer != nullptr) {
        if (request->length + separator + name_length + 1 > request->capacity) {
            return EGL_BAD_ALLOC;
        }
        if (separator) {
            request->buffer[request->length] = ' ';
        }
        char* at = request->buffer + request->length + separator;
        if (strncpy_s(at, request->capacity - request->length - separator, name, name_length) != 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "strncpy_s failed");
            return 0;
        }
    }
    request->length += name_length + separator;
    return EGL_SUCCESS;
}

const char* egl_extension_string(const egl_display* display)
{
    if (display == nullptr) {
        return g_client_extensions != nullptr ? g_client_extensions : "";
    }
    return display->extensions;
}

void egl_entry_table(uint32_t* count, const egl_proc_entry** table)
{
    *count = g_entry_count;
    *table = g_entry_table;
}

uint64_t egl_drm_format_to_pixel_format(uint32_t fourcc_code, uint64_t modifier)
{
    if (modifier != 0 && modifier != EGL_VRLC_MODIFIER) {
        return 0;
    }
    for (const auto& row : g_drm_formats) {
        if (row.fourcc == fourcc_code && row.compressed == (modifier == EGL_VRLC_MODIFIER)) {
            return row.word;
        }
    }
    return 0;
}

EGLint egl_winsys_extension_provider(void* arguments)
{
    auto* request = static_cast<egl_extension_request*>(arguments);
    if (request->display == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    const char* extensions = egl_winsys_get_extensions(request->display->ops);
    if (extensions == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    return egl_extension_append(request, extensions);
}

void egl_register_gles_blob_cache_custom_callbacks(EGLDisplay dpy, const void* callbacks)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr || callbacks == nullptr) {
        return;
    }
    auto* display = static_cast<egl_display*>(dpy);
    EGLint result = egl_display_acquire(display);
    state->error = static_cast<uint32_t>(result);
    if (result != EGL_SUCCESS) {
        return;
    }
    pthread_mutex_lock(&display->state_mutex);
    if (display->blob_cache_callbacks != nullptr) {
        state->error = EGL_BAD_PARAMETER;
    } else {
        display->blob_cache_callbacks = callbacks;
        state->error = EGL_SUCCESS;
    }
    pthread_mutex_unlock(&display->state_mutex);
    if (state->error == EGL_SUCCESS) {
        void* gles_context = egl_get_current_gles_context();
        if (gles_context != nullptr) {
            gles_context_set_blob_cache_owner(gles_context, callbacks);
        }
    }
    egl_display_release(display);
}

EGLint egl_blob_cache_extension_provider(void* arguments)
{
    auto* request = static_cast<egl_extension_request*>(arguments);
    if (request->display == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    return egl_extension_append(request, "EGL_ANDROID_blob_cache");
}

EGLint egl_blob_cache_proc_provider(void* arguments)
{
    static const egl_proc_entry entry = {"eglSetBlobCacheFuncsANDROID", sizeof("eglSetBlobCacheFuncsANDROID"),
                                         reinterpret_cast<void (*)(void)>(&eglSetBlobCacheFuncsANDROID)};
    auto* request = static_cast<egl_entry_request*>(arguments);
    if (request->table == nullptr) {
        request->count += 1;
        return EGL_SUCCESS;
    }
    if (request->capacity < request->count + 1) {
        return EGL_BAD_ALLOC;
    }
    request->table[request->count++] = entry;
    return EGL_SUCCESS;
}

void eglSetBlobCacheFuncsANDROID(EGLDisplay dpy, EGLSetBlobFuncANDROID set, EGLGetBlobFuncANDROID get)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return;
    }
    auto* display = static_cast<egl_display*>(dpy);
    EGLint result = egl_display_acquire(display);
    state->error = static_cast<uint32_t>(result);
    if (result != EGL_SUCCESS) {
        return;
    }
    // A failed call leaves the display as if it had not been made.
    bool stored = false;
    if (set == nullptr || get == nullptr) {
        state->error = EGL_BAD_PARAMETER;
    } else {
        pthread_mutex_lock(&display->state_mutex);
        if (display->blob_cache_set != nullptr || display->blob_cache_get != nullptr) {
            state->error = EGL_BAD_PARAMETER;
        } else {
            display->blob_cache_set = reinterpret_cast<void*>(set);
            display->blob_cache_get = reinterpret_cast<void*>(get);
            stored = true;
        }
        pthread_mutex_unlock(&display->state_mutex);
    }
    // Contexts made later receive the pair at creation; a context of this
    // display already current receives it now, so that its next compile
    // already uses the cache.
    if (stored && state->context != nullptr && state->context->display == display) {
        gles_context_set_blob_cache_callbacks(state->context->gles_context, display->blob_cache_set,
                                              display->blob_cache_get);
    }
    egl_display_release(display);
}

EGLBoolean eglQueryDmaBufFormatsEXT(EGLDisplay, EGLint max_formats, EGLint* formats, EGLint* num_formats)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    if (max_formats < 0 || (max_formats > 0 && formats == nullptr)) {
        state->error = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    // Nowhere to put the count: refused with a code rather than a bare
    // EGL_FALSE.
    if (num_formats == nullptr) {
        state->error = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    state->error = EGL_SUCCESS;
    if (max_formats == 0) {
        *num_formats = DMA_BUF_FORMAT_COUNT;
        return EGL_TRUE;
    }
    EGLint count = max_formats < DMA_BUF_FORMAT_COUNT ? max_formats : DMA_BUF_FORMAT_COUNT;
    for (EGLint i = 0; i < count; ++i) {
        formats[i] = g_dma_buf_formats[i];
    }
    *num_formats = count;
    return EGL_TRUE;
}

EGLBoolean eglQueryDmaBufModifiersEXT(EGLDisplay dpy, EGLint format, EGLint max_modifiers, EGLuint64KHR* modifiers,
                                      EGLBoolean* external_only, EGLint* num_modifiers)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    if (!egl_display_is_known(static_cast<egl_display*>(dpy))) {
        state->error = EGL_BAD_DISPLAY;
        return EGL_FALSE;
    }
    if (max_modifiers < 0 || (max_modifiers > 0 && modifiers == nullptr)) {
        state->error = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    bool supported = false;
    for (EGLint code : g_dma_buf_formats) {
        supported = supported || code == format;
    }
    if (!supported) {
        state->error = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    // Every format is importable linear; those with a compressed layout
    // list it first.
    uint64_t format_modifiers[2] = {0, 0};
    EGLint count = 0;
    for (uint32_t code : g_vrlc_formats) {
        if (code == static_cast<uint32_t>(format)) {
            format_modifiers[count++] = EGL_VRLC_MODIFIER;
        }
    }
    format_modifiers[count++] = 0;
    if (max_modifiers == 0) {
        if (num_modifiers == nullptr) {
            state->error = EGL_BAD_PARAMETER;
            return EGL_FALSE;
        }
        state->error = EGL_SUCCESS;
        *num_modifiers = count;
        return EGL_TRUE;
    }
    const EGLint written = max_modifiers < count ? max_modifiers : count;
    for (EGLint i = 0; i < written; ++i) {
        modifiers[i] = format_modifiers[i];
        if (external_only != nullptr) {
            external_only[i] = EGL_FALSE;
        }
    }
    state->error = EGL_SUCCESS;
    if (num_modifiers != nullptr) {
        *num_modifiers = written;
    }
    return EGL_TRUE;
}
