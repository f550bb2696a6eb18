// The compile flow against the stand-in compiler's recording: which calls
// a request makes, with which flags, stages, option pairs and specialisation states;
// the link-time compile's two passes; failures, each compile result freed
// once; the compile context's records; given binaries and the pipeline
// cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/shader/compiler.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/shader/compile/shader_loader.h"

namespace {

using Core::CompileInfo;
using Core::CompilerCommon;
using Core::ShaderKind;

// Drives the compile entry points with small shaders and compares what reached the recording
// compiler with what each request should cause. A request goes through the cache lookup, option
// and specialisation setup and one or two compiler calls, and its binaries end up in a result
// object. The tests then read the recorded calls, the result, the log or the cache. The recording
// and the scripted failures are state shared by the whole process, so a test that loops over cases
// restarts the recording for each one. Results are destroyed before live compile results are
// counted.
const char* const kVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\nvoid main() { gl_Position = position; }\n";
const char* const kGeometry =
    "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
    "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); } }\n";
const char* const kFragment =
    "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(1.0); }\n";

// Comes back as the value of option 68, so a request that lost its count would show up in the
// option lists.
constexpr uint32_t kEuCount = 6;
// Comes back as the value of option 70 on graphics stages. Bits 0 and 2 are set.
constexpr uint32_t kSrgbMask = 0x5;

// Any non-null device: the flow only tests that there is one (its mode is
// the request's).
const Core::Device* FakeDevice()
{
    // Static, so the address stays valid for the whole run. There is no Device behind it: code
    // that begins to read through this pointer will break these tests.
    static int device;
    return reinterpret_cast<const Core::Device*>(&device);
}

// The info keeps only the pointer, so the caller's code must outlive every request built from it.
// GLSL text and SPIR-V words both go in under the same source type.
Core::ShaderModuleInfo Module(const void* code, uint64_t size)
{
    Core::ShaderModuleInfo info;
    info.source.data = code;
    info.source.size = size;
    info.source.type = Core::SHADER_BINARY_SOURCE;
    info.entryName = "main";
    return info;
}

Core::ShaderModuleInfo GlslModule(const char* glsl)
{
    // The length leaves out the terminating zero; the recorded source sizes are compared with
    // strlen in the same way.
    return Module(glsl, strlen(glsl));
}

// The order of the pairs in the list has no bearing on the order of compilation: callers name the
// vertex stage first, and the compiler still receives the fragment stage first.
CompileInfo Request(std::initializer_list<std::pair<ShaderKind, Core::ShaderModuleInfo>> stages)
{
    CompileInfo request;
    for (const auto& stage : stages) {
        request.m_shaderModules.Set(stage.first, stage.second);
    }
    request.m_compileFlags = Core::COMPILE_FLAGS_ORDINARY;
    request.m_euCount = kEuCount;
    request.m_maxRegisters = 32768;
    request.m_srgbTargetMask = kSrgbMask;
    request.m_device = FakeDevice();
    return request;
}

CompileInfo VertexFragment()
{
    return Request(
        {{Core::SHADER_KIND_VERTEX, GlslModule(kVertex)}, {Core::SHADER_KIND_FRAGMENT, GlslModule(kFragment)}});
}

CompileInfo Compute()
{
    return Request({{Core::SHADER_KIND_COMPUTE,
                     Module(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv))}});
}

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// The recorded count may be larger than the fixed array, so the loop also stops at the array's
// size. A longer list would come back cut short and fail the comparison.
Pairs OptionsOf(const cmpbe_test_stage& stage)
{
    Pairs pairs;
    for (uint32_t i = 0; i < stage.option_count && i < CMPBE_TEST_MAX_OPTIONS; ++i) {
        pairs.emplace_back(stage.options[i].id, stage.options[i].value);
    }
    return pairs;
}

std::vector<uint32_t> StagesOf(const cmpbe_test_call& call)
{
    std::vector<uint32_t> stages;
    for (uint32_t i = 0; i < call.count; ++i) {
        stages.push_back(call.stages[i].stage);
    }
    return stages;
}

std::vector<uint32_t> SpecsOf(const cmpbe_test_call& call)
{
    return std::vector<uint32_t>(call.spec_ids, call.spec_ids + call.spec_count);
}

// The options every stage of a Vulkan request starts with.
const Pairs kCommonOptions = {{69, 1}, {68, kEuCount}, {65, 0}, {26, 1}, {51, 1}, {9, 1}, {49, 1}};

// Takes the list by value, so the shared constant is copied and never changed. Calls can be nested
// to append several options in order.
Pairs With(Pairs pairs, std::pair<uint32_t, uint32_t> last)
{
    pairs.push_back(last);
    return pairs;
}

// Every test gets a fresh recording, which is why tests with a single request count calls without
// starting one themselves. The recording is declared before the allocator and is therefore
// destroyed after it.
class CompileFlow : public ::testing::Test {
protected:
    CmpbeTestRecording m_recording;

