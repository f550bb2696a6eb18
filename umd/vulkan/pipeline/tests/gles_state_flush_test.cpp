// The GLES-flavour state flush, on a stand-in program and blend object
// (nothing in the Vulkan driver makes such a pipeline): only dirty states
// are re-encoded, uniform immediates read only constant buffers the state
// has, variants and programs switch as the state asks, and a failing step
// keeps its dirty bits for the next bind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "umd/desc/command_area_dirty.h"
#include "umd/vulkan/pipeline/gles_state_flush.h"
#include "umd/vulkan/pipeline/tests/state_translation_support.h"

namespace GlesStateFlushTest {

using namespace StateTranslationSupport;


constexpr uint32_t VS_FS = Core::PROGRAM_STAGE_VERTEX | Core::PROGRAM_STAGE_FRAGMENT;
// These are bit positions in the descriptor state, the same units that decoded instructions carry.
// The areas do not overlap: RSD + 128 is exactly DSD (22560 + 128 = 22688), so a range check over
// RSD stops where DSD begins.
constexpr unsigned RSD = 22560;
constexpr unsigned DSD = 22688;
constexpr unsigned ISD = 22880;
// PSO_BASE is added because the PSO list addresses the whole descriptor state. The pre-binning
// image starts at the PSO itself, so the geometry test reads the same field there at plain 1507.
constexpr unsigned TOPOLOGY_BIT = PSO_BASE + 1507;
constexpr unsigned DYD = 4096;

struct ProgramInfo {
    uint32_t stageMask = VS_FS;
    bool hasCompute = false;
    uint32_t defaultVariant = 0;
    bool programDisablesRendering = false;
    bool variantStateSeparate = false;
    bool variantStateShared = false;
    uint32_t primitiveType = 2;
    uint32_t programInfoWord = 1;
    bool primitiveShadingRate = false;
};

// Stand-in program: the facts a test sets, counters of what the flush asked.
class Program {
public:
    // The three payload vectors allocate from the given host allocator, so that allocator has to
    // outlive the program. In the fixture this holds because host is declared before program.
    explicit Program(Core::HostMemAllocator& host) : payloads(host), psoPayloads(host), variantPsoPayloads(host) {}

    const ProgramInfo& GetInfo() const { return info; }
    // The result depends on the variant and is never 0 for the small numbers used here, so a test
    // can tell from fixed.variantFlags both that the variant step ran and for which variant:
    // 0x100002 means it ran for variant 2.
    uint32_t GetVariantDirtyFlags(uint32_t variant) const { return 0x100000U + variant; }
    void GetStateFacts(uint32_t, Core::StateTranslationFacts& facts) const
    {
        facts.stageMask = info.stageMask;
        // A program without a fragment stage hands out a null pointer instead of empty facts, so
        // whoever reads the facts must check before following it.
        facts.fragment = (info.stageMask & Core::PROGRAM_STAGE_FRAGMENT) != 0 ? &fragment : nullptr;
    }
    uint32_t GetBinningOutputSize(uint32_t) const { return 4; }
    uint32_t GetFragmentTotalSize(uint32_t) const { return 0; }
    // The pointer refers to the vector's own storage, so it is valid only until a test assigns
    // immediates again. With no immediates the count is 0 and the pointer must not be read.
    const Core::UniformImmediate* GetUniformImmediates(uint32_t, uint32_t& count) const
    {
        count = static_cast<uint32_t>(immediates.size());
        return immediates.data();
    }
    Program* GetOriginalProgram() const { return original; }
    // Null for an unknown key is an ordinary answer: the flush then falls back to the base program
    // and keeps the lookup pending.
    Program* GetVariantProgram(uint64_t key) const
    {
        const auto it = variantPrograms.find(key);
        return it == variantPrograms.end() ? nullptr : it->second;
    }
    ErrorCode Init() { return EC_SUCCESS; }
    // Nothing is linked here. The call records what it was given and returns the result the test
    // has set, so a test can check that the stage in slot 0 arrived and can make the link fail at
    // will.
    ErrorCode Link(Program* (&stages)[Core::SEPARATE_STAGE_SLOTS], uint32_t mask)
    {
        ++linkCalls;
        linkedMask = mask;
        linkedFirst = stages[0];
        return linkResult;
    }
    // One descriptor is written before the result is returned. On a failure the list therefore
    // already holds words, which the failing-step test relies on when it expects 4 words in the
    // vertex-input list.
    template <typename List, typename Enc>
    ErrorCode UpdateVertexInput(List& list, Enc&, const void*, Core::PipelineInfo&, uint32_t) const
    {
        ++vertexInputCalls;
        list.SetDesc(DYD, 32, 0xABCDU);
        return vertexInputResult;
    }
    template <typename Enc, typename Formats>
    void PatchOutputSize(Enc&, uint32_t, const Formats&, uint32_t&) const
    {
        ++outputSizeCalls;
    }
    template <typename Enc>
    void PatchAttrIndex(Enc&, bool points, uint32_t) const
    {
        lastPointsRasterized = points;
    }
    const Utils::Vector<unsigned int>* GetPayloads() const { return &payloads; }
    const Utils::Vector<unsigned int>* GetPsoPayloads() const { return &psoPayloads; }
    // This list is absent as a null pointer, whereas the neighbouring getters return a vector that
    // may be empty.
    const Utils::Vector<unsigned int>* GetPrePsoPayloads() const { return nullptr; }
    const Utils::Vector<unsigned int>* GetVariantPsoPayloads(uint32_t) const { return &variantPsoPayloads; }

