// The operations that run a built-in program of the FCP unit on data the
// GPU produces or reads when the job runs: the copy of query results, the
// sum of an occlusion query's per-cluster counters, the patch of a compute
// job from indirect dispatch parameters, the CRC-flag update of a
// render-target descriptor, the geometry and transform-feedback patches and
// the bin-sorting data.  Each lays out its input buffers (constant-buffer
// entries), the parts of them the unit packs into its TCM (packages) and
// the one block the program writes back (the output command).
//
// Every operation refuses (3, nothing allocated or emitted) a layout whose
// sizes do not fit their fields: 13 bits for an entry, 12 for a package's
// offset and size, 10 for the TCM sizes and addresses.
//
// Callers construct an operation on the stack, call Emit once and drop it;
// the records named by pointer must live until Emit returns.
#ifndef UMD_VULKAN_CMDLIST_FCP_OPERATIONS_H
#define UMD_VULKAN_CMDLIST_FCP_OPERATIONS_H

#include <cstdint>

#include "umd/desc/fcp.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdlist/fcp_builder.h"
#include "umd/vulkan/cmdlist/query_results.h"
#include "umd/vulkan/cmdlist/job_emit.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

// The transform-feedback state block a draw patches, and the blocks the
// patch reads: the primitive query and the strides.
struct XfbData {
    uint32_t stateBytes;
    uint64_t stateAddress;
    uint32_t queryBytes;
    uint64_t queryAddress;
    uint32_t strideBytes;
    uint64_t strideAddress;
};

}  // namespace Core

namespace Core::Fcp {

// A device-side copy of query results, as the query pool describes it.
// The source slots hold `sourceValues` 64-bit words each, the availability
// word last (a slot of one word is available once that word is not 0), of
// which the first `resultValues` are returned; slots lie `srcStride` bytes
// apart.  A result-value count of 0 means the source words less the
// availability word (one at least), a source stride of 0 the source words'
// bytes.
struct QueryData {
    QueryPoolResultsFormat format;
    uint32_t resultBytes;      // source bytes of all the queries, aligned up to 16
    uint32_t dstSpace;         // bytes from dstAddress to the end of the buffer
    uint64_t srcAddress;       // the first query's slot
    uint64_t dstAddress;       // buffer address plus dstOffset
    QueryType queryType;
    uint32_t sourceValues;
    uint32_t resultValues;
    uint32_t srcStride;
};

// One occlusion query's per-cluster counters and its result slot.
struct ProcessQueryPoolResultsInfo {
    uint32_t gpcCount;
    uint32_t partialBytes;
    uint32_t resultBytes;
    uint64_t partialAddress;
    uint64_t resultAddress;
};

// What the geometry patch reads of a geometry draw: its FCP input record,
// the FCP output record the patch rewrites, and the count-query block.
// The geometry draw's own record starts with these six members.
struct GeometryPassRecords {
    uint32_t m_fcpInputSize;
    uint64_t m_fcpInput;
    uint32_t m_fcpOutputSize;
    uint64_t m_fcpOutput;
    uint32_t m_countQuerySize;
    uint64_t m_countQuery;
};

// The bins of a frame the bin sort covers, where the tiler's bin data is
// named (binDataPointerAddress holds its 48-bit address when the job runs)
// and the scratch memory the program writes, 64 bytes per slice.
struct BinSortInfo {
    uint32_t slices;
    uint32_t binsX;
    uint32_t binsY;
    uint32_t binsXEven;
    uint32_t binsYEven;
    uint64_t binDataPointerAddress;
    uint64_t scratch;
};

struct BuildInfo {
    Config* config;
    uint32_t paramBytes;
    BinSortInfo* info;
};

// Copies query results into a buffer in jobs whose input fits the
// program's 1024-byte input area, each job after the one before.
class CopyQueryPoolResults {
public:
    CopyQueryPoolResults(const QueryData& data, const char* name)
        : data(&data), label(name), config{GPU_FCP_TYPE_COPY_QUERY_RESULTS, nullptr, nullptr, 0, nullptr, 0}
    {
    }
    // 0; 1 when command memory is exhausted (the jobs of earlier groups
    // stay); 3 for a description the program cannot run.  The emit info
    // comes back with jobIndex advanced by the jobs emitted,
    // dependencyIndex the last job's index and chainEnd set.
    ErrorCode Emit(CommandMemAllocator& memory, CommandListPool& pool, JobEmitInfo& emit);

