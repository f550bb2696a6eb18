// The per-stage tables of the record arrays: what each stage holds for the
// records of samplers, images, uniform and storage blocks, inputs and
// outputs.
#include <string.h>

#include "gles/cpom/cpom_link.h"
#include "gles/cpom/cpom_locations.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_uniform_elements.h"

namespace {

// Group value of an entry whose sampler type has no groups.
constexpr uint16_t NO_GROUP = 0xFFFF;
// Adding this to a storage word moves it one group on and leaves the slot in the low half alone.
constexpr uint32_t GROUP_STEP = 0x10000;
// A uniform block's number is in the top four bits of its storage word: 0x30000000 >> 28 is 3.
constexpr uint32_t BLOCK_SHIFT = 28;
// Sampler types whose array elements form groups.
constexpr uint32_t GROUPED_SAMPLER_A = 9;
constexpr uint32_t GROUPED_SAMPLER_B = 89;

// Either mask is enough here, whereas build_blocks counts a block only by its stored_stages.
bool in_stage(const cpom_type_node* node, uint32_t stage)
{
    return ((node->active_stages | node->stored_stages) & (1u << stage)) != 0;
}

// The combined flag is masked off first, so a type is judged the same with or without it.
bool grouped(uint32_t sampler_type)
{
    const uint32_t type = sampler_type & ~CMPBE_BASE_KIND_COMBINED;
    return type == GROUPED_SAMPLER_A || type == GROUPED_SAMPLER_B;
}

// A node's part of the storage words summed along a path: an array's
// element has no word of its own (-1) and adds nothing.
uint32_t own_word(const cpom_type_node* node)
{
    return node->offset_word != -1 ? static_cast<uint32_t>(node->offset_word) : 0;
}

// The program-list node of a stage's symbol, whose index names its records.
const cpom_type_node* program_node(const cpom_symbol_list* program, const cpom_type_node* node)
{
    const int64_t at = program != nullptr ? cpom_symbol_list_find_match(program, node, 0) : -1;
    return at >= 0 ? program->entries[at].node : nullptr;
}

// State of one stage's walk. next runs on across all symbols of the stage, so entries are packed
// in symbol order whatever record they belong to.
struct opaque_walk {
    cpom_uniform* records;
    uint32_t record_count;
    cpom_opaque_entry* entries;
    uint32_t entry_count;
    uint32_t next;
    uint32_t stage;
};

// v, the sum of the storage words along the path plus the position in the
// enclosing arrays, gives a sampler leaf its slot (and, for grouped
// sampler types, its group in the high half).
void walk_opaque(opaque_walk& w, const cpom_type_node* node, uint32_t base, uint32_t& record, uint8_t component_class)
{
    const uint32_t here = base + own_word(node);
    switch (node->kind) {
    case CPOM_KIND_SAMPLER: {
        if (w.next >= w.entry_count) {
            return;
        }
        cpom_opaque_entry& e = w.entries[w.next++];
        e.slot = static_cast<uint16_t>(here & 0xFFFF);
        e.group = grouped(node->sampler_type) ? static_cast<uint16_t>(here >> 16) : NO_GROUP;
        e.component_class = component_class;
        e.sampler_type = node->sampler_type;
        e.sampler_word = node->sampler_word;
        e.range_flag = node->range_flag;
        // The entry is kept in the stage table even when the record index is past the array; just
        // the link from the record is left out.
        if (record < w.record_count) {
            cpom_uniform_set_stage_entry(&w.records[record], w.stage, &e);
        }
        ++record;
        return;
    }
    // Members take the component class of the struct that directly holds them, while an array
    // hands on the one it was given.
    case CPOM_KIND_STRUCT:
        for (uint32_t i = 0; i < node->member_count; ++i) {
            walk_opaque(w, &node->members[i], here, record, node->component_class);
        }
        return;
    case CPOM_KIND_ARRAY: {
        const uint32_t count = node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 0;
        const uint32_t first_entry = w.next;
        for (uint32_t j = 0; j < count; ++j) {
            // The element's sampler type is known only once element 0 has written its entry, hence
            // the test on j and on first_entry. With a grouped type and a word of 0x00020005,
            // element 1 gets 0x00020005 + 1 + 0x10000 = 0x00030006, which is slot 6 of group 3.
            const bool group_steps = j > 0 && first_entry < w.next && grouped(w.entries[first_entry].sampler_type);
            walk_opaque(w, node->element, here + j + (group_steps ? j * GROUP_STEP : 0), record, component_class);
        }
        return;
    }
    // A leaf that is no sampler writes no entry but still uses up a record, which keeps the index
    // in step for the leaves after it.
    default:
        ++record;
        return;
    }
}

// Works in two passes per stage: the first adds up the slots to size the table, the second walks
// the symbols to fill it. Both must filter symbols alike, or the size would not fit what is
// written.
int build_opaque(cctx_context* /*context*/, cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table,
                 uint32_t kind, uint32_t record_array, uint16_t mask)
{
    cpom_symbol_list* program = cpom_link_program_list(work, kind);
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, kind, mask);
    while (cpom_symbol_iter_valid(&iter) != 0) {
        int32_t slot = -1;
        cpom_symbol_list* list = cpom_symbol_iter_next(&iter, &slot);
        const uint32_t stage = static_cast<uint32_t>(slot);
        uint32_t total = 0;
        for (uint64_t i = 0; i < list->next; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            if (node != nullptr && cpom_symbol_iter_accepts(&iter, &list->entries[i]) != 0 && in_stage(node, stage)) {
                total += node->slots > 0 ? static_cast<uint32_t>(node->slots) : 0;
            }
        }
        if (total == 0 || stage >= CPOM_UNIFORM_SLOTS) {
            continue;
        }
        auto* entries = static_cast<cpom_opaque_entry*>(cpom_calloc(total, sizeof(cpom_opaque_entry)));
        if (entries == nullptr) {
            return CPOM_OUT_OF_MEMORY;
        }
        // The old table is freed only after the new allocation succeeded, so running out of memory
        // leaves the previous table and its count in place.
        cpom_free(arrays->opaque[table][stage]);
        arrays->opaque[table][stage] = entries;
        arrays->opaque_counts[table][stage] = total;
        opaque_walk w = {arrays->records[record_array], arrays->counts[record_array], entries, total, 0, stage};
        for (uint64_t i = 0; i < list->next; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            if (node == nullptr || cpom_symbol_iter_accepts(&iter, &list->entries[i]) == 0 || !in_stage(node, stage)) {
                continue;
            }
            const cpom_type_node* owner = program_node(program, node);
            // The records are numbered by the program list, not the stage's list, so a symbol
            // without a numbered match there is skipped. It leaves no gap, since next does not
            // move; unused entries at the end stay zeroed.
            if (owner == nullptr || owner->index < 0) {
                continue;
            }
            uint32_t record = static_cast<uint32_t>(owner->index);
            walk_opaque(w, node, 0, record, node->component_class);
        }
    }
    return CPOM_OK;
}

