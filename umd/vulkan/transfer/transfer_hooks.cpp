// The operations recording starts from inside a render pass, handed to the
// command buffers through their hook table.
#include "umd/vulkan/cmdbuf/transfer_hooks.h"
#include "umd/vulkan/transfer/transfer_barrier.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/image_convert.h"
#include "umd/vulkan/transfer/transfer_device_data.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace Core {

namespace {

ErrorCode CopyImageRegion(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                          CommandListPool& pool, const Image& src, const Image& dst, const VkImageCopy& region)
{
    return TransferType::CopyImage(device, host, memory, pool, 0).Build(src, dst, region);
}

ErrorCode BarrierDraws(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                       CommandListPool& pool, uint32_t samples, uint32_t viewMask, uint32_t layerCount)
{
    return TransferType::PipelineBarrier(device, host, memory, pool).Build(samples, viewMask, layerCount);
}

ErrorCode ReverseImage(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                       CommandListPool& pool, const Image& image, uint8_t flag)
{
    if (flag == VRLC_REVERSE_DECOMPRESS) {
        return TransferType::DecompressImage(device, host, memory, pool, 0).Build(image);
    }
    return TransferType::CompressImage(device, host, memory, pool, 0).Build(image);
}

constexpr TransferHooks HOOKS = {CopyImageRegion, BarrierDraws, TransferInternal::GetPipelineBarrierDummyDraw,
                                 ReverseImage};

}  // namespace

const TransferHooks& RecordingTransferHooks()
{
    return HOOKS;
}

}  // namespace Core
