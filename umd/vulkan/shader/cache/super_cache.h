// The process-wide, persistent shader super cache: values of 1..262,144
// bytes under keys of 1..64 bytes, each in its own file
// ("SUC$", crc, u64 size, value) below a per-application directory, behind
// a table of recently used values.  Writes reach disk through a short-lived
// writer thread 4 seconds later; a cleaning thread removes old files once
// per process.  Host memory comes from the driver's host allocator: when
// it or a thread start fails, the cache does less (a value is not kept,
// the writer runs on the setting thread, no cleaning pass) and says so in
// its log, never stopping the application.
//
// The cache directory and the files in it are trusted only when every
// component is this user's own and not writable by others; all file access
// goes through descriptors of those checked directories, never through a
// path another user could redirect.
#ifndef UMD_VULKAN_SHADER_CACHE_SUPER_CACHE_H
#define UMD_VULKAN_SHADER_CACHE_SUPER_CACHE_H

#include <pthread.h>

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/compile/compile_info.h"

constexpr uint64_t SUPER_CACHE_MAX_KEY_SIZE = 64;
constexpr uint64_t SUPER_CACHE_MAX_VALUE_SIZE = 262144;

// Reflected CRC-32 (0xEDB88320) continued from the given register, so that
// SucCrc32(0xFFFFFFFF, ...) of "123456789" is 0xD202D277.
uint32_t SucCrc32(uint32_t crc, const void* bytes, uint64_t length);

// Takes an application's directory while none is chosen.
void SuperCacheSetDir(const char* path);
// True when a directory for this process's cache is chosen afterwards.
bool SuperCacheChooseDir();
// Creates the store once per process and starts its cleaning thread.
void SuperCacheInit();
// Whether the compiler reads and writes the store at all.
bool SuperCacheInUse();
// What the device layer calls where the store may start: while the
// compiler leaves it dormant, no directory is chosen or created and no
// thread starts; otherwise SuperCacheChooseDir, then SuperCacheInit.
void SuperCacheStartIfUsed();
bool SuperCacheIsReady();
void SuperCacheSet(const void* key, uint64_t keyLength, const void* value, uint64_t valueLength);
// The value's size (0 for a miss); the value is copied only into a buffer
// large enough for it.
uint64_t SuperCacheGet(const void* key, uint64_t keyLength, void* buffer, uint64_t bufferLength);

// The application list's attribute bits of this process, as the device
// layer knows them (0x800 system directory, 0x20000 product preset); none
// until set.
// nameDigestWord gives the first word of the process name's identification
// digest, which names the product preset directory.
void SuperCacheSetAppAttributes(uint32_t attributes, uint32_t (*nameDigestWord)(const char* name));

namespace SuperCacheTesting {

// Test hooks: the fixed path prefixes, the owner the preset directory must
// have, the 4-second delays, a writer that runs on the setting thread, and
// stand-ins for the store's host allocator and for thread creation.
struct Hooks {
    const char* tmpPrefix = "/tmp/";
    const char* systemPrefix = "/data/system/VADozeveRovod/";
    const char* presetPath = "/tmp/preset_shader/super_cache";
    const char* productPrefix = "/qx_product/etc/graphic";
    uint32_t presetOwner = 0;
    uint32_t delayMilliseconds = 4000;
    bool synchronousWriter = false;
    uint64_t now = 0;  // wall clock of the cleaning pass; 0 the real one
    const Core::HostMemAllocator* allocator = nullptr;  // null: the driver's default
    // Answers 0 when the thread started, as OsupThreadCreate (used when null).
    int (*startThread)(pthread_t* thread, void* (*start)(void* arg), void* arg, int unused) = nullptr;
    // Stands in for the compiler's switch in SuperCacheInUse (used when null).
    bool (*inUse)() = nullptr;
};

// Tears the store down (joining its threads) and forgets the chosen
// directory, then takes the hooks for the next set-up.
void Reset(const Hooks& hooks);
// Runs the cleaning pass now with the given policy row, or with the given
// maximum age and total.
void CleanNow(uint32_t policyIndex);
void CleanNow(uint64_t maxAge, uint64_t maxTotal);
const char* PresetPath();
const char* Directory();
uint64_t MemoryBytes();
// Values waiting for the writer or being written.
uint64_t WaitingValues();

}  // namespace SuperCacheTesting

namespace Utils {

// The store keeps values as they are: "compressing" copies the input into
// a new block of the allocator.  False for no input or on allocation
// failure.
template <typename Allocator>
bool ZlibCompress(const void* input, uint64_t size, const Allocator& allocator, void*& output, uint64_t& outputSize)
{
    if (input == nullptr || size == 0) {
        return false;
    }
    void* block = allocator.Allocate(size, 4);
    if (block == nullptr) {
        return false;
    }
    __builtin_memcpy(block, input, size);
    output = block;
    outputSize = size;
    return true;
}

template <typename Allocator>
bool ZlibDecompress(const void* input, uint64_t size, const Allocator& allocator, void*& output, uint64_t& outputSize)
{
    return ZlibCompress(input, size, allocator, output, outputSize);
}

}  // namespace Utils

namespace Core {

// The compiler's side of the store.  Values are pipeline-cache entries;
// keys are 32-byte arrays holding a NUL-terminated string.

// 0 with a new block of the allocator holding the value, or EC_FAILURE.
ErrorCode GetResultFromSuperCache(const HostMemAllocator& allocator, const char (&key)[32], void*& data,
                                  uint64_t& size);
void SetCompressedSuperCache(const HostMemAllocator& allocator, const char (&key)[32], const void* data,
                             uint64_t size);
// A shader-source value (kind 1) parsed into the slots, which point into
// the returned block; the caller frees it.
ErrorCode GetShaderSourceResultFromSuperCache(const HostMemAllocator& allocator, const char (&key)[32],
                                              ShaderBinary (&slots)[SHADER_KIND_COUNT], void*& data);

}  // namespace Core

#endif
