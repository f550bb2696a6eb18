// GPU mipmap generation: every level above the base level is rendered from
// the level below it, one downsample job per destination level, face,
// layer and depth slice, all in one batch of the context's mipmap frame.
#include "gles/cstate/objects/texture/gles_texture_jobs.h"

#include <errno.h>
#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "gles/base/osu.h"
#include "gles/cframe/transfer/cframe_resource_set.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/texture/gles_texture.h"

namespace {

// Renders mip levels through the context's gles_texture_jobs record.
// gles_texture_generate_mipmaps_gpu fills a Plan, opens a batch and calls build_image for one
// destination image after another, in an order that puts a level's source before it. The last
// image submits the batch and registers gles_texture_jobs_done_cb. The record's in_flight count
// and idle semaphore form a gate: submission raises the count, the callback lowers it, and the
// waiting functions pass once it is back at zero. A batch failure is kept in the record until
// gles_texture_wait_gpu_jobs reports it to the context.
constexpr uint32_t kNoSelector = 6;
constexpr uint32_t kSelectorBits = 3;
// The GL_LUMINANCE, GL_ALPHA and GL_LUMINANCE_ALPHA rows of the format
// table, whose channels lie where the format word's selectors say.
constexpr uint32_t kLuminanceRowFirst = 7;
constexpr uint32_t kLuminanceRowLast = 16;
constexpr int32_t kSelectorZero = 4;
constexpr int32_t kSelectorOne = 5;
constexpr uint32_t kViewLevelsAsArray = 32;

// Channel c sits at bits 3c to 3c+2. With low bits 0x688, channel 2 shifts right by 6 to 26, and
// 26 & 7 gives 2; channels 0 to 3 read as 0, 1, 2, 3.
uint32_t selector(const cobj_format* word, uint32_t channel)
{
    return word != nullptr ? static_cast<uint32_t>((*word >> (kSelectorBits * channel)) & 7u) : kNoSelector;
}

// One more batch in flight: the first takes the gate.
void raise_in_flight(gles_texture_jobs* record)
{
    // fetch_add returns the old count, so only the step from 0 to 1 takes the semaphore. If an
    // earlier batch has just brought the count to 0 but not yet posted, the wait below lasts until
    // that post.
    if (__atomic_fetch_add(&record->in_flight, 1, __ATOMIC_ACQ_REL) == 0) {
        osu_sem_wait(&record->idle);
    }
}

void lower_in_flight(gles_texture_jobs* record)
{
    // sub_fetch returns the new count, so the post comes from whichever batch brings it to 0. This
    // must pair with one raise_in_flight per batch, or the gate stays shut or opens early.
    if (__atomic_sub_fetch(&record->in_flight, 1, __ATOMIC_ACQ_REL) == 0) {
        sem_post(&record->idle);
    }
}

// What one generation works on.
struct Plan {
    gles_texture* texture;
    gles_context* context;
    gles_texture_master* master;
    gles_texture_jobs* jobs;
    cframe_resource_set* builder;
    uint32_t base;
    // Inclusive: the level loop runs from base + 1 up to and including this level.
    uint32_t last;
    // Faces and layers are the master's grid dimensions. They are the strides for
    // gles_texture_grid_index, so they must come from the master and not from the number of layers
    // being rendered.
    uint32_t faces;
    uint32_t layers;
    uint32_t size[3];
};

// The sampling view of a source level: a texture surface over it, whose
// instance the job reads through.
cobj_surface_instance* source_view(const Plan& plan, gles_texture_image* source, uint32_t kind,
                                   const uint32_t size[3])
{
    cobj_surface* surface = source->image.primary;
    // Takes a reference on the instance that both exits below release.
    cobj_surface_instance* instance = surface != nullptr ? cobj_surface_get_instance(surface) : nullptr;
    if (instance == nullptr) {
        return nullptr;
    }
    cobj_texture_desc desc{};
    desc.size = {size[0], size[1], size[2]};
    desc.format = cobj_surface_get_format(surface);
    // One level and one layer: the view covers exactly the source image, so the level being
    // written is not part of what the job samples.
    desc.levels = 1;
    desc.layers = 1;
    const uint8_t dims = static_cast<uint8_t>(kind | (cobj_surface_get_state_byte(surface) != 0 ? kViewLevelsAsArray
                                                                                               : 0u));
    cobj_texture* view = nullptr;
    if (cobj_texture_create(&view, plan.context->driver_context, dims, &desc) != 0 || view == nullptr) {
        cobj_surface_instance_release(instance);
        return nullptr;
    }
    const uint32_t row = source->image.format.row;
    if (row >= kLuminanceRowFirst && row <= kLuminanceRowLast) {
        // The downsample reads the channels where the format keeps them.
        const cobj_format word = desc.format;
        const uint32_t own[4] = {gles_format_swizzle_r(&word), gles_format_swizzle_g(&word),
                                 gles_format_swizzle_b(&word), gles_format_swizzle_a(&word)};
        // Constant zero and one selectors are kept and the others are replaced by the format's
        // own. A view swizzle of 0, 1, 2, 5 with own selectors 0, 0, 0, 3 becomes 0, 0, 0, 5.
        int32_t sources[4] = {view->swizzle[0], view->swizzle[1], view->swizzle[2], view->swizzle[3]};
        for (uint32_t c = 0; c < 4; ++c) {
            if (sources[c] != kSelectorZero && sources[c] != kSelectorOne) {
                sources[c] = static_cast<int32_t>(own[c]);
            }
        }
        cobj_texture_set_swizzle(view, sources);
    }
    const cobj_surface_view whole = {instance, {0, 0, 0}, {size[0], size[1], size[2]}, 0};
    cobj_texture_set_view(view, 0, &whole);
    // The instance is fetched before the view is released, and it is what the caller gets.
    // build_image releases it when done.
    cobj_surface_instance* result = cobj_texture_get_instance(view);
    cobj_texture_release(view);
    cobj_surface_instance_release(instance);
    return result;
}

// The jobs for one destination image; 0 or the failing status.
int build_image(Plan& plan, uint32_t layer, uint32_t level, uint32_t face, const uint32_t source_size[3],
                const uint32_t size[3], bool last, int* changed, cmar_event** event)
{
    gles_texture* texture = plan.texture;
    const uint32_t faces = plan.faces;
    const uint32_t layers = plan.layers;
    const uint32_t index = gles_texture_grid_index(level, layer, face, layers, faces);
    // Same layer and face, one level lower: that image is either the base level or a destination
    // rendered earlier in this batch.
    const uint32_t source_index = gles_texture_grid_index(level - 1, layer, face, layers, faces);
    gles_texture_image* source = gles_texture_image_at(texture, source_index);
    if (source == nullptr || source->image.primary == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The destination takes the source's format, so the format carries unchanged from the base
    // level up the chain.
    const gles_format format = source->image.format;
    gles_image_region region{};
    region.width = size[0];
    region.height = size[1];
    region.depth = size[2];
    region.source_format = format;
    region.source_kind = GLES_IMAGE_SOURCE_MEMORY;
    int defined = 0;
    if (gles_texture_define_image(texture, index, &region, &format, &defined) == 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    *changed |= defined;
    // Looked up only after gles_texture_define_image, which may have created or replaced the
    // image.
    gles_texture_image* destination = gles_texture_image_at(texture, index);
    if (destination == nullptr || destination->image.primary == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    plan.builder->skip_decode = texture->sampler.srgb_skip != 0 ? 1 : 0;
    const bool volume = texture->target == GLES_TEXTURE_KIND_3D;
    // For targets other than 3D the view is one slice deep, because layers and faces are separate
    // images with their own jobs.
    const uint32_t view_size[3] = {source_size[0], source_size[1], volume ? source_size[2] : 1u};
    cobj_surface_instance* view = source_view(plan, source, volume ? COBJ_DIMS_3D : COBJ_DIMS_2D, view_size);
    if (view == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    int status = cframe_resource_set_retain_source(plan.builder, view);
    // Only the base level was written by work outside this batch, so only reading it has to be
    // ordered against its tracker. Higher sources are written by earlier jobs of the same batch.
    if (status == 0 && level - 1 == plan.base) {
        status = cframe_resource_set_order_read(plan.builder, source->image.active_tracker);
    }
    cobj_surface_instance* target = nullptr;
    if (status == 0) {
        status = cframe_resource_set_prepare_target(plan.builder, destination->image.primary,
                                                    destination->image.active_tracker, index, &target);
    }
    const cframe_level_record record = {source_size[0], source_size[1], source_size[2], size[0], size[1], size[2]};
    // A 3D level takes one job per destination slice: a 16x16x8 source gives an 8x8x4 destination
    // and four jobs, z = 0 to 3.
    const uint32_t slices = volume ? size[2] : 1u;
    for (uint32_t z = 0; status == 0 && z < slices; ++z) {
        // True for one job in the whole batch: the last slice of the image the caller marked as
        // last.
        const bool final_job = last && z + 1 == slices;
        status = cframe_resource_set_add_level_job(plan.builder, volume ? CFRAME_LEVEL_MODE_3D : CFRAME_LEVEL_MODE_2D,
                                                   &record, z, view, target, final_job ? 1u : 0u);
        // The write is recorded on the target only once the job has been added, so a job that was
        // refused leaves no trace in the instance's state.
        if (status == 0) {
            cobj_write_desc write{};
            write.written = 0xF;
            write.valid = 0xF;
            cobj_version_pair before{};
            cobj_version_pair after{};
            cobj_surface_instance_record_write(target, &write, &before, &after);
        }
    }
    // The batch is submitted from inside its last image. A failure in an earlier image ends the
    // caller's loops, so this point is not reached.
    if (status == 0 && last) {
        const cobj_format word = cobj_surface_get_format(destination->image.primary);
        status = cframe_resource_set_submit_batch(plan.builder, (word & COBJ_FORMAT_VRLC_BIT) != 0 ? 1u : 0u,
                                                  event);
        if (status == 0) {
            // Raised before the callback is registered, because the callback may run at once on
            // another thread and lowers the count itself.
            raise_in_flight(plan.jobs);
            const int tracked = gles_sync_track_event(plan.context, *event);
            // This extra reference belongs to the callback, which releases it at its end. If
            // registration fails, it and the raised count are given back here instead.
            cmar_event_retain(*event);
            if (cmar_event_add_callback(*event, gles_texture_jobs_done_cb, plan.jobs, CMAR_EVENT_COMPLETE) != 0) {
                cmar_event_release(*event);
                lower_in_flight(plan.jobs);
                status = GLES_STATUS_FAILED;
            } else if (tracked != 0) {
                status = tracked;
            }
        }
    }
    // Reached on success and on failure alike, and drops the reference source_view returned.
    cobj_surface_instance_release(view);
    return status;
}

}  // namespace

uint32_t gles_format_swizzle_r(const cobj_format* word)
{
    return selector(word, 0);
}

uint32_t gles_format_swizzle_g(const cobj_format* word)
{
    return selector(word, 1);
}

uint32_t gles_format_swizzle_b(const cobj_format* word)
{
    return selector(word, 2);
}

uint32_t gles_format_swizzle_a(const cobj_format* word)
{
    return selector(word, 3);
}

gles_texture_jobs* gles_texture_jobs_create(gles_context* context)
{
    // calloc leaves in_flight and failure at 0, meaning nothing submitted and no error kept.
    auto* record = static_cast<gles_texture_jobs*>(calloc(1, sizeof(gles_texture_jobs)));
    if (record == nullptr) {
        return nullptr;
    }
    // The semaphore starts at 1, the open gate, and is shared between the threads of this process.
    // Starting at 0 would block the first raise_in_flight for good.
    if (sem_init(&record->idle, 0, 1) != 0) {
        free(record);
        return nullptr;
    }
    record->builder = cframe_resource_set_create(context->driver_context,
                                                 static_cast<uint8_t>(gles_context_priority(context)), context, 0);
    if (record->builder == nullptr) {
        sem_destroy(&record->idle);
        free(record);
        return nullptr;
    }
    return record;
}

void gles_texture_jobs_destroy(gles_texture_jobs* record)
{
    if (record == nullptr) {
        return;
    }
    gles_texture_jobs_wait_idle(record);
    // The frame waits for its last batch, whose callback has then run.
    cframe_resource_set_destroy(record->builder);
    // Callbacks that ran while the frame was being destroyed use the semaphore and the record, so
    // the gate is passed once more before both go away.
    gles_texture_jobs_wait_idle(record);
    sem_destroy(&record->idle);
    free(record);
}

void gles_texture_jobs_wait_idle(gles_texture_jobs* record)
{
    // With nothing in flight the semaphore is not touched.
    if (record == nullptr || __atomic_load_n(&record->in_flight, __ATOMIC_ACQUIRE) == 0) {
        return;
    }
    // Waits for the gate and opens it again at once, so the value is back at 1 for the next batch
    // or another waiter.
    osu_sem_wait(&record->idle);
    sem_post(&record->idle);
}

void gles_texture_jobs_done_cb(cmar_event* event, int32_t status, void* data)
{
    auto* record = static_cast<gles_texture_jobs*>(data);
    const int32_t code = gles_completion_error_code(status);
    if (code != 0) {
        // The levels of a failed batch hold nothing defined: the context
        // that asked for them hears of it at its next wait, as it does of
        // a failed frame.  Kept before the gate opens, so that the waiter
        // it lets through sees it.
        int32_t none = 0;
        // Stores the code only while the field is still 0. If two batches fail with codes 3 and
        // then 5 before a wait, 3 is kept.
        __atomic_compare_exchange_n(&record->failure, &none, code, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    // The record is not used after this call, since a waiter let through may go on to destroy it.
    // Only the event reference taken at submission remains to be dropped.
    lower_in_flight(record);
    cmar_event_release(event);
}

void gles_texture_wait_gpu_jobs(gles_context* context)
{
    gles_texture_jobs* record = context->textures.jobs;
    gles_texture_jobs_wait_idle(record);
    // Reads and clears in one step, so a failure is reported once and one stored by a later batch
    // is not lost. A context without a job record has no failure to report.
    const int32_t failure = record != nullptr ? __atomic_exchange_n(&record->failure, 0, __ATOMIC_ACQ_REL) : 0;
    if (failure != 0) {
        gles_set_internal_error(context, failure);
    }
}

void gles_texture_generate_mipmaps_gpu(gles_texture* texture, int* changed)
{
    *changed = 0;
    Plan plan{};
    plan.texture = texture;
    plan.context = texture->base.context;
    plan.master = gles_texture_master_of(texture);
    plan.jobs = plan.context->textures.jobs;
    uint32_t size[3] = {0, 0, 0};
    uint32_t layers = 0;
    uint32_t last = 0;
    // Fills in the base level's size, the layer count and the last level. On 0 there is nothing to
    // render, and whatever it stored in *changed stands.
    if (gles_texture_mipmap_prepare(texture, changed, size, &layers, &last) == 0) {
        return;
    }
    if (plan.jobs == nullptr || plan.jobs->builder == nullptr) {
        gles_set_internal_error(plan.context, GLES_STATUS_NO_MEMORY);
        return;
    }
    plan.builder = plan.jobs->builder;
    const bool immutable = (texture->flags & GLES_TEXTURE_FLAG_IMMUTABLE) != 0;
    uint32_t base = texture->base_level < 0 ? 0 : static_cast<uint32_t>(texture->base_level);
    // Immutable storage clamps the base level into its range: base_level 9 with 4 levels becomes
    // 3. For a mutable texture the range check below rejects it instead.
    if (immutable && texture->levels != 0 && base > texture->levels - 1u) {
        base = texture->levels - 1u;
    }
    plan.base = base;
    plan.last = last;
    plan.faces = plan.master->faces;
    plan.layers = plan.master->layers;
    // The number of layers to render, as found by the preparation. plan.layers remains the grid
    // stride.
    const uint32_t plan_layers = layers;
    if (base >= plan.master->levels ||
        gles_texture_grid_index(base, 0, 0, plan.layers, plan.faces) >=
            static_cast<uint32_t>(plan.master->levels) * plan.layers * plan.faces) {
        gles_set_internal_error(plan.context, GLES_STATUS_FAILED);
        return;
    }
    const bool outside = (texture->flags & GLES_TEXTURE_FLAG_PBUFFER) != 0 &&
                         (texture->flags & GLES_TEXTURE_FLAG_EGL_SHARED) != 0;
    // The shared flag is lifted while the levels are built and put back near the end. No return
    // may be added between the two places without restoring it.
    if (outside) {
        texture->flags &= ~GLES_TEXTURE_FLAG_EGL_SHARED;
    }
    cmar_event* server_wait = gles_sync_server_wait_event(plan.context);
    // A pending server wait is handed to the builder before the batch begins, so that the batch is
    // held behind it.
    int status = server_wait != nullptr ? cframe_resource_set_wait_event(plan.builder, server_wait) : 0;
    if (status == 0) {
        status = cframe_resource_set_begin_batch(plan.builder);
    }
    cmar_event* event = nullptr;
    bool any_changed = false;
    const uint32_t faces = plan.faces;
    // Layers are the outer loop and levels ascend inside it, so the image a job reads has its own
    // job earlier in the batch.
    for (uint32_t i = 0; status == 0 && i < plan_layers; ++i) {
        // Each layer starts again from the base size, since the level loop shrinks this copy.
        uint32_t source_size[3] = {size[0], size[1], size[2]};
        for (uint32_t level = base + 1; status == 0 && level <= last; ++level) {
            uint32_t level_size[3];
            for (uint32_t d = 0; d < 3; ++d) {
                // Halves with rounding down and stops at 1: a width of 5 goes 2, 1, 1.
                level_size[d] = source_size[d] > 1 ? source_size[d] / 2 : 1u;
            }
            if (texture->target != GLES_TEXTURE_KIND_3D) {
                level_size[2] = 1;
            }
            for (uint32_t f = 0; status == 0 && f < faces; ++f) {
                // Holds for exactly one image, the last face of the last level of the last layer.
                // It triggers the submission, so a change to the loop order must keep it on the
                // final iteration.
                const bool final_job = level == last && f + 1 == faces && i + 1 == plan_layers;
                int image_changed = 0;
                status = build_image(plan, i, level, f, source_size, level_size, final_job, &image_changed, &event);
                if (image_changed != 0) {
                    *changed = 1;
                    any_changed = true;
                }
            }
            for (uint32_t d = 0; d < 3; ++d) {
                source_size[d] = level_size[d];
            }
        }
    }
    // The event is set only by a submission. Without a level above the base, none takes place and
    // there is nothing to attach.
    if (status == 0 && event != nullptr) {
        for (uint32_t level = base + 1; level <= last; ++level) {
            for (uint32_t layer = 0; layer < plan_layers; ++layer) {
                for (uint32_t face = 0; face < plan.faces; ++face) {
                    // The whole batch has one event, so a low level counts as finished only when
                    // the last job is.
                    gles_texture_set_level_event(plan.master,
                                                 gles_texture_grid_index(level, layer, face, plan.layers, plan.faces),
                                                 event);
                }
            }
        }
        gles_texture_set_event(plan.master, event);
    }
    cmar_event_release(event);
    // On failure the error is recorded and the views are dropped even if no image changed. On
    // success they are dropped only when an image was created or replaced, as an existing view may
    // refer to the old one.
    if (status != 0) {
        gles_set_internal_error(plan.context, status);
        gles_texture_drop_views(texture, 1);
        cframe_resource_set_reset_chain(plan.builder);
    } else if (any_changed) {
        gles_texture_drop_views(texture, 0);
    }
    if (outside) {
        texture->flags |= GLES_TEXTURE_FLAG_EGL_SHARED;
    }
    // With this setting at 1 the call becomes synchronous and returns after the context's texture
    // batches have completed.
    if (plan.context->driver_context->gl.texture_job_wait == 1) {
        gles_texture_jobs_wait_idle(plan.jobs);
    }
    // Runs on success too, so the next generation starts with a fresh chain in the shared builder.
    cframe_resource_set_reset_chain(plan.builder);
}
