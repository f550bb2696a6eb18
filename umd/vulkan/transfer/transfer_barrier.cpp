/*
 * Turns a sample count, a view mask and a layer count into binning draws of one quad. Each Build
 * overload stores its arguments in members and calls the matching BuildImpl, and SetUp then reads
 * those members to fill the builder and fetch the program. One path records a draw per layer
 * through the builder's pool, the other hands a single binning area back to the caller.
 */
#include "umd/vulkan/transfer/transfer_barrier.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"

namespace Core {
namespace TransferType {

namespace {

// The quad's far corner as an inclusive range.
constexpr uint32_t QUAD_LAST = static_cast<uint32_t>(BARRIER_QUAD_EXTENT) - 1;

}  // namespace

template <typename Impl>
ErrorCode PipelineBarrierCommon<Impl>::Build(uint32_t samples, uint32_t viewMask, uint32_t layerCount)
{
    // The program keeps six bits of the mask: a wider one names views the
    // device does not have.
    if (viewMask > BARRIER_VIEW_MASK_LIMIT) {
        // 0x3F still passes and 0x40 is refused, before a member changes or the builder is
        // touched.
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "view mask 0x%x of a barrier draw is too wide",
                       viewMask);
    }
    m_samples = samples;
    m_viewMask = viewMask;
    m_layerCount = layerCount;
    return GetImpl().BuildImpl();
}

template <typename Impl>
ErrorCode PipelineBarrierCommon<Impl>::Build(uint32_t samples, uint64_t& binningArea)
{
    // The view mask and layer count keep their earlier values here, 0 on a fresh object, and SetUp
    // still passes them to the program.
    m_samples = samples;
    return GetImpl().BuildImpl(binningArea);
}

// The template's members are defined in this source file, so other files link against this
// instantiation; a further Impl needs its own line.
template class PipelineBarrierCommon<PipelineBarrierInternal>;

PipelineBarrierInternal::PipelineBarrierInternal(const Device& device, HostMemAllocator& host,
                                                 CommandMemAllocator& memory, CommandListPool& pool)
    : PipelineBarrierCommon(device), m_builder(device, host, memory, pool, "", 0)
{
}

PipelineBarrierInternal::PipelineBarrierInternal(const Device& device, HostMemAllocator& host,
                                                 CommandMemAllocator& memory)
    : PipelineBarrierCommon(device), m_builder(device, host, memory, "", 0)
{
}

ErrorCode PipelineBarrierInternal::SetUp(const Program*& program)
{
    m_builder.ConstructPipelineBarrierInfo(m_samples);
    // The range is inclusive: 0 to 8191 covers 8192 positions each way, and the four vertices form
    // two triangles as a strip.
    m_builder.ConstructVertexCoordsInfo(Range2D{0, 0, QUAD_LAST, QUAD_LAST}, BARRIER_QUAD_VERTICES);
    TransferPipelineInfo pipeline;
    pipeline.texCoordComponents = 0;
    pipeline.sampleCount = m_samples;
    pipeline.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    pipeline.colorAttachmentCount = 0;
    pipeline.depthEnable = false;
    pipeline.stencilEnable = false;
    pipeline.srgbWrite = true;
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    // The program belongs to the device's internal pipeline cache.
    program = nullptr;
    const ErrorCode code =
        ShaderGenerator::Dummy(ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, m_viewMask, m_layerCount)
            .Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    // Success promises a non-null program, so both callers dereference it unchecked. The original
    // code survives only in the log.
    if (code != EC_SUCCESS || program == nullptr) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "no barrier draw program for %u samples (%u)", m_samples, code);
    }
    return EC_SUCCESS;
}

ErrorCode PipelineBarrierInternal::BuildImpl(uint64_t& binningArea)
{
    const Program* program = nullptr;
    const ErrorCode code = SetUp(program);
    return code != EC_SUCCESS ? code : m_builder.BuildBinning(*program, binningArea);
}

ErrorCode PipelineBarrierInternal::BuildImpl()
{
    // The pool is checked first, so a builder without one fails even for 0 layers.
    if (!m_builder.HasCommandListPool()) {
        return EC_TRANSFER_NO_POOL;
    }
    if (m_layerCount == 0) {
        return EC_SUCCESS;
    }
    const Program* program = nullptr;
    ErrorCode code = SetUp(program);
    // A failed SetUp skips the loop, which keeps the null program from being dereferenced. Draws
    // of layers before a failing one are not taken back here.
    for (uint32_t layer = 0; layer < m_layerCount && code == EC_SUCCESS; ++layer) {
        m_builder.SetMultiLayerInfo(layer, m_layerCount);
        code = m_builder.BuildBinning(*program);
    }
    return code;
}

}  // namespace TransferType
}  // namespace Core
