// Stage executables' read side: variant order and lookup, part copies, the
// fragment varying descriptor block and its uniform-fed targets, and the
// uniform storage a variant needs.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gles/cpom/install/cpom_binary_load.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"

namespace executable_test {

// An executable whose variants carry the given flags and order bytes,
// sorted as installation sorts them.
struct Executable {
    // The entries point into variants and the record points into both vectors, so an instance must
    // stay where it is built: a copy would keep pointing at the first one's storage.
    std::vector<cpom_stage_variant> variants;
    std::vector<cpom_variant_entry> entries;
    cpom_stage_executable record = {};

    explicit Executable(std::initializer_list<std::pair<uint32_t, uint8_t>> flags_and_order)
    {
        for (auto [flags, order] : flags_and_order) {
            cpom_stage_variant v = {};
            v.variant_flags = flags;
            v.order = order;
            variants.push_back(v);
        }
        // A second loop, because the first may reallocate variants while it grows, and entry
        // pointers taken there would dangle. The last field keeps the variant's position before
        // sorting.
        for (size_t i = 0; i < variants.size(); ++i) {
            entries.push_back({&variants[i], 0, nullptr, i});
        }
        qsort(entries.data(), entries.size(), sizeof(cpom_variant_entry), cpom_variant_entry_compare);
        record.set.entries = entries.data();
        record.set.variants = variants.data();
        record.set.variant_count = variants.size();
    }
};

TEST(CpomExecutable, PlainVariantsComeFirstThenOrderThenIndex)
{
    // Worked out by hand: 0x8 and 0 count as plain and go first, by order byte, as indexes 3
    // (order 2) and 1 (order 5). The rest follow: indexes 0 and 4 tie at order 0 and keep index
    // order, then 2 with order 1.
    Executable e({{CPOM_VARIANT_VERTEX_RENDER, 0}, {0, 5}, {CPOM_VARIANT_VERTEX_BINNING, 1}, {0x8, 2},
                  {CPOM_VARIANT_VERTEX_RENDER, 0}});
    std::vector<uint64_t> order;
    for (const cpom_variant_entry& entry : e.entries) {
        order.push_back(entry.index);
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{3, 1, 0, 4, 2}));

    // A lookup matches the flag word itself, not the plain class: flags 0 must give index 1
    // although 0x8 sorts in front of it. Of the two render variants, the one first in sorted
    // order, index 0, is returned.
    const struct {
        uint32_t flags;
        int64_t index;  // -1: none
    } lookups[] = {{0, 1}, {0x8, 3}, {CPOM_VARIANT_VERTEX_RENDER, 0}, {CPOM_VARIANT_VERTEX_BINNING, 2},
                   {CPOM_VARIANT_VERTEX_AUX, -1}};
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.flags);
        const cpom_variant_entry* found = cpom_executables_find(&e.record, l.flags);
        if (l.index < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->index, static_cast<uint64_t>(l.index));
        }
    }
}

// The fragment varying part's header, as the varying build, the draw-time
// relocation and the fragment program part read it: each field written
// with all its bits set into a clear header must set exactly its own bits.
template <typename F>
uint64_t bits_of_field()
{
    uint8_t header[CPOM_VARYING_HEADER_SIZE] = {};
    // The all-ones value is built by a 64-bit shift, so F::width has to stay below 64. Reading the
    // eight bytes back as one word puts byte 4 bit 3 at bit 35 on a little-endian host, the
    // numbering the table below uses.
    DescLayout::Store<F>(header, (uint64_t{1} << F::width) - 1);
    uint64_t word;
    memcpy(&word, header, sizeof(word));
    return word;
}

