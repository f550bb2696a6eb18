// Helpers of the compiler library's tests: one-stage compiles and an arena
// the chunk reader allocates from.
#ifndef PLATFORM_COMPILER_TESTS_COMPILER_TEST_SUPPORT_H
#define PLATFORM_COMPILER_TESTS_COMPILER_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/compiler/cmpbe_api.h"

namespace CompilerTests {

// Every block the reader asks for, kept until the arena goes; the blocks
// are separate allocations so that AddressSanitizer sees a read past any
// one of them.
class Arena {
public:
    static void* Allocate(void* user, uint32_t size)
    {
        auto* arena = static_cast<Arena*>(user);
        if (arena->m_failAfter == 0) {
            return nullptr;
        }
        --arena->m_failAfter;
        arena->m_blocks.emplace_back(new uint8_t[size]);
        memset(arena->m_blocks.back().get(), 0xA5, size);
        return arena->m_blocks.back().get();
    }

    void FailAfter(size_t blocks) { m_failAfter = blocks; }
    size_t Blocks() const { return m_blocks.size(); }

private:
    std::vector<std::unique_ptr<uint8_t[]>> m_blocks;
    size_t m_failAfter = SIZE_MAX;
};

// Compiles one stage, under a compile context and with a Vulkan
// specialization where given; the container goes to out.
inline bool CompileOne(const void* source, uint64_t size, uint32_t stage, std::vector<uint8_t>& out,
                       uint32_t flags = CMPBE_V2_FLAGS_ORDINARY, const cmpbe_v2_compile_context* context = nullptr,
                       const void* specialization = nullptr)
{
    cmpbe_v2_compilation_result* result = nullptr;
    cmpbe_v2_shader_info info = {};
    info.entry_name = "main";
    info.specialization = specialization;
    if (cmpbe_v2_compile_single_shader(context, source, size, &info, stage, flags, 0, nullptr, &result) != 0) {
        return false;
    }
    if (result == nullptr || result->record_count != 1) {
        return false;
    }
    const auto* code = static_cast<const uint8_t*>(result->records[0].code);
    out.assign(code, code + result->records[0].code_size);
    cmpbe_v2_free_compilation_result(result);
    return true;
}

// Reads a container through the exported stream functions; null when the
// reader refuses it.
inline cmpbe_chunk_DBS2* ReadTree(const std::vector<uint8_t>& bytes, Arena& arena, int* code = nullptr)
{
    cmpbe_chunk_stream stream = {};
    if (cmpbe_chunk_stream_init_for_read(&stream, Arena::Allocate, 0, nullptr,
                                         bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                                         static_cast<uint32_t>(bytes.size())) != 0) {
        return nullptr;
    }
    stream.user_data = &arena;
    cmpbe_chunk_DBS2* root = nullptr;
    const int result = cmpbe_chunk_read_DBS2(&stream, &root);
    if (code != nullptr) {
        *code = result;
    }
    return result == 0 ? root : nullptr;
}

}  // namespace CompilerTests

#endif
