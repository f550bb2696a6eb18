/*
 * Builds the memory of descriptor sets and keeps it current for the GPU. An Init binds the layout,
 * gets memory from a device or command allocator and fills it with null textures, fixed samplers
 * and descriptors that point into the set itself. Writes, templates and copies then walk bindings
 * and elements, place records at the offsets the layout gives and mark the changed bytes in a few
 * atomic spans. SyncDeviceMemory takes those spans and cleans just their cache lines, so bytes
 * stored without a mark may not reach the GPU.
 */
#include "umd/vulkan/resource/descriptor_set.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>

#include "umd/basedev/base_memory.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/null_descriptors.h"
#include "umd/vulkan/resource/sampler.h"

namespace Core {
namespace {

constexpr uint32_t SET_MEMORY_ALIGNMENT = DescriptorSetLayoutBase::GetAddressAlignment();
constexpr uint32_t SSHARP_BYTES = SamplerDescriptor::GetDescriptorSize();
constexpr uint32_t TSHARP_BYTES = GPU_TSHARP_BYTES;
constexpr uint32_t TEXTURE_EXTRA_BYTES = TextureDescriptor::GetDescriptorExtraSize();
constexpr uint32_t IMAGE_EXTRA_BYTES = ImageDescriptor::GetDescriptorExtraSize();
// A storage buffer's extra record holds nothing but the buffer's size as 32 bits.
constexpr uint32_t STORAGE_SIZE_BYTES = 4;
// The shader kinds of a GLES layout's vertex and fragment stages.
constexpr uint32_t SET_KIND_VERTEX = 0;
constexpr uint32_t SET_KIND_FRAGMENT = 4;
// All 64 bits set, the value of VK_WHOLE_SIZE: the range runs from the offset to the buffer's end,
// which BufferRange works out.
constexpr uint64_t WHOLE_RANGE = ~uint64_t{0};
// The two aspects carry the values of VK_IMAGE_ASPECT_COLOR_BIT and VK_IMAGE_ASPECT_STENCIL_BIT.
constexpr unsigned ASPECT_COLOR = 0x1;
constexpr unsigned ASPECT_STENCIL = 0x4;
// A pure sampler record: an 8-byte header holding the entry count, then
// entries {u32 mode, u32 slot, 8 bytes of sampler words}.
constexpr uint32_t PURE_SAMPLER_HEADER = 8;
constexpr uint32_t PURE_SAMPLER_ENTRY = 16;
// Only these 8 bytes of an entry are copied into the set; of the 8 before them SetPureSamplers
// reads just the slot.
constexpr uint32_t PURE_SAMPLER_WORDS = 8;

// One hook for the sets of the whole process, null when none is installed. CleanSpans calls it
// after each range it has cleaned.
std::atomic<DescriptorSetCommon::SyncObserver> g_syncObserver{nullptr};
// Counts how often SyncDeviceMemory had to wait for a clean on another thread. It is a statistic
// that orders no other memory, so relaxed access is enough.
std::atomic<uint64_t> g_waitsForOtherCleans{0};

// Source records may sit at any byte of an application's template data.
template <typename T>
T ReadItem(const uint8_t* item)
{
    // Copied as bytes because reading through a cast pointer would need T's alignment, which
    // template data need not have. This general form serves pointers and integers; the two info
    // records have their own forms below.
    T value{};
    (void)memcpy_s(&value, sizeof(value), item, sizeof(value));
    return value;
}

// Applications fill these records field by field just before the call.  A
// copy of the whole record in loads wider than those stores cannot take
// them from the store buffer and waits until they reach the cache, which
// cost a one-descriptor update more than the rest of its work: the fields
// are read one by one, each in one load of its own size.
template <typename T>
T ReadField(const uint8_t* field)
{
    T value;
    // The compiler can turn a copy of this small fixed size into one load, and the field may still
    // sit at any alignment.
    __builtin_memcpy(&value, field, sizeof(value));
    return value;
}

template <>
DescriptorBufferInfo ReadItem<DescriptorBufferInfo>(const uint8_t* item)
{
    return {ReadField<const Buffer*>(item + offsetof(DescriptorBufferInfo, buffer)),
            ReadField<uint64_t>(item + offsetof(DescriptorBufferInfo, offset)),
            ReadField<uint64_t>(item + offsetof(DescriptorBufferInfo, range))};
}

template <>
DescriptorImageInfo ReadItem<DescriptorImageInfo>(const uint8_t* item)
{
    return {ReadField<const Sampler*>(item + offsetof(DescriptorImageInfo, sampler)),
            ReadField<const ImageView*>(item + offsetof(DescriptorImageInfo, imageView)),
            ReadField<uint32_t>(item + offsetof(DescriptorImageInfo, imageLayout))};
}

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

}  // namespace

// ---- sources ----------------------------------------------------------------------

// A converted write: the write's own array for its type, stepped by the
// element size.
struct WriteSource {
    // Held by reference, so the source must not outlive the write. UpdateDescrSetsByWrite makes it
    // for the length of one call.
    const WriteDescriptorSet& write;

    const uint8_t* Base(DescriptorTypeIndex type) const
    {
        // The type decides which of the write's arrays counts; the others are not looked at, since
        // Vulkan lets unused ones hold anything. Samplers, image types and input attachments share
        // the default case. A null result makes the update return before it reads an item.
        switch (type) {
            case DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER:
            case DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER:
                return reinterpret_cast<const uint8_t*>(write.texelBufferViews);
            case DESCRIPTOR_INDEX_UNIFORM_BUFFER:
            case DESCRIPTOR_INDEX_STORAGE_BUFFER:
            case DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC:
            case DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC:
                return reinterpret_cast<const uint8_t*>(write.bufferInfos);
            case DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK:
                // Here the base is the block's data pointer itself. A write without the inline
                // structure gives null and stores nothing.
                return write.inlineBlock == nullptr ? nullptr : static_cast<const uint8_t*>(write.inlineBlock->data);
            default:
                return reinterpret_cast<const uint8_t*>(write.imageInfos);
        }
    }
    uint64_t Stride(DescriptorTypeIndex type) const
    {
        switch (type) {
            case DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER:
            case DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER:
                return sizeof(BufferView*);
            case DESCRIPTOR_INDEX_UNIFORM_BUFFER:
            case DESCRIPTOR_INDEX_STORAGE_BUFFER:
            case DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC:
            case DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC:
                return sizeof(DescriptorBufferInfo);
            case DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK:
                // An inline block's elements are bytes. UpdateInlineUniformBlock steps through
                // them by its own count and does not ask for this value.
                return 1;
            default:
                return sizeof(DescriptorImageInfo);
        }
    }
};

// Raw template data: the entry's own stride (inline bytes always run
// contiguous).
struct RawSource {
    const void* data;
    uint64_t stride;

    // The type does not matter here: the update loop adds the entry's offset, which already leads
    // to the right field of the data.
    const uint8_t* Base(DescriptorTypeIndex) const { return static_cast<const uint8_t*>(data); }
    uint64_t Stride(DescriptorTypeIndex type) const
    {
        return type == DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK ? 1 : stride;
    }
};

// ---- per-type writers ---------------------------------------------------------------

struct DescriptorUpdateFuncs {
    using Fn = void (*)(DescriptorSetCommon& set, const DescriptorSetLayout& layout, uint32_t variableCount,
                        uint32_t binding, const uint8_t* item, uint32_t element);

    // Byte offset of an element's record for the plain form of a set. The per-element texture
    // writers pass it through TextureSlot before use; the other types use it as it is.
    static uint32_t Slot(const DescriptorSetLayout& layout, DescriptorTypeIndex type, uint32_t binding,
                         uint32_t element)
    {
        return layout.GetBindingBaseMemoryOffset(type, binding, element, false);
    }
    // Byte offset of an element's extra record. It has a meaning only where the layout gives the
    // type a non-zero extra size, so the writers test GetExtraSize before they use it.
    static uint32_t ExtraSlot(const DescriptorSetLayout& layout, DescriptorTypeIndex type, uint32_t binding,
                              uint32_t variableCount, uint32_t element)
    {
        return layout.GetBindingExtraMemoryOffset(type, binding, variableCount, element);
    }

    // Copies the sampler's record into its slot. A null sampler leaves the slot's content as it
    // was, whereas the texture and image writers store a null descriptor for a null view.
    static void UpdateSampler(DescriptorSetCommon& set, const DescriptorSetLayout& layout, uint32_t, uint32_t binding,
                              const uint8_t* item, uint32_t element)
    {
        // Immutable samplers were written when the set was made; GLES sets
        // have none.
        if (set.m_apiMode == ApiMode::VULKAN && layout.GetBindingImmutableSampler(binding) != nullptr) {
            return;
        }
        const DescriptorImageInfo info = ReadItem<DescriptorImageInfo>(item);
        if (info.sampler != nullptr) {
            set.CopyRecord(Slot(layout, DESCRIPTOR_INDEX_SAMPLER, binding, element), info.sampler->GetAddress(),
                           SSHARP_BYTES);
        }
    }

    // Writes one texture element in up to four steps: its Tsharp or one per plane, its extra
    // record, the sampler half of a combined binding, and the image noted for element 0. A null
    // view gets the null texture, so the descriptor stored before does not stay in the slot.
    template <DescriptorTypeIndex N>
    static void UpdateTexture(DescriptorSetCommon& set, const DescriptorSetLayout& layout, uint32_t variableCount,
                              uint32_t binding, const uint8_t* item, uint32_t element)
    {
        const DescriptorImageInfo info = ReadItem<DescriptorImageInfo>(item);
        const ImageView* view = info.imageView;
        const DescriptorInfo* nullTexture = NullDescriptorTexture::Get();
        const uint32_t slot = set.TextureSlot(Slot(layout, N, binding, element));
        const bool hasExtra = layout.GetExtraSize(N, variableCount) != 0;
        const uint32_t planes = layout.GetBindingPlaneCount(binding);
        if (planes < 2) {
            if (view == nullptr) {
                set.CopyRecord(slot, nullTexture->descriptor, set.TextureRecordBytes());
                if (hasExtra) {
                    set.CopyRecord(set.TextureSlot(ExtraSlot(layout, N, binding, variableCount, element)),
                                   nullTexture->extra, TEXTURE_EXTRA_BYTES);
                }
            } else {
                // A binding may stand for one plane of a multi-planar image. NO_INDEX means that
                // it does not, and then the view's aspect selects the descriptor.
                const uint32_t plane = layout.GetPlaneIndex(binding);
                const DescriptorInfo* source =
                    plane == NO_INDEX ? view->GetAddressByAspect() : view->GetAddressByPlaneIndex(plane);
                set.CopyRecord(slot, source->descriptor, set.TextureRecordBytes());
                // A GLES set gets no extra record for its view; instead the Tsharp just copied is
                // adjusted to the form of the set.
                if (set.m_apiMode == ApiMode::GLES) {
                    set.PatchGlesTexture(layout, slot, true);
                } else if (hasExtra) {
                    set.CopyRecord(set.TextureSlot(ExtraSlot(layout, N, binding, variableCount, element)),
                                   view->GetExtraAddressByAspect(), TEXTURE_EXTRA_BYTES);
                }
            }
        } else {
            // A multi-planar Y'CbCr binding: one Tsharp per plane, and the
            // view's one extra record repeated for each.
            const uint32_t count = planes < IMAGE_VIEW_PLANE_SLOTS ? planes : IMAGE_VIEW_PLANE_SLOTS;
            // count is capped at the number of planes a view has descriptors for. Plane k goes to
            // slot + TSHARP_BYTES * k, and the limit of one Tsharp keeps its record from running
            // into plane k + 1.
            for (uint32_t k = 0; k < count; ++k) {
                const DescriptorInfo* source = view == nullptr ? nullTexture : view->GetAddressByPlaneIndex(k);
                set.CopyRecordWithin(slot + TSHARP_BYTES * k, TSHARP_BYTES, source->descriptor, TSHARP_BYTES);
            }
            if (hasExtra) {
                const TextureExtraInfo* extra = view == nullptr ? nullTexture->extra : view->GetExtraAddressByAspect();
                const uint32_t extraSlot = ExtraSlot(layout, N, binding, variableCount, element);
                for (uint32_t k = 0; k < count; ++k) {
                    set.CopyRecordWithin(extraSlot + TEXTURE_EXTRA_BYTES * k, TEXTURE_EXTRA_BYTES, extra,
                                         TEXTURE_EXTRA_BYTES);
                }
            }
        }
        // A combined binding keeps its sampler in a sampler slot under a separate binding index.
        // That slot is left alone when the layout fixes an immutable sampler there or when the
        // write names no sampler.
        if (N == DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER) {
            const uint32_t separate = layout.GetCombineSeparateBindingIndex(binding);
            if (separate != NO_INDEX && layout.GetBindingImmutableSampler(separate) == nullptr &&
                info.sampler != nullptr) {
                set.CopyRecord(Slot(layout, DESCRIPTOR_INDEX_SAMPLER, separate, element), info.sampler->GetAddress(),
                               SSHARP_BYTES);
            }
        }
        set.RecordBindingImage(binding, element, view);
    }

