// The pipeline state record's values at construction.  The record is built
// over heap memory that held something else, so each case starts from
// memory filled with a pattern: a field the constructor forgets keeps the
// pattern and fails here instead of reaching GPU uniforms.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "umd/utils/core/bits.h"
#include "umd/vulkan/pipeline/pipeline_info.h"

namespace PipelineInfoTest {

constexpr unsigned char GARBAGE = 0xA5;

class PipelineInfoRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(m_storage, GARBAGE, sizeof(m_storage));
        m_info = new (m_storage) Core::PipelineInfo;
    }
    void TearDown() override { m_info->~PipelineInfo(); }

    alignas(Core::PipelineInfo) unsigned char m_storage[sizeof(Core::PipelineInfo)];
    Core::PipelineInfo* m_info = nullptr;
};

struct Span {
    const char* what;
    const void* data;
    size_t size;
};

bool AllZero(const Span& s)
{
    const auto* bytes = static_cast<const unsigned char*>(s.data);
    for (size_t i = 0; i < s.size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

#define KREL_SPAN(field) Span{#field, &info.field, sizeof(info.field)}

TEST_F(PipelineInfoRecord, FieldsTheGpuReadsStartAtZero)
{
    const Core::PipelineInfo& info = *m_info;
    // The four the record used to leave to chance first, then the rest the
    // bind path and the translators read before anyone writes them.
    const Span zero[] = {
        KREL_SPAN(staticViewport),    KREL_SPAN(staticScissor),         KREL_SPAN(variant),
        KREL_SPAN(tessUniformValues), KREL_SPAN(primitiveType),         KREL_SPAN(sampleMask),
        KREL_SPAN(depthBiasConstantFactor), KREL_SPAN(descriptorDirtyMask), KREL_SPAN(dynamicStateMask),
        KREL_SPAN(cullMode),          KREL_SPAN(frontFace),             KREL_SPAN(iaTopology),
        KREL_SPAN(dsState.depthTestEnable), KREL_SPAN(dsState.depthCompareOp), KREL_SPAN(dsState.stencilOps),
        KREL_SPAN(rasterizerDiscard), KREL_SPAN(iaPrimitiveRestart),    KREL_SPAN(bindingStride),
        KREL_SPAN(dynState.primitiveType), KREL_SPAN(dynState.lineWidth), KREL_SPAN(dynState.stageMask),
        KREL_SPAN(attributeBinding),  KREL_SPAN(blendConstants),        KREL_SPAN(combinerOps),
        KREL_SPAN(stateBundle),       KREL_SPAN(topology),
        KREL_SPAN(preJudged.zsOpMode), KREL_SPAN(preJudged.colorWriteAttachmentMask), KREL_SPAN(preJudged.bytes),
        KREL_SPAN(subpass.colorAttachmentCount), KREL_SPAN(subpass.colorFormats), KREL_SPAN(subpass.depthStencilFormat),
        KREL_SPAN(gsEmulationFlag),   KREL_SPAN(glesBindFlag),          KREL_SPAN(depthWriteEffective),
        KREL_SPAN(earlyZEndPipe),     KREL_SPAN(primitiveRestartUsed),  KREL_SPAN(vertexInputBindingCount),
        // The flags and small fields the translators and binding test for
        // non-zero: garbage in any of them turns a feature on.
        KREL_SPAN(depthRangeCollapsed), KREL_SPAN(renderingDisabled),   KREL_SPAN(depthClampEnabled),
        KREL_SPAN(sampleLocationsEnabled), KREL_SPAN(dsState.depthWriteEnable),
        KREL_SPAN(dsState.depthBoundsTestEnable), KREL_SPAN(dsState.stencilTestEnable),
        KREL_SPAN(dynState.pointSizeWritten), KREL_SPAN(dynState.hasDepth), KREL_SPAN(dynState.hasStencil),
        KREL_SPAN(dynState.binningNoPosition), KREL_SPAN(dynState.polygonMode), KREL_SPAN(dynState.sampleMask),
        KREL_SPAN(sampleShadingForced), KREL_SPAN(shadingRateAttachment), KREL_SPAN(shadingRateNonTrivial),
        KREL_SPAN(preJudged.preCoverageNeeded), KREL_SPAN(ldStOp.valid),
        KREL_SPAN(alphaToCoverage),   KREL_SPAN(stencilTestEffective),
        KREL_SPAN(subpass.hasDepth),  KREL_SPAN(subpass.hasStencil),     KREL_SPAN(subpass.shadingRateInfo),
        KREL_SPAN(subpass.viewMask),  KREL_SPAN(subpass.attachmentMap),  KREL_SPAN(subpass.outputAttachmentIndices),
        KREL_SPAN(subpass.sampleCount), KREL_SPAN(subpass.hasStoreOpForColor), KREL_SPAN(subpass.hasStoreOpForDepth),
    };
    for (const Span& s : zero) {
        EXPECT_TRUE(AllZero(s)) << s.what;
    }
}

TEST_F(PipelineInfoRecord, FieldsWithOwnDefaults)
{
    const Core::PipelineInfo& info = *m_info;
    struct Case {
        const char* what;
        uint64_t got;
        uint64_t want;
    } cases[] = {
        {"lineWidth 1.0", F32ToU32(info.lineWidth), F32ToU32(1.0f)},
        {"sampleCount", info.sampleCount, 1},
        {"fragment width", info.fragmentSize.width, 1},
        {"fragment height", info.fragmentSize.height, 1},
        {"coarse-Z compare", info.preJudged.czDepthCompareOp, 3},
        // A pipeline the load/store analysis never saw may write and read
        // every attachment.
        {"ldStOp write-back mask", info.ldStOp.writeBackMask, 0xFFFFFFFFu},
        {"ldStOp depth-stencil read-back", info.ldStOp.depthStencilReadBack, 1},
        {"patchControlPoints", info.patchControlPoints, 1},
        {"programInfoWord", info.programInfoWord, 1},
        {"construction word 0", info.constructionWords[0], 1},
        {"construction word 1", info.constructionWords[1], 1},
        {"construction word 2", info.constructionWords[2], 0x6000},
        {"construction word 3", info.constructionWords[3], 0x6000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
}

// Pipelines are copied whole (cache and internal-pipeline paths): the copy
// carries the count the vertex stage set and the defaults.
TEST_F(PipelineInfoRecord, VertexBindingCountAccessorsAndBuildRecordDefaults)
{
    m_info->SetVertexInputBindingNum(5);
    EXPECT_EQ(m_info->GetVertexInputBindingNum(), 5u);
    Core::PipelineInfo copy = *m_info;
    EXPECT_EQ(copy.GetVertexInputBindingNum(), 5u);
    EXPECT_EQ(copy.sampleCount, 1u);

    const Core::PsoBuildCfgInfo cfg;
    EXPECT_EQ(cfg.apiMode, Core::ApiMode::VULKAN);
    EXPECT_EQ(cfg.psoEncoder, nullptr);
    EXPECT_EQ(cfg.pipelineInfo, nullptr);
    EXPECT_EQ(cfg.variant, 0u);
    EXPECT_EQ(cfg.cullMode, 0u);
    EXPECT_TRUE(Core::ProgramHasGeometryStage(Core::PROGRAM_STAGE_GEOMETRY | Core::PROGRAM_STAGE_VERTEX));
    EXPECT_FALSE(Core::ProgramHasGeometryStage(Core::PROGRAM_STAGE_TESS_CONTROL | Core::PROGRAM_STAGE_FRAGMENT));
}

#undef KREL_SPAN

}  // namespace PipelineInfoTest
