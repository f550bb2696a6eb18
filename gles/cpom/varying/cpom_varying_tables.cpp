/*
 * Works out where each varying sits when one shader stage hands its outputs to the next through
 * memory. For every slot the linked program's tables hold an offset and a kind, next to a set of
 * record sizes. The arrays are allocated first; a single walk over the stages then binds a stage's
 * inputs to what the stage before it placed, and places its own outputs after that. A second walk
 * does the same between programs linked apart, with the writer's tables as the source. The order
 * matters, because each stage copies offsets and sizes an earlier one left behind.
 */
#include "gles/cpom/varying/cpom_varying_tables.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/link/cpom_stage_check.h"
#include "gles/cpom/symbols/cpom_types.h"

// Each boundary's writer tables, then its reader's, in boundary order.
const uint32_t CPOM_VARYING_TABLE_CODES[CPOM_VT_COUNT] = {
    CMPBE_INTERFACE_SEMANTICS[0].output_offsets, CMPBE_INTERFACE_SEMANTICS[0].output_buffers,
    CMPBE_INTERFACE_SEMANTICS[0].input_offsets,  CMPBE_INTERFACE_SEMANTICS[0].input_buffers,
    CMPBE_INTERFACE_SEMANTICS[1].output_offsets, CMPBE_INTERFACE_SEMANTICS[1].output_buffers,
    CMPBE_INTERFACE_SEMANTICS[1].input_offsets,  CMPBE_INTERFACE_SEMANTICS[1].input_buffers,
    CMPBE_INTERFACE_SEMANTICS[2].output_offsets, CMPBE_INTERFACE_SEMANTICS[2].output_buffers,
    CMPBE_INTERFACE_SEMANTICS[2].input_offsets,  CMPBE_INTERFACE_SEMANTICS[2].input_buffers};

