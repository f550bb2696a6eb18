// Bounds-checked string copy and append: codes and what the destination holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "umd/utils/secure/securec.h"

namespace {

// The fill byte has to differ from '\0' and from the letters and digits the tests copy, otherwise
// an untouched byte could pass for a written one.
constexpr char kGuard = '~';

// Destination of 16 bytes filled with the guard; `Bytes` shows them all so a
// stray write behind the terminator shows up too.
struct Dest {
    char b[16];
    Dest() { std::memset(b, kGuard, sizeof(b)); }
    // Copies the terminator as well, so s may hold at most 15 characters; the bytes behind it keep
    // the guard.
    Dest(const char* s) : Dest() { std::memcpy(b, s, std::strlen(s) + 1); }
    std::string Bytes() const { return std::string(b, sizeof(b)); }
};

// Takes an explicit length because the expected bytes contain embedded terminators.
// Expect("\0bc\0", 4) gives '\0', 'b', 'c', '\0' and then twelve guards; len must not exceed 16,
// or the result would outgrow Dest::Bytes().
std::string Expect(const char* s, size_t len)
{
    std::string r(16, kGuard);
    r.replace(0, len, s, len);
    return r;
}

TEST(SecureString, StrcpyTable)
{
    struct Case {
        const char* what;
        size_t destMax;
        const char* src;
        bool nullDest;
        errno_t code;
        std::string after;
    };
    // "abc" needs four bytes, so a size of 4 succeeds and 3 gives 162. A null source or a short
    // destination clears just the first byte, while a null destination or a bad size leaves all
    // sixteen guards.
    const Case cases[] = {
        {"fits with terminator", 4, "abc", false, 0, Expect("abc\0", 4)},
        {"one byte short", 3, "abc", false, 162, Expect("\0", 1)},
        {"empty string", 1, "", false, 0, Expect("\0", 1)},
        {"long string via the library copy", 16, "0123456789abcde", false, 0, Expect("0123456789abcde\0", 16)},
        {"null source", 8, nullptr, false, 150, Expect("\0", 1)},
        {"null destination", 8, "abc", true, 22, std::string(16, kGuard)},
        {"size 0", 0, "abc", false, 34, std::string(16, kGuard)},
        {"size above the limit", 0x80000000UL, "abc", false, 34, std::string(16, kGuard)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dest d;
        EXPECT_EQ(strcpy_s(c.nullDest ? nullptr : d.b, c.destMax, c.src), c.code);
        EXPECT_EQ(d.Bytes(), c.after);
    }
}

TEST(SecureString, StrcpyOntoItselfAndOverlap)
{
    Dest d("abc");
    EXPECT_EQ(strcpy_s(d.b, 4, d.b), 0);
    EXPECT_EQ(d.Bytes(), Expect("abc\0", 4));
    // The same self-copy fails once the size no longer covers the terminator; b[0] is cleared and
    // the old "bc" stays behind it.
    EXPECT_EQ(strcpy_s(d.b, 3, d.b), 162);
    EXPECT_EQ(d.Bytes(), Expect("\0bc\0", 4));

    // Source starting inside the destination's length + 1 bytes.
    char buf[16] = "abcdef";
    // "cdef" and its terminator would fill buf[0] to buf[4], and the source starts at buf[2]. The
    // refusal clears buf[0] alone, so "bcdef" survives.
    EXPECT_EQ(strcpy_s(buf, 16, buf + 2), 182);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(std::string(buf + 1, 5), "bcdef");
    char buf2[16] = "abcdef";
    // Overlap the other way round: the byte cleared is the destination's first, buf2[2], not the
    // first of the array.
    EXPECT_EQ(strcpy_s(buf2 + 2, 14, buf2), 182);
    EXPECT_EQ(std::string(buf2, 2), "ab");
    EXPECT_EQ(buf2[2], '\0');
}

TEST(SecureString, StrcpyErrorCalledDirectly)
{
    Dest d;
    EXPECT_EQ(strcpy_error(nullptr, 8, "abc"), 22);
    EXPECT_EQ(strcpy_error(d.b, 0, "abc"), 34);
    EXPECT_EQ(strcpy_error(d.b, 8, "abc"), 0);  // analysis only: copies nothing
    EXPECT_EQ(d.Bytes(), std::string(16, kGuard));
    // The calls before this one wrote nothing, so the cleared first byte comes from here.
    EXPECT_EQ(strcpy_error(d.b, 3, "abc"), 162);
    EXPECT_EQ(d.Bytes(), Expect("\0", 1));
}

TEST(SecureString, StrncpyTable)
{
    struct Case {
        const char* what;
        size_t destMax;
        const char* src;
        size_t count;
        errno_t code;
        std::string after;
    };
    // The space needed is the smaller of count and source length, plus one: count 3 of "abcdef"
    // needs four bytes, count 10 needs seven and fails at size 6. A count above the limit gives
    // 162 even though the string itself would fit.
    const Case cases[] = {
        {"cut to count", 10, "abcdef", 3, 0, Expect("abc\0", 4)},
        {"count equal to length", 10, "abcdef", 6, 0, Expect("abcdef\0", 7)},
        {"count above length", 10, "abc", 8, 0, Expect("abc\0", 4)},
        {"does not fit and is not cut", 6, "abcdef", 10, 162, Expect("\0", 1)},
        {"count = size, fits", 7, "abcdef", 7, 0, Expect("abcdef\0", 7)},
        {"count 0 gives the empty string", 10, "abcdef", 0, 0, Expect("\0", 1)},
        {"count above the limit", 10, "abcdef", 0x80000000UL, 162, Expect("\0", 1)},
        {"null source", 10, nullptr, 3, 150, Expect("\0", 1)},
        {"size 0", 0, "abc", 3, 34, std::string(16, kGuard)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dest d;
        EXPECT_EQ(strncpy_s(d.b, c.destMax, c.src, c.count), c.code);
        EXPECT_EQ(d.Bytes(), c.after);
    }
    EXPECT_EQ(strncpy_s(nullptr, 10, "abc", 3), 22);

    // Overlap is refused; copying onto itself within the count succeeds.
    char buf[16] = "abcdef";
    EXPECT_EQ(strncpy_s(buf + 1, 15, buf, 4), 182);
    EXPECT_EQ(buf[1], '\0');
    char same[16] = "abcdef";
    // Truncates in place: the terminator lands on same[3], over the 'd'.
    EXPECT_EQ(strncpy_s(same, 16, same, 3), 0);
    EXPECT_STREQ(same, "abc");
}

TEST(SecureString, StrncpyErrorWalk)
{
    Dest d;
    EXPECT_EQ(strncpy_error(d.b, 3, "abcdef", 10), 162);
    EXPECT_EQ(d.Bytes(), Expect("\0", 1));
    // A fresh destination, so the byte cleared by the failing call above cannot hide a write by
    // the succeeding one.
    Dest e;
    EXPECT_EQ(strncpy_error(e.b, 10, "abcdef", 3), 0);
    EXPECT_EQ(e.Bytes(), std::string(16, kGuard));
}

TEST(SecureString, StrcatTable)
{
    struct Case {
        const char* what;
        const char* initial;
        size_t destMax;
        const char* src;
        errno_t code;
        std::string after;
    };
    // The size covers the joined string: "abc" plus "de" plus the terminator is 6, so 5 fails. In
    // the row of size 12, 1 + 13 + 1 = 15 is too long; its second '\0' is the old terminator of
    // "a".
    const Case cases[] = {
        {"fits", "abc", 6, "de", 0, Expect("abcde\0", 6)},
        {"one byte short", "abc", 5, "de", 162, Expect("\0bc\0", 4)},
        {"empty source", "abc", 4, "", 0, Expect("abc\0", 4)},
        {"long source past the short path", "a", 16, "0123456789abc", 0, Expect("a0123456789abc\0", 15)},
        {"long source too long", "a", 12, "0123456789abc", 162, Expect("\0\0", 2)},
        {"null source", "abc", 8, nullptr, 150, Expect("\0bc\0", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dest d(c.initial);
        EXPECT_EQ(strcat_s(d.b, c.destMax, c.src), c.code);
        EXPECT_EQ(d.Bytes(), c.after);
    }

    Dest d("abc");
    EXPECT_EQ(strcat_s(nullptr, 8, "x"), 22);
    EXPECT_EQ(strcat_s(d.b, 0, "x"), 34);
    EXPECT_EQ(strcat_s(d.b, 0x80000000UL, "x"), 34);
    EXPECT_EQ(d.Bytes(), Expect("abc\0", 4));
}

TEST(SecureString, StrcatWithoutTerminatorOrOntoItself)
{
    // No terminator within the size: 150.
    Dest full;
    // The bytes behind "abcd" are guards, so no terminator lies within the size of 4.
    std::memcpy(full.b, "abcd", 4);
    char src[4] = "xy";
    EXPECT_EQ(strcat_s(full.b, 4, src), 150);
    EXPECT_EQ(full.Bytes(), Expect("\0bcd", 4));

    Dest self("abc");
    // "abcabc" would fit in eight bytes, yet the code is 162: appending a string to itself
    // overwrites the terminator that ends the source.
    EXPECT_EQ(strcat_s(self.b, 8, self.b), 162);
    EXPECT_EQ(self.b[0], '\0');

    Dest selfFull;
    std::memcpy(selfFull.b, "abcd", 4);
    // The missing terminator takes precedence over the self-append, hence 150 and not 162.
    EXPECT_EQ(strcat_s(selfFull.b, 4, selfFull.b), 150);

    // A source inside the destination string overlaps the target range.
    char buf[16] = "abcdef";
    // "def" ends with the terminator at buf[6], which is also where the append would start
    // writing.
    EXPECT_EQ(strcat_s(buf, 16, buf + 3), 182);
    EXPECT_EQ(buf[0], '\0');
}

}  // namespace
