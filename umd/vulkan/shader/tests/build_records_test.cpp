// What the stage classes derive alike from an executable: register units,
// instruction blocks, warp limits, the masks an executable raises, the
// registration of alternative builds, and the thread storage template of
// compute-like stages.
#include <gtest/gtest.h>

#include <string>

#include "umd/desc/tsd.h"
#include "umd/vulkan/shader/stage/build_records.h"

namespace {

// Checks the pure arithmetic and small record helpers that the stage classes share, with no device
// or compiler involved. Plain figures go into the sizing functions and come back as register
// units, instruction blocks and warp limits. The mask and feature helpers instead update values
// the caller passes in, so their tests call them repeatedly on the same variables and the order of
// calls matters. The thread storage tests build a whole descriptor word and then read one of its
// fields back, and check that a refused size leaves the record as it was.
TEST(BuildRecordsTest, RegisterUnitsAndInstructionBlocks)
{
    // The figures fit groups of four rounded up, two more when the flag is set, and never less
    // than one: 9 gives 3, or 5 with the flag.
    EXPECT_EQ(Core::GetTotalSize(0, false), 1u);
    EXPECT_EQ(Core::GetTotalSize(8, true), 4u);
    EXPECT_EQ(Core::GetTotalSize(9, false), 3u);
    EXPECT_EQ(Core::GetTotalSize(9, true), 5u);
    // Blocks are 32 bytes, rounded up, so 33 bytes take 2. 8160 bytes are exactly 255 blocks; one
    // byte more would need 256, and the answer drops to 0 instead of being capped.
    const struct {
        uint32_t bytes;
        Core::ShaderStage stage;
        uint32_t blocks;
    } cases[] = {
        {8160, Core::SHADER_STAGE_RENDERING_VERTEX, 255},
        {8161, Core::SHADER_STAGE_RENDERING_VERTEX, 0},
        {8192, Core::SHADER_STAGE_TESS_EVALUATION, 0},
        {0, Core::SHADER_STAGE_COMPUTE, 0},
        {33, Core::SHADER_STAGE_COMPUTE, 2},
        // The binning stage has no instruction buffer of its own.
        {64, Core::SHADER_STAGE_BINNING_VERTEX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Core::GetIbCount(c.bytes, c.stage), c.blocks);
    }
    // Compute-like stages prefetch only with work-group-local storage.
    EXPECT_EQ(Core::GetCsAndFcsIbCount(100, 0), 0u);
    // 100 bytes round up to four 32-byte blocks.
    EXPECT_EQ(Core::GetCsAndFcsIbCount(100, 16), 4u);
    EXPECT_EQ(Core::GetDpcMaxActiveWarps(0, 4), 32u);
    EXPECT_EQ(Core::GetDpcMaxActiveWarps(3, 4), 10u);
    EXPECT_EQ(Core::GetDpcMaxActiveWarps(9, 4), 2u);
    EXPECT_EQ(Core::GetDpcMaxActiveWarps(10, 4), 32u);
    const uint32_t local[3] = {8, 8, 1};
    // The group has 8 * 8 * 1 = 64 invocations: one warp with the flag set, two without it.
    EXPECT_EQ(Core::GetWarpCount(local, true), 1u);
    EXPECT_EQ(Core::GetWarpCount(local, false), 2u);
}

TEST(BuildRecordsTest, ExecutablesRaiseTheProgramMasks)
{
    cmpbe_chunk_EBIN ebin{};
    uint32_t tls = 0;
    uint32_t ldubo = 0;
    // A zeroed executable must leave both values alone, since they gather over several
    // executables.
    Core::UpdateTlsUsage(ebin, tls, Core::TLS_USAGE_COMPUTE);
    Core::UpdateLduboMask(ebin, ldubo, Core::SHADER_KIND_COMPUTE);
    EXPECT_EQ(tls, 0u);
    EXPECT_EQ(ldubo, 0u);
    ebin.tls_size = 4;
    ebin.flags = Core::EBIN_FLAG_LDUBO;
    Core::UpdateTlsUsage(ebin, tls, Core::TLS_USAGE_COMPUTE);
    Core::UpdateLduboMask(ebin, ldubo, Core::SHADER_KIND_COMPUTE);
    EXPECT_EQ(tls, 4u);
    EXPECT_EQ(ldubo, 1u << 5);
    EXPECT_FALSE(Core::HasAfVariant(nullptr));
    Core::AdvancedTextureFilterInfo filter;
    filter.reuseMode = 2;
    EXPECT_FALSE(Core::HasAfVariant(&filter));
    filter.reuseMode = 3;
    EXPECT_TRUE(Core::HasAfVariant(&filter));
}

// The map takes over the entries of the first list given for a feature and sets that feature's
// bit. A repeated feature is refused, yet its list is emptied all the same, so a caller can't
// reuse it.
TEST(BuildRecordsTest, AFeatureIsRegisteredOnceAndLaterListsAreConsumed)
{
    Core::HostMemAllocator host;
    Core::VariantBuildInfoMap map(host);
    uint32_t mask = 0;
    Core::VariantBuildList first(host);
    ASSERT_NE(first.Add(Core::AF_STATUS_FILTERED, Core::ApiMode::VULKAN), nullptr);
    ASSERT_NE(first.Add(Core::AF_STATUS_PLAIN, Core::ApiMode::VULKAN), nullptr);
    EXPECT_TRUE(Core::AddFeature(map, 0, first, &mask));
    EXPECT_EQ(mask, 1u);
    EXPECT_EQ(first.Count(), 0u);
    ASSERT_EQ(map.Count(0), 2u);
    EXPECT_EQ(map.At(0, 0).status, 0u);
    EXPECT_EQ(map.At(0, 1).status, 1u);

    Core::VariantBuildList second(host);
    ASSERT_NE(second.Add(Core::AF_STATUS_PLAIN, Core::ApiMode::VULKAN), nullptr);
    EXPECT_FALSE(Core::AddFeature(map, 0, second, &mask));
    EXPECT_EQ(second.Count(), 0u);
    EXPECT_EQ(map.Count(0), 2u);
    EXPECT_EQ(mask, 1u);

    // Feature 1 sets its own bit.
    Core::VariantBuildList third(host);
    ASSERT_NE(third.Add(0, Core::ApiMode::VULKAN), nullptr);
    EXPECT_TRUE(Core::AddFeature(map, 1, third, &mask));
    EXPECT_EQ(mask, 3u);
}

TEST(BuildRecordsTest, ACopiedAlternativeHoldsTheSameWordsAndFigures)
{
    Core::HostMemAllocator host;
    Core::ProgramVariantBuildInfo src(host, 1, Core::ApiMode::GLES);
    for (unsigned w : {7U, 8U, 9U}) {
        ASSERT_TRUE(src.payloads.PushBack(w));
    }
    ASSERT_TRUE(src.psoPayloads.PushBack(42U));
    src.mergeFlags = 0x40;
    src.mergeCountCap = 128;
    src.mergeStageMask = 1U << 5;
    src.mergeTlsSizeLog2 = 3;
    src.tsdFlags = 2;
    src.tlsUsage = 4;
    Core::ProgramVariantBuildInfo dst(host, 0, Core::ApiMode::VULKAN);
    // An entry already in the target shows that copying replaces the list: three words remain
    // afterwards, not four.
    ASSERT_TRUE(dst.payloads.PushBack(99U));
    ASSERT_TRUE(Core::CopyVariantBuildInfo(dst, src));
    ASSERT_EQ(dst.payloads.Size(), 3u);
    EXPECT_EQ(dst.payloads[0], 7u);
    EXPECT_EQ(dst.payloads[2], 9u);
    ASSERT_EQ(dst.psoPayloads.Size(), 1u);
    EXPECT_EQ(dst.psoPayloads[0], 42u);
    EXPECT_EQ(dst.mergeFlags, 0x40u);
    EXPECT_EQ(dst.mergeCountCap, 128u);
    EXPECT_EQ(dst.mergeStageMask, 1u << 5);
    EXPECT_EQ(dst.mergeTlsSizeLog2, 3u);
    EXPECT_EQ(dst.tsdFlags, 2u);
    EXPECT_EQ(dst.tlsUsage, 4u);
    EXPECT_EQ(dst.status, 1u);
    EXPECT_EQ(dst.apiMode, Core::ApiMode::GLES);
}

TEST(BuildRecordsTest, ComputeThreadStorageTemplates)
{
    // Sizes round up to a power of two whose log2 is the code: 1000 becomes 1024, code 10. Slots
    // are 32768 divided by that size, at most 32, so 2048 leaves 16. The word holds slots minus
    // one from bit 38, and bit 43 whenever there is local storage, which tells 32768 bytes from
    // none.
    const struct {
        uint32_t wls;
        uint32_t code;
        uint32_t slots;
        uint64_t word;
    } cases[] = {
        {0, 0, 1, 0x80},
        // One byte is raised to the 16-byte minimum.
        {1, 4, 32, 0x80 | 31ULL << 38 | 1ULL << 43},
        {1000, 10, 32, 0xFC000000080ULL},
        {2000, 11, 16, 0x80 | 15ULL << 38 | 1ULL << 43},
        {32768, 15, 1, 0x80 | 1ULL << 43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wls);
        Core::TsdInfo info;
        ASSERT_EQ(Core::InitCsTsd(info, c.wls), EC_SUCCESS);
        EXPECT_EQ(info.wlsSizeLog2, c.code);
        EXPECT_EQ(Core::GetWlsSlots(c.wls < 16 && c.wls != 0 ? 16 : c.wls), c.slots);
        EXPECT_EQ(info.tsd, c.word);
        EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::WlsSlots>(&info.tsd) + 1, c.slots);
    }
}

TEST(BuildRecordsTest, LocalStorageBeyondTheLimitIsRefusedWithItsWarning)
{
    Core::TsdInfo info;
    // Marker values, to show that a refusal writes neither field.
    info.wlsSizeLog2 = 7;
    info.tsd = 0x1234;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const ErrorCode result = Core::InitCsTsd(info, 32769);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_NE(out.find("The value of wlsSize exceeds the maximum value: 32769."), std::string::npos) << out;
    EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(info.wlsSizeLog2, 7u);
    EXPECT_EQ(info.tsd, 0x1234u);
}

}  // namespace
