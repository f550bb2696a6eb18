// Draw recording: every graphics draw becomes one binning job.  The draw
// path sets the job's fields in the binning part of the command area,
// gives the draw its vertex-buffer array, resource-mapping block and
// tables, stores the changed sub-areas to fresh command memory and emits
// the stored job on the binning channel.
#include <algorithm>
#include <array>

#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/internal_uniform_writers.h"
#include "umd/desc/jdh.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"
#include "umd/vulkan/cmdbuf/sbd_builder.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/xfb_manager.h"
#include "umd/vulkan/pipeline/pso_dynamic_encoders.h"
#include "umd/vulkan/resource/buffer.h"

namespace Core {

namespace {

// The form the prebuilt SetDesc words of a put are made with.
using WordEncoder = PayloadEncoder<1, CommandPayloads>;

constexpr uint32_t DRAW_PARAMETERS_CHANGED = 1U << 16;
constexpr unsigned BINDLESS_BIT = 2048;
// More vertices than this make a draw large enough that the tiler heap is
// kept at its full size.
constexpr uint32_t LARGE_DRAW_VERTICES = 4999999;
constexpr uint32_t RECORD_BYTES = 16;
constexpr uint32_t INDEXED_RECORD_BYTES = 20;
constexpr uint32_t SAMPLE_LOCATION_SOURCE_BYTE = 2496;
constexpr uint32_t DYD_BYTE = 512;
constexpr uint32_t VERTEX_ARRAY_ALIGNMENT = 32;
constexpr uint32_t INTERNAL_VERTEX_BINDINGS = 2;
// Bits of the variant-selection flag byte.
constexpr uint8_t VARIANT_BLEND_SHADER = 1U << 0;
constexpr uint8_t VARIANT_XFB = 1U << 1;

// The words of a draw that keeps its tables go straight into room the
// command list gave for all of them, in the order the device reads them:
// the list is asked for room once instead of once per instruction, no
// copy of the words is read back while its stores are still in flight,
// and every length is known before the first word, so nothing is checked
// word by word.
template <size_t N>
uint32_t* WriteWords(uint32_t* out, const std::array<uint32_t, N>& words)
{
    CQ::CopyWords(out, words);
    return out + N;
}

// The area's pointers, a copy of fixed length for each count (each
// unrolled, one word at a time: the pointers were stored moments before).
uint32_t* WritePointers(uint32_t* out, const CommandBufferInternal::AreaPointers& pointers)
{
    static_assert(std::tuple_size_v<decltype(pointers.words)> == 12, "at most four pointers");
    const uint32_t* w = pointers.words.data();
    switch (pointers.fields) {
    case 1:
        CQ::CopyWords(out, w, 3);
        return out + 3;
    case 2:
        CQ::CopyWords(out, w, 6);
        return out + 6;
    case 3:
        CQ::CopyWords(out, w, 9);
        return out + 9;
    case 4:
        return WriteWords(out, pointers.words);
    default:
        return out;
    }
}

// The number of indirect records the GPU may read from the buffer.  The
// end of the last record is compared with the room left in 64 bits, so a
// product that would wrap in 32 bits cannot pass and send the GPU past
// the buffer.
uint32_t ClampIndirectDrawCount(uint64_t size, uint64_t offset, uint32_t drawCount, uint32_t stride,
                                uint32_t recordBytes)
{
    if (drawCount == 0 || offset > size) {
        return 0;
    }
    const uint64_t room = size - offset;
    if (static_cast<uint64_t>(drawCount - 1) * stride + recordBytes <= room) {
        return drawCount;
    }
    if (drawCount == 1 || stride < recordBytes) {
        return room >= recordBytes ? 1 : 0;
    }
    // The last record needs only its own bytes, not a whole stride.
    uint64_t fits = room / stride;
    if (room - fits * stride >= recordBytes) {
        ++fits;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(fits, drawCount));
}

}  // namespace

static bool BuildVertexBufferArray(CommandBufferInternal& cb);
static bool LastDrawTablesHold(CommandBufferInternal& cb, const BoundPipelineInfo& record);
static void DrawWithKeptTables(CommandBufferInternal& cb, const std::array<unsigned int, 18>& drawFields,
                               uint32_t count, uint32_t instanceCount);
static ErrorCode WriteVertexBufferArray(CommandBufferInternal& cb, const Program& program, uint32_t bindings);

// ---- the shared preparation -----------------------------------------------------------------

// The bound variant's record: the one the bind took when the record still
// names that program and variant, else looked up (a test may set the
// program itself).
static const VariantInfo& BoundVariant(const BoundPipelineInfo& record)
{
    if (record.variantInfo != nullptr && record.variantProgram == record.program &&
        record.variantKey == record.variant) {
        return *record.variantInfo;
    }
    return record.program->GetVariantInfo(record.variant);
}

// The GLES flavour, apart so that the Vulkan one, taken by every Vulkan
// draw, saves no more registers than it uses.
[[gnu::noinline]] static bool SelectGlesDrawVariant(CommandBufferInternal& cb, BoundPipelineInfo& record)
{
    const Program& program = *record.program;
    VariantSelectInfo select;
    select.resources = record.setAddresses.data();
    Pipeline* pipeline = record.pipeline;
    if (pipeline != nullptr && pipeline->HasBlendShader()) {
        select.selectFlags |= VARIANT_BLEND_SHADER;
    }
    if (cb.GetXfbState().active && !cb.GetXfbPause()) {
        select.selectFlags |= VARIANT_XFB;
    }
    const uint32_t variant = program.GetVariant(select);
    if (variant != record.variant && pipeline != nullptr) {
        pipeline->UpdateVariant(variant);
        cb.BindPipelineInternal(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    }
    // The rebind may have failed or left no program to draw with.
    return cb.GetErrorState() == EC_SUCCESS && record.program != nullptr;
}

static bool SelectDrawVariant(CommandBufferInternal& cb, BoundPipelineInfo& record, bool indirect)
{
    if (cb.GetApiMode() != ApiMode::VULKAN) {
        return SelectGlesDrawVariant(cb, record);
    }
    const Program& program = *record.program;
    VariantSelectInfo select;
    select.resources = record.setAddresses.data();
    const uint32_t variant = program.GetVariant(select);
    if (variant != record.variant) {
        cb.BindPipelineInternal(PIPELINE_KIND_GRAPHICS, program, variant);
    }
    if (indirect && cb.GetXfbState().active && !cb.GetXfbExtendedMode()) {
        cb.SetXfbExternedMode(true);
    }
    return true;
}

bool DrawCommonPrefixPart1(CommandBufferInternal& cb)
{
    BoundPipelineInfo& record = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    const Pipeline* pipeline = record.pipeline;
    if (pipeline != nullptr) {
        const PipelineInfo& info = pipeline->GetInfo();
        // A dynamic PSO's record was refreshed from this pipeline by the draw.
        const bool nothing = cb.GetDynamicValues().needDynPso
                                 ? DynstateRenderingDisabled(cb.GetDynamicValues().dynstate)
                                 : info.renderingDisabled != 0;
        if (nothing && !cb.GetXfbState().active && !cb.GetQueryInfo().flags[QUERY_PRIMITIVES_GENERATED]) {
            return false;
        }
        if (info.sampleLocationsEnabled != 0) {
            cb.GetMainEncoder().SetSingleDescIndirect(
                EncUtil::ToBits(SAMPLE_LOCATION_SOURCE_BYTE),
                EncUtil::ToBits(DYD_BYTE) + DescLayout::Dyd::SampleLocation::offset,
                DescLayout::Dyd::SampleLocation::width);
            cb.CommandAreaDirtyMask() |= CommandAreaDirty::DYNAMIC_STATE;
        }
    }
    const ErrorCode urt = cb.BuildUrt(PIPELINE_KIND_GRAPHICS);
    if (cb.GetErrorState() != EC_SUCCESS) {
        cb.SetErrorState(urt);
        return false;
    }
    // Only a protected buffer looks the variant up.
    if (cb.IsProtected()) {
        const VariantInfo& variant = record.program->GetVariantInfo(0);
        if (variant.tlsSize != 0) {
            cb.OrTlsUsageMask(variant.tlsUsage);
        }
    }
    DrawServices::AddTextures(cb);
    DrawServices::FindReadImage(cb);
    return true;
}

static void DrawQueryBookkeeping(CommandBufferInternal& cb)
{
    if (cb.GetQueryInfo().flags[QUERY_OCCLUSION] || cb.GetQueryInfo().flags[QUERY_PRIMITIVES_GENERATED]) {
        cb.SetDrawInsideQuery(true);
    }
    if (cb.GetXfbState().active && cb.GetQueryInfo().flags[QUERY_XFB]) {
        ++cb.GetQueryInfo().drawCount;
    }
}

bool DrawCommonPrefix(CommandBufferInternal& cb)
{
    if (!DrawCommonPrefixPart1(cb)) {
        return false;
    }
    DrawQueryBookkeeping(cb);
    return BuildVertexBufferArray(cb);
}

static bool BuildVertexBufferArray(CommandBufferInternal& cb)
{
    const BoundPipelineInfo& record = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    const uint32_t bindings =
        record.pipeline != nullptr ? record.pipeline->GetInfo().GetVertexInputBindingNum() : 0;
    uint32_t& dirty = cb.CommandAreaDirtyMask();
    const bool mergeable = cb.GetDrawCallMerger().IsMergeable();
    // A pipeline with fewer bindings than the last array keeps using it.
    const bool rebuild = (dirty & CommandAreaDirty::VERTEX_BINDINGS) != 0 ||
                         (mergeable && bindings != cb.GetLastVertexBindingCount()) ||
                         cb.GetLastVertexBindingCount() < bindings;
    if (!rebuild) {
        return true;
    }
    const ErrorCode result = mergeable ? cb.GetDrawCallMerger().UpdateVertexBuffer(bindings)
                                       : WriteVertexBufferArray(cb, *record.program, bindings);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return false;
    }
    cb.SetLastVertexBindingCount(bindings);
    dirty &= ~CommandAreaDirty::VERTEX_BINDINGS;
    return true;
}

static ErrorCode WriteVertexBufferArray(CommandBufferInternal& cb, const Program& program, uint32_t bindings)
{
    if (bindings > VERTEX_BINDINGS) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Binding num is invalid.");
    }
    const bool internal = program.GetInfo().internalVertexBindings;
    if (internal && bindings <= 1) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    uint64_t array = 0;
    if (bindings != 0) {
        const uint32_t bytes = bindings * GPU_VBSHARP_BYTES;
        const DevMemAllocInfo info = SysCacheInfo();
        array = cb.GetCommandMemAllocator()->AllocSameVa(bytes, VERTEX_ARRAY_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA,
                                                         &info);
        if (array == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        // The program writes its own two bindings' descriptors.
        const uint32_t copied = (internal ? bindings - INTERNAL_VERTEX_BINDINGS : bindings) * GPU_VBSHARP_BYTES;
        (void)memcpy_s(reinterpret_cast<void*>(array), bytes, cb.GetVbsharpTable().data(), copied);
    }
    std::array<unsigned int, 6> words{};
    EncUtil::SetDesc<WordEncoder, 0, CommandAreaBit::DCD, DescLayout::Dcd::BinningVtxBufStPtr>(words, array);
    EncUtil::SetDesc<WordEncoder, 3, CommandAreaBit::DCD, DescLayout::Dcd::RenderingVtxBufStPtr>(words, array);
    cb.GetMainEncoder().SetDescHeaderCount(2);
    cb.GetMainEncoder().AppendPayload(words);
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::DRAW;
    return EC_SUCCESS;
}

// ---- direct draws ---------------------------------------------------------------------------

void DrawInternal(CommandBufferInternal& cb, uint32_t count, uint32_t instanceCount, uint32_t first,
                  int32_t vertexOffset, uint32_t firstInstance, bool indexed)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    BoundPipelineInfo& record = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    if (record.program == nullptr || !SelectDrawVariant(cb, record, false)) {
        return;
    }
    if (BoundVariant(record).vertex.drawParameters) {
        InternalUniform::DrawParameters parameters;
        parameters.kind = InternalUniform::DRAW_DIRECT;
        parameters.firstVertex = indexed ? static_cast<uint32_t>(vertexOffset) : first;
        parameters.firstInstance = firstInstance;
        cb.GetMainEncoder().SetDescHeaderCount(2);
        cb.GetMainEncoder().AppendPayload(InternalUniform::BuildDrawParameterPayload(parameters));
        cb.CommandAreaDirtyMask() |= CommandAreaDirty::INTERNAL_UNIFORM;
        cb.ResourceChangeMask() |= DRAW_PARAMETERS_CHANGED;
        if (count > LARGE_DRAW_VERTICES) {
            cb.SetLargeDrawFlag();
        }
    }
    if (cb.GetDynamicValues().needDynPso) {
        cb.BuildDynamicState(record.variant);
        if (cb.GetErrorState() != EC_SUCCESS) {
            return;
        }
    }
    if (cb.GetAdvancedDrawFlag()) {
        const DrawInfo info = {count, instanceCount, first, vertexOffset, firstInstance, indexed};
        cb.GetDrawCallMerger().AddDraw();
        if (cb.GetXfbState().active && !cb.GetXfbExtendedMode()) {
            cb.SetXfbExternedMode(true);
        }
        DrawServices::SetEnhanceInfo(cb, ENHANCE_ADVANCED_DRAW, true);
        AdvancedDrawManager::DrawAdvanced(cb, info);
        return;
    }
    if (!DrawCommonPrefixPart1(cb)) {
        return;
    }
    const DrawCallMergerBase::DrawInfo merge = {indexed, count, instanceCount, first, vertexOffset, firstInstance};
    if (cb.GetDrawCallMerger().TryMerge(merge) != DrawCallMergerBase::MERGE_RECORD_NORMALLY) {
        return;
    }
    DrawQueryBookkeeping(cb);
    if (!BuildVertexBufferArray(cb)) {
        return;
    }

