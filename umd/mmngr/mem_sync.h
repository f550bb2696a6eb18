// Cache-maintenance directions a mapping is synchronised in; the region
// contexts hand them to the backend as they are.
#ifndef UMD_MMNGR_MEM_SYNC_H
#define UMD_MMNGR_MEM_SYNC_H

#include <cstdint>

namespace Mmngr {

constexpr uint64_t SYNC_TO_CPU = 1;  // make what the device wrote visible to the CPU
constexpr uint64_t SYNC_TO_MEM = 2;  // write the CPU's cached lines back for the device

}  // namespace Mmngr

#endif
