// The systrace flag and queries follow their switches, which are off by
// default, and the trace markers write nothing.
#include <gtest/gtest.h>

#include "umd/utils/config/systrace.h"

namespace {

TEST(Systrace, SystraceIsOffAndMarkersAreSilent)
{
    EXPECT_FALSE(GpuGetSystraceEnable());
    Utils::SystraceFlagInit();
    EXPECT_FALSE(Utils::SystraceFlagIsSet());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Utils::TraceBegin("frame");
    Utils::TraceBeginFormat("frame %d of %s", 3, "queue");
    Utils::TraceEnd();
    {
        Utils::BlockScopeTrace scope("scope");
        Utils::BlockScopeTraceFormat formatted("scope %u", 7U);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
