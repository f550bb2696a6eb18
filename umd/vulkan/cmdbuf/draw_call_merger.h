// Draw-call merging and state bundles of a command buffer.  This driver
// neither merges draws nor records state bundles, yet the recording code
// branches on what these fronts answer: every answer below is the one that
// keeps the caller on its ordinary path (record the draw itself, build its
// own tables, emit its own job).  None of them writes a command word or
// allocates memory.  A merging implementation may change an answer only
// together with the callers' branches for it.
#ifndef UMD_VULKAN_CMDBUF_DRAW_CALL_MERGER_H
#define UMD_VULKAN_CMDBUF_DRAW_CALL_MERGER_H

#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class CommandBufferInternal;
class CommandListPool;
class DescriptorSet;
class Pipeline;
class Program;
class RenderPassInstance;
struct CommandBufferBeginInfo;
struct GpuRmu;
struct ResourceInfo;

class DrawCallMergerBase {
public:
    struct DrawInfo {
        bool indexed = false;
        uint32_t count = 0;
        uint32_t instanceCount = 0;
        uint32_t first = 0;
        int32_t vertexOffset = 0;
        uint32_t firstInstance = 0;
    };
    // What TryMerge tells the draw path.  Dropped and merged make the
    // caller return without recording the draw; no draw is ever merged.
    enum TryMergeResult : uint32_t {
        MERGE_DROPPED = 0,
        MERGE_RECORD_NORMALLY = 1,
        MERGE_MERGED = 2,
    };
};

// Holds nothing of its command buffer: no operation reads it, and a
// reference kept here would dangle once the command buffer is moved.
class DrawCallMerger : public DrawCallMergerBase {
public:
    explicit DrawCallMerger(CommandBufferInternal&) {}

    uint32_t TryMerge(const DrawInfo&) { return MERGE_RECORD_NORMALLY; }
    bool IsMergeable() const { return false; }
    // Reached only for a mergeable draw, which never exists; failing keeps
    // a wrongly taken branch from recording a half-built draw.
    ErrorCode UpdateVertexBuffer(uint32_t) { return EC_FAILURE; }
    ErrorCode BuildSbd(const Program&, uint32_t, ResourceInfo&) { return EC_FAILURE; }
    ErrorCode BuildRmu(GpuRmu&, const Program&, ResourceInfo&) { return EC_FAILURE; }
    void SetupMergeDraw(uint64_t, GpuRmu*) {}
    void AddDraw() {}
    void CompleteMergeDraw() {}
    void BeginCommandBuffer(const CommandBufferBeginInfo&) {}
    void Reset() {}
    void SetPipeline(const Pipeline&, uint32_t) {}
    void DisableMergeDraw() {}
    void EnableMergeDraw() {}
    void CheckDescriptorSet(const DescriptorSet&) {}
    void ShowMemUsage() {}
    void ShowStatAndClear() {}
};

// Holds nothing of its encoder for the same reason as the merger.
class StateBundle {
public:
    explicit StateBundle(PayloadEncoder<1, CommandListPool>&) {}

    ErrorCode BeginSubpass(RenderPassInstance&) { return EC_SUCCESS; }
    ErrorCode EndSubpass(RenderPassInstance&) { return EC_SUCCESS; }
    ErrorCode BuildJobDoneSync(CommandListPool&) { return EC_SUCCESS; }
    void Reset() {}
};

}  // namespace Core

#endif
