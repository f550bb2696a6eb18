// The job units as the model runs them: jobs emitted on a channel run in
// emission order once the jobs they name by index have completed and, for a
// barrier job, once every job emitted before it has.  Jobs with a memory
// effect perform it (set-value writes, FCP DMA copies and buffer clears);
// jobs that need shader cores complete without drawing and are recorded,
// once every record the hardware would read for them (through a binning or
// compute job's pointers) was found in mapped memory whole.  Descriptors
// are read through the layouts the driver writes them with.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "platform/kmd/kmd_cp.h"
#include "umd/desc/bindless.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/fsd.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/isd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"
#include "umd/desc/stage_desc.h"
#include "umd/desc/svd_cfd.h"
#include "umd/desc/tsd.h"
#include "umd/desc/vib.h"
#include "umd/utils/core/bits.h"

namespace Kmd {

namespace {

// The tiler keeps this much past the size its job gives for itself.
constexpr uint64_t TILER_HEAP_RESERVED_BYTES = 128;

// Bytes a job descriptor of each type occupies; 0 for a type the job units
// do not have.
uint32_t DescriptorBytes(uint32_t type)
{
    switch (type) {
    case GPU_JDH_JOB_TYPE_NULL:
    case GPU_JDH_JOB_TYPE_RAY_TRACING_AREA:
        return DescLayout::Jdh::BYTES;
    case GPU_JDH_JOB_TYPE_SET_VALUE:
        return DescLayout::Svd::BYTES;
    case GPU_JDH_JOB_TYPE_CACHE_FLUSH:
        return DescLayout::Cfd::BYTES;
    case GPU_JDH_JOB_TYPE_COMPUTE:
        return DescLayout::Cjd::BYTES;
    case GPU_JDH_JOB_TYPE_BINNING:
        return DescLayout::Bjd::BYTES;
    case GPU_JDH_JOB_TYPE_RENDER:
        return DescLayout::Rjd::BYTES;
    case GPU_JDH_JOB_TYPE_TILING:
        return DescLayout::Tjd::BYTES;
    default:
        return 0;
    }
}

// The vertex-buffer table entries a pass of the Pso reads: one past the
// highest binding its first `slots` vertex-input slots map to.
template <size_t... I>
uint64_t VertexBufferEntries(const uint8_t* mapping, uint64_t slots, std::index_sequence<I...>)
{
    uint64_t entries = 0;
    ((entries = I < slots ? std::max(entries, DescLayout::Load<DescLayout::Vbm::VibVb<I>>(mapping) + 1) : entries), ...);
    return entries;
}

template <typename Count, typename Mapping>
uint64_t VertexBufferTableBytes(const uint8_t* pso)
{
    uint8_t mapping[DescLayout::Vbm::BITS / 8];
    DescLayout::PutBits(mapping, 0, DescLayout::Vbm::BITS, DescLayout::Load<Mapping>(pso));
    const uint64_t slots = std::min<uint64_t>(DescLayout::Load<Count>(pso), DescLayout::Pso::VIB_COUNT);
    return VertexBufferEntries(mapping, slots, std::make_index_sequence<DescLayout::Pso::VIB_COUNT>{}) *
           GPU_VBSHARP_BYTES;
}

// The workgroup counts a compute job's dimensions word holds between its
// split positions; 0 for positions out of order.
std::array<uint32_t, 3> WorkgroupCounts(const uint8_t* cjd)
{
    using namespace DescLayout::Cjd;
    const uint64_t dimensions = DescLayout::Load<JobDimensions>(cjd);
    const uint64_t splits[4] = {DescLayout::Load<JobXsplit>(cjd), DescLayout::Load<JobYsplit>(cjd),
                                DescLayout::Load<JobZsplit>(cjd), JobDimensions::width};
    std::array<uint32_t, 3> counts{};
    for (size_t i = 0; i < 3; ++i) {
        if (splits[i] > splits[i + 1]) {
            return {};
        }
        counts[i] = static_cast<uint32_t>(
            ((dimensions >> splits[i]) & DescLayout::LowMaskOf(static_cast<unsigned>(splits[i + 1] - splits[i]))) + 1);
    }
    return counts;
}

// The GPU's timestamp counter: ticks of the period the device reports,
// counted, as the hardware's counter is, on a clock that never steps.
uint64_t Timestamp()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    return static_cast<uint64_t>(static_cast<double>(ns) / static_cast<double>(U32ToF32(GPU_TIMESTAMP_PERIOD_NS_BITS)));
}

}  // namespace

