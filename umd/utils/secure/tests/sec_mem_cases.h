// Result tables of the bounds-checked memory family, shared by the tests of
// the exported functions and of the inlined call-site forms.
#ifndef UMD_UTILS_SECURE_TESTS_SEC_MEM_CASES_H
#define UMD_UTILS_SECURE_TESTS_SEC_MEM_CASES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "umd/utils/secure/securec.h"

namespace SecMemCases {

using CopyFn = errno_t (*)(void*, size_t, const void*, size_t);
using FillFn = errno_t (*)(void*, size_t, int, size_t);

// Marks bytes that nothing has written. In the result tables it differs from zero, from the source
// bytes and from the 0x37 fill value, so an untouched byte can't pass for a cleared, copied or
// filled one.
constexpr unsigned char kGuard = 0xA5;

// What a copy leaves in a 16-byte destination filled with kGuard.
enum class After { Untouched, Copied, Zeroed };

// One call and its expected result for a function that enforces the size limit. CheckCopyTable
// overrides code and after for the Tc form.
struct CopyCase {
    const char* what;
    bool nullDest;
    bool nullSrc;
    size_t destMax;
    size_t count;
    // A literal number; with bit 7 set the destination was reset, so 150 is 22 + 128 and 162 is 34
    // + 128.
    errno_t code;
    After after;
};

// trustedSize: the Tc form, which accepts a size above the limit.
inline void CheckCopyTable(CopyFn fn, bool trustedSize)
{
    // The rows also fix the order of the checks: size 0 with a null destination gives 34, not 22,
    // so the size is judged before the pointers. A null source resets even when count is 0.
    const CopyCase cases[] = {
        {"plain copy", false, false, 16, 10, 0, After::Copied},
        {"whole destination", false, false, 16, 16, 0, After::Copied},
        {"count 0 writes nothing", false, false, 16, 0, 0, After::Untouched},
        {"count 0, null source resets", false, true, 16, 0, 150, After::Zeroed},
        {"null source resets", false, true, 16, 4, 150, After::Zeroed},
        {"null destination", true, false, 16, 4, 22, After::Untouched},
        {"null destination and source", true, true, 16, 4, 22, After::Untouched},
        {"null destination, size 0", true, false, 0, 4, 34, After::Untouched},
        {"size 0", false, false, 0, 0, 34, After::Untouched},
        {"size above the limit", false, false, 0x80000000UL, 10, 34, After::Untouched},
        {"count one above the size", false, false, 16, 17, 162, After::Zeroed},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Picks out only the row with size 0x80000000, one above the limit. For the Tc form its
        // expected 34 and untouched bytes become 0 and ten copied bytes.
        const bool trusted = trustedSize && c.destMax > SECUREC_MEM_MAX_LEN;
        unsigned char dest[16];
        unsigned char src[16];
        std::memset(dest, kGuard, sizeof(dest));
        for (int i = 0; i < 16; ++i) {
            // Values 1 to 16, so no source byte equals zero or kGuard.
            src[i] = static_cast<unsigned char>(i + 1);
        }
        // The size above the limit is passed for a real array of 16 bytes, so a refusal that
        // cleared destMax bytes would run far past dest.
        const errno_t code = fn(c.nullDest ? nullptr : dest, c.destMax, c.nullSrc ? nullptr : src, c.count);
        EXPECT_EQ(code, trusted ? 0 : c.code);
        const After after = trusted ? After::Copied : c.after;
        for (size_t i = 0; i < sizeof(dest); ++i) {
            unsigned char want = kGuard;
            if (after == After::Zeroed) {
                want = 0;
            } else if (after == After::Copied && i < c.count) {
                want = src[i];
            }
            // Checks all 16 bytes, so a write beyond count shows too. A failure here returns from
            // the helper and skips the remaining rows.
            ASSERT_EQ(dest[i], want) << "byte " << i;
        }
    }
}

// Source and destination lie in one buffer where byte i holds i + 1, so each value tells where it
// came from. The code 182 is 54 + 128, an overlap with the destination reset.
inline void CheckCopyRanges(CopyFn fn)
{
    unsigned char buf[32];
    const auto reset = [&buf] {
        for (int i = 0; i < 32; ++i) {
            buf[i] = static_cast<unsigned char>(i + 1);
        }
    };
    // The source ends exactly where the destination begins: not an overlap.
    reset();
    // The starts are 8 apart and count is 8, the smallest distance at which the ranges are still
    // disjoint.
    EXPECT_EQ(fn(buf + 8, 8, buf, 8), 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(buf[8 + i], i + 1);
    }
    EXPECT_EQ(buf[16], 17);

    // One byte more reaches into the destination: refused, destination zeroed.
    reset();
    // The reset covers destMax, not count: bytes 8 to 23 are cleared although only 9 were to be
    // copied, and the neighbours at 7 and 24 keep their values.
    EXPECT_EQ(fn(buf + 8, 16, buf, 9), 182);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(buf[8 + i], 0) << i;
    }
    EXPECT_EQ(buf[7], 8);
    EXPECT_EQ(buf[24], 25);

    // Destination below the source, overlapping.
    reset();
    // The starts are only 4 apart for a count of 8. Clearing buf[0] to buf[7] also wipes the first
    // half of the source.
    EXPECT_EQ(fn(buf, 8, buf + 4, 8), 182);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(buf[i], 0);
    }
    EXPECT_EQ(buf[8], 9);

    // Source equal to destination: nothing to do.
    reset();
    // Equal pointers fail the disjoint test of the call-site form, so the exported function has to
    // recognise them and return 0 rather than 182.
    EXPECT_EQ(fn(buf, 32, buf, 32), 0);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(buf[i], i + 1);
    }
}

