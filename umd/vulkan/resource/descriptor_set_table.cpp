/*
 * Keeps a table of descriptor sets in two parallel forms, the set pointers and an array of entries
 * holding a valid flag and an address, and applies update templates to a set. Init sizes the
 * pointers and then the entries. Update stores the new pointers first, then rebuilds the same
 * range of entries from them. The scheme decides whether entries live in host or device memory,
 * and only device memory is synced to the GPU after a write.
 */
#include "umd/vulkan/resource/descriptor_set_table.h"

#include <atomic>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/data_driven_scheme.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {
namespace {

// 64-bit, so that multiplying by a 32-bit slot count is not done in 32 bits and cannot wrap there.
constexpr uint64_t ENTRY_BYTES = sizeof(DescriptorSetEntry);

// Shared by all tables; atomic because it may be replaced while another thread updates a table.
std::atomic<DescriptorSetTableInternal::SyncObserver> g_tableSyncObserver{nullptr};

}  // namespace

// ---- entry array --------------------------------------------------------------------

void DescriptorSetTableInternal::SetSyncObserver(SyncObserver observer)
{
    g_tableSyncObserver.store(observer, std::memory_order_release);
}

// With device memory the entries are just the CPU view of m_memory, so freeing that releases both;
// only host entries are freed through their own pointer.
DescriptorSetTableInternal::~DescriptorSetTableInternal()
{
    if (m_memory != nullptr && m_devMemAllocator != nullptr) {
        m_devMemAllocator->Free(*m_memory);
    } else if (m_entries != nullptr && DataDrivenInHostMemory(m_scheme)) {
        m_deviceAllocator.Free(m_entries);
    }
    m_memory = nullptr;
    m_entries = nullptr;
}

ErrorCode DescriptorSetTableInternal::InitImpl(uint32_t slots)
{
    m_tableSize = ENTRY_BYTES * slots;
    if (m_tableSize == 0) {
        return EC_SUCCESS;
    }
    const ErrorCode result = AllocTableMemory();
    if (result != EC_SUCCESS) {
        return result;
    }
    (void)memset_s(m_entries, m_tableSize, 0, m_tableSize);
    return EC_SUCCESS;
}

ErrorCode DescriptorSetTableInternal::AllocTableMemory()
{
    if (DataDrivenInHostMemory(m_scheme)) {
        m_entries = static_cast<DescriptorSetEntry*>(m_deviceAllocator.Allocate(m_tableSize, DATA_DRIVEN_HOST_ALIGNMENT));
        return m_entries == nullptr ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
    }
    if (!DataDrivenInDeviceMemory(m_scheme)) {
        return EC_INITIALIZATION_FAILED;
    }
    const DevMemAllocInfo info = {};
    DeviceMemory* memory = nullptr;
    const ErrorCode result = DataDrivenDeviceAlloc(m_devMemAllocator, m_tableSize, &info, true, memory);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Stored only after success, so a failed allocation leaves the destructor no device memory to
    // free.
    m_memory = memory;
    m_entries = reinterpret_cast<DescriptorSetEntry*>(memory->GetCpuAddr());
    return EC_SUCCESS;
}

// Both arrays are indexed by table slot: first 2 and count 3 rewrite entries 2, 3 and 4 from slots
// 2, 3 and 4. The range is not checked here; the caller must have done so.
void DescriptorSetTableInternal::UpdateImpl(const DescriptorSet* const* slots, uint32_t first, uint32_t count)
{
    if (m_entries == nullptr || count == 0) {
        return;
    }
    for (uint32_t i = first; i < first + count; ++i) {
        DescriptorSetEntry& entry = m_entries[i];
        if (slots[i] != nullptr) {
            entry.valid = 1;
            entry.SetAddr(slots[i]->GetAddress());
        } else {
            // The old address stays in the entry, so it means nothing unless valid is 1.
            entry.valid = 0;
        }
    }
    if (m_memory != nullptr) {
        const uint64_t offset = ENTRY_BYTES * first;
        const uint64_t size = ENTRY_BYTES * count;
        m_memory->DeviceMemRangeSyncToGpu(offset, size);
        SyncObserver observer = g_tableSyncObserver.load(std::memory_order_acquire);
        if (observer != nullptr) {
            observer(this, offset, size);
        }
    }
}

// ---- table --------------------------------------------------------------------------

template <typename Impl>
ErrorCode DescriptorSetTableCommon<Impl>::Init(const VkDescriptorSetTableCreateInfoQORVIX& info)
{
    if (info.descriptorSetCount != 0) {
        if (!m_sets.Resize(info.descriptorSetCount, nullptr)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        for (uint32_t i = 0; i < info.descriptorSetCount; ++i) {
            m_sets[i] = nullptr;
        }
    }
    m_count = info.descriptorSetCount;
    const ErrorCode result = m_impl.InitImpl(m_count);
    if (result != EC_SUCCESS) {
        // No entries: no slot either, so every update is refused.
        m_count = 0;
    }
    return result;
}

template <typename Impl>
void DescriptorSetTableCommon<Impl>::Update(DescriptorSet* const* sets, uint32_t first, uint32_t count)
{
    // Without this the sum below could wrap: first 4 and count 0xFFFFFFFE add up to 2, which would
    // pass in a table of 8.
    if (count > UINT32_MAX - first) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Descriptor set table update parameters overflow.");
        return;
    }
    // An update that does not fit is dropped whole, never clipped.
    if (first >= m_count || first + count > m_count) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_sets[first + i] = sets[i];
    }
    m_impl.UpdateImpl(&m_sets[0], first, count);
}

template class DescriptorSetTableCommon<DescriptorSetTableInternal>;

// ---- update templates -------------------------------------------------------------

DescriptorUpdateTemplateCommon::~DescriptorUpdateTemplateCommon()
{
    if (m_entries != nullptr) {
        m_allocator.DeleteArray(m_entries, m_entryCount);
        m_entries = nullptr;
    }
}

ErrorCode DescriptorUpdateTemplateCommon::Init(const DescriptorUpdateTemplateCreateInfo* info,
                                               const HostMemAllocator& allocator)
{
    m_allocator = allocator;
    m_entryCount = info->entryCount;
    // The array is adopted, not copied: the destructor deletes it with this allocator and count.
    m_entries = info->entries;
    return EC_SUCCESS;
}

void DescriptorUpdateTemplateCommon::UpdateDescriptorSet(DescriptorSet* set, const void* data) const
{
    // One hold spans all entries; an early return before the release would leave it in place.
    set->HoldUpdateClean();
    for (uint32_t i = 0; i < m_entryCount; ++i) {
        const DescriptorUpdateTemplateEntry entry = m_entries[i];
        set->UpdateDescrSetsByTemplate(entry, data);
    }
    set->ReleaseUpdateClean();
}

}  // namespace Core
