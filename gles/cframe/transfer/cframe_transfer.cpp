// Transfer draws and the transfer chain.
#include "gles/cframe/transfer/cframe_transfer.h"

#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_draw.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cobj/cobj_surface.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/svd_cfd.h"

namespace {

constexpr uint32_t kTransferEventIndex = 2;
// A source draw is set up as the surface passes are.
constexpr uint32_t kSourceDrawMode = 4;

// The chain kept in the manager, as the chain helpers see it.
cframe_job_chain ChainOf(const cframe_transfer_state& t)
{
    cframe_job_chain chain = {};
    chain.first_job = t.first_job;
    chain.last_job = t.last_job;
    chain.next_index = t.next_index;
    chain.job_count = t.job_count;
    return chain;
}

void StoreChain(cframe_transfer_state& t, const cframe_job_chain& chain)
{
    t.first_job = chain.first_job;
    t.last_job = chain.last_job;
    t.next_index = chain.next_index;
    t.job_count = chain.job_count;
}

void ResetChain(cframe_transfer_state& t)
{
    cframe_job_chain chain = ChainOf(t);
    cframe_job_chain_reset(&chain);
    chain.last_job = nullptr;
    StoreChain(t, chain);
}

// The cache flush that makes a transfer's writes visible to the next
// one's reads.
uint8_t* MakeTransferFlush(cframe_frame* frame)
{
    uint8_t* job = cframe_job_make(frame, Kmd::GLES_JOB_CACHE_FLUSH, 0);
    if (job == nullptr) {
        return nullptr;
    }
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_BARRIER, 1);
    namespace Cfd = DescLayout::Cfd;
    DescLayout::Store<Cfd::InvalidateGpcrwCache>(job, 1u);
    DescLayout::Store<Cfd::InvalidateGpcroCache>(job, 1u);
    DescLayout::Store<Cfd::InvalidateL2Rw>(job, 1u);
    DescLayout::Store<Cfd::CleanL2Rw>(job, 1u);
    DescLayout::Store<Cfd::InvalidateL2Ro>(job, 1u);
    DescLayout::Store<Cfd::CleanL2Bypass>(job, 1u);
    DescLayout::Store<Cfd::RenderingEnable>(job, 1u);
    return job;
}

// Replaces the first entry's instance by the source: the frame then
// renders into the uploaded contents instead of copying them.
void AdoptInstance(cframe_attachment_entry& entry, cobj_surface_instance* source)
{
    cframe_attachment_view& view = entry.view;
    cobj_surface_instance_retain(source);
    if (view.acquired != nullptr) {
        cobj_surface_instance_release(view.acquired);
    }
    view.acquired = source;
}

}  // namespace

void cframe_transfer_init(cframe_manager* manager)
{
    manager->transfer = cframe_transfer_state{};
    ResetChain(manager->transfer);
}

int cframe_setup_source_draw(const cframe_source_draw_builder* builder, cobj_surface_instance* source,
                             cdeps_tracker* tracker, int full_area, uint32_t mode, cstate_draw_record* draw)
{
    // The draw reads the source at its own size: without a body there is
    // nothing to size it by, nor to sample.
    if (builder == nullptr || source == nullptr || cobj_surface_instance_body(source) == nullptr) {
        return GLES_STATUS_FAILED;
    }
    return cframe_manager_add_view_pass(builder->manager, builder->target, source, tracker, full_area, mode, draw);
}

int cframe_add_instance_draw(cframe_manager* manager, uint32_t kind, uint32_t colour_index, uint32_t layer,
                             cobj_surface_instance* source, cdeps_tracker* tracker, const uint32_t* layer_override,
                             uint32_t override_flag)
{
    cstate_draw_layer_entry layer_entry[1] = {};
    cstate_draw_record draw;
    cstate_draw_record_init(&draw, layer_entry, 1);
    cframe_fill_draw_state(manager, &draw);
    cframe_attachment_set& set = manager->attachments;
    uint64_t mask = 0;
    cframe_attachment_entry* entry = cframe_attachments_entry(&set, &mask, kind, colour_index);
    cframe_attachment_view* layer_view = entry != nullptr ? cframe_entry_view(entry, layer) : nullptr;
    if (layer_view == nullptr || layer >= manager->layer_count) {
        return GLES_STATUS_FAILED;
    }
    const cobj_surface_body* body = source != nullptr ? cobj_surface_instance_body(source) : nullptr;
    const bool full_cover =
        body != nullptr && body->width == set.width && body->height == set.height && entry->view_count == 1;
    const uint64_t preserve = full_cover ? 0 : mask;
    int status = GLES_STATUS_OK;
    if (override_flag == 0 && full_cover && kind == CFRAME_ATTACHMENT_COLOUR) {
        // Recording the draw acquires the target's write instance; the
        // source then takes its place, so the frame goes on with the
        // uploaded contents instead of a copy of them.
        set.dirty_mask |= entry->bits & set.bound_mask;
        draw.write_mask = mask;
        draw.read_mask = mask;
        status = cframe_add_draw(manager, &draw);
        if (status == GLES_STATUS_OK) {
            AdoptInstance(*entry, source);
            manager->unread_mask |= mask;
        }
    } else {
        // The override stands in for the layer's slice while the target is
        // described; the upload path bound the entry before it draws.
        const uint32_t kept_slice = layer_view->view_index;
        if (override_flag != 0) {
            layer_view->view_index = layer_override != nullptr ? *layer_override : 0;
        }
        cframe_target_description description{};
        cframe_describe_layer(&description, &set, layer);
        const cframe_pass_target target = {&description, colour_index, layer, kind};
        const cframe_source_draw_builder builder = {manager, &target};
        status = cframe_setup_source_draw(&builder, source, tracker, 0, kSourceDrawMode, &draw);
        layer_view->view_index = kept_slice;
        if (status == GLES_STATUS_OK) {
            // Where the source does not reach, the target keeps what it
            // held.
            draw.write_mask = mask;
            draw.read_mask = preserve;
            status = cframe_add_draw(manager, &draw);
        }
    }
    if (status == GLES_STATUS_OK && tracker != nullptr) {
        status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, source, tracker, 0);
    }
    return status;
}

