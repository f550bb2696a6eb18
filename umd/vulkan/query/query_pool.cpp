/*
 * Backs Vulkan and GLES queries with memory and gets their results to the host or, through FCP
 * jobs, into a buffer. The pool allocates slots for all its queries at once and gives each query
 * the addresses of its own part; the query then builds the jobs that fill it and reads it back.
 * Host reads, jobs and the device copy share one slot layout: values first, then an availability
 * word, while in a one-word slot a nonzero value is its own availability. After recording, a sync
 * callback hands each query the msync of its submission, and a waiting read sleeps on that before
 * it looks at the slot.
 */
#include "umd/vulkan/query/query_pool.h"

#include <algorithm>
#include <limits>

#include "umd/base/base_context.h"
#include "umd/base/msync.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/svd_cfd.h"
#include "umd/desc/sync_channel.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/fcp_builder.h"
#include "umd/vulkan/cmdlist/fcp_operations.h"
#include "umd/vulkan/cmdlist/set_value_job.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/resource/accel_struct.h"
#include "umd/vulkan/resource/buffer.h"

namespace Core {

namespace {

// Query jobs run on the FCP's channel.
constexpr int32_t QUERY_JOB_CHANNEL = Gpu::EMIT_CHANNEL_NULL;
// The memory-histogram channel of query memory.
constexpr uint32_t QUERY_MEMORY_USAGE = 8;
// Serves both as the alignment of the partial block and as the rounding of each query's share, so
// every query's partial counts start on such a boundary.
constexpr uint32_t PARTIAL_ALIGNMENT = 256;
// The structure type whose property counts a header before its data.
constexpr uint32_t ACCEL_STRUCT_TYPE_WITH_HEADER = 1;
constexpr uint64_t ACCEL_HEADER_BYTES = 56;
// A GLES stream or primitives-generated query's availability slot.
constexpr uint32_t GLES_AVAILABILITY_BYTES = 32;

// All query jobs take these settings, so each one carries a job barrier. Only the copy to a buffer
// asks for the end of a chain.
JobEmitInfo QueryJobEmit(uint32_t jobIndex, bool chainEnd = false)
{
    JobEmitInfo emit;
    emit.channel = QUERY_JOB_CHANNEL;
    emit.jobIndex = jobIndex;
    emit.dependencyIndex = 0;
    emit.chainEnd = chainEnd;
    emit.jobBarrier = true;
    emit.suppressPrefetch = true;
    return emit;
}

// Alloc and Free must be given the same info, so that memory is taken off the usage channel it was
// charged to.
DevMemAllocInfo QueryMemoryInfo()
{
    DevMemAllocInfo info = {};
    info.usageType = QUERY_MEMORY_USAGE;
    return info;
}

// One set-value job: 1 when command memory is exhausted.
ErrorCode EmitSetValue(CommandListPool& pool, CommandMemAllocator& memory, uint64_t target,
                       GpuSvdValueDescriptor kind, uint64_t value, const JobEmitInfo& emit)
{
    const SetValueJobBuilder::Config config{target, kind, value, GPU_SVD_INTERRUPT_OFF, 0};
    return SetValueJobBuilder(config, "").Emit(emit, pool, memory);
}

struct QueryTypeValue {
    QueryType type;
    uint32_t value;
};

// A type no row names yields 1.
template <size_t N>
uint32_t LookUp(const QueryTypeValue (&rows)[N], QueryType type)
{
    const QueryTypeValue* row =
        std::find_if(rows, rows + N, [type](const QueryTypeValue& r) { return r.type == type; });
    return row != rows + N ? row->value : 1;
}

// The value the host reads of a query when the kernel is bypassed: no GPU
// ever writes the slots then.
constexpr uint64_t BYPASS_RESULT = 1000;

}  // namespace

// Index of the availability among the outputs, which is also the number of values before it. A
// 64-bit stream result has values at bytes 0 and 8 and its availability at byte 16; a timestamp
// has its availability at index 1.
uint32_t GetQueryResultOutAvaStateIndex(QueryType type)
{
    static constexpr QueryTypeValue rows[] = {
        {QUERY_TYPE_OCCLUSION, 1}, {QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM, 2}, {QUERY_TYPE_PRIMITIVES_GENERATED, 1}};
    return LookUp(rows, type);
}

// Number of 64-bit words read from a slot, availability included. For primitives-generated queries
// this is 3 although one value goes out, since their availability sits in word 2. Types without a
// row have a single word that is both value and availability.
uint32_t GetQueryResultBufferSize(QueryType type)
{
    static constexpr QueryTypeValue rows[] = {
        {QUERY_TYPE_OCCLUSION, 2}, {QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM, 3}, {QUERY_TYPE_PRIMITIVES_GENERATED, 3}};
    return LookUp(rows, type);
}

// One view per set bit: mask 0b1011 gives 3, and mask 0 gives 0.
uint32_t GetMultiviewCount(uint32_t viewMask)
{
    return PopCount(viewMask);
}

// Takes no lock, so no other thread may still be using the query.
Query::~Query()
{
    ReleaseMsync(m_msync);
}

// Gives back one reference, through the context if there is one. It leaves m_msync as it is, so a
// caller that releases the query's own msync must also replace or null the member; WaitAvailable
// uses it for a private reference too.
void Query::ReleaseMsync(Base::Msync* msync) const
{
    if (msync == nullptr) {
        return;
    }
    if (m_context != nullptr) {
        m_context->FreeMsync(msync);
    } else {
        msync->DeRefMsync();
    }
}

// The query holds exactly one reference to its current msync. Setting the same msync again changes
// nothing, so the count cannot grow through repeats, and null leaves the query with nothing to
// wait for.
void Query::SetMsync(Base::Msync* msync)
{
    std::lock_guard<std::mutex> guard(m_msyncLock);
    if (msync == m_msync) {
        return;
    }
    if (m_msync != nullptr) {
        // The previous submission's msync goes back once it signals; one
        // that has signalled already (or cannot be watched) goes now.
        if (m_context == nullptr || SyncManager::FreeItself(*m_context, m_msync) != EC_SUCCESS) {
            ReleaseMsync(m_msync);
        }
    }
    if (msync != nullptr) {
        msync->RefMsyc();
    }
    m_msync = msync;
}

// The pointer comes without a reference of its own: once the lock is dropped, another thread may
// release it through SetMsync or WaitAvailable.
Base::Msync* Query::GetMsync()
{
    std::lock_guard<std::mutex> guard(m_msyncLock);
    return m_msync;
}

// Sleeps first if asked to, then drops the query's msync if it has signalled. Success does not
// mean the result is there: that is decided afterwards by the availability word in memory.
ErrorCode Query::WaitAvailable(bool wait)
{
    if (wait) {
        // A reference of the waiter's own: another thread's read may
        // release the query's while this one sleeps.
        Base::Msync* msync = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_msyncLock);
            msync = m_msync;
            if (msync != nullptr) {
                msync->RefMsyc();
            }
        }
        if (msync != nullptr) {
            // The lock is not held here, so SetMsync and other readers can go on while this thread
            // sleeps.
            const uint32_t waited = msync->Wait(Base::MSYNC_WAIT_FOREVER);
            // Must be read before the reference is released, since that may be the last one. A
            // forced msync reports a lost device whatever the wait itself returned.
            const bool lost = msync->Forced();
            ReleaseMsync(msync);
            if (lost) {
                return EC_DEVICE_LOST;
            }
            if (waited != Base::MSYNC_WAIT_SUCCESS) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    // The member is looked at afresh, because a new submission may have replaced it during the
    // sleep. A newer msync that has not signalled stays in place.
    std::lock_guard<std::mutex> guard(m_msyncLock);
    if (m_msync != nullptr && m_msync->IsSet() && m_msync->SyncSignaled()) {
        ReleaseMsync(m_msync);
        m_msync = nullptr;
    }
    return EC_SUCCESS;
}

// Must give the same answer as the pool's test of this name: for these queries the pool sets an
// availability address and a buffer list but no result address.
bool Query::CountsInBuffers() const
{
    return m_apiMode == ApiMode::GLES &&
           (m_type == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM || m_type == QUERY_TYPE_PRIMITIVES_GENERATED);
}

// The GPU changes these words while the host runs, hence the volatile reads. The word chosen for
// each type must be the one AvailabilityWord returns for the jobs to write.
bool Query::IsAvailable() const
{
    if (CountsInBuffers()) {
        return m_availableAddress != 0 && *reinterpret_cast<const volatile uint64_t*>(m_availableAddress) != 0;
    }
    const auto* words = reinterpret_cast<const volatile uint64_t*>(m_resultAddress);
    switch (m_type) {
    case QUERY_TYPE_OCCLUSION:
        // A GLES occlusion query always counts as available, which is why BuildNoDrawsJob writes
        // no word for it.
        return m_apiMode == ApiMode::GLES || words[1] != 0;
    case QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM:
    case QUERY_TYPE_PRIMITIVES_GENERATED:
        return words[2] != 0;
    default:
        return m_apiMode == ApiMode::GLES || words[0] != 0;
    }
}

// Returns whether the values were written. With neither availability nor partial results the value
// outputs keep what the caller had there, but the availability output is still set to 0 if
// requested.
template <typename T>
bool Query::GetResultByFormat(uint8_t* out, const QueryPoolResultsFormat& format) const
{
    constexpr uint64_t maximum = std::numeric_limits<T>::max();
    const auto put = [out](uint32_t index, uint64_t value) {
        // A plain cast drops the high bits, so callers clamp first: a count of 0x100000005 read as
        // 32 bits gives 0xFFFFFFFF, not 5. The bytes are copied because the output need not be
        // aligned for T.
        const T narrowed = static_cast<T>(value);
        (void)memcpy_s(out + index * sizeof(T), sizeof(T), &narrowed, sizeof(T));
    };
    // GLES returns one value for each type, so its availability is at index 1 even for a stream
    // query, where Vulkan has it at 2.
    const uint32_t availableAt = m_apiMode == ApiMode::VULKAN ? GetQueryResultOutAvaStateIndex(m_type) : 1;
    // Comes before any slot is read, so a bypassed run never depends on what the memory holds.
    if (GetQueueSwitches().kmdBypass) {
        put(0, BYPASS_RESULT);
        if (format.withoutAvailability == 0) {
            put(availableAt, 1);
        }
        return true;
    }
    if (m_apiMode != ApiMode::VULKAN && m_apiMode != ApiMode::GLES) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Get query result apiMode is illegal.");
        return false;
    }
    // Read once and before the values, so the availability put out below never claims more than
    // was known when the values were read.
    const bool available = IsAvailable();
    // With partial results allowed, an unavailable query still counts as written, and
    // HostGetResults then does not report it as not ready.
    const bool written = available || format.partialResults != 0;
    if (written && m_apiMode == ApiMode::GLES) {
        put(0, GetGlesQueryResult(maximum));
    } else if (written) {
        const auto* words = reinterpret_cast<const volatile uint64_t*>(m_resultAddress);
        for (uint32_t i = 0; i < availableAt; ++i) {
            put(i, std::min<uint64_t>(uint64_t{words[i]}, maximum));
        }
    }
    if (format.withoutAvailability == 0) {
        put(availableAt, available ? 1 : 0);
    }
    return written;
}

