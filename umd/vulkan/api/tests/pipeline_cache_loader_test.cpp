// Pipeline caches through the system's loader on the emulated device: the
// header the data begins with, the size rules of vkGetPipelineCacheData
// and the initial data a cache refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/common/vulkan_qorvix.h"

namespace {

// Drives cache creation, data retrieval, merging and destruction by the entry points' names, and
// compares what comes back with byte strings built by hand. ExpectedHeader rebuilds the 32 header
// bytes from the physical device's properties; tests append entries to them, pass them in through
// Create and read them back through GetData, first for the size and then for the bytes. The
// fixture keeps no list of caches, so a test has to destroy what it makes. The last two tests look
// at a directory on disk instead of at a cache's data.
class PipelineCacheLoaderTest : public LoaderDevice {
protected:
    // A result other than `expected` is a non-fatal failure, and the handle is returned either
    // way. It starts as null, so a creation that fails without writing it also returns null.
    VkPipelineCache Create(const void* data, size_t size, VkResult expected = VK_SUCCESS)
    {
        VkPipelineCacheCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        info.initialDataSize = size;
        info.pInitialData = data;
        VkPipelineCache cache = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreatePipelineCache>("vkCreatePipelineCache")(m_device, &info, nullptr, &cache), expected);
        return cache;
    }
    void Destroy(VkPipelineCache cache)
    {
        Fn<PFN_vkDestroyPipelineCache>("vkDestroyPipelineCache")(m_device, cache, nullptr);
    }
    // `size` goes both ways: with null `data` it receives the size needed, otherwise it carries
    // the buffer's capacity in and the number of bytes written out. The result is left for the
    // caller to check.
    VkResult GetData(VkPipelineCache cache, size_t* size, void* data)
    {
        return Fn<PFN_vkGetPipelineCacheData>("vkGetPipelineCacheData")(m_device, cache, size, data);
    }
    std::vector<uint8_t> ExpectedHeader()
    {
        VkPhysicalDeviceProperties properties{};
        InstanceFn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(m_gpu, &properties);
        std::vector<uint8_t> header(32);
        // Four words fill bytes 0 to 15, which puts deviceID at bytes 12 to 15, and the 16 UUID
        // bytes complete the 32. The first word is the header's own length.
        const uint32_t words[4] = {32, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, properties.vendorID,
                                   properties.deviceID};
        std::memcpy(header.data(), words, 16);
        std::memcpy(header.data() + 16, properties.pipelineCacheUUID, VK_UUID_SIZE);
        return header;
    }
};

TEST_F(PipelineCacheLoaderTest, AnEmptyCacheAnswersTheHeaderOfThisDevice)
{
    const VkPipelineCache cache = Create(nullptr, 0);
    ASSERT_NE(cache, VK_NULL_HANDLE);
    size_t size = 0;
    ASSERT_EQ(GetData(cache, &size, nullptr), VK_SUCCESS);
    EXPECT_EQ(size, 32u);

    // The 0xCD fill makes a byte the driver did not write show up in the comparison.
    std::vector<uint8_t> data(32, 0xCD);
    size = 32;
    EXPECT_EQ(GetData(cache, &size, data.data()), VK_SUCCESS);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(data, ExpectedHeader());

    // One byte less than the header: no part of it is delivered, so the size comes back as 0
    // rather than 31.
    std::vector<uint8_t> small(31, 0xCD);
    size = 31;
    EXPECT_EQ(GetData(cache, &size, small.data()), VK_INCOMPLETE);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(small, std::vector<uint8_t>(31, 0xCD)) << "no byte written";
    Destroy(cache);
}

