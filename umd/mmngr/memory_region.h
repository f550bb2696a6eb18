// Memory regions: one contiguous piece of memory a backend delivered in one
// request, and bulks, one backend allocation cut into 64 equal sub-regions
// for the small-page memory types.
#ifndef UMD_MMNGR_MEMORY_REGION_H
#define UMD_MMNGR_MEMORY_REGION_H

#include <cstdint>

#include "umd/utils/containers/dlist.h"
#include "umd/mmngr/mmngr_types.h"

namespace Mmngr {

class MemoryRegion {
public:
    MemoryRegion() = default;
    MemoryRegion(uint64_t base, uint64_t auxiliary, uint64_t committed, uint64_t reserved, uint8_t properties,
                 uint64_t flags, uint8_t memType)
        : baseAddr(base),
          auxAddr(auxiliary),
          committedSize(committed),
          reservedSize(reserved),
          properties(properties),
          flags(flags),
          memType(memType)
    {
    }

    uint64_t GetAuxiliaryAddr() const { return auxAddr; }
    uint8_t GetProperties() const { return properties; }
    uint64_t GetFlags() const { return flags; }
    uint8_t GetMemType() const { return memType; }
    uint64_t GetMapFlag() const { return mapFlags; }

    // Granule of the region's sizes: 2 MiB for properties 4, else 4 KiB.
    static uint64_t GranuleShift(uint8_t properties) { return properties == 4 ? 21 : 12; }

    uint64_t baseAddr = 0;
    uint64_t auxAddr = 0;
    uint64_t committedSize = 0;
    uint64_t reservedSize = 0;
    uint8_t properties = 0;
    uint64_t flags = 0;
    uint8_t memType = 0;
    int32_t slabSlot = -1;
    uint64_t mapFlags = 0;
    uint64_t purgeableSize = 0;
    // 0 for a region of its own; for a bulk's regions the bulk address with
    // the sub-region index in the low six bits.
    uint64_t ownerWord = 0;
};

class alignas(64) MemoryRegionBulk {
public:
    static constexpr uint32_t SUB_REGIONS = 64;
    static constexpr uint64_t OWNER_INDEX_MASK = 63;

    MemoryRegionBulk(uint64_t base, uint64_t auxiliary, uint64_t bulkSize, const MemoryInfo& info);

    void MemoryRegionBulkBitMapInit();
    MemoryRegion* GetSubRegion();
    void PutSubRegion(MemoryRegion* region);
    bool IsEmpty() const { return m_takenCount == SUB_REGIONS; }
    bool IsFull() const { return m_takenCount == 0; }
    template <typename Callback>
    uint64_t ReleaseMasterRegion(Callback&& callback)
    {
        uint64_t size = m_master.committedSize;
        callback(&m_master);
        return size;
    }
    MemoryRegion* GetMasterRegion() { return &m_master; }
    MemoryRegion* GetRegion(uint32_t i) { return &m_subRegions[i]; }
    uint32_t GetPageCnt() const { return m_pageCount; }
    uint32_t GetTakenCnt() const { return m_takenCount; }

    // The bulk a region of it belongs to; null for a region of its own.
    static MemoryRegionBulk* FromOwnerWord(uint64_t ownerWord)
    {
        return reinterpret_cast<MemoryRegionBulk*>(ownerWord & ~OWNER_INDEX_MASK);
    }

    // Fields stay public so that the record is standard layout: a hoard's
    // list reaches the bulk from its link by a fixed offset.
    Utils::DlistLink link;
    MemoryRegion m_master;
    MemoryRegion m_subRegions[SUB_REGIONS];
    uint32_t m_pageCount;
    uint32_t m_takenCount;
    uint32_t m_wordCount;
    uint32_t m_freeBitmap[2];
};

}  // namespace Mmngr

#endif