// Fills one entry per block instance for each stage in the mask. Storage blocks get their summed
// storage word plus the instance in both values; uniform blocks get a running count within the
// stage and the number from the top bits of their words.
int build_blocks(cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table, uint32_t kind,
                 uint32_t record_array, uint16_t mask, bool storage)
{
    cpom_symbol_list* program = cpom_link_program_list(work, kind);
    for (uint32_t stage = 0; stage < 6; ++stage) {
        if ((mask & (1u << stage)) == 0) {
            continue;
        }
        cpom_symbol_iter iter;
        // A mask of a single bit limits the iterator to this stage, so one call to next is enough.
        cpom_symbol_iter_init(&iter, work, kind, static_cast<uint16_t>(1u << stage));
        cpom_symbol_list* list = cpom_symbol_iter_next(&iter, nullptr);
        if (list == nullptr) {
            continue;
        }
        uint32_t total = 0;
        for (uint64_t i = 0; i < list->next; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            uint32_t instances = 1;
            const cpom_type_node* base = node != nullptr ? cpom_type_base_and_count(node, &instances) : nullptr;
            if (base != nullptr && base->kind == CPOM_KIND_BLOCK && (node->stored_stages & (1u << stage)) != 0) {
                total += instances;
            }
        }
        if (total == 0) {
            continue;
        }
        auto* entries = static_cast<cpom_block_entry*>(cpom_calloc(total, sizeof(cpom_block_entry)));
        if (entries == nullptr) {
            return CPOM_OUT_OF_MEMORY;
        }
        cpom_free(arrays->blocks[table][stage]);
        arrays->blocks[table][stage] = entries;
        arrays->block_counts[table][stage] = total;
        uint32_t next = 0;
        // Counts instances over all blocks of the stage: after an array of two blocks, numbered 0
        // and 1, the next block is 2.
        int32_t number = 0;
        for (uint64_t i = 0; i < list->next && next < total; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            uint32_t instances = 1;
            const cpom_type_node* base = node != nullptr ? cpom_type_base_and_count(node, &instances) : nullptr;
            if (base == nullptr || base->kind != CPOM_KIND_BLOCK || (node->stored_stages & (1u << stage)) == 0) {
                continue;
            }
            const cpom_type_node* owner = program_node(program, node);
            // The storage words along the array chain.
            uint32_t words = 0;
            uint32_t numbers = 0;
            // Each level's word is shifted before adding, so low bits cannot carry into the
            // number: 0x18000000 twice gives 1 + 1 = 2, where shifting the sum would give 3. The
            // loop stops short of base, whose own word is added after it.
            for (const cpom_type_node* level = node; level != nullptr && level != base; level = level->element) {
                words += own_word(level);
                numbers += own_word(level) >> BLOCK_SHIFT;
            }
            words += own_word(base);
            numbers += own_word(base) >> BLOCK_SHIFT;
            for (uint32_t j = 0; j < instances && next < total; ++j) {
                cpom_block_entry& e = entries[next++];
                const bool stored = (base->stored_stages & (1u << stage)) != 0 || (node->stored_stages & (1u << stage));
                if (storage) {
                    e.first = stored ? static_cast<int32_t>(words + j) : -1;
                    e.second = e.first;
                } else {
                    e.first = stored ? number : -1;
                    e.second = stored ? static_cast<int32_t>(numbers + j) : -1;
                }
                e.node = base;
                ++number;
                // Instances of an array have consecutive records, starting at the owner's index.
                // Without an owner the entry still stands in the stage table, unlike in
                // build_opaque, where the whole symbol is dropped.
                if (owner != nullptr && owner->index >= 0 &&
                    static_cast<uint32_t>(owner->index) + j < arrays->counts[record_array]) {
                    cpom_uniform_set_stage_entry(&arrays->records[record_array][owner->index + j], stage, &e);
                }
            }
        }
    }
    return CPOM_OK;
}

