/*
 * Runs two SHA-1 implementations through the same messages and compares their digests with fixed
 * values. A small adapter per implementation gives them one interface, and a typed suite repeats
 * each shared case on both. The calls go in the order init, any number of updates, final, after
 * which the digest is read from the state words. The remaining tests look at fields of the plain
 * record and at its error log.
 */
#include "umd/utils/core/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "umd/utils/dbg/dbg_log.h"

namespace {

// Both forms behind one interface so every case runs on each.
struct NamespacedForm {
    Utils::Sha1Context ctx;
    void Init() { Utils::Sha1Init(&ctx); }
    void Update(const unsigned char* p, uint32_t n) { Utils::Sha1ProcessData(&ctx, p, n); }
    void Final() { Utils::Sha1Finish(&ctx); }
    const uint32_t* State() const { return ctx.state; }
    const void* Record() const { return &ctx; }
};

struct PlainForm {
    UtilsSha1Context ctx;
    // Fills the record with a non-zero pattern, so a field that Init forgets shows up as a wrong
    // digest.
    PlainForm() { memset(&ctx, 0xA5, sizeof(ctx)); }  // Init must not rely on a cleared record
    void Init() { UtilsSha1Init(&ctx); }
    void Update(const unsigned char* p, uint32_t n) { UtilsSha1Update(&ctx, p, n); }
    void Final() { UtilsSha1Final(&ctx); }
    const uint32_t* State() const { return ctx.state; }
    const void* Record() const { return &ctx; }
};

// Prints the five state words as 40 hex digits. Each snprintf writes eight digits and a terminator
// that the next one overwrites, the last terminator taking byte 41. The zero padding keeps leading
// zeros.
std::string Hex(const uint32_t* state)
{
    char text[41];
    for (int i = 0; i < 5; ++i) {
        snprintf(text + 8 * i, 9, "%08x", state[i]);
    }
    return text;
}

// Since 7 is odd, the byte values repeat only after 256 bytes, so neighbouring 64-byte blocks
// differ and a swapped or repeated block changes the digest.
std::vector<unsigned char> Pattern(size_t n)
{
    std::vector<unsigned char> m(n);
    for (size_t i = 0; i < n; ++i) {
        m[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return m;
}

// Hashes n bytes in updates of at most piece bytes, the last one taking what is left. The piece
// must not be 0, or a non-empty message would never advance.
template <typename Form>
std::string Digest(const unsigned char* data, size_t n, size_t piece)
{
    Form f;
    f.Init();
    size_t done = 0;
    // The test sits at the end so that an empty message still makes one update of length 0.
    do {
        const size_t len = std::min(piece, n - done);
        f.Update(data + done, static_cast<uint32_t>(len));
        done += len;
    } while (done < n);
    f.Final();
    return Hex(f.State());
}

template <typename T>
class Sha1Test : public ::testing::Test {};
using Forms = ::testing::Types<NamespacedForm, PlainForm>;
TYPED_TEST_SUITE(Sha1Test, Forms);

TYPED_TEST(Sha1Test, FipsVectors)
{
    const auto* abc = reinterpret_cast<const unsigned char*>("abc");
    const auto* two = reinterpret_cast<const unsigned char*>("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    // The pointer is valid but the length is 0, so this is the digest of the empty message.
    EXPECT_EQ(Digest<TypeParam>(abc, 0, 1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Digest<TypeParam>(abc, 3, 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Digest<TypeParam>(two, 56, 56), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TYPED_TEST(Sha1Test, MillionAInAnySplit)
{
    const std::vector<unsigned char> m(1000000, 'a');
    // The sizes sit on both sides of the 64-byte block and of the 56-byte padding limit, so the
    // buffer is filled, topped up and bypassed in different patterns. The digest may not depend on
    // the split.
    for (size_t piece : {1, 55, 56, 63, 64, 65, 1000000}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(Digest<TypeParam>(m.data(), m.size(), piece), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    }
}

// Lengths around the padding boundary: 55 bytes pad in one block, 56 and
// 63 need a second; 64 and 65 cross a whole block.
TYPED_TEST(Sha1Test, PaddingBoundaries)
{
    // Padding needs one marker byte and eight length bytes: 55 + 9 fills a block exactly and 56 +
    // 9 does not fit. 119 and 120 repeat the same edge one block later.
    const struct {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"}, {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"}, {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"}, {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {120, "82134b02fb3f702491be9bed581eeab59334acb2"}, {1000, "4231a8a50a10fa9758db8ec71fdef855b751048a"},
    };
    for (const auto& c : cases) {
        const auto m = Pattern(c.length);
        for (size_t piece : {1, 55, 56, 63, 64, 65}) {
            SCOPED_TRACE(testing::Message() << c.length << " bytes in pieces of " << piece);
            EXPECT_EQ(Digest<TypeParam>(m.data(), m.size(), piece), c.digest);
        }
    }
}

// The digest sits in the state words in the machine's byte order: the
// record's first 20 bytes are the standard digest with each word reversed.
TYPED_TEST(Sha1Test, StateWordsKeepMachineByteOrder)
{
    TypeParam f;
    f.Init();
    f.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    f.Final();
    // The first word, 0xa9993e36, lies in little-endian memory as 36 3e 99 a9. The comparison also
    // requires the state to be the first member of the record.
    const unsigned char expected[20] = {0x36, 0x3e, 0x99, 0xa9, 0x6a, 0x81, 0x06, 0x47, 0x71, 0x25,
                                        0x3e, 0xba, 0x6c, 0xc2, 0x50, 0x78, 0x9d, 0xd8, 0xd0, 0x9c};
    EXPECT_EQ(memcmp(f.Record(), expected, sizeof(expected)), 0);
}

TEST(PlainSha1, InitClearsLengthPendingAfterTwoBlockFinish)
{
    const auto m = Pattern(56);
    PlainForm f;
    f.Init();
    f.Update(m.data(), 56);
    f.Final();
    EXPECT_EQ(Hex(f.State()), "a0d492bb0fc889d0eca3bc137066ab6f4f74f369");
    // The flag stays set after the finish, so reusing the record depends on Init clearing it.
    EXPECT_NE(f.ctx.lengthPending, 0U);
    f.Init();
    EXPECT_EQ(f.ctx.lengthPending, 0U);
    f.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    f.Final();
    EXPECT_EQ(Hex(f.State()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A refused copy, into the empty buffer or behind waiting bytes, is logged
// as an error of UTILS with exactly this text and the bytes count as
// hashed all the same.
TEST(PlainSha1, RefusedCopiesAreLoggedAndCounted)
{
    DbgLogInit();
    PlainForm f;
    f.Init();
    // Each update is captured separately, so the empty-buffer path and the waiting-bytes path must
    // each log their own message.
    testing::internal::CaptureStderr();
    f.Update(nullptr, 5);
    const std::string intoEmpty = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.ctx.total, 5U);
    testing::internal::CaptureStderr();
    f.Update(nullptr, 7);
    const std::string behindWaiting = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.ctx.total, 12U);
    DbgLogUnInit();
    for (const std::string& out : {intoEmpty, behindWaiting}) {
        const size_t at = out.find("memcpy_sp failed\n");
        ASSERT_NE(at, std::string::npos) << out;
        // If the message is on the first line, rfind returns npos and adding 1 wraps to 0, which
        // is the start of the text.
        const std::string line = out.substr(out.rfind('\n', at) + 1);
        EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
        EXPECT_NE(line.find("UTILS"), std::string::npos) << line;
    }
}

TEST(PlainSha1, FiftyFiveBytesFinishInOneBlock)
{
    const auto m = Pattern(55);
    PlainForm f;
    f.Init();
    f.Update(m.data(), 55);
    f.Final();
    EXPECT_EQ(f.ctx.lengthPending, 0U);
}

}  // namespace
