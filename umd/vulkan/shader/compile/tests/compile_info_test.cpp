// The compile requests built from graphics, compute and internal create
// infos.
#include <gtest/gtest.h>

#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/compile/internal_pipeline_create_info.h"
#include "umd/vulkan/shader/compile/shader_module.h"

namespace {

// Holds the create infos and device facts a test adjusts before calling Build. The create info
// points at the multisample and vertex input members of the same object, so a copied fixture would
// still refer to the original's state. Tests declare it before their modules, which are then
// destroyed first and return their memory while the allocator still exists.
struct CompileInfoFixture {
    CompileInfoFixture()
    {
        // ShaderModule::Init copies the words without parsing them, so one value repeated in every
        // slot is enough.
        for (auto& word : code) {
            word = 0x07230203;
        }
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        create.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        create.pMultisampleState = &multisample;
        create.pVertexInputState = &vertexInput;
    }

    // Initialises the module with the first words of the code array and returns its address as the
    // handle, so the module must outlive every use of that handle. At most 8 words may be asked
    // for, because Init reads that many from the array.
    VkShaderModule Module(Core::ShaderModule& module, uint32_t words)
    {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // Vulkan counts codeSize in bytes: 5 words become 20.
        info.codeSize = words * 4;
        info.pCode = code;
        EXPECT_EQ(module.Init(info), VK_SUCCESS);
        return reinterpret_cast<VkShaderModule>(&module);
    }

    VkPipelineShaderStageCreateInfo Stage(VkShaderStageFlagBits bit, VkShaderModule module, const char* name)
    {
        VkPipelineShaderStageCreateInfo stage{};
        stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage.stage = bit;
        stage.module = module;
        stage.pName = name;
        return stage;
    }

    // Reads the fixture's state at the time of the call, so changes to create, vertexInput,
    // multisample or device must come first. Without an argument the subpass facts keep their
    // defaults.
    Core::CompileInfo Build(const Core::CompileSubpassFacts& subpass = {})
    {
        return Core::BuildGraphicsCompileInfo(create, subpass, nullptr, device, nullptr, nullptr);
    }

