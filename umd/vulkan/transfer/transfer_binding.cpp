// How a transfer's sources, destination and sampler reach its program:
// through descriptor sets in command memory named by the bindless
// descriptor, or, for draws without a program of their own (bypass and
// binning prefetch), through the fragment stage's descriptor table.
#include "umd/desc/enc_util.h"
#include "umd/desc/sbd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/resource/resource_descriptors.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace Core {

namespace {

constexpr uint32_t NO_LAYER = 0xFFFFFFFFU;
constexpr uint32_t FS_SBD = DescLayout::Dsc::FS_SBD;
// Table and sampler addresses go into the stage descriptor in units of 16 bytes: 0x1230 is stored
// as 0x123. Low bits would be lost, so the addresses must be 16-byte aligned; the shifted value
// fits 32 bits for addresses below 2^36.
constexpr uint32_t ADDRESS_SHIFT = 4;

uint32_t LayerOf(const TransferBuildInfo& info)
{
    return static_cast<uint32_t>(info.multiLayer.layerIndex);
}

// The last flag tells the patching code which route the view takes: false for a descriptor set,
// true for the fragment stage's table.
DescriptorSetUpdateInfoForTransfer UpdateInfo(const ImageToImageTransferBuildInfo& record, uint32_t slot,
                                              uint32_t layer, bool descriptorTable)
{
    return {record.views[slot], slot, record.fakeFormat, layer, record.decompressed, descriptorTable};
}

// The sampler a transfer reads with: the device's prebuilt one, or a copy
// in the area with sRGB decoding skipped.  Null without default samplers.
const GpuSsharp* TransferSampler(const Device& device, const TransferBuildInfo& info, GpuSsharp* slot)
{
    const GpuSsharp* shared = SamplerInternal::GetDefaultSampler(device, info.nearestFilter, info.normCoords);
    // Without a slot to copy into, the shared sampler is returned even when the skip is asked for.
    if (shared == nullptr || !info.srgbSkipDecode || slot == nullptr) {
        return shared;
    }
    (void)memcpy_s(slot, sizeof(GpuSsharp), shared, sizeof(GpuSsharp));
    // The patch goes to the copy because the default sampler is shared by the device's other
    // users.
    ResourcesConstraint::PatchSsharpForTransfer(slot, true);
    return slot;
}

}  // namespace

// Set 0 carries the sources, set 1 is the bare address of a sampler, and set 2 carries a
// destination buffer. The transfer kind decides which are written: a fill writes only set 2, a YUV
// conversion only set 0, a buffer copy all three, and the remaining kinds sets 0 and 1.
ErrorCode TransferMode::BuildBindlessResource(uint32_t bindlessBit, const TransferBuildInfo& info,
                                              const Program& program, GpuSsharp* samplerSlot)
{
    const PipelineLayout* layout = program.GetPipelineLayout();
    const DescriptorSetLayout* set0 = layout == nullptr ? nullptr : layout->GetDescriptorSetLayout(0);
    // This also applies to a fill, which never writes set 0: its program's layout must still have
    // one.
    if (set0 == nullptr) {
        return EC_FAILURE;
    }
    // The YUV sampler travels inside set 0's combined descriptor, so set 1 is left alone.
    if (info.kind == TRANSFER_KIND_CONVERT_YUV_IMAGE) {
        return BuildBindlessSet0(*set0, info, bindlessBit);
    }
    if (info.kind != TRANSFER_KIND_FILL_BUFFER) {
        const ErrorCode result = BuildBindlessSet0(*set0, info, bindlessBit);
        if (result != EC_SUCCESS) {
            return result;
        }
        // The slot must outlive this call, since the descriptor may keep its address. The field
        // takes the low 32 bits unshifted, unlike the sampler address in BuildDscSsharp.
        const GpuSsharp* sampler = TransferSampler(*m_device, info, samplerSlot);
        EncUtil::SetDesc<DescLayout::Bindless::BindlessSet1BaseAddr>(
            m_encoder, static_cast<uint32_t>(reinterpret_cast<uint64_t>(sampler)), bindlessBit);
    }
    // The other kinds have no destination buffer to bind, so they finish here.
    if (info.kind != TRANSFER_KIND_COPY_BUFFER && info.kind != TRANSFER_KIND_FILL_BUFFER) {
        return EC_SUCCESS;
    }
    const DescriptorSetLayout* set2 = layout->GetDescriptorSetLayout(2);
    if (set2 == nullptr || info.bufferInfo.dstBufferView == nullptr) {
        return EC_FAILURE;
    }
    return BuildBindlessSet2(*set2, *info.bufferInfo.dstBufferView, bindlessBit);
}

