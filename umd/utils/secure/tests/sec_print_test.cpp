// The formatting engine and the bounds-checked print functions over it.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "umd/utils/secure/securec.h"

namespace {

struct Out {
    int ret;
    std::string text;
};

// Through the engine into a buffer of the given size.  No printf attribute:
// the format language has letters the compiler's checker does not know.
Out Engine(size_t size, const char* format, ...)
{
    std::string buf(size, '~');
    va_list ap;
    va_start(ap, format);
    const int ret = SecVsnprintfImpl(buf.data(), size, format, ap);
    va_end(ap);
    return {ret, std::string(buf.c_str())};
}

Out Fmt(const char* format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    const int ret = vsnprintf_s(buf, sizeof(buf), sizeof(buf) - 1, format, ap);
    va_end(ap);
    return {ret, buf};
}

// The print functions with formats the compiler's checker would refuse.
int Snprintf(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int ret = vsnprintf_s(dest, destMax, count, format, ap);
    va_end(ap);
    return ret;
}

int Truncated(char* dest, size_t destMax, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int ret = vsnprintf_truncated_s(dest, destMax, format, ap);
    va_end(ap);
    return ret;
}

void ExpectOut(const Out& got, const std::string& want)
{
    EXPECT_EQ(got.ret, static_cast<int>(want.size()));
    EXPECT_EQ(got.text, want);
}

TEST(SecurePrint, IntegerConversions)
{
    ExpectOut(Fmt("%d", INT_MIN), "-2147483648");
    ExpectOut(Fmt("%lld", LLONG_MIN), "-9223372036854775808");
    ExpectOut(Fmt("%llu", ULLONG_MAX), "18446744073709551615");
    ExpectOut(Fmt("%hhd", 255), "-1");
    ExpectOut(Fmt("%hhu", 511), "255");
    ExpectOut(Fmt("%hd", 65535), "-1");
    ExpectOut(Fmt("%hu", 65537), "1");
    ExpectOut(Fmt("%u", -1), "4294967295");
    ExpectOut(Fmt("%i|%d", 12, -7), "12|-7");
    ExpectOut(Fmt("%ld", -5L), "-5");
    ExpectOut(Fmt("%o", 8), "10");
    ExpectOut(Fmt("%x %X", 0xBEEFu, 0xBEEFu), "beef BEEF");
}

TEST(SecurePrint, FlagsWidthPrecision)
{
    const struct {
        const char* format;
        int value;
        const char* want;
    } cases[] = {
        {"%05d", -42, "-0042"},
        {"%-5d|", 42, "42   |"},
        {"%+d", 0, "+0"},
        {"% d", 5, " 5"},
        {"%+ d", 5, "+5"},
        {"% +d", -5, "-5"},
        {"%.0d", 0, ""},
        {"%.3d", 7, "007"},
        {"%08.3d", 7, "     007"},  // a precision drops zero padding
        {"%#o", 0, "0"},
        {"%#o", 8, "010"},
        {"%#.3o", 8, "010"},
        {"%#x", 0, "0"},
        {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},
        {"%#06x", 255, "0x00ff"},
        {"%5d", 7, "    7"},
        {"%5-3d|", 7, "7  |"},  // the width restarts after a flag
        {"%-05d|", 7, "7    |"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ExpectOut(Fmt(c.format, c.value), c.want);
    }
}

TEST(SecurePrint, WidthAndPrecisionFromArguments)
{
    ExpectOut(Fmt("%*d|", -5, 7), "7    |");
    ExpectOut(Fmt("%*d|", 4, 7), "   7|");
    ExpectOut(Fmt("%.*d|", -1, 7), "7|");
    ExpectOut(Fmt("%.*d|", 3, 7), "007|");
    ExpectOut(Fmt("%*.*s|", 6, 2, "abcdef"), "    ab|");
    ExpectOut(Fmt("%*5d|", 3, 7), "  7|");  // digits after a star change nothing
    EXPECT_EQ(Fmt("%*d", 214748361, 1).ret, -1);
    EXPECT_EQ(Fmt("%.*d", 214748361, 1).ret, -1);
    EXPECT_EQ(Fmt("%*d", INT_MIN, 1).ret, -1);
    EXPECT_EQ(Fmt("%214748370d", 1).ret, -1);
    EXPECT_EQ(Fmt("%.214748370d", 1).ret, -1);
}

TEST(SecurePrint, PrecisionIsCappedAt512Digits)
{
    const Out out = Fmt("%.600d", 1);
    ASSERT_EQ(out.ret, 512);
    EXPECT_EQ(out.text, std::string(511, '0') + "1");
    const Out octal = Fmt("%#.600o", 1);
    EXPECT_EQ(octal.ret, 512);
}

TEST(SecurePrint, PointersStringsCharacters)
{
    ExpectOut(Fmt("%p", nullptr), "(nil)");
    ExpectOut(Fmt("%10p", nullptr), "     (nil)");
    ExpectOut(Fmt("%p", reinterpret_cast<void*>(4096)), "0x1000");
    ExpectOut(Fmt("%p", reinterpret_cast<void*>(0xFFFFFFFF12345678ULL)), "0xffffffff12345678");
    ExpectOut(Fmt("%s", static_cast<const char*>(nullptr)), "(null)");
    ExpectOut(Fmt("%.3s", "abcdef"), "abc");
    ExpectOut(Fmt("%05s", "ab"), "   ab");
    ExpectOut(Fmt("%-4s|", "ab"), "ab  |");
    ExpectOut(Fmt("%c%c", 'o', 'k'), "ok");
    ExpectOut(Fmt("%3c|", 'x'), "  x|");
    ExpectOut(Fmt("%ls", L"wide"), "wide");
    ExpectOut(Fmt("%S", L"wide"), "wide");
    ExpectOut(Fmt("%hS", "narrow"), "narrow");
    ExpectOut(Fmt("%.2ls", L"wide"), "wi");
    ExpectOut(Fmt("%ls", static_cast<const wchar_t*>(nullptr)), "(null)");
    ExpectOut(Fmt("%lc%C", L'a', L'b'), "ab");
    ExpectOut(Fmt("%s", "a long text that is copied in one run"),
              "a long text that is copied in one run");
}

TEST(SecurePrint, SizeLetters)
{
    const long long big = 0x123456789LL;
    ExpectOut(Fmt("%I64d", big), "4886718345");
    ExpectOut(Fmt("%Ix", big), "123456789");
    ExpectOut(Fmt("%I32d|%d", -1, 5), "-1|5");
    ExpectOut(Fmt("%Iq"), "Iq");
    ExpectOut(Fmt("%zd %jd %td %lld", big, big, big, big), "4886718345 4886718345 4886718345 4886718345");
    ExpectOut(Fmt("%Zu", static_cast<size_t>(big)), "4886718345");
    ExpectOut(Fmt("%qd", big), "4886718345");
    ExpectOut(Fmt("%Nd", 3), "3");
    // Plain d takes an int: only the low 32 bits of what is passed count.
    ExpectOut(Fmt("%d %d", 1, 2), "1 2");
}

TEST(SecurePrint, FloatingPoint)
{
    ExpectOut(Fmt("%f", 1.5), "1.500000");
    ExpectOut(Fmt("%10.2f", 3.14159), "      3.14");
    ExpectOut(Fmt("%-8.1f|", 2.25), "2.2     |");
    ExpectOut(Fmt("%e", 12345.0), "1.234500e+04");
    ExpectOut(Fmt("%G", 0.0001), "0.0001");
    ExpectOut(Fmt("%*.*f|", -7, 1, 1.0), "1.0    |");
    ExpectOut(Fmt("%Lf", 2.5L), "2.500000");
    ExpectOut(Fmt("%lf %d", 0.5, 9), "0.500000 9");
    // Size letters of this format language do not reach the C library, which
    // would read `ll` as a long double and `I` as a flag.
    ExpectOut(Fmt("%llf|%d", 2.5, 7), "2.500000|7");
    ExpectOut(Fmt("%I64f|%hf|%zf", 1.5, 0.25, 3.0), "1.500000|0.250000|3.000000");
    ExpectOut(Fmt("%qf", 4.5L), "4.500000");
    EXPECT_EQ(Fmt("%f", DBL_MAX).text.substr(0, 4), "1797");
    // A precision beyond the record's buffer is served from the heap, and a
    // conversion text longer than the inline space as well.
    const Out wide = Fmt("%.1000f", 1.0);
    EXPECT_EQ(wide.ret, 1002);
    ExpectOut(Fmt("%+0000000000000020.3f", 1.0), "+000000000000001.000");
}

// A float conversion that cannot set up its buffer fails the whole call
// rather than going on with its argument still in the list.
TEST(SecurePrint, FloatBufferRefusalFailsTheCall)
{
    char buf[64];
    std::memset(buf, '~', sizeof(buf));
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "x%.214748012f %d", 1.0, 42), -1);
    EXPECT_EQ(buf[0], '\0');
    const Out longDouble = Engine(64, "a%.214743389Lf%d", 1.0L, 42);
    EXPECT_EQ(longDouble.ret, -1);
    EXPECT_EQ(longDouble.text, "");
}

