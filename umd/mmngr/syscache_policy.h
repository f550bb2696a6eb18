// The system-cache policy the device-memory and command-memory allocators
// consult: which types have a system-cache variant, which variant a request
// uses, which allocations wait for first use, and what the kernel must hear
// when such memory is freed.  This policy keeps every request on the type
// it asked for and never needs the kernel.
#ifndef UMD_MMNGR_SYSCACHE_POLICY_H
#define UMD_MMNGR_SYSCACHE_POLICY_H

#include <cstdint>

#include "umd/mmngr/dev_mem_types.h"

namespace Base {
class BaseContext;
}
namespace Mmngr {
struct AllocatorParam;
}

namespace Core {

// Flag bits of the system-cache table rows.
constexpr uint64_t SYS_CACHE_FLAG = 1ULL << 58;
constexpr uint64_t SYS_CACHE_RESOURCE_FLAG = 1ULL << 55;

template <typename Impl>
class SysCachePolicyCommon {
public:
    const Impl& GetImpl() const { return static_cast<const Impl&>(*this); }

    DevMemTypes GetInternalSystemCacheType(DevMemTypes type) const
    {
        return GetImpl().GetInternalSystemCacheTypeImpl(type);
    }
    DevMemTypes GetResourceSystemCacheType(DevMemTypes type, uint32_t resourceKind) const
    {
        return GetImpl().GetResourceSystemCacheTypeImpl(type, resourceKind);
    }
    uint32_t UpdatePolicy(Base::BaseContext* context, uint64_t gpuAddress, uint64_t size, uint32_t a,
                          uint32_t b) const
    {
        return GetImpl().UpdatePolicyImpl(context, gpuAddress, size, a, b);
    }
};

class SysCachePolicyInternal : public SysCachePolicyCommon<SysCachePolicyInternal> {
public:
    SysCachePolicyInternal() { InitSystemCacheSwitch(); }

    static bool IsInternalSysCacheMemType(DevMemTypes t) { return IsMemTypeOfClass(t, DEV_MEM_CLASS_INTERNAL_SC); }
    static bool IsResourceSysCacheMemType(DevMemTypes t) { return IsMemTypeOfClass(t, DEV_MEM_CLASS_RESOURCE_SC); }
    static bool IsCmdSysCacheMemType(DevMemTypes t) { return IsMemTypeOfClass(t, DEV_MEM_CLASS_CMD_SC); }
    static bool IsSysCacheMemType(DevMemTypes t) { return IsMemTypeOfClass(t, DEV_MEM_CLASS_SYS_CACHE); }
    static bool IsMemTypeCoherent(DevMemTypes) { return false; }
    // Allocator kind of a command system-cache type: 2 chain, 0 heap, 3
    // anything else.
    static uint8_t GetCmdSysCacheTypeAllocatorAlgo(DevMemTypes t);
    static DevMemTypes GetOrigNonScMemType(DevMemTypes t);

    static const Mmngr::AllocatorParam* GetDevSysCacheAllocatorParam();
    static uint32_t GetDevSysCacheAllocatorCount() { return 10; }
    static const Mmngr::AllocatorParam* GetCmdSysCacheAllocatorParam();
    static uint32_t GetCmdSysCacheAllocatorCount() { return 5; }

    // Deferred exactly for the application types 0, 1, 3 and 12.
    bool IsMemTypeDeferAlloc(DevMemTypes& type, const DevMemAllocInfo* info, bool& pgidRequest) const
    {
        (void)info;
        (void)pgidRequest;
        return IsMemTypeOfClass(type, DEV_MEM_CLASS_DEFERRED);
    }
    DevMemTypes GetInternalSystemCacheTypeImpl(DevMemTypes type) const { return type; }
    DevMemTypes GetResourceSystemCacheTypeImpl(DevMemTypes type, uint32_t resourceKind) const
    {
        (void)resourceKind;
        return type;
    }
    uint32_t UpdatePolicyImpl(Base::BaseContext* context, uint64_t gpuAddress, uint64_t size, uint32_t a,
                              uint32_t b) const
    {
        (void)context;
        (void)gpuAddress;
        (void)size;
        (void)a;
        (void)b;
        return 0;
    }
    uint32_t UpdatePolicyAid(Base::BaseContext* context, uint64_t gpuAddress, uint64_t size, uint32_t a) const
    {
        (void)context;
        (void)gpuAddress;
        (void)size;
        (void)a;
        return 0;
    }

private:
    void InitSystemCacheSwitch() {}
};

}  // namespace Core

#endif
