// Matrix, vector and scalar maths of the exported utility library.
#include "umd/utils/core/utils_math.h"

#include <array>
#include <cfenv>
#include <cmath>

#include "umd/utils/core/bits.h"
#include "core_log.h"
#include "umd/utils/secure/securec.h"

namespace {

// Elements are stored column by column: row 1 of column 3 is m[13]. The functions that index m
// directly rely on the same layout.
inline float& At(UtilsMathMat4* mat, unsigned int row, unsigned int col)
{
    return mat->m[4 * col + row];
}

// Clears the sixteen elements only; the isIdentity and isLinear flags are left for the caller to
// set.
void ZeroElements(UtilsMathMat4* mat)
{
    for (float& e : mat->m) {
        e = 0.0F;
    }
}

// Returns false after logging so that a sequence of moves can stop instead of working on data that
// was not moved.
bool MoveReported(void* dst, size_t dstMax, const void* src, size_t count)
{
    if (memmove_s(dst, dstMax, src, count) != SECUREC_EOK) {
        UTILS_LOG_ERROR("memmove_s failed");
        return false;
    }
    return true;
}

// Exchange columns a and b through a temporary; stops at a failed move.
void UtilsMathMat4SwapColumns(UtilsMathMat4* mat, unsigned int a, unsigned int b)
{
    constexpr size_t kColumnBytes = 4 * sizeof(float);
    float temp[4];
    if (!MoveReported(temp, sizeof(temp), &mat->m[4 * a], kColumnBytes)) {
        return;
    }
    if (!MoveReported(&mat->m[4 * a], kColumnBytes, &mat->m[4 * b], kColumnBytes)) {
        return;
    }
    (void)MoveReported(&mat->m[4 * b], kColumnBytes, temp, kColumnBytes);
}

void ScaleColumn(UtilsMathMat4* mat, unsigned int col, float s)
{
    for (unsigned int r = 0; r < 4; ++r) {
        At(mat, r, col) *= s;
    }
}

// column dst -= column src x q
void SubtractColumn(UtilsMathMat4* mat, unsigned int dst, unsigned int src, float q)
{
    // Callers pass q by value, read beforehand, because the loop overwrites the very element of
    // dst that q came from.
    for (unsigned int r = 0; r < 4; ++r) {
        At(mat, r, dst) -= At(mat, r, src) * q;
    }
}

// Half conversion classes by sign and biased exponent.
enum HalfClass : uint8_t {
    // Each negative class must directly follow its positive twin, since the table builder adds the
    // sign bit to the positive value. The order must also match kHalfConstant, which is indexed by
    // class.
    kZeroPos, kZeroNeg, kTinyPos, kTinyNeg, kSubPos, kSubNeg,
    kNormPos, kNormNeg, kOverPos, kOverNeg, kSpecialPos, kSpecialNeg,
};

constexpr std::array<uint8_t, 512> MakeHalfClassTable()
{
    std::array<uint8_t, 512> table{};
    // The index is the top nine bits of a float: sign in bit 8, biased exponent below. Going from
    // float bias 127 to half bias 15 subtracts 112, so exponents 113 to 142 become 1 to 30, those
    // up to 112 fall to half subnormals or zero, and larger finite ones overflow.
    for (unsigned int i = 0; i < 512; ++i) {
        const unsigned int e = i & 0xFF;
        const unsigned int neg = i >> 8;
        unsigned int c;
        // Exponent 0 also covers float subnormals, which are far below half range and become a
        // zero of the same sign.
        if (e == 0) {
            c = kZeroPos;
        } else if (e <= 100) {
            c = kTinyPos;
        } else if (e <= 112) {
            c = kSubPos;
        } else if (e <= 142) {
            c = kNormPos;
        } else if (e <= 254) {
            c = kOverPos;
        } else {
            c = kSpecialPos;
        }
        table[i] = static_cast<uint8_t>(c + neg);
    }
    return table;
}
constexpr std::array<uint8_t, 512> kHalfClass = MakeHalfClassTable();

// For zero, tiny and overflowing classes the entry is the finished result; for subnormals it is
// the sign to OR in. For normal and special values it is an addend that, modulo 2^32, shifts the
// exponent bias and moves the sign to where the shift by 13 needs it. The 0xFFF in the normal pair
// is the rounding term, half a unit less one.
constexpr uint32_t kHalfConstant[12] = {
    0x0000, 0x8000, 0x0000, 0x8000, 0x0000, 0x8000,
    0xC8000FFFU, 0x58000FFFU, 0x7C00, 0xFC00, 0x90000000U, 0x20000000U,
};

// Shift right by s with round half to even.
inline uint32_t ShiftRoundEven(uint32_t a, uint32_t s)
{
    // Adds half a unit less one, plus one more when the kept part is odd, so ties go to even. With
    // s = 2, a = 6 (1.5) gives 8 >> 2 = 2 and a = 10 (2.5) gives 11 >> 2 = 2. The a | 1 matters
    // only for s = 0, where it cancels the -1 and returns a unchanged.
    return (a + ((1U << s) >> 1) - 1U + (((a | 1U) >> s) & 1U)) >> s;
}

}  // namespace

