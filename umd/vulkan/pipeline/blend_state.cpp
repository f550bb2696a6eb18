/*
 * Decides for each colour attachment whether blending is off, done by the fixed-function unit or
 * done by a blend shader, and encodes that decision for the hardware. Blend keeps parallel
 * per-attachment arrays of BlendInfo, fixed solution and shader record, all with the same index.
 * Update resets each BlendInfo, narrows it by the fragment shader's channel masks, judges the
 * modes, loads shaders where needed and writes the descriptors last. It relies on Init(encoder),
 * which sizes the arrays and creates the shader holder. The other Init judges the modes and fills
 * the records, but loads no shader and writes no descriptor.
 */
#include "umd/vulkan/pipeline/blend_state.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "umd/desc/bsd.h"
#include "umd/desc/pso.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/pipeline/blend_shader.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace {

// Vulkan numbers the decision names.
constexpr uint32_t FACTOR_ZERO = 0;
constexpr uint32_t FACTOR_ONE = 1;
constexpr uint32_t FACTOR_DST_COLOR = 4;
constexpr uint32_t FACTOR_ONE_MINUS_DST_COLOR = 5;
constexpr uint32_t FACTOR_SRC_ALPHA = 6;
constexpr uint32_t FACTOR_ONE_MINUS_SRC_ALPHA = 7;
constexpr uint32_t FACTOR_DST_ALPHA = 8;
constexpr uint32_t FACTOR_ONE_MINUS_DST_ALPHA = 9;
constexpr uint32_t FACTOR_CONSTANT_COLOR = 10;
constexpr uint32_t FACTOR_ONE_MINUS_CONSTANT_COLOR = 11;
constexpr uint32_t FACTOR_CONSTANT_ALPHA = 12;
constexpr uint32_t FACTOR_ONE_MINUS_CONSTANT_ALPHA = 13;
constexpr uint32_t FACTOR_SRC_ALPHA_SATURATE = 14;
constexpr uint32_t OP_ADD = 0;
constexpr uint32_t OP_MIN = 3;
constexpr uint32_t OP_MAX = 4;
// Operations above this are the advanced ones of VK_EXT_blend_operation_advanced.
constexpr uint32_t OP_LAST_NOT_ADVANCED = 1000147999;
// A logic operation that copies the source changes nothing, so JudgeBlendMode does not ask for a
// shader on its account.
constexpr uint32_t LOGIC_OP_COPY = 3;
// The view format whose destination alpha reads as one.
constexpr Gpu::ViewFormat VIEW_FORMAT_R16G16B16_SFLOAT{90};
// Channel masks use bit 0 for red up to bit 3 for alpha, so 15 is all four channels and 7 is
// colour without alpha.
constexpr uint8_t CHANNEL_ALPHA = 8;
constexpr uint8_t CHANNELS_RGB = 7;

// Colour-write formats the decision looks at.
constexpr uint32_t CWF_R5G6B5 = 5;
constexpr uint32_t CWF_A2R10G10B10_NORM = 6;
constexpr uint32_t CWF_R5G5B5A1 = 8;
constexpr uint32_t CWF_A2R10G10B10_INT = 23;
constexpr uint32_t CWF_B10G11R11 = 27;

// Asked only once blending is known to be on; with blending off these formats do not need a shader
// on this ground.
bool BlendsOnlyByShader(uint32_t colorWriteFormat)
{
    switch (colorWriteFormat) {
    case 26:  // R32_SFLOAT
    case 33:  // R32G32_SFLOAT
    case 36:  // R32G32B32(A32)_SFLOAT
    case 42:  // R16_UNORM
    case 43:  // R16G16_UNORM
    case 44:  // R16G16B16(A16)_UNORM
        return true;
    default:
        return false;
    }
}

// With blending off and a partial channel mask, these formats go through the fixed-function unit
// with a replace solution that reads the destination.
bool IsPackedWithFixedReplace(uint32_t colorWriteFormat)
{
    return colorWriteFormat == CWF_R5G6B5 || colorWriteFormat == CWF_A2R10G10B10_NORM ||
           colorWriteFormat == CWF_R5G5B5A1;
}

// {function, reference} of factors 0-14.
constexpr uint8_t FACTOR_FUNCTION_REF[][2] = {
    {0, 0}, {1, 0}, {2, 1}, {3, 1}, {2, 2}, {3, 2}, {2, 3}, {3, 3},
    {2, 4}, {3, 4}, {2, 5}, {3, 5}, {2, 6}, {3, 6}, {2, 7},
};

struct BlendOpEquation {
    uint32_t op;
    uint32_t equation;
};
// The numbers have a gap: 1000148022 maps to 15 and 1000148031 to 16, so the equation cannot be
// computed by subtracting a base. Operations missing from the table fall back to 0 in
// ConvertBlendOpToBlendEquation.
constexpr BlendOpEquation BLEND_EQUATIONS[] = {
    {0, 0},          {1, 1},          {2, 2},          {3, 3},          {4, 4},
    {1000148012, 5}, {1000148013, 6}, {1000148014, 7}, {1000148015, 8}, {1000148016, 9},
    {1000148017, 10}, {1000148018, 11}, {1000148019, 12}, {1000148020, 13}, {1000148021, 14},
    {1000148022, 15}, {1000148031, 16}, {1000148032, 17}, {1000148033, 18}, {1000148034, 19},
};

