// Descriptor entry points: set layouts and their support query, pools and
// their sets, writes, copies and update templates, and the recording of
// set binding and push constants.  Each checks its arguments, converts the
// Vulkan structures into the driver's records and hands them on.
#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/fast_array.h"
#include "umd/utils/core/ext_struct.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/descriptor_pool.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/descriptor_set_table.h"

namespace Core {
// These lines tie each structure to its sType, which lets Core::FindExtStruct look it up in a
// pNext chain by its C++ type. A new chained structure needs its own line before it can be
// searched for.
KREL_EXT_STRUCT_TYPE(VkDescriptorSetLayoutBindingFlagsCreateInfo,
                     VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkWriteDescriptorSetInlineUniformBlock, VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK);
KREL_EXT_STRUCT_TYPE(VkDescriptorSetVariableDescriptorCountLayoutSupport,
                     VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_LAYOUT_SUPPORT);
KREL_EXT_STRUCT_TYPE(VkDescriptorPoolInlineUniformBlockCreateInfo,
                     VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkDescriptorSetVariableDescriptorCountAllocateInfo,
                     VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO);
}  // namespace Core

namespace {

// Inclusive limit on the descriptor total that vkGetDescriptorSetLayoutSupport accepts.
constexpr uint32_t MAX_SUPPORTED_DESCRIPTORS = 500000;
constexpr uint32_t VARIABLE_COUNT_FLAG = VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
// Set numbers run from 0 to 5; vkCmdBindDescriptorSets drops a call that reaches past them.
constexpr uint32_t MAX_BOUND_SETS = 6;
// Size in bytes of the push-constant space. It is 64 bits wide, like the sum it is compared with.
constexpr uint64_t PUSH_CONSTANT_BYTES = 256;
// What a variable-count binding of count 0 reports it could hold.
constexpr uint32_t DEFAULT_VARIABLE_INLINE_BYTES = 4;

Core::Device* DeviceOf(VkDevice device)
{
    return Core::ApiObjectCast<Core::Device*>(device);
}

// Vulkan types 0-10 keep their numbers; the inline uniform block is 11,
// the acceleration structure 12, every other value 13.
Core::DescriptorTypeIndex ConvertDescriptorType(VkDescriptorType type)
{
    // The enum values of this type and of the acceleration structure lie far above 10, so both
    // must be picked out before the range test below, which would turn them into the invalid
    // index.
    if (type == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) {
        return Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK;
    }
    if (type == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR) {
        return Core::DESCRIPTOR_INDEX_ACCELERATION_STRUCTURE;
    }
    // INPUT_ATTACHMENT is 10, the last of the core types that run without a gap from 0. Both sides
    // are compared as signed numbers, so a negative value from the application is caught too and
    // cannot become an index.
    if (static_cast<int32_t>(type) > static_cast<int32_t>(VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT) ||
        static_cast<int32_t>(type) < 0) {
        return Core::DESCRIPTOR_INDEX_INVALID;
    }
    return static_cast<Core::DescriptorTypeIndex>(type);
}

// ---- set layouts --------------------------------------------------------------------

struct ConvertedLayoutInfo {
    Core::DescriptorSetLayoutCreateInfo info{};
    // Owned by this record and allocated with info.bindingCount elements; info.bindings is a
    // second pointer to the same array.
    Core::DescriptorSetLayoutBindingInfo* bindings = nullptr;
    Core::DescriptorSetLayoutBindingFlagsCreateInfo* flagsInfo = nullptr;
    // Owned as well, with flagsInfo->count elements. It exists only together with flagsInfo, which
    // Free relies on.
    uint32_t* flags = nullptr;

