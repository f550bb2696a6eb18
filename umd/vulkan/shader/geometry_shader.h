// The geometry stage of a graphics program.  The GPU has none: the stage
// is run by the draw emulation as compute passes ahead of binning (CS2,
// the compiler's "cspc" program, and CS3, the driver's own, together the
// dynamic passes; CS4, the geometry program itself), and the vertices it
// emits are read back by a binning (BVS) and a rendering (RVS) vertex
// program.  Init builds each pass's compute stage descriptor, the BVS and
// RVS descriptors and vertex inputs, and the record the emulation reads
// per draw.
#ifndef UMD_VULKAN_SHADER_GEOMETRY_SHADER_H
#define UMD_VULKAN_SHADER_GEOMETRY_SHADER_H

#include <cstdint>
#include <map>
#include <string_view>

#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/resource/descriptor_types.h"
#include "umd/vulkan/shader/geometry_passes.h"
#include "umd/vulkan/shader/stage_lists.h"
#include "umd/vulkan/shader/tess_evaluation_shader.h"

namespace Core {

class CommandMemAllocator;
struct ResourceInfo;

// The stage mask bit of a geometry stage in the program's information.
constexpr uint32_t GS_STAGE_MASK_BIT = 0x8;
// TLS-usage bits of the binning and rendering programs.
constexpr uint32_t TLS_USAGE_GS_BINNING = 1;
constexpr uint32_t TLS_USAGE_GS_RENDERING = 2;
// The largest (offset + size) over a symbol's location records: the bytes
// of a uniform a copy has to move.
constexpr uint32_t GetUniformMaxUsage(const cmpbe_chunk_SYMB& symbol)
{
    uint32_t most = 0;
    for (uint32_t i = 0; symbol.location_records != nullptr && i < symbol.location_record_count; ++i) {
        const cmpbe_chunk_LOCR& r = symbol.location_records[i];
        const uint64_t end = uint64_t{r.offset} + r.size;
        const uint32_t clamped = end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
        most = clamped > most ? clamped : most;
    }
    return most;
}

// The width kind of an output as the VIB format tables take it: 2 for a
// full-width (32-bit) value, 1 for a half-width one.  Vulkan outputs carry
// no precision and are full width.
constexpr uint32_t GetGsWidthKind(const cmpbe_chunk_scalar& scalar)
{
    return scalar.precision == 1 ? 1U : 2U;
}

// VIB slot -> the previous program's output variable that feeds it.
using VibRlocMap = std::map<uint32_t, const Variable*>;

// Pairs each input of `interface` that the matching linked with an output
// of the previous program with the VIB slot the symbol list's location
// records give it; a later input of the same slot replaces an earlier one.
bool GetVibRlocInfo(const InterfaceInfo& interface, const cmpbe_chunk_SSYM& symbols, VibRlocMap& out);

// The location maps through which the GLES flavour's CS2 and CS3 reach the
// geometry program's resources: per descriptor type (4 constant buffers,
// 0 samplers), CS2 location -> geometry location of the same-named symbol.
struct CspcSbdInfo {
    explicit CspcSbdInfo(const HostMemAllocator& allocator)
        : bufferSizes(allocator), locationMaps(allocator)
    {
    }
    Utils::Vector<unsigned int> bufferSizes;
    Utils::UnorderedMap<DescriptorType, std::map<unsigned, unsigned>> locationMaps;
    std::map<unsigned, unsigned> uniformExtents;
};

ErrorCode InitCspcSbdInfo(CspcSbdInfo& info, const cmpbe_chunk_CMMN& cs2, const cmpbe_chunk_CMMN& geometry);
// GLES: the geometry program's own tables (CS4 binds them as they are)
// must fit the count fields of a binding descriptor; 3 when they do not.
ErrorCode CheckGlesGeometryTables(const cmpbe_chunk_CMMN& geometry);
ErrorCode BuildCspcLocationMap(CspcSbdInfo& info, const cmpbe_chunk_SSYM& cs2, const cmpbe_chunk_SSYM& geometry,
                               DescriptorType type);
// CS2's default-uniform-block slices are keyed by CS2's layout; they are
// re-keyed to where the geometry program keeps the same uniforms.
void RemapCspcDefaultUniforms(const cmpbe_chunk_SSYM& cs2, const cmpbe_chunk_SSYM& geometry, RmuSliceVector& slices,
                              EbinInfo& info);

// The GLSL of the driver's CS3 program.  It adds up the vertices each
// input primitive emitted (at most the stage's maximum) into the indirect
// draw the binning and rendering programs are drawn with.  The device
// compiles it once, as one of its internal programs, and hands the
// compiled container to the geometry stages it creates.
extern const char GEOMETRY_CS3_SOURCE[];

// The interface through which the emulation feeds CS3, whatever code the
// compiler built for it: six unnamed uniforms of buffer 2 at fixed
// offsets, each with one location record, and a 36-byte constant buffer.
constexpr uint32_t CS3_SYMBOL_COUNT = 6;
constexpr uint32_t CS3_SYMBOL_FLAGS = 0x4;
constexpr uint32_t CS3_BUFFER = 2;
constexpr uint32_t CS3_TYPES[CS3_SYMBOL_COUNT] = {102, 103, 119, 98, 113, 118};
constexpr uint32_t CS3_OFFSETS[CS3_SYMBOL_COUNT] = {412, 420, 436, 428, 432, 444};
constexpr uint64_t CS3_BUFFER_BYTES = 36;

// The driver's CS3 program as the geometry stage reads it: one CMMN record
// with the six uniforms above and the executable the compiler built.
struct Cs3Program {
    cmpbe_chunk_CMMN common{};
    cmpbe_chunk_EBIN ebin{};
    cmpbe_chunk_SYMB symbols[CS3_SYMBOL_COUNT]{};
    cmpbe_chunk_scalar scalars[CS3_SYMBOL_COUNT]{};
    cmpbe_chunk_LOCR locations[CS3_SYMBOL_COUNT]{};
    uint64_t bufferSize = CS3_BUFFER_BYTES;
};

// Fills `out` from the compiled CS3 container's compute executable and
// returns its CMMN record, which points at that executable's code (so
// `compiled` must outlive it); null when the container has no executable
// with code.  The executable's figures (code, code size, register counts,
// flags, thread storage) are the compiler's; its relocations name the
// compiled program's own symbols, not the six above, and are not carried.
const cmpbe_chunk_CMMN* GetCs3Program(const cmpbe_chunk_DBS2& compiled, Cs3Program& out);
// The same from the container's bytes, read into `arena`; null when they
// do not parse or hold no executable.
const cmpbe_chunk_CMMN* ReadCs3Program(const void* data, uint64_t bytes, SimpleAllocator& arena, Cs3Program& out);

class GeometryShader : public Shader {
public:
    static constexpr ShaderKind KIND = SHADER_KIND_GEOMETRY;
    using StageEncoder = PayloadEncoder<1, CommandPayloads>;