    // Where one element of a run takes its records from: its record, its
    // extra record and its sampler half (null where it stores none) and the
    // view a binding's element 0 records (null for none).
    struct RunSources {
        const void* record;
        const void* extra;
        const void* sampler;
        const ImageView* view;
    };

    // A run of `count` elements of one single-plane Vulkan binding in the
    // plain form: the elements' records, extra records and sampler halves
    // each lie side by side, so the run is stored without working out each
    // element's slots, and each of the three areas is marked written once.
    // False, with nothing stored, where the binding is not of that kind or
    // the run does not fit the set: the caller then writes one element at
    // a time.
    template <DescriptorTypeIndex N, uint32_t RECORD, uint32_t EXTRA, typename Read>
    static bool UpdateRun(DescriptorSetCommon& set, const DescriptorSetLayout& layout, uint32_t variableCount,
                          uint32_t binding, const uint8_t* items, uint64_t stride, uint32_t element, uint32_t count,
                          Read read)
    {
        // The record-size test below concerns the texture types alone; storage images and storage
        // texel buffers are built with GPU_USHARP_BYTES, which TextureRecordBytes does not
        // describe.
        constexpr bool texture = N == DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER ||
                                 N == DESCRIPTOR_INDEX_SAMPLED_IMAGE || N == DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER;
        // Each of these cases needs work per element: GLES sets patch their records, the expanded
        // form has other offsets, several planes need several records, and a plane index selects
        // another descriptor than the one the reader returns.
        if (set.m_apiMode != ApiMode::VULKAN || set.m_expandedForm || layout.GetBindingPlaneCount(binding) > 1 ||
            layout.GetPlaneIndex(binding) != NO_INDEX || (texture && set.TextureRecordBytes() != RECORD)) {
            return false;
        }
        const uint32_t slot = Slot(layout, N, binding, element);
        const bool hasExtra = layout.GetExtraSize(N, variableCount) != 0;
        const uint32_t extraSlot = hasExtra ? ExtraSlot(layout, N, binding, variableCount, element) : 0;
        uint32_t samplerSlot = NO_INDEX;
        if (N == DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER) {
            const uint32_t separate = layout.GetCombineSeparateBindingIndex(binding);
            if (separate != NO_INDEX && layout.GetBindingImmutableSampler(separate) == nullptr) {
                samplerSlot = Slot(layout, DESCRIPTOR_INDEX_SAMPLER, separate, element);
                // The step from this element to the next shows whether the sampler halves are
                // packed. Asking for element + 1 stays inside the binding because the caller
                // passes runs of two or more.
                if (Slot(layout, DESCRIPTOR_INDEX_SAMPLER, separate, element + 1) - samplerSlot != SSHARP_BYTES) {
                    return false;
                }
            }
        }
        // The same packing test for records and extra records, plus room for the whole run. The
        // products are 64-bit so that a huge count cannot wrap and seem to fit: 0x10000000 records
        // of 32 bytes need 0x200000000 bytes, which 32 bits would turn into 0.
        if (Slot(layout, N, binding, element + 1) - slot != RECORD || set.Limit(slot) < count * uint64_t{RECORD} ||
            (hasExtra && (ExtraSlot(layout, N, binding, variableCount, element + 1) - extraSlot != EXTRA ||
                          set.Limit(extraSlot) < count * uint64_t{EXTRA})) ||
            (samplerSlot != NO_INDEX && set.Limit(samplerSlot) < count * uint64_t{SSHARP_BYTES})) {
            return false;
        }
        uint8_t* const memory = set.m_address;
        for (uint32_t k = 0; k < count; ++k) {
            // The item is read once and yields the three sources of element k. Places and room
            // were settled above, so only the null cases are left to the loop.
            const RunSources from = read(items + stride * k);
            (void)memcpy_s(memory + slot + RECORD * k, RECORD, from.record, RECORD);
            if (hasExtra && from.extra != nullptr) {
                (void)memcpy_s(memory + extraSlot + EXTRA * k, EXTRA, from.extra, EXTRA);
            }
            if (samplerSlot != NO_INDEX && from.sampler != nullptr) {
                (void)memcpy_s(memory + samplerSlot + SSHARP_BYTES * k, SSHARP_BYTES, from.sampler, SSHARP_BYTES);
            }
            // Only a run that starts at element 0 holds the element whose image is recorded; for
            // later runs the call is skipped.
            if (element + k == 0) {
                set.RecordBindingImage(binding, 0, from.view);
            }
        }
        // One mark covers the whole run: 3 records of 32 bytes at slot 64 mark bytes 64 to 160.
        // Extra and sampler slots that were skipped for a null source lie inside the marks below
        // too, which merely cleans lines that did not change.
        set.MarkWritten(slot, count * RECORD);
        if (hasExtra) {
            set.MarkWritten(extraSlot, count * EXTRA);
        }
        if (samplerSlot != NO_INDEX) {
            set.MarkWritten(samplerSlot, count * SSHARP_BYTES);
        }
        return true;
    }

    // The run writer of a write's type, with what the per-element writer of
    // that type stores for each element; false for types without one.
    static bool UpdateRunOfType(DescriptorTypeIndex type, DescriptorSetCommon& set, const DescriptorSetLayout& layout,
                                uint32_t variableCount, uint32_t binding, const uint8_t* items, uint64_t stride,
                                uint32_t element, uint32_t count)
    {
        // Fetched once per run and captured by the readers, so the lookup is not repeated for each
        // element.
        const DescriptorInfo* nullTexture = NullDescriptorTexture::Get();
        const NullDescriptorImage* nullImage = NullDescriptorImage::Get();
        const auto texture = [nullTexture](const uint8_t* item) {
            const DescriptorImageInfo info = ReadItem<DescriptorImageInfo>(item);
            const ImageView* view = info.imageView;
            if (view == nullptr) {
                return RunSources{nullTexture->descriptor, nullTexture->extra, info.sampler == nullptr ? nullptr
                                  : info.sampler->GetAddress(), nullptr};
            }
            return RunSources{view->GetAddressByAspect()->descriptor, view->GetExtraAddressByAspect(),
                              info.sampler == nullptr ? nullptr : info.sampler->GetAddress(), view};
        };
        // Each case fixes the record and extra sizes at compile time, so the copies in UpdateRun
        // have constant lengths. Samplers, buffers and input attachments fall to the default and
        // are written one element at a time.
        switch (type) {
            case DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER:
                return UpdateRun<DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, TSHARP_BYTES, TEXTURE_EXTRA_BYTES>(
                    set, layout, variableCount, binding, items, stride, element, count, texture);
            case DESCRIPTOR_INDEX_SAMPLED_IMAGE:
                return UpdateRun<DESCRIPTOR_INDEX_SAMPLED_IMAGE, TSHARP_BYTES, TEXTURE_EXTRA_BYTES>(
                    set, layout, variableCount, binding, items, stride, element, count, texture);
            case DESCRIPTOR_INDEX_STORAGE_IMAGE:
                return UpdateRun<DESCRIPTOR_INDEX_STORAGE_IMAGE, GPU_USHARP_BYTES, IMAGE_EXTRA_BYTES>(
                    set, layout, variableCount, binding, items, stride, element, count,
                    [nullImage](const uint8_t* item) {
                        const ImageView* view = ReadItem<DescriptorImageInfo>(item).imageView;
                        if (view == nullptr) {
                            return RunSources{&nullImage->descriptor, &nullImage->extra, nullptr, nullptr};
                        }
                        return RunSources{view->GetImageDescAddress(), view->GetImageDescExtraAddress(), nullptr,
                                          view};
                    });
            // The texel-buffer readers return no image view, so no image is recorded for element
            // 0, just as in UpdateBufferViewTexture.
            case DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER:
                return UpdateRun<DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER, TSHARP_BYTES, TEXTURE_EXTRA_BYTES>(
                    set, layout, variableCount, binding, items, stride, element, count,
                    [nullTexture](const uint8_t* item) {
                        BufferView* view = ReadItem<BufferView*>(item);
                        if (view == nullptr) {
                            return RunSources{nullTexture->descriptor, nullTexture->extra, nullptr, nullptr};
                        }
                        return RunSources{view->GetBufferView().GetTextureDescAddress()->descriptor,
                                          view->GetBufferView().GetTextureDescExtraAddress(), nullptr, nullptr};
                    });
            case DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER:
                return UpdateRun<DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER, GPU_USHARP_BYTES, IMAGE_EXTRA_BYTES>(
                    set, layout, variableCount, binding, items, stride, element, count,
                    [nullImage](const uint8_t* item) {
                        BufferView* view = ReadItem<BufferView*>(item);
                        if (view == nullptr) {
                            return RunSources{&nullImage->descriptor, &nullImage->extra, nullptr, nullptr};
                        }
                        return RunSources{view->GetBufferView().GetImageDescAddress(),
                                          view->GetBufferView().GetImageDescExtraAddress(), nullptr, nullptr};
                    });
            default:
                return false;
        }
    }

    // Writes the image record and, where the layout keeps them, the extra record of one element.
    // The plain offset is used without TextureSlot, because a set takes the expanded form only
    // when its layout's class is texture.
    static void UpdateStorageImage(DescriptorSetCommon& set, const DescriptorSetLayout& layout,
                                   uint32_t variableCount, uint32_t binding, const uint8_t* item, uint32_t element)
    {
        const DescriptorImageInfo info = ReadItem<DescriptorImageInfo>(item);
        const ImageView* view = info.imageView;
        const NullDescriptorImage* nullImage = NullDescriptorImage::Get();
        const void* source = view == nullptr ? static_cast<const void*>(&nullImage->descriptor)
                                             : static_cast<const void*>(view->GetImageDescAddress());
        const void* extra = view == nullptr ? static_cast<const void*>(&nullImage->extra)
                                            : static_cast<const void*>(view->GetImageDescExtraAddress());
        set.CopyRecord(Slot(layout, DESCRIPTOR_INDEX_STORAGE_IMAGE, binding, element), source, GPU_USHARP_BYTES);
        if (layout.GetExtraSize(DESCRIPTOR_INDEX_STORAGE_IMAGE, variableCount) != 0) {
            set.CopyRecord(ExtraSlot(layout, DESCRIPTOR_INDEX_STORAGE_IMAGE, binding, variableCount, element), extra,
                           IMAGE_EXTRA_BYTES);
        }
        set.RecordBindingImage(binding, element, view);
    }

