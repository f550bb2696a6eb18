// The colour-blend decision of each attachment, the exact words of the
// record handed to the blend-shader generator, and the blend-state
// descriptors written into a pipeline-state image.
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include <cstring>
#include <vector>

#include "umd/desc/bsd.h"
#include "umd/desc/pso.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/blend_shader.h"
#include "umd/vulkan/pipeline/blend_state.h"

namespace BlendStateTest {

using Core::BLEND_MODE_FIXED;
using Core::BLEND_MODE_OFF;
using Core::BLEND_MODE_PROGRAM;
using Attachment = Core::PipelineColorBlendAttachmentState;

// The mask bits are Vulkan's colour components, R 1, G 2, B 4 and A 8, so the literal masks in the
// cases read as sums: 0x3 is R and G, 0x5 is R and B, 0x7 is everything but alpha.
constexpr uint32_t RGBA = 0xF;
// Kept as a plain integer because the attachment fields are filled from uint32_t values; it is the
// VK_BLEND_OP_MULTIPLY_EXT value of the advanced blend extension.
constexpr uint32_t OP_MULTIPLY_EXT = 1000148012;
// Bit position in the pipeline state at which the test image begins. The encoder and PsoImage::Bsd
// must use the same base, or the reads land on other bits than the writes.
constexpr unsigned PSO_BASE = Core::BLEND_PSO_BASE_BIT;
constexpr size_t PSO_BYTES = 660;

// Sets nothing but the mask, so blending being off rests on the default member values of the
// attachment struct.
Attachment Disabled(uint32_t mask)
{
    Attachment a;
    a.colorWriteMask = mask;
    return a;
}

// Takes the colour triple first and then the alpha triple, each as source factor, destination
// factor, operation. All of them are uint32_t, so swapped arguments compile without a complaint.
Attachment Blending(uint32_t srcColor, uint32_t dstColor, uint32_t colorOp, uint32_t srcAlpha, uint32_t dstAlpha,
                    uint32_t alphaOp, uint32_t mask = RGBA)
{
    Attachment a;
    a.blendEnable = 1;
    a.srcColorBlendFactor = srcColor;
    a.dstColorBlendFactor = dstColor;
    a.colorBlendOp = colorOp;
    a.srcAlphaBlendFactor = srcAlpha;
    a.dstAlphaBlendFactor = dstAlpha;
    a.alphaBlendOp = alphaOp;
    a.colorWriteMask = mask;
    return a;
}

// Colour is src * a + dst * (1 - a), and alpha is a + dstA * (1 - a). With a = 0.25 over an opaque
// black destination, a white source gives colour 0.25 and alpha 0.25 + 0.75 = 1. Colour and alpha
// use different source factors, so they need separate table entries.
Attachment AlphaBlending()
{
    return Blending(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD,
                    VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD);
}

// A Vulkan pipeline's blend state over a subpass of the given formats.
struct Pipeline {
    // Formats and attachment entries are counted separately, so a test can make the two counts
    // differ. Init is not called here: a test first adjusts createInfo, then calls Init itself.
    explicit Pipeline(std::vector<VkFormat> formats, std::vector<Attachment> entries)
        : attachments(std::move(entries))
    {
        subpass.colorAttachmentCount = static_cast<uint32_t>(formats.size());
        for (size_t i = 0; i < formats.size(); ++i) {
            subpass.colorFormats[i] = formats[i];
        }
        createInfo.attachmentCount = static_cast<uint32_t>(attachments.size());
        // Points into this object's own vector, which the initialiser list has already filled.
        // Growing or replacing attachments afterwards would leave createInfo with a stale pointer.
        createInfo.attachments = attachments.data();
    }

    // Dereferences the blend info without a check, so it suits only attachments that have one;
    // Record below passes a null on instead.
    Core::BlendModeEnum Mode(unsigned i) const { return blend.GetBlendInfo(i)->GetBlendMode(); }
    // Null means the attachment has no record for the blend-shader generator, which the tests use
    // as proof that it is not in program mode.
    const uint32_t* Record(unsigned i) const
    {
        const blend_shader_state* state = blend.GetProgramBlendState(i);
        return state != nullptr ? state->words : nullptr;
    }

