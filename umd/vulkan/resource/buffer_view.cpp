/*
 * Resolves the range a view covers and builds its descriptors once, for later copying. Init and
 * InitInternal both end in BuildDescriptor, which stores the range and always builds the texture
 * form. The buffer's usage, its protection and a configuration switch decide which storage forms
 * are added, so these must be settled before the view is made.
 */
#include "umd/vulkan/resource/buffer_view.h"

#include <vulkan/vulkan_core.h>

#include "umd/utils/config/mdc_switches.h"

namespace Core {

BufferViewInternal::BufferViewInternal(ApiMode)
{
    m_textureDesc.extra = &m_textureExtra;
}

DescriptorType BufferViewInternal::GetDescriptorType(DescriptorTypeIndex type)
{
    return type == DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER ? DESCRIPTOR_TYPE_IMAGE : DESCRIPTOR_TYPE_TEXTURE;
}

void BufferViewInternal::BuildTextureDescriptor(uint64_t address, uint64_t size, const BufferViewInfo& info,
                                                ApiMode apiMode)
{
    TextureDescriptor::BuildBufferView(address, size, info, m_textureDesc, apiMode);
    // Set again so that BuildExtraInfo fills the record beside the descriptor, whatever the
    // builder left in the pointer.
    m_textureDesc.extra = &m_textureExtra;
    TextureDescriptor::BuildExtraInfo(m_textureDesc, size);
}

void BufferViewInternal::BuildImageDescriptor(uint64_t address, uint64_t size, Format format)
{
    ImageDescriptor::BuildStorageTexelBuffer(address, size, format, m_imageDesc, m_imageExtra);
}

void BufferViewInternal::BuildStorageBuffer(uint64_t address, uint64_t size)
{
    ImageDescriptor::BuildStorageBuffer(m_storageBufferDesc.bytes, address, static_cast<uint32_t>(size));
}

void BufferView::Init(const BufferViewCreateInfo& info)
{
    Buffer& buffer = *info.buffer;
    const uint64_t address = buffer.GetAddress() + info.offset;
    // With 1024 bytes and offset 256, VK_WHOLE_SIZE gives 768. The offset must not exceed the
    // buffer size, or the subtraction wraps.
    const uint64_t size = info.range == VK_WHOLE_SIZE ? buffer.GetSize() - info.offset : info.range;
    // Here the caller's flag decides, so the form exists even if the buffer lacks the storage
    // texel usage bit.
    if (m_apiMode == ApiMode::GLES && info.storage) {
        m_internal.BuildImageDescriptor(address, size, info.format);
    }
    const BufferViewInfo viewInfo{info.format, info.extraInfo};
    BuildDescriptor(buffer, address, size, viewInfo);
}

// The address is used as given; the buffer only supplies its usage and protection.
void BufferView::InitInternal(Buffer& buffer, uint64_t address, uint64_t size, Format format)
{
    const BufferViewInfo viewInfo{format, nullptr};
    BuildDescriptor(buffer, address, size, viewInfo);
}

void BufferView::BuildDescriptor(Buffer& buffer, uint64_t address, uint64_t size, const BufferViewInfo& info)
{
    m_address = address;
    m_size = size;
    m_internal.BuildTextureDescriptor(address, size, info, m_apiMode);
    if ((buffer.GetUsage() & VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT) != 0) {
        m_internal.BuildImageDescriptor(address, size, info.format);
    }
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchTransferForceWithCompute) || buffer.IsProtected()) {
        m_internal.BuildStorageBuffer(address, size);
    }
}

}  // namespace Core
