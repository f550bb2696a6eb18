// The context's upload module and pixel upload object.
#include "gles/cstate/objects/texture/gles_upload.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/transfer/cframe_transfer.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_cpu_job.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/gles_image.h"
#include "gles/cstate/state/gles_names.h"
#include "umd/desc/gpu_view_format.h"
#include "umd/utils/secure/securec.h"

namespace {

// Both frame managers of the object: their creation flags and heap sets.
constexpr uint32_t kManagerFlags = 3;
constexpr uint32_t kManagerHeapSets = 4;
// The staging surfaces of GPU uploads.
constexpr uint64_t kStagingHeapKind = 6;
constexpr uint32_t kStagingUsage = 17;
constexpr uint32_t kStagingLayout = 2;
// Format-table column 17 classes and ids that the CPU writes as they are.
constexpr uint32_t kDirectClassFirst = 7;
constexpr uint32_t kDirectClassLast = 10;
constexpr uint32_t kDirectIdFirst = 2;
constexpr uint32_t kDirectIdLast = 8;
// Row flag of the colour-renderable rows.
constexpr uint32_t kRowColourRenderable = 0x10;
// Paletted rows: 8-bit indices, and alpha counted in the colour bytes.
constexpr uint32_t kRowPalette8 = 1u << 11;
constexpr uint32_t kRowPaletteAlpha = 1u << 22;
constexpr uint32_t kPaletteSlots = 256;
// Linear copies of VRLC instances for CPU reads.
constexpr uint64_t kCpuCopyHeapFlags = 9;
constexpr uint32_t kCpuCopyUsage = 9;

int Fail(int status, const char* text)
{
    CDBG_ERROR(CDBG_MODULE_GLES, "%s", text);
    return status;
}

void* HostAllocate(void*, size_t size)
{
    return malloc(size);
}

bool IsVrlc(cobj_format word)
{
    return (word & COBJ_FORMAT_VRLC_BIT) != 0;
}

}  // namespace

// ---- The object.

gles_upload_object* gles_upload_object_create(gles_context* context, uint32_t priority)
{
    auto* object = static_cast<gles_upload_object*>(calloc(1, sizeof(gles_upload_object)));
    if (object == nullptr) {
        return nullptr;
    }
    object->release = gles_upload_object_release_cb;
    object->refcount = 1;
    object->driver_context = context->driver_context;
    if (pthread_mutex_init(&object->mutex, nullptr) != 0) {
        free(object);
        return nullptr;
    }
    object->main_manager = cframe_manager_create(context->driver_context, kManagerFlags, kManagerHeapSets);
    object->transfer_manager = cframe_manager_create(context->driver_context, kManagerFlags, kManagerHeapSets);
    if (object->main_manager == nullptr || object->transfer_manager == nullptr) {
        gles_upload_object_release_cb(object);
        return nullptr;
    }
    cframe_manager_set_priority(object->main_manager, static_cast<uint8_t>(priority));
    cframe_manager_set_priority(object->transfer_manager, static_cast<uint8_t>(priority));
    cframe_manager_mark_transfer(object->transfer_manager);
    return object;
}

void gles_upload_object_release_cb(gles_upload_object* object)
{
    if (object->main_manager != nullptr) {
        cframe_manager_destroy(object->main_manager);
    }
    if (object->transfer_manager != nullptr) {
        cframe_manager_destroy(object->transfer_manager);
    }
    pthread_mutex_destroy(&object->mutex);
    free(object);
}

