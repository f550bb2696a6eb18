// The enhancement state of an image: its VRLC block compression (which
// surfaces are stored compressed and where their headers live), its
// per-mip tile-CRC buffers, and the two coarse-Z marks of depth images.
// Images and views answer property queries through one flag enumeration,
// so that descriptor patches, job builders and barriers never need to know
// where a property is kept.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_ENHANCE_H
#define UMD_VULKAN_RESOURCE_IMAGE_ENHANCE_H

#include <cstdint>
#include <type_traits>

#include "umd/desc/gpu_constants.h"
#include "umd/mmngr/dev_mem_types.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_tables.h"

struct GpuFbd;
struct GpuRtd;
struct GpuTsharp;

namespace Core {

struct ImageCreateInfo;
struct ImageDeviceInfo;
class DevMemAllocator;
class DeviceMemory;
class Image;
class ImageView;
class Surface;

enum EnhanceFlag : uint32_t {
    ENHANCE_FLAG_VRLC_ENABLE = 0,
    ENHANCE_FLAG_VRLC_HEADER_ADDRESS = 1,
    ENHANCE_FLAG_VRLC_BLOCK_ALIGNED = 2,
    ENHANCE_FLAG_VRLC_REVERSE = 3,
    ENHANCE_FLAG_VRLC_FEEDBACK = 4,
    ENHANCE_FLAG_VRLC_EXTERNAL = 5,
    ENHANCE_FLAG_CRC_ENABLE = 6,
    ENHANCE_FLAG_CRC_BUFFER_ADDRESS = 7,
    ENHANCE_FLAG_CRC_BUFFER_ROW_STRIDE = 8,
    ENHANCE_FLAG_CRC_BUFFER_SURFACE_STRIDE = 9,
    ENHANCE_FLAG_CZ_BUFFER_REUSABLE = 10,
    ENHANCE_FLAG_CZ_BUFFER_USED = 11,
    ENHANCE_FLAG_VRLC_YUV_HEADER_ADDRESS0 = 12,
    ENHANCE_FLAG_VRLC_YUV_HEADER_ADDRESS1 = 13,
};

// Bits of the reverse flag: what a pass that had to write an image raw
// asks of the jobs around it.
enum VrlcReverseFlag : uint8_t {
    VRLC_REVERSE_DECOMPRESS = 1,
    VRLC_REVERSE_RECOMPRESS = 2,
    VRLC_REVERSE_BOTH = 3,
};

// The rendered area as a box; x1 and y1 are exclusive.
struct Range2D {
    uint32_t x0;
    uint32_t y0;
    uint32_t x1;
    uint32_t y1;

    void Construct(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        x0 = a < c ? a : c;
        x1 = a < c ? c : a;
        y0 = b < d ? b : d;
        y1 = b < d ? d : b;
    }
};

struct VrlcBlockSize {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};

// One header byte describes this many payload bytes, for every format.
constexpr uint64_t VRLC_PAYLOAD_BYTES_PER_HEADER_BYTE = 128;
// What a header byte holds before the GPU first writes the surface.
constexpr uint8_t VRLC_HEADER_FILL = 0x60;
constexpr uint32_t VRLC_HEADER_ALIGNMENT = 256;
// Headers and CRC buffers are read and written by the CPU as well, at the
// address the GPU uses.
constexpr DevMemTypes ENHANCE_MEMORY_TYPE = DEV_MEM_TYPE_INTERNAL_UNCACHED;

class ImageBlockCompress {
public:
    struct FormatRow {
        bool enable;
        uint32_t width;
        uint32_t height;
        uint32_t depth;
    };
    struct YuvHeaders {
        uint64_t address[2];
    };

    explicit ImageBlockCompress(const HostMemAllocator& allocator);
    ~ImageBlockCompress();
    ImageBlockCompress(const ImageBlockCompress&) = delete;
    ImageBlockCompress& operator=(const ImageBlockCompress&) = delete;

    ErrorCode Init(const ImageCreateInfo& info, uint32_t surfaceCount);
    ErrorCode InitExternal(const ImageCreateInfo& info, uint32_t surfaceCount, bool vrlcEnabled);
    ErrorCode BindMemory(const ImageDeviceInfo& device, const Surface* surfaces, uint32_t count);
    ErrorCode BindExternalMemory(uint64_t headerAddress, uint32_t surfaceIndex);
    ErrorCode BindExternalMemory(uint64_t headerAddress, uint32_t surfaceIndex, uint8_t plane);
    void Destroy();

    static bool CheckVrlc(const ImageCreateInfo& info);

