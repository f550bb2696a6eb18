// Debug checks: passing checks do nothing; a failed check echoes its line at
// level DEBUG and dies through the standard assertion failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/dbg/src/dbg_check.h"

namespace {

// The log is opened once for the suite, so a failing check goes through the buffered path of the
// logging as well as the echo.
class DbgCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // In this style the child of an EXPECT_DEATH starts the test binary afresh and runs up to
        // that statement, so this set-up, DbgLogInit included, runs in the child too.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        DbgLogInit();
    }
    // DbgLogUnInit flushes and closes the log and removes the file if it is empty. A child that
    // dies in a check does not get here.
    static void TearDownTestSuite() { DbgLogUnInit(); }
};

// Puts a backslash before each regular-expression metacharacter so that expected text matches
// literally: (2) becomes \(2\), and the star in const char* is no longer a repeat.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (std::string("()[]{}*+?.^$|\\").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Runs the check with the terminal echo sent to stderr, where the death
// test reads it next to the assertion message.
void EchoToStderrThen(const std::function<void()>& check)
{
    // Text still in the stdio buffer must go to the old target before descriptor 1 is replaced.
    // The parent keeps its standard output, as EXPECT_DEATH runs this in the child.
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    check();
}

TEST_F(DbgCheckTest, PassingChecksHaveNoEffect)
{
    // These checks run in the test process itself, so one that failed would abort the whole
    // program; the capture shows that passing checks also print nothing.
    testing::internal::CaptureStderr();
    DbgpCheckLeqU(5, 5, "f.cpp", "fn");
    DbgpCheckEqU(7, 7, "f.cpp", "fn");
    DbgpCheckEqS(static_cast<unsigned long long>(-3LL), static_cast<unsigned long long>(-3LL), "f.cpp", "fn");
    DbgpCheckLeqS(-1, 0, "f.cpp", "fn");
    DbgpCheckLeqF(1.0, 1.0, "f.cpp", "fn");
    // This call and the next try the two ends of [3,9], which both belong to the range.
    DbgpCheckRangeU(3, 3, 9, "f.cpp", "fn");
    DbgpCheckRangeU(9, 3, 9, "f.cpp", "fn");
    DbgpCheckRangeS(-3, -3, 3, "f.cpp", "fn");
    DbgpCheckRangeF(0.5, 0.0, 1.0, "f.cpp", "fn");
    // Ordered comparisons: a NaN in any operand passes.
    DbgpCheckRangeF(NAN, 0.0, 1.0, "f.cpp", "fn");
    // NaN bounds also get past the inverted-range test, since NaN > NaN is false.
    DbgpCheckRangeF(0.5, NAN, NAN, "f.cpp", "fn");
    DbgpCheckLeqF(NAN, 1.0, "f.cpp", "fn");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DbgCheckTest, FailedChecksLogAndAbort)
{
    // The message and signature are plain text here; the loop escapes them when it builds the
    // pattern.
    struct Case {
        const char* name;
        std::function<void()> check;
        std::string message;
        std::string signature;
    };
    // The types are spelled as in the literals of the check source, long long unsigned int, and
    // not as in the declarations.
    const std::string leqU =
        "void DbgpCheckLeqU(long long unsigned int, long long unsigned int, const char*, const char*)";
    const std::string rangeU = "void DbgpCheckRangeU(long long unsigned int, long long unsigned int, "
                               "long long unsigned int, const char*, const char*)";
    const std::string rangeS =
        "void DbgpCheckRangeS(long long int, long long int, long long int, const char*, const char*)";
    const std::string rangeF = "void DbgpCheckRangeF(double, double, double, const char*, const char*)";
    // The %f format prints six decimals, hence 1.500000 for 1.5. The NaN in the inverted RangeF
    // case proves that the bounds are tested first: with valid bounds that value would pass.
    const Case cases[] = {
        {"LeqU", [] { DbgpCheckLeqU(6, 5, "caller.cpp", "CallerFn"); }, "6 exceed the maximum 5", leqU},
        // The same bit patterns that pass the signed check fail the unsigned one.
        {"LeqU of -1", [] { DbgpCheckLeqU(static_cast<unsigned long long>(-1LL), 0, "caller.cpp", "CallerFn"); },
         "18446744073709551615 exceed the maximum 0", leqU},
        {"EqU", [] { DbgpCheckEqU(1, 2, "caller.cpp", "CallerFn"); }, "1 is not equal to expected value 2",
         "void DbgpCheckEqU(long long unsigned int, long long unsigned int, const char*, const char*)"},
        {"EqS", [] { DbgpCheckEqS(3, 4, "caller.cpp", "CallerFn"); }, "3 is not equal to expected value 4",
         "void DbgpCheckEqS(long long unsigned int, long long unsigned int, const char*, const char*)"},
        {"LeqS", [] { DbgpCheckLeqS(1, -1, "caller.cpp", "CallerFn"); }, "1 exceed the maximum -1",
         "void DbgpCheckLeqS(long long int, long long int, const char*, const char*)"},
        {"LeqF", [] { DbgpCheckLeqF(1.5, 1.0, "caller.cpp", "CallerFn"); }, "1.500000 exceed the maximum 1.000000",
         "void DbgpCheckLeqF(double, double, const char*, const char*)"},
        // An inverted range fails whatever the value.
        {"RangeU inverted", [] { DbgpCheckRangeU(7, 9, 3, "caller.cpp", "CallerFn"); },
         "[9,3] is not a valid range", rangeU},
        {"RangeU above", [] { DbgpCheckRangeU(10, 3, 9, "caller.cpp", "CallerFn"); },
         "(10) is out of the range [3,9]", rangeU},
        {"RangeU below", [] { DbgpCheckRangeU(2, 3, 9, "caller.cpp", "CallerFn"); },
         "(2) is out of the range [3,9]", rangeU},
        {"RangeS inverted", [] { DbgpCheckRangeS(0, 3, -3, "caller.cpp", "CallerFn"); },
         "[3,-3] is not a valid range", rangeS},
        {"RangeS below", [] { DbgpCheckRangeS(-5, -3, 3, "caller.cpp", "CallerFn"); },
         "(-5) is out of the range [-3,3]", rangeS},
        {"RangeF inverted", [] { DbgpCheckRangeF(NAN, 1.0, 0.0, "caller.cpp", "CallerFn"); },
         "[1.000000,0.000000] is not a valid range", rangeF},
        {"RangeF above", [] { DbgpCheckRangeF(2.0, 0.0, 1.0, "caller.cpp", "CallerFn"); },
         "(2.000000) is out of the range [0.000000,1.000000]", rangeF},
    };
    for (const auto& c : cases) {
        // All cases share one EXPECT_DEATH, so the name is what tells them apart in a failure
        // report.
        SCOPED_TRACE(c.name);
        // The echo names the level and the caller's place, then the message;
        // the assertion names this system's check source and the signature.
        const std::string pattern = "DEBUG.*caller\\.cpp.*CallerFn.*" + Escape(c.message) +
                                    ".*umd/utils/dbg/src/dbg_check_private:[0-9]+: " + Escape(c.signature) +
                                    ": Assertion `false' failed";
        // The pattern also fixes the order, echo before assertion. The digits after the source
        // name are left open, so code can move within that source without breaking the match.
        EXPECT_DEATH(EchoToStderrThen(c.check), pattern);
    }
}

}  // namespace
