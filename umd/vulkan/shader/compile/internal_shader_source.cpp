/*
 * Assembles the GLSL text of the driver's own shaders and turns it into the code a pipeline is
 * built from. A generator appends pieces to a builder, whose text starts in storage inside the
 * object and moves to the heap when an append does not fit. GetSource then hands out the finished
 * text as it is or compiles it to SPIR-V, and Cleanup deletes such binaries when the caller's
 * scope ends. The format helpers give the type prefix and precision that suit a format's texels.
 */
#include "umd/vulkan/shader/compile/internal_shader_source.h"

#include <vulkan/vulkan_core.h>

#include <cstring>

#include "umd/desc/gpu_constants.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Core {
namespace ShaderGenerator {

template <uint32_t N>
SourceBuilderInternal<N>::SourceBuilderInternal(const HostMemAllocator& allocator) : m_allocator(allocator)
{
}

template <uint32_t N>
SourceBuilderInternal<N>::~SourceBuilderInternal()
{
    // Until the first growth m_buffer points at the array inside the object, which must not be
    // freed.
    if (m_buffer != m_inline) {
        m_allocator.Free(m_buffer);
    }
}

template <uint32_t N>
void SourceBuilderInternal<N>::Reset()
{
    m_length = 0;
    m_buffer[0] = '\0';
}

// Moves the text to a heap buffer of twice the capacity. The members change only after the copy
// has succeeded, so on failure the old buffer still holds the text and the destructor still frees
// it.
template <uint32_t N>
void SourceBuilderInternal<N>::Enlarge()
{
    const uint32_t capacity = m_capacity * 2;
    KREL_LOG_WARN(LOG_MODULE_CORE, "SourceBuilder Enlarge. Init size %u, previous size %u, new size %u\n", N,
                  m_capacity, capacity);
    auto* buffer = static_cast<char*>(m_allocator.Allocate(capacity, 1));
    if (buffer == nullptr) {
        m_failed = true;
        return;
    }
    if (memcpy_s(buffer, capacity, m_buffer, m_capacity) != 0) {
        m_allocator.Free(buffer);
        m_failed = true;
        return;
    }
    if (m_buffer != m_inline) {
        m_allocator.Free(m_buffer);
    }
    m_buffer = buffer;
    m_capacity = capacity;
}

template <uint32_t N>
void SourceBuilderInternal<N>::AppendRaw(const char* text)
{
    // Logged even on a failed builder: a null text is the caller's fault.
    if (text == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "SourceBuilder AppendRaw with null input string\n");
        m_failed = true;
        return;
    }
    if (m_failed) {
        return;
    }
    const size_t length = strlen(text);
    bool fits = false;
    for (uint32_t i = 0; i < SOURCE_BUILDER_MAX_TRIES && !fits; ++i) {
        // One byte is kept for the terminating zero: with 10 bytes free, 9 characters fit. The
        // test for 0 comes first because 0 - 1 would wrap to a huge unsigned number.
        fits = Free() > 0 && length <= Free() - 1;
        if (!fits) {
            Enlarge();
            if (m_failed) {
                return;
            }
        }
    }
    if (!fits) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "SourceBuilder AppendRaw over max loop time.\n");
        m_failed = true;
        return;
    }
    if (strcpy_s(m_buffer + m_length, Free(), text) != 0) {
        m_failed = true;
        return;
    }
    m_length += static_cast<uint32_t>(length);
}

template <uint32_t N>
void SourceBuilderInternal<N>::Append(const char* format, ...)
{
    if (m_failed) {
        return;
    }
    // Each try formats into twice the capacity of the one before: from the inline 2048 bytes, the
    // sixth and last runs at 65,536.
    for (uint32_t i = 0; i < SOURCE_BUILDER_MAX_TRIES; ++i) {
        // Formatting uses the argument list up, so every try starts a new one.
        va_list arguments;
        va_start(arguments, format);
        const int written = vsprintf_s(m_buffer + m_length, Free(), format, arguments);
        va_end(arguments);
        if (written >= 0) {
            m_length += static_cast<uint32_t>(written);
            return;
        }
        // The text is cut off at a zero: the old end stays the end.
        m_buffer[m_length] = '\0';
        Enlarge();
        if (m_failed) {
            return;
        }
    }
    KREL_LOG_WARN(LOG_MODULE_CORE, "SourceBuilder Append over max loop time.\n");
    m_failed = true;
}