    using namespace DescLayout::Bjd;
    const GpuBjdIndexType indexType =
        indexed ? static_cast<GpuBjdIndexType>(cb.GetIndexBuffer().type) : GPU_BJD_INDEX_NONE;
    std::array<unsigned int, 18> words{};
    EncUtil::SetDesc<WordEncoder, 0, CommandAreaBit::BJD, DrawCount>(words, 1U);
    EncUtil::SetDesc<WordEncoder, 3, CommandAreaBit::BJD, MdiTypeIndexType>(
        words, MdiTypeIndexType::Pack(GPU_BJD_MDI_DIRECT, indexType));
    EncUtil::SetDesc<WordEncoder, 6, CommandAreaBit::BJD, DrawCountIndirectEnable>(
        words, GpuBjdDrawCountIndirectEnable{0});
    EncUtil::SetDesc<WordEncoder, 9, CommandAreaBit::BJD, Instances>(words, Instances::Pack(instanceCount, firstInstance));
    EncUtil::SetDesc<WordEncoder, 12, CommandAreaBit::BJD, VertexCountFirstIndex>(
        words, VertexCountFirstIndex::Pack(count, first));
    EncUtil::SetDesc<WordEncoder, 15, CommandAreaBit::BJD, VertexOffset>(words, static_cast<uint32_t>(vertexOffset));
    if (LastDrawTablesHold(cb, record) && record.dynOffsetDirtyBits == 0) {
        DrawWithKeptTables(cb, words, count, instanceCount);
        return;
    }
    // The group stays open: the suffix adds its own fields and closes it.
    cb.GetMainEncoder().BeginSetDesc(6);
    cb.GetMainEncoder().AppendPayload(words);
    DrawCommonSuffix(cb, indexed, false, count, instanceCount);
}

