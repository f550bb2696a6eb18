// The geometry emulation's per-draw buffers, internal uniforms, compute
// passes and the FCP and DMA jobs that patch them on the GPU.
#include "umd/vulkan/draw/geometry_emulation.h"

#include <algorithm>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/fcp_program.h"
#include "umd/desc/tsd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/cmdlist/fcp_operations.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"

namespace Core {

namespace {

// a x b, or GS_BUFFER_TOO_LARGE once the product leaves 64 bits.
uint64_t SaturatingMul(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    // The builtin stores the wrapped product even when it reports overflow, so the product is
    // returned only when the report is false.
    return __builtin_mul_overflow(a, b, &product) ? GS_BUFFER_TOO_LARGE : product;
}

// (elements x elementBytes + extra) rounded up to the buffer alignment;
// GS_BUFFER_TOO_LARGE when the size would not fit 32 bits.
uint64_t BufferBytes(uint64_t elements, uint64_t elementBytes, uint64_t extra)
{
    const uint64_t bytes = SaturatingMul(elements, elementBytes);
    // Extra and the alignment are taken off the limit first, so the addition and round-up below
    // cannot pass 32 bits. A saturated product has no check of its own here, so the test relies on
    // the sentinel lying above this limit. With a 64-byte alignment, for instance, ten 12-byte
    // elements and a 4-byte extra make 124 bytes, returned as 128.
    if (bytes > UINT32_MAX - extra - GS_BUFFER_ALIGNMENT) {
        return GS_BUFFER_TOO_LARGE;
    }
    return Utils::Pow2U64RoundUp(bytes + extra, GS_BUFFER_ALIGNMENT);
}

}  // namespace

// Passes on the vertices per input primitive from the same helper that GetGsBufferSizes uses for
// its index count, so the primitive count and the buffer sizes rest on one figure. The result is
// meant to be handed to GetGsBufferSizes, which copes with GS_BUFFER_TOO_LARGE.
uint64_t GetGsPrimitiveCount(uint32_t topology, uint32_t count, uint32_t instances, uint32_t patchControlPoints,
                             const GeometryShader::Info& info)
{
    return InternalUniform::GetInputPrimitiveCount(topology, count, instances, patchControlPoints,
                                                   InternalUniform::GsVerticesPerInputPrimitive(info.inputPrimitive));
}

// Sizes the three buffers for the worst case, in which every invocation emits its maximum of
// vertices. For 100 primitives of three vertices, a maximum of 4 output vertices and 2
// invocations, there are 300 indices plus the terminator, so 301 entries, and 800 output slots.
// Both output buffers also carry one count word. Each size can be GS_BUFFER_TOO_LARGE
// independently of the others.
GsBufferSizes GetGsBufferSizes(uint64_t primitives, const GeometryShader::Info& info)
{
    const uint64_t vertices = InternalUniform::GsVerticesPerInputPrimitive(info.inputPrimitive);
    // One index per input vertex and a terminating one.
    const uint64_t indices = primitives == GS_BUFFER_TOO_LARGE ? primitives : SaturatingMul(primitives, vertices);
    const uint64_t outputs =
        SaturatingMul(SaturatingMul(primitives, info.maxOutputVertices), info.invocations);
    GsBufferSizes sizes;
    // The sentinel is tested before the terminating index is added, since adding one to it would
    // turn it into an ordinary number that later checks no longer recognise.
    sizes.primitiveIndex =
        indices == GS_BUFFER_TOO_LARGE ? indices : BufferBytes(indices + 1, GS_PRIMITIVE_INDEX_BYTES, 0);
    sizes.outputVertex = BufferBytes(outputs, info.outputStride, GS_COUNT_WORD_BYTES);
    sizes.outputIndex = BufferBytes(outputs, GS_OUTPUT_INDEX_BYTES, GS_COUNT_WORD_BYTES);
    return sizes;
}

// The CPU does not know the counts of an indirect draw, so this works backwards from a fixed byte
// cap to the largest primitive count that every buffer can hold. The result sizes the buffers
// through GetIndirectGsBufferSizes and also goes into the draw's uniforms, so both uses have to
// keep calling this one function.
uint64_t GetIndirectGsPrimitiveBound(const GeometryShader::Info& info)
{
    constexpr uint64_t CAP = InternalUniform::GS_INDIRECT_SCRATCH_BYTES;
    const uint64_t vertices = InternalUniform::GsVerticesPerInputPrimitive(info.inputPrimitive);
    // One operand is widened first so that the multiplication is done in 64 bits.
    const uint64_t outputs = uint64_t{info.maxOutputVertices} * info.invocations;
    // {bytes of one primitive, bytes the buffer takes once}
    const struct {
        uint64_t perPrimitive;
        // Bytes needed whatever the primitive count, such as the terminating index or the count
        // word. They come off the cap before the division.
        uint64_t once;
    } buffers[] = {
        {vertices * GS_PRIMITIVE_INDEX_BYTES, GS_PRIMITIVE_INDEX_BYTES},
        {outputs * info.outputStride, GS_COUNT_WORD_BYTES},
        {outputs * GS_OUTPUT_INDEX_BYTES, GS_COUNT_WORD_BYTES},
        {uint64_t{info.maxOutputVertices} * InternalUniform::GS_SCRATCH_BYTES_PER_VERTEX, 0},
    };
    uint64_t bound = UINT64_MAX;
    // The tightest buffer decides. Under a cap of 1000 bytes, a buffer taking 24 bytes per
    // primitive and 4 once allows 996 / 24 = 41 primitives: 41 need 988 bytes, while 42 would need
    // 1012.
    for (const auto& b : buffers) {
        // A buffer that takes nothing per primitive sets no limit, and dividing by its zero would
        // be undefined.
        if (b.perPrimitive != 0) {
            bound = std::min(bound, (CAP - b.once) / b.perPrimitive);
        }
    }
    // The starting value survives only if every row was skipped. Zero primitives then still gives
    // room for the terminating index and the count words in GetGsBufferSizes.
    return bound == UINT64_MAX ? 0 : bound;
}

// Runs the bound through the same formula as a direct draw. The bound keeps each buffer within the
// cap before alignment, and the round-up is applied afterwards.
GsBufferSizes GetIndirectGsBufferSizes(const GeometryShader::Info& info)
{
    return GetGsBufferSizes(GetIndirectGsPrimitiveBound(info), info);
}

// ---- the draw's records, uniforms, compute passes and patch jobs ----------------

namespace {

// The blocks of one geometry draw in command memory: {bytes, alignment,
// system-cache flag}.  All are same-address blocks of memory type 31.
struct GsBlock {
    uint32_t bytes;
    uint32_t alignment;
    // Copied into the allocation info by AllocBlock. Of the blocks below, only the count query
    // leaves it off.
    bool sysCache;
};
namespace PassRecord = DescLayout::FcpProgram::GeometryPass;
constexpr GsBlock FCP_INPUT_BLOCK = {PassRecord::INPUT_BYTES, 16, true};
constexpr GsBlock FCP_OUTPUT_BLOCK = {PassRecord::OUTPUT_BYTES, 16, true};
constexpr GsBlock COUNT_QUERY_BLOCK = {PassRecord::COUNT_QUERY_BYTES, 256, false};
constexpr GsBlock CJD_BLOCK = {DescLayout::Cjd::BYTES, 64, true};
constexpr GsBlock CSD_BLOCK = {DescLayout::Csd::BYTES, DescLayout::Csd::ALIGNMENT, true};
constexpr GsBlock TSD_BLOCK = {DescLayout::Tsd::BYTES, 32, true};
constexpr GsBlock RMU_BLOCK = {DescLayout::Rmu::BYTES, 32, true};

// Where the FCP job leaves each value in its output record.
constexpr uint32_t FCP_OUTPUT_DIMENSIONS = PassRecord::ByteOf<PassRecord::Output::WorkCount>();
// The numbers in these names follow GS_UNIFORM_TYPE_1 to GS_UNIFORM_TYPE_3, the uniform kinds that
// PASS_PATCHES pairs these words with.
constexpr uint32_t FCP_OUTPUT_UNIFORM_1 = PassRecord::ByteOf<PassRecord::Output::MaxThreadId>();
constexpr uint32_t FCP_OUTPUT_UNIFORM_2 = PassRecord::ByteOf<PassRecord::Output::RoundCount>();
constexpr uint32_t FCP_OUTPUT_UNIFORM_3 = PassRecord::ByteOf<PassRecord::Output::PrimitivesPerInstance>();

// The instance count of an indirect draw record.
constexpr uint64_t INDIRECT_INSTANCE_COUNT_OFFSET = 4;
// The draw call descriptor's bindless pointer in the command area, and
// where a compute job keeps its own.
constexpr uint32_t DCD_BINDLESS_BYTE = (DescLayout::Dcd::STATE_BASE_BIT + DescLayout::Dcd::BindlessPtr::offset) / 8;
// Descriptor field offsets are given in bits, while stores and DMA copies need byte addresses,
// hence the division: a field at bit 256 would start at byte 32.
constexpr uint64_t CJD_BINDLESS_BYTE = DescLayout::Cjd::BindlessPtr::offset / 8;
constexpr uint64_t CJD_DIMENSIONS_BYTE = DescLayout::Cjd::JobDimensions::offset / 8;

// CS3 shares 128 bytes of workgroup storage between its invocations.
constexpr uint32_t CS3_WLS_LOG2 = 7;
// The fixed splits of every emulation compute job.
constexpr uint32_t GS_WORKGROUP_Y_SPLIT = 8;
constexpr uint32_t GS_WORKGROUP_Z_SPLIT = 8;
constexpr uint32_t GS_JOB_X_SPLIT = 13;
constexpr uint32_t GS_JOB_Y_SPLIT = 32;
constexpr uint32_t GS_JOB_Z_SPLIT = 32;
constexpr uint32_t GS_END_INVOCATION_ID = 255;
constexpr uint32_t GS_JOB_TASK_SPLIT = 13;

constexpr uint32_t PROGRAM_STAGE_TESS_CONTROL_BIT = 1U << SHADER_KIND_TESS_CONTROL;

// A zeroed same-address block, 0 when command memory is exhausted.
uint64_t AllocBlock(CommandBufferInternal& cb, const GsBlock& block)
{
    DevMemAllocInfo info = {};
    info.sysCache = block.sysCache ? 1 : 0;
    const uint64_t address =
        cb.GetCommandMemAllocator()->AllocSameVa(block.bytes, block.alignment, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    // The block is cleared through its own address, which the CPU can use because it is a
    // same-address mapping. Later code relies on the zeros: descriptor setters fill in only some
    // fields, and a pointer field still at zero means that nothing is attached.
    if (address != 0) {
        (void)memset_s(reinterpret_cast<void*>(address), block.bytes, 0, block.bytes);
    }
    return address;
}

// A sized buffer only the GPU writes; 0 when it cannot be had.
uint64_t AllocGsBuffer(CommandBufferInternal& cb, uint64_t bytes)
{
    // Turns the size sentinel into address 0, so callers handle a buffer that is too large and one
    // that could not be allocated with the same test.
    if (bytes == GS_BUFFER_TOO_LARGE) {
        return 0;
    }
    return cb.GetCommandMemAllocator()->AllocGpuMem(bytes, GS_BUFFER_ALIGNMENT, DEV_MEM_TYPE_CMD_GROWABLE);
}

// Address 0 becomes a null pointer and AddressOf turns null back into 0, so a failed AllocBlock
// can be tested in either form.
template <typename T>
T* AsPointer(uint64_t address)
{
    return reinterpret_cast<T*>(address);
}

uint64_t AddressOf(const void* p)
{
    return reinterpret_cast<uint64_t>(p);
}

// The result can be null, so each caller has to decide what that means: InitGsInternalUniform
// falls back to default shader info, while BuildPassTables and EmitPassPatches return a failure.
const GeometryShader* GeometryStageOf(const AdvancedDrawManager::DrawParam& param)
{
    return param.m_program != nullptr ? param.m_program->GetGraphicShader<GeometryShader>() : nullptr;
}

// The internal buffers the program lists.
uint32_t InternalBufferCount(const Program& program)
{
    return program.GetInfo().internalBuffers.usedCount;
}

// The topology a draw's primitives are counted with: the dynamic one when
// the pipeline leaves topology dynamic.
uint32_t EffectiveTopology(CommandBufferInternal& cb, const Pipeline& pipeline)
{
    // The choice matters for buffer sizes: the same vertex count gives different numbers of
    // primitives as a list and as a strip, so sizing with a topology other than the one drawn
    // could leave the buffers too small.
    const DynamicValues& dynamic = cb.GetDynamicValues();
    return DynamicState::IsStateDynamic(dynamic.pipelineDynStateMask, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY)
               ? dynamic.dynstate.topology
               : pipeline.GetInfo().topology;
}

// The address of a compute pass's uniform table: the job's RMU, then the
// table the RMU names, each widened from its 32-bit field within the
// job's own 4 GiB window.
uint64_t PassTableAddress(const GpuCjd* job)
{
    const uint64_t reference = AddressOf(job);
    const uint64_t rmu = Utils::GpuDescriptorAddrGet64addrFrom32addr(
        reference, static_cast<unsigned>(GpuCjdGetRmuPtr(const_cast<GpuCjd*>(job))));
    // A zero field widens to the base of the job's window and not to 0, so the comparison is with
    // a widened zero. This is the state of a job whose RMU pointer has not been set.
    if (rmu == Utils::GpuDescriptorAddrGet64addrFrom32addr(reference, 0)) {
        return 0;
    }
    // The RMU holds the table address in 16-byte units, so it is shifted left by four before
    // widening. For a job at 0x540000000, a value of 0x1000 becomes the low address 0x10000 and
    // then 0x500010000.
    const uint64_t units = GpuRmuGetBvsCsRtRmuAddr(AsPointer<GpuRmu>(rmu));
    return Utils::GpuDescriptorAddrGet64addrFrom32addr(reference, static_cast<unsigned>(units << 4));
}

// The patch of an internal uniform of kind `type` in the pass's table from
// the FCP output word at `from`; nothing when the pass does not read it.
ErrorCode EmitUniformPatch(CommandBufferInternal& cb, const GeometryShader& stage, const GpuCjd* job, CsPass pass,
                           GsUniformType type, uint64_t fcpOutput, uint32_t from)
{
    const uint32_t offset = stage.GetUniformOffsetInRmu(type, pass);
    // This comes before the table lookup so that a pass with neither the uniform nor a table
    // succeeds and does not reach the error below.
    if (offset == GS_UNIFORM_ABSENT) {
        return EC_SUCCESS;
    }
    const uint64_t table = PassTableAddress(job);
    if (table == 0) {
        // A pass that reads a uniform has a table; one without is a fault
        // of the table build, and a patch to address `offset` would write
        // outside every block of the draw.
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Geometry pass %u reads internal uniform %u but has no table.", pass, type);
    }
    return EmitGsPatchDma(cb, table + offset, fcpOutput + from, true);
}

}  // namespace

// Allocates and fills the record the FCP job reads, then allocates the one it writes. An indirect
// draw passes an instance count of 0, and EmitSplitMdiDmaJob later has the GPU copy the real count
// over it.
ErrorCode AdvancedDrawManager::PrepareGsFcpData(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                                uint32_t instanceCount, GsData& data)
{
    data.m_fcpInputSize = FCP_INPUT_BLOCK.bytes;
    data.m_fcpInput = AllocBlock(cb, FCP_INPUT_BLOCK);
    if (data.m_fcpInput == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    void* input = AsPointer<void>(data.m_fcpInput);
    DescLayout::Store<PassRecord::Input::MaxVertices>(input, uint32_t{gsInfo.maxOutputVertices});
    // Stays 0 unless the shader has static data of at least one whole word. The copy goes through
    // memcpy_s, so the data needs no particular alignment.
    uint32_t tableWord = 0;
    if (gsInfo.isStatic != 0 && gsInfo.staticData != nullptr && gsInfo.staticDataSize >= sizeof(uint32_t)) {
        (void)memcpy_s(&tableWord, sizeof(tableWord), gsInfo.staticData, sizeof(tableWord));
    }
    DescLayout::Store<PassRecord::Input::TableWord>(input, tableWord);
    DescLayout::Store<PassRecord::Input::InstanceCount>(input, instanceCount);
    data.m_fcpOutputSize = FCP_OUTPUT_BLOCK.bytes;
    data.m_fcpOutput = AllocBlock(cb, FCP_OUTPUT_BLOCK);
    if (data.m_fcpOutput == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return EC_SUCCESS;
}

// A null info marks an indirect draw. This has to run before InitGsInternalUniform, which reads
// the buffer addresses stored here. Failing to get a command block ends the function with an
// error, whereas a missing GPU buffer is only noted in the command buffer's error state.
ErrorCode AdvancedDrawManager::PrepareGsData(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                             const DrawInfo* info, DrawParam& param, GsData& data)
{
    ErrorCode result = PrepareGsFcpData(cb, gsInfo, info != nullptr ? info->instanceCount : 0, data);
    if (result != EC_SUCCESS) {
        return result;
    }
    data.m_countQuerySize = COUNT_QUERY_BLOCK.bytes;
    data.m_countQuery = AllocBlock(cb, COUNT_QUERY_BLOCK);
    if (data.m_countQuery == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    GsBufferSizes sizes;
    // An exact size needs both the draw's counts and the pipeline's topology. If either is
    // missing, the buffers get the capped indirect size.
    if (info != nullptr && param.m_pipeline != nullptr) {
        const uint64_t primitives =
            GetGsPrimitiveCount(EffectiveTopology(cb, *param.m_pipeline), info->count, info->instanceCount,
                                param.m_pipeline->GetInfo().patchControlPoints, gsInfo);
        sizes = GetGsBufferSizes(primitives, gsInfo);
    } else {
        sizes = GetIndirectGsBufferSizes(gsInfo);
    }
    // A buffer that cannot be had is recorded; the others are still made so
    // that the draw's later steps see every address they expect.
    data.m_primitiveIndexBuffer = AllocGsBuffer(cb, sizes.primitiveIndex);
    data.m_outputVertexBuffer = AllocGsBuffer(cb, sizes.outputVertex);
    // Narrowing is lossless because BufferBytes keeps every accepted size within 32 bits. The size
    // stays 0 when there is no buffer, so address and size agree.
    data.m_outputVertexBufferSize = data.m_outputVertexBuffer != 0 ? static_cast<uint32_t>(sizes.outputVertex) : 0;
    data.m_outputIndexBuffer = AllocGsBuffer(cb, sizes.outputIndex);
    data.m_outputIndexBufferSize = data.m_outputIndexBuffer != 0 ? static_cast<uint32_t>(sizes.outputIndex) : 0;
    if (data.m_primitiveIndexBuffer == 0 || data.m_outputVertexBuffer == 0 || data.m_outputIndexBuffer == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
    }
    // Success here does not prove that the three GPU buffers exist. That shows only in the error
    // state or in a zero address.
    return EC_SUCCESS;
}

// Gathers values from the program, the pipeline, the shader info and the buffers of PrepareGsData
// into one plain struct, then has WriteGsInternalUniform encode it. The encoder type is a
// parameter because the two API modes write to different places.
template <typename Encoder>
ErrorCode AdvancedDrawManager::InitGsInternalUniform(CommandBufferInternal& cb, DrawParam& param,
                                                     const DrawInfo* info, GsData& data, Encoder& encoder)
{
    // Since one branch is a temporary, the conditional yields a temporary as well, and binding it
    // to a const reference keeps it alive to the end of the function.
    const GeometryShader::Info& gsInfo =
        GeometryStageOf(param) != nullptr ? GeometryStageOf(param)->GetInfo() : GeometryShader::Info{};
    InternalUniform::GsDrawUniforms u;
    u.gles = cb.GetApiMode() == ApiMode::GLES;
    // These tessellation values are taken from the program in GLES mode only. Otherwise they keep
    // the defaults of GsDrawUniforms.
    if (u.gles && param.m_program != nullptr) {
        u.hasTessellation = (param.m_program->GetInfo().stageMask & PROGRAM_STAGE_TESS_CONTROL_BIT) != 0;
        const ProgramInfo& programInfo = param.m_program->GetInfo();
        u.outputControlPoints = programInfo.tessOutputVertices;
        u.tcsLinkValue = programInfo.internalBuffers.entries[INTERNAL_BUFFER_TCS_PATCH].total;
    }
    if (param.m_pipeline != nullptr) {
        const PipelineInfo& pipelineInfo = param.m_pipeline->GetInfo();
        u.patchControlPoints = pipelineInfo.patchControlPoints;
        // The destination array sets the loop's length, so tessUniformValues must have at least as
        // many entries.
        for (uint32_t i = 0; i < std::size(u.pipelineFloats); ++i) {
            u.pipelineFloats[i] = pipelineInfo.tessUniformValues[i];
        }
        u.topology = pipelineInfo.topology;
    }
    u.inputIndexBuffer = data.m_primitiveIndexBuffer;
    u.outputVertexBuffer = data.m_outputVertexBuffer;
    u.outputRecordBuffer = data.m_outputIndexBuffer;
    u.outputVertexSize = gsInfo.outputStride;
    u.outputVertexCount = gsInfo.maxOutputVertices;
    u.inputPrimitiveCode = gsInfo.inputPrimitive;
    u.hasPassData = gsInfo.isStatic != 0;
    if (u.hasPassData && gsInfo.staticData != nullptr && gsInfo.staticDataSize >= sizeof(uint32_t)) {
        (void)memcpy_s(&u.passDataFirstWord, sizeof(u.passDataFirstWord), gsInfo.staticData,
                       sizeof(u.passDataFirstWord));
    }
    u.passDataValue = gsInfo.staticValue;
    // The address is taken as it stands now, so a post-binning job assigned to data after this
    // call would not be seen by the uniforms.
    u.fcpDataAddress = AddressOf(data.m_postBinningJob);
    u.indirect = info == nullptr;
    if (u.indirect) {
        // This is the same bound that sized the indirect buffers, so the limit given to the
        // shaders matches the memory behind it.
        u.indirectPrimitives = GetIndirectGsPrimitiveBound(gsInfo);
    }
    if (info != nullptr) {
        u.vertexCount = info->count;
        u.instanceCount = info->instanceCount;
    }
    CommandMemAllocator& memory = *cb.GetCommandMemAllocator();
    const auto allocate = [&memory](uint64_t bytes) {
        return memory.AllocSameVa(bytes, GS_BUFFER_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA);
    };
    if (InternalUniform::WriteGsInternalUniform(encoder, u, allocate, cb.CommandAreaDirtyMask()) != DESC_SUCCESS) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
    }
    // Returns the command buffer's whole error state and not just this write's result, so a buffer
    // failure that PrepareGsData recorded without returning it surfaces here.
    return cb.GetErrorState();
}

// The template body lives in this source file, so the encoders in use are instantiated by hand:
// the main command encoder here, and below it the one ProcessGsInternalUniform builds for GLES.
// Another encoder type would need its own line.
template ErrorCode AdvancedDrawManager::InitGsInternalUniform<PayloadEncoder<1, CommandListPool>>(
    CommandBufferInternal&, DrawParam&, const DrawInfo*, GsData&, PayloadEncoder<1, CommandListPool>&);
template ErrorCode AdvancedDrawManager::InitGsInternalUniform<PayloadEncoder<2, CommandListPool>>(
    CommandBufferInternal&, DrawParam&, const DrawInfo*, GsData&, PayloadEncoder<2, CommandListPool>&);

// Chooses where the uniforms are written: through the main encoder, or in GLES mode into the
// draw's scratch block. Both routes use InitGsInternalUniform, so a new uniform has to be added
// only there.
ErrorCode AdvancedDrawManager::ProcessGsInternalUniform(CommandBufferInternal& cb, const DrawInfo* info,
                                                        DrawParam& param, GsData& data)
{
    if (cb.GetApiMode() != ApiMode::GLES) {
        return InitGsInternalUniform(cb, param, info, data, cb.GetMainEncoder());
    }
    // The GLES flavour keeps the block in memory of its own; a draw that
    // could not get one has nowhere to write its uniforms.
    const uint64_t block = param.m_resourceInfo.scratchBlock;
    if (block == 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Geometry draw has no internal uniform block.");
        cb.SetErrorState(EC_FAILURE);
        return EC_FAILURE;
    }
    PayloadEncoder<2, CommandListPool> encoder(cb.GetCommandListPool(), AsPointer<void>(block),
                                               InternalUniform::BLOCK_BYTES,
                                               InternalUniform::COMMAND_AREA_BASE_BIT);
    return InitGsInternalUniform(cb, param, info, data, encoder);
}

// Allocates the job, its shader descriptor and its thread storage descriptor, and links them by
// address. The job reference is assigned before the later allocations, so on failure it may point
// at a half-built job. BuildGeomJob therefore passes a local variable.
ErrorCode AdvancedDrawManager::InitGeomCjd(CommandBufferInternal& cb, GpuCjd*& job, const GpuCsd* csd,
                                           const GeometryShader::Info& gsInfo, CsPass pass)
{
    job = AsPointer<GpuCjd>(AllocBlock(cb, CJD_BLOCK));
    if (job == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    GpuJdh* header = GpuCjdGetComputeJdh(job);
    GpuJdhSetJobType(header, GPU_JDH_JOB_TYPE_COMPUTE);
    GpuJdhSetJobBarrier(header, GPU_JDH_JOB_BARRIER_SET);
    GpuJdhSetSuppressPrefetch(header, GPU_JDH_SUPPRESS_PREFETCH);

    // The job points to a copy in command memory, not to the shader's own descriptor. With a null
    // csd the copy stays zeroed.
    auto* copy = AsPointer<GpuCsd>(AllocBlock(cb, CSD_BLOCK));
    if (copy == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (csd != nullptr) {
        (void)memcpy_s(copy, sizeof(GpuCsd), csd, sizeof(GpuCsd));
    }
    GpuCjdSetCsdPtr(job, AddressOf(copy));

    auto* tsd = AsPointer<GpuTsd>(AllocBlock(cb, TSD_BLOCK));
    if (tsd == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // CS3 is the only pass that gets workgroup storage. Its size is passed as a base-two
    // logarithm, 7 standing for 128 bytes.
    if (pass == CS_PASS_CS3) {
        GpuTsdSetMaxSmInLsc(tsd, 1);
        uint32_t wls = CS3_WLS_LOG2;
        cb.UpdateWls(tsd, wls);
    } else {
        GpuTsdSetMaxSmInLsc(tsd, 0);
        GpuTsdSetWlsSizeScale(tsd, 0);
        GpuTsdSetWlsBasePtr(tsd, 0);
    }
    GpuTsdSetMaxVtcgtcLineUsage(tsd, 1);
    // The size is rounded up to a power of two and passed as its logarithm: 100 bytes gives 7,
    // meaning 128. Zero has no logarithm, so a shader without thread storage keeps the zeroed
    // fields.
    if (gsInfo.tlsSize != 0) {
        uint32_t tls = Utils::Pow2U32CeilLog2(gsInfo.tlsSize);
        cb.UpdateTls(tsd, tls);
    }
    GpuCjdSetTsdPtr(job, AddressOf(tsd));

    // These splits are the same for all passes. The job's dimensions are not set in this function:
    // for CS2 and CS4 the GPU copies them in later, through EmitPassPatches.
    GpuCjdSetWorkgroupYsplit(job, GS_WORKGROUP_Y_SPLIT);
    GpuCjdSetWorkgroupZsplit(job, GS_WORKGROUP_Z_SPLIT);
    GpuCjdSetJobXsplit(job, GS_JOB_X_SPLIT);
    GpuCjdSetJobYsplit(job, GS_JOB_Y_SPLIT);
    GpuCjdSetJobZsplit(job, GS_JOB_Z_SPLIT);
    GpuCjdSetEndInvocationId(job, GS_END_INVOCATION_ID);
    GpuCjdSetJobTaskSplit(job, GS_JOB_TASK_SPLIT);
    return EC_SUCCESS;
}

namespace {

using PassTableBuilder = ErrorCode (GeometryShader::*)(CommandMemAllocator&, ResourceInfo&, GpuCjd&, uint64_t,
                                                       uint32_t) const;
using PassRmuBuilder = ErrorCode (*)(const GeometryShader&, GpuRmu&, RmuEncoder&, ResourceInfo&,
                                     CommandMemAllocator&);

// One pass's binding descriptor (with the emulation's storage) and its
// resource-mapping table.
ErrorCode BuildPassTables(CommandBufferInternal& cb, AdvancedDrawManager::DrawParam& param, GpuCjd* job,
                          PassTableBuilder sbd, PassRmuBuilder rmuBuilder)
{
    const GeometryShader* stage = GeometryStageOf(param);
    if (stage == nullptr || job == nullptr) {
        return EC_FAILURE;
    }
    CommandMemAllocator& memory = *cb.GetCommandMemAllocator();
    // Without internal buffers the count is 0, matching the zero address that AddressOf gives for
    // the null pointer. The program can be dereferenced because a non-null stage was found through
    // it.
    const uint32_t storageCount = param.m_internalBuffers != nullptr ? InternalBufferCount(*param.m_program) : 0;
    ErrorCode result = (stage->*sbd)(memory, param.m_resourceInfo, *job, AddressOf(param.m_internalBuffers),
                                     storageCount);
    if (result != EC_SUCCESS) {
        return result;
    }
    auto* rmu = AsPointer<GpuRmu>(AllocBlock(cb, RMU_BLOCK));
    if (rmu == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    result = rmuBuilder(*stage, *rmu, cb.GetMainEncoder(), param.m_resourceInfo, memory);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Linked only once the table is complete. PassTableAddress follows this pointer, so the
    // uniform patches for a pass can be emitted only after this step.
    GpuCjdSetRmuPtr(job, AddressOf(rmu));
    return EC_SUCCESS;
}

// The steps every pass's job takes: its descriptor, its index from the
// compute counter, its tables and the copy of the draw's bindless pointer.
ErrorCode BuildGeomJob(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                       AdvancedDrawManager::DrawParam& param, const GpuCsd* csd, CsPass pass, GpuCjd*& out,
                       ErrorCode (*tables)(CommandBufferInternal&, AdvancedDrawManager::DrawParam&, GpuCjd*))
{
    GpuCjd* job = nullptr;
    ErrorCode result = AdvancedDrawManager::InitGeomCjd(cb, job, csd, gsInfo, pass);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return result;
    }
    // Taking the index also advances the counter, so each pass gets an index of its own. If the
    // tables then fail, the index stays used.
    GpuJdhSetJobIndex(GpuCjdGetComputeJdh(job), cb.JobIndex(Gpu::EMIT_CHANNEL_COMPUTE)++);
    result = tables(cb, param, job);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return result;
    }
    // This puts a store into the command list, so the GPU copies the pointer from the command area
    // when it reaches this point. The CPU does not read the value while recording.
    const std::array<uint32_t, 4> store =
        CQ::LdStWords(AddressOf(job) + CJD_BINDLESS_BYTE, DCD_BINDLESS_BYTE, GS_PATCH_BYTES, false);
    cb.GetCommandListPool()->PutWords(store.data(), static_cast<uint32_t>(store.size()));
    // One barrier after the CS4 store serves all three passes, which means CS4 has to be built
    // after CS2 and CS3.
    if (pass == CS_PASS_CS4) {
        cb.GetMainEncoder().Barrier(CQ::BARRIER_AFTER_STORE);
    }
    // Published only on success, so a failed build leaves the caller's job pointer as it was.
    out = job;
    return EC_SUCCESS;
}

}  // namespace

// This function and its CS3 and CS4 counterparts each bind one pair of builders to
// BuildPassTables. They share the signature that BuildGeomJob takes as its tables callback.
ErrorCode AdvancedDrawManager::BuildInternalUniformAndRmuOfGeomCs2(CommandBufferInternal& cb, DrawParam& param,
                                                                   GpuCjd* job)
{
    return BuildPassTables(cb, param, job, &GeometryShader::BuildCs2Sbd, &BuildCs2Rmu);
}

ErrorCode AdvancedDrawManager::BuildInternalUniformAndRmuOfGeomCs3(CommandBufferInternal& cb, DrawParam& param,
                                                                   GpuCjd* job)
{
    return BuildPassTables(cb, param, job, &GeometryShader::BuildCs3Sbd, &BuildCs3Rmu);
}

ErrorCode AdvancedDrawManager::BuildInternalUniformAndRmuOfGeomCs4(CommandBufferInternal& cb, DrawParam& param,
                                                                   GpuCjd* job)
{
    return BuildPassTables(cb, param, job, &GeometryShader::BuildCs4Sbd, &BuildCs4Rmu);
}

// Stores the finished job in data, where EmitDmaJobsForGeomCs2 finds the addresses to patch and
// EmitCsJobs finds the job to emit. It must therefore come before both.
ErrorCode AdvancedDrawManager::BuildGeomCs2Job(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                               DrawParam& param, GsData& data)
{
    data.m_cs2JobName = "";
    return BuildGeomJob(cb, gsInfo, param, gsInfo.cs2Csd, CS_PASS_CS2, data.m_cs2Job,
                        &BuildInternalUniformAndRmuOfGeomCs2);
}

// The pass value does more than label the job here: it makes InitGeomCjd set up workgroup storage.
ErrorCode AdvancedDrawManager::BuildGeomCs3Job(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                               DrawParam& param, GsData& data)
{
    data.m_cs3JobName = "";
    return BuildGeomJob(cb, gsInfo, param, gsInfo.cs3Csd, CS_PASS_CS3, data.m_cs3Job,
                        &BuildInternalUniformAndRmuOfGeomCs3);
}

// Build this pass last, because its bindless pointer store is the one followed by the barrier.
ErrorCode AdvancedDrawManager::BuildGeomCs4Job(CommandBufferInternal& cb, const GeometryShader::Info& gsInfo,
                                               DrawParam& param, GsData& data)
{
    data.m_cs4JobName = "";
    return BuildGeomJob(cb, gsInfo, param, gsInfo.cs4Csd, CS_PASS_CS4, data.m_cs4Job,
                        &BuildInternalUniformAndRmuOfGeomCs4);
}

// Fixes two of the three flush flags and leaves the caller to decide on the L2 read-write
// invalidation and on ending the chain.
ErrorCode AdvancedDrawManager::BuildComputeCfd(CommandBufferInternal& cb, const char* name, Gpu::EmitChannel channel,
                                               bool chainEnd, bool invalidateL2Rw)
{
    return EmitEmulationCfd(cb, name, channel, chainEnd, EmulationCfdFlags{0, invalidateL2Rw ? 1U : 0U, 1});
}

// Emits the passes in the order CS2, CS3, CS4, with a cache flush job after each so that a pass's
// writes are flushed before the next job. Only the last flush ends the chain and asks for the L2
// invalidation.
void AdvancedDrawManager::EmitCsJobs(CommandBufferInternal& cb, bool hasOutputTable, GsData& data)
{
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    const Gpu::EmitChannel compute = Gpu::EMIT_CHANNEL_GEOMETRY_COMPUTE;
    // With an output table, CS2 and CS3 are left out and CS4 runs alone, so their job pointers are
    // not read.
    if (!hasOutputTable) {
        encoder.Emit(compute, AddressOf(data.m_cs2Job), false, data.m_cs2JobName);
        (void)BuildComputeCfd(cb, "", compute, false, false);
        encoder.Emit(compute, AddressOf(data.m_cs3Job), false, data.m_cs3JobName);
        (void)BuildComputeCfd(cb, "", compute, false, false);
    }
    encoder.Emit(compute, AddressOf(data.m_cs4Job), false, data.m_cs4JobName);
    (void)BuildComputeCfd(cb, "", compute, true, true);
}

namespace {

// The FCP output words a pass takes: its job's work-group count (CS2 and
// CS4) and the internal uniforms it reads, each {kind, output offset}.
struct UniformPatch {
    GsUniformType type;
    uint32_t from;
};
struct PassPatches {
    bool dimensions;
    UniformPatch uniforms[2];
};
// EmitPassPatches indexes this table directly by CsPass, so the rows must stay in the order of its
// enumerators, and a new pass needs a row. The middle row is CS3, which takes no work-group count
// from the record.
constexpr PassPatches PASS_PATCHES[] = {
    {true, {{GS_UNIFORM_TYPE_1, FCP_OUTPUT_UNIFORM_1}, {GS_UNIFORM_TYPE_3, FCP_OUTPUT_UNIFORM_3}}},
    {false, {{GS_UNIFORM_TYPE_1, FCP_OUTPUT_UNIFORM_1}, {GS_UNIFORM_TYPE_2, FCP_OUTPUT_UNIFORM_2}}},
    {true, {{GS_UNIFORM_TYPE_1, FCP_OUTPUT_UNIFORM_1}, {GS_UNIFORM_TYPE_3, FCP_OUTPUT_UNIFORM_3}}},
};

// Emits up to three copies for a pass. CS2 with both uniforms present gets its dimensions, then
// uniform 1, then uniform 3, moving the binning job index on by three. The job must be fully
// built, since its address and its RMU pointer are read here on the CPU.
ErrorCode EmitPassPatches(CommandBufferInternal& cb, const AdvancedDrawManager::DrawParam& param, const GpuCjd* job,
                          CsPass pass, uint64_t fcpOutput)
{
    const GeometryShader* stage = GeometryStageOf(param);
    if (stage == nullptr || job == nullptr) {
        return EC_FAILURE;
    }
    const PassPatches& patches = PASS_PATCHES[pass];
    ErrorCode result = EC_SUCCESS;
    if (patches.dimensions) {
        result = EmitGsPatchDma(cb, AddressOf(job) + CJD_DIMENSIONS_BYTE, fcpOutput + FCP_OUTPUT_DIMENSIONS, true);
    }
    for (const UniformPatch& patch : patches.uniforms) {
        // After the first failure the remaining patches are skipped and that error is returned.
        if (result == EC_SUCCESS) {
            result = EmitUniformPatch(cb, *stage, job, pass, patch.type, fcpOutput, patch.from);
        }
    }
    return result;
}

}  // namespace

// The copies read the FCP output record, so on the GPU they have to run after the job from
// EmitGsPatchJob has filled it and before the compute pass uses the patched values. The same holds
// for CS3 and CS4.
ErrorCode AdvancedDrawManager::EmitDmaJobsForGeomCs2(CommandBufferInternal& cb, DrawParam& param, GsData& data)
{
    return EmitPassPatches(cb, param, data.m_cs2Job, CS_PASS_CS2, data.m_fcpOutput);
}

ErrorCode AdvancedDrawManager::EmitDmaJobsForGeomCs3(CommandBufferInternal& cb, DrawParam& param, GsData& data)
{
    return EmitPassPatches(cb, param, data.m_cs3Job, CS_PASS_CS3, data.m_fcpOutput);
}

ErrorCode AdvancedDrawManager::EmitDmaJobsForGeomCs4(CommandBufferInternal& cb, DrawParam& param, GsData& data)
{
    return EmitPassPatches(cb, param, data.m_cs4Job, CS_PASS_CS4, data.m_fcpOutput);
}

// Replaces the zero instance count that PrepareGsData stores for an indirect draw, so it has to
// run before the FCP job reads the input record. Vulkan's indexed and non-indexed indirect
// commands both keep instanceCount as their second 32-bit word, so one offset serves both.
ErrorCode AdvancedDrawManager::EmitSplitMdiDmaJob(CommandBufferInternal& cb, const Buffer& buffer,
                                                  const DrawIndirectInfo& info, GsData& data)
{
    return EmitGsPatchDma(cb, data.m_fcpInput + PassRecord::ByteOf<PassRecord::Input::InstanceCount>(),
                          buffer.GetAddress() + info.offset + INDIRECT_INSTANCE_COUNT_OFFSET, true);
}

// Queues one copy of GS_PATCH_BYTES on the binning channel. With advance false the counter stays
// put, leaving the caller to move it before the next job.
ErrorCode EmitGsPatchDma(CommandBufferInternal& cb, uint64_t dst, uint64_t src, bool advance)
{
    JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_BINNING;
    emit.jobIndex = cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    emit.dependencyIndex = 0;
    emit.chainEnd = false;
    // The barrier is requested because the source may be a record that an earlier job on this
    // channel writes.
    emit.jobBarrier = true;
    emit.suppressPrefetch = true;
    const ErrorCode result =
        Fcp::Dma(dst, src, GS_PATCH_BYTES, "").Emit(*cb.GetCommandMemAllocator(), *cb.GetCommandListPool(), emit);
    // The counter moves only after a successful emit, so a failed copy leaves no gap in the job
    // indices.
    if (result == EC_SUCCESS && advance) {
        ++cb.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    }
    return result;
}

// Queues the FCP job that turns the input record into the output words that the DMA copies read.
// PrepareGsData must have filled in the record addresses first. No job counter moves here.
ErrorCode EmitGsPatchJob(CommandBufferInternal& cb, const GsData& data, bool indirect)
{
    // The values are matched by position as size and address pairs for input, output and count
    // query, so their order must follow the declaration of GeometryPassRecords.
    const Fcp::GeometryPassRecords records = {data.m_fcpInputSize,   data.m_fcpInput,      data.m_fcpOutputSize,
                                              data.m_fcpOutput,      data.m_countQuerySize, data.m_countQuery};
    JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_BINNING;
    emit.jobIndex = cb.JobIndex(indirect ? Gpu::EMIT_CHANNEL_COMPUTE : Gpu::EMIT_CHANNEL_BINNING);
    emit.dependencyIndex = 0;
    emit.chainEnd = false;
    emit.jobBarrier = true;
    emit.suppressPrefetch = true;
    return Fcp::PatchGeometryPass(records).Emit(*cb.GetCommandMemAllocator(), *cb.GetCommandListPool(), emit);
}

}  // namespace Core
