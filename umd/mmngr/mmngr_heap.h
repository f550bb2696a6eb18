// General-purpose sub-allocator: blocks of any size and power-of-two
// alignment carved out of chunks, one region each.  Free blocks wait in 86
// size-segregated bins; released blocks merge with free neighbours.  One
// heap belongs to one thread slot and runs without locks on its owner.
#ifndef UMD_MMNGR_MMNGR_HEAP_H
#define UMD_MMNGR_MMNGR_HEAP_H

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>

#include "umd/mmngr/memory_handle.h"
#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/memory_region_context.h"
#include "umd/mmngr/memory_registry.h"
#include "umd/mmngr/mmngr_container.h"
#include "umd/mmngr/mmngr_tls.h"
#include "umd/mmngr/mmngr_types.h"
#include "umd/utils/containers/dlist.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Mmngr {

struct MmngrMetadata;

constexpr uint32_t HEAP_BIN_COUNT = 86;
constexpr uint64_t HEAP_LARGE_SPLIT_LIMIT = 2097152;
constexpr uint64_t HEAP_HOST_HEADER = 16;
// Bytes of emptied chunks a thread's host heap keeps for its next
// allocations instead of handing them back to the region context.  Without
// such a reserve a thread that allocates and frees a batch returns and
// re-acquires its chunks on every batch, and every thread then meets the
// others in the context's shared hoard and purge list.
constexpr uint64_t HEAP_KEPT_EMPTY_BYTES = 2097152;
// Block records such a heap keeps when neighbours merge, for the next
// split: every allocation splits off a piece and every free merges one
// back, and a record round trip through the metadata store costs more
// than the rest of the heap's work.
constexpr uint32_t HEAP_KEPT_RECORDS = 256;
// A thread's own host heap keeps the blocks it frees, whole, in lists by
// the size class of their extent (up to this many bytes, header included),
// and hands them straight out again for a request of the same class: a
// program that creates and destroys objects asks for the same sizes over
// and over, and a cached block spares the bin search, the split and the
// merge.  The cache holds at most HEAP_QUICK_BYTES; it is emptied
// into the bins before the heap takes a new chunk, and on reset and exit.
// A program that frees a batch of a few hundred kilobytes and allocates the
// next finds most of it here: with 256 KiB the larger batches overflowed
// the cache and every block past it went through the split and the merge.
constexpr uint64_t HEAP_QUICK_MAX_EXTENT = 8192 + HEAP_HOST_HEADER;
constexpr uint32_t HEAP_QUICK_LISTS = 64;
constexpr uint64_t HEAP_QUICK_BYTES = 1048576;
// ... and at most this much for each chunk the heap holds.  A heap of one
// or two chunks holds little live memory, and a program whose sizes seldom
// repeat filled its cache with blocks no request fitted while it carved
// its requests from pages not touched before: with the whole budget at
// one chunk, every thread held about 190 KiB more than it needed.  A heap
// with many chunks serves many sizes, and the whole budget pays there.
constexpr uint64_t HEAP_QUICK_CHUNK_BYTES = 131072;
// Once the cache has taken this many blocks since its last pass, the next
// request it cannot serve first sends the lists that already held blocks
// at that pass and served no request since back into the bins: blocks of
// sizes the program no longer asks for would otherwise sit in the cache
// while their neighbours' space is carved from pages not touched before.
// The pass waits for such a request, which carves anyway, so that the free
// path stays without a call.
constexpr uint32_t HEAP_QUICK_EPOCH = 512;
constexpr uint32_t HEAP_QUICK_USED_WORDS = Utils::DivCeil(HEAP_QUICK_LISTS, 64);
// The classes: 16 to 64 bytes in steps of 8, then eight to each power of
// two up to 8192, then one more up to HEAP_QUICK_MAX_EXTENT.  A block the
// cache may keep is carved with its class's whole size (the rest is tail
// slack), and freed it goes to the list of the largest class it holds, so
// that any block of a list serves any request of its class.  Lists by
// exact extent held the blocks of a program asking for many sizes in
// hundreds of lists, and the list heads a request read, spread over
// kilobytes, had mostly left the data cache.
constexpr uint64_t HeapQuickClassSize(uint32_t cls)
{
    if (cls < 7) {
        return 16 + 8 * cls;
    }
    if (cls >= HEAP_QUICK_LISTS - 1) {
        return HEAP_QUICK_MAX_EXTENT;
    }
    uint32_t log2 = 6 + (cls - 7) / 8;
    return (1ULL << log2) + ((cls - 7) % 8 + 1) * (1ULL << (log2 - 3));
}
static_assert(HeapQuickClassSize(HEAP_QUICK_LISTS - 2) == 8192 && HEAP_QUICK_USED_WORDS == 1,
              "the classes end at 8 KiB plus one for the largest cached extents, one bitmap word");
// The smallest class of at least and the largest class of at most each
// extent in 8-byte steps: every cached block passes through a look-up.
struct HeapQuickTables {
    uint8_t ceilOfStep[HEAP_QUICK_MAX_EXTENT / 8 + 1];
    uint8_t floorOfStep[HEAP_QUICK_MAX_EXTENT / 8 + 1];
};
constexpr HeapQuickTables MakeHeapQuickTables()
{
    HeapQuickTables t{};
    uint32_t ceil = 0;
    uint32_t floor = 0;
    for (uint64_t step = 0; step <= HEAP_QUICK_MAX_EXTENT / 8; ++step) {
        while (HeapQuickClassSize(ceil) < step * 8) {
            ++ceil;
        }
        while (floor + 1 < HEAP_QUICK_LISTS && HeapQuickClassSize(floor + 1) <= step * 8) {
            ++floor;
        }
        t.ceilOfStep[step] = static_cast<uint8_t>(ceil);
        t.floorOfStep[step] = static_cast<uint8_t>(floor);
    }
    return t;
}
inline constexpr HeapQuickTables HEAP_QUICK_TABLES = MakeHeapQuickTables();
// The smallest class of at least extent bytes, and the largest class of at
// most extent bytes (16 or more), for extents of at most
// HEAP_QUICK_MAX_EXTENT (the callers test that first).
inline uint32_t HeapQuickCeilClass(uint64_t extent)
{
    return HEAP_QUICK_TABLES.ceilOfStep[(extent + 7) >> 3];
}
inline uint32_t HeapQuickFloorClass(uint64_t extent)
{
    return HEAP_QUICK_TABLES.floorOfStep[extent >> 3];
}
// A cached block keeps the link to the next block of its list and its
// extent in its first 16 bytes past the header, the line a request that
// takes it writes next: the block record, kept apart, is then written and
// never read on the way out of the cache.
constexpr uint64_t HEAP_QUICK_MIN_EXTENT = HEAP_HOST_HEADER + 2 * sizeof(uint64_t);
// Whether bytes lie within the extents the cache keeps.
inline bool HeapQuickExtentInRange(uint64_t bytes)
{
    return bytes - HEAP_QUICK_MIN_EXTENT <= HEAP_QUICK_MAX_EXTENT - HEAP_QUICK_MIN_EXTENT;
}
inline bool HeapQuickCacheable(uint64_t extent, uint64_t address)
{
    return HeapQuickExtentInRange(extent) && ((extent | address) & 7) == 0;
}
// Cache-line offsets at which successive host chunks start their blocks.
constexpr uint32_t HEAP_CHUNK_COLOURS = 8;

