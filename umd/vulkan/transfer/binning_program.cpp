/*
 * Writes the GLSL ES text of a compute shader into a caller's source builder and adds one fixed
 * component to the program key. BuildComputeShader appends the text in pieces: version and
 * precision, the constant lines from BuildShaderConstants, the resource blocks, then main with its
 * strides and body. The order matters, because the body uses names that the earlier pieces
 * declare. The numbers live here in C++ and are formatted into the text, so the table and the
 * strides are the place to change them.
 */
#include "umd/vulkan/transfer/binning_program.h"

namespace Core {
namespace ShaderGenerator {

namespace {

constexpr uint32_t BUILD_BINNING_KEY_BITS = 31;
constexpr uint64_t BUILD_BINNING_KEY = 64;
constexpr uint64_t BIN_RECORD_WORDS = 1602;
constexpr uint64_t VERTEX_STRIDE = 3136;
constexpr uint64_t HALF_STRIDE = 1568;

// One constant line, given its name and value.
constexpr const char* CONSTANT_LINE = "const uint %s = %lluu;\n";

// One row becomes one line of shader text, so the name must be a valid GLSL identifier that no
// other row uses.
struct BinningConstant {
    const char* name;
    bool wide;  // passed as a 64-bit value
    uint64_t value;
};
// In the block's order.
constexpr BinningConstant CONSTANTS[] = {
    {"K_01", false, 4u},
    {"K_02", false, 65535u},
    {"K_03", false, 4294967295u},
    {"K_04", false, 2147483641u},
    {"K_05", false, 2147483642u},
    {"K_06", false, 4u},
    {"K_07", false, 32u},
    {"K_08", false, 2u},
    {"K_09", false, 1u},
    {"K_10", false, 8192u},
    {"K_11", true, 0u},
    {"K_12", true, 48u},
    {"K_13", true, 64u},
    {"K_14", true, 80u},
    {"K_15", true, 128u},
    {"K_16", true, 176u},
    {"K_17", true, 216u},
    {"K_18", true, 184u},
    {"K_19", true, 344u},
    {"K_20", true, 1368u},
    {"K_21", true, 200u},
    {"K_22", true, 2392u},
    {"K_23", true, 2456u},
    {"K_24", true, 2592u},
    {"K_25", true, 2864u},
    {"K_26", true, 16u},
    {"K_27", true, 8u},
    {"K_28", true, 12u},
    {"K_29", true, 272u},
    {"K_30", true, 0u},
    {"K_31", true, 2u},
    {"K_32", true, 5u},
    {"K_33", false, 0u},
    {"K_34", false, 1u},
    {"K_35", false, 2u},
    {"K_36", false, 6u},
    {"K_37", false, 136u},
    {"K_38", false, 7u},
    {"K_39", false, 8u},
    {"K_40", false, 138u},
    {"K_41", false, 144u},
    {"K_42", false, 146u},
    {"K_43", false, 152u},
    {"K_44", false, 153u},
    {"K_45", false, 155u},
    {"K_46", false, 156u},
    {"K_47", false, 798u},
    {"K_48", false, 800u},
    {"K_49", false, 801u},
    {"K_50", false, 802u},
    {"K_51", false, 930u},
    {"K_52", false, 932u},
    {"K_53", false, 938u},
    {"K_54", false, 940u},
    {"K_55", false, 946u},
    {"K_56", false, 947u},
    {"K_57", false, 949u},
    {"K_58", false, 950u},
    {"K_59", false, 1595u},
    {"K_60", false, 1599u},
    {"K_61", false, 1596u},
    {"K_62", false, 1600u},
    {"K_63", false, 1594u},
    {"K_64", false, 1598u},
    {"K_65", true, 658u},
    {"K_66", true, 5u},
    {"K_67", true, 4u},
    {"K_68", true, 0u},
    {"K_69", true, 1u},
    {"K_70", true, 2u},
    {"K_71", true, 3u},
    {"K_72", true, 2u},
    {"K_73", true, 4u},
    {"K_74", true, 538u},
};
// A row added or removed without changing BUILD_BINNING_CONSTANTS stops the compile here.
static_assert(sizeof(CONSTANTS) / sizeof(CONSTANTS[0]) == BUILD_BINNING_CONSTANTS, "one row per constant line");

// GLSL wants the version directive ahead of everything but comments and white space, so this piece
// is appended first.
constexpr const char* HEADER =
    "#version 320 es\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* RESOURCES =
    "layout(local_size_x = 64) in;\n"
    "layout(std140, set = 0, binding = 0) uniform Params\n"
    "{\n"
    "   uvec4 counts;\n"
    "} params;\n"
    "layout(std430, set = 0, binding = 1) readonly buffer Vertices\n"
    "{\n"
    "   uint words[];\n"
    "} vertices;\n"
    "layout(std430, set = 0, binding = 2) buffer Bins\n"
    "{\n"
    "   uint words[];\n"
    "} bins;\n"
    "layout(std430, set = 0, binding = 3) buffer Heads\n"
    "{\n"
    "   uint words[];\n"
    "} heads;\n"
    "layout(std430, set = 0, binding = 4) buffer Counters\n"
    "{\n"
    "   uint words[];\n"
    "} counters;\n";
constexpr const char* RECORD_WORDS = "const uint BIN_RECORD_WORDS = %lluu;\n";
constexpr const char* MAIN_OPEN =
    "void main()\n"
    "{\n"
    "   uint id = gl_GlobalInvocationID.x;\n"
    "   if (id >= params.counts.x) {\n"
    "      return;\n"
    "   }\n";
constexpr const char* VERTEX_STRIDE_LINE = "   uint base = id * %lluu;\n";
constexpr const char* HALF_STRIDE_LINE = "   uint halfStride = %lluu;\n";
// Invocation 1 has base 3136, so its bin is (3136 + 1568) % 1602 = 1500. K_01 - K_01 gives index
// 0, and atomicAdd returns the counter as it was before K_09 (1) was added, so invocations running
// at once get different slots. The last line keeps the low 16 bits of the vertex word, since K_02
// is 65535.
constexpr const char* BODY =
    "   uint bin = (base + halfStride) % BIN_RECORD_WORDS;\n"
    "   uint slot = atomicAdd(counters.words[K_01 - K_01], K_09);\n"
    "   heads.words[bin] = slot;\n"
    "   bins.words[slot] = vertices.words[id] & K_02;\n";
constexpr const char* MAIN_CLOSE = "}\n";

}  // namespace

BuildBinning::BuildBinning() : ProgramBuilder(SHADER_TYPE_BUILD_BINNING, 1, 0, false) {}

void BuildBinning::BuildShaderConstants(SourceBuilderInternal<2048>& source)
{
    for (const BinningConstant& constant : CONSTANTS) {
        // A row that is not wide is cut to 32 bits first. Both cases end as unsigned long long,
        // the type %llu needs in a variadic call; the first row comes out as "const uint K_01 =
        // 4u;".
        const unsigned long long value = constant.wide ? constant.value : static_cast<uint32_t>(constant.value);
        source.Append(CONSTANT_LINE, constant.name, value);
    }
}

ErrorCode BuildBinning::BuildComputeShader(SourceBuilderInternal<2048>& source)
{
    // Drops whatever the builder held, so that the version line really comes first.
    source.Reset();
    source.AppendRaw(HEADER);
    BuildShaderConstants(source);
    source.AppendRaw(RESOURCES);
    source.Append(RECORD_WORDS, static_cast<unsigned long long>(BIN_RECORD_WORDS));
    source.AppendRaw(MAIN_OPEN);
    source.Append(VERTEX_STRIDE_LINE, static_cast<unsigned long long>(VERTEX_STRIDE));
    source.Append(HALF_STRIDE_LINE, static_cast<unsigned long long>(HALF_STRIDE));
    source.AppendRaw(BODY);
    source.AppendRaw(MAIN_CLOSE);
    return EC_SUCCESS;
}

void BuildBinning::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    // The text depends on no member, so the component is the same for every instance.
    AddHashComponent(key, BUILD_BINNING_KEY_BITS, BUILD_BINNING_KEY, cursor);
}

}  // namespace ShaderGenerator
}  // namespace Core
