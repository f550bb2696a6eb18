// The recording state of a command buffer that binding, dynamic state,
// local storage, dispatch and transform feedback keep: one bound-pipeline
// record per pipeline kind, the dynamic values, the push constants, the
// thread storage buffers and the transform-feedback bindings, and the
// records passed between those steps.
#ifndef UMD_VULKAN_CMDBUF_RECORDING_STATE_H
#define UMD_VULKAN_CMDBUF_RECORDING_STATE_H

#include <array>
#include <cstdint>
#include <new>

#include "umd/desc/cq_format.h"
#include "umd/desc/xfb_state_block.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdlist/job_emit.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/descriptor_set.h"

namespace Core {

constexpr uint32_t BOUND_SET_SLOTS = 70;
constexpr uint32_t DYNAMIC_OFFSETS = 12;
constexpr uint32_t DYNAMIC_OFFSET_BYTES = DYNAMIC_OFFSETS * 4;
constexpr uint32_t PUSH_CONSTANT_BYTES = 256;
constexpr uint32_t GLES_SET_SLOTS = 30;

constexpr uint32_t MAX_XFB_BINDINGS = 4;

// What the command buffer keeps of transform feedback: the windows bound,
// the windows as the draws recorded so far left them (sizes whole, where
// the state block in command memory holds 32 bits), and the command-memory
// blocks the draws and the position patches share.
struct XfbState {
    DescLayout::Xfb::Window windows[MAX_XFB_BINDINGS];
    DescLayout::Xfb::Window live[MAX_XFB_BINDINGS];
    uint64_t remainingBuffer = 0;
    uint64_t strideRecord = 0;
    uint64_t queryAddress = 0;
    uint32_t firstBinding = 0;
    uint32_t bindingCount = 0;
    uint64_t rmuAddress = 0;
    bool active = false;
    uint32_t vertexCount = 0;
    uint32_t instanceCount = 0;
};

// One storage buffer of the thread storage: a 5-bit size code and its
// address; code 0 with address 0 is no buffer.
struct BufferInfo {
    uint32_t sizeCode = 0;
    uint64_t address = 0;
};

// What a command buffer remembers of the pipeline bound for one kind.
struct BoundPipelineInfo {
    const Program* program = nullptr;
    bool bound = false;
    bool m_refreshPrefetch = false;
    uint8_t compressPrimitiveId = 0;
    uint32_t variant = 0;
    uint32_t programGeneration = 0;
    // The variant record of `program` and `variant` as the bind found it, so
    // that draws need not look it up again; it holds only while both are
    // the ones it was taken for.
    const Program* variantProgram = nullptr;
    uint32_t variantKey = 0;
    const VariantInfo* variantInfo = nullptr;
    uint32_t m_uniformStageMask = 0;
    std::array<uint64_t, BOUND_SET_SLOTS> setAddresses{};
    std::array<uint32_t, DYNAMIC_OFFSETS> dynamicOffsets{};
    uint32_t dynOffsetDirtyBits = 0;
    uint32_t setChangedMask = 0;
    struct GlesSetState* m_glesSetStates = nullptr;
    bool m_textureSetExpanded = false;
    uint32_t m_resourceDirtyMask = 0;
    uint32_t changeCount = 0;
    Pipeline* pipeline = nullptr;
    const PipelineLayout* layout = nullptr;
    uint64_t lastTsdValue = 0;
    uint32_t tlsSize = 0;
    uint32_t wlsSize = 0;
    GpuTsd* tsd = nullptr;
    GpuTsdExt* tsdExt = nullptr;
    GpuRmu* currentRmu = nullptr;
    // The last draw built the tables of the bound program and nothing was
    // bound since: a draw may point at that draw's tables and
    // resource-mapping block unless a resource change meets
    // `tablesResourceMask` or a set of `tablesSetMask` was rebound.
    bool tablesCurrent = false;
    uint32_t tablesResourceMask = 0;
    uint32_t tablesSetMask = 0;
    // The shader-binding build of the last draw left the command area as a
    // new build would leave it, until a bind or a rebound set of
    // `sbdSetMask` (the fragment stage's prefetched sets): a draw whose
    // resource-mapping tables must be rebuilt may still keep it.
    bool sbdCurrent = false;
    uint32_t sbdSetMask = 0;
    // The last advanced-filter write pointed at a filter table.
    bool afsharpWritten = false;
    // A one-shot table of 16-byte constant-buffer descriptors that the next
    // geometry-pass table build reads in place of every set's own; null
    // when none.
    const uint8_t* overrideCsharpTable = nullptr;
    // Internal-uniform buffer count of each stage kind, as last written
    // (the subpass-shading stage's included).
    std::array<uint32_t, SHADER_KIND_COUNT> internalUniformCounts{};
};

// Room for the bound-pipeline record of a table build that was given none,
// the record made only when asked for: a builder keeps one on its stack,
// and every draw passes through several builders with a state of its own
// (the record is some 850 bytes, too many to zero each time or to keep per
// thread).
class UnboundState {
public:
    UnboundState() {}
    ~UnboundState()
    {
        if (m_made) {
            m_record.~BoundPipelineInfo();
        }
    }
    UnboundState(const UnboundState&) = delete;
    UnboundState& operator=(const UnboundState&) = delete;

