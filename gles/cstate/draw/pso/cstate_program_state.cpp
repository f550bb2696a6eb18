/*
 * Keeps the Pso and Dyd of a program's last draw and decides for each new draw whether they can be
 * reused. The frame check drops copies that live in another frame's memory, change tracking turns
 * counter differences into dirty bits and the rebuild_all flag, and the two refresh functions then
 * reuse or replace the copies and store their addresses in the Dcd. They must run in that order.
 * The refresh functions read the marks but do not clear them; that is left to the caller once its
 * draw has used them.
 */
#include "gles/cstate/draw/pso/cstate_program_state.h"

#include <stdlib.h>

#include <initializer_list>

#include "gles/base/cdbg.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "umd/utils/secure/securec.h"

namespace {

enum : int {
    kOk = 0,
    // Also the result when the draw state has no frame.
    kNoMemory = 2,
};
constexpr uint32_t kAlignmentLog2 = 6;
// NumVp starts at bit 1513 of the Pso: byte 189 begins at bit 189 * 8 = 1512, so the field's
// lowest bit is bit 1 of that byte, and a count of 1 is stored as 1 << 1 = 2.
constexpr uint32_t kNumVpByte = 189;
constexpr uint8_t kOneViewport = 2;  // NumVp = 1 at bit 1513
// Covers every named dirty bit, including topology, which the whole-program mask of stage 6
// (0x1FFF6) leaves out.
constexpr uint32_t kMarkAll = 0x7FFFFFFF;

// What each stage's executable change makes dirty; stage 6 is the whole
// program, and also rebuilds the restart fix-up and the blend descriptors
// so a new program never runs with its predecessor's blend state.
constexpr uint32_t kStageDirty[] = {0, 0xB620, 0x3050, 0x30BA, 0x1126, 0x1C800, 0xFFF2 | 0x4 | 0x10000};

// The counters, by what they cover.
enum : uint32_t {
    kCounterValues = 0,
    kCounterBlend = 1,
    kCounterRaster = 2,
    kCounterDepthStencil = 3,
    kCounterViews = 4,
    kCounterRectangles = 5,
    kCounterVertexInputs = 6,
    kCounterFragment = 7,
    kCounterInterpolation = 8,
    kCounterDiscardCull = 9,
    kCounterTessellation = 10,
};
// The counter comparisons cstate_program_track_changes makes and the bits
// each sets.
struct CounterBits {
    uint32_t counter;
    uint32_t bits;
};
// A new topology touches more than its own field: the Bvsd, Rsd and Isd parts are rebuilt with it.
constexpr uint32_t kTopologyBits = CSTATE_PSO_DIRTY_TOPOLOGY | CSTATE_PSO_DIRTY_BVSD | CSTATE_PSO_DIRTY_RSD |
                                   CSTATE_PSO_DIRTY_ISD;
// The value, rectangle and discard-cull counters are not listed because
// cstate_program_track_changes handles them on their own.
constexpr CounterBits kCounterChecks[] = {
    {kCounterFragment, CSTATE_PSO_DIRTY_FSD},
    {kCounterViews, CSTATE_PSO_DIRTY_BVSD},
    {kCounterDepthStencil, CSTATE_PSO_DIRTY_FSD | CSTATE_PSO_DIRTY_DSD},
    {kCounterRaster, CSTATE_PSO_DIRTY_RSD},
    {kCounterBlend, CSTATE_PSO_DIRTY_FSD | CSTATE_PSO_DIRTY_DSD | CSTATE_PSO_DIRTY_ISD | CSTATE_PSO_DIRTY_BLEND},
    {kCounterInterpolation, CSTATE_PSO_DIRTY_ISD},
    {kCounterVertexInputs, CSTATE_PSO_DIRTY_VERTEX_INPUTS},
    {kCounterTessellation, CSTATE_PSO_DIRTY_TESSELLATION},
};

// The pointer is writable on purpose: change tracking advances some counters itself.
uint32_t* Counters(gles_context* context)
{
    return context->state.counters;
}

cmem_chunk_list* Alternate(const cstate_draw_state* state)
{
    return state->desc_arenas != nullptr ? state->desc_arenas->alternate : nullptr;
}

// The key is the first two words of the frame object. Without a frame it is {0, 0}, the same value
// that stands for a program that has not drawn yet.
void FrameKey(const cstate_draw_state* state, uint32_t out[2])
{
    out[0] = 0;
    out[1] = 0;
    if (state->frame != nullptr) {
        memcpy_s(out, 2 * sizeof(uint32_t), state->frame, 2 * sizeof(uint32_t));
    }
}

int Run(int (*step)(cstate_draw_state*, const cstate_job_request*, cstate_pso*), cstate_draw_state* state,
        const cstate_job_request* request, cstate_pso* pso)
{
    return step(state, request, pso);
}

}  // namespace