extern "C" {

void UtilsMathMat4MakeIdentity(UtilsMathMat4* mat)
{
    ZeroElements(mat);
    mat->m[0] = mat->m[5] = mat->m[10] = mat->m[15] = 1.0F;
    mat->isIdentity = true;
    mat->isLinear = true;
}

// Axis-angle rotation for column vectors, with the angle in radians. The axis must already have
// length 1, as it is not normalised here. A quarter turn about z gives m[1] = 1 and m[4] = -1,
// taking +x to +y.
void UtilsMathMat4MakeRotation(UtilsMathMat4* mat, float angle, float x, float y, float z)
{
    const float c = UtilsMathCosFloat(angle);
    const float s = UtilsMathSinFloat(angle);
    const float t = 1.0F - c;
    ZeroElements(mat);
    mat->m[0] = (x * x) * t + c;
    mat->m[1] = (y * x) * t + z * s;
    mat->m[2] = (x * z) * t - y * s;
    mat->m[4] = (x * y) * t - z * s;
    mat->m[5] = (y * y) * t + c;
    mat->m[6] = (y * z) * t + x * s;
    mat->m[8] = (x * z) * t + y * s;
    mat->m[9] = (y * z) * t - x * s;
    mat->m[10] = (z * z) * t + c;
    mat->m[15] = 1.0F;
    mat->isIdentity = false;
    mat->isLinear = true;
}

// The offset goes in column 3, so it acts on vectors in proportion to their w. isLinear is false
// because that column is no longer trivial.
void UtilsMathMat4MakeTranslation(UtilsMathMat4* mat, float x, float y, float z)
{
    ZeroElements(mat);
    mat->m[0] = mat->m[5] = mat->m[10] = mat->m[15] = 1.0F;
    mat->m[12] = x;
    mat->m[13] = y;
    mat->m[14] = z;
    mat->isIdentity = false;
    mat->isLinear = false;
}

void UtilsMathMat4MakeScale(UtilsMathMat4* mat, float x, float y, float z)
{
    ZeroElements(mat);
    mat->m[0] = x;
    mat->m[5] = y;
    mat->m[10] = z;
    mat->m[15] = 1.0F;
    mat->isIdentity = false;
    mat->isLinear = true;
}

// Perspective projection looking down -z, with -n mapped to depth -1 and -f to 1. For n = 1 and f
// = 3, m[10] is -2 and m[14] is -3: z = -3 gives 6 - 3 = 3, divided by w = 3 is 1. The pairs l and
// r, b and t, n and f must differ, or the divisions have a zero divisor.
void UtilsMathMat4MakeFrustum(UtilsMathMat4* mat, float l, float r, float b, float t, float n, float f)
{
    ZeroElements(mat);
    mat->m[0] = (n + n) / (r - l);
    mat->m[5] = (n + n) / (t - b);
    mat->m[8] = (r + l) / (r - l);
    mat->m[9] = (t + b) / (t - b);
    mat->m[10] = -(f + n) / (f - n);
    // Puts -z into w, which is what makes the later division by w scale with distance.
    mat->m[11] = -1.0F;
    mat->m[14] = -((f + f) * n) / (f - n);
    mat->m[15] = 0.0F;
    mat->isIdentity = false;
    mat->isLinear = false;
}

// Parallel projection of the box onto -1 to 1 on each axis; w is left alone. With n = 1 and f = 3,
// z = -1 gives 1 - 2 = -1 and z = -3 gives 3 - 2 = 1. Opposite bounds must differ here too.
void UtilsMathMat4MakeOrtho(UtilsMathMat4* mat, float l, float r, float b, float t, float n, float f)
{
    ZeroElements(mat);
    mat->m[0] = 2.0F / (r - l);
    mat->m[5] = 2.0F / (t - b);
    mat->m[10] = -2.0F / (f - n);
    mat->m[12] = -(r + l) / (r - l);
    mat->m[13] = -(t + b) / (t - b);
    mat->m[14] = -(f + n) / (f - n);
    mat->m[15] = 1.0F;
    mat->isIdentity = false;
    mat->isLinear = false;
}

// Computes a times b for column vectors, so transforming by out applies b first and then a. out
// must not be b: row 3 written into b would be read as input for the remaining rows.
void UtilsMathMat4Multiply(UtilsMathMat4* out, const UtilsMathMat4* a, const UtilsMathMat4* b)
{
    // A whole row of a is read before the same row of out is written, so out
    // may alias a.
    for (int i = 3; i >= 0; --i) {
        const float e = a->m[i];
        const float f = a->m[4 + i];
        const float g = a->m[8 + i];
        const float h = a->m[12 + i];
        for (int c = 0; c < 4; ++c) {
            out->m[4 * c + i] = ((b->m[4 * c] * e + b->m[4 * c + 1] * f) + b->m[4 * c + 2] * g) + b->m[4 * c + 3] * h;
        }
    }
}

// Moves the whole record, so the two flags travel with the elements.
void UtilsMathMat4Copy(UtilsMathMat4* dst, const UtilsMathMat4* src)
{
    (void)MoveReported(dst, sizeof(*dst), src, sizeof(*src));
}

void UtilsMathMat4Transpose(UtilsMathMat4* dst, const UtilsMathMat4* src)
{
    // In place, each pair across the diagonal is exchanged once; starting j at 0 would exchange it
    // twice and undo the work. Only identical pointers are handled this way, so partly overlapping
    // matrices must not be passed.
    if (dst == src) {
        for (unsigned int i = 0; i < 4; ++i) {
            for (unsigned int j = i + 1; j < 4; ++j) {
                const float t = dst->m[4 * i + j];
                dst->m[4 * i + j] = dst->m[4 * j + i];
                dst->m[4 * j + i] = t;
            }
        }
        return;
    }
    for (unsigned int i = 0; i < 4; ++i) {
        for (unsigned int j = 0; j < 4; ++j) {
            dst->m[4 * i + j] = src->m[4 * j + i];
        }
    }
}

// Applies the same column operations to mat and to an identity matrix r; once mat is reduced to
// the identity, r holds the inverse. Returns 0, or 3 when no usable pivot is left. By then mat may
// be partly reduced, so callers must not go on using its old value.
int UtilsMathMat4InvertInPlace(UtilsMathMat4* mat)
{
    UtilsMathMat4 r;
    UtilsMathMat4MakeIdentity(&r);
    r.isIdentity = false;
    r.isLinear = false;
    // Gauss-Jordan elimination on columns, pivoting along the pivot row.
    for (unsigned int k = 0; k < 4; ++k) {
        // Choosing the largest magnitude in row k among the columns not yet used keeps 1 / pv
        // small, which limits rounding error, and copes with a zero on the diagonal.
        float pv = At(mat, k, k);
        unsigned int p = k;
        for (unsigned int j = k + 1; j < 4; ++j) {
            if (std::fabs(At(mat, k, j)) > std::fabs(pv)) {
                pv = At(mat, k, j);
                p = j;
            }
        }
        if (p != k) {
            UtilsMathMat4SwapColumns(mat, k, p);
            UtilsMathMat4SwapColumns(&r, k, p);
        }
        if (std::fabs(static_cast<double>(At(mat, k, k))) < 1e-15) {
            return 3;
        }
        const float s = 1.0F / pv;
        ScaleColumn(&r, k, s);
        ScaleColumn(mat, k, s);
        for (unsigned int j = k + 1; j < 4; ++j) {
            const float q = At(mat, k, j);
            SubtractColumn(mat, j, k, q);
            SubtractColumn(&r, j, k, q);
        }
    }
    // After the forward pass mat is lower triangular with ones on the diagonal. Working from
    // column 3 down means column k is already a unit column when used, so clearing row k in the
    // columns to its left disturbs nothing else.
    for (int k = 3; k >= 0; --k) {
        for (int j = k - 1; j >= 0; --j) {
            const float q = At(mat, static_cast<unsigned int>(k), static_cast<unsigned int>(j));
            SubtractColumn(mat, static_cast<unsigned int>(j), static_cast<unsigned int>(k), q);
            SubtractColumn(&r, static_cast<unsigned int>(j), static_cast<unsigned int>(k), q);
        }
    }
    UtilsMathMat4Copy(mat, &r);
    return 0;
}

int UtilsMathMat4Inverse(UtilsMathMat4* dst, const UtilsMathMat4* src)
{
    // With dst equal to src the copy is pointless and the inversion works on the matrix directly.
    // A return of 3 leaves dst partly reduced, while a separate src keeps its value.
    if (dst != src) {
        UtilsMathMat4Copy(dst, src);
    }
    return UtilsMathMat4InvertInPlace(dst);
}

// Uses the upper 3x3 part only, so a translation has no effect: suited to directions. Points need
// the Vec4 form with w = 1.
UtilsMathVec3 UtilsMathMat4TransformVec3(const UtilsMathMat4* mat, UtilsMathVec3 v)
{
    const float* m = mat->m;
    return UtilsMathVec3{(v.x * m[0] + v.y * m[4]) + v.z * m[8], (v.x * m[1] + v.y * m[5]) + v.z * m[9],
                         (v.x * m[2] + v.y * m[6]) + v.z * m[10]};
}

UtilsMathVec4 UtilsMathMat4TransformVec4(const UtilsMathMat4* mat, UtilsMathVec4 v)
{
    const float* m = mat->m;
    float out[4];
    for (unsigned int r = 0; r < 4; ++r) {
        out[r] = ((v.x * m[r] + v.y * m[4 + r]) + v.z * m[8 + r]) + v.w * m[12 + r];
    }
    return UtilsMathVec4{out[0], out[1], out[2], out[3]};
}

UtilsMathVec3 UtilsMathVec3Add(UtilsMathVec3 a, UtilsMathVec3 b)
{
    return UtilsMathVec3{a.x + b.x, a.y + b.y, a.z + b.z};
}

UtilsMathVec3 UtilsMathVec3Sub(UtilsMathVec3 a, UtilsMathVec3 b)
{
    return UtilsMathVec3{a.x - b.x, a.y - b.y, a.z - b.z};
}

UtilsMathVec3 UtilsMathVec3Scale(UtilsMathVec3 v, float s)
{
    return UtilsMathVec3{v.x * s, v.y * s, v.z * s};
}

float UtilsMathVec3Dot2(UtilsMathVec3 a, UtilsMathVec3 b)
{
    return a.x * b.x + a.y * b.y;
}

float UtilsMathVec3Dot3(UtilsMathVec3 a, UtilsMathVec3 b)
{
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

float UtilsMathVec3Magnitude(UtilsMathVec3 v)
{
    return UtilsMathSqrtFloat(UtilsMathVec3Dot3(v, v));
}

UtilsMathVec3 UtilsMathVec3Normalize(UtilsMathVec3 v)
{
    const float magnitude = UtilsMathVec3Magnitude(v);
    // Avoids dividing by zero. Vectors so short that their squares underflow to zero also come
    // back as the zero vector.
    if (magnitude == 0.0F) {
        return UtilsMathVec3{0.0F, 0.0F, 0.0F};
    }
    return UtilsMathVec3Scale(v, 1.0F / magnitude);
}

UtilsMathVec4 UtilsMathVec4Add(UtilsMathVec4 a, UtilsMathVec4 b)
{
    return UtilsMathVec4{a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
}

UtilsMathVec4 UtilsMathVec4Sub(UtilsMathVec4 a, UtilsMathVec4 b)
{
    return UtilsMathVec4{a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
}

UtilsMathVec4 UtilsMathVec4Scale(UtilsMathVec4 v, float s)
{
    return UtilsMathVec4{v.x * s, v.y * s, v.z * s, v.w * s};
}

// Ignores z and w; the suffix of the dot functions tells how many leading components take part.
float UtilsMathVec4Dot2(UtilsMathVec4 a, UtilsMathVec4 b)
{
    return a.x * b.x + a.y * b.y;
}

float UtilsMathVec4Dot3(UtilsMathVec4 a, UtilsMathVec4 b)
{
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

float UtilsMathVec4Dot4(UtilsMathVec4 a, UtilsMathVec4 b)
{
    return ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w;
}

float UtilsMathCosFloat(float x)
{
    return cosf(x);
}

float UtilsMathSinFloat(float x)
{
    return sinf(x);
}

float UtilsMathSqrtFloat(float x)
{
    return sqrtf(x);
}

float UtilsMathFabsFloat(float x)
{
    return fabsf(x);
}

float UtilsMathRound(float x)
{
    const int mode = fegetround();
    if (mode == FE_TONEAREST) {
        return nearbyintf(x);
    }
    fesetround(FE_TONEAREST);
    const float result = nearbyintf(x);
    fesetround(mode);
    return result;
}

uint32_t UtilsMathClz(uint32_t x)
{
    return Clz(x);
}

uint32_t UtilsMathClzU64(uint64_t x)
{
    return ClzU64(x);
}

uint32_t UtilsMathPopcount(uint32_t x)
{
    return PopCount(x);
}

uint16_t InnerF32ToF16(float x)
{
    const uint32_t b = F32ToU32(x);
    const uint32_t e = (b >> 23) & 0xFF;
    const unsigned int cls = kHalfClass[b >> 23];
    const uint32_t c = kHalfConstant[cls];
    switch (cls) {
        case kSubPos:
        case kSubNeg:
            // Restores the implicit leading bit and shifts by 14 to 25 places into half subnormal
            // units. 2^-24 has e = 103, so the shift is 23 and the result is 1. Rounding up to
            // 0x400 is still right, as that is the smallest normal half.
            return static_cast<uint16_t>(c | ShiftRoundEven((b & 0x7FFFFFU) | 0x800000U, 126 - e));
        case kNormPos:
        case kNormNeg:
            // Rebias, rounding and shift in one sum that wraps on purpose. 1.0 is 0x3F800000;
            // adding 0xC8000FFF leaves 0x07800FFF, and the shift gives 0x3C00. A carry out of the
            // mantissa raises the exponent, so 65520 rounds to infinity.
            return static_cast<uint16_t>(((b + c + ((b >> 13) & 1U)) >> 13) & 0xFFFFU);
        case kSpecialPos:
        case kSpecialNeg:
            // Infinity has an empty mantissa, so b - 1 borrows from the exponent, clears bit 23
            // and adds nothing. A NaN keeps that bit, which lands on 0x200, so it stays a NaN even
            // if its upper payload bits are zero.
            return static_cast<uint16_t>(((b + c) >> 13) | (((b - 1U) & 0x800000U) >> 14));
        default:
            return static_cast<uint16_t>(c);
    }
}

}  // extern "C"
