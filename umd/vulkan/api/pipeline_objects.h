// The objects behind pipeline-layout and compute-pipeline handles.
//
// PLACEHOLDER (pipeline layouts, pipelines): the thinnest records the
// compute path needs until the set-layout and pipeline work brings the real
// Core::PipelineLayout and Core::Pipeline.  Each begins with the recording
// layer's stand-in record, so that the commands that take the handle
// (binding, dispatch) read what they expect.
#ifndef UMD_VULKAN_API_PIPELINE_OBJECTS_H
#define UMD_VULKAN_API_PIPELINE_OBJECTS_H

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/cmdbuf/pipeline_placeholder.h"
#include "umd/vulkan/shader/program.h"

namespace Core {

constexpr uint32_t MAX_PUSH_CONSTANT_RANGES = 8;

struct PipelineLayoutObject {
    explicit PipelineLayoutObject(const HostMemAllocator& hostAllocator) : allocator(hostAllocator) {}

    PipelineLayout layout;  // first: what recording reads
    HostMemAllocator allocator;
    uint32_t setLayoutCount = 0;
    uint32_t pushConstantRangeCount = 0;
    VkPushConstantRange pushConstantRanges[MAX_PUSH_CONSTANT_RANGES] = {};
};

struct ComputePipelineObject {
    explicit ComputePipelineObject(HostMemAllocator& hostAllocator)
        : pipeline(hostAllocator), recordingProgram(hostAllocator), allocator(hostAllocator)
    {
    }
    ~ComputePipelineObject() { allocator.DeleteObject(program); }

    Pipeline pipeline;         // first: what binding reads
    Program recordingProgram;  // the compute facts as recording reads them
    HostMemAllocator allocator;
    ProgramInternal* program = nullptr;
};

}  // namespace Core

#endif