// Bin of a block size: 8-byte bins below 512, one per power of two above.
inline uint32_t HeapBinIndex(uint64_t size)
{
    if (size < 8) {
        return 0;
    }
    if (size < 512) {
        return static_cast<uint32_t>(size / 8 - 1);
    }
    uint32_t bin = Utils::Pow2U64FloorLog2(size) + 54;
    return bin < HEAP_BIN_COUNT - 1 ? bin : HEAP_BIN_COUNT - 1;
}

// The bins are kept as free lists whose concatenation, in index order, is
// each bin's ascending order.  Below HEAP_EXACT_LIST_LIMIT every list holds
// one granule step of sizes (the heap's minimum alignment: 8 bytes on the
// host, where the bins below 512 bytes are such steps already, 64 on the
// device): heaps cut their chunks at multiples of the granule, so such a
// list holds blocks of one size, and putting a block in its place, or
// finding the smallest that fits, reads no other block.  From there on each
// power-of-two bin is 2^SplitBits lists by the bits after the size's
// leading one, so that a walk stays short; the last bin is one list.
// Host heaps serve every allocation of the process and take many lists;
// device heaps (command memory above all, one set per command buffer) see
// few, large blocks and keep their lists small.
constexpr uint32_t HEAP_EXACT_LIMIT_LOG2 = 13;
constexpr uint64_t HEAP_EXACT_LIST_LIMIT = 1ULL << HEAP_EXACT_LIMIT_LOG2;

template <uint32_t GranuleLog2, uint32_t SplitBits>
struct HeapListGeometry {
    static constexpr uint64_t GRANULE = 1ULL << GranuleLog2;
    static constexpr uint32_t SPLITS = 1U << SplitBits;
    // Sizes below the granule have a list of their own where blocks of
    // zero extent can be (a device request of 0 bytes placed at the end of
    // its block); host blocks always hold their header.
    static constexpr uint32_t ZERO_LIST = GranuleLog2 > 3 ? 1 : 0;
    static constexpr uint32_t EXACT_LISTS = HEAP_EXACT_LIST_LIMIT / GRANULE - 1 + ZERO_LIST;
    static constexpr uint32_t FIRST_SPLIT_BIN = HEAP_EXACT_LIMIT_LOG2 + 54;
    static constexpr uint32_t COUNT = EXACT_LISTS + (HEAP_BIN_COUNT - 1 - FIRST_SPLIT_BIN) * SPLITS + 1;
    static constexpr uint32_t MAP_WORDS = Utils::DivCeil(COUNT, 64);
    static_assert(MAP_WORDS <= 64, "one word maps the bitmap's words");

    // Free list of a block size; list indices grow with the size.
    static uint32_t Index(uint64_t size)
    {
        if (size < HEAP_EXACT_LIST_LIMIT) {
            return size < GRANULE ? 0 : static_cast<uint32_t>((size >> GranuleLog2) - 1 + ZERO_LIST);
        }
        uint32_t log2 = Utils::Pow2U64FloorLog2(size);
        if (log2 + 54 >= HEAP_BIN_COUNT - 1) {
            return COUNT - 1;
        }
        // The leading one and the SplitBits bits after it: the list within
        // the bin, plus SPLITS.
        uint32_t top = static_cast<uint32_t>(size >> (log2 - SplitBits));
        return log2 * SPLITS + top + (EXACT_LISTS - HEAP_EXACT_LIMIT_LOG2 * SPLITS - SPLITS);
    }
    // First free list of a bin: the list of the bin's smallest size.
    static uint32_t FirstOfBin(uint32_t bin)
    {
        if (bin < 63) {
            return Index(bin == 0 ? 0 : (bin + 1) * 8ULL);
        }
        if (bin < FIRST_SPLIT_BIN) {
            return Index(1ULL << (bin - 54));
        }
        if (bin >= HEAP_BIN_COUNT - 1) {
            return COUNT - 1;
        }
        return EXACT_LISTS + (bin - FIRST_SPLIT_BIN) * SPLITS;
    }
};

using HostHeapLists = HeapListGeometry<3, 5>;
using DeviceHeapLists = HeapListGeometry<6, 3>;

constexpr uint32_t HEAP_BIN_SPLIT_BITS = 5;
constexpr uint32_t HEAP_BIN_SPLITS = HostHeapLists::SPLITS;
constexpr uint32_t HEAP_EXACT_LISTS = HostHeapLists::EXACT_LISTS;
constexpr uint32_t HEAP_FIRST_SPLIT_BIN = HostHeapLists::FIRST_SPLIT_BIN;
constexpr uint32_t HEAP_LIST_COUNT = HostHeapLists::COUNT;
constexpr uint32_t HEAP_LIST_MAP_WORDS = HostHeapLists::MAP_WORDS;

// First free list of a bin (host heaps).
inline uint32_t HeapFirstListOfBin(uint32_t bin)
{
    return HostHeapLists::FirstOfBin(bin);
}

// Free list of a block size (host heaps).
inline uint32_t HeapListIndex(uint64_t size)
{
    return HostHeapLists::Index(size);
}

struct HeapChunk;

struct HeapBlock {
    HeapBlock(void* ownerHeap, HeapChunk* owningChunk, uint64_t addr, uint64_t bytes)
        : owner(ownerHeap), chunk(owningChunk), free(1), address(addr), size(bytes)
    {
    }
    void* owner;
    HeapChunk* chunk;
    uint8_t free;
    uint64_t address;
    uint64_t size;
    uint64_t headSlack = 0;
    uint64_t tailSlack = 0;
    Utils::DlistLink chunkLink;
    Utils::DlistLink binLink;
};

using HeapBlockChunkList = Utils::Dlist<Utils::ListHelper<HeapBlock, Utils::DlistLink, offsetof(HeapBlock, chunkLink)>>;
using HeapBlockOfBinLink = Utils::ListHelper<HeapBlock, Utils::DlistLink, offsetof(HeapBlock, binLink)>;

struct HeapChunk {
    void* owner = nullptr;
    MemoryRegion* region = nullptr;
    uint64_t base = 0;
    uint64_t size = 0;
    uint32_t liveCount = 0;
    HeapBlockChunkList blocks;
    Utils::DlistLink chunkLink;
};

template <typename Context, typename Records = MmngrMetadata>
class HeapAllocatorInternal {
public:
    static constexpr bool HOST = Context::IS_DEVICE == false;
    static constexpr uint32_t MIN_ALIGN_SHIFT = HOST ? 0 : 6;
    using ChunkList = Utils::Dlist<Utils::ListHelper<HeapChunk, Utils::DlistLink, offsetof(HeapChunk, chunkLink)>>;
    using Lists = std::conditional_t<HOST, HostHeapLists, DeviceHeapLists>;

    HeapAllocatorInternal(Context* context, int32_t ownerSlot, bool keepChunks)
        : m_minSplit(keepChunks ? 1 : 8),
          m_context(context),
          m_ownerSlot(ownerSlot),
          m_keepChunks(keepChunks),
          m_registry(context, this)
    {
    }
    ~HeapAllocatorInternal()
    {
        ReleaseKeptRecords();
        FreeBinHeads();
    }
    HeapAllocatorInternal(const HeapAllocatorInternal&) = delete;
    HeapAllocatorInternal& operator=(const HeapAllocatorInternal&) = delete;

    ErrorCode InitImpl(uint8_t memType, uint8_t properties, uint64_t flags, uint32_t chunkOrder)
    {
        uint64_t minAlign = 1ULL << MIN_ALIGN_SHIFT;
        m_minAlign = minAlign < 8 ? 8 : minAlign;
        m_chunkSize = 1ULL << (chunkOrder % 64);
        m_memType = memType;
        m_properties = properties;
        m_flags = flags;
        return EC_SUCCESS;
    }

