// The records of one transfer draw and the synchronisation around a
// command's regions.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "umd/vulkan/transfer/transfer_build_info.h"

namespace TransferBuildInfoTest {

// Builds the record in raw storage instead of a normal variable, so the test can compare its whole
// byte image, padding included, with an expected image assembled by hand.
TEST(TransferBuildInfo, ConstructLeavesZeroEverywhereTheConstructorDoesNotSet)
{
    alignas(Core::TransferBuildInfo) unsigned char storage[sizeof(Core::TransferBuildInfo)];
    // The fill must be non-zero: a byte that Construct leaves alone stays 0xA5 and fails the
    // memcmp, where zeroed storage would hide it.
    memset(storage, 0xA5, sizeof(storage));
    auto& info = *reinterpret_cast<Core::TransferBuildInfo*>(storage);
    Core::TransferBuildInfo::Construct(info);

    // Only the constructor's fields are set; every other byte, padding
    // and the union included, is zero.
    unsigned char expected[sizeof(Core::TransferBuildInfo)] = {};
    // Only chosen members are copied out of this object. Its padding has no guaranteed value, so
    // comparing against the whole of it would be unreliable.
    const Core::TransferBuildInfo values;
    memcpy(expected + offsetof(Core::TransferBuildInfo, multiLayer), &values.multiLayer, sizeof(values.multiLayer));
    memcpy(expected + offsetof(Core::TransferBuildInfo, sampleCount), &values.sampleCount, sizeof(values.sampleCount));
    expected[offsetof(Core::TransferBuildInfo, nearestFilter)] = 1;
    EXPECT_EQ(memcmp(storage, expected, sizeof(storage)), 0);
    // The memcmp takes multiLayer and sampleCount from the constructor itself, so it would accept
    // whatever defaults that sets. These checks pin the actual numbers, such as a layerIndex of -1
    // rather than 0.
    EXPECT_EQ(info.multiLayer.layerCount, 0u);
    EXPECT_EQ(info.multiLayer.layerIndex, -1);
    EXPECT_EQ(info.kind, Core::TRANSFER_KIND_NONE);
    EXPECT_EQ(info.yuvSampler, nullptr);
    EXPECT_EQ(info.imageInfo.renderTargetMask, 0u);
}

// A render-target record is cleared between the draws of one operation: a
// field left over from the last draw would land in the next one's
// descriptors, while the clear values keep their storage.
TEST(TransferImageViewInfo, ClearZeroesEveryFieldAndKeepsTheClearValueStorage)
{
    const Core::HostMemAllocator host;
    Core::TransferImageViewInfo info(host);
    // The addresses are made up and only ever compared, so Clear has to drop these pointers
    // without following them.
    auto* someView = reinterpret_cast<Core::ImageView*>(uintptr_t{0x1000});
    info.renderViews[7] = someView;
    info.renderViewCount = 8;
    info.compressMode = Core::COMPRESS_MODE_DECOMPRESS;
    info.fakeFormat = 37;
    info.region = {{1, 2, 3, 4}, 5, 6};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(info.clearValues.PushBack(Core::ClearValue{}));
    }
    // Read after the last push, because growing the array may move its storage.
    const Core::ClearValue* storage = info.clearValues.Data();
    info.jitMem = reinterpret_cast<Core::JitMem*>(uintptr_t{0x2000});
    info.renderArea = reinterpret_cast<Core::CommandAreaRender*>(uintptr_t{0x3000});
    info.frameShaderArea = reinterpret_cast<Core::FrameShaderCommandArea*>(uintptr_t{0x4000});
    info.renderJobIndex = 4;
    info.needReadback = info.oneBinEnable = info.needPatchComponentMapping = info.ditheringEnabled = true;
    info.preFrameTexcoordMode = 1;
    info.readbackViews[9] = someView;
    info.readbackMask = 0x300;

    info.Clear();
    // A newly constructed record supplies the reference bytes for region, and its own defaults are
    // spot-checked at the end.
    const Core::TransferImageViewInfo fresh(host);
    for (uint32_t i = 0; i < Core::TransferImageViewInfo::RENDER_VIEWS; ++i) {
        EXPECT_EQ(info.renderViews[i], nullptr);
    }
    for (uint32_t i = 0; i < Core::TRANSFER_VIEW_SLOTS; ++i) {
        EXPECT_EQ(info.readbackViews[i], nullptr);
    }
    EXPECT_EQ(info.renderViewCount, 0u);
    EXPECT_EQ(info.compressMode, Core::COMPRESS_MODE_NONE);
    EXPECT_EQ(info.fakeFormat, 0u);
    EXPECT_EQ(memcmp(&info.region, &fresh.region, sizeof(info.region)), 0);
    EXPECT_EQ(info.clearValues.Size(), 0u);
    // Five values fitted before Clear, so one more needs no growth. If Clear had released the
    // storage, this push would have to obtain it again and the address could differ.
    ASSERT_TRUE(info.clearValues.PushBack(Core::ClearValue{}));
    EXPECT_EQ(info.clearValues.Data(), storage);   // no new storage for the next draw
    EXPECT_EQ(info.jitMem, nullptr);
    EXPECT_EQ(info.renderArea, nullptr);
    EXPECT_EQ(info.frameShaderArea, nullptr);
    EXPECT_EQ(info.renderJobIndex, 0u);
    EXPECT_FALSE(info.needReadback || info.oneBinEnable || info.needPatchComponentMapping || info.ditheringEnabled);
    EXPECT_EQ(info.preFrameTexcoordMode, 0u);
    EXPECT_EQ(info.readbackMask, 0u);
    EXPECT_EQ(fresh.renderViewCount, 0u);
    EXPECT_EQ(fresh.frameShaderArea, nullptr);
}

// The callbacks append to one string, so a single comparison checks which calls were made, how
// many and in what order. The closing sync is the opening one with source and destination swapped:
// 8>2, then 2>8.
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
        // Declared inside the loop so that each case starts with an empty trace.
        std::string trace;
        const ErrorCode result = Core::BuildRegions(
            Core::SYNC_CHANNEL_RENDERING, static_cast<uint32_t>(c.regions.size()), c.regions.data(),
            [&trace](uint32_t src, uint32_t dst) {
                trace += "sync " + std::to_string(src) + ">" + std::to_string(dst) + ";";
            },
            [](int region) { return region >= 0; },
            [&trace](int region) {
                // Recorded before the result is returned, so a failing region still shows. With
                // {0, 1, 0} the trace holds two regions: the second returns 1 and the third is
                // never reached.
                trace += "region;";
                // The table's numbers double as error codes: 0 is EC_SUCCESS and 1 has to equal
                // EC_OUT_OF_DEVICE_MEMORY for the failing case to match.
                return static_cast<ErrorCode>(region);
            });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(trace, c.trace);
    }
}

}  // namespace TransferBuildInfoTest