    // Copies the records out, so the returned list keeps its entries when a later case starts the
    // recording again.
    std::vector<cmpbe_test_call> Calls()
    {
        std::vector<cmpbe_test_call> calls;
        for (uint32_t i = 0; i < cmpbe_test_record_call_count(); ++i) {
            calls.push_back(*cmpbe_test_record_call(i));
        }
        return calls;
    }

    Core::HostMemAllocator m_allocator;
};

TEST_F(CompileFlow, EachRequestMakesItsCallsWithItsFlagsStagesOptionsAndSpecStates)
{
    CompileInfo subgroup32 = Compute();
    subgroup32.m_subgroupSize32 = true;
    CompileInfo noLinkTime = VertexFragment();
    noLinkTime.m_device = nullptr;  // the link-time compile needs a device
    struct Case {
        const char* name;
        CompileInfo request;
        // The number of entries is also the expected number of calls. 7 followed by 8 is the
        // two-pass link-time compile; 15 is 7 | 8, both halves in a single call. Adding a geometry
        // stage or taking the device away leads to the single call.
        std::vector<uint32_t> flags;              // per call
        // These are compiler stage numbers, last pipeline stage first: 5 is fragment, 4 geometry,
        // 1 vertex and 6 compute.
        std::vector<uint32_t> stages;             // of every call
        // An index into the call's stage array, not a stage number. It picks the vertex stage in
        // the graphics cases: position 1 of two, position 2 of three.
        size_t optionPosition;                    // the stage whose options are checked
        Pairs options;
        std::vector<uint32_t> specs;
    } cases[] = {
        {"vertex and fragment", VertexFragment(), {7, 8}, {5, 1}, 1, With(kCommonOptions, {70, kSrgbMask}),
         {0x200000, 0x2000000}},
        {"vertex, geometry and fragment",
         Request({{Core::SHADER_KIND_VERTEX, GlslModule(kVertex)},
                  {Core::SHADER_KIND_GEOMETRY, GlslModule(kGeometry)},
                  {Core::SHADER_KIND_FRAGMENT, GlslModule(kFragment)}}),
         {15}, {5, 4, 1}, 2, With(kCommonOptions, {70, kSrgbMask}), {0x4000, 0x1000000, 0x2000000}},
        {"vertex and fragment without a device", noLinkTime, {15}, {5, 1}, 1, With(kCommonOptions, {70, kSrgbMask}),
         {0x200000, 0x2000000}},
        {"compute", Compute(), {15}, {6}, 0, With(kCommonOptions, {36, 1}), {0x200000, 0x2000000}},
        {"compute with subgroups of 32", subgroup32, {15}, {6}, 0, With(kCommonOptions, {37, 1}),
         {0x200000, 0x2000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the calls of the previous case; without it the counts below would add up over the
        // table.
        cmpbe_test_record_start();
        {
            // The inner block ends the result's life before the live results are counted, so
            // anything it still holds has been released by then.
            CompilerCommon::Result result;
            ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, c.request, nullptr, &result, nullptr),
                      EC_SUCCESS);
            // Kinds that were not requested must stay empty, with no stage record, as much as
            // requested ones must be filled.
            for (uint32_t kind = 0; kind < Core::SHADER_KIND_COUNT; ++kind) {
                const bool present = c.request.m_shaderModules.Has(static_cast<ShaderKind>(kind));
                EXPECT_EQ(result.GetBinaries()[kind].size != 0, present) << kind;
                EXPECT_EQ(result.GetStageRecord(static_cast<ShaderKind>(kind)) != nullptr, present) << kind;
            }
            // The link-time flag is kept in the result and must agree with the number of passes: 1
            // for two calls, 0 for one.
            EXPECT_EQ(*result.GetLtoFLags(), c.flags.size() == 2 ? 1u : 0u);
        }
        const std::vector<cmpbe_test_call> calls = Calls();
        // Has to stop the test on a mismatch, because the loop below indexes the expected flags by
        // call number.
        ASSERT_EQ(calls.size(), c.flags.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].single, 0u);
            EXPECT_EQ(calls[i].flags, c.flags[i]);
            EXPECT_EQ(StagesOf(calls[i]), c.stages);
            EXPECT_EQ(OptionsOf(calls[i].stages[c.optionPosition]), c.options);
            EXPECT_EQ(SpecsOf(calls[i]), c.specs);
            EXPECT_STREQ(calls[i].stages[0].entry_name, "main");
        }
        EXPECT_EQ(cmpbe_test_record_live_results(), 0u) << "every compile result is freed once";
        EXPECT_EQ(cmpbe_test_record_free_count(), calls.size());
    }
}

