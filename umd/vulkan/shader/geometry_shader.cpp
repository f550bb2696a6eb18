/*
 * Prepares what the draw emulation needs to run a compiled geometry program as a chain of compute
 * passes. The class part copies the compiler's geometry record into the stage's own info and looks
 * up where the internal uniforms of each pass are mapped. The free functions work on the
 * compiler's symbol tables: they link vertex fetch slots to the previous stage's outputs, and for
 * GLES they join the CS2 program to the geometry program by symbol name, so that tables and
 * uniform offsets of one can be found from the other. The rest supplies the CS3 pass, as shader
 * source that totals the emitted vertices and as a program record assembled around its compiled
 * code. Several results point into their inputs instead of copying them, so the lifetime of those
 * inputs matters.
 */
#include "umd/vulkan/shader/geometry_shader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/shader/compile/shader_loader.h"

namespace Core {

GeometryShader::~GeometryShader()
{
    // Raw bytes from Allocate go back through Free, while the record below was made by NewObject
    // and needs DeleteObject. The allocator must therefore outlive the shader.
    if (m_info.staticData != nullptr) {
        m_allocator.Free(m_info.staticData);
    }
    if (m_info.cspcSbdInfo != nullptr) {
        m_allocator.DeleteObject(m_info.cspcSbdInfo);
    }
}

// Run once per object, as the pointers are stored without freeing earlier ones. Static output and
// the GLES binding record exclude each other, so code that uses cspcSbdInfo has to expect null. An
// error return leaves the info partly filled.
ErrorCode GeometryShader::InitGeometrShaderInfo(const cmpbe_chunk_GEOM& record, const cmpbe_chunk_EBIN& executable)
{
    m_info.maxOutputVertices = record.max_output_vertices;
    m_info.invocations = record.invocations;
    // Only the low byte carries the primitive code, so 0x102 is stored as 2.
    m_info.inputPrimitive = static_cast<uint8_t>(record.input_primitive & 0xFF);
    m_info.outputPrimitive = static_cast<uint8_t>(record.output_primitive & 0xFF);
    const cmpbe_chunk_GSTA* fixed = record.static_output;
    if (fixed != nullptr) {
        // The emulation passes the block's first word on: a block shorter
        // than one word, or one without data, cannot be run.
        if (fixed->data == nullptr || fixed->length < sizeof(uint32_t)) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "Geometry shader static output of %u bytes is malformed.", fixed->length);
        }
        auto* copy = static_cast<uint8_t*>(m_allocator.Allocate(fixed->length, alignof(uint32_t)));
        if (copy == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        (void)memcpy_s(copy, fixed->length, fixed->data, fixed->length);
        m_info.staticData = copy;
        m_info.staticDataSize = fixed->length;
        // The length check above guarantees that this first word exists.
        m_info.staticValue = fixed->values[0];
        m_info.isStatic = 1;
    } else if (m_apiMode == ApiMode::GLES) {
        // Created empty here; InitCspcSbdInfo fills a record of this type from the compiled
        // programs.
        m_info.cspcSbdInfo = m_allocator.NewObject<CspcSbdInfo>(m_allocator);
        if (m_info.cspcSbdInfo == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    m_info.tlsSize = executable.tls_size;
    return EC_SUCCESS;
}

// Turns the type into its source offset and searches the slices of the given pass, for instance
// 444 for GS_UNIFORM_TYPE_1. The result may be GS_UNIFORM_ABSENT, which must be tested before it
// is used as an offset.
uint32_t GeometryShader::GetUniformOffsetInRmu(GsUniformType type, CsPass pass) const
{
    const uint32_t key = GetGsUniformKey(type);
    switch (pass) {
        case CS_PASS_CS2:
            return FindGsUniformInSlices(m_cs2EbinInfo, key, false);
        case CS_PASS_CS3:
            return FindGsUniformInSlices(m_cs3EbinInfo, key, false);
        case CS_PASS_CS4:
            return GetUniformOffsetInCs4Rmu(key);
    }
    return GS_UNIFORM_ABSENT;
}

uint32_t GeometryShader::GetUniformOffsetInCs4Rmu(uint32_t key) const
{
    // A slice of a descriptor set may have the same source offset as an internal uniform, say 64,
    // so only slices without a set are considered here.
    return FindGsUniformInSlices(m_ebinInfo, key, true);
}

// Works in two steps: the symbol records give a slot for each symbol and offset, then each linked
// input looks up its own slot. Inputs without a link or a slot are left out of the map and are not
// reported, as the result is true in every case.
bool GetVibRlocInfo(const InterfaceInfo& interface, const cmpbe_chunk_SSYM& symbols, VibRlocMap& out)
{
    std::map<uint32_t, uint32_t> slots;
    for (uint32_t s = 0; symbols.symbols != nullptr && s < symbols.count; ++s) {
        const cmpbe_chunk_SYMB& symbol = symbols.symbols[s];
        for (uint32_t r = 0; symbol.location_records != nullptr && r < symbol.location_record_count; ++r) {
            const cmpbe_chunk_LOCR& record = symbol.location_records[r];
            // Symbol index above, offset in the low 16 bits: symbol 2 at offset 8 becomes 0x20008.
            slots[s << 16 | (record.offset & 0xFFFF)] = record.slot;
        }
    }
    // A leaf's location key is its component offset inside its symbol.
    const VariableVector& inputs = interface.GetInputs();
    for (uint64_t i = 0; i < inputs.Size(); ++i) {
        const Variable& input = inputs[i];
        if (input.linkedOutput == nullptr) {
            continue;
        }
        // The first input listed for the symbol marks its start, whether or not that input is
        // linked. With leaves at 16, 20 and 24, the third is looked up at 24 - 16 = 8.
        uint32_t start = input.offset;
        for (uint64_t j = 0; j < i; ++j) {
            if (inputs[j].symbolIndex == input.symbolIndex) {
                start = inputs[j].offset;
                break;
            }
        }
        const auto found = slots.find(uint32_t{input.symbolIndex} << 16 | ((input.offset - start) & 0xFFFF));
        if (found != slots.end()) {
            out[found->second] = input.linkedOutput;
        }
    }
    return true;
}

// Joins the two programs by name, giving a map from CS2 location to geometry location. Each valid
// CS2 symbol must have a namesake in the geometry program, otherwise the build fails; geometry
// symbols that CS2 lacks are ignored.
ErrorCode BuildCspcLocationMap(CspcSbdInfo& info, const cmpbe_chunk_SSYM& cs2, const cmpbe_chunk_SSYM& geometry,
                               DescriptorType type)
{
    std::map<std::string_view, unsigned> byName;
    for (uint32_t i = 0; geometry.symbols != nullptr && i < geometry.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = geometry.symbols[i];
        if (IsValidSymb(symbol)) {
            byName[std::string_view(symbol.name != nullptr ? symbol.name : "", symbol.name_length)] = symbol.location;
        }
    }
    std::map<unsigned, unsigned> map;
    for (uint32_t i = 0; cs2.symbols != nullptr && i < cs2.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = cs2.symbols[i];
        if (!IsValidSymb(symbol)) {
            continue;
        }
        const std::string_view name(symbol.name != nullptr ? symbol.name : "", symbol.name_length);
        const auto found = byName.find(name);
        if (found == byName.end()) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "symb name %s in cspc not found in cmmn.",
                           symbol.name != nullptr ? symbol.name : "");
            return EC_OUT_OF_HOST_MEMORY;
        }
        map[symbol.location] = found->second;
        if (type == DESCRIPTOR_TYPE_UNIFORM) {
            info.uniformExtents[symbol.location] = GetUniformMaxUsage(symbol);
        }
    }
    // A type without symbols gets no entry, which is why InitCspcSbdInfo reads a missing map as a
    // count of 0.
    if (!map.empty() && !info.locationMaps.Emplace(type, std::move(map)).second) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

ErrorCode InitCspcSbdInfo(CspcSbdInfo& info, const cmpbe_chunk_CMMN& cs2, const cmpbe_chunk_CMMN& geometry)
{
    constexpr uint64_t BUCKETS = 10;
    // The table has to be initialised before BuildCspcLocationMap can add to it.
    if (!info.locationMaps.Init(BUCKETS)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = BuildCspcLocationMap(info, cs2.uniforms, geometry.uniforms, DESCRIPTOR_TYPE_UNIFORM);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = BuildCspcLocationMap(info, cs2.samplers, geometry.samplers, DESCRIPTOR_TYPE_SAMPLER);
    if (result != EC_SUCCESS) {
        return result;
    }
    for (uint32_t i = 0; cs2.buffer_sizes != nullptr && i < cs2.buffer_size_count; ++i) {
        const uint64_t size = cs2.buffer_sizes[i];
        // Clamped, not truncated: a size of 0x100000010 would otherwise be stored as 16.
        if (!info.bufferSizes.PushBack(static_cast<unsigned int>(size > UINT32_MAX ? UINT32_MAX : size))) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // The pass's binding descriptor names each copied table by a count
    // field that wraps past its largest value; a wrapped count would let
    // the program read past its table, so such a program is refused here
    // rather than at the first draw.
    const auto samplers = info.locationMaps.Find(DESCRIPTOR_TYPE_SAMPLER);
    // The map is keyed by location, so CS2 samplers sharing a location count once.
    const uint64_t samplerCount = samplers == info.locationMaps.End() ? 0 : samplers->second.size();
    if (info.bufferSizes.Size() > MAX_STAGE_CSHARP_ENTRIES || samplerCount > MAX_STAGE_CSHARP_ENTRIES) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Geometry CS2 program has %llu constant buffers and %llu samplers; %u of each fit.",
                       static_cast<unsigned long long>(info.bufferSizes.Size()),
                       static_cast<unsigned long long>(samplerCount), MAX_STAGE_CSHARP_ENTRIES);
    }
    return EC_SUCCESS;
}

ErrorCode CheckGlesGeometryTables(const cmpbe_chunk_CMMN& geometry)
{
    uint32_t samplerCount = 0;
    for (uint32_t i = 0; geometry.samplers.symbols != nullptr && i < geometry.samplers.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = geometry.samplers.symbols[i];
        if (IsValidSymb(symbol)) {
            // The table must reach the highest location in use, so gaps count too: a single
            // sampler at location 20 needs 21 entries.
            samplerCount = std::max(samplerCount, (symbol.location & 0xFFFF) + 1);
        }
    }
    if (geometry.buffer_size_count > MAX_STAGE_CSHARP_ENTRIES || samplerCount > MAX_STAGE_CSHARP_ENTRIES) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Geometry program has %u constant buffers and %u samplers; %u of each fit.",
                       geometry.buffer_size_count, samplerCount, MAX_STAGE_CSHARP_ENTRIES);
    }
    return EC_SUCCESS;
}

