/*
 * Records buffer copies, inline updates and fills as compute dispatches. Each region is turned
 * into buffer views that begin at an aligned address, with the distance to the real start passed
 * to the shader as a lead counted in elements. ForEachBufferJob splits the elements into jobs, and
 * each job sets its group count and parameter words before it is built. The work is bracketed by
 * syncs from the transfer channel to compute and back, and an update first copies its data into
 * command memory and then runs as an ordinary copy.
 */
#include "umd/vulkan/transfer/buffer_transfer.h"

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/transfer/transfer_sync.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/transfer/buffer_programs.h"
#include "umd/vulkan/transfer/transfer_format.h"

namespace Core {

namespace {

constexpr uint64_t WORD_BYTES = 4;
constexpr uint32_t UPDATE_DATA_ALIGNMENT = 256;

bool WordAligned(uint64_t value)
{
    return value % WORD_BYTES == 0;
}

// A view of [base, base + bytes) of the buffer's memory.  The views only
// read the buffer's usage and protection.
void InitView(BufferView& view, const Buffer& buffer, uint64_t base, uint64_t bytes, Format format)
{
    ConfigBufferView(const_cast<Buffer&>(buffer), view, base, bytes, format);
}

}  // namespace

BufferElements GetBufferElements(uint64_t srcAddress, uint64_t dstAddress, uint64_t size)
{
    const uint64_t srcLead = srcAddress % BUFFER_VIEW_ALIGNMENT;
    const uint64_t dstLead = dstAddress % BUFFER_VIEW_ALIGNMENT;
    // Words are used only if the size and both leads are multiples of 4; one odd value puts the
    // whole region on bytes. Size 16 with leads 4 and 8 gives 4 words from element 1 to element 2,
    // while leads 4 and 6 give 16 bytes from 4 to 6.
    if (WordAligned(size) && WordAligned(srcLead) && WordAligned(dstLead)) {
        return {VK_FORMAT_R32_UINT, srcLead / WORD_BYTES, dstLead / WORD_BYTES, size / WORD_BYTES};
    }
    return {VK_FORMAT_R8_UINT, srcLead, dstLead, size};
}

namespace TransferType {

CopyBufferInternal::CopyBufferInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                       CommandListPool& pool)
    : BufferTransferCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", 0)
{
}

ErrorCode CopyBufferInternal::Build(const Buffer& src, const Buffer& dst, uint32_t regionCount,
                                    const BufferCopy* regions)
{
    // BuildRegions receives the steps as callables: the sync between channels, the check of a
    // region against both buffer sizes, and the recording of one region.
    return BuildRegions(
        SYNC_CHANNEL_COMPUTE, regionCount, regions,
        [this](uint32_t from, uint32_t to) { TransferSync(m_pool, from, to); },
        [&](const BufferCopy& region) { return IsValidBufferCopy(src.GetSize(), dst.GetSize(), region); },
        [&](const BufferCopy& region) { return BuildPerRegion(src, dst, region); });
}

ErrorCode CopyBufferInternal::Build(const Buffer& dst, uint64_t offset, uint64_t size, const void* data)
{
    const BufferCopy region{0, offset, size};
    // The source is given exactly the region's size, so in effect this tests the destination
    // range.
    if (data == nullptr || !IsValidBufferCopy(size, dst.GetSize(), region)) {
        return EC_FAILURE;
    }
    TransferSync(m_pool, SYNC_CHANNEL_TRANSFER, SYNC_CHANNEL_COMPUTE);
    DevMemAllocInfo info = SysCacheInfo();
    // The block has one address for host and GPU: memcpy_s writes through it, and the staging
    // buffer is bound to it below. The data is copied while recording, so the caller's memory is
    // not needed afterwards.
    const uint64_t block = m_memory.AllocSameVa(size, UPDATE_DATA_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (block == 0 || memcpy_s(reinterpret_cast<void*>(block), size, data, size) != SECUREC_EOK) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    VkBufferCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    create.size = size;
    create.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    // Only a description of the block, so that BuildPerRegion can treat it like any other buffer.
    // The block itself comes from m_memory and does not depend on this local object.
    Buffer staging;
    if (staging.Init(create, nullptr, m_device.GetApiMode()) != VK_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)staging.BindBufferMemory(block, 0, nullptr);
    const ErrorCode result = BuildPerRegion(staging, dst, region);
    if (result != EC_SUCCESS) {
        return result;
    }
    TransferSync(m_pool, SYNC_CHANNEL_COMPUTE, SYNC_CHANNEL_TRANSFER);
    return EC_SUCCESS;
}

ErrorCode CopyBufferInternal::BuildPerRegion(const Buffer& src, const Buffer& dst, const BufferCopy& region)
{
    const uint64_t srcAddress = src.GetAddress() + region.srcOffset;
    const uint64_t dstAddress = dst.GetAddress() + region.dstOffset;
    const BufferElements elements = GetBufferElements(srcAddress, dstAddress, region.size);
    // The leads are needed in bytes here, while elements holds them in elements.
    const uint64_t srcLeadBytes = srcAddress % BUFFER_VIEW_ALIGNMENT;
    const uint64_t dstLeadBytes = dstAddress % BUFFER_VIEW_ALIGNMENT;
    BufferView srcView(m_device.GetApiMode());
    BufferView dstView(m_device.GetApiMode());
    // Moving the base back by the lead means the size must grow by it: with a lead of 4 and 16
    // bytes to copy, the view covers 20 bytes and the words used are 1 to 4.
    InitView(srcView, src, srcAddress - srcLeadBytes, region.size + srcLeadBytes, elements.format);
    InitView(dstView, dst, dstAddress - dstLeadBytes, region.size + dstLeadBytes, elements.format);
    const Program* program = nullptr;
    if (GetProgram(program, elements.format) != EC_SUCCESS || program == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The views are set once for all jobs; only the group count and the parameters change between
    // them.
    m_builder.ConstructCopyBufferInfo(srcView, dstView, dst.IsProtected());
    return ForEachBufferJob(elements, [&](uint32_t groups, uint64_t srcLead, uint64_t dstLead, uint64_t chunk) {
        m_builder.SetWorkGroupCountX(groups);
        SetShaderGeneratorBufInfo(srcLead, dstLead, chunk);
        return m_builder.BuildCompute(*program);
    });
}

void CopyBufferInternal::SetShaderGeneratorBufInfo(uint64_t srcOffset, uint64_t dstOffset, uint64_t count)
{
    // These are element counts, not bytes, narrowed to the 32-bit words that the shader declares.
    m_params[0] = static_cast<uint32_t>(srcOffset);
    m_params[1] = static_cast<uint32_t>(dstOffset);
    m_params[2] = static_cast<uint32_t>(count);
    m_builder.SetShaderGeneratorBufInfo(m_params);
}

ErrorCode CopyBufferInternal::GetProgram(const Program*& program, Format elementFormat)
{
    // Groups extend along x only, because the shader indexes by gl_GlobalInvocationID.x; a y or z
    // size above 1 would repeat the same elements.
    ShaderGenerator::CopyBuffer generator(BUFFER_JOB_GROUP_SIZE, 1, 1, elementFormat);
    return generator.Build(m_device, ShaderGenerator::BufferProgramCreateInfo(), program);
}

FillBufferInternal::FillBufferInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                       CommandListPool& pool)
    : BufferTransferCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", 0)
{
}

ErrorCode FillBufferInternal::Build(const Buffer& dst, uint64_t offset, uint64_t size, uint32_t value)
{
    // The offset is compared first so that the subtraction cannot wrap, and subtracting avoids an
    // overflowing offset + size. For a 64-byte buffer, offset 60 with size 8 fails, as 4 is less
    // than 8. VK_WHOLE_SIZE is not a multiple of 4 and fails too, so callers resolve it
    // beforehand.
    if (size == 0 || !WordAligned(size) || !WordAligned(offset) || offset >= dst.GetSize() ||
        dst.GetSize() - offset < size) {
        return EC_FAILURE;
    }
    TransferSync(m_pool, SYNC_CHANNEL_TRANSFER, SYNC_CHANNEL_COMPUTE);
    const uint64_t address = dst.GetAddress() + offset;
    const uint64_t leadBytes = address % BUFFER_VIEW_ALIGNMENT;
    BufferView view(m_device.GetApiMode());
    InitView(view, dst, address - leadBytes, size + leadBytes, VK_FORMAT_R32_UINT);
    const Program* program = nullptr;
    if (GetProgram(program) != EC_SUCCESS || program == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_builder.ConstructFillBufferInfo(view, dst.IsProtected());
    // A word-aligned address has a word-aligned lead.
    const BufferElements elements{VK_FORMAT_R32_UINT, 0, leadBytes / WORD_BYTES, size / WORD_BYTES};
    // A fill has no source, so its lead is 0 in the elements and the matching lambda parameter
    // stays unnamed.
    const ErrorCode result =
        ForEachBufferJob(elements, [&](uint32_t groups, uint64_t, uint64_t lead, uint64_t chunk) {
            m_builder.SetWorkGroupCountX(groups);
            SetShaderGeneratorBufInfo(lead, chunk, value);
            return m_builder.BuildCompute(*program);
        });
    if (result != EC_SUCCESS) {
        return result;
    }
    TransferSync(m_pool, SYNC_CHANNEL_COMPUTE, SYNC_CHANNEL_TRANSFER);
    return EC_SUCCESS;
}

void FillBufferInternal::SetShaderGeneratorBufInfo(uint64_t offset, uint64_t count, uint32_t value)
{
    // The order follows the fill shader's block, where the count comes second and not third as in
    // the copy.
    m_params[0] = static_cast<uint32_t>(offset);
    m_params[1] = static_cast<uint32_t>(count);
    m_params[2] = value;
    m_builder.SetShaderGeneratorBufInfo(m_params);
}

ErrorCode FillBufferInternal::GetProgram(const Program*& program)
{
    ShaderGenerator::FillBuffer generator(BUFFER_JOB_GROUP_SIZE, 1, 1);
    return generator.Build(m_device, ShaderGenerator::BufferProgramCreateInfo(), program);
}

}  // namespace TransferType
}  // namespace Core
