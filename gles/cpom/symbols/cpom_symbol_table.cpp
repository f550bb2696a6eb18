/*
 * Turns per-kind arrays of type trees into nine resource lists and answers questions about them by
 * name, entry index, block index or buffer index. cpom_symbol_table_build starts by numbering the
 * lists, then attaches the node arrays, fixes names and counts entries, and only then derives
 * uniform locations, block instances and atomic-counter buffers from the finished lists. Queries
 * by entry index walk a list again and add up entries by the same rule as the build (entries_of),
 * so node order and active masks must not change in between. Names are resolved component by
 * component in cpom_symbols_resolve. cpom_symbol_table_free releases the buffers and feedback
 * arrays, and the node arrays only when the table owns them.
 */
#include "gles/cpom/symbols/cpom_symbol_table.h"

#include <string.h>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_uniform.h"

namespace {

// Kinds start at 1, so the slot of a kind in list_of_kind and in the build sources is kind - 1.
const uint32_t LIST_KINDS[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// Kinds of a sampler's plane record: its level is a constant, or the
// value of a uniform named by a relocation id (which is never all ones).
constexpr uint32_t SAMPLER_LEVEL_CONSTANT = 1;
constexpr uint32_t SAMPLER_LEVEL_UNIFORM = 2;
constexpr uint32_t NO_RELOCATION_ID = 0xFFFFFFFFu;

// The order of this array defines the numbering: kind 1 is uniforms, kind 9 varyings. A kind
// outside 1 to 9 gives null, which the callers here do not test because they pass constants or
// loop values within the range.
cpom_resource_list* list_of_kind(cpom_symbol_table* table, uint32_t kind)
{
    cpom_resource_list* lists[9] = {&table->uniforms,       &table->images,   &table->samplers,
                                    &table->uniform_blocks, &table->storage_blocks, &table->counters,
                                    &table->inputs,         &table->outputs,  &table->varyings};
    return kind >= 1 && kind <= 9 ? lists[kind - 1] : nullptr;
}

// Reads active_stages, not stored_stages. The two masks are kept apart throughout: active drives
// entry numbering, stored drives the referenced counts and the block reference queries.
bool is_active(const cpom_type_node* node)
{
    return node->active_stages != 0;
}

// A prefix test, so longer names match too; a null name matches nothing.
bool begins_with(const char* name, const char* prefix)
{
    return name != nullptr && strncmp(name, prefix, strlen(prefix)) == 0;
}

// Multiplies the sizes of all array levels, so [2][3] gives 6. A level without a positive size
// counts as 1, and a non-array or null node gives 1.
uint32_t array_product(const cpom_type_node* node)
{
    uint32_t count = 1;
    while (node != nullptr && node->kind == CPOM_KIND_ARRAY) {
        count *= node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 1u;
        node = node->element;
    }
    return count;
}

// The elements a node of an opaque list covers: its array elements, or,
// for a structure of samplers (or an array of them), a record for each
// sampler it holds.
uint32_t element_range(const cpom_type_node* node)
{
    // Looks through the array levels first, because for a structure the node's own slots already
    // cover the whole array and multiplying by the array sizes would count twice.
    const cpom_type_node* base = node != nullptr ? cpom_type_base(node) : nullptr;
    if (base != nullptr && base->kind == CPOM_KIND_STRUCT) {
        return node->slots > 0 ? static_cast<uint32_t>(node->slots) : 0;
    }
    return array_product(node);
}

// Counts the entries a node unrolls into. While descending the array levels, b holds the size of
// the latest level and c the product of the levels outside it. A leaf yields c alone, since its
// innermost array is one entry: float a[2][3] gives 2. A structure yields its members times b
// times c, since each of its elements is unrolled: s[4] with two float members gives 8.
uint32_t entries_of(const cpom_type_node* node, uint32_t kind, bool referenced)
{
    // The referenced flag picks the stage mask once, and the recursion passes it on, so one call
    // never mixes the two kinds of count.
    const auto live = [referenced](const cpom_type_node* n) {
        return referenced ? n->stored_stages != 0 : n->active_stages != 0;
    };
    uint32_t b = 1;
    uint32_t c = 1;
    bool outer = true;
    while (node != nullptr && node->kind == CPOM_KIND_ARRAY) {
        if (!outer) {
            // Folds the previous level into c only when a further level follows, which is what
            // keeps the innermost size apart in b.
            c *= b;
        }
        const uint32_t size = node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 1u;
        // In a storage block the outermost array level of a direct member is enumerated once, for
        // its first element only: s[4] with two float members gives 2 there instead of 8.
        b = outer && kind == CPOM_RESOURCE_STORAGE_BLOCKS ? 1u : size;
        outer = false;
        node = node->element;
    }
    if (node == nullptr) {
        return 0;
    }
    if (node->kind == CPOM_KIND_STRUCT) {
        if (!live(node)) {
            return 0;
        }
        uint32_t sum = 0;
        for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
            // Passes the plain member kind down, so the storage-block rule for the outermost level
            // stops at the block's direct members and arrays nested in a structure unroll in full.
            sum += entries_of(&node->members[i], CPOM_RESOURCE_MEMBERS, referenced);
        }
        return sum * b * c;
    }
    if (node->kind == CPOM_KIND_BLOCK) {
        if (!live(node)) {
            return 0;
        }
        uint32_t sum = 0;
        for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
            sum += entries_of(&node->members[i], kind, referenced);
        }
        // Array levels above a block are left out of the product: the instances of a block array
        // share one set of member entries.
        return sum;
    }
    // The innermost size in b is dropped here on purpose; multiplying by it would make each
    // element of a plain array an entry of its own.
    return live(node) ? c : 0;
}

