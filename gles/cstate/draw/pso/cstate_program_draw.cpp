/*
 * Prepares one draw of a program object or pipeline, from the frame check of its caches to the
 * emitted jobs. cstate_prepare_program_draw carves a descriptor block and hangs the Pso, the Dyd
 * and the descriptor table off its Dcd; later steps find the Pso and the table again by following
 * the Dcd. The order matters: changes are tracked before any cached descriptor is used, and the
 * program's dirty marks are cleared only after the last step that reads them. A failure before
 * that point returns with the marks still set, so the next draw builds again.
 */
#include "gles/cstate/draw/pso/cstate_program_draw.h"

#include <atomic>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_emit.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/state/gles_context.h"
#include "umd/utils/secure/securec.h"

namespace {

// 256-byte alignment of the block also puts the Dcd, at offset 256, on a 256-byte boundary.
constexpr uint32_t kBlockAlignmentLog2 = 8;
constexpr uint32_t kTableAlignmentLog2 = 5;
// The bit number of CSTATE_PSO_DIRTY_DSD: 1 << 14 is 0x4000. The two have to change together.
constexpr uint32_t kDirtyDsdBit = 14;

// Descriptor pointer fields hold just the low 32 bits of an address; cstate_desc_follow turns such
// a value back into a pointer, with the Dcd passed alongside.
uint32_t Low32(const void* pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer) & 0xFFFFFFFFu);
}

// The variant slots are untyped and are read here as cpom_variant_entry. A missing entry, or an
// entry without a variant, gives flags of 0; the caller tests the slot itself to tell a missing
// stage from one without flags.
cstate_stage_flags FlagsOf(const void* variant)
{
    const auto* entry = static_cast<const cpom_variant_entry*>(variant);
    return {entry != nullptr && entry->variant != nullptr ? entry->variant->flags : 0};
}

// The pipeline state is rebuilt whole once the cache hands out a fresh
// copy (below), so the per-part steps of the cache have nothing left to
// do.
int NoStep(cstate_draw_state*, const cstate_job_request*, cstate_pso*)
{
    return GLES_STATUS_OK;
}
int NoFixup(cstate_draw_state*, const cstate_job_request*, cstate_pso*, int)
{
    return GLES_STATUS_OK;
}
// The entries are positional: twelve NoStep for rendering_rule to persp_protect, then NoFixup for
// fragment_fixup. With this table cstate_refresh_cached_pso still carves the copy, names it in the
// Dcd and stores a dirty topology, and cstate_build_pso then builds the contents.
const cstate_pso_rebuild_ops kWholeRebuild = {NoStep, NoStep, NoStep, NoStep, NoStep, NoStep, NoStep,
                                              NoStep, NoStep, NoStep, NoStep, NoStep, NoFixup};

// Carves the program draw block and wires it; null without memory.
uint8_t* CarveBlock(cstate_draw_state* state)
{
    // The first draw of a frame takes 600 bytes, whose tail from offset 512 holds the bindless
    // block and the thread storage. Once both pointers are set a draw takes only the first 512
    // bytes.
    const bool shared = state->cached_block_a != nullptr && state->cached_block_b != nullptr;
    const uint32_t size = shared ? CSTATE_PROGRAM_BLOCK_SHARED_BYTES : CSTATE_PROGRAM_BLOCK_BYTES;
    cmem_chunk_list* arena = state->desc_arenas != nullptr ? state->desc_arenas->primary : nullptr;
    auto* block = static_cast<uint8_t*>(cstate_desc_carve(arena, size, kBlockAlignmentLog2));
    if (block == nullptr) {
        return nullptr;
    }
    // Fields that are not stored below must read as zero, not as what the arena memory held
    // before.
    memset_s(block, size, 0, size);
    // The pointers stay in the draw state so that later draws of the frame share this tail. They
    // are set before the Dcd is wired, since the stores below read them in both cases.
    if (!shared) {
        state->cached_block_b = block + CSTATE_PROGRAM_BLOCK_BINDLESS;
        state->cached_block_a = block + CSTATE_PROGRAM_BLOCK_TSD;
    }
    auto* bjd = reinterpret_cast<cstate_bjd*>(block + CSTATE_PROGRAM_BLOCK_BJD);
    auto* dcd = reinterpret_cast<cstate_dcd*>(block + CSTATE_PROGRAM_BLOCK_DCD);
    gles_block_store(*bjd, CSTATE_BJD_JOB_TYPE, CSTATE_JOB_TYPE_BINNING);
    gles_block_store(*bjd, CSTATE_BJD_DCD_PTR, Low32(dcd));
    gles_block_store(*dcd, CSTATE_DCD_RMU_PTR, Low32(block + CSTATE_PROGRAM_BLOCK_RMU));
    gles_block_store(*dcd, CSTATE_DCD_BINDLESS_PTR, Low32(state->cached_block_b));
    gles_block_store(*dcd, CSTATE_DCD_TSD_PTR, Low32(state->cached_block_a));
    state->current_rmu = block + CSTATE_PROGRAM_BLOCK_RMU;
    return block;
}

}  // namespace

// Needs a Dcd that already names its Pso and its descriptor table, because both are recovered from
// its pointer fields; if either comes back null the result is GLES_STATUS_FAILED.
int cstate_bind_extra_fragment_executable(cstate_draw_record* record, cstate_draw_state* state, cstate_dcd* dcd,
                                          const cstate_fragment_variant* executable)
{
    // No variant means there is nothing to bind, which counts as success.
    if (executable == nullptr) {
        return GLES_STATUS_OK;
    }
    auto* table = static_cast<uint8_t*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_DESCR_TBL_PTR)));
    auto* pso = static_cast<cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
    if (table == nullptr || pso == nullptr) {
        return GLES_STATUS_FAILED;
    }
    return cstate_bind_fragment_variant_bindings(record, state, table, pso, executable);
}

