// Cutting a kernel dispatch into jobs of at most 65536 work groups per
// dimension, and the helpers that pack job dimensions.
#include <gtest/gtest.h>

#include <vector>

#include "umd/vulkan/cmdbuf/cjd_spliter.h"

namespace {

struct CjdSplitCase {
    uint32_t count[3];
    uint32_t base[3];
};

Core::ClDispatchInfo KernelInfo(uint32_t lx, uint32_t ly, uint32_t lz)
{
    Core::ClDispatchInfo info;
    info.localSize[0] = lx;
    info.localSize[1] = ly;
    info.localSize[2] = lz;
    info.lastGroupSize[0] = 3;
    info.lastGroupSize[1] = 5;
    info.lastGroupSize[2] = 1;
    info.globalOffset[0] = 100;
    info.globalOffset[1] = 200;
    info.globalOffset[2] = 300;
    return info;
}

Core::DispatchParam Dispatch(uint32_t x, uint32_t y, uint32_t z, const Core::ClDispatchInfo* info)
{
    Core::DispatchParam param;
    param.groupCount[0] = x;
    param.groupCount[1] = y;
    param.groupCount[2] = z;
    param.clInfo = info;
    return param;
}

}  // namespace

TEST(CjdSpliterTest, ExactlyOneJobsWorthIsNotSplit)
{
    Core::HostMemAllocator host;
    const Core::ClDispatchInfo info = KernelInfo(8, 1, 1);
    const Core::DispatchParam param = Dispatch(65536, 65536, 65536, &info);
    Core::CjdSpliter spliter(param, host);
    EXPECT_FALSE(spliter.NeedSplit());
    EXPECT_EQ(spliter.Split(), &param);
    EXPECT_EQ(spliter.GetCount(), 0u);
}

TEST(CjdSpliterTest, WithoutWorkGroupInformationNothingSplits)
{
    Core::HostMemAllocator host;
    const Core::DispatchParam param = Dispatch(70000, 70000, 70000, nullptr);
    Core::CjdSpliter spliter(param, host);
    EXPECT_FALSE(spliter.NeedSplit());
    EXPECT_EQ(spliter.Split(), &param);
    EXPECT_EQ(spliter.GetCount(), 0u);
}

TEST(CjdSpliterTest, AnEmptyDimensionLeavesTheDispatchWhole)
{
    // Too many groups in one dimension but none in another: there is no
    // piece to cut, and the dispatch path still reads a first job.
    Core::HostMemAllocator host;
    const Core::ClDispatchInfo info = KernelInfo(8, 1, 1);
    const Core::DispatchParam cases[] = {
        Dispatch(70000, 0, 1, &info),
        Dispatch(0, 70000, 1, &info),
        Dispatch(70000, 70000, 0, &info),
    };
    for (const Core::DispatchParam& param : cases) {
        SCOPED_TRACE(param.groupCount[0]);
        Core::CjdSpliter spliter(param, host);
        EXPECT_EQ(spliter.Split(), &param);
        EXPECT_EQ(spliter.GetCount(), 0u);
    }
}

TEST(CjdSpliterTest, OneGroupPastTheLimitMakesASecondJob)
{
    Core::HostMemAllocator host;
    const Core::ClDispatchInfo info = KernelInfo(8, 4, 2);
    const Core::DispatchParam param = Dispatch(65537, 1, 1, &info);
    Core::CjdSpliter spliter(param, host);
    ASSERT_TRUE(spliter.NeedSplit());
    const Core::DispatchParam* subs = spliter.Split();
    ASSERT_NE(subs, nullptr);
    ASSERT_EQ(spliter.GetCount(), 2u);
    EXPECT_EQ(subs[0].groupCount[0], 65536u);
    EXPECT_EQ(subs[1].groupCount[0], 1u);
    EXPECT_EQ(subs[0].baseGroup[0], 0u);
    EXPECT_EQ(subs[1].baseGroup[0], 65536u);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(subs[i].indirect);
        EXPECT_EQ(subs[i].groupCount[1], 1u);
        EXPECT_EQ(subs[i].groupCount[2], 1u);
        ASSERT_NE(subs[i].clInfo, nullptr);
        EXPECT_NE(subs[i].clInfo, &info);
        EXPECT_EQ(subs[i].clInfo->localSize[0], 8u);
        EXPECT_EQ(subs[i].clInfo->globalOffset[1], 200u);
        EXPECT_EQ(subs[i].clInfo->globalOffset[2], 300u);
        // y and z have one piece each: it is their last.
        EXPECT_EQ(subs[i].clInfo->lastGroupSize[1], 5u);
        EXPECT_EQ(subs[i].clInfo->lastGroupSize[2], 1u);
    }
    EXPECT_EQ(subs[0].clInfo->globalOffset[0], 100u);
    EXPECT_EQ(subs[1].clInfo->globalOffset[0], 100u + 65536u * 8u);
    // Only the last job in x keeps the dispatch's partial last group.
    EXPECT_EQ(subs[0].clInfo->lastGroupSize[0], 8u);
    EXPECT_EQ(subs[1].clInfo->lastGroupSize[0], 3u);

    uint32_t words[3] = {};
    spliter.FillTqflGroupIdHdsdvOffset(subs[1], words);
    EXPECT_EQ(words[0], 65536u);
    EXPECT_EQ(words[1], 0u);
    spliter.FillTqflGlobalOffsetPlusHdsdvOffset(subs[1], words);
    EXPECT_EQ(words[0], 100u + 65536u * 8u);
    EXPECT_EQ(words[2], 300u);
}

