// The tile readback: a binning draw of one quad over an area whose
// fragments load the attachments' stored contents into the tile buffer, so
// that a pass (or a transfer covering tiles only in part) keeps them.
// Colours and depth come back in one draw, stencil in a draw of its own.
#ifndef UMD_VULKAN_TRANSFER_READBACK_H
#define UMD_VULKAN_TRANSFER_READBACK_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/transfer/readback_programs.h"
#include "umd/vulkan/transfer/transfer_builder.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class Device;
class ImageView;
class Program;

namespace TransferType {

constexpr uint32_t READBACK_SINGLE_LAYER = 0xFFFFFFFFU;

template <typename Impl>
class ReadbackCommon {
public:
    ReadbackCommon(const Device& device, HostMemAllocator&, CommandMemAllocator&, CommandListPool&)
        : m_device(&device)
    {
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // The readback of the masked slots over `area` for one layer; every
    // view whose bit is set must be present.  Colours and depth first
    // (prefetch off), then stencil alone; 0 for a mask with neither.
    ErrorCode Build(Range2D area, ImageView* (&views)[TRANSFER_VIEW_SLOTS], uint32_t mask, uint32_t samples,
                    uint32_t viewMask, uint32_t layerIndex, uint32_t layerCount);
    // One view read as `format`, built but not emitted: the binning area's
    // address comes back in `binningArea`.
    ErrorCode Build(Range2D area, ImageView& view, Format format, uint64_t& binningArea);

    uint32_t GetSamples() const { return m_samples; }
    bool IsMsFromSingleSample() const { return m_msFromSingleSample; }
    Format GetDsFormat() const { return m_dsFormat; }

protected:
    const Device* m_device;
    uint32_t m_samples = 0;
    uint32_t m_viewMask = 0;
    uint32_t m_layerIndex = READBACK_SINGLE_LAYER;
    uint32_t m_layerCount = 0;
    Format m_dsFormat = 0;
    Format m_colorFormats[TRANSFER_COLOR_SLOTS] = {};
    bool m_msFromSingleSample = false;
};

class ReadbackInternal : public ReadbackCommon<ReadbackInternal> {
public:
    ReadbackInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                     CommandListPool& pool, uint32_t subQueueId);

    // One pass, emitted.
    ErrorCode BuildImpl(const Range2D& area, ImageView* const (&views)[TRANSFER_VIEW_SLOTS], uint32_t passMask);
    // One pass built only.
    ErrorCode BuildImpl(const Range2D& area, ImageView* const (&views)[TRANSFER_VIEW_SLOTS], uint32_t passMask,
                        uint64_t& binningArea);
    void ConstructTransferBuilderInfo(const Range2D& area, ImageView* const (&views)[TRANSFER_VIEW_SLOTS],
                                      uint32_t passMask);
    ErrorCode GetProgram(const Program*& program, uint32_t passMask);

    const TransferBuilderInternal& GetBuilder() const { return m_builder; }
    // The generator parameters of the last program request.
    const ShaderGenerator::Readback::ExtraInfo& GetLastExtraInfo() const { return m_lastExtra; }

private:
    TransferBuilderInternal m_builder;
    ShaderGenerator::Readback::ExtraInfo m_lastExtra{};
};

// The front the render passes, the transfer builder and the clears make
// on their stack.
class Readback : public ReadbackInternal {
public:
    using ReadbackInternal::ReadbackInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
