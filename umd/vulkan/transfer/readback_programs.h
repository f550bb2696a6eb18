// The programs that load attachments into the tile buffer and write a
// YUV tile buffer out: the readback pair (a quad whose fragments fetch each
// attachment's texel at their own position and write it to the matching
// output; depth goes to the fragment depth, stencil has a draw of its own),
// the YUV pre-frame load through a Y'CbCr sampler and the YUV post-frame
// write-out.  The multisample resolve reuses the readback pair with a
// resolve mask.
#ifndef UMD_VULKAN_TRANSFER_READBACK_PROGRAMS_H
#define UMD_VULKAN_TRANSFER_READBACK_PROGRAMS_H

#include <cstdint>

#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/transfer/transfer_build_info.h"

namespace Core {

class Sampler;

namespace ShaderGenerator {

// How one attachment is fetched.
enum ReadbackSampleMode : uint32_t {
    READBACK_SAMPLE_SINGLE = 1,
    READBACK_SAMPLE_RESOLVE_2 = 2,
    READBACK_SAMPLE_RESOLVE_4 = 3,
    READBACK_SAMPLE_FROM_SINGLE_2 = 4,
    READBACK_SAMPLE_FROM_SINGLE = 5,
    READBACK_SAMPLE_PER_SAMPLE = 6,
};

constexpr uint32_t READBACK_STENCIL_MODE = 2;
constexpr uint32_t READBACK_SLOTS = TRANSFER_VIEW_SLOTS;

// `resolved`: the attachment's bit is in the resolve mask.
ReadbackSampleMode GetReadbackSampleMode(uint32_t samples, bool resolved, bool msFromSingleSample);

class Readback : public ProgramBuilder<Readback> {
public:
    struct ExtraInfo {
        Format dsFormat = 0;
        // Left false by every caller; its branches are not built, and its
        // key bit stays 0.
        bool extraFlag = false;
        uint32_t resolveMask = 0xFFFFFFFFU;
        bool msFromSingleSample = false;
        uint32_t viewMask = 0;
        uint32_t layerCount = 1;
        uint32_t stencilMode = 0;
    };

    // `extra` null: the defaults.
    Readback(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t samples, uint32_t mask, bool frameShader,
             const ExtraInfo* extra);

    ErrorCode BuildVertexShader(SourceBuilderInternal<2048>& builder);
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The depth slot's sample mode (3 bits), frame shader (1), extraFlag
    // (1), the mask (10), each colour slot's sample mode (3) and view
    // format (8), the depth/stencil view format (8) when depth or stencil
    // is read, layered (1), arrayFlag (6).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);
    bool IsFp16NeedSuppress() const { return false; }

    uint32_t GetArrayFlag() const { return m_arrayFlag; }
    bool IsLayered() const { return m_layered; }
    ReadbackSampleMode GetSampleMode(uint32_t slot) const;

private:
    const Format* m_formats;
    uint32_t m_samples;
    ExtraInfo m_extra;
    bool m_layered;
    uint32_t m_arrayFlag;
};

// Loads a YUV image into the tile buffer before the tiles are rendered.
class YuvReadback : public ProgramBuilder<YuvReadback> {
public:
    YuvReadback(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t mask, const Sampler* sampler);

    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The low 8 bits of the first colour format.
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);
    const Sampler* GetSampler() const { return m_sampler; }

private:
    Format m_format;
    const Sampler* m_sampler;
};

// Writes the tile buffer out into a YUV image's planes after the tiles are
// rendered; its source goes on as GLSL text.
class YuvPostFrame : public ProgramBuilder<YuvPostFrame> {
public:
    YuvPostFrame(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t mask);

    ErrorCode BuildVertexShader(SourceBuilderInternal<2048>& builder);
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The low 8 bits of the first colour format.
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    Format m_format;
};

}  // namespace ShaderGenerator
}  // namespace Core

#endif