    // Declaration order matters: blend is constructed from device and host.allocator, so both must
    // stand before it. The same order destroys blend before the allocator it was given.
    TestSupport::HostAllocator host;
    Core::BlendDeviceFacts device;
    Core::Blend blend{device, host.allocator, Core::ApiMode::VULKAN};
    std::vector<Attachment> attachments;
    Core::PipelineColorBlendStateCreateInfo createInfo;
    Core::SubpassInfo subpass;
};

// The edge list of the decision, one attachment each unless named.
TEST(BlendStateTest, DecidesTheModeOfEachAttachment)
{
    // Each row runs alone in a one-attachment pipeline. Mask bits of channels the format lacks do
    // not count: RGBA on R5G6B5 is a full write and stays off, while R|G leaves blue behind and
    // needs the fixed blender. The same partial mask on the packed integer format goes to program
    // mode.
    const struct {
        const char* name;
        VkFormat format;
        Attachment attachment;
        Core::BlendModeEnum mode;
    } cases[] = {
        {"R5G6B5, mask R|G", VK_FORMAT_R5G6B5_UNORM_PACK16, Disabled(0x3), BLEND_MODE_FIXED},
        {"R5G6B5, mask 0", VK_FORMAT_R5G6B5_UNORM_PACK16, Disabled(0), BLEND_MODE_OFF},
        {"R5G6B5, mask RGBA", VK_FORMAT_R5G6B5_UNORM_PACK16, Disabled(RGBA), BLEND_MODE_OFF},
        {"A2B10G10R10_UINT, mask R", VK_FORMAT_A2B10G10R10_UINT_PACK32, Disabled(0x1), BLEND_MODE_PROGRAM},
        {"B10G11R11, mask RGB", VK_FORMAT_B10G11R11_UFLOAT_PACK32, Disabled(0x7), BLEND_MODE_OFF},
        {"B10G11R11, mask R", VK_FORMAT_B10G11R11_UFLOAT_PACK32, Disabled(0x1), BLEND_MODE_FIXED},
        {"RGBA8, blending off", VK_FORMAT_R8G8B8A8_UNORM, Disabled(RGBA), BLEND_MODE_OFF},
        {"R32G32B32A32_SFLOAT blending", VK_FORMAT_R32G32B32A32_SFLOAT, AlphaBlending(), BLEND_MODE_PROGRAM},
        {"R16G16B16A16_UNORM blending", VK_FORMAT_R16G16B16A16_UNORM, AlphaBlending(), BLEND_MODE_PROGRAM},
        {"MIN", VK_FORMAT_R8G8B8A8_UNORM,
         Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN, VK_BLEND_FACTOR_ONE,
                  VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD),
         BLEND_MODE_PROGRAM},
        {"MAX in alpha", VK_FORMAT_R8G8B8A8_UNORM,
         Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
                  VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MAX),
         BLEND_MODE_PROGRAM},
        {"MULTIPLY_EXT", VK_FORMAT_R8G8B8A8_UNORM,
         Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, static_cast<VkBlendOp>(OP_MULTIPLY_EXT),
                  VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, static_cast<VkBlendOp>(OP_MULTIPLY_EXT)),
         BLEND_MODE_PROGRAM},
        // An integer target never blends: full mask, nothing to do.
        {"blending on R8G8B8A8_UINT", VK_FORMAT_R8G8B8A8_UINT, AlphaBlending(), BLEND_MODE_OFF},
        {"alpha blending on RGBA8", VK_FORMAT_R8G8B8A8_UNORM, AlphaBlending(), BLEND_MODE_FIXED},
        {"blending into no format", VK_FORMAT_UNDEFINED, AlphaBlending(), BLEND_MODE_OFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pipeline for each row, so no decision or record from the row before can leak into
        // this one.
        Pipeline p({c.format}, {c.attachment});
        ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
        ASSERT_EQ(p.blend.GetAttachmentCount(), 1u);
        EXPECT_EQ(p.Mode(0), c.mode);
        // With a single attachment the queries must agree with its mode: program gives true, true
        // and a record; fixed gives false, true and no record; off gives false, false and no
        // record.
        EXPECT_EQ(p.blend.HasProgramMode(), c.mode == BLEND_MODE_PROGRAM);
        EXPECT_EQ(p.blend.IsBlendEnable(), c.mode != BLEND_MODE_OFF);
        EXPECT_EQ(p.Record(0) != nullptr, c.mode == BLEND_MODE_PROGRAM);
    }
}

