// The queries of the render pass a command buffer is recording: the lists
// a secondary command buffer hands to the primary that executes it, with
// the counters and flags that travel with them.
//
#ifndef UMD_VULKAN_QUERY_QUERY_INFO_H
#define UMD_VULKAN_QUERY_QUERY_INFO_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class Query;

// Indices of QueryInfo::flags: the kinds of query active while drawing.
constexpr uint32_t QUERY_OCCLUSION = 0;
constexpr uint32_t QUERY_PRIMITIVES_GENERATED = 1;
constexpr uint32_t QUERY_XFB = 2;

// A timestamp written inside a render pass and the stages it waits for.
struct TimeStampQueryInfo {
    Query* query;
    uint64_t stage;
};

struct QueryInfo {
    explicit QueryInfo(HostMemAllocator& allocator)
        : ownedLists(allocator), occlusion{Utils::Vector<Query*>(allocator), Utils::Vector<Query*>(allocator)},
          primitives(allocator), xfb(allocator), timestamps(allocator), hostAllocator(&allocator)
    {
    }
    ~QueryInfo() { DeleteOwnedLists(); }
    QueryInfo(const QueryInfo&) = delete;
    QueryInfo& operator=(const QueryInfo&) = delete;

    void Clear()
    {
        pendingFlag = false;
        drawCount = 0;
        flags[0] = flags[1] = flags[2] = false;
        resultAddress = 0;
        DeleteOwnedLists();
        occlusion[0].Clear();
        occlusion[1].Clear();
        primitives.Clear();
        xfb.Clear();
        timestamps.Clear();
    }

    bool Empty() const
    {
        return occlusion[0].Size() == 0 && occlusion[1].Size() == 0 && primitives.Size() == 0 && xfb.Size() == 0 &&
               timestamps.Size() == 0;
    }

    // Appends this record's lists to `primary`'s and merges the counters:
    // 2 at the first list that cannot grow, the lists appended before it
    // staying appended.
    ErrorCode AppendTo(QueryInfo& primary) const
    {
        if (!Append(primary.occlusion[0], occlusion[0]) || !Append(primary.occlusion[1], occlusion[1]) ||
            !Append(primary.primitives, primitives) || !Append(primary.timestamps, timestamps)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        primary.pendingFlag = primary.pendingFlag || pendingFlag;
        if (!Append(primary.xfb, xfb)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        primary.drawCount += drawCount;
        for (uint32_t i = 0; i < 3; ++i) {
            primary.flags[i] = primary.flags[i] || flags[i];
        }
        return EC_SUCCESS;
    }

    // While set, occlusion queries ended in the render pass go to the
    // second occlusion list.
    bool pendingFlag = false;
    uint32_t drawCount = 0;
    bool flags[3] = {};
    uint64_t resultAddress = 0;
    Utils::Vector<Utils::Vector<Query*>*> ownedLists;
    Utils::Vector<Query*> occlusion[2];
    // Primitives-generated and transform-feedback-stream queries.
    Utils::Vector<Query*> primitives;
    Utils::Vector<Query*> xfb;
    Utils::Vector<TimeStampQueryInfo> timestamps;
    HostMemAllocator* hostAllocator;

private:
    template <typename T>
    static bool Append(Utils::Vector<T>& to, const Utils::Vector<T>& from)
    {
        if (!to.Reserve(to.Size() + from.Size())) {
            return false;
        }
        for (uint64_t i = 0; i < from.Size(); ++i) {
            (void)to.PushBack(from[i]);
        }
        return true;
    }

    void DeleteOwnedLists()
    {
        for (uint64_t i = 0; i < ownedLists.Size(); ++i) {
            hostAllocator->DeleteObject(ownedLists[i]);
        }
        ownedLists.Clear();
    }
};

}  // namespace Core

#endif
