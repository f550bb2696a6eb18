// The tessellation-evaluation stage: the tessellator state resolved
// against the control stage, its descriptor, and the rendering program's
// descriptor and vertex inputs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "umd/desc/cq_format.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/stage/build_records.h"
#include "umd/vulkan/shader/stage/program_variants.h"
#include "umd/vulkan/shader/tests/stage_build.h"
#include "umd/vulkan/shader/vertex_shader.h"

namespace StageTests::TessEvaluationShaderTests {

namespace E = DescLayout::Tesd;
namespace S = DescLayout::Tess;
namespace V = DescLayout::Vsd;

// Describes one shader variable for TesTree::Symbol(). Despite its name it also stands for inputs,
// which In() adds with one component and no slot.
struct Output {
    uint32_t semantic;
    uint8_t components;
    uint32_t slot;   // interface slot; UINT32_MAX for none
};

// An evaluation-stage container: executables of the given keys, outputs
// with interface slots and, when asked, an interface buffer.
class TesTree {
public:
    // Adds one executable per call and keeps the call order, so a test can list the keys in a
    // different order from the one the stage builds them in. The executables are all given the
    // same m_code bytes; only the key tells them apart.
    TesTree& Executable(uint32_t key)
    {
        m_ebins.push_back(TreeExecutable(key, 4, m_code.data(), static_cast<uint32_t>(m_code.size())));
        return *this;
    }
    // Replaces the whole mode record. Its leading fields are, in order, domain (1 isolines, 2
    // triangles, 3 quads), spacing, vertex order and point mode, with 0 meaning not given. A tree
    // that never calls this keeps the triangle domain.
    TesTree& Modes(cmpbe_chunk_MTSE modes)
    {
        m_modes = modes;
        return *this;
    }
    // Adds an output in declaration order, which need not be slot order. The same semantic may be
    // added repeatedly; the cull distance cases rely on that.
    TesTree& Out(uint32_t semantic, uint8_t components, uint32_t slot)
    {
        m_outputs.push_back({semantic, components, slot});
        return *this;
    }
    TesTree& In(uint32_t semantic)
    {
        m_inputs.push_back({semantic, 1, UINT32_MAX});
        return *this;
    }
    // The interface buffer's symbols: output offsets and buffers, the
    // counter, input offsets and buffers, the input size word.
    TesTree& InterfaceBuffer()
    {
        m_interface = true;
        return *this;
    }