// Built once at load and only read afterwards.
const std::map<uint32_t, uint32_t> g_blendEquationMap = [] {
    std::map<uint32_t, uint32_t> map;
    for (const BlendOpEquation& row : BLEND_EQUATIONS) {
        map.emplace(row.op, row.equation);
    }
    return map;
}();

// Target format code of the record, by colour-write format.
constexpr uint8_t TARGET_FORMAT_CODES[] = {
    32, 33, 1,  0,  4,  2,  5,  0,  3,  0,  45, 14, 14, 15, 15, 20, 20, 6,  21, 21, 7,  16, 16,
    16, 26, 26, 10, 13, 22, 22, 9,  27, 27, 11, 28, 28, 12, 46, 32, 32, 32, 32, 37, 36, 35,
};
constexpr uint32_t TARGET_SRGB_THREE_CHANNELS = 46;
constexpr uint32_t TARGET_FLOAT_THREE_CHANNELS = 8;
constexpr uint32_t TARGET_UNORM_THREE_CHANNELS = 1;
constexpr uint32_t TARGET_OTHER_THREE_CHANNELS = 32;

// Three-channel formats are coded by their class and not through the table. sRGB is tested first,
// so a format that also passes a later test still gets the sRGB code.
uint32_t TargetFormatCode(Gpu::ViewFormat view, bool threeChannels)
{
    if (threeChannels) {
        if (FormatQuery::IsSrgb(view)) {
            return TARGET_SRGB_THREE_CHANNELS;
        }
        if (FormatQuery::IsFloatingPoint(view)) {
            return TARGET_FLOAT_THREE_CHANNELS;
        }
        return FormatQuery::IsUnorm(view) ? TARGET_UNORM_THREE_CHANNELS : TARGET_OTHER_THREE_CHANNELS;
    }
    const uint32_t cwf = FormatQuery::GetColorWriteFormat(view);
    // The entries are single bytes, so sizeof is also their number; a colour-write format past the
    // end gives 0.
    return cwf < sizeof(TARGET_FORMAT_CODES) ? TARGET_FORMAT_CODES[cwf] : 0;
}

// Operand and one-minus flag of a factor in the record.
void EncodeFactor(uint32_t factor, uint32_t& operand, uint32_t& oneMinus)
{
    uint32_t function = 0;
    uint32_t reference = 0;
    ConvertBlendFactorToBlendFunctionRef(factor, function, reference);
    // Functions 0 and 1 have no operand and become 0 and 1 - 0, the constants zero and one.
    // ONE_MINUS_SRC_ALPHA, factor 7, has the pair {3, 3} and comes out as operand 3 with the
    // one-minus flag, while SRC_ALPHA, factor 6, is operand 3 without it.
    operand = function >= 2 ? reference : 0;
    oneMinus = (function == 1 || function == 3) ? 1 : 0;
}

// Masking before the shift keeps an oversized value from spilling into the neighbouring field.
// Bits(5, 14, 3) is 0x14000. The width must stay below 32 for the shift to be defined.
uint32_t Bits(uint32_t value, unsigned shift, unsigned width)
{
    return (value & ((1U << width) - 1U)) << shift;
}

}  // namespace

// ---- free helpers -----------------------------------------------------------

bool IsDstUseDestination(uint32_t factor)
{
    // Whatever the destination is multiplied by, it has to be read unless the factor is zero.
    return factor != FACTOR_ZERO;
}

// MIN and MAX compare against the destination whatever the factors are. For the others, ONE with
// ZERO needs no read, while a source factor built from the destination needs one even when the
// destination factor is ZERO. SRC_ALPHA_SATURATE counts because it contains the destination alpha.
bool IsBlendRgbUseDestination(uint32_t op, uint32_t src, uint32_t dst)
{
    return op == OP_MIN || op == OP_MAX || IsDstUseDestination(dst) || src == FACTOR_DST_COLOR ||
           src == FACTOR_ONE_MINUS_DST_COLOR || src == FACTOR_DST_ALPHA || src == FACTOR_ONE_MINUS_DST_ALPHA ||
           src == FACTOR_SRC_ALPHA_SATURATE;
}

// SRC_ALPHA_SATURATE is left out here because in the alpha equation that factor is simply one.
bool IsBlendAlphaUseDestination(uint32_t op, uint32_t src, uint32_t dst)
{
    return op == OP_MIN || op == OP_MAX || IsDstUseDestination(dst) || src == FACTOR_DST_COLOR ||
           src == FACTOR_ONE_MINUS_DST_COLOR || src == FACTOR_DST_ALPHA || src == FACTOR_ONE_MINUS_DST_ALPHA;
}

void ConvertBlendFactorForAlpha(Gpu::ViewFormat format, BlendFactorInfo& factors)
{
    // In the alpha equation a constant-colour factor already stands for the constant's alpha, so
    // the two spellings are merged into one without changing the result.
    for (uint32_t* factor : {&factors.srcAlpha, &factors.dstAlpha}) {
        if (*factor == FACTOR_CONSTANT_COLOR) {
            *factor = FACTOR_CONSTANT_ALPHA;
        } else if (*factor == FACTOR_ONE_MINUS_CONSTANT_COLOR) {
            *factor = FACTOR_ONE_MINUS_CONSTANT_ALPHA;
        }
    }
    if (format != VIEW_FORMAT_R16G16B16_SFLOAT) {
        return;
    }
    // The format has no alpha: its destination alpha reads as one.
    for (uint32_t* factor : {&factors.srcColor, &factors.dstColor, &factors.srcAlpha, &factors.dstAlpha}) {
        if (*factor == FACTOR_DST_ALPHA) {
            *factor = FACTOR_ONE;
        } else if (*factor == FACTOR_ONE_MINUS_DST_ALPHA) {
            *factor = FACTOR_ZERO;
        }
    }
}