// calloc leaves the cached pointers null and the frame key {0, 0}, and marking everything makes
// the first draw build both descriptors. The caller owns the result and releases it with
// cstate_program_state_free.
cstate_program_state* cstate_program_state_create(gles_context* context)
{
    auto* state = static_cast<cstate_program_state*>(calloc(1, sizeof(cstate_program_state)));
    if (state != nullptr) {
        state->context = context;
        cstate_program_state_mark_all(state);
    }
    return state;
}

void cstate_program_state_attach(gles_context* context, gles_program_object* program)
{
    if (program == nullptr) {
        return;
    }
    // A reference into the context, so a state created below is stored there. The context has one
    // such cache for whichever program is current; the program argument is only tested for null.
    cstate_program_state*& cache = context->programs.draw_cache;
    if (cache == nullptr) {
        cache = cstate_program_state_create(context);
        if (cache == nullptr) {
            return;
        }
    }
    // The cache describes the context's current program: a new one starts
    // as a program's first draw does, with nothing cached.
    cache->cached_pso = nullptr;
    cache->cached_dyd = nullptr;
    // A zero key makes the next frame check adopt the current frame as a first draw does.
    cache->frame_key[0] = 0;
    cache->frame_key[1] = 0;
    cstate_program_state_mark_all(cache);
}

void cstate_program_state_free(cstate_program_state* state)
{
    // Only the bookkeeping is freed. The cached Pso and Dyd are carved from frame memory and do
    // not belong to this object.
    free(state);
}

void cstate_program_state_mark_all(cstate_program_state* state)
{
    state->rebuild_all = 1;
    state->dirty = kMarkAll;
}

void cstate_mark_stage_dirty(cstate_program_state* state, uint32_t stage)
{
    // A null state or a stage above 6 is ignored, and stage 0 adds no bits. Stage 5, for example,
    // adds 0x1C800, which is Blend, Isd, Dsd and Fsd. Bits accumulate until the draw clears them.
    if (state != nullptr && stage < sizeof(kStageDirty) / sizeof(kStageDirty[0])) {
        state->dirty |= kStageDirty[stage];
    }
}

cstate_program_state* cstate_current_program_state(gles_context* context)
{
    const gles_program_context_state& programs = context->programs;
    // A current program wins over a bound pipeline even when its cache could not be allocated; the
    // result is then null, not the pipeline's state.
    if (programs.current.program != nullptr) {
        return programs.draw_cache;
    }
    const gles_program_pipeline* pipeline = programs.bound_pipeline;
    return pipeline != nullptr ? pipeline->stage_tracker : nullptr;
}

// Two keys are compared because the draw state and the program can each be behind on their own. If
// P draws into frame 1, Q into frame 2 and P into frame 1 again, only the draw state's key
// differs; if P's second draw goes into frame 2 instead, only P's key differs.
void cstate_program_state_frame_check(cstate_program_state* program, cstate_draw_state* state)
{
    uint32_t key[2];
    FrameKey(state, key);
    // The draw state's cached blocks were carved from the frame of the
    // context's last draw, which may be another framebuffer's: a program
    // that last drew into this frame must not reuse them.
    uint64_t whole = 0;
    // The draw state keeps the same two words as one 64-bit value, so the key is copied into that
    // shape for comparing.
    memcpy_s(&whole, sizeof(whole), key, sizeof(key));
    if (state->frame_key != whole) {
        state->frame_key = whole;
        cstate_draw_state_new_frame(state);
    }
    // First draw: nothing is cached and everything is already marked, by creation or by attaching,
    // so only the key has to be taken over.
    if (program->frame_key[0] == 0 && program->frame_key[1] == 0) {
        program->frame_key[0] = key[0];
        program->frame_key[1] = key[1];
        cstate_draw_state_new_frame(state);
    } else if (program->frame_key[0] != key[0] || program->frame_key[1] != key[1]) {
        // The cached copies live in the old frame's memory.
        program->frame_key[0] = key[0];
        program->frame_key[1] = key[1];
        cstate_draw_state_new_frame(state);
        // With the copies gone, both descriptors have to be built again in full.
        cstate_program_state_mark_all(program);
        program->cached_pso = nullptr;
        program->cached_dyd = nullptr;
    }
}

