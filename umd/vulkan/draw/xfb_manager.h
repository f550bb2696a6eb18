// The transform-feedback manager: the output windows a command buffer
// binds, where each transform-feedback draw may write and how much, the
// advance of the windows after the draw, and the moves of byte counts
// between the windows and the application's counter buffers.
//
// Without counter buffers every position is known while recording (CPU
// mode): the limits go straight into the draws.  Once counter buffers are
// given (extended mode) positions depend on the GPU: DMA jobs copy the
// windows and limits into each draw, and a position-patch job of the FCP
// unit advances them after it.
#ifndef UMD_VULKAN_DRAW_XFB_MANAGER_H
#define UMD_VULKAN_DRAW_XFB_MANAGER_H

#include <cstdint>

#include "umd/utils/containers/vector.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/descriptor_set.h"

namespace Core {

class CommandBufferInternal;
class QueryPool;

constexpr uint32_t XFB_REMAINING_BUFFER_BYTES = DescLayout::Xfb::STATE_BYTES;
constexpr uint32_t XFB_QUERY_BYTES = 32;

// What a transform-feedback draw is: an ordinary draw, the third pass of
// the emulated tessellation, the post-binning job of the emulated geometry
// stage.
enum XfbTypes : uint32_t { XFB_TYPE_DRAW = 0, XFB_TYPE_TESSELLATION = 1, XFB_TYPE_GEOMETRY = 2 };

struct BindXfbBufferInfo {
    uint32_t firstBinding;
    uint32_t bindingCount;
    Buffer* const* buffers;
    const uint64_t* offsets;   // may be null
    const uint64_t* sizes;     // may be null
};

// Begin and end take the same record.
struct BeginXfbBufferInfo {
    uint32_t firstCounterBuffer;
    uint32_t counterBufferCount;
    Buffer* const* counterBuffers;
    const uint64_t* counterBufferOffsets;
};

// A draw whose vertex count is the bytes a counter buffer holds past
// `counterOffset`, in whole vertices of `vertexStride` bytes (not 0).
struct ByteCountDrawInfo {
    uint32_t instanceCount;
    uint32_t firstInstance;
    uint64_t counterAddress;   // the counter's 32-bit word
    uint32_t counterOffset;
    uint32_t vertexStride;
};

namespace XfbManager {

// Binds windows first .. first + count - 1; a bad binding sets error 2 and
// keeps the windows bound before it.  Refused while transform feedback is
// active.
void BindXfbBuffers(CommandBufferInternal& commandBuffer, const BindXfbBufferInfo& info);
void BeginXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo& info);
// Stores each binding's bytes written into its counter buffer, if given.
void EndXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo& info);
// Copies the 96-byte state block to `address`, or back from it with
// `restore`: by DMA in extended mode, at once otherwise.
void CopyXfbRemainingBuffer(CommandBufferInternal& commandBuffer, uint64_t address, bool restore);
// Makes the block the binning jobs count primitives into: the active
// primitives-generated query's, else 32 new zeroed bytes.
void CreateXfbQuery(CommandBufferInternal& commandBuffer);
// The transform-feedback stream queries of Vulkan command buffers.
ErrorCode BeginXfbQuery(CommandBufferInternal& commandBuffer, bool inRenderPass);
ErrorCode EndXfbQuery(CommandBufferInternal& commandBuffer, QueryPool& pool, uint32_t index, bool inRenderPass);
// The primitive limit of a draw recording into transform feedback, written
// into its binning job at `baseBit` of the binning area.
void SetMaxXfPrimitiveOnCpu(CommandBufferInternal& commandBuffer, uint32_t vertexCount, uint32_t instanceCount,
                            uint32_t baseBit);
// Emits a draw's binning job together with its transform-feedback work,
// consuming the vertex-job barrier request.
void ProcessXfb(CommandBufferInternal& commandBuffer, uint64_t jobAddress, uint32_t type);
// The binning-job fields of transform feedback for the draws that follow.
void SetBjdForXfb(CommandBufferInternal& commandBuffer, uint32_t type);
// Emits the stored third-pass jobs of the emulated tessellation, each with
// the window DMA before it and the position patch after it, whatever the
// mode.  `rmuAddresses` holds the tables of the last jobs, one each, those
// stored while transform feedback was active; a job without a table (0
// while paused) goes out alone.  The state's table is left as it was.
void ProcessTSXfb(CommandBufferInternal& commandBuffer, const Utils::Vector<JobInfo>& jobs,
                  const Utils::Vector<uint64_t>& rmuAddresses);
// While transform feedback is active or paused, the emulated geometry
// stage's post-binning table becomes the one the output slots are in.
void SaveRmuAddrForGSXfb(CommandBufferInternal& commandBuffer, const GpuRmu& rmu);
// The 16-byte indirect record of a byte-count draw: recorded as {0,
// instanceCount, 0, firstInstance}, its vertex count filled in by jobs on
// the binning channel when they run.  0 when command memory ran out (the
// error is set).
uint64_t BuildByteCountRecord(CommandBufferInternal& commandBuffer, const ByteCountDrawInfo& info);
// A paused draw writes nothing: its vertex capacity is filled with 0.
void ClearXfbRemainingCapacity(CommandBufferInternal& commandBuffer);

}  // namespace XfbManager

}  // namespace Core

#endif
