// The per-stage tables of the record arrays: what each stage holds for the
// records of samplers, images, uniform and storage blocks, inputs and
// outputs.
#include <string.h>

#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_locations.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_uniform_elements.h"

namespace {

// Group value of an entry whose sampler type is not grouped; grouped entries carry the high half
// of their storage sum there instead.
constexpr uint16_t NO_GROUP = 0xFFFF;
// Adding this raises the high 16 bits of a storage sum by one and leaves the slot in the low 16
// bits unchanged.
constexpr uint32_t GROUP_STEP = 0x10000;
// The top four bits of a block's storage word hold its block number, so 0x20000003 >> 28 gives 2.
constexpr uint32_t BLOCK_SHIFT = 28;
// Sampler types whose array elements form groups.
constexpr uint32_t GROUPED_SAMPLER_A = 9;
constexpr uint32_t GROUPED_SAMPLER_B = 89;

// A zeroed table of `total` entries in place of the one in `slot`; the
// old table stays when memory runs out.
template <typename T>
int replace_table(T*& slot, uint32_t& count, uint32_t total)
{
    // The new table is allocated before the old one is released, so a failed allocation leaves
    // both slot and count as they were.
    auto* entries = static_cast<T*>(cpom_calloc(total, sizeof(T)));
    if (entries == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cpom_free(slot);
    // Pointer and count change together, because the fill routines take the count as the bound of
    // the table they write.
    slot = entries;
    count = total;
    return GLES_STATUS_OK;
}

// Tests one bit per stage and accepts a symbol that is either active or stored there. The block
// tables use the narrower test in stored_block, which looks at stored_stages alone.
bool in_stage(const cpom_type_node* node, uint32_t stage)
{
    return ((node->active_stages | node->stored_stages) & (1u << stage)) != 0;
}

bool grouped(uint32_t sampler_type)
{
    // The combined bit is cleared first, so that a sampler type compares equal to its grouped
    // constant with or without it.
    const uint32_t type = sampler_type & ~CMPBE_BASE_KIND_COMBINED;
    return type == GROUPED_SAMPLER_A || type == GROUPED_SAMPLER_B;
}

// A node's part of the storage words summed along a path: an array's
// element has no word of its own (-1) and adds nothing.
uint32_t own_word(const cpom_type_node* node)
{
    // Without this test the -1 would be added as 0xFFFFFFFF and pull the sum along the path down
    // by one.
    return node->offset_word != -1 ? static_cast<uint32_t>(node->offset_word) : 0;
}

// The program-list node of a stage's symbol, whose index names its records.
const cpom_type_node* program_node(const cpom_symbol_list* program, const cpom_type_node* node)
{
    // A missing program list is treated like a failed search: both end in a negative position and
    // a null result, which callers must test before reading the index.
    const int64_t at = program != nullptr ? cpom_symbol_list_find_match(program, node, 0) : -1;
    return at >= 0 ? program->entries[at].node : nullptr;
}

// State of one stage's pass over its opaque symbols. The cursor next runs on from symbol to
// symbol, so entries lie in the table in list order without gaps, while the record number is kept
// outside because it restarts at each symbol's own index.
struct opaque_walk {
    cpom_uniform* records;
    uint32_t record_count;
    cpom_opaque_entry* entries;
    uint32_t entry_count;
    uint32_t next;
    cpom_stage_slot stage;
};

// v, the sum of the storage words along the path plus the position in the
// enclosing arrays, gives a sampler leaf its slot (and, for grouped
// sampler types, its group in the high half).
void cpom_opaque_entries_fill(opaque_walk& w, const cpom_type_node* node, uint32_t base, uint32_t& record,
                              uint8_t component_class)
{
    // The sum grows on the way down, so a leaf sees the words of its enclosing nodes together with
    // its own.
    const uint32_t here = base + own_word(node);
    switch (node->kind) {
    case CPOM_KIND_SAMPLER: {
        // A full table ends the walk for this leaf before anything is written, and the record
        // number does not advance either.
        if (w.next >= w.entry_count) {
            return;
        }
        cpom_opaque_entry& e = w.entries[w.next++];
        // For a plain sampler array with word 5 and three elements without words of their own, the
        // sums are 5, 6 and 7, which become the slots. If the type is grouped, the sums are 5,
        // 0x10006 and 0x20007, giving slots 5, 6 and 7 in groups 0, 1 and 2.
        e.slot = static_cast<uint16_t>(here & 0xFFFF);
        e.group = grouped(node->sampler_type) ? static_cast<uint16_t>(here >> 16) : NO_GROUP;
        e.component_class = component_class;
        e.sampler_type = node->sampler_type;
        e.sampler_word = node->sampler_word;
        e.range_flag = node->range_flag;
        // The table entry is kept even if its record number is out of range; only the link from
        // the record is left out.
        if (record < w.record_count) {
            cpom_uniform_set_stage_entry(&w.records[record], w.stage, &e);
        }
        // The number is passed by reference, so the next leaf, wherever it sits in the type,
        // continues with the following record.
        ++record;
        return;
    }
    case CPOM_KIND_STRUCT:
        for (uint32_t i = 0; i < node->member_count; ++i) {
            // Members take the component class of their structure, not the one passed in, and get
            // no position added: their place comes from their own storage words.
            cpom_opaque_entries_fill(w, &node->members[i], here, record, node->component_class);
        }
        return;
    case CPOM_KIND_ARRAY: {
        // An array with a size of zero or below contributes no entries and no records.
        const uint32_t count = node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 0;
        // Remembers where this array's entries begin, since the element's sampler type may lie
        // deeper in the type and is known only once the first element has been walked.
        const uint32_t first_entry = w.next;
        // An element's position counts the slots of the elements before
        // it: one each for samplers, a structure's samplers for each
        // element of an array of structures.
        const cpom_type_node* element = node->element;
        // For a structure with two samplers the step is 2, so element 1 starts two slots after
        // element 0. Samplers and elements without a positive slot count step by 1.
        const uint32_t step = element != nullptr && element->kind != CPOM_KIND_SAMPLER && element->slots > 0
                                  ? static_cast<uint32_t>(element->slots)
                                  : 1;
        for (uint32_t j = 0; j < count && element != nullptr; ++j) {
            // The cursor test proves that element 0 wrote an entry before that entry is read. It
            // also prevents a read past the end when the table was already full on arrival.
            const bool group_steps = j > 0 && first_entry < w.next && grouped(w.entries[first_entry].sampler_type);
            cpom_opaque_entries_fill(w, element, here + j * step + (group_steps ? j * GROUP_STEP : 0), record,
                                     component_class);
        }
        return;
    }
    default:
        // Another kind of leaf uses up a record number but no table entry, which keeps the
        // samplers after it matched to their own records.
        ++record;
        return;
    }
}

// Per slot the iterator yields, one entry per slot of the symbols active
// or stored there.
int cpom_opaque_tables_alloc(cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table, uint32_t kind,
                             uint16_t mask)
{
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, kind, mask);
    while (cpom_symbol_iter_valid(&iter) != 0) {
        int32_t slot = -1;
        // The list is fetched before any test can skip the stage, because this call is what moves
        // the iterator on.
        cpom_symbol_list* list = cpom_symbol_iter_next(&iter, &slot);
        const uint32_t stage = static_cast<uint32_t>(slot);
        uint32_t total = 0;
        for (uint64_t i = 0; i < list->next; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            // cpom_opaque_tables_fill selects symbols with the same three tests. They have to stay
            // alike, or the total counted here no longer matches the entries written there.
            if (node != nullptr && cpom_symbol_iter_accepts(&iter, &list->entries[i]) != 0 && in_stage(node, stage)) {
                total += node->slots > 0 ? static_cast<uint32_t>(node->slots) : 0;
            }
        }
        // A slot left at -1 becomes a very large unsigned number and is rejected by the same range
        // test. A stage with nothing to hold keeps its table pointer as it is.
        if (total == 0 || stage >= CPOM_STAGE_SLOT_COUNT) {
            continue;
        }
        const int status = replace_table(arrays->opaque[table][stage], arrays->opaque_counts[table][stage], total);
        // Stops at the first failure; tables already replaced for earlier stages remain in the
        // arrays.
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    return GLES_STATUS_OK;
}

// Second pass over the same stages and symbols as cpom_opaque_tables_alloc, which has to run first
// because stages without a table are passed over here.
void cpom_opaque_tables_fill(cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table, uint32_t kind,
                             uint32_t record_array, uint16_t mask)
{
    cpom_symbol_list* program = cpom_link_program_list(work, kind);
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, kind, mask);
    while (cpom_symbol_iter_valid(&iter) != 0) {
        int32_t slot = -1;
        cpom_symbol_list* list = cpom_symbol_iter_next(&iter, &slot);
        const uint32_t stage = static_cast<uint32_t>(slot);
        if (stage >= CPOM_STAGE_SLOT_COUNT || arrays->opaque[table][stage] == nullptr) {
            continue;
        }
        // The walk starts at entry 0 for each stage, with the table's own count as its limit.
        opaque_walk w = {arrays->records[record_array], arrays->counts[record_array], arrays->opaque[table][stage],
                         arrays->opaque_counts[table][stage], 0, cpom_stage_slot_at(stage)};
        for (uint64_t i = 0; i < list->next; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            if (node == nullptr || cpom_symbol_iter_accepts(&iter, &list->entries[i]) == 0 || !in_stage(node, stage)) {
                continue;
            }
            // Records are numbered by the program list, so the index has to come from the matching
            // program node and not from the stage's node. Symbols without a match are skipped and
            // take no entry, which leaves zeroed entries at the end of the table.
            const cpom_type_node* owner = program_node(program, node);
            if (owner == nullptr || owner->index < 0) {
                continue;
            }
            // A sampler array whose program index is 4 and which has three elements fills records
            // 4, 5 and 6.
            uint32_t record = static_cast<uint32_t>(owner->index);
            cpom_opaque_entries_fill(w, node, 0, record, node->component_class);
        }
    }
}

// The stage's list of block symbols (kind 1 or 7), or null.
cpom_symbol_list* stage_block_list(cpom_link_work* work, uint32_t kind, uint32_t stage)
{
    cpom_symbol_iter iter;
    // With a single bit in the mask, the first list the iterator yields can only be the one for
    // this stage, so its slot need not be asked for.
    cpom_symbol_iter_init(&iter, work, kind, static_cast<uint16_t>(1u << stage));
    return cpom_symbol_iter_next(&iter, nullptr);
}

// Strips the arrays around a block symbol and reports how many instances they make. The stage bit
// is read from the outer symbol, not from the block beneath it, and a null node gives null with
// one instance.
const cpom_type_node* stored_block(const cpom_type_node* node, uint32_t stage, uint32_t* instances)
{
    *instances = 1;
    const cpom_type_node* base = node != nullptr ? cpom_type_base_and_count(node, instances) : nullptr;
    return base != nullptr && base->kind == CPOM_KIND_BLOCK && (node->stored_stages & (1u << stage)) != 0 ? base
                                                                                                          : nullptr;
}

// Per stage, one entry for each block and each block instance of an array
// of blocks stored in the stage.
int cpom_block_tables_alloc(cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table, uint32_t kind,
                            uint16_t mask)
{
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        // Stages outside the mask are treated like stages without a list and keep their current
        // table.
        cpom_symbol_list* list = (mask & (1u << stage)) != 0 ? stage_block_list(work, kind, stage) : nullptr;
        if (list == nullptr) {
            continue;
        }
        uint32_t total = 0;
        for (uint64_t i = 0; i < list->next; ++i) {
            uint32_t instances = 1;
            if (stored_block(list->entries[i].node, stage, &instances) != nullptr) {
                // An array of three blocks and a single block together need four entries.
                total += instances;
            }
        }
        if (total == 0) {
            continue;
        }
        const int status = replace_table(arrays->blocks[table][stage], arrays->block_counts[table][stage], total);
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    return GLES_STATUS_OK;
}

// State of one stage's pass over its blocks. Both next and number start at zero and move on by one
// for each instance, so the numbering carries on from one block symbol to the next.
struct block_walk {
    cpom_uniform* records;
    uint32_t record_count;
    cpom_block_entry* entries;
    uint32_t entry_count;
    uint32_t next;
    int32_t number;  // stage-local block number of the next instance
    cpom_stage_slot stage;
};

// The storage words and block numbers along a block symbol's array chain.
void block_chain_words(const cpom_type_node* node, const cpom_type_node* base, uint32_t* words, uint32_t* numbers)
{
    *words = 0;
    *numbers = 0;
    // The loop ends before the base, whose word is added once after it; for a block that is not in
    // an array the loop does not run at all. Each word is shifted before it is added, so low bits
    // cannot carry into the block number.
    for (const cpom_type_node* level = node; level != nullptr && level != base; level = level->element) {
        *words += own_word(level);
        *numbers += own_word(level) >> BLOCK_SHIFT;
    }
    *words += own_word(base);
    *numbers += own_word(base) >> BLOCK_SHIFT;
}

// Accepts the stage bit on either end of the array chain, the outer symbol or the block itself.
bool block_instance_stored(const cpom_type_node* node, const cpom_type_node* base, uint32_t stage)
{
    return (base->stored_stages & (1u << stage)) != 0 || (node->stored_stages & (1u << stage)) != 0;
}

// Instance j of a block array belongs to the record j places after the symbol's program index.
// Without a program node or a record in range, the entry stays in the table unlinked.
void link_block_record(block_walk& w, const cpom_type_node* owner, uint32_t j, cpom_block_entry* e)
{
    // The sign is tested before the cast, since a negative index would turn into a large unsigned
    // one.
    if (owner != nullptr && owner->index >= 0 && static_cast<uint32_t>(owner->index) + j < w.record_count) {
        cpom_uniform_set_stage_entry(&w.records[owner->index + j], w.stage, e);
    }
}

// A uniform block's instances: {stage-local block number, block word}.
void cpom_uniform_block_entries_fill(block_walk& w, const cpom_type_node* node, const cpom_type_node* base,
                                     uint32_t instances, const cpom_type_node* owner)
{
    uint32_t words = 0;
    uint32_t numbers = 0;
    block_chain_words(node, base, &words, &numbers);
    // The table's end also bounds the loop, so a short table cuts the instances off instead of
    // being overrun.
    for (uint32_t j = 0; j < instances && w.next < w.entry_count; ++j) {
        cpom_block_entry& e = w.entries[w.next++];
        const bool stored = block_instance_stored(node, base, w.stage);
        // For the first block symbol of a stage, with two instances and the storage word
        // 0x30000000, the entries are {0, 3} and {1, 4}. An instance that is not stored gets -1 in
        // both fields.
        e.first = stored ? w.number : -1;
        e.second = stored ? static_cast<int32_t>(numbers + j) : -1;
        e.node = base;
        ++w.number;
        link_block_record(w, owner, j, &e);
    }
}

// A storage block's instances: {w, w}, w its storage word plus the
// instance's position.
void cpom_storage_block_entries_fill(block_walk& w, const cpom_type_node* node, const cpom_type_node* base,
                                     uint32_t instances, const cpom_type_node* owner)
{
    uint32_t words = 0;
    uint32_t numbers = 0;
    block_chain_words(node, base, &words, &numbers);
    for (uint32_t j = 0; j < instances && w.next < w.entry_count; ++j) {
        cpom_block_entry& e = w.entries[w.next++];
        const bool stored = block_instance_stored(node, base, w.stage);
        // Here the whole word counts, not just its top bits: a storage word of 5 with two
        // instances gives {5, 5} and {6, 6}.
        e.first = stored ? static_cast<int32_t>(words + j) : -1;
        e.second = e.first;
        e.node = base;
        ++w.number;
        link_block_record(w, owner, j, &e);
    }
}

// Fills the tables that cpom_block_tables_alloc sized, choosing symbols with the same stored_block
// test. The storage flag selects which of the two entry forms is written.
void cpom_block_tables_fill(cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table, uint32_t kind,
                            uint32_t record_array, uint16_t mask, bool storage)
{
    cpom_symbol_list* program = cpom_link_program_list(work, kind);
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        cpom_symbol_list* list = (mask & (1u << stage)) != 0 ? stage_block_list(work, kind, stage) : nullptr;
        if (list == nullptr || arrays->blocks[table][stage] == nullptr) {
            continue;
        }
        block_walk w = {arrays->records[record_array], arrays->counts[record_array], arrays->blocks[table][stage],
                        arrays->block_counts[table][stage], 0, 0, cpom_stage_slot_at(stage)};
        for (uint64_t i = 0; i < list->next && w.next < w.entry_count; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            uint32_t instances = 1;
            const cpom_type_node* base = stored_block(node, stage, &instances);
            if (base == nullptr) {
                continue;
            }
            // A block without a program node still gets its entries, because skipping it would
            // shift the stage-local numbers of the blocks after it.
            const cpom_type_node* owner = program_node(program, node);
            if (storage) {
                cpom_storage_block_entries_fill(w, node, base, instances, owner);
            } else {
                cpom_uniform_block_entries_fill(w, node, base, instances, owner);
            }
        }
    }
}