    ProgramInfo info;
    Core::FragmentStageFacts fragment;
    std::vector<Core::UniformImmediate> immediates;
    Program* original = nullptr;
    std::map<uint64_t, Program*> variantPrograms;
    ErrorCode linkResult = EC_SUCCESS;
    int linkCalls = 0;
    uint32_t linkedMask = 0;
    Program* linkedFirst = nullptr;
    ErrorCode vertexInputResult = EC_SUCCESS;
    // Mutable because the methods that count calls here are const.
    mutable int vertexInputCalls = 0;
    mutable int outputSizeCalls = 0;
    mutable bool lastPointsRasterized = false;
    Utils::Vector<unsigned int> payloads;
    Utils::Vector<unsigned int> psoPayloads;
    Utils::Vector<unsigned int> variantPsoPayloads;
};

struct Attachment {
    uint32_t format;
};

struct ColorBlendState {
    uint32_t attachmentCount = 0;
    const Attachment* pAttachments = nullptr;
    float blendConstants[4] = {};
};

struct Blend {
    template <typename Enc>
    ErrorCode Update(const ColorBlendState*, const Core::SubpassInfo&, Enc&, const Core::FragmentStageFacts*, void*)
    {
        ++updateCalls;
        return updateResult;
    }
    bool HasProgramMode() const { return programMode; }
    uint32_t GetBsTotalSize() const { return 1; }
    // The modulo keeps the index inside the eight masks whatever attachment number is asked for.
    uint32_t GetFinalColorWriteMask(uint32_t i) const { return writeMasks[i % 8]; }
    bool IsBlendEnable() const { return false; }

    bool programMode = false;
    int updateCalls = 0;
    ErrorCode updateResult = EC_SUCCESS;
    uint32_t writeMasks[8] = {};
};

using FixedState = Core::PipelineFixedState<Program, ColorBlendState>;
using View = Core::GlesPipelineView<Program, Blend, ColorBlendState, void>;

// The pipeline side the flush works on: its lists, its state record and
// the fixed state, all described by a view.
class GlesFlush : public ::testing::Test {
protected:
    // The view refers to the fixture's members, so what a test changes later is seen by the flush
    // and what the flush changes is seen by the test. It is declared last among the members, so
    // everything it is built from is constructed before it; keep it there when adding members.
    GlesFlush()
        : program(host), psoPayloads(host), pso1Payloads(host), vertexInputPayloads(host),
          view{programPointer,      &blend,          info,  psoPayloads, pso1Payloads, vertexInputPayloads,
               preBinningPso,       pipelineDirty,   updatedAfterBind, fixed, nullptr, &MakeLinked, this}
    {
        info.subpass.hasDepth = true;
        info.subpass.hasStencil = true;
        // The fixed state holds pointers to the create infos, so a test can simply edit raster or
        // depthStencil afterwards. Such an edit alone does not re-encode anything: the matching
        // dirty bit must be set as well.
        fixed.rasterizationState = &raster;
        fixed.multisampleState = &multisample;
        fixed.depthStencilState = &depthStencil;
        fixed.viewport = &viewport;
        fixed.scissor = &scissor;
        fixed.topology = 3;
        depthStencil.depthTestEnable = 1;
        depthStencil.depthCompareOp = 1;
    }
    // The fixture owns the program MakeLinked created. It is deleted in the destructor body,
    // before the members go, because its vectors still need host. Without a link the pointer is
    // null and the delete does nothing.
    ~GlesFlush() override { delete linked; }

