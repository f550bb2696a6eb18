/*
 * Copies texels between a buffer and an image, or between two images, by describing both sides as
 * PixelArrays and handing them to TransferConvertPixels one layer at a time. Before a
 * buffer-to-image copy, PackBufferRowsInBytes has to turn the row length into bytes, because the
 * slice pitch and row step are computed from it as such; for readback, ReadbackRowsOf supplies the
 * strides. The copies take a plain host pointer, which MappedBufferRange can provide. Regions are
 * checked against the image before a surface is mapped, and an error midway leaves the layers
 * already converted as they are.
 */
#include "umd/vulkan/transfer/buffer_image_cpu.h"

#include <algorithm>
#include <cstring>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/device_memory.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/pixel/pixel_transfer.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/transfer/transfer_format.h"

namespace Core {

namespace {

constexpr uint32_t BITS_PER_BYTE = 8;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr uint32_t ASPECT_PLANES = VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT | VK_IMAGE_ASPECT_PLANE_2_BIT;
constexpr Format FORMAT_D24_UNORM_S8_UINT = VK_FORMAT_D24_UNORM_S8_UINT;
constexpr Format FORMAT_D32_SFLOAT_S8_UINT = VK_FORMAT_D32_SFLOAT_S8_UINT;

// Packed depth/stencil data in a buffer takes the GPU's private view
// formats: the words as the hardware keeps them.
struct PrivateView {
    Format format;
    uint32_t view;
};
constexpr PrivateView PRIVATE_BUFFER_VIEWS[] = {
    {VK_FORMAT_X8_D24_UNORM_PACK32, 258},
    {VK_FORMAT_D24_UNORM_S8_UINT, 259},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, 260},
};

// Swizzle codes: 0-3 a component, 4 zero, 5 one.
constexpr uint32_t SWIZZLE_STENCIL_WORD[4] = {1, 4, 4, 4};
// For the separate stencil surface of a D32S8 image: component 0 is the stencil, the middle two
// read as zero and the last as one.
constexpr uint32_t SWIZZLE_STENCIL_ALONE[4] = {0, 4, 4, 5};
// For D24S8 images, whichever aspect is copied: the first two components pass through and the
// other two read as zero.
constexpr uint32_t SWIZZLE_PACKED_D24S8[4] = {0, 1, 4, 4};

// Formats in the table get their private view, so D24_UNORM_S8_UINT yields 259; the rest fall
// through to the ordinary lookup. BufferTexelBits uses the same choice, which keeps the texel size
// and the view in step.
Gpu::ViewFormat BufferViewFormat(Format format)
{
    for (const PrivateView& p : PRIVATE_BUFFER_VIEWS) {
        if (p.format == format) {
            return static_cast<Gpu::ViewFormat>(p.view);
        }
    }
    return FormatQuery::GetViewFormat(format);
}

// Taking the array by reference to exactly four codes makes the compiler reject a table of another
// length, which the memcpy could not notice.
void SetSwizzle(SurfaceFormat& format, const uint32_t (&swizzle)[4])
{
    std::memcpy(format.swizzle, swizzle, sizeof(format.swizzle));
}

// A format without a view counts as single texels, so callers can still divide by its clump.
Dimensions ClumpOf(Format format)
{
    const Gpu::ViewFormat view = FormatQuery::GetViewFormat(format);
    return view == Gpu::VIEW_FORMAT_NONE ? Dimensions{1, 1, 1} : FormatQuery::GetClumpDimensions(view, 0);
}

uint32_t RoundUpTo(uint32_t value, uint32_t unit)
{
    // Units of 0 and 1 leave the value alone, which also keeps a zero unit out of the division.
    return unit > 1 ? DivideRoundingUp(value, unit) * unit : value;
}

// The region's texels, each axis a whole number of the buffer format's
// clumps.
Dimensions RegionExtent(const BufferImageCopy& region, Format bufferFormat)
{
    const Dimensions clump = ClumpOf(bufferFormat);
    // A height of 0 stands for one row. With 4x4 clumps, a 10x6 region becomes 12x8; the depth is
    // that of a single clump, because the layer loop does the stepping in z.
    const uint32_t height = region.imageExtent.height == 0 ? 1 : region.imageExtent.height;
    return {RoundUpTo(region.imageExtent.width, clump.width), RoundUpTo(height, clump.height),
            RoundUpTo(1, clump.depth)};
}

// The layers (or slices of a 3D image) the region covers.
void RegionLayers(const Image& image, const BufferImageCopy& region, Format bufferFormat, uint32_t& base,
                  uint32_t& count)
{
    base = region.imageSubresource.baseArrayLayer;
    count = region.imageSubresource.layerCount;
    if (image.GetImageType() == VK_IMAGE_TYPE_3D) {
        // Slices are counted in clumps too: with a clump depth of 4, a z offset of 8 and a depth
        // of 10 give base 2 and count 3. The max keeps a zero depth from dividing.
        const uint32_t depth = std::max(ClumpOf(bufferFormat).depth, 1U);
        base = static_cast<uint32_t>(region.imageOffset.z) / depth;
        count = DivideRoundingUp(region.imageExtent.depth, depth);
    }
}

// The texels of one aspect of a mip level: the chroma planes of a 4:2:2
// or 4:2:0 format hold half the columns (and, for 4:2:0, half the rows).
Dimensions AspectSize(const Image& image, uint32_t mip, uint32_t aspect)
{
    Dimensions size{image.GetWidth(mip), image.GetHeight(mip), image.GetDepth(mip)};
    // Plane 0 and the aspects that are not planes have the full size of the mip level.
    if ((aspect & (VK_IMAGE_ASPECT_PLANE_1_BIT | VK_IMAGE_ASPECT_PLANE_2_BIT)) == 0) {
        return size;
    }
    const Format origin = image.GetOriginFormat();
    // Rounding up keeps the chroma sample of an odd last column or row: plane 1 of a 1921x1081
    // image is 961x541 for 4:2:0 and 961x1081 for 4:2:2. Other multi-planar formats keep the full
    // size.
    if (FormatQuery::Is420Yuv(origin) || FormatQuery::Is422Yuv(origin)) {
        size.width = DivideRoundingUp(size.width, 2U);
    }
    if (FormatQuery::Is420Yuv(origin)) {
        size.height = DivideRoundingUp(size.height, 2U);
    }
    return size;
}

// The region lies inside the mip level (its plane, for a plane aspect): a
// region outside it would have the engine write past the mapped surface.
bool RegionFitsImage(const Image& image, uint32_t mip, uint32_t aspect, const VkOffset3D& offset,
                     const Dimensions& extent, uint32_t base, uint32_t count)
{
    // Negative offsets must go before the casts below, where -1 would turn into 4294967295, and
    // the mip level is tested before its size is asked for. A negative z needs no test here:
    // callers cast it to unsigned, so it arrives as a huge base and fails the layer comparison.
    if (offset.x < 0 || offset.y < 0 || mip >= image.GetMipLevels()) {
        return false;
    }
    const uint64_t layers =
        image.GetImageType() == VK_IMAGE_TYPE_3D ? image.GetDepth(mip) : uint64_t{image.GetLayers()};
    const Dimensions size = AspectSize(image, mip, aspect);
    // The sums are made in 64 bits because 32 would wrap: offset 16 plus width 4294967280 would
    // come to 0 and pass. The layer count is taken literally, so VK_REMAINING_ARRAY_LAYERS has to
    // be resolved by the caller.
    return uint64_t{static_cast<uint32_t>(offset.x)} + extent.width <= size.width &&
           uint64_t{static_cast<uint32_t>(offset.y)} + extent.height <= size.height &&
           uint64_t{base} + count <= layers;
}

bool RegionFitsImage(const Image& image, const BufferImageCopy& region, const Dimensions& extent, uint32_t base,
                     uint32_t count)
{
    return RegionFitsImage(image, region.imageSubresource.mipLevel, region.imageSubresource.aspectMask,
                           region.imageOffset, extent, base, count);
}

// The image side of one aspect: its surface as it lies in memory.  A
// plane of a multi-planar image is a surface of the plane's own format.
PixelArray ImageSide(const Image& image, uint32_t mip, const VkOffset3D& offset, uint32_t aspect, bool stencilEnable,
                     bool aspectSwizzles)
{
    // The memory queries below take the whole image's format plus the aspect, while the pixel
    // description uses the plane's own format. Mixing the two up would look up one surface and
    // interpret it as another.
    const Format origin = image.GetOriginFormat();
    const Format own = CpuAspectFormat(origin, aspect);
    PixelArray a{};
    const uint32_t blockBits = image.GetSurfaceBlockSizeInBits(origin, aspect, mip, 0);
    a.xStepBits = static_cast<int32_t>(blockBits);
    a.blockBytes = blockBits / BITS_PER_BYTE;
    // Row steps are in bits and slice steps in bytes: a row stride of 1024 bytes becomes a
    // yStepBits of 8192.
    a.yStepBits = static_cast<int32_t>(image.GetPlaneRowStride(origin, aspect, mip, 0) * BITS_PER_BYTE);
    a.zStepBytes = static_cast<int32_t>(image.GetSurfaceStride(origin, aspect, mip, 0));
    a.format.format = own;
    a.format.viewFormat = FormatQuery::GetViewFormat(GetFormatForAspect(own, aspect));
    const uint32_t layout = image.GetSurfaceLayout(origin, aspect, mip, 0);
    // The 16x16-block layout is walked as the block-interleaved one.
    a.format.layout = layout == SURFACE_LAYOUT_BLOCK ? SURFACE_LAYOUT_TILED : layout;
    // Only buffer-to-image copies ask for the aspect swizzles. D32S8 needs one just for its
    // stencil surface, D24S8 for either aspect; everything else uses the view format's own order.
    if (aspectSwizzles && aspect == ASPECT_STENCIL && origin == FORMAT_D32_SFLOAT_S8_UINT) {
        SetSwizzle(a.format, SWIZZLE_STENCIL_ALONE);
    } else if (aspectSwizzles && origin == FORMAT_D24_UNORM_S8_UINT) {
        SetSwizzle(a.format, SWIZZLE_PACKED_D24S8);
    } else {
        SetSwizzle(a.format, FormatQuery::GetSwizzles(a.format.viewFormat));
    }
    a.format.stencilEnable = stencilEnable;
    a.size = AspectSize(image, mip, aspect);
    // The origin's z stays 0 because the mapped surface is already the wanted layer or slice. The
    // data pointer is left for the caller to fill in from its MappedSurface.
    a.origin = {static_cast<uint32_t>(offset.x), static_cast<uint32_t>(offset.y), 0};
    return a;
}

// One surface of the image mapped for the host, through command memory or
// through the image's device memory, released on every path.
class MappedSurface {
public:
    // Failure is reported only through a null Data(), which callers test before using the surface.
    // The stride is computed first because syncing and unmapping both need it as the length of the
    // surface.
    MappedSurface(const Image& image, const ImageSubresourceLayers& layers, CommandMemAllocator* allocator)
        : m_allocator(allocator), m_stride(SurfaceStride(image, layers))
    {
        // Command memory is synced by GPU address and unmapped by host pointer, so both are kept.
        if (allocator != nullptr) {
            m_address = SurfaceAddress(image, layers);
            m_data = static_cast<uint8_t*>(MapImageMem(image, layers, allocator));
            return;
        }
        if (MapImageMem(image, layers, m_memory, m_handle) == EC_SUCCESS && m_memory != nullptr) {
            // Set before the CPU address is looked at, so that the destructor still unmaps when
            // that address turns out null.
            m_mapped = true;
            m_data = static_cast<uint8_t*>(m_handle.GetCpuAddr());
            if (m_data != nullptr) {
                // Makes earlier GPU writes visible to the host before it reads. Destinations go
                // through this as well, since the constructor does not know which side it serves.
                m_memory->DeviceMemRangeSyncToCpu(0, m_stride, m_handle, false);
            }
        }
    }
    ~MappedSurface()
    {
        // No sync happens here, so whoever wrote to the surface has to call SyncToGpu while the
        // object is still alive.
        if (m_allocator != nullptr && m_data != nullptr) {
            m_allocator->Unmap(m_data, m_stride);
        } else if (m_mapped) {
            m_memory->DeviceMemRangeUnmap(m_handle);
        }
    }
    // A copy would hold the same mapping and unmap it a second time.
    MappedSurface(const MappedSurface&) = delete;
    MappedSurface& operator=(const MappedSurface&) = delete;

