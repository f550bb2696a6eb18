// How a buffer copy or fill on the compute route splits into jobs: the
// element size its addresses and size allow, the work groups of each job
// and the leads each job starts from.
#include <gtest/gtest.h>

#include <vector>

#include "umd/vulkan/transfer/buffer_transfer.h"

namespace BufferJobsTest {

struct Job {
    uint32_t groups;
    uint64_t srcLead;
    uint64_t dstLead;
    uint64_t chunk;
    bool operator==(const Job& other) const
    {
        return groups == other.groups && srcLead == other.srcLead && dstLead == other.dstLead &&
               chunk == other.chunk;
    }
};

std::vector<Job> Jobs(const Core::BufferElements& elements)
{
    std::vector<Job> jobs;
    EXPECT_EQ(Core::ForEachBufferJob(elements,
                                     [&](uint32_t groups, uint64_t srcLead, uint64_t dstLead, uint64_t chunk) {
                                         jobs.push_back({groups, srcLead, dstLead, chunk});
                                         return EC_SUCCESS;
                                     }),
              EC_SUCCESS);
    return jobs;
}

constexpr uint64_t kBase = 0x100000;  // 256-byte aligned
constexpr uint64_t kMax = Core::MAX_BUFFER_JOB_ELEMENTS;

TEST(BufferJobs, ElementsAndJobsOfARegion)
{
    const struct {
        const char* name;
        uint64_t src, dst, size;
        Core::Format format;
        std::vector<Job> jobs;
    } cases[] = {
        {"1,000 bytes from offset 2: bytes, 2 groups", kBase + 2, kBase, 1000, VK_FORMAT_R8_UINT, {{2, 2, 0, 1000}}},
        {"1,024 aligned bytes: 256 words, 1 group", kBase + 256, kBase + 512, 1024, VK_FORMAT_R32_UINT,
         {{1, 0, 0, 256}}},
        {"word leads of 4 and 252: words", kBase + 4, kBase + 252, 8, VK_FORMAT_R32_UINT, {{1, 1, 63, 2}}},
        {"destination lead 2: bytes", kBase, kBase + 258, 8, VK_FORMAT_R8_UINT, {{1, 0, 2, 8}}},
        {"size 6: bytes", kBase, kBase, 6, VK_FORMAT_R8_UINT, {{1, 0, 0, 6}}},
        {"513 words: 2 groups, the second partly used", kBase, kBase, 513 * 4, VK_FORMAT_R32_UINT,
         {{2, 0, 0, 513}}},
        {"two full jobs and the rest, leads advancing", kBase + 8, kBase + 12, (2 * kMax + 1000) * 4,
         VK_FORMAT_R32_UINT,
         {{65535, 2, 3, kMax}, {65535, 2 + kMax, 3 + kMax, kMax}, {2, 2 + 2 * kMax, 3 + 2 * kMax, 1000}}},
        {"exactly one full job", kBase, kBase, kMax * 4, VK_FORMAT_R32_UINT, {{65535, 0, 0, kMax}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Core::BufferElements elements = Core::GetBufferElements(c.src, c.dst, c.size);
        EXPECT_EQ(elements.format, c.format);
        EXPECT_EQ(Jobs(elements), c.jobs);
    }
}

// A job that fails ends the region there.
TEST(BufferJobs, TheFirstFailedJobEndsTheRegion)
{
    uint32_t calls = 0;
    const Core::BufferElements elements{VK_FORMAT_R32_UINT, 0, 0, 3 * kMax};
    EXPECT_EQ(Core::ForEachBufferJob(elements,
                                     [&](uint32_t, uint64_t, uint64_t, uint64_t) {
                                         return ++calls == 2 ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
                                     }),
              EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(calls, 2u);
}

}  // namespace BufferJobsTest
