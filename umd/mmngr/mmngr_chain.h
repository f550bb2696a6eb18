// Append-only allocator: requests are bumped out of segments one after the
// other and everything goes back at once.  With reuse set, a reset keeps
// the segments on a free list that later requests take first-fit.
#ifndef UMD_MMNGR_MMNGR_CHAIN_H
#define UMD_MMNGR_MMNGR_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/memory_region_context.h"
#include "umd/mmngr/memory_registry.h"
#include "umd/mmngr/mmngr_types.h"
#include "umd/utils/containers/dlist.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Mmngr {

struct MmngrMetadata;

template <typename Context, typename Records>
class ChainAllocatorInternal;

// Bookkeeping for one region. The embedded link lets a record sit in one list at a time, either a
// chain's segments or the free list.
struct ChainAllocatorInternalSegment {
    void* owner = nullptr;
    MemoryRegion* region = nullptr;
    Utils::DlistLink link;

    // Worst case including alignment padding: size 100 with order 4 gives 100 + 16 - 1 = 115,
    // enough wherever the start address falls.
    static uint64_t GetActualSize(uint64_t size, uint64_t order) { return size + (1ULL << order) - 1; }
};
using ChainSegmentList =
    Utils::Dlist<Utils::ListHelper<ChainAllocatorInternalSegment, Utils::DlistLink,
                                   offsetof(ChainAllocatorInternalSegment, link)>>;

struct ChainAllocatorInternalChain {
    ChainSegmentList segments;
    void* owner = nullptr;
    // Sum of the segment sizes asked for in AcquireSegment, not of the callers' request sizes.
    uint64_t requestedBytes = 0;
    Utils::DlistLink link;
};
using ChainList = Utils::Dlist<
    Utils::ListHelper<ChainAllocatorInternalChain, Utils::DlistLink, offsetof(ChainAllocatorInternalChain, link)>>;

// Holds one current chain, which takes new segments, and older chains in m_chains. A request bumps
// the cursor of a SubAllocator and fetches another segment when it does not fit. m_current is kept
// out of m_chains, so code that covers all chains must handle it separately. InitImpl must succeed
// before allocating.
template <typename Context, typename Records = MmngrMetadata>
class ChainAllocatorInternal {
public:
    static constexpr bool HOST = Context::IS_DEVICE == false;

    // Bump window from cursor up to limit over one segment. Zero in both means no segment, so the
    // next request fetches one.
    struct SubAllocator {
        ChainAllocatorInternal* owner = nullptr;
        uint64_t cursor = 0;
        uint64_t limit = 0;

        uint64_t AllocateDevMem(uint64_t size, uint32_t alignOrder)
        {
            return owner == nullptr ? 0 : owner->AllocateCommon(size, alignOrder, *this);
        }
        void Clear()
        {
            cursor = 0;
            limit = 0;
        }
    };

    explicit ChainAllocatorInternal(Context* context)
        : m_context(context), m_active(&m_embedded), m_registry(context, this)
    {
    }
    // Returns no region or metadata itself, so TerminateImpl has to run first, while the context
    // is still usable.
    ~ChainAllocatorInternal()
    {
        m_free.Clear();
        m_chains.Clear();
    }
    ChainAllocatorInternal(const ChainAllocatorInternal&) = delete;
    ChainAllocatorInternal& operator=(const ChainAllocatorInternal&) = delete;