    uint8_t* Data() const { return m_data; }
    void SyncToGpu()
    {
        if (m_allocator != nullptr) {
            m_allocator->SyncToGpu(m_address, 0, m_stride);
        } else if (m_mapped) {
            m_memory->DeviceMemRangeSyncToGpu(0, m_stride, m_handle, false);
        }
    }

private:
    CommandMemAllocator* m_allocator;
    uint64_t m_stride;
    // Set only on the command-memory route; m_memory, m_handle and m_mapped belong to the other
    // one.
    uint64_t m_address = 0;
    DeviceMemory* m_memory = nullptr;
    Mmngr::MemoryMapHandle m_handle;
    bool m_mapped = false;
    uint8_t* m_data = nullptr;
};

// Counts the bits of a whole clump, so for a block format this is the size of a block and not of
// one texel.
uint32_t BufferTexelBits(Format bufferFormat)
{
    return FormatQuery::GetViewBitsPerClump(BufferViewFormat(bufferFormat), 0, false);
}

}  // namespace

Format CpuAspectFormat(Format format, uint32_t aspect)
{
    if ((aspect & ASPECT_PLANES) == 0) {
        return format;
    }
    const Format plane = FormatQuery::GetCompatibleFormatForYuv(format, GetPlaneIndex(aspect));
    // A lookup result of 0, VK_FORMAT_UNDEFINED, means no plane format was found, and the caller's
    // format is kept.
    return plane != 0 ? plane : format;
}

