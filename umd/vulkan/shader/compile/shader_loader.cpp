/*
 * Turns a compiled binary, either an ELF image or a chunk stream, into the compiler's record tree,
 * with the memory for both paths drawn from the caller's arena through one callback.
 */
#include "umd/vulkan/shader/compile/shader_loader.h"

#include <cstddef>

namespace Core::ShaderLoader {
namespace {

// The callback is told a size but no type, so each block gets the strictest standard alignment.
void* AllocateFromArena(void* user, uint32_t size)
{
    return static_cast<SimpleAllocator*>(user)->Allocate(size, alignof(max_align_t));
}

void ReportReaderMessage(void*, int, const char* text)
{
    KREL_LOG_WARN(LOG_MODULE_VK, "%s", text);
}

// The ELF test reads a header's worth of bytes.
constexpr unsigned int ELF_MAGIC_BYTES = 4;

}  // namespace

cmpbe_chunk_DBS2* Deserialize(const void* data, unsigned int size, SimpleAllocator& allocator)
{
    if (data == nullptr || size == 0) {
        return nullptr;
    }
    cmpbe_chunk_DBS2* root = nullptr;
    // The size test runs first, so that the ELF check does not read past the end of a shorter
    // binary.
    if (size >= ELF_MAGIC_BYTES && PelmarineIsElfBinary(data) != 0) {
        return PelMarineConvertElfToDBS2(data, size, AllocateFromArena, &allocator, &root) == 0 ? root : nullptr;
    }
    cmpbe_chunk_stream stream = {};
    stream.user_data = &allocator;
    if (cmpbe_chunk_stream_init_for_read(&stream, AllocateFromArena, 0, ReportReaderMessage, data, size) != 0) {
        return nullptr;
    }
    // The reader hands the arena back to every allocation it makes.
    stream.user_data = &allocator;
    if (cmpbe_chunk_read_DBS2(&stream, &root) != 0) {
        return nullptr;
    }
    return root;
}

}  // namespace Core::ShaderLoader