    bool GetEnable(uint32_t surface) const { return surface < m_enable.Size() && m_enable[surface]; }
    uint64_t GetAddress(uint32_t surface) const { return surface < m_address.Size() ? m_address[surface] : 0; }
    uint64_t GetYuvHeaderAddress(uint32_t surface, uint8_t plane) const;
    uint8_t GetReverseFlag() const { return m_reverse; }
    void SetReverseFlag(uint8_t flag) { m_reverse = flag; }
    bool GetFeedbackFlag() const { return m_feedback; }
    void SetFeedbackFlag(bool flag) { m_feedback = flag; }
    bool IsExternal() const { return m_external; }
    // A surface that a transfer rewrote in plain form stays plain until
    // something compresses it again.
    void SetDecompressed(uint32_t surface);
    const DevMemAllocator* GetVrlcHeaderAllocator() const { return m_headerAllocator; }
    DeviceMemory* GetVrlcHeaderMemory() const { return m_headerMemory; }

    static bool GetFormatVrlcEnable(Gpu::ViewFormat format);
    static VrlcBlockSize GetVrlcBlockSize(Gpu::ViewFormat format, uint32_t layout);
    bool AlignedToVrlcBlockSize(uint32_t layout, const Range2D& range) const;
    static Range2D EnlargeToVrlcBlockBoundary(const Range2D& range);

    // Descriptor patches: point a render target, the depth target of a
    // frame or a texture at the compressed form, or fall back to raw
    // writes and ask for the surface to be decompressed before the pass
    // and compressed again after it.
    static void EnhanceRtd(GpuRtd* rtd, ImageView* view, uint32_t sampleCount, uint32_t rtIndex, bool rawMode);
    static void EnhanceRtdForDmaReadback(GpuRtd* rtd, ImageView& view, uint32_t rtIndex, uint32_t sampleCount);
    static void EnhanceFbd(GpuFbd* fbd, ImageView& view, bool rawMode);
    static void EnhanceFbdForDmaReadback(GpuFbd* fbd, ImageView& view);
    static void EnhanceResolveRtd(GpuRtd* rtd, const ImageView& source, ImageView& target, uint32_t sampleCount,
                                  uint32_t rtIndex);
    static void EnhanceResolveFbd(GpuFbd* fbd, ImageView& target);
    static void EnhanceTsharp(const Image& image, uint32_t aspect, GpuTsharp& tsharp);

private:
    void AssignVrlcFlag(const ImageCreateInfo& info);
    uint64_t CalculateVrlcHeader(const Surface* surfaces, uint32_t count) const;
    void FreeHeaderMemory();

    const DevMemAllocator* m_headerAllocator = nullptr;
    DeviceMemory* m_headerMemory = nullptr;
    Utils::Vector<bool> m_enable;
    Utils::Vector<uint64_t> m_address;
    Utils::Vector<YuvHeaders> m_yuvAddress;
    Format m_format = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_samples = 1;
    uint8_t m_reverse = 0;
    bool m_feedback = false;
    bool m_external = false;
};

struct CrcPlane {
    uint64_t address;
    uint32_t rowStride;
    uint32_t surfaceStride;
    uint32_t size;
};

// Bytes 0-7 of a plane's buffer hold its valid flag; the GPU writes the
// CRCs from this offset on.
constexpr uint32_t CRC_DATA_OFFSET = 512;
constexpr uint32_t CRC_BUFFER_ALIGNMENT = 512;
constexpr uint32_t CRC_FLAG_BYTES = 8;

class ImageCrc {
public:
    explicit ImageCrc(const HostMemAllocator& allocator);
    ~ImageCrc();
    ImageCrc(const ImageCrc&) = delete;
    ImageCrc& operator=(const ImageCrc&) = delete;

    static bool PreferCrc(const ImageCreateInfo& info);
    void Init(const ImageCreateInfo& info);
    void BindMemory(const ImageDeviceInfo& device);
    void Destroy();

    bool GetEnable() const { return m_enable; }
    uint64_t GetAddress(uint32_t mip) const { return Usable(mip) ? m_planes[mip].address : 0; }
    uint32_t GetRowStride(uint32_t mip) const { return Usable(mip) ? m_planes[mip].rowStride : 0; }
    uint32_t GetSurfaceStride(uint32_t mip) const { return Usable(mip) ? m_planes[mip].surfaceStride : 0; }
    uint32_t GetPlaneSize(uint32_t mip) const { return Usable(mip) ? m_planes[mip].size : 0; }
    uint32_t GetPlaneCount() const { return static_cast<uint32_t>(m_planes.Size()); }
    const DevMemAllocator* GetCrcAllocator() const { return m_allocator; }
    DeviceMemory* GetCrcMemory() const { return m_memory; }

private:
    bool Usable(uint32_t mip) const { return m_enable && mip < m_planes.Size(); }
    void ResetAddresses();

