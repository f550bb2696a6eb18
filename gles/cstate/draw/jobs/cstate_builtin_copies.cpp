/*
 * Fills shader constants and job fields with values that only GPU memory holds, by queuing DMA
 * copies on the draw record. Both queue functions work alike: they allocate a batch, resolve a
 * destination for each built-in the stage reads, append source, destination and size, and submit
 * the batch as one copy request. The geometry path first queues the job that computes the
 * counters, because its copies read that job's results, and then leaves the render count's address
 * in the draw state for the rendering draw. An error on the way returns before the batch is
 * submitted, but jobs queued earlier stay in the record.
 */
#include "gles/cstate/draw/jobs/cstate_builtin_copies.h"

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_geometry_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "umd/utils/secure/securec.h"

namespace {

// Stage slots as the linked-info and symbol lookups take them. Slots 8 and 9 are the two extra
// passes of three-pass geometry, and slot 10 stands for a program that comes from the state's
// program_override.
enum : uint32_t {
    kStageVertex = 1,
    kStageTessEvaluation = 3,
    kStageGeometry = 4,
    kStageBinningVertex = 6,
    kStageSeparate = 10,
    kPassKindAuxiliary = 8,
    kPassKindRounds = 9,
};
// Each flag is 1 shifted by its stage slot: slot 1 gives 0x2, slot 3 gives 0x8 and slot 4 gives
// 0x10.
enum : uint32_t {
    kFlagVertex = 0x2,
    kFlagTessEvaluation = 0x8,
    kFlagGeometry = 0x10,
};
// Batch sizes are the largest number of copies each path can add. Transform feedback needs four
// buffer addresses, the capacity and the primitive limit, which makes 6; one pass needs a work
// count and two built-ins, which makes 3.
constexpr uint32_t kXfbBatch = 6;
constexpr uint32_t kOnePassBatch = 3;
constexpr uint32_t kThreePassBatch = 8;
constexpr uint32_t kOnePass = 1;
constexpr uint32_t kAddressBytes = 8;
constexpr uint32_t kWordBytes = 4;
// The counter source, like the patch blocks, on a 256-byte boundary.
constexpr uint32_t kSourceAlignLog2 = 8;
// A copy can only target whole bytes, so the bit position of the field becomes a byte offset. The
// assertion below keeps a 4-byte copy from spilling into neighbouring fields if the layout
// changes.
constexpr uint32_t kBjdMaxXfPrimitiveByte = CSTATE_BJD_MAX_XF_PRIMITIVE.first / 8;
static_assert(CSTATE_BJD_MAX_XF_PRIMITIVE.first % 8 == 0 && CSTATE_BJD_MAX_XF_PRIMITIVE.width == 32);

// The pointer value itself is used as the GPU address, so what is passed here must be memory
// mapped at the same address on both sides.
uint64_t Address(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// The variant whose constants a stage's built-ins go to.
const cpom_variant_entry* StageBinding(const cstate_draw_state* state, uint32_t stage)
{
    if (stage == kStageVertex) {
        return static_cast<const cpom_variant_entry*>(state->vertex_variants[0]);
    }
    if (stage == kStageTessEvaluation) {
        return cstate_tes_variant_entry(state, 0);
    }
    // The remaining slots have no variant chosen in the draw state, so the first variant of the
    // bound executable stands in. Null means there is no executable or its variant set is empty.
    const cpom_stage_executable* executable = cstate_stage_program(state, stage);
    if (executable == nullptr || executable->set.entries == nullptr || executable->set.variant_count == 0) {
        return nullptr;
    }
    return &executable->set.entries[0];
}

// The full address of the stage constants a binding descriptor names; 0
// when it names none.
uint64_t ConstantsOf(const cstate_sbd* sbd, gles_block_field<cstate_sbd> field)
{
    // The field stores the address without its low four bits, so 0x123 stands for 0x1230. The
    // result is only 32 bits wide, and following it from the descriptor supplies the upper half.
    const uint32_t low = gles_block_load(*sbd, field) << 4;
    return low != 0 ? Address(cstate_desc_follow(sbd, low)) : 0;
}

// There is no check for room: the caller must have allocated the batch for every entry it may add.
void Add(cstate_copy_batch* batch, uint64_t source, uint64_t destination, uint32_t size)
{
    batch->sources[batch->count] = source;
    batch->destinations[batch->count] = destination;
    batch->sizes[batch->count] = size;
    ++batch->count;
}

// The count may be zero here, when the stage turned out to read none of the built-ins.
int Submit(cstate_draw_state* state, cstate_draw_record* record, const cstate_copy_batch* batch)
{
    const cstate_dma_copy_list copies = {batch->sources, batch->destinations, batch->sizes, batch->count};
    return cstate_add_dma_copies(record, state, &copies, 0, 0);
}

// Where a built-in of the stage lies: its constants plus its offset.  A
// stage without constants would send the copy to the bottom of the
// descriptor window, so it is refused.
int Location(const cstate_draw_state* state, const cpom_symbol_table* symbols, int32_t symbol, uint32_t stage,
             uint64_t constants, uint64_t* destination)
{
    // The binding lookup comes first, so a symbol without a place reports the lookup's own code,
    // and missing constants are reported only for a built-in that does have an offset. The
    // destination is written on success alone.
    uint32_t offset = 0;
    const int status = cstate_builtin_binding(state, &offset, symbol, symbols, stage);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    if (constants == 0) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "stage %u has no constants for its built-in uniforms", stage);
        return GLES_STATUS_FAILED;
    }
    *destination = constants + offset;
    return GLES_STATUS_OK;
}

