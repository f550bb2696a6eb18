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

#include "empty_pass.h"
#include "glsl_words.h"
#include "kernel_queue_id.h"
#include "loader_device.h"
#include "pass_pipeline_info.h"
#include "platform/kmd/kmd_model.h"

namespace {

// One user varying handed from the vertex stage to the fragment stage.
struct Varying {
    // GLSL type text pasted as is into every stage's declaration. It may carry its own array size,
    // as "float[2]" does, or name the structure in kStruct.
    const char* type;
    const char* name;
    // First location the varying takes. A wide type also fills the ones after it, so the next
    // varying has to start beyond them: a mat3 at 4 takes 4, 5 and 6.
    uint32_t location;
    // What the vertex stage writes to it, from its vec4 `position`.
    const char* value;
};

// Each stage pastes this right behind its #version line, which has to come first in GLSL. Both
// sides of an interface thus declare the same members, and a stage without a Surface varying just
// leaves the type unused.
const char* const kStruct = "struct Surface { vec2 uv; float weight; };\n";

// Builds one declaration line per varying. For {"vec3", "normal", 1} with "in", an empty suffix
// and "[]" it gives "layout(location = 1) in vec3 normal[];". With "float[2]" the brackets after
// the name form the outer, per-vertex dimension and the 2 stays the inner one.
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

// Writes each varying from its `value` expression under its own name. The attribute and the first
// varying can both sit at location 0 because a stage's inputs and outputs are numbered separately.
std::string VertexStage(const std::vector<Varying>& varyings)
{
    std::string body;
    for (const Varying& v : varyings) {
        body += std::string("    ") + v.name + " = " + v.value + ";\n";
    }
    return std::string("#version 450\n") + kStruct + "layout(location = 0) in vec4 position;\n" +
           Declarations(varyings, "out", "", "") + "void main() {\n    gl_Position = position;\n" + body + "}\n";
}

// Passes a 3-vertex patch through, each invocation copying its own vertex. Inputs and outputs
// share one scope, hence the "Out" on the outputs; the next stage declares the plain names again,
// since interfaces match by location. The outer levels must stay above zero, or the patch is
// discarded and the evaluation stage does not run.
std::string ControlStage(const std::vector<Varying>& varyings)
{
    std::string body;
    for (const Varying& v : varyings) {
        body += std::string("    ") + v.name + "Out[gl_InvocationID] = " + v.name + "[gl_InvocationID];\n";
    }
    return std::string("#version 450\n") + kStruct + "layout(vertices = 3) out;\n" +
           Declarations(varyings, "in", "", "[]") + Declarations(varyings, "out", "Out", "[]") +
           "void main() {\n" + body +
           "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
           "    gl_TessLevelOuter[0] = 2.0; gl_TessLevelOuter[1] = 2.0;\n"
           "    gl_TessLevelOuter[2] = 2.0; gl_TessLevelInner[0] = 2.0;\n"
           "}\n";
}

// Takes element 1 of each varying instead of blending the three vertices, because a structure or
// an array cannot be scaled by gl_TessCoord as a whole. The nonzero index makes the read step past
// a complete vertex's worth of data. Only the position is interpolated.
std::string EvaluationStage(const std::vector<Varying>& varyings)
{
    std::string body;
    for (const Varying& v : varyings) {
        body += std::string("    ") + v.name + "Out = " + v.name + "[1];\n";
    }
    return std::string("#version 450\n") + kStruct + "layout(triangles, equal_spacing, ccw) in;\n" +
           Declarations(varyings, "in", "", "[]") + Declarations(varyings, "out", "Out", "") + "void main() {\n" +
           body +
           "    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position +\n"
           "                  gl_TessCoord.z * gl_in[2].gl_Position;\n"
           "}\n";
}

// Indexes the per-vertex arrays with the loop variable, where the evaluation stage uses a
// constant. EmitVertex leaves the outputs undefined, so the varyings and gl_Position are all
// written anew for each of the three vertices.
std::string GeometryStage(const std::vector<Varying>& varyings)
{
    std::string body;
    for (const Varying& v : varyings) {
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
    // The inputs are declared but not read, and there is no colour output, as the pass has no
    // attachments. An integer varying would need a flat qualifier here, which Declarations does
    // not add.
    return std::string("#version 450\n") + kStruct + Declarations(varyings, "in", renamed ? "Out" : "", "") +
           "void main() {}\n";
}

// Fixture that holds everything the draws share. Prepare runs once at the start of a test, Create
// and Draw follow for each pipeline, and TearDown releases what they stored in the members, also
// when a fatal assertion ended the test early.
class PerVertexInterfaceLoaderTest : public LoaderDevice {
protected:
    PerVertexInterfaceLoaderTest()
    {
        // Set in the constructor because gtest runs it before SetUp, so the base class finds the
        // choices already made there. m_enabledFeatures points at a member of this fixture, which
        // lives as long as the test does.
        m_validation = true;
        m_features.tessellationShader = VK_TRUE;
        m_features.geometryShader = VK_TRUE;
        m_enabledFeatures = &m_features;
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            // The device must be idle before objects its queues may still use are destroyed, and
            // all of them have to go before the base class takes the device down.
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
        // Read after the base class's TearDown so that messages raised during that step count as
        // well. Each one fails the test, even if all the calls returned success.
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << "validation: " << message;
        }
    }

    // The assertions here return from this function only, so the caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Prepare()
    {
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, m_pass));
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &m_layout), VK_SUCCESS);
        // Six vertices of one vec4 make 96 bytes, matching the 16-byte stride that OneVec4Input
        // sets and the six vertices Draw asks for. Change the three together.
        ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(6 * 16, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, m_vertices, m_memory));
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &m_pool), VK_SUCCESS);
    }

    // Compiles one stage and records the module for TearDown. A function that returns a value
    // cannot use ASSERT, so a compile error is reported with the source text and a null handle
    // goes back to the caller.
    VkShaderModule Module(const std::string& glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl.c_str(), stage);
        EXPECT_FALSE(words.empty()) << glsl;
        if (words.empty()) {
            return VK_NULL_HANDLE;
        }
        const VkShaderModule module = ShaderModule(words.data(), words.size() * 4, nullptr);
        m_modules.push_back(module);
        return module;
    }

    // The pipeline of the vertex stage, the tessellation stages (3-point
    // patches) or the geometry stage, and the fragment stage.
    VkResult Create(const std::vector<Varying>& varyings, bool tessellation, VkPipeline& pipeline)
    {
        PassPipelineInfo create({64, 32});
        create.OneVec4Input();
        create.Stages(Module(VertexStage(varyings), GLSLANG_STAGE_VERTEX),
                      Module(FragmentStage(varyings, true), GLSLANG_STAGE_FRAGMENT));
        // The middle slots start as copies of the vertex stage to inherit its sType and "main"
        // entry; the branches below then replace stage and module. Slot 3 holds the fragment
        // stage.
        VkPipelineShaderStageCreateInfo stages[4] = {create.stages[0], create.stages[0], create.stages[0],
                                                     create.stages[1]};
        // Three control points per patch, as the control stage reads its inputs at invocations 0
        // to 2.
        const VkPipelineTessellationStateCreateInfo patches{
            VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO, nullptr, 0, 3};
        if (tessellation) {
            stages[1].stage = VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
            stages[1].module = Module(ControlStage(varyings), GLSLANG_STAGE_TESSCONTROL);
            stages[2].stage = VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
            stages[2].module = Module(EvaluationStage(varyings), GLSLANG_STAGE_TESSEVALUATION);
            create.inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
            create.info.stageCount = 4;
            create.info.pTessellationState = &patches;
        } else {
            stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
            stages[1].module = Module(GeometryStage(varyings), GLSLANG_STAGE_GEOMETRY);
            // The geometry route has one stage fewer, so the fragment stage moves up to slot 2 and
            // a count of 3 leaves the copy in slot 3 out.
            stages[2] = create.stages[1];
            create.info.stageCount = 3;
        }
        create.info.pStages = stages;
        create.info.layout = m_layout;
        create.info.renderPass = m_pass.pass;
        pipeline = VK_NULL_HANDLE;
        const VkResult result =
            KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, nullptr, &pipeline);
        // Recorded before the caller looks at the result, so TearDown destroys the pipeline
        // whatever the test does next.
        if (pipeline != VK_NULL_HANDLE) {
            m_pipelines.push_back(pipeline);
        }
        return result;
    }

    // Binds the pipeline, draws two primitives in the pass and runs it.
    void Draw(VkPipeline pipeline)
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        const VkRenderPassBeginInfo begin = m_pass.Begin();
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const VkDeviceSize offset = 0;
        KREL_LOADER_FN(vkCmdBindVertexBuffers)(cb, 0, 1, &m_vertices, &offset);
        // Six vertices give two triangles or two 3-point patches, depending on the pipeline's
        // topology.
        KREL_LOADER_FN(vkCmdDraw)(cb, 6, 1, 0, 0);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);
        // Checked only after the wait, when the work has run: a pipeline can be created without
        // error and still fault the queue.
        EXPECT_EQ(KmdModelQueueCpFault(KernelQueueId(m_queues[0])), 0u);
    }

    VkPhysicalDeviceFeatures m_features{};
    EmptyPass m_pass;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkBuffer m_vertices = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    std::vector<VkShaderModule> m_modules;
    std::vector<VkPipeline> m_pipelines;
};

TEST_F(PerVertexInterfaceLoaderTest, SeveralPerVertexInputsMakePipelinesThatDraw)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    // Locations if the per-vertex array is left out: the matrix case uses 0, 2, 4 to 6 and 8 to 9,
    // the array case 0 and 1 to 2. Counting the array of three as well would stretch worldPos over
    // 0 to 2 and make it collide with normal at 1.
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
        // Both routes run for every case, so the five cases make ten pipelines.
        for (const bool tessellation : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (tessellation ? ", tessellation" : ", geometry"));
            VkPipeline pipeline = VK_NULL_HANDLE;
            ASSERT_EQ(Create(c.varyings, tessellation, pipeline), VK_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(Draw(pipeline));
        }
    }
}

}  // namespace
