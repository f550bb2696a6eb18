/*
 * Fills the pipeline-state descriptor that a draw's Dcd points at, working in place inside that
 * block. cstate_build_pso first settles whether the draw rasterises, then fills the vertex-side
 * stages, then the fragment side. Later steps read bits back from parts that earlier steps stored,
 * so the order matters: interpolation setup comes before depth-stencil, and both come before
 * raster, blend and the closing fragment fix-ups. The draw state is an output too: it receives the
 * instance input and the blend step's target words.
 */
#include "gles/cstate/draw/pso/cstate_pso_build.h"

#include <atomic>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/jobs/cstate_internal_draw.h"
#include "gles/cstate/state/gles_context.h"

namespace {

constexpr uint32_t kApiEs1 = 0;
constexpr uint32_t kDepthAlways = 7;
constexpr uint32_t kDepthEqual = 2;
constexpr uint32_t kDepthNotEqual = 5;
// Both cull bits are tested in the byte FaceFlags returns, whichever of its two sources that came
// from.
constexpr uint8_t kFaceCullFront = 1u << 6;
constexpr uint8_t kFaceCullBack = 1u << 7;
constexpr uint32_t kDsdTemplateBytes = 8;
constexpr uint32_t kRsdTemplateBytes = 16;
// query_bytes entries.
constexpr uint32_t kQueryBytes = 3;

// The values go into the descriptor's mode field as they are. ZsMode also computes kZsLate as
// kZsCulling + 1, so these two must stay adjacent.
enum : uint32_t {
    kZsOff = 0,
    kZsEarly = 1,
    kZsCulling = 2,
    kZsLate = 3,
};

const cpom_variant_entry* Variant(const void* slot)
{
    return static_cast<const cpom_variant_entry*>(slot);
}

bool Has(const cstate_draw_state* state, uint32_t bit)
{
    return (state->stage_mask & bit) != 0;
}

bool GeometryRendering(const cstate_draw_state* state)
{
    return state->mode == CSTATE_MODE_GEOMETRY_RENDERING;
}

// A missing entry or variant reads as no flags, so callers need no null check of their own.
uint32_t ExecutableFlags(const cpom_variant_entry* entry)
{
    return entry != nullptr && entry->variant != nullptr ? entry->variant->flags : 0;
}

// The missing program record is a hole of the program layer, not of the
// application: logged once.
int NoProgramRecord()
{
    // The atomic exchange lets exactly one caller see false, so concurrent draws still log a
    // single line. The failure status is returned on each call, logged or not.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "application draw without a program record");
    }
    return GLES_STATUS_FAILED;
}

int NoControlCode()
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "tessellated draw without control-stage code");
    }
    return GLES_STATUS_FAILED;
}

// Null means there is no context to read, and callers then fall back to the draw state or to
// zeroes.
const gles_state* ContextState(const cstate_job_request* request)
{
    return request != nullptr && request->context != nullptr ? &request->context->state : nullptr;
}

// Front face and culling: the request's context keeps them in its raster
// byte, a draw without context in the draw state's.
uint8_t FaceFlags(const cstate_draw_state* state, const cstate_job_request* request)
{
    const gles_state* gl = ContextState(request);
    return gl != nullptr ? gl->raster_byte : state->front_face_byte;
}

bool CaptureOrQueryActive(const cstate_draw_state* state)
{
    if (state->xfb_was_active != 0) {
        return true;
    }
    for (uint32_t i = 0; i < kQueryBytes; ++i) {
        if (state->query_bytes[i] != 0) {
            return true;
        }
    }
    return false;
}

