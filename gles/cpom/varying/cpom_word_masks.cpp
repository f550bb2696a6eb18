/*
 * Turns the byte layout of a program's stage outputs into 32-bit masks with one bit per four-byte
 * word, either for the outputs of a wanted precision class or for just those the fragment stage
 * reads. Queries on a linked program first choose one output list, drop nodes that no relevant
 * stage stored or that start outside the tracked area, then walk each type tree down to its
 * leaves, where the bits are set. The output mask query also refreshes the program's position
 * flag. The keyed record lookup at the end is independent of the rest.
 */
#include "gles/cpom/varying/cpom_word_masks.h"

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_module.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kWordBits = 32;
// Start value of a running class: no leaf has been seen yet, so the first leaf of a walk is not
// padded for a class change.
constexpr uint32_t kNoClass = 2;
constexpr uint32_t kConsumedClass = 1;
constexpr uint32_t kFragmentConsumer = CPOM_STAGE_FRAGMENT;

bool is_basic(uint32_t kind)
{
    // Relies on the basic kinds being numbered in one unbroken run from float to bool.
    return kind >= CPOM_KIND_FLOAT && kind <= CPOM_KIND_BOOL;
}

bool is_leaf(const cpom_type_node* node)
{
    return is_basic(node->kind) || node->kind == CPOM_KIND_MATRIX;
}

bool is_aggregate(const cpom_type_node* node)
{
    return node->kind == CPOM_KIND_STRUCT || node->kind == CPOM_KIND_BLOCK;
}

uint32_t leaf_class(const cpom_type_node* node)
{
    return cpom_precision_class(node->kind == CPOM_KIND_MATRIX ? node->matrix_qualifier : node->qualifier);
}

uint32_t leaf_size(const cpom_type_node* node)
{
    // A negative size becomes 0 instead of a huge unsigned value; a size of 0 sets no bits and
    // adds nothing to a packed size.
    return node->size > 0 ? static_cast<uint32_t>(node->size) : 0;
}

uint32_t array_length(const cpom_type_node* node)
{
    return node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 0;
}

// A member's offset inside its aggregate; a member without one starts it.
int32_t member_offset(const cpom_type_node* member)
{
    return member->offset_word > 0 ? member->offset_word : 0;
}

uint32_t element_stride(const cpom_type_node* array)
{
    // The element is measured on its own: the class starts unset, so its first leaf is not rounded
    // up, whatever comes before the array.
    uint32_t previous = kNoClass;
    return cpom_type_packed_size(array->element, &previous);
}

uint32_t mask_at(int32_t position, uint32_t size)
{
    // A bias larger than the offset can make the position negative. Cast to unsigned it would
    // become a huge offset whose words wrap into the mask, so it gives no bits instead.
    return position < 0 ? 0 : cpom_word_mask(static_cast<uint32_t>(position), size);
}

// Words of the node's wanted-class leaves when the node lies at position.
uint32_t word_mask_at(const cpom_type_node* node, int32_t position, uint32_t* out_class, uint32_t wanted_class)
{
    if (is_leaf(node)) {
        // The class is reported even when it is not the wanted one, so after a walk out_class
        // holds the class of the last leaf visited.
        const uint32_t cls = leaf_class(node);
        *out_class = cls;
        return cls == wanted_class ? mask_at(position, leaf_size(node)) : 0;
    }
    uint32_t mask = 0;
    if (is_aggregate(node)) {
        for (uint32_t i = 0; i < node->member_count; ++i) {
            const cpom_type_node* member = &node->members[i];
            // Member offsets count from the start of their aggregate, so positions add up on the
            // way down: a four-byte member at 8 in a block at 16 lies at 24 and sets bit 6.
            mask |= word_mask_at(member, position + member_offset(member), out_class, wanted_class);
        }
    } else if (node->kind == CPOM_KIND_ARRAY && node->element != nullptr) {
        // With a stride of 12, an array at 4 has its elements at 4, 16 and 28.
        const int32_t stride = static_cast<int32_t>(element_stride(node));
        for (uint32_t k = 0; k < array_length(node); ++k) {
            mask |= word_mask_at(node->element, position + static_cast<int32_t>(k) * stride, out_class, wanted_class);
        }
    }
    return mask;
}

bool in_tracked_area(const cpom_type_node* node)
{
    // -1 (no offset) reads as far outside the area.
    return static_cast<uint32_t>(node->offset_word) < CPOM_VARYING_MASK_BYTES;
}