uint32_t BufferSlicePitch(const BufferImageCopy& region, const ConvertExtraInfo& extra)
{
    if (extra.sliceStrideBytes != 0) {
        return extra.sliceStrideBytes;
    }
    // The height is in texels but the row length must already be in bytes. With 4x4 clumps, a
    // height of 10 and a pitch of 64 give 3 rows and a slice of 192 bytes.
    const uint32_t rows = DivideRoundingUp(region.bufferImageHeight, std::max(ClumpOf(extra.bufferFormat).height, 1U));
    return rows * region.bufferRowLength;
}

MappedBufferRange::~MappedBufferRange()
{
    // A mapping exists only if Map had to make one; the memory's own CPU address is left alone.
    if (m_mapped) {
        m_memory->DeviceMemRangeUnmap(m_handle);
    }
}

ErrorCode MappedBufferRange::Map(const Buffer& buffer)
{
    m_memory = buffer.GetDeviceMemory();
    // An address below the memory's start would wrap the unsigned subtraction that follows into a
    // huge offset.
    if (m_memory == nullptr || buffer.GetAddress() < m_memory->GetGpuAddr()) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "A CPU copy's buffer lies outside its memory.");
    }
    const uint64_t offset = buffer.GetAddress() - m_memory->GetGpuAddr();
    m_size = buffer.GetSize();
    // On this path m_mapped stays false, which turns SyncToGpu and the destructor into no-ops.
    if (m_memory->GetCpuAddr() != 0) {
        m_data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m_memory->GetCpuAddr() + offset));
        return EC_SUCCESS;
    }
    // Maps only the buffer's own range. Use each object for one Map: another call would overwrite
    // the handle that the destructor needs to release the first.
    const auto result = static_cast<ErrorCode>(m_memory->DeviceMemRangeMap(offset, m_size, m_handle));
    if (result != EC_SUCCESS) {
        return result;
    }
    m_mapped = true;
    m_data = static_cast<uint8_t*>(m_handle.GetCpuAddr());
    // The host may be about to read the buffer, so GPU writes are made visible before the pointer
    // is handed out.
    m_memory->DeviceMemRangeSyncToCpu(0, m_size, m_handle, false);
    return EC_SUCCESS;
}