// Counts locations rather than entries, so array elements count one by one: float a[2][3] gives 6.
// An array without a positive size contributes 0 here, unlike in array_product. A sampler takes a
// location only while active, whereas other leaves take one regardless. The node must not be null.
uint32_t location_count(const cpom_type_node* node)
{
    switch (node->kind) {
    case CPOM_KIND_ARRAY:
        return node->element != nullptr
                   ? location_count(node->element) * (node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 0u)
                   : 0;
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK: {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
            sum += location_count(&node->members[i]);
        }
        return sum;
    }
    case CPOM_KIND_SAMPLER:
        return is_active(node) ? 1 : 0;
    default:
        return 1;
    }
}

// Stores the pointers without copying, so the node array and the records have to outlive the list.
void set_list(cpom_resource_list* list, const cpom_symbol_ptrs& nodes, cpom_uniform* records, uint32_t record_count)
{
    list->symbol_count = nodes.count;
    list->symbols = nodes.nodes;
    list->records = records;
    list->record_count = record_count;
}

// Counts instances rather than declarations: an active block array of size 3 adds 3, an inactive
// one adds nothing.
uint32_t block_instances(const cpom_resource_list* list)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* node = list->symbols[i];
        uint32_t count = 1;
        const cpom_type_node* base = cpom_type_base_and_count(node, &count);
        if (base != nullptr && base->kind == CPOM_KIND_BLOCK && is_active(node)) {
            total += array_product(node);
        }
    }
    return total;
}

// A counter's end in its buffer.
uint32_t counter_end(const cpom_type_node* node)
{
    // For a counter, data_type holds its byte offset. The result is the offset of the last counter
    // covered, and build_atomic_buffers adds the final 4 bytes: offset 8 with 3 elements gives 8 +
    // 4 * 2 = 16, hence a buffer size of 20.
    if (node->kind != CPOM_KIND_ARRAY) {
        return node->data_type;
    }
    const cpom_type_node* base = cpom_type_base(node);
    return (base != nullptr ? base->data_type : 0) + 4 * (array_product(node) - 1);
}

// A counter without a binding is treated as bound to 0. Code that groups counters by binding has
// to apply the same mapping, or such counters drop out of their buffer.
int32_t binding_or_zero(const cpom_type_node* node)
{
    return node->binding < 0 ? 0 : node->binding;
}

