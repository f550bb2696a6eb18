/*
 * Brings a GPU context up on the kernel driver and takes it down again. Init works in a fixed
 * order: allocator object, device object, open descriptor, driver information, address window,
 * context configuration, allocator set-up, msync pool. A failure on the way undoes the steps
 * already taken and returns an error. Destroy goes roughly the other way, with the completion
 * thread stopped first. The setters at the end pack their arguments into kernel records and send
 * them through Ioctl, which needs the device Init created.
 */
#include "umd/base/base_context.h"

#include <errno.h>
#include <string.h>

#include "umd/basedev/base_device.h"
#include "umd/base/dev_mem_allocator.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Base {

namespace {
constexpr uint32_t kConfigLastWord = 16;
}

BaseContext::BaseContext() : BaseContext(Core::HostMemAllocator()) {}

// Bases are constructed before members, so they are handed the hostAllocator parameter and not
// m_hostAllocator, which does not exist yet. The member pointers named in their arguments get
// their values only after every base constructor has run.
BaseContext::BaseContext(const Core::HostMemAllocator& hostAllocator)
    : TriQueueCreater(m_memory, m_device, m_softQCreator, m_msyncManager, hostAllocator),
      MsyncManager(m_device, m_memory, hostAllocator),
      BaseMemory(m_device),
      SoftQCreate(m_device, m_memory, hostAllocator),
      JobTimeLine(m_device),
      m_memory(static_cast<BaseMemory*>(this)),
      m_device(nullptr),
      m_softQCreator(static_cast<SoftQCreate*>(this)),
      m_msyncManager(static_cast<MsyncManager*>(this)),
      m_refCount(0),
      m_driverInfo{},
      m_allocator(nullptr),
      m_hostAllocator(hostAllocator)
{
}

BaseContext::~BaseContext()
{
    // A thread left in poll on the device could never be woken or joined
    // once the device is gone.
    StopCompletionThread();
    m_hostAllocator.DeleteObject(m_device);
    m_device = nullptr;
    m_hostAllocator.DeleteObject(m_allocator);
    m_allocator = nullptr;
}

namespace {
// Unpacks the raw query words. With word 0 = 0x15023, majorRevision is 0x15 & 0xF = 5,
// minorRevision is 0x1502 & 0xFF = 2, and gpuId keeps the whole word.
BaseDriverInfo DriverInfoFromQuery(const Kmd::DriverInfoQuery& query)
{
    BaseDriverInfo info{};
    info.majorRevision = (query.word[0] >> 12) & 0xF;
    info.minorRevision = (query.word[0] >> 4) & 0xFF;
    info.gpuId = query.word[0];
    info.compilerWord = query.word[1] & 0xF;
    info.constant31 = 31;
    info.constant130a = 130;
    info.constant130b = 130;
    info.word2Low = static_cast<uint8_t>(query.word[2] & 0xFF);
    info.word2High = static_cast<uint8_t>((query.word[2] >> 16) & 0xFF);
    info.word5Low = static_cast<uint16_t>(query.word[5] & 0xFF);
    info.euNums = query.word[3];
    info.coreMask = query.word[4];
    info.word7 = query.word[7];
    info.registerBudget = query.word[6] & 0xFFFFF;
    info.memorySize = query.wide;
    info.zero = 0;
    return info;
}
}  // namespace

void BaseContext::FillDriverInfo(const Kmd::DriverInfoQuery& query)
{
    m_driverInfo = DriverInfoFromQuery(query);
}