bool CommandProcessor::EmitJob(uint32_t channel, uint64_t address, bool chainEnd, const CpMemory& memory)
{
    const uint8_t* header = memory.bytes(memory.user, address, DescLayout::Jdh::BYTES);
    if (m_jobHook != nullptr) {
        m_jobHook(m_jobHookUser,
                  header == nullptr ? UINT32_MAX
                                    : static_cast<uint32_t>(DescLayout::Load<DescLayout::Jdh::JobType>(header)),
                  address);
    }
    if (header == nullptr) {
        return Fail(CP_FAULT_BAD_JOB);
    }
    CpJob job;
    job.channel = channel;
    job.address = address;
    job.chainEnd = chainEnd;
    job.sequence = m_nextSequence++;
    job.type = static_cast<uint32_t>(DescLayout::Load<DescLayout::Jdh::JobType>(header));
    job.index = static_cast<uint32_t>(DescLayout::Load<DescLayout::Jdh::JobIndex>(header));
    job.dependency1 = static_cast<uint32_t>(DescLayout::Load<DescLayout::Jdh::JobDependencyIndex1>(header));
    job.dependency2 = static_cast<uint32_t>(DescLayout::Load<DescLayout::Jdh::JobDependencyIndex2>(header));
    job.barrier = DescLayout::Load<DescLayout::Jdh::JobBarrier>(header) != 0;
    job.suppressPrefetch = DescLayout::Load<DescLayout::Jdh::SuppressPrefetch>(header) != 0;
    // The render-enable condition governs the shader work of draws and
    // dispatches only: query, timestamp and cache-flush jobs a driver emits
    // inside the same bracket still run, as Vulkan leaves them unconditioned.
    job.skipped = (job.type == GPU_JDH_JOB_TYPE_BINNING || job.type == GPU_JDH_JOB_TYPE_COMPUTE) &&
                  !RenderEnabled(memory);
    // A job index emitted again names the new job from now on.
    m_completedIndices.erase(job.index);
    m_chainIndices.insert(job.index);
    for (uint32_t dependency : {job.dependency1, job.dependency2}) {
        if (dependency != 0) {
            m_chainDependencies.insert(dependency);
        }
    }
    m_pending[channel % CP_CHANNELS].push_back(job);
    if (!Schedule(memory)) {
        return false;
    }
    return !chainEnd || CloseChain();
}

bool CommandProcessor::CloseChain()
{
    // A job waiting on an index its chain never emitted would wait for
    // ever: the chain's end is where that becomes certain.
    const bool lost = std::any_of(m_chainDependencies.begin(), m_chainDependencies.end(),
                                  [this](uint32_t index) { return m_chainIndices.count(index) == 0; });
    m_chainIndices.clear();
    m_chainDependencies.clear();
    return lost ? Fail(CP_FAULT_LOST_DEPENDENCY) : true;
}

bool CommandProcessor::Follow(CpJob& job, CpPointer what, uint64_t address, uint64_t bytes, const CpMemory& memory,
                              const uint8_t** out)
{
    const uint8_t* record = address == 0 ? nullptr : memory.bytes(memory.user, address, bytes);
    if (record == nullptr) {
        return Fail(CP_FAULT_BAD_POINTER, what);
    }
    if (job.followedCount < CP_FOLLOWED_MAX) {
        job.followed[job.followedCount++] = CpFollowed{what, address, bytes};
    }
    if (out != nullptr) {
        *out = record;
    }
    return true;
}

