// The check bytes of the pipeline-cache data: written out with every
// record, held against the bytes when the data comes back, and an entry
// replaced while slots handed out still point into it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "umd/vulkan/shader/cache/pipeline_cache.h"

namespace pipeline_cache_checksum_test {

using Core::PipelineCacheCommon;
using Core::ShaderSlots;

using Key = char[Core::PIPELINE_CACHE_KEY_SIZE];

void MakeKey(const std::string& text, Key& key)
{
    std::memset(key, 0, sizeof(key));
    std::memcpy(key, text.data(), std::min<size_t>(text.size(), 31));
}

struct Binaries {
    std::vector<std::vector<uint8_t>> bytes;
    ShaderSlots slots{};
    explicit Binaries(size_t n) { bytes.reserve(n); }
    void Add(uint32_t kind, std::vector<uint8_t> data)
    {
        bytes.push_back(std::move(data));
        slots[kind].size = bytes.back().size();
        slots[kind].data = bytes.back().data();
    }
};

std::vector<uint8_t> Data(PipelineCacheCommon& cache)
{
    size_t size = 0;
    EXPECT_EQ(cache.GetData(&size, nullptr), VK_SUCCESS);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(cache.GetData(&size, out.data()), VK_SUCCESS);
    out.resize(size);
    return out;
}

VkPipelineCacheCreateInfo CreateInfo(const std::vector<uint8_t>& data)
{
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = data.size();
    info.pInitialData = data.data();
    return info;
}

uint32_t U32(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// One entry "prog" of two records, written out: header, then the entry.
struct WrittenEntry {
    WrittenEntry()
    {
        MakeKey("prog", key);
        Binaries b(2);
        b.Add(0, {1, 2, 3, 4, 5, 6, 7});
        b.Add(4, {9, 8, 7});
        EXPECT_EQ(source.Store(key, b.slots, PipelineCacheCommon::RemoveExtraDataInCache), EC_SUCCESS);
        data = Data(source);
    }
    PipelineCacheCommon source{Core::HostMemAllocator()};
    Key key;
    std::vector<uint8_t> data;
    static constexpr size_t kEntry = Core::PIPELINE_CACHE_HEADER_SIZE;
    static constexpr size_t kFirstRecord = kEntry + Core::PIPELINE_CACHE_ENTRY_HEADER_SIZE;
    static constexpr size_t kSecondRecord = kFirstRecord + Core::PIPELINE_CACHE_RECORD_HEADER_SIZE + 7;
};

TEST(PipelineCacheChecksumTest, WrittenRecordsCarryTheirChecksumsAndTheMemoryFormKeepsZeros)
{
    const WrittenEntry w;
    ASSERT_EQ(w.data.size(), WrittenEntry::kSecondRecord + Core::PIPELINE_CACHE_RECORD_HEADER_SIZE + 3);
    for (size_t record : {WrittenEntry::kFirstRecord, WrittenEntry::kSecondRecord}) {
        SCOPED_TRACE(record);
        const uint32_t check = PipelineCacheCommon::RecordChecksum(w.data.data() + WrittenEntry::kEntry,
                                                                   w.data.data() + record);
        EXPECT_LE(check, 0xFFFFFFu);
        const uint32_t written = uint32_t{w.data[record + 1]} | uint32_t{w.data[record + 2]} << 8 |
                                 uint32_t{w.data[record + 3]} << 16;
        EXPECT_EQ(written, check);
    }
    EXPECT_NE(w.data[WrittenEntry::kFirstRecord + 1] | w.data[WrittenEntry::kFirstRecord + 2] |
                  w.data[WrittenEntry::kFirstRecord + 3],
              0);
    EXPECT_TRUE(PipelineCacheCommon::ChecksumsHold(w.data.data() + WrittenEntry::kEntry,
                                                   w.data.size() - WrittenEntry::kEntry));

    // Read back, written out again: the same bytes; loaded, the same binaries.
    PipelineCacheCommon copy{Core::HostMemAllocator()};
    ASSERT_EQ(copy.Init(CreateInfo(w.data)), VK_SUCCESS);
    ASSERT_EQ(copy.GetEntryCount(), 1u);
    EXPECT_EQ(Data(copy), w.data);
    ShaderSlots slots{};
    ASSERT_EQ(copy.Load(w.key, slots), EC_SUCCESS);
    ASSERT_EQ(slots[0].size, 7u);
    EXPECT_EQ(static_cast<const uint8_t*>(slots[0].data)[6], 7);
    // The block in memory keeps zero check bytes, as the super cache's
    // values do.
    const auto* record = static_cast<const uint8_t*>(slots[0].data) - Core::PIPELINE_CACHE_RECORD_HEADER_SIZE;
    EXPECT_EQ(record[1] | record[2] | record[3], 0);
}

// Any one byte of an entry changed, where the format would still take it:
// the entry is skipped, the cache made, and the entries beside it kept.
TEST(PipelineCacheChecksumTest, AnyChangedByteOfAnEntrySkipsItAndKeepsTheOthers)
{
    const WrittenEntry w;
    PipelineCacheCommon other{Core::HostMemAllocator()};
    Key otherKey;
    MakeKey("other", otherKey);
    Binaries b(1);
    b.Add(4, {5, 5});
    ASSERT_EQ(other.Store(otherKey, b.slots, PipelineCacheCommon::RemoveExtraDataInCache), EC_SUCCESS);
    const std::vector<uint8_t> otherData = Data(other);

    const size_t end = w.data.size();
    for (size_t at = WrittenEntry::kEntry; at < end; ++at) {
        // The hit count is not the binaries': it is reset on reading.
        if (at >= WrittenEntry::kEntry + 32 && at < WrittenEntry::kEntry + 36) {
            continue;
        }
        SCOPED_TRACE("byte " + std::to_string(at));
        std::vector<uint8_t> data = w.data;
        data[at] ^= 0x08;
        data.insert(data.end(), otherData.begin() + Core::PIPELINE_CACHE_HEADER_SIZE, otherData.end());
        PipelineCacheCommon cache{Core::HostMemAllocator()};
        ASSERT_EQ(cache.Init(CreateInfo(data)), VK_SUCCESS);
        ShaderSlots slots{};
        // A changed size or key may make the rest unreadable; whatever is
        // kept is sound.
        EXPECT_NE(cache.Load(w.key, slots), EC_SUCCESS);
        if (U32(data, WrittenEntry::kEntry + 36) == U32(w.data, WrittenEntry::kEntry + 36)) {
            EXPECT_EQ(cache.Load(otherKey, slots), EC_SUCCESS);
        }
    }
}

TEST(PipelineCacheChecksumTest, DataWithoutCheckBytesIsAMiss)
{
    WrittenEntry w;
    for (size_t record : {WrittenEntry::kFirstRecord, WrittenEntry::kSecondRecord}) {
        w.data[record + 1] = w.data[record + 2] = w.data[record + 3] = 0;
    }
    PipelineCacheCommon cache{Core::HostMemAllocator()};
    ASSERT_EQ(cache.Init(CreateInfo(w.data)), VK_SUCCESS);
    EXPECT_EQ(cache.GetEntryCount(), 0u);
}

TEST(PipelineCacheChecksumTest, AReplacedEntryKeepsTheSlotsHandedOutAndWritesTheNewBinaries)
{
    PipelineCacheCommon cache{Core::HostMemAllocator()};
    Key key;
    MakeKey("prog", key);
    Binaries first(1);
    first.Add(0, {1, 1, 1});
    ASSERT_EQ(cache.Store(key, first.slots, PipelineCacheCommon::RemoveExtraDataInCache), EC_SUCCESS);
    ShaderSlots held{};
    ASSERT_EQ(cache.Load(key, held), EC_SUCCESS);

    Binaries second(2);
    second.Add(0, {2, 2, 2, 2});
    second.Add(4, {3});
    ASSERT_EQ(cache.Replace(key, second.slots, PipelineCacheCommon::RemoveExtraDataInCache), EC_SUCCESS);
    EXPECT_EQ(cache.GetEntryCount(), 1u);
    EXPECT_EQ(cache.GetEvictedCount(), 1u);
    EXPECT_EQ(cache.GetSerializedSize(), 40u + (8 + 4) + (8 + 1));
    // What the first Load handed out is still there.
    ASSERT_EQ(held[0].size, 3u);
    EXPECT_EQ(static_cast<const uint8_t*>(held[0].data)[2], 1);

    ShaderSlots now{};
    ASSERT_EQ(cache.Load(key, now), EC_SUCCESS);
    ASSERT_EQ(now[0].size, 4u);
    EXPECT_EQ(static_cast<const uint8_t*>(now[0].data)[3], 2);
    ASSERT_EQ(now[4].size, 1u);

    // A key not held yet is simply added.
    Key fresh;
    MakeKey("fresh", fresh);
    ASSERT_EQ(cache.Replace(fresh, first.slots, PipelineCacheCommon::RemoveExtraDataInCache), EC_SUCCESS);
    EXPECT_EQ(cache.GetEntryCount(), 2u);
    EXPECT_EQ(cache.GetEvictedCount(), 1u);
}

}  // namespace pipeline_cache_checksum_test
