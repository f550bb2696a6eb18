// Descriptor-set tables and descriptor update templates: two small objects
// that refer to descriptor sets without owning them.  A table keeps, beside
// its list of sets, one 16-byte entry per slot (valid flag, set address)
// for the GPU or the render-node-tree renderer to read; a template keeps
// its entries and applies them to a set in the order given.
#ifndef UMD_VULKAN_RESOURCE_DESCRIPTOR_SET_TABLE_H
#define UMD_VULKAN_RESOURCE_DESCRIPTOR_SET_TABLE_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/resource/descriptor_set.h"

namespace Core {

class DeviceMemory;
class DevMemAllocator;

struct DescriptorSetEntry {
    uint32_t valid;
    uint32_t reserved;
    uint64_t address;

    void SetAddr(uint64_t setAddress) { address = setAddress; }
};
static_assert(sizeof(DescriptorSetEntry) == 16, "the GPU reads 16-byte entries");

// Where the entries live: host memory in schemes 0 and 1, device memory in
// schemes 2 and 3, which the GPU reads.
class DescriptorSetTableInternal {
public:
    DescriptorSetTableInternal(uint32_t scheme, const HostMemAllocator& deviceAllocator,
                               const DevMemAllocator* devMemAllocator)
        : m_scheme(scheme), m_deviceAllocator(deviceAllocator), m_devMemAllocator(devMemAllocator)
    {
    }
    ~DescriptorSetTableInternal();
    DescriptorSetTableInternal(const DescriptorSetTableInternal&) = delete;
    DescriptorSetTableInternal& operator=(const DescriptorSetTableInternal&) = delete;

    // ErrorCode 0; 2 (host), the allocator's code (device memory), or 18
    // for an unknown scheme.
    ErrorCode InitImpl(uint32_t slots);
    ErrorCode AllocTableMemory();
    // Rewrites entries first to first + count - 1 from the slots; an empty
    // slot keeps its last address.
    void UpdateImpl(const DescriptorSet* const* slots, uint32_t first, uint32_t count);

    // Test hook: called with the table, offset and size of every flush of
    // its device memory.
    using SyncObserver = void (*)(const DescriptorSetTableInternal* table, uint64_t offset, uint64_t size);
    static void SetSyncObserver(SyncObserver observer);

    uint32_t GetScheme() const { return m_scheme; }
    uint64_t GetTableSize() const { return m_tableSize; }
    const DescriptorSetEntry* GetEntries() const { return m_entries; }
    DeviceMemory* GetDeviceMemory() const { return m_memory; }

private:
    uint32_t m_scheme;
    HostMemAllocator m_deviceAllocator;
    const DevMemAllocator* m_devMemAllocator;
    uint64_t m_tableSize = 0;
    DescriptorSetEntry* m_entries = nullptr;
    DeviceMemory* m_memory = nullptr;
};

template <typename Impl>
class DescriptorSetTableCommon {
public:
    // Device is the logical device: its data-driven 2D scheme, host
    // allocator and device-memory allocator.
    template <typename Device>
    DescriptorSetTableCommon(const Device& device, const HostMemAllocator& allocator)
        : m_impl(device.GetDataDriven2dScheme(), device.GetHostMemAllocator(), device.GetDevMemAllocator()),
          m_allocator(allocator),
          m_sets(m_allocator)
    {
    }

    // ErrorCode of the entry array; no slot is kept when the list of sets
    // cannot be had.
    ErrorCode Init(const VkDescriptorSetTableCreateInfoQORVIX& info);
    void Update(DescriptorSet* const* sets, uint32_t first, uint32_t count);

    const DescriptorSet* GetDescriptorSet(uint32_t slot) const { return m_sets[slot]; }
    uint32_t GetDescriptorSetCount() const { return m_count; }
    const HostMemAllocator& GetHostMemAllocator() const { return m_allocator; }
    Impl& GetImpl() { return m_impl; }
    const Impl& GetImpl() const { return m_impl; }

private:
    Impl m_impl;
    HostMemAllocator m_allocator;
    Utils::Vector<const DescriptorSet*> m_sets;
    uint32_t m_count = 0;
};

class DescriptorSetTable : public DescriptorSetTableCommon<DescriptorSetTableInternal> {
public:
    using DescriptorSetTableCommon<DescriptorSetTableInternal>::DescriptorSetTableCommon;
};

struct DescriptorUpdateTemplateCreateInfo {
    uint32_t flags;
    uint32_t entryCount;
    DescriptorUpdateTemplateEntry* entries;
    uint32_t templateType;
    const DescriptorSetLayout* setLayout;
    uint32_t bindPoint;
    const void* pipelineLayout;
    uint32_t set;
};

class DescriptorUpdateTemplateCommon {
public:
    DescriptorUpdateTemplateCommon() = default;
    // Frees the entries with the allocator they were taken with.
    ~DescriptorUpdateTemplateCommon();
    DescriptorUpdateTemplateCommon(const DescriptorUpdateTemplateCommon&) = delete;
    DescriptorUpdateTemplateCommon& operator=(const DescriptorUpdateTemplateCommon&) = delete;

    // Takes over the converted entry array; always 0.
    ErrorCode Init(const DescriptorUpdateTemplateCreateInfo* info, const HostMemAllocator& allocator);
    // Every entry in order, read from the application's data.
    void UpdateDescriptorSet(DescriptorSet* set, const void* data) const;

    uint32_t GetEntryCount() const { return m_entryCount; }
    const DescriptorUpdateTemplateEntry* GetEntries() const { return m_entries; }

private:
    DescriptorUpdateTemplateEntry* m_entries = nullptr;
    uint32_t m_entryCount = 0;
    HostMemAllocator m_allocator;
};

class DescriptorUpdateTemplate : public DescriptorUpdateTemplateCommon {
};

}  // namespace Core

#endif
