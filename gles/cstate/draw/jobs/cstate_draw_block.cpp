#include "gles/cstate/draw/jobs/cstate_draw_block.h"

#include <atomic>
#include <iterator>
#include <new>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/jobs/cstate_builtin_copies.h"
#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_emit.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/jobs/cstate_internal_draw.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/draw/pso/cstate_xfb_account.h"
#include "gles/cstate/state/gles_context.h"
#include "umd/utils/core/layout.h"

namespace {

constexpr uint32_t kApiEs1 = 0;
constexpr uint32_t kStageSlotFragment = 5;
constexpr uint32_t kQueryPrimitivesWritten = 0;
constexpr uint32_t kQueryPrimitivesGenerated = 1;

uint32_t Low32(const void* pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

cmem_chunk_list* DescriptorArena(const cstate_draw_state* state)
{
    if (state->desc_arenas == nullptr) {
        return nullptr;
    }
    return state->arena_select != 0 ? state->desc_arenas->alternate : state->desc_arenas->primary;
}

const cpom_variant_entry* Variant(const void* slot)
{
    return static_cast<const cpom_variant_entry*>(slot);
}

cstate_stage_flags FlagsOf(const void* slot)
{
    const cpom_variant_entry* entry = Variant(slot);
    return {entry != nullptr && entry->variant != nullptr ? entry->variant->flags : 0};
}

// A hole of a neighbouring layer the draw cannot go past: logged once per
// kind, status 3.
int Refused(std::atomic<bool>* logged, const char* what)
{
    if (!logged->exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "application draw: %s", what);
    }
    return GLES_STATUS_FAILED;
}

// The blend inputs of the draw: the program's part from its record, the
// draw state's targets.
cstate_blend_draw BlendDraw(const cstate_draw_state* state, const cstate_job_request* request)
{
    cstate_blend_draw draw = state->draw_program->blend;
    draw.target_count = state->target_count;
    draw.target_mask = state->target_mask;
    memcpy(draw.blend_targets, state->blend_targets, sizeof(draw.blend_targets));
    draw.api = state->api;
    draw.context = request->context;
    return draw;
}

cstate_blend_descriptors BlendBlocks(cstate_pso* pso)
{
    return {pso, cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE),
            cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE),
            cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE)};
}

// 3 when a target of the draw blends in a blend shader while the program
// names no linkage of its fragment stage (its fragment stage has no
// variant with jump slots), else 0: nothing would jump to the shader.
int RefuseUnlinkedBlendShaders(const cstate_draw_state* state, const cstate_job_request* request,
                               const cstate_pso* pso)
{
    if (state->draw_program == nullptr || state->draw_program->blend_link != nullptr) {
        return 0;
    }
    // Most draws blend in no shader at all: they pay no more than this.
    bool any_shader = false;
    for (uint32_t t = 0; t < state->target_count && t < CSTATE_BLEND_TARGETS; ++t) {
        any_shader = any_shader || (state->blend_targets[t] != nullptr && state->blend_targets[t]->shader != nullptr);
    }
    if (!any_shader) {
        return 0;
    }
    const cstate_blend_draw draw = BlendDraw(state, request);
    if (cstate_blend_shader_targets(&draw, pso) == 0) {
        return 0;
    }
    static std::atomic<bool> logged{false};
    return Refused(&logged, "a blend shader without fragment-stage linkage");
}

// The blend linkage of the draw's fragment stage: 0 with the variant it
// chooses (none: keep the bound one), or 3 when a target blends in a
// shader that no variant jumps to (the refusal above, or a linkage that
// finds no variant with the jump slots).  Once a variant is chosen, the
// start values go into the fragment stage's uniform storage.
int LinkBlendShaders(cstate_draw_state* state, const cstate_job_request* request, cstate_pso* pso,
                     const cstate_fragment_variant** variant)
{
    *variant = nullptr;
    const cstate_draw_program* program = state->draw_program;
    if (program == nullptr) {
        return 0;
    }
    cstate_blend_link* link = program->blend_link;
    if (link == nullptr) {
        return RefuseUnlinkedBlendShaders(state, request, pso);
    }
    cstate_blend_draw draw = BlendDraw(state, request);
    const cstate_blend_descriptors blocks = BlendBlocks(pso);
    const uint32_t taking_part = cstate_blend_shader_targets(&draw, pso);
    link->frame_manager_word = request->frame_manager_word;
    *variant = cstate_link_blend_shaders(&draw, link, &blocks);
    if (*variant == nullptr) {
        if (taking_part == 0) {
            return 0;
        }
        static std::atomic<bool> logged{false};
        return Refused(&logged, "a blend shader without a fragment variant that jumps to it");
    }
    if (link->store_start_values != nullptr) {
        link->store_start_values(link->user, link->start_values, sizeof(link->start_values));
    }
    return 0;
}

}  // namespace

