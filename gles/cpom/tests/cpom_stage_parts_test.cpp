// Stage descriptor parts and the vertex part: the exact bytes each builder
// writes from a variant and the program's symbols, the fragment output
// masks and class codes, and the ordered maps over a varying record.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/install/cpom_stage_parts.h"
#include "gles/cpom/install/cpom_vertex_part.h"
#include "umd/desc/desc_field.h"

namespace stage_parts_test {

using Bytes = std::vector<uint8_t>;

// Used where one field matters and the rest of the part may stay unchecked; the low bit of byte 0
// is bit 0.
uint64_t field(const uint8_t* part, unsigned first, unsigned width)
{
    return DescLayout::GetBits(part, first, width);
}

// Copying into a vector makes EXPECT_EQ compare the contents and print the bytes on a mismatch,
// where raw pointers would compare only addresses.
Bytes bytes_of(const uint8_t* part, size_t n)
{
    return Bytes(part, part + n);
}

// A float vector stored in the vertex stage at a location, of precision
// class 0 (qualifier 2).
cpom_type_node vector_node(uint32_t components, int32_t location, uint32_t list_index, uint32_t type_code = 0)
{
    cpom_type_node n = {};
    n.kind = CPOM_KIND_FLOAT;
    n.vector_size = components;
    n.data_type = 2;
    n.size = static_cast<int32_t>(4 * components);
    n.qualifier = 2;
    // Six low bits set mark the node as stored in stages 0 to 5. A test that wants a node skipped
    // for one stage overwrites this with a single other stage's bit.
    n.stored_stages = 0x3F;
    n.active_stages = 0x3F;
    n.slots = 1;
    // Only the vertex entry gets the location; the words of the other stages stay 0 from the
    // initializer.
    n.stage_words[CPOM_STAGE_VERTEX] = location;
    n.list_index = list_index;
    n.type_code = type_code;
    return n;
}

// Every other field is zero, including word108 and flags, so a test that depends on those sets
// them afterwards.
cpom_stage_variant variant_with(uint64_t address, uint32_t total_size, uint8_t control, uint32_t code_size)
{
    cpom_stage_variant v = {};
    v.code_address = address;
    v.total_size = total_size;
    v.control = control;
    v.code_size = code_size;
    return v;
}

TEST(CpomStageParts, RegisterCodesAndPrefetchSizes)
{
    // The rows fit a quarter of the control value rounded up and capped at 9: 25 gives 7 and 200
    // gives 9. 0x118 gives 6, the same as its low byte 24.
    const struct {
        uint32_t control;
        uint32_t code;
    } codes[] = {{0, 0}, {1, 1}, {24, 6}, {25, 7}, {32, 8}, {40, 9}, {47, 9}, {48, 9}, {200, 9}, {0x118, 6}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(cpom_register_code(c.control), c.code);
    }
    // Sizes round up to 32-byte blocks, and the limit of 256 is inclusive: 8192 bytes make exactly
    // 256. One byte more yields 0, not a clamped 256.
    const struct {
        uint32_t size;
        uint32_t blocks;
    } sizes[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {8192, 256}, {8193, 0}, {0xFFFFFFFF, 0}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.size);
        EXPECT_EQ(cpom_code_prefetch_size(s.size, 256), s.blocks);
    }
}

