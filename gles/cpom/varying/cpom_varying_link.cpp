/*
 * Works out, for the descriptors of a fragment varying map, offsets into the producing stage's
 * outputs and keeps them in a reference-counted link record. Creating a link resolves nodes
 * through a cache that lives for that call: it finds the matching output, takes a base from it and
 * walks the node's type to learn the padding in front of each slot. A resolved offset is the base
 * plus the correction of the descriptor's leaf. The walk that fills varying records uses the same
 * layout state and realignment, so the two have to stay in step.
 */
#include "gles/cpom/varying/cpom_varying_link.h"

#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_module.h"

namespace {

constexpr uint32_t kMaxLeafComponents = 128;
constexpr uint32_t kTypeCodeIntegerFlag = 87;
constexpr uint32_t kPrecisionClassOther = 1;
constexpr uint32_t kPrecisionClassNone = 2;

// Built-ins the producer total leaves out: position, point size, their
// alternative codes and the per-vertex block.
bool is_total_builtin(uint32_t code)
{
    return code == CMPBE_SEMANTICS_POSITION || code == CMPBE_SEMANTICS_POINT_SIZE ||
           code == CMPBE_SEMANTICS_POSITION_ALT || code == CMPBE_SEMANTICS_POINT_SIZE_ALT ||
           code == CMPBE_SEMANTICS_BUILTIN_BLOCK;
}

// Depends on the kind values from CPOM_KIND_FLOAT to CPOM_KIND_BOOL being consecutive, with
// nothing but basic types between them.
bool is_basic(uint32_t kind)
{
    return kind >= CPOM_KIND_FLOAT && kind <= CPOM_KIND_BOOL;
}

bool is_aggregate(uint32_t kind)
{
    return kind == CPOM_KIND_STRUCT || kind == CPOM_KIND_BLOCK;
}

uint32_t array_length(const cpom_type_node* node)
{
    return node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 0;
}

// Vectors of a matrix: its rows when row-major, else its columns.
uint32_t matrix_vectors(const cpom_type_node* node)
{
    // A positive slots value wins over the matrix shape. Otherwise a vector_size of 3 with 4 rows
    // gives 3 vectors of 4 components, or 4 vectors of 3 when row-major.
    if (node->slots > 0) {
        return static_cast<uint32_t>(node->slots);
    }
    return node->row_major != 0 ? static_cast<uint32_t>(node->rows > 0 ? node->rows : 0) : node->vector_size;
}

// Components of one matrix vector.
uint32_t matrix_vector_size(const cpom_type_node* node)
{
    return node->row_major != 0 ? node->vector_size : static_cast<uint32_t>(node->rows > 0 ? node->rows : 0);
}

// Slots a node takes in slot order.
uint32_t slot_count(const cpom_type_node* node)
{
    // A positive slots value stands for the whole subtree and ends the recursion. Without it, a
    // struct of one scalar and a two-vector matrix takes 3 slots, and an array of four such
    // structs takes 12.
    if (node->slots > 0) {
        return static_cast<uint32_t>(node->slots);
    }
    if (is_basic(node->kind)) {
        return 1;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX:
        return matrix_vectors(node);
    case CPOM_KIND_ARRAY:
        return node->element != nullptr ? array_length(node) * slot_count(node->element) : 0;
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK: {
        uint32_t total = 0;
        for (uint32_t i = 0; i < node->member_count; ++i) {
            total += slot_count(&node->members[i]);
        }
        return total;
    }
    default:
        return 0;
    }
}

uint32_t layout_class(const cpom_type_node* node)
{
    const cpom_type_node* base = cpom_type_base(node);
    if (base == nullptr) {
        return kPrecisionClassOther;
    }
    if (is_basic(base->kind)) {
        return cpom_precision_class(base->qualifier);
    }
    if (base->kind == CPOM_KIND_MATRIX) {
        return cpom_precision_class(base->matrix_qualifier);
    }
    return kPrecisionClassOther;
}

// A position beyond capacity is dropped without stopping the walk, so the layout state still
// advances correctly for what follows.
void put_slot(int32_t* slots, uint32_t capacity, uint32_t position, int32_t value)
{
    if (slots != nullptr && position < capacity) {
        slots[position] = value;
    }
}

// Returns the slots the node spans.
uint32_t corrections_at(const cpom_type_node* node, int32_t* slots, uint32_t capacity, uint32_t position,
                        cpom_layout_state* state, int32_t* correction)
{
    if (is_basic(node->kind) || node->kind == CPOM_KIND_MATRIX) {
        // A slot receives the padding added so far, not its component offset. With base 0, three
        // components of one class followed by two of another put the second at offset 3, which
        // realigns to 4, so the slots get 0 and 1.
        const int32_t before = state->offset;
        cpom_layout_realign(node, state);
        *correction += state->offset - before;
        if (is_basic(node->kind)) {
            put_slot(slots, capacity, position, *correction);
            state->offset += static_cast<int32_t>(node->vector_size);
            return 1;
        }
        const uint32_t vectors = matrix_vectors(node);
        for (uint32_t v = 0; v < vectors; ++v) {
            put_slot(slots, capacity, position + v, *correction);
            state->offset += static_cast<int32_t>(node->row_major != 0 ? node->vector_size
                                                                      : static_cast<uint32_t>(node->rows));
        }
        return vectors;
    }
    if (node->kind == CPOM_KIND_ARRAY) {
        if (node->element == nullptr) {
            return 0;
        }
        const uint32_t step = slot_count(node->element);
        // Every element is walked because its padding depends on where the last one ended. Two
        // elements of the struct {3 components, 2 of another class} at base 0 get corrections 0,
        // 1, 3 and 4.
        for (uint32_t j = 0; j < array_length(node); ++j) {
            corrections_at(node->element, slots, capacity, position + j * step, state, correction);
        }
        return array_length(node) * step;
    }
    if (is_aggregate(node->kind)) {
        uint32_t spanned = 0;
        for (uint32_t i = 0; i < node->member_count; ++i) {
            corrections_at(&node->members[i], slots, capacity, position + spanned, state, correction);
            // Moves on by slot_count and not by the walk's return value, so a member that declares
            // more slots than it fills still pushes the next one past all of them.
            spanned += slot_count(&node->members[i]);
        }
        return spanned;
    }
    return 0;
}

void assign_at(const cpom_type_node* node, cpom_varying_record* records, uint32_t capacity, uint32_t position,
               uint32_t* count, cpom_layout_state* state)
{
    // Counts before checking for room, so *count also tells how many records are needed when
    // records is null or capacity too small. It has to be called once per vector.
    auto record = [&](uint32_t at) -> cpom_varying_record* {
        ++*count;
        return records != nullptr && at < capacity ? &records[at] : nullptr;
    };
    if (is_basic(node->kind)) {
        cpom_layout_realign(node, state);
        if (cpom_varying_record* r = record(position)) {
            r->qualifier = node->qualifier;
            r->data_type = node->data_type;
            r->offset = static_cast<uint16_t>(state->offset);
            r->vector_size = static_cast<uint8_t>(node->vector_size);
            r->integer = node->kind == CPOM_KIND_INT || node->kind == CPOM_KIND_UINT ? 1 : 0;
            r->type_code_flag = node->type_code == kTypeCodeIntegerFlag ? 1 : 0;
        }
        // The offset advances even when no record was stored, or later offsets would depend on
        // capacity.
        state->offset += static_cast<int32_t>(node->vector_size);
        return;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX: {
        cpom_layout_realign(node, state);
        const uint32_t size = matrix_vector_size(node);
        for (uint32_t v = 0; v < matrix_vectors(node); ++v) {
            if (cpom_varying_record* r = record(position + v)) {
                r->qualifier = node->matrix_qualifier;
                r->data_type = node->element_size;
                r->offset = static_cast<uint16_t>(state->offset);
                r->vector_size = static_cast<uint8_t>(size);
                r->integer = 0;
                r->type_code_flag = v == 0 && node->type_code == kTypeCodeIntegerFlag ? 1 : 0;
            }
            state->offset += static_cast<int32_t>(size);
        }
        return;
    }
    case CPOM_KIND_ARRAY: {
        if (node->element == nullptr) {
            return;
        }
        const uint32_t step = slot_count(node->element);
        for (uint32_t j = 0; j < array_length(node); ++j) {
            assign_at(node->element, records, capacity, position + j * step, count, state);
        }
        return;
    }
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK: {
        uint32_t spanned = 0;
        for (uint32_t i = 0; i < node->member_count; ++i) {
            assign_at(&node->members[i], records, capacity, position + spanned, count, state);
            spanned += slot_count(&node->members[i]);
        }
        return;
    }
    default:
        return;
    }
}

// A node with a location is matched by location alone; names are compared only when its location
// is -1. The first match in list order wins.
const cpom_type_node* find_producer(const cpom_type_node* node, const cpom_symbol_ptrs* list)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        const cpom_type_node* candidate = list->nodes[i];
        if (candidate == nullptr) {
            continue;
        }
        if (node->location != -1 ? candidate->location == node->location
                                 : cpom_names_equal(candidate->name, node->name) != 0) {
            return candidate;
        }
    }
    return nullptr;
}

