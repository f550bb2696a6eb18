// The blend descriptors of a draw: the eight per-target blend entries of
// the pipeline-state descriptor filled from the context's blend states,
// and the choice of the targets that blend in a blend shader instead of
// the fixed blend unit.  The draw block that owns these descriptors reads
// them through the field tables below.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_BLEND_DESC_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_BLEND_DESC_H

#include <stdint.h>

#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/state/gles_state.h"

struct cblend_shader;
struct cpom_variant_entry;
struct gles_context;

#define CSTATE_BLEND_TARGETS 8u
// Bit of the first blend entry in the pipeline-state descriptor, and the
// distance between entries.
#define CSTATE_PSO_BSD_FIRST_BIT 3616u
#define CSTATE_PSO_BSD_BITS 64u

// The pipeline-state descriptor, whole.
#define CSTATE_PSO_BYTES 704u
struct cstate_pso {
    uint8_t bytes[CSTATE_PSO_BYTES];
};
static_assert(sizeof(cstate_pso) * 8 >= CSTATE_PSO_BSD_FIRST_BIT + CSTATE_BLEND_TARGETS * CSTATE_PSO_BSD_BITS);
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_pso> = sizeof(cstate_pso);
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_RENDERING_DISABLE = {1505, 1};
// The stage, topology and vertex-input fields of the draw builders.
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_NUM_BINNING_VIB = {0, 5};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_BINNING_VB_MAPPING_LOW = {32, 32};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_BINNING_VB_MAPPING_HIGH = {64, 32};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_BINNING_VIB_TARGET_SIZE = {96, 32};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_BINNING_DISABLE = {1504, 1};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_PRIM_RESTART_ENABLE = {1506, 1};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_TOPOLOGY = {1507, 4};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_TCS_ENABLE = {1511, 1};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_TES_ENABLE = {1512, 1};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_NUM_VP = {1513, 5};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_VS_ENABLE = {1760, 1};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_FS_ENABLE = {1761, 1};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_NUM_RENDERING_VIB = {1768, 5};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_RENDERING_VB_MAPPING_LOW = {4128, 32};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_RENDERING_VB_MAPPING_HIGH = {4160, 32};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_RENDERING_VIB_TARGET_SIZE = {4192, 32};
inline constexpr gles_block_field<cstate_pso> CSTATE_PSO_RVS_PERSP_PROTECT_MASK = {5248, 32};
// Where the embedded descriptors and vertex-input arrays begin, in bytes.
inline constexpr uint32_t CSTATE_PSO_BINNING_VIBS_BYTE = 16;
inline constexpr uint32_t CSTATE_PSO_BVSD_BYTE = 144;
inline constexpr uint32_t CSTATE_PSO_TCSD_BYTE = 156;
inline constexpr uint32_t CSTATE_PSO_TESD_BYTE = 168;
inline constexpr uint32_t CSTATE_PSO_TESS_BYTE = 192;
inline constexpr uint32_t CSTATE_PSO_RSD_BYTE = 196;
inline constexpr uint32_t CSTATE_PSO_DSD_BYTE = 212;
inline constexpr uint32_t CSTATE_PSO_FSD_BYTE = 224;
inline constexpr uint32_t CSTATE_PSO_ISD_BYTE = 236;
inline constexpr uint32_t CSTATE_PSO_VSD_BYTE = 436;
inline constexpr uint32_t CSTATE_PSO_RENDERING_VIBS_BYTE = 528;