bool Query::HostGetResult(uint8_t* out, const QueryPoolResultsFormat& format) const
{
    return format.resultIs32Bit != 0 ? GetResultByFormat<uint32_t>(out, format)
                                     : GetResultByFormat<uint64_t>(out, format);
}

// Fills the outputs of one further view: value 0, then the availability, 8 bytes in all for 32-bit
// results and 16 for 64-bit ones.
void Query::GetMultiviewResult(uint8_t* out, bool available, bool is32Bit)
{
    if (is32Bit) {
        const uint32_t words[2] = {0, available ? 1U : 0U};
        (void)memcpy_s(out, sizeof(words), words, sizeof(words));
    } else {
        const uint64_t words[2] = {0, available ? 1U : 0U};
        (void)memcpy_s(out, sizeof(words), words, sizeof(words));
    }
}

// Queries with a slot return its first word, clamped. The others add up one word from each
// primitive-count buffer, and without buffers the sum is 0.
uint64_t Query::GetGlesQueryResult(uint64_t maximum) const
{
    if (!CountsInBuffers()) {
        const uint64_t value = *reinterpret_cast<const volatile uint64_t*>(m_resultAddress);
        return std::min(value, maximum);
    }
    // Stream queries return the primitives written, the others those
    // generated.
    const uint64_t word = m_type == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM ? 1 : 0;
    uint64_t sum = 0;
    const uint64_t buffers = m_primitiveBuffers != nullptr ? m_primitiveBuffers->Size() : 0;
    for (uint64_t i = 0; i < buffers && sum != maximum; ++i) {
        DeviceMemory* buffer = (*m_primitiveBuffers)[i];
        Mmngr::MemoryMapHandle mapping;
        // One buffer that cannot be mapped makes the whole result 0; the sum so far is dropped.
        if (buffer->DeviceMemRangeMap(0, buffer->GetSize(), mapping) != 0 || mapping.GetCpuAddr() == nullptr) {
            return 0;
        }
        // Must come before the copy, so that the host reads what the GPU wrote and not older
        // cached data.
        buffer->DeviceMemRangeSyncToCpu(0, buffer->GetSize(), mapping, false);
        uint64_t value = 0;
        (void)memcpy_s(&value, sizeof(value), static_cast<const uint8_t*>(mapping.GetCpuAddr()) + word * 8,
                       sizeof(value));
        buffer->DeviceMemRangeUnmap(mapping);
        // The sum saturates: it is one output of at most `maximum`.
        value = std::min(value, maximum);
        // Compares with the room left instead of adding first, so the addition cannot wrap even at
        // 64 bits. With maximum 100, sum 90 and value 20, 20 exceeds the 10 left and the sum
        // becomes 100, which also ends the loop.
        sum = value > maximum - sum ? maximum : sum + value;
    }
    return sum;
}

