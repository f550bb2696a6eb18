// Graphics and compute pipelines through the system loader on the emulated
// device: created from SPIR-V modules, bound into a command buffer, and
// destroyed with every host block returned; a creation that fails at any
// host allocation leaves a null handle and no block behind; a draw with
// dynamic cull mode and depth test lands its patched state image.  A
// pipeline table over the device's memory holds pipelines made this way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <string>
#include <vector>

#include "umd/vulkan/renderpass/tests/colour_pass_info.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/dsd.h"
#include "umd/desc/internal_uniform_writers.h"
#include "umd/desc/isd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/stage_desc.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/pipeline/pipeline_table.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

namespace {

// Has one vec4 input at location 0, the same attribute GraphicsStates describes, and writes the
// position but no point size. The tests that look at stage outputs use it as the plain case.
const char* const kGraphicsTestVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\nvoid main() { gl_Position = position; }\n";
const char* const kGraphicsTestGeometry =
    "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
    "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); } }\n";
const char* const kGraphicsTestControl =
    "#version 450\nlayout(vertices = 3) out;\nvoid main() {\n"
    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
    "  gl_TessLevelInner[0] = 1.0;\n"
    "  gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n}\n";
const char* const kGraphicsTestEvaluation =
    "#version 450\nlayout(triangles, equal_spacing, ccw) in;\nvoid main() {\n"
    "  gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position +\n"
    "                gl_TessCoord.z * gl_in[2].gl_Position;\n}\n";
// Writes a constant colour and no depth. In a pass without colour attachments it therefore has no
// effect, which the depth-only cases rely on when they expect the fragment shader to be off.
const char* const kGraphicsTestFragment =
    "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(1.0); }\n";

// Helpers shared by the pipeline tests: they make modules, layouts and passes and return the
// handles. The fixture keeps no list of them, so a test destroys what it made, with the same
// callbacks, or leaves that to PairObjects.
class GraphicsPipelineLoaderTest : public LoaderDevice {
protected:
    VkShaderModule Module(const std::vector<uint32_t>& words, const VkAllocationCallbacks* callbacks)
    {
        // The size goes in as bytes, four for each SPIR-V word.
        return ShaderModule(words.data(), words.size() * 4, callbacks);
    }

    // Modules of the test's vertex and fragment shaders.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void VertexAndFragment(const VkAllocationCallbacks* callbacks, VkShaderModule& vertex, VkShaderModule& fragment)
    {
        const std::vector<uint32_t> vertexWords = GlslWords(kGraphicsTestVertex, GLSLANG_STAGE_VERTEX);
        const std::vector<uint32_t> fragmentWords = GlslWords(kGraphicsTestFragment, GLSLANG_STAGE_FRAGMENT);
        // Both compiles are checked before the first module is made, so a failure here leaves the
        // caller's two handles untouched and no module to destroy. The assertion returns from this
        // helper alone, which is why callers need the wrapper.
        ASSERT_FALSE(vertexWords.empty());
        ASSERT_FALSE(fragmentWords.empty());
        vertex = Module(vertexWords, callbacks);
        fragment = Module(fragmentWords, callbacks);
    }

    VkPipelineLayout Layout(const VkAllocationCallbacks* callbacks)
    {
        // No descriptor sets and no push constants: the test shaders use neither. A failure is
        // recorded and the null handle returned, so the caller goes on unless it checks.
        VkPipelineLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &info, callbacks, &layout), VK_SUCCESS);
        return layout;
    }

    // One subpass drawing into one attachment: an RGBA8 colour attachment,
    // or with depthOnly a D32 depth attachment alone (a pipeline drawing
    // into it writes no colour).
    VkRenderPass RenderPass(const VkAllocationCallbacks* callbacks, bool depthOnly = false)
    {
        const VkImageLayout layout =
            depthOnly ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The same description serves both kinds of pass: format and layout are picked here, and
        // AsDepth is called for the depth kind alone.
        ColourPassInfo pass(depthOnly ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_CLEAR,
                            VK_IMAGE_LAYOUT_UNDEFINED, layout);
        if (depthOnly) {
            pass.AsDepth(layout);
        }
        VkRenderPass handle = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &pass.info, callbacks, &handle), VK_SUCCESS);
        return handle;
    }

    // A less-than depth test that writes depth.
    static VkPipelineDepthStencilStateCreateInfo DepthTest()
    {
        // Everything not set stays zero, so the stencil test and the depth bounds test are off.
        // The structure holds no pointers and can be returned by value.
        VkPipelineDepthStencilStateCreateInfo depthTest{};
        depthTest.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        depthTest.depthTestEnable = VK_TRUE;
        depthTest.depthWriteEnable = VK_TRUE;
        depthTest.depthCompareOp = VK_COMPARE_OP_LESS;
        return depthTest;
    }

    // Uses the default host allocator and hands the result back unchecked, so tests of failing
    // creations can call it too. Tests that count host blocks call the entry point themselves with
    // their own callbacks.
    VkResult CreatePipeline(const VkGraphicsPipelineCreateInfo& info, VkPipeline& pipeline)
    {
        return KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    }

    // Records one bind of the pipeline: VK_SUCCESS from vkEndCommandBuffer
    // tells that the bind found a program of the bind point's kind.
    VkResult RecordBind(VkPipelineBindPoint bindPoint, VkPipeline pipeline)
    {
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        VkCommandPool pool = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        BeginPrimary(pool, cb);   // a failure is the test's; the caller goes on
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, bindPoint, pipeline);
        // Errors met while recording are reported when the recording ends, so this result stands
        // for the bind. It is read before the pool is destroyed, which frees the command buffer as
        // well.
        const VkResult result = KREL_LOADER_FN(vkEndCommandBuffer)(cb);
        KREL_LOADER_FN(vkDestroyCommandPool)(m_device, pool, nullptr);
        return result;
    }

    // One vertex buffer of vec4s and one blended colour attachment.
    struct GraphicsStates : PassPipelineInfo {
        // The stride of 16 is one vec4, four floats of 4 bytes, and the attribute at offset 0
        // fills it.
        VkVertexInputBindingDescription binding = {0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
        VkVertexInputAttributeDescription attribute = {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
        VkPipelineColorBlendAttachmentState blendAttachment{};
        VkPipelineColorBlendStateCreateInfo blend{};

        // Builds a create info that is complete for a plain triangle pipeline; a test then changes
        // the fields it is about. The base gets 64 by 64 for the viewport and scissor. The create
        // info points at members of this object, so the object has to stay alive and in place
        // until the creation call returns. Copying info alone is fine within that time.
        GraphicsStates(VkShaderModule vertex, VkShaderModule fragment, VkPipelineLayout layout, VkRenderPass pass)
            : PassPipelineInfo({64, 64})
        {
            vertexInput.vertexBindingDescriptionCount = 1;
            vertexInput.pVertexBindingDescriptions = &binding;
            vertexInput.vertexAttributeDescriptionCount = 1;
            vertexInput.pVertexAttributeDescriptions = &attribute;
            // All four channels are written. blendEnable stays zero, so blending is off until a
            // test turns it on.
            blendAttachment.colorWriteMask = 0xF;
            blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
            blend.attachmentCount = 1;
            blend.pAttachments = &blendAttachment;
            blend.blendConstants[0] = 0.25f;
            Stages(vertex, fragment);
            info.pColorBlendState = &blend;
            info.layout = layout;
            info.renderPass = pass;
        }
    };

    // The test's vertex and fragment modules, an empty layout and a pass of
    // one colour attachment (a depth attachment alone with depthOnly),
    // destroyed with the object.  Callers check ok.
    struct PairObjects {
        // Makes the four objects through the fixture's helpers. A constructor cannot return a
        // result and a fatal assertion in a helper does not stop the test, so ok sums it up: true
        // when none of the four handles is null.
        PairObjects(GraphicsPipelineLoaderTest& test, bool depthOnly = false) : test(test)
        {
            test.VertexAndFragment(nullptr, vertex, fragment);
            layout = test.Layout(nullptr);
            pass = test.RenderPass(nullptr, depthOnly);
            ok = vertex != VK_NULL_HANDLE && fragment != VK_NULL_HANDLE && layout != VK_NULL_HANDLE &&
                 pass != VK_NULL_HANDLE;
        }
        ~PairObjects()
        {
            // Handles that were not made are null, which the destroy calls ignore, so a half-built
            // object is taken down the same way. The functions are looked up through test because
            // this structure is no fixture itself.
            test.Fn<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(test.m_device, pass, nullptr);
            test.Fn<PFN_vkDestroyPipelineLayout>("vkDestroyPipelineLayout")(test.m_device, layout, nullptr);
            test.Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(test.m_device, vertex, nullptr);
            test.Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(test.m_device, fragment, nullptr);
        }
        // A copy would destroy the same four handles a second time.
        PairObjects(const PairObjects&) = delete;
        PairObjects& operator=(const PairObjects&) = delete;

        // A reference, so the fixture must outlive the object. A local of a test body meets this:
        // it goes before TearDown runs.
        GraphicsPipelineLoaderTest& test;
        VkShaderModule vertex = VK_NULL_HANDLE;
        VkShaderModule fragment = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkRenderPass pass = VK_NULL_HANDLE;
        bool ok = false;
    };
};

TEST_F(GraphicsPipelineLoaderTest, VertexAndFragmentPairCreatesBindsAndReturnsEveryBlock)
{
    TestSupport::HostAllocator counter;
    // The balance at the end is taken against this number. Modules, layout, pass and pipeline all
    // get the counter's callbacks, at creation and again at destruction, as Vulkan requires of
    // matching calls.
    const int before = counter.Live();
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(VertexAndFragment(&counter.callbacks, vertex, fragment));
    VkPipelineLayout layout = Layout(&counter.callbacks);
    VkRenderPass pass = RenderPass(&counter.callbacks);
    GraphicsStates states(vertex, fragment, layout, pass);
    // Starts zeroed, so a valid bit found after the call was written by the driver. Both
    // structures are locals that outlive the creation call.
    VkPipelineCreationFeedback feedback{};
    VkPipelineCreationFeedbackCreateInfo feedbackInfo{};
    feedbackInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO;
    feedbackInfo.pPipelineCreationFeedback = &feedback;
    states.info.pNext = &feedbackInfo;
    // Source-alpha blending of the RGBA8 attachment: the fixed-function
    // blender's work.
    states.blendAttachment.blendEnable = VK_TRUE;
    // With the add operation, which is the zero value, the result is source times alpha plus
    // destination times one minus alpha. A source of 1.0 with alpha 0.25 over 0.0 gives 0.25.
    states.blendAttachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    states.blendAttachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    states.blendAttachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    states.blendAttachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;

    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &states.info,
                                                        &counter.callbacks, &pipeline),
              VK_SUCCESS);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    EXPECT_NE(feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT, 0u);

    // Test hook: the object behind the handle.
    const auto* object = reinterpret_cast<const Core::Pipeline*>(pipeline);
    // Each pointer is asserted before it is followed. The cast above works because this fixture
    // turns no validation layer on, so the handle is the driver's own object.
    ASSERT_NE(object->GetProgram(), nullptr);
    EXPECT_EQ(object->GetProgram()->GetPipelineKind(), Core::PIPELINE_KIND_GRAPHICS);
    EXPECT_EQ(object->GetProgram()->GetInfo().stageMask, Core::PROGRAM_STAGE_VERTEX | Core::PROGRAM_STAGE_FRAGMENT);
    EXPECT_NE(object->GetProgram()->GetVariantPso(0), nullptr);
    const Core::PipelineInfo& info = object->GetInfo();
    // Binding 0 was described with stride 16 and binding 1 not at all, so slot 1 holds the unused
    // mark. A subpass with one attachment and one sample and the 64 by 64 extent come from the
    // pass and the create info in the same way.
    EXPECT_EQ(info.bindingStride[0], 16u);
    EXPECT_EQ(info.bindingStride[1], Core::PIPELINE_SLOT_UNUSED);
    EXPECT_EQ(info.attributeBinding[0], 0u);
    EXPECT_EQ(info.subpass.colorAttachmentCount, 1u);
    EXPECT_EQ(info.sampleCount, 1u);
    EXPECT_EQ(info.staticViewport.width, 64.0f);
    EXPECT_EQ(info.staticScissor.extent.height, 64u);
    EXPECT_EQ(info.blendConstants[0], 0.25f);
    EXPECT_FALSE(object->GetPayloads().Empty());
    EXPECT_TRUE(object->IsBlendEnable());
    // The blend object and its entry for attachment 0 are asserted first, then the mode. The
    // logic-operation case further down takes the other mode, a program.
    ASSERT_NE(object->GetBlend(), nullptr);
    ASSERT_NE(object->GetBlend()->GetBlendInfo(0), nullptr);
    EXPECT_EQ(object->GetBlend()->GetBlendInfo(0)->GetBlendMode(), Core::BLEND_MODE_FIXED);

    EXPECT_EQ(RecordBind(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline), VK_SUCCESS);

    // The pipeline goes first, then what it was made from. The count is compared after the last of
    // them, so a block left by any of the five objects shows.
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, &counter.callbacks);
    EXPECT_EQ(counter.Live(), before);
}

