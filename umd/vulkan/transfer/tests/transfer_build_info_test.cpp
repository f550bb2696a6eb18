// The records of one transfer draw and the synchronisation around a
// command's regions.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "umd/vulkan/transfer/transfer_build_info.h"

namespace TransferBuildInfoTest {

TEST(TransferBuildInfo, ConstructLeavesZeroEverywhereTheConstructorDoesNotSet)
{
    alignas(Core::TransferBuildInfo) unsigned char storage[sizeof(Core::TransferBuildInfo)];
    memset(storage, 0xA5, sizeof(storage));
    auto& info = *reinterpret_cast<Core::TransferBuildInfo*>(storage);
    Core::TransferBuildInfo::Construct(info);

    // Only the constructor's fields are set; every other byte, padding
    // and the union included, is zero.
    unsigned char expected[sizeof(Core::TransferBuildInfo)] = {};
    const Core::TransferBuildInfo values;
    memcpy(expected + offsetof(Core::TransferBuildInfo, multiLayer), &values.multiLayer, sizeof(values.multiLayer));
    memcpy(expected + offsetof(Core::TransferBuildInfo, sampleCount), &values.sampleCount, sizeof(values.sampleCount));
    expected[offsetof(Core::TransferBuildInfo, nearestFilter)] = 1;
    EXPECT_EQ(memcmp(storage, expected, sizeof(storage)), 0);
    EXPECT_EQ(info.multiLayer.layerCount, 0u);
    EXPECT_EQ(info.multiLayer.layerIndex, -1);
    EXPECT_EQ(info.kind, Core::TRANSFER_KIND_NONE);
    EXPECT_EQ(info.yuvSampler, nullptr);
    EXPECT_EQ(info.imageInfo.renderTargetMask, 0u);
}

TEST(BuildRegions, SyncsAroundTheRegionsSkipsInvalidOnesAndStopsAtAFailure)
{
    struct Case {
        const char* name;
        std::vector<int> regions;  // < 0 invalid, 0 succeeds, > 0 fails with that code
        ErrorCode result;
        const char* trace;
    } cases[] = {
        {"two regions", {0, 0}, EC_SUCCESS, "sync 8>2;region;region;sync 2>8;"},
        {"all invalid: the two syncs and nothing between", {-1, -1}, EC_SUCCESS, "sync 8>2;sync 2>8;"},
        {"no regions", {}, EC_SUCCESS, "sync 8>2;sync 2>8;"},
        {"the second fails: no closing sync, the first stays", {0, 1, 0}, EC_OUT_OF_DEVICE_MEMORY,
         "sync 8>2;region;region;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string trace;
        const ErrorCode result = Core::BuildRegions(
            Core::TRANSFER_SYNC_RENDERING, static_cast<uint32_t>(c.regions.size()), c.regions.data(),
            [&trace](uint32_t src, uint32_t dst) {
                trace += "sync " + std::to_string(src) + ">" + std::to_string(dst) + ";";
            },
            [](int region) { return region >= 0; },
            [&trace](int region) {
                trace += "region;";
                return static_cast<ErrorCode>(region);
            });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(trace, c.trace);
    }
}

}  // namespace TransferBuildInfoTest
