// The stage half of a draw's pipeline-state descriptor: which stages run,
// the hardware topology, the tessellator state and the stage descriptors
// copied from the program's executables, and the fragment-side fix-ups
// that tie the interpolation, raster and fragment descriptors together.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_PSO_STAGES_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_PSO_STAGES_H

#include <stdint.h>

#include "gles/cstate/draw/pso/cstate_blend_desc.h"

struct cstate_draw_state;
struct cstate_job_request;

// The binning vertex descriptor (12 bytes).
struct cstate_bvsd {
    uint8_t bytes[12];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_bvsd> = sizeof(cstate_bvsd);
inline constexpr gles_block_field<cstate_bvsd> CSTATE_BVSD_VS_ON = {0, 1};
inline constexpr gles_block_field<cstate_bvsd> CSTATE_BVSD_INPUT_IID = {2, 1};
inline constexpr gles_block_field<cstate_bvsd> CSTATE_BVSD_OUTPUT_SIZE = {9, 5};
inline constexpr gles_block_field<cstate_bvsd> CSTATE_BVSD_OUTPUT_POINT_SIZE = {14, 1};
inline constexpr gles_block_field<cstate_bvsd> CSTATE_BVSD_OUTPUT_ARRAY_INDEX = {15, 1};
inline constexpr gles_block_field<cstate_bvsd> CSTATE_BVSD_MULTI_VIEW_MASK = {21, 6};
inline constexpr gles_block_field_row<cstate_bvsd> CSTATE_BVSD_FIELDS[] = {
    {"VsOn", CSTATE_BVSD_VS_ON},
    {"InputIid", CSTATE_BVSD_INPUT_IID},
    {"OutputSize", CSTATE_BVSD_OUTPUT_SIZE},
    {"OutputPointSize", CSTATE_BVSD_OUTPUT_POINT_SIZE},
    {"OutputArrayIndex", CSTATE_BVSD_OUTPUT_ARRAY_INDEX},
    {"MultiViewMask", CSTATE_BVSD_MULTI_VIEW_MASK},
};
static_assert(gles_block_fields_valid(CSTATE_BVSD_FIELDS));

// The tessellation control descriptor (12 bytes).
struct cstate_tcsd {
    uint8_t bytes[12];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_tcsd> = sizeof(cstate_tcsd);
inline constexpr gles_block_field<cstate_tcsd> CSTATE_TCSD_TCS_ON = {0, 1};
inline constexpr gles_block_field<cstate_tcsd> CSTATE_TCSD_NUM_OCPS = {13, 5};  // output control points - 1
inline constexpr gles_block_field<cstate_tcsd> CSTATE_TCSD_NUM_ICPS = {25, 5};  // input control points - 1
inline constexpr gles_block_field_row<cstate_tcsd> CSTATE_TCSD_FIELDS[] = {
    {"TcsOn", CSTATE_TCSD_TCS_ON},
    {"NumOcps", CSTATE_TCSD_NUM_OCPS},
    {"NumIcps", CSTATE_TCSD_NUM_ICPS},
};
static_assert(gles_block_fields_valid(CSTATE_TCSD_FIELDS));

// The tessellation evaluation descriptor (12 bytes).
struct cstate_tesd {
    uint8_t bytes[12];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_tesd> = sizeof(cstate_tesd);
inline constexpr gles_block_field<cstate_tesd> CSTATE_TESD_TES_ON = {0, 1};
inline constexpr gles_block_field<cstate_tesd> CSTATE_TESD_OUTPUT_SIZE = {11, 5};
inline constexpr gles_block_field<cstate_tesd> CSTATE_TESD_OUTPUT_CULL_DISTANCE = {17, 1};
inline constexpr gles_block_field<cstate_tesd> CSTATE_TESD_OUTPUT_POINT_SIZE = {22, 1};
inline constexpr gles_block_field_row<cstate_tesd> CSTATE_TESD_FIELDS[] = {
    {"TesOn", CSTATE_TESD_TES_ON},
    {"OutputSize", CSTATE_TESD_OUTPUT_SIZE},
    {"OutputCullDistance", CSTATE_TESD_OUTPUT_CULL_DISTANCE},
    {"OutputPointSize", CSTATE_TESD_OUTPUT_POINT_SIZE},
};
static_assert(gles_block_fields_valid(CSTATE_TESD_FIELDS));

// The tessellator state (32 bits).
struct cstate_tess {
    uint8_t bytes[4];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_tess> = sizeof(cstate_tess);
inline constexpr gles_block_field<cstate_tess> CSTATE_TESS_TESS_ON = {0, 1};
inline constexpr gles_block_field<cstate_tess> CSTATE_TESS_PATCH_TOPOLOGY = {1, 2};
inline constexpr gles_block_field<cstate_tess> CSTATE_TESS_VERTEX_ORDER = {3, 1};
inline constexpr gles_block_field<cstate_tess> CSTATE_TESS_POINT_MODE = {4, 1};
inline constexpr gles_block_field<cstate_tess> CSTATE_TESS_SPACING = {5, 2};
inline constexpr gles_block_field<cstate_tess> CSTATE_TESS_PATCH_NUM = {7, 5};
inline constexpr gles_block_field_row<cstate_tess> CSTATE_TESS_FIELDS[] = {
    {"TessOn", CSTATE_TESS_TESS_ON},       {"PatchTopology", CSTATE_TESS_PATCH_TOPOLOGY},
    {"VertexOrder", CSTATE_TESS_VERTEX_ORDER}, {"PointMode", CSTATE_TESS_POINT_MODE},
    {"Spacing", CSTATE_TESS_SPACING},      {"PatchNum", CSTATE_TESS_PATCH_NUM},
};
static_assert(gles_block_fields_valid(CSTATE_TESS_FIELDS));

// The rendering vertex descriptor (8 bytes).
struct cstate_vsd {
    uint8_t bytes[8];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_vsd> = sizeof(cstate_vsd);
inline constexpr gles_block_field<cstate_vsd> CSTATE_VSD_VS_ON = {0, 1};
inline constexpr gles_block_field<cstate_vsd> CSTATE_VSD_OUTPUT_SIZE = {9, 5};
inline constexpr gles_block_field<cstate_vsd> CSTATE_VSD_OUTPUT_POINT_SIZE = {14, 1};
inline constexpr gles_block_field<cstate_vsd> CSTATE_VSD_IB_COUNT = {20, 8};
inline constexpr gles_block_field_row<cstate_vsd> CSTATE_VSD_FIELDS[] = {
    {"VsOn", CSTATE_VSD_VS_ON},
    {"OutputSize", CSTATE_VSD_OUTPUT_SIZE},
    {"OutputPointSize", CSTATE_VSD_OUTPUT_POINT_SIZE},
    {"IbCount", CSTATE_VSD_IB_COUNT},
};
static_assert(gles_block_fields_valid(CSTATE_VSD_FIELDS));

// The raster state descriptor (16 bytes).
struct cstate_rsd {
    uint8_t bytes[16];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_rsd> = sizeof(cstate_rsd);
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_POLYGON_MODE = {0, 2};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_CULL_MODE = {2, 2};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_FRONT_FACE = {4, 1};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_DEPTH_BIAS_ENABLE = {6, 1};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_MSAA_MODE = {7, 3};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_PRIMITIVE_TYPE = {10, 2};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_INPUT_POINT_SIZE = {12, 1};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_BIT13 = {13, 1};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_READ_BACK_DRAW = {14, 1};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_PROVOKING_VERTEX = {15, 1};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_SAMPLE_MASK = {16, 16};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_NUM_PEB_COMP = {48, 8};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_RVS_FLAT_ATTR_MASK = {64, 32};
inline constexpr gles_block_field<cstate_rsd> CSTATE_RSD_RVS_PERSP_ATTR_MASK = {96, 32};
inline constexpr gles_block_field_row<cstate_rsd> CSTATE_RSD_FIELDS[] = {
    {"PolygonMode", CSTATE_RSD_POLYGON_MODE},
    {"CullMode", CSTATE_RSD_CULL_MODE},
    {"FrontFace", CSTATE_RSD_FRONT_FACE},
    {"DepthBiasEnable", CSTATE_RSD_DEPTH_BIAS_ENABLE},
    {"MsaaMode", CSTATE_RSD_MSAA_MODE},
    {"PrimitiveType", CSTATE_RSD_PRIMITIVE_TYPE},
    {"InputPointSize", CSTATE_RSD_INPUT_POINT_SIZE},
    {"bit 13", CSTATE_RSD_BIT13},
    {"ReadBackDraw", CSTATE_RSD_READ_BACK_DRAW},
    {"ProvokingVertex", CSTATE_RSD_PROVOKING_VERTEX},
    {"SampleMask", CSTATE_RSD_SAMPLE_MASK},
    {"NumPebComp", CSTATE_RSD_NUM_PEB_COMP},
    {"RvsFlatAttrMask", CSTATE_RSD_RVS_FLAT_ATTR_MASK},
    {"RvsPerspAttrMask", CSTATE_RSD_RVS_PERSP_ATTR_MASK},
};
static_assert(gles_block_fields_valid(CSTATE_RSD_FIELDS));

// The embedded descriptors of a Pso.
template <typename B>
inline B* cstate_pso_part(cstate_pso* pso, uint32_t byte)
{
    return reinterpret_cast<B*>(pso->bytes + byte);
}

// Stage bits of the draw state's stage mask.
enum : uint32_t {
    CSTATE_STAGE_BIT_VERTEX = 0x2,
    CSTATE_STAGE_BIT_TESS_CONTROL = 0x4,
    CSTATE_STAGE_BIT_TESS_EVALUATION = 0x8,
    CSTATE_STAGE_BIT_GEOMETRY = 0x10,
    CSTATE_STAGE_BIT_FRAGMENT = 0x20,
};
// The stage slots of the stage binding builders and their program
// callback: the six program stages in cpom_stage order, then the binning
// and rendering vertex variants, the geometry emulation's auxiliary pass
// and its rounds pass.
enum : uint32_t {
    CSTATE_STAGE_SLOT_COMPUTE = 0,
    CSTATE_STAGE_SLOT_VERTEX = 1,
    CSTATE_STAGE_SLOT_TESS_CONTROL = 2,
    CSTATE_STAGE_SLOT_TESS_EVALUATION = 3,
    CSTATE_STAGE_SLOT_GEOMETRY = 4,
    CSTATE_STAGE_SLOT_FRAGMENT = 5,
    CSTATE_STAGE_SLOT_BINNING_VERTEX = 6,
    CSTATE_STAGE_SLOT_RENDERING_VERTEX = 7,
    CSTATE_STAGE_SLOT_AUXILIARY = 8,
    CSTATE_STAGE_SLOT_ROUNDS = 9,
};
// The draw-state mode of the rendering draw of a geometry pass.
inline constexpr uint32_t CSTATE_MODE_GEOMETRY_RENDERING = 6;
inline constexpr uint32_t CSTATE_TOPOLOGY_PATCH_LIST = 10;

// The evaluation stage's tessellation layout as the program records it:
// primitive mode (1 isolines, 2 triangles, 3 quads), vertex order, point
// mode and spacing (1 equal, 2 fractional even, 3 fractional odd).
struct cstate_tess_layout {
    uint32_t primitive_mode;
    uint32_t vertex_order;
    uint32_t point_mode;
    uint32_t spacing;
};

// What the rendering rule reads of the draw.
struct cstate_render_rule {
    uint8_t has_geometry;
    uint8_t geometry_rendering;  // draw-state mode 6
    uint8_t discard;             // the request discards rasterisation
    uint8_t has_fragment;
    uint8_t cull_front;
    uint8_t cull_back;
    uint8_t viewport_and_scissor_nonempty;
    uint8_t capture_or_query_active;
    uint8_t without_context_or_es1;
    uint8_t last_stage_writes_position;
};

// Hardware topology of the request's primitive code, patches for a program
// with a tessellation evaluation stage outside the geometry pass.
uint32_t cstate_topology_for_draw(const cstate_draw_state* state, const cstate_job_request* request);
uint32_t cstate_pso_rendering_disable(const cstate_render_rule* rule);
void cstate_pso_set_rendering_disable(cstate_pso* pso, const cstate_render_rule* rule);
// Copies the executable's descriptor (null: none, nothing written).
void cstate_pso_set_vsd(cstate_pso* pso, const cstate_vsd* vsd);
void cstate_pso_set_fsd(cstate_pso* pso, const cstate_fsd* fsd);
// Copies the binning descriptor and applies the view count and the
// point-size rule of the Pso's topology (written before).
void cstate_pso_set_bvsd(cstate_pso* pso, const cstate_bvsd* bvsd, uint32_t view_count);
// Null control descriptor: the stage is off.
void cstate_pso_set_tcsd(cstate_pso* pso, const cstate_tcsd* tcsd, uint32_t patch_vertices);
// Null layout: the tessellator is off.  Reads the Pso's control descriptor.
void cstate_pso_set_tess(cstate_pso* pso, const cstate_tess_layout* layout);
void cstate_pso_set_tesd(cstate_pso* pso, const cstate_tesd* tesd, uint32_t has_geometry);
void cstate_pso_set_persp_protect_mask(cstate_pso* pso, uint32_t perspective_mask);

// Rewrites the interpolation locations for the Isd's sample mode.
void cstate_update_slot_kinds(cstate_isd* isd);
void cstate_update_slot_kinds_vrs(cstate_isd* isd, uint32_t per_sample, uint32_t vrs_image, uint32_t vrs_value);

// What the fragment output size reads besides the descriptors.
struct cstate_fs_output {
    uint32_t job_kind;
    uint8_t bypass;
    uint32_t output_type;         // the fragment program's output-type property
    uint32_t wide_target_mask;    // targets that may take 8 bytes a sample
    uint32_t target_class[8];     // each target's surface format class
    uint32_t* accumulated_rt_mask;  // the draw state's, or null
};
void cstate_set_fs_output_size(const cstate_fs_output* in, cstate_dsd* dsd, cstate_fsd* fsd);

// What the raster step reads of the draw.
struct cstate_raster_inputs {
    const cstate_rsd* raster_template;
    uint8_t face_flags;  // bit 5 front face, 6 cull front, 7 cull back
    uint32_t sample_count;
    uint32_t primitive;          // the request's primitive code
    uint8_t through_evaluation;  // the last vertex stage is tessellation evaluation (outside mode 6)
    uint32_t flat_mask;
    uint32_t perspective_mask;
};
// Reads the Pso's vertex stage descriptors, topology and Isd, written
// before.
void cstate_pso_build_rsd(cstate_pso* pso, const cstate_raster_inputs* in);

#endif
