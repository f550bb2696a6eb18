// Blend shaders of a flush-time blend state on the emulated device: the
// generator is reached once per distinct record, the blend-shader cache
// serves the repeats, the code lands in instruction memory where the entry
// offsets say, and a generator without a result fails the flush.
//
// The test binary defines the generator's symbol itself, so the driver's
// call lands here first: it counts the calls and, unless a test asks it to
// fail, forwards them to the compiler library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include <cstring>
#include <vector>

#include "umd/desc/bsd.h"
#include "umd/desc/pso.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/blend_shader.h"
#include "umd/vulkan/pipeline/blend_state.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"
#include "umd/vulkan/shader/cache/cache_key.h"
#include "umd/vulkan/shader/stage/instruction_buffer.h"

namespace BlendShaderTest {

int g_generatorCalls = 0;
bool g_generatorGivesNothing = false;

}  // namespace BlendShaderTest

extern "C" void* cmpbe_blend_shadergen_generate_shader(const blend_shader_state* state, uint32_t* size,
                                                       uint32_t reserved, void* (*allocate)(uint32_t),
                                                       void (*release)(void*))
{
    ++BlendShaderTest::g_generatorCalls;
    if (BlendShaderTest::g_generatorGivesNothing) {
        return nullptr;
    }
    using Generator = void* (*)(const blend_shader_state*, uint32_t*, uint32_t, void* (*)(uint32_t), void (*)(void*));
    static const auto library =
        reinterpret_cast<Generator>(dlsym(RTLD_NEXT, "cmpbe_blend_shadergen_generate_shader"));
    return library != nullptr ? library(state, size, reserved, allocate, release) : nullptr;
}

namespace BlendShaderTest {

using Attachment = Core::PipelineColorBlendAttachmentState;

constexpr unsigned PSO_BASE = Core::BLEND_PSO_BASE_BIT;
constexpr size_t PSO_BYTES = 660;

Attachment MinBlending()
{
    Attachment a;
    a.blendEnable = 1;
    a.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    a.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
    a.colorBlendOp = VK_BLEND_OP_MIN;
    a.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    a.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    a.alphaBlendOp = VK_BLEND_OP_MIN;
    a.colorWriteMask = 0xF;
    return a;
}

Attachment NoBlending()
{
    Attachment a;
    a.colorWriteMask = 0xF;
    return a;
}

// One flush-time blend state with its pipeline-state image.
struct FlushState {
    FlushState(const Core::BlendDeviceFacts& device, const Core::HostMemAllocator& allocator,
               Core::ApiMode apiMode = Core::ApiMode::VULKAN)
        : blend(device, allocator, apiMode), words(allocator)
    {
    }
    ErrorCode Init() { return blend.Init(encoder); }
    ErrorCode Update(const Core::PipelineColorBlendStateCreateInfo& createInfo, const Core::SubpassInfo& subpass,
                     const Core::FragmentShader::Info& fs, Core::BlendShaderCache* cache)
    {
        return blend.Update(createInfo, subpass, encoder, fs, cache);
    }
    uint64_t BlendMode(unsigned i) const
    {
        return DescLayout::GetBits(bytes, GpuPsoGetBsdArrayElemOffset(i, PSO_BASE) - PSO_BASE +
                                              DescLayout::Bsd::BlendMode::offset,
                                   DescLayout::Bsd::BlendMode::width);
    }

    Core::Blend blend;
    uint8_t bytes[PSO_BYTES] = {};
    Utils::Vector<unsigned int> words;
    Core::CommandPayloads payloads{words};
    Core::PayloadEncoder<2, Core::CommandPayloads> encoder{&payloads, bytes, PSO_BYTES, PSO_BASE};
};

class BlendShaderTest : public DevMemFixture {
protected:
    void SetUp() override
    {
        DevMemFixture::SetUp();
        g_generatorCalls = 0;
        g_generatorGivesNothing = false;
        device.devMemAllocator = &allocator;
        fs.rtMask = 0xFF;
    }
    void TearDown() override
    {
        g_generatorGivesNothing = false;
        DevMemFixture::TearDown();
    }

    // Sets up the create info and subpass for the given attachments, all of
    // them R8G8B8A8_UNORM.
    void Attachments(std::vector<Attachment> list)
    {
        attachments = std::move(list);
        createInfo.attachmentCount = static_cast<uint32_t>(attachments.size());
        createInfo.attachments = attachments.data();
        subpass.colorAttachmentCount = createInfo.attachmentCount;
        for (size_t i = 0; i < attachments.size() && i < subpass.colorFormats.size(); ++i) {
            subpass.colorFormats[i] = VK_FORMAT_R8G8B8A8_UNORM;
        }
    }

