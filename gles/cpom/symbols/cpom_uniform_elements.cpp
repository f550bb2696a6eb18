// Per-stage uniform elements of the default-block uniforms and their links
// from the uniform records.  Stores of uniform values go through these
// links, so a record without them keeps its value on the CPU alone.
#include "gles/cpom/symbols/cpom_uniform_elements.h"

#include "gles/cpom/install/cpom_install.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_types.h"

namespace {

// A storage word of 0x20000010 splits into block 2 and byte offset 0x10.
constexpr uint32_t BLOCK_SHIFT = 28;
constexpr uint32_t OFFSET_MASK = 0x0FFFFFFF;
constexpr uint32_t LAST_SLOT = CPOM_STAGE_SLOT_COUNT - 1;
// The vertex binary that serves the first auxiliary slot when its source
// word asks for the vertex stage.
constexpr uint32_t AUX_VERTEX_SOURCE = 1;
constexpr uint32_t AUX_VERTEX_VARIANT = 0x80000;
// The tessellation-evaluation record serves the second when its word asks
// for that stage.
constexpr uint32_t AUX_TESS_EVAL_SOURCE = 3;

// Relies on the basic kinds being neighbours in the enum. A kind inserted between them would pass
// as a value here but count as 0 in element_count, and the walks would lose step with the counts.
bool is_value(const cpom_type_node* node)
{
    return node->kind >= CPOM_KIND_FLOAT && node->kind <= CPOM_KIND_BOOL;
}

// The builder and the linker both pass false for active_only. They must agree, because elements
// are matched to records by their order alone.
bool in_stage(const cpom_type_node* node, uint32_t stage, bool active_only)
{
    const uint32_t mask = active_only ? node->active_stages : (node->active_stages | node->stored_stages);
    return (mask & (1u << stage)) != 0;
}

// A zero or negative size, as of an array without a known length, counts as no elements.
uint32_t array_length(const cpom_type_node* node)
{
    return node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 0;
}

// Counted without wrapping: the lengths come from stage binaries.
uint64_t element_count(const cpom_type_node* node)
{
    // Must give the same number that add_elements writes and link_walk consumes: one per basic
    // value or matrix. A struct of a vec4 and a mat4[3] counts 1 + 3 = 4.
    switch (node->kind) {
    case CPOM_KIND_FLOAT:
    case CPOM_KIND_INT:
    case CPOM_KIND_UINT:
    case CPOM_KIND_BOOL:
    case CPOM_KIND_MATRIX:
        return 1;
    case CPOM_KIND_STRUCT: {
        uint64_t total = 0;
        // Stops adding once the total is past the bound, since the caller refuses such a count
        // anyway.
        for (uint32_t i = 0; i < node->member_count && total <= CPOM_MAX_RECORD_SLOTS; ++i) {
            total += element_count(&node->members[i]);
        }
        return total;
    }
    case CPOM_KIND_ARRAY: {
        if (node->element == nullptr) {
            return 0;
        }
        const uint64_t each = element_count(node->element);
        // An element already past the bound is handed up unmultiplied. Otherwise both factors are
        // small enough for their 64-bit product not to wrap.
        return each > CPOM_MAX_RECORD_SLOTS ? each : array_length(node) * each;
    }
    default:
        return 0;
    }
}

// The lowest slot in which the node is active or stored, or CPOM_STAGE_SLOT_COUNT when it is in
// none.
uint32_t first_stage_of(const cpom_type_node* node)
{
    const uint32_t mask = static_cast<uint32_t>(node->active_stages | node->stored_stages);
    for (uint32_t stage = 0; stage <= LAST_SLOT; ++stage) {
        if ((mask & (1u << stage)) != 0) {
            return stage;
        }
    }
    return CPOM_STAGE_SLOT_COUNT;
}

// The common part of a stage slot's record (null for the auxiliary slots).
const cmpbe_chunk_CMMN* stage_common(const cpom_link_check* parsed, uint32_t slot)
{
    return cpom_stage_common(parsed->chunks, cpom_stage_at(slot));
}

// Write cursor over one stage's element array. The array is allocated at full size beforehand,
// next never passes count, and block is set anew for each symbol.
struct element_fill {
    const cpom_link_work* work;
    cpom_uniform_element* elements;
    uint32_t count;
    uint32_t next;
    cpom_stage_slot slot;
    uint32_t block;
};

void put(element_fill& f, const cpom_uniform_element& element)
{
    // The array was sized by cpom_stage_list_count, which selects symbols with another test than
    // the builder does. This bound keeps the writes inside the array whatever the two select.
    if (f.next >= f.count) {
        return;
    }
    cpom_uniform_element& e = f.elements[f.next++];
    e = element;
    // The check reads the element's node, size and source_offset, so it has to follow the copy.
    e.used = static_cast<uint8_t>(cpom_uniform_element_folded(f.work, f.slot, &e));
}

// Walks a type depth first and adds one element per value or matrix. base gathers the position in
// the stage's storage and source the position in the application's data; they grow separately,
// since the symbol's own storage word goes into base only. remaining is passed on to direct array
// elements and is 0 for struct members.
void add_elements(element_fill& f, const cpom_type_node* node, uint32_t base, uint32_t remaining, uint32_t source)
{
    if (f.next >= f.count) {
        return;  // the table is full: the rest of the walk would add nothing
    }
    // A node without a storage word of its own (an array's element) lies
    // where its parent places it.
    if (node->offset_word != -1) {
        base += static_cast<uint32_t>(node->offset_word);
    }
    if (is_value(node)) {
        cpom_uniform_element e = {};
        e.format = cpom_uniform_element_format(node);
        e.remaining = remaining;
        // data_type acts as the power of two of the component size: 3 components with a data_type
        // of 2 take 3 << 2 = 12 bytes.
        e.size = node->vector_size << node->data_type;
        e.block = f.block;
        // Drops the block number, which the symbol's storage word brought into the sum.
        e.offset = base & OFFSET_MASK;
        e.source_offset = source;
        e.node = node;
        e.first_stage = first_stage_of(node);
        put(f, e);
        return;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX: {
        const uint32_t columns = cpom_matrix_columns(node);
        const uint32_t rows = node->rows > 0 ? static_cast<uint32_t>(node->rows) : 0;
        // A vector is a row in a row-major matrix and a column otherwise, so length and count swap
        // roles with the layout.
        const uint32_t length = node->row_major != 0 ? columns : rows;
        const uint32_t vectors = node->row_major != 0 ? rows : columns;
        const uint32_t packed = length << node->element_size;
        const uint32_t stride = cpom_matrix_row_stride(node);
        cpom_uniform_element e = {};
        e.format = cpom_uniform_element_format(node);
        e.remaining = remaining;
        // The last vector has no padding after it. Four columns of three rows with an element_size
        // of 2 and a stride of 16 give packed = 12 and a size of 12 + 16 * 3 = 60. The test for
        // zero vectors keeps vectors - 1 from wrapping.
        e.size = packed + (vectors > 0 ? stride * (vectors - 1) : 0);
        e.block = base >> BLOCK_SHIFT;
        e.offset = base & OFFSET_MASK;
        e.source_offset = source;
        e.node = node;
        e.first_stage = first_stage_of(node);
        // Set when there are gaps between the vectors; link_record then withdraws the record's
        // storage view.
        e.strided = stride != packed ? 1 : 0;
        put(f, e);
        return;
    }
    case CPOM_KIND_STRUCT:
        for (uint32_t i = 0; i < node->member_count; ++i) {
            const cpom_type_node* member = &node->members[i];
            // The storage side passes base unchanged because the call adds the member's offset
            // word itself; the source side has to add it here.
            add_elements(f, member, base, 0, source + static_cast<uint32_t>(member->offset_word));
        }
        return;
    case CPOM_KIND_ARRAY: {
        const uint32_t n = array_length(node);
        const uint32_t stride = node->element_size;
        for (uint32_t j = 0; node->element != nullptr && j < n; ++j) {
            // In an array of 4 the elements get remaining values of 4, 3, 2 and 1. In nested
            // arrays the innermost one decides.
            add_elements(f, node->element, base + j * stride, n - j, source + j * stride);
        }
        return;
    }
    default:
        return;
    }
}

// Finds the linked program's node for a stage's symbol, or null when there is no program list or
// no match.
const cpom_type_node* program_node(const cpom_symbol_list* program, const cpom_type_node* node)
{
    const int64_t at = program != nullptr ? cpom_symbol_list_find_match(program, node, 0) : -1;
    return at >= 0 ? program->entries[at].node : nullptr;
}

// Read cursor over one stage's elements. next runs on across all the symbols of the stage, so no
// symbol may be skipped here that the builder added.
struct record_link {
    cpom_uniform* records;
    uint32_t record_count;
    cpom_uniform_element* elements;
    uint32_t element_count;
    uint32_t next;
    cpom_stage_slot slot;
};

void link_record(record_link& l, uint32_t record, cpom_uniform_element* element)
{
    if (record >= l.record_count) {
        return;
    }
    cpom_uniform* r = &l.records[record];
    // Has to be read before the entry is stored, as storing sets a mask bit.
    const bool first = r->stage_mask == 0 && r->extra_mask == 0;
    cpom_uniform_set_stage_entry(r, l.slot, element);
    // The storage view writes values as one piece: only a record that no
    // stage lays out in strided chunks may offer one.
    if (first) {
        // The first stage decides the flag and later ones can only clear it: packed in the vertex
        // stage gives 1, strided in the fragment stage then gives 0, and a further packed stage
        // leaves it at 0.
        r->storage_flag = element->strided != 0 ? 0 : 1;
    } else if (element->strided != 0) {
        r->storage_flag = 0;
    }
}

// Walks a symbol's type in the order its elements were added; owner_known
// is false when the symbol has no record, so its elements are passed over.
void link_walk(record_link& l, const cpom_type_node* node, uint32_t record, bool owner_known)
{
    if (l.next >= l.element_count) {
        return;
    }
    if (is_value(node) || node->kind == CPOM_KIND_MATRIX) {
        if (l.next < l.element_count) {
            cpom_uniform_element* element = &l.elements[l.next++];
            if (owner_known) {
                link_record(l, record, element);
            }
        }
        return;
    }
    if (node->kind == CPOM_KIND_STRUCT) {
        uint32_t at = record;
        for (uint32_t i = 0; i < node->member_count; ++i) {
            link_walk(l, &node->members[i], at, owner_known);
            // Each member takes as many records as it has slots. From record 5, members of 1 and 3
            // slots start at 5 and 6, and the next one at 9. A member without slots moves nothing.
            at += node->members[i].slots > 0 ? static_cast<uint32_t>(node->members[i].slots) : 0;
        }
        return;
    }
    if (node->kind == CPOM_KIND_ARRAY && node->element != nullptr) {
        // Array elements lie step records apart: with record 10 and 2 slots per element, the third
        // element starts at 14.
        const uint32_t step = node->element->slots > 0 ? static_cast<uint32_t>(node->element->slots) : 0;
        for (uint32_t j = 0; j < array_length(node); ++j) {
            link_walk(l, node->element, record + j * step, owner_known);
        }
    }
}

}  // namespace

