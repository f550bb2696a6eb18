// Buffer copies, updates and fills on the compute route: what protected
// buffers take (and every buffer while "Transfer.ForceWithCompute" is
// on).  Each command is one or more compute jobs of the internal copy or
// fill program between a transfer-to-compute sync and a compute-to-
// transfer sync.
//
// Views start at 256-byte boundaries and carry the start's remainder as
// an element offset (the lead), so no region needs a staging copy; a
// region runs as four-byte elements when its size and both leads allow
// it, else as bytes; one job covers at most MAX_BUFFER_JOB_ELEMENTS
// elements in work groups of BUFFER_JOB_GROUP_SIZE invocations.
#ifndef UMD_VULKAN_TRANSFER_BUFFER_TRANSFER_H
#define UMD_VULKAN_TRANSFER_BUFFER_TRANSFER_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/transfer/transfer_builder.h"
#include "umd/vulkan/transfer/transfer_types.h"

namespace Core {

class Buffer;
class CommandListPool;
class CommandMemAllocator;
class Device;
class Program;

constexpr uint32_t BUFFER_JOB_GROUP_SIZE = 512;
constexpr uint32_t MAX_BUFFER_JOB_GROUPS = 65535;
constexpr uint64_t MAX_BUFFER_JOB_ELEMENTS = uint64_t{MAX_BUFFER_JOB_GROUPS} * BUFFER_JOB_GROUP_SIZE;
// View starts are aligned down to this; the rest is the lead.
constexpr uint64_t BUFFER_VIEW_ALIGNMENT = 256;

// The elements of one region: their format, the two leads and the count,
// all in elements.
struct BufferElements {
    Format format;
    uint64_t srcLead;
    uint64_t dstLead;
    uint64_t count;
};

// The elements of `size` bytes from srcAddress to dstAddress.
BufferElements GetBufferElements(uint64_t srcAddress, uint64_t dstAddress, uint64_t size);

// Runs job(groups, srcLead, dstLead, chunk) for each job of the elements,
// the leads advanced by the elements of the jobs before it; stops at, and
// returns, the first non-zero result.
template <typename Job>
ErrorCode ForEachBufferJob(const BufferElements& elements, Job&& job)
{
    uint64_t srcLead = elements.srcLead;
    uint64_t dstLead = elements.dstLead;
    for (uint64_t left = elements.count; left != 0;) {
        const uint64_t chunk = left < MAX_BUFFER_JOB_ELEMENTS ? left : MAX_BUFFER_JOB_ELEMENTS;
        const uint32_t groups = static_cast<uint32_t>((chunk - 1) / BUFFER_JOB_GROUP_SIZE + 1);
        const ErrorCode result = job(groups, srcLead, dstLead, chunk);
        if (result != EC_SUCCESS) {
            return result;
        }
        left -= chunk;
        srcLead += chunk;
        dstLead += chunk;
    }
    return EC_SUCCESS;
}

namespace TransferType {

// What every buffer operation is built over.
template <typename Impl>
class BufferTransferCommon {
public:
    BufferTransferCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                         CommandListPool& pool)
        : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool)
    {
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

protected:
    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
};

class CopyBufferInternal : public BufferTransferCommon<CopyBufferInternal> {
public:
    CopyBufferInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                       CommandListPool& pool);

    // Regions with nothing to move or outside either buffer are skipped.
    ErrorCode Build(const Buffer& src, const Buffer& dst, uint32_t regionCount, const BufferCopy* regions);
    // The update: `size` (at most 65,536) bytes of host data through
    // command memory; 3 with nothing recorded for a range outside the
    // buffer.
    ErrorCode Build(const Buffer& dst, uint64_t offset, uint64_t size, const void* data);
    ErrorCode BuildPerRegion(const Buffer& src, const Buffer& dst, const BufferCopy& region);
    // Stores the three parameter words, each kept to 32 bits.
    void SetShaderGeneratorBufInfo(uint64_t srcOffset, uint64_t dstOffset, uint64_t count);
    ErrorCode GetProgram(const Program*& program, Format elementFormat);

private:
    TransferBuilderInternal m_builder;
    uint32_t m_params[3] = {};
};

class FillBufferInternal : public BufferTransferCommon<FillBufferInternal> {
public:
    FillBufferInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                       CommandListPool& pool);

    // 3 with nothing recorded, not even a sync, unless size and offset are
    // multiples of 4, the size is not 0 and the range lies in the buffer.
    ErrorCode Build(const Buffer& dst, uint64_t offset, uint64_t size, uint32_t value);
    void SetShaderGeneratorBufInfo(uint64_t offset, uint64_t count, uint32_t value);
    ErrorCode GetProgram(const Program*& program);

private:
    TransferBuilderInternal m_builder;
    uint32_t m_params[3] = {};
};

// The fronts the command buffer makes on its stack for one command.
class CopyBuffer : public CopyBufferInternal {
public:
    using CopyBufferInternal::CopyBufferInternal;
};

class FillBuffer : public FillBufferInternal {
public:
    using FillBufferInternal::FillBufferInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
