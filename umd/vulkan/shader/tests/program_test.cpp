// Programs: what a fresh one reports, the compute path through the compiler
// library, and that a program whose Init failed at any step frees all it
// made when it is destroyed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/fragment_shader.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/compile/shader_module.h"
#include "umd/vulkan/shader/compile/spv_binary.h"
#include "umd/vulkan/shader/tests/cs3_binary.h"

namespace {

// Holds one shader module and a compute pipeline description that names it. The module and the
// programs draw on the same counting allocator, so a leak shows as a difference from the baseline.
struct ProgramFixture {
    explicit ProgramFixture(const uint32_t* code = TestSupport::kProbeComputeSpirv,
                            size_t size = sizeof(TestSupport::kProbeComputeSpirv))
        : module(nullptr, counter.Allocator(), Core::ApiMode::VULKAN)
    {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = size;
        info.pCode = code;
        // Loading has to succeed even for the broken modules some tests pass in; their faults are
        // expected to appear only when the program compiles them.
        EXPECT_EQ(module.Init(info), VK_SUCCESS);
        create.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        create.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        create.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        // The handle is simply the address of the module object, so the fixture must stay alive
        // and in place while a program is initialised from it.
        create.stage.module = reinterpret_cast<VkShaderModule>(&module);
        create.stage.pName = "main";
        device.euCount = 4;
        // Taken after the module is loaded, so what the module holds is part of the baseline and
        // only a program's allocations can move the count.
        baseline = counter.Live();
    }

    // The program object itself comes from the ordinary heap. The counter sees only what the
    // program allocates through the allocator it is given.
    std::unique_ptr<Core::ProgramInternal> MakeProgram()
    {
        return std::make_unique<Core::ProgramInternal>(nullptr, counter.Allocator(), nullptr, Core::ApiMode::VULKAN);
    }

