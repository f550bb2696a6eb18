// What the purge list of a region context holds, for the purge tests.
#ifndef UMD_MMNGR_TESTS_PURGE_RECORDS_H
#define UMD_MMNGR_TESTS_PURGE_RECORDS_H

#include <cstdint>

#include "umd/mmngr/memory_hoard.h"

// Whether some record of the list names this region in this hoard slot.
inline bool HasRecord(Mmngr::MmngrLLPurgelist<Mmngr::HoardInfo>& list, uint32_t sizeClass, uint32_t slot,
                      uint32_t regionSlot)
{
    for (auto* n = list.GetHead()->next.load(); n != nullptr; n = n->next.load()) {
        if (n->record.sizeClass == sizeClass && n->record.hoardSlot == static_cast<int32_t>(slot) &&
            n->record.regionSlot == regionSlot) {
            return true;
        }
    }
    return false;
}

#endif
