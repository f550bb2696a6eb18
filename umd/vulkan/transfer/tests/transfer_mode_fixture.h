// The transfer command-area tests' fixture over any recording fixture
// (below the entry points or through them): the device's pipeline-barrier
// dummy program, build infos of a kind, binning areas built for a quad,
// and readers of an area's fields.
#ifndef UMD_VULKAN_TRANSFER_TESTS_TRANSFER_MODE_FIXTURE_H
#define UMD_VULKAN_TRANSFER_TESTS_TRANSFER_MODE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace TransferModeTests {

using Area = Core::BinningCommandArea;

template <typename F>
uint64_t AreaField(uint64_t area, uint32_t byte)
{
    return DescLayout::Load<F>(reinterpret_cast<const uint8_t*>(area + byte));
}

// A low 32-bit pointer of the area, as the descriptors keep them.
inline uint64_t LowHalf(uint64_t address)
{
    return address & 0xFFFFFFFFULL;
}

inline constexpr float kBarrierQuad[16] = {0, 0, 0, 1, 8192, 0, 0, 1, 0, 8192, 0, 1, 8192, 8192, 0, 1};
inline constexpr float kTexCoords[16] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0};

// Base is a recording fixture; the fixture above names its device.
template <typename Base>
class TransferModeRecording : public Base {
protected:
    virtual Core::Device* TestDevice() = 0;

    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure()) {
            return;
        }
        m_dev = TestDevice();
        const Core::ShaderGenerator::DummyDrawCreateInfo createInfo(1);
        ASSERT_EQ(Core::ShaderGenerator::Dummy(Core::ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, 0, 0)
                      .Build(*m_dev, createInfo.Get(), m_program),
                  EC_SUCCESS);
        ASSERT_NE(m_program, nullptr);
    }

    Core::TransferBuildInfo Info(uint32_t kind)
    {
        Core::TransferBuildInfo info;
        Core::TransferBuildInfo::Construct(info);
        info.kind = kind;
        info.sampleCount = 1;
        return info;
    }

    uint64_t Binning(const Core::TransferBuildInfo& info, Core::CoordinateInfo coords = {0, nullptr})
    {
        Core::TransferMode mode(*m_dev, m_host, *this->Impl().GetCommandMemAllocator());
        return reinterpret_cast<uint64_t>(mode.BuildBinning(info, *m_program, {4, kBarrierQuad}, coords, nullptr));
    }

    Core::Device* m_dev = nullptr;
    const Core::Program* m_program = nullptr;
    Core::HostMemAllocator m_host;
};

}  // namespace TransferModeTests

#endif