TEST(SecurePrint, FormatErrors)
{
    const char* bad[] = {"%n", "%a", "%y", "abc%", "%5", "%-", "%.", "%l", "%**d", "%..2d", "%+.-d",
                         "%\x80"};
    for (const char* f : bad) {
        SCOPED_TRACE(f);
        const Out out = Engine(32, f, 1);
        EXPECT_EQ(out.ret, -1);
        EXPECT_EQ(out.text, "");
    }
    ExpectOut(Fmt("100%%"), "100%");
    ExpectOut(Fmt("%d%%%d", 1, 2), "1%2");
}

TEST(SecurePrint, EngineBufferEnd)
{
    ExpectOut(Engine(1, ""), "");
    const Out one = Engine(1, "a");
    EXPECT_EQ(one.ret, -2);
    EXPECT_EQ(one.text, "");
    // Exactly one character shorter than the buffer fits, one more is cut.
    ExpectOut(Engine(6, "%s", "abcde"), "abcde");
    const Out cut = Engine(6, "%s", "abcdef");
    EXPECT_EQ(cut.ret, -2);
    EXPECT_EQ(cut.text, "abcde");
    const Out padCut = Engine(4, "%10d", 1);
    EXPECT_EQ(padCut.ret, -2);
    EXPECT_EQ(padCut.text, "   ");
    const Out floatCut = Engine(4, "%f", 1.5);
    EXPECT_EQ(floatCut.ret, -2);
    EXPECT_EQ(floatCut.text, "1.5");
}