// Treats the source alpha as one, for a fragment shader that writes no alpha. The usual SRC_ALPHA
// with ONE_MINUS_SRC_ALPHA thus becomes ONE with ZERO, a plain replace.
void ConvertBlendFactorForNoAlpha(BlendFactorInfo& factors)
{
    for (uint32_t* factor : {&factors.srcColor, &factors.dstColor, &factors.srcAlpha, &factors.dstAlpha}) {
        if (*factor == FACTOR_SRC_ALPHA) {
            *factor = FACTOR_ONE;
        } else if (*factor == FACTOR_ONE_MINUS_SRC_ALPHA) {
            *factor = FACTOR_ZERO;
        }
    }
}

// Judges by the channel mask alone whether old contents must be kept. Masks 0 and 15 leave no
// partly written pixel. Mask 7 keeps something only if the format has an alpha channel, and
// another partial mask, such as 3, needs the destination read. The factors are added later by
// SetUseDestinationFromFactors.
void SetFixedSolutionUseDest(BlendFixedFunctionSolution& solution, unsigned char mask, bool hasAlpha)
{
    if (mask == 0 || mask == 15) {
        solution.useDestination = 0;
    } else if (mask == CHANNELS_RGB) {
        solution.useDestination = hasAlpha ? 1 : 0;
    } else {
        solution.useDestination = 1;
    }
}

bool NeedFixedWhenBlendDisable(unsigned char writeMask, unsigned char, Gpu::ViewFormat format)
{
    if (writeMask == 0 || writeMask == 15) {
        return false;
    }
    const uint32_t cwf = FormatQuery::GetColorWriteFormat(format);
    // B10G11R11 has no alpha, so mask 7 already writes the whole pixel and nothing has to be
    // preserved.
    return IsPackedWithFixedReplace(cwf) || (cwf == CWF_B10G11R11 && writeMask != CHANNELS_RGB);
}

// The counterpart of NeedFixedWhenBlendDisable for the integer 10-bit format, whose partial writes
// go to a blend shader and not to the fixed-function unit.
bool NeedProgWhenBlendDisable(unsigned char writeMask, Gpu::ViewFormat format)
{
    return writeMask != 0 && writeMask != 15 && FormatQuery::GetColorWriteFormat(format) == CWF_A2R10G10B10_INT;
}

void ConvertBlendFactorToBlendFunctionRef(uint32_t factor, uint32_t& function, uint32_t& reference)
{
    // Factors above 14 are encoded like ZERO, so the table is not read past its end.
    if (factor >= sizeof(FACTOR_FUNCTION_REF) / sizeof(FACTOR_FUNCTION_REF[0])) {
        function = 0;
        reference = 0;
        return;
    }
    function = FACTOR_FUNCTION_REF[factor][0];
    reference = FACTOR_FUNCTION_REF[factor][1];
}

uint32_t ConvertBlendOpToBlendEquation(uint32_t op)
{
    const auto found = g_blendEquationMap.find(op);
    return found != g_blendEquationMap.end() ? found->second : 0;
}

// ---- BlendInfo --------------------------------------------------------------

void BlendInfo::Init(const PipelineColorBlendStateCreateInfo* createInfo, const SubpassInfo& subpassInfo,
                     unsigned char index, bool outputFlag)
{
    // Starts with all channels and is narrowed by UpdateMrtFsColorMask afterwards, so a narrowing
    // done before Init would be lost.
    m_fsChannelMask = FRAGMENT_CHANNELS_ALL;
    m_index = index;
    const bool hasEntry = createInfo != nullptr && createInfo->attachmentCount != 0 &&
                          createInfo->attachments != nullptr && index < createInfo->attachmentCount;
    const PipelineColorBlendAttachmentState* entry = hasEntry ? &createInfo->attachments[index] : nullptr;
    Format format = 0;
    // In GLES mode the format travels with the attachment entry, otherwise with the subpass. With
    // neither available it stays 0, the undefined format.
    if (m_apiMode == ApiMode::GLES) {
        format = entry != nullptr ? entry->format : 0;
    } else if (index < subpassInfo.colorFormats.size()) {
        format = subpassInfo.colorFormats[index];
    }
    m_viewFormat = FormatQuery::GetViewFormat(format);
    // Every run starts from the create info: nothing of an earlier flush
    // may reach this one's record.
    m_srcColorFactor = m_dstColorFactor = m_colorBlendOp = 0;
    m_srcAlphaFactor = m_dstAlphaFactor = m_alphaBlendOp = 0;
    m_outputFlag = false;
    if (entry != nullptr) {
        m_sampleCount = createInfo->rasterizationSamples;
        // Integer formats cannot be blended, so a request to do so is dropped here and the later
        // steps see blending as off.
        m_blendEnable = entry->blendEnable != 0 && !FormatQuery::IsInt(m_viewFormat);
        m_colorWriteMask = static_cast<uint8_t>(entry->colorWriteMask & 0xFU);
    } else {
        m_sampleCount = 1;
        m_blendEnable = false;
        m_colorWriteMask = 0xF;
    }
    m_threeChannels = FormatQuery::IsTrisection(format);
    // The alpha bit has no channel to act on in these formats, so a mask of 15 is stored as 7.
    if (m_threeChannels) {
        m_colorWriteMask &= CHANNELS_RGB;
    }
    // With blending off the factors keep the zeros set above. That would mean ZERO times source
    // plus ZERO times destination, so paths that still need an equation call FakeBlendParameter
    // first.
    if (m_blendEnable) {
        m_srcColorFactor = entry->srcColorBlendFactor;
        m_dstColorFactor = entry->dstColorBlendFactor;
        m_colorBlendOp = entry->colorBlendOp;
        m_srcAlphaFactor = entry->srcAlphaBlendFactor;
        m_dstAlphaFactor = entry->dstAlphaBlendFactor;
        m_alphaBlendOp = entry->alphaBlendOp;
        if (m_apiMode == ApiMode::GLES) {
            m_outputFlag = outputFlag;
        }
    }
}

