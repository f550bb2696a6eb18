// The forms of memcpy_s, memmove_s and memset_s that optimised call sites
// inline give the same results as the exported functions.  This file is
// built with optimisation so that the call-site forms are the ones tested.
#include <gtest/gtest.h>

#include "umd/utils/secure/securec.h"
#include "umd/utils/secure/tests/sec_mem_cases.h"

#ifndef SECUREC_INLINE_FAST_PATH
#error "this test must be built with optimisation to reach the call-site forms"
#endif

namespace {

using namespace SecMemCases;

errno_t InlineCopy(void* d, size_t m, const void* s, size_t c)
{
    return memcpy_s(d, m, s, c);
}
errno_t InlineMove(void* d, size_t m, const void* s, size_t c)
{
    return memmove_s(d, m, s, c);
}
errno_t InlineFill(void* d, size_t m, int v, size_t c)
{
    return memset_s(d, m, v, c);
}

TEST(SecureMemInline, SameResultsAsTheExportedFunctions)
{
    {
        SCOPED_TRACE("memcpy_s");
        CheckCopyTable(InlineCopy, false);
        CheckCopyRanges(InlineCopy);
        CheckCopyMatchesMemcpy(InlineCopy, 80);
    }
    {
        SCOPED_TRACE("memmove_s");
        CheckMoveTable(InlineMove);
    }
    {
        SCOPED_TRACE("memset_s");
        CheckFillTable(InlineFill, false);
        CheckFillMatchesMemset(InlineFill);
    }
}

}  // namespace