// A range table, when given, replaces the stage words completely: a producer whose list_index is
// not in it yields -1 and does not fall back to them.
int32_t producer_base(const cpom_type_node* producer, const cpom_varying_range_table* table, uint32_t stage)
{
    if (producer == nullptr) {
        return -1;
    }
    if (table == nullptr) {
        return stage < CPOM_STAGE_SLOT_COUNT ? producer->stage_words[stage] : -1;
    }
    for (uint32_t i = 0; i < table->count && table->records != nullptr; ++i) {
        if (table->records[i].key == producer->list_index) {
            return static_cast<int32_t>(table->records[i].value);
        }
    }
    return -1;
}

void cache_free(cpom_varying_cache* cache)
{
    for (uint32_t i = 0; i < cache->count; ++i) {
        cpom_free(cache->entries[i].corrections);
    }
    cpom_free(cache->entries);
    cache->entries = nullptr;
    cache->count = 0;
}

bool list_empty(const cpom_symbol_ptrs* list)
{
    return list == nullptr || list->count == 0 || list->nodes == nullptr;
}

// The offset of one descriptor: its node's producer base plus the
// correction of its leaf.
enum : int { kResolved = 0, kNoMemory = 1, kBadLeaf = 2 };

// Leaves of the same node share one cache entry, and the leaf only selects the correction: base 12
// with corrections 0 and 1 gives 13 for leaf 1. A full cache is also reported as kNoMemory, and
// *out is written only on success.
int resolve_offset(const cpom_type_node* node, int32_t leaf, cpom_varying_cache* cache,
                   const cpom_varying_range_table* table, const cpom_symbol_ptrs* list, uint32_t stage, int32_t* out)
{
    const int32_t index = cpom_varying_link_resolve_node(node, cache, table, list, stage);
    if (index < 0) {
        return kNoMemory;
    }
    const cpom_varying_cache_entry& entry = cache->entries[index];
    // The leaf index comes from the descriptor build; one outside the
    // node's slots has no correction to read.
    if (leaf < 0 || static_cast<uint32_t>(leaf) >= entry.slot_count) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "varying leaf %d outside the %u slots of '%s'", leaf, entry.slot_count,
                   node->name != nullptr ? node->name : "");
        return kBadLeaf;
    }
    *out = entry.base + entry.corrections[leaf];
    return kResolved;
}