bool CommandProcessor::CheckShaderBindings(const uint8_t* sbd, uint64_t holder, const CpMemory& memory)
{
    using namespace DescLayout::Sbd;
    constexpr uint64_t EXPANDED_TSHARP_BYTES = 2 * GPU_TSHARP_BYTES;
    const uint64_t tsharpBytes = DescLayout::Load<TsharpExpForm>(sbd) != 0 ? EXPANDED_TSHARP_BYTES : GPU_TSHARP_BYTES;
    // Address in 16-byte units (the advanced-filter table's in 128-byte
    // units) and count held minus one.  A filter descriptor is read as one
    // 32-byte entry of the resource-mapping table it lies in.
    constexpr uint64_t FILTER_ENTRY_BYTES = 32;
    constexpr unsigned FILTER_ADDRESS_SHIFT = 7;
    const struct {
        uint64_t address;
        uint64_t count;
        uint64_t entryBytes;
    } tables[] = {
        {DescLayout::Load<TsharpAddr>(sbd) << 4, DescLayout::Load<TsharpCount>(sbd) + 1, tsharpBytes},
        {DescLayout::Load<SsharpAddr>(sbd) << 4, DescLayout::Load<SsharpCount>(sbd) + 1, GPU_SSHARP_BYTES},
        {DescLayout::Load<CsharpAddr>(sbd) << 4, DescLayout::Load<CsharpCount>(sbd) + 1, GPU_CSHARP_BYTES},
        {DescLayout::Load<UsharpAddr>(sbd) << 4, DescLayout::Load<UsharpCount>(sbd) + 1, GPU_USHARP_BYTES},
        {DescLayout::Load<AfsharpAddr>(sbd) << FILTER_ADDRESS_SHIFT, DescLayout::Load<AfsharpCount>(sbd) + 1,
         FILTER_ENTRY_BYTES},
    };
    for (const auto& table : tables) {
        if (table.address == 0) {
            continue;
        }
        if (memory.bytes(memory.user, Pointer32(holder, table.address), table.count * table.entryBytes) == nullptr) {
            return Fail(CP_FAULT_BAD_POINTER, CP_POINTER_SBD_TABLE);
        }
    }
    return true;
}

bool CommandProcessor::CheckThreadStorage(const uint8_t* tsd, const CpMemory& memory)
{
    using namespace DescLayout::Tsd;
    // Size codes count in 64 bits here: a code the 4 GiB window cannot
    // hold names memory that is not there.
    const struct {
        uint64_t base;
        uint64_t bytes;
        CpPointer what;
    } blocks[] = {
        {DescLayout::Load<TlsBasePtr>(tsd), (uint64_t{1} << DescLayout::Load<TlsSize>(tsd)) << Gpu::TLS_BASE_SHIFT,
         CP_POINTER_THREAD_STORAGE},
        {DescLayout::Load<WlsBasePtr>(tsd), (uint64_t{1} << DescLayout::Load<WlsSizeScale>(tsd))
                                                << Gpu::WLS_BASE_SHIFT,
         CP_POINTER_WORKGROUP_STORAGE},
    };
    for (const auto& block : blocks) {
        // A job whose programs use no such storage names none.
        if (block.base != 0 && memory.bytes(memory.user, block.base, block.bytes) == nullptr) {
            return Fail(CP_FAULT_BAD_POINTER, block.what);
        }
    }
    return true;
}

