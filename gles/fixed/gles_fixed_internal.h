// What the fixed-function files share among themselves: the uniform slots
// the generated programs read and the bodies one file calls in another.
#ifndef GLES_FIXED_GLES_FIXED_INTERNAL_H
#define GLES_FIXED_GLES_FIXED_INTERNAL_H

#include "gles/fixed/gles_fixed.h"

// Vertex uniform block slots (byte offsets).
inline constexpr uint32_t kGlesFixedVertexClipPlane = 0;
inline constexpr uint32_t kGlesFixedVertexUnits = 16;
inline constexpr uint32_t kGlesFixedVertexDiffuseAlpha = 20;
inline constexpr uint32_t kGlesFixedVertexShininess = 24;
inline constexpr uint32_t kGlesFixedVertexFogScale = 28;
inline constexpr uint32_t kGlesFixedVertexSurfaceOnes = 32;
inline constexpr uint32_t kGlesFixedVertexSurfaceVector = 48;
inline constexpr uint32_t kGlesFixedVertexPointAttenuation = 64;
inline constexpr uint32_t kGlesFixedVertexLightCount = 76;
inline constexpr uint32_t kGlesFixedVertexPointMin = 80;
inline constexpr uint32_t kGlesFixedVertexPointMax = 84;
inline constexpr uint32_t kGlesFixedVertexPointFade = 88;
inline constexpr uint32_t kGlesFixedVertexSceneColour = 96;
inline constexpr uint32_t kGlesFixedVertexModelAmbient = 112;
inline constexpr uint32_t kGlesFixedVertexMvp = 128;
inline constexpr uint32_t kGlesFixedVertexNormalMatrix = 192;
inline constexpr uint32_t kGlesFixedVertexSurfaceProjection = 240;
inline constexpr uint32_t kGlesFixedVertexModelView = 304;
inline constexpr uint32_t kGlesFixedVertexAmbientProduct = 368;   // + 16 i
inline constexpr uint32_t kGlesFixedVertexSpotCosine = 496;       // + 4 i
inline constexpr uint32_t kGlesFixedVertexSpotExponent = 528;     // + 4 i
inline constexpr uint32_t kGlesFixedVertexLightPosition = 560;    // + 16 i
inline constexpr uint32_t kGlesFixedVertexAttenuation = 688;      // + 16 i
inline constexpr uint32_t kGlesFixedVertexDiffuseProduct = 816;   // + 16 i
inline constexpr uint32_t kGlesFixedVertexSpecularProduct = 944;  // + 16 i
inline constexpr uint32_t kGlesFixedVertexSpotDirection = 1072;   // + 16 i
inline constexpr uint32_t kGlesFixedVertexEmission = 1200;
inline constexpr uint32_t kGlesFixedVertexTextureMatrix = 1216;  // + 64 n
inline constexpr uint32_t kGlesFixedVertexPalette = 1728;        // + 64 k

// Fragment uniform block slots (byte offsets).
inline constexpr uint32_t kGlesFixedFragmentEnvColour = 256;  // + 16 n
inline constexpr uint32_t kGlesFixedFragmentFogColour = 400;
inline constexpr uint32_t kGlesFixedFragmentClipSign = 416;
inline constexpr uint32_t kGlesFixedFragmentSurfaceVector = 432;
inline constexpr uint32_t kGlesFixedFragmentYuv = 464;  // + 48 n
// The linear-fog offset has a slot of its own, the free vec4 between the
// surface vector and the YUV matrices: sharing 412 with the fog colour's
// alpha let each overwrite the other.
inline constexpr uint32_t kGlesFixedFragmentFogOffset = 448;

static_assert(kGlesFixedFragmentYuv + 48 * kGlesFixedUnits == kGlesFixedFragmentBlockSize);
static_assert(kGlesFixedVertexPalette + 64 * kGlesMatrixStackDepth == kGlesFixedVertexBlockSize);

// Bodies one file of the module calls in another.
void gles_fixed_fog_defaults(gles_context* context);
void gles_fixed_lighting_defaults(gles_context* context);
void gles_fixed_point_defaults(gles_context* context);
void gles_fixed_texenv_defaults(gles_context* context);
void gles_fixed_encode_fog(gles_context* context);
// Rewrites the effective minimum point size slot from the minimum and the
// smooth and sprite flags.
void gles_fixed_publish_point_minimum(gles_fixed_state* state);

// The top of the model-view stack, which lights and clip planes are
// transformed by when they are given.
const gles_matrix* gles_fixed_model_view(const gles_fixed_state* state);

#endif