    // A static function, since the view takes a plain callback and hands back the user pointer,
    // here the fixture. Each call overwrites linked, so the fixture can only free the last program
    // made; one link program per test is the rule.
    static Program* MakeLinked(void* user)
    {
        auto* self = static_cast<GlesFlush*>(user);
        if (self->refuseLinkedProgram) {
            return nullptr;
        }
        self->linked = new Program(self->host);
        return self->linked;
    }

    // The instructions of the PSO list after a flush, by bit.
    std::vector<Instruction> PsoInstructions() const
    {
        // The first word is the group header and is skipped before decoding. A list never flushed
        // has no header, and Data() + 1 would then lie past the end of the range, hence the early
        // return.
        if (psoPayloads.Size() == 0) {
            return {};
        }
        return Decode(std::vector<uint32_t>(psoPayloads.Data() + 1, psoPayloads.Data() + psoPayloads.Size()));
    }
    // Instructions are reduced to their bit position, so repeated writes to one field appear once
    // and the written values are lost. Tests that care about values use RunList or PsoInstructions
    // instead.
    std::set<uint32_t> WrittenBits() const
    {
        std::set<uint32_t> bits;
        for (const Instruction& i : PsoInstructions()) {
            bits.insert(i.bit);
        }
        return bits;
    }
    bool Writes(uint32_t bit) const { return WrittenBits().count(bit) != 0; }
    // The range is half open and is compared with the position each instruction starts at; its
    // width is not considered.
    bool WritesWithin(uint32_t first, uint32_t end) const
    {
        for (uint32_t bit : WrittenBits()) {
            if (bit >= first && bit < end) {
                return true;
            }
        }
        return false;
    }

