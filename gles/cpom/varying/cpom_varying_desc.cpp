/*
 * Encodes a fragment stage's inputs into the two descriptor arrays of a varying part and notes in
 * a varying map which node and leaf each descriptor came from. Both builds walk an output map in
 * its given order, skip a record whose value repeats the one before, and store their header count
 * only after the walk has succeeded. The plain build may merge neighbouring inputs, while the
 * special build also turns sampler keys into slots. The last pass edits finished plain descriptors
 * in place, so it has to follow the plain build.
 */
#include "gles/cpom/varying/cpom_varying_desc.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_descriptor_tables.h"
#include "gles/cpom/cpom_module.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/pfd.h"

namespace {

using DescLayout::Field;
using DescLayout::Load;
using DescLayout::Store;

namespace Header = cpom_varying_header;

// A plain descriptor, 4 bytes: the hardware's normal-attribute element.
namespace Plain {
namespace Nad = DescLayout::Nad;
using Slot = Nad::AttrIndex;
// The component count minus one, as stored.
using Count = Field<Nad::ElementSize::offset, Nad::ElementSize::width>;
using Interpolation = Nad::InterpolationMode;
using Qualifier = Nad::InterpolationLocation;
using Class = Nad::WaitStationFlag;
using ClassIndex = Nad::SubWaitStationId;
using Narrow = Nad::TargetVgprSize;
using SampleMode = Nad::InsertRcpW;
}  // namespace Plain

// A special descriptor, 8 bytes: the hardware's prefetched-attribute
// element.
namespace Special {
namespace Pfd = DescLayout::Pfd;
using Slot = Pfd::AttrIndex;
using Format = Pfd::SampleOp;
using Interpolation = Pfd::InterpolationMode;
using Qualifier = Pfd::InterpolationLocation;
using Class = Pfd::WaitStationFlag;
using ClassIndex = Pfd::SubWaitStationId;
using Narrow = Pfd::TargetVgprSize;
using Third = Pfd::Tsharp;
using Sampler = Pfd::Ssharp;
using Usage = Pfd::BypassDestination;
using Seventh = Pfd::WriteMask;
using Value = Pfd::Imms;
using KeyBits = Pfd::ReuseMode;
using FilterWord = Pfd::ReductOp;
}  // namespace Special

constexpr uint32_t PLAIN_SIZE = CPOM_VARYING_PLAIN_SIZE;
constexpr uint32_t SPECIAL_SIZE = CPOM_VARYING_SPECIAL_SIZE;
constexpr uint32_t ALL_COMPONENTS = 255;
constexpr uint32_t QUALIFIER_FLAT_INTEGER = 3;  // mode 1's qualifier code
enum : uint32_t {
    MODE_FLAT = 1,
    MODE_CENTROID = 2,
    MODE_SAMPLE = 3,
    MODE_PRODUCED = 4,
};
constexpr uint32_t FRAGMENT_STAGE = 5;
constexpr uint32_t BINARY_FLAG_LAST_FILTER = 1u << 17;
constexpr uint32_t FILTER_PASS_FIRST = 2;
constexpr uint32_t FILTER_PASS_LAST = 3;

// Sends every packing other than 1 and 2, 0 included, to class 3. The result therefore stays
// within 1 to 3 and can index the builds' four-entry next_index arrays.
uint32_t class_of_packing(uint32_t packing)
{
    return packing == 1 || packing == 2 ? packing : 3;
}

uint32_t popcount8(uint32_t mask)
{
    return static_cast<uint32_t>(__builtin_popcount(mask & 0xFFu));
}

// Zero is handled apart because __builtin_ctz is undefined for it. Mask 0x0C gives 2.
uint32_t lowest_bit(uint32_t mask)
{
    return mask == 0 ? 0 : static_cast<uint32_t>(__builtin_ctz(mask));
}

// The producer offset of a node: its leaf index plus the offset word of
// the producer's output of the same name (0 when there is none).
int32_t producer_offset(const cpom_fragment_input& input, const cpom_varying_symbols* symbols)
{
    int32_t offset = 0;
    const cpom_part_list* list = symbols != nullptr ? &symbols->producer_outputs : nullptr;
    for (uint32_t i = 0; list != nullptr && input.node != nullptr && input.node->name != nullptr && i < list->count;
         ++i) {
        const cpom_type_node* node = cpom_part_list_node(list, i);
        if (node != nullptr && node->name != nullptr && cpom_names_equal(node->name, input.node->name) != 0) {
            offset = node->offset_word;
            break;
        }
    }
    return static_cast<int32_t>(input.leaf_index) + offset;
}

uint32_t count_of(const uint8_t* d)
{
    return static_cast<uint32_t>(Load<Plain::Count>(d)) + 1;
}

// Whether the new descriptor can join the one before it.
bool foldable(const uint8_t* previous, const uint8_t* next, uint32_t value, const uint8_t* part)
{
    constexpr uint8_t CLASS_BITS = 0x43;  // byte 2 bits 0, 1 and 6
    // A merged descriptor keeps only the earlier one's settings, so both must agree on them. The
    // new descriptor needs its class stored before this test, while its class index is given out
    // afterwards.
    if ((previous[1] >> 4) != (next[1] >> 4) || (previous[2] & CLASS_BITS) != (next[2] & CLASS_BITS)) {
        return false;
    }
    // Slots of 128 and above are codes, not places in a run of components. A negative slot is
    // refused here as well, since value is unsigned.
    if (value > 127 || Load<Plain::Qualifier>(next) == QUALIFIER_FLAT_INTEGER) {
        return false;
    }
    // Reads the part's header, so Input80 has to be in place before the plain build runs. When it
    // is non-zero, an input at slot 1 keeps its own descriptor.
    if (value == 1 && Load<Header::Input80>(part) != 0) {
        return false;
    }
    const uint32_t previous_count = count_of(previous);
    // The new input has to start exactly where the previous one ends, with at most four components
    // in total. Slot 8 with 2 components accepts 2 more at slot 10, but nothing at 11.
    if (Load<Plain::Slot>(previous) + previous_count != value || previous_count + count_of(next) > 4) {
        return false;
    }
    // Without the Narrow flag only an even count may be extended, so 2 can grow to 4 but 1 or 3
    // cannot grow.
    return Load<Plain::Narrow>(previous) != 0 || previous_count % 2 == 0;
}

const cmpbe_chunk_SYMB* fragment_sampler(const cpom_special_scratch* scratch, uint32_t key)
{
    const cmpbe_chunk_SSYM* set = scratch != nullptr ? scratch->fragment_samplers : nullptr;
    for (uint32_t i = 0; set != nullptr && set->symbols != nullptr && i < set->count; ++i) {
        if (set->symbols[i].binding == key) {
            return &set->symbols[i];
        }
    }
    return nullptr;
}

uint32_t format_code(uint32_t kind)
{
    static constexpr uint8_t CODES[7] = {0, 5, 3, 4, 1, 2, 6};
    return kind < 7 ? CODES[kind] : 0;
}

}  // namespace

