// A local group as an application records it: a two-subpass render pass in
// which the second subpass reads the first one's colour through an input
// attachment, with the validation layer watching.  On the device the two
// subpasses are one superbin: one rendering job starts a ring of both
// frame buffers and each member's tiling job runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/fbd.h"
#include "umd/desc/jdh.h"

namespace {

constexpr uint32_t kExtent = 128;
constexpr uint64_t kWaitNs = 20ull * 1000 * 1000 * 1000;

const uint8_t* Bytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(address);
}

// The frame buffer a ring link names, in the window of the one holding it.
uint64_t LinkTarget(uint64_t holder, uint64_t link)
{
    const uint64_t low = DescLayout::GetBits(&link, DescLayout::FbdPointer::AddressBits::offset,
                                             DescLayout::FbdPointer::AddressBits::width)
                         << DescLayout::FbdPointer::ADDRESS_SHIFT;
    return Kmd::InWindowOf(holder, low);
}

class LocalGroupLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        m_validation = true;
        PassDevice::SetUp();
    }

    // Subpass 0 writes attachment 0; subpass 1 reads it as an input and
    // writes attachment 1.
    void MakeChainPass() { MakeInputChainPass({kExtent, kExtent}, m_renderPass, m_framebuffer); }

    VkRenderPass m_renderPass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
};

TEST_F(LocalGroupLoaderTest, AnInputAttachmentChainRendersAsOneRingOfFrameBuffers)
{
    ASSERT_NO_FATAL_FAILURE(MakeChainPass());
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    VkClearValue clears[2] = {};
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_renderPass,
                                      m_framebuffer, {{0, 0}, {kExtent, kExtent}}, 2, clears};
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdNextSubpass)(cb, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs);
    std::vector<KmdModelJob> tilers;
    std::vector<KmdModelJob> renders;
    for (const KmdModelJob& job : jobs) {
        if (job.type == GPU_JDH_JOB_TYPE_TILING) {
            tilers.push_back(job);
        } else if (job.type == GPU_JDH_JOB_TYPE_RENDER) {
            renders.push_back(job);
        }
    }
    // Each member bins into its own heap; one rendering job runs the group.
    ASSERT_EQ(tilers.size(), 2u);
    EXPECT_NE(tilers[0].value, 0u);
    EXPECT_NE(tilers[1].value, 0u);
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0].channel, 0u);

    // The rendering job starts at the head's frame buffer, which links to
    // the tail's, which links back.
    const uint64_t head = renders[0].value;
    const uint64_t tail = LinkTarget(head, DescLayout::Load<DescLayout::Fbd::NextFbdPointer>(Bytes(head)));
    ASSERT_NE(tail, head);
    EXPECT_EQ(LinkTarget(tail, DescLayout::Load<DescLayout::Fbd::NextFbdPointer>(Bytes(tail))), head);
    for (const uint64_t fbd : {head, tail}) {
        SCOPED_TRACE(fbd == head ? "head" : "tail");
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::LdAttachmentEnable>(Bytes(fbd)), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::SubPassNumber>(Bytes(fbd)), 1u) << "two members, minus one";
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::AttachmentSize>(Bytes(fbd)), 2u) << "two tile slots";
    }
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::InputAttachmentMap>(Bytes(head)), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::InputAttachmentMap>(Bytes(tail)), 0xE00000000ull)
        << "the tail reads slot 0 from the tile";
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

}  // namespace
