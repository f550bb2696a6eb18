/*
 * Cuts one backend allocation into 64 equal sub-regions and lends them out through a two-word
 * bitmap in which a set bit means free. Taking and returning a sub-region each change one bit and
 * the taken count together, and the bulk's full and empty tests read that count. Nothing here
 * locks, so calls on one bulk must not overlap.
 */
#include "umd/mmngr/memory_region.h"

#include "umd/utils/core/bits.h"

namespace Mmngr {

MemoryRegionBulk::MemoryRegionBulk(uint64_t base, uint64_t auxiliary, uint64_t bulkSize, const MemoryInfo& info)
    : m_master(base, auxiliary, bulkSize, bulkSize, info.properties, info.flags, info.memType),
      m_pageCount(static_cast<uint32_t>(bulkSize / (SUB_REGIONS * PAGE_SIZE))),
      m_takenCount(0),
      m_wordCount(2),
      m_freeBitmap{0, 0}
{
    uint64_t self = reinterpret_cast<uint64_t>(this);
    uint64_t sub = bulkSize / SUB_REGIONS;
    m_master.ownerWord = self;
    for (uint32_t i = 0; i < SUB_REGIONS; ++i) {
        m_subRegions[i] = MemoryRegion(base + i * sub, auxiliary + i * sub, sub, sub, info.properties, info.flags,
                                       info.memType);
        // The 64-byte alignment of the bulk leaves six zero bits for the index: a bulk at 0x7f0040
        // gives sub-region 5 the word 0x7f0045.
        m_subRegions[i].ownerWord = self | i;
    }
    MemoryRegionBulkBitMapInit();
}

void MemoryRegionBulk::MemoryRegionBulkBitMapInit()
{
    m_wordCount = 2;
    m_freeBitmap[0] = ~0U;
    m_freeBitmap[1] = ~0U;
}

MemoryRegion* MemoryRegionBulk::GetSubRegion()
{
    for (uint32_t w = 0; w < m_wordCount; ++w) {
        if (m_freeBitmap[w] == 0) {
            continue;
        }
        uint32_t bit = ::Ctz(m_freeBitmap[w]);
        m_freeBitmap[w] &= ~(1U << bit);
        ++m_takenCount;
        // Bit 3 of word 1 is sub-region 35.
        return &m_subRegions[w * 32 + bit];
    }
    return nullptr;
}

void MemoryRegionBulk::PutSubRegion(MemoryRegion* region)
{
    uint32_t i = static_cast<uint32_t>(region->ownerWord & OWNER_INDEX_MASK);
    uint32_t bit = 1U << (i % 32);
    // A sub-region put back twice must not count twice, or the bulk would
    // never read as wholly free again.
    if ((m_freeBitmap[i / 32] & bit) != 0) {
        return;
    }
    m_freeBitmap[i / 32] |= bit;
    --m_takenCount;
}

}  // namespace Mmngr
