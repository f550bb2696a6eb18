/*
 * Links the compiled shader stages of a program into one linked program, under a module-wide lock
 * and with scratch memory released at the end. cpom_link_executables sets up the state and
 * run_link drives the steps: gather each stage's symbols, merge them into program lists, check,
 * sort and number them, copy them out, then build tables, executables and the symbol table. A
 * symbol iterator supplies stage lists to both the merge and the interface checks. The steps share
 * one work record and depend on their order, since later ones read lists, masks and counts left by
 * earlier ones.
 */
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_link_checks.h"

#include <pthread.h>
#include <stddef.h>

#include <initializer_list>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/cpom/install/cpom_code_view.h"
#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/link/cpom_locations.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/install/cpom_stage_parts.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_uniform_elements.h"
#include "gles/cpom/varying/cpom_word_masks.h"

// Indexed by the CPOM_VARIANT_INDEX_ values, so the order is part of the contract:
// check_stage_layouts picks the memory or rendering entry to find the vertex variant whose inputs
// it reads.
const uint32_t CPOM_VARIANT_FLAGS[CPOM_VARIANT_FLAG_COUNT] = {0x200000, 0x80000, 0x10000, 0x4000000, 0x4000};

namespace {

// An iterator with an empty stage mask starts at this slot, the first auxiliary one, without
// consulting the auxiliary mask.
constexpr uint32_t EMPTY_MASK_SLOT = 6;
constexpr uint32_t VERTEX_FLAG_AUX = 0x4000;
constexpr uint32_t VERTEX_FLAG_XFB = 0x10000;
constexpr uint32_t VERTEX_FLAG_PLAIN = 0x80000;
// Compared with elements 0, 2 and 3 of the binaries' version in run_link; element 1 takes no part.
constexpr uint32_t REQUIRED_VERSION_0 = 14;
constexpr uint32_t REQUIRED_VERSION_2 = 1;
constexpr uint32_t REQUIRED_VERSION_3 = 0;
constexpr uint32_t PER_VERTEX_TESSELLATION = 32;
constexpr uint32_t TYPE_CODE_FLAT_INPUT = CMPBE_SEMANTICS_INSTANCE_ID;

// The result is 16 bits wide like the stage and auxiliary masks, so the argument must be below 16.
constexpr uint16_t bit(uint32_t stage)
{
    return static_cast<uint16_t>(1u << stage);
}

// Geometry chunk: the pointer to its fourth common part (auxiliary 9).
constexpr size_t GEOMETRY_AUX9_OFFSET = 704;

// Looks at real stages only, so auxiliary bits are ignored and a mask without a stage gives -1.
// For 0x12 this returns 1 and highest_stage returns 4.
int lowest_stage(uint16_t mask)
{
    for (int s = 0; s < static_cast<int>(CPOM_STAGE_COUNT); ++s) {
        if ((mask & bit(static_cast<uint32_t>(s))) != 0) {
            return s;
        }
    }
    return -1;
}

int highest_stage(uint16_t mask)
{
    for (int s = static_cast<int>(CPOM_STAGE_COUNT) - 1; s >= 0; --s) {
        if ((mask & bit(static_cast<uint32_t>(s))) != 0) {
            return s;
        }
    }
    return -1;
}

bool begins_with(const char* name, const char* prefix, size_t n)
{
    return name != nullptr && strncmp(name, prefix, n) == 0;
}

bool is_builtin(const cpom_type_node* node)
{
    return begins_with(node->name, "gl_", 3);
}

// Unused symbols with this prefix are put last by cpom_symbols_sort_active_first. The length
// argument must equal the prefix's ten characters.
bool is_driver_symbol(const cpom_type_node* node)
{
    return begins_with(node->name, "gl_orvanta", 10);
}

// Returns zeroed entries from the link allocator; they are never freed one by one but go when the
// link's mark is released. Null stands for a count of 0 as well as for an oversized or failed
// allocation, so a caller that may have nothing to store must test for 0 first, as the merge does.
cpom_symbol_entry* linear_entries(cctx_context* context, uint64_t count)
{
    if (count == 0 || count > UINT32_MAX / sizeof(cpom_symbol_entry)) {
        return nullptr;
    }
    void* block = cmem_linear_alloc(&context->cpom->link_linear, count * sizeof(cpom_symbol_entry));
    if (block != nullptr) {
        memset(block, 0, count * sizeof(cpom_symbol_entry));
    }
    return static_cast<cpom_symbol_entry*>(block);
}

// The list of a slot for a kind.
cpom_symbol_list* source_list(cpom_link_work* work, uint32_t kind, int32_t slot, bool lower_of_pair)
{
    // A null result is what ends an iteration, so an out-of-range slot or an unknown kind simply
    // yields no list.
    if (slot < 0 || slot >= static_cast<int32_t>(CPOM_STAGE_SLOT_COUNT)) {
        return nullptr;
    }
    cpom_slot_symbols* lists = work->slots[slot];
    switch (kind) {
    // These four kinds share one list per slot. The iterator's filter separates them, which is why
    // walking this list without cpom_symbol_iter_accepts would mix them.
    case CPOM_KIND_DEFAULT_UNIFORMS:
    case CPOM_KIND_UNIFORM_BLOCKS:
    case CPOM_KIND_ATOMIC_COUNTERS:
    case CPOM_KIND_EXTRA_UNIFORMS:
        return &lists[CPOM_SLOT_UNIFORMS].list;
    case CPOM_KIND_IMAGES:
        return &lists[CPOM_SLOT_IMAGES].list;
    case CPOM_KIND_SAMPLERS:
        return &lists[CPOM_SLOT_SAMPLERS].list;
    case CPOM_KIND_PURE_SAMPLERS:
        return &lists[CPOM_SLOT_PURE_SAMPLERS].list;
    case CPOM_KIND_STORAGE_BLOCKS:
        return &lists[CPOM_SLOT_STORAGE].list;
    case CPOM_KIND_PAIR:
        // A pair joins two different lists: what the lower stage writes and what the upper stage
        // reads.
        return lower_of_pair ? &lists[CPOM_SLOT_OUTPUTS].list : &lists[CPOM_SLOT_INPUTS].list;
    case CPOM_KIND_INPUTS:
        return &lists[CPOM_SLOT_INPUTS].list;
    case CPOM_KIND_STAGE_OUTPUTS:
        return &lists[CPOM_SLOT_STAGE_OUTPUTS].list;
    case CPOM_KIND_OUTPUTS:
        return &lists[CPOM_SLOT_OUTPUTS].list;
    default:
        return nullptr;
    }
}

// Searches strictly above the given slot and returns -1 at the end. It covers auxiliary slots too,
// so callers that want real stages only mask with 0x3F first.
int32_t next_slot_in(uint32_t mask, int32_t after)
{
    for (int32_t s = after + 1; s < static_cast<int32_t>(CPOM_STAGE_SLOT_COUNT); ++s) {
        if ((mask & (1u << s)) != 0) {
            return s;
        }
    }
    return -1;
}

// Sorting scratch: a reordered copy of the entry array from the link
// allocator, sized for the list's capacity.
cpom_symbol_entry* reorder_copy(cctx_context* context, const cpom_symbol_list* list)
{
    // Only zeroed space is returned; the caller fills it and points the list at it. Using count
    // rather than next keeps the list's spare capacity after the swap.
    return linear_entries(context, list->count);
}

// Both nodes must be non-null, and so must both names when ordering by name.
int location_or_name_less(const cpom_symbol_entry& a, const cpom_symbol_entry& b, bool by_location)
{
    if (by_location) {
        return a.node->location < b.node->location;
    }
    return strncmp(a.node->name, b.node->name, CPOM_NAME_COMPARE_LIMIT) < 0;
}

// The list is walked from its last entry to its first, so an entry goes
// before the equal keys already placed (they came later in the list).
void insert_sorted(cpom_symbol_entry* group, uint64_t& n, const cpom_symbol_entry& entry, bool by_location)
{
    // Stopping at the first entry that is not smaller keeps equal keys in list order. For a@2,
    // b@1, c@2 walked backwards, c goes in, b lands before it, then a stops after b and before c,
    // giving b, a, c.
    uint64_t at = 0;
    while (at < n && location_or_name_less(group[at], entry, by_location)) {
        ++at;
    }
    for (uint64_t i = n; i > at; --i) {
        group[i] = group[i - 1];
    }
    group[at] = entry;
    ++n;
}

// Marks a symbol as used by a stage through all its parts: array elements, structure members and
// block members. Existing bits stay set.
void set_stage_bit_tree(cpom_type_node* node, uint16_t stage_bit)
{
    if (node == nullptr) {
        return;
    }
    node->active_stages = static_cast<uint16_t>(node->active_stages | stage_bit);
    if (node->kind == CPOM_KIND_ARRAY) {
        set_stage_bit_tree(node->element, stage_bit);
    } else if (node->kind == CPOM_KIND_STRUCT || node->kind == CPOM_KIND_BLOCK) {
        for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
            set_stage_bit_tree(&node->members[i], stage_bit);
        }
    }
}