// State of the walk over one input or output table. Unlike the other walks it writes bare location
// values, and the table belongs to a single stage.
struct io_walk {
    cpom_uniform* records;
    uint32_t record_count;
    int32_t* values;
    uint32_t value_count;
    uint32_t next;
    cpom_stage_slot stage;
};

// Spreads a symbol over its locations, starting from base. Aggregates only work out positions;
// values are written through put, one for each leaf or matrix slot.
void cpom_io_entries_fill(io_walk& w, const cpom_type_node* node, int32_t base, uint32_t& record)
{
    const auto put = [&](int32_t value) {
        if (w.next < w.value_count) {
            w.values[w.next] = value;
            if (record < w.record_count) {
                // The record is given the address of the value inside the table, so the value has
                // to be stored there first.
                cpom_uniform_set_stage_entry(&w.records[record], w.stage, &w.values[w.next]);
                w.records[record].location = value;
            }
            ++w.next;
        }
        // The record number advances even when the table is full, so later values are never
        // matched to an earlier record.
        ++record;
    };
    switch (node->kind) {
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK: {
        // Members follow one another from the aggregate's own position; a
        // block member declared with a location is placed there, and those
        // after it continue from it.
        int32_t at = base;
        // With base 0, a one-slot member, then a two-slot member declared at location 5, then a
        // third without a location, the members start at 0, 5 and 7.
        for (uint32_t i = 0; i < node->member_count; ++i) {
            const cpom_type_node& member = node->members[i];
            if (member.location != -1) {
                at = member.location;
            }
            cpom_io_entries_fill(w, &member, at, record);
            at += member.slots > 0 ? member.slots : 0;
        }
        return;
    }
    case CPOM_KIND_ARRAY: {
        const int32_t count = node->array_size > 0 ? node->array_size : 0;
        // The step is the element's full slot count: three matrices of four slots from base 2
        // start at 2, 6 and 10.
        const int32_t step = node->element->slots;
        for (int32_t j = 0; j < count; ++j) {
            cpom_io_entries_fill(w, node->element, base + j * step, record);
        }
        return;
    }
    case CPOM_KIND_MATRIX:
        // Each slot of a matrix gets a value and a record of its own.
        for (int32_t k = 0; k < node->slots; ++k) {
            put(base + k);
        }
        return;
    default:
        // Any other leaf writes a single value, whatever its slot count.
        put(base);
        return;
    }
}

