/*
 * Builds and tears down the state behind a VkDevice and answers queries on it. Init copies the
 * create info, then sets up the extension entries, kernel context, memory allocator, queues,
 * implementation part, per-slot data and reserved private data slots, each step using what earlier
 * ones left in the members. A failing step returns its error at once and leaves cleanup to the
 * destructor, which tells from null pointers and counts how far set-up got. A device made with a
 * parent shares the parent's reference-counted kernel context. The functions at the end turn the
 * Vulkan create info's feature chain into the EnabledFeatures record that Init copies.
 */
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/device/device.h"

#include <cstring>

#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/extension_record.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/pipeline/internal_pipeline_cache.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/wsi/wsi.h"

namespace Core {

namespace {

// A device made without per-device data: every slot empty.
constexpr DeviceDataCallbacks NO_DEVICE_DATA[DEVICE_DATA_SLOT_COUNT] = {};

constexpr char KERNEL_DEVICE_PATH[] = "/dev/krel0";

using QueueObject = DispatchableObject<Queue>;

// The process-wide histogram, fetched once.
Mmngr::ContextMemoryHistogram* Histogram()
{
    // A static local is initialised once even with several threads arriving together. A null
    // result is kept too, so callers go through HistogramUsable first.
    static Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    return histogram;
}

// Asked afresh at each registration and each release, because the histogram may be terminated
// while a device is alive. Once isTerminated is nonzero, the context is no longer reported to it.
bool HistogramUsable()
{
    return Histogram() != nullptr && Mmngr::ContextMemoryHistogram::isTerminated.load() == 0;
}

// Undoes the packing of CheckEnabledExtensions: entry 0x01000002 gives table 1 and row 2, so the
// third WSI extension. An unknown table or a row past the table's end gives null, which callers
// must test before comparing.
const char* ExtensionName(uint32_t entry)
{
    const uint32_t table = entry >> EXTENSION_TABLE_SHIFT;
    const uint32_t row = entry & EXTENSION_ROW_MASK;
    if (table == EXTENSION_TABLE_DEVICE && row < DEVICE_EXTENSION_COUNT) {
        return g_deviceExtensions[row].properties.extensionName;
    }
    if (table == EXTENSION_TABLE_WSI && row < Wsi::GetExtensionCount()) {
        return Wsi::GetExtensionProperties()[row].properties.extensionName;
    }
    return nullptr;
}

}  // namespace

// Every pointer starts null and every count but m_queueCount starts at 0, so the destructor can
// run even if Init was never called or failed early. The queue count of 1 does no harm before
// InitQueues, because the loops over queues skip null slots.
template <typename Impl>
DeviceCommon<Impl>::DeviceCommon(ApiMode apiMode, DeviceCommon* parent)
    : m_apiMode(apiMode),
      m_baseContext(nullptr),
      m_physicalDevice(nullptr),
      m_queues{},
      m_queueCount(1),
      m_devMemAllocator(nullptr),
      m_allocator(),
      m_extensionCount(0),
      m_extensionEntries(nullptr),
      m_reservedSlots(),
      m_enabledFeatures{},
      m_frameGraph(nullptr),
      m_dataCallbacks(NO_DEVICE_DATA),
      m_dataCount(0),
      m_data(nullptr),
      m_mutex()
{
    // The reference taken here is given back by ReleaseBaseContext. With the pointer already set,
    // SetupBaseContext makes no context of its own, and the child runs on the configuration its
    // parent's context was initialised with.
    if (parent != nullptr && parent->m_baseContext != nullptr) {
        m_baseContext = parent->m_baseContext;
        m_baseContext->IncRef();
    }
}

// The cast holds only while this base sits at offset 0 of DeviceInternal and m_internal at offset
// 0 of Device. A virtual function in Device, or a member placed ahead of m_internal, would hand
// the data callbacks a wrong address.
template <typename Impl>
const Device& DeviceCommon<Impl>::Front() const
{
    // The front holds the implementation as its only member.
    return *reinterpret_cast<const Device*>(this);
}

// Teardown accepts a device at any point of its set-up: each step is
// skipped when its object was never made.
template <typename Impl>
DeviceCommon<Impl>::~DeviceCommon()
{
    // Purging is stopped before anything below is dismantled. The region context can be null here
    // when InitDeviceMemory failed after the allocator object had been made.
    if (m_devMemAllocator != nullptr) {
        auto* regionContext = m_devMemAllocator->GetDevMemCtx();
        if (regionContext != nullptr) {
            regionContext->GetPurge().MemoryPurgeStop();
        }
    }
    // Slot data goes while the memory allocator still exists, because DeInitData passes a
    // reference to it into each deInit callback.
    DeInitData();
    // m_queueCount may exceed the number of queues made when InitQueues stopped halfway, hence the
    // null test on each slot. The queues were given the memory allocator and the base context, so
    // they go before both.
    for (uint32_t i = 0; i < m_queueCount && i < MAX_DEVICE_QUEUES; ++i) {
        if (m_queues[i].queue != nullptr) {
            m_allocator.DeleteObject(m_queues[i].queue);
            m_queues[i].queue = nullptr;
        }
    }
    if (m_devMemAllocator != nullptr) {
        m_devMemAllocator->ClearMemoryPool();
        m_allocator.DeleteObject(m_devMemAllocator);
        m_devMemAllocator = nullptr;
    }
    // Released only after the memory allocator, which InitDeviceMemory set up on this context.
    ReleaseBaseContext();
    if (m_extensionEntries != nullptr) {
        m_allocator.DeleteArray(m_extensionEntries, m_extensionCount);
        m_extensionEntries = nullptr;
    }
    // Only slots never handed out are still in the list. Those taken by CreatePrivateDataSlot were
    // unlinked there and are not freed here.
    m_reservedSlots.Clear([this](PrivateDataSlot& slot) { m_allocator.DeleteObject(&slot); });
}

// Makes the slots the application asked for at device creation, so that later requests can be met
// without allocating. On failure the slots already linked stay in m_reservedSlots for the
// destructor; the one that failed is not linked yet and is deleted on the spot.
template <typename Impl>
ErrorCode DeviceCommon<Impl>::InitPrivateDataSlot()
{
    for (uint32_t i = 0; i < m_enabledFeatures.privateDataSlotRequests; ++i) {
        PrivateDataSlot* slot = m_allocator.NewObject<PrivateDataSlot>(m_allocator);
        if (slot == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        if (!slot->Init()) {
            m_allocator.DeleteObject(slot);
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_DEVICE,
                           "Create resPrivateDataSlot alloc init not succ.");
        }
        m_reservedSlots.PushBack(slot->m_link);
    }
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::CreatePrivateDataSlot(const VkAllocationCallbacks* callbacks, VkPrivateDataSlot* out)
{
    if (out == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Reserved slots were allocated with the device's allocator, so they serve only requests
    // without callbacks of their own. Once the reserve is used up, such requests fall through to a
    // fresh allocation. The slot's memory outlives the unlinking, so the reference stays good
    // after PopFront.
    if (callbacks == nullptr && m_reservedSlots.Begin() != m_reservedSlots.End()) {
        PrivateDataSlot& reserved = m_reservedSlots.Front();
        m_reservedSlots.PopFront();
        *out = reinterpret_cast<VkPrivateDataSlot>(&reserved);
        return EC_SUCCESS;
    }
    // The slot is built with a copy of the allocator that made it, either the caller's functions
    // or the device's, under object scope.
    const HostMemAllocator allocator = ConstructHostMemoryAllocator(callbacks, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    PrivateDataSlot* slot = allocator.NewObject<PrivateDataSlot>(allocator);
    if (slot == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!slot->Init()) {
        allocator.DeleteObject(slot);
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_DEVICE,
                       "Create PrivateDataSlot alloc init not succ.");
    }
    *out = reinterpret_cast<VkPrivateDataSlot>(slot);
    return EC_SUCCESS;
}

// The value is filed under the handle number alone; the object type plays no part in the lookup,
// here or in GetPrivateData.
template <typename Impl>
ErrorCode DeviceCommon<Impl>::SetPrivateData(VkPrivateDataSlot slot, VkObjectType type, uint64_t handle,
                                             uint64_t data)
{
    (void)type;
    // A value that cannot be stored for want of memory reads back as 0.
    if (!ApiObjectCast<PrivateDataSlot*>(slot)->Set(handle, data)) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_DEVICE,
                       "Set private data alloc not succ.");
    }
    return EC_SUCCESS;
}

template <typename Impl>
void DeviceCommon<Impl>::GetPrivateData(VkPrivateDataSlot slot, VkObjectType type, uint64_t handle, uint64_t* data)
{
    (void)type;
    if (data == nullptr) {
        return;
    }
    *data = ApiObjectCast<PrivateDataSlot*>(slot)->Get(handle);
}

// The order matters: the features must be copied before the context reads the capture-replay flag,
// the memory allocator needs the context, the queues need the memory allocator, and InitImpl and
// the data callbacks need all of them. No step undoes the earlier ones; after an error the device
// is only fit to be destroyed.
template <typename Impl>
ErrorCode DeviceCommon<Impl>::Init(const DeviceCreateInfo& createInfo)
{
    m_physicalDevice = createInfo.physicalDevice;
    if (createInfo.enabledFeatures != nullptr) {
        m_enabledFeatures = *createInfo.enabledFeatures;
    }
    m_allocator = *createInfo.allocator;
    // Falling back to the empty table keeps the pointer non-null, so InitData, DeInitData and
    // GetDeferredData can index rows without testing it.
    m_dataCallbacks = createInfo.dataCallbacks != nullptr ? createInfo.dataCallbacks : NO_DEVICE_DATA;
    if (!SetupExtensionMappingIndices(createInfo)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!SetupBaseContext()) {
        // A context that could not be allocated and one that failed to initialise both come out as
        // this one code.
        return EC_FAILURE;
    }
    ErrorCode code = InitDevMemAllocators();
    if (code != EC_SUCCESS) {
        return code;
    }
    code = InitFrameGraph();
    if (code != EC_SUCCESS) {
        return code;
    }
    code = InitQueues(createInfo);
    if (code != EC_SUCCESS) {
        return code;
    }
    code = Self().InitImpl();
    if (code != EC_SUCCESS) {
        return code;
    }
    code = InitData();
    if (code != EC_SUCCESS) {
        return code;
    }
    return InitPrivateDataSlot();
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::InitDevMemAllocators()
{
    // The member is set before InitDeviceMemory runs, so that the destructor also finds and frees
    // an allocator whose set-up failed.
    m_devMemAllocator = m_allocator.NewObject<DevMemAllocator>(m_apiMode);
    if (m_devMemAllocator == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return Base::InitDeviceMemory(*m_devMemAllocator, m_allocator, *m_baseContext);
}

// No frame graph is made on this device; its hooks accept a null graph.
template <typename Impl>
ErrorCode DeviceCommon<Impl>::InitFrameGraph()
{
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::WaitIdle()
{
    for (uint32_t i = 0; i < m_queueCount; ++i) {
        if (m_queues[i].queue == nullptr) {
            continue;
        }
        // Queues are waited for in slot order, so a failure on queue 0 means that queue 1 has not
        // been waited for when this returns.
        const ErrorCode result = m_queues[i].queue->GetObject()->WaitIdle();
        if (result == EC_DEVICE_LOST) {
            // A loss is the whole device's: the queues not yet reset since
            // are reset now, so that the next call finds them all working.
            for (uint32_t j = 0; j < m_queueCount; ++j) {
                // The scan starts again at slot 0 and so covers queues waited for earlier as well
                // as later ones. The IsLost test leaves out a queue that is working or has already
                // been recovered.
                Queue* other = m_queues[j].queue != nullptr ? m_queues[j].queue->GetObject() : nullptr;
                if (other != nullptr && other->GetTriQueue() != nullptr && other->GetTriQueue()->IsLost()) {
                    (void)SyncManager::RecoverError(*other->GetTriQueue(), *other->GetBaseCtx());
                }
            }
            return result;
        }
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// Passes the semaphore to every queue, since any of them may hold work that names it.
template <typename Impl>
void DeviceCommon<Impl>::ForgetSemaphore(VkSemaphore semaphore)
{
    for (uint32_t i = 0; i < m_queueCount; ++i) {
        if (m_queues[i].queue != nullptr) {
            m_queues[i].queue->GetObject()->GetInternal().ForgetSemaphore(semaphore);
        }
    }
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::InitQueues(const DeviceCreateInfo& createInfo)
{
    // With no queues asked for, m_queueCount keeps its initial 1 and slot 0 stays null, which
    // WaitIdle, GetQueue and the destructor all skip.
    if (createInfo.queueCount == 0) {
        return EC_SUCCESS;
    }
    m_queueCount = createInfo.queueCount;
    const QueueCreateInfo* records = createInfo.queueCreateInfos;

    // The lower-priority queue of a pair: same global priority, different
    // float priorities.
    int32_t lower = -1;
    // For example, two queues of global priority 2 with float priorities 0.5 and 1.0 make queue 0
    // the lower one. Equal floats, different global priorities or a single queue leave lower at
    // -1, which matches no index, so no queue is marked.
    if (m_queueCount == 2 && records[0].globalPriority == records[1].globalPriority &&
        records[0].priority != records[1].priority) {
        lower = records[0].priority < records[1].priority ? 0 : 1;
    }
    for (uint32_t i = 0; i < m_queueCount; ++i) {
        QueueObject* queue = m_allocator.NewObject<QueueObject>(
            m_baseContext, reinterpret_cast<uint64_t>(GetDevMemoryCtx()), &m_allocator,
            m_devMemAllocator, m_apiMode);
        if (queue == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        // Stored before Init so that the destructor deletes a queue whose initialisation fails.
        // The copied record is what GetQueue later matches against. Indexing here relies on
        // queueCount being at most MAX_DEVICE_QUEUES.
        m_queues[i].queue = queue;
        m_queues[i].createInfo = records[i];
        const QueueInitInfo info = {m_queueCount, records,      i, lower == static_cast<int32_t>(i),
                                    m_frameGraph, createInfo.commandBufferOps};
        ErrorCode code = queue->GetObject()->Init(info);
        if (code != EC_SUCCESS) {
            return code;
        }
    }
    return EC_SUCCESS;
}

// Runs the immediate initialisers in slot order. A row without one keeps null data until
// GetDeferredData builds it, if it ever does.
template <typename Impl>
ErrorCode DeviceCommon<Impl>::InitData()
{
    const uint32_t n = Self().GetNumCallbacks();
    const DeviceDataCallbacks* callbacks = Self().GetCallbacks();
    m_data = m_allocator.NewArray<DeviceDataEntry>(n);
    if (m_data == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // All entries are cleared before the first callback runs, so an initialiser that looks up
    // another slot through the device reads null and not raw memory.
    for (uint32_t i = 0; i < n; ++i) {
        m_data[i].state.store(0);
        m_data[i].data = nullptr;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (callbacks[i].init == nullptr) {
            continue;
        }
        ErrorCode code = callbacks[i].init(Front(), *m_devMemAllocator, m_allocator, i, m_data[i].data);
        if (code != EC_SUCCESS) {
            // Rolls back the rows before this one in reverse order; the failing row gets no deInit
            // call. The null m_data left behind turns the destructor's own DeInitData into a
            // no-op.
            DeInitData();
            return code;
        }
        // This is one past the last row initialised, not a tally: if only rows 0 and 3 have an
        // init, it ends at 4.
        m_dataCount = i + 1;
    }
    return EC_SUCCESS;
}

template <typename Impl>
void DeviceCommon<Impl>::DeInitData()
{
    if (m_data == nullptr) {
        return;
    }
    const DeviceDataCallbacks* callbacks = Self().GetCallbacks();
    // Walks down from m_dataCount so that a slot goes before those set up ahead of it. With a
    // count of 4 it visits rows 3, 2, 1 and 0, including rows that had no init, so a deInit
    // callback can be handed null data.
    for (uint32_t i = m_dataCount; i > 0; --i) {
        if (callbacks[i - 1].deInit != nullptr) {
            callbacks[i - 1].deInit(Front(), *m_devMemAllocator, m_allocator, m_data[i - 1].data);
        }
    }
    m_dataCount = 0;
    m_allocator.DeleteArray(m_data, Self().GetNumCallbacks());
    m_data = nullptr;
}

template <typename Impl>
void* DeviceCommon<Impl>::GetData(uint32_t slot) const
{
    if (m_data == nullptr || slot >= DEVICE_DATA_SLOT_COUNT) {
        return nullptr;
    }
    return m_data[slot].data;
}

// Builds a slot's deferred data on first use, with the state checked once without the lock and
// again under it. State 1 is stored only after the initialiser has filled entry.data, so a reader
// that sees 1 also sees the finished data.
template <typename Impl>
void* DeviceCommon<Impl>::GetDeferredData(uint32_t slot) const
{
    if (m_data == nullptr || slot >= DEVICE_DATA_SLOT_COUNT) {
        return nullptr;
    }
    // Building the deferred part once is not a change readers can see:
    // they get the finished record or none.
    auto* self = const_cast<DeviceCommon*>(this);
    DeviceDataEntry& entry = m_data[slot];
    int32_t state = entry.state.load();
    if (state == 1) {
        return entry.data;
    }
    // Failure is final: the initialiser is not tried again, and each later call returns null
    // without taking the lock.
    if (state == 2) {
        return nullptr;
    }
    // The lock is held while the initialiser runs, and std::mutex is not recursive. A deferred
    // initialiser must therefore not ask this device for another slot whose deferred data is still
    // unbuilt, or the thread blocks on itself.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another thread may have finished the slot while this one waited for the lock; without the
    // second read the data would be built twice.
    state = entry.state.load();
    if (state == 0) {
        const DeviceDataInitFn deferred = self->Self().GetCallbacks()[slot].deferredInit;
        // A row without a deferred initialiser counts as failed and goes to state 2, so asking for
        // it gives null even if its immediate init stored data. That data is reached through
        // GetData.
        ErrorCode code = deferred != nullptr
                             ? deferred(self->Front(), *m_devMemAllocator, self->m_allocator, slot, entry.data)
                             : EC_FAILURE;
        state = code == EC_SUCCESS ? 1 : 2;
        entry.state.store(state);
    }
    return state == 1 ? entry.data : nullptr;
}

template <typename Impl>
void DeviceCommon<Impl>::ReleaseBaseContext()
{
    if (m_baseContext == nullptr) {
        return;
    }
    m_baseContext->DecRef();
    // Only the last of the devices sharing the context destroys it. The histogram must drop it
    // before the memory goes, or it would keep a dangling pointer.
    if (m_baseContext->HasZeroRef()) {
        if (HistogramUsable()) {
            Histogram()->UnregisterBaseContext(m_baseContext);
        }
        m_baseContext->Destroy();
        m_allocator.DeleteObject(m_baseContext);
    }
    m_baseContext = nullptr;
}

template <typename Impl>
bool DeviceCommon<Impl>::SetupExtensionMappingIndices(const DeviceCreateInfo& createInfo)
{
    // Nothing enabled is a success: the array stays null with a count of 0, and IsExtensionEnabled
    // answers false for every name.
    if (createInfo.extensionEntries == nullptr || createInfo.extensionCount == 0) {
        return true;
    }
    m_extensionEntries = m_allocator.NewArray<uint32_t>(createInfo.extensionCount);
    if (m_extensionEntries == nullptr) {
        return false;
    }
    // Set only once the array exists, since the destructor passes this count to DeleteArray. The
    // entries are copied, so the caller's array need not outlive Init.
    m_extensionCount = createInfo.extensionCount;
    (void)memcpy_s(m_extensionEntries, sizeof(uint32_t) * m_extensionCount, createInfo.extensionEntries,
                   sizeof(uint32_t) * m_extensionCount);
    return true;
}

template <typename Impl>
bool DeviceCommon<Impl>::SetupBaseContext()
{
    if (m_baseContext != nullptr) {
        return true;
    }
    Base::BaseContext* context = m_allocator.NewObject<Base::BaseContext>(m_allocator);
    if (context == nullptr) {
        return false;
    }
    Base::DriverConfig config{};
    config.word0 = m_enabledFeatures.bufferDeviceAddressCaptureReplay ? CONFIG_CAPTURE_REPLAY_WORD : 0;
    for (uint32_t i = 0; i < 6; ++i) {
        config.words[i] = DEVICE_CONFIG_WORDS[i];
    }
    // The context is published in m_baseContext and registered with the histogram only after this
    // succeeds. On failure it is deleted here and the member stays null, leaving the destructor
    // nothing to release.
    if (context->Init(KERNEL_DEVICE_PATH, config) != 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Init base context fail.");
        m_allocator.DeleteObject(context);
        return false;
    }
    m_baseContext = context;
    if (HistogramUsable()) {
        Histogram()->RegisterBaseContext(context);
    }
    return true;
}

// Turns names into packed entries, which need room for count values. The device table is searched
// first, so a name found in both tables resolves there. Row 2 of the WSI table becomes 2 | (1 <<
// 24) = 0x01000002, and the same row of the device table just 2. The first null or unknown name
// fails the whole call, with the entries before it already written.
template <typename Impl>
ErrorCode DeviceCommon<Impl>::CheckEnabledExtensions(uint32_t count, const char* const* names, uint32_t* entries)
{
    const ExtensionRecord* wsiRows = Wsi::GetExtensionProperties();
    const uint32_t wsiCount = Wsi::GetExtensionCount();
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = names[i];
        if (name == nullptr) {
            return EC_FAILURE;
        }
        uint32_t row = FindExtensionRow(g_deviceExtensions, DEVICE_EXTENSION_COUNT, name);
        // A search that finds nothing gives a row no smaller than the table's size, so this one
        // comparison tells a hit from a miss.
        if (row < DEVICE_EXTENSION_COUNT) {
            entries[i] = row | (EXTENSION_TABLE_DEVICE << EXTENSION_TABLE_SHIFT);
            continue;
        }
        row = FindExtensionRow(wsiRows, wsiCount, name);
        if (row < wsiCount) {
            entries[i] = row | (EXTENSION_TABLE_WSI << EXTENSION_TABLE_SHIFT);
            continue;
        }
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK_DEVICE, "Device extension (%s) is not supported.",
                       name);
    }
    return EC_SUCCESS;
}

// Compares names and not packed entries, so callers need not know which table an extension lives
// in. The cost is a linear search with a string compare per enabled extension.
template <typename Impl>
bool DeviceCommon<Impl>::IsExtensionEnabled(const char* name) const
{
    for (uint32_t i = 0; i < m_extensionCount; ++i) {
        const char* enabled = ExtensionName(m_extensionEntries[i]);
        if (enabled != nullptr && std::strcmp(enabled, name) == 0) {
            return true;
        }
    }
    return false;
}

template <typename Impl>
VkQueue DeviceCommon<Impl>::GetQueue(const VkDeviceQueueInfo2& info) const
{
    for (uint32_t i = 0; i < MAX_DEVICE_QUEUES; ++i) {
        const QueueSlot& slot = m_queues[i];
        if (slot.queue == nullptr) {
            continue;
        }
        // Family, index and flags must all be equal; a queue created with flags is not found by a
        // request without them. The handle returned is the dispatchable wrapper, not the Queue
        // inside it.
        if (slot.createInfo.queueFamilyIndex == info.queueFamilyIndex &&
            slot.createInfo.queueIndex == info.queueIndex && slot.createInfo.flags == info.flags) {
            return reinterpret_cast<VkQueue>(slot.queue);
        }
    }
    return VK_NULL_HANDLE;
}

template <typename Impl>
HostMemAllocator DeviceCommon<Impl>::ConstructHostMemoryAllocator(const VkAllocationCallbacks* callbacks,
                                                                  VkSystemAllocationScope scope) const
{
    // The caller's callbacks are used only if both the allocation and the free function are
    // present; half a pair falls back to the device's functions. Either way the allocator carries
    // the requested scope.
    if (callbacks != nullptr && callbacks->pfnAllocation != nullptr && callbacks->pfnFree != nullptr) {
        return HostMemAllocator(callbacks->pUserData, callbacks->pfnAllocation, callbacks->pfnFree, scope);
    }
    return HostMemAllocator(m_allocator.GetUserData(), m_allocator.GetAllocationFunction(),
                            m_allocator.GetFreeFunction(), scope);
}

// The member templates are defined in this source file, so other files can link to them only
// through this instantiation. It covers members defined above it; a new DeviceCommon member must
// be placed before this line.
template class DeviceCommon<DeviceInternal>;

DeviceInternal::DeviceInternal(ApiMode apiMode, DeviceInternal* parent)
    : DeviceCommon<DeviceInternal>(apiMode, parent), m_smallMemory(nullptr), m_dataDriven2dScheme(2)
{
}

// Runs before the DeviceCommon destructor, so the memory allocator is still there to take the
// block back.
DeviceInternal::~DeviceInternal()
{
    if (m_smallMemory != nullptr) {
        m_devMemAllocator->Free(*m_smallMemory, nullptr);
        m_smallMemory = nullptr;
    }
}

ErrorCode DeviceInternal::InitImpl()
{
    // Reads the physical device, which Init has stored by now; with a null one IsAttributeEnable
    // gives false and the scheme is 2.
    m_dataDriven2dScheme = IsAttributeEnable(0x4) ? 1 : 2;
    return Init4GVAMemory();
}

ErrorCode DeviceInternal::Init4GVAMemory()
{
    DeviceMemory* memory = nullptr;
    ErrorCode code = m_devMemAllocator->Alloc(DEV_MEM_TYPE_INTERNAL, 1, 1, memory, nullptr);
    // Success is judged by the pointer. If no memory came back but the code claims success, the
    // caller still gets an out-of-device-memory error.
    if (memory == nullptr) {
        return code != EC_SUCCESS ? code : EC_OUT_OF_DEVICE_MEMORY;
    }
    m_smallMemory = memory;
    return EC_SUCCESS;
}


void EnableBufferDeviceAddress(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features)
{
    const auto* v12 = FindExtStruct<VkPhysicalDeviceVulkan12Features>(createInfo.pNext);
    if (v12 != nullptr) {
        features.bufferDeviceAddress = v12->bufferDeviceAddress == VK_TRUE;
        features.bufferDeviceAddressCaptureReplay = v12->bufferDeviceAddressCaptureReplay == VK_TRUE;
    }
    // Read second, so when both structures are in the chain this one's values win. With neither
    // present the two flags keep what the caller had put there.
    const auto* bda = FindExtStruct<VkPhysicalDeviceBufferDeviceAddressFeatures>(createInfo.pNext);
    if (bda != nullptr) {
        features.bufferDeviceAddress = bda->bufferDeviceAddress == VK_TRUE;
        features.bufferDeviceAddressCaptureReplay = bda->bufferDeviceAddressCaptureReplay == VK_TRUE;
    }
}

// Protected memory stays off whatever the application requests, so IsProtectedMemoryEnabled
// answers false on a device given these features.
void EnableProtectedMemory(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features)
{
    (void)createInfo;
    features.protectedMemory = false;
}

void EnablePrivateDataSlot(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features)
{
    // Unlike most structures, this one may appear more than once in a chain.
    for (const auto* s = FindExtStruct<VkDevicePrivateDataCreateInfo>(createInfo.pNext); s != nullptr;
         s = FindExtStruct<VkDevicePrivateDataCreateInfo>(s->pNext)) {
        // Requests add up: structures asking for 3 and 2 slots make InitPrivateDataSlot reserve 5.
        // Because this adds to the field, features must start out zeroed.
        features.privateDataSlotRequests += s->privateDataSlotRequestCount;
    }
}

void InitEnabledFeatures(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features)
{
    EnableBufferDeviceAddress(createInfo, features);
    EnableProtectedMemory(createInfo, features);
    EnablePrivateDataSlot(createInfo, features);
}

namespace {

// Pipelines are deleted as vkDestroyPipeline deletes them.
void DeleteInternalPipeline(const HostMemAllocator& allocator, void* pipeline)
{
    // The cast from void is right only if the cached pointer was stored as a Pipeline pointer and
    // not as one to a derived type at another address.
    allocator.DeleteObject(static_cast<Pipeline*>(pipeline));
}

}  // namespace

// Has the signature of an immediate or deferred initialiser row, and hands the cache its slot
// number and the function that deletes its pipelines.
ErrorCode InitInternalPipelineCache(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator, unsigned slot,
                                    void*& data)
{
    return InternalPipelineCache::InitDeviceData(hostAllocator, slot, data, DeleteInternalPipeline);
}

// Gets the same device allocator that InitInternalPipelineCache was given, so the cache is freed
// through the functions that allocated it.
void DeInitInternalPipelineCache(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator, void* data)
{
    InternalPipelineCache::DeInitDeviceData(hostAllocator, data);
}

}  // namespace Core
