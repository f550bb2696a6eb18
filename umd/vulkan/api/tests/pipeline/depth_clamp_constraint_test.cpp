// Depth clamp under z-scale bypass: a viewport whose depth range collapses
// points the draw-call descriptor at a clamping copy of the variant's PSO,
// and a ranged viewport points it back; pipelines that clamp already, and
// static viewports, append nothing.  The interpolation-location rule is
// checked with the pipeline tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/pso.h"

namespace {

// Bit position of the PSO pointer field, used as the key when the recorded descriptor writes are
// searched for the last one that touched it.
constexpr uint32_t kPsoPtrBit = 1536 + DescLayout::Dcd::PsoPtr::offset;
// ClampOf passes this base to GpuPsoGetDsdOffset and subtracts it again, so only the distance
// between the two records remains.
constexpr unsigned kPsoBaseBit = 20992;
constexpr uint32_t kDynamicViewport = 1;

class DepthClampConstraintTest : public RecordingTest {
protected:
    Core::Pipeline& MakePipeline(uint32_t dynamicMask, bool clamp)
    {
        m_programs.push_back(StandInGraphicsProgram());
        m_pipelines.push_back(std::make_unique<Core::Pipeline>(m_host));
        Core::Pipeline& pipeline = *m_pipelines.back();
        pipeline.SetProgram(m_programs.back().get());
        pipeline.GetInfo().dynamicStateMask = dynamicMask;
        pipeline.GetInfo().depthClampEnabled = clamp ? 1 : 0;
        GiveStateImage(*m_programs.back(), pipeline);
        return pipeline;
    }
    // Records one vkCmdSetViewport and returns the value it wrote to the PSO pointer. An empty
    // result means that the command left the pointer alone, which differs from writing the same
    // value again.
    std::optional<uint64_t> PsoPointerBy(const VkViewport& viewport)
    {
        const std::vector<DescWrite> writes =
            DescWrites(RecordedBy([&] { vkCmdSetViewport(m_cb, 0, 1, &viewport); }));
        const std::optional<DescWrite> w = LastWrite(writes, kPsoPtrBit);
        if (!w.has_value()) {
            return std::nullopt;
        }
        return w->value;
    }
    // A write carries only the low 32 bits of the address, so the upper half is borrowed from a
    // known PSO. With low 0x2000 and like 0x100001000 the result is 0x100002000. This holds only
    // while both lie in the same 4 GiB range.
    static uint64_t Full(uint64_t low, uint64_t like) { return (like & ~0xFFFFFFFFULL) | low; }
    // Reads the clamp bit from the depth-stencil record inside a PSO. The offset function works in
    // bits, hence the division by eight before the pointer is moved.
    static uint32_t ClampOf(uint64_t pso)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(pso) + (GpuPsoGetDsdOffset(kPsoBaseBit) - kPsoBaseBit) / 8;
        return static_cast<uint32_t>(DescLayout::Load<DescLayout::Dsd::DepthClampEnable>(bytes));
    }

    // Pipelines hold raw pointers to these programs. Members are destroyed in reverse order of
    // declaration, so the pipelines below go first.
    std::vector<std::unique_ptr<Core::Program>> m_programs;
    std::vector<std::unique_ptr<Core::Pipeline>> m_pipelines;
};

// The last two values are the minimum and maximum depth; equal values are what makes the range
// collapse.
const VkViewport kFlat = {0.0f, 0.0f, 64.0f, 32.0f, 0.5f, 0.5f};
const VkViewport kRanged = {0.0f, 0.0f, 64.0f, 32.0f, 0.0f, 1.0f};

// Walks one command buffer through flat, flat and ranged viewports. Each step depends on the state
// the one before it left, so the order matters.
TEST_F(DepthClampConstraintTest, AFlatViewportUsesAClampingCopyUntilARangedOne)
{
    Core::Pipeline& pipeline = MakePipeline(kDynamicViewport, false);
    const uint64_t own = m_programs.back()->variants[0].psoAddress;
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline));

    const std::optional<uint64_t> copy = PsoPointerBy(kFlat);
    ASSERT_TRUE(copy.has_value());
    const uint64_t copyAddress = Full(*copy, own);
    EXPECT_NE(copyAddress, own);
    EXPECT_EQ(ClampOf(copyAddress), 1u);
    EXPECT_EQ(ClampOf(own), 0u) << "the variant's own PSO is left as it was";
    // Still flat: nothing more to do.
    EXPECT_FALSE(PsoPointerBy(kFlat).has_value());
    // A depth range again: back to the variant's own PSO.
    const std::optional<uint64_t> back = PsoPointerBy(kRanged);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, own & 0xFFFFFFFFULL);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The two cases share one command buffer, so the second bind replaces the first case's pipeline.
// That pipeline is still alive in m_pipelines.
TEST_F(DepthClampConstraintTest, PipelinesThatClampOrHaveAStaticViewportAppendNothing)
{
    const struct {
        const char* name;
        uint32_t dynamicMask;
        bool clamp;
    } cases[] = {
        {"a pipeline that clamps", kDynamicViewport, true},
        {"a static viewport", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Pipeline& pipeline = MakePipeline(c.dynamicMask, c.clamp);
        // Marks the pipeline's own depth range as collapsed, so that a clamping copy would be
        // tempting in both cases and its absence means something.
        pipeline.GetInfo().depthRangeCollapsed = 1;
        const std::vector<DescWrite> bind = DescWrites(
            RecordedBy([&] { vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline)); }));
        const uint64_t own = m_programs.back()->variants[0].psoAddress;
        // The bind points at the variant's own PSO and patches nothing.
        const std::optional<DescWrite> w = LastWrite(bind, kPsoPtrBit);
        EXPECT_TRUE(!w.has_value() || w->value == (own & 0xFFFFFFFFULL));
        if (c.clamp) {
            EXPECT_FALSE(PsoPointerBy(kFlat).has_value());
        } else {
            // Shows that the bind did turn the bypass on, so the missing patch is not just the
            // result of a flag that never arrived.
            EXPECT_TRUE(Impl().GetConstraint().IsZScaleBypass()) << "the pipeline's own flag";
        }
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

}  // namespace