// Collects the facts that decide whether the draw rasterises and lets
// cstate_pso_set_rendering_disable judge them. The request is dereferenced here, so it must not be
// null, although ContextState would accept that.
void RenderingRule(cstate_pso* pso, const cstate_draw_state* state, const cstate_job_request* request,
                   const cstate_draw_program* program)
{
    cstate_render_rule rule{};
    rule.has_geometry = Has(state, CSTATE_STAGE_BIT_GEOMETRY) ? 1 : 0;
    rule.geometry_rendering = GeometryRendering(state) ? 1 : 0;
    rule.discard = request->discard_only;
    rule.has_fragment = Has(state, CSTATE_STAGE_BIT_FRAGMENT) ? 1 : 0;
    const uint8_t face = FaceFlags(state, request);
    rule.cull_front = (face & kFaceCullFront) != 0 ? 1 : 0;
    rule.cull_back = (face & kFaceCullBack) != 0 ? 1 : 0;
    // The helper answers "is empty" while the rule wants "is not empty", hence the inversion.
    rule.viewport_and_scissor_nonempty = cstate_viewport_is_empty(state) == 0 ? 1 : 0;
    rule.capture_or_query_active = CaptureOrQueryActive(state) ? 1 : 0;
    rule.without_context_or_es1 = request->context == nullptr || state->api == kApiEs1 ? 1 : 0;
    rule.last_stage_writes_position = program->last_stage_writes_position;
    cstate_pso_set_rendering_disable(pso, &rule);
}

// Clears the whole output before filling it, so a caller must set further fields, such as the
// accumulated mask pointer, after this call and not before.
void FragmentOutputInputs(const cstate_draw_state* state, const cstate_draw_program* program, uint32_t job_kind,
                          cstate_fs_output* out)
{
    *out = {};
    out->job_kind = job_kind;
    out->output_type = program->output_type;
    out->wide_target_mask = state->wide_target_mask;
    memcpy(out->target_class, state->target_class, sizeof(out->target_class));
}

// The largest sample count of the draw's targets, depth buffer and sample
// setting.
uint32_t MaxSamples(const cstate_draw_state* state)
{
    // With a sample setting of 1, an enabled 2-sample target and a 4-sample depth buffer, the
    // first step gives 2 and the result is 4.
    uint32_t samples = cstate_draw_sample_count(state, state->sample_count);
    return samples > state->depth_samples ? samples : state->depth_samples;
}

// True when the fail, pass and depth-fail operations of the chosen face all hold code 0.
bool StencilOpsClear(const cstate_dsd& dsd, bool front)
{
    if (front) {
        return gles_block_load(dsd, CSTATE_DSD_FRONT_FAIL_OP) == 0 &&
               gles_block_load(dsd, CSTATE_DSD_FRONT_PASS_OP) == 0 &&
               gles_block_load(dsd, CSTATE_DSD_FRONT_DEPTH_FAIL_OP) == 0;
    }
    return gles_block_load(dsd, CSTATE_DSD_BACK_FAIL_OP) == 0 && gles_block_load(dsd, CSTATE_DSD_BACK_PASS_OP) == 0 &&
           gles_block_load(dsd, CSTATE_DSD_BACK_DEPTH_FAIL_OP) == 0;
}

// Gives 1 for front only and 2 for back only. Both bits together give 0, the same as neither: 0x40
// gives 1, 0x80 gives 2, 0xC0 gives 0.
uint32_t CullModeOf(uint8_t face)
{
    const bool front = (face & kFaceCullFront) != 0;
    const bool back = (face & kFaceCullBack) != 0;
    return front && !back ? 1 : (back && !front ? 2 : 0);
}

