// The geometry stage: what Init builds from the geometry record (the
// pass descriptors, the binning and rendering programs' vertex inputs,
// the emulation's record) and the GLES location maps of CS2.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/geometry_shader.h"
#include "umd/vulkan/shader/compile/shader_loader.h"
#include "umd/vulkan/shader/tests/cs3_binary.h"
#include "umd/vulkan/shader/tests/stage_build.h"

namespace StageTests::GeometryShaderTests {

struct Output {
    uint32_t semantic;
    uint8_t components;
    uint16_t location;
    uint32_t word;  // the output's word offset in the emitted vertex
};

// A geometry record: the geometry program's outputs, the binning and
// rendering programs' inputs (each reading an output location from a VIB
// slot), the cspc program and, when asked, a static output record.
class GsTree {
public:
    GsTree()
    {
        for (auto& ebin : m_ebins) {
            ebin.variant = CMPBE_FSHA_VARIANT_PLAIN;
            ebin.total_size = 4;
            ebin.register_count = 9;
            ebin.output_size = UINT32_MAX;
            ebin.code = m_code.data();
            ebin.code_size = static_cast<uint32_t>(m_code.size());
        }
    }
    GsTree& Out(uint32_t semantic, uint8_t components, uint16_t location, uint32_t word = 0)
    {
        m_outputs.push_back({semantic, components, location, word});
        return *this;
    }
    // An input of the binning and rendering programs at `location`, read
    // from VIB slot `slot`.
    GsTree& Read(uint16_t location, uint32_t slot, uint8_t components = 4, uint32_t semantic = 0)
    {
        m_reads.push_back({location, slot, components, semantic});
        return *this;
    }
    GsTree& Primitives(uint32_t input, uint32_t output)
    {
        m_geometry.input_primitive = input;
        m_geometry.output_primitive = output;
        return *this;
    }
    GsTree& Static(std::vector<uint8_t> data, uint32_t value)
    {
        m_staticData = std::move(data);
        m_static.length = static_cast<uint16_t>(m_staticData.size());
        m_static.data = m_staticData.empty() ? nullptr : m_staticData.data();
        m_static.values[0] = value;
        m_static.values[1] = 0xDEAD;
        m_geometry.static_output = &m_static;
        return *this;
    }
    // Named resource symbols of the geometry program and of CS2.
    GsTree& Uniform(bool cs2, const char* name, uint32_t location, uint32_t size)
    {
        (cs2 ? m_cs2Uniforms : m_uniforms).push_back({name, location, size});
        return *this;
    }
    // `count` samplers "s0", "s1", ... of the geometry program or of CS2,
    // at descriptor indices 0, 1, ...
    GsTree& Samplers(bool cs2, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            m_names.push_back("s" + std::to_string(i));
            (cs2 ? m_cs2Samplers : m_samplers).push_back({m_names.back().c_str(), i, 16});
        }
        return *this;
    }

    const cmpbe_chunk_DBS2& Root()
    {
        m_scalars.clear();
        m_locations.clear();
        m_outSymbols.clear();
        m_inSymbols.clear();
        m_uniformSymbols.clear();
        m_cs2Symbols.clear();
        m_samplerSymbols.clear();
        m_cs2SamplerSymbols.clear();
        for (const Output& o : m_outputs) {
            m_outSymbols.push_back(Symbol(o.semantic, o.components, o.location, o.word));
        }
        for (const auto& r : m_reads) {
            cmpbe_chunk_SYMB symbol = Symbol(r.semantic, r.components, r.location, 4U * r.location);
            m_locations.push_back({0, r.slot, 4U * r.components});
            symbol.location_record_count = 1;
            symbol.location_records = &m_locations.back();
            m_inSymbols.push_back(symbol);
        }
        for (const auto& u : m_uniforms) {
            m_uniformSymbols.push_back(Named(u));
        }
        for (const auto& u : m_cs2Uniforms) {
            m_cs2Symbols.push_back(Named(u));
        }
        for (const auto& u : m_samplers) {
            m_samplerSymbols.push_back(Named(u));
        }
        for (const auto& u : m_cs2Samplers) {
            m_cs2SamplerSymbols.push_back(Named(u));
        }
        const cmpbe_chunk_SSYM outputs{static_cast<uint32_t>(m_outSymbols.size()), 0, m_outSymbols.data()};
        const cmpbe_chunk_SSYM inputs{static_cast<uint32_t>(m_inSymbols.size()), 0, m_inSymbols.data()};
        for (uint32_t part = 0; part < CMPBE_GEOMETRY_PART_COUNT; ++part) {
            cmpbe_chunk_CMMN& common = Common(part);
            common = {};
            common.ebin_count = 1;
            common.ebins = &m_ebins[part];
            if (part == CMPBE_GEOMETRY_PART_PROGRAM) {
                common.outputs = outputs;
                common.uniforms = {static_cast<uint32_t>(m_uniformSymbols.size()), 0, m_uniformSymbols.data()};
                common.samplers = {static_cast<uint32_t>(m_samplerSymbols.size()), 0, m_samplerSymbols.data()};
            } else if (part != CMPBE_GEOMETRY_PART_CSPC) {
                common.inputs = inputs;
                common.outputs = outputs;
            } else {
                common.uniforms = {static_cast<uint32_t>(m_cs2Symbols.size()), 0, m_cs2Symbols.data()};
                common.samplers = {static_cast<uint32_t>(m_cs2SamplerSymbols.size()), 0,
                                   m_cs2SamplerSymbols.data()};
            }
        }
        m_root = {};
        m_root.geometry = &m_geometry;
        return m_root;
    }