    // Queries of one job, for a copy whose slots lie srcStride bytes apart
    // and whose outputs take packedStride bytes each.
    static uint32_t QueriesPerJob(uint32_t srcStride, uint32_t packedStride);

    const QueryData* data;
    const char* label;
    Config config;
};

class CrcFlag : public FcpBuilder<CrcFlag> {
public:
    CrcFlag(bool wholeImage, uint64_t rtd, uint64_t flag)
        : FcpBuilder(GPU_FCP_TYPE_CRC_FLAG, ""), whole(wholeImage), rtdAddress(rtd), flagAddress(flag)
    {
    }
    ErrorCode Build(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit);

    bool whole;
    uint64_t rtdAddress;
    uint64_t flagAddress;
};

class DispatchIndirect : public FcpBuilder<DispatchIndirect> {
public:
    DispatchIndirect(uint64_t indirect, void* job, uint32_t cores)
        : FcpBuilder(GPU_FCP_TYPE_DISPATCH_INDIRECT, ""), indirectAddress(indirect), jobAddress(job),
          coreCount(cores)
    {
    }
    ErrorCode Build(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit);

    uint64_t indirectAddress;
    void* jobAddress;
    uint32_t coreCount;
};

class PatchGeometryPass : public FcpBuilder<PatchGeometryPass> {
public:
    explicit PatchGeometryPass(const GeometryPassRecords& records)
        : FcpBuilder(GPU_FCP_TYPE_GEOMETRY_PATCH, ""), data(records)
    {
    }
    ErrorCode Build(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit);

    GeometryPassRecords data;
};

class PatchXfbPosition : public FcpBuilder<PatchXfbPosition> {
public:
    explicit PatchXfbPosition(const XfbData& xfb) : FcpBuilder(GPU_FCP_TYPE_XFB_POSITION_PATCH, ""), data(xfb) {}
    ErrorCode Build(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit);

    XfbData data;
};

class ProcessOcclusionQuery : public FcpBuilder<ProcessOcclusionQuery> {
public:
    explicit ProcessOcclusionQuery(const ProcessQueryPoolResultsInfo& results)
        : FcpBuilder(GPU_FCP_TYPE_OCCLUSION_QUERY, ""), info(&results)
    {
    }
    ErrorCode Build(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit);

    const ProcessQueryPoolResultsInfo* info;
};

// The bin-sorting data: a DMA job first copies the bin data's address into
// the job's second entry, then the program reads the bins from there.
class BinPrimitiveSortBuilder : public FcpBuilder<BinPrimitiveSortBuilder> {
public:
    explicit BinPrimitiveSortBuilder(BinSortInfo& bins) : FcpBuilder(GPU_FCP_TYPE_BIN_PRIMITIVE_SORT, ""), info(&bins) {}
    ErrorCode Build(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit);

    ErrorCode SetupCsharp(CommandMemAllocator& memory, CommandListPool& pool, BuildInfo& build);
    ErrorCode BuildCsharpDma(CommandMemAllocator& memory, CommandListPool& pool, BuildInfo& build,
                             GpuFcpCsharp* entry);
    ErrorCode SetupPkc(CommandMemAllocator& memory, BuildInfo& build);
    ErrorCode SetupOutput(CommandMemAllocator& memory, BuildInfo& build);

    BinSortInfo* info;
};

}  // namespace Core::Fcp

#endif
