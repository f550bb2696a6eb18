// libFuzzer target: pipeline-cache initial data behind a valid header,
// then writing it out, reading that back and merging.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "umd/vulkan/shader/cache/pipeline_cache.h"

// The fixed header in front gets each input past the header comparison, so the fuzzed bytes reach
// the entry parser. Return values are dropped because refused input is a normal outcome; a crash
// or sanitizer report is the failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> blob(Core::PIPELINE_CACHE_HEADER_SIZE + size);
    std::memcpy(blob.data(), Core::PipelineCacheCommon::GetPipelineCacheHeader(), Core::PIPELINE_CACHE_HEADER_SIZE);
    // memcpy needs valid pointers even for zero bytes, and an empty input need not bring one.
    if (size != 0) {
        std::memcpy(blob.data() + Core::PIPELINE_CACHE_HEADER_SIZE, data, size);
    }
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = blob.size();
    info.pInitialData = blob.data();
    Core::PipelineCacheCommon cache{Core::HostMemAllocator()};
    (void)cache.Init(info);
    size_t out = 0;
    (void)cache.GetData(&out, nullptr);
    std::vector<uint8_t> written(out);
    (void)cache.GetData(&out, written.data());
    Core::PipelineCacheCommon merged{Core::HostMemAllocator()};
    (void)merged.Merge(cache);
    return 0;
}