    Utils::Vector<CrcPlane> m_planes;
    bool m_enable = false;
    const DevMemAllocator* m_allocator = nullptr;
    DeviceMemory* m_memory = nullptr;
};

template <typename Impl>
class ImageEnhanceCommon {
public:
    explicit ImageEnhanceCommon(const HostMemAllocator& allocator) : m_blockCompress(allocator), m_crc(allocator) {}

    ErrorCode Init(const ImageCreateInfo& info, uint32_t surfaceCount);
    ErrorCode InitExternal(const ImageCreateInfo& info, uint32_t surfaceCount, bool vrlcEnabled);
    ErrorCode BindMemory(const ImageDeviceInfo& device, const Surface* surfaces, uint32_t count);
    ErrorCode BindExternalMemory(const ImageDeviceInfo& device, uint64_t headerAddress, uint32_t surfaceIndex);
    void Destroy();

    uint64_t GetProperty(EnhanceFlag flag, uint32_t surface) const;
    void SetProperty(EnhanceFlag flag, uint64_t value);
    bool IsAlignedToVrlcBlock(uint32_t layout, const Range2D& range) const
    {
        return m_blockCompress.AlignedToVrlcBlockSize(layout, range);
    }

    ImageBlockCompress& GetBlockCompress() { return m_blockCompress; }
    const ImageBlockCompress& GetBlockCompress() const { return m_blockCompress; }
    const ImageCrc& GetCrc() const { return m_crc; }

private:
    ImageBlockCompress m_blockCompress;
    ImageCrc m_crc;
    bool m_czBufferReusable = true;
    bool m_czBufferUsed = false;
};

class ImageEnhanceInternal : public ImageEnhanceCommon<ImageEnhanceInternal> {
public:
    explicit ImageEnhanceInternal(const HostMemAllocator& allocator) : ImageEnhanceCommon(allocator) {}
};

class ImageEnhance {
public:
    explicit ImageEnhance(const HostMemAllocator& allocator) : m_impl(allocator) {}

    ErrorCode Init(const ImageCreateInfo& info, uint32_t surfaceCount) { return m_impl.Init(info, surfaceCount); }
    ErrorCode InitExternal(const ImageCreateInfo& info, uint32_t surfaceCount, bool vrlcEnabled)
    {
        return m_impl.InitExternal(info, surfaceCount, vrlcEnabled);
    }
    ErrorCode BindMemory(const ImageDeviceInfo& device, const Surface* surfaces, uint32_t count)
    {
        return m_impl.BindMemory(device, surfaces, count);
    }
    ErrorCode BindExternalMemory(const ImageDeviceInfo& device, uint64_t headerAddress, uint32_t surfaceIndex)
    {
        return m_impl.BindExternalMemory(device, headerAddress, surfaceIndex);
    }
    void Destroy() { m_impl.Destroy(); }

    // T is bool, uint8_t or uint64_t; a bool reads "value is not 0".
    template <typename T>
    T GetEnhanceInfo(EnhanceFlag flag, uint32_t surface) const
    {
        if constexpr (std::is_same_v<T, bool>) {
            return m_impl.GetProperty(flag, surface) != 0;
        } else {
            return static_cast<T>(m_impl.GetProperty(flag, surface));
        }
    }
    // Only the block-alignment query takes a range; every other flag reads
    // false through it.
    bool GetEnhanceInfo(EnhanceFlag flag, uint32_t layout, const Range2D& range) const
    {
        return flag == ENHANCE_FLAG_VRLC_BLOCK_ALIGNED && m_impl.IsAlignedToVrlcBlock(layout, range);
    }
    template <typename T>
    void SetEnhanceInfo(EnhanceFlag flag, T value)
    {
        m_impl.SetProperty(flag, static_cast<uint64_t>(value));
    }

    ImageBlockCompress& GetBlockCompress() { return m_impl.GetBlockCompress(); }
    const ImageBlockCompress& GetBlockCompress() const { return m_impl.GetBlockCompress(); }
    const ImageCrc& GetCrc() const { return m_impl.GetCrc(); }

private:
    ImageEnhanceInternal m_impl;
};

}  // namespace Core

#endif
