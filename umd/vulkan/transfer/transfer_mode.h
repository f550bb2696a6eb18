// The descriptor writer of one transfer draw or dispatch: it allocates a
// command area in same-address command memory, zeroes it and writes the
// hardware descriptors straight into it; the descriptors name each other by
// the low 32 bits of their addresses inside the area.  A binning area draws
// the transfer's primitive through an internal program; a compute area runs
// an internal compute program over a row of work groups.  Areas are never
// freed here: they live as long as the command memory they came from.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_MODE_H
#define UMD_VULKAN_TRANSFER_TRANSFER_MODE_H

#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/renderpass/transfer_view_info.h"
#include "umd/vulkan/transfer/transfer_build_info.h"

namespace Core {

class BufferView;
class ImageView;
class CommandMemAllocator;
class DescriptorSetLayout;
class Device;
class Program;
struct GpuRmu;

// Slots 0-9 of the record whose view is present and whose mask bit is set.
uint32_t CountBoundViews(const ImageToImageTransferBuildInfo& record);

// Byte offsets of a binning area for n vertex positions.
struct BinningCommandArea {
    static constexpr uint32_t BJD = 0;
    static constexpr uint32_t DCD = 192;
    static constexpr uint32_t DYD = 256;
    static constexpr uint32_t DSC = 416;
    static constexpr uint32_t RMU = 608;
    static constexpr uint32_t BINDLESS = 672;
    static constexpr uint32_t TSD = 736;
    static constexpr uint32_t SAMPLER = 768;
    static constexpr uint32_t TEXTURE = 800;
    static constexpr uint32_t POSITION_BUFFER = 832;
    static constexpr uint32_t TEXCOORD_BUFFER = 864;
    static constexpr uint32_t TEXCOORDS = 896;
    static constexpr uint32_t TEXCOORD_BYTES = 48;
    static constexpr uint32_t POSITIONS = 944;
    static constexpr uint32_t ENTRY_BYTES = 16;

    static constexpr uint32_t GetSize(uint32_t n) { return (n + 59) * ENTRY_BYTES; }
};

// Byte offsets of a compute area.
struct ComputeCommandArea {
    static constexpr uint32_t CJD = 0;
    static constexpr uint32_t RMU = 96;
    static constexpr uint32_t BINDLESS = 160;
    static constexpr uint32_t TSD = 224;
    // The compute program's internal uniform words (group counts).
    static constexpr uint32_t UNIFORMS = 248;

    static constexpr uint32_t GetSize() { return 832; }
};

// Byte offsets of a frame-shader area carrying n texture descriptors.
// The layout is the render passes' frame-shader area.
struct FrameShaderCommandArea {
    using A = CommandAreaFrameShader;
    static constexpr uint32_t DCD = A::PRE_FRAME_DCD;
    // The draw-call slot of frame shaders other than the pre-frame one.
    static constexpr uint32_t DCD_OTHER = A::POST_FRAME_DCD;
    static constexpr uint32_t PSO = A::PSO;
    static constexpr uint32_t DYD = A::DYD;
    static constexpr uint32_t DSC = A::DSC;
    static constexpr uint32_t RMU = A::RMU;
    static constexpr uint32_t BINDLESS = A::BINDLESS;
    static constexpr uint32_t TSD = A::TSD;
    static constexpr uint32_t SAMPLER = A::SAMPLER;
    static constexpr uint32_t TEXTURES = A::TEXTURES;
    static constexpr uint32_t ENTRY_BYTES = A::TEXTURE_BYTES;

    static constexpr uint32_t GetSize(uint32_t n) { return TEXTURES + n * ENTRY_BYTES; }
};

// Whether a view format needs the 32-bit prefetch target.
bool UseHighp(Format format);

class TransferMode {
public:
    using Encoder = PayloadEncoder<2, CommandPayloads>;

    // The second data block of every binning program: three floats 1.0,
    // then zeros.  Never written.
    static constexpr uint32_t STATIC_BUFFER_BYTES = 538;
    static const uint8_t m_buffer[STATIC_BUFFER_BYTES];

    TransferMode(const Device& device, HostMemAllocator& hostAllocator, CommandMemAllocator& memory);
    TransferMode(const TransferMode&) = delete;
    TransferMode& operator=(const TransferMode&) = delete;

    // A pre-frame draw without a program: the prefetch stage reads each
    // present, masked source view and writes it straight into the tile's
    // colour, depth or stencil buffer.  Null without command memory.
    FrameShaderCommandArea* BuildBypass(const TransferBuildInfo& info, const TransferImageViewInfo& target);
    // A frame-shader draw of an internal fragment program.  Null without
    // command memory or when its resources or RMU tables cannot be built.
    FrameShaderCommandArea* BuildNonBypass(const TransferBuildInfo& info, const Program& program,
                                           void* shaderGeneratorBuffer);
    void UpdateBypassBuildInfo(const TransferBuildInfo& info);
    // Why the last builder that answered null failed, so that its caller
    // reports the error of what failed rather than one for every cause.
    ErrorCode GetFailure() const { return m_failure; }
    uint32_t GetFsOutputSize() const { return m_fsOutputSize; }
    uint32_t GetTextureCount() const { return m_textureCount; }

