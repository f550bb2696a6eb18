// Where the memory manager keeps its records: never inside the memory they
// describe.  Records come from the calling thread's host slabs and heap
// (MmngrMetadata), except the host region context's own, which come from
// the C heap (RawMetadata, memory_region_context.h).
#ifndef UMD_MMNGR_MMNGR_METADATA_H
#define UMD_MMNGR_MMNGR_METADATA_H

#include <cstdint>

namespace Mmngr {

// Host slab class of a size of 1 to 512 bytes, by the size rule.
constexpr uint32_t HostSlabClassByRule(uint64_t size)
{
    if (size <= 64) {
        return static_cast<uint32_t>((size - 1) >> 4);
    }
    if (size <= 256) {
        return static_cast<uint32_t>(((size - 1) >> 5) + 2);
    }
    return static_cast<uint32_t>(((size - 1) >> 6) + 5);
}

// Every class spans whole 16-byte steps of size, so the class of a size is
// one look-up by (size - 1) / 16 instead of the rule's comparisons.
struct HostSlabClassTable {
    uint8_t ofStep[32];
    // By block size / 16: the class that owns a block of that size.  The
    // size rule would send a 256-byte block to the 320-byte class, whose
    // allocator could only pass it on to its owner through the deferred
    // list; this gives its own class.
    uint8_t ofBlock[33];
};
constexpr HostSlabClassTable MakeHostSlabClassTable()
{
    HostSlabClassTable t{};
    for (uint32_t step = 0; step < 32; ++step) {
        t.ofStep[step] = static_cast<uint8_t>(HostSlabClassByRule(16 * step + 1));
    }
    for (uint32_t step = 1; step < 33; ++step) {
        t.ofBlock[step] = static_cast<uint8_t>(step == 16 ? 8 : HostSlabClassByRule(16 * step));
    }
    return t;
}
inline constexpr HostSlabClassTable HOST_SLAB_CLASS_TABLE = MakeHostSlabClassTable();
constexpr bool HostSlabClassTableKeepsTheRule()
{
    for (uint64_t size = 1; size <= 512; ++size) {
        if (HOST_SLAB_CLASS_TABLE.ofStep[(size - 1) >> 4] != HostSlabClassByRule(size)) {
            return false;
        }
    }
    return true;
}
static_assert(HostSlabClassTableKeepsTheRule(), "a class boundary inside a 16-byte step");

// Host slab class of a size of 1 to 512 bytes.
inline uint32_t HostSlabClass(uint64_t size)
{
    return HOST_SLAB_CLASS_TABLE.ofStep[(size - 1) >> 4];
}

// Host slab class that owns a block of the given block size (a class's
// block size, as its header records it).
inline uint32_t HostSlabClassOfBlock(uint64_t blockSize)
{
    return HOST_SLAB_CLASS_TABLE.ofBlock[blockSize >> 4];
}

constexpr uint32_t HOST_SLAB_CLASSES = 13;
constexpr uint32_t HOST_HEAP_CLASS = 13;
constexpr uint32_t HOST_CHAIN_CLASS = 14;
constexpr uint64_t HOST_SLAB_MAX = 512;
inline constexpr uint64_t HOST_SLAB_BLOCK_SIZE[HOST_SLAB_CLASSES] = {16, 32, 48, 64, 96, 128, 160, 192, 256, 320, 384, 448, 512};
constexpr bool HostSlabBlocksFindTheirClass()
{
    for (uint32_t c = 0; c < HOST_SLAB_CLASSES; ++c) {
        if (HOST_SLAB_CLASS_TABLE.ofBlock[HOST_SLAB_BLOCK_SIZE[c] >> 4] != c) {
            return false;
        }
    }
    return true;
}
static_assert(HostSlabBlocksFindTheirClass(), "a block size that leaves its class");

struct MmngrMetadata {
    static void* AllocMetadata(uint64_t size);
    static void* AllocMetadataAligned(uint64_t size, uint64_t alignment);
    static void FreeMetadata(void* pointer);
};

}  // namespace Mmngr

#endif