// Writes the node's current offset word into the entry for one slot. Structures and blocks pass
// this on to their members; an array is stamped itself, without going into its element.
void set_aux_stage_word_tree(cpom_type_node* node, uint32_t slot)
{
    if (node == nullptr) {
        return;
    }
    node->stage_words[slot] = node->offset_word;
    if (node->kind == CPOM_KIND_BLOCK || node->kind == CPOM_KIND_STRUCT) {
        for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
            set_aux_stage_word_tree(&node->members[i], slot);
        }
    }
}

// Fills a linked-program list from a work list; 0 or 2.
int copy_nodes(const cpom_symbol_list* list, cpom_linked_list* out)
{
    // The output is reset first, so an empty list or a failed allocation leaves a valid empty
    // result.
    out->nodes = nullptr;
    out->count = 0;
    out->active = 0;
    if (list->next == 0) {
        return GLES_STATUS_OK;
    }
    // The pointer array comes from the heap, because the list's own entries disappear with the
    // link allocator. The nodes themselves are shared, not duplicated.
    out->nodes = static_cast<cpom_type_node**>(cpom_calloc(list->next, sizeof(cpom_type_node*)));
    if (out->nodes == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint64_t i = 0; i < list->next; ++i) {
        cpom_type_node* node = list->entries[i].node;
        out->nodes[i] = node;
        // For a list sorted active first, this count is also the length of the leading run of
        // active nodes.
        out->active += node != nullptr && node->active_stages != 0 ? 1 : 0;
    }
    out->count = static_cast<uint32_t>(list->next);
    return GLES_STATUS_OK;
}

const cmpbe_chunk_CMMN* stage_common(const cpom_link_work* work, uint32_t stage)
{
    return cpom_stage_common(work->check.chunks, cpom_stage_at(stage));
}

// Returns the first binary whose variant word has any of the flag bits, or null. A null record or
// binary array simply means no match.
const cmpbe_chunk_EBIN* variant_with_flag(const cmpbe_chunk_CMMN* common, uint32_t flag)
{
    for (uint32_t i = 0; common != nullptr && common->ebins != nullptr && i < common->ebin_count; ++i) {
        if ((common->ebins[i].variant & flag) != 0) {
            return &common->ebins[i];
        }
    }
    return nullptr;
}

// The shared empty auxiliary record of a geometry chunk without one.
cmpbe_chunk_CMMN cpom_empty_geometry_extra = {};

// Bundles what the steps of one link pass around. It lives on the stack of cpom_link_executables;
// work and mark point into the link allocator and end with the link, while linked belongs to the
// caller.
struct link_state {
    cctx_context* context;
    cpom_linked_program* linked;
    cpom_link_work* work;
    cpom_info_log* log;
    cmem_linear_mark* mark;
};

// Returns the failure status whatever the log is, so a caller can log and leave in a single return
// statement. A null log only drops the text.
int fail_line(cpom_info_log* log, const char* code, const char* text)
{
    if (log != nullptr) {
        cpom_info_log_append(log, code, text);
    }
    return GLES_STATUS_FAILED;
}

// Declared early because cpom_link_executables calls it while its definition comes after the
// helpers further down.
int run_link(link_state& s, uint16_t stage_mask, const cpom_stage_binary* binaries, uint32_t stage_limit,
             const cmpbe_strdict* bindings, const cpom_xfb_varyings* varyings, const uint32_t* params);

}  // namespace

// ---------------------------------------------------------------------------
// Filters, iterator, lookups and sorts.

int cpom_type_is_plain(const cpom_type_node* node)
{
    return cpom_type_is_block(node) == 0 && cpom_type_is_atomic_counter(node) == 0 &&
                   cpom_type_has_extra_list(node) == 0
               ? 1
               : 0;
}

int cpom_type_is_atomic_counter(const cpom_type_node* node)
{
    // Arrays of arrays of counters are counters too: follow every level.
    const cpom_type_node* base = cpom_type_base(node);
    // A null base is not a counter, so a node whose type cannot be followed is left to the other
    // filters.
    return base != nullptr && base->kind == CPOM_KIND_COUNTER ? 1 : 0;
}

// Follows arrays to their base, so an array of images is an image as well. The combined bit is
// cleared first; then type 60 qualifies and 61 does not.
int cpom_type_is_image(const cpom_type_node* node)
{
    const cpom_type_node* base = cpom_type_base(node);
    if (base == nullptr || base->kind != CPOM_KIND_SAMPLER) {
        return 0;
    }
    const uint32_t type = base->sampler_type & ~CMPBE_BASE_KIND_COMBINED;
    return (type >= 49 && type <= 60) || (type >= 80 && type <= 85) ? 1 : 0;
}

cpom_symbol_list* cpom_link_program_list(cpom_link_work* work, uint32_t kind)
{
    // Kinds up to CPOM_KIND_STORAGE_BLOCKS are direct indexes into program_lists, so their values
    // must stay the lowest and contiguous.
    if (kind <= CPOM_KIND_STORAGE_BLOCKS) {
        return &work->program_lists[kind];
    }
    switch (kind) {
    case CPOM_KIND_INPUTS:
        return &work->inputs.list;
    case CPOM_KIND_STAGE_OUTPUTS:
        return &work->stage_outputs;
    case CPOM_KIND_OUTPUTS:
        return &work->outputs;
    // Pairs end up here too: their list depends on the stages, and cpom_symbol_iter_init picks it.
    default:
        return nullptr;
    }
}

void cpom_symbol_iter_init(cpom_symbol_iter* iter, cpom_link_work* work, uint32_t kind, uint16_t mask)
{
    memset(iter, 0, sizeof(*iter));
    iter->work = work;
    iter->kind = kind;
    iter->mask = mask;
    if (kind == CPOM_KIND_PAIR) {
        // A pair's list is numbered by how many linked stages lie below its lower stage. With
        // stages 0, 3 and 4 linked, pair 0-3 gets index 0 and pair 3-4 gets 1. copy_program_lists
        // counts pairs in the same order and relies on this. An index past the array gives no
        // target, which the merge and the checks treat as nothing to do.
        const int lower = lowest_stage(mask);
        uint32_t index = 0;
        for (int s = 0; s < lower; ++s) {
            index += (work->stage_mask & bit(static_cast<uint32_t>(s))) != 0 ? 1 : 0;
        }
        iter->target = index < CPOM_PAIR_LISTS ? &work->pairs[index] : nullptr;
    } else {
        iter->target = cpom_link_program_list(work, kind);
    }
    switch (kind) {
    case CPOM_KIND_DEFAULT_UNIFORMS:
        iter->filter = cpom_type_is_plain;
        break;
    case CPOM_KIND_UNIFORM_BLOCKS:
        iter->filter = cpom_type_is_block;
        break;
    case CPOM_KIND_ATOMIC_COUNTERS:
        iter->filter = cpom_type_is_atomic_counter;
        break;
    case CPOM_KIND_EXTRA_UNIFORMS:
        iter->filter = cpom_type_has_extra_list;
        break;
    case CPOM_KIND_IMAGES:
        iter->filter = cpom_type_is_image;
        break;
    // Other kinds have a slot list of their own and need no filter.
    default:
        break;
    }
    cpom_symbol_iter_rewind(iter);
}

// Puts the iterator back on its first list, so that one iterator can serve a counting pass and a
// filling pass. Outputs start at the highest stage, everything else at the lowest.
void cpom_symbol_iter_rewind(cpom_symbol_iter* iter)
{
    if (iter->mask == 0) {
        iter->slot = EMPTY_MASK_SLOT;
    } else if (iter->kind == CPOM_KIND_OUTPUTS) {
        iter->slot = highest_stage(iter->mask);
    } else {
        iter->slot = lowest_stage(iter->mask);
    }
    // Only the starting list of a pair is the lower stage's outputs; cpom_symbol_iter_next passes
    // false and so gets the inputs.
    iter->current = source_list(iter->work, iter->kind, iter->slot, iter->kind == CPOM_KIND_PAIR);
}