    // A texel buffer view brings its own texture record, so there are neither planes nor a sampler
    // half to handle. For a null view the record and the extra record both come from the null
    // texture, which keeps the pair consistent.
    static void UpdateBufferViewTexture(DescriptorSetCommon& set, const DescriptorSetLayout& layout,
                                        uint32_t variableCount, uint32_t binding, const uint8_t* item,
                                        uint32_t element)
    {
        BufferView* view = ReadItem<BufferView*>(item);
        const DescriptorInfo* nullTexture = NullDescriptorTexture::Get();
        const void* source = view == nullptr ? static_cast<const void*>(nullTexture->descriptor)
                                             : view->GetBufferView().GetTextureDescAddress()->descriptor;
        const void* extra = view == nullptr ? static_cast<const void*>(nullTexture->extra)
                                            : view->GetBufferView().GetTextureDescExtraAddress();
        set.CopyRecord(set.TextureSlot(Slot(layout, DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER, binding, element)), source,
                       set.TextureRecordBytes());
        if (layout.GetExtraSize(DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER, variableCount) != 0) {
            set.CopyRecord(set.TextureSlot(ExtraSlot(layout, DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER, binding,
                                                     variableCount, element)),
                           extra, TEXTURE_EXTRA_BYTES);
        }
    }

    // The same steps as UpdateStorageImage with the records taken from the buffer view. No image
    // is recorded for the binding, as there is none.
    static void UpdateStorageTexelBuffer(DescriptorSetCommon& set, const DescriptorSetLayout& layout,
                                         uint32_t variableCount, uint32_t binding, const uint8_t* item,
                                         uint32_t element)
    {
        BufferView* view = ReadItem<BufferView*>(item);
        const NullDescriptorImage* nullImage = NullDescriptorImage::Get();
        const void* source = view == nullptr ? static_cast<const void*>(&nullImage->descriptor)
                                             : static_cast<const void*>(view->GetBufferView().GetImageDescAddress());
        const void* extra = view == nullptr
                                ? static_cast<const void*>(&nullImage->extra)
                                : static_cast<const void*>(view->GetBufferView().GetImageDescExtraAddress());
        set.CopyRecord(Slot(layout, DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER, binding, element), source,
                       GPU_USHARP_BYTES);
        if (layout.GetExtraSize(DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER, variableCount) != 0) {
            set.CopyRecord(ExtraSlot(layout, DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER, binding, variableCount, element),
                           extra, IMAGE_EXTRA_BYTES);
        }
    }

    // A zero range or no buffer: address 0, size 0.  The size travels as
    // 32 bits, as the descriptors hold it.
    static void BufferRange(const DescriptorBufferInfo& info, uint64_t& address, uint32_t& size)
    {
        // Both results start at zero, so the early return below describes an empty buffer.
        address = 0;
        size = 0;
        if (info.range == 0 || info.buffer == nullptr) {
            return;
        }
        address = info.buffer->GetAddress() + info.offset;
        // A whole range is cut at the buffer's end: offset 256 in a buffer of 1024 bytes gives
        // 768. With an offset at or past the end the size stays 0, since the subtraction would
        // wrap, while the address is set all the same.
        if (info.range != WHOLE_RANGE) {
            size = static_cast<uint32_t>(info.range);
        } else if (info.offset < info.buffer->GetSize()) {
            size = static_cast<uint32_t>(info.buffer->GetSize() - info.offset);
        }
    }

    // A write's type is its binding's: only the dynamic types have a
    // dynamic-offset slot to look up.
    template <DescriptorTypeIndex N>
    static uint32_t DynamicIndex(const DescriptorSetLayout& layout, uint32_t binding, uint32_t element,
                                 uint32_t variableCount)
    {
        // Decided at compile time: the plain buffer types pass NO_DYNAMIC_INDEX and make no lookup
        // in the layout.
        if constexpr (N == DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC || N == DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC) {
            return layout.GetDynamicOffsetIndex(binding, element, variableCount);
        } else {
            return NO_DYNAMIC_INDEX;
        }
    }

    // Builds the uniform descriptor straight in set memory instead of copying a prepared record.
    // It must therefore test the room and mark the bytes itself, which CopyRecord does for the
    // writers that use it.
    template <DescriptorTypeIndex N>
    static void UpdateUniformBuffer(DescriptorSetCommon& set, const DescriptorSetLayout& layout,
                                    uint32_t variableCount, uint32_t binding, const uint8_t* item, uint32_t element)
    {
        uint64_t address = 0;
        uint32_t size = 0;
        BufferRange(ReadItem<DescriptorBufferInfo>(item), address, size);
        const uint32_t slot = Slot(layout, N, binding, element);
        if (set.Limit(slot) < GPU_CSHARP_BYTES) {
            return;
        }
        if (set.m_apiMode == ApiMode::VULKAN) {
            BufferInternal::BuildUniformDescriptor(set.m_address + slot, address, size,
                                                   DynamicIndex<N>(layout, binding, element, variableCount));
        } else {
            // GLES sets have no dynamic offsets.
            BufferInternal::BuildUniformDescriptor(set.m_address + slot, address, size);
        }
        set.MarkWritten(slot, GPU_CSHARP_BYTES);
    }

    // Works like UpdateUniformBuffer, but a Vulkan set may also keep the buffer's size in an extra
    // record. That is the same 32-bit size the descriptor gets from BufferRange, so for a null
    // buffer both are given 0.
    template <DescriptorTypeIndex N>
    static void UpdateStorageBuffer(DescriptorSetCommon& set, const DescriptorSetLayout& layout,
                                    uint32_t variableCount, uint32_t binding, const uint8_t* item, uint32_t element)
    {
        uint64_t address = 0;
        uint32_t size = 0;
        BufferRange(ReadItem<DescriptorBufferInfo>(item), address, size);
        const uint32_t slot = Slot(layout, N, binding, element);
        if (set.Limit(slot) < GPU_USHARP_BYTES) {
            return;
        }
        if (set.m_apiMode != ApiMode::VULKAN) {
            // GLES sets have no dynamic offsets and no size records.
            BufferInternal::BuildStorageBuffer(set.m_address + slot, address, size);
            set.MarkWritten(slot, GPU_USHARP_BYTES);
            return;
        }
        BufferInternal::BuildStorageBuffer(set.m_address + slot, address, size,
                                           DynamicIndex<N>(layout, binding, element, variableCount));
        set.MarkWritten(slot, GPU_USHARP_BYTES);
        if (layout.GetExtraSize(N, variableCount) != 0) {
            const uint32_t extra = ExtraSlot(layout, N, binding, variableCount, element);
            // The main record is already stored and marked at this point; an extra record without
            // room is left out on its own.
            if (set.Limit(extra) >= STORAGE_SIZE_BYTES) {
                BufferInternal::SetStorgeBufferSize(set.m_address + extra, size);
                set.MarkWritten(extra, STORAGE_SIZE_BYTES);
            }
        }
    }

    // The GLES flavour's own writers: one record, the one the data names, at
    // element x record size.  The data must name a sampler or view; one
    // that does not stores nothing.
    static void GlesSampler(DescriptorSetCommon& set, const DescriptorUpdateTemplateEntry& entry, const void* data)
    {
        const Sampler* sampler = ReadItem<const Sampler*>(static_cast<const uint8_t*>(data));
        if (sampler == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "GLES descriptor update without a sampler.");
            return;
        }
        // The place depends on the element and the record size alone, and the entry's binding is
        // not used: element 3 starts at 3 * SSHARP_BYTES.
        set.CopyGlesRecord(entry.firstElement, SSHARP_BYTES, sampler->GetAddress());
    }

    static void GlesTexture(DescriptorSetCommon& set, const DescriptorUpdateTemplateEntry& entry, const void* data)
    {
        const DescriptorImageInfo info = ReadItem<DescriptorImageInfo>(static_cast<const uint8_t*>(data));
        const DescriptorSetLayout& layout = *set.m_layout;
        if (info.imageView == nullptr || entry.binding >= layout.GetBindingEntryCount()) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "GLES descriptor update without an image view.");
            return;
        }
        const uint32_t plane = layout.GetPlaneIndex(entry.binding);
        const DescriptorInfo* source =
            plane == NO_INDEX ? info.imageView->GetAddressByAspect() : info.imageView->GetAddressByPlaneIndex(plane);
        const uint32_t bytes = set.TextureRecordBytes();
        // The patch edits the record in set memory, so it may only follow a copy that was
        // accepted. The offset handed on is the one CopyGlesRecord used: element times record
        // size.
        if (set.CopyGlesRecord(entry.firstElement, bytes, source->descriptor)) {
            set.PatchGlesTexture(layout, entry.firstElement * bytes, false);
        }
    }

    static void GlesTexelBuffer(DescriptorSetCommon& set, const DescriptorUpdateTemplateEntry& entry,
                                const void* data)
    {
        BufferView* view = ReadItem<BufferView*>(static_cast<const uint8_t*>(data));
        if (view == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "GLES descriptor update without a buffer view.");
            return;
        }
        set.CopyGlesRecord(entry.firstElement, set.TextureRecordBytes(),
                           view->GetBufferView().GetTextureDescAddress()->descriptor);
    }

    // Indices 0-10; the inline uniform block (11) has its own byte loop.
    static constexpr Fn TABLE[DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK] = {
        UpdateSampler,
        UpdateTexture<DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER>,
        UpdateTexture<DESCRIPTOR_INDEX_SAMPLED_IMAGE>,
        UpdateStorageImage,
        UpdateBufferViewTexture,
        UpdateStorageTexelBuffer,
        UpdateUniformBuffer<DESCRIPTOR_INDEX_UNIFORM_BUFFER>,
        UpdateStorageBuffer<DESCRIPTOR_INDEX_STORAGE_BUFFER>,
        UpdateUniformBuffer<DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC>,
        UpdateStorageBuffer<DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC>,
        UpdateTexture<DESCRIPTOR_INDEX_INPUT_ATTACHMENT>,
    };
};

// ---- memory -----------------------------------------------------------------------

void DescriptorSetCommon::SetSyncObserver(SyncObserver observer)
{
    // The release pairs with the acquire load in CleanSpans: what was set up for the observer
    // before this call is visible when the observer runs. Null turns the reports off.
    g_syncObserver.store(observer, std::memory_order_release);
}

namespace {

constexpr uint64_t LINE_BYTES = Base::BaseMemory::CACHE_LINE_BYTES;
// Offsets in set memory then count lines as the cache does.
static_assert(SET_MEMORY_ALIGNMENT % LINE_BYTES == 0, "set memory starts on a line");

// A span packs a byte range into one 64-bit word so that a single atomic operation reads or
// replaces both ends. The begin is in the upper half and the end in the lower: bytes 64 to 192 are
// 0x00000040000000C0.
uint64_t SpanBegin(uint64_t span)
{
    return span >> 32;
}

// The end is exclusive, the first byte after the range.
uint64_t SpanEnd(uint64_t span)
{
    return span & UINT32_MAX;
}

uint64_t FirstLine(uint64_t span)
{
    return SpanBegin(span) / LINE_BYTES;
}

uint64_t LastLine(uint64_t span)
{
    return (SpanEnd(span) - 1) / LINE_BYTES;
}

// Spans that share a line or lie on neighbouring lines are kept as one:
// cleaned apart, a shared line would be cleaned twice, and joining
// neighbours cleans no line that neither holds.
bool Touch(uint64_t a, uint64_t b)
{
    return FirstLine(a) <= LastLine(b) + 1 && FirstLine(b) <= LastLine(a) + 1;
}

// The smallest span that holds both, with whatever lies between them: 0 to 64 and 128 to 192 give
// 0 to 192.
uint64_t Hull(uint64_t a, uint64_t b)
{
    return std::min(SpanBegin(a), SpanBegin(b)) << 32 | std::max(SpanEnd(a), SpanEnd(b));
}

// The lines between two spans: what joining them cleans beyond their own
// lines.
uint64_t Gap(uint64_t a, uint64_t b)
{
    if (Touch(a, b)) {
        return 0;
    }
    return FirstLine(a) > LastLine(b) ? FirstLine(a) - LastLine(b) - 1 : FirstLine(b) - LastLine(a) - 1;
}

}  // namespace

