// Small shared vocabulary of the GPU memory manager: result codes, the
// memory description every allocator hands to its region context, and the
// two size helpers every allocation path uses.
#ifndef UMD_MMNGR_MMNGR_TYPES_H
#define UMD_MMNGR_MMNGR_TYPES_H

#include <cstdint>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/error_code.h"
#include "umd/utils/core/layout.h"

namespace Mmngr {

struct MemoryInfo {
    uint8_t memType = 0;
    uint8_t properties = 0;
    uint64_t flags = 0;
};

inline bool IsUnhoardedMemType(uint32_t type)
{
    return Core::IsMemTypeOfClass(type, Core::DEV_MEM_CLASS_UNHOARDED);
}
inline bool IsSmallPageMemType(uint32_t type)
{
    return Core::IsMemTypeOfClass(type, Core::DEV_MEM_CLASS_SMALL_PAGE);
}

using Utils::PAGE_SHIFT;
using Utils::PAGE_SIZE;

// Index of the highest set bit of x; 0 for 0.  Turns a byte alignment into
// the alignment order the allocators take.
uint32_t Log2(uint32_t x);

namespace MmngrUtils {
// Rounds size up to 2^(order mod 64), stores it in alignedSize and returns
// the rounded size in 4 KiB pages.  A size that rounds past 2^64 - 1 stores
// and returns 0, which callers refuse like any empty request.
uint64_t AlignSizeToPages(uint64_t size, uint64_t& alignedSize, uint64_t order);
// Smallest address >= the input for which address + offset is a multiple of
// 2^order; 3 when that would overflow or yield address 0.
ErrorCode UtilsAlignWithOffset(uint64_t& address, uint64_t order, uint64_t offset);
}  // namespace MmngrUtils

}  // namespace Mmngr

#endif
