// The compile flow: a compile request becomes one binary per stage, taken
// from the caller, the pipeline cache, the super cache or, only when none
// of them has it, the compiler library.  Everything the library is handed
// besides the sources is built here: the compile context with its set and
// render-target records, one stage record and options object per stage,
// and the specialisation states.
#ifndef UMD_VULKAN_SHADER_COMPILER_H
#define UMD_VULKAN_SHADER_COMPILER_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/cache/cache_key.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"
#include "umd/vulkan/shader/cache/super_cache_entries.h"
#include "umd/vulkan/shader/stage/shader_kind.h"

namespace Core {

// Stage slots a request can hold: kinds 0 to 12 (a request never carries a
// blend stage).
constexpr uint32_t COMPILE_STAGE_SLOTS = 13;

// Option ids the driver sets, in the order it sets them.
enum CompilerOption : uint32_t {
    COMPILER_OPTION_NO_CONSTANT_MERGE = 9,
    COMPILER_OPTION_PACKED_VERTEX_INPUT = 24,
    COMPILER_OPTION_PER_SAMPLE_OFF = 26,
    COMPILER_OPTION_INTERNAL = 32,
    COMPILER_OPTION_COMPUTE = 36,
    COMPILER_OPTION_SUBGROUP_SIZE_32 = 37,
    COMPILER_OPTION_CONSTANT_FOLDING = 49,
    COMPILER_OPTION_PER_SAMPLE_OFF_2 = 51,
    COMPILER_OPTION_SAMPLE_SHADING = 56,
    COMPILER_OPTION_REGISTER_INDEX = 65,
    COMPILER_OPTION_EU_COUNT = 68,
    COMPILER_OPTION_VULKAN = 69,
    COMPILER_OPTION_SRGB_TARGETS = 70,
};

// Specialisation-state identifiers of a request.
enum CompilerSpecState : uint32_t {
    SPEC_STATE_NONE = 0,
    SPEC_STATE_HAS_TESS_OR_GEOMETRY = 0x4000,
    SPEC_STATE_TESS_AND_GEOMETRY = 0x8000,
    SPEC_STATE_VERTEX_NAMES = 0x10000,
    SPEC_STATE_TESS_EVAL_NAMES = 0x20000,
    SPEC_STATE_TESS_EVAL_LAST = 0x100000,
    SPEC_STATE_VERTEX_LAST = 0x200000,
    SPEC_STATE_TESS_EVAL = 0x400000,
    SPEC_STATE_TESS_EVAL_ONLY = 0x800000,
    SPEC_STATE_GEOMETRY = 0x1000000,
    SPEC_STATE_ADVANCED_TEXTURE_FILTER = 0x2000000,
    SPEC_STATE_SUBPASS_SHADING = 0x8000000,
};

// Pass flags of the link-time compile; what they mean is the library's.
constexpr uint32_t LINK_TIME_FIRST_PASS_FLAGS = 7;
constexpr uint32_t LINK_TIME_FIRST_PASS_FLAGS_GLES = 4;
constexpr uint32_t LINK_TIME_SECOND_PASS_FLAGS = CMPBE_V2_FLAG_SECOND_PASS;
// Result link-time flags of binaries that came from the link-time compile.
constexpr uint32_t RESULT_FROM_LINK_TIME_COMPILE = 1;

class CompilerCommon {
public:
    // What a request's binaries are and what keeps them alive: the compile
    // result their slots point into, or buffers read from the super cache.
    class Result {
    public:
        Result() = default;
        ~Result();
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;

        void SetBinary(ShaderKind kind, const ShaderBinary& slot);
        void SetBinaries(const ShaderSlots& slots);
        void SetBinaries(const HostMemAllocator* allocator, const ShaderSlots& slots, SuperCacheBuffers& buffers,
                         uint32_t flags);
        void SetBinaries(uint32_t count, cmpbe_v2_compilation_result* result, const ShaderKind* kinds);
        void SetBinaries(const HostMemAllocator* allocator, uint32_t count, cmpbe_v2_compilation_result* result,
                         const ShaderKind* kinds, const ShaderSlots& slots, SuperCacheBuffers& buffers,
                         uint32_t flags);
        // Keeps a result only so that it is released with the Result.
        void SetCompileResults(uint32_t count, cmpbe_v2_compilation_result* result, const ShaderKind* kinds);

        const ShaderSlots& GetBinaries() const { return m_binaries; }
        const uint32_t* GetLtoFLags() const { return &m_ltoFlags; }
        const cmpbe_v2_compiled_shader* GetStageRecord(ShaderKind kind) const { return m_stageRecords[kind]; }

    private:
        void TakeBuffers(const HostMemAllocator& allocator, SuperCacheBuffers& buffers);
        void KeepResult(cmpbe_v2_compilation_result* result);

