// The vertex stage over chunk trees built in memory: the descriptors its
// programs write (read back by replaying the words into a state image), the
// input lists it collects, its GLES variants and link, and the
// vertex-input update that pairs the lists with attributes and bindings.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "umd/desc/cq_format.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/tests/stage_build.h"
#include "umd/vulkan/shader/vertex_shader.h"

namespace StageTests::VertexShaderTests {

namespace B = DescLayout::Bvsd;
namespace V = DescLayout::Vsd;

// One input of a test tree: its location, components, semantic and the
// hardware slots it takes.
struct InputRecord {
    uint32_t location;
    uint8_t components;
    uint32_t semantic = 0;
    // An empty list makes Root() give the input one hardware slot equal to its location, so an
    // input at location 5 takes slot 5. A test lists slots only to pull the two numbers apart or
    // to make inputs share a slot.
    std::vector<uint32_t> slots = {};
    // Root() writes this into the scalar's tag; the merge test reads it back as the collected
    // input's typeFlag.
    uint8_t tag = 0;
};

// A vertex container: executables of the given keys over shared inputs.
class VertexTree {
public:
    // The code is filler bytes, since the tests look only at its size and placement. The
    // executable keeps a raw pointer to them, which later calls leave valid because appending to a
    // deque does not move its elements.
    VertexTree& Executable(uint32_t key, uint32_t codeBytes = 64, uint16_t totalSize = 4)
    {
        m_code.emplace_back(codeBytes, 0xC3);
        m_ebins.push_back(TreeExecutable(key, totalSize, m_code.back().data(), codeBytes));
        return *this;
    }
    VertexTree& Input(const InputRecord& input)
    {
        m_inputs.push_back(input);
        return *this;
    }
    // An output exported by every executable.
    VertexTree& Output(uint32_t semantic, uint8_t components, uint32_t location)
    {
        // The record order is location, components, semantic, while the parameters start with the
        // semantic. Output(0, 3, 2) is therefore a three-component output with semantic 0 at
        // location 2.
        m_outputs.push_back({location, components, semantic});
        return *this;
    }
    // Exports of the additional program, each of the given size in words.
    VertexTree& AdditionalExports(std::vector<uint32_t> sizes)
    {
        m_avsExports = std::move(sizes);
        return *this;
    }
    // The additional program reads only the first `count` inputs.
    VertexTree& AdditionalInputs(uint32_t count)
    {
        // Root() clamps this to the number of inputs, so a count above the list's length selects
        // the whole list.
        m_avsInputCount = count;
        return *this;
    }
    // The uniform registers of the last executable.
    VertexTree& Registers(uint32_t count)
    {
        // This changes the executable added most recently, so at least one Executable() call has
        // to come first, and its place in the chain decides which program gets the count.
        m_ebins.back().register_count = count;
        return *this;
    }
    VertexTree& Level(uint8_t dynamicControl)
    {
        // Like Registers(), this applies to the last executable added and needs one to exist.
        m_ebins.back().dynamic_control = dynamicControl;
        return *this;
    }

    // Assembles the whole chunk tree from the recorded calls. Executables, inputs and outputs may
    // therefore be added in either order, because nothing is linked until here. The returned root
    // points into this object's members, so the tree must outlive its use, and another call to
    // Root() rebuilds the arrays behind an earlier result.
    const cmpbe_chunk_DBS2& Root()
    {
        // Everything derived is emptied first, so a second call does not append the same symbols
        // twice.
        m_symbols.clear();
        m_scalars.clear();
        for (const InputRecord& in : m_inputs) {
            m_symbols.push_back(Symbol(in.location, in.components, in.semantic, in.tag));
        }
        m_outputSymbols.clear();
        for (const InputRecord& out : m_outputs) {
            m_outputSymbols.push_back(Symbol(out.location, out.components, out.semantic, 0));
        }
        m_common = {};
        // The data pointers are taken only after both symbol vectors are complete, since a
        // push_back that grows a vector would leave an earlier pointer dangling.
        m_common.inputs = {static_cast<uint32_t>(m_symbols.size()), 0, m_symbols.data()};
        m_common.outputs = {static_cast<uint32_t>(m_outputSymbols.size()), 0, m_outputSymbols.data()};
        // The input list: a 24-byte head, then the records.
        m_list.assign(sizeof(cmpbe_chunk_VINL) + m_inputs.size() * sizeof(cmpbe_chunk_VINP), 0);
        // Head and records share one byte buffer, and the records begin directly after the head.
        // The buffer was sized and zeroed for exactly the current number of inputs.
        auto* head = reinterpret_cast<cmpbe_chunk_VINL*>(m_list.data());
        head->count = static_cast<uint32_t>(m_inputs.size());
        auto* records = reinterpret_cast<cmpbe_chunk_VINP*>(m_list.data() + sizeof(cmpbe_chunk_VINL));
        m_slots.clear();
        for (size_t i = 0; i < m_inputs.size(); ++i) {
            std::vector<cmpbe_chunk_VINS> slots;
            // Falls back to the location as the only slot when the input lists none.
            const std::vector<uint32_t> hw = m_inputs[i].slots.empty() ? std::vector<uint32_t>{m_inputs[i].location}
                                                                        : m_inputs[i].slots;
            for (uint32_t s : hw) {
                slots.push_back({0, s});
            }
            // Moving the vector hands over its buffer, and the deque does not relocate earlier
            // entries, so the slot pointers stored in the records stay valid while later inputs
            // are added.
            m_slots.push_back(std::move(slots));
            // Both leading fields hold the input's position, which is also the position of its
            // symbol in m_symbols because both loops walk m_inputs in the same order.
            records[i] = {static_cast<uint32_t>(i), static_cast<int32_t>(i),
                          static_cast<uint32_t>(m_slots.back().size()), 0, m_slots.back().data()};
        }
        m_exports.clear();
        for (uint32_t i = 0; i < m_outputSymbols.size(); ++i) {
            // One export per output, its first field being the position of the output's symbol.
            m_exports.push_back({i, 0, 0, 1, {}});
        }
        m_avsExportEntries.clear();
        for (uint32_t size : m_avsExports) {
            // Only the size differs between these entries. It is counted in 4-byte words: sizes 4,
            // 2 and 1 come back from the stage as byte offsets 0, 16 and 24.
            m_avsExportEntries.push_back({0, 0, UINT32_MAX, size, {}});
        }
        // The additional program's list: the same records, fewer of them.
        m_avsList.assign(m_list.size(), 0);
        // The copied records keep their slot pointers, so both lists share the arrays in m_slots.
        // Shortening the additional program's list then takes only a smaller count in its head.
        std::memcpy(m_avsList.data(), m_list.data(), m_list.size());
        auto* avsHead = reinterpret_cast<cmpbe_chunk_VINL*>(m_avsList.data());
        // The smaller of the two counts; the default UINT32_MAX therefore means that the
        // additional program reads every input.
        avsHead->count = m_avsInputCount < head->count ? m_avsInputCount : head->count;
        for (cmpbe_chunk_EBIN& ebin : m_ebins) {
            // The variant key is tested as a bit mask. An executable with the additional bit gets
            // its own input list and exports, and the others share the full list and the common
            // outputs.
            const bool avs = (ebin.variant & Core::VS_EBIN_ADDITIONAL) != 0;
            ebin.vertex_inputs = avs ? m_avsList.data() : m_list.data();
            ebin.exports = avs ? cmpbe_chunk_ESYM{static_cast<uint32_t>(m_avsExportEntries.size()), 0,
                                                  m_avsExportEntries.data()}
                               : cmpbe_chunk_ESYM{static_cast<uint32_t>(m_exports.size()), 0, m_exports.data()};
        }
        m_common.ebin_count = static_cast<uint32_t>(m_ebins.size());
        // A tree without executables gets a null array and a count of zero, which the refusal test
        // uses as its malformed container.
        m_common.ebins = m_ebins.empty() ? nullptr : m_ebins.data();
        m_cver = {};
        // The stage reaches the data through root, vertex, common and ebins in turn. Each link
        // points at a member of this object.
        m_cver.common = &m_common;
        m_root = {};
        m_root.vertex = &m_cver;
        return m_root;
    }

private:
    cmpbe_chunk_SYMB Symbol(uint32_t location, uint8_t components, uint32_t semantic, uint8_t tag)
    {
        cmpbe_chunk_scalar scalar{};
        scalar.tag = tag;
        return ScalarSymbol(m_scalars, scalar, components, semantic, static_cast<uint16_t>(location), location * 4);
    }

