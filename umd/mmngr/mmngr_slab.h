// Fixed-size block allocator over power-of-two chunks taken from a region
// context.  One instance belongs to one thread slot and runs without locks
// on its owner's thread; other threads queue their frees for the owner, or
// free under the allocator's mutex once the owner has exited.
#ifndef UMD_MMNGR_MMNGR_SLAB_H
#define UMD_MMNGR_MMNGR_SLAB_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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
#include "umd/utils/secure/securec.h"

namespace Mmngr {

// Header of one chunk: eight fixed words, then the free bitmap (1 = free).
// It sits at a 4096-aligned address, so a block word (header | index * 8)
// names both the chunk and the block.
struct SlabChunk {
    uint64_t firstBlock;
    uint32_t used;
    uint32_t count;
    MemoryRegion* blockRegion;
    MemoryRegion* metaRegion;
    void* owner;
    Utils::DlistLink link;
    uint32_t bitmapWords;
    uint32_t reserved;

    uint64_t* Bitmap() { return reinterpret_cast<uint64_t*>(this + 1); }
    // Device chunks only: blocks freed under the mutex by other threads,
    // waiting for the owner.  Kept after the free bitmap, past the header's
    // reserve but inside its metadata region, which the host region context
    // hands out in whole pages.
    uint64_t* LockedFreeBitmap() { return Bitmap() + bitmapWords; }
};
static_assert(sizeof(SlabChunk) == 64, "eight fixed header words");

constexpr uint64_t SLAB_INDEX_MASK = 0xFF8;
constexpr uint64_t SLAB_TAG = 1;
constexpr uint64_t SLAB_MAX_BLOCKS = 511;
// Blocks a host slab of the host pool keeps, whole and with their header
// in place, from its owner's own frees (and from its carving, see
// SLAB_CACHE_BATCH) for its owner's next allocations: a push or a pop
// instead of the bitmap and chunk-list work each way.  They stay counted as
// used in their chunks until they go back (the oldest when the cache is
// full, all at the owner's exit, at reset and termination).
constexpr uint32_t SLAB_CACHED_BLOCKS = 64;
// Blocks an empty cache takes at once from the bitmap word of the block an
// allocation carves (the higher free blocks of that word, at most this
// many and at most a page of them, so that a thread that takes one block
// of a class writes no more than a page it would not have touched), so
// that a run of allocations with nothing freed between them pays the
// chunk's bookkeeping once per batch rather than once per block; and
// blocks a full cache hands back to their chunks at once, its oldest, so
// that a run of frees does the same.
constexpr uint32_t SLAB_CACHE_BATCH = SLAB_CACHED_BLOCKS / 2;
// Chunks start on page boundaries and hand out their lowest blocks first,
// so the blocks a thread uses most of every size class would sit at the
// same few page offsets, in the same few sets of the data cache.  A slab
// whose blocks only its owner takes (see EnableBlockCache) therefore
// starts carving each chunk at its own page offset, spread evenly over the
// page by the class's row in the host pool, and takes the blocks below it
// after those above.
constexpr uint64_t SlabColourOffset(uint32_t row, uint32_t rows)
{
    return rows == 0 ? 0 : static_cast<uint64_t>(row % rows) * PAGE_SIZE / rows;
}

inline SlabChunk* SlabChunkOf(uint64_t word)
{
    return reinterpret_cast<SlabChunk*>(word & ~(SLAB_INDEX_MASK | 7ULL));
}
inline uint32_t SlabIndexOf(uint64_t word)
{
    return static_cast<uint32_t>((word & SLAB_INDEX_MASK) >> 3);
}
// Bytes reserved for a header of n blocks.
constexpr uint64_t SlabHeaderReserve(uint64_t n)
{
    return 8 * (n / 64 + 9);
}
static_assert(SlabHeaderReserve(SLAB_MAX_BLOCKS) + 8 * Utils::DivCeil(SLAB_MAX_BLOCKS, 64) <= PAGE_SIZE,
              "a device chunk's parked-block bitmap fits in the page of its header");

template <typename Context>
class SlabAllocatorInternal {
public:
    static constexpr bool HOST = Context::IS_DEVICE == false;
    static constexpr uint64_t HEADER_BYTES = HOST ? 16 : 0;
    static constexpr uint64_t MIN_ALIGN_ORDER = HOST ? 0 : 6;
    using ChunkList = Utils::Dlist<Utils::ListHelper<SlabChunk, Utils::DlistLink, offsetof(SlabChunk, link)>>;