bool CommandProcessor::FollowRmu(CpJob& job, uint64_t address, const CpMemory& memory)
{
    using namespace DescLayout;
    const uint8_t* rmu = nullptr;
    if (!Follow(job, CP_POINTER_RMU, address, Rmu::BYTES, memory, &rmu)) {
        return false;
    }
    if (!m_followRmuTables) {
        return true;
    }
    // Each slot holds a table's address in 16-byte units (its low 32 bits;
    // the high half is the block's) and its length in 32-byte units minus
    // one; a slot without an address names no table.
    struct Slot {
        uint64_t count;
        uint64_t address;
    };
    const Slot slots[] = {
        {Load<Rmu::BvsCsRtRmuCount>(rmu), Load<Rmu::BvsCsRtRmuAddr>(rmu)},
        {Load<Rmu::TcsRmuCount>(rmu), Load<Rmu::TcsRmuAddr>(rmu)},
        {Load<Rmu::TesRmuCount>(rmu), Load<Rmu::TesRmuAddr>(rmu)},
        {Load<Rmu::AvsRmuCount>(rmu), Load<Rmu::AvsRmuAddr>(rmu)},
        {Load<Rmu::VsRmuCount>(rmu), Load<Rmu::VsRmuAddr>(rmu)},
        {Load<Rmu::FsRmuCount>(rmu), Load<Rmu::FsRmuAddr>(rmu)},
        {Load<Rmu::FcsRmuCount>(rmu), Load<Rmu::FcsRmuAddr>(rmu)},
    };
    for (const Slot& slot : slots) {
        const uint64_t low = (slot.address & 0x0FFFFFFFU) << 4;
        if (low != 0 && !Follow(job, CP_POINTER_RMU_TABLE, Pointer32(address, low), (slot.count + 1) * 32, memory)) {
            return false;
        }
    }
    return true;
}

bool CommandProcessor::FollowBinning(CpJob& job, const uint8_t* bjd, const CpMemory& memory)
{
    using namespace DescLayout;
    const uint8_t* dcd = nullptr;
    const uint8_t* dsc = nullptr;
    const uint8_t* tsd = nullptr;
    const uint64_t dcdAddress = Pointer32(job.address, Load<Bjd::DcdPtr>(bjd));
    const auto stageBindings = [&](unsigned bit) {
        return CheckShaderBindings(dsc + bit / 8, Pointer32(dcdAddress, Load<Dcd::DescrTblPtr>(dcd)) + bit / 8,
                                   memory);
    };
    if (!Follow(job, CP_POINTER_DCD, dcdAddress, Dcd::BYTES, memory, &dcd) ||
        !Follow(job, CP_POINTER_DYD, Pointer32(dcdAddress, Load<Dcd::DydPtr>(dcd)), Dyd::BYTES, memory) ||
        !Follow(job, CP_POINTER_SHADER_BINDINGS, Pointer32(dcdAddress, Load<Dcd::DescrTblPtr>(dcd)), Dsc::BYTES,
                memory, &dsc) ||
        !stageBindings(Dsc::VS_SBD) || !stageBindings(Dsc::FS_SBD) || !stageBindings(Dsc::BVS_SBD) ||
        !stageBindings(Dsc::TCS_SBD) || !stageBindings(Dsc::TES_SBD) ||
        !FollowRmu(job, Pointer32(dcdAddress, Load<Dcd::RmuPtr>(dcd)), memory) ||
        !Follow(job, CP_POINTER_BINDLESS, Pointer32(dcdAddress, Load<Dcd::BindlessPtr>(dcd)), Bindless::BYTES,
                memory) ||
        !Follow(job, CP_POINTER_TSD, Pointer32(dcdAddress, Load<Dcd::TsdPtr>(dcd)), Tsd::BYTES, memory, &tsd) ||
        !CheckThreadStorage(tsd, memory)) {
        return false;
    }
    if (!m_followShaderStage) {
        return true;
    }
    const uint8_t* pso = nullptr;
    if (!Follow(job, CP_POINTER_PSO, Pointer32(dcdAddress, Load<Dcd::PsoPtr>(dcd)), Pso::BYTES, memory, &pso)) {
        return false;
    }
    if (!m_followVertexBuffers) {
        return true;
    }
    // The vertex programs that run: the binning program when its
    // descriptor is on, the rendering program when the Pso enables it.
    const uint64_t psoAddress = Pointer32(dcdAddress, Load<Dcd::PsoPtr>(dcd));
    const uint8_t* bvsd = pso + Pso::Bvsd::offset / 8;
    const uint8_t* vsd = pso + Pso::Vsd::offset / 8;
    if (Load<Bvsd::VsOn>(bvsd) != 0 &&
        !Follow(job, CP_POINTER_BINNING_VERTEX_PROGRAM, Pointer32(psoAddress, Load<Bvsd::Pc>(bvsd)),
                CP_PROGRAM_MIN_BYTES, memory)) {
        return false;
    }
    if (Load<Pso::VsEnable>(pso) != 0 &&
        !Follow(job, CP_POINTER_VERTEX_PROGRAM, Pointer32(psoAddress, Load<Vsd::Pc>(vsd)), CP_PROGRAM_MIN_BYTES,
                memory)) {
        return false;
    }
    // A pass without vertex-input slots reads no table.
    const uint64_t binning = VertexBufferTableBytes<Pso::NumBinningVib, Pso::BinningVbMapping>(pso);
    const uint64_t rendering = VertexBufferTableBytes<Pso::NumRenderingVib, Pso::RenderingVbMapping>(pso);
    if ((binning != 0 && !Follow(job, CP_POINTER_BINNING_VERTEX_BUFFERS,
                                 Pointer32(dcdAddress, Load<Dcd::BinningVtxBufStPtr>(dcd)), binning, memory)) ||
        (rendering != 0 && !Follow(job, CP_POINTER_RENDERING_VERTEX_BUFFERS,
                                   Pointer32(dcdAddress, Load<Dcd::RenderingVtxBufStPtr>(dcd)), rendering, memory))) {
        return false;
    }
    return FollowFragment(job, pso, psoAddress, memory);
}

