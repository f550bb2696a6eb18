/*
 * Fills the FCP command slots through which a shader stage's constants are computed ahead of its
 * draw or dispatch. cstate_emit_stage_constants is the way in: when the stage's dirty bit is set,
 * it either builds fresh work or adds one more draw to a command it remembered in the render list.
 * Fresh work takes the compiled commands if the variant has them, else the generated programs, and
 * goes into null jobs chained by dependency, or into the draw job's own slot for the last vertex
 * program. StageSources finds the uniform area that receives the results and the binding
 * descriptor whose uniform table supplies the inputs. A slot must be built by PackCompiled before
 * AppendToBatch can grow it, because the space for later draws is reserved there.
 */
#include "gles/cstate/draw/pso/cstate_stage_constants.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_context.h"
#include "umd/utils/secure/securec.h"

namespace {

// Alignments are given as powers of two: 6 is 64 bytes for a null job, 5 is 32 bytes for commands
// and C# tables.
constexpr uint32_t kNullJobAlignmentLog2 = 6;
constexpr uint32_t kCommandAlignmentLog2 = 5;
constexpr uint32_t kSizeMask = 0x3FF;  // the 10-bit size fields
// Size caps for one C# entry, in 16-byte units: 4096 units are 64 KiB. Entries read through the
// extended tables use the larger cap below.
constexpr uint32_t kMaxCsharpUnits = 4096;
constexpr uint32_t kMaxExtendedUnits = 0x1FFF;
// Largest entry and package counts a grown slot may hold; AppendToBatch refuses a draw that would
// pass either.
constexpr uint32_t kMaxCsharpEntries = 0xFF;   // NumCSharpBufEntries
constexpr uint32_t kMaxPackages = 0x1FF;       // NumPackCmd
// Used in two places: as a compiled command's source it selects the stage's uniform area, and as a
// generated program's table number it selects the area or the descriptor's own uniform table.
constexpr uint32_t kTableUniformArea = 255;
// Table numbers 0 to 6 index the extended tables; other numbers, apart from the uniform area's,
// leave their entry zero.
constexpr uint32_t kExtendedTables = 7;
constexpr uint32_t kRecordKindAuxiliary = 0;

uint64_t Address(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// Slots and commands keep only the low half of an address, so reading one back goes through
// cstate_desc_follow, which is also given the block that holds it.
uint32_t Low32(uint64_t address)
{
    return static_cast<uint32_t>(address & 0xFFFFFFFFu);
}

uint32_t Load(const void* record, cstate_field field)
{
    return static_cast<uint32_t>(cstate_field_load(record, field));
}

// Rounds bytes up to 16-byte units and then clamps: 100 bytes give (100 + 15) / 16 = 7 units, and
// 70000 bytes with a cap of 4096 give 4096 instead of 4375. The sum is 64-bit, so a size near the
// 32-bit limit cannot wrap.
uint32_t UnitsOf(uint64_t bytes, uint32_t cap)
{
    const uint64_t units = (bytes + 15) / 16;
    return units > cap ? cap : static_cast<uint32_t>(units);
}

// The stage's uniform area as one C# entry: its size counts 32-byte units.
void StoreArea(uint8_t* entry, const cstate_fcp_sources* sources)
{
    // Doubling turns 32-byte units into the 16-byte units of a C# entry: an area of 3 becomes 6
    // units, 96 bytes.
    cstate_store_fcp_csharp(entry, sources->area_address, 0, sources->area_size * 2);
}

// A uniform table entry unpacked from its bit fields, with the two address halves joined and the
// size in bytes.
struct UniformEntry {
    uint64_t address;
    uint32_t size;
    uint32_t dynamic;  // 1: a dynamic offset is added
    // Counted from the first offset of the table the entry belongs to; extended tables add their
    // own start before the lookup.
    uint32_t dynamic_index;
};

UniformEntry ReadUniform(const cstate_csharp* entry)
{
    const uint64_t low = gles_block_load(*entry, CSTATE_CSHARP_ADDRESS_LOW);
    const uint64_t high = gles_block_load(*entry, CSTATE_CSHARP_ADDRESS_HIGH);
    return {low | (high << 32), gles_block_load(*entry, CSTATE_CSHARP_SIZE),
            gles_block_load(*entry, CSTATE_CSHARP_DYN_OFFSET_ENABLE),
            gles_block_load(*entry, CSTATE_CSHARP_DYN_OFFSET_SET_TB_INDEX)};
}

// A uniform table with its length; null entries mean there is no table, and StoreUniform then
// writes nothing.
struct UniformTable {
    const cstate_csharp* entries;
    uint32_t count;
};

// The binding descriptor's own uniform table.
UniformTable SbdTable(const cstate_sbd* sbd)
{
    if (sbd == nullptr) {
        return {nullptr, 0};
    }
    // The descriptor stores the table address in 16-byte units, so the shift restores the byte
    // address.
    const uint32_t low = gles_block_load(*sbd, CSTATE_SBD_CSHARP_ADDR) << 4;
    const auto* entries = static_cast<const cstate_csharp*>(cstate_desc_follow(sbd, low));
    if (entries == nullptr) {
        return {nullptr, 0};
    }
    // The count field holds one less than the number of entries: a stored 3 means four entries,
    // and a stored 0 still means one.
    return {entries, gles_block_load(*sbd, CSTATE_SBD_CSHARP_COUNT) + 1};
}

// A table given directly in the sources wins over the one the binding descriptor points to.
// StageSources sets no direct table, so jobs built from it read the descriptor's.
UniformTable StageTable(const cstate_fcp_sources* sources)
{
    if (sources->uniforms != nullptr) {
        return {sources->uniforms, sources->uniform_count};
    }
    return SbdTable(sources->sbd);
}

// Dynamic offset `index` of the extended tables' offset table (0 without
// one: GL binds no dynamic offsets of its own).
uint32_t DynamicOffset(const cstate_fcp_sources* sources, const void* holder, uint32_t index)
{
    // The extended tables are the only source of an offset table, so without them a uniform marked
    // dynamic keeps its plain address.
    if (sources->extended == nullptr) {
        return 0;
    }
    // `holder` is a block already in descriptor memory, passed as the base from which the stored
    // address is followed; the offset table's address is kept in 16-byte units.
    const auto* offsets =
        static_cast<const uint32_t*>(cstate_desc_follow(holder, sources->extended->dynamic_offsets << 4));
    return offsets != nullptr ? offsets[index] : 0;
}

// C# entry from uniform entry `element` of `table`; an index past the
// table leaves the entry zero.
void StoreUniform(uint8_t* entry, const UniformTable& table, uint32_t element, const cstate_fcp_sources* sources,
                  bool dynamic_offsets)
{
    // Callers hand in zeroed entries, so returning early leaves an all-zero C# instead of reading
    // past the table.
    if (table.entries == nullptr || element >= table.count) {
        return;
    }
    const UniformEntry uniform = ReadUniform(&table.entries[element]);
    uint64_t address = uniform.address;
    if (dynamic_offsets && uniform.dynamic != 0) {
        address += DynamicOffset(sources, entry, uniform.dynamic_index);
    }
    cstate_store_fcp_csharp(entry, address, 0, UnitsOf(uniform.size, kMaxCsharpUnits));
}

// The C# entries of one draw of a compiled command.
void FillCommandCsharp(const cpom_fcp_command* command, const cstate_fcp_sources* sources, uint8_t* table)
{
    // The table is looked up once, since every entry of the draw reads from the same one.
    const UniformTable uniforms = StageTable(sources);
    for (uint32_t i = 0; i < command->csharp_count; ++i) {
        uint8_t* entry = table + i * CSTATE_FCP_CSHARP_BYTES;
        // A command without a source list takes every entry from the uniform area.
        const uint32_t source = command->sources != nullptr ? command->sources[i] : kTableUniformArea;
        if (source == kTableUniformArea) {
            StoreArea(entry, sources);
        } else {
            // Compiled commands pass false here, so even a uniform marked dynamic is stored at its
            // plain address; only generated programs add offsets.
            StoreUniform(entry, uniforms, source, sources, false);
        }
    }
}

// Writes the enable bits, counts and addresses that make a slot run. PackCompiled calls it last,
// after the constraint check, so a refused command leaves the slot as it was. A null C# table is
// stored as address 0.
void WriteFcpSlot(uint8_t* slot, uint32_t csharp_count, uint32_t package_count, const void* cmd, const void* csharp,
                  uint64_t package_table)
{
    cstate_field_store(slot, CSTATE_FCP_CMD_ENABLE, 1);
    cstate_field_store(slot, CSTATE_FCP_CMD_TYPE, 0);
    cstate_field_store(slot, CSTATE_FCP_TYPE, 0);
    cstate_field_store(slot, CSTATE_FCP_MCU_EN, 1);
    cstate_field_store(slot, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES, csharp_count);
    cstate_field_store(slot, CSTATE_FCP_NUM_PACK_CMD, package_count);
    cstate_field_store(slot, CSTATE_FCP_CMD_ADDR, Low32(Address(cmd)));
    cstate_field_store(slot, CSTATE_FCP_CSHARP_ADDR, Low32(Address(csharp)));
    cstate_field_store(slot, CSTATE_FCP_PACK_CMD_ADDR, Low32(package_table));
}

// Never returns less than 1, so callers can multiply by it when reserving space, even for a stage
// without FCP programs.
uint32_t BatchCount(const cpom_variant_entry* binding)
{
    const cpom_fcp_programs* programs = cstate_stage_fcp_programs(binding);
    return programs != nullptr && programs->batch_count > 1 ? programs->batch_count : 1;
}

// Packs a compiled command for `batch` draws into `slot`, the first
// draw's C# entries filled: 0, 1 without memory, or 3 when it may not run.
int PackCompiled(cmem_chunk_list* arena, const cpom_fcp_command* command, const cstate_fcp_sources* sources,
                 uint32_t batch, uint8_t* slot)
{
    const uint32_t t = command->csharp_count;
    const uint32_t o = command->outputs_per_draw;
    // One block holds the command, then the output commands of the whole batch, then the C#
    // tables. The offset is 16 bytes plus 8 for each output command, rounded up to 32: one output
    // and a batch of 4 give (32 + 47) & ~31 = 64, enough for the 48 bytes in front.
    const uint64_t table_offset = (uint64_t{o} * batch * 8 + 47) & ~uint64_t{31};
    // Room for every draw of the batch is carved now, because AppendToBatch fills later draws in
    // place and carves nothing itself.
    const uint64_t size = table_offset + uint64_t{t} * batch * CSTATE_FCP_CSHARP_BYTES;
    auto* block = static_cast<uint8_t*>(cstate_desc_carve(arena, size, kCommandAlignmentLog2));
    if (block == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // The clear matters beyond this draw: uniform entries that cannot be resolved stay zero, and
    // so do the parts kept for later draws.
    memset_s(block, size, 0, size);
    memcpy_s(block, CSTATE_FCP_CMD_BYTES, command->cmd_words, sizeof(command->cmd_words));
    uint8_t* outputs = block + CSTATE_FCP_CMD_BYTES;
    // Without C# entries the slot gets address 0 instead of a pointer just past the block's
    // contents.
    uint8_t* table = t != 0 ? block + table_offset : nullptr;
    if (table != nullptr) {
        FillCommandCsharp(command, sources, table);
    }
    if (o != 0) {
        // The destination is in 16-byte units: the area address is divided by 16, while the
        // command's output offset is added as it stands. An area at 0x1000 with offset 2 gives
        // 0x102.
        cstate_field_store(outputs, CSTATE_FCPOUT_DMA_OUT_ADDR, sources->area_address / 16 + command->output_offset);
        cstate_field_store(outputs, CSTATE_FCPOUT_OUTPUT_TCM_ADDR, command->output_tcm_address & kSizeMask);
        cstate_field_store(outputs, CSTATE_FCPOUT_DMA_OUT_SIZE, command->dma_out_size & kSizeMask);
    }
    cstate_field_store(block, CSTATE_FCPCMD_OUTPUT_CMD_ADDR, Low32(Address(outputs)));
    // The input size comes from the copied command words, so this check must follow the copy. The
    // carved block is not handed back when it fails.
    if (cstate_fcp_constraint_holds(t, command->package_count, Load(block, CSTATE_FCPCMD_INPUT_SIZE)) == 0) {
        return GLES_STATUS_FAILED;
    }
    WriteFcpSlot(slot, t, command->package_count, block, table, command->package_table);
    return GLES_STATUS_OK;
}

// Adds a filled null job to the draw record and makes it depend on `previous`, where -1 stands for
// no predecessor. `index` is written only on success.
int RegisterNullJob(cstate_draw_record* record, uint8_t* job, uint8_t flag, int32_t previous, int32_t* index)
{
    cstate_job_registration info{};
    info.record_kind = kRecordKindAuxiliary;
    info.second_flag = flag;
    const int32_t added = cstate_draw_record_add_job(record, &info, job);
    if (added < 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cstate_draw_record_add_dependency(record, added, previous);
    *index = added;
    return GLES_STATUS_OK;
}

// The returned job also serves as the FCP slot: the pack functions store their fields into the
// same block the header was written to. The clear therefore has to come before the header.
uint8_t* CarveNullJob(cmem_chunk_list* arena)
{
    auto* job = static_cast<uint8_t*>(cstate_desc_carve(arena, CSTATE_FCP_NULL_JOB_BYTES, kNullJobAlignmentLog2));
    if (job != nullptr) {
        memset_s(job, CSTATE_FCP_NULL_JOB_BYTES, 0, CSTATE_FCP_NULL_JOB_BYTES);
        cstate_write_null_job_header(job);
    }
    return job;
}

// The stage's uniform area and binding descriptor, as the draw's resource
// mapping and descriptor table (or, for compute, `value`) give them.
cstate_fcp_sources StageSources(const cstate_draw_state* state, uint64_t value, const cstate_dcd* dcd,
                                uint32_t stage)
{
    // Fields not set below stay zero or null, which the fill functions read as no table, no
    // extended tables and no area.
    cstate_fcp_sources sources{};
    // Without a draw descriptor, as for compute, the resource mapping comes from the draw state;
    // with one, the mapping the draw itself points to is used.
    const void* rmu = state->current_rmu;
    const cstate_pso* pso = nullptr;
    const uint8_t* table = nullptr;
    if (dcd != nullptr) {
        rmu = cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_RMU_PTR));
        pso = static_cast<const cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
        table = static_cast<const uint8_t*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_DESCR_TBL_PTR)));
    }
    // With tessellation on, the vertex program is bound through another descriptor and its uniform
    // area is recorded under stage 6. Both choices must change together, or inputs and outputs
    // would belong to different stages.
    const bool tessellated = pso != nullptr && gles_block_load(*pso, CSTATE_PSO_TES_ENABLE) != 0;
    uint32_t area_stage = stage;
    switch (stage) {
    case CSTATE_FOLD_STAGE_COMPUTE:
        // For compute, `value` is the address of the binding descriptor itself.
        sources.sbd = reinterpret_cast<const cstate_sbd*>(static_cast<uintptr_t>(value));
        break;
    case CSTATE_FOLD_STAGE_VERTEX:
        if (tessellated) {
            area_stage = 6;
        }
        if (table != nullptr) {
            sources.sbd = reinterpret_cast<const cstate_sbd*>(
                table + (tessellated ? CSTATE_DSC_BVS_SBD : CSTATE_DSC_VS_SBD));
        }
        break;
    case CSTATE_FOLD_STAGE_FRAGMENT:
        if (table != nullptr) {
            sources.sbd = reinterpret_cast<const cstate_sbd*>(table + CSTATE_DSC_FS_SBD);
        }
        break;
    default:
        break;
    }
    const cstate_stage_uniform_ref area = cstate_stage_uniform_block(rmu, area_stage);
    sources.area_address = area.address;
    // The size is forced to 0 when no area was recorded, so StoreArea cannot describe memory at
    // address 0.
    sources.area_size = area.address != 0 ? area.size_count : 0;
    return sources;
}