    // Device form: the allocation is described by the handle.
    ErrorCode AllocateImpl(MemoryHandle& handle, uint64_t size, uint32_t alignLog2)
    {
        HeapBlock* block = nullptr;
        ErrorCode ret = DoAllocation(size, alignLog2, block, 0);
        if (ret != EC_SUCCESS) {
            return ret;
        }
        IncreaseAllocCnt(block->chunk);
        MemoryRegion* region = block->chunk->region;
        handle.allocator = this;
        handle.region = region;
        handle.block = block;
        handle.context = m_context;
        handle.gpuAddr = block->address;
        handle.cpuAddr = 0;
        if (region != nullptr &&
            (region->properties == 2 || (region->properties == 3 && (region->flags & 3) != 0))) {
            handle.cpuAddr = region->auxAddr + (block->address - region->baseAddr);
        }
        handle.size = size;
        return EC_SUCCESS;
    }
    void FreeImpl(MemoryHandle& handle)
    {
        if (handle.block == nullptr) {
            return;
        }
        DoFree(static_cast<HeapAllocatorInternal*>(handle.allocator), static_cast<HeapBlock*>(handle.block));
    }

    // Host form: a 16-byte header (block size, block record) precedes the
    // caller's bytes.
    void* AllocateImpl(uint64_t size, uint32_t alignLog2)
    {
        if (HOST && alignLog2 <= 3) {
            void* cached = TakeCachedBlock(size);
            if (cached != nullptr) {
                return cached;
            }
        }
        if (HOST && m_quickPushes >= HEAP_QUICK_EPOCH) {
            ReleaseIdleQuickLists();
        }
        HeapBlock* block = nullptr;
        if (size > ~0ULL - HEAP_HOST_HEADER) {
            return nullptr;
        }
        // A block the cache may take later is carved to its class's size.
        uint64_t carve = size + HEAP_HOST_HEADER;
        if (HOST && alignLog2 <= 3 && m_quickOn && carve <= HEAP_QUICK_MAX_EXTENT) {
            carve = HeapQuickClassSize(HeapQuickCeilClass(carve));
        }
        if (DoAllocation(carve, alignLog2, block, HEAP_HOST_HEADER) != EC_SUCCESS) {
            return nullptr;
        }
        if (carve != size + HEAP_HOST_HEADER) {
            block->tailSlack += carve - (size + HEAP_HOST_HEADER);
            block->size = size + HEAP_HOST_HEADER;
        }
        IncreaseAllocCnt(block->chunk);
        uint64_t* header = reinterpret_cast<uint64_t*>(block->address);
        header[0] = size + HEAP_HOST_HEADER;
        header[1] = reinterpret_cast<uint64_t>(block);
        return reinterpret_cast<void*>(block->address + HEAP_HOST_HEADER);
    }
    void FreeImpl(void* pointer)
    {
        if (pointer == nullptr) {
            return;
        }
        HeapBlock* block = reinterpret_cast<HeapBlock*>(reinterpret_cast<uint64_t*>(pointer)[-1] & ~7ULL);
        if (CacheFreedBlock(block)) {
            return;
        }
        DoFree(static_cast<HeapAllocatorInternal*>(block->owner), block);
    }
    // A cached block for a request of size bytes (alignment up to 8, which
    // every block address has), its header written, or null when the list
    // of the request's class is empty.
    __attribute__((always_inline)) void* TakeCachedBlock(uint64_t size)
    {
        if constexpr (!HOST) {
            return nullptr;
        }
        if (!m_quickOn || size > HEAP_QUICK_MAX_EXTENT - HEAP_HOST_HEADER) {
            return nullptr;
        }
        uint32_t list = HeapQuickCeilClass(size + HEAP_HOST_HEADER);
        uint64_t*& head = m_quick[list];
        uint64_t* cached = head;
        if (cached == nullptr) {
            return nullptr;
        }
        head = reinterpret_cast<uint64_t*>(cached[0]);
        if (head == nullptr) {
            m_quickUsed[0] &= ~(1ULL << list);
        }
        m_quickServed[0] |= 1ULL << list;
        uint64_t extent = cached[1];
        m_quickBytes -= extent;
        --m_quickCount;
        uint64_t* header = cached - 2;
        HeapBlock* record = reinterpret_cast<HeapBlock*>(header[1]);
        record->tailSlack = extent - (size + HEAP_HOST_HEADER);
        record->size = size + HEAP_HOST_HEADER;
        header[0] = size + HEAP_HOST_HEADER;
        return cached;
    }
    // Keeps a block its owner frees, whole, for the owner's next requests;
    // false when it is another heap's, too large, or the cache is full.
    __attribute__((always_inline)) bool CacheFreedBlock(HeapBlock* block)
    {
        if constexpr (!HOST) {
            return false;
        }
        if (block->owner != this || !m_quickOn) {
            return false;
        }
        uint64_t extent = block->size + block->tailSlack;
        if (!HeapQuickCacheable(extent, block->address) || !QuickRoomFor(m_quickBytes + extent)) {
            return false;
        }
        ++m_quickPushes;
        // Stays in use for the chunk and the bins, in the list of the
        // largest class it holds.
        uint32_t list = HeapQuickFloorClass(extent);
        uint64_t*& head = m_quick[list];
        uint64_t* cached = reinterpret_cast<uint64_t*>(block->address + HEAP_HOST_HEADER);
        cached[0] = reinterpret_cast<uint64_t>(head);
        cached[1] = extent;
        head = cached;
        m_quickUsed[0] |= 1ULL << list;
        m_quickBytes += extent;
        ++m_quickCount;
        return true;
    }
    // Whether the cache may hold bytes in all (see HEAP_QUICK_CHUNK_BYTES).
    __attribute__((always_inline)) bool QuickRoomFor(uint64_t bytes) const
    {
        return bytes <= HEAP_QUICK_CHUNK_BYTES ||
               (bytes <= HEAP_QUICK_BYTES && bytes <= m_chunks.count * HEAP_QUICK_CHUNK_BYTES);
    }
    // The pass of HEAP_QUICK_EPOCH: releases the lists idle since the last
    // one into the bins and notes which lists hold blocks now.
    __attribute__((noinline)) void ReleaseIdleQuickLists()
    {
        if constexpr (!HOST) {
            return;
        }
        m_quickPushes = 0;
        for (uint32_t word = 0; word < HEAP_QUICK_USED_WORDS; ++word) {
            uint64_t idle = m_quickUsed[word] & m_quickHeld[word] & ~m_quickServed[word];
            m_quickUsed[word] &= ~idle;
            for (; idle != 0; idle &= idle - 1) {
                ReleaseQuickList(word * 64 + CtzU64(idle));
            }
            m_quickHeld[word] = m_quickUsed[word];
            m_quickServed[word] = 0;
        }
    }
    // Releases the blocks of one list into the bins as ordinary frees
    // would, newest first; the caller clears the list's bit.
    void ReleaseQuickList(uint32_t list)
    {
        uint64_t*& head = m_quick[list];
        while (head != nullptr) {
            uint64_t* cached = head;
            head = reinterpret_cast<uint64_t*>(cached[0]);
            HeapBlock* block = reinterpret_cast<HeapBlock*>(cached[-1]);
            m_quickBytes -= block->size + block->tailSlack;
            --m_quickCount;
            HeapChunk* chunk = block->chunk;
            ReleaseBlock(block);
            DecreaseAllocCnt(chunk, true);
        }
    }
    // Releases every cached block into the bins as an ordinary free would.
    void ReleaseQuickBlocks()
    {
        if (!HOST || m_quickCount == 0) {
            return;
        }
        // Only the non-empty lists, in ascending extent, each newest first.
        for (uint32_t word = 0; word < HEAP_QUICK_USED_WORDS; ++word) {
            uint64_t bits = m_quickUsed[word];
            m_quickUsed[word] = 0;
            for (; bits != 0; bits &= bits - 1) {
                ReleaseQuickList(word * 64 + CtzU64(bits));
            }
        }
        m_quickPushes = 0;
        for (uint32_t word = 0; word < HEAP_QUICK_USED_WORDS; ++word) {
            m_quickHeld[word] = 0;
            m_quickServed[word] = 0;
        }
    }
    uint32_t GetQuickBlockCount() const { return m_quickCount; }
    uint64_t GetQuickBytes() const { return m_quickBytes; }