    // A deque rather than a vector of buffers, because the executables hold pointers into it while
    // more of them are added.
    std::deque<std::vector<uint8_t>> m_code;
    std::vector<cmpbe_chunk_EBIN> m_ebins;
    std::vector<InputRecord> m_inputs;
    std::vector<InputRecord> m_outputs;
    std::vector<uint32_t> m_avsExports;
    std::vector<cmpbe_chunk_SYMB> m_symbols;
    std::vector<cmpbe_chunk_SYMB> m_outputSymbols;
    // Elements must keep their addresses while Symbol() appends further scalars, which a deque
    // guarantees for insertions at its end.
    std::deque<cmpbe_chunk_scalar> m_scalars;
    std::vector<uint8_t> m_list;
    std::vector<uint8_t> m_avsList;
    // UINT32_MAX means no limit.
    uint32_t m_avsInputCount = UINT32_MAX;
    std::deque<std::vector<cmpbe_chunk_VINS>> m_slots;
    std::vector<cmpbe_chunk_ESYM_entry> m_exports;
    std::vector<cmpbe_chunk_ESYM_entry> m_avsExportEntries;
    cmpbe_chunk_CMMN m_common{};
    cmpbe_chunk_CVER m_cver{};
    cmpbe_chunk_DBS2 m_root{};
};

// One vertex stage build.
struct Build : StageBuild<Core::VertexShader, Core::VertexShader::Encoder> {
    // Sets up a build without running it. Tests change public members such as subpass.viewMask or
    // variant.maxDrawMergeCount between construction and Init(). The state holds a pointer to this
    // object's own subpass, so a copied Build would still refer to the original's facts.
    explicit Build(Core::ApiMode mode = Core::ApiMode::VULKAN, bool separate = false) : StageBuild(mode)
    {
        program.separable = separate;
        // No multiview unless a test sets a mask before Init().
        subpass.viewMask = 0;
        state.subpassFacts = &subpass;
        extra.stateInfo = &state;
        UseVariantRecords();
    }