    // The 4 GiB window every GPU block of the emulated device lies in.
    uint64_t WindowBase()
    {
        Core::DeviceMemory* probe = nullptr;
        Core::DevMemAllocInfo info = {};
        info.sysCache = 1;
        EXPECT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SHADER_CODE, 64, 64, probe, &info), 0u);
        if (probe == nullptr) {
            return 0;
        }
        const uint64_t base = probe->GetGpuAddr() & ~uint64_t{0xFFFFFFFF};
        allocator.Free(*probe, &info);
        return base;
    }

    Core::BlendDeviceFacts device;
    std::vector<Attachment> attachments;
    Core::PipelineColorBlendStateCreateInfo createInfo;
    Core::SubpassInfo subpass;
    Core::FragmentShader::Info fs;
};

TEST_F(BlendShaderTest, TheCacheServesTheSecondIdenticalPipeline)
{
    Core::BlendShaderCache cache(host.allocator);
    Attachments({MinBlending()});
    FlushState first(device, host.allocator);
    ASSERT_EQ(first.Init(), EC_SUCCESS);
    ASSERT_EQ(first.Update(createInfo, subpass, fs, &cache), EC_SUCCESS);
    EXPECT_EQ(g_generatorCalls, 1);
    EXPECT_EQ(first.BlendMode(0), 2u);
    EXPECT_NE(first.blend.GetBlendShader()->GetEntryOffset(0), Core::BLEND_SHADER_NO_ENTRY);

    FlushState second(device, host.allocator);
    ASSERT_EQ(second.Init(), EC_SUCCESS);
    ASSERT_EQ(second.Update(createInfo, subpass, fs, &cache), EC_SUCCESS);
    EXPECT_EQ(g_generatorCalls, 1) << "the second pipeline's shader comes from the cache";
    EXPECT_EQ(second.BlendMode(0), 2u);
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 1u);
    // Both loaded the same shader: MIN reads the destination, 8 registers.
    EXPECT_EQ(first.blend.GetBsTotalSize(), 2u);
    EXPECT_EQ(second.blend.GetBsTotalSize(), 2u);

    // The entry is under the blend key of the record.
    char key[Core::SHADER_CACHE_KEY_SIZE];
    Core::ComputeBlendKey(key, *second.blend.GetProgramBlendState(0));
    Core::ShaderSlots slots = {};
    EXPECT_EQ(cache.Load(key, slots, cache.GetLruDlist()), EC_SUCCESS);
    EXPECT_NE(slots[Core::SHADER_KIND_BLEND].size, 0u);
}

TEST_F(BlendShaderTest, WithoutACacheEveryFlushGeneratesAgain)
{
    Attachments({MinBlending()});
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    EXPECT_EQ(g_generatorCalls, 2);
    // Instruction memory of earlier flushes stays with the pipeline.
    EXPECT_EQ(state.blend.GetBlendShader()->GetAllocationCount(), 2u);
}

// Two attachments in program mode: their records differ only in the
// attachment index, which is enough for two cache entries.
TEST_F(BlendShaderTest, RecordsDifferingOnlyInTheIndexAreTwoShaders)
{
    Core::BlendShaderCache cache(host.allocator);
    Attachments({MinBlending(), MinBlending()});
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    ASSERT_EQ(state.Update(createInfo, subpass, fs, &cache), EC_SUCCESS);
    EXPECT_EQ(g_generatorCalls, 2);
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 2u);
}

TEST_F(BlendShaderTest, AGeneratorWithoutAResultFailsTheFlush)
{
    Core::BlendShaderCache cache(host.allocator);
    Attachments({MinBlending(), MinBlending()});
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    g_generatorGivesNothing = true;
    EXPECT_EQ(state.Update(createInfo, subpass, fs, &cache), EC_FAILURE);
    EXPECT_EQ(g_generatorCalls, 1) << "the first failure ends the flush";
    // No descriptor of the attachments was written, no offset placed and
    // nothing cached.
    EXPECT_EQ(state.BlendMode(0), 0u);
    EXPECT_EQ(state.BlendMode(1), 0u);
    EXPECT_EQ(state.blend.GetBlendShader()->GetEntryOffset(0), Core::BLEND_SHADER_NO_ENTRY);
    EXPECT_EQ(state.blend.GetBlendShader()->GetEntryOffset(1), Core::BLEND_SHADER_NO_ENTRY);
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 0u);
    EXPECT_EQ(state.blend.GetBsTotalSize(), 1u);

    // With the generator back the same state flushes.
    g_generatorGivesNothing = false;
    EXPECT_EQ(state.Update(createInfo, subpass, fs, &cache), EC_SUCCESS);
    EXPECT_EQ(state.BlendMode(1), 2u);
}