    void ResetImpl()
    {
        // A heap that holds nothing has nothing to give back (command
        // memory resets all its heaps on every begin, most of them unused).
        if (m_chunks.count == 0 && m_binWords == 0 && m_quickCount == 0 && m_keptRecordCount == 0 &&
            m_remoteHead.load(std::memory_order_acquire) == nullptr &&
            m_stashCount.load(std::memory_order_acquire) == 0) {
            return;
        }
        ReleaseQuickBlocks();
        ReleaseDeferedBlock();
        ResetFreebin();
        DeleteAllChunk();
        ReleaseKeptRecords();
    }
    void TerminateImpl() { ResetImpl(); }

    void OrphanStateChange(bool exiting)
    {
        if (exiting) {
            ReleaseDeferedBlock();
            // Nobody allocates from an orphan: its reserve goes back.
            ReleaseQuickBlocks();
            // What the exiting thread frees from here on goes to the bins.
            m_quickOn = false;
            ReleaseEmptyChunks();
            ReleaseKeptRecords();
            ReleaseHeadsOfEmptyOrphan();
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            ReleaseDeferedBlock(true);
        }
    }
    void Adopt()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quickOn = KeepsRecords();
    }

    void DoFree(HeapAllocatorInternal* owner, HeapBlock* block);
    void PushRemote(HeapBlock* block)
    {
        HeapBlock* head = m_remoteHead.load(std::memory_order_relaxed);
        do {
            block->binLink.next = reinterpret_cast<Utils::DlistLink*>(head);
            block->binLink.prev = nullptr;
        } while (!m_remoteHead.compare_exchange_weak(head, block, std::memory_order_release,
                                                     std::memory_order_relaxed));
    }
    // The free rule for any caller that is not the owner, including a thread
    // that has no heap of its own to call it through.
    static void FreeToOwner(HeapAllocatorInternal* owner, HeapBlock* block);
    void ReleaseBlock(HeapBlock* block)
    {
        ReleaseBlockPrepare(block);
        InsertIntoBin(block);
    }
    void DeferReleaseBlock(HeapAllocatorInternal* owner, HeapBlock* block);
    void DecreaseAllocCnt(HeapChunk* chunk, bool mayDestroy)
    {
        --chunk->liveCount;
        if (chunk->liveCount != 0) {
            return;
        }
        m_emptyBytes += chunk->size;
        if (!m_keepChunks && mayDestroy && !KeepsEmptyChunk()) {
            DestroyChunk(chunk);
            ReleaseHeadsOfEmptyOrphan();
        }
    }
    // A slot's heap outlives its threads: once it has no owner and no
    // chunk, its list heads go back until a thread allocates from it again.
    void ReleaseHeadsOfEmptyOrphan()
    {
        if (HOST && m_ownerSlot >= 0 && !m_quickOn && m_chunks.count == 0) {
            FreeBinHeads();
        }
    }
    bool HasBinHeads() const { return m_bins != nullptr; }
    void IncreaseAllocCnt(HeapChunk* chunk)
    {
        if (chunk->liveCount++ == 0) {
            m_emptyBytes -= chunk->size;
        }
    }
    // Destroys every chunk without live allocations (not in a keep-chunks
    // heap); the thread's reserve of empty chunks goes back to the context.
    void ReleaseEmptyChunks()
    {
        if (m_keepChunks) {
            return;
        }
        auto it = m_chunks.Begin();
        while (it != m_chunks.End()) {
            HeapChunk* chunk = &*it;
            ++it;
            if (chunk->liveCount == 0) {
                DestroyChunk(chunk);
            }
        }
    }
    // Bytes of the heap's chunks that have no live allocation.
    uint64_t GetEmptyChunkBytes() const { return m_emptyBytes; }
    uint32_t GetKeptRecordCount() const { return m_keptRecordCount; }
    // Returns the kept block records to the metadata store.
    void ReleaseKeptRecords()
    {
        while (m_keptRecordCount != 0) {
            Records::FreeMetadata(m_keptRecords[--m_keptRecordCount]);
        }
    }

    HeapBlock* SearchBlock(uint64_t offset, uint64_t size, HeapChunk* chunk);
    ErrorCode CreateChunk(MemoryRegion& region, HeapChunk*& chunk);
    void DestroyChunk(HeapChunk* chunk);
    MemoryRegion* GetMr(const HeapBlock* block) const { return block->chunk->region; }
    uint64_t GetGpuAddr(const HeapBlock* block) const { return block->address; }
    MemroyRegistryHelper& GetMemroyRegistryHelper() { return m_registry; }
    // Empties the non-empty lists only, found through the bitmap, and
    // leaves their blocks as they are: a reset destroys every block record
    // right after, so unlinking them one by one would be work thrown away.
    void ResetFreebin()
    {
        for (uint64_t words = m_binWords; words != 0; words &= words - 1) {
            uint32_t word = CtzU64(words);
            for (uint64_t bits = m_binMap[word]; bits != 0; bits &= bits - 1) {
                Utils::DlistLink& head = m_bins[word * 64 + CtzU64(bits)];
                head.prev = &head;
                head.next = &head;
            }
            m_binMap[word] = 0;
        }
        m_binWords = 0;
    }
    // Whether every free list is in ascending size order, holds only free
    // blocks of its own sizes, and is marked non-empty exactly when it is.
    bool BinsConsistent() const;
    uint64_t GetMemorySize();
    void DumpMemory();

    uint64_t GetMinSplitSize() const { return m_minSplit; }
    int32_t GetOwnerSlot() const { return m_ownerSlot; }
    ChunkList& GetChunkList() { return m_chunks; }
    // Allocations handed out and not yet freed (cached blocks are free).
    uint64_t GetLiveCount()
    {
        uint64_t n = 0;
        for (auto it = m_chunks.Begin(); it != m_chunks.End(); ++it) {
            n += it->liveCount;
        }
        return n - m_quickCount;
    }

