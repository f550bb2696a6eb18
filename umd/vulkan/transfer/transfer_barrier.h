// The draws of a pipeline barrier inside a render pass: an empty binning
// draw of a quad over the whole coordinate range, with the draw's
// pipeline-barrier flag set, that writes nothing.  A layered pass gets one
// such draw per layer and a multiview pass one for its views, emitted into
// the command buffer's lists; the device's prebuilt dummy draws (one each
// for 1, 2 and 4 samples) are built without a pool and handed back.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_BARRIER_H
#define UMD_VULKAN_TRANSFER_TRANSFER_BARRIER_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/transfer/transfer_builder.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class Device;
class Program;

namespace TransferType {

// The view masks a barrier draw's program can carry: the device's six views.
constexpr uint32_t BARRIER_VIEW_MASK_LIMIT = 0x3F;
// The quad's far corner: (0, 0) to (8192, 8192).
constexpr float BARRIER_QUAD_EXTENT = 8192.0f;
constexpr uint32_t BARRIER_QUAD_VERTICES = 4;

template <typename Impl>
class PipelineBarrierCommon {
public:
    explicit PipelineBarrierCommon(const Device& device) : m_device(device) {}
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // One barrier draw per layer (layers 0 .. layerCount - 1), or one for a
    // view mask, each emitted on the binning channel.  A layer count of 0
    // records nothing.  3 for a view mask beyond the device's views, 5 for
    // a builder without a pool, 1 when the program or an area cannot be
    // made; the first failing layer ends the loop.
    ErrorCode Build(uint32_t samples, uint32_t viewMask, uint32_t layerCount);
    // The binning area of one barrier draw for `samples`, not emitted.
    ErrorCode Build(uint32_t samples, uint64_t& binningArea);

protected:
    const Device& m_device;
    uint32_t m_samples = 0;
    uint32_t m_viewMask = 0;
    uint32_t m_layerCount = 0;
};

class PipelineBarrierInternal : public PipelineBarrierCommon<PipelineBarrierInternal> {
public:
    PipelineBarrierInternal(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                            CommandListPool& pool);
    // Builds areas without emitting them.
    PipelineBarrierInternal(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory);
    PipelineBarrierInternal(const PipelineBarrierInternal&) = delete;
    PipelineBarrierInternal& operator=(const PipelineBarrierInternal&) = delete;

    // The draws of the stored sample count, view mask and layer count.
    ErrorCode BuildImpl();
    ErrorCode BuildImpl(uint64_t& binningArea);

private:
    // The record, the quad and the program every barrier draw shares.
    ErrorCode SetUp(const Program*& program);

    TransferBuilderInternal m_builder;
};

class PipelineBarrier : public PipelineBarrierInternal {
public:
    using PipelineBarrierInternal::PipelineBarrierInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
