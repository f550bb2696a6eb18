/*
 * Connects GL program objects to the draw state's stage builder. gles_program_hand_over resets a
 * per-context draw record, fills in what the linked stages write and installs
 * gles_program_stage_info as a callback, with the context's slot cache as its user pointer. The
 * callback later describes one stage slot's uniform blocks and copies, or returns null to refuse
 * the stage. Its result points into the cache, so it holds until the next call for the same slot
 * or until gles_program_draw_info_free, which also detaches the record from the draw state.
 */
#include "gles/cstate/gles_program_stage_info.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/cstate_draw_state.h"
#include "gles/cstate/cstate_stage_variants.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_draw.h"
#include "gles/cstate/gles_error.h"

namespace {

// Stage slots as the builder numbers them; they also index the cache. Three slots run the vertex
// stage, so a slot is not the same thing as a CPOM stage, and StageOf must translate it.
enum : uint32_t {
    kSlotCompute = 0,
    kSlotVertex = 1,
    kSlotTessControl = 2,
    kSlotTessEvaluation = 3,
    kSlotGeometry = 4,
    kSlotFragment = 5,
    kSlotBinningVertex = 6,
    kSlotRenderingVertex = 7,
};
constexpr uint32_t kNoStage = ~0u;
constexpr uint64_t kUniformUnitBytes = 32;
// The resource mapping names a stage's block in 7 bits of 32-byte units.
constexpr uint64_t kUniformBlockLimit = 128 * kUniformUnitBytes;

void Refuse(const char* what, uint32_t slot)
{
    // One flag serves every slot and reason, so only the first refusal in the process is logged.
    // The atomic exchange keeps two threads from both logging it.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "program of stage slot %u: %s", slot, what);
    }
}

uint32_t StageOf(uint32_t slot)
{
    switch (slot) {
    case kSlotCompute:
        return CPOM_STAGE_COMPUTE;
    case kSlotVertex:
    case kSlotBinningVertex:
    case kSlotRenderingVertex:
        return CPOM_STAGE_VERTEX;
    case kSlotTessControl:
        return CPOM_STAGE_TESS_CONTROL;
    case kSlotTessEvaluation:
        return CPOM_STAGE_TESS_EVAL;
    case kSlotGeometry:
        return CPOM_STAGE_GEOMETRY;
    case kSlotFragment:
        return CPOM_STAGE_FRAGMENT;
    default:
        // The geometry emulation's own passes run driver programs whose
        // uniforms no program instance holds.
        return kNoStage;
    }
}

const cpom_pipeline* PipelineOf(const cstate_draw_state* state)
{
    // The draw state holds the pipeline through the common header every
    // shared object begins with.
    return reinterpret_cast<const cpom_pipeline*>(state->pipeline);
}

// Makes room for count elements, and never shrinks. A count of 0 succeeds at once, even with a
// null list. If realloc fails, the old list and its room stay valid and owned by the slot.
// Elements are moved as raw bytes, so T must be a plain data type.
template <typename T>
bool Reserve(T** list, uint32_t* room, uint32_t count)
{
    if (count <= *room) {
        return true;
    }
    auto* grown = static_cast<T*>(realloc(*list, sizeof(T) * count));
    if (grown == nullptr) {
        return false;
    }
    *list = grown;
    *room = count;
    return true;
}

// PLACEHOLDER until the program layer hands its texture, uniform-block,
// storage and image tables to the stage binding builder: a program that
// uses any of them is refused rather than run without them.
bool UsesUnhandedTables(const cpom_linked_program* program)
{
    const cpom_symbol_table& symbols = program->symbols;
    return symbols.samplers.active_entries != 0 || symbols.images.active_entries != 0 ||
           symbols.uniform_blocks.active_entries != 0 || symbols.storage_blocks.active_entries != 0 ||
           symbols.counters.active_entries != 0;
}

}  // namespace

void gles_stage_info_cache_term(gles_stage_info_cache* cache)
{
    for (gles_stage_info_slot& slot : cache->slots) {
        free(slot.blocks);
        free(slot.copies);
        // Clearing the slot drops the freed pointers and the recorded room together; otherwise
        // Reserve would take the old room as still available.
        slot = gles_stage_info_slot{};
    }
}