void MappedBufferRange::SyncToGpu()
{
    if (m_mapped) {
        m_memory->DeviceMemRangeSyncToGpu(0, m_size, m_handle, false);
    }
}

BufferImageCopy PackBufferRowsInBytes(const BufferImageCopy& region, Format bufferFormat)
{
    const Dimensions clump = ClumpOf(bufferFormat);
    const uint32_t rowTexels = region.bufferRowLength != 0 ? region.bufferRowLength : region.imageExtent.width;
    BufferImageCopy packed = region;
    // With 4x4 clumps of 8 bytes, a row length of 0 and a width of 10 give 3 clumps, hence 24
    // bytes. Apply this once per region, as a second pass would take those 24 bytes for texels.
    packed.bufferRowLength =
        DivideRoundingUp(rowTexels, std::max(clump.width, 1U)) * (BufferTexelBits(bufferFormat) / BITS_PER_BYTE);
    // Stays in texels, because BufferSlicePitch does the division into clumps.
    packed.bufferImageHeight = region.bufferImageHeight != 0 ? region.bufferImageHeight : region.imageExtent.height;
    return packed;
}

ConvertExtraInfo ReadbackRowsOf(const BufferImageCopy& region, Format bufferFormat)
{
    const Dimensions clump = ClumpOf(bufferFormat);
    const uint32_t texelBits = BufferTexelBits(bufferFormat);
    const uint32_t rowTexels = region.bufferRowLength != 0 ? region.bufferRowLength : region.imageExtent.width;
    const uint32_t height = region.bufferImageHeight != 0 ? region.bufferImageHeight : region.imageExtent.height;
    const uint32_t rowBytes = DivideRoundingUp(rowTexels, std::max(clump.width, 1U)) * (texelBits / BITS_PER_BYTE);
    // When both the image height and the extent's height are 0, this still counts one row.
    const uint32_t rows = DivideRoundingUp(std::max(height, 1U), std::max(clump.height, 1U));
    // The values are placed by position, and the row stride is in bits while the slice stride is
    // in bytes. For 4-byte texels, a row length of 100 and a height of 50 give 32 bits, 3200 bits,
    // 4 bytes and 20000 bytes.
    return {bufferFormat, texelBits, rowBytes * BITS_PER_BYTE, texelBits / BITS_PER_BYTE, rows * rowBytes};
}

