/*
 * Answers questions about trees of type nodes and edits those trees while a program is linked.
 * Most queries walk through array levels to the base node or recurse, multiplying by array lengths
 * and summing over members. The link-time functions merge one stage's view of a symbol into
 * another's, using per-stage bit masks and per-stage offset words that the output totals and
 * binding lookups later test by stage number. A two-pass arena serves the builders: sizes are
 * counted first, one block is allocated, and the same sizes are then taken from it. Except for
 * that block, the functions here work on nodes, lists and buffers that the caller supplies.
 */
#include "gles/cpom/symbols/cpom_types.h"

#include <string.h>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_uniform.h"

namespace {

// The range test relies on the scalar and vector kinds being numbered without a gap from float to
// bool. A kind numbered between them would be treated as basic by every query below.
bool is_basic(uint32_t kind)
{
    return kind >= CPOM_KIND_FLOAT && kind <= CPOM_KIND_BOOL;
}

bool is_aggregate(uint32_t kind)
{
    return kind == CPOM_KIND_STRUCT || kind == CPOM_KIND_BLOCK;
}

// Sums f over the members of a structure or block.
template <typename F>
uint32_t sum_members(const cpom_type_node* node, F f)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < node->member_count; ++i) {
        total += f(&node->members[i]);
    }
    return total;
}

// Unsized arrays, and any negative length, count as 0, so a product that passes through such a
// level becomes 0.
uint32_t array_count(const cpom_type_node* node)
{
    return node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 0;
}

}  // namespace

// Accepts null and returns null when a chain of arrays ends without an element. Callers that can
// meet such a chain test the result.
const cpom_type_node* cpom_type_base(const cpom_type_node* node)
{
    while (node != nullptr && node->kind == CPOM_KIND_ARRAY) {
        node = node->element;
    }
    return node;
}

// Multiplies the lengths of all array levels, so a float[3][4] gives its float node and 12. A node
// that is no array gives itself and 1, and one unsized level makes the count 0.
const cpom_type_node* cpom_type_base_and_count(const cpom_type_node* node, uint32_t* count)
{
    *count = 1;
    while (node != nullptr && node->kind == CPOM_KIND_ARRAY) {
        *count *= array_count(node);
        node = node->element;
    }
    return node;
}

// Slot arithmetic is done in 64 bits by the caller and narrowed here. Negative sums become 0 and
// sums past INT32_MAX stay at INT32_MAX instead of wrapping to a negative slot count.
int32_t cpom_slots_saturated(int64_t slots)
{
    return slots > INT32_MAX ? INT32_MAX : slots < 0 ? 0 : static_cast<int32_t>(slots);
}

