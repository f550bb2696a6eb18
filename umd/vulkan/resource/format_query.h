// Every question the driver asks about a format, answered from the format
// tables and the hardware view-format records.  The queries keep no state,
// allocate nothing and never fail: a format the tables do not hold answers
// 0 or false.
#ifndef UMD_VULKAN_RESOURCE_FORMAT_QUERY_H
#define UMD_VULKAN_RESOURCE_FORMAT_QUERY_H

#include <cstdint>

#include "umd/desc/fbd.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rtd.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/resource/format_tables.h"

namespace Core {

using Dimensions = Gpu::Dimensions;
using SampleCountFlagBits = uint32_t;

// The request of IsImageFormatCompatible.
struct FormatCompatiableInfo {
    Format format;
    uint32_t tiling;  // 1: linear; anything else counts as optimal
    uint32_t flags;   // VkImageCreateFlags
    uint32_t usage;   // VkImageUsageFlags
};

// The numeric kind of one channel of a pixel description.
enum class TransferPixelChannelType : uint32_t {
    Uint = 0,
    Unorm = 1,  // also sRGB: no transfer-function conversion
    Sint = 2,
    Snorm = 3,
    Float = 4,
    Zero = 5,       // constant zero, no bits
    One = 6,        // constant one, no bits
    Undefined = 7,  // no usable channel
};

// Where one channel R, G, B or A of a clump lies.
struct PixelInfoSlot {
    uint8_t element;         // which memory element holds it
    uint8_t shift;           // its lowest bit inside that element
    uint8_t bits;            // its width
    uint8_t fractionalBits;  // always 0 here
    TransferPixelChannelType type;
};

// How the CPU pixel engine reads one clump: elements of one size, and per
// channel R, G, B, A the element and bits it comes from.
struct SurfaceFormatPixelInfo {
    uint8_t elementCount;
    uint8_t elementLog2Bits;  // 3, 4 or 5: 8-, 16- or 32-bit little-endian elements
    PixelInfoSlot channels[4];
};
static_assert(sizeof(SurfaceFormatPixelInfo) == 36, "two bytes, padding and four 8-byte channel records");

// The application's clear colour: four 32-bit components R, G, B, A read
// as floats, signed or unsigned integers as the format demands.
union ClearValue {
    float float32[4];
    int32_t int32[4];
    uint32_t uint32[4];
};

class FormatQuery {
public:
    // Format rows.
    static Gpu::ViewFormat GetViewFormat(Format format);
    static uint32_t GetVibFormat(Format format);
    static bool IsCompressed(Format format);
    static bool IsScaled(Format format);
    static bool IsBgraFormat(Format format);
    static bool IsTrisection(Format format);
    static bool IsAstcFormatWithSrgb(Format format);
    static uint32_t GetComponentBits(Format format, unsigned index);
    static uint32_t GetComponentMaxBits(Format format);
    static uint8_t GetChannelMask(Format format);
    static bool FormatsCompatible(const Format& a, const Format& b);
    static bool CompressedCompatibleWithUncompressed(const Format& a, const Format& b);
    static Format GetCompatibleFormatForYuv(Format format, unsigned char plane);

    // View-format records.
    static uint32_t GetComponents(Gpu::ViewFormat format);
    static uint32_t GetBits(Gpu::ViewFormat format, unsigned char index);
    static Dimensions GetClumpDimensions(Gpu::ViewFormat format, unsigned char plane);
    static bool HasEqualBits(Gpu::ViewFormat format);
    static uint32_t GetUsage(Gpu::ViewFormat format);
    static bool IsUsageSupported(Gpu::ViewFormat format);
    static bool IsUnorm(Gpu::ViewFormat format);
    static bool IsSnorm(Gpu::ViewFormat format);
    static bool IsUint(Gpu::ViewFormat format);
    static bool IsSint(Gpu::ViewFormat format);
    static bool IsInt(Gpu::ViewFormat format);
    static bool IsFp16(Gpu::ViewFormat format);
    static bool IsFp32(Gpu::ViewFormat format);
    static bool IsSrgb(Gpu::ViewFormat format);
    static bool IsFloatingPoint(Gpu::ViewFormat format);
    static const uint32_t (&GetSwizzles(Gpu::ViewFormat format))[4];
    static uint32_t GetColorWriteMask(Gpu::ViewFormat format);
    static Gpu::BorderColor GetBorderColorId(Gpu::ViewFormat format);
    static const uint32_t (&GetLeftShiftBits(Gpu::ViewFormat format))[4];
    static bool IsVrlcSupported(Gpu::ViewFormat format);
    static Gpu::ColorWriteFormat GetColorWriteFormat(Gpu::ViewFormat format);
    static Gpu::ColorWriteFormat GetColorWriteFormat(Gpu::ViewFormat format, unsigned aspect);
    static uint32_t GetBorderColorLimit(Gpu::BorderColor color, unsigned index);
    static uint32_t GetComponentBitsForGles(Gpu::ViewFormat format, unsigned index);
    static bool IsSrgbaForGles(Gpu::ViewFormat format);
    static bool IsAstcForGles(Gpu::ViewFormat format);