uint64_t BufferBytesOfRegion(const Image& image, const BufferImageCopy& region, const ConvertExtraInfo& extra,
                             uint32_t rowPitch, uint32_t slicePitch)
{
    const Dimensions extent = RegionExtent(region, extra.bufferFormat);
    const Dimensions clump = ClumpOf(extra.bufferFormat);
    uint32_t base = 0;
    uint32_t count = 0;
    RegionLayers(image, region, extra.bufferFormat, base, count);
    // Without this, count - 1 would wrap. The row count needs no such test, since RegionExtent
    // yields at least one row.
    if (count == 0) {
        return 0;
    }
    const uint64_t rows = DivideRoundingUp(extent.height, std::max(clump.height, 1U));
    // The texel size the caller gives (image-to-buffer), else the buffer
    // format's own.
    const uint32_t texelBytes =
        extra.bytesPerTexel != 0 ? extra.bytesPerTexel : BufferTexelBits(extra.bufferFormat) / BITS_PER_BYTE;
    const uint64_t rowBytes = uint64_t{DivideRoundingUp(extent.width, std::max(clump.width, 1U))} * texelBytes;
    // Full pitches count only up to the last row, which adds just its used bytes, so a tightly
    // sized buffer still fits. With offset 16, 2 layers 1000 apart and 10 rows 100 apart of 80
    // bytes each, the end is 16 + 1000 + 900 + 80 = 1996.
    return region.bufferOffset + uint64_t{count - 1} * slicePitch + (rows - 1) * rowPitch + rowBytes;
}

