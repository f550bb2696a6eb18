#include "umd/vulkan/transfer/transfer_barrier.h"

#include "umd/desc/payload_encoder.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_list_pool.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"

namespace Core {
namespace TransferType {

namespace {

constexpr uint32_t SINGLE_LAYER = 0xFFFFFFFFU;

// The quad as four strip corners of (x, y, 0, 1).
constexpr float QUAD[BARRIER_QUAD_VERTICES * 4] = {
    0.0f, 0.0f, 0.0f, 1.0f, BARRIER_QUAD_EXTENT, 0.0f, 0.0f, 1.0f,
    0.0f, BARRIER_QUAD_EXTENT, 0.0f, 1.0f, BARRIER_QUAD_EXTENT, BARRIER_QUAD_EXTENT, 0.0f, 1.0f,
};

}  // namespace

PipelineBarrier::PipelineBarrier(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                                 CommandListPool& pool)
    : m_device(device), m_pool(&pool), m_mode(device, host, memory)
{
}

PipelineBarrier::PipelineBarrier(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory)
    : m_device(device), m_pool(nullptr), m_mode(device, host, memory)
{
}

ErrorCode PipelineBarrier::GetProgram(const Program*& program) const
{
    // The program belongs to the device's internal pipeline cache.
    const ShaderGenerator::DummyDrawCreateInfo createInfo(m_samples);
    program = nullptr;
    const ErrorCode code =
        ShaderGenerator::Dummy(ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, m_viewMask, m_layerCount)
            .Build(m_device, createInfo.Get(), program);
    if (code != EC_SUCCESS || program == nullptr) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "no barrier draw program for %u samples (%u)", m_samples, code);
    }
    return EC_SUCCESS;
}

ErrorCode PipelineBarrier::BuildArea(const Program& program, uint32_t layer, uint64_t& area)
{
    TransferBuildInfo info;
    TransferBuildInfo::Construct(info);
    info.kind = TRANSFER_KIND_PIPELINE_BARRIER;
    info.pipelineBarrierEnable = true;
    info.sampleCount = m_samples;
    info.multiLayer.layerCount = m_layerCount;
    info.multiLayer.layerIndex = static_cast<int32_t>(m_layerCount < 2 ? SINGLE_LAYER : layer);
    const CoordinateInfo positions = {BARRIER_QUAD_VERTICES, QUAD};
    const CoordinateInfo noCoords = {0, nullptr};
    area = reinterpret_cast<uint64_t>(m_mode.BuildBinning(info, program, positions, noCoords, nullptr));
    return area == 0 ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

ErrorCode PipelineBarrier::Build(uint32_t samples, uint64_t& binningArea)
{
    m_samples = samples;
    const Program* program = nullptr;
    const ErrorCode code = GetProgram(program);
    return code != EC_SUCCESS ? code : BuildArea(*program, 0, binningArea);
}

ErrorCode PipelineBarrier::Build(uint32_t samples, uint32_t viewMask, uint32_t layerCount)
{
    // The program keeps six bits of the mask: a wider one names views the
    // device does not have.
    if (viewMask > BARRIER_VIEW_MASK_LIMIT) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "view mask 0x%x of a barrier draw is too wide",
                       viewMask);
    }
    if (m_pool == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    m_samples = samples;
    m_viewMask = viewMask;
    m_layerCount = layerCount;
    if (layerCount == 0) {
        return EC_SUCCESS;
    }
    const Program* program = nullptr;
    ErrorCode code = GetProgram(program);
    PayloadEncoder<1, CommandListPool> encoder(m_pool);
    for (uint32_t layer = 0; layer < layerCount && code == EC_SUCCESS; ++layer) {
        uint64_t area = 0;
        code = BuildArea(*program, layer, area);
        if (code == EC_SUCCESS) {
            encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, area, false, "", false);
        }
    }
    return code;
}

}  // namespace TransferType
}  // namespace Core