    BoundPipelineInfo& Make()
    {
        if (!m_made) {
            ::new (static_cast<void*>(&m_record)) BoundPipelineInfo();
            m_made = true;
        }
        return m_record;
    }

private:
    union {
        BoundPipelineInfo m_record;
    };
    bool m_made = false;
};

// One GLES descriptor-set slot: {dirty, null table written, count,
// previous count}.
struct GlesSetState {
    uint8_t dirty = 0;
    uint8_t nullWritten = 0;
    uint8_t count = 0;
    uint8_t previousCount = 0;
};

// The draw path's dynamic values that pre-binning PSO copies take.
// The dynamic values the setters and pipeline binding keep.
struct DynamicValues {
    Dynstate dynstate;
    float blendConstants[4] = {};
    bool blendConstantsChanged = false;
    bool blendConstantsFromPipeline = false;
    float depthBiasConstFactor = 0.0f;
    bool depthBiasChanged = false;
    float lineWidth = 0.0f;
    uint32_t combinerOps[2] = {};
    bool staticViewport = false;
    const Viewport* viewports = nullptr;
    bool staticScissor = false;
    const Rect2D* scissors = nullptr;
    uint32_t pipelineDynStateMask = 0;
    bool staticPso = false;
    bool dynStateValid = false;
    bool needDynPso = false;
    const uint32_t* staticPsoData = nullptr;
    // The pipeline whose PSO state the next setter or PSO starts from
    // (null: the all-zero record), and whether that copy is still due.
    const PipelineInfo* copySource = nullptr;
    bool copyPending = false;
    // A bind or setter ran since the last PSO was built.
    bool rebuildPending = false;
    uint64_t lastPsoAddress = 0;
};

// The bound index buffer: the binning job's index code (GpuBjdIndexType),
// and the range, 0 and 0 when the offset lies at or past the buffer's end.
struct IndexBufferBinding {
    uint32_t type = 0;
    uint64_t address = 0;
    uint32_t size = 0;
};

// The uniform resource table: the three buffers it names and the table
// itself, renewed when its push constants or miscellaneous block change.
constexpr uint32_t URT_TARGETS = 3;
struct UrtRecord {
    uint64_t targets[URT_TARGETS] = {};
    uint64_t current = 0;
};

struct ConstFoldingMergeInfo {
    void* encoder = nullptr;
    bool pending = false;
    // Debug builds: the deferred job list that took a lone fragment
    // folding job's fixed index, which one list may hold once.
    const void* loneJobList = nullptr;
};

// The per-draw resource context handed to a program's table builders.
struct ResourceInfo {
    BoundPipelineInfo* pipelineInfo = nullptr;
    struct ResourceState* resourceState = nullptr;
    uint32_t* jobCounter = nullptr;
    PipelineLayout* pipelineLayout = nullptr;
    uint32_t stageMask = 0;
    uint32_t* resourceChangeMask = nullptr;
    uint64_t* xfbRmuSlot = nullptr;
    // The command buffer's internal buffers by URT index (none: null).
    const uint64_t* urtAddresses = nullptr;
    uint32_t urtAddressCount = 0;
    // The bound constant-buffer table (16 bytes a descriptor), 0 when none:
    // stages whose own data is not buffer 0 read it as it is.
    uint64_t constantBufferTable = 0;
    uint64_t scratchBlock = 0;
    uint64_t indirectAddress = 0;
    bool isProtected = false;
    // The resource table the build made (0 and 0 when none): jobs split
    // from one dispatch each get a copy of it.
    uint64_t tableAddress = 0;
    uint32_t tableSize = 0;
};

struct ClProfilingParam {
    bool enabled = false;
    uint64_t* startTime = nullptr;
    uint64_t* endTime = nullptr;
};

struct ClDispatchInfo {
    uint32_t localSize[3] = {};
    uint32_t lastGroupSize[3] = {};
    uint32_t globalOffset[3] = {};
    ClProfilingParam profiling;
};

struct DispatchParam {
    bool indirect = false;
    uint32_t baseGroup[3] = {};
    uint32_t groupCount[3] = {};
    uint64_t indirectAddress = 0;
    const ClDispatchInfo* clInfo = nullptr;
};

struct SampleLocation {
    float x;
    float y;
};

struct SampleLocationsInfo {
    uint32_t sampleLocationsPerPixel = 0;
    uint32_t gridWidth = 0;
    uint32_t gridHeight = 0;
    uint32_t sampleLocationsCount = 0;
    const SampleLocation* sampleLocations = nullptr;
};

}  // namespace Core

#endif