    // Must stay ahead of the module: the module is built with this allocator, and reverse
    // destruction order lets it release its memory before the counter goes.
    TestSupport::HostAllocator counter;
    Core::ShaderModule module;
    VkComputePipelineCreateInfo create{};
    Core::CompileDeviceFacts device{};
    int baseline = 0;
};

TEST(Program, FreshProgramHasNothingAndDestroysCleanly)
{
    ProgramFixture f;
    auto program = f.MakeProgram();
    // A ProgramInternal reports 5 until an Init succeeds; the compute path changes it to 1, and a
    // failed compile leaves it at 5.
    EXPECT_EQ(program->GetPipelineKind(), 5u);
    EXPECT_EQ(program->GetComputeShader(), nullptr);
    EXPECT_EQ(program->GetSubpassShadingShader(), nullptr);
    EXPECT_FALSE(program->HasGraphicShaders());
    EXPECT_EQ(program->GetCsd(), 0u);
    EXPECT_EQ(program->GetPipelineLayout(), nullptr);
    EXPECT_EQ(program->GetPsoPayloads(), nullptr);
    EXPECT_EQ(program->GetPso1Payloads(), nullptr);
    EXPECT_EQ(program->GetPso2Payloads(), nullptr);
    EXPECT_EQ(program->GetPrePsoPayloads(), nullptr);
    EXPECT_EQ(program->GetPayloads(), nullptr);
    for (uint32_t kind = 0; kind < Core::SHADER_KIND_COUNT; ++kind) {
        for (uint32_t type = 0; type < Core::DESCRIPTOR_TYPE_COUNT; ++type) {
            EXPECT_EQ(program->GetDescriptorSetLayout(kind, type), nullptr);
        }
    }
    EXPECT_EQ(program->GetInfo().stageMask, 0u);
    // The table of layouts is there from the start, although each lookup in the loop above finds a
    // null entry.
    EXPECT_NE(program->GetInfo().descriptorSetLayouts, nullptr);
    // Constructing a program leaves nothing live in the counter, so tests may take or compare the
    // baseline on either side of MakeProgram.
    EXPECT_EQ(f.counter.Live(), f.baseline);
    program.reset();
    EXPECT_EQ(f.counter.Live(), f.baseline);
}

TEST(Program, ComputePathLoadsLocalSizeAndBindings)
{
    ProgramFixture f;
    auto program = f.MakeProgram();
    ASSERT_EQ(program->InitCompute(f.create, nullptr, f.device), EC_SUCCESS);
    EXPECT_EQ(program->GetPipelineKind(), 1u);
    const Core::ComputeStageFacts& facts = program->GetComputeFacts();
    EXPECT_EQ(facts.localSize[0], 8u);
    EXPECT_EQ(facts.localSize[1], 4u);
    EXPECT_EQ(facts.localSize[2], 2u);
    // The 32 bytes together make 8 registers of 4 bytes.
    EXPECT_EQ(facts.registerCount, 8u);  // 16 bytes of push constants, 16 of the uniform buffer
    ASSERT_EQ(facts.bindingCount, 2u);
    // The bindings are not sorted by set: set 1 binding 0 comes before set 0 binding 1, so the
    // index in this array says nothing about the set number.
    EXPECT_EQ(facts.bindings[0].set, 1u);
    EXPECT_EQ(facts.bindings[0].binding, 0u);
    EXPECT_EQ(facts.bindings[1].set, 0u);
    EXPECT_EQ(facts.bindings[1].binding, 1u);
    EXPECT_NE(program->GetPsoPayloads(), nullptr);
    program.reset();
    // The arena of the chunk records went with Init; the vectors with the
    // program.
    EXPECT_EQ(f.counter.Live(), f.baseline);
}

TEST(Program, InitFailingAtAnyAllocationFreesWhatItMade)
{
    // Count the allocations a successful Init makes, then fail each in turn.
    uint64_t allocations = 0;
    {
        ProgramFixture f;
        // Read before MakeProgram, just as FailOnly is armed before it in the loop below. Both
        // then number the allocations from the same point, and the module's own are left out.
        const uint64_t before = f.counter.Allocations();
        auto program = f.MakeProgram();
        ASSERT_EQ(program->InitCompute(f.create, nullptr, f.device), EC_SUCCESS);
        allocations = f.counter.Allocations() - before;
    }
    // Guards the loop below, which would pass without testing anything if no allocations had been
    // counted.
    ASSERT_GT(allocations, 3u);
    for (uint64_t fail = 1; fail <= allocations; ++fail) {
        SCOPED_TRACE(fail);
        ProgramFixture f;
        // Arming only after the fixture is built lets the module load normally, so the failure
        // lands in the program.
        f.counter.FailOnly(fail);
        auto program = f.MakeProgram();
        EXPECT_NE(program->InitCompute(f.create, nullptr, f.device), EC_SUCCESS);
        // The program is destroyed before the count is read, because a failed Init may leave what
        // it made for the destructor to free.
        program.reset();
        EXPECT_EQ(f.counter.Live(), f.baseline);
    }
}

TEST(Program, GarbageModulesFailTheCompileWithItsMessage)
{
    std::vector<uint32_t> random(32);
    // A fixed seed gives the same words in every run. The multiplication is meant to wrap in 32
    // bits, which is well defined for unsigned values.
    uint32_t seed = 77;
    for (auto& word : random) {
        seed = seed * 1664525u + 1013904223u;
        word = seed;
    }
    // Thirty words keep the five-word SPIR-V header intact and break the instruction stream off
    // after it, so the header alone cannot give the fault away.
    std::vector<uint32_t> truncated(std::begin(TestSupport::kProbeComputeSpirv),
                                    std::begin(TestSupport::kProbeComputeSpirv) + 30);
    std::vector<uint32_t> wrongMagic(std::begin(TestSupport::kProbeComputeSpirv),
                                     std::end(TestSupport::kProbeComputeSpirv));
    // Word 0 of a SPIR-V module is its magic number. Everything after it stays valid, so this case
    // depends on the magic being checked.
    wrongMagic[0] = 0xDEADBEEF;
    for (const auto* words : {&random, &truncated, &wrongMagic}) {
        // The fixture takes the size in bytes while the vectors count 32-bit words, hence the
        // factor of 4.
        ProgramFixture f(words->data(), words->size() * 4);
        auto program = f.MakeProgram();
        // The compile message goes to stderr, so capture has to start before InitCompute and be
        // collected right after it.
        testing::internal::CaptureStderr();
        EXPECT_EQ(program->InitCompute(f.create, nullptr, f.device), EC_FAILURE);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Shader compile fails"), std::string::npos) << log;
        EXPECT_EQ(program->GetPipelineKind(), 5u);
        program.reset();
        EXPECT_EQ(f.counter.Live(), f.baseline);
    }
}

TEST(Program, PayloadVectorsFailingInTurnLeaveTheRestForTheDestructor)
{
    for (int fail = 1; fail <= 5; ++fail) {
        SCOPED_TRACE(fail);
        ProgramFixture f;
        auto program = f.MakeProgram();
        // Armed after MakeProgram, so the numbering starts with the first allocation of
        // InitPayloads. Each of the first five must make it fail, whatever the earlier ones
        // already set up.
        f.counter.FailOnly(static_cast<uint64_t>(fail));
        EXPECT_EQ(program->InitPayloads(true, true, true), EC_OUT_OF_HOST_MEMORY);
        program.reset();
        EXPECT_EQ(f.counter.Live(), f.baseline);
    }
    ProgramFixture f;
    auto program = f.MakeProgram();
    // The three flags choose the state words, the pre-binning state words and the general
    // payloads, in that order. Leaving out the first gives a null vector and still counts as
    // success.
    ASSERT_EQ(program->InitPayloads(false, true, true), EC_SUCCESS);
    EXPECT_EQ(program->GetPsoPayloads(), nullptr);
    EXPECT_NE(program->GetPrePsoPayloads(), nullptr);
    EXPECT_NE(program->GetPayloads(), nullptr);
}

TEST(Program, ASubpassShadingStageWithoutItsRenderPassStructureFailsWithTwo)
{
    ProgramFixture f;
    // Only the stage bit changes. The create info carries no extension structure, which is what
    // makes Init fail.
    f.create.stage.stage = VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX;
    {
        Core::Program program(f.counter.Allocator());
        Utils::Vector<unsigned int> payloads(f.counter.Allocator());
        EXPECT_EQ(program.Init(f.create, payloads, nullptr), EC_OUT_OF_HOST_MEMORY);
        // The kind is set before the failing step and stays set, unlike the failed compute compile
        // above, which still reports 5.
        EXPECT_EQ(program.GetPipelineKind(), Core::PIPELINE_KIND_SUBPASS_SHADING);
        EXPECT_NE(program.GetVariantPso(0), nullptr) << "its state image was made first";
    }
    // Read after the inner scope, when both the program and the payload vector have returned their
    // memory.
    EXPECT_EQ(f.counter.Live(), f.baseline);
}

}  // namespace