    // The chain is made first, so a failure leaves the settings untouched. outside is kept as a
    // raw pointer that resets and TerminateImpl write through, so it must live at least that long.
    ErrorCode InitImpl(const MemoryInfo& info, uint32_t minOrder, bool reuse, SubAllocator* outside)
    {
        m_current = CreateNewChain();
        if (m_current == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        m_memType = info.memType;
        m_properties = info.properties;
        m_flags = info.flags;
        m_minOrder = static_cast<uint8_t>(minOrder);
        m_reuse = reuse;
        if (outside != nullptr) {
            m_active = outside;
            outside->owner = this;
        }
        m_active->Clear();
        return EC_SUCCESS;
    }

    // With m_minOrder 12, size 100 at order 4 needs 115 and gets 4096, while size 5000 at order 8
    // needs 5255 and gets exactly that.
    uint64_t CalcSegmentSize(uint64_t size, uint32_t alignOrder) const
    {
        uint64_t need = ChainAllocatorInternalSegment::GetActualSize(size, alignOrder);
        uint64_t minimum = 1ULL << m_minOrder;
        return need > minimum ? need : minimum;
    }

    // 0 success, 1 no region, 2 no segment record (or no current chain).
    ErrorCode AcquireSegment(uint64_t n, SubAllocator& sub)
    {
        // There is no current chain after TerminateImpl, or when ResetImpl failed to create one.
        if (m_current == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        ChainAllocatorInternalSegment* segment = nullptr;
        // First fit in list order. A larger segment is taken whole, not split.
        for (auto it = m_free.Begin(); it != m_free.End(); ++it) {
            if (it->region->committedSize >= n) {
                segment = &*it;
                break;
            }
        }
        if (segment != nullptr) {
            m_free.Erase(segment->link);
        } else {
            uint8_t type = static_cast<uint8_t>(m_memType);
            uint8_t props = static_cast<uint8_t>(m_properties);
            MemoryRegion* region = nullptr;
            if (!HOST && IsUnhoardedMemType(type)) {
                BackendAddr hint;
                region = m_context->AllocateMemoryRegionCommon(type, props, m_flags, n, n, &hint);
            } else {
                region = m_context->AcquireMemoryRegionCommon(type, props, m_flags, n, n);
            }
            if (region == nullptr) {
                return EC_OUT_OF_DEVICE_MEMORY;
            }
            void* mem = Records::AllocMetadata(sizeof(ChainAllocatorInternalSegment));
            if (mem == nullptr) {
                // The region has no record yet, so nothing could give it back later.
                m_context->ReleaseMemoryRegion(region);
                return EC_OUT_OF_HOST_MEMORY;
            }
            segment = new (mem) ChainAllocatorInternalSegment();
            segment->owner = this;
            segment->region = region;
        }
        m_current->segments.PushFront(segment->link);
        m_current->requestedBytes += n;
        // The window spans the full committed size, which may exceed n. What was left of this
        // SubAllocator's previous segment is not handed out again before a reset.
        sub.cursor = segment->region->baseAddr;
        sub.limit = segment->region->baseAddr + segment->region->committedSize;
        return EC_SUCCESS;
    }

    // Bump step: the address, or 0 when the request does not fit.
    uint64_t SubAllocate(uint64_t size, uint32_t alignOrder, SubAllocator& sub) const
    {
        // Cursor 0x1010, order 8 and size 0x20 give address 0x1100 and a new cursor of 0x1120.
        uint64_t align = 1ULL << alignOrder;
        uint64_t a = Utils::Pow2U64RoundUp(sub.cursor, align);
        // The two comparisons against cursor and a catch wrap-around of the rounding and of the
        // sum. A request ending exactly at limit fits; a cleared window fails because a and limit
        // are both 0.
        if (a >= sub.limit || a < sub.cursor || a + size > sub.limit || a + size < a) {
            return 0;
        }
        sub.cursor = a + size;
        return a;
    }
    uint64_t AllocateCommon(uint64_t size, uint32_t alignOrder, SubAllocator& sub)
    {
        uint64_t a = SubAllocate(size, alignOrder, sub);
        if (a != 0) {
            return a;
        }
        return AllocateFromSegment(size, alignOrder, sub);
    }
    uint64_t AllocateDevMemBase(uint64_t size, uint32_t alignOrder, SubAllocator& sub)
    {
        return AllocateCommon(size, alignOrder, sub);
    }
    uint64_t AllocateFromSegment(uint64_t size, uint32_t alignOrder, SubAllocator& sub)
    {
        // The requested size already includes the alignment padding, so the retry below is meant
        // to fit in the new segment.
        if (AcquireSegment(CalcSegmentSize(size, alignOrder), sub) != EC_SUCCESS) {
            return 0;
        }
        return SubAllocate(size, alignOrder, sub);
    }
    uint64_t AllocateDevMemImpl(uint64_t size, uint32_t alignOrder) { return AllocateCommon(size, alignOrder, *m_active); }
    uint64_t AllocateHostMemImpl(uint64_t size, uint32_t alignOrder)
    {
        return AllocateCommon(size, alignOrder, *m_active);
    }

    void ResetImpl()
    {
        if (m_reuse) {
            ResetAllChain();
        } else {
            ReleaseAllChain();
            // ReleaseAllChain destroyed the current chain too. If no new one can be made,
            // m_current stays null and allocations return 0.
            m_current = CreateNewChain();
        }
    }
    void TerminateImpl() { ReleaseAllChain(); }

    // Moves segments to the free list but keeps the chains, m_current included. Addresses handed
    // out earlier become invalid, since their segments can be issued again.
    void ResetAllChain()
    {
        for (auto it = m_chains.Begin(); it != m_chains.End(); ++it) {
            m_free.Splice(m_free.End(), it->segments);
        }
        if (m_current != nullptr) {
            m_free.Splice(m_free.End(), m_current->segments);
        }
        // Otherwise the old window would keep serving memory from a segment that is now on the
        // free list.
        m_active->Clear();
    }
    // Each item is unlinked before its release, because the link lives inside the memory being
    // freed.
    void ReleaseAllChain()
    {
        while (m_free.count != 0) {
            ChainAllocatorInternalSegment& segment = m_free.Front();
            m_free.Erase(segment.link);
            ReleaseSegment(&segment);
        }
        while (m_chains.count != 0) {
            ChainAllocatorInternalChain& chain = m_chains.Front();
            m_chains.Erase(chain.link);
            ReleaseChain(&chain);
        }
        if (m_current != nullptr) {
            ReleaseChain(m_current);
            m_current = nullptr;
        }
        m_active->Clear();
    }
    void ReleaseChain(ChainAllocatorInternalChain* chain)
    {
        while (chain->segments.count != 0) {
            ChainAllocatorInternalSegment& segment = chain->segments.Front();
            chain->segments.Erase(segment.link);
            ReleaseSegment(&segment);
        }
        chain->owner = nullptr;
        // The chain was built with placement new, so its destructor is called by hand before the
        // memory goes back.
        chain->~ChainAllocatorInternalChain();
        Records::FreeMetadata(chain);
    }
    void ReleaseSegment(ChainAllocatorInternalSegment* segment)
    {
        // The region goes first, as its pointer is read from the record freed below.
        m_context->ReleaseMemoryRegion(segment->region);
        segment->~ChainAllocatorInternalSegment();
        Records::FreeMetadata(segment);
    }
    ChainAllocatorInternalChain* CreateNewChain()
    {
        void* mem = Records::AllocMetadata(sizeof(ChainAllocatorInternalChain));
        if (mem == nullptr) {
            return nullptr;
        }
        ChainAllocatorInternalChain* chain = new (mem) ChainAllocatorInternalChain();
        chain->owner = this;
        return chain;
    }
    // On failure the current chain stays in use.
    ChainAllocatorInternalChain* CreateChain()
    {
        ChainAllocatorInternalChain* chain = CreateNewChain();
        if (chain == nullptr) {
            return nullptr;
        }
        if (m_current != nullptr) {
            m_chains.PushFront(m_current->link);
        }
        m_current = chain;
        // Makes the next request take a segment for the new chain instead of continuing in one
        // that belongs to the former chain and goes away with it.
        m_active->Clear();
        return chain;
    }
    ChainAllocatorInternalChain* GetCurrentChain() const { return m_current; }
    // The current chain is refused because it is not linked in m_chains. Any other chain must be
    // in that list, and its pointer is invalid afterwards.
    void DeleteChain(ChainAllocatorInternalChain* chain)
    {
        if (chain == nullptr || chain == m_current) {
            return;
        }
        m_chains.Erase(chain->link);
        ReleaseChain(chain);
    }

    // Covers the current chain only, like GetMemorySize and DumpMemory; older chains and free
    // segments are left out.
    void SyncMem(uint8_t direction)
    {
        if (m_current == nullptr) {
            return;
        }
        for (auto it = m_current->segments.Begin(); it != m_current->segments.End(); ++it) {
            MemoryRegion* region = it->region;
            m_context->SyncMemoryRegion(region, region->baseAddr, region->committedSize, direction);
        }
    }
    uint64_t GetMemorySize()
    {
        if (m_current == nullptr) {
            return 0;
        }
        return CommittedSizeOfRegions(m_current->segments.Begin(), m_current->segments.End());
    }
    void DumpMemory()
    {
        if (m_current == nullptr) {
            return;
        }
        for (auto it = m_current->segments.Begin(); it != m_current->segments.End(); ++it) {
            MemoryRegion* region = it->region;
            if (region == nullptr) {
                return;
            }
            void* cpu = m_context->MapMemoryRegion(region->baseAddr, 0, region->committedSize, 7);
            // A failed mapping ends the walk, so the remaining segments are not visited.
            if (cpu == nullptr) {
                return;
            }
            m_context->SyncMemory(reinterpret_cast<uint64_t>(cpu), region->committedSize, 1);
            // The memory-dump trace hook records nothing in this system.
            m_context->UnMapMemoryRegion(cpu, region->committedSize);
        }
    }

    ChainSegmentList& GetFreeSegments() { return m_free; }
    ChainList& GetChains() { return m_chains; }

private:
    uint64_t m_memType = 0;
    uint64_t m_properties = 0;
    uint64_t m_flags = 0;
    uint8_t m_minOrder = 0;
    bool m_reuse = false;
    ChainAllocatorInternalChain* m_current = nullptr;
    ChainList m_chains;
    Context* m_context;
    // Points to m_embedded unless InitImpl was given an outside SubAllocator.
    SubAllocator* m_active;
    SubAllocator m_embedded;
    ChainSegmentList m_free;
    MemroyRegistryHelper m_registry;
};

// Forwards setup, reset and sync. It has no allocation method, so requests go through GetImpl or a
// bound SubAllocator.
template <typename Context, typename Records = MmngrMetadata>
class ChainAllocator {
public:
    using Internal = ChainAllocatorInternal<Context, Records>;
    explicit ChainAllocator(Context* context) : m_impl(context) {}
    ErrorCode Init(const MemoryInfo& info, uint32_t minOrder, bool reuse, typename Internal::SubAllocator* outside)
    {
        return m_impl.InitImpl(info, minOrder, reuse, outside);
    }
    void Reset() { m_impl.ResetImpl(); }
    void Terminate() { m_impl.TerminateImpl(); }
    void SyncMem(uint8_t direction) { m_impl.SyncMem(direction); }
    Internal* GetImpl() { return &m_impl; }

private:
    Internal m_impl;
};

}  // namespace Mmngr

#endif
