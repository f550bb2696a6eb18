// What the pipeline side reads of a compiled fragment stage.
//
// PLACEHOLDER (shader stages): the fragment stage object is the shader-stage
// work's; until it comes, Core::FragmentShader is only the holder of its
// per-variant information record, with the fields the pipeline, blend and
// depth-stencil code read, named as they read them.  The interpolation
// lists and the uniform-immediate map come with the stage.
#ifndef UMD_VULKAN_SHADER_FRAGMENT_SHADER_INFO_H
#define UMD_VULKAN_SHADER_FRAGMENT_SHADER_INFO_H

#include <cstdint>

namespace Core {

constexpr uint32_t FRAGMENT_OUTPUTS = 8;
// A per-output channel mask that writes every channel.
constexpr uint8_t FRAGMENT_CHANNELS_ALL = 15;

class FragmentShader {
public:
    struct Info {
        uint32_t flags = 0;
        bool writesDepth = false;
        bool usesDiscard = false;
        bool coverageKill = false;
        bool extraOutput = false;
        bool loadsTileData = false;
        bool forcesSampleShading = false;
        bool loadsDepth = false;
        bool readsCoverage = false;
        bool fsEnabled = true;
        uint32_t totalSize = 0;  // 0 reads as 1
        uint32_t outputMask = 0;
        uint32_t outputComponentMask = 0;
        // Bit i: the shader writes colour output i.
        uint32_t writtenOutputMask = 0;
        // Handed to the blend state of the GLES flavour, one per output.
        uint8_t outputFlags[FRAGMENT_OUTPUTS] = {};
        // The channels the shader writes per output.
        uint8_t outputChannelMasks[FRAGMENT_OUTPUTS] = {
            FRAGMENT_CHANNELS_ALL, FRAGMENT_CHANNELS_ALL, FRAGMENT_CHANNELS_ALL, FRAGMENT_CHANNELS_ALL,
            FRAGMENT_CHANNELS_ALL, FRAGMENT_CHANNELS_ALL, FRAGMENT_CHANNELS_ALL, FRAGMENT_CHANNELS_ALL};
        // Where blend shaders are called from: the code's GPU address, the
        // first call site's byte offset and the distance between sites.
        uint64_t codeAddress = 0;
        uint64_t blendSiteOffset = 0;
        uint64_t blendSiteStride = 0;
    };
};

}  // namespace Core

#endif