void destroy_cb(cpom_refcounted* header)
{
    // The cast needs header to stay at the very start of cpom_varying_link.
    cpom_varying_link_destroy(reinterpret_cast<cpom_varying_link*>(header));
}

}  // namespace

// Rounds up to a multiple of 4 when the precision class changes, measured on base plus offset.
// With base 2 and offset 3 the sum 5 becomes 8, so the offset becomes 6.
void cpom_layout_realign(const cpom_type_node* node, cpom_layout_state* state)
{
    // A base of -1 means there is no known position to align against, so no padding is added.
    if (state->base == -1) {
        return;
    }
    const uint32_t cls = layout_class(node);
    if (cls == state->precision_class) {
        return;
    }
    // The class is remembered even at offset 0, where nothing is rounded; otherwise the next leaf
    // of the same class would be taken for a change.
    state->precision_class = cls;
    if (state->offset != 0) {
        state->offset = ((state->base + state->offset + 3) & ~3) - state->base;
    }
}

// Appends after the records already counted, so repeated calls with the same count and state lay
// nodes out one after another. With *count at 5, a basic node goes to record 5 and leaves the
// count at 6.
void cpom_varying_layout_assign(const cpom_type_node* node, cpom_varying_record* records, uint32_t capacity,
                                uint32_t* count, cpom_layout_state* state)
{
    if (node == nullptr || count == nullptr || state == nullptr) {
        return;
    }
    assign_at(node, records, capacity, *count, count, state);
}

