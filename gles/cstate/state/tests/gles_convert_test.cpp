// The value converters: the edge list of the conversion rules as one table
// of (source type, value, destination type, expected bytes), the fixed to
// float computation, rounding independent of the FPU mode, and counts.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gles/cstate/state/gles_convert.h"

namespace {

// The type codes run 0 float, 1 int, 2 normalized int, 3 unsigned, 4 normalized unsigned, 5
// boolean, 6 fixed, 7 int64, 8 normalized int64, 9 uint64 and 10 normalized uint64. They also
// index kWidth.
struct ConvertCase {
    const char* what;
    uint32_t from;
    // The converter is given the address of this field, so a narrower source type reads its low
    // bytes. That works on a little-endian host.
    uint64_t bits;  // the source value's bytes (little end first)
    uint32_t to;
    // Zero-extended: for a destination narrower than eight bytes the upper part has to be 0 to
    // match what the test reads back.
    uint64_t expected;  // the destination value's bytes
};

// Gives the bits of the float and not its value: 2.5f becomes 0x40200000. Copying with memcpy
// avoids reading a float through an integer pointer.
uint64_t F(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Goes through uint32_t so that a negative value isn't sign-extended into the upper half: -2 gives
// 0xFFFFFFFE. Cases with a 64-bit destination cast to uint64_t themselves.
uint64_t I(int32_t v)
{
    return static_cast<uint32_t>(v);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Plain conversions round and normalized ones cut: 2.5 becomes 2 and 3.5 becomes 4, but 0.5 as a
// normalized int is 0.5 * 2147483647 = 1073741823.5 and yields 1073741823. NaN depends on the
// destination: the lowest value for int and int64, 0 for unsigned, fixed and normalized int, and
// true for boolean.
const ConvertCase kConvertCases[] = {
    // Rule F, ties to even, saturation and NaN.
    {"2.5 to int", 0, F(2.5f), 1, I(2)},
    {"3.5 to int", 0, F(3.5f), 1, I(4)},
    {"-2.5 to int", 0, F(-2.5f), 1, I(-2)},
    {"-3.5 to int", 0, F(-3.5f), 1, I(-4)},
    {"0.49999997 to int", 0, F(0.49999997f), 1, I(0)},
    {"1e10 to int", 0, F(1e10f), 1, I(2147483647)},
    {"2^31 to int", 0, F(2147483648.0f), 1, I(2147483647)},
    {"-1e10 to int", 0, F(-1e10f), 1, I(INT32_MIN)},
    {"NaN to int", 0, F(kNaN), 1, I(INT32_MIN)},
    {"-1.0 to unsigned", 0, F(-1.0f), 3, 0},
    {"4294967296.0 to unsigned", 0, F(4294967296.0f), 3, 0xFFFFFFFFu},
    {"5e9 to unsigned", 0, F(5e9f), 3, 0xFFFFFFFFu},
    {"NaN to unsigned", 0, F(kNaN), 3, 0},
    {"-2.5 to int64", 0, F(-2.5f), 7, static_cast<uint64_t>(-2ll)},
    {"1e30 to int64", 0, F(1e30f), 7, 0x7FFFFFFFFFFFFFFFull},
    {"NaN to int64", 0, F(kNaN), 7, 0x8000000000000000ull},
    {"1e30 to uint64", 0, F(1e30f), 9, 0xFFFFFFFFFFFFFFFFull},
    {"-0.5 to uint64", 0, F(-0.5f), 9, 0},
    // Rule N.
    {"0.5 to norm int", 0, F(0.5f), 2, I(1073741823)},
    {"-1.0 to norm int", 0, F(-1.0f), 2, I(-2147483647)},
    {"-2.0 to norm int", 0, F(-2.0f), 2, I(-2147483647)},
    {"1.0 to norm int", 0, F(1.0f), 2, I(2147483647)},
    {"NaN to norm int", 0, F(kNaN), 2, 0},
    {"1.0 to norm unsigned", 0, F(1.0f), 4, 0xFFFFFFFFu},
    {"-0.5 to norm unsigned", 0, F(-0.5f), 4, 0},
    {"1.0 to norm int64", 0, F(1.0f), 8, 2147483647},
    {"-1.0 to norm int64", 0, F(-1.0f), 8, static_cast<uint64_t>(-2147483647ll)},
    {"1.0 to norm uint64", 0, F(1.0f), 10, 4294967295ull},
    // Rule X.
    {"1.5 to fixed", 0, F(1.5f), 6, 0x18000},
    {"40000.0 to fixed", 0, F(40000.0f), 6, 0x7FFFFFFF},
    {"-40000.0 to fixed", 0, F(-40000.0f), 6, 0x80000000u},
    {"NaN to fixed", 0, F(kNaN), 6, 0},
    {"-1.25 to fixed", 0, F(-1.25f), 6, I(-0x14000)},
    // Booleans from float: NaN is true.
    {"NaN to boolean", 0, F(kNaN), 5, 1},
    {"-0.0 to boolean", 0, F(-0.0f), 5, 0},
    // Rule Q and fixed through float.
    {"fixed 1.5 to float", 6, 0x18000, 0, F(1.5f)},
    {"fixed max to float", 6, 0x7FFFFFFF, 0, F(32767.998046875f)},
    {"fixed min to float", 6, 0x80000000u, 0, F(-32768.0f)},
    {"fixed 1.5 to int", 6, 0x18000, 1, I(2)},
    {"fixed 0.5 to int", 6, 0x8000, 1, I(0)},
    {"fixed 1.0 to norm int", 6, 0x10000, 2, I(2147483647)},
    {"fixed to boolean", 6, 0x1, 5, 1},
    // Booleans.
    {"boolean to float", 5, 1, 0, F(1.0f)},
    {"boolean to fixed", 5, 1, 6, 0x10000},
    {"boolean to norm int", 5, 1, 2, 1},
    {"boolean 7 to int64", 5, 7, 7, 1},
    // Integers to float, fixed and each other.
    {"int 3 to fixed", 1, 3, 6, 0x30000},
    {"int 32768 to fixed", 1, 32768, 6, 0x7FFFFFFF},
    {"norm int max to fixed", 2, 2147483647, 6, 0x10000},
    {"norm int max to float", 2, 2147483647, 0, F(1.0f)},
    {"norm unsigned max to float", 4, 0xFFFFFFFFu, 0, F(1.0f)},
    {"int -1 to unsigned (copy)", 1, I(-1), 3, 0xFFFFFFFFu},
    {"unsigned max to int64", 3, 0xFFFFFFFFu, 7, 4294967295ull},
    {"int -1 to int64", 1, I(-1), 7, 0xFFFFFFFFFFFFFFFFull},
    {"norm int -1 to uint64 (sign-extends)", 2, I(-1), 9, 0xFFFFFFFFFFFFFFFFull},
    {"int 0 to boolean", 1, 0, 5, 0},
    {"unsigned to boolean", 3, 0x100, 5, 1},
    // 64-bit sources.
    // A 64-bit value too large for the destination reads as the nearest one
    // the destination holds.
    {"int64 -1 to unsigned", 7, 0xFFFFFFFFFFFFFFFFull, 3, 0},
    {"int64 0x100000005 to unsigned", 7, 0x100000005ull, 3, 0xFFFFFFFFu},
    {"int64 5 to int", 7, 5, 1, 5},
    {"int64 -5 to int", 7, static_cast<uint64_t>(-5ll), 1, I(-5)},
    {"int64 min to int", 7, 0x8000000000000000ull, 1, 0x80000000u},
    {"uint64 0x7FFFFFFF to int", 9, 0x7FFFFFFFull, 1, 0x7FFFFFFFu},
    {"uint64 0xFFFFFFFE to int", 9, 0xFFFFFFFEull, 1, 0x7FFFFFFFu},
    {"uint64 max to int", 9, 0xFFFFFFFFFFFFFFFFull, 1, 0x7FFFFFFFu},
    {"uint64 max to unsigned", 9, 0xFFFFFFFFFFFFFFFFull, 3, 0xFFFFFFFFu},
    {"uint64 max to int64", 9, 0xFFFFFFFFFFFFFFFFull, 7, 0x7FFFFFFFFFFFFFFFull},
    {"int64 -1 to uint64", 7, 0xFFFFFFFFFFFFFFFFull, 9, 0},
    {"norm int64 -1.0 to norm int", 8, static_cast<uint64_t>(-2147483647ll), 2, I(-2147483647)},
    {"int64 -3 to float", 7, static_cast<uint64_t>(-3ll), 0, F(-3.0f)},
    {"norm int64 to float", 8, 2147483647, 0, F(1.0f)},
    {"norm uint64 to float", 10, 4294967295ull, 0, F(1.0f)},
    {"uint64 max to float", 9, 0xFFFFFFFFFFFFFFFFull, 0, F(18446744073709551616.0f)},
    {"int64 2 to fixed", 7, 2, 6, 0x20000},
    {"uint64 copy", 9, 0x123456789ull, 7, 0x123456789ull},
    {"int64 copy", 7, 0xFFFFFFFFFFFFFFFFull, 8, 0xFFFFFFFFFFFFFFFFull},
    {"int64 to boolean", 7, 0x100000000ull, 5, 1},
};

// Bytes per destination type, indexed by type code: one for boolean, eight for the four 64-bit
// types and four for the rest. It is written out here so that the expected width does not come
// from the code under test.
const uint32_t kWidth[11] = {4, 4, 4, 4, 4, 1, 4, 8, 8, 8, 8};

TEST(GlesConvert, EdgeCasesOfEveryRule)
{
    for (const ConvertCase& c : kConvertCases) {
        SCOPED_TRACE(c.what);
        uint8_t out[16];
        // A filler that the bytes behind the value must still hold after the call.
        memset(out, 0xAB, sizeof(out));
        gles_convert_value(out, c.to, &c.bits, 1, c.from);
        uint64_t got = 0;
        // Copies just the destination's width into a zeroed word, so the filler never reaches the
        // comparison.
        memcpy(&got, out, kWidth[c.to]);
        EXPECT_EQ(c.expected, got) << std::hex << "got 0x" << got;
        EXPECT_EQ(0xAB, out[kWidth[c.to]]) << "wrote past one value";
    }
}

// The inputs are chosen so that a conversion using the current mode would fail: 2.4 would become 3
// when rounding up and -2.6 would become -2 when rounding toward zero. The expected values are
// nearest with ties to even: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2.
TEST(GlesConvert, RoundingIgnoresTheFpuMode)
{
    const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST};
    const float in[] = {2.5f, 3.5f, -2.5f, 0.5f, 1.5f, -0.5f, 2.4f, -2.6f};
    const int32_t expected[] = {2, 4, -2, 0, 2, 0, 2, -3};
    // The mode belongs to the thread and would leak into later tests if it were not put back.
    const int saved = fegetround();
    for (int mode : modes) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, fesetround(mode));
        int32_t out[8] = {};
        gles_convert_value(out, GLES_VALUE_INT, in, 8, GLES_VALUE_FLOAT);
        EXPECT_EQ(mode, fegetround()) << "the application's mode is left as it was";
        // Back to the saved mode before the results are compared and printed, so that the changed
        // mode covers the conversion and the check of the mode itself.
        fesetround(saved);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(expected[i], out[i]) << in[i];
        }
    }
    fesetround(saved);
}