    Core::CompileSubpassFacts subpass;
};

// The binning job image of a run of words (base bit 0).
std::vector<uint8_t> JobImage(const Utils::Vector<unsigned int>& words)
{
    return WordsImage(words, 128, 0);
}

// ---- stage descriptors ------------------------------------------------------------------

TEST(VertexShaderDescriptors, InstructionBlockCountsOfBothPrograms)
{
    // A block is 32 bytes of code: 160 / 32 = 5 and 8192 / 32 = 256. The last does not fit into
    // eight bits and leaves 0 in the field.
    struct Case {
        uint32_t codeBytes;
        uint64_t storedVsd;
    };
    // 8,192 bytes are 256 blocks, passed on and held as 0 by the 8-bit
    // field; 8,193 are more than 256 and written as 0.
    for (const Case& c : {Case{8192, 0}, Case{8193, 0}, Case{160, 5}}) {
        SCOPED_TRACE(c.codeBytes);
        VertexTree tree;
        tree.Executable(Core::VS_EBIN_BINNING, c.codeBytes).Executable(Core::VS_EBIN_RENDERING, c.codeBytes);
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<uint8_t> pso = PsoImage(b.stageWords);
        EXPECT_EQ(Field<V::IbCount>(pso, V::STATE_BASE_BIT), c.storedVsd);
        // The binning descriptor holds 0 in all three cases, even for 160 bytes, where the
        // rendering descriptor holds 5.
        EXPECT_EQ(Field<B::IbCount>(pso, B::STATE_BASE_BIT), 0u);
        EXPECT_TRUE(b.stage.HasRenderingVariant());
        // The enable bit of the pipeline state goes with the rendering variant; the binning-only
        // test further down finds it clear.
        EXPECT_EQ(Field<P::VsEnable>(pso, PSO_BASE), 1u);
        // Both programs name their code in pipeline memory.
        EXPECT_NE(Field<V::Pc>(pso, V::STATE_BASE_BIT), 0u);
        EXPECT_NE(Field<B::Pc>(pso, B::STATE_BASE_BIT), 0u);
        EXPECT_EQ(Field<B::VsOn>(pso, B::STATE_BASE_BIT), 1u);
    }
}

TEST(VertexShaderDescriptors, TheCountAndLevelTravelAsOneTwelveBitWord)
{
    // 5 blocks of code; a level byte of 41 gives level 9, and so does one
    // of 200: the byte is read unsigned.
    for (const uint8_t level : {uint8_t{41}, uint8_t{200}}) {
        SCOPED_TRACE(level);
        VertexTree tree;
        // 150 bytes are rounded up: 150 / 32 is a little under 5, so 5 blocks are written.
        tree.Executable(Core::VS_EBIN_RENDERING, 150).Level(level);
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        // 0x905 is level 9 in the bits from 8 upwards and 5 blocks in the low eight. Finding one
        // 12-bit write shows that the two neighbouring fields were merged, not written one by one.
        // As a signed byte, 200 would be -56 and could not end at the same level as 41.
        EXPECT_TRUE(HasSetDesc(b.stageWords, 24500, 12, 0x905));
    }
    using Group = Core::MergeDesc<V::IbCount, V::DynamicProgramControlLevel>;
    EXPECT_EQ(Group::Pack(5U, GpuVsdDynamicProgramControlLevel{9}), 0x905u);
}

TEST(VertexShaderDescriptors, TotalSizeIsStoredMinusOneWithAFootprintOfAtLeastOne)
{
    // Registers are counted in units of four, rounded up, with at least one unit, and stored minus
    // one. So 6 becomes 2 units and is stored as 1, 256 becomes 64 and is stored as 63, and 0 is
    // raised to 1 and stored as 0.
    struct Case {
        uint16_t registers;
        uint64_t stored;
    };
    for (const Case& c : {Case{4, 0}, Case{256, 63}, Case{0, 0}, Case{6, 1}}) {
        SCOPED_TRACE(c.registers);
        VertexTree tree;
        tree.Executable(Core::VS_EBIN_BINNING, 64, c.registers).Executable(Core::VS_EBIN_RENDERING, 64, c.registers);
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<uint8_t> pso = PsoImage(b.stageWords);
        EXPECT_EQ(Field<B::TotalSize>(pso, B::STATE_BASE_BIT), c.stored);
        EXPECT_EQ(Field<V::TotalSize>(pso, V::STATE_BASE_BIT), c.stored);
    }
}

TEST(VertexShaderDescriptors, BinningOutputSizeCountsViewsAndPointSize)
{
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_BINNING).Output(65, 1, 1).Output(0, 3, 2);
    Build b;
    // Two bits are set, so two views count; the gap between them does not matter. The mask has to
    // be in place before Init(), where the size is computed.
    b.subpass.viewMask = 0b101;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    // 3 components + 4 for the point size + 3 = 10 > 7: two slots, times
    // two views, stored minus one.
    EXPECT_EQ(b.stage.GetInfo(0).bvsOutputSize, 2u);
    EXPECT_TRUE(HasSetDesc(b.stageWords, 22153, 5, 3));
    EXPECT_FALSE(b.stage.HasRenderingVariant());
    const std::vector<uint8_t> pso = PsoImage(b.stageWords);
    EXPECT_EQ(Field<P::VsEnable>(pso, PSO_BASE), 0u) << "no rendering program";
    // Without a rendering executable the rendering descriptor is switched off as well as the
    // pipeline's enable bit.
    EXPECT_EQ(Field<V::VsOn>(pso, V::STATE_BASE_BIT), 0u);
}

// A vertex shader that writes gl_Layer, compiled by the compiler library:
// the binning program outputs its layer index, with the one-view mask of a
// layer the shader chose.
TEST(VertexShaderDescriptors, ACompiledLayerWriteOutputsTheArrayIndex)
{
    // The extension is what permits a vertex shader to write gl_Layer. The source goes through the
    // real compiler, so this test does not depend on a hand-built tree.
    const char* const source =
        "#version 460\n#extension GL_ARB_shader_viewport_layer_array : require\n"
        "layout(location = 0) in vec4 position;\n"
        "void main() { gl_Position = position; gl_Layer = 1; }\n";
    Build b;
    ASSERT_EQ(b.InitCompiled(source, CMPBE_V2_STAGE_VERTEX), EC_SUCCESS);
    const std::vector<uint8_t> pso = PsoImage(b.stageWords);
    EXPECT_EQ(Field<B::OutputArrayIndex>(pso, B::STATE_BASE_BIT), 1u);
    // The subpass has no view mask here, so the single bit comes from the layer write and not from
    // multiview.
    EXPECT_EQ(Field<B::MultiViewMask>(pso, B::STATE_BASE_BIT), 1u);
}

