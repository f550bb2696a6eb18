// Pipelines whose tessellation or geometry stages take several per-vertex
// inputs, through the system loader with the validation layer watching, on
// the emulated device: the outer per-vertex array of a control stage's
// inputs and outputs, an evaluation stage's inputs and a geometry stage's
// inputs consumes no locations, so position, normal and texture coordinate
// at consecutive locations, structures and matrices among them, make a
// pipeline that is created, bound and drawn without a fault.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/empty_pass.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/vertex_shader.h"

namespace {

// One user varying handed from the vertex stage to the fragment stage.
struct Varying {
    // The GLSL type, written before the name, so an array type works too: "float[2]" with a
    // per-vertex "[]" gives "float[2] distances[]", an outer array over vertices of inner pairs.
    // The fragment inputs carry no interpolation qualifier, so an integer type here would also
    // need "flat" there.
    const char* type;
    // The output name in the vertex stage and the input name in the stage after it. Later stages
    // append "Out" to it for their outputs, so no name may equal another one plus "Out", and
    // "position" is taken by the vertex input.
    const char* name;
    // The first location the varying takes; wider types run on from it. A mat3 at 4 fills 4, 5 and
    // 6, and a Surface at 8 fills 8 and 9, so a new entry must start past the end of the one
    // before.
    uint32_t location;
    // What the vertex stage writes to it, from its vec4 `position`.
    const char* value;
};

// Put into every generated stage, whether or not a varying uses it, so that the structure has the
// same members on both sides of each interface. Its two members take one location each, and the
// constructor in a varying's value must follow their order.
const char* const kStruct = "struct Surface { vec2 uv; float weight; };\n";

// Writes one declaration line for each varying and returns an empty string for an empty list. For
// {"vec3", "normal", 1} with "out", "Out" and "[]" the line is "layout(location = 1) out vec3
// normalOut[];". The suffix goes before the brackets because it belongs to the name.
std::string Declarations(const std::vector<Varying>& varyings, const char* direction, const char* suffix,
                         const char* array)
{
    std::string out;
    for (const Varying& v : varyings) {
        out += "layout(location = " + std::to_string(v.location) + ") " + direction + " " + v.type + " " + v.name +
               suffix + array + ";\n";
    }
    return out;
}

// The vertex input at location 0 does not clash with a varying at location 0, since a stage's
// inputs and outputs are numbered apart. With no varyings the stage writes gl_Position alone.
std::string VertexStage(const std::vector<Varying>& varyings)
{
    std::string body;
    for (const Varying& v : varyings) {
        // The value is assigned whole, so a matrix, structure or array needs a constructor
        // expression, such as "Surface(position.xy, position.w)".
        body += std::string("    ") + v.name + " = " + v.value + ";\n";
    }
    return std::string("#version 450\n") + kStruct + "layout(location = 0) in vec4 position;\n" +
           Declarations(varyings, "out", "", "") + "void main() {\n    gl_Position = position;\n" + body + "}\n";
}

// Copies each varying from input vertex to output vertex of a 3-point patch. Both sides are arrays
// in this stage, so the outputs need the "Out" names to stay apart from the inputs; the stages on
// either side are matched by location, not by name.
std::string ControlStage(const std::vector<Varying>& varyings)
{
    std::string body;
    for (const Varying& v : varyings) {
        // A control invocation may write only its own element of a per-vertex output, hence
        // gl_InvocationID on the left-hand side.
        body += std::string("    ") + v.name + "Out[gl_InvocationID] = " + v.name + "[gl_InvocationID];\n";
    }
    // The "vertices = 3" layout comes ahead of the declarations and gives the unsized output
    // arrays their length. Every invocation writes the same tessellation levels, so it does not
    // matter which of them writes last.
    return std::string("#version 450\n") + kStruct + "layout(vertices = 3) out;\n" +
           Declarations(varyings, "in", "", "[]") + Declarations(varyings, "out", "Out", "[]") +
           "void main() {\n" + body +
           "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
           "    gl_TessLevelOuter[0] = 2.0; gl_TessLevelOuter[1] = 2.0;\n"
           "    gl_TessLevelOuter[2] = 2.0; gl_TessLevelInner[0] = 2.0;\n"
           "}\n";
}

// Runs once per generated vertex, so its inputs are arrays over the patch while its outputs are
// plain. Only the position is interpolated, by the barycentric gl_TessCoord.
std::string EvaluationStage(const std::vector<Varying>& varyings)
{
    std::string body;
    for (const Varying& v : varyings) {
        // Takes the value of patch vertex 1 instead of blending three: a structure or an array
        // cannot be multiplied by a weight, but any type can be copied whole. An index other than
        // 0 also makes the shader step over a whole vertex's element.
        body += std::string("    ") + v.name + "Out = " + v.name + "[1];\n";
    }
    return std::string("#version 450\n") + kStruct + "layout(triangles, equal_spacing, ccw) in;\n" +
           Declarations(varyings, "in", "", "[]") + Declarations(varyings, "out", "Out", "") + "void main() {\n" +
           body +
           "    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position +\n"
           "                  gl_TessCoord.z * gl_in[2].gl_Position;\n"
           "}\n";
}

// Passes a triangle through as a strip of three vertices. The "triangles" input layout fixes the
// length of the unsized input arrays at 3, which is the bound of the loop.
std::string GeometryStage(const std::vector<Varying>& varyings)
{
    std::string body;
    for (const Varying& v : varyings) {
        // These lines land inside the loop, ahead of EmitVertex. They have to run for each vertex,
        // because output values are undefined after an EmitVertex.
        body += std::string("        ") + v.name + "Out = " + v.name + "[i];\n";
    }
    return std::string("#version 450\n") + kStruct + "layout(triangles) in;\n" +
           "layout(triangle_strip, max_vertices = 3) out;\n" + Declarations(varyings, "in", "", "[]") +
           Declarations(varyings, "out", "Out", "") + "void main() {\n    for (int i = 0; i < 3; ++i) {\n" + body +
           "        gl_Position = gl_in[i].gl_Position;\n        EmitVertex();\n    }\n    EndPrimitive();\n}\n";
}

// The last stage before it hands the varyings on under "<name>Out" (or
// under their own names, straight from the vertex stage).
std::string FragmentStage(const std::vector<Varying>& varyings, bool renamed)
{
    // The inputs are declared but never read, and nothing is written, so the stage needs no colour
    // attachment. The declarations are still there to form the interface with the stage before.
    return std::string("#version 450\n") + kStruct + Declarations(varyings, "in", renamed ? "Out" : "", "") +
           "void main() {}\n";
}

// The public tessellation sample's shaders, as it ships them: its vertex
// and fragment stages with the pass-through and the PN-triangles pairs of
// control and evaluation stages (whose control stage places its arrayed
// outputs at locations 0, 3 and 6).
const char* const kSampleVertex = R"(#version 450
layout (location = 0) in vec3 inPos;
layout (location = 1) in vec3 inNormal;
layout (location = 2) in vec2 inUV;
layout (location = 0) out vec3 outNormal;
layout (location = 1) out vec2 outUV;
void main(void)
{
	gl_Position = vec4(inPos.xyz, 1.0);
	outNormal = inNormal;
	outUV = inUV;
})";
// Reads the colour map from set 1, so the pipeline layout needs two sets. Its inputs at locations
// 0 and 1 must match the outputs of both evaluation stages below, which use other names but the
// same locations.
const char* const kSampleFragment = R"(#version 450
layout (set = 1, binding = 0) uniform sampler2D samplerColorMap;
layout (location = 0) in vec3 inNormal;
layout (location = 1) in vec2 inUV;
layout (location = 0) out vec4 outFragColor;
void main()
{
	vec3 N = normalize(inNormal);
	vec3 L = normalize(vec3(-4.0, -4.0, 0.0));
	vec4 color = texture(samplerColorMap, inUV);
	outFragColor.rgb = vec3(clamp(max(dot(N,L), 0.0), 0.2, 1.0)) * color.rgb;
})";
// The tessellation levels belong to the patch and not to a vertex, so one invocation is enough to
// write them; at 1.0 the patch is not subdivided. The outputs lie at locations 0 and 1, so this
// stage pairs only with the pass-through evaluation stage.
const char* const kPassThroughControl = R"(#version 450
layout (vertices = 3) out;
layout (location = 0) in vec3 inNormal[];
layout (location = 1) in vec2 inUV[];
layout (location = 0) out vec3 outNormal[3];
layout (location = 1) out vec2 outUV[3];
void main(void)
{
    if (gl_InvocationID == 0)
    {
        gl_TessLevelInner[0] = 1.0;
        gl_TessLevelOuter[0] = 1.0;
        gl_TessLevelOuter[1] = 1.0;
        gl_TessLevelOuter[2] = 1.0;
    }
    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
	outNormal[gl_InvocationID] = inNormal[gl_InvocationID];
	outUV[gl_InvocationID] = inUV[gl_InvocationID];
})";
// The uniform block names no set and so lies in set 0. Here gl_TessCoord.x weighs patch vertex 0,
// y vertex 1 and z vertex 2, for position, normal and texture coordinate alike.
const char* const kPassThroughEvaluation = R"(#version 450
layout (triangles, fractional_odd_spacing, cw) in;
layout (binding = 0) uniform UBO
{
	mat4 projection;
	mat4 model;
	float tessAlpha;
	float tessLevel;
} ubo;
layout (location = 0) in vec3 inNormal[];
layout (location = 1) in vec2 inUV[];
layout (location = 0) out vec3 outNormal;
layout (location = 1) out vec2 outUV;
void main(void)
{
    gl_Position = (gl_TessCoord.x * gl_in[0].gl_Position) +
                  (gl_TessCoord.y * gl_in[1].gl_Position) +
                  (gl_TessCoord.z * gl_in[2].gl_Position);
	gl_Position = ubo.projection * ubo.model * gl_Position;
	outNormal = gl_TessCoord.x*inNormal[0] + gl_TessCoord.y*inNormal[1] + gl_TessCoord.z*inNormal[2];
	outUV = gl_TessCoord.x*inUV[0] + gl_TessCoord.y*inUV[1] + gl_TessCoord.z*inUV[2];
})";
// Shared text for both PN stages, so the structure and the uniform block cannot drift apart
// between them. It has no #version line, since that is put in front when the source is joined. The
// structure holds ten floats and takes ten locations, 6 to 15 when placed at 6.
const char* const kPnPatch = R"(
struct PnPatch
{
 float b210;
 float b120;
 float b021;
 float b012;
 float b102;
 float b201;
 float b111;
 float n110;
 float n011;
 float n101;
};
layout (binding = 0) uniform UBO
{
    mat4 projection;
    mat4 model;
    float tessAlpha;
    float tessLevel;
} ubo;
)";
// Each invocation computes one component, x, y or z by gl_InvocationID, of every control point,
// which is why the patch fields are scalars and the patch must have three vertices. On a flat
// triangle whose normals stand upright wij is 0, so b210 is (2*P0 + P1)/3, a third of the way
// along the edge, and E equals V, so b111 is the centre. Outputs at 0, 3 and 6 leave unused
// locations between them, because the outer array of three consumes none.
const char* const kPnControlBody = R"(
layout(vertices=3) out;
layout(location = 0) in vec3 inNormal[];
layout(location = 1) in vec2 inUV[];
layout(location = 0) out vec3 outNormal[3];
layout(location = 3) out vec2 outUV[3];
layout(location = 6) out PnPatch outPatch[3];
float wij(int i, int j)
{
	return dot(gl_in[j].gl_Position.xyz - gl_in[i].gl_Position.xyz, inNormal[i]);
}
float vij(int i, int j)
{
	vec3 Pj_minus_Pi = gl_in[j].gl_Position.xyz - gl_in[i].gl_Position.xyz;
	vec3 Ni_plus_Nj  = inNormal[i]+inNormal[j];
	return 2.0*dot(Pj_minus_Pi, Ni_plus_Nj)/dot(Pj_minus_Pi, Pj_minus_Pi);
}
void main()
{
	gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
	outNormal[gl_InvocationID] = inNormal[gl_InvocationID];
	outUV[gl_InvocationID] = inUV[gl_InvocationID];
	float P0 = gl_in[0].gl_Position[gl_InvocationID];
	float P1 = gl_in[1].gl_Position[gl_InvocationID];
	float P2 = gl_in[2].gl_Position[gl_InvocationID];
	float N0 = inNormal[0][gl_InvocationID];
	float N1 = inNormal[1][gl_InvocationID];
	float N2 = inNormal[2][gl_InvocationID];
	outPatch[gl_InvocationID].b210 = (2.0*P0 + P1 - wij(0,1)*N0)/3.0;
	outPatch[gl_InvocationID].b120 = (2.0*P1 + P0 - wij(1,0)*N1)/3.0;
	outPatch[gl_InvocationID].b021 = (2.0*P1 + P2 - wij(1,2)*N1)/3.0;
	outPatch[gl_InvocationID].b012 = (2.0*P2 + P1 - wij(2,1)*N2)/3.0;
	outPatch[gl_InvocationID].b102 = (2.0*P2 + P0 - wij(2,0)*N2)/3.0;
	outPatch[gl_InvocationID].b201 = (2.0*P0 + P2 - wij(0,2)*N0)/3.0;
	float E = ( outPatch[gl_InvocationID].b210 + outPatch[gl_InvocationID].b120
			+ outPatch[gl_InvocationID].b021 + outPatch[gl_InvocationID].b012
			+ outPatch[gl_InvocationID].b102 + outPatch[gl_InvocationID].b201 ) / 6.0;
	float V = (P0 + P1 + P2)/3.0;
	outPatch[gl_InvocationID].b111 = E + (E - V)*0.5;
	outPatch[gl_InvocationID].n110 = N0+N1-vij(0,1)*(P1-P0);
	outPatch[gl_InvocationID].n011 = N1+N2-vij(1,2)*(P2-P1);
	outPatch[gl_InvocationID].n101 = N2+N0-vij(2,0)*(P0-P2);
	gl_TessLevelOuter[gl_InvocationID] = ubo.tessLevel;
	gl_TessLevelInner[0] = ubo.tessLevel;
})";
// Gathers each control point back into a vec3 by taking its x, y and z from patch vertices 0, 1
// and 2. The weights are turned against the pass-through stage: uvw[2] belongs to vertex 0, uvw[0]
// to vertex 1 and uvw[1] to vertex 2, so at uvw = (0, 0, 1) the position is exactly vertex 0. The
// normal uses the plain squares, so it must come before uvwSquared is tripled for the position.
// tessAlpha blends from the flat triangle at 0 to the curved patch at 1.
const char* const kPnEvaluationBody = R"(
layout(triangles, fractional_odd_spacing, cw) in;
layout(location = 0) in vec3 iNormal[];
layout(location = 3) in vec2 iTexCoord[];
layout(location = 6) in PnPatch iPnPatch[];
layout(location = 0) out vec3 oNormal;
layout(location = 1) out vec2 oTexCoord;
#define uvw gl_TessCoord
void main()
{
    vec3 uvwSquared = uvw * uvw;
    vec3 uvwCubed   = uvwSquared * uvw;
    vec3 b210 = vec3(iPnPatch[0].b210, iPnPatch[1].b210, iPnPatch[2].b210);
    vec3 b120 = vec3(iPnPatch[0].b120, iPnPatch[1].b120, iPnPatch[2].b120);
    vec3 b021 = vec3(iPnPatch[0].b021, iPnPatch[1].b021, iPnPatch[2].b021);
    vec3 b012 = vec3(iPnPatch[0].b012, iPnPatch[1].b012, iPnPatch[2].b012);
    vec3 b102 = vec3(iPnPatch[0].b102, iPnPatch[1].b102, iPnPatch[2].b102);
    vec3 b201 = vec3(iPnPatch[0].b201, iPnPatch[1].b201, iPnPatch[2].b201);
    vec3 b111 = vec3(iPnPatch[0].b111, iPnPatch[1].b111, iPnPatch[2].b111);
    vec3 n110 = normalize(vec3(iPnPatch[0].n110, iPnPatch[1].n110, iPnPatch[2].n110));
    vec3 n011 = normalize(vec3(iPnPatch[0].n011, iPnPatch[1].n011, iPnPatch[2].n011));
    vec3 n101 = normalize(vec3(iPnPatch[0].n101, iPnPatch[1].n101, iPnPatch[2].n101));
    oTexCoord  = gl_TessCoord[2]*iTexCoord[0] + gl_TessCoord[0]*iTexCoord[1] + gl_TessCoord[1]*iTexCoord[2];
    vec3 barNormal = gl_TessCoord[2]*iNormal[0] + gl_TessCoord[0]*iNormal[1] + gl_TessCoord[1]*iNormal[2];
    vec3 pnNormal  = iNormal[0]*uvwSquared[2] + iNormal[1]*uvwSquared[0] + iNormal[2]*uvwSquared[1]
                   + n110*uvw[2]*uvw[0] + n011*uvw[0]*uvw[1]+ n101*uvw[2]*uvw[1];
    oNormal = ubo.tessAlpha*pnNormal + (1.0-ubo.tessAlpha) * barNormal;
    vec3 barPos = gl_TessCoord[2]*gl_in[0].gl_Position.xyz
                + gl_TessCoord[0]*gl_in[1].gl_Position.xyz
                + gl_TessCoord[1]*gl_in[2].gl_Position.xyz;
    uvwSquared *= 3.0;
    vec3 pnPos  = gl_in[0].gl_Position.xyz*uvwCubed[2]
                + gl_in[1].gl_Position.xyz*uvwCubed[0]
                + gl_in[2].gl_Position.xyz*uvwCubed[1]
                + b210*uvwSquared[2]*uvw[0] + b120*uvwSquared[0]*uvw[2]
                + b201*uvwSquared[2]*uvw[1] + b021*uvwSquared[0]*uvw[1]
                + b102*uvwSquared[1]*uvw[2] + b012*uvwSquared[1]*uvw[0]
                + b111*6.0*uvw[0]*uvw[1]*uvw[2];
    vec3 finalPos = (1.0-ubo.tessAlpha)*barPos + ubo.tessAlpha*pnPos;
    gl_Position   = ubo.projection * ubo.model * vec4(finalPos,1.0);
})";