int cstate_bind_fragment_variant_bindings(cstate_draw_record* record, cstate_draw_state* state, uint8_t* table,
                                          cstate_pso* pso, const cstate_fragment_variant* variant)
{
    // The draw state keeps the key's variant as the bound one, so the next
    // draw sees no change of variant; only this draw's bindings are built
    // for the variant with the jump slots.
    void* bound = state->fragment_variant;
    if (variant->entry != nullptr) {
        state->fragment_variant = const_cast<cpom_variant_entry*>(variant->entry);
    }
    const int status = cstate_build_graphics_sbds(record, state, table, kStageSlotFragment);
    state->fragment_variant = bound;
    if (status == 0) {
        gles_block_store(*cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE), CSTATE_FSD_IB_COUNT, 0);
    }
    return status;
}

namespace {

// The rendering draw of a geometry pass draws the vertices the pass wrote:
// their count lies where the pass's builtins step left it, and a GPU copy
// puts it into the job before the job runs.  Nothing keeps a pending patch
// of that count, so the copy is the one form; a pass that left no count
// (three-pass mode) gives its rendering draw nothing to draw from (2).
int GeometryVertexCount(cstate_draw_state* state, cstate_draw_record* record, cstate_bjd* bjd)
{
    constexpr uint32_t kCountByte = CSTATE_BJD_VERTEX_COUNT.first / 8;
    static_assert(CSTATE_BJD_VERTEX_COUNT.first % 8 == 0 && CSTATE_BJD_VERTEX_COUNT.width == 32);
    const uint64_t vertex_count = reinterpret_cast<uintptr_t>(bjd->bytes + kCountByte);
    // Three passes: the count their last pass writes is patched into this
    // job once the passes have run (the copy follows them in the record).
    // The patch is this draw's alone.
    cstate_geometry_patch& patch = state->geometry_pending_patch;
    if (patch.source != 0) {
        patch.destination = vertex_count;
        const int status = cstate_add_dma_copy(record, state, patch.source, patch.destination, sizeof(uint32_t), 0);
        patch = {};
        return status;
    }
    const uint64_t count = state->geometry_builtins_address;
    if (count == 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    return cstate_add_dma_copy(record, state, count, vertex_count, sizeof(uint32_t), 0);
}

// The fixed-function fragment stage's bindings go into the draw's own
// descriptor table, and every binding group is built again after them.
struct FixedFragmentResources {
    cstate_draw_record* record;
    cstate_draw_state* state;
    uint8_t* table;
};

int BuildFixedFragmentResources(void* user)
{
    auto* resources = static_cast<FixedFragmentResources*>(user);
    const int status =
        cstate_build_graphics_sbds(resources->record, resources->state, resources->table, kStageSlotFragment);
    for (uint16_t& mask : resources->state->group_dirty) {
        mask = CSTATE_GROUP_ALL;
    }
    return status;
}

// An OpenGL ES 1.1 draw links target 0 to its fixed-function fragment
// stage: the program layer hands the stage's part over with the draw's
// program record, the draw supplies its targets and descriptors.
int FixedFunctionBlend(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                       cstate_pso* pso, uint8_t* table)
{
    const cstate_draw_program* program = state->draw_program;
    if (program->fixed_blend == nullptr) {
        static std::atomic<bool> logged{false};
        return Refused(&logged, "no fixed-function blend record");
    }
    cstate_fixed_blend fixed = *program->fixed_blend;
    FixedFragmentResources resources{record, state, table};
    fixed.build_resources = BuildFixedFragmentResources;
    fixed.user = &resources;
    // Target 0's blend state shades per sample when its target does.
    const int32_t samples = state->targets[0].samples > 0 ? state->targets[0].samples : 0;
    fixed.blend_samples = state->blend_targets[0] != nullptr ? static_cast<uint32_t>(samples) : 0;
    fixed.target_samples = static_cast<uint32_t>(samples);
    // The interpolation entries are edited in a copy: the descriptor's own
    // words need not be aligned for the set-up's word array, and the
    // count field can name more entries than the descriptor holds.
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    uint32_t entries[1u << CSTATE_ISD_NUM_NORMAL_ATTR.width] = {};
    for (uint32_t i = 0; i < CSTATE_ISD_NAD_COUNT; ++i) {
        memcpy(&entries[i], isd->bytes + (CSTATE_ISD_NAD_FIRST_BIT + CSTATE_ISD_NAD_BITS * i) / 8, sizeof(uint32_t));
    }
    fixed.normal_attributes = entries;
    fixed.normal_attribute_count = static_cast<uint32_t>(std::size(entries));
    cstate_blend_draw draw = BlendDraw(state, request);
    const cstate_blend_descriptors blocks = BlendBlocks(pso);
    const int status = cstate_setup_fixed_function_blend(&draw, &fixed, &blocks);
    for (uint32_t i = 0; i < CSTATE_ISD_NAD_COUNT; ++i) {
        memcpy(isd->bytes + (CSTATE_ISD_NAD_FIRST_BIT + CSTATE_ISD_NAD_BITS * i) / 8, &entries[i], sizeof(uint32_t));
    }
    return status;
}

// The fragment side of the block once the Pso is built.
int FragmentSteps(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record,
                  cstate_dcd* dcd, cstate_pso* pso, uint8_t* table)
{
    cstate_decide_coarse_z(state, record, dcd, request);
    cstate_drop_depth_for_colour_only_fb(dcd, request);
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    if (request->context != nullptr && state->api == kApiEs1) {
        const int status = FixedFunctionBlend(state, request, record, pso, table);
        if (status != 0) {
            return status;
        }
    } else {
        const cstate_fragment_variant* variant = nullptr;
        int status = LinkBlendShaders(state, request, pso, &variant);
        if (status == 0 && variant != nullptr) {
            status = cstate_bind_fragment_variant_bindings(record, state, table, pso, variant);
        }
        if (status != 0) {
            return status;
        }
    }
    cstate_settle_sample_shading(state, pso);
    cstate_update_slot_kinds(isd);
    return cstate_alloc_bindless_record(state, dcd);
}

}  // namespace

cframe_frame* cstate_frame_of(void* frame)
{
    if (frame == nullptr) {
        return nullptr;
    }
    return CONTAINER_OF(static_cast<decltype(cframe_frame::memory)*>(frame), cframe_frame, memory);
}

void cstate_bind_frame_arenas(cstate_draw_state* state)
{
    if (state->frame == nullptr) {
        return;
    }
    cframe_frame* frame = cstate_frame_of(state->frame);
    static_assert(sizeof(state->frame_arenas) >= sizeof(cstate_desc_arenas));
    static_assert(alignof(cstate_desc_arenas) <= alignof(void*));
    state->desc_arenas = new (state->frame_arenas)
        cstate_desc_arenas{frame->arenas.uses[CSTATE_FRAME_USE_PRIMARY].list,
                           frame->arenas.uses[CSTATE_FRAME_USE_ALTERNATE].list,
                           frame->arenas.uses[CSTATE_FRAME_USE_SPARE].list,
                           frame->arenas.uses[CSTATE_FRAME_USE_COUNTING].list};
}

uint8_t* cstate_alloc_draw_block(cstate_draw_state* state)
{
    auto* block =
        static_cast<uint8_t*>(cstate_desc_carve(DescriptorArena(state), CSTATE_DRAW_BLOCK_BYTES, CSTATE_DRAW_BLOCK_ALIGN_LOG2));
    if (block == nullptr) {
        return nullptr;
    }
    memset(block, 0, CSTATE_DRAW_BLOCK_BYTES);
    auto* bjd = reinterpret_cast<cstate_bjd*>(block + CSTATE_BLOCK_BJD);
    auto* dcd = reinterpret_cast<cstate_dcd*>(block + CSTATE_BLOCK_DCD);
    gles_block_store(*bjd, CSTATE_BJD_JOB_TYPE, CSTATE_JOB_TYPE_BINNING);
    gles_block_store(*bjd, CSTATE_BJD_DCD_PTR, Low32(dcd));
    gles_block_store(*dcd, CSTATE_DCD_PSO_PTR, Low32(block + CSTATE_BLOCK_PSO));
    gles_block_store(*dcd, CSTATE_DCD_DYD_PTR, Low32(block + CSTATE_BLOCK_DYD));
    gles_block_store(*dcd, CSTATE_DCD_DESCR_TBL_PTR, Low32(block + CSTATE_BLOCK_DESCR_TBL));
    gles_block_store(*dcd, CSTATE_DCD_RMU_PTR, Low32(block + CSTATE_BLOCK_RMU));
    gles_block_store(*dcd, CSTATE_DCD_BINDLESS_PTR, Low32(block + CSTATE_BLOCK_BINDLESS));
    gles_block_store(*dcd, CSTATE_DCD_TSD_PTR, Low32(block + CSTATE_BLOCK_TSD));
    return block;
}

int cstate_alloc_bindless_record(cstate_draw_state* state, cstate_dcd* target)
{
    if (state->bindless == 0) {
        return 0;
    }
    auto* record = static_cast<uint8_t*>(
        cstate_desc_carve(DescriptorArena(state), CSTATE_BINDLESS_RECORD_BYTES, CSTATE_BINDLESS_RECORD_ALIGN_LOG2));
    if (record == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset(record, 0, CSTATE_BINDLESS_RECORD_BYTES);
    memcpy(record, state->bindless_set_base, sizeof(state->bindless_set_base));
    gles_block_store(*target, CSTATE_DCD_BINDLESS_PTR, Low32(record));
    return 0;
}

int cstate_alloc_job_descriptor(cmem_chunk_list* list, void** out)
{
    *out = list != nullptr ? cstate_desc_carve(list, CSTATE_JOB_DESCRIPTOR_BYTES, CSTATE_JOB_DESCRIPTOR_ALIGN_LOG2)
                           : nullptr;
    if (*out == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset(*out, 0, CSTATE_JOB_DESCRIPTOR_BYTES);
    return 0;
}

int cstate_build_draw_job(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record)
{
    // This draw's resources come from the primary arenas.
    state->arena_select = 0;
    cstate_bind_frame_arenas(state);
    // cstate_alloc_draw_block
    uint8_t* block = cstate_alloc_draw_block(state);
    if (block == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    auto* bjd = reinterpret_cast<cstate_bjd*>(block + CSTATE_BLOCK_BJD);
    auto* dcd = reinterpret_cast<cstate_dcd*>(block + CSTATE_BLOCK_DCD);
    auto* pso = reinterpret_cast<cstate_pso*>(block + CSTATE_BLOCK_PSO);
    uint8_t* table = block + CSTATE_BLOCK_DESCR_TBL;
    // cstate_fill_dcd, with the binning and rendering vertex variants.
    const cstate_stage_flags binning = FlagsOf(state->vertex_variants[0]);
    const cstate_stage_flags rendering = FlagsOf(state->vertex_variants[1]);
    int status = cstate_fill_dcd(dcd, state, state->vertex_variants[0] != nullptr ? &binning : nullptr,
                                 state->vertex_variants[1] != nullptr ? &rendering : nullptr);
    if (status != 0) {
        return status;
    }
    // cstate_build_pso
    status = cstate_build_pso(record, dcd, state, request);
    if (status != 0) {
        return status;
    }
    // cstate_build_dyd
    cstate_build_dyd(state, request, record, block + CSTATE_BLOCK_DYD);
    // cstate_build_vertex_fragment_sbds
    status = cstate_build_vertex_fragment_sbds(record, state, table);
    if (status != 0) {
        return status;
    }
    // Vertices are read whatever the fragment stage.
    const bool has_fragment = (state->stage_mask & CSTATE_STAGE_BIT_FRAGMENT) != 0;
    status = cstate_bind_vertex_buffers(state, dcd, pso, has_fragment ? 1 : 0);
    if (status != 0) {
        return status;
    }
    // FragmentSteps
    if (has_fragment) {
        status = FragmentSteps(state, request, record, dcd, pso, table);
        if (status != 0) {
            return status;
        }
    }
    // A geometry rendering pass takes its vertex count from the geometry pass.
    if (state->mode == CSTATE_MODE_GEOMETRY_RENDERING) {
        status = GeometryVertexCount(state, record, bjd);
        if (status != 0) {
            return status;
        }
    }
    // cstate_fill_bjd
    status = cstate_fill_bjd(request, state, bjd, dcd);
    if (status != 0) {
        return status;
    }
    // Transform feedback with a primitive query queues its built-in jobs.
    const bool capture = state->xfb_was_active != 0;
    if (capture &&
        (state->query_bytes[kQueryPrimitivesWritten] != 0 || state->query_bytes[kQueryPrimitivesGenerated] != 0)) {
        status = cstate_queue_xfb_builtins(state, record, bjd);
        if (status != 0) {
            return status;
        }
    }
    // cstate_emit_draw_jobs
    status = cstate_emit_draw_jobs(state, request, record, bjd, dcd);
    if (status == 0 && capture) {
        return cstate_account_xfb(state, request, record, bjd);
    }
    return status;
}

int cstate_program_fragment_steps(cstate_draw_state* state, const cstate_job_request* request,
                                  cstate_draw_record* record, cstate_dcd* dcd, const uint8_t flags[3])
{
    auto* pso = static_cast<cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
    // A reused Pso is linked no more, but its targets may still blend in
    // shaders nothing jumps to.
    if (flags[1] == 0 && pso != nullptr) {
        const int status = RefuseUnlinkedBlendShaders(state, request, pso);
        if (status != 0) {
            return status;
        }
    }
    if (flags[1] != 0) {
        auto* dyd = static_cast<uint8_t*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_DYD_PTR)));
        if (pso != nullptr) {
            const cstate_fragment_variant* variant = nullptr;
            const int status = LinkBlendShaders(state, request, pso, &variant);
            if (status != 0) {
                return status;
            }
            if (request->context != nullptr) {
                request->context->blend_fragment_variant = variant;
            }
            cstate_settle_sample_shading(state, pso);
            auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
            if (gles_block_load(*isd, CSTATE_ISD_SAMPLE_SHADING) != 0) {
                if (dyd != nullptr) {
                    cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_VALUE, CSTATE_VRS_DEFAULT_RATE);
                    cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE, 0);
                    cstate_field_store(dyd, CSTATE_DYD_VRS_MERGE_MODE, 0);
                    cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE, 0);
                }
                cstate_update_slot_kinds_vrs(isd, state->per_sample_shading, 0, 0);
            } else {
                const uint32_t image =
                    dyd != nullptr ? static_cast<uint32_t>(cstate_field_load(dyd, CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE)) : 0;
                const uint32_t value =
                    dyd != nullptr ? static_cast<uint32_t>(cstate_field_load(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE)) : 0;
                cstate_update_slot_kinds_vrs(isd, state->per_sample_shading, image, value);
            }
        }
    }
    cstate_decide_coarse_z(state, record, dcd, request);
    cstate_drop_depth_for_colour_only_fb(dcd, request);
    return 0;
}

int cstate_bind_vertex_buffers(cstate_draw_state* state, cstate_dcd* dcd, const cstate_pso* pso, uint32_t)
{
    const cstate_draw_program* program = state->draw_program;
    if (program == nullptr || program->vertex_inputs.program == nullptr) {
        static std::atomic<bool> logged{false};
        return Refused(&logged, "no vertex inputs");
    }
    static const cstate_vertex_buffers kNone{};
    const cstate_vertex_buffers* buffers = program->vertex_buffers != nullptr ? program->vertex_buffers : &kNone;
    return cstate_build_vertex_buffer_tables(state, &program->vertex_inputs, buffers, pso, DescriptorArena(state),
                                             dcd);
}

int cstate_record_internal_vertex_constants(const cpom_variant_entry* variant, cstate_draw_state* state, void*,
                                            void* frame)
{
    uint32_t count = 1;
    const uint64_t block = cstate_build_internal_constants(variant, state, frame, &count);
    if (block == 0 || count == 0) {
        // A block at address 0 would send the vertex stage to read page
        // zero: the draw fails instead.
        return GLES_STATUS_GPU_MEMORY;
    }
    cstate_record_stage_uniforms(state->current_rmu, 1, block, count);
    return 0;
}