// Sets source times one plus destination times zero, a plain replace, for attachments that go
// through a blend path only to honour a partial channel mask.
void BlendInfo::FakeBlendParameter()
{
    m_srcColorFactor = FACTOR_ONE;
    m_dstColorFactor = FACTOR_ZERO;
    m_colorBlendOp = OP_ADD;
    m_srcAlphaFactor = FACTOR_ONE;
    m_dstAlphaFactor = FACTOR_ZERO;
    m_alphaBlendOp = OP_ADD;
}

// Both halves have to be in the table, since the unit takes colour and alpha together. The
// solution is written only when both are found, and useDestination is left to the caller.
bool BlendInfo::LookupSolutions(BlendFixedFunctionSolution& solution) const
{
    uint16_t color = 0;
    uint16_t alpha = 0;
    if (!Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(m_colorBlendOp, m_srcColorFactor, m_dstColorFactor),
                                      color) ||
        !Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(m_alphaBlendOp, m_srcAlphaFactor, m_dstAlphaFactor),
                                      alpha)) {
        return false;
    }
    solution.colorSolution = color;
    solution.alphaSolution = alpha;
    return true;
}

void BlendInfo::SetUseDestinationFromFactors(BlendFixedFunctionSolution& solution) const
{
    // The flag is only ever raised here, so a read already required by the channel mask stays
    // required.
    if (IsBlendRgbUseDestination(m_colorBlendOp, m_srcColorFactor, m_dstColorFactor) ||
        IsBlendAlphaUseDestination(m_alphaBlendOp, m_srcAlphaFactor, m_dstAlphaFactor)) {
        solution.useDestination = 1;
    }
}

// The tests run from general to specific and the first match decides. The result is returned and
// not stored; TryBuildFixedSolution records it with SetBlendMode. The solution is meaningful only
// for the fixed mode.
BlendModeEnum BlendInfo::JudgeBlendMode(BlendFixedFunctionSolution& solution,
                                        const PipelineColorBlendStateCreateInfo* createInfo)
{
    // The logic operation is pipeline-wide state, so it is decided before looking at this
    // attachment's own format or mask.
    if (createInfo != nullptr && createInfo->logicOpEnable != 0 && createInfo->logicOp != LOGIC_OP_COPY) {
        return BLEND_MODE_PROGRAM;
    }
    // Without a format or a writable channel there is nothing to blend, and the remaining tests
    // need not run.
    if (m_viewFormat == 0 || m_colorWriteMask == 0) {
        return BLEND_MODE_OFF;
    }
    if (m_blendEnable && Rirar::MdcIsSwitchOn(Rirar::kSwitchForceBlendShader)) {
        return BLEND_MODE_PROGRAM;
    }
    const uint32_t cwf = FormatQuery::GetColorWriteFormat(m_viewFormat);
    if (m_device->b10g11r11ByShader && m_blendEnable && cwf == CWF_B10G11R11) {
        return BLEND_MODE_PROGRAM;
    }
    if (!m_blendEnable) {
        if (NeedFixedWhenBlendDisable(m_colorWriteMask, m_fsChannelMask, m_viewFormat)) {
            // The fixed solution below does not use these parameters, but BuildProgarmSolution may
            // still turn this attachment into a shader one, and its record is then built from
            // them.
            FakeBlendParameter();
            // The last field asks for a destination read, because the channels outside the mask
            // must come from the old pixel.
            solution = {BLEND_REPLACE_SOLUTION, BLEND_REPLACE_SOLUTION, 1};
            return BLEND_MODE_FIXED;
        }
        if (NeedProgWhenBlendDisable(m_colorWriteMask, m_viewFormat)) {
            // The factors are still zero from Init, and a shader generated from them would write
            // zero instead of the source colour.
            FakeBlendParameter();
            return BLEND_MODE_PROGRAM;
        }
        return BLEND_MODE_OFF;
    }
    if (BlendsOnlyByShader(cwf)) {
        return BLEND_MODE_PROGRAM;
    }
    // The advanced operations are numbered far above the basic ones, so one comparison on each
    // operation separates them from what the fixed-function lookup is asked about.
    if (m_colorBlendOp > OP_LAST_NOT_ADVANCED || m_alphaBlendOp > OP_LAST_NOT_ADVANCED) {
        return BLEND_MODE_PROGRAM;
    }
    // The mask used is what the attachment allows and the fragment shader writes. This call
    // overwrites useDestination, so it must come before SetUseDestinationFromFactors, which only
    // raises it.
    SetFixedSolutionUseDest(solution, m_colorWriteMask & m_fsChannelMask, FormatQuery::GetComponents(m_viewFormat) > 3);
    BlendFactorInfo factors = Factors();
    ConvertBlendFactorForAlpha(m_viewFormat, factors);
    if (m_apiMode == ApiMode::GLES && (m_fsChannelMask & CHANNEL_ALPHA) == 0) {
        ConvertBlendFactorForNoAlpha(factors);
    }
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableMinMaxBlendFixedMode) &&
        (m_colorBlendOp == OP_MIN || m_colorBlendOp == OP_MAX || m_alphaBlendOp == OP_MIN ||
         m_alphaBlendOp == OP_MAX)) {
        return BLEND_MODE_PROGRAM;
    }
    // A combination the fixed-function table does not hold is no error; it is handed to a blend
    // shader.
    if (!LookupSolutions(solution)) {
        return BLEND_MODE_PROGRAM;
    }
    SetUseDestinationFromFactors(solution);
    return BLEND_MODE_FIXED;
}