namespace {

// The state words the stages wrote land in the state images once, and the
// word vectors go: binding then only names the images.
TEST(Program, EncodePsoReplaysTheStateWordsIntoTheImages)
{
    ProgramFixture f;
    auto program = f.MakeProgram();
    ASSERT_EQ(program->InitPayloads(true, true, false), EC_SUCCESS);
    // The 0xEE fill makes an untouched byte recognisable, which a zeroed image could not do for a
    // stray write of zero.
    std::vector<uint8_t> image(Core::VARIANT_PSO_BYTES, 0xEE);
    std::vector<uint8_t> preImage(Core::VARIANT_PSO_BYTES, 0);
    // The program is given bare addresses, one as a pointer and one as a 64-bit integer. The
    // vectors own the storage, so they must not be resized or destroyed before EncodePso has run.
    program->MutableInfo().psoImage = image.data();
    program->MutableInfo().prePso = reinterpret_cast<uint64_t>(preImage.data());
    // Records one 32-bit value at a bit position of the state, using the same encoder calls a
    // stage would. The words only land in the vector; no image changes until EncodePso replays
    // them.
    const auto write = [](Core::PayloadVector& words, unsigned bit, unsigned value) {
        Core::CommandPayloads list(words);
        Core::PayloadEncoder<1, Core::CommandPayloads> encoder(&list);
        encoder.BeginSetDesc(0);
        encoder.SetDesc(bit, 32, value);
        encoder.EndSetDesc();
    };
    // Bit 64 past the state base is byte 8 of the image, and bit 96 in the next line is byte 12 of
    // the pre-binning image; the copies below read back at those offsets.
    write(*program->GetPsoPayloads(), DescLayout::Pso::STATE_BASE_BIT + 64, 0x12345678);
    write(*program->GetPrePsoPayloads(), DescLayout::Pso::STATE_BASE_BIT + 96, 0x9ABCDEF0);
    program->EncodePso();
    EXPECT_EQ(program->GetPsoPayloads(), nullptr);
    EXPECT_EQ(program->GetPrePsoPayloads(), nullptr);
    uint32_t word = 0;
    std::memcpy(&word, image.data() + 8, 4);
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(image[0], 0xEEu) << "only what was written changes";
    std::memcpy(&word, preImage.data() + 12, 4);
    EXPECT_EQ(word, 0x9ABCDEF0u);
    program.reset();
    EXPECT_EQ(f.counter.Live(), f.baseline);
}

}  // namespace

