// The shader loader over chunk trees built in memory: which stages it
// makes, in which order, where each stage's state words go, what it logs,
// and what it leaves behind when a stage fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/shader/compile/shader_loader.h"
#include "umd/vulkan/shader/tests/cs3_binary.h"

namespace {

// A program's chunk tree: one stage chunk per kind asked for, each with a
// plain executable of `registers` registers.
class TreeBuilder {
public:
    explicit TreeBuilder(uint32_t registers = 5)
    {
        for (auto& ebin : m_ebins) {
            ebin.variant = CMPBE_FSHA_VARIANT_PLAIN;
            ebin.register_count = registers;
        }
        for (uint32_t kind = 0; kind < 5; ++kind) {
            Common(kind).ebin_count = 1;
            Common(kind).ebins = &m_ebins[kind];
        }
        // The geometry record's binning, rendering and cspc programs share
        // the geometry program's executable.
        for (uint32_t part = 1; part < CMPBE_GEOMETRY_PART_COUNT; ++part) {
            auto& common = *reinterpret_cast<cmpbe_chunk_CMMN*>(m_geometry.parts[part]);
            common.ebin_count = 1;
            common.ebins = &m_ebins[3];
        }
        m_vertex.common = &m_vertexCommon;
        // A control stage always has output vertices; the evaluation
        // stage's executable is keyed as the one that runs on its own.
        m_tessControl.program_word = 3;
        m_ebins[2].variant = Core::TES_EBIN_ALONE;
    }

    // Root with the stages of `mask` (bit i: shader kind i).
    const cmpbe_chunk_DBS2* Root(uint32_t mask)
    {
        m_root = {};
        m_root.vertex = (mask & 1) != 0 ? &m_vertex : nullptr;
        m_root.tess_control = (mask & 2) != 0 ? &m_tessControl : nullptr;
        m_root.tess_eval = (mask & 4) != 0 ? &m_tessEval : nullptr;
        m_root.geometry = (mask & 8) != 0 ? &m_geometry : nullptr;
        m_root.fragment = (mask & 16) != 0 ? &m_fragment : nullptr;
        return &m_root;
    }

    // The stage of `kind` has no plain executable: its Init fails.
    void Break(uint32_t kind) { Common(kind).ebin_count = 0; }

    cmpbe_chunk_CMMN& Common(uint32_t kind)
    {
        switch (kind) {
        case 0:
            return m_vertexCommon;
        case 1:
            return m_tessControl.common;
        case 2:
            return m_tessEval.common;
        case 3:
            return *reinterpret_cast<cmpbe_chunk_CMMN*>(m_geometry.parts[0]);
        default:
            return m_fragment.common;
        }
    }

private:
    cmpbe_chunk_EBIN m_ebins[5] = {};
    cmpbe_chunk_CMMN m_vertexCommon = {};
    cmpbe_chunk_CVER m_vertex = {};
    cmpbe_chunk_TCS m_tessControl = {};
    cmpbe_chunk_CTSE m_tessEval = {};
    cmpbe_chunk_GEOM m_geometry = {};
    cmpbe_chunk_CFRA m_fragment = {};
    cmpbe_chunk_DBS2 m_root = {};
};

// Type-2 binaries of the slots of `mask`, all over one tree.
void Binaries(const cmpbe_chunk_DBS2* root, uint32_t mask, Core::ShaderBinary (&out)[Core::SHADER_KIND_COUNT])
{
    for (uint32_t kind = 0; kind < Core::SHADER_KIND_COUNT; ++kind) {
        out[kind] = {};
        if ((mask & (1U << kind)) != 0) {
            out[kind].size = 1;
            out[kind].data = root;
            out[kind].type = Core::SHADER_BINARY_ROOT;
        }
    }
}

// What one load needs around the loader.
struct LoadFixture {
    LoadFixture() : words(host.Allocator()), psoWords(host.Allocator()), preWords(host.Allocator()) {}
    ~LoadFixture()
    {
        std::apply([this](auto*... stage) { (host.Allocator().DeleteObject(stage), ...); }, stages);
    }

    ErrorCode Load(const Core::ShaderBinary (&binaries)[Core::SHADER_KIND_COUNT], bool geometry = false)
    {
        extra.hasGeometryShader = geometry;
        // A geometry stage is given the CS3 program a device would give.
        static const Cs3Binary cs3;
        extra.geometryCs3 = cs3.Data();
        extra.geometryCs3Bytes = cs3.Size();
        allocator = host.Allocator();
        info.allocator = &allocator;
        info.programEncoder = &programEncoder;
        info.pipelineMemory = &memory;
        info.psoPayloads = &psoWords;
        info.prePsoPayloads = &preWords;
        info.extraInfo = &extra;
        return Core::ShaderLoader::LoadGraphicShaders(stages, binaries, info);
    }

