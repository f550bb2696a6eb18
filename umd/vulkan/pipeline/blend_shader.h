// Blend shaders: the small programs the outside compiler's blend-shader
// generator makes from an attachment's blend_shader_state record, which the
// fragment shader calls for that colour output.  BlendShader is the
// per-pipeline holder: it copies each shader's instructions into pipeline
// instruction memory, keeps each output's entry offset relative to the
// fragment shader's call site and the register budget the fragment-stage
// descriptor must reserve for them.
//
// The pipeline side reaches the generator only through
// Compiler::LoadOrCompileShaders, which looks in the blend-shader cache
// first.
#ifndef UMD_VULKAN_PIPELINE_BLEND_SHADER_H
#define UMD_VULKAN_PIPELINE_BLEND_SHADER_H

#include <cstdint>
#include <cstdlib>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"

namespace Core {

class BlendShaderCache;

constexpr uint32_t BLEND_SHADER_OUTPUTS = 8;
// Entry offset of an output without a blend shader.
constexpr int32_t BLEND_SHADER_NO_ENTRY = 2;
// Flags bit of the executable chunk that selects the half-rate budget.
constexpr uint32_t BLEND_SHADER_HALF_RATE_FLAG = 0x200;
constexpr uint32_t BLEND_SHADER_ALIGNMENT = 64;

// A blend shader's bytes as LoadOrCompileShaders hands them out: code is
// set only for a generated binary; bytes of the cache are held for the
// caller in the cache named here.  The caller lets go of either with
// ReleaseBlendShaderBinary once it has copied them.
struct BlendShaderBinary {
    uint32_t size = 0;
    void* code = nullptr;
    BlendShaderCache* heldIn = nullptr;
    const void* held = nullptr;
};

void ReleaseBlendShaderBinary(BlendShaderBinary& binary);

class BlendShader {
public:
    BlendShader(const HostMemAllocator& host, const DevMemAllocator* devMem);
    BlendShader(const BlendShader&) = delete;
    BlendShader& operator=(const BlendShader&) = delete;

    // 3 when the instruction-memory allocator cannot be initialised.
    ErrorCode Init();
    void ClearShaderInfo();
    ErrorCode InitSingleShader(const cmpbe_chunk_DBS2* tree, int output, const FragmentShader::Info& fsInfo,
                               int ordinal);
    // 3 for a tree without a blend executable or an output above 7.
    ErrorCode ExtractBlendShaderInfo(const cmpbe_chunk_DBS2* tree, int output);
    // 1 when no instruction memory can be had.
    ErrorCode CalcOffsetArray(int output, const FragmentShader::Info& fsInfo, int ordinal);
    // The register budget of the loaded shaders, at least 1.
    uint32_t GetTotalSize() const;
    // 4 when fewer than eight entries or no destination are given.
    ErrorCode FillPcOffsets(int* dst, unsigned char count) const;
    void SyncMemory() { m_allocator.Sync(); }

    int32_t GetEntryOffset(unsigned output) const { return output < BLEND_SHADER_OUTPUTS ? m_entryOffsets[output] : 0; }
    bool IsHalfRate() const { return m_halfRate; }
    uint64_t GetAllocationCount() const { return m_allocator.GetAllocationCount(); }

private:
    struct ShaderRecord {
        uint32_t registers = 0;
        uint64_t size = 0;
        const uint8_t* code = nullptr;  // valid only while loading
    };

    PipelineMemoryAllocator m_allocator;
    ShaderRecord m_shaders[BLEND_SHADER_OUTPUTS];
    int32_t m_entryOffsets[BLEND_SHADER_OUTPUTS];
    bool m_halfRate = false;
};

namespace CompilerInternal {
// The bytes of the blend shader of a record: from the cache when one is
// given (and the cache is not switched off), else from the generator, whose
// result is then stored in the cache.  Null when the generator gives none.
const void* LoadOrCompileShaders(const blend_shader_state& state, BlendShaderBinary& binary, BlendShaderCache* cache);
}  // namespace CompilerInternal

// The blend overload of the compiler front.  The program overloads live
// with the compile flow in the shader layer (shader/compiler.h), which
// cannot see the blend-shader cache this one uses, so it lives here.
namespace Compiler {
inline const void* LoadOrCompileShaders(const blend_shader_state& state, BlendShaderBinary& binary,
                                        BlendShaderCache* cache)
{
    return CompilerInternal::LoadOrCompileShaders(state, binary, cache);
}
}  // namespace Compiler

namespace ShaderLoader {
// Parses the binary and loads it as the blend shader of output, placed at
// call site ordinal of the fragment shader; 3 when the bytes do not parse.
template <typename Output, typename Info, typename Ordinal>
ErrorCode LoadBlendShader(const void* data, unsigned int size, BlendShader* holder, Output&& output, Info&& fsInfo,
                          Ordinal&& ordinal);
ErrorCode LoadBlendShaderInternal(const void* data, unsigned int size, BlendShader* holder, unsigned char output,
                                  const FragmentShader::Info& fsInfo, unsigned int ordinal);

template <typename Output, typename Info, typename Ordinal>
ErrorCode LoadBlendShader(const void* data, unsigned int size, BlendShader* holder, Output&& output, Info&& fsInfo,
                          Ordinal&& ordinal)
{
    return LoadBlendShaderInternal(data, size, holder, output, fsInfo, ordinal);
}
}  // namespace ShaderLoader

}  // namespace Core

#endif