TEST(CjdSpliterTest, PiecesRunXFastestWithTheirBases)
{
    Core::HostMemAllocator host;
    const Core::ClDispatchInfo info = KernelInfo(2, 2, 1);
    const CjdSplitCase cases[] = {
        {{70000, 70000, 1}, {0, 0, 0}},
        {{70000, 70000, 1}, {7, 9, 0}},
    };
    for (const CjdSplitCase& c : cases) {
        SCOPED_TRACE(c.base[0]);
        Core::DispatchParam param = Dispatch(c.count[0], c.count[1], c.count[2], &info);
        for (uint32_t d = 0; d < 3; ++d) {
            param.baseGroup[d] = c.base[d];
        }
        Core::CjdSpliter spliter(param, host);
        const Core::DispatchParam* subs = spliter.Split();
        ASSERT_NE(subs, nullptr);
        ASSERT_EQ(spliter.GetCount(), 4u);
        const uint32_t order[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (uint32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            for (uint32_t d = 0; d < 2; ++d) {
                const uint32_t index = order[i][d];
                EXPECT_EQ(subs[i].baseGroup[d], c.base[d] + 65536u * index);
                EXPECT_EQ(subs[i].groupCount[d], index == 0 ? 65536u : 70000u - 65536u);
                EXPECT_EQ(subs[i].clInfo->globalOffset[d], info.globalOffset[d] + 2u * 65536u * index);
                EXPECT_EQ(subs[i].clInfo->lastGroupSize[d], index == 0 ? 2u : info.lastGroupSize[d]);
            }
            EXPECT_EQ(subs[i].groupCount[2], 1u);
        }
    }
}

TEST(CjdSpliterTest, JobTaskSplitFollowsGroupsPerCore)
{
    struct Case {
        uint32_t groups;
        uint32_t cores;
        uint32_t maxSplit;
        bool indirect;
        uint32_t expected;
    };
    const Case cases[] = {
        {100000, 8, 64, false, 13 + 5},   // 3125 tasks, capped at 32
        {40, 8, 64, false, 13 + 0},       // one task
        {256, 8, 64, false, 13 + 3},      // 8 tasks
        {100000, 0, 64, false, 13 + 0},   // no cores: one task
        {100000, 8, 4, false, 13 + 2},    // the caller's maximum
        {100000, 8, 0, false, 13 + 0},
        {1, 8, 64, true, 13 + 6},         // indirect: the maximum alone
        {1, 8, 0, true, 13 + 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups);
        SCOPED_TRACE(c.maxSplit);
        Core::DispatchParam param = Dispatch(c.groups, 1, 1, nullptr);
        param.indirect = c.indirect;
        EXPECT_EQ(Core::GetJobTaskSplit(13, param, c.cores, c.maxSplit), c.expected);
    }
    // The group product is taken in 64 bits.
    const Core::DispatchParam big = Dispatch(65536, 65536, 65536, nullptr);
    EXPECT_EQ(Core::GetJobTaskSplit(13, big, 8, 64), 13u + 5u);
}

TEST(CjdSpliterTest, DimensionHelpers)
{
    const uint32_t local[3] = {8, 8, 1};
    EXPECT_EQ(Core::GetWarpCount(local, false), 2u);
    EXPECT_EQ(Core::GetWarpCount(local, true), 1u);
    const uint32_t odd[3] = {3, 3, 3};
    EXPECT_EQ(Core::GetWarpCount(odd, false), 1u);

    Core::ClDispatchInfo info = KernelInfo(4, 2, 1);
    Core::DispatchParam param = Dispatch(1, 1, 1, &info);
    param.baseGroup[0] = 10;
    param.baseGroup[1] = 20;
    param.baseGroup[2] = 0x10000;
    EXPECT_TRUE(Core::IsOffsetOverLimit(param));
    param.baseGroup[2] = 0xFFFF;
    EXPECT_FALSE(Core::IsOffsetOverLimit(param));
    param.baseGroup[2] = 30;
    // Last groups 3, 5, 1 less one, at shifts 2 and 5.
    EXPECT_EQ(Core::GetClEndInvocationId(param, 2, 5), 2u | 4u << 2 | 0u << 5);
    // Offsets 100, 200, 300 less local size times base: 60, 160, 270.
    EXPECT_EQ(Core::GetClGlobalOffsetId(param, 8, 16), 60u | 160u << 8 | 270u << 16);

    EXPECT_EQ(Core::GetSplitValue(0xABCD1234ULL, 8, 8), 0x12u);
    EXPECT_EQ(Core::GetSplitValue(0xF000000000000000ULL, 60, 4), 0xFu);
    // Fields 3, 1 and 7 hold sizes 4, 2 and 8.
    const uint64_t packed = 3 | 1 << 2 | 7 << 5;
    EXPECT_EQ(Core::GetWorkgroupTotalSize(packed, 2, 5, 8), 64u);
    EXPECT_EQ(Core::GetWorkgroupTotalSize(packed, 2, 2, 2), 4u);
    EXPECT_EQ(Core::GetWorkgroupTotalSize(packed, 0, 0, 0), 1u);

    uint32_t sizes[4] = {0, 1, 15, 16};
    for (uint32_t& s : sizes) {
        Core::ProgramConstraintInternal::PatchWlsSize(s);
    }
    EXPECT_EQ(sizes[0], 0u);
    EXPECT_EQ(sizes[1], 16u);
    EXPECT_EQ(sizes[2], 16u);
    EXPECT_EQ(sizes[3], 16u);
}