    // What the draw emulation reads per draw.
    struct Info {
        uint16_t maxOutputVertices = 0;
        uint16_t invocations = 0;
        uint8_t inputPrimitive = 0;
        uint8_t outputPrimitive = 0;
        uint32_t staticValue = 0;
        uint8_t* staticData = nullptr;
        uint16_t staticDataSize = 0;
        uint8_t isStatic = 0;
        uint32_t outputStride = 0;
        uint32_t tlsSize = 0;
        GpuCsd* cs4Csd = nullptr;
        GpuCsd* cs2Csd = nullptr;
        GpuCsd* cs3Csd = nullptr;
        CspcSbdInfo* cspcSbdInfo = nullptr;
        uint8_t bvsWritesPosition = 0;
    };

    // What a separate stage hands to each program it is linked into.
    struct SpData {
        explicit SpData(const HostMemAllocator& allocator) : words(allocator), psoWords(allocator), inputs(allocator)
        {
        }
        Utils::Vector<unsigned int> words;
        Utils::Vector<unsigned int> psoWords;
        VariableVector inputs;
        XfbInfo xfbInfo;
        uint8_t pointSizeWritten = 0;
        uint32_t primitiveClass = 0;
        uint32_t clipInfo[2] = {};
        uint32_t cullInfo[2] = {};
        uint32_t rvsOutputStride[2] = {};
        uint32_t tlsSizeLog2 = 0;
        uint32_t tlsUsage = 0;
        uint8_t semantic197Written = 0;
    };

    GeometryShader() : GeometryShader(HostMemAllocator(), ApiMode::VULKAN) {}
    GeometryShader(const HostMemAllocator& allocator, ApiMode mode)
        : Shader(KIND, allocator, mode),
          m_cs2Slices(m_allocator),
          m_cs3Slices(m_allocator),
          m_bvsSlices(m_allocator),
          m_rvsSlices(m_allocator),
          m_spData(m_allocator)
    {
    }
    ~GeometryShader();