TEST(CpomExecutable, VaryingHeaderFieldsSitAtTheirBits)
{
    namespace H = cpom_varying_header;
    struct Case {
        const char* name;
        uint64_t bits;
        unsigned first;
        unsigned width;
    };
    const Case cases[] = {
        {"special descriptor count", bits_of_field<H::Specials>(), 0, 4},
        {"plain descriptor count", bits_of_field<H::Plains>(), 4, 6},
        {"input size", bits_of_field<H::InputSize>(), 10, 8},
        {"first special key", bits_of_field<H::FirstSpecialKey>(), 18, 8},
        {"first plain key", bits_of_field<H::FirstPlainKey>(), 26, 8},
        {"output flags (byte 4 bit 3)", bits_of_field<H::OutputFlags>(), 35, 1},
        {"implicit slot", bits_of_field<H::ImplicitSlot>(), 37, 1},
        {"built-in 80", bits_of_field<H::Input80>(), 38, 1},
        {"built-in 33 (byte 4 bit 7)", bits_of_field<H::Input33>(), 39, 1},
        {"built-in 41 (byte 5 bit 0)", bits_of_field<H::Input41>(), 40, 1},
        {"value 133", bits_of_field<H::Value133>(), 41, 1},
        {"bit 43", bits_of_field<H::Cleared43>(), 43, 1},
        {"per-sample", bits_of_field<H::PerSample>(), 44, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bits, ((uint64_t{1} << c.width) - 1) << c.first) << c.name;
    }

    // Special descriptors from byte 8, 8 bytes each; plain ones from byte 72,
    // 4 bytes each; 200 bytes in all.
    EXPECT_EQ(CPOM_VARYING_HEADER_SIZE, 8u);
    EXPECT_EQ(CPOM_VARYING_SPECIAL_BYTE, 8u);
    EXPECT_EQ(CPOM_VARYING_SPECIAL_SIZE, 8u);
    EXPECT_EQ(CPOM_SPECIAL_DESCRIPTORS, 8u);
    EXPECT_EQ(CPOM_VARYING_PLAIN_BYTE, 72u);
    EXPECT_EQ(CPOM_VARYING_PLAIN_SIZE, 4u);
    EXPECT_EQ(CPOM_PLAIN_DESCRIPTORS, 32u);
    EXPECT_EQ(static_cast<uint32_t>(CPOM_PART_FRAGMENT_VARYING_SIZE), 200u);
}

TEST(CpomExecutable, PartCopiesZeroTheDestinationWithoutTheirPart)
{
    using Copy = void (*)(const cpom_variant_entry*, void*);
    const struct {
        Copy copy;
        uint8_t* cpom_stage_tables::*part;
        uint32_t size;
    } copies[] = {
        {cpom_executable_copy_props_a, &cpom_stage_tables::vertex, CPOM_PART_VERTEX_SIZE},
        {cpom_executable_copy_props_b, &cpom_stage_tables::fragment_program, CPOM_PART_FRAGMENT_PROGRAM_SIZE},
        {cpom_executable_copy_props_c, &cpom_stage_tables::eval_word, CPOM_PART_EVAL_WORD_SIZE},
        {cpom_executable_copy_code_view, &cpom_stage_tables::compute, CPOM_PART_COMPUTE_SIZE},
        {cpom_executable_copy_props_d, &cpom_stage_tables::control, CPOM_PART_CONTROL_SIZE},
        {cpom_executable_copy_props_e, &cpom_stage_tables::evaluation, CPOM_PART_EVALUATION_SIZE},
    };
    uint8_t source[32];
    for (uint32_t i = 0; i < sizeof(source); ++i) {
        source[i] = static_cast<uint8_t>(i + 1);
    }
    for (const auto& c : copies) {
        SCOPED_TRACE(c.size);
        cpom_stage_tables tables = {};
        cpom_variant_entry entry = {nullptr, 0, &tables, 0};
        uint8_t out[40];
        // The 0xEE fill shows both ends of the write: bytes inside the part must lose it, and the
        // byte just past the part must keep it.
        memset(out, 0xEE, sizeof(out));
        c.copy(&entry, out);  // part absent
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.size), std::vector<uint8_t>(c.size, 0));
        EXPECT_EQ(out[c.size], 0xEE);
        tables.*c.part = source;
        c.copy(&entry, out);
        EXPECT_EQ(memcmp(out, source, c.size), 0);
        EXPECT_EQ(out[c.size], 0xEE);
        memset(out, 0xEE, sizeof(out));
        entry.tables = nullptr;
        c.copy(&entry, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.size), std::vector<uint8_t>(c.size, 0));
    }
}