TEST(VertexShaderDescriptors, TheAdditionalProgramMakesBinningOutputIntermediateData)
{
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_ADDITIONAL)
        .Executable(Core::VS_EBIN_BINNING)
        .Executable(Core::VS_EBIN_RENDERING)
        .AdditionalExports({4, 2, 1})
        .Input({0, 4})
        .Input({1, 4});
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    // Bits of the image set beforehand show which bits the write cleared.
    const std::vector<uint8_t> pso = PsoImage(b.stageWords, 0xFF);
    // Descriptor positions are absolute bit numbers, while the image starts at PSO_BASE, so the
    // base is subtracted before reading raw bits.
    const unsigned word = B::STATE_BASE_BIT - PSO_BASE;
    EXPECT_EQ(DescLayout::GetBits(pso.data(), word + 30, 1), 1u);
    EXPECT_EQ(DescLayout::GetBits(pso.data(), word + 31, 1), 0u);
    const Core::AvsShaderInfo& avs = b.stage.GetAvsShaderInfo();
    EXPECT_EQ(avs.present, 1u);
    EXPECT_EQ(avs.outputCount, 3u);
    // Each offset is the sum of the sizes before it in bytes: 0, then 4 * 4 = 16, then 16 + 2 * 4
    // = 24. The last export adds 4 bytes, which gives the total of 28.
    EXPECT_EQ(std::vector<uint32_t>(avs.outputOffset, avs.outputOffset + 3), (std::vector<uint32_t>{0, 16, 24}));
    EXPECT_EQ(avs.totalSize, 28u);
    EXPECT_EQ(b.program.avs.totalSize, 28u) << "copied into the program";
    const std::vector<uint8_t> clean = PsoImage(b.stageWords);
    // Both programs read the same two inputs, since no AdditionalInputs() limit is set, so 2 + 2
    // blocks are counted starting at block 0.
    EXPECT_EQ(Field<P::NumBinningAvib>(clean, PSO_BASE), 4u);
    EXPECT_EQ(Field<P::BinningAvibBase>(clean, PSO_BASE), 0u);
    EXPECT_EQ(Field<DescLayout::Avsd::VsOn>(clean, DescLayout::Avsd::STATE_BASE_BIT), 1u);
    EXPECT_EQ(Field<DescLayout::Avsd::OutputSize>(clean, DescLayout::Avsd::STATE_BASE_BIT), 0u);
}

TEST(VertexShaderDescriptors, UniformRegistersOfTheLastExecutableLimitMergedDraws)
{
    // 8 registers give 1024 / 8 = 128. 250 are rounded up to 256 and give 4. In the last case 128
    // is above the existing limit of 16, so 16 stays.
    struct Case {
        uint32_t registers;
        uint32_t before;
        uint32_t after;
    };
    // 1024 / the register count rounded up to 8; without registers the
    // program's limit stands, and a lower limit is never raised.
    for (const Case& c : {Case{8, 1000, 128}, Case{250, 1000, 4}, Case{0, 1000, 1000}, Case{8, 16, 16}}) {
        SCOPED_TRACE(c.registers);
        VertexTree tree;
        // Registers() comes last in the chain so that the count lands on the rendering executable,
        // the last one of the container.
        tree.Executable(Core::VS_EBIN_BINNING).Executable(Core::VS_EBIN_RENDERING).Registers(c.registers);
        Build b;
        b.variant.maxDrawMergeCount = c.before;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        EXPECT_EQ(b.variant.maxDrawMergeCount, c.after);
    }
}

// ---- input lists ---------------------------------------------------------------------------

TEST(VertexShaderInputs, SystemValuesEnableTheirFieldAndStayOutOfTheList)
{
    VertexTree tree;
    // The two inputs with a non-zero semantic are the system values: 31 turns on the instance
    // index field and 116 the draw index field. Only the input at location 0 is fetched from a
    // vertex buffer.
    tree.Executable(Core::VS_EBIN_BINNING)
        .Executable(Core::VS_EBIN_RENDERING)
        .Input({0, 4})
        .Input({5, 1, 31})
        .Input({6, 1, 116});
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const std::vector<uint8_t> pso = PsoImage(b.stageWords);
    EXPECT_EQ(Field<B::InputIid>(pso, B::STATE_BASE_BIT), 1u);
    EXPECT_EQ(Field<V::InputIid>(pso, V::STATE_BASE_BIT), 1u);
    EXPECT_EQ(Field<B::InputDrawId>(pso, B::STATE_BASE_BIT), 1u);
    // Three inputs went in and one is left, in both lists; the block counts in the pipeline state
    // below agree with the lists.
    EXPECT_EQ(b.stage.GetBvsInput(0).Size(), 1u);
    EXPECT_EQ(b.stage.GetRvsInput(0).Size(), 1u);
    EXPECT_EQ(Field<P::NumBinningVib>(pso, PSO_BASE), 1u);
    EXPECT_EQ(Field<P::NumRenderingVib>(pso, PSO_BASE), 1u);
    const Core::VertexShader::Info& info = b.stage.GetInfo(0);
    EXPECT_EQ(info.usesInstanceId, 1u);
    EXPECT_EQ(info.rvsUsesInstanceId, 1u);
    // The draw index compresses the draw parameters and stops merging.
    const std::vector<uint8_t> job = JobImage(b.jobWords);
    EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::CompressDrawParameters>(job.data()), 1u);
    // Draws merged into one could not each see their own draw index, so the limit drops to a
    // single draw.
    EXPECT_EQ(b.variant.maxDrawMergeCount, 1u);
}

TEST(VertexShaderInputs, InputsOfOneSlotMergeAndTheListFollowsTheSlots)
{
    VertexTree tree;
    // Locations 7 and 8 both sit in slot 3 and become one entry. It keeps location 7 from the
    // first, takes the larger of 2 and 3 components, and ends with the tag of the last. Slot 1
    // sorts in front although it was added second.
    tree.Executable(Core::VS_EBIN_BINNING)
        .Input({7, 2, 0, {3}, 0x11})
        .Input({2, 4, 0, {1}, 0x22})
        .Input({8, 3, 0, {3}, 0x33});
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const Core::VertexShader::InputVector& list = b.stage.GetBvsInput(0);
    ASSERT_EQ(list.Size(), 2u);
    EXPECT_EQ(list[0].location, 2u) << "sorted by slot, not by location";
    EXPECT_EQ(list[1].location, 7u);
    EXPECT_EQ(list[1].componentCount, 3u) << "the larger count";
    EXPECT_EQ(list[1].typeFlag, 0x33u) << "the later flag";
}

// ---- mends ----------------------------------------------------------------------------------

