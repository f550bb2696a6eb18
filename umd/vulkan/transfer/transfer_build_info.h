// The records through which a transfer operation talks to its job builder
// and descriptor writer: the parameters of one transfer draw or dispatch
// and its coordinates; and the synchronisation every multi-region operation puts around its
// regions.
//
// Every transfer operation is a front over a Common template and an
// Internal class: the caller constructs it on its stack for one command,
// calls Build once with all regions, keeps the ErrorCode and destroys it.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_BUILD_INFO_H
#define UMD_VULKAN_TRANSFER_TRANSFER_BUILD_INFO_H

#include <cstdint>

#include "umd/desc/sync_channel.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/renderpass/transfer_view_info.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/pixel/surface_format.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

class BufferView;
class ImageView;
class Sampler;

// Range2D is the render pass's box (render_pass_instance.h); TransferRegion,
// the slots and CompressMode are transfer_view_info.h's.

// A layered draw (more than one layer) becomes an instanced binning draw
// starting at the layer.
struct MultiLayerInfo {
    uint32_t layerCount = 0;
    int32_t layerIndex = -1;
};

// What a transfer draw or dispatch is.
enum TransferKind : uint32_t {
    TRANSFER_KIND_NONE = 0,
    TRANSFER_KIND_IMAGE_TO_IMAGE = 1,
    TRANSFER_KIND_BUFFER_TO_IMAGE = 2,
    TRANSFER_KIND_CLEAR_ATTACHMENT = 3,
    TRANSFER_KIND_PIPELINE_BARRIER = 4,
    TRANSFER_KIND_COPY_BUFFER = 5,
    TRANSFER_KIND_FILL_BUFFER = 6,
    TRANSFER_KIND_CLEAR_YUV_IMAGE = 7,
    TRANSFER_KIND_CONVERT_YUV_IMAGE = 8,
};

// The frame-shader slot of a draw.
enum FrameShaderType : uint32_t {
    FRAME_SHADER_TYPE_NONE = 0,
    FRAME_SHADER_TYPE_PRE_FRAME = 1,
    FRAME_SHADER_TYPE_YUV_CLEAR = 2,
};

struct ImageToImageTransferBuildInfo {
    ImageView* views[TRANSFER_VIEW_SLOTS];
    uint32_t renderTargetMask;
    Format fakeFormat;  // 0: the sources are sampled in their own format
    bool decompressed;
};

struct BufferTransferBuildInfo {
    BufferView* srcBufferView;
    union {
        BufferView* dstBufferView;  // copies and fills
        bool swizzleRToA;           // buffer to image
    };
    uint32_t workGroupCountX;
};

constexpr uint32_t TRANSFER_COLOR_SLOTS = 8;

struct ClearAttachmentTransferBuildInfo {
    uint32_t attachmentMask;
    uint32_t stencilReference;
    uint32_t stencilWriteMask;
    bool hasBlendConstColor;
    uint16_t blendConstColor[TRANSFER_COLOR_SLOTS][4];
};

// The parameters of one transfer draw or dispatch.  The constructor sets
// only what it names; Construct gives a record that is zero everywhere
// else, whatever the storage held before.
struct TransferBuildInfo {
    TransferBuildInfo() = default;
    static void Construct(TransferBuildInfo& info);

    MultiLayerInfo multiLayer{};
    uint32_t kind = TRANSFER_KIND_NONE;
    FrameShaderType frameShaderType = FRAME_SHADER_TYPE_NONE;
    uint32_t sampleCount = 1;
    bool nearestFilter = true;
    bool isProtected = false;
    bool normCoords = false;
    bool srgbSkipDecode = false;
    bool binningPrefetch = false;
    Sampler* yuvSampler = nullptr;
    union {
        ImageToImageTransferBuildInfo imageInfo;  // kinds 1, 7, 8
        BufferTransferBuildInfo bufferInfo;       // kinds 2, 5, 6
        ClearAttachmentTransferBuildInfo clearInfo;  // kind 3
        bool pipelineBarrierEnable;               // kind 4
    };
};

// Four vertices of `componentCount` floats each, in triangle-strip order;
// no coordinates when the count is 0.
struct CoordinateInfo {
    uint32_t componentCount;
    const float* coords;
};

// The job index of a transfer's binning, compute and rendering jobs, each
// in a chain of its own (a tiling job takes the tiling index of subpass
// recording).
constexpr uint32_t TRANSFER_JOB_INDEX = 4;

// Missing input, or a path that needs the command lists on a transfer
// made without them.
constexpr ErrorCode EC_TRANSFER_NO_POOL = EC_RESERVED_5;

// The regions of one command between an opening and a closing sync: image
// transfers sync transfer to rendering and back, buffer transfers transfer
// to compute and back.  A region the operation's filter refuses is skipped;
// the first region that fails ends the command with its code, without the
// closing sync, and leaves the jobs of the regions before it recorded.
//   sync(src, dst)           records one pipeline-stage sync
//   valid(region) -> bool
//   build(region) -> ErrorCode
template <typename Region, typename Sync, typename Valid, typename Build>
ErrorCode BuildRegions(uint32_t channel, uint32_t count, const Region* regions, Sync&& sync, Valid&& valid,
                       Build&& build)
{
    sync(SYNC_CHANNEL_TRANSFER, channel);
    for (uint32_t i = 0; i < count; ++i) {
        if (!valid(regions[i])) {
            continue;
        }
        const ErrorCode result = build(regions[i]);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    sync(channel, SYNC_CHANNEL_TRANSFER);
    return EC_SUCCESS;
}

}  // namespace Core

#endif
