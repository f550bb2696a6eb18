// Result codes and destination contents of the exported memory functions.
#include <gtest/gtest.h>

#include <cstring>

#include "umd/utils/secure/securec.h"
#include "umd/utils/secure/tests/sec_mem_cases.h"

namespace {

using namespace SecMemCases;

// A copy function with the name shown on failure; trusted is handed to CheckCopyTable as
// trustedSize.
struct CopyImpl {
    const char* name;
    CopyFn fn;
    bool trusted;
};
// Only the Tc form accepts a size above the limit, so it alone has true here.
const CopyImpl kCopies[] = {
    {"memcpy_s", memcpy_s, false},
    {"memcpy_sOptAsm", memcpy_sOptAsm, false},
    {"memcpy_sOptTc", memcpy_sOptTc, true},
};

struct FillImpl {
    const char* name;
    FillFn fn;
    bool trusted;
};
const FillImpl kFills[] = {
    {"memset_s", memset_s, false},
    {"memset_sOptAsm", memset_sOptAsm, false},
    {"memset_sOptTc", memset_sOptTc, true},
};

TEST(SecureMem, CopyResultTable)
{
    // All three functions must pass the same table; the trace names the one that failed.
    for (const CopyImpl& impl : kCopies) {
        SCOPED_TRACE(impl.name);
        CheckCopyTable(impl.fn, impl.trusted);
    }
}

TEST(SecureMem, CopyTouchingAndOverlappingRanges)
{
    for (const CopyImpl& impl : kCopies) {
        SCOPED_TRACE(impl.name);
        CheckCopyRanges(impl.fn);
    }
}

TEST(SecureMem, TrustedCopyAcceptsSizeAboveLimitOnlyWhenOtherwiseValid)
{
    unsigned char dest[16] = {};
    const unsigned char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The destination starts as zeros and the source with 1, so a zero in dest[0] proves that the
    // refused call copied nothing.
    EXPECT_EQ(memcpy_s(dest, 0x80000000UL, src, 10), 34);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(memcpy_sOptTc(dest, 0x80000000UL, src, 10), 0);
    EXPECT_EQ(0, std::memcmp(dest, src, 10));
    // A test failing for another reason still sees the size and answers 34.
    std::memset(dest, kGuard, sizeof(dest));
    // With a size within the limit, a null source would give 150 and a cleared destination.
    EXPECT_EQ(memcpy_sOptTc(dest, 0x80000000UL, nullptr, 10), 34);
    EXPECT_EQ(dest[0], kGuard);
}

// The inline small copies (up to 64 bytes) and the library copy beyond.
TEST(SecureMem, CopiesMatchMemcpyAtEveryAlignment)
{
    for (const CopyImpl& impl : kCopies) {
        SCOPED_TRACE(impl.name);
        CheckCopyMatchesMemcpy(impl.fn, 80);
    }
}

TEST(SecureMem, MoveResultTable)
{
    // The move has a single exported form, so there is no table to loop over.
    CheckMoveTable(memmove_s);
}

TEST(SecureMem, FillResultTable)
{
    for (const FillImpl& impl : kFills) {
        SCOPED_TRACE(impl.name);
        CheckFillTable(impl.fn, impl.trusted);
    }
}

TEST(SecureMem, FillsMatchMemsetWithLowByte)
{
    for (const FillImpl& impl : kFills) {
        SCOPED_TRACE(impl.name);
        // Needs no trusted flag, because the sizes passed here are at most 64.
        CheckFillMatchesMemset(impl.fn);
    }
}

}  // namespace
