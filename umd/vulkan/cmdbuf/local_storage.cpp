// Thread- and workgroup-local storage: the command buffer's TLS and WLS
// buffers, shared by all its thread storage descriptors, grow to the
// largest need seen; a TSD is written when the bound program's storage word
// changes and completed with the buffers' sizes and addresses when it is
// replaced or recording ends.
#include <algorithm>

#include "umd/desc/cjd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/physical_device.h"

namespace Core {

namespace {

using TsdEncoder = PayloadEncoder<2, void>;

constexpr uint32_t TLS_UNIT_BYTES = 32768;   // code c is 2^c x 32 KiB
constexpr uint32_t WLS_UNIT_BYTES = 256;     // code c is 2^c x 256 B
constexpr uint32_t MAX_SIZE_CODE = 31;   // 5-bit codes
constexpr uint32_t STORAGE_ALIGNMENT = 256;
constexpr uint32_t MAX_WLS_CODE = 15;
constexpr uint32_t MIN_WLS_BYTES = 16;
constexpr uint32_t SEPARATED_TLS_JOB_INDEX = 7;
constexpr uint32_t WLS_SLOT_MAX = 32;

constexpr bool UsesWls(PipelineKind kind)
{
    return kind == PIPELINE_KIND_GRAPHICS || kind == PIPELINE_KIND_COMPUTE || kind == PIPELINE_KIND_SUBPASS_SHADING;
}

// Where the kind's TSD pointer lies in the command area.
unsigned TsdPointerBit(PipelineKind kind)
{
    if (kind == PIPELINE_KIND_GRAPHICS) {
        return CommandAreaBit::DCD + DescLayout::Dcd::TsdPtr::offset;
    }
    if (kind == PIPELINE_KIND_COMPUTE) {
        return CommandAreaBit::CJD + DescLayout::Cjd::TsdPtr::offset;
    }
    return CommandAreaBit::SSDCD + DescLayout::Dcd::TsdPtr::offset;
}

uint64_t StorageBytes(uint32_t code, uint32_t unit)
{
    return code > MAX_SIZE_CODE ? 0 : (1ULL << code) * unit;
}

}  // namespace

void CommandBufferInternal::UpdateTsd(PipelineKind kind, bool force)
{
    switch (kind) {
    case PIPELINE_KIND_GRAPHICS:
        UpdateTsdKind<PIPELINE_KIND_GRAPHICS>(force);
        break;
    case PIPELINE_KIND_COMPUTE:
        UpdateTsdKind<PIPELINE_KIND_COMPUTE>(force);
        break;
    case PIPELINE_KIND_RAY_TRACING:
        UpdateTsdKind<PIPELINE_KIND_RAY_TRACING>(force);
        break;
    case PIPELINE_KIND_SUBPASS_SHADING:
        UpdateTsdKind<PIPELINE_KIND_SUBPASS_SHADING>(force);
        break;
    case PIPELINE_KIND_UNSELECTED:
        UpdateTsdKind<PIPELINE_KIND_UNSELECTED>(force);
        break;
    default:
        break;
    }
}

uint64_t CommandBufferInternal::AllocTsd(bool rayQuery)
{
    DevMemAllocInfo info = SysCacheInfo();
    const uint32_t bytes = TSD_BYTES + (rayQuery ? TSD_EXT_BYTES : 0);
    const uint64_t block = m_cmdMemAllocator->AllocSameVa(bytes, 32, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (block != 0) {
        (void)memset_s(reinterpret_cast<void*>(block), bytes, 0, bytes);
    }
    return block;
}

template <PipelineKind K>
void CommandBufferInternal::UpdateTsdKind(bool force)
{
    // A kind never bound has no record and nothing to update.
    if (m_pipelines[K] == nullptr || m_pipelines[K]->program == nullptr) {
        return;
    }
    BoundPipelineInfo& record = *m_pipelines[K];
    const Program& program = *record.program;
    const VariantInfo& variant = program.GetVariantInfo(0);
    const bool rayQuery = program.GetInfo().rayQuery != 0;
    const bool renew = variant.tsdWord != record.lastTsdValue || rayQuery || force;
    record.tlsSize = std::max(record.tlsSize, variant.tlsSize);
    if (K == PIPELINE_KIND_GRAPHICS && IsProtected()) {
        m_separatedTlsSize = std::max(m_separatedTlsSize, variant.tlsSize);
    }
    if constexpr (UsesWls(K)) {
        record.wlsSize = std::max(record.wlsSize, variant.wlsSize);
    }
    if (!renew) {
        return;
    }
    CompleteTsd<K>();
    if (m_errorState != EC_SUCCESS) {
        return;
    }
    const uint64_t block = AllocTsd(rayQuery);
    if (block == 0) {
        record.tsd = nullptr;
        m_errorState = EC_OUT_OF_DEVICE_MEMORY;
        return;
    }
    GpuTsdExt* ext = rayQuery ? reinterpret_cast<GpuTsdExt*>(block + TSD_BYTES) : nullptr;
    CompleteTsdExt<K>(ext, false);
    record.tsd = reinterpret_cast<GpuTsd*>(block);
    record.tsdExt = ext;
    TsdEncoder memory(nullptr, reinterpret_cast<void*>(block), TSD_BYTES, 0);
    EncUtil::SetDesc<DescLayout::Tsd::FirstWord>(memory, static_cast<unsigned long>(variant.tsdWord), 0);
    if constexpr (!UsesWls(K)) {
        GpuTsdSetWlsBasePtrEncode(memory, 0UL, 0);
    }
    m_mainEncoder.BeginSetDesc(1);
    m_mainEncoder.SetDesc(TsdPointerBit(K), 32, ToLo32Bit(block));
    m_mainEncoder.EndSetDesc();
    record.lastTsdValue = variant.tsdWord;
}

template <PipelineKind K>
void CommandBufferInternal::CompleteTsd()
{
    if (m_pipelines[K] == nullptr || m_pipelines[K]->tsd == nullptr) {
        return;
    }
    BoundPipelineInfo& record = *m_pipelines[K];
    GpuTsd* tsd = record.tsd;
    if (K != PIPELINE_KIND_GRAPHICS || !IsProtected()) {
        UpdateTls(tsd, record.tlsSize);
    } else {
        switch (m_tlsUsageMask & 3U) {
        case 3:
            UpdateSeparatedTls(tsd);
            break;
        case 2:
            UpdateTls(tsd, record.tlsSize);
            break;
        default:
            UpdateTls(tsd, m_separatedTlsBuffer, m_separatedTlsSize, false);
            break;
        }
    }
    if constexpr (UsesWls(K)) {
        UpdateWls(tsd, record.wlsSize);
    }
}

template <PipelineKind K>
void CommandBufferInternal::CompleteTsdExt(GpuTsdExt* ext, bool fragmentOnly)
{
    if (ext == nullptr) {
        return;
    }
    (void)memset_s(ext, TSD_EXT_BYTES, 0, TSD_EXT_BYTES);
    const Program* program = BoundRecord(K).program;
    if (program == nullptr) {
        return;
    }
    GpuTsdExtSetAnyHitInfoMemAddr(ext, program->GetInfo().anyHitInfoAddress / 64);
    uint32_t indicators = 0;
    uint32_t hits = 0;
    if constexpr (K == PIPELINE_KIND_GRAPHICS) {
        auto info = [program](ShaderKind stage) {
            const Shader* shader = program->GetGraphicShader(stage);
            return shader == nullptr ? RayQueryInfo{} : shader->GetRayQueryInfo();
        };
        const RayQueryInfo fragment = info(SHADER_KIND_FRAGMENT);
        if (fragmentOnly) {
            indicators = fragment.hitGroupIndicators;
            hits = fragment.hitNumPerRay;
        } else {
            const RayQueryInfo vertex = info(SHADER_KIND_VERTEX);
            const RayQueryInfo control = info(SHADER_KIND_TESS_CONTROL);
            const RayQueryInfo evaluation = info(SHADER_KIND_TESS_EVALUATION);
            const bool geometry = program->GetGraphicShader(SHADER_KIND_GEOMETRY) != nullptr;
            const RayQueryInfo last = geometry ? info(SHADER_KIND_GEOMETRY) : fragment;
            indicators = vertex.hitGroupIndicators | control.hitGroupIndicators | evaluation.hitGroupIndicators |
                         last.hitGroupIndicators;
            hits = std::max({vertex.hitNumPerRay, std::max(control.hitNumPerRay, evaluation.hitNumPerRay),
                             last.hitNumPerRay});
        }
    } else if constexpr (K == PIPELINE_KIND_COMPUTE) {
        const ComputeShader* compute = program->GetComputeShader();
        if (compute != nullptr) {
            indicators = compute->GetRayQueryInfo().hitGroupIndicators;
            hits = compute->GetRayQueryInfo().hitNumPerRay;
        }
    } else {
        return;
    }
    GpuTsdExtSetTotalHitGroupIndicators(ext, indicators);
    GpuTsdExtSetHitNumPerRay(ext, hits);
}

void CommandBufferInternal::UpdateTls(GpuTsd* tsd, BufferInfo& buffer, uint32_t& need, bool isProtected)
{
    // A protected command buffer never takes the device's unprotected
    // buffer into its main record: protected work would run on it.
    const StorageBufferEntry* preallocated = GetPreAllocatedTlsBuffer();
    if (need != 0 && m_tlsBuffer.sizeCode == 0 && !isProtected && !IsProtected() && preallocated != nullptr) {
        m_tlsBuffer = {preallocated->sizeCode, preallocated->address};
    }
    if (buffer.sizeCode < need) {
        DevMemAllocInfo info = SysCacheInfo();
        const uint64_t bytes = StorageBytes(need, TLS_UNIT_BYTES);
        const uint64_t address =
            bytes == 0 ? 0
                       : m_cmdMemAllocator->AllocGpuMem(
                             bytes, STORAGE_ALIGNMENT,
                             isProtected ? DEV_MEM_TYPE_CMD_PROTECTED : DEV_MEM_TYPE_CMD_STORAGE, &info);
        if (address == 0) {
            m_errorState = EC_OUT_OF_DEVICE_MEMORY;
            return;
        }
        buffer = {need, address};
    } else {
        need = buffer.sizeCode;
    }
    if (tsd != nullptr) {
        GpuTsdSetTlsSize(tsd, buffer.sizeCode);
        GpuTsdSetTlsBasePtr(tsd, buffer.address);
    }
}

void CommandBufferInternal::UpdateWls(GpuTsd* tsd, uint32_t& need)
{
    const StorageBufferEntry* preallocated = GetPreAllocatedWlsBuffer();
    if (need != 0 && m_wlsBuffer.sizeCode == 0 && !IsProtected() && preallocated != nullptr) {
        m_wlsBuffer = {preallocated->sizeCode, preallocated->address};
    }
    if (m_wlsBuffer.sizeCode < need) {
        DevMemAllocInfo info = SysCacheInfo();
        const uint64_t bytes = StorageBytes(need, WLS_UNIT_BYTES);
        const uint64_t address =
            bytes == 0 ? 0
                       : m_cmdMemAllocator->AllocGpuMem(
                             bytes, STORAGE_ALIGNMENT,
                             IsProtected() ? DEV_MEM_TYPE_CMD_PROTECTED : DEV_MEM_TYPE_CMD_STORAGE, &info);
        if (address == 0) {
            m_errorState = EC_OUT_OF_DEVICE_MEMORY;
            return;
        }
        m_wlsBuffer = {need, address};
    } else {
        need = m_wlsBuffer.sizeCode;
    }
    if (tsd != nullptr) {
        GpuTsdSetWlsSizeScale(tsd, m_wlsBuffer.sizeCode);
        GpuTsdSetWlsBasePtr(tsd, m_wlsBuffer.address);
    }
}

void CommandBufferInternal::UpdateSeparatedTls(GpuTsd* tsd)
{
    uint32_t size = std::max({BoundRecord(PIPELINE_KIND_GRAPHICS).tlsSize, m_tlsBuffer.sizeCode,
                              m_separatedTlsBuffer.sizeCode, m_separatedTlsSize});
    UpdateTls(tsd, m_separatedTlsBuffer, size, false);
    UpdateTls(tsd, size);
    const uint64_t pair = m_cmdMemAllocator->AllocSameVa(16, 8, DEV_MEM_TYPE_CMD_SAME_VA);
    if (pair == 0) {
        m_errorState = EC_OUT_OF_DEVICE_MEMORY;
        return;
    }
    uint64_t* words = reinterpret_cast<uint64_t*>(pair);
    words[0] = m_tlsBuffer.address;
    words[1] = m_separatedTlsBuffer.address;
    // The TSD's TLS base is patched on the GPU: work in the main list sees
    // the protected buffer, work in the amending list the separated one.
    const uint64_t tlsBase = reinterpret_cast<uint64_t>(tsd) + 8;
    JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_BINNING;
    emit.jobIndex = SEPARATED_TLS_JOB_INDEX;
    emit.dependencyIndex = 0;
    emit.chainEnd = true;
    ErrorCode result = Fcp::Dma(tlsBase, pair, 8, "protected tls").Emit(*m_cmdMemAllocator, m_mainPool, emit);
    if (result == EC_SUCCESS) {
        emit.chainEnd = false;
        result = Fcp::Dma(tlsBase, pair + 8, 8, "separated tls").Emit(*m_cmdMemAllocator, m_amendingPool, emit);
    }
    if (result != EC_SUCCESS) {
        m_errorState = result;
        return;
    }
    m_tlsUsageMask = 0;
}

void CommandBufferInternal::UpdateTsdForOpenCL(const ClWorkgroupData& data)
{
    if (m_apiMode != ApiMode::COMPUTE) {
        return;
    }
    BoundPipelineInfo& record = PipelineRecord(PIPELINE_KIND_COMPUTE);
    if (record.program == nullptr) {
        return;
    }
    const uint32_t w = record.wlsSize;
    const uint32_t t = record.tlsSize;
    const PhysicalDevice* gpu = m_device->GetPhysicalDev();
    const uint32_t cores = gpu == nullptr ? 0 : gpu->GetCoreNums();
    uint64_t slots = 1;
    if (w != 0) {
        const uint64_t a = 1ULL << std::min(w, MAX_SIZE_CODE);
        const uint64_t base = 8192 / a;
        if (data.barrier) {
            slots = base;
        } else if (cores == 0) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Barrier used = %u, gpc count = %u.", data.barrier ? 1U : 0U, cores);
            slots = 1;
        } else {
            const uint64_t d = t == 0 ? 0 : (t == 1 ? 4ULL * data.invocations : static_cast<uint64_t>(data.invocations) << std::min(t, MAX_SIZE_CODE));
            const uint64_t g = 65536 / cores;
            slots = std::max<uint64_t>(4ULL * data.taskCount, base);
            slots = std::min(slots, (g + 28672) / (a + d));
            slots = std::min(slots, (g + 8192) / a);
            if (d != 0) {
                slots = std::min(slots, (g + 20480) / d);
            }
        }
        slots = std::clamp<uint64_t>(slots, 1, WLS_SLOT_MAX);
    }
    uint8_t first[8] = {};
    const uint64_t variantWord = record.program->GetVariantInfo(0).tsdWord;
    (void)memcpy_s(first, sizeof(first), &variantWord, sizeof(variantWord));
    DescLayout::Store<DescLayout::Tsd::TlsSize>(first, m_tlsBuffer.sizeCode);
    DescLayout::Store<DescLayout::Tsd::WlsSizeScale>(first, m_wlsBuffer.sizeCode);
    DescLayout::Store<DescLayout::Tsd::WlsSlots>(first, static_cast<uint32_t>(slots));
    DescLayout::Store<DescLayout::Tsd::MaxSmInLsc>(first, w != 0 ? 1U : 0U);
    uint64_t word = 0;
    (void)memcpy_s(&word, sizeof(word), first, sizeof(first));
    if (word == record.lastTsdValue) {
        return;
    }
    const uint64_t block = AllocTsd(false);
    if (block == 0) {
        record.tsd = nullptr;
        m_errorState = EC_OUT_OF_DEVICE_MEMORY;
        return;
    }
    GpuTsd* tsd = reinterpret_cast<GpuTsd*>(block);
    (void)memcpy_s(tsd, TSD_BYTES, &word, sizeof(word));
    GpuTsdSetTlsSize(tsd, m_tlsBuffer.sizeCode);
    GpuTsdSetTlsBasePtr(tsd, m_tlsBuffer.address);
    GpuTsdSetWlsSizeScale(tsd, m_wlsBuffer.sizeCode);
    GpuTsdSetWlsBasePtr(tsd, m_wlsBuffer.address);
    record.tsd = tsd;
    // Into the dispatch's open SetDesc group.
    GpuCjdSetTsdPtrEncode(m_mainEncoder, ToLo32Bit(block), CommandAreaBit::CJD);
    record.lastTsdValue = word;
}

void CommandBufferInternal::AllocateLocalStorageMemory(uint32_t wlsBytes, uint64_t& tlsAddress, uint64_t& wlsAddress)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    BoundPipelineInfo& record = PipelineRecord(PIPELINE_KIND_COMPUTE);
    if (record.program == nullptr) {
        return;
    }
    const uint32_t bytes = wlsBytes != 0 && wlsBytes < MIN_WLS_BYTES ? MIN_WLS_BYTES : wlsBytes;
    uint32_t wlsCode = Utils::Pow2U32CeilLog2(bytes);
    if (wlsCode > MAX_WLS_CODE) {
        return;
    }
    record.wlsSize = wlsCode;
    record.tlsSize = record.program->GetVariantInfo(0).tlsSize;
    uint32_t tls = record.tlsSize;
    UpdateTls(nullptr, tls);
    UpdateWls(nullptr, wlsCode);
    tlsAddress = m_tlsBuffer.address;
    wlsAddress = m_wlsBuffer.address;
}

void CommandBufferInternal::CompleteAllTsds()
{
    if (m_apiMode == ApiMode::COMPUTE) {
        return;
    }
    CompleteTsd<PIPELINE_KIND_GRAPHICS>();
    CompleteTsd<PIPELINE_KIND_COMPUTE>();
    CompleteTsd<PIPELINE_KIND_RAY_TRACING>();
    CompleteTsd<PIPELINE_KIND_SUBPASS_SHADING>();
    CompleteTsd<PIPELINE_KIND_UNSELECTED>();
}

template void CommandBufferInternal::UpdateTsdKind<PIPELINE_KIND_GRAPHICS>(bool);
template void CommandBufferInternal::CompleteTsd<PIPELINE_KIND_GRAPHICS>();

}  // namespace Core
