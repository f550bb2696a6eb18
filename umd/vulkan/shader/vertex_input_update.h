// The vertex-input update: the application's attributes and bindings
// paired with the input lists the vertex stage collected, as the Vib
// blocks, the binding mapping (Vbm) and target-size (Vts) words of each
// program's range of the pipeline-state object, the draw-instance flags of
// the binning job and the number of bindings draws provide.  Also the
// draw-time rewrite of the block strides when they are dynamic, and the
// program-side wrapper that opens the program's own state payload around
// the stage's update.
#ifndef UMD_VULKAN_SHADER_VERTEX_INPUT_UPDATE_H
#define UMD_VULKAN_SHADER_VERTEX_INPUT_UPDATE_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/desc/vib.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/shader/vertex_shader.h"

namespace Core {

// The pipeline's copy of its vertex-input state.
struct VertexInputBindingDescription {
    uint32_t binding = 0;
    uint32_t stride = 0;
    // 1 for a per-instance binding, 0 for a per-vertex one, unless a
    // divisor was given.
    uint32_t divisor = 0;
    uint32_t inputRate = 0;  // 1: per instance
};

struct VertexInputAttributeDescription {
    uint32_t location = 0;
    uint32_t binding = 0;
    uint32_t format = 0;
    uint32_t offset = 0;
};

struct PipelineVertexInputStateCreateInfo {
    uint32_t bindingCount = 0;
    const VertexInputBindingDescription* bindings = nullptr;
    uint32_t attributeCount = 0;
    const VertexInputAttributeDescription* attributes = nullptr;
};

// Bindings and attributes a pipeline's copy holds.
constexpr uint32_t VERTEX_INPUT_MAX = 16;
// The binding count the additional program adds for its own buffers.
constexpr uint32_t AVS_EXTRA_BINDINGS = 2;
constexpr uint32_t VERTEX_INPUT_RATE_INSTANCE = 1;

namespace VertexInputDetail {

// The attribute of a location and the binding of a number: through two
// maps in the Vulkan flavour, straight from the arrays in the GLES one.
class Lookup {
public:
    Lookup(const PipelineVertexInputStateCreateInfo* state, ApiMode mode)
        : m_state(state), m_gles(mode == ApiMode::GLES), m_attributes(HostMemAllocator()), m_bindings(HostMemAllocator())
    {
    }