// A fragment entry whose special descriptors are fed from uniforms at the
// given storage offsets (destination ids 100 + i).
struct FragmentEntry {
    // The members refer to each other by address (tables to part, entry to variant, storage to
    // memory), so an object must be used in place and not copied. Storage block 1 begins at byte
    // 32 of the 64-byte memory.
    uint8_t part[CPOM_PART_FRAGMENT_VARYING_SIZE] = {};
    uint8_t flags[CPOM_PART_FRAGMENT_FLAGS_SIZE] = {};
    cpom_fragment_varying_map map = {};
    cpom_stage_tables tables = {};
    std::vector<cpom_relocation> relocations;
    cpom_stage_variant variant = {};
    cpom_variant_entry entry = {};
    std::vector<uint8_t> memory = std::vector<uint8_t>(64);
    cpom_storage_block blocks[2] = {{0, 2, 0}, {1, 2, 32}};
    cpom_uniform_storage storage = {};

    FragmentEntry(uint32_t specials, uint32_t plains)
    {
        const uint64_t header = specials | (plains << 4) | (5u << 10);
        memcpy(part, &header, 8);
        for (uint32_t i = 0; i < specials; ++i) {
            // Special descriptor i starts with slot i and bit 7 set, and has 0xAB in its byte 3.
            // Both are markers for bits that relocation and target packing must leave alone.
            part[8 + 8 * i] = static_cast<uint8_t>(0x80 | i);
            part[8 + 8 * i + 3] = 0xAB;
        }
        for (uint32_t j = 0; j < plains; ++j) {
            part[72 + 4 * j] = static_cast<uint8_t>(10 + j);
        }
        tables.fragment_varying = part;
        tables.fragment_flags = flags;
        tables.varying_map = &map;
        variant.relocation_count = 0;
        entry = {&variant, 0, &tables, 0};
        storage.memory = memory.data();
        storage.block_count = 2;
        storage.total_size = 64;
        storage.blocks = blocks;
    }
    // Special descriptor i reads the float stored at byte `offset` of
    // storage block 1.
    void Feed(uint32_t i, uint32_t offset, float value)
    {
        // Destination id 100 + i is the link between the two records: the side pair says which id
        // feeds the descriptor, and the relocation says which storage bytes supply that id.
        map.side_pairs[i] = {CPOM_SIDE_PAIR_UNIFORM, 100 + i};
        relocations.push_back({1, offset, 0, 100 + i, 4, 0, 0, -1});
        // The pointer is taken again after each push because growing the vector can move the
        // relocations.
        variant.relocations = relocations.data();
        variant.relocation_count = static_cast<uint32_t>(relocations.size());
        memcpy(&memory[32 + offset], &value, 4);
    }
};

// Reads the signed target of special descriptor i: the 11 bits from bit 7 of the descriptor's
// second word. Bit 10 of the field is the sign, so 0x400 reads as 1024 - 2048 = -1024 and 0x0A0 as
// 160.
int32_t Target(const uint8_t* block, uint32_t i)
{
    uint32_t word;
    memcpy(&word, block + 8 + 8 * i + 4, 4);
    const uint32_t field = (word >> 7) & 0x7FF;
    return (field & 0x400) != 0 ? static_cast<int32_t>(field) - 0x800 : static_cast<int32_t>(field);
}