// What the fragment end reads where the Fsd runs a program: the program's
// code, and the interpolation set-up with the normal-attribute and
// prefetch elements its counts name, which must lie within its arrays.
bool CommandProcessor::FollowFragment(CpJob& job, const uint8_t* pso, uint64_t psoAddress, const CpMemory& memory)
{
    using namespace DescLayout;
    const uint8_t* fsd = pso + Pso::Fsd::offset / 8;
    if (Load<Fsd::FsOn>(fsd) == 0) {
        return true;
    }
    if (!Follow(job, CP_POINTER_FRAGMENT_PROGRAM, Pointer32(psoAddress, Load<Fsd::Pc>(fsd)), CP_PROGRAM_MIN_BYTES,
                memory)) {
        return false;
    }
    const uint64_t isdAddress = psoAddress + Pso::Isd::offset / 8;
    const uint8_t* isd = memory.bytes(memory.user, isdAddress, Isd::PfdArray::offset / 8);
    if (isd == nullptr) {
        return Fail(CP_FAULT_BAD_POINTER, CP_POINTER_INTERPOLATION);
    }
    const uint64_t normal = Load<Isd::NumNormalAttr>(isd);
    const uint64_t prefetch = Load<Isd::NumPrefetchAttr>(isd);
    if (normal > Isd::NAD_COUNT || prefetch > Isd::PFD_COUNT) {
        return Fail(CP_FAULT_BAD_JOB, CP_POINTER_INTERPOLATION);
    }
    // The elements in use, read whole: the last named Nad ends the extent.
    const uint64_t bytes = (Isd::NadArray::offset + normal * Isd::NadArray::stride) / 8;
    return Follow(job, CP_POINTER_INTERPOLATION, isdAddress, bytes, memory);
}

bool CommandProcessor::FollowFrameShaders(CpJob& job, uint64_t fbd, const CpMemory& memory)
{
    using namespace DescLayout;
    // The post-frame draw-call descriptor follows the pre-frame one.
    constexpr uint64_t POST_FRAME_DCD_OFFSET = 64;
    const uint8_t* frame = memory.bytes(memory.user, fbd, Fbd::BYTES);
    const bool pre = Load<Fbd::PreFrame>(frame) != 0;
    const bool post = Load<Fbd::PostFrame>(frame) != 0;
    if (!pre && !post) {
        return true;
    }
    const uint64_t area = Pointer32(fbd, Load<Fbd::FrameShaderDcdPtr>(frame));
    if (area == 0) {
        return Fail(CP_FAULT_BAD_POINTER, CP_POINTER_FRAME_SHADER_DCD);
    }
    return (!pre || FollowFrameShaderDraw(job, area, memory)) &&
           (!post || FollowFrameShaderDraw(job, area + POST_FRAME_DCD_OFFSET, memory));
}