// A device whose host blocks are counted: every device-memory block the
// driver makes keeps a record there until it is freed.
class GraphicsPipelineMemoryTest : public GraphicsPipelineLoaderTest {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp, which creates the device with these callbacks. Set
        // later, the device's blocks would not be counted.
        m_deviceCallbacks = &m_deviceHost.callbacks;
        GraphicsPipelineLoaderTest::SetUp();
    }

    // Apart from the counters the tests hand to pipeline creation, so that a block can be charged
    // either to the device or to the pipeline.
    TestSupport::HostAllocator m_deviceHost;
};

// Each variant's state image lies in GPU memory the command processor can
// load: a non-zero address whose bytes are the image the pipeline wrote,
// cleaned out to the GPU by the end of creation.  Destroying the pipeline
// gives every one of those blocks back.
TEST_F(GraphicsPipelineMemoryTest, VariantStateImagesLiveInDeviceMemoryAndGoWithThePipeline)
{
    const std::vector<uint32_t> vertexWords = GlslWords(kGraphicsTestVertex, GLSLANG_STAGE_VERTEX);
    const std::vector<uint32_t> fragmentWords = GlslWords(kGraphicsTestFragment, GLSLANG_STAGE_FRAGMENT);
    ASSERT_FALSE(vertexWords.empty());
    ASSERT_FALSE(fragmentWords.empty());
    VkShaderModule vertex = Module(vertexWords, nullptr);
    VkShaderModule fragment = Module(fragmentWords, nullptr);
    VkPipelineLayout layout = Layout(nullptr);
    VkRenderPass pass = RenderPass(nullptr);
    // The emulated device shares the process's address space: the command
    // processor reads an image at its GPU address.
    const auto bytesAt = [](uint64_t address) {
        const auto* loaded = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
        return std::vector<uint8_t>(loaded, loaded + Core::PROGRAM_PSO_BYTES);
    };
    GraphicsStates states(vertex, fragment, layout, pass);
    TestSupport::HostAllocator pipelineHost;

    // The first pipeline may leave the device's pools grown; the second is
    // measured.
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The warm-up round is made and destroyed with the same create info as the measured one, so
    // the pools already have the room that the second round needs.
    ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &states.info,
                                                        &pipelineHost.callbacks, &pipeline),
              VK_SUCCESS);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &pipelineHost.callbacks);

    // Both baselines are taken after the warm-up and before the second creation. The checks after
    // the destruction come back to exactly these numbers.
    const int deviceBefore = m_deviceHost.Live();
    const int pipelineBefore = pipelineHost.Live();
    pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &states.info,
                                                        &pipelineHost.callbacks, &pipeline),
              VK_SUCCESS);
    // Test hook: the object behind the handle.
    const auto* object = reinterpret_cast<const Core::Pipeline*>(pipeline);
    const Core::Program* program = object->GetProgram();
    ASSERT_NE(program, nullptr);
    // A program may list no variant keys; its one image is then looked up under key 0, so the loop
    // below runs at least once.
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < program->GetVariantCount(); ++i) {
        keys.push_back(program->GetVariantKey(i));
    }
    if (keys.empty()) {
        keys.push_back(0);
    }
    for (uint32_t key : keys) {
        SCOPED_TRACE(key);
        const uint64_t address = program->GetVariantInfo(key).psoAddress;
        const uint8_t* image = program->GetVariantPso(key);
        // The address and the CPU pointer name the same image from two sides: one is what the
        // command processor loads, the other what the program holds.
        ASSERT_NE(address, 0u);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(address % Core::PROGRAM_PSO_ALIGNMENT, 0u);
        EXPECT_EQ(bytesAt(address), std::vector<uint8_t>(image, image + Core::PROGRAM_PSO_BYTES));
        // The number of zero bytes must differ from the image size, so at least one byte is set.
        // Without this, two blank images would pass the comparison above.
        EXPECT_NE(std::count(image, image + Core::PROGRAM_PSO_BYTES, uint8_t{0}),
                  static_cast<std::ptrdiff_t>(Core::PROGRAM_PSO_BYTES));
    }
    // Without a geometry stage there is no pre-binning image.
    EXPECT_EQ(program->GetPreBinningPso(), nullptr);
    EXPECT_EQ(program->GetInfo().prePso, 0u);
    // The blocks' records are the device's, not the pipeline's.
    EXPECT_GE(m_deviceHost.Live() - deviceBefore, static_cast<int>(keys.size()));
    // The emulated device's memory is coherent, so the bytes above read the
    // same with or without a cache clean, and a clean to the GPU is a CPU
    // instruction the kernel never sees.  The program's own account tells:
    // every block it wrote was synced by the end of creation.
    EXPECT_GE(program->GetPipelineMemory().GetAllocationCount(), keys.size());
    EXPECT_EQ(program->GetPipelineMemory().GetPendingSyncCount(), 0u);

    // The destruction has to bring both counters back: the device's, for the records of the memory
    // blocks, and the pipeline's, for the objects made with the application's callbacks.
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &pipelineHost.callbacks);
    EXPECT_EQ(m_deviceHost.Live(), deviceBefore);
    EXPECT_EQ(pipelineHost.Live(), pipelineBefore);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, nullptr);
}

// Global because the observer is a plain function pointer with no argument for the test's own
// data. Pairs are offset and size in bytes.
std::vector<std::pair<uint64_t, uint64_t>> g_tableSyncs;

// Appends the range in the order the syncs happen, so a test can compare the whole list and notice
// an extra sync as well as a wrong one.
void ObserveTableSync(const Core::PipelineTableInternal*, uint64_t offset, uint64_t size)
{
    g_tableSyncs.emplace_back(offset, size);
}

// Bytes the memory manager counts as program memory (pipeline tables'
// records among them).  The histogram is the test binary's own copy: it
// sees the table this binary's code makes, never what the driver library
// loaded behind the loader allocates for its pipelines.
uint64_t ProgramMemoryBytesOfTables()
{
    // No histogram is counted as zero bytes. The test takes differences between two readings, so
    // what was there before does not matter.
    const Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    if (histogram == nullptr) {
        return 0;
    }
    const Mmngr::HistogramBucket* buckets = histogram->GetCell(0, Mmngr::MEM_USAGE_PROGRAM).GetHistogramRecord();
    uint64_t total = 0;
    for (uint32_t i = 0; i < Mmngr::HISTOGRAM_BUCKETS; ++i) {
        // The buckets are read one after another, so the sum is exact while nothing else allocates
        // program memory in this binary.
        total += buckets[i].bytes.load();
    }
    return total;
}

// Blocks of a memory type the device's heaps have handed out and not taken
// back, over every thread's allocator.  Read from the device's own pool,
// which the driver library fills, so pipelines made through the loader are
// counted too.  The type's row must be a heap, as the programs' is.
uint64_t LiveDeviceBlocks(const Core::Device& device, Core::DevMemTypes type)
{
    Mmngr::MemoryAllocatorPoolInternal<Mmngr::DevMemRegionContext, Mmngr::MmngrMetadata>* pool =
        device.GetDevMemAllocator()->GetCommon().GetPool()->GetImpl();
    // The memory type is turned into a row of the pool's table once; the same row is then read in
    // each thread slot.
    const uint32_t row = pool->GetTypeIndex(static_cast<uint8_t>(type));
    uint64_t live = 0;
    for (uint32_t slot = 0; slot < pool->GetPerThreadCapacity(); ++slot) {
        void** allocators = pool->GetTlsAllocators(static_cast<int32_t>(slot), false);
        // A slot may have no allocators yet, or none for this row; both count as no blocks. The
        // row's entry is an untyped pointer, so the cast is right only for a row that is a heap.
        if (allocators != nullptr && allocators[row] != nullptr) {
            live += static_cast<Core::DevMemAllocatorCommon::Heap*>(allocators[row])->GetImpl()->GetLiveCount();
        }
    }
    return live;
}

// A program's blocks: its state images and tables, and its shaders' code.
uint64_t ProgramDeviceBlocks(const Core::Device& device)
{
    // The two types are added up because a program spreads its blocks over both. The result is
    // compared with the programs' own allocation counts.
    return LiveDeviceBlocks(device, Core::DEV_MEM_TYPE_INTERNAL) +
           LiveDeviceBlocks(device, Core::DEV_MEM_TYPE_SHADER_CODE);
}