    uint32_t code[8];
    TestSupport::HostAllocator counter;
    // Initialised from counter, which must therefore stay declared above it.
    Core::HostMemAllocator allocator = counter.Allocator();
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    VkGraphicsPipelineCreateInfo create{};
    Core::CompileDeviceFacts device{};
};

// Three stages go in, two of them vertex stages, and two entries must come out. The two modules
// differ in length, so name, size and code address each show which vertex stage was kept.
TEST(CompileInfo, TwoStagesOfOneKindKeepTheLater)
{
    CompileInfoFixture f;
    Core::ShaderModule first(nullptr, f.allocator, Core::ApiMode::VULKAN);
    Core::ShaderModule second(nullptr, f.allocator, Core::ApiMode::VULKAN);
    // 2 words make 8 bytes here, against the 20 bytes of the second module.
    const VkShaderModule firstHandle = f.Module(first, 2);
    const VkPipelineShaderStageCreateInfo stages[3] = {
        f.Stage(VK_SHADER_STAGE_VERTEX_BIT, firstHandle, "first"),
        f.Stage(VK_SHADER_STAGE_FRAGMENT_BIT, firstHandle, "fs"),
        f.Stage(VK_SHADER_STAGE_VERTEX_BIT, f.Module(second, 5), "second"),
    };
    f.create.stageCount = 3;
    f.create.pStages = stages;
    const Core::CompileInfo info = f.Build();
    ASSERT_TRUE(Core::HasShader(info.m_shaderModules, Core::SHADER_KIND_VERTEX));
    const Core::ShaderModuleInfo* vertex = info.m_shaderModules.Find(Core::SHADER_KIND_VERTEX);
    EXPECT_STREQ(vertex->entryName, "second");
    EXPECT_EQ(vertex->source.size, 20u);
    // The same address, not merely equal words: the request refers to the copy the module owns, so
    // the module has to live as long as the request is used.
    EXPECT_EQ(vertex->source.data, second.GetCode());
    EXPECT_EQ(vertex->source.type, Core::SHADER_BINARY_SOURCE);
    // One vertex and one fragment entry; the replaced vertex stage leaves no third.
    EXPECT_EQ(info.m_shaderModules.Size(), 2u);
    EXPECT_TRUE(Core::HasFragmentShader(info.m_shaderModules));
    EXPECT_EQ(info.m_compileFlags, 15u);
}

// Changes one property of the matching layout at a time (order, attribute count, stride) and
// checks that each change alone keeps the flag clear.
TEST(CompileInfo, OnlyTheExactPackedVertexLayoutSetsFlag4)
{
    const VkVertexInputBindingDescription binding16 = {0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputBindingDescription binding20 = {0, 20, VK_VERTEX_INPUT_RATE_VERTEX};
    using A = VkVertexInputAttributeDescription;
    // The formats take 8, 4 and 4 bytes, which fill the 16-byte stride exactly. The second
    // attribute names binding 3 although only binding 0 is described, so the expected match shows
    // that the attribute's binding number plays no part.
    const std::vector<A> packed = {{0, 0, VK_FORMAT_R16G16B16A16_SFLOAT, 0},
                                   {1, 3, VK_FORMAT_R8G8B8A8_SNORM, 8},
                                   {2, 0, VK_FORMAT_R16G16_SFLOAT, 12}};
    const std::vector<A> reordered = {packed[1], packed[0], packed[2]};
    // The first three attributes still match; only the extra one can make this case fail, so a
    // comparison that stopped after three would be caught.
    std::vector<A> fourth = packed;
    fourth.push_back({3, 0, VK_FORMAT_R32_SFLOAT, 0});
    const struct {
        const char* name;
        const VkVertexInputBindingDescription* binding;
        // A reference, so the vectors above must outlive the table.
        const std::vector<A>& attributes;
        bool packed;
    } cases[] = {
        {"the packed layout, offsets and bindings not examined", &binding16, packed, true},
        {"another order", &binding16, reordered, false},
        {"a fourth attribute", &binding16, fourth, false},
        {"another stride", &binding20, packed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no vertex input state carries over from the case before.
        CompileInfoFixture f;
        f.vertexInput.vertexBindingDescriptionCount = 1;
        f.vertexInput.pVertexBindingDescriptions = c.binding;
        f.vertexInput.vertexAttributeDescriptionCount = static_cast<uint32_t>(c.attributes.size());
        f.vertexInput.pVertexAttributeDescriptions = c.attributes.data();
        EXPECT_EQ((f.Build().m_flags & Core::COMPILE_FLAG_PACKED_VERTEX_INPUT) != 0, c.packed);
    }
}

// Covers three facts drawn from formats: whether depth is a D24 format, which colour targets are
// sRGB, and which vertex attributes are BGRA.
TEST(CompileInfo, DepthD24AndTargetFacts)
{
    const struct {
        VkFormat depth;
        bool d24;
    } depths[] = {{VK_FORMAT_D24_UNORM_S8_UINT, true},
                  {VK_FORMAT_X8_D24_UNORM_PACK32, true},
                  {VK_FORMAT_D32_SFLOAT_S8_UINT, false},
                  {VK_FORMAT_UNDEFINED, false}};
    // Both 24-bit layouts count, with or without stencil; a float depth format and an absent one
    // do not.
    for (const auto& c : depths) {
        SCOPED_TRACE(c.depth);
        CompileInfoFixture f;
        Core::CompileSubpassFacts subpass;
        subpass.depthStencilFormat = c.depth;
        EXPECT_EQ(f.Build(subpass).m_depthIsD24, c.d24);
    }

    CompileInfoFixture f;
    Core::CompileSubpassFacts subpass;
    // Only the first three entries are in use. The fourth is sRGB on purpose: reading past the
    // count would set bit 3 and turn the expected mask 0x6 into 0xE.
    subpass.colorCount = 3;
    subpass.colorFormats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    subpass.colorFormats[1] = VK_FORMAT_R8G8B8A8_SRGB;
    subpass.colorFormats[2] = VK_FORMAT_B8G8R8A8_SRGB;
    subpass.colorFormats[3] = VK_FORMAT_R8G8B8A8_SRGB;  // past the count
    // The locations are neither in order nor contiguous, so the table position and the location of
    // an attribute cannot be confused.
    const VkVertexInputAttributeDescription attributes[2] = {{3, 0, VK_FORMAT_B8G8R8A8_UNORM, 0},
                                                             {1, 0, VK_FORMAT_R8G8B8A8_UNORM, 4}};
    f.vertexInput.vertexAttributeDescriptionCount = 2;
    f.vertexInput.pVertexAttributeDescriptions = attributes;
    const Core::CompileInfo info = f.Build(subpass);
    // Bit i stands for colour target i: targets 1 and 2 are sRGB, giving 2 + 4 = 6, while target 0
    // is UNORM and adds nothing.
    EXPECT_EQ(info.m_srgbTargetMask, 0x6u);
    // Indexed by location: the BGRA attribute comes first in the array but sets entry 3.
    EXPECT_EQ(info.m_bgraAttributes[3], 1u);
    EXPECT_EQ(info.m_bgraAttributes[1], 0u);
}

// The second case meets all the conditions, and each of the others breaks just one: the sample
// count, the target's numeric type or the enable bit.
TEST(CompileInfo, AlphaToCoverageNeedsSamplesAndAFloatTarget)
{
    const struct {
        const char* name;
        VkSampleCountFlagBits samples;
        VkBool32 enable;
        VkFormat target;
        bool expected;
    } cases[] = {
        {"single-sampled", VK_SAMPLE_COUNT_1_BIT, VK_TRUE, VK_FORMAT_R8G8B8A8_UNORM, false},
        {"four samples", VK_SAMPLE_COUNT_4_BIT, VK_TRUE, VK_FORMAT_R8G8B8A8_UNORM, true},
        {"four samples, integer target", VK_SAMPLE_COUNT_4_BIT, VK_TRUE, VK_FORMAT_R8G8B8A8_UINT, false},
        {"four samples, not enabled", VK_SAMPLE_COUNT_4_BIT, VK_FALSE, VK_FORMAT_R8G8B8A8_UNORM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompileInfoFixture f;
        f.multisample.rasterizationSamples = c.samples;
        f.multisample.alphaToCoverageEnable = c.enable;
        Core::CompileSubpassFacts subpass;
        subpass.colorCount = 1;
        subpass.colorFormats[0] = c.target;
        const Core::CompileInfo info = f.Build(subpass);
        EXPECT_EQ(info.m_alphaToCoverage, c.expected);
        // Vulkan's sample count bits equal the counts they name, so VK_SAMPLE_COUNT_4_BIT is
        // expected as 4. The count is reported whether or not alpha to coverage takes effect.
        EXPECT_EQ(info.m_sampleCount, static_cast<uint32_t>(c.samples));
    }
}

TEST(CompileInfo, StageBitsAndTests)
{
    VkPipelineShaderStageCreateInfo stage{};
    // 0x18 is the geometry bit 0x8 together with the fragment bit 0x10. HasShader must answer
    // false, so it compares the whole stage value instead of testing for a bit within it.
    stage.stage = static_cast<VkShaderStageFlagBits>(0x18);
    EXPECT_FALSE(Core::HasShader(1, &stage, VK_SHADER_STAGE_GEOMETRY_BIT));
    stage.stage = VK_SHADER_STAGE_GEOMETRY_BIT;
    EXPECT_TRUE(Core::HasShader(1, &stage, VK_SHADER_STAGE_GEOMETRY_BIT));
    EXPECT_EQ(Core::ShaderKindFromStage(static_cast<VkShaderStageFlagBits>(0x4000)), Core::SHADER_KIND_SUBPASS_SHADING);
    EXPECT_EQ(Core::ShaderKindFromStage(static_cast<VkShaderStageFlagBits>(0x2000)), Core::SHADER_KIND_CALLABLE);
    // Capturing has to start before the call that logs, and GetCapturedStderr ends it. An unknown
    // stage does not fail: it is reported and then treated as a vertex stage.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Core::ShaderKindFromStage(static_cast<VkShaderStageFlagBits>(0x80000)), Core::SHADER_KIND_VERTEX);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("shader stage not valid!"), std::string::npos);
}

// Builds from the same create info twice, changing only the device's API mode in between, so the
// differences in the second request come from the device facts.
TEST(CompileInfo, ComputeRequestTakesTheDevicesSubgroupAttribute)
{
    CompileInfoFixture f;
    Core::ShaderModule module(nullptr, f.allocator, Core::ApiMode::VULKAN);
    VkComputePipelineCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    create.stage = f.Stage(VK_SHADER_STAGE_COMPUTE_BIT, f.Module(module, 4), "main");
    create.flags = VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
    VkPipelineCreationFeedback feedback{};
    // Filled with ones beforehand, so that the zero expected below proves the build cleared the
    // flags rather than left them alone.
    feedback.flags = 0xFF;
    VkPipelineCreationFeedbackCreateInfo chain{};
    chain.sType = VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO;
    chain.pPipelineCreationFeedback = &feedback;
    create.pNext = &chain;
    f.device.subgroupSize32 = true;
    f.device.euCount = 6;
    const Core::CompileInfo info = Core::BuildComputeCompileInfo(create, nullptr, nullptr, nullptr, f.device);
    EXPECT_TRUE(info.m_subgroupSize32);
    EXPECT_TRUE(info.m_failIfNotCached);
    // The request keeps the caller's feedback address, found through the pNext chain, so the
    // record must outlive the request.
    EXPECT_EQ(info.m_creationFeedback, &feedback);
    EXPECT_EQ(feedback.flags, 0u);
    EXPECT_EQ(info.m_euCount, 6u);
    EXPECT_EQ(info.m_inputKind, 0u);
    ASSERT_TRUE(info.m_shaderModules.Has(Core::SHADER_KIND_COMPUTE));
    EXPECT_EQ(info.m_shaderModules.Find(Core::SHADER_KIND_COMPUTE)->source.size, 16u);

    // A device of API mode 2 hands compiled binaries.
    f.device.apiMode = Core::ApiMode::COMPUTE;
    // The module was created with the VULKAN mode and is not rebuilt: the input kind and the
    // source type follow the device's mode, not the module's.
    const Core::CompileInfo binary = Core::BuildComputeCompileInfo(create, nullptr, nullptr, nullptr, f.device);
    EXPECT_EQ(binary.m_inputKind, 1u);
    EXPECT_EQ(binary.m_shaderModules.Find(Core::SHADER_KIND_COMPUTE)->source.type, Core::SHADER_BINARY_COMPILED);
}

// Stand-ins for the records an internal create info points at; the
// request keeps their addresses and reads them only through the facts.
struct InternalRecords {
    // The stages point into this array, so a copy of the record would still refer to the
    // original's words.
    uint32_t words[6] = {0x07230203, 1, 2, 3, 4, 5};
    uint64_t graphics = 0;
    uint64_t compute = 0;
    uint64_t subpass = 0;
    uint64_t layout = 0;
    // Each entry gives a stage, its code address and its size in bytes. The three start at
    // different words and have different sizes (6, 2 and 3 words), so a test can tell which
    // fragment stage was taken.
    Core::InternalPipelineStage stages[3] = {
        {VK_SHADER_STAGE_FRAGMENT_BIT, words, 24},
        {VK_SHADER_STAGE_VERTEX_BIT, words + 1, 8},
        {VK_SHADER_STAGE_FRAGMENT_BIT, words + 2, 12},
    };
    // The address of a plain integer serves as the pointer; it may be compared but not
    // dereferenced as a layout.
    const Core::PipelineLayout* Layout() const { return reinterpret_cast<const Core::PipelineLayout*>(&layout); }
    const Core::SubpassInfo* Subpass() const { return reinterpret_cast<const Core::SubpassInfo*>(&subpass); }
};

// Runs each case with facts that would show up if they were wrongly used, then checks which of
// them reach the request.
TEST(CompileInfo, InternalRequestsTakeTheStagesAndTheFactsOfTheirKind)
{
    InternalRecords r;
    struct Case {
        const char* name;
        uint32_t kind;
        bool nested;
        bool subpass;
        VkFormat depth;
        bool perSample;
        bool physicalDevice;
        // The fields from here on are expected results; those above are inputs.
        uint32_t sampleCount;
        bool nestedInState;
        bool d24;
        uint32_t euCount;
        uint32_t maxRegisters;
    };
    // The facts always offer 4 samples, but without a nested create info, or for compute, the
    // request reports 0. Without a subpass record a D24 format is ignored. Without a physical
    // device the 12 and 64 given below are replaced by 4 and 0.
    const Case cases[] = {
        {"graphics", 0, true, true, VK_FORMAT_D24_UNORM_S8_UINT, true, true, 4, false, true, 12, 64},
        {"graphics without nested create info", 0, false, true, VK_FORMAT_X8_D24_UNORM_PACK32, false, true, 0,
         false, true, 12, 64},
        {"graphics on D32S8", 0, true, true, VK_FORMAT_D32_SFLOAT_S8_UINT, false, true, 4, false, false, 12, 64},
        {"graphics without a subpass record", 0, true, false, VK_FORMAT_D24_UNORM_S8_UINT, false, true, 4, false,
         false, 12, 64},
        {"compute", 1, true, false, VK_FORMAT_UNDEFINED, true, true, 0, true, false, 12, 64},
        {"no physical device", 0, true, true, VK_FORMAT_UNDEFINED, false, false, 4, false, false, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::InternalPipelineCreateInfo ci;
        ci.pipelineKind = c.kind;
        // Graphics and compute use different addresses, so the check on the state's create info
        // can tell them apart. The cast gives both branches of the conditional a common pointer
        // type.
        ci.createInfo = !c.nested ? nullptr : c.kind == 0 ? static_cast<const void*>(&r.graphics) : &r.compute;
        ci.subpassInfo = c.subpass ? r.Subpass() : nullptr;
        ci.stageCount = 3;
        ci.stages = r.stages;
        ci.graphicsInternal = c.perSample;
        Core::CompileDeviceFacts device{};
        // Any distinct non-null address will do, since the test only compares it.
        device.device = reinterpret_cast<const Core::Device*>(&r.layout);
        device.euCount = 12;
        device.maxRegisters = 64;
        // This and the subgroup attribute are switched on so that the checks below show internal
        // requests leaving both out.
        device.protectedMemory = true;
        device.subgroupSize32 = true;
        device.hasPhysicalDevice = c.physicalDevice;
        // Declared before the request, which keeps the address of the subpass part inside it.
        Core::InternalCompileFacts facts;
        facts.subpass.depthStencilFormat = c.depth;
        facts.graphicsSampleCount = 4;

        const Core::CompileInfo info = Core::BuildInternalCompileInfo(ci, r.Layout(), device, facts);
        // The later of two fragment stages wins; every entry is "main".
        EXPECT_EQ(info.m_shaderModules.Size(), 2u);
        const Core::ShaderModuleInfo* fragment = info.m_shaderModules.Find(Core::SHADER_KIND_FRAGMENT);
        ASSERT_NE(fragment, nullptr);
        EXPECT_EQ(fragment->source.data, r.words + 2);
        EXPECT_EQ(fragment->source.size, 12u);
        EXPECT_EQ(fragment->source.type, Core::SHADER_BINARY_SOURCE);
        EXPECT_STREQ(fragment->entryName, "main");
        EXPECT_EQ(fragment->specialization, nullptr);
        const Core::ShaderModuleInfo* vertex = info.m_shaderModules.Find(Core::SHADER_KIND_VERTEX);
        ASSERT_NE(vertex, nullptr);
        EXPECT_EQ(vertex->source.data, r.words + 1);
        EXPECT_STREQ(vertex->entryName, "main");

        EXPECT_EQ(info.m_compileFlags, 15u);
        EXPECT_EQ(info.m_flags, 0x36u) << "no protected bit for internal requests";
        EXPECT_EQ(info.m_inputKind, 0u);
        EXPECT_EQ(info.m_stateInfo.pipelineLayout, r.Layout());
        EXPECT_EQ(info.m_stateInfo.subpassInfo, ci.subpassInfo);
        // The compiler's render targets and the view mask come from the
        // record's facts.
        EXPECT_EQ(info.m_stateInfo.subpassFacts, c.subpass ? &facts.subpass : nullptr);
        // Only the compute case expects the nested create info to be passed on; graphics requests
        // leave it null even when one was given.
        EXPECT_EQ(info.m_stateInfo.createInfo, c.nestedInState ? ci.createInfo : nullptr);
        EXPECT_EQ(info.m_stateInfo.variantBuildInfos, nullptr);
        EXPECT_EQ(info.m_sampleCount, c.sampleCount);
        EXPECT_EQ(info.m_depthIsD24, c.d24);
        EXPECT_FALSE(info.m_reservedFlag);
        EXPECT_EQ(info.m_perSampleOption, c.perSample);
        EXPECT_EQ(info.m_euCount, c.euCount);
        EXPECT_EQ(info.m_maxRegisters, c.maxRegisters);
        EXPECT_EQ(info.m_device, device.device);
        // The device says true here; a request built by BuildComputeCompileInfo takes that value,
        // an internal one does not.
        EXPECT_FALSE(info.m_subgroupSize32);
        EXPECT_FALSE(info.m_alphaToCoverage);
    }
}

// A stage count without a stage array must give an empty set of modules, so the count alone must
// not lead to a read.
TEST(CompileInfo, AnInternalRequestWithoutStagesHasNone)
{
    Core::InternalPipelineCreateInfo ci;
    ci.stageCount = 2;  // with no stage records
    const Core::CompileInfo info = Core::BuildInternalCompileInfo(ci, nullptr, Core::CompileDeviceFacts{}, {});
    EXPECT_EQ(info.m_shaderModules.Size(), 0u);
    // The same flags as for requests with stages and a filled-in device, so they depend on
    // neither.
    EXPECT_EQ(info.m_flags, 0x36u);
}

}  // namespace