// The first attachment has mask 0, which without a logic operation would be off as in the table
// above. Expecting program mode for it shows that the logic operation outranks the empty mask.
TEST(BlendStateTest, LogicOpPutsEveryAttachmentIntoProgramMode)
{
    Pipeline p({VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}, {Disabled(0), Disabled(RGBA)});
    // Must be set before Init, which takes its decision from createInfo.
    p.createInfo.logicOpEnable = 1;
    p.createInfo.logicOp = VK_LOGIC_OP_XOR;
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    EXPECT_EQ(p.Mode(0), BLEND_MODE_PROGRAM);
    EXPECT_EQ(p.Mode(1), BLEND_MODE_PROGRAM);
    EXPECT_TRUE(p.blend.HasProgramMode());

    // COPY is what the blender does anyway.
    Pipeline copy({VK_FORMAT_R8G8B8A8_UNORM}, {Disabled(RGBA)});
    copy.createInfo.logicOpEnable = 1;
    copy.createInfo.logicOp = VK_LOGIC_OP_COPY;
    ASSERT_EQ(copy.blend.Init(&copy.createInfo, copy.subpass, false), EC_SUCCESS);
    EXPECT_EQ(copy.Mode(0), BLEND_MODE_OFF);
}

TEST(BlendStateTest, FixedSolutionsAndWhetherTheyReadTheDestination)
{
    uint16_t replace = 0;
    // The key is made of the operation and the source and destination factors as Vulkan numbers
    // them: 0 is ZERO, 1 is ONE, 6 is SRC_ALPHA, 7 is ONE_MINUS_SRC_ALPHA. This one is ONE, ZERO,
    // which replaces the destination.
    ASSERT_TRUE(Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(VK_BLEND_OP_ADD, 1, 0), replace));
    ASSERT_EQ(replace, Core::BLEND_REPLACE_SOLUTION);
    uint16_t srcAlpha = 0;
    uint16_t oneMinusSrcAlpha = 0;
    // Despite the variable names, each value stands for a whole factor pair: 6, 7 is the colour
    // half of AlphaBlending and 1, 7 its alpha half.
    ASSERT_TRUE(Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(VK_BLEND_OP_ADD, 6, 7), srcAlpha));
    ASSERT_TRUE(Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(VK_BLEND_OP_ADD, 1, 7), oneMinusSrcAlpha));
    const Attachment replaceAll = Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                                           VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD);
    // Differs from replaceAll in the mask alone. ONE, ZERO never reads the destination, but with
    // 0x7 on a four-channel target the old alpha has to survive, so useDestination turns from 0 to
    // 1.
    Attachment replaceRgb = replaceAll;
    replaceRgb.colorWriteMask = 0x7;
    const struct {
        const char* name;
        VkFormat format;
        Attachment attachment;
        uint16_t color;
        uint16_t alpha;
        uint8_t useDestination;
    } cases[] = {
        {"alpha blending", VK_FORMAT_R8G8B8A8_UNORM, AlphaBlending(), srcAlpha, oneMinusSrcAlpha, 1},
        {"replace, all channels", VK_FORMAT_R8G8B8A8_UNORM, replaceAll, replace, replace, 0},
        {"replace, RGB of RGBA", VK_FORMAT_R8G8B8A8_UNORM, replaceRgb, replace, replace, 1},
        // Three channels: the mask loses alpha, and RGB is all there is.
        {"replace, R8G8B8", VK_FORMAT_R8G8B8_UNORM, replaceAll, replace, replace, 0},
        {"disabled R5G6B5, mask R|G", VK_FORMAT_R5G6B5_UNORM_PACK16, Disabled(0x3), replace, replace, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p({c.format}, {c.attachment});
        ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
        // An assertion rather than an expectation, because the solution is read through a pointer
        // below and the table values are meaningful only for the fixed blender.
        ASSERT_EQ(p.Mode(0), BLEND_MODE_FIXED);
        EXPECT_EQ(p.blend.GetSolution(0)->colorSolution, c.color);
        EXPECT_EQ(p.blend.GetSolution(0)->alphaSolution, c.alpha);
        EXPECT_EQ(p.blend.GetSolution(0)->useDestination, c.useDestination);
    }
}