TEST(CpomExecutable, UniformFedTargetsPackAsSaturatedFixedPoint)
{
    // One unit is 1/64: 2.5 × 64 = 160. 20 × 64 = 1280 is above the signed 11-bit range and stops
    // at 1023, -1280 stops at -1024, and -63.36 becomes -63. NaN becomes 0.
    const struct {
        float value;
        int32_t packed;
    } cases[] = {{2.5f, 160}, {20.0f, 1023}, {-20.0f, -1024}, {-0.99f, -63}, {15.99f, 1023}, {NAN, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        FragmentEntry f(2, 0);
        f.Feed(0, 4, c.value);
        // Descriptor 1 names a destination no relocation writes.
        f.map.side_pairs[1] = {CPOM_SIDE_PAIR_UNIFORM, 7};
        uint8_t block[CPOM_PART_FRAGMENT_VARYING_SIZE] = {};
        memcpy(block, f.part, sizeof(block));
        // With a last argument of 1 the result tells whether a target changed. The field starts at
        // 0, so a value that packs to 0, here NaN, reports no change; with 0 as the argument the
        // result is 1 for each value here.
        EXPECT_EQ(cpom_pack_target_constants(block, &f.storage, &f.entry, 1), c.packed != 0 ? 1 : 0);
        EXPECT_EQ(cpom_pack_target_constants(block, &f.storage, &f.entry, 0), 1);
        EXPECT_EQ(Target(block, 0), c.packed);
        EXPECT_EQ(Target(block, 1), 0);
        EXPECT_EQ(block[8 + 3], 0xAB);  // bits outside the field kept
        // Packed values compare unchanged, except the saturated low end.
        EXPECT_EQ(cpom_pack_target_constants(block, &f.storage, &f.entry, 1), c.packed == -1024 ? 1 : 0);
    }
    FragmentEntry none(0, 3);
    uint8_t block[CPOM_PART_FRAGMENT_VARYING_SIZE] = {};
    EXPECT_EQ(cpom_pack_target_constants(block, &none.storage, &none.entry, 1), 0);
    EXPECT_EQ(cpom_pack_target_constants(block, &none.storage, &none.entry, 0), 1);
}

TEST(CpomExecutable, DescriptorBlockIsRelocatedThenFedFromUniforms)
{
    FragmentEntry f(2, 3);
    f.Feed(1, 8, 1.0f);
    // Special addends are added within seven bits: slot 0 + 3 = 3, and slot 1 + 0x7F = 0x80 wraps
    // to 0 without disturbing bit 7. Plain addends are signed, so -1 moves slot 12 to 11.
    const uint32_t special[8] = {3, 0x7F};
    const int32_t plain[3] = {200, 1, -1};
    struct Case {
        uint8_t compact;
        uint32_t size_addend;
        uint32_t input_size;
        uint8_t plains[3];
    };
    // Plain slots 10, 11, 12 with threshold 11: compaction moves 12 down to
    // 11 and the one at the threshold to 11 + 2 × (byte 5 bit 0).
    const Case cases[] = {{0, 200, (5 + 200) % 256, {210, 12, 11}}, {1, 255, (5 + 255 - 1) % 256, {210, 12, 10}}};
    // Without compaction the slots 10, 11, 12 plus 200, 1, -1 give 210, 12, 11. With it, 10 is
    // below the threshold and stays, 11 stays while byte 5 bit 0 is clear, and 12 first drops to
    // 11, giving 210, 12, 10. Compaction also takes one off the input size: 5 + 255 - 1 = 259
    // wraps to 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compact);
        cpom_slot_relocation r = {};
        r.input_size_addend = c.size_addend;
        r.special_count = 2;
        r.plain_count = 3;
        r.special_addends = special;
        r.plain_addends = plain;
        r.compaction_threshold = 11;
        r.compact = c.compact;
        // Sets header bit 39 so that its loss can be seen: compaction clears this bit in the built
        // block, and relocation without compaction keeps it.
        f.part[4] |= 0x80;
        uint8_t block[CPOM_PART_FRAGMENT_VARYING_SIZE];
        memset(block, 0xEE, sizeof(block));
        cpom_executable_build_descriptor(&f.entry, &f.storage, block, &r);
        uint64_t header;
        memcpy(&header, block, 8);
        EXPECT_EQ((header >> 10) & 0xFF, c.input_size);
        EXPECT_EQ((block[4] & 0x80) != 0, c.compact == 0);
        EXPECT_EQ(block[8], 0x80 | 3);           // slot 0 + 3, bit 7 kept
        EXPECT_EQ(block[16], 0x80 | 0);          // slot 1 + 0x7F wraps in 7 bits
        EXPECT_EQ(Target(block, 1), 64);         // 1.0 from storage block 1
        EXPECT_EQ(block[72], c.plains[0]);
        EXPECT_EQ(block[76], c.plains[1]);
        EXPECT_EQ(block[80], c.plains[2]);
        EXPECT_EQ(block[24], 0xEE);              // past the two specials
        EXPECT_EQ(block[84], 0xEE);              // past the three plains
    }

    // A byte-5 flag widens the slot at the threshold by two.
    f.part[5] |= 1;
    // The part still counts two specials, but this relocation record brings no special addends.
    // Plain 1 checks the widening: 11 + 2 = 13, and its addend 1 gives 14.
    cpom_slot_relocation r = {};
    r.plain_count = 2;
    r.plain_addends = plain;
    r.compaction_threshold = 11;
    r.compact = 1;
    uint8_t block[CPOM_PART_FRAGMENT_VARYING_SIZE] = {};
    cpom_executable_build_descriptor(&f.entry, &f.storage, block, &r);
    EXPECT_EQ(block[76], 1 + 13);

    // Without tables the block is an empty header.
    cpom_variant_entry bare = {&f.variant, 0, nullptr, 0};
    memset(block, 0xEE, sizeof(block));
    cpom_executable_build_descriptor(&bare, &f.storage, block, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 8), std::vector<uint8_t>(8, 0));
}

