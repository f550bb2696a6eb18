#include "umd/vulkan/cmdbuf/fcp_dispatch_placeholder.h"

namespace Core::Fcp {

ErrorCode DispatchIndirect::Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const
{
    // PLACEHOLDER (FCP program operations): the records the FCP reads for
    // this function (the dimension computation over the core count and the
    // program's TCM layout) are the program operations' to fix; the job
    // carries the function, one input of the three counts and one output
    // over the stored job's dimension words.
    (void)m_coreCount;
    GpuFcpCsharp* csharp = static_cast<GpuFcpCsharp*>(AllocCommandData(memory, DescLayout::FcpCsharp::BYTES, false));
    GpuFcpPkc* package = static_cast<GpuFcpPkc*>(AllocCommandData(memory, DescLayout::FcpPkc::BYTES, true));
    if (csharp == nullptr || package == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    GpuFcpCsharpSetAddress(csharp, m_indirect);
    GpuFcpCsharpSetSize(csharp, 1);
    GpuFcpPkcSetIndex(package, 0);
    GpuFcpPkcSetSize(package, 1);
    GpuFcpCmd* command = nullptr;
    const fcpCmdParam output = {1, PATCH_BYTES / OCTAWORD, 1 + PATCH_BYTES / OCTAWORD, 1, 0,
                                m_storedCjd + PATCH_OFFSET, 1};
    if (SetupOutputInternal(memory, command, output) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    const Config config = {GPU_FCP_TYPE_DISPATCH_INDIRECT, command, csharp, 1, package, 1};
    return EmitFcp(memory, pool, config, emit, "dispatch indirect");
}

}  // namespace Core::Fcp