// A vertex binary with a given output slot word: byte 1 bits 1-5 take the
// word minus one whatever the outputs are; with -1 the driver takes the
// end of the last located output.
TEST(CpomStageParts, VertexEvaluationWordTakesSlotsFromTheBinaryOrTheOutputs)
{
    // The third output has type code 65, the point size, and the fourth sits at location 200, so
    // each is left out of one of the counts checked below.
    cpom_type_node outputs[] = {vector_node(4, 0, 0), vector_node(2, 4, 1), vector_node(1, 9, 2, 65),
                                vector_node(3, 200, 3)};
    cpom_type_node* list[] = {&outputs[0], &outputs[1], &outputs[2], &outputs[3]};
    const cpom_symbol_ptrs ptrs = {4, 4, list};
    cpom_part_symbols symbols = {};
    symbols.outputs[CPOM_STAGE_VERTEX] = cpom_part_list_of_ptrs(&ptrs);
    cpom_output_item items[4] = {{0, 1, 0, 0, nullptr}, {1, 1, 4, 0, nullptr}, {2, 1, 9, 0, nullptr},
                                 {3, 1, 12, 0, nullptr}};
    cmpbe_chunk_EBIN binary = {};
    binary.exports.count = 4;
    // The cast relies on cpom_output_item and cmpbe_chunk_ESYM_entry having the same layout.
    binary.exports.entries = reinterpret_cast<cmpbe_chunk_ESYM_entry*>(items);
    const cpom_part_source source = {&binary, nullptr, nullptr};

    uint8_t word[8];
    cpom_stage_tables tables = {};
    tables.eval_word = word;
    // 13 components fill (13 + 3) / 4 = 4 slots, control 25 has register code 7, and 64 bytes of
    // code are 2 prefetch blocks. The address needs 33 bits, so its top digit must drop out of the
    // word.
    cpom_stage_variant variant = variant_with(0x1234567C0, 13, 25, 64);
    variant.word108 = 4;
    // A nonzero pattern beforehand shows that the builder sets all eight bytes and does not merge
    // into old contents.
    memset(word, 0xAB, sizeof(word));
    cpom_eval_word_part_build(&tables, &variant, &symbols, &source);
    // valid, 4 slots - 1 at bits 3-8, 3 output slots, point size, prefetch
    // 2, register code 7, the low address word.
    EXPECT_EQ(bytes_of(word, 8), (Bytes{0x19, 0x46, 0x20, 0x70, 0xC0, 0x67, 0x45, 0x23}));
    // 4 + 2 + 3 class-0 components; the point size is skipped.
    EXPECT_EQ(tables.output_size_word, 12u);

    variant.word108 = 0xFFFFFFFF;
    cpom_eval_word_part_build(&tables, &variant, &symbols, &source);
    // Location 4 ends at 6 (location 200 is past 127): (6 + 3) >> 2 = 2.
    EXPECT_EQ(field(word, 9, 5), 2u);

    // An output slot word of 0 is stored as 0 and not reduced by one, while the register slot
    // count of 0 does wrap: (0 - 1) & 63 = 63.
    variant.word108 = 0;
    variant.total_size = 0;
    cpom_eval_word_part_build(&tables, &variant, &symbols, &source);
    EXPECT_EQ(field(word, 9, 5), 0u);
    EXPECT_EQ(field(word, 3, 6), 63u) << "a slot count of 0 wraps";
}

TEST(CpomStageParts, GeometryFormKeepsZeroSlotsAndReadsItsOutputRecords)
{
    cmpbe_chunk_SYMB records[2] = {};
    records[0].semantics = 0x20;
    records[0].location = 3;
    records[1].semantics = 65;
    records[1].flags = 1;
    cmpbe_chunk_CMMN common = {};
    common.outputs = {2, 0, records};
    // Of the three nodes only the first counts towards the output size: the second is passed over
    // for its type code 167 and the third for its qualifier. That leaves 4 components.
    cpom_type_node nodes[] = {vector_node(4, 0, 0), vector_node(4, 0, 1, 167), vector_node(2, 0, 2)};
    nodes[2].qualifier = 0;  // class 1: not counted
    cpom_type_node* list[] = {&nodes[0], &nodes[1], &nodes[2]};
    const cpom_symbol_ptrs ptrs = {3, 3, list};
    cpom_part_symbols symbols = {};
    symbols.outputs[CPOM_STAGE_GEOMETRY] = cpom_part_list_of_ptrs(&ptrs);
    const cpom_part_source source = {nullptr, &common, nullptr};
    uint8_t word[8];
    cpom_stage_tables tables = {};
    tables.eval_word = word;
    // No components and no code, so the slot and prefetch fields show how zero is handled. Control
    // 8 gives register code 2, seen as 0x20 in byte 3.
    cpom_stage_variant variant = variant_with(0x40, 0, 8, 0);
    variant.word108 = 2;
    cpom_eval_word_part_build_geometry(&tables, &variant, &symbols, &source);
    // Byte 0 holds the valid and layer bits with the slot field left at 0. Byte 1 is 0x40 for the
    // point size record plus word108 less one, 2 - 1 = 1, shifted to bit 1.
    EXPECT_EQ(bytes_of(word, 8), (Bytes{0x03, 0x42, 0x00, 0x20, 0x40, 0, 0, 0}));
    EXPECT_EQ(tables.output_size_word, 4u);
    cpom_eval_word_part_build_tess(&tables, &variant, &symbols, &source);
    // 63 << 3 is 0x1F8; its low byte 0xF8 with the valid bit makes 0xF9.
    EXPECT_EQ(word[0], 0xF9) << "the evaluation form has no layer bit and wraps 0 slots to 63";
}