// R16G16B16_SFLOAT has no alpha: DST_ALPHA reads as ONE before the table
// is asked, so ONE, DST_ALPHA blends like ONE, ONE.
TEST(BlendStateTest, DestinationAlphaOfAnRgbFloatTargetIsOne)
{
    uint16_t oneOne = 0;
    ASSERT_TRUE(Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(VK_BLEND_OP_ADD, 1, 1), oneOne));
    // Both halves use DST_ALPHA, so the substitution is checked for the colour equation and for
    // the alpha equation.
    Pipeline p({VK_FORMAT_R16G16B16_SFLOAT}, {Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_DST_ALPHA,
                                                        VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
                                                        VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_OP_ADD)});
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    ASSERT_EQ(p.Mode(0), BLEND_MODE_FIXED);
    EXPECT_EQ(p.blend.GetSolution(0)->colorSolution, oneOne);
    EXPECT_EQ(p.blend.GetSolution(0)->alphaSolution, oneOne);

    // Another format keeps the factor.
    uint16_t oneDstAlpha = 0;
    ASSERT_TRUE(Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(VK_BLEND_OP_ADD, 1, 8), oneDstAlpha));
    // Takes the same entry from the first pipeline, so the format is the only difference. This
    // also needs Init to leave the caller's entry with DST_ALPHA in it. The expected key is 1, 8,
    // where 8 is DST_ALPHA.
    Pipeline rgba({VK_FORMAT_R16G16B16A16_SFLOAT}, {p.attachments[0]});
    ASSERT_EQ(rgba.blend.Init(&rgba.createInfo, rgba.subpass, false), EC_SUCCESS);
    ASSERT_EQ(rgba.Mode(0), BLEND_MODE_FIXED);
    EXPECT_EQ(rgba.blend.GetSolution(0)->colorSolution, oneDstAlpha);
}

// Word 0: target code | enabled << 6 | colour equation << 8 | factors;
// word 1: bit 11 always, final mask at 13; word 8: attachment index.
TEST(BlendStateTest, RecordOfAPackedIntegerTargetReplaces)
{
    // Blending is off, yet the record says enabled with ONE, ZERO: the shader has to run to merge
    // red with the channels the mask leaves alone. The final mask 0x1 goes into word 1 at bit 13,
    // giving 0x800 + 0x2000 = 0x2800.
    Pipeline p({VK_FORMAT_A2B10G10R10_UINT_PACK32}, {Disabled(0x1)});
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    const uint32_t* record = p.Record(0);
    ASSERT_NE(record, nullptr);
    // Code 16 (colour-write format 23), enabled, ADD, ONE (flag 1, operand
    // 0) over ZERO for colour and alpha.
    const uint32_t expected[9] = {16 | 1u << 6 | 1u << 13 | 1u << 24, 1u << 11 | 0x1u << 13, 0, 0, 0, 0, 0, 0,
                                  0xFFFF};
    // All nine words are compared at once, so a stray bit in a word expected to be zero fails too.
    // The last word is 0xFFFF here, whereas the blending attachments of the next test carry their
    // own index there.
    EXPECT_EQ(std::vector<uint32_t>(record, record + 9), std::vector<uint32_t>(expected, expected + 9));
}