    Core::HostMemAllocator host;
    Program program;
    Program* programPointer = &program;
    Program* linked = nullptr;
    bool refuseLinkedProgram = false;
    Blend blend;
    Core::PipelineInfo info;
    Utils::Vector<unsigned int> psoPayloads;
    Utils::Vector<unsigned int> pso1Payloads;
    Utils::Vector<unsigned int> vertexInputPayloads;
    uint8_t preBinningPso[PSO_BYTES] = {};
    uint32_t pipelineDirty = 0;
    // Starts as true so that a test can see a successful flush clear it, and a failed one leave it
    // set.
    bool updatedAfterBind = true;
    FixedState fixed;
    Core::PipelineRasterizationStateCreateInfo raster;
    Core::PipelineMultisampleStateCreateInfo multisample;
    Core::PipelineDepthStencilStateCreateInfo depthStencil;
    Core::Viewport viewport{0.0f, 0.0f, 64.0f, 64.0f, 0.0f, 1.0f};
    Rect2D scissor{{0, 0}, {64, 64}};
    View view;
};

TEST_F(GlesFlush, ABindWithoutDirtyStateEncodesNothing)
{
    fixed.dirtyFlags = 0;
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    // Each list holds only its empty group's header.
    ASSERT_EQ(psoPayloads.Size(), 1U);
    EXPECT_EQ(psoPayloads[0], 0U);
    ASSERT_EQ(pso1Payloads.Size(), 1U);
    EXPECT_EQ(pso1Payloads[0], 0U);
    EXPECT_EQ(blend.updateCalls, 0);
    EXPECT_EQ(program.vertexInputCalls, 0);
    EXPECT_EQ(pipelineDirty, 0U);
    EXPECT_FALSE(updatedAfterBind);
}

// Each dirty state re-encodes its own fields and leaves the others alone.
TEST_F(GlesFlush, OnlyTheDirtyStatesAreEncodedAgain)
{
    struct Case {
        const char* what;
        uint32_t dirty;
        std::vector<uint32_t> written;
        // Bits in neither list are left open. For topology the ranges stop at DSD + 31 and resume
        // at DSD + 33, so the case makes no statement about bits 31 and 32 of that area.
        std::vector<std::pair<uint32_t, uint32_t>> untouched;  // [first, end) of bit positions
        uint32_t pipelineDirty;
    } cases[] = {
        // The rasterization word and the polygon, cull and line-width
        // fields depend on the primitive class too.
        {"topology",
         Core::GLES_DIRTY_TOPOLOGY,
         {TOPOLOGY_BIT, RSD + 10, RSD},
         {{DSD, DSD + 31}, {DSD + 33, DSD + 64}, {4736, 4736 + 48}},
         Core::CommandAreaDirty::PIPELINE},
        {"scissor", Core::GLES_DIRTY_SCISSOR, {}, {{PSO_BASE, PSO_BASE + 5280}}, Core::CommandAreaDirty::DYNAMIC_STATE},
        {"depth-stencil",
         Core::GLES_DIRTY_DEPTH_STENCIL,
         {DSD, DSD + 36, 4736},
         {{RSD, RSD + 128}, {TOPOLOGY_BIT, TOPOLOGY_BIT + 1}},
         Core::CommandAreaDirty::PIPELINE},
        {"rasterization", Core::GLES_DIRTY_RASTERIZATION, {RSD}, {{DSD, DSD + 31}, {DSD + 36, DSD + 64}},
         Core::CommandAreaDirty::PIPELINE},
        {"multisample", Core::GLES_DIRTY_MULTISAMPLE, {RSD + 7, RSD + 16}, {{DSD, DSD + 7}, {TOPOLOGY_BIT, TOPOLOGY_BIT + 1}},
         Core::CommandAreaDirty::PIPELINE},
    };
    // The cases share one fixture, so each begins by resetting pipelineDirty and assigning
    // dirtyFlags. That the PSO list starts afresh at every flush is what lets a case look only at
    // its own writes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pipelineDirty = 0;
        fixed.dirtyFlags = c.dirty;
        ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
        EXPECT_GT(psoPayloads.Size(), 1U);
        for (uint32_t bit : c.written) {
            EXPECT_TRUE(Writes(bit)) << "bit " << bit;
        }
        for (const auto& range : c.untouched) {
            EXPECT_FALSE(WritesWithin(range.first, range.second)) << range.first << "-" << range.second;
        }
        EXPECT_EQ(pipelineDirty, c.pipelineDirty);
        EXPECT_EQ(fixed.dirtyFlags, 0U);
        EXPECT_EQ(blend.updateCalls, 0) << "the blend state was not dirty";
    }
    // Nothing dirty any more: the next bind writes nothing.
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    EXPECT_EQ(psoPayloads.Size(), 1U);
}

// The flushed words give the same descriptor fields as the translators
// state: the command processor runs the PSO list.
TEST_F(GlesFlush, FlushedWordsReachTheDescriptorState)
{
    // Culling both faces is chosen because it has a flag of its own at PSO_BASE + 1505, which the
    // test expects to be set for the fixture's topology 3.
    raster.cullMode = Core::CULL_MODE_FRONT_AND_BACK;
    multisample.rasterizationSamples = 1;
    info.sampleCount = 1;
    UpdateAll(view);
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    // Running the list checks the resulting fields rather than the individual instructions, so the
    // encoder is free to merge or split writes as long as the final state is the same.
    const Tcm tcm = RunList(psoPayloads);
    EXPECT_EQ(tcm.Bits(TOPOLOGY_BIT, 4), 3U);
    EXPECT_EQ(tcm.Bits(RSD + 10, 2), 2U);
    EXPECT_EQ(tcm.Bits(PSO_BASE + 1505, 1), 1U) << "both faces culled on triangles";
    EXPECT_EQ(tcm.Bits(DSD + 36, 2), 1U) << "early depth";
    EXPECT_EQ(tcm.Bits(DSD + 45, 1), 1U);
    EXPECT_EQ(tcm.Bits(22784, 1), 0U) << "FsOn: the early stage ends the pipe";
    EXPECT_EQ(info.variant, 0U);
    EXPECT_EQ(program.vertexInputCalls, 1);
    EXPECT_EQ(program.outputSizeCalls, 1);
    EXPECT_EQ(blend.updateCalls, 1);
    EXPECT_EQ(fixed.variantFlags, 0x100000U);
}