// ---- indirect draws -------------------------------------------------------------------------

void DrawIndirect(CommandBufferInternal& cb, const Buffer& buffer, uint64_t offset, uint32_t drawCount, uint32_t stride,
                  bool indexed, const Buffer* countBuffer, uint64_t countOffset)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    cb.GetDrawCallMerger().CompleteMergeDraw();
    const uint32_t draws = ClampIndirectDrawCount(buffer.GetSize(), offset, drawCount, stride,
                                                  indexed ? INDEXED_RECORD_BYTES : RECORD_BYTES);
    if (draws == 0) {
        return;
    }
    BoundPipelineInfo& record = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    if (record.program == nullptr || !SelectDrawVariant(cb, record, true)) {
        return;
    }
    const uint64_t records = buffer.GetAddress() + offset;
    if (BoundVariant(record).vertex.drawParameters) {
        InternalUniform::DrawParameters parameters;
        parameters.kind = indexed ? InternalUniform::DRAW_INDEXED_INDIRECT : InternalUniform::DRAW_INDIRECT;
        parameters.stride = stride;
        parameters.address = records;
        cb.GetMainEncoder().SetDescHeaderCount(2);
        cb.GetMainEncoder().AppendPayload(InternalUniform::BuildDrawParameterPayload(parameters));
        cb.CommandAreaDirtyMask() |= CommandAreaDirty::INTERNAL_UNIFORM;
        // The tables copy the parameters: the last draw's hold its own.
        cb.ResourceChangeMask() |= DRAW_PARAMETERS_CHANGED;
        // Its vertex count is not known when recording.
        cb.SetLargeDrawFlag();
    }
    if (cb.GetDynamicValues().needDynPso) {
        cb.BuildDynamicState(record.variant);
        if (cb.GetErrorState() != EC_SUCCESS) {
            return;
        }
    }
    if (cb.GetAdvancedDrawFlag()) {
        const DrawIndirectInfo info = {offset, draws, stride, indexed};
        cb.GetDrawCallMerger().AddDraw();
        AdvancedDrawManager::DrawAdvancedIndirect(cb, buffer, info);
        return;
    }
    if (!DrawCommonPrefix(cb)) {
        return;
    }
    using namespace DescLayout::Bjd;
    const uint64_t countAddress = countBuffer != nullptr ? countBuffer->GetAddress() + countOffset : 0;
    const GpuBjdIndexType indexType =
        indexed ? static_cast<GpuBjdIndexType>(cb.GetIndexBuffer().type) : GPU_BJD_INDEX_NONE;
    cb.GetMainEncoder().BeginSetDesc(0);
    GpuBjdSetDrawCountIndirectBufferPtrEncode(cb.GetMainEncoder(), static_cast<unsigned long>(countAddress),
                                              CommandAreaBit::BJD);
    GpuBjdSetDrawCountIndirectEnableEncode(
        cb.GetMainEncoder(), GpuBjdDrawCountIndirectEnable{countBuffer != nullptr ? 1U : 0U}, CommandAreaBit::BJD);
    GpuBjdSetDrawCountEncode(cb.GetMainEncoder(), draws, CommandAreaBit::BJD);
    GpuBjdSetMdiBufferEncode(cb.GetMainEncoder(), static_cast<unsigned long>(records), CommandAreaBit::BJD);
    GpuBjdSetFirstIndexEncode(cb.GetMainEncoder(), 0U, CommandAreaBit::BJD);
    EncUtil::SetDesc<MdiStrideTypeIndexType>(
        cb.GetMainEncoder(),
        MdiStrideTypeIndexType::Pack(stride, indexed ? GPU_BJD_MDI_INDIRECT_INDEXED : GPU_BJD_MDI_INDIRECT, indexType),
        CommandAreaBit::BJD);
    DrawCommonSuffix(cb, indexed, true, draws, 0);
}