const cstate_stage_program_info* gles_program_stage_info(void* user, const cstate_draw_state* state,
                                                         uint32_t stage_slot, const cpom_variant_entry* binding)
{
    auto* cache = static_cast<gles_stage_info_cache*>(user);
    const uint32_t stage = StageOf(stage_slot);
    const cpom_pipeline* pipeline = PipelineOf(state);
    // The bound on stage_slot protects the cache index used further down, and the pipeline must be
    // non-null before its instances are read.
    if (cache == nullptr || stage == kNoStage || stage_slot >= CSTATE_STAGE_SLOTS || pipeline == nullptr) {
        Refuse("no program instance serves it", stage_slot);
        return nullptr;
    }
    const cpom_program_instance* instance = pipeline->stage_instances[stage];
    const cpom_stage_record* record = instance != nullptr ? instance->stages[stage] : nullptr;
    // A linked-program override runs another program's executables, whose
    // uniforms this instance does not hold.
    if (record == nullptr || record->storage == nullptr ||
        instance->program != cstate_stage_linked_info(state, stage)) {
        Refuse("no program instance serves it", stage_slot);
        return nullptr;
    }
    if (UsesUnhandedTables(instance->program)) {
        Refuse("its textures, uniform blocks, storage or images are not handed over", stage_slot);
        return nullptr;
    }
    // Without an executable variant the stage reads nothing of the program.
    static const cpom_stage_variant kNoVariant{};
    const cpom_stage_variant& variant =
        binding != nullptr && binding->variant != nullptr ? *binding->variant : kNoVariant;
    // Checked before anything is written to the slot, so a refusal here leaves the slot's earlier
    // contents as they were.
    if ((variant.flags & CSTATE_EXECUTABLE_PRIVATE_MEMORY) != 0) {
        Refuse("its private memory is not handed over", stage_slot);
        return nullptr;
    }
    const cpom_uniform_storage& storage = *record->storage;
    // Rounds up to whole 32-byte units: 33 becomes 64, and 0 stays 0. The 64-bit unit constant
    // makes the addition 64-bit, so a size near the 32-bit limit does not wrap.
    const uint64_t length = (variant.storage_size + kUniformUnitBytes - 1) / kUniformUnitBytes * kUniformUnitBytes;
    const uint32_t copies = variant.relocations != nullptr ? variant.relocation_count : 0;
    // The limit is 4096 bytes, so a size of 4097 rounds to 4128 and is refused. It matters only
    // when there are uniforms to copy.
    if (copies != 0 && length > kUniformBlockLimit) {
        Refuse("its uniform block is larger than a stage can name", stage_slot);
        return nullptr;
    }
    // Chosen by slot, not by stage, so the binning and rendering vertex slots keep separate lists
    // and do not overwrite each other.
    gles_stage_info_slot& slot = cache->slots[stage_slot];
    if (!Reserve(&slot.blocks, &slot.block_room, storage.block_count) ||
        !Reserve(&slot.copies, &slot.copy_room, copies)) {
        Refuse("no memory for its uniform lists", stage_slot);
        return nullptr;
    }
    for (uint32_t i = 0; i < storage.block_count; ++i) {
        slot.blocks[i][0] = storage.blocks[i].number;
        slot.blocks[i][1] = storage.blocks[i].units;
        slot.blocks[i][2] = storage.blocks[i].offset;
    }
    // Each relocation copies one uniform's value from its storage block to
    // where the stage's code reads it.  Binaries come back from caches: a
    // copy must read inside the instance's storage (the block side is
    // checked by the builder).
    for (uint32_t i = 0; i < copies; ++i) {
        const cpom_relocation& relocation = variant.relocations[i];
        // Position of the value within the whole storage, added in 64 bits so it cannot wrap.
        // UINT64_MAX marks a block number that does not exist.
        const uint64_t source = relocation.buffer < storage.block_count
                                    ? uint64_t{storage.blocks[relocation.buffer].offset} + relocation.offset
                                    : UINT64_MAX;
        // The marker is tested first because adding a length to it would wrap to a small number
        // and pass. A block at 64 with offset 16 and length 16 ends at 96, so it needs a total
        // size of at least 96.
        if (source == UINT64_MAX || source + relocation.length > storage.total_size) {
            Refuse("a relocation reads outside its uniform storage", stage_slot);
            return nullptr;
        }
        slot.copies[i] = cstate_uniform_copy{relocation.buffer, relocation.offset, 0, relocation.destination,
                                             relocation.length, 0};
    }
    cstate_stage_program_info& info = slot.info;
    // The slot is reused from call to call, so the old description is cleared before the fields
    // below are set.
    info = cstate_stage_program_info{};
    info.default_block_length = static_cast<uint32_t>(length);
    info.buffer_address_first = CSTATE_NO_UNIFORM;
    info.runtime_size_first = CSTATE_NO_UNIFORM;
    info.uniform_count = copies;
    info.uniforms = {storage.memory, storage.block_count, slot.blocks};
    info.copies = {copies, slot.copies};
    info.uniform_serial = storage.change_counter;
    info.executable_flags = variant.flags;
    return &info;
}

