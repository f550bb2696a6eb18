// Descriptor sets: one block of GPU-visible memory laid out by a set layout,
// pre-filled when the set is made (null textures, inline uniform block and
// extra descriptors, immutable samplers) and then changed only by writes,
// template updates and copies.  Only the bytes written are flushed, at the
// end of each update or, for application layouts that allow no update while
// bound, when the set is bound (and before its memory is freed).  Records of views and samplers are copied as they were
// prebuilt; buffer descriptors are built on the spot.
#ifndef UMD_VULKAN_RESOURCE_DESCRIPTOR_SET_H
#define UMD_VULKAN_RESOURCE_DESCRIPTOR_SET_H

#include <atomic>
#include <cstdint>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/descriptor_types.h"
#include "umd/vulkan/resource/format_tables.h"

namespace Core {

class Buffer;
class BufferView;
class CommandMemAllocator;
class DeviceMemory;
class DevMemAllocator;
class Image;
class ImageView;
class Sampler;
class DescriptorSet;

// The memory of descriptor sets that a command buffer's draw-call merger
// places in command memory: it asks whichever command allocator the
// command buffer designates at the moment, through the pointer it refers
// to.
class DescriptorSetMemAllocator {
public:
    explicit DescriptorSetMemAllocator(CommandMemAllocator*& allocator) : m_allocator(allocator) {}
    CommandMemAllocator* GetCommandMemAllocator() const { return m_allocator; }

private:
    CommandMemAllocator*& m_allocator;
};

// Source elements, laid out as VkDescriptorImageInfo and
// VkDescriptorBufferInfo so that converted writes and raw template data
// read alike (non-dispatchable handles are object addresses).
struct DescriptorImageInfo {
    const Sampler* sampler;
    const ImageView* imageView;
    uint32_t imageLayout;
};
static_assert(sizeof(DescriptorImageInfo) == 24, "laid out as VkDescriptorImageInfo");

struct DescriptorBufferInfo {
    const Buffer* buffer;
    uint64_t offset;
    // All ones: the rest of the buffer.
    uint64_t range;
};
static_assert(sizeof(DescriptorBufferInfo) == 24, "laid out as VkDescriptorBufferInfo");

struct InlineUniformBlockData {
    uint32_t size;
    const void* data;
};

struct WriteDescriptorSet {
    uint32_t binding;
    uint32_t firstElement;
    // A byte count for inline uniform blocks.
    uint32_t count;
    DescriptorTypeIndex type;
    const DescriptorImageInfo* imageInfos;
    const DescriptorBufferInfo* bufferInfos;
    BufferView* const* texelBufferViews;
    const InlineUniformBlockData* inlineBlock;
    void* reserved;
};

struct DescriptorUpdateTemplateEntry {
    uint32_t binding;
    uint32_t firstElement;
    uint32_t count;
    DescriptorTypeIndex type;
    uint64_t offset;
    uint64_t stride;
};

struct CopyDescriptorSet {
    DescriptorSet* srcSet;
    uint32_t srcBinding;
    uint32_t srcElement;
    DescriptorSet* dstSet;
    uint32_t dstBinding;
    uint32_t dstElement;
    uint32_t count;
};

// What a transfer tells the update of its bindless set about one source
// view; only the view and the slot are read here, the rest by the patch.
struct DescriptorSetUpdateInfoForTransfer {
    const ImageView* imageView;
    uint32_t slot;
    Format formatOverride;
    uint32_t arrayLayer;
    bool compressionOff;
    bool depthStencil;
};

constexpr uint32_t BINDING_IMAGE_RECORDS = 8;
// The transfer slot whose view is always read through its stencil Tsharp.
constexpr uint32_t TRANSFER_STENCIL_SLOT = 9;

class DescriptorSetCommon {
public:
    DescriptorSetCommon() = default;
    DescriptorSetCommon(const DescriptorSetCommon&) = delete;
    DescriptorSetCommon& operator=(const DescriptorSetCommon&) = delete;

