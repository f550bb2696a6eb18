/*
 * Wraps the Vulkan objects a rendering pass needs again and again: framebuffers, descriptor sets,
 * a host-written uniform buffer and a sampler. Framebuffers are reused by image view in a
 * most-recently-used list, and descriptor sets are reused by a hash of what is bound. Each class
 * is set up first with the function table and device, and keeps a pointer to that table, so the
 * table must outlive it. Bindings are gathered slot by slot and become a descriptor set only when
 * one is asked for. Failures come back as a VkResult, false or a null handle.
 */
#include "umd/upscale/vulkan_base.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Nimbrel::VulkanBase {

namespace {

constexpr uint64_t HASH_GOLDEN = 0x9E3779B9ULL;
// Cannot clash with a real index, because memory type indices stay below VK_MAX_MEMORY_TYPES.
constexpr uint32_t NO_MEMORY_TYPE = 0xFFFFFFFFU;

}  // namespace

// Folds one value into the running seed. The shifted seed terms make the result depend on order,
// so the same values combined in another order normally give another hash. Unsigned overflow
// simply wraps. From seed 0, the value 5 gives 0x9E3779B9 + 5 = 0x9E3779BE.
void HashCombine(uint64_t& seed, uint64_t value)
{
    seed ^= value + HASH_GOLDEN + (seed << 6) + (seed >> 2);
}

void HashCombine(uint64_t& seed, VkDescriptorType value)
{
    // Going through uint32_t first stops a negative enum value from being sign-extended: -1 would
    // enter as 0xFFFFFFFF, not as 64 set bits.
    HashCombine(seed, static_cast<uint64_t>(static_cast<uint32_t>(value)));
}

void HashCombine(uint64_t& seed, VkImageLayout value)
{
    HashCombine(seed, static_cast<uint64_t>(static_cast<uint32_t>(value)));
}

void HashCombine(uint64_t& seed, ResourceType value)
{
    HashCombine(seed, static_cast<uint64_t>(static_cast<uint32_t>(value)));
}

// Covers the same fields that are later written into the descriptor. A new field that affects the
// descriptor must be added here too, or two different bindings would share one cached set.
void ImageInfo::HashCalc(uint64_t& seed) const
{
    HashCombine(seed, reinterpret_cast<uint64_t>(view));
    HashCombine(seed, type);
    HashCombine(seed, layout);
    HashCombine(seed, reinterpret_cast<uint64_t>(sampler));
}

void BufferInfo::HashCalc(uint64_t& seed) const
{
    HashCombine(seed, reinterpret_cast<uint64_t>(buffer));
    HashCombine(seed, type);
    HashCombine(seed, static_cast<uint64_t>(offset));
    HashCombine(seed, static_cast<uint64_t>(range));
}

// Returns the lowest index that typeBits allows and that has all the requested properties; extra
// properties do no harm. With typeBits 0b0110, type 0 is skipped, and type 2 is chosen if type 1
// lacks a property. Callers must check for NO_MEMORY_TYPE before allocating.
uint32_t FindMemoryType(const VulkanEntries& vk, VkPhysicalDevice gpu, uint32_t typeBits,
                        VkMemoryPropertyFlags properties)
{
    VkPhysicalDeviceMemoryProperties memory{};
    vk.getPhysicalDeviceMemoryProperties(gpu, &memory);
    // The second bound also keeps the shift below 32 bits.
    for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((typeBits & (1U << i)) != 0 && (memory.memoryTypes[i].propertyFlags & properties) == properties) {
            return i;
        }
    }
    return NO_MEMORY_TYPE;
}

// ---- framebuffers ------------------------------------------------------------------

void FramebufferCache::Create(const VulkanEntries& vk, VkDevice device, uint64_t capacity)
{
    // Earlier entries are forgotten here, not destroyed, so a cache in use needs Destroy before it
    // is created again.
    m_vk = &vk;
    m_device = device;
    m_capacity = capacity < MAX_CAPACITY ? capacity : MAX_CAPACITY;
    m_count = 0;
}

