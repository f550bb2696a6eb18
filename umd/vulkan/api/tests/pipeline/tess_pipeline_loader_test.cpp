// Tessellation pipelines made from SPIR-V through the system loader, with
// the validation layer watching, on a device that enables the
// tessellationShader feature it reports: the pipeline is created, bound in
// a command buffer that then ends, and destroyed with every allocation it
// made given back; and a draw with it runs on the emulated device as its
// three emulation passes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pso.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/program_front.h"

namespace {

// The four stages link through location 0: the vertex stage takes one vec4 and hands on a position
// and a colour, which the later stages read under the same location. Changing the type or location
// in one stage means changing its neighbour too.
const char* const kVertex = "#version 450\n"
                            "layout(location = 0) in vec4 position;\n"
                            "layout(location = 0) out vec4 color;\n"
                            "void main() { gl_Position = position; color = position.zyxw; }\n";
// The colour is only handed on; the position is computed.
const char* const kControl = "#version 450\n"
                             "layout(vertices = 3) out;\n"
                             "layout(location = 0) in vec4 color[];\n"
                             "layout(location = 0) out vec4 colorOut[];\n"
                             "void main() {\n"
                             "    colorOut[gl_InvocationID] = color[gl_InvocationID];\n"
                             "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position * 0.5;\n"
                             "    gl_TessLevelOuter[0] = 2.0; gl_TessLevelOuter[1] = 2.0;\n"
                             "    gl_TessLevelOuter[2] = 2.0; gl_TessLevelInner[0] = 2.0;\n"
                             "}\n";
// The layout line is what the state image test decodes: triangles is stored as topology 0,
// fractional odd spacing as 2, and clockwise as vertex order 1.
const char* const kEvaluation = "#version 450\n"
                                "layout(triangles, fractional_odd_spacing, cw) in;\n"
                                "layout(location = 0) in vec4 color[];\n"
                                "layout(location = 0) out vec4 colorOut;\n"
                                "void main() {\n"
                                "    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position +\n"
                                "                  gl_TessCoord.y * gl_in[1].gl_Position +\n"
                                "                  gl_TessCoord.z * gl_in[2].gl_Position;\n"
                                "    colorOut = color[0];\n"
                                "}\n";
// The colour is consumed but nothing is written, which fits a pass without attachments.
const char* const kFragment = "#version 450\n"
                              "layout(location = 0) in vec4 color;\n"
                              "void main() {}\n";

// The counting callbacks with the reallocation the validation layer asks
// every application callback set for, made of their own allocation and
// free.
VKAPI_ATTR void* VKAPI_CALL Reallocate(void* user, void* original, size_t size, size_t alignment,
                                       VkSystemAllocationScope scope)
{
    // The user pointer must be the HostAllocator itself. Copying its callbacks and replacing only
    // pfnReallocation keeps that pointer.
    auto* counter = static_cast<TestSupport::HostAllocator*>(user);
    // Vulkan defines a null original as a plain allocation, and a size of zero with a valid
    // original as a free.
    if (original == nullptr) {
        return counter->callbacks.pfnAllocation(user, size, alignment, scope);
    }
    if (size == 0) {
        counter->callbacks.pfnFree(user, original);
        return nullptr;
    }
    // The new block is taken before the old one is freed, because a failed reallocation must leave
    // the original block valid and return null.
    void* block = counter->callbacks.pfnAllocation(user, size, alignment, scope);
    if (block != nullptr) {
        // The old size has to be looked up while the block is still live. The smaller size is
        // copied: growing 16 bytes to 64 copies 16, and shrinking 64 to 16 also copies 16, so
        // neither block is overrun.
        const size_t old = static_cast<size_t>(counter->LiveRequest(original).size);
        std::memcpy(block, original, old < size ? old : size);
        counter->callbacks.pfnFree(user, original);
    }
    return block;
}

// Prepares a device with validation and the tessellation and geometry features, and turns each
// validation message collected during a test into a failure. The constructor also changes an
// environment variable of the whole process, which the destructor puts back.
class TessPipelineLoaderTest : public PassDevice {
protected:
    // The layer hands out its own handles unless told not to: the test
    // reads the driver's pipeline behind the handle.
    TessPipelineLoaderTest()
    {
        // GoogleTest calls SetUp after the constructor, so these settings are in place before any
        // setup code runs.
        m_validation = true;
        m_features.tessellationShader = VK_TRUE;
        m_features.geometryShader = VK_TRUE;
        // The base gets a pointer to a member of this object, not a copy, so later changes to
        // m_features show through it.
        m_enabledFeatures = &m_features;
        const char* disables = getenv("VK_LAYER_DISABLES");
        m_hadDisables = disables != nullptr;
        // The text is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        m_disables = disables != nullptr ? disables : "";
        setenv("VK_LAYER_DISABLES", "VK_VALIDATION_FEATURE_DISABLE_UNIQUE_HANDLES_EXT", 1);
    }
    ~TessPipelineLoaderTest() override
    {
        // An unset variable and an empty one are different states, so the flag, and not the empty
        // string, decides between restoring and removing.
        if (m_hadDisables) {
            setenv("VK_LAYER_DISABLES", m_disables.c_str(), 1);
        } else {
            unsetenv("VK_LAYER_DISABLES");
        }
    }

