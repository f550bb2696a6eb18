// The image clear outside a render pass: every level and layer (or 3D
// slice) of each range is one render job over a one-level, one-layer view
// whose tiles start from the clear value and are written out.  A depth- or
// stencil-only clear of a packed depth/stencil image first loads the
// aspect that survives; a YUV image is written out by its post-frame
// shader.
#ifndef UMD_VULKAN_TRANSFER_IMAGE_CLEAR_H
#define UMD_VULKAN_TRANSFER_IMAGE_CLEAR_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/transfer/transfer_builder.h"
#include "umd/vulkan/transfer/transfer_types.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class Device;
class Image;
class ImageView;

namespace TransferType {

// The aspect a clear of `view` must keep: 4 (stencil) for a depth-only and
// 2 (depth) for a stencil-only view of D24_UNORM_S8_UINT, else 0.
uint32_t GetPartialAspect(const ImageView& view);

template <typename Impl>
class ClearImageCommon {
public:
    ClearImageCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                     CommandListPool& pool)
        : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool)
    {
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // Ranges whose base level or base layer lies outside the image are
    // skipped; the first error ends the command without its closing sync.
    ErrorCode Build(const Image& image, ClearValue value, uint32_t rangeCount, const ImageSubresourceRange* ranges);

protected:
    ErrorCode BuildRange(const Image& image, const ClearValue& value, const ImageSubresourceRange& range);

    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
};

class ClearImageInternal : public ClearImageCommon<ClearImageInternal> {
public:
    ClearImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                       CommandListPool& pool);

    // One render job for one view.
    ErrorCode BuildImpl(ImageView& view, const ClearValue& value);

private:
    TransferBuilderInternal m_builder;
};

class ClearImage : public ClearImageInternal {
public:
    using ClearImageInternal::ClearImageInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