// The chosen output list and the filter its nodes must pass (0: none).
struct output_choice {
    const cpom_linked_list* list;
    uint16_t filter;
};

bool choose_outputs(const cpom_linked_program* program, output_choice* out)
{
    out->filter = 0;
    // With no stage pairs the list is taken whole, without a stage filter, and the geometry bit
    // alone decides which list it is.
    if (program->pair_count == 0) {
        out->list = (program->stage_mask & (1u << CPOM_STAGE_GEOMETRY)) != 0
                        ? &program->lists[CPOM_LINKED_STAGE_OUTPUTS]
                        : &program->lists[CPOM_LINKED_OUTPUTS];
        return true;
    }
    // The producer lookup answers compute when it finds none, and compute has no output list, so
    // that case ends in the null check below.
    const cpom_stage producer = cpom_linked_last_producer_stage(program);
    out->list = cpom_linked_stage_output_list(program, producer);
    if (out->list == nullptr) {
        return false;
    }
    out->filter = static_cast<uint16_t>(1u << producer);
    return true;
}

bool passes(const cpom_type_node* node, uint16_t filter)
{
    // A node must have been stored by some stage even when the filter is 0. Only its start is
    // tested against the area, so a node that begins inside and runs past the end still counts in
    // full.
    return node != nullptr && node->stored_stages != 0 && (filter == 0 || (node->stored_stages & filter) != 0) &&
           in_tracked_area(node);
}

uint32_t list_mask(const cpom_linked_list* list, uint16_t filter, uint32_t wanted_class)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < list->count && list->nodes != nullptr; ++i) {
        const cpom_type_node* node = list->nodes[i];
        if (!passes(node, filter)) {
            continue;
        }
        uint32_t cls = kNoClass;
        mask |= word_mask_at(node, node->offset_word, &cls, wanted_class);
    }
    return mask;
}

// An input of the name at the offset that the fragment stage reads: plain
// entries first, then the special ones.
bool input_reads(const cpom_fragment_varying_map* inputs, const char* name, int32_t offset)
{
    // Name and offset must both match, and the entry's flag must be set; the same name at another
    // offset is not a read.
    auto matches = [&](const cpom_type_node* node, uint8_t flag) {
        return node != nullptr && flag != 0 && node->offset_word == offset && cpom_names_equal(node->name, name) != 0;
    };
    // The clamp keeps the index inside the descriptor arrays if the stored count is larger.
    const uint32_t plain = inputs->plain_count < CPOM_PLAIN_DESCRIPTORS ? inputs->plain_count : CPOM_PLAIN_DESCRIPTORS;
    for (uint32_t i = 0; i < plain; ++i) {
        if (matches(inputs->plain_nodes[i], inputs->plain_flags[i])) {
            return true;
        }
    }
    const uint32_t special =
        inputs->special_count < CPOM_SPECIAL_DESCRIPTORS ? inputs->special_count : CPOM_SPECIAL_DESCRIPTORS;
    for (uint32_t i = 0; i < special; ++i) {
        if (matches(inputs->special_nodes[i], inputs->special_flags[i])) {
            return true;
        }
    }
    return false;
}

const cpom_fragment_varying_map* fragment_inputs(const cpom_linked_program* fragment)
{
    const cpom_stage_executable* executable =
        fragment != nullptr ? fragment->executables[CPOM_STAGE_FRAGMENT] : nullptr;
    // The varying map comes from the first variant alone; null tells the caller that there are no
    // inputs to match against.
    if (executable == nullptr || executable->set.entries == nullptr || executable->set.variant_count == 0 ||
        executable->set.entries[0].tables == nullptr) {
        return nullptr;
    }
    return executable->set.entries[0].tables->varying_map;
}

}  // namespace

// Marks every word the bytes touch, even partly: offset 6 with size 4 covers bytes 6 to 9 and
// gives bits 1 and 2. Words past 31 wrap round, so offset 124 with size 8 gives bits 31 and 0.
uint32_t cpom_word_mask(uint32_t offset, uint32_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint64_t first = offset / 4;
    // Widened to 64 bits because offset plus size can exceed 32 bits.
    const uint64_t last = (static_cast<uint64_t>(offset) + size - 1) / 4;
    // A run of 32 or more words touches every bit; leaving here also bounds the loop below.
    if (last - first >= kWordBits - 1) {
        return 0xFFFFFFFFu;
    }
    uint32_t mask = 0;
    for (uint64_t word = first; word <= last; ++word) {
        mask |= 1u << (word % kWordBits);
    }
    return mask;
}

