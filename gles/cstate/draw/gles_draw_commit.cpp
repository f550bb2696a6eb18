// The end of every draw, dispatch and draw texture: the resources the job
// reads and writes, the query slots, and the commit to the frame.
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_geometry_jobs.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/draw/gles_draw_textures.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/state/gles_state.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint64_t kAccessCapture = 1ull << 43;
constexpr uint64_t kAccessProgramFlag = 1ull << 44;
constexpr uint64_t kAccessOcclusion = 1ull << 45;
// The order in which a failed registration resets the frame's attachments:
// depth, colour, stencil, then the depth-stencil pair.
constexpr uint32_t kResetOrder[] = {CFRAME_ATTACHMENT_DEPTH, CFRAME_ATTACHMENT_COLOUR, CFRAME_ATTACHMENT_STENCIL,
                                    CFRAME_ATTACHMENT_DEPTH_STENCIL};

void ClearWrittenTrackers(const gles_draw_call& call)
{
    for (uint32_t i = 0; i < call.write_count; ++i) {
        if (call.writes[i].tracker != nullptr) {
            cdeps_tracker_clear(call.writes[i].tracker);
        }
    }
}

// A draw that did not join its frame: the frame keeps nothing of it, and
// its tile flag still counts.
int Abandon(gles_context* context, const gles_draw_call& call, cframe_manager* manager, int status)
{
    ClearWrittenTrackers(call);
    cframe_manager_note_draw_flag(manager, call.record->tile_flag);
    gles_set_internal_error(context, status);
    return 0;
}

}  // namespace

void gles_draw_record_take_write_state(gles_context* context, cstate_draw_record* record)
{
    // The record starts without access bits, which the AND alone would
    // keep: every draw would name nothing it writes and its frame would
    // neither track nor store its targets.  It names every attachment
    // component the write state allows; the frame keeps the bound ones.
    record->access_mask = (record->access_mask | CFRAME_ALL_COMPONENTS) & context->state.effective_write_mask;
    record->flags_word &= context->state.effective_write_mask | context->state.write_effect_mask;
    record->state_word = context->state.write_effect_mask;
}

void gles_draw_resource_list_push(gles_draw_call* call, uint32_t access, uint32_t list, void* resource,
                                  cdeps_tracker* tracker)
{
    gles_draw_resource* entries = nullptr;
    uint32_t* count = nullptr;
    uint32_t limit = 0;
    if (list == GLES_DRAW_LIST_READS) {
        entries = call->reads;
        count = &call->read_count;
        limit = GLES_DRAW_MAX_READS;
    } else if (list == GLES_DRAW_LIST_WRITES) {
        entries = call->writes;
        count = &call->write_count;
        limit = GLES_DRAW_MAX_WRITES;
    } else {
        return;
    }
    if (*count != 0) {
        const gles_draw_resource& last = entries[*count - 1];
        if (last.resource == resource && last.tracker == tracker && last.access == access) {
            return;
        }
    }
    // Callers add a few entries per bound resource, far below the limit;
    // a full list keeps what it has rather than write past its end.
    if (*count < limit) {
        entries[(*count)++] = gles_draw_resource{resource, tracker, access};
    }
}