private:
    ErrorCode DoAllocation(uint64_t size, uint32_t alignLog2, HeapBlock*& out, uint64_t headerSize);
    HeapBlock* GetBlockFromBin(uint64_t size, uint32_t alignLog2, uint64_t headroom);
    // The rest of the search when the bins have nothing: the blocks freed
    // by other threads, then the cached blocks, then a new chunk.
    HeapBlock* GetBlockAfterBinMiss(uint64_t size, uint32_t alignLog2, uint64_t headroom, ErrorCode& ret);
    ErrorCode SubAllocate(HeapBlock* block, uint64_t size, uint32_t alignLog2, uint64_t headroom, uint64_t skip);
    ErrorCode TrySplit(HeapBlock* block);
    HeapBlock* GetBlockByNewChunk(uint64_t size, uint32_t alignLog2, uint64_t headroom, ErrorCode& ret);
    ErrorCode CreateChunkBySize(uint64_t size, HeapChunk*& chunk);
    ErrorCode CreateChunkMeta(MemoryRegion* region, uint64_t base, uint64_t size, HeapChunk*& chunk);
    static constexpr uint64_t BIN_HEADS_BYTES = sizeof(Utils::DlistLink) * Lists::COUNT;
    // Sets up the heads of the free lists, all empty; false when their
    // memory cannot be had.
    bool NewBinHeads()
    {
        void* heads = nullptr;
        if constexpr (HOST) {
            // The host heap is where the metadata store's larger records
            // come from: its own heads come straight from the system.
            heads = mmap(nullptr, BIN_HEADS_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            heads = heads == MAP_FAILED ? nullptr : heads;
        } else {
            heads = Records::AllocMetadata(BIN_HEADS_BYTES);
        }
        if (heads == nullptr) {
            return false;
        }
        m_bins = static_cast<Utils::DlistLink*>(heads);
        for (uint32_t i = 0; i < Lists::COUNT; ++i) {
            m_bins[i].prev = &m_bins[i];
            m_bins[i].next = &m_bins[i];
        }
        return true;
    }
    // Only while no block is in a list (no chunk left).
    void FreeBinHeads()
    {
        if (m_bins == nullptr) {
            return;
        }
        if constexpr (HOST) {
            munmap(m_bins, BIN_HEADS_BYTES);
        } else {
            Records::FreeMetadata(m_bins);
        }
        m_bins = nullptr;
    }
    HeapBlock* NewBlock(HeapChunk* chunk, uint64_t address, uint64_t size)
    {
        void* mem = nullptr;
        if (m_keptRecordCount != 0) {
            mem = m_keptRecords[--m_keptRecordCount];
        } else {
            mem = Records::AllocMetadata(sizeof(HeapBlock));
        }
        return mem == nullptr ? nullptr : new (mem) HeapBlock(this, chunk, address, size);
    }
    void DeleteBlock(HeapBlock* block)
    {
        block->~HeapBlock();
        // Not in an orphan (see KeepsEmptyChunk): nobody splits there.
        if (KeepsRecords() && m_quickOn && m_keptRecordCount < HEAP_KEPT_RECORDS) {
            m_keptRecords[m_keptRecordCount++] = block;
            return;
        }
        Records::FreeMetadata(block);
    }
    bool KeepsRecords() const { return HOST && m_ownerSlot >= 0; }
    // A thread's own host heap keeps emptied chunks up to a budget; device
    // heaps and heaps without an owner thread return them at once, and so
    // does an orphan (m_quickOn is off from its owner's exit until a thread
    // adopts it): nobody would allocate from the reserve, and the last
    // frees of its blocks, from other threads or from its exiting owner,
    // would leave up to the whole budget held for good.
    bool KeepsEmptyChunk() const
    {
        return HOST && m_ownerSlot >= 0 && m_quickOn && m_emptyBytes <= HEAP_KEPT_EMPTY_BYTES;
    }
    void ReleaseBlockPrepare(HeapBlock* block);
    void InsertIntoBin(HeapBlock* block);
    void RemoveFromBin(HeapBlock* block)
    {
        Utils::DlistLink& link = block->binLink;
        Utils::DlistLink* prev = link.prev;
        Utils::DlistLink* next = link.next;
        prev->next = next;
        next->prev = prev;
        link.prev = nullptr;
        link.next = nullptr;
        // In a ring with a head, one link left on both sides is the head
        // alone: the list is now empty.
        if (prev == next) {
            uint32_t list = static_cast<uint32_t>(prev - m_bins);
            uint64_t& word = m_binMap[list / 64];
            word &= ~(1ULL << (list % 64));
            if (word == 0) {
                m_binWords &= ~(1ULL << (list / 64));
            }
        }
    }
    // The first non-empty free list at or after list, or Lists::COUNT.
    uint32_t NextNonEmptyList(uint32_t list) const
    {
        if (list >= Lists::COUNT) {
            return Lists::COUNT;
        }
        uint32_t word = list / 64;
        uint64_t bits = m_binMap[word] & (~0ULL << (list % 64));
        if (bits == 0) {
            // The next word with a non-empty list, from the words' own map.
            uint64_t words = m_binWords & (~0ULL << word << 1);
            if (words == 0) {
                return Lists::COUNT;
            }
            word = CtzU64(words);
            bits = m_binMap[word];
        }
        return word * 64 + CtzU64(bits);
    }
    void ReleaseDeferedBlock(bool mutexHeld = false);
    void DeleteAllChunk();
    void StashUnderMutex(HeapBlock* block);
    // mutexHeld: the caller already holds the mutex that guards the parked
    // blocks (std::mutex is not recursive).
    void DrainStash(bool mutexHeld);

    uint64_t m_minSplit;
    // Chunks created so far, choosing each host chunk's offset (see
    // CreateChunkBySize).
    uint32_t m_chunkColour = 0;
    uint8_t m_memType = 0;
    uint8_t m_properties = 0;
    uint64_t m_flags = 0;
    uint64_t m_chunkSize = 0;
    uint64_t m_minAlign = 8;
    // Set once a chunk whose size is not a multiple of 8 joins the heap:
    // until then every block edge lies on an 8-byte step from its chunk's
    // granule step from its chunk's base, and every free list below
    // HEAP_EXACT_LIST_LIMIT holds one size.
    bool m_unevenChunks = false;
    // The bins, split into free lists (see HEAP_BIN_SPLITS): the heads of
    // rings of bin links, and one bit per list, set while the list is not
    // empty.
    // The heads are allocated with the heap's first chunk: a command buffer
    // holds a set of device heaps of which most never get one, and the host
    // heap of a slot whose thread has gone holds none.
    Utils::DlistLink* m_bins = nullptr;
    uint64_t m_binMap[Lists::MAP_WORDS] = {};
    // One bit per word of m_binMap, set while the word is not 0.
    uint64_t m_binWords = 0;
    ChunkList m_chunks;
    Context* m_context;
    std::mutex m_mutex;
    int32_t m_ownerSlot;
    bool m_keepChunks;
    // Frees from other threads waiting for the owner, newest first, linked
    // through the records' bin links (a block in use is in no bin): no
    // node to allocate.
    std::atomic<HeapBlock*> m_remoteHead{nullptr};
    MemroyRegistryHelper m_registry;
    // Blocks freed by other threads whose pending node could not be had,
    // linked through their (unused) bin links under the mutex.
    std::atomic<uint64_t> m_stashCount{0};
    HeapBlock* m_stashHead = nullptr;
    // Sum of the sizes of the chunks whose live count is 0 (new chunks
    // count as empty until their first allocation).
    uint64_t m_emptyBytes = 0;
    // At least the size of the largest chunk the heap holds (it may have
    // given that chunk back since): what no merge of its blocks exceeds.
    uint64_t m_largestChunk = 0;
    uint32_t m_keptRecordCount = 0;
    // Freed blocks kept whole by size class (see HEAP_QUICK_BYTES); they
    // count as live in their chunks until released into the bins.
    bool m_quickOn = KeepsRecords();
    uint64_t m_quickBytes = 0;
    uint32_t m_quickCount = 0;
    // The lists' newest blocks (the callers' addresses, see
    // HEAP_QUICK_MIN_EXTENT).
    uint64_t* m_quick[HOST ? HEAP_QUICK_LISTS : 1] = {};
    // One bit per non-empty list of m_quick.
    uint64_t m_quickUsed[HOST ? HEAP_QUICK_USED_WORDS : 1] = {};
    // For the pass of HEAP_QUICK_EPOCH: the lists that held blocks at the
    // last pass, the lists that served a request since, and the blocks
    // taken since.
    uint64_t m_quickHeld[HOST ? HEAP_QUICK_USED_WORDS : 1] = {};
    uint64_t m_quickServed[HOST ? HEAP_QUICK_USED_WORDS : 1] = {};
    uint32_t m_quickPushes = 0;
    // Block records kept for reuse (see DeleteBlock), m_keptRecordCount of
    // them, the last kept on top: taking one reads none of the record's own
    // bytes, which have seldom stayed in the data cache since it was put
    // back.
    void* m_keptRecords[HOST ? HEAP_KEPT_RECORDS : 1];
};

