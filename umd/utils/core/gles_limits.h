// The OpenGL ES driver's resource limits that shaders see as well as the
// API: the GL queries report them and the GLSL ES front end compiles
// against them, so a binding the API accepts is one the compiler accepts.
// Both include this header; neither keeps a copy of its own.
#ifndef UMD_UTILS_CORE_GLES_LIMITS_H
#define UMD_UTILS_CORE_GLES_LIMITS_H

#include <cstdint>

namespace GlesLimits {

// Texture units per stage and for all stages of a program together.
constexpr uint32_t TEXTURE_IMAGE_UNITS = 16;
constexpr uint32_t COMBINED_TEXTURE_IMAGE_UNITS = 96;
// Image units, and the image uniforms of a fragment or compute stage.
constexpr uint32_t IMAGE_UNITS = 8;
constexpr uint32_t STAGE_IMAGE_UNIFORMS = 8;
// Uniform-buffer and storage-buffer binding points.
constexpr uint32_t UNIFORM_BUFFER_BINDINGS = 72;
constexpr uint32_t SHADER_STORAGE_BUFFER_BINDINGS = 32;
// Atomic-counter buffer bindings, and the counters and counter buffers of
// the compute and fragment stages and of a program.
constexpr uint32_t ATOMIC_COUNTER_BUFFER_BINDINGS = 16;
constexpr uint32_t ATOMIC_COUNTERS = 16;
// The default-block uniform vectors of a fragment stage: its constant area
// holds 256, and the blend-jump built-in the driver adds after the
// application's uniforms takes two of them.
constexpr uint32_t FRAGMENT_UNIFORM_VECTORS = 254;

}  // namespace GlesLimits

#endif  // UMD_UTILS_CORE_GLES_LIMITS_H
