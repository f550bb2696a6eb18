/*
 * Fills uniform, storage-buffer and storage-texel-buffer descriptors field by field in memory the
 * caller owns, with no state kept between calls. A build that takes a dynamic index runs the plain
 * build first and then the dynamic-offset update, which can also run alone to change just those
 * fields. A storage buffer's byte range goes into its extra record through a separate call, while
 * the texel-buffer build fills descriptor and extra record together.
 */
#include "umd/vulkan/resource/resource_descriptors.h"

#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace {

GpuCsharp* AsCsharp(uint8_t* dst)
{
    return reinterpret_cast<GpuCsharp*>(dst);
}

GpuUsharp* AsUsharp(uint8_t* dst)
{
    return reinterpret_cast<GpuUsharp*>(dst);
}

}  // namespace

void UniformDescriptor::Build(uint8_t* dst, uint64_t address, uint32_t size)
{
    GpuCsharpSetAddress(AsCsharp(dst), address);
    // The size is rounded up to a multiple of 16, so 20 bytes are described as 32.
    GpuCsharpSetSize(AsCsharp(dst), Utils::Pow2U32RoundUp(size, GetSizeAlignment()));
}

void UniformDescriptor::Build(uint8_t* dst, uint64_t address, uint32_t size, uint32_t dynIndex)
{
    Build(dst, address, size);
    UpdateUniformDynOffset(dst, dynIndex);
}

void UniformDescriptor::UpdateUniformDynOffset(uint8_t* dst, uint32_t dynIndex)
{
    const bool dynamic = dynIndex != NO_DYNAMIC_INDEX;
    GpuCsharpSetDynOffsetEnable(AsCsharp(dst), dynamic ? GPU_CSHARP_DYN_OFFSET_ON : GPU_CSHARP_DYN_OFFSET_OFF);
    // Without a dynamic offset the index field gets 0, so the all-ones marker is not written into
    // it.
    GpuCsharpSetDynOffsetSetTbIndex(AsCsharp(dst), dynamic ? dynIndex : 0);
}

void ImageDescriptor::BuildStorageBuffer(uint8_t* dst, uint64_t address, uint32_t size)
{
    GpuUsharp* usharp = AsUsharp(dst);
    // Rounded up to a multiple of 4: 10 bytes become 12. SetStorgeBufferSize stores the size it is
    // given without rounding.
    GpuUsharpSetSize(usharp, Utils::Pow2U32RoundUp(size, GetSizeAlignment()));
    GpuUsharpSetViewFormat(usharp, Gpu::VIEW_FORMAT_NONE);
    GpuUsharpSetAddress(usharp, address);
    GpuUsharpSetViewImageLayout(usharp, Gpu::VIEW_IMAGE_LAYOUT_LINEAR);
    GpuUsharpSetViewType(usharp, GPU_USHARP_VIEW_TYPE_BUFFER);
}

void ImageDescriptor::BuildStorageBuffer(uint8_t* dst, uint64_t address, uint32_t size, uint32_t dynIndex)
{
    BuildStorageBuffer(dst, address, size);
    UpdateStorageBufferDynOffset(dst, dynIndex);
}

void ImageDescriptor::UpdateStorageBufferDynOffset(uint8_t* dst, uint32_t dynIndex)
{
    const bool dynamic = dynIndex != NO_DYNAMIC_INDEX;
    GpuUsharpSetDynOffsetEnable(AsUsharp(dst), dynamic ? GPU_USHARP_DYN_OFFSET_ON : GPU_USHARP_DYN_OFFSET_OFF);
    GpuUsharpSetDynOffsetSetTbIndex(AsUsharp(dst), dynamic ? dynIndex : 0);
}

void ImageDescriptor::BuildStorageTexelBuffer(uint64_t address, uint64_t size, Format format, GpuUsharp& usharp,
                                              ExtraSetting& extra)
{
    const Gpu::ViewFormat viewFormat = FormatQuery::GetViewFormat(format);
    GpuUsharpSetViewFormat(&usharp, viewFormat);
    GpuUsharpSetAddress(&usharp, address);
    GpuUsharpSetViewImageLayout(&usharp, Gpu::VIEW_IMAGE_LAYOUT_LINEAR);
    const uint64_t bytesPerTexel = FormatQuery::GetBits(viewFormat, 0) / 8;
    // The size field counts whole texels here, not bytes: 100 bytes of a 16-byte format give 6,
    // and the last 4 bytes are out of reach. A format that reports no bits gives 0 instead of a
    // division by zero.
    const uint64_t elements = bytesPerTexel == 0 ? 0 : size / bytesPerTexel;
    GpuUsharpSetSize(&usharp, elements);
    GpuUsharpSetViewType(&usharp, GPU_USHARP_VIEW_TYPE_BUFFER);
    // Sizes minus one: a storage texel buffer is one-dimensional.
    extra.words[0] = static_cast<uint32_t>(elements - 1);
    extra.words[1] = 0;
    extra.words[2] = 0;
}

// A byte copy of exactly four bytes, so dst needs no particular alignment and words 1 to 3 of the
// record keep their contents.
void ImageDescriptor::SetStorgeBufferSize(uint8_t* dst, uint32_t size)
{
    (void)memcpy_s(dst, sizeof(size), &size, sizeof(size));
}

}  // namespace Core
