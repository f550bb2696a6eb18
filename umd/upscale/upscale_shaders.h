// The upscaler's vertex and fragment shaders as SPIR-V, compiled from
// shaders/ when the library is built.
#ifndef UMD_UPSCALE_UPSCALE_SHADERS_H
#define UMD_UPSCALE_UPSCALE_SHADERS_H

#include <cstdint>

namespace Nimbrel::UpScale {

extern const uint32_t kSpatialUpscaleVertexCode[];
extern const uint32_t kSpatialUpscaleVertexCodeBytes;
extern const uint32_t kSpatialUpscaleFragmentCode[];
extern const uint32_t kSpatialUpscaleFragmentCodeBytes;

}  // namespace Nimbrel::UpScale

#endif