    // Pool sets: memory of kind 4 from the device's allocator.  Transient
    // sets: same-VA command memory of kind 31, owned by the command buffer.
    // The host allocator is not used.  ErrorCode 0, or 1 without memory.
    ErrorCode Init(const DescriptorSetLayout& layout, const DevMemAllocator& allocator,
                   const HostMemAllocator* host, uint32_t variableCount);
    ErrorCode Init(const DescriptorSetLayout& layout, CommandMemAllocator& allocator, const HostMemAllocator* host,
                   uint32_t variableCount);
    // The expanded form: the set takes the layout's API mode and, when
    // asked for and the layout holds textures outside bindless mode, keeps
    // its texture descriptors expanded (each followed by its extension
    // record).  A GLES set (API mode 1) is not pre-filled beyond its fixed
    // samplers and consumes no pool capacity.  0, or 1 without memory.
    ErrorCode Init(const DescriptorSetLayout& layout, const DevMemAllocator& allocator, bool expanded);
    ErrorCode Init(const DescriptorSetLayout& layout, CommandMemAllocator& allocator, bool expanded);
    ErrorCode Init(const DescriptorSetLayout& layout, DescriptorSetMemAllocator& allocator, bool expanded);
    // Takes the layout's API mode, the expanded form where it applies, and
    // the memory size that follows from both.
    void BindDescriptorSetLayout(const DescriptorSetLayout& layout, bool expanded);
    // Gives back pool memory (a block kept by KeepMemHandle too) and
    // forgets the size and capacity; the layout and the allocator stay.
    void FreeMemHandle();
    // A pool set's free: forgets the size and capacity as FreeMemHandle
    // does, but the memory block stays with the object, lines left dirty
    // and all, for the next set of its slot; a set that needs more gives it
    // back first.  Freeing and allocating sets again is then no device
    // allocation at all.
    void KeepMemHandle();
    // The block KeepMemHandle kept, if any: its dirty lines cleaned, then
    // given back.
    void ReleaseKeptMemory();
    // A pool set reads its layout until it is freed, however early the
    // application destroys the layout: its allocation takes a reference on
    // a counted layout, which its free gives back.
    void HoldLayout();
    void ReleaseLayout();

    // An update call's writes to one set are cleaned together: between
    // these two, the updates of a layout that cleans at once leave their
    // lines marked, and the release cleans them.  Only the updating thread,
    // which holds the set for the call, reads or changes the hold.
    void HoldUpdateClean() { m_cleanHeld = true; }
    bool IsUpdateCleanHeld() const { return m_cleanHeld; }
    // Whether an update cleans what it wrote itself; else the bind does.
    bool CleansAtUpdate() const { return m_layout == nullptr || !m_layout->CleansAtBind(); }
    void ReleaseUpdateClean()
    {
        if (m_cleanHeld) {
            m_cleanHeld = false;
            FinishUpdate();
        }
    }
    void UpdateDescrSetsByWrite(const WriteDescriptorSet& write);
    // One descriptor of type 0-10 inside its binding of a Vulkan set, read
    // from `item` (laid out as the write's element): what a write of count
    // 1 does, without the write record.  False, with nothing done, for
    // anything else (the write then goes the whole way).
    bool UpdateOneDescriptor(DescriptorTypeIndex type, uint32_t binding, uint32_t element, const void* item);
    void UpdateDescrSetsByTemplate(const DescriptorUpdateTemplateEntry& entry, const void* data);
    // The GLES flavour: samplers, sampled images and uniform texel buffers
    // store the one record the data names at element x record size; the
    // other types update as a template entry does.
    void UpdateDescrSetsForGles(const DescriptorUpdateTemplateEntry& entry, const void* data);
    void UpdateDescrSetsByCopy(const CopyDescriptorSet& copy, const DescriptorSetLayout& srcLayout,
                               uint64_t srcAddress, uint32_t srcVariableCount);
    // Element 0 of a binding as one combined image sampler, in the layout the
    // transfer's frame-shader programs read their source image in.
    void UpdateCombinedImageSamplerInternal(uint32_t binding, const Sampler* sampler, const ImageView* view);
    // The transfer's bindless set: element 0 of a binding.  0, or 1 when the
    // record could not be stored.
    uint32_t UpdateImageViewInternal(uint32_t binding, DescriptorTypeIndex type,
                                     const DescriptorSetUpdateInfoForTransfer& info);
    uint32_t UpdateBufferViewInternal(uint32_t binding, DescriptorTypeIndex type, BufferView& view,
                                      bool swizzleRedToAlpha);
    // Makes the bytes written since the last call visible to the GPU (the
    // whole block after initialisation); sets in command memory need
    // nothing.  Initialisation and updates call it themselves unless the
    // layout cleans at bind; binding a set calls it.
    void SyncDeviceMemory() const;

    bool CapacityFits(const uint32_t (&counts)[DESCRIPTOR_INDEX_COUNT], uint32_t inlineBlockBindings) const;
    void CapacityReduce(uint32_t (&counts)[DESCRIPTOR_INDEX_COUNT], uint32_t& inlineBlockBindings) const;
    void CapacityRestore(uint32_t (&counts)[DESCRIPTOR_INDEX_COUNT], uint32_t& inlineBlockBindings) const;

