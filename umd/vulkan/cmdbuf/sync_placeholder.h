// PLACEHOLDER (sync manager): the two services of the device layer's sync
// manager that command-list pools use, in their thinnest form, until the
// sync manager itself exists: the pool's shared msync comes straight from
// the kernel context's msync pool, and pipeline-stage synchronisations
// merge by the sync manager's rule.  Replace with Core::SyncManager's
// GetMsync and Core::SyncManagerInternal::TryMergePipelineStageSync.
#ifndef UMD_VULKAN_CMDBUF_SYNC_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_SYNC_PLACEHOLDER_H

#include <cstdint>

#include "umd/vulkan/cmdbuf/command_list.h"

namespace Base {
class BaseContext;
class TriQueue;
}  // namespace Base

namespace Core::SyncPlaceholder {

// An msync for the queue, or null.
Base::Msync* GetMsync(Base::BaseContext& context, Base::TriQueue* queue, uint32_t kind);

// Folds next into the open synchronisation when both wait on the same
// object for the same purpose and one covers the other (or their
// destinations agree, when the sources are joined); false otherwise.
bool TryMergePipelineStageSync(SyncParam& open, const SyncParam& next);

}  // namespace Core::SyncPlaceholder

#endif