// The fragment shader writes outputs 0 and 2; attachment 2 blends by
// shader, so its shader is the one of the second call site (ordinal 1).
TEST_F(BlendShaderTest, EntryOffsetsPointAtTheCopiedCodeFromTheCallSite)
{
    Attachments({NoBlending(), MinBlending(), MinBlending()});
    fs.rtMask = 0x5;
    const uint64_t base = WindowBase();
    ASSERT_NE(base, 0u);
    fs.blendCodeBuffer = base;
    fs.blendCallOffset = 0x40;
    fs.blendCallStride = 0x100;
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    const Core::BlendShader& holder = *state.blend.GetBlendShader();
    EXPECT_EQ(holder.GetEntryOffset(0), Core::BLEND_SHADER_NO_ENTRY) << "not in program mode";
    // Attachment 1 is in program mode, but the running count of written
    // outputs up to it is 1 (output 0), so it is placed at ordinal 0.
    const int32_t offsets[2] = {holder.GetEntryOffset(1), holder.GetEntryOffset(2)};
    for (unsigned j = 1; j < 3; ++j) {
        SCOPED_TRACE(j);
        const uint64_t ordinal = j == 1 ? 0 : 1;
        const uint64_t site = fs.blendCodeBuffer + fs.blendCallOffset + fs.blendCallStride * ordinal;
        const uint64_t code = site + static_cast<uint64_t>(int64_t{offsets[j - 1]} * 8);
        EXPECT_EQ(code % Core::BLEND_SHADER_ALIGNMENT, 0u);
        // The stand-in generator's code is the record's first 36 bytes.
        const blend_shader_state* record = state.blend.GetProgramBlendState(j);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(memcmp(reinterpret_cast<const void*>(code), record->words, Core::BLEND_STATE_KEY_BYTES), 0);
    }
    int filled[8] = {};
    EXPECT_EQ(state.blend.FillBlendShaderPcOffsets(filled, 8), EC_SUCCESS);
    EXPECT_EQ(filled[2], offsets[1]);
    EXPECT_EQ(state.blend.FillBlendShaderPcOffsets(filled, 7), EC_RESERVED_4);
    EXPECT_EQ(state.blend.FillBlendShaderPcOffsets(nullptr, 8), EC_RESERVED_4);
}

// Every host request of a flush that places blend-shader code in
// instruction memory (the pipeline memory's lists among them) fails in
// turn: the flush answers host memory, never device memory, and the state
// is flushed once the requests succeed.
TEST_F(BlendShaderTest, AHostRequestThatFailsWhilePlacingTheCodeIsHostMemory)
{
    Attachments({MinBlending(), MinBlending()});
    bool flushed = false;
    uint64_t failures = 0;
    for (uint64_t n = 1; n < 100 && !flushed; ++n) {
        SCOPED_TRACE(testing::Message() << "host request " << n << " fails");
        TestSupport::HostAllocator counter;
        FlushState state(device, counter.allocator);
        ASSERT_EQ(state.Init(), EC_SUCCESS);
        counter.FailOnly(n);
        const ErrorCode result = state.Update(createInfo, subpass, fs, nullptr);
        counter.FailNone();
        if (result == EC_SUCCESS) {
            flushed = true;
            EXPECT_NE(state.blend.GetBlendShader()->GetEntryOffset(1), Core::BLEND_SHADER_NO_ENTRY);
        } else {
            EXPECT_EQ(result, EC_OUT_OF_HOST_MEMORY);
            ++failures;
        }
    }
    EXPECT_TRUE(flushed);
    EXPECT_GT(failures, 0u);
}

TEST_F(BlendShaderTest, AProgramModeAttachmentBeforeAnyWrittenOutputGetsNoShader)
{
    Attachments({MinBlending(), MinBlending()});
    fs.rtMask = 0x2;
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    EXPECT_EQ(g_generatorCalls, 1);
    EXPECT_EQ(state.blend.GetBlendShader()->GetEntryOffset(0), Core::BLEND_SHADER_NO_ENTRY);
    EXPECT_NE(state.blend.GetBlendShader()->GetEntryOffset(1), Core::BLEND_SHADER_NO_ENTRY);
}