// Two attachments: a MAX one needs a blend shader, so the plain alpha
// blending beside it is moved into program mode too.
TEST(BlendStateTest, OneBlendShaderTakesEveryBlendingAttachment)
{
    Pipeline p({VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
               {Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MAX, VK_BLEND_FACTOR_ONE,
                         VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MAX),
                AlphaBlending()});
    p.createInfo.rasterizationSamples = 4;
    // 1.5 and -1.0 lie outside 0..1 on purpose, so that clamping changes them, while 0.25 and 0.5
    // must pass through unchanged.
    p.createInfo.blendConstants[0] = 0.25f;
    p.createInfo.blendConstants[1] = 1.5f;
    p.createInfo.blendConstants[2] = -1.0f;
    p.createInfo.blendConstants[3] = 0.5f;
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    ASSERT_EQ(p.Mode(0), BLEND_MODE_PROGRAM);
    ASSERT_EQ(p.Mode(1), BLEND_MODE_PROGRAM);
    // Each factor takes four bits, the one-minus flag lowest and the operand above it: source
    // colour at 13, destination colour at 17, source alpha at 24, destination alpha at 28. The
    // equations sit at 8 and 21. Four ONE factors set only the four flags, and with MAX in both
    // equations the word is 0x11822440.
    const uint32_t* max = p.Record(0);
    // By the same layout SRC_ALPHA is 3 at bit 14 with its flag clear, and ONE_MINUS_SRC_ALPHA is
    // 3 at 18 and at 29 with the flags at 17 and 28 set. The word is 0x710EC040. ADD is equation 0
    // and adds nothing.
    const uint32_t* alpha = p.Record(1);
    ASSERT_NE(max, nullptr);
    ASSERT_NE(alpha, nullptr);
    // R8G8B8A8_UNORM (colour-write format 3) has code 0.  MAX is equation
    // 4; ONE is operand 0 with the one-minus flag.
    EXPECT_EQ(max[0], 0 | 1u << 6 | 4u << 8 | 1u << 13 | 1u << 17 | 4u << 21 | 1u << 24 | 1u << 28);
    // SRC_ALPHA is operand 3; ONE_MINUS_SRC_ALPHA operand 3 with the flag.
    EXPECT_EQ(alpha[0], 0 | 1u << 6 | 0u << 8 | 3u << 14 | 1u << 17 | 3u << 18 | 1u << 24 | 1u << 28 | 3u << 29);
    // Four samples give 3 at bit 8; all channels written.
    EXPECT_EQ(alpha[1], 3u << 8 | 1u << 11 | 0xFu << 13);
    // UNORM target: the constants are clamped to 0..1.
    const float constants[4] = {0.25f, 1.0f, 0.0f, 0.5f};
    uint32_t bits[4];
    // The record stores the constants as raw float bits in words 4 to 7, so they are compared as
    // integers. The clamped -1.0 must therefore be positive zero, since negative zero has another
    // bit pattern.
    memcpy(bits, constants, sizeof(bits));
    // Words 0 and 1 are taken from the record itself because they were checked above; this
    // comparison covers the zero words 2 and 3, the constants and the index 1.
    const uint32_t expected[9] = {alpha[0], alpha[1], 0, 0, bits[0], bits[1], bits[2], bits[3], 1};
    EXPECT_EQ(std::vector<uint32_t>(alpha, alpha + 9), std::vector<uint32_t>(expected, expected + 9));
    EXPECT_EQ(max[8], 0u);
    // Past the 36 bytes the record stays zero.
    const blend_shader_state* state = p.blend.GetProgramBlendState(1);
    EXPECT_EQ(std::vector<uint8_t>(state->rest, state->rest + sizeof(state->rest)),
              std::vector<uint8_t>(sizeof(state->rest), 0));
}