    // Releases the converted copy and returns the record to its empty state, so a second Free
    // finds no arrays to delete. It must be given the allocator used for the conversion.
    void Free(const Core::HostMemAllocator& allocator)
    {
        // The flags go first, because their element count is stored in flagsInfo, which is deleted
        // next.
        if (flags != nullptr) {
            allocator.DeleteArray(flags, flagsInfo->count);
        }
        allocator.DeleteObject(flagsInfo);
        if (bindings != nullptr) {
            allocator.DeleteArray(bindings, info.bindingCount);
        }
        *this = ConvertedLayoutInfo{};
    }
};

// Copies the application's layout description into the driver's form, with the binding flags from
// the pNext chain beside it. On failure it cleans up after itself, because the caller returns
// without calling Free; on success the caller must call Free once the layout has been initialised.
uint32_t ConvertLayoutInfo(const VkDescriptorSetLayoutCreateInfo& vk, const Core::HostMemAllocator& allocator,
                           ConvertedLayoutInfo& out)
{
    out.info.flags = vk.flags;
    out.info.bindingCount = vk.bindingCount;
    if (vk.bindingCount != 0 && vk.pBindings != nullptr) {
        out.bindings = allocator.NewArray<Core::DescriptorSetLayoutBindingInfo>(vk.bindingCount);
        if (out.bindings == nullptr) {
            // Keeps the record consistent: no binding is announced when there is no array behind
            // it.
            out.info.bindingCount = 0;
            return EC_OUT_OF_HOST_MEMORY;
        }
        for (uint32_t i = 0; i < vk.bindingCount; ++i) {
            const VkDescriptorSetLayoutBinding& b = vk.pBindings[i];
            // The sampler list is not copied. Non-dispatchable handles are object addresses, so
            // the application's array is read as an array of sampler pointers, and it need stay
            // valid just for the length of the create call.
            out.bindings[i] = {b.binding, ConvertDescriptorType(b.descriptorType), b.descriptorCount, b.stageFlags,
                               reinterpret_cast<const Core::Sampler* const*>(b.pImmutableSamplers)};
        }
    }
    out.info.bindings = out.bindings;
    const auto* flags = Core::FindExtStruct<VkDescriptorSetLayoutBindingFlagsCreateInfo>(vk.pNext);
    if (flags != nullptr) {
        out.flagsInfo = allocator.NewObject<Core::DescriptorSetLayoutBindingFlagsCreateInfo>();
        if (out.flagsInfo == nullptr) {
            // Takes the binding array allocated above with it.
            out.Free(allocator);
            return EC_OUT_OF_HOST_MEMORY;
        }
        // Set before the flag array is allocated, as Free reads this count when it deletes that
        // array.
        out.flagsInfo->count = flags->bindingCount;
        if (flags->bindingCount != 0 && flags->pBindingFlags != nullptr) {
            out.flags = allocator.NewArray<uint32_t>(flags->bindingCount);
            if (out.flags == nullptr) {
                out.Free(allocator);
                return EC_OUT_OF_HOST_MEMORY;
            }
            for (uint32_t i = 0; i < flags->bindingCount; ++i) {
                out.flags[i] = flags->pBindingFlags[i];
            }
        }
        out.flagsInfo->flags = out.flags;
        // Stays null when the application chained no flags structure, which is how the layout can
        // tell that there are none.
        out.info.bindingFlags = out.flagsInfo;
    }
    return EC_SUCCESS;
}

// ---- writes -----------------------------------------------------------------------

// The converted write.  Its element arrays are the application's own: the
// sources are laid out as the Vulkan records and non-dispatchable handles
// are object addresses, and the set reads each element by copying it, so a
// write needs no host memory of its own.
struct ConvertedWrite {
    Core::WriteDescriptorSet write{};
    // Backing store for write.inlineBlock, which points into this same object. A copied or moved
    // ConvertedWrite would still point at the old one, so it is filled and used in place.
    Core::InlineUniformBlockData block{};
};

// The application's array is merely cast, not converted. If a field moved or the record grew, the
// set would read wrong image views and layouts without any error, so a mismatch stops the build
// here.
static_assert(sizeof(Core::DescriptorImageInfo) == sizeof(VkDescriptorImageInfo) &&
                  offsetof(Core::DescriptorImageInfo, imageView) == offsetof(VkDescriptorImageInfo, imageView) &&
                  offsetof(Core::DescriptorImageInfo, imageLayout) == offsetof(VkDescriptorImageInfo, imageLayout),
              "image elements are read in place");
// The same rule for buffer elements: equal size keeps the array stride right, and equal offsets
// keep offset and range in place.
static_assert(sizeof(Core::DescriptorBufferInfo) == sizeof(VkDescriptorBufferInfo) &&
                  offsetof(Core::DescriptorBufferInfo, offset) == offsetof(VkDescriptorBufferInfo, offset) &&
                  offsetof(Core::DescriptorBufferInfo, range) == offsetof(VkDescriptorBufferInfo, range),
              "buffer elements are read in place");
// On a platform where the handle is a 64-bit integer and a pointer has 4 bytes, the strides would
// be 8 and 4 and the second element would be read from the wrong place; such a build fails here.
static_assert(sizeof(Core::BufferView*) == sizeof(VkBufferView), "texel-buffer views are read in place");

// The array a write of `type` reads its elements from, checked and
// converted in one pass over the type: null when the write lacks it (the
// write is then skipped), the inline block's record for type 11.
const void* WriteElements(const VkWriteDescriptorSet& vk, Core::DescriptorTypeIndex type)
{
    switch (type) {
        case Core::DESCRIPTOR_INDEX_SAMPLER:
        case Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER:
        case Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE:
        case Core::DESCRIPTOR_INDEX_STORAGE_IMAGE:
        case Core::DESCRIPTOR_INDEX_INPUT_ATTACHMENT:
            return vk.pImageInfo;
        case Core::DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER:
        case Core::DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER:
            return vk.pTexelBufferView;
        case Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK: {
            const auto* block = Core::FindExtStruct<VkWriteDescriptorSetInlineUniformBlock>(vk.pNext);
            // For inline blocks Vulkan counts bytes in descriptorCount, and the chained dataSize
            // must say the same. A write with descriptorCount 16 and dataSize 12 yields null and
            // is skipped whole.
            return block != nullptr && block->pData != nullptr && block->dataSize == vk.descriptorCount ? block
                                                                                                        : nullptr;
        }
        case Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER:
        case Core::DESCRIPTOR_INDEX_STORAGE_BUFFER:
        case Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC:
        case Core::DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC:
            return vk.pBufferInfo;
        default:
            return nullptr;
    }
}

// Fills in the common fields and then the one pointer that belongs to the type; the other element
// pointers stay null. The elements must come from WriteElements for the same write and type,
// because the pointer is cast on the strength of the type alone.
void ConvertWrite(const VkWriteDescriptorSet& vk, Core::DescriptorTypeIndex type, const void* elements,
                  ConvertedWrite& out)
{
    out.write = {vk.dstBinding, vk.dstArrayElement, vk.descriptorCount, type, nullptr, nullptr, nullptr, nullptr,
                 nullptr};
    // An empty write keeps its pointers null, as there is no element to read. The inline block is
    // let through, since its record is also needed for a size of 0.
    if (vk.descriptorCount == 0 && type != Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK) {
        return;
    }
    switch (type) {
        case Core::DESCRIPTOR_INDEX_SAMPLER:
        case Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER:
        case Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE:
        case Core::DESCRIPTOR_INDEX_STORAGE_IMAGE:
        case Core::DESCRIPTOR_INDEX_INPUT_ATTACHMENT:
            out.write.imageInfos = static_cast<const Core::DescriptorImageInfo*>(elements);
            break;
        case Core::DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER:
        case Core::DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER:
            out.write.texelBufferViews = static_cast<Core::BufferView* const*>(elements);
            break;
        case Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK: {
            const auto* block = static_cast<const VkWriteDescriptorSetInlineUniformBlock*>(elements);
            out.block = {block->dataSize, block->pData};
            // Points into out itself, so out must outlive the update that reads it.
            out.write.inlineBlock = &out.block;
            break;
        }
        // The four buffer types arrive here. Types without an element array do not, as
        // WriteElements returned null for them and the caller skipped the write.
        default:
            out.write.bufferInfos = static_cast<const Core::DescriptorBufferInfo*>(elements);
            break;
    }
}

// The sets whose cleans an update call holds, each cleaned once when the
// call ends.  A call that writes more sets than this cleans the oldest one
// held early, to keep the record on the stack.
struct HeldSets {
    static constexpr uint32_t MAX = 16;
    Core::DescriptorSet* sets[MAX];
    // Number of valid entries in sets. It grows to MAX and then stays there, as later sets replace
    // earlier ones.
    uint32_t count = 0;
    // Index of the entry to give up next. It matters once the record is full and then moves round
    // it, so sets leave in the order they came.
    uint32_t oldest = 0;