// No entry point reaches a pipeline table, so the table is driven through
// its interface over the device the loader made, with two graphics
// pipelines made through the loader: the records lie in the device's
// memory, the updated slots hold their pipelines' state addresses, the
// updated range alone is synced, and the table and then the pipelines
// give back every host block and every byte of device memory.
TEST_F(GraphicsPipelineMemoryTest, PipelineTableOverDeviceMemoryHoldsLoaderPipelinesAndReturnsEverything)
{
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(VertexAndFragment(nullptr, vertex, fragment));
    VkPipelineLayout layout = Layout(nullptr);
    VkRenderPass pass = RenderPass(nullptr);
    GraphicsStates states(vertex, fragment, layout, pass);
    // Both entries point at the one states object, so the two pipelines are alike in everything
    // but their own memory. That they end with different state addresses is therefore a real
    // check.
    const VkGraphicsPipelineCreateInfo infos[2] = {states.info, states.info};
    TestSupport::HostAllocator pipelineHost;
    TestSupport::HostAllocator tableHost;
    // Test hook: the device object behind the handle.
    const Core::Device& device = *Core::ApiObjectCast<Core::Device*>(m_device);
    // The expectations below, records in device memory and one host block for them, hold for this
    // scheme, so the test stops if the device was set up another way.
    ASSERT_EQ(device.GetDataDriven2dScheme(), 2u) << "records in device memory";
    g_tableSyncs.clear();
    // The observer is static to the table class and outlives this test, so it is taken off again
    // at the end. Otherwise later tables would keep adding to the list.
    Core::PipelineTableInternal::SetSyncObserver(&ObserveTableSync);
    // memcpy reads the field without asking for an aligned address or a matching type behind the
    // byte pointer.
    const auto read32 = [](const uint8_t* at) {
        uint32_t value = 0;
        std::memcpy(&value, at, sizeof(value));
        return value;
    };
    const auto read64 = [](const uint8_t* at) {
        uint64_t value = 0;
        std::memcpy(&value, at, sizeof(value));
        return value;
    };
    // The first round may leave the device's pools grown; the second is
    // measured.
    for (const bool measured : {false, true}) {
        // Both rounds run the same steps and most checks. The comparison of the host counters with
        // their start is left to the second round, since the first may leave grown pools behind.
        SCOPED_TRACE(measured ? "measured" : "first");
        const int deviceBefore = m_deviceHost.Live();
        const int pipelineBefore = pipelineHost.Live();
        const uint64_t programBytesBefore = ProgramMemoryBytesOfTables();
        const uint64_t programBlocksBefore = ProgramDeviceBlocks(device);
        VkPipeline pipelines[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 2, infos,
                                                            &pipelineHost.callbacks, pipelines),
                  VK_SUCCESS);
        // A second baseline, taken with both pipelines alive, so that the table's own block can be
        // told from theirs.
        const int deviceWithPipelines = m_deviceHost.Live();
        Core::Pipeline* objects[2] = {reinterpret_cast<Core::Pipeline*>(pipelines[0]),
                                      reinterpret_cast<Core::Pipeline*>(pipelines[1])};
        // Every block the two programs hold, and nothing else, lies in the
        // device's program heaps.
        const uint64_t programBlocks = objects[0]->GetProgram()->GetPipelineMemory().GetAllocationCount() +
                                       objects[1]->GetProgram()->GetPipelineMemory().GetAllocationCount();
        EXPECT_GE(programBlocks, 2u);
        EXPECT_EQ(ProgramDeviceBlocks(device), programBlocksBefore + programBlocks);
        {
            // The block around the table ends its life before the pipelines', so the checks after
            // it see what the table's destruction alone gives back.
            Core::PipelineTable table(device, tableHost.allocator);
            VkGraphicsPipelineTableCreateInfoQORVIX info{};
            // Three slots, of which two get filled. Slot 0 stays empty and shows that an update
            // leaves its neighbours alone.
            info.pipelineCount = 3;
            ASSERT_EQ(table.Init(info), EC_SUCCESS);
            ASSERT_NE(table.GetImpl().GetDeviceMemory(), nullptr);
            const uint8_t* records = table.GetImpl().GetRecords();
            ASSERT_NE(records, nullptr);
            // The records are written in place: their CPU address is the device memory's own, not
            // that of a copy on the host.
            EXPECT_EQ(reinterpret_cast<uint64_t>(records), table.GetImpl().GetDeviceMemory()->GetCpuAddr());
            EXPECT_EQ(ProgramMemoryBytesOfTables() - programBytesBefore, 3u * Core::PipelineTableRecord::BYTES);
            // The record memory's object is the device's host block.
            EXPECT_EQ(m_deviceHost.Live() - deviceWithPipelines, 1);

            // Emptied again right before the update, so a sync made while the table was set up is
            // not mistaken for the update's.
            g_tableSyncs.clear();
            // The arguments are the pipelines, the first slot and the count: slot 1 gets
            // objects[0] and slot 2 gets objects[1].
            table.Update(objects, 1, 2);
            // One sync is expected for both slots together: it starts after one record, slot 0's,
            // and covers two.
            const std::vector<std::pair<uint64_t, uint64_t>> expectedSyncs = {
                {Core::PipelineTableRecord::BYTES, 2 * Core::PipelineTableRecord::BYTES}};
            EXPECT_EQ(g_tableSyncs, expectedSyncs);
            EXPECT_EQ(read32(records + Core::PipelineTableRecord::FILLED), 0u);
            for (uint32_t slot = 1; slot < 3; ++slot) {
                SCOPED_TRACE(slot);
                // The slots filled are 1 and 2 and the array starts at 0, hence the shift by one.
                const Core::Pipeline& pipeline = *objects[slot - 1];
                EXPECT_EQ(table.GetPipeline(slot), objects[slot - 1]);
                const uint8_t* record = records + slot * Core::PipelineTableRecord::BYTES;
                EXPECT_EQ(read32(record + Core::PipelineTableRecord::FILLED), 1u);
                // The address comes from the pipeline's program, so the record is compared with
                // its source and not with another copy in the table.
                const uint64_t state = pipeline.GetProgram()->GetVariantInfo(0).psoAddress;
                EXPECT_NE(state, 0u);
                EXPECT_EQ(read64(record + Core::PipelineTableRecord::STATE_ADDRESS), state);
                EXPECT_EQ(read32(record + Core::PipelineTableRecord::VERTEX_BINDINGS),
                          pipeline.GetInfo().GetVertexInputBindingNum());
            }
            // Each pipeline has a state image of its own.
            EXPECT_NE(read64(records + Core::PipelineTableRecord::BYTES + Core::PipelineTableRecord::STATE_ADDRESS),
                      read64(records + 2 * Core::PipelineTableRecord::BYTES +
                             Core::PipelineTableRecord::STATE_ADDRESS));
        }
        // The table is gone and the pipelines still live: its host blocks are all returned, and
        // the device and program counts are back at the numbers taken with the pipelines alive.
        EXPECT_EQ(tableHost.Live(), 0);
        EXPECT_EQ(m_deviceHost.Live(), deviceWithPipelines);
        EXPECT_EQ(ProgramMemoryBytesOfTables(), programBytesBefore);
        EXPECT_EQ(ProgramDeviceBlocks(device), programBlocksBefore + programBlocks);
        for (VkPipeline pipeline : pipelines) {
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &pipelineHost.callbacks);
        }
        // With the pipelines destroyed the program heaps are back where the round began. Live
        // blocks are counted here, not pool sizes, so this holds in the first round too.
        EXPECT_EQ(ProgramDeviceBlocks(device), programBlocksBefore);
        if (measured) {
            EXPECT_EQ(m_deviceHost.Live(), deviceBefore);
            EXPECT_EQ(pipelineHost.Live(), pipelineBefore);
        }
    }
    // Null switches the observing off.
    Core::PipelineTableInternal::SetSyncObserver(nullptr);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, nullptr);
}

// Every host allocation of the creation call, failed in turn: the call
// either succeeds or answers VK_ERROR_OUT_OF_HOST_MEMORY (the application's
// allocator refused, whichever object the block was for) with a null
// handle, and no block stays behind.  A logic operation other than copy
// takes the program blend mode.
TEST_F(GraphicsPipelineLoaderTest, CreationFailingAtAnyAllocationAnswersHostMemoryAndLeavesNoBlock)
{
    // The modules, layout and pass use a counter of their own and are made once, outside the loop.
    // The counter that fails sees nothing but the pipeline's allocations.
    TestSupport::HostAllocator shared;
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(VertexAndFragment(&shared.callbacks, vertex, fragment));
    VkPipelineLayout layout = Layout(&shared.callbacks);
    VkRenderPass pass = RenderPass(&shared.callbacks);
    enum Kind { BOTH_STAGES, NO_FRAGMENT, BLEND_SHADER };
    const char* const names[] = {"vertex and fragment", "vertex only, rasterizer discard",
                                 "a logic operation, blended by a program"};
    for (const Kind kind : {BOTH_STAGES, NO_FRAGMENT, BLEND_SHADER}) {
        SCOPED_TRACE(names[kind]);
        GraphicsStates states(vertex, fragment, layout, pass);
        // The vertex stage is the first entry, so a count of one leaves the fragment stage out.
        // With rasterization discarded no fragment shader is needed.
        if (kind == NO_FRAGMENT) {
            states.info.stageCount = 1;
            states.rasterization.rasterizerDiscardEnable = VK_TRUE;
        }
        if (kind == BLEND_SHADER) {
            // XOR needs the old pixel value, which takes the blend by program. HasBlendShader is
            // checked against this below.
            states.blend.logicOpEnable = VK_TRUE;
            states.blend.logicOp = VK_LOGIC_OP_XOR;
        }
        bool succeeded = false;
        uint64_t failures = 0;
        // Each round fails one allocation, the n-th. If a creation made five, rounds 1 to 5 would
        // each fail and round 6 would find no sixth to refuse and succeed. The cap of 200 ends the
        // loop if success does not come, and the check on succeeded then fails.
        for (uint64_t n = 1; n < 200 && !succeeded; ++n) {
            SCOPED_TRACE(n);
            TestSupport::HostAllocator counter;
            const int before = counter.Live();
            counter.FailOnly(n);
            // A value that is no handle, so a null found after a failure was written by the driver
            // and not left from the start.
            VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x1234));
            const VkResult result = KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1,
                                                                              &states.info, &counter.callbacks,
                                                                              &pipeline);
            if (result == VK_SUCCESS) {
                ASSERT_NE(pipeline, VK_NULL_HANDLE);
                EXPECT_EQ(reinterpret_cast<const Core::Pipeline*>(pipeline)->HasBlendShader(), kind == BLEND_SHADER);
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
                succeeded = true;
            } else {
                EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
                EXPECT_EQ(pipeline, VK_NULL_HANDLE);
                ++failures;
            }
            // Holds for both outcomes: after a failure nothing may be left, and after a success
            // the pipeline has been destroyed above.
            EXPECT_EQ(counter.Live(), before);
        }
        EXPECT_TRUE(succeeded);
        // Guards against an empty pass: if the driver did not use the callbacks, the first round
        // would succeed and nothing would have been tested.
        EXPECT_GT(failures, 3u);
    }
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, &shared.callbacks);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &shared.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, &shared.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, &shared.callbacks);
}

// A sample count the device lacks is taken as 4 with a warning, by the
// state record and the blend object alike.
TEST_F(GraphicsPipelineLoaderTest, EightSamplesBecomeFour)
{
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(VertexAndFragment(nullptr, vertex, fragment));
    VkPipelineLayout layout = Layout(nullptr);
    VkRenderPass pass = RenderPass(nullptr);
    GraphicsStates states(vertex, fragment, layout, pass);
    // The pass keeps its one-sample attachment; the count of 8 comes from the multisample state
    // alone.
    states.multisample.rasterizationSamples = VK_SAMPLE_COUNT_8_BIT;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The capture covers just the creation call, so the warning looked for is the creation's.
    testing::internal::CaptureStderr();
    ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Sample count 8 is not supported, fake to 4x"), std::string::npos) << log;
    // The pipeline stores the replaced count, so code that reads the record later sees 4 and not
    // the 8 asked for.
    EXPECT_EQ(reinterpret_cast<const Core::Pipeline*>(pipeline)->GetInfo().sampleCount, 4u);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, nullptr);
}

