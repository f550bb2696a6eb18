// Keys of the compiled-shader caches: a SHA-1 digest of what decides the
// code and of the driver's version codes, as 28 characters of Base64 and
// four zero bytes.
#ifndef UMD_VULKAN_SHADER_CACHE_KEY_H
#define UMD_VULKAN_SHADER_CACHE_KEY_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"

namespace Core {

constexpr uint32_t SHADER_CACHE_KEY_SIZE = 32;
constexpr uint32_t SHADER_CACHE_DIGEST_SIZE = 20;
// The part of a blend_shader_state that decides the blend shader.
constexpr uint32_t BLEND_STATE_KEY_BYTES = 36;

// The standard Base64 text of a digest (28 characters, the last one "="),
// then four zero bytes.
void EncodeKey(const uint8_t (&digest)[SHADER_CACHE_DIGEST_SIZE], char (&key)[SHADER_CACHE_KEY_SIZE]);

// The blend-shader cache key: the digest of the state's first 36 bytes, fed
// as 16, 16 and 4 bytes, and the platform and build codes.
void ComputeBlendKey(char (&key)[SHADER_CACHE_KEY_SIZE], const blend_shader_state& state);

}  // namespace Core

#endif
