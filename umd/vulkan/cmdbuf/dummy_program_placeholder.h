// PLACEHOLDER (internal shaders): the dummy program that the device's dummy
// draw jobs run, one per sample count 1, 2 and 4.  The internal shader
// generator and its program builder do not exist yet; this stands in for
// Core::ShaderGenerator::ProgramBuilder<Core::ShaderGenerator::Dummy>::Build
// with a program whose variant 0 has no pipeline-state object (address 0)
// and the thread-storage word every graphics program starts from.  Replace
// with the builder when the internal shaders land.
#ifndef UMD_VULKAN_CMDBUF_DUMMY_PROGRAM_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_DUMMY_PROGRAM_PLACEHOLDER_H

#include <cstdint>

#include "umd/desc/tsd.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class Device;

namespace ShaderGenerator {

// What the dummy draw job takes from the program's variant 0.
struct DummyProgramVariant {
    uint64_t psoAddress;
    uint64_t tsdWord;
};

inline ErrorCode BuildDummyProgram(const Device&, uint32_t sampleCount, DummyProgramVariant& variant0)
{
    (void)sampleCount;
    // One line of vertex cache and one work-group slot, nothing else.
    variant0.psoAddress = 0;
    variant0.tsdWord = DescLayout::Tsd::FirstWordFields::Pack(0, 0, 0, 1, 0, 0, 0, 0, 1, 0);
    return EC_SUCCESS;
}

}  // namespace ShaderGenerator
}  // namespace Core

#endif
