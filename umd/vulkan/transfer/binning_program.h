// The binning compute program: a block of 74 named integer constants and a
// body over one uniform buffer and four storage buffers.  Nothing builds
// a program from it yet; the compute program builders keep its pipeline
// layout for it.
#ifndef UMD_VULKAN_TRANSFER_BINNING_PROGRAM_H
#define UMD_VULKAN_TRANSFER_BINNING_PROGRAM_H

#include <cstdint>

#include "umd/vulkan/pipeline/internal_program_builder.h"

namespace Core {
namespace ShaderGenerator {

// How many constant lines the block holds.
constexpr uint32_t BUILD_BINNING_CONSTANTS = 74;

class BuildBinning : public ProgramBuilder<BuildBinning> {
public:
    BuildBinning();

    // Always 0; a builder failure shows in its GetSource.
    ErrorCode BuildComputeShader(SourceBuilderInternal<2048>& source);
    void BuildShaderConstants(SourceBuilderInternal<2048>& source);
    // 64 in 31 bits.
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);
};

}  // namespace ShaderGenerator
}  // namespace Core

#endif
