// Pipeline caches through the system's loader on the emulated device: the
// header the data begins with, the size rules of vkGetPipelineCacheData
// and the initial data a cache refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"

namespace {

class PipelineCacheLoaderTest : public LoaderDevice {
protected:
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
    VkResult GetData(VkPipelineCache cache, size_t* size, void* data)
    {
        return Fn<PFN_vkGetPipelineCacheData>("vkGetPipelineCacheData")(m_device, cache, size, data);
    }
    std::vector<uint8_t> ExpectedHeader()
    {
        VkPhysicalDeviceProperties properties{};
        InstanceFn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(m_gpu, &properties);
        std::vector<uint8_t> header(32);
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

    std::vector<uint8_t> data(32, 0xCD);
    size = 32;
    EXPECT_EQ(GetData(cache, &size, data.data()), VK_SUCCESS);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(data, ExpectedHeader());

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
    mismatched.resize(80, 0);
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
        testing::internal::CaptureStderr();
        const VkPipelineCache cache = Create(c.data.data(), c.data.size());
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(cache, VK_NULL_HANDLE) << c.name;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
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
    auto create = Fn<PFN_vkCreatePipelineCache>("vkCreatePipelineCache");
    EXPECT_EQ(create(m_device, &info, nullptr, &cache), VK_ERROR_OUT_OF_HOST_MEMORY);
    info.initialDataSize = 0;
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    EXPECT_EQ(create(m_device, &info, nullptr, &cache), VK_ERROR_OUT_OF_HOST_MEMORY);

    const VkPipelineCache a = Create(nullptr, 0);
    auto merge = Fn<PFN_vkMergePipelineCaches>("vkMergePipelineCaches");
    EXPECT_EQ(merge(m_device, a, 0, &a), VK_ERROR_OUT_OF_HOST_MEMORY);
    const VkPipelineCache b = Create(nullptr, 0);
    const VkPipelineCache sources[2] = {b, VK_NULL_HANDLE};
    EXPECT_EQ(merge(m_device, a, 1, sources), VK_SUCCESS);
    EXPECT_EQ(merge(m_device, a, 2, sources), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(merge(m_device, a, 1, &a), VK_SUCCESS) << "a cache merged into itself must not wait on itself";
    Destroy(a);
    Destroy(b);
    Destroy(VK_NULL_HANDLE);
}

// An entry of one record with the record's check bytes filled in, as data
// written out carries them.
static std::vector<uint8_t> Checked(std::vector<uint8_t> entry)
{
    const uint32_t check = Core::PipelineCacheCommon::RecordChecksum(entry.data(), entry.data() + 40);
    for (int i = 0; i < 3; ++i) {
        entry[41 + i] = static_cast<uint8_t>(check >> (8 * i));
    }
    return entry;
}

TEST_F(PipelineCacheLoaderTest, DataWrittenOutIsTakenBackWithTheSameHeader)
{
    const std::vector<uint8_t> header = ExpectedHeader();
    // One entry of the data format: key "k", hit count 7, one record.
    std::vector<uint8_t> data = header;
    std::vector<uint8_t> entry(40, 0);
    entry[0] = 'k';
    entry[32] = 7;
    entry[36] = 8 + 2;
    const uint8_t record[10] = {4, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0xCD};
    entry.insert(entry.end(), record, record + 10);
    entry = Checked(entry);
    data.insert(data.end(), entry.begin(), entry.end());
    const VkPipelineCache cache = Create(data.data(), data.size());
    size_t size = 0;
    ASSERT_EQ(GetData(cache, &size, nullptr), VK_SUCCESS);
    ASSERT_EQ(size, data.size());
    std::vector<uint8_t> out(size);
    ASSERT_EQ(GetData(cache, &size, out.data()), VK_SUCCESS);
    data[32 + 32] = 0;  // the hit count starts again from 0
    EXPECT_EQ(out, data);
    Destroy(cache);
}

TEST_F(PipelineCacheLoaderTest, MergedEntriesComeOutOfTheDestinationAndShortBuffersAreIncomplete)
{
    std::vector<uint8_t> data = ExpectedHeader();
    std::vector<uint8_t> entry(40, 0);
    entry[0] = 'm';
    entry[36] = 8 + 3;
    const uint8_t record[11] = {2, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3};
    entry.insert(entry.end(), record, record + 11);
    entry = Checked(entry);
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
    size = shortOut.size();
    EXPECT_EQ(GetData(destination, &size, shortOut.data()), VK_INCOMPLETE);
    EXPECT_EQ(size, 32u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 32, shortOut.begin()));
    EXPECT_EQ(shortOut.back(), 0xEE);
    Destroy(destination);
}

// One entry of the data format: the key's bytes (a 32-character key has no
// terminator), hit count 0 and one record of the bytes in the slot, with
// the record's check bytes as written data carries them.
std::vector<uint8_t> CacheEntry(const std::string& key, uint8_t slot, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> entry(40, 0);
    std::memcpy(entry.data(), key.data(), std::min<size_t>(key.size(), 32));
    const uint32_t recordsSize = static_cast<uint32_t>(8 + bytes.size());
    std::memcpy(entry.data() + 36, &recordsSize, 4);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    const uint8_t head[4] = {slot, 0, 0, 0};
    entry.insert(entry.end(), head, head + 4);
    entry.insert(entry.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
    entry.insert(entry.end(), bytes.begin(), bytes.end());
    return Checked(entry);
}

// The keys of the entries of a cache's data, read back through
// vkGetPipelineCacheData; every entry must be whole.
class CacheContents {
public:
    std::vector<std::string> keys;
    std::vector<uint8_t> data;
};

}  // namespace

namespace {

class PipelineCacheDamageTest : public PipelineCacheLoaderTest {
protected:
    CacheContents Contents(VkPipelineCache cache)
    {
        CacheContents out;
        size_t size = 0;
        EXPECT_EQ(GetData(cache, &size, nullptr), VK_SUCCESS);
        out.data.resize(size);
        EXPECT_EQ(GetData(cache, &size, out.data.data()), VK_SUCCESS);
        EXPECT_EQ(size, out.data.size());
        size_t at = 32;
        while (at + 40 <= out.data.size()) {
            uint32_t recordsSize = 0;
            std::memcpy(&recordsSize, out.data.data() + at + 36, 4);
            EXPECT_EQ(out.data[at + 31], 0) << "a held key is terminated";
            out.keys.emplace_back(reinterpret_cast<const char*>(out.data.data() + at));
            at += 40 + recordsSize;
        }
        EXPECT_EQ(at, out.data.size()) << "whole entries only";
        std::sort(out.keys.begin(), out.keys.end());
        return out;
    }