TEST(CpomStageParts, ControlAndEvaluationParts)
{
    uint8_t part[12];
    cpom_stage_variant none = variant_with(0x1000, 16, 24, 0);
    memset(part, 0xFF, sizeof(part));
    // With a code size of 0 the builder has to clear the part without touching the symbols or the
    // source, as both are null here. The 0xFF fill shows that it really writes the zeros.
    cpom_control_part_build(part, &none, nullptr, nullptr);
    EXPECT_EQ(bytes_of(part, 12), Bytes(12, 0)) << "a control variant without code";

    cmpbe_chunk_SYMB inputs[1] = {};
    inputs[0].semantics = 0x21;
    inputs[0].flags = 4;
    inputs[0].location = 0;
    cmpbe_chunk_TCS control = {};
    control.common.inputs = {1, 0, inputs};
    // The part stores this count less one: 3 becomes 2 at bit 13, which is the 0x40 in byte 1.
    control.program_word = 3;
    const cpom_part_source control_source = {nullptr, &control.common, &control};
    // 16 components make 4 slots, 40 bytes of code round up to 2 blocks, and only 0x9ABCDE40 of
    // the address fits the last word. The evaluation part below reuses this variant, so its last
    // eight bytes match.
    cpom_stage_variant variant = variant_with(0x89ABCDE40, 16, 24, 40);
    cpom_control_part_build(part, &variant, nullptr, &control_source);
    // valid, patch input, 4 slots - 1 at bits 2-7, 2 vertices at bits
    // 13-17, byte 2 bit 7, prefetch 2, register code 6.
    EXPECT_EQ(bytes_of(part, 12), (Bytes{0x0F, 0x40, 0x80, 0x00, 0, 0, 0x20, 0x60, 0x40, 0xDE, 0xBC, 0x9A}));

    // Evaluation: one per-vertex block with a 4-component position and a
    // point size output make (4 + 4 + 3) / 4 - 1 = 1 position slot.
    cpom_type_node members[2] = {vector_node(4, 0, 0, 64), vector_node(1, 1, 1, 65)};
    // The position is nested in a block, so the builder has to look through the members to find
    // it. The point size counts as a whole four components there, although its node has only one.
    cpom_type_node block = {};
    block.kind = CPOM_KIND_BLOCK;
    block.type_code = 74;
    block.member_count = 2;
    block.members = members;
    block.stored_stages = 1u << CPOM_STAGE_TESS_EVAL;
    cpom_type_node* list[] = {&block};
    const cpom_symbol_ptrs ptrs = {1, 1, list};
    cpom_part_symbols symbols = {};
    symbols.outputs[CPOM_STAGE_TESS_EVAL] = cpom_part_list_of_ptrs(&ptrs);
    cmpbe_chunk_SYMB outputs[3] = {};
    outputs[0].semantics = 65;
    outputs[0].location = 0;
    outputs[1].semantics = 77;
    outputs[2].semantics = 77;
    cmpbe_chunk_CTSE evaluation = {};
    evaluation.common.outputs = {3, 0, outputs};
    evaluation.modes.primitive_mode = 2;
    const cpom_part_source evaluation_source = {nullptr, &evaluation.common, &evaluation};
    // part still holds the control part's bytes, so the comparison also shows that they are fully
    // replaced. Byte 0 is 0x01 | 0x02 | 2 << 3 | 3 << 5 = 0x73.
    cpom_evaluation_part_build(part, &variant, &symbols, &evaluation_source);
    // valid, 1, primitive word 2, 4 slots - 1 at bits 5-10, position slot 1,
    // two level outputs, point size.
    EXPECT_EQ(bytes_of(part, 12), (Bytes{0x73, 0x08, 0x4A, 0x00, 0, 0, 0x20, 0x60, 0x40, 0xDE, 0xBC, 0x9A}));
}