// An advanced equation takes more registers and the half-rate rule.
TEST_F(BlendShaderTest, TotalSizeFollowsTheLoadedShaders)
{
    Attachment advanced = MinBlending();
    advanced.colorBlendOp = static_cast<VkBlendOp>(1000148012);  // MULTIPLY_EXT
    advanced.alphaBlendOp = static_cast<VkBlendOp>(1000148012);
    Attachments({advanced});
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    EXPECT_EQ(state.blend.GetBsTotalSize(), 1u) << "nothing loaded yet";
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    EXPECT_TRUE(state.blend.GetBlendShader()->IsHalfRate());
    // 16 registers at half rate.
    EXPECT_EQ(state.blend.GetBsTotalSize(), 8u);
}

// Update takes its count from the create info, which the application
// sizes: a count above eight must not run past the eight slots.
TEST_F(BlendShaderTest, UpdateCutsACountAboveEight)
{
    Attachments(std::vector<Attachment>(12, NoBlending()));
    subpass.colorAttachmentCount = 0;
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    EXPECT_EQ(state.blend.GetAttachmentCount(), 8u);
    EXPECT_EQ(g_generatorCalls, 0);
}

// A subpass count of 0 takes the create info's count (creation-time Init
// ends with none); a smaller subpass count wins over it.
TEST_F(BlendShaderTest, UpdateCountComesFromTheSubpassOrTheCreateInfo)
{
    Attachments({NoBlending(), NoBlending(), NoBlending()});
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    subpass.colorAttachmentCount = 0;
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    EXPECT_EQ(state.blend.GetAttachmentCount(), 3u);
    subpass.colorAttachmentCount = 2;
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    EXPECT_EQ(state.blend.GetAttachmentCount(), 2u);
    subpass.colorAttachmentCount = 5;
    ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
    EXPECT_EQ(state.blend.GetAttachmentCount(), 3u);
}

// The GLES flavour takes the format from the attachment entry and carries
// its logic op, its blend enable and the fragment shader's output flag.
TEST_F(BlendShaderTest, GlesRecordCarriesLogicOpBlendEnableAndOutputFlag)
{
    Attachment alpha;
    alpha.format = VK_FORMAT_R8G8B8A8_UNORM;
    alpha.blendEnable = 1;
    alpha.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    alpha.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    alpha.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    alpha.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    alpha.colorWriteMask = 0xF;
    Attachment plain = alpha;
    plain.blendEnable = 0;
    const uint32_t alphaFactors = 3u << 14 | 1u << 17 | 3u << 18 | 1u << 24 | 1u << 28 | 3u << 29;
    const struct {
        const char* name;
        Attachment attachment;
        uint32_t word0;
        uint32_t word1;
    } cases[] = {
        // Code 0 (R8G8B8A8_UNORM), enabled, the factors; logic op XOR,
        // bit 11, all channels, the output flag.
        {"blending", alpha, 1u << 6 | alphaFactors, 1 | 6u << 1 | 1u << 11 | 0xFu << 13 | 1u << 22},
        // Not blending: no factors, no flag, still in program mode.
        {"not blending", plain, 0, 1 | 6u << 1 | 1u << 11 | 0xFu << 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attachments({c.attachment});
        subpass = {};
        createInfo.logicOpEnable = 1;
        createInfo.logicOp = VK_LOGIC_OP_XOR;
        fs.lowPrecisionRt[0] = 1;
        FlushState state(device, host.allocator, Core::ApiMode::GLES);
        ASSERT_EQ(state.Init(), EC_SUCCESS);
        ASSERT_EQ(state.Update(createInfo, subpass, fs, nullptr), EC_SUCCESS);
        ASSERT_EQ(state.blend.GetAttachmentCount(), 1u);
        const blend_shader_state* record = state.blend.GetProgramBlendState(0);
        ASSERT_NE(record, nullptr);
        const uint32_t expected[9] = {c.word0, c.word1, 0, 0, 0, 0, 0, 0, 0xFFFF};
        EXPECT_EQ(std::vector<uint32_t>(record->words, record->words + 9),
                  std::vector<uint32_t>(expected, expected + 9));
        EXPECT_EQ(state.BlendMode(0), 2u);
    }
}

TEST_F(BlendShaderTest, BytesThatAreNoBlendShaderAreRefused)
{
    Core::BlendShader holder(host.allocator, &allocator);
    ASSERT_EQ(holder.Init(), EC_SUCCESS);
    unsigned char output = 0;
    const uint8_t garbage[40] = {'D', 'B', 'S', '2'};
    EXPECT_EQ(Core::ShaderLoader::LoadBlendShader(garbage, sizeof(garbage), &holder, output, fs, 0u), EC_FAILURE);
    EXPECT_EQ(holder.ExtractBlendShaderInfo(nullptr, 0), EC_FAILURE);
    // A tree of another stage has no blend executable.
    cmpbe_chunk_DBS2 fragmentOnly = {};
    EXPECT_EQ(holder.ExtractBlendShaderInfo(&fragmentOnly, 0), EC_FAILURE);
    EXPECT_EQ(holder.GetEntryOffset(0), Core::BLEND_SHADER_NO_ENTRY);
    EXPECT_EQ(holder.GetAllocationCount(), 0u);
}

// The flush-time set-up writes all channels into every element.
TEST_F(BlendShaderTest, InitWritesEveryElementsMask)
{
    FlushState state(device, host.allocator);
    ASSERT_EQ(state.Init(), EC_SUCCESS);
    for (unsigned i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DescLayout::GetBits(state.bytes,
                                      GpuPsoGetBsdArrayElemOffset(i, PSO_BASE) - PSO_BASE +
                                          DescLayout::Bsd::ColorWriteMask::offset,
                                      DescLayout::Bsd::ColorWriteMask::width),
                  0xFu);
    }
    EXPECT_EQ(state.blend.GetAttachmentCount(), 0u);

    // Without a device-memory allocator the holder cannot start.
    Core::BlendDeviceFacts none;
    FlushState without(none, host.allocator);
    EXPECT_EQ(without.Init(), EC_FAILURE);
}

}  // namespace BlendShaderTest