// Looks up by view alone; the render pass and size matter only on a miss, when a framebuffer is
// built and put at the front. The cache keeps ownership of what it returns, so callers must not
// destroy it.
VkResult FramebufferCache::GetFramebuffer(VkImageView view, VkRenderPass renderPass, uint32_t width, uint32_t height,
                                          VkFramebuffer& out)
{
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].view != view) {
            continue;
        }
        // Copied out first because the shift below overwrites this slot. A hit on C in A, B, C, D
        // leaves C, A, B, D, so the last entry is the one unused for longest.
        const Entry hit = m_entries[i];
        for (uint32_t j = i; j > 0; --j) {
            m_entries[j] = m_entries[j - 1];
        }
        m_entries[0] = hit;
        out = hit.framebuffer;
        return VK_SUCCESS;
    }
    const VkResult result = CreateFramebuffer(view, renderPass, width, height, out);
    if (result != VK_SUCCESS) {
        return result;
    }
    AddToCache(view, out);
    return VK_SUCCESS;
}

VkResult FramebufferCache::CreateFramebuffer(VkImageView view, VkRenderPass renderPass, uint32_t width,
                                             uint32_t height, VkFramebuffer& out)
{
    out = VK_NULL_HANDLE;
    const VkFramebufferCreateInfo info{
        VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 1, &view, width, height, 1};
    VkResult result = m_vk->createFramebuffer(m_device, &info, nullptr, &out);
    // Success with a null handle counts as a failure, so a null framebuffer never reaches the
    // cache.
    if (result == VK_SUCCESS && out == VK_NULL_HANDLE) {
        result = VK_ERROR_INITIALIZATION_FAILED;
    }
    if (result != VK_SUCCESS) {
        out = VK_NULL_HANDLE;
        KREL_LOG_ERROR(LOG_MODULE_NIMBREL, "Nimbrel Spatial Upscale CreateFramebuffer Failed.");
    }
    return result;
}

void FramebufferCache::AddToCache(VkImageView view, VkFramebuffer framebuffer)
{
    if (m_capacity == 0) {
        m_vk->destroyFramebuffer(m_device, framebuffer, nullptr);
        return;
    }
    // Makes room by destroying the last entry. With capacity 3 and A, B, C stored, adding D
    // destroys C and leaves D, A, B. Nothing waits for the GPU here, so the capacity must cover
    // the framebuffers that pending work still uses.
    if (m_count >= m_capacity) {
        Entry& oldest = m_entries[m_count - 1];
        if (oldest.framebuffer != VK_NULL_HANDLE) {
            m_vk->destroyFramebuffer(m_device, oldest.framebuffer, nullptr);
        }
        oldest = {};
        --m_count;
    }
    // Runs from the back so that each entry is moved before its slot is overwritten.
    for (uint32_t j = m_count; j > 0; --j) {
        m_entries[j] = m_entries[j - 1];
    }
    m_entries[0] = {view, framebuffer};
    ++m_count;
}

void FramebufferCache::Destroy()
{
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].framebuffer != VK_NULL_HANDLE) {
            m_vk->destroyFramebuffer(m_device, m_entries[i].framebuffer, nullptr);
        }
        m_entries[i] = {};
    }
    m_count = 0;
}

// ---- descriptor sets ---------------------------------------------------------------

uint64_t DescriptorSetContainer::DescriptorSetHasher::Hash(const DescriptorSetCreateInfo& info)
{
    uint64_t seed = 0;
    for (uint32_t i = 0; i < info.bindingCount; ++i) {
        const ResourceInfo& binding = info.bindings[i];
        HashCombine(seed, binding.type);
        if (binding.type == RESOURCE_TYPE_IMAGE) {
            binding.image.HashCalc(seed);
        } else if (binding.type == RESOURCE_TYPE_BUFFER) {
            binding.buffer.HashCalc(seed);
        }
    }
    return seed;
}

VkDescriptorSet DescriptorSetContainer::DescriptorSetCreator::Create(const VulkanEntries& vk,
                                                                     const DescriptorSetCreateInfo& info)
{
    const VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, info.pool, 1,
                                               &info.layout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vk.allocateDescriptorSets(info.device, &allocate, &set) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    UpdateDescriptorSets(vk, info, set);
    return set;
}