namespace {

// The test compares against the remaining room before adding, because the sum itself would already
// have wrapped.
uint64_t saturated_add(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t saturated_mul(uint64_t a, uint64_t b)
{
    // The check for zero comes first because b is the divisor in the overflow test.
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Counts the elements a node expands to, saturating at UINT64_MAX. Two copies of a structure
// holding a float and a float[3] give 2 * (1 + 3) = 8. Kinds other than arrays and structures
// count as one element, and so do matrices and blocks.
uint64_t element_extent(const cpom_type_node* node)
{
    if (node == nullptr) {
        return 0;
    }
    switch (node->kind) {
    case CPOM_KIND_ARRAY: {
        const uint64_t length = node->array_size > 0 ? static_cast<uint64_t>(node->array_size) : 0;
        const uint64_t each = element_extent(node->element);
        // An element with extent 0, such as an empty structure or a missing element node, is
        // counted as 1, so the array still spans its own length.
        return saturated_mul(length, each > 0 ? each : 1);
    }
    case CPOM_KIND_STRUCT: {
        uint64_t total = 0;
        for (uint32_t i = 0; node->members != nullptr && i < node->member_count; ++i) {
            total = saturated_add(total, element_extent(&node->members[i]));
        }
        return total;
    }
    default:
        return 1;
    }
}

}  // namespace

// Takes the larger of the stored slot count and the expanded element count. A matrix expands to 1
// element, so its slots decide when there are more, while an array of 8 with slots 0 still gets 8.
uint64_t cpom_type_record_extent(const cpom_type_node* node)
{
    const uint64_t slots = node->slots > 0 ? static_cast<uint64_t>(node->slots) : 0;
    const uint64_t elements = element_extent(node);
    return slots > elements ? slots : elements;
}

// For a float[2][3][4] this returns the level of length 4, the last array node before the base. A
// node that is not an array comes back unchanged.
const cpom_type_node* cpom_type_innermost_array(const cpom_type_node* node)
{
    while (node != nullptr && node->kind == CPOM_KIND_ARRAY && node->element != nullptr &&
           node->element->kind == CPOM_KIND_ARRAY) {
        node = node->element;
    }
    return node;
}

// Looks through array levels, so an array of blocks answers 1 as well.
int cpom_type_is_block(const cpom_type_node* node)
{
    const cpom_type_node* base = cpom_type_base(node);
    return base != nullptr && base->kind == CPOM_KIND_BLOCK ? 1 : 0;
}

// Only an array answers 1; a single counter answers 0. The node must not be null, although the
// base lookup would accept that.
int cpom_type_is_counter_array(const cpom_type_node* node)
{
    const cpom_type_node* base = cpom_type_base(node);
    return node->kind == CPOM_KIND_ARRAY && base != nullptr && base->kind == CPOM_KIND_COUNTER ? 1 : 0;
}

int cpom_type_has_extra_list(const cpom_type_node* node)
{
    return node->extra_list != nullptr ? 1 : 0;
}

uint32_t cpom_type_code_of(const cpom_type_node* node)
{
    return node->type_code;
}

void cpom_type_info_get_dims(const cpom_type_node* node, uint32_t* vector_size, int32_t* array_size)
{
    *vector_size = node->vector_size;
    *array_size = node->kind == CPOM_KIND_STRUCT || node->kind == CPOM_KIND_BLOCK ? 0 : node->array_size;
}

// Basic nodes and matrices keep the qualifier in different fields, so the base kind selects which
// one is read. Other base kinds have none and give 0.
uint32_t cpom_type_base_qualifier(const cpom_type_node* node)
{
    const cpom_type_node* base = cpom_type_base(node);
    if (base == nullptr) {
        return 0;
    }
    if (is_basic(base->kind)) {
        return base->qualifier;
    }
    return base->kind == CPOM_KIND_MATRIX ? base->matrix_qualifier : 0;
}

// Each array level on the way down must have an active stage as well as the base, so one inactive
// level is enough for 0. A base that is a structure or block gives 0, and so does a chain that
// ends in null.
int cpom_type_is_active_plain(const cpom_type_node* node)
{
    for (; node != nullptr; node = node->element) {
        if (node->active_stages == 0) {
            return 0;
        }
        if (node->kind != CPOM_KIND_ARRAY) {
            return is_aggregate(node->kind) ? 0 : 1;
        }
    }
    return 0;
}

// Inactive samplers do not count, while leaves of other kinds count whether active or not. A
// structure with an inactive sampler, a float and an int[3] gives 0 + 1 + 3 = 4.
uint32_t cpom_type_leaf_count(const cpom_type_node* node)
{
    switch (node->kind) {
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK:
        return sum_members(node, cpom_type_leaf_count);
    case CPOM_KIND_ARRAY:
        return array_count(node) * cpom_type_leaf_count(node->element);
    case CPOM_KIND_SAMPLER:
        return node->active_stages != 0 ? 1 : 0;
    default:
        return 1;
    }
}

uint32_t cpom_type_byte_size(const cpom_type_node* node)
{
    uint32_t count = 0;
    const cpom_type_node* base = cpom_type_base_and_count(node, &count);
    if (base == nullptr) {
        return 0;
    }
    // The size of a block is the sum of its members, and the array count is left out: an array of
    // blocks gives the size of one block.
    if (base->kind == CPOM_KIND_BLOCK) {
        return sum_members(base, cpom_type_byte_size);
    }
    if (is_basic(base->kind) || base->kind == CPOM_KIND_STRUCT || base->kind == CPOM_KIND_MATRIX) {
        // For these kinds the node's own size covers one element, so a structure is not summed
        // member by member. With size 16 and a [2][3] array the result is 96.
        return static_cast<uint32_t>(base->size) * count;
    }
    return 0;
}

// Samplers, counters and other kinds without components give 0. A matrix of 3 columns and 4 rows
// gives 12, and an array of two of them 24.
uint32_t cpom_type_component_count(const cpom_type_node* node)
{
    if (is_basic(node->kind)) {
        return node->vector_size;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX:
        return cpom_matrix_columns(node) * static_cast<uint32_t>(node->rows);
    case CPOM_KIND_ARRAY:
        return array_count(node) * cpom_type_component_count(node->element);
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK:
        return sum_members(node, cpom_type_component_count);
    default:
        return 0;
    }
}

// A vector takes one location whatever its width, and a matrix takes one for each column, so an
// array of two 3-column matrices gives 6. This is why the result differs from
// cpom_type_component_count.
uint32_t cpom_type_location_count(const cpom_type_node* node)
{
    if (is_basic(node->kind)) {
        return 1;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX:
        return cpom_matrix_columns(node);
    case CPOM_KIND_ARRAY:
        return array_count(node) * cpom_type_location_count(node->element);
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK:
        return sum_members(node, cpom_type_location_count);
    default:
        return 0;
    }
}

// Size without padding. data_type serves as a shift, so a 3-component vector with data_type 2
// gives 3 << 2 = 12. Structures and blocks give 0; callers have to descend into members
// themselves.
uint32_t cpom_type_packed_size(const cpom_type_node* node)
{
    if (is_basic(node->kind)) {
        return node->vector_size << node->data_type;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX:
        // In a matrix node element_size is a shift like data_type, not a byte count: 3 columns of
        // 4 rows with element_size 2 give 3 * (4 << 2) = 48.
        return cpom_matrix_columns(node) * (static_cast<uint32_t>(node->rows) << node->element_size);
    case CPOM_KIND_ARRAY:
        return array_count(node) * cpom_type_packed_size(node->element);
    default:
        return 0;
    }
}

// Only the last member can be unsized, so only that one is looked at. In an array node
// element_size is the stride itself, unlike the shift a matrix keeps there. The result is 0 when
// the last member has a fixed length.
uint32_t cpom_type_trailing_array_stride(const cpom_type_node* node)
{
    if (!is_aggregate(node->kind) || node->member_count == 0) {
        return 0;
    }
    const cpom_type_node* last = &node->members[node->member_count - 1];
    return last->kind == CPOM_KIND_ARRAY && last->array_size == 0 ? last->element_size : 0;
}

const cpom_type_node* cpom_type_position_member(const cpom_type_node* node)
{
    if (node->kind != CPOM_KIND_BLOCK) {
        return nullptr;
    }
    for (uint32_t i = 0; i < node->member_count; ++i) {
        if (node->members[i].type_code == CPOM_TYPE_CODE_POSITION) {
            return &node->members[i];
        }
    }
    // A second pass rather than one combined test, so that the first code wins even when a member
    // with the alternative code stands earlier in the block.
    for (uint32_t i = 0; i < node->member_count; ++i) {
        if (node->members[i].type_code == CPOM_TYPE_CODE_POSITION_ALT) {
            return &node->members[i];
        }
    }
    return nullptr;
}

const char* cpom_type_class_name(uint32_t kind)
{
    switch (kind) {
    case CPOM_KIND_FLOAT:
        return "floating-point";
    case CPOM_KIND_INT:
    case CPOM_KIND_UINT:
        return "integer";
    case CPOM_KIND_BOOL:
        return "boolean";
    case CPOM_KIND_SAMPLER:
        return "sampler";
    case CPOM_KIND_STRUCT:
        return "structure";
    case CPOM_KIND_MATRIX:
        return "matrix";
    case CPOM_KIND_ARRAY:
        return "array";
    case CPOM_KIND_COUNTER:
        return "atomic counter";
    case CPOM_KIND_BLOCK:
        return "interface block";
    default:
        return "unknown";
    }
}

// Finds the leaf at a byte offset and maps its kind and a component count of 1 to 4 to a type
// code. Arrays are entered without using the offset. The result is 0 for other counts, for a null
// leaf and for kinds without a code.
uint32_t cpom_attribute_data_type(const cpom_type_node* node, uint32_t byte_offset, uint32_t components)
{
    while (node != nullptr) {
        if (node->kind == CPOM_KIND_ARRAY) {
            node = node->element;
            continue;
        }
        if (is_aggregate(node->kind)) {
            const cpom_type_node* chosen = nullptr;
            for (uint32_t i = 0; i < node->member_count; ++i) {
                // The last member in list order that starts at or before the offset is kept, which
                // relies on members being stored by rising offset. An offset_word of -1 turns into
                // the largest unsigned value and is passed over.
                if (static_cast<uint32_t>(node->members[i].offset_word) <= byte_offset) {
                    chosen = &node->members[i];
                }
            }
            node = chosen;
            continue;
        }
        break;
    }
    if (node == nullptr || components < 1 || components > 4) {
        return 0;
    }
    // Codes for one more component lie 8 apart, so a float with 3 components gives 64 + 16 = 80
    // and an unsigned integer 62 + 16 = 78.
    const uint32_t step = 8 * (components - 1);
    switch (node->kind) {
    case CPOM_KIND_FLOAT:
    case CPOM_KIND_MATRIX:
        return 64 + step;
    case CPOM_KIND_INT:
        return 63 + step;
    case CPOM_KIND_UINT:
        return 62 + step;
    default:
        return 0;
    }
}

// Maps a leaf to a dense format code. Basic kinds get 8 codes each, the square matrices get 32 to
// 37, and 40 stands for whatever has no code of its own.
uint32_t cpom_uniform_element_format(const cpom_type_node* node)
{
    constexpr uint32_t OTHER = 40;
    // Matrices are let through because their component width is in element_size, which is tested
    // further down.
    if (node->data_type != 1 && node->data_type != 2 && node->kind != CPOM_KIND_MATRIX) {
        return OTHER;
    }
    if (is_basic(node->kind)) {
        const uint32_t v = node->vector_size;
        if (v < 1 || v > 4) {
            return OTHER;
        }
        // Each kind has 4 codes for data_type 1 followed by 4 for data_type 2. A 3-component float
        // with data_type 2 gives 0 + 4 + 3 - 1 = 6. This depends on the kinds being numbered
        // consecutively from float.
        const uint32_t base = (node->kind - CPOM_KIND_FLOAT) * 8 + (node->data_type == 2 ? 4 : 0);
        return base + v - 1;
    }
    if (node->kind == CPOM_KIND_MATRIX) {
        const uint32_t columns = cpom_matrix_columns(node);
        const uint32_t shift = node->element_size;
        if (columns != static_cast<uint32_t>(node->rows) || columns < 2 || columns > 4 || (shift != 1 && shift != 2)) {
            return OTHER;
        }
        // Two codes per matrix size, selected by the shift: a 3 by 3 matrix with shift 2 gives 32
        // + 2 + 1 = 35.
        return 32 + (columns - 2) * 2 + (shift == 2 ? 1 : 0);
    }
    return OTHER;
}

// Packs the stage numbers in the mask into 3-bit fields, lowest stage in the lowest bits, and
// closes the list with 6, which is no stage number. Mask 0x21 gives 0, then 5 << 3, then 6 << 6,
// together 0x1A8. An empty mask gives just 6, and the longest list uses 21 bits.
uint32_t cpom_stage_list_of_mask(uint32_t mask)
{
    uint32_t list = 0;
    uint32_t shift = 0;
    for (uint32_t stage = 0; stage < 6; ++stage) {
        if ((mask & (1u << stage)) != 0) {
            list |= stage << shift;
            shift += 3;
        }
    }
    return list | (6u << shift);
}

// Compares whole names and skips nameless nodes. cpom_symbol_list_find_name differs: it goes
// through cpom_names_equal and its length limit.
int32_t cpom_symbol_ptrs_find_name(const cpom_symbol_ptrs* list, const char* name)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->nodes[i]->name != nullptr && strcmp(list->nodes[i]->name, name) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// list_index is a number stored in the node and need not match its position in this list, hence
// the search. Null is returned only for an empty list.
const cpom_type_node* cpom_symbol_ptrs_find_index(const cpom_symbol_ptrs* list, uint32_t list_index)
{
    if (list->count == 0) {
        return nullptr;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->nodes[i]->list_index == list_index) {
            return list->nodes[i];
        }
    }
    // Callers get a node for every index they ask.
    return list->nodes[list->count - 1];
}

// Looks only at entries below both next and count, and passes over entries without a node or name,
// so a partly filled list can be searched. The first match wins.
int32_t cpom_symbol_list_find_name(const cpom_symbol_list* list, const char* name)
{
    for (uint64_t i = 0; i < list->next && i < list->count; ++i) {
        const cpom_type_node* node = list->entries[i].node;
        if (node != nullptr && node->name != nullptr && cpom_names_equal(node->name, name) != 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Names that agree in their first CPOM_NAME_COMPARE_LIMIT characters count as equal even if they
// differ later. Neither pointer may be null.
int cpom_names_equal(const char* a, const char* b)
{
    return strncmp(a, b, CPOM_NAME_COMPARE_LIMIT) == 0 ? 1 : 0;
}

// Rounds up to slots of 2 components when the flag is set and of 4 otherwise, so 5 components take
// 3 slots or 2.
uint32_t cpom_slots_for_components(uint32_t components, uint64_t half_flag)
{
    return half_flag != 0 ? (components + 1) >> 1 : (components + 3) >> 2;
}

// Only the low three bits are read. Value 2 gives class 0, values 0 and 1 give class 1, and 3 to 7
// give class 2, so an unqualified type shares class 1 with value 1.
uint32_t cpom_precision_class(uint32_t qualifier)
{
    const uint32_t q = qualifier & 7;
    if (q == 2) {
        return 0;
    }
    return q <= 1 ? 1 : 2;
}

// Tests whether bits 3 to 5 of a qualifier hold 4, as in 0x20. Arrays are judged by their element,
// and one matching member at any depth is enough for a structure or block.
int cpom_type_has_qualifier_class4(const cpom_type_node* node)
{
    if (is_basic(node->kind)) {
        return ((node->qualifier >> 3) & 7) == 4 ? 1 : 0;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX:
        return ((node->matrix_qualifier >> 3) & 7) == 4 ? 1 : 0;
    case CPOM_KIND_ARRAY:
        return cpom_type_has_qualifier_class4(node->element);
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK:
        for (uint32_t i = 0; i < node->member_count; ++i) {
            if (cpom_type_has_qualifier_class4(&node->members[i]) != 0) {
                return 1;
            }
        }
        return 0;
    default:
        return 0;
    }
}

int cpom_type_is_per_sample_input(const cpom_type_node* node)
{
    const bool builtin =
        node->type_code == CMPBE_SEMANTICS_PER_SAMPLE_35 || node->type_code == CMPBE_SEMANTICS_PER_SAMPLE_56;
    return builtin || cpom_type_has_qualifier_class4(node) != 0 ? 1 : 0;
}

// A stored node adds to *total, so the caller sets the starting value and can pass the same
// counter for several nodes. For basic nodes the size is shifted back by data_type: size 12 with
// data_type 2 adds 3.
void cpom_type_component_total(const cpom_type_node* node, uint32_t* total)
{
    if (node->stored_stages == 0) {
        *total = 0;
        return;
    }
    if (is_basic(node->kind)) {
        *total += static_cast<uint32_t>(node->size) >> node->data_type;
        return;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX:
        *total += static_cast<uint32_t>(node->slots) * static_cast<uint32_t>(node->rows);
        return;
    case CPOM_KIND_ARRAY:
        for (uint32_t i = 0; i < array_count(node); ++i) {
            cpom_type_component_total(node->element, total);
        }
        return;
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK:
        for (uint32_t i = 0; i < node->member_count; ++i) {
            cpom_type_component_total(&node->members[i], total);
        }
        return;
    default:
        return;
    }
}

// Counts the components whose precision class is the one asked for. An array has one class for its
// whole content, taken from the base node; a lone structure or block is split member by member.
uint32_t cpom_type_class_components(const cpom_type_node* node, uint32_t precision_class)
{
    if (is_basic(node->kind) || node->kind == CPOM_KIND_MATRIX || node->kind == CPOM_KIND_ARRAY) {
        const cpom_type_node* base = cpom_type_base(node);
        // Class 1 stays in force for a base that is neither basic nor a matrix, so an array of
        // structures is counted whole under class 1.
        uint32_t cls = 1;
        if (base != nullptr && is_basic(base->kind)) {
            cls = cpom_precision_class(base->qualifier);
        } else if (base != nullptr && base->kind == CPOM_KIND_MATRIX) {
            cls = cpom_precision_class(base->matrix_qualifier);
        }
        return cls == precision_class ? cpom_type_component_count(node) : 0;
    }
    if (is_aggregate(node->kind)) {
        uint32_t total = 0;
        for (uint32_t i = 0; i < node->member_count; ++i) {
            total += cpom_type_class_components(&node->members[i], precision_class);
        }
        return total;
    }
    return 0;
}

// The order of the tests matters: any later geometry-side stage decides before the variant number
// is looked at. Variant 1 without second_kind falls through to the last line and gets 0x80000, as
// variant 2 does. cpom_vertex_output_items looks for the 0x4000 and 0x200000 bits given here.
uint32_t cpom_vertex_variant_flags(const cmpbe_chunk_DBS2* root, uint32_t variant, int second_kind)
{
    const bool later = root != nullptr &&
                       (root->tess_control != nullptr || root->tess_eval != nullptr || root->geometry != nullptr);
    if (later || variant == 4) {
        return 0x4000;
    }
    if (variant == 1 && second_kind != 0) {
        return 0x10000;
    }
    if (variant == 0) {
        return 0x200000;
    }
    return variant == 3 ? 0x4000000 : 0x80000;
}

// The text buffer must hold 2 * length + 1 characters. The high half of each byte comes first, so
// 0xA5 becomes "a5", and a length of 0 writes only the terminator.
void cpom_hex_encode(const uint8_t* bytes, uint32_t length, char* text)
{
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < length; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    text[2 * length] = '\0';
}

namespace {

// Takes are rounded up to 8, not 4: nodes and side records hold pointers
// and must stay aligned whatever name lengths come before them.
constexpr uint64_t ARENA_ALIGN = 8;

// Rounds up to the next multiple of 8: 13 becomes 16 and 8 stays 8. The sum is widened to 64 bits
// so that sizes close to UINT32_MAX do not wrap to a small number.
uint64_t round_take(uint32_t n)
{
    return (static_cast<uint64_t>(n) + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
}

}  // namespace

void cpom_build_arena_init(cpom_build_arena* arena)
{
    *arena = cpom_build_arena{};
}

// Ends the measuring pass: it allocates the counted size as one zeroed block and sets pass to 1,
// which makes the builders take instead of count. With nothing counted it returns OK with a null
// *out and does not change the pass.
int cpom_build_arena_allocate(cpom_build_arena* arena, void** out)
{
    *out = nullptr;
    if (arena->size == 0) {
        return GLES_STATUS_OK;
    }
    auto* block = static_cast<uint8_t*>(cpom_alloc(arena->size));
    if (block == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    memset(block, 0, arena->size);
    arena->base = block;
    arena->cursor = block;
    arena->end = block + arena->size;
    arena->pass = 1;
    *out = block;
    return GLES_STATUS_OK;
}

// Null means either that no block was allocated yet or that the rest is too small. Pieces are
// never given back one by one; they last as long as the block.
void* cpom_build_arena_take(cpom_build_arena* arena, uint32_t n)
{
    const uint64_t rounded = round_take(n);
    if (arena->cursor == nullptr || rounded > static_cast<uint64_t>(arena->end - arena->cursor)) {
        return nullptr;
    }
    void* taken = arena->cursor;
    arena->cursor += rounded;
    return taken;
}

// Uses the same rounding as cpom_build_arena_take, so the counted total matches what the takes use
// up. Every take in the build pass needs a matching count before the allocation.
void cpom_build_arena_count(cpom_build_arena* arena, uint32_t n)
{
    // A size past 32 bits saturates, so that the allocation fails instead
    // of wrapping to a block too small for the build pass.
    const uint64_t total = arena->size + round_take(n);
    arena->size = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Runs once per arena pass with the same rows: first it adds up the space for the copies, then it
// finds each row's symbol and attaches its alias. The list need not be filled for the first run,
// but must be for the second.
int cpom_symbols_copy_builtin_aliases(const cpom_name_alias* rows, uint32_t row_count, cpom_symbol_list* list,
                                      void* /*unused*/, cpom_build_arena* arena)
{
    for (uint32_t r = 0; r < row_count; ++r) {
        const cpom_name_alias& row = rows[r];
        // Rows of built-ins are skipped.
        if (strncmp(row.name, "gl_", 3) == 0) {
            continue;
        }
        // The measuring pass runs before the list is filled: it counts
        // every row that may need its copy.
        if (arena->pass == 0) {
            cpom_build_arena_count(arena, row.alias_length + 1);
            continue;
        }
        const int32_t found = cpom_symbol_list_find_name(list, row.name);
        if (found < 0) {
            break;
        }
        auto* copy = static_cast<char*>(cpom_build_arena_take(arena, row.alias_length + 1));
        if (copy == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // The alias is copied by its length and needs no terminator in the source; the extra byte
        // requested above holds the one added here.
        memcpy(copy, row.alias, row.alias_length);
        copy[row.alias_length] = '\0';
        // The node points into the arena block, so the alias name is valid only while that block
        // is.
        list->entries[found].node->alias_name = copy;
    }
    return GLES_STATUS_OK;
}

// ---------------------------------------------------------------------------
// Transformations run during a link, before the trees are published.

namespace {

constexpr uint16_t FRAGMENT_STAGE_BIT = 0x20;
constexpr uint32_t SHADER_STAGES = 6;  // stage words 0 to 5; 6 to 9 are the extra slots

// Bits are only ever added, so merging the same view twice changes nothing. The casts are needed
// because the 16-bit operands are widened to int by the OR.
void or_stage_masks(cpom_type_node* into, const cpom_type_node* from)
{
    into->active_stages = static_cast<uint16_t>(into->active_stages | from->active_stages);
    into->stored_stages = static_cast<uint16_t>(into->stored_stages | from->stored_stages);
    into->precision_stages = static_cast<uint16_t>(into->precision_stages | from->precision_stages);
    into->present_stages = static_cast<uint16_t>(into->present_stages | from->present_stages);
}

// The member of the other block's view that carries the same built-in.
const cpom_type_node* member_with_code(const cpom_type_node* block, uint32_t code)
{
    for (uint32_t i = 0; i < block->member_count && block->members != nullptr; ++i) {
        if (block->members[i].type_code == code) {
            return &block->members[i];
        }
    }
    return nullptr;
}

}  // namespace

// Fills a node for a built-in that no declaration describes. The depth output becomes a single
// float of the fragment stage; other codes keep kind and type_code at 0 and are marked for stage
// 0.
void cpom_type_node_init_builtin(uint32_t type_code, cpom_type_node* node)
{
    memset(node, 0, sizeof(*node));
    // -1 marks a stage without an offset, and cpom_type_merge_stage_words skips it. The 0 left by
    // memset would be merged as a real offset.
    for (int32_t& word : node->stage_words) {
        word = -1;
    }
    node->index = -1;
    uint16_t stages = 1;
    if (type_code == CMPBE_SEMANTICS_DEPTH_OUTPUT) {
        node->data_type = 1;
        node->vector_size = 1;
        node->kind = CPOM_KIND_FLOAT;
        node->type_code = CMPBE_SEMANTICS_DEPTH_OUTPUT;
        stages = FRAGMENT_STAGE_BIT;
    }
    node->active_stages = stages;
    node->stored_stages = stages;
    node->present_stages = stages;
    node->offset_word = -1;
    // -1 here and in binding means not assigned, which lets cpom_type_merge_symbol take the value
    // from another view.
    node->location = -1;
    node->slots = 1;
    node->slot_total = -1;
    node->size = 1;
    node->binding = -1;
}

// Passes stage bits downwards only. Each child gets its parent's bits before its own children are
// visited, so bits set at the top reach every level, and a child keeps the bits it already had.
void cpom_type_spread_stage_masks(cpom_type_node* node)
{
    if (node == nullptr) {
        return;
    }
    if (node->kind == CPOM_KIND_ARRAY) {
        if (node->element != nullptr) {
            or_stage_masks(node->element, node);
            cpom_type_spread_stage_masks(node->element);
        }
    } else if (is_aggregate(node->kind)) {
        for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
            or_stage_masks(&node->members[i], node);
            cpom_type_spread_stage_masks(&node->members[i]);
        }
    }
}

// Overwrites the code at every level below the node, where cpom_type_spread_stage_masks only adds
// bits. Members that had codes of their own lose them.
void cpom_type_spread_type_code(cpom_type_node* node)
{
    if (node == nullptr) {
        return;
    }
    if (node->kind == CPOM_KIND_ARRAY) {
        if (node->element != nullptr) {
            node->element->type_code = node->type_code;
            cpom_type_spread_type_code(node->element);
        }
    } else if (is_aggregate(node->kind)) {
        for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
            node->members[i].type_code = node->type_code;
            cpom_type_spread_type_code(&node->members[i]);
        }
    }
}

void cpom_type_set_slot_total(cpom_type_node* node, int32_t value)
{
    if (node == nullptr) {
        return;
    }
    node->slot_total = value;
    if (node->kind == CPOM_KIND_ARRAY) {
        cpom_type_set_slot_total(node->element, value);
    } else if (is_aggregate(node->kind)) {
        for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
            cpom_type_set_slot_total(&node->members[i], value);
        }
    }
}

// Takes over the type layout of another view of the same symbol, but leaves names, stages,
// locations and bindings alone. Precision and size are copied in any case; the fields that depend
// on the kind only when both nodes are of that kind.
void cpom_type_adopt_layout(cpom_type_node* node, const cpom_type_node* other)
{
    if (node == nullptr || other == nullptr) {
        return;
    }
    node->precision = other->precision;
    node->size = other->size;
    switch (node->kind) {
    case CPOM_KIND_MATRIX:
        if (other->kind == CPOM_KIND_MATRIX) {
            node->data_type = other->data_type;
            node->vector_size = other->vector_size;
            node->rows = other->rows;
            node->qualifier = other->qualifier;
            node->element_size = other->element_size;
            node->unsigned_element = other->unsigned_element;
            node->row_major = other->row_major;
            node->matrix_qualifier = other->matrix_qualifier;
        }
        break;
    case CPOM_KIND_ARRAY:
        if (other->kind == CPOM_KIND_ARRAY) {
            node->element_size = other->element_size;
            cpom_type_adopt_layout(node->element, other->element);
        }
        break;
    case CPOM_KIND_FLOAT:
        if (other->kind == CPOM_KIND_FLOAT) {
            node->data_type = other->data_type;
        }
        break;
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK:
        // Both views come from the same declaration; a differing member
        // count would be a mismatch the interface checks report.
        if (other->kind == node->kind && other->members != nullptr) {
            for (uint32_t i = 0; i < node->member_count && i < other->member_count && node->members != nullptr; ++i) {
                cpom_type_adopt_layout(&node->members[i], &other->members[i]);
            }
        }
        break;
    default:
        break;
    }
}

// Records the current offset_word as the node's offset in one stage. Members are visited only in a
// block with a position member, because their per-stage offsets are read one by one when output
// totals are formed.
void cpom_type_copy_offset_to_stage(cpom_type_node* node, cpom_stage_slot slot)
{
    if (node == nullptr || slot >= CPOM_STAGE_SLOT_COUNT) {
        return;
    }
    node->stage_words[slot] = node->offset_word;
    if (node->kind == CPOM_KIND_BLOCK && cpom_type_position_member(node) != nullptr) {
        for (uint32_t i = 0; i < node->member_count; ++i) {
            cpom_type_copy_offset_to_stage(&node->members[i], slot);
        }
    }
}

// Copies the words of the six shader stages; the extra slots are not touched. A known word in the
// other view replaces the one here, and -1 leaves it as it is.
void cpom_type_merge_stage_words(cpom_type_node* node, const cpom_type_node* other)
{
    if (node == nullptr || other == nullptr) {
        return;
    }
    for (uint32_t s = 0; s < SHADER_STAGES; ++s) {
        if (other->stage_words[s] != -1) {
            node->stage_words[s] = other->stage_words[s];
        }
    }
    if (other->kind != CPOM_KIND_BLOCK || cpom_type_position_member(other) == nullptr || !is_aggregate(node->kind)) {
        return;
    }
    for (uint32_t i = 0; i < node->member_count && node->members != nullptr; ++i) {
        cpom_type_node* member = &node->members[i];
        if (member->type_code == 0) {
            continue;
        }
        // Members are paired by built-in code and not by position, so the two views may list
        // different members or order them differently. Code 0 identifies nothing and was skipped
        // above.
        const cpom_type_node* match = member_with_code(other, member->type_code);
        if (match != nullptr) {
            cpom_type_merge_stage_words(member, match);
        }
    }
}

// Folds another stage's view of a symbol into this node. A location or binding already present is
// kept, and the other view only fills in those that are still -1.
void cpom_type_merge_symbol(cpom_type_node* node, const cpom_type_node* other, int relaxed)
{
    if (node == nullptr || other == nullptr) {
        return;
    }
    // This must come before the masks are merged: it asks whether this view alone is unstored, and
    // or_stage_masks would already have added the other view's stored bits.
    if (relaxed != 0 && node->stored_stages == 0 && other->stored_stages != 0 && node->precision != other->precision) {
        cpom_type_adopt_layout(node, other);
    }
    or_stage_masks(node, other);
    cpom_type_spread_stage_masks(node);
    if (node->location == -1) {
        node->location = other->location;
    }
    if (node->binding == -1) {
        node->binding = other->binding;
    }
    cpom_type_merge_stage_words(node, other);
    // The masks now cover both views, so the second branch means that neither stores the symbol.
    // It then carries the unsized code as a placeholder, which a later merge with a stored view
    // replaces with that view's code.
    if (other->stored_stages != 0 && node->type_code == CMPBE_SEMANTICS_UNSIZED) {
        node->type_code = other->type_code;
    } else if (node->stored_stages == 0) {
        node->type_code = CMPBE_SEMANTICS_UNSIZED;
    }
}

// ---------------------------------------------------------------------------
// Per-leaf component counts and the built-in questions of the stage parts.

namespace {

// Writes the counts of one node starting at values[at]; returns how many
// value positions the node spans.
uint32_t leaf_components(const cpom_type_node* node, uint32_t* values, uint32_t capacity, uint32_t at,
                         uint32_t* leaves, uint32_t* total)
{
    // Leaves are counted even when their value is not written, so a null list or one that is too
    // short still yields the full count.
    auto put = [&](uint32_t position, uint32_t value) {
        if (values != nullptr && position < capacity) {
            values[position] = value;
        }
        ++*leaves;
    };
    if (node->stored_stages == 0) {
        put(at, 0);
        *total = 0;
        // The node still spans its slots, at least 1, so an unstored symbol keeps its width
        // although only its first position receives a 0.
        return node->slots > 0 ? static_cast<uint32_t>(node->slots) : 1;
    }
    if (is_basic(node->kind)) {
        const uint32_t count = static_cast<uint32_t>(node->size) >> node->data_type;
        put(at, count);
        *total += count;
        return 1;
    }
    switch (node->kind) {
    case CPOM_KIND_MATRIX: {
        const uint32_t slots = node->slots > 0 ? static_cast<uint32_t>(node->slots) : 0;
        for (uint32_t i = 0; i < slots; ++i) {
            put(at + i, cpom_matrix_row_stride(node) >> node->element_size);
        }
        *total += slots * static_cast<uint32_t>(node->rows);
        return slots;
    }
    case CPOM_KIND_ARRAY: {
        // Elements are placed by the slot count stored in the element node and not by what the
        // recursion returns, so every element starts at a fixed distance. With 2 slots per
        // element, element 3 starts at at + 6.
        const uint32_t step = node->element->slots > 0 ? static_cast<uint32_t>(node->element->slots) : 0;
        for (uint32_t i = 0; i < array_count(node); ++i) {
            leaf_components(node->element, values, capacity, at + i * step, leaves, total);
        }
        return array_count(node) * step;
    }
    case CPOM_KIND_STRUCT:
    case CPOM_KIND_BLOCK: {
        // Members follow one another by their stored slots. Members of 1, 4 and 2 slots start at
        // offsets 0, 1 and 5, and the block spans 7.
        uint32_t offset = 0;
        for (uint32_t i = 0; i < node->member_count; ++i) {
            leaf_components(&node->members[i], values, capacity, at + offset, leaves, total);
            offset += node->members[i].slots > 0 ? static_cast<uint32_t>(node->members[i].slots) : 0;
        }
        return offset;
    }
    default:
        return 0;
    }
}

}  // namespace

// Writes one component count per leaf, starting at position *leaves, so calls for successive nodes
// can extend one list. The caller sets both counters before the first call. A null list only
// counts.
void cpom_type_leaf_components(const cpom_type_node* node, uint32_t* values, uint32_t capacity, uint32_t* leaves,
                               uint32_t* total)
{
    // The list belongs to the caller and is bounded: values past its
    // capacity are counted but not written.
    const uint32_t start = *leaves;
    leaf_components(node, values != nullptr && start < capacity ? values + start : nullptr,
                    start < capacity ? capacity - start : 0, 0, leaves, total);
}

// A node that carries one of the codes itself answers 1 without regard to the stage. Inside the
// built-in block the member must also be stored by that stage. Stages from 16 up are refused
// because the masks have 16 bits.
int cpom_type_is_code65_or_71(const cpom_type_node* node, cpom_stage stage)
{
    if (node->type_code == CMPBE_SEMANTICS_POINT_SIZE || node->type_code == CMPBE_SEMANTICS_POINT_SIZE_ALT) {
        return 1;
    }
    if (node->type_code != CMPBE_SEMANTICS_BUILTIN_BLOCK || node->kind != CPOM_KIND_BLOCK || stage >= 16) {
        return 0;
    }
    for (uint32_t i = 0; i < node->member_count; ++i) {
        const cpom_type_node& member = node->members[i];
        if ((member.type_code == CMPBE_SEMANTICS_POINT_SIZE || member.type_code == CMPBE_SEMANTICS_POINT_SIZE_ALT) &&
            (member.stored_stages & (1u << stage)) != 0) {
            return 1;
        }
    }
    return 0;
}

// Asks a similar question of the unconverted symbol record. It accepts only the first of the two
// codes and takes the member's active flag in place of a stage mask.
int cpom_symbol_record_has_code65(const cmpbe_chunk_SYMB* symbol)
{
    if (symbol->semantics == CMPBE_SEMANTICS_POINT_SIZE) {
        return 1;
    }
    const cmpbe_chunk_members* block = symbol->type.members;
    if (symbol->semantics != CMPBE_SEMANTICS_BUILTIN_BLOCK || block == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < block->member_count; ++i) {
        if (block->members[i].semantics == CMPBE_SEMANTICS_POINT_SIZE && block->members[i].active != 0) {
            return 1;
        }
    }
    return 0;
}

// Finds a position output that some stage stores, either as a symbol of its own or as a member of
// the built-in block. Null entries in the list are allowed.
int cpom_symbols_have_code64(const cpom_symbol_ptrs* list)
{
    for (uint32_t n = 0; n < list->count; ++n) {
        const cpom_type_node* node = list->nodes[n];
        if (node == nullptr) {
            continue;
        }
        if (node->stored_stages != 0 && node->type_code == CPOM_TYPE_CODE_POSITION) {
            return 1;
        }
        if (node->type_code != CMPBE_SEMANTICS_BUILTIN_BLOCK || node->kind != CPOM_KIND_BLOCK) {
            continue;
        }
        for (uint32_t i = 0; i < node->member_count; ++i) {
            if (node->members[i].type_code == CPOM_TYPE_CODE_POSITION && node->members[i].stored_stages != 0) {
                return 1;
            }
        }
    }
    return 0;
}

// Returns the exports of the first vertex binary whose variant has the wanted bit. The result
// points into the tree under root and is valid as long as that is. Null means there is no vertex
// stage or no such binary.
const cmpbe_chunk_ESYM* cpom_vertex_output_items(const cmpbe_chunk_DBS2* root)
{
    if (root == nullptr || root->vertex == nullptr || root->vertex->common == nullptr) {
        return nullptr;
    }
    const bool later_stages = root->tess_control != nullptr || root->tess_eval != nullptr || root->geometry != nullptr;
    const uint32_t wanted = later_stages ? 0x4000u : 0x200000u;
    const cmpbe_chunk_CMMN* common = root->vertex->common;
    for (uint32_t i = 0; i < common->ebin_count && common->ebins != nullptr; ++i) {
        if ((common->ebins[i].variant & wanted) != 0) {
            return &common->ebins[i].exports;
        }
    }
    return nullptr;
}

// Looks up a uniform by name only to learn whether it has an index. *index is written on failure
// too, with -1, and may be left out by passing null.
int cpom_symbols_has_active(const cpom_symbol_table* table, int32_t* index, const char* name)
{
    int32_t found = -1;
    cpom_symbols_find(&table->uniforms, name, &found);
    if (index != nullptr) {
        *index = found;
    }
    return found != -1 ? 1 : 0;
}

// Writes *index even when the answer is 0, so a caller can tell an unknown name (-1) from a
// uniform that this stage does not use.
int cpom_symbols_active_in_stage(const cpom_symbol_table* table, int32_t* index, const char* name,
                                 cpom_stage_slot slot)
{
    const uint32_t stage = slot;
    int32_t found = -1;
    cpom_symbols_find(&table->uniforms, name, &found);
    if (index != nullptr) {
        *index = found;
    }
    const cpom_resource_list& list = table->uniforms;
    if (found < 0 || static_cast<uint32_t>(found) >= list.record_count || list.records == nullptr ||
        stage >= CPOM_STAGE_SLOT_COUNT) {
        return 0;
    }
    const cpom_uniform& record = list.records[found];
    // Slots 0 to 5 are bits of stage_mask, and the extra slots are kept in a mask of their own
    // that starts at bit 0. Shifting it by 6 lets one test serve both: slot 7 reads bit 1 of
    // extra_mask.
    const uint32_t mask =
        stage < SHADER_STAGES ? record.stage_mask : static_cast<uint32_t>(record.extra_mask) << SHADER_STAGES;
    return (mask & (1u << stage)) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Output totals of a linked program's stages.

bool cpom_type_code_is_patch(uint32_t code)
{
    return code == CMPBE_SEMANTICS_PATCH || code == CMPBE_SEMANTICS_PATCH_63;
}

// Outputs with these codes are left out of a stage's output total. Patch outputs are summed
// separately in cpom_program_output_totals.
bool cpom_type_code_is_unbudgeted(uint32_t code)
{
    return cpom_type_code_is_patch(code) || code == CMPBE_SEMANTICS_TESS_LEVEL_OUTER ||
           code == CMPBE_SEMANTICS_TESS_LEVEL_INNER || code == CMPBE_SEMANTICS_POINT_SIZE_ALT ||
           code == CMPBE_SEMANTICS_POINT_SIZE;
}

namespace {

constexpr int64_t OUTPUT_REGISTER_LIMIT = 128;
constexpr uint32_t POSITION_REGISTER_SIZE = 4;
constexpr uint32_t TESS_CONTROL_STAGE = 2;

bool is_position_code(uint32_t code)
{
    return code == CPOM_TYPE_CODE_POSITION || code == CPOM_TYPE_CODE_POSITION_ALT;
}

// Member offsets are relative to the block's own offset in this stage. With the block at 120, a
// member at offset_word 8 lands on 128 and is left out. The 64-bit base keeps these sums from
// overflowing.
uint32_t per_vertex_block_total(const cpom_type_node* block, uint32_t stage)
{
    const int64_t base = block->stage_words[stage];
    uint32_t total = 0;
    for (uint32_t i = 0; i < block->member_count; ++i) {
        const cpom_type_node& member = block->members[i];
        if ((member.stored_stages & (1u << stage)) == 0 || cpom_type_code_is_unbudgeted(member.type_code) ||
            base + member.offset_word >= OUTPUT_REGISTER_LIMIT) {
            continue;
        }
        // A position member adds 4 on top of its byte size when its per-stage offset is also below
        // the limit. A member of 16 bytes then adds 20.
        if (is_position_code(member.type_code) && base + member.stage_words[stage] < OUTPUT_REGISTER_LIMIT) {
            total += POSITION_REGISTER_SIZE;
        }
        total += cpom_type_byte_size(&member);
    }
    return total;
}

}  // namespace

void cpom_program_output_totals(cpom_stage stage, cpom_stage to_stage, const cpom_symbol_list* outputs,
                                cpom_linked_program* linked)
{
    // Stages whose outputs need no total return before anything is written. Tessellation control
    // gets one only when the next stage is a tessellation stage. The stage test also protects the
    // shifts and array indexing below.
    if (linked == nullptr || stage >= SHADER_STAGES ||
        !(to_stage == CPOM_STAGE_TESS_CONTROL || to_stage == CPOM_STAGE_TESS_EVAL || stage == CPOM_STAGE_VERTEX ||
          stage == CPOM_STAGE_TESS_EVAL || stage == CPOM_STAGE_GEOMETRY)) {
        return;
    }
    uint32_t total = 0;
    uint32_t patch = 0;
    const uint64_t count = outputs != nullptr && outputs->entries != nullptr ? outputs->next : 0;
    for (uint64_t i = 0; i < count; ++i) {
        const cpom_type_node* node = outputs->entries[i].node;
        if (node == nullptr || (node->stored_stages & (1u << stage)) == 0) {
            continue;
        }
        // The size is added before the filters below, because patch codes are among the unbudgeted
        // ones and such a node is normally skipped right after.
        if (cpom_type_code_is_patch(node->type_code)) {
            patch += cpom_type_byte_size(node);
        }
        // Blocks with a position member are summed member by member, since each member has its own
        // offset and stored stages. With flag3 set the block is treated like any other output and
        // counted by its whole size.
        if (node->kind == CPOM_KIND_BLOCK && cpom_type_position_member(node) != nullptr && node->flag3 == 0) {
            total += per_vertex_block_total(node, stage);
            continue;
        }
        if (cpom_type_code_is_unbudgeted(node->type_code) || node->offset_word >= OUTPUT_REGISTER_LIMIT) {
            continue;
        }
        if (is_position_code(node->type_code) && node->stage_words[stage] < OUTPUT_REGISTER_LIMIT) {
            total += POSITION_REGISTER_SIZE;
        }
        total += cpom_type_byte_size(node);
    }
    linked->output_totals[stage] = total;
    // The patch sum is kept only for tessellation control; a call for another stage leaves the
    // earlier patch_total in place.
    if (stage == TESS_CONTROL_STAGE) {
        linked->patch_total = patch;
    }
}

// Finds where a uniform's storage ends up in one stage's variant. The record's element for that
// stage names a block and offset, and the first relocation with the same pair supplies the
// destination. *binding is written only when 0 is returned.
int cpom_symbols_stage_binding(const cpom_symbol_table* table, const cpom_variant_entry* holder, int32_t index,
                               uint32_t* binding, cpom_stage_slot slot)
{
    const uint32_t stage = slot;
    const cpom_resource_list& list = table->uniforms;
    if (index < 0 || static_cast<uint32_t>(index) >= list.record_count || list.records == nullptr ||
        stage >= CPOM_STAGE_SLOT_COUNT) {
        return CPOM_SYMBOL_NOT_BOUND;
    }
    const cpom_uniform& record = list.records[index];
    const uint32_t mask =
        stage < SHADER_STAGES ? record.stage_mask : static_cast<uint32_t>(record.extra_mask) << SHADER_STAGES;
    const cpom_stage_variant* variant = holder != nullptr ? holder->variant : nullptr;
    const auto* element = static_cast<const cpom_uniform_element*>(record.entries[stage]);
    // The stage bit, the relocation list and the element are all needed for the search; a uniform
    // that lacks any of them is reported as not bound, as is one that no relocation matches.
    if ((mask & (1u << stage)) == 0 || variant == nullptr || variant->relocation_count == 0 ||
        variant->relocations == nullptr || element == nullptr) {
        return CPOM_SYMBOL_NOT_BOUND;
    }
    for (uint32_t r = 0; r < variant->relocation_count; ++r) {
        const cpom_relocation& range = variant->relocations[r];
        if (range.buffer == element->block && range.offset == element->offset) {
            *binding = range.destination;
            return 0;
        }
    }
    return CPOM_SYMBOL_NOT_BOUND;
}