// Later stores override earlier ones: the qualifier's interpolation goes in first and the entry's
// mode may replace it. Narrow can be set by the integer cases or by the data type, and size_rule
// keeps the second from undoing the first. A flat entry is encoded with one component whatever
// count is passed.
void cpom_varying_descriptor_encode(const cpom_fragment_input* input, uint8_t* descriptor,
                                    const cpom_chunk_varying_entry* entry, uint32_t value, uint32_t components)
{
    const uint32_t q = input->qualifier;
    Store<Plain::Slot>(descriptor, value & 0xFFu);
    Store<Plain::Count>(descriptor, (components - 1) & 3u);
    Store<Plain::Interpolation>(descriptor, cpom_qualifier_mode_low(q));
    bool size_rule = true;
    if (entry->mode == MODE_FLAT) {
        Store<Plain::Qualifier>(descriptor, QUALIFIER_FLAT_INTEGER);
        Store<Plain::Count>(descriptor, 0u);
        if (cpom_precision_class(q) == 0) {
            Store<Plain::Interpolation>(descriptor, 0u);
            if (input->integer != 0) {
                Store<Plain::Narrow>(descriptor, 1u);
                size_rule = false;
            }
        } else {
            Store<Plain::Interpolation>(descriptor, 1u);
        }
    } else {
        if (entry->mode == MODE_CENTROID) {
            Store<Plain::Interpolation>(descriptor, 3u);
        }
        Store<Plain::Qualifier>(descriptor, cpom_qualifier_mode_high(q));
        // Outside sample mode the interpolation is read back, and an integer input gets Narrow
        // only if it is still 0. A centroid entry has just been set to 3, so it goes on to the
        // data type rule.
        if (entry->mode == MODE_SAMPLE) {
            Store<Plain::Interpolation>(descriptor, 2u);
            Store<Plain::SampleMode>(descriptor, 1u);
        } else if (Load<Plain::Interpolation>(descriptor) == 0 && input->integer != 0) {
            Store<Plain::Narrow>(descriptor, 1u);
            size_rule = false;
        }
    }
    if (size_rule) {
        // Data types 0 and 1 clear Narrow, 2 and 3 set it, and larger ones leave it as it was,
        // which is 0 in the zeroed descriptor the plain build passes.
        if (input->data_type <= 1) {
            Store<Plain::Narrow>(descriptor, 0u);
        } else if (input->data_type <= 3) {
            Store<Plain::Narrow>(descriptor, 1u);
        }
    }
}