template <typename Context, typename Records = MmngrMetadata>
class HeapAllocator {
public:
    HeapAllocator(Context* context, int32_t ownerSlot, bool keepChunks = false)
        : m_impl(context, ownerSlot, keepChunks)
    {
    }
    ErrorCode Init(uint8_t memType, uint8_t properties, uint64_t flags, uint32_t chunkOrder)
    {
        return m_impl.InitImpl(memType, properties, flags, chunkOrder);
    }
    ErrorCode Allocate(MemoryHandle& handle, uint64_t size, uint32_t alignLog2)
    {
        return m_impl.AllocateImpl(handle, size, alignLog2);
    }
    void* Allocate(uint64_t size, uint32_t alignLog2) { return m_impl.AllocateImpl(size, alignLog2); }
    void Free(MemoryHandle& handle) { m_impl.FreeImpl(handle); }
    void Free(void* pointer) { m_impl.FreeImpl(pointer); }
    void Reset() { m_impl.ResetImpl(); }
    void Terminate() { m_impl.TerminateImpl(); }
    HeapAllocatorInternal<Context, Records>* GetImpl() { return &m_impl; }

private:
    HeapAllocatorInternal<Context, Records> m_impl;
};

// ---- implementation -----------------------------------------------------------

template <typename Context, typename Records>
ErrorCode HeapAllocatorInternal<Context, Records>::DoAllocation(uint64_t size, uint32_t alignLog2, HeapBlock*& out,
                                                                uint64_t headerSize)
{
    if (alignLog2 < MIN_ALIGN_SHIFT) {
        alignLog2 = MIN_ALIGN_SHIFT;
    }
    if (alignLog2 > 63) {
        return EC_FAILURE;
    }
    // The alignment is a power of two: the remainder is a mask, not a division.
    uint64_t headroom = headerSize & ((1ULL << alignLog2) - 1);
    HeapBlock* block = GetBlockFromBin(size, alignLog2, headroom);
    ErrorCode ret = EC_OUT_OF_DEVICE_MEMORY;
    if (block == nullptr) {
        block = GetBlockAfterBinMiss(size, alignLog2, headroom, ret);
        if (block == nullptr) {
            return ret;
        }
    }
    // Host heaps keep splitting: a host block that large has a chunk of its
    // own, and once raised the bound would hand every later request a whole
    // chunk (each small block a region of its own, through the hoard).
    if (!HOST && size > HEAP_LARGE_SPLIT_LIMIT) {
        m_minSplit = size - 1;
    }
    ret = TrySplit(block);
    if (ret != EC_SUCCESS) {
        ReleaseBlock(block);
        return ret;
    }
    out = block;
    return EC_SUCCESS;
}

template <typename Context, typename Records>
__attribute__((noinline)) HeapBlock* HeapAllocatorInternal<Context, Records>::GetBlockAfterBinMiss(
    uint64_t size, uint32_t alignLog2, uint64_t headroom, ErrorCode& ret)
{
    HeapBlock* block = nullptr;
    if (m_ownerSlot >= 0) {
        ReleaseDeferedBlock();
        block = GetBlockFromBin(size, alignLog2, headroom);
    }
    // The cached blocks merge back before the heap grows, unless no merge
    // could make a block that large: a block never spans two chunks, and a
    // program that now and then asks for more than a chunk would otherwise
    // empty its cache for nothing each time.
    if (block == nullptr && m_quickCount != 0 && size <= m_largestChunk) {
        ReleaseQuickBlocks();
        block = GetBlockFromBin(size, alignLog2, headroom);
    }
    if (block == nullptr) {
        block = GetBlockByNewChunk(size, alignLog2, headroom, ret);
    }
    return block;
}

template <typename Context, typename Records>
inline __attribute__((always_inline)) HeapBlock* HeapAllocatorInternal<Context, Records>::GetBlockFromBin(uint64_t size, uint32_t alignLog2,
                                                                     uint64_t headroom)
{
    uint64_t padded = size + (1ULL << alignLog2) - 1;
    if (padded < size) {
        padded = ~0ULL;
    }
    // Blocks smaller than size never take the request, so the search may
    // begin at the list of size when that lies in the start bin; a start
    // bin whose blocks are all smaller is passed over the same way.
    // While every free block is a whole number of 8-byte steps, none lies
    // between size and size rounded up to a step.
    uint64_t least = size;
    if (!m_unevenChunks && size <= ~0ULL - (Lists::GRANULE - 1)) {
        least = Utils::Pow2U64RoundUp(size, Lists::GRANULE);
    }
    uint32_t list = Lists::Index(least);
    // Below 512 bytes a device list spans several 8-byte bins, of which
    // those below the start bin must not serve the request.
    uint64_t startMin = 0;
    // The padded size lies in a later bin only when it differs from size
    // above the bin's width (8 bytes below 512, else its leading one).
    if ((padded ^ size) >= (size < 512 ? 8 : size)) {
        uint32_t startBin = HeapBinIndex(padded);
        uint32_t startList = Lists::FirstOfBin(startBin);
        if (list < startList) {
            list = startList;
        }
        if constexpr (Lists::GRANULE > 8) {
            startMin = startBin < 63 ? (startBin + 1) * 8ULL : 0;
        }
    }
    for (list = NextNonEmptyList(list); list < Lists::COUNT; list = NextNonEmptyList(list + 1)) {
        Utils::DlistLink* head = &m_bins[list];
        for (Utils::DlistLink* at = head->next; at != head; at = at->next) {
            HeapBlock* block = &HeapBlockOfBinLink::GetElement(*at);
            if (Lists::GRANULE > 8 && block->size < startMin) {
                continue;
            }
            if (SubAllocate(block, size, alignLog2, headroom, 0) == EC_SUCCESS) {
                return block;
            }
        }
    }
    return nullptr;
}

template <typename Context, typename Records>
inline __attribute__((always_inline)) ErrorCode HeapAllocatorInternal<Context, Records>::SubAllocate(
    HeapBlock* block, uint64_t size, uint32_t alignLog2, uint64_t headroom, uint64_t skip)
{
    uint64_t align = 1ULL << alignLog2;
    uint64_t aligned = block->address;
    uint64_t room = block->size;
    if ((skip | headroom | (aligned & (align - 1))) != 0) {
        // An aligned address below 2^64 is at most 2^64 - align, so only
        // this case can run past the top.
        uint64_t start = 0;
        uint64_t end = 0;
        if (__builtin_add_overflow(block->address, skip, &start) || __builtin_add_overflow(start, headroom, &start) ||
            __builtin_add_overflow(start, align - 1, &end)) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        aligned = end & ~(align - 1);
        uint64_t blockEnd = block->address + block->size;
        if (aligned > blockEnd) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        room = blockEnd - (aligned - headroom);
    }
    if (room < size) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (block->free != 0 && block->binLink.next != nullptr) {
        RemoveFromBin(block);
    }
    block->free = 0;
    block->headSlack = (aligned - headroom) - block->address;
    block->tailSlack = room - size;
    block->address = aligned - headroom;
    block->size = size;
    return EC_SUCCESS;
}

