/*
 * Builds the binding descriptors of a draw's shader stages: textures, uniforms, constants, storage
 * buffers and private memory go into descriptor memory, and their addresses and counts into the
 * stage's sbd. The entry points choose slots and places, and all end in BuildOne, which asks the
 * program for the stage's information and runs the steps in a fixed order, stopping at the first
 * failure. Uniform blocks and constant tables are cached per slot in the draw state, and reused
 * while the slot's dirty bit is clear and source, count and serial match. Storage tables aren't
 * cached.
 */
#include "gles/cstate/draw/pso/cstate_stage_binding.h"

#include <atomic>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kUniformBlockAlignmentLog2 = 8;
constexpr uint32_t kTableAlignmentLog2 = 5;
// The unit in which a uniform block's length is recorded: a 256-byte block counts as 8 units.
constexpr uint32_t kUniformUnitBytes = 32;
constexpr uint32_t kConstantUnitBytes = 16;
// The constant data block carries four bytes more than the data.
constexpr uint32_t kConstantSlack = 4;
constexpr uint32_t kInlineFragmentUnits = 19;
constexpr uint32_t kInlineOtherUnits = 22;
constexpr uint32_t kPrivateShift = 7;
// Table counts are stored less one in 4 bits, so 16 entries, stored as 15, are the most a table
// can have.
constexpr uint32_t kTableCountLimit = 16;

// Keeps address bits 4 to 31, so a table must be aligned to 16 bytes; the 32 bytes of
// kTableAlignmentLog2 satisfy that. Address 0x12345680 becomes 0x1234568.
uint32_t TableAddress(uint64_t address)
{
    return static_cast<uint32_t>(address >> 4) & 0x0FFFFFFFu;
}

uint64_t Address(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// Null when the state has no descriptor arenas. Otherwise arena_select picks one of two lists, and
// the blocks and tables made here are carved from that list.
cmem_chunk_list* Arena(const cstate_draw_state* state)
{
    if (state->desc_arenas == nullptr) {
        return nullptr;
    }
    return state->arena_select != 0 ? state->desc_arenas->alternate : state->desc_arenas->primary;
}

// Each call site passes its own static flag, so a repeated refusal logs once per site while the
// failure status is returned every time. The atomic exchange lets just one of several threads log.
int Refused(std::atomic<bool>* logged, const char* what, uint32_t slot)
{
    if (!logged->exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "stage binding of slot %u: %s", slot, what);
    }
    return GLES_STATUS_FAILED;
}

// The program's callback supplies everything BuildOne binds; a null result makes BuildOne refuse
// the stage.
const cstate_stage_program_info* InfoOf(const cstate_draw_state* state, uint32_t slot,
                                        const cpom_variant_entry* binding)
{
    const cstate_draw_program* program = state->draw_program;
    if (program == nullptr || program->stage_info == nullptr) {
        return nullptr;
    }
    return program->stage_info(program->user, state, slot, binding);
}

// The executable variant a draw's stage slot runs.
const cpom_variant_entry* BindingOf(const cstate_draw_state* state, uint32_t slot)
{
    switch (slot) {
    case CSTATE_STAGE_SLOT_BINNING_VERTEX:
        return static_cast<const cpom_variant_entry*>(state->vertex_variants[0]);
    case CSTATE_STAGE_SLOT_VERTEX:
        return static_cast<const cpom_variant_entry*>(state->vertex_variants[1]);
    case CSTATE_STAGE_SLOT_RENDERING_VERTEX:
        return static_cast<const cpom_variant_entry*>(state->vertex_variants[2]);
    case CSTATE_STAGE_SLOT_TESS_CONTROL:
        return cstate_tcs_variant_entry(state);
    case CSTATE_STAGE_SLOT_TESS_EVALUATION:
        return cstate_tes_variant_entry(state, 0);
    case CSTATE_STAGE_SLOT_FRAGMENT:
        return static_cast<const cpom_variant_entry*>(state->fragment_variant);
    case CSTATE_STAGE_SLOT_COMPUTE:
        return static_cast<const cpom_variant_entry*>(state->compute_variant);
    default:
        break;
    }
    // The remaining slots run the first variant of their stage executable; null means there is
    // none.
    const cpom_stage_executable* executable = cstate_stage_program(state, slot);
    if (executable == nullptr || executable->set.entries == nullptr || executable->set.variant_count == 0) {
        return nullptr;
    }
    return &executable->set.entries[0];
}