// Groups the active counters into one buffer per distinct binding. The first pass finds the
// largest binding, the second numbers the buffers in order of first appearance, the third fills
// them. Bindings 3, 0, 3 give buffer 0 for binding 3 and buffer 1 for binding 0.
int build_atomic_buffers(cpom_symbol_table* table)
{
    const cpom_resource_list& counters = table->counters;
    int32_t largest = -1;
    for (uint32_t i = 0; i < counters.symbol_count; ++i) {
        const cpom_type_node* node = counters.symbols[i];
        if (is_active(node) && binding_or_zero(node) > largest) {
            largest = binding_or_zero(node);
        }
    }
    // Without active counters nothing is allocated, and the table's buffer fields stay as they
    // were.
    if (largest < 0) {
        return GLES_STATUS_OK;
    }
    auto* scratch = static_cast<int32_t*>(cpom_calloc(static_cast<size_t>(largest) + 1, sizeof(int32_t)));
    if (scratch == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (int32_t b = 0; b <= largest; ++b) {
        // The marker has to be -1 because 0 is a valid buffer index.
        scratch[b] = -1;
    }
    uint32_t buffers = 0;
    for (uint32_t i = 0; i < counters.symbol_count; ++i) {
        const cpom_type_node* node = counters.symbols[i];
        if (is_active(node) && scratch[binding_or_zero(node)] == -1) {
            scratch[binding_or_zero(node)] = static_cast<int32_t>(buffers++);
        }
    }
    table->buffers = static_cast<cpom_atomic_buffer*>(cpom_calloc(buffers, sizeof(cpom_atomic_buffer)));
    if (table->buffers == nullptr) {
        cpom_free(scratch);
        return GLES_STATUS_NO_MEMORY;
    }
    // Set only once the array exists, so a failed allocation leaves no count that would let a
    // query index a null array.
    table->buffer_count = buffers;
    for (int32_t b = 0; b <= largest; ++b) {
        // Bindings between the used ones have no buffer and keep the marker.
        if (scratch[b] < 0) {
            continue;
        }
        cpom_atomic_buffer& buffer = table->buffers[scratch[b]];
        buffer.binding = b;
        uint32_t end = 0;
        for (uint32_t i = 0; i < counters.symbol_count; ++i) {
            const cpom_type_node* node = counters.symbols[i];
            if (!is_active(node) || binding_or_zero(node) != b) {
                continue;
            }
            // Adds resource entries, not 4-byte counters: an array of 3 adds 1 here while
            // data_size covers its 12 bytes.
            buffer.counters += cpom_symbol_active_entries(node, CPOM_RESOURCE_COUNTERS);
            buffer.referenced_by |= node->active_stages;
            const uint32_t node_end = counter_end(node);
            // Takes the maximum because the nodes need not be sorted by offset, and gaps between
            // counters still belong to the buffer.
            end = node_end > end ? node_end : end;
        }
        buffer.data_size = end + 4;
        table->max_counters = buffer.counters > table->max_counters ? buffer.counters : table->max_counters;
    }
    cpom_free(scratch);
    return GLES_STATUS_OK;
}

// Takes the next component of a name: its length up to ".", "[" or the end.
size_t component_length(const char* name)
{
    size_t n = 0;
    while (name[n] != '\0' && name[n] != '.' && name[n] != '[') {
        ++n;
    }
    return n;
}

// Compares a component that is not null-terminated with a node's full name. The check for the
// terminator at position length keeps "col" from matching "color"; it stays within the name
// because the first length characters have just matched. Components of CPOM_NAME_COMPARE_LIMIT
// characters or more match nothing.
bool name_is(const cpom_type_node* node, const char* component, size_t length)
{
    return node->name != nullptr && length < CPOM_NAME_COMPARE_LIMIT && strncmp(node->name, component, length) == 0 &&
           node->name[length] == '\0';
}

// Decimal digits of a value, with 1 for 0, used to size subscripts.
uint32_t digits(uint32_t value)
{
    uint32_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

}  // namespace

// Sets just the kinds and the two builtin indices. It neither clears nor releases anything else
// the table may hold.
void cpom_symbol_table_init(cpom_symbol_table* table)
{
    for (uint32_t kind : LIST_KINDS) {
        list_of_kind(table, kind)->kind = kind;
    }
    table->builtin_index = -1;
    table->builtin_companion = -1;
}

// Entry count by active_stages, the one that defines entry indices. Queries that map an index to a
// node add up this value.
uint32_t cpom_symbol_active_entries(const cpom_type_node* node, uint32_t kind)
{
    return entries_of(node, kind, false);
}

// The same count by stored_stages. It can differ from the active count, so it must not be used to
// step through entry indices.
uint32_t cpom_symbol_referenced_entries(const cpom_type_node* node, uint32_t kind)
{
    return entries_of(node, kind, true);
}

// Normalises the built-in names, then totals the list. The first loop has to finish before the
// second starts, since it changes the masks and names that the totals depend on. It writes into
// the nodes themselves, so whoever shares them sees the changes. Running it again is harmless: the
// totals restart at 0 and the renamed node no longer matches the longer prefix.
void cpom_resource_list_finish(cpom_resource_list* list)
{
    list->active_entries = 0;
    list->referenced_entries = 0;
    list->user_symbols = 0;
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        cpom_type_node* node = list->symbols[i];
        if (node == nullptr || node->name == nullptr) {
            continue;
        }
        // gl_FragCoord may arrive split into parts. The xy part takes the public name and the z
        // and w parts are deactivated, so the variable counts as one active entry. The new name is
        // a string literal and must not be freed through the node.
        if (begins_with(node->name, "gl_FragCoord_xy")) {
            node->name = "gl_FragCoord";
        } else if (begins_with(node->name, "gl_FragCoord_z") || begins_with(node->name, "gl_FragCoord_w")) {
            node->active_stages = 0;
        }
    }
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* node = list->symbols[i];
        if (node == nullptr) {
            continue;
        }
        if (is_active(node)) {
            list->active_entries += cpom_symbol_active_entries(node, list->kind);
            // Counts top-level symbols, not entries, so a structure that unrolls into many names
            // still adds 1.
            list->user_symbols += begins_with(node->name, "gl_") ? 0 : 1;
        }
        if (node->stored_stages != 0) {
            list->referenced_entries += cpom_symbol_referenced_entries(node, list->kind);
        }
    }
}