TEST(VertexShaderRefusals, MalformedContainersAreRefusedWithThree)
{
    {
        SCOPED_TRACE("no executable");
        VertexTree tree;
        Build b;
        EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
        // The container is refused before any device memory is requested, so a failed build has
        // nothing to release.
        EXPECT_EQ(b.devMem.calls, 0u) << "nothing was placed";
    }
    {
        SCOPED_TRACE("17 additional outputs");
        VertexTree tree;
        tree.Executable(Core::VS_EBIN_ADDITIONAL).Executable(Core::VS_EBIN_BINNING).AdditionalExports(
            std::vector<uint32_t>(17, 1));
        Build b;
        EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
        // A refused export list leaves the additional program's info empty, so no half-filled
        // record with a count too large for its arrays can be read afterwards.
        EXPECT_EQ(b.stage.GetAvsShaderInfo().present, 0u);
        EXPECT_EQ(b.stage.GetAvsShaderInfo().outputCount, 0u);
    }
    {
        SCOPED_TRACE("transform feedback without a normal binning program");
        VertexTree tree;
        tree.Executable(Core::VS_EBIN_BINNING_XFB).Executable(Core::VS_EBIN_RENDERING);
        // GLES mode is used for the trees with transform-feedback or pull executables, whose
        // builds are recorded as variants.
        Build b(Core::ApiMode::GLES);
        EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
    }
}

TEST(VertexShaderRefusals, APullLinkWithoutAPullVariantIsRefused)
{
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_BINNING_XFB).Executable(Core::VS_EBIN_BINNING).Executable(Core::VS_EBIN_RENDERING);
    Build b(Core::ApiMode::GLES, true);
    // The missing pull variant is no error yet: which variant a separate stage needs is known only
    // at link time, when the following stages are given.
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    // The index holds the explicit marker VS_VARIANT_NOT_BUILT, because 0 is a valid position and
    // could not stand for a missing variant.
    const auto& index = b.stage.GetSpData().variantIndex;
    EXPECT_EQ(index[Core::VS_VARIANT_PULL], Core::VS_VARIANT_NOT_BUILT);
    b.extra.stageMask = 0x19;  // a geometry stage follows
    EXPECT_EQ(b.stage.Link(b.jobEncoder, b.stageEncoder, b.extra, b.memory), EC_FAILURE);
}

// ---- variants ---------------------------------------------------------------------------------

TEST(VertexShaderVariants, PositionsFollowTheBuildOrder)
{
    // Two positions come out of three executables, because the rendering program belongs to the
    // variants and does not make one of its own. The kinds are 0 for normal, 1 for transform
    // feedback and 2 for pull. Transform feedback is built ahead of the normal variant, pull after
    // it.
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        std::vector<uint32_t> kinds;  // by position
    };
    const Case cases[] = {
        {"normal and pull", {Core::VS_EBIN_BINNING, Core::VS_EBIN_BINNING_PULL, Core::VS_EBIN_RENDERING}, {0, 2}},
        {"transform feedback and normal",
         {Core::VS_EBIN_BINNING_XFB, Core::VS_EBIN_BINNING, Core::VS_EBIN_RENDERING},
         {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VertexTree tree;
        for (uint32_t key : c.keys) {
            tree.Executable(key);
        }
        tree.Input({0, 4});
        Build b(Core::ApiMode::GLES);
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const Core::VertexShader::SpData& sp = b.stage.GetSpData();
        for (uint32_t position = 0; position < c.kinds.size(); ++position) {
            EXPECT_EQ(sp.variants[position].kind, c.kinds[position]);
            // The two tables are inverse to each other: variants maps a position to its kind,
            // variantIndex a kind to its position.
            EXPECT_EQ(sp.variantIndex[c.kinds[position]], position);
        }
        // Not separate: the builds went to the feature map under feature 1,
        // and only the transform-feedback build enables it in the job.
        ASSERT_EQ(b.features.Count(Core::VARIANT_FEATURE_XFB), c.kinds.size());
        EXPECT_EQ(b.featureMask, 1u << Core::VARIANT_FEATURE_XFB);
        for (uint32_t position = 0; position < c.kinds.size(); ++position) {
            // The feature map keeps the builds in the order of the variant positions, so one index
            // serves for both.
            const Core::ProgramVariantBuildInfo& build = b.features.At(Core::VARIANT_FEATURE_XFB, position);
            const std::vector<uint8_t> job = JobImage(build.payloads);
            EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::TransformFeedbackEnable>(job.data()),
                      c.kinds[position] == Core::VS_VARIANT_XFB ? 1u : 0u);
        }
        // The pull variant still fetches the binning input, but has no rendering inputs although
        // the tree holds a rendering executable.
        if (c.kinds[1] == Core::VS_VARIANT_PULL) {
            EXPECT_EQ(sp.variants[1].rvsInputs.Size(), 0u) << "the pull variant renders nothing";
            EXPECT_EQ(sp.variants[1].bvsInputs.Size(), 1u);
        }
        EXPECT_TRUE(b.stage.HasVariants());
    }
}

TEST(VertexShaderVariants, ASecondRegistrationOfTheFeatureFailsWithTwo)
{
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_BINNING_XFB).Executable(Core::VS_EBIN_BINNING).Executable(Core::VS_EBIN_RENDERING);
    Build first(Core::ApiMode::GLES);
    ASSERT_EQ(first.Init(tree.Root()), EC_SUCCESS);
    Build second(Core::ApiMode::GLES);
    // Both builds now register in one map. The first has already filled the feature, so the second
    // registration fails and Init() passes the error on. The map belongs to `first`, which
    // therefore has to stay alive during the second build.
    second.extra.variantBuildInfos = &first.features;
    EXPECT_EQ(second.Init(tree.Root()), EC_OUT_OF_HOST_MEMORY);
}