TEST(SecurePrint, WideCharacterOutsideTheLocale)
{
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    const Out out = Engine(16, "ab%lc", static_cast<wint_t>(0x263A));
    EXPECT_EQ(out.ret, -1);
    EXPECT_EQ(out.text, "");
}

TEST(SecurePrint, PrintFunctionsOnLongOutput)
{
    const std::string text(150, 'q');
    char buf[100];

    std::memset(buf, '~', sizeof(buf));
    EXPECT_EQ(snprintf_s(buf, 100, 99, "%s", text.c_str()), -1);
    EXPECT_EQ(std::string(buf), std::string(99, 'q'));

    std::memset(buf, '~', sizeof(buf));
    EXPECT_EQ(sprintf_s(buf, 100, "%s", text.c_str()), -1);
    EXPECT_EQ(buf[0], '\0');

    std::memset(buf, '~', sizeof(buf));
    EXPECT_EQ(snprintf_truncated_s(buf, 100, "%s", text.c_str()), 99);
    EXPECT_EQ(std::string(buf), std::string(99, 'q'));

    // A count at least the size behaves as sprintf_s.
    std::memset(buf, '~', sizeof(buf));
    EXPECT_EQ(snprintf_s(buf, 100, 100, "%s", text.c_str()), -1);
    EXPECT_EQ(buf[0], '\0');

    // A count below the size cuts to count characters.
    std::memset(buf, '~', sizeof(buf));
    EXPECT_EQ(snprintf_s(buf, 100, 5, "%s", "abcdefgh"), -1);
    EXPECT_EQ(std::string(buf), "abcde");
    EXPECT_EQ(snprintf_s(buf, 100, 5, "%s", "abcde"), 5);
    EXPECT_EQ(std::string(buf), "abcde");

    // Output one shorter than the destination fits; one more is cut.
    EXPECT_EQ(sprintf_s(buf, 100, "%s", std::string(99, 'z').c_str()), 99);
    EXPECT_EQ(snprintf_truncated_s(buf, 100, "%s", std::string(98, 'z').c_str()), 98);
}

TEST(SecurePrint, PrintFunctionsRefuseBadArguments)
{
    char buf[16];
    const char* const nullFormat = nullptr;
    auto reset = [&] { std::memset(buf, '~', sizeof(buf)); };

    reset();
    EXPECT_EQ(snprintf_s(buf, 16, 0x7FFFFFFF, "%d", 1), -1);
    EXPECT_EQ(buf[0], '\0');
    reset();
    EXPECT_EQ(snprintf_s(buf, 16, 0x7FFFFFFE, "%d", 1), 1);  // the largest count accepted
    EXPECT_STREQ(buf, "1");

    reset();
    EXPECT_EQ(sprintf_s(buf, 16, nullFormat), -1);
    EXPECT_EQ(buf[0], '\0');
    reset();
    EXPECT_EQ(snprintf_s(buf, 16, 15, nullFormat), -1);
    EXPECT_EQ(buf[0], '\0');
    reset();
    EXPECT_EQ(snprintf_truncated_s(buf, 16, nullFormat), -1);
    EXPECT_EQ(buf[0], '\0');

    // A destination that is not usable is left alone.
    reset();
    EXPECT_EQ(sprintf_s(buf, 0, "x"), -1);
    EXPECT_EQ(snprintf_s(buf, 0x80000000UL, 3, "x"), -1);
    EXPECT_EQ(snprintf_truncated_s(buf, 0, "x"), -1);
    EXPECT_EQ(buf[0], '~');
    EXPECT_EQ(sprintf_s(nullptr, 16, "x"), -1);

    // A malformed format empties the destination in every form.
    reset();
    EXPECT_EQ(Snprintf(buf, 16, 3, "ab%n", nullptr), -1);
    EXPECT_EQ(buf[0], '\0');
    reset();
    EXPECT_EQ(Truncated(buf, 16, "ab%y"), -1);
    EXPECT_EQ(buf[0], '\0');
}

}  // namespace
