// Vulkan pipeline-cache data an application hands back, as it is: the cache
// is made from the input and a graphics pipeline of the session's fixed
// stages created through it.  Seeds are the data of caches that hold that
// program, and of an empty one.
#include "fuzz/fuzz_target.h"
#include "fuzz/vk_session.h"

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size))
{
    FuzzVk::Session& vk = FuzzVk::Session::Get();
    const VkPipelineCache cache = vk.Cache(nullptr, 0);
    const std::vector<uint8_t> empty = vk.Data(cache);
    add(empty.data(), empty.size());
    (void)vk.Graphics(cache, vk.vertex, vk.fragment);
    const std::vector<uint8_t> full = vk.Data(cache);
    add(full.data(), full.size());
    vk.vkDestroyPipelineCache(vk.device, cache, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzVk::Session& vk = FuzzVk::Session::Get();
    const VkPipelineCache cache = vk.Cache(data, size);
    if (cache != VK_NULL_HANDLE) {
        (void)vk.Graphics(cache, vk.vertex, vk.fragment);
        (void)vk.Data(cache);
        vk.vkDestroyPipelineCache(vk.device, cache, nullptr);
    }
    return 0;
}
