// Query pools, their queries and the jobs that finish a query.  A pool's
// result slots (and, for Vulkan occlusion pools, the per-GPC partial areas)
// live in device memory mapped at the same address on both sides, so the
// jobs recording emits, host reads and host resets all use one address.  A
// query's jobs end in a sync command whose post callback hands the query
// the msync the GPU signals after them; host reads wait on it.
#ifndef UMD_VULKAN_QUERY_QUERY_POOL_H
#define UMD_VULKAN_QUERY_QUERY_POOL_H

#include <cstdint>
#include <mutex>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdlist/query_results.h"

namespace Base {
class BaseContext;
class Msync;
}  // namespace Base

namespace Core {

class Buffer;
class Device;
class DeviceMemory;
class DevMemAllocator;

struct QueryPoolCreateInfo {
    uint32_t flags;
    uint32_t queryType;
    uint32_t queryCount;
    uint32_t pipelineStatistics;
};

// Values a query returns, which is also the output index of its
// availability: 2 for transform-feedback stream queries, 1 for every other
// type.
uint32_t GetQueryResultOutAvaStateIndex(QueryType type);
// 64-bit words per query that a device-side copy reads, availability
// included: occlusion 2, transform-feedback stream and primitives
// generated 3, every other type 1.
uint32_t GetQueryResultBufferSize(QueryType type);
// The number of views of a multiview view mask.
uint32_t GetMultiviewCount(uint32_t viewMask);

class Query {
public:
    // The kernel context releases the msyncs handed to the query; a query
    // without one (outside any pool) drops its references directly.
    Query(ApiMode apiMode, QueryType type, uint32_t stride, uint32_t gpcCount, Base::BaseContext* context = nullptr)
        : m_apiMode(apiMode), m_type(type), m_stride(stride), m_gpcCount(gpcCount), m_context(context)
    {
    }
    // Releases a pending msync.
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    uint64_t GetResultAddr() const { return m_resultAddress; }
    void SetResultAddr(uint64_t address) { m_resultAddress = address; }
    uint64_t GetPartialResultAddr() const { return m_partialAddress; }
    void SetPartialResultData(uint64_t address, uint32_t size)
    {
        m_partialAddress = address;
        m_partialSize = size;
    }
    // GLES stream and primitives-generated queries: their 32-byte
    // availability slot, and the pool's primitive-count buffers their
    // counts are summed from.
    void SetPqAvailableAddr(uint64_t address) { m_availableAddress = address; }
    void SetpqueryResultsHandles(Utils::Vector<DeviceMemory*>* buffers) { m_primitiveBuffers = buffers; }
    uint32_t GetMultiViewNum() const { return m_viewCount; }
    void SetMultiViewNum(uint32_t count) { m_viewCount = count; }
    QueryType GetQueryType() const { return m_type; }
    ApiMode GetApiMode() const { return m_apiMode; }

    // A set-value job marking the query available with the value the last
    // reset left.
    ErrorCode BuildNoDrawsJob(CommandListPool& pool, CommandMemAllocator& memory, uint32_t jobIndex);
    // The job folding the per-GPC partial counts into the result slot.
    ErrorCode BuildQuerySumJob(CommandListPool& pool, CommandMemAllocator& memory, uint32_t jobIndex);
    // Waits for the work of the stages, then writes the GPU time.
    ErrorCode BuildTimeStampJob(CommandListPool& pool, CommandMemAllocator& memory, uint64_t stageMask);
    // Writes a property of the structure as the query's value: its size,
    // with the 56-byte header of type 1 structures counted; 3 for no
    // structure.
    ErrorCode BuildWriteAsPropertiesJob(CommandListPool& pool, CommandMemAllocator& memory,
                                        const VkAccelerationStructureKHR& structure, uint32_t jobIndex);

    // Takes a reference on the msync that tells the query's jobs have run;
    // the one it replaces is released once it signals.
    void SetMsync(Base::Msync* msync);
    Base::Msync* GetMsync();
    // With `wait`, blocks until the msync of the last submission signals:
    // 13 when the device was lost meanwhile, 2 when the wait failed.
    // Releases a signalled msync; never blocks without `wait`.
    ErrorCode WaitAvailable(bool wait);
    // Writes this query's output at `out` as `format` asks: true when the
    // values were written (available, or partial results accepted).
    bool HostGetResult(uint8_t* out, const QueryPoolResultsFormat& format) const;
    // The output of a further view of a multiview timestamp: value 0 and
    // the availability given.
    static void GetMultiviewResult(uint8_t* out, bool available, bool is32Bit);
    // The value a GLES query reads, at most `maximum`: the slot's word, or
    // for stream and primitives-generated queries the sum over the pool's
    // primitive-count buffers (0 when one cannot be mapped).
    uint64_t GetGlesQueryResult(uint64_t maximum) const;

private:
    uint64_t AvailabilityWord() const;
    bool CountsInBuffers() const;
    bool IsAvailable() const;
    template <typename T>
    bool GetResultByFormat(uint8_t* out, const QueryPoolResultsFormat& format) const;
    void ReleaseMsync(Base::Msync* msync) const;