TEST(CpomStageParts, FragmentPartCountsDescriptorClassesOfItsVaryingPart)
{
    uint8_t program[12];
    uint8_t varying[200] = {};
    // Two special descriptors (classes 1 and 3) and three plain ones
    // (classes 2, 2, 1).
    varying[0] = 2 | (3 << 4);
    // Special descriptors start at byte 8 and are 8 bytes apart, plain ones start at byte 72 and
    // are 4 bytes apart. Both keep their class in byte 2, and byte 0 of the varying part holds the
    // two counts, special in the low nibble.
    varying[8 + 2] = 1;
    varying[16 + 2] = 3;
    varying[72 + 2] = 2;
    varying[76 + 2] = 2;
    varying[80 + 2] = 1;
    cpom_stage_tables tables = {};
    tables.fragment_program = program;
    tables.fragment_varying = varying;
    // varyings points at this single byte, so the builder may test the pointer but must not read a
    // larger record through it.
    uint8_t record = 0;
    cmpbe_chunk_EBIN binary = {};
    binary.header = 0x1A5;
    binary.varyings = &record;
    cpom_type_node inputs[] = {vector_node(4, 0, 0, 43), vector_node(2, 1, 1)};
    // Low bits 2 and upper bits 4 are mode codes 0 and 2, as the QualifierModeCodes test shows;
    // the upper 4 is what marks the input per-sample.
    inputs[1].qualifier = 2 | (4 << 3);  // per-sample
    cpom_type_node* list[] = {&inputs[0], &inputs[1]};
    const cpom_symbol_ptrs ptrs = {2, 2, list};
    cpom_part_symbols symbols = {};
    symbols.inputs[CPOM_STAGE_FRAGMENT] = cpom_part_list_of_ptrs(&ptrs);
    const cpom_part_source source = {&binary, nullptr, nullptr};
    // 16 components are 4 slots, or 8 in half units, and 8 - 1 = 7 at bit 4 gives the 0x70 of byte
    // 0. 512 bytes are 16 blocks, whose only set bit lands in the low nibble of byte 7, giving
    // 0x71 with register code 7.
    cpom_stage_variant variant = variant_with(0xCAFE0040, 16, 25, 512);
    variant.flags = (1u << 9) | (1u << 12);
    memset(program, 0xEE, sizeof(program));
    // Classes are tallied over both kinds of descriptor: class 1 twice, class 2 twice, class 3
    // once. Packed, 2 | 2 << 5 | 1 << 10 = 0x442, which is bytes 0x42 0x04.
    cpom_fragment_part_build(&tables, &variant, &symbols, &source);
    // Byte 0: valid, per-sample, built-in 43; 8 half-unit slots - 1 at
    // bits 4-9; byte 2: shading bits 1 and 2, special fetch, first word
    // 0xA5 at bits 4-11 of the u16 at byte 2; byte 3 bit 4: half units;
    // classes 2 / 2 / 1; prefetch 16; register code 7.
    EXPECT_EQ(bytes_of(program, 12),
              (Bytes{0x7D, 0x00, 0x5E, 0x1A, 0x42, 0x04, 0x00, 0x71, 0x40, 0x00, 0xFE, 0xCA}));

    // 512 bytes still fetched the special inputs above, so this is the first size past an
    // inclusive limit.
    variant.code_size = 513;
    cpom_fragment_part_build(&tables, &variant, &symbols, &source);
    EXPECT_EQ(program[2] & 0x08, 0) << "code past 512 bytes fetches no special inputs";
    // A total_size of 0 clears the whole part even though the variant still has a code address and
    // a code size.
    variant.total_size = 0;
    cpom_fragment_part_build(&tables, &variant, &symbols, &source);
    EXPECT_EQ(bytes_of(program, 12), Bytes(12, 0));
}