    // The set memory's address (the same for CPU and GPU).
    uint64_t GetAddress() const { return reinterpret_cast<uint64_t>(m_address); }
    uint8_t* GetCpuAddress() const { return m_address; }
    uint64_t GetMemorySize() const { return m_memSize; }
    const DescriptorSetLayout* GetLayout() const { return m_layout; }
    uint32_t GetVariableDescriptorCount() const { return m_variableCount; }
    uint32_t GetDynCount() const { return m_layout == nullptr ? 0 : m_layout->GetDynCount(); }
    bool HasExpandedForm() const { return m_expandedForm; }
    ApiMode GetApiMode() const { return m_apiMode; }
    DeviceMemory* GetDeviceMemory() const { return m_memory; }
    const uint32_t (&GetCapacity() const)[DESCRIPTOR_INDEX_COUNT] { return m_capacity; }
    uint32_t GetInlineUniformBlockCount() const { return m_inlineBlockCount; }
    // The image address and image of the view last written at element 0 of
    // bindings 0-7; 0 and null for other bindings.
    uint64_t GetBindingImageViewAddress(uint32_t binding) const
    {
        return binding < BINDING_IMAGE_RECORDS ? m_bindingImageAddress[binding] : 0;
    }
    const Image* GetBindingImage(uint32_t binding) const
    {
        return binding < BINDING_IMAGE_RECORDS ? m_bindingImage[binding] : nullptr;
    }

    // Test hook: called with the set, offset and size of every flush.
    using SyncObserver = void (*)(const DescriptorSetCommon* set, uint64_t offset, uint64_t size);
    static void SetSyncObserver(SyncObserver observer);
    // Test hook: how often a sync, in the whole process, waited for the
    // clean of another thread's sync of its set.
    static uint64_t WaitsForOtherCleans();

private:
    friend struct DescriptorSetTestAccess;
    friend struct DescriptorUpdateFuncs;

    uint32_t InitCommon(const DescriptorSetLayout& layout, uint32_t variableCount);
    void ResetState();
    void ForgetMemory();
    ErrorCode AllocDeviceMemory(const DevMemAllocator& allocator);
    ErrorCode AllocCommandMemory(CommandMemAllocator& allocator, uint8_t*& address);
    ErrorCode AllocAndSetDescSetLayout();
    // The expanded form once the layout is bound and the memory placed: 0,
    // or 1 (the layout forgotten) without memory.
    ErrorCode FinishExpandedInit(uint8_t* memory);
    // A texture-class record's slot and size, doubled in expanded form.
    uint32_t TextureSlot(uint32_t offset) const { return m_expandedForm ? offset * 2 : offset; }
    uint32_t TextureRecordBytes() const;
    // One GLES record at element x bytes: false (logged) when it would not
    // lie inside the set.
    bool CopyGlesRecord(uint32_t element, uint32_t bytes, const void* source);
    // A GLES set's stored texture descriptor at `offset`: bindless sets read
    // cropped 2D views as 2D; the form field follows the set's form (always
    // written when `formField`, else only set in expanded form).
    void PatchGlesTexture(const DescriptorSetLayout& layout, uint32_t offset, bool formField);
    void SetInlineUniformBlockDescriptor();
    void SetExtraDescriptor();
    void SetOneExtraDescriptor(uint32_t index, uint32_t offset, uint32_t size);
    void SetImmutableSampler();
    void SetPureSamplers();
    bool RollOver(const DescriptorSetLayout& layout, uint32_t variableCount, uint32_t& binding,
                  uint32_t& element) const;
    // The dirty record's spans, each packed as begin << 32 | end (set
    // memory is sized in 32 bits); CLEAN_SPAN holds no byte.
    static constexpr uint32_t DIRTY_SPANS = 4;
    static constexpr uint64_t CLEAN_SPAN = uint64_t{UINT32_MAX} << 32;
    // Takes the dirty spans, leaving them clean: false when all were.
    bool TakeSpans(uint64_t (&taken)[DIRTY_SPANS]) const;
    // Cleans spans taken from a block's record (see m_dirty) and tells the
    // test hook of each.
    void CleanSpans(DeviceMemory& memory, const uint64_t (&spans)[DIRTY_SPANS]) const;
    // Adds the bytes to what the next SyncDeviceMemory cleans.
    void MarkWritten(uint64_t offset, uint64_t size) const;
    // MarkWritten's way for bytes outside every dirty span (packed as a
    // span).
    void JoinWritten(uint64_t written) const;
    // The end of an initialisation or update: cleans what it wrote unless
    // the layout leaves that to the bind, or the update call holds it.
    void FinishUpdate() const
    {
        if (!m_cleanHeld && CleansAtUpdate()) {
            SyncDeviceMemory();
        }
    }
    void CopyRecord(uint32_t offset, const void* source, uint32_t size) const;
    void CopyRecordWithin(uint32_t offset, uint32_t limit, const void* source, uint32_t size) const;
    // The bytes of set memory from `offset` on (0 past the end).
    uint32_t Limit(uint32_t offset) const
    {
        return offset < m_memSize ? static_cast<uint32_t>(m_memSize - offset) : 0;
    }
    void RecordBindingImage(uint32_t binding, uint32_t element, const ImageView* view);
    template <typename Source>
    void UpdateImplementation(const DescriptorUpdateTemplateEntry& entry, const Source& source);
    template <typename Source>
    void UpdateInlineUniformBlock(const DescriptorUpdateTemplateEntry& entry, const Source& source);
    // Copies `count` descriptors from the given elements on: more than one
    // only where CopyRunLength allows it.
    void CopyDescriptors(uint32_t dstBinding, uint32_t dstElement, uint32_t srcBinding, uint32_t srcElement,
                         uint32_t count, const DescriptorSetLayout& srcLayout, uint64_t srcAddress,
                         uint32_t srcVariableCount);
    void CopyExtraDescrSets(DescriptorTypeIndex dstType, DescriptorTypeIndex srcType, uint32_t dstBinding,
                            uint32_t dstElement, uint32_t srcBinding, uint32_t srcElement,
                            const DescriptorSetLayout& srcLayout, uint64_t srcAddress, uint32_t srcVariableCount,
                            uint32_t planes, uint32_t count);
    // How many descriptors of a copy, from the given elements on, can be
    // moved as one block: those left in both bindings when both are of one
    // type, single-plane and without dynamic offsets; 1 otherwise.
    uint32_t CopyRunLength(uint32_t dstBinding, uint32_t dstElement, uint32_t srcBinding, uint32_t srcElement,
                           uint32_t remaining, const DescriptorSetLayout& srcLayout,
                           uint32_t srcVariableCount) const;
    static uint32_t CopiedPlanes(const DescriptorSetLayout& dstLayout, uint32_t dstBinding,
                                 const DescriptorSetLayout& srcLayout, uint32_t srcBinding);
    bool CopyInlineUniformBlockRun(const CopyDescriptorSet& copy, uint32_t& dstBinding, uint32_t& dstElement,
                                   uint32_t& srcBinding, uint32_t& srcElement, uint32_t& remaining,
                                   const DescriptorSetLayout& srcLayout, uint64_t srcAddress,
                                   uint32_t srcVariableCount);