// The depth-stencil mode of a draw that tests depth or stencil through a
// fragment stage the tests could be moved around.
uint32_t ZsMode(cstate_dsd* dsd, const cstate_draw_state* state, const cstate_job_request* request,
                const cstate_draw_program* program)
{
    // These two cases win over the rest, even when neither test is enabled, because they return
    // before the enables are looked at.
    if (program->depth_source == 3 || state->depth_timing == CSTATE_DEPTH_TIMING_EARLY_ONLY) {
        return kZsCulling;
    }
    if (state->depth_timing == CSTATE_DEPTH_TIMING_LATE_ONLY) {
        return state->force_early_depth != 0 ? kZsCulling : kZsLate;
    }
    // The enables come from the descriptor and not from the draw state, so the template and the
    // executable's flags must already be applied to it.
    const bool depth = gles_block_load(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE) != 0;
    const bool stencil = gles_block_load(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE) != 0;
    if (!depth && !stencil) {
        return kZsOff;
    }
    const uint8_t flags = state->dsd_flags;
    // A pixel-kill draw settles on early tests here. Bit 61 is a side effect of choosing the mode,
    // which is why the descriptor is passed as writable.
    if (gles_block_load(*dsd, CSTATE_DSD_PIXEL_KILL_ENABLE) != 0) {
        if ((flags & CSTATE_DSD_FLAG_3) != 0) {
            gles_block_store(*dsd, CSTATE_DSD_BIT61, 1);
        }
        return kZsEarly;
    }
    if (gles_block_load(*dsd, CSTATE_DSD_O_DEPTH_ENABLE) != 0) {
        return kZsCulling;
    }
    const bool heavy_stage = Has(state, CSTATE_STAGE_BIT_TESS_CONTROL) || Has(state, CSTATE_STAGE_BIT_GEOMETRY);
    // Without tessellation control or geometry, and with neither alpha to coverage nor a mask
    // output, the tests can run early. The coverage bit must therefore be final before this
    // function runs.
    if (!heavy_stage && gles_block_load(*dsd, CSTATE_DSD_ALPHA_TO_COVERAGE_ENABLE) == 0 &&
        gles_block_load(*dsd, CSTATE_DSD_O_MASK_ENABLE) == 0) {
        return kZsEarly;
    }
    // Each face is judged separately: its flag is enough, otherwise its three operations must be
    // clear. Both faces have to pass for the stencil to count as quiet.
    const bool quiet_stencil = ((flags & CSTATE_DSD_FLAG_6) != 0 || StencilOpsClear(*dsd, true)) &&
                               ((flags & CSTATE_DSD_FLAG_7) != 0 || StencilOpsClear(*dsd, false));
    const gles_state* gl = ContextState(request);
    // The write masks live in the context only, so a draw without one never counts as writing
    // stencil here.
    const bool stencil_writes =
        gl != nullptr && (gl->stencil_write_mask[0] != 0 || gl->stencil_write_mask[1] != 0) && !quiet_stencil;
    // A heavy stage counts as a write by itself, so such a draw cannot take the early return just
    // below.
    const bool writes = (flags & (CSTATE_DSD_FLAG_3 | CSTATE_DSD_FLAG_4)) != 0 ||
                        gles_block_load(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE) != 0 || stencil_writes || heavy_stage;
    if (!writes) {
        return kZsEarly;
    }
    // At least one test is on at this point, so no stencil means a depth-only draw. Everything
    // after this line has the stencil test enabled.
    if (!stencil) {
        return kZsLate;
    }
    const uint32_t op = gles_block_load(*dsd, CSTATE_DSD_DEPTH_CMPR_OP);
    uint32_t mode;
    if (op == kDepthAlways) {
        // With the depth test on this is 2 + 1 = kZsLate; with stencil alone it stays 2,
        // kZsCulling.
        mode = kZsCulling + (depth ? 1 : 0);
    } else {
        // The device states early-test support separately for culled and unculled draws, so the
        // cull mode picks which capability bit is asked.
        const uint8_t capability =
            CullModeOf(FaceFlags(state, request)) != 0 ? CSTATE_ZS_CAP_EARLY_CULLED : CSTATE_ZS_CAP_EARLY_UNCULLED;
        mode = (state->zs_capabilities & capability) != 0 ? kZsCulling : kZsLate;
    }
    // The equality compares override the capability answer: a draw that got kZsLate above for lack
    // of the bit still ends with kZsCulling.
    if (op == kDepthEqual || op == kDepthNotEqual) {
        mode = kZsCulling;
    }
    // Forced early depth only affects a late result; kZsCulling passes through unchanged.
    if (mode == kZsLate && state->force_early_depth != 0) {
        mode = kZsCulling;
    }
    return mode;
}

}  // namespace