    TestSupport::HostAllocator host;
    Core::HostMemAllocator allocator;
    Utils::Vector<unsigned int> words;
    Core::CommandPayloads programList{words};
    Core::StageEncoder programEncoder{&programList};
    Utils::Vector<uint32_t> psoWords;
    Utils::Vector<uint32_t> preWords;
    Core::PipelineMemoryAllocator memory{Core::HostMemAllocator(), nullptr};
    Core::ShaderExtraInfo extra;
    Core::LoadGraphicShaderInfo info;
    Core::GraphicShaders stages{};
};

uint32_t Present(const Core::GraphicShaders& stages)
{
    uint32_t mask = 0;
    uint32_t kind = 0;
    std::apply([&](auto*... stage) { ((mask |= stage != nullptr ? 1U << kind : 0U, ++kind), ...); }, stages);
    return mask;
}

struct LoadCase {
    const char* name;
    uint32_t binaries;  // slots with a binary
    int broken;         // the stage whose Init fails, -1 none
    ErrorCode result;
    uint32_t made;      // slots holding a stage afterwards
    const char* log;    // what the log says, "" nothing
};

const LoadCase kLoadCases[] = {
    {"VertexAndFragment", 0x11, -1, EC_SUCCESS, 0x11, ""},
    {"NoFragment", 0x01, -1, EC_SUCCESS, 0x01, "VUKLAN: load shader 4 is nullptr.\n"},
    {"NoVertex", 0x10, -1, EC_SUCCESS, 0x10, "VUKLAN: load shader 0 is nullptr.\n"},
    {"TessellationControlFails", 0x17, 1, EC_FAILURE, 0x03, ""},
    {"FragmentFails", 0x11, 4, EC_FAILURE, 0x11, ""},
    {"AllFive", 0x1F, -1, EC_SUCCESS, 0x1F, ""},
};

class ShaderLoaderCases : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ShaderLoaderCases, MakesTheStagesInKindOrderAndStopsAtTheFirstFailure)
{
    const LoadCase& c = GetParam();
    TreeBuilder tree;
    if (c.broken >= 0) {
        tree.Break(static_cast<uint32_t>(c.broken));
    }
    Core::ShaderBinary binaries[Core::SHADER_KIND_COUNT];
    Binaries(tree.Root(0x1F), c.binaries, binaries);
    LoadFixture f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.Load(binaries, (c.binaries & 8) != 0), c.result);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Present(f.stages), c.made);
    if (*c.log == '\0') {
        EXPECT_EQ(log.find("load shader"), std::string::npos) << log;
    } else {
        // Logged once.
        const size_t at = log.find(c.log);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(c.log, at + 1), std::string::npos) << log;
    }
    // A loaded stage read its plain executable.
    if (std::get<0>(f.stages) != nullptr && c.result == EC_SUCCESS) {
        EXPECT_EQ(std::get<0>(f.stages)->GetEbinInfo(0).registerCount, 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(Loads, ShaderLoaderCases, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(ShaderLoader, AVertexStageThatCannotBeAllocatedLeavesEverySlotEmpty)
{
    TreeBuilder tree;
    Core::ShaderBinary binaries[Core::SHADER_KIND_COUNT];
    Binaries(tree.Root(0x11), 0x11, binaries);
    LoadFixture f;
    f.host.FailOnly(1);
    EXPECT_EQ(f.Load(binaries), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(Present(f.stages), 0u);
}

TEST(ShaderLoader, AnUnreadableBinaryFailsItsStageWithThree)
{
    const uint8_t garbage[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Core::ShaderBinary binaries[Core::SHADER_KIND_COUNT] = {};
    binaries[0] = {sizeof(garbage), garbage, 1, {}};
    LoadFixture f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.Load(binaries), EC_FAILURE);
    (void)testing::internal::GetCapturedStderr();
    // The stage was made before its binary was read: the program frees it.
    EXPECT_EQ(Present(f.stages), 0x01u);
}

// A stage that writes one state word naming its kind, and can be told to
// call itself separate.
class MarkingStage : public Core::Shader {
public:
    using Shader::Shader;
    template <typename Encoder, typename Memory, typename Extra>
    ErrorCode Init(const cmpbe_chunk_DBS2&, Encoder&, Encoder& state, Memory&, Extra& extra)
    {
        seen = extra.outputs;
        state.SetDesc(20992U, 32U, 0xA0U + static_cast<unsigned>(GetKind()));
        return EC_SUCCESS;
    }
    const Core::VariableVector* seen = nullptr;
};

template <Core::ShaderKind K>
class Marking : public MarkingStage {
public:
    static constexpr Core::ShaderKind KIND = K;
    Marking(const Core::HostMemAllocator& allocator, Core::ApiMode mode) : MarkingStage(K, allocator, mode)
    {
        m_seperate = K == Core::SHADER_KIND_TESS_CONTROL;
    }
};

using MarkingStages = std::tuple<Marking<Core::SHADER_KIND_VERTEX>*, Marking<Core::SHADER_KIND_TESS_CONTROL>*,
                                 Marking<Core::SHADER_KIND_TESS_EVALUATION>*, Marking<Core::SHADER_KIND_GEOMETRY>*,
                                 Marking<Core::SHADER_KIND_FRAGMENT>*>;

// The state words' kind markers, in the order they were written.
std::vector<uint32_t> Markers(const Utils::Vector<uint32_t>& words)
{
    std::vector<uint32_t> found;
    for (uint64_t i = 0; i < words.Size(); ++i) {
        if ((words[i] & 0xFFFFFFF0U) == 0xA0U) {
            found.push_back(words[i] - 0xA0U);
        }
    }
    return found;
}

TEST(ShaderLoader, StagesBeforeAGeometryStageWriteThePreBinningWords)
{
    TreeBuilder tree;
    Core::ShaderBinary binaries[Core::SHADER_KIND_COUNT];
    for (const bool geometry : {true, false}) {
        SCOPED_TRACE(geometry);
        const uint32_t mask = geometry ? 0x1Fu : 0x17u;
        Binaries(tree.Root(mask), mask, binaries);
        LoadFixture f;
        MarkingStages stages{};
        f.extra.hasGeometryShader = geometry;
        Core::HostMemAllocator allocator = f.host.Allocator();
        f.info = {&allocator, &f.programEncoder, &f.memory, &f.psoWords, &f.preWords, &f.extra,
                  Core::ApiMode::VULKAN, nullptr};
        ASSERT_EQ(Core::ShaderLoader::LoadGraphicShaders(stages, binaries, f.info), EC_SUCCESS);
        if (geometry) {
            EXPECT_EQ(Markers(f.preWords), (std::vector<uint32_t>{0, 1, 2}));
            EXPECT_EQ(Markers(f.psoWords), (std::vector<uint32_t>{3, 4}));
        } else {
            EXPECT_TRUE(f.preWords.Size() == 0);
            EXPECT_EQ(Markers(f.psoWords), (std::vector<uint32_t>{0, 1, 2, 4}));
        }
        // Each stage sees the outputs of the last stage before it that is
        // not separate: the separate control stage publishes nothing.
        EXPECT_EQ(std::get<0>(stages)->seen, nullptr);
        EXPECT_EQ(std::get<1>(stages)->seen, &std::get<0>(stages)->GetOutputVariables());
        EXPECT_EQ(std::get<2>(stages)->seen, &std::get<0>(stages)->GetOutputVariables());
        EXPECT_EQ(std::get<4>(stages)->seen, geometry ? &std::get<3>(stages)->GetOutputVariables()
                                                      : &std::get<2>(stages)->GetOutputVariables());
        std::apply([&](auto*... stage) { (allocator.DeleteObject(stage), ...); }, stages);
    }
}

TEST(ShaderLoader, ARootBinaryIsUsedAsItIsAndRecordedInTheLinkResult)
{
    TreeBuilder tree;
    const cmpbe_chunk_DBS2* root = tree.Root(0x11);
    Core::ShaderBinary binaries[Core::SHADER_KIND_COUNT];
    Binaries(root, 0x11, binaries);
    Core::SimpleAllocator arena{Core::HostMemAllocator()};
    Core::LinkResult link;
    link.allocator = &arena;
    LoadFixture f;
    f.info.linkResult = &link;
    ASSERT_EQ(f.Load(binaries), EC_SUCCESS);
    EXPECT_EQ(link.roots[Core::SHADER_KIND_VERTEX], root);
    EXPECT_EQ(link.roots[Core::SHADER_KIND_FRAGMENT], root);
    EXPECT_EQ(link.roots[Core::SHADER_KIND_TESS_CONTROL], nullptr);
}

// Stages answering fixed keys, for the program's key.
struct KeyedStage {
    uint32_t key;
    uint32_t GetVariant(const int&) const { return key; }
};

TEST(VariantCollector, OrsTheKeysOfThePresentStages)
{
    KeyedStage vertex{0x4};
    KeyedStage fragment{0x3};
    const std::tuple<KeyedStage*, KeyedStage*, KeyedStage*, KeyedStage*, KeyedStage*> stages{
        &vertex, nullptr, nullptr, nullptr, &fragment};
    EXPECT_EQ(Core::VariantCollector::GetVariant(stages, 0), 0x7u);
    const std::tuple<KeyedStage*, KeyedStage*> none{nullptr, nullptr};
    EXPECT_EQ(Core::VariantCollector::GetVariant(none, 0), 0u);
}

}  // namespace