// Address of the word IsAvailable tests: offset 8 is words[1] and offset 16 is words[2]. The two
// must change together, or finished queries would never read as available.
uint64_t Query::AvailabilityWord() const
{
    if (CountsInBuffers()) {
        return m_availableAddress;
    }
    switch (m_type) {
    case QUERY_TYPE_OCCLUSION:
        return m_resultAddress + 8;
    case QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM:
    case QUERY_TYPE_PRIMITIVES_GENERATED:
        return m_resultAddress + 16;
    default:
        return m_resultAddress;
    }
}

// Makes a query available without adding to its counts, by writing 1 to its availability word.
ErrorCode Query::BuildNoDrawsJob(CommandListPool& pool, CommandMemAllocator& memory, uint32_t jobIndex)
{
    if (m_apiMode == ApiMode::GLES && m_type == QUERY_TYPE_OCCLUSION) {
        return EC_SUCCESS;
    }
    return EmitSetValue(pool, memory, AvailabilityWord(), GPU_SVD_VALUE_IMMEDIATE, 1, QueryJobEmit(jobIndex));
}

// For Vulkan, one FCP job adds up the partial counts of all GPCs into the slot. GLES pools get no
// partial memory, so there it is enough to mark the query available.
ErrorCode Query::BuildQuerySumJob(CommandListPool& pool, CommandMemAllocator& memory, uint32_t jobIndex)
{
    if (m_apiMode == ApiMode::GLES) {
        return BuildNoDrawsJob(pool, memory, jobIndex);
    }
    // The summed count and the availability replace the whole slot.
    const Fcp::ProcessQueryPoolResultsInfo info{m_gpcCount, m_partialSize, m_stride, m_partialAddress,
                                                m_resultAddress};
    return Fcp::ProcessOcclusionQuery(info).Emit(memory, pool, QueryJobEmit(jobIndex));
}

