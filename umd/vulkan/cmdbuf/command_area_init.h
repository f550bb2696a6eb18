// The initial contents of a command area: the fields that are not zero when
// recording starts.  Written through any payload encoder, so one definition
// serves the device's command-area image and the prebuilt dummy draw jobs.
#ifndef UMD_VULKAN_CMDBUF_COMMAND_AREA_INIT_H
#define UMD_VULKAN_CMDBUF_COMMAND_AREA_INIT_H

#include <cstdint>

#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/internal_uniform.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/cmdbuf/command_area.h"
#include "umd/vulkan/common/api_mode.h"

namespace Core {

// Areas of a command area, one bit each, in the order they are written.
enum CommandAreaKind : uint32_t {
    COMMAND_AREA_BCA = 1U << 0,
    COMMAND_AREA_CCA = 1U << 1,
    COMMAND_AREA_RTCA = 1U << 2,
    COMMAND_AREA_SSCA = 1U << 3,
    COMMAND_AREA_MISC = 1U << 4,
    COMMAND_AREA_ALL = 0x1F,
};

// Base bits of the descriptors that start with a non-zero field.
namespace CommandAreaBit {
constexpr unsigned BJD = 0;
constexpr unsigned DYD = 4096;
constexpr unsigned CJD = CommandAreaPointer::CJD_BIT;
constexpr unsigned RTCA = 7168;
}  // namespace CommandAreaBit

// Writes the initial values of the areas in `areas` for a command buffer of
// the API mode.
template <typename Encoder>
void InitCommandArea(Encoder& encoder, ApiMode apiMode, uint32_t areas)
{
    if ((areas & COMMAND_AREA_BCA) != 0) {
        GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_BINNING, GpuBjdGetBinJdhOffset(CommandAreaBit::BJD));
        GpuBjdSetProvokingVertexEncode(encoder, GpuBjdProvokingVertex{apiMode == ApiMode::VULKAN ? 1U : 0U},
                                       CommandAreaBit::BJD);
        GpuDydSetVrsDrawValueEncode(encoder, GPU_DYD_VRS_1X1, CommandAreaBit::DYD);
    }
    if ((areas & COMMAND_AREA_CCA) != 0) {
        GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_COMPUTE, CommandAreaBit::CJD);
        GpuCjdSetWorkgroupIdModeEncode(
            encoder, apiMode == ApiMode::COMPUTE ? GPU_CJD_WORKGROUP_ID_MODE_CL : GPU_CJD_WORKGROUP_ID_MODE_DEFAULT,
            CommandAreaBit::CJD);
    }
    if ((areas & COMMAND_AREA_RTCA) != 0) {
        GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_RAY_TRACING_AREA, CommandAreaBit::RTCA);
    }
    // The subpass-shading area starts all zero.
    if ((areas & COMMAND_AREA_MISC) != 0) {
        using namespace InternalUniform;
        constexpr unsigned base = COMMAND_AREA_BASE_BIT;
        EncUtil::SetDesc<ConstOne1024>(encoder, ConstOne1024::Pack(1.0f, 1024.0f), base);
        EncUtil::SetDesc<ConstOneZero>(encoder, ConstOneZero::Pack(1.0f, 0.0f), base);
        EncUtil::SetDesc<ConstZeroOne>(encoder, ConstZeroOne::Pack(0.0f, 1.0f), base);
    }
}

}  // namespace Core

#endif