// Moves the default-block slices of CS2 from its own uniform layout to that of the geometry
// program, so both can read the same source data. Call it once per slice list, since the source
// offsets it looks up are overwritten.
void RemapCspcDefaultUniforms(const cmpbe_chunk_SSYM& cs2, const cmpbe_chunk_SSYM& geometry, RmuSliceVector& slices,
                              EbinInfo& info)
{
    const ApiModeInfo mode{ApiMode::GLES, false};
    std::map<std::string_view, uint32_t> offsetByName;
    for (uint32_t i = 0; geometry.symbols != nullptr && i < geometry.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = geometry.symbols[i];
        if (IsValidSymb(symbol) && GetUboIndex(symbol, mode) == URT_GLES_INTERFACE) {
            offsetByName[std::string_view(symbol.name != nullptr ? symbol.name : "", symbol.name_length)] =
                GetUniformOffset(symbol, false);
        }
    }
    std::map<uint32_t, uint32_t> remap;
    for (uint32_t i = 0; cs2.symbols != nullptr && i < cs2.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = cs2.symbols[i];
        if (!IsValidSymb(symbol) || GetUboIndex(symbol, mode) != URT_GLES_INTERFACE) {
            continue;
        }
        const auto found =
            offsetByName.find(std::string_view(symbol.name != nullptr ? symbol.name : "", symbol.name_length));
        const uint32_t base = found != offsetByName.end() ? found->second : 0;
        for (uint32_t r = 0; symbol.location_records != nullptr && r < symbol.location_record_count; ++r) {
            const uint32_t offset = symbol.location_records[r].offset;
            // With a CS2 base of 32, a geometry base of 96 and a record offset of 4, source offset
            // 36 becomes 100.
            remap[offset + GetUniformOffset(symbol, false)] = offset + base;
        }
    }
    for (uint64_t i = 0; i < slices.Size(); ++i) {
        RmuSlice& slice = slices[i];
        if (slice.GetUrtIndex() == URT_GLES_INTERFACE) {
            const auto found = remap.find(slice.sourceOffset);
            // Only an exact match with a record's start is remapped; other offsets in this block
            // become 0.
            slice.sourceOffset = found != remap.end() ? found->second : 0;
        }
    }
    // The info borrows the vector's storage, so the vector must stay alive and unchanged in size
    // while the info is in use.
    info.rmuSlices = slices.Data();
    info.rmuSliceCount = static_cast<uint32_t>(slices.Size());
}

