// The program-side half of re-translating a pipeline's vertex-input state:
// the vertex stage writes the vertex Pso fields through the caller's
// encoders and its own instructions into the program's PSO-1 payload
// list, inside one group opened and closed here.
#ifndef UMD_VULKAN_SHADER_VERTEX_INPUT_UPDATE_H
#define UMD_VULKAN_SHADER_VERTEX_INPUT_UPDATE_H

#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

// The stage's result, unless the program's own list could not grow: a
// half-written list is no use to a later bind, so that failure (2) wins.
template <typename Stage, typename Enc, typename State, typename Info>
ErrorCode UpdateVertexInputOfStage(const Stage& stage, Utils::Vector<unsigned int>& pso1Payloads,
                                   PayloadEncoder<1, CommandPayloads>& instructions, Enc& pso, const State* state,
                                   Info& info, unsigned variant)
{
    CommandPayloads own(pso1Payloads);
    PayloadEncoder<1, CommandPayloads> ownEncoder(&own);
    ownEncoder.BeginSetDesc(0);
    const ErrorCode result = stage.UpdateVertexInput(instructions, pso, ownEncoder, state, info, variant);
    ownEncoder.EndSetDesc();
    return own.HasError() ? EC_OUT_OF_HOST_MEMORY : result;
}

}  // namespace Core

#endif