// Fixture for pipelines built from generated or sample GLSL. A test calls Prepare first, then
// Create and Draw; Module and Create record their handles, so that TearDown can destroy them after
// the test, whether it passed or stopped at an assertion. Messages gathered from the validation
// layer turn into test failures at the end.
class PerVertexInterfaceLoaderTest : public LoaderDevice {
protected:
    PerVertexInterfaceLoaderTest()
    {
        // Set in the constructor because GoogleTest runs it before SetUp. Both features are
        // needed: without them enabled, a pipeline with tessellation or geometry stages is not
        // valid usage.
        m_validation = true;
        m_features.tessellationShader = VK_TRUE;
        m_features.geometryShader = VK_TRUE;
        // Points at a member of this fixture, so the features stay readable for as long as the
        // fixture lives.
        m_enabledFeatures = &m_features;
    }

    void TearDown() override
    {
        // Without a device there is nothing to destroy. With one, Prepare may still have stopped
        // half-way; the handles then remain VK_NULL_HANDLE, which the Vulkan destroy and free
        // functions accept and ignore.
        if (m_device != VK_NULL_HANDLE) {
            // Objects may not be destroyed while submitted work uses them, so this wait comes
            // before all the destruction below. Destroying the pool then frees the command buffers
            // recorded from it.
            KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            if (m_pool != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
            }
            for (VkPipeline p : m_pipelines) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, p, nullptr);
            }
            for (VkShaderModule m : m_modules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m, nullptr);
            }
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_pass.framebuffer, nullptr);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_pass.pass, nullptr);
            KREL_LOADER_FN(vkDestroyBuffer)(m_device, m_vertices, nullptr);
            KREL_LOADER_FN(vkFreeMemory)(m_device, m_memory, nullptr);
        }
        LoaderDevice::TearDown();
        // Read after the base teardown, so that messages raised by the destruction above or by the
        // base class are counted too. ADD_FAILURE does not return, so each message is reported.
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << "validation: " << message;
        }
    }

    // Makes what the tests share. An ASSERT in here returns from this function only, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void Prepare()
    {
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, m_pass));
        // No descriptor sets and no push constants: the generated stages read nothing but their
        // interface variables.
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &m_layout), VK_SUCCESS);
        // Room for six vec4 positions of 16 bytes, 96 in all, which is what the six-vertex draw
        // fetches. The positions are not filled in here; the tests look at results, faults and
        // logs, not at pixels.
        ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(6 * 16, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, m_vertices, m_memory));
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &m_pool), VK_SUCCESS);
    }

    // Compiles the source and makes a module that TearDown destroys. The function returns a value,
    // so it cannot use ASSERT: source that does not compile is recorded as a failure with its
    // text, and the caller goes on with VK_NULL_HANDLE.
    VkShaderModule Module(const std::string& glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl.c_str(), stage);
        EXPECT_FALSE(words.empty()) << glsl;
        if (words.empty()) {
            return VK_NULL_HANDLE;
        }
        // The module size is counted in bytes, four for each SPIR-V word.
        const VkShaderModule module = ShaderModule(words.data(), words.size() * 4, nullptr);
        m_modules.push_back(module);
        return module;
    }

    // The pipeline of the vertex stage, the tessellation stages (3-point
    // patches) or the geometry stage or both, and the fragment stage.
    VkResult Create(const std::vector<Varying>& varyings, bool tessellation, VkPipeline& pipeline,
                    bool geometryToo = false)
    {
        // A tessellation or a geometry stage is present on every path below, so the fragment stage
        // takes the "Out" names. The single vec4 input matches "position" at location 0 in the
        // vertex stage.
        PassPipelineInfo create({64, 32});
        create.OneVec4Input();
        create.Stages(Module(VertexStage(varyings), GLSLANG_STAGE_VERTEX),
                      Module(FragmentStage(varyings, true), GLSLANG_STAGE_FRAGMENT));
        if (tessellation) {
            create.AddStage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                            Module(ControlStage(varyings), GLSLANG_STAGE_TESSCONTROL));
            create.AddStage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                            Module(EvaluationStage(varyings), GLSLANG_STAGE_TESSEVALUATION));
            // The input patch size, equal to the three vertices that the control stage puts out
            // and indexes by gl_InvocationID.
            create.Patches(3);
        }
        // geometryToo matters only together with tessellation. Tessellation alone gives no
        // geometry stage, tessellation with geometryToo gives both, and without tessellation the
        // geometry stage is added in any case, so that some stage always takes per-vertex inputs.
        if (!tessellation || geometryToo) {
            // After tessellation the geometry stage reads the evaluation
            // stage's outputs by location and hands them on under
            // "<name>Out".
            create.AddStage(VK_SHADER_STAGE_GEOMETRY_BIT, Module(GeometryStage(varyings), GLSLANG_STAGE_GEOMETRY));
        }
        create.info.layout = m_layout;
        create.info.renderPass = m_pass.pass;
        pipeline = VK_NULL_HANDLE;
        const VkResult result =
            KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, nullptr, &pipeline);
        // The handle is recorded apart from the result, so the caller can check the result code
        // while a pipeline that was made is still destroyed in TearDown.
        if (pipeline != VK_NULL_HANDLE) {
            m_pipelines.push_back(pipeline);
        }
        return result;
    }

    // Binds the pipeline, draws two primitives in the pass and runs it.
    void Draw(VkPipeline pipeline)
    {
        // The assertions return from Draw alone, so callers need ASSERT_NO_FATAL_FAILURE here as
        // well.
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        const VkRenderPassBeginInfo begin = m_pass.Begin();
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const VkDeviceSize offset = 0;
        KREL_LOADER_FN(vkCmdBindVertexBuffers)(cb, 0, 1, &m_vertices, &offset);
        // Six vertices make two triangles for the geometry stage or two 3-point patches for the
        // tessellation stages.
        KREL_LOADER_FN(vkCmdDraw)(cb, 6, 1, 0, 0);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);
        // Read after the wait, when the submitted work has finished, so that a fault raised by
        // this draw is already recorded.
        EXPECT_EQ(KmdModelQueueCpFault(KernelQueueId(m_queues[0])), 0u);
    }

    VkPhysicalDeviceFeatures m_features{};
    // Filled by Prepare; supplies the render pass for creating pipelines and the begin info for
    // drawing.
    EmptyPass m_pass;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkBuffer m_vertices = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    // Every module made during a test, kept until TearDown although Vulkan needs a module only
    // while a pipeline is being created.
    std::vector<VkShaderModule> m_modules;
    std::vector<VkPipeline> m_pipelines;
};

