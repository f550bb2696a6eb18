// The text of the driver's own shaders: a growable GLSL buffer that the
// internal-shader generators write into, and the hand-over of one stage's
// code to the pipeline, as GLSL text or as SPIR-V compiled by glslang.
#ifndef UMD_VULKAN_SHADER_COMPILE_INTERNAL_SHADER_SOURCE_H
#define UMD_VULKAN_SHADER_COMPILE_INTERNAL_SHADER_SOURCE_H

#include <cstdarg>
#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

namespace Core {
namespace ShaderGenerator {

// The most times one append doubles the buffer before it gives up.
constexpr uint32_t SOURCE_BUILDER_MAX_TRIES = 6;

// A zero-terminated text whose first N bytes live inline.  Failure is
// sticky: a failed builder adds nothing more and hands out no source, so
// a generator checks only once, at the end.
template <uint32_t N>
class SourceBuilderInternal {
public:
    explicit SourceBuilderInternal(const HostMemAllocator& allocator);
    ~SourceBuilderInternal();
    SourceBuilderInternal(const SourceBuilderInternal&) = delete;
    SourceBuilderInternal& operator=(const SourceBuilderInternal&) = delete;

    // Empties the text; the buffer, its capacity and a failure stay.
    void Reset();
    void AppendRaw(const char* text);
    void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Null once failed.
    const char* GetSource() const { return m_failed ? nullptr : m_buffer; }
    // The buffer's capacity, not the text's length.
    uint32_t GetSize() const { return m_capacity; }
    uint32_t GetLength() const { return m_length; }
    bool IsFailed() const { return m_failed; }
    HostMemAllocator GetHostAllocator() const { return m_allocator; }

private:
    void Enlarge();
    uint32_t Free() const { return m_length >= m_capacity ? 0 : m_capacity - m_length; }

    bool m_failed = false;
    HostMemAllocator m_allocator;
    uint32_t m_length = 0;
    uint32_t m_capacity = N;
    char m_inline[N] = {};
    char* m_buffer = m_inline;
};

extern template class SourceBuilderInternal<1024>;
extern template class SourceBuilderInternal<2048>;

// Where GetSource puts one stage's code: the binary it compiled (left alone
// for GLSL), the start of the code and its size in bytes.
struct OutputInfo {
    SpvBinary** spvBinary;
    const void** code;
    uint64_t* codeSize;
};

// The builder's GLSL when keepGlsl is set (the code then points into the
// builder), else SPIR-V compiled with `allocator`, which the caller frees.
// 2 for a failed builder or a failed compile.
ErrorCode GetSource(bool keepGlsl, const HostMemAllocator& allocator, SourceBuilderInternal<2048>& builder,
                    glslang_stage_t stage, OutputInfo& out);

// Deletes its caller's binaries when a build ends, whichever way: the
// second, then the first, then the only one.
class Cleanup {
public:
    Cleanup(const HostMemAllocator& allocator, SpvBinary*& first, SpvBinary*& second)
        : m_allocator(allocator), m_first(&first), m_second(&second)
    {
    }
    Cleanup(const HostMemAllocator& allocator, SpvBinary*& only) : m_allocator(allocator), m_only(&only) {}
    ~Cleanup();
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

private:
    HostMemAllocator m_allocator;
    SpvBinary** m_first = nullptr;
    SpvBinary** m_second = nullptr;
    SpvBinary** m_only = nullptr;
};

// What the common pass-through vertex shader passes on.
struct VertexInfo {
    uint32_t texcoordSize;
    bool hasTexcoord;
};

// The common vertex shader: the position arrives in clip space, the
// texture coordinate goes to fragment input 0 unchanged.  Always 0: a
// builder failure shows in its GetSource.
ErrorCode BuildVertexShaderInternal(const VertexInfo& info, SourceBuilderInternal<2048>& builder);

enum IntegerType : uint32_t {
    INTEGER_TYPE_FLOAT = 1,
    INTEGER_TYPE_SIGNED = 2,
    INTEGER_TYPE_UNSIGNED = 3,
};

// How a format's texels reach GLSL: unsigned and signed integer formats
// through "u" and "i" types, every other through float.
IntegerType GetIntType(Format format);
const char* GetIntTypeQualifier(Format format);
// Whether a format's texels need high precision in a shader: a component
// wider than 16 bits, or 16-bit unsigned normalised components, whose
// 65,536 steps medium precision cannot tell apart.
bool UseHighp(Format format);

}  // namespace ShaderGenerator
}  // namespace Core

#endif