// Fields of blend entry `target` (the entry's layout is the per-target
// blend word of cblend_state_encode).
struct cstate_bsd_fields {
    gles_block_field<cstate_pso> blend_mode;
    gles_block_field<cstate_pso> color_write_mask;
    gles_block_field<cstate_pso> use_dest;
    gles_block_field<cstate_pso> alpha_to_one;
    gles_block_field<cstate_pso> fp16_suppress;
};
constexpr cstate_bsd_fields cstate_pso_bsd(uint32_t target)
{
    const auto at = [target](gles_block_field<cblend_target_word> f) {
        return gles_block_field<cstate_pso>{
            static_cast<uint16_t>(CSTATE_PSO_BSD_FIRST_BIT + CSTATE_PSO_BSD_BITS * target + f.first), f.width};
    };
    return cstate_bsd_fields{at(CBLEND_WORD_MODE), at(CBLEND_WORD_WRITE_MASK), at(CBLEND_WORD_READS_TARGET),
                             at(CBLEND_WORD_ALPHA_TO_ONE), at(CBLEND_WORD_FP16_SUPPRESS)};
}
inline constexpr gles_block_field_row<cstate_pso> CSTATE_PSO_BLEND_FIELDS[] = {
    {"RenderingDisable", CSTATE_PSO_RENDERING_DISABLE},
    {"Bsd0 BlendMode", cstate_pso_bsd(0).blend_mode},
    {"Bsd0 ColorWriteMask", cstate_pso_bsd(0).color_write_mask},
    {"Bsd0 UseDest", cstate_pso_bsd(0).use_dest},
    {"Bsd0 AlphaToOneEnable", cstate_pso_bsd(0).alpha_to_one},
    {"Bsd0 Fp16SuppressEnable", cstate_pso_bsd(0).fp16_suppress},
    {"Bsd7 BlendMode", cstate_pso_bsd(7).blend_mode},
    {"Bsd7 Fp16SuppressEnable", cstate_pso_bsd(7).fp16_suppress},
    {"NumBinningVib", CSTATE_PSO_NUM_BINNING_VIB},
    {"BinningVbMapping low", CSTATE_PSO_BINNING_VB_MAPPING_LOW},
    {"BinningVbMapping high", CSTATE_PSO_BINNING_VB_MAPPING_HIGH},
    {"BinningVibTargetSize", CSTATE_PSO_BINNING_VIB_TARGET_SIZE},
    {"BinningDisable", CSTATE_PSO_BINNING_DISABLE},
    {"PrimRestartEnable", CSTATE_PSO_PRIM_RESTART_ENABLE},
    {"Topology", CSTATE_PSO_TOPOLOGY},
    {"TcsEnable", CSTATE_PSO_TCS_ENABLE},
    {"TesEnable", CSTATE_PSO_TES_ENABLE},
    {"NumVp", CSTATE_PSO_NUM_VP},
    {"VsEnable", CSTATE_PSO_VS_ENABLE},
    {"FsEnable", CSTATE_PSO_FS_ENABLE},
    {"NumRenderingVib", CSTATE_PSO_NUM_RENDERING_VIB},
    {"RenderingVbMapping low", CSTATE_PSO_RENDERING_VB_MAPPING_LOW},
    {"RenderingVbMapping high", CSTATE_PSO_RENDERING_VB_MAPPING_HIGH},
    {"RenderingVibTargetSize", CSTATE_PSO_RENDERING_VIB_TARGET_SIZE},
    {"RvsPerspProtectMask", CSTATE_PSO_RVS_PERSP_PROTECT_MASK},
};
static_assert(gles_block_fields_valid(CSTATE_PSO_BLEND_FIELDS));