void gles_upload_object_release(gles_upload_object* object)
{
    if (object != nullptr && __atomic_sub_fetch(&object->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        object->release(object);
    }
}

gles_upload_object* gles_context_get_upload_object(gles_context* context)
{
    gles_upload_object* object = context->upload.object;
    if (object != nullptr) {
        __atomic_add_fetch(&object->refcount, 1, __ATOMIC_RELAXED);
    }
    return object;
}

// ---- The module.

int gles_upload_module_init(gles_context* context)
{
    gles_upload_state& upload = context->upload;
    memset(&upload, 0, sizeof(upload));
    upload.object = gles_upload_object_create(context, context->priority);
    if (upload.object == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const int status = cmem_slab_init(&upload.tracker_slab, context->driver_context, sizeof(cdeps_tracker), 0);
    if (status != 0) {
        gles_upload_object_release(upload.object);
        upload.object = nullptr;
        return status;
    }
    upload.slab_ready = 1;
    if (pthread_mutex_init(&upload.mutex, nullptr) != 0) {
        cmem_slab_term(&upload.tracker_slab);
        upload.slab_ready = 0;
        gles_upload_object_release(upload.object);
        upload.object = nullptr;
        return GLES_STATUS_NO_MEMORY;
    }
    upload.mutex_ready = 1;
    cutils_uintmap_init(&upload.shared_trackers, context->allocation_context, HostAllocate, free);
    upload.shared_held = 0;
    upload.shared_use_depth = 0;
    upload.map_ready = 1;
    return 0;
}

void gles_upload_module_term(gles_context* context)
{
    gles_upload_state& upload = context->upload;
    if (upload.map_ready != 0) {
        pthread_mutex_lock(&upload.mutex);
        gles_shared_trackers_release_context(context);
        cutils_uintmap_term(&upload.shared_trackers);
        upload.map_ready = 0;
        pthread_mutex_unlock(&upload.mutex);
    }
    if (upload.mutex_ready != 0) {
        pthread_mutex_destroy(&upload.mutex);
        upload.mutex_ready = 0;
    }
    if (upload.slab_ready != 0) {
        cmem_slab_term(&upload.tracker_slab);
        upload.slab_ready = 0;
    }
    gles_upload_object_release(upload.object);
    upload.object = nullptr;
}

cdeps_tracker* gles_context_alloc_tracker(gles_context* context)
{
    if (context->upload.slab_ready == 0) {
        return nullptr;
    }
    return static_cast<cdeps_tracker*>(cmem_slab_alloc(&context->upload.tracker_slab));
}

// ---- Format tests and reinterpretation.

int gles_format_word_is_direct(cobj_format word)
{
    const uint32_t id = cobj_format_id(word);
    const uint32_t numeric = id < COBJ_FORMAT_ROWS ? cobj_format_table[id].column[COBJ_COL_CLASS] : 0;
    if ((numeric >= kDirectClassFirst && numeric <= kDirectClassLast) || (id >= kDirectIdFirst && id <= kDirectIdLast)) {
        return 1;
    }
    const uint32_t row = gles_format_from_pixel_format(word);
    if (row == 0 || row >= GLES_FORMAT_ROWS) {
        return Gpu::IsTwoPlane420ViewFormat(id) ? 0 : 1;
    }
    return (gles_format_table[row].flags & kRowColourRenderable) != 0 ? 0 : 1;
}

// ---- Reinterpretation as a plain format of the same element size.

void gles_upload_release_instance_cb(void* instance)
{
    cobj_surface_instance_release(static_cast<cobj_surface_instance*>(instance));
}

namespace {

// The plain format of an element size, 0 for sizes without one.
uint32_t PlainId(uint32_t bits)
{
    struct Plain {
        uint32_t bits;
        uint32_t id;
    };
    static constexpr Plain kPlain[] = {{8, 13}, {16, 20}, {32, 41}, {64, 95}, {128, 107}};
    for (const Plain& p : kPlain) {
        if (p.bits == bits) {
            return p.id;
        }
    }
    return 0;
}

cobj_format PlainWord(uint32_t id, uint32_t layout)
{
    uint32_t selectors[4];
    for (uint32_t i = 0; i < 4; ++i) {
        selectors[i] = cobj_format_table[id].column[COBJ_COL_SWIZZLE + i];
    }
    return cobj_format_make(id, selectors, sizeof(selectors), layout);
}

// `word` with the memory arrangement of `store`: its layout code, and its
// compressed layout, without which the memory would be read and written
// as plain texels.
cobj_format InLayoutOf(cobj_format word, cobj_format store)
{
    return gles_format_word_set_layout(word, cobj_format_layout(store)) | (store & COBJ_FORMAT_VRLC_BIT);
}

// A surface over the instance's memory seen in `word`, one element per
// block of its own format: all its layers, or (layer_count 1) the one
// layer `first`.  It holds a reference to the instance.
cobj_surface* WrapAs(cctx_context* driver_context, cobj_surface_instance* instance, cobj_format word,
                     uint32_t first, uint32_t layer_count)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr || (layer_count != 0 && (first >= body->layers || layer_count > body->layers - first))) {
        return nullptr;
    }
    cobj_size block{};
    cobj_format_block_size(body->format, 0, &block);
    const uint32_t block_w = block.width != 0 ? block.width : 1;
    const uint32_t block_h = block.height != 0 ? block.height : 1;
    cobj_plane planes[4];
    for (uint32_t i = 0; i < 4; ++i) {
        planes[i] = body->planes[i];
        if (layer_count != 0 && planes[i].size != 0) {
            // A compressed header plane's layers are not its stride apart.
            const int64_t stride = cobj_surface_plane_layer_stride(body, i);
            const uint64_t skipped = static_cast<uint64_t>(stride) * first;
            if (stride < 0 || (first != 0 && stride == 0) || skipped > planes[i].size) {
                return nullptr;
            }
            planes[i].offset += skipped;
            planes[i].size -= skipped;
        }
    }
    cobj_wrap_desc desc{};
    desc.width = (body->width + block_w - 1) / block_w;
    desc.height = (body->height + block_h - 1) / block_h;
    desc.layers = layer_count != 0 ? layer_count : body->layers;
    desc.planes = planes;
    desc.contents_defined = 1;
    desc.release = gles_upload_release_instance_cb;
    desc.release_arg = instance;
    cobj_surface_instance_retain(instance);
    cobj_surface* surface = cobj_surface_wrap_memory(driver_context, &desc, word, body->usage);
    if (surface == nullptr) {
        // A failed wrap leaves the memory, and our reference, with us.
        cobj_surface_instance_release(instance);
    }
    return surface;
}

}  // namespace

cobj_surface* gles_upload_reinterpret(cctx_context* driver_context, cobj_surface_instance* instance)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr) {
        return nullptr;
    }
    const uint32_t id = PlainId(cobj_format_plane_bits(body->format, 0));
    if (id == 0) {
        return nullptr;
    }
    return WrapAs(driver_context, instance, InLayoutOf(PlainWord(id, 0), body->format), 0, 0);
}

cobj_surface* gles_upload_layer_surface(cctx_context* driver_context, cobj_surface_instance* instance,
                                        uint32_t layer)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    // The blocks of a compressed layout are not laid out layer by layer.
    if (body == nullptr || IsVrlc(body->format)) {
        return nullptr;
    }
    return WrapAs(driver_context, instance, body->format, layer, 1);
}

// ---- Writing CPU pixels into a surface view.

namespace {

// Attachment kinds of a frame manager's render targets.
constexpr uint32_t kKindStencil = 0;
constexpr uint32_t kKindDepth = 1;
constexpr uint32_t kKindColour = 2;
constexpr uint32_t kKindDepthStencil = 3;

void RetainInstance(void* instance)
{
    cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(instance));
}

void ReleaseInstance(void* instance)
{
    cobj_surface_instance_release(static_cast<cobj_surface_instance*>(instance));
}

uint32_t SourceKind(cobj_format word)
{
    const bool depth = gles_format_word_has_depth(word) != 0;
    const bool stencil = gles_format_word_has_stencil(word) != 0;
    if (depth && stencil) {
        return kKindDepthStencil;
    }
    return depth ? kKindDepth : (stencil ? kKindStencil : kKindColour);
}

// The job's source rectangle {x0, y0, x1, y1}; false when the region
// reaches past the source.
bool SourceRect(const gles_upload_job* job, const cobj_surface_body* from, cframe_rect* rect)
{
    const gles_upload_region& region = job->source_region;
    if (region.width == 0) {
        *rect = {0, 0, from->width, from->height};
        return true;
    }
    if (region.x > from->width || region.width > from->width - region.x || region.y > from->height ||
        region.height > from->height - region.y) {
        return false;
    }
    *rect = {region.x, region.y, region.x + region.width, region.y + region.height};
    return true;
}

