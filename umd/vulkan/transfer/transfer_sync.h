// What every transfer builder asks of the sync manager, the format query
// and the internal subpass layouts in the same words.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_SYNC_H
#define UMD_VULKAN_TRANSFER_TRANSFER_SYNC_H

#include <cstdint>

#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/pipeline/internal_layouts.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

// A stage sync between two channel masks inside a transfer's lists.
inline void TransferSync(CommandListPool& pool, uint32_t src, uint32_t dst)
{
    SyncManager::PipelineStageSync(pool, src, dst, false);
}

inline bool IsTransferDepthStencil(Format format)
{
    return FormatQuery::IsDepthStencilFormat(format);
}

// The subpass of an internal program drawing into one target: a
// depth/stencil target as its depth attachment, any other as colour
// target 0 under the program's active mask.
inline SubpassInfo SingleTargetSubpass(uint32_t activeMask, Format target)
{
    const Format formats[1] = {target};
    return IsTransferDepthStencil(target) ? ShaderGenerator::GetSubpassInfo(0, formats, 1, target, 0)
                                          : ShaderGenerator::GetSubpassInfo(activeMask, formats, 1, 0, 0);
}

}  // namespace Core

#endif