ErrorCode Query::BuildTimeStampJob(CommandListPool& pool, CommandMemAllocator& memory, uint64_t stageMask)
{
    // The FCP has to wait for the channels of the given stages first; without this the time could
    // be taken before their work is done.
    SyncManager::PipelineStageSync(pool, SyncManager::VulkanStageMaskToSyncChannelMask(stageMask, false),
                                   SYNC_CHANNEL_FCP, false);
    // The kind asks for a timestamp, so the value argument is just 0.
    return EmitSetValue(pool, memory, m_resultAddress, GPU_SVD_VALUE_TIMESTAMP, 0, QueryJobEmit(0));
}

// The size is read on the host while recording and goes into the job as an immediate, so later
// changes to the structure do not reach a job already recorded. A null structure fails with no job
// emitted.
ErrorCode Query::BuildWriteAsPropertiesJob(CommandListPool& pool, CommandMemAllocator& memory,
                                           const VkAccelerationStructureKHR& structure, uint32_t jobIndex)
{
    const auto* accel = ApiObjectCast<const AccelStruct*>(structure);
    if (accel == nullptr) {
        return EC_FAILURE;
    }
    // Only the type with a header gets the extra bytes: a size of 1000 is then reported as 1056.
    const uint64_t header = accel->GetType() == ACCEL_STRUCT_TYPE_WITH_HEADER ? ACCEL_HEADER_BYTES : 0;
    const uint64_t value = accel->GetSize() + header;
    return EmitSetValue(pool, memory, m_resultAddress, GPU_SVD_VALUE_IMMEDIATE, value, QueryJobEmit(jobIndex));
}