TEST(CpomStageParts, FragmentOutputMasks)
{
    // Targets 0 and 2 are written and 1 is a gap: the channel mask is 0xF | 0xF << 8 = 0xF0F, the
    // target bits are 0x5, and the count runs to the highest target plus one, 3.
    cmpbe_chunk_FRTO_entry entries[2] = {{0, 0, 0}, {2, 0, 0}};
    cmpbe_chunk_FRTO targets = {2, 0, entries};
    cmpbe_chunk_EBIN binary = {};
    cmpbe_chunk_CFRA fragment = {};
    fragment.common.ebin_count = 1;
    fragment.common.ebins = &binary;
    // Without a target list the mask falls back to 15 and the count to 1, with no target bits.
    // Flag 0x100 changes the mask to 255 and the count to 2, but the target bits still follow the
    // list.
    const struct {
        uint32_t flags;
        bool written;
        uint64_t channels;
        uint64_t mask;
        uint32_t bits;
        int32_t count;
    } cases[] = {
        {0x0, true, 0, 0xF0F, 0x5, 3},
        {0x0, false, 0, 15, 0, 1},
        {0x1 | 0x4 | 0x10, true, 15 | (uint64_t{0xFF} << 32) | (uint64_t{1} << 40), 0xF0F, 0x5, 3},
        {0x100, true, 0, 255, 0x5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        binary.flags = c.flags;
        binary.render_targets = c.written ? &targets : nullptr;
        // The starting values differ from every expected result of their own variable, so an
        // output the function fails to set is caught.
        uint64_t channels = 1, mask = 1;
        uint32_t bits = 1;
        int32_t count = 0;
        cpom_fragment_output_masks(&fragment, &channels, &mask, &bits, &count);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(count, c.count);
    }
    uint64_t channels = 1, mask = 1;
    uint32_t bits = 1;
    int32_t count = 0;
    // With no binary at all the mask is 0, not the 15 given when a binary merely lacks a target
    // list, yet the count is still 1.
    fragment.common.ebin_count = 0;
    cpom_fragment_output_masks(&fragment, &channels, &mask, &bits, &count);
    EXPECT_EQ(channels | mask | bits, 0u);
    EXPECT_EQ(count, 1);
}

TEST(CpomStageParts, OutputClassCodesAndEntries)
{
    // The three arrays are read by column: output i has bases[i] and components[i], and its code
    // goes to codes[targets[i]]. Column 2, the pair (1, 3), gives code 6 at target 2.
    const uint8_t bases[] = {1, 1, 1, 2, 2, 2, 3, 3};
    const uint8_t components[] = {1, 2, 3, 1, 2, 3, 1, 2};
    const uint8_t targets[] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint32_t codes[8];
    // 99 is outside the codes 0 to 7, so an entry that was skipped would stand out.
    for (uint32_t& c : codes) {
        c = 99;
    }
    // Components come before bases in the call, the reverse of their declarations above; both are
    // byte arrays, so the compiler would not notice a swap.
    cpom_output_codes_fill(codes, components, bases, targets, 8);
    EXPECT_EQ(std::vector<uint32_t>(codes, codes + 8), (std::vector<uint32_t>{0, 1, 6, 4, 2, 7, 5, 3}));
    // codes keeps the first fill's results. Base 0 has no code either, so target 2 stays at 6, and
    // the last column names target 9, past the eight entries of codes.
    const uint8_t odd_bases[] = {3, 0, 2};
    const uint8_t odd_components[] = {3, 1, 3};
    const uint8_t odd_targets[] = {1, 2, 9};
    cpom_output_codes_fill(codes, odd_components, odd_bases, odd_targets, 3);
    EXPECT_EQ(codes[1], 1u) << "(3, 3) leaves the target's code";
    EXPECT_EQ(codes[2], 6u);

    // The first number picks the word and the last is an offset added to the base: word 3 becomes
    // 0x10000 + 0x40. An offset of -1 stores 0 without the base, and index 12 lies past the eight
    // words. The 7s mark words that must stay untouched.
    const cpom_chunk_output_entry entries[] = {{3, 0, 0, 0, 0x40}, {5, 0, 0, 0, -1}, {12, 0, 0, 0, 8}};
    const cpom_chunk_output_description description = {3, 0, entries};
    uint32_t words[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    cpom_output_entries_fill(words, &description, 0x10000);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 8), (std::vector<uint32_t>{7, 7, 7, 0x10040, 7, 0, 7, 7}));
}

TEST(CpomStageParts, AdvancedFilterWordsResolveTheirUniform)
{
    cmpbe_chunk_SYMB uniforms[2] = {};
    uniforms[1].location = 0x100;
    const cmpbe_chunk_SSYM set = {2, 0, uniforms};
    // 0x12345 needs more than 16 bits, so the check for 0x2345 shows that only the low half is
    // kept. The resolved offset is the location of uniform 1 plus the record's own 0x20: 0x100 +
    // 0x20 = 0x120.
    cmpbe_chunk_CATF record = {0x12345, 6, 3, 4, 0x7E0, 1, 0x20, 0, 0, 9};
    cmpbe_chunk_EBIN binary = {};
    binary.catf = &record;
    binary.variant = CPOM_VARIANT_FILTERED;
    cpom_stage_tables tables = {};
    cpom_stage_executable executable = {};
    cpom_advanced_filter_copy(&executable, &tables, &binary, &set);
    EXPECT_EQ(tables.filter.first, 0x2345);
    EXPECT_EQ(tables.filter.second, 6u);
    EXPECT_EQ(tables.filter.third_fourth, 3u | (uint64_t{4} << 32));
    EXPECT_EQ(tables.filter.offset, 0x120u);
    EXPECT_EQ(std::vector<uint32_t>(executable.advanced_filter_words, executable.advanced_filter_words + 4),
              (std::vector<uint32_t>{0x120, 9, 3, 4}));

    // The list has two uniforms, so 2 is the first bad index. Neither the tables nor the
    // executable may then receive a partial result.
    record.sampler_ref = 2;  // past the uniform list
    cpom_stage_tables unresolved = {};
    cpom_stage_executable untouched = {};
    cpom_advanced_filter_copy(&untouched, &unresolved, &binary, &set);
    EXPECT_EQ(unresolved.filter.resolved, 0u);
    EXPECT_EQ(untouched.advanced_filter_words[0], 0u);
    binary.variant = 0;
    cpom_stage_tables plain = {};
    cpom_advanced_filter_copy(&executable, &plain, &binary, &set);
    EXPECT_EQ(plain.filter.first, 0u) << "only the filtered variant's record is copied";
}