    void TearDown() override
    {
        // The base is torn down first, so messages that the layer raises during that work are
        // reported as well. GoogleTest runs TearDown after a fatal failure in the test body too.
        PassDevice::TearDown();
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << "validation: " << message;
        }
    }

    // The create info of the four stages above on 3-point patches, for a
    // pass without attachments made here, with an empty layout.  Callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void FourStageInfo(PassPipelineInfo& create)
    {
        // A fatal failure only leaves the function it occurs in. This wrapper stops here if the
        // pass could not be made, and the caller's own wrapper stops the test.
        ASSERT_NO_FATAL_FAILURE(MakeEmptyPass({64, 32}, m_renderPass, m_framebuffer));
        create.OneVec4Input();
        create.Stages(GlslModule(kVertex, GLSLANG_STAGE_VERTEX), GlslModule(kFragment, GLSLANG_STAGE_FRAGMENT));
        create.AddStage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, GlslModule(kControl, GLSLANG_STAGE_TESSCONTROL));
        create.AddStage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                        GlslModule(kEvaluation, GLSLANG_STAGE_TESSEVALUATION));
        // Three control points per patch match the three output vertices of kControl, and they
        // give the NumIcps value of 3 - 1 = 2 expected later.
        create.Patches(3);
        create.info.layout = Layout({}, 0, 0);
        create.info.renderPass = m_renderPass;
    }

    // Tells whether the variable existed before the constructor replaced it; m_disables means
    // something only when this is true.
    bool m_hadDisables = false;
    std::string m_disables;
    VkPhysicalDeviceFeatures m_features{};
    // Filled by MakeEmptyPass. The pipelines are created against this render pass, and the drawing
    // test begins the same pass through Passes().
    VkRenderPass m_renderPass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
};

// The fixture enables tessellationShader without asking first, and Vulkan refuses a device for
// which an unsupported feature is requested. This test checks the reported value itself.
TEST_F(TessPipelineLoaderTest, TheDeviceReportsTheFeature)
{
    VkPhysicalDeviceFeatures features{};
    InstanceFn<PFN_vkGetPhysicalDeviceFeatures>("vkGetPhysicalDeviceFeatures")(m_gpu, &features);
    EXPECT_EQ(features.tessellationShader, VK_TRUE);
}