// Fills a table that is expected to come in zeroed or freed, since the atomic buffers,
// max_counters and the feedback list are not reset here. If it fails for lack of memory, the lists
// are already attached while the varyings are not; cpom_symbol_table_free can be called on that
// state.
int cpom_symbol_table_build(cctx_context* /*context*/, cpom_symbol_table* table,
                            const cpom_symbol_table_sources* sources)
{
    cpom_symbol_table_init(table);
    // The node arrays belong to the sources, so cpom_symbol_table_free must leave them alone.
    table->owns_symbols = 0;
    // Covers kinds 1 to 8. Kind 9, the varyings, has no slot in these arrays and comes from the
    // vertex and fragment pair further down.
    for (uint32_t kind = 1; kind <= 8; ++kind) {
        cpom_resource_list* list = list_of_kind(table, kind);
        set_list(list, sources->lists[kind - 1], sources->records[kind - 1], sources->record_counts[kind - 1]);
        cpom_resource_list_finish(list);
    }
    table->kind1_locations = 0;
    table->kind1_entries = 0;
    for (uint32_t i = 0; i < table->uniforms.symbol_count; ++i) {
        const cpom_type_node* node = table->uniforms.symbols[i];
        // Ends the sums at the first null or inactive uniform, so they cover the leading run of
        // active nodes; an active uniform placed behind an inactive one is not counted.
        if (node == nullptr || !is_active(node)) {
            break;
        }
        table->kind1_locations += location_count(node);
        table->kind1_entries += cpom_symbol_active_entries(node, CPOM_RESOURCE_MEMBERS);
    }
    table->uniform_blocks.instances = block_instances(&table->uniform_blocks);
    table->storage_blocks.instances = block_instances(&table->storage_blocks);
    const int rc = build_atomic_buffers(table);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    if (sources->vertex_fragment_pair != nullptr) {
        set_list(&table->varyings, *sources->vertex_fragment_pair, nullptr, 0);
        cpom_resource_list_finish(&table->varyings);
    }
    return GLES_STATUS_OK;
}

// The list owns each name as well as the arrays, so the names go first, while the array that holds
// them still exists. The final zeroing removes the dangling pointers and resets count along with
// them.
void cpom_xfb_varying_list_clear(cpom_xfb_varying_list* list)
{
    for (uint32_t i = 0; list->names != nullptr && i < list->count; ++i) {
        cpom_free(list->names[i]);
    }
    cpom_free(list->names);
    cpom_free(list->byte_offsets);
    cpom_free(list->first_location);
    cpom_free(list->last_location);
    cpom_free(list->nodes);
    memset(list, 0, sizeof(*list));
}

void cpom_symbol_table_free(cpom_symbol_table* table)
{
    // Releases only the pointer arrays, not the nodes they point to. For borrowed arrays the lists
    // keep their pointers and counts, so the table must not be queried after the sources are gone.
    if (table->owns_symbols != 0) {
        for (uint32_t kind : LIST_KINDS) {
            cpom_resource_list* list = list_of_kind(table, kind);
            cpom_free(list->symbols);
            list->symbols = nullptr;
            list->symbol_count = 0;
        }
    }
    cpom_free(table->buffers);
    table->buffers = nullptr;
    table->buffer_count = 0;
    table->max_counters = 0;
    cpom_xfb_varying_list_clear(&table->xfb);
    cpom_free(table->further);
    table->further = nullptr;
}

// Parses one subscript such as [12] and returns the position after the closing bracket, or null.
// *value is written only on success. Signs, blanks and an empty [] are refused because at least
// one digit must directly follow the bracket.
const char* cpom_parse_subscript(const char* at, uint32_t* value)
{
    if (at == nullptr || *at != '[') {
        return nullptr;
    }
    const char* p = at + 1;
    uint64_t n = 0;
    uint32_t count = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so n stays below about ten times the 32-bit range before the
        // check and cannot wrap in 64 bits.
        if (n > UINT32_MAX) {
            return nullptr;
        }
        ++p;
        ++count;
    }
    // Refuses leading zeros, so [01] fails while [0] passes, which leaves one valid spelling for
    // each index.
    if (count == 0 || *p != ']' || (count > 1 && at[1] == '0')) {
        return nullptr;
    }
    *value = static_cast<uint32_t>(n);
    return p + 1;
}