// Notes a changed byte range for a later clean. It must be called after the bytes are stored: the
// release on the span is what shows them to the thread that takes it. A range that begins past the
// set's memory is dropped, which covers a set without memory as well.
void DescriptorSetCommon::MarkWritten(uint64_t offset, uint64_t size) const
{
    if (offset >= m_memSize || size == 0) {
        return;
    }
    // Compared by subtraction so that offset + size cannot overflow. In a set of 256 bytes, 100
    // bytes at offset 200 exceed the 56 that are left, so the span ends at 256.
    const uint64_t end = size > m_memSize - offset ? m_memSize : offset + size;
    // Most writes land in a span still dirty: the set's making marks it
    // whole, and a set is often written again before its bind.  A set
    // updated while it may be bound can have that span taken by a bind on
    // another thread meanwhile, whose clean must see these bytes: there the
    // span is handed on unchanged with a release, or marked again once
    // taken.
#pragma GCC unroll DIRTY_SPANS
    for (std::atomic<uint64_t>& dirty : m_dirty) {
        uint64_t span = dirty.load(std::memory_order_relaxed);
        if (SpanBegin(span) <= offset && end <= SpanEnd(span)) {
            // Where CleansAtUpdate is false, a write that the span already covers ends here
            // without an atomic exchange. Otherwise the span is exchanged for itself, which
            // changes no value but publishes the new bytes.
            if (!CleansAtUpdate() ||
                dirty.compare_exchange_strong(span, span, std::memory_order_release, std::memory_order_relaxed)) {
                return;
            }
            // Another thread changed the span after it was read, so it can no longer be relied on
            // to cover the write. JoinWritten looks at the spans afresh.
            break;
        }
    }
    JoinWritten(offset << 32 | end);
}