// Adds one more draw to the batch's remembered FCP command.  Nothing is
// changed when the grown command would not pass the check, so the draws
// already in the batch keep a command that runs.
int AppendToBatch(uint8_t* slot, const cpom_fcp_command* command, const cstate_fcp_sources* sources,
                  uint32_t draw, uint32_t batch)
{
    // `slot` is the remembered one, so the command is found through the address PackCompiled
    // stored there. `draw` counts from 0 and has to lie inside the batch the block was carved for.
    auto* cmd = static_cast<uint8_t*>(cstate_desc_follow(slot, Load(slot, CSTATE_FCP_CMD_ADDR)));
    if (cmd == nullptr || draw >= batch) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t t = command->csharp_count;
    const uint32_t u = command->package_count;
    // The sums are kept in locals and stored only at the end, so the checks below can refuse the
    // draw with the slot's counts unchanged.
    const uint32_t csharp = Load(slot, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES) + t;
    const uint32_t packages = Load(slot, CSTATE_FCP_NUM_PACK_CMD) + u;
    if (csharp > kMaxCsharpEntries || packages > kMaxPackages ||
        cstate_fcp_constraint_holds(csharp, packages, Load(cmd, CSTATE_FCPCMD_INPUT_SIZE)) == 0) {
        // cstate_fcp_constraint_holds logs its own failure; this message covers the two count
        // limits, where the short-circuit skips that call.
        if (csharp > kMaxCsharpEntries || packages > kMaxPackages) {
            CDBG_ERROR(CDBG_MODULE_CSTATE, "Check fcp constraint fail during draw.");
        }
        return GLES_STATUS_FAILED;
    }
    if (t != 0) {
        auto* table = static_cast<uint8_t*>(cstate_desc_follow(slot, Load(slot, CSTATE_FCP_CSHARP_ADDR)));
        if (table == nullptr) {
            return GLES_STATUS_FAILED;
        }
        // Each draw owns `t` consecutive entries: with t = 2, draw 3 starts at entry 6.
        FillCommandCsharp(command, sources, table + uint64_t{t} * draw * CSTATE_FCP_CSHARP_BYTES);
    }
    // Output commands exist only for a command that reserves them; their
    // array holds one per batched draw.
    if (command->outputs_per_draw != 0) {
        // `g` is the number of output commands already in use, and so also the index of the new
        // one.
        const uint32_t g = Load(cmd, CSTATE_FCPCMD_NUM_OUTPUT);
        auto* outputs = static_cast<uint8_t*>(cstate_desc_follow(cmd, Load(cmd, CSTATE_FCPCMD_OUTPUT_CMD_ADDR)));
        if (outputs == nullptr || g >= batch) {
            return GLES_STATUS_FAILED;
        }
        const uint32_t total = Load(cmd, CSTATE_FCPCMD_TOTAL_SIZE);
        // Scales the total by the share of one draw: 24 for two draws becomes (24 / 2) * 3 = 36.
        // The zero case avoids a division by zero.
        cstate_field_store(cmd, CSTATE_FCPCMD_TOTAL_SIZE, g == 0 ? 0 : ((total / g) * (g + 1)) & kSizeMask);
        uint8_t* entry = outputs + g * CSTATE_FCP_OUT_CMD_BYTES;
        cstate_field_store(entry, CSTATE_FCPOUT_DMA_OUT_ADDR, sources->area_address / 16 + command->output_offset);
        cstate_field_store(entry, CSTATE_FCPOUT_DMA_OUT_SIZE, command->dma_out_size & kSizeMask);
        cstate_field_store(cmd, CSTATE_FCPCMD_NUM_OUTPUT, g + 1);
        // All output positions are computed again, not just the new one, because the start moves
        // as the batch grows. With a base address of 8, an output size of 4 and g = 1, the start
        // becomes 16 and the two outputs lie at 16 and 20.
        uint32_t tcm = (g + 1) * command->output_tcm_address;
        for (uint32_t k = 0; k <= g; ++k) {
            cstate_field_store(outputs + k * CSTATE_FCP_OUT_CMD_BYTES, CSTATE_FCPOUT_OUTPUT_TCM_ADDR,
                               tcm & kSizeMask);
            tcm += command->dma_out_size;
        }
    }
    // Stored last, when the new entries and output command are in place. The slot keeps its
    // package table address; only the number of packages used from it grows.
    cstate_field_store(slot, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES, csharp);
    cstate_field_store(slot, CSTATE_FCP_NUM_PACK_CMD, packages);
    return GLES_STATUS_OK;
}