const cpom_type_node* cpom_symbols_resolve(cpom_type_node* const* nodes, uint32_t count, const char* name, int exact,
                                           int32_t* record_offset, int32_t* total_offset, int32_t* size_offset,
                                           const cpom_type_node** top)
{
    *record_offset = 0;
    *total_offset = 0;
    *size_offset = 0;
    *top = nullptr;
    if (name == nullptr) {
        return nullptr;
    }
    const cpom_type_node* members = nullptr;  // when walking a member list
    uint32_t member_count = 0;
    bool first = true;
    const char* at = name;
    for (;;) {
        const size_t length = component_length(at);
        const cpom_type_node* found = nullptr;
        int32_t passed_records = 0;
        int32_t passed_total = 0;
        const uint32_t n = first ? count : member_count;
        for (uint32_t i = 0; i < n && found == nullptr; ++i) {
            const cpom_type_node* node = first ? nodes[i] : &members[i];
            if (node == nullptr) {
                continue;
            }
            // A nonzero row_major on a block marks one with an instance name. Such blocks, and any
            // block in exact mode, are matched by their own name only.
            if (first && exact == 0 && node->kind == CPOM_KIND_BLOCK && node->row_major == 0) {
                // Members of a block without an instance name are found
                // by their own names.
                int32_t member_records = 0;
                for (uint32_t m = 0; m < node->member_count && node->members != nullptr; ++m) {
                    const cpom_type_node* member = &node->members[m];
                    if (name_is(member, at, length)) {
                        found = member;
                        break;
                    }
                    // Members that are neither active nor stored take no record, so they must not
                    // move the record index of those after them.
                    if (member->active_stages != 0 || member->stored_stages != 0) {
                        member_records += member->slots;
                    }
                }
                // *top becomes the block and not the member, so the caller can tell which block
                // the name came through.
                if (found != nullptr) {
                    *top = node;
                    *record_offset = node->index + member_records;
                    break;
                }
            }
            if (name_is(node, at, length)) {
                found = node;
                break;
            }
            // These sums are used below the first level only; a node of the list itself brings its
            // position in its index.
            passed_total += node->slots;
            if (node->active_stages != 0 || node->stored_stages != 0) {
                passed_records += node->slots;
            }
        }
        if (found == nullptr) {
            return nullptr;
        }
        if (first) {
            // *top is already set only when a member of a block without an instance name matched.
            // The record offset computed there from the block must not be replaced by the member's
            // own index.
            if (*top == nullptr) {
                *top = found;
                *record_offset = found->index;
            }
            *total_offset = 0;
            *size_offset = 0;
            first = false;
        } else {
            *record_offset += passed_records;
            *total_offset += passed_total;
        }
        at += length;
        const cpom_type_node* current = found;
        // Each subscript peels off one array level. A name may end before the last level, in which
        // case the remaining array node is the result.
        while (*at == '[') {
            if (current->kind != CPOM_KIND_ARRAY || current->element == nullptr) {
                return nullptr;
            }
            uint32_t value = 0;
            const char* after = cpom_parse_subscript(at, &value);
            // The index must lie below the declared size, so an array without a positive size
            // cannot be subscripted at all.
            if (after == nullptr || current->array_size <= 0 || value >= static_cast<uint32_t>(current->array_size)) {
                return nullptr;
            }
            // Steps to the element before the offsets are added, because the stride is the slots
            // and size of one element, not of the whole array.
            current = current->element;
            *record_offset += static_cast<int32_t>(value) * current->slots;
            *total_offset += static_cast<int32_t>(value) * current->slots;
            *size_offset += static_cast<int32_t>(value) * (current->size / 4);
            at = after;
        }
        if (*at == '\0') {
            return current;
        }
        if (*at != '.') {
            return nullptr;
        }
        const cpom_type_node* base = current;
        // A member may follow an unsubscripted array only when it is an array of blocks, whose
        // instances share their members. An array of structures needs its subscript first, since
        // otherwise the element would be undetermined.
        if (base->kind == CPOM_KIND_ARRAY) {
            base = cpom_type_base(base);
            if (base == nullptr || base->kind != CPOM_KIND_BLOCK) {
                return nullptr;
            }
        }
        if (base->kind != CPOM_KIND_STRUCT && base->kind != CPOM_KIND_BLOCK) {
            return nullptr;
        }
        members = base->members;
        member_count = base->member_count;
        ++at;
    }
}

// Looks a name up by its full path, or by the bare member name for blocks without an instance
// name. A node that is neither active nor stored counts as not found, even though it exists in the
// tree; *index is then -1.
const cpom_type_node* cpom_symbols_find(const cpom_resource_list* list, const char* name, int32_t* index)
{
    int32_t record = 0, total = 0, size = 0;
    const cpom_type_node* top = nullptr;
    const cpom_type_node* node =
        cpom_symbols_resolve(list->symbols, list->symbol_count, name, 0, &record, &total, &size, &top);
    if (node == nullptr || (node->active_stages == 0 && node->stored_stages == 0)) {
        *index = -1;
        return nullptr;
    }
    *index = record;
    return node;
}

// Differs from cpom_symbols_find only in exact mode: a member of a block without an instance name
// is not found by its bare name.
const cpom_type_node* cpom_symbols_find_exact(const cpom_resource_list* list, const char* name, int32_t* index)
{
    int32_t record = 0, total = 0, size = 0;
    const cpom_type_node* top = nullptr;
    const cpom_type_node* node =
        cpom_symbols_resolve(list->symbols, list->symbol_count, name, 1, &record, &total, &size, &top);
    if (node == nullptr || (node->active_stages == 0 && node->stored_stages == 0)) {
        *index = -1;
        return nullptr;
    }
    *index = record;
    return node;
}