bool CommandProcessor::FollowFrameShaderDraw(CpJob& job, uint64_t dcdAddress, const CpMemory& memory)
{
    using namespace DescLayout;
    const uint8_t* dcd = nullptr;
    const uint8_t* tsd = nullptr;
    return Follow(job, CP_POINTER_FRAME_SHADER_DCD, dcdAddress, Dcd::BYTES, memory, &dcd) &&
           Follow(job, CP_POINTER_PSO, Pointer32(dcdAddress, Load<Dcd::PsoPtr>(dcd)), Pso::BYTES, memory) &&
           Follow(job, CP_POINTER_DYD, Pointer32(dcdAddress, Load<Dcd::DydPtr>(dcd)), Dyd::BYTES, memory) &&
           Follow(job, CP_POINTER_SHADER_BINDINGS, Pointer32(dcdAddress, Load<Dcd::DescrTblPtr>(dcd)), Dsc::BYTES,
                  memory) &&
           FollowRmu(job, Pointer32(dcdAddress, Load<Dcd::RmuPtr>(dcd)), memory) &&
           Follow(job, CP_POINTER_BINDLESS, Pointer32(dcdAddress, Load<Dcd::BindlessPtr>(dcd)), Bindless::BYTES,
                  memory) &&
           Follow(job, CP_POINTER_TSD, Pointer32(dcdAddress, Load<Dcd::TsdPtr>(dcd)), Tsd::BYTES, memory, &tsd) &&
           CheckThreadStorage(tsd, memory);
}

bool CommandProcessor::FollowCompute(CpJob& job, const uint8_t* cjd, const CpMemory& memory)
{
    using namespace DescLayout;
    const uint8_t* csd = nullptr;
    const uint8_t* tsd = nullptr;
    const uint64_t csdAddress = Pointer32(job.address, Load<Cjd::CsdPtr>(cjd));
    constexpr unsigned CS_SBD_BYTE = Csd::CsSbd::offset / 8;
    return Follow(job, CP_POINTER_CSD, csdAddress, Csd::BYTES, memory, &csd) &&
           CheckShaderBindings(csd + CS_SBD_BYTE, csdAddress + CS_SBD_BYTE, memory) &&
           Follow(job, CP_POINTER_TSD, Pointer32(job.address, Load<Cjd::TsdPtr>(cjd)), Tsd::BYTES, memory, &tsd) &&
           CheckThreadStorage(tsd, memory) &&
           FollowRmu(job, Pointer32(job.address, Load<Cjd::RmuPtr>(cjd)), memory) &&
           Follow(job, CP_POINTER_BINDLESS, Pointer32(job.address, Load<Cjd::BindlessPtr>(cjd)), Bindless::BYTES,
                  memory);
}

bool CommandProcessor::HoldChannel(uint32_t channel, bool held, const CpMemory& memory)
{
    m_held[channel % CP_CHANNELS] = held;
    return held || m_fault != CP_FAULT_NONE || Schedule(memory);
}

bool CommandProcessor::Ready(const CpJob& job) const
{
    if (m_held[job.channel % CP_CHANNELS]) {
        return false;
    }
    auto done = [this](uint32_t index) { return index == 0 || m_completedIndices.count(index) != 0; };
    if (!done(job.dependency1) || !done(job.dependency2)) {
        return false;
    }
    if (job.barrier) {
        for (const std::deque<CpJob>& q : m_pending) {
            if (!q.empty() && q.front().sequence < job.sequence) {
                return false;
            }
        }
    }
    return true;
}

bool CommandProcessor::Schedule(const CpMemory& memory)
{
    bool progress = true;
    while (progress) {
        progress = false;
        for (std::deque<CpJob>& q : m_pending) {
            while (!q.empty() && Ready(q.front())) {
                CpJob job = q.front();
                q.pop_front();
                if (!Execute(job, memory)) {
                    return false;
                }
                progress = true;
            }
        }
    }
    return true;
}