// State of the walk over one stage's inputs or outputs. values holds one location per leaf, and
// next is the first free place in it.
struct io_walk {
    cpom_uniform* records;
    uint32_t record_count;
    int32_t* values;
    uint32_t value_count;
    uint32_t next;
    uint32_t stage;
};

void walk_io(io_walk& w, const cpom_type_node* node, int32_t base, uint32_t& record)
{
    // Stores one location in the table and in its record. The record index moves on even when the
    // table is full, so later leaves are not matched to the wrong record.
    const auto put = [&](int32_t value) {
        if (w.next < w.value_count) {
            w.values[w.next] = value;
            if (record < w.record_count) {
                cpom_uniform_set_stage_entry(&w.records[record], w.stage, &w.values[w.next]);
                w.records[record].location = value;
            }
            ++w.next;
        }
        ++record;
    };
    switch (node->kind) {
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK:
        // Members start from their own offset_word; the base passed in is not added.
        for (uint32_t i = 0; i < node->member_count; ++i) {
            walk_io(w, &node->members[i], node->members[i].offset_word, record);
        }
        return;
    case CPOM_KIND_ARRAY: {
        const int32_t count = node->array_size > 0 ? node->array_size : 0;
        // Elements lie as many locations apart as one element takes slots: base 4, three elements
        // of 2 slots give 4, 6 and 8.
        const int32_t step = node->element->slots;
        for (int32_t j = 0; j < count; ++j) {
            walk_io(w, node->element, base + j * step, record);
        }
        return;
    }
    case CPOM_KIND_MATRIX:
        // A matrix takes one location and one record per slot, so 4 slots at base 2 fill 2, 3, 4
        // and 5.
        for (int32_t k = 0; k < node->slots; ++k) {
            put(base + k);
        }
        return;
    default:
        put(base);
        return;
    }
}

