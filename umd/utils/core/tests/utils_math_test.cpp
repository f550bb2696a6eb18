/*
 * Checks the maths library against hand-worked values, compiler builtins or a second route to the
 * same answer, such as an in-place call against one with a separate output. Sample supplies a
 * general invertible matrix to the copy, log and inverse tests, and ExpectMatrixNear compares two
 * matrices element by element. The tests keep their matrices and vectors in locals, so they do not
 * depend on each other's order. Two of them also touch wider state, the debug log and the rounding
 * mode, and set it up and put it back around their checks.
 */
#include "umd/utils/core/utils_math.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <numbers>
#include <string>

#include "umd/utils/dbg/dbg_log.h"

namespace {

// Compares only the sixteen floats, so callers check the two flags separately. A tolerance of 0
// demands equal values, and EXPECT rather than ASSERT lets one run report each differing element.
void ExpectMatrixNear(const UtilsMathMat4& a, const UtilsMathMat4& b, float tolerance)
{
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
    }
}

UtilsMathMat4 Sample()
{
    // A rotation, a scale and a translation: invertible, no zero pivot on
    // the diagonal path.
    UtilsMathMat4 r;
    UtilsMathMat4 s;
    UtilsMathMat4 t;
    // The axis has length sqrt(0.98), not 1, and is used as given, so this block is not an exact
    // rotation and a transpose would not invert it.
    UtilsMathMat4MakeRotation(&r, 0.7F, 0.3F, 0.8F, 0.5F);
    UtilsMathMat4MakeScale(&s, 2.0F, 0.5F, 3.0F);
    UtilsMathMat4MakeTranslation(&t, 4.0F, -2.0F, 7.0F);
    UtilsMathMat4Multiply(&r, &r, &s);
    // The result is translation x rotation x scale. Both products write over their first operand,
    // the only aliasing Multiply allows.
    UtilsMathMat4Multiply(&t, &t, &r);
    return t;
}

TEST(UtilsMath, ConstructorsAndFlags)
{
    UtilsMathMat4 m;
    UtilsMathMat4MakeIdentity(&m);
    EXPECT_TRUE(m.isIdentity);
    EXPECT_TRUE(m.isLinear);

    // Column-major, counter-clockwise; the axis is used as given.
    UtilsMathMat4MakeRotation(&m, std::numbers::pi_v<float> / 2, 0, 0, 1);
    EXPECT_NEAR(m.m[1], 1.0F, 1e-6F);
    EXPECT_NEAR(m.m[4], -1.0F, 1e-6F);
    EXPECT_FALSE(m.isIdentity);
    EXPECT_TRUE(m.isLinear);
    // With z = 2 and a right angle, m[1] is z sin = 2 and m[10] is z z (1 - cos) + cos = 4; a
    // normalised axis would give 1 for both.
    UtilsMathMat4MakeRotation(&m, std::numbers::pi_v<float> / 2, 0, 0, 2);
    EXPECT_NEAR(m.m[1], 2.0F, 1e-6F);
    EXPECT_NEAR(m.m[10], 4.0F, 1e-6F);

    UtilsMathMat4MakeTranslation(&m, 1, 2, 3);
    EXPECT_EQ(m.m[12], 1.0F);
    EXPECT_EQ(m.m[14], 3.0F);
    EXPECT_FALSE(m.isLinear);

    // With near 1 and far 3, m[10] = -(3 + 1) / (3 - 1) = -2 and m[14] = -2 x 3 x 1 / (3 - 1) =
    // -3.
    UtilsMathMat4MakeFrustum(&m, -1, 1, -1, 1, 1, 3);
    EXPECT_EQ(m.m[0], 1.0F);
    EXPECT_EQ(m.m[10], -2.0F);
    EXPECT_EQ(m.m[11], -1.0F);
    EXPECT_EQ(m.m[14], -3.0F);
    EXPECT_EQ(m.m[15], 0.0F);

    // Width 4 gives m[0] = 2 / 4, and the centre at x = 2 maps to 0 through m[12] = -(4 + 0) / 4 =
    // -1.
    UtilsMathMat4MakeOrtho(&m, 0, 4, 0, 2, -1, 1);
    EXPECT_EQ(m.m[0], 0.5F);
    EXPECT_EQ(m.m[5], 1.0F);
    EXPECT_EQ(m.m[10], -1.0F);
    EXPECT_EQ(m.m[12], -1.0F);
    EXPECT_EQ(m.m[13], -1.0F);
    EXPECT_EQ(m.m[15], 1.0F);
}

