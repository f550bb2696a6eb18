/*
 * Fills the stage, tessellator, raster and output-size fields of a draw's Pso by copying whole
 * descriptors to fixed byte offsets and then patching single fields over the copies. A copy
 * replaces every byte of its part, so a patch lasts only if it comes after the copy. Steps also
 * read earlier results back from the Pso: the tessellator needs the control descriptor, the
 * binning step the topology, and the raster step the topology, the vertex or evaluation descriptor
 * and the Isd.
 */
#include "gles/cstate/draw/pso/cstate_pso_stages.h"

#include <string.h>

#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"

namespace {

// Hardware topology of primitive codes 1 to 12; other codes draw
// triangle lists.
constexpr uint32_t kTopology[] = {3, 0, 1, 6, 2, 7, 11, 3, 3, 8, 4, 9, 5};
constexpr uint32_t kTopologyFallback = 3;
constexpr uint32_t kTopologyPoints = 0;
constexpr uint32_t kPatchSlots = 32;

// Interpolation location rewrites: row by sample mode, column by the old
// location (0 centre, 1 centroid, 2 sample, 3 kept as it is).
constexpr uint8_t kLocationRows[4][4] = {
    {0, 0, 0, 3},
    {1, 1, 1, 3},
    {2, 2, 2, 3},
    {0, 1, 0, 3},
};
constexpr uint32_t kRowCentre = 0;
constexpr uint32_t kRowCentroid = 1;
constexpr uint32_t kRowSample = 2;
// Multisampling without sample shading: centroid stays centroid, while sample falls back to
// centre.
constexpr uint32_t kRowMultisampled = 3;

constexpr uint8_t kFaceFront = 1u << 5;
constexpr uint8_t kCullFront = 1u << 6;
constexpr uint8_t kCullBack = 1u << 7;

uint32_t MsaaModeOf(uint32_t samples)
{
    return samples == 2 ? 1 : (samples == 4 ? 2 : 0);
}

// Rewrites in place the location of each normal and prefetch entry in use, through one row of
// kLocationRows. Both counts are clamped to their entry arrays, so a larger count in the
// descriptor can't reach past them. The old location is the column index and must lie in 0 to 3.
void RewriteLocations(cstate_isd* isd, uint32_t row)
{
    const uint8_t* table = kLocationRows[row];
    uint32_t normal = gles_block_load(*isd, CSTATE_ISD_NUM_NORMAL_ATTR);
    normal = normal < CSTATE_ISD_NAD_COUNT ? normal : CSTATE_ISD_NAD_COUNT;
    for (uint32_t i = 0; i < normal; ++i) {
        const uint32_t old = gles_block_load(*isd, cstate_isd_nad_location(i));
        if (table[old] != old) {
            gles_block_store(*isd, cstate_isd_nad_location(i), table[old]);
        }
    }
    uint32_t prefetch = gles_block_load(*isd, CSTATE_ISD_NUM_PREFETCH_ATTR);
    prefetch = prefetch < CSTATE_ISD_PFD_COUNT ? prefetch : CSTATE_ISD_PFD_COUNT;
    for (uint32_t i = 0; i < prefetch; ++i) {
        const uint32_t old = gles_block_load(*isd, cstate_isd_pfd_location(i));
        if (table[old] != old) {
            gles_block_store(*isd, cstate_isd_pfd_location(i), table[old]);
        }
    }
}

bool WideClass(uint32_t value)
{
    return (value >= 24 && value <= 26) || (value >= 31 && value <= 36);
}

}  // namespace

uint32_t cstate_topology_for_draw(const cstate_draw_state* state, const cstate_job_request* request)
{
    if ((state->stage_mask & CSTATE_STAGE_BIT_TESS_EVALUATION) != 0 && state->mode != CSTATE_MODE_GEOMETRY_RENDERING) {
        return CSTATE_TOPOLOGY_PATCH_LIST;
    }
    const uint32_t code = request->topology;
    // The bound check keeps an unknown code from reading past the table: code 4 gives 2, code 13
    // falls back to 3.
    return code < sizeof(kTopology) / sizeof(kTopology[0]) ? kTopology[code] : kTopologyFallback;
}

// Returns 1 to disable rendering. Among the causes are a geometry program outside its geometry
// rendering draw, discarded rasterisation, a missing fragment stage and culling of both faces. A
// draw that passes these still needs a last stage that writes the position, unless
// without_context_or_es1 waives that.
uint32_t cstate_pso_rendering_disable(const cstate_render_rule* rule)
{
    const bool renders = (rule->has_geometry == 0 || rule->geometry_rendering != 0) && rule->discard == 0 &&
                         rule->has_fragment != 0 && !(rule->cull_front != 0 && rule->cull_back != 0) &&
                         (rule->viewport_and_scissor_nonempty != 0 || rule->capture_or_query_active == 0);
    if (!renders) {
        return 1;
    }
    if (rule->without_context_or_es1 != 0) {
        return 0;
    }
    return rule->last_stage_writes_position != 0 ? 0 : 1;
}

