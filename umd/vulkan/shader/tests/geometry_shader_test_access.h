// Test access to the per-draw record of a geometry stage: tests of the draw
// emulation describe a stage without compiling one.
#ifndef UMD_VULKAN_SHADER_TESTS_GEOMETRY_SHADER_TEST_ACCESS_H
#define UMD_VULKAN_SHADER_TESTS_GEOMETRY_SHADER_TEST_ACCESS_H

#include "umd/vulkan/shader/geometry_shader.h"

namespace Core {
struct GeometryShaderTestAccess {
    static GeometryShader::Info& Info(GeometryShader& stage) { return stage.m_info; }
};
}  // namespace Core

#endif
