// What the GLES-flavour flush (gles_state_flush.h) reads of the driver's
// own program and blend classes.  The flush reaches its program and blend
// through the Gles* access functions; these overloads answer for
// Core::Program, Core::Blend and the driver's colour-blend mirror and are
// found by argument-dependent lookup where the flush is instantiated.
#ifndef UMD_VULKAN_PIPELINE_GLES_PROGRAM_ACCESS_H
#define UMD_VULKAN_PIPELINE_GLES_PROGRAM_ACCESS_H

#include <cstdint>

#include "umd/vulkan/pipeline/blend_state.h"
#include "umd/vulkan/pipeline/gles_state_flush.h"
#include "umd/vulkan/shader/program_front.h"

namespace Core {

// The program facts the flush reads, taken from a Core::Program.
struct GlesProgramFacts {
    uint32_t stageMask = 0;
    bool hasCompute = false;
    uint32_t defaultVariant = 0;
    bool programDisablesRendering = false;
    bool variantStateSeparate = false;
    bool variantStateShared = false;
    uint32_t primitiveType = 0;
    uint32_t programInfoWord = 0;
    bool primitiveShadingRate = false;
};

// The translators' facts of a program variant (shared with the creation of
// Vulkan-flavour pipelines); blend is null when the caller adds its own.
void FillStateFacts(const Program& program, const Blend* blend, const PipelineInfo& info, uint32_t variant,
                    StateTranslationFacts& facts, FragmentStageFacts& fragment);

GlesProgramFacts GlesProgramInfo(const Program& program);
ErrorCode GlesProgramInit(Program& program);
ErrorCode GlesProgramLink(Program& program, Program* (&stages)[SEPARATE_STAGE_SLOTS], uint32_t stageMask);
Program* GlesOriginalProgram(const Program& program);
Program* GlesVariantProgram(const Program& program, uint64_t key);
uint32_t GlesVariantDirtyFlags(const Program& program, uint32_t variant);
void GlesStateFacts(const Program& program, uint32_t variant, const PipelineInfo& info, StateTranslationFacts& facts,
                    FragmentStageFacts& fragment);
uint32_t GlesBinningOutputSize(const Program& program, uint32_t variant);
uint32_t GlesFragmentTotalSize(const Program& program, uint32_t variant);
const UniformImmediate* GlesUniformImmediates(const Program& program, uint32_t variant, uint32_t& count);
const Utils::Vector<unsigned int>* GlesProgramPayloads(const Program& program);
const Utils::Vector<unsigned int>* GlesProgramPsoPayloads(const Program& program);
const Utils::Vector<unsigned int>* GlesProgramPrePsoPayloads(const Program& program);
const Utils::Vector<unsigned int>* GlesProgramVariantPsoPayloads(const Program& program, uint32_t variant);

// PLACEHOLDER (shader stages): the fragment stage patches its output size
// and point-sprite attribute indices once its objects do; nothing yet.
template <typename Enc, typename Formats>
void GlesPatchOutputSize(const Program&, Enc&, uint32_t, const Formats&, uint32_t&)
{
}
template <typename Enc>
void GlesPatchAttrIndex(const Program&, Enc&, bool, uint32_t)
{
}

// The blend state rebuilt from the mirror (none: no attachment) with the
// fragment stage's record of the variant.
template <typename Enc>
ErrorCode GlesBlendUpdate(Blend& blend, const PipelineColorBlendStateCreateInfo* state, const SubpassInfo& subpass,
                          Enc& encoder, const Program& program, uint32_t variant, const FragmentStageFacts*,
                          BlendShaderCache* cache)
{
    const PipelineColorBlendStateCreateInfo none{};
    const FragmentShader* stage = program.GetGraphicShader<FragmentShader>();
    const FragmentShader::Info fsInfo = stage != nullptr ? stage->GetInfo(variant) : FragmentShader::Info{};
    return blend.Update(state != nullptr ? *state : none, subpass, encoder, fsInfo, cache);
}

inline uint32_t GlesBlendAttachmentFormat(const PipelineColorBlendStateCreateInfo& state, uint32_t i)
{
    return state.attachments != nullptr ? state.attachments[i].format : 0;
}

}  // namespace Core

#endif
