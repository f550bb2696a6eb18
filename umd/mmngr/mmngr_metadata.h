// Where the memory manager keeps its records: never inside the memory they
// describe.  Records come from the calling thread's host slabs and heap
// (MmngrMetadata), except the host region context's own, which come from
// the C heap (RawMetadata, memory_region_context.h).
#ifndef UMD_MMNGR_MMNGR_METADATA_H
#define UMD_MMNGR_MMNGR_METADATA_H

#include <cstdint>

namespace Mmngr {

// Host slab class of a size of 1 to 512 bytes.
inline uint32_t HostSlabClass(uint64_t size)
{
    if (size <= 64) {
        return static_cast<uint32_t>((size - 1) >> 4);
    }
    if (size <= 256) {
        return static_cast<uint32_t>(((size - 1) >> 5) + 2);
    }
    return static_cast<uint32_t>(((size - 1) >> 6) + 5);
}

// Host slab class that owns a block of the given block size (a class's
// block size, as its header records it).  The size rule above would send a
// 256-byte block to the 320-byte class, whose allocator could only pass it
// on to its owner through the deferred list; this returns its own class.
inline uint32_t HostSlabClassOfBlock(uint64_t blockSize)
{
    return blockSize == 256 ? 8 : HostSlabClass(blockSize);
}

constexpr uint32_t HOST_SLAB_CLASSES = 13;
constexpr uint32_t HOST_HEAP_CLASS = 13;
constexpr uint32_t HOST_CHAIN_CLASS = 14;
constexpr uint64_t HOST_SLAB_MAX = 512;
inline constexpr uint64_t HOST_SLAB_BLOCK_SIZE[HOST_SLAB_CLASSES] = {16, 32, 48, 64, 96, 128, 160, 192, 256, 320, 384, 448, 512};

struct MmngrMetadata {
    static void* AllocMetadata(uint64_t size);
    static void* AllocMetadataAligned(uint64_t size, uint64_t alignment);
    static void FreeMetadata(void* pointer);
};

}  // namespace Mmngr

#endif