// Every counter is compared with the value this program last saw, so one change is noticed once by
// each program state. The early blocks advance counters that the later table check compares, so
// their order must stay.
void cstate_program_track_changes(cstate_program_state* program, cstate_draw_state* state,
                                  const cstate_job_request* request)
{
    uint32_t* counters = Counters(program->context);
    uint32_t* seen = program->seen_counters;
    if (state->program_changed != 0) {
        cstate_mark_stage_dirty(program, CSTATE_STAGE_DIRTY_ALL);
    }
    for (uint32_t c : {kCounterRectangles, kCounterDiscardCull}) {
        if (counters[c] != seen[c]) {
            program->dirty |= CSTATE_PSO_DIRTY_RENDERING_RULE;
            // Passes the change on through the blend counter. With a cached Pso the table check
            // below then adds 0x1C800 to the rendering-rule bit 0x2, giving 0x1C802, and sets
            // rebuild_all.
            ++counters[kCounterBlend];
            seen[c] = counters[c];
        }
    }
    // Another fragment variant is reported as a change of five counters rather than as bits, so
    // other program states of the context notice it too. For a cached Pso these add up to 0x1E800:
    // Blend, Isd, Dsd, Rsd and Fsd.
    if (state->fragment_variant != state->fragment_variant_previous) {
        for (uint32_t c : {kCounterFragment, kCounterDepthStencil, kCounterInterpolation, kCounterBlend,
                           kCounterRaster}) {
            ++counters[c];
        }
        state->fragment_variant_previous = state->fragment_variant;
    }
    // Restart and topology come with the request and have no counter, so they are compared with
    // what the cached Pso holds.
    if (program->cached_pso != nullptr) {
        const auto* cached = reinterpret_cast<const cstate_pso*>(program->cached_pso);
        // Any non-zero restart mode counts as 1, to match the enable field it is compared with.
        if ((request->restart_mode != 0 ? 1u : 0u) != gles_block_load(*cached, CSTATE_PSO_PRIM_RESTART_ENABLE)) {
            program->dirty |= CSTATE_PSO_DIRTY_PRIM_RESTART;
        }
        if (cstate_topology_for_draw(state, request) != gles_block_load(*cached, CSTATE_PSO_TOPOLOGY)) {
            program->dirty |= kTopologyBits;
        }
        for (const CounterBits& check : kCounterChecks) {
            if (counters[check.counter] != seen[check.counter]) {
                program->dirty |= check.bits;
                if (check.counter == kCounterBlend) {
                    // A blend change reaches the Dyd as well, which is rebuilt only under this
                    // flag.
                    program->rebuild_all = 1;
                }
                seen[check.counter] = counters[check.counter];
            }
        }
    } else {
        // Without a cached Pso everything is built anyway, so the current counters are simply
        // taken as seen; otherwise the next draw would rebuild for changes already included.
        memcpy_s(seen, sizeof(program->seen_counters), counters, sizeof(program->seen_counters));
    }
    // Sets no Pso bits: when only this counter moved, the draw reuses its Pso and gets a new Dyd.
    if (counters[kCounterValues] != seen[kCounterValues]) {
        program->rebuild_all = 1;
        seen[kCounterValues] = counters[kCounterValues];
    }
}