// Covers a single stage, the first one the iterator yields for this kind and mask, because there
// is just one io table for inputs and one for outputs. Having no such stage, or no slots in it, is
// success and leaves the table as it was.
int build_io(cpom_link_work* work, cpom_record_arrays* arrays, uint32_t table, uint32_t kind, uint32_t record_array,
             uint16_t mask)
{
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, kind, mask);
    int32_t slot = -1;
    cpom_symbol_list* list = cpom_symbol_iter_valid(&iter) != 0 ? cpom_symbol_iter_next(&iter, &slot) : nullptr;
    if (list == nullptr || slot < 0) {
        return CPOM_OK;
    }
    const uint32_t stage = static_cast<uint32_t>(slot);
    uint32_t total = 0;
    for (uint64_t i = 0; i < list->next; ++i) {
        const cpom_type_node* node = list->entries[i].node;
        if (node != nullptr && in_stage(node, stage)) {
            total += node->slots > 0 ? static_cast<uint32_t>(node->slots) : 0;
        }
    }
    if (total == 0) {
        return CPOM_OK;
    }
    auto* values = static_cast<int32_t*>(cpom_calloc(total, sizeof(int32_t)));
    if (values == nullptr) {
        return CPOM_OUT_OF_MEMORY;
    }
    cpom_free(arrays->io[table]);
    arrays->io[table] = values;
    arrays->io_counts[table] = total;
    io_walk w = {arrays->records[record_array], arrays->counts[record_array], values, total, 0, stage};
    cpom_symbol_list* program = cpom_link_program_list(work, kind);
    for (uint64_t i = 0; i < list->next; ++i) {
        const cpom_type_node* node = list->entries[i].node;
        if (node == nullptr || !in_stage(node, stage)) {
            continue;
        }
        const cpom_type_node* owner = program_node(program, node);
        if (owner == nullptr || owner->index < 0) {
            continue;
        }
        // walk_io advances this by reference, so a symbol's leaves land in consecutive records
        // from its owner's index.
        uint32_t record = static_cast<uint32_t>(owner->index);
        walk_io(w, node, node->offset_word, record);
    }
    return CPOM_OK;
}

}  // namespace

// Expects the record arrays to be allocated and the program lists' nodes to carry their record
// indexes, since the builders attach entries through them. A record array that is null means its
// table is not built. The first error is returned at once; tables built before it stay in the
// linked program.
int cpom_stage_tables_build(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked)
{
    cpom_record_arrays* arrays = &linked->records;
    const uint16_t mask = work->stage_mask;
    int rc = CPOM_OK;
    if (arrays->records[CPOM_RECORDS_DEFAULT] != nullptr &&
        (rc = cpom_default_uniform_entries_link(context, work, arrays)) != CPOM_OK) {
        return rc;
    }
    // Each row ties a table index to the symbol kind it is built from and the record array its
    // entries are attached to.
    const struct {
        uint32_t table;
        uint32_t kind;
        uint32_t records;
    } opaque[] = {{0, CPOM_KIND_SAMPLERS, CPOM_RECORDS_OPAQUE_A},
                  {1, CPOM_KIND_PURE_SAMPLERS, CPOM_RECORDS_OPAQUE_B},
                  {2, CPOM_KIND_IMAGES, CPOM_RECORDS_OPAQUE_C}};
    for (const auto& o : opaque) {
        if (arrays->records[o.records] != nullptr &&
            (rc = build_opaque(context, work, arrays, o.table, o.kind, o.records, mask)) != CPOM_OK) {
            return rc;
        }
    }
    if (arrays->records[CPOM_RECORDS_UNIFORM_BLOCKS] != nullptr &&
        (rc = build_blocks(work, arrays, 0, CPOM_KIND_UNIFORM_BLOCKS, CPOM_RECORDS_UNIFORM_BLOCKS, mask, false)) !=
            CPOM_OK) {
        return rc;
    }
    if (arrays->records[CPOM_RECORDS_STORAGE_BLOCKS] != nullptr &&
        (rc = build_blocks(work, arrays, 1, CPOM_KIND_STORAGE_BLOCKS, CPOM_RECORDS_STORAGE_BLOCKS, mask, true)) !=
            CPOM_OK) {
        return rc;
    }
    if (arrays->records[CPOM_RECORDS_INPUTS] != nullptr &&
        (rc = build_io(work, arrays, 0, CPOM_KIND_INPUTS, CPOM_RECORDS_INPUTS, mask)) != CPOM_OK) {
        return rc;
    }
    if (arrays->records[CPOM_RECORDS_OUTPUTS] != nullptr &&
        (rc = build_io(work, arrays, 1, CPOM_KIND_OUTPUTS, CPOM_RECORDS_OUTPUTS, mask)) != CPOM_OK) {
        return rc;
    }
    return CPOM_OK;
}