template <typename Context, typename Records>
inline __attribute__((always_inline)) ErrorCode HeapAllocatorInternal<Context, Records>::TrySplit(HeapBlock* block)
{
    HeapChunk* chunk = block->chunk;
    HeapBlock* headPiece = nullptr;
    uint64_t head = block->headSlack & ~(m_minAlign - 1);
    if (head != 0 && head >= m_minSplit) {
        headPiece = NewBlock(chunk, block->address - block->headSlack, head);
        if (headPiece == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        chunk->blocks.Insert(typename HeapBlockChunkList::ConstIterator(&block->chunkLink), headPiece->chunkLink);
        InsertIntoBin(headPiece);
        block->headSlack -= head;
    }
    uint64_t tail = block->tailSlack & ~(m_minAlign - 1);
    if (tail != 0 && tail >= m_minSplit) {
        HeapBlock* tailPiece = NewBlock(chunk, block->address + block->size + block->tailSlack - tail, tail);
        if (tailPiece == nullptr) {
            if (headPiece != nullptr) {
                RemoveFromBin(headPiece);
                chunk->blocks.Erase(headPiece->chunkLink);
                block->headSlack += headPiece->size;
                DeleteBlock(headPiece);
            }
            return EC_OUT_OF_HOST_MEMORY;
        }
        chunk->blocks.InsertAfter(block->chunkLink, tailPiece->chunkLink);
        InsertIntoBin(tailPiece);
        block->tailSlack -= tail;
    }
    return EC_SUCCESS;
}

template <typename Context, typename Records>
HeapBlock* HeapAllocatorInternal<Context, Records>::GetBlockByNewChunk(uint64_t size, uint32_t alignLog2,
                                                                        uint64_t headroom, ErrorCode& ret)
{
    uint64_t need = size + (1ULL << alignLog2) - 1;
    if (need < size) {
        ret = EC_OUT_OF_DEVICE_MEMORY;
        return nullptr;
    }
    HeapChunk* chunk = nullptr;
    ret = CreateChunkBySize(need, chunk);
    if (ret != EC_SUCCESS) {
        return nullptr;
    }
    HeapBlock* block = &chunk->blocks.Front();
    if (SubAllocate(block, size, alignLog2, headroom, 0) != EC_SUCCESS) {
        ret = EC_OUT_OF_DEVICE_MEMORY;
        return nullptr;
    }
    return block;
}

template <typename Context, typename Records>
ErrorCode HeapAllocatorInternal<Context, Records>::CreateChunkBySize(uint64_t size, HeapChunk*& chunk)
{
    uint64_t n = size < m_minAlign ? m_minAlign : size;
    uint64_t rounded = Utils::Pow2U64RoundUp(n, m_minAlign);
    if (rounded < n) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    uint64_t t = m_chunkSize > rounded ? m_chunkSize : rounded;
    MemoryRegion* region = nullptr;
    while (t >= n) {
        if (!HOST && IsUnhoardedMemType(m_memType)) {
            BackendAddr hint;
            region = m_context->AllocateMemoryRegionCommon(m_memType, m_properties, m_flags, t, t, &hint);
        } else {
            region = m_context->AcquireMemoryRegionCommon(m_memType, m_properties, m_flags, t, t);
        }
        if (region != nullptr) {
            break;
        }
        t /= 2;
    }
    if (region == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    uint64_t base = Utils::Pow2U64RoundUp(region->baseAddr, m_minAlign);
    if (HOST) {
        // Host regions start on page boundaries, so the first block of every
        // chunk, its header and the caller's first bytes would all compete
        // for the same few sets of the data cache with every other chunk's
        // and with the slabs' page-aligned chunk headers.  Successive chunks
        // start their blocks one of eight cache lines further in, where the
        // region has that room beyond the request.
        uint64_t colour = (m_chunkColour++ % HEAP_CHUNK_COLOURS) * 64;
        if (region->committedSize - (base - region->baseAddr) >= n + colour) {
            base += colour;
        }
    }
    ErrorCode ret = CreateChunkMeta(region, base, region->committedSize - (base - region->baseAddr), chunk);
    if (ret != EC_SUCCESS) {
        m_context->ReleaseMemoryRegion(region);
    }
    return ret;
}

template <typename Context, typename Records>
ErrorCode HeapAllocatorInternal<Context, Records>::CreateChunk(MemoryRegion& region, HeapChunk*& chunk)
{
    return CreateChunkMeta(&region, region.baseAddr, region.committedSize, chunk);
}

template <typename Context, typename Records>
ErrorCode HeapAllocatorInternal<Context, Records>::CreateChunkMeta(MemoryRegion* region, uint64_t base, uint64_t size,
                                                                   HeapChunk*& chunk)
{
    void* mem = Records::AllocMetadata(sizeof(HeapChunk));
    if (mem == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    HeapChunk* c = new (mem) HeapChunk();
    if (m_bins == nullptr && !NewBinHeads()) {
        c->~HeapChunk();
        Records::FreeMetadata(c);
        return EC_OUT_OF_HOST_MEMORY;
    }
    if ((size & (Lists::GRANULE - 1)) != 0) {
        // Its blocks' sizes end off the 8-byte steps (see GetBlockFromBin).
        m_unevenChunks = true;
    }
    c->owner = this;
    c->region = region;
    c->base = base;
    c->size = size;
    if (size > m_largestChunk) {
        m_largestChunk = size;
    }
    HeapBlock* block = NewBlock(c, base, size);
    if (block == nullptr) {
        c->~HeapChunk();
        Records::FreeMetadata(c);
        return EC_OUT_OF_HOST_MEMORY;
    }
    c->blocks.PushBack(block->chunkLink);
    InsertIntoBin(block);
    m_chunks.PushBack(c->chunkLink);
    m_emptyBytes += size;
    chunk = c;
    return EC_SUCCESS;
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::DestroyChunk(HeapChunk* chunk)
{
    while (chunk->blocks.count != 0) {
        HeapBlock& block = chunk->blocks.Front();
        chunk->blocks.Erase(block.chunkLink);
        if (block.binLink.next != nullptr) {
            RemoveFromBin(&block);
        }
        DeleteBlock(&block);
    }
    m_chunks.Erase(chunk->chunkLink);
    if (chunk->liveCount == 0) {
        m_emptyBytes -= chunk->size;
    }
    MemoryRegion* region = chunk->region;
    chunk->~HeapChunk();
    Records::FreeMetadata(chunk);
    if (region != nullptr) {
        m_context->ReleaseMemoryRegion(region);
    }
}

template <typename Context, typename Records>
inline __attribute__((always_inline)) void HeapAllocatorInternal<Context, Records>::ReleaseBlockPrepare(HeapBlock* block)
{
    using ByChunk = Utils::ListHelper<HeapBlock, Utils::DlistLink, offsetof(HeapBlock, chunkLink)>;
    block->address -= block->headSlack;
    block->size += block->headSlack + block->tailSlack;
    block->headSlack = 0;
    block->tailSlack = 0;
    block->free = 1;
    HeapChunk* chunk = block->chunk;
    Utils::DlistLink* prevLink = block->chunkLink.prev;
    if (prevLink != &chunk->blocks.head) {
        HeapBlock* prev = &ByChunk::GetElement(*prevLink);
        if (prev->free != 0) {
            block->address = prev->address;
            block->size += prev->size;
            RemoveFromBin(prev);
            chunk->blocks.Erase(prev->chunkLink);
            DeleteBlock(prev);
        }
    }
    Utils::DlistLink* nextLink = block->chunkLink.next;
    if (nextLink != &chunk->blocks.head) {
        HeapBlock* next = &ByChunk::GetElement(*nextLink);
        if (next->free != 0) {
            block->size += next->size;
            RemoveFromBin(next);
            chunk->blocks.Erase(next->chunkLink);
            DeleteBlock(next);
        }
    }
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::DoFree(HeapAllocatorInternal* owner, HeapBlock* block)
{
    if (owner == this) {
        HeapChunk* chunk = block->chunk;
        ReleaseBlock(block);
        DecreaseAllocCnt(chunk, true);
        return;
    }
    FreeToOwner(owner, block);
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::FreeToOwner(HeapAllocatorInternal* owner, HeapBlock* block)
{
    if (owner->m_ownerSlot >= 0 && MmngrTls::IsThreadAlive(owner->m_ownerSlot)) {
        owner->PushRemote(block);
        return;
    }
    std::lock_guard<std::mutex> lock(owner->m_mutex);
    // Judged under the mutex: a thread that inherits the slot takes the
    // mutex once before its first use, so it cannot overlap this release.
    if (owner->m_ownerSlot >= 0 && MmngrTls::IsThreadAlive(owner->m_ownerSlot)) {
        owner->StashUnderMutex(block);
        return;
    }
    HeapChunk* chunk = block->chunk;
    owner->ReleaseBlock(block);
    owner->DecreaseAllocCnt(chunk, true);
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::DeferReleaseBlock(HeapAllocatorInternal* owner, HeapBlock* block)
{
    owner->PushRemote(block);
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::StashUnderMutex(HeapBlock* block)
{
    // A block in use is in no bin: its bin link is free to carry the list.
    block->binLink.next = reinterpret_cast<Utils::DlistLink*>(m_stashHead);
    block->binLink.prev = nullptr;
    m_stashHead = block;
    m_stashCount.fetch_add(1, std::memory_order_release);
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::DrainStash(bool mutexHeld)
{
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!mutexHeld) {
        lock.lock();
    }
    HeapBlock* block = m_stashHead;
    m_stashHead = nullptr;
    while (block != nullptr) {
        HeapBlock* next = reinterpret_cast<HeapBlock*>(block->binLink.next);
        block->binLink = Utils::DlistLink();
        HeapChunk* chunk = block->chunk;
        ReleaseBlock(block);
        DecreaseAllocCnt(chunk, true);
        block = next;
    }
    m_stashCount.store(0, std::memory_order_release);
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::ReleaseDeferedBlock(bool mutexHeld)
{
    HeapBlock* block = m_remoteHead.load(std::memory_order_relaxed) != nullptr
                           ? m_remoteHead.exchange(nullptr, std::memory_order_acquire)
                           : nullptr;
    while (block != nullptr) {
        HeapBlock* next = reinterpret_cast<HeapBlock*>(block->binLink.next);
        block->binLink = Utils::DlistLink();
        HeapChunk* chunk = block->chunk;
        ReleaseBlock(block);
        DecreaseAllocCnt(chunk, true);
        block = next;
    }
    if (m_stashCount.load(std::memory_order_acquire) != 0) {
        DrainStash(mutexHeld);
    }
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::DeleteAllChunk()
{
    while (m_chunks.count != 0) {
        HeapChunk& chunk = m_chunks.Front();
        while (chunk.blocks.count != 0) {
            HeapBlock& block = chunk.blocks.Front();
            chunk.blocks.Erase(block.chunkLink);
            DeleteBlock(&block);
        }
        m_chunks.Erase(chunk.chunkLink);
        MemoryRegion* region = chunk.region;
        chunk.~HeapChunk();
        Records::FreeMetadata(&chunk);
        if (region != nullptr) {
            m_context->ReleaseMemoryRegion(region);
        }
    }
    m_emptyBytes = 0;
    m_largestChunk = 0;
}

template <typename Context, typename Records>
HeapBlock* HeapAllocatorInternal<Context, Records>::SearchBlock(uint64_t offset, uint64_t size, HeapChunk* chunk)
{
    if (chunk == nullptr) {
        if (m_chunks.count == 0) {
            return nullptr;
        }
        chunk = &m_chunks.Back();
    }
    for (auto it = chunk->blocks.Begin(); it != chunk->blocks.End(); ++it) {
        HeapBlock* block = &*it;
        uint64_t c = block->address - chunk->base;
        if (offset < c) {
            return nullptr;
        }
        if (block->free != 0 && c + block->size >= offset + size) {
            if (SubAllocate(block, size, 0, 0, offset - c) != EC_SUCCESS) {
                return nullptr;
            }
            if (TrySplit(block) != EC_SUCCESS) {
                ReleaseBlock(block);
                return nullptr;
            }
            IncreaseAllocCnt(chunk);
            return block;
        }
    }
    return nullptr;
}

template <typename Context, typename Records>
uint64_t HeapAllocatorInternal<Context, Records>::GetMemorySize()
{
    return CommittedSizeOfRegions(m_chunks.Begin(), m_chunks.End());
}

template <typename Context, typename Records>
void HeapAllocatorInternal<Context, Records>::DumpMemory()
{
    DumpRegionsForCpu(m_context, m_chunks.Begin(), m_chunks.End());
}

template <typename Context, typename Records>
inline __attribute__((always_inline)) void HeapAllocatorInternal<Context, Records>::InsertIntoBin(HeapBlock* block)
{
    uint32_t list = Lists::Index(block->size);
    Utils::DlistLink* head = &m_bins[list];
    Utils::DlistLink* before = head;
    Utils::DlistLink* at = head->next;
    // A list of one size takes the block first, as the newest of its size,
    // without a look at the blocks already there.
    if (block->size >= HEAP_EXACT_LIST_LIMIT || m_unevenChunks) {
        while (at != head && HeapBlockOfBinLink::GetElement(*at).size < block->size) {
            before = at;
            at = at->next;
        }
    }
    // The link before the place is known: the record there is only written.
    Utils::DlistLink& link = block->binLink;
    link.prev = before;
    link.next = at;
    before->next = &link;
    at->prev = &link;
    m_binMap[list / 64] |= 1ULL << (list % 64);
    m_binWords |= 1ULL << (list / 64);
}

template <typename Context, typename Records>
bool HeapAllocatorInternal<Context, Records>::BinsConsistent() const
{
    if (m_bins == nullptr) {
        return m_binWords == 0;
    }
    for (uint32_t list = 0; list < Lists::COUNT; ++list) {
        const Utils::DlistLink* head = &m_bins[list];
        bool marked = (m_binMap[list / 64] >> (list % 64) & 1) != 0;
        if (list % 64 == 0 && (m_binMap[list / 64] != 0) != ((m_binWords >> (list / 64) & 1) != 0)) {
            return false;
        }
        if (marked != (head->next != head)) {
            return false;
        }
        uint64_t last = 0;
        for (const Utils::DlistLink* at = head->next; at != head; at = at->next) {
            const HeapBlock& block = HeapBlockOfBinLink::GetElement(*const_cast<Utils::DlistLink*>(at));
            if (at->next->prev != at || block.free == 0 || block.size < last || Lists::Index(block.size) != list ||
                (!m_unevenChunks && block.size % Lists::GRANULE != 0)) {
                return false;
            }
            last = block.size;
        }
    }
    return true;
}

}  // namespace Mmngr

#endif
