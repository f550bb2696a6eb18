// PLACEHOLDER: see superbin_placeholder.h.
#include "umd/vulkan/renderpass/superbin_placeholder.h"

namespace Core {

// Casts its arguments to void, which only silences unused-parameter warnings, and returns
// EC_SUCCESS; it allocates and writes nothing, so callers have no failure to handle.
ErrorCode Superbin::Orchestrate(AttachmentVector& attachments, SubpassVector& subpasses,
                                LocalGroupSizeDict& localGroupSizeDict, const HostMemAllocator& allocator,
                                bool allowWritableDepthStencil)
{
    (void)attachments;
    (void)subpasses;
    (void)localGroupSizeDict;
    (void)allocator;
    (void)allowWritableDepthStencil;
    return EC_SUCCESS;
}

}  // namespace Core
