// Compute dispatches go to the context's compute frame as jobs of kind 1;
// memory barriers close the draw framebuffer's frame or mark the compute
// frame so that its next job waits behind a barrier job.
#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"

namespace {

// The limit applies to each axis on its own and is inclusive: 65535 groups pass, 65536 are
// refused.
constexpr GLuint kMaxGroups = 65535;
constexpr uint64_t kDispatchAccess = 1ull << 43;
// Three 32-bit group counts, 3 * 4 = 12 bytes, which the indirect range check requires to fit
// behind the offset.
constexpr uint32_t kDispatchCommandSize = 12;
constexpr GLbitfield kBarrierBits = 0x7FEF;
constexpr GLbitfield kRegionBarrierBits = 0x342C;
// These bits decide whether a barrier that finds no pending draw work goes on to the compute side.
// The by-region set holds only the fetch bit of the two, so there the update bit arrives only
// through GL_ALL_BARRIER_BITS.
constexpr GLbitfield kTextureBarrierBits = GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT;

// A dispatch's start: a fresh draw call and the compute view;
// false after recording that no compute stage is active.
bool Begin(gles_context* context, gles_draw_path* path, gles_compute_view* view)
{
    // The reset empties the call's resource lists, so it has to come before anything is registered
    // on the call or the group counts are stored in it.
    gles_draw_call_reset(&path->call);
    gles_draw_ops_current().current_compute_program_view(context, view);
    if (view->compute == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_COMPUTE_SHADER);
        return false;
    }
    return true;
}

// The compute frame, texture feedback and the program.
bool Prepare(gles_context* context, gles_draw_path* path)
{
    gles_dispatch_record dispatch{};
    if (gles_prepare_compute_frame(context, &dispatch) == 0) {
        return false;
    }
    // Set before the calls below, which all receive this draw call.
    path->call.frame_manager = dispatch.frame_manager;
    cframe_frame* frame = cframe_manager_current_frame(dispatch.frame_manager);
    if (frame != nullptr) {
        path->state.frame = &frame->memory;
    }
    const gles_draw_ops& ops = gles_draw_ops_current();
    // Stops at the first failure: when the feedback check refuses, the program is not prepared.
    return ops.draw_check_texture_feedback(context, &path->call, 1) != 0 &&
           ops.prepare_compute_program(context, &path->call) != 0;
}

// The dispatch's jobs, then its commit.
void Finish(gles_context* context, gles_draw_path* path, const cstate_job_request& request)
{
    path->state.mode = 0;
    // The jobs are built into the call's record. A non-zero status becomes a GL error and the
    // record is not committed.
    const int status = cstate_prepare_draw(&path->state, &request, path->call.record);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return;
    }
    path->call.record->access_mask = kDispatchAccess;
    path->call.is_dispatch = 1;
    gles_draw_commit(context, &path->call);
}

// Handles a barrier with at least one accepted bit. Pending draw work is flushed whatever the bits
// are; without it only the texture bits have an effect, either a context flush or a barrier
// request on the compute frame.
void BarrierBody(gles_context* context, GLbitfield barriers)
{
    // Submits held and merged draws first, so that draws issued before the barrier count in the
    // pending-work test below.
    gles_draw_flush_deferred_cb(context);
    gles_framebuffer* draw = context->framebuffers.draw_framebuffer;
    gles_framebuffer* read = context->framebuffers.read_framebuffer;
    cframe_manager* manager = draw != nullptr ? draw->frame_manager : nullptr;
    if (manager != nullptr && cframe_manager_has_pending_work(manager) != 0) {
        int status = gles_framebuffer_flush(draw, 0);
        // One framebuffer bound for both draw and read is flushed once. If the draw flush fails,
        // the read flush is skipped and the first status is reported.
        if (status == 0 && read != nullptr && read != draw) {
            status = gles_framebuffer_flush(read, 0);
        }
        if (status != 0) {
            gles_set_internal_error(context, status);
        } else {
            gles_clear_barrier_pending(context);
        }
        return;
    }
    if ((barriers & kTextureBarrierBits) == 0) {
        return;
    }
    if (manager != nullptr && context->driver_context->gl.texture_barrier_flushes == 1) {
        gles_flush(context, 0);
        return;
    }
    // Nothing is submitted here; the request stays with the compute frame's manager until its next
    // job.
    cframe_manager_request_barrier(static_cast<cframe_manager*>(context->compute_frame));
}

// The two barrier commands: bits outside the command's set are refused,
// except GL_ALL_BARRIER_BITS, which is taken as it is; 0 asks for nothing.
void Barrier(gles_context* context, GLbitfield barriers, GLbitfield accepted)
{
    // With 0x7FEF accepted, 0x10 is refused; with the by-region 0x342C, so is 0x100.
    // GL_ALL_BARRIER_BITS has bits outside both sets and would fail the mask test without its own
    // check.
    if (barriers != GL_ALL_BARRIER_BITS && (barriers & ~accepted) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BARRIER_BITS);
        return;
    }
    if (barriers != 0) {
        BarrierBody(context, barriers);
    }
}

}  // namespace

