// Query pools and the query commands of command buffers.
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/query/query_pool.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/resource/buffer.h"

namespace {

// Implements query pool creation, destruction, host reads and resets, and the query commands
// recorded into command buffers. Each entry point turns its handles into driver objects and passes
// the work to the pool, the command buffer or a draw helper; null pools and command buffers are
// turned away first. Host reads and buffer copies share one builder for the result record, while
// begin and end share one test of the query. The commands return nothing, so a call they refuse is
// dropped silently.
Core::CommandBuffer* CommandBufferOf(VkCommandBuffer commandBuffer)
{
    return Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
}

// Mirrors the reinterpret_cast with which vkCreateQueryPool makes the handle; the two must change
// together.
Core::QueryPool* QueryPoolOf(VkQueryPool pool)
{
    return reinterpret_cast<Core::QueryPool*>(pool);
}

// Begin and end record only for a query of the pool that is not a
// timestamp.
bool CountingQuery(const Core::QueryPool& pool, uint32_t query)
{
    // Query numbers start at zero, so a pool of 4 accepts 0 to 3. Timestamp pools are refused
    // because their values come from vkCmdWriteTimestamp, which does not use this test.
    return query < pool.GetQueryCount() && pool.GetType() != Core::QUERY_TYPE_TIMESTAMP;
}

// The result record both result commands build from their arguments.
Core::QueryPoolResultsFormat ResultsFormat(uint32_t firstQuery, uint32_t queryCount, VkDeviceSize stride,
                                           VkQueryResultFlags flags)
{
    // Value initialisation leaves fields not set below, such as dstOffset, at zero. The wait flag
    // is not part of the record; both callers pass it separately.
    Core::QueryPoolResultsFormat format{};
    // The first two fields have the opposite sense to their Vulkan flags: with flags of 0 the
    // record says 32-bit results, no availability and no partial results, that is 1, 1 and 0.
    format.resultIs32Bit = (flags & VK_QUERY_RESULT_64_BIT) == 0 ? 1 : 0;
    format.withoutAvailability = (flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) == 0 ? 1 : 0;
    format.partialResults = (flags & VK_QUERY_RESULT_PARTIAL_BIT) != 0 ? 1 : 0;
    format.firstQuery = firstQuery;
    format.queryCount = queryCount;
    format.stride = static_cast<uint32_t>(stride);
    return format;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateQueryPool(VkDevice device, const VkQueryPoolCreateInfo* pCreateInfo,
                                                 const VkAllocationCallbacks* pAllocator, VkQueryPool* pQueryPool)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pQueryPool == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // Construction and Init are separate steps: a null pointer here means the object could not be
    // allocated, while Init reports its own error code.
    Core::QueryPool* pool = allocator.NewObject<Core::QueryPool>(*dev, allocator, *dev->GetDevMemAllocator());
    if (pool == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::QueryPoolCreateInfo info{pCreateInfo->flags, static_cast<uint32_t>(pCreateInfo->queryType),
                                         pCreateInfo->queryCount, pCreateInfo->pipelineStatistics};
    const ErrorCode result = pool->Init(info);
    if (result != EC_SUCCESS) {
        // The pool goes back through the allocator that made it. Init may have stopped partway, so
        // deletion has to cope with a pool that is not fully set up.
        allocator.DeleteObject(pool);
        *pQueryPool = VK_NULL_HANDLE;
        return Core::ConvertErrorCodeToVkResult(result);
    }
    *pQueryPool = reinterpret_cast<VkQueryPool>(pool);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyQueryPool(VkDevice device, VkQueryPool queryPool,
                                              const VkAllocationCallbacks* pAllocator)
{
    if (device == VK_NULL_HANDLE || queryPool == VK_NULL_HANDLE) {
        return;
    }
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    // The allocator is rebuilt from the callbacks passed to this call, so they must be compatible
    // with those given at creation. Pools are not reference counted here: the object is deleted at
    // once, and nothing may still be using it.
    dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT).DeleteObject(QueryPoolOf(queryPool));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetQueryPoolResults(VkDevice, VkQueryPool queryPool, uint32_t firstQuery,
                                                     uint32_t queryCount, size_t dataSize, void* pData,
                                                     VkDeviceSize stride, VkQueryResultFlags flags)
{
    if (queryPool == VK_NULL_HANDLE || pData == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Has to come before the size check, which divides by queryCount.
    if (queryCount == 0) {
        return VK_SUCCESS;
    }
    // Dividing avoids the overflow that stride * queryCount could cause. With a dataSize of 64 and
    // 4 queries, a stride of up to 16 passes.
    if (stride > dataSize / queryCount) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Data Size is too small");
    }
    // One result word is 4 or 8 bytes, and availability adds a second word of the same size. The
    // smallest stride therefore runs from 4 bytes for plain 32-bit results to 16 for 64-bit
    // results with availability.
    const VkDeviceSize word = (flags & VK_QUERY_RESULT_64_BIT) != 0 ? 8 : 4;
    const VkDeviceSize minimum = (flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) != 0 ? 2 * word : word;
    if (minimum > stride) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Stride is too small");
    }
    // The last output must fit as well: a stream query's two values and its
    // availability take more than the minimum stride.
    Core::QueryPool& pool = *QueryPoolOf(queryPool);
    // The index counts the values that precede the availability word, and minimum / word - 1 adds
    // 1 when availability is requested. A stream query with 64-bit results and availability has 2
    // + 1 = 3 outputs, or 24 bytes.
    const VkDeviceSize outputs = Core::GetQueryResultOutAvaStateIndex(pool.GetType()) + (minimum / word - 1);
    // With 2 such stream queries, a stride of 16 and a dataSize of 32, both earlier checks pass,
    // yet 16 + 24 = 40 bytes are needed and the call is refused. The product cannot overflow, as
    // stride is already bounded by dataSize / queryCount.
    if ((queryCount - 1) * stride + outputs * word > dataSize) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Data Size is too small");
    }
    const Core::QueryPoolResultsFormat format = ResultsFormat(firstQuery, queryCount, stride, flags);
    const bool wait = (flags & VK_QUERY_RESULT_WAIT_BIT) != 0;
    return Core::ConvertErrorCodeToVkResult(pool.HostGetResults(pData, format, wait));
}

VKAPI_ATTR void VKAPI_CALL vkResetQueryPool(VkDevice, VkQueryPool queryPool, uint32_t firstQuery, uint32_t queryCount)
{
    if (queryPool == VK_NULL_HANDLE) {
        return;
    }
    // Acts on the pool directly from the host, with no command buffer involved;
    // vkCmdResetQueryPool is the recorded counterpart.
    QueryPoolOf(queryPool)->HostReset(firstQuery, queryCount);
}

VKAPI_ATTR void VKAPI_CALL vkCmdResetQueryPool(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                               uint32_t firstQuery, uint32_t queryCount)
{
    if (commandBuffer == VK_NULL_HANDLE || queryPool == VK_NULL_HANDLE) {
        return;
    }
    Core::ResetQueryPool(*CommandBufferOf(commandBuffer), *QueryPoolOf(queryPool), firstQuery, queryCount);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginQuery(VkCommandBuffer commandBuffer, VkQueryPool queryPool, uint32_t query,
                                           VkQueryControlFlags flags)
{
    if (commandBuffer == VK_NULL_HANDLE || queryPool == VK_NULL_HANDLE) {
        return;
    }
    Core::QueryPool& pool = *QueryPoolOf(queryPool);
    // A query that fails the test records nothing, and the application gets no error.
    if (CountingQuery(pool, query)) {
        Core::BeginQuery(*CommandBufferOf(commandBuffer), pool, query, flags);
    }
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndQuery(VkCommandBuffer commandBuffer, VkQueryPool queryPool, uint32_t query)
{
    if (commandBuffer == VK_NULL_HANDLE || queryPool == VK_NULL_HANDLE) {
        return;
    }
    Core::QueryPool& pool = *QueryPoolOf(queryPool);
    // Uses the same test as vkCmdBeginQuery, so when a begin was dropped, the end for the same
    // pool and query is dropped too and no unmatched end is recorded.
    if (CountingQuery(pool, query)) {
        Core::EndQuery(*CommandBufferOf(commandBuffer), pool, query);
    }
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyQueryPoolResults(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                                     uint32_t firstQuery, uint32_t queryCount, VkBuffer dstBuffer,
                                                     VkDeviceSize dstOffset, VkDeviceSize stride,
                                                     VkQueryResultFlags flags)
{
    if (commandBuffer == VK_NULL_HANDLE || queryPool == VK_NULL_HANDLE || dstBuffer == VK_NULL_HANDLE ||
        queryCount == 0) {
        return;
    }
    Core::QueryPoolResultsFormat format = ResultsFormat(firstQuery, queryCount, stride, flags);
    // Only the buffer copy sets an offset; for host reads it stays zero and pData is the start of
    // the output.
    format.dstOffset = dstOffset;
    CommandBufferOf(commandBuffer)
        ->CopyQueryPoolResults(*QueryPoolOf(queryPool), *Core::ApiObjectCast<Core::Buffer*>(dstBuffer), format,
                               (flags & VK_QUERY_RESULT_WAIT_BIT) != 0);
}

VKAPI_ATTR void VKAPI_CALL vkCmdWriteTimestamp(VkCommandBuffer commandBuffer, VkPipelineStageFlagBits pipelineStage,
                                               VkQueryPool queryPool, uint32_t query)
{
    if (commandBuffer == VK_NULL_HANDLE || queryPool == VK_NULL_HANDLE) {
        return;
    }
    // CountingQuery must not be applied here, since it refuses the very pools that timestamps are
    // written to.
    Core::WriteTimestamp(*CommandBufferOf(commandBuffer), static_cast<uint64_t>(pipelineStage), *QueryPoolOf(queryPool),
                         query);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginQueryIndexedEXT(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                                     uint32_t query, VkQueryControlFlags flags, uint32_t)
{
    // Forwarding keeps the null checks and the CountingQuery test in one place for both forms of
    // the command.
    vkCmdBeginQuery(commandBuffer, queryPool, query, flags);
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndQueryIndexedEXT(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                                   uint32_t query, uint32_t)
{
    // Goes through vkCmdEndQuery for the same reason, so begin and end stay matched whichever form
    // the application calls.
    vkCmdEndQuery(commandBuffer, queryPool, query);
}

}  // extern "C"