bool CommandProcessor::RunFcp(CpJob& job, const uint8_t* header, const CpMemory& memory)
{
    using namespace DescLayout::Fcp;
    if (DescLayout::Load<FcpCmdEnable>(header) == 0) {
        return true;
    }
    job.fcpCommand = static_cast<uint32_t>(DescLayout::Load<FcpCmdType>(header));
    switch (job.fcpCommand) {
    case GPU_FCP_CMD_PROGRAM:
        return RunProgram(job, header, memory);
    case GPU_FCP_CMD_DMA: {
        const uint64_t list = DescLayout::Load<Dma::DmaCmdAddr>(header) << 4;
        const uint64_t count = DescLayout::Load<Dma::NumDma>(header) + 1;
        const uint8_t* commands = memory.bytes(memory.user, list, count * DescLayout::DmaCmd::BYTES);
        if (commands == nullptr) {
            return Fail(CP_FAULT_BAD_JOB);
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* cmd = commands + i * DescLayout::DmaCmd::BYTES;
            const uint64_t dst = DescLayout::Load<DescLayout::DmaCmd::DmaDstAddr>(cmd);
            const uint64_t src = DescLayout::Load<DescLayout::DmaCmd::DmaSrcAddr>(cmd);
            const uint64_t size = DescLayout::Load<DescLayout::DmaCmd::DmaSize>(cmd) + 1;
            uint8_t* to = memory.bytes(memory.user, dst, size);
            const uint8_t* from = memory.bytes(memory.user, src, size);
            if (to == nullptr || from == nullptr) {
                return Fail(CP_FAULT_BAD_ADDRESS);
            }
            memmove(to, from, size);
        }
        return true;
    }
    case GPU_FCP_CMD_BUFFER_CLEAR: {
        const uint64_t dst = DescLayout::Load<Bufclear::BufDstAddr>(header) << 2;
        const uint32_t value = static_cast<uint32_t>(DescLayout::Load<Bufclear::BufClearValue>(header));
        const uint64_t words = DescLayout::Load<Bufclear::BufSize>(header) + 1;
        uint8_t* to = memory.bytes(memory.user, dst, words * 4);
        if (to == nullptr) {
            return Fail(CP_FAULT_BAD_ADDRESS);
        }
        for (uint64_t i = 0; i < words; ++i) {
            memcpy(to + 4 * i, &value, 4);
        }
        return true;
    }
    default:
        return Fail(CP_FAULT_BAD_JOB);
    }
}

bool CommandProcessor::WalkJob(CpJob& job, const CpMemory& memory)
{
    if (m_fault != CP_FAULT_NONE) {
        return false;
    }
    const uint32_t bytes = job.type == GPU_JDH_JOB_TYPE_BINNING || job.type == GPU_JDH_JOB_TYPE_COMPUTE
                               ? DescriptorBytes(job.type)
                               : DescLayout::Jdh::BYTES;
    const uint8_t* desc = memory.bytes(memory.user, job.address, bytes);
    if (desc == nullptr) {
        return Fail(CP_FAULT_BAD_JOB);
    }
    if (!RunFcp(job, desc, memory)) {
        return false;
    }
    if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
        // A run-list draw counts its primitives as a chained one does, or
        // a primitives query around it reads nothing.
        return FollowBinning(job, desc, memory) && CountPrimitives(job, desc, memory);
    }
    if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
        if (!FollowCompute(job, desc, memory)) {
            return false;
        }
        job.groups = WorkgroupCounts(desc);
    }
    return true;
}

