// Keys of the compiled-shader caches: a SHA-1 digest of what decides the
// code and of the driver's version codes, as 28 characters of Base64 and
// four zero bytes.  The digest is the five SHA-1 state words each stored
// little-endian, so every 4-byte group is reversed against the usual
// digest; keys already on disk depend on that order.
#ifndef UMD_VULKAN_SHADER_CACHE_CACHE_KEY_H
#define UMD_VULKAN_SHADER_CACHE_CACHE_KEY_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/vulkan/shader/compile/compile_info.h"

namespace Core {

constexpr uint32_t SHADER_CACHE_KEY_SIZE = 32;
constexpr uint32_t SHADER_CACHE_DIGEST_SIZE = 20;
// The part of a blend_shader_state that decides the blend shader.
constexpr uint32_t BLEND_STATE_KEY_BYTES = 36;
// Set records hashed whatever the layout's set count: every set a Vulkan
// layout may bind.  Records past them count only in layouts that have them.
constexpr uint32_t PROGRAM_KEY_BASE_SETS = 6;
// Entry-point names are hashed up to this many characters.
constexpr uint32_t PROGRAM_KEY_MAX_ENTRY_NAME = 1024;

// The standard Base64 text of a digest (28 characters, the last one "="),
// then four zero bytes.
void EncodeKey(const uint8_t (&digest)[SHADER_CACHE_DIGEST_SIZE], char (&key)[SHADER_CACHE_KEY_SIZE]);

// The blend-shader cache key: the digest of the state's first 36 bytes, fed
// as 16, 16 and 4 bytes, and the platform and build codes.
void ComputeBlendKey(char (&key)[SHADER_CACHE_KEY_SIZE], const blend_shader_state& state);

// The program key of the pipeline cache (and of the super cache on a
// device of mode 0): the request's stages and compile facts, the compile
// context the compiler is given, and the version codes.  The Vulkan
// flavour takes the set count from the request's pipeline layout.
void ComputeProgramKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfo& request,
                       const cmpbe_v2_compile_context& context);
void ComputeProgramKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoGles& request,
                       const cmpbe_v2_compile_context& context);
// The same with the set count of the layout the context's set records
// were filled from.
void ComputeProgramKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoCommon& request,
                       const cmpbe_v2_compile_context& context, uint32_t setCount);

// The key of a GLES request on a device of mode 1, made from its sources
// (a single stage) or from its stages' digests and link state (a linked
// program); on any other mode, and for a linked request with binaries of
// another kind than 0 or 1, the key is left as it is.  Source keys and
// digests go to the request's outputs that are set.
void ComputeGlesKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoGles& request);

// The key of a stage's final binary in the link-time compile, made from
// the first pass's code (and a GLES request's link state).
void ComputeStageBinaryKey(char (&key)[SHADER_CACHE_KEY_SIZE], const void* code, uint64_t size,
                           const CompileInfo& request);
void ComputeStageBinaryKey(char (&key)[SHADER_CACHE_KEY_SIZE], const void* code, uint64_t size,
                           const CompileInfoGles& request);

// The key of one compiled stage's raw bytes.
void ComputeContentKey(char (&key)[SHADER_CACHE_KEY_SIZE], const ShaderBinary& slot);

}  // namespace Core

#endif
