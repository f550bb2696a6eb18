// The colour-blend state of one graphics pipeline.  For each colour
// attachment it decides whether the attachment blends not at all, in the
// fixed-function blender with a solution of the fixed-function pair table,
// or in a blend shader that the outside compiler generates from the
// attachment's blend_shader_state record; it writes the blend-state
// descriptors of the pipeline-state object.
//
// Two flows use it:
// - Vulkan graphics pipelines: Init(createInfo, subpassInfo, constantsDynamic)
//   at creation; program creation reads the program-mode records through
//   GetProgramBlendState, may call NeedRecompile and BuildProgarmSolution,
//   the fragment stage may call UpdateMrtFsColorMask and DisableProgramBlend,
//   then SetBlendDescriptor writes the descriptors.
// - Pipelines that rebuild their state at flush time: Init(encoder) once,
//   then Update(...) at every flush, which also obtains separate blend
//   shaders through the BlendShader holder (blend_shader.h).
#ifndef UMD_VULKAN_PIPELINE_BLEND_STATE_H
#define UMD_VULKAN_PIPELINE_BLEND_STATE_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/shader/compile/shader_module.h"

namespace Core {

class DevMemAllocator;
class BlendShader;
class BlendShaderCache;

enum BlendModeEnum : uint32_t {
    BLEND_MODE_OFF = 0,
    BLEND_MODE_FIXED = 1,
    BLEND_MODE_PROGRAM = 2,
};

constexpr uint32_t BLEND_MAX_ATTACHMENTS = 8;
// The pipeline-state object's base bit in the descriptor state space.
constexpr unsigned BLEND_PSO_BASE_BIT = 20992;
// The device attribute that sends blending into B10G11R11 targets through a
// blend shader.
constexpr uint32_t BLEND_ATTRIBUTE_B10G11R11_BY_SHADER = 0x1000;
// Record word 8 of a pipeline with a single attachment.
constexpr uint32_t BLEND_RECORD_SINGLE_ATTACHMENT = 0xFFFF;
// Solution word of ONE, ZERO with ADD: the destination is replaced.
constexpr uint16_t BLEND_REPLACE_SOLUTION = 82;

// One attachment of the driver's copy of a Vulkan colour-blend state; the
// format is read only in the GLES flavour (Vulkan pipelines take it from
// the subpass).
struct PipelineColorBlendAttachmentState {
    uint32_t format = 0;
    uint32_t blendEnable = 0;
    uint32_t srcColorBlendFactor = 0;
    uint32_t dstColorBlendFactor = 0;
    uint32_t colorBlendOp = 0;
    uint32_t srcAlphaBlendFactor = 0;
    uint32_t dstAlphaBlendFactor = 0;
    uint32_t alphaBlendOp = 0;
    uint32_t colorWriteMask = 0;
};

// The driver's copy of a Vulkan colour-blend state, made by the entry point.
struct PipelineColorBlendStateCreateInfo {
    uint8_t logicOpEnable = 0;
    uint32_t logicOp = 0;
    uint32_t attachmentCount = 0;
    const PipelineColorBlendAttachmentState* attachments = nullptr;
    float blendConstants[4] = {};
    uint8_t rasterizationSamples = 1;  // 1 without multisample state
    uint8_t converted = 0;
};

struct BlendFixedFunctionSolution {
    uint16_t colorSolution = 0;
    uint16_t alphaSolution = 0;
    uint8_t useDestination = 0;
};

// The four factors of one attachment, rewritten in place by the
// conversions below.
struct BlendFactorInfo {
    uint32_t& srcColor;
    uint32_t& dstColor;
    uint32_t& srcAlpha;
    uint32_t& dstAlpha;
};

// What the blend state needs of the device: its device-memory allocator
// (instruction memory of blend shaders) and the application attribute the
// decision asks for.  The pipeline folder lies below the device, so these
// are taken once, through GetBlendDeviceFacts, where the device is known.
struct BlendDeviceFacts {
    const DevMemAllocator* devMemAllocator = nullptr;
    bool b10g11r11ByShader = false;
};

template <typename DeviceT>
BlendDeviceFacts GetBlendDeviceFacts(const DeviceT& device)
{
    return {device.GetDevMemAllocator(), device.IsAttributeEnable(BLEND_ATTRIBUTE_B10G11R11_BY_SHADER)};
}

// The blend state and decision of one colour attachment.
class BlendInfo {
public:
    BlendInfo(const BlendDeviceFacts& device, ApiMode apiMode) : m_device(&device), m_apiMode(apiMode) {}