// A copy into part of the target, or of part of the source, draws the
// source rectangle at the job's offset, colour as one pass, depth and
// stencil one pass each.
int AddFillPasses(cframe_manager* manager, const gles_upload_job* job, const cobj_surface_body* from,
                  const cframe_rect& source)
{
    const uint32_t x = static_cast<uint32_t>(job->x);
    const uint32_t y = static_cast<uint32_t>(job->y);
    const cframe_rect destination = {x, y, x + (source.x1 - source.x0), y + (source.y1 - source.y0)};
    if (SourceKind(from->format) == kKindColour) {
        return cframe_add_fill_pass(manager, job->source, CFRAME_ATTACHMENT_COLOUR, job->source_tracker, &destination,
                                    &source);
    }
    int status = 0;
    if (gles_format_word_has_depth(from->format) != 0) {
        status = cframe_add_fill_pass(manager, job->source, CFRAME_ATTACHMENT_DEPTH, job->source_tracker,
                                      &destination, &source);
    }
    if (status == 0 && gles_format_word_has_stencil(from->format) != 0) {
        status = cframe_add_fill_pass(manager, job->source, CFRAME_ATTACHMENT_STENCIL, job->source_tracker,
                                      &destination, &source);
    }
    return status;
}

int Unbind(cframe_manager* manager)
{
    const int stencil = cframe_set_render_target(manager, kKindStencil, 0, nullptr, 0, 0);
    const int depth = cframe_set_render_target(manager, kKindDepth, 0, nullptr, 0, 0);
    const int colour = cframe_set_render_target(manager, kKindColour, 0, nullptr, 0, 0);
    cframe_manager_set_target_mode(manager, 0, 0);
    return stencil != 0 ? stencil : (depth != 0 ? depth : colour);
}

}  // namespace