// i numbers the descriptors in the part and plain_count the rows of the map. They rise together,
// but plain_count continues from the value it came with, so it has to arrive as 0 for the two to
// agree.
int cpom_plain_varying_descriptors_build(uint8_t* part, const cpom_output_map* ordered,
                                         const cpom_chunk_varying_record* record, const cpom_fragment_input* inputs,
                                         cpom_fragment_varying_map* map, const cpom_varying_symbols* symbols)
{
    if (part == nullptr || ordered == nullptr || record == nullptr || record->entries == nullptr ||
        inputs == nullptr || map == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "params are NULL");
        return GLES_STATUS_FAILED;
    }
    uint32_t i = 0;
    uint32_t next_index[4] = {};
    bool have_previous = false;
    uint16_t previous_key = 0;
    const int32_t special_entry = map->special_index;
    for (uint32_t p = 0; p < ordered->count; ++p) {
        const cpom_output_map_record& r = ordered->records[ordered->order[p]];
        // Only neighbours are compared, so the order array has to bring equal values together.
        // have_previous keeps a first record with value 0 from being taken for a repeat.
        if (have_previous && r.value == previous_key) {
            continue;
        }
        have_previous = true;
        previous_key = r.value;
        const uint32_t k = r.output;
        if (k >= record->count || k >= CPOM_FRAGMENT_INPUTS) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "plain varying %u of %u entries", k, record->count);
            return GLES_STATUS_FAILED;
        }
        // Compared with the index the map came with: a renumbered index
        // must not be taken for a later entry's.
        if (static_cast<int32_t>(k) == special_entry) {
            map->special_index = static_cast<int16_t>(p);
        }
        // The array is full once i equals CPOM_PLAIN_DESCRIPTORS. This comes before folding is
        // considered, so any further distinct input then fails the build.
        if (i > CPOM_PLAIN_DESCRIPTORS - 1) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "fragment inputs need more than %u varying descriptors",
                       CPOM_PLAIN_DESCRIPTORS);
            return GLES_STATUS_FAILED;
        }
        const cpom_chunk_varying_entry& v = record->entries[k];
        const cpom_fragment_input& e = inputs[k];
        uint32_t value = static_cast<uint32_t>(e.slot);
        uint32_t components = e.component_count;
        // A partial mask moves the start to its lowest set bit and counts only the set bits. Slot
        // 8 with mask 0x0C becomes two components at 10.
        if (v.component_mask != ALL_COMPONENTS) {
            components = popcount8(v.component_mask);
            value += lowest_bit(v.component_mask);
        }
        // The row is filled before the fold decision. A folded input does not advance plain_count,
        // so the next input takes over the same row.
        const uint32_t b = map->plain_count < CPOM_PLAIN_DESCRIPTORS ? map->plain_count : CPOM_PLAIN_DESCRIPTORS - 1;
        map->plain_nodes[b] = e.node;
        map->plain_leaves[b] = e.leaf_index;
        if (v.mode == MODE_FLAT || v.mode == MODE_PRODUCED) {
            map->plain_flags[b] = 0;
            map->plain_offsets[b] = producer_offset(e, symbols);
        }
        uint8_t descriptor[PLAIN_SIZE] = {};
        cpom_varying_descriptor_encode(&e, descriptor, &v, value & 0xFFFFu, components);
        Store<Plain::Class>(descriptor, class_of_packing(v.packing));
        uint8_t* previous = i > 0 ? part + CPOM_VARYING_PLAIN_BYTE + PLAIN_SIZE * (i - 1) : nullptr;
        // Folding is tried only when the ordered list, repeats included, is longer than the array.
        // Otherwise each distinct input keeps its own descriptor.
        if (ordered->count > CPOM_PLAIN_DESCRIPTORS && previous != nullptr &&
            foldable(previous, descriptor, value, part)) {
            // Counts are stored less one: merging 2 and 2 gives (2 + 2 - 1) & 3 = 3, which reads
            // back as 4.
            Store<Plain::Count>(previous, (count_of(previous) + count_of(descriptor) - 1) & 3u);
            continue;
        }
        const uint32_t cls = static_cast<uint32_t>(Load<Plain::Class>(descriptor));
        // Each class numbers its own descriptors from 0, wrapping after 15. A folded input has
        // already left the loop body and uses up no number.
        Store<Plain::ClassIndex>(descriptor, next_index[cls]++ & 15u);
        memcpy(part + CPOM_VARYING_PLAIN_BYTE + PLAIN_SIZE * i, descriptor, PLAIN_SIZE);
        ++i;
        ++map->plain_count;
    }
    Store<Header::Plains>(part, i);
    return GLES_STATUS_OK;
}