namespace {

const char* const kRecompileVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\nvoid main() { gl_Position = position; }\n";
const char* const kRecompileFragment =
    "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(1.0); }\n";

// What the blend object was asked between the passes.
struct BlendProbe {
    // What the recompile hook returns. The two counters tell being asked apart from being made to
    // rebuild, and the state is what the rebuild hook links into the program's blend states.
    bool answer = false;
    int asked = 0;
    int rebuilt = 0;
    blend_shader_state state{};
};

// A vertex + fragment program over SPIR-V modules, with the blend hooks of
// a probe.
struct GraphicsFixture {
    // The stage array, the blend link and the probe are all handed over by address, so they are
    // members that live as long as the create info and the blend states pointing at them.
    GraphicsFixture()
        : vertex(nullptr, counter.Allocator(), Core::ApiMode::VULKAN),
          fragment(nullptr, counter.Allocator(), Core::ApiMode::VULKAN),
          payloads(counter.Allocator())
    {
        Load(vertex, kRecompileVertex, GLSLANG_STAGE_VERTEX);
        Load(fragment, kRecompileFragment, GLSLANG_STAGE_FRAGMENT);
        stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
                     reinterpret_cast<VkShaderModule>(&vertex), "main", nullptr};
        stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                     reinterpret_cast<VkShaderModule>(&fragment), "main", nullptr};
        create.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        create.stageCount = 2;
        create.pStages = stages;
        device.device = reinterpret_cast<const Core::Device*>(&device);
        device.euCount = 4;
        // One colour attachment, which the fragment shader writes whole:
        // its colour masks change nothing.
        blendLink.attachmentCount = 1;
        blend.fragmentLink = &blendLink;
        blend.blendObject = &probe;
        blend.needRecompile = [](void* object) {
            // The hooks get blendObject back as an untyped pointer, and the cast is unchecked:
            // whatever is stored there must be a BlendProbe.
            auto* p = static_cast<BlendProbe*>(object);
            ++p->asked;
            return p->answer;
        };
        blend.rebuild = [](void* object, Core::ProgramBlendStates& states) {
            auto* p = static_cast<BlendProbe*>(object);
            ++p->rebuilt;
            // The states keep the address of the probe's own member, so the probe has to outlive
            // the program compiled against them.
            states.states[0] = &p->state;
        };
    }
    // Turns GLSL into SPIR-V and loads it into the module. A failed ASSERT leaves only this
    // function, so the caller goes on with a module that was never initialised.
    void Load(Core::ShaderModule& module, const char* glsl, glslang_stage_t stage)
    {
        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(glsl, stage, host);
        ASSERT_NE(binary, nullptr);
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = binary->GetSize();
        info.pCode = binary->GetCode();
        EXPECT_EQ(module.Init(info), VK_SUCCESS);
        // The binary must be deleted through the host allocator that the conversion was given, and
        // only after Init has read its code.
        host.DeleteObject(binary);
    }

    // Declared first so that it is built before, and destroyed after, the modules and the payload
    // vector that allocate from it.
    TestSupport::HostAllocator counter;
    Core::ShaderModule vertex;
    Core::ShaderModule fragment;
    VkPipelineShaderStageCreateInfo stages[2] = {};
    VkGraphicsPipelineCreateInfo create{};
    Core::CompileDeviceFacts device{};
    Core::ProgramBlendStates blend;
    Core::FragmentBlendLink blendLink;
    BlendProbe probe;
    Utils::Vector<unsigned int> payloads;
};

