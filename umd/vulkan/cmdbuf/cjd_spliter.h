// Splitting a kernel dispatch into compute jobs.
//
// A compute job descriptor counts at most 65536 work groups per dimension.
// A dispatch of the OpenCL-style kernel path (one that carries work-group
// information) asking for more is cut into sub-dispatches of at most 65536
// groups per dimension, x varying fastest, each with its own base group,
// global offset and last-group size.  The dispatch path builds the first
// job itself; BuildRestCjds builds the others, each with its own copy of
// the resource table in which DMA copies replace the implicit kernel
// arguments (global offset and group-id offset).
#ifndef UMD_VULKAN_CMDBUF_CJD_SPLITER_H
#define UMD_VULKAN_CMDBUF_CJD_SPLITER_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/shader/stage/build_records.h"

namespace Core {

class CommandBufferInternal;
class CommandListPool;
class CommandMemAllocator;
class ComputeShader;
class Device;
struct ClWorkgroupData;

// The device's shader cores, which a compute job's task split divides
// among; 0 without a physical device.
uint32_t GetCoreCount(const Device& device);

// The compute stage's part of a compute job: the job's dimensions, split
// positions, task split and base group, written into the command area's
// compute job; 3, with nothing written, when the counts do not fit the
// dimensions word.  The encoder records into a command list, or writes an
// image whose base bit is the compute job's (instantiated for both).
template <typename Encoder>
ErrorCode SetComputeDimension(const ComputeShader& shader, const Device& device, Encoder& encoder,
                              const DispatchParam& param, uint32_t variant, ClWorkgroupData* data);
// The group counts a Vulkan direct dispatch's shader reads from the
// internal compute uniforms (other dispatches write nothing), into a
// command area or, through an image encoder, a compute command area.
template <typename Encoder>
ErrorCode BuildInternalComputeUniform(const ComputeShader& shader, Encoder& encoder, const DispatchParam& param,
                                      uint32_t blockByte);

class CjdSpliter {
public:
    // Work groups one job holds per dimension.
    static constexpr uint32_t MAX_GROUPS = 65536;
    // Per sub-dispatch: global offset x, y, z, then group-id offset x, y, z.
    static constexpr uint32_t IMPLICIT_ARGS_BYTES = 24;
    static constexpr uint32_t IMPLICIT_ARG_BYTES = 12;
    static constexpr uint16_t IMPLICIT_ARG_ABSENT = 0xFFFF;

    CjdSpliter(const DispatchParam& param, HostMemAllocator& allocator);
    ~CjdSpliter() = default;
    CjdSpliter(const CjdSpliter&) = delete;
    CjdSpliter& operator=(const CjdSpliter&) = delete;

    // A count of exactly 65536 fits one job.
    bool NeedSplit() const;
    // The sub-dispatches, x fastest, or the given dispatch itself when it
    // needs no split; null when the arena is exhausted.
    const DispatchParam* Split();
    // Builds, stores and lists the jobs of sub-dispatches 1 and up: 1 when
    // the command area cannot be stored, 2 on any other allocation failure
    // (jobs already listed stay, and no copy is emitted).
    ErrorCode BuildRestCjds(CommandBufferInternal& cmd, ResourceInfo& resources, Utils::Vector<uint64_t>& jobs);
    // The implicit arguments of every sub-dispatch in fresh command memory,
    // or 0 when there are none or no memory is left.
    uint64_t GetImplicitArgsBuffer(CommandMemAllocator& allocator) const;
    void FillTqflGlobalOffsetPlusHdsdvOffset(const DispatchParam& sub, uint32_t* out) const;
    void FillTqflGroupIdHdsdvOffset(const DispatchParam& sub, uint32_t* out) const;

    uint32_t GetCount() const { return m_count; }

private:
    SimpleAllocator m_arena;
    const DispatchParam& m_param;
    uint32_t m_count = 0;
    DispatchParam* m_subs = nullptr;
    ClDispatchInfo* m_infos = nullptr;
};

// Helpers with which the compute stage packs job dimensions.
uint32_t GetJobTaskSplit(uint32_t base, const DispatchParam& dispatch, uint32_t coreCount, uint32_t maxSplit);
bool IsOffsetOverLimit(const DispatchParam& dispatch);
uint32_t GetClEndInvocationId(const DispatchParam& dispatch, uint32_t shift1, uint32_t shift2);
uint32_t GetClGlobalOffsetId(const DispatchParam& dispatch, uint32_t shift1, uint32_t shift2);
uint64_t GetSplitValue(uint64_t value, uint32_t shift, uint32_t width);
uint64_t GetWorkgroupTotalSize(uint64_t packed, uint32_t shift1, uint32_t shift2, uint32_t shift3);

struct PipelineConstraintCfgInfo;
class CommandMemAllocator;

class ProgramConstraintInternal {
public:
    // The GPU gives a work group at least 16 bytes of local storage.
    static void PatchWlsSize(uint32_t& size);
    // Points the draw-call descriptor at the variant's PSO with the given
    // depth clamp: the variant's own when it already has it, else a patched
    // copy in command memory (1 when that memory cannot be had).
    template <typename Encoder>
    static ErrorCode PatchDepthClamp(const PipelineConstraintCfgInfo& cfg, Encoder& encoder,
                                     CommandMemAllocator& memory, bool depthClamp, uint32_t* updateMask);
};

}  // namespace Core

#endif
