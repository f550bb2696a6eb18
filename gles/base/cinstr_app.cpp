/*
 * Recognises a program by hashing its name with a fixed salt and comparing the SHA-1 result with
 * stored digests, which lead to flag bits. cinstr_app_profile_flags does this for the running
 * process, whose name it gets from cinstr_read_cmdline; the other two lookups take the name from
 * their caller. All of them go through salted_digest, so a stored digest matches only if it was
 * made with the same salt and the same spelling of the name. No state is kept between calls.
 */
#include "gles/base/cinstr_app.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "umd/utils/core/sha1.h"
#include "umd/utils/secure/securec.h"

namespace {

// Hashed before the name so that the table cannot be matched against
// digests of bare program names.
const char kSalt[33] = "5f3a9c1e7b2d4860a1c3e5f7092b4d6e";
// The one size cinstr_read_cmdline accepts. A longer first argument is cut to 127 characters, and
// the digest is then taken over that shortened text.
const size_t kCmdlineBuffer = 128;

struct app_row {
    uint32_t digest[5];
    uint32_t flags;
};

// Several bits may be set in one row. Each digest holds the five SHA-1 state words in order, as
// salted_digest writes them.
const app_row g_app_table[25] = {
    {{0x801d5721u, 0x58654fedu, 0x81309b6du, 0x0854ffc7u, 0xcd28e2a1u}, 0x80022},
    {{0xb3c0a4d9u, 0x49edbeaeu, 0x4cf91bfbu, 0x385003ccu, 0xd08bec29u}, 0x80000},
    {{0x5fffdbd3u, 0x2918fc16u, 0xe1eabdafu, 0x3e9d5304u, 0xd5a6b1afu}, 0x200},
    {{0x3d9faadfu, 0xc232db11u, 0x36b8dea9u, 0xbc682149u, 0x8c8f95cau}, 0x200},
    {{0x1c6bfc93u, 0x577fe0dbu, 0x11130232u, 0xaf7e8ab8u, 0xe19b27e3u}, 0x60400},
    {{0x797c961cu, 0xd4002c4bu, 0x012416a9u, 0xc1898b96u, 0xa017da74u}, 0x8000},
    {{0x22e91197u, 0xd2236b55u, 0x85fd8fbeu, 0xe75fed27u, 0x795c66e0u}, 0x800},
    {{0x6b4e3998u, 0xb22107deu, 0x9d85e671u, 0xe132438eu, 0xb53dfaddu}, 0x800},
    {{0x23d29aabu, 0xe4becc6eu, 0x7c418d65u, 0x553b50acu, 0x1fe25587u}, 0x20000800},
    {{0xdcced5a1u, 0xcde11be0u, 0x9f3cb73du, 0xefbd59e2u, 0x35d9829au}, 0x20000},
    {{0xb8978533u, 0xfa2cdaf7u, 0x94fada1au, 0xf323bb36u, 0xb26c194fu}, 0x2000},
    {{0x6c33ff3cu, 0x6427baf5u, 0x576e1ad4u, 0x6e13efafu, 0x7dd946a8u}, 0x10000},
    {{0xc96f95ceu, 0x912ff680u, 0x972b50deu, 0xf8ab2739u, 0x7d8c19ffu}, 0x10000},
    {{0xa25d8abbu, 0x68c7df14u, 0x7b793d1fu, 0xdab47670u, 0x6fbb8f3bu}, 0x80000},
    {{0x3c090de8u, 0x45914a4fu, 0xa22a0d7au, 0xc53d4584u, 0xe47cb1eeu}, 0x80000},
    {{0xb5fef2b0u, 0x3423ae69u, 0x95c6a169u, 0x35f91d23u, 0xf1093674u}, 0x100000},
    {{0x445a2781u, 0x7eda2f74u, 0x005d2264u, 0xf3beda04u, 0xce50a3fbu}, 0x1000000},
    {{0x67806529u, 0xc366e9c5u, 0x6e3fba27u, 0x0f6be17cu, 0x819cc659u}, 0xe90000},
    {{0xeea70f2eu, 0x548f3948u, 0xfa9cf7b4u, 0x167f09f3u, 0xa53bd8bcu}, 0xe10000},
    {{0xdc3ea2f4u, 0xe3df04f7u, 0x5a4ab849u, 0xcd18534eu, 0x005aff6eu}, 0x210000},
    {{0x5893caf5u, 0x55c7c05bu, 0xed2984f0u, 0x0cdacdd0u, 0x36acb871u}, 0x210000},
    {{0xcf76cf3au, 0xeb0ba37au, 0xd256c893u, 0x99e51607u, 0x6d628ba3u}, 0x200000},
    {{0x0861881du, 0xd9930357u, 0xd21076c4u, 0x9fd3d5dau, 0xb1c1b9a1u}, 0x8000000},
    {{0x48295785u, 0x39171cb8u, 0xef4108b4u, 0x7a9b7f4du, 0x6e4ed7fcu}, 0x8000000},
    {{0x195950e8u, 0x95037e0bu, 0x3166152fu, 0x06a284bfu, 0xa61fef79u}, 0x10000000},
};

const uint32_t g_flag4_digest[5] = {0x1fbcf18eu, 0x2fd17b09u, 0xd4fef04bu, 0xa67b085du, 0xbdd5b3c6u};
const uint32_t g_bit25_digests[2][5] = {
    {0xb79b4230u, 0x73761199u, 0x01cd3c83u, 0x207421ceu, 0x944c4e14u},
    {0xb5096a54u, 0x4c7af619u, 0xcb95013du, 0xfae84efdu, 0x570071aau},
};

// Hashes the 32 salt characters and then the name, both without their NUL. Changing the salt, its
// length or this order would invalidate every stored digest.
void salted_digest(const char* name, uint32_t out[5])
{
    Utils::Sha1Context ctx;
    Utils::Sha1Init(&ctx);
    Utils::Sha1ProcessData(&ctx, reinterpret_cast<const unsigned char*>(kSalt), 32);
    Utils::Sha1ProcessData(&ctx, reinterpret_cast<const unsigned char*>(name),
                           static_cast<unsigned int>(strlen(name)));
    Utils::Sha1Finish(&ctx);
    for (int i = 0; i < 5; ++i) {
        out[i] = ctx.state[i];
    }
}

bool same(const uint32_t a[5], const uint32_t b[5])
{
    return memcmp(a, b, 5 * sizeof(uint32_t)) == 0;
}

} // namespace