// True when blending is active but the fragment shader turned out to write no alpha, so a solution
// that counted on a source alpha has to be looked at again.
bool BlendInfo::NeedReBuildBlendSolution() const
{
    return m_blendMode != BLEND_MODE_OFF && (m_fsChannelMask & CHANNEL_ALPHA) == 0;
}

void BlendInfo::FakeBlendFactorForSpecialCase(BlendFixedFunctionSolution& solution)
{
    BlendFactorInfo factors = Factors();
    ConvertBlendFactorForNoAlpha(factors);
    if (!LookupSolutions(solution)) {
        return;
    }
    SetUseDestinationFromFactors(solution);
    m_blendMode = BLEND_MODE_FIXED;
}

// Checks the earlier decision against the channel mask of the fragment shader and returns true
// when the caller has to build again. With blending off, take write mask 15, shader mask 7 and the
// integer 10-bit format: JudgeBlendMode chose off because 15 is a full write, but only 7 arrives,
// so the mode becomes program here.
bool BlendInfo::NeedRecompileShader(BlendFixedFunctionSolution& solution)
{
    if (NeedReBuildBlendSolution()) {
        FakeBlendFactorForSpecialCase(solution);
        return true;
    }
    if (m_blendEnable) {
        return false;
    }
    // Either no channel survives both masks or the shader writes just what the attachment takes,
    // so the earlier decision stands.
    if ((m_colorWriteMask & m_fsChannelMask) == 0 || m_colorWriteMask == m_fsChannelMask) {
        return false;
    }
    const uint32_t cwf = FormatQuery::GetColorWriteFormat(m_viewFormat);
    if (cwf == CWF_A2R10G10B10_INT) {
        // The mode already chosen covers the partial write, so nothing needs building again. The
        // fixed branch below has the same early exit.
        if (m_blendMode == BLEND_MODE_PROGRAM) {
            return false;
        }
        FakeBlendParameter();
        m_blendMode = BLEND_MODE_PROGRAM;
        return true;
    }
    if (IsPackedWithFixedReplace(cwf) || (cwf == CWF_B10G11R11 && m_fsChannelMask != CHANNELS_RGB)) {
        if (m_blendMode == BLEND_MODE_FIXED) {
            return false;
        }
        m_blendMode = BLEND_MODE_FIXED;
        solution = {BLEND_REPLACE_SOLUTION, BLEND_REPLACE_SOLUTION, 1};
        return true;
    }
    return false;
}