TEST_F(CompileFlow, TheSecondPassCompilesTheFirstPassCode)
{
    const CompileInfo request = VertexFragment();
    CompilerCommon::Result result;
    ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, nullptr, &result, nullptr), EC_SUCCESS);
    const std::vector<cmpbe_test_call> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Position 0 is the fragment stage, 1 the vertex stage; the second
    // pass's sources are the first pass's output, which the stand-in's
    // second pass returns as it is.
    const ShaderKind kinds[] = {Core::SHADER_KIND_FRAGMENT, Core::SHADER_KIND_VERTEX};
    for (uint32_t i = 0; i < 2; ++i) {
        const Core::ShaderBinary& binary = result.GetBinaries()[kinds[i]];
        // The first pass must see the caller's own text, unchanged in length.
        EXPECT_EQ(calls[0].stages[i].source_size, i == 0 ? strlen(kFragment) : strlen(kVertex));
        // The sizes must agree before memcmp runs, or it could read past the shorter buffer.
        ASSERT_EQ(calls[1].stages[i].source_size, binary.size);
        EXPECT_EQ(memcmp(calls[1].stages[i].source, binary.data, binary.size), 0);
        EXPECT_NE(binary.key[0], 0) << "the stage binary key of the link-time compile";
    }
}

TEST_F(CompileFlow, AFailedCompileLogsItsPassAndFreesEveryResult)
{
    const CompileInfo geometry = Request({{Core::SHADER_KIND_VERTEX, GlslModule(kVertex)},
                                          {Core::SHADER_KIND_GEOMETRY, GlslModule(kGeometry)},
                                          {Core::SHADER_KIND_FRAGMENT, GlslModule(kFragment)}});
    const struct {
        const char* name;
        CompileInfo request;
        // The number of compiles allowed through before one fails. With 1, the first pass succeeds
        // and the second fails, so two calls are recorded.
        uint32_t skip;
        const char* message;
        uint32_t calls;
    } cases[] = {
        {"first pass", VertexFragment(), 0, "First shader compile fails", 1},
        {"second pass", VertexFragment(), 1, "Second shader compile fails", 2},
        {"one call", geometry, 0, "Shader compile fails", 1},
        {"compute", Compute(), 0, "Shader compile fails", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_test_record_start();
        cmpbe_test_fail_compiles(c.skip, 1);
        // Must exist before the compile starts, to catch the warning it logs.
        TestSupport::LogLines log;
        {
            CompilerCommon::Result result;
            EXPECT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, c.request, nullptr, &result, nullptr),
                      EC_FAILURE);
            // No binary may be left over, not even after a failed second pass, when the first pass
            // had already produced code.
            for (uint32_t kind = 0; kind < Core::SHADER_KIND_COUNT; ++kind) {
                EXPECT_EQ(result.GetBinaries()[kind].size, 0u) << kind;
            }
        }
        // Exactly one warning, naming the pass that failed. A compile with a single call uses the
        // wording without a pass.
        EXPECT_EQ(log.Count("VK", "WARNING", c.message), 1) << log.Text();
        EXPECT_EQ(cmpbe_test_record_call_count(), c.calls);
        EXPECT_EQ(cmpbe_test_record_live_results(), 0u);
    }
}

TEST_F(CompileFlow, GivenBinariesAreTakenAsTheyAreEvenWhenCompilingIsForbidden)
{
    const uint8_t compiled[] = {1, 2, 3, 4};
    CompileInfo request = Request({{Core::SHADER_KIND_COMPUTE, Module(compiled, sizeof(compiled))}});
    // Replaces the module set by the line above, whose type says source, with one marked as
    // compiled. The request's input kind has to say the same.
    request.m_shaderModules.Set(Core::SHADER_KIND_COMPUTE, [&] {
        Core::ShaderModuleInfo info = Module(compiled, sizeof(compiled));
        info.source.type = Core::SHADER_BINARY_COMPILED;
        return info;
    }());
    request.m_inputKind = Core::SHADER_BINARY_COMPILED;
    request.m_failIfNotCached = true;
    CompilerCommon::Result result;
    ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, nullptr, &result, nullptr), EC_SUCCESS);
    // The same address, not equal bytes: the result points at the caller's array, which must
    // therefore outlive it.
    EXPECT_EQ(result.GetBinaries()[Core::SHADER_KIND_COMPUTE].data, compiled);
    EXPECT_EQ(result.GetBinaries()[Core::SHADER_KIND_COMPUTE].size, sizeof(compiled));
    EXPECT_EQ(result.GetBinaries()[Core::SHADER_KIND_COMPUTE].type, Core::SHADER_BINARY_COMPILED);
    EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
}

