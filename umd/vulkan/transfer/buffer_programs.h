// The compute programs of buffer copies and fills on the compute route:
// work groups of localSizeX x localSizeY x localSizeZ invocations, one
// element per invocation along x.  Both read their three parameter words
// as uniform data (the transfer's parameter block):
//   copy: {source element offset, destination element offset, count}
//   fill: {destination element offset, count, value}
// An invocation at or past the count writes nothing, so the last work
// group of a job may be partly used.
#ifndef UMD_VULKAN_TRANSFER_BUFFER_PROGRAMS_H
#define UMD_VULKAN_TRANSFER_BUFFER_PROGRAMS_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/vulkan/pipeline/internal_program_builder.h"

namespace Core {
namespace ShaderGenerator {

// The compute description both programs are built against: a compute
// pipeline create info with nothing but its structure type.
VkComputePipelineCreateInfo BufferProgramCreateInfo();

// Copies elements of R32_UINT (four bytes) or, for any other format, of
// R8_UINT (one byte) from the uniform texel buffer of set 0 to the storage
// buffer of set 2.
class CopyBuffer : public ProgramBuilder<CopyBuffer> {
public:
    CopyBuffer(uint32_t localSizeX, uint32_t localSizeY, uint32_t localSizeZ, Format elementFormat);

    ErrorCode BuildComputeShader(SourceBuilderInternal<2048>& builder);
    // The three local sizes (31 bits each) and the element's view format
    // (8 bits).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    uint32_t m_localSize[3];
    Format m_elementFormat;
};

// Writes the value into 32-bit elements of the storage buffer of set 2.
class FillBuffer : public ProgramBuilder<FillBuffer> {
public:
    FillBuffer(uint32_t localSizeX, uint32_t localSizeY, uint32_t localSizeZ);

    ErrorCode BuildComputeShader(SourceBuilderInternal<2048>& builder);
    // The three local sizes (31 bits each).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    uint32_t m_localSize[3];
};

}  // namespace ShaderGenerator
}  // namespace Core

#endif