// Each invocation adds one primitive's clamped count: with maxVertices 4, emitted counts of 3, 9
// and 0 add 3 + 4 + 0 = 7. The sum goes on top of what vertexCount already holds. Groups are 64
// wide, so 100 primitives take 128 invocations, of which 28 return early. The first four words
// have the layout of Vulkan's indirect draw arguments; the last two are not written here.
const char GEOMETRY_CS3_SOURCE[] =
    "#version 320 es\n"
    "precision highp int;\n"
    "layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;\n"
    "layout(std430, set = 2, binding = 0) buffer Emission\n"
    "{\n"
    "   uint vertexCount;\n"
    "   uint instanceCount;\n"
    "   uint firstVertex;\n"
    "   uint firstInstance;\n"
    "   uint emitted[];\n"
    "} emission;\n"
    "layout(push_constant) uniform Pass\n"
    "{\n"
    "   uint primitives;\n"
    "   uint maxVertices;\n"
    "} pass;\n"
    "void main()\n"
    "{\n"
    "   uint i = gl_GlobalInvocationID.x;\n"
    "   if (i >= pass.primitives) {\n"
    "      return;\n"
    "   }\n"
    "   atomicAdd(emission.vertexCount, min(emission.emitted[i], pass.maxVertices));\n"
    "   if (i == 0u) {\n"
    "      emission.instanceCount = 1u;\n"
    "   }\n"
    "}\n";