// Computes the longest name the active nodes can form, without the terminator, from the sizes
// rather than by building the names. light[10] with members pos and color gives 5 + 3 + 5 + 1 =
// 14, the length of light[9].color.
uint32_t cpom_symbols_max_name_length(cpom_type_node* const* nodes, uint32_t count)
{
    uint32_t longest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const cpom_type_node* node = nodes[i];
        if (node == nullptr || !is_active(node) || node->name == nullptr ||
            strncmp(node->name, "gl_orvanta", 10) == 0) {
            continue;
        }
        uint32_t length = static_cast<uint32_t>(strnlen(node->name, CPOM_NAME_COMPARE_LIMIT));
        const cpom_type_node* level = node;
        while (level->kind == CPOM_KIND_ARRAY && level->element != nullptr) {
            // The subscript of a block array is not part of its members' names and is left out.
            // Other levels add brackets plus the digits of the largest index, or 3 for [0] when
            // the size is not positive.
            if (level->element->kind != CPOM_KIND_BLOCK) {
                length += level->array_size > 0 ? 2 + digits(static_cast<uint32_t>(level->array_size) - 1) : 3;
            }
            level = level->element;
        }
        // Structures and blocks with an instance name prefix their members, hence the 1 for the
        // dot. In the branch below, the member names replace the block's name altogether.
        if (level->kind == CPOM_KIND_STRUCT || (level->kind == CPOM_KIND_BLOCK && level->row_major != 0)) {
            uint32_t member_longest = 0;
            for (uint32_t m = 0; m < level->member_count && level->members != nullptr; ++m) {
                cpom_type_node* member = &level->members[m];
                // Treats the member as a list of one node, so its own arrays and nested members
                // are measured by the same rules.
                const uint32_t l = cpom_symbols_max_name_length(&member, 1);
                member_longest = l > member_longest ? l : member_longest;
            }
            length += member_longest + 1;
        } else if (level->kind == CPOM_KIND_BLOCK) {
            uint32_t member_longest = 0;
            for (uint32_t m = 0; m < level->member_count && level->members != nullptr; ++m) {
                cpom_type_node* member = &level->members[m];
                const uint32_t l = cpom_symbols_max_name_length(&member, 1);
                member_longest = l > member_longest ? l : member_longest;
            }
            length = member_longest;
        }
        longest = length > longest ? length : longest;
    }
    return longest;
}

uint32_t cpom_resources_max_name_length(const cpom_resource_list* list)
{
    return cpom_symbols_max_name_length(list->symbols, list->symbol_count);
}

// Finds the byte offset of an active entry, -1 past the last one. An entry spans a whole innermost
// array, so consecutive entries lie that many bytes apart: offset 16, size [2][3] and 4-byte
// elements put entry 1 at 16 + 3 * 4 = 28.
int32_t cpom_resources_element_offset(const cpom_resource_list* list, uint32_t entry)
{
    uint32_t first = 0;
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* node = list->symbols[i];
        if (node == nullptr || !is_active(node)) {
            continue;
        }
        const uint32_t entries = cpom_symbol_active_entries(node, list->kind);
        if (entry < first + entries) {
            if (node->kind != CPOM_KIND_ARRAY) {
                return static_cast<int32_t>(node->data_type);
            }
            const cpom_type_node* inner = cpom_type_innermost_array(node);
            const cpom_type_node* base = cpom_type_base(node);
            return static_cast<int32_t>((base != nullptr ? base->data_type : 0) +
                                        static_cast<uint32_t>(inner->array_size) * inner->element_size *
                                            (entry - first));
        }
        first += entries;
    }
    return -1;
}

// Numbers elements across all nodes, active or not, so an element index is not an entry index.
// Array elements take consecutive bindings: binding 4 gives 5 for the second element. Without a
// declared binding, each element reports 0. *binding is written only when 1 is returned.
int cpom_resources_element_binding(const cpom_resource_list* list, uint32_t element, int32_t* binding)
{
    uint32_t first = 0;
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* node = list->symbols[i];
        const uint32_t n = element_range(node);
        if (element < first + n) {
            *binding = node->binding == -1 ? 0 : node->binding + static_cast<int32_t>(element - first);
            return 1;
        }
        first += n;
    }
    return 0;
}

// Uses the same element numbering as cpom_resources_element_binding. *position is the element's
// place within its node and stays unwritten when null is returned.
const cpom_type_node* cpom_resources_element_symbol(const cpom_resource_list* list, uint32_t element,
                                                    uint32_t* position)
{
    uint32_t first = 0;
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* node = list->symbols[i];
        const uint32_t n = element_range(node);
        if (element < first + n) {
            *position = element - first;
            return node;
        }
        first += n;
    }
    return nullptr;
}