// The entry count must not be 0: 0 - 1 cut to 4 bits would store 15, which stands for sixteen
// entries. The callers test the count first.
void StoreCount(cstate_sbd* sbd, gles_block_field<cstate_sbd> address, gles_block_field<cstate_sbd> count,
                uint64_t table, uint32_t entries)
{
    gles_block_store(*sbd, address, TableAddress(table));
    gles_block_store(*sbd, count, (entries - 1) & 0xF);
}

// The stage's texture descriptors.
int Textures(cstate_draw_record* record, cstate_draw_state* state, const cstate_stage_program_info* info,
             uint32_t slot, cstate_sbd* sbd)
{
    if (info->textures == nullptr) {
        return GLES_STATUS_OK;
    }
    cstate_stage_texture_tables tables{};
    const int status = cstate_build_stage_textures(record, state, info->textures, slot, &tables);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // With many_samplers set the tables are still built, but their addresses and counts don't go
    // into the sbd.
    if (state->many_samplers != 0) {
        return GLES_STATUS_OK;
    }
    if (tables.texture_table != 0 && tables.texture_count != 0) {
        StoreCount(sbd, CSTATE_SBD_TSHARP_ADDR, CSTATE_SBD_TSHARP_COUNT, tables.texture_table, tables.texture_count);
        gles_block_store(*sbd, CSTATE_SBD_TSHARP_EXP_FORM, tables.expanded);
    }
    if (tables.sampler_table != 0 && tables.unit_count != 0) {
        StoreCount(sbd, CSTATE_SBD_SSHARP_ADDR, CSTATE_SBD_SSHARP_COUNT, tables.sampler_table, tables.unit_count);
    }
    return GLES_STATUS_OK;
}

// The uniform buffers the stage reads.
int BufferUniforms(const cstate_draw_state* state, const cstate_stage_program_info* info)
{
    if (info->store == nullptr) {
        return GLES_STATUS_OK;
    }
    if (info->buffer_address_first != CSTATE_NO_UNIFORM) {
        for (uint32_t i = 0; i < CSTATE_BUFFER_ADDRESS_UNIFORMS; ++i) {
            const uint64_t address = state->buffer_address_pointers[i];
            // A zero address stores nothing, so that uniform keeps its earlier value.
            if (address != 0) {
                info->store(info->store_user, static_cast<uint32_t>(info->buffer_address_first) + i, &address,
                            sizeof(address));
            }
        }
    }
    if (info->runtime_size_first == CSTATE_NO_UNIFORM) {
        return GLES_STATUS_OK;
    }
    return cstate_write_runtime_sizes(&info->bindings, &info->storage, static_cast<uint32_t>(info->runtime_size_first),
                                      info->store, info->store_user) == CSTATE_RESOURCES_OK
               ? GLES_STATUS_OK
               : GLES_STATUS_FAILED;
}

struct UniformBlock {
    uint64_t address;
    uint32_t units;
};

// A stage's constant folding writes its results into the stage's uniform
// block: a block made anew holds none of them until the folding runs
// again, so a changed uniform must make the draw fold again.
void MarkFoldingDirty(cstate_draw_state* state, uint32_t slot)
{
    // The three vertex slots share one dirty bit; the tessellation slots and the remaining ones
    // mark nothing here.
    switch (slot) {
    case CSTATE_STAGE_SLOT_COMPUTE:
        state->dirty |= 1u << CSTATE_CONSTANTS_DIRTY_COMPUTE;
        break;
    case CSTATE_STAGE_SLOT_VERTEX:
    case CSTATE_STAGE_SLOT_BINNING_VERTEX:
    case CSTATE_STAGE_SLOT_RENDERING_VERTEX:
        state->dirty |= 1u << CSTATE_CONSTANTS_DIRTY_VERTEX;
        break;
    case CSTATE_STAGE_SLOT_FRAGMENT:
        state->dirty |= 1u << CSTATE_CONSTANTS_DIRTY_FRAGMENT;
        break;
    default:
        break;
    }
}

