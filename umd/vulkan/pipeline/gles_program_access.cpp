#include "umd/vulkan/pipeline/gles_program_access.h"

namespace Core {

GlesProgramFacts GlesProgramInfo(const Program& program)
{
    GlesProgramFacts facts;
    facts.stageMask = program.GetInfo().stageMask;
    facts.hasCompute = program.GetPipelineKind() == PIPELINE_KIND_COMPUTE;
    facts.defaultVariant = program.GetVariant(nullptr);
    facts.primitiveShadingRate = program.GetInfo().fsRateFlags[0] != 0;
    // PLACEHOLDER (programs): the program info's rendering, variant-state
    // and primitive-type words come with the program's variant work; until
    // then they read 0.
    return facts;
}

// PLACEHOLDER (programs): a program made empty and linked from separate
// stage programs comes with the program's own Init() and Link; until then
// a link fails and the flush reports it.
ErrorCode GlesProgramInit(Program&)
{
    return EC_FAILURE;
}

ErrorCode GlesProgramLink(Program&, Program* (&)[SEPARATE_STAGE_SLOTS], uint32_t)
{
    return EC_FAILURE;
}

// PLACEHOLDER (programs): no program has variant programs yet, so every
// program is a base program without any.
Program* GlesOriginalProgram(const Program&)
{
    return nullptr;
}

Program* GlesVariantProgram(const Program&, uint64_t)
{
    return nullptr;
}

// The descriptor-level dirty word the variant's bind raises.
uint32_t GlesVariantDirtyFlags(const Program& program, uint32_t)
{
    return program.GetInfo().commandAreaDirtyBits;
}

void GlesStateFacts(const Program& program, uint32_t variant, const PipelineInfo& info, StateTranslationFacts& facts,
                    FragmentStageFacts& fragment)
{
    FillStateFacts(program, nullptr, info, variant, facts, fragment);
}

// PLACEHOLDER (shader stages): the vertex stage's per-view binning output
// size comes with its object; until then it reads 0.
uint32_t GlesBinningOutputSize(const Program&, uint32_t)
{
    return 0;
}

uint32_t GlesFragmentTotalSize(const Program& program, uint32_t variant)
{
    const FragmentShader* stage = program.GetGraphicShader<FragmentShader>();
    return stage != nullptr ? stage->GetInfo(variant).totalSize : 0;
}

// PLACEHOLDER (shader stages): the fragment stage's uniform-immediate map
// comes with the stage; until then a program has none.
const UniformImmediate* GlesUniformImmediates(const Program&, uint32_t, uint32_t& count)
{
    count = 0;
    return nullptr;
}

const Utils::Vector<unsigned int>* GlesProgramPayloads(const Program& program)
{
    return program.GetImpl() != nullptr ? program.GetImpl()->GetPayloads() : nullptr;
}

const Utils::Vector<unsigned int>* GlesProgramPsoPayloads(const Program& program)
{
    return program.GetImpl() != nullptr ? program.GetImpl()->GetPsoPayloads() : nullptr;
}

const Utils::Vector<unsigned int>* GlesProgramPrePsoPayloads(const Program& program)
{
    return program.GetImpl() != nullptr ? program.GetImpl()->GetPrePsoPayloads() : nullptr;
}

const Utils::Vector<unsigned int>* GlesProgramVariantPsoPayloads(const Program& program, uint32_t variant)
{
    return &program.GetVariantPayloads(variant);
}

}  // namespace Core
