// The super cache in a directory of the test's own: limits, the file
// format, damaged and planted files, the memory bound, cleaning, the
// writer thread, and host memory or threads that cannot be had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/cache/super_cache.h"

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& key)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : key) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::vector<uint8_t> FileBytes(const std::vector<uint8_t>& value, uint32_t crc)
{
    std::vector<uint8_t> out = {'S', 'U', 'C', '$'};
    const uint64_t size = value.size();
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&crc), reinterpret_cast<const uint8_t*>(&crc) + 4);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 8);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

class SuperCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/krel_suc_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_hooks.tmpPrefix = nullptr;
        m_prefix = m_root + "/";
        m_presetPath = m_root + "/preset/super_cache";
        m_hooks.tmpPrefix = m_prefix.c_str();
        m_hooks.systemPrefix = "/nonexistent/system/";
        m_hooks.presetPath = m_presetPath.c_str();
        m_hooks.presetOwner = geteuid();
        m_hooks.synchronousWriter = true;
    }
    void TearDown() override
    {
        SuperCacheTesting::Reset(SuperCacheTesting::Hooks{});
        std::error_code ec;
        for (auto& entry : fs::recursive_directory_iterator(m_root, ec)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(m_root, ec);
    }
    void Start()
    {
        SuperCacheTesting::Reset(m_hooks);
        ASSERT_TRUE(SuperCacheChooseDir());
        SuperCacheInit();
        ASSERT_TRUE(SuperCacheIsReady());
        m_dir = SuperCacheTesting::Directory();
    }
    std::string PathOf(const std::string& key) const
    {
        const std::string hex = Hex(key);
        return m_dir + "/" + hex.substr(0, 2) + "/" + hex.substr(2);
    }
    void Plant(const std::string& dir, const std::string& key, const std::vector<uint8_t>& bytes)
    {
        const std::string hex = Hex(key);
        fs::create_directories(dir + "/" + hex.substr(0, 2));
        std::ofstream(dir + "/" + hex.substr(0, 2) + "/" + hex.substr(2), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    uint64_t Get(const std::string& key, std::vector<uint8_t>* out = nullptr)
    {
        const uint64_t size = SuperCacheGet(key.data(), key.size(), nullptr, 0);
        if (out != nullptr && size != 0) {
            out->assign(size, 0);
            EXPECT_EQ(SuperCacheGet(key.data(), key.size(), out->data(), out->size()), size);
        }
        return size;
    }
    size_t FileCount() const
    {
        size_t n = 0;
        std::error_code ec;
        for (auto& entry : fs::recursive_directory_iterator(m_dir, ec)) {
            n += entry.is_regular_file() ? 1 : 0;
        }
        return n;
    }

    std::string m_root;
    std::string m_prefix;
    std::string m_presetPath;
    std::string m_dir;
    SuperCacheTesting::Hooks m_hooks;
};

TEST(SucCrc32Test, CheckValues)
{
    EXPECT_EQ(SucCrc32(0xFFFFFFFF, "123456789", 9), 0xD202D277u);
    EXPECT_EQ(SucCrc32(0xFFFFFFFF, "abc", 3), 0x359A672Fu);
    EXPECT_EQ(SucCrc32(0xFFFFFFFF, "", 0), 0xFFFFFFFFu);
}

TEST_F(SuperCacheTest, TheDirectoryIsMadeUnderTheProcessNameAndNothingIsStoredUnasked)
{
    Start();
    EXPECT_EQ(m_dir, m_prefix + program_invocation_short_name + "/code_cache/super_cache");
    struct stat st {};
    ASSERT_EQ(stat(m_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    SuperCacheTesting::CleanNow(1);
    EXPECT_EQ(FileCount(), 0u) << "no \"SUC$\" file without a store";
}

TEST_F(SuperCacheTest, KeyAndValueLimits)
{
    Start();
    const std::string key64(64, 'k');
    const std::string key65(65, 'k');
    const std::vector<uint8_t> big(262144, 7);
    const std::vector<uint8_t> tooBig(262145, 7);
    const uint8_t one = 1;
    SuperCacheSet(key64.data(), 64, big.data(), big.size());
    EXPECT_EQ(Get(key64), big.size());
    const std::string k = "refused";
    // Each refusal says why, in the cache's own words.
    const auto logOf = [](const auto& call) {
        testing::internal::CaptureStderr();
        call();
        return testing::internal::GetCapturedStderr();
    };
    const struct {
        const char* name;
        std::string log;
        const char* message;
    } refusals[] = {
        {"set 65-byte key", logOf([&] { SuperCacheSet(key65.data(), 65, &one, 1); }),
         "[SUC] Set failed: key/value is too large."},
        {"set big value", logOf([&] { SuperCacheSet(k.data(), k.size(), tooBig.data(), tooBig.size()); }),
         "[SUC] Set failed: key/value is too large."},
        {"set empty key", logOf([&] { SuperCacheSet(k.data(), 0, &one, 1); }),
         "[SUC] Set failed: key/value size is 0."},
        {"set empty value", logOf([&] { SuperCacheSet(k.data(), k.size(), &one, 0); }),
         "[SUC] Set failed: key/value size is 0."},
        {"set null key", logOf([&] { SuperCacheSet(nullptr, 3, &one, 1); }), "[SUC] Set failed: key/value is NULL."},
        {"set null value", logOf([&] { SuperCacheSet(k.data(), k.size(), nullptr, 1); }),
         "[SUC] Set failed: key/value is NULL."},
        {"get 65-byte key", logOf([&] { EXPECT_EQ(SuperCacheGet(key65.data(), 65, nullptr, 0), 0u); }),
         "[SUC] Get failed: key is too large."},
        {"get empty key", logOf([&] { EXPECT_EQ(SuperCacheGet(k.data(), 0, nullptr, 0), 0u); }),
         "[SUC] Get failed: key size is 0."},
        {"get null key", logOf([&] { EXPECT_EQ(SuperCacheGet(nullptr, 3, nullptr, 0), 0u); }),
         "[SUC] Get failed: key is NULL."},
    };
    for (const auto& r : refusals) {
        EXPECT_NE(r.log.find(std::string(r.message) + "\n"), std::string::npos) << r.name << ": " << r.log;
    }
    EXPECT_EQ(Get(k), 0u);
    EXPECT_EQ(FileCount(), 1u);
}

TEST_F(SuperCacheTest, AValueRoundTripsThroughItsFile)
{
    Start();
    const std::string key = "program key";
    const std::vector<uint8_t> value = {1, 2, 3, 4, 5, 250};
    SuperCacheSet(key.data(), key.size(), value.data(), value.size());
    // A smaller buffer gets the size and nothing else.
    uint8_t small[3] = {9, 9, 9};
    EXPECT_EQ(SuperCacheGet(key.data(), key.size(), small, 3), value.size());
    EXPECT_EQ(small[0], 9);

    std::ifstream in(PathOf(key), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, FileBytes(value, SucCrc32(0xFFFFFFFF, value.data(), value.size())));
    struct stat st {};
    ASSERT_EQ(stat(PathOf(key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);

    // A new process: only the file holds it.
    Start();
    std::vector<uint8_t> read;
    EXPECT_EQ(Get(key, &read), value.size());
    EXPECT_EQ(read, value);
}

TEST_F(SuperCacheTest, DamagedFilesAreMisses)
{
    Start();
    const std::vector<uint8_t> value = {10, 20, 30, 40};
    const uint32_t crc = SucCrc32(0xFFFFFFFF, value.data(), value.size());
    std::vector<uint8_t> badCrc = FileBytes(value, crc ^ 1);
    std::vector<uint8_t> zeroCrc = FileBytes(value, 0);
    std::vector<uint8_t> longer = FileBytes(value, crc);
    longer.push_back(0);
    std::vector<uint8_t> shortSize = FileBytes(value, crc);
    shortSize[8] = 3;
    std::vector<uint8_t> hugeSize = FileBytes(value, crc);
    hugeSize[15] = 0xFF;
    std::vector<uint8_t> badMagic = FileBytes(value, crc);
    badMagic[3] = '#';
    const std::vector<uint8_t> whole = FileBytes(value, crc);
    const std::vector<uint8_t> headerOnly(whole.begin(), whole.begin() + 16);
    const struct {
        const char* key;
        std::vector<uint8_t> bytes;
        const char* message;  // null: read without a word
    } cases[] = {{"crc", badCrc, "[SUC] file crc check failed."},
                 {"zero", zeroCrc, "[SUC] file crc is bad."},
                 {"long", longer, "[SUC] file content size mismatch."},
                 {"size", shortSize, "[SUC] file content size mismatch."},
                 {"huge", hugeSize, "[SUC] file content size mismatch."},
                 {"magic", badMagic, "[SUC] file header is bad."},
                 {"sixteen", headerOnly, "[SUC] Invalid cache file size."},
                 {"good", FileBytes(value, crc), nullptr}};
    for (const auto& c : cases) {
        Plant(m_dir, c.key, c.bytes);
    }
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const uint64_t size = Get(c.key);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(size, c.message == nullptr ? value.size() : 0u) << c.key;
        if (c.message != nullptr) {
            EXPECT_NE(log.find(std::string(c.message) + "\n"), std::string::npos) << c.key << ": " << log;
        } else {
            EXPECT_EQ(log.find("[SUC]"), std::string::npos) << c.key << ": " << log;
        }
    }
}

TEST_F(SuperCacheTest, PlantedLinksAndForeignDirectoriesAreNotFollowed)
{
    Start();
    // A link in place of a value file, pointing at a good file elsewhere.
    const std::vector<uint8_t> value = {5, 6, 7};
    const std::string elsewhere = m_root + "/elsewhere";
    {
        std::ofstream out(elsewhere, std::ios::binary);
        const auto bytes = FileBytes(value, SucCrc32(0xFFFFFFFF, value.data(), value.size()));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string key = "linked";
    fs::create_directories(fs::path(PathOf(key)).parent_path());
    fs::create_symlink(elsewhere, PathOf(key));
    EXPECT_EQ(Get(key), 0u);
    // A subdirectory replaced by a link: a write does not land behind it.
    const std::string key2 = "redirected";
    const std::string sub = fs::path(PathOf(key2)).parent_path();
    fs::create_directories(m_root + "/target");
    std::error_code ec;
    fs::remove_all(sub, ec);
    fs::create_directory_symlink(m_root + "/target", sub);
    SuperCacheSet(key2.data(), key2.size(), value.data(), value.size());
    EXPECT_TRUE(fs::is_empty(m_root + "/target"));

    // A cache tree others may write into is not used at all.
    SuperCacheTesting::Reset(m_hooks);
    fs::permissions(m_prefix + program_invocation_short_name, fs::perms::others_write, fs::perm_options::add);
    ASSERT_TRUE(SuperCacheChooseDir());
    SuperCacheInit();
    const std::string key3 = "untrusted";
    SuperCacheSet(key3.data(), key3.size(), value.data(), value.size());
    EXPECT_EQ(Get(key3), value.size()) << "still served from memory";
    EXPECT_FALSE(fs::exists(PathOf(key3)));
    // What cannot be written is not kept waiting for a writer either.
    for (const char* k : {"w1", "w2", "w3"}) {
        SuperCacheSet(k, 2, value.data(), value.size());
    }
    EXPECT_EQ(SuperCacheTesting::WaitingValues(), 0u);
    EXPECT_EQ(Get("linked"), 0u);
}

// A cache directory reached through a link, or kept by another user, is
// refused with a log line: values stay in memory, nothing is written
// through it, and nothing is read from it.
TEST_F(SuperCacheTest, ALinkedOrForeignCacheDirectoryIsRefused)
{
    const std::string processDir = m_prefix + program_invocation_short_name;
    const std::string target = m_root + "/target";
    const std::string planted = "planted";
    const std::vector<uint8_t> value = {1, 2, 3};
    const struct {
        const char* name;
        std::function<void()> plant;
        bool needsRoot;  // only root can hand a directory to another user
    } cases[] = {
        {"the process directory is a link",
         [&] { fs::create_directory_symlink(target, processDir); }, false},
        {"code_cache is a link",
         [&] {
             fs::create_directory(processDir);
             fs::create_directory_symlink(target, processDir + "/code_cache");
         },
         false},
        {"the process directory belongs to another user",
         [&] {
             fs::create_directories(processDir + "/code_cache/super_cache");
             ASSERT_EQ(chown(processDir.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        std::error_code ec;
        fs::remove_all(processDir, ec);
        fs::remove_all(target, ec);
        fs::create_directories(target + "/super_cache");
        // A good file where the link leads: refusing the tree means not
        // reading it either.
        Plant(target + "/super_cache", planted, FileBytes(value, SucCrc32(0xFFFFFFFF, value.data(), value.size())));
        ASSERT_NO_FATAL_FAILURE(c.plant());
        SuperCacheTesting::Reset(m_hooks);
        ASSERT_TRUE(SuperCacheChooseDir());
        TestSupport::LogLines log;
        SuperCacheInit();
        ASSERT_TRUE(SuperCacheIsReady());
        EXPECT_EQ(Get(planted), 0u);
        const std::string key = "kept";
        SuperCacheSet(key.data(), key.size(), value.data(), value.size());
        EXPECT_EQ(Get(key), value.size()) << "still served from memory";
        EXPECT_EQ(log.Count("BOOST", "WARNING", "[SUC] cache directory refused, nothing is written to disk."), 1);
        size_t files = 0;
        for (auto& entry : fs::recursive_directory_iterator(m_root, ec)) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, 1u) << "only the planted file";
    }
}

TEST_F(SuperCacheTest, ThePresetDirectoryIsReadWhenTheStoreMisses)
{
    const std::vector<uint8_t> value = {42, 43};
    Plant(m_presetPath, "preset", FileBytes(value, SucCrc32(0xFFFFFFFF, value.data(), value.size())));
    fs::permissions(m_root + "/preset", fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    Start();
    EXPECT_EQ(Get("preset"), value.size());
    // Owned by anyone but the expected owner, it is ignored.
    m_hooks.presetOwner = geteuid() + 1;
    Start();
    EXPECT_EQ(Get("preset"), 0u);
}

TEST_F(SuperCacheTest, MemoryAbove10MiBShrinksTo5MiBLeastRecentFirst)
{
    Start();
    const std::vector<uint8_t> value(SUPER_CACHE_MAX_VALUE_SIZE, 3);
    for (int i = 0; i < 41; ++i) {  // 41 × 256 KiB > 10 MiB
        std::string key = "v";
        key += std::to_string(i);
        SuperCacheSet(key.data(), key.size(), value.data(), value.size());
        ASSERT_LE(SuperCacheTesting::MemoryBytes(), 0xA00000u);
    }
    EXPECT_LE(SuperCacheTesting::MemoryBytes(), 0x500000u);
    std::vector<uint8_t> read;
    EXPECT_EQ(Get("v0", &read), value.size()) << "read back from disk";
    EXPECT_EQ(read, value);
}

TEST_F(SuperCacheTest, CleaningRemovesFilesOlderThanTheMaximumAge)
{
    Start();
    const uint64_t now = 4000000000ULL;
    const std::vector<uint8_t> value(1000, 1);
    const uint32_t crc = SucCrc32(0xFFFFFFFF, value.data(), value.size());
    // Ages: k0 older than 30 days, k1..k4 recent at increasing times.
    const uint64_t times[5] = {now - 2592001, now - 400, now - 300, now - 200, now - 100};
    for (int i = 0; i < 5; ++i) {
        const std::string key = "k" + std::to_string(i);
        Plant(m_dir, key, FileBytes(value, crc));
        struct timespec ts[2] = {{static_cast<time_t>(times[i]), 0}, {static_cast<time_t>(times[i]), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, PathOf(key).c_str(), ts, 0), 0);
    }
    m_hooks.now = now;
    Start();  // the same directory, with the clock
    SuperCacheTesting::CleanNow(1);
    EXPECT_FALSE(fs::exists(PathOf("k0")));
    for (int i = 1; i < 5; ++i) {
        EXPECT_TRUE(fs::exists(PathOf("k" + std::to_string(i)))) << i;
    }
    // A maximum age of 0 dooms every file accessed before now.
    SuperCacheTesting::CleanNow(0);
    EXPECT_EQ(FileCount(), 0u);
}

TEST_F(SuperCacheTest, TheWriterThreadWritesAfterItsDelayAndIsJoinedAtTeardown)
{
    m_hooks.synchronousWriter = false;
    m_hooks.delayMilliseconds = 20;
    Start();
    const std::string key = "later";
    const uint8_t value[2] = {1, 2};
    SuperCacheSet(key.data(), key.size(), value, 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(PathOf(key)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(fs::exists(PathOf(key)));
    // A long delay: teardown wakes and joins the sleeping threads at once.
    m_hooks.delayMilliseconds = 600000;
    Start();
    SuperCacheSet(key.data(), key.size(), value, 2);
    const auto before = std::chrono::steady_clock::now();
    SuperCacheTesting::Reset(m_hooks);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
}

TEST_F(SuperCacheTest, MutatedFilesNeverCrashTheReader)
{
    Start();
    std::vector<uint8_t> value(64);
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(i * 7);
    }
    const std::vector<uint8_t> valid = FileBytes(value, SucCrc32(0xFFFFFFFF, value.data(), value.size()));
    std::mt19937 random(777);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> blob = valid;
        for (int j = 0; j < 1 + static_cast<int>(random() % 3); ++j) {
            const size_t at = random() % blob.size();
            switch (random() % 3) {
            case 0: blob[at] = static_cast<uint8_t>(random()); break;
            case 1: blob.resize(at); break;
            default: blob.insert(blob.begin() + at, static_cast<uint8_t>(random())); break;
            }
            if (blob.empty()) {
                break;
            }
        }
        std::string key = "m";
        key += std::to_string(i);
        Plant(m_dir, key, blob);
        std::vector<uint8_t> read;
        const uint64_t size = Get(key, &read);
        if (size != 0) {
            EXPECT_EQ(read, value) << i << ": only an intact value is taken";
        }
    }
}

}  // namespace

namespace {

TEST_F(SuperCacheTest, TheMedianPassRemovesFilesAtOrBeforeTheMedianAccessWhenTheTotalIsTooLarge)
{
    Start();
    const uint64_t now = 4000000000ULL;
    const std::vector<uint8_t> value(1000, 1);
    const uint32_t crc = SucCrc32(0xFFFFFFFF, value.data(), value.size());
    for (int i = 0; i < 5; ++i) {
        const std::string key = "t" + std::to_string(i);
        Plant(m_dir, key, FileBytes(value, crc));
        const time_t at = static_cast<time_t>(now - 500 + 100 * i);
        struct timespec ts[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, PathOf(key).c_str(), ts, 0), 0);
    }
    m_hooks.now = now;
    Start();
    SuperCacheTesting::CleanNow(uint64_t{1000}, uint64_t{5 * 1016});
    EXPECT_EQ(FileCount(), 5u) << "within the total";
    // Five files over the total: the median (index 2) and older go.
    SuperCacheTesting::CleanNow(uint64_t{1000}, uint64_t{5 * 1016 - 1});
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fs::exists(PathOf("t" + std::to_string(i))), i > 2) << i;
    }
}

uint32_t FixedDigest(const char*)
{
    return 0xabc123;
}

TEST_F(SuperCacheTest, TheProductPresetIsNamedByTheProcessDigest)
{
    const std::string product = m_root + "/product";
    m_hooks.productPrefix = product.c_str();
    SuperCacheTesting::Reset(m_hooks);
    SuperCacheSetAppAttributes(0x20000, FixedDigest);
    ASSERT_TRUE(SuperCacheChooseDir());
    SuperCacheInit();
    EXPECT_EQ(std::string(SuperCacheTesting::PresetPath()), product + "/abc123//super_cache");
}

TEST_F(SuperCacheTest, TheSystemDirectoryNeedsItsRootAndReplacesAnEarlierChoice)
{
    SuperCacheTesting::Reset(m_hooks);
    SuperCacheSetAppAttributes(0x800, nullptr);
    EXPECT_FALSE(SuperCacheChooseDir()) << "no system root";
    const std::string system = m_root + "/system/";
    fs::create_directories(system);
    m_hooks.systemPrefix = system.c_str();
    SuperCacheTesting::Reset(m_hooks);
    SuperCacheSetDir(m_root.c_str());
    SuperCacheSetAppAttributes(0x800, nullptr);
    ASSERT_TRUE(SuperCacheChooseDir());
    EXPECT_EQ(std::string(SuperCacheTesting::Directory()),
              system + program_invocation_short_name + "/code_cache/super_cache");
    SuperCacheTesting::Reset(m_hooks);
    SuperCacheSetDir(m_root.c_str());
    ASSERT_TRUE(SuperCacheChooseDir());
    EXPECT_EQ(std::string(SuperCacheTesting::Directory()), m_root + "/super_cache") << "the application's choice";
}

TEST_F(SuperCacheTest, TheCompilersSideStoresAndReadsEntryValues)
{
    Start();
    Core::HostMemAllocator allocator;
    char key[32] = "abcdefghijklmnopqrstuvwxyz0123";
    // A shader-source entry: kind 1, one record in slot 4.
    std::vector<uint8_t> entry(32, 0);
    std::memcpy(entry.data(), key, 31);
    const uint32_t header[2] = {1, 8 + 3};
    entry.insert(entry.end(), reinterpret_cast<const uint8_t*>(header), reinterpret_cast<const uint8_t*>(header) + 8);
    const uint8_t record[11] = {4, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    entry.insert(entry.end(), record, record + 11);
    Core::SetCompressedSuperCache(allocator, key, entry.data(), entry.size());

    void* data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(Core::GetResultFromSuperCache(allocator, key, data, size), EC_SUCCESS);
    ASSERT_EQ(size, entry.size());
    EXPECT_EQ(std::memcmp(data, entry.data(), size), 0);
    allocator.Free(data);

    Core::ShaderBinary slots[Core::SHADER_KIND_COUNT] = {};
    ASSERT_EQ(Core::GetShaderSourceResultFromSuperCache(allocator, key, slots, data), EC_SUCCESS);
    ASSERT_EQ(slots[4].size, 3u);
    EXPECT_EQ(std::memcmp(slots[4].data, "abc", 3), 0);
    EXPECT_EQ(slots[4].type, Core::SHADER_BINARY_SOURCE);
    allocator.Free(data);

    // Another kind, and a damaged record, are refused.
    entry[32] = 0;
    char other[32] = "binary";
    std::memcpy(entry.data(), other, 32);
    Core::SetCompressedSuperCache(allocator, other, entry.data(), entry.size());
    EXPECT_EQ(Core::GetShaderSourceResultFromSuperCache(allocator, other, slots, data), EC_FAILURE);
    entry[32] = 1;
    entry[40] = 14;  // slot above 13
    char bad[32] = "bad slot";
    Core::SetCompressedSuperCache(allocator, bad, entry.data(), entry.size());
    EXPECT_EQ(Core::GetShaderSourceResultFromSuperCache(allocator, bad, slots, data), EC_FAILURE);
    char missing[32] = "missing";
    EXPECT_EQ(Core::GetResultFromSuperCache(allocator, missing, data, size), EC_FAILURE);
}

std::string Captured(const std::function<void()>& call)
{
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

bool Logged(const std::string& log, const char* message)
{
    return log.find(std::string(message) + "\n") != std::string::npos;
}

// Every host block of the store comes from the allocator it was given; a
// refused block costs the value, the node or the cleaning pass it was for,
// with the cache's own word for it, and never the application.
TEST_F(SuperCacheTest, RefusedHostMemoryCostsOnlyWhatItWasFor)
{
    TestSupport::HostAllocator host;
    m_hooks.allocator = &host.allocator;
    // No store without its block; a later call makes it.
    host.FailAll(true);
    SuperCacheTesting::Reset(m_hooks);
    ASSERT_TRUE(SuperCacheChooseDir());
    EXPECT_TRUE(Logged(Captured([] { SuperCacheInit(); }), "[SUC] malloc failed."));
    EXPECT_FALSE(SuperCacheIsReady());
    host.FailNone();
    SuperCacheInit();
    ASSERT_TRUE(SuperCacheIsReady());
    m_dir = SuperCacheTesting::Directory();
    EXPECT_GT(host.Live(), 0) << "the store lives in the given allocator";

    const std::vector<uint8_t> value = {1, 2, 3};
    const std::string kept = "kept";
    SuperCacheSet(kept.data(), kept.size(), value.data(), value.size());
    ASSERT_TRUE(fs::exists(PathOf(kept)));

    // A value block refused: the key holds a value without data, which
    // reads as a miss and is never written.
    host.FailNext(1);
    std::string log = Captured([&] { SuperCacheSet(kept.data(), kept.size(), value.data(), value.size()); });
    EXPECT_TRUE(Logged(log, "[SUC] malloc failed.")) << log;
    EXPECT_TRUE(Logged(log, "[SUC] can not write null data to cache.")) << log;
    EXPECT_EQ(Get(kept), 0u);

    // Every block refused: nothing is kept, the set and the get answer as
    // for a miss.
    host.FailAll(true);
    const std::string lost = "lost";
    log = Captured([&] { SuperCacheSet(lost.data(), lost.size(), value.data(), value.size()); });
    EXPECT_TRUE(Logged(log, "[SUC] malloc failed.")) << log;
    EXPECT_FALSE(fs::exists(PathOf(lost)));
    EXPECT_EQ(Get(lost), 0u);

    // A file whose value block is refused is a miss, read again later.
    const std::string planted = "planted";
    Plant(m_dir, planted, FileBytes(value, SucCrc32(0xFFFFFFFF, value.data(), value.size())));
    log = Captured([&] { EXPECT_EQ(Get(planted), 0u); });
    EXPECT_TRUE(Logged(log, "[SUC] malloc failed.")) << log;

    // A cleaning pass without memory removes nothing, not even the files it
    // had already doomed.
    log = Captured([] { SuperCacheTesting::CleanNow(uint64_t{0}, uint64_t{0}); });
    EXPECT_TRUE(Logged(log, "[SUC] clean pass skipped.")) << log;
    EXPECT_TRUE(fs::exists(PathOf(planted)));

    host.FailNone();
    std::vector<uint8_t> read;
    EXPECT_EQ(Get(planted, &read), value.size());
    EXPECT_EQ(read, value);
    SuperCacheSet(lost.data(), lost.size(), value.data(), value.size());
    EXPECT_EQ(Get(lost), value.size());
    SuperCacheTesting::CleanNow(uint64_t{0}, uint64_t{0});
    EXPECT_EQ(FileCount(), 0u);

    SuperCacheTesting::Reset(SuperCacheTesting::Hooks{});
    EXPECT_EQ(host.Live(), 0) << "the teardown gives every block back";
}

std::atomic<int> g_refusedThreadStarts{0};

int RefuseThreadStart(pthread_t*, void* (*)(void*), void*, int)
{
    g_refusedThreadStarts.fetch_add(1);
    return 1;
}

// Threads that cannot start: the cleaning pass is left to a later process,
// and the writer's work is done at once on the setting thread.
TEST_F(SuperCacheTest, RefusedThreadsLeaveCleaningOutAndWriteOnTheSettingThread)
{
    g_refusedThreadStarts = 0;
    m_hooks.synchronousWriter = false;
    m_hooks.delayMilliseconds = 600000;  // a thread that did start would not write in time
    m_hooks.startThread = RefuseThreadStart;
    std::string log = Captured([&] { Start(); });
    EXPECT_TRUE(Logged(log, "[SUC] clean thread not started, old files are kept.")) << log;
    EXPECT_EQ(g_refusedThreadStarts.load(), 1);

    const std::string key = "now";
    const uint8_t value[2] = {1, 2};
    log = Captured([&] { SuperCacheSet(key.data(), key.size(), value, 2); });
    EXPECT_TRUE(Logged(log, "[SUC] writer thread not started, writing now.")) << log;
    EXPECT_EQ(g_refusedThreadStarts.load(), 2);
    EXPECT_TRUE(fs::exists(PathOf(key)));
    EXPECT_EQ(SuperCacheTesting::WaitingValues(), 0u);
    // The writer is idle again: the next set tries a thread again.
    SuperCacheSet("again", 5, value, 2);
    EXPECT_EQ(g_refusedThreadStarts.load(), 3);
    EXPECT_TRUE(fs::exists(PathOf("again")));
}

}  // namespace