int cpom_symbol_iter_valid(const cpom_symbol_iter* iter)
{
    return iter->current != nullptr ? 1 : 0;
}

// Returns the current list and moves on. The slot handed back belongs to the returned list, so it
// is stored before the iterator advances.
cpom_symbol_list* cpom_symbol_iter_next(cpom_symbol_iter* iter, int32_t* slot)
{
    cpom_symbol_list* current = iter->current;
    if (slot != nullptr) {
        *slot = iter->slot;
    }
    if (current == nullptr) {
        return nullptr;
    }
    int32_t next = -1;
    // Program inputs come from the first stage alone and program outputs from the last, so their
    // iteration ends after one list.
    if (iter->kind == CPOM_KIND_INPUTS || iter->kind == CPOM_KIND_OUTPUTS) {
        next = -1;
    } else if (iter->kind == CPOM_KIND_PAIR) {
        next = next_slot_in(iter->mask, iter->slot);
    } else {
        // Real stages come first, then the auxiliary ones. Once the walk has reached an auxiliary
        // slot, the stage mask no longer contributes. With stages 0x11 and auxiliary slot 6 in
        // use, the order is 0, 4, 6.
        const uint32_t walk = (iter->slot < static_cast<int32_t>(CPOM_STAGE_COUNT) ? iter->mask : 0u) |
                              static_cast<uint32_t>(iter->work->aux_mask & CPOM_AUX_MASK);
        next = next_slot_in(walk, iter->slot);
    }
    iter->slot = next;
    iter->current = next >= 0 ? source_list(iter->work, iter->kind, next, false) : nullptr;
    return current;
}

cpom_symbol_list* cpom_symbol_iter_target(const cpom_symbol_iter* iter)
{
    return iter->target;
}

// Without a filter every entry is accepted, even one with a null node, so callers test the node
// themselves.
int cpom_symbol_iter_accepts(const cpom_symbol_iter* iter, const cpom_symbol_entry* entry)
{
    return iter->filter == nullptr || (entry->node != nullptr && iter->filter(entry->node) != 0) ? 1 : 0;
}

// Finds an entry by name and, in mode 1 only, then by explicit location. A name match wins over a
// location match. In u@2, v@5, w@2, a node v@2 finds index 1, and an unrelated x@2 finds index 2,
// because the location search runs from the back. Other modes find nothing.
int64_t cpom_symbol_list_find_match(const cpom_symbol_list* list, const cpom_type_node* node, uint32_t mode)
{
    if (mode > 1) {
        return -1;
    }
    for (uint64_t i = 0; i < list->next; ++i) {
        const cpom_type_node* other = list->entries[i].node;
        if (other != nullptr && other->name != nullptr && node->name != nullptr &&
            cpom_names_equal(other->name, node->name) != 0) {
            return static_cast<int64_t>(i);
        }
    }
    if (mode == 1 && node->location != -1) {
        for (uint64_t i = list->next; i > 0; --i) {
            const cpom_type_node* other = list->entries[i - 1].node;
            if (other != nullptr && other->location == node->location) {
                return static_cast<int64_t>(i - 1);
            }
        }
    }
    return -1;
}