void DescriptorSetContainer::DescriptorSetCreator::UpdateDescriptorSets(const VulkanEntries& vk,
                                                                        const DescriptorSetCreateInfo& info,
                                                                        VkDescriptorSet set)
{
    // The writes point into these two arrays, so all three must stay alive until
    // updateDescriptorSets returns. Slot i uses element i in each of them.
    VkWriteDescriptorSet writes[MAX_BINDINGS] = {};
    VkDescriptorImageInfo images[MAX_BINDINGS] = {};
    VkDescriptorBufferInfo buffers[MAX_BINDINGS] = {};
    for (uint32_t i = 0; i < info.bindingCount && i < MAX_BINDINGS; ++i) {
        const ResourceInfo& binding = info.bindings[i];
        VkWriteDescriptorSet& write = writes[i];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        // The slot index is the shader's binding number, so the descriptor set layout must number
        // its bindings from 0 without gaps.
        write.dstBinding = i;
        write.dstArrayElement = 0;
        write.descriptorCount = 1;
        if (binding.type == RESOURCE_TYPE_IMAGE) {
            images[i] = {binding.image.sampler, binding.image.view, binding.image.layout};
            write.descriptorType = binding.image.type;
            write.pImageInfo = &images[i];
        } else {
            buffers[i] = {binding.buffer.buffer, binding.buffer.offset, binding.buffer.range};
            write.descriptorType = binding.buffer.type;
            write.pBufferInfo = &buffers[i];
        }
    }
    vk.updateDescriptorSets(info.device, info.bindingCount, writes, 0, nullptr);
}

DescriptorSetContainer::DescriptorSetContainer(uint32_t bindingCount)
    : m_bindingCount(bindingCount < MAX_BINDINGS ? bindingCount : MAX_BINDINGS)
{
}

void DescriptorSetContainer::Initialize(const VulkanEntries& vk, VkDevice device, VkDescriptorSetLayout layout,
                                        VkDescriptorPool pool)
{
    m_vk = &vk;
    m_device = device;
    m_layout = layout;
    m_pool = pool;
}

void DescriptorSetContainer::BindImage(uint32_t binding, const ImageInfo& info)
{
    // An out-of-range slot is ignored silently.
    if (binding >= m_bindingCount) {
        return;
    }
    ResourceInfo& slot = m_bindings[binding];
    // Rebinding the same image leaves the dirty flag alone, so GetDescriptorSet can return the
    // current set without hashing.
    if (slot.type == RESOURCE_TYPE_IMAGE && slot.image == info) {
        return;
    }
    slot.type = RESOURCE_TYPE_IMAGE;
    slot.image = info;
    m_dirty = true;
}

void DescriptorSetContainer::BindBuffer(uint32_t binding, const BufferInfo& info)
{
    if (binding >= m_bindingCount) {
        return;
    }
    ResourceInfo& slot = m_bindings[binding];
    if (slot.type == RESOURCE_TYPE_BUFFER && slot.buffer == info) {
        return;
    }
    slot.type = RESOURCE_TYPE_BUFFER;
    slot.buffer = info;
    m_dirty = true;
}

