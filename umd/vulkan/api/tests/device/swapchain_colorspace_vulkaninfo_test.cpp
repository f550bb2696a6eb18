// vulkaninfo, a real client of the system's loader, lists the instance
// extensions the driver offers, VK_EXT_swapchain_colorspace among them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "umd/vulkan/api/tests/vulkaninfo_run.h"

namespace {

TEST(SwapchainColorspaceVulkaninfo, TheSummaryListsTheExtension)
{
    std::string out;
    int status = 0;
    if (!TestSupport::RunVulkaninfo("--summary", out, status)) {
        GTEST_SKIP() << "vulkaninfo is not installed";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const size_t instance = out.find("Instance Extensions:");
    ASSERT_NE(instance, std::string::npos) << out;
    const size_t row = out.find("VK_EXT_swapchain_colorspace", instance);
    ASSERT_NE(row, std::string::npos) << out;
    EXPECT_NE(out.find(": extension revision 4", row), std::string::npos) << out.substr(row, 120);
}

}  // namespace