// ---- completion and emission ----------------------------------------------------------------

// True when the draw's table builds would change nothing the last draw's
// left (tables, resource-mapping block, shader-binding descriptors): the
// draw then points at that draw's block, whose bytes a fresh copy would
// repeat.  Merged draws and transform feedback keep their own builds.
static bool LastDrawTablesHold(CommandBufferInternal& cb, const BoundPipelineInfo& record)
{
    return record.tablesCurrent && (cb.ResourceChangeMask() & record.tablesResourceMask) == 0 &&
           (record.setChangedMask & record.tablesSetMask) == 0 && record.currentRmu != nullptr &&
           !cb.GetDrawCallMerger().IsMergeable() && !cb.GetXfbState().active && !cb.GetXfbPause();
}

// After a full build: whether the next draw may keep its tables, and what
// would make them stale until the next bind.  The rest of what decides it
// changes only with a bind (which clears the flag) or a build.
static void NoteBuiltTables(CommandBufferInternal& cb, BoundPipelineInfo& record, const Program& program)
{
    record.tablesCurrent = cb.GetApiMode() == ApiMode::VULKAN &&
                           GraphicsTablesAreCurrent(program, record, 0, cb.GetConstFoldingMergeInfo());
    if (record.tablesCurrent) {
        GraphicsTableInputs(program, record, record.tablesResourceMask, record.tablesSetMask);
    }
    record.sbdCurrent = cb.GetApiMode() == ApiMode::VULKAN && GraphicsSbdHolds(program, record, record.sbdSetMask);
}