TEST_F(CompileFlow, ThePipelineCacheServesTheSecondRequestAndForbiddingACompileIsNineteen)
{
    Core::PipelineCache cache(m_allocator);
    VkPipelineCreationFeedback feedback{};
    CompileInfo request = Compute();
    request.m_creationFeedback = &feedback;

    // Cold: forbidden to compile, nothing compiled, nothing stored.
    request.m_failIfNotCached = true;
    {
        CompilerCommon::Result result;
        EXPECT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, nullptr, &result, &cache),
                  EC_COMPILE_REQUIRED);
    }
    // The refusal comes before the compiler is reached, and a miss must not leave an empty entry
    // behind.
    EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 0u);

    request.m_failIfNotCached = false;
    std::vector<uint8_t> first;
    {
        CompilerCommon::Result result;
        ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, nullptr, &result, &cache), EC_SUCCESS);
        const Core::ShaderBinary& binary = result.GetBinaries()[Core::SHADER_KIND_COMPUTE];
        // The bytes are copied out because the result that gives access to them ends with this
        // block, and the warm request is compared with them later.
        first.assign(static_cast<const uint8_t*>(binary.data), static_cast<const uint8_t*>(binary.data) + binary.size);
    }
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u);
    EXPECT_EQ(feedback.flags, 0u) << "a compile is no cache hit";
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 1u);

    // Warm, with compiling forbidden: the cache's binary, no call.
    request.m_failIfNotCached = true;
    CompilerCommon::Result result;
    ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, nullptr, &result, &cache), EC_SUCCESS);
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u);
    // The flag appears only for the request served from the cache; the compile before it left the
    // field at zero.
    EXPECT_EQ(feedback.flags, VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);
    const Core::ShaderBinary& binary = result.GetBinaries()[Core::SHADER_KIND_COMPUTE];
    ASSERT_EQ(binary.size, first.size());
    EXPECT_EQ(memcmp(binary.data, first.data(), first.size()), 0);

    // Another specialization is another program.
    const uint32_t value = 7;
    // Constant 0, at offset 0, four bytes long. The map entry, the value and the info are joined
    // by pointers only, so all three must stay alive until the last request has run.
    const VkSpecializationMapEntry entry = {0, 0, sizeof(value)};
    const VkSpecializationInfo specialization = {1, &entry, sizeof(value), &value};
    Core::ShaderModuleInfo specialized =
        Module(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv));
    specialized.specialization = &specialization;
    request.m_shaderModules.Set(Core::SHADER_KIND_COMPUTE, specialized);
    CompilerCommon::Result other;
    // Compiling is still forbidden here, so a key that ignored the specialization would show as a
    // success with the wrong binary. The refusal proves that the lookup missed.
    EXPECT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, nullptr, &other, &cache),
              EC_COMPILE_REQUIRED);
}

TEST_F(CompileFlow, AFailedCompileWritesNoCache)
{
    Core::PipelineCache cache(m_allocator);
    // Skips none and fails one, so the request's only compile fails.
    cmpbe_test_fail_compiles(0, 1);
    const CompileInfo request = Compute();
    {
        CompilerCommon::Result result;
        EXPECT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, nullptr, &result, &cache), EC_FAILURE);
    }
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 0u);
}

