// One process's context on the GPU kernel driver: opens the device node,
// reads the driver information, joins the address window, configures the
// context and builds the kernel-context allocator and the msync pool.  It
// is at once the queue creator, msync manager, memory interface, soft-queue
// creator and job time line of the context.
#ifndef UMD_BASE_BASE_CONTEXT_H
#define UMD_BASE_BASE_CONTEXT_H

#include <atomic>
#include <cstdint>

#include "umd/basedev/base_memory.h"
#include "umd/mmngr/error_code.h"
#include "umd/base/job_timeline.h"
#include "umd/base/msync_manager.h"
#include "umd/base/soft_queue.h"
#include "umd/base/tri_queue.h"

namespace Base {

class BaseDevice;
class DevMemAllocator;

struct DriverConfig {
    uint64_t word0;
    uint32_t words[6];
    uint32_t lastWord;   // overwritten with 16 by Init
};

struct BaseDriverInfo {
    uint32_t majorRevision;   // query word 0 bits 12-15
    uint32_t minorRevision;   // query word 0 bits 4-11
    uint32_t gpuId;           // query word 0
    uint32_t compilerWord;    // query word 1 bits 0-3
    uint32_t constant31;
    uint32_t constant130a;
    uint32_t constant130b;
    uint8_t word2Low;         // query word 2 bits 0-7
    uint8_t word2High;        // query word 2 bits 16-23
    uint16_t word5Low;        // query word 5 bits 0-7
    uint32_t euNums;          // query word 3
    uint32_t coreMask;        // query word 4
    uint32_t word7;           // query word 7
    uint32_t registerBudget;  // query word 6 bits 0-19
    uint64_t memorySize;      // the query's 64-bit field
    uint64_t zero;
};
static_assert(sizeof(BaseDriverInfo) == 64);

struct CqSetfreqhint {
    uint32_t hint;
    uint32_t token;
    uint32_t semaphoreToken;
};
static_assert(sizeof(CqSetfreqhint) == sizeof(Kmd::FreqHint));

struct ClSetProfiling {
    uint64_t resultAddress;
    uint64_t resultAddressPlus24;
    uint64_t semAddress;
    uint64_t target;
    uint32_t token;
    uint32_t semaphoreToken;
};
static_assert(sizeof(ClSetProfiling) == sizeof(Kmd::ProfilingConfig));

struct ScUpdatePolicyInfo {
    uint64_t wide[5];
    uint32_t words[3];
};

class BaseContext : public TriQueueCreater,
                    public MsyncManager,
                    public BaseMemory,
                    public SoftQCreate,
                    public JobTimeLine {
public:
    // The context's own objects (device, allocator, msync objects, queues)
    // come from the host allocator it is created with: its owner's, or the
    // driver's default one.
    BaseContext();
    explicit BaseContext(const Core::HostMemAllocator& hostAllocator);
    ~BaseContext() override;
    BaseContext(const BaseContext&) = delete;
    BaseContext& operator=(const BaseContext&) = delete;

    ErrorCode Init(const char* path, DriverConfig& config);
    void Destroy();

    // The driver information alone, read through a bare open of the device
    // node: no address window, configuration, allocator or msync pool, for
    // callers that need only these facts.  0 on success.
    static ErrorCode QueryDriverInfo(const char* path, BaseDriverInfo& info);

    const BaseDriverInfo* GetDriverInfo() const { return &m_driverInfo; }
    DevMemAllocator* GetMemoryAllocator() const { return m_allocator; }
    BaseDevice* GetDevice() const { return m_device; }
    void IncRef() { m_refCount.fetch_add(1); }
    void DecRef() { m_refCount.fetch_sub(1); }
    bool HasZeroRef() const { return m_refCount.load() == 0; }
    uint32_t Ioctl(unsigned cmd, void* record);
    bool SetCqfreqhint(CqSetfreqhint& hint);
    bool SetClProfiling(ClSetProfiling& profiling);
    bool UpdateScPolicy(ScUpdatePolicyInfo& policy);

private:
    void FillDriverInfo(const Kmd::DriverInfoQuery& query);
    // Undoes a failed Init: the window when it was joined, the descriptor
    // and the objects Init made.
    void UnwindInit(bool leaveWindow);

    BaseMemory* m_memory;
    BaseDevice* m_device;
    SoftQCreate* m_softQCreator;
    MsyncManager* m_msyncManager;
    std::atomic<int32_t> m_refCount;
    BaseDriverInfo m_driverInfo;
    DevMemAllocator* m_allocator;
    Core::HostMemAllocator m_hostAllocator;
};

}  // namespace Base

#endif