// The second pass runs only when the fragment stage changed the blend's
// colour masks and the blend asks for it, and then only once: the program
// is compiled again against the rebuilt blend states, keeping its info and
// image, with nothing of the first pass left behind.
TEST(Program, TheBlendRecompileRunsAtMostOnceAndOnlyWhenTheBlendAsks)
{
    struct Case {
        const char* name;
        bool maskUpdated;
        bool answer;
        uint32_t compiles;
        int asked;
        int rebuilt;
    };
    // The first case has a blend that would say yes but must not be asked, since the masks did not
    // change. The second is asked once and declines. Only the third compiles twice, with one
    // question and one rebuild.
    const Case cases[] = {
        {"masks untouched", false, true, 1, 0, 0},
        {"blend content", true, false, 1, 1, 0},
        {"blend asks", true, true, 2, 1, 1},
    };
    // The compile calls one pass makes, as the first case counts them.
    uint32_t perPass = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsFixture f;
        f.probe.answer = c.answer;
        // A fresh recording for each case keeps the call counts apart, so every case can be
        // compared with a multiple of one pass.
        CmpbeTestRecording recording;
        std::vector<uint8_t> image(Core::VARIANT_PSO_BYTES, 0);
        Core::ProgramVariantInfo pso;
        pso.pso = 0x1234500;
        pso.psoImage = image.data();
        {
            Core::ProgramInternal program(nullptr, f.counter.Allocator(), nullptr, Core::ApiMode::VULKAN);
            // Set by hand because this fragment shader leaves the colour masks as they are;
            // without it the second and third cases would never reach the blend hook.
            program.MutableInfo().blendMaskUpdated = c.maskUpdated;
            ASSERT_EQ(program.InitGraphics(f.create, Core::CompileSubpassFacts{}, f.blend, nullptr, f.device, pso,
                                           f.payloads, nullptr),
                      EC_SUCCESS);
            // The first case runs a single pass, so its count becomes the unit: the third case
            // must then show exactly twice that number. The order of the cases therefore matters.
            if (perPass == 0) {
                perPass = cmpbe_test_record_call_count();
                ASSERT_NE(perPass, 0u);
            }
            EXPECT_EQ(cmpbe_test_record_call_count(), perPass * c.compiles);
            EXPECT_EQ(f.probe.asked, c.asked);
            EXPECT_EQ(f.probe.rebuilt, c.rebuilt);
            EXPECT_EQ(program.GetInfo().recompilePass, c.compiles == 2);
            // Bits 0 and 4 stand for the two stages present. The geometry program further down has
            // 0x19, which adds bit 3.
            EXPECT_EQ(program.GetInfo().stageMask, 0x11u);
            EXPECT_EQ(program.GetInfo().pso, pso.pso) << "the image outlives the first pass";
            // One SetDesc group with the state pointer and the vertex
            // stage's job words (draw parameters not compressed, an empty
            // FCP command for a stage without registers), whatever the
            // passes: the first pass's words went.
            const std::vector<uint32_t> expected = {0x00090018u, 0x001F0660u, 0x01234500u, 0u, 0x00000168u,
                                                    0u,          0u,          0x001F0000u, 0u, 0u};
            // The address 0x1234500 appears as the third and fourth words, low half first.
            // Comparing the whole vector also fixes its length at ten, so leftover words of a
            // first pass would fail the test.
            EXPECT_EQ(std::vector<uint32_t>(f.payloads.Data(), f.payloads.Data() + f.payloads.Size()), expected);
        }
        // Checked after the program's scope has closed, so results the program held until its
        // destruction are counted as freed.
        EXPECT_EQ(cmpbe_test_record_live_results(), 0u) << "every compile result was freed";
    }
}