// Returns the set matching the present bindings. A new combination gets a new set instead of
// rewriting the current one, since that one may still be used by recorded commands.
VkDescriptorSet DescriptorSetContainer::GetDescriptorSet()
{
    if (!m_dirty) {
        return m_current;
    }
    const DescriptorSetCreateInfo info{m_device, m_layout, m_pool, m_bindings, m_bindingCount};
    const uint64_t hash = DescriptorSetHasher::Hash(info);
    for (uint32_t i = 0; i < m_setCount; ++i) {
        if (m_sets[i].hash == hash) {
            m_current = m_sets[i].set;
            m_dirty = false;
            return m_current;
        }
    }
    // On this and the next failure the dirty flag stays set, so the next call tries again instead
    // of returning the set for older bindings.
    if (m_vk == nullptr || m_setCount >= MAX_SETS) {
        return VK_NULL_HANDLE;
    }
    const VkDescriptorSet set = DescriptorSetCreator::Create(*m_vk, info);
    if (set == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    m_sets[m_setCount++] = {hash, set};
    m_current = set;
    m_dirty = false;
    return m_current;
}

// ---- uniform buffer and sampler ---------------------------------------------------------

bool UniformBuffer::Create(const VulkanEntries& vk, VkPhysicalDevice gpu, VkDevice device, uint64_t elementSize,
                           uint32_t count)
{
    m_vk = &vk;
    m_device = device;
    VkPhysicalDeviceProperties properties{};
    vk.getPhysicalDeviceProperties(gpu, &properties);
    const uint64_t alignment = properties.limits.minUniformBufferOffsetAlignment;
    // Rounds each element up to the device's offset alignment, so that element i can be bound at i
    // * m_paddedSize. With alignment 256, 80 bytes become (80 + 255) / 256 * 256 = 256, and three
    // elements take 768.
    m_paddedSize = alignment == 0 ? elementSize : (elementSize + alignment - 1) / alignment * alignment;
    m_totalSize = m_paddedSize * count;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = m_totalSize;
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vk.createBuffer(device, &info, nullptr, &m_buffer) != VK_SUCCESS) {
        m_buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements needs{};
    vk.getBufferMemoryRequirements(device, m_buffer, &needs);
    // Host-visible memory can be mapped by WriteData, and coherent memory lets it skip an explicit
    // flush.
    const uint32_t type = FindMemoryType(vk, gpu, needs.memoryTypeBits,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type == NO_MEMORY_TYPE) {
        // The buffer made above is kept on this and later failures; Destroy releases whatever was
        // created.
        return false;
    }
    const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
    if (vk.allocateMemory(device, &allocate, nullptr, &m_memory) != VK_SUCCESS) {
        m_memory = VK_NULL_HANDLE;
        return false;
    }
    return vk.bindBufferMemory(device, m_buffer, m_memory, 0) == VK_SUCCESS;
}

bool UniformBuffer::WriteData(const void* data, uint64_t offset, uint64_t size)
{
    void* mapped = nullptr;
    // Checking the offset first keeps the subtraction in the map call from wrapping below zero.
    // The mapping starts at offset, so mapped already points to the target.
    if (m_vk == nullptr || m_memory == VK_NULL_HANDLE || offset >= m_totalSize ||
        m_vk->mapMemory(m_device, m_memory, offset, m_totalSize - offset, 0, &mapped) != VK_SUCCESS ||
        mapped == nullptr) {
        return false;
    }
    // Limits a write to one padded element or to what is left of the buffer. With 256-byte
    // elements and 768 in total, offset 512 leaves 256 and offset 700 leaves 68.
    const uint64_t room = m_totalSize - offset < m_paddedSize ? m_totalSize - offset : m_paddedSize;
    if (memcpy_s(mapped, room, data, size) != 0) {
        KREL_LOG_ERROR(LOG_MODULE_NIMBREL, "memcpy_sp failed.");
    }
    m_vk->unmapMemory(m_device, m_memory);
    return true;
}

void UniformBuffer::Destroy()
{
    if (m_vk == nullptr) {
        return;
    }
    // The buffer goes before the memory bound to it. Both handles are then cleared, so a second
    // call does nothing and WriteData refuses to run.
    if (m_buffer != VK_NULL_HANDLE) {
        m_vk->destroyBuffer(m_device, m_buffer, nullptr);
    }
    if (m_memory != VK_NULL_HANDLE) {
        m_vk->freeMemory(m_device, m_memory, nullptr);
    }
    m_buffer = VK_NULL_HANDLE;
    m_memory = VK_NULL_HANDLE;
}

VkResult VulkanSampler::Create(const VulkanEntries& vk, VkDevice device, const SamplerCreateInfo& info)
{
    m_vk = &vk;
    m_device = device;
    VkSamplerCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    create.magFilter = info.magFilter;
    create.minFilter = info.minFilter;
    create.mipmapMode = info.mipmapMode;
    create.addressModeU = create.addressModeV = create.addressModeW = info.addressMode;
    create.mipLodBias = 0.0F;
    // Vulkan ignores maxAnisotropy and compareOp when the matching enable flag is false.
    create.anisotropyEnable = info.anisotropyEnable ? VK_TRUE : VK_FALSE;
    create.maxAnisotropy = static_cast<float>(info.maxAnisotropy);
    create.compareEnable = info.compareEnable ? VK_TRUE : VK_FALSE;
    create.compareOp = info.compareOp;
    create.minLod = 0.0F;
    create.maxLod = info.maxLod;
    // Matters only for address modes that clamp to the border.
    create.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    create.unnormalizedCoordinates = VK_FALSE;
    const VkResult result = vk.createSampler(device, &create, nullptr, &m_sampler);
    if (result != VK_SUCCESS) {
        // Cleared so that Destroy does not pass on a handle from a failed call.
        m_sampler = VK_NULL_HANDLE;
        KREL_LOG_ERROR(LOG_MODULE_NIMBREL, "vkCreateSampler failed");
    }
    return result;
}

void VulkanSampler::Destroy()
{
    if (m_vk != nullptr && m_sampler != VK_NULL_HANDLE) {
        m_vk->destroySampler(m_device, m_sampler, nullptr);
    }
    m_sampler = VK_NULL_HANDLE;
}

}  // namespace Nimbrel::VulkanBase