// The first stage list the iterator yields, with its slot; null when none.
cpom_symbol_list* first_io_list(cpom_link_work* work, uint32_t kind, uint16_t mask, uint32_t* stage)
{
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, kind, mask);
    int32_t slot = -1;
    // The slot stays at -1 if the iterator has nothing to yield, and the test below then reports
    // that no list was found.
    cpom_symbol_list* list = cpom_symbol_iter_valid(&iter) != 0 ? cpom_symbol_iter_next(&iter, &slot) : nullptr;
    if (list == nullptr || slot < 0) {
        return nullptr;
    }
    *stage = static_cast<uint32_t>(slot);
    return list;
}

// One i32 per slot of the symbols active or stored in the first stage.
int cpom_io_table_alloc(cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table, uint32_t kind,
                        uint16_t mask)
{
    uint32_t stage = 0;
    cpom_symbol_list* list = first_io_list(work, kind, mask, &stage);
    if (list == nullptr) {
        return GLES_STATUS_OK;
    }
    uint32_t total = 0;
    for (uint64_t i = 0; i < list->next; ++i) {
        const cpom_type_node* node = list->entries[i].node;
        // The fill uses this same test, so the count and the values written cover the same
        // symbols.
        if (node != nullptr && in_stage(node, stage)) {
            total += node->slots > 0 ? static_cast<uint32_t>(node->slots) : 0;
        }
    }
    // With no slots to hold, no allocation is made and the current table stays; this is not an
    // error.
    if (total == 0) {
        return GLES_STATUS_OK;
    }
    return replace_table(arrays->io[table], arrays->io_counts[table], total);
}