// The last argument of Init says whether the blend constants are dynamic. The 32-bit float target
// blends in program mode, so both rounds have a record to look at.
TEST(BlendStateTest, ConstantsOfAFloatTargetAreCopiedAndDynamicOnesLeftOut)
{
    const Attachment constant = Blending(VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                                         VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD);
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic);
        Pipeline p({VK_FORMAT_R32G32B32A32_SFLOAT}, {constant});
        // Set in both rounds and outside 0..1. In the static round they must arrive unclamped,
        // unlike those of a UNORM target; in the dynamic round the zeros show that they were left
        // out, not merely absent.
        p.createInfo.blendConstants[0] = 2.0f;
        p.createInfo.blendConstants[1] = -3.0f;
        ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, dynamic), EC_SUCCESS);
        const uint32_t* record = p.Record(0);
        ASSERT_NE(record, nullptr);
        // Bit 23 of word 1 marks the constants as dynamic, which tells that round's zero words
        // from real constants of zero.
        EXPECT_EQ((record[1] >> 23) & 1, dynamic ? 1u : 0u);
        float copied[4] = {};
        memcpy(copied, record + 4, sizeof(copied));
        if (dynamic) {
            // The OR is zero only if all four constant words are zero.
            EXPECT_EQ(record[4] | record[5] | record[6] | record[7], 0u);
        } else {
            EXPECT_EQ(copied[0], 2.0f);
            EXPECT_EQ(copied[1], -3.0f);
        }
        // CONSTANT_COLOR: operand 5, no flag.
        EXPECT_EQ((record[0] >> 13) & 0xF, 5u << 1);
    }
}

TEST(BlendStateTest, AdvancedOperationCarriesItsEquation)
{
    Pipeline p({VK_FORMAT_R8G8B8A8_UNORM},
               {Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, static_cast<VkBlendOp>(OP_MULTIPLY_EXT),
                         VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, static_cast<VkBlendOp>(OP_MULTIPLY_EXT))});
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    const uint32_t* record = p.Record(0);
    ASSERT_NE(record, nullptr);
    // The colour equation has five bits from bit 8, and MULTIPLY is equation 5, right after MAX
    // with 4. The alpha field at bit 21 has three bits, so 5 still fits, while an equation of 9
    // would be cut to 1.
    EXPECT_EQ((record[0] >> 8) & 0x1F, 5u);
    // The alpha field holds only the low three bits of 5.
    EXPECT_EQ((record[0] >> 21) & 0x7, 5u);
}

// What the blend state asks of a device, as the pipeline hands it over.
struct AttributeDevice {
    // Blend is constructed straight from this type as well as from BlendDeviceFacts, so the two
    // member functions below, names and signatures included, are what it relies on.
    uint32_t attributes = 0;
    const Core::DevMemAllocator* GetDevMemAllocator() const { return nullptr; }
    // True if at least one of the asked bits is set, not only if all of them are.
    bool IsAttributeEnable(uint32_t bits) const { return (attributes & bits) != 0; }
};

// With the application attribute 0x1000, blending into B10G11R11 goes
// through a blend shader; without it the fixed blender takes it.
TEST(BlendStateTest, AttributeSendsB10G11R11BlendingToAShader)
{
    // The objects are built by hand because Pipeline fixes its device to BlendDeviceFacts with
    // default values. The mode table covers this format with blending off only, so this test
    // supplies the blending case.
    for (uint32_t attributes : {0u, 0x1000u}) {
        SCOPED_TRACE(attributes);
        TestSupport::HostAllocator host;
        const AttributeDevice device{attributes};
        Core::Blend blend(device, host.allocator, Core::ApiMode::VULKAN);
        const Attachment attachment = AlphaBlending();
        Core::PipelineColorBlendStateCreateInfo createInfo;
        createInfo.attachmentCount = 1;
        createInfo.attachments = &attachment;
        Core::SubpassInfo subpass;
        subpass.colorAttachmentCount = 1;
        subpass.colorFormats[0] = VK_FORMAT_B10G11R11_UFLOAT_PACK32;
        ASSERT_EQ(blend.Init(&createInfo, subpass, false), EC_SUCCESS);
        EXPECT_EQ(blend.GetBlendInfo(0)->GetBlendMode(), attributes != 0 ? BLEND_MODE_PROGRAM : BLEND_MODE_FIXED);
    }
}