// A fragment module the compiler refuses fails the pipeline with its
// message, a null handle and no block left.
TEST_F(GraphicsPipelineLoaderTest, GarbageFragmentModuleFailsWithTheCompilerMessage)
{
    const std::vector<uint32_t> vertexWords = GlslWords(kGraphicsTestVertex, GLSLANG_STAGE_VERTEX);
    // A good module is compiled first and then spoiled in one word, so the rest of it stays well
    // formed and the refusal has a single cause.
    std::vector<uint32_t> garbage(GlslWords(kGraphicsTestFragment, GLSLANG_STAGE_FRAGMENT));
    ASSERT_GT(garbage.size(), 8u);
    // This is the SPIR-V magic 0x07230203 with its bytes in reverse order.
    garbage[0] = 0x03022307;  // wrong magic
    TestSupport::HostAllocator counter;
    const int before = counter.Live();
    VkShaderModule vertex = Module(vertexWords, &counter.callbacks);
    // The module is created from the spoiled words; the refusal is expected later, when the
    // pipeline compiles it.
    VkShaderModule fragment = Module(garbage, &counter.callbacks);
    VkPipelineLayout layout = Layout(&counter.callbacks);
    VkRenderPass pass = RenderPass(&counter.callbacks);
    GraphicsStates states(vertex, fragment, layout, pass);
    VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x1234));
    testing::internal::CaptureStderr();
    // A compile failure is answered with the same code as a refused allocation, so the log line is
    // what tells the two apart.
    EXPECT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &states.info, &counter.callbacks,
                                                        &pipeline),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    // The pair's first pass, the link-time compile's, refuses it.
    EXPECT_NE(log.find("First shader compile fails"), std::string::npos) << log;
    EXPECT_EQ(pipeline, VK_NULL_HANDLE);
    // There is no pipeline to destroy. The balance below therefore also covers what the failed
    // creation had allocated before the compiler refused.
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, &counter.callbacks);
    EXPECT_EQ(counter.Live(), before);
}

TEST_F(GraphicsPipelineLoaderTest, ComputePipelineBindsAtTheComputePointOnly)
{
    TestSupport::HostAllocator counter;
    const int before = counter.Live();
    // The probe shader comes as a ready SPIR-V array, so this test compiles no GLSL.
    const std::vector<uint32_t> words(std::begin(TestSupport::kProbeComputeSpirv),
                                      std::end(TestSupport::kProbeComputeSpirv));
    VkShaderModule module = Module(words, &counter.callbacks);
    VkPipelineLayout layout = Layout(&counter.callbacks);
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(CreateComputePipeline(module, layout, &counter.callbacks, &pipeline), VK_SUCCESS);
    // RecordBind uses a new pool and command buffer each time, so the failed recording that
    // follows cannot affect this one.
    EXPECT_EQ(RecordBind(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline), VK_SUCCESS);
    // A compute program bound at the graphics point fails the recording.
    EXPECT_NE(RecordBind(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline), VK_SUCCESS);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &counter.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, &counter.callbacks);
    EXPECT_EQ(counter.Live(), before);
}

// Bits of a variant's Pso image, counted from the image's first byte.
constexpr unsigned kPsoTopologyBit = 1507;
constexpr unsigned kPsoRenderingDisableBit = 1505;
constexpr unsigned kPsoFsEnableBit = 1761;
constexpr unsigned kPsoDsdBit = 22688 - 20992;
constexpr unsigned kPsoRsdBit = 22560 - 20992;

// Creation reaches the fixed-function translators: what each state makes
// of the variant's image and payload list.
TEST_F(GraphicsPipelineLoaderTest, CreationTranslatesTheFixedFunctionStates)
{
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(VertexAndFragment(nullptr, vertex, fragment));
    VkPipelineLayout layout = Layout(nullptr);
    VkRenderPass colourPass = RenderPass(nullptr);
    // Both passes are made once and shared by the cases; each case builds fresh states, so a
    // change made for one does not reach the next.
    VkRenderPass depthPass = RenderPass(nullptr, true);
    const VkPipelineDepthStencilStateCreateInfo depthTest = DepthTest();

    enum class Case { CullBoth, NoInputAssembly, DepthWithoutColour, FourSamples };
    for (const Case c : {Case::CullBoth, Case::NoInputAssembly, Case::DepthWithoutColour, Case::FourSamples}) {
        SCOPED_TRACE(static_cast<int>(c));
        GraphicsStates states(vertex, fragment, layout, c == Case::DepthWithoutColour ? depthPass : colourPass);
        // The first switch changes the create info and the second, after the creation, checks what
        // came of it. A new case needs a branch in both.
        switch (c) {
            case Case::CullBoth:
                states.rasterization.cullMode = VK_CULL_MODE_FRONT_AND_BACK;
                break;
            case Case::NoInputAssembly:
                // The line-list topology is written to a structure the create info no longer
                // points at. If the driver takes its default, the result is 3, Vulkan's triangle
                // list; a line list would give 1.
                states.info.pInputAssemblyState = nullptr;
                states.inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
                break;
            case Case::DepthWithoutColour:
                // The depth pass has no colour attachment, so the colour blend state is left out
                // and a depth test put in.
                states.info.pDepthStencilState = &depthTest;
                states.info.pColorBlendState = nullptr;
                break;
            case Case::FourSamples:
                states.multisample.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
                break;
        }
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
        // Test hook: the object behind the handle.
        const auto* object = reinterpret_cast<const Core::Pipeline*>(pipeline);
        const uint8_t* pso = object->GetProgram()->GetVariantPso(0);
        ASSERT_NE(pso, nullptr);
        const auto bits = [pso](unsigned bit, unsigned width) { return DescLayout::GetBits(pso, bit, width); };
        const Core::PipelineInfo& info = object->GetInfo();
        switch (c) {
            case Case::CullBoth:
                // Culling both faces leaves no triangle to draw, so it is turned into the
                // rendering-disable bit and the cull field itself stays 0.
                EXPECT_EQ(bits(kPsoRenderingDisableBit, 1), 1u);
                EXPECT_EQ(info.renderingDisabled, 1);
                EXPECT_EQ(bits(kPsoRsdBit + 2, 2), 0u) << "both faces are not the cull field's";
                break;
            case Case::NoInputAssembly:
                EXPECT_EQ(bits(kPsoTopologyBit, 4), 3u);
                EXPECT_EQ(info.topology, 3u);
                EXPECT_EQ(info.primitiveType, 2u);
                EXPECT_EQ(bits(kPsoRenderingDisableBit, 1), 0u);
                break;
            case Case::DepthWithoutColour:
                // The fragment shader writes no depth and there is no colour target, so the depth
                // test can run early and finish the work without the shader.
                EXPECT_EQ(bits(kPsoDsdBit + 36, 2), 1u) << "early ZS";
                EXPECT_EQ(bits(kPsoDsdBit + 45, 1), 1u) << "EzEndPipe";
                EXPECT_EQ(bits(kPsoFsEnableBit, 1), 0u) << "fragment shader off";
                EXPECT_EQ(info.earlyZEndPipe, 1);
                break;
            case Case::FourSamples: {
                EXPECT_EQ(info.sampleCount, 4u);
                const auto want = Core::InternalUniform::BuildSamplePositionPayload(4);
                const Utils::Vector<unsigned int>& words = object->GetPayloads();
                const unsigned int* begin = words.Data();
                const unsigned int* end = begin + words.Size();
                // std::search looks for the whole run of words in order and returns the end when
                // it is not there, so the test does not depend on where in the list the payload
                // sits.
                EXPECT_NE(std::search(begin, end, want.begin(), want.end()), end)
                    << "the sample positions of four samples are in the payload list";
                break;
            }
        }
        // Destroyed in each round, so no pipeline is left when the passes and modules it came from
        // go.
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    }
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, depthPass, nullptr);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, colourPass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, nullptr);
}


// What the compiled stages say reaches the state image: a fragment shader
// writing gl_FragDepth moves the depth test after the shader and has the
// tests use its depth; a vertex shader that never writes gl_Position
// leaves nothing to rasterise, so rendering is off for the pipeline and
// for the draw-time rebuilds that read the dynamic-state record.
TEST_F(GraphicsPipelineLoaderTest, DepthAndPositionWritesOfTheStagesReachTheStateImage)
{
    // Halves the fragment's depth, so the depth to test is known only after the shader has run.
    const char* const depthFragment =
        "#version 450\nvoid main() { gl_FragDepth = gl_FragCoord.z * 0.5; }\n";
    // Writes its varying but not gl_Position. Its fragment partner reads that varying, so the
    // stage interface still matches.
    const char* const positionlessVertex =
        "#version 450\nlayout(location = 0) in vec4 position;\nlayout(location = 0) out vec4 c;\n"
        "void main() { c = position; }\n";
    const char* const positionlessFragment =
        "#version 450\nlayout(location = 0) in vec4 c;\nlayout(location = 0) out vec4 colour;\n"
        "void main() { colour = c; }\n";
    // Gives the same varying as the shader without a position, so it pairs with the same fragment
    // shader, and adds the point size.
    const char* const pointSizeVertex =
        "#version 450\nlayout(location = 0) in vec4 position;\nlayout(location = 0) out vec4 c;\n"
        "void main() { gl_Position = position; gl_PointSize = 4.0; c = position; }\n";
    const struct Case {
        const char* name;
        const char* vertex;
        const char* fragment;
        bool depthPass;
        // The first row expects mode 2, depth output 1, source 3, no early end and the shader on;
        // the second, whose shader writes no depth, expects 1, 0, 2, an early end and the shader
        // off. The first four columns are checked for depth passes alone, so in the colour rows
        // they have no effect.
        unsigned zsMode, depthOut, depthSource, earlyEnd, fsOn, renderingOff;
        unsigned pointSize;  // the binning and the rendering stage's OutputPointSize
    } cases[] = {
        {"fragment writing depth", kGraphicsTestVertex, depthFragment, true, 2, 1, 3, 0, 1, 0, 0},
        {"fragment writing no depth", kGraphicsTestVertex, kGraphicsTestFragment, true, 1, 0, 2, 1, 0, 0, 0},
        {"vertex writing no position", positionlessVertex, positionlessFragment, false, 0, 0, 2, 0, 1, 1, 0},
        {"vertex writing the position", kGraphicsTestVertex, positionlessFragment, false, 0, 0, 2, 0, 1, 0, 0},
        {"vertex writing the point size", pointSizeVertex, positionlessFragment, false, 0, 0, 2, 0, 1, 0, 1},
    };
    VkPipelineLayout layout = Layout(nullptr);
    VkRenderPass colourPass = RenderPass(nullptr);
    VkRenderPass depthPass = RenderPass(nullptr, true);
    const VkPipelineDepthStencilStateCreateInfo depthTest = DepthTest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> vertexWords = GlslWords(c.vertex, GLSLANG_STAGE_VERTEX);
        const std::vector<uint32_t> fragmentWords = GlslWords(c.fragment, GLSLANG_STAGE_FRAGMENT);
        ASSERT_FALSE(vertexWords.empty());
        ASSERT_FALSE(fragmentWords.empty());
        // The modules differ by row, so they are made and destroyed inside the loop; layout and
        // passes are shared.
        VkShaderModule vertex = Module(vertexWords, nullptr);
        VkShaderModule fragment = Module(fragmentWords, nullptr);
        GraphicsStates states(vertex, fragment, layout, c.depthPass ? depthPass : colourPass);
        if (c.depthPass) {
            states.info.pDepthStencilState = &depthTest;
            states.info.pColorBlendState = nullptr;
        }
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
        // Test hook: the object behind the handle.
        const auto* object = reinterpret_cast<const Core::Pipeline*>(pipeline);
        const uint8_t* pso = object->GetProgram()->GetVariantPso(0);
        ASSERT_NE(pso, nullptr);
        // Field offsets count from the start of the depth-stencil descriptor, so its place in the
        // image is added.
        const auto dsd = [pso](unsigned bit, unsigned width) { return DescLayout::GetBits(pso, kPsoDsdBit + bit, width); };
        using namespace DescLayout::Dsd;
        if (c.depthPass) {
            EXPECT_EQ(dsd(ZsOpMode::offset, ZsOpMode::width), c.zsMode);
            EXPECT_EQ(dsd(ODepthEnable::offset, 1), c.depthOut);
            EXPECT_EQ(dsd(DepthDataSource::offset, DepthDataSource::width), c.depthSource);
            EXPECT_EQ(dsd(EzEndPipe::offset, 1), c.earlyEnd);
            // The pipeline's own record has to say the same as the descriptor, since both come
            // from what the compiled fragment shader writes.
            EXPECT_EQ(object->GetInfo().preJudged.fsWritesDepth, c.depthOut);
        }
        EXPECT_EQ(DescLayout::GetBits(pso, kPsoFsEnableBit, 1), c.fsOn);
        EXPECT_EQ(DescLayout::GetBits(pso, kPsoRenderingDisableBit, 1), c.renderingOff);
        // The missing position is kept in several places: the image bit, the pipeline info, the
        // dynamic-state record and the program's variant. They have to agree, or a draw that
        // rebuilds its state would turn rendering back on.
        EXPECT_EQ(object->GetInfo().renderingDisabled, c.renderingOff);
        EXPECT_EQ(object->GetInfo().dynState.binningNoPosition, c.renderingOff);
        EXPECT_EQ(object->GetProgram()->IsBinningNotOutputPosition(0), c.renderingOff != 0);
        // The two descriptors give their bits as absolute positions, so the image's base is
        // subtracted before the read. The point size flag has to be the same in both stages.
        for (const unsigned bit : {DescLayout::Bvsd::STATE_BASE_BIT + DescLayout::Bvsd::OutputPointSize::offset,
                                   DescLayout::Vsd::STATE_BASE_BIT + DescLayout::Vsd::OutputPointSize::offset}) {
            EXPECT_EQ(DescLayout::GetBits(pso, bit - DescLayout::Pso::STATE_BASE_BIT, 1), c.pointSize) << bit;
        }
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
        KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, nullptr);
        KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, nullptr);
    }
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, depthPass, nullptr);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, colourPass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
}