// The member definitions are visible only here, so a builder of another size needs its own line
// here and in the header.
template class SourceBuilderInternal<1024>;
template class SourceBuilderInternal<2048>;

ErrorCode GetSource(bool keepGlsl, const HostMemAllocator& allocator, SourceBuilderInternal<2048>& builder,
                    glslang_stage_t stage, OutputInfo& out)
{
    const char* text = builder.GetSource();
    *out.code = text;
    if (text == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    *out.codeSize = strnlen(text, builder.GetSize());
    if (keepGlsl) {
        return EC_SUCCESS;
    }
    // From here the code points into the binary, not the builder, so the binary must live as long
    // as the code is in use.
    SpvBinary* binary = ConvertGlslToSpv(text, stage, allocator);
    *out.spvBinary = binary;
    if (binary == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    *out.code = binary->GetCode();
    *out.codeSize = binary->GetSize();
    return EC_SUCCESS;
}

Cleanup::~Cleanup()
{
    // The addresses of the caller's pointers are held, not their values, so a binary compiled
    // after the Cleanup was constructed is deleted too. Those pointers must be declared before the
    // Cleanup in order to outlive it.
    for (SpvBinary** watched : {m_second, m_first, m_only}) {
        if (watched != nullptr && *watched != nullptr) {
            m_allocator.DeleteObject(*watched);
            *watched = nullptr;
        }
    }
}

// The size goes straight into the type name, 2 giving vec2, so it must be 2 to 4 when there is a
// texture coordinate.
ErrorCode BuildVertexShaderInternal(const VertexInfo& info, SourceBuilderInternal<2048>& builder)
{
    builder.Reset();
    builder.AppendRaw("#version 320 es\nlayout(location = 0) in vec4 position;\n");
    if (info.hasTexcoord) {
        builder.Append("layout(location = 1) in vec%d in_texcoord;\nlayout(location = 0) out vec%d texcoord;\n",
                       info.texcoordSize, info.texcoordSize);
        builder.AppendRaw("void main()\n{\n   texcoord = in_texcoord;\n");
    } else {
        builder.AppendRaw("void main()\n{\n");
    }
    builder.AppendRaw("   gl_Position = position;\n}");
    return EC_SUCCESS;
}

IntegerType GetIntType(Format format)
{
    switch (FormatQuery::GetUsage(FormatQuery::GetViewFormat(format))) {
    case Gpu::USAGE_UINT:
        return INTEGER_TYPE_UNSIGNED;
    case Gpu::USAGE_SINT:
        return INTEGER_TYPE_SIGNED;
    default:
        return INTEGER_TYPE_FLOAT;
    }
}

const char* GetIntTypeQualifier(Format format)
{
    switch (GetIntType(format)) {
    case INTEGER_TYPE_UNSIGNED:
        return "u";
    case INTEGER_TYPE_SIGNED:
        return "i";
    default:
        return "";
    }
}

bool UseHighp(Format format)
{
    constexpr uint32_t MEDIUM_PRECISION_BITS = 16;
    // A 32-bit component is settled here; a 16-bit one is not above the limit and goes on to the
    // switch, where R16_UNORM gives true and R16_SFLOAT false.
    if (FormatQuery::GetComponentMaxBits(format) > MEDIUM_PRECISION_BITS) {
        return true;
    }
    switch (format) {
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_R16G16B16_UNORM:
    case VK_FORMAT_R16G16B16A16_UNORM:
        return true;
    default:
        return false;
    }
}

}  // namespace ShaderGenerator
}  // namespace Core