    template <typename Memory>
    ErrorCode Init(const cmpbe_chunk_DBS2& root, StageEncoder& programEncoder, StageEncoder& stageEncoder,
                   Memory& memory, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode Link(StageEncoder& programEncoder, StageEncoder& stageEncoder, ShaderExtraInfo& extra, Memory& memory);

    const Info& GetInfo(uint32_t = 0) const { return m_info; }
    // The byte offset of an internal uniform in a pass's mapped data;
    // GS_UNIFORM_ABSENT when the pass reads none.
    uint32_t GetUniformOffsetInRmu(GsUniformType type, CsPass pass) const;
    uint32_t GetUniformOffsetInCs4Rmu(uint32_t key) const;

    // The binding descriptor inside each pass's compute stage descriptor
    // (geometry_sbd_builder.cpp); `storage`/`storageCount` are the
    // emulation's own storage descriptors (0: none).
    ErrorCode BuildCs2Sbd(CommandMemAllocator& allocator, ResourceInfo& info, GpuCjd& job, uint64_t storage,
                          uint32_t storageCount) const;
    ErrorCode BuildCs3Sbd(CommandMemAllocator& allocator, ResourceInfo& info, GpuCjd& job, uint64_t storage,
                          uint32_t storageCount) const;
    ErrorCode BuildCs4Sbd(CommandMemAllocator& allocator, ResourceInfo& info, GpuCjd& job, uint64_t storage,
                          uint32_t storageCount) const;

    // Each pass's slices, register count and internal uniforms (the
    // geometry program's own, CS4's, are the base's).
    EbinInfo m_cs2EbinInfo{};
    EbinInfo m_cs3EbinInfo{};
    EbinInfo m_bvsEbinInfo{};
    EbinInfo m_rvsEbinInfo{};
    InternalUniformInfo m_cs2InternalUniforms{};
    InternalUniformInfo m_cs3InternalUniforms{};
    InternalUniformInfo m_bvsInternalUniforms{};
    InternalUniformInfo m_rvsInternalUniforms{};

private:
    enum class Pass : uint32_t { CS2, CS3, CS4 };
    ErrorCode BuildPassSbd(Pass pass, CommandMemAllocator& allocator, ResourceInfo& info, GpuCjd& job,
                           uint64_t storage, uint32_t storageCount) const;

    ErrorCode InitGeometrShaderInfo(const cmpbe_chunk_GEOM& record, const cmpbe_chunk_EBIN& executable);
    template <typename Memory>
    ErrorCode InitInterfaceInfo(const cmpbe_chunk_CMMN& common, Memory& memory, const InterfaceInfo& interface,
                                ShaderExtraInfo& extra, ProgramStageInfo& program);
    template <typename Memory>
    ErrorCode InitBvs(StageEncoder& stageEncoder, const cmpbe_chunk_CMMN& bvs, Memory& memory,
                      const VariableVector& outputs, ShaderExtraInfo& extra, ProgramStageInfo& program);
    template <typename Memory>
    ErrorCode InitRvs(StageEncoder& stageEncoder, const cmpbe_chunk_CMMN& rvs, Memory& memory,
                      const VariableVector& outputs, ShaderExtraInfo& extra, ProgramStageInfo& program);
    template <typename Memory>
    ErrorCode GeometryCommonInit(const cmpbe_chunk_CMMN& common, Memory& memory, EbinInfo& info,
                                 RmuSliceVector& slices, InternalUniformInfo& uniforms, ProgramStageInfo& program);
    template <typename Memory>
    ErrorCode InitDynamicPass(const cmpbe_chunk_GEOM& record, Memory& memory, ProgramStageInfo& program,
                              const ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode InitCs3Pass(Memory& memory, ProgramStageInfo& program, const ShaderExtraInfo& extra);
    // The vertex inputs through which the BVS (binning) or RVS reads the
    // emitted vertices.
    template <typename Memory>
    ErrorCode SetVertexInputs(StageEncoder& stageEncoder, const cmpbe_chunk_CMMN& reader, const VariableVector& outputs,
                              ShaderStage stage, bool binning);
    void WriteInterfaceSize(const ProgramStageInfo& program, uint32_t stageMask);

    RmuSliceVector m_cs2Slices;
    RmuSliceVector m_cs3Slices;
    RmuSliceVector m_bvsSlices;
    RmuSliceVector m_rvsSlices;
    Info m_info;
    SpData m_spData;

    friend struct GeometryShaderTestAccess;
};

// ---- implementation ------------------------------------------------------------

namespace GeometryDetail {

// The four programs of the record and their plain executables; null when
// the record lacks one.
inline const cmpbe_chunk_CMMN& Part(const cmpbe_chunk_GEOM& record, cmpbe_geometry_part part)
{
    return *reinterpret_cast<const cmpbe_chunk_CMMN*>(record.parts[part]);
}

inline const cmpbe_chunk_EBIN* PlainOf(const cmpbe_chunk_CMMN& common)
{
    const cmpbe_chunk_EBIN* plain = FindEbin(common.ebins, common.ebin_count, CMPBE_FSHA_VARIANT_PLAIN);
    return plain != nullptr ? plain : (common.ebin_count != 0 ? common.ebins : nullptr);
}

// A program made without a device has nowhere to place a pass: its
// passes run nowhere and have no descriptor.
template <typename Memory>
ErrorCode PassCsd(GpuCsd*& out, const cmpbe_chunk_EBIN& executable, Memory& memory)
{
    out = nullptr;
    return memory.HasSource() ? BuildPassCsd(out, executable, memory) : EC_SUCCESS;
}

}  // namespace GeometryDetail

template <typename Memory>
ErrorCode GeometryShader::Init(const cmpbe_chunk_DBS2& root, StageEncoder& programEncoder, StageEncoder& stageEncoder,
                               Memory& memory, ShaderExtraInfo& extra)
{
    using GeometryDetail::Part;
    using GeometryDetail::PassCsd;
    using GeometryDetail::PlainOf;
    const cmpbe_chunk_GEOM* record = root.geometry;
    if (record == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Geometry shader has no record.");
    }
    const cmpbe_chunk_CMMN& geometry = Part(*record, CMPBE_GEOMETRY_PART_PROGRAM);
    const cmpbe_chunk_CMMN& bvs = Part(*record, CMPBE_GEOMETRY_PART_BINNING);
    const cmpbe_chunk_CMMN& rvs = Part(*record, CMPBE_GEOMETRY_PART_RENDERING);
    const cmpbe_chunk_EBIN* executable = PlainOf(geometry);
    // Every program the emulation runs needs code; a record without one is
    // malformed.
    if (executable == nullptr || PlainOf(bvs) == nullptr || PlainOf(rvs) == nullptr ||
        (record->static_output == nullptr && PlainOf(Part(*record, CMPBE_GEOMETRY_PART_CSPC)) == nullptr)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Geometry shader record lacks a program.");
    }
    ProgramStageInfo scratch;
    ProgramStageInfo& program = TessDetail::ProgramOf(extra, scratch);
    uint32_t unusedTls = 0;
    uint32_t unusedFlags = 0;
    uint32_t& tlsSizeLog2 = TessDetail::TlsOf(extra, unusedTls);
    extra.stageMask |= 1U << KIND;

    StageLists lists(m_spData.words, m_spData.psoWords, programEncoder, stageEncoder);
    if (m_apiMode == ApiMode::GLES) {
        if (program.separable) {
            m_seperate = true;
            lists.Keep();
            tlsSizeLog2 = 0;
            program.tlsUsage = 0;
        }
        ClearGsStageBooleans(lists.Stage());
    }
    ErrorCode result = InitGeometrShaderInfo(*record, *executable);
    if (result == EC_SUCCESS && m_apiMode == ApiMode::GLES) {
        result = CheckGlesGeometryTables(geometry);
    }
    if (result == EC_SUCCESS) {
        const unsigned pso = DescLayout::Pso::STATE_BASE_BIT;
        EncUtil::SetDesc<DescLayout::Pso::NumVp>(lists.Stage(), 1U, pso);
        EncUtil::SetDesc<DescLayout::Pso::Topology>(lists.Stage(),
                                                    GpuPsoTopology{GetGsTopology(m_info.outputPrimitive)}, pso);
        program.primitiveClass = GetGsPrimitiveClass(m_info.outputPrimitive);
    }
    InterfaceInfo interface(m_allocator, m_apiMode);
    if (result == EC_SUCCESS) {
        result = interface.Init(geometry.inputs, extra.outputs, KIND);
    }
    if (result == EC_SUCCESS) {
        result = InitInterfaceInfo(geometry, memory, interface, extra, program);
    }
    VariableVector outputs(m_allocator);
    if (result == EC_SUCCESS) {
        SetGsStageMarker(lists.Program(), extra.programVariant != nullptr ? extra.programVariant->flags : unusedFlags);
        result = LoadVariables(outputs, geometry.outputs, false, m_apiMode, KIND);
    }
    if (result == EC_SUCCESS) {
        m_info.outputStride = GetVarStride(outputs);
        result = PassCsd(m_info.cs4Csd, *executable, memory);
    }
    if (result == EC_SUCCESS) {
        result = CommonInit(geometry, *executable, memory, program, tlsSizeLog2, TessDetail::LayoutOf(extra));
    }
    if (result == EC_SUCCESS) {
        result = InitBvs(lists.Stage(), bvs, memory, outputs, extra, program);
    }
    if (result == EC_SUCCESS) {
        LoadXfbInfo(bvs.uniforms, program.xfb);
        result = InitRvs(lists.Stage(), rvs, memory, outputs, extra, program);
    }
    if (result == EC_SUCCESS) {
        result = GeometryCommonInit(bvs, memory, m_bvsEbinInfo, m_bvsSlices, m_bvsInternalUniforms, program);
    }
    if (result == EC_SUCCESS) {
        result = GeometryCommonInit(rvs, memory, m_rvsEbinInfo, m_rvsSlices, m_rvsInternalUniforms, program);
    }
    if (result == EC_SUCCESS && m_info.isStatic != 1) {
        result = InitDynamicPass(*record, memory, program, extra);
    }
    lists.Close();
    if (result != EC_SUCCESS) {
        return result;
    }
    if (m_seperate) {
        if (!m_spData.inputs.Assign(interface.GetInputs().Begin(), interface.GetInputs().End()) ||
            lists.HasError()) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        m_spData.xfbInfo = program.xfb;
        m_spData.pointSizeWritten = program.writesPointSize ? 1 : 0;
        m_spData.primitiveClass = program.primitiveClass;
        m_spData.clipInfo[0] = extra.auxDistanceOffset;
        m_spData.clipInfo[1] = extra.auxDistanceCount;
        m_spData.cullInfo[0] = extra.cullDistanceOffset;
        m_spData.cullInfo[1] = extra.cullDistanceCount;
        m_spData.rvsOutputStride[0] = extra.outputBytes[0];
        m_spData.rvsOutputStride[1] = extra.outputBytes[1];
        m_spData.tlsSizeLog2 = tlsSizeLog2;
        m_spData.tlsUsage = program.tlsUsage;
        m_spData.semantic197Written = program.hasSemantics197Output ? 1 : 0;
    }
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode GeometryShader::InitInterfaceInfo(const cmpbe_chunk_CMMN& common, Memory& memory,
                                            const InterfaceInfo& interface, ShaderExtraInfo& extra,
                                            ProgramStageInfo& program)
{
    const ErrorCode result =
        AllocateInterfaceUbo(common.uniforms, m_interfaceUbo, memory, {m_apiMode, program.shortLocations});
    if (result != EC_SUCCESS) {
        return result;
    }
    const bool afterTessellation = (extra.stageMask & (1U << SHADER_KIND_TESS_EVALUATION)) != 0;
    if (!m_seperate) {
        FillInputInterfaceTable(interface, &m_interfaceUbo, extra, afterTessellation);
    }
    WriteInterfaceSize(program, extra.stageMask);
    return EC_SUCCESS;
}

inline void GeometryShader::WriteInterfaceSize(const ProgramStageInfo& program, uint32_t stageMask)
{
    if (m_interfaceUbo.data == nullptr) {
        return;
    }
    const bool afterTessellation = (stageMask & (1U << SHADER_KIND_TESS_EVALUATION)) != 0;
    const uint32_t table = afterTessellation ? INTERNAL_BUFFER_TES_OUTPUTS : INTERNAL_BUFFER_VERTEX_OUTPUTS;
    m_interfaceUbo.Set(m_interfaceUbo.vertexWord, program.internalBuffers.entries[table].total);
}

template <typename Memory>
ErrorCode GeometryShader::GeometryCommonInit(const cmpbe_chunk_CMMN& common, Memory& memory, EbinInfo& info,
                                             RmuSliceVector& slices, InternalUniformInfo& uniforms,
                                             ProgramStageInfo& program)
{
    const cmpbe_chunk_EBIN* executable = GeometryDetail::PlainOf(common);
    if (executable == nullptr) {
        return EC_FAILURE;
    }
    const ErrorCode result = FillRmuSlices(*executable, common.uniforms, slices, {m_apiMode, false}, nullptr);
    if (result != EC_SUCCESS) {
        return result;
    }
    info.rmuSlices = slices.Data();
    info.rmuSliceCount = static_cast<uint32_t>(slices.Size());
    info.registerCount = GetNumRegister(executable->register_count);
    (void)program;
    return LoadInternalUniforms(KIND, uniforms, common.uniforms, memory, {m_apiMode, false});
}

template <typename Memory>
ErrorCode GeometryShader::SetVertexInputs(StageEncoder& stageEncoder, const cmpbe_chunk_CMMN& reader,
                                          const VariableVector& outputs, ShaderStage stage, bool binning)
{
    InterfaceInfo interface(m_allocator, m_apiMode);
    ErrorCode result = interface.Init(reader.inputs, &outputs, stage);
    if (result != EC_SUCCESS) {
        return result;
    }
    VibRlocMap slots;
    if (!GetVibRlocInfo(interface, reader.inputs, slots)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The vertex-input arrays hold 16 entries.
    if (slots.size() > TES_MAX_RENDERING_VIBS) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Geometry shader hands %zu outputs to a vertex program.", slots.size());
    }
    const unsigned pso = DescLayout::Pso::STATE_BASE_BIT;
    uint64_t mapping = 0;
    uint64_t sizes = 0;
    VibScratchEncoder mappingEncoder(nullptr, &mapping, sizeof(mapping), 0);
    VibScratchEncoder sizeEncoder(nullptr, &sizes, sizeof(sizes), 0);
    uint32_t i = 0;
    for (const auto& [slot, output] : slots) {
        (void)slot;
        const cmpbe_chunk_scalar& scalar = output->scalarType;
        const GpuVibFormat format =
            GetGsVibFormat(scalar.base_kind, scalar.component_count, GetGsWidthKind(scalar));
        const auto word = DescLayout::Vib::LowWord::Pack(m_info.outputStride, output->offset * 4, format,
                                                         GpuVibConsecutive{0});
        const unsigned at = binning ? GpuPsoGetBinningVibArrayElemOffset(i, pso)
                                    : GpuPsoGetRenderingVibArrayElemOffset(i, pso);
        EncUtil::SetDesc<DescLayout::Vib::LowWord>(stageEncoder, word, at);
        SetVbm(mappingEncoder, i, 0, 0);
        SetVts(sizeEncoder, i, scalar.component_count, 0);
        ++i;
    }
    if (binning) {
        EncUtil::SetDesc<DescLayout::Pso::NumBinningVib>(stageEncoder, i, pso);
        EncUtil::SetDesc<DescLayout::Pso::BinningVbMapping>(stageEncoder, static_cast<unsigned long>(mapping), pso);
        EncUtil::SetDesc<DescLayout::Pso::BinningVibTargetSize>(stageEncoder, static_cast<unsigned int>(sizes), pso);
    } else {
        EncUtil::SetDesc<DescLayout::Pso::NumRenderingVib>(stageEncoder, i, pso);
        EncUtil::SetDesc<DescLayout::Pso::RenderingVbMapping>(stageEncoder, static_cast<unsigned long>(mapping), pso);
        EncUtil::SetDesc<DescLayout::Pso::RenderingVibTargetSize>(stageEncoder, static_cast<unsigned int>(sizes),
                                                                  pso);
    }
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode GeometryShader::InitBvs(StageEncoder& stageEncoder, const cmpbe_chunk_CMMN& bvs, Memory& memory,
                                  const VariableVector& outputs, ShaderExtraInfo& extra, ProgramStageInfo& program)
{
    const cmpbe_chunk_EBIN& executable = *GeometryDetail::PlainOf(bvs);
    const unsigned pso = DescLayout::Pso::STATE_BASE_BIT;
    const unsigned bvsd = DescLayout::Bvsd::STATE_BASE_BIT;
    EncUtil::SetDesc<DescLayout::Pso::BinningDisable>(stageEncoder, GpuPsoBinningDisable{0}, pso);
    EncUtil::SetDesc<DescLayout::Bvsd::VsOn>(stageEncoder, GpuBvsdVsOn{1}, bvsd);
    EncUtil::SetDesc<DescLayout::Bvsd::TotalSize>(stageEncoder, GetTotalSize(executable.total_size, false), bvsd);
    ErrorCode error = EC_SUCCESS;
    const uint64_t pc = TessDetail::PlaceCode(memory, executable, error);
    if (error != EC_SUCCESS) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Geometry binning program code of %u bytes cannot be placed.", executable.code_size);
    }
    if (pc != 0) {
        EncUtil::SetDesc<DescLayout::Bvsd::Pc>(stageEncoder, static_cast<unsigned int>(pc), bvsd);
    }
    SetBvsdEntryPcAndIbCountImp(stageEncoder, bvs, bvsd);
    EncUtil::SetDesc<DescLayout::Bvsd::DynamicProgramControlLevel>(
        stageEncoder, GpuBvsdDynamicProgramControlLevel{GetDynamicProgramControlLevel(executable)}, bvsd);
    EncUtil::SetDesc<DescLayout::Pso::PrimRestartEnable>(stageEncoder, GpuPsoPrimRestartEnable{1}, pso);
    uint32_t unusedTls = 0;
    uint32_t unusedMask = 0;
    UpdateTlsUsage(executable, program.tlsUsage, TLS_USAGE_GS_BINNING);
    UpdateTlsSize(executable.tls_size, TessDetail::TlsOf(extra, unusedTls));
    UpdateLduboMask(executable, TessDetail::LduboOf(extra, unusedMask), KIND);
    VariableVector bvsOutputs(m_allocator);
    ErrorCode result = LoadVariables(bvsOutputs, bvs.outputs, false, m_apiMode, SHADER_STAGE_BINNING_VERTEX);
    if (result != EC_SUCCESS) {
        return result;
    }
    (void)LoadBvsOutput(bvsOutputs, stageEncoder, program, 0);
    result = SetVertexInputs<Memory>(stageEncoder, bvs, outputs, SHADER_STAGE_BINNING_VERTEX, true);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_info.bvsWritesPosition = HasVariable(bvsOutputs, CMPBE_SEMANTICS_POSITION) ? 1 : 0;
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode GeometryShader::InitRvs(StageEncoder& stageEncoder, const cmpbe_chunk_CMMN& rvs, Memory& memory,
                                  const VariableVector& outputs, ShaderExtraInfo& extra, ProgramStageInfo& program)
{
    const cmpbe_chunk_EBIN& executable = *GeometryDetail::PlainOf(rvs);
    m_outputVariables.Clear();
    ErrorCode result = LoadVariables(m_outputVariables, rvs.outputs, false, m_apiMode, SHADER_STAGE_RENDERING_VERTEX);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (m_seperate) {
        program.writesPointSize = false;
    }
    LoadRvsOutput(m_outputVariables, stageEncoder, extra, executable.output_size, m_apiMode, false);
    const unsigned vsd = DescLayout::Vsd::STATE_BASE_BIT;
    GpuVsdSetVsOnEncode(stageEncoder, GpuVsdVsOn{1}, vsd);
    GpuVsdSetTotalSizeEncode(stageEncoder, GetTotalSize(executable.total_size, false), vsd);
    ErrorCode error = EC_SUCCESS;
    const uint64_t pc = TessDetail::PlaceCode(memory, executable, error);
    if (error != EC_SUCCESS) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Geometry rendering program code of %u bytes cannot be placed.", executable.code_size);
    }
    if (pc != 0) {
        GpuVsdSetPcEncode(stageEncoder, static_cast<unsigned int>(pc), vsd);
    }
    SetVsdEntryPcAndIbCountImp(stageEncoder, &executable, extra.renderingIbCount);
    GpuVsdSetDynamicProgramControlLevelEncode(
        stageEncoder, GpuVsdDynamicProgramControlLevel{GetDynamicProgramControlLevel(executable)}, vsd);
    uint32_t unusedTls = 0;
    uint32_t unusedMask = 0;
    UpdateTlsUsage(executable, program.tlsUsage, TLS_USAGE_GS_RENDERING);
    UpdateTlsSize(executable.tls_size, TessDetail::TlsOf(extra, unusedTls));
    UpdateLduboMask(executable, TessDetail::LduboOf(extra, unusedMask), KIND);
    GpuPsoSetVsEnableEncode(stageEncoder, GpuPsoVsEnable{1}, DescLayout::Pso::STATE_BASE_BIT);
    return SetVertexInputs<Memory>(stageEncoder, rvs, outputs, KIND, false);
}

template <typename Memory>
ErrorCode GeometryShader::InitDynamicPass(const cmpbe_chunk_GEOM& record, Memory& memory, ProgramStageInfo& program,
                                          const ShaderExtraInfo& extra)
{
    const cmpbe_chunk_CMMN& cs2 = GeometryDetail::Part(record, CMPBE_GEOMETRY_PART_CSPC);
    ErrorCode result = GeometryDetail::PassCsd(m_info.cs2Csd, *GeometryDetail::PlainOf(cs2), memory);
    if (result == EC_SUCCESS) {
        result = GeometryCommonInit(cs2, memory, m_cs2EbinInfo, m_cs2Slices, m_cs2InternalUniforms, program);
    }
    if (result == EC_SUCCESS && m_apiMode == ApiMode::GLES && m_info.cspcSbdInfo != nullptr) {
        const cmpbe_chunk_CMMN& geometry = GeometryDetail::Part(record, CMPBE_GEOMETRY_PART_PROGRAM);
        result = InitCspcSbdInfo(*m_info.cspcSbdInfo, cs2, geometry);
        if (result == EC_SUCCESS) {
            RemapCspcDefaultUniforms(cs2.uniforms, geometry.uniforms, m_cs2Slices, m_cs2EbinInfo);
        }
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    return InitCs3Pass(memory, program, extra);
}

template <typename Memory>
ErrorCode GeometryShader::InitCs3Pass(Memory& memory, ProgramStageInfo& program, const ShaderExtraInfo& extra)
{
    if (extra.geometryCs3 == nullptr || extra.geometryCs3Bytes == 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Geometry shader has no CS3 program.");
    }
    // The tree lives until the pass has copied what it keeps: its code
    // into the pass's instruction buffer, its slices and internal uniforms.
    SimpleAllocator arena(m_allocator);
    Cs3Program storage;
    const cmpbe_chunk_CMMN* cs3 = ReadCs3Program(extra.geometryCs3, extra.geometryCs3Bytes, arena, storage);
    if (cs3 == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Geometry CS3 program cannot be read.");
    }
    const ErrorCode result = GeometryDetail::PassCsd(m_info.cs3Csd, storage.ebin, memory);
    if (result != EC_SUCCESS) {
        return result;
    }
    return GeometryCommonInit(*cs3, memory, m_cs3EbinInfo, m_cs3Slices, m_cs3InternalUniforms, program);
}

template <typename Memory>
ErrorCode GeometryShader::Link(StageEncoder& programEncoder, StageEncoder& stageEncoder, ShaderExtraInfo& extra,
                               Memory& memory)
{
    extra.stageMask |= 1U << KIND;
    // A stage built into its own program's lists saved nothing to replay.
    if (!m_seperate) {
        return EC_SUCCESS;
    }
    stageEncoder.Encode(m_spData.psoWords);
    programEncoder.Encode(m_spData.words);
    ProgramStageInfo scratch;
    ProgramStageInfo& program = TessDetail::ProgramOf(extra, scratch);
    InterfaceInfo interface(m_allocator, m_apiMode);
    ErrorCode result = interface.Init(m_spData.inputs, extra.outputs, KIND);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (m_interfaceUbo.data != nullptr) {
        result = ReAllocInterfaceUniform(memory, m_interfaceUbo);
        if (result != EC_SUCCESS) {
            return result;
        }
        const bool afterTessellation = (extra.stageMask & (1U << SHADER_KIND_TESS_EVALUATION)) != 0;
        FillInputInterfaceTable(interface, &m_interfaceUbo, extra, afterTessellation);
        WriteInterfaceSize(program, extra.stageMask);
    }
    program.xfb = m_spData.xfbInfo;
    program.writesPointSize = m_spData.pointSizeWritten != 0;
    program.primitiveClass = m_spData.primitiveClass;
    extra.auxDistanceOffset = m_spData.clipInfo[0];
    extra.auxDistanceCount = m_spData.clipInfo[1];
    extra.cullDistanceOffset = m_spData.cullInfo[0];
    extra.cullDistanceCount = m_spData.cullInfo[1];
    extra.outputBytes[0] = m_spData.rvsOutputStride[0];
    extra.outputBytes[1] = m_spData.rvsOutputStride[1];
    program.hasSemantics197Output = m_spData.semantic197Written != 0;
    uint32_t unusedTls = 0;
    uint32_t& tlsSizeLog2 = TessDetail::TlsOf(extra, unusedTls);
    tlsSizeLog2 = tlsSizeLog2 > m_spData.tlsSizeLog2 ? tlsSizeLog2 : m_spData.tlsSizeLog2;
    program.tlsUsage |= m_spData.tlsUsage;
    return EC_SUCCESS;
}

}  // namespace Core

#endif