void cstate_pso_set_rendering_disable(cstate_pso* pso, const cstate_render_rule* rule)
{
    gles_block_store(*pso, CSTATE_PSO_RENDERING_DISABLE, cstate_pso_rendering_disable(rule));
}

void cstate_pso_set_vsd(cstate_pso* pso, const cstate_vsd* vsd)
{
    if (vsd == nullptr) {
        return;
    }
    cstate_vsd* target = cstate_pso_part<cstate_vsd>(pso, CSTATE_PSO_VSD_BYTE);
    memcpy(target->bytes, vsd->bytes, sizeof(vsd->bytes));
    // The enable bit follows the descriptor's own on bit, so the two agree after a copy.
    gles_block_store(*pso, CSTATE_PSO_VS_ENABLE, gles_block_load(*vsd, CSTATE_VSD_VS_ON));
}

void cstate_pso_set_fsd(cstate_pso* pso, const cstate_fsd* fsd)
{
    if (fsd == nullptr) {
        return;
    }
    cstate_fsd* target = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    memcpy(target->bytes, fsd->bytes, sizeof(fsd->bytes));
    gles_block_store(*pso, CSTATE_PSO_FS_ENABLE, gles_block_load(*fsd, CSTATE_FSD_FS_ON));
    // The Dsd carries the frame shader bit as well; overwriting the whole Dsd after this call
    // would lose it.
    gles_block_store(*cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE), CSTATE_DSD_FRAME_SHADER_ENABLE,
                     gles_block_load(*fsd, CSTATE_FSD_FRAME_SHADER));
}

void cstate_pso_set_bvsd(cstate_pso* pso, const cstate_bvsd* bvsd, uint32_t view_count)
{
    cstate_bvsd* target = cstate_pso_part<cstate_bvsd>(pso, CSTATE_PSO_BVSD_BYTE);
    if (bvsd != nullptr) {
        memcpy(target->bytes, bvsd->bytes, sizeof(bvsd->bytes));
    }
    // With two views and an output size of 4, the mask becomes 0b11 and the size 2 * (4 + 2) - 1 =
    // 11. The size is read from the target and written back to it, so a second run without a fresh
    // copy would multiply it again.
    if (view_count != 0) {
        // Each view repeats the outputs behind the two-word view header.
        const uint32_t size = gles_block_load(*target, CSTATE_BVSD_OUTPUT_SIZE);
        gles_block_store(*target, CSTATE_BVSD_MULTI_VIEW_MASK, ((1u << view_count) - 1) & 0x3F);
        gles_block_store(*target, CSTATE_BVSD_OUTPUT_SIZE, (view_count * (size + 2) - 1) & 0x1F);
        gles_block_store(*target, CSTATE_BVSD_OUTPUT_ARRAY_INDEX, 1);
    }
    if (gles_block_load(*pso, CSTATE_PSO_TOPOLOGY) != kTopologyPoints) {
        gles_block_store(*target, CSTATE_BVSD_OUTPUT_POINT_SIZE, 0);
    }
}

// A null descriptor zeroes the whole part, so cstate_pso_set_tess then reads one output control
// point.
void cstate_pso_set_tcsd(cstate_pso* pso, const cstate_tcsd* tcsd, uint32_t patch_vertices)
{
    cstate_tcsd* target = cstate_pso_part<cstate_tcsd>(pso, CSTATE_PSO_TCSD_BYTE);
    if (tcsd == nullptr) {
        memset(target->bytes, 0, sizeof(target->bytes));
        gles_block_store(*pso, CSTATE_PSO_TCS_ENABLE, 0);
        return;
    }
    memcpy(target->bytes, tcsd->bytes, sizeof(tcsd->bytes));
    gles_block_store(*target, CSTATE_TCSD_NUM_ICPS, (patch_vertices - 1) & 0x1F);
    gles_block_store(*pso, CSTATE_PSO_TCS_ENABLE, gles_block_load(*target, CSTATE_TCSD_TCS_ON));
}