QueryPool::QueryPool(const Device& device, const HostMemAllocator& allocator, const DevMemAllocator& memory)
    : m_device(&device), m_allocator(allocator), m_memory(&memory), m_primitiveBuffers(m_allocator)
{
    const PhysicalDevice* physical = device.GetPhysicalDev();
    // At least 1, so the partial stride computed from it can never be 0.
    m_gpcCount = physical != nullptr && physical->GetAllGpcNums() != 0 ? physical->GetAllGpcNums() : 1;
}

// Also cleans up after an Init that returned early, so each block is checked by itself. The
// queries may go last because their destructor touches only the msync, not the slots.
QueryPool::~QueryPool()
{
    const DevMemAllocInfo info = QueryMemoryInfo();
    if (m_partials != nullptr) {
        m_memory->Free(*m_partials, &info);
    }
    for (uint64_t i = 0; i < m_primitiveBuffers.Size(); ++i) {
        m_memory->Free(*m_primitiveBuffers[i], &info);
    }
    m_primitiveBuffers.Clear();
    if (m_results != nullptr) {
        m_memory->Free(*m_results, &info);
    }
    if (m_available != nullptr) {
        m_memory->Free(*m_available, &info);
    }
    if (m_queries != nullptr) {
        m_allocator.DeleteArray(m_queries, m_count);
    }
}

// An empty pool succeeds without memory. On failure m_count stays 0, so the range checks of the
// other methods refuse every query, and blocks already allocated are left to the destructor.
ErrorCode QueryPool::Init(const QueryPoolCreateInfo& info)
{
    if (info.queryCount == 0) {
        return EC_SUCCESS;
    }
    m_type = static_cast<QueryType>(info.queryType);
    m_apiMode = m_device->GetApiMode();
    // Each stride is the slot's words times 8: occlusion has a count and availability (16), a
    // Vulkan stream two counts and availability (24), and the default types one word (8).
    uint32_t alignment = 8;
    switch (m_type) {
    case QUERY_TYPE_OCCLUSION:
        alignment = 16;
        m_stride = 16;
        break;
    case QUERY_TYPE_PRIMITIVES_GENERATED:
        alignment = 32;
        m_stride = 32;
        break;
    case QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM:
        alignment = m_apiMode == ApiMode::GLES ? 32 : 16;
        m_stride = m_apiMode == ApiMode::GLES ? 32 : 24;
        break;
    default:
        m_stride = 8;
        break;
    }
    // Multiplied in 64 bits so that the limit sees the true size. At stride 16, 268435455 queries
    // still fit and one more is refused.
    const uint64_t bytes = static_cast<uint64_t>(info.queryCount) * m_stride;
    if (bytes > UINT32_MAX) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode allocated = AllocResultBuffer(info.queryCount, alignment);
    if (allocated != EC_SUCCESS) {
        return allocated;
    }
    const DevMemAllocInfo memInfo = QueryMemoryInfo();
    if (m_type == QUERY_TYPE_OCCLUSION && m_apiMode != ApiMode::GLES) {
        // Eight bytes per GPC, rounded up: 6 GPCs need 48 bytes and get 256, while 40 need 320 and
        // get 512.
        m_partialStride = Utils::Pow2U32RoundUp(m_gpcCount * 8, PARTIAL_ALIGNMENT);
        const uint64_t partialBytes = static_cast<uint64_t>(info.queryCount) * m_partialStride;
        if (partialBytes > UINT32_MAX) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const uint32_t gotPartial =
            m_memory->Alloc(DEV_MEM_TYPE_INTERNAL_UNCACHED, partialBytes, PARTIAL_ALIGNMENT, m_partials, &memInfo);
        // Nulled so that the destructor does not free a handle from a failed call. A call that
        // reports success but gives no memory is returned as out of device memory.
        if (gotPartial != 0 || m_partials == nullptr) {
            m_partials = nullptr;
            return LogFail(gotPartial != 0 ? static_cast<ErrorCode>(gotPartial) : EC_OUT_OF_DEVICE_MEMORY,
                           LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Get queryPool's partial result memory handle fail.");
        }
        if (m_partials->GetCpuAddr() == 0) {
            return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "Get queryPool's partial result cpu address fail.");
        }
        (void)memset_s(reinterpret_cast<void*>(m_partials->GetCpuAddr()), partialBytes, 0, partialBytes);
    }
    m_queries =
        m_allocator.NewArray<Query>(info.queryCount, m_apiMode, m_type, m_stride, m_gpcCount, m_device->GetBaseCtx());
    if (m_queries == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_count = info.queryCount;
    for (uint32_t i = 0; i < m_count; ++i) {
        if (CountsInBuffers()) {
            // All queries share the pool's own list, so buffers added after Init are seen by each
            // of them, and the pool must stay in place as long as its queries.
            m_queries[i].SetpqueryResultsHandles(&m_primitiveBuffers);
            m_queries[i].SetPqAvailableAddr(m_availableAddress + static_cast<uint64_t>(i) * GLES_AVAILABILITY_BYTES);
            continue;
        }
        m_queries[i].SetResultAddr(m_results->GetCpuAddr() + static_cast<uint64_t>(i) * m_stride);
        if (m_partials != nullptr) {
            m_queries[i].SetPartialResultData(m_partials->GetCpuAddr() + static_cast<uint64_t>(i) * m_partialStride,
                                              m_partialStride);
        }
    }
    return EC_SUCCESS;
}

// Has to match the test in Query, which picks the addresses this class sets.
bool QueryPool::CountsInBuffers() const
{
    return m_apiMode == ApiMode::GLES &&
           (m_type == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM || m_type == QUERY_TYPE_PRIMITIVES_GENERATED);
}

// GLES stream and primitives-generated pools have no slots: their counts
// live in the primitive-count buffers and only availability has memory of
// its own.
ErrorCode QueryPool::AllocResultBuffer(uint32_t count, uint32_t alignment)
{
    const DevMemAllocInfo info = QueryMemoryInfo();
    if (CountsInBuffers()) {
        const uint64_t bytes = static_cast<uint64_t>(count) * GLES_AVAILABILITY_BYTES;
        // One 32-byte availability entry per query, the same step Init uses to place the
        // addresses.
        const uint32_t got =
            m_memory->Alloc(DEV_MEM_TYPE_INTERNAL_UNCACHED, bytes, GLES_AVAILABILITY_BYTES, m_available, &info);
        if (got != 0 || m_available == nullptr) {
            m_available = nullptr;
            return LogFail(got != 0 ? static_cast<ErrorCode>(got) : EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR,
                           LOG_MODULE_CORE, "Get availableHandlet memory handle fail.");
        }
        m_availableAddress = m_available->GetGpuAddr();
        return EC_SUCCESS;
    }
    const uint64_t bytes = static_cast<uint64_t>(count) * m_stride;
    const uint32_t got = m_memory->Alloc(DEV_MEM_TYPE_INTERNAL_UNCACHED, bytes, alignment, m_results, &info);
    if (got != 0 || m_results == nullptr) {
        m_results = nullptr;
        return LogFail(got != 0 ? static_cast<ErrorCode>(got) : EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR,
                       LOG_MODULE_CORE, "Get queryPool's result memory handle fail.");
    }
    if (m_results->GetCpuAddr() == 0) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Get queryPool's result cpu address fail.");
    }
    return EC_SUCCESS;
}