    // Feature and colour-write tables.
    static uint32_t GetLinearTilingFeatures(Gpu::ViewFormat format);
    static uint32_t GetOptimalTilingFeatures(Gpu::ViewFormat format);
    static uint32_t GetBufferFeatures(Gpu::ViewFormat format);
    static GpuRtdInternalBufferFormat GetInternalBufferFormat(Gpu::ColorWriteFormat format);
    static GpuRtdFsOutputFormat GetFsOutputFormat(Gpu::ColorWriteFormat format);
    // A render target of the format reads alpha from the tile buffer's
    // fourth component rather than a constant one.
    static bool ReadsAlphaFromTile(Gpu::ColorWriteFormat format);

    // Fixed format lists.
    static bool IsYuv(Format format);
    static bool IsPackedYuv(Format format);
    static bool Is422Yuv(Format format);
    static bool Is420Yuv(Format format);
    static bool Is444Yuv(Format format);
    static bool Is420spYuv(Format format);
    static bool IsRequiringSamplerYCbCrConversion(Format format);
    static bool IsUnorm8(Format format);
    static bool IsUint16(Format format);
    static bool IsSint16(Format format);
    static bool IsUint32Sint32(Format format);
    static bool AreAllChannels32Bits(Format format);
    static bool IsBc123(Format format);
    static bool IsEtc(Format format);
    static bool IsAstc(Format format);
    static bool IsDepthStencilFormat(Format format);
    static bool IsDepthFormat(Format format);
    static bool HasDepthComponent(Format format);
    static bool HasStencilComponent(Format format);
    static bool IsSeparateStencil(Format format);
    static uint32_t GetNumberOfPlanes(Format format);
    static Format GetYuvFakeFormat(Format format);
    static uint32_t GetDepthStencilFactor(Format format);
    static uint32_t GetDepthWriteFormat(Format format);
    static GpuFbdDepthInternalFormat GetDepthInternalFormat(Format format);
    static bool IsDepthF32Format(GpuFbdDepthInternalFormat format);
    static bool IsDepthF16Format(GpuFbdDepthInternalFormat format);
    static uint32_t GetBitsPerPixel(Format format);

    // Block geometry.
    static uint32_t GetBitsPerClump(Format format, unsigned plane, bool roundToPowerOfTwo);
    static uint16_t GetBlockDimensionsLog2(Format format, unsigned plane, uint32_t layout,
                                           const Dimensions* extent);
    // The same two of a view format itself, for surfaces whose view format
    // is not the API format's (the buffer-side depth/stencil words).
    static uint32_t GetViewBitsPerClump(Gpu::ViewFormat view, unsigned plane, bool roundToPowerOfTwo);
    static uint16_t GetViewBlockDimensionsLog2(Gpu::ViewFormat view, unsigned plane, uint32_t layout,
                                               const Dimensions* extent);
    static Dimensions GetBlockDimensions(Format format, unsigned plane, uint32_t layout, const Dimensions* extent);
    static Dimensions GetBlockDimensionsInTexels(Format format, unsigned plane, uint32_t layout,
                                                 const Dimensions* extent);
    static uint32_t GetbitsPerBlock(Format format, unsigned plane, uint32_t layout, bool roundToPowerOfTwo,
                                    const Dimensions* extent);
    static Dimensions GetSparseImageBlockSize(Format format, SampleCountFlagBits samples);

    // Whether an image of the request's format, tiling, flags and usage can
    // be made; formats (count entries) limits the candidate view formats.
    static bool IsImageFormatCompatible(const FormatCompatiableInfo& info, const Format* formats, unsigned count);
    static bool FeaturesSupportUsage(uint64_t features, uint32_t usage);
    static bool FeaturesSupportSampledAndTransferUsage(uint64_t features, uint32_t usage);
    static bool IsUsageCoveredByCompatibleFormats(const FormatCompatiableInfo& info, bool blockTexelCompatible,
                                                  const Format* formats, unsigned count);
    static bool IsUsageCoveredByYuvPlanes(const FormatCompatiableInfo& info);