void cpom_varying_slot_corrections(const cpom_type_node* node, int32_t* slots, uint32_t capacity,
                                   cpom_layout_state* state, int32_t* correction)
{
    if (node == nullptr || state == nullptr || correction == nullptr) {
        return;
    }
    corrections_at(node, slots, capacity, 0, state, correction);
}

// A symbol contributes only if its stored_stages has the stage's bit, which for stage 3 is the
// value 8. Stages of 16 and above return 0 before the shift.
uint32_t cpom_symbols_component_total(const cpom_symbol_ptrs* list, uint32_t stage)
{
    if (list_empty(list) || stage >= 16) {
        return 0;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        const cpom_type_node* node = list->nodes[i];
        if (node == nullptr || (node->stored_stages & (1u << stage)) == 0 || is_total_builtin(node->type_code)) {
            continue;
        }
        uint32_t values[kMaxLeafComponents];
        uint32_t leaves = 0;
        uint32_t total = 0;
        cpom_type_leaf_components(node, values, kMaxLeafComponents, &leaves, &total);
        sum += total;
    }
    return sum;
}

// Returns an index into the cache, or -1 when the cache is full or memory runs out. Nodes are
// compared by pointer. A missing producer is no failure: the entry gets base -1 and, with no
// padding added, its leaves resolve to -1.
int32_t cpom_varying_link_resolve_node(const cpom_type_node* node, cpom_varying_cache* cache,
                                       const cpom_varying_range_table* range_table,
                                       const cpom_symbol_ptrs* producer_outputs, uint32_t producer_stage)
{
    for (uint32_t i = 0; i < cache->count; ++i) {
        if (cache->entries[i].node == node) {
            return static_cast<int32_t>(i);
        }
    }
    if (cache->count >= cache->capacity) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "varying link cache full at %u entries", cache->capacity);
        return -1;
    }
    const cpom_type_node* producer = list_empty(producer_outputs) ? nullptr : find_producer(node, producer_outputs);
    const int32_t base = producer_base(producer, range_table, producer_stage);
    const uint32_t slots = slot_count(node);
    // At least one element is requested, since a null result for a node without slots would be
    // taken for lack of memory.
    auto* corrections = static_cast<int32_t*>(cpom_calloc(slots != 0 ? slots : 1, sizeof(int32_t)));
    if (corrections == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "out of memory for varying slot corrections");
        return -1;
    }
    cpom_layout_state state{0, base, kPrecisionClassNone};
    int32_t correction = 0;
    cpom_varying_slot_corrections(node, corrections, slots, &state, &correction);
    // The count rises only once the entry is complete, so cache_free meets no entry without its
    // corrections.
    cache->entries[cache->count] = cpom_varying_cache_entry{node, corrections, slots, base};
    return static_cast<int32_t>(cache->count++);
}