    // Puts off a set's clean until the call ends or the set is pushed out. It must run before the
    // set is written, or that write would be cleaned on its own.
    [[gnu::noinline]] void Hold(Core::DescriptorSet* set)
    {
        // A set that does not clean at update has nothing to put off, and one already held is in
        // the record; adding it again would release it twice.
        if (!set->CleansAtUpdate() || set->IsUpdateCleanHeld()) {
            return;
        }
        // With 16 sets held, a 17th releases entry 0, takes its place and moves oldest to 1; an
        // 18th then replaces entry 1. After entry 15 the index wraps to 0.
        if (count == MAX) {
            sets[oldest]->ReleaseUpdateClean();
            sets[oldest] = set;
            oldest = (oldest + 1) % MAX;
        } else {
            sets[count++] = set;
        }
        set->HoldUpdateClean();
    }
    // Must run after the last write or copy of the call, because the held cleans happen here. It
    // does not empty the record, which is dropped right afterwards.
    void ReleaseAll()
    {
        for (uint32_t i = 0; i < count; ++i) {
            sets[i]->ReleaseUpdateClean();
        }
    }
};

// Applies the writes in array order and then the copies, the order Vulkan prescribes, so a copy
// sees what the writes of the same call stored in its source. Invalid elements are skipped one by
// one and the rest still take effect. With Gather, a set touched several times is cleaned together
// at the end; without it, each update cleans for itself.
template <bool Gather>
void UpdateSets(uint32_t descriptorWriteCount, const VkWriteDescriptorSet* pDescriptorWrites,
                uint32_t descriptorCopyCount, const VkCopyDescriptorSet* pDescriptorCopies)
{
    HeldSets held;
    for (uint32_t i = 0; i < descriptorWriteCount && pDescriptorWrites != nullptr; ++i) {
        const VkWriteDescriptorSet& write = pDescriptorWrites[i];
        auto* set = Core::ApiObjectCast<Core::DescriptorSet*>(write.dstSet);
        // A wrong sType means the record cannot be relied on to be a write, so no further field of
        // it is used.
        if (write.sType != VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET || set == nullptr) {
            continue;
        }
        if (Gather) {
            held.Hold(set);
        }
        const Core::DescriptorTypeIndex type = ConvertDescriptorType(write.descriptorType);
        const void* elements = WriteElements(write, type);
        if (elements == nullptr) {
            continue;
        }
        // Most writes name one descriptor: it is stored straight from the
        // application's element.
        if (write.descriptorCount == 1 && type != Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK &&
            set->UpdateOneDescriptor(type, write.dstBinding, write.dstArrayElement, elements)) {
            continue;
        }
        // Made afresh for each write, so no pointer from an earlier one is left over, and alive
        // until the update below has read it.
        ConvertedWrite converted;
        ConvertWrite(write, type, elements, converted);
        set->UpdateDescrSetsByWrite(converted.write);
    }
    for (uint32_t i = 0; i < descriptorCopyCount && pDescriptorCopies != nullptr; ++i) {
        const VkCopyDescriptorSet& copy = pDescriptorCopies[i];
        auto* src = Core::ApiObjectCast<Core::DescriptorSet*>(copy.srcSet);
        auto* dst = Core::ApiObjectCast<Core::DescriptorSet*>(copy.dstSet);
        // The source's layout is dereferenced below to describe where its descriptors lie, so a
        // source without one is skipped.
        if (copy.sType != VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET || src == nullptr || dst == nullptr ||
            src->GetLayout() == nullptr) {
            continue;
        }
        const Core::CopyDescriptorSet record = {src, copy.srcBinding, copy.srcArrayElement, dst,
                                                copy.dstBinding, copy.dstArrayElement, copy.descriptorCount};
        // The destination alone is held: the copy reads the source and writes nothing to it.
        if (Gather) {
            held.Hold(dst);
        }
        dst->UpdateDescrSetsByCopy(record, *src->GetLayout(), src->GetAddress(), src->GetVariableDescriptorCount());
    }
    // Without this, the sets still in the record would keep their cleans held after the call
    // returned.
    if (Gather) {
        held.ReleaseAll();
    }
}
}  // namespace

