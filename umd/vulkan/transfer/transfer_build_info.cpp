/*
 * Zeroes the storage before placement new; the reverse order would wipe defaults like sampleCount
 * 1.
 */
#include "umd/vulkan/transfer/transfer_build_info.h"

#include <new>

#include "umd/utils/secure/securec.h"

namespace Core {

void TransferBuildInfo::Construct(TransferBuildInfo& info)
{
    (void)memset_s(&info, sizeof(info), 0, sizeof(info));
    ::new (&info) TransferBuildInfo();
}

}  // namespace Core