// A key naming a constant buffer past the state's count is skipped, never
// read (the array below has exactly two descriptors, so a read of a third
// is caught by AddressSanitizer); so are words past a buffer's size.
TEST_F(GlesFlush, UniformImmediatesReadOnlyTheConstantBuffersTheStateHas)
{
    // The buffer is 16 bytes long with 1.5 at byte 8. An immediate's key holds the buffer index in
    // its top four bits and the byte offset below them, so (1 << 28) | 8 finds this value.
    std::vector<uint8_t> memory(16, 0);
    const float value = 1.5f;
    std::memcpy(memory.data() + 8, &value, sizeof(value));
    std::vector<GpuCsharp> buffers(2);
    // Buffer 0 stays all zero and no key names it; only buffer 1 gets an address and a size.
    std::memset(buffers.data(), 0, buffers.size() * sizeof(GpuCsharp));
    GpuCsharpSetAddress(&buffers[1], reinterpret_cast<uint64_t>(memory.data()));
    GpuCsharpSetSize(&buffers[1], memory.size());
    fixed.constantBuffers = buffers.data();
    fixed.constantBufferCount = 2;
    // Only the first entry may be written. Offset 14 needs bytes 14 to 17 of a 16-byte buffer,
    // indices 3 and 15 are beyond the two buffers, and the last entry reads a good value but
    // targets element ISD_PFD_ELEMENTS, one past the last valid element.
    program.immediates = {{(1U << 28) | 8, 0}, {(1U << 28) | 14, 1}, {(3U << 28) | 0, 2}, {(15U << 28) | 4, 3},
                          {(1U << 28) | 8, Core::ISD_PFD_ELEMENTS}};
    fixed.dirtyFlags = Core::GLES_DIRTY_UNIFORM_IMMEDIATES;
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    const unsigned pfd0 = ISD + 64;
    const std::vector<Instruction> got = PsoInstructions();
    // Exactly one instruction proves the other four entries were dropped. Its value is 1.5 * 64 =
    // 96, in the 11-bit field of element 0.
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].bit, pfd0 + 39);
    EXPECT_EQ(got[0].width, 11U);
    EXPECT_EQ(got[0].value, 96U);
    EXPECT_EQ(pipelineDirty, Core::CommandAreaDirty::DRAW_PSO);
}

// The format has 6 fraction bits in 11 signed bits, so results lie in -1024 to 1023. 20.0 gives
// 1280 and saturates to 1023; -15.99 gives -1023.36 and becomes -1023, which rounding down would
// miss. The 1e30 cases need the clamp before the conversion to int, as such a float does not fit
// an int.
TEST(ProcUniformImmsTest, SignedFixedPointSaturates)
{
    struct Case {
        float in;
        int out;
    } cases[] = {{1.5f, 96}, {20.0f, 1023}, {-20.0f, -1024}, {-15.99f, -1023}, {0.0f, 0}, {1e30f, 1023},
                 {-1e30f, -1024}};
    for (const Case& c : cases) {
        EXPECT_EQ(Core::ProcUniformImms(F32ToU32(c.in)), c.out) << c.in;
    }
}

TEST_F(GlesFlush, CombinerOperationsPastMulKeep)
{
    fixed.dirtyFlags = 0;
    // Mul is 4, so 5 is the first value past it and 0x7FFFFFFF a far one. Both become 0, the keep
    // operation, which leaves the rate trivial, yet the shading-rate state is still marked dirty.
    const uint32_t ops[2] = {5, 0x7FFFFFFF};
    Core::UpdateFragmentShadingRateCombinerOps(view, ops);
    EXPECT_EQ(info.combinerOps[0], 0U);
    EXPECT_EQ(info.combinerOps[1], 0U);
    EXPECT_EQ(info.shadingRateAttachment, 0);
    EXPECT_EQ(info.shadingRateNonTrivial, 0);
    EXPECT_EQ(fixed.dirtyFlags, Core::GLES_DIRTY_SHADING_RATE);
    // The second operation alone is enough to bring in the attachment and make the rate
    // non-trivial.
    const uint32_t mul[2] = {0, 4};
    Core::UpdateFragmentShadingRateCombinerOps(view, mul);
    EXPECT_EQ(info.combinerOps[1], 4U);
    EXPECT_EQ(info.shadingRateAttachment, 1);
    EXPECT_EQ(info.shadingRateNonTrivial, 1);
    // A 1x1 fragment size would be trivial by itself, but the mul combiner set above still
    // applies, so the flag must not be cleared.
    Core::UpdateFragmentShadingRateFragmentSize(view, Extent2D{1, 1});
    EXPECT_EQ(info.shadingRateNonTrivial, 1);
    // The rate's words are written at the next flush.
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    EXPECT_TRUE(WritesWithin(DYD, DYD + 1280));
}

