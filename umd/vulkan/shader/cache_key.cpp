/*
 * Builds a fixed-size text key for a blend shader. ComputeBlendKey feeds the state bytes and then
 * two constant codes into one SHA-1 context, copies the finished state out as the digest and
 * passes it to EncodeKey for the text form. The digest depends on the order and content of the
 * feeds, so changing either code or the order changes the keys.
 */
#include "umd/vulkan/shader/cache_key.h"

#include "umd/utils/core/sha1.h"
#include "umd/utils/secure/securec.h"

namespace Core {
namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char KEY_PLATFORM[] = "K7X1";
constexpr char KEY_BUILD[] = "DRV-2.7.1-b0417";

void Feed(Utils::Sha1Context& context, const void* bytes, unsigned int size)
{
    Utils::Sha1ProcessData(&context, static_cast<const unsigned char*>(bytes), size);
}

}  // namespace

void EncodeKey(const uint8_t (&digest)[SHADER_CACHE_DIGEST_SIZE], char (&key)[SHADER_CACHE_KEY_SIZE])
{
    uint32_t out = 0;
    for (uint32_t i = 0; i < SHADER_CACHE_DIGEST_SIZE; i += 3) {
        const uint32_t left = SHADER_CACHE_DIGEST_SIZE - i;
        // Twenty bytes make six full groups and, at i = 18, one with left = 2. Its missing third
        // byte counts as zero instead of being read past the digest.
        const uint32_t group = uint32_t(digest[i]) << 16 | (left > 1 ? uint32_t(digest[i + 1]) << 8 : 0) |
                               (left > 2 ? uint32_t(digest[i + 2]) : 0);
        key[out++] = BASE64_ALPHABET[(group >> 18) & 63];
        key[out++] = BASE64_ALPHABET[(group >> 12) & 63];
        key[out++] = left > 1 ? BASE64_ALPHABET[(group >> 6) & 63] : '=';
        key[out++] = left > 2 ? BASE64_ALPHABET[group & 63] : '=';
    }
    while (out < SHADER_CACHE_KEY_SIZE) {
        key[out++] = 0;
    }
}

void ComputeBlendKey(char (&key)[SHADER_CACHE_KEY_SIZE], const blend_shader_state& state)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(state.words);
    Utils::Sha1Context context;
    Utils::Sha1Init(&context);
    Feed(context, bytes, 16);
    Feed(context, bytes + 16, 16);
    Feed(context, bytes + 32, 4);
    // The minus one keeps the string's terminating zero out of the digest.
    Feed(context, KEY_PLATFORM, sizeof(KEY_PLATFORM) - 1);
    Feed(context, KEY_BUILD, sizeof(KEY_BUILD) - 1);
    Utils::Sha1Finish(&context);
    uint8_t digest[SHADER_CACHE_DIGEST_SIZE];
    (void)memcpy_s(digest, sizeof(digest), context.state, sizeof(digest));
    EncodeKey(digest, key);
}

}  // namespace Core