namespace BlendShaderTest {

blend_shader_state DistinctState(uint32_t i)
{
    blend_shader_state state = {};
    state.words[0] = 0x1012040;
    state.words[1] = i;
    return state;
}

// The cache keeps 128 blend shaders: 129 distinct states, none loaded in
// between, push the first out, and asking for it again generates it again.
TEST_F(BlendShaderTest, The129thDistinctStateEvictsTheFirst)
{
    Core::BlendShaderCache cache(host.allocator);
    for (uint32_t i = 0; i < 129; ++i) {
        Core::BlendShaderBinary binary;
        const blend_shader_state state = DistinctState(i);
        ASSERT_NE(Core::Compiler::LoadOrCompileShaders(state, binary, &cache), nullptr) << i;
        Core::ReleaseBlendShaderBinary(binary);
    }
    EXPECT_EQ(g_generatorCalls, 129);
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 128u);

    // The second state is still cached: a hit, no generator call.
    Core::BlendShaderBinary binary;
    const blend_shader_state second = DistinctState(1);
    const void* data = Core::Compiler::LoadOrCompileShaders(second, binary, &cache);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(binary.code, nullptr) << "cached bytes are not the caller's to free";
    EXPECT_EQ(g_generatorCalls, 129);
    Core::ReleaseBlendShaderBinary(binary);

    const blend_shader_state first = DistinctState(0);
    ASSERT_NE(Core::Compiler::LoadOrCompileShaders(first, binary, &cache), nullptr);
    EXPECT_EQ(g_generatorCalls, 130) << "the first state was evicted";
    EXPECT_NE(binary.code, nullptr);
    Core::ReleaseBlendShaderBinary(binary);
    // Nothing evicted is kept: no flush holds a cached shader any more.
    EXPECT_EQ(cache.GetCommon().GetEvictedCount(), 0u);
}

}  // namespace BlendShaderTest

namespace BlendShaderTest {

// A hit makes its state the most recently used: asked for again before the
// 129th store, the first state stays and the second is evicted instead.
TEST_F(BlendShaderTest, AHitKeepsItsStateFromEviction)
{
    Core::BlendShaderCache cache(host.allocator);
    const auto get = [&cache](uint32_t i) {
        Core::BlendShaderBinary binary;
        const blend_shader_state state = DistinctState(i);
        const bool got = Core::Compiler::LoadOrCompileShaders(state, binary, &cache) != nullptr;
        Core::ReleaseBlendShaderBinary(binary);
        return got;
    };
    for (uint32_t i = 0; i < 128; ++i) {
        ASSERT_TRUE(get(i)) << i;
    }
    ASSERT_TRUE(get(0));
    EXPECT_EQ(g_generatorCalls, 128) << "a hit";
    ASSERT_TRUE(get(128));
    ASSERT_TRUE(get(0));
    EXPECT_EQ(g_generatorCalls, 129) << "the first state stayed";
    ASSERT_TRUE(get(1));
    EXPECT_EQ(g_generatorCalls, 130) << "the second was evicted";
}

}  // namespace BlendShaderTest