TEST_F(PipelineCacheLoaderTest, InitialDataThatDoesNotFitGivesAnEmptyCacheAndAWarning)
{
    const std::vector<uint8_t> header = ExpectedHeader();
    std::vector<uint8_t> mismatched = header;
    // 48 zero bytes after the header carry the data past the length check, which refuses even an
    // exact 32 bytes, so that the header comparison is what rejects it.
    mismatched.resize(80, 0);
    // Flipping all bits of the low byte gives a different ID whatever the device's own is.
    mismatched[12] ^= 0xFF;  // deviceID
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* message;
    } cases[] = {
        {"header only", header, "InitialData is less than pipeline cache header!"},
        {"too short", std::vector<uint8_t>(header.begin(), header.begin() + 20),
         "InitialData is less than pipeline cache header!"},
        {"other device", mismatched, "Pipeline cache header incompatible!"},
    };
    for (const Case& c : cases) {
        // The capture has to span the creation, since that is when the warning is written. It ends
        // before the first assertion, so a failing case does not leave stderr captured.
        testing::internal::CaptureStderr();
        const VkPipelineCache cache = Create(c.data.data(), c.data.size());
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(cache, VK_NULL_HANDLE) << c.name;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
        // A size of 32 is the header alone: the cache is usable, but nothing of the refused data
        // was kept.
        size_t size = 0;
        EXPECT_EQ(GetData(cache, &size, nullptr), VK_SUCCESS);
        EXPECT_EQ(size, 32u) << c.name;
        Destroy(cache);
    }
}

TEST_F(PipelineCacheLoaderTest, ArgumentsTheEntryPointsRefuse)
{
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = 8;  // without data
    VkPipelineCache cache = VK_NULL_HANDLE;
    // Called directly, because Create cannot pass a wrong sType.
    auto create = Fn<PFN_vkCreatePipelineCache>("vkCreatePipelineCache");
    EXPECT_EQ(create(m_device, &info, nullptr, &cache), VK_ERROR_OUT_OF_HOST_MEMORY);
    info.initialDataSize = 0;
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    EXPECT_EQ(create(m_device, &info, nullptr, &cache), VK_ERROR_OUT_OF_HOST_MEMORY);

    const VkPipelineCache a = Create(nullptr, 0);
    auto merge = Fn<PFN_vkMergePipelineCaches>("vkMergePipelineCaches");
    // A merge with a source count of 0 is refused, even with a valid source pointer.
    EXPECT_EQ(merge(m_device, a, 0, &a), VK_ERROR_OUT_OF_HOST_MEMORY);
    const VkPipelineCache b = Create(nullptr, 0);
    // The null handle sits second, so the same array serves both calls: a count of 1 stops before
    // it and succeeds, a count of 2 takes it in and fails.
    const VkPipelineCache sources[2] = {b, VK_NULL_HANDLE};
    EXPECT_EQ(merge(m_device, a, 1, sources), VK_SUCCESS);
    EXPECT_EQ(merge(m_device, a, 2, sources), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(merge(m_device, a, 1, &a), VK_SUCCESS) << "a cache merged into itself must not wait on itself";
    Destroy(a);
    Destroy(b);
    // Destroying a null handle has to be harmless, as Vulkan allows it.
    Destroy(VK_NULL_HANDLE);
}

TEST_F(PipelineCacheLoaderTest, DataWrittenOutIsTakenBackWithTheSameHeader)
{
    const std::vector<uint8_t> header = ExpectedHeader();
    // One entry of the data format: key "k", hit count 7, one record.
    std::vector<uint8_t> data = header;
    // An entry starts with 40 fixed bytes: the key in the first 32, the hit count at 32 and the
    // byte size of its records at 36. The records follow directly.
    std::vector<uint8_t> entry(40, 0);
    entry[0] = 'k';
    entry[32] = 7;
    // The record's two leading words take 8 bytes and its payload 2, so the size is 10. The second
    // of those words repeats the payload's length.
    entry[36] = 8 + 2;
    const uint8_t record[10] = {4, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0xCD};
    entry.insert(entry.end(), record, record + 10);
    data.insert(data.end(), entry.begin(), entry.end());
    const VkPipelineCache cache = Create(data.data(), data.size());
    size_t size = 0;
    ASSERT_EQ(GetData(cache, &size, nullptr), VK_SUCCESS);
    // 32 header bytes, 40 fixed bytes and 10 record bytes: 82 in both directions.
    ASSERT_EQ(size, data.size());
    std::vector<uint8_t> out(size);
    ASSERT_EQ(GetData(cache, &size, out.data()), VK_SUCCESS);
    // The entry begins at byte 32 and its count 32 bytes further, at byte 64. Clearing one byte is
    // enough because 7 fits in the lowest.
    data[32 + 32] = 0;  // the hit count starts again from 0
    EXPECT_EQ(out, data);
    Destroy(cache);
}

TEST_F(PipelineCacheLoaderTest, MergedEntriesComeOutOfTheDestinationAndShortBuffersAreIncomplete)
{
    std::vector<uint8_t> data = ExpectedHeader();
    std::vector<uint8_t> entry(40, 0);
    // The hit count stays 0 here, so the output can be compared with the input unchanged.
    entry[0] = 'm';
    entry[36] = 8 + 3;
    const uint8_t record[11] = {2, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3};
    entry.insert(entry.end(), record, record + 11);
    data.insert(data.end(), entry.begin(), entry.end());
    // Bytes after the last whole entry are a truncated entry: dropped.
    std::vector<uint8_t> withTail = data;
    withTail.insert(withTail.end(), {'x', 0, 0});
    testing::internal::CaptureStderr();
    const VkPipelineCache source = Create(withTail.data(), withTail.size());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("buffer size not enough for cache!\n"), std::string::npos) << log;
    const VkPipelineCache destination = Create(nullptr, 0);
    ASSERT_EQ(Fn<PFN_vkMergePipelineCaches>("vkMergePipelineCaches")(m_device, destination, 1, &source), VK_SUCCESS);
    Destroy(source);  // the destination holds copies

    size_t size = 0;
    ASSERT_EQ(GetData(destination, &size, nullptr), VK_SUCCESS);
    ASSERT_EQ(size, data.size());
    std::vector<uint8_t> out(size, 0xEE);
    EXPECT_EQ(GetData(destination, &size, out.data()), VK_SUCCESS);
    EXPECT_EQ(out, data);

    // One byte short: the header only, and the rest untouched.
    std::vector<uint8_t> shortOut(data.size() - 1, 0xEE);
    // The data is 83 bytes long, so 82 are offered. After the header 50 remain for an entry of 51,
    // and an entry is not split.
    size = shortOut.size();
    EXPECT_EQ(GetData(destination, &size, shortOut.data()), VK_INCOMPLETE);
    EXPECT_EQ(size, 32u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 32, shortOut.begin()));
    EXPECT_EQ(shortOut.back(), 0xEE);
    Destroy(destination);
}