    static SurfaceFormatPixelInfo GetPixelInfo(Format format, const uint32_t (&swizzle)[4]);
    // The same for a surface whose view format is given apart from its API
    // format (the buffer-side depth/stencil words 258 to 260).
    static SurfaceFormatPixelInfo GetPixelInfo(Format format, Gpu::ViewFormat view, const uint32_t (&swizzle)[4]);

    // Clear colours in tile-buffer words (always all four written).
    static void PopulateClearColor(Format format, const ClearValue& value, bool srgb, unsigned (&out)[4]);
    static void PopulateClearColorIrregularFormat(Format format, const ClearValue& value, unsigned (&out)[4]);
};

// a / b rounded up (Utils::DivCeil), and 0 for b = 0.  Inline: an image's
// layout asks it some thirty times per created image.
inline uint32_t DivideRoundingUp(uint32_t a, uint32_t b)
{
    return Utils::DivCeil(a, b);
}

// Nearest integer, ties to even, whatever the thread's rounding mode (the
// mode is restored before returning).
float RoundFloat(float x);
// The 10-bit lane word of r, g, b (10 bits) and a (2 bits), in all four.
void PackRgb10A2Lanes(unsigned r, unsigned g, unsigned b, unsigned a, unsigned (&out)[4]);
// Alpha reads the tile buffer's fourth component for the wide colour-write
// formats.
void AdjustSwizzleForColorWrite(Gpu::ViewFormat format, unsigned (&swizzle)[4]);

class BufferView;
class DescriptorSetLayout;
class ImageView;
struct DescriptorSetUpdateInfoForTransfer;

// Where a Y'CbCr conversion puts chroma against luma, across (X) and down
// (Y); a nearest chroma filter counts as both midpoint.
enum YcbcrChromaSiting : uint32_t {
    YCBCR_CHROMA_SITING_COSITED = 0,     // X and Y cosited-even
    YCBCR_CHROMA_SITING_Y_MIDPOINT = 1,  // X cosited-even, Y midpoint
    YCBCR_CHROMA_SITING_X_MIDPOINT = 2,  // X midpoint, Y cosited-even
    YCBCR_CHROMA_SITING_MIDPOINT = 3,    // X and Y midpoint
};

// Formats the hardware stores and samples in another format (the faked
// format): the three-channel formats in a four-channel variant, the LDR
// ASTC formats in their float variant.
class ResourcesConstraint {
public:
    // The view format of the faked format.
    static Gpu::ViewFormat ConvertFormatToViewFormat(Format format);
    // The faked format, or the format itself when it has none.
    static Format ConvertFormatToFakedFormat(Format format);
    // The hardware's limits on texture descriptors.
    static GpuTsharpCompSwzl ConvertSwizzleToHalSwizzle(uint32_t channel, uint32_t swizzle);
    static void PatchCompSwzlForTrisectionChannel(GpuTsharp& tsharp);
    static void ConvertTsharpsWidthHeightForMultiPlane(Format format, GpuTsharp& tsharp, unsigned char plane);
    static void ConvertChromaSittingOptionFor422(YcbcrChromaSiting siting, GpuTsharp& tsharp);
    static void ConvertNullTexture(uint32_t imageType, uint32_t samples, GpuTsharp& tsharp);
    static void PatchTsharpForMipLevels(GpuTsharp& tsharp);
    static void ConvertTsharpsCropRectForMultiPlane(GpuTsharp& tsharp, GpuTsharpExt& ext, unsigned char plane,
                                                    unsigned char planeCount);
    // A view's texture descriptor turned into one layer for tile readback.
    static void PatchTsharpForReadback(GpuTsharp& tsharp, unsigned layer, const ImageView& view);
    // New set memory: the null Tsharp in every texture slot.
    static void InitTextureDescriptor(uint8_t* memory, uint32_t variableCount, const DescriptorSetLayout& layout);
    // A view's Tsharp copied into a transfer's set, adjusted to the
    // transfer's format, layer and view type.
    static void PatchTsharpForTransfer(uint8_t* tsharp, const DescriptorSetUpdateInfoForTransfer& info);
    static void PatchDescriptorSwizzleRToAForTransfer(uint8_t* record, const BufferView& view);
    // A transfer's copy of a sampler: only its sRGB-override bit changes.
    static void PatchSsharpForTransfer(GpuSsharp* ssharp, bool srgbOverride);
};

}  // namespace Core

#endif
