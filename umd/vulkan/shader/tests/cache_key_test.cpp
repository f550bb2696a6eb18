// The blend-shader cache key: Base64 of the SHA-1 state words (each stored
// little-endian) over the record's first 36 bytes and the version codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "umd/vulkan/shader/cache_key.h"

namespace CacheKeyTest {

// The expected text was computed with Python's hashlib over the same bytes
// plus "K7X1DRV-2.7.1-b0417", each 4-byte group of the digest reversed.
TEST(CacheKeyTest, BlendKeyOfARecord)
{
    blend_shader_state state = {};
    state.words[0] = 0x1012040;
    state.words[1] = 0x2800;
    state.words[8] = 0xFFFF;
    // Bytes past the first 36 are not part of the key.
    memset(state.rest, 0xA5, sizeof(state.rest));
    char key[Core::SHADER_CACHE_KEY_SIZE];
    memset(key, 0x55, sizeof(key));
    Core::ComputeBlendKey(key, state);
    EXPECT_EQ(std::string(key, 28), "3sGNM4aRLBPfx6qo88OnrqMhjq4=");
    EXPECT_EQ(std::string(key + 28, 4), std::string(4, '\0'));

    // The attachment index alone makes another key.
    state.words[8] = 1;
    char other[Core::SHADER_CACHE_KEY_SIZE];
    Core::ComputeBlendKey(other, state);
    EXPECT_NE(std::string(key, 28), std::string(other, 28));
}

TEST(CacheKeyTest, EncodeKeyPadsTheLastGroup)
{
    uint8_t digest[Core::SHADER_CACHE_DIGEST_SIZE];
    for (uint32_t i = 0; i < sizeof(digest); ++i) {
        digest[i] = static_cast<uint8_t>(0xF0 + i);
    }
    char key[Core::SHADER_CACHE_KEY_SIZE];
    Core::EncodeKey(digest, key);
    // base64.b64encode(bytes(range(0xF0, 0x104)) & 0xFF)
    EXPECT_EQ(std::string(key, 28), "8PHy8/T19vf4+fr7/P3+/wABAgM=");
    EXPECT_EQ(std::string(key + 28, 4), std::string(4, '\0'));
}

}  // namespace CacheKeyTest