int cstate_prepare_program_draw(cstate_draw_state* state, const cstate_job_request* request,
                                cstate_draw_record* record, cstate_program_state* program)
{
    if (state->frame == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // A new frame empties the program's caches; then the stages and dirty
    // bits of this draw.
    cstate_program_state_frame_check(program, state);
    // Stored early because the Pso refresh and the fragment branch further down both decide by
    // this mask.
    state->stage_mask = cstate_request_stage_mask(request, cstate_pipeline_stage_flags(state));
    cstate_update_stage_variants(state);
    state->arena_select = 0;
    cstate_program_track_changes(program, state, request);
    // Arenas the caller handed in stay; the frame's own are taken
    // afresh for every draw, as the frame may have changed.
    if (state->desc_arenas == nullptr ||
        static_cast<const void*>(state->desc_arenas) == static_cast<const void*>(state->frame_arenas)) {
        cstate_bind_frame_arenas(state);
    }
    // Comes after the arenas are bound, as the block is carved from their primary list.
    uint8_t* block = CarveBlock(state);
    if (block == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    auto* bjd = reinterpret_cast<cstate_bjd*>(block + CSTATE_PROGRAM_BLOCK_BJD);
    auto* dcd = reinterpret_cast<cstate_dcd*>(block + CSTATE_PROGRAM_BLOCK_DCD);
    // The draw-call descriptor names the binning and rendering vertex
    // executables.
    const cstate_stage_flags binning = FlagsOf(state->vertex_variants[0]);
    const cstate_stage_flags rendering = FlagsOf(state->vertex_variants[1]);
    // An empty slot is passed as null, not as flags of 0, so the callee can tell an absent
    // executable from one with no flags set.
    int status = cstate_fill_dcd(dcd, state, state->vertex_variants[0] != nullptr ? &binning : nullptr,
                                 state->vertex_variants[1] != nullptr ? &rendering : nullptr);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // A dirty program gets a fresh copy of its Pso, built whole.
    const uint32_t dirty = program->dirty;
    // Has to be read before the refresh, which sets cached_pso itself; afterwards a first draw
    // would look like one with a Pso to reuse.
    const bool had_pso = program->cached_pso != nullptr;
    status = cstate_refresh_cached_pso(program, state, request, dcd, &kWholeRebuild);
    // A clean program with a cached Pso skips the build: the Dcd then points at memory that
    // earlier draws of the frame also use, and it must not be rewritten.
    if (status == GLES_STATUS_OK && (dirty != 0 || !had_pso)) {
        status = cstate_build_pso(record, dcd, state, request);
    }
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // The dynamic state: the cached Dyd, rebuilt when it is dirty.
    status = cstate_refresh_cached_dyd(program, state, request, record, dcd);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // The descriptor table comes from the alternate arena: it is new for
    // every draw.
    state->arena_select = 1;
    auto* table = static_cast<uint8_t*>(
        cstate_desc_carve(state->desc_arenas->alternate, CSTATE_PROGRAM_DESCR_TBL_BYTES, kTableAlignmentLog2));
    if (table == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    memset_s(table, CSTATE_PROGRAM_DESCR_TBL_BYTES, 0, CSTATE_PROGRAM_DESCR_TBL_BYTES);
    // The table has to be in the Dcd before the extra fragment executable is bound, as that step
    // reads its address back from there.
    gles_block_store(*dcd, CSTATE_DCD_DESCR_TBL_PTR, Low32(table));
    status = cstate_build_vertex_fragment_sbds(record, state, table);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // Vertices are read whatever the fragment stage.
    auto* pso = static_cast<cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
    const bool has_fragment = (state->stage_mask & CSTATE_STAGE_BIT_FRAGMENT) != 0;
    status = cstate_bind_vertex_buffers(state, dcd, pso, has_fragment ? 1 : 0);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // Only a draw with a fragment stage binds its fragment executables.
    if (has_fragment) {
        // Whole rebuild, anything dirty, Dsd dirty. For example, dirty = 0x4000 gives 1 for the
        // last two, while 0x2000 gives 1 and then 0.
        const uint8_t flags[3] = {program->rebuild_all, static_cast<uint8_t>(program->dirty != 0 ? 1 : 0),
                                  static_cast<uint8_t>((program->dirty >> kDirtyDsdBit) & 1)};
        status = cstate_program_fragment_steps(state, request, record, dcd, flags);
        if (status != GLES_STATUS_OK) {
            return status;
        }
        status = cstate_alloc_bindless_record(state, dcd);
        if (status != GLES_STATUS_OK) {
            return status;
        }
        const gles_context* context = request->context;
        // Without a context or a blend variant this stays null, and the binding step below returns
        // success without doing anything.
        const auto* variant = static_cast<const cstate_fragment_variant*>(
            context != nullptr ? context->blend_fragment_variant : nullptr);
        status = cstate_bind_extra_fragment_executable(record, state, dcd, variant);
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    // The program's descriptors are built; the next draw rebuilds only what changes.
    program->rebuild_all = 0;
    // Cleared no earlier than here because the fragment steps above still read both marks through
    // the flags array.
    program->dirty = 0;
    // cstate_fill_bjd
    status = cstate_fill_bjd(request, state, bjd, dcd);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    status = cstate_emit_draw_jobs_xfb(state, request, record, bjd, dcd);
    if (status == GLES_STATUS_OK) {
        // Cleared only when the jobs were emitted. After a failure the flag stays set, and the
        // next cstate_program_track_changes marks the whole program dirty again.
        state->program_changed = 0;
    }
    return status;
}