// The render list whose batching state the context's draws use.
cframe_render_list* BatchList(const cstate_job_request* request)
{
    gles_context* context = request->context;
    gles_framebuffer* draw = context != nullptr ? context->framebuffers.draw_framebuffer : nullptr;
    cframe_manager* manager = draw != nullptr ? draw->frame_manager : nullptr;
    if (manager == nullptr || cframe_frame_ensure_render_list(manager) != 1) {
        return nullptr;
    }
    cframe_frame* frame = cframe_manager_current_frame(manager);
    return frame != nullptr ? frame->current : nullptr;
}

}  // namespace

const cpom_fcp_programs* cstate_stage_fcp_programs(const cpom_variant_entry* binding)
{
    if (binding == nullptr || binding->variant == nullptr) {
        return nullptr;
    }
    return binding->variant->fcp_programs;
}

// With C# entries and packages both present, the input size must not be 0. If either count is 0,
// all three values must be 0: (2, 3, 8) and (0, 0, 0) hold, (0, 1, 1) and (2, 0, 0) do not.
int cstate_fcp_constraint_holds(uint32_t csharp_count, uint32_t package_count, uint32_t input_size)
{
    const bool holds = (csharp_count != 0 && package_count != 0)
                           ? input_size != 0
                           : (csharp_count == package_count && package_count == input_size);
    if (!holds) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "Check fcp constraint fail during draw.");
    }
    return holds ? 1 : 0;
}