TEST_F(GraphicsPipelineLoaderTest, OptionalStatesLeftNullTakeTheirDefaults)
{
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(VertexAndFragment(nullptr, vertex, fragment));
    VkPipelineLayout layout = Layout(nullptr);
    VkRenderPass pass = RenderPass(nullptr);
    // With rasterization discarded the application may leave out, or leave
    // any pointer in, every state that only rasterization reads: Vulkan says
    // they are ignored, so the driver must not read them.
    const auto* garbage = reinterpret_cast<const void*>(uintptr_t{0x10});
    // The first round leaves the four states null, the second makes them dangling; the result must
    // be the same.
    for (const bool leftDangling : {false, true}) {
        SCOPED_TRACE(leftDangling);
        GraphicsStates states(vertex, fragment, layout, pass);
        // This is what makes the four states below ignorable. Without it Vulkan requires the
        // multisample and viewport states to be real.
        states.rasterization.rasterizerDiscardEnable = VK_TRUE;
        states.info.pMultisampleState =
            leftDangling ? static_cast<const VkPipelineMultisampleStateCreateInfo*>(garbage) : nullptr;
        states.info.pDepthStencilState =
            leftDangling ? static_cast<const VkPipelineDepthStencilStateCreateInfo*>(garbage) : nullptr;
        states.info.pColorBlendState =
            leftDangling ? static_cast<const VkPipelineColorBlendStateCreateInfo*>(garbage) : nullptr;
        states.info.pViewportState =
            leftDangling ? static_cast<const VkPipelineViewportStateCreateInfo*>(garbage) : nullptr;
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
        const auto* object = reinterpret_cast<const Core::Pipeline*>(pipeline);
        const uint8_t* pso = object->GetProgram()->GetVariantPso(0);
        ASSERT_NE(pso, nullptr);
        EXPECT_EQ(DescLayout::GetBits(pso, kPsoRenderingDisableBit, 1), 1u);
        EXPECT_EQ(object->GetInfo().rasterizerDiscard, 1);
        // The count stays 0 because the multisample state was not read; a default of 1 would mean
        // that the driver filled it in.
        EXPECT_EQ(object->GetInfo().sampleCount, 0u);
        EXPECT_EQ(RecordBind(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline), VK_SUCCESS);
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    }
    // The test pass has no depth or stencil attachment: its depth-stencil
    // state is ignored too, even with rasterization on.
    {
        GraphicsStates states(vertex, fragment, layout, pass);
        // Here rasterization stays on and the other states are the real ones, so the missing depth
        // attachment is the one reason for not reading this pointer.
        states.info.pDepthStencilState = static_cast<const VkPipelineDepthStencilStateCreateInfo*>(garbage);
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    }
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, nullptr);
}

}  // namespace

// A pipeline compiled from SPIR-V with its cull mode and depth test
// dynamic, drawn once on the emulated device: the command processor loads
// the variant's state image, applies the draw's patches and stores the
// result into the fresh memory the draw-call descriptor points at.
TEST_F(GraphicsPipelineLoaderTest, ADynamicCullModeDrawLandsThePatchedStateImage)
{
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(VertexAndFragment(nullptr, vertex, fragment));
    VkPipelineLayout layout = Layout(nullptr);
    // A pass without attachments: nothing to allocate behind it.
    EmptyPass empty;
    ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, empty));

    GraphicsStates states(vertex, fragment, layout, empty.pass);
    // The pass has no colour attachment, so the blend state must describe none.
    states.blend.attachmentCount = 0;
    // The pipeline is made with no culling and the command buffer asks for back faces, so a
    // back-face value in the landed image can come from the draw's patch alone.
    states.rasterization.cullMode = VK_CULL_MODE_NONE;
    const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_CULL_MODE_EXT, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE_EXT};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamics;
    states.info.pDynamicState = &dynamic;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
    // Test hook: the variant's state image behind the handle.
    const Core::Program* program = reinterpret_cast<const Core::Pipeline*>(pipeline)->GetProgram();
    ASSERT_NE(program, nullptr);
    // The key comes from GetVariant and the address from that variant's entry. The load recorded
    // for the draw is compared with this address.
    const uint64_t source = program->GetVariantInfo(program->GetVariant(nullptr)).psoAddress;
    ASSERT_NE(source, 0u);
    const auto* sourceBytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(source));
    // A copy taken before anything is submitted. The expected image is built from it, so the
    // source memory need not be read again afterwards.
    const std::vector<uint8_t> image(sourceBytes, sourceBytes + Core::PROGRAM_PSO_BYTES);

    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(pool, cb));
    const VkRenderPassBeginInfo passBegin = empty.Begin();
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The setters come after the bind and before the draw, since the draw is where the current
    // dynamic values are turned into patches.
    KREL_LOADER_FN(vkCmdSetCullMode)(cb, VK_CULL_MODE_BACK_BIT);
    KREL_LOADER_FN(vkCmdSetDepthTestEnable)(cb, VK_FALSE);
    // Test hook: the command buffer's own recording, read back.
    Core::CommandBufferInternal& impl = Core::ApiObjectCast<Core::CommandBuffer*>(cb)->GetImpl();
    // The number of instructions so far. Those beyond it, once recording has ended, are the draw's
    // and the end of the pass.
    const size_t before = Instructions(*impl.GetCommandListPool()).size();
    KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);

    // The draw's sequence: load the image into the area, patch it there,
    // store it to fresh memory.  The expected image is the source with the
    // patches applied.
    const std::vector<Instruction> all = Instructions(*impl.GetCommandListPool());
    const std::vector<Instruction> draw(all.begin() + static_cast<long>(before), all.end());
    // The instruction names its place in bytes, while the layout counts bits.
    constexpr uint32_t PSO_BYTE = DescLayout::Pso::STATE_BASE_BIT / 8;
    constexpr uint32_t LDST = Core::CQ::Cmd::LdSt::opCode;
    bool loaded = false;
    uint64_t fresh = 0;
    std::vector<Instruction> patches;
    // Walks the instructions with two marks: loaded is set by the load of the image, fresh by a
    // store after it. Instructions between the two are collected as patches; those before the load
    // or after the store are passed over unless they load or store the image themselves.
    for (const Instruction& inst : draw) {
        if (inst.opCode == LDST && inst.words.size() == 4 && (inst.words[3] & 0xFFFFU) == PSO_BYTE) {
            // Bit 16 of the last word tells a load from a store. The address is split: its low 32
            // bits are in word 1 and bits 32 to 47 in the low half of word 2, whose high half is
            // the size. Word 1 of 0x1000 with a low half of 1 gives 0x100001000.
            const bool load = ((inst.words[3] >> 16) & 1U) != 0;
            const uint64_t address = inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32;
            EXPECT_EQ(inst.words[2] >> 16, Core::PROGRAM_PSO_BYTES);
            if (load) {
                EXPECT_EQ(address, source);
                loaded = true;
            } else if (loaded) {
                fresh = address;
            }
        } else if (loaded && fresh == 0) {
            patches.push_back(inst);
        }
    }
    ASSERT_TRUE(loaded);
    ASSERT_NE(fresh, 0u);
    // The result must go to other memory than the source, because the source image belongs to the
    // pipeline and other draws load it too.
    EXPECT_NE(fresh, source);
    EXPECT_EQ(fresh % 64, 0u);
    std::vector<uint8_t> expected = image;
    size_t patched = 0;
    // Applies the recorded writes to the copy as the device will. Writes that do not lie wholly
    // inside the image belong to other state and are left out.
    for (const DescWrite& w : DescWrites(patches)) {
        if (w.bit >= DescLayout::Pso::STATE_BASE_BIT &&
            w.bit + w.width <= DescLayout::Pso::STATE_BASE_BIT + Core::PROGRAM_PSO_BYTES * 8) {
            DescLayout::PutBits(expected.data(), w.bit - DescLayout::Pso::STATE_BASE_BIT, w.width, w.value);
            ++patched;
        }
    }
    // Without this a draw that patched nothing would pass, as the expected image would simply
    // equal the source.
    EXPECT_GT(patched, 0u);
    // The memory is not written on the CPU: only the device fills it.
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(fresh)), 0, Core::PROGRAM_PSO_BYTES);

    // The timeout is 20 seconds in nanoseconds. The product is larger than 32 bits hold, hence the
    // 64-bit literal.
    ASSERT_EQ(SubmitAndWait(cb, Fence(), 20ull * 1000 * 1000 * 1000), VK_SUCCESS);

    const auto* stored = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(fresh));
    const std::vector<uint8_t> landed(stored, stored + Core::PROGRAM_PSO_BYTES);
    // The full comparison covers every bit, so it also finds a patch that spills over into a
    // neighbouring field.
    EXPECT_EQ(landed, expected);
    // The fields the two setters asked for, read back from the landed
    // image: back-face culling, and no depth test (compare always, no
    // write).
    constexpr unsigned RSD = DescLayout::Rsd::STATE_BASE_BIT - DescLayout::Pso::STATE_BASE_BIT;
    constexpr unsigned DSD = DescLayout::Dsd::STATE_BASE_BIT - DescLayout::Pso::STATE_BASE_BIT;
    // The value 2 is VK_CULL_MODE_BACK_BIT and the compare value 7 below is VK_COMPARE_OP_ALWAYS.
    // These checks do not depend on the recorded patches, which the expected image was built from.
    EXPECT_EQ(DescLayout::GetBits(stored, RSD + DescLayout::Rsd::CullMode::offset, 2), 2u);
    EXPECT_EQ(DescLayout::GetBits(stored, DSD + DescLayout::Dsd::DepthTestEnable::offset, 1), 0u);
    EXPECT_EQ(DescLayout::GetBits(stored, DSD + DescLayout::Dsd::DepthWriteEnable::offset, 1), 0u);
    EXPECT_EQ(DescLayout::GetBits(stored, DSD + DescLayout::Dsd::DepthCmprOp::offset, 3), 7u);

    // The pool goes first, and with it the command buffer that names the pipeline, the pass and
    // the framebuffer.
    KREL_LOADER_FN(vkDestroyCommandPool)(m_device, pool, nullptr);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, empty.framebuffer, nullptr);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, empty.pass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, fragment, nullptr);
}