// Creates the same four stages twice, changing only the domain origin. The first pipeline is
// decoded field by field and bound, the second is read only for its vertex order, and after each
// destruction the allocator must be back at zero live blocks.
TEST_F(TessPipelineLoaderTest, APipelineOfFourStagesIsBoundAndGivesBackEveryAllocation)
{
    PassPipelineInfo create({64, 32});
    ASSERT_NO_FATAL_FAILURE(FourStageInfo(create));

    TestSupport::HostAllocator counter;
    VkAllocationCallbacks callbacks = counter.callbacks;
    callbacks.pfnReallocation = Reallocate;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, &callbacks,
                                                        &pipeline),
              VK_SUCCESS);
    // Without this the later check for zero live blocks would also pass if the driver had ignored
    // the callbacks.
    EXPECT_GT(counter.Allocations(), 0u);

    // The program's state image holds the tessellator as the stages give
    // it: triangles, fractional odd spacing, clockwise order read against
    // the upper-left domain origin, 32 / 3 patches and 3 input control
    // points (both stored minus one), and both stages on.
    const Core::Program& program = *Core::ApiObjectCast<Core::Pipeline*>(pipeline)->GetProgram();
    ASSERT_NE(program.GetImpl(), nullptr);
    // The program and variant are reached through the pipeline handle, so these references are of
    // use only until the pipeline is destroyed below.
    const Core::ProgramVariantInfo* variant = program.GetImpl()->GetVariantInfo(program.GetVariant(nullptr));
    ASSERT_NE(variant, nullptr);
    ASSERT_NE(variant->psoImage, nullptr);
    // The field positions count from the start of a larger layout, while the image begins at the
    // Pso state base. Subtracting that base turns a field at base + 40 into bit 40 of the image.
    const auto field = [image = variant->psoImage](unsigned bit, unsigned width) {
        return DescLayout::GetBits(image, bit - DescLayout::Pso::STATE_BASE_BIT, width);
    };
    namespace S = DescLayout::Tess;
    // Each row gives a field's absolute bit, its width and the stored value. PatchNum is 32 / 3 =
    // 10 in whole patches, stored as 9, and NumIcps is 3 stored as 2.
    const struct {
        const char* name;
        unsigned bit;
        unsigned width;
        uint64_t value;
    } fields[] = {
        {"TessOn", S::STATE_BASE_BIT + S::TessOn::offset, S::TessOn::writeWidth, 1},
        {"PatchTopology", S::STATE_BASE_BIT + S::PatchTopology::offset, S::PatchTopology::writeWidth, 0},
        {"Spacing", S::STATE_BASE_BIT + S::Spacing::offset, S::Spacing::writeWidth, 2},
        {"VertexOrder", S::STATE_BASE_BIT + S::VertexOrder::offset, S::VertexOrder::writeWidth, 1},
        {"PointMode", S::STATE_BASE_BIT + S::PointMode::offset, S::PointMode::writeWidth, 0},
        {"PatchNum", S::STATE_BASE_BIT + S::PatchNum::offset, S::PatchNum::writeWidth, 9},
        {"NumIcps", DescLayout::Tcsd::STATE_BASE_BIT + DescLayout::Tcsd::NumIcps::offset,
         DescLayout::Tcsd::NumIcps::writeWidth, 2},
        {"TcsOn", DescLayout::Tcsd::STATE_BASE_BIT + DescLayout::Tcsd::TcsOn::offset,
         DescLayout::Tcsd::TcsOn::writeWidth, 1},
        {"TesOn", DescLayout::Tesd::STATE_BASE_BIT + DescLayout::Tesd::TesOn::offset,
         DescLayout::Tesd::TesOn::writeWidth, 1},
        {"TessCoordDimension", DescLayout::Tesd::STATE_BASE_BIT + DescLayout::Tesd::TessCoordDimension::offset,
         DescLayout::Tesd::TessCoordDimension::writeWidth, 1},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(field(f.bit, f.width), f.value);
    }

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // Errors met while recording are reported only here, since vkCmdBindPipeline returns nothing.
    EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    // The buffer goes before the pipeline it names.
    KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, 1, &cb);

    // Vulkan requires callbacks compatible with those used at creation. Passing the same set also
    // lets the counter see the frees.
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &callbacks);
    EXPECT_EQ(counter.Live(), 0);

    // With the lower-left domain origin the same clockwise order reads the
    // other way.
    const VkPipelineTessellationDomainOriginStateCreateInfo origin{
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_DOMAIN_ORIGIN_STATE_CREATE_INFO, nullptr,
        VK_TESSELLATION_DOMAIN_ORIGIN_LOWER_LEFT};
    // The state is copied so that the origin can be chained without altering the one in create.
    // The copy and the origin structure must both live until the creation call returns, because
    // the create info only points to them.
    VkPipelineTessellationStateCreateInfo lowerLeft = create.tessellation;
    lowerLeft.pNext = &origin;
    create.info.pTessellationState = &lowerLeft;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, &callbacks,
                                                        &pipeline),
              VK_SUCCESS);
    const Core::Program& flipped = *Core::ApiObjectCast<Core::Pipeline*>(pipeline)->GetProgram();
    ASSERT_NE(flipped.GetImpl(), nullptr);
    const Core::ProgramVariantInfo* image = flipped.GetImpl()->GetVariantInfo(flipped.GetVariant(nullptr));
    ASSERT_NE(image, nullptr);
    // The upper-left origin stored 1 for this same clockwise shader, so 0 here shows that the
    // chained origin alone flips the order.
    EXPECT_EQ(DescLayout::GetBits(image->psoImage,
                                  S::STATE_BASE_BIT + S::VertexOrder::offset - DescLayout::Pso::STATE_BASE_BIT,
                                  S::VertexOrder::writeWidth),
              0u);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &callbacks);
    EXPECT_EQ(counter.Live(), 0);
}