// ---- the vertex part --------------------------------------------------------

struct VertexStage {
    cmpbe_chunk_SYMB outputs[3] = {};
    cmpbe_chunk_SYMB inputs[6] = {};
    cpom_output_item exports[3] = {};
    cpom_input_item items[6] = {};
    cmpbe_chunk_EBIN binary = {};
    cmpbe_chunk_CMMN common = {};
    // list points into nodes and ptrs points at list, so these three must stay declared in this
    // order. A copied VertexStage would still refer to the arrays of the original.
    cpom_type_node nodes[3];
    cpom_type_node* list[3];
    cpom_symbol_ptrs ptrs;
    cpom_part_symbols symbols = {};
    uint8_t part[12];
    cpom_stage_tables tables = {};

    VertexStage()
        : nodes{vector_node(4, 0, 0), vector_node(4, 4, 1), vector_node(1, 8, 2)},
          list{&nodes[0], &nodes[1], &nodes[2]},
          ptrs{3, 3, list}
    {
        for (uint32_t i = 0; i < 3; ++i) {
            // Export i names output i, is marked as used, and sits four components after the one
            // before it.
            exports[i] = {i, 1, static_cast<int32_t>(4 * i), 0, nullptr};
        }
        common.outputs = {3, 0, outputs};
        common.inputs = {6, 0, inputs};
        binary.exports.count = 3;
        binary.exports.entries = reinterpret_cast<cmpbe_chunk_ESYM_entry*>(exports);
        // In these tests 0x80000 marks the binning binary and 0x200000 the rendering one.
        binary.variant = 0x80000;
        symbols.second_outputs = cpom_part_list_of_ptrs(&ptrs);
        tables.vertex = part;
    }
    // The source is put together anew on each call, so changes to the binary or the symbol lists
    // between calls take effect. part is not cleared first, which lets a test detect a builder
    // that writes nothing.
    void Build(const cpom_stage_variant& variant, uint32_t kind = CPOM_VERTEX_PART_PLAIN)
    {
        const cpom_part_source source = {&binary, &common, nullptr};
        cpom_vertex_part_build(&tables, &variant, &symbols, &source, kind);
    }
};

TEST(CpomVertexPart, BinningVariantDescribesItsBlocksLevelAndOutputRegisters)
{
    VertexStage s;
    // The address is wider than 32 bits; only 0x543210C0 is expected in the last four bytes.
    const cpom_stage_variant variant = variant_with(0x76543210C0, 13, 40, 0);
    s.Build(variant);
    // valid, 13 components -> 4 blocks - 1, (4 + 4 + 1 + 3) / 4 - 1 = 2
    // output registers, level 9, the low address word.
    EXPECT_EQ(bytes_of(s.part, 12), (Bytes{0x19, 0x04, 0, 0, 0, 0, 0, 0x90, 0xC0, 0x10, 0x32, 0x54}));

    const struct {
        uint8_t control;
        uint32_t level;
    } levels[] = {{24, 6}, {25, 7}, {40, 9}, {200, 9}};
    // Only the control value varies, and the level in the top nibble of byte 7 follows the same
    // table as cpom_register_code.
    for (const auto& l : levels) {
        SCOPED_TRACE(l.control);
        s.Build(variant_with(0x40, 13, l.control, 0));
        EXPECT_EQ(s.part[7] >> 4, l.level);
    }
}

TEST(CpomVertexPart, RenderingVariantOfALinkGetsNoPart)
{
    VertexStage s;
    s.binary.variant = 0x200000;
    // The pattern has to survive the build, which shows that the part is left alone and not
    // zeroed.
    memset(s.part, 0xAB, sizeof(s.part));
    s.Build(variant_with(0x40, 13, 1, 0));
    EXPECT_EQ(bytes_of(s.part, 12), Bytes(12, 0xAB));
    s.symbols.stage_byte = 1;  // a loaded stage describes its binning binary
    s.common.ebin_count = 1;
    s.common.ebins = &s.binary;
    // The same binary object is also the single entry of ebins, so it must become the binning one
    // before the loaded stage can find it there.
    s.binary.variant = 0x80000;
    s.Build(variant_with(0x40, 13, 1, 0));
    EXPECT_EQ(s.part[0], 0x19);
}