// The fragment, depth-stencil and interpolation descriptors' fields the
// blend step touches.
struct cstate_fsd {
    uint8_t bytes[12];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_fsd> = sizeof(cstate_fsd);
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_FS_ON = {0, 1};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_FRAME_SHADER = {1, 1};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_RT_MASK = {20, 8};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_SAMPLE_SHADING = {2, 1};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_TOTAL_SIZE = {4, 6};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_OUTPUT_SIZE = {10, 7};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE = {19, 1};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_SIMD_MODE = {28, 1};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_IB_COUNT = {52, 8};
inline constexpr gles_block_field<cstate_fsd> CSTATE_FSD_PC = {64, 32};
inline constexpr gles_block_field_row<cstate_fsd> CSTATE_FSD_FIELDS[] = {
    {"FsOn", CSTATE_FSD_FS_ON},
    {"FrameShader", CSTATE_FSD_FRAME_SHADER},
    {"RtMask", CSTATE_FSD_RT_MASK},
    {"SampleShading", CSTATE_FSD_SAMPLE_SHADING},
    {"TotalSize", CSTATE_FSD_TOTAL_SIZE},
    {"OutputSize", CSTATE_FSD_OUTPUT_SIZE},
    {"AllowPfOnlyVirtualRelease", CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE},
    {"SimdMode", CSTATE_FSD_SIMD_MODE},
    {"IbCount", CSTATE_FSD_IB_COUNT},
    {"Pc", CSTATE_FSD_PC},
};
static_assert(gles_block_fields_valid(CSTATE_FSD_FIELDS));

struct cstate_dsd {
    uint8_t bytes[12];
};
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_dsd> = sizeof(cstate_dsd);
// The GL context's depth-stencil block is the first eight bytes of this
// descriptor: the fields both name come from its table.
constexpr gles_block_field<cstate_dsd> cstate_dsd_field(gles_block_field<gles_depth_stencil_block> field)
{
    return gles_block_field<cstate_dsd>{field.first, field.width};
}
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_DEPTH_DATA_SOURCE = cstate_dsd_field(GLES_DS_FIXED_TWO);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_EZ_END_PIPE = {45, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_LOAD_CMD_ENABLE = {49, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_LOAD_DEPTH_ENABLE = {50, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_SAMPLE_SHADING = cstate_dsd_field(GLES_DS_PER_SAMPLE);
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_BIT65 = {65, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_O_DEPTH_ENABLE = {40, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_FRAME_SHADER_ENABLE = {52, 1};
inline constexpr gles_block_field<cstate_dsd> CSTATE_DSD_FS_OUTPUT_SIZE = {53, 7};
inline constexpr gles_block_field_row<cstate_dsd> CSTATE_DSD_FIELDS[] = {
    {"DepthDataSource", CSTATE_DSD_DEPTH_DATA_SOURCE}, {"EzEndPipe", CSTATE_DSD_EZ_END_PIPE},
    {"LoadCmdEnable", CSTATE_DSD_LOAD_CMD_ENABLE},     {"LoadDepthEnable", CSTATE_DSD_LOAD_DEPTH_ENABLE},
    {"SampleShading", CSTATE_DSD_SAMPLE_SHADING},      {"bit 65", CSTATE_DSD_BIT65},
    {"ODepthEnable", CSTATE_DSD_O_DEPTH_ENABLE},       {"FrameShaderEnable", CSTATE_DSD_FRAME_SHADER_ENABLE},
    {"FsOutputSize", CSTATE_DSD_FS_OUTPUT_SIZE},
};
static_assert(gles_block_fields_valid(CSTATE_DSD_FIELDS));

// The interpolation setup descriptor with its eight prefetch entries
// (64 bits each from bit 64) and its normal-attribute entries (32 bits each
// from bit 576), up to the vertex descriptor that follows it in the Pso.
#define CSTATE_ISD_PFD_FIRST_BIT 64u
#define CSTATE_ISD_PFD_BITS 64u
#define CSTATE_ISD_PFD_COUNT 8u
#define CSTATE_ISD_NAD_FIRST_BIT 576u
#define CSTATE_ISD_NAD_BITS 32u
struct cstate_isd {
    uint8_t bytes[200];
};
#define CSTATE_ISD_NAD_COUNT ((sizeof(cstate_isd) * 8 - CSTATE_ISD_NAD_FIRST_BIT) / CSTATE_ISD_NAD_BITS)
template <>
inline constexpr uint32_t GLES_BLOCK_BYTES<cstate_isd> = sizeof(cstate_isd);
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_NUM_PREFETCH_ATTR = {0, 4};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_NUM_NORMAL_ATTR = {4, 6};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_NUM_PEB_COMP = {10, 8};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_W_IN_PEB = {37, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_Z_IN_PEB = {38, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_PID_IN_PEB = {39, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_POINT_COORD_IN_PEB = {40, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_MSAA_MODE = {45, 3};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_SAMPLE_MASK = {48, 16};
// Entry i's attribute index and interpolation location.
constexpr gles_block_field<cstate_isd> cstate_isd_pfd_attr(uint32_t i)
{
    return {static_cast<uint16_t>(CSTATE_ISD_PFD_FIRST_BIT + CSTATE_ISD_PFD_BITS * i), 8};
}
constexpr gles_block_field<cstate_isd> cstate_isd_pfd_location(uint32_t i)
{
    return {static_cast<uint16_t>(CSTATE_ISD_PFD_FIRST_BIT + CSTATE_ISD_PFD_BITS * i + 14), 2};
}
constexpr gles_block_field<cstate_isd> cstate_isd_nad_attr(uint32_t i)
{
    return {static_cast<uint16_t>(CSTATE_ISD_NAD_FIRST_BIT + CSTATE_ISD_NAD_BITS * i), 8};
}
constexpr gles_block_field<cstate_isd> cstate_isd_nad_location(uint32_t i)
{
    return {static_cast<uint16_t>(CSTATE_ISD_NAD_FIRST_BIT + CSTATE_ISD_NAD_BITS * i + 14), 2};
}
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_LOAD_TILE_ENABLE = {35, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_SAMPLE_SHADING = {44, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_RESOLVE_ENABLE = {34, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_LOAD_ATTACHMENT_ENABLE = {36, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_SINGLE_INST_WARP_ENABLE = {41, 1};
inline constexpr gles_block_field<cstate_isd> CSTATE_ISD_BYPASS_ENABLE = {43, 1};
inline constexpr gles_block_field_row<cstate_isd> CSTATE_ISD_FIELDS[] = {
    {"NumPrefetchAttr", CSTATE_ISD_NUM_PREFETCH_ATTR},
    {"NumNormalAttr", CSTATE_ISD_NUM_NORMAL_ATTR},
    {"NumPebComp", CSTATE_ISD_NUM_PEB_COMP},
    {"WInPeb", CSTATE_ISD_W_IN_PEB},
    {"ZInPeb", CSTATE_ISD_Z_IN_PEB},
    {"PidInPeb", CSTATE_ISD_PID_IN_PEB},
    {"PointCoordInPeb", CSTATE_ISD_POINT_COORD_IN_PEB},
    {"MsaaMode", CSTATE_ISD_MSAA_MODE},
    {"SampleMask", CSTATE_ISD_SAMPLE_MASK},
    {"Pfd0 AttrIndex", cstate_isd_pfd_attr(0)},
    {"Pfd0 InterpolationLocation", cstate_isd_pfd_location(0)},
    {"Nad0 AttrIndex", cstate_isd_nad_attr(0)},
    {"Nad0 InterpolationLocation", cstate_isd_nad_location(0)},
    {"LoadTileEnable", CSTATE_ISD_LOAD_TILE_ENABLE},
    {"SampleShading", CSTATE_ISD_SAMPLE_SHADING},
    {"ResolveEnable", CSTATE_ISD_RESOLVE_ENABLE},
    {"LoadAttachmentEnable", CSTATE_ISD_LOAD_ATTACHMENT_ENABLE},
    {"SingleInstWarpEnable", CSTATE_ISD_SINGLE_INST_WARP_ENABLE},
    {"BypassEnable", CSTATE_ISD_BYPASS_ENABLE},
};
static_assert(gles_block_fields_valid(CSTATE_ISD_FIELDS));

struct cstate_blend_descriptors {
    cstate_pso* pso;
    cstate_fsd* fsd;
    cstate_dsd* dsd;
    cstate_isd* isd;
};

// What the blend step reads of the draw state, the request and the
// fragment program, and what it hands back.
struct cstate_blend_draw {
    uint32_t target_count;
    uint32_t target_mask;  // bit j: target j is attached
    cblend_state* blend_targets[CSTATE_BLEND_TARGETS];
    uint32_t api;                 // the draw state's API: 0 for OpenGL ES 1.1
    const gles_context* context;  // the request's GL context, or none
    // The fragment executable: the channels it writes per target and,
    // with program information, its per-target output types and values.
    uint32_t written_masks[CSTATE_BLEND_TARGETS];
    uint8_t has_program_info;
    uint32_t output_types[CSTATE_BLEND_TARGETS];
    uint32_t output_values[CSTATE_BLEND_TARGETS];
    // The linked fragment program's output word (4 bits per output).
    uint8_t has_linked_program;
    uint64_t linked_outputs;
    // The frame-buffer read mask of the fragment variant the draw state's
    // key selects, when there is one: nonzero when its code reads the
    // colour the targets hold.
    uint8_t has_read_mask;
    uint32_t framebuffer_read_mask;
    // Out: the blend shader each target uses (none for fixed function),
    // and whether the draw writes no colour at all.
    cblend_shader* target_words[CSTATE_BLEND_TARGETS];
    uint8_t no_color_output;
};

// A fragment executable variant as the blend linkage reads it: its code
// information (distance between jump slots and the first slot's offset),
// the targets it has jump slots for, its late-fragment flag, its second
// property block (the fragment descriptor's 12 bytes) and the installed
// variant it describes, which the draw binds in place of the current one.
struct cstate_fragment_variant {
    uint32_t slot_distance;
    uint32_t slot_base;
    uint32_t target_mask;
    uint8_t late_fragment;
    uint8_t properties[sizeof(cstate_fsd)];
    const cpom_variant_entry* entry;
};

// What the blend linkage reads besides the blend states: the current
// fragment variant and its key, the lookup of another variant by key, the
// request's frame-manager word, and where the eight start values go.  The
// program layer hands it over with the draw's program record for a
// fragment stage that has variants with jump slots.
struct cstate_blend_link {
    const cstate_fragment_variant* current;
    uint32_t key;
    const cstate_fragment_variant* (*find_variant)(void* user, uint32_t key);
    void* user;
    uint32_t frame_manager_word;
    // Out: the eight values of the builtin "gl_orvanta_bs_start_rt_0"
    // (2 for a target without a jump).
    uint32_t start_values[CSTATE_BLEND_TARGETS];
    // Stores the start values into the uniform storage of the program that
    // serves the fragment stage, once the linkage named a variant; the
    // draw's fragment bindings are built after it, so the draw reads them.
    void (*store_start_values)(void* user, const uint32_t* values, uint32_t length);
};
#define CSTATE_BLEND_START_UNUSED 2u
#define CSTATE_BLEND_START_UNIFORM "gl_orvanta_bs_start_rt_0"

// The targets of the draw that blend in a blend shader the fragment code
// must jump to: bit t when target t's blend state has a blend shader and
// its blend descriptor in the Pso writes some channel.
uint32_t cstate_blend_shader_targets(const cstate_blend_draw* draw, const cstate_pso* pso);

// Links the targets' blend shaders to the fragment stage: jump distances,
// the variant with the jump slots, the register budget and the tile read.
// The variant to bind instead of the current one, or none to keep it.
const cstate_fragment_variant* cstate_link_blend_shaders(cstate_blend_draw* draw, cstate_blend_link* link,
                                                         const cstate_blend_descriptors* blocks);

// The OpenGL ES 1.1 fixed-function fragment stage as its blend set-up
// reads it: its register need, the offset of its jump slot, the word its
// program reads the blend start from, the stage's resource step, and the
// sample counts of target 0's blend state and of the draw's first target.
struct cstate_fixed_blend {
    uint32_t fragment_components;
    uint32_t slot_base;
    uint32_t* blend_start;  // none when the program has no such word
    // The fragment stage's bindings into the draw's binding table; it also
    // marks the draw state's four binding-group dirty masks (1023).  The
    // draw supplies it; without one the set-up fails (3).
    int (*build_resources)(void* user);
    void* user;
    uint32_t blend_samples;
    uint32_t target_samples;
    // The interpolation entries of the fragment inputs (NumNormalAttr of
    // them) and how many the array holds: a count field naming more is
    // cut to the array.
    uint32_t* normal_attributes;
    uint32_t normal_attribute_count;
};
// Interpolation location of an interpolation entry.
inline constexpr gles_block_field<cblend_word> CSTATE_NAD_INTERPOLATION_LOCATION = {14, 2};

// The OpenGL ES 1.1 form for target 0: the result of the resource step.
int cstate_setup_fixed_function_blend(cstate_blend_draw* draw, cstate_fixed_blend* fixed,
                                      const cstate_blend_descriptors* blocks);

// Fills the blend entries: 0, or the failure of a blend state's build or
// of a blend-shader lookup, returned at once.
int cstate_pso_build_blend(cstate_blend_draw* draw, const cstate_blend_descriptors* blocks);

#endif