        ShaderSlots m_binaries = {};
        const cmpbe_v2_compiled_shader* m_stageRecords[SHADER_KIND_COUNT] = {};
        cmpbe_v2_compilation_result* m_compiled = nullptr;
        SuperCacheBuffers m_buffers{HostMemAllocator()};
        HostMemAllocator m_bufferAllocator;
        bool m_hasBufferAllocator = false;
        uint32_t m_ltoFlags = 0;
    };
};

class CompilerInternal : public CompilerCommon {
public:
    // Binaries of a Vulkan request into the result.  The blend states and
    // the pipeline cache may be null.  0; 2 when host memory ran out
    // building the request; 3 when an option could not be set, the layout
    // has more sets than the compiler takes or the compiler failed; 19
    // when the request forbids compiling and no cache held the program.
    static ErrorCode LoadOrCompileShaders(const HostMemAllocator& allocator, const CompileInfo& request,
                                          const ProgramBlendStates* blend, Result* result, PipelineCache* cache);
    // The GLES flavour: no blend states, and on a device of mode 1 every
    // look-up and store is keyed by the request's own key.
    static ErrorCode LoadOrCompileShaders(const HostMemAllocator& allocator, const CompileInfoGles& request,
                                          Result* result, PipelineCache* cache);
    // A GLES request compiled without looking in any cache; each stage's
    // bytes then go to the super cache under their content key.
    static ErrorCode CompileShaders(const HostMemAllocator& allocator, const CompileInfoGles& request,
                                    Result* result);
};

class Compiler {
public:
    static ErrorCode LoadOrCompileShaders(const HostMemAllocator& allocator, const CompileInfo& request,
                                          const ProgramBlendStates* blend, CompilerCommon::Result* result,
                                          PipelineCache* cache)
    {
        return CompilerInternal::LoadOrCompileShaders(allocator, request, blend, result, cache);
    }
    static ErrorCode LoadOrCompileShaders(const HostMemAllocator& allocator, const CompileInfoGles& request,
                                          CompilerCommon::Result* result, PipelineCache* cache)
    {
        return CompilerInternal::LoadOrCompileShaders(allocator, request, result, cache);
    }
};

// Everything one compile call passes per stage, positions filled from the
// highest kind down.
struct CompileStageRequest {
    uint32_t count = 0;
    const void* sources[COMPILE_STAGE_SLOTS] = {};
    uint64_t sizes[COMPILE_STAGE_SLOTS] = {};
    ShaderKind kinds[COMPILE_STAGE_SLOTS] = {};
    cmpbe_v2_shader_info stageRecords[COMPILE_STAGE_SLOTS] = {};
    uint32_t stages[COMPILE_STAGE_SLOTS] = {};
    cmpbe_v2_options options[COMPILE_STAGE_SLOTS] = {};
};

// The records the compile context points at; they live as long as the
// context.
struct CompileContextRecords {
    cmpbe_v2_set_layout_info setLayouts[CMPBE_V2_SET_LAYOUT_COUNT] = {};
    cmpbe_v2_render_target_info renderTargets = {};
};

using SpecStateVector = Utils::Vector<cmpbe_v2_spec_state, const HostMemAllocator, 8>;

// Zeroes the context and sets what every request's context holds.
void InitCompileContext(cmpbe_v2_compile_context& context, const CompileInfoCommon& request);
// A Vulkan request's context: 3 when its layout has more sets than the
// compiler's eleven records (nothing is filled then).
ErrorCode FillCompileContext(const CompileInfo& request, CompileContextRecords& records,
                             cmpbe_v2_compile_context& context, const ProgramBlendStates* blend);
ErrorCode FillSetLayoutInfos(const PipelineLayout* layout,
                             cmpbe_v2_set_layout_info (&records)[CMPBE_V2_SET_LAYOUT_COUNT]);
void FillRenderTargetInfo(const CompileSubpassFacts& subpass, cmpbe_v2_render_target_info& record);
uint32_t ToCompilerStage(ShaderKind kind);
// The option 69 of Vulkan requests only, then the options both take.
ErrorCode SetupStageOptions(cmpbe_v2_options& options, const CompileInfo& request, ShaderKind kind);
ErrorCode SetupStageOptions(cmpbe_v2_options& options, const CompileInfoGles& request, ShaderKind kind);
ErrorCode BuildSpecStates(const ShaderModuleMap& modules, SpecStateVector& states, const CompileInfo& request);
// A GLES request's name list: an 8-byte head and one 16-byte node {name,
// link} per name from the arena, the head and each link holding the
// address of the next node's link (null after the last); no list without
// names.  2 when the arena fails.
ErrorCode BuildNameList(SimpleAllocator& arena, const CompileInfoGles& request, void*& list);
// Every GLES specialisation state carries the dictionary, the name list and the mode.
ErrorCode BuildSpecStates(const ShaderModuleMap& modules, SpecStateVector& states, const CompileInfoGles& request,
                          const void* nameList);
void ApplyShaderReplacement(const void*& source, uint64_t& size, cmpbe_v2_options& options);
// The program's base name ("app" of "/usr/bin/app"), null when it has none.
const char* GetProcessBaseName();
bool UseLinkTimeCompile(const CompileStageRequest& stages, const CompileInfoCommon& request);
ErrorCode CompileStages(const cmpbe_v2_compile_context& context, const HostMemAllocator& allocator,
                        const CompileInfo& request, CompilerCommon::Result& result);
// A GLES request takes the single-stage call unless it links a program.
ErrorCode CompileStages(const cmpbe_v2_compile_context& context, const HostMemAllocator& allocator,
                        const CompileInfoGles& request, CompilerCommon::Result& result);

}  // namespace Core

#endif
