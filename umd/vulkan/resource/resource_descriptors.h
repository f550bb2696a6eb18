// The builders of the descriptors that set memory holds for buffers and
// texel buffers, and the prebuilt records that travel with texture and
// storage descriptors.  The builders are stateless: they write the fields
// they name into memory the caller gives and leave every other bit alone.
#ifndef UMD_VULKAN_RESOURCE_RESOURCE_DESCRIPTORS_H
#define UMD_VULKAN_RESOURCE_RESOURCE_DESCRIPTORS_H

#include <cstdint>

#include "umd/desc/resource_desc.h"
#include "umd/mmngr/dev_mem_types.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/resource/format_tables.h"
#include "umd/vulkan/resource/sampler.h"

namespace Core {

struct ImageViewInfo;

// A dynamic index with every bit set: the descriptor has no dynamic offset.
constexpr uint32_t NO_DYNAMIC_INDEX = 0xFFFFFFFFu;

// The 72-byte extra record of a texture descriptor: words 0-2 the view's
// width, height and array size minus one, word 4 the level count and
// word 5 the sample count shaders are told; the rest the view builders'.
struct TextureExtraInfo {
    uint32_t words[18];
};
static_assert(sizeof(TextureExtraInfo) == 72, "the texture extra record is 72 bytes");

// The 16-byte extra record of a storage descriptor: width, height and depth
// minus one (a storage buffer keeps its byte range in word 0).
struct ExtraSetting {
    uint32_t words[4];
};
static_assert(sizeof(ExtraSetting) == 16, "the image extra record is 16 bytes");

// The prebuilt form of one texture descriptor: the Tsharp and the 32 bytes
// of its expanded form, then its extra record.
struct DescriptorInfo {
    uint8_t descriptor[64];
    TextureExtraInfo* extra;
    // Set when the Tsharp describes a single subresource (an uncompressed
    // view of a block-compressed image).
    uint32_t singleLevel;
    uint32_t reserved;
};
static_assert(sizeof(DescriptorInfo) == 80, "a texture descriptor slot is 80 bytes");

// What the texture builder is told of a buffer view.
struct BufferViewInfo {
    Format format;
    const void* extraInfo;
};

class UniformDescriptor {
public:
    static constexpr uint32_t GetDescriptorSize() { return GPU_CSHARP_BYTES; }
    static constexpr uint32_t GetAlignment() { return 16; }
    static constexpr uint32_t GetSizeAlignment() { return 16; }
    // Address and size; the dynamic-offset fields stay as they are.
    static void Build(uint8_t* dst, uint64_t address, uint32_t size);
    static void Build(uint8_t* dst, uint64_t address, uint32_t size, uint32_t dynIndex);
    static void UpdateUniformDynOffset(uint8_t* dst, uint32_t dynIndex);
};

class ImageDescriptor {
public:
    static constexpr uint32_t GetDescriptorSize() { return GPU_USHARP_BYTES; }
    static constexpr uint32_t GetDescriptorExtraSize() { return sizeof(ExtraSetting); }
    static constexpr uint32_t GetDescriptorExtraAlignment() { return 16; }
    static constexpr uint32_t GetSizeAlignment() { return 4; }
    static void BuildStorageBuffer(uint8_t* dst, uint64_t address, uint32_t size);
    static void BuildStorageBuffer(uint8_t* dst, uint64_t address, uint32_t size, uint32_t dynIndex);
    static void UpdateStorageBufferDynOffset(uint8_t* dst, uint32_t dynIndex);
    static void BuildStorageTexelBuffer(uint64_t address, uint64_t size, Format format, GpuUsharp& usharp,
                                        ExtraSetting& extra);
    static void BuildStorageImage(const ImageViewInfo& view, GpuUsharp& usharp, ExtraSetting& extra);
    static void BuildStorageNullImage(const ImageViewInfo& view, GpuUsharp& usharp);
    // The range of a storage buffer into word 0 of its extra record.
    static void SetStorgeBufferSize(uint8_t* dst, uint32_t size);
};

class TextureDescriptor {
public:
    static constexpr uint32_t GetDescriptorSize(bool expanded) { return expanded ? 64 : GPU_TSHARP_BYTES; }
    static constexpr uint32_t GetDescriptorExtraSize() { return sizeof(TextureExtraInfo); }
    static constexpr uint32_t GetDescriptorExtraAlignment() { return 16; }
    // One plane (or the stencil) of an image view into the slot's Tsharp.
    static void BuildImageView(const ImageViewInfo& view, unsigned aspect, DescriptorInfo& slot, ApiMode apiMode);
    // Plane 1 or 2 of a multi-planar view; the slot holds a copy of plane 0's.
    static void BuildImageViewMultiPlane(const ImageViewInfo& view, DescriptorInfo& slot, unsigned char plane,
                                         ApiMode apiMode);
    static void BuildImageViewNullTexture(const ImageViewInfo& view, DescriptorInfo& slot, ApiMode apiMode);
    static void BuildBufferView(uint64_t address, uint64_t size, const BufferViewInfo& info, DescriptorInfo& out,
                                ApiMode apiMode);
    // Both write through the slot's extra pointer, which names a zeroed
    // record; the first reads back the finished Tsharp.
    static void BuildExtraInfo(DescriptorInfo& out, uint64_t size);
    static void BuildExtraYcbcrInfo(const ImageViewInfo& view, DescriptorInfo& slot);
    // The bit-depth class (row of the colour-matrix table) of a Y'CbCr
    // conversion's format: 0 4-bit, 1 5-bit, 2 5-bit with 6-bit luma, 3 8-bit
    // (and every format without a class of its own), 4 10-bit.
    static uint32_t GetYcbcrBitClass(Format format);
    static void UpdateTextureInfo(const ImageViewInfo& view, GpuTsharp& tsharp);
    static void PatchTextureInfo(DescriptorInfo& slot);