// Packs the attachment into the record the generator reads. LoadOrCompileShaders also derives the
// cache key from this record, so anything that changes the shader has to be reflected in it.
void BlendInfo::SetProgramBlendState(const PipelineColorBlendStateCreateInfo* createInfo, blend_shader_state& state,
                                     bool constantsDynamic, bool multipleAttachments) const
{
    const bool gles = m_apiMode == ApiMode::GLES;
    uint32_t srcColor = 0, srcColorOneMinus = 0, dstColor = 0, dstColorOneMinus = 0;
    uint32_t srcAlpha = 0, srcAlphaOneMinus = 0, dstAlpha = 0, dstAlphaOneMinus = 0;
    EncodeFactor(m_srcColorFactor, srcColor, srcColorOneMinus);
    EncodeFactor(m_dstColorFactor, dstColor, dstColorOneMinus);
    EncodeFactor(m_srcAlphaFactor, srcAlpha, srcAlphaOneMinus);
    EncodeFactor(m_dstAlphaFactor, dstAlpha, dstAlphaOneMinus);
    // GLES goes by the enable flag of the attachment. Otherwise the mode decides, so an attachment
    // sent to the shader for a partial mask also counts as blending.
    const bool blending = gles ? m_blendEnable : m_blendMode != BLEND_MODE_OFF;

    uint32_t word0 = Bits(TargetFormatCode(m_viewFormat, m_threeChannels), 0, 6);
    word0 |= Bits(blending ? 1 : 0, 6, 1);
    word0 |= Bits(ConvertBlendOpToBlendEquation(m_colorBlendOp), 8, 5);
    // SRC_ALPHA with ONE_MINUS_SRC_ALPHA encodes as operand 3 at bit 14, the one-minus flag at bit
    // 17 and operand 3 at bit 18, together 0xEC000.
    word0 |= Bits(srcColorOneMinus, 13, 1) | Bits(srcColor, 14, 3);
    word0 |= Bits(dstColorOneMinus, 17, 1) | Bits(dstColor, 18, 3);
    word0 |= Bits(ConvertBlendOpToBlendEquation(m_alphaBlendOp), 21, 3);
    word0 |= Bits(srcAlphaOneMinus, 24, 1) | Bits(srcAlpha, 25, 3);
    word0 |= Bits(dstAlphaOneMinus, 28, 1) | Bits(dstAlpha, 29, 3);

    uint32_t word1 = 0;
    if (gles && createInfo != nullptr) {
        word1 |= Bits(createInfo->logicOpEnable != 0 ? 1 : 0, 0, 1) | Bits(createInfo->logicOp, 1, 4);
    }
    // Stored as the count minus one: 4 samples give 3 in bits 8 to 10, or 0x300. Other counts
    // leave the field 0.
    if (m_sampleCount == 2 || m_sampleCount == 4) {
        word1 |= Bits(m_sampleCount - 1U, 8, 3);
    }
    word1 |= Bits(1, 11, 1);
    word1 |= Bits(GetFinalColorWriteMask(), 13, 4);
    if (gles && m_outputFlag) {
        word1 |= Bits(1, 22, 1);
    }
    // The flag takes the place of the values: words 4 to 7 then stay zero, so pipelines that
    // differ only in their constants produce the same record.
    if (constantsDynamic) {
        word1 |= Bits(1, 23, 1);
    }

    // Clears the words not written below, so equal blends give equal records whatever the memory
    // held before.
    memset(state.words, 0, sizeof(state.words));
    state.words[0] = word0;
    state.words[1] = word1;
    if (createInfo != nullptr && !constantsDynamic) {
        const bool floating = FormatQuery::IsFloatingPoint(m_viewFormat);
        for (uint32_t i = 0; i < 4; ++i) {
            const float value = createInfo->blendConstants[i];
            // Constants are clamped to the range a normalised target can hold, so 1.5 becomes 1.0;
            // a floating-point target keeps 1.5.
            state.words[4 + i] = F32ToU32(floating ? value : std::clamp(value, 0.0f, 1.0f));
        }
    }
    // With several attachments the index is part of the record, so the same blend on attachments 0
    // and 1 gives two different records.
    state.words[8] = multipleAttachments ? m_index : BLEND_RECORD_SINGLE_ATTACHMENT;
}

template <typename Enc>
void BlendInfo::SetBsd(Enc& encoder, const BlendFixedFunctionSolution& solution) const
{
    GpuBsdBlendDecision decision;
    // The cast carries the number over unchanged, so the two enumerations must keep the same
    // values for the same modes.
    decision.mode = static_cast<GpuBsdBlendMode>(m_blendMode);
    decision.colorSolution = solution.colorSolution;
    decision.alphaSolution = solution.alphaSolution;
    decision.solutionReadsDest = solution.useDestination != 0;
    decision.writeMask = GetFinalColorWriteMask();
    decision.formatChannels = 0xF;
    decision.srgbFormat = FormatQuery::IsSrgb(m_viewFormat);
    GpuBsdWriteBlend(encoder, decision, GpuPsoGetBsdArrayElemOffset(m_index, BLEND_PSO_BASE_BIT));
}

// ---- Blend ------------------------------------------------------------------

Blend::Blend(const BlendDeviceFacts& device, const HostMemAllocator& allocator, ApiMode apiMode)
    : m_device(device),
      m_allocator(allocator),
      m_blendInfos(allocator),
      m_solutions(allocator),
      m_states(allocator),
      m_apiMode(apiMode)
{
}

Blend::~Blend()
{
    // The holder was created through m_allocator and has to be returned to it.
    if (m_blendShader != nullptr) {
        m_allocator.DeleteObject(m_blendShader);
        m_blendShader = nullptr;
    }
}