int cstate_refresh_cached_pso(cstate_program_state* program, cstate_draw_state* state,
                              const cstate_job_request* request, cstate_dcd* dcd, const cstate_pso_rebuild_ops* ops)
{
    if (state->frame == nullptr) {
        return kNoMemory;
    }
    if (program->dirty == 0 && program->cached_pso != nullptr) {
        gles_block_store(*dcd, CSTATE_DCD_PSO_PTR, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(program->cached_pso)));
        return kOk;
    }
    // A dirty draw always writes a new copy: jobs of earlier draws keep
    // theirs.
    auto* bytes = static_cast<uint8_t*>(cstate_desc_carve(Alternate(state), CSTATE_PROGRAM_PSO_BYTES, kAlignmentLog2));
    if (bytes == nullptr) {
        return kNoMemory;
    }
    // Starting from the previous copy carries over the parts that are not dirty, so the steps
    // below only need to rewrite the others.
    if (program->cached_pso != nullptr) {
        memcpy_s(bytes, CSTATE_PROGRAM_PSO_BYTES, program->cached_pso, CSTATE_PROGRAM_PSO_BYTES);
    } else {
        memset_s(bytes, CSTATE_PROGRAM_PSO_BYTES, 0, CSTATE_PROGRAM_PSO_BYTES);
        bytes[kNumVpByte] = kOneViewport;
    }
    // Replaced before the steps run. If one fails, the dirty bits remain, and the next call makes
    // another copy and runs the steps again.
    program->cached_pso = bytes;
    gles_block_store(*dcd, CSTATE_DCD_PSO_PTR, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes)));
    const uint32_t dirty = program->dirty;
    // Reached only when there was no cached Pso but nothing was marked; the caller then gets the
    // zeroed copy with one viewport.
    if (dirty == 0) {
        return kOk;
    }
    auto* pso = reinterpret_cast<cstate_pso*>(bytes);
    if ((dirty & CSTATE_PSO_DIRTY_TOPOLOGY) != 0) {
        gles_block_store(*pso, CSTATE_PSO_TOPOLOGY, cstate_topology_for_draw(state, request));
    }
    const bool fragment = (state->stage_mask & CSTATE_STAGE_BIT_FRAGMENT) != 0;
    struct Step {
        uint32_t bits;
        bool needs_fragment;
        int (*run)(cstate_draw_state*, const cstate_job_request*, cstate_pso*);
    };
    // Steps run from top to bottom, and the last five apply only to draws with a fragment stage.
    // Either of the two tessellation bits, 0x10 or 0x80, triggers the one tessellation step.
    const Step steps[] = {
        {CSTATE_PSO_DIRTY_RENDERING_RULE, false, ops->rendering_rule},
        {CSTATE_PSO_DIRTY_VSD, false, ops->vsd},
        {CSTATE_PSO_DIRTY_BVSD, false, ops->bvsd},
        {CSTATE_PSO_DIRTY_TCSD, false, ops->tcsd},
        {CSTATE_PSO_DIRTY_TESS_STAGES | CSTATE_PSO_DIRTY_TESSELLATION, false, ops->tessellation},
        {CSTATE_PSO_DIRTY_VERTEX_INPUTS, false, ops->vertex_inputs},
        {CSTATE_PSO_DIRTY_FSD, true, ops->fsd},
        {CSTATE_PSO_DIRTY_ISD, true, ops->isd},
        {CSTATE_PSO_DIRTY_DSD, true, ops->dsd},
        {CSTATE_PSO_DIRTY_BLEND, true, ops->blend},
        {CSTATE_PSO_DIRTY_RSD, true, ops->rsd},
    };
    // With dirty = 0x4800 and a fragment stage, for example, fsd runs and then dsd; without a
    // fragment stage neither does.
    for (const Step& step : steps) {
        if ((dirty & step.bits) == 0 || (step.needs_fragment && !fragment)) {
            continue;
        }
        const int status = Run(step.run, state, request, pso);
        if (status != kOk) {
            return status;
        }
    }
    // Not tied to a dirty bit: it runs for each new copy of a draw with a fragment stage.
    if (fragment) {
        const int status = Run(ops->persp_protect, state, request, pso);
        if (status != kOk) {
            return status;
        }
    }
    // Runs last and even without a fragment stage. The restart bit has no step of its own in the
    // table and takes effect only through this argument.
    return ops->fragment_fixup(state, request, pso, (dirty & CSTATE_PSO_DIRTY_PRIM_RESTART) != 0 ? 1 : 0);
}

int cstate_refresh_cached_dyd(cstate_program_state* program, cstate_draw_state* state,
                              const cstate_job_request* request, cstate_draw_record* record, cstate_dcd* dcd)
{
    if (state->frame == nullptr) {
        return kNoMemory;
    }
    // A new Dyd is carved instead of overwriting the old one, which earlier draws of the frame may
    // still point to. rebuild_all stays set here, because the caller's fragment steps read it
    // afterwards.
    if (program->rebuild_all != 0 || program->cached_dyd == nullptr) {
        auto* dyd = static_cast<uint8_t*>(cstate_desc_carve(Alternate(state), CSTATE_PROGRAM_DYD_BYTES, kAlignmentLog2));
        if (dyd == nullptr) {
            return kNoMemory;
        }
        memset_s(dyd, CSTATE_PROGRAM_DYD_BYTES, 0, CSTATE_PROGRAM_DYD_BYTES);
        program->cached_dyd = dyd;
        if (program->rebuild_all != 0) {
            cstate_build_dyd(state, request, record, dyd);
        }
    }
    // Stored for a reused Dyd too, since each draw has its own Dcd, which starts out zeroed.
    gles_block_store(*dcd, CSTATE_DCD_DYD_PTR, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(program->cached_dyd)));
    return kOk;
}