int gles_upload_bind_target(cframe_manager* manager, const gles_upload_target* target)
{
    cobj_surface_instance* instance = cobj_surface_get_instance(target->surface);
    if (instance == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    cframe_render_target bound{};
    bound.instance = instance;
    bound.retain = RetainInstance;
    bound.release = ReleaseInstance;
    bound.tracker = target->tracker;
    bound.width = body->width;
    bound.height = body->height;
    bound.format = body->format;
    bound.surface_instance = 1;
    bound.surface = target->surface;
    bound.slice = target->slice;
    const uint32_t flags = target->full;
    const bool depth = gles_format_word_has_depth(body->format) != 0;
    const bool stencil = gles_format_word_has_stencil(body->format) != 0;
    int status = 0;
    if (!depth && !stencil) {
        status = cframe_set_render_target(manager, kKindColour, 0, &bound, 1, flags);
    } else if (depth) {
        status = cframe_set_render_target(manager, kKindDepth, 0, &bound, 1, flags);
        if (status == 0 && stencil) {
            status = cframe_set_render_target(manager, kKindStencil, 0, &bound, 1, flags);
        }
    } else {
        status = cframe_set_render_target(manager, kKindStencil, 0, &bound, 1, flags);
    }
    if (status == 0 && (target->mode == 2 || target->mode == 4)) {
        cframe_manager_set_target_mode(manager, target->mode == 2 ? 1 : 2, 3);
        cframe_set_attachment_option(manager, kKindColour, 0, 3);
    }
    cobj_surface_instance_release(instance);
    return status;
}

int gles_upload_unbind_target(cframe_manager* manager)
{
    return Unbind(manager);
}

// A whole copy is an instance draw of the source into the bound target of
// its attachment kind; with the flag, the value (none: 0) is the target's
// layer it draws into.
int gles_upload_add_copy(cframe_manager* manager, cobj_surface_instance* source, cdeps_tracker* tracker,
                         const uint32_t* value, uint32_t flag)
{
    if (manager == nullptr || source == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const cobj_surface_body* from = cobj_surface_instance_body(source);
    if (from == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t kind = SourceKind(from->format);
    if (kind != kKindDepthStencil) {
        return cframe_add_instance_draw(manager, kind, 0, 0, source, tracker, value, flag);
    }
    // Packed depth and stencil are drawn as their depth and then their
    // stencil: no built-in program writes both from one source.
    const int status = cframe_add_instance_draw(manager, kKindDepth, 0, 0, source, tracker, value, flag);
    return status != 0 ? status : cframe_add_instance_draw(manager, kKindStencil, 0, 0, source, tracker, value, flag);
}

namespace {

// The blit of the job, its draws reading layer `source_layer` of the
// source.
int BlitLayer(gles_upload_object* object, const gles_upload_job* job, uint32_t source_layer, cmar_event** event,
              uint32_t mode)
{
    if (event != nullptr) {
        *event = nullptr;
    }
    if (object == nullptr || job == nullptr || job->source == nullptr || job->destination == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cobj_surface* target_surface = cobj_surface_wrap_instance(object->driver_context, job->destination);
    if (target_surface == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cframe_manager* manager = object->main_manager;
    if (manager == nullptr) {
        cobj_surface_release(target_surface);
        return GLES_STATUS_FAILED;
    }
    cobj_surface_body* from = cobj_surface_instance_body(job->source);
    cobj_surface_body* to = cobj_surface_instance_body(job->destination);
    cframe_rect source_rect{};
    if (!SourceRect(job, from, &source_rect)) {
        cobj_surface_release(target_surface);
        return GLES_STATUS_FAILED;
    }
    cframe_manager_set_flag(manager, 0);
    pthread_mutex_lock(&object->mutex);
    const bool whole_source = source_rect.x0 == 0 && source_rect.y0 == 0 && source_rect.x1 == from->width &&
                              source_rect.y1 == from->height;
    const bool whole =
        whole_source && job->x == 0 && job->y == 0 && from->width == to->width && from->height == to->height;
    gles_upload_target target{target_surface, whole ? 1u : 0u, job->destination_tracker, mode};
    int status = gles_upload_bind_target(manager, &target);
    if (status == 0) {
        cframe_manager_set_source_layer(manager, source_layer);
        if (whole) {
            // Drawn into the target's own memory: without the flag a
            // colour copy covering the target would hand the frame the
            // source as the target's instance, and the destination, seen
            // here only through a surface of our own over it, would never
            // receive the pixels.  A compressed target is drawn the same
            // way: the upload pass's frame is never rendered (its flush
            // leaves the path that builds the render job), so nothing it
            // drew would reach the target's memory.
            status = gles_upload_add_copy(manager, job->source, job->source_tracker, nullptr, 1);
        } else {
            status = AddFillPasses(manager, job, from, source_rect);
        }
        cframe_manager_set_source_layer(manager, 0);
        if (status == 0) {
            status = cframe_flush(manager, event, 1, 1);
        }
    }
    const int unbound = Unbind(manager);
    if (status == 0 && unbound != 0) {
        status = unbound;
        if (event != nullptr && *event != nullptr) {
            cmar_event_wait(*event);
            cmar_event_release(*event);
            *event = nullptr;
        }
    }
    pthread_mutex_unlock(&object->mutex);
    cobj_surface_release(target_surface);
    return status;
}

}  // namespace

int gles_upload_blit(gles_upload_object* object, const gles_upload_job* job, cmar_event** event, uint32_t mode)
{
    return BlitLayer(object, job, 0, event, mode);
}

int gles_upload_blit_sync(gles_upload_object* object, const gles_upload_job* job, uint32_t mode)
{
    return BlitLayer(object, job, 0, nullptr, mode);
}

int gles_upload_write_view(gles_upload_object* object, const cobj_cpu_image* image, const cobj_surface_view* view,
                           cdeps_tracker* tracker, int convert, cmar_event** event)
{
    if (event != nullptr) {
        *event = nullptr;
    }
    if (object == nullptr || image == nullptr || view == nullptr || view->instance == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cobj_surface_body* body = cobj_surface_instance_body(view->instance);
    if (body == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const cobj_format word = body->format;
    // An offset into a format of multi-texel blocks counts texels and must
    // fall on a block edge (the GL layer has refused the others already).
    cobj_size block{};
    cobj_format_block_size(word, 0, &block);
    if ((block.width > 1 && view->origin[0] % block.width != 0) ||
        (block.height > 1 && view->origin[1] % block.height != 0)) {
        return Fail(GLES_STATUS_FAILED, "upload offset inside a block");
    }
    if (!IsVrlc(word) && convert == 0) {
        if (tracker != nullptr && cdeps_tracker_wait_all(tracker) != 0) {
            return GLES_STATUS_GPU_MEMORY;
        }
        return cobj_surface_view_copy_from_memory(view, image);
    }
    // The rest runs as a GPU job from a staging surface the CPU writes.
    // A converting upload into a direct format copies between plain
    // formats of its element size over both memories, so nothing converts
    // on the way; the job's offset then counts that format's elements.
    cobj_surface* plain_destination = nullptr;
    if (convert != 0 && gles_format_word_is_direct(word) != 0) {
        plain_destination = gles_upload_reinterpret(object->driver_context, view->instance);
    }
    const bool direct = convert != 0 && gles_format_word_is_direct(word) != 0;
    const cobj_format staging_word = direct ? word : gles_format_word_set_layout(word, kStagingLayout);
    const cobj_size size{view->extent[0], view->extent[1], 1};
    cobj_surface* staging =
        cobj_surface_create(object->driver_context, kStagingHeapKind, &size, staging_word, kStagingUsage);
    if (staging == nullptr) {
        if (plain_destination != nullptr) {
            cobj_surface_release(plain_destination);
        }
        return GLES_STATUS_GPU_MEMORY;
    }
    cobj_surface_instance* source = cobj_surface_get_instance(staging);
    cobj_surface_view whole;
    cobj_surface_view_init(&whole, source);
    int status = cobj_surface_view_copy_from_memory(&whole, image);
    cobj_surface* plain_source = nullptr;
    cobj_surface_instance* destination = view->instance;
    cobj_surface_instance_retain(destination);
    int32_t x = static_cast<int32_t>(view->origin[0]);
    int32_t y = static_cast<int32_t>(view->origin[1]);
    if (status == 0 && plain_destination != nullptr) {
        plain_source = gles_upload_reinterpret(object->driver_context, source);
        if (plain_source != nullptr) {
            cobj_surface_instance_release(source);
            source = cobj_surface_get_instance(plain_source);
        }
        cobj_surface_instance_release(destination);
        destination = cobj_surface_get_instance(plain_destination);
        x /= static_cast<int32_t>(block.width != 0 ? block.width : 1);
        y /= static_cast<int32_t>(block.height != 0 ? block.height : 1);
    }
    if (status == 0) {
        cdeps_tracker stack_tracker;
        const int tracker_status = tracker == nullptr ? cdeps_tracker_init(&stack_tracker, object->driver_context) : 0;
        if (tracker_status != 0 || source == nullptr || destination == nullptr) {
            status = GLES_STATUS_GPU_MEMORY;
        } else {
            const gles_upload_job job{source, nullptr, destination, tracker != nullptr ? tracker : &stack_tracker,
                                      x,      y,       {}};
            status = gles_upload_blit(object, &job, event, 0) != 0 ? GLES_STATUS_GPU_MEMORY : 0;
        }
        if (tracker == nullptr && tracker_status == 0) {
            cdeps_tracker_term(&stack_tracker);
        }
    }
    if (source != nullptr) {
        cobj_surface_instance_release(source);
    }
    if (destination != nullptr) {
        cobj_surface_instance_release(destination);
    }
    if (plain_source != nullptr) {
        cobj_surface_release(plain_source);
    }
    if (plain_destination != nullptr) {
        cobj_surface_release(plain_destination);
    }
    cobj_surface_release(staging);
    return status;
}

int gles_upload_convert_into(gles_upload_object* object, const gles_upload_job* job, const uint32_t* value)
{
    if (object == nullptr || job == nullptr || job->destination == nullptr || object->main_manager == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cobj_surface* target_surface = cobj_surface_wrap_instance(object->driver_context, job->destination);
    if (target_surface == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cframe_manager* manager = object->main_manager;
    pthread_mutex_lock(&object->mutex);
    const gles_upload_target target{target_surface, 1, job->destination_tracker, 0};
    int status = gles_upload_bind_target(manager, &target);
    if (status == 0) {
        status = gles_upload_add_copy(manager, job->source, job->source_tracker, value, 1);
    }
    if (status == 0) {
        status = cframe_flush(manager, nullptr, 1, 1);
    }
    const int unbound = Unbind(manager);
    pthread_mutex_unlock(&object->mutex);
    cobj_surface_release(target_surface);
    return status != 0 ? status : unbound;
}

int gles_upload_object_convert(gles_upload_object* object, const cobj_cpu_image* image, const cobj_surface_view* view,
                               int convert)
{
    cmar_event* event = nullptr;
    const int status = gles_upload_write_view(object, image, view, nullptr, convert, &event);
    if (status != 0 || event == nullptr) {
        return status;
    }
    const int32_t waited = cmar_event_wait(event);
    cmar_event_release(event);
    return waited < 0 ? GLES_STATUS_GPU_MEMORY : 0;
}

int gles_upload_copy_instance(gles_upload_object* object, cobj_surface_instance* source,
                              cdeps_tracker* source_tracker, cobj_surface_instance* destination)
{
    cobj_surface_body* from = cobj_surface_instance_body(source);
    cobj_surface_body* to = cobj_surface_instance_body(destination);
    if (object == nullptr || from == nullptr || to == nullptr) {
        return 1;
    }
    if (IsVrlc(from->format) || IsVrlc(to->format)) {
        cdeps_tracker stack_tracker;
        if (cdeps_tracker_init(&stack_tracker, object->driver_context) != 0) {
            return 1;
        }
        const gles_upload_job job{source, source_tracker, destination, &stack_tracker, 0, 0, {}};
        int status = gles_upload_blit(object, &job, nullptr, 0);
        if (status == 0) {
            status = cdeps_tracker_wait(&stack_tracker, nullptr);
        }
        cdeps_tracker_term(&stack_tracker);
        return status != 0 ? 1 : 0;
    }
    if (source_tracker != nullptr && gles_resource_resolve_dependencies(source_tracker) != 0) {
        return 1;
    }
    cobj_surface_view to_view;
    cobj_surface_view from_view;
    cobj_surface_view_init(&to_view, destination);
    cobj_surface_view_init(&from_view, source);
    return cobj_surface_view_copy(&to_view, &from_view);
}

namespace {

// The application profile's request that copies between images batch in
// the transfer frame, which every GL command then flushes first.
constexpr uint32_t kProfileBatchedUploads = 0x10000;

// A copy batches when the profile asks for it and it replaces the whole
// of a destination whose memory is ours; the transfer's load reads the
// source from the copy's source position, in the source's first layer
// (a later layer of a compressed source is drawn on the main path).
bool Batched(const gles_context* context, const gles_upload_image_copy* copy, const cobj_surface_body* destination,
             const cobj_surface_body* seen, uint32_t source_layer)
{
    const cctx_context* driver = context != nullptr ? context->driver_context : nullptr;
    return driver != nullptr && (driver->application_flags & kProfileBatchedUploads) != 0 && source_layer == 0 &&
           copy->mode != 2 && copy->mode != 4 && destination->external_planes == 0 && copy->source_box.width == seen->width &&
           copy->source_box.height == seen->height && copy->destination_x == 0 && copy->destination_y == 0;
}

// One copy added to the transfer frame, which is flushed when its chain is
// full: its event is then the caller's, otherwise the copy waits there and
// the context's pending flag says so.  The first failure of unbinding
// stencil, depth, colour, else of the copy.
int TransferCopy(gles_context* context, gles_upload_object* object, const gles_upload_image_copy* copy,
                 cobj_surface_instance* source, cobj_surface_instance* destination, cmar_event** event)
{
    cframe_manager* manager = object->transfer_manager;
    if (manager == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cobj_surface* target_surface = cobj_surface_wrap_instance(object->driver_context, destination);
    if (target_surface == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    pthread_mutex_lock(&object->mutex);
    const gles_upload_target target{target_surface, 1, copy->destination_tracker, copy->mode};
    int status = gles_upload_bind_target(manager, &target);
    cmar_event* flushed = nullptr;
    if (status == 0) {
        cframe_manager_set_transfer_pair(manager, copy->source_box.x, copy->source_box.y);
        status = cframe_add_transfer_job(manager, source, copy->source_tracker, 0);
        if (status == 0) {
            cobj_write_desc write{};
            write.kind = COBJ_WRITE_REPLACES;
            write.written = 0xF;
            write.valid = 0xF;
            cobj_version_pair before{};
            cobj_version_pair after{};
            cobj_surface_instance_record_write(destination, &write, &before, &after);
            cobj_surface_instance_begin_access(destination, &before, &after);
            if (cframe_transfer_chain_full(manager) != 0) {
                status = cframe_flush_transfer_frame(manager, &flushed);
            }
        }
        cframe_manager_clear_transfer_pair(manager);
    }
    const int unbound = Unbind(manager);
    pthread_mutex_unlock(&object->mutex);
    cobj_surface_release(target_surface);
    if (unbound != 0) {
        status = unbound;
    }
    if (status != 0) {
        // What was submitted is waited for: a failed copy hands out no event.
        if (flushed != nullptr) {
            cmar_event_wait(flushed);
            cmar_event_release(flushed);
        }
        return status;
    }
    // Copies left in the frame go out before the next command.
    context->upload.pending_transfer = flushed == nullptr ? 1 : 0;
    *event = flushed;
    return 0;
}

}  // namespace

int gles_upload_copy_image(gles_context* context, gles_upload_object* object, const gles_upload_image_copy* copy,
                           cmar_event** event)
{
    *event = nullptr;
    if (object == nullptr || copy == nullptr || copy->source == nullptr || copy->destination == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cobj_surface_instance* instances[2] = {cobj_surface_get_instance(copy->source), nullptr};
    if (instances[0] == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (gles_surface_get_instance(copy->destination_tracker, copy->destination, 0, &instances[1]) != 0) {
        cobj_surface_instance_release(instances[0]);
        return GLES_STATUS_NO_MEMORY;
    }
    const cobj_surface_body* bodies[2] = {cobj_surface_instance_body(instances[0]),
                                          cobj_surface_instance_body(instances[1])};
    int status = bodies[0] == nullptr || bodies[1] == nullptr ? GLES_STATUS_FAILED : GLES_STATUS_OK;
    // A layer of a compressed image has its own part of the header plane
    // too, except under the 32x4 interleave, whose headers serve one layer:
    // a layered image of that layout has no layer that can be copied alone,
    // the first included, so that a copy of its layers one after another
    // fails before it has copied any.  The draw writes the destination's
    // layer through a full header address, but reads the source's through
    // a texture descriptor, whose header field's units small layers'
    // headers need not start on: it reads the whole source from the layer.
    for (uint32_t s = 0; s < 2 && status == GLES_STATUS_OK; ++s) {
        if (IsVrlc(bodies[s]->format) && bodies[s]->layers > 1 &&
            cobj_surface_plane_layer_stride(bodies[s], 0) == 0) {
            status = Fail(GLES_STATUS_NOT_ELIGIBLE,
                          "copy of a layer of a compressed image whose headers serve one layer");
        }
    }
    const bool whole_source = status == GLES_STATUS_OK && IsVrlc(bodies[0]->format) && bodies[0]->layers > 1;
    const uint32_t source_layer = whole_source ? copy->slices[0] : 0;
    // Both sides seen in one format of their element size, each over its
    // own memory arrangement, so that the draw moves the bits as they are:
    // the plain format of that size, or, for sizes without one (never a
    // compressed format's), the destination's.
    cobj_surface* wrapped[2] = {};
    cobj_surface_instance* views[2] = {};
    if (status == GLES_STATUS_OK) {
        const uint32_t id = PlainId(cobj_format_plane_bits(bodies[1]->format, 0));
        const cobj_format seen = id != 0 ? PlainWord(id, 0) : bodies[1]->format;
        for (uint32_t s = 0; s < 2 && status == GLES_STATUS_OK; ++s) {
            const cobj_format word = InLayoutOf(seen, bodies[s]->format);
            // A compressed source is seen whole and read at its layer.
            const bool whole = s == 0 && whole_source;
            wrapped[s] = WrapAs(object->driver_context, instances[s], word, whole ? 0 : copy->slices[s], whole ? 0 : 1);
            views[s] = wrapped[s] != nullptr ? cobj_surface_get_instance(wrapped[s]) : nullptr;
            status = views[s] != nullptr ? GLES_STATUS_OK : GLES_STATUS_NO_MEMORY;
        }
    }
    const bool batched = status == GLES_STATUS_OK && Batched(context, copy, bodies[1],
                                                             cobj_surface_instance_body(views[1]), source_layer);
    if (batched) {
        status = TransferCopy(context, object, copy, views[0], views[1], event);
    } else if (status == GLES_STATUS_OK) {
        // Copies waiting in the transfer frame come first.
        if (context != nullptr) {
            gles_upload_flush_pending(context);
        }
        const gles_upload_job job{views[0],
                                  copy->source_tracker,
                                  views[1],
                                  copy->destination_tracker,
                                  static_cast<int32_t>(copy->destination_x),
                                  static_cast<int32_t>(copy->destination_y),
                                  copy->source_box};
        status = BlitLayer(object, &job, source_layer, event, copy->mode);
    }
    if (status == GLES_STATUS_OK) {
        // The job wrote through a surface of its own over the destination's
        // memory, whose write the destination's instance never saw: without
        // this it would still hold the colour it was last cleared to, and a
        // clear to that colour would be left out.
        cobj_write_desc write{};
        write.kind = COBJ_WRITE_REPLACES;
        write.written = 0xF;
        write.valid = 0xF;
        cobj_version_pair before{};
        cobj_version_pair after{};
        cobj_surface_instance_record_write(instances[1], &write, &before, &after);
    }
    for (uint32_t s = 0; s < 2; ++s) {
        if (views[s] != nullptr) {
            cobj_surface_instance_release(views[s]);
        }
        if (wrapped[s] != nullptr) {
            cobj_surface_release(wrapped[s]);
        }
        cobj_surface_instance_release(instances[s]);
    }
    return status;
}

int gles_upload_into_surface(gles_context* context, const cobj_cpu_image* image, const cobj_surface_view* view,
                             cdeps_tracker* tracker, int convert, cmar_event** event)
{
    const int result = gles_upload_write_view(context->upload.object, image, view, tracker, convert, event);
    if (result == GLES_STATUS_OK) {
        return GLES_STATUS_OK;
    }
    if (result == GLES_STATUS_GPU_MEMORY) {
        return GLES_STATUS_NO_MEMORY;
    }
    gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PACKED_TYPE_FORMAT);
    return GLES_STATUS_FAILED;
}

// ---- The deferred transfer frame.

void gles_upload_flush_pending(gles_context* context)
{
    gles_upload_object* object = context->upload.object;
    if (context->upload.pending_transfer == 0 || object == nullptr || object->transfer_manager == nullptr) {
        return;
    }
    cmar_event* event = nullptr;
    pthread_mutex_lock(&object->mutex);
    const int status = cframe_flush_transfer_frame(object->transfer_manager, &event);
    pthread_mutex_unlock(&object->mutex);
    if (status != 0) {
        return;
    }
    context->upload.pending_transfer = 0;
    if (event != nullptr) {
        // Later work, glFinish and fences wait for the copies.
        if (gles_event_track(context, event) != 0) {
            gles_set_internal_error(context, GLES_STATUS_FAILED);
        }
        cmar_event_release(event);
    }
}

void gles_flush_pending_uploads(gles_context* context)
{
    gles_upload_flush_pending(context);
}

// ---- Paletted levels.

namespace {

struct Palette {
    uint32_t entries;
    uint32_t bytes;  // per colour
    cobj_format word;
};

int PaletteOf(uint32_t row, Palette* out)
{
    if (row >= GLES_FORMAT_ROWS) {
        return Fail(GLES_STATUS_FAILED, "paletted source of a format without a table row");
    }
    const gles_format_entry& entry = gles_format_table[row];
    out->entries = (entry.flags & kRowPalette8) != 0 ? 256 : 16;
    out->word = gles_format_client_word(row);
    static const uint32_t kInOrder[4] = {0, 1, 2, 3};
    const cobj_format identity = cobj_format_make(entry.format_id, kInOrder, sizeof(kInOrder), 0);
    cobj_format_desc desc{};
    cobj_format_describe(&identity, &desc);
    uint32_t bits = desc.channel[0].bit_width + desc.channel[1].bit_width + desc.channel[2].bit_width;
    if ((entry.flags & kRowPaletteAlpha) != 0) {
        bits += desc.channel[3].bit_width;
    }
    out->bytes = bits / 8;
    if (out->bytes < 2 || out->bytes > 4) {
        CDBG_ERROR(CDBG_MODULE_GLES, "Source palette bytes per color(%u) mismatch.", out->bytes);
        return GLES_STATUS_FAILED;
    }
    return 0;
}

int Refused(const char* text)
{
    CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", text);
    return GLES_STATUS_COPY_FAILED;
}

// Each index's colour, in order; 0 or 4 when a copy was refused.
int Expand(uint8_t* out, uint64_t out_size, const uint8_t (*slots)[4], uint32_t bytes, const uint8_t* indices,
           uint64_t pixels, bool four_bit)
{
    uint64_t at = 0;
    if (!four_bit) {
        uint64_t i = 0;
        // Four pixels per step.
        const char* texts[4] = {"palette to texture memcpy_sp failed", "palette to texture offset 4 bytes memcpy_sp failed",
                                "palette to texture offset 8 bytes memcpy_sp failed",
                                "palette to texture offset 12 bytes memcpy_sp failed"};
        for (; i + 4 <= pixels; i += 4) {
            for (uint32_t k = 0; k < 4; ++k) {
                if (memcpy_s(out + at, out_size - at, slots[indices[i + k]], bytes) != 0) {
                    return Refused(texts[k]);
                }
                at += bytes;
            }
        }
        for (; i < pixels; ++i) {
            if (memcpy_s(out + at, out_size - at, slots[indices[i]], bytes) != 0) {
                return Refused("copy data from palette memcpy_sp failed");
            }
            at += bytes;
        }
        return 0;
    }
    for (uint64_t i = 0; i < pixels / 2; ++i) {
        const uint8_t pair = indices[i];
        if (memcpy_s(out + at, out_size - at, slots[pair >> 4], bytes) != 0) {
            return Refused("copy data from palette high nibble memcpy_sp failed");
        }
        at += bytes;
        if (memcpy_s(out + at, out_size - at, slots[pair & 0xF], bytes) != 0) {
            return Refused("copy data from palette low nibble memcpy_sp failed");
        }
        at += bytes;
    }
    if ((pixels & 1) != 0 && memcpy_s(out + at, out_size - at, slots[indices[pixels / 2] >> 4], bytes) != 0) {
        return Refused("copy data from palette odd memcpy_sp failed");
    }
    return 0;
}

}  // namespace

int gles_paletted_decode(const cobj_surface_view* view, const gles_paletted_source* source, uint32_t offset,
                         uint32_t row)
{
    if (source->data == nullptr) {
        return GLES_STATUS_OK;
    }
    Palette palette{};
    int status = PaletteOf(row, &palette);
    if (status != 0) {
        return status;
    }
    const uint64_t palette_size = static_cast<uint64_t>(palette.entries) * palette.bytes;
    const uint64_t pixels = static_cast<uint64_t>(source->width) * source->height * source->depth;
    const bool four_bit = palette.entries == 16;
    const uint64_t index_bytes = four_bit ? (pixels + 1) / 2 : pixels;
    // The data must hold the palette and this level's indices whatever
    // the caller checked.
    if (palette_size > source->data_size || offset > source->data_size - palette_size ||
        index_bytes > source->data_size - palette_size - offset) {
        return Fail(GLES_STATUS_FAILED, "paletted data too short for its level");
    }
    uint8_t slots[kPaletteSlots][4] = {};
    if (palette.bytes == 4) {
        if (memcpy_s(slots, sizeof(slots), source->data, palette_size) != 0) {
            return Refused("decompress paletted bytes per color 4 memcpy_sp failed");
        }
    } else {
        for (uint32_t i = 0; i < palette.entries; ++i) {
            if (memcpy_s(slots[i], sizeof(slots[i]), source->data + i * palette.bytes, palette.bytes) != 0) {
                return Refused("decompress paletted memcpy_sp failed");
            }
        }
    }
    const uint64_t out_size = pixels * palette.bytes;
    auto* decoded = static_cast<uint8_t*>(malloc(out_size != 0 ? out_size : 1));
    if (decoded == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    status = Expand(decoded, out_size, slots, palette.bytes, source->data + palette_size + offset, pixels, four_bit);
    if (status == 0) {
        cobj_cpu_image image{};
        image.base = reinterpret_cast<uint64_t>(decoded);
        image.x_step_bits = static_cast<int32_t>(palette.bytes * 8);
        image.x_step_bytes = palette.bytes;
        image.y_step_bits = static_cast<int32_t>(source->width * palette.bytes * 8);
        image.z_step_bytes = static_cast<uint64_t>(source->width) * source->height * palette.bytes;
        image.format = palette.word;
        image.extent[0] = source->width;
        image.extent[1] = source->height;
        image.extent[2] = source->depth;
        const int written = cobj_surface_view_copy_from_memory(view, &image);
        status = written == 0 ? GLES_STATUS_OK : (written == 1 ? GLES_STATUS_NO_MEMORY : GLES_STATUS_FAILED);
    }
    free(decoded);
    return status;
}

uint64_t gles_paletted_palette_size(uint32_t row)
{
    Palette palette{};
    if (row >= GLES_FORMAT_ROWS || (gles_format_table[row].flags & GLES_FORMAT_PALETTED) == 0 ||
        PaletteOf(row, &palette) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(palette.entries) * palette.bytes;
}

// ---- Deferred paletted uploads.

namespace {

struct PalettedJob {
    gles_cpu_job job;
    gles_paletted_source source;
    cobj_surface_view view;
    gles_context* context;
    uint32_t offset;
    uint32_t row;
};

void DropJobHolds(PalettedJob* job)
{
    if (job->view.instance != nullptr) {
        cobj_surface_instance_release(job->view.instance);
        job->view.instance = nullptr;
    }
    if (job->source.release != nullptr) {
        job->source.release(job->source.owned);
    } else {
        free(job->source.owned);
    }
    job->source.owned = nullptr;
}

void AbortPaletted(gles_cpu_job* job)
{
    DropJobHolds(reinterpret_cast<PalettedJob*>(job));
}

int RunPaletted(gles_cpu_job* job, cmar_event*)
{
    auto* paletted = reinterpret_cast<PalettedJob*>(job);
    const int status = gles_paletted_decode(&paletted->view, &paletted->source, paletted->offset, paletted->row);
    DropJobHolds(paletted);
    return status;
}

}  // namespace

int gles_upload_schedule(gles_context* context, cdeps_tracker* destination, const gles_upload_request* request,
                         cdeps_tracker* source, cmar_event** event)
{
    if (event != nullptr) {
        *event = nullptr;
    }
    auto* job = reinterpret_cast<PalettedJob*>(gles_cpu_job_create(context, sizeof(PalettedJob), RunPaletted, 0));
    if (job == nullptr) {
        // The source's data is the job's to release, made or not.
        if (request->source.release != nullptr) {
            request->source.release(request->source.owned);
        } else {
            free(request->source.owned);
        }
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    job->job.abort = AbortPaletted;
    job->source = request->source;
    job->view = request->view;
    job->context = context;
    job->offset = request->source.level_offset;
    job->row = request->row;
    cobj_surface_instance_retain(job->view.instance);
    int status = gles_cpu_job_add_dependencies(source, destination, &job->job);
    if (status != 0) {
        gles_set_internal_error(context, status);
        DropJobHolds(job);
        gles_cpu_job_destroy(&job->job);
        return 0;
    }
    cmar_event* done = job->job.event;
    cmar_event_retain(done);
    int submitted = 0;
    status = gles_cpu_job_submit(context, &job->job, &submitted);
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
    if (submitted == 0) {
        gles_cpu_job_undo_dependencies(source, destination, &job->job);
        DropJobHolds(job);
        gles_cpu_job_destroy(&job->job);
        cmar_event_release(done);
        return 0;
    }
    if (event != nullptr) {
        *event = done;
    } else {
        cmar_event_release(done);
    }
    return 1;
}

// ---- Surfaces of GL images.

int gles_surface_copy_into_new(cdeps_tracker* tracker, cobj_surface* from, cobj_surface* to)
{
    cobj_surface_instance* instance = nullptr;
    int status = gles_surface_get_instance(tracker, to, 1, &instance);
    if (status != 0) {
        return status;
    }
    cobj_surface_instance* source = cobj_surface_get_instance(from);
    if (source == nullptr) {
        cobj_surface_instance_release(instance);
        return GLES_STATUS_FAILED;
    }
    const cobj_surface_body* a = cobj_surface_instance_body(source);
    const cobj_surface_body* b = cobj_surface_instance_body(instance);
    if (a != nullptr && b != nullptr && a->format == b->format) {
        status = cobj_surface_instance_copy(source, instance);
    } else {
        cobj_surface_view destination;
        cobj_surface_view origin;
        cobj_surface_view_init(&destination, instance);
        cobj_surface_view_init(&origin, source);
        status = cobj_surface_view_copy(&destination, &origin);
    }
    cobj_surface_instance_release(source);
    cobj_surface_instance_release(instance);
    return status != 0 ? GLES_STATUS_FAILED : 0;
}

int gles_surface_get_instance(cdeps_tracker* tracker, cobj_surface* surface, int replace_all,
                              cobj_surface_instance** out)
{
    *out = nullptr;
    cobj_surface_instance* instance = nullptr;
    const int status = replace_all != 0 ? cdeps_surface_acquire_discard(tracker, surface, &instance)
                                        : cdeps_surface_acquire_write(tracker, surface, &instance, nullptr);
    if (status != 0) {
        return status;
    }
    *out = instance;
    return 0;
}

int gles_surface_instance_for_cpu(gles_context* context, cobj_surface_instance* instance, cdeps_tracker* tracker,
                                  cobj_surface_instance** out)
{
    *out = nullptr;
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr) {
        return GLES_STATUS_FAILED;
    }
    if (!IsVrlc(body->format)) {
        // A source without a tracker has no recorded writers to wait for.
        const int status = tracker != nullptr ? gles_resource_resolve_dependencies(tracker) : 0;
        if (status != 0) {
            return status;
        }
        cobj_surface_instance_retain(instance);
        *out = instance;
        return 0;
    }
    // A linear copy the CPU can read, decompressed by the GPU.
    const cobj_size size{body->width, body->height, 1};
    cobj_surface* linear = cobj_surface_create(context->driver_context, kCpuCopyHeapFlags, &size,
                                               gles_format_word_set_layout(body->format, COBJ_LAYOUT_LINEAR),
                                               kCpuCopyUsage);
    if (linear == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cobj_surface_instance* copy = cobj_surface_get_instance(linear);
    cobj_surface_release(linear);
    if (copy == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (gles_upload_copy_instance(context->upload.object, instance, tracker, copy) != 0) {
        cobj_surface_instance_release(copy);
        return GLES_STATUS_NO_MEMORY;
    }
    *out = copy;
    return 0;
}

int gles_image_make_shared(gles_image* image)
{
    if (image->primary == nullptr) {
        return GLES_STATUS_NOT_ELIGIBLE;
    }
    if (cobj_surface_is_shared(image->primary) != 0) {
        return GLES_STATUS_ALREADY_SHARED;
    }
    if (image->stencil != nullptr) {
        return GLES_STATUS_NOT_ELIGIBLE;
    }
    int status = gles_resource_flush_and_wait(image->active_tracker);
    if (status != 0) {
        return status;
    }
    status = cobj_surface_init_mutex(image->primary);
    if (status != 0) {
        return status;
    }
    if (gles_shared_tracker_acquire(image->context, image->primary) == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cobj_surface_mark_shared(image->primary);
    status = gles_image_select_tracker(image);
    cobj_surface_retain(image->primary);
    return status;
}