// The control stage's output vertices, the evaluation stage's domain,
// spacing, winding and point mode as an application writes them in GLSL
// reach the tessellator through the real compiler, with a geometry stage
// after the evaluation stage too; each pipeline is bound in a buffer that
// ends, and gives back every block.
TEST_F(TessPipelineLoaderTest, DomainsSpacingsAndAFollowingGeometryStageReachTheTessellator)
{
    // The pass, the layout and the vertex and fragment modules do not depend on the case, so they
    // are made once. The loop builds only the stages that vary.
    ASSERT_NO_FATAL_FAILURE(MakeEmptyPass({64, 32}, m_renderPass, m_framebuffer));
    const VkPipelineLayout layout = Layout({}, 0, 0);
    const VkShaderModule vertex = GlslModule(kVertex, GLSLANG_STAGE_VERTEX);
    const VkShaderModule fragment = GlslModule(kFragment, GLSLANG_STAGE_FRAGMENT);
    const std::string geometry = "#version 450\n"
                                 "layout(triangles) in;\n"
                                 "layout(triangle_strip, max_vertices = 3) out;\n"
                                 "layout(location = 0) in vec4 color[];\n"
                                 "layout(location = 0) out vec4 colorOut;\n"
                                 "void main() {\n"
                                 "    for (int i = 0; i < 3; ++i) {\n"
                                 "        gl_Position = gl_in[i].gl_Position; colorOut = color[i]; EmitVertex();\n"
                                 "    }\n"
                                 "}\n";
    // Holds the inputs of one pipeline and the raw field values they must produce, so a new case
    // needs no new checks in the loop.
    struct Case {
        const char* name;
        uint32_t vertices;      // the control stage's, and the patch's control points
        const char* layout;     // the evaluation stage's input layout
        bool withGeometry;
        // Stored Tess and Tesd fields.
        uint64_t topology, spacing, vertexOrder, pointMode, patchNum, coordDimension;
    };
    // The patch count is 32 divided by the control points, less one: 32 / 2 - 1 = 15, 32 / 32 - 1
    // = 0 and 32 / 1 - 1 = 31. Topology is 2 for isolines, 1 for quads and 0 for triangles, and
    // only the triangles store a coordinate dimension of 1.
    const Case cases[] = {
        // No winding given: counter-clockwise, read against the upper-left
        // origin.
        {"isolines, fractional even, points; 2 vertices", 2, "isolines, fractional_even_spacing, point_mode", false,
         2, 1, 0, 1, 15, 0},
        {"quads, equal, counter-clockwise; 32 vertices", 32, "quads, equal_spacing, ccw", false, 1, 0, 0, 0, 0, 0},
        {"triangles; 1 vertex; then a geometry stage", 1, "triangles", true, 0, 0, 0, 0, 31, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vertex count is written into the source as text, so 32 gives "layout(vertices = 32)
        // out;". All four outer and both inner levels are set because the domains use different
        // numbers of them and the one source serves all cases.
        const std::string control = "#version 450\n"
                                    "layout(vertices = " + std::to_string(c.vertices) + ") out;\n"
                                    "layout(location = 0) in vec4 color[];\n"
                                    "layout(location = 0) out vec4 colorOut[];\n"
                                    "void main() {\n"
                                    "    colorOut[gl_InvocationID] = color[gl_InvocationID];\n"
                                    "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
                                    "    gl_TessLevelOuter[0] = 2.0; gl_TessLevelOuter[1] = 2.0;\n"
                                    "    gl_TessLevelOuter[2] = 2.0; gl_TessLevelOuter[3] = 2.0;\n"
                                    "    gl_TessLevelInner[0] = 2.0; gl_TessLevelInner[1] = 2.0;\n"
                                    "}\n";
        // The first literal is made a std::string because two plain pointers cannot be added. The
        // body reads only element 0 of each input, which exists even in the case with one vertex
        // per patch.
        const std::string evaluation = std::string("#version 450\n"
                                                   "layout(") + c.layout + ") in;\n"
                                       "layout(location = 0) in vec4 color[];\n"
                                       "layout(location = 0) out vec4 colorOut;\n"
                                       "void main() {\n"
                                       "    gl_Position = gl_in[0].gl_Position + vec4(gl_TessCoord, 0.0);\n"
                                       "    colorOut = color[0];\n"
                                       "}\n";
        PassPipelineInfo create({64, 32});
        create.OneVec4Input();
        create.Stages(vertex, fragment);
        create.AddStage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                        GlslModule(control.c_str(), GLSLANG_STAGE_TESSCONTROL));
        create.AddStage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                        GlslModule(evaluation.c_str(), GLSLANG_STAGE_TESSEVALUATION));
        // The geometry stage takes triangles, so a case that sets this flag needs an evaluation
        // stage that produces triangles, as the third one does.
        if (c.withGeometry) {
            create.AddStage(VK_SHADER_STAGE_GEOMETRY_BIT, GlslModule(geometry.c_str(), GLSLANG_STAGE_GEOMETRY));
        }
        // The patch size equals the control stage's output count, which is why NumIcps and NumOcps
        // are both compared with vertices - 1 below.
        create.Patches(c.vertices);
        create.info.layout = layout;
        create.info.renderPass = m_renderPass;

        // Each case has its own counter, so a block left over in one case cannot show up in the
        // count of the next.
        TestSupport::HostAllocator counter;
        VkAllocationCallbacks callbacks = counter.callbacks;
        callbacks.pfnReallocation = Reallocate;
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, &callbacks,
                                                            &pipeline),
                  VK_SUCCESS);
        const Core::Program& program = *Core::ApiObjectCast<Core::Pipeline*>(pipeline)->GetProgram();
        ASSERT_NE(program.GetImpl(), nullptr);
        // The comparison works both ways: the geometry shader must be present when the case adds
        // one, and absent otherwise.
        EXPECT_EQ(program.GetGraphicShader(Core::SHADER_KIND_GEOMETRY) != nullptr, c.withGeometry);
        const Core::ProgramVariantInfo* variant = program.GetImpl()->GetVariantInfo(program.GetVariant(nullptr));
        ASSERT_NE(variant, nullptr);
        // Ahead of a geometry stage the tessellator runs before binning: its
        // state is in the pre-binning image.
        const uint8_t* image = c.withGeometry ? program.GetPreBinningPso() : variant->psoImage;
        ASSERT_NE(image, nullptr);
        // The image is captured by value after the choice above, so the same checks serve both the
        // variant's image and the pre-binning one.
        const auto field = [image](unsigned base, unsigned offset, unsigned width) {
            return DescLayout::GetBits(image, base + offset - DescLayout::Pso::STATE_BASE_BIT, width);
        };
        namespace S = DescLayout::Tess;
        namespace C = DescLayout::Tcsd;
        namespace E = DescLayout::Tesd;
        EXPECT_EQ(field(S::STATE_BASE_BIT, S::TessOn::offset, S::TessOn::writeWidth), 1u);
        EXPECT_EQ(field(S::STATE_BASE_BIT, S::PatchTopology::offset, S::PatchTopology::writeWidth), c.topology);
        EXPECT_EQ(field(S::STATE_BASE_BIT, S::Spacing::offset, S::Spacing::writeWidth), c.spacing);
        EXPECT_EQ(field(S::STATE_BASE_BIT, S::VertexOrder::offset, S::VertexOrder::writeWidth), c.vertexOrder);
        EXPECT_EQ(field(S::STATE_BASE_BIT, S::PointMode::offset, S::PointMode::writeWidth), c.pointMode);
        EXPECT_EQ(field(S::STATE_BASE_BIT, S::PatchNum::offset, S::PatchNum::writeWidth), c.patchNum);
        EXPECT_EQ(field(C::STATE_BASE_BIT, C::NumOcps::offset, C::NumOcps::writeWidth), c.vertices - 1);
        EXPECT_EQ(field(C::STATE_BASE_BIT, C::NumIcps::offset, C::NumIcps::writeWidth), c.vertices - 1);
        EXPECT_EQ(field(E::STATE_BASE_BIT, E::TessCoordDimension::offset, E::TessCoordDimension::writeWidth),
                  c.coordDimension);

        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        // The buffer has the pipeline bound, so it is freed first, and only then is the pipeline
        // destroyed and its allocations counted.
        KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, 1, &cb);
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &callbacks);
        EXPECT_EQ(counter.Live(), 0);
    }
}

}  // namespace