    cmpbe_chunk_CMMN& Common(uint32_t part) { return *reinterpret_cast<cmpbe_chunk_CMMN*>(m_geometry.parts[part]); }

private:
    struct VibRead {
        uint16_t location;
        uint32_t slot;
        uint8_t components;
        uint32_t semantic;
    };
    struct NamedUniform {
        const char* name;
        uint32_t location;
        uint32_t size;
    };

    cmpbe_chunk_SYMB Symbol(uint32_t semantic, uint8_t components, uint16_t location, uint32_t word)
    {
        return ScalarSymbol(m_scalars, {}, components, semantic, location, word);
    }
    cmpbe_chunk_SYMB Named(const NamedUniform& u)
    {
        cmpbe_chunk_SYMB symbol = Symbol(0, 1, CMPBE_SYMB_IO_LOCATION_NONE, 0);
        symbol.name = u.name;
        symbol.name_length = static_cast<uint32_t>(std::strlen(u.name));
        symbol.location = u.location;
        m_locations.push_back({0, 0, u.size});
        symbol.location_record_count = 1;
        symbol.location_records = &m_locations.back();
        return symbol;
    }

    std::vector<uint8_t> m_code = std::vector<uint8_t>(64, 0xC3);
    cmpbe_chunk_EBIN m_ebins[CMPBE_GEOMETRY_PART_COUNT] = {};
    std::vector<Output> m_outputs;
    std::vector<VibRead> m_reads;
    std::vector<NamedUniform> m_uniforms;
    std::vector<NamedUniform> m_cs2Uniforms;
    std::vector<NamedUniform> m_samplers;
    std::vector<NamedUniform> m_cs2Samplers;
    std::deque<std::string> m_names;
    std::deque<cmpbe_chunk_scalar> m_scalars;
    std::deque<cmpbe_chunk_LOCR> m_locations;
    std::vector<cmpbe_chunk_SYMB> m_outSymbols;
    std::vector<cmpbe_chunk_SYMB> m_inSymbols;
    std::vector<cmpbe_chunk_SYMB> m_uniformSymbols;
    std::vector<cmpbe_chunk_SYMB> m_cs2Symbols;
    std::vector<cmpbe_chunk_SYMB> m_samplerSymbols;
    std::vector<cmpbe_chunk_SYMB> m_cs2SamplerSymbols;
    std::vector<uint8_t> m_staticData;
    cmpbe_chunk_GSTA m_static{};
    cmpbe_chunk_GEOM m_geometry{};
    cmpbe_chunk_DBS2 m_root{};
};

struct Build : StageBuild<Core::GeometryShader, Core::GeometryShader::StageEncoder> {
    explicit Build(Core::ApiMode mode = Core::ApiMode::VULKAN) : StageBuild(mode)
    {
        extra.stateInfo = &state;
        extra.geometryCs3 = cs3.Data();
        extra.geometryCs3Bytes = cs3.Size();
    }

    // Compiled once for the binary: it is the same program every time.
    static const Cs3Binary& SharedCs3()
    {
        static const Cs3Binary binary;
        return binary;
    }
    const Cs3Binary& cs3 = SharedCs3();
};