// Runs each set of varyings through two pipelines, one with the tessellation stages and one with
// the geometry stage, and draws with both.
TEST_F(PerVertexInterfaceLoaderTest, SeveralPerVertexInputsMakePipelinesThatDraw)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    // The consecutive cases depend on the outer array taking no locations: if its three elements
    // counted, a vec3 at 0 would reach to 2 and overlap the normal at 1. An inner array does
    // count, so the float[2] at 1 fills 1 and 2. In the sparse case the mat3 fills 4 to 6 and the
    // structure 8 and 9, with 1, 3 and 7 left free.
    const struct {
        const char* name;
        std::vector<Varying> varyings;
    } cases[] = {
        {"one input", {{"vec4", "color", 0, "position"}}},
        {"position and normal, consecutive",
         {{"vec3", "worldPos", 0, "position.xyz"}, {"vec3", "normal", 1, "position.zyx"}}},
        {"position, normal and texture coordinate, consecutive",
         {{"vec3", "worldPos", 0, "position.xyz"},
          {"vec3", "normal", 1, "position.zyx"},
          {"vec2", "uv", 2, "position.xy"}}},
        {"four sparse, a matrix and a structure among them",
         {{"vec3", "worldPos", 0, "position.xyz"},
          {"vec2", "uv", 2, "position.xy"},
          {"mat3", "tbn", 4, "mat3(position.x)"},
          {"Surface", "surface", 8, "Surface(position.xy, position.w)"}}},
        {"an array per vertex next to a vector",
         {{"vec4", "weights", 0, "position"}, {"float[2]", "distances", 1, "float[2](position.x, position.y)"}}},
    };
    for (const auto& c : cases) {
        for (const bool tessellation : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (tessellation ? ", tessellation" : ", geometry"));
            VkPipeline pipeline = VK_NULL_HANDLE;
            ASSERT_EQ(Create(c.varyings, tessellation, pipeline), VK_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(Draw(pipeline));
        }
    }
}