// The result points into the parsed chunks and lives only as long as they do. The count is cleared
// first, so each null return goes with a count of 0.
const cmpbe_chunk_EBIN* cpom_stage_binaries(const cpom_link_check* parsed, cpom_stage_slot slot,
                                            const uint32_t* sources, uint32_t* count)
{
    *count = 0;
    const cmpbe_chunk_CMMN* common = nullptr;
    if (cpom_slot_stage(slot) != CPOM_STAGE_COUNT) {
        common = cpom_stage_common(parsed->chunks, cpom_slot_stage(slot));
    } else if (slot >= CPOM_STAGE_SLOT_COUNT) {
        return nullptr;
    } else if (slot == CPOM_STAGE_SLOT_AUX6 && sources != nullptr && sources[0] == AUX_VERTEX_SOURCE) {
        // Without the binning variant the slot has nothing: a count of one
        // over no binary would send every caller past the end.
        const cmpbe_chunk_CMMN* vertex = stage_common(parsed, CPOM_STAGE_VERTEX);
        for (uint32_t i = 0; vertex != nullptr && vertex->ebins != nullptr && i < vertex->ebin_count; ++i) {
            if ((vertex->ebins[i].variant & AUX_VERTEX_VARIANT) != 0) {
                *count = 1;
                return &vertex->ebins[i];
            }
        }
        return nullptr;
    } else if (slot == CPOM_STAGE_SLOT_AUX7 && sources != nullptr && sources[1] == AUX_TESS_EVAL_SOURCE) {
        common = cpom_tess_eval_aux_common(parsed);
    } else {
        // Also taken when sources is null or its word names another stage.
        common = cpom_geometry_aux_common(parsed, slot);
    }
    if (common == nullptr || common->ebins == nullptr) {
        return nullptr;
    }
    *count = common->ebin_count;
    return common->ebins;
}

