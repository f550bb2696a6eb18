// The shader kinds: every per-kind array of programs, binaries and layouts
// has SHADER_KIND_COUNT entries in this order.
#ifndef UMD_VULKAN_SHADER_STAGE_SHADER_KIND_H
#define UMD_VULKAN_SHADER_STAGE_SHADER_KIND_H

#include <cstdint>

#include "umd/vulkan/resource/descriptor_types.h"

namespace Core {

enum ShaderKind : uint32_t {
    SHADER_KIND_VERTEX = 0,
    SHADER_KIND_TESS_CONTROL = 1,
    SHADER_KIND_TESS_EVALUATION = 2,
    SHADER_KIND_GEOMETRY = 3,
    SHADER_KIND_FRAGMENT = 4,
    SHADER_KIND_COMPUTE = 5,
    SHADER_KIND_SUBPASS_SHADING = 6,
    SHADER_KIND_RAY_GENERATION = 7,
    SHADER_KIND_ANY_HIT = 8,
    SHADER_KIND_CLOSEST_HIT = 9,
    SHADER_KIND_MISS = 10,
    SHADER_KIND_INTERSECTION = 11,
    SHADER_KIND_CALLABLE = 12,
    SHADER_KIND_BLEND = 13,
    SHADER_KIND_COUNT = 14,
};

// The kinds of program, as a pipeline's internal description and the
// program itself name them.
constexpr uint32_t PROGRAM_KIND_GRAPHICS = 0;
constexpr uint32_t PROGRAM_KIND_COMPUTE = 1;
constexpr uint32_t PROGRAM_KIND_SUBPASS_SHADING = 3;
// The kind of a program no Init has set.
constexpr uint32_t PROGRAM_KIND_ANY = 5;

// Flat index 0..69 of a (shader kind, descriptor type) pair.
constexpr uint32_t GetSetIndex(uint32_t kind, uint32_t type)
{
    return kind * DESCRIPTOR_TYPE_COUNT + type;
}

}  // namespace Core

#endif