// Looks up the first list again with the same kind and mask, so it works on the stage that
// cpom_io_table_alloc measured.
void cpom_io_table_fill(cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table, uint32_t kind,
                        uint32_t record_array, uint16_t mask)
{
    uint32_t stage = 0;
    cpom_symbol_list* list = first_io_list(work, kind, mask, &stage);
    if (list == nullptr || arrays->io[table] == nullptr) {
        return;
    }
    io_walk w = {arrays->records[record_array], arrays->counts[record_array], arrays->io[table],
                 arrays->io_counts[table], 0, cpom_stage_slot_at(stage)};
    cpom_symbol_list* program = cpom_link_program_list(work, kind);
    for (uint64_t i = 0; i < list->next; ++i) {
        const cpom_type_node* node = list->entries[i].node;
        if (node == nullptr || !in_stage(node, stage)) {
            continue;
        }
        // As with samplers, the program node supplies the record index, while the position comes
        // from the stage's own node.
        const cpom_type_node* owner = program_node(program, node);
        if (owner == nullptr || owner->index < 0) {
            continue;
        }
        uint32_t record = static_cast<uint32_t>(owner->index);
        // The symbol's storage word is the starting location for the whole walk.
        cpom_io_entries_fill(w, node, node->offset_word, record);
    }
}

}  // namespace