// Stages are asked from the last backwards: geometry, evaluation, vertex. A geometry draw outside
// geometry rendering yields null, and cstate_build_pso then stores no vertex descriptor for it.
const cpom_variant_entry* cstate_last_vertex_stage_executable(const cstate_draw_state* state)
{
    const cstate_draw_program* program = state->draw_program;
    if (Has(state, CSTATE_STAGE_BIT_GEOMETRY)) {
        return GeometryRendering(state) && program != nullptr ? program->geometry_rendering : nullptr;
    }
    if (Has(state, CSTATE_STAGE_BIT_TESS_EVALUATION)) {
        return cstate_tes_variant_entry(state, 0);
    }
    return Variant(state->vertex_variants[1]);
}

// Binning uses vertex variant slot 0, where the rendering side uses slot 1. Geometry rendering
// takes its executable from the program and so has none without a program.
const cpom_variant_entry* cstate_binning_vertex_executable(const cstate_draw_state* state)
{
    if (GeometryRendering(state)) {
        return state->draw_program != nullptr ? state->draw_program->geometry_binning : nullptr;
    }
    return Variant(state->vertex_variants[0]);
}

// Reads the interpolation descriptor and edits the fragment shader descriptor and the Pso, so
// those parts must be in place first. The state is writable because the output-size step is handed
// a pointer to its accumulated target mask.
void cstate_pso_build_dsd(cstate_pso* pso, cstate_draw_state* state, const cstate_job_request* request)
{
    const cstate_draw_program* program = state->draw_program;
    auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    // The template, then the executable's depth flags.  The fragment
    // shader descriptor's frame-shader bit is the Fsd step's.
    const uint32_t frame_shader = gles_block_load(*dsd, CSTATE_DSD_FRAME_SHADER_ENABLE);
    // Stays zero when there is neither a template nor a context, which gives a cleared descriptor
    // word instead of leftovers from an earlier use of the block.
    uint8_t word[kDsdTemplateBytes] = {};
    const gles_state* gl = ContextState(request);
    if (state->dsd_template != nullptr) {
        memcpy(word, state->dsd_template, sizeof(word));
    } else if (gl != nullptr) {
        memcpy(word, &gl->depth_stencil_block, sizeof(word));
    }
    // This copy overwrites the frame-shader bit together with the rest of the word, so the bit
    // saved above is put back right after it.
    memcpy(dsd->bytes, word, sizeof(word));
    gles_block_store(*dsd, CSTATE_DSD_FRAME_SHADER_ENABLE, frame_shader);
    cpom_executable_apply_flags(Variant(state->fragment_variant), dsd->bytes);
    if (program == nullptr) {
        return;
    }
    // The attribute and bypass enables follow the interpolation setup.
    gles_block_store(*dsd, CSTATE_DSD_PREFETCH_ATTR_ENABLE, gles_block_load(*isd, CSTATE_ISD_NUM_PREFETCH_ATTR) != 0);
    // The descriptor wants a flag where the interpolation setup holds a count, so a count of 3
    // becomes 1.
    gles_block_store(*dsd, CSTATE_DSD_NORMAL_ATTR_ENABLE, gles_block_load(*isd, CSTATE_ISD_NUM_NORMAL_ATTR) != 0);
    gles_block_store(*dsd, CSTATE_DSD_O_BYPASS_MODE_ENABLE, gles_block_load(*isd, CSTATE_ISD_BYPASS_ENABLE));
    // A fragment stage with no output while depth is written only
    // feeds the depth test.
    cstate_fs_output output{};
    FragmentOutputInputs(state, program, CSTATE_JOB_APPLICATION_DRAW, &output);
    // Set only now because FragmentOutputInputs clears the structure.
    output.accumulated_rt_mask = &state->accumulated_rt_mask;
    cstate_set_fs_output_size(&output, dsd, fsd);
    if (gles_block_load(*dsd, CSTATE_DSD_FS_OUTPUT_SIZE) == 0 &&
        gles_block_load(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE) != 0) {
        // The fragment stage is switched off in two places, the Pso and its shader descriptor, and
        // the two must agree.
        gles_block_store(*dsd, CSTATE_DSD_EZ_END_PIPE, 1);
        gles_block_store(*pso, CSTATE_PSO_FS_ENABLE, 0);
        gles_block_store(*fsd, CSTATE_FSD_FS_ON, 0);
    }
    // A single-sample draw of a mask-output program has no mask.
    if (program->output_type == 1 && MaxSamples(state) < 2) {
        // The depth buffer counts too: a single-sample target with a 4-sample depth buffer gives 4
        // and keeps the mask bit.
        gles_block_store(*dsd, CSTATE_DSD_O_MASK_ENABLE, 0);
    }
    // Alpha to coverage on a multisampled target of a covering program.
    const uint32_t msaa = gles_block_load(*isd, CSTATE_ISD_MSAA_MODE);
    // Modes 1 and 2 are what cstate_msaa_mode gives for 2 and 4 samples. Other counts map to 0 and
    // get no alpha to coverage.
    const bool coverage =
        state->alpha_to_coverage != 0 && (msaa == 1 || msaa == 2) && state->coverage_check != 0 && program->coverage != 0;
    gles_block_store(*dsd, CSTATE_DSD_ALPHA_TO_COVERAGE_ENABLE, coverage ? 1 : 0);
    // The depth data source of the program.
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, program->depth_source & 0x3);
    // ZsMode
    const uint32_t mode = ZsMode(dsd, state, request, program);
    // Stored after the coverage, mask and output bits are settled, since ZsMode decides from the
    // descriptor as it stands.
    gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, mode);
    // A draw whose colour nobody keeps may end its pipe after the
    // depth work.
    const bool no_colour =
        program->writes_no_enabled_channel != 0 || program->colour_output == 0 || state->blend_flag_byte == 0;
    if (!no_colour) {
        return;
    }
    // With neither flag set, a culling or late mode can end the pipe after the late depth work,
    // and nothing further is decided.
    const bool depth_flags_clear = (state->dsd_flags & (CSTATE_DSD_FLAG_3 | CSTATE_DSD_FLAG_4)) == 0;
    if (depth_flags_clear && (mode == kZsCulling || mode == kZsLate)) {
        gles_block_store(*dsd, CSTATE_DSD_LZ_END_PIPE, 1);
        return;
    }
    if (program->fragment_record_flags != 0) {
        return;
    }
    // Culling and late modes get here only with a depth flag set, so they leave without a change.
    // The inner store therefore serves kZsOff with a mask output or pixel kill.
    if (mode != kZsEarly && (mode != kZsOff || gles_block_load(*dsd, CSTATE_DSD_O_MASK_ENABLE) != 0 ||
                             gles_block_load(*dsd, CSTATE_DSD_PIXEL_KILL_ENABLE) != 0)) {
        if (depth_flags_clear) {
            gles_block_store(*dsd, CSTATE_DSD_LZ_END_PIPE, 1);
        }
        return;
    }
    // What remains is the early mode, or no tests with neither mask output nor pixel kill. The
    // fragment shader has nothing left to contribute, so it is turned off in both places.
    gles_block_store(*dsd, CSTATE_DSD_EZ_END_PIPE, 1);
    gles_block_store(*pso, CSTATE_PSO_FS_ENABLE, 0);
    gles_block_store(*fsd, CSTATE_FSD_FS_ON, 0);
}