// Zeroing a slot clears counts and availability together. Slots lie one after another, so a single
// fill from the first query's address covers the range.
void QueryPool::HostReset(uint32_t first, uint32_t count)
{
    // A bad range is ignored, as there is no error to return. Subtracting avoids a wrap: with 8
    // queries, first 2 and count UINT32_MAX, the sum would wrap to 1 and pass, but here the count
    // exceeds 6.
    if (count == 0 || first >= m_count || count > m_count - first) {
        return;
    }
    if (m_results != nullptr) {
        const uint64_t bytes = static_cast<uint64_t>(count) * m_stride;
        (void)memset_s(reinterpret_cast<void*>(m_queries[first].GetResultAddr()), bytes, 0, bytes);
    }
    if (m_apiMode == ApiMode::GLES) {
        return;
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        m_queries[i].SetMultiViewNum(1);
    }
    if (m_partials != nullptr) {
        const uint64_t bytes = static_cast<uint64_t>(count) * m_partialStride;
        (void)memset_s(reinterpret_cast<void*>(m_queries[first].GetPartialResultAddr()), bytes, 0, bytes);
    }
}

// Reads the queries in order and goes on past those not ready, so later ones still get their
// outputs. A failed wait ends the call at once, with the earlier outputs already written.
ErrorCode QueryPool::HostGetResults(void* data, const QueryPoolResultsFormat& format, bool wait)
{
    if (format.queryCount == 0) {
        return EC_SUCCESS;
    }
    if (data == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (format.firstQuery > m_count || m_count - format.firstQuery < format.queryCount) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    auto* out = static_cast<uint8_t*>(data);
    uint32_t written = 0;
    for (uint32_t n = 0; n < format.queryCount; ++n) {
        Query& query = m_queries[format.firstQuery + n];
        const ErrorCode waited = query.WaitAvailable(wait);
        if (waited != EC_SUCCESS) {
            return waited;
        }
        if (!query.HostGetResult(out + static_cast<uint64_t>(format.stride) * n, format)) {
            continue;
        }
        ++written;
        // A timestamp written in a multiview pass stands for the queries
        // of its further views, which read 0.
        if (query.GetQueryType() != QUERY_TYPE_TIMESTAMP || query.GetMultiViewNum() < 2 ||
            format.withoutAvailability != 0) {
            continue;
        }
        const bool available = true;
        // Advancing n here makes the outer loop skip the views filled in. With 4 queries asked for
        // and a timestamp of 3 views at n = 0, outputs 1 and 2 are filled and the loop goes on at
        // 3. The bound on n keeps the views inside the requested range.
        for (uint32_t view = 1; view < query.GetMultiViewNum() && n + 1 < format.queryCount; ++view) {
            ++n;
            Query::GetMultiviewResult(out + static_cast<uint64_t>(format.stride) * n, available,
                                      format.resultIs32Bit != 0);
            ++written;
        }
    }
    // Not ready if even one query had no values to write.
    return written < format.queryCount ? EC_NOT_READY : EC_SUCCESS;
}

ErrorCode QueryPool::CheckDeviceCopy(const Buffer& buffer, const QueryPoolResultsFormat& format) const
{
    // An offset inside the buffer is established here, so that the subtraction further down cannot
    // wrap. First must be an existing query even for a count of 0, because the copy takes that
    // query's address.
    if (format.firstQuery >= m_count || m_count - format.firstQuery < format.queryCount ||
        buffer.GetAddress() > UINT64_MAX - format.dstOffset || format.dstOffset >= buffer.GetSize()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The GPU writes every output whole: the last must end inside the
    // buffer, or the copy would overwrite the memory after it.
    if (format.queryCount != 0) {
        const uint64_t width = format.resultIs32Bit != 0 ? 4 : 8;
        const uint64_t values = GetQueryResultOutAvaStateIndex(m_type) + (format.withoutAvailability != 0 ? 0 : 1);
        // The last output needs only its values, not a full stride. Three 64-bit stream results
        // with availability at stride 24 end at 2 * 24 + 3 * 8 = 72; a buffer of 100 bytes with
        // offset 40 has 60 left and is refused.
        const uint64_t end = uint64_t{format.queryCount - 1} * format.stride + values * width;
        if (end > buffer.GetSize() - format.dstOffset) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // A pool with no slots has nothing a copy could read.
    return m_results == nullptr ? EC_FAILURE : EC_SUCCESS;
}

ErrorCode QueryPool::DeviceCopyResults(CommandListPool& pool, CommandMemAllocator& memory, const Buffer& buffer,
                                       const QueryPoolResultsFormat& format, bool)
{
    const ErrorCode checked = CheckDeviceCopy(buffer, format);
    if (checked != EC_SUCCESS) {
        return checked;
    }
    // The program steps through the slots by the pool's stride (a
    // primitives-generated slot holds a fourth word the copy never reads)
    // and reads each slot's words up to its availability.
    Fcp::QueryData data{};
    data.format = format;
    data.resultBytes = static_cast<uint32_t>(
        Utils::Pow2U64RoundUp(static_cast<uint64_t>(format.queryCount) * m_stride, Fcp::OCTAWORD));
    // Clamped rather than cut off, so a buffer with more than 4 GiB left does not appear small.
    // The range itself was already checked in 64 bits.
    data.dstSpace = static_cast<uint32_t>(std::min<uint64_t>(buffer.GetSize() - format.dstOffset, UINT32_MAX));
    data.srcAddress = m_queries[format.firstQuery].GetResultAddr();
    data.dstAddress = buffer.GetAddress() + format.dstOffset;
    data.queryType = m_type;
    // Source words include the availability and result values do not: 2 and 1 for occlusion, 3 and
    // 2 for streams, 3 and 1 for primitives generated.
    data.sourceValues = GetQueryResultBufferSize(m_type);
    data.resultValues = GetQueryResultOutAvaStateIndex(m_type);
    data.srcStride = m_stride;
    // The copy is a transfer to the application but runs on the FCP. This sync makes it wait for
    // earlier transfers, and the one after it makes later transfers wait for the copy.
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_TRANSFER, SYNC_CHANNEL_FCP, false);
    JobEmitInfo emit = QueryJobEmit(0, true);
    const ErrorCode copied = Fcp::CopyQueryPoolResults(data, "").Emit(memory, pool, emit);
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_FCP, SYNC_CHANNEL_TRANSFER, false);
    return copied;
}

ErrorCode QueryPool::DeviceReset(CommandListPool& pool, CommandMemAllocator& memory, uint32_t first, uint32_t count)
{
    // Unlike HostReset, a bad range is reported, and nothing is recorded for it.
    if (first >= m_count || m_count - first < count) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        m_queries[i].SetMultiViewNum(1);
    }
    const JobEmitInfo emit = QueryJobEmit(0);
    ErrorCode cleared = EC_SUCCESS;
    if (m_results != nullptr) {
        const Fcp::BufferClear slots(0, m_queries[first].GetResultAddr(), static_cast<uint64_t>(count) * m_stride,
                                     "");
        cleared = slots.Emit(memory, pool, emit);
    }
    if (cleared != EC_SUCCESS || m_partials == nullptr) {
        return cleared;
    }
    // The partial counts must go as well as the slots, or the next sum job could add in counts
    // left from an earlier use.
    const Fcp::BufferClear partials(0, m_queries[first].GetPartialResultAddr(),
                                    static_cast<uint64_t>(count) * m_partialStride, "");
    return partials.Emit(memory, pool, emit);
}