// The create info lists one attachment but the subpass has none, and the subpass count wins. The
// last two queries use an index past that count and must still answer: mask 15, meaning nothing is
// held back, and a null record.
TEST(BlendStateTest, InitWithoutSubpassAttachmentsHasNone)
{
    Pipeline p({}, {AlphaBlending()});
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    EXPECT_EQ(p.blend.GetAttachmentCount(), 0u);
    EXPECT_FALSE(p.blend.HasProgramMode());
    EXPECT_EQ(p.blend.GetFinalColorWriteMask(0), 15u);
    EXPECT_EQ(p.blend.GetProgramBlendState(0), nullptr);
}

// The Bsd words of one attachment in a pipeline-state image.
struct PsoImage {
    // Starts as zeros, so a field that is never written reads back as 0.
    uint8_t bytes[PSO_BYTES] = {};
    Utils::Vector<unsigned int> words;
    Core::CommandPayloads payloads{words};
    // Refers to payloads and bytes, and payloads refers to words, so the members must keep this
    // order and the object must stay where it was built.
    Core::PayloadEncoder<2, Core::CommandPayloads> encoder{&payloads, bytes, PSO_BYTES, PSO_BASE};

    explicit PsoImage(const Core::HostMemAllocator& allocator) : words(allocator) {}
    template <typename F>
    uint64_t Bsd(unsigned i) const
    {
        // Element offsets count bits from the start of the whole pipeline state, while bytes
        // begins at PSO_BASE, hence the subtraction. An element at PSO_BASE + 64 is read from bit
        // 64 of the array, plus the offset of the field F within the descriptor.
        return DescLayout::GetBits(bytes, GpuPsoGetBsdArrayElemOffset(i, PSO_BASE) - PSO_BASE + F::offset, F::width);
    }
};

// One image holds all three modes side by side, so a descriptor written at the wrong element would
// show up in its neighbour. The mode field reads 0 for off, 1 for fixed and 2 for program.
TEST(BlendStateTest, DescriptorsOfEachMode)
{
    Pipeline p({VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R8G8B8A8_UNORM},
               {AlphaBlending(), Disabled(0x3), Disabled(0x5)});
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    PsoImage image(p.host.allocator);
    // Needs a finished Init, since it writes out the modes, masks and solutions decided there.
    p.blend.SetBlendDescriptor(image.encoder);
    namespace Bsd = DescLayout::Bsd;
    // sRGB alpha blending: fixed, sRGB blending, the table's solutions.
    EXPECT_EQ(image.Bsd<Bsd::BlendMode>(0), 1u);
    EXPECT_EQ(image.Bsd<Bsd::ColorWriteMask>(0), 0xFu);
    EXPECT_EQ(image.Bsd<Bsd::SrgbBlend>(0), 1u);
    EXPECT_EQ(image.Bsd<Bsd::UseDest>(0), 1u);
    EXPECT_EQ(image.Bsd<Bsd::Fp16SuppressEnable>(0), 1u);
    // The descriptor field holds twelve bits, so the solution is cut to 0xFFF before comparing.
    EXPECT_EQ(image.Bsd<Bsd::ColorSolution>(0), p.blend.GetSolution(0)->colorSolution & 0xFFFu);
    EXPECT_EQ(image.Bsd<Bsd::AlphaSolution>(0), p.blend.GetSolution(0)->alphaSolution & 0xFFFu);
    // R5G6B5 with R|G: the replace solution.
    EXPECT_EQ(image.Bsd<Bsd::BlendMode>(1), 1u);
    EXPECT_EQ(image.Bsd<Bsd::ColorWriteMask>(1), 0x3u);
    // The number is written out rather than looked up, so a change of the replace solution in the
    // table is noticed here.
    EXPECT_EQ(image.Bsd<Bsd::ColorSolution>(1), 82u);
    EXPECT_EQ(image.Bsd<Bsd::AlphaSolution>(1), 82u);
    EXPECT_EQ(image.Bsd<Bsd::UseDest>(1), 1u);
    EXPECT_EQ(image.Bsd<Bsd::SrgbBlend>(1), 0u);
    // RGBA8 with R|B and no blending: off, the mask still limits writes.
    EXPECT_EQ(image.Bsd<Bsd::BlendMode>(2), 0u);
    EXPECT_EQ(image.Bsd<Bsd::ColorWriteMask>(2), 0x5u);
    // Zero in spite of the partial mask: with R|B on this format the write mask does the work and
    // the destination is not read, whereas the R5G6B5 attachment above has to read it.
    EXPECT_EQ(image.Bsd<Bsd::UseDest>(2), 0u);

    // Program mode (two attachments, one with MIN).
    Pipeline q({VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM},
               {AlphaBlending(), Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN,
                                          VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN)});
    ASSERT_EQ(q.blend.Init(&q.createInfo, q.subpass, false), EC_SUCCESS);
    PsoImage shader(q.host.allocator);
    // Attachment 0 is the same sRGB blending that was fixed in the first image. Here the MIN
    // beside it pulls it into program mode, so its sRGB bit must drop to 0.
    q.blend.SetBlendDescriptor(shader.encoder);
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shader.Bsd<Bsd::BlendMode>(i), 2u);
        EXPECT_EQ(shader.Bsd<Bsd::UseDest>(i), 1u);
        EXPECT_EQ(shader.Bsd<Bsd::SrgbBlend>(i), 0u) << "sRGB blending is the fixed blender's";
    }
}

