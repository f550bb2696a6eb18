// Draws on Mesa's llvmpipe for the harnesses of the GL driver's own
// programs: textures and targets of any class, sample count and depth,
// a program's texts drawn over a rectangle and every target read back
// (every sample of a multisampled one).  llvmpipe is reached through
// libglvnd's EGL by Mesa's own vendor file on the surfaceless platform,
// with a GLES 3.2 context, in a child process (see reference_process.h),
// so the test process never loads Mesa.
#ifndef UMD_UTILS_TESTSUPPORT_LLVMPIPE_DRAWS_H
#define UMD_UTILS_TESTSUPPORT_LLVMPIPE_DRAWS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <GLES3/gl32.h>

namespace TestSupport {
namespace Llvmpipe {

// How a texel reads and writes in a shader.
enum class Sampling { kFloat, kInt, kUint, kDepth };

struct Format {
    GLenum internal;
    GLenum format;
    GLenum type;
    uint32_t bytes;
    Sampling sampling;
};

inline constexpr Format kRgba8{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, Sampling::kFloat};
inline constexpr Format kSrgb8A8{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, Sampling::kFloat};
inline constexpr Format kRgb10A2{GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4, Sampling::kFloat};
inline constexpr Format kRgba16f{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8, Sampling::kFloat};
inline constexpr Format kRg16f{GL_RG16F, GL_RG, GL_HALF_FLOAT, 4, Sampling::kFloat};
inline constexpr Format kR16f{GL_R16F, GL_RED, GL_HALF_FLOAT, 2, Sampling::kFloat};
inline constexpr Format kR32f{GL_R32F, GL_RED, GL_FLOAT, 4, Sampling::kFloat};
inline constexpr Format kRgba32f{GL_RGBA32F, GL_RGBA, GL_FLOAT, 16, Sampling::kFloat};
inline constexpr Format kRg32f{GL_RG32F, GL_RG, GL_FLOAT, 8, Sampling::kFloat};
inline constexpr Format kRgba8ui{GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4, Sampling::kUint};
inline constexpr Format kRgba32ui{GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 16, Sampling::kUint};
inline constexpr Format kRg32ui{GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, 8, Sampling::kUint};
inline constexpr Format kRgba16i{GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT, 8, Sampling::kInt};
inline constexpr Format kR32i{GL_R32I, GL_RED_INTEGER, GL_INT, 4, Sampling::kInt};
inline constexpr Format kDepth32f{GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 4, Sampling::kDepth};

// A texture or target: `data` holds its texels sample by sample, each
// sample slice by slice and row by row, in the format's own bytes.
struct Surface {
    Format format = kRgba8;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;    // slices of a 3D texture
    uint32_t samples = 0;  // 0: single-sampled
    bool volume = false;
    std::vector<uint8_t> data;

    uint32_t Planes() const { return samples == 0 ? 1 : samples; }
    size_t Bytes() const { return static_cast<size_t>(width) * height * depth * Planes() * format.bytes; }
};

struct Uniform {
    std::string name;
    char type;  // 'f', 'i', 'u'; 'v' two floats
    uint32_t words[4];
};

struct Target {
    uint32_t index;  // draw buffer
    Surface surface;  // with its contents before the draw
};

struct Draw {
    std::string vertex;  // empty: a pass-through stage of the fragment text's version
    // The vertex inputs at locations 0 (the rectangle's position) and 1 (its
    // texture coordinate).
    std::string attributes[2] = {"position", "in_tex"};
    std::string fragment;
    uint32_t width = 16;
    uint32_t height = 8;
    std::vector<std::pair<std::string, Surface>> sources;  // by sampler uniform name
    std::vector<Uniform> uniforms;
    std::vector<Target> colors;
    bool depth = false;
    uint32_t depthSamples = 0;
    float depthClear = 0.0F;
    // The rectangle's corners (x, y in pixels) and texture coordinates.
    float rect[4] = {0, 0, 16, 8};
    float tex[4][3] = {};
    uint32_t texComponents = 2;
};

// One answer per draw: status byte 0 and the targets' bytes (colour
// targets in order, every sample, then the depth target's floats), or 1
// and what failed; no answers and `why` set when llvmpipe cannot be used.
std::vector<std::vector<uint8_t>> DrawOnLlvmpipe(const std::vector<Draw>& draws, std::string& why);

// A part of a program text to break it by: `from` (its first occurrence)
// becomes `to`, in the fragment text or the vertex text.
struct Break {
    std::string from;
    std::string to;
    bool vertex = false;
};

struct Case {
    std::string name;
    Draw draw;
    // Per colour target, then the depth target (as 32-bit floats): the
    // bytes of every sample, and where only some bytes are defined, a
    // mask (0xFF where a byte counts).
    std::vector<std::vector<uint8_t>> expected;
    std::vector<std::vector<uint8_t>> masks;
    std::vector<Break> breaks;
};

// Every case on llvmpipe: its texts leave exactly the expected bytes, and
// each of its breaks leaves other bytes (or does not build).  Skips where
// llvmpipe cannot be used.
void ExpectCases(const std::vector<Case>& cases);

}  // namespace Llvmpipe
}  // namespace TestSupport

#endif
