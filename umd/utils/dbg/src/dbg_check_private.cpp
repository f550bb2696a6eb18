// Debug checks.
#include <stdarg.h>
#include <stdio.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/dbg/src/dbg_check.h"
#include "umd/utils/secure/securec.h"

// The C library's assertion failure.  <assert.h> declares it only while
// NDEBUG is unset, but a failed check aborts in every build.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));

namespace {

// The assertion names this file, whatever the build calls it.
constexpr const char* kCheckSource = "umd/utils/dbg/src/dbg_check_private";

// The failure line is deliberately not guarded by LogTypeIsEnabled: a
// failing check always reaches the terminal and the log buffer.  The echo
// (on standard error) is flushed before the abort.
#define DBGP_FAIL(signature, ...)                                                   \
    do {                                                                            \
        OutputToBuffer(LOG_LEVEL_DEBUG, "", file, function, __VA_ARGS__);           \
        (void)fflush(stderr);                                                       \
        __assert_fail("false", kCheckSource, __LINE__, signature);                  \
    } while (0)

}  // namespace

extern "C" {

// Equality passes; only a strictly larger value fails. A negative argument wraps to unsigned
// 64-bit first, so -1 against a maximum of 0 is checked as 18446744073709551615 and fails.
void DbgpCheckLeqU(unsigned long long value, unsigned long long maximum, const char* file, const char* function)
{
    if (value > maximum) {
        // DBGP_FAIL picks up the parameters file and function by name, so they must keep these
        // names. The signature is a hand-written literal that the tests match character for
        // character.
        DBGP_FAIL("void DbgpCheckLeqU(long long unsigned int, long long unsigned int, const char*, const char*)",
                  "%llu exceed the maximum %llu", value, maximum);
    }
}

// Compares all 64 bits after conversion: an int of -1 widens to 18446744073709551615 and so
// differs from an unsigned int of 4294967295.
void DbgpCheckEqU(unsigned long long value, unsigned long long expected, const char* file, const char* function)
{
    if (value != expected) {
        DBGP_FAIL("void DbgpCheckEqU(long long unsigned int, long long unsigned int, const char*, const char*)",
                  "%llu is not equal to expected value %llu", value, expected);
    }
}

// Equality needs no signed comparison, because the conversion to unsigned gives each signed 64-bit
// value its own bit pattern.
void DbgpCheckEqS(unsigned long long value, unsigned long long expected, const char* file, const char* function)
{
    if (value != expected) {
        DBGP_FAIL("void DbgpCheckEqS(long long unsigned int, long long unsigned int, const char*, const char*)",
                  "%llu is not equal to expected value %llu", value, expected);
    }
}

// The signed order makes negative limits work: -1 against 0 passes, 1 against -1 fails.
void DbgpCheckLeqS(long long value, long long maximum, const char* file, const char* function)
{
    if (value > maximum) {
        DBGP_FAIL("void DbgpCheckLeqS(long long int, long long int, const char*, const char*)",
                  "%lld exceed the maximum %lld", value, maximum);
    }
}

// No tolerance is applied, and a float argument is widened first: 0.1f lies slightly above the
// double 0.1, so that pair fails although both print as 0.100000. A NaN on either side passes.
void DbgpCheckLeqF(double value, double maximum, const char* file, const char* function)
{
    if (value > maximum) {
        DBGP_FAIL("void DbgpCheckLeqF(double, double, const char*, const char*)", "%f exceed the maximum %f", value,
                  maximum);
    }
}

void DbgpCheckRangeU(unsigned long long value, unsigned long long minimum, unsigned long long maximum,
                     const char* file, const char* function)
{
    constexpr const char* signature = "void DbgpCheckRangeU(long long unsigned int, long long unsigned int, "
                                      "long long unsigned int, const char*, const char*)";
    // The bounds are tested before the value, so [9,3] is reported as an invalid range even for 7.
    // DBGP_FAIL does not return, so the next test can rely on minimum <= maximum.
    if (minimum > maximum) {
        DBGP_FAIL(signature, "[%llu,%llu] is not a valid range", minimum, maximum);
    }
    // Both ends belong to the range: with [3,9], 3 and 9 pass while 2 and 10 fail.
    if (value < minimum || value > maximum) {
        DBGP_FAIL(signature, "(%llu) is out of the range [%llu,%llu]", value, minimum, maximum);
    }
}

void DbgpCheckRangeS(long long value, long long minimum, long long maximum, const char* file, const char* function)
{
    constexpr const char* signature =
        "void DbgpCheckRangeS(long long int, long long int, long long int, const char*, const char*)";
    if (minimum > maximum) {
        DBGP_FAIL(signature, "[%lld,%lld] is not a valid range", minimum, maximum);
    }
    if (value < minimum || value > maximum) {
        DBGP_FAIL(signature, "(%lld) is out of the range [%lld,%lld]", value, minimum, maximum);
    }
}

// Ordered comparisons: a NaN anywhere makes them false and the check pass.
void DbgpCheckRangeF(double value, double minimum, double maximum, const char* file, const char* function)
{
    constexpr const char* signature = "void DbgpCheckRangeF(double, double, double, const char*, const char*)";
    // The value plays no part here, so a NaN value with bounds 1.0 and 0.0 still fails.
    if (minimum > maximum) {
        DBGP_FAIL(signature, "[%f,%f] is not a valid range", minimum, maximum);
    }
    // Each comparison stands alone, so a NaN bound switches off just its own side: with minimum
    // NaN and maximum 1.0, a value of 2.0 still fails.
    if (value < minimum || value > maximum) {
        DBGP_FAIL(signature, "(%f) is out of the range [%f,%f]", value, minimum, maximum);
    }
}

}  // extern "C"
