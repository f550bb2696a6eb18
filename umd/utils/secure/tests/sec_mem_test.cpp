// Result codes and destination contents of the bounds-checked memory family.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "umd/utils/secure/securec.h"

namespace {

using CopyFn = errno_t (*)(void*, size_t, const void*, size_t);
using FillFn = errno_t (*)(void*, size_t, int, size_t);

constexpr unsigned char kGuard = 0xA5;

struct CopyImpl {
    const char* name;
    CopyFn fn;
};
const CopyImpl kCopies[] = {
    {"memcpy_s", memcpy_s},
    {"memcpy_sOptAsm", memcpy_sOptAsm},
    {"memcpy_sOptTc", memcpy_sOptTc},
};

struct FillImpl {
    const char* name;
    FillFn fn;
};
const FillImpl kFills[] = {
    {"memset_s", memset_s},
    {"memset_sOptAsm", memset_sOptAsm},
    {"memset_sOptTc", memset_sOptTc},
};

// What a copy leaves in a 16-byte destination filled with kGuard.
enum class After { Untouched, Copied, Zeroed };

struct CopyCase {
    const char* what;
    bool nullDest;
    bool nullSrc;
    size_t destMax;
    size_t count;
    errno_t code;
    After after;
};

TEST(SecureMem, CopyResultTable)
{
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
    for (const CopyImpl& impl : kCopies) {
        for (const CopyCase& c : cases) {
            SCOPED_TRACE(std::string(impl.name) + ": " + c.what);
            // Tc trusts the caller's size: a size above the limit is accepted.
            const bool trusted = impl.fn == memcpy_sOptTc && c.destMax > SECUREC_MEM_MAX_LEN;
            unsigned char dest[16];
            unsigned char src[16];
            std::memset(dest, kGuard, sizeof(dest));
            for (int i = 0; i < 16; ++i) {
                src[i] = static_cast<unsigned char>(i + 1);
            }
            const errno_t code = impl.fn(c.nullDest ? nullptr : dest, c.destMax, c.nullSrc ? nullptr : src, c.count);
            EXPECT_EQ(code, trusted ? 0 : c.code);
            const After after = trusted ? After::Copied : c.after;
            for (size_t i = 0; i < sizeof(dest); ++i) {
                unsigned char want = kGuard;
                if (after == After::Zeroed) {
                    want = 0;
                } else if (after == After::Copied && i < c.count) {
                    want = src[i];
                }
                ASSERT_EQ(dest[i], want) << "byte " << i;
            }
        }
    }
}

TEST(SecureMem, CopyTouchingAndOverlappingRanges)
{
    for (const CopyImpl& impl : kCopies) {
        SCOPED_TRACE(impl.name);
        unsigned char buf[32];
        for (int i = 0; i < 32; ++i) {
            buf[i] = static_cast<unsigned char>(i + 1);
        }
        // The source ends exactly where the destination begins: not an overlap.
        EXPECT_EQ(impl.fn(buf + 8, 8, buf, 8), 0);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(buf[8 + i], i + 1);
        }
        EXPECT_EQ(buf[16], 17);

        // One byte more reaches into the destination: refused, destination zeroed.
        for (int i = 0; i < 32; ++i) {
            buf[i] = static_cast<unsigned char>(i + 1);
        }
        EXPECT_EQ(impl.fn(buf + 8, 16, buf, 9), 182);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(buf[8 + i], 0) << i;
        }
        EXPECT_EQ(buf[7], 8);
        EXPECT_EQ(buf[24], 25);

        // Destination below the source, overlapping.
        for (int i = 0; i < 32; ++i) {
            buf[i] = static_cast<unsigned char>(i + 1);
        }
        EXPECT_EQ(impl.fn(buf, 8, buf + 4, 8), 182);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(buf[i], 0);
        }
        EXPECT_EQ(buf[8], 9);

        // Source equal to destination: nothing to do.
        for (int i = 0; i < 32; ++i) {
            buf[i] = static_cast<unsigned char>(i + 1);
        }
        EXPECT_EQ(impl.fn(buf, 32, buf, 32), 0);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(buf[i], i + 1);
        }
    }
}

TEST(SecureMem, TrustedCopyAcceptsSizeAboveLimitOnlyWhenOtherwiseValid)
{
    unsigned char dest[16] = {};
    const unsigned char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(memcpy_s(dest, 0x80000000UL, src, 10), 34);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(memcpy_sOptTc(dest, 0x80000000UL, src, 10), 0);
    EXPECT_EQ(0, std::memcmp(dest, src, 10));
    // A failing test for another reason still sees the size and answers 34.
    std::memset(dest, kGuard, sizeof(dest));
    EXPECT_EQ(memcpy_sOptTc(dest, 0x80000000UL, nullptr, 10), 34);
    EXPECT_EQ(dest[0], kGuard);
}

