// The per-device cache of driver-internal pipelines, with pipelines that
// count their deletions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "umd/vulkan/pipeline/internal_pipeline_cache.h"

namespace {

using Core::InternalPipelineCache;

// Exercises who owns a pipeline before and after it enters the cache. Make hands out pipelines
// that carry a pointer to the fixture's counters, and DeleteCounted, registered with the cache in
// SetUp, bumps the counter of the pipeline's id, so a test can tell which one was deleted and how
// often. SetPipeline may swap the caller's pointer, which is why tests look at that pointer again
// after the call.
struct CountedPipeline {
    int id;
    int* deletions;
};

void DeleteCounted(const Core::HostMemAllocator& allocator, void* pipeline)
{
    auto* p = static_cast<CountedPipeline*>(pipeline);
    // Counted before the delete, since the id and the counter pointer live in the object being
    // freed.
    ++p->deletions[p->id];
    allocator.DeleteObject(p);
}

class InternalPipelineCacheTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InternalPipelineCache::InitDeviceData(m_allocator, 0, m_data, DeleteCounted), EC_SUCCESS); }
    // Also runs after a test that set m_data to null, so the cache has to accept null here.
    void TearDown() override { InternalPipelineCache::DeInitDeviceData(m_allocator, m_data); }

    void* Make(int id) { return m_allocator.NewObject<CountedPipeline>(CountedPipeline{id, m_deletions}); }

    Core::HostMemAllocator m_allocator;
    void* m_data = nullptr;
    // Indexed by pipeline id, so ids run from 0 to 7. TearDown deletes the cached pipelines while
    // this array is still alive.
    int m_deletions[8] = {};
};

// 32 characters and a terminator, which the array must have room for.
const char kKeyA[Core::INTERNAL_PIPELINE_KEY_SIZE] = "0123456789abcdef0123456789abcdef";
const char kKeyB[Core::INTERNAL_PIPELINE_KEY_SIZE] = "fedcba9876543210fedcba9876543210";

TEST_F(InternalPipelineCacheTest, ASecondSetOfAKeyDeletesTheCallersPipelineAndHandsBackTheCachedOne)
{
    EXPECT_EQ(InternalPipelineCache::GetPipeline(m_data, kKeyA), nullptr);
    void* first = Make(0);
    ASSERT_EQ(InternalPipelineCache::SetPipeline(m_data, kKeyA, first), EC_SUCCESS);
    void* second = Make(1);
    ASSERT_EQ(InternalPipelineCache::SetPipeline(m_data, kKeyA, second), EC_SUCCESS);
    EXPECT_EQ(second, first);
    EXPECT_EQ(m_deletions[1], 1);
    EXPECT_EQ(m_deletions[0], 0);
    EXPECT_EQ(InternalPipelineCache::GetPipeline(m_data, kKeyA), first);
    EXPECT_EQ(InternalPipelineCache::GetPipeline(m_data, kKeyB), nullptr);

    // Handing the cached pipeline back in keeps it alive.
    void* same = first;
    // Deleting on an equal pointer would leave the cache holding freed memory.
    ASSERT_EQ(InternalPipelineCache::SetPipeline(m_data, kKeyA, same), EC_SUCCESS);
    EXPECT_EQ(m_deletions[0], 0);
}

TEST_F(InternalPipelineCacheTest, DestroyingTheDeviceDataDeletesEveryPipelineOnce)
{
    void* a = Make(2);
    void* b = Make(3);
    ASSERT_EQ(InternalPipelineCache::SetPipeline(m_data, kKeyA, a), EC_SUCCESS);
    ASSERT_EQ(InternalPipelineCache::SetPipeline(m_data, kKeyB, b), EC_SUCCESS);
    InternalPipelineCache::DeInitDeviceData(m_allocator, m_data);
    // Keeps TearDown from releasing the same data again.
    m_data = nullptr;
    EXPECT_EQ(m_deletions[2], 1);
    EXPECT_EQ(m_deletions[3], 1);
}

TEST_F(InternalPipelineCacheTest, WithoutDeviceDataTheCallerKeepsItsPipeline)
{
    void* mine = Make(4);
    EXPECT_EQ(InternalPipelineCache::SetPipeline(static_cast<void*>(nullptr), kKeyA, mine), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(InternalPipelineCache::GetPipeline(static_cast<void*>(nullptr), kKeyA), nullptr);
    DeleteCounted(m_allocator, mine);
    // A count of 1 shows that the refused call did not delete the pipeline as well.
    EXPECT_EQ(m_deletions[4], 1);
}

TEST_F(InternalPipelineCacheTest, ThreadsBuildingOneKeyAtOnceAllContinueWithOnePipeline)
{
    constexpr int kThreads = 4;
    // Sized up front, so each thread writes its own element without a lock.
    std::vector<void*> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while threads run.
        threads.emplace_back([&, i] {
            void* mine = Make(4 + i);
            ASSERT_EQ(InternalPipelineCache::SetPipeline(m_data, kKeyB, mine), EC_SUCCESS);
            results[i] = mine;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int deleted = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], results[0]);
        deleted += m_deletions[4 + i];
    }
    // Which thread wins varies, so the sum is checked: of four pipelines one survives and three
    // are deleted.
    EXPECT_EQ(deleted, kThreads - 1);
}

}  // namespace