TEST(UtilsMath, MultiplyIntoFirstOperand)
{
    UtilsMathMat4 a;
    UtilsMathMat4 b;
    UtilsMathMat4 expected;
    UtilsMathMat4MakeTranslation(&a, 1, 2, 3);
    UtilsMathMat4MakeScale(&b, 2, 3, 4);
    // This must run before the aliased call, which overwrites a.
    UtilsMathMat4Multiply(&expected, &a, &b);
    UtilsMathMat4Multiply(&a, &a, &b);
    ExpectMatrixNear(a, expected, 0.0F);
    // Translation then scale: the scale acts first on a point.
    const UtilsMathVec4 p = UtilsMathMat4TransformVec4(&a, UtilsMathVec4{1, 1, 1, 1});
    EXPECT_EQ(p.x, 3.0F);
    EXPECT_EQ(p.y, 5.0F);
    EXPECT_EQ(p.z, 7.0F);
    EXPECT_EQ(p.w, 1.0F);
}

TEST(UtilsMath, DirectionIgnoresTranslation)
{
    UtilsMathMat4 t;
    UtilsMathMat4MakeTranslation(&t, 10, 20, 30);
    // A three-component vector has no w to pick up the translation column, so a pure translation
    // returns it unchanged.
    const UtilsMathVec3 v = UtilsMathMat4TransformVec3(&t, UtilsMathVec3{1, 2, 3});
    EXPECT_EQ(v.x, 1.0F);
    EXPECT_EQ(v.y, 2.0F);
    EXPECT_EQ(v.z, 3.0F);
}

TEST(UtilsMath, CopyAndTranspose)
{
    const UtilsMathMat4 src = Sample();
    UtilsMathMat4 copy;
    UtilsMathMat4Copy(&copy, &src);
    // The comparison spans the whole record, flags and trailing padding included, so copying only
    // the named members could fail here.
    EXPECT_EQ(memcmp(&copy, &src, sizeof(src)), 0);

    UtilsMathMat4 t;
    UtilsMathMat4Transpose(&t, &src);
    // The in-place case needs each pair of elements read before either is overwritten; src stays
    // intact as the reference.
    UtilsMathMat4Transpose(&copy, &copy);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(t.m[4 * c + r], src.m[4 * r + c]);
            EXPECT_EQ(copy.m[4 * c + r], src.m[4 * r + c]);
        }
    }
}

// A refused move is reported as an error of UTILS with exactly this text
// (no full stop) and the operation goes no further; the caller is not told.
TEST(UtilsMath, RefusedMoveIsLoggedAsUtilsError)
{
    DbgLogInit();
    const UtilsMathMat4 src = Sample();
    testing::internal::CaptureStderr();
    UtilsMathMat4Copy(nullptr, &src);
    const std::string out = testing::internal::GetCapturedStderr();
    DbgLogUnInit();
    // The newline is part of the search text, so anything added after "failed" makes the search
    // miss.
    const size_t at = out.find("memmove_s failed\n");
    ASSERT_NE(at, std::string::npos) << out;
    // If no newline precedes the message, rfind gives npos, and adding 1 wraps to 0, the start of
    // the output.
    const std::string line = out.substr(out.rfind('\n', at) + 1);
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find("UTILS"), std::string::npos) << line;
}

