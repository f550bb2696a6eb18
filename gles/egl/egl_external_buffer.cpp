// GL buffer objects over client buffers: the dma-buf the display's back
// end hands out is imported as GPU memory and wrapped as a buffer surface.
#include "gles/egl/egl_external_buffer.h"

#include <stdlib.h>
#include <unistd.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

constexpr uint32_t kImportDmaBuf = 2;

// The dma-buf descriptor of a client buffer, through the back end of the
// calling thread's current display; on success the caller closes it.
EGLint ClientBufferFd(EGLClientBuffer buffer, int* fd)
{
    *fd = -1;
    egl_thread_state* state = egl_thread_state_get();
    if (buffer == nullptr || state == nullptr || state->context == nullptr || state->context->display == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    const EGLint result = egl_winsys_get_client_buffer_fd(state->context->display->ops, buffer, fd);
    // A refusing back end may still have opened one: it is not the caller's.
    if (result != EGL_SUCCESS && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    return result;
}

// The imported memory behind one surface, given back when the surface's
// instance goes.
struct ExternalImport {
    cctx_context* context;
    uint64_t memory;
    uint64_t pages;
    cmem_heap heap;
    cmem_handle block;
    bool has_heap;
    bool has_block;
};

void ExternalImportDestroy(void* data)
{
    auto* record = static_cast<ExternalImport*>(data);
    if (record->has_block) {
        cmem_handle_free(&record->block);
    }
    if (record->has_heap) {
        cmem_heap_term(&record->heap);
    }
    if (record->memory != 0) {
        base_mem_free(record->context, record->memory, record->pages);
    }
    free(record);
}

}  // namespace

EGLint egl_external_buffer_size(EGLClientBuffer buffer, uint64_t* size)
{
    *size = 0;
    int fd = -1;
    const EGLint result = ClientBufferFd(buffer, &fd);
    if (result != EGL_SUCCESS) {
        return result;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    *size = end > 0 ? static_cast<uint64_t>(end) : 0;
    close(fd);
    return EGL_SUCCESS;
}

EGLint egl_external_buffer_import(EGLClientBuffer buffer, uint64_t size, uint64_t flags, cobj_surface** out)
{
    *out = nullptr;
    int fd = -1;
    const EGLint result = ClientBufferFd(buffer, &fd);
    if (result != EGL_SUCCESS) {
        return result;
    }
    cctx_context* context = egl_thread_state_get()->context->display->driver_context;
    auto* record = static_cast<ExternalImport*>(calloc(1, sizeof(ExternalImport)));
    if (record == nullptr) {
        close(fd);
        return EGL_BAD_ALLOC;
    }
    record->context = context;
    // The imported memory holds its own reference to the dma-buf.
    record->memory = base_mem_import(context, kImportDmaBuf, &fd, flags, &record->pages);
    close(fd);
    if (record->memory == 0) {
        ExternalImportDestroy(record);
        return EGL_BAD_ALLOC;
    }
    record->has_heap = cmem_heap_init_imported(&record->heap, context, record->memory, record->pages) == 0;
    if (!record->has_heap) {
        ExternalImportDestroy(record);
        return EGL_BAD_ALLOC;
    }
    record->has_block = cmem_heap_alloc_at(&record->heap, &record->block, 0, size) == 0;
    if (!record->has_block) {
        ExternalImportDestroy(record);
        return EGL_BAD_ALLOC;
    }
    cobj_import_desc desc = {};
    desc.memory = record->block;
    desc.size = size;
    if (cobj_surface_import_dmabuf(out, context, &desc, ExternalImportDestroy, record) != 0) {
        ExternalImportDestroy(record);
        *out = nullptr;
        return EGL_BAD_ALLOC;
    }
    return EGL_SUCCESS;
}