void gles_dispatch_compute(gles_context* context, GLuint num_groups_x, GLuint num_groups_y, GLuint num_groups_z)
{
    // The counts are unsigned, so a caller's -1 arrives as 4294967295 and is refused here. The
    // axes are tested in x, y, z order and the first one over the limit names the error.
    if (num_groups_x > kMaxGroups) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WORK_GROUPS_X);
        return;
    }
    if (num_groups_y > kMaxGroups) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WORK_GROUPS_Y);
        return;
    }
    if (num_groups_z > kMaxGroups) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WORK_GROUPS_Z);
        return;
    }
    // An empty dispatch ends before the draw path is created or reset, so no job is recorded.
    if (num_groups_x == 0 || num_groups_y == 0 || num_groups_z == 0) {
        return;
    }
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    gles_compute_view view{};
    if (!Begin(context, path, &view)) {
        return;
    }
    // Stored after Begin, whose reset starts the call afresh, and before Prepare hands the call to
    // the program preparation.
    path->call.groups_x = num_groups_x;
    path->call.groups_y = num_groups_y;
    path->call.groups_z = num_groups_z;
    if (!Prepare(context, path)) {
        return;
    }
    // Written only once Prepare has succeeded, so a refused dispatch leaves the view's counts as
    // they were.
    if (view.group_counts != nullptr) {
        view.group_counts[0] = num_groups_x;
        view.group_counts[1] = num_groups_y;
        view.group_counts[2] = num_groups_z;
    }
    cstate_job_request request{};
    request.kind = CSTATE_JOB_COMPUTE_DISPATCH;
    request.groups[0] = num_groups_x;
    request.groups[1] = num_groups_y;
    request.groups[2] = num_groups_z;
    request.view_count = 1;
    request.context = context;
    Finish(context, path, request);
}

void gles_dispatch_compute_indirect(gles_context* context, GLintptr indirect)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    gles_compute_view view{};
    if (!Begin(context, path, &view)) {
        return;
    }
    gles_context_buffer* buffer = context->buffers.bindings[GLES_BUFFER_DISPATCH_INDIRECT];
    // The 1 makes a negative offset GL_INVALID_VALUE. Past this check the buffer is non-null and
    // the offset is non-negative and a multiple of 4, which the address sum below relies on.
    if (gles_check_indirect_range(context, buffer, indirect, 1, kDispatchCommandSize) == 0) {
        return;
    }
    // The device reads the real counts from the buffer; the work-group
    // built-in takes 1, 1, 1 like the job's own counts.
    path->call.groups_x = 1;
    path->call.groups_y = 1;
    path->call.groups_z = 1;
    // The buffer joins the call's resources after Begin has emptied the lists; if that fails, the
    // compute frame is not touched.
    if (gles_draw_ops_current().buffer_use_in_draw(buffer, &path->call, 1, 0) == 0 || !Prepare(context, path)) {
        return;
    }
    if (view.group_counts != nullptr) {
        view.group_counts[0] = 1;
        view.group_counts[1] = 1;
        view.group_counts[2] = 1;
    }
    cstate_job_request request{};
    request.kind = CSTATE_JOB_COMPUTE_DISPATCH;
    request.groups[0] = 1;
    request.groups[1] = 1;
    request.groups[2] = 1;
    request.indirect = 1;
    request.view_count = 1;
    // The command's offset is added to the buffer's address: 0x20 into a buffer at 0x10000 gives
    // 0x10020.
    request.indirect_address = static_cast<uint64_t>(indirect) + gles_context_buffer_address(buffer);
    request.context = context;
    Finish(context, path, request);
}

// The tests run in a fixed order that decides which error is recorded: sign, alignment, missing
// buffer, range. An offset of -2 is therefore reported as negative, not as misaligned.
int gles_check_indirect_range(gles_context* context, const gles_context_buffer* buffer, int64_t offset,
                              int negative_is_value, uint32_t command_size)
{
    if (offset < 0) {
        if (negative_is_value != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
        } else {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
        }
        return 0;
    }
    if ((offset & 3) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT);
        return 0;
    }
    if (buffer == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_INDIRECT_BUFFER);
        return 0;
    }
    // A buffer without an instance counts as empty, so even offset 0 fails the range test for a
    // non-empty command.
    const uint64_t size = buffer->instance != nullptr ? buffer->size : 0;
    // Comparing the offset with the size first keeps the subtraction from wrapping. For a 12-byte
    // command in a 64-byte buffer, offset 52 leaves 12 and passes, 56 leaves 8 and fails, and 68
    // fails the first comparison.
    if (static_cast<uint64_t>(offset) > size || size - static_cast<uint64_t>(offset) < command_size) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
        return 0;
    }
    return 1;
}

// GL_ALL_BARRIER_BITS is taken as it is; 0 asks for nothing and is no
// error, as only bits outside the set are.
void gles_clear_barrier_pending(gles_context* context)
{
    // The draw path is made on first use, so a barrier can get here before the context has one.
    if (context->draw_path != nullptr) {
        context->draw_path->barrier_pending = 0;
    }
}

void gles_memory_barrier(gles_context* context, GLbitfield barriers)
{
    Barrier(context, barriers, kBarrierBits);
}

void gles_memory_barrier_by_region(gles_context* context, GLbitfield barriers)
{
    Barrier(context, barriers, kRegionBarrierBits);
}