TEST(UtilsMath, Inverse)
{
    const UtilsMathMat4 src = Sample();
    UtilsMathMat4 inv;
    ASSERT_EQ(UtilsMathMat4Inverse(&inv, &src), 0);
    EXPECT_FALSE(inv.isIdentity);
    UtilsMathMat4 product;
    UtilsMathMat4Multiply(&product, &src, &inv);
    UtilsMathMat4 identity;
    UtilsMathMat4MakeIdentity(&identity);
    ExpectMatrixNear(product, identity, 1e-5F);

    // In place gives the same result.
    UtilsMathMat4 same = src;
    ASSERT_EQ(UtilsMathMat4Inverse(&same, &same), 0);
    ExpectMatrixNear(same, inv, 0.0F);

    // A pivot search is needed: zero on the diagonal but invertible.
    UtilsMathMat4 swap = {};
    // This matrix exchanges x and y, so it is its own inverse. m[0] is 0, so the first pivot has
    // to come from another row.
    swap.m[1] = swap.m[4] = swap.m[10] = swap.m[15] = 1.0F;
    ASSERT_EQ(UtilsMathMat4Inverse(&inv, &swap), 0);
    ExpectMatrixNear(inv, swap, 0.0F);

    UtilsMathMat4MakeIdentity(&identity);
    ASSERT_EQ(UtilsMathMat4Inverse(&inv, &identity), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(inv.m[i], (i % 5 == 0) ? 1.0F : 0.0F);
    }
    // Inverse leaves both flags false even for an identity result, so a false flag does not prove
    // that a matrix is not the identity.
    EXPECT_FALSE(inv.isIdentity);
    EXPECT_FALSE(inv.isLinear);
}

TEST(UtilsMath, SingularMatrixLeavesSourceUntouched)
{
    UtilsMathMat4 src = Sample();
    for (int r = 0; r < 4; ++r) {
        src.m[8 + r] = 0.0F;  // column 2
    }
    const UtilsMathMat4 before = src;
    UtilsMathMat4 dst;
    EXPECT_EQ(UtilsMathMat4Inverse(&dst, &src), 3);
    EXPECT_EQ(memcmp(&src, &before, sizeof(src)), 0);
}

TEST(UtilsMath, Vectors)
{
    // A zero vector comes back as zero, where dividing by its length would give NaN.
    const UtilsMathVec3 zero = UtilsMathVec3Normalize(UtilsMathVec3{0, 0, 0});
    EXPECT_EQ(zero.x, 0.0F);
    EXPECT_EQ(zero.y, 0.0F);
    EXPECT_EQ(zero.z, 0.0F);
    const UtilsMathVec3 n = UtilsMathVec3Normalize(UtilsMathVec3{3, 0, 4});
    EXPECT_NEAR(n.x, 0.6F, 1e-6F);
    EXPECT_EQ(n.y, 0.0F);
    EXPECT_NEAR(n.z, 0.8F, 1e-6F);
    EXPECT_EQ(UtilsMathVec3Magnitude(UtilsMathVec3{3, 0, 4}), 5.0F);

    const UtilsMathVec3 a{1, 2, 3};
    const UtilsMathVec3 b{4, 5, 6};
    // Dot2 leaves out z: 4 + 10 = 14, and Dot3 adds 18 to reach 32.
    EXPECT_EQ(UtilsMathVec3Dot2(a, b), 14.0F);
    EXPECT_EQ(UtilsMathVec3Dot3(a, b), 32.0F);
    const UtilsMathVec3 d = UtilsMathVec3Sub(a, b);
    EXPECT_EQ(d.x, -3.0F);
    EXPECT_EQ(UtilsMathVec3Add(a, b).z, 9.0F);
    EXPECT_EQ(UtilsMathVec3Scale(a, 2).y, 4.0F);

    const UtilsMathVec4 p{1, 2, 3, 4};
    const UtilsMathVec4 q{5, 6, 7, 8};
    EXPECT_EQ(UtilsMathVec4Dot2(p, q), 17.0F);
    EXPECT_EQ(UtilsMathVec4Dot3(p, q), 38.0F);
    EXPECT_EQ(UtilsMathVec4Dot4(p, q), 70.0F);
    EXPECT_EQ(UtilsMathVec4Sub(p, q).w, -4.0F);
    EXPECT_EQ(UtilsMathVec4Add(p, q).w, 12.0F);
    EXPECT_EQ(UtilsMathVec4Scale(p, 0.5F).w, 2.0F);
}