extern "C" {

// Converts the description, initialises a reference-counted layout from it and drops the converted
// copy at once. The layout therefore must not keep pointers into that copy.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateDescriptorSetLayout(VkDevice device,
                                                           const VkDescriptorSetLayoutCreateInfo* pCreateInfo,
                                                           const VkAllocationCallbacks* pAllocator,
                                                           VkDescriptorSetLayout* pSetLayout)
{
    Core::Device* dev = DeviceOf(device);
    // A binding count without an array is refused here, so the conversion can take a non-zero
    // count to mean that pBindings is present.
    if (pCreateInfo == nullptr || pSetLayout == nullptr ||
        (pCreateInfo->bindingCount != 0 && pCreateInfo->pBindings == nullptr) || dev == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ConvertedLayoutInfo converted;
    if (ConvertLayoutInfo(*pCreateInfo, allocator, converted) != EC_SUCCESS) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "alloc core setlayout create info failed.");
    }
    auto* layout = Core::RefCountObj<Core::DescriptorSetLayout>::New(allocator);
    if (layout == nullptr) {
        converted.Free(allocator);
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "alloc setlayout object failed.");
    }
    const uint32_t result = layout->Init(&converted.info, allocator);
    // Freed before the result is looked at, so success and failure share one cleanup.
    converted.Free(allocator);
    if (result != EC_SUCCESS) {
        // Lets go of the one reference held here, which frees the layout by the same route as
        // vkDestroyDescriptorSetLayout.
        layout->ReleaseRefCount();
        return LogFail(Core::ConvertErrorCodeToVkResult(static_cast<ErrorCode>(result)), LOG_LEVEL_WARNING,
                       LOG_MODULE_VK, "init setlayout object failed.");
    }
    *pSetLayout = reinterpret_cast<VkDescriptorSetLayout>(layout);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout descriptorSetLayout,
                                                        const VkAllocationCallbacks* pAllocator)
{
    // Freed through the callbacks it was made with, by whichever owner lets
    // go last: the handle or the last set allocated from it.
    (void)pAllocator;
    auto* layout = Core::ApiObjectCast<Core::DescriptorSetLayout*>(descriptorSetLayout);
    if (DeviceOf(device) == nullptr || layout == nullptr) {
        return;
    }
    // Gives up the handle's reference. Sets that still use the layout keep it alive.
    layout->ReleaseRefCount();
}