    // Rebuilds the container from what the builder calls recorded and returns a reference to a
    // member. The records point into this object, so the tree must stay alive and unmoved while
    // the root is in use, and a further call to Root() invalidates the pointers handed out before.
    const cmpbe_chunk_DBS2& Root()
    {
        // Clearing first lets Root() run again without doubling the symbols. m_ebins, m_outputs
        // and m_inputs are left alone because they hold the recorded request, not derived data.
        m_scalars.clear();
        m_decorations.clear();
        m_outSymbols.clear();
        m_inSymbols.clear();
        m_uniforms.clear();
        for (uint32_t i = 0; i < m_outputs.size(); ++i) {
            m_outSymbols.push_back(Symbol(m_outputs[i], i));
        }
        // Inputs start at location 20 to stay clear of the outputs, which start at 0. The largest
        // output list in these tests has 17 entries, so the two ranges do not meet. The first
        // input gets location 20 and offset 80.
        for (uint32_t i = 0; i < m_inputs.size(); ++i) {
            m_inSymbols.push_back(Symbol(m_inputs[i], 20 + i));
        }
        if (m_interface) {
            // The offsets pack the six members without gaps: an array is 8 words, or 32 bytes, and
            // a single word is 4. So 145 covers bytes 0 to 31, 146 covers 32 to 63, 147 sits at
            // 64, 148 starts at 68, 149 at 100 and 150 at 132. Changing the length of m_array
            // means changing these too.
            const struct {
                uint32_t semantic;
                uint32_t offset;
                bool array;
            } roles[] = {{145, 0, true}, {146, 32, true}, {147, 64, false},
                         {148, 68, true}, {149, 100, true}, {150, 132, false}};
            for (const auto& r : roles) {
                cmpbe_chunk_SYMB symbol{};
                symbol.flags = 1;
                symbol.semantics = r.semantic;
                // The location carries two values: 17 in the upper half and the byte offset in the
                // lower 16 bits. For semantic 146 that gives 17 << 16 | 32, or 0x110020.
                symbol.location = 17U << 16 | r.offset;
                // The array roles share the one m_array record; a null pointer marks the two
                // single words, 147 and 150.
                symbol.type.array = r.array ? &m_array : nullptr;
                m_uniforms.push_back(symbol);
            }
        }
        // The stage record is filled only after the symbol vectors are complete, because push_back
        // may move a vector's storage and leave an earlier data() pointer dangling.
        m_ctse = {};
        m_ctse.common.inputs = {static_cast<uint32_t>(m_inSymbols.size()), 0, m_inSymbols.data()};
        m_ctse.common.outputs = {static_cast<uint32_t>(m_outSymbols.size()), 0, m_outSymbols.data()};
        m_ctse.common.uniforms = {static_cast<uint32_t>(m_uniforms.size()), 0, m_uniforms.data()};
        m_ctse.common.ebin_count = static_cast<uint32_t>(m_ebins.size());
        m_ctse.common.ebins = m_ebins.empty() ? nullptr : m_ebins.data();
        m_ctse.modes = m_modes;
        m_root = {};
        m_root.tess_eval = &m_ctse;
        return m_root;
    }

private:
    // Builds one symbol and, if the variable has an interface slot, attaches a decoration carrying
    // it. Out(168, 3, 3), for example, gets a decoration with value 3 for the slot and size 3 for
    // the components. With UINT32_MAX the symbol gets no decoration from here.
    cmpbe_chunk_SYMB Symbol(const Output& o, uint32_t location)
    {
        cmpbe_chunk_SYMB symbol =
            ScalarSymbol(m_scalars, {}, o.components, o.semantic, static_cast<uint16_t>(location), location * 4);
        if (o.slot != UINT32_MAX) {
            cmpbe_chunk_decoration decoration{};
            decoration.key = 0;
            decoration.value = o.slot;
            decoration.size = o.components;
            decoration.kind = 8;
            m_decorations.push_back(decoration);
            symbol.type.decoration_count = 1;
            // This address stays valid while later symbols add their own decorations, because
            // push_back on a deque does not move existing elements. With a vector, earlier symbols
            // could be left pointing at freed memory.
            symbol.type.decorations = &m_decorations.back();
        }
        return symbol;
    }

    // Never resized after construction, so the data pointer given to the executables stays good
    // for the life of the tree.
    std::vector<uint8_t> m_code = std::vector<uint8_t>(64, 0xC3);
    std::vector<cmpbe_chunk_EBIN> m_ebins;
    std::vector<Output> m_outputs;
    std::vector<Output> m_inputs;
    bool m_interface = false;
    // Only the length is set; the other fields stay zero. Array symbols hold the address of this
    // member, which is one more reason not to copy a tree after Root().
    cmpbe_chunk_array m_array = [] {
        cmpbe_chunk_array a{};
        a.length = 8;
        return a;
    }();
    // Deques rather than vectors, since symbols keep pointers to elements while more are appended.
    std::deque<cmpbe_chunk_scalar> m_scalars;
    std::deque<cmpbe_chunk_decoration> m_decorations;
    std::vector<cmpbe_chunk_SYMB> m_outSymbols;
    std::vector<cmpbe_chunk_SYMB> m_inSymbols;
    std::vector<cmpbe_chunk_SYMB> m_uniforms;
    cmpbe_chunk_MTSE m_modes{TESS_TRIANGLES, 0, 0, 0, {}};
    cmpbe_chunk_CTSE m_ctse{};
    cmpbe_chunk_DBS2 m_root{};

public:
    static constexpr uint32_t TESS_TRIANGLES = 2;
};

// Sets up the program and state that a stage build reads, Vulkan and not separable by default.
// Tests may still change `state`, `extra` and `program` between construction and Init().
struct Build : StageBuild<Core::TessellationEvaluationShader, Core::TessellationEvaluationShader::StageEncoder> {
    explicit Build(Core::ApiMode mode = Core::ApiMode::VULKAN, bool separable = false) : StageBuild(mode)
    {
        program.shortLocations = true;
        program.separable = separable;
        program.internalBuffers.apiMode = mode;
        state.tessDomainOriginLowerLeft = false;
        // Stored as a pointer to the build's own state, so a later change such as setting
        // tessDomainOriginLowerLeft is seen by Init(). For the same reason a Build should not be
        // copied.
        extra.stateInfo = &state;
        UseVariantRecords();
    }