TEST(CpomVertexPart, SpecialInputsAndOutputsSetTheirFlags)
{
    const struct {
        // Every row is read against the plain bytes 0x19 0x04 0 0. Codes 22 and 58 add the same
        // bits in bytes 1 and 2, 32 and 34 each add a bit in byte 0, 77 one in byte 2 and 116 one
        // in byte 3.
        uint32_t input_code;
        Bytes first_four;
    } inputs[] = {
        {22, {0x19, 0x84, 0x20, 0x00}}, {58, {0x19, 0x84, 0x20, 0x00}}, {32, {0x1B, 0x04, 0, 0}},
        {34, {0x1D, 0x04, 0, 0}},       {77, {0x19, 0x04, 0x01, 0}},    {116, {0x19, 0x04, 0, 0x20}},
    };
    for (const auto& c : inputs) {
        SCOPED_TRACE(c.input_code);
        // A new stage for each code keeps the inputs and part bytes of one row out of the next.
        VertexStage s;
        s.inputs[0].semantics = c.input_code;
        s.items[0] = {0, 1, 0, 0, nullptr};
        // The unused item refers to input 1, which is given code 32 below. If it were counted,
        // byte 0 would gain bit 1 and read 0x1B in rows that expect 0x19.
        s.items[1] = {1, 0, 0, 0, nullptr};  // unused
        s.items[2] = {9, 1, 0, 0, nullptr};  // past the input list
        s.inputs[1].semantics = 32;
        s.binary.inputs = s.items;
        s.binary.input_count = 3;
        s.Build(variant_with(0, 13, 0, 0));
        EXPECT_EQ(bytes_of(s.part, 4), c.first_four);
    }
    // A point size output sets byte 1 bit 6; with the transform-feedback
    // byte the output register count only says whether one is special.
    VertexStage s;
    // 0x44 is the point size bit 0x40 plus a register field of 2 at bit 1. With xfb set the field
    // drops to 1 while a special output exists, giving 0x42, and to 0 once there is none.
    s.outputs[2].semantics = 65;
    s.Build(variant_with(0, 13, 0, 0));
    EXPECT_EQ(s.part[1], 0x44);
    s.tables.xfb = 1;
    s.Build(variant_with(0, 13, 0, 0));
    EXPECT_EQ(s.part[1], 0x42);
    s.outputs[2].semantics = 0;
    s.Build(variant_with(0, 13, 0, 0));
    EXPECT_EQ(s.part[1], 0x00);
}

TEST(CpomVertexPart, GeometryKindRecordsTheGeometryInputs)
{
    VertexStage s;
    cpom_type_node inputs[] = {vector_node(4, 0, 0), vector_node(2, 0, 1, 58), vector_node(4, 0, 2)};
    // If this node were counted, the total would be 10 components and the register field 2 instead
    // of 1.
    inputs[2].stored_stages = 1u << CPOM_STAGE_VERTEX;  // not stored in the geometry stage
    cpom_type_node* list[] = {&inputs[0], &inputs[1], &inputs[2]};
    const cpom_symbol_ptrs ptrs = {3, 3, list};
    s.symbols.inputs[CPOM_STAGE_GEOMETRY] = cpom_part_list_of_ptrs(&ptrs);
    cmpbe_chunk_GEOM geometry = {};
    cmpbe_chunk_SYMB binning_inputs[1] = {};
    binning_inputs[0].semantics = 116;
    binning_inputs[0].flags = 1;
    binning_inputs[0].location = 0;
    // The second element of parts supplies the binning inputs, read here as a cmpbe_chunk_CMMN
    // laid over its storage.
    auto* binning = reinterpret_cast<cmpbe_chunk_CMMN*>(geometry.parts[1]);
    binning->inputs = {1, 0, binning_inputs};
    // The ordinary binary and common record are null, so everything this kind needs must come from
    // the geometry record and the symbols.
    const cpom_part_source source = {nullptr, nullptr, &geometry};
    const cpom_stage_variant variant = variant_with(0, 13, 0, 0);
    cpom_vertex_part_build(&s.tables, &variant, &s.symbols, &source, CPOM_VERTEX_PART_GEOMETRY);
    // 4 + 2 components: one register - 1 = 1; special value 58; input 116.
    EXPECT_EQ(bytes_of(s.part, 4), (Bytes{0x19, 0x82, 0x20, 0x20}));
}

