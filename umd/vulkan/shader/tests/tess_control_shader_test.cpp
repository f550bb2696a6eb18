// The tessellation-control stage: its descriptor, the tessellator's patch
// count, its internal-uniform words and its interface tables.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "umd/desc/cq_format.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/tests/stage_build.h"
#include "umd/vulkan/shader/vertex_shader.h"

namespace StageTests::TessControlShaderTests {

namespace T = DescLayout::Tcsd;

// Assembles control-stage containers in memory, runs the stage's Init on them and reads the
// produced words back as images of the pipeline state and the command area. TcsTree collects
// outputs, inputs and modes through chained calls, and Root turns them into linked records; Build
// supplies the program, device memory and word lists that Init works on. The last tests skip Init
// and call the interface-table functions directly, with Image as the uniform buffer and Var as the
// source of variables. Output describes inputs as well, since both need the same three figures.
struct Output {
    uint32_t semantic;
    uint8_t components;
    uint32_t location;
};

// A control-stage container: one plain executable, its outputs and inputs.
class TcsTree {
public:
    TcsTree& OutputVertices(uint32_t n)
    {
        m_outputVertices = n;
        return *this;
    }
    TcsTree& Out(uint32_t semantic, uint8_t components, uint32_t location)
    {
        m_outputs.push_back({semantic, components, location});
        return *this;
    }
    TcsTree& In(uint32_t semantic, uint8_t components, uint32_t location)
    {
        m_inputs.push_back({semantic, components, location});
        return *this;
    }
    TcsTree& Modes(cmpbe_chunk_MTSE modes)
    {
        m_modes = modes;
        m_hasModes = true;
        return *this;
    }

    // Rebuilds everything from the collected figures, so it can be called again after further
    // changes. The result points into this object's members: it is valid until the next Root call
    // or the end of the tree, and a copied tree would have to call Root itself. The symbol arrays
    // are handed over after the last push, because a growing vector moves its elements.
    const cmpbe_chunk_DBS2& Root()
    {
        m_scalars.clear();
        m_outSymbols.clear();
        m_inSymbols.clear();
        for (const Output& o : m_outputs) {
            m_outSymbols.push_back(Symbol(o));
        }
        for (const Output& i : m_inputs) {
            m_inSymbols.push_back(Symbol(i));
        }
        // Eight registers and 96 bytes of code are what the TotalSize and IbCount checks start
        // from; the control value 41 is the lowest sampled in the uniform tests that gives level
        // 9.
        m_ebin = TreeExecutable(CMPBE_FSHA_VARIANT_PLAIN, 8, m_code.data(), static_cast<uint32_t>(m_code.size()));
        m_ebin.dynamic_control = 41;
        m_tcs = {};
        m_tcs.common.inputs = {static_cast<uint32_t>(m_inSymbols.size()), 0, m_inSymbols.data()};
        m_tcs.common.outputs = {static_cast<uint32_t>(m_outSymbols.size()), 0, m_outSymbols.data()};
        m_tcs.common.ebin_count = 1;
        m_tcs.common.ebins = &m_ebin;
        m_tcs.program_word = m_outputVertices;
        // Null stands for a container without modes, which Init accepts and which leaves the
        // caller's modes alone.
        m_tcs.modes = m_hasModes ? &m_modes : nullptr;
        m_root = {};
        m_root.tess_control = &m_tcs;
        return m_root;
    }

private:
    cmpbe_chunk_SYMB Symbol(const Output& o)
    {
        // Each location spans four units in the last argument, so location 2 passes 8.
        return ScalarSymbol(m_scalars, {}, o.components, o.semantic, static_cast<uint16_t>(o.location), o.location * 4);
    }

