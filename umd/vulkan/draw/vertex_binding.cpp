// Vertex and index buffer binding.  Vertex bindings stay on the host as
// vertex-buffer descriptors until a draw copies them into its own array;
// the index buffer goes straight into the binning job descriptor of the
// command area.
#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/resource/buffer.h"

namespace Core {

namespace {

using VbsharpEncoder = PayloadEncoder<2, void>;

void WriteVbsharp(VbsharpEncoder& encoder, uint32_t binding, uint64_t address, uint64_t size)
{
    const unsigned base = binding * GPU_VBSHARP_BITS;
    GpuVbsharpSetAddressEncode(encoder, static_cast<unsigned long>(address), base);
    GpuVbsharpSetSizeEncode(encoder, static_cast<unsigned int>(size), base);
}

// Both the start and the end of the range lie inside the table: a caller
// that passes more bindings than the table holds binds none of them.
bool BindingRangeValid(uint32_t first, uint32_t count)
{
    return first < VERTEX_BINDINGS && count <= VERTEX_BINDINGS - first;
}

bool RangeBinding(const Buffer* buffer, uint64_t offset, uint64_t& address, uint64_t& size)
{
    if (buffer == nullptr || offset >= buffer->GetSize()) {
        address = 0;
        size = 0;
        return false;
    }
    address = buffer->GetAddress() + offset;
    size = buffer->GetSize() - offset;
    return true;
}

}  // namespace

void CommandBufferInternal::BindVertexBuffers(uint32_t first, uint32_t count, Buffer* const* buffers,
                                              const uint64_t* offsets)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_mainEncoder.GetOrCreateCommandList(Gpu::EMIT_CHANNEL_BINNING);
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::VERTEX_BINDINGS;
    if (!BindingRangeValid(first, count)) {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Error binding, firstBinding = %u, bindingCount = %u", first, count);
        return;
    }
    VbsharpEncoder encoder(nullptr, m_vbsharpTable.data(), m_vbsharpTable.size(), 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t address = 0;
        uint64_t size = 0;
        RangeBinding(buffers[i], offsets[i], address, size);
        WriteVbsharp(encoder, first + i, address, size);
    }
}

void CommandBufferInternal::BindVertexBuffers2(uint32_t first, uint32_t count, Buffer* const* buffers,
                                               const uint64_t* offsets, const uint64_t* sizes,
                                               const uint64_t* strides)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_mainEncoder.GetOrCreateCommandList(Gpu::EMIT_CHANNEL_BINNING);
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::VERTEX_BINDINGS;
    if (!BindingRangeValid(first, count)) {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Error binding, firstBinding = %u, bindingCount = %u", first, count);
        return;
    }
    VbsharpEncoder encoder(nullptr, m_vbsharpTable.data(), m_vbsharpTable.size(), 0);
    uint32_t bindingStrides[VERTEX_BINDINGS] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t binding = first + i;
        const Buffer* buffer = buffers[i];
        uint64_t address = 0;
        uint64_t size = 0;
        if (buffer != nullptr) {
            // An explicit size keeps the address even past the buffer's end;
            // only the size to the end falls to 0 there.
            RangeBinding(buffer, offsets[i], address, size);
            address = buffer->GetAddress() + offsets[i];
            if (sizes != nullptr && sizes[i] != VK_WHOLE_SIZE) {
                size = sizes[i];
            }
            // The fetch unit reads whole strides: a size that is already a
            // multiple still grows by one, as the hardware expects.
            if (strides != nullptr && strides[i] != 0) {
                size = size + strides[i] - (size % strides[i]);
            }
        }
        WriteVbsharp(encoder, binding, address, size);
        if (strides != nullptr) {
            bindingStrides[binding] = static_cast<uint32_t>(strides[i]);
        }
    }
    SetVsBindingStride(first, count, bindingStrides);
}

void CommandBufferInternal::SetVsBindingStride(uint32_t first, uint32_t count, const uint32_t* strides)
{
    if (SetDynstatePreProcess(true) != EC_SUCCESS || !BindingRangeValid(first, count)) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_dynamic.dynstate.bindingStrides[first + i] = strides[first + i];
    }
}

void CommandBufferInternal::BindIndexBuffer(const Buffer* buffer, uint64_t offset, uint32_t indexType)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_mainEncoder.GetOrCreateCommandList(Gpu::EMIT_CHANNEL_BINNING);
    uint64_t address = 0;
    uint64_t size = 0;
    RangeBinding(buffer, offset, address, size);
    m_indexBuffer.type = Gpu::BjdIndexTypeOf(indexType);
    m_indexBuffer.address = address;
    m_indexBuffer.size = static_cast<uint32_t>(size);
    m_mainEncoder.SetDescHeaderCount(2);
    GpuBjdSetIndexBufferSizeEncode(m_mainEncoder, m_indexBuffer.size, 0);
    GpuBjdSetIndexBufferAddrEncode(m_mainEncoder, static_cast<unsigned long>(address), 0);
}

}  // namespace Core