// Uses a local device without an allocator, so no context state is touched. info is written only
// on success; on an error the caller's copy stays as it was.
ErrorCode BaseContext::QueryDriverInfo(const char* path, BaseDriverInfo& info)
{
    if (path == nullptr) {
        return EC_FAILURE;
    }
    BaseDevice device(nullptr);
    if (device.BaseOpenDevice(path) != 0) {
        // Saved at once, because the calls made for the log line may change errno.
        const int err = errno;
        KREL_LOG_WARN(LOG_MODULE_BASE, "Open device name %s FAIL: %s (errno %d).", path, strerror(err), err);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    Kmd::DriverInfoQuery query;
    (void)memset_s(&query, sizeof(query), 0, sizeof(query));
    // The result is kept so that the descriptor is closed on success and failure alike.
    const uint32_t ret = device.BaseIoctlDevice(Kmd::CMD_DRIVER_INFO, &query);
    device.BaseCloseDevice();
    if (ret != 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    info = DriverInfoFromQuery(query);
    return EC_SUCCESS;
}

// leaveWindow must be true only if the kernel counted the join. The window is left while the
// device is still open, and the device goes before the allocator it was constructed with.
void BaseContext::UnwindInit(bool leaveWindow)
{
    if (m_device != nullptr) {
        if (leaveWindow) {
            m_device->LeaveAddressWindow();
        }
        m_device->BaseCloseDevice();
    }
    m_hostAllocator.DeleteObject(m_device);
    m_device = nullptr;
    m_hostAllocator.DeleteObject(m_allocator);
    m_allocator = nullptr;
}

ErrorCode BaseContext::Init(const char* path, DriverConfig& config)
{
    if (path == nullptr) {
        return EC_FAILURE;
    }
    m_allocator = m_hostAllocator.NewObject<DevMemAllocator>(m_hostAllocator);
    if (m_allocator == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_device = m_hostAllocator.NewObject<BaseDevice>(m_allocator);
    if (m_device == nullptr) {
        UnwindInit(false);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (m_device->BaseOpenDevice(path) != 0) {
        const int err = errno;
        KREL_LOG_WARN(LOG_MODULE_BASE, "Open device name %s FAIL: %s (errno %d).", path, strerror(err), err);
        // Nothing was opened, so the objects are deleted here directly; UnwindInit would also
        // close the device.
        m_hostAllocator.DeleteObject(m_device);
        m_device = nullptr;
        m_hostAllocator.DeleteObject(m_allocator);
        m_allocator = nullptr;
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    Kmd::DriverInfoQuery query;
    (void)memset_s(&query, sizeof(query), 0, sizeof(query));
    if (m_device->BaseIoctlDevice(Kmd::CMD_DRIVER_INFO, &query) != 0) {
        UnwindInit(false);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    bool joined = false;
    if (m_device->JoinAddressWindow(&joined) != 0) {
        KREL_LOG_WARN(LOG_MODULE_BASE, "Create 4g FAIL.");
        // A join the kernel counted is given back even without a window; a
        // refused one is not, or another context's count would drop.
        UnwindInit(joined);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    FillDriverInfo(query);

    config.lastWord = kConfigLastWord;
    Kmd::ContextConfig record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    record.word0 = config.word0;
    for (int i = 0; i < 6; ++i) {
        record.words[i] = config.words[i];
    }
    record.lastWord = config.lastWord;
    if (m_device->BaseIoctlDevice(Kmd::CMD_CONTEXT_CONFIG, &record) != 0) {
        UnwindInit(true);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (m_allocator->Init(this) != 0) {
        UnwindInit(true);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (!MsyncManager::Init()) {
        // The pool goes before the allocator, the same order as in Destroy. Only this failure path
        // needs both calls, as the earlier ones end before the allocator is set up.
        MsyncManager::Destroy();
        m_allocator->Destroy();
        UnwindInit(true);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // A successful Init leaves one reference, so HasZeroRef turns true only after a matching
    // DecRef. Destroy does not change the count.
    m_refCount.fetch_add(1);
    return EC_SUCCESS;
}

void BaseContext::Destroy()
{
    // A record still being delivered runs msync callbacks: the thread must
    // be gone before the pool and the allocator behind the objects are.
    if (m_device != nullptr) {
        StopCompletionThread();
    }
    MsyncManager::Destroy();
    if (m_allocator != nullptr) {
        m_allocator->Destroy();
    }
    if (m_device != nullptr) {
        Kmd::ContextTeardown record;
        (void)memset_s(&record, sizeof(record), 0, sizeof(record));
        // A refused teardown is only logged; the window, the descriptor and the objects are still
        // released.
        if (m_device->BaseIoctlDevice(Kmd::CMD_CONTEXT_TEARDOWN, &record) != 0) {
            KREL_LOG_WARN(LOG_MODULE_BASE, "ioctl decfg fail.");
        }
        m_device->LeaveAddressWindow();
        m_device->BaseCloseDevice();
    }
    m_hostAllocator.DeleteObject(m_device);
    m_device = nullptr;
    m_hostAllocator.DeleteObject(m_allocator);
    m_allocator = nullptr;
}

// Without a device the result is 1, a failure like any other nonzero value, so the setters below
// return false before Init and after Destroy.
uint32_t BaseContext::Ioctl(unsigned cmd, void* record)
{
    return m_device == nullptr ? 1 : m_device->BaseIoctlDevice(cmd, record);
}

bool BaseContext::SetCqfreqhint(CqSetfreqhint& hint)
{
    Kmd::FreqHint record = {{hint.hint, hint.token, hint.semaphoreToken}};
    return Ioctl(Kmd::CMD_FREQ_HINT, &record) == 0;
}

bool BaseContext::SetClProfiling(ClSetProfiling& profiling)
{
    Kmd::ProfilingConfig record = {
        {profiling.resultAddress, profiling.resultAddressPlus24, profiling.semAddress, profiling.target},
        {profiling.token, profiling.semaphoreToken}};
    return Ioctl(Kmd::CMD_PROFILING_CONFIG, &record) == 0;
}

bool BaseContext::UpdateScPolicy(ScUpdatePolicyInfo& policy)
{
    // Cleared first, so whatever the two loops do not fill, padding included, reaches the kernel
    // as zero.
    Kmd::ScPolicyUpdate record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    for (int i = 0; i < 5; ++i) {
        record.wide[i] = policy.wide[i];
    }
    for (int i = 0; i < 3; ++i) {
        record.words[i] = policy.words[i];
    }
    return Ioctl(Kmd::CMD_SC_POLICY_UPDATE, &record) == 0;
}

}  // namespace Base
