// A buffer view prebuilds, once at creation, the descriptors through which
// shaders read a range of a buffer as texels: always the texture form, the
// storage texel form when the buffer allows storage texel use, and the
// storage-buffer form for protected buffers.  Descriptor updates copy them.
#ifndef UMD_VULKAN_RESOURCE_BUFFER_VIEW_H
#define UMD_VULKAN_RESOURCE_BUFFER_VIEW_H

#include <cstdint>

#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/resource_descriptors.h"

namespace Core {

struct BufferViewCreateInfo {
    Format format;
    Buffer* buffer;
    uint64_t offset;
    // VK_WHOLE_SIZE: to the end of the buffer.
    uint64_t range;
    // Asked only by API mode 1 callers: build the storage texel form first.
    bool storage;
    // Handed on to the texture builder; null from Vulkan.
    const void* extraInfo;
};

class BufferViewInternal {
public:
    explicit BufferViewInternal(ApiMode apiMode);
    // The texture descriptor points at the record beside it.
    BufferViewInternal(const BufferViewInternal&) = delete;
    BufferViewInternal& operator=(const BufferViewInternal&) = delete;

    GpuUsharp* GetImageDescAddress() { return &m_imageDesc; }
    ExtraSetting* GetImageDescExtraAddress() { return &m_imageExtra; }
    GpuUsharp* GetStorageBufferAddress() { return &m_storageBufferDesc; }
    DescriptorInfo* GetTextureDescAddress() { return &m_textureDesc; }
    TextureExtraInfo* GetTextureDescExtraAddress() { return m_textureDesc.extra; }
    // The storage texel buffer takes the image class, every other the texture class.
    static DescriptorType GetDescriptorType(DescriptorTypeIndex type);

    void BuildTextureDescriptor(uint64_t address, uint64_t size, const BufferViewInfo& info, ApiMode apiMode);
    void BuildImageDescriptor(uint64_t address, uint64_t size, Format format);
    void BuildStorageBuffer(uint64_t address, uint64_t size);

private:
    GpuUsharp m_imageDesc = {};
    ExtraSetting m_imageExtra = {};
    GpuUsharp m_storageBufferDesc = {};
    DescriptorInfo m_textureDesc = {};
    TextureExtraInfo m_textureExtra = {};
};

class BufferView {
public:
    explicit BufferView(ApiMode apiMode) : m_apiMode(apiMode), m_internal(apiMode) {}
    // The buffer must be bound: the descriptors take its address now.
    void Init(const BufferViewCreateInfo& info);
    void InitInternal(Buffer& buffer, uint64_t address, uint64_t size, Format format);
    void BuildDescriptor(Buffer& buffer, uint64_t address, uint64_t size, const BufferViewInfo& info);
    ApiMode GetApiMode() const { return m_apiMode; }
    BufferViewInternal& GetBufferView() { return m_internal; }
    // The range the view covers, as Init resolved it.
    uint64_t GetAddress() const { return m_address; }
    uint64_t GetSize() const { return m_size; }

private:
    ApiMode m_apiMode;
    BufferViewInternal m_internal;
    uint64_t m_address = 0;
    uint64_t m_size = 0;
};

}  // namespace Core

#endif
