// libFuzzer target: the bytes of one super-cache file, read through a
// store in a directory of the fuzzer's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "umd/vulkan/shader/cache/super_cache.h"

namespace {

// Shared by all runs of the process: SetUpOnce fills these on the first run, and a non-empty
// g_prefix marks the setup as done.
std::string g_prefix;
std::string g_dir;
uint64_t g_counter = 0;

void SetUpOnce()
{
    if (!g_prefix.empty()) {
        return;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/krel_suc_fuzz_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    g_prefix = std::string(pattern) + "/";
    // Static, and pointing into g_prefix, so g_prefix must not change after this or tmpPrefix
    // would dangle.
    static SuperCacheTesting::Hooks hooks;
    hooks.tmpPrefix = g_prefix.c_str();
    hooks.systemPrefix = "/nonexistent/";
    hooks.presetPath = "/nonexistent/preset";
    hooks.synchronousWriter = true;
    SuperCacheTesting::Reset(hooks);
    if (!SuperCacheChooseDir()) {
        std::abort();
    }
    SuperCacheInit();
    g_dir = SuperCacheTesting::Directory();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    // A fresh key each run, so that nothing is served from memory.
    const uint64_t key = ++g_counter;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first, as a little-endian host holds the key: key 1 becomes
        // 0100000000000000, so directory 01 and a file named with the other 14 digits.
        const uint8_t b = static_cast<uint8_t>(key >> (8 * i));
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    const std::string sub = g_dir + "/" + hex.substr(0, 2);
    // From key 257 on the directory is already there, so a failing mkdir is expected.
    mkdir(sub.c_str(), 0700);
    const std::string path = sub + "/" + hex.substr(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return 0;
    }
    if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    close(fd);
    std::vector<uint8_t> buffer(SUPER_CACHE_MAX_VALUE_SIZE);
    (void)SuperCacheGet(&key, sizeof(key), buffer.data(), buffer.size());
    // Removes the file so that runs do not fill the disk; at most 256 subdirectories stay.
    unlink(path.c_str());
    return 0;
}
