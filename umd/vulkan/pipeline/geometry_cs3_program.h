// The geometry stage's CS3 program as one of the device's internal
// programs: the geometry stage's GLSL, compiled once per device through
// the internal program builder and kept, under its own key, by the
// device's internal pipeline cache.  What a geometry stage builds its CS3
// pass from is that program's compiled container, which the program keeps
// for it.
#ifndef UMD_VULKAN_PIPELINE_GEOMETRY_CS3_PROGRAM_H
#define UMD_VULKAN_PIPELINE_GEOMETRY_CS3_PROGRAM_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/geometry_shader.h"
#include "umd/vulkan/shader/program.h"

namespace Core {
namespace ShaderGenerator {

class GeometryCs3 : public ProgramBuilder<GeometryCs3> {
public:
    GeometryCs3() : ProgramBuilder(SHADER_TYPE_GEOMETRY_CS3, 0, 0, false) { m_keepBinary = true; }

    ErrorCode BuildComputeShader(SourceBuilderInternal<2048>& builder)
    {
        builder.Reset();
        builder.AppendRaw(GEOMETRY_CS3_SOURCE);
        return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
    }
    // The program has no parameters: its key is its type.
    void AddHashComponents(ProgramKey&, uint32_t&) {}

    static VkComputePipelineCreateInfo CreateInfo()
    {
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        return info;
    }
};

// The device's compiled CS3 container, built at the first request and the
// cached one after it; the device keeps it until it is destroyed.  The
// builder's code when it cannot be built (nothing is cached then).
template <typename DeviceT>
ErrorCode GetGeometryCs3Binary(const DeviceT& device, ShaderBinary& out)
{
    out = ShaderBinary{};
    GeometryCs3 generator;
    const Program* program = nullptr;
    ErrorCode result = generator.Build(device, GeometryCs3::CreateInfo(), program);
    const ProgramInternal* body = program != nullptr ? program->GetImpl() : nullptr;
    if (result == EC_SUCCESS && body != nullptr) {
        out = body->GetKeptBinary();
    }
    if (result == EC_SUCCESS && out.data == nullptr) {
        result = EC_FAILURE;
    }
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Geometry CS3 program cannot be built.");
    }
    return EC_SUCCESS;
}

}  // namespace ShaderGenerator
}  // namespace Core

#endif