// Blending in the fragment program while the variant says fixed function:
// the variant moves to its program-blend twin and the variant step runs in
// the same flush.
TEST_F(GlesFlush, BlendStateMovesTheVariant)
{
    // The twins differ by 2: variants 0 and 1 use fixed-function blending, 2 and 3 blend in the
    // program. A variant already on the right side stays, as {true, 2, 2} shows, and 0x10 is left
    // alone without program blending.
    struct Case {
        bool programMode;
        uint32_t variant;
        uint32_t want;
    } cases[] = {{true, 0, 2}, {true, 1, 3}, {false, 2, 0}, {false, 3, 1}, {true, 2, 2}, {false, 0x10, 0x10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        blend.programMode = c.programMode;
        info.variant = c.variant;
        fixed.dirtyFlags = Core::GLES_DIRTY_COLOR_BLEND;
        // Cleared so that the variant step leaves a trace: a move from 0 to 2 ends with 0x100002,
        // while a variant that did not move leaves 0.
        fixed.variantFlags = 0;
        ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
        EXPECT_EQ(info.variant, c.want);
        const bool moved = c.want != c.variant;
        EXPECT_EQ(fixed.variantFlags, moved ? 0x100000U + c.want : 0U) << "variant step";
    }
}

TEST_F(GlesFlush, TessellationControlDrawsPatchesWithoutRestart)
{
    program.info.stageMask |= Core::PROGRAM_STAGE_TESS_CONTROL;
    program.info.primitiveType = 1;
    fixed.primitiveRestartEnable = 1;
    fixed.dirtyFlags = Core::GLES_DIRTY_TOPOLOGY | Core::GLES_DIRTY_PRIMITIVE_RESTART | Core::GLES_DIRTY_VARIANT;
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    const Tcm tcm = RunList(psoPayloads);
    // Patches are topology 10 and replace the fixture's topology 3 whenever a tessellation control
    // stage is present.
    EXPECT_EQ(tcm.Bits(TOPOLOGY_BIT, 4), 10U);
    // The write is checked as well as the value, because a 0 in the final state does not by itself
    // show that the list cleared restart.
    EXPECT_TRUE(Writes(PSO_BASE + 1506));
    EXPECT_EQ(tcm.Bits(PSO_BASE + 1506, 1), 0U);
    EXPECT_EQ(info.primitiveType, 1U) << "the program's primitive type";
}

TEST_F(GlesFlush, GeometryProgramsPutVertexStateInThePreBinningImage)
{
    program.info.stageMask |= Core::PROGRAM_STAGE_GEOMETRY;
    fixed.topology = 1;
    fixed.dirtyFlags = Core::GLES_DIRTY_TOPOLOGY | Core::GLES_DIRTY_VERTEX_INPUT;
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    // The image is read relative to its own start. The topology must land in exactly one of the
    // two places, so the next check makes sure the PSO list does not carry it too.
    EXPECT_EQ(DescLayout::GetBits(preBinningPso, 1507, 4), 1U);
    EXPECT_FALSE(Writes(TOPOLOGY_BIT)) << "the PSO list leaves the topology to the pre-binning image";
    EXPECT_TRUE(Writes(RSD + 10)) << "but gets the primitive class";
    EXPECT_EQ(program.vertexInputCalls, 1);
}

// A pipeline without a multisample state has sample count 0: its
// pre-binning image is encoded single-sampled, byte for byte as with one
// sample, and nothing is logged; four samples encode another mode.
TEST_F(GlesFlush, SampleCountZeroEncodesTheSingleSampledPreBinningImageSilently)
{
    program.info.stageMask |= Core::PROGRAM_STAGE_GEOMETRY;
    std::vector<uint8_t> images[3];
    const uint32_t counts[3] = {0, 1, 4};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "sample count " << counts[i]);
        // The image is cleared before each round, so bytes left from the previous sample count
        // cannot make two images look alike.
        std::fill(std::begin(preBinningPso), std::end(preBinningPso), uint8_t{0});
        info.sampleCount = counts[i];
        fixed.dirtyFlags = Core::GLES_DIRTY_TOPOLOGY | Core::GLES_DIRTY_VERTEX_INPUT;
        testing::internal::CaptureStderr();
        ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("sampleCount"), std::string::npos) << log;
        images[i].assign(std::begin(preBinningPso), std::end(preBinningPso));
    }
    EXPECT_EQ(images[0], images[1]);
    // This keeps the comparison above meaningful: if the sample count never reached the image, all
    // three would be equal and this check would fail.
    EXPECT_NE(images[2], images[1]);
}

