// The exported maths library: column-major 4x4 matrices of the fixed-function
// pipeline, 3- and 4-component vectors, scalar wrappers, bit counts and the
// round-to-nearest-even float to half conversion.  Nothing allocates; every
// operation works on caller-owned records.
#ifndef UMD_UTILS_CORE_UTILS_MATH_H
#define UMD_UTILS_CORE_UTILS_MATH_H

#include <cstdint>

extern "C" {

struct UtilsMathVec3 {
    float x;
    float y;
    float z;
};

struct UtilsMathVec4 {
    float x;
    float y;
    float z;
    float w;
};

// Element (row r, column c) is m[4c + r]; m[12..14] hold the translation.
struct UtilsMathMat4 {
    float m[16];
    bool isIdentity;
    bool isLinear;  // no translation or projection part
};

void UtilsMathMat4MakeIdentity(UtilsMathMat4* mat);
void UtilsMathMat4MakeRotation(UtilsMathMat4* mat, float angle, float x, float y, float z);
void UtilsMathMat4MakeTranslation(UtilsMathMat4* mat, float x, float y, float z);
void UtilsMathMat4MakeScale(UtilsMathMat4* mat, float x, float y, float z);
void UtilsMathMat4MakeFrustum(UtilsMathMat4* mat, float left, float right, float bottom, float top, float nearZ,
                              float farZ);
void UtilsMathMat4MakeOrtho(UtilsMathMat4* mat, float left, float right, float bottom, float top, float nearZ,
                            float farZ);
// out = a x b; out may be a but not b.
void UtilsMathMat4Multiply(UtilsMathMat4* out, const UtilsMathMat4* a, const UtilsMathMat4* b);
void UtilsMathMat4Copy(UtilsMathMat4* dst, const UtilsMathMat4* src);
void UtilsMathMat4Transpose(UtilsMathMat4* dst, const UtilsMathMat4* src);
// 0, or 3 for a singular matrix (dst then holds partly reduced values).
int UtilsMathMat4Inverse(UtilsMathMat4* dst, const UtilsMathMat4* src);
// Internal, not exported: the in-place core of the inverse.
int UtilsMathMat4InvertInPlace(UtilsMathMat4* mat);
UtilsMathVec3 UtilsMathMat4TransformVec3(const UtilsMathMat4* mat, UtilsMathVec3 v);
UtilsMathVec4 UtilsMathMat4TransformVec4(const UtilsMathMat4* mat, UtilsMathVec4 v);

UtilsMathVec3 UtilsMathVec3Add(UtilsMathVec3 a, UtilsMathVec3 b);
UtilsMathVec3 UtilsMathVec3Sub(UtilsMathVec3 a, UtilsMathVec3 b);
UtilsMathVec3 UtilsMathVec3Scale(UtilsMathVec3 v, float s);
float UtilsMathVec3Dot2(UtilsMathVec3 a, UtilsMathVec3 b);
float UtilsMathVec3Dot3(UtilsMathVec3 a, UtilsMathVec3 b);
float UtilsMathVec3Magnitude(UtilsMathVec3 v);
UtilsMathVec3 UtilsMathVec3Normalize(UtilsMathVec3 v);
UtilsMathVec4 UtilsMathVec4Add(UtilsMathVec4 a, UtilsMathVec4 b);
UtilsMathVec4 UtilsMathVec4Sub(UtilsMathVec4 a, UtilsMathVec4 b);
UtilsMathVec4 UtilsMathVec4Scale(UtilsMathVec4 v, float s);
float UtilsMathVec4Dot2(UtilsMathVec4 a, UtilsMathVec4 b);
float UtilsMathVec4Dot3(UtilsMathVec4 a, UtilsMathVec4 b);
float UtilsMathVec4Dot4(UtilsMathVec4 a, UtilsMathVec4 b);

float UtilsMathCosFloat(float x);
float UtilsMathSinFloat(float x);
float UtilsMathSqrtFloat(float x);
float UtilsMathFabsFloat(float x);
// Nearest integer, ties to even, whatever the thread's rounding mode.
float UtilsMathRound(float x);
uint32_t UtilsMathClz(uint32_t x);
uint32_t UtilsMathClzU64(uint64_t x);
uint32_t UtilsMathPopcount(uint32_t x);

// Correctly rounded (nearest even) half; overflow gives infinity.
uint16_t InnerF32ToF16(float x);
}

#endif
