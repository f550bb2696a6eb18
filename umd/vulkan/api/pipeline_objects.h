// The object behind compute-pipeline handles.
//
// PLACEHOLDER (pipelines): the thinnest record the compute path needs until
// the pipeline work brings the real Core::Pipeline.  It begins with the
// recording layer's stand-in record, so that the commands that take the
// handle (binding, dispatch) read what they expect.
#ifndef UMD_VULKAN_API_PIPELINE_OBJECTS_H
#define UMD_VULKAN_API_PIPELINE_OBJECTS_H

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/cmdbuf/pipeline_placeholder.h"
#include "umd/vulkan/shader/program.h"

namespace Core {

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