// Adds one zeroed buffer to the list that GetGlesQueryResult sums over. The address is set only on
// success.
ErrorCode QueryPool::AllocPrimitiveQueryResultBuffer(uint64_t& address)
{
    if (m_type != QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM && m_type != QUERY_TYPE_PRIMITIVES_GENERATED) {
        return EC_FAILURE;
    }
    const DevMemAllocInfo info = QueryMemoryInfo();
    DeviceMemory* buffer = nullptr;
    const uint64_t bytes = static_cast<uint64_t>(m_stride) * m_count;
    const uint32_t got = m_memory->Alloc(DEV_MEM_TYPE_INTERNAL_UNCACHED, bytes, GLES_AVAILABILITY_BYTES, buffer, &info);
    if (got != 0 || buffer == nullptr) {
        return LogFail(got != 0 ? static_cast<ErrorCode>(got) : EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR,
                       LOG_MODULE_CORE, "Get queryPool's result memory handle fail.");
    }
    // The binning jobs add to what the buffer holds: it starts at 0.
    Mmngr::MemoryMapHandle mapping;
    const bool mapped =
        buffer->DeviceMemRangeMap(0, buffer->GetSize(), mapping) == 0 && mapping.GetCpuAddr() != nullptr;
    if (mapped) {
        (void)memset_s(mapping.GetCpuAddr(), buffer->GetSize(), 0, buffer->GetSize());
        // Pushes the zeros out to the GPU while the mapping still exists.
        buffer->DeviceMemRangeSyncToGpu(0, buffer->GetSize(), mapping, false);
        buffer->DeviceMemRangeUnmap(mapping);
    }
    // The destructor frees only buffers on the list, so one that was not mapped or not added has
    // to be freed here.
    if (!mapped || !m_primitiveBuffers.PushBack(buffer)) {
        m_memory->Free(*buffer, &info);
        return EC_FAILURE;
    }
    address = buffer->GetGpuAddr();
    return EC_SUCCESS;
}

void BuildQuerySync(CommandListPool& pool, Utils::Vector<Query*>* group, uint32_t dstChannels)
{
    // The mode of the first query stands for the whole group, so a group must not mix modes; the
    // empty test has to come before that access.
    if (group == nullptr || group->Empty() || (*group)[0]->GetApiMode() == ApiMode::GLES) {
        return;
    }
    SyncParam param;
    param.srcMask = SYNC_CHANNEL_FCP;
    param.dstMask = dstChannels;
    param.flags = SYNC_FLAG_NOTIFY;
    param.callback = &SyncPostCallBack;
    // The callback receives the list itself and not a copy, so the list must live, with its
    // queries, until the callback has run.
    param.userData = group;
    SyncManager::BuildSyncCommand(pool, param);
}

// Each query takes its own reference to the shared msync. A query listed twice does no harm, since
// SetMsync ignores an msync it already holds.
void SyncPostCallBack(void* group, Base::Msync* msync)
{
    auto* queries = static_cast<Utils::Vector<Query*>*>(group);
    if (queries == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < queries->Size(); ++i) {
        (*queries)[i]->SetMsync(msync);
    }
}

}  // namespace Core