// Must follow cstate_pso_set_tcsd, whose descriptor supplies the output control point count.
// Turning the tessellator off clears just TESS_ON; the other fields keep their old values.
void cstate_pso_set_tess(cstate_pso* pso, const cstate_tess_layout* layout)
{
    cstate_tess* tess = cstate_pso_part<cstate_tess>(pso, CSTATE_PSO_TESS_BYTE);
    if (layout == nullptr) {
        gles_block_store(*tess, CSTATE_TESS_TESS_ON, 0);
        return;
    }
    // Isolines become 2 and quads 1; triangles and any unknown mode become 0. An unknown spacing
    // likewise falls back to 0, the code for equal.
    const uint32_t topology = layout->primitive_mode == 1 ? 2 : (layout->primitive_mode == 3 ? 1 : 0);
    const uint32_t spacing = layout->spacing == 2 ? 1 : (layout->spacing == 3 ? 2 : 0);
    const uint32_t outputs = gles_block_load(*cstate_pso_part<cstate_tcsd>(pso, CSTATE_PSO_TCSD_BYTE),
                                             CSTATE_TCSD_NUM_OCPS) + 1;
    gles_block_store(*tess, CSTATE_TESS_TESS_ON, 1);
    gles_block_store(*tess, CSTATE_TESS_PATCH_TOPOLOGY, topology);
    gles_block_store(*tess, CSTATE_TESS_VERTEX_ORDER, layout->vertex_order == 1 ? 1 : 0);
    gles_block_store(*tess, CSTATE_TESS_POINT_MODE, layout->point_mode == 1 ? 1 : 0);
    gles_block_store(*tess, CSTATE_TESS_SPACING, spacing);
    // The output count is a 5-bit field plus one, so the divisor lies in 1 to 32. With 3 output
    // control points, 32 / 3 - 1 stores 9, meaning ten patches.
    gles_block_store(*tess, CSTATE_TESS_PATCH_NUM, (kPatchSlots / outputs - 1) & 0x1F);
}

// With null the Pso keeps its present evaluation descriptor, and the enable bit follows that one's
// TES_ON.
void cstate_pso_set_tesd(cstate_pso* pso, const cstate_tesd* tesd, uint32_t has_geometry)
{
    cstate_tesd* target = cstate_pso_part<cstate_tesd>(pso, CSTATE_PSO_TESD_BYTE);
    if (tesd != nullptr) {
        memcpy(target->bytes, tesd->bytes, sizeof(tesd->bytes));
    }
    gles_block_store(*pso, CSTATE_PSO_TES_ENABLE, gles_block_load(*target, CSTATE_TESD_TES_ON));
    if (has_geometry != 0) {
        // The geometry stage consumes the outputs instead of the rasteriser.
        gles_block_store(*target, CSTATE_TESD_OUTPUT_SIZE, 0);
        gles_block_store(*target, CSTATE_TESD_OUTPUT_CULL_DISTANCE, 0);
        // This also keeps INPUT_POINT_SIZE off in cstate_pso_build_rsd when that reads the
        // evaluation descriptor.
        gles_block_store(*target, CSTATE_TESD_OUTPUT_POINT_SIZE, 0);
    }
}

void cstate_pso_set_persp_protect_mask(cstate_pso* pso, uint32_t perspective_mask)
{
    // Mask bit n lands at bit n + 1 and bit 0 stays clear; cstate_pso_build_rsd shifts its
    // attribute masks the same way.
    gles_block_store(*pso, CSTATE_PSO_RVS_PERSP_PROTECT_MASK, perspective_mask << 1);
}

void cstate_update_slot_kinds(cstate_isd* isd)
{
    uint32_t row = kRowCentre;
    if (gles_block_load(*isd, CSTATE_ISD_MSAA_MODE) != 0) {
        row = gles_block_load(*isd, CSTATE_ISD_SAMPLE_SHADING) != 0 ? kRowSample : kRowMultisampled;
    }
    RewriteLocations(isd, row);
}

// If either vrs input is exactly 1, the Isd's own sample mode isn't consulted. The centroid row
// needs both vrs_image and per_sample at 1; otherwise the multisampled row applies.
void cstate_update_slot_kinds_vrs(cstate_isd* isd, uint32_t per_sample, uint32_t vrs_image, uint32_t vrs_value)
{
    if (vrs_image == 1 || vrs_value == 1) {
        RewriteLocations(isd, vrs_image == 1 && per_sample == 1 ? kRowCentroid : kRowMultisampled);
        return;
    }
    cstate_update_slot_kinds(isd);
}