uint32_t cpom_type_packed_size(const cpom_type_node* node, uint32_t* previous_class)
{
    if (node == nullptr) {
        return 0;
    }
    if (is_leaf(node)) {
        const uint32_t cls = leaf_class(node);
        uint32_t size = leaf_size(node);
        // A leaf whose class differs from the one before it is rounded up to whole words: 6 bytes
        // become 8, while after a leaf of the same class they stay 6.
        if (cls != *previous_class && *previous_class != kNoClass && size % 4 != 0) {
            size = (size + 3) & ~3u;
        }
        *previous_class = cls;
        return size;
    }
    uint32_t total = 0;
    if (is_aggregate(node)) {
        for (uint32_t i = 0; i < node->member_count; ++i) {
            total += cpom_type_packed_size(&node->members[i], previous_class);
        }
    } else if (node->kind == CPOM_KIND_ARRAY && node->element != nullptr) {
        // Elements are walked rather than multiplied, because the class one element ends with can
        // pad the next. With two 2-byte leaves of different classes per element, the first takes 2
        // + 4 bytes and the second 4 + 4.
        for (uint32_t k = 0; k < array_length(node); ++k) {
            total += cpom_type_packed_size(node->element, previous_class);
        }
    }
    return total;
}

uint32_t cpom_type_word_mask(const cpom_type_node* node, int32_t base, uint32_t* out_class, uint32_t wanted_class,
                             int32_t bias)
{
    if (node == nullptr) {
        return 0;
    }
    uint32_t ignored = kNoClass;
    return word_mask_at(node, base - bias, out_class != nullptr ? out_class : &ignored, wanted_class);
}

uint32_t cpom_symbols_word_mask(const cpom_linked_list* list, cpom_stage stage, const cpom_linked_program* program,
                                uint32_t wanted_class)
{
    if (list == nullptr) {
        return 0;
    }
    const uint16_t filter =
        program != nullptr && program->pair_count != 0 && stage < 16 ? static_cast<uint16_t>(1u << stage) : 0;
    // The stage mask has 16 bits, so a stage beyond them has no filter bit. Going on with filter 0
    // would count the outputs of all stages.
    if (program != nullptr && program->pair_count != 0 && filter == 0) {
        return 0;
    }
    return list_mask(list, filter, wanted_class);
}

uint32_t cpom_linked_output_word_mask(cpom_linked_program* program, uint32_t wanted_class)
{
    if (program == nullptr) {
        return 0;
    }
    output_choice choice;
    if (!choose_outputs(program, &choice)) {
        return 0;
    }
    // Callers of this query get the position flag updated as a side effect, which is why program
    // is not const.
    cpom_linked_note_position_output(program);
    return list_mask(choice.list, choice.filter, wanted_class);
}

void cpom_linked_note_position_output(cpom_linked_program* program)
{
    output_choice choice;
    // When no list can be chosen the flag keeps its earlier value.
    if (program == nullptr || !choose_outputs(program, &choice)) {
        return;
    }
    const cpom_symbol_ptrs ptrs{choice.list->count, choice.list->active, choice.list->nodes};
    program->outputs_have_position = choice.list->nodes != nullptr && cpom_symbols_have_code64(&ptrs) != 0 ? 1 : 0;
}