TEST_F(CompileFlow, TheContextCarriesTheRequestsFactsAndTargets)
{
    CompileInfo request = VertexFragment();
    Core::CompileSubpassFacts subpass;
    // Only formats 0 and 1 count. The first is real, the second is undefined, and the third is
    // valid but past the count, so that reading too far would be noticed.
    subpass.colorCount = 2;
    subpass.colorFormats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    subpass.colorFormats[1] = VK_FORMAT_UNDEFINED;
    subpass.colorFormats[2] = VK_FORMAT_R8G8B8A8_UNORM;  // past the count
    subpass.viewMask = 0x3;
    for (uint8_t i = 0; i < 32; ++i) {
        // Bytes 0 to 15 run from 0xF0 to 0xFF and bytes 16 to 31 repeat them. All have the top bit
        // set, so sign extension and zero extension give different results.
        subpass.attachmentMap[i] = static_cast<uint8_t>(0xF0 + i % 16);
    }
    request.m_stateInfo.subpassFacts = &subpass;
    request.m_alphaToCoverage = true;
    request.m_depthIsD24 = true;
    request.m_sampleCount = 4;
    request.m_bgraAttributes[3] = 1;
    blend_shader_state state = {};
    Core::ProgramBlendStates blend;
    // Only slot 1 has a blend state, so a flag or pointer written to the wrong slot fails the
    // checks below.
    blend.states[1] = &state;

    cmpbe_v2_compile_context context = {};
    // Runs before the fill, on a zeroed context, and the second half of the test keeps the same
    // order.
    Core::InitCompileContext(context, request);
    Core::CompileContextRecords records;
    ASSERT_EQ(Core::FillCompileContext(request, records, context, &blend), EC_SUCCESS);
    EXPECT_EQ(context.alloc != nullptr && context.release != nullptr, true);
    EXPECT_EQ(context.per_sample_off, 1u);
    EXPECT_EQ(context.set_layouts, nullptr) << "no layout, no set records";
    // The context points into the records object, which must stay alive and in place for as long
    // as the context is used.
    EXPECT_EQ(context.render_targets, &records.renderTargets);
    EXPECT_EQ(context.view_mask, 0x3u);
    EXPECT_EQ(context.alpha_to_coverage, 1u);
    EXPECT_EQ(context.depth_is_d24, 1u);
    EXPECT_EQ(context.sample_count, 4u);
    // An address comparison: the context borrows the request's array, so the request must outlive
    // it too.
    EXPECT_EQ(context.bgra_attributes, request.m_bgraAttributes);
    const uint8_t flags[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(context.blend_flags, flags, 8), 0);
    EXPECT_EQ(context.blend_states[1], &state);
    EXPECT_EQ(context.blend_states[0], nullptr);

    const cmpbe_v2_render_target_info& rt = records.renderTargets;
    EXPECT_NE(rt.output_formats[0], 0xFF);
    // Target 1 is undefined and targets 2 to 7 are past the count; all of them get 0xFF, including
    // number 2 with its valid format.
    for (uint32_t i = 1; i < 8; ++i) {
        EXPECT_EQ(rt.output_formats[i], 0xFF) << i;
    }
    // The map is split into four groups of eight. Byte 0 is 0xF0; byte 8 is 0xF8, which widens to
    // -8; byte 16 is 0xF0 again and widens to 240; byte 31, the last of the high group, is 0xFF.
    EXPECT_EQ(rt.map_low[0], 0xF0);
    EXPECT_EQ(rt.map_signed[0], static_cast<int16_t>(static_cast<int8_t>(0xF8))) << "sign-extended";
    EXPECT_EQ(rt.map_unsigned[0], 0xF0u) << "bytes 16 on, zero-extended";
    EXPECT_EQ(rt.map_high[7], 0xF7 + 8);
    // At least as long as each region compared with it, since memcmp reads as many bytes here as
    // there.
    const uint8_t zero[32] = {};
    EXPECT_EQ(memcmp(rt.reserved0, zero, sizeof(rt.reserved0)), 0);
    EXPECT_EQ(memcmp(rt.reserved1, zero, sizeof(rt.reserved1)), 0);

    // Without a blend object every pointer and flag stays zero; a
    // per-sample request clears byte 198.
    cmpbe_v2_compile_context plain = {};
    request.m_perSampleOption = true;
    Core::InitCompileContext(plain, request);
    // Fills the same records again, and the first context still points to them, so the checks on
    // its render targets have to come before this call.
    ASSERT_EQ(Core::FillCompileContext(request, records, plain, nullptr), EC_SUCCESS);
    EXPECT_EQ(plain.per_sample_off, 0u);
    EXPECT_EQ(memcmp(plain.blend_flags, zero, 8), 0);
    for (const blend_shader_state* pointer : plain.blend_states) {
        EXPECT_EQ(pointer, nullptr);
    }
}