// A device that enables the geometry stage, with the validation layer on.
class GeometryPipelineLoaderTest : public GraphicsPipelineLoaderTest {
protected:
    void SetUp() override
    {
        // All three settings are read when the base creates the device, so they come before its
        // SetUp. The feature structure is a member, so the pointer to it stays good.
        m_validation = true;
        m_enabled.geometryShader = VK_TRUE;
        m_enabledFeatures = &m_enabled;
        GraphicsPipelineLoaderTest::SetUp();
    }
    void TearDown() override
    {
        // Destroys what MakeGeometryObjects made, even if it stopped halfway or was not called:
        // the members start null and null handles are ignored. The base follows last, as the
        // device is still needed here.
        if (m_device != VK_NULL_HANDLE) {
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_gsPass, nullptr);
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_gsLayout, nullptr);
            for (VkShaderModule module : m_gsModules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
            }
        }
        GraphicsPipelineLoaderTest::TearDown();
    }

    // The modules, layout and pass of a vertex, geometry and fragment
    // pipeline (made once, destroyed with the fixture); false when one
    // cannot be made.
    bool MakeGeometryObjects()
    {
        const char* const geometrySource =
            "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
            "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); } }\n";
        // The order vertex, geometry, fragment is the order of m_gsModules, and
        // CreateGeometryPipeline picks modules by these indices.
        const std::vector<uint32_t> words[3] = {GlslWords(kGraphicsTestVertex, GLSLANG_STAGE_VERTEX),
                                                GlslWords(geometrySource, GLSLANG_STAGE_GEOMETRY),
                                                GlslWords(kGraphicsTestFragment, GLSLANG_STAGE_FRAGMENT)};
        for (uint32_t i = 0; i < 3; ++i) {
            if (words[i].empty()) {
                // Modules made so far stay in the members, so returning early loses none of them.
                return false;
            }
            m_gsModules[i] = Module(words[i], nullptr);
        }
        m_gsLayout = Layout(nullptr);
        m_gsPass = RenderPass(nullptr);
        return m_gsModules[0] != VK_NULL_HANDLE && m_gsModules[1] != VK_NULL_HANDLE &&
               m_gsModules[2] != VK_NULL_HANDLE && m_gsLayout != VK_NULL_HANDLE && m_gsPass != VK_NULL_HANDLE;
    }
    VkResult CreateGeometryPipeline(VkPipeline& pipeline)
    {
        GraphicsStates states(m_gsModules[0], m_gsModules[2], m_gsLayout, m_gsPass);
        // The vertex entry is copied twice to get a filled structure for the geometry stage, whose
        // stage bit and module are then replaced. The array is a local and has to live until the
        // creation call below returns.
        VkPipelineShaderStageCreateInfo stages[3] = {states.stages[0], states.stages[0], states.stages[1]};
        stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
        stages[1].module = m_gsModules[1];
        states.info.stageCount = 3;
        states.info.pStages = stages;
        return KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &states.info, nullptr,
                                                         &pipeline);
    }

    VkPhysicalDeviceFeatures m_enabled{};
    VkShaderModule m_gsModules[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkPipelineLayout m_gsLayout = VK_NULL_HANDLE;
    VkRenderPass m_gsPass = VK_NULL_HANDLE;
};

// The counting allocator with a reallocation function, which the layer
// requires of any callbacks: the driver reallocates nothing, so a call
// that would move a block fails.
struct ValidCallbacks {
    // Copies the counter's callbacks and puts its own functions in front, each of which passes the
    // call on with the counter's user data. The user data here is this object's address, so it
    // must not be moved and must outlive what is made with it.
    explicit ValidCallbacks(TestSupport::HostAllocator& counter) : inner(counter.callbacks)
    {
        callbacks = inner;
        callbacks.pUserData = this;
        callbacks.pfnAllocation = [](void* user, size_t size, size_t alignment, VkSystemAllocationScope scope) {
            const VkAllocationCallbacks& in = static_cast<ValidCallbacks*>(user)->inner;
            return in.pfnAllocation(in.pUserData, size, alignment, scope);
        };
        callbacks.pfnFree = [](void* user, void* memory) {
            const VkAllocationCallbacks& in = static_cast<ValidCallbacks*>(user)->inner;
            in.pfnFree(in.pUserData, memory);
        };
        // Follows Vulkan's rules for reallocation: a null original is an allocation, and a size of
        // 0 frees the block and returns null. For a real move it returns null and leaves the
        // original block as it was, which means failure.
        callbacks.pfnReallocation = [](void* user, void* original, size_t size, size_t alignment,
                                       VkSystemAllocationScope scope) -> void* {
            const VkAllocationCallbacks& in = static_cast<ValidCallbacks*>(user)->inner;
            if (original == nullptr) {
                return in.pfnAllocation(in.pUserData, size, alignment, scope);
            }
            if (size == 0) {
                in.pfnFree(in.pUserData, original);
            }
            return nullptr;
        };
    }
    VkAllocationCallbacks inner;
    VkAllocationCallbacks callbacks{};
};

// A vertex, geometry and fragment pipeline from SPIR-V is made, bound in a
// command buffer that then ends without an error, and destroyed with every
// block of the application's allocator returned; the layer says nothing.
TEST_F(GeometryPipelineLoaderTest, AVertexGeometryFragmentPipelineIsMadeBoundAndReturnsEveryBlock)
{
    const char* const geometrySource =
        "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
        "layout(location = 0) out vec4 tint;\n"
        "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position;"
        " tint = vec4(float(i)); EmitVertex(); } EndPrimitive(); }\n";
    const char* const fragmentSource =
        "#version 450\nlayout(location = 0) in vec4 tint;\nlayout(location = 0) out vec4 colour;\n"
        "void main() { colour = tint; }\n";
    const std::vector<uint32_t> vertexWords = GlslWords(kGraphicsTestVertex, GLSLANG_STAGE_VERTEX);
    const std::vector<uint32_t> geometryWords = GlslWords(geometrySource, GLSLANG_STAGE_GEOMETRY);
    const std::vector<uint32_t> fragmentWords = GlslWords(fragmentSource, GLSLANG_STAGE_FRAGMENT);
    ASSERT_FALSE(vertexWords.empty());
    ASSERT_FALSE(geometryWords.empty());
    ASSERT_FALSE(fragmentWords.empty());
    TestSupport::HostAllocator counter;
    ValidCallbacks valid(counter);
    const VkAllocationCallbacks* callbacks = &valid.callbacks;
    // Counted through the inner allocator, which sees each allocation and free that the wrapper
    // passes on.
    const int before = counter.Live();
    VkShaderModule vertex = Module(vertexWords, callbacks);
    VkShaderModule geometry = Module(geometryWords, callbacks);
    VkShaderModule fragment = Module(fragmentWords, callbacks);
    VkPipelineLayout layout = Layout(callbacks);
    VkRenderPass pass = RenderPass(callbacks);
    GraphicsStates states(vertex, fragment, layout, pass);
    // The vertex entry is used again as the pattern for the geometry stage. The geometry shader's
    // tint output is what the fragment shader reads at location 0.
    VkPipelineShaderStageCreateInfo stages[3] = {states.stages[0], states.stages[0], states.stages[1]};
    stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
    stages[1].module = geometry;
    states.info.stageCount = 3;
    states.info.pStages = stages;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &states.info, callbacks,
                                                        &pipeline),
              VK_SUCCESS);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(RecordBind(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline), VK_SUCCESS);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, callbacks);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, callbacks);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, callbacks);
    for (VkShaderModule module : {vertex, geometry, fragment}) {
        KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, callbacks);
    }
    EXPECT_EQ(counter.Live(), before);
    // front() is evaluated only when the check fails, because the message is streamed in the
    // failing branch; on an empty list it is not called.
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

namespace {

// Compile calls of the recording that compiled a compute stage.
uint32_t ComputeCompiles()
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < cmpbe_test_record_call_count(); ++i) {
        const cmpbe_test_call& call = *cmpbe_test_record_call(i);
        // A call may report more stages than the record has room for, so the loop also stops at
        // the array's size.
        for (uint32_t s = 0; s < call.count && s < CMPBE_TEST_MAX_STAGES; ++s) {
            count += call.stages[s].stage == CMPBE_V2_STAGE_COMPUTE ? 1 : 0;
        }
    }
    return count;
}

}  // namespace