// Adding one sets a match apart from the 0 returned when no row fits: a first of 1 gives 2. Two
// bits are kept, so the distinction holds for a first of 0 to 2.
uint32_t cpom_special_sampler_usage(const cpom_chunk_varying_sub* sub, const cpom_special_scratch* scratch)
{
    for (uint32_t i = 0; scratch != nullptr && scratch->usage != nullptr && i < scratch->usage_count; ++i) {
        const cpom_sampler_usage& u = scratch->usage[i];
        if (u.words[0] == sub->usage[0] && u.words[1] == sub->usage[1]) {
            return (u.first + 1u) & 3u;
        }
    }
    return 0;
}

uint32_t cpom_special_narrow_flag(const cpom_chunk_varying_sub* sub)
{
    return sub->second != 1 ? 1u : 0u;
}

// What an unlisted key means depends on the mode. With input_mode 0 the key must be among the key
// list's offset words or the answer is 0. In other modes it counts as found unless its key flag
// or, failing a flag, the first sampler list rules it out.
uint32_t cpom_special_key_lookup(uint32_t key, const cpom_special_scratch* scratch)
{
    if (scratch == nullptr) {
        return 1;
    }
    if (scratch->input_mode == 0) {
        for (uint32_t i = 0; i < scratch->key_list.count; ++i) {
            const cpom_type_node* node = cpom_part_list_node(&scratch->key_list, i);
            if (node != nullptr && static_cast<uint32_t>(node->offset_word) == key) {
                return 1;
            }
        }
        return 0;
    }
    for (uint32_t i = 0; scratch->key_flags != nullptr && i < scratch->key_flag_count; ++i) {
        if (scratch->key_flags[i].key == key) {
            return scratch->key_flags[i].flag;
        }
    }
    const cpom_symbol_ptrs* first = scratch->samplers[0];
    for (uint32_t i = 0; first != nullptr && first->nodes != nullptr && i < first->count; ++i) {
        if (first->nodes[i] != nullptr && static_cast<uint32_t>(first->nodes[i]->stage_words[FRAGMENT_STAGE]) == key) {
            return 0;
        }
    }
    return 1;
}