// Only the address of the local set object is kept, written into the bindless descriptor once
// every update has succeeded. On failure the set 0 field is left as it was.
ErrorCode TransferMode::BuildBindlessSet0(const DescriptorSetLayout& setLayout, const TransferBuildInfo& info,
                                          uint32_t bindlessBit)
{
    DescriptorSet set{};
    if (set.Init(setLayout, *m_cmdMemAllocator, nullptr, 0) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // Update calls report failure as a nonzero value, which becomes an out-of-device-memory error
    // below. The YUV update yields no result, so that case leaves this at 0.
    uint32_t failed = 0;
    switch (info.kind) {
    case TRANSFER_KIND_BUFFER_TO_IMAGE:
    case TRANSFER_KIND_COPY_BUFFER: {
        BufferView* source = info.bufferInfo.srcBufferView;
        if (source == nullptr) {
            return EC_FAILURE;
        }
        // The red-to-alpha swizzle is honoured only when the destination is an image; a buffer
        // copy ignores the flag.
        const bool swizzle = info.kind == TRANSFER_KIND_BUFFER_TO_IMAGE && info.bufferInfo.swizzleRToA;
        failed = set.UpdateBufferViewInternal(0, DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER, *source, swizzle);
        break;
    }
    case TRANSFER_KIND_CONVERT_YUV_IMAGE: {
        set.UpdateCombinedImageSamplerInternal(0, info.yuvSampler, info.imageInfo.views[0]);
        break;
    }
    default: {
        // Every present view, in slot order, whatever the mask says.
        uint32_t binding = 0;
        // Bindings are packed: if slot 0 is empty and slot 1 holds a view, that view gets binding
        // 0. The first failed update ends the loop.
        for (uint32_t slot = 0; slot < TRANSFER_VIEW_SLOTS && failed == 0; ++slot) {
            if (info.imageInfo.views[slot] == nullptr) {
                continue;
            }
            failed = set.UpdateImageViewInternal(binding++, DESCRIPTOR_INDEX_SAMPLED_IMAGE,
                                                 UpdateInfo(info.imageInfo, slot, LayerOf(info), false));
        }
        break;
    }
    }
    if (failed != 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    EncUtil::SetDesc<DescLayout::Bindless::BindlessSet0BaseAddr>(m_encoder, static_cast<uint32_t>(set.GetAddress()),
                                                                 bindlessBit);
    return EC_SUCCESS;
}

ErrorCode TransferMode::BuildBindlessSet2(const DescriptorSetLayout& setLayout, BufferView& view, uint32_t bindlessBit)
{
    DescriptorSet set{};
    // The order matters: the short circuit keeps the view from being written into a set whose Init
    // failed.
    if (set.Init(setLayout, *m_cmdMemAllocator, nullptr, 0) != EC_SUCCESS ||
        set.UpdateBufferViewInternal(0, DESCRIPTOR_INDEX_STORAGE_BUFFER, view, false) != 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    EncUtil::SetDesc<DescLayout::Bindless::BindlessSet2BaseAddr>(m_encoder, static_cast<uint32_t>(set.GetAddress()),
                                                                 bindlessBit);
    return EC_SUCCESS;
}

// Copies the selected views' descriptors into a packed table and points the fragment stage at it.
// Unlike the set 0 path, a view must be present and also have its bit in the render target mask:
// with views in slots 0 and 1 and a mask of 0x2, only slot 1 is copied, into entry 0.
void TransferMode::BuildDscTsharp(uint32_t dscBit, GpuTsharp* table, uint32_t count,
                                  const ImageToImageTransferBuildInfo& record, uint32_t layer)
{
    // Leaves the stage's table address and count untouched when there is no table to describe.
    if (count == 0 || table == nullptr) {
        return;
    }
    // The table holds `count` descriptors and whatever follows it in the
    // area is not the table's: no view beyond that is copied.
    uint32_t entry = 0;
    for (uint32_t slot = 0; slot < TRANSFER_VIEW_SLOTS && entry < count; ++slot) {
        const ImageView* view = record.views[slot];
        if (view == nullptr || (record.renderTargetMask & (1U << slot)) == 0) {
            continue;
        }
        // The stencil slot reads its view's separate stencil descriptor, as the ordinary one would
        // describe the view's other texture data.
        const DescriptorInfo* source =
            slot == TRANSFER_STENCIL_SLOT ? view->GetStencilTextureDescAddress() : view->GetTextureDescAddress();
        // The entry advances only for a copied view, so skipped slots leave no gaps. Patching
        // happens on the copy, leaving the view's own descriptor unchanged for its other users.
        auto* target = reinterpret_cast<uint8_t*>(&table[entry++]);
        (void)memcpy_s(target, GPU_TSHARP_BYTES, source->descriptor, GPU_TSHARP_BYTES);
        ResourcesConstraint::PatchTsharpForTransfer(target, UpdateInfo(record, slot, layer, true));
    }
    const uint32_t sbd = dscBit + FS_SBD;
    EncUtil::SetDesc<DescLayout::Sbd::TsharpAddr>(
        m_encoder, static_cast<uint32_t>(reinterpret_cast<uint64_t>(table) >> ADDRESS_SHIFT), sbd);
    // The count written is the caller's, not the number of entries copied. If fewer views were
    // selected, the remaining entries are still described to the stage, with whatever the table
    // already held.
    EncUtil::SetDesc<DescLayout::Sbd::TsharpCount>(m_encoder, count, sbd);
}

// The fragment table route names exactly one sampler, either the device's or the patched copy in
// samplerSlot. In the second case the slot's memory has to stay valid until the draw has used it.
void TransferMode::BuildDscSsharp(uint32_t dscBit, GpuSsharp* samplerSlot, const TransferBuildInfo& info)
{
    const GpuSsharp* sampler = TransferSampler(*m_device, info, samplerSlot);
    const uint32_t sbd = dscBit + FS_SBD;
    EncUtil::SetDesc<DescLayout::Sbd::SsharpAddr>(
        m_encoder, static_cast<uint32_t>(reinterpret_cast<uint64_t>(sampler) >> ADDRESS_SHIFT), sbd);
    EncUtil::SetDesc<DescLayout::Sbd::SsharpCount>(m_encoder, 1U, sbd);
}

}  // namespace Core