// Exactly the bytes memcpy writes, at every alignment, and not one around.
inline void CheckCopyMatchesMemcpy(CopyFn fn, size_t maxCount)
{
    // The offsets go up to 7, so maxCount may be at most 153 before a copy leaves these arrays.
    alignas(16) unsigned char src[160];
    for (int i = 0; i < 160; ++i) {
        // A step of 7 gives 160 distinct byte values, so a copy from the wrong offset can't match
        // by chance.
        src[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    for (size_t count = 1; count <= maxCount; ++count) {
        for (size_t so = 0; so < 8; ++so) {
            for (size_t dof = 0; dof < 8; ++dof) {
                alignas(16) unsigned char got[160];
                alignas(16) unsigned char want[160];
                std::memset(got, kGuard, sizeof(got));
                std::memset(want, kGuard, sizeof(want));
                std::memcpy(want + dof, src + so, count);
                ASSERT_EQ(fn(got + dof, sizeof(got) - dof, src + so, count), 0);
                ASSERT_EQ(0, std::memcmp(got, want, sizeof(got)))
                    << "count " << count << " src+" << so << " dest+" << dof;
            }
        }
    }
}

// Unlike the copy functions, a move accepts overlapping ranges.
inline void CheckMoveTable(CopyFn fn)
{
    unsigned char buf[16];
    const unsigned char src[4] = {1, 2, 3, 4};
    const auto reset = [&buf] { std::memset(buf, kGuard, sizeof(buf)); };

    reset();
    EXPECT_EQ(fn(buf, 0, src, 0), 34);
    EXPECT_EQ(fn(buf, 0x80000000UL, src, 4), 34);
    EXPECT_EQ(fn(nullptr, 16, src, 4), 22);
    // One look is enough for the three refusals above, since none of them may touch the buffer.
    EXPECT_EQ(buf[0], kGuard);
    EXPECT_EQ(fn(buf, 16, nullptr, 4), 150);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 16), std::vector<unsigned char>(16, 0));
    reset();
    // Clearing stops at destMax: three bytes become zero and the fourth keeps the guard.
    EXPECT_EQ(fn(buf, 3, src, 4), 162);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{0, 0, 0, kGuard}));
    reset();
    EXPECT_EQ(fn(buf, 16, src, 0), 0);
    EXPECT_EQ(buf[0], kGuard);

    // Overlap both ways is moved correctly.
    for (int i = 0; i < 16; ++i) {
        buf[i] = static_cast<unsigned char>(i);
    }
    // The destination starts 2 above the source, so a plain forward byte copy would repeat 0, 1
    // instead of moving 0 to 9.
    EXPECT_EQ(fn(buf + 2, 14, buf, 10), 0);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 12),
              (std::vector<unsigned char>{0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (int i = 0; i < 16; ++i) {
        buf[i] = static_cast<unsigned char>(i);
    }
    // The opposite direction: values 3 to 12 land at 0 to 9, and buf[10] keeps its 10.
    EXPECT_EQ(fn(buf, 16, buf + 3, 10), 0);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 11),
              (std::vector<unsigned char>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10}));
}

// trustedSize: the Tc form, which accepts a size above the limit.
inline void CheckFillTable(FillFn fn, bool trustedSize)
{
    struct Case {
        const char* what;
        bool nullDest;
        size_t destMax;
        size_t count;
        errno_t code;
        size_t filled;  // bytes holding the fill value afterwards
    };
    // Fill differs from copy and move in two ways: size 0 with count 0 succeeds, and a count above
    // the size still writes the fill value, not zeros, over destMax bytes before returning 162.
    const Case cases[] = {
        {"plain fill", false, 16, 5, 0, 5},
        {"size 0, count 0", false, 0, 0, 0, 0},
        {"size 0, count 1", false, 0, 1, 34, 0},
        {"count above size fills the whole size", false, 8, 9, 162, 8},
        {"null destination", true, 16, 4, 22, 0},
        {"size above limit", false, 0x80000000UL, 4, 34, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool trusted = trustedSize && c.destMax > SECUREC_MEM_MAX_LEN;
        unsigned char buf[16];
        std::memset(buf, kGuard, sizeof(buf));
        EXPECT_EQ(fn(c.nullDest ? nullptr : buf, c.destMax, 0x37, c.count), trusted ? 0 : c.code);
        // For the Tc form the row above the limit expects its 4 bytes filled instead of none.
        const size_t filled = trusted ? c.count : c.filled;
        for (size_t i = 0; i < sizeof(buf); ++i) {
            ASSERT_EQ(buf[i], i < filled ? 0x37 : kGuard) << "byte " << i;
        }
    }
}

// The low byte of the value, exactly over the count, at every alignment.
inline void CheckFillMatchesMemset(FillFn fn)
{
    // 255, -1 and 511 share the low byte 0xFF and must all give the same fill.
    const int values[] = {0, 255, -1, 511, 0x5A};
    for (int value : values) {
        for (size_t count = 0; count <= 34; ++count) {
            for (size_t off = 0; off < 8; ++off) {
                alignas(16) unsigned char got[64];
                alignas(16) unsigned char want[64];
                std::memset(got, kGuard, sizeof(got));
                std::memset(want, kGuard, sizeof(want));
                std::memset(want + off, value, count);
                ASSERT_EQ(fn(got + off, sizeof(got) - off, value, count), 0);
                ASSERT_EQ(0, std::memcmp(got, want, sizeof(got)))
                    << "value " << value << " count " << count << " offset " << off;
            }
        }
    }
}

}  // namespace SecMemCases

#endif
