/*
 * Builds the record arrays of a linked program and gives the slots of its uniforms, inputs and
 * outputs their GL locations. Record creation has to come first: it writes the index of the first
 * record into each live node, and location assignment later writes through that index. Explicit
 * locations are gathered in a cpom_location_table, which finds overlaps and keeps a sorted copy;
 * assignment then copies them into the records and can place other symbols around them. Default
 * uniforms, samplers and images share one table, while inputs and outputs each start from an empty
 * one.
 */
#include "gles/cpom/link/cpom_locations.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_module.h"

namespace {

const char OVERLAP[] = "Explicit location for variables '%s' and '%s' overlap.";
const char MISSING_MEMBER_LOCATION[] =
    "Interface block member %s is missing explicit location qualifier. \nWhen some members are declared with "
    "explicit location either the block must be declared with explicit location, or all members must be correctly "
    "declared with explicit locations.";

// Record creation and location assignment must both use this test, because node->index is written
// for live nodes alone.
bool live(const cpom_type_node* node)
{
    return node->active_stages != 0 || node->stored_stages != 0;
}

// Looks through cpom_type_base, so an array of blocks yields the block itself. The node's slot
// count can therefore be larger than that of the block returned.
const cpom_type_node* block_of(const cpom_type_node* node)
{
    const cpom_type_node* base = cpom_type_base(node);
    return base != nullptr && base->kind == CPOM_KIND_BLOCK ? base : nullptr;
}

// A null block gives false, so the result of block_of can be passed in untested.
bool block_has_located_member(const cpom_type_node* block)
{
    for (uint32_t i = 0; block != nullptr && i < block->member_count; ++i) {
        if (block->members[i].location != -1) {
            return true;
        }
    }
    return false;
}

// Zero and negative counts become 0, so the cast cannot turn a negative count into a huge one.
uint32_t slot_count(const cpom_type_node* node)
{
    return node->slots > 0 ? static_cast<uint32_t>(node->slots) : 0;
}

struct claimer {
    cpom_location_table* table;
    cpom_info_log* log;
};

// Claims first .. first + n - 1 for the owner; 3 with a log line on a
// clash, 2 when the table is full.
int claim(claimer& c, uint32_t first, uint32_t n, const char* placing, const cpom_type_node* owner)
{
    cpom_location_table* t = c.table;
    // A run that clashes halfway is not undone: the slots claimed before the clash stay in the
    // table. A count of 0 claims nothing and succeeds.
    for (uint32_t location = first; location < first + n; ++location) {
        for (uint32_t i = 0; i < t->count; ++i) {
            if (t->locations[i] == location) {
                cpom_info_log_printf(c.log, "L0001", OVERLAP, placing != nullptr ? placing : "",
                                     t->owners[i]->name != nullptr ? t->owners[i]->name : "");
                return GLES_STATUS_FAILED;
            }
        }
        if (t->count >= t->capacity) {
            return GLES_STATUS_NO_MEMORY;
        }
        // Entries are kept in claim order with the owner at the same position. The slots of one
        // symbol thus lie side by side, which cpom_locations_assign relies on when it copies them
        // from the owner's first entry onward.
        t->locations[t->count] = location;
        t->owners[t->count] = owner;
        ++t->count;
    }
    return GLES_STATUS_OK;
}

// Members one by one from the running position b.
int claim_members(claimer& c, const cpom_type_node* block, uint32_t& b, const cpom_type_node* owner,
                  bool located_block)
{
    // An explicit location moves the running position. With the block at 4 and members of 1, 2 and
    // 1 slots, of which the second says 10, the claims are 4, then 10 and 11, then 12.
    for (uint32_t i = 0; i < block->member_count; ++i) {
        const cpom_type_node& member = block->members[i];
        const uint32_t n = slot_count(&member);
        if (member.location != -1) {
            const int rc = claim(c, static_cast<uint32_t>(member.location), n, member.name, owner);
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
            b = static_cast<uint32_t>(member.location) + n;
        } else {
            // When the block has no location, a member without one is an error even if the member
            // before it has one, so b is not used as a position on that path.
            if (!located_block) {
                cpom_info_log_printf(c.log, "L0001", MISSING_MEMBER_LOCATION, member.name != nullptr ? member.name : "");
                return GLES_STATUS_FAILED;
            }
            const int rc = claim(c, b, n, member.name, owner);
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
            b += n;
        }
    }
    return GLES_STATUS_OK;
}

// True when every member after the first sits at the running position
// from start (members without a location count as in place).
bool members_in_place(const cpom_type_node* block, uint32_t start, bool first_may_differ)
{
    // Both callers pass false for first_may_differ, so the first member is checked against start
    // as well. With start 2 and members of 1 and 3 slots, a third member must say 6 or nothing.
    uint32_t position = start;
    for (uint32_t i = 0; i < block->member_count; ++i) {
        const cpom_type_node& member = block->members[i];
        if (member.location != -1 && static_cast<uint32_t>(member.location) != position &&
            !(first_may_differ && i == 0)) {
            return false;
        }
        position += slot_count(&member);
    }
    return true;
}

// Nodes are not tested with live() here, so the explicit location of an unused symbol is still
// reserved and still takes part in the overlap check.
int cpom_locations_collect_explicit(claimer& c, const cpom_linked_list* list)
{
    for (uint32_t s = 0; s < list->count; ++s) {
        const cpom_type_node* node = list->nodes[s];
        const cpom_type_node* block = block_of(node);
        const bool located_member = block_has_located_member(block);
        if (node->location == -1 && !(block != nullptr && located_member)) {
            continue;
        }
        int rc = GLES_STATUS_OK;
        if (block == nullptr) {
            rc = claim(c, static_cast<uint32_t>(node->location), slot_count(node), node->name, node);
        } else if (node->location != -1) {
            const uint32_t a = static_cast<uint32_t>(node->location);
            // Members that simply follow the block's location make the symbol one run, and a clash
            // is then logged under the symbol's name instead of a member's.
            if (members_in_place(block, a, false)) {
                rc = claim(c, a, slot_count(node), node->name, node);
            } else {
                uint32_t b = a;
                rc = claim_members(c, block, b, node, true);
                // The members cover a single block. An array of blocks has more slots than that,
                // and the rest is claimed as one run behind the first element: with 3 slots per
                // block, an array of 2 at location 8 claims 11 to 13 here.
                if (rc == GLES_STATUS_OK && slot_count(node) > slot_count(block)) {
                    rc = claim(c, a + slot_count(block), slot_count(node) - slot_count(block), node->name, node);
                }
            }
        } else {
            // Here the block has no location of its own, so its first member supplies the start.
            // Reading members[0] is in bounds because located_member shows that the block has at
            // least one member.
            const int32_t first = block->members[0].location;
            if (first != -1 && members_in_place(block, static_cast<uint32_t>(first), false)) {
                rc = claim(c, static_cast<uint32_t>(first), slot_count(node), node->name, node);
            } else {
                uint32_t b = 0;
                rc = claim_members(c, block, b, node, false);
            }
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// Adds up the slots of the symbols that cpom_locations_collect_explicit will claim for; the ones
// it skips need no room. The conditions in both functions have to change together, or claim runs
// out of capacity.
uint32_t capacity_of(const cpom_linked_list* list)
{
    uint32_t capacity = 0;
    for (uint32_t s = 0; s < list->count; ++s) {
        const cpom_type_node* node = list->nodes[s];
        const cpom_type_node* block = block_of(node);
        if (node->location != -1 ||
            (block != nullptr && block->member_count != 0 && block->members[0].location != -1)) {
            capacity += slot_count(node);
        } else if (block != nullptr && block_has_located_member(block)) {
            // Members claimed one by one still take the symbol's slots.
            capacity += slot_count(node);
        }
    }
    return capacity;
}

}  // namespace

// The first loop numbers the nodes and sums their sizes, the second presets the records. Live
// nodes of 3, 1 and 4 slots get the indexes 0, 3 and 4, with 8 records in total. Nodes that are
// not live take no room and keep the index they had.
int cpom_uniform_records_create(cctx_context* /*context*/, const cpom_linked_list* list, uint32_t kind,
                                cpom_uniform** out, uint32_t* count)
{
    *out = nullptr;
    *count = 0;
    // Slot counts come from stage binaries, which applications hand back
    // through glProgramBinary and blob caches: a sum that wrapped would
    // give a short table that the nodes' indexes run past, and one past the
    // record bound would allocate and touch what no program can use.
    uint64_t total = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        cpom_type_node* node = list->nodes[i];
        if (!live(node)) {
            continue;
        }
        node->index = static_cast<int32_t>(total);
        // Blocks get one record per instance, not per slot: an array of 4 blocks adds 4, whatever
        // its size. A node in such a list whose base is not a block adds none.
        if (kind == CPOM_UNIFORM_BLOCK) {
            uint32_t instances = 1;
            const cpom_type_node* base = cpom_type_base_and_count(node, &instances);
            total += base != nullptr && base->kind == CPOM_KIND_BLOCK ? instances : 0;
        } else {
            total += slot_count(node);
        }
        if (total > CPOM_MAX_RECORD_SLOTS) {
            return GLES_STATUS_FAILED;
        }
    }
    // No live symbols means success with a null array and a count of 0, so users of the records
    // must test the pointer, as cpom_locations_build does.
    if (total == 0) {
        return GLES_STATUS_OK;
    }
    auto* records = static_cast<cpom_uniform*>(cpom_calloc(static_cast<size_t>(total), sizeof(cpom_uniform)));
    if (records == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Zeroed memory would not do, since 0 is a valid GL location; -1 marks a record that has none
    // yet.
    for (uint64_t i = 0; i < total; ++i) {
        records[i].location = -1;
        records[i].stage_list = CPOM_PACKED_LIST_END;
        records[i].extra_list = CPOM_PACKED_LIST_END;
        records[i].kind = kind;
    }
    *out = records;
    *count = static_cast<uint32_t>(total);
    return GLES_STATUS_OK;
}

int cpom_uniform_record_arrays_create(cctx_context* context, cpom_linked_program* linked,
                                      cpom_record_arrays* arrays)
{
    const struct {
        uint32_t array;
        uint32_t list;
        uint32_t kind;
    } sources[] = {
        {CPOM_RECORDS_DEFAULT, CPOM_LINKED_UNIFORMS, CPOM_UNIFORM_DEFAULT},
        {CPOM_RECORDS_UNIFORM_BLOCKS, CPOM_LINKED_UNIFORM_BLOCKS, CPOM_UNIFORM_BLOCK},
        {CPOM_RECORDS_STORAGE_BLOCKS, CPOM_LINKED_STORAGE_BLOCKS, CPOM_UNIFORM_BLOCK},
        {CPOM_RECORDS_OPAQUE_A, CPOM_LINKED_SAMPLERS, CPOM_UNIFORM_OPAQUE},
        {CPOM_RECORDS_OPAQUE_B, CPOM_LINKED_PURE_SAMPLERS, CPOM_UNIFORM_OPAQUE},
        {CPOM_RECORDS_OPAQUE_C, CPOM_LINKED_IMAGES, CPOM_UNIFORM_OPAQUE},
        {CPOM_RECORDS_INPUTS, CPOM_LINKED_INPUTS, CPOM_UNIFORM_IO},
        {CPOM_RECORDS_OUTPUTS, CPOM_LINKED_OUTPUTS, CPOM_UNIFORM_IO},
    };
    // An error ends the loop without releasing anything: the arrays built so far stay in the
    // structure, and the failing entry is null with a count of 0.
    for (const auto& source : sources) {
        const int rc = cpom_uniform_records_create(context, &linked->lists[source.list], source.kind,
                                                   &arrays->records[source.array], &arrays->counts[source.array]);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

void cpom_uniform_record_arrays_free(cpom_record_arrays* arrays)
{
    for (uint32_t i = 0; i < CPOM_RECORD_ARRAYS; ++i) {
        cpom_free(arrays->records[i]);
    }
    for (auto& tables : arrays->opaque) {
        for (cpom_opaque_entry* table : tables) {
            cpom_free(table);
        }
    }
    for (auto& tables : arrays->blocks) {
        for (cpom_block_entry* table : tables) {
            cpom_free(table);
        }
    }
    for (int32_t* table : arrays->io) {
        cpom_free(table);
    }
    for (cpom_uniform_element* table : arrays->elements) {
        cpom_free(table);
    }
    // Clearing the pointers and counts leaves an empty set, so a second call does not free the
    // same memory again.
    memset(arrays, 0, sizeof(*arrays));
}

// Subtracts as unsigned and reads the result as signed: 3 against 5 gives -2 and so returns -1.
// This agrees with numeric order as long as two locations are less than 2^31 apart.
int cpom_location_compare(const void* a, const void* b)
{
    uint32_t x = 0;
    uint32_t y = 0;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    const int32_t difference = static_cast<int32_t>(x - y);
    return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

int cpom_location_table_build(cctx_context* /*context*/, cpom_location_table* table, const cpom_linked_list* list,
                              void* /*unused*/, cpom_info_log* log)
{
    // Earlier entries are kept and the capacity grows by what this list needs, so several lists
    // can be checked against each other in one table. The table must be zeroed before its first
    // build.
    const uint32_t capacity = table->capacity + capacity_of(list);
    // A list without explicit locations leaves the table as it is. A table still empty then keeps
    // null pointers, and its count of 0 keeps every loop from reading them.
    if (capacity == table->capacity) {
        return GLES_STATUS_OK;
    }
    auto* locations = static_cast<uint32_t*>(cpom_calloc(capacity, sizeof(uint32_t)));
    auto* owners = static_cast<const cpom_type_node**>(cpom_calloc(capacity, sizeof(cpom_type_node*)));
    auto* sorted = static_cast<uint32_t*>(cpom_calloc(capacity, sizeof(uint32_t)));
    // The old arrays are replaced only once all three new ones exist. On failure the table still
    // owns its old arrays, and the caller frees them with cpom_location_table_free.
    if (locations == nullptr || owners == nullptr || sorted == nullptr) {
        cpom_free(locations);
        cpom_free(owners);
        cpom_free(sorted);
        return GLES_STATUS_NO_MEMORY;
    }
    // An empty table holds null pointers, which must not reach memcpy. The sorted array is not
    // carried over because it is rebuilt below from all claims.
    if (table->count != 0) {
        memcpy(locations, table->locations, table->count * sizeof(uint32_t));
        memcpy(owners, table->owners, table->count * sizeof(cpom_type_node*));
    }
    cpom_free(table->locations);
    cpom_free(table->owners);
    cpom_free(table->sorted);
    table->locations = locations;
    table->owners = owners;
    table->sorted = sorted;
    table->capacity = capacity;
    claimer c = {table, log};
    const int rc = cpom_locations_collect_explicit(c, list);
    // The locations must stay in claim order beside their owners, so the ascending order that the
    // gap search needs is kept in a separate copy.
    memcpy(table->sorted, table->locations, table->count * sizeof(uint32_t));
    qsort(table->sorted, table->count, sizeof(uint32_t), cpom_location_compare);
    // New entries may lie below the old cursor, so the search starts over. This also forgets
    // locations already handed out automatically, so all lists of a table must be built before the
    // first cpom_locations_assign.
    table->scan = 0;
    table->next = 0;
    return rc;
}

void cpom_location_table_free(cpom_location_table* table)
{
    cpom_free(table->locations);
    cpom_free(table->owners);
    cpom_free(table->sorted);
    memset(table, 0, sizeof(*table));
}

// The records must come from cpom_uniform_records_create for the same list, since node->index
// addresses them. The cursors next and scan stay in the table, so another list assigned from it
// continues where this one ended.
void cpom_locations_assign(cpom_uniform* records, cpom_location_table* table, const cpom_linked_list* list,
                           int automatic)
{
    for (uint32_t s = 0; s < list->count; ++s) {
        const cpom_type_node* node = list->nodes[s];
        if (!live(node) || node->index < 0) {
            continue;
        }
        const uint32_t n = slot_count(node);
        cpom_uniform* first = &records[node->index];
        const cpom_type_node* block = block_of(node);
        if (node->location != -1 || (block != nullptr && block_has_located_member(block))) {
            // Locations are copied in claim order, so gaps between members survive: claims of 4,
            // 10 and 11 go to the symbol's first three records as they stand.
            for (uint32_t i = 0; i < table->count; ++i) {
                if (table->owners[i] == node) {
                    for (uint32_t k = 0; k < n && i + k < table->count; ++k) {
                        first[k].location = static_cast<int32_t>(table->locations[i + k]);
                    }
                    break;
                }
            }
        } else if (automatic != 0 && node->active_stages != 0) {
            // Takes the first run of n free locations from next upward. With 2 and 3 taken and n =
            // 3, the starts 0 to 3 all run into a taken location, so the symbol gets 4 to 6 and
            // next becomes 7. The skipped 0 and 1 are not offered to later symbols.
            uint32_t candidate = table->next;
            for (;;) {
                // The candidate only rises, so scan never has to move back. Afterwards the entry
                // at scan is not below the candidate, and the unsigned subtraction that follows
                // cannot wrap.
                while (table->scan < table->count && table->sorted[table->scan] < candidate) {
                    ++table->scan;
                }
                if (table->scan < table->count && table->sorted[table->scan] - candidate < n) {
                    ++candidate;
                    continue;
                }
                break;
            }
            for (uint32_t k = 0; k < n; ++k) {
                first[k].location = static_cast<int32_t>(candidate + k);
            }
            if (n != 0) {
                table->next = candidate + n;
            }
        } else {
            // Reached without an explicit location when automatic placing is off, or when the
            // symbol is live through stored_stages alone.
            for (uint32_t k = 0; k < n; ++k) {
                first[k].location = -1;
            }
        }
    }
}

int cpom_locations_build(cctx_context* context, cpom_record_arrays* arrays, const cpom_linked_program* linked,
                         uint16_t stage_mask, cpom_info_log* log)
{
    const cpom_linked_list* samplers = &linked->lists[CPOM_LINKED_SAMPLERS];
    const cpom_linked_list* images = &linked->lists[CPOM_LINKED_IMAGES];
    const cpom_linked_list* uniforms = &linked->lists[CPOM_LINKED_UNIFORMS];
    cpom_location_table table = {};
    int rc = GLES_STATUS_OK;
    // Samplers, images and default uniforms share one location space in GL, so an overlap between
    // two of these lists is an error too. All three go in before anything is placed automatically.
    for (const cpom_linked_list* list : {samplers, images, uniforms}) {
        rc = cpom_location_table_build(context, &table, list, nullptr, log);
        if (rc != GLES_STATUS_OK) {
            cpom_location_table_free(&table);
            return rc;
        }
    }
    // Automatic numbers run on from samplers to images to default uniforms, so changing this order
    // changes the locations a program gets.
    const struct {
        uint32_t array;
        const cpom_linked_list* list;
    } shared[] = {{CPOM_RECORDS_OPAQUE_A, samplers}, {CPOM_RECORDS_OPAQUE_C, images}, {CPOM_RECORDS_DEFAULT, uniforms}};
    for (const auto& s : shared) {
        if (arrays->records[s.array] != nullptr) {
            cpom_locations_assign(arrays->records[s.array], &table, s.list, 1);
        }
    }
    cpom_location_table_free(&table);
    // Vertex inputs get no locations in this step. When the first stage is another one, explicit
    // input locations are checked and stored, and the 0 passed below keeps the remaining inputs at
    // -1.
    if ((stage_mask & (1u << CPOM_STAGE_VERTEX)) == 0) {
        const cpom_linked_list* inputs = &linked->lists[CPOM_LINKED_INPUTS];
        rc = cpom_location_table_build(context, &table, inputs, nullptr, log);
        if (rc == GLES_STATUS_OK && arrays->records[CPOM_RECORDS_INPUTS] != nullptr) {
            cpom_locations_assign(arrays->records[CPOM_RECORDS_INPUTS], &table, inputs, 0);
        }
        // Released before rc is tested, so failure does not leak the table. Freeing also zeroes
        // it, which gives the outputs an empty table to start from.
        cpom_location_table_free(&table);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    const cpom_linked_list* outputs = &linked->lists[CPOM_LINKED_OUTPUTS];
    rc = cpom_location_table_build(context, &table, outputs, nullptr, log);
    if (rc == GLES_STATUS_OK && arrays->records[CPOM_RECORDS_OUTPUTS] != nullptr) {
        // Outputs without an explicit location are numbered only when the program has a fragment
        // stage; otherwise they stay at -1.
        cpom_locations_assign(arrays->records[CPOM_RECORDS_OUTPUTS], &table, outputs,
                              (stage_mask & (1u << CPOM_STAGE_FRAGMENT)) != 0 ? 1 : 0);
    }
    cpom_location_table_free(&table);
    return rc;
}