// True when the draw's shader-binding build would write nothing the last
// build left in the command area, though its resource-mapping tables are
// to be rebuilt (push constants or a set's buffers changed): the build is
// left out, with the bookkeeping it would have done.  Merged draws and
// transform feedback keep their own builds.
static bool LastDrawSbdHolds(CommandBufferInternal& cb, const BoundPipelineInfo& record)
{
    return record.sbdCurrent && (record.setChangedMask & record.sbdSetMask) == 0 &&
           !cb.GetDrawCallMerger().IsMergeable() && !cb.GetXfbState().active && !cb.GetXfbPause();
}

void DrawCommonSuffix(CommandBufferInternal& cb, bool indexed, bool indirect, uint32_t count, uint32_t instanceCount)
{
    (void)indexed;
    BoundPipelineInfo& record = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    const Program& program = *record.program;
    uint32_t& dirty = cb.CommandAreaDirtyMask();

    const bool reuse = LastDrawTablesHold(cb, record);
    const bool keepSbd = !reuse && LastDrawSbdHolds(cb, record);
    uint64_t rmu = reinterpret_cast<uint64_t>(record.currentRmu);
    if (!reuse) {
        record.tablesCurrent = false;
        record.sbdCurrent = false;
        // Each draw's block starts as a copy of the previous one, so the
        // table build rewrites only what changed.
        const DevMemAllocInfo allocInfo = SysCacheInfo();
        rmu = cb.GetCommandMemAllocator()->AllocSameVa(RMU_BYTES, RMU_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &allocInfo);
        if (rmu == 0) {
            cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
            cb.GetMainEncoder().EndSetDesc();
            return;
        }
        if (record.currentRmu != nullptr) {
            (void)memcpy_s(reinterpret_cast<void*>(rmu), RMU_BYTES, record.currentRmu, RMU_BYTES);
        } else {
            (void)memset_s(reinterpret_cast<void*>(rmu), RMU_BYTES, 0, RMU_BYTES);
        }
        record.currentRmu = reinterpret_cast<GpuRmu*>(rmu);
    }

    const uint32_t jobIndex = cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++;
    std::array<unsigned int, 6> words{};
    EncUtil::SetDesc<WordEncoder, 0, CommandAreaBit::BJD, DescLayout::Jdh::JobIndex>(words, jobIndex);
    EncUtil::SetDesc<WordEncoder, 3, CommandAreaBit::DCD, DescLayout::Dcd::RmuPtr>(words, rmu);
    cb.GetMainEncoder().AppendPayload(words);
    if (cb.GetVertexJobBarrier() && !cb.GetXfbExtendedMode()) {
        GpuJdhSetJobBarrierEncode(cb.GetMainEncoder(), GPU_JDH_JOB_BARRIER_SET, CommandAreaBit::BJD);
    }

    const uint32_t usedSets = program.GetInfo().descriptorSetMask;
    dirty |= (usedSets & record.setChangedMask) != 0 ? CommandAreaDirty::DRAW_TABLES : CommandAreaDirty::DRAW;
    ResourceInfo resources;
    if (keepSbd) {
        resources = cb.CreateResourceInfo(PIPELINE_KIND_GRAPHICS, Gpu::CQ_SUB_CHANNEL_1);
        // What the build would have consumed.
        ClearBuiltSetChanges(resources, usedSets);
        record.m_resourceDirtyMask = 0;
    } else if (!reuse) {
        resources = cb.CreateResourceInfo(PIPELINE_KIND_GRAPHICS, Gpu::CQ_SUB_CHANNEL_1);
        const ErrorCode result =
            cb.GetDrawCallMerger().IsMergeable()
                ? cb.GetDrawCallMerger().BuildSbd(program, record.variant, resources)
                : program.BuildSbd<PIPELINE_KIND_GRAPHICS>(cb.GetMainEncoder(), *cb.GetCommandMemAllocator(), dirty,
                                                           resources);
        if (result != EC_SUCCESS) {
            cb.SetErrorState(result);
            cb.GetMainEncoder().EndSetDesc();
            return;
        }
    }
    // The shader-binding build has consumed the changes of the program's
    // sets (and only those).
    cb.FlushDynamicOffsets(PIPELINE_KIND_GRAPHICS, BINDLESS_BIT);

    StoreToMemInfos stores;
    const uint64_t job = cb.UpdateDesc(BCA_AREA, stores);
    if (job == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        cb.GetMainEncoder().EndSetDesc();
        return;
    }
    cb.GetDrawEnhanceBuildInfo().count = count;
    cb.GetDrawEnhanceBuildInfo().instanceCount = instanceCount;
    cb.GetDrawEnhanceBuildInfo().indirect = indirect;
    DrawServices::Build(cb, cb.GetDrawEnhanceBuildInfo());
    cb.GetMainEncoder().EndSetDesc();
    DrawServices::EncodePerDrawState(cb);
    const bool xfbRunning = cb.GetXfbState().active && !cb.GetXfbPause();
    if ((cb.GetXfbState().active || cb.GetXfbPause()) && !cb.GetXfbExtendedMode()) {
        XfbManager::SetMaxXfPrimitiveOnCpu(cb, count, instanceCount, 0);
    }
    if (reuse) {
        // What the builds would have consumed.
        cb.ResourceChangeMask() = 0;
        record.m_resourceDirtyMask = 0;
    } else {
        const ErrorCode result = cb.GetDrawCallMerger().IsMergeable()
                                     ? cb.GetDrawCallMerger().BuildRmu(*record.currentRmu, program, resources)
                                     : cb.BuildRmu<PIPELINE_KIND_GRAPHICS>(*record.currentRmu, program, resources);
        if (result != EC_SUCCESS) {
            cb.SetErrorState(result);
            return;
        }
        NoteBuiltTables(cb, record, program);
    }
    StoreCommandAreas(cb, stores);
    if (xfbRunning) {
        XfbManager::ProcessXfb(cb, job, 0);
        return;
    }
    if (cb.GetDrawCallMerger().IsMergeable()) {
        cb.GetDrawCallMerger().SetupMergeDraw(job, record.currentRmu);
    } else {
        cb.GetMainEncoder().EmitFastCheck(Gpu::EMIT_CHANNEL_BINNING, job, false, "", true);
    }
    BuildBarrierCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, false);
    cb.GetDrawCallMerger().AddDraw();
}

