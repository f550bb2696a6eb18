// What the per-draw table builders of a program and of its stages take.
// The builders are members of the program and stage classes, but they
// write command lists and read the bound state, which belong to the
// recording layer above this one: that layer defines them and instantiates
// them for its command-list encoder (cmdbuf/rmu_builder.cpp for the
// resource-mapping tables, cmdbuf/sbd_builder.cpp for the shader-binding
// descriptors).  Nothing in this layer calls them.
#ifndef UMD_VULKAN_SHADER_STAGE_TABLE_BUILDERS_H
#define UMD_VULKAN_SHADER_STAGE_TABLE_BUILDERS_H

#include <cstdint>

namespace Core {

enum PipelineKind : uint32_t;
class CommandMemAllocator;
struct ConstFoldingMergeInfo;
struct GpuRmu;
struct ResourceInfo;

}  // namespace Core

#endif