TEST(CpomExecutable, FragmentFlagsReachTheirDescriptorBits)
{
    FragmentEntry f(0, 0);
    f.flags[0] = 1;
    f.flags[2] = 1;
    f.flags[3] = 0;
    // The start value opposes the result: byte 4 bit 6 is set and must be cleared, while byte 4
    // bit 7 and byte 5 bit 0 are clear and must be set. Merely ORing the flags in would fail here.
    // The other bits of byte 5 must survive.
    uint8_t descriptor[8] = {0, 0, 0, 0, 0x40, 0xFE, 0, 0};
    cpom_executable_apply_flags(&f.entry, descriptor);
    EXPECT_EQ(descriptor[4], 0x80);
    EXPECT_EQ(descriptor[5], 0xFF);
}

TEST(CpomExecutable, StorageCoversRegistersRelocationsAndFoldingWords)
{
    // The size is the largest of the three needs, not their sum, rounded up. 13 registers take 13
    // × 4 = 52 bytes and give 64; 8 registers with 24 folding words give 24 × 4 = 96, where a sum
    // would be 128.
    const struct {
        uint32_t registers;
        uint64_t relocation_end;
        uint32_t folding_words;
        uint64_t size;
    } cases[] = {{13, 0, 0, 64}, {0, 10, 0, 32}, {8, 10, 0, 32}, {8, 40, 0, 64}, {8, 0, 24, 96}, {24, 0, 8, 96}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registers);
        const uint64_t relocation = c.relocation_end != 0 ? cpom_relocation_storage_size(c.relocation_end) : 0;
        EXPECT_EQ(cpom_variant_storage_size(c.registers, relocation, c.folding_words), c.size);
    }
}

TEST(CpomBinary, ConstantsConvertToFloatByTypeAndWidth)
{
    // Each row picks one edge of the conversion. 16-bit floats cover subnormals (0x0001 is 2 to
    // the power -24), the largest finite value and the infinities. 64-bit integers use their low
    // word alone, so 0x5FFFFFFFE as signed is -2. A boolean tests as many bytes as its width:
    // 0x0100 is false at 8 bits and true at 16. Float widths 8 and 64 and the unknown type 9 give
    // 0.
    const struct {
        uint64_t bits;
        uint32_t type, width;
        float expected;
    } cases[] = {
        {0x0001, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16, ldexpf(1.0f, -24)},
        {0x03FF, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16, ldexpf(1023.0f, -24)},
        {0x3C00, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16, 1.0f},
        {0xC100, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16, -2.5f},
        {0x7BFF, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16, 65504.0f},
        {0x7C00, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16, INFINITY},
        {0xFC00, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16, -INFINITY},
        {0x40490FDB, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_32, 3.14159274f},
        {0x40490FDB, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_8, 0.0f},
        {0x40490FDB, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_64, 0.0f},
        {0xFF, CPOM_CONSTANT_SIGNED, CPOM_WIDTH_8, -1.0f},
        {0x8000, CPOM_CONSTANT_SIGNED, CPOM_WIDTH_16, -32768.0f},
        {0x00000005FFFFFFFEull, CPOM_CONSTANT_SIGNED, CPOM_WIDTH_64, -2.0f},
        {0xFF, CPOM_CONSTANT_UNSIGNED, CPOM_WIDTH_8, 255.0f},
        {0x00000005FFFFFFFFull, CPOM_CONSTANT_UNSIGNED, CPOM_WIDTH_64, 4294967295.0f},
        {0x0100000000000000ull, CPOM_CONSTANT_BOOLEAN, CPOM_WIDTH_64, 1.0f},
        {0x0100000000000000ull, CPOM_CONSTANT_BOOLEAN, CPOM_WIDTH_32, 0.0f},
        {0x0100, CPOM_CONSTANT_BOOLEAN, CPOM_WIDTH_8, 0.0f},
        {0x0100, CPOM_CONSTANT_BOOLEAN, CPOM_WIDTH_16, 1.0f},
        {0x1234, 9, CPOM_WIDTH_32, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bits << " " << c.type << " " << c.width);
        EXPECT_EQ(cpom_constant_to_float(&c.bits, c.type, c.width), c.expected);
    }
    // -0 compares equal to 0, so the value check alone would let a lost sign through; signbit
    // looks at the sign itself.
    const uint16_t negative_zero = 0x8000;
    const float z = cpom_constant_to_float(&negative_zero, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16);
    EXPECT_EQ(z, 0.0f);
    EXPECT_TRUE(signbit(z));
    const uint16_t nan = 0x7D01;  // signalling, with a payload
    const float n = cpom_constant_to_float(&nan, CPOM_CONSTANT_FLOAT, CPOM_WIDTH_16);
    // A NaN is unequal to itself, so the bits are compared. The exponent is all ones, 0x400000
    // makes the NaN quiet, and the payload 0x101 moves up by the 13 extra mantissa bits, giving
    // 0x7FE02000.
    uint32_t bits;
    memcpy(&bits, &n, 4);
    EXPECT_EQ(bits, 0x7F800000u | 0x400000u | (0x101u << 13));
}