TEST_F(PipelineCacheLoaderTest, AKeyWithoutItsTerminatorFailsTheCreation)
{
    std::vector<uint8_t> data = ExpectedHeader();
    std::vector<uint8_t> entry(40, 'k');
    // With the hit count and the record size zeroed, the 32 bytes of 'k' without a closing zero
    // are what is wrong. Unlike a foreign header, this gives no empty cache but an error and a
    // null handle.
    std::memset(entry.data() + 32, 0, 8);
    data.insert(data.end(), entry.begin(), entry.end());
    VkPipelineCache cache = Create(data.data(), data.size(), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(cache, VK_NULL_HANDLE);
}

}  // namespace

namespace {

// Under the default configuration the compiler neither reads nor writes
// the super cache: the directory is set up at physical-device start-up,
// but no value file appears in it.
TEST_F(PipelineCacheLoaderTest, UnderTheDefaultsTheSuperCacheHoldsNoFile)
{
    // The path depends on the program's name alone, so a file left by an earlier run of the same
    // test program would be counted below too.
    const std::string dir = std::string("/tmp/") + program_invocation_short_name + "/code_cache/super_cache";
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 0u);
}

// The physical device chose the cache's directory when it started; a
// directory the application names afterwards is not taken, and nothing is
// made in it.
TEST_F(PipelineCacheLoaderTest, ADirectoryNamedAfterTheChoiceIsNotTaken)
{
    auto setDir = Fn<PFN_vkSetDeviceCacheDirQORVIX>("vkSetDeviceCacheDirQORVIX");
    ASSERT_NE(setDir, nullptr);
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/krel_cache_dir_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string named = pattern;
    setDir(m_device, named.c_str());
    // A null name and a null device must both return without harm.
    setDir(m_device, nullptr);
    setDir(VK_NULL_HANDLE, named.c_str());
    EXPECT_TRUE(std::filesystem::is_empty(named));
    const std::string chosen = std::string("/tmp/") + program_invocation_short_name + "/code_cache/super_cache";
    EXPECT_TRUE(std::filesystem::is_directory(chosen));
    std::filesystem::remove_all(named);
}

}  // namespace
