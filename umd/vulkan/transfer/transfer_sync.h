// What every transfer builder asks of the sync manager and the format
// query in the same words.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_SYNC_H
#define UMD_VULKAN_TRANSFER_TRANSFER_SYNC_H

#include <cstdint>

#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/device/sync_manager.h"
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

}  // namespace Core

#endif