// The default uniform block, unless the uniforms sit inline.
int DefaultBlock(cstate_draw_state* state, const cstate_stage_program_info* info, uint32_t slot,
                 UniformBlock* block)
{
    if (info->inline_layout != 0 || info->uniform_count == 0) {
        return GLES_STATUS_OK;
    }
    const uint16_t bit = static_cast<uint16_t>(1u << slot);
    // Count, source and serial catch a change that the dirty bit doesn't report, such as a slot
    // now fed from another source.
    const bool reuse = (state->stage_uniforms_dirty & bit) == 0 && state->last_uniform_block[slot] != 0 &&
                       state->last_uniform_count[slot] == info->uniform_count &&
                       state->last_uniform_source[slot] == info->uniforms.data &&
                       state->last_uniform_serial[slot] == info->uniform_serial;
    if (!reuse) {
        // The copy list comes with the stage's binary, which may come back
        // from an application's cache: a copy must stay inside the block.
        for (uint32_t i = 0; i < info->copies.count && info->copies.entries != nullptr; ++i) {
            const cstate_uniform_copy& copy = info->copies.entries[i];
            // Added in 64 bits so that a huge offset can't wrap: 0xFFFFFFF0 + 0x20 would come out
            // as 0x10 in 32 bits and pass.
            if (uint64_t{copy.destination_offset} + copy.length > info->default_block_length) {
                static std::atomic<bool> logged{false};
                return Refused(&logged, "a uniform copy lies outside the uniform block", slot);
            }
        }
        auto* memory = static_cast<uint8_t*>(
            cstate_desc_carve(Arena(state), info->default_block_length, kUniformBlockAlignmentLog2));
        if (memory == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
        // The copies need not cover the whole block; bytes that none of them writes read as zero.
        memset(memory, 0, info->default_block_length);
        cstate_write_uniform_block(&info->uniforms, &info->copies, memory);
        state->last_uniform_block[slot] = Address(memory);
        state->last_uniform_units[slot] = info->default_block_length / kUniformUnitBytes;
        state->last_uniform_count[slot] = info->uniform_count;
        state->last_uniform_source[slot] = info->uniforms.data;
        state->last_uniform_serial[slot] = info->uniform_serial;
        state->stage_uniforms_dirty = static_cast<uint16_t>(state->stage_uniforms_dirty & ~bit);
        MarkFoldingDirty(state, slot);
    }
    *block = {state->last_uniform_block[slot], state->last_uniform_units[slot]};
    return GLES_STATUS_OK;
}

// The constant table: the table address, 0 without entries.
int ConstantTable(cstate_draw_state* state, const cstate_stage_program_info* info, uint32_t slot,
                  UniformBlock* block, uint64_t* table)
{
    *table = 0;
    if (info->csharp_count == 0) {
        return GLES_STATUS_OK;
    }
    const uint16_t bit = static_cast<uint16_t>(1u << slot);
    // The bound uniform buffers aren't among these keys, so a changed binding takes effect only if
    // the slot's constants dirty bit is set as well.
    if ((state->stage_constants_dirty & bit) == 0 && state->last_csharp_table[slot] != 0 &&
        state->last_csharp_count[slot] == info->csharp_count &&
        state->last_constant_source[slot] == info->constant_data &&
        state->last_constant_serial[slot] == info->constant_serial) {
        *table = state->last_csharp_table[slot];
        // The inline block lives in the cached data, so reusing the table means reusing that block
        // too.
        if (info->inline_layout != 0) {
            *block = {state->last_uniform_block[slot], state->last_uniform_units[slot]};
        }
        return GLES_STATUS_OK;
    }
    cmem_chunk_list* arena = Arena(state);
    const uint64_t table_bytes = static_cast<uint64_t>(info->csharp_count) * sizeof(cstate_csharp);
    auto* entries = static_cast<cstate_csharp*>(cstate_desc_carve(arena, table_bytes, kTableAlignmentLog2));
    const uint64_t data_bytes = static_cast<uint64_t>(info->constant_length) + kConstantSlack;
    // A failed table carve leaves data null as well, so the one test below covers both.
    auto* data = entries != nullptr ? static_cast<uint8_t*>(cstate_desc_carve(arena, data_bytes, kTableAlignmentLog2))
                                    : nullptr;
    if (data == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset(entries, 0, table_bytes);
    memset(data, 0, data_bytes);
    // A stage without constant data may have no source pointer, so the copy is skipped for length
    // 0.
    if (info->constant_length != 0 &&
        memcpy_s(data, data_bytes, info->constant_data, info->constant_length) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        return GLES_STATUS_COPY_FAILED;
    }
    for (uint32_t i = 0; i < info->descriptor_count; ++i) {
        const cstate_csharp_descriptor& descriptor = info->descriptors[i];
        // Computed in 64 bits and bounded by the carved size, slack included: 124 bytes of data
        // give 128, so offset 64 with 4 units of 16 bytes ends at 128 and still passes.
        const uint64_t end = static_cast<uint64_t>(descriptor.offset) + uint64_t{descriptor.units} * kConstantUnitBytes;
        if (descriptor.entry >= info->csharp_count || end > data_bytes) {
            static std::atomic<bool> logged{false};
            return Refused(&logged, "a constant-buffer entry lies outside its table or data", slot);
        }
        cstate_csharp& entry = entries[descriptor.entry];
        const uint64_t address = Address(data) + descriptor.offset;
        gles_block_store(entry, CSTATE_CSHARP_ADDRESS_LOW, static_cast<uint32_t>(address));
        gles_block_store(entry, CSTATE_CSHARP_ADDRESS_HIGH, static_cast<uint32_t>(address >> 32));
        gles_block_store(entry, CSTATE_CSHARP_SIZE, descriptor.units * kConstantUnitBytes);
    }
    // A fragment stage gets 19 units and any other stage 22, each from its own offset in the data.
    // The data was carved anew, so earlier folding results are gone and the folding has to run
    // again.
    if (info->inline_layout != 0) {
        const bool fragment = slot == CSTATE_STAGE_SLOT_FRAGMENT;
        *block = {Address(data) + (fragment ? info->inline_fragment_offset : info->inline_other_offset),
                  fragment ? kInlineFragmentUnits : kInlineOtherUnits};
        state->last_uniform_block[slot] = block->address;
        state->last_uniform_units[slot] = block->units;
        MarkFoldingDirty(state, slot);
    }
    // Checked before the fill, which is given no table size. An entry marked unused needs no place
    // in the table.
    for (uint32_t i = 0; i < info->blocks.count && info->blocks.items != nullptr; ++i) {
        const uint32_t entry = info->blocks.items[i].entry;
        if (entry != CSTATE_ENTRY_UNUSED && entry >= info->csharp_count) {
            static std::atomic<bool> logged{false};
            return Refused(&logged, "a uniform block's entry lies outside its table", slot);
        }
    }
    const int status = cstate_fill_uniform_block_entries(&info->bindings, arena, &info->blocks, entries);
    if (status != CSTATE_RESOURCES_OK) {
        return status == CSTATE_RESOURCES_NO_MEMORY ? GLES_STATUS_GPU_MEMORY : GLES_STATUS_FAILED;
    }
    *table = Address(entries);
    // Recorded after all entries are filled, so a table whose filling failed is not cached.
    state->last_csharp_table[slot] = *table;
    state->last_csharp_count[slot] = info->csharp_count;
    state->last_constant_source[slot] = info->constant_data;
    state->last_constant_serial[slot] = info->constant_serial;
    state->stage_constants_dirty = static_cast<uint16_t>(state->stage_constants_dirty & ~bit);
    return GLES_STATUS_OK;
}

// The storage table, for the slots that own their storage table.
int StorageTable(cstate_draw_state* state, const cstate_stage_program_info* info, uint32_t slot, uint64_t* table,
                 uint32_t* count)
{
    *table = 0;
    *count = 0;
    const uint32_t flags = cstate_pipeline_stage_flags(state);
    switch (slot) {
    case CSTATE_STAGE_SLOT_COMPUTE:
    case CSTATE_STAGE_SLOT_FRAGMENT:
    case CSTATE_STAGE_SLOT_AUXILIARY:
    case CSTATE_STAGE_SLOT_ROUNDS:
        break;
    case CSTATE_STAGE_SLOT_VERTEX:
        // A vertex stage that feeds a geometry stage directly gets the geometry buffer table; with
        // tessellation evaluation in between it does not.
        if ((flags & CSTATE_STAGE_BIT_GEOMETRY) != 0 && (flags & CSTATE_STAGE_BIT_TESS_EVALUATION) == 0) {
            return cstate_build_geometry_buffer_table(state, Arena(state), table, count) == CSTATE_RESOURCES_OK
                       ? GLES_STATUS_OK
                       : GLES_STATUS_GPU_MEMORY;
        }
        // Otherwise the job's own builder gives the vertex stage its table.
        return GLES_STATUS_OK;
    case CSTATE_STAGE_SLOT_TESS_CONTROL:
    case CSTATE_STAGE_SLOT_TESS_EVALUATION:
        return cstate_build_tess_buffer_table(state, Arena(state), table, count) == CSTATE_RESOURCES_OK
                   ? GLES_STATUS_OK
                   : GLES_STATUS_GPU_MEMORY;
    default:
        return GLES_STATUS_OK;
    }
    if (info->usharp_count == 0) {
        return GLES_STATUS_OK;
    }
    const uint64_t bytes = static_cast<uint64_t>(info->usharp_count) * sizeof(cstate_usharp);
    auto* entries = static_cast<cstate_usharp*>(cstate_desc_carve(Arena(state), bytes, kTableAlignmentLog2));
    if (entries == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset(entries, 0, bytes);
    for (uint32_t i = 0; i < info->storage.count && info->storage.items != nullptr; ++i) {
        const uint32_t entry = info->storage.items[i].entry;
        // The fill below isn't told the table size either, so the range is checked first.
        if (entry != CSTATE_ENTRY_UNUSED && entry >= info->usharp_count) {
            static std::atomic<bool> logged{false};
            return Refused(&logged, "a storage buffer's entry lies outside its table", slot);
        }
    }
    cstate_fill_storage_buffer_entries(&info->bindings, &info->storage, entries);
    // Images share the table with storage buffers and are copied after them, so an image's bytes
    // land on top if both name one entry. No unused marker is accepted for an image: it needs an
    // entry in range and a descriptor.
    for (uint32_t i = 0; i < info->image_count; ++i) {
        const cstate_stage_image& image = info->images[i];
        if (image.entry >= info->usharp_count || image.descriptor == nullptr) {
            static std::atomic<bool> logged{false};
            return Refused(&logged, "an image's entry lies outside its table", slot);
        }
        memcpy_s(entries[image.entry].bytes, sizeof(cstate_usharp), image.descriptor, CSTATE_IMAGE_DESCRIPTOR_BYTES);
    }
    *table = Address(entries);
    *count = info->usharp_count;
    return GLES_STATUS_OK;
}

// The order of the steps matters: uniform values are stored before they are copied into a block,
// ConstantTable may supply the block that DefaultBlock left empty, and the block is recorded
// before the private memory base is read back from the record. After a failure the sbd may already
// hold fields of earlier steps.
int BuildOne(cstate_draw_record* record, cstate_draw_state* state, uint32_t slot, cstate_sbd* sbd,
             const cpom_variant_entry* binding)
{
    const cstate_stage_program_info* info = InfoOf(state, slot, binding);
    if (info == nullptr) {
        static std::atomic<bool> logged{false};
        return Refused(&logged, "no program information", slot);
    }
    // The slot indexes the per-slot arrays and selects a bit in the 16-bit dirty masks, and the
    // table counts must fit their 4-bit fields. A count without its array is refused because later
    // loops read the array without a null test.
    if (slot >= CSTATE_STAGE_SLOTS || info->csharp_count > kTableCountLimit || info->usharp_count > kTableCountLimit ||
        (info->descriptor_count != 0 && info->descriptors == nullptr) ||
        (info->image_count != 0 && info->images == nullptr)) {
        static std::atomic<bool> logged{false};
        return Refused(&logged, "its tables do not fit the descriptor", slot);
    }
    int status = Textures(record, state, info, slot, sbd);
    if (status == GLES_STATUS_OK) {
        status = BufferUniforms(state, info);
    }
    UniformBlock block{};
    if (status == GLES_STATUS_OK) {
        status = DefaultBlock(state, info, slot, &block);
    }
    uint64_t table = 0;
    if (status == GLES_STATUS_OK) {
        status = ConstantTable(state, info, slot, &block, &table);
    }
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // The constant table into the descriptor; the record keeps the block.
    cstate_sbd_set_csharp(table, info->csharp_count, sbd);
    cstate_record_stage_uniforms(state->current_rmu, slot, block.address, block.units);
    // The storage table.
    uint32_t count = 0;
    // The table variable is reused: StorageTable resets it, so it no longer holds the constant
    // table's address.
    status = StorageTable(state, info, slot, &table, &count);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    if (table != 0 && count != 0) {
        StoreCount(sbd, CSTATE_SBD_USHARP_ADDR, CSTATE_SBD_USHARP_COUNT, table, count);
    }
    // Private memory sits behind the uniform block.
    if ((info->executable_flags & CSTATE_EXECUTABLE_PRIVATE_MEMORY) != 0 && info->private_count != 0) {
        // The base is stored in 128-byte steps, so its low seven bits are dropped: a block at
        // 0x10000 with offset 0x200 gives 0x10200 >> 7 = 0x204. The count goes in less one, 64 as
        // 63.
        const uint64_t base = cstate_stage_uniform_block(state->current_rmu, slot).address + info->private_offset;
        gles_block_store(*sbd, CSTATE_SBD_AFSHARP_ADDR, static_cast<uint32_t>(base >> kPrivateShift) & 0x1FFFFFFu);
        gles_block_store(*sbd, CSTATE_SBD_AFSHARP_COUNT, (info->private_count - 1) & 0x3F);
    }
    return GLES_STATUS_OK;
}

cstate_sbd* Place(uint8_t* table, uint32_t byte)
{
    return reinterpret_cast<cstate_sbd*>(table + byte);
}

}  // namespace

// For callers that bring their own sbd and variant: no place in a draw's table is worked out and
// no second descriptor is added.
int cstate_build_stage_sbd(cstate_draw_record* record, cstate_draw_state* state, uint32_t stage_slot,
                           cstate_sbd* sbd, const cpom_variant_entry* binding)
{
    return BuildOne(record, state, stage_slot, sbd, binding);
}

int cstate_build_stage_sbd_alt(cstate_draw_record* record, cstate_draw_state* state, uint32_t stage_slot,
                               cstate_sbd* sbd, const cpom_variant_entry* binding)
{
    return BuildOne(record, state, stage_slot, sbd, binding);
}

// Builds the slot's descriptor at its fixed place in the table and, for two slots, possibly a
// second one: the vertex slot adds the binning variant, and the evaluation slot adds the rendering
// vertex place.
int cstate_build_graphics_sbds(cstate_draw_record* record, cstate_draw_state* state, uint8_t* table,
                               uint32_t stage_slot)
{
    uint32_t place;
    switch (stage_slot) {
    case CSTATE_STAGE_SLOT_VERTEX:
    case CSTATE_STAGE_SLOT_RENDERING_VERTEX:
        place = CSTATE_DSC_VS_SBD;
        break;
    case CSTATE_STAGE_SLOT_FRAGMENT:
        place = CSTATE_DSC_FS_SBD;
        break;
    case CSTATE_STAGE_SLOT_BINNING_VERTEX:
        place = CSTATE_DSC_BVS_SBD;
        break;
    case CSTATE_STAGE_SLOT_TESS_CONTROL:
        place = CSTATE_DSC_TCS_SBD;
        break;
    case CSTATE_STAGE_SLOT_TESS_EVALUATION:
        place = CSTATE_DSC_TES_SBD;
        break;
    default: {
        static std::atomic<bool> logged{false};
        return Refused(&logged, "no place in the draw's descriptor table", stage_slot);
    }
    }
    int status = BuildOne(record, state, stage_slot, Place(table, place), BindingOf(state, stage_slot));
    if (status != GLES_STATUS_OK) {
        return status;
    }
    const void* binning = state->vertex_variants[0];
    // A binning variant equal to the vertex variant isn't bound a second time; the binning place
    // is then left as it is.
    if (stage_slot == CSTATE_STAGE_SLOT_VERTEX && binning != nullptr && binning != state->vertex_variants[1]) {
        status = BuildOne(record, state, CSTATE_STAGE_SLOT_BINNING_VERTEX, Place(table, CSTATE_DSC_BVS_SBD),
                          BindingOf(state, CSTATE_STAGE_SLOT_BINNING_VERTEX));
    }
    // Without a geometry stage, the evaluation stage also takes the rendering vertex place. This
    // second build runs the same slot again, so it can reuse the uniform block and constant table
    // that the first one cached.
    if (status == GLES_STATUS_OK && stage_slot == CSTATE_STAGE_SLOT_TESS_EVALUATION &&
        (cstate_pipeline_stage_flags(state) & CSTATE_STAGE_BIT_GEOMETRY) == 0) {
        status = BuildOne(record, state, CSTATE_STAGE_SLOT_TESS_EVALUATION, Place(table, CSTATE_DSC_VS_SBD),
                          BindingOf(state, CSTATE_STAGE_SLOT_TESS_EVALUATION));
    }
    return status;
}

// Builds the descriptors of the stages the pipeline has, up to the first failure. The vertex slot
// has to come before tessellation evaluation, since both write the rendering vertex place and
// evaluation must be the one that stays.
int cstate_build_vertex_fragment_sbds(cstate_draw_record* record, cstate_draw_state* state, uint8_t* table)
{
    // A geometry rendering draw binds its two vertex variants here, binning first, and returns.
    if (state->mode == CSTATE_MODE_GEOMETRY_RENDERING) {
        const int status = cstate_build_graphics_sbds(record, state, table, CSTATE_STAGE_SLOT_BINNING_VERTEX);
        return status != GLES_STATUS_OK ? status : cstate_build_graphics_sbds(record, state, table, CSTATE_STAGE_SLOT_RENDERING_VERTEX);
    }
    int status = cstate_build_graphics_sbds(record, state, table, CSTATE_STAGE_SLOT_VERTEX);
    const uint32_t flags = cstate_pipeline_stage_flags(state);
    if (status == GLES_STATUS_OK && (flags & CSTATE_STAGE_BIT_TESS_CONTROL) != 0) {
        status = cstate_build_graphics_sbds(record, state, table, CSTATE_STAGE_SLOT_TESS_CONTROL);
    }
    if (status == GLES_STATUS_OK && (flags & CSTATE_STAGE_BIT_TESS_EVALUATION) != 0) {
        status = cstate_build_graphics_sbds(record, state, table, CSTATE_STAGE_SLOT_TESS_EVALUATION);
    }
    if (status == GLES_STATUS_OK && (flags & CSTATE_STAGE_BIT_FRAGMENT) != 0) {
        status = cstate_build_graphics_sbds(record, state, table, CSTATE_STAGE_SLOT_FRAGMENT);
    }
    return status;
}