TEST(BlendStateTest, ChannelsTheFragmentShaderLeavesOutAreNotWritten)
{
    Pipeline p({VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}, {AlphaBlending(), AlphaBlending()});
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    // One mask for each of eight colour outputs. The first shader output lacks alpha; entries
    // beyond the two attachments stay at 15 and restrict nothing.
    const unsigned char masks[8] = {0x7, 15, 15, 15, 15, 15, 15, 15};
    // Comes after Init because it narrows masks already decided: 0xF & 0x7 = 0x7 for attachment 0,
    // and 0xF & 0xF = 0xF for attachment 1.
    p.blend.UpdateMrtFsColorMask(masks);
    EXPECT_EQ(p.blend.GetFinalColorWriteMask(0), 0x7u);
    EXPECT_EQ(p.blend.GetFinalColorWriteMask(1), 0xFu);
    // Without alpha written, SRC_ALPHA factors no longer make sense: the
    // attachment is re-decided as ONE, ZERO.
    EXPECT_TRUE(p.blend.NeedRecompile());
    EXPECT_EQ(p.Mode(0), BLEND_MODE_FIXED);
    uint16_t replace = 0;
    ASSERT_TRUE(Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(VK_BLEND_OP_ADD, 1, 0), replace));
    EXPECT_EQ(p.blend.GetSolution(0)->colorSolution, replace);
}

// Turning program mode off leaves the MIN attachment in the off mode rather than handing it to the
// fixed blender, and its record is no longer available.
TEST(BlendStateTest, DisableProgramBlendTurnsProgramModeOff)
{
    Pipeline p({VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
               {Blending(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN, VK_BLEND_FACTOR_ONE,
                         VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN),
                Disabled(RGBA)});
    ASSERT_EQ(p.blend.Init(&p.createInfo, p.subpass, false), EC_SUCCESS);
    // Establishes that program mode was on beforehand; otherwise the checks after the call would
    // hold without it doing anything.
    ASSERT_TRUE(p.blend.HasProgramMode());
    p.blend.DisableProgramBlend();
    EXPECT_FALSE(p.blend.HasProgramMode());
    EXPECT_EQ(p.Mode(0), BLEND_MODE_OFF);
    EXPECT_EQ(p.blend.GetProgramBlendState(0), nullptr);
}

}  // namespace BlendStateTest