    // 2 when a map cannot be made or a number is given twice; the warning
    // for bindings that leave a gap is logged here.
    ErrorCode Init()
    {
        constexpr uint64_t INITIAL_BUCKETS = 10;
        if (m_gles) {
            return m_state != nullptr ? EC_SUCCESS : EC_FAILURE;
        }
        if (!m_attributes.Init(INITIAL_BUCKETS) || !m_bindings.Init(INITIAL_BUCKETS)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        if (m_state == nullptr) {
            return EC_SUCCESS;
        }
        for (uint32_t i = 0; i < m_state->attributeCount && m_state->attributes != nullptr; ++i) {
            const VertexInputAttributeDescription& a = m_state->attributes[i];
            if (!m_attributes.Emplace(a.location, &a).second) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
        int64_t largest = -1;
        for (uint32_t i = 0; i < m_state->bindingCount && m_state->bindings != nullptr; ++i) {
            const VertexInputBindingDescription& b = m_state->bindings[i];
            if (!m_bindings.Emplace(b.binding, &b).second) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            largest = static_cast<int64_t>(b.binding) > largest ? b.binding : largest;
        }
        if (m_state->bindingCount != 0 && largest + 1 != static_cast<int64_t>(m_state->bindingCount)) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Vertex buffer binding is not continuous");
        }
        return EC_SUCCESS;
    }

    const VertexInputAttributeDescription* Attribute(uint32_t location) const
    {
        if (m_gles) {
            return location < VERTEX_INPUT_MAX && m_state->attributes != nullptr ? &m_state->attributes[location]
                                                                                : nullptr;
        }
        auto it = m_attributes.Find(location);
        return it != m_attributes.End() ? it->second : nullptr;
    }
    const VertexInputBindingDescription* Binding(uint32_t binding) const
    {
        if (m_gles) {
            return binding < VERTEX_INPUT_MAX && m_state->bindings != nullptr ? &m_state->bindings[binding] : nullptr;
        }
        auto it = m_bindings.Find(binding);
        return it != m_bindings.End() ? it->second : nullptr;
    }
    bool Gles() const { return m_gles; }

private:
    const PipelineVertexInputStateCreateInfo* m_state;
    bool m_gles;
    Utils::UnorderedMap<uint32_t, const VertexInputAttributeDescription*> m_attributes;
    Utils::UnorderedMap<uint32_t, const VertexInputBindingDescription*> m_bindings;
};

// The block format of an attribute read by an input: the GLES flavour
// fetches an integer format into a float input, and a scaled format into
// an integer input, with the code of the other kind.
inline uint32_t BlockFormat(uint32_t format, uint16_t baseType, bool gles)
{
    const uint32_t code = FormatQuery::GetVibFormat(format);
    if (!gles) {
        return code;
    }
    const bool swap = (baseType == 1 && FormatQuery::IsInt(FormatQuery::GetViewFormat(format))) ||
                      ((baseType == 2 || baseType == 3) && FormatQuery::IsScaled(format));
    return swap ? GpuVibSwapIntegerScaled(static_cast<GpuVibFormat>(code)) : code;
}

inline uint32_t ElementBytes(uint32_t format)
{
    return Utils::BitsToBytes(FormatQuery::GetBits(FormatQuery::GetViewFormat(format), 0));
}

// One program's list into its blocks from block `first` on; the mapping
// and target-size words carry on from the words given when `first` is
// not 0.  An input whose attribute or binding is missing keeps a zero
// block; a list whose first input has no attribute is skipped whole.
template <typename Policy, typename E>
void EncodeInputVibs(const VertexShader::InputVector& list, uint32_t first, VibOutputInfo& out, uint32_t& vtsWord,
                     uint64_t& vbmWord, E& encoder, const Lookup& lookup)
{
    constexpr unsigned base = DescLayout::Pso::STATE_BASE_BIT;
    uint32_t vts = first > 0 ? vtsWord : 0;
    uint64_t vbm = first > 0 ? vbmWord : 0;
    if (list.Size() != 0) {
        if (lookup.Attribute(list[0].location) == nullptr) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "The index of attributeMap is out of its size.");
            return;
        }
        VibScratchEncoder vtsEncoder(nullptr, &vts, sizeof(vts), 0);
        VibScratchEncoder vbmEncoder(nullptr, &vbm, sizeof(vbm), 0);
        int32_t maxBinding = out.maxBinding;
        uint32_t block = first;
        for (uint64_t i = 0; i < list.Size() && block < DescLayout::Pso::VIB_COUNT; ++i, ++block) {
            const VertexShader::InputVarInfo& input = list[i];
            const unsigned bit = Policy::GpuPsoGetVibArrayElemOffset(block, base);
            const VertexInputAttributeDescription* attribute = lookup.Attribute(input.location);
            const VertexInputBindingDescription* binding =
                attribute != nullptr ? lookup.Binding(attribute->binding) : nullptr;
            if (attribute == nullptr || binding == nullptr) {
                KREL_LOG_ERROR(LOG_MODULE_CORE, attribute == nullptr ? "The index of attributeMap is out of its size."
                                                                     : "The index of bindingMap is out of its size.");
                EncUtil::SetDesc<DescLayout::Vib::Record, E, unsigned long>(encoder, 0UL, bit);
                continue;
            }
            const uint32_t format = BlockFormat(attribute->format, input.baseType, lookup.Gles());
            const uint32_t elementBytes = ElementBytes(attribute->format);
            SetVbm(vbmEncoder, block, attribute->binding, 0);
            SetVts(vtsEncoder, block, input.componentCount != 0 ? input.componentCount : 1U, 0);
            if (static_cast<int32_t>(attribute->binding) > maxBinding) {
                maxBinding = static_cast<int32_t>(attribute->binding);
            }
            if (binding->inputRate == VERTEX_INPUT_RATE_INSTANCE) {
                Policy::SetInstancedAttribsEnable(out);
            }
            bool consecutive = false;
            if (i + 1 < list.Size()) {
                const VertexInputAttributeDescription* next = lookup.Attribute(list[i + 1].location);
                consecutive = next != nullptr && next->binding == attribute->binding && elementBytes != 0 &&
                              attribute->offset + elementBytes == next->offset;
            }
            const unsigned long record = DescLayout::Vib::Record::Pack(
                binding->stride, attribute->offset, static_cast<GpuVibFormat>(format),
                GpuVibConsecutive{consecutive ? 1U : 0U}, binding->divisor);
            EncUtil::SetDesc<DescLayout::Vib::Record, E, unsigned long>(encoder, record, bit);
        }
        out.maxBinding = maxBinding;
        vtsWord = vts;
        vbmWord = vbm;
    }
    Policy::SetMapping(encoder, static_cast<unsigned long>(vbm), vts, base);
}

// A Vulkan create info as the pipeline's copy: the divisor is 1 for a
// per-instance binding unless the divisor state gives one.  2 for more
// bindings or attributes than the copy holds.
struct VulkanCopy {
    VertexInputBindingDescription bindings[VERTEX_INPUT_MAX];
    VertexInputAttributeDescription attributes[VERTEX_INPUT_MAX];
    PipelineVertexInputStateCreateInfo state;