TEST_F(CompileFlow, OptionsFollowTheRequestFlags)
{
    struct Case {
        const char* name;
        // Bits 2 and 4 set options 9 and 49 to 0 but keep them in the list. Bits 8 and 16 append
        // options 24 and 32, ahead of option 70.
        uint32_t flags;
        // Per-sample requests lose options 26 and 51 and carry option 56 in their place.
        bool perSample;
        Pairs expected;
    } cases[] = {
        {"per-sample", 0, true, {{69, 1}, {68, kEuCount}, {65, 0}, {56, 2}, {9, 1}, {49, 1}, {70, kSrgbMask}}},
        {"no constant merge or folding", 2 | 4, false,
         {{69, 1}, {68, kEuCount}, {65, 0}, {26, 1}, {51, 1}, {9, 0}, {49, 0}, {70, kSrgbMask}}},
        {"packed input and internal", 8 | 16, false,
         {{69, 1}, {68, kEuCount}, {65, 0}, {26, 1}, {51, 1}, {9, 1}, {49, 1}, {24, 1}, {32, 1}, {70, kSrgbMask}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompileInfo request = VertexFragment();
        request.m_flags = c.flags;
        request.m_perSampleOption = c.perSample;
        // Set in every case, but the expected lists show it makes no difference unless the
        // per-sample option is on.
        request.m_sampleCount = 4;
        cmpbe_v2_options options;
        ASSERT_EQ(Core::SetupStageOptions(options, request, Core::SHADER_KIND_VERTEX), EC_SUCCESS);
        // The options' bytes hold what was set: read back through a
        // compile's recording.
        cmpbe_test_record_start();
        cmpbe_v2_shader_info info = {};
        info.entry_name = "main";
        info.options = &options;
        // The source and the compute stage only serve to make a valid call. The options were built
        // for the vertex stage and are what is being checked.
        const void* source = TestSupport::kProbeComputeSpirv;
        const uint64_t size = sizeof(TestSupport::kProbeComputeSpirv);
        const uint32_t stage = CMPBE_V2_STAGE_COMPUTE;
        cmpbe_v2_compilation_result* compiled = nullptr;
        (void)cmpbe_v2_compile_multiple_shaders(nullptr, 1, &source, &size, &info, &stage, 15, 0, nullptr, &compiled);
        // The test calls the compiler directly here, so no result object frees this for it.
        cmpbe_v2_free_compilation_result(compiled);
        ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
        EXPECT_EQ(OptionsOf(cmpbe_test_record_call(0)->stages[0]), c.expected);
    }
}

TEST_F(CompileFlow, TheReplacementHookSwapsTheSourceOfThisProcessAndAddsOptions)
{
    // The replacement is keyed by the original source's digest and this
    // process's base name.
    const char* process = Core::GetProcessBaseName();
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(std::string(process).find('/'), std::string::npos);
    // The digest is taken from the untouched source, the bytes the hook looks at before anything
    // has been swapped.
    uint8_t key[20] = {};
    ASSERT_EQ(CompilerComputeSha1HashKey(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), 0,
                                         key, 20),
              0);
    const std::string replacement = "#version 450\nlayout(local_size_x = 2) in;\nvoid main() {}\n";
    const cmpbe_shader_option added[] = {{24, 1}};
    struct Case {
        const char* name;
        // Only answer 1 swaps the source; 0 and 2 both leave it alone.
        int answer;
        bool replaced;
    } cases[] = {{"replaced", 1, true}, {"answer 2 keeps the source", 2, false}, {"answer 0", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_test_script_replacement(process, key, c.answer, replacement.data(),
                                      static_cast<uint32_t>(replacement.size()), added, 1);
        cmpbe_test_record_start();
        {
            CompilerCommon::Result result;
            ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, Compute(), nullptr, &result, nullptr),
                      EC_SUCCESS);
        }
        EXPECT_STREQ(cmpbe_test_last_query_process(), process);
        ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
        const cmpbe_test_stage& stage = cmpbe_test_record_call(0)->stages[0];
        // Built with an explicit length because SPIR-V contains zero bytes, which would end a
        // plain C string early.
        const std::string sent(reinterpret_cast<const char*>(stage.source), stage.source_size);
        if (c.replaced) {
            EXPECT_EQ(sent, replacement);
        } else {
            ASSERT_EQ(stage.source_size, sizeof(TestSupport::kProbeComputeSpirv));
            EXPECT_EQ(memcmp(stage.source, TestSupport::kProbeComputeSpirv, stage.source_size), 0);
        }
        // The option list is the source's, whatever the replacement answer.
        EXPECT_EQ(OptionsOf(stage), With(With(kCommonOptions, {36, 1}), {24, 1}));
    }
}

// The counterpart of Request for GLES. The API mode is set on the request itself, since the device
// pointer has nothing to read, and link chooses between a single-stage compile and a linked
// program.
Core::CompileInfoGles GlesRequest(std::initializer_list<std::pair<ShaderKind, const char*>> stages, bool link)
{
    Core::CompileInfoGles request;
    for (const auto& stage : stages) {
        request.m_shaderModules.Set(stage.first, GlslModule(stage.second));
    }
    request.m_compileFlags = Core::COMPILE_FLAGS_ORDINARY;
    request.m_euCount = kEuCount;
    request.m_srgbTargetMask = kSrgbMask;
    request.m_device = FakeDevice();
    request.m_apiMode = Core::ApiMode::GLES;
    request.m_linkProgram = link;
    return request;
}

const char* const kGlesVertex =
    "#version 310 es\nlayout(location = 0) in vec4 position;\nvoid main() { gl_Position = position; }\n";
const char* const kGlesFragment = "#version 310 es\nprecision mediump float;\nlayout(location = 0) out vec4 colour;\n"
                                  "void main() { colour = vec4(1.0); }\n";