// Gives 0 for a null list or any other count mode. Only plain symbols are counted, and the sum
// stops growing soon after it passes the record bound.
uint32_t cpom_stage_list_count(const cpom_symbol_list* list, uint32_t stage, uint32_t count_mode, int active_only)
{
    if (list == nullptr || count_mode != CPOM_COUNT_UNIFORM_ELEMENTS) {
        return 0;
    }
    uint64_t total = 0;
    for (uint64_t i = 0; i < list->next && total <= CPOM_MAX_RECORD_SLOTS; ++i) {
        const cpom_type_node* node = list->entries[i].node;
        if (node != nullptr && cpom_type_is_plain(node) != 0 && in_stage(node, stage, active_only != 0)) {
            total += element_count(node);
        }
    }
    // Past the record bound the count keeps one more than the bound, which
    // the builder refuses.
    return total > CPOM_MAX_RECORD_SLOTS ? static_cast<uint32_t>(CPOM_MAX_RECORD_SLOTS + 1) : static_cast<uint32_t>(total);
}

int cpom_uniform_element_folded(const cpom_link_work* work, cpom_stage_slot slot, const cpom_uniform_element* element)
{
    // Without a link in progress, a node or any bytes there is nothing to compare. The size test
    // also keeps the last byte below from falling before the first.
    if (work == nullptr || element->node == nullptr || element->size == 0) {
        return 0;
    }
    // Both ranges are held as first and last byte in 64 bits, so that an offset near the 32-bit
    // limit does not wrap.
    const uint64_t first = element->source_offset;
    const uint64_t last = first + element->size - 1;
    uint32_t count = 0;
    const cmpbe_chunk_EBIN* binaries = cpom_stage_binaries(&work->check, slot, work->aux_params, &count);
    for (uint32_t b = 0; b < count; ++b) {
        const cmpbe_chunk_EBIN& binary = binaries[b];
        const cpom_chunk_relocation* relocations = binary.gles_relocs;
        for (uint32_t r = 0; relocations != nullptr && r < binary.reloc_count; ++r) {
            const cpom_chunk_relocation& reloc = relocations[r];
            // A relocation belongs to the element only if it names the same symbol. An empty one
            // copies nothing and would give a last byte before its first.
            if (reloc.symbol_index != element->node->list_index || reloc.length == 0) {
                continue;
            }
            const uint64_t from = reloc.source_offset;
            const uint64_t to = from + reloc.length - 1;
            // Two closed ranges overlap when each starts no later than the other ends. Element
            // bytes 16 to 27 and copied bytes 24 to 39 meet, since 24 <= 27 and 16 <= 39.
            if (from <= last && first <= to) {
                return 1;
            }
        }
    }
    return 0;
}