// The active queries' counter chunks for this draw: one for the primitive
// queries, one for the occlusion query, each linked to its queries.
int gles_draw_attach_queries(gles_context* context)
{
    gles_draw_path* path = context->draw_path;
    if (path == nullptr) {
        return 1;
    }
    cstate_draw_state& state = path->state;
    gles_query_draw_counters counters{};
    if (gles_query_prepare_draw(context, &counters) != 0) {
        // Nothing stays linked; a draw that drops its counting says so
        // rather than leave a query short of the draw.
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    const gles_query_state& queries = context->queries;
    state.query_bytes[0] = queries.active[GLES_QUERY_XFB_WRITTEN] != nullptr ? 1 : 0;
    state.query_bytes[1] = queries.active[GLES_QUERY_PRIMITIVES_GENERATED] != nullptr ? 1 : 0;
    state.query_bytes[2] = counters.occlusion_gpu != 0 ? 1 : 0;
    state.primitive_slot_address = counters.primitives_gpu;
    state.occlusion_slot_address = counters.occlusion_gpu;
    return 1;
}

int gles_draw_commit(gles_context* context, gles_draw_call* call)
{
    gles_draw_path* path = context->draw_path;
    const gles_draw_ops& ops = gles_draw_ops_current();
    cframe_manager* manager = call->frame_manager;
    cstate_draw_record* record = call->record;
    cstate_draw_state& state = path->state;
    // The draw's writes, reads, barrier and waits in the frame's dependencies.
    int status = ops.add_writes(manager, call->writes, call->write_count);
    if (status == 0) {
        status = ops.add_reads(manager, call->reads, call->read_count);
    }
    const bool barrier = status == 0 && cframe_manager_barrier_requested(manager) != 0;
    if (barrier) {
        status = ops.add_barrier_job(&state, record, call->is_dispatch);
    }
    if (status == 0) {
        status = ops.add_waits(manager, call->waits, call->wait_count);
    }
    // A failed dependency leaves every attachment reset, in its order.
    if (status != 0) {
        for (const uint32_t kind : kResetOrder) {
            cframe_manager_reset_attachment(manager, kind);
        }
    }
    // What the draw's record asks of the frame: capture, the program flag, occlusion.
    const bool capture = gles_transform_feedback_is_active(context) != 0 || state.query_bytes[1] != 0;
    if (capture) {
        record->access_mask |= kAccessCapture;
    }
    if ((context->state.draw_mode_flags & GLES_DRAW_MODE_PROGRAM_FLAG) != 0) {
        record->access_mask |= kAccessProgramFlag;
    }
    if (state.query_bytes[2] != 0) {
        record->access_mask |= kAccessOcclusion;
    }
    cframe_frame* frame = manager != nullptr ? cframe_manager_current_frame(manager) : nullptr;
    if (frame != nullptr && frame->current != nullptr) {
        const cstate_descriptor_builders* builders = cstate_get_descriptor_builders(context);
        frame->current->descriptor_cache = builders != nullptr ? builders->cache : nullptr;
    }
    // A failed dependency abandons the draw.
    if (status != 0) {
        gles_release_texture_refs(&context->textures.buffer_views);
        return Abandon(context, *call, manager, status);
    }
    // The depth and stencil tests the frame can skip, then the job itself.
    cframe_manager_and_depth_trivial(manager, record->depth_trivial);
    cframe_manager_and_stencil_trivial(manager, record->stencil_trivial);
    // The frame's work ring counts the primitives its draws hand the tiler.
    record->work = call->primitive_total;
    status = ops.add_job(manager, record);
    // Joined or not, the frame holds what the draw reads from here on.
    gles_release_texture_refs(&context->textures.buffer_views);
    if (status != 0) {
        return Abandon(context, *call, manager, status);
    }
    // The request is met only by a barrier job the frame took: a job
    // dropped on the way leaves it for the next one.
    if (barrier) {
        cframe_manager_clear_barrier_request(manager);
    }
    cframe_manager_note_draw_flag(manager, record->tile_flag);
    cframe_manager_note_draw_discard(manager, record->frame_bytes[CSTATE_CZ_FRAME_DISCARDED],
                                     record->frame_bytes[CSTATE_CZ_FRAME_UPDATED]);
    if (cframe_manager_flush_after_draw(manager) != 0) {
        // The frame reached its memory bound: its work is pushed out as
        // glFlush does, which keeps every attachment for the draws after.
        // Not as a finishing flush, which would present a window's frame
        // half drawn.
        cframe_manager_set_flush_after_draw(manager, 0);
        gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
        const int flushed = fb != nullptr && fb->frame_manager == manager ? gles_framebuffer_flush(fb, 0) : 0;
        if (flushed != 0) {
            gles_set_internal_error(context, flushed);
            return 0;
        }
    }
    return 1;
}

int gles_draw_geometry_two_pass(gles_geometry_context* geometry)
{
    gles_context* context = geometry->context;
    gles_draw_call* call = geometry->call;
    cstate_draw_state* state = geometry->state;
    gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    if (fb == nullptr || gles_framebuffer_validate(fb, 1) != GL_FRAMEBUFFER_COMPLETE ||
        state->geometry_record == nullptr) {
        return 0;
    }
    auto* record = reinterpret_cast<cstate_geometry_indices*>(state->geometry_record);
    const uint32_t output = record->output_code;
    call->topology = output;
    record->has_layout = geometry->layout_count != nullptr ? 1 : 0;
    record->layout_count = geometry->layout_count != nullptr ? *geometry->layout_count : 0;
    // The vertices each output primitive has room for, per output vertex
    // of the stage: the rendering draw's count below, and the counter
    // patch's, which reaches the GPU's primitives.
    const uint32_t room = geometry->layout_count != nullptr ? *geometry->layout_count
                                                            : 2 * geometry->view->geometry_invocations;
    cstate_setup_geometry_emulation(state, context, &context->draw_path->geometry_emulation, call->instance_count,
                                    call->primitive_total, room,
                                    call->is_indirect != 0 ? call->geometry_indirect_address : 0);
    cstate_job_request pass{};
    pass.kind = CSTATE_JOB_GEOMETRY_PASS;
    pass.groups[0] = 1;
    pass.groups[1] = 1;
    pass.groups[2] = 1;
    pass.app_draw = 1;
    pass.view_count = 1;
    pass.context = context;
    int status = cstate_prepare_draw(state, &pass, call->record);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }
    state->mode = 6;
    gles_state_update_for_primitive(context, call);
    // The rendering draw reads the pass's own indices from their start.
    auto* index = static_cast<cstate_index_record*>(state->slots[CSTATE_INDEX_SLOT].binding);
    if (index != nullptr) {
        index->offset = 0;
    }
    cstate_job_request rendering{};
    rendering.kind = CSTATE_JOB_APPLICATION_DRAW;
    rendering.first = call->index_min;
    rendering.last = call->index_max;
    rendering.topology = output;
    rendering.discard_only = (context->state.enable_bits & GLES_BIT_RASTERIZER_DISCARD) != 0 ? 1 : 0;
    rendering.index_size = 3;
    rendering.restart_mode = 2;
    rendering.indexed = 1;
    rendering.view_count = 0;
    rendering.instance_count = 1;
    rendering.index_count = geometry->view->geometry_max_vertices * room * call->primitive_total;
    rendering.stage_select = call->stage_select;
    rendering.context = context;
    status = cstate_prepare_draw(state, &rendering, call->record);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }
    return 1;
}