    ErrorCode Make(const VkPipelineVertexInputStateCreateInfo& info)
    {
        if (info.vertexBindingDescriptionCount > VERTEX_INPUT_MAX ||
            info.vertexAttributeDescriptionCount > VERTEX_INPUT_MAX) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const uint32_t bindingCount = info.pVertexBindingDescriptions != nullptr ? info.vertexBindingDescriptionCount : 0;
        const uint32_t attributeCount =
            info.pVertexAttributeDescriptions != nullptr ? info.vertexAttributeDescriptionCount : 0;
        for (uint32_t i = 0; i < bindingCount; ++i) {
            const VkVertexInputBindingDescription& b = info.pVertexBindingDescriptions[i];
            const uint32_t rate = b.inputRate == VK_VERTEX_INPUT_RATE_INSTANCE ? VERTEX_INPUT_RATE_INSTANCE : 0;
            bindings[i] = {b.binding, b.stride, rate, rate};
        }
        for (const auto* next = static_cast<const VkBaseInStructure*>(info.pNext); next != nullptr;
             next = next->pNext) {
            if (next->sType != VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT) {
                continue;
            }
            const auto* divisors = reinterpret_cast<const VkPipelineVertexInputDivisorStateCreateInfoEXT*>(next);
            for (uint32_t d = 0; divisors->pVertexBindingDivisors != nullptr &&
                                 d < divisors->vertexBindingDivisorCount;
                 ++d) {
                for (uint32_t i = 0; i < bindingCount; ++i) {
                    if (bindings[i].binding == divisors->pVertexBindingDivisors[d].binding) {
                        bindings[i].divisor = divisors->pVertexBindingDivisors[d].divisor;
                    }
                }
            }
        }
        for (uint32_t i = 0; i < attributeCount; ++i) {
            const VkVertexInputAttributeDescription& a = info.pVertexAttributeDescriptions[i];
            attributes[i] = {a.location, a.binding, static_cast<uint32_t>(a.format), a.offset};
        }
        state = {bindingCount, bindings, attributeCount, attributes};
        return EC_SUCCESS;
    }
};

}  // namespace VertexInputDetail

template <typename E, typename State, typename PipeInfo>
ErrorCode VertexShader::UpdateVertexInput(Encoder& jobEncoder, E& stateEncoder, Encoder&, const State* state,
                                          PipeInfo& pipelineInfo, unsigned featureKey) const
{
    if constexpr (std::is_same_v<std::remove_cv_t<State>, VkPipelineVertexInputStateCreateInfo>) {
        if (state == nullptr) {
            return UpdateVertexInputInternal(jobEncoder, stateEncoder,
                                             static_cast<const PipelineVertexInputStateCreateInfo*>(nullptr),
                                             pipelineInfo, featureKey);
        }
        VertexInputDetail::VulkanCopy copy;
        const ErrorCode made = copy.Make(*state);
        if (made != EC_SUCCESS) {
            return made;
        }
        return UpdateVertexInputInternal(jobEncoder, stateEncoder, &copy.state, pipelineInfo, featureKey);
    } else {
        // The GLES state flush hands the pipeline's copy over untyped.
        return UpdateVertexInputInternal(jobEncoder, stateEncoder,
                                         static_cast<const PipelineVertexInputStateCreateInfo*>(
                                             static_cast<const void*>(state)),
                                         pipelineInfo, featureKey);
    }
}