// Derives one output size and stores it in both descriptors, cut to 7 bits. The Fsd's target mask
// must be in place before, and a later copy over either descriptor would lose the result.
void cstate_set_fs_output_size(const cstate_fs_output* in, cstate_dsd* dsd, cstate_fsd* fsd)
{
    const uint32_t p = in->output_type == 1 ? 2 : 0;
    uint32_t size;
    // Bypass writes no target: the size is 2, or 4 with output type 1, and is not halved.
    if (in->bypass != 0) {
        gles_block_store(*fsd, CSTATE_FSD_RT_MASK, 0);
        size = 2 + p;
    } else {
        const uint32_t targets = gles_block_load(*fsd, CSTATE_FSD_RT_MASK);
        if (in->job_kind != CSTATE_JOB_INTERNAL_DRAW && in->accumulated_rt_mask != nullptr) {
            *in->accumulated_rt_mask |= targets;
        }
        uint32_t sum = 0;
        for (uint32_t t = 0; t < 8; ++t) {
            if ((targets & (1u << t)) == 0) {
                continue;
            }
            sum += (in->wide_target_mask & (1u << t)) != 0 && WideClass(in->target_class[t]) ? 8 : 4;
        }
        const uint32_t o = gles_block_load(*dsd, CSTATE_DSD_O_DEPTH_ENABLE) != 0 ? 2 : 0;
        size = sum + p + o;
        // One wide and one plain target with output type 1 and depth output give 8 + 4 + 2 + 2 =
        // 16, halved to 8 when SIMD_MODE is 0.
        if (gles_block_load(*fsd, CSTATE_FSD_SIMD_MODE) == 0) {
            size = (size + 1) / 2;
        }
    }
    gles_block_store(*dsd, CSTATE_DSD_FS_OUTPUT_SIZE, size & 0x7F);
    gles_block_store(*fsd, CSTATE_FSD_OUTPUT_SIZE, size & 0x7F);
}

// Works on a local copy of the template, or on zeros without one, and writes it to the Pso in one
// go at the end. Fields not stored here keep the template's value.
void cstate_pso_build_rsd(cstate_pso* pso, const cstate_raster_inputs* in)
{
    cstate_rsd* rsd = cstate_pso_part<cstate_rsd>(pso, CSTATE_PSO_RSD_BYTE);
    cstate_rsd work{};
    if (in->raster_template != nullptr) {
        work = *in->raster_template;
    }
    bool point_size;
    // With an evaluation stage the topology is a patch list, so points are recognised by the
    // request's primitive code instead.
    if (in->through_evaluation != 0) {
        point_size = gles_block_load(*cstate_pso_part<cstate_tesd>(pso, CSTATE_PSO_TESD_BYTE),
                                     CSTATE_TESD_OUTPUT_POINT_SIZE) != 0 &&
                     in->primitive == 1;
    } else {
        point_size = gles_block_load(*cstate_pso_part<cstate_vsd>(pso, CSTATE_PSO_VSD_BYTE),
                                     CSTATE_VSD_OUTPUT_POINT_SIZE) != 0 &&
                     gles_block_load(*pso, CSTATE_PSO_TOPOLOGY) == kTopologyPoints;
    }
    gles_block_store(work, CSTATE_RSD_INPUT_POINT_SIZE, point_size ? 1 : 0);

    gles_block_store(work, CSTATE_RSD_FRONT_FACE, (in->face_flags & kFaceFront) != 0 ? 1 : 0);
    const bool front = (in->face_flags & kCullFront) != 0;
    const bool back = (in->face_flags & kCullBack) != 0;
    // Culling both faces gives 0, just as culling neither does; cstate_pso_rendering_disable
    // covers that case by turning rendering off.
    gles_block_store(work, CSTATE_RSD_CULL_MODE, front && !back ? 1 : (back && !front ? 2 : 0));

    const uint32_t msaa = MsaaModeOf(in->sample_count);
    gles_block_store(work, CSTATE_RSD_MSAA_MODE, msaa);
    const bool lines = in->primitive >= 2 && in->primitive <= 6;
    if (msaa != 0 && lines) {
        gles_block_store(work, CSTATE_RSD_BIT13, 1);
        gles_block_store(work, CSTATE_RSD_PRIMITIVE_TYPE, 1);
    } else if (lines) {
        gles_block_store(work, CSTATE_RSD_PRIMITIVE_TYPE, 1);
    } else if (in->primitive == 1) {
        gles_block_store(work, CSTATE_RSD_PRIMITIVE_TYPE, 0);
    } else if (in->primitive >= 8 && in->primitive <= 12) {
        gles_block_store(work, CSTATE_RSD_PRIMITIVE_TYPE, 2);
    }

    gles_block_store(work, CSTATE_RSD_NUM_PEB_COMP,
                     gles_block_load(*cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE), CSTATE_ISD_NUM_PEB_COMP));
    gles_block_store(work, CSTATE_RSD_RVS_FLAT_ATTR_MASK, in->flat_mask << 1);
    gles_block_store(work, CSTATE_RSD_RVS_PERSP_ATTR_MASK, in->perspective_mask << 1);
    *rsd = work;
}