namespace {

// The last stage before rasterisation that the draw state's pipeline has.
const cpom_linked_program* LastVertexStage(const cstate_draw_state* state)
{
    // Searched from the latest stage back to the earliest, so a pipeline with both vertex and
    // geometry stages yields the geometry program. The mask is checked as well, so a program that
    // lacks the stage is passed over.
    for (uint32_t stage : {CPOM_STAGE_GEOMETRY, CPOM_STAGE_TESS_EVAL, CPOM_STAGE_VERTEX}) {
        const cpom_linked_program* program = cstate_stage_linked_info(state, stage);
        if (program != nullptr && (program->stage_mask & (1u << stage)) != 0) {
            return program;
        }
    }
    return nullptr;
}

}  // namespace

// Returns 1 once the draw state points at a fresh record, or 0 when there is no draw path or no
// memory. Only the record and inputs are rebuilt; the stage cache keeps its lists so their memory
// is reused.
int gles_program_hand_over(gles_context* context)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return 0;
    }
    // A reference to the context's own pointer, so the allocation below is kept for later calls.
    // calloc matters: the slots must start with null lists and zero room for Reserve to work.
    gles_program_draw_info*& info = context->programs.draw_info;
    if (info == nullptr) {
        info = static_cast<gles_program_draw_info*>(calloc(1, sizeof(gles_program_draw_info)));
        if (info == nullptr) {
            gles_report_cpu_oom(context);
            return 0;
        }
    }
    cstate_draw_state* state = &path->state;
    cstate_draw_program& record = info->record;
    record = cstate_draw_program{};
    record.stage_info = gles_program_stage_info;
    record.user = &info->stages;
    record.has_program_record = 1;
    const cpom_linked_program* last = LastVertexStage(state);
    record.last_stage_writes_position = last != nullptr ? last->outputs_have_position : 0;
    const cpom_linked_program* fragment = cstate_stage_linked_info(state, CPOM_STAGE_FRAGMENT);
    if (fragment != nullptr && (fragment->stage_mask & (1u << CPOM_STAGE_FRAGMENT)) != 0) {
        record.colour_output = fragment->fragment_written != 0 ? 1 : 0;
        record.fragment.has_fragment = 1;
        record.blend.has_linked_program = 1;
        record.blend.linked_outputs = fragment->fragment_channels;
        for (uint32_t j = 0; j < CSTATE_BLEND_TARGETS; ++j) {
            // Each target takes 4 bits of the packed channels: 0xF3 gives target 0 the mask 0x3
            // and target 1 the mask 0xF.
            record.blend.written_masks[j] = static_cast<uint32_t>((fragment->fragment_channels >> (4 * j)) & 0xF);
        }
    }
    // PLACEHOLDER until the vertex-input lists of a program and the vertex
    // array's attribute records are joined: a vertex stage with inputs is
    // refused (no input record); one without inputs reads none.
    const cpom_linked_program* vertex = cstate_stage_linked_info(state, CPOM_STAGE_VERTEX);
    info->inputs = cstate_vertex_program{};
    if (vertex == nullptr || vertex->lists[CPOM_LINKED_INPUTS].active == 0) {
        record.vertex_inputs.program = &info->inputs;
    }
    state->draw_program = &record;
    return 1;
}

void gles_program_draw_info_free(gles_context* context)
{
    gles_program_draw_info*& info = context->programs.draw_info;
    if (info == nullptr) {
        return;
    }
    gles_draw_path* path = context->draw_path;
    // The draw state borrows the record, so its pointer is cleared before the memory goes. The
    // comparison leaves a record set by someone else in place.
    if (path != nullptr && path->state.draw_program == &info->record) {
        path->state.draw_program = nullptr;
    }
    // The slots' lists are separate allocations, so they are freed before the structure that holds
    // their pointers. Setting info to null afterwards lets a later hand-over allocate afresh.
    gles_stage_info_cache_term(&info->stages);
    free(info);
    info = nullptr;
}