    ApiMode m_apiMode;
    QueryType m_type;
    uint32_t m_stride;
    uint32_t m_gpcCount;
    uint64_t m_resultAddress = 0;
    uint64_t m_partialAddress = 0;
    uint32_t m_partialSize = 0;
    uint32_t m_viewCount = 1;
    uint64_t m_availableAddress = 0;
    Utils::Vector<DeviceMemory*>* m_primitiveBuffers = nullptr;
    Base::BaseContext* m_context;
    std::mutex m_msyncLock;
    Base::Msync* m_msync = nullptr;
};

class QueryPool {
public:
    QueryPool(const Device& device, const HostMemAllocator& allocator, const DevMemAllocator& memory);
    ~QueryPool();
    QueryPool(const QueryPool&) = delete;
    QueryPool& operator=(const QueryPool&) = delete;

    ErrorCode Init(const QueryPoolCreateInfo& info);
    QueryType GetType() const { return m_type; }
    uint32_t GetQueryCount() const { return m_count; }
    // No bounds check: callers check.
    Query* GetQueryAt(uint32_t index) const { return &m_queries[index]; }
    uint32_t GetStride() const { return m_stride; }

    // Zeroes the slots (and partial areas) of the range; a range outside
    // the pool or of no query is ignored.
    void HostReset(uint32_t first, uint32_t count);
    // Writes the outputs of format.queryCount queries from firstQuery at
    // `data`, format.stride apart: 15 when some had no values to write, 2
    // for a range outside the pool or a failed wait, 13 after a device loss.
    ErrorCode HostGetResults(void* data, const QueryPoolResultsFormat& format, bool wait);
    // Clears the slots (and partial areas) of the range on the GPU; 2 for
    // a range outside the pool.
    ErrorCode DeviceReset(CommandListPool& pool, CommandMemAllocator& memory, uint32_t first, uint32_t count);
    // Records the copy of the range's results into `buffer` at
    // format.dstOffset, format.stride apart, behind the transfer work
    // recorded before it: 2 for a range outside the pool or outputs that
    // would not end inside the buffer, 3 for a pool without result memory,
    // nothing recorded then.
    ErrorCode DeviceCopyResults(CommandListPool& pool, CommandMemAllocator& memory, const Buffer& buffer,
                                const QueryPoolResultsFormat& format, bool wait);
    // GLES stream and primitives-generated pools: one more zeroed
    // primitive-count buffer, its GPU address in `address`; 3 for any other
    // pool or when the buffer cannot be kept.
    ErrorCode AllocPrimitiveQueryResultBuffer(uint64_t& address);
    Utils::Vector<DeviceMemory*>& GetPqueryResultsHandles() { return m_primitiveBuffers; }

private:
    ErrorCode CheckDeviceCopy(const Buffer& buffer, const QueryPoolResultsFormat& format) const;
    bool CountsInBuffers() const;
    ErrorCode AllocResultBuffer(uint32_t count, uint32_t alignment);

    const Device* m_device;
    HostMemAllocator m_allocator;
    const DevMemAllocator* m_memory;
    ApiMode m_apiMode = ApiMode::VULKAN;
    uint32_t m_gpcCount = 1;
    QueryType m_type = QUERY_TYPE_OCCLUSION;
    uint32_t m_count = 0;
    uint32_t m_stride = 8;
    uint32_t m_partialStride = 0;
    DeviceMemory* m_results = nullptr;
    DeviceMemory* m_partials = nullptr;
    DeviceMemory* m_available = nullptr;
    uint64_t m_availableAddress = 0;
    Utils::Vector<DeviceMemory*> m_primitiveBuffers;
    Query* m_queries = nullptr;
};

// Unless the queries are of the GLES flavour, a sync command after the FCP
// work that hands the group to SyncPostCallBack when it runs.
void BuildQuerySync(CommandListPool& pool, Utils::Vector<Query*>* group, uint32_t dstChannels);
void SyncPostCallBack(void* group, Base::Msync* msync);

}  // namespace Core

#endif  // UMD_VULKAN_QUERY_QUERY_POOL_H
