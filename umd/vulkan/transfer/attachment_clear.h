// The attachment clear inside a render pass: rectangles of the current
// subpass's attachments drawn as triangles into the tile buffer, one
// binning job per framebuffer layer that a rectangle touches.  The
// program writes each cleared colour attachment's value from the
// operation's constant block; depth travels as the vertices' depth and
// stencil in the build record.  One RGBA attachment that is not 32 bits a
// channel and is written whole also gets its colour as the blend constant.
#ifndef UMD_VULKAN_TRANSFER_ATTACHMENT_CLEAR_H
#define UMD_VULKAN_TRANSFER_ATTACHMENT_CLEAR_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/transfer/transfer_builder.h"
#include "umd/vulkan/transfer/transfer_types.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class Device;
class Program;

struct ClearAttachmentBuildInfo {
    uint32_t attachmentCount;
    const AttachmentClear* attachments;
    uint32_t rectCount;
    const ClearRect* rects;
    uint32_t viewMask;
    bool renderEnable;
};

struct ClearAttachmentOutputInfo {
    uint32_t jobCount;        // binning jobs built, added to
    uint32_t attachmentMask;  // render-target bits of the attachments cleared
    uint32_t x0;              // the first accepted rectangle, inclusive
    uint32_t y0;
    uint32_t x1;
    uint32_t y1;
    uint32_t rectCount;  // rectangles accepted
};

// One accepted rectangle: its layers and six (x, y, z, 1) vertices.
struct ClearRectRecord {
    static constexpr uint32_t VERTICES = 6;
    static constexpr uint32_t FLOATS = VERTICES * 4;
    uint32_t firstLayer;
    uint32_t lastLayer;
    uint32_t x0;
    uint32_t y0;
    uint32_t x1;
    uint32_t y1;
    float vertices[FLOATS];
};

namespace ShaderGenerator {

class ClearAttachment : public ProgramBuilder<ClearAttachment> {
public:
    ClearAttachment(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t colorMask, Format dsFormat,
                    uint32_t viewMask, uint32_t layerCount, bool blendConstant);

    ErrorCode BuildVertexShader(SourceBuilderInternal<2048>& builder);
    // No bindings: the clear values come from the constant block.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // layered (1 bit), blend constant (1), colour mask (8), arrayFlag (6),
    // the depth/stencil format (3: 1-7 for the seven depth/stencil formats,
    // else 0), each cleared slot's view format (8).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

    uint32_t GetArrayFlag() const { return m_arrayFlag; }

private:
    const Format* m_formats;
    Format m_dsFormat;
    bool m_layered;
    bool m_blendConstant;
    uint32_t m_arrayFlag;
};

}  // namespace ShaderGenerator

namespace TransferType {

template <typename Impl>
class ClearAttachmentCommon {
public:
    ClearAttachmentCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator&,
                          CommandListPool&, const RenderTargetState& state)
        : m_device(device), m_allocator(allocator), m_state(&state)
    {
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // Attachments and rectangles the state or the hardware cannot take are
    // skipped; a call that keeps none builds nothing and returns 0.
    ErrorCode Build(ClearAttachmentOutputInfo& out, const ClearAttachmentBuildInfo& info);

    uint32_t GetAttachmentMask() const { return m_attachmentMask; }
    uint32_t GetLayerCount() const { return m_layerCount; }
    Format GetDsFormat() const { return m_dsFormat; }
    uint32_t GetStencilWriteMask() const { return m_stencilWriteMask; }
    uint32_t GetColorWriteMask(uint32_t slot) const { return m_colorWriteMasks[slot]; }

protected:
    void Reset();
    void GatherAttachments(const ClearAttachmentBuildInfo& info);
    void GatherRects(const ClearAttachmentBuildInfo& info);

    const Device& m_device;
    HostMemAllocator& m_allocator;
    const RenderTargetState* m_state;
    uint32_t m_attachmentMask = 0;
    float m_depthClearValue = 0.0f;
    uint32_t m_stencilClearValue = 0;
    uint32_t m_stencilWriteMask = 0;
    uint32_t m_sampleCount = 0;
    uint32_t m_viewMask = 0;
    uint32_t m_layerCount = 0;
    uint32_t m_rectCount = 0;
    ClearRectRecord* m_rects = nullptr;
    Format m_colorFormats[TRANSFER_COLOR_SLOTS] = {};
    Format m_dsFormat = 0;
    uint32_t m_colorWriteMasks[TRANSFER_COLOR_SLOTS] = {};
    ClearValue m_clearColors[TRANSFER_COLOR_SLOTS] = {};
    uint8_t m_flag = 0;
};

class ClearAttachmentInternal : public ClearAttachmentCommon<ClearAttachmentInternal> {
public:
    ClearAttachmentInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                            CommandListPool& pool, const RenderTargetState& state);

    // The per-layer binning jobs of the gathered rectangles.
    ErrorCode BuildImpl(ClearAttachmentOutputInfo& out, bool renderEnable);
    ErrorCode GetProgram(const Program*& program);

    const TransferBuilderInternal& GetBuilder() const { return m_builder; }
    bool UsesBlendConstant() const { return m_blendConstant; }

private:
    TransferBuilderInternal m_builder;
    // Slot i's clear colour at byte 16 i.
    ClearValue m_constants[TRANSFER_COLOR_SLOTS] = {};
    bool m_blendConstant = false;
};

class ClearAttachment : public ClearAttachmentInternal {
public:
    using ClearAttachmentInternal::ClearAttachmentInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