TEST_F(CompileFlow, GlesRequestsTakeTheirCallsSpecStatesAndStageRecords)
{
    const char* const names[] = {"position", "colour"};
    const cmpbe_strdict dictionary = {};
    // Works on its own copy of the request, so the variants below don't affect each other. The
    // names and the dictionary are held by pointer and live until the test ends.
    const auto withNames = [&](Core::CompileInfoGles request) {
        request.m_names = names;
        request.m_nameCount = 2;
        request.m_nameMode = 3;
        request.m_nameDictionary = &dictionary;
        return request;
    };
    const auto pair = [] {
        return GlesRequest({{Core::SHADER_KIND_VERTEX, kGlesVertex}, {Core::SHADER_KIND_FRAGMENT, kGlesFragment}},
                           true);
    };
    Core::CompileInfoGles internal = withNames(pair());
    // The same bit adds option 32 to the list and changes the first pass's flags from 4 to 7.
    internal.m_flags = 16;
    Core::CompileInfoGles separable = withNames(pair());
    separable.m_separable = true;
    // The Vulkan list without its leading option 69, followed by the sRGB mask.
    const Pairs glesFragment = {{68, kEuCount}, {65, 0}, {26, 1}, {51, 1}, {9, 1}, {49, 1}, {70, kSrgbMask}};
    struct Case {
        const char* name;
        Core::CompileInfoGles request;
        bool single;
        std::vector<uint32_t> flags;
        std::vector<uint32_t> stages;
        // One stage alone gets a single state of 0. A linked pair gets three, and making it
        // separable replaces 0x2000000 with 0x4000.
        std::vector<uint32_t> specs;
        Pairs options;
    } cases[] = {
        {"one stage", GlesRequest({{Core::SHADER_KIND_FRAGMENT, kGlesFragment}}, false), true, {15}, {5}, {0},
         glesFragment},
        {"linked pair", withNames(pair()), false, {4, 8}, {5, 1}, {0x200000, 0x10000, 0x2000000}, glesFragment},
        {"linked internal pair", internal, false, {7, 8}, {5, 1}, {0x200000, 0x10000, 0x2000000},
         {{68, kEuCount}, {65, 0}, {26, 1}, {51, 1}, {9, 1}, {49, 1}, {32, 1}, {70, kSrgbMask}}},
        {"linked separable pair", separable, false, {4, 8}, {5, 1}, {0x200000, 0x4000, 0x10000}, glesFragment},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_test_record_start();
        {
            CompilerCommon::Result result;
            ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, c.request, &result, nullptr), EC_SUCCESS);
            EXPECT_NE(result.GetBinaries()[Core::SHADER_KIND_FRAGMENT].size, 0u);
        }
        const std::vector<cmpbe_test_call> calls = Calls();
        ASSERT_EQ(calls.size(), c.flags.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].single, c.single ? 1u : 0u);
            EXPECT_EQ(calls[i].flags, c.flags[i]);
            EXPECT_EQ(StagesOf(calls[i]), c.stages);
            EXPECT_EQ(SpecsOf(calls[i]), c.specs);
            // The entry point reaches the compiler through the GLES record's
            // whole pointer; no Vulkan option.
            EXPECT_STREQ(calls[i].stages[0].entry_name, "main");
            // Position 0 is the fragment stage, in the single compile and in the linked pairs
            // alike.
            EXPECT_EQ(OptionsOf(calls[i].stages[0]), c.options);
        }
        EXPECT_EQ(cmpbe_test_record_live_results(), 0u) << "every compile result is freed once";
    }
}

TEST_F(CompileFlow, GlesSpecStatesCarryTheDictionaryNameListAndMode)
{
    const char* const names[] = {"a", "bb", "ccc"};
    const cmpbe_strdict dictionary = {};
    Core::CompileInfoGles request =
        GlesRequest({{Core::SHADER_KIND_VERTEX, kGlesVertex}, {Core::SHADER_KIND_FRAGMENT, kGlesFragment}}, true);
    request.m_names = names;
    request.m_nameCount = 3;
    request.m_nameMode = 5;
    request.m_nameDictionary = &dictionary;
    Core::SimpleAllocator arena(m_allocator);
    void* list = nullptr;
    ASSERT_EQ(Core::BuildNameList(arena, request, list), EC_SUCCESS);
    ASSERT_NE(list, nullptr);
    // The head and each link hold the address of the next node's link; a
    // node is the name followed by its link.
    void* const* link = static_cast<void* const*>(*static_cast<void**>(list));
    for (const char* name : names) {
        // Guards the read in front of the link, which would be invalid if the chain ended too
        // soon.
        ASSERT_NE(link, nullptr);
        // Compares addresses: a node holds the caller's string pointer and not a copy, so the
        // strings must outlive the list.
        EXPECT_EQ(link[-1], name);
        link = static_cast<void* const*>(*link);
    }
    EXPECT_EQ(link, nullptr);
    // One block for the head and one for each of the three names.
    EXPECT_EQ(arena.BlockCount(), 4u);

    Core::SpecStateVector states{Core::HostMemAllocator()};
    ASSERT_EQ(Core::BuildSpecStates(request.m_shaderModules, states, request, list), EC_SUCCESS);
    ASSERT_EQ(states.Size(), 3u);
    for (const cmpbe_v2_spec_state& state : states) {
        EXPECT_EQ(state.dictionary, &dictionary);
        EXPECT_EQ(state.name_list, list);
        EXPECT_EQ(state.mode, 5u);
    }

    // No names, no list.
    request.m_nameCount = 0;
    // The variable still holds the earlier list here, so the call must reset it to null and not
    // merely return early.
    ASSERT_EQ(Core::BuildNameList(arena, request, list), EC_SUCCESS);
    EXPECT_EQ(list, nullptr);
}