    static void SetExtraSizeWidth(TextureExtraInfo& extra, uint32_t value) { extra.words[0] = value; }
    static void SetExtraSizeHeight(TextureExtraInfo& extra, uint32_t value) { extra.words[1] = value; }
    static void SetExtraArraySize(TextureExtraInfo& extra, uint32_t value) { extra.words[2] = value; }
    static void SetExtraSpirvSizeLevels(TextureExtraInfo& extra, uint32_t value) { extra.words[4] = value; }
    static void SetExtraSpirvSizeSamples(TextureExtraInfo& extra, uint32_t value) { extra.words[5] = value; }

    static GpuTsharp* Tsharp(DescriptorInfo& slot) { return reinterpret_cast<GpuTsharp*>(slot.descriptor); }
    static const GpuTsharp* Tsharp(const DescriptorInfo& slot)
    {
        return reinterpret_cast<const GpuTsharp*>(slot.descriptor);
    }
    static GpuTsharpExt* TsharpExt(DescriptorInfo& slot)
    {
        return reinterpret_cast<GpuTsharpExt*>(slot.descriptor + GPU_TSHARP_BYTES);
    }
};

// The Tsharp's view format for the aspect: the depth or stencil part of a
// combined depth-stencil format, else the hardware's reading of the format.
void SetViewFormat(const ImageViewInfo& view, unsigned aspect, GpuTsharp& tsharp);

// The storage descriptor's view type (1D, 2D for 2D, arrays and cubes, 3D)
// and memory layout code.
void SetUsharpViewType(GpuUsharp& usharp, const ImageViewInfo& view);
void SetViewImageLayout(GpuUsharp& usharp, Gpu::ViewImageLayout layout);

// Words of the texture extra record.
constexpr uint32_t EXTRA_YCBCR_MATRIX_WORD = 6;
constexpr uint32_t EXTRA_YCBCR_MATRIX_FLOATS = 12;

class AccelStructDescriptor {
public:
    static constexpr uint32_t GetDescriptorSize() { return 16; }
};

}  // namespace Core

#endif