// Every byte marked stays in some span until a SyncDeviceMemory takes it,
// and a clean takes the spans in index order; so a span's bytes only ever
// move to a span of a higher index (written there before the lower one is
// given up), and a clean that starts after a mark takes that mark's bytes
// wherever they moved meanwhile.  A mark that loses a race with a clean or
// another mark looks again.
void DescriptorSetCommon::JoinWritten(uint64_t written) const
{
    // Each pass decides from a fresh snapshot and publishes with an exchange against that
    // snapshot. When the exchange fails, another thread has changed a span, and the decision is
    // made again from the start.
    for (;;) {
        uint64_t seen[DIRTY_SPANS];
        uint32_t touching = 0;
        uint32_t free = DIRTY_SPANS;
#pragma GCC unroll DIRTY_SPANS
        for (uint32_t i = 0; i < DIRTY_SPANS; ++i) {
            // Acquire: bytes of a span moved on are released with it again.
            seen[i] = m_dirty[i].load(std::memory_order_acquire);
            // The lowest empty span is remembered in case no span touches the write.
            if (seen[i] == CLEAN_SPAN) {
                free = std::min(free, i);
            } else if (Touch(seen[i], written)) {
                touching |= 1u << i;
            }
        }
        // Release: a thread that takes a span to clean it sees the bytes.
        if (touching != 0) {
            // The write and every span it touches become the highest of
            // those spans; the others are given up unless they changed.
            const uint32_t into = 31u - static_cast<uint32_t>(__builtin_clz(touching));
            // With touching at binary 101, __builtin_clz gives 29 and into is 2, so spans 0 and 2
            // merge with the write in span 2. __builtin_clz needs a non-zero argument, which the
            // test above ensures.
            uint64_t joined = written;
            for (uint32_t i = 0; i <= into; ++i) {
                if ((touching >> i & 1u) != 0) {
                    joined = Hull(joined, seen[i]);
                }
            }
            // Also when the span already covers the write: the exchange
            // hands the bytes on to the clean that takes it.
            if (!m_dirty[into].compare_exchange_strong(seen[into], joined, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
                // No lower span has been given up yet, so starting over loses no bytes.
                continue;
            }
            // Emptied only after the higher span holds their bytes; the other order would leave a
            // moment in which no span covers them. Where the exchange fails, the span has changed
            // and is left alone, and at worst some lines are cleaned twice.
            for (uint32_t i = 0; i < into; ++i) {
                if ((touching >> i & 1u) != 0) {
                    (void)m_dirty[i].compare_exchange_strong(seen[i], CLEAN_SPAN, std::memory_order_release,
                                                             std::memory_order_relaxed);
                }
            }
            return;
        }
        // A write away from the other spans gets one of its own, which keeps the lines between
        // them out of the clean.
        if (free < DIRTY_SPANS) {
            if (m_dirty[free].compare_exchange_strong(seen[free], written, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // Every span is taken and none touches the write: of the spans and
        // the write, the two nearest are joined, which cleans the fewest
        // lines that nothing wrote.
        uint32_t low = 0;
        uint32_t high = DIRTY_SPANS;  // the write
        uint64_t nearest = UINT64_MAX;
        for (uint32_t i = 0; i < DIRTY_SPANS; ++i) {
            if (Gap(seen[i], written) < nearest) {
                nearest = Gap(seen[i], written);
                low = i;
                high = DIRTY_SPANS;
            }
            for (uint32_t j = i + 1; j < DIRTY_SPANS; ++j) {
                if (Gap(seen[i], seen[j]) < nearest) {
                    nearest = Gap(seen[i], seen[j]);
                    low = i;
                    high = j;
                }
            }
        }
        // high still stands for the write, so no pair of spans is nearer and the write widens span
        // low.
        if (high == DIRTY_SPANS) {
            if (m_dirty[low].compare_exchange_strong(seen[low], Hull(seen[low], written), std::memory_order_release,
                                                     std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // The lower span joins the higher one, then holds the write.
        if (m_dirty[high].compare_exchange_strong(seen[high], Hull(seen[low], seen[high]),
                                                  std::memory_order_release, std::memory_order_relaxed) &&
            m_dirty[low].compare_exchange_strong(seen[low], written, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
            // Reached only when both exchanges went through. If the first succeeds and the second
            // fails, the higher span has already grown, which may clean extra lines but loses no
            // bytes, and another pass places the write.
            return;
        }
    }
}

// Only the bytes written since the last flush are cleaned: a set of many
// descriptors changed one at a time would otherwise be cleaned whole for
// every one of them.  Binds of one set on several threads may get here at
// once: each cleans what it took, and one that finds the spans taken by a
// clean still running waits for it, as its caller may hand the set to the
// GPU as soon as it returns.
void DescriptorSetCommon::SyncDeviceMemory() const
{
    // Without memory of its own, what spans there are belong to the kept
    // block of the slot's last set, which cleans them when it is taken
    // again or given back.
    if (m_memory == nullptr) {
        // Sets in command memory return here as well, since their Inits leave m_memory null.
        return;
    }
    bool dirty = false;
#pragma GCC unroll DIRTY_SPANS
    for (const std::atomic<uint64_t>& span : m_dirty) {
        // Acquire: a clean that took a span counted itself first.
        dirty = dirty || span.load(std::memory_order_acquire) != CLEAN_SPAN;
    }
    // Empty spans alone do not show that the memory is up to date: another thread may have taken
    // them and still be cleaning, which a non-zero m_cleaning reveals.
    if (!dirty && m_cleaning.load(std::memory_order_acquire) == 0) {
        return;
    }
    // Counted before a span is taken. A thread that finds a span empty because of this call then
    // also finds the count raised, and waits.
    m_cleaning.fetch_add(1, std::memory_order_acq_rel);
    uint64_t taken[DIRTY_SPANS];
    if (TakeSpans(taken)) {
        CleanSpans(*m_memory, taken);
    }
    // fetch_sub returns the value before the subtraction, so 1 means that no other clean was
    // running at that moment.
    if (m_cleaning.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        return;
    }
    g_waitsForOtherCleans.fetch_add(1, std::memory_order_relaxed);
    // The wait is for the count to reach zero rather than for one particular clean, because
    // nothing records which thread took which span.
    while (m_cleaning.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
}

uint64_t DescriptorSetCommon::WaitsForOtherCleans()
{
    return g_waitsForOtherCleans.load(std::memory_order_relaxed);
}

// Moves the spans into taken, leaves them empty and tells whether there was something to clean. It
// runs from index 0 upwards because JoinWritten moves bytes on to higher indices; in the other
// direction, bytes moved during the walk could be missed.
bool DescriptorSetCommon::TakeSpans(uint64_t (&taken)[DIRTY_SPANS]) const
{
    bool dirty = false;
#pragma GCC unroll DIRTY_SPANS
    for (uint32_t i = 0; i < DIRTY_SPANS; ++i) {
        // Acquire, also when the span is seen clean: a mark that moved its
        // bytes on to a higher span wrote them there first.
        taken[i] = m_dirty[i].load(std::memory_order_acquire);
        if (taken[i] != CLEAN_SPAN) {
            // Release too: a sync that finds the span taken sees that this
            // one counts itself among the running cleans.
            taken[i] = m_dirty[i].exchange(CLEAN_SPAN, std::memory_order_acq_rel);
            // Set even if another thread emptied the span between the load and the exchange. taken
            // holds the exchanged value, which is the newest one, and CleanSpans passes over an
            // empty range.
            dirty = true;
        }
    }
    return dirty;
}

// The memory is a parameter because the spans may belong to the kept block instead of m_memory, as
// they do in ReleaseKeptMemory.
void DescriptorSetCommon::CleanSpans(DeviceMemory& memory, const uint64_t (&spans)[DIRTY_SPANS]) const
{
    SyncObserver observer = g_syncObserver.load(std::memory_order_acquire);
    for (const uint64_t span : spans) {
        const uint64_t offset = SpanBegin(span);
        const uint64_t end = SpanEnd(span);
        // Spans that held nothing arrive here as empty ranges. A span of 64 to 192 cleans 128
        // bytes from offset 64.
        if (end <= offset) {
            continue;
        }
        memory.DeviceMemRangeSyncToGpu(offset, end - offset);
        if (observer != nullptr) {
            observer(this, offset, end - offset);
        }
    }
}

// A record that does not fit is not stored (nor is one without a source).
void DescriptorSetCommon::CopyRecord(uint32_t offset, const void* source, uint32_t size) const
{
    CopyRecordWithin(offset, Limit(offset), source, size);
}

// Bounds the copy twice: by the caller's limit, such as one plane slot or the rest of an inline
// block, and by the room up to the end of the set.
void DescriptorSetCommon::CopyRecordWithin(uint32_t offset, uint32_t limit, const void* source, uint32_t size) const
{
    const uint32_t room = Limit(offset);
    if (source == nullptr || room == 0) {
        return;
    }
    // memcpy_s fails when size exceeds the bound, so a record is not cut to fit, and bytes are
    // marked only after a copy that succeeded.
    if (memcpy_s(m_address + offset, Min(limit, room), source, size) == SECUREC_EOK) {
        MarkWritten(offset, size);
    }
}

// Common start of the two Inits that take a variable count; these sets are Vulkan ones in the
// plain form. A returned size of 0 means that no memory is needed, and both callers then succeed
// without any.
uint32_t DescriptorSetCommon::InitCommon(const DescriptorSetLayout& layout, uint32_t variableCount)
{
    m_layout = &layout;
    m_variableCount = variableCount;
    m_apiMode = ApiMode::VULKAN;
    m_expandedForm = false;
    m_memSize = layout.GetMemorySize(m_variableCount, false);
    ResetState();
    return static_cast<uint32_t>(m_memSize);
}

// Common start of the Inits that take an expanded flag. The flag is only a request: it counts for
// a layout of the texture class that is not bindless. The form is settled before the size, because
// the size depends on it.
void DescriptorSetCommon::BindDescriptorSetLayout(const DescriptorSetLayout& layout, bool expanded)
{
    m_layout = &layout;
    m_apiMode = layout.GetApiMode();
    m_expandedForm =
        expanded && !layout.IsBindlessMode() && layout.GetDescriptorType() == DESCRIPTOR_TYPE_TEXTURE;
    m_variableCount = 0;
    m_memSize = layout.GetMemorySize(m_variableCount, m_expandedForm);
}

// The size differs between the two forms, so UpdateRun compares it with the record size it was
// instantiated for before it copies a run.
uint32_t DescriptorSetCommon::TextureRecordBytes() const
{
    return DescriptorSetLayoutBase::GetDescriptorSize(DESCRIPTOR_TYPE_TEXTURE, m_expandedForm);
}

// Returns the set to a state without memory, counts or recorded images. It drops the pointer to
// m_memory without freeing it, so a set that owns memory must have freed or kept it before.
void DescriptorSetCommon::ResetState()
{
    m_memory = nullptr;
    m_address = nullptr;
    // A kept block's dirty spans stay until the block is taken again or
    // given back.
    if (m_keptMemory == nullptr) {
#pragma GCC unroll DIRTY_SPANS
        for (std::atomic<uint64_t>& span : m_dirty) {
            span.store(CLEAN_SPAN, std::memory_order_relaxed);
        }
    }
    // With zero counts a set that needs no memory passes CapacityFits and takes nothing from the
    // pool's counters.
    for (uint32_t& count : m_capacity) {
        count = 0;
    }
    m_inlineBlockCount = 0;
    // A reused pool slot must not report the images of its last set.
    for (uint32_t i = 0; i < BINDING_IMAGE_RECORDS; ++i) {
        m_bindingImageAddress[i] = 0;
        m_bindingImage[i] = nullptr;
    }
}

// Sets up a set with device memory, reusing the block its slot kept if that block is large enough
// and came from the same allocator. If a new block cannot be had, the layout pointer is cleared
// and the error is returned.
ErrorCode DescriptorSetCommon::Init(const DescriptorSetLayout& layout, const DevMemAllocator& allocator,
                                    const HostMemAllocator*, uint32_t variableCount)
{
    if (InitCommon(layout, variableCount) == 0) {
        return EC_SUCCESS;
    }
    // A kept block of 512 bytes serves a set of 256 but not one of 1024. m_blockSize holds the
    // size the block was allocated with, because m_memSize changes with each set placed in it.
    if (m_keptMemory != nullptr && (m_blockSize < m_memSize || m_devMemAllocator != &allocator)) {
        ReleaseKeptMemory();
    }
    if (m_keptMemory != nullptr) {
        // The block of the slot's last set, with the spans that set left
        // dirty: they are cleaned with this set's first clean.
        m_memory = m_keptMemory;
        // The block has one owner at a time: m_memory while a set uses it, m_keptMemory while the
        // slot is idle. Leaving both set would have it freed twice.
        m_keptMemory = nullptr;
    } else {
        const ErrorCode result = AllocDeviceMemory(allocator);
        if (result != EC_SUCCESS) {
            return result;
        }
        // Recorded only for a new block. A reused one keeps its original size, even when the
        // present set is smaller.
        m_blockSize = m_memSize;
    }
    m_address = reinterpret_cast<uint8_t*>(m_memory->GetCpuAddr());
    // This also zeroes the block, which matters for a reused one that still holds the records of
    // the last set.
    const ErrorCode result = AllocAndSetDescSetLayout();
    // The pool compares these counts with its counters, subtracts them and adds the same numbers
    // back when the set is freed.
    layout.GetDescriptorCountInfo(m_capacity, m_inlineBlockCount, m_variableCount);
    return result;
}

// Sets up a set in a command buffer's memory. With m_devMemAllocator null, FreeMemHandle and
// KeepMemHandle return at once, as the block is not the set's to free.
ErrorCode DescriptorSetCommon::Init(const DescriptorSetLayout& layout, CommandMemAllocator& allocator,
                                    const HostMemAllocator*, uint32_t variableCount)
{
    m_devMemAllocator = nullptr;
    if (InitCommon(layout, variableCount) == 0) {
        return EC_SUCCESS;
    }
    uint8_t* address = nullptr;
    const ErrorCode allocated = AllocCommandMemory(allocator, address);
    if (allocated != EC_SUCCESS) {
        return allocated;
    }
    m_address = address;
    const ErrorCode result = AllocAndSetDescSetLayout();
    layout.GetDescriptorCountInfo(m_capacity, m_inlineBlockCount, m_variableCount);
    return result;
}

// The set's memory from a device allocator, with a CPU mapping; the set
// keeps it and its allocator.
ErrorCode DescriptorSetCommon::AllocDeviceMemory(const DevMemAllocator& allocator)
{
    DevMemAllocInfo info = SysCacheInfo();
    DeviceMemory* memory = nullptr;
    if (allocator.Alloc(DEV_MEM_TYPE_INTERNAL, m_memSize, SET_MEMORY_ALIGNMENT, memory, &info) != EC_SUCCESS ||
        memory == nullptr) {
        // Without a layout, the update and copy methods return before they touch memory.
        m_layout = nullptr;
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Get descriptorSet memory handle fail.");
    }
    // Descriptors are written by the CPU, so a block without a mapping is of no use and goes
    // straight back to its allocator.
    if (memory->GetCpuAddr() == 0) {
        allocator.Free(*memory);
        m_layout = nullptr;
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Get descriptorSet cpu address fail.");
    }
    m_devMemAllocator = &allocator;
    m_memory = memory;
    return EC_SUCCESS;
}

// The set's memory from a command buffer's memory, which frees it with
// the buffer.
ErrorCode DescriptorSetCommon::AllocCommandMemory(CommandMemAllocator& allocator, uint8_t*& address)
{
    DevMemAllocInfo info = SysCacheInfo();
    const uint64_t block = allocator.AllocSameVa(m_memSize, SET_MEMORY_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (block == 0) {
        m_layout = nullptr;
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Allocate descriptor set layout memory fail.");
    }
    address = reinterpret_cast<uint8_t*>(block);
    return EC_SUCCESS;
}

// Fills the set's memory for its first use. The zeroing has to come first, since the steps after
// it store null textures, samplers and the descriptors that point into the set over the cleared
// bytes. m_address, m_memSize and the layout must be in place before the call.
ErrorCode DescriptorSetCommon::AllocAndSetDescSetLayout()
{
    (void)memset_s(m_address, m_memSize, 0, m_memSize);
    // A GLES set is written whole by its owner before use: only its fixed
    // samplers are placed here.
    const bool gles = m_apiMode == ApiMode::GLES;
    if (!gles) {
        ResourcesConstraint::InitTextureDescriptor(m_address, m_variableCount, *m_layout);
    }
    SetPureSamplers();
    if (!gles) {
        SetInlineUniformBlockDescriptor();
        SetExtraDescriptor();
        SetImmutableSampler();
    }
    // One mark for the whole set. It is needed although CopyRecord marks what it stores: the
    // zeroing, the null textures and the descriptors built in place mark nothing themselves.
    MarkWritten(0, m_memSize);
    FinishUpdate();
    return EC_SUCCESS;
}

// Common end of the two Inits that take an expanded flag and find memory. GLES sets keep the zero
// counts from ResetState; for Vulkan sets the descriptors are counted as in the pool's Init.
ErrorCode DescriptorSetCommon::FinishExpandedInit(uint8_t* memory)
{
    m_address = memory;
    const ErrorCode result = AllocAndSetDescSetLayout();
    if (m_apiMode != ApiMode::GLES) {
        m_layout->GetDescriptorCountInfo(m_capacity, m_inlineBlockCount, m_variableCount);
    }
    return result;
}

ErrorCode DescriptorSetCommon::Init(const DescriptorSetLayout& layout, const DevMemAllocator& allocator, bool expanded)
{
    ResetState();
    BindDescriptorSetLayout(layout, expanded);
    // A layout without memory succeeds here. The set stays without an address, and updates on it
    // return early.
    if (m_memSize == 0) {
        return EC_SUCCESS;
    }
    const ErrorCode result = AllocDeviceMemory(allocator);
    if (result != EC_SUCCESS) {
        return result;
    }
    return FinishExpandedInit(reinterpret_cast<uint8_t*>(m_memory->GetCpuAddr()));
}

ErrorCode DescriptorSetCommon::Init(const DescriptorSetLayout& layout, CommandMemAllocator& allocator, bool expanded)
{
    ResetState();
    m_devMemAllocator = nullptr;
    BindDescriptorSetLayout(layout, expanded);
    if (m_memSize == 0) {
        return EC_SUCCESS;
    }
    uint8_t* address = nullptr;
    const ErrorCode allocated = AllocCommandMemory(allocator, address);
    if (allocated != EC_SUCCESS) {
        return allocated;
    }
    return FinishExpandedInit(address);
}

// Checks whether this allocator serves the layout's class and then hands over to the command
// memory Init. A vertex or fragment set of another class still succeeds if it needs no memory;
// with a size above 0 it fails with EC_OUT_OF_DEVICE_MEMORY.
ErrorCode DescriptorSetCommon::Init(const DescriptorSetLayout& layout, DescriptorSetMemAllocator& allocator,
                                    bool expanded)
{
    // The vertex and fragment stages' sets hold samplers, textures, images
    // or uniform buffers; any other class has no memory from this
    // allocator.
    const uint32_t kind = layout.GetShaderKind();
    const DescriptorType type = layout.GetDescriptorType();
    const bool placed = type == DESCRIPTOR_TYPE_SAMPLER || type == DESCRIPTOR_TYPE_TEXTURE ||
                        type == DESCRIPTOR_TYPE_IMAGE || type == DESCRIPTOR_TYPE_UNIFORM;
    CommandMemAllocator* commands = allocator.GetCommandMemAllocator();
    // Layouts of other shader kinds skip this test, whatever their class, and depend on the
    // command allocator alone.
    if ((kind == SET_KIND_VERTEX || kind == SET_KIND_FRAGMENT) && !placed) {
        ResetState();
        BindDescriptorSetLayout(layout, expanded);
        if (m_memSize == 0) {
            return EC_SUCCESS;
        }
        m_layout = nullptr;
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // Tested here because the Init below takes the allocator by reference and so has no way to
    // refuse a null.
    if (commands == nullptr) {
        ResetState();
        m_layout = nullptr;
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Allocate descriptor set layout memory fail.");
    }
    return Init(layout, *commands, expanded);
}

// Copies the samplers that the layout carries in its packed record. Entry 2 starts at 8 + 16 * 2 =
// 40, so its slot number is read at byte 44 and its sampler words at byte 48. The slot number
// times SSHARP_BYTES is the place in the set.
void DescriptorSetCommon::SetPureSamplers()
{
    const uint8_t* record = reinterpret_cast<const uint8_t*>(m_layout->GetPureSamplerInfo());
    if (record == nullptr) {
        return;
    }
    const uint32_t count = ReadItem<uint32_t>(record);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = record + PURE_SAMPLER_HEADER + PURE_SAMPLER_ENTRY * uint64_t{i};
        const uint32_t location = ReadItem<uint32_t>(entry + 4);
        const uint64_t offset = uint64_t{location} * SSHARP_BYTES;
        // Compared in 64 bits before the cast, so a large slot number cannot wrap round to an
        // offset inside the set.
        if (offset < m_memSize) {
            CopyRecord(static_cast<uint32_t>(offset), entry + 8, PURE_SAMPLER_WORDS);
        }
    }
}

// Builds a uniform descriptor for each inline uniform block that points at the block's bytes
// inside this same set, so the block can be read like an ordinary uniform buffer. The bytes are
// zero at this point; updates and copies fill them in later without touching the descriptor.
void DescriptorSetCommon::SetInlineUniformBlockDescriptor()
{
    const DescriptorSetLayout& layout = *m_layout;
    if (layout.GetInlineUniformBlockCount() == 0) {
        return;
    }
    for (uint32_t b = 0; b < layout.GetBindingEntryCount(); ++b) {
        if (layout.GetBindingType(b) != DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK) {
            continue;
        }
        // The count of an inline block is its size in bytes, and so it also serves as the size in
        // the descriptor below.
        const uint32_t count = layout.GetBindingCount(b, m_variableCount);
        const uint32_t data = layout.GetBindingInlineUniformBlockoffset(b, m_variableCount);
        const uint32_t slot = layout.GetBindingBaseMemoryOffset(DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, b, 0, false);
        if (count == 0 || data == NO_INDEX || Limit(slot) < GPU_CSHARP_BYTES) {
            continue;
        }
        BufferInternal::BuildUniformDescriptor(m_address + slot, GetAddress() + data, count);
    }
}

// Builds the uniform descriptors that lead to the extra records, one for each type that has them.
// If the layout offers a fixed plan, its places are used; otherwise they depend on this set's
// variable count and are worked out type by type.
void DescriptorSetCommon::SetExtraDescriptor()
{
    const DescriptorSetLayout& layout = *m_layout;
    uint32_t planned = 0;
    if (const DescriptorSetLayout::ExtraDescriptorPlan* plan = layout.GetFixedExtraPlan(planned)) {
        for (uint32_t i = 0; i < planned; ++i) {
            SetOneExtraDescriptor(plan[i].index, plan[i].offset, plan[i].size);
        }
        return;
    }
    // The extra offsets of the types are relative to this head, which is looked up for the set's
    // variable count. Offsets from a plan are used as they stand, without the head.
    const uint32_t head = layout.GetExtraMemoryHeadOffset(m_variableCount);
    for (DescriptorTypeIndex type = 0; type <= DESCRIPTOR_INDEX_ACCELERATION_STRUCTURE; ++type) {
        const uint32_t index = layout.GetExtraDescriptorIndex(type, m_variableCount);
        if (index != NO_INDEX) {
            SetOneExtraDescriptor(index, head + layout.GetExtraOffset(type), layout.GetExtraSize(type, m_variableCount));
        }
    }
}

// index counts descriptors from the start of the set, so index 3 lies at 3 * GPU_CSHARP_BYTES.
// offset is where the type's extra records begin in this set, and size is the number of bytes they
// take.
void DescriptorSetCommon::SetOneExtraDescriptor(uint32_t index, uint32_t offset, uint32_t size)
{
    const uint64_t slot = uint64_t{index} * GPU_CSHARP_BYTES;
    // The test against m_memSize comes first because the cast for Limit would cut a slot that
    // needs more than 32 bits.
    if (slot >= m_memSize || Limit(static_cast<uint32_t>(slot)) < GPU_CSHARP_BYTES) {
        return;
    }
    BufferInternal::BuildUniformDescriptor(m_address + slot, GetAddress() + offset, size);
}

// Stores the samplers that the layout fixes. This happens once, when the set is made:
// UpdateSampler, UpdateTexture and UpdateRun leave such bindings alone, so a later write does not
// replace them.
void DescriptorSetCommon::SetImmutableSampler()
{
    const DescriptorSetLayout& layout = *m_layout;
    for (uint32_t b = 0; b < layout.GetBindingEntryCount(); ++b) {
        const Sampler* const* samplers = layout.GetBindingImmutableSampler(b);
        if (samplers == nullptr) {
            continue;
        }
        for (uint32_t e = 0; e < layout.GetBindingImmuSamplerCount(b); ++e) {
            if (samplers[e] == nullptr) {
                continue;
            }
            CopyRecord(layout.GetBindingBaseMemoryOffset(DESCRIPTOR_INDEX_SAMPLER, b, e, false),
                       samplers[e]->GetAddress(), SSHARP_BYTES);
        }
    }
}

// Gives back the set's own block and a kept one, then forgets them. A set without a device
// allocator, such as one in command memory, returns at once.
void DescriptorSetCommon::FreeMemHandle()
{
    if (m_devMemAllocator == nullptr) {
        return;
    }
    if (m_memory != nullptr) {
        // Lines left dirty must not be written back over the memory's next
        // user.
        SyncDeviceMemory();
        m_devMemAllocator->Free(*m_memory);
        m_memory = nullptr;
    }
    ReleaseKeptMemory();
    ForgetMemory();
}

// The set without memory: nothing is addressed or counted.
void DescriptorSetCommon::ForgetMemory()
{
    // The size goes to 0 along with the address, so a MarkWritten that comes after this is
    // dropped.
    m_address = nullptr;
    m_memSize = 0;
    m_variableCount = 0;
    for (uint32_t& count : m_capacity) {
        count = 0;
    }
    m_inlineBlockCount = 0;
}

// Moves the block from the set to its slot, where the next Init looks for it. The set's counts are
// zeroed on the way, so the pool must take its numbers back before the call. A set that had no
// memory leaves an earlier kept block where it is.
void DescriptorSetCommon::KeepMemHandle()
{
    if (m_devMemAllocator == nullptr) {
        return;
    }
    if (m_memory != nullptr) {
        ReleaseKeptMemory();
        // The dirty spans stay with the block.
        m_keptMemory = m_memory;
        m_memory = nullptr;
    }
    ForgetMemory();
}

// Cleans and frees the kept block. It takes the spans itself because SyncDeviceMemory returns
// early when m_memory is null, as it is while the slot is idle.
void DescriptorSetCommon::ReleaseKeptMemory()
{
    if (m_keptMemory == nullptr) {
        return;
    }
    // Lines left dirty must not be written back over the memory's next
    // user.
    uint64_t taken[DIRTY_SPANS];
    if (TakeSpans(taken)) {
        CleanSpans(*m_keptMemory, taken);
    }
    m_devMemAllocator->Free(*m_keptMemory);
    m_keptMemory = nullptr;
    m_blockSize = 0;
}

// Keeps a reference-counted layout alive while the pool's set uses it. Whether a reference was
// taken is remembered in m_holdsLayout, so that ReleaseLayout drops one only if this call took it.
void DescriptorSetCommon::HoldLayout()
{
    m_holdsLayout = m_layout != nullptr && m_layout->IsRefCounted();
    if (m_holdsLayout) {
        m_layout->RetainRefCount();
    }
}

void DescriptorSetCommon::ReleaseLayout()
{
    const DescriptorSetLayout* layout = m_layout;
    const bool held = m_holdsLayout;
    // Both members are cleared before the reference is dropped, because the layout may be
    // destroyed with its last reference.
    m_layout = nullptr;
    m_holdsLayout = false;
    if (held) {
        layout->ReleaseRefCount();
    }
}

// ---- capacity ---------------------------------------------------------------------

bool DescriptorSetCommon::CapacityFits(const uint32_t (&counts)[DESCRIPTOR_INDEX_COUNT],
                                       uint32_t inlineBlockBindings) const
{
    // The types are compared one by one: with 3 samplers left, a set that needs 4 is refused
    // however much of the other types remains.
    for (uint32_t i = 0; i < DESCRIPTOR_INDEX_COUNT; ++i) {
        if (counts[i] < m_capacity[i]) {
            return false;
        }
    }
    return inlineBlockBindings >= m_inlineBlockCount;
}

// Must follow a successful CapacityFits on the same counters. The subtraction is unsigned and has
// no test of its own, so 3 - 4 would become 4294967295.
void DescriptorSetCommon::CapacityReduce(uint32_t (&counts)[DESCRIPTOR_INDEX_COUNT],
                                         uint32_t& inlineBlockBindings) const
{
    for (uint32_t i = 0; i < DESCRIPTOR_INDEX_COUNT; ++i) {
        counts[i] -= m_capacity[i];
    }
    inlineBlockBindings -= m_inlineBlockCount;
}

// The exact reverse of CapacityReduce. It adds the counts stored in the set, so it has to run
// before KeepMemHandle or FreeMemHandle zeroes them.
void DescriptorSetCommon::CapacityRestore(uint32_t (&counts)[DESCRIPTOR_INDEX_COUNT],
                                          uint32_t& inlineBlockBindings) const
{
    for (uint32_t i = 0; i < DESCRIPTOR_INDEX_COUNT; ++i) {
        counts[i] += m_capacity[i];
    }
    inlineBlockBindings += m_inlineBlockCount;
}

// ---- writes and template updates ----------------------------------------------------

// Moves past bindings that the element has run beyond.  An update that runs
// past the layout's last binding stops there instead of reading past the
// binding table.
bool DescriptorSetCommon::RollOver(const DescriptorSetLayout& layout, uint32_t variableCount, uint32_t& binding,
                                   uint32_t& element) const
{
    // With counts of 4, 0 and 2, element 4 of binding 0 becomes element 0 of binding 1 and, as
    // that one is empty, element 0 of binding 2. The binding passed in must lie inside the table,
    // because its count is read before the first range check.
    while (layout.GetBindingCount(binding, variableCount) <= element) {
        element = 0;
        ++binding;
        if (binding >= layout.GetBindingEntryCount()) {
            return LogFail(false, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "Descriptor update runs past the last binding %u of the layout.",
                           layout.GetBindingEntryCount() - 1);
        }
    }
    return true;
}

// Keeps the colour address and the image behind element 0 for the first BINDING_IMAGE_RECORDS
// bindings. Other elements and higher bindings are not recorded.
void DescriptorSetCommon::RecordBindingImage(uint32_t binding, uint32_t element, const ImageView* view)
{
    if (element != 0 || view == nullptr || binding >= BINDING_IMAGE_RECORDS) {
        return;
    }
    m_bindingImageAddress[binding] = view->GetImageAddress(ASPECT_COLOR);
    if (m_bindingImageAddress[binding] != 0) {
        m_bindingImage[binding] = view->GetImage();
    }
}

// Common loop of writes and templates; the source tells where the items lie. Take bindings of 4
// and 2 elements, firstElement 3 and count 3: the first item goes to element 3 of the first
// binding, then RollOver moves to the next binding, where the other two items form a run of 2.
template <typename Source>
void DescriptorSetCommon::UpdateImplementation(const DescriptorUpdateTemplateEntry& entry, const Source& source)
{
    // Types after the inline uniform block have no writer here, and the table below must not be
    // read for them.
    if (entry.type > DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Not support descriptor type.");
        return;
    }
    if (entry.type == DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK) {
        UpdateInlineUniformBlock(entry, source);
        return;
    }
    const DescriptorSetLayout* layout = m_layout;
    const uint8_t* base = source.Base(entry.type);
    if (layout == nullptr || m_address == nullptr || base == nullptr ||
        entry.binding >= layout->GetBindingEntryCount()) {
        return;
    }
    // GLES sets have no variable count and do not roll over into the next
    // binding: the caller keeps each write inside its binding.
    const bool vulkan = m_apiMode == ApiMode::VULKAN;
    const uint32_t variableCount = vulkan ? m_variableCount : 0;
    uint32_t binding = entry.binding;
    uint32_t element = entry.firstElement;
    // The binding's count is looked up again only when an element runs
    // past it.
    uint32_t bindingCount = vulkan ? layout->GetBindingCount(binding, variableCount) : 0;
    if (vulkan && bindingCount == 0) {
        return;
    }
    // The table is indexed by the type's number, so its order must follow the numbering of the
    // types. The two tests at the top keep the index below the table's length.
    const DescriptorUpdateFuncs::Fn update = DescriptorUpdateFuncs::TABLE[entry.type];
    const uint64_t stride = source.Stride(entry.type);
    for (uint32_t i = 0; i < entry.count;) {
        // A Vulkan update may run on into the following bindings. The count is fetched again after
        // the move, since the next binding can have another size.
        if (vulkan && element >= bindingCount) {
            if (!RollOver(*layout, variableCount, binding, element)) {
                break;
            }
            bindingCount = layout->GetBindingCount(binding, variableCount);
        }
        // For a write, base is the typed array and the offset is 0. For a template, base is the
        // application's data and the offset leads to the entry's first item.
        const uint8_t* items = base + entry.offset + stride * i;
        // Arrays of image and texel-buffer descriptors are written a
        // binding's run at a time.
        const uint32_t run = vulkan ? Min(entry.count - i, bindingCount - element) : 1;
        // A run is tried only while the binding has the entry's own type, which can change after a
        // roll-over. If it is refused, nothing has been stored, and the element goes through the
        // writer below.
        if (run > 1 && layout->GetBindingType(binding) == entry.type &&
            DescriptorUpdateFuncs::UpdateRunOfType(entry.type, *this, *layout, variableCount, binding, items, stride,
                                                   element, run)) {
            i += run;
            element += run;
            continue;
        }
        update(*this, *layout, variableCount, binding, items, element);
        ++i;
        ++element;
    }
    FinishUpdate();
}

// Count and element are bytes here. With blocks of 64 and 32 bytes, firstElement 48 and count 40,
// the first pass copies 16 bytes to byte 48 of the first block, and the second copies the other 24
// to the start of the next.
template <typename Source>
void DescriptorSetCommon::UpdateInlineUniformBlock(const DescriptorUpdateTemplateEntry& entry, const Source& source)
{
    const DescriptorSetLayout* layout = m_layout;
    const uint8_t* base = source.Base(entry.type);
    if (layout == nullptr || m_address == nullptr || base == nullptr ||
        entry.binding >= layout->GetBindingEntryCount()) {
        return;
    }
    const uint32_t variableCount = m_variableCount;
    uint32_t binding = entry.binding;
    uint32_t element = entry.firstElement;
    if (layout->GetBindingCount(binding, variableCount) == 0) {
        return;
    }
    uint32_t remaining = entry.count;
    uint64_t consumed = 0;
    while (remaining > 0) {
        if (!RollOver(*layout, variableCount, binding, element)) {
            break;
        }
        const uint32_t blockSize = layout->GetBindingCount(binding, variableCount);
        const uint32_t length = Min(remaining, blockSize - element);
        const uint32_t offset = layout->GetBindingInlineUniformBlockoffset(binding, variableCount);
        // A binding without inline data stores nothing, but its share of the source still counts
        // as consumed, so the bindings after it get the bytes meant for them.
        if (offset != NO_INDEX) {
            CopyRecordWithin(offset + element, blockSize - element, base + entry.offset + consumed, length);
        }
        element += length;
        remaining -= length;
        consumed += length;
    }
    FinishUpdate();
}

void DescriptorSetCommon::UpdateDescrSetsByWrite(const WriteDescriptorSet& write)
{
    // The two zeros are the offset and the stride: WriteSource supplies the start of the right
    // array and the element size by itself.
    const DescriptorUpdateTemplateEntry entry = {write.binding, write.firstElement, write.count, write.type, 0, 0};
    UpdateImplementation(entry, WriteSource{write});
}

// Writes a single element without the roll-over and run logic of the general loop. It checks what
// that loop would have settled and returns false with nothing stored if the element is not inside
// its binding or the set is not a Vulkan one. True means that the writer was called; a null
// sampler, for instance, still stores nothing.
bool DescriptorSetCommon::UpdateOneDescriptor(DescriptorTypeIndex type, uint32_t binding, uint32_t element,
                                              const void* item)
{
    const DescriptorSetLayout* layout = m_layout;
    if (type >= DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK || layout == nullptr || m_address == nullptr ||
        item == nullptr || m_apiMode != ApiMode::VULKAN || binding >= layout->GetBindingEntryCount() ||
        element >= layout->GetBindingCount(binding, m_variableCount)) {
        return false;
    }
    DescriptorUpdateFuncs::TABLE[type](*this, *layout, m_variableCount, binding, static_cast<const uint8_t*>(item),
                                       element);
    FinishUpdate();
    return true;
}

void DescriptorSetCommon::UpdateCombinedImageSamplerInternal(uint32_t binding, const Sampler* sampler,
                                                             const ImageView* view)
{
    // The per-type writers use only the sampler and the view of this record, so the layout value
    // has no effect on the descriptor stored.
    constexpr uint32_t COMBINED_IMAGE_LAYOUT = 2;
    const DescriptorImageInfo image = {sampler, view, COMBINED_IMAGE_LAYOUT};
    WriteDescriptorSet write{};
    write.binding = binding;
    write.firstElement = 0;
    write.count = 1;
    write.type = DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER;
    write.imageInfos = &image;
    // The write points at a local record, which is enough because the items are read before the
    // call returns.
    UpdateDescrSetsByWrite(write);
}

void DescriptorSetCommon::UpdateDescrSetsByTemplate(const DescriptorUpdateTemplateEntry& entry, const void* data)
{
    // data is the start of the application's whole block; the entry's offset and stride pick the
    // items out of it.
    UpdateImplementation(entry, RawSource{data, entry.stride});
}

// Samplers, sampled images and uniform texel buffers have GLES writers of their own. Those store
// one record read from the start of data and use neither the entry's count nor its offset or
// stride. The other types go through the general loop, which treats the data like a template's.
void DescriptorSetCommon::UpdateDescrSetsForGles(const DescriptorUpdateTemplateEntry& entry, const void* data)
{
    if (entry.type > DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Not support descriptor type.");
        return;
    }
    using GlesWriter = void (*)(DescriptorSetCommon&, const DescriptorUpdateTemplateEntry&, const void*);
    GlesWriter writer = nullptr;
    switch (entry.type) {
        case DESCRIPTOR_INDEX_SAMPLER:
            writer = DescriptorUpdateFuncs::GlesSampler;
            break;
        case DESCRIPTOR_INDEX_SAMPLED_IMAGE:
            writer = DescriptorUpdateFuncs::GlesTexture;
            break;
        case DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER:
            writer = DescriptorUpdateFuncs::GlesTexelBuffer;
            break;
        default:
            UpdateImplementation(entry, RawSource{data, entry.stride});
            return;
    }
    // Tested here because the GLES writers use the layout and the data without a test of their
    // own.
    if (m_layout == nullptr || m_address == nullptr || data == nullptr) {
        return;
    }
    writer(*this, entry, data);
    FinishUpdate();
}

bool DescriptorSetCommon::CopyGlesRecord(uint32_t element, uint32_t bytes, const void* source)
{
    // Worked out in 64 bits so that a large element cannot wrap back into the set. With 32-byte
    // records in a set of 128 bytes, element 3 ends at 128 and fits, while element 4 is refused.
    const uint64_t offset = uint64_t{element} * bytes;
    if (source == nullptr || offset + bytes > m_memSize) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "GLES descriptor update past the end of its set.");
        return false;
    }
    CopyRecordWithin(static_cast<uint32_t>(offset), bytes, source, bytes);
    return true;
}

// Adjusts the Tsharp copy in set memory, so the view's own record stays as it was. UpdateTexture
// passes formField as true and has the form field written either way; GlesTexture passes false and
// has it written only to switch the expanded form on.
void DescriptorSetCommon::PatchGlesTexture(const DescriptorSetLayout& layout, uint32_t offset, bool formField)
{
    if (Limit(offset) < TSHARP_BYTES) {
        return;
    }
    auto* tsharp = reinterpret_cast<GpuTsharp*>(m_address + offset);
    // Bindless sets read cropped 2D views as plain 2D ones.
    if (layout.IsBindlessMode()) {
        if (GpuTsharpGetViewType(tsharp) == GPU_TSHARP_VIEW_TYPE_2D_CROP) {
            GpuTsharpSetViewType(tsharp, GPU_TSHARP_VIEW_TYPE_2D);
        }
        // A bindless set does not take the expanded form, so without formField there is nothing
        // more to set.
        if (!formField) {
            return;
        }
    }
    if (formField) {
        GpuTsharpSetExpandedForm(tsharp, m_expandedForm ? GPU_TSHARP_EXPANDED_FORM_ON : GPU_TSHARP_EXPANDED_FORM_OFF);
    } else if (m_expandedForm) {
        GpuTsharpSetExpandedForm(tsharp, GPU_TSHARP_EXPANDED_FORM_ON);
    }
}

// ---- copies -----------------------------------------------------------------------

void DescriptorSetCommon::UpdateDescrSetsByCopy(const CopyDescriptorSet& copy, const DescriptorSetLayout& srcLayout,
                                                uint64_t srcAddress, uint32_t srcVariableCount)
{
    // srcAddress is read through a CPU pointer, so it must be the mapped address of the source
    // set's memory. The two layouts are walked side by side, each with its own binding and
    // element, because the same descriptors may be divided into bindings differently.
    const DescriptorSetLayout* layout = m_layout;
    if (layout == nullptr || m_address == nullptr || srcAddress == 0 ||
        copy.dstBinding >= layout->GetBindingEntryCount() || copy.srcBinding >= srcLayout.GetBindingEntryCount()) {
        return;
    }
    uint32_t dstBinding = copy.dstBinding;
    uint32_t dstElement = copy.dstElement;
    uint32_t srcBinding = copy.srcBinding;
    uint32_t srcElement = copy.srcElement;
    uint32_t remaining = copy.count;
    // Decided once, from the first destination binding: inline data is copied as bytes, and
    // anything else as descriptors.
    const bool bytes = layout->GetBindingInlineUniformBlockoffset(dstBinding, m_variableCount) != NO_INDEX;
    while (remaining > 0) {
        // Both sides are rolled over before each step. The run lengths below subtract the elements
        // from the binding counts, which would wrap for an element past its binding.
        if (!RollOver(*layout, m_variableCount, dstBinding, dstElement) ||
            !RollOver(srcLayout, srcVariableCount, srcBinding, srcElement)) {
            break;
        }
        if (bytes) {
            if (!CopyInlineUniformBlockRun(copy, dstBinding, dstElement, srcBinding, srcElement, remaining,
                                           srcLayout, srcAddress, srcVariableCount)) {
                break;
            }
            continue;
        }
        // A run is at least one element long, so the loop comes to an end even when a copy fails
        // and is merely logged.
        const uint32_t run =
            CopyRunLength(dstBinding, dstElement, srcBinding, srcElement, remaining, srcLayout, srcVariableCount);
        CopyDescriptors(dstBinding, dstElement, srcBinding, srcElement, run, srcLayout, srcAddress, srcVariableCount);
        const uint32_t separate = layout->GetCombineSeparateBindingIndex(dstBinding);
        const uint32_t srcSeparate = srcLayout.GetCombineSeparateBindingIndex(srcBinding);
        // The sampler halves of combined bindings lie under another binding index and need a copy
        // of their own. It is made only where both sides have such an index.
        if (separate != NO_INDEX && srcSeparate != NO_INDEX) {
            // A single-plane binding's sampler halves lie side by side too.
            CopyDescriptors(separate, dstElement, srcSeparate, srcElement, run, srcLayout, srcAddress,
                            srcVariableCount);
        }
        srcElement += run;
        dstElement += run;
        remaining -= run;
    }
    FinishUpdate();
}

// A multi-planar Y'CbCr binding holds one Tsharp and one extra record per
// plane, side by side: a copy moves them all, as a write places them.
uint32_t DescriptorSetCommon::CopiedPlanes(const DescriptorSetLayout& dstLayout, uint32_t dstBinding,
                                           const DescriptorSetLayout& srcLayout, uint32_t srcBinding)
{
    // The smaller plane count decides: a binding with 3 planes copied to one with 2 moves 2. A
    // count below 2 means one ordinary record.
    const uint32_t planes = Min(dstLayout.GetBindingPlaneCount(dstBinding), srcLayout.GetBindingPlaneCount(srcBinding));
    return planes < 2 ? 1 : Min(planes, IMAGE_VIEW_PLANE_SLOTS);
}

// Tells how many elements one memory copy may move: the least of what remains and what is left in
// either binding. With 8 remaining, element 1 of 4 in the destination and element 2 of 6 in the
// source, that is the least of 8, 3 and 4, so 3.
uint32_t DescriptorSetCommon::CopyRunLength(uint32_t dstBinding, uint32_t dstElement, uint32_t srcBinding,
                                            uint32_t srcElement, uint32_t remaining,
                                            const DescriptorSetLayout& srcLayout, uint32_t srcVariableCount) const
{
    const DescriptorSetLayout& layout = *m_layout;
    const DescriptorTypeIndex type = layout.GetBindingType(dstBinding);
    // Dynamic buffers go one at a time because each copied descriptor is given its own dynamic
    // index afterwards. Bindings of different types or with several planes are not treated as
    // packed runs either.
    if (remaining < 2 || type != srcLayout.GetBindingType(srcBinding) ||
        type == DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC || type == DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC ||
        layout.GetBindingPlaneCount(dstBinding) > 1 || srcLayout.GetBindingPlaneCount(srcBinding) > 1) {
        return 1;
    }
    // Both elements lie inside their bindings (the caller rolled them over).
    const uint32_t dstLeft = layout.GetBindingCount(dstBinding, m_variableCount) - dstElement;
    const uint32_t srcLeft = srcLayout.GetBindingCount(srcBinding, srcVariableCount) - srcElement;
    const uint32_t run = Min(remaining, Min(dstLeft, srcLeft));
    // A run of 0 would keep the caller's loop from ever moving on.
    return run == 0 ? 1 : run;
}

// Moves count neighbouring records in one copy and then the extra records that go with them. The
// size follows the destination's type, while each offset comes from the layout of its own side.
// The source's variable count is passed on for the extra records.
void DescriptorSetCommon::CopyDescriptors(uint32_t dstBinding, uint32_t dstElement, uint32_t srcBinding,
                                          uint32_t srcElement, uint32_t count, const DescriptorSetLayout& srcLayout,
                                          uint64_t srcAddress, uint32_t srcVariableCount)
{
    const DescriptorSetLayout& layout = *m_layout;
    const DescriptorTypeIndex dstType = layout.GetBindingType(dstBinding);
    const DescriptorTypeIndex srcType = srcLayout.GetBindingType(srcBinding);
    const uint32_t planes = CopiedPlanes(layout, dstBinding, srcLayout, srcBinding);
    // Sizes and offsets are those of the plain form. With 32-byte records, 4 elements of one plane
    // make 128 bytes.
    const uint32_t size = DescriptorSetLayoutBase::GetDescriptorSize(DescriptorSetLayoutBase::ConvertDescrType(dstType),
                                                                     false) *
                          planes * count;
    const uint32_t dst = layout.GetBindingBaseMemoryOffset(dstType, dstBinding, dstElement, false);
    const uint64_t src = srcAddress + srcLayout.GetBindingBaseMemoryOffset(srcType, srcBinding, srcElement, false);
    if (Limit(dst) == 0 ||
        memcpy_s(m_address + dst, Limit(dst), reinterpret_cast<const void*>(src), size) != SECUREC_EOK) {
        // Returning here also leaves out the extra records, so none is stored for a descriptor
        // that was not copied.
        KREL_LOG_ERROR(LOG_MODULE_CORE, "copy descriptor set failed!");
        return;
    }
    MarkWritten(dst, size);
    // The copied descriptor takes the destination binding's dynamic index
    // (dynamic descriptors are copied one at a time).
    if (dstType == DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC) {
        BufferInternal::UpdateUniformDynOffset(m_address + dst,
                                               layout.GetDynamicOffsetIndex(dstBinding, dstElement, m_variableCount));
    } else if (dstType == DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC) {
        BufferInternal::UpdateStorageBufferDynOffset(
            m_address + dst, layout.GetDynamicOffsetIndex(dstBinding, dstElement, m_variableCount));
    }
    CopyExtraDescrSets(dstType, srcType, dstBinding, dstElement, srcBinding, srcElement, srcLayout, srcAddress,
                       srcVariableCount, planes, count);
}

// Moves the extra records of the descriptors just copied, using the same planes and count so that
// records and extra records stay paired.
void DescriptorSetCommon::CopyExtraDescrSets(DescriptorTypeIndex dstType, DescriptorTypeIndex srcType,
                                             uint32_t dstBinding, uint32_t dstElement, uint32_t srcBinding,
                                             uint32_t srcElement, const DescriptorSetLayout& srcLayout,
                                             uint64_t srcAddress, uint32_t srcVariableCount, uint32_t planes,
                                             uint32_t count)
{
    const DescriptorSetLayout& layout = *m_layout;
    const DescriptorType descriptorClass = DescriptorSetLayoutBase::ConvertDescrType(dstType);
    // Only where both sets keep extra records: elsewhere the offsets name
    // memory of other records.
    if (!DescriptorSetLayoutBase::HasExtraDescriptor(descriptorClass) ||
        layout.GetExtraSize(dstType, m_variableCount) == 0 || srcLayout.GetExtraSize(srcType, srcVariableCount) == 0) {
        return;
    }
    const uint32_t size = DescriptorSetLayoutBase::GetExtraDescriptorSize(descriptorClass) * planes * count;
    // The place of the extra records depends on the variable count, so the destination offset is
    // looked up with this set's count and the source offset with the source set's.
    const uint32_t dst = layout.GetBindingExtraMemoryOffset(dstType, dstBinding, m_variableCount, dstElement);
    const uint64_t src =
        srcAddress + srcLayout.GetBindingExtraMemoryOffset(srcType, srcBinding, srcVariableCount, srcElement);
    if (Limit(dst) == 0 ||
        memcpy_s(m_address + dst, Limit(dst), reinterpret_cast<const void*>(src), size) != SECUREC_EOK) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "copy descriptor set failed!");
        return;
    }
    MarkWritten(dst, size);
}

// Copies one stretch of inline bytes, up to the end of whichever block ends first, and moves the
// elements and the remaining count on. False means that one side has no inline data, and the whole
// copy stops. A failed memory copy is logged and still returns true.
bool DescriptorSetCommon::CopyInlineUniformBlockRun(const CopyDescriptorSet&, uint32_t& dstBinding,
                                                    uint32_t& dstElement, uint32_t& srcBinding, uint32_t& srcElement,
                                                    uint32_t& remaining, const DescriptorSetLayout& srcLayout,
                                                    uint64_t srcAddress, uint32_t srcVariableCount)
{
    const DescriptorSetLayout& layout = *m_layout;
    const uint32_t dstData = layout.GetBindingInlineUniformBlockoffset(dstBinding, m_variableCount);
    const uint32_t srcData = srcLayout.GetBindingInlineUniformBlockoffset(srcBinding, srcVariableCount);
    if (dstData == NO_INDEX || srcData == NO_INDEX) {
        return LogFail(false, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Inline uniform block copy between bindings %u and %u without inline data.", srcBinding,
                       dstBinding);
    }
    const uint32_t dstLeft = layout.GetBindingCount(dstBinding, m_variableCount) - dstElement;
    const uint32_t srcLeft = srcLayout.GetBindingCount(srcBinding, srcVariableCount) - srcElement;
    // With 100 bytes remaining, 64 left in the destination block and 48 in the source block, 48
    // are copied now. The caller then rolls the source over to its next binding for the rest.
    const uint32_t length = Min(remaining, Min(dstLeft, srcLeft));
    const uint32_t dst = dstData + dstElement;
    const uint64_t src = srcAddress + srcData + srcElement;
    if (Limit(dst) == 0 ||
        memcpy_s(m_address + dst, Min(length, Limit(dst)), reinterpret_cast<const void*>(src), length) !=
            SECUREC_EOK) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "copy descriptor set failed!");
    } else {
        MarkWritten(dst, length);
    }
    // Moved on after a failed copy too, so that the caller's loop comes to an end.
    dstElement += length;
    srcElement += length;
    remaining -= length;
    return true;
}

// ---- transfer updates ---------------------------------------------------------------

uint32_t DescriptorSetCommon::UpdateImageViewInternal(uint32_t binding, DescriptorTypeIndex type,
                                                      const DescriptorSetUpdateInfoForTransfer& info)
{
    // The result is 0 on success and 1 when the descriptor was not stored. Only element 0 of the
    // binding is written, at its offset in the plain form.
    const ImageView* view = info.imageView;
    if (m_layout == nullptr || m_address == nullptr || view == nullptr ||
        binding >= m_layout->GetBindingEntryCount()) {
        return 1;
    }
    const uint32_t slot = m_layout->GetBindingBaseMemoryOffset(type, binding, 0, false);
    // The stencil descriptor is taken when the transfer asks for the stencil slot, and also when
    // stencil is the view's only aspect.
    const DescriptorInfo* source = (info.slot == TRANSFER_STENCIL_SLOT || view->GetAspect() == ASPECT_STENCIL)
                                       ? view->GetStencilTextureDescAddress()
                                       : view->GetTextureDescAddress();
    const uint32_t size =
        DescriptorSetLayoutBase::GetDescriptorSize(DescriptorSetLayoutBase::ConvertDescrType(type), false);
    if (Limit(slot) == 0 || memcpy_s(m_address + slot, Limit(slot), source->descriptor, size) != SECUREC_EOK) {
        return 1;
    }
    // Patches the copy in the set, so the view's own descriptor stays as it was. It runs before
    // the bytes are marked, and a clean that takes the mark therefore carries the patched record.
    ResourcesConstraint::PatchTsharpForTransfer(m_address + slot, info);
    MarkWritten(slot, size);
    return 0;
}

// Returns 0 or 1 like UpdateImageViewInternal and also writes element 0. A storage buffer binding
// takes the view's storage record, while the other types take its texture record.
uint32_t DescriptorSetCommon::UpdateBufferViewInternal(uint32_t binding, DescriptorTypeIndex type, BufferView& view,
                                                       bool swizzleRedToAlpha)
{
    if (m_layout == nullptr || m_address == nullptr || binding >= m_layout->GetBindingEntryCount()) {
        return 1;
    }
    const uint32_t slot = m_layout->GetBindingBaseMemoryOffset(type, binding, 0, false);
    const void* source = type == DESCRIPTOR_INDEX_STORAGE_BUFFER
                             ? static_cast<const void*>(view.GetBufferView().GetStorageBufferAddress())
                             : static_cast<const void*>(view.GetBufferView().GetTextureDescAddress()->descriptor);
    const uint32_t size =
        DescriptorSetLayoutBase::GetDescriptorSize(DescriptorSetLayoutBase::ConvertDescrType(type), false);
    if (Limit(slot) == 0 || memcpy_s(m_address + slot, Limit(slot), source, size) != SECUREC_EOK) {
        return 1;
    }
    // The swizzle is changed in the set's copy and before the mark, for the same reasons as the
    // patch in UpdateImageViewInternal.
    if (swizzleRedToAlpha) {
        ResourcesConstraint::PatchDescriptorSwizzleRToAForTransfer(m_address + slot, view);
    }
    MarkWritten(slot, size);
    return 0;
}

// ---- set memory set-up of the resource constraints ----------------------------------

void ResourcesConstraint::InitTextureDescriptor(uint8_t* memory, uint32_t variableCount,
                                                const DescriptorSetLayout& layout)
{
    // Puts a null texture into the slots of the texture bindings, so that one which is not updated
    // holds a null descriptor instead of zeros. Nothing is marked here; AllocAndSetDescSetLayout
    // marks the whole set afterwards.
    uint32_t size = variableCount;
    const uint64_t limit = layout.GetMemorySize(size, false);
    GpuTsharp tsharp;
    // Built at the first texture binding: most sets of buffers have none.
    bool built = false;
    for (uint32_t b = 0; b < layout.GetBindingEntryCount(); ++b) {
        const DescriptorTypeIndex type = layout.GetBindingType(b);
        if (DescriptorSetLayoutBase::ConvertDescrType(type) != DESCRIPTOR_TYPE_TEXTURE) {
            continue;
        }
        if (!built) {
            NullDescriptorTexture::BuildNullTsharp(tsharp);
            built = true;
        }
        // Every plane slot of every element.
        const uint64_t slots = uint64_t{layout.GetBindingCount(b, variableCount)} * layout.GetBindingPlaneCount(b);
        // The slots lie side by side from element 0 on: a binding of 4 elements with 3 planes has
        // 12 of them.
        const uint64_t first = layout.GetBindingBaseMemoryOffset(type, b, 0, false);
        for (uint64_t i = 0; i < slots; ++i) {
            const uint64_t offset = first + TSHARP_BYTES * i;
            // Slots that would end past the set's memory are left out. The break ends this binding
            // only, and the outer loop goes on with the next.
            if (offset + TSHARP_BYTES > limit) {
                break;
            }
            (void)memcpy_s(memory + offset, TSHARP_BYTES, tsharp.bytes, TSHARP_BYTES);
        }
    }
}

}  // namespace Core