TEST(VertexShaderVariants, ASeparateStageLinkedBeforeAGeometryStageTakesThePullVariant)
{
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_BINNING)
        .Executable(Core::VS_EBIN_BINNING_PULL)
        .Executable(Core::VS_EBIN_RENDERING)
        .Input({0, 4});
    Build b(Core::ApiMode::GLES, true);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    // This build is not initialised; it only supplies the encoders and memory of the linking
    // program. Any words found in it afterwards were put there by Link().
    Build linked(Core::ApiMode::GLES);
    linked.extra.stageMask = 0x19;
    ASSERT_EQ(b.stage.Link(linked.jobEncoder, linked.stageEncoder, linked.extra, linked.memory), EC_SUCCESS);
    // Linking changes the stage itself: once the pull variant is chosen, the rendering variant,
    // the variant list and the rendering inputs are gone, although Init() had built them.
    EXPECT_FALSE(b.stage.HasRenderingVariant());
    EXPECT_FALSE(b.stage.HasVariants());
    EXPECT_EQ(b.stage.GetRvsInput(0).Size(), 0u);
    // The pull variant's words went into the linking program.
    const std::vector<uint8_t> pso = PsoImage(linked.stageWords);
    EXPECT_EQ(Field<B::VsOn>(pso, B::STATE_BASE_BIT), 1u);
    EXPECT_EQ(Field<P::VsEnable>(pso, PSO_BASE), 0u);
}

// ---- vertex-input update ---------------------------------------------------------------

struct Pipeline {
    // Receives what UpdateVertexInput reports to its pipeline: the draw-instance flag, written
    // directly, and the number of vertex buffer bindings, through the setter.
    uint8_t drawInstance = 0;
    uint32_t bindings = 0;
    void SetVertexInputBindingNum(uint32_t count) { bindings = count; }
};

// The update of a stage into a state image.
struct Update {
    // Runs one update of an initialised stage. The pipeline image is written in place, while the
    // job descriptors go out as command words and are decoded afterwards. `key` is handed through
    // to the stage and is 0 in these tests.
    ErrorCode Run(const Core::VertexShader& stage, const Core::PipelineVertexInputStateCreateInfo& state,
                  unsigned key = 0)
    {
        // A zeroed image lets a test recognise a block that the update did not write.
        pso.assign(P::BYTES, 0);
        Core::PayloadEncoder<2, Core::CommandPayloads> image(nullptr, pso.data(), pso.size(), PSO_BASE);
        // The job writes have to lie between BeginSetDesc and EndSetDesc, and the words are
        // decoded only once the sequence is closed.
        jobEncoder.BeginSetDesc(0);
        const ErrorCode result = stage.UpdateVertexInput(jobEncoder, image, programEncoder, &state, pipeline, key);
        jobEncoder.EndSetDesc();
        job = JobImage(jobWords);
        return result;
    }
    // Returns the 64-bit vertex input block i of the binning or the rendering array. The offset
    // helpers give absolute bit positions, so the image's base is taken off.
    uint64_t Block(uint32_t i, bool rendering = false) const
    {
        const unsigned bit = (rendering ? GpuPsoGetRenderingVibArrayElemOffset(i, PSO_BASE)
                                        : GpuPsoGetBinningVibArrayElemOffset(i, PSO_BASE)) -
                             PSO_BASE;
        return DescLayout::GetBits(pso.data(), bit, 64);
    }
    // Bit 31 of a block says that the next block's attribute follows directly in memory.
    uint64_t Consecutive(uint32_t i) const { return (Block(i) >> 31) & 1; }

    // The order of these members matters: the vectors use the allocator, the payload lists refer
    // to the vectors, and the encoders point at the lists. Members are built in this order and
    // destroyed in reverse.
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> jobWords{host};
    Utils::Vector<unsigned int> programWords{host};
    Core::CommandPayloads jobList{jobWords};
    Core::CommandPayloads programList{programWords};
    Core::VertexShader::Encoder jobEncoder{&jobList};
    Core::VertexShader::Encoder programEncoder{&programList};
    std::vector<uint8_t> pso;
    std::vector<uint8_t> job;
    Pipeline pipeline;
};

Core::PipelineVertexInputStateCreateInfo State(const std::vector<Core::VertexInputBindingDescription>& bindings,
                                               const std::vector<Core::VertexInputAttributeDescription>& attributes)
{
    // The result only points at the vectors' storage, so both must live until the update has run.
    return {static_cast<uint32_t>(bindings.size()), bindings.data(), static_cast<uint32_t>(attributes.size()),
            attributes.data()};
}

TEST(VertexInputUpdate, ABlockPacksStrideOffsetFormatConsecutiveAndDivisor)
{
    // The expected value can be read by fields: stride 20 is 0x14 in the low 12 bits, offset 12 is
    // 0xC from bit 12, the format code 0x40 starts at bit 24, the consecutive flag is bit 31, and
    // the divisor fills the upper 32 bits.
    EXPECT_EQ(DescLayout::Vib::Record::Pack(20U, 12U, GPU_VIB_FORMAT_R32_SFLOAT, GpuVibConsecutive{1}, 0U),
              0x00000000C000C014ULL);
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_BINNING).Input({0, 1}).Input({1, 1});
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const std::vector<Core::VertexInputBindingDescription> bindings = {{0, 20, 0, 0}};
    const std::vector<Core::VertexInputAttributeDescription> attributes = {{0, 0, VK_FORMAT_R32_SFLOAT, 12},
                                                                           {1, 0, VK_FORMAT_R32_SFLOAT, 16}};
    Update u;
    ASSERT_EQ(u.Run(b.stage, State(bindings, attributes)), EC_SUCCESS);
    // The first attribute ends at 12 + 4 = 16, exactly where the second begins, so its consecutive
    // bit is set. The second has no successor: its block has offset 16, giving 0x10000, and bit 31
    // clear.
    EXPECT_EQ(u.Block(0), 0x00000000C000C014ULL);
    EXPECT_EQ(u.Block(1), 0x0000000040010014ULL);
    EXPECT_EQ(u.pipeline.bindings, 1u);
}