// Carves and clears the separate blocks of a generated program. `out` is reset first, so a null
// `csharp` on success means that no entries were asked for. After a failure the blocks already
// carved stay in `out`.
int cstate_alloc_fcp_command(cmem_chunk_list* arena, cstate_fcp_command_blocks* out, uint32_t csharp_count)
{
    *out = {};
    if (csharp_count != 0) {
        const uint64_t bytes = uint64_t{csharp_count} * CSTATE_FCP_CSHARP_BYTES;
        out->csharp = static_cast<uint8_t*>(cstate_desc_carve(arena, bytes, kCommandAlignmentLog2));
        if (out->csharp == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        memset_s(out->csharp, bytes, 0, bytes);
    }
    out->cmd = static_cast<uint8_t*>(cstate_desc_carve(arena, CSTATE_FCP_CMD_BYTES, kCommandAlignmentLog2));
    if (out->cmd == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    memset_s(out->cmd, CSTATE_FCP_CMD_BYTES, 0, CSTATE_FCP_CMD_BYTES);
    out->out_cmd = static_cast<uint8_t*>(cstate_desc_carve(arena, CSTATE_FCP_OUT_CMD_BYTES, kCommandAlignmentLog2));
    if (out->out_cmd == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    memset_s(out->out_cmd, CSTATE_FCP_OUT_CMD_BYTES, 0, CSTATE_FCP_OUT_CMD_BYTES);
    return GLES_STATUS_OK;
}

// Resolves each input of a generated program into a C# entry and gives the byte address for its
// results. An input that cannot be resolved leaves its entry untouched, so the caller must supply
// zeroed memory. Without a binding descriptor nothing is filled and the output address is 0.
void cstate_fill_fcp_sources(const cpom_fcp_generated_program* program, const cstate_fcp_sources* sources, uint8_t* csharp,
                             uint64_t* dma_output)
{
    *dma_output = 0;
    if (sources->sbd == nullptr) {
        return;
    }
    *dma_output = sources->area_address + program->output_offset;
    const UniformTable own = SbdTable(sources->sbd);
    const UniformTable stage = StageTable(sources);
    for (uint32_t i = 0; i < program->csharp_count; ++i) {
        uint8_t* entry = csharp + i * CSTATE_FCP_CSHARP_BYTES;
        // A program without an element list reads the uniform area for each entry, as long as its
        // table number, if it uses one, selects that area.
        const uint32_t element = program->elements != nullptr ? program->elements[i] : CPOM_FCP_ELEMENT_UNIFORM_AREA;
        if (program->extended_sources == 0) {
            if (element == CPOM_FCP_ELEMENT_UNIFORM_AREA) {
                StoreArea(entry, sources);
            } else {
                StoreUniform(entry, stage, element, sources, true);
            }
            continue;
        }
        // The low bit says what is wanted from the table and the remaining bits give its number: 4
        // is the buffer described by an entry of table 2, 5 is that table entry itself, and 510 is
        // table 255.
        const uint32_t descriptor = program->source_descriptors != nullptr ? program->source_descriptors[i] : 0;
        const uint32_t table_number = descriptor >> 1;
        if (table_number == kTableUniformArea) {
            if (element == CPOM_FCP_ELEMENT_UNIFORM_AREA) {
                StoreArea(entry, sources);
            } else {
                // Here the descriptor's own table is read even when the sources carry a direct
                // one, unlike the path without extended sources above.
                StoreUniform(entry, own, element, sources, true);
            }
            continue;
        }
        if (table_number >= kExtendedTables || sources->extended == nullptr) {
            continue;
        }
        const cstate_fcp_extended_tables* extended = sources->extended;
        auto* table = static_cast<const cstate_csharp*>(cstate_desc_follow(entry, extended->tables[table_number]));
        if (table == nullptr) {
            continue;
        }
        if ((descriptor & 1) != 0) {
            // The entry points at the 16-byte table entry itself, one unit long, so the program
            // can read the descriptor instead of the buffer behind it.
            cstate_store_fcp_csharp(entry, Address(&table[element]), 1, 1);
            continue;
        }
        const UniformEntry uniform = ReadUniform(&table[element]);
        uint64_t address = uniform.address;
        if (uniform.dynamic != 0) {
            // The tables share one offset list, and first_index[n - 1] is where table n begins.
            // For table 2 with first_index[1] = 4, dynamic index 3 reads offset 7. Table 0 begins
            // at 0 and needs no stored start.
            const uint32_t first = table_number == 0 ? 0 : extended->first_index[table_number - 1];
            address += DynamicOffset(sources, entry, first + uniform.dynamic_index);
        }
        cstate_store_fcp_csharp(entry, address, 0, UnitsOf(uniform.size, kMaxExtendedUnits));
    }
}

int cstate_fill_generated_fcp_command(uint8_t* fcp_slot, const cpom_fcp_generated_program* program,
                                      const cstate_fcp_command_blocks* blocks, const cstate_fcp_sources* sources)
{
    // Everything is checked before the first write, so a refusal leaves both the slot and the
    // blocks unchanged. A C# block or package table may be missing only when its count is 0.
    if (fcp_slot == nullptr || program == nullptr || blocks == nullptr || sources == nullptr ||
        blocks->cmd == nullptr || blocks->out_cmd == nullptr ||
        (program->csharp_count != 0 && blocks->csharp == nullptr) ||
        (program->package_count != 0 && program->package_table == 0)) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint64_t dma_output = 0;
    if (blocks->csharp != nullptr) {
        // A program without C# entries still writes results, so the other branch works out the
        // output address that the fill function would have given.
        cstate_fill_fcp_sources(program, sources, blocks->csharp, &dma_output);
    } else if (sources->sbd != nullptr) {
        dma_output = sources->area_address + program->output_offset;
    }
    WriteFcpSlot(fcp_slot, program->csharp_count, program->package_count, blocks->cmd, blocks->csharp,
                 program->package_table);
    // The package table address is stored for the hardware and also read here through a CPU
    // pointer, so it must be usable by both.
    const auto* packages = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(program->package_table));
    uint32_t input = 0;
    for (uint32_t i = 0; i < program->package_count; ++i) {
        // The input size is the sum of the package sizes. The output is placed right behind it:
        // packages of 12 and 8 give an input of 20, and with an output of 4 the total is 24 and
        // the output starts at 20.
        input += Load(packages + i * CSTATE_FCP_PKC_BYTES, CSTATE_FCPPKC_SIZE);
    }
    input &= kSizeMask;
    const uint32_t out_size = program->dma_out_size & kSizeMask;
    cstate_field_store(blocks->cmd, CSTATE_FCPCMD_INST_ADDR, program->program_address / 16);
    cstate_field_store(blocks->cmd, CSTATE_FCPCMD_INST_SIZE, program->inst_size & kSizeMask);
    cstate_field_store(blocks->cmd, CSTATE_FCPCMD_INPUT_SIZE, input);
    cstate_field_store(blocks->cmd, CSTATE_FCPCMD_TOTAL_SIZE, (input + out_size) & kSizeMask);
    cstate_field_store(blocks->cmd, CSTATE_FCPCMD_NUM_OUTPUT, 1);
    cstate_field_store(blocks->cmd, CSTATE_FCPCMD_OUTPUT_CMD_ADDR, Low32(Address(blocks->out_cmd)));
    cstate_field_store(blocks->cmd, CSTATE_FCPCMD_DMA_OUT_SIZE, out_size);
    cstate_field_store(blocks->out_cmd, CSTATE_FCPOUT_DMA_OUT_ADDR, dma_output / 16);
    cstate_field_store(blocks->out_cmd, CSTATE_FCPOUT_OUTPUT_TCM_ADDR, input);
    cstate_field_store(blocks->out_cmd, CSTATE_FCPOUT_DMA_OUT_SIZE, out_size);
    return GLES_STATUS_OK;
}

// Packs one compiled command into a new null job. The job is registered only once packing
// succeeded, so a refused command never enters the draw record. It gets no predecessor here; the
// caller adds the dependency that keeps commands in order.
int cstate_add_stage_fcp_job(cstate_draw_record* record, cmem_chunk_list* arena, int32_t* job_index,
                             const cpom_fcp_command* command, const cstate_fcp_sources* sources,
                             const cpom_variant_entry* binding, uint8_t flag)
{
    uint8_t* job = CarveNullJob(arena);
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    const int status = PackCompiled(arena, command, sources, BatchCount(binding), job);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    return RegisterNullJob(record, job, flag, -1, job_index);
}

// Builds all FCP work of a stage, each null job depending on the one before it. `job_index` ends
// at the last null job registered and is left alone when there is none, for example when a single
// vertex command goes into `fcp_slot`. Jobs registered before a failure stay in the record.
int cstate_build_stage_fcp_jobs(const cstate_job_request*, cstate_draw_record* record, cstate_draw_state* state,
                                cmem_chunk_list* arena, int32_t* job_index, const cpom_variant_entry* binding,
                                uint64_t value, uint8_t* fcp_slot, const cstate_dcd* dcd, uint32_t stage)
{
    const cpom_fcp_programs* programs = cstate_stage_fcp_programs(binding);
    if (programs == nullptr) {
        return GLES_STATUS_OK;
    }
    const cstate_fcp_sources sources = StageSources(state, value, dcd, stage);
    const uint8_t flag = stage == CSTATE_FOLD_STAGE_COMPUTE ? 1 : 0;
    // The vertex stage's last program runs in the draw job's own slot.
    const bool own_slot = stage == CSTATE_FOLD_STAGE_VERTEX && fcp_slot != nullptr;
    int32_t previous = -1;
    if (programs->has_commands != 0 && programs->command_count != 0 && programs->commands != nullptr) {
        const uint32_t batch = BatchCount(binding);
        for (uint32_t i = 0; i < programs->command_count; ++i) {
            const cpom_fcp_command* command = &programs->commands[i];
            // With three vertex commands, the first two become null jobs and the third is packed
            // into the draw job's slot; `job_index` then names the second.
            if (own_slot && i + 1 == programs->command_count) {
                return PackCompiled(arena, command, &sources, batch, fcp_slot);
            }
            int32_t added = -1;
            const int status = cstate_add_stage_fcp_job(record, arena, &added, command, &sources, binding, flag);
            if (status != GLES_STATUS_OK) {
                return status;
            }
            cstate_draw_record_add_dependency(record, added, previous);
            previous = added;
            *job_index = added;
        }
        return GLES_STATUS_OK;
    }
    // Generated programs are looked at only when no compiled commands are usable, because the
    // branch above returns in every case.
    if (programs->has_programs != 0 && programs->program_count != 0 && programs->programs != nullptr) {
        for (uint32_t i = 0; i < programs->program_count; ++i) {
            const cpom_fcp_generated_program* program = &programs->programs[i];
            const uint32_t batch = programs->batch_count;
            const uint32_t t = program->csharp_count;
            // For a batch, one entry is counted once and the others once for each draw: 3 entries
            // and a batch of 4 need 4 * 2 + 1 = 9. The fill below writes only the first `t`; the
            // rest stay zero.
            const uint32_t entries = batch > 1 && t != 0 ? batch * (t - 1) + 1 : t;
            const bool last_in_slot = own_slot && i + 1 == programs->program_count;
            uint8_t* job = last_in_slot ? fcp_slot : CarveNullJob(arena);
            if (job == nullptr) {
                return GLES_STATUS_GPU_MEMORY;
            }
            cstate_fcp_command_blocks blocks{};
            int status = cstate_alloc_fcp_command(arena, &blocks, entries);
            if (status == GLES_STATUS_OK) {
                status = cstate_fill_generated_fcp_command(job, program, &blocks, &sources);
            }
            // The last vertex program sits in the draw job's own slot, so there is no null job to
            // register for it.
            if (status != GLES_STATUS_OK || last_in_slot) {
                return status;
            }
            int32_t added = -1;
            status = RegisterNullJob(record, job, flag, previous, &added);
            if (status != GLES_STATUS_OK) {
                return status;
            }
            previous = added;
            *job_index = added;
        }
    }
    return GLES_STATUS_OK;
}

// Brings a stage's constants up to date for one draw. The dirty bit is cleared only after success,
// so a failed attempt is made again the next time. Appending to a batch leaves `job_index` and
// `fcp_slot` untouched, since the work goes into the slot remembered from an earlier draw.
int cstate_emit_stage_constants(const cstate_job_request* request, cstate_draw_record* record,
                                cstate_draw_state* state, cmem_chunk_list* arena, int32_t* job_index,
                                const cpom_variant_entry* binding, uint64_t value, uint8_t* fcp_slot,
                                const cstate_dcd* dcd, uint32_t stage, uint32_t dirty_bit)
{
    const uint32_t bit = 1u << dirty_bit;
    if ((state->dirty & bit) == 0) {
        return GLES_STATUS_OK;
    }
    const cpom_fcp_programs* programs = cstate_stage_fcp_programs(binding);
    const uint32_t batch = BatchCount(binding);
    // Batches grow one compiled command; anything else builds afresh.
    const bool single_command = programs != nullptr && programs->has_commands != 0 &&
                                programs->command_count == 1 && programs->commands != nullptr;
    const bool batchable_stage = stage == CSTATE_FOLD_STAGE_VERTEX || stage == CSTATE_FOLD_STAGE_FRAGMENT;
    // Draws with an evaluation stage are kept out of batches, except for the rendering draw of a
    // geometry pass.
    const bool tess_outside_geometry =
        (cstate_pipeline_stage_flags(state) & CSTATE_STAGE_BIT_TESS_EVALUATION) != 0 &&
        state->mode != CSTATE_MODE_GEOMETRY_RENDERING;
    cframe_render_list* list = nullptr;
    if (batch >= 2 && single_command && batchable_stage && !tess_outside_geometry && request->context != nullptr) {
        list = BatchList(request);
    }
    if (list == nullptr) {
        const int status =
            cstate_build_stage_fcp_jobs(request, record, state, arena, job_index, binding, value, fcp_slot, dcd, stage);
        if (status == GLES_STATUS_OK) {
            state->dirty &= ~bit;
        }
        return status;
    }
    const bool vertex = stage == CSTATE_FOLD_STAGE_VERTEX;
    // Held by reference because the count and the slot must outlive this draw: they live in the
    // render list, with separate pairs for vertex and fragment work.
    uint8_t& count = vertex ? list->vertex_batches : list->fragment_batches;
    void*& remembered = vertex ? list->vertex_fcp_slot : list->fragment_null_job;
    // A changed program, an unstarted batch or a missing slot means there is no command this draw
    // could join.
    if (state->program_changed != 0 || count == 0 || remembered == nullptr) {
        // A local index starting at -1 shows whether this call registered a job, whatever
        // `job_index` already held.
        int32_t added = -1;
        const int status =
            cstate_build_stage_fcp_jobs(request, record, state, arena, &added, binding, value, fcp_slot, dcd, stage);
        // A batch starts only on fresh work that was fully built: a later
        // draw must never grow a command that failed half way, or a job
        // of another draw.
        count = 0;
        remembered = nullptr;
        if (status != GLES_STATUS_OK) {
            return status;
        }
        if (added >= 0) {
            *job_index = added;
        }
        // Vertex work is remembered by the draw job's slot and fragment work by its null job,
        // which is itself the slot. If neither exists, no batch starts and the next draw builds
        // afresh.
        void* start = vertex ? static_cast<void*>(fcp_slot) : nullptr;
        if (!vertex && added >= 0) {
            start = cstate_draw_record_job(record, added)->job;
        }
        if (start != nullptr) {
            count = 1;
            remembered = start;
        }
        state->dirty &= ~bit;
        return GLES_STATUS_OK;
    }
    const cstate_fcp_sources sources = StageSources(state, value, dcd, stage);
    const int status =
        AppendToBatch(static_cast<uint8_t*>(remembered), &programs->commands[0], &sources, count, batch);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    ++count;
    // A full batch is closed at once. With a batch of 4, the fresh build sets the count to 1,
    // three appends bring it to 4 and reset it, and the fifth draw starts a new command.
    if (count >= batch) {
        count = 0;
        remembered = nullptr;
    }
    state->dirty &= ~bit;
    return GLES_STATUS_OK;
}