TEST(CpomVertexPart, QualifierModeCodes)
{
    // The low three bits give the first code: 2 maps to 0, 4 to 1, anything else here to 2. The
    // bits above them give the second: 2 maps to 1, 4 to 2, and zero to 0.
    const struct {
        uint32_t q;
        uint32_t low;
        uint32_t high;
    } modes[] = {{2, 0, 0}, {4, 1, 0}, {0, 2, 0}, {7, 2, 0}, {2 << 3, 2, 1}, {4 << 3, 2, 2}, {(4 << 3) | 2, 0, 2}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.q);
        EXPECT_EQ(cpom_qualifier_mode_low(m.q), m.low);
        EXPECT_EQ(cpom_qualifier_mode_high(m.q), m.high);
    }
}

TEST(CpomVertexPart, OutputMapsOrderTheVaryingEntries)
{
    cpom_chunk_varying_sub subs[3] = {};
    subs[0].order_key = 9;
    // This key tells the expanded map to use the key of the entry that owns the sub-entry, here 2.
    subs[1].order_key = CPOM_ENTRY_KEY;
    subs[2].order_key = 1;
    cpom_chunk_varying_entry entries[4] = {};
    entries[0].order_key = 5;
    entries[1].order_key = 2;
    entries[1].sub_count = 2;
    entries[1].subs = subs;
    entries[2].order_key = 2;
    entries[3].order_key = 7;
    entries[3].sub_count = 1;
    entries[3].subs = &subs[2];
    const cpom_chunk_varying_record record = {4, {}, entries};

    cpom_output_map plain = {};
    // Only entries without sub-entries enter the plain map: entry 0 with key 5 and entry 2 with
    // key 2. A sub of -1 marks a record that stands for a whole entry.
    cpom_output_map_plain(&record, &plain);
    ASSERT_EQ(plain.count, 2u);
    EXPECT_EQ(plain.records[0].output, 0u);
    EXPECT_EQ(plain.records[0].sub, -1);
    EXPECT_EQ(plain.records[1].value, 2u);
    cpom_output_map_free(&plain);
    EXPECT_EQ(plain.count, 0u);

    cpom_output_map expanded = {};
    // The expanded map does the opposite and takes only sub-entries: 9 and the inherited 2 from
    // entry 1, then 1 from entry 3.
    ASSERT_EQ(cpom_output_map_expanded(&record, &expanded), GLES_STATUS_OK);
    ASSERT_EQ(expanded.count, 3u);
    // Sorting fills order with record indices and leaves records where they are, so the values
    // have to be read through order.
    cpom_output_map_sort(&expanded);
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < expanded.count; ++i) {
        values.push_back(expanded.records[expanded.order[i]].value);
    }
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 9})) << "the 0xFFFF sub-entry takes its entry's key";
    cpom_output_map_free(&expanded);

    // Values 5, 2, 2 sort to records 1, 2, 0.
    cpom_output_map three = {};
    cpom_chunk_varying_entry flat[3] = {};
    flat[0].order_key = 5;
    flat[1].order_key = 2;
    flat[2].order_key = 2;
    const cpom_chunk_varying_record flat_record = {3, {}, flat};
    cpom_output_map_plain(&flat_record, &three);
    // Equal values keep their record order, so of the two 2s record 1 comes before record 2.
    cpom_output_map_sort(&three);
    EXPECT_EQ(std::vector<uint32_t>(three.order, three.order + 3), (std::vector<uint32_t>{1, 2, 0}));
    cpom_output_map_free(&three);

    // Sub-counts totalling 9 refuse the map.
    cpom_chunk_varying_sub many[9] = {};
    cpom_chunk_varying_entry big[2] = {};
    // Neither entry reaches nine on its own, so the refusal must come from the sum, 5 + 4.
    big[0].sub_count = 5;
    big[0].subs = many;
    big[1].sub_count = 4;
    big[1].subs = many + 5;
    const cpom_chunk_varying_record nine = {2, {}, big};
    cpom_output_map refused = {};
    EXPECT_EQ(cpom_output_map_expanded(&nine, &refused), GLES_STATUS_FAILED);
    EXPECT_EQ(refused.count, 0u);
    // A refused map owns no storage, which is why it can be passed in again below without being
    // freed.
    EXPECT_EQ(refused.records, nullptr);
    // The failure is armed just for this call and switched off right after it, so that later
    // allocations in the process are not affected.
    cpom_test_fail_allocations(0, 1);
    EXPECT_EQ(cpom_output_map_expanded(&record, &refused), GLES_STATUS_NO_MEMORY);
    cpom_test_fail_allocations(0, 0);
    EXPECT_EQ(refused.count, 0u);
}

}  // namespace stage_parts_test