// A vertex stage that feeds a geometry stage writes its outputs to memory:
// it has an interface image whose output tables give each output location
// its place (ascending with the location, the first at 0, all in one
// buffer) and whose vertex word counts the bytes of one vertex, so that the
// geometry stage finds its inputs and nothing warns that the previous
// stage's output is empty.  A vertex stage that feeds the rasteriser keeps
// no image.  The pipelines are looked into, so no layer wraps their
// handles.
class VertexMemoryOutputsLoaderTest : public PerVertexInterfaceLoaderTest {
protected:
    // The base constructor has already run and switched validation on, so this assignment is the
    // one that holds when SetUp begins.
    VertexMemoryOutputsLoaderTest() { m_validation = false; }
};

// Looks at the driver's own objects behind the pipeline handles. The first part expects an
// interface image for each pipeline with a geometry stage, also when no varying is handed on; the
// second expects none once the vertex stage feeds the fragment stage directly.
TEST_F(VertexMemoryOutputsLoaderTest, AVertexStageBeforeAGeometryStageWritesItsOutputsToMemory)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string empty = "Empty output from previous shader stage for interface uniform";
    // The locations in each case must be listed in ascending order, because the loop below expects
    // the offsets to grow from one entry to the next, starting at 0.
    const struct {
        const char* name;
        std::vector<Varying> varyings;
    } cases[] = {
        {"only the position", {}},
        {"one output", {{"vec4", "color", 0, "position"}}},
        {"the geometry sample's normal and colour",
         {{"vec3", "outNormal", 0, "position.xyz"}, {"vec3", "outColor", 1, "position.zyx"}}},
        {"sparse, with a matrix",
         {{"vec3", "worldPos", 0, "position.xyz"}, {"vec2", "uv", 2, "position.xy"},
          {"mat3", "tbn", 4, "mat3(position.x)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the pipeline, so that it covers both creation and draw, and anew for each
        // case, so that lines of an earlier case are not counted again.
        TestSupport::LogLines log;
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(Create(c.varyings, false, pipeline), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Draw(pipeline));
        EXPECT_EQ(log.Count("CORE", "WARNING", empty), 0) << log.Text();
        const Core::Program* program = Core::ApiObjectCast<Core::Pipeline*>(pipeline)->GetProgram();
        ASSERT_NE(program, nullptr);
        const Core::VertexShader* vertex = program->GetImpl()->GetGraphicShader<Core::VertexShader>();
        ASSERT_NE(vertex, nullptr);
        const Core::InterfaceUbo& image = vertex->GetInterfaceUbo();
        // Fatal, because the lookups below read from this image.
        ASSERT_NE(image.data, nullptr);
        std::vector<uint32_t> locations;
        for (const Varying& v : c.varyings) {
            locations.push_back(v.location);
        }
        uint32_t previous = 0;
        for (size_t i = 0; i < locations.size(); ++i) {
            SCOPED_TRACE(locations[i]);
            // The table holds one 32-bit word per location, so location 4 is found 16 bytes after
            // its start. Only the first location of each varying is looked up; for a mat3 at 4
            // that leaves out 5 and 6.
            const uint32_t offset = image.Get(image.outAttr.outputOffsetTable + 4LL * locations[i]);
            if (i == 0) {
                EXPECT_EQ(offset, 0u);
            } else {
                // For locations 0, 2 and 4 this asks for offset(0) = 0 < offset(2) < offset(4).
                // The exact distances are left open, so the packing between outputs may change
                // without breaking the test.
                EXPECT_GT(offset, previous);
            }
            previous = offset;
            // Compares the buffer entry with that of the first varying, so the outputs must share
            // one buffer, whichever it is.
            EXPECT_EQ(image.Get(image.outAttr.outputBufferTable + 4LL * locations[i]),
                      image.Get(image.outAttr.outputBufferTable + 4LL * locations[0]));
        }
        // The size of a vertex must lie beyond the start of its last output, since that output
        // needs room too. With no varyings there is no offset to compare with.
        if (!locations.empty()) {
            EXPECT_GT(image.Get(image.vertexWord), previous);
        }
    }
    // The same vertex stage with the fragment stage right after it.
    const std::vector<Varying> varyings = {{"vec4", "color", 0, "position"}};
    // Built by hand because Create always puts a tessellation or geometry stage in between. The
    // fragment stage therefore reads the vertex stage's own name, "color", and not "colorOut".
    PassPipelineInfo create({64, 32});
    create.OneVec4Input();
    create.Stages(Module(VertexStage(varyings), GLSLANG_STAGE_VERTEX),
                  Module(FragmentStage(varyings, false), GLSLANG_STAGE_FRAGMENT));
    create.info.layout = m_layout;
    create.info.renderPass = m_pass.pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, nullptr, &pipeline),
              VK_SUCCESS);
    // Handed to TearDown before the checks below, so a failing assertion does not leave the
    // pipeline behind.
    m_pipelines.push_back(pipeline);
    const Core::Program* program = Core::ApiObjectCast<Core::Pipeline*>(pipeline)->GetProgram();
    ASSERT_NE(program, nullptr);
    const Core::VertexShader* vertex = program->GetImpl()->GetGraphicShader<Core::VertexShader>();
    ASSERT_NE(vertex, nullptr);
    EXPECT_EQ(vertex->GetInterfaceUbo().data, nullptr);
}

