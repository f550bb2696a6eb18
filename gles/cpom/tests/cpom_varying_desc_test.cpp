// Fragment varying descriptors: the encoder's bytes per mode, plain
// descriptors with their folding past 32 entries, special descriptors with
// their side pairs, sampler slots and key bits, and the draw-time marking
// of unset slots.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "gles/cpom/install/cpom_descriptor_tables.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/varying/cpom_varying_desc.h"

namespace varying_desc_test {

using Bytes = std::vector<uint8_t>;

// Plain descriptors start at byte 72 of the part and take 4 bytes each, so descriptor 1 is bytes
// 76 to 79.
Bytes plain(const uint8_t* part, uint32_t j)
{
    return Bytes(part + 72 + 4 * j, part + 76 + 4 * j);
}

TEST(CpomVaryingDescriptors, EncoderBytesPerModeQualifierAndDataType)
{
    // In the rows that are not flat, the low two bits of the second byte are the component count
    // less one: 3 components give the 2 in 0x72, 2 give the 1 in 0x81. The flat rows leave those
    // bits 0 whatever the count, as 0xC0 with 4 components and 0xD0 with 2 show.
    const struct {
        const char* what;
        uint32_t mode;
        uint32_t qualifier;
        uint8_t integer;
        uint32_t data_type;
        uint32_t components;
        Bytes bytes;
    } cases[] = {
        {"flat integer of precision class 0", 1, 2, 1, 0, 4, {9, 0xC0, 0x40}},
        {"flat float of class 0, narrow size", 1, 2, 0, 0, 4, {9, 0xC0, 0x00}},
        {"flat of class 1, half size", 1, 1, 0, 2, 2, {9, 0xD0, 0x40}},
        {"centroid mode keeps its qualifier code", 2, 4 | (2 << 3), 0, 1, 3, {9, 0x72, 0x00}},
        {"sample mode", 3, 2, 0, 3, 1, {9, 0x20, 0xC0}},
        {"produced integer, smooth", 4, 2, 1, 5, 4, {9, 0x03, 0x40}},
        {"produced integer, not smooth", 4, 0, 1, 0, 1, {9, 0x20, 0x00}},
        {"wide data type leaves the flag", 4, 2 | (4 << 3), 0, 7, 2, {9, 0x81, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cpom_fragment_input input = {};
        input.qualifier = c.qualifier;
        input.integer = c.integer;
        input.data_type = c.data_type;
        cpom_chunk_varying_entry entry = {};
        entry.mode = c.mode;
        uint8_t d[4] = {};
        // The 9 is the slot, which comes back as the first byte of each row.
        cpom_varying_descriptor_encode(&input, d, &entry, 9, c.components);
        // Compares three bytes; the fourth is not part of the expectation.
        EXPECT_EQ(Bytes(d, d + 3), c.bytes);
    }
}

// n plain entries of one float each in consecutive slots, order keys in
// entry order, the packing class of each from the function.
struct PlainSet {
    // The record points into this vector, so a PlainSet must not be copied, and the vector must
    // not grow after construction.
    std::vector<cpom_chunk_varying_entry> entries;
    std::vector<cpom_fragment_input> inputs;
    cpom_chunk_varying_record record = {};
    cpom_output_map map = {};
    cpom_fragment_varying_map varying = {};
    uint8_t part[200] = {};

    template <typename Packing>
    PlainSet(uint32_t n, Packing packing) : entries(n), inputs(CPOM_FRAGMENT_INPUTS)
    {
        // Entry k reads input k, so n may not exceed CPOM_FRAGMENT_INPUTS.
        for (uint32_t k = 0; k < n; ++k) {
            entries[k].component_mask = 255;
            entries[k].mode = 4;
            entries[k].order_key = static_cast<uint16_t>(k);
            entries[k].packing = packing(k);
            inputs[k].slot = static_cast<int32_t>(k);
            inputs[k].component_count = 1;
            inputs[k].qualifier = 2;
            inputs[k].data_type = 2;
            inputs[k].leaf_index = static_cast<uint8_t>(k);
        }
        record.count = static_cast<uint8_t>(n);
        record.entries = entries.data();
        varying.special_index = -1;
    }
    // Build fills the map with storage that the set has to give back, whether or not the
    // descriptors could be built.
    ~PlainSet() { cpom_output_map_free(&map); }
    int Build()
    {
        // The order matters: the map is collected first, then sorted by order key, and the builder
        // numbers its descriptors in that sorted order.
        cpom_output_map_plain(&record, &map);
        cpom_output_map_sort(&map);
        return cpom_plain_varying_descriptors_build(part, &map, &record, inputs.data(), &varying, nullptr);
    }
    // The count is six bits wide: the low four in the top of byte 0, the high two in the bottom of
    // byte 1. A count of 32 leaves the first part 0 and puts 2 in the second.
    uint32_t Count() const { return static_cast<uint32_t>((part[0] >> 4) | ((part[1] & 3) << 4)); }
};

TEST(CpomVaryingDescriptors, ThirtyThreeFloatsFoldIntoGroupsOfFour)
{
    PlainSet s(33, [](uint32_t) { return 3u; });
    ASSERT_EQ(s.Build(), GLES_STATUS_OK);
    // 33 floats make eight groups of four and one left over. The count field holds the components
    // less one, hence 3 for the full groups and 0 for the last.
    ASSERT_EQ(s.Count(), 9u);
    for (uint32_t j = 0; j < 9; ++j) {
        SCOPED_TRACE(j);
        const uint8_t count_field = j < 8 ? 3 : 0;
        // Slot 4j, the narrow flag of 32-bit data, class 3 and index j.
        EXPECT_EQ(plain(s.part, j), (Bytes{static_cast<uint8_t>(4 * j), count_field,
                                           static_cast<uint8_t>(0x43 | (j << 2)), 0}));
    }
    EXPECT_EQ(s.varying.plain_count, 9u);
    EXPECT_EQ(s.varying.plain_flags[0], 0u) << "produced entries clear their group-B flag";
}

TEST(CpomVaryingDescriptors, ThirtyThreeUnfoldableEntriesFail)
{
    // Classes alternate 1, 2, 1, 2, so no two neighbours share one and nothing folds. That leaves
    // 33 descriptors, one too many, while the 32 of the second set just fit.
    PlainSet s(33, [](uint32_t k) { return 1u + (k & 1); });
    EXPECT_EQ(s.Build(), GLES_STATUS_FAILED);
    PlainSet fits(32, [](uint32_t k) { return 1u + (k & 1); });
    ASSERT_EQ(fits.Build(), GLES_STATUS_OK);
    EXPECT_EQ(fits.Count(), 32u);
    // Separate index counters per class: entry 31 is the 16th of class 2.
    EXPECT_EQ(plain(fits.part, 31), (Bytes{31, 0x00, static_cast<uint8_t>(0x42 | (15 << 2)), 0}));
}

TEST(CpomVaryingDescriptors, EntriesOfOneOrderKeyShareADescriptor)
{
    PlainSet s(3, [](uint32_t) { return 1u; });
    s.entries[0].order_key = 5;
    s.entries[1].order_key = 5;  // the same key as entry 0
    s.entries[2].order_key = 1;
    s.entries[2].component_mask = 0x6;  // components 1 and 2 of slot 2
    s.varying.special_index = 2;
    ASSERT_EQ(s.Build(), GLES_STATUS_OK);
    ASSERT_EQ(s.Count(), 2u);
    // Entry 2 has the lowest key and comes first. Its slot 2 plus first component 1 gives 3, and
    // its two components give a count field of 1.
    EXPECT_EQ(plain(s.part, 0), (Bytes{3, 0x01, 0x41, 0}));
    // Entries 0 and 1 merge into this one. 0x45 is the flag 0x40, index 1 shifted left by two, and
    // class 1.
    EXPECT_EQ(plain(s.part, 1), (Bytes{0, 0x00, 0x45, 0}));
    EXPECT_EQ(s.varying.special_index, 0) << "renumbered to the entry's place in the ordered list";
}

// One special varying with everything it refers to. The members point at each other (record to
// entries, entries to subs, symbols to the producer node), so a set must stay where it was
// constructed and not be copied.
struct SpecialSet {
    cpom_chunk_varying_sub subs[2] = {};
    cpom_chunk_varying_entry entries[1] = {};
    cpom_fragment_input inputs[CPOM_FRAGMENT_INPUTS] = {};
    cpom_chunk_varying_record record = {};
    cpom_type_node node = {};
    cpom_type_node producer = {};
    cpom_type_node* producer_list[1] = {&producer};
    cpom_symbol_ptrs producer_ptrs = {1, 1, producer_list};
    cpom_varying_symbols symbols = {};
    cpom_output_map map = {};
    cpom_fragment_varying_map varying = {};
    cpom_special_scratch scratch = {};
    // Carries the same {7, 8} pair as the sub-entry set up in the constructor.
    cpom_sampler_usage usage[1] = {{2, {7, 8}}};
    uint8_t part[200] = {};
    // The builder receives this by address and advances it when a key takes a sampler slot.
    uint32_t counter = 3;

    SpecialSet()
    {
        node.name = "v";
        producer.name = "v";
        producer.offset_word = 12;
        entries[0].component_mask = 255;
        entries[0].sub_count = 1;
        // A single sub-entry is in use, which makes it both the first and the last; the filter
        // cases below depend on that.
        entries[0].subs = subs;
        record.count = 1;
        record.entries = entries;
        inputs[0].slot = 5;
        inputs[0].qualifier = 4 | (4 << 3);
        inputs[0].node = &node;
        inputs[0].leaf_index = 2;
        subs[0] = {4, 0, 0x13, 0x2B, 0xFFFF, 0, 2, 0x1F, 1, {7, 8}, 0x5A5};
        symbols.producer_outputs = cpom_part_list_of_ptrs(&producer_ptrs);
        scratch.usage = usage;
        scratch.usage_count = 1;
        varying.special_index = -1;
    }
    ~SpecialSet() { cpom_output_map_free(&map); }
    int Build()
    {
        // Drops the map of an earlier Build, so a second call on the same set does not leak it. On
        // a fresh set the map is still zeroed.
        cpom_output_map_free(&map);
        EXPECT_EQ(cpom_output_map_expanded(&record, &map), GLES_STATUS_OK);
        cpom_output_map_sort(&map);
        return cpom_special_varying_descriptors_build(part, &map, &record, inputs, &varying, &symbols, &scratch,
                                                      &counter);
    }
    // Special descriptors start at byte 8 and the plain ones at 72; this reads the first special
    // one, 8 bytes long.
    Bytes Descriptor() const { return Bytes(part + 8, part + 16); }
};

TEST(CpomVaryingDescriptors, SpecialDescriptorOfASubEntryOfKindFour)
{
    SpecialSet s;
    ASSERT_EQ(s.Build(), GLES_STATUS_OK);
    // Slot 5; format 1, interpolation 1, qualifier 2; class 2 with the
    // narrow flag; third word 3 and the key as the slot; usage 3, seventh
    // word 15 and the tenth word in bits 7-17 of the second word.
    EXPECT_EQ(s.Descriptor(), (Bytes{5, 0x91, 0x42, 0xB3, 0xBF, 0xD2, 0x02, 0x00}));
    // The low nibble of byte 0 counts special descriptors, next to the plain count in the high
    // nibble.
    EXPECT_EQ(s.part[0] & 0xF, 1);
    EXPECT_EQ(s.varying.special_count, 1u);
    EXPECT_EQ(s.varying.side_pairs[0].kind, 1u);
    // The id is the whole tenth word. In the descriptor the same value is shifted by 7: 0x5A5 << 7
    // is 0x2D280, and with 0x3F below it makes 0x2D2BF, stored low byte first as BF D2 02.
    EXPECT_EQ(s.varying.side_pairs[0].id, 0x5A5u);
    EXPECT_EQ(s.varying.special_nodes[0], &s.node);
    EXPECT_EQ(s.varying.special_leaves[0], 2);
}

TEST(CpomVaryingDescriptors, OwnValueKindsTakeTheirProducerOffset)
{
    SpecialSet s;
    s.subs[0].kind = 1;
    // Set beforehand so that the 0 expected after the build shows the flag was cleared.
    s.varying.special_flags[0] = 1;
    ASSERT_EQ(s.Build(), GLES_STATUS_OK);
    EXPECT_EQ(s.Descriptor()[1], 0x95) << "format 5, interpolation 1";
    EXPECT_EQ(s.varying.special_flags[0], 0u);
    // 2 + 12 = 14.
    EXPECT_EQ(s.varying.special_offsets[0], 14) << "leaf 2 plus the producer output's offset word";
    EXPECT_EQ(s.varying.side_pairs[0].id, 0u) << "only formats 1 and 2 carry a side pair";
}

TEST(CpomVaryingDescriptors, KeysTakeSamplerSlotsAndTheirSamplerBits)
{
    // Input mode 1: the key takes a plain sampler slot from the counter.
    SpecialSet s;
    // An 8-byte header and four records of 28 bytes; the capacity goes into the first word of the
    // header.
    uint8_t table[8 + 4 * 28] = {};
    const uint32_t capacity = 4;
    memcpy(table, &capacity, 4);
    const cpom_key_flag flags[] = {{0x2B, 0}};
    s.scratch.input_mode = 1;
    s.scratch.key_flags = flags;
    s.scratch.key_flag_count = 1;
    s.scratch.slot_table = table;
    ASSERT_EQ(s.Build(), GLES_STATUS_OK);
    // The high nibble is now slot 3, the counter's starting value, instead of the key's low nibble
    // 0xB; the low nibble is still the third word's 3.
    EXPECT_EQ(s.Descriptor()[3], 0x33);
    EXPECT_EQ(s.counter, 4u);
    // The key lands in table record 0 although its sampler slot is 3, so the two numbers are not
    // interchangeable.
    EXPECT_EQ(cpom_sampler_slot_record(table, 0).key, 0x2Bu);

    // Input mode 0 with the key in the stage's key list: the sampler's top
    // bits, and the filter word of a first-record filter pass.
    SpecialSet k;
    // This node's offset word equals the sub-entry's key 0x2B, and the sampler's binding below
    // repeats it.
    cpom_type_node keyed = {};
    keyed.offset_word = 0x2B;
    cpom_type_node* keys[] = {&keyed};
    const cpom_symbol_ptrs key_ptrs = {1, 1, keys};
    cmpbe_chunk_SYMB samplers[1] = {};
    samplers[0].binding = 0x2B;
    samplers[0].location = 0x80000000u;
    const cmpbe_chunk_SSYM sampler_set = {1, 0, samplers};
    k.scratch.key_list = cpom_part_list_of_ptrs(&key_ptrs);
    k.scratch.fragment_samplers = &sampler_set;
    k.scratch.filter_kind = 2;
    k.scratch.filter_word = 2;
    ASSERT_EQ(k.Build(), GLES_STATUS_OK);
    // Without keys or filters these two bytes are 0x02 and 0x00, so the sampler and filter
    // settings show up in the last byte alone.
    EXPECT_EQ(k.Descriptor()[6], 0x02) << "only the tenth word's top bit";
    EXPECT_EQ(k.Descriptor()[7], 0x05);

    // Without a lookup result, a last-filter pass on the last sub-entry.
    SpecialSet f;
    f.scratch.filter_kind = 3;
    // Matches the sub-entry's key. No key list is set in this case.
    f.scratch.filter_key = 0x2B;
    f.scratch.filter_word = 1;
    f.scratch.binary_flags = 1u << 17;
    ASSERT_EQ(f.Build(), GLES_STATUS_OK);
    // Compared with the unfiltered 0x02 and 0x00, bit 7 of this byte and the low two bits of the
    // next are added.
    EXPECT_EQ(f.Descriptor()[6], 0x82);
    EXPECT_EQ(f.Descriptor()[7], 0x03);
}

TEST(CpomVaryingDescriptors, DrawWithoutInputWordsPointsPlainDescriptorsAtTheConstantSlot)
{
    uint8_t part[200] = {};
    part[0] = 3 << 4;  // three plain descriptors, input size 0
    const uint8_t descriptors[3][4] = {{5, 0x13, 0x41, 0}, {130, 0x12, 0x41, 0}, {7, 0xC0, 0x42, 0}};
    memcpy(part + 72, descriptors, sizeof(descriptors));
    cpom_descriptor_mark_unset_slots(part);
    // The slot becomes 128 and the low two bits of the second byte become 1, while its upper bits
    // stay: 0x13 turns into 0x11, and 0xC0 in the third descriptor into 0xC1.
    EXPECT_EQ(plain(part, 0), (Bytes{128, 0x11, 0x41, 0}));
    EXPECT_EQ(plain(part, 1), (Bytes{130, 0x12, 0x41, 0})) << "a slot of 128 and above is left";
    EXPECT_EQ(plain(part, 2), (Bytes{128, 0xC1, 0x42, 0}));

    // The call edits the descriptors in place, so they are restored before the second run.
    memcpy(part + 72, descriptors, sizeof(descriptors));
    // The input size starts at bit 2, above the two high bits of the plain count, which stay 0
    // here. With a size other than 0 the descriptor keeps its slot 5.
    part[1] = 1 << 2;  // input size 1
    cpom_descriptor_mark_unset_slots(part);
    EXPECT_EQ(plain(part, 0), (Bytes{5, 0x13, 0x41, 0}));
}

}  // namespace varying_desc_test