    void Init(const PipelineColorBlendStateCreateInfo* createInfo, const SubpassInfo& subpassInfo, unsigned char index,
              bool outputFlag);
    BlendModeEnum JudgeBlendMode(BlendFixedFunctionSolution& solution,
                                 const PipelineColorBlendStateCreateInfo* createInfo);
    void SetBlendMode(BlendModeEnum mode) { m_blendMode = mode; }
    BlendModeEnum GetBlendMode() const { return m_blendMode; }
    void UpdateFsColorMask(unsigned char mask) { m_fsChannelMask = mask & 0xFU; }
    unsigned char GetFinalColorWriteMask() const { return m_colorWriteMask & m_fsChannelMask; }
    bool NeedReBuildBlendSolution() const;
    void FakeBlendFactorForSpecialCase(BlendFixedFunctionSolution& solution);
    bool NeedRecompileShader(BlendFixedFunctionSolution& solution);
    void SetProgramBlendState(const PipelineColorBlendStateCreateInfo* createInfo, blend_shader_state& state,
                              bool constantsDynamic, bool multipleAttachments) const;
    // ONE, ZERO with ADD for colour and alpha: the source replaces the
    // destination.
    void FakeBlendParameter();
    template <typename Enc>
    void SetBsd(Enc& encoder, const BlendFixedFunctionSolution& solution) const;

    bool IsBlendEnabled() const { return m_blendEnable; }
    Gpu::ViewFormat GetViewFormat() const { return m_viewFormat; }

private:
    BlendFactorInfo Factors() { return {m_srcColorFactor, m_dstColorFactor, m_srcAlphaFactor, m_dstAlphaFactor}; }
    // Looks both solutions up; false when either is not in the table.
    bool LookupSolutions(BlendFixedFunctionSolution& solution) const;
    void SetUseDestinationFromFactors(BlendFixedFunctionSolution& solution) const;

    const BlendDeviceFacts* m_device;
    ApiMode m_apiMode;
    uint8_t m_index = 0;
    uint8_t m_sampleCount = 1;
    uint8_t m_fsChannelMask = FRAGMENT_CHANNELS_ALL;
    uint8_t m_colorWriteMask = 0;
    bool m_blendEnable = false;
    Gpu::ViewFormat m_viewFormat{0};
    bool m_threeChannels = false;
    uint32_t m_srcColorFactor = 0;
    uint32_t m_dstColorFactor = 0;
    uint32_t m_colorBlendOp = 0;
    uint32_t m_srcAlphaFactor = 0;
    uint32_t m_dstAlphaFactor = 0;
    uint32_t m_alphaBlendOp = 0;
    BlendModeEnum m_blendMode = BLEND_MODE_OFF;
    bool m_outputFlag = false;
};

class Blend {
public:
    Blend(const BlendDeviceFacts& device, const HostMemAllocator& allocator, ApiMode apiMode);
    template <typename DeviceT>
    Blend(const DeviceT& device, const HostMemAllocator& allocator, ApiMode apiMode)
        : Blend(GetBlendDeviceFacts(device), allocator, apiMode)
    {
    }
    ~Blend();
    Blend(const Blend&) = delete;
    Blend& operator=(const Blend&) = delete;

    // Creation-time decision of every attachment.  2 when the vectors
    // cannot grow.  A subpass without colour attachments leaves the count 0.
    ErrorCode Init(const PipelineColorBlendStateCreateInfo* createInfo, const SubpassInfo& subpassInfo,
                   bool constantsDynamic);
    // Set-up of a state rebuilt at every flush: eight slots, every
    // descriptor writing all channels, and the blend-shader holder.  2 when
    // memory runs out, 3 when the holder cannot be initialised.
    ErrorCode Init(PayloadEncoder<2, CommandPayloads>& encoder);