    const DevMemAllocator* m_devMemAllocator = nullptr;
    DeviceMemory* m_memory = nullptr;
    uint8_t* m_address = nullptr;
    uint64_t m_memSize = 0;
    // Bytes written and not yet made visible to the GPU, as a few separate
    // spans, so that writes far apart (a descriptor and its extra record,
    // two bindings) are cleaned without the lines between them.  The
    // updater adds to them while binds on several threads may take them.
    // They are the record of the block the set holds, in use or kept.
    mutable std::atomic<uint64_t> m_dirty[DIRTY_SPANS] = {CLEAN_SPAN, CLEAN_SPAN, CLEAN_SPAN, CLEAN_SPAN};
    // Syncs between taking spans and finishing their clean.
    mutable std::atomic<uint32_t> m_cleaning{0};
    bool m_cleanHeld = false;
    static_assert(DIRTY_SPANS == 4, "the initialisers name every span");
    const DescriptorSetLayout* m_layout = nullptr;
    bool m_holdsLayout = false;
    uint32_t m_variableCount = 0;
    uint32_t m_capacity[DESCRIPTOR_INDEX_COUNT] = {};
    uint32_t m_inlineBlockCount = 0;
    uint64_t m_bindingImageAddress[BINDING_IMAGE_RECORDS] = {};
    const Image* m_bindingImage[BINDING_IMAGE_RECORDS] = {};
    // Set only by the expanded initialisation form.
    bool m_expandedForm = false;
    ApiMode m_apiMode = ApiMode::VULKAN;
    // Bytes of the pool block in use or kept (what was asked for it).
    uint64_t m_blockSize = 0;
    // A freed pool set's block, its dirty spans left in m_dirty; only the
    // pool's own (externally synchronised) calls touch it.
    DeviceMemory* m_keptMemory = nullptr;
};

// The handle of a descriptor set is the address of this object.
class DescriptorSet : public DescriptorSetCommon {
};

}  // namespace Core

#endif