TEST(CpomBinary, VariantNumbersAndStageRecords)
{
    // Four single flags have a number of their own. The other words here, including 0 and 0x84000
    // with two of those flags set, fall to number 0, so the way back is compared for non-zero
    // numbers only.
    const struct {
        uint32_t flags, index;
    } cases[] = {{0x4000, 4}, {0x10000, 2}, {0x80000, 1}, {0x4000000, 3}, {0x200000, 0}, {0x2000000, 0}, {0, 0},
                 {0x84000, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(cpom_variant_index(c.flags), c.index) << c.flags;
        if (c.index != 0) {
            EXPECT_EQ(cpom_variant_flags_of(c.index), c.flags);
        }
    }
    EXPECT_EQ(cpom_variant_flags_of(0), 0x200000u);
    EXPECT_EQ(cpom_variant_flags_of(5), 0x200000u);

    cmpbe_chunk_CMMN vertex_common = {};
    cmpbe_chunk_CVER vertex = {};
    cmpbe_chunk_CFRA fragment = {};
    cmpbe_chunk_DBS2 root = {};
    // The fragment chunk holds its common part by value, so a fragment pointer is enough. The
    // vertex chunk points to its common part, so the lookup must also answer null when the vertex
    // chunk exists and that pointer is still empty.
    root.fragment = &fragment;
    EXPECT_EQ(cpom_stage_chunk(&root, CPOM_STAGE_FRAGMENT), &fragment.common);
    EXPECT_EQ(cpom_stage_chunk(&root, CPOM_STAGE_VERTEX), nullptr);
    root.vertex = &vertex;
    EXPECT_EQ(cpom_stage_chunk(&root, CPOM_STAGE_VERTEX), nullptr);
    vertex.common = &vertex_common;
    EXPECT_EQ(cpom_stage_chunk(&root, CPOM_STAGE_VERTEX), &vertex_common);
    for (uint32_t stage : {0u, 2u, 3u, 4u, 6u, 9u}) {
        EXPECT_EQ(cpom_stage_chunk(&root, cpom_stage_at(stage)), nullptr) << stage;
    }
    // A geometry chunk's common part is its first part, the geometry
    // program, not the binning or rendering passes after it.
    cmpbe_chunk_GEOM geometry = {};
    root.geometry = &geometry;
    EXPECT_EQ(cpom_stage_chunk(&root, CPOM_STAGE_GEOMETRY),
              reinterpret_cast<const cmpbe_chunk_CMMN*>(geometry.parts[CMPBE_GEOMETRY_PART_PROGRAM]));
}

}  // namespace executable_test
