// What the driver logs for the programs it makes itself, through the
// system loader on the emulated device: a transfer or clear program leaves
// its vertex slot empty by design and says nothing of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "umd/utils/testsupport/log_lines.h"

namespace {

const char* const kNoVertex = "VUKLAN: load shader 0 is nullptr.";

class InternalProgramLogLoaderTest : public PassDevice {
protected:
    static constexpr uint32_t kExtent = 32;
};

// A clear and a copy into an image run the driver's own programs, which
// have no vertex stage: no line of it.
TEST_F(InternalProgramLogLoaderTest, TransferProgramsSayNothingOfTheirEmptyVertexSlot)
{
    const VkImage image = TransferImage(VK_FORMAT_R8G8B8A8_UNORM, {kExtent, kExtent},
                                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkBuffer buffer = HostBuffer(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, std::vector<uint32_t>(kExtent * kExtent, 0));
    ASSERT_FALSE(HasFailure());

    TestSupport::LogLines log;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    const VkClearColorValue colour{{0.25f, 0.5f, 0.75f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    KREL_LOADER_FN(vkCmdClearColorImage)(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {kExtent, kExtent, 1}};
    KREL_LOADER_FN(vkCmdCopyBufferToImage)(cb, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);
    EXPECT_EQ(log.Count("CORE", "WARNING", kNoVertex), 0) << log.Text();
    // Valid usage: nothing above INFO at all.
    EXPECT_EQ(log.Text().find("[WARNING]"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
}

}  // namespace
