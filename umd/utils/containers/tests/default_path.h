// The driver's default host callbacks belong to the memory manager, which
// the containers' tests do not link.  One stand-in (default_path.cpp),
// registered before the tests run, records every request that reaches them
// and can refuse blocks.
#ifndef UMD_UTILS_CONTAINERS_TESTS_DEFAULT_PATH_H
#define UMD_UTILS_CONTAINERS_TESTS_DEFAULT_PATH_H

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace ContainerTest {

struct DefaultCall {
    uint64_t size;
    uint64_t alignment;
    VkSystemAllocationScope scope;
};

struct DefaultPath {
    std::vector<DefaultCall> allocs;  // every request, refused ones included
    std::map<void*, size_t> live;     // blocks handed out and not yet freed
    uint64_t frees = 0;
    uint64_t nullFrees = 0;
    bool refuse = false;
};

extern DefaultPath g_defaultPath;

// The stand-in pair as registered.
const Core::HostDefaultCallbacks* StandInCallbacks();

}  // namespace ContainerTest

#endif