TEST(VertexInputUpdate, ConsecutiveNeedsTheNextAttributeRightBehind)
{
    // Three 32-bit floats take 12 bytes. A second offset of 12 follows without a gap, and one of
    // 16 leaves four bytes between. The last attribute has nothing behind it, so its flag is 0 in
    // both cases.
    struct Case {
        uint32_t secondOffset;
        uint64_t first;
        uint64_t second;
    };
    for (const Case& c : {Case{12, 1, 0}, Case{16, 0, 0}}) {
        SCOPED_TRACE(c.secondOffset);
        VertexTree tree;
        tree.Executable(Core::VS_EBIN_BINNING).Input({0, 3}).Input({1, 3});
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<Core::VertexInputBindingDescription> bindings = {{0, 32, 0, 0}};
        const std::vector<Core::VertexInputAttributeDescription> attributes = {
            {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32B32_SFLOAT, c.secondOffset}};
        Update u;
        ASSERT_EQ(u.Run(b.stage, State(bindings, attributes)), EC_SUCCESS);
        EXPECT_EQ(u.Consecutive(0), c.first);
        EXPECT_EQ(u.Consecutive(1), c.second);
    }
}

TEST(VertexInputUpdate, BindingsWithAGapAreReportedAndCounted)
{
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_BINNING).Input({0, 4}).Input({1, 4}).Input({2, 4});
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    // Binding 2 is left out. That is only worth a warning: the update still succeeds.
    const std::vector<Core::VertexInputBindingDescription> bindings = {{0, 16, 0, 0}, {1, 16, 0, 0}, {3, 16, 0, 0}};
    const std::vector<Core::VertexInputAttributeDescription> attributes = {
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}, {1, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
        {2, 3, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    Update u;
    TestSupport::LogLines log;
    ASSERT_EQ(u.Run(b.stage, State(bindings, attributes)), EC_SUCCESS);
    EXPECT_EQ(log.Count("CORE", "WARNING", "Vertex buffer binding is not continuous"), 1);
    // The count is the largest binding plus one, 3 + 1, not the number of descriptions, so the
    // unused binding 2 is included.
    EXPECT_EQ(u.pipeline.bindings, 4u);
    // The mapping word names each block's binding.
    const uint64_t mapping = DescLayout::GetBits(u.pso.data(), P::BinningVbMapping::offset, 64);
    // Each block has four bits, the first block in the lowest. Read from the right, 0x310 gives
    // binding 0, then 1, then 3.
    EXPECT_EQ(mapping & 0xFFF, 0x310u);
}

TEST(VertexInputUpdate, PerInstanceBindingsSetTheDrawInstanceFlags)
{
    // An instance-rate binding marks the draw as instanced in either case, but the instance index
    // is compressed only when the rendering program reads such an input.
    struct Case {
        const char* name;
        bool renderingReads;
        uint64_t drawInstance;
        uint64_t compressInstanceId;
    };
    for (const Case& c : {Case{"rendering input", true, 1, 1}, Case{"binning input only", false, 1, 0}}) {
        SCOPED_TRACE(c.name);
        VertexTree tree;
        tree.Executable(Core::VS_EBIN_BINNING).Input({0, 4});
        if (c.renderingReads) {
            tree.Executable(Core::VS_EBIN_RENDERING);
        }
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        // The last two values are the instance input rate and a divisor of 1; the divisor is
        // checked below in the upper half of the block.
        const std::vector<Core::VertexInputBindingDescription> bindings = {{0, 16, 1, 1}};
        const std::vector<Core::VertexInputAttributeDescription> attributes = {
            {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
        Update u;
        ASSERT_EQ(u.Run(b.stage, State(bindings, attributes)), EC_SUCCESS);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::DrawInstance>(u.job.data()), c.drawInstance);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::CompressInstanceId>(u.job.data()), c.compressInstanceId);
        EXPECT_EQ(u.pipeline.drawInstance, c.drawInstance);
        EXPECT_EQ(u.Block(0) >> 32, 1u) << "the divisor";
    }
}

TEST(VertexInputUpdate, AdditionalInputsFollowTheBinningBlocks)
{
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_ADDITIONAL)
        .Executable(Core::VS_EBIN_BINNING)
        .Executable(Core::VS_EBIN_RENDERING)
        .Input({0, 4})
        .Input({1, 4})
        .Input({2, 4})
        .AdditionalInputs(2);
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    ASSERT_EQ(b.stage.GetBvsInput(0).Size(), 3u);
    ASSERT_EQ(b.stage.GetAvsInput().Size(), 2u);
    const std::vector<Core::VertexInputBindingDescription> bindings = {{0, 16, 0, 0}, {1, 16, 0, 0}, {2, 16, 0, 0}};
    const std::vector<Core::VertexInputAttributeDescription> attributes = {
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}, {1, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
        {2, 2, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    Update u;
    ASSERT_EQ(u.Run(b.stage, State(bindings, attributes)), EC_SUCCESS);
    // Blocks 3 and 4 are the additional program's, read from the same
    // bindings as its inputs' locations name; block 5 stays empty.
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // An additional block is the same 64 bits as the binning block of the same input, because
        // the attribute and binding are looked up by location for both programs.
        EXPECT_EQ(u.Block(3 + i), u.Block(i));
        EXPECT_NE(u.Block(i), 0u);
    }
    EXPECT_EQ(u.Block(5), 0u);
    const uint64_t mapping = DescLayout::GetBits(u.pso.data(), P::BinningVbMapping::offset, 64);
    // From the right, the four-bit entries are 0, 1, 2 for the binning inputs, then 0, 1 for the
    // additional ones; the sixth entry stays 0.
    EXPECT_EQ(mapping & 0xFFFFFF, 0x10210u);
    // The target sizes carry on over all five blocks: 4 components each.
    EXPECT_EQ(DescLayout::GetBits(u.pso.data(), P::BinningVibTargetSize::offset, 32), 0x3FFu);
    // The largest binding + 3: its own count plus the additional
    // program's two.
    EXPECT_EQ(u.pipeline.bindings, 5u);
    // With the additional program the rendering blocks are not written.
    EXPECT_EQ(u.Block(0, true), 0u);
}

TEST(VertexInputUpdate, AMissingAttributeLeavesOnlyItsOwnBlockZero)
{
    VertexTree tree;
    // Location 4 has no attribute below. It is added in the middle but sorted to the end, so the
    // empty block is expected at index 2.
    tree.Executable(Core::VS_EBIN_BINNING).Input({0, 4}).Input({4, 4}).Input({1, 4});
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const std::vector<Core::VertexInputBindingDescription> bindings = {{0, 16, 0, 0}};
    const std::vector<Core::VertexInputAttributeDescription> attributes = {
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32}};
    Update u;
    TestSupport::LogLines log;
    ASSERT_EQ(u.Run(b.stage, State(bindings, attributes)), EC_SUCCESS);
    // The missing attribute is logged once and skipped. The update carries on with the other
    // inputs and still returns success.
    EXPECT_EQ(log.Count("CORE", "ERROR", "The index of attributeMap is out of its size."), 1);
    // Inputs are sorted by slot: locations 0, 1, 4.
    EXPECT_NE(u.Block(0), 0u);
    EXPECT_NE(u.Block(1), 0u);
    EXPECT_EQ(u.Block(2), 0u);
}