ErrorCode CopyBufferToImageOnCpu(const Image& image, const BufferImageCopy& region, uint32_t aspect,
                                 const uint8_t* data, const ConvertExtraInfo& extra, CommandMemAllocator* allocator)
{
    const Format bufferFormat = extra.bufferFormat;
    // Decided by the buffer's format and passed on to the image side below, so both sides agree.
    const bool stencilEnable = FormatQuery::IsDepthStencilFormat(bufferFormat);
    PixelArray src{};
    src.format.format = bufferFormat;
    src.format.viewFormat = BufferViewFormat(bufferFormat);
    src.format.layout = SURFACE_LAYOUT_LINEAR;
    // The stencil is component 1 of the packed D32S8 texel, so it has to be moved to the front.
    if (aspect == ASPECT_STENCIL && bufferFormat == FORMAT_D32_SFLOAT_S8_UINT) {
        SetSwizzle(src.format, SWIZZLE_STENCIL_WORD);
    } else {
        SetSwizzle(src.format, FormatQuery::GetSwizzles(src.format.viewFormat));
    }
    src.format.stencilEnable = stencilEnable;
    const uint32_t texelBits = BufferTexelBits(bufferFormat);
    src.xStepBits = static_cast<int32_t>(texelBits);
    src.blockBytes = texelBits / BITS_PER_BYTE;
    // The row length is a byte pitch here: 256 becomes 2048 bits.
    src.yStepBits = static_cast<int32_t>(region.bufferRowLength * BITS_PER_BYTE);
    const uint32_t slicePitch = BufferSlicePitch(region, extra);
    src.zStepBytes = static_cast<int32_t>(slicePitch);
    const Dimensions extent = RegionExtent(region, bufferFormat);
    src.size = extent;
    uint32_t base = 0;
    uint32_t count = 0;
    RegionLayers(image, region, bufferFormat, base, count);
    // Tested before the loop, so a rejected region has written nothing. A count of 0 passes, skips
    // the loop and succeeds.
    if (!RegionFitsImage(image, region, extent, base, count)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "A CPU copy's region lies outside the image.");
    }
    for (uint32_t i = 0; i < count; ++i) {
        const ImageSubresourceLayers layers = {aspect, region.imageSubresource.mipLevel, base, i};
        // Scoped to one iteration, so at most one layer is mapped at a time and each return below
        // releases it.
        MappedSurface surface(image, layers, allocator);
        if (surface.Data() == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "A CPU copy cannot map layer %u of the image.", base + i);
        }
        PixelArray dst = ImageSide(image, region.imageSubresource.mipLevel, region.imageOffset, aspect, stencilEnable, true);
        dst.data = surface.Data();
        PixelArray from = src;
        // PixelArray has a single non-const pointer for both roles, hence the const_cast. With a
        // buffer offset of 64 and a slice pitch of 4096, layer 2 starts at byte 8256.
        from.data = const_cast<uint8_t*>(data) + region.bufferOffset + uint64_t{i} * slicePitch;
        const ErrorCode result = TransferConvertPixels(dst, from, extent);
        // Runs before the result is tested, so texels written ahead of a failure are synced too.
        surface.SyncToGpu();
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode CopyImageToBufferOnCpu(const Image& image, const BufferImageCopy& region, uint8_t* data,
                                 const ConvertExtraInfo& extra)
{
    const uint32_t aspect = region.imageSubresource.aspectMask;
    PixelArray dst{};
    dst.format.format = extra.bufferFormat;
    dst.format.viewFormat = FormatQuery::GetViewFormat(extra.bufferFormat);
    dst.format.layout = SURFACE_LAYOUT_LINEAR;
    SetSwizzle(dst.format, FormatQuery::GetSwizzles(dst.format.viewFormat));
    // The strides are used as given, with no fallback for zero: a slice stride of 0 would put all
    // layers at the same place. ReadbackRowsOf fills them in.
    dst.xStepBits = static_cast<int32_t>(extra.bitsPerTexel);
    dst.blockBytes = extra.bytesPerTexel;
    dst.yStepBits = static_cast<int32_t>(extra.rowStrideBits);
    dst.zStepBytes = static_cast<int32_t>(extra.sliceStrideBytes);
    dst.readRgbAsRgbx = true;
    const uint32_t height = region.imageExtent.height == 0 ? 1 : region.imageExtent.height;
    const Dimensions extent{region.imageExtent.width, height, 1};
    dst.size = extent;
    uint32_t base = region.imageSubresource.baseArrayLayer;
    uint32_t count = region.imageSubresource.layerCount;
    // Slices are stepped one by one here, without the division by clump depth that RegionLayers
    // makes.
    if (image.GetImageType() == VK_IMAGE_TYPE_3D) {
        base = static_cast<uint32_t>(region.imageOffset.z);
        count = region.imageExtent.depth;
    }
    if (!RegionFitsImage(image, region, extent, base, count)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "A CPU copy's region lies outside the image.");
    }
    for (uint32_t i = 0; i < count; ++i) {
        const ImageSubresourceLayers layers = {aspect, region.imageSubresource.mipLevel, base, i};
        // Readback goes through the image's device memory, where the constructor syncs for the
        // host. The surface is only read, so nothing is synced back; making the written buffer
        // visible to the GPU is left to the caller.
        MappedSurface surface(image, layers, nullptr);
        if (surface.Data() == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "A CPU copy cannot map layer %u of the image.", base + i);
        }
        PixelArray src = ImageSide(image, region.imageSubresource.mipLevel, region.imageOffset, aspect, false, false);
        src.data = surface.Data();
        PixelArray into = dst;
        into.data = data + region.bufferOffset + uint64_t{i} * extra.sliceStrideBytes;
        const ErrorCode result = TransferConvertPixels(into, src, extent);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode ConvertImageOnCpu(const Image& src, const Image& dst, const ImageCopy& region)
{
    const VkImageSubresourceLayers& from = region.srcSubresource;
    const VkImageSubresourceLayers& to = region.dstSubresource;
    uint32_t srcStart = from.baseArrayLayer;
    uint32_t dstStart = to.baseArrayLayer;
    // The source alone sets the count, and the destination's layerCount is not read. Layers 3 to 6
    // of a 2D source written to a 3D destination at z 8 fill slices 8 to 11.
    uint32_t count = from.layerCount;
    if (src.GetImageType() == VK_IMAGE_TYPE_3D) {
        srcStart = static_cast<uint32_t>(region.srcOffset.z);
        count = region.extent.depth;
    }
    if (dst.GetImageType() == VK_IMAGE_TYPE_3D) {
        dstStart = static_cast<uint32_t>(region.dstOffset.z);
    }
    // One area serves both images, so this converts formats but does not scale.
    const Dimensions area{region.extent.width, region.extent.height == 0 ? 1 : region.extent.height, 1};
    if (!RegionFitsImage(src, from.mipLevel, from.aspectMask, region.srcOffset, area, srcStart, count) ||
        !RegionFitsImage(dst, to.mipLevel, to.aspectMask, region.dstOffset, area, dstStart, count)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "A CPU conversion's region lies outside an image.");
    }
    for (uint32_t i = 0; i < count; ++i) {
        MappedSurface source(src, {from.aspectMask, from.mipLevel, srcStart, i}, nullptr);
        if (source.Data() == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "A CPU conversion cannot map source layer %u.", srcStart + i);
        }
        // If this mapping fails, the return also releases the source through its destructor.
        MappedSurface target(dst, {to.aspectMask, to.mipLevel, dstStart, i}, nullptr);
        if (target.Data() == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "A CPU conversion cannot map destination layer %u.", dstStart + i);
        }
        PixelArray s = ImageSide(src, from.mipLevel, region.srcOffset, from.aspectMask, false, false);
        PixelArray d = ImageSide(dst, to.mipLevel, region.dstOffset, to.aspectMask, false, false);
        s.data = source.Data();
        d.data = target.Data();
        const ErrorCode result = TransferConvertPixels(d, s, area);
        // Must come before target goes out of scope, since its destructor unmaps without syncing.
        target.SyncToGpu();
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

}  // namespace Core
