#ifndef UMD_VULKAN_API_TESTS_DEFAULT_CALLBACKS_H
#define UMD_VULKAN_API_TESTS_DEFAULT_CALLBACKS_H

#include <atomic>
#include <cstdint>

// Calls of the default allocation callback so far.
extern std::atomic<uint64_t> g_defaultAllocations;
// Blocks of the default callbacks not yet freed, and their usable bytes.
extern std::atomic<int64_t> g_defaultLiveBlocks;
extern std::atomic<int64_t> g_defaultLiveBytes;

#endif