// Returns 1 if at least one byte was read. The NUL bytes between arguments stay in the buffer, so
// as a C string it holds the first argument with any directory part still in it.
int cinstr_read_cmdline(char* buffer, size_t size)
{
    if (size != kCmdlineBuffer) {
        return 0;
    }
    if (snprintf_s(buffer, size, size - 1, "/proc/%d/cmdline", static_cast<int>(getpid())) < 0) {
        return 0;
    }
    // The buffer serves twice: it holds the path until fopen returns, then receives the file's
    // contents.
    FILE* file = fopen(buffer, "rb");
    if (file == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    size_t count = fread(buffer, 1, size - 1, file);
    fclose(file);
    buffer[count] = '\0';
    return count >= 1 ? 1 : 0;
}

// The output is cleared first, so a name that is unreadable or empty leaves no flags set.
void cinstr_app_profile_flags(uint32_t* flags)
{
    *flags = 0;
    char name[kCmdlineBuffer];
    if (!cinstr_read_cmdline(name, sizeof(name)) || name[0] == '\0') {
        return;
    }
    uint32_t digest[5];
    salted_digest(name, digest);
    uint32_t result = 0;
    // The loop does not stop at a match; the flags of all matching rows and of the separate
    // digests below are combined.
    for (const app_row& row : g_app_table) {
        if (same(row.digest, digest)) {
            result |= row.flags;
        }
    }
    if (same(g_flag4_digest, digest)) {
        result |= 0x4;
    }
    if (same(g_bit25_digests[0], digest) || same(g_bit25_digests[1], digest)) {
        result |= 0x2000000;
    }
    *flags = result;
}

// Tells whether the given name has at least one of the bits in mask. Bit 0x4 is checked apart
// because its digest is not in the table.
int cinstr_app_name_has_flags(const char* name, uint32_t mask)
{
    uint32_t digest[5];
    salted_digest(name, digest);
    for (const app_row& row : g_app_table) {
        if (same(row.digest, digest) && (row.flags & mask) != 0) {
            return 1;
        }
    }
    return (mask & 0x4) != 0 && same(g_flag4_digest, digest) ? 1 : 0;
}

// Packs the five words as the header describes: first words of 1 and 2 give words[0] =
// 0x0000000200000001. With a word_count other than 5 it returns 0 and leaves out untouched.
int cinstr_app_name_digest(const char* name, cinstr_app_digest* out, uint32_t word_count)
{
    if (word_count != 5) {
        return 0;
    }
    uint32_t digest[5];
    salted_digest(name, digest);
    out->words[0] = static_cast<uint64_t>(digest[0]) | (static_cast<uint64_t>(digest[1]) << 32);
    out->words[1] = static_cast<uint64_t>(digest[2]) | (static_cast<uint64_t>(digest[3]) << 32);
    out->last = digest[4];
    return 1;
}