    uint32_t m_outputVertices = 3;
    std::vector<Output> m_outputs;
    std::vector<Output> m_inputs;
    // A deque keeps its elements in place while it grows at the end, so pointers to earlier
    // scalars hold as more symbols are added; a vector would break them.
    std::deque<cmpbe_chunk_scalar> m_scalars;
    std::vector<cmpbe_chunk_SYMB> m_outSymbols;
    std::vector<cmpbe_chunk_SYMB> m_inSymbols;
    std::vector<uint8_t> m_code = std::vector<uint8_t>(96, 0xC3);
    cmpbe_chunk_MTSE m_modes{};
    bool m_hasModes = false;
    cmpbe_chunk_EBIN m_ebin{};
    cmpbe_chunk_TCS m_tcs{};
    cmpbe_chunk_DBS2 m_root{};
};

// Runs in the Vulkan flavour. A separable program makes the stage save its words in its own lists
// instead of the program's, which the failure test below relies on.
struct Build : StageBuild<Core::TessellationControlShader, Core::TessellationControlShader::StageEncoder> {
    explicit Build(bool separate = false) : StageBuild(Core::ApiMode::VULKAN) { program.separable = separate; }

    // The command area the program's words give, from bit 0.
    std::vector<uint8_t> AreaImage() const { return WordsImage(jobWords, 3328, 0); }
};

TEST(TessControlShader, PatchCountAndControlPointsFollowTheOutputVertices)
{
    struct Case {
        uint32_t outputVertices;
        uint64_t patchNum;   // stored
        uint64_t numOcps;    // stored
    };
    // Both figures are stored less one, and the patch counts fit 32 / n rounded down: 3 vertices
    // give 10 patches, stored as 9, and 3 control points, stored as 2. The cases 1 and 32 are the
    // ends of the accepted range.
    for (const Case& c : {Case{1, 31, 0}, Case{3, 9, 2}, Case{32, 0, 31}}) {
        SCOPED_TRACE(c.outputVertices);
        TcsTree tree;
        tree.OutputVertices(c.outputVertices);
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<uint8_t> pso = b.PsoImage();
        EXPECT_EQ(Field<DescLayout::Tess::PatchNum>(pso, DescLayout::Tess::STATE_BASE_BIT), c.patchNum);
        EXPECT_EQ(Field<T::NumOcps>(pso, T::STATE_BASE_BIT), c.numOcps);
        EXPECT_EQ(Field<T::TcsOn>(pso, T::STATE_BASE_BIT), 1u);
        EXPECT_EQ(Field<T::TcsMode>(pso, T::STATE_BASE_BIT), 1u);
        EXPECT_EQ(Field<T::PatchConstSize>(pso, T::STATE_BASE_BIT), 0u);
        EXPECT_EQ(Field<T::TotalSize>(pso, T::STATE_BASE_BIT), 1u);        // 8 registers: 2 units
        EXPECT_EQ(Field<T::IbCount>(pso, T::STATE_BASE_BIT), 3u);          // 96 bytes of code
        EXPECT_EQ(Field<T::DynamicProgramControlLevel>(pso, T::STATE_BASE_BIT), 9u);
        EXPECT_NE(Field<T::Pc>(pso, T::STATE_BASE_BIT), 0u);
        EXPECT_EQ(Field<P::TcsEnable>(pso, PSO_BASE), 1u);
        // The control stage turns on the evaluation stage's enable along with its own.
        EXPECT_EQ(Field<P::TesEnable>(pso, PSO_BASE), 1u);
        EXPECT_EQ(b.program.tessOutputVertices, c.outputVertices);
        EXPECT_EQ(b.extra.stageMask, 0x2u);
    }
}

TEST(TessControlShader, OutputVertexCountsTheTessellatorCannotTakeAreRefused)
{
    // The values just outside the accepted range of 1 to 32.
    for (const uint32_t n : {0U, 33U}) {
        SCOPED_TRACE(n);
        TcsTree tree;
        tree.OutputVertices(n);
        Build b;
        TestSupport::LogLines log;
        EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
        const std::string message = "Tessellation control shader has " + std::to_string(n) + " output vertices.";
        EXPECT_EQ(log.Count("CORE", "ERROR", message), 1);
        EXPECT_EQ(b.PsoImage(), std::vector<uint8_t>(P::BYTES, 0)) << "nothing written";
    }
}

TEST(TessControlShader, OutputControlPointSizeCountsPositionAndTheExtraSlot)
{
    struct Case {
        const char* name;
        std::vector<Output> outputs;
        uint64_t stored;
    };
    // The expected values fit a count of four-component slots, stored less one and not below 0.
    // Position takes one slot, and point size or cull distance adds another, so position with
    // point size is 2, stored as 1. A three-component position still fills its slot: the cull
    // distance does not move into its free component. With no position, 0 is stored, the same as
    // for position alone.
    const Case cases[] = {
        {"no counted outputs", {{0, 4, 0}}, 0},
        {"position only", {{64, 4, 1}}, 0},
        {"position and point size", {{64, 4, 1}, {65, 1, 2}}, 1},
        {"cull distance alone", {{77, 1, 2}}, 0},
        {"three-component position and cull distance", {{64, 3, 1}, {77, 1, 2}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcsTree tree;
        for (const Output& o : c.outputs) {
            tree.Out(o.semantic, o.components, o.location);
        }
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        EXPECT_EQ(Field<T::OcpSize>(b.PsoImage(), T::STATE_BASE_BIT), c.stored);
    }
}

TEST(TessControlShader, PrimitiveIdInputAndModesReachTheirReaders)
{
    TcsTree tree;
    // Semantics 33 marks the primitive id input. Mode values 3 and 2 differ, so a mix-up of
    // primitive mode and spacing would show.
    tree.In(33, 1, 0).Modes({3, 2, 1, 1, {}});
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    EXPECT_EQ(Field<T::InputPid>(b.PsoImage(), T::STATE_BASE_BIT), 1u);
    EXPECT_EQ(b.extra.tcsModes.primitive_mode, 3u);
    EXPECT_EQ(b.extra.tcsModes.spacing, 2u);
    EXPECT_EQ(b.extra.tcsModes.point_mode, 1u);

    // A record without modes leaves the slot as it was.
    TcsTree plain;
    Build c;
    // A value set beforehand tells "left alone" from "cleared", which a zero could not.
    c.extra.tcsModes.primitive_mode = 7;
    ASSERT_EQ(c.Init(plain.Root()), EC_SUCCESS);
    EXPECT_EQ(c.extra.tcsModes.primitive_mode, 7u);
    EXPECT_EQ(Field<T::InputPid>(c.PsoImage(), T::STATE_BASE_BIT), 0u);
}

// A control shader that reads gl_PrimitiveID, compiled by the compiler
// library: the stage is told to deliver the primitive id.
TEST(TessControlShader, ACompiledPrimitiveIdReadSetsInputPid)
{
    const char* const source =
        "#version 460\nlayout(vertices = 3) out;\n"
        "layout(location = 0) out float id[];\n"
        "void main() {\n"
        "  id[gl_InvocationID] = float(gl_PrimitiveID);\n"
        "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
        "  gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
        "  gl_TessLevelInner[0] = 1.0;\n"
        "}\n";
    // The hand-built tree above chooses semantics 33 itself; here the number comes from the
    // compiler, so the test also shows that the stage looks for what the compiler emits.
    Build b;
    ASSERT_EQ(b.InitCompiled(source, CMPBE_V2_STAGE_TESS_CONTROL), EC_SUCCESS);
    EXPECT_EQ(Field<T::InputPid>(b.PsoImage(), T::STATE_BASE_BIT), 1u);
}

TEST(TessControlShader, InternalUniformWordsAndTheProgramFlag)
{
    TcsTree tree;
    // Differs from the tree's default of 3, so the word at 148 has to come from this call.
    tree.OutputVertices(4);
    Build b;
    // Set before Init, which reads the size and passes it on in the word at 324.
    b.program.internalBuffers.entries[Core::INTERNAL_BUFFER_TCS_PATCH].total = 0x5A0;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const std::vector<uint8_t> area = b.AreaImage();
    // Offsets count from byte 1920 of the area. The copy through memcpy allows any alignment,
    // which the read at 458 needs, as it is not a multiple of 4.
    auto word = [&](uint32_t byte) {
        uint32_t v = 0;
        std::memcpy(&v, area.data() + 1920 + byte, sizeof(v));
        return v;
    };
    EXPECT_EQ(word(148), 4u);
    EXPECT_EQ(word(458), 1u);
    // Without interface uniforms the per-patch table keeps its size.
    EXPECT_EQ(word(324), 0x5A0u);
    EXPECT_EQ(b.variant.flags & Core::PROGRAM_FLAG_EMULATED_STAGE, Core::PROGRAM_FLAG_EMULATED_STAGE);
}

// A separate stage whose code cannot be placed: Init fails with 2 and the
// groups it opened over its saved words are closed, so the words that were
// written read back as whole instructions.
TEST(TessControlShader, AFailedSeparateInitClosesItsGroups)
{
    TcsTree tree;
    Build b(true);
    // The first device-memory request fails, so Init stops after it has already written words.
    b.devMem.failAt = 0;
    EXPECT_EQ(b.Init(tree.Root()), EC_OUT_OF_HOST_MEMORY);
    const Utils::Vector<unsigned int>& words = b.stage.GetSpData().words;
    ASSERT_GE(words.Size(), 1u);
    // A group is one header word followed by three words per entry, and the header holds the entry
    // count. Ten words give (10 - 1) / 3 = 3. The size check above is needed first, as an empty
    // list has no header and its unsigned size less one would wrap.
    EXPECT_EQ(words[0], Core::CQ::GetSetDescHeader(static_cast<uint32_t>((words.Size() - 1) / 3)));
    EXPECT_EQ(words.Size(), 1u + 3 * 3) << "the three internal-uniform words";
    const Utils::Vector<unsigned int>& pso = b.stage.GetSpData().psoWords;
    ASSERT_GE(pso.Size(), 1u);
    EXPECT_EQ(pso[0], Core::CQ::GetSetDescHeader(static_cast<uint32_t>((pso.Size() - 1) / 3)));
    // One word is the list's opening header: the separate stage put its entries in its own lists.
    EXPECT_EQ(b.jobWords.Size(), 1u) << "the program's own list is untouched";
}

// ---- interface tables --------------------------------------------------------

struct Image {
    std::array<uint32_t, 64> words{};
    Core::InterfaceUbo ubo;
    Image()
    {
        ubo.data = words.data();
        ubo.size = sizeof(words);
        ubo.outAttr = {8, 0, 32};  // buffer table at byte 0, offset table at byte 32
        ubo.inputBufferTable = 64;
        ubo.inputOffsetTable = 96;
        ubo.inputSlotCount = 8;
        ubo.counterWord = 128;
        ubo.vertexWord = 132;
    }
};

// The count is given apart from the component count, which stays 4; the table tests show that
// sizes follow the count. UINT32_MAX as the slot means that the variable has none.
Core::Variable Var(uint32_t slot, int32_t count, uint32_t semantic = 0, bool patch = false, uint16_t location = 0)
{
    Core::Variable v;
    v.interfaceSlot = slot;
    v.elementCount = count;
    v.semantics = semantic;
    v.location = location;
    v.scalarType.component_count = 4;
    v.scalarType.aux_qualifier = patch ? Core::AUX_STORAGE_PATCH << Core::AUX_QUALIFIER_STORAGE_SHIFT : 0;
    return v;
}

TEST(TessControlShader, OutputsSortIntoThreeTablesAndPassThroughsCopyTheirInput)
{
    Core::HostMemAllocator host;
    Core::VariableVector outputs(host);
    ASSERT_TRUE(outputs.PushBack(Var(0, 4)));             // per vertex
    ASSERT_TRUE(outputs.PushBack(Var(1, 2, 0, true)));    // per patch
    ASSERT_TRUE(outputs.PushBack(Var(2, 4, 60)));         // outer levels
    ASSERT_TRUE(outputs.PushBack(Var(3, 3)));             // copied from input slot 5
    ASSERT_TRUE(outputs.PushBack(Var(4, 2)));             // per vertex
    ASSERT_TRUE(outputs.PushBack(Var(UINT32_MAX, 4)));    // no slot: nowhere
    Image image;
    // Byte offsets become word indices through the division by 4: 64 / 4 + 5 = 21 for the buffer
    // and 96 / 4 + 5 = 29 for the offset.
    image.words[64 / 4 + 5] = 9;      // input slot 5: buffer 9
    image.words[96 / 4 + 5] = 0x70;   // at offset 0x70
    Core::InternalBufferInfo buffers;
    // Maps an output slot to the input slot it copies.
    Core::BypassMap bypass{{3, 5}};
    ASSERT_TRUE(Core::FillTcsOutputTables(outputs, image.ubo, buffers, bypass));
    // Per vertex: slots 0 and 4 in buffer type 1, offsets 0 and 16.
    EXPECT_EQ(image.words[8 + 0], 0u);
    // Slot 0 holds four elements of 4 bytes, so slot 4 starts at 16; its two elements add 8, which
    // gives the total of 24. The slots between them belong to other tables and take no room here.
    EXPECT_EQ(image.words[8 + 4], 16u);
    EXPECT_EQ(image.words[0], image.words[4]);
    EXPECT_EQ(buffers.entries[Core::INTERNAL_BUFFER_TCS_VERTEX].total, 24u);
    EXPECT_EQ(image.words[128 / 4], 24u) << "the output table's size word";
    // Per patch and levels each start their own table.
    EXPECT_EQ(image.words[8 + 1], 0u);
    EXPECT_EQ(buffers.entries[Core::INTERNAL_BUFFER_TCS_PATCH].total, 8u);
    EXPECT_EQ(image.words[8 + 2], 0u);
    // The level output's four elements add 4 to this total, whereas two per-patch elements add 8
    // to theirs.
    EXPECT_EQ(buffers.entries[Core::INTERNAL_BUFFER_TESS_LEVELS].total, 4u);
    EXPECT_NE(image.words[1], image.words[2]) << "per-patch and level tables are different buffers";
    // The pass-through output is in no table: its entries are its input's.
    EXPECT_EQ(image.words[3], 9u);
    EXPECT_EQ(image.words[8 + 3], 0x70u);

    // No image: nothing is written and the buffers keep their sizes.
    Core::InterfaceUbo none;
    Core::InternalBufferInfo untouched;
    untouched.entries[Core::INTERNAL_BUFFER_TCS_VERTEX].total = 77;
    ASSERT_TRUE(Core::FillTcsOutputTables(outputs, none, untouched, bypass));
    EXPECT_EQ(untouched.entries[Core::INTERNAL_BUFFER_TCS_VERTEX].total, 77u);
}

TEST(TessControlShader, PassThroughsAreFoundByLocationOrByName)
{
    Core::HostMemAllocator host;
    Core::VariableVector outputs(host);
    Core::VariableVector inputs(host);
    ASSERT_TRUE(outputs.PushBack(Var(2, 4, 0, false, 7)));
    ASSERT_TRUE(outputs.PushBack(Var(3, 4, 0, false, 8)));
    ASSERT_TRUE(inputs.PushBack(Var(6, 4, 0, false, 1)));
    ASSERT_TRUE(outputs[0].name.Assign(host, "outColor"));
    ASSERT_TRUE(inputs[0].name.Assign(host, "inColor"));
    // Each record gives name length, location and name, first for the output and then for the
    // input.
    const cmpbe_chunk_PTHR records[] = {
        {8, 7, "outColor", 7, 1, "inColor"},
        {5, 8, "other", 4, 4, "none"},   // its input does not exist: slot 0
    };
    cmpbe_chunk_PTHL list{2, 0, records};
    cmpbe_chunk_EBIN ebin{};
    ebin.pass_through = &list;
    const Core::BypassMap byLocation = Core::GetMapBypassInfoFromLocation(outputs, inputs, ebin);
    // Output location 7 is slot 2 and input location 1 is slot 6. The second record's output,
    // location 8, is slot 3, but no input has location 4, so it is kept with slot 0.
    EXPECT_EQ(byLocation, (Core::BypassMap{{2, 6}, {3, 0}}));
    const Core::BypassMap byName =
        Core::GetMapBypassInfoFromName(outputs, inputs, Core::GetPassThroughNames(ebin));
    // No output is called "other", so the second record drops out here, although the lookup by
    // location keeps it.
    EXPECT_EQ(byName, (Core::BypassMap{{2, 6}}));
    ebin.pass_through = nullptr;
    EXPECT_TRUE(Core::GetMapBypassInfoFromLocation(outputs, inputs, ebin).empty());
}

}  // namespace StageTests::TessControlShaderTests