    // Links `separate` into this build's program, as the program's Link
    // does: inside its own groups.
    ErrorCode Link(Core::TessellationEvaluationShader& separate)
    {
        return InGroups([&] { return separate.Link(jobEncoder, stageEncoder, extra, memory); });
    }
};

TEST(TessEvaluationShader, ModesResolveAgainstTheControlStage)
{
    struct Case {
        const char* name;
        cmpbe_chunk_MTSE tcs;
        cmpbe_chunk_MTSE tes;
        bool lowerLeft;
        uint64_t topology;
        uint64_t coordDimension;
        uint32_t primitiveClass;
        uint64_t pointMode;
        uint64_t spacing;
        uint64_t vertexOrder;
    };
    // The control stage's domain, order and spacing win when not 0. Topology follows the resolved
    // domain (isolines 2, triangles 0, quads 1), but the coordinate dimension and primitive class
    // follow the evaluation record: control isolines over evaluation triangles still gives
    // dimension 1 and class 2. Vertex order 2 is stored as 1 and an absent order as 0, and a
    // lower-left origin flips the result. Spacing 2 is stored as 1 and 3 as 2. Point mode counts
    // from either record, but only the evaluation record's turns the primitive class to 0.
    const Case cases[] = {
        {"control gives none, evaluation quads", {0, 0, 0, 0, {}}, {3, 0, 0, 0, {}}, false, 1, 0, 2, 0, 0, 0},
        {"control isolines wins over evaluation triangles", {1, 0, 0, 0, {}}, {2, 0, 0, 0, {}}, false, 2, 1, 2, 0, 0,
         0},
        {"no order given, lower-left origin", {0, 0, 0, 0, {}}, {2, 0, 0, 0, {}}, true, 0, 1, 2, 0, 0, 1},
        {"order 2 from the evaluation stage", {0, 0, 0, 0, {}}, {2, 0, 2, 0, {}}, false, 0, 1, 2, 0, 0, 1},
        {"order 2 from the control stage, lower left", {0, 0, 2, 0, {}}, {2, 0, 1, 0, {}}, true, 0, 1, 2, 0, 0, 0},
        {"spacing 2 from the control stage", {0, 2, 0, 0, {}}, {2, 3, 0, 0, {}}, false, 0, 1, 2, 0, 1, 0},
        {"spacing 3 from the evaluation stage", {0, 0, 0, 0, {}}, {2, 3, 0, 0, {}}, false, 0, 1, 2, 0, 2, 0},
        {"point mode only in the control record", {0, 0, 0, 1, {}}, {1, 0, 0, 0, {}}, false, 2, 0, 1, 1, 0, 0},
        {"point mode in the evaluation record", {0, 0, 0, 0, {}}, {2, 0, 0, 1, {}}, false, 0, 1, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TesTree tree;
        tree.Executable(Core::TES_EBIN_ALONE).Modes(c.tes);
        Build b;
        // The control stage's modes reach Init() through `extra`, not through the container, which
        // holds the evaluation stage alone.
        b.extra.tcsModes = c.tcs;
        b.state.tessDomainOriginLowerLeft = c.lowerLeft;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<uint8_t> pso = b.PsoImage();
        EXPECT_EQ(Field<S::TessOn>(pso, S::STATE_BASE_BIT), 1u);
        EXPECT_EQ(Field<S::PatchTopology>(pso, S::STATE_BASE_BIT), c.topology);
        EXPECT_EQ(Field<E::TessCoordDimension>(pso, E::STATE_BASE_BIT), c.coordDimension);
        EXPECT_EQ(b.program.primitiveClass, c.primitiveClass);
        EXPECT_EQ(Field<S::PointMode>(pso, S::STATE_BASE_BIT), c.pointMode);
        // The program's flag must agree with the descriptor bit, including when only the control
        // record asks for point mode.
        EXPECT_EQ(b.program.pointMode, c.pointMode == 1);
        EXPECT_EQ(Field<S::Spacing>(pso, S::STATE_BASE_BIT), c.spacing);
        EXPECT_EQ(Field<S::VertexOrder>(pso, S::STATE_BASE_BIT), c.vertexOrder);
    }
}

TEST(TessEvaluationShader, TheDescriptorCountsPointSizeAndCullDistances)
{
    struct Case {
        const char* name;
        std::vector<Output> outputs;
        uint64_t pointSize;
        uint64_t cull;
        uint64_t cullCount;
        uint64_t outputSize;   // stored
    };
    // Semantic 64 is the position, 65 the point size and 77 a cull distance. The position alone
    // leaves the stored output size at 0, while a point size or any cull distances raise it to 1.
    // Two cull outputs of one component each count as 2; seventeen would need more than the field
    // holds, and so give 15.
    const Case cases[] = {
        {"position only", {{64, 4, UINT32_MAX}}, 0, 0, 0, 0},
        {"point size", {{64, 4, UINT32_MAX}, {65, 1, UINT32_MAX}}, 1, 0, 0, 1},
        {"two cull distances", {{77, 1, UINT32_MAX}, {77, 1, UINT32_MAX}}, 0, 1, 2, 1},
        // The count field holds 15: more are clamped, never wrapped.
        {"seventeen cull distances", std::vector<Output>(17, Output{77, 1, UINT32_MAX}), 0, 1, 15, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TesTree tree;
        // A single input is enough here: semantic 33 appears once, whereas a repeated one would
        // make Init() fail.
        tree.Executable(Core::TES_EBIN_ALONE).In(33);
        for (const Output& o : c.outputs) {
            tree.Out(o.semantic, o.components, o.slot);
        }
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<uint8_t> pso = b.PsoImage();
        EXPECT_EQ(Field<E::TesOn>(pso, E::STATE_BASE_BIT), 1u);
        EXPECT_EQ(Field<E::TesMode>(pso, E::STATE_BASE_BIT), 1u);
        EXPECT_EQ(Field<E::InputPid>(pso, E::STATE_BASE_BIT), 1u);
        EXPECT_EQ(Field<E::TotalSize>(pso, E::STATE_BASE_BIT), 0u);
        EXPECT_EQ(Field<E::IbCount>(pso, E::STATE_BASE_BIT), 2u);
        EXPECT_NE(Field<E::Pc>(pso, E::STATE_BASE_BIT), 0u);
        EXPECT_EQ(Field<E::OutputPointSize>(pso, E::STATE_BASE_BIT), c.pointSize);
        EXPECT_EQ(Field<E::OutputCullDistance>(pso, E::STATE_BASE_BIT), c.cull);
        EXPECT_EQ(Field<E::CullDistanceCount>(pso, E::STATE_BASE_BIT), c.cullCount);
        EXPECT_EQ(Field<E::OutputSize>(pso, E::STATE_BASE_BIT), c.outputSize);
        // Init() leaves exactly this stage's bit, bit 2, in the mask.
        EXPECT_EQ(b.extra.stageMask, 0x4u);
    }
}

// With a rendering program and a domain of isolines, the tessellation
// coordinate is read as two floats; the rendering inputs are numbered
// densely in slot order and read the output table's offsets.
TEST(TessEvaluationShader, RenderingInputsOfANonTriangleDomain)
{
    TesTree tree;
    // Both keys are needed: a rendering program without its matching evaluation program is
    // refused.
    tree.Executable(Core::TES_EBIN_WITH_RVS).Executable(Core::TES_EBIN_RVS).InterfaceBuffer();
    tree.Modes({1, 0, 0, 0, {}});
    // The outputs are listed against slot order, so the checks below show that numbering goes by
    // slot: 166 in slot 1 becomes input 0 and 168, the coordinate, in slot 3 becomes input 1. The
    // gap at slot 2 does not leave a gap in the numbering.
    tree.Out(168, 3, 3).Out(166, 4, 1).Out(64, 4, 0);   // position: not read by the rendering program
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    EXPECT_TRUE(b.stage.UsesRvs());
    EXPECT_TRUE(b.stage.WritesPosition());
    const std::vector<uint8_t> pso = b.PsoImage();
    EXPECT_EQ(Field<V::VsOn>(pso, V::STATE_BASE_BIT), 1u);
    EXPECT_NE(Field<V::Pc>(pso, V::STATE_BASE_BIT), 0u);
    EXPECT_EQ(Field<P::VsEnable>(pso, PSO_BASE), 1u);
    // Three outputs but two inputs, since the position in slot 0 is left out of the rendering
    // table.
    EXPECT_EQ(Field<P::NumRenderingVib>(pso, PSO_BASE), 2u);
    // The table of type 4 holds slot 1 (16 bytes) then slot 3 (12 bytes).
    const uint32_t stride = b.program.internalBuffers.entries[Core::INTERNAL_BUFFER_TES_RENDERING].total;
    EXPECT_EQ(stride, 28u);
    const unsigned vib0 = GpuPsoGetRenderingVibArrayElemOffset(0, PSO_BASE);
    const unsigned vib1 = GpuPsoGetRenderingVibArrayElemOffset(1, PSO_BASE);
    namespace Vib = DescLayout::Vib;
    // The stride is the table's total, 16 + 12 = 28 bytes, so one vertex's record holds both
    // inputs.
    EXPECT_EQ(Field<Vib::Stride>(pso, vib0), 28u);
    EXPECT_EQ(Field<Vib::Offset>(pso, vib0), 0u);
    EXPECT_EQ(Field<Vib::Format>(pso, vib0), 88u);
    EXPECT_EQ(Field<Vib::Consecutive>(pso, vib0), 1u);
    // The second input starts after the 16 bytes of the first. The coordinate still takes 12 bytes
    // in the table although only two floats of it are read; the isoline domain changes the format,
    // not the layout.
    EXPECT_EQ(Field<Vib::Offset>(pso, vib1), 16u);
    EXPECT_EQ(Field<Vib::Format>(pso, vib1), 72u) << "the coordinate is read as two components";
    // Each input has a two-bit size, stored as components minus one. Input 0 has four components
    // and gives 3; input 1 is read as two and gives 1, shifted up by 2. Together they make 7.
    EXPECT_EQ(DescLayout::GetBits(pso.data(), P::RenderingVibTargetSize::offset, 4), 3u | 1u << 2);
    EXPECT_EQ(DescLayout::GetBits(pso.data(), P::RenderingVbMapping::offset, 8), 0u);
    // One interface table: each reader's storage count says 1 (stored 0).
    const unsigned area = DescLayout::Dsc::AREA_BIT;
    for (const unsigned sbd : {GpuDscGetBvsSbdOffset(area), GpuDscGetTcsSbdOffset(area), GpuDscGetTesSbdOffset(area),
                               GpuDscGetVsSbdOffset(area)}) {
        SCOPED_TRACE(sbd);
        // The expected write of the 4-bit count field, as the three words it takes in the job
        // stream. The stored value 0 stands for one table.
        const std::array<uint32_t, 3> wanted =
            Core::CQ::SetDescWords(sbd + DescLayout::Sbd::UsharpCount::offset, 4, 0U);
        bool found = false;
        // Looks for the three words side by side at any position, so the test does not depend on
        // where the write falls. Writing the bound as i + 3 <= Size() keeps a stream shorter than
        // three words from wrapping the unsigned arithmetic.
        for (uint64_t i = 0; i + 3 <= b.jobWords.Size(); ++i) {
            found = found || (b.jobWords[i] == wanted[0] && b.jobWords[i + 1] == wanted[1] &&
                              b.jobWords[i + 2] == wanted[2]);
        }
        EXPECT_TRUE(found);
    }
}

TEST(TessEvaluationShader, WithoutARenderingProgramEveryOutputGoesToTheFollowingStage)
{
    TesTree tree;
    // The outputs with slots take 16 + 8 = 24 bytes. The third has no interface slot and so adds
    // nothing to the table. Unlike the rendering table, this one includes the position.
    tree.Executable(Core::TES_EBIN_ALONE).InterfaceBuffer().Out(64, 4, 0).Out(0, 2, 2).Out(0, 4, UINT32_MAX);
    Build b;
    // Read before Init() and compared afterwards, because the counter belongs to no build and may
    // already be above 0 from earlier work.
    const uint64_t overflows = DescLayout::FieldOverflowCount();
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    EXPECT_EQ(DescLayout::FieldOverflowCount(), overflows) << "every value fits its field";
    EXPECT_FALSE(b.stage.UsesRvs());
    const std::vector<uint8_t> pso = b.PsoImage();
    EXPECT_EQ(Field<V::VsOn>(pso, V::STATE_BASE_BIT), 0u);
    EXPECT_EQ(Field<P::NumRenderingVib>(pso, PSO_BASE), 0u);
    EXPECT_EQ(b.program.internalBuffers.entries[Core::INTERNAL_BUFFER_TES_OUTPUTS].total, 24u);
    EXPECT_EQ(b.program.internalBuffers.entries[Core::INTERNAL_BUFFER_TES_RENDERING].total, 0u);
}

// Inputs that cannot be matched to the previous stage's outputs (here two
// inputs of the same semantic) stop Init before it writes anything.
TEST(TessEvaluationShader, AnInterfaceThatCannotBeBuiltStopsInit)
{
    TesTree tree;
    tree.Executable(Core::TES_EBIN_ALONE).In(33).In(33).Out(64, 4, UINT32_MAX);
    Build b;
    // A default-constructed record to compare with, so the test does not spell out the initial
    // primitive class.
    const Core::ProgramStageInfo untouched;
    EXPECT_NE(b.Init(tree.Root()), EC_SUCCESS);
    // An all-zero image of the full size shows that no state word was written before the failure.
    EXPECT_EQ(b.PsoImage(), std::vector<uint8_t>(P::BYTES, 0));
    EXPECT_EQ(b.program.primitiveClass, untouched.primitiveClass);
    EXPECT_EQ(b.program.internalBuffers.entries[Core::INTERNAL_BUFFER_TES_OUTPUTS].total, 0u);
}

TEST(TessEvaluationShader, AContainerWithoutItsMainExecutableIsRefused)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
    };
    // In the second case an executable that would do by itself is present, yet Init() fails: once
    // there is a rendering program, the evaluation program built to go with it is the main one,
    // and TES_EBIN_ALONE does not replace it.
    const Case cases[] = {
        {"plain only", {CMPBE_FSHA_VARIANT_PLAIN}},
        {"rendering program without its evaluation program", {Core::TES_EBIN_RVS, Core::TES_EBIN_ALONE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TesTree tree;
        for (uint32_t key : c.keys) {
            tree.Executable(key);
        }
        Build b;
        // Created before Init() so that it catches the message, and inside the loop so that each
        // case counts only its own.
        TestSupport::LogLines log;
        EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
        EXPECT_EQ(log.Count("CORE", "ERROR", "Tessellation evaluation shader has no main executable."), 1);
    }
}

TEST(TessEvaluationShader, RenderingFormatsByComponentCount)
{
    // Counts outside 1 to 4 fall back to the one-component format: 0 and 5 both give 62.
    const std::pair<uint32_t, uint32_t> table[] = {{1, 62}, {2, 72}, {3, 80}, {4, 88}, {0, 62}, {5, 62}};
    for (const auto& [components, format] : table) {
        SCOPED_TRACE(components);
        EXPECT_EQ(Core::GetTesRvsVibFormat(components), format);
    }
}

// A GLES container with every executable: one variant per kind, in the
// slots of build order (transform feedback, with a rendering program,
// alone), registered as feature 2 with the kind as the status; the
// program starts from the transform-feedback variant.
TEST(TessEvaluationShader, AGlesContainerWithSeveralExecutablesBuildsOneVariantPerKind)
{
    TesTree tree;
    tree.Executable(Core::TES_EBIN_ALONE)
        .Executable(Core::TES_EBIN_RVS)
        .Executable(Core::TES_EBIN_WITH_RVS)
        .Executable(Core::TES_EBIN_XFB)
        .InterfaceBuffer();
    tree.Out(64, 4, 0).Out(166, 4, 1);
    Build b(Core::ApiMode::GLES);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    ASSERT_TRUE(b.stage.HasVariants());
    const auto& sp = b.stage.GetSpData();
    // The slots do not follow the order in which the tree lists its executables, where the lone
    // one comes first and transform feedback last.
    EXPECT_EQ(sp.variantIndex[Core::TES_VARIANT_XFB], 0u);
    EXPECT_EQ(sp.variantIndex[Core::TES_VARIANT_WITH_RVS], 1u);
    EXPECT_EQ(sp.variantIndex[Core::TES_VARIANT_ALONE], 2u);
    ASSERT_EQ(b.features.Count(Core::VARIANT_FEATURE_TES_XFB), 3u);
    EXPECT_EQ(b.featureMask, 1u << Core::VARIANT_FEATURE_TES_XFB);
    // Status 1 is the transform feedback kind, so the program's initial key names the variant in
    // slot 0.
    EXPECT_EQ(b.featureKey, Core::GetFeatureKey(Core::VARIANT_FEATURE_TES_XFB, 1));
    const struct {
        uint32_t status;
        unsigned xfb;
        uint64_t vsEnable;
    } expected[] = {{1, 1, 1}, {0, 0, 1}, {2, 0, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Core::ProgramVariantBuildInfo& build = b.features.At(Core::VARIANT_FEATURE_TES_XFB, i);
        EXPECT_EQ(build.status, expected[i].status);
        EXPECT_TRUE(HasSetDesc(build.payloads, DescLayout::Bjd::TransformFeedbackEnable::offset, 1, expected[i].xfb));
        const std::vector<uint8_t> image = PsoImage(build.psoPayloads);
        EXPECT_EQ(Field<E::TesOn>(image, E::STATE_BASE_BIT), 1u);
        EXPECT_EQ(Field<P::VsEnable>(image, PSO_BASE), expected[i].vsEnable);
    }
    // A draw's key picks the variant of its kind; the stage's own view is
    // the transform-feedback variant's.
    struct Select {
        uint8_t selectFlags;
    };
    const uint32_t on = b.stage.GetVariant(Select{Core::VARIANT_SELECT_XFB});
    const uint32_t off = b.stage.GetVariant(Select{0});
    // Addresses are compared, not contents: the executables here share the same code bytes, so
    // equal contents would not prove that the right variant was picked.
    EXPECT_EQ(&b.stage.GetEbinInfo(on), &sp.variants[0].ebinInfo);
    EXPECT_EQ(&b.stage.GetEbinInfo(off), &sp.variants[1].ebinInfo);
    // The flags lead to the variants with a rendering program; the lone one is reached here by a
    // key built from its kind, 2.
    EXPECT_EQ(&b.stage.GetEbinInfo(Core::GetFeatureKey(Core::VARIANT_FEATURE_TES_XFB, 2)), &sp.variants[2].ebinInfo);
    EXPECT_TRUE(b.stage.UsesRvs());
    EXPECT_TRUE(b.stage.GetInfo(on));
    EXPECT_EQ(b.stage.GetOutputVariables().Size(), 2u);
    // The program's tables start as those of variant 0, in line with the initial feature key.
    EXPECT_EQ(b.program.internalBuffers.entries[Core::INTERNAL_BUFFER_TES_RENDERING].total,
              sp.variants[0].internalBuffers.entries[Core::INTERNAL_BUFFER_TES_RENDERING].total);
}

// A kind that was not built is marked so: the program cannot start from a
// transform-feedback variant that does not exist, and no key reaches
// another variant in its place.
TEST(TessEvaluationShader, AKindThatWasNotBuiltIsNeverTakenForAnother)
{
    TesTree tree;
    // Several executables still make this a build with variants, but the transform feedback one
    // that a non-separable program starts from is missing.
    tree.Executable(Core::TES_EBIN_WITH_RVS).Executable(Core::TES_EBIN_RVS).Executable(Core::TES_EBIN_ALONE);
    Build b(Core::ApiMode::GLES);
    TestSupport::LogLines log;
    EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Tessellation evaluation shader has no transform feedback variant."), 1);
    EXPECT_EQ(b.features.Count(Core::VARIANT_FEATURE_TES_XFB), 0u);
    const auto& sp = b.stage.GetSpData();
    EXPECT_EQ(sp.variantIndex[Core::TES_VARIANT_XFB], Core::TES_VARIANT_NOT_BUILT);
    // Slots are given out without gaps, so a missing kind moves the later ones down: with
    // transform feedback built this kind sits in slot 1, here in 0. That is why code must go
    // through variantIndex and not assume a slot. The table is filled in even though Init() fails.
    EXPECT_EQ(sp.variantIndex[Core::TES_VARIANT_WITH_RVS], 0u);
    EXPECT_EQ(sp.variantIndex[Core::TES_VARIANT_ALONE], 1u);
    // A key for the missing kind gives null, so a caller has to check before using the result.
    EXPECT_EQ(b.stage.GetVariantData(Core::GetFeatureKey(Core::VARIANT_FEATURE_TES_XFB, 1)), nullptr);
}

// A separate GLES stage keeps its variants; each linking program takes
// the one it needs.
TEST(TessEvaluationShader, ASeparateStageLinksTheVariantItsProgramNeeds)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        bool geometry;
        ErrorCode result;
        uint32_t featureInfos;      // feature-2 build infos registered
        uint64_t vsEnable;          // in the replayed state words
        const char* error;
    };
    // A geometry stage needs the lone variant, whatever else was built. Without one the rendering
    // variant is used, and if transform feedback was built too, both are registered, giving 2
    // infos. When exactly one variant is taken, nothing is registered and its state is replayed
    // into the linking program.
    const Case cases[] = {
        {"before a geometry stage: alone",
         {Core::TES_EBIN_XFB, Core::TES_EBIN_WITH_RVS, Core::TES_EBIN_RVS, Core::TES_EBIN_ALONE}, true, EC_SUCCESS,
         0, 0, nullptr},
        {"rendering, with transform feedback beside it",
         {Core::TES_EBIN_XFB, Core::TES_EBIN_WITH_RVS, Core::TES_EBIN_RVS, Core::TES_EBIN_ALONE}, false, EC_SUCCESS,
         2, 0, nullptr},
        {"rendering, no transform feedback", {Core::TES_EBIN_WITH_RVS, Core::TES_EBIN_RVS, Core::TES_EBIN_ALONE},
         false, EC_SUCCESS, 0, 1, nullptr},
        {"before a geometry stage, none built alone",
         {Core::TES_EBIN_XFB, Core::TES_EBIN_WITH_RVS, Core::TES_EBIN_RVS}, true, EC_FAILURE, 0, 0,
         "Tessellation evaluation shader has no variant of kind 2 to link."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TesTree tree;
        for (uint32_t key : c.keys) {
            tree.Executable(key);
        }
        tree.InterfaceBuffer().Out(64, 4, 0).Out(166, 4, 1);
        Build separate(Core::ApiMode::GLES, true);
        // Succeeds in all four cases, even where the transform feedback or the lone variant is
        // absent. A separable stage leaves the question of which kinds are needed to Link(), while
        // the non-separable build above fails in Init().
        ASSERT_EQ(separate.Init(tree.Root()), EC_SUCCESS);
        EXPECT_EQ(separate.features.Count(Core::VARIANT_FEATURE_TES_XFB), 0u) << "registered only when linked";

        Build linking(Core::ApiMode::GLES);
        linking.extra.hasGeometryShader = c.geometry;
        // Starts after the separate stage was built, so only messages from linking are counted.
        TestSupport::LogLines log;
        ASSERT_EQ(linking.Link(separate.stage), c.result);
        if (c.error != nullptr) {
            EXPECT_EQ(log.Count("CORE", "ERROR", c.error), 1);
            continue;
        }
        EXPECT_EQ(linking.extra.stageMask, 1u << Core::SHADER_KIND_TESS_EVALUATION);
        EXPECT_EQ(linking.features.Count(Core::VARIANT_FEATURE_TES_XFB), c.featureInfos);
        // Linking settles this on the separate stage itself: it still reports variants when the
        // program took two, and reports none once a single one was chosen.
        EXPECT_EQ(separate.stage.HasVariants(), c.featureInfos != 0);
        if (c.featureInfos != 0) {
            // Transform feedback (status 1) comes before rendering (status 0), and the linking
            // program's key starts at the former, as in a non-separable build.
            EXPECT_EQ(linking.features.At(Core::VARIANT_FEATURE_TES_XFB, 0).status, 1u);
            EXPECT_EQ(linking.features.At(Core::VARIANT_FEATURE_TES_XFB, 1).status, 0u);
            EXPECT_EQ(linking.featureKey, Core::GetFeatureKey(Core::VARIANT_FEATURE_TES_XFB, 1));
            // With registered variants the state sits in their build infos, so the checks of the
            // replayed words below do not apply; the vsEnable of such a case is not read.
            continue;
        }
        const std::vector<uint8_t> pso = linking.PsoImage();
        EXPECT_EQ(Field<E::TesOn>(pso, E::STATE_BASE_BIT), 1u);
        EXPECT_EQ(Field<P::VsEnable>(pso, PSO_BASE), c.vsEnable);
        const auto& sp = separate.stage.GetSpData();
        const uint32_t kind = c.geometry ? Core::TES_VARIANT_ALONE : Core::TES_VARIANT_WITH_RVS;
        // The kind is turned into a slot through variantIndex, since slots shift with the kinds
        // built: the lone variant is in slot 2 in the first case, and the rendering one is in slot
        // 0 in the third.
        EXPECT_EQ(&separate.stage.GetNonVariantEbinInfo(), &sp.variants[sp.variantIndex[kind]].ebinInfo);
        EXPECT_EQ(separate.stage.UsesRvs(), !c.geometry);
        // The chosen variant's output table becomes the program's.
        const uint32_t type = c.geometry ? Core::INTERNAL_BUFFER_TES_OUTPUTS : Core::INTERNAL_BUFFER_TES_RENDERING;
        const uint32_t total = sp.variants[sp.variantIndex[kind]].internalBuffers.entries[type].total;
        // Rules out an empty table, for which the next comparison would hold trivially as 0 == 0.
        EXPECT_NE(total, 0u);
        EXPECT_EQ(linking.program.internalBuffers.entries[type].total, total);
        EXPECT_EQ(linking.program.internalBuffers.entries[type].slot, type);
    }
}

}  // namespace StageTests::TessEvaluationShaderTests
