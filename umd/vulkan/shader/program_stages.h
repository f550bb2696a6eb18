// The graphics stages as the per-draw table builders see them, and the
// stage services those builders call.  The builders read every stage
// through its stage base (stage_base.h).
#ifndef UMD_VULKAN_SHADER_PROGRAM_STAGES_H
#define UMD_VULKAN_SHADER_PROGRAM_STAGES_H

#include <array>
#include <cstdint>

#include "umd/desc/enc_util.h"
#include "umd/desc/isd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/stage/shader_kind.h"
#include "umd/vulkan/shader/stage/stage_base.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/stage/stage_interface.h"
#include "umd/vulkan/shader/stage/stage_records.h"
#include "umd/vulkan/shader/tess_control_shader.h"
#include "umd/vulkan/shader/tess_evaluation_shader.h"
#include "umd/vulkan/shader/geometry_shader.h"

namespace Core {

struct ResourceInfo;

// A stage's constant-buffer update: -1 leaves a field as it is.
struct CsharpInfo {
    int32_t count = -1;
    int32_t address = -1;
};

// The stage a folding job serves: its table, the emit channel (1 vertex,
// 4 fragment) and a label.
struct ConstFoldingDescription {
    ResourceInfo* info = nullptr;
    ConstFoldingDesc binding;
    uint64_t table = 0;
    uint32_t tableBytes = 0;
    ApiMode apiMode = ApiMode::VULKAN;
    uint32_t channel = 0;
    const char* label = "";
};

// The texture-prefetch part of a fragment variant's information: the
// windows of texture and sampler descriptors its prefetches read.  Indices
// count 32-byte texture and 16-byte sampler descriptors from the start of
// their set; a count of 0 means no prefetched descriptor of that kind.
struct PrefetchTextureInfo {
    uint32_t textureSet = 0;
    uint32_t textureIndex = 0;
    uint32_t textureCount = 0;
    uint32_t textureSetMask = 0;   // 1 << textureSet
    uint32_t samplerSet = 0;
    uint32_t samplerIndex = 0;
    uint32_t samplerCount = 0;
    uint32_t samplerSetMask = 0;   // 1 << samplerSet
};

// The vertex stage is real (vertex_shader.h); the table builders name it
// here.
class VertexShader;

// Components of the point coordinate in the PEB.
constexpr uint32_t POINT_COORD_COMPONENTS = 2;
// A per-output channel mask that writes every channel.
constexpr uint8_t FRAGMENT_CHANNELS_ALL = 15;

// The fragment stage is real (fragment_shader.h).
class FragmentShader;

// The tessellation-control stage is real (tess_control_shader.h).

// The tessellation-evaluation stage is real (tess_evaluation_shader.h).

// The geometry stage is real (geometry_shader.h).
class GeometryShader;

// The graphics stages of a program: null for a stage it lacks.
struct GraphicsStages {
    const VertexShader* vertex = nullptr;
    const TessellationControlShader* tessControl = nullptr;
    const TessellationEvaluationShader* tessEvaluation = nullptr;
    const GeometryShader* geometry = nullptr;
    const FragmentShader* fragment = nullptr;

    template <typename T>
    const T* Get() const
    {
        if constexpr (std::is_same_v<T, VertexShader>) {
            return vertex;
        } else if constexpr (std::is_same_v<T, TessellationControlShader>) {
            return tessControl;
        } else if constexpr (std::is_same_v<T, TessellationEvaluationShader>) {
            return tessEvaluation;
        } else if constexpr (std::is_same_v<T, GeometryShader>) {
            return geometry;
        } else {
            static_assert(std::is_same_v<T, FragmentShader>);
            return fragment;
        }
    }
};

}  // namespace Core

#endif

// After the guard: either header may be included first.
#include "umd/vulkan/shader/fragment_shader.h"