TEST(UtilsMath, RoundToEvenInAnyRoundingMode)
{
    const int saved = fegetround();
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(fesetround(mode), 0);
        EXPECT_EQ(UtilsMathRound(0.5F), 0.0F);
        EXPECT_EQ(UtilsMathRound(1.5F), 2.0F);
        EXPECT_EQ(UtilsMathRound(2.5F), 2.0F);
        EXPECT_EQ(UtilsMathRound(3.5F), 4.0F);
        EXPECT_EQ(UtilsMathRound(-2.5F), -2.0F);
        // -0.0 compares equal to 0.0, so only signbit can show that the sign survives.
        EXPECT_TRUE(std::signbit(UtilsMathRound(-0.5F)));
        EXPECT_EQ(fegetround(), mode);
    }
    fesetround(saved);
}

TEST(UtilsMath, BitCountsAgreeWithBuiltins)
{
    // Zero is checked against literals because __builtin_clz(0) is undefined; x in the loop below
    // is never zero.
    EXPECT_EQ(UtilsMathClz(0), 32U);
    EXPECT_EQ(UtilsMathClz(1), 31U);
    EXPECT_EQ(UtilsMathClz(0x80000000U), 0U);
    EXPECT_EQ(UtilsMathClzU64(0), 64U);
    EXPECT_EQ(UtilsMathClzU64(1), 63U);
    EXPECT_EQ(UtilsMathClzU64(1ULL << 63), 0U);
    EXPECT_EQ(UtilsMathPopcount(0xFFFFFFFFU), 32U);
    EXPECT_EQ(UtilsMathPopcount(0), 0U);
    // Every bit position and a spread of patterns.
    for (uint32_t i = 0; i < 32; ++i) {
        // Sets bit i and, from i = 3 on, bit i - 3 as well: i = 5 gives 0x24.
        const uint32_t x = (1U << i) | ((1U << i) >> 3);
        EXPECT_EQ(UtilsMathClz(x), static_cast<uint32_t>(__builtin_clz(x)));
        EXPECT_EQ(UtilsMathPopcount(x * 0x9E3779B9U), static_cast<uint32_t>(__builtin_popcount(x * 0x9E3779B9U)));
        // The shift by 16 makes the top bit land in the low word for i below 16 and in the high
        // word from 16 on.
        EXPECT_EQ(UtilsMathClzU64(static_cast<uint64_t>(x) << 16), static_cast<uint32_t>(__builtin_clzll(static_cast<uint64_t>(x) << 16)));
    }
}

TEST(UtilsMath, HalfRoundsToNearestEven)
{
    // 65504 is the largest finite half, and 65520 lies midway to 65536, so the tie goes to
    // infinity. 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and falls to the even 0x3C00,
    // while 1 + 3 x 2^-11 rises to 0x3C02.
    const struct {
        float input;
        uint16_t expected;
    } cases[] = {
        {1.0F, 0x3C00},
        {65504.0F, 0x7BFF},
        {65520.0F, 0x7C00},
        {std::ldexp(1.0F, -24), 0x0001},
        {std::ldexp(1.0F, -25), 0x0000},
        {std::ldexp(3.0F, -25), 0x0002},  // 1.5 ulp rounds to even 2
        {-0.0F, 0x8000},
        {-1.0F, 0xBC00},
        {1.0F + std::ldexp(1.0F, -11), 0x3C00},
        {1.0F + std::ldexp(3.0F, -11), 0x3C02},
        {std::ldexp(1.0F, -14), 0x0400},
        {-std::ldexp(1.0F, -24), 0x8001},
        {1e-30F, 0x0000},
        {-1e30F, 0xFC00},
        {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InnerF32ToF16(c.input), c.expected) << c.input;
    }
    // NaNs are built from raw bits, since comparing or converting values could not select a
    // particular payload.
    const auto nan = [](uint32_t bits) {
        float f;
        memcpy(&f, &bits, sizeof(f));
        return InnerF32ToF16(f);
    };
    EXPECT_EQ(nan(0x7FC00000U), 0x7E00);
    // The payload 1 is lost when 13 low bits are dropped; without the quiet bit 0x0200 the result
    // would be 0x7C00, infinity.
    EXPECT_EQ(nan(0x7F800001U), 0x7E00);  // a signalling NaN becomes quiet
    // The fraction 0x402000 shifted right by 13 is 0x201, and with sign and exponent 0xFC00 that
    // makes 0xFE01.
    EXPECT_EQ(nan(0xFFC02000U), 0xFE01);  // sign and top payload bits kept
}

}  // namespace