// A GLES program keeps its trees for a later link and its state words in
// its vectors; a separable one builds no variant table.
TEST_F(CompileFlow, AGlesProgramLoadsItsStagesAndKeepsItsStateWords)
{
    for (const bool separable : {false, true}) {
        SCOPED_TRACE(separable ? "separable" : "linked");
        Core::ProgramInternal program(nullptr, m_allocator, nullptr, Core::ApiMode::GLES);
        Core::SimpleAllocator arena(m_allocator);
        Core::LinkResult link;
        // The linked and separable programs are given an arena with the link result, and both must
        // leave a root for each stage in it. The compute program below goes without one.
        link.allocator = &arena;
        Core::CompileInfoGles request =
            GlesRequest({{Core::SHADER_KIND_VERTEX, kGlesVertex}, {Core::SHADER_KIND_FRAGMENT, kGlesFragment}}, true);
        request.m_separable = separable;
        request.m_shortLocations = true;
        ASSERT_EQ(program.Init(request, link, nullptr), EC_SUCCESS);
        EXPECT_EQ(program.GetPipelineKind(), Core::PROGRAM_KIND_GRAPHICS);
        EXPECT_NE(program.GetGraphicShader<Core::VertexShader>(), nullptr);
        EXPECT_NE(program.GetGraphicShader<Core::FragmentShader>(), nullptr);
        // One bit per kind: bit 0 for vertex and bit 4 for fragment make 0x11.
        EXPECT_EQ(program.GetInfo().stageMask, 0x11u);
        EXPECT_NE(link.roots[Core::SHADER_KIND_VERTEX], nullptr);
        EXPECT_NE(link.roots[Core::SHADER_KIND_FRAGMENT], nullptr);
        EXPECT_NE(program.GetPsoPayloads(), nullptr);
        EXPECT_NE(program.GetPayloads(), nullptr);
        EXPECT_EQ(program.GetInfo().separable, separable);
        EXPECT_TRUE(program.GetInfo().shortLocations);
        // No draw-call state pointer in the GLES flavour; the vertex stage
        // asks for its vertex input to be translated.
        EXPECT_EQ(program.GetInfo().flags & Core::PROGRAM_FLAGS_BOUND_STATE, Core::PROGRAM_FLAG_VERTEX_INPUT);
    }
    // A compute request makes a compute program.
    Core::ProgramInternal compute(nullptr, m_allocator, nullptr, Core::ApiMode::GLES);
    Core::LinkResult link;
    const char* const source = "#version 310 es\nlayout(local_size_x = 4) in;\nvoid main() {}\n";
    Core::CompileInfoGles request = GlesRequest({{Core::SHADER_KIND_COMPUTE, source}}, false);
    ASSERT_EQ(compute.Init(request, link, nullptr), EC_SUCCESS);
    EXPECT_EQ(compute.GetPipelineKind(), Core::PROGRAM_KIND_COMPUTE);
}

TEST_F(CompileFlow, AGlesRequestLoadsAndStoresUnderItsOwnKey)
{
    Core::PipelineCache cache(m_allocator);
    const Core::CompileInfoGles request = GlesRequest({{Core::SHADER_KIND_FRAGMENT, kGlesFragment}}, false);
    {
        CompilerCommon::Result result;
        ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, &result, &cache), EC_SUCCESS);
    }
    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    // Stored under the request's own key on a device of mode 1 ...
    char key[Core::SHADER_CACHE_KEY_SIZE] = {};
    // Works out the key separately from the request, so the load below fails if the flow stores
    // under any other key.
    Core::ComputeGlesKey(key, request);
    Core::ShaderSlots slots = {};
    EXPECT_EQ(cache.Load(key, slots, nullptr), EC_SUCCESS);
    // ... and found there again.
    CompilerCommon::Result again;
    ASSERT_EQ(Core::Compiler::LoadOrCompileShaders(m_allocator, request, &again, &cache), EC_SUCCESS);
    // The count has not moved, so the second result came from the cache.
    EXPECT_EQ(cmpbe_test_record_call_count(), 1u);
    EXPECT_NE(again.GetBinaries()[Core::SHADER_KIND_FRAGMENT].size, 0u);
}

TEST_F(CompileFlow, EachKindHasItsCompilerStage)
{
    // Compute and subpass shading share a stage; the blend kind has none.
    const uint32_t expected[Core::SHADER_KIND_COUNT] = {1, 2, 3, 4, 5, 6, 6, 8, 10, 11, 12, 9, 13, 0};
    // The table is sized by the number of kinds, so a kind added without a value here would be
    // expected to map to 0.
    for (uint32_t kind = 0; kind < Core::SHADER_KIND_COUNT; ++kind) {
        EXPECT_EQ(Core::ToCompilerStage(static_cast<ShaderKind>(kind)), expected[kind]) << kind;
    }
}

}  // namespace