// A non-zero slot does not promise the other two members. Null symbols end the capture loop
// without copies, and zero constants become an error only once a built-in is found active.
struct XfbStage {
    uint32_t slot;
    const cpom_symbol_table* symbols;
    uint64_t constants;
};

// The stage whose constants take the capture built-ins; slot 0 when this
// job takes none.
XfbStage ChooseXfbStage(const cstate_draw_state* state, const cstate_bjd* bjd)
{
    // The constants are reached from the binning descriptor through the draw descriptor and its
    // descriptor table to the stage's binding descriptor. A null on the way ends as constants of 0
    // instead of a dereference.
    const auto* dcd =
        static_cast<const cstate_dcd*>(cstate_desc_follow(bjd, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
    const auto* table = dcd != nullptr ? static_cast<const uint8_t*>(cstate_desc_follow(
                                             dcd, gles_block_load(*dcd, CSTATE_DCD_DESCR_TBL_PTR)))
                                       : nullptr;
    const auto sbd = [table](uint32_t place) {
        return table != nullptr ? reinterpret_cast<const cstate_sbd*>(table + place) : nullptr;
    };
    const auto constants = [](const cstate_sbd* place, gles_block_field<cstate_sbd> field) {
        return place != nullptr ? ConstantsOf(place, field) : 0;
    };
    const auto symbols_of = [state](uint32_t stage) -> const cpom_symbol_table* {
        const cpom_linked_program* linked = cstate_stage_linked_info(state, stage);
        return linked != nullptr ? &linked->symbols : nullptr;
    };
    // Tested from the last stage to the first, because transform feedback captures the output of
    // the last vertex-processing stage. With both evaluation and vertex flags set, the evaluation
    // stage is chosen.
    const uint32_t flags = cstate_pipeline_stage_flags(state);
    if ((flags & kFlagGeometry) != 0) {
        // With a geometry stage only the rendering draw takes the built-ins. In other modes slot 0
        // makes the caller return success without copying.
        if (state->mode != CSTATE_MODE_GEOMETRY_RENDERING) {
            return {0, nullptr, 0};
        }
        // Two stages are mixed on purpose: the symbols come from the geometry program, while slot
        // 6 and the binning vertex descriptor decide the binding and the constants.
        return {kStageBinningVertex, symbols_of(kStageGeometry),
                constants(sbd(CSTATE_DSC_BVS_SBD), CSTATE_SBD_CSHARP_ADDR)};
    }
    if ((flags & kFlagTessEvaluation) != 0) {
        return {kStageTessEvaluation, symbols_of(kStageTessEvaluation),
                constants(sbd(CSTATE_DSC_TES_SBD), CSTATE_SBD_CAPTURE_CONSTANTS)};
    }
    if ((flags & kFlagVertex) != 0) {
        return {kStageVertex, symbols_of(kStageVertex), constants(sbd(CSTATE_DSC_VS_SBD), CSTATE_SBD_CSHARP_ADDR)};
    }
    // No stage flag is set, so the symbols come from the override program. Like the evaluation
    // stage, it takes its constants from the capture field and not from CSTATE_SBD_CSHARP_ADDR.
    const auto* separate = static_cast<const cpom_linked_program*>(state->program_override);
    return {kStageSeparate, separate != nullptr ? &separate->symbols : nullptr,
            constants(sbd(CSTATE_DSC_VS_SBD), CSTATE_SBD_CAPTURE_CONSTANTS)};
}

// One counter of the geometry block into a built-in of pass stage `slot`,
// when the pass reads it.
int AddCounter(const cstate_draw_state* state, cstate_copy_batch* batch, uint32_t slot, const char* name,
               uint64_t source, uint64_t constants)
{
    // A pass that has no linked program or does not read the counter counts as success and adds
    // nothing, so callers can offer every counter without checking first.
    const cpom_linked_program* linked = cstate_stage_linked_info(state, slot);
    int32_t symbol = -1;
    if (linked == nullptr ||
        cpom_symbols_active_in_stage(&linked->symbols, &symbol, name, cpom_stage_slot_at(slot)) == 0) {
        return GLES_STATUS_OK;
    }
    uint64_t destination = 0;
    const int status = Location(state, &linked->symbols, symbol, slot, constants, &destination);
    if (status == GLES_STATUS_OK) {
        Add(batch, source, destination, kWordBytes);
    }
    return status;
}

// A compute job carries its binding descriptor inline at a fixed offset, so no pointer chain has
// to be walked as it is for a draw.
uint64_t PassConstants(uint8_t* job)
{
    const auto* sbd = reinterpret_cast<const cstate_sbd*>(job + CSTATE_COMPUTE_CSD_OFFSET + CSTATE_CSD_SBD_OFFSET);
    return ConstantsOf(sbd, CSTATE_SBD_CSHARP_ADDR);
}

}  // namespace

int cstate_builtin_binding(const cstate_draw_state* state, uint32_t* offset, int32_t symbol,
                           const cpom_symbol_table* symbols, uint32_t stage)
{
    if (symbols == nullptr) {
        return CPOM_SYMBOL_NOT_BOUND;
    }
    return cpom_symbols_stage_binding(symbols, StageBinding(state, stage), symbol, offset, cpom_stage_slot_at(stage));
}

// Picks the capturing stage, then gathers up to six copies. Buffers are taken in order, and the
// first one the stage does not read ends the search, so later ones are not looked up.
int cstate_queue_xfb_builtins(cstate_draw_state* state, cstate_draw_record* record, cstate_bjd* bjd)
{
    const XfbStage stage = ChooseXfbStage(state, bjd);
    if (stage.slot == 0) {
        return GLES_STATUS_OK;
    }
    cstate_copy_batch batch;
    if (cstate_alloc_copy_batch(state->desc_arenas != nullptr ? state->desc_arenas->primary : nullptr, &batch,
                                kXfbBatch) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        int32_t symbol = -1;
        if (stage.symbols == nullptr ||
            cpom_symbols_active_in_stage(stage.symbols, &symbol, CSTATE_BUILTIN_XFB_BUFFERS[i],
                                         cpom_stage_slot_at(stage.slot)) == 0) {
            break;
        }
        // The one-shot flag is used up only by a draw whose stage really reads the first buffer.
        // It is seen on the first round, before anything is added, so the skip drops the whole
        // set.
        if (state->xfb_builtins_skip_once != 0) {
            state->xfb_builtins_skip_once = 0;
            return GLES_STATUS_OK;
        }
        uint64_t destination = 0;
        int status = Location(state, stage.symbols, symbol, stage.slot, stage.constants, &destination);
        if (status != GLES_STATUS_OK) {
            return status;
        }
        // Entries lie 12 bytes apart, so buffer 2 is read from offset 24. Only the 8-byte address
        // is copied; the word after it stays behind.
        Add(&batch, state->xfb_state_block + i * CSTATE_XFB_STATE_ENTRY_BYTES, destination, kAddressBytes);
        // The capacity and the primitive limit belong to the whole draw, so they are added once,
        // along with buffer 0.
        if (i != 0) {
            continue;
        }
        // The later buffers only matter to a stage that also knows how many
        // vertices fit.
        if (cpom_symbols_active_in_stage(stage.symbols, &symbol, CSTATE_BUILTIN_XFB_VERTEX_CAPACITY,
                                         cpom_stage_slot_at(stage.slot)) ==
                0 ||
            Location(state, stage.symbols, symbol, stage.slot, stage.constants, &destination) != GLES_STATUS_OK) {
            break;
        }
        // The capacity goes to the shader's constants, but the limit is written into the binning
        // descriptor itself. If the capacity had no place, the loop has already ended and buffer
        // 0's address is still submitted.
        Add(&batch, state->xfb_state_block + CSTATE_XFB_STATE_CAPACITY, destination, kWordBytes);
        Add(&batch, state->xfb_state_block + CSTATE_XFB_STATE_PRIMITIVE_LIMIT,
            Address(bjd->bytes + kBjdMaxXfPrimitiveByte), kWordBytes);
    }
    return Submit(state, record, &batch);
}

// The order of the queued jobs matters: the instance-count copy feeds the patch input, the FCP job
// turns that input into counters, and the final batch spreads the counters over the pass jobs.
int cstate_queue_geometry_builtins(cstate_draw_state* state, gles_context* context, cstate_draw_record* record,
                                   uint8_t* block, uint32_t pass_mode, uint32_t stride)
{
    cmem_chunk_list* arena = state->desc_arenas != nullptr ? state->desc_arenas->primary : nullptr;
    cstate_geometry_patch_blocks patch;
    int status = cstate_alloc_geometry_patch_blocks(arena, &patch);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    const uint64_t counters = Address(patch.counters);
    const cstate_geometry_emulation* values = cstate_context_geometry_emulation(context);
    // Only a direct draw knows its primitives on the CPU: an indirect one
    // without a binning job counting them has no source.
    if (values != nullptr && values->counter_source == 0 && values->pending_instances != 0) {
        return GLES_STATUS_FAILED;
    }
    // An indirect draw's instance count is only known on the GPU: it is
    // copied over the input word the CPU writes, before the patch reads it.
    if (values != nullptr && values->pending_instances != 0) {
        status = cstate_add_dma_copy(record, state, values->pending_instances,
                                     Address(patch.input) + CSTATE_GEOMETRY_INPUT_INSTANCES, kWordBytes, 0);
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    // Without a binning job counting the primitives the CPU's count is the
    // source, in the draw's frame: a context-wide one would be rewritten
    // while an earlier frame's patch still reads it.
    cstate_geometry_emulation own{};
    if (values != nullptr && values->counter_source == 0) {
        auto* source = static_cast<uint8_t*>(cstate_desc_carve(arena, CSTATE_GEOMETRY_SOURCE_BYTES, kSourceAlignLog2));
        if (source == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
        // Clears the whole block, so that everything besides the primitive count reads as zero.
        memset_s(source, CSTATE_GEOMETRY_SOURCE_BYTES, 0, CSTATE_GEOMETRY_SOURCE_BYTES);
        const uint64_t primitives = values->primitives;
        memcpy_s(source + CSTATE_GEOMETRY_SOURCE_PRIMITIVES, sizeof(primitives), &primitives, sizeof(primitives));
        // The new source goes into a local copy. Written to the context's values, it would make
        // the next draw see a non-zero counter source and skip making its own.
        own = *values;
        own.counter_source = Address(source);
        values = &own;
    }
    status = cstate_fill_geometry_patch_inputs(values, pass_mode, patch.table, patch.input, counters);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // The table and the counters are passed as addresses, the input as a CPU pointer.
    const cstate_fcp_job_request fcp = {Address(patch.table), counters, patch.input, CSTATE_FCP_GEOMETRY_COUNTERS};
    status = cstate_add_fcp_job(record, context, state, &fcp, 0);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    cstate_copy_batch batch;
    // Any pass mode other than 1 is handled as three passes from here on.
    if (cstate_alloc_copy_batch(arena, &batch, pass_mode == kOnePass ? kOnePassBatch : kThreePassBatch) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // These are addresses of counters, not their values, which do not exist until the FCP job has
    // run.
    const uint64_t max_thread = counters + CSTATE_GEOMETRY_COUNT_MAX_THREAD;
    const uint64_t primitives = counters + CSTATE_GEOMETRY_COUNT_PRIMITIVES;
    uint8_t* geometry = block;
    if (pass_mode == kOnePass) {
        state->mode = kStageGeometry;
        // The rendering draw finds its count at byte 12 of the counter block through this address.
        // Three passes use the pending patch instead.
        state->geometry_builtins_address = counters + CSTATE_GEOMETRY_COUNT_RENDER;
        Add(&batch, counters + CSTATE_GEOMETRY_COUNT_WORK, Address(geometry + CSTATE_GEOMETRY_JOB_WORK_COUNT),
            kWordBytes);
        const uint64_t constants = PassConstants(geometry);
        status = AddCounter(state, &batch, kStageGeometry, CSTATE_BUILTIN_GS_MAX_THREAD_ID, max_thread, constants);
        if (status == GLES_STATUS_OK) {
            status = AddCounter(state, &batch, kStageGeometry, CSTATE_BUILTIN_PRIMITIVES_PER_INSTANCE, primitives,
                                constants);
        }
        return status != GLES_STATUS_OK ? status : Submit(state, record, &batch);
    }
    // The block holds the geometry job first, then the auxiliary job, then the rounds job, each
    // one stride after the last. Doubling in 64 bits keeps a large stride from wrapping.
    uint8_t* auxiliary = block + stride;
    uint8_t* rounds = block + 2 * static_cast<uint64_t>(stride);
    struct Copy {
        uint8_t* job;
        uint32_t slot;
        const char* name;  // null: the work count into the job itself
        uint64_t source;
    };
    // The rounds job gets no work count from here, only its two built-ins. The rows add up to 3 +
    // 2 + 3 = 8.
    const Copy copies[] = {
        {auxiliary, kPassKindAuxiliary, nullptr, counters + CSTATE_GEOMETRY_COUNT_WORK},
        {auxiliary, kPassKindAuxiliary, CSTATE_BUILTIN_GS_MAX_THREAD_ID, max_thread},
        {auxiliary, kPassKindAuxiliary, CSTATE_BUILTIN_PRIMITIVES_PER_INSTANCE, primitives},
        {rounds, kPassKindRounds, CSTATE_BUILTIN_GS_MAX_THREAD_ID, max_thread},
        {rounds, kPassKindRounds, CSTATE_BUILTIN_GS_ROUND_COUNT, counters + CSTATE_GEOMETRY_COUNT_ROUNDS},
        {geometry, kStageGeometry, nullptr, counters + CSTATE_GEOMETRY_COUNT_WORK},
        {geometry, kStageGeometry, CSTATE_BUILTIN_GS_MAX_THREAD_ID, max_thread},
        {geometry, kStageGeometry, CSTATE_BUILTIN_PRIMITIVES_PER_INSTANCE, primitives},
    };
    // Each row adds at most one entry, so matching the row count to the batch size is what keeps
    // Add within its arrays. A new row needs a larger batch.
    static_assert(sizeof(copies) / sizeof(copies[0]) == kThreePassBatch);
    for (const Copy& copy : copies) {
        if (copy.name == nullptr) {
            Add(&batch, copy.source, Address(copy.job + CSTATE_GEOMETRY_JOB_WORK_COUNT), kWordBytes);
            continue;
        }
        status = AddCounter(state, &batch, copy.slot, copy.name, copy.source, PassConstants(copy.job));
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    state->mode = kStageGeometry;
    status = Submit(state, record, &batch);
    // Recorded only after the copies were accepted, so a failed call does not leave the rendering
    // draw a patch from this one.
    if (status == GLES_STATUS_OK) {
        // No output table bounds three passes' output: their last pass
        // writes the vertex count into the counters, and the rendering draw
        // takes it from there.
        state->geometry_pending_patch = {counters + CSTATE_GEOMETRY_COUNT_RENDER, 0};
    }
    return status;
}