// Special descriptors fill group a and plain ones group b, index for index. Resolved offsets are
// also written back to the map, and they remain there even if a later step fails and null is
// returned.
cpom_varying_link* cpom_varying_link_create(void*, cpom_fragment_varying_map* map,
                                            const cpom_varying_range_table* range_table,
                                            const cpom_symbol_ptrs* producer_outputs, uint32_t producer_stage)
{
    if (map == nullptr || map->special_count > CPOM_SPECIAL_DESCRIPTORS || map->plain_count > CPOM_PLAIN_DESCRIPTORS) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "no fragment varying map to link, or one with too many descriptors");
        return nullptr;
    }
    auto* link = static_cast<cpom_varying_link*>(cpom_calloc(1, sizeof(cpom_varying_link)));
    if (link == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "out of memory for a varying link record");
        return nullptr;
    }
    // Set before the steps below can fail, because the failure path releases the link and needs
    // the count of 1 and the callback to destroy it.
    link->header.destroy = destroy_cb;
    link->header.reference_count = 1;
    link->group_a_count = map->special_count;
    link->group_b_count = map->plain_count;

    // Each descriptor can add at most one node, so this capacity cannot run out during the call.
    cpom_varying_cache cache{nullptr, 0, map->special_count + map->plain_count};
    bool ok = true;
    if (cache.capacity != 0) {
        cache.entries = static_cast<cpom_varying_cache_entry*>(cpom_calloc(cache.capacity, sizeof(*cache.entries)));
        ok = cache.entries != nullptr;
    }
    if (ok && link->group_a_count != 0) {
        link->group_a_offsets = static_cast<int32_t*>(cpom_calloc(link->group_a_count, sizeof(int32_t)));
        ok = link->group_a_offsets != nullptr;
    }
    const bool producer = !list_empty(producer_outputs);
    for (uint32_t j = 0; ok && j < link->group_a_count; ++j) {
        // The 0 stays for a descriptor without a node or when there are no producer outputs, and
        // the map keeps its own offset. It differs from -1, which comes from a lookup that found
        // no base.
        int32_t offset = 0;
        if (map->special_nodes[j] != nullptr && producer) {
            ok = resolve_offset(map->special_nodes[j], map->special_leaves[j], &cache, range_table, producer_outputs,
                                producer_stage, &offset) == kResolved;
            if (!ok) {
                break;
            }
            map->special_offsets[j] = offset;
        }
        link->group_a_offsets[j] = offset;
    }
    if (ok && link->group_b_count != 0) {
        link->group_b_offsets = static_cast<int32_t*>(cpom_calloc(link->group_b_count, sizeof(int32_t)));
        ok = link->group_b_offsets != nullptr;
    }
    for (uint32_t i = 0; ok && i < link->group_b_count; ++i) {
        int32_t offset = 0;
        // A negative special_index means there is no such descriptor. Unless the stage is
        // CPOM_VARYING_SPECIAL_PRODUCER, its offset is fixed at 0; for that stage the link also
        // takes its slot and flag, and it is resolved like the others.
        if (map->special_index >= 0 && i == static_cast<uint32_t>(map->special_index)) {
            if (producer_stage != CPOM_VARYING_SPECIAL_PRODUCER) {
                link->group_b_offsets[i] = 0;
                continue;
            }
            link->special_slot = map->special_slot;
            link->special_flag = 1;
        }
        // Plain nodes are resolved only when no_producer is exactly 1. Otherwise the link gets 0
        // and the map's offset stands.
        if (map->plain_nodes[i] != nullptr && producer && map->no_producer == 1) {
            ok = resolve_offset(map->plain_nodes[i], map->plain_leaves[i], &cache, range_table, producer_outputs,
                                producer_stage, &offset) == kResolved;
            if (!ok) {
                break;
            }
            map->plain_offsets[i] = offset;
        }
        link->group_b_offsets[i] = offset;
    }
    if (ok) {
        link->producer_total = cpom_symbols_component_total(producer_outputs, producer_stage);
    }
    cache_free(&cache);
    if (!ok) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "varying link record not built");
        cpom_varying_link_release(link);
        return nullptr;
    }
    return link;
}

// Does not look at the reference count. Holders go through the release call, which gets here once
// the count reaches 0.
void cpom_varying_link_destroy(cpom_varying_link* link)
{
    if (link == nullptr) {
        return;
    }
    cpom_free(link->group_a_offsets);
    cpom_free(link->group_b_offsets);
    cpom_free(link);
}

void cpom_varying_link_retain(cpom_varying_link* link)
{
    if (link != nullptr) {
        // The caller must already hold a reference, since raising a count that has reached 0 does
        // not stop the destruction.
        __atomic_add_fetch(&link->header.reference_count, 1, __ATOMIC_ACQ_REL);
    }
}

void cpom_varying_link_release(cpom_varying_link* link)
{
    // Only the call that brings the count to 0 destroys the link. The acquire-release order lets
    // it see the other holders' earlier writes first. A caller must not use the link after giving
    // up its reference.
    if (link != nullptr && __atomic_sub_fetch(&link->header.reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        link->header.destroy(&link->header);
    }
}
