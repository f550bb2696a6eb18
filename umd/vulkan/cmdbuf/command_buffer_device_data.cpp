/*
 * Builds, hands out and tears down two records per device, each registered under its own slot
 * index. For the first, the default viewport state, command-area image, null job and cache-flush
 * jobs are made at init, while the dummy draw jobs, which need a built program, wait for the
 * deferred step. For the second, init makes only an empty host record, and the deferred step adds
 * the TLS and WLS buffers. The init functions store the slot index in a static member, and the
 * accessors use it to fetch the record from whichever device they are given. Plain data must be
 * initialised before its deferred part, since the deferred step fills the same record.
 */
#include "umd/vulkan/cmdbuf/command_buffer_device_data.h"

#include "umd/desc/dcd.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/dyd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/tsd.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/command_area_init.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/device/device.h"

namespace Core {

namespace {

using MemEncoder = PayloadEncoder<2, CommandListPool>;

// Marks a slot index that no init has stored yet. The accessors test for it before they ask the
// device, so a lookup made too early gives null or 0.
constexpr uint32_t NO_SLOT = UINT32_MAX;

// The allocation info of the TLS and WLS buffers: the system-cache settings with a different usage
// type. Allocation and free both build it here, so the two descriptions cannot drift apart.
DevMemAllocInfo StorageInfo()
{
    DevMemAllocInfo info = SysCacheInfo();
    info.usageType = DeviceDataSize::STORAGE_USAGE_TYPE;
    return info;
}

// A zeroed block of per-device record memory with its CPU mapping.  On
// failure nothing is held: the allocator's code, or 1 for a block the CPU
// cannot reach (freed again).
ErrorCode AllocRecord(DevMemAllocator& allocator, uint32_t size, const DevMemAllocInfo* info, DeviceMemory*& memory,
                      uint8_t*& cpu)
{
    memory = nullptr;
    cpu = nullptr;
    // Success is judged by the returned memory, not by the code: a null block with a success code
    // is turned into an out-of-device-memory error, so the caller never sees success without a
    // block.
    const uint32_t code = allocator.Alloc(DEV_MEM_TYPE_INTERNAL, size, DeviceDataSize::RECORD_ALIGNMENT,
                                          memory, info);
    if (memory == nullptr) {
        return code != EC_SUCCESS ? static_cast<ErrorCode>(code) : EC_OUT_OF_DEVICE_MEMORY;
    }
    cpu = reinterpret_cast<uint8_t*>(memory->GetCpuAddr());
    // The callers write their records through this mapping, so a block without one is useless to
    // them. It is freed with the same info it was allocated with, and the pointer is cleared so
    // that no caller frees it again.
    if (cpu == nullptr) {
        allocator.Free(*memory, info);
        memory = nullptr;
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    (void)memset_s(cpu, size, 0, size);
    return EC_SUCCESS;
}

// Skips a null pointer and clears a freed one, which lets the teardown functions run over a record
// that was only partly filled. The info must be the one the block was allocated with.
void FreeRecord(DevMemAllocator& allocator, DeviceMemory*& memory, const DevMemAllocInfo* info)
{
    if (memory != nullptr) {
        allocator.Free(*memory, info);
        memory = nullptr;
    }
}

// The dynamic state of draws that bring none of their own (subpass
// shading): a viewport over the whole coordinate range, depth 0 to 1.
void WriteDefaultDyd(uint8_t* cpu)
{
    // Only the first viewport descriptor is written. The rest of the block keeps the zeroes
    // AllocRecord put there, so this must run on a freshly allocated record.
    GpuVpd* vpd = GpuDydGetVpd0(reinterpret_cast<GpuDyd*>(cpu));
    // 0x20000 is 131072, so the viewport spans -131072 to 131072 on both axes. The scissor below
    // starts at 0 and ends at 65535, well inside that span, so it is the tighter of the two
    // bounds.
    constexpr int32_t extent = 0x20000;
    GpuVpdSetMinX(vpd, -extent);
    GpuVpdSetMinY(vpd, -extent);
    GpuVpdSetMaxX(vpd, extent);
    GpuVpdSetMaxY(vpd, extent);
    GpuVpdSetMinZ(vpd, Utils::F32ToGpuFloat_1_8_23(0.0f));
    GpuVpdSetMaxZ(vpd, Utils::F32ToGpuFloat_1_8_23(1.0f));
    GpuVpdSetScissorMinX(vpd, 0);
    GpuVpdSetScissorMinY(vpd, 0);
    GpuVpdSetScissorMaxX(vpd, 0xFFFF);
    GpuVpdSetScissorMaxY(vpd, 0xFFFF);
    GpuVpdSetXOffset(vpd, 0);
    GpuVpdSetYOffset(vpd, 0);
    GpuVpdSetZOffset(vpd, 0);
}

// Gives the flag word for one entry of the cacheFlushJobs table, where the job number is both the
// table index and the DeviceCacheFlushJob value. The combined binning and rendering chain falls to
// the default case and uses the base flags unchanged; the other two chains merge extra bits into
// them.
uint32_t CacheFlushFlags(uint32_t job)
{
    constexpr uint32_t base = CHAIN_CACHE_FLUSH_FLAGS;
    switch (job) {
    case CACHE_FLUSH_BINNING_ONLY_CHAIN:
        // A binning-only chain additionally invalidates both L2 parts, read-write and read-only.
        return CacheFlushJobBuilder::GetMergedFlags(base, GpuCfdInvalidateL2Rw{1}, GpuCfdInvalidateL2Ro{1});
    case CACHE_FLUSH_RENDERING_ONLY_CHAIN:
        // A rendering-only chain also cleans the read-write and bypass parts of L2 and sets the
        // rendering enable bit, but adds no read-only invalidate, unlike the binning-only case.
        return CacheFlushJobBuilder::GetMergedFlags(base, GpuCfdInvalidateL2Rw{1}, GpuCfdCleanL2Rw{1},
                                                    GpuCfdCleanL2Bypass{1}, GpuCfdRenderingEnable{1});
    default:
        return base;
    }
}

// Builds one self-contained draw job for a sample count in a single 768-byte block: the command
// area, its descriptors and the tables they point at all live at fixed offsets from the job's
// address. The entry is written only at the very end, so a failure leaves it as it was and holds
// no memory.
ErrorCode BuildDummyDrawJob(const Device& device, DevMemAllocator& allocator, uint32_t samples, DeviceJob& entry)
{
    using namespace DummyDrawJobLayout;
    const DevMemAllocInfo info = SysCacheInfo();
    DeviceMemory* memory = nullptr;
    uint8_t* cpu = nullptr;
    ErrorCode code = AllocRecord(allocator, DeviceDataSize::DUMMY_DRAW_JOB, &info, memory, cpu);
    if (code != EC_SUCCESS) {
        return code;
    }
    // The encoder covers bytes 0 to 703 only. The TSD starts at 704, right behind that range, and
    // therefore gets an encoder of its own further down.
    MemEncoder area(nullptr, cpu, BINNING_AREA_END, 0);
    InitCommandArea(area, ApiMode::VULKAN, COMMAND_AREA_BCA);

    // The program belongs to the device's internal pipeline cache.
    const Program* dummy = nullptr;
    const ShaderGenerator::DummyDrawCreateInfo createInfo(samples);
    code = ShaderGenerator::Dummy(ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, 0, 0)
               .Build(device, createInfo.Get(), dummy);
    if (code != EC_SUCCESS) {
        // The block is not yet stored in any record, so teardown could not find it. Each failure
        // path from here on has to free it itself.
        allocator.Free(*memory, &info);
        return LogFail(code, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "no dummy program for %u samples", samples);
    }
    const VariantInfo& program = dummy->GetVariantInfo(0);
    // The second window test below takes the address of the job's last byte, as a block can
    // straddle a boundary even when its start is fine. A job at 0xFFFFFF00, for example, would end
    // at 0xFFFFFF00 + 767 = 0x1000001FF, and the upper half of that address differs from the
    // start's.
    const uint64_t job = memory->GetGpuAddr();
    // The descriptor keeps only the low halves of the pipeline state's
    // address and of its own records'.  A program without a state image
    // yet leaves the pointer 0.
    if ((program.psoAddress != 0 && !DescLayout::PointerInWindow(job, program.psoAddress)) ||
        !DescLayout::PointerInWindow(job, job + DeviceDataSize::DUMMY_DRAW_JOB - 1)) {
        allocator.Free(*memory, &info);
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "dummy draw job at 0x%llx cannot reach 0x%llx", static_cast<unsigned long long>(job),
                       static_cast<unsigned long long>(program.psoAddress));
    }
    area.SetGpuAddress(job);
    // The TSD word comes from the program's variant, so it can be written only after the program
    // has been built. The remaining bytes of the TSD stay zero.
    MemEncoder tsd(nullptr, cpu + TSD, DescLayout::Tsd::BYTES, 0);
    EncUtil::SetDesc<DescLayout::Tsd::FirstWord>(tsd, program.tsdWord, 0);
    // Encoder positions count bits while the layout constants count bytes, so the DCD at byte 192
    // is addressed as bit 1536. The pointer values themselves are GPU byte addresses and use the
    // constants directly.
    const unsigned dcd = EncUtil::ToBits(DCD);
    // From here the job is wired to itself: the job descriptor points to the DCD, and the DCD
    // points to the state, tables and storage descriptor at their offsets in the same block.
    // Moving a part means changing its layout constant, which both the write and the pointer
    // follow.
    GpuBjdSetDcdPtrEncode(area, job + DCD, 0);
    GpuBjdSetDrawCountEncode(area, 1U, 0);
    GpuDcdSetDydPtrEncode(area, job + DYD, dcd);
    GpuDcdSetDescrTblPtrEncode(area, job + DSC, dcd);
    GpuDcdSetBindlessPtrEncode(area, job + BINDLESS, dcd);
    GpuDcdSetPsoPtrEncode(area, program.psoAddress, dcd);
    GpuDcdSetTsdPtrEncode(area, job + TSD, dcd);
    GpuDcdSetRmuPtrEncode(area, job + RMU, dcd);
    // Must follow the last CPU write to the block, since the GPU could otherwise read stale
    // contents. The range covers the whole job, zeroed parts included.
    memory->DeviceMemRangeSyncToGpu(0, DeviceDataSize::DUMMY_DRAW_JOB);
    entry = {job, memory};
    return EC_SUCCESS;
}

}  // namespace

// Static, so a single index serves all devices of the process; the data behind it is still looked
// up per device.
uint32_t CommandBufferInternal::m_deviceDataIndex = NO_SLOT;
uint32_t CommandBufferInternal::m_deviceDataIndexTls = NO_SLOT;

// Builds the first slot's record without its dummy draw jobs. Each block is stored in the record
// as soon as it is complete, because the next AllocRecord call reuses the local memory pointer.
// The steps run only while the code is still success, so the first failure falls through to the
// shared cleanup.
template <>
ErrorCode CommandBufferInternal::InitDeviceData<0>(const Device& device, DevMemAllocator& allocator,
                                                   HostMemAllocator& hostAllocator, unsigned index, void*& out)
{
    auto* data = static_cast<CommandBufferDeviceData*>(
        hostAllocator.Allocate(sizeof(CommandBufferDeviceData), alignof(CommandBufferDeviceData)));
    if (data == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(data, sizeof(*data), 0, sizeof(*data));
    const DevMemAllocInfo info = SysCacheInfo();
    uint8_t* cpu = nullptr;
    DeviceMemory* memory = nullptr;

    // The default viewport state comes first because the command-area image built next embeds its
    // address.
    ErrorCode code = AllocRecord(allocator, DeviceDataSize::DEFAULT_DYD, &info, memory, cpu);
    if (code == EC_SUCCESS) {
        WriteDefaultDyd(cpu);
        data->defaultDydMemory = memory;
        memory->DeviceMemRangeSyncToGpu(0, DeviceDataSize::DEFAULT_DYD);
        // The image is allocated with no allocation info, unlike the other records here, and has
        // to be freed the same way.
        code = AllocRecord(allocator, DeviceDataSize::COMMAND_AREA_IMAGE, nullptr, memory, cpu);
    }
    if (code == EC_SUCCESS) {
        MemEncoder image(nullptr, cpu, DeviceDataSize::COMMAND_AREA_IMAGE, 0);
        image.SetGpuAddress(memory->GetGpuAddr());
        image.BeginSetDesc(0);
        InitCommandArea(image, device.GetApiMode(), COMMAND_AREA_ALL);
        // Command buffers starting from this image inherit the pointer, so a draw that sets no
        // dynamic state of its own reads the default viewport. The default block must therefore
        // live as long as the image does.
        GpuDcdSetDydPtrEncode(image, data->defaultDydMemory->GetGpuAddr(), CommandAreaPointer::SSDCD_BIT);
        image.EndSetDesc();
        memory->DeviceMemRangeSyncToGpu(0, DeviceDataSize::COMMAND_AREA_IMAGE);
        data->commandAreaImage = memory->GetGpuAddr();
        data->commandAreaImageMemory = memory;
        code = AllocRecord(allocator, DeviceDataSize::NULL_JOB, &info, memory, cpu);
    }
    if (code == EC_SUCCESS) {
        // Nothing is encoded here: the null job consists of the 32 zero bytes AllocRecord wrote,
        // which only need to be made visible to the GPU.
        memory->DeviceMemRangeSyncToGpu(0, DeviceDataSize::NULL_JOB);
        data->nullJob = memory->GetGpuAddr();
        data->nullJobMemory = memory;
    }
    // The loop does not start if an earlier step failed, and stops at the first job that cannot be
    // allocated. The index picks the flags as well as the table entry, so both follow the enum's
    // order.
    for (uint32_t i = 0; code == EC_SUCCESS && i < DEVICE_CACHE_FLUSH_JOBS; ++i) {
        code = AllocRecord(allocator, DeviceDataSize::CACHE_FLUSH_JOB, &info, memory, cpu);
        if (code == EC_SUCCESS) {
            MemEncoder job(nullptr, cpu, DeviceDataSize::CACHE_FLUSH_JOB, 0);
            CacheFlushJobBuilder::Encode(job, 0, CacheFlushFlags(i));
            memory->DeviceMemRangeSyncToGpu(0, DeviceDataSize::CACHE_FLUSH_JOB);
            data->cacheFlushJobs[i] = {memory->GetGpuAddr(), memory};
        }
    }
    if (code != EC_SUCCESS) {
        // The record was zeroed before the first allocation, so pointers never reached are null
        // and teardown frees exactly what was built, the host record included.
        DeInitDeviceData<0>(device, allocator, hostAllocator, data);
        return LogFail(code, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "building the command buffers' device data failed (%u)",
                       code);
    }
    // Published only on success: a failed init leaves the index untouched and passes no record
    // out.
    m_deviceDataIndex = index;
    out = data;
    return EC_SUCCESS;
}

// Adds the dummy draw jobs to the record InitDeviceData<0> made, and fails if there is none. The
// first job that cannot be built ends the loop; jobs already finished stay in the record and are
// not freed here.
template <>
ErrorCode CommandBufferInternal::InitDeferredDeviceData<0>(const Device& device, DevMemAllocator& allocator,
                                                           HostMemAllocator&, unsigned, void*& record)
{
    auto* data = static_cast<CommandBufferDeviceData*>(record);
    if (data == nullptr) {
        return EC_FAILURE;
    }
    for (uint32_t i = 0; i < DEVICE_DUMMY_DRAW_JOBS; ++i) {
        // Entry i serves 1 << i samples, so entries 0, 1 and 2 serve 1, 2 and 4. GetDummyDrawJob
        // inverts this mapping with a logarithm, and the two must change together.
        const ErrorCode code = BuildDummyDrawJob(device, allocator, 1U << i, data->dummyDrawJobs[i]);
        if (code != EC_SUCCESS) {
            return code;
        }
    }
    return EC_SUCCESS;
}

// Accepts a null record, a partly built one and one whose deferred step never ran, since unfilled
// entries are null and skipped. The dummy programs are not released here because the jobs only
// borrow them from the device's internal pipeline cache.
template <>
void CommandBufferInternal::DeInitDeviceData<0>(const Device&, DevMemAllocator& allocator,
                                                HostMemAllocator& hostAllocator, void* record)
{
    auto* data = static_cast<CommandBufferDeviceData*>(record);
    if (data == nullptr) {
        return;
    }
    const DevMemAllocInfo info = SysCacheInfo();
    // Null info matches how the image was allocated; the blocks after it were allocated with the
    // system-cache info and are freed with it.
    FreeRecord(allocator, data->commandAreaImageMemory, nullptr);
    FreeRecord(allocator, data->defaultDydMemory, &info);
    FreeRecord(allocator, data->nullJobMemory, &info);
    for (DeviceJob& job : data->dummyDrawJobs) {
        FreeRecord(allocator, job.memory, &info);
    }
    for (DeviceJob& job : data->cacheFlushJobs) {
        FreeRecord(allocator, job.memory, &info);
    }
    // Last, because the pointers freed above are stored in this host block.
    hostAllocator.Free(data);
}

// Makes only the zeroed host record and stores its index. No device memory is spent on storage
// buffers until the deferred data is requested, and until then both entries read as absent.
template <>
ErrorCode CommandBufferInternal::InitDeviceData<1>(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator,
                                                   unsigned index, void*& out)
{
    auto* data = static_cast<CommandBufferStorageData*>(
        hostAllocator.Allocate(sizeof(CommandBufferStorageData), alignof(CommandBufferStorageData)));
    if (data == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(data, sizeof(*data), 0, sizeof(*data));
    m_deviceDataIndexTls = index;
    out = data;
    return EC_SUCCESS;
}

// A buffer that cannot be had stays all zero and reads as absent; jobs then
// get their storage from their own command buffer.
template <>
ErrorCode CommandBufferInternal::InitDeferredDeviceData<1>(const Device&, DevMemAllocator& allocator,
                                                           HostMemAllocator&, unsigned, void*& record)
{
    auto* data = static_cast<CommandBufferStorageData*>(record);
    if (data == nullptr) {
        return EC_FAILURE;
    }
    // TLS and WLS sizes are both derived from one size code, which is kept in the entry beside the
    // address so that a user of the buffer can tell how large it is.
    const DevMemAllocInfo info = StorageInfo();
    const uint32_t code = DeviceDataSize::STORAGE_SIZE_CODE;
    const uint64_t sizes[2] = {Gpu::GetTotalTlsSize(code), Gpu::GetTotalWlsSize(code)};
    StorageBufferEntry* entries[2] = {&data->tls, &data->wls};
    // Each buffer is tried independently, so TLS may exist while WLS does not, or the reverse. A
    // failed allocation is logged and leaves a zero entry, yet the step still succeeds, because a
    // missing buffer must not fail the device. The contents are not cleared.
    for (uint32_t i = 0; i < 2; ++i) {
        DeviceMemory* memory = nullptr;
        (void)allocator.Alloc(DEV_MEM_TYPE_INTERNAL_GPU_ONLY, sizes[i], DeviceDataSize::STORAGE_ALIGNMENT, memory,
                              &info);
        *entries[i] = memory == nullptr ? StorageBufferEntry{} : StorageBufferEntry{code, memory->GetGpuAddr(), memory};
        if (memory == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "no shared %s storage buffer for the device", i == 0 ? "TLS" : "WLS");
        }
    }
    return EC_SUCCESS;
}

// Frees whichever of the two buffers exist, using the same info they were allocated with, and then
// the host record that names them.
template <>
void CommandBufferInternal::DeInitDeviceData<1>(const Device&, DevMemAllocator& allocator,
                                                HostMemAllocator& hostAllocator, void* record)
{
    auto* data = static_cast<CommandBufferStorageData*>(record);
    if (data == nullptr) {
        return;
    }
    const DevMemAllocInfo info = StorageInfo();
    FreeRecord(allocator, data->tls.memory, &info);
    FreeRecord(allocator, data->wls.memory, &info);
    hostAllocator.Free(data);
}

// ---- accessors -------------------------------------------------------------------

const CommandBufferDeviceData* CommandBufferInternal::GetCommandAreaData(const Device& device)
{
    // This goes through the plain data, not the deferred data, so fetching the image, null job or
    // flush jobs does not ask for dummy draw jobs to be built.
    if (m_deviceDataIndex == NO_SLOT) {
        return nullptr;
    }
    return static_cast<const CommandBufferDeviceData*>(device.GetData(m_deviceDataIndex));
}

// Returns 0 when the device has no record, so the caller has to check the address before it chains
// the job.
uint64_t CommandBufferInternal::GetNullJob(const Device& device)
{
    const CommandBufferDeviceData* data = GetCommandAreaData(device);
    return data == nullptr ? 0 : data->nullJob;
}

uint64_t CommandBufferInternal::GetCacheFlushJob(const Device& device, uint32_t job)
{
    const CommandBufferDeviceData* data = GetCommandAreaData(device);
    // An out-of-range job number gives 0 just as a missing record does, and the range test comes
    // before the table is indexed.
    return data == nullptr || job >= DEVICE_CACHE_FLUSH_JOBS ? 0 : data->cacheFlushJobs[job].address;
}

// Rounds the sample count up to the next prebuilt job: 0 and 1 give entry 0, 2 gives entry 1, and
// 3 gives entry 2, the 4-sample job. Returns 0 when the slot or its deferred data is missing.
uint64_t CommandBufferInternal::GetDummyDrawJob(const Device& device, uint32_t samples)
{
    // Entry ceil(log2(samples)) of three; a pass of more samples (8 is
    // drawn as 4) takes the last, never a read past the table.
    const uint32_t log2 = samples <= 1 ? 0 : Utils::Pow2U32CeilLog2(samples);
    const uint32_t entry = log2 < DEVICE_DUMMY_DRAW_JOBS ? log2 : DEVICE_DUMMY_DRAW_JOBS - 1;
    if (m_deviceDataIndex == NO_SLOT) {
        return 0;
    }
    // The dummy jobs exist only in the deferred data, so this lookup must not be replaced by
    // GetCommandAreaData, which could return the record before they are built.
    const auto* data = static_cast<const CommandBufferDeviceData*>(device.GetDeferredData(m_deviceDataIndex));
    return data == nullptr ? 0 : data->dummyDrawJobs[entry].address;
}

// A non-null result does not mean there is a buffer: if the allocation failed, the pointer leads
// to an all-zero entry. Callers must also check its address or memory. The entry belongs to the
// device's record and must not be freed by the caller.
const StorageBufferEntry* CommandBufferInternal::GetPreAllocatedTlsBuffer(const Device& device)
{
    if (m_deviceDataIndexTls == NO_SLOT) {
        return nullptr;
    }
    const auto* data = static_cast<const CommandBufferStorageData*>(device.GetDeferredData(m_deviceDataIndexTls));
    return data == nullptr ? nullptr : &data->tls;
}

// Follows the same rules as the TLS accessor, but its entry can be absent while the TLS one is
// present, so each must be checked on its own.
const StorageBufferEntry* CommandBufferInternal::GetPreAllocatedWlsBuffer(const Device& device)
{
    if (m_deviceDataIndexTls == NO_SLOT) {
        return nullptr;
    }
    const auto* data = static_cast<const CommandBufferStorageData*>(device.GetDeferredData(m_deviceDataIndexTls));
    return data == nullptr ? nullptr : &data->wls;
}

}  // namespace Core
