// Values the queue and synchronisation tests share.
#ifndef UMD_VULKAN_DEVICE_TESTS_SYNC_TEST_VALUES_H
#define UMD_VULKAN_DEVICE_TESTS_SYNC_TEST_VALUES_H

#include <cstdint>

// A wait bound no test reaches unless it hangs, even on a loaded machine.
constexpr uint64_t kLongNs = 5000000000ULL;
// The compute-shader and bottom-of-pipe stage bits.
constexpr uint64_t kCompute = 0x800;
constexpr uint64_t kBottom = 0x2000;

#endif