// The record's output primitive decides the strip topology the emitted
// vertices are drawn with and the program's primitive class.
TEST(GeometryShader, OutputPrimitiveGivesTopologyAndClass)
{
    const struct {
        uint32_t output;
        uint64_t topology;
        uint32_t primitiveClass;
    } cases[] = {
        {3, 4, 2},
        {2, 2, 1},
        {1, 0, 0},
        {0x105, 0, 0},  // only the low byte counts
        {0x203, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        GsTree tree;
        tree.Out(64, 4, 0).Primitives(4, c.output);
        Build b;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<uint8_t> pso = b.PsoImage();
        EXPECT_EQ(Field<P::Topology>(pso, PSO_BASE), c.topology);
        EXPECT_EQ(Field<P::NumVp>(pso, PSO_BASE), 1u);
        EXPECT_EQ(b.program.primitiveClass, c.primitiveClass);
        EXPECT_EQ(b.stage.GetInfo().outputPrimitive, c.output & 0xFF);
        EXPECT_EQ(b.extra.stageMask, 1u << Core::SHADER_KIND_GEOMETRY);
        EXPECT_NE(b.variant.flags & Core::PROGRAM_FLAG_EMULATED_STAGE, 0u);
    }
}

// With a static output record only CS4 runs: no dynamic pass is built, no
// GLES location maps exist, and the record's data is the stage's own copy.
// Without one every pass has its descriptor and the GLES stage its maps.
TEST(GeometryShader, AStaticOutputRecordLeavesOnlyTheGeometryPass)
{
    for (const Core::ApiMode mode : {Core::ApiMode::VULKAN, Core::ApiMode::GLES}) {
        SCOPED_TRACE(static_cast<int>(mode));
        {
            GsTree tree;
            tree.Out(64, 4, 0).Static({1, 2, 3, 4, 5, 6, 7, 8}, 0x1234);
            Build b(mode);
            ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
            const Core::GeometryShader::Info& info = b.stage.GetInfo();
            EXPECT_EQ(info.isStatic, 1);
            EXPECT_EQ(info.staticValue, 0x1234u);
            ASSERT_EQ(info.staticDataSize, 8);
            ASSERT_NE(info.staticData, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(info.staticData, info.staticData + 8),
                      (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
            EXPECT_NE(info.cs4Csd, nullptr);
            EXPECT_EQ(info.cs2Csd, nullptr);
            EXPECT_EQ(info.cs3Csd, nullptr);
            EXPECT_EQ(info.cspcSbdInfo, nullptr);
        }
        GsTree tree;
        tree.Out(64, 4, 0);
        Build b(mode);
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const Core::GeometryShader::Info& info = b.stage.GetInfo();
        EXPECT_EQ(info.isStatic, 0);
        EXPECT_NE(info.cs4Csd, nullptr);
        EXPECT_NE(info.cs2Csd, nullptr);
        EXPECT_NE(info.cs3Csd, nullptr);
        EXPECT_EQ(info.cspcSbdInfo != nullptr, mode == Core::ApiMode::GLES);
    }
}

// A static record too short for the word the emulation hands to CS4 is
// refused rather than read past.
TEST(GeometryShader, AStaticRecordShorterThanAWordIsRefused)
{
    GsTree tree;
    tree.Out(64, 4, 0).Static({1, 2}, 7);
    Build b;
    TestSupport::LogLines log;
    EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Geometry shader static output of 2 bytes is malformed."), 1);
}

// The driver's CS3 program: the six uniforms in buffer 2 and the 36-byte
// buffer the emulation fills, with the executable the compiler built for
// its source.  The pass's descriptor takes the compiled code, its size
// and register counts, and the pass its register count.
TEST(GeometryShader, TheDriversCs3ProgramRunsTheCompiledExecutable)
{
    Build b;
    ASSERT_TRUE(b.cs3.Ok());
    Core::SimpleAllocator arena(b.host);
    const cmpbe_chunk_DBS2* compiled =
        Core::ShaderLoader::Deserialize(b.cs3.Data(), static_cast<unsigned int>(b.cs3.Size()), arena);
    ASSERT_NE(compiled, nullptr);
    ASSERT_NE(compiled->compute, nullptr);
    ASSERT_EQ(compiled->compute->common.ebin_count, 1u);
    const cmpbe_chunk_EBIN& built = compiled->compute->common.ebins[0];
    ASSERT_NE(built.code_size, 0u);

    Core::Cs3Program storage;
    const cmpbe_chunk_CMMN* cs3 = Core::GetCs3Program(*compiled, storage);
    ASSERT_NE(cs3, nullptr);
    const uint32_t types[] = {102, 103, 119, 98, 113, 118};
    const uint32_t offsets[] = {412, 420, 436, 428, 432, 444};
    ASSERT_EQ(cs3->uniforms.count, 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const cmpbe_chunk_SYMB& symbol = cs3->uniforms.symbols[i];
        EXPECT_EQ(symbol.flags, 0x4u);
        EXPECT_EQ(symbol.name_length, 0u);
        EXPECT_EQ(symbol.type.scalar->base_kind, types[i]);
        EXPECT_EQ(symbol.location, 2u << 28 | offsets[i]);
        ASSERT_EQ(symbol.location_record_count, 1u);
    }
    ASSERT_EQ(cs3->buffer_size_count, 1u);
    EXPECT_EQ(cs3->buffer_sizes[0], 36u);
    ASSERT_EQ(cs3->ebin_count, 1u);
    const cmpbe_chunk_EBIN& executable = cs3->ebins[0];
    EXPECT_EQ(executable.code, built.code);
    EXPECT_EQ(executable.code_size, built.code_size);
    EXPECT_EQ(executable.flags, built.flags);
    EXPECT_EQ(executable.total_size, built.total_size);
    EXPECT_EQ(executable.register_count, built.register_count);
    EXPECT_EQ(executable.tls_size, built.tls_size);
    // The compiled program's relocations name its own symbols, not these.
    EXPECT_EQ(executable.reloc_count, 0u);

    GsTree tree;
    tree.Out(64, 4, 0);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const GpuCsd* csd = b.stage.GetInfo().cs3Csd;
    ASSERT_NE(csd, nullptr);
    const bool wide = (built.flags & Core::EBIN_FLAG_WIDE_WARPS) != 0;
    using namespace DescLayout::Csd;
    EXPECT_EQ(DescLayout::Load<SimdMode>(csd), wide ? 1u : 0u);
    EXPECT_EQ(DescLayout::Load<TotalSize>(csd), Core::GetTotalSize(built.total_size, wide) - 1);  // stored minus one
    EXPECT_EQ(DescLayout::Load<IbCount>(csd), Core::GetIbCount(built.code_size, Core::SHADER_STAGE_COMPUTE));
    EXPECT_EQ(b.stage.m_cs3EbinInfo.registerCount, Core::GetNumRegister(built.register_count));
    // The Pc names the pass's own copy of the compiled code.
    const uint64_t pc = DescLayout::Load<Pc>(csd);
    const uint64_t block = pc / 0x1000;
    ASSERT_GE(block, 1u);
    ASSERT_LE(block, b.devMem.blocks.size());
    EXPECT_EQ(std::memcmp(b.devMem.blocks[block - 1].get(), built.code, built.code_size), 0);
}

// A geometry stage with dynamic passes needs the device's CS3 program: one
// not given, or bytes that hold no executable, fail Init with 3 and a
// line naming which.
TEST(GeometryShader, ACs3ProgramThatIsMissingOrUnreadableFailsInit)
{
    const uint8_t garbage[64] = {1, 2, 3};
    const struct {
        const char* name;
        const void* data;
        uint64_t bytes;
        const char* message;
    } cases[] = {
        {"none", nullptr, 0, "Geometry shader has no CS3 program."},
        {"garbage", garbage, sizeof(garbage), "Geometry CS3 program cannot be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GsTree tree;
        tree.Out(64, 4, 0);
        Build b;
        b.extra.geometryCs3 = c.data;
        b.extra.geometryCs3Bytes = c.bytes;
        TestSupport::LogLines log;
        EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
        EXPECT_EQ(log.Count("CORE", "ERROR", c.message), 1);
        EXPECT_EQ(b.stage.GetInfo().cs3Csd, nullptr);
    }
    // A stage whose geometry program has static output runs no CS3 and
    // needs none.
    GsTree tree;
    tree.Out(64, 4, 0).Static({1, 2, 3, 4}, 0);
    Build b;
    b.extra.geometryCs3 = nullptr;
    b.extra.geometryCs3Bytes = 0;
    EXPECT_EQ(b.Init(tree.Root()), EC_SUCCESS);
}

// The binning and rendering programs read the emitted vertices through
// VIBs numbered densely in slot order, each at its output's place in the
// output stride; an input the matching left unpaired gets none, and an
// output of no components reads with the unknown format.
TEST(GeometryShader, EmittedOutputsReachBothVertexProgramsThroughDenseVibs)
{
    GsTree tree;
    // Position (4 words, plus the padding word GetVarStride counts), a
    // vec2 at location 1, a 0-component output at location 2.
    tree.Out(64, 4, 0, 0).Out(0, 2, 1, 4).Out(0, 0, 2, 6);
    // Slots 5, 9 and 12; location 7 has no output and is dropped.
    tree.Read(1, 9, 2).Read(0, 5, 4, 64).Read(7, 2).Read(2, 12, 0);
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const uint32_t stride = b.stage.GetInfo().outputStride;
    EXPECT_EQ(stride, 28u);
    const std::vector<uint8_t> pso = b.PsoImage();
    namespace V = DescLayout::Vib;
    const struct {
        uint64_t offset;
        uint64_t format;
    } vibs[] = {{0, 88}, {16, 72}, {24, 121}};
    for (const bool binning : {true, false}) {
        SCOPED_TRACE(binning);
        EXPECT_EQ(binning ? Field<P::NumBinningVib>(pso, PSO_BASE) : Field<P::NumRenderingVib>(pso, PSO_BASE), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const unsigned at = binning ? GpuPsoGetBinningVibArrayElemOffset(i, PSO_BASE)
                                        : GpuPsoGetRenderingVibArrayElemOffset(i, PSO_BASE);
            EXPECT_EQ(Field<V::Stride>(pso, at), stride);
            EXPECT_EQ(Field<V::Offset>(pso, at), vibs[i].offset);
            EXPECT_EQ(Field<V::Format>(pso, at), vibs[i].format);
            EXPECT_EQ(Field<V::Consecutive>(pso, at), 0u);
        }
    }
    EXPECT_EQ(b.stage.GetInfo().bvsWritesPosition, 1);
    EXPECT_EQ(Field<P::VsEnable>(pso, PSO_BASE), 1u);
    EXPECT_EQ(Field<P::PrimRestartEnable>(pso, PSO_BASE), 1u);
    EXPECT_EQ(Field<DescLayout::Bvsd::VsOn>(pso, DescLayout::Bvsd::STATE_BASE_BIT), 1u);
    EXPECT_EQ(Field<DescLayout::Vsd::VsOn>(pso, DescLayout::Vsd::STATE_BASE_BIT), 1u);
}

// GLES: every CS2 resource symbol must have a same-named geometry symbol;
// one without stops Init with 2 and names the symbol.
TEST(GeometryShader, AGlesCs2UniformMissingFromTheGeometryProgramFailsInit)
{
    GsTree tree;
    tree.Out(64, 4, 0).Uniform(false, "scale", 1U << 28 | 16, 4).Uniform(true, "scale", 1U << 28 | 0, 4);
    tree.Uniform(true, "bias", 1U << 28 | 4, 8);
    Build b(Core::ApiMode::GLES);
    TestSupport::LogLines log;
    EXPECT_EQ(b.Init(tree.Root()), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(log.Count("CORE", "ERROR", "symb name bias in cspc not found in cmmn."), 1);
}

// The maps of CS2 (location -> the geometry location of the same name),
// the bytes each uniform spans, and CS2's buffer sizes; a type without
// entries has no map.
TEST(GeometryShader, CspcLocationMapsFollowTheNames)
{
    GsTree tree;
    tree.Uniform(false, "a", 1U << 28 | 32, 4).Uniform(false, "b", 2U << 28 | 8, 12);
    tree.Uniform(false, "a", 1U << 28 | 48, 4);  // a later same name wins
    tree.Uniform(true, "b", 0U << 28 | 0, 12).Uniform(true, "a", 0U << 28 | 16, 4);
    const cmpbe_chunk_DBS2& root = tree.Root();
    const uint64_t sizes[] = {64, 32};
    tree.Common(CMPBE_GEOMETRY_PART_CSPC).buffer_size_count = 2;
    tree.Common(CMPBE_GEOMETRY_PART_CSPC).buffer_sizes = sizes;
    Core::HostMemAllocator host;
    Core::CspcSbdInfo info(host);
    ASSERT_EQ(Core::InitCspcSbdInfo(info, tree.Common(CMPBE_GEOMETRY_PART_CSPC),
                                    tree.Common(CMPBE_GEOMETRY_PART_PROGRAM)),
              EC_SUCCESS);
    (void)root;
    const auto uniforms = info.locationMaps.Find(Core::DESCRIPTOR_TYPE_UNIFORM);
    ASSERT_NE(uniforms, info.locationMaps.End());
    EXPECT_EQ(uniforms->second, (std::map<unsigned, unsigned>{{0, 2U << 28 | 8}, {16, 1U << 28 | 48}}));
    EXPECT_EQ(info.uniformExtents, (std::map<unsigned, unsigned>{{0, 12}, {16, 4}}));
    EXPECT_EQ(info.locationMaps.Find(Core::DESCRIPTOR_TYPE_SAMPLER), info.locationMaps.End());
    ASSERT_EQ(info.bufferSizes.Size(), 2u);
    EXPECT_EQ(info.bufferSizes[0], 64u);
    EXPECT_EQ(info.bufferSizes[1], 32u);
}

// GLES: a binding descriptor names each table by a count field of 1 to 16
// entries.  CS2's constant buffers and sampler map, and the geometry
// program's own tables that CS4 binds, beyond 16 fail creation with 3
// instead of wrapping; none is no table at all and is fine.
TEST(GeometryShader, GlesPassTablesBeyondSixteenEntriesFailCreation)
{
    enum class Table { CS2_BUFFERS, CS2_SAMPLERS, PROGRAM_BUFFERS, PROGRAM_SAMPLERS };
    const std::vector<uint64_t> sizes(17, 16);
    for (const Table table : {Table::CS2_BUFFERS, Table::CS2_SAMPLERS, Table::PROGRAM_BUFFERS,
                              Table::PROGRAM_SAMPLERS}) {
        for (const uint32_t count : {0U, 1U, 16U, 17U}) {
            SCOPED_TRACE(testing::Message() << "table " << static_cast<int>(table) << ", count " << count);
            GsTree tree;
            tree.Out(64, 4, 0);
            if (table == Table::CS2_SAMPLERS) {
                // Each CS2 sampler has its same-named geometry sampler.
                tree.Samplers(false, count).Samplers(true, count);
            } else if (table == Table::PROGRAM_SAMPLERS) {
                tree.Samplers(false, count);
            }
            const cmpbe_chunk_DBS2& root = tree.Root();
            if (table == Table::CS2_BUFFERS || table == Table::PROGRAM_BUFFERS) {
                cmpbe_chunk_CMMN& common = tree.Common(table == Table::CS2_BUFFERS ? CMPBE_GEOMETRY_PART_CSPC
                                                                                   : CMPBE_GEOMETRY_PART_PROGRAM);
                common.buffer_size_count = count;
                common.buffer_sizes = count == 0 ? nullptr : sizes.data();
            }
            Build b(Core::ApiMode::GLES);
            Core::CspcSbdInfo cspc(b.host);
            TestSupport::LogLines log;
            // CS2 can name no more samplers than the geometry program has,
            // which creation refuses first: its own map is checked alone.
            const ErrorCode result = table == Table::CS2_SAMPLERS
                                         ? Core::InitCspcSbdInfo(cspc, tree.Common(CMPBE_GEOMETRY_PART_CSPC),
                                                                 tree.Common(CMPBE_GEOMETRY_PART_PROGRAM))
                                         : b.Init(root);
            if (count <= 16) {
                EXPECT_EQ(result, EC_SUCCESS);
                continue;
            }
            EXPECT_EQ(result, EC_FAILURE);
            const bool cs2 = table == Table::CS2_BUFFERS || table == Table::CS2_SAMPLERS;
            const bool buffers = table == Table::CS2_BUFFERS || table == Table::PROGRAM_BUFFERS;
            const std::string line = std::string(cs2 ? "Geometry CS2 program has " : "Geometry program has ") +
                                     (buffers ? "17 constant buffers and 0" : "0 constant buffers and 17") +
                                     " samplers; 16 of each fit.";
            EXPECT_EQ(log.Count("CORE", "ERROR", line), 1) << log.Text();
        }
    }
}

}  // namespace StageTests::GeometryShaderTests