    void TryBuildFixedSolution(const PipelineColorBlendStateCreateInfo* createInfo);
    void BuildProgarmSolution(const PipelineColorBlendStateCreateInfo* createInfo);
    bool NeedRecompile();
    // Rebuilds the state from the create info at a flush; a count above
    // eight is cut to eight.  Returns the blend-shader failure before any
    // descriptor of the attachments is written.
    template <typename Enc>
    ErrorCode Update(const PipelineColorBlendStateCreateInfo& createInfo, const SubpassInfo& subpassInfo, Enc& encoder,
                     const FragmentShader::Info& fsInfo, BlendShaderCache* cache);
    template <typename Enc>
    void SetBlendDescriptor(Enc& encoder) const;
    // Obtains and places the blend shaders of the attachments in program
    // mode; 3 when a blend shader can be neither loaded nor generated.
    ErrorCode BlendShaderProc(const FragmentShader::Info& fsInfo, BlendShaderCache* cache);

    void UpdateMrtFsColorMask(const unsigned char (&masks)[BLEND_MAX_ATTACHMENTS]);
    unsigned char GetFinalColorWriteMask(unsigned int i) const;
    const blend_shader_state* GetProgramBlendState(unsigned int i) const;
    void DisableProgramBlend();
    bool HasProgramMode() const { return m_programMode; }
    bool IsBlendEnable() const { return m_blendEnable; }
    bool IsColorWriteOpaque() const { return m_colorWriteOpaque; }
    uint8_t GetAttachmentCount() const { return m_attachmentCount; }
    uint32_t GetBsTotalSize() const;
    ErrorCode FillBlendShaderPcOffsets(int* dst, unsigned char count) const;

    const BlendInfo* GetBlendInfo(unsigned int i) const { return i < m_blendInfos.Size() ? &m_blendInfos[i] : nullptr; }
    const BlendFixedFunctionSolution* GetSolution(unsigned int i) const
    {
        return i < m_solutions.Size() ? &m_solutions[i] : nullptr;
    }
    const BlendShader* GetBlendShader() const { return m_blendShader; }

private:
    BlendDeviceFacts m_device;
    HostMemAllocator m_allocator;
    uint8_t m_attachmentCount = 0;
    bool m_programMode = false;
    bool m_blendEnable = false;
    bool m_colorWriteOpaque = false;
    bool m_constantsDynamic = false;
    Utils::Vector<BlendInfo> m_blendInfos;
    Utils::Vector<BlendFixedFunctionSolution> m_solutions;
    Utils::Vector<blend_shader_state> m_states;
    BlendShader* m_blendShader = nullptr;
    ApiMode m_apiMode;
};

// Free helpers of the decision; factors and operations are Vulkan numbers.
bool IsDstUseDestination(uint32_t factor);
bool IsBlendRgbUseDestination(uint32_t op, uint32_t src, uint32_t dst);
bool IsBlendAlphaUseDestination(uint32_t op, uint32_t src, uint32_t dst);
void ConvertBlendFactorForAlpha(Gpu::ViewFormat format, BlendFactorInfo& factors);
void ConvertBlendFactorForNoAlpha(BlendFactorInfo& factors);
void SetFixedSolutionUseDest(BlendFixedFunctionSolution& solution, unsigned char mask, bool hasAlpha);
bool NeedFixedWhenBlendDisable(unsigned char writeMask, unsigned char channelMask, Gpu::ViewFormat format);
bool NeedProgWhenBlendDisable(unsigned char writeMask, Gpu::ViewFormat format);
// Function 0 zero, 1 one, 2 the reference, 3 one minus the reference.
void ConvertBlendFactorToBlendFunctionRef(uint32_t factor, uint32_t& function, uint32_t& reference);
// The generator's equation number of a blend operation; 0 for one it does
// not know.
uint32_t ConvertBlendOpToBlendEquation(uint32_t op);

}  // namespace Core

#endif