// A program over a pipeline layout records the textures its fragment
// stage samples (separate and combined), by set and binding, for the
// draws' feedback-loop checks; its storage image and sampler are no
// textures.
TEST(Program, TheFragmentStageRecordsTheTexturesItSamples)
{
    const char* const glsl =
        "#version 450\n"
        "layout(set = 0, binding = 0) uniform texture2D plain;\n"
        "layout(set = 0, binding = 1) uniform sampler2D combined;\n"
        "layout(set = 0, binding = 2, rgba8) uniform writeonly image2D target;\n"
        "layout(set = 0, binding = 3) uniform sampler nearest;\n"
        "layout(set = 1, binding = 0) uniform utexture3D volume;\n"
        "layout(location = 0) out vec4 colour;\n"
        "void main() {\n"
        "    vec4 a = texelFetch(sampler2D(plain, nearest), ivec2(0), 0);\n"
        "    vec4 b = textureLod(combined, vec2(0.5), 0.0);\n"
        "    vec4 c = vec4(texelFetch(usampler3D(volume, nearest), ivec3(0), 0));\n"
        "    imageStore(target, ivec2(0), a);\n"
        "    colour = a + b + c;\n"
        "}\n";
    // The layouts get an allocator of their own, which keeps them out of the fixture's counter. It
    // is declared before the sets and so outlives them.
    TestSupport::HostAllocator layouts;
    Core::DescriptorSetLayout sets[2];
    // The binding numbers and types have to agree with the layout qualifiers in the GLSL above,
    // because the usage records are checked against them by set and binding.
    const Core::DescriptorSetLayoutBindingInfo set0[] = {
        {0, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {2, Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {3, Core::DESCRIPTOR_INDEX_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    const Core::DescriptorSetLayoutCreateInfo info0{0, 4, set0, nullptr};
    ASSERT_EQ(sets[0].Init(&info0, layouts.allocator), EC_SUCCESS);
    const Core::DescriptorSetLayoutBindingInfo set1[] = {
        {0, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    const Core::DescriptorSetLayoutCreateInfo info1{0, 1, set1, nullptr};
    ASSERT_EQ(sets[1].Init(&info1, layouts.allocator), EC_SUCCESS);
    // The position in this array is the set number the shader uses: sets[0] serves set 0 and
    // sets[1] serves set 1.
    const Core::DescriptorSetLayout* setPointers[] = {&sets[0], &sets[1]};
    const Core::PipelineLayoutCreateInfo layoutInfo{0, 2, setPointers, 0, nullptr};
    Core::PipelineLayout layout{Core::HostMemAllocator()};
    ASSERT_EQ(layout.Init(&layoutInfo), EC_SUCCESS);

    GraphicsFixture f;
    Core::ShaderModule sampling(nullptr, f.counter.Allocator(), Core::ApiMode::VULKAN);
    f.Load(sampling, glsl, GLSLANG_STAGE_FRAGMENT);
    // Only the fragment module is swapped, and this must happen before InitGraphics reads the
    // stages. The vertex stage stays that of the fixture.
    f.stages[1].module = reinterpret_cast<VkShaderModule>(&sampling);
    std::vector<uint8_t> image(Core::VARIANT_PSO_BYTES, 0);
    Core::ProgramVariantInfo pso;
    pso.pso = 0x1234500;
    pso.psoImage = image.data();
    // Declared last, so it is destroyed before the layout, the image and the modules it was
    // initialised with.
    Core::ProgramInternal program(nullptr, f.counter.Allocator(), nullptr, Core::ApiMode::VULKAN);
    ASSERT_EQ(program.InitGraphics(f.create, Core::CompileSubpassFacts{}, f.blend, &layout, f.device, pso,
                                   f.payloads, nullptr),
              EC_SUCCESS);
    const Core::FragmentShader* fragment = program.GetGraphicShader<Core::FragmentShader>();
    ASSERT_NE(fragment, nullptr);
    const Core::TextureUsageVector& usage = fragment->GetTextureUsageInfos();
    // Three of the five resources count: plain, combined and volume.
    ASSERT_EQ(usage.Size(), 3u);
    const struct {
        int32_t set;
        int32_t binding;
        // This is -1 for a texture declared on its own. A combined image sampler instead carries
        // the index its set layout gives for the separate binding, asked here for binding 1.
        int32_t separate;
    } expected[] = {
        {0, 0, -1},
        {0, 1, static_cast<int32_t>(sets[0].GetCombineSeparateBindingIndex(1))},
        {1, 0, -1},
    };
    // The records are compared by position, so their order is checked as well: set 0 bindings 0
    // and 1, then set 1 binding 0.
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(usage[i].set, expected[i].set);
        EXPECT_EQ(usage[i].binding, expected[i].binding);
        EXPECT_EQ(usage[i].separateBinding, expected[i].separate);
        EXPECT_EQ(usage[i].hasHint, 0u);
    }
}

}  // namespace

namespace {

const char* const kGeometryStage =
    "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
    "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); } }\n";

// A program with a geometry stage has both state images, and both word
// vectors are replayed into them and freed once Init is done.
TEST(Program, AGeometryProgramsStateWordsGoIntoBothImages)
{
    GraphicsFixture f;
    // The CS3 program the device would hand to a geometry stage.
    const Cs3Binary cs3;
    ASSERT_TRUE(cs3.Ok());
    // A geometry stage whose output is not static needs this program, and Init fails without it.
    // The bytes stay owned by cs3, which has to live through Init.
    f.device.geometryCs3.data = cs3.Data();
    f.device.geometryCs3.size = cs3.Size();
    Core::ShaderModule geometry(nullptr, f.counter.Allocator(), Core::ApiMode::VULKAN);
    f.Load(geometry, kGeometryStage, GLSLANG_STAGE_GEOMETRY);
    // Slot 1 starts as a copy of the fragment stage and then gets a new stage bit and module,
    // keeping the entry point name. The fragment stage itself moves to slot 2.
    VkPipelineShaderStageCreateInfo stages[3] = {f.stages[0], f.stages[1], f.stages[1]};
    stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
    stages[1].module = reinterpret_cast<VkShaderModule>(&geometry);
    f.create.stageCount = 3;
    f.create.pStages = stages;
    // Taken after the geometry module is loaded, because the fixture's counter also holds that
    // module's memory until the test ends.
    const int baseline = f.counter.Live();
    {
        Utils::Vector<unsigned int> payloads(f.counter.Allocator());
        // Declared after the payload vector, so the program is destroyed first and the words it
        // wrote to outlive it.
        Core::Program program(f.device, f.counter.Allocator(), nullptr, Core::ApiMode::VULKAN);
        ASSERT_EQ(program.Init(f.create, Core::CompileSubpassFacts{}, f.blend, payloads), EC_SUCCESS);
        // This is the vertex and fragment mask 0x11 plus 0x8 for the geometry stage.
        EXPECT_EQ(program.GetInfo().stageMask, 0x19u);
        EXPECT_NE(program.GetPreBinningPso(), nullptr);
        ASSERT_NE(program.GetImpl(), nullptr);
        // Null here means the words were already replayed and their vectors freed during Init, as
        // EncodePso does in the test above; the images themselves remain.
        EXPECT_EQ(program.GetImpl()->GetPsoPayloads(), nullptr);
        EXPECT_EQ(program.GetImpl()->GetPrePsoPayloads(), nullptr);
    }
    EXPECT_EQ(f.counter.Live(), baseline);
}

}  // namespace