// Works in two passes per stage: count, allocate once, then fill. On an error the lists already
// built stay in the caller's arrays with matching counts.
int cpom_uniform_elements_build(cctx_context* /*context*/, cpom_symbol_iter* iter, cpom_uniform_element** lists,
                                uint32_t* counts)
{
    while (cpom_symbol_iter_valid(iter) != 0) {
        int32_t slot = -1;
        cpom_symbol_list* list = cpom_symbol_iter_next(iter, &slot);
        if (slot < 0 || static_cast<uint32_t>(slot) > LAST_SLOT) {
            return GLES_STATUS_OK;
        }
        const uint32_t stage = static_cast<uint32_t>(slot);
        // Frees what an earlier build left. Pointer and count are cleared together, so that a
        // stage without elements, or a failure below, leaves no stale pair.
        cpom_free(lists[stage]);
        lists[stage] = nullptr;
        counts[stage] = 0;
        const uint32_t count = cpom_stage_list_count(list, stage, CPOM_COUNT_UNIFORM_ELEMENTS, 0);
        if (count == 0) {
            continue;
        }
        if (count > CPOM_MAX_RECORD_SLOTS) {
            return GLES_STATUS_FAILED;
        }
        auto* elements = static_cast<cpom_uniform_element*>(cpom_calloc(count, sizeof(cpom_uniform_element)));
        if (elements == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // Handed over before the filling, so the caller owns the array from here on.
        lists[stage] = elements;
        counts[stage] = count;
        element_fill f = {iter->work, elements, count, 0, cpom_stage_slot_at(stage), 0};
        for (uint64_t i = 0; i < list->next; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            if (node == nullptr || cpom_symbol_iter_accepts(iter, &list->entries[i]) == 0 ||
                !in_stage(node, stage, false)) {
                continue;
            }
            // Taken from the symbol's own storage word; every plain value below it inherits this
            // block.
            f.block = static_cast<uint32_t>(node->offset_word) >> BLOCK_SHIFT;
            // The base starts at 0 because add_elements adds the symbol's offset word. The source
            // offset counts from the start of the symbol's value.
            add_elements(f, node, 0, 0, 0);
        }
    }
    return GLES_STATUS_OK;
}

// Builds all stages' elements first and then walks the same symbols again to link them. Elements
// carry no record number, so both walks must accept the same symbols in the same order.
int cpom_default_uniform_entries_link(cctx_context* context, cpom_link_work* work, cpom_record_arrays* arrays)
{
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, CPOM_KIND_DEFAULT_UNIFORMS, work->stage_mask);
    int rc = cpom_uniform_elements_build(context, &iter, arrays->elements, arrays->element_counts);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    const cpom_symbol_list* program = cpom_link_program_list(work, CPOM_KIND_DEFAULT_UNIFORMS);
    // The build ran the iterator to its end.
    cpom_symbol_iter_rewind(&iter);
    while (cpom_symbol_iter_valid(&iter) != 0) {
        int32_t slot = -1;
        cpom_symbol_list* list = cpom_symbol_iter_next(&iter, &slot);
        if (slot < 0 || static_cast<uint32_t>(slot) > LAST_SLOT) {
            break;
        }
        const uint32_t stage = static_cast<uint32_t>(slot);
        // The cursor starts over at element 0 for each stage, while the records are shared by all
        // stages.
        record_link l = {arrays->records[CPOM_RECORDS_DEFAULT], arrays->counts[CPOM_RECORDS_DEFAULT],
                         arrays->elements[stage], arrays->element_counts[stage], 0, cpom_stage_slot_at(stage)};
        for (uint64_t i = 0; l.elements != nullptr && i < list->next; ++i) {
            const cpom_type_node* node = list->entries[i].node;
            if (node == nullptr || cpom_symbol_iter_accepts(&iter, &list->entries[i]) == 0 ||
                !in_stage(node, stage, false)) {
                continue;
            }
            const cpom_type_node* owner = program_node(program, node);
            // A negative index means that the program's symbol has no record. Its elements are
            // still walked, so that the next symbol finds its own.
            const bool known = owner != nullptr && owner->index >= 0;
            link_walk(l, node, known ? static_cast<uint32_t>(owner->index) : 0, known);
        }
    }
    return GLES_STATUS_OK;
}