// Unlike in the plain build, a full array ends the walk without an error, and the remaining inputs
// get no descriptor. An empty list leaves the map's special_count as it came.
int cpom_special_varying_descriptors_build(uint8_t* part, const cpom_output_map* ordered,
                                           const cpom_chunk_varying_record* record,
                                           const cpom_fragment_input* inputs, cpom_fragment_varying_map* map,
                                           const cpom_varying_symbols* symbols, const cpom_special_scratch* scratch,
                                           uint32_t* counter)
{
    if (part == nullptr || ordered == nullptr || record == nullptr || record->entries == nullptr ||
        inputs == nullptr || map == nullptr || scratch == nullptr || counter == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "params are NULL");
        return GLES_STATUS_FAILED;
    }
    uint32_t i = 0;
    uint32_t next_index[4] = {};
    bool have_previous = false;
    uint16_t previous_key = 0;
    for (uint32_t p = 0; p < ordered->count && i < CPOM_SPECIAL_DESCRIPTORS; ++p) {
        const cpom_output_map_record& r = ordered->records[ordered->order[p]];
        if (have_previous && r.value == previous_key) {
            continue;
        }
        have_previous = true;
        previous_key = r.value;
        const uint32_t k = r.output;
        const cpom_chunk_varying_entry* v = k < record->count ? &record->entries[k] : nullptr;
        if (v == nullptr || k >= CPOM_FRAGMENT_INPUTS || r.sub < 0 || v->subs == nullptr ||
            static_cast<uint32_t>(r.sub) >= v->sub_count) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "special varying %u.%d is not in the record", k, r.sub);
            return GLES_STATUS_FAILED;
        }
        const cpom_chunk_varying_sub& s = v->subs[r.sub];
        const cpom_fragment_input& e = inputs[k];
        uint8_t* d = part + CPOM_VARYING_SPECIAL_BYTE + SPECIAL_SIZE * i;
        // The descriptor is written straight into the part and some fields are stored only in
        // certain cases, so old bytes must go first. If slot allocation fails below, it stays half
        // written and the header count unchanged.
        memset(d, 0, SPECIAL_SIZE);
        const uint32_t first_component = v->component_mask != ALL_COMPONENTS ? lowest_bit(v->component_mask) : 0;
        Store<Special::Slot>(d, (static_cast<uint32_t>(e.slot) + first_component) & 0x7Fu);
        const uint32_t format = format_code(s.kind);
        Store<Special::Format>(d, format);
        const bool own_value = s.kind == 1 || s.kind == 6;
        Store<Special::Interpolation>(d, own_value ? 1u : cpom_qualifier_mode_low(e.qualifier));
        Store<Special::Qualifier>(d, cpom_qualifier_mode_high(e.qualifier));
        if (format == 1 || format == 2) {
            map->side_pairs[i] = {s.eighth, s.tenth};
            Store<Special::Value>(d, s.tenth & 0x7FFu);
        }
        if (own_value) {
            map->special_flags[i] = 0;
            map->special_offsets[i] = producer_offset(e, symbols);
        }
        Store<Special::Narrow>(d, cpom_special_narrow_flag(&s));
        Store<Special::Third>(d, s.third & 15u);
        uint32_t key = s.key;
        uint32_t found = cpom_special_key_lookup(key, scratch);
        // The key itself serves as the slot unless input_mode is 1. It is kept beside the
        // allocated slot because the sampler and filter tests below compare keys.
        uint32_t slot = key;
        if (scratch->input_mode == 1) {
            const int rc = cpom_sampler_slot_alloc(key, scratch->samplers[0], scratch->samplers[1],
                                                   scratch->slot_table, counter, static_cast<int>(found), &slot);
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
        }
        Store<Special::Sampler>(d, slot & 15u);
        const bool last = p + 1 == ordered->count;
        // A found key takes the filter word only for filter kind 2, and only if it is bound to the
        // first fragment sampler. A key not found takes it only for kind 3, when the filter key,
        // the binary flag and the last position all agree.
        if (found != 0) {
            const cmpbe_chunk_SYMB* sampler = fragment_sampler(scratch, key);
            Store<Special::KeyBits>(d, sampler != nullptr ? sampler->location >> 30 : 0u);
            const cmpbe_chunk_SSYM* set = scratch->fragment_samplers;
            if (scratch->filter_kind == FILTER_PASS_FIRST && set != nullptr && set->symbols != nullptr &&
                set->count != 0 && set->symbols[0].binding == key) {
                Store<Special::FilterWord>(d, scratch->filter_word & 3u);
            }
        } else if (scratch->filter_kind == FILTER_PASS_LAST && key == scratch->filter_key &&
                   (scratch->binary_flags & BINARY_FLAG_LAST_FILTER) != 0 && last) {
            Store<Special::KeyBits>(d, 3u);
            Store<Special::FilterWord>(d, scratch->filter_word & 3u);
        }
        const uint32_t cls = class_of_packing(s.packing);
        Store<Special::Class>(d, cls);
        Store<Special::ClassIndex>(d, next_index[cls]++ & 7u);
        Store<Special::Usage>(d, cpom_special_sampler_usage(&s, scratch));
        Store<Special::Seventh>(d, s.seventh & 15u);
        map->special_nodes[i] = e.node;
        map->special_leaves[i] = e.leaf_index;
        ++i;
        map->special_count = i;
    }
    Store<Header::Specials>(part, i);
    return GLES_STATUS_OK;
}

// Slots already at 128 or above keep their slot and count. A rewritten slot has bit 7 set, so a
// second run changes nothing more. The stored count of 1 means two components.
void cpom_descriptor_mark_unset_slots(uint8_t* part)
{
    if (part == nullptr || Load<Header::InputSize>(part) != 0) {
        return;
    }
    const uint32_t plains = static_cast<uint32_t>(Load<Header::Plains>(part));
    for (uint32_t j = 0; j < plains && j < CPOM_PLAIN_DESCRIPTORS; ++j) {
        uint8_t* d = part + CPOM_VARYING_PLAIN_BYTE + PLAIN_SIZE * j;
        if ((d[0] & 0x80u) == 0) {
            d[0] = CPOM_CONSTANT_SLOT;
            Store<Plain::Count>(d, 1u);
        }
    }
}
