// The parts installation builds from a variant and the program's symbols:
// the compute part's bytes, the fragment flags, and the fragment varying
// part with the slots each input takes beside the inputs the hardware
// makes itself.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <memory>
#include <vector>

#include "cpom_context_fixture.h"
#include "gles/cpom/install/cpom_fragment_tables.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/varying/cpom_varying_desc.h"
#include "umd/desc/desc_field.h"

namespace fragment_tables_test {

using Bytes = std::vector<uint8_t>;

// One bit per stage, the form that stored_stages takes in a type node.
constexpr uint16_t kFragment = 1u << CPOM_STAGE_FRAGMENT;
constexpr uint16_t kVertex = 1u << CPOM_STAGE_VERTEX;

// Bits count from the lowest bit of byte 0, so bit 32 is the lowest bit of byte 4.
uint64_t bits(const uint8_t* part, unsigned first, unsigned width)
{
    return DescLayout::GetBits(part, first, width);
}

// Plain descriptors start at byte 72, four bytes apart. Only the first three bytes are returned,
// so the fourth is not compared.
Bytes plain(const uint8_t* part, uint32_t j)
{
    return Bytes(part + 72 + 4 * j, part + 75 + 4 * j);
}

// The node keeps the name pointer, so the string must outlive it. An offset word of -1 means no
// storage until a test sets one, and a three-component node has a size of 12 bytes in one slot.
cpom_type_node Basic(const char* name, uint32_t components, uint16_t stages)
{
    cpom_type_node node = {};
    node.kind = CPOM_KIND_FLOAT;
    node.vector_size = components;
    node.data_type = 2;  // 4-byte components
    node.size = static_cast<int32_t>(4 * components);
    node.slots = 1;
    node.name = name;
    node.location = -1;
    node.offset_word = -1;
    node.stored_stages = stages;
    return node;
}

// Each case builds a part from its own variant, inputs and optional compute record. The first
// eight bytes are compared exactly and the other 24 must be zero, also when the code address is
// missing or misaligned and the whole part stays zero.
TEST(CpomComputePart, BytesFromTheVariantTheProgramInputsAndTheComputeRecord)
{
    struct Input {
        uint32_t code;
        int32_t offset;
    };
    // In the first case a total size of 20 is five registers of four, stored less one as 4 from
    // bit 4. The 100 code bytes round up to 4 units of 32 at bit 20, and the address fills the
    // last four bytes, low byte first. In the second case 8193 bytes would need 257 units, more
    // than the eight-bit field holds, and the field is 0.
    const struct {
        const char* what;
        uint64_t address;
        uint16_t total_size;
        uint32_t flags;
        uint8_t control;
        uint32_t code_size;
        bool record;
        std::vector<Input> inputs;
        Bytes bytes;
    } cases[] = {
        {"aligned code, built-ins 48 and 50, record bits 4 and 5", 0x1000040, 20, 0, 25, 100, true,
         {{48, 0}, {50, 16}},
         {0x45, 0x50, 0x43, 0x70, 0x40, 0x00, 0x00, 0x01}},
        {"half units, no register size, built-in 128, a 48 without storage, code too long to prefetch", 0x2000,
         0, 0x200, 24, 8193, false, {{128, 0}, {48, -1}},
         {0x03, 0x30, 0x00, 0x60, 0x00, 0x20, 0x00, 0x00}},
        {"code off a 64-byte boundary", 0x1010, 20, 0, 25, 100, true, {{48, 0}}, Bytes(8, 0)},
        {"no code", 0, 20, 0, 25, 100, true, {{48, 0}}, Bytes(8, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cpom_stage_variant variant = {};
        variant.code_address = c.address;
        variant.total_size = c.total_size;
        variant.flags = c.flags;
        variant.control = c.control;
        variant.code_size = c.code_size;
        // A deque keeps its elements in place as it grows, so the pointers taken to them below
        // stay valid; a vector could move them.
        std::deque<cpom_type_node> nodes;
        std::vector<cpom_type_node*> pointers;
        for (const Input& in : c.inputs) {
            nodes.push_back(Basic("gl_builtin", 3, 1u << CPOM_STAGE_COMPUTE));
            nodes.back().type_code = in.code;
            nodes.back().offset_word = in.offset;
            pointers.push_back(&nodes.back());
        }
        cpom_part_symbols symbols = {};
        symbols.program_inputs = {nullptr, pointers.data(), static_cast<uint32_t>(pointers.size())};
        cmpbe_chunk_CCOM compute = {};
        compute.flags = 0x3F;
        cpom_parsed_stages root = {};
        // Without a record the root's compute chunk is null, and the builder must still produce a
        // full part.
        root.chunks[CPOM_ROOT_COMPUTE] = c.record ? &compute : nullptr;
        uint8_t part[32];
        // The fill is neither zero nor an expected result, so a byte the builder fails to write
        // shows up in the comparisons.
        memset(part, 0xA5, sizeof(part));
        cpom_compute_part_build(part, &variant, &root, variant.flags, &symbols);
        EXPECT_EQ(Bytes(part, part + 8), c.bytes);
        EXPECT_EQ(Bytes(part + 8, part + 32), Bytes(24, 0));
    }
}

// A compute program linked through the stand-in: the installed compute
// variant's part describes its own code.
class CpomComputePartLink : public cpom_test::CpomContext {};

// Code address and size come out of the link, so the part's fields are compared with the variant's
// own values instead of fixed bytes.
TEST_F(CpomComputePartLink, InstalledComputeVariantCarriesItsPart)
{
    const char* source = "#version 310 es\nlayout(local_size_x = 4) in;\nvoid main() {}\n";
    cpom_test::ShaderPtr shader(cpom_shader_create(context, CPOM_SHADER_COMPUTE));
    ASSERT_NE(shader, nullptr);
    ASSERT_EQ(cpom_shader_set_source(shader.get(), context, 1, &source, nullptr), GLES_STATUS_OK);
    ASSERT_EQ(cpom_shader_compile(context, shader.get(), nullptr), GLES_STATUS_OK);
    cpom_program* program = cpom_program_create(context);
    ASSERT_NE(program, nullptr);
    cpom_program_attach_shader(program, shader.get());
    cpom_linked_program* linked = nullptr;
    ASSERT_EQ(cpom_program_link(context, program, &linked, nullptr), GLES_STATUS_OK);
    const cpom_stage_executable* executable = linked->executables[CPOM_STAGE_COMPUTE];
    ASSERT_NE(executable, nullptr);
    ASSERT_GE(executable->set.variant_count, 1u);
    const cpom_stage_variant& variant = executable->set.variants[0];
    const uint8_t* part = executable->set.tables[0].compute;
    ASSERT_NE(part, nullptr);
    ASSERT_NE(variant.code_address, 0u);
    // Alignment comes first because a part for code off a 64-byte boundary is all zero, and the
    // field checks below would then fail for that reason.
    EXPECT_EQ(variant.code_address % 64, 0u);
    EXPECT_EQ(bits(part, 0, 1), 1u);
    EXPECT_EQ(bits(part, 12, 1), 1u);
    // No inputs or outputs: one four-component register, one register slot.
    EXPECT_EQ(variant.total_size, 4u);
    // The field holds the register count less one: 4 / 4 - 1 = 0.
    EXPECT_EQ(bits(part, 4, 6), 0u);
    // The code size is rounded up to units of 32 bytes, so 33 bytes would count as 2.
    EXPECT_EQ(bits(part, 20, 8), (variant.code_size + 31) / 32);
    EXPECT_EQ(bits(part, 32, 32), variant.code_address & 0xFFFFFFFFu);
    // The linked program is released on its own, apart from the program it was linked from.
    cpom_linked_program_release(linked);
    cpom_program_destroy(program);
}

// One set of symbols and compiler records serves the three cases, which vary the variant flags,
// the input record's flag bits and whether the symbols are passed. That separates the result bytes
// that come from the symbols from those that come from the records.
TEST(CpomFragmentFlags, DepthAndSampleOutputsAndTheFourFlagBytes)
{
    // The symbol set's outputs: depth (68) stored in the fragment stage, 69
    // stored elsewhere only.
    cpom_type_node depth = Basic("gl_FragDepth", 1, kFragment);
    depth.type_code = 68;
    cpom_type_node other = Basic("gl_other", 1, kVertex);
    other.type_code = 69;
    cpom_type_node* outputs[] = {&depth, &other};
    // A fragment input whose auxiliary qualifier class is 2.
    cpom_type_node centroid = Basic("v", 4, kFragment);
    // The auxiliary class sits above the three lowest qualifier bits, so class 2 is stored as 16.
    centroid.qualifier = 2 << 3;
    cpom_type_node* inputs[] = {&centroid};
    // The compiler's records: output 78 placed, output 69 neither placed nor
    // flagged; input 57 placed and flagged.
    cmpbe_chunk_SYMB records[2] = {};
    records[0].semantics = 78;
    // Location 0 counts as placed; all ones, as in the next record, means not placed.
    records[0].location = 0;
    records[1].semantics = 69;
    records[1].location = 0xFFFFFFFF;
    cmpbe_chunk_SYMB input_records[1] = {};
    input_records[0].semantics = 57;
    input_records[0].location = 4;
    input_records[0].flags = 0x4;
    cmpbe_chunk_CFRA fragment = {};
    fragment.common.outputs = {2, 0, records};
    fragment.common.inputs = {1, 0, input_records};
    cpom_parsed_stages root = {};
    root.chunks[CPOM_ROOT_FRAGMENT] = &fragment;

    // Part byte 0 needs the symbol of code 68 and drops to 0 without symbols, while part byte 2
    // stays 1 because the record of output 78 is there in each case. Flag byte 1 follows variant
    // bit 20, flag byte 2 follows bit 0x4 of the input record (1, 0, 1), and flag byte 3 needs the
    // symbols for the input's qualifier (1, 1, 0).
    const struct {
        const char* what;
        bool with_symbols;
        uint32_t input_flags;
        uint32_t flags;
        Bytes part;
        Bytes flag_bytes;
    } cases[] = {
        {"everything present", true, 0x4, 0x2 | 0x40000, {1, 0, 1, 1}, {1, 0, 1, 1}},
        {"bit 20 only, input record without its flag bit", true, 0x1, 0x100000, {1, 0, 1, 0}, {0, 1, 0, 1}},
        {"no program symbols", false, 0x4, 0, {0, 0, 1, 0}, {0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The root reaches this record by pointer, so changing it here is enough to change what
        // the builder reads.
        input_records[0].flags = c.input_flags;
        cpom_part_symbols symbols = {};
        symbols.outputs[CPOM_STAGE_FRAGMENT] = {nullptr, outputs, 2};
        symbols.inputs[CPOM_STAGE_FRAGMENT] = {nullptr, inputs, 1};
        uint8_t part[4];
        memset(part, 0xA5, sizeof(part));
        cpom_stage_tables tables = {};
        tables.fragment_flags = part;
        // Filling both outputs with 0xA5 makes the expected zeros count: they must be written, not
        // left over.
        memset(tables.fragment_flag_bytes, 0xA5, sizeof(tables.fragment_flag_bytes));
        cpom_fragment_flags_build(&tables, &root, c.with_symbols ? &symbols : nullptr, c.flags);
        EXPECT_EQ(Bytes(part, part + 4), c.part);
        EXPECT_EQ(Bytes(tables.fragment_flag_bytes, tables.fragment_flag_bytes + 4), c.flag_bytes);
    }
}

// A fragment stage on hand-built symbols: its inputs (each read by one
// plain interpolated entry, in order), the compiler's input records of the
// same names, and optionally a vertex stage whose outputs feed it.
struct FragmentInput {
    const char* name;
    uint32_t components;
    // Zero for an ordinary input, otherwise the built-in's number.
    uint32_t code;
    uint32_t qualifier;
};
struct ProducerOutput {
    const char* name;
    // Counted in components, so an output that follows a four-component one at 0 is at 4.
    int32_t location;
    uint32_t components;
};

// The constructor wires the records, symbols and root together by pointers into the object's own
// members, so a copy would still point into the original. Tests may then alter entries, call Run,
// and read the result from part and map.
class VaryingBuild {
public:
    // Entries past the inputs get indices no input has: one input and one extra entry give input
    // indices 0 and 1, and 1 names nothing.
    VaryingBuild(const std::vector<FragmentInput>& inputs, const std::vector<ProducerOutput>* outputs,
                 uint32_t entries_past_inputs = 0)
        : m_linked(std::make_unique<cpom_linked_program>())
    {
        for (const FragmentInput& in : inputs) {
            m_nodes.push_back(Basic(in.name, in.components, kFragment));
            m_nodes.back().type_code = in.code;
            m_nodes.back().qualifier = in.qualifier;
            m_inputs.push_back(&m_nodes.back());
            cmpbe_chunk_SYMB record = {};
            record.name = in.name;
            record.name_length = static_cast<uint32_t>(strlen(in.name));
            record.io_location = CMPBE_SYMB_IO_LOCATION_NONE;
            m_records.push_back(record);
        }
        for (uint32_t k = 0; k < inputs.size() + entries_past_inputs; ++k) {
            cpom_chunk_varying_entry e = {};
            e.input_index = k;
            e.component_mask = 0xFF;
            e.mode = CMPBE_GLES_VARY_INTERPOLATED;
            e.order_key = static_cast<uint16_t>(k);
            e.packing = 1;
            m_entries.push_back(e);
        }
        if (outputs != nullptr) {
            for (const ProducerOutput& out : *outputs) {
                m_nodes.push_back(Basic(out.name, out.components, kVertex | kFragment));
                // The location is stored both as the node's general offset and as its vertex stage
                // word, so the two agree whichever the build reads.
                m_nodes.back().offset_word = out.location;
                m_nodes.back().stage_words[CPOM_STAGE_VERTEX] = out.location;
                // Taken before the push, so it equals the position the node gets in the output
                // list.
                m_nodes.back().list_index = static_cast<uint32_t>(m_outputs.size());
                m_outputs.push_back(&m_nodes.back());
            }
            m_linked->pair_count = 1;
            m_linked->pairs[0] = {CPOM_STAGE_VERTEX, CPOM_STAGE_FRAGMENT,
                                  {m_outputs.data(), static_cast<uint32_t>(m_outputs.size()), 0}};
            // Set only when there are outputs. Otherwise the symbols name no program, which is the
            // no-producer case.
            m_symbols.program = m_linked.get();
        }
        // Counts and data pointers are taken only now that the vectors are filled, since a later
        // push could move their storage. The count is eight bits wide, so at most 255 entries fit.
        m_record.count = static_cast<uint8_t>(m_entries.size());
        m_record.entries = m_entries.data();
        m_binary.varyings = &m_record;
        m_fragment.common.inputs = {static_cast<uint32_t>(m_records.size()), 0, m_records.data()};
        m_root.chunks[CPOM_ROOT_FRAGMENT] = &m_fragment;
        m_symbols.inputs[CPOM_STAGE_FRAGMENT] = {nullptr, m_inputs.data(), static_cast<uint32_t>(m_inputs.size())};
        m_root.symbols = &m_symbols;
        map.special_index = -1;
        tables.fragment_varying = part;
        tables.varying_map = &map;
    }

    // Changes made with LeafOfFirstEntry or Special must come before this call, as the build reads
    // the entries here.
    int Run() { return cpom_fragment_varying_build(nullptr, &tables, &m_root, &m_symbols, nullptr, &m_binary); }
    // Every input here is a single vector whose one leaf is 0, so 1 is already past the type.
    // There must be at least one entry.
    void LeafOfFirstEntry(uint32_t leaf) { m_entries[0].leaf_index = leaf; }
    // Makes entry k a special entry of the one sub-entry.
    void Special(uint32_t k, const cpom_chunk_varying_sub& sub)
    {
        // The sub-entry is copied into a deque, so the entry's pointer stays valid when another
        // entry is made special.
        m_subs.push_back(sub);
        m_entries[k].sub_count = 1;
        m_entries[k].subs = &m_subs.back();
    }

    // From byte 72 on there is room for 32 plain descriptors of four bytes.
    uint8_t part[200] = {};
    cpom_fragment_varying_map map = {};
    cpom_stage_tables tables = {};

private:
    std::unique_ptr<cpom_linked_program> m_linked;
    // Holds fragment inputs and producer outputs alike. It is a deque because the pointer lists
    // refer to its elements while it still grows.
    std::deque<cpom_type_node> m_nodes;
    std::vector<cpom_type_node*> m_inputs;
    std::vector<cpom_type_node*> m_outputs;
    std::vector<cmpbe_chunk_SYMB> m_records;
    std::vector<cpom_chunk_varying_entry> m_entries;
    std::deque<cpom_chunk_varying_sub> m_subs;
    cpom_chunk_varying_record m_record = {};
    cmpbe_chunk_EBIN m_binary = {};
    cmpbe_chunk_CFRA m_fragment = {};
    cpom_parsed_stages m_root = {};
    cpom_part_symbols m_symbols = {};
};

// A record without entries reads nothing: one descriptor of the constant
// slot, whatever the part held in the bits the build owns.
TEST(CpomFragmentVaryingBuild, AnEmptyRecordLeavesOneConstantSlotDescriptor)
{
    // The second case shows which bits the build owns. Header byte 0 goes from 0xFF to 0x1F: the
    // descriptor count from bit 4 becomes 1 and the four bits below it are left alone. Descriptor
    // byte 0 is 128, the constant slot, in both cases.
    const struct {
        const char* what;
        uint8_t fill;
        Bytes header;
        Bytes descriptor;
    } cases[] = {
        {"zeroed part", 0x00, {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {128, 0x11, 0x41}},
        {"part holding leftovers", 0xFF, {0x1F, 0x00, 0xFC, 0x03, 0xFC, 0xF7, 0xFF, 0xFF}, {128, 0x1D, 0xFD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VaryingBuild build({}, nullptr);
        // Filled after construction, which zeroes the part, and before the build.
        memset(build.part, c.fill, sizeof(build.part));
        ASSERT_EQ(build.Run(), GLES_STATUS_OK);
        EXPECT_EQ(Bytes(build.part, build.part + 8), c.header);
        // With no smooth input there is no implicit slot either, so the input size is 0.
        EXPECT_EQ(bits(build.part, 10, 8), 0u);
        EXPECT_EQ(plain(build.part, 0), c.descriptor);
        // The constant descriptor is counted in the header but not in the map, as no input stands
        // behind it.
        EXPECT_EQ(build.map.plain_count, 0u);
    }
}

// Each input's slot: the producer's offset of its value after the slots of
// the inputs the hardware makes (an implicit one for smooth inputs unless
// built-in 81 holds slot 0; built-in 41 and the slot after it); the input
// size counts the producer's outputs below location 128 and those inputs.
TEST(CpomFragmentVaryingBuild, InputsTakeTheirProducersSlotsAfterTheSpecialOnes)
{
    // In the first list a covers offsets 0 to 3 and b starts at 4. In the second, z starts exactly
    // at 128, the first location left out of the input size.
    const std::vector<ProducerOutput> vertex = {{"a", 0, 4}, {"b", 4, 2}};
    const std::vector<ProducerOutput> far = {{"a", 0, 4}, {"z", 128, 4}};
    // In the first case the implicit input holds slot 0, so a at offset 0 takes slot 1 and b at
    // offset 4 takes slot 5; the size is 8 for the outputs plus 1. With built-in 81 the size is 8
    // plus its 4 components, 12. With built-in 41 it is 8 plus 1 for the implicit slot plus 1, 10.
    // The low bits of a descriptor's second byte are the component count less one: 3 for four
    // components, 1 for two, 0 for one.
    const struct {
        const char* what;
        std::vector<FragmentInput> inputs;
        const std::vector<ProducerOutput>* outputs;
        uint32_t input_size;
        uint64_t header_37_to_40;  // bits 37 to 40
        std::vector<Bytes> descriptors;
    } cases[] = {
        {"two smooth inputs: the implicit input takes slot 0", {{"a", 4, 0, 0}, {"b", 2, 0, 0}}, &vertex, 9, 0x1,
         {{1, 0x33, 0x41}, {5, 0x31, 0x45}}},
        {"built-in 81 holds slot 0 and no implicit slot is added", {{"gl_81", 4, 81, 0}, {"a", 4, 0, 0}}, &vertex,
         12, 0x1, {{0, 0x33, 0x41}, {1, 0x33, 0x45}}},
        {"built-in 41: ordinary inputs start two slots after it", {{"gl_41", 1, 41, 4}, {"a", 4, 0, 0}}, &vertex, 10,
         0x9, {{1, 0x30, 0x41}, {3, 0x33, 0x45}}},
        {"an output at location 128 stays out of the input size", {{"a", 4, 0, 0}}, &far, 5, 0x1,
         {{1, 0x33, 0x41}}},
        {"no producer: each input at its own layout offset", {{"a", 4, 0, 0}, {"b", 2, 0, 0}}, nullptr, 1, 0x1,
         {{1, 0x33, 0x41}, {1, 0x31, 0x45}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VaryingBuild build(c.inputs, c.outputs);
        ASSERT_EQ(build.Run(), GLES_STATUS_OK);
        EXPECT_EQ(bits(build.part, 4, 6), c.descriptors.size());
        EXPECT_EQ(bits(build.part, 10, 8), c.input_size);
        // The value 0x9 is bits 37 and 40, the latter appearing only with built-in 41; 0x1 is bit
        // 37 alone.
        EXPECT_EQ(bits(build.part, 37, 4), c.header_37_to_40);
        EXPECT_EQ(bits(build.part, 26, 8), 0u);
        for (uint32_t j = 0; j < c.descriptors.size(); ++j) {
            SCOPED_TRACE(j);
            EXPECT_EQ(plain(build.part, j), c.descriptors[j]);
        }
        // Without a producer the build still succeeds, and the map records the fact for its
        // reader.
        EXPECT_EQ(build.map.no_producer, c.outputs == nullptr ? 1u : 0u);
        EXPECT_EQ(build.map.plain_count, c.descriptors.size());
        // Interpolated inputs stay marked as read from the varying area.
        EXPECT_EQ(build.map.plain_flags[0], 1u);
        // This compares pointers, not text, which works because the node keeps the very pointer
        // the case supplied.
        EXPECT_EQ(build.map.plain_nodes[c.descriptors.size() - 1]->name, c.inputs.back().name);
    }
}

// A special entry becomes an 8-byte descriptor of its sub-entry, read
// from the input's slot, and the header keeps the first special key; the
// plain entry beside it keeps its own descriptor.
TEST(CpomFragmentVaryingBuild, ASpecialEntryTakesItsOwnDescriptor)
{
    // Entry 1 is turned special and entry 0 stays plain, so the header must count one of each.
    // Without a producer both inputs have layout offset 0 and land in slot 1, after the implicit
    // input.
    VaryingBuild build({{"a", 4, 0, 0}, {"s", 2, 0, 0}}, nullptr);
    cpom_chunk_varying_sub sub = {};
    sub.kind = 4;       // format code 1: carries its tenth word
    sub.key = 3;        // no sampler slot table: the key is the slot
    sub.order_key = 7;
    sub.packing = 2;
    sub.eighth = 9;
    sub.tenth = 0x155;
    build.Special(1, sub);
    ASSERT_EQ(build.Run(), GLES_STATUS_OK);
    EXPECT_EQ(bits(build.part, 0, 4), 1u);
    EXPECT_EQ(bits(build.part, 4, 6), 1u);
    EXPECT_EQ(bits(build.part, 18, 8), 7u);
    // Byte 0 is the slot, 1. The tenth word starts at bit 7 of the second half: 0x155 shifted left
    // by 7 is 0xAA80, stored as 0x80, 0xAA.
    EXPECT_EQ(Bytes(build.part + 8, build.part + 16), (Bytes{1, 0x21, 0x42, 0x30, 0x80, 0xAA, 0x00, 0x00}));
    EXPECT_EQ(plain(build.part, 0), (Bytes{1, 0x33, 0x41}));
    EXPECT_EQ(build.map.special_count, 1u);
    // The side pair takes its kind from the sub-entry's eighth word and its id from the tenth.
    EXPECT_EQ(build.map.side_pairs[0].kind, 9u);
    EXPECT_EQ(build.map.side_pairs[0].id, 0x155u);
    EXPECT_STREQ(build.map.special_nodes[0]->name, "s");
}

TEST(CpomFragmentVaryingBuild, ARecordTheProgramCannotPlaceFailsWithThree)
{
    const std::vector<ProducerOutput> vertex = {{"a", 0, 4}};
    {
        SCOPED_TRACE("an entry naming an input the stage does not have");
        // The extra entry has input index 1, while the stage has only input 0.
        VaryingBuild build({{"a", 4, 0, 0}}, &vertex, 1);
        EXPECT_EQ(build.Run(), GLES_STATUS_FAILED);
    }
    {
        SCOPED_TRACE("an entry naming a leaf past its input's type");
        VaryingBuild build({{"a", 4, 0, 0}}, &vertex);
        build.LeafOfFirstEntry(1);
        EXPECT_EQ(build.Run(), GLES_STATUS_FAILED);
    }
    {
        SCOPED_TRACE("a compiler input the program's fragment inputs do not list");
        // Only this object's tables are used. The root, symbols and binary are built below, so the
        // compiler's input name meets an empty list of program inputs.
        VaryingBuild build({{"a", 4, 0, 0}}, &vertex);
        cpom_part_symbols none = {};
        cpom_parsed_stages root = {};
        cmpbe_chunk_CFRA fragment = {};
        cmpbe_chunk_SYMB ghost = {};
        ghost.name = "ghost";
        ghost.name_length = 5;
        fragment.common.inputs = {1, 0, &ghost};
        root.chunks[CPOM_ROOT_FRAGMENT] = &fragment;
        cpom_chunk_varying_entry entry = {};
        entry.mode = CMPBE_GLES_VARY_INTERPOLATED;
        cpom_chunk_varying_record record = {1, {}, &entry};
        cmpbe_chunk_EBIN binary = {};
        binary.varyings = &record;
        EXPECT_EQ(cpom_fragment_varying_build(nullptr, &build.tables, &root, &none, nullptr, &binary), GLES_STATUS_FAILED);
    }
}

// The slots a fragment program needs ahead of its plain inputs behind its
// program's producer, and header bit 39 following built-in 33.
TEST(CpomSpecialOutputs, CountTheFirstSlotBuiltIns80And33UnlessAGeometryStageProducesIt)
{
    struct Input {
        uint32_t code;
        uint16_t stages;
    };
    // Built-in 33 behind a vertex stage counts one slot and sets bit 39, which is 0x80 in byte 4;
    // behind a geometry stage it counts nothing and a bit already set is cleared. Bit 37, 0x20 in
    // the same byte, stands for the implicit slot and adds one even with no inputs. A built-in
    // stored only in the vertex stage counts nothing.
    const struct {
        const char* what;
        uint32_t producer;
        std::vector<Input> inputs;
        uint8_t header_byte4;  // bits 32 to 39
        uint32_t count;
        uint8_t byte4_after;
    } cases[] = {
        {"vertex producer: 33 and 80", CPOM_STAGE_VERTEX, {{33, kFragment}, {80, kFragment}}, 0x00, 2, 0x80},
        {"geometry producer: 33 is not counted and its bit clears", CPOM_STAGE_GEOMETRY,
         {{33, kFragment}, {81, kFragment}}, 0x80, 1, 0x00},
        {"the implicit slot alone", CPOM_STAGE_VERTEX, {}, 0x20, 1, 0x20},
        {"built-ins the fragment stage does not store", CPOM_STAGE_VERTEX, {{80, kVertex}, {33, kVertex}}, 0x00, 0,
         0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<cpom_type_node> nodes;
        std::vector<cpom_type_node*> pointers;
        for (const Input& in : c.inputs) {
            nodes.push_back(Basic("gl_builtin", 4, in.stages));
            nodes.back().type_code = in.code;
            pointers.push_back(&nodes.back());
        }
        auto linked = std::make_unique<cpom_linked_program>();
        linked->pair_count = 1;
        linked->pairs[0] = {c.producer, CPOM_STAGE_FRAGMENT, {}};
        // The inputs are listed on the linked program itself, and the pair above supplies only the
        // producer's stage.
        linked->fragment_inputs = {pointers.data(), static_cast<uint32_t>(pointers.size()), 0};
        uint8_t header[8] = {};
        header[4] = c.header_byte4;
        // The call both returns the count and updates the header in place, so the byte is checked
        // after it.
        EXPECT_EQ(cpom_count_special_outputs(linked.get(), header), c.count);
        EXPECT_EQ(header[4], c.byte4_after);
    }
}

}  // namespace fragment_tables_test
