/*
 * Supplies the table of functions through which the draw path reaches the other layers: the
 * driver's own set, or one registered in its place. Many entries point straight at a function of
 * another layer. The rest adapt a call first: resource lists are converted to the frame manager's
 * entry type, texture preparation is skipped for an unchanged draw, and a job request goes to the
 * builder for its kind. The registered pointer is the one piece of mutable state here, shared by
 * every context and thread in the process.
 */
#include "gles/cstate/draw/gles_draw_ops.h"

#include <atomic>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cstate/draw/jobs/cstate_compute_job.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_geometry_jobs.h"
#include "gles/cstate/draw/jobs/cstate_internal_draw.h"
#include "gles/cstate/draw/jobs/cstate_job_registration.h"
#include "gles/cstate/draw/pso/cstate_program_draw.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/draw/gles_draw_textures.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "umd/utils/secure/securec.h"

namespace {

std::atomic<const gles_draw_ops*> g_registered{nullptr};

// The draw call's resource lists as the frame manager takes them: the
// access kind of an entry is the render-list slot it is used in.
template <int (*Use)(cframe_manager*, const cframe_draw_resource*, uint32_t)>
int UseResources(cframe_manager* manager, const gles_draw_resource* entries, uint32_t count)
{
    // Entries are converted in a fixed stack array, so a list of any length needs no allocation. A
    // count of 150 goes out as 64, 64 and 22.
    constexpr uint32_t kBatch = 64;
    cframe_draw_resource batch[kBatch];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kBatch ? count - done : kBatch;
        for (uint32_t i = 0; i < n; ++i) {
            const gles_draw_resource& entry = entries[done + i];
            // The cast checks nothing at run time: resource must really point at a
            // cobj_surface_instance.
            batch[i] = {static_cast<cobj_surface_instance*>(entry.resource), entry.tracker, entry.access};
        }
        // A failing batch ends the walk with its status. Batches already handed over are not taken
        // back here.
        const int status = Use(manager, batch, n);
        if (status != 0) {
            return status;
        }
        done += n;
    }
    // An empty list still joins the draw to the frame; it names no entry.
    return count == 0 ? Use(manager, nullptr, 0) : 0;
}

int AddWrites(cframe_manager* manager, const gles_draw_resource* entries, uint32_t count)
{
    return UseResources<cframe_manager_add_writes>(manager, entries, count);
}

int AddReads(cframe_manager* manager, const gles_draw_resource* entries, uint32_t count)
{
    return UseResources<cframe_manager_add_reads>(manager, entries, count);
}

// The objects a draw keeps alive begin with the shared reference-counted
// header the frame keeps them by.
int AddWaits(cframe_manager* manager, void* const* objects, uint32_t count)
{
    // The pointer array is reinterpreted in place, so the whole list goes over in one call,
    // without batches.
    return cframe_manager_add_waits(manager, reinterpret_cast<cframe_refcounted* const*>(objects), count);
}

// Entries are matched to the fields of gles_draw_ops by position alone. AddWrites and AddReads
// have the same type, so swapping them would still compile; keep this order in step with the
// struct.
const gles_draw_ops kDriverOps = {
    gles_current_program_view,
    gles_program_check_vertex_stage,
    gles_prepare_draw_program,
    gles_fixed_hook_prepare_program,
    gles_current_compute_program_view,
    gles_prepare_compute_program,
    gles_program_has_tess_or_geometry,
    gles_program_geometry_without_tess,
    gles_builtin_stage_output_size_of,
    gles_builtin_patch_output_size_of,
    gles_builtin_prepare_tess_buffers,
    gles_builtin_prepare_geometry_buffers,
    gles_program_uniform_state_current,
    gles_program_uniforms_next_instance,
    gles_program_uniforms_reset,
    gles_fixed_hook_prepare_draw_texture,
    gles_drawtex_units,
    gles_drawtex_unit_coords,
    gles_bound_vertex_array_name,
    gles_vao_enabled_attribs_have_buffers,
    gles_prepare_indexed_vertex_streams,
    gles_prepare_vertex_streams,
    // Draws skip the preparation while nothing it depends on changed in the
    // frame; dispatches always prepare.
    [](gles_context* c, gles_draw_call* call, int dispatch) {
        // The result is a success flag, not a status: 1 lets the draw go on, 0 makes SubmitDraw
        // stop.
        if (dispatch == 0 && gles_draw_texture_state_changed(c, call) == 0) {
            return 1;
        }
        if (gles_draw_check_texture_feedback(c, call, dispatch) == 0) {
            return 0;
        }
        // Saving comes after the check, so a refused draw does not record its textures as
        // prepared.
        if (dispatch == 0) {
            gles_draw_texture_state_save(c);
        }
        return 1;
    },
    gles_buffer_use_in_draw,
    gles_builtin_prepare_draw,
    [](cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record) {
        // The builder's status is passed on unchanged. A new job kind needs its own branch, or it
        // reaches the final return with no builder called.
        if (request->kind == CSTATE_JOB_APPLICATION_DRAW) {
            return cstate_build_draw_job(state, request, record);
        }
        if (request->kind == CSTATE_JOB_COMPUTE_DISPATCH) {
            return cstate_build_compute_job(state, request, record);
        }
        if (request->kind == CSTATE_JOB_GEOMETRY_PASS) {
            return cstate_build_geometry_pass_jobs(state, request, record);
        }
        if (request->kind == CSTATE_JOB_INTERNAL_DRAW) {
            return cstate_build_internal_draw_job(state, request, record);
        }
        // cstate_prepare_draw hands no other kind over.
        return 0;
    },
    [](cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record) {
        // A request without a context takes the same failure return as a context without program
        // state.
        cstate_program_state* program =
            request->context != nullptr ? cstate_current_program_state(request->context) : nullptr;
        if (program == nullptr) {
            // Only a failed allocation leaves a bound program or pipeline
            // without its cache: glUseProgram makes it, and
            // glUseProgramStages binds no stage without it.
            return GLES_STATUS_NO_MEMORY;
        }
        return cstate_prepare_program_draw(state, request, record, program);
    },
    cstate_add_barrier_job,
    AddWrites,
    AddReads,
    AddWaits,
    cframe_manager_add_job,
    cstate_pipeline_stage_flags,
};

}  // namespace

void gles_draw_ops_register(const gles_draw_ops* ops)
{
    // Only the pointer is stored, so the table must outlive every draw that may still use it. The
    // release order makes fields filled in before this call visible to the acquiring load below.
    g_registered.store(ops, std::memory_order_release);
}

const gles_draw_ops& gles_draw_ops_current(void)
{
    // SubmitDraw and its helpers each fetch the table for themselves, so a set exchanged during a
    // draw could serve only part of it; register between draws.
    const gles_draw_ops* ops = g_registered.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : kDriverOps;
}