template <typename E, typename PipeInfo>
ErrorCode VertexShader::UpdateVertexInputInternal(Encoder& jobEncoder, E& stateEncoder,
                                                  const PipelineVertexInputStateCreateInfo* state,
                                                  PipeInfo& pipelineInfo, unsigned featureKey) const
{
    using namespace VertexInputDetail;
    Lookup lookup(state, m_apiMode);
    const ErrorCode made = lookup.Init();
    if (made != EC_SUCCESS) {
        return made;
    }
    VibOutputInfo out;
    uint32_t vts = 0;
    uint64_t vbm = 0;
    EncodeInputVibs<BvsInput>(GetBvsInput(featureKey), 0, out, vts, vbm, stateEncoder, lookup);
    const bool avs = m_avsShaderInfo.present != 0;
    if (avs && m_avsInputs.Size() != 0 && m_bvsInputs.Size() + m_avsInputs.Size() <= DescLayout::Pso::VIB_COUNT) {
        EncodeInputVibs<AvsInput>(m_avsInputs, static_cast<uint32_t>(m_bvsInputs.Size()), out, vts, vbm,
                                  stateEncoder, lookup);
    }
    if (m_hasRvs && !avs) {
        uint32_t rvsVts = 0;
        uint64_t rvsVbm = 0;
        EncodeInputVibs<RvsInput>(GetRvsInput(featureKey), 0, out, rvsVts, rvsVbm, stateEncoder, lookup);
    }
    const uint32_t count = static_cast<uint32_t>(out.maxBinding + 1) + (avs ? AVS_EXTRA_BINDINGS : 0);
    if (count > VERTEX_INPUT_MAX) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Vertex input needs %u bindings, more than %u.", count, VERTEX_INPUT_MAX);
    }
    const Info& facts = GetInfo(featureKey);
    const bool drawInstance = out.bvsPerInstance || out.rvsPerInstance || out.avsPerInstance ||
                              facts.usesInstanceId != 0 || facts.avsUsesInstanceId != 0;
    pipelineInfo.drawInstance = drawInstance ? 1 : 0;
    GpuBjdSetDrawInstanceEncode(jobEncoder, GpuBjdDrawInstance{drawInstance ? 1U : 0U}, 0);
    SetCompressBaseInstance(jobEncoder, out.rvsPerInstance);
    GpuBjdSetCompressInstanceIdEncode(
        jobEncoder, GpuBjdCompressInstanceId{facts.rvsUsesInstanceId != 0 || out.rvsPerInstance ? 1U : 0U}, 0);
    pipelineInfo.SetVertexInputBindingNum(count);
    return EC_SUCCESS;
}

template <typename Enc>
void VertexShader::UpdateVibStride(Enc& encoder, const uint32_t* strides, const uint32_t* bindingOfLocation,
                                   unsigned featureKey) const
{
    constexpr unsigned base = DescLayout::Pso::STATE_BASE_BIT;
    const auto rewrite = [&](const InputVector& list, auto policy) {
        using Policy = decltype(policy);
        // Block i belongs to input i: an input whose binding cannot be named
        // keeps its block (unchanged), so the inputs after it keep theirs.
        for (uint64_t i = 0; i < list.Size() && i < DescLayout::Pso::VIB_COUNT; ++i) {
            const uint32_t location = list[i].location;
            const uint32_t binding = location < VERTEX_INPUT_MAX ? bindingOfLocation[location] : VERTEX_INPUT_MAX;
            if (binding >= VERTEX_INPUT_MAX) {
                KREL_LOG_ERROR(LOG_MODULE_CORE, "binding index is greater than or equal to %u.", VERTEX_INPUT_MAX);
                continue;
            }
            EncUtil::SetDesc<DescLayout::Vib::StrideOnly, Enc, unsigned int>(
                encoder, strides[binding], Policy::GpuPsoGetVibArrayElemOffset(static_cast<unsigned>(i), base));
        }
    };
    rewrite(GetBvsInput(featureKey), BvsInput{});
    if (m_hasRvs) {
        rewrite(GetRvsInput(featureKey), RvsInput{});
    }
}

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