// A direct draw that keeps the last draw's tables and has no dynamic
// offsets to flush: DrawCommonSuffix's words for such a draw, in its order
// and with its side effects, gathered and written to the list at once.
// Transform feedback and merged draws never get here (LastDrawTablesHold).
static void DrawWithKeptTables(CommandBufferInternal& cb, const std::array<unsigned int, 18>& drawFields,
                               uint32_t count, uint32_t instanceCount)
{
    BoundPipelineInfo& record = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    CommandListPool& pool = *cb.GetCommandListPool();

    const uint32_t jobIndex = cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING)++;
    std::array<unsigned int, 6> jobWords{};
    EncUtil::SetDesc<WordEncoder, 0, CommandAreaBit::BJD, DescLayout::Jdh::JobIndex>(jobWords, jobIndex);
    EncUtil::SetDesc<WordEncoder, 3, CommandAreaBit::DCD, DescLayout::Dcd::RmuPtr>(
        jobWords, reinterpret_cast<uint64_t>(record.currentRmu));
    const bool barrier = cb.GetVertexJobBarrier() && !cb.GetXfbExtendedMode();

    const uint32_t usedSets = record.program->GetInfo().descriptorSetMask;
    cb.CommandAreaDirtyMask() |=
        (usedSets & record.setChangedMask) != 0 ? CommandAreaDirty::DRAW_TABLES : CommandAreaDirty::DRAW;
    StoreToMemInfos stores;
    CommandBufferInternal::AreaPointers pointers;
    const uint64_t job = cb.UpdateDesc(BCA_AREA, stores, pointers);
    // The group: its header, the draw's fields, the job index and table
    // pointer, the barrier and the area's pointers.
    const uint32_t groupFields =
        static_cast<uint32_t>(drawFields.size() + jobWords.size()) / 3 + (barrier ? 1 : 0) + pointers.fields;
    const uint32_t groupWords = 1 + 3 * groupFields;
    const auto writeGroup = [&](uint32_t* out) {
        *out++ = CQ::GetSetDescHeader(groupFields);
        out = WriteWords(out, drawFields);
        out = WriteWords(out, jobWords);
        if (barrier) {
            std::array<unsigned int, 3> barrierWords{};
            EncUtil::SetDesc<WordEncoder, 0, CommandAreaBit::BJD, DescLayout::Jdh::JobBarrier>(
                barrierWords, GPU_JDH_JOB_BARRIER_SET);
            out = WriteWords(out, barrierWords);
        }
        return WritePointers(out, pointers);
    };
    // A list that cannot get the room keeps the pool's sticky error, which
    // fails the recording as a refused put does, and nothing is written.
    const auto putGroup = [&] {
        uint32_t* out = pool.Room(groupWords);
        if (out != nullptr) {
            (void)writeGroup(out);
            pool.Commit(groupWords);
        }
    };
    if (job == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        putGroup();
        return;
    }
    cb.GetDrawEnhanceBuildInfo().count = count;
    cb.GetDrawEnhanceBuildInfo().instanceCount = instanceCount;
    cb.GetDrawEnhanceBuildInfo().indirect = false;
    DrawServices::Build(cb, cb.GetDrawEnhanceBuildInfo());
    // The per-draw state goes between the group and the stores; without it
    // the group and the rest share one room.
    const bool perDrawState = DrawServices::PerDrawStateChanged(cb);
    if (perDrawState) {
        putGroup();
        DrawServices::EncodePerDrawState(cb);
    }
    // What the builds would have consumed.
    cb.ResourceChangeMask() = 0;
    record.m_resourceDirtyMask = 0;

    pool.FastCheckEmitInfo(Gpu::EMIT_CHANNEL_BINNING, job, false, "");
    const uint32_t tailWords = 4 * stores.count + (stores.count != 0 ? 1 : 0) + 3;
    const uint32_t words = (perDrawState ? 0 : groupWords) + tailWords;
    uint32_t* out = pool.Room(words);
    if (out != nullptr) {
        uint32_t* const start = out;
        if (!perDrawState) {
            out = writeGroup(out);
        }
        for (uint32_t i = 0; i < stores.count; ++i) {
            const StoreToMemInfos::Entry& entry = stores.entries[i];
            out = WriteWords(out, CQ::LdStWords(entry.address, entry.offset, entry.size, false));
        }
        if (stores.count != 0) {
            *out++ = CQ::BarrierWord(CQ::BARRIER_AFTER_STORE);
        }
        out = WriteWords(out, CQ::EmitWords(Gpu::EMIT_CHANNEL_BINNING, job, false));
        pool.Commit(static_cast<uint32_t>(out - start));
    }
    AppendJob(pool, job, "");
    BuildBarrierCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, false);
    cb.GetDrawCallMerger().AddDraw();
}