uint32_t cpom_type_consumed_word_mask(const cpom_type_node* node, uint32_t* out_class,
                                      const cpom_fragment_varying_map* inputs, int32_t bias,
                                      uint32_t count_unmatched)
{
    if (node == nullptr || inputs == nullptr) {
        return 0;
    }
    uint32_t ignored = kNoClass;
    uint32_t* cls = out_class != nullptr ? out_class : &ignored;
    const int32_t offset = node->offset_word - bias;
    if (is_leaf(node)) {
        *cls = leaf_class(node);
        // A count_unmatched of 1 waives the name and offset match but not the class test.
        if (*cls != kConsumedClass || (count_unmatched != 1 && !input_reads(inputs, node->name, offset))) {
            return 0;
        }
        return mask_at(offset, leaf_size(node));
    }
    uint32_t mask = 0;
    if (is_aggregate(node)) {
        for (uint32_t i = 0; i < node->member_count; ++i) {
            const cpom_type_node* member = &node->members[i];
            if (count_unmatched == 1 || input_reads(inputs, member->name, offset)) {
                mask |= word_mask_at(member, offset + member_offset(member), cls, kConsumedClass);
            }
        }
    } else if (node->kind == CPOM_KIND_ARRAY && node->element != nullptr) {
        const int32_t stride = static_cast<int32_t>(element_stride(node));
        for (uint32_t k = 0; k < array_length(node); ++k) {
            const int32_t at = offset + static_cast<int32_t>(k) * stride;
            // Each element is looked up under the array's own name at its own offset, so an array
            // that is read in part contributes only the elements read.
            if (count_unmatched == 1 || input_reads(inputs, node->name, at)) {
                mask |= word_mask_at(node->element, at, cls, kConsumedClass);
            }
        }
    }
    return mask;
}

uint32_t cpom_linked_consumed_word_mask(const cpom_linked_program* program, const cpom_linked_program* fragment)
{
    const cpom_fragment_varying_map* inputs = fragment_inputs(fragment);
    if (program == nullptr || inputs == nullptr) {
        return 0;
    }
    output_choice choice;
    if (!choose_outputs(program, &choice)) {
        return 0;
    }
    uint32_t mask = 0;
    for (uint32_t i = 0; i < choice.list->count && choice.list->nodes != nullptr; ++i) {
        const cpom_type_node* node = choice.list->nodes[i];
        if (passes(node, choice.filter)) {
            uint32_t cls = kNoClass;
            mask |= cpom_type_consumed_word_mask(node, &cls, inputs, 0, 0);
        }
    }
    return mask;
}

cpom_stage cpom_linked_last_producer_stage(const cpom_linked_program* program)
{
    if (program == nullptr || program->pair_count == 0 || program->pair_count > CPOM_PAIR_LISTS) {
        return CPOM_STAGE_COMPUTE;
    }
    const cpom_linked_pair& last = program->pairs[program->pair_count - 1];
    // A last pair that ends in evaluation or geometry makes that stage the producer; one that ends
    // in the fragment stage makes its from_stage the producer.
    if (last.to_stage == CPOM_STAGE_TESS_EVAL || last.to_stage == CPOM_STAGE_GEOMETRY) {
        return cpom_stage_at(last.to_stage);
    }
    return last.to_stage == kFragmentConsumer ? cpom_stage_at(last.from_stage) : CPOM_STAGE_COMPUTE;
}

const cpom_linked_list* cpom_linked_stage_output_list(const cpom_linked_program* program, cpom_stage stage)
{
    if (program == nullptr || program->pair_count == 0 || program->pair_count > CPOM_PAIR_LISTS) {
        return nullptr;
    }
    const cpom_linked_pair& last = program->pairs[program->pair_count - 1];
    switch (stage) {
    case CPOM_STAGE_VERTEX:
        return &last.list;
    case CPOM_STAGE_TESS_EVAL:
        // Evaluation outputs lie in the last pair's list only when that pair feeds the fragment
        // stage; otherwise they are in the program's general output list.
        return last.to_stage == kFragmentConsumer ? &last.list : &program->lists[CPOM_LINKED_OUTPUTS];
    case CPOM_STAGE_GEOMETRY:
        return &program->lists[CPOM_LINKED_STAGE_OUTPUTS];
    default:
        return nullptr;
    }
}

const void* cpom_record_table_find(const cpom_record_table* table, uint32_t key)
{
    // The key is the first four bytes of a record, so a smaller stride cannot hold one.
    if (table == nullptr || table->records == nullptr || table->stride < sizeof(uint32_t)) {
        return nullptr;
    }
    for (uint32_t i = 0; i < table->count; ++i) {
        const uint8_t* record = table->records + static_cast<size_t>(i) * table->stride;
        uint32_t record_key = 0;
        // Copied out rather than read through a cast pointer, since the stride need not keep
        // records aligned.
        if (memcpy_s(&record_key, sizeof(record_key), record, sizeof(record_key)) != 0) {
            cpom_log_copy_failure();
            return nullptr;
        }
        // The first match wins when keys repeat, and the result points into the table, so it lives
        // no longer than the table's records.
        if (record_key == key) {
            return record;
        }
    }
    return nullptr;
}