// A geometry stage after the tessellation stages reads the evaluation
// stage's outputs from memory: with the validation layer on, such a valid
// pipeline is made and draws, and nothing warns that the previous stage's
// output is empty, whether the stages hand on no varying, one, or several
// at sparse locations.
TEST_F(PerVertexInterfaceLoaderTest, AGeometryStageAfterTessellationFindsTheEvaluationStagesOutputs)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string empty = "Empty output from previous shader stage for interface uniform";
    // The sparse case leaves gaps at 1 and 3, so the geometry stage has to find its inputs by
    // location and not by their position in the list.
    const struct {
        const char* name;
        std::vector<Varying> varyings;
    } cases[] = {
        {"only the position", {}},
        {"one output", {{"vec4", "color", 0, "position"}}},
        {"sparse, with a matrix",
         {{"vec3", "worldPos", 0, "position.xyz"}, {"vec2", "uv", 2, "position.xy"},
          {"mat3", "tbn", 4, "mat3(position.x)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogLines log;
        VkPipeline pipeline = VK_NULL_HANDLE;
        // The last argument adds the geometry stage behind the tessellation stages, giving a
        // pipeline of all five graphics stages.
        ASSERT_EQ(Create(c.varyings, true, pipeline, true), VK_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Draw(pipeline));
        EXPECT_EQ(log.Count("CORE", "WARNING", empty), 0) << log.Text();
        EXPECT_EQ(log.Count("", "WARNING", ""), 0) << log.Text();
    }
}

// The sample's pipelines, with its layout (a uniform buffer for the
// tessellation stages in set 0, the colour map in set 1) and its vertex
// layout (position, normal, texture coordinate): created and bound.
TEST_F(PerVertexInterfaceLoaderTest, TheTessellationSamplesPipelinesAreMadeAndBound)
{
    // Of the objects made here this test uses the command pool. The sample's shaders need
    // descriptors and a colour output, so it makes its own layout and render pass below.
    ASSERT_NO_FATAL_FAILURE(Prepare());
    // One layout serves both pairs, so it names both tessellation stages: the pass-through pair
    // reads the block only in its evaluation stage, the PN pair in both.
    const VkDescriptorSetLayoutBinding uniform{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                               VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT |
                                                   VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                                               nullptr};
    // Binding 0 again, but in the other set, as the fragment shader declares it.
    const VkDescriptorSetLayoutBinding colourMap{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                 VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayout sets[2] = {};
    const VkDescriptorSetLayoutBinding* bindings[2] = {&uniform, &colourMap};
    // The index is the set number in the pipeline layout: sets[0] holds the uniform buffer and
    // sets[1] the colour map, so the order of the bindings array must not change.
    for (uint32_t i = 0; i < 2; ++i) {
        const VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                   bindings[i]};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &info, nullptr, &sets[i]), VK_SUCCESS);
    }
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 2;
    layoutInfo.pSetLayouts = sets;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    // The colour target the fragment stage writes.
    const VkAttachmentDescription target{0,
                                         VK_FORMAT_R8G8B8A8_UNORM,
                                         VK_SAMPLE_COUNT_1_BIT,
                                         VK_ATTACHMENT_LOAD_OP_CLEAR,
                                         VK_ATTACHMENT_STORE_OP_STORE,
                                         VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                         VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                         VK_IMAGE_LAYOUT_UNDEFINED,
                                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    // The first attachment of the subpass, which receives the fragment output at location 0.
    const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    const VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &target, 1,
                                          &subpass, 0, nullptr};
    VkRenderPass pass = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &passInfo, nullptr, &pass), VK_SUCCESS);
    VkPipelineColorBlendAttachmentState blendTarget{};
    // The structure starts zeroed, which leaves blending off but also masks out every channel, so
    // the write mask has to be set for the colour to reach the target.
    blendTarget.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                 VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    // Must equal the number of colour attachments in the subpass, which is one.
    blend.attachmentCount = 1;
    blend.pAttachments = &blendTarget;

    // The #version line has to come first in a GLSL source, ahead of the shared structure and
    // uniform block, and the body has to follow them because it uses both.
    const std::string pnControl = std::string("#version 450\n") + kPnPatch + kPnControlBody;
    const std::string pnEvaluation = std::string("#version 450\n") + kPnPatch + kPnEvaluationBody;
    // The stages of a pair belong together: the pass-through stages meet at locations 0 and 1, the
    // PN stages at 0, 3 and 6. Mixing them would leave inputs without a matching output.
    const struct {
        const char* name;
        std::string control;
        std::string evaluation;
    } pairs[] = {
        {"pass-through", kPassThroughControl, kPassThroughEvaluation},
        {"PN triangles", pnControl, pnEvaluation},
    };
    // The stride is the packed size of one vertex: 12 bytes of position, 12 of normal and 8 of
    // texture coordinate make 32, which gives the attribute offsets 0, 12 and 24.
    const VkVertexInputBindingDescription binding{0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[3] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                             {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
                                                             {2, 0, VK_FORMAT_R32G32_SFLOAT, 24}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        // Takes pointers to the binding, the attributes and the blend state, which are declared
        // outside the loop and so outlive the creation call.
        PassPipelineInfo create({64, 32});
        create.vertexInput.vertexBindingDescriptionCount = 1;
        create.vertexInput.pVertexBindingDescriptions = &binding;
        create.vertexInput.vertexAttributeDescriptionCount = 3;
        create.vertexInput.pVertexAttributeDescriptions = attributes;
        create.Stages(Module(kSampleVertex, GLSLANG_STAGE_VERTEX), Module(kSampleFragment, GLSLANG_STAGE_FRAGMENT));
        create.AddStage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, Module(pair.control, GLSLANG_STAGE_TESSCONTROL));
        create.AddStage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                        Module(pair.evaluation, GLSLANG_STAGE_TESSEVALUATION));
        create.Patches(3);
        create.info.layout = layout;
        create.info.renderPass = pass;
        create.info.pColorBlendState = &blend;
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, nullptr,
                                                            &pipeline),
                  VK_SUCCESS);
        m_pipelines.push_back(pipeline);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        // Binding a pipeline is allowed outside a render pass. The command buffer is ended but not
        // submitted, and it draws nothing, so no framebuffer, vertex buffer or descriptor set is
        // needed.
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    }
    // These objects are local to the test and unknown to TearDown, so they are destroyed here. The
    // pipelines made with them live on until TearDown, which Vulkan allows, since a pipeline does
    // not need its render pass or layout object to remain after creation.
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    for (VkDescriptorSetLayout set : sets) {
        KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, set, nullptr);
    }
}

}  // namespace
