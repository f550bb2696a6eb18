// The render target of one transfer draw and the command areas made for
// it.  Transfers own the record; it lives down here because the render
// pass's render-target patches for transfers read it too.
#ifndef UMD_VULKAN_RENDERPASS_TRANSFER_VIEW_INFO_H
#define UMD_VULKAN_RENDERPASS_TRANSFER_VIEW_INFO_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/format_tables.h"

namespace Core {

class ImageView;
struct CommandAreaRender;
struct FrameShaderCommandArea;
struct JitMem;

// A range and the size, in clumps, of the whole surface it lies in.  The
// range's maxima are inclusive here, unlike a render area's.
struct TransferRegion {
    Range2D range;
    uint32_t width;
    uint32_t height;
};

// Attachment slots of transfers: the render-target mask's bits, which also
// index the ten-entry view arrays (0-7 colour, 8 depth, 9 stencil).
constexpr uint32_t TRANSFER_VIEW_SLOTS = 10;
constexpr uint32_t TRANSFER_DEPTH_SLOT = 8;
static_assert(RENDER_TARGET_DEPTH == 1U << TRANSFER_DEPTH_SLOT && RENDER_TARGET_STENCIL == 1U << TRANSFER_STENCIL_SLOT,
              "a slot's bit in the mask is its index");

enum CompressMode : uint32_t {
    COMPRESS_MODE_NONE = 0,
    COMPRESS_MODE_COMPRESS = 1,    // into the VRLC block form
    COMPRESS_MODE_DECOMPRESS = 2,  // a VRLC image rewritten uncompressed
};

struct TransferImageViewInfo {
    static constexpr uint32_t RENDER_VIEWS = 8;

    explicit TransferImageViewInfo(const HostMemAllocator& allocator) : clearValues(allocator) {}
    ~TransferImageViewInfo() = default;
    TransferImageViewInfo(const TransferImageViewInfo&) = delete;
    TransferImageViewInfo& operator=(const TransferImageViewInfo&) = delete;

    // Every field back to zero; the clear values go, their storage stays
    // for the next draw of the same operation.
    void Clear()
    {
        for (ImageView*& view : renderViews) {
            view = nullptr;
        }
        renderViewCount = 0;
        compressMode = COMPRESS_MODE_NONE;
        fakeFormat = 0;
        region = {};
        clearValues.Clear();
        jitMem = nullptr;
        renderArea = nullptr;
        frameShaderArea = nullptr;
        renderJobIndex = 0;
        needReadback = false;
        oneBinEnable = false;
        preFrameTexcoordMode = 0;
        needPatchComponentMapping = false;
        ditheringEnabled = false;
        for (ImageView*& view : readbackViews) {
            view = nullptr;
        }
        readbackMask = 0;
    }

    ImageView* renderViews[RENDER_VIEWS] = {};
    // Also chooses the size of the render command area.
    uint32_t renderViewCount = 0;
    CompressMode compressMode = COMPRESS_MODE_NONE;
    // Stands in for the target's format when not 0.
    Format fakeFormat = 0;
    TransferRegion region = {};
    // One per view.
    ClearValueVector clearValues;
    // The heap of the tiling job.
    JitMem* jitMem = nullptr;
    CommandAreaRender* renderArea = nullptr;
    FrameShaderCommandArea* frameShaderArea = nullptr;
    uint32_t renderJobIndex = 0;
    // The target's stored contents come back into the tile buffer first.
    bool needReadback = false;
    bool oneBinEnable = false;
    uint32_t preFrameTexcoordMode = 0;
    bool needPatchComponentMapping = false;
    bool ditheringEnabled = false;
    ImageView* readbackViews[TRANSFER_VIEW_SLOTS] = {};
    uint32_t readbackMask = 0;
};

}  // namespace Core

#endif