int64_t cpom_symbol_list_find_list_index(const cpom_symbol_list* list, uint32_t value)
{
    for (uint64_t i = 0; i < list->next; ++i) {
        if (list->entries[i].node != nullptr && list->entries[i].node->list_index == value) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// Orders a list as located symbols by location, then unlocated ones by name, then built-ins in
// their old order: c@3, gl_x, b, a@1 becomes a@1, c@3, b, gl_x. Every node must be non-null. The
// list changes only at the end, so a failed allocation leaves it as it was.
int cpom_symbols_sort_by_location(cctx_context* context, cpom_symbol_list* list, uint32_t /*flag*/)
{
    if (list->next <= 1) {
        return GLES_STATUS_OK;
    }
    cpom_symbol_entry* sorted = reorder_copy(context, list);
    cpom_symbol_entry* unlocated = reorder_copy(context, list);
    cpom_symbol_entry* builtins = reorder_copy(context, list);
    if (sorted == nullptr || unlocated == nullptr || builtins == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint64_t located_count = 0;
    uint64_t unlocated_count = 0;
    uint64_t builtin_count = 0;
    // The backward walk goes with insert_sorted, which places an entry before equal keys already
    // there; a forward walk would reverse them.
    for (uint64_t i = list->next; i > 0; --i) {
        const cpom_symbol_entry& entry = list->entries[i - 1];
        if (is_builtin(entry.node)) {
            // Walking backwards: shift to keep list order.
            for (uint64_t j = builtin_count; j > 0; --j) {
                builtins[j] = builtins[j - 1];
            }
            builtins[0] = entry;
            ++builtin_count;
        } else if (entry.node->location != -1) {
            insert_sorted(sorted, located_count, entry, true);
        } else {
            insert_sorted(unlocated, unlocated_count, entry, false);
        }
    }
    // The joined result fits, because the three groups together hold next entries and the scratch
    // array has room for count.
    memcpy(sorted + located_count, unlocated, unlocated_count * sizeof(cpom_symbol_entry));
    memcpy(sorted + located_count + unlocated_count, builtins, builtin_count * sizeof(cpom_symbol_entry));
    list->entries = sorted;
    return GLES_STATUS_OK;
}

// Puts used symbols first, then unused ones, then unused driver symbols. One pass over the list
// per group keeps the old order within each group. A driver symbol that is in use stays in the
// first group.
int cpom_symbols_sort_active_first(cctx_context* context, cpom_symbol_list* list)
{
    if (list->next <= 1) {
        return GLES_STATUS_OK;
    }
    cpom_symbol_entry* sorted = reorder_copy(context, list);
    if (sorted == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint64_t n = 0;
    for (int group = 0; group < 3; ++group) {
        for (uint64_t i = 0; i < list->next; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            const int g = node->active_stages != 0 ? 0 : is_driver_symbol(node) ? 2 : 1;
            if (g == group) {
                sorted[n++] = list->entries[i];
            }
        }
    }
    list->entries = sorted;
    return GLES_STATUS_OK;
}

int cpom_link_copy_list(cctx_context* /*context*/, const cpom_symbol_list* list, cpom_linked_list* out)
{
    return copy_nodes(list, out);
}

// Gives blocks consecutive numbers in list order, an array of blocks taking one per element: a
// block, an array of three and another block get 0, 1 and 4. Sort the list first, since the order
// decides who gets the low numbers. Entries that are not blocks use up no number.
void cpom_link_number_blocks(cpom_symbol_list* list, uint32_t resource_kind)
{
    int32_t number = 0;
    for (uint64_t i = 0; i < list->next; ++i) {
        cpom_type_node* node = list->entries[i].node;
        uint32_t count = 1;
        const cpom_type_node* base = cpom_type_base_and_count(node, &count);
        if (base == nullptr || base->kind != CPOM_KIND_BLOCK) {
            continue;
        }
        cpom_type_set_slot_total(node, number);
        // The lookup returns a const pointer, but the node belongs to this mutable list and its
        // count of active entries has to be written.
        auto* block = const_cast<cpom_type_node*>(base);
        block->element_size = cpom_symbol_active_entries(block, resource_kind);
        number += static_cast<int32_t>(count);
    }
}

// Builds one program list from the stage lists in two passes over the same iterator: the first
// adds up capacities, the second appends or merges. A symbol that several stages declare ends as
// one entry, founded by the earliest list that has it.
int cpom_program_list_merge(cctx_context* context, cpom_link_work* work, uint32_t kind, uint16_t mask)
{
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, kind, mask);
    cpom_symbol_list* target = cpom_symbol_iter_target(&iter);
    if (target == nullptr) {
        return GLES_STATUS_OK;
    }
    uint64_t total = 0;
    while (cpom_symbol_iter_valid(&iter) != 0) {
        // Sums the capacity of the source lists before any filtering, so the total is an upper
        // bound and the filling pass cannot run out of room.
        total += cpom_symbol_iter_next(&iter, nullptr)->count;
    }
    if (total == 0) {
        return GLES_STATUS_OK;
    }
    target->entries = linear_entries(context, total);
    if (target->entries == nullptr) {
        target->count = 0;
        return GLES_STATUS_NO_MEMORY;
    }
    target->count = total;
    target->next = 0;
    cpom_symbol_iter_rewind(&iter);
    // The test on current also guarantees that the slot is a valid index into work->slots.
    if (kind == CPOM_KIND_INPUTS && iter.current != nullptr) {
        // The first stage's range maps travel with the program inputs.
        const int32_t first = iter.slot;
        for (uint32_t v = 0; v < CPOM_VARIANT_INDEXES; ++v) {
            work->inputs.maps[v] = work->slots[first][CPOM_SLOT_INPUTS].maps[v];
        }
    }
    bool first_list = true;
    while (cpom_symbol_iter_valid(&iter) != 0) {
        int32_t slot = -1;
        cpom_symbol_list* source = cpom_symbol_iter_next(&iter, &slot);
        for (uint64_t i = 0; i < source->next; ++i) {
            const cpom_symbol_entry& entry = source->entries[i];
            if (entry.node == nullptr || cpom_symbol_iter_accepts(&iter, &entry) == 0) {
                continue;
            }
            const uint32_t stage = static_cast<uint32_t>(slot);
            // Symbols of the first list go in without a lookup, since there is no other stage to
            // merge with. Extra uniforms are never merged, so each stage keeps its own entries.
            if (!first_list && kind != CPOM_KIND_EXTRA_UNIFORMS) {
                const int64_t at =
                    cpom_symbol_list_find_match(target, entry.node, kind == CPOM_KIND_PAIR ? 1u : 0u);
                if (at >= 0) {
                    cpom_type_node* existing = target->entries[at].node;
                    // An entry that already has this stage in present_stages is not merged into
                    // again. The symbol is appended instead, which keeps two symbols of one stage
                    // apart.
                    if ((existing->present_stages & bit(stage)) == 0) {
                        cpom_type_copy_offset_to_stage(entry.node, cpom_stage_slot_at(stage));
                        cpom_type_merge_symbol(existing, entry.node, kind != CPOM_KIND_PAIR ? 1 : 0);
                        continue;
                    }
                }
            }
            // The incoming node gets its stage offset on this path just as before a merge, so both
            // outcomes treat the slot's offset alike.
            cpom_type_copy_offset_to_stage(entry.node, cpom_stage_slot_at(stage));
            if (target->next < target->count) {
                target->entries[target->next++] = entry;
            }
        }
        // Cleared after the whole list, so that entries of the first list are not looked up
        // against one another.
        first_list = false;
    }
    return GLES_STATUS_OK;
}

int cpom_linked_store_variant_counts(cpom_linked_program* linked, uint32_t variant_index,
                                     const cpom_range_record* records, uint32_t count, cpom_info_log* log)
{
    if (variant_index >= CPOM_VARIANT_INDEXES || count > CPOM_INPUT_REGISTERS) {
        return GLES_STATUS_FAILED;
    }
    cpom_input_registers& table = linked->input_registers[variant_index];
    // All records are checked before any is stored, so a failure leaves the table untouched.
    for (uint32_t i = 0; i < count; ++i) {
        // A location past the sixteen places has no entry to go to.
        if (records[i].location >= CPOM_INPUT_REGISTERS) {
            if (log != nullptr) {
                cpom_info_log_printf(log, "L0001", "Vertex input '%s' at location %u is beyond the last location 15.",
                                     records[i].name != nullptr ? records[i].name : "", records[i].location);
            }
            return GLES_STATUS_FAILED;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        // locations and kinds follow the record order, but component_counts is indexed by
        // location. A first record at location 5 with three components sets locations[0] to 5 and
        // component_counts[5] to 3.
        table.locations[i] = static_cast<uint8_t>(records[i].location);
        table.kinds[i] = records[i].kind;
        table.component_counts[records[i].location] = static_cast<uint8_t>(records[i].component_count);
    }
    table.count = static_cast<uint8_t>(count);
    return GLES_STATUS_OK;
}

// ---------------------------------------------------------------------------
// The link driver.

int cpom_link_executables(cctx_context* context, cpom_linked_program* linked, uint16_t stage_mask,
                          const cpom_stage_binary* binaries, uint32_t stage_limit, const cmpbe_strdict* bindings,
                          const cpom_xfb_varyings* varyings, const uint32_t* link_params, cpom_info_log* log)
{
    if (context == nullptr || context->cpom == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cpom_module* module = context->cpom;
    // One link at a time uses the allocator: a mark releases every later
    // allocation, another link's included.
    pthread_mutex_lock(&module->link_mutex);
    link_state s = {context, linked, nullptr, log, nullptr};
    s.mark = cmem_linear_alloc_block(&module->link_linear);
    int rc = GLES_STATUS_NO_MEMORY;
    if (s.mark != nullptr) {
        s.work = static_cast<cpom_link_work*>(cmem_linear_alloc(&module->link_linear, sizeof(cpom_link_work)));
        if (s.work != nullptr) {
            // Zeroing matters for the cleanup: after an early failure arena_block is still null
            // and nothing is freed.
            memset(s.work, 0, sizeof(*s.work));
            rc = run_link(s, stage_mask, binaries, stage_limit, bindings, varyings, link_params);
            // The block is still set here only if the link failed before copy_program_lists handed
            // it to the linked program. The test must precede the release of the mark, because the
            // work record itself lives in that memory.
            if (s.work->arena_block != nullptr) {
                cpom_free(s.work->arena_block);
            }
        }
        cmem_linear_free(s.mark);
    }
    pthread_mutex_unlock(&module->link_mutex);
    return rc;
}

namespace {

// The code table of a slot over an array of its binaries.
int prepare_code_table(link_state& s, uint32_t slot, const cmpbe_chunk_EBIN* ebins, uint32_t count)
{
    // The pointer array is link scratch too and lasts no longer than the link. A slot without
    // binaries passes a null array and a count of 0.
    const void** binaries = nullptr;
    if (count != 0) {
        binaries = static_cast<const void**>(cmem_linear_alloc(&s.context->cpom->link_linear, count * sizeof(void*)));
        if (binaries == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        for (uint32_t i = 0; i < count; ++i) {
            binaries[i] = &ebins[i];
        }
    }
    return cpom_code_table_prepare(s.context, cpom_stage_slot_at(slot), &s.work->code_tables[slot], binaries, count);
}

// Prepares a code table for each stage in the mask, for the vertex variant in the first auxiliary
// slot, and for each auxiliary stage. It reads the auxiliary mask and parameters, so
// cpom_link_prepare_geometry has to run before it.
int prepare_code_tables(link_state& s)
{
    cpom_link_work* work = s.work;
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        if ((work->stage_mask & bit(stage)) == 0) {
            continue;
        }
        const cmpbe_chunk_CMMN* common = stage_common(work, stage);
        const uint32_t count = common != nullptr && common->ebins != nullptr ? common->ebin_count : 0;
        int rc = prepare_code_table(s, stage, count != 0 ? common->ebins : nullptr, count);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        if (stage == CPOM_STAGE_VERTEX) {
            // Tessellation or geometry after the vertex stage takes precedence over captured
            // varyings, and the plain variant is used when neither applies.
            const bool aux = (work->stage_mask & (bit(CPOM_STAGE_TESS_CONTROL) | bit(CPOM_STAGE_TESS_EVAL) |
                                                  bit(CPOM_STAGE_GEOMETRY))) != 0;
            const uint32_t flag = aux ? VERTEX_FLAG_AUX : s.linked->has_xfb_varyings != 0 ? VERTEX_FLAG_XFB
                                                                                         : VERTEX_FLAG_PLAIN;
            // Without the wanted variant the slot has no code to install.
            const void* variant = variant_with_flag(common, flag);
            if (variant != nullptr &&
                (rc = cpom_code_table_prepare(s.context, CPOM_STAGE_SLOT_AUX6, &work->code_tables[CPOM_AUX_FIRST], &variant, 1)) !=
                    GLES_STATUS_OK) {
                return rc;
            }
        }
    }
    // Each auxiliary stage runs the code of the record its source word
    // names, which replaces the vertex variant above in slot 6.
    for (uint32_t slot = CPOM_AUX_FIRST; slot < CPOM_STAGE_SLOT_COUNT; ++slot) {
        if ((work->aux_mask & bit(slot)) == 0) {
            continue;
        }
        uint32_t count = 0;
        const cmpbe_chunk_EBIN* binaries =
            cpom_stage_binaries(&work->check, cpom_stage_slot_at(slot), work->aux_params, &count);
        // This comes after the stage loop on purpose, so that an enabled slot 6 ends with the
        // table for its own record.
        const int rc = prepare_code_table(s, slot, binaries, count);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// A geometry chunk with its extra record runs without auxiliary stages 8
// and 9, and the parameter words of those slots go back to their start.
// One without its auxiliary-9 record points at the shared empty one, so
// that the gather and the stage tables always find it.
void cpom_link_prepare_geometry(cpom_linked_program* linked, cpom_link_work* work)
{
    // The chunk must exist, which run_link has verified by now. The const is cast away because a
    // null auxiliary pointer gets replaced inside the chunk.
    auto* geometry = static_cast<cmpbe_chunk_GEOM*>(const_cast<void*>(work->check.chunks[CPOM_ROOT_GEOMETRY]));
    if (geometry->extra != nullptr) {
        const uint16_t last_two = static_cast<uint16_t>(bit(CPOM_STAGE_SLOT_AUX8) | bit(CPOM_STAGE_SLOT_AUX9));
        // The mask is held twice, as run_link copied it into the work record, so both copies have
        // to lose the two bits.
        linked->aux_mask = static_cast<uint16_t>(linked->aux_mask & ~last_two);
        work->aux_mask = static_cast<uint16_t>(work->aux_mask & ~last_two);
        work->aux_params[2] = CPOM_GEOMETRY_AUX_PARAM_START;
        work->aux_params[3] = CPOM_GEOMETRY_AUX_PARAM_START;
        return;
    }
    void* aux9 = nullptr;
    memcpy(&aux9, geometry->fields, sizeof(aux9));
    // Ties the constant to the real layout: if the chunk changes, the build stops instead of the
    // pointer being read from another place.
    static_assert(offsetof(cmpbe_chunk_GEOM, fields) == GEOMETRY_AUX9_OFFSET);
    if (aux9 == nullptr) {
        void* empty = &cpom_empty_geometry_extra;
        memcpy(geometry->fields, &empty, sizeof(empty));
    }
}

void cpom_linked_copy_geometry_extra(cpom_linked_program* linked, const cmpbe_chunk_GEOM* geometry)
{
    // Cleared before anything else, so a program linked again without an extra record does not
    // keep the previous one.
    linked->geometry_extra = {};
    const cmpbe_chunk_GEXT* extra = geometry != nullptr ? geometry->extra : nullptr;
    if (extra == nullptr) {
        return;
    }
    linked->geometry_extra.present = 1;
    for (uint32_t i = 0; i < 3; ++i) {
        linked->geometry_extra.words[i] = extra->words[i];
    }
    linked->geometry_extra.half = extra->half;
}

// Copies the fixed layout of each linked stage into the linked program. Two layouts are mandatory
// and fail the link with a log line when absent: the compute work-group size and the primitive
// mode of the evaluation stage.
int check_stage_layouts(link_state& s)
{
    cpom_link_work* work = s.work;
    cpom_linked_program* linked = s.linked;
    if ((work->stage_mask & bit(CPOM_STAGE_COMPUTE)) != 0) {
        const auto* compute = static_cast<const cmpbe_chunk_CCOM*>(work->check.chunks[CPOM_ROOT_COMPUTE]);
        if (compute->workgroup_size == nullptr) {
            return fail_line(s.log, "",
                             "Program object contains compute shader without an input layout qualifier specifying  a "
                             "fixed local size.");
        }
        linked->local_size_present = 1;
        for (uint32_t i = 0; i < 3; ++i) {
            linked->local_size[i] = compute->workgroup_size[i];
        }
        linked->compute_extra = compute->ib_count_wanted;
    }
    if ((work->stage_mask & bit(CPOM_STAGE_TESS_CONTROL)) != 0) {
        const auto* control = static_cast<const cmpbe_chunk_TCS*>(work->check.chunks[CPOM_ROOT_TESS_CONTROL]);
        linked->tess_vertices = control->program_word;
        // The control stage may come without a modes record, and the word is then 0.
        linked->tess_control_word = control->modes != nullptr ? control->modes->primitive_mode : 0;
    }
    if ((work->stage_mask & bit(CPOM_STAGE_TESS_EVAL)) != 0) {
        const auto* eval = static_cast<const cmpbe_chunk_CTSE*>(work->check.chunks[CPOM_ROOT_TESS_EVAL]);
        linked->tess_primitive_mode = eval->modes.primitive_mode;
        linked->tess_layout[0] = eval->modes.spacing;
        linked->tess_layout[1] = eval->modes.vertex_order;
        linked->tess_layout_flag = eval->modes.point_mode != 0 ? 1 : 0;
        // 0 stands for a primitive mode that was never declared.
        if (linked->tess_primitive_mode == 0) {
            return fail_line(s.log, "L0002", "No primitive mode specified in tessellation evaluation shader");
        }
    }
    if ((work->stage_mask & bit(CPOM_STAGE_GEOMETRY)) != 0) {
        // The record's invocation count is the first layout word; its input
        // and output primitive codes are the two further ones.
        const auto* geometry = static_cast<const cmpbe_chunk_GEOM*>(work->check.chunks[CPOM_ROOT_GEOMETRY]);
        if (geometry != nullptr) {
            linked->geometry_first_word = geometry->invocations;
            linked->geometry_vertices = geometry->max_output_vertices;
            linked->geometry_flag = geometry->flags != 0 ? 1 : 0;
            linked->geometry_layout[0] = geometry->input_primitive;
            linked->geometry_layout[1] = geometry->output_primitive;
        }
        cpom_linked_copy_geometry_extra(linked, geometry);
    }
    if ((work->stage_mask & bit(CPOM_STAGE_FRAGMENT)) != 0) {
        cpom_fragment_output_masks(work->check.chunks[CPOM_ROOT_FRAGMENT], &linked->fragment_channels,
                                   &linked->fragment_targets, &linked->fragment_written,
                                   &linked->fragment_target_count);
        const auto* fragment = static_cast<const cmpbe_chunk_CFRA*>(work->check.chunks[CPOM_ROOT_FRAGMENT]);
        linked->fragment_control =
            fragment != nullptr && fragment->control != nullptr ? fragment->control->blend_support : 0;
    }
    if ((work->stage_mask & bit(CPOM_STAGE_VERTEX)) != 0) {
        // The attributes the draw fetches are those the executable feeding
        // the next stage reads: the memory-writing one before tessellation
        // or geometry, else the one feeding the rasteriser.
        const uint16_t later = bit(CPOM_STAGE_TESS_CONTROL) | bit(CPOM_STAGE_TESS_EVAL) | bit(CPOM_STAGE_GEOMETRY);
        const uint32_t index =
            (work->stage_mask & later) != 0 ? CPOM_VARIANT_INDEX_MEMORY : CPOM_VARIANT_INDEX_RENDERING;
        const cmpbe_chunk_CMMN* vertex = stage_common(work, CPOM_STAGE_VERTEX);
        const uint32_t count = vertex != nullptr && vertex->ebins != nullptr ? vertex->ebin_count : 0;
        // A null result is a memory failure only when there were binaries to read; with none, the
        // null is passed on to the variant lookup.
        const cpom_variant_inputs* variants = count != 0 ? cpom_variant_inputs_of(s.context, vertex) : nullptr;
        if (count != 0 && variants == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        linked->active_attributes = cpom_active_attribute_mask(
            &work->inputs.list, cpom_variant_with_flag(variants, count, CPOM_VARIANT_FLAGS[index]));
        // The compiler's vertex chunk carries no wrapper.
        linked->vertex_wrapper_flag = 1;
    }
    return GLES_STATUS_OK;
}

}  // namespace

// The auxiliary stages' inputs and outputs, each node (and its block
// members) placed at its offset word in that stage.
int cpom_link_copy_aux_lists(cpom_link_work* work, cpom_linked_program* linked)
{
    for (uint32_t slot = CPOM_AUX_FIRST; slot < CPOM_STAGE_SLOT_COUNT; ++slot) {
        if ((work->aux_mask & (1u << slot)) == 0) {
            continue;
        }
        const uint32_t i = slot - CPOM_AUX_FIRST;
        // The auxiliary lists are copied stage by stage without merging, so each keeps its own
        // nodes.
        if (copy_nodes(&work->slots[slot][CPOM_SLOT_INPUTS].list, &linked->aux_inputs[i]) != GLES_STATUS_OK ||
            copy_nodes(&work->slots[slot][CPOM_SLOT_OUTPUTS].list, &linked->aux_outputs[i]) != GLES_STATUS_OK) {
            return GLES_STATUS_NO_MEMORY;
        }
        for (cpom_linked_list* list : {&linked->aux_inputs[i], &linked->aux_outputs[i]}) {
            for (uint32_t n = 0; n < list->count; ++n) {
                // Stamping after the copy is enough, because the linked list and the work list
                // share the same nodes.
                set_aux_stage_word_tree(list->nodes[n], slot);
            }
        }
    }
    return GLES_STATUS_OK;
}

namespace {

// Moves the results out of link scratch: the merged lists, the neighbouring pairs and the
// auxiliary lists. Sorting, numbering and marking must be finished, since the node order and the
// active counts are fixed here.
int copy_program_lists(link_state& s)
{
    cpom_link_work* work = s.work;
    cpom_linked_program* linked = s.linked;
    struct {
        cpom_symbol_list* from;
        uint32_t to;
    } const copies[] = {
        {&work->program_lists[CPOM_KIND_DEFAULT_UNIFORMS], CPOM_LINKED_UNIFORMS},
        {&work->program_lists[CPOM_KIND_UNIFORM_BLOCKS], CPOM_LINKED_UNIFORM_BLOCKS},
        {&work->program_lists[CPOM_KIND_EXTRA_UNIFORMS], CPOM_LINKED_EXTRA_UNIFORMS},
        {&work->program_lists[CPOM_KIND_ATOMIC_COUNTERS], CPOM_LINKED_COUNTERS},
        {&work->program_lists[CPOM_KIND_SAMPLERS], CPOM_LINKED_SAMPLERS},
        {&work->program_lists[CPOM_KIND_PURE_SAMPLERS], CPOM_LINKED_PURE_SAMPLERS},
        {&work->program_lists[CPOM_KIND_IMAGES], CPOM_LINKED_IMAGES},
        {&work->program_lists[CPOM_KIND_STORAGE_BLOCKS], CPOM_LINKED_STORAGE_BLOCKS},
        {&work->inputs.list, CPOM_LINKED_INPUTS},
        {&work->stage_outputs, CPOM_LINKED_STAGE_OUTPUTS},
        {&work->outputs, CPOM_LINKED_OUTPUTS},
    };
    // From here on the nodes belong to the linked program.
    linked->arena_block = work->arena_block;
    work->arena_block = nullptr;
    for (const auto& copy : copies) {
        if (cpom_link_copy_list(s.context, copy.from, &linked->lists[copy.to]) != GLES_STATUS_OK) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    // Pairs, with flat inputs of the fragment stage taken from the pair.
    uint32_t pair = 0;
    // Walks neighbouring stages from the lowest up, so pair matches the index under which
    // cpom_symbol_iter_init stored the merged list.
    for (int32_t lower = lowest_stage(work->stage_mask); lower >= 0 && pair < CPOM_PAIR_LISTS;) {
        const int32_t upper = next_slot_in(work->stage_mask & 0x3F, lower);
        if (upper < 0) {
            break;
        }
        cpom_symbol_list& list = work->pairs[pair];
        linked->pairs[pair].from_stage = static_cast<uint32_t>(lower);
        linked->pairs[pair].to_stage = static_cast<uint32_t>(upper);
        // The fragment stage's own inputs are kept only when it has a non-empty pair with the
        // stage before it.
        if (upper == static_cast<int32_t>(CPOM_STAGE_FRAGMENT) && list.next != 0) {
            cpom_symbol_list& fragment_inputs = work->slots[CPOM_STAGE_FRAGMENT][CPOM_SLOT_INPUTS].list;
            for (uint64_t i = 0; i < fragment_inputs.next; ++i) {
                cpom_type_node* input = fragment_inputs.entries[i].node;
                const int64_t at = cpom_symbol_list_find_match(&list, input, 1);
                // The merged entry is usually the earlier stage's node, so the type code has to be
                // carried over to the fragment stage's separate node. Mode 1 finds it by name
                // first, then by location.
                if (at >= 0 && list.entries[at].node->type_code == TYPE_CODE_FLAT_INPUT) {
                    input->type_code = TYPE_CODE_FLAT_INPUT;
                }
            }
            if (copy_nodes(&fragment_inputs, &linked->fragment_inputs) != GLES_STATUS_OK) {
                return GLES_STATUS_NO_MEMORY;
            }
        }
        if (copy_nodes(&list, &linked->pairs[pair].list) != GLES_STATUS_OK) {
            return GLES_STATUS_NO_MEMORY;
        }
        ++pair;
        lower = upper;
    }
    linked->pair_count = pair;
    const int rc = cpom_link_copy_aux_lists(work, linked);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    cpom_linked_note_position_output(linked);
    return GLES_STATUS_OK;
}

// Applies only when the program starts with the vertex stage. The range maps it reads were copied
// from that stage when the inputs were merged.
int store_input_registers(link_state& s)
{
    if (lowest_stage(s.work->stage_mask) != static_cast<int>(CPOM_STAGE_VERTEX)) {
        return GLES_STATUS_OK;
    }
    for (uint32_t v = 0; v < CPOM_VARIANT_INDEXES; ++v) {
        const cpom_range_map& map = s.work->inputs.maps[v];
        if (map.count > CPOM_INPUT_REGISTERS) {
            return GLES_STATUS_FAILED;
        }
        const int rc = cpom_linked_store_variant_counts(s.linked, v, map.records, map.count, s.log);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// Gives the number of slots needed to cover every entry, gaps included: slots 0, 5 and 2 give 6,
// and no entries give 0.
uint32_t slots_past_highest(const cpom_opaque_entry* entries, uint32_t count)
{
    uint32_t past = 0;
    for (uint32_t i = 0; i < count; ++i) {
        past = entries[i].slot + 1u > past ? entries[i].slot + 1u : past;
    }
    return past;
}

// Derives the resource counts of each executable from the record arrays and hands them over before
// the stages are installed. Slots without an executable are skipped.
int store_executable_counts(link_state& s)
{
    const cpom_record_arrays& tables = s.linked->records;
    for (uint32_t slot = 0; slot < CPOM_STAGE_SLOT_COUNT; ++slot) {
        cpom_stage_executable* executable = s.linked->executables[slot];
        if (executable == nullptr) {
            continue;
        }
        cpom_executable_counts counts = {};
        counts.sampler_slots = slots_past_highest(tables.opaque[0][slot], tables.opaque_counts[0][slot]);
        const uint32_t second = slots_past_highest(tables.opaque[1][slot], tables.opaque_counts[1][slot]);
        // Only slots beyond the sampler range count as extra: 4 sampler slots and 6 in the second
        // array give 2, while 3 in the second array give 0. The comparison keeps the unsigned
        // subtraction from wrapping.
        counts.extra_slots = second > counts.sampler_slots ? second - counts.sampler_slots : 0;
        for (uint32_t i = 0; i < tables.opaque_counts[2][slot]; ++i) {
            // Entries marked as having no image slot are left out of the count.
            counts.images += tables.opaque[2][slot][i].slot != CPOM_NO_IMAGE_SLOT ? 1 : 0;
        }
        // Storage blocks are counted for real stages only, never for auxiliary slots.
        if (slot < CPOM_STAGE_COUNT) {
            for (uint32_t i = 0; i < tables.block_counts[1][slot]; ++i) {
                counts.storage += tables.blocks[1][slot][i].first != -1 ? 1 : 0;
            }
        }
        cpom_stage_executable_set_counts(executable, &counts);
    }
    return GLES_STATUS_OK;
}

// The sizes of a stage's storage blocks, each rounded up to 16 bytes, go
// with the executable that lays out its uniform storage.
int store_stage_buffer_sizes(cpom_stage_executable* executable, const cmpbe_chunk_CMMN* common)
{
    if (executable == nullptr || common == nullptr || common->buffer_sizes == nullptr ||
        common->buffer_size_count == 0) {
        return GLES_STATUS_OK;
    }
    auto* sizes = static_cast<uint64_t*>(cpom_calloc(common->buffer_size_count, sizeof(uint64_t)));
    if (sizes == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < common->buffer_size_count; ++i) {
        // Adding 15 before the division rounds up: 20 becomes 32, while 16 stays 16 and 0 stays 0.
        sizes[i] = (common->buffer_sizes[i] + 15) / 16 * 16;
    }
    // The heap array is handed over with this call and is not freed here.
    cpom_stage_executable_set_buffer_sizes(executable, sizes, common->buffer_size_count,
                                           common->uniform_block_count);
    return GLES_STATUS_OK;
}

// Gathers the linked lists and their records into one set of sources and builds the program's
// symbol table from it. Index k names the same resource class in both tables below, so their rows
// must stay in step.
int build_symbol_table(link_state& s)
{
    cpom_linked_program* linked = s.linked;
    cpom_symbol_table_sources sources = {};
    const uint32_t from[9] = {CPOM_LINKED_UNIFORMS, CPOM_LINKED_IMAGES,          CPOM_LINKED_SAMPLERS,
                              CPOM_LINKED_UNIFORM_BLOCKS, CPOM_LINKED_STORAGE_BLOCKS, CPOM_LINKED_COUNTERS,
                              CPOM_LINKED_INPUTS,   CPOM_LINKED_OUTPUTS,         CPOM_LINKED_LIST_COUNT};
    // The ninth name is only a placeholder; it equals the list count and must not be used as an
    // index, hence the bound of 8.
    for (uint32_t k = 0; k < 8; ++k) {
        const cpom_linked_list& list = linked->lists[from[k]];
        sources.lists[k] = {list.count, list.active, list.nodes};
    }
    const uint32_t records[9] = {CPOM_RECORDS_DEFAULT,        CPOM_RECORDS_OPAQUE_C,        CPOM_RECORDS_OPAQUE_A,
                                 CPOM_RECORDS_UNIFORM_BLOCKS, CPOM_RECORDS_STORAGE_BLOCKS, CPOM_RECORD_ARRAYS,
                                 CPOM_RECORDS_INPUTS,         CPOM_RECORDS_OUTPUTS,        CPOM_RECORD_ARRAYS};
    for (uint32_t k = 0; k < 9; ++k) {
        // CPOM_RECORD_ARRAYS marks a class without records, as for the atomic counters; its source
        // fields stay zero.
        if (records[k] != CPOM_RECORD_ARRAYS) {
            sources.records[k] = linked->records.records[records[k]];
            sources.record_counts[k] = linked->records.counts[records[k]];
        }
    }
    cpom_symbol_ptrs pair = {};
    // The pair is passed only when vertex to fragment is the sole pair. With another stage in
    // between, or a single stage, the pointer stays null. pair is a local, so it serves only for
    // the duration of the build call.
    if (linked->pair_count == 1 && linked->pairs[0].from_stage == CPOM_STAGE_VERTEX &&
        linked->pairs[0].to_stage == CPOM_STAGE_FRAGMENT) {
        pair = {linked->pairs[0].list.count, linked->pairs[0].list.active, linked->pairs[0].list.nodes};
        sources.vertex_fragment_pair = &pair;
    }
    const int rc = cpom_symbol_table_build(s.context, &linked->symbols, &sources);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    const int first = lowest_stage(s.work->stage_mask);
    const int last = highest_stage(s.work->stage_mask);
    linked->symbols.inputs.per_vertex_size =
        first == static_cast<int>(CPOM_STAGE_TESS_CONTROL) || first == static_cast<int>(CPOM_STAGE_TESS_EVAL)
            ? PER_VERTEX_TESSELLATION
        : first == static_cast<int>(CPOM_STAGE_GEOMETRY) ? linked->geometry_vertices
                                                         : 0;
    // Only a program that ends in a tessellation stage gets a size here: the control stage's own
    // vertex count, or the fixed 32 after the evaluation stage.
    linked->symbols.outputs.per_vertex_size = last == static_cast<int>(CPOM_STAGE_TESS_CONTROL) ? linked->tess_vertices
                                              : last == static_cast<int>(CPOM_STAGE_TESS_EVAL)
                                                  ? PER_VERTEX_TESSELLATION
                                                  : 0;
    return GLES_STATUS_OK;
}

// Runs the link from start to end and returns the first failure. Null params select a reduced
// link: the interface and hardware version checks, attribute assignment and limit checks are left
// out, while merging, tables and installation still run.
int run_link(link_state& s, uint16_t stage_mask, const cpom_stage_binary* binaries, uint32_t stage_limit,
             const cmpbe_strdict* bindings, const cpom_xfb_varyings* varyings, const uint32_t* params)
{
    cpom_link_work* work = s.work;
    cpom_linked_program* linked = s.linked;
    work->stage_mask = stage_mask;
    work->check.stage_mask = stage_mask;
    work->aux_mask = linked->aux_mask;
    // The mask above is a copy, but this shares the parameter words, so what
    // cpom_link_prepare_geometry writes reaches the linked program directly.
    work->aux_params = linked->aux_params;

    int rc = cpom_check_stage_binaries(s.context, binaries, stage_limit, &work->check, s.log);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    // A stage of the mask whose binary holds no chunk for it has no code.
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        const cpom_root_slot slot = cpom_root_slot_of_stage(cpom_stage_at(stage));
        if ((stage_mask & bit(stage)) != 0 && work->check.chunks[slot] == nullptr) {
            return fail_line(s.log, "L0001", "Shader binaries are not compatible");
        }
    }
    if ((stage_mask & bit(CPOM_STAGE_GEOMETRY)) != 0) {
        cpom_link_prepare_geometry(linked, work);
    }
    linked->language = work->check.language;

    rc = prepare_code_tables(s);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    cpom_build_arena arena;
    cpom_build_arena_init(&arena);
    // The same gather runs before the arena has its block and, if the arena asks for another pass,
    // again once the block is allocated. Both runs must see the same input, so nothing they read
    // may change in between.
    rc = cpom_link_gather_stages(s.context, &arena, work, s.log);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    rc = cpom_build_arena_allocate(&arena, &work->arena_block);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    if (arena.pass != 0 && (rc = cpom_link_gather_stages(s.context, &arena, work, s.log)) != GLES_STATUS_OK) {
        return rc;
    }

    static const uint32_t merged_kinds[] = {
        CPOM_KIND_DEFAULT_UNIFORMS, CPOM_KIND_UNIFORM_BLOCKS, CPOM_KIND_ATOMIC_COUNTERS, CPOM_KIND_EXTRA_UNIFORMS,
        CPOM_KIND_IMAGES,           CPOM_KIND_SAMPLERS,       CPOM_KIND_PURE_SAMPLERS,   CPOM_KIND_STORAGE_BLOCKS,
        CPOM_KIND_INPUTS,           CPOM_KIND_STAGE_OUTPUTS,  CPOM_KIND_OUTPUTS};
    // The order of kinds is free, since each has its own target, but all must be merged before the
    // interface checks and the sorting below.
    for (uint32_t kind : merged_kinds) {
        rc = cpom_program_list_merge(s.context, work, kind, stage_mask);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    work->pair_count = 0;
    for (int32_t lower = lowest_stage(stage_mask); lower >= 0;) {
        // The 0x3F mask keeps auxiliary slots from being taken for a following stage.
        const int32_t upper = next_slot_in(stage_mask & 0x3F, lower);
        if (upper < 0) {
            break;
        }
        rc = cpom_program_list_merge(s.context, work, CPOM_KIND_PAIR,
                                     static_cast<uint16_t>(bit(static_cast<uint32_t>(lower)) |
                                                           bit(static_cast<uint32_t>(upper))));
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        ++work->pair_count;
        lower = upper;
    }

    if (params != nullptr) {
        rc = cpom_link_check_interfaces(s.context, work, s.log);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        // All three elements must agree; a difference in any one of them fails the link.
        if (work->check.version[0] != REQUIRED_VERSION_0 || work->check.version[2] != REQUIRED_VERSION_2 ||
            work->check.version[3] != REQUIRED_VERSION_3) {
            return fail_line(s.log, "", "Shader is compiled for incompatible hardware version.");
        }
    }

    cpom_symbol_list* lists = work->program_lists;
    // Blocks are sorted before they are numbered, so the ones in use receive the lowest numbers.
    if (cpom_symbols_sort_active_first(s.context, &lists[CPOM_KIND_DEFAULT_UNIFORMS]) != GLES_STATUS_OK ||
        cpom_symbols_sort_active_first(s.context, &lists[CPOM_KIND_UNIFORM_BLOCKS]) != GLES_STATUS_OK) {
        return GLES_STATUS_NO_MEMORY;
    }
    cpom_link_number_blocks(&lists[CPOM_KIND_UNIFORM_BLOCKS], CPOM_RESOURCE_UNIFORM_BLOCKS);
    if (cpom_symbols_sort_active_first(s.context, &lists[CPOM_KIND_STORAGE_BLOCKS]) != GLES_STATUS_OK) {
        return GLES_STATUS_NO_MEMORY;
    }
    cpom_link_number_blocks(&lists[CPOM_KIND_STORAGE_BLOCKS], CPOM_RESOURCE_STORAGE_BLOCKS);
    for (uint32_t kind : {CPOM_KIND_IMAGES, CPOM_KIND_SAMPLERS, CPOM_KIND_PURE_SAMPLERS, CPOM_KIND_ATOMIC_COUNTERS}) {
        if (cpom_symbols_sort_active_first(s.context, &lists[kind]) != GLES_STATUS_OK) {
            return GLES_STATUS_NO_MEMORY;
        }
    }

    const int first = lowest_stage(stage_mask);
    const int last = highest_stage(stage_mask);
    // Without a vertex stage, nothing in this program feeds the first stage. Its inputs are marked
    // as used together with all their parts, and so count as active when the lists are copied.
    // Built-ins are left as they are.
    if (first != static_cast<int>(CPOM_STAGE_VERTEX) && first >= 0) {
        for (uint64_t i = 0; i < work->inputs.list.next; ++i) {
            cpom_type_node* node = work->inputs.list.entries[i].node;
            if (!is_builtin(node)) {
                set_stage_bit_tree(node, bit(static_cast<uint32_t>(first)));
            }
        }
        if (cpom_symbols_sort_by_location(s.context, &work->inputs.list, 0) != GLES_STATUS_OK) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    // The same treatment for the other end: outputs of a last stage other than fragment have no
    // reader in this program, so they are marked as used and put in location order.
    if (last != static_cast<int>(CPOM_STAGE_FRAGMENT) && last >= 0) {
        for (uint64_t i = 0; i < work->outputs.next; ++i) {
            cpom_type_node* node = work->outputs.entries[i].node;
            if (!is_builtin(node)) {
                set_stage_bit_tree(node, bit(static_cast<uint32_t>(last)));
            }
        }
        if (cpom_symbols_sort_by_location(s.context, &work->outputs, 0) != GLES_STATUS_OK) {
            return GLES_STATUS_NO_MEMORY;
        }
    }

    rc = check_stage_layouts(s);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    rc = copy_program_lists(s);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    // A chain in which each step needs the one before: the bounds are checked before the records
    // are created, and the locations are built from those records. The first failure stops it and
    // leaves its status in rc.
    if ((rc = cpom_check_record_bounds(linked, params, s.log)) != GLES_STATUS_OK ||
        (rc = cpom_uniform_record_arrays_create(s.context, linked, &linked->records)) != GLES_STATUS_OK ||
        (rc = cpom_stage_tables_build(s.context, work, linked)) != GLES_STATUS_OK ||
        (rc = cpom_locations_build(s.context, &linked->records, linked, stage_mask, s.log)) != GLES_STATUS_OK) {
        return rc;
    }
    if (params != nullptr) {
        if ((stage_mask & bit(CPOM_STAGE_VERTEX)) != 0) {
            const cmpbe_chunk_CMMN* vertex = stage_common(work, CPOM_STAGE_VERTEX);
            rc = cpom_link_assign_attributes(s.context, work, linked, bindings, vertex->language, params, s.log);
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
        }
        rc = cpom_link_check_limits(s.context, work, linked, params, work->check.language, s.log);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    rc = cpom_link_xfb_varyings(s.context, work, linked, varyings, params, s.log);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    // Linked pairs and work pairs share the index p, as both were filled from the lowest stage up.
    for (uint32_t p = 0; p < linked->pair_count; ++p) {
        cpom_program_output_totals(cpom_stage_at(linked->pairs[p].from_stage), cpom_stage_at(linked->pairs[p].to_stage),
                                   &work->pairs[p], linked);
    }
    // The tables are allocated first and filled by the second call.
    if ((rc = cpom_linked_alloc_varying_tables(s.context, linked, work)) != GLES_STATUS_OK ||
        (rc = cpom_link_varying_tables(s.context, linked, work, s.log)) != GLES_STATUS_OK) {
        return rc;
    }
    if ((rc = store_input_registers(s)) != GLES_STATUS_OK || (rc = store_executable_counts(s)) != GLES_STATUS_OK) {
        return rc;
    }
    const bool tess_eval = (stage_mask & bit(CPOM_STAGE_TESS_EVAL)) != 0;
    const bool geometry = (stage_mask & bit(CPOM_STAGE_GEOMETRY)) != 0;
    // With a geometry stage present the evaluation stage no longer comes last, and the geometry
    // descriptors below are built instead.
    if (tess_eval && !geometry && (rc = cpom_link_tess_eval_fetch_descriptors(work, linked, s.log)) != GLES_STATUS_OK) {
        return rc;
    }
    if (geometry && (rc = cpom_link_geometry_fetch_descriptors(work, linked)) != GLES_STATUS_OK) {
        return rc;
    }
    // Comes after the counts and descriptors, so the executables are complete when they are
    // installed.
    if ((rc = cpom_link_install_stages(s.context, work, linked)) != GLES_STATUS_OK) {
        return rc;
    }
    if ((rc = build_symbol_table(s)) != GLES_STATUS_OK) {
        return rc;
    }
    linked->image_unit_mask = 0;
    const cpom_resource_list& images = linked->symbols.images;
    // Counts array elements, not symbols, because each element has a binding of its own: an image
    // array of four and a single image give 5.
    uint32_t elements = 0;
    for (uint32_t i = 0; i < images.symbol_count; ++i) {
        uint32_t count = 1;
        cpom_type_base_and_count(images.symbols[i], &count);
        elements += count;
    }
    for (uint32_t n = 0; n < elements; ++n) {
        int32_t unit = 0;
        // Units outside 0 to 31 have no bit in the mask, and shifting by them would be undefined.
        // Units 0, 2 and 33 give 0x5.
        if (cpom_resources_element_binding(&images, n, &unit) != 0 && unit >= 0 && unit < 32) {
            linked->image_unit_mask |= 1u << unit;
        }
    }
    return cpom_link_store_buffer_sizes(s.work, s.linked);
}

}  // namespace

// Finds the record that supplies the storage block sizes for a slot. A real stage uses its own
// record. An auxiliary one uses a geometry record when there is a geometry stage; otherwise slot 6
// falls back on the vertex stage and slot 7 on the evaluation stage. Null means no sizes, which
// store_stage_buffer_sizes accepts.
const cmpbe_chunk_CMMN* cpom_link_buffer_size_source(const cpom_link_work* work, const cpom_linked_program* linked,
                                                     cpom_stage_slot slot)
{
    const cpom_stage stage = cpom_slot_stage(slot);
    // cpom_slot_stage answers CPOM_STAGE_COUNT for a slot that is not a real stage, so everything
    // past this test is auxiliary.
    if (stage != CPOM_STAGE_COUNT) {
        return (work->stage_mask & bit(stage)) != 0 ? stage_common(work, stage) : nullptr;
    }
    if (slot >= CPOM_STAGE_SLOT_COUNT || (work->aux_mask & bit(slot)) == 0) {
        return nullptr;
    }
    const bool geometry = (work->stage_mask & bit(CPOM_STAGE_GEOMETRY)) != 0;
    switch (slot) {
    case CPOM_STAGE_SLOT_AUX6:
        return geometry ? cpom_geometry_aux_common(&work->check, slot) : stage_common(work, CPOM_STAGE_VERTEX);
    case CPOM_STAGE_SLOT_AUX7:
        return geometry ? cpom_geometry_aux_common(&work->check, slot) : cpom_tess_eval_aux_common(&work->check);
    default:
        // A geometry chunk's extra record takes the place of the last two.
        return geometry && linked->geometry_extra.present == 0 ? cpom_geometry_aux_common(&work->check, slot)
                                                                : nullptr;
    }
}

// Visits every slot, used or not, since a null executable or record counts as success. The first
// failed allocation ends the loop, and sizes stored for earlier slots stay in place.
int cpom_link_store_buffer_sizes(const cpom_link_work* work, cpom_linked_program* linked)
{
    for (uint32_t s = 0; s < CPOM_STAGE_SLOT_COUNT; ++s) {
        const cpom_stage_slot slot = cpom_stage_slot_at(s);
        const int rc = store_stage_buffer_sizes(linked->executables[slot],
                                                cpom_link_buffer_size_source(work, linked, slot));
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}