int cframe_add_transfer_job(cframe_manager* manager, cobj_surface_instance* source, cdeps_tracker* tracker,
                            uint32_t value)
{
    cframe_frame* frame = manager->frame;
    if (cframe_frame_ensure_render_list(manager) == 0 ||
        cframe_render_list_index_event(frame, kTransferEventIndex) == nullptr) {
        return GLES_STATUS_FAILED;
    }
    if (tracker != nullptr && cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, source, tracker, 0) != 0) {
        return GLES_STATUS_FAILED;
    }
    if (cframe_manager_check_memory(manager) != 0) {
        return GLES_STATUS_FAILED;
    }
    // The frame has work while the job is built; once on the chain the job
    // is complete and owes the frame nothing, so the next transfer's
    // binding does not flush the frame, whose memory the chain's jobs
    // live in, while they wait for the chain's flush.
    const uint8_t had_work = manager->has_work;
    manager->has_work = 1;
    cframe_attachment_set& set = manager->attachments;
    cframe_attachment_set_update_area(&set);
    cframe_attachment_entry& colour0 = set.colour[0];
    if (colour0.view_count != 0) {
        if (colour0.view.instance == nullptr && colour0.view.acquired == nullptr &&
            cframe_manager_refresh_attachments(manager, colour0.bits, 0) != 0) {
            return GLES_STATUS_FAILED;
        }
        if (cframe_manager_record_attachments(manager, 0, 0, colour0.bits, 1) != 0) {
            return GLES_STATUS_FAILED;
        }
    }
    set.dirty_mask |= colour0.bits & set.bound_mask;

    cframe_target_description description = {};
    cframe_describe_layer(&description, &set, 0);
    cframe_transfer_state& t = manager->transfer;
    // The fragment job copies by loading the source into the tile buffer
    // as colour 0's contents and storing it into the bound target: the
    // source is the preload source of the layer's pass while its job is
    // built, and goes with it.
    cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
    if (source != nullptr && pass == nullptr) {
        return GLES_STATUS_FAILED;
    }
    t.setup_source = source;
    t.setup_value = value;
    if (source != nullptr) {
        cframe_frame_shader_capture(&pass->state, 0, source, value);
    }
    uint8_t* job = nullptr;
    const int built = cframe_build_layer_jobs(manager, &description, 0, &job);
    if (source != nullptr) {
        cframe_frame_shader_capture(&pass->state, 0, nullptr, 0);
    }
    t.setup_source = nullptr;
    if (built != 0 || job == nullptr) {
        return GLES_STATUS_FAILED;
    }
    uint8_t* flush = MakeTransferFlush(frame);
    if (flush == nullptr) {
        return GLES_STATUS_FAILED;
    }
    manager->has_work = had_work;
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_NEXT, 0);
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_BARRIER, 1);
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_SUPPRESS_PREFETCH, 0);
    cframe_job_chain chain = ChainOf(t);
    cframe_job_chain_append(&chain, job);
    cframe_job_chain_append(&chain, flush);
    StoreChain(t, chain);
    return GLES_STATUS_OK;
}

int cframe_transfer_chain_full(cframe_manager* manager)
{
    return manager->transfer.job_count > CFRAME_TRANSFER_CHAIN_LIMIT ? 1 : 0;
}

int cframe_flush_transfer_frame(cframe_manager* manager, cmar_event** out_event)
{
    if (out_event != nullptr) {
        *out_event = nullptr;
    }
    cframe_transfer_state& t = manager->transfer;
    if (t.job_count == 0) {
        return GLES_STATUS_OK;
    }
    cframe_frame* frame = manager->frame;
    if (cframe_frame_ensure_render_list(manager) == 0) {
        return GLES_STATUS_FAILED;
    }
    t.flushing = 1;
    int status = cframe_submit_fragment_chain(manager, t.first_job, kTransferEventIndex, 0);
    if (status == GLES_STATUS_OK) {
        // The caller waits for the transfers: they must reach the GPU now,
        // not with the frame's next flush.
        status = cframe_frame_flush_queue(frame);
    }
    t.flushing = 0;
    if (status != GLES_STATUS_OK) {
        return status;
    }
    cmar_event* last = cframe_render_list_last_job_event(frame);
    if (last != nullptr && out_event != nullptr) {
        cmar_event_retain(last);
        *out_event = last;
    }
    t.path_pending = 0;
    if (frame->current != nullptr && frame->current->completion != nullptr) {
        status = cframe_tiler_heap_record_retire_after(&manager->tiler_record, frame->current->completion);
    }
    t.flush_counter += 1;
    cframe_manager_reset_frame_state(manager);
    ResetChain(t);
    return status;
}

void cframe_manager_set_transfer_pair(cframe_manager* manager, uint32_t a, uint32_t b)
{
    manager->transfer.pair[0] = a;
    manager->transfer.pair[1] = b;
    // The pair is where in its source a transfer starts: the passes built
    // while it is set are drawn at that offset from what they load, so the
    // job's load reads the source from there.  From the origin the plain
    // load serves.
    cframe_manager_set_frame_offset(manager, a != 0 || b != 0 ? 1 : 0, a, b);
}

void cframe_manager_clear_transfer_pair(cframe_manager* manager)
{
    cframe_manager_set_transfer_pair(manager, 0, 0);
}