// The CS3 program is one of the device's internal programs: the first
// geometry pipeline compiles it, and the next one builds its CS3 pass from
// the program the device kept, compiling nothing for it.  (The layer wraps
// the handles, so the passes' descriptors are checked where the driver's
// objects can be reached: the geometry stage's and the internal programs'
// tests.)
TEST_F(GeometryPipelineLoaderTest, TheCs3ProgramIsBuiltOncePerDeviceAndSharedByItsGeometryPipelines)
{
    ASSERT_TRUE(MakeGeometryObjects());
    // Started after the modules, layout and pass exist, so the record holds the pipelines'
    // compiles.
    CmpbeTestRecording recording;
    VkPipeline pipelines[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    ASSERT_EQ(CreateGeometryPipeline(pipelines[0]), VK_SUCCESS);
    // Neither the vertex, the geometry nor the fragment stage is a compute stage, so the one
    // compute compile is the CS3 program's.
    EXPECT_EQ(ComputeCompiles(), 1u);
    // Starts the record again, so the counts that follow belong to the second pipeline alone.
    cmpbe_test_record_start();
    ASSERT_EQ(CreateGeometryPipeline(pipelines[1]), VK_SUCCESS);
    // Its own stages compiled; no CS3.
    EXPECT_GE(cmpbe_test_record_call_count(), 1u);
    EXPECT_EQ(ComputeCompiles(), 0u);
    // Both are bound, the one that built the shared program and the one that found it ready.
    for (VkPipeline pipeline : pipelines) {
        EXPECT_EQ(RecordBind(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline), VK_SUCCESS);
    }
    for (VkPipeline pipeline : pipelines) {
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    }
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

// A CS3 program that cannot be built fails the geometry pipeline with the
// builder's code and one line and leaves no compile result; nothing of it
// is kept, so the next geometry pipeline compiles it.
TEST_F(GeometryPipelineLoaderTest, ACs3ProgramThatCannotBeBuiltFailsTheGeometryPipeline)
{
    ASSERT_TRUE(MakeGeometryObjects());
    CmpbeTestRecording recording;
    // The arguments are how many compiles to let through and how many to fail after that: here the
    // very first one fails.
    cmpbe_test_fail_compiles(0, 1);
    VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
    {
        // The block ends the log catching before the second creation, so the single line counted
        // belongs to the failure.
        TestSupport::LogLines log;
        EXPECT_EQ(CreateGeometryPipeline(pipeline), VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(log.Count("CORE", "ERROR", "Geometry CS3 program cannot be built."), 1) << log.Text();
    }
    EXPECT_EQ(pipeline, VK_NULL_HANDLE);
    // One call, and it is the compute one: the CS3 program comes first, and after its failure the
    // pipeline's own stages are not compiled.
    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    EXPECT_EQ(cmpbe_test_record_call(0)->stages[0].stage, CMPBE_V2_STAGE_COMPUTE);
    EXPECT_NE(cmpbe_test_record_call(0)->result, 0);
    EXPECT_EQ(cmpbe_test_record_live_results(), 0u);

    // Turns the failing off. The compute compile counted next shows that the failed attempt was
    // not remembered as built.
    cmpbe_test_fail_compiles(0, 0);
    cmpbe_test_record_start();
    ASSERT_EQ(CreateGeometryPipeline(pipeline), VK_SUCCESS);
    EXPECT_EQ(ComputeCompiles(), 1u);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

namespace {

// A 64 x 32 D32 depth image with its memory and view, made through the
// loader for a depth-only pass.
struct LoaderDepthTarget {
    // Holds the handles and nothing more; it has no destructor, so the test destroys them in its
    // own order.
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};


// Depth-only passes (shadow maps, depth pre-passes) and rasterizer-discard
// pipelines have no fragment stage of their own: each is made with the
// device's empty fragment shader, without a warning, and is bound and drawn
// in a pass that runs on the device to its fence.
TEST_F(GraphicsPipelineLoaderTest, PipelinesWithoutAFragmentStageAreMadeBoundDrawnAndCompleted)
{
    // No vertex input: the draw needs no vertex buffer.
    const std::vector<uint32_t> vertexWords = GlslWords(
        "#version 450\nvoid main() { gl_Position = vec4(float(gl_VertexIndex), 0.0, 0.5, 1.0); }\n",
        GLSLANG_STAGE_VERTEX);
    ASSERT_FALSE(vertexWords.empty());
    // Counts the module, the layout and the pipelines. The image, passes and command objects use
    // the default allocator and are not part of the balance at the end.
    TestSupport::HostAllocator host;
    VkShaderModule vertex = Module(vertexWords, &host.callbacks);
    VkPipelineLayout layout = Layout(&host.callbacks);

    // The depth target and its pass.
    LoaderDepthTarget depth;
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_D32_SFLOAT;
    imageInfo.extent = {64, 32, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &imageInfo, nullptr, &depth.image), VK_SUCCESS);
    VkMemoryRequirements requirements{};
    KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, depth.image, &requirements);
    ASSERT_NE(requirements.memoryTypeBits, 0u);
    VkMemoryAllocateInfo memoryInfo{};
    memoryInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    memoryInfo.allocationSize = requirements.size;
    // Takes the lowest memory type the image allows: bits 0110 give index 1. The assertion before
    // it that some bit is set is what makes the loop end.
    while ((requirements.memoryTypeBits & (1U << memoryInfo.memoryTypeIndex)) == 0) {
        ++memoryInfo.memoryTypeIndex;
    }
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &memoryInfo, nullptr, &depth.memory), VK_SUCCESS);
    // The memory is bound before the view is made, as Vulkan requires of a view's image.
    ASSERT_EQ(KREL_LOADER_FN(vkBindImageMemory)(m_device, depth.image, depth.memory, 0), VK_SUCCESS);
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = depth.image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = VK_FORMAT_D32_SFLOAT;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    ASSERT_EQ(KREL_LOADER_FN(vkCreateImageView)(m_device, &viewInfo, nullptr, &depth.view), VK_SUCCESS);
    VkAttachmentDescription depthAttachment{};
    depthAttachment.format = VK_FORMAT_D32_SFLOAT;
    depthAttachment.samples = VK_SAMPLE_COUNT_1_BIT;
    depthAttachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depthAttachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depthAttachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    depthAttachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    depthAttachment.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference depthReference = {0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    // Without depth the subpass and the pass have no attachment at all, and the two references
    // passed in are not used.
    const auto makePass = [this](bool withDepth, const VkAttachmentDescription& attachment,
                                 const VkAttachmentReference& reference) {
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.pDepthStencilAttachment = withDepth ? &reference : nullptr;
        VkRenderPassCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.attachmentCount = withDepth ? 1 : 0;
        info.pAttachments = withDepth ? &attachment : nullptr;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        VkRenderPass pass = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &info, nullptr, &pass), VK_SUCCESS);
        return pass;
    };
    const VkPipelineDepthStencilStateCreateInfo depthTest = DepthTest();

    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    // One fence for both cases, created unsignalled and reset before each submission.
    VkFence fence = VK_NULL_HANDLE;
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    ASSERT_EQ(KREL_LOADER_FN(vkCreateFence)(m_device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
    uint32_t queueId = 0;
    uint64_t page = 0;
    // Test hook: the kernel queue behind the loader's queue.
    Core::ApiObjectCast<Core::Queue*>(m_queues[0])->GetTriQueue()->GetSWCtx(queueId, page);

    const struct {
        const char* name;
        bool depthOnly;
    } cases[] = {{"depth only", true}, {"rasterizer discard, no multisample state", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkRenderPass pass = makePass(c.depthOnly, depthAttachment, depthReference);
        // The attachment count has to match the pass: one depth view, or none for the discard
        // case.
        const VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                             nullptr,
                                             0,
                                             pass,
                                             c.depthOnly ? 1U : 0U,
                                             c.depthOnly ? &depth.view : nullptr,
                                             64,
                                             32,
                                             1};
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateFramebuffer)(m_device, &fbInfo, nullptr, &framebuffer), VK_SUCCESS);
        GraphicsStates states(vertex, VK_NULL_HANDLE, layout, pass);
        // A count of one keeps the driver from reading the fragment entry, whose module is null.
        states.info.stageCount = 1;
        // The shader makes its position from the vertex index, so the binding and attribute that
        // GraphicsStates describes are switched off by their counts.
        states.vertexInput.vertexBindingDescriptionCount = 0;
        states.vertexInput.vertexAttributeDescriptionCount = 0;
        states.info.pColorBlendState = nullptr;
        if (c.depthOnly) {
            states.info.pDepthStencilState = &depthTest;
        } else {
            // With rasterization discarded, both the multisample and the viewport state may be
            // left out.
            states.rasterization.rasterizerDiscardEnable = VK_TRUE;
            states.info.pMultisampleState = nullptr;
            states.info.pViewportState = nullptr;
        }
        VkPipeline pipeline = VK_NULL_HANDLE;
        // The capture is ended right after the call and before anything is asserted, so it is
        // closed even when the creation fails.
        testing::internal::CaptureStderr();
        const VkResult created = KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &states.info,
                                                                           &host.callbacks, &pipeline);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(created, VK_SUCCESS) << log;
        ASSERT_NE(pipeline, VK_NULL_HANDLE);
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        // Test hook: the program carries the empty fragment stage.
        const Core::Program* program = reinterpret_cast<const Core::Pipeline*>(pipeline)->GetProgram();
        ASSERT_NE(program, nullptr);
        // The application gave the vertex stage alone, yet the mask has the fragment bit, which
        // the driver's empty shader adds.
        EXPECT_EQ(program->GetInfo().stageMask, Core::PROGRAM_STAGE_VERTEX | Core::PROGRAM_STAGE_FRAGMENT);

        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(pool, cb));
        ASSERT_NE(cb, VK_NULL_HANDLE);
        // The clear value is read in the depth case alone; the discard case passes a count of 0.
        VkClearValue clear{};
        clear.depthStencil = {1.0f, 0};
        const VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                              nullptr,
                                              pass,
                                              framebuffer,
                                              {{0, 0}, {64, 32}},
                                              c.depthOnly ? 1U : 0U,
                                              &clear};
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // The three vertices are (0, 0), (1, 0) and (2, 0), a triangle without area. The test asks
        // that the work completes and does not look at pixels.
        KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        // The fence is still signalled from the round before; without the reset the second wait
        // would return at once. In the first round the reset changes nothing.
        ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &fence), VK_SUCCESS);
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &submit, fence), VK_SUCCESS);
        ASSERT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, VK_TRUE, 20ull * 1000 * 1000 * 1000),
                  VK_SUCCESS);
        // Checked apart from the fence: the wait tells that the submission ended, this that the
        // command processor met no fault on the way.
        EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);

        // Freed and destroyed after the wait, when the device no longer uses them.
        KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, pool, 1, &cb);
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, &host.callbacks);
        KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, framebuffer, nullptr);
        KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, nullptr);
    }
    KREL_LOADER_FN(vkDestroyFence)(m_device, fence, nullptr);
    KREL_LOADER_FN(vkDestroyCommandPool)(m_device, pool, nullptr);
    // The view goes before the image it was made from, and the memory after the image that is
    // bound to it.
    KREL_LOADER_FN(vkDestroyImageView)(m_device, depth.view, nullptr);
    KREL_LOADER_FN(vkDestroyImage)(m_device, depth.image, nullptr);
    KREL_LOADER_FN(vkFreeMemory)(m_device, depth.memory, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, &host.callbacks);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, &host.callbacks);
    EXPECT_EQ(host.Live(), 0);
}

// Creating arrays: every create info is tried and the first failure is the
// result, unless the failed one asks for an early return, which nulls the
// rest and reads no further create info.
TEST_F(GraphicsPipelineLoaderTest, ArraysAnswerTheFirstFailureAndEarlyReturnReadsNoFurther)
{
    PairObjects objects(*this);
    ASSERT_TRUE(objects.ok);
    GraphicsStates states(objects.vertex, objects.fragment, objects.layout, objects.pass);
    VkVertexInputBindingDescription bindings[17] = {};
    for (uint32_t i = 0; i < 17; ++i) {
        bindings[i] = {i, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    }
    // A copy of the good vertex input with 17 bindings, one more than the driver takes. Pointing a
    // create info at it makes that one fail.
    VkPipelineVertexInputStateCreateInfo tooMany = states.vertexInput;
    tooMany.vertexBindingDescriptionCount = 17;
    tooMany.pVertexBindingDescriptions = bindings;

    // Three create infos ending where an unreadable page begins: reading
    // one past the second faults the test.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two pages in one mapping: the first stays usable, the second is closed when a case needs it.
    void* region = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    // Places two create infos so that the second ends exactly at the page border. With 4096-byte
    // pages and structures of 144 bytes they start at offset 3808, and a third would start at
    // 4096, in the closed page.
    auto* infos = reinterpret_cast<VkGraphicsPipelineCreateInfo*>(static_cast<uint8_t*>(region) + page -
                                                                 2 * sizeof(VkGraphicsPipelineCreateInfo));
    const struct {
        const char* name;
        VkPipelineCreateFlags flags[3];
        // fails marks the entries that get too many bindings. In the last case the first entry
        // fails by its flag instead, as it forbids compiling, so its column says false although no
        // pipeline is made.
        bool fails[3];
        bool thirdReadable;
        VkResult result;
        bool made[3];
    } cases[] = {
        {"second fails", {0, 0, 0}, {false, true, false}, true, VK_ERROR_OUT_OF_HOST_MEMORY, {true, false, true}},
        {"second fails and returns early",
         {0, VK_PIPELINE_CREATE_EARLY_RETURN_ON_FAILURE_BIT, 0},
         {false, true, false},
         false,
         VK_ERROR_OUT_OF_HOST_MEMORY,
         {true, false, false}},
        // The first failure's result, whatever the later ones answer.
        {"first and third fail",
         {VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT, 0, 0},
         {false, false, true},
         true,
         VK_PIPELINE_COMPILE_REQUIRED,
         {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case before may have left the second page closed, so it is opened again first.
        ASSERT_EQ(mprotect(static_cast<uint8_t*>(region) + page, page, PROT_READ | PROT_WRITE), 0);
        // When the third entry is to be read, the array starts in the middle of the first page:
        // 2048 plus three times 144 is 2480, well inside it.
        VkGraphicsPipelineCreateInfo* base = c.thirdReadable ? reinterpret_cast<VkGraphicsPipelineCreateInfo*>(
                                                                   static_cast<uint8_t*>(region) + page / 2)
                                                             : infos;
        for (uint32_t i = 0; i < 3; ++i) {
            if (i == 2 && !c.thirdReadable) {
                // The third entry lies in the page about to be closed and is left unwritten:
                // nobody may read it.
                break;
            }
            base[i] = states.info;
            base[i].flags = c.flags[i];
            if (c.fails[i]) {
                base[i].pVertexInputState = &tooMany;
            }
        }
        if (!c.thirdReadable) {
            ASSERT_EQ(mprotect(static_cast<uint8_t*>(region) + page, page, PROT_NONE), 0);
        }
        VkPipeline pipelines[3];
        for (VkPipeline& p : pipelines) {
            // No entry starts out null, so a null found afterwards was written by the driver,
            // including the entry it did not try.
            p = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
        }
        EXPECT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 3, base, nullptr, pipelines),
                  c.result);
        for (uint32_t i = 0; i < 3; ++i) {
            // Compares each slot with the table: with early return the third is null, without it
            // the third is made although the second failed.
            EXPECT_EQ(pipelines[i] != VK_NULL_HANDLE, c.made[i]) << i;
            if (pipelines[i] != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipelines[i], nullptr);
            }
        }
    }
    ASSERT_EQ(munmap(region, 2 * page), 0);
}