// Returns the level recorded for a sampler, -1 for none. The record hangs on the base type, so the
// elements of a sampler array share one level and position does not affect the result.
int32_t cpom_samplers_fixed_level(const cpom_resource_list* samplers, uint32_t element,
                                  const cpom_program_instance* instance)
{
    uint32_t position = 0;
    const cpom_type_node* node = cpom_resources_element_symbol(samplers, element, &position);
    const cpom_type_node* base = node != nullptr ? cpom_type_base(node) : nullptr;
    if (base == nullptr || base->sampler_planes == nullptr) {
        return -1;
    }
    uint32_t planes[CPOM_SAMPLER_PLANE_WORDS] = {};
    memcpy(planes, base->sampler_planes, sizeof(planes));
    // The last word selects the kind; word 0 then holds the constant level, or word 1 the
    // relocation id of the uniform.
    switch (planes[CPOM_SAMPLER_PLANE_WORDS - 1]) {
    case SAMPLER_LEVEL_CONSTANT:
        return static_cast<int32_t>(planes[0]);
    case SAMPLER_LEVEL_UNIFORM:
        return cpom_uniform_read_level(instance, planes[1]);
    default:
        return -1;
    }
}

// Reads the present value of a level uniform from the instance's fragment storage. The id is
// matched against the variant's relocations, whose buffer and offset say where the value lies. The
// result therefore follows later writes to that storage. It is -1 if any link in that chain is
// absent or no relocation has the id.
int32_t cpom_uniform_read_level(const cpom_program_instance* instance, uint32_t id)
{
    const cpom_stage_executable* executable =
        instance != nullptr ? instance->program->executables[CPOM_STAGE_FRAGMENT] : nullptr;
    const cpom_variant_entry* entry = executable != nullptr ? cpom_executables_find(executable, 0) : nullptr;
    const cpom_stage_record* record = instance != nullptr ? instance->stages[CPOM_STAGE_FRAGMENT] : nullptr;
    if (entry == nullptr || entry->variant == nullptr || record == nullptr || record->storage == nullptr ||
        id == NO_RELOCATION_ID) {
        return -1;
    }
    const cpom_stage_variant* variant = entry->variant;
    for (uint32_t i = 0; i < variant->relocation_count && variant->relocations != nullptr; ++i) {
        const cpom_relocation& relocation = variant->relocations[i];
        if (relocation.destination != id) {
            continue;
        }
        const cpom_uniform_storage* storage = record->storage;
        if (relocation.buffer >= storage->block_count || storage->memory == nullptr) {
            return -1;
        }
        // Added in 64 bits so that two large 32-bit offsets cannot wrap and pass the bounds check
        // below.
        const uint64_t at = uint64_t(storage->blocks[relocation.buffer].offset) + relocation.offset;
        if (at + sizeof(float) > storage->total_size) {
            return -1;
        }
        float value = 0;
        // Copies the bytes because the offset is not known to be aligned for a float.
        memcpy(&value, storage->memory + at, sizeof(value));
        // Converted as the GPU's core converts to unsigned, saturating: a
        // value below 0 (or not a number) is level 0, and one past the i32
        // range is no level this query can name.
        if (!(value >= 0.0f)) {
            return 0;
        }
        // The range is tested before the cast, as converting a float beyond the integer's range is
        // undefined in C++. A level of 2.7 gives 2, and 3e9 gives -1.
        return value < 2147483648.0f ? static_cast<int32_t>(static_cast<uint32_t>(value)) : -1;
    }
    return -1;
}

// The index is the buffer number given by build_atomic_buffers, in order of first appearance, and
// not the binding.
int32_t cpom_atomic_buffers_binding(const cpom_symbol_table* table, uint32_t index)
{
    return index < table->buffer_count ? table->buffers[index].binding : -1;
}

int32_t cpom_atomic_buffers_counter_count(const cpom_symbol_table* table, uint32_t index)
{
    return index < table->buffer_count ? static_cast<int32_t>(table->buffers[index].counters) : -1;
}

// Reports 0 for an unknown index, where the binding and counter-count queries report -1.
uint32_t cpom_atomic_buffers_data_size(const cpom_symbol_table* table, uint32_t index)
{
    return index < table->buffer_count ? table->buffers[index].data_size : 0;
}