namespace {

// The range kind that carries a varying slot, in a node's range records
// (their `kind` field holds the compiler's range word 3) and in an output
// item's register entry (its fifth word).
constexpr uint32_t RANGE_KIND_VARYING = 8;
// Positions in 32-bit words within the register entry that an output item's record points to.
constexpr uint32_t ITEM_ENTRY_KIND_WORD = 4;
// The third word holds the slot, which counts as a varying slot only when the kind word of the
// same entry says so.
constexpr uint32_t ITEM_ENTRY_SLOT_WORD = 2;
// An item with this register index is passed over when vertex outputs are placed, so it takes no
// room in the record.
constexpr int32_t NO_REGISTER = -1;

// The type codes that need their own treatment. Tessellation levels are counted in values, and
// position and point size can share one place.
constexpr uint32_t CODE_TESS_LEVEL_OUTER = CMPBE_SEMANTICS_TESS_LEVEL_OUTER;
constexpr uint32_t CODE_TESS_LEVEL_INNER = CMPBE_SEMANTICS_TESS_LEVEL_INNER;
constexpr uint32_t CODE_POSITION = CPOM_TYPE_CODE_POSITION;
constexpr uint32_t CODE_POINT_SIZE = CMPBE_SEMANTICS_POINT_SIZE;
constexpr uint32_t CODE_BLOCK = CMPBE_SEMANTICS_BUILTIN_BLOCK;
// Evaluation outputs with these codes get the fetched kind; the second one does so only when there
// is no geometry stage.
constexpr uint32_t CODE_FETCHED_A = CMPBE_SEMANTICS_TES_RENDERING_166;
constexpr uint32_t CODE_FETCHED_B = CMPBE_SEMANTICS_TES_PRIMITIVE_ID;
constexpr uint32_t CODE_FETCHED_C = CMPBE_SEMANTICS_TES_TESS_COORD;

// The vertex executable whose outputs go to memory for later stages.
constexpr uint32_t VERTEX_VARIANT_MEMORY = 0x4000;

// One bit per stage, laid out like stage_mask: stage 3 gives 1 << 3 = 8. The narrowing keeps the
// bit for stages 0 to 15.
constexpr uint16_t bit(uint32_t stage)
{
    return static_cast<uint16_t>(1u << stage);
}

// Turns a missing node or name into an empty string, so that a message's %s gets no null pointer.
const char* name_of(const cpom_type_node* node)
{
    return node != nullptr && node->name != nullptr ? node->name : "";
}

// The offset and kind arrays a stage's outputs (inputs) fill.
uint32_t output_table(uint32_t stage)
{
    // CPOM_VT_COUNT means that the stage has no such table, and callers test for it. The index
    // names the offset array; the matching kind array is the next one, at index + 1.
    switch (stage) {
    case CPOM_STAGE_VERTEX:
        return CPOM_VT_VERTEX_OUT_OFFSET;
    case CPOM_STAGE_TESS_CONTROL:
        return CPOM_VT_TCS_OUT_OFFSET;
    case CPOM_STAGE_TESS_EVAL:
        return CPOM_VT_TES_OUT_OFFSET;
    default:
        return CPOM_VT_COUNT;
    }
}

// The reading side of output_table. The vertex stage reads no varyings, so it falls to the
// default.
uint32_t input_table(uint32_t stage)
{
    switch (stage) {
    case CPOM_STAGE_TESS_CONTROL:
        return CPOM_VT_TCS_IN_OFFSET;
    case CPOM_STAGE_TESS_EVAL:
        return CPOM_VT_TES_IN_OFFSET;
    case CPOM_STAGE_GEOMETRY:
        return CPOM_VT_GEOMETRY_IN_OFFSET;
    default:
        return CPOM_VT_COUNT;
    }
}

// The compiler sized each array by the slots its stage uses; a slot past
// that is refused rather than written past the array.
bool slot_fits(const cpom_varying_tables* tables, uint32_t offset_table, int32_t slot)
{
    // Both arrays of the pair must hold the slot, since set_entry writes to both: with counts of 8
    // and 6, slot 6 is refused. The table test comes before the array accesses because
    // CPOM_VT_COUNT itself may be passed in, and the order of the && keeps it from being used as
    // an index.
    return slot >= 0 && offset_table + 1 < CPOM_VT_COUNT &&
           static_cast<uint32_t>(slot) < tables->arrays[offset_table].count &&
           static_cast<uint32_t>(slot) < tables->arrays[offset_table + 1].count &&
           tables->arrays[offset_table].values != nullptr && tables->arrays[offset_table + 1].values != nullptr;
}

// Returns the failure status so that a caller can report and leave in one statement. Linking
// across programs passes no log and gets the status alone.
int slot_outside(cpom_info_log* log, const char* name, int32_t slot)
{
    if (log != nullptr) {
        cpom_info_log_printf(log, "L0001", "Varying '%s' has slot %d outside its varying table.", name, slot);
    }
    return GLES_STATUS_FAILED;
}

// Writes offset and kind without a range check, so slot_fits must have accepted the same table and
// slot first.
void set_entry(cpom_varying_tables* tables, uint32_t offset_table, int32_t slot, uint32_t offset, uint32_t kind)
{
    tables->arrays[offset_table].values[slot] = offset;
    tables->arrays[offset_table + 1].values[slot] = kind;
}

// Used when a binary lacks what the link relies on: a range record at the expected position, or a
// vertex executable that writes to memory.
int not_compatible(cpom_info_log* log)
{
    if (log != nullptr) {
        cpom_info_log_append(log, "L0001", "Shader binaries are not compatible");
    }
    return GLES_STATUS_FAILED;
}

// The reference points into work and is valid only as long as work is. Its users walk the list up
// to the smaller of next and count.
const cpom_symbol_list& slot_list(const cpom_link_work* work, uint32_t stage, uint32_t list)
{
    return work->slots[stage][list].list;
}

// A null node counts as not stored, so loops can pass list entries in unchecked.
bool stored_in(const cpom_type_node* node, uint32_t stage)
{
    return node != nullptr && (node->stored_stages & bit(stage)) != 0;
}

// The output of the previous stage an input reads: the same name, else the
// last output at the input's explicit location.
const cpom_type_node* find_output(const cpom_symbol_list& outputs, const cpom_type_node* input)
{
    const int32_t at = input->name != nullptr ? cpom_symbol_list_find_name(&outputs, input->name) : -1;
    if (at >= 0) {
        return outputs.entries[at].node;
    }
    const cpom_type_node* found = nullptr;
    // A negative location stops the loop before its first pass. Without that test, an input that
    // has no location would match an output that has none either.
    for (uint64_t i = 0; input->location >= 0 && i < outputs.next && i < outputs.count; ++i) {
        const cpom_type_node* node = outputs.entries[i].node;
        if (node != nullptr && node->location == input->location) {
            found = node;
        }
    }
    return found;
}

// With upper set, asks whether the stage is the reading end of a recorded pair, otherwise whether
// it is the writing end. The cap on p keeps an oversized pair_count from running past
// CPOM_PAIR_LISTS entries.
bool has_pair(const cpom_linked_program* linked, uint32_t stage, bool upper)
{
    for (uint32_t p = 0; p < linked->pair_count && p < CPOM_PAIR_LISTS; ++p) {
        if ((upper ? linked->pairs[p].to_stage : linked->pairs[p].from_stage) == stage) {
            return true;
        }
    }
    return false;
}

// Whether filling has anything to do for the program's stages.
bool fills(const cpom_linked_program* linked)
{
    const uint16_t mask = linked->stage_mask;
    const bool tcs = (mask & bit(CPOM_STAGE_TESS_CONTROL)) != 0;
    const bool tes = (mask & bit(CPOM_STAGE_TESS_EVAL)) != 0;
    const bool geometry = (mask & bit(CPOM_STAGE_GEOMETRY)) != 0;
    // Vertex and fragment stages alone pass nothing through these tables.
    if (!tcs && !tes && !geometry) {
        return false;
    }
    // A separable program with a single stage has no partner inside itself. Its tables are filled
    // by cpom_varying_tables_link_across once the other programs are known. Only the low six stage
    // bits are counted.
    if (linked->separable != 0 && __builtin_popcount(mask & 0x3F) == 1) {
        return false;
    }
    // One tessellation stage without the other leaves a gap in the chain: control without
    // evaluation is skipped when geometry or fragment follows, and evaluation without control is
    // skipped below when a vertex stage precedes it.
    if (tcs && !tes && (geometry || (mask & bit(CPOM_STAGE_FRAGMENT)) != 0)) {
        return false;
    }
    return !((mask & bit(CPOM_STAGE_VERTEX)) != 0 && tes && !tcs);
}

// Pairs each stored input with an output of the previous stage and has cpom_varying_bind_input
// carry the offset over. The previous stage's outputs must already be placed, or there is no valid
// offset to copy. An input without a partner is skipped and does not fail the link.
int bind_inputs(cpom_linked_program* linked, cpom_link_work* work, cpom_stage stage, cpom_stage previous,
                cpom_info_log* log)
{
    cpom_varying_tables* tables = &linked->varying_tables;
    const bool tes = (linked->stage_mask & bit(CPOM_STAGE_TESS_EVAL)) != 0;
    const bool geometry = (linked->stage_mask & bit(CPOM_STAGE_GEOMETRY)) != 0;
    // Set before the loop so that a geometry stage in which no input gets bound still stores the
    // size of its writer's record. The tessellation stages do not use this value.
    uint32_t record_size = tes ? tables->sizes[CPOM_VS_TES_VERTEX_OUT] : tables->sizes[CPOM_VS_VERTEX_RECORD];
    const cpom_symbol_list& inputs = slot_list(work, stage, CPOM_SLOT_INPUTS);
    const cpom_symbol_list& outputs = slot_list(work, previous, CPOM_SLOT_OUTPUTS);
    for (uint64_t i = 0; i < inputs.next && i < inputs.count; ++i) {
        const cpom_type_node* input = inputs.entries[i].node;
        if (!stored_in(input, stage) || input->offset_word == -1 || cpom_varying_slot(input) < 0) {
            continue;
        }
        const cpom_type_node* output = find_output(outputs, input);
        // The previous stage may list the position under the member's own name and not as part of
        // a block. The lookup is then repeated with the name of the block's position member.
        if (output == nullptr && input->type_code == CODE_BLOCK) {
            const cpom_type_node* position = cpom_type_position_member(input);
            if (position != nullptr && position->name != nullptr) {
                const int32_t at = cpom_symbol_list_find_name(&outputs, position->name);
                output = at >= 0 ? outputs.entries[at].node : nullptr;
            }
        }
        // The writer's slot is read from the output's range records, so an output without any
        // cannot be bound.
        if (output == nullptr || output->range_count == 0 || output->ranges == nullptr) {
            continue;
        }
        const int rc =
            cpom_varying_bind_input(input, output, tables, tables, stage, tes, geometry, &record_size, log);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    // Reader and writer share one set of tables here, hence the same pointer twice. Control takes
    // over the vertex record size and evaluation the control sizes, while geometry stores the size
    // that the loop settled on.
    if (stage == CPOM_STAGE_TESS_CONTROL || stage == CPOM_STAGE_TESS_EVAL) {
        cpom_varying_copy_sizes(tables, tables, stage, 0);
    } else if (stage == CPOM_STAGE_GEOMETRY) {
        cpom_varying_store_sizes(tables, stage, record_size, 0, 0);
    }
    return GLES_STATUS_OK;
}

// Picks the first vertex executable whose variant has the memory bit. The result is null when the
// chunk, its common part or such an executable is absent, and the caller turns that into a link
// failure.
const cmpbe_chunk_EBIN* vertex_memory_executable(const cpom_link_work* work)
{
    const auto* vertex = static_cast<const cmpbe_chunk_CVER*>(work->check.chunks[CPOM_ROOT_VERTEX]);
    const cmpbe_chunk_CMMN* common = vertex != nullptr ? vertex->common : nullptr;
    for (uint32_t i = 0; common != nullptr && common->ebins != nullptr && i < common->ebin_count; ++i) {
        if ((common->ebins[i].variant & VERTEX_VARIANT_MEMORY) != 0) {
            return &common->ebins[i];
        }
    }
    return nullptr;
}

// An output item names its symbol by list index, which need not be the symbol's position in this
// list, so the list is searched.
const cpom_type_node* output_of_index(const cpom_symbol_list& outputs, uint32_t index)
{
    for (uint64_t i = 0; i < outputs.next && i < outputs.count; ++i) {
        const cpom_type_node* node = outputs.entries[i].node;
        if (node != nullptr && node->list_index == index) {
            return node;
        }
    }
    return nullptr;
}

// Goes by the executable's output items and not by the symbol list, so offsets follow the order of
// the items. Point size waits until the loop is done, because its entry may be a copy of the
// position's entry, which has to exist first.
int place_vertex_outputs(cpom_linked_program* linked, cpom_link_work* work, cpom_info_log* log)
{
    const cmpbe_chunk_EBIN* executable = vertex_memory_executable(work);
    if (executable == nullptr) {
        return not_compatible(log);
    }
    cpom_varying_tables* tables = &linked->varying_tables;
    cpom_varying_counters counters = {};
    const cpom_symbol_list& outputs = slot_list(work, CPOM_STAGE_VERTEX, CPOM_SLOT_OUTPUTS);
    const auto* items = reinterpret_cast<const cpom_output_item*>(executable->exports.entries);
    // A null item array counts as empty, whatever count the executable gives.
    const uint32_t count = items != nullptr ? executable->exports.count : 0;
    const cpom_type_node* point_size = nullptr;
    const cpom_output_item* point_size_item = nullptr;
    const cpom_output_item* position_item = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const cpom_output_item& item = items[i];
        if (item.use == 0 || item.register_index == NO_REGISTER) {
            continue;
        }
        const cpom_type_node* node = output_of_index(outputs, item.index);
        if (node == nullptr) {
            continue;
        }
        if (node->type_code == CODE_POINT_SIZE) {
            point_size = node;
            point_size_item = &item;
            continue;
        }
        // The position is placed like other outputs; its item is kept as well, as the place the
        // point size may share.
        if (node->type_code == CODE_POSITION) {
            position_item = &item;
        }
        const int rc = cpom_varying_place_output(node, tables, CPOM_STAGE_VERTEX, linked->stage_mask, &counters, log);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    if (point_size != nullptr) {
        uint32_t size = 0;
        // The symbol's own varying range is tried first. If it has none, size is still 0, so the
        // slot comes from the item's register entry and the size becomes one component.
        int32_t slot = cpom_varying_node_range(point_size, nullptr, &size);
        if (slot < 0) {
            slot = cpom_varying_slot(point_size_item);
            size = size != 0 ? size : 1;
        }
        // Without a position item this is -1, which makes the point size take room of its own at
        // the end of the record.
        const int32_t source = position_item != nullptr ? cpom_varying_slot(position_item) : -1;
        if (slot >= 0) {
            const int rc = cpom_varying_place_point_size(slot, source, size, tables, &counters, log);
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
        }
    }
    // The counter is in bytes: outputs of 4, 4 and 2 components leave 16 + 16 + 8 = 40.
    cpom_varying_store_sizes(tables, CPOM_STAGE_VERTEX, counters.per_vertex, 0, 0);
    return GLES_STATUS_OK;
}

// Places control or evaluation outputs in list order. A control output that aliases a vertex
// output takes over that output's entry and adds nothing to the counters; the others get fresh
// room.
int place_outputs(cpom_linked_program* linked, cpom_link_work* work, cpom_stage stage, cpom_stage previous,
                  cpom_info_log* log)
{
    cpom_varying_tables* tables = &linked->varying_tables;
    cpom_varying_counters counters = {};
    const cpom_symbol_list& outputs = slot_list(work, stage, CPOM_SLOT_OUTPUTS);
    const cpom_symbol_list& before = slot_list(work, previous, CPOM_SLOT_OUTPUTS);
    for (uint64_t i = 0; i < outputs.next && i < outputs.count; ++i) {
        const cpom_type_node* node = outputs.entries[i].node;
        if (!stored_in(node, stage)) {
            continue;
        }
        int rc = GLES_STATUS_OK;
        // For the first stage of a program the caller passes the stage itself as previous. The
        // last test keeps the alias from being looked up among the stage's own outputs.
        const int32_t alias = stage == CPOM_STAGE_TESS_CONTROL && node->alias_name != nullptr && previous != stage
                                  ? cpom_symbol_list_find_name(&before, node->alias_name)
                                  : -1;
        if (alias >= 0) {
            rc = cpom_varying_copy_alias(node, before.entries[alias].node, tables, tables, stage, log);
        } else {
            rc = cpom_varying_place_output(node, tables, stage, linked->stage_mask, &counters, log);
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    if (stage == CPOM_STAGE_TESS_CONTROL) {
        // The control case of cpom_varying_store_sizes writes three sizes at once. The input
        // record size is passed back in unchanged, so that the value bind_inputs stored is not
        // lost.
        cpom_varying_store_sizes(tables, stage, tables->sizes[CPOM_VS_TCS_INPUT_RECORD], counters.per_patch,
                                 counters.per_vertex);
    } else {
        cpom_varying_store_sizes(tables, stage, counters.per_vertex, counters.counted, 0);
    }
    return GLES_STATUS_OK;
}

// Across programs: lists of the program's symbol table.
bool stored_with_ranges(const cpom_type_node* node, uint32_t stage)
{
    // Ranges are required because bind_across takes the input's slot from them. If none of them is
    // a varying range, cpom_varying_bind_input returns without writing anything.
    return stored_in(node, stage) && node->offset_word != -1 && node->range_count != 0 && node->ranges != nullptr;
}

// An equal name ends the search at once, while a location match is only remembered, so a name
// further down still wins. An input named "color" at location 2 picks an output "color" at
// location 5 over an earlier output "c" at location 2.
const cpom_type_node* find_program_output(const cpom_resource_list& outputs, const cpom_type_node* input)
{
    const cpom_type_node* by_location = nullptr;
    for (uint32_t i = 0; i < outputs.symbol_count && outputs.symbols != nullptr; ++i) {
        const cpom_type_node* node = outputs.symbols[i];
        if (node == nullptr) {
            continue;
        }
        if (node->name != nullptr && input->name != nullptr && cpom_names_equal(node->name, input->name) != 0) {
            return node;
        }
        if (input->location >= 0 && node->location == input->location) {
            by_location = node;
        }
    }
    return by_location;
}

// A null name gives null, so a block member's name can be passed in unchecked.
const cpom_type_node* find_program_output_name(const cpom_resource_list& outputs, const char* name)
{
    for (uint32_t i = 0; name != nullptr && i < outputs.symbol_count && outputs.symbols != nullptr; ++i) {
        const cpom_type_node* node = outputs.symbols[i];
        if (node != nullptr && node->name != nullptr && cpom_names_equal(node->name, name) != 0) {
            return node;
        }
    }
    return nullptr;
}

// Does for a program's symbol table what output_of_index does for the lists of a link.
const cpom_type_node* program_output_of_index(const cpom_resource_list& outputs, uint32_t index)
{
    for (uint32_t i = 0; i < outputs.symbol_count && outputs.symbols != nullptr; ++i) {
        const cpom_type_node* node = outputs.symbols[i];
        if (node != nullptr && node->list_index == index) {
            return node;
        }
    }
    return nullptr;
}

// Step a: the inputs of stage t of q read the outputs of w's stage o.
int bind_across(cpom_linked_program* q, const cpom_linked_program* w, cpom_stage t, uint16_t stages)
{
    // Both flags come from the stages of all the paired programs and not from q alone, since the
    // evaluation stage may belong to another program than the one that reads.
    const bool tes = (stages & bit(CPOM_STAGE_TESS_EVAL)) != 0;
    const bool geometry = (stages & bit(CPOM_STAGE_GEOMETRY)) != 0;
    cpom_varying_tables* tables = &q->varying_tables;
    // The writer's tables are only read; everything new goes into q's.
    const cpom_varying_tables* source = &w->varying_tables;
    uint32_t record_size = tes ? source->sizes[CPOM_VS_TES_VERTEX_OUT] : source->sizes[CPOM_VS_VERTEX_RECORD];
    const cpom_resource_list& inputs = q->symbols.inputs;
    for (uint32_t i = 0; i < inputs.symbol_count && inputs.symbols != nullptr; ++i) {
        const cpom_type_node* input = inputs.symbols[i];
        if (!stored_with_ranges(input, t)) {
            continue;
        }
        const cpom_type_node* output = find_program_output(w->symbols.outputs, input);
        if (output == nullptr && input->type_code == CODE_BLOCK) {
            const cpom_type_node* position = cpom_type_position_member(input);
            output = position != nullptr ? find_program_output_name(w->symbols.outputs, position->name) : nullptr;
        }
        if (output == nullptr || output->range_count == 0 || output->ranges == nullptr) {
            continue;
        }
        // No log is at hand when programs are paired, so a failure travels up as a status and is
        // reported there with the stage number.
        const int rc = cpom_varying_bind_input(input, output, tables, source, t, tes, geometry, &record_size, nullptr);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    if (t == CPOM_STAGE_GEOMETRY) {
        cpom_varying_store_sizes(tables, t, record_size, 0, 0);
    } else {
        // The sizes come from w, so w's own link or an earlier step of the walk must have stored
        // them.
        cpom_varying_copy_sizes(tables, source, t, 0);
    }
    return GLES_STATUS_OK;
}

// Step b: the control or evaluation outputs of q's stage t.
int place_across(cpom_linked_program* q, const cpom_linked_program* w, cpom_stage t, uint16_t stages)
{
    cpom_varying_tables* tables = &q->varying_tables;
    // The counters start at zero for this stage; offsets placed by other stages are not continued.
    cpom_varying_counters counters = {};
    const cpom_resource_list& outputs = q->symbols.outputs;
    for (uint32_t i = 0; i < outputs.symbol_count && outputs.symbols != nullptr; ++i) {
        const cpom_type_node* node = outputs.symbols[i];
        if (!stored_in(node, t)) {
            continue;
        }
        int rc = GLES_STATUS_OK;
        // An aliased output shares the entry of the output it names in w and takes no room of its
        // own. If no such output with ranges is found, the entry is left as it is.
        if (t == CPOM_STAGE_TESS_CONTROL && node->alias_name != nullptr) {
            const cpom_type_node* match = find_program_output_name(w->symbols.outputs, node->alias_name);
            if (match != nullptr && match->range_count != 0) {
                rc = cpom_varying_copy_alias(node, match, tables, &w->varying_tables, t, nullptr);
            }
        } else {
            rc = cpom_varying_place_output(node, tables, t, stages, &counters, nullptr);
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    if (t == CPOM_STAGE_TESS_CONTROL) {
        cpom_varying_store_sizes(tables, t, tables->sizes[CPOM_VS_TCS_INPUT_RECORD], counters.per_patch,
                                 counters.per_vertex);
    } else {
        cpom_varying_store_sizes(tables, t, counters.per_vertex, counters.counted, 0);
        // cpom_varying_store_sizes does not touch this size for the evaluation stage, so it is
        // carried over here from the per-patch size of w's control stage.
        tables->sizes[CPOM_VS_TES_PATCH_IN] = w->varying_tables.sizes[CPOM_VS_TCS_PATCH_OUT];
    }
    return GLES_STATUS_OK;
}

// Step c: a vertex program whose outputs the next program reads from
// memory lays them out by its executable's output items.
int place_vertex_across(cpom_linked_program* q, uint16_t stages)
{
    // There is no link work to consult here, so the items come from the executable installed in
    // the program. Without an executable or items, nothing is placed and the vertex record size
    // becomes 0.
    const cpom_stage_executable* executable = q->executables[CPOM_STAGE_VERTEX];
    const cpom_output_items* items = executable != nullptr ? executable->set.output_items : nullptr;
    cpom_varying_tables* tables = &q->varying_tables;
    cpom_varying_counters counters = {};
    const cpom_type_node* point_size = nullptr;
    int32_t point_size_slot = -1;
    int32_t position_slot = -1;
    for (uint32_t i = 0; items != nullptr && items->entries != nullptr && i < items->count; ++i) {
        const cpom_output_item& item = items->entries[i];
        if (item.use == 0 || item.register_index == NO_REGISTER) {
            continue;
        }
        const cpom_type_node* node = program_output_of_index(q->symbols.outputs, item.index);
        if (node == nullptr) {
            continue;
        }
        if (node->type_code == CODE_POINT_SIZE) {
            point_size = node;
            point_size_slot = cpom_varying_slot(&item);
            continue;
        }
        if (node->type_code == CODE_POSITION) {
            position_slot = cpom_varying_slot(&item);
        }
        const int rc = cpom_varying_place_output(node, tables, CPOM_STAGE_VERTEX, stages, &counters, nullptr);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    // The slot comes from the item, and the symbol's range supplies only the size, taken as 1 when
    // it has none. As within one program, this follows the loop so that the position is already in
    // the table.
    if (point_size != nullptr && point_size_slot >= 0) {
        uint32_t size = 0;
        cpom_varying_node_range(point_size, nullptr, &size);
        const int rc = cpom_varying_place_point_size(point_size_slot, position_slot, size != 0 ? size : 1, tables,
                                                     &counters, nullptr);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    cpom_varying_store_sizes(tables, CPOM_STAGE_VERTEX, counters.per_vertex, 0, 0);
    return GLES_STATUS_OK;
}

}  // namespace

// Walks the stages upwards over separately linked programs and fills what their own links left
// open. A writer's stage is done before its reader's, so offsets exist by the time they are
// copied. The first failure ends the walk and leaves the entries already written in place.
int cpom_varying_tables_link_across(cctx_context*, cpom_linked_program* const* stage_programs, uint16_t stage_union)
{
    if (stage_programs == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const uint16_t tess = bit(CPOM_STAGE_TESS_CONTROL) | bit(CPOM_STAGE_TESS_EVAL);
    const bool both_tess = (stage_union & tess) == tess;
    const bool geometry_alone = (stage_union & bit(CPOM_STAGE_GEOMETRY)) != 0 && (stage_union & tess) == 0;
    // Work is needed for two shapes only: control together with evaluation, or geometry with
    // neither of them. A set with just one tessellation stage returns success untouched.
    if (!both_tess && !geometry_alone) {
        return GLES_STATUS_OK;
    }
    int previous = -1;
    for (uint32_t t = CPOM_STAGE_COMPUTE; t < CPOM_STAGE_COUNT; ++t) {
        if ((stage_union & bit(t)) == 0 || stage_programs[t] == nullptr) {
            continue;
        }
        // The first stage present has no writer and stands in for its own, so o equals t and the o
        // != t test below skips the binding.
        const uint32_t o = previous < 0 ? t : static_cast<uint32_t>(previous);
        previous = static_cast<int>(t);
        cpom_linked_program* q = stage_programs[t];
        const cpom_linked_program* w = stage_programs[o] != nullptr ? stage_programs[o] : q;
        int rc = GLES_STATUS_OK;
        const bool reads = t == CPOM_STAGE_TESS_CONTROL || t == CPOM_STAGE_TESS_EVAL ||
                           (t == CPOM_STAGE_GEOMETRY && o <= CPOM_STAGE_TESS_EVAL);
        const cpom_stage to = cpom_stage_at(t);
        // With 1 as the last argument, zero comes back here only for a separable program in which
        // no pair ends at this stage. Its own link could not bind these inputs, so they are bound
        // now.
        if (reads && o != t && cpom_linked_stage_reads_memory(q, to, cpom_stage_at(o), 1) == 0) {
            rc = bind_across(q, w, to, stage_union);
        }
        // The same question for the writing side: zero means that no pair in q starts at this
        // stage, so its outputs have not been placed by q's own link.
        if (rc == GLES_STATUS_OK && (t == CPOM_STAGE_TESS_CONTROL || t == CPOM_STAGE_TESS_EVAL) &&
            cpom_linked_stage_writes_memory(q, to, 1) == 0) {
            rc = place_across(q, w, to, stage_union);
        }
        if (rc == GLES_STATUS_OK && t == CPOM_STAGE_VERTEX) {
            uint32_t next = t + 1;
            // Finds the nearest later stage in use. Vertex outputs are laid out here only if that
            // stage belongs to another program.
            while (next < CPOM_STAGE_COUNT && (stage_union & bit(next)) == 0) {
                ++next;
            }
            if (next < CPOM_STAGE_COUNT && stage_programs[next] != q) {
                rc = place_vertex_across(q, stage_union);
            }
        }
        if (rc != GLES_STATUS_OK) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "the varyings of stage %u do not fit the tables of their programs", t);
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// Sizes each table from a built-in uniform array the compiler declared, matched by its type code.
// It has to run before the tables are filled, because slot_fits accepts a slot only in an array
// that exists.
int cpom_linked_alloc_varying_tables(cctx_context*, cpom_linked_program* linked, cpom_link_work* work)
{
    if (linked == nullptr || work == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const uint16_t mask = linked->stage_mask;
    // A separable program gets its tables whatever stages it has, since a later pairing may need
    // them. Other programs need them only with an evaluation or geometry stage.
    if (linked->separable == 0 && (mask & (bit(CPOM_STAGE_TESS_EVAL) | bit(CPOM_STAGE_GEOMETRY))) == 0) {
        return GLES_STATUS_OK;
    }
    cpom_varying_tables* tables = &linked->varying_tables;
    for (uint32_t stage = CPOM_STAGE_COMPUTE; stage < CPOM_STAGE_COUNT; ++stage) {
        if ((mask & bit(stage)) == 0) {
            continue;
        }
        const cpom_symbol_list& uniforms = slot_list(work, stage, CPOM_SLOT_UNIFORMS);
        for (uint64_t i = 0; i < uniforms.next && i < uniforms.count; ++i) {
            const cpom_type_node* node = uniforms.entries[i].node;
            // GLSL reserves names that begin with gl_, so the prefix keeps a shader's own uniform
            // arrays from being taken for a table. The size test makes the cast to unsigned below
            // lossless.
            if (node == nullptr || node->kind != CPOM_KIND_ARRAY || node->name == nullptr ||
                strncmp(node->name, "gl_", 3) != 0 || node->array_size <= 0) {
                continue;
            }
            // The search goes on after a match, so tables that shared a type code would each get
            // an array of their own.
            for (uint32_t t = 0; t < CPOM_VT_COUNT; ++t) {
                if (node->type_code != CPOM_VARYING_TABLE_CODES[t]) {
                    continue;
                }
                const uint32_t length = static_cast<uint32_t>(node->array_size);
                // Allocated before the old array is freed, so running out of memory leaves the
                // earlier table usable. Arrays made so far stay with the linked program until
                // cpom_linked_free_varying_tables. An array size of 8 takes 32 bytes.
                auto* values = static_cast<uint32_t*>(cpom_calloc(length, sizeof(uint32_t)));
                if (values == nullptr) {
                    return GLES_STATUS_NO_MEMORY;
                }
                // A table declared twice keeps the later declaration.
                cpom_free(tables->arrays[t].values);
                tables->arrays[t] = {values, length};
            }
        }
    }
    return GLES_STATUS_OK;
}

// Fills the tables of one program, from its lowest stage to its highest. Success with nothing
// written is the normal result when fills finds no work; an error stops the walk at the stage that
// caused it.
int cpom_link_varying_tables(cctx_context*, cpom_linked_program* linked, cpom_link_work* work, cpom_info_log* log)
{
    if (linked == nullptr || work == nullptr) {
        return GLES_STATUS_FAILED;
    }
    if (!fills(linked)) {
        return GLES_STATUS_OK;
    }
    int previous = -1;
    for (uint32_t stage = CPOM_STAGE_COMPUTE; stage < CPOM_STAGE_COUNT; ++stage) {
        if ((linked->stage_mask & bit(stage)) == 0) {
            continue;
        }
        const cpom_stage at = cpom_stage_at(stage);
        // A stage with none before it is passed as its own predecessor, which the functions below
        // take to mean that there is no writer.
        const cpom_stage before = previous < 0 ? at : cpom_stage_at(static_cast<uint32_t>(previous));
        previous = static_cast<int>(stage);
        int rc = GLES_STATUS_OK;
        // Inputs go before outputs within a stage: when the control outputs are sized, the input
        // record size that binding has just stored is read back.
        if (stage >= CPOM_STAGE_TESS_CONTROL && stage <= CPOM_STAGE_GEOMETRY &&
            cpom_linked_stage_reads_memory(linked, at, before, 1) != 0) {
            rc = bind_inputs(linked, work, at, before, log);
        }
        if (rc == GLES_STATUS_OK && stage >= CPOM_STAGE_VERTEX && stage <= CPOM_STAGE_TESS_EVAL &&
            cpom_linked_stage_writes_memory(linked, at, 1) != 0) {
            // Vertex outputs follow the executable's items, the tessellation stages' outputs the
            // symbol list.
            rc = stage == CPOM_STAGE_VERTEX ? place_vertex_outputs(linked, work, log)
                                            : place_outputs(linked, work, at, before, log);
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// Each array is reset to null and zero once freed, after which slot_fits turns down every slot.
// The record sizes are left as they are.
void cpom_linked_free_varying_tables(cpom_varying_tables* tables)
{
    if (tables == nullptr) {
        return;
    }
    for (cpom_varying_array& array : tables->arrays) {
        cpom_free(array.values);
        array = {nullptr, 0};
    }
}

// The first range of the varying kind decides. A record with reg 5 and component_offset 4 gives
// slot 5 and a size of 4 components. Without such a range the result is -1 and the out parameters
// are not written, which is why callers set size to 0 beforehand.
int32_t cpom_varying_node_range(const cpom_type_node* node, uint32_t* range_index, uint32_t* size)
{
    const auto* ranges = node != nullptr ? static_cast<const cpom_range_record*>(node->ranges) : nullptr;
    for (uint32_t r = 0; ranges != nullptr && r < node->range_count; ++r) {
        if (ranges[r].kind == RANGE_KIND_VARYING) {
            if (range_index != nullptr) {
                *range_index = r;
            }
            if (size != nullptr) {
                *size = ranges[r].component_offset;
            }
            return static_cast<int32_t>(ranges[r].reg);
        }
    }
    return -1;
}

int32_t cpom_varying_slot(const cpom_type_node* node)
{
    return cpom_varying_node_range(node, nullptr, nullptr);
}

int32_t cpom_varying_slot(const cpom_output_item* item)
{
    if (item == nullptr || item->record == nullptr) {
        return -1;
    }
    uint32_t words[10];
    // Copying the entry into plain words avoids any demand on its type or alignment. The record
    // must hold at least ten words, 40 bytes, though only two of them are used.
    memcpy(words, item->record, sizeof(words));
    return words[ITEM_ENTRY_KIND_WORD] == RANGE_KIND_VARYING ? static_cast<int32_t>(words[ITEM_ENTRY_SLOT_WORD]) : -1;
}

// Gives the slot the present value of a counter as its offset and then advances that counter, so
// offsets follow the order of the calls without gaps. Vertex outputs of 4 and 3 components get
// offsets 0 and 16 and leave per_vertex at 28.
int cpom_varying_place_output(const cpom_type_node* node, cpom_varying_tables* tables, cpom_stage stage,
                              uint16_t stage_mask, cpom_varying_counters* counters, cpom_info_log* log)
{
    uint32_t size = 0;
    const int32_t slot = cpom_varying_node_range(node, nullptr, &size);
    const uint32_t table = output_table(stage);
    // An output without a varying range, or a stage without an output table, is no error; it gets
    // no entry and uses no room.
    if (slot < 0 || table == CPOM_VT_COUNT) {
        return GLES_STATUS_OK;
    }
    if (!slot_fits(tables, table, slot)) {
        return slot_outside(log, name_of(node), slot);
    }
    const uint32_t code = node->type_code;
    const bool patch = cpom_type_code_is_patch(code);
    const bool level = code == CODE_TESS_LEVEL_OUTER || code == CODE_TESS_LEVEL_INNER;
    if (stage == CPOM_STAGE_TESS_CONTROL) {
        // Per-patch, level and per-vertex values are counted apart, each from 0, so two outputs
        // can have the same offset. The kind stored next to it tells which count it belongs to.
        if (patch) {
            set_entry(tables, table, slot, counters->per_patch, CPOM_VK_PATCH);
            counters->per_patch += size * 4;
        } else if (level) {
            // Tessellation levels count values, not bytes.
            set_entry(tables, table, slot, counters->builtin, CPOM_VK_BUILTIN);
            counters->builtin += size;
        } else {
            set_entry(tables, table, slot, counters->per_vertex, CPOM_VK_TCS_VERTEX);
            counters->per_vertex += size * 4;
        }
        return GLES_STATUS_OK;
    }
    if (stage == CPOM_STAGE_TESS_EVAL) {
        const bool geometry = (stage_mask & bit(CPOM_STAGE_GEOMETRY)) != 0;
        const bool fetched =
            code == CODE_FETCHED_A || code == CODE_FETCHED_C || (code == CODE_FETCHED_B && !geometry);
        // The first test that holds wins, so a fetched code keeps that kind even if it also passes
        // the patch test.
        const uint32_t kind = fetched ? CPOM_VK_FETCHED
                            : level ? CPOM_VK_BUILTIN
                            : patch ? CPOM_VK_PATCH
                                    : CPOM_VK_PLAIN;
        // Relies on CPOM_VK_PLAIN being 0. Plain outputs form the per-vertex record, with offsets
        // in bytes and a kind of their own; the others are counted in components, so a size of 4
        // adds 4 here but 16 below.
        if (kind != 0) {
            set_entry(tables, table, slot, counters->counted, kind);
            counters->counted += size;
        } else {
            set_entry(tables, table, slot, counters->per_vertex, CPOM_VK_TES_VERTEX);
            counters->per_vertex += size * 4;
        }
        return GLES_STATUS_OK;
    }
    // Only the vertex stage gets this far, as the two other stages with an output table have
    // returned.
    set_entry(tables, table, slot, counters->per_vertex, CPOM_VK_PLAIN);
    counters->per_vertex += size * 4;
    return GLES_STATUS_OK;
}

// Copies the offset the writer gave an output to the reader's entry for the input, so both sides
// address the same place. If the output's slot 5 has offset 16 and the input has slot 2, the
// reader's entry 2 becomes 16. Within one program, tables and source are the same object.
int cpom_varying_bind_input(const cpom_type_node* input, const cpom_type_node* output, cpom_varying_tables* tables,
                            const cpom_varying_tables* source, cpom_stage stage, int tess_eval_present,
                            int geometry_present, uint32_t* record_size, cpom_info_log* log)
{
    (void)geometry_present;
    uint32_t position = 0;
    const int32_t slot = cpom_varying_node_range(input, &position, nullptr);
    const uint32_t table = input_table(stage);
    if (slot < 0 || table == CPOM_VT_COUNT) {
        return GLES_STATUS_OK;
    }
    // The output's slot sits in its record at the place the input's varying
    // range has in the input's records; an output without that record
    // was compiled for another interface.
    const auto* ranges = static_cast<const cpom_range_record*>(output->ranges);
    if (ranges == nullptr || position >= output->range_count) {
        return not_compatible(log);
    }
    const int32_t out_slot = static_cast<int32_t>(ranges[position].reg);
    if (!slot_fits(tables, table, slot)) {
        return slot_outside(log, name_of(input), slot);
    }
    // The reading stage determines the writer: control reads the vertex outputs, evaluation the
    // control outputs, and geometry the evaluation outputs if that stage is present, otherwise the
    // vertex outputs.
    uint32_t from = CPOM_VT_VERTEX_OUT_OFFSET;
    if (stage == CPOM_STAGE_TESS_EVAL) {
        from = CPOM_VT_TCS_OUT_OFFSET;
    } else if (stage == CPOM_STAGE_GEOMETRY && tess_eval_present != 0) {
        from = CPOM_VT_TES_OUT_OFFSET;
    }
    if (!slot_fits(source, from, out_slot)) {
        return slot_outside(log, name_of(output), out_slot);
    }
    const uint32_t offset = source->arrays[from].values[out_slot];
    switch (stage) {
    case CPOM_STAGE_TESS_CONTROL:
        set_entry(tables, table, slot, offset, CPOM_VK_PLAIN);
        break;
    case CPOM_STAGE_TESS_EVAL:
        // The kind is carried over too, because control outputs are counted in several separate
        // areas and the offset alone does not say which one is meant. The other readers get the
        // plain kind.
        set_entry(tables, table, slot, offset, source->arrays[from + 1].values[out_slot]);
        break;
    default:
        set_entry(tables, table, slot, offset, CPOM_VK_PLAIN);
        // Depends only on the source's sizes, so each input bound in the same pass writes the same
        // value.
        if (record_size != nullptr) {
            *record_size = tess_eval_present != 0 ? source->sizes[CPOM_VS_TES_VERTEX_OUT]
                                                  : source->sizes[CPOM_VS_VERTEX_RECORD];
        }
        break;
    }
    return GLES_STATUS_OK;
}

// Lets a control output share the place of the vertex output it aliases, by copying both offset
// and kind. The vertex outputs must have been placed before. If either side has no varying slot,
// nothing is written and the call succeeds.
int cpom_varying_copy_alias(const cpom_type_node* node, const cpom_type_node* output, cpom_varying_tables* tables,
                            const cpom_varying_tables* source, cpom_stage stage, cpom_info_log* log)
{
    if (stage != CPOM_STAGE_TESS_CONTROL) {
        return GLES_STATUS_OK;
    }
    const int32_t slot = cpom_varying_slot(node);
    const int32_t out_slot = cpom_varying_slot(output);
    if (slot < 0 || out_slot < 0) {
        return GLES_STATUS_OK;
    }
    if (!slot_fits(tables, CPOM_VT_TCS_OUT_OFFSET, slot)) {
        return slot_outside(log, name_of(node), slot);
    }
    if (!slot_fits(source, CPOM_VT_VERTEX_OUT_OFFSET, out_slot)) {
        return slot_outside(log, name_of(output), out_slot);
    }
    set_entry(tables, CPOM_VT_TCS_OUT_OFFSET, slot, source->arrays[CPOM_VT_VERTEX_OUT_OFFSET].values[out_slot],
              source->arrays[CPOM_VT_VERTEX_OUT_KIND].values[out_slot]);
    return GLES_STATUS_OK;
}

// If the position has a slot, the point size takes over its offset and kind and the record does
// not grow. Otherwise it is appended: with per_vertex at 32 and a size of 1, it gets offset 32 and
// the record grows to 36 bytes.
int cpom_varying_place_point_size(int32_t slot, int32_t source_slot, uint32_t size, cpom_varying_tables* tables,
                                  cpom_varying_counters* counters, cpom_info_log* log)
{
    if (!slot_fits(tables, CPOM_VT_VERTEX_OUT_OFFSET, slot)) {
        return slot_outside(log, "gl_PointSize", slot);
    }
    if (source_slot >= 0) {
        if (!slot_fits(tables, CPOM_VT_VERTEX_OUT_OFFSET, source_slot)) {
            return slot_outside(log, "gl_Position", source_slot);
        }
        set_entry(tables, CPOM_VT_VERTEX_OUT_OFFSET, slot,
                  tables->arrays[CPOM_VT_VERTEX_OUT_OFFSET].values[source_slot],
                  tables->arrays[CPOM_VT_VERTEX_OUT_KIND].values[source_slot]);
        return GLES_STATUS_OK;
    }
    set_entry(tables, CPOM_VT_VERTEX_OUT_OFFSET, slot, counters->per_vertex, CPOM_VK_PLAIN);
    counters->per_vertex += size * 4;
    return GLES_STATUS_OK;
}

// What a, b and c stand for depends on the stage, and arguments a stage does not use are ignored.
// A listed size is overwritten even with 0, so a caller that wants to keep one has to pass its
// present value.
void cpom_varying_store_sizes(cpom_varying_tables* record, cpom_stage stage, uint32_t a, uint32_t b, uint32_t c)
{
    switch (stage) {
    case CPOM_STAGE_VERTEX:
        record->sizes[CPOM_VS_VERTEX_RECORD] = a;
        break;
    case CPOM_STAGE_TESS_CONTROL:
        record->sizes[CPOM_VS_TCS_INPUT_RECORD] = a;
        record->sizes[CPOM_VS_TCS_PATCH_OUT] = b;
        record->sizes[CPOM_VS_TCS_VERTEX_OUT] = c;
        break;
    case CPOM_STAGE_TESS_EVAL:
        record->sizes[CPOM_VS_TES_VERTEX_OUT] = a;
        record->sizes[CPOM_VS_TES_COUNTED_OUT] = b;
        break;
    case CPOM_STAGE_GEOMETRY:
        record->sizes[CPOM_VS_GEOMETRY_INPUT_RECORD] = a;
        break;
    default:
        break;
    }
}

// Hands the sizes the writing stage stored to the stage that reads them, so the writer's sizes
// must be final. The value argument matters for geometry alone, where non-zero chooses the
// evaluation record over the vertex record.
void cpom_varying_copy_sizes(cpom_varying_tables* destination, const cpom_varying_tables* source, cpom_stage stage,
                             uint32_t value)
{
    switch (stage) {
    case CPOM_STAGE_TESS_CONTROL:
        destination->sizes[CPOM_VS_TCS_INPUT_RECORD] = source->sizes[CPOM_VS_VERTEX_RECORD];
        break;
    case CPOM_STAGE_TESS_EVAL:
        destination->sizes[CPOM_VS_TES_PATCH_IN] = source->sizes[CPOM_VS_TCS_PATCH_OUT];
        destination->sizes[CPOM_VS_TES_VERTEX_IN] = source->sizes[CPOM_VS_TCS_VERTEX_OUT];
        // The control stage's own input record size is passed on as well, so it must be stored
        // before the evaluation stage is handled.
        destination->sizes[CPOM_VS_TES_TCS_INPUT_RECORD] = source->sizes[CPOM_VS_TCS_INPUT_RECORD];
        destination->sizes[CPOM_VS_TES_VERTEX_IN_2] = source->sizes[CPOM_VS_TCS_VERTEX_OUT];
        break;
    case CPOM_STAGE_GEOMETRY:
        destination->sizes[CPOM_VS_GEOMETRY_INPUT_RECORD] =
            value != 0 ? source->sizes[CPOM_VS_TES_VERTEX_OUT] : source->sizes[CPOM_VS_VERTEX_RECORD];
        break;
    default:
        break;
    }
}

// Tells whether the stage's inputs come from a stage of the same program. For a separable program
// the answer is value if a pair ends at the stage and !value if not: with 1 that gives 1 or 0,
// with 0 it gives 0 or 1. Other programs give 1 whatever value is.
int cpom_linked_stage_reads_memory(const cpom_linked_program* linked, cpom_stage stage, cpom_stage previous, int value)
{
    // A geometry stage passed as its own predecessor has no writer, so it does not count as
    // reading.
    const bool reads = stage == CPOM_STAGE_TESS_CONTROL || stage == CPOM_STAGE_TESS_EVAL ||
                       (stage == CPOM_STAGE_GEOMETRY && previous < CPOM_STAGE_GEOMETRY);
    if (linked == nullptr || !reads) {
        return 0;
    }
    if (linked->separable == 0) {
        return 1;
    }
    return has_pair(linked, stage, true) ? value : !value;
}

// The writing side of the same question: for a separable program it looks for a pair that starts
// at the stage. Stages outside the range from vertex to evaluation give 0, whatever value is.
int cpom_linked_stage_writes_memory(const cpom_linked_program* linked, cpom_stage stage, int value)
{
    if (linked == nullptr || stage < CPOM_STAGE_VERTEX || stage > CPOM_STAGE_TESS_EVAL) {
        return 0;
    }
    if (linked->separable == 0) {
        return 1;
    }
    return has_pair(linked, stage, false) ? value : !value;
}