    // A compute pipeline made with the cache: the cache is usable.
    void ExpectUsable(VkPipelineCache cache)
    {
        VkShaderModuleCreateInfo moduleInfo{};
        moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        moduleInfo.codeSize = sizeof(TestSupport::kProbeComputeSpirv);
        moduleInfo.pCode = TestSupport::kProbeComputeSpirv;
        VkShaderModule module = VK_NULL_HANDLE;
        ASSERT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &moduleInfo, nullptr, &module),
                  VK_SUCCESS);
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        ASSERT_EQ(Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(m_device, &layoutInfo, nullptr, &layout),
                  VK_SUCCESS);
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(
            Fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(m_device, cache, 1, &info, nullptr, &pipeline),
            VK_SUCCESS);
        Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(m_device, pipeline, nullptr);
        Fn<PFN_vkDestroyPipelineLayout>("vkDestroyPipelineLayout")(m_device, layout, nullptr);
        Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(m_device, module, nullptr);
    }
};

// Damaged cache data never fails the creation: an entry that cannot be
// read (a key without its terminator, records that leave the entry or name
// no slot) is skipped and the entries before and after it are kept; a
// truncated entry ends the walk; a foreign header gives an empty cache.
// Each cache is usable afterwards.
TEST_F(PipelineCacheDamageTest, DamagedEntriesAreSkippedAndTheCacheStaysUsable)
{
    const std::vector<uint8_t> header = ExpectedHeader();
    const std::vector<uint8_t> a = CacheEntry("alpha", 0, {1, 2, 3, 4});
    const std::vector<uint8_t> b = CacheEntry("bravo", 4, {5, 6});
    const std::vector<uint8_t> c = CacheEntry("charlie", 5, {7});
    const std::vector<uint8_t> unterminated = CacheEntry(std::string(32, 'k'), 4, {9, 9});
    std::vector<uint8_t> badSlot = b;
    badSlot[40] = 14;
    std::vector<uint8_t> recordPastEnd = b;
    recordPastEnd[44] = 3;  // the record claims 3 bytes, the entry holds 2
    std::vector<uint8_t> longer = b;
    longer[36] += 100;  // the entry runs past the data
    const auto join = [&header](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out = header;
        for (const auto& part : parts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    std::vector<uint8_t> foreign = join({a, b, c});
    foreign[20] ^= 0x01;
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        std::vector<std::string> kept;
    } cases[] = {
        {"key without terminator in the middle", join({a, unterminated, c}), {"alpha", "charlie"}},
        {"key without terminator first", join({unterminated, a, c}), {"alpha", "charlie"}},
        {"key without terminator last", join({a, c, unterminated}), {"alpha", "charlie"}},
        {"only keys without terminator", join({unterminated, unterminated}), {}},
        {"record of no slot", join({a, badSlot, c}), {"alpha", "charlie"}},
        {"record past its entry", join({a, recordPastEnd, c}), {"alpha", "charlie"}},
        {"entry past the data", join({a, longer, c}), {"alpha"}},
        {"foreign header", foreign, {}},
        {"a key twice: the later one", join({a, b, CacheEntry("alpha", 1, {8})}), {"alpha", "bravo"}},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        testing::internal::CaptureStderr();
        const VkPipelineCache cache = Create(c2.data.data(), c2.data.size());
        testing::internal::GetCapturedStderr();
        ASSERT_NE(cache, VK_NULL_HANDLE);
        EXPECT_EQ(Contents(cache).keys, c2.kept);
        ExpectUsable(cache);
        Destroy(cache);
    }
}

// Every byte of a three-entry cache flipped in turn: the creation
// succeeds, and what the cache writes out is taken back unchanged.
TEST_F(PipelineCacheDamageTest, AnyFlippedByteGivesAUsableCache)
{
    std::vector<uint8_t> data = ExpectedHeader();
    for (const auto& entry : {CacheEntry("alpha", 0, {1, 2, 3, 4}), CacheEntry("bravo", 4, {5, 6}),
                              CacheEntry("charlie", 5, {7})}) {
        data.insert(data.end(), entry.begin(), entry.end());
    }
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> flipped = data;
        flipped[i] ^= 0xFF;
        testing::internal::CaptureStderr();
        const VkPipelineCache cache = Create(flipped.data(), flipped.size());
        testing::internal::GetCapturedStderr();
        ASSERT_NE(cache, VK_NULL_HANDLE);
        const CacheContents first = Contents(cache);
        testing::internal::CaptureStderr();
        const VkPipelineCache again = Create(first.data.data(), first.data.size());
        testing::internal::GetCapturedStderr();
        ASSERT_NE(again, VK_NULL_HANDLE);
        EXPECT_EQ(Contents(again).keys, first.keys);
        Destroy(again);
        Destroy(cache);
    }
}

// Initial data with more entries than a cache holds: the cache keeps the
// first 128 keys of the data (an application's data lists its most used
// entries first) and drops the rest.
TEST_F(PipelineCacheDamageTest, InitialDataPastTheEntryLimitKeepsItsFirstEntries)
{
    std::vector<uint8_t> data = ExpectedHeader();
    std::vector<std::string> first;
    for (int i = 0; i < 300; ++i) {
        char key[32];
        std::snprintf(key, sizeof(key), "key%05d", (i * 7919) % 300);  // not in key order
        if (first.size() < 128) {
            first.emplace_back(key);
        }
        const std::vector<uint8_t> entry = CacheEntry(key, 4, {static_cast<uint8_t>(i)});
        data.insert(data.end(), entry.begin(), entry.end());
    }
    std::sort(first.begin(), first.end());
    const VkPipelineCache cache = Create(data.data(), data.size());
    ASSERT_NE(cache, VK_NULL_HANDLE);
    EXPECT_EQ(Contents(cache).keys, first);
    Destroy(cache);
}

// Every host allocation of a creation with initial data, failed in turn:
// the call answers VK_ERROR_OUT_OF_HOST_MEMORY with a null handle and
// keeps no block, until it succeeds with every entry.
TEST_F(PipelineCacheDamageTest, CreationFailingAtAnyAllocationAnswersHostMemory)
{
    std::vector<uint8_t> data = ExpectedHeader();
    for (const auto& entry : {CacheEntry("alpha", 0, {1, 2, 3, 4}), CacheEntry("bravo", 4, {5, 6}),
                              CacheEntry("charlie", 5, {7})}) {
        data.insert(data.end(), entry.begin(), entry.end());
    }
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = data.size();
    info.pInitialData = data.data();
    auto create = Fn<PFN_vkCreatePipelineCache>("vkCreatePipelineCache");
    bool succeeded = false;
    uint64_t failures = 0;
    for (uint64_t n = 1; n < 100 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        TestSupport::HostAllocator counter;
        counter.FailOnly(n);
        VkPipelineCache cache = reinterpret_cast<VkPipelineCache>(uintptr_t{0x1234});
        const VkResult result = create(m_device, &info, &counter.callbacks, &cache);
        if (result == VK_SUCCESS) {
            counter.FailNone();
            EXPECT_EQ(Contents(cache).keys, (std::vector<std::string>{"alpha", "bravo", "charlie"}));
            Fn<PFN_vkDestroyPipelineCache>("vkDestroyPipelineCache")(m_device, cache, &counter.callbacks);
            succeeded = true;
        } else {
            EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
            EXPECT_EQ(cache, VK_NULL_HANDLE);
            ++failures;
        }
        EXPECT_EQ(counter.Live(), 0);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 1u);
}

}  // namespace

namespace {

// Under the default configuration the compiler neither reads nor writes
// the super cache, and the driver makes nothing for it: no value file
// appears where its directory would be (which an older build may have
// left behind).
TEST_F(PipelineCacheLoaderTest, UnderTheDefaultsTheSuperCacheHoldsNoFile)
{
    const std::string dir = std::string("/tmp/") + program_invocation_short_name + "/code_cache/super_cache";
    size_t files = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 0u);
}

// While the super cache is dormant, a directory the application names is
// not written into either; null arguments are ignored.
TEST_F(PipelineCacheLoaderTest, ANamedDirectoryGetsNothingWhileTheCacheIsDormant)
{
    auto setDir = Fn<PFN_vkSetDeviceCacheDirQORVIX>("vkSetDeviceCacheDirQORVIX");
    ASSERT_NE(setDir, nullptr);
    char pattern[] = "/tmp/krel_cache_dir_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string named = pattern;
    setDir(m_device, named.c_str());
    setDir(m_device, nullptr);
    setDir(VK_NULL_HANDLE, named.c_str());
    EXPECT_TRUE(std::filesystem::is_empty(named));
    std::filesystem::remove_all(named);
}

}  // namespace