// The inverse of cpom_atomic_buffers_binding. It has to search, because the buffers are not sorted
// by binding.
int32_t cpom_atomic_buffers_index_of_binding(const cpom_symbol_table* table, int32_t binding)
{
    for (uint32_t i = 0; i < table->buffer_count; ++i) {
        if (table->buffers[i].binding == binding) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// For these lists slot_total holds the number of a block's first instance, and a negative value
// means the block has none. An array covers consecutive numbers: slot_total 2 with size 3 answers
// for blocks 2, 3 and 4, which all return the same node.
const cpom_type_node* cpom_blocks_symbol(const cpom_resource_list* list, uint32_t block)
{
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* node = list->symbols[i];
        if (node->slot_total < 0) {
            continue;
        }
        const uint32_t start = static_cast<uint32_t>(node->slot_total);
        if (block >= start && block < start + array_product(node)) {
            return node;
        }
    }
    return nullptr;
}

// On a block node element_size carries the member count; the kind check matters because on arrays
// the same field is a byte stride.
uint32_t cpom_blocks_member_count(const cpom_resource_list* list, uint32_t block)
{
    const cpom_type_node* node = cpom_blocks_symbol(list, block);
    const cpom_type_node* base = node != nullptr ? cpom_type_base(node) : nullptr;
    return base != nullptr && base->kind == CPOM_KIND_BLOCK ? base->element_size : 0;
}

// The size is the same for each instance of a block array, since it is read from the base type.
int32_t cpom_blocks_data_size(const cpom_resource_list* list, uint32_t block)
{
    const cpom_type_node* node = cpom_blocks_symbol(list, block);
    const cpom_type_node* base = node != nullptr ? cpom_type_base(node) : nullptr;
    return base != nullptr && base->kind == CPOM_KIND_BLOCK ? static_cast<int32_t>(base->block_word) : -1;
}

const cpom_type_node* cpom_blocks_symbol_at(const cpom_resource_list* list, uint32_t block)
{
    return cpom_blocks_symbol(list, block);
}

// Tests stored_stages, so it tells which stages reference the block, not where it is active. The
// bound on stage keeps the shift within the mask's range.
uint32_t cpom_blocks_referenced_by_stage(const cpom_resource_list* list, uint32_t block, cpom_stage stage)
{
    const cpom_type_node* node = cpom_blocks_symbol(list, block);
    return node != nullptr && stage < 16 && (node->stored_stages & (1u << stage)) != 0 ? 1 : 0;
}

uint32_t cpom_blocks_is_referenced(const cpom_resource_list* list, uint32_t block)
{
    const cpom_type_node* node = cpom_blocks_symbol(list, block);
    return node != nullptr && node->stored_stages != 0 ? 1 : 0;
}

// Counts a block array once, as its instances share their members. Passing the list's kind applies
// the storage-block rule, so the outermost array level of a direct member counts once.
uint32_t cpom_blocks_max_members(const cpom_resource_list* list)
{
    uint32_t most = 0;
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* base = list->symbols[i] != nullptr ? cpom_type_base(list->symbols[i]) : nullptr;
        if (base == nullptr || base->kind != CPOM_KIND_BLOCK) {
            continue;
        }
        uint32_t sum = 0;
        for (uint32_t m = 0; m < base->member_count; ++m) {
            sum += cpom_symbol_active_entries(&base->members[m], list->kind);
        }
        most = sum > most ? sum : most;
    }
    return most;
}

// referenced_by is the union of the active_stages of the buffer's counters, unlike the block
// query, which reads stored_stages.
uint32_t cpom_atomic_buffers_referenced_by_stage(const cpom_symbol_table* table, uint32_t index, cpom_stage stage)
{
    return index < table->buffer_count && stage < 32 && (table->buffers[index].referenced_by & (1u << stage)) != 0
               ? 1
               : 0;
}

uint32_t cpom_atomic_buffers_max_counters(const cpom_symbol_table* table)
{
    return table->max_counters;
}

// Writes the entry indices of the counters in one buffer. out needs room for the buffer's counter
// count, which the build took from the same entry counts. For active counters with bindings 0, 1,
// 0 and one entry each, the buffer of binding 0 yields 0 and 2.
uint32_t cpom_atomic_buffers_members(const cpom_symbol_table* table, uint32_t index, int32_t* out)
{
    if (index >= table->buffer_count) {
        return 0;
    }
    const int32_t binding = table->buffers[index].binding;
    const cpom_resource_list& counters = table->counters;
    uint32_t first = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < counters.symbol_count; ++i) {
        const cpom_type_node* node = counters.symbols[i];
        if (node == nullptr || !is_active(node)) {
            continue;
        }
        const uint32_t entries = cpom_symbol_active_entries(node, counters.kind);
        // Maps a missing binding to 0 exactly as the build does, so the count written agrees with
        // the buffer's counters.
        if ((node->binding < 0 ? 0 : node->binding) == binding) {
            for (uint32_t k = 0; k < entries; ++k) {
                out[written++] = static_cast<int32_t>(first + k);
            }
        }
        // Advances past counters of other buffers too, since the indices belong to the whole list.
        first += entries;
    }
    return written;
}

// A list without records, such as the varyings, uses the record index itself as the location, with
// no range check. With records, an index past the end gives -1.
int32_t cpom_resources_record_location(const cpom_resource_list* list, uint32_t record)
{
    if (list->records == nullptr) {
        return static_cast<int32_t>(record);
    }
    return record < list->record_count ? list->records[record].location : -1;
}

// Lengths exclude the terminator. Null names count as length 0, and so does an empty list.
uint32_t cpom_name_list_max_length(const char* const* names, uint32_t count)
{
    uint32_t longest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = names[i] != nullptr ? static_cast<uint32_t>(strlen(names[i])) : 0;
        longest = length > longest ? length : longest;
    }
    return longest;
}