TEST_F(GlesFlush, ComputeProgramsTouchNoList)
{
    program.info.hasCompute = true;
    program.info.stageMask = 0;
    // A marker word. A graphics flush rebuilds the list with a header in front, so finding 0x1234
    // alone afterwards shows that the list was neither cleared nor appended to.
    psoPayloads.PushBack(0x1234);
    UpdateAll(view);
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    ASSERT_EQ(psoPayloads.Size(), 1U);
    EXPECT_EQ(psoPayloads[0], 0x1234U);
    EXPECT_EQ(pso1Payloads.Size(), 0U);
    EXPECT_EQ(blend.updateCalls, 0);
    EXPECT_EQ(fixed.variantFlags, 0x100000U) << "the variant step still runs";
}

// A failing step returns its error before anything else and keeps the
// dirty bits, so the next bind repeats the work.
TEST_F(GlesFlush, FailedStepsKeepTheirDirtyBits)
{
    blend.updateResult = EC_FAILURE;
    // The rasterization bit is set alongside to show that a failing blend step keeps the whole set
    // of dirty bits, not just its own.
    fixed.dirtyFlags = Core::GLES_DIRTY_COLOR_BLEND | Core::GLES_DIRTY_RASTERIZATION;
    EXPECT_EQ(Core::FlushState(view), EC_FAILURE);
    EXPECT_EQ(fixed.dirtyFlags, Core::GLES_DIRTY_COLOR_BLEND | Core::GLES_DIRTY_RASTERIZATION);
    EXPECT_TRUE(updatedAfterBind);

    blend.updateResult = EC_SUCCESS;
    program.vertexInputResult = EC_FAILURE;
    // Assigned, not added, so the bits kept from the first failure are gone and only the
    // vertex-input step can fail here.
    fixed.dirtyFlags = Core::GLES_DIRTY_VERTEX_INPUT;
    EXPECT_EQ(Core::FlushState(view), EC_FAILURE);
    EXPECT_EQ(fixed.dirtyFlags, Core::GLES_DIRTY_VERTEX_INPUT);
    EXPECT_EQ(vertexInputPayloads.Size(), 4U) << "the group the program wrote";
}