VKAPI_ATTR void VKAPI_CALL vkGetDescriptorSetLayoutSupport(VkDevice device,
                                                           const VkDescriptorSetLayoutCreateInfo* pCreateInfo,
                                                           VkDescriptorSetLayoutSupport* pSupport)
{
    (void)device;
    if (pCreateInfo == nullptr || pSupport == nullptr ||
        (pCreateInfo->bindingCount != 0 && pCreateInfo->pBindings == nullptr)) {
        KREL_LOG_WARN(LOG_MODULE_VK, "input parameter is null.");
        return;
    }
    uint32_t total = 0;
    for (uint32_t i = 0; i < pCreateInfo->bindingCount; ++i) {
        const VkDescriptorSetLayoutBinding& b = pCreateInfo->pBindings[i];
        // An inline block counts as one descriptor, since its descriptorCount is a size in bytes.
        // A block of 64 bytes beside 499999 samplers gives 500000, which is still supported; one
        // sampler more is not.
        total += b.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK ? 1 : b.descriptorCount;
    }
    pSupport->supported = total <= MAX_SUPPORTED_DESCRIPTORS ? VK_TRUE : VK_FALSE;
    if (pSupport->supported == VK_FALSE) {
        KREL_LOG_WARN(LOG_MODULE_VK, "the descriptorSetLayout not support.");
        return;
    }
    auto* variable = Core::FindExtStruct<VkDescriptorSetVariableDescriptorCountLayoutSupport>(pSupport->pNext);
    if (variable == nullptr) {
        return;
    }
    // Written before the tests below, so each early return leaves a definite 0, meaning that the
    // layout has no variable-count binding.
    variable->maxVariableDescriptorCount = 0;
    const auto* flags = Core::FindExtStruct<VkDescriptorSetLayoutBindingFlagsCreateInfo>(pCreateInfo->pNext);
    if (flags == nullptr || flags->bindingCount == 0 || flags->pBindingFlags == nullptr ||
        pCreateInfo->bindingCount == 0) {
        return;
    }
    // Only the last binding can be the variable one.
    if ((flags->pBindingFlags[flags->bindingCount - 1] & VARIABLE_COUNT_FLAG) == 0) {
        return;
    }
    const VkDescriptorSetLayoutBinding& last = pCreateInfo->pBindings[pCreateInfo->bindingCount - 1];
    // A last binding with a count of, say, 1000 reports 1000. For a count of 0 the answer is a
    // small fixed value: 4 for an inline block, whose unit is bytes, and 1 for other types.
    if (last.descriptorCount != 0) {
        variable->maxVariableDescriptorCount = last.descriptorCount;
    } else {
        variable->maxVariableDescriptorCount =
            last.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK ? DEFAULT_VARIABLE_INLINE_BYTES : 1;
    }
}

