#include <sys/mman.h>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/mmngr_singleton.h"

namespace Mmngr {

ErrorCode HostMemBackend::AllocMemory(uint8_t properties, uint64_t flags, uint64_t committedPages,
                                      uint64_t reservedPages, BackendAddr& addr)
{
    (void)properties;
    (void)flags;
    (void)reservedPages;
    void* mem = mmap(nullptr, committedPages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        return MMNGR_OUT_OF_DEVICE_MEMORY;
    }
    addr.baseAddr = reinterpret_cast<uint64_t>(mem);
    addr.auxAddr = 0;
    return MMNGR_SUCCESS;
}

void HostMemBackend::FreeMemory(uint64_t baseAddr, uint64_t reservedPages)
{
    if (baseAddr != 0) {
        munmap(reinterpret_cast<void*>(baseAddr), reservedPages * PAGE_SIZE);
    }
}

HostMemBackend* GetHostMemBackend()
{
    return GetSingletonInstance<HostMemBackend>();
}

namespace {
RegisterType& GetRegisterTable()
{
    static RegisterType table;
    return table;
}
}  // namespace

std::mutex& GetRegisterMutex()
{
    return GetRegisterTable().mutex;
}

std::unordered_map<void*, void*>& GetRegisterPtrMap()
{
    return GetRegisterTable().ptrMap;
}

std::unordered_map<void*, PointerFunction>& GetRegisterHookMap()
{
    return GetRegisterTable().hookMap;
}

void Register(void* key, void* registry, const PointerFunction& hooks)
{
    RegisterType& table = GetRegisterTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.ptrMap.emplace(key, registry);
    table.hookMap.emplace(key, hooks);
}

}  // namespace Mmngr