bool CommandProcessor::Execute(CpJob& job, const CpMemory& memory)
{
    if (job.skipped) {
        // Nothing of the job is read or run; it still completes in its
        // turn so that the jobs waiting on it go on.
        m_completedIndices.insert(job.index);
        KeepInHistory(m_jobs, job);
        CountJob(0);
        return true;
    }
    // The units read the header when the job starts, not when it was
    // emitted: a job before it (an indirect dispatch's patch) may have
    // rewritten it since.
    const uint8_t* header = memory.bytes(memory.user, job.address, DescLayout::Jdh::BYTES);
    if (header == nullptr) {
        return Fail(CP_FAULT_BAD_JOB);
    }
    job.type = static_cast<uint32_t>(DescLayout::Load<DescLayout::Jdh::JobType>(header));
    const uint32_t bytes = DescriptorBytes(job.type);
    const uint8_t* desc = bytes == 0 ? nullptr : memory.bytes(memory.user, job.address, bytes);
    if (desc == nullptr) {
        return Fail(CP_FAULT_BAD_JOB);
    }
    if (!RunFcp(job, desc, memory)) {
        return false;
    }
    switch (job.type) {
    case GPU_JDH_JOB_TYPE_SET_VALUE: {
        const uint64_t target = DescLayout::Load<DescLayout::Svd::WritePointer>(desc);
        const uint32_t kind = static_cast<uint32_t>(DescLayout::Load<DescLayout::Svd::ValueDescriptor>(desc));
        uint64_t value = 0;
        if (kind == GPU_SVD_VALUE_IMMEDIATE) {
            value = DescLayout::Load<DescLayout::Svd::ImmediateValue>(desc);
        } else if (kind == GPU_SVD_VALUE_TIMESTAMP) {
            value = Timestamp();
        } else if (kind != GPU_SVD_VALUE_CHAIN_END_MARK) {
            return Fail(CP_FAULT_BAD_JOB);
        }
        job.value = value;
        if (kind != GPU_SVD_VALUE_CHAIN_END_MARK) {
            uint8_t* to = memory.bytes(memory.user, target, 8);
            if (to == nullptr) {
                return Fail(CP_FAULT_BAD_ADDRESS);
            }
            memcpy(to, &value, 8);
        }
        break;
    }
    case GPU_JDH_JOB_TYPE_TILING: {
        // A tiler sorts into its heap and reads the frame buffer's size:
        // both must be there, the whole heap it was told of included.
        const uint64_t fbd = DescLayout::Load<DescLayout::Tjd::FbdPtr>(desc);
        const uint64_t heap = DescLayout::Load<DescLayout::Tjd::HeapAddress>(desc);
        const uint64_t heapBytes = DescLayout::Load<DescLayout::Tjd::HeapSize>(desc) + TILER_HEAP_RESERVED_BYTES;
        if (!job.barrier || job.index == 0 || memory.bytes(memory.user, fbd, DescLayout::Fbd::BYTES) == nullptr ||
            heap == 0 || memory.bytes(memory.user, heap, heapBytes) == nullptr) {
            return Fail(CP_FAULT_BAD_JOB);
        }
        job.value = heap;
        break;
    }
    case GPU_JDH_JOB_TYPE_RENDER: {
        const uint64_t fbd = InWindowOf(job.address, DescLayout::Load<DescLayout::Rjd::FbdPtr>(desc));
        if (memory.bytes(memory.user, fbd, DescLayout::Fbd::BYTES) == nullptr) {
            return Fail(CP_FAULT_BAD_JOB);
        }
        if (!FollowFrameShaders(job, fbd, memory)) {
            return false;
        }
        job.value = fbd;
        break;
    }
    case GPU_JDH_JOB_TYPE_BINNING:
        if (!FollowBinning(job, desc, memory) || !CountPrimitives(job, desc, memory)) {
            return false;
        }
        break;
    case GPU_JDH_JOB_TYPE_COMPUTE:
        if (!FollowCompute(job, desc, memory)) {
            return false;
        }
        job.groups = WorkgroupCounts(desc);
        break;
    case GPU_JDH_JOB_TYPE_CACHE_FLUSH:
        job.cacheFlushFlags = static_cast<uint32_t>(DescLayout::GetBits(desc, DescLayout::Cfd::Flags::offset,
                                                                        DescLayout::Cfd::Flags::width));
        break;
    default:
        // Null jobs do nothing.
        break;
    }
    m_completedIndices.insert(job.index);
    KeepInHistory(m_jobs, job);
    CountJob(job.followedCount);
    return true;
}

}  // namespace Kmd