// Wraps the compiled code in a hand-built common record, with symbols that describe the pass's
// uniforms. The record points into `out` itself and at the compiled code, so `out` must stay where
// it is and `compiled` must outlive it. Null means there is no usable code, and `out` is then
// untouched.
const cmpbe_chunk_CMMN* GetCs3Program(const cmpbe_chunk_DBS2& compiled, Cs3Program& out)
{
    const cmpbe_chunk_EBIN* executable =
        compiled.compute != nullptr ? GeometryDetail::PlainOf(compiled.compute->common) : nullptr;
    if (executable == nullptr || executable->code == nullptr || executable->code_size == 0) {
        return nullptr;
    }
    out = Cs3Program{};
    for (uint32_t i = 0; i < CS3_SYMBOL_COUNT; ++i) {
        out.scalars[i].base_kind = CS3_TYPES[i];
        out.scalars[i].component_count = 1;
        out.locations[i] = {CS3_OFFSETS[i], 0, 4};
        cmpbe_chunk_SYMB& symbol = out.symbols[i];
        symbol.flags = CS3_SYMBOL_FLAGS;
        // The top four bits hold the buffer index and the rest the offset; buffer 1 at offset 8
        // would give 0x10000008.
        symbol.location = CS3_BUFFER << 28 | CS3_OFFSETS[i];
        symbol.io_location = CMPBE_SYMB_IO_LOCATION_NONE;
        symbol.type.scalar = &out.scalars[i];
        symbol.location_record_count = 1;
        symbol.location_records = &out.locations[i];
    }
    cmpbe_chunk_EBIN& ebin = out.ebin;
    ebin.variant = CMPBE_FSHA_VARIANT_PLAIN;
    ebin.flags = executable->flags;
    ebin.total_size = executable->total_size;
    ebin.register_count = executable->register_count;
    ebin.tls_size = executable->tls_size;
    ebin.dynamic_control = executable->dynamic_control;
    ebin.output_size = UINT32_MAX;
    ebin.code = executable->code;
    ebin.code_size = executable->code_size;
    out.common.uniforms = {CS3_SYMBOL_COUNT, 0, out.symbols};
    out.common.buffer_size_count = 1;
    out.common.buffer_sizes = &out.bufferSize;
    out.common.ebin_count = 1;
    out.common.ebins = &out.ebin;
    return &out.common;
}

const cmpbe_chunk_CMMN* ReadCs3Program(const void* data, uint64_t bytes, SimpleAllocator& arena, Cs3Program& out)
{
    // The loader takes a 32-bit size, so a larger one is refused before the cast below could cut
    // it short.
    if (data == nullptr || bytes == 0 || bytes > UINT32_MAX) {
        return nullptr;
    }
    const cmpbe_chunk_DBS2* compiled = ShaderLoader::Deserialize(data, static_cast<unsigned int>(bytes), arena);
    return compiled != nullptr ? GetCs3Program(*compiled, out) : nullptr;
}

}  // namespace Core