TEST_F(GlesFlush, SeparateStagesLinkOnce)
{
    Program vertex(host);
    fixed.separateProgram = 1;
    fixed.stagePrograms[0] = &vertex;
    // Bit 0 stands for stage slot 0. With dirtyFlags at 0, this mask alone has to trigger the
    // link.
    fixed.linkStageMask = 1;
    fixed.dirtyFlags = 0;
    refuseLinkedProgram = true;
    EXPECT_EQ(Core::FlushState(view), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(programPointer, &program);

    refuseLinkedProgram = false;
    // The mask is not set again before this flush: the refused attempt has kept it, so the link is
    // simply retried.
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(programPointer, linked);
    EXPECT_EQ(fixed.stagePrograms[Core::LINKED_PROGRAM_SLOT], linked);
    EXPECT_EQ(linked->linkCalls, 1);
    EXPECT_EQ(linked->linkedFirst, &vertex);
    EXPECT_EQ(fixed.linkStageMask, 0U);
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    EXPECT_EQ(linked->linkCalls, 1) << "nothing new to link";

    // The new stage change is linked into the program that already exists. A freshly made one
    // would have linkResult success, so the expected error also shows the reuse. A failed link is
    // reported as out of host memory, whatever error the link itself returned.
    fixed.linkStageMask = 1;
    linked->linkResult = EC_FAILURE;
    EXPECT_EQ(Core::FlushState(view), EC_OUT_OF_HOST_MEMORY);
}

TEST_F(GlesFlush, VariantProgramsAreLookedUpOnTheBaseProgram)
{
    Program variant(host);
    // Only the base program knows the variant programs; this one has an empty map of its own. The
    // flush reaches the base through original, both to look up keys and to fall back.
    variant.original = &program;
    variant.info.defaultVariant = 5;
    program.variantPrograms[7] = &variant;
    fixed.dirtyFlags = 0;

    Core::UpdateProgramVariant(view, 9);
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    EXPECT_EQ(programPointer, &program) << "no program for key 9 yet";
    EXPECT_EQ(fixed.variantProgramDirty, 1) << "looked up again at every flush";

    Core::UpdateProgramVariant(view, 7);
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    EXPECT_EQ(programPointer, &variant);
    // Switching programs also adopts the new program's default variant, here 5, in place of the
    // one used before.
    EXPECT_EQ(info.variant, 5U);
    EXPECT_EQ(fixed.variantProgramDirty, 0);

    // From a variant program, a key without a program goes back to the base.
    Core::UpdateProgramVariant(view, 8);
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    EXPECT_EQ(programPointer, &program);
    EXPECT_EQ(fixed.variantProgramDirty, 1);
}

TEST_F(GlesFlush, PayloadsCarryTheProgramPsoWordsOncePerVariantChange)
{
    // One distinct word per list makes both the order and the number of appearances visible in the
    // output.
    program.payloads.PushBack(0xA1);
    program.psoPayloads.PushBack(0xB1);
    program.variantPsoPayloads.PushBack(0xC1);
    // The variant bit alone makes the flush rebuild the vertex input and mark both sets of PSO
    // words as pending; the payload flush below consumes those marks.
    fixed.dirtyFlags = Core::GLES_DIRTY_VARIANT;
    ASSERT_EQ(Core::FlushState(view), EC_SUCCESS);
    EXPECT_EQ(fixed.programPsoPending, 1);
    EXPECT_EQ(fixed.variantPsoPending, 1);

    Utils::Vector<unsigned int> out(host);
    Core::CommandPayloads payloads(out);
    ListEncoder encoder(&payloads);
    Core::FlushPayloads(view, encoder);
    // The program's words, the vertex input the variant change rebuilt,
    // then the program's and the variant's PSO words.
    const std::vector<uint32_t> vertexInput(vertexInputPayloads.Data(),
                                            vertexInputPayloads.Data() + vertexInputPayloads.Size());
    // Without this check, an empty vertex-input list would let the order comparison pass while
    // showing nothing about where that list goes.
    ASSERT_EQ(vertexInput.size(), 4U);
    std::vector<uint32_t> want{0xA1};
    want.insert(want.end(), vertexInput.begin(), vertexInput.end());
    want.push_back(0xB1);
    want.push_back(0xC1);
    EXPECT_EQ(std::vector<uint32_t>(out.Data(), out.Data() + out.Size()), want);
    EXPECT_EQ(fixed.programPsoPending, 0);
    EXPECT_EQ(fixed.variantPsoPending, 0);
    // On the second run nothing is pending, so the PSO words 0xB1 and 0xC1 drop out, while the
    // program's words and the vertex input are emitted each time.
    out.Clear();
    Core::FlushPayloads(view, encoder);
    want = {0xA1};
    want.insert(want.end(), vertexInput.begin(), vertexInput.end());
    EXPECT_EQ(std::vector<uint32_t>(out.Data(), out.Data() + out.Size()), want);
}

TEST(EndPipelineOptimizeTest, EarlyEndWithoutDepthOrStencilWrites)
{
    Core::PipelineInfo info;
    info.earlyZEndPipe = 1;
    EXPECT_TRUE(Core::EndPipelineOptimize(info));
    info.depthWriteEffective = 1;
    EXPECT_FALSE(Core::EndPipelineOptimize(info));
    // Depth writes are switched off again so that the stencil test is the only thing left to
    // prevent the early end; each condition must be enough alone.
    info.depthWriteEffective = 0;
    info.stencilTestEffective = 1;
    EXPECT_FALSE(Core::EndPipelineOptimize(info));
}

}  // namespace GlesStateFlushTest