ErrorCode Blend::Init(const PipelineColorBlendStateCreateInfo* createInfo, const SubpassInfo& subpassInfo,
                      bool constantsDynamic)
{
    uint32_t count = subpassInfo.colorAttachmentCount;
    if (createInfo != nullptr) {
        // The smallest count wins: a subpass with 4 colour attachments and a create info with 2
        // gives 2. Without a create info the subpass count stands.
        count = std::min(count, createInfo->attachmentCount);
    }
    count = std::min(count, BLEND_MAX_ATTACHMENTS);
    if (count == 0) {
        m_attachmentCount = 0;
        return EC_SUCCESS;
    }
    m_constantsDynamic = constantsDynamic;
    if (!m_blendInfos.Resize(count, m_device, m_apiMode) || !m_solutions.Resize(count) || !m_states.Resize(count)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_attachmentCount = static_cast<uint8_t>(count);
    // Both flags are cleared first because TryBuildFixedSolution only adds to them.
    m_programMode = false;
    m_blendEnable = false;
    for (uint32_t i = 0; i < count; ++i) {
        m_solutions[i] = {};
        memset(&m_states[i], 0, sizeof(m_states[i]));
        m_blendInfos[i].Init(createInfo, subpassInfo, static_cast<unsigned char>(i), false);
    }
    TryBuildFixedSolution(createInfo);
    if (m_programMode) {
        BuildProgarmSolution(createInfo);
    }
    return EC_SUCCESS;
}

// Prepares for repeated Update calls. The arrays get their full size at once, so Update never
// allocates them and bounds its count by their size.
ErrorCode Blend::Init(PayloadEncoder<2, CommandPayloads>& encoder)
{
    if (!m_blendInfos.Resize(BLEND_MAX_ATTACHMENTS, m_device, m_apiMode) ||
        !m_solutions.Resize(BLEND_MAX_ATTACHMENTS) || !m_states.Resize(BLEND_MAX_ATTACHMENTS)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < BLEND_MAX_ATTACHMENTS; ++i) {
        memset(&m_states[i], 0, sizeof(m_states[i]));
        // Each slot starts with all four channels writable until a descriptor is written for it.
        GpuBsdSetColorWriteMaskEncode(encoder, 15U, GpuPsoGetBsdArrayElemOffset(i, BLEND_PSO_BASE_BIT));
    }
    // A holder from an earlier call is kept, and only its Init runs again.
    if (m_blendShader == nullptr) {
        m_blendShader = m_allocator.NewObject<BlendShader>(m_allocator, m_device.devMemAllocator);
        if (m_blendShader == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return m_blendShader->Init() == EC_SUCCESS ? EC_SUCCESS : EC_FAILURE;
}

// Judges each attachment and gathers the two pipeline-wide flags, which tell the callers whether
// records and shaders are needed at all.
void Blend::TryBuildFixedSolution(const PipelineColorBlendStateCreateInfo* createInfo)
{
    for (uint32_t i = 0; i < m_attachmentCount; ++i) {
        const BlendModeEnum mode = m_blendInfos[i].JudgeBlendMode(m_solutions[i], createInfo);
        m_blendInfos[i].SetBlendMode(mode);
        m_programMode = m_programMode || mode == BLEND_MODE_PROGRAM;
        m_blendEnable = m_blendEnable || mode != BLEND_MODE_OFF;
    }
}

void Blend::BuildProgarmSolution(const PipelineColorBlendStateCreateInfo* createInfo)
{
    for (uint32_t i = 0; i < m_attachmentCount; ++i) {
        BlendInfo& info = m_blendInfos[i];
        if (info.GetBlendMode() == BLEND_MODE_OFF) {
            continue;
        }
        // Once one attachment needs a blend shader, every blending
        // attachment gets one.
        info.SetBlendMode(BLEND_MODE_PROGRAM);
        info.SetProgramBlendState(createInfo, m_states[i], m_constantsDynamic, m_attachmentCount > 1);
    }
}

// Visits each attachment without stopping at the first hit, because NeedRecompileShader also
// updates the mode and solution of the one it is asked about. The shader records are not rebuilt
// here.
bool Blend::NeedRecompile()
{
    bool any = false;
    for (uint32_t i = 0; i < m_attachmentCount; ++i) {
        BlendInfo& info = m_blendInfos[i];
        if (!info.NeedRecompileShader(m_solutions[i])) {
            continue;
        }
        any = true;
        m_programMode = m_programMode || info.GetBlendMode() == BLEND_MODE_PROGRAM;
        m_blendEnable = m_blendEnable || info.GetBlendMode() != BLEND_MODE_OFF;
    }
    return any;
}

template <typename Enc>
ErrorCode Blend::Update(const PipelineColorBlendStateCreateInfo& createInfo, const SubpassInfo& subpassInfo,
                        Enc& encoder, const FragmentShader::Info& fsInfo, BlendShaderCache* cache)
{
    uint32_t count = createInfo.attachmentCount;
    // The subpass count is used only if it is non-zero and not above the create info's. With 4 in
    // the create info, a subpass count of 2 gives 2, while 0 or 6 gives 4.
    if (subpassInfo.colorAttachmentCount != 0 && subpassInfo.colorAttachmentCount <= createInfo.attachmentCount) {
        count = subpassInfo.colorAttachmentCount;
    }
    // The count comes from the application's create info; the per-attachment
    // vectors hold eight at most (none before Init(encoder)).
    count = std::min<uint64_t>({count, BLEND_MAX_ATTACHMENTS, m_blendInfos.Size()});
    m_attachmentCount = static_cast<uint8_t>(count);
    m_programMode = false;
    m_blendEnable = false;
    for (uint32_t i = 0; i < count; ++i) {
        m_solutions[i] = {};
        memset(&m_states[i], 0, sizeof(m_states[i]));
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_blendInfos[i].Init(&createInfo, subpassInfo, static_cast<unsigned char>(i), fsInfo.lowPrecisionRt[i] != 0);
    }
    // Has to stand between the Init loop, which resets the masks to all channels, and
    // TryBuildFixedSolution, which reads them.
    UpdateMrtFsColorMask(fsInfo.colourMasks);
    // SetBlendDescriptor writes only the slots below count, so those from count on are dealt with
    // here.
    GpuPsoResetBsdFrom(encoder, count, BLEND_PSO_BASE_BIT);
    TryBuildFixedSolution(&createInfo);
    if (m_programMode) {
        BuildProgarmSolution(&createInfo);
        const ErrorCode result = BlendShaderProc(fsInfo, cache);
        // Returning here skips SetBlendDescriptor, so no descriptor refers to a blend shader that
        // failed to load.
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    SetBlendDescriptor(encoder);
    return EC_SUCCESS;
}

template <typename Enc>
void Blend::SetBlendDescriptor(Enc& encoder) const
{
    for (uint32_t i = 0; i < m_attachmentCount; ++i) {
        m_blendInfos[i].SetBsd(encoder, m_solutions[i]);
    }
}

ErrorCode Blend::BlendShaderProc(const FragmentShader::Info& fsInfo, BlendShaderCache* cache)
{
    if (m_blendShader == nullptr) {
        return EC_FAILURE;
    }
    // Outputs that get no shader in this round must read as having no entry, and old register
    // needs must not enter the budget.
    m_blendShader->ClearShaderInfo();
    // Counts the outputs the fragment shader writes, because its blend call sites are numbered by
    // these and not by attachment. With rtMask 0b1101, attachment 2 is the second one written and
    // uses ordinal 1.
    uint32_t written = 0;
    for (uint32_t j = 0; j < m_attachmentCount; ++j) {
        if ((fsInfo.rtMask >> j) & 1U) {
            ++written;
        }
        // Before the first written output there is no call site, and written - 1 would wrap
        // around.
        if (m_blendInfos[j].GetBlendMode() != BLEND_MODE_PROGRAM || written == 0) {
            continue;
        }
        BlendShaderBinary binary;
        const void* data = Compiler::LoadOrCompileShaders(m_states[j], binary, cache);
        if (data == nullptr) {
            return EC_FAILURE;
        }
        unsigned char output = static_cast<unsigned char>(j);
        const ErrorCode result =
            ShaderLoader::LoadBlendShader(data, binary.size, m_blendShader, output, fsInfo, written - 1);
        // Released before the result is checked, so a failed load does not keep the bytes; a
        // successful one has copied them by now.
        ReleaseBlendShaderBinary(binary);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // One synchronisation after the loop covers all shaders loaded in it.
    m_blendShader->SyncMemory();
    return EC_SUCCESS;
}

void Blend::UpdateMrtFsColorMask(const unsigned char (&masks)[BLEND_MAX_ATTACHMENTS])
{
    for (uint32_t i = 0; i < m_attachmentCount; ++i) {
        // A full mask is what Init has already set, so only narrower ones need passing on.
        if (masks[i] != FRAGMENT_CHANNELS_ALL) {
            m_blendInfos[i].UpdateFsColorMask(masks[i]);
        }
    }
}

// Without attachments all channels are reported as written; with some, an index past the last one
// reports none.
unsigned char Blend::GetFinalColorWriteMask(unsigned int i) const
{
    if (m_attachmentCount == 0) {
        return FRAGMENT_CHANNELS_ALL;
    }
    return i < m_attachmentCount ? m_blendInfos[i].GetFinalColorWriteMask() : 0;
}

// The pointer leads into m_states, so its contents change with the next Update or Init.
const blend_shader_state* Blend::GetProgramBlendState(unsigned int i) const
{
    if (i >= m_attachmentCount || m_blendInfos[i].GetBlendMode() != BLEND_MODE_PROGRAM) {
        return nullptr;
    }
    return &m_states[i];
}

// Switches shader blending off without going back to a fixed solution. Attachments that
// BuildProgarmSolution had moved from fixed to program mode therefore lose their blending too.
void Blend::DisableProgramBlend()
{
    if (!m_programMode) {
        return;
    }
    m_programMode = false;
    for (uint32_t i = 0; i < m_attachmentCount; ++i) {
        if (m_blendInfos[i].GetBlendMode() == BLEND_MODE_PROGRAM) {
            m_blendInfos[i].SetBlendMode(BLEND_MODE_OFF);
        }
    }
}

uint32_t Blend::GetBsTotalSize() const
{
    // Without a holder the budget is 1, the same minimum that GetTotalSize gives when no shader is
    // loaded.
    return m_blendShader != nullptr ? m_blendShader->GetTotalSize() : 1;
}

ErrorCode Blend::FillBlendShaderPcOffsets(int* dst, unsigned char count) const
{
    return m_blendShader != nullptr ? m_blendShader->FillPcOffsets(dst, count) : EC_FAILURE;
}

// The template bodies are only in this source file, so an encoder type used elsewhere must be
// instantiated here or the program will not link.
template void BlendInfo::SetBsd(PayloadEncoder<1, CommandPayloads>&, const BlendFixedFunctionSolution&) const;
template void BlendInfo::SetBsd(PayloadEncoder<2, CommandPayloads>&, const BlendFixedFunctionSolution&) const;
template void Blend::SetBlendDescriptor(PayloadEncoder<1, CommandPayloads>&) const;
template void Blend::SetBlendDescriptor(PayloadEncoder<2, CommandPayloads>&) const;
template ErrorCode Blend::Update(const PipelineColorBlendStateCreateInfo&, const SubpassInfo&,
                                 PayloadEncoder<1, CommandPayloads>&, const FragmentShader::Info&, BlendShaderCache*);
template ErrorCode Blend::Update(const PipelineColorBlendStateCreateInfo&, const SubpassInfo&,
                                 PayloadEncoder<2, CommandPayloads>&, const FragmentShader::Info&, BlendShaderCache*);

}  // namespace Core