    SlabAllocatorInternal(Context* context, int32_t ownerSlot)
        : m_context(context), m_ownerSlot(ownerSlot), m_registry(context, this)
    {
    }
    ~SlabAllocatorInternal()
    {
        m_hostContext = nullptr;
        m_chunks.head.prev = &m_chunks.head;
        m_chunks.head.next = &m_chunks.head;
        m_chunks.count = 0;
    }
    SlabAllocatorInternal(const SlabAllocatorInternal&) = delete;
    SlabAllocatorInternal& operator=(const SlabAllocatorInternal&) = delete;

    ErrorCode InitImpl(uint8_t memType, uint8_t properties, uint64_t flags, uint64_t elemSize, uint64_t offset)
    {
        m_hostContext = GetHostMemRegionCtx();
        if (m_hostContext == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        m_elemSize = elemSize;
        SlabInit(MemoryInfo{memType, properties, flags}, elemSize + HEADER_BYTES, offset, 8);
        return EC_SUCCESS;
    }

    void SlabInit(const MemoryInfo& info, uint64_t paddedSize, uint64_t offset, uint64_t alignment)
    {
        uint64_t order = Utils::Pow2U64CeilLog2(alignment);
        m_alignOrder = order < MIN_ALIGN_ORDER ? MIN_ALIGN_ORDER : order;
        uint64_t align = 1ULL << m_alignOrder;
        m_alignOffset = offset % align;
        m_stride = Utils::Pow2U64RoundUp(paddedSize, align);
        uint32_t span = static_cast<uint32_t>(m_stride * 64);
        uint32_t spanOrder = Utils::Pow2U32CeilLog2(span);
        m_chunkOrder = static_cast<uint8_t>(spanOrder < 12 ? 12 : spanOrder);
        m_memType = info.memType;
        m_properties = info.properties;
        m_flags = info.flags;
    }

    // Handle interface.
    ErrorCode AllocateImpl(MemoryHandle& handle)
    {
        uint64_t word = 0;
        SlabChunk* chunk = nullptr;
        uint64_t addr = AllocBlock(word, chunk);
        if (addr == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        MemoryRegion* region = chunk->blockRegion;
        handle.allocator = this;
        handle.region = region;
        handle.block = reinterpret_cast<void*>(word);
        handle.context = m_context;
        handle.gpuAddr = addr;
        handle.cpuAddr = 0;
        if (!HOST && (region->properties == 2 || (region->properties == 3 && (region->flags & 3) != 0))) {
            handle.cpuAddr = region->auxAddr + (addr - region->baseAddr);
        }
        handle.size = m_elemSize;
        return EC_SUCCESS;
    }
    void FreeImpl(MemoryHandle& handle)
    {
        uint64_t word = reinterpret_cast<uint64_t>(handle.block) & ~7ULL;
        if (word == 0) {
            return;
        }
        SlabFree(static_cast<SlabAllocatorInternal*>(handle.allocator), word);
    }

    // Pointer interface: a 16-byte header (element size, block word | 1)
    // precedes the caller's bytes.
    void* AllocateImpl()
    {
        if (m_cacheCount != 0) {
            return m_cache[--m_cacheCount];
        }
        return AllocateFromChunk();
    }
    // The block cache alone: a cached block or null; a block of this
    // allocator's own taken into the cache, or false.
    void* TakeCachedBlock() { return m_cacheCount != 0 ? m_cache[--m_cacheCount] : nullptr; }
    // The newest cached block, when GetCachedBlockCount() is not 0.
    void* PopCachedBlock() { return m_cache[--m_cacheCount]; }
    bool PutCachedBlock(void* pointer) { return PutCachedBlock(pointer, reinterpret_cast<uint64_t*>(pointer)[-1]); }
    // The same, given the block word the block's header holds.
    // A full cache refuses here, so that the inline free path stays short;
    // FreeImpl, which the refused free reaches, makes room.
    bool PutCachedBlock(void* pointer, uint64_t word)
    {
        if (m_cacheCount >= m_cacheLimit || !IsOwnBlock(word)) {
            return false;
        }
        m_cache[m_cacheCount++] = pointer;
        return true;
    }
    __attribute__((noinline)) void* AllocateFromChunk()
    {
        uint64_t word = 0;
        SlabChunk* chunk = nullptr;
        uint64_t addr = AllocBlock(word, chunk, m_colourFrom);
        if (addr == 0) {
            return nullptr;
        }
        WriteBlockHeader(addr, word);
        if (m_cacheLimit != 0 && m_cacheCount == 0) {
            RefillCache(chunk, word);
        }
        return reinterpret_cast<void*>(addr + 16);
    }
    void FreeImpl(void* pointer)
    {
        if (pointer == nullptr) {
            return;
        }
        uint64_t word = reinterpret_cast<uint64_t*>(pointer)[-1] & ~7ULL;
        SlabAllocatorInternal* owner = OwnerOf(word);
        if (owner == this && m_cacheLimit != 0) {
            if (m_cacheCount >= m_cacheLimit) {
                SpillCachedBlocks();
            }
            m_cache[m_cacheCount++] = pointer;
            return;
        }
        SlabFree(owner, word);
    }
    // Turns the block cache on for an allocator that only its owner thread
    // allocates from and frees into without a lock (the host pool's slabs).
    // colourOffset: the page offset at which the owner's carving of each
    // chunk starts (see SlabColourOffset).
    void EnableBlockCache(uint64_t colourOffset = 0)
    {
        if (HOST && m_ownerSlot >= 0) {
            m_cacheAllowed = true;
            m_cacheLimit = SLAB_CACHED_BLOCKS;
            // The first block of a chunk of the usual size sits just past
            // the header; the carving starts at the first block at or past
            // the offset.
            uint64_t first = SlabHeaderReserve((1ULL << m_chunkOrder) / m_stride);
            uint64_t from = colourOffset > first ? Utils::DivCeil(colourOffset - first, m_stride) : 0;
            m_colourFrom = static_cast<uint32_t>(from < SLAB_MAX_BLOCKS ? from : 0);
        }
    }
    uint32_t GetColourIndex() const { return m_colourFrom; }
    // Returns every cached block to its chunk.
    void ReleaseCachedBlocks()
    {
        while (m_cacheCount != 0) {
            void* pointer = m_cache[--m_cacheCount];
            SlabFreeLocal(reinterpret_cast<uint64_t*>(pointer)[-1] & ~7ULL);
        }
    }
    uint32_t GetCachedBlockCount() const { return m_cacheCount; }
    // A full cache's oldest SLAB_CACHE_BATCH blocks back to their chunks,
    // the newer ones moved down in their order.
    __attribute__((noinline)) void SpillCachedBlocks()
    {
        if constexpr (HOST) {
            for (uint32_t i = 0; i < SLAB_CACHE_BATCH; ++i) {
                SlabFreeLocal(reinterpret_cast<uint64_t*>(m_cache[i])[-1] & ~7ULL);
            }
            m_cacheCount -= SLAB_CACHE_BATCH;
            for (uint32_t i = 0; i < m_cacheCount; ++i) {
                m_cache[i] = m_cache[i + SLAB_CACHE_BATCH];
            }
        }
    }

    void TerminateImpl()
    {
        HandleDeferedElement();
        m_cacheCount = 0;
        ReleaseAllChunks();
    }
    // Hands the kept empty chunk, if any, back to the region context.
    void ReleaseSpareChunk()
    {
        SlabChunk* spare = m_spare;
        m_spare = nullptr;
        if (spare != nullptr && spare->used == 0) {
            m_chunks.Erase(spare->link);
            ReleaseChunk(spare);
        }
    }
    SlabChunk* GetSpareChunk() const { return m_spare; }
    void ResetImpl() { TerminateImpl(); }

    void OrphanStateChange(bool ownerExiting)
    {
        if (ownerExiting) {
            HandleDeferedElement();
            // What the exiting thread frees from here on goes straight back.
            ReleaseCachedBlocks();
            m_cacheLimit = 0;
            // Nobody allocates from an orphan: its spare chunk goes back.
            ReleaseSpareChunk();
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            HandleDeferedElement(true);
        }
    }

    // Takes the mutex once: a thread that inherits the slot waits for any
    // free another thread is making under it.
    void Adopt()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cacheLimit = m_cacheAllowed ? SLAB_CACHED_BLOCKS : 0;
    }

    SlabChunk* FindFreeChunk()
    {
        if (m_chunks.count == 0) {
            return nullptr;
        }
        SlabChunk& front = m_chunks.Front();
        return front.used < front.count ? &front : nullptr;
    }

    SlabChunk* AcquireChunk();
    uint64_t GetFirstElemAddr(uint64_t candidate, bool& ok)
    {
        ok = MmngrUtils::UtilsAlignWithOffset(candidate, m_alignOrder, m_alignOffset) == EC_SUCCESS;
        return candidate;
    }
    // The lowest free block at or past index from, else the lowest free
    // block (from 0: the lowest, as every slab not coloured takes).
    uint64_t SlabAlloc(SlabChunk* chunk, uint64_t& word, uint32_t from = 0);
    __attribute__((noinline)) void SlabFree(SlabAllocatorInternal* owner, uint64_t word);
    void SlabFreeLocal(uint64_t word);
    ErrorCode SlabFreeDefered(SlabAllocatorInternal* owner, uint64_t word)
    {
        if constexpr (HOST) {
            // The freed block's own memory links it (its first word past
            // the header, as in the stash): no node to allocate.
            uint64_t* link = reinterpret_cast<uint64_t*>(owner->BlockAddress(word)) + 2;
            uint64_t head = owner->m_remoteHead.load(std::memory_order_relaxed);
            do {
                *link = head;
            } while (!owner->m_remoteHead.compare_exchange_weak(head, word, std::memory_order_release,
                                                                 std::memory_order_relaxed));
            return EC_SUCCESS;
        } else {
            return owner->m_defered.AtomicPushFront(word);
        }
    }
    // The allocator whose chunk holds the block the word names.  The chunk
    // this allocator last carved a block from answers without a look at
    // the chunk header: headers sit on page boundaries, so they all compete
    // for one set of the data cache with each other and with every other
    // page-aligned header.
    SlabAllocatorInternal* OwnerOf(uint64_t word)
    {
        SlabChunk* chunk = SlabChunkOf(word);
        return chunk == m_hotChunk ? this : static_cast<SlabAllocatorInternal*>(chunk->owner);
    }
    // The same answer as OwnerOf(word) == this, from the allocator's own
    // table of its chunks where it can, so that the free of an own block
    // reads only lines the allocator keeps hot: the chunk headers, all
    // page-aligned, compete for one set of the data cache.  A chunk that
    // another took the table slot of is asked through its header.
    bool IsOwnBlock(uint64_t word)
    {
        SlabChunk* chunk = SlabChunkOf(word);
        if (HOST && m_ownChunks[OwnChunkSlot(chunk)] == chunk) {
            return true;
        }
        return chunk->owner == this;
    }
    SlabChunk* GetHotChunk() const { return m_hotChunk; }
    uint64_t BlockAddress(uint64_t word) const
    {
        return SlabChunkOf(word)->firstBlock + SlabIndexOf(word) * m_stride;
    }
    // mutexHeld: the caller already holds the mutex that guards the parked
    // blocks (std::mutex is not recursive).
    uint32_t HandleDeferedElement(bool mutexHeld = false);
    void ReleaseChunk(SlabChunk* chunk);
    void ReleaseAllChunks()
    {
        m_spare = nullptr;
        while (m_chunks.count != 0) {
            SlabChunk& chunk = m_chunks.Front();
            m_chunks.Erase(chunk.link);
            ReleaseChunk(&chunk);
        }
    }

    uint64_t GetStride() const { return m_stride; }
    uint64_t GetElemSize() const { return m_elemSize; }
    uint8_t GetChunkOrder() const { return m_chunkOrder; }
    uint64_t GetAlignOrder() const { return m_alignOrder; }
    int32_t GetOwnerSlot() const { return m_ownerSlot; }
    ChunkList& GetChunkList() { return m_chunks; }
    // Blocks handed out and not yet freed (cached blocks are free).
    uint64_t GetUsedBlocks()
    {
        uint64_t used = 0;
        for (auto it = m_chunks.Begin(); it != m_chunks.End(); ++it) {
            used += it->used;
        }
        return used - m_cacheCount;
    }

private:
    void WriteBlockHeader(uint64_t addr, uint64_t word)
    {
        uint64_t* header = reinterpret_cast<uint64_t*>(addr);
        header[0] = m_elemSize;
        header[1] = word | SLAB_TAG;
    }
    // Fills the empty cache with the free blocks above the one just carved
    // (block word `taken`) in its bitmap word, lowest served first.
    void RefillCache(SlabChunk* chunk, uint64_t taken);
    uint64_t AllocBlock(uint64_t& word, SlabChunk*& chunk, uint32_t from = 0)
    {
        chunk = FindFreeChunk();
        if (chunk == nullptr && m_ownerSlot >= 0) {
            HandleDeferedElement();
            chunk = FindFreeChunk();
        }
        if (chunk == nullptr) {
            chunk = AcquireChunk();
            if (chunk == nullptr) {
                return 0;
            }
        }
        return SlabAlloc(chunk, word, from);
    }
    // A free from another thread whose deferred node could not be had: the
    // block is parked under the owner's mutex without any allocation, and
    // the owner returns it to its chunk at its next drain.
    void StashUnderMutex(uint64_t word);
    void DrainStash(bool mutexHeld);

    uint64_t m_stride = 0;
    uint64_t m_elemSize = 0;
    uint8_t m_chunkOrder = 0;
    uint64_t m_alignOffset = 0;
    uint64_t m_alignOrder = 0;
    uint64_t m_memType = 0;
    uint64_t m_properties = 0;
    uint64_t m_flags = 0;
    ChunkList m_chunks;
    Context* m_context;
    HostMemRegionContext* m_hostContext = nullptr;
    std::mutex m_mutex;
    int32_t m_ownerSlot;
    // Frees from other threads waiting for the owner: host blocks linked
    // through themselves (newest first, block words), device blocks, whose
    // memory the CPU may not reach, through list nodes.
    std::atomic<uint64_t> m_remoteHead{0};
    MmngrLLlist<uint64_t> m_defered;
    MemroyRegistryHelper m_registry;
    // Parked blocks (see StashUnderMutex), guarded by the mutex; the count
    // lets the owner skip the mutex when nothing is parked.
    std::atomic<uint64_t> m_stashCount{0};
    uint64_t m_stashHead = 0;
    // One emptied chunk a thread's own host slab keeps for its next blocks,
    // so that a batch allocated and freed again does not hand its chunk to
    // the region context and fetch it back each time (see SlabFreeLocal).
    SlabChunk* m_spare = nullptr;
    // The owner's freed blocks kept for its next allocations (see
    // SLAB_CACHED_BLOCKS), as the addresses handed out.
    bool m_cacheAllowed = false;
    uint32_t m_cacheCount = 0;
    // Blocks the cache may hold: SLAB_CACHED_BLOCKS while it is on, 0 while
    // it is off, so that a free tests both with one comparison.
    uint32_t m_cacheLimit = 0;
    // The chunk of the last block carved, while this allocator holds it
    // (see OwnerOf); kept beside the cache count that every free reads.
    SlabChunk* m_hotChunk = nullptr;
    // The chunks this allocator holds, each in the slot of its address
    // while no later chunk took it (see IsOwnBlock); a chunk leaves its
    // slot when it is given back.
    static constexpr uint32_t OWN_CHUNK_SLOT_BITS = 4;
    static constexpr uint32_t OWN_CHUNK_SLOTS = 1U << OWN_CHUNK_SLOT_BITS;
    // A Fibonacci hash of the header's page: a thread's chunks often lie
    // at a fixed distance from each other.
    static uint32_t OwnChunkSlot(const SlabChunk* chunk)
    {
        uint64_t page = reinterpret_cast<uintptr_t>(chunk) >> PAGE_SHIFT;
        return static_cast<uint32_t>((page * 0x9E3779B97F4A7C15ULL) >> (64 - OWN_CHUNK_SLOT_BITS));
    }
    SlabChunk* m_ownChunks[HOST ? OWN_CHUNK_SLOTS : 1] = {};
    // Index at which the owner's carving of a chunk starts (see
    // SlabColourOffset); 0 for slabs without a block cache.
    uint32_t m_colourFrom = 0;
    void* m_cache[HOST ? SLAB_CACHED_BLOCKS : 1] = {};
};

template <typename Context>
class SlabAllocator {
public:
    SlabAllocator(Context* context, int32_t ownerSlot) : m_impl(context, ownerSlot) {}
    ErrorCode Init(uint8_t memType, uint8_t properties, uint64_t flags, uint64_t elemSize, uint64_t offset)
    {
        return m_impl.InitImpl(memType, properties, flags, elemSize, offset);
    }
    void Terminate() { m_impl.TerminateImpl(); }
    SlabAllocatorInternal<Context>* GetImpl() { return &m_impl; }

private:
    SlabAllocatorInternal<Context> m_impl;
};

// ---- implementation -----------------------------------------------------------

template <typename Context>
SlabChunk* SlabAllocatorInternal<Context>::AcquireChunk()
{
    uint64_t size = 1ULL << m_chunkOrder;
    uint8_t type = static_cast<uint8_t>(m_memType);
    uint8_t props = static_cast<uint8_t>(m_properties);
    MemoryRegion* region = nullptr;
    if (!HOST && IsUnhoardedMemType(type)) {
        BackendAddr hint;
        region = m_context->AllocateMemoryRegionCommon(type, props, m_flags, size, size, &hint);
    } else {
        region = m_context->AcquireMemoryRegionCommon(type, props, m_flags, size, size);
    }
    if (region == nullptr) {
        return LogFail(nullptr, LOG_LEVEL_WARNING, LOG_MODULE_MMNGR, "Slab allocator failed to acquire %llu bytes",
                       static_cast<unsigned long long>(size));
    }
    uint64_t regionSize = region->committedSize;
    uint64_t candidate = region->baseAddr;
    if (HOST) {
        candidate += SlabHeaderReserve(regionSize / m_stride);
    }
    bool ok = false;
    uint64_t first = GetFirstElemAddr(candidate, ok);
    if (!ok) {
        m_context->ReleaseMemoryRegion(region);
        return nullptr;
    }
    uint64_t count = (regionSize - (first - region->baseAddr)) / m_stride;
    // The block word holds at most 511 indices; a larger hoarded region
    // keeps its extra room unused.
    if (count > SLAB_MAX_BLOCKS) {
        count = SLAB_MAX_BLOCKS;
    }
    uint32_t words = static_cast<uint32_t>(Utils::DivCeil(count, 64));
    MemoryRegion* meta = region;
    void* headerAddr = reinterpret_cast<void*>(region->baseAddr);
    if (!HOST) {
        uint64_t metaSize = SlabHeaderReserve(count);
        meta = m_hostContext->AcquireMemoryRegionCommon(0, 0, 0, metaSize, metaSize);
        if (meta == nullptr) {
            m_context->ReleaseMemoryRegion(region);
            return nullptr;
        }
        headerAddr = reinterpret_cast<void*>(meta->baseAddr);
    }
    SlabChunk* chunk = static_cast<SlabChunk*>(headerAddr);
    chunk->firstBlock = first;
    chunk->used = 0;
    chunk->count = static_cast<uint32_t>(count);
    chunk->blockRegion = region;
    chunk->metaRegion = meta;
    chunk->owner = this;
    chunk->link = Utils::DlistLink();
    chunk->bitmapWords = words;
    chunk->reserved = 0;
    (void)memset_sOptAsm(chunk->Bitmap(), 8 * words, 0xFF, 8 * words);
    if (count % 64 != 0) {
        chunk->Bitmap()[words - 1] = (1ULL << (count % 64)) - 1;
    }
    if (!HOST) {
        (void)memset_sOptAsm(chunk->LockedFreeBitmap(), 8 * words, 0, 8 * words);
    }
    m_chunks.PushFront(chunk->link);
    if (HOST) {
        m_ownChunks[OwnChunkSlot(chunk)] = chunk;
    }
    return chunk;
}

template <typename Context>
uint64_t SlabAllocatorInternal<Context>::SlabAlloc(SlabChunk* chunk, uint64_t& word, uint32_t from)
{
    uint64_t* bitmap = chunk->Bitmap();
    uint32_t words = chunk->bitmapWords;
    uint32_t start = from < chunk->count ? from : 0;
    // First the blocks from the starting one on; when all of those are
    // taken, the lowest free block.
    for (uint32_t pass = start == 0 ? 1 : 0; pass < 2; ++pass) {
        uint64_t mask = pass == 0 ? ~0ULL << (start % 64) : ~0ULL;
        for (uint32_t w = pass == 0 ? start / 64 : 0; w < words; ++w, mask = ~0ULL) {
            uint64_t bits = bitmap[w] & mask;
            if (bits == 0) {
                continue;
            }
            uint32_t bit = CtzU64(bits);
            bitmap[w] &= ~(1ULL << bit);
            uint64_t index = 64ULL * w + bit;
            if (chunk->used++ == 0 && chunk == m_spare) {
                m_spare = nullptr;
            }
            m_hotChunk = chunk;
            word = reinterpret_cast<uint64_t>(chunk) | (index << 3);
            if (chunk->used == chunk->count && m_chunks.head.prev != &chunk->link) {
                m_chunks.Erase(chunk->link);
                m_chunks.PushBack(chunk->link);
            }
            return chunk->firstBlock + index * m_stride;
        }
    }
    return 0;
}

template <typename Context>
void SlabAllocatorInternal<Context>::RefillCache(SlabChunk* chunk, uint64_t taken)
{
    if constexpr (!HOST) {
        return;
    }
    uint32_t index = SlabIndexOf(taken);
    uint64_t* bitmapWord = chunk->Bitmap() + index / 64;
    // Bits above the taken block's: the word's carving order goes on.
    uint64_t bits = *bitmapWord & (~1ULL << (index % 64));
    if (bits == 0) {
        return;
    }
    uint32_t indices[SLAB_CACHE_BATCH];
    const uint64_t perPage = PAGE_SIZE / m_stride;
    const uint32_t most = perPage < SLAB_CACHE_BATCH ? static_cast<uint32_t>(perPage) : SLAB_CACHE_BATCH;
    uint32_t n = 0;
    uint64_t takenBits = 0;
    while (bits != 0 && n < most) {
        uint32_t bit = CtzU64(bits);
        bits &= bits - 1;
        takenBits |= 1ULL << bit;
        indices[n++] = (index & ~63U) + bit;
    }
    *bitmapWord &= ~takenBits;
    chunk->used += n;
    const uint64_t base = reinterpret_cast<uint64_t>(chunk);
    // Pushed highest first, so that the pops go on upward.
    for (uint32_t i = n; i-- > 0;) {
        uint64_t word = base | (static_cast<uint64_t>(indices[i]) << 3);
        uint64_t addr = chunk->firstBlock + indices[i] * m_stride;
        WriteBlockHeader(addr, word);
        m_cache[m_cacheCount++] = reinterpret_cast<void*>(addr + 16);
    }
    if (chunk->used == chunk->count && m_chunks.head.prev != &chunk->link) {
        m_chunks.Erase(chunk->link);
        m_chunks.PushBack(chunk->link);
    }
}

template <typename Context>
void SlabAllocatorInternal<Context>::SlabFreeLocal(uint64_t word)
{
    if (word == 0) {
        return;
    }
    SlabChunk* chunk = SlabChunkOf(word);
    --chunk->used;
    // A thread's own host slab keeps one emptied chunk; device slabs and
    // slabs without an owner thread return every empty chunk at once.
    if (chunk->used == 0 && !(HOST && m_ownerSlot >= 0 && m_spare == nullptr)) {
        m_chunks.Erase(chunk->link);
        ReleaseChunk(chunk);
        return;
    }
    if (chunk->used == 0) {
        m_spare = chunk;
    }
    uint32_t index = SlabIndexOf(word);
    chunk->Bitmap()[index / 64] |= 1ULL << (index % 64);
    if (m_chunks.head.next != &chunk->link) {
        m_chunks.Erase(chunk->link);
        m_chunks.PushFront(chunk->link);
    }
}

template <typename Context>
void SlabAllocatorInternal<Context>::SlabFree(SlabAllocatorInternal* owner, uint64_t word)
{
    if (owner == this) {
        SlabFreeLocal(word);
        return;
    }
    if (MmngrTls::IsThreadAlive(owner->m_ownerSlot) && SlabFreeDefered(owner, word) == EC_SUCCESS) {
        return;
    }
    std::lock_guard<std::mutex> lock(owner->m_mutex);
    // Judged under the mutex: a thread that inherits the slot takes the
    // mutex once before its first use, so it cannot overlap this free.
    if (MmngrTls::IsThreadAlive(owner->m_ownerSlot)) {
        owner->StashUnderMutex(word);
    } else {
        owner->SlabFreeLocal(word);
    }
}

template <typename Context>
void SlabAllocatorInternal<Context>::StashUnderMutex(uint64_t word)
{
    SlabChunk* chunk = SlabChunkOf(word);
    uint32_t index = SlabIndexOf(word);
    if (HOST) {
        // The block's own memory is free: it links the parked blocks.
        uint64_t block = chunk->firstBlock + index * m_stride;
        reinterpret_cast<uint64_t*>(block)[2] = m_stashHead;
        m_stashHead = word;
    } else {
        chunk->LockedFreeBitmap()[index / 64] |= 1ULL << (index % 64);
    }
    m_stashCount.fetch_add(1, std::memory_order_release);
}

template <typename Context>
void SlabAllocatorInternal<Context>::DrainStash(bool mutexHeld)
{
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!mutexHeld) {
        lock.lock();
    }
    if (HOST) {
        uint64_t word = m_stashHead;
        m_stashHead = 0;
        while (word != 0) {
            SlabChunk* chunk = SlabChunkOf(word);
            uint64_t block = chunk->firstBlock + SlabIndexOf(word) * m_stride;
            uint64_t next = reinterpret_cast<uint64_t*>(block)[2];
            SlabFreeLocal(word);
            word = next;
        }
    } else {
        // Collect first: a local free may release a chunk and its header.
        uint64_t words[SLAB_MAX_BLOCKS + 1];
        bool again = true;
        while (again) {
            again = false;
            uint32_t n = 0;
            for (auto it = m_chunks.Begin(); it != m_chunks.End() && n < SLAB_MAX_BLOCKS; ++it) {
                SlabChunk& chunk = *it;
                uint64_t* parked = chunk.LockedFreeBitmap();
                for (uint32_t w = 0; w < chunk.bitmapWords; ++w) {
                    while (parked[w] != 0 && n < SLAB_MAX_BLOCKS) {
                        uint32_t bit = CtzU64(parked[w]);
                        parked[w] &= parked[w] - 1;
                        words[n++] = reinterpret_cast<uint64_t>(&chunk) | ((64ULL * w + bit) << 3);
                    }
                    again = again || parked[w] != 0;
                }
            }
            for (uint32_t i = 0; i < n; ++i) {
                SlabFreeLocal(words[i]);
            }
        }
    }
    m_stashCount.store(0, std::memory_order_release);
}

template <typename Context>
uint32_t SlabAllocatorInternal<Context>::HandleDeferedElement(bool mutexHeld)
{
    uint32_t result = 0;
    if constexpr (HOST) {
        uint64_t word = m_remoteHead.load(std::memory_order_relaxed) != 0
                            ? m_remoteHead.exchange(0, std::memory_order_acquire)
                            : 0;
        if (word != 0) {
            result = 1;
        }
        while (word != 0) {
            uint64_t next = reinterpret_cast<uint64_t*>(BlockAddress(word))[2];
            SlabFreeLocal(word);
            word = next;
        }
    }
    auto* chain = m_defered.AtomicAcquireWhole();
    if (chain != nullptr) {
        for (auto* node = chain; node != nullptr; node = node->next) {
            if (node->value != 0) {
                SlabFreeLocal(node->value);
            }
        }
        MmngrLLlist<uint64_t>::ReleaseNodes(chain);
        result = 1;
    }
    if (m_stashCount.load(std::memory_order_acquire) != 0) {
        DrainStash(mutexHeld);
        result = 1;
    }
    return result;
}

template <typename Context>
void SlabAllocatorInternal<Context>::ReleaseChunk(SlabChunk* chunk)
{
    MemoryRegion* region = chunk->blockRegion;
    // The region may come back as another allocator's chunk.
    if (chunk == m_hotChunk) {
        m_hotChunk = nullptr;
    }
    if (HOST) {
        SlabChunk*& slot = m_ownChunks[OwnChunkSlot(chunk)];
        if (slot == chunk) {
            slot = nullptr;
        }
        chunk->blockRegion = nullptr;
        chunk->owner = nullptr;
        m_context->ReleaseMemoryRegion(region);
    } else {
        MemoryRegion* meta = chunk->metaRegion;
        m_context->ReleaseMemoryRegion(region);
        chunk->blockRegion = nullptr;
        chunk->metaRegion = nullptr;
        chunk->owner = nullptr;
        m_hostContext->ReleaseMemoryRegion(meta);
    }
}

}  // namespace Mmngr

#endif
