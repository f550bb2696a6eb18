/*
 * Works out the tessellator's modes, lays out the interface tables through which the evaluation
 * stage reads its inputs and hands on its outputs, and selects among the built executables. The
 * output table is filled first; its slot map may then have the tessellation coordinate resized
 * before the rendering program's vertex inputs are described from it. The variant copies rely on
 * one slot number indexing both the variants and their build infos.
 */
#include "umd/vulkan/shader/tess_evaluation_shader.h"

#include <utility>

namespace Core {

uint32_t GetAppPrimitiveMode(const cmpbe_chunk_MTSE& tes, const cmpbe_chunk_MTSE& tcs)
{
    return tcs.primitive_mode != 0 ? tcs.primitive_mode : tes.primitive_mode;
}

uint32_t GetAppVertexSpacing(const cmpbe_chunk_MTSE& tes, const cmpbe_chunk_MTSE& tcs)
{
    // Zero means unset: control 0 and evaluation 3 give 3, while 0 in both gives 1.
    return tcs.spacing != 0 ? tcs.spacing : tes.spacing != 0 ? tes.spacing : 1;
}

uint32_t GetAppVertexOrder(const cmpbe_chunk_MTSE& tes, const cmpbe_chunk_MTSE& tcs)
{
    return tcs.vertex_order != 0 ? tcs.vertex_order : tes.vertex_order != 0 ? tes.vertex_order : 1;
}

bool GetAppPointMode(const cmpbe_chunk_MTSE& tes, const cmpbe_chunk_MTSE& tcs)
{
    return tes.point_mode != 0 || tcs.point_mode != 0;
}

uint32_t GetTesPrimitiveClass(const cmpbe_chunk_MTSE& tes)
{
    // Point mode overrides the domain, so quads with point mode give 0, not 2.
    if (tes.point_mode != 0) {
        return 0;
    }
    switch (tes.primitive_mode) {
    case TESS_MODE_ISOLINES:
        return 1;
    case TESS_MODE_TRIANGLES:
    case TESS_MODE_QUADS:
        return 2;
    default:
        return 0;
    }
}

void FillTesInputTable(const InterfaceInfo& interface, InterfaceUbo& ubo, InternalBufferInfo& buffers,
                       ShaderExtraInfo& extra)
{
    if (ubo.data == nullptr) {
        return;
    }
    FillInputInterfaceTable(interface, &ubo, extra, false);
    // Both totals must already be in `buffers`, so the earlier stages' tables have to be laid out
    // before this runs.
    ubo.Set(ubo.vertexWord, buffers.entries[INTERNAL_BUFFER_VERTEX_OUTPUTS].total);
    ubo.Set(ubo.vertexWord + 4LL, buffers.entries[INTERNAL_BUFFER_TCS_VERTEX].total);
}

bool FillTesOutputTable(const VariableVector& outputs, InterfaceUbo& ubo, InternalBufferInfo& buffers, bool all,
                        TesOutputMap& map)
{
    map.clear();
    if (ubo.data == nullptr) {
        // Without a buffer this succeeds with an empty map.
        return true;
    }
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const Variable& v = outputs[i];
        if (v.interfaceSlot != UINT32_MAX && (all || IsTesRvsSemantic(v.semantics))) {
            // Slots come out in ascending order, and a repeated slot keeps its last size. A value
            // of 3 is stored as 12 bytes.
            map[v.interfaceSlot] = GetInterfaceValue(v) * 4;
        }
    }
    const uint32_t type = all ? INTERNAL_BUFFER_TES_OUTPUTS : INTERNAL_BUFFER_TES_RENDERING;
    InterfaceSlotCounts slots(outputs.GetAllocator());
    for (const auto& [slot, bytes] : map) {
        if (!slots.PushBack(std::pair<uint32_t, uint32_t>(slot, bytes / buffers.entries[type].size))) {
            return false;
        }
    }
    const uint32_t size = FillOutInterfaceTable(slots, &ubo, ubo.outAttr, buffers, type);
    ubo.Set(ubo.counterWord, size);
    // InitRvs later reads this total as the stride of the rendering vertex inputs.
    buffers.entries[type].total = size;
    return true;
}

void SetTessCoordSize(TesOutputMap& map, uint32_t primitiveMode, const VariableVector& outputs)
{
    if (primitiveMode == TESS_MODE_TRIANGLES) {
        return;
    }
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const Variable& v = outputs[i];
        if (v.semantics == CMPBE_SEMANTICS_TES_TESS_COORD && v.interfaceSlot != UINT32_MAX) {
            // Changes only the map, not the table already written: InitRvs divides 8 by 4 and
            // fetches two components.
            map[v.interfaceSlot] = 8;
            return;
        }
    }
}

bool TessellationEvaluationShader::CopyVariantDataToDefault(uint32_t kind)
{
    const uint8_t at = BuiltSlot(kind);
    if (at == TES_VARIANT_NOT_BUILT) {
        return false;
    }
    VariantData& v = m_spData.variants[at];
    m_interfaceUbo = v.ubo;
    if (m_seperate) {
        // Each linking program chooses again: the variant keeps its own.
        if (!m_outputVariables.Assign(v.outputs.Begin(), v.outputs.End())) {
            return false;
        }
        // Points into the variants vector, which must not be resized while this is in use.
        m_currentEbinInfo = &v.ebinInfo;
    } else {
        // Moving empties the variant's own list, so this path suits a single call.
        m_outputVariables = std::move(v.outputs);
    }
    m_usesRvs = v.usesRvs;
    renderingVariant = m_usesRvs;
    m_writesPosition = v.writesPosition;
    return true;
}

bool TessellationEvaluationShader::CopyVariant(VariantBuildList& list, uint32_t kind) const
{
    const uint8_t at = BuiltSlot(kind);
    if (at == TES_VARIANT_NOT_BUILT || at >= m_spData.buildInfos.Count()) {
        return false;
    }
    ProgramVariantBuildInfo* copy = list.Add(kind, m_apiMode);
    return copy != nullptr && CopyVariantBuildInfo(*copy, m_spData.buildInfos[at]);
}

const cmpbe_chunk_EBIN* FindTesEbin(const cmpbe_chunk_CMMN& common, bool xfb, bool rvs)
{
    // Transform feedback takes precedence over `rvs`; a missing key gets no fallback to another
    // executable.
    const uint32_t key = xfb ? TES_EBIN_XFB : rvs ? TES_EBIN_WITH_RVS : TES_EBIN_ALONE;
    return FindEbin(common.ebins, common.ebin_count, key);
}

}  // namespace Core