TEST(VertexInputUpdate, TheGlesFlavourSwapsIntegerAndScaledCodes)
{
    struct Case {
        Core::ApiMode mode;
        VkFormat format;
        // The base type the shader declares, set by hand below because the trees here do not
        // describe it.
        uint8_t baseType;
        uint64_t code;
    };
    const Case cases[] = {
        {Core::ApiMode::GLES, VK_FORMAT_R8_UINT, 1, GPU_VIB_FORMAT_R8_USCALED},
        {Core::ApiMode::GLES, VK_FORMAT_R8_USCALED, 2, GPU_VIB_FORMAT_R8_UINT},
        {Core::ApiMode::VULKAN, VK_FORMAT_R8_UINT, 1, GPU_VIB_FORMAT_R8_UINT},
        {Core::ApiMode::VULKAN, VK_FORMAT_R8_USCALED, 2, GPU_VIB_FORMAT_R8_USCALED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        VertexTree tree;
        tree.Executable(Core::VS_EBIN_BINNING).Input({0, 1});
        Build b(c.mode);
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        // The accessor returns a const reference, but the stage itself is not a const object, so
        // changing the entry through the cast is well defined.
        Core::VertexShader::InputVector& inputs = const_cast<Core::VertexShader::InputVector&>(b.stage.GetBvsInput(0));
        ASSERT_EQ(inputs.Size(), 1u);
        inputs[0].baseType = c.baseType;
        // The GLES cases pass full arrays of 16 entries with only the first filled in; the Vulkan
        // cases pass just that one entry.
        std::vector<Core::VertexInputBindingDescription> bindings(16);
        std::vector<Core::VertexInputAttributeDescription> attributes(16);
        bindings[0] = {0, 4, 0, 0};
        attributes[0] = {0, 0, static_cast<uint32_t>(c.format), 0};
        Update u;
        // The vectors chosen here are temporaries. They live until the end of the whole
        // expression, so the pointers State() takes are still valid while Run() uses them.
        ASSERT_EQ(u.Run(b.stage, State(c.mode == Core::ApiMode::GLES ? bindings : std::vector<Core::VertexInputBindingDescription>{bindings[0]},
                                       c.mode == Core::ApiMode::GLES ? attributes : std::vector<Core::VertexInputAttributeDescription>{attributes[0]})),
                  EC_SUCCESS);
        // The format code is the seven bits from bit 24, below the consecutive flag.
        EXPECT_EQ((u.Block(0) >> 24) & 0x7F, c.code);
    }
}

TEST(VertexInputUpdate, DynamicStridesKeepEachInputsOwnBlock)
{
    VertexTree tree;
    tree.Executable(Core::VS_EBIN_BINNING).Executable(Core::VS_EBIN_RENDERING).Input({0, 4}).Input({3, 4}).Input(
        {5, 4});
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    // The two arrays are indexed differently: strides by binding number, bindingOf by input
    // location. Location 0 uses binding 2 and gets 40, and location 5 uses binding 0 and gets 24.
    uint32_t strides[16] = {};
    uint32_t bindingOf[16];
    std::fill(std::begin(bindingOf), std::end(bindingOf), 0);
    strides[0] = 24;
    strides[2] = 40;
    bindingOf[0] = 2;
    // Valid bindings are 0 to 15, so 16 is the first value out of range.
    bindingOf[3] = 16;  // cannot be named
    bindingOf[5] = 0;
    // The image starts out as zeros, so a stride of 0 below means that the block was left alone.
    std::vector<uint8_t> pso(P::BYTES, 0);
    Core::PayloadEncoder<2, Core::CommandPayloads> image(nullptr, pso.data(), pso.size(), PSO_BASE);
    TestSupport::LogLines log;
    b.stage.UpdateVibStride(image, strides, bindingOf, 0);
    // UpdateVibStride returns no result, so the log is the only sign of the bad binding. It
    // appears twice because the input is in the binning and the rendering list.
    EXPECT_EQ(log.Count("CORE", "ERROR", "binding index is greater than or equal to 16."), 2) << "both passes";
    const auto stride = [&pso](uint32_t i, bool rendering) {
        const unsigned bit = (rendering ? GpuPsoGetRenderingVibArrayElemOffset(i, PSO_BASE)
                                        : GpuPsoGetBinningVibArrayElemOffset(i, PSO_BASE)) -
                             PSO_BASE;
        // Only the low 12 bits of a block are read, where the stride is stored.
        return DescLayout::GetBits(pso.data(), bit, 12);
    };
    EXPECT_EQ(stride(0, false), 40u);
    EXPECT_EQ(stride(1, false), 0u);
    // The skipped input still uses up its position. If the blocks closed up behind it, this stride
    // would land in block 1, under another input's attribute.
    EXPECT_EQ(stride(2, false), 24u) << "the third input keeps the third block";
    EXPECT_EQ(stride(2, true), 24u);
}

}  // namespace StageTests::VertexShaderTests
