// Reading compiled binaries back into the compiler's record tree.
//
// PLACEHOLDER (shader loader): only the parse step exists here, for the
// blend shaders; the stage loaders that walk the tree come with the loader
// work (the compute path of the program still parses on its own).
#ifndef UMD_VULKAN_SHADER_SHADER_LOADER_H
#define UMD_VULKAN_SHADER_SHADER_LOADER_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/vulkan/common/simple_allocator.h"

namespace Core::ShaderLoader {

// The tree of a DBS2 binary, every record from the arena, or null when the
// bytes do not parse.  ELF binaries are never handed to the reader.
cmpbe_chunk_DBS2* Deserialize(const void* data, unsigned int size, SimpleAllocator& allocator);

}  // namespace Core::ShaderLoader

#endif