// The driver takes 16 vertex bindings and attributes at locations 0 to 15.
TEST_F(GraphicsPipelineLoaderTest, VertexInputPastSixteenBindingsOrLocationFifteenFailsThePipeline)
{
    PairObjects objects(*this);
    ASSERT_TRUE(objects.ok);
    // One more than the limit of both. Attribute i sits at location i and all of them read binding
    // 0, so any count from 1 up gives a valid set as far as the limits allow.
    VkVertexInputBindingDescription bindings[17] = {};
    VkVertexInputAttributeDescription attributes[17] = {};
    for (uint32_t i = 0; i < 17; ++i) {
        bindings[i] = {i, 16, VK_VERTEX_INPUT_RATE_VERTEX};
        attributes[i] = {i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    }
    const struct {
        const char* name;
        uint32_t bindings;
        uint32_t attributes;
        uint32_t lastLocation;
        VkResult result;
    } cases[] = {
        {"sixteen of each up to location 15", 16, 16, 15, VK_SUCCESS},
        {"seventeen bindings", 17, 1, 0, VK_ERROR_OUT_OF_HOST_MEMORY},
        {"seventeen attributes", 1, 17, 16, VK_ERROR_OUT_OF_HOST_MEMORY},
        {"location 16", 1, 1, 16, VK_ERROR_OUT_OF_HOST_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsStates states(objects.vertex, objects.fragment, objects.layout, objects.pass);
        VkVertexInputAttributeDescription used[17];
        std::copy(std::begin(attributes), std::end(attributes), used);
        // Moves the last used attribute to the location under test. In the "location 16" case the
        // only attribute goes there, so the location alone breaks the limit; with 17 attributes
        // the last is at 16 anyway.
        used[c.attributes - 1].location = c.lastLocation;
        states.vertexInput.vertexBindingDescriptionCount = c.bindings;
        states.vertexInput.pVertexBindingDescriptions = bindings;
        states.vertexInput.vertexAttributeDescriptionCount = c.attributes;
        states.vertexInput.pVertexAttributeDescriptions = used;
        VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
        EXPECT_EQ(CreatePipeline(states.info, pipeline), c.result);
        EXPECT_EQ(pipeline != VK_NULL_HANDLE, c.result == VK_SUCCESS);
        // Destroying the null handle of a failed case does nothing.
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    }
}

// A compile the compiler fails names its pass in the log and fails the
// pipeline; the vertex and fragment pair compiles in two passes.
TEST_F(GraphicsPipelineLoaderTest, AFailingCompileNamesItsPassAndFailsThePipeline)
{
    PairObjects objects(*this);
    ASSERT_TRUE(objects.ok);
    // Made after the modules, so the two calls counted below are the pipeline's two passes.
    CmpbeTestRecording recording;
    {
        GraphicsStates states(objects.vertex, objects.fragment, objects.layout, objects.pass);
        VkPipeline pipeline = VK_NULL_HANDLE;
        // A plain run first: it shows that the pair takes two calls with different flags, which
        // the skip counts in the table below rest on.
        ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
        ASSERT_EQ(cmpbe_test_record_call_count(), 2u);
        EXPECT_EQ(cmpbe_test_record_call(0)->flags, 7u);
        EXPECT_EQ(cmpbe_test_record_call(1)->flags, 8u);
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    }
    const struct {
        const char* name;
        // How many compiles succeed before the one that fails: 0 fails the first pass, 1 lets it
        // through and fails the second.
        uint32_t skip;
        const char* message;
    } cases[] = {{"first pass", 0, "First shader compile fails"}, {"second pass", 1, "Second shader compile fails"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_test_record_start();
        cmpbe_test_fail_compiles(c.skip, 1);
        GraphicsStates states(objects.vertex, objects.fragment, objects.layout, objects.pass);
        VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
        TestSupport::LogLines log;
        EXPECT_EQ(CreatePipeline(states.info, pipeline), VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(log.Count("VK", "WARNING", c.message), 1) << log.Text();
        EXPECT_EQ(pipeline, VK_NULL_HANDLE);
        // No result may stay alive. In the second case this includes the result of the first pass,
        // which had succeeded.
        EXPECT_EQ(cmpbe_test_record_live_results(), 0u);
    }

    // A compute pipeline compiles in one call.
    cmpbe_test_record_start();
    // Set again because the failure ordered in the loop was for one compile and is used up.
    cmpbe_test_fail_compiles(0, 1);
    const std::vector<uint32_t> words(std::begin(TestSupport::kProbeComputeSpirv),
                                      std::end(TestSupport::kProbeComputeSpirv));
    VkShaderModule compute = Module(words, nullptr);
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, compute,
                  "main", nullptr};
    info.layout = objects.layout;
    VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0xBAD});
    {
        TestSupport::LogLines log;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateComputePipelines)(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        // The message names no pass, as there is just one; the count of 1 also shows that it is
        // logged once.
        EXPECT_EQ(log.Count("VK", "WARNING", "Shader compile fails"), 1) << log.Text();
    }
    EXPECT_EQ(pipeline, VK_NULL_HANDLE);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, compute, nullptr);
}

// A pipeline without a fragment stage compiles the device's empty
// fragment shader with its own stages.
TEST_F(GraphicsPipelineLoaderTest, APipelineWithoutFragmentStageSendsTheEmptyFragmentShader)
{
    const std::vector<uint32_t> vertexWords = GlslWords(kGraphicsTestVertex, GLSLANG_STAGE_VERTEX);
    VkShaderModule vertex = Module(vertexWords, nullptr);
    VkPipelineLayout layout = Layout(nullptr);
    // A depth-only pass, so a pipeline without a fragment stage has nothing to write colour to.
    VkRenderPass pass = RenderPass(nullptr, true);
    GraphicsStates states(vertex, VK_NULL_HANDLE, layout, pass);
    states.info.stageCount = 1;
    states.info.pColorBlendState = nullptr;
    // The test compiles the same source on its own, so the driver's built-in words can be compared
    // with it byte for byte.
    const std::vector<uint32_t> empty =
        GlslWords("#version 320 es\nvoid main()\n{}", GLSLANG_STAGE_FRAGMENT);
    ASSERT_FALSE(empty.empty());
    // Started after that compile and after the module is made, so call 0 is the pipeline's first.
    CmpbeTestRecording recording;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
    ASSERT_GE(cmpbe_test_record_call_count(), 1u);
    const cmpbe_test_call& call = *cmpbe_test_record_call(0);
    // Two stages go in together though the application gave one. The fragment stage is first in
    // the list, so index 0 is the empty shader and index 1 the application's vertex shader.
    ASSERT_EQ(call.count, 2u);
    EXPECT_EQ(call.stages[0].stage, CMPBE_V2_STAGE_FRAGMENT);
    EXPECT_EQ(call.stages[1].stage, CMPBE_V2_STAGE_VERTEX);
    EXPECT_STREQ(call.stages[0].entry_name, "main");
    // Equal sizes are asserted first, so the comparison does not run past either buffer.
    ASSERT_EQ(call.stages[0].source_size, empty.size() * 4);
    EXPECT_EQ(memcmp(call.stages[0].source, empty.data(), empty.size() * 4), 0);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, pass, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, vertex, nullptr);
}

// A stencil test that is off reads no stencil operations: the pipeline
// keeps none of the application's leftovers, unless the test may be
// switched on at draw time.
TEST_F(GraphicsPipelineLoaderTest, StencilOperationsOfADisabledStencilTestAreZero)
{
    PairObjects objects(*this, true);
    ASSERT_TRUE(objects.ok);
    // All the operations checked below have non-zero values, so a kept one cannot be taken for one
    // set to zero.
    const VkStencilOpState ops = {VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_INCREMENT_AND_CLAMP, VK_STENCIL_OP_INVERT,
                                  VK_COMPARE_OP_EQUAL, 0xFF, 0xFF, 1};
    const VkDynamicState dynamicTest = VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE;
    const struct {
        const char* name;
        VkBool32 enabled;
        bool dynamic;
        // True when the operations must survive: the test is on, or it is off but dynamic, in
        // which case a command may switch it on and the draw then needs them.
        bool kept;
    } cases[] = {{"off", VK_FALSE, false, false}, {"on", VK_TRUE, false, true}, {"dynamic", VK_FALSE, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsStates states(objects.vertex, objects.fragment, objects.layout, objects.pass);
        states.info.pColorBlendState = nullptr;
        VkPipelineDepthStencilStateCreateInfo depthStencil{};
        depthStencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        depthStencil.depthTestEnable = VK_TRUE;
        depthStencil.depthCompareOp = VK_COMPARE_OP_LESS;
        depthStencil.stencilTestEnable = c.enabled;
        depthStencil.front = ops;
        depthStencil.back = ops;
        states.info.pDepthStencilState = &depthStencil;
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 1;
        dynamic.pDynamicStates = &dynamicTest;
        // The dynamic state is always built but linked in for the dynamic case alone.
        states.info.pDynamicState = c.dynamic ? &dynamic : nullptr;
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(CreatePipeline(states.info, pipeline), VK_SUCCESS);
        const Core::PipelineStencilState& kept =
            reinterpret_cast<const Core::Pipeline*>(pipeline)->GetInfo().dsState.stencilOps;
        // Both faces were given the same operations and must be treated alike: in the "off" case
        // the three values are 0, in the other two they are the application's.
        for (const Core::PipelineStencilOps* face : {&kept.front, &kept.back}) {
            EXPECT_EQ(face->failOp, c.kept ? uint32_t{VK_STENCIL_OP_REPLACE} : 0u);
            EXPECT_EQ(face->passOp, c.kept ? uint32_t{VK_STENCIL_OP_INCREMENT_AND_CLAMP} : 0u);
            EXPECT_EQ(face->compareOp, c.kept ? uint32_t{VK_COMPARE_OP_EQUAL} : 0u);
        }
        KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    }
}

}  // namespace
