// The graphics stages as the per-draw table builders see them, and the
// stage services those builders call.  The builders read every stage
// through its stage base (stage_base.h); the vertex, fragment and
// tessellation stages are real, the geometry stage is a placeholder below.
#ifndef UMD_VULKAN_SHADER_PROGRAM_STAGES_PLACEHOLDER_H
#define UMD_VULKAN_SHADER_PROGRAM_STAGES_PLACEHOLDER_H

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
#include "umd/vulkan/shader/compile_info.h"
#include "umd/vulkan/shader/shader_kind.h"
#include "umd/vulkan/shader/stage_base.h"
#include "umd/vulkan/shader/chunk_records.h"
#include "umd/vulkan/shader/stage_interface.h"
#include "umd/vulkan/shader/stage_records.h"
#include "umd/vulkan/shader/tess_control_shader.h"
#include "umd/vulkan/shader/tess_evaluation_shader.h"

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

// PLACEHOLDER (tessellation and geometry stages): what every stand-in stage
// does when the loader creates it: it runs the stage base's CommonInit on
// its plain executable, so that the table builders find its records in the
// base, and publishes no outputs.  The stage classes that replace these
// read the rest of their chunk.
class GraphicsShader : public Shader {
public:
    GraphicsShader(ShaderKind kind, const HostMemAllocator& allocator, ApiMode mode) : Shader(kind, allocator, mode)
    {
    }

    // Reads the stage's common part from the tree; 3 when the tree has no
    // such stage or it has no plain executable.  With the program's
    // information at hand the base's CommonInit runs over the executable
    // (its errors are returned); without it (stages loaded by tests) only
    // the register figure is kept.
    template <typename Memory, typename Extra>
    ErrorCode InitCommon(const cmpbe_chunk_CMMN* common, Memory& memory, Extra& extra)
    {
        const cmpbe_chunk_EBIN* plain =
            common == nullptr ? nullptr : FindEbin(common->ebins, common->ebin_count, CMPBE_FSHA_VARIANT_PLAIN);
        if (plain == nullptr) {
            return EC_FAILURE;
        }
        if (extra.programInfo == nullptr || extra.tlsSizeLog2 == nullptr) {
            m_ebinInfo.registerCount = GetNumRegister(plain->register_count);
            return EC_SUCCESS;
        }
        const PipelineLayout* layout = extra.stateInfo != nullptr ? extra.stateInfo->pipelineLayout : nullptr;
        return CommonInit(*common, *plain, memory, *extra.programInfo, *extra.tlsSizeLog2, layout);
    }
};

// The stand-in Init every placeholder stage runs.
#define KREL_STAGE_PLACEHOLDER_INIT(Class, Kind, commonOf)                                                 \
    static constexpr ShaderKind KIND = Kind;                                                                \
    Class() : Class(HostMemAllocator(), ApiMode::VULKAN) {}                                                 \
    Class(const HostMemAllocator& allocator, ApiMode mode) : GraphicsShader(Kind, allocator, mode) {}       \
    template <typename Encoder, typename Memory, typename Extra>                                            \
    ErrorCode Init(const cmpbe_chunk_DBS2& root, Encoder&, Encoder&, Memory& memory, Extra& extra)          \
    {                                                                                                       \
        return InitCommon(commonOf, memory, extra);                                                         \
    }                                                                                                       \
    template <typename Encoder, typename Extra, typename Memory>                                            \
    ErrorCode Link(Encoder&, Encoder&, Extra&, Memory&)                                                     \
    {                                                                                                       \
        return EC_SUCCESS;                                                                                  \
    }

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

// The geometry stage: its first part is the one the stand-in reads.
class GeometryShader : public GraphicsShader {
public:
    KREL_STAGE_PLACEHOLDER_INIT(GeometryShader, SHADER_KIND_GEOMETRY,
                                root.geometry != nullptr
                                    ? reinterpret_cast<const cmpbe_chunk_CMMN*>(root.geometry->parts[0])
                                    : nullptr)
    // PLACEHOLDER (geometry emulation): the executables of the emulation
    // passes besides the stage's own (ebin[0], the fourth compute pass);
    // the draw-emulation work fills them from the stage's other parts.
    EbinInfo cs2Ebin{};
    EbinInfo cs3Ebin{};
    EbinInfo cbvsEbin{};
    EbinInfo crvsEbin{};
};

#undef KREL_STAGE_PLACEHOLDER_INIT

// The graphics stages of a program: null for a stage it lacks.
struct GraphicsStages {
    const VertexShader* vertex = nullptr;
    const TessellationControlShader* tessControl = nullptr;
    const TessellationEvaluationShader* tessEvaluation = nullptr;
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