void StoreCommandAreas(CommandBufferInternal& cb, const StoreToMemInfos& stores)
{
    if (stores.count == 0) {
        return;
    }
    // The stores and the barrier behind them (the job must not start before
    // its descriptors have left the area) take their room at once; a list
    // that cannot get it keeps the pool's sticky error and nothing is
    // written, as with a refused put.
    CommandListPool& pool = *cb.GetCommandListPool();
    const uint32_t words = 4 * stores.count + 1;
    uint32_t* out = pool.Room(words);
    if (out == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < stores.count; ++i) {
        const StoreToMemInfos::Entry& entry = stores.entries[i];
        out = WriteWords(out, CQ::LdStWords(entry.address, entry.offset, entry.size, false));
    }
    *out = CQ::BarrierWord(CQ::BARRIER_AFTER_STORE);
    pool.Commit(words);
}

void BuildBarrierCfd(CommandBufferInternal& cb, const char* name, int32_t channel, bool flag)
{
    if (!cb.GetVertexJobBarrier() || cb.GetXfbExtendedMode()) {
        return;
    }
    cb.SetVertexJobBarrier(false);
    CacheFlushEmitInfo info;
    info.channel = channel;
    info.chainEnd = flag;
    info.name = name;
    (void)CacheFlushJobBuilder::Emit(
        info, *cb.GetCommandListPool(), *cb.GetCommandMemAllocator(), 0, GpuCfdInvalidateGpcrwCache{1},
        GpuCfdInvalidateGpcroCache{0}, GpuCfdInvalidateTilerCache{0}, GpuCfdCleanTilerCache{1}, GpuCfdInvalidateL2Rw{1},
        GpuCfdCleanL2Rw{1}, GpuCfdInvalidateL2Ro{0}, GpuCfdCleanL2Ro{0}, GpuCfdInvalidateL2Bypass{0},
        GpuCfdCleanL2Bypass{0}, GpuCfdBinningEnable{1}, GpuCfdRenderingEnable{1}, GpuCfdComputeEnable{1},
        GpuCfdRaytracingEnable{1}, GpuCfdInvalidateBvhCache{0}, GpuCfdCleanBvhCache{0});
}

}  // namespace Core
