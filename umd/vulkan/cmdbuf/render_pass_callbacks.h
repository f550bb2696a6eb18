// What a command buffer hands its render-pass instance to run at the end
// of a subpass: the pre-emit callback (after the binning work, before the
// rendering list opens), the post-emit callback (after the rendering jobs)
// and, for a pass abandoned with nothing to render, the retreat callback.
// They emit the chain's cache-flush jobs, join the deferred work, and
// finish the queries that ended inside the subpass.
//
// The instance does not look at what the callbacks return, so a callback
// that cannot finish its queries also stores the failure where the command
// buffer reads it back (`recordedError`): vkEndCommandBuffer reports it,
// where the queries would otherwise never become available.
#ifndef UMD_VULKAN_CMDBUF_RENDER_PASS_CALLBACKS_H
#define UMD_VULKAN_CMDBUF_RENDER_PASS_CALLBACKS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/query/query_info.h"

namespace Core {

class Query;
class StateBundle;
class TreeRenderer;

using QueryList = Utils::Vector<Query*>;
using QueryGroups = Utils::Vector<QueryList*>;

// The user data of the pre- and post-emit callbacks.
struct CallBackEmitInfo {
    CallBackEmitInfo(QueryGroups& groups, HostMemAllocator& allocator) : queryGroups(&groups), hostAllocator(&allocator)
    {
    }

    // The no-draw, summed or timestamp list is not empty.
    bool hasQueries = false;
    bool hasPrimitiveQueries = false;
    bool hasBinningJobs = false;
    TreeRenderer* treeRenderer = nullptr;
    QueryList* primitiveQueries = nullptr;
    bool hasXfbQueries = false;
    QueryList* xfbQueries = nullptr;
    CommandListPool* deferringPool = nullptr;
    uint64_t binningRenderingCacheFlushJob = 0;
    uint64_t nullJob = 0;
    StateBundle* stateBundle = nullptr;
    QueryList* noDrawQueries = nullptr;
    QueryList* summedQueries = nullptr;
    Utils::Vector<TimeStampQueryInfo>* timestamps = nullptr;
    bool* subpassShadingFlush = nullptr;
    QueryGroups* queryGroups;
    HostMemAllocator* hostAllocator;
    ApiMode apiMode = ApiMode::VULKAN;
    // Receives the first failure of the callbacks; null: not kept.
    ErrorCode* recordedError = nullptr;
};

// The user data of the retreat callback.
struct RetreatInfo {
    RetreatInfo(HostMemAllocator& allocator, QueryGroups& groups) : hostAllocator(&allocator), queryGroups(&groups) {}

    uint64_t binningOnlyCacheFlushJob = 0;
    // The no-draw, summed, primitive or timestamp list is not empty.
    bool hasQueries = false;
    bool hasXfbQueries = false;
    HostMemAllocator* hostAllocator;
    QueryGroups* queryGroups;
    QueryList* noDrawQueries = nullptr;
    QueryList* primitiveQueries = nullptr;
    QueryList* xfbQueries = nullptr;
    Utils::Vector<TimeStampQueryInfo>* timestamps = nullptr;
    ErrorCode* recordedError = nullptr;
};

// user is a CallBackEmitInfo.
VkResult PreEmitCallBack(CommandListPool& pool, CommandMemAllocator& memory, const void* user);
VkResult PostEmitCallBack(CommandListPool& pool, CommandMemAllocator& memory, const void* user);
// user is a RetreatInfo.
VkResult RetreatCallBack(CommandListPool& pool, CommandMemAllocator& memory, const void* user);

}  // namespace Core

#endif