// Parts are written straight into the Pso as they are computed. A failure after the first check
// therefore leaves a partly filled block, which must not be taken as a finished one.
int cstate_build_pso(cstate_draw_record* record, cstate_dcd* dcd, cstate_draw_state* state,
                     const cstate_job_request* request)
{
    auto* pso = static_cast<cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
    const cstate_draw_program* program = state->draw_program;
    if (pso == nullptr || program == nullptr) {
        return NoProgramRecord();
    }
    const bool geometry_rendering = GeometryRendering(state);
    const bool has_geometry = Has(state, CSTATE_STAGE_BIT_GEOMETRY);
    const bool geometry_pass = has_geometry && !geometry_rendering;
    // One viewport, the rendering rule, and no rasterisation in the
    // geometry pass, whose draw only feeds the geometry stage.
    gles_block_store(*pso, CSTATE_PSO_NUM_VP, 1);
    RenderingRule(pso, state, request, program);
    // Has to follow RenderingRule, which sets the same field from the general rule and would undo
    // this store if it ran later.
    if (geometry_pass) {
        gles_block_store(*pso, CSTATE_PSO_RENDERING_DISABLE, 1);
    }
    // cstate_topology_for_draw
    const uint32_t topology = cstate_topology_for_draw(state, request);
    gles_block_store(*pso, CSTATE_PSO_TOPOLOGY, topology);
    // The last vertex-processing stage's descriptor, outside a geometry pass.
    const cpom_variant_entry* last = cstate_last_vertex_stage_executable(state);
    if (!geometry_pass && last != nullptr) {
        cstate_vsd vsd{};
        cpom_executable_copy_props_c(last, vsd.bytes);
        cstate_pso_set_vsd(pso, &vsd);
    }
    // The binning vertex stage's descriptor.
    cstate_bvsd bvsd{};
    const cpom_variant_entry* binning = cstate_binning_vertex_executable(state);
    cpom_executable_copy_props_a(binning, bvsd.bytes);
    cstate_pso_set_bvsd(pso, binning != nullptr ? &bvsd : nullptr, request->view_count);
    // Read back from the Pso and not from the local copy, so it reflects what cstate_pso_set_bvsd
    // stored, also when there is no binning executable. It selects the control variant below.
    const uint32_t input_iid =
        gles_block_load(*cstate_pso_part<cstate_bvsd>(pso, CSTATE_PSO_BVSD_BYTE), CSTATE_BVSD_INPUT_IID);
    if (!geometry_rendering) {
        state->instance_input = static_cast<uint8_t>(input_iid);
    }
    // The tessellation control stage's descriptor.
    if (Has(state, CSTATE_STAGE_BIT_TESS_CONTROL) && !geometry_rendering) {
        // A control stage without code would run from a null descriptor.
        const cpom_variant_entry* control = program->tess_control[input_iid != 0 ? 1 : 0];
        // The entry was chosen by the instance input: 0 takes the first, any other value the
        // second. The whole chain down to the code is checked before a descriptor is made.
        if (control == nullptr || control->tables == nullptr || control->tables->control == nullptr) {
            return NoControlCode();
        }
        cstate_tcsd tcsd{};
        cpom_executable_copy_props_d(control, tcsd.bytes);
        cstate_pso_set_tcsd(pso, &tcsd, request->groups[0]);
    } else {
        cstate_pso_set_tcsd(pso, nullptr, 0);
    }
    // The tessellation evaluation stage's descriptor.
    if (Has(state, CSTATE_STAGE_BIT_TESS_EVALUATION) && !geometry_rendering) {
        // Geometry rendering skips this block, as its vertex work comes from the geometry
        // emulation's own executables.
        cstate_pso_set_tess(pso, program->has_tess_layout != 0 ? &program->tess_layout : nullptr);
        cstate_tesd tesd{};
        cpom_executable_copy_props_e(cstate_tes_variant_entry(state, 0), tesd.bytes);
        cstate_pso_set_tesd(pso, &tesd, has_geometry ? 1 : 0);
    }
    // The program's vertex inputs, with the request's instancing.
    if (program->vertex_inputs.program != nullptr) {
        // Works on a copy because the instancing belongs to this request, while the program's
        // record is const and stays as it was handed in.
        cstate_vertex_inputs_draw inputs = program->vertex_inputs;
        inputs.instancing = request->multi_instance;
        cstate_build_vertex_inputs(state, &inputs, pso);
    }
    // The fragment stage's descriptors, when the program has one.
    int result = 0;
    if (Has(state, CSTATE_STAGE_BIT_FRAGMENT)) {
        // The fragment shader descriptor.
        const cpom_variant_entry* fragment = Variant(state->fragment_variant);
        cstate_fsd fsd{};
        cpom_executable_copy_props_b(fragment, fsd.bytes);
        cstate_pso_set_fsd(pso, &fsd);
        // The interpolation setup and depth-stencil descriptor of the fragment stage.
        cstate_isd_source source = program->isd;
        // The flags come from the variant selected for this draw; the interpolation step reads the
        // single-instance warp bit from them.
        source.flag_word = ExecutableFlags(fragment);
        if (source.filled == nullptr && fragment != nullptr && fragment->tables != nullptr &&
            fragment->tables->fragment_varying != nullptr) {
            source.filled = reinterpret_cast<const cstate_isd*>(fragment->tables->fragment_varying);
        }
        // The raster step needs the raised count. The interpolation step below gets the plain
        // setting because it raises it itself.
        const uint32_t samples = cstate_draw_sample_count(state, state->sample_count);
        cstate_pso_build_isd(pso, state, state->sample_count, request, &source);
        // Must follow the interpolation step, whose attribute counts, bypass bit and sample mode
        // it reads.
        cstate_pso_build_dsd(pso, state, request);
        cstate_raster_inputs raster{};
        cstate_rsd raster_template{};
        const gles_state* gl = ContextState(request);
        // Same precedence as the depth-stencil word: the draw's own template, then the context's
        // block, then zeroes.
        if (state->rsd_template != nullptr) {
            memcpy(raster_template.bytes, state->rsd_template, kRsdTemplateBytes);
        } else if (gl != nullptr) {
            memcpy(raster_template.bytes, &gl->raster_block, kRsdTemplateBytes);
        }
        raster.raster_template = &raster_template;
        raster.face_flags = FaceFlags(state, request);
        raster.sample_count = samples;
        raster.primitive = request->topology;
        raster.through_evaluation = Has(state, CSTATE_STAGE_BIT_TESS_EVALUATION) && !geometry_rendering ? 1 : 0;
        // Only a context draw above ES 1.x uses the linked program's masks, and those count as 0
        // without a program record. Other draws use the executable's masks.
        const bool es2 = request->context != nullptr && state->api != kApiEs1;
        if (es2) {
            raster.flat_mask = program->has_program_record != 0 ? program->flat_mask : 0;
            raster.perspective_mask = program->has_program_record != 0 ? program->perspective_mask : 0;
        } else {
            raster.flat_mask = program->executable_flat_mask;
            raster.perspective_mask = program->executable_perspective_mask;
        }
        cstate_pso_build_rsd(pso, &raster);
        // The copy takes this draw's targets and also carries results back: no_color_output and
        // target_words are read from it after the blend step.
        cstate_blend_draw blend = program->blend;
        blend.target_count = state->target_count;
        blend.target_mask = state->target_mask;
        memcpy(blend.blend_targets, state->blend_targets, sizeof(blend.blend_targets));
        blend.api = state->api;
        blend.context = request->context;
        const cstate_blend_descriptors blocks{pso, cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE),
                                              cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE),
                                              cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE)};
        // A failure is remembered, not returned at once, so the remaining steps still run and the
        // status is handed back at the end.
        result = cstate_pso_build_blend(&blend, &blocks);
        // The frame stores no colour target for a draw that writes none.
        if (record != nullptr && blend.no_color_output != 0) {
            record->no_color_output = 1;
        }
        for (uint32_t t = 0; t < CSTATE_BLEND_TARGETS; ++t) {
            state->target_words[t] = reinterpret_cast<uintptr_t>(blend.target_words[t]);
        }
        cstate_fragment_loads loads{};
        cstate_fragment_program fragment_program = program->fragment;
        // Set on the copy because cstate_pso_finish_fragment stops halfway when it is 0.
        fragment_program.has_fragment = 1;
        cstate_pso_finish_fragment(&loads, pso, request, 1, &fragment_program);
    } else {
        // Leaves before the perspective-protect step, so that mask is not stored for a draw
        // without a fragment stage.
        return 0;
    }
    // The perspective-protect mask of the last vertex-processing stage.
    if (!geometry_pass) {
        const bool es2 = request->context != nullptr && state->api != kApiEs1;
        if (es2) {
            cstate_pso_set_persp_protect_mask(pso,
                                              program->has_program_record != 0 ? program->perspective_mask : 0);
        } else if (last != nullptr) {
            // Without a last-stage executable there is no mask to take, and the field is left
            // alone.
            cstate_pso_set_persp_protect_mask(pso, program->executable_perspective_mask);
        }
    }
    return result;
}