// Builds the tables family by family and returns the first error at once, leaving the tables
// finished so far in the arrays. The record arrays must exist beforehand: a family whose record
// array is null is skipped, since its entries would have no records to serve.
int cpom_stage_tables_build(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked)
{
    cpom_record_arrays* arrays = &linked->records;
    const uint16_t mask = work->stage_mask;
    int rc = GLES_STATUS_OK;
    // The status is assigned inside the condition, so the default uniforms are linked only if
    // their records exist, and any other status than OK ends the build.
    if (arrays->records[CPOM_RECORDS_DEFAULT] != nullptr &&
        (rc = cpom_default_uniform_entries_link(context, work, arrays)) != GLES_STATUS_OK) {
        return rc;
    }
    // Each row ties a table index to the symbol kind it is built from and the record array its
    // entries are linked to; the three values must be changed together.
    const struct {
        uint32_t table;
        uint32_t kind;
        uint32_t records;
    } opaque[] = {{0, CPOM_KIND_SAMPLERS, CPOM_RECORDS_OPAQUE_A},
                  {1, CPOM_KIND_PURE_SAMPLERS, CPOM_RECORDS_OPAQUE_B},
                  {2, CPOM_KIND_IMAGES, CPOM_RECORDS_OPAQUE_C}};
    for (const auto& o : opaque) {
        if (arrays->records[o.records] == nullptr) {
            continue;
        }
        // Allocation has to precede the fill, which takes both the table pointers and their counts
        // from the arrays.
        if ((rc = cpom_opaque_tables_alloc(work, arrays, o.table, o.kind, mask)) != GLES_STATUS_OK) {
            return rc;
        }
        cpom_opaque_tables_fill(work, arrays, o.table, o.kind, o.records, mask);
    }
    const struct {
        uint32_t table;
        uint32_t kind;
        uint32_t records;
        bool storage;
    } blocks[] = {{0, CPOM_KIND_UNIFORM_BLOCKS, CPOM_RECORDS_UNIFORM_BLOCKS, false},
                  {1, CPOM_KIND_STORAGE_BLOCKS, CPOM_RECORDS_STORAGE_BLOCKS, true}};
    for (const auto& b : blocks) {
        if (arrays->records[b.records] == nullptr) {
            continue;
        }
        if ((rc = cpom_block_tables_alloc(work, arrays, b.table, b.kind, mask)) != GLES_STATUS_OK) {
            return rc;
        }
        // The last argument picks the entry form: block number pairs for uniform blocks, storage
        // words for storage blocks.
        cpom_block_tables_fill(work, arrays, b.table, b.kind, b.records, mask, b.storage);
    }
    const struct {
        uint32_t table;
        uint32_t kind;
        uint32_t records;
    } io[] = {{0, CPOM_KIND_INPUTS, CPOM_RECORDS_INPUTS}, {1, CPOM_KIND_OUTPUTS, CPOM_RECORDS_OUTPUTS}};
    // Inputs and outputs each get one table, taken from the first stage in the mask that yields a
    // list of that kind.
    for (const auto& t : io) {
        if (arrays->records[t.records] == nullptr) {
            continue;
        }
        if ((rc = cpom_io_table_alloc(work, arrays, t.table, t.kind, mask)) != GLES_STATUS_OK) {
            return rc;
        }
        cpom_io_table_fill(work, arrays, t.table, t.kind, t.records, mask);
    }
    return GLES_STATUS_OK;
}