// Converts the pool sizes into a temporary array, which Init reads and which is freed right after
// it. The pool keeps the allocator for its later work, and the handle is written only after Init
// has succeeded.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateDescriptorPool(VkDevice device, const VkDescriptorPoolCreateInfo* pCreateInfo,
                                                      const VkAllocationCallbacks* pAllocator,
                                                      VkDescriptorPool* pDescriptorPool)
{
    Core::Device* dev = DeviceOf(device);
    if (pCreateInfo == nullptr || pDescriptorPool == nullptr || dev == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // Starts with no pool sizes; the count and the pointer are set together below, so a non-zero
    // count comes with an array.
    Core::DescriptorPoolCreateInfo info = {pCreateInfo->flags, pCreateInfo->maxSets, 0, nullptr, 0};
    Core::DescriptorPoolSize* sizes = nullptr;
    if (pCreateInfo->poolSizeCount != 0 && pCreateInfo->pPoolSizes != nullptr) {
        sizes = allocator.NewArray<Core::DescriptorPoolSize>(pCreateInfo->poolSizeCount);
        if (sizes == nullptr) {
            return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                           "alloc core pool create info failed.");
        }
        for (uint32_t i = 0; i < pCreateInfo->poolSizeCount; ++i) {
            sizes[i] = {ConvertDescriptorType(pCreateInfo->pPoolSizes[i].type),
                        pCreateInfo->pPoolSizes[i].descriptorCount};
        }
        info.poolSizeCount = pCreateInfo->poolSizeCount;
        info.poolSizes = sizes;
    }
    const auto* inlineInfo = Core::FindExtStruct<VkDescriptorPoolInlineUniformBlockCreateInfo>(pCreateInfo->pNext);
    // Without the chained structure the pool gets no inline uniform block bindings.
    info.maxInlineUniformBlockBindings = inlineInfo == nullptr ? 0 : inlineInfo->maxInlineUniformBlockBindings;
    auto* pool = allocator.NewObject<Core::DescriptorPool>(dev->GetDevMemAllocator(), allocator);
    if (pool == nullptr) {
        // The size array is the one thing allocated so far, and it is absent when the application
        // gave no sizes.
        if (sizes != nullptr) {
            allocator.DeleteArray(sizes, info.poolSizeCount);
        }
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "alloc pool object failed.");
    }
    const uint32_t result = pool->Init(&info);
    // The count passed here must match the allocation; info.poolSizeCount was set from the same
    // value as the array.
    if (sizes != nullptr) {
        allocator.DeleteArray(sizes, info.poolSizeCount);
    }
    // Whatever code Init returned, the application is told that host memory ran out.
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(pool);
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "init pool object failed.");
    }
    *pDescriptorPool = reinterpret_cast<VkDescriptorPool>(pool);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool,
                                                   const VkAllocationCallbacks* pAllocator)
{
    auto* pool = Core::ApiObjectCast<Core::DescriptorPool*>(descriptorPool);
    if (pool == nullptr) {
        return;
    }
    // Has to come before the deletion, since it works on the pool's own state.
    pool->Reset();
    Core::Device* dev = DeviceOf(device);
    if (dev != nullptr) {
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT).DeleteObject(pool);
    }
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool,
                                                     VkDescriptorPoolResetFlags flags)
{
    (void)device;
    (void)flags;
    auto* pool = Core::ApiObjectCast<Core::DescriptorPool*>(descriptorPool);
    if (pool == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    pool->Reset();
    return VK_SUCCESS;
}

// Allocates one set per layout and writes each handle as it goes. The first failure ends the loop,
// and the sets made so far are given back.
VKAPI_ATTR VkResult VKAPI_CALL vkAllocateDescriptorSets(VkDevice device,
                                                        const VkDescriptorSetAllocateInfo* pAllocateInfo,
                                                        VkDescriptorSet* pDescriptorSets)
{
    (void)device;
    if (pAllocateInfo == nullptr || pDescriptorSets == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    auto* pool = Core::ApiObjectCast<Core::DescriptorPool*>(pAllocateInfo->descriptorPool);
    if (pool == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const auto* counts =
        Core::FindExtStruct<VkDescriptorSetVariableDescriptorCountAllocateInfo>(pAllocateInfo->pNext);
    uint32_t taken = 0;
    bool failed = false;
    for (uint32_t i = 0; i < pAllocateInfo->descriptorSetCount; ++i) {
        const auto* layout = Core::ApiObjectCast<Core::DescriptorSetLayout*>(pAllocateInfo->pSetLayouts[i]);
        // The variable count is optional at three levels: no chained structure, no array, or an
        // array shorter than the set list. In each case the set gets 0.
        const uint32_t variableCount =
            counts != nullptr && counts->pDescriptorCounts != nullptr && i < counts->descriptorSetCount
                ? counts->pDescriptorCounts[i]
                : 0;
        // A null layout is treated like an exhausted pool, so both end in the same cleanup and the
        // same result.
        Core::DescriptorSet* set = layout == nullptr ? nullptr : pool->AllocateDescriptorSet(*layout, variableCount);
        if (set == nullptr) {
            failed = true;
            break;
        }
        pDescriptorSets[i] = reinterpret_cast<VkDescriptorSet>(set);
        ++taken;
    }
    if (!failed) {
        return VK_SUCCESS;
    }
    // All or nothing: the sets of this call go back.
    for (uint32_t i = 0; i < taken; ++i) {
        // Reads the handles back from the output array, so it must run before the loop that clears
        // it. If the third of four sets fails, taken is 2 and sets 0 and 1 are freed.
        pool->FreeDescriptorSet(*Core::ApiObjectCast<Core::DescriptorSet*>(pDescriptorSets[i]));
    }
    // Clears the full array, including entries that were not reached, as Vulkan requires after a
    // failed allocation.
    for (uint32_t i = 0; i < pAllocateInfo->descriptorSetCount; ++i) {
        pDescriptorSets[i] = VK_NULL_HANDLE;
    }
    return VK_ERROR_OUT_OF_POOL_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL vkFreeDescriptorSets(VkDevice device, VkDescriptorPool descriptorPool,
                                                    uint32_t descriptorSetCount,
                                                    const VkDescriptorSet* pDescriptorSets)
{
    (void)device;
    auto* pool = Core::ApiObjectCast<Core::DescriptorPool*>(descriptorPool);
    if (pool == nullptr || pDescriptorSets == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < descriptorSetCount; ++i) {
        auto* set = Core::ApiObjectCast<Core::DescriptorSet*>(pDescriptorSets[i]);
        // Null handles are allowed in the list and are passed over.
        if (set != nullptr) {
            pool->FreeDescriptorSet(*set);
        }
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkUpdateDescriptorSets(VkDevice device, uint32_t descriptorWriteCount,
                                                  const VkWriteDescriptorSet* pDescriptorWrites,
                                                  uint32_t descriptorCopyCount,
                                                  const VkCopyDescriptorSet* pDescriptorCopies)
{
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr) {
        return;
    }
    // One update has nothing to gather, so the bookkeeping is compiled out for it. The sum is
    // taken in 64 bits because two 32-bit counts could wrap: 0xFFFFFFFF and 1 would add up to 0
    // and choose the wrong variant.
    if (uint64_t{descriptorWriteCount} + descriptorCopyCount > 1) {
        UpdateSets<true>(descriptorWriteCount, pDescriptorWrites, descriptorCopyCount, pDescriptorCopies);
    } else {
        UpdateSets<false>(descriptorWriteCount, pDescriptorWrites, descriptorCopyCount, pDescriptorCopies);
    }
}

// Converts the entries once at creation, so that an update with the template needs just the set
// and the data pointer. Ownership of the entry array passes to the template at Init.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateDescriptorUpdateTemplate(
    VkDevice device, const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator,
    VkDescriptorUpdateTemplate* pDescriptorUpdateTemplate)
{
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr || pCreateInfo == nullptr || pDescriptorUpdateTemplate == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto* object = allocator.NewObject<Core::DescriptorUpdateTemplate>();
    if (object == nullptr) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "alloc template object failed.");
    }
    Core::DescriptorUpdateTemplateCreateInfo info = {
        pCreateInfo->flags,
        0,
        nullptr,
        static_cast<uint32_t>(pCreateInfo->templateType),
        Core::ApiObjectCast<Core::DescriptorSetLayout*>(pCreateInfo->descriptorSetLayout),
        static_cast<uint32_t>(pCreateInfo->pipelineBindPoint),
        nullptr,
        pCreateInfo->set};
    const uint32_t n = pCreateInfo->descriptorUpdateEntryCount;
    if (n != 0 && pCreateInfo->pDescriptorUpdateEntries != nullptr) {
        info.entries = allocator.NewArray<Core::DescriptorUpdateTemplateEntry>(n);
        if (info.entries == nullptr) {
            // The template has not seen the entries yet, so it is the one object to free.
            allocator.DeleteObject(object);
            return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                           "alloc template createinfo object failed.");
        }
        for (uint32_t i = 0; i < n; ++i) {
            const VkDescriptorUpdateTemplateEntry& e = pCreateInfo->pDescriptorUpdateEntries[i];
            // Offset and stride are copied unchanged; they locate the descriptors within the pData
            // of a later update.
            info.entries[i] = {e.dstBinding, e.dstArrayElement, e.descriptorCount,
                               ConvertDescriptorType(e.descriptorType), e.offset, e.stride};
        }
        // Set together with the array, so the template is not told of entries that do not exist.
        info.entryCount = n;
    }
    // From here the template owns the entries.
    const uint32_t result = object->Init(&info, allocator);
    if (result != EC_SUCCESS) {
        // Deleting the template also disposes of the entries, which it owns by now; freeing them
        // here as well would be a double free.
        allocator.DeleteObject(object);
        return LogFail(Core::ConvertErrorCodeToVkResult(static_cast<ErrorCode>(result)), LOG_LEVEL_WARNING,
                       LOG_MODULE_VK, "template object init failed.");
    }
    *pDescriptorUpdateTemplate = reinterpret_cast<VkDescriptorUpdateTemplate>(object);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyDescriptorUpdateTemplate(VkDevice device,
                                                             VkDescriptorUpdateTemplate descriptorUpdateTemplate,
                                                             const VkAllocationCallbacks* pAllocator)
{
    Core::Device* dev = DeviceOf(device);
    auto* object = Core::ApiObjectCast<Core::DescriptorUpdateTemplate*>(descriptorUpdateTemplate);
    if (dev == nullptr || object == nullptr) {
        return;
    }
    // Uses the callbacks of this call, which Vulkan requires to be compatible with those given at
    // creation.
    dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT).DeleteObject(object);
}

VKAPI_ATTR void VKAPI_CALL vkUpdateDescriptorSetWithTemplate(VkDevice device, VkDescriptorSet descriptorSet,
                                                             VkDescriptorUpdateTemplate descriptorUpdateTemplate,
                                                             const void* pData)
{
    (void)device;
    auto* set = Core::ApiObjectCast<Core::DescriptorSet*>(descriptorSet);
    auto* object = Core::ApiObjectCast<Core::DescriptorUpdateTemplate*>(descriptorUpdateTemplate);
    if (pData == nullptr || set == nullptr || object == nullptr) {
        return;
    }
    // The layout of pData was fixed when the template was made, so nothing about it is checked
    // here.
    object->UpdateDescriptorSet(set, pData);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBindDescriptorSets(VkCommandBuffer commandBuffer,
                                                   VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout,
                                                   uint32_t firstSet, uint32_t descriptorSetCount,
                                                   const VkDescriptorSet* pDescriptorSets,
                                                   uint32_t dynamicOffsetCount, const uint32_t* pDynamicOffsets)
{
    auto* cb = Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
    auto* pipelineLayout = Core::ApiObjectCast<Core::PipelineLayout*>(layout);
    // The range must fit into sets 0 to 5: firstSet 4 with 2 sets passes, firstSet 5 with 2 sets
    // does not. The sum is taken in 64 bits so that it cannot wrap. A refused call binds nothing,
    // not even the part that would fit.
    if (cb == nullptr || pipelineLayout == nullptr || pDescriptorSets == nullptr || descriptorSetCount == 0 ||
        descriptorSetCount > MAX_BOUND_SETS || firstSet >= MAX_BOUND_SETS ||
        uint64_t{firstSet} + descriptorSetCount > MAX_BOUND_SETS) {
        return;
    }
    Utils::FastArray<Core::DescriptorSet*, Core::HostMemAllocator, 16u> sets(cb->GetHostMemAllocator());
    if (!sets.Alloc(descriptorSetCount)) {
        // The command returns void, so the failure is stored on the command buffer.
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    for (uint32_t i = 0; i < descriptorSetCount; ++i) {
        sets[i] = Core::ApiObjectCast<Core::DescriptorSet*>(pDescriptorSets[i]);
        // Writes a set's updates left in the CPU's cache reach the GPU here.
        if (sets[i] != nullptr) {
            sets[i]->SyncDeviceMemory();
        }
    }
    // The array is local to this call, so the command buffer must take over the pointers before it
    // returns.
    cb->BindDescriptorSets(static_cast<Core::PipelineBindPoint>(pipelineBindPoint), pipelineLayout, firstSet,
                           descriptorSetCount, sets.Data(), dynamicOffsetCount, pDynamicOffsets);
}

VKAPI_ATTR void VKAPI_CALL vkCmdPushConstants(VkCommandBuffer commandBuffer, VkPipelineLayout layout,
                                              VkShaderStageFlags stageFlags, uint32_t offset, uint32_t size,
                                              const void* pValues)
{
    (void)layout;
    (void)stageFlags;
    auto* cb = Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
    // The bytes must lie wholly within the 256: offset 240 with size 16 ends at 256 and is
    // accepted, offset 252 with size 8 ends at 260 and is dropped whole. In 32 bits, offset 16
    // with size 0xFFFFFFF0 would wrap to 0 and pass, hence the wider sum.
    if (cb == nullptr || pValues == nullptr || size == 0 || offset > PUSH_CONSTANT_BYTES ||
        uint64_t{offset} + size > PUSH_CONSTANT_BYTES) {
        return;
    }
    cb->PushConstants(offset, size, pValues);
}

}  // extern "C"