namespace {

// Twenty seconds in nanoseconds. The ULL suffix makes the whole product 64 bits wide; 20000000000
// does not fit in 32.
constexpr uint64_t kTessFenceWaitNs = 20ULL * 1000 * 1000 * 1000;
// The expected flag word of a flush. It is compared as a whole, so one bit more or less in the
// driver's flush fails the test.
constexpr uint32_t kTessFlushFlags = 0x3C29;

// Records one draw, submits it, waits, and then reads the kernel model's job log. The draw must
// appear on the binning channel as three consecutive pairs of a pass and a flush.
TEST_F(TessPipelineLoaderTest, ADrawRunsAsThreePassesWithAFlushAfterEach)
{
    PassPipelineInfo create({64, 32});
    ASSERT_NO_FATAL_FAILURE(FourStageInfo(create));
    const VkPipeline pipeline = MakePipeline(create, m_renderPass);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    // Six vertices of four 32-bit words, 24 words in all, cover the vec4 input for every vertex of
    // the draw. The checks look at the jobs and not at positions, so zeros will do.
    const VkBuffer vertices = HostBuffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, std::vector<uint32_t>(6 * 4, 0));
    ASSERT_NE(vertices, VK_NULL_HANDLE);

    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    std::vector<VkClearValue> clears;
    // The last pass made is the one from FourStageInfo, which the pipeline was created against.
    // The clears vector is declared outside the call so that it outlives the begin info.
    const VkRenderPassBeginInfo begin = Passes().back().Begin(clears);
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkDeviceSize offset = 0;
    KREL_LOADER_FN(vkCmdBindVertexBuffers)(cb, 0, 1, &vertices, &offset);
    // Two 3-point patches, three instances.
    KREL_LOADER_FN(vkCmdDraw)(cb, 6, 3, 0, 0);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    // Clearing the log just before the submission keeps earlier jobs out of the search below.
    KmdModelResetLog();
    // The wait comes before the log is read, so the jobs of this draw have run by then.
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kTessFenceWaitNs), VK_SUCCESS);
    const uint32_t queue = KernelQueueId(m_queues[0]);
    EXPECT_EQ(KmdModelQueueCpFault(queue), 0u);

    // On the binning channel: each pass's job, as the stores left it in
    // memory, and behind it the emulation's cache flush.
    std::vector<KmdModelJob> jobs(512);
    // The vector starts with 512 slots for the model to fill and is then cut to the number
    // returned, so the loop below does not visit unused entries.
    jobs.resize(KmdModelQueueJobs(queue, jobs.data(), jobs.size()));
    // These pointers refer to elements of jobs, which must not be resized from here on. The log's
    // order is kept, and the pairing below depends on it.
    std::vector<const KmdModelJob*> binning;
    for (const KmdModelJob& job : jobs) {
        if (job.channel == Gpu::EMIT_CHANNEL_BINNING) {
            binning.push_back(&job);
        }
    }
    // The size serves as the value for not found. If no first pass turns up, first + 6 exceeds the
    // size and the assertion below stops the test before anything is indexed.
    size_t first = binning.size();
    for (size_t i = 0; i < binning.size(); ++i) {
        // The type is tested before the address is read, because only a binning job's address is
        // to be read as a Bjd.
        if (binning[i]->type == GPU_JDH_JOB_TYPE_BINNING &&
            DescLayout::Load<DescLayout::Bjd::ProcessingPass>(reinterpret_cast<const void*>(binning[i]->address)) ==
                GPU_BJD_PASS_TESS_FIRST) {
            first = i;
            break;
        }
    }
    ASSERT_LE(first + 6, binning.size()) << "the three passes and their flushes";
    for (uint32_t pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass + 1);
        // Passes stand at even distances from first and their flushes one behind: pass 2 is at
        // first + 4 and its flush at first + 5, the last of the six entries asserted above.
        const KmdModelJob& job = *binning[first + 2 * pass];
        const void* bjd = reinterpret_cast<const void*>(job.address);
        EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_BINNING));
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::ProcessingPass>(bjd), GPU_BJD_PASS_TESS_FIRST + pass);
        // Every pass repeats the counts of the application's draw, 6 vertices and 3 instances, and
        // not a number of patches or generated vertices.
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::VertexCount>(bjd), 6u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::InstanceCount>(bjd), 3u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::BtcAllocWarpBurst>(bjd), GPU_BJD_WARP_BURST_TESS);
        const KmdModelJob& flush = *binning[first + 2 * pass + 1];
        EXPECT_EQ(flush.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_CACHE_FLUSH));
        EXPECT_EQ(flush.cacheFlushFlags, kTessFlushFlags);
    }
}

}  // namespace