// The inline small-copy paths must write exactly the bytes memcpy writes, at
// every alignment, and not one byte around them.
TEST(SecureMem, InlineCopiesMatchMemcpyAtEveryAlignment)
{
    for (const CopyImpl& impl : kCopies) {
        SCOPED_TRACE(impl.name);
        alignas(16) unsigned char src[96];
        for (int i = 0; i < 96; ++i) {
            src[i] = static_cast<unsigned char>(i * 7 + 3);
        }
        for (size_t count = 1; count <= 65; ++count) {
            for (size_t so = 0; so < 8; ++so) {
                for (size_t dof = 0; dof < 8; ++dof) {
                    alignas(16) unsigned char got[96];
                    alignas(16) unsigned char want[96];
                    std::memset(got, kGuard, sizeof(got));
                    std::memset(want, kGuard, sizeof(want));
                    std::memcpy(want + dof, src + so, count);
                    ASSERT_EQ(impl.fn(got + dof, sizeof(got) - dof, src + so, count), 0);
                    ASSERT_EQ(0, std::memcmp(got, want, sizeof(got)))
                        << "count " << count << " src+" << so << " dest+" << dof;
                }
            }
        }
    }
}

TEST(SecureMem, MoveResultTable)
{
    unsigned char buf[16];
    const unsigned char src[4] = {1, 2, 3, 4};
    auto reset = [&] { std::memset(buf, kGuard, sizeof(buf)); };

    reset();
    EXPECT_EQ(memmove_s(buf, 0, src, 0), 34);
    EXPECT_EQ(memmove_s(buf, 0x80000000UL, src, 4), 34);
    EXPECT_EQ(memmove_s(nullptr, 16, src, 4), 22);
    EXPECT_EQ(buf[0], kGuard);
    EXPECT_EQ(memmove_s(buf, 16, nullptr, 4), 150);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 16), std::vector<unsigned char>(16, 0));
    reset();
    EXPECT_EQ(memmove_s(buf, 3, src, 4), 162);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4),
              (std::vector<unsigned char>{0, 0, 0, kGuard}));
    reset();
    EXPECT_EQ(memmove_s(buf, 16, src, 0), 0);
    EXPECT_EQ(buf[0], kGuard);

    // Overlap both ways is moved correctly.
    for (int i = 0; i < 16; ++i) {
        buf[i] = static_cast<unsigned char>(i);
    }
    EXPECT_EQ(memmove_s(buf + 2, 14, buf, 10), 0);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 12),
              (std::vector<unsigned char>{0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (int i = 0; i < 16; ++i) {
        buf[i] = static_cast<unsigned char>(i);
    }
    EXPECT_EQ(memmove_s(buf, 16, buf + 3, 10), 0);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 11),
              (std::vector<unsigned char>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10}));
}

TEST(SecureMem, FillResultTable)
{
    struct Case {
        const char* what;
        bool nullDest;
        size_t destMax;
        size_t count;
        errno_t code;
        size_t filled;  // bytes holding the fill value afterwards
    };
    const Case cases[] = {
        {"plain fill", false, 16, 5, 0, 5},
        {"size 0, count 0", false, 0, 0, 0, 0},
        {"size 0, count 1", false, 0, 1, 34, 0},
        {"count above size fills the whole size", false, 8, 9, 162, 8},
        {"null destination", true, 16, 4, 22, 0},
        {"size above limit", false, 0x80000000UL, 4, 34, 0},
    };
    for (const FillImpl& impl : kFills) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(impl.name) + ": " + c.what);
            const bool trusted = impl.fn == memset_sOptTc && c.destMax > SECUREC_MEM_MAX_LEN;
            unsigned char buf[16];
            std::memset(buf, kGuard, sizeof(buf));
            EXPECT_EQ(impl.fn(c.nullDest ? nullptr : buf, c.destMax, 0x37, c.count), trusted ? 0 : c.code);
            const size_t filled = trusted ? c.count : c.filled;
            for (size_t i = 0; i < sizeof(buf); ++i) {
                ASSERT_EQ(buf[i], i < filled ? 0x37 : kGuard) << "byte " << i;
            }
        }
    }
}

TEST(SecureMem, InlineFillsMatchMemsetWithLowByte)
{
    const int values[] = {0, 255, -1, 511, 0x5A};
    for (const FillImpl& impl : kFills) {
        SCOPED_TRACE(impl.name);
        for (int value : values) {
            for (size_t count = 0; count <= 34; ++count) {
                for (size_t off = 0; off < 8; ++off) {
                    alignas(16) unsigned char got[64];
                    alignas(16) unsigned char want[64];
                    std::memset(got, kGuard, sizeof(got));
                    std::memset(want, kGuard, sizeof(want));
                    std::memset(want + off, value, count);
                    ASSERT_EQ(impl.fn(got + off, sizeof(got) - off, value, count), 0);
                    ASSERT_EQ(0, std::memcmp(got, want, sizeof(got)))
                        << "value " << value << " count " << count << " offset " << off;
                }
            }
        }
    }
}

}  // namespace