// A float holds 24 significant bits and the bits below them are dropped toward zero. 0x01FFFFFF
// has 25 bits and is read as 0x01FFFFFE, which is 511.99997, where rounding would give 512.
// 0x80000001 has the magnitude 0x7FFFFFFF and loses 7 bits, giving -32767.998.
TEST(GlesConvert, FixedToFloatKeepsTwentyFourBitsTruncated)
{
    struct {
        int32_t x;
        float expected;
    } cases[] = {{0, 0.0f}, {1, 1.0f / 65536.0f}, {-1, -1.0f / 65536.0f}, {0x10000, 1.0f},
                 {0x7FFFFFFF, 32767.998046875f}, {static_cast<int32_t>(0x80000001u), -32767.998046875f},
                 {0x00FFFFFF, 255.99998474121094f}, {0x01FFFFFF, 511.99996948242188f},
                 {0x01000001, 256.0f}, {static_cast<int32_t>(0x80000000u), -32768.0f}, {-0x18000, -1.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(c.expected, gles_fixed_to_float(c.x));
    }
}

TEST(GlesConvert, CountsWriteExactlyThatManyValues)
{
    const float in[3] = {1.0f, -1.0f, 0.25f};
    int64_t out[4] = {9, 9, 9, 9};
    // A count of 0 is valid and writes nothing, which the 9 in the first element shows.
    gles_convert_value(out, GLES_VALUE_INT64, in, 0, GLES_VALUE_FLOAT);
    EXPECT_EQ(9, out[0]);
    gles_convert_value(out, GLES_VALUE_INT64, in, 3, GLES_VALUE_FLOAT);
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(-1, out[1]);
    EXPECT_EQ(0, out[2]);
    // The fourth element lies beyond the count of 3 and keeps its filler.
    EXPECT_EQ(9, out[3]);
    // A boolean copy moves bytes, not words.
    const uint8_t flags[3] = {1, 0, 1};
    // Three one-byte flags and a filler: a copy that moved four bytes per value would overwrite
    // the 7 at the end.
    uint8_t copied[4] = {7, 7, 7, 7};
    gles_convert_value(copied, GLES_VALUE_BOOLEAN, flags, 3, GLES_VALUE_BOOLEAN);
    EXPECT_EQ(1, copied[0]);
    EXPECT_EQ(0, copied[1]);
    EXPECT_EQ(1, copied[2]);
    EXPECT_EQ(7, copied[3]);
}

// The size a query reserves per value is what the converter writes.
TEST(GlesConvert, ValueTypeSizesMatchWhatConvertersWrite)
{
    // 1.0 is used because no destination type stores it with a last byte of 0xAA, so the last byte
    // that differs from the filler marks the real end of the value.
    const float one = 1.0f;
    for (uint32_t type = 0; type < GLES_VALUE_TYPE_COUNT; ++type) {
        uint8_t out[16];
        memset(out, 0xAA, sizeof(out));
        gles_convert_value(out, type, &one, 1, GLES_VALUE_FLOAT);
        uint32_t written = 0;
        for (uint32_t i = 0; i < sizeof(out); ++i) {
            if (out[i] != 0xAA) {
                written = i + 1;
            }
        }
        EXPECT_EQ(written, gles_value_type_size(type)) << "type " << type;
    }
    // The first number past the known types gets the size 4 and not 0.
    EXPECT_EQ(4u, gles_value_type_size(GLES_VALUE_TYPE_COUNT));
}

}  // namespace