    // Null when command memory is exhausted, a coordinate copy fails or the
    // RMU, resource or thread-storage step fails; the area is abandoned.
    BinningCommandArea* BuildBinning(const TransferBuildInfo& info, const Program& program,
                                     const CoordinateInfo& positions, const CoordinateInfo& textureCoords,
                                     void* shaderGeneratorBuffer);
    ComputeCommandArea* BuildCompute(const TransferBuildInfo& info, const Program& program,
                                     void* shaderGeneratorBuffer);

    // The program's RMU tables, filled now by the CPU, and the RMU
    // descriptor (in the current area) that names them; the two blocks are
    // the first and second data blocks the program's slices read.
    ErrorCode BuildRmu(const Program& program, GpuRmu& rmu, const void* firstBlock, const void* secondBlock);

    // Writers of one descriptor at a bit offset of the current area.
    // BuildDyd writes its whole record, zeros beside its fields: it comes
    // before any other writer of that record.
    void BuildDyd(uint32_t dydBit, uint32_t sampleCount);
    void BuildTsd(uint32_t tsdBit, bool isProtected, const Program& program);
    void BuildBjd(uint32_t vertexCount, uint32_t bjdBit);
    void BuildDydForBinning(uint32_t dydBit);
    void BuildDbdBlendConstColor(uint32_t dydBit, uint32_t attachmentMask,
                                 const uint16_t (&colours)[TRANSFER_COLOR_SLOTS][4]);

    // Resources reached through descriptor sets in command memory, named by
    // the bindless descriptor at bindlessBit: set 0 the sources, set 1 one
    // sampler (a patched copy in samplerSlot when sRGB decoding is skipped
    // and a slot is given), set 2 the destination buffer.  3 for a program
    // or build without what its kind needs, 1 when a set cannot be made.
    ErrorCode BuildBindlessResource(uint32_t bindlessBit, const TransferBuildInfo& info, const Program& program,
                                    GpuSsharp* samplerSlot);
    ErrorCode BuildBindlessSet0(const DescriptorSetLayout& setLayout, const TransferBuildInfo& info,
                                uint32_t bindlessBit);
    ErrorCode BuildBindlessSet2(const DescriptorSetLayout& setLayout, BufferView& view, uint32_t bindlessBit);
    // Resources reached through the fragment stage's descriptor table of the
    // Dsc at dscBit: the present, masked views copied into `table`, at most
    // `count` of them, and one sampler.
    void BuildDscTsharp(uint32_t dscBit, GpuTsharp* table, uint32_t count, const ImageToImageTransferBuildInfo& record,
                        uint32_t layer);
    void BuildDscSsharp(uint32_t dscBit, GpuSsharp* samplerSlot, const TransferBuildInfo& info);

private:
    void BuildPso(uint32_t psoBit, ImageView* const (&sources)[TRANSFER_VIEW_SLOTS],
                  ImageView* const (&targets)[TransferImageViewInfo::RENDER_VIEWS]);
    void BuildBsd(uint32_t psoBit, ImageView* const (&targets)[TransferImageViewInfo::RENDER_VIEWS]);
    void BuildIsd(uint32_t isdBit, ImageView* const (&sources)[TRANSFER_VIEW_SLOTS]);
    uint32_t BuildPfd(uint32_t isdBit, ImageView* const (&sources)[TRANSFER_VIEW_SLOTS]);
    void BuildFsd(uint32_t fsdBit);
    void BuildDsd(uint32_t dsdBit);
    void BuildRsd(uint32_t rsdBit);

    // A zeroed area of `size` bytes made the encoder's target; 0 when none.
    uint64_t AllocateArea(uint32_t size);
    void InitBinningCommandArea(uint64_t area, uint32_t vertexCount, uint32_t sampleCount);

    const Device* m_device;
    HostMemAllocator* m_hostAllocator;
    CommandMemAllocator* m_cmdMemAllocator;
    Encoder m_encoder;
    // The bypass draw's state, set by UpdateBypassBuildInfo.
    uint32_t m_fsOutputSize = 0;
    uint32_t m_textureCount = 0;
    uint32_t m_rtMask = 0;
    uint32_t m_sampleCount = 0;
    bool m_normCoords = false;
    // Notes a step's result for GetFailure; true when it failed.
    bool Failed(ErrorCode result)
    {
        m_failure = result;
        return result != EC_SUCCESS;
    }
    ErrorCode m_failure = EC_SUCCESS;
};

}  // namespace Core

#endif
