// Draw-time program preparation: which linked states a draw or dispatch
// runs, the checks that decide whether it may, and the refresh of the
// driver's own uniforms that depend on GL state at the draw.
#include "gles/cstate/program/gles_program_prepare.h"

#include <string.h>

#include <initializer_list>

#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/state/gles_blend.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/draw/gles_draw_ops.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_stage_info.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace {

// Bits of the fragment executable's flags word the draw mirrors into the
// context: the shader needs per-sample shading, and the fragment-property
// flag.
constexpr uint32_t kPerSampleShading = 1u << 10;
constexpr uint32_t kFragmentPropertyFlag = 1u << 18;

// A missing variant reads as a word with no flags, so a program without one asks for neither
// per-sample shading nor the property flag.
uint32_t FragmentPropertyWord(gles_linked_state* state)
{
    const cpom_variant_entry* fragment = gles_program_fragment_variant(state);
    return fragment != nullptr && fragment->variant != nullptr ? fragment->variant->flags : 0;
}

// Takes a stage number, so stage 5 tests 0x20. A null state or one without a link answers false,
// which lets callers pass an empty slot directly.
bool HasStage(const gles_linked_state* state, uint32_t stage)
{
    return state != nullptr && state->linked != nullptr && (state->linked->stage_mask & (1u << stage)) != 0;
}

// The fragment stage's linked state of the current program or pipeline.
gles_linked_state* FragmentState(gles_context* context)
{
    gles_program_context_state& programs = context->programs;
    // A current program hides the bound pipeline completely. If it has no fragment stage the
    // result is null, even when the pipeline has one.
    if (programs.current.program != nullptr) {
        return HasStage(programs.current.linked, CPOM_STAGE_FRAGMENT) ? programs.current.linked : nullptr;
    }
    const gles_program_pipeline* pipeline = programs.bound_pipeline;
    return pipeline != nullptr ? pipeline->slots[CPOM_STAGE_FRAGMENT].linked : nullptr;
}

// Without a fragment stage a draw still has an effect when feedback captures its vertices or a
// query counts its primitives. gles_prepare_draw_program uses this to decide whether such a draw
// goes on. Paused feedback does not count.
bool XfbOrPrimitivesCounted(gles_context* context)
{
    return (gles_transform_feedback_is_active(context) != 0 && gles_transform_feedback_is_paused(context) == 0) ||
           context->queries.active[GLES_QUERY_PRIMITIVES_GENERATED] != nullptr;
}

// The fragment stage's blend_support bits: one per advanced equation, in
// equation order; an equation past the last bit is accepted by any of them.
constexpr uint32_t kEachAdvancedEquation = 0x7FFF;
constexpr uint32_t kAdvancedEquationBits = 15;

uint32_t AdvancedBlendBit(uint32_t equation)
{
    // An offset of 3 from the first advanced equation gives 0x8, and an offset of 15 or more gives
    // 0x7FFF, which matches if any support bit is set. Ordinary equations must not get here, since
    // the subtraction would wrap; the caller returns before that.
    const uint32_t index = equation - CBLEND_EQUATION_FIRST_ADVANCED;
    return index < kAdvancedEquationBits ? 1u << index : kEachAdvancedEquation;
}

// An advanced blend equation on draw buffer 0 runs only with a fragment
// shader that declared support for it; otherwise the draw is refused.
bool AdvancedBlendAccepted(gles_context* context, const gles_linked_state* state)
{
    const cblend_state* blend0 = gles_blend_state(context, 0);
    const auto equation = static_cast<uint32_t>(blend0->equation_rgb);
    // Disabled blending, an ordinary equation or a missing fragment stage needs no support from
    // the shader. The comparison relies on the advanced equations being numbered after the
    // ordinary ones.
    if (blend0->enable == 0 || equation < CBLEND_EQUATION_FIRST_ADVANCED || !HasStage(state, CPOM_STAGE_FRAGMENT)) {
        return true;
    }
    const uint32_t support = state->linked->fragment_control;
    if ((support & kEachAdvancedEquation) == kEachAdvancedEquation || (support & AdvancedBlendBit(equation)) != 0) {
        return true;
    }
    gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ADVANCED_BLEND_SHADER);
    return false;
}

// The sampler kind of external textures, whose YUV class the colour-space
// built-ins follow.
constexpr int32_t kExternalSamplerKind = 2;
constexpr uint32_t kColourRows = 3;

// The linked state a single-program draw runs: the framebuffer-dependent
// variant when one was selected for this frame, else the program's own.
gles_linked_state* CurrentLinked(gles_context* context)
{
    gles_program_context_state& programs = context->programs;
    return programs.variant != nullptr ? programs.variant : programs.current.linked;
}

// Copies the context's driver state block into the program's state-block
// built-ins when the binding last saw another generation or another
// linked state; the depth-range flag travels with it for vertex stages.
void ApplyDriverState(gles_context* context, gles_program_binding& binding, gles_linked_state* state,
                      bool depth_range)
{
    const gles_state& s = context->state;
    // Two marks are needed. The version finds changed state, and the pointer finds a relink or a
    // switch between a variant and the program's own link, whose instance has not received the
    // values. When both match, the copy is skipped.
    if (state == nullptr ||
        (binding.applied_state_generation == s.viewport_version && binding.applied_state_linked == state)) {
        return;
    }
    binding.applied_state_generation = s.viewport_version;
    binding.applied_state_linked = state;
    gles_builtin_apply_state_block(&s.driver_state, state);
    if (depth_range) {
        gles_builtin_set_depth_range(&s.driver_state, state);
    }
}

void BindPipeline(gles_context* context, cpom_pipeline* pipeline)
{
    gles_draw_path* path = gles_draw_path_get(context);
    // With no draw path or no pipeline, what was set before stays in place. The cast below relies
    // on the pipeline's header being laid out as the refcounted type that the draw state keeps.
    if (path != nullptr && pipeline != nullptr) {
        cstate_set_program(&path->state, reinterpret_cast<cstate_refcounted*>(&pipeline->header));
    }
}

// The colour conversion rows of every external sampler whose texture's YUV
// class changed since they were last written.
void RefreshYuv(gles_linked_state* state)
{
    gles_uniform_state* u = state->uniforms;
    const cpom_symbol_table* symbols = state->linked != nullptr ? &state->linked->symbols : nullptr;
    // Cleared before the walk, after which yuv_applied remembers for each sampler which class its
    // rows hold. state->uniforms must exist; gles_prepare_program_slot tests it first.
    u->yuv_changed = 0;
    for (uint32_t i = 0; i < u->sampler_count; ++i) {
        gles_sampler_entry& e = u->samplers[i];
        if (e.kind != kExternalSamplerKind || e.yuv_current == e.yuv_applied) {
            continue;
        }
        for (int32_t index : e.colour_space) {
            // A negative index means that there is nothing to write. An index of 12 stores the
            // three rows at 12, 13 and 14.
            for (uint32_t r = 0; index >= 0 && r < kColourRows; ++r) {
                float row[4] = {};
                gles_component_map_lookup(static_cast<uint32_t>(e.yuv_current), r, row, 4);
                gles_builtin_store(symbols, index + static_cast<int32_t>(r), state->instance, sizeof(row), row);
            }
        }
        e.yuv_applied = e.yuv_current;
    }
}

// The sampler's texture now has YUV class `yuv`; a new class waits for the
// next draw's colour conversion refresh.
void TakeYuvClass(gles_uniform_state* u, gles_sampler_entry& e, int32_t yuv)
{
    // An unchanged class leaves the flag alone, so rebinding textures of the same class causes no
    // rewrite at the next draw.
    if (yuv != e.yuv_current) {
        e.yuv_current = yuv;
        u->yuv_changed = 1;
    }
}

// The job sides that read the buffers a program binds.
constexpr uint32_t kVertexSide = 1;
constexpr uint32_t kFragmentSide = 2;

// Shader-storage and atomic-counter buffers the shaders may write: each
// binding once, the storage ones only when a stage references the block.
int RegisterWritableBuffers(gles_context* context, gles_draw_call* call, const cpom_symbol_table& symbols,
                            uint32_t access)
{
    uint32_t storage_seen = 0;
    const cpom_resource_list& storage = symbols.storage_blocks;
    for (uint32_t element = 0; element < storage.instances; ++element) {
        int32_t binding = 0;
        if (cpom_resources_element_binding(&storage, element, &binding) == 0) {
            return 0;
        }
        const cpom_type_node* block = cpom_blocks_symbol(&storage, element);
        // This comes before the range check, so the binding of a block that no stage references
        // cannot refuse the draw.
        if (block == nullptr || block->stored_stages == 0) {
            continue;
        }
        if (binding < 0 || static_cast<uint32_t>(binding) >= GLES_STORAGE_BINDINGS) {
            return 0;
        }
        // Binding 3 gives 0x8. Two blocks on one binding share a buffer, which is registered once.
        // The range check must stay ahead of this shift, as a negative or oversized count would be
        // undefined.
        const uint32_t bit = 1u << binding;
        if ((storage_seen & bit) != 0) {
            continue;
        }
        storage_seen |= bit;
        const auto b = static_cast<uint32_t>(binding);
        gles_context_buffer* buffer = gles_indexed_binding_buffer(context, GLES_TARGET_SHADER_STORAGE, b);
        // A missing buffer refuses the draw here, whereas a missing uniform buffer is passed over
        // in RegisterProgramBuffers. The write is registered before the binding is prepared, and a
        // failure of either ends the draw.
        if (buffer == nullptr || gles_buffer_use_for_gpu_write(call, buffer, access) == 0 ||
            gles_indexed_binding_prepare(context, GLES_TARGET_SHADER_STORAGE, b, 0) == 0) {
            return 0;
        }
    }
    // Counters have binding points of their own, so they need a separate set of seen bits: storage
    // binding 0 and counter binding 0 are different buffers.
    uint32_t counters_seen = 0;
    for (uint32_t i = 0; i < symbols.buffer_count; ++i) {
        const int32_t binding = cpom_atomic_buffers_binding(&symbols, i);
        if (binding < 0 || static_cast<uint32_t>(binding) >= GLES_ATOMIC_BINDINGS) {
            return 0;
        }
        const uint32_t bit = 1u << binding;
        if ((counters_seen & bit) != 0) {
            continue;
        }
        counters_seen |= bit;
        const auto b = static_cast<uint32_t>(binding);
        gles_context_buffer* buffer = gles_indexed_binding_buffer(context, GLES_TARGET_ATOMIC_COUNTER, b);
        if (buffer == nullptr || gles_buffer_use_for_gpu_write(call, buffer, access) == 0 ||
            gles_indexed_binding_prepare(context, GLES_TARGET_ATOMIC_COUNTER, b,
                                         cpom_atomic_buffers_data_size(&symbols, i)) == 0) {
            return 0;
        }
    }
    return 1;
}

// Which job sides of a draw prepared through `slot` read a uniform block
// that the stages in `stages` (bit 0 compute .. bit 5 fragment) use.
uint32_t UniformBlockSides(gles_linked_state* state, uint32_t slot, uint32_t stages)
{
    const auto in = [&](uint32_t stage) { return (stages & (1u << stage)) != 0; };
    // Here slot 0 alone means the whole program; the last slot is the dispatch. For slot 0 and a
    // block used by just the fragment stage the result is 2, or 3 when the fragment variant has
    // folding or buffer descriptors. A block used by the vertex stage gives 3, and one used by
    // just the geometry stage gives 1.
    const bool whole = slot == 0;
    uint32_t sides = 0;
    if ((whole || slot == CPOM_STAGE_FRAGMENT) && in(CPOM_STAGE_FRAGMENT)) {
        sides |= kFragmentSide;
        // Constant folding reads the block in jobs ahead of the vertex side.
        const cpom_variant_entry* fragment = gles_program_fragment_variant(state);
        const cpom_stage_variant* variant = fragment != nullptr ? fragment->variant : nullptr;
        if (variant != nullptr && (variant->has_folding != 0 || variant->has_buffer_descriptors != 0)) {
            sides |= kVertexSide;
        }
    }
    if (slot == GLES_PIPELINE_SLOTS - 1 && in(CPOM_STAGE_COMPUTE)) {
        sides |= kVertexSide;
    }
    if ((whole || slot == CPOM_STAGE_VERTEX) && in(CPOM_STAGE_VERTEX)) {
        sides |= kVertexSide | kFragmentSide;
    }
    for (uint32_t stage : {CPOM_STAGE_TESS_CONTROL, CPOM_STAGE_TESS_EVAL, CPOM_STAGE_GEOMETRY}) {
        if ((whole || slot == stage) && in(stage)) {
            sides |= kVertexSide;
        }
    }
    return sides;
}

// The buffers a program's bindings give the draw, registered so that the
// frame keeps them and orders the jobs that write them.
int RegisterProgramBuffers(gles_context* context, gles_draw_call* call, gles_linked_state* state, uint32_t slot)
{
    if (state->linked == nullptr) {
        return 1;
    }
    const cpom_symbol_table& symbols = state->linked->symbols;
    // One side is chosen for all writable buffers of the program: the fragment side as soon as the
    // program has a fragment stage, whichever stage does the writing.
    const uint32_t access = HasStage(state, CPOM_STAGE_FRAGMENT) ? kFragmentSide : kVertexSide;
    if (RegisterWritableBuffers(context, call, symbols, access) == 0) {
        return 0;
    }
    // The buffer last registered for each side. Neighbouring blocks on one buffer are registered
    // once, while an order of A, B, A registers A twice.
    const gles_context_buffer* last[2] = {};
    for (uint32_t block = 0; block < state->block_count; ++block) {
        gles_context_buffer* buffer =
            gles_indexed_binding_buffer(context, GLES_TARGET_UNIFORM, state->block_bindings[block]);
        const cpom_type_node* node = cpom_blocks_symbol(&symbols.uniform_blocks, block);
        // A uniform block without a buffer is left out and the draw goes on.
        if (buffer == nullptr || node == nullptr) {
            continue;
        }
        const uint32_t sides = UniformBlockSides(state, slot, node->stored_stages);
        for (uint32_t side : {kVertexSide, kFragmentSide}) {
            if ((sides & side) == 0 || last[side - 1] == buffer) {
                continue;
            }
            if (gles_buffer_use_in_draw(buffer, call, side, 0) == 0) {
                return 0;
            }
            last[side - 1] = buffer;
        }
    }
    return 1;
}

}  // namespace

// Null arguments count as success, so callers can pass a preparation without a draw call or a
// program without a pipeline. The pointer is stored as it is; no reference is taken here.
int gles_draw_keep_alive(gles_context* context, gles_draw_call* call, void* object)
{
    if (call == nullptr || object == nullptr) {
        return 1;
    }
    // The list has room for the few objects one preparation adds; a draw
    // that needs more fails rather than write past it.
    if (call->wait_count >= GLES_DRAW_MAX_WAITS) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    call->waits[call->wait_count++] = object;
    return 1;
}

// Announces that a linked state is about to be used. It raises program_changed, on which
// gles_prepare_program_slot updates the sample-shading flags, and notes the YUV class of each
// external sampler. The conversion rows themselves are written later, by RefreshYuv.
void gles_program_activate(gles_context* context, gles_linked_state* state)
{
    if (state == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "failed due to \"program_instance == NULL\" ");
        return;
    }
    if (HasStage(state, CPOM_STAGE_VERTEX)) {
        gles_set_vertex_state_word(context, state->vertex_attribute_word);
    }
    context->programs.program_changed = 1;
    gles_uniform_state* u = state->uniforms;
    for (uint32_t i = 0; u != nullptr && i < u->sampler_count; ++i) {
        gles_sampler_entry& e = u->samplers[i];
        if (e.kind != kExternalSamplerKind || e.unit == nullptr) {
            continue;
        }
        // The unit is read through the pointer at this moment, so it is the sampler's present
        // value and not the one from link time.
        const uint32_t yuv = gles_external_texture_yuv_kind(context, GLES_TEXTURE_KIND_EXTERNAL, *e.unit);
        TakeYuvClass(u, e, static_cast<int32_t>(yuv));
    }
}

// Keeps the current program's samplers in step when a texture is bound to a unit. A pipeline
// object is not covered here, because PreparePipelineDraw activates its fragment state at each
// draw and that reads the classes again.
void gles_program_texture_binding_changed(gles_context* context, uint32_t kind, uint32_t unit, uint32_t yuv_class)
{
    const gles_program_binding& current = context->programs.current;
    gles_linked_state* state = current.program != nullptr ? current.linked : nullptr;
    gles_uniform_state* u = state != nullptr ? state->uniforms : nullptr;
    for (uint32_t i = 0; u != nullptr && i < u->sampler_count; ++i) {
        gles_sampler_entry& e = u->samplers[i];
        if (e.kind != static_cast<int32_t>(kind) || e.unit == nullptr || *e.unit != unit) {
            continue;
        }
        TakeYuvClass(u, e, static_cast<int32_t>(yuv_class));
        // Several external samplers may read one unit, and each converts
        // with its own rows; for other kinds the first match is enough.
        if (e.kind != kExternalSamplerKind) {
            return;
        }
    }
}

// Collects what the draw needs to know of the stages into one flat record. The stage pointers are
// borrowed: no reference is taken, so the view must not outlive the program or pipeline it was
// read from.
void gles_current_program_view(gles_context* context, gles_program_view* view)
{
    memset(view, 0, sizeof(*view));
    // An OpenGL ES 1.1 context gets the zeroed view, with declared_views at 0 too.
    if (context->api_version == GLES_API_ES1) {
        return;
    }
    gles_program_context_state& programs = context->programs;
    gles_linked_state* slots[6] = {};
    // The current program wins over a bound pipeline. Of the pipeline, slots 0 to 5 are copied;
    // slot 0 is its active program, and compute has its own view function.
    if (programs.current.program == nullptr && programs.bound_pipeline != nullptr) {
        for (uint32_t s = 0; s < 6; ++s) {
            slots[s] = programs.bound_pipeline->slots[s].linked;
        }
        view->program_object = programs.bound_pipeline;
        view->program_object_flag = 0;
    } else {
        gles_linked_state* state = CurrentLinked(context);
        slots[0] = state;
        for (uint32_t s = CPOM_STAGE_VERTEX; s <= CPOM_STAGE_FRAGMENT; ++s) {
            // One linked state stands in for each stage it holds, so comparing stage pointers
            // later tells whether two stages come from the same link.
            slots[s] = HasStage(state, s) ? state : nullptr;
        }
        view->program_object = &programs.current;
        // Tells readers what program_object points at: 1 for the context's program binding, 0 for
        // a pipeline object.
        view->program_object_flag = 1;
    }
    view->vertex = slots[CPOM_STAGE_VERTEX];
    view->tess_control = slots[CPOM_STAGE_TESS_CONTROL];
    view->tess_evaluation = slots[CPOM_STAGE_TESS_EVAL];
    view->geometry = slots[CPOM_STAGE_GEOMETRY];
    view->has_vertex = slots[CPOM_STAGE_VERTEX] != nullptr ? 1 : 0;
    view->has_tess_control = slots[CPOM_STAGE_TESS_CONTROL] != nullptr ? 1 : 0;
    view->has_tess_evaluation = slots[CPOM_STAGE_TESS_EVAL] != nullptr ? 1 : 0;
    view->has_geometry = slots[CPOM_STAGE_GEOMETRY] != nullptr ? 1 : 0;
    view->whole = slots[0];
    view->fragment = slots[CPOM_STAGE_FRAGMENT];
    // A program declares one view unless it asks for more.
    view->declared_views = 1;
    // What the draw's checks and emulation buffers need of the tessellator
    // and the geometry stage, as the link recorded them.
    const gles_linked_state* evaluation = slots[CPOM_STAGE_TESS_EVAL];
    if (evaluation != nullptr && evaluation->linked != nullptr) {
        view->tess_primitive_mode = evaluation->linked->tess_primitive_mode;
        view->tess_point_mode = evaluation->linked->tess_layout_flag != 0 ? 1 : 0;
    }
    const gles_linked_state* geometry = slots[CPOM_STAGE_GEOMETRY];
    if (geometry != nullptr && geometry->linked != nullptr) {
        const cpom_linked_program* linked = geometry->linked;
        view->geometry_input = linked->geometry_layout[0];
        view->geometry_output = linked->geometry_layout[1];
        view->geometry_max_vertices = linked->geometry_vertices;
        view->geometry_invocations = linked->geometry_first_word;
    }
}

// A pipeline's compute slot is taken as it stands, since a program was installed there because it
// held that stage. A current program may hold graphics stages instead, so its stage mask is
// tested. The variant chosen for the framebuffer is not consulted, as it concerns draws.
void gles_current_compute_program_view(gles_context* context, gles_compute_view* view)
{
    memset(view, 0, sizeof(*view));
    gles_program_context_state& programs = context->programs;
    if (programs.current.program == nullptr && programs.bound_pipeline != nullptr) {
        view->compute = programs.bound_pipeline->slots[GLES_PIPELINE_SLOTS - 1].linked;
        return;
    }
    gles_linked_state* state = programs.current.linked;
    view->compute = HasStage(state, CPOM_STAGE_COMPUTE) ? state : nullptr;
}

// Returns 1 when the draw may go on. A 0 can come without a GL error: with neither program nor
// pipeline, or with no vertex stage and none of the stages that depend on it, nothing is recorded
// here.
int gles_program_check_vertex_stage(gles_context* context, const gles_program_view* view)
{
    gles_program_context_state& programs = context->programs;
    if (programs.current.program == nullptr) {
        // A pipeline's stages are checked against each other at every
        // draw: their programs relink and their sampler units move apart
        // from the pipeline.
        if (programs.bound_pipeline == nullptr || gles_validate_pipeline(context, programs.bound_pipeline, 1) == 0) {
            return 0;
        }
    }
    if (view->has_vertex != 0) {
        return 1;
    }
    if (view->has_tess_control != 0 || view->has_tess_evaluation != 0 || view->has_geometry != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PPO_NO_VERTEX);
    }
    return 0;
}

int gles_linked_state_sampler_units_consistent(const gles_linked_state* state)
{
    const gles_uniform_state* u = state != nullptr ? state->uniforms : nullptr;
    if (u == nullptr) {
        return 1;
    }
    // Zero means that no sampler has claimed the unit, which is why pairs with type code 0 are
    // passed over.
    int32_t seen[GLES_SAMPLER_UNITS] = {};
    for (uint32_t i = 0; i < u->sampler_count; ++i) {
        const gles_unit_pair& pair = u->pairs[i];
        if (pair.type_code == 0 || pair.unit < 0 || static_cast<uint32_t>(pair.unit) >= GLES_SAMPLER_UNITS) {
            continue;
        }
        int32_t& slot = seen[pair.unit];
        // The first sampler sets the type of a unit and later ones must agree. Type codes 4 and 4
        // on unit 2 pass, while 4 and 7 return 0.
        if (slot == 0) {
            slot = pair.type_code;
        } else if (slot != pair.type_code) {
            return 0;
        }
    }
    return 1;
}

// Finds the fragment variant that fits the executable's filter settings and remembers it in the
// linked state, so repeated calls within a draw avoid the search. The result may be null, and it
// belongs to the executable.
const cpom_variant_entry* gles_program_fragment_variant(gles_linked_state* state)
{
    if (state == nullptr || state->linked == nullptr) {
        return nullptr;
    }
    const cpom_stage_executable* executable = state->linked->executables[CPOM_STAGE_FRAGMENT];
    if (executable == nullptr) {
        return nullptr;
    }
    constexpr uint32_t kFilteredVariant = 0x2000000;
    const uint32_t key =
        executable->advanced_filter == 1 && executable->advanced_filter_words[2] != 3 ? kFilteredVariant : 0;
    // The pointer is tested along with the key, because key 0 also matches a cache that has not
    // been filled. A search that found nothing is repeated on the next call.
    if (key == state->fragment_variant_key && state->fragment_variant != nullptr) {
        return state->fragment_variant;
    }
    state->fragment_variant = cpom_executables_find(executable, key);
    state->fragment_variant_key = key;
    return state->fragment_variant;
}

// Brings one linked state up to date for a draw or dispatch: conversion rows, sampler checks, size
// built-ins, buffer registration, context flags. It returns 0 when the work must not run, and not
// each of those exits records an error itself.
int gles_prepare_program_slot(gles_context* context, gles_draw_call* call, gles_linked_state* state, uint32_t slot)
{
    if (state == nullptr || state->uniforms == nullptr) {
        return 0;
    }
    gles_uniform_state* u = state->uniforms;
    // Slot 0 is a draw with a single program and the last slot is a dispatch. The numbers between
    // are separate stages of a pipeline object.
    const bool whole = slot == 0 || slot == GLES_PIPELINE_SLOTS - 1;
    if ((whole || slot == CPOM_STAGE_FRAGMENT) && u->yuv_changed != 0) {
        RefreshYuv(state);
    }
    if (u->sampler_units_changed != 0) {
        if (gles_linked_state_sampler_units_consistent(state) == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_PROGRAM_STATE);
            return 0;
        }
        // Cleared only after the check passes. While two sampler types share a unit, the flag
        // stays up and each further draw fails with the same error.
        u->sampler_units_changed = 0;
    }
    gles_builtin_texture_sizes(context, state);
    gles_builtin_image_sizes(context, state);
    if ((slot == 0 || slot == CPOM_STAGE_FRAGMENT) && HasStage(state, CPOM_STAGE_FRAGMENT)) {
        gles_builtin_fragment_samples(context, state);
        gles_builtin_layer_active(context, state);
    }
    bool property = false;
    if (HasStage(state, CPOM_STAGE_FRAGMENT)) {
        const uint32_t word = FragmentPropertyWord(state);
        // The sample-shading flags are updated once per activation, not at every draw. A state
        // without a fragment stage leaves the request pending for one that has it.
        if (context->programs.program_changed != 0) {
            gles_update_sample_shading_flags(context, (word & kPerSampleShading) != 0 ? 1 : 0);
            context->programs.program_changed = 0;
        }
        property = (word & kFragmentPropertyFlag) != 0;
    }
    if (call != nullptr && RegisterProgramBuffers(context, call, state, slot) == 0) {
        return 0;
    }
    // A whole program brings its own CPOM pipeline. The graphics stages of a pipeline object are
    // covered by the combined one, which PreparePipelineDraw adds itself.
    if (whole && gles_draw_keep_alive(context, call, state->pipeline) == 0) {
        return 0;
    }
    // A dispatch, or a program without a fragment stage, writes 0. The other stages of a pipeline
    // object leave the value alone, so what the fragment slot set first is kept.
    if (whole || slot == CPOM_STAGE_FRAGMENT) {
        context->programs.fragment_property = property ? 1 : 0;
    }
    return 1;
}

namespace {

// A pipeline object's draw: its stages are prepared fragment first, and
// the CPOM pipeline over their instances is built on the first draw.
int PreparePipelineDraw(gles_context* context, gles_draw_call* call, gles_program_pipeline* pipeline)
{
    cpom_pipeline* combined = pipeline->graphics_pipeline;
    // Attaching and linking happen only for a new pipeline. An existing one still matches the
    // slots, because each change of a slot goes through Reset, which drops it.
    const bool fresh = combined == nullptr;
    if (fresh) {
        combined = cpom_pipeline_create(context->driver_context);
        if (combined == nullptr) {
            gles_report_cpu_oom(context);
            return 0;
        }
        pipeline->graphics_pipeline = combined;
    }
    // Used on failure. A pipeline made by this call is incomplete and must not be found by the
    // next draw; one from an earlier draw stays.
    const auto drop = [&] {
        if (fresh) {
            cpom_pipeline_release(combined);
            pipeline->graphics_pipeline = nullptr;
        }
    };
    int result = 0;
    // The unsigned counter can end this loop only because the vertex stage is numbered above 0.
    for (uint32_t s = CPOM_STAGE_FRAGMENT; s >= CPOM_STAGE_VERTEX; --s) {
        gles_linked_state* state = pipeline->slots[s].linked;
        if (state == nullptr) {
            continue;
        }
        if (s == CPOM_STAGE_FRAGMENT) {
            if (!AdvancedBlendAccepted(context, state)) {
                drop();
                return 0;
            }
            // Has to come before the slot is prepared, since it raises the flags that the
            // preparation acts on.
            gles_program_activate(context, state);
        }
        if (s != CPOM_STAGE_TESS_CONTROL) {
            // The marks live in the slot, so a program that fills two slots gets the state through
            // each of them. The depth range goes along for the vertex slot alone.
            ApplyDriverState(context, pipeline->slots[s], state, s == CPOM_STAGE_VERTEX);
        }
        result = gles_prepare_program_slot(context, call, state, s);
        if (result == 0) {
            drop();
            return 0;
        }
        // A program can fill several slots. Once its stage is flagged in the combined pipeline, it
        // is not attached again.
        if (fresh && (combined->stage_flags & (1u << s)) == 0) {
            cpom_pipeline_attach_program(combined, state->instance);
        }
    }
    if (fresh && cpom_pipeline_link_stages(combined) != GLES_STATUS_OK) {
        gles_report_cpu_oom(context);
        drop();
        return 0;
    }
    gles_linked_state* vertex = pipeline->slots[CPOM_STAGE_VERTEX].linked;
    if (vertex != nullptr) {
        gles_program_activate(context, vertex);
    }
    BindPipeline(context, combined);
    // A failure here refuses this draw but leaves the finished pipeline in the object for the next
    // one.
    if (gles_draw_keep_alive(context, call, combined) == 0) {
        return 0;
    }
    // The result is that of the last stage prepared. With no slot filled it is still 0, and
    // nothing is handed over.
    return result != 0 ? gles_program_hand_over(context) : 0;
}

}  // namespace

// Picks between the two ways to run a draw: the current program as a whole, or the bound pipeline
// stage by stage. The return value is 0 when the draw must not run.
int gles_prepare_draw_program(gles_context* context, gles_draw_call* call)
{
    // Ends a draw that could neither shade fragments nor be captured or counted. No GL error is
    // recorded for it.
    if (FragmentState(context) == nullptr && !XfbOrPrimitivesCounted(context)) {
        return 0;
    }
    gles_program_context_state& programs = context->programs;
    if (programs.current.program != nullptr) {
        gles_linked_state* state = CurrentLinked(context);
        // The program's vertex slot carries its fragment stage as well.
        if (HasStage(state, CPOM_STAGE_VERTEX) && !AdvancedBlendAccepted(context, state)) {
            return 0;
        }
        if (state == nullptr) {
            return 0;
        }
        // The marks in programs.current serve both the program's own link and its variant;
        // switching between them changes the pointer and so writes the state again.
        ApplyDriverState(context, programs.current, state, true);
        const int result = gles_prepare_program_slot(context, call, state, 0);
        if (result != 0) {
            BindPipeline(context, state->pipeline);
            return gles_program_hand_over(context);
        }
        return result;
    }
    gles_program_pipeline* pipeline = programs.bound_pipeline;
    return pipeline != nullptr ? PreparePipelineDraw(context, call, pipeline) : 0;
}

// Uses the program's own CPOM pipeline, or for a pipeline object one that is built from the
// compute slot on the first dispatch and kept until Reset drops it.
int gles_prepare_compute_program(gles_context* context, gles_draw_call* call)
{
    gles_compute_view view;
    gles_current_compute_program_view(context, &view);
    auto* state = static_cast<gles_linked_state*>(view.compute);
    if (state == nullptr) {
        return 0;
    }
    gles_program_context_state& programs = context->programs;
    cpom_pipeline* pipeline = state->pipeline;
    if (programs.current.program == nullptr && programs.bound_pipeline != nullptr) {
        gles_program_pipeline* object = programs.bound_pipeline;
        // Repeated for each dispatch. It covers the graphics slots as well, so a mismatch among
        // those also refuses a dispatch.
        if (gles_validate_pipeline(context, object, 1) == 0) {
            return 0;
        }
        if (object->compute_pipeline == nullptr) {
            cpom_pipeline* fresh = cpom_pipeline_create(context->driver_context);
            if (fresh == nullptr) {
                gles_report_cpu_oom(context);
                return 0;
            }
            cpom_pipeline_attach_program(fresh, state->instance);
            if (cpom_pipeline_link_stages(fresh) != GLES_STATUS_OK) {
                gles_report_cpu_oom(context);
                cpom_pipeline_release(fresh);
                return 0;
            }
            // Stored only once the link has succeeded, so a failed attempt leaves null behind and
            // the next dispatch starts again.
            object->compute_pipeline = fresh;
        }
        pipeline = object->compute_pipeline;
    }
    BindPipeline(context, pipeline);
    if (state->uniforms != nullptr && state->uniforms->builtins.scratch_block != 0) {
        // A dispatch has no draw view: its scratch buffer is its own.
        gles_program_view scratch{};
        if (gles_builtin_scratch_block(context, call, &scratch, state) == 0) {
            gles_report_cpu_oom(context);
            return 0;
        }
    }
    // Without a call there are no group counts to write, so that built-in keeps its earlier value.
    if (call != nullptr) {
        const uint32_t groups[3] = {call->groups_x, call->groups_y, call->groups_z};
        gles_builtin_work_groups(state, groups);
    }
    gles_builtin_local_invocation(state);
    const int result = gles_prepare_program_slot(context, call, state, GLES_PIPELINE_SLOTS - 1);
    return result != 0 ? gles_program_hand_over(context) : 0;
}

namespace {

// The program's active textures: what the texture checks read of a list.
// Each sampler record has its usage record, and an array of samplers one
// record per element, so the count is of the records active samplers own
// (the link orders them first), not of the list's enumerated entries, which
// count an array once.
uint32_t ActiveTextures(const gles_linked_state* state)
{
    if (state == nullptr || state->linked == nullptr) {
        return 0;
    }
    const cpom_resource_list& samplers = state->linked->symbols.samplers;
    // The sum is kept in 64 bits so that adding many slot counts cannot wrap before it is compared
    // with the list's size.
    uint64_t records = 0;
    for (uint32_t i = 0; i < samplers.symbol_count; ++i) {
        const cpom_type_node* node = samplers.symbols[i];
        // An active array of 4 samplers adds 4 and a single sampler adds 1, giving 5. Inactive
        // samplers add nothing.
        if (node != nullptr && node->active_stages != 0 && node->index >= 0 && node->slots > 0) {
            records += static_cast<uint32_t>(node->slots);
        }
    }
    return records < samplers.record_count ? static_cast<uint32_t>(records) : samplers.record_count;
}

bool AppendUsage(gles_context* context, const gles_linked_state* state, gles_texture_usage* out, uint32_t* used)
{
    const gles_uniform_state* u = state != nullptr ? state->uniforms : nullptr;
    if (u == nullptr || u->sampler_count == 0) {
        return true;
    }
    // Written as a subtraction so that it cannot overflow: used never exceeds the room, because
    // this test guards each append.
    if (u->sampler_count > GLES_TEXTURE_USAGE_ROOM - *used) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return false;
    }
    memcpy(out + *used, u->usage, sizeof(gles_texture_usage) * u->sampler_count);
    *used += u->sampler_count;
    return true;
}

}  // namespace

int gles_program_gather_texture_usage(gles_context* context, gles_texture_usage* out, uint32_t* count,
                                      const gles_program_view* view)
{
    *count = 0;
    const auto* vertex = static_cast<const gles_linked_state*>(view->vertex);
    const gles_linked_state* fragment = FragmentState(context);
    // FragmentState answers with the program's own link, while the view was filled from the
    // variant if one is selected. Taking the same state as the view lets the pointer comparison
    // below recognise a single program; otherwise its samplers would be listed twice.
    if (context->programs.current.program != nullptr && HasStage(CurrentLinked(context), CPOM_STAGE_FRAGMENT)) {
        fragment = CurrentLinked(context);
    }
    uint32_t used = 0;
    const bool single = view->tess_control == nullptr && view->tess_evaluation == nullptr &&
                        view->geometry == nullptr && vertex == fragment;
    if (single) {
        // Every sampler's record is copied, but the reported count is the smaller of the active
        // ones and those copied. With 8 records copied and 5 active, the count is 5.
        if (!AppendUsage(context, vertex, out, &used)) {
            return 0;
        }
        *count = ActiveTextures(vertex) < used ? ActiveTextures(vertex) : used;
        return 1;
    }
    if (!AppendUsage(context, vertex, out, &used)) {
        return 0;
    }
    for (const void* stage : {view->tess_control, view->tess_evaluation, view->geometry}) {
        // A stage from the vertex stage's link has its samplers in the list already, so it is not
        // appended again.
        if (stage != vertex && !AppendUsage(context, static_cast<const gles_linked_state*>(stage), out, &used)) {
            return 0;
        }
    }
    if (fragment != vertex && !AppendUsage(context, fragment, out, &used)) {
        return 0;
    }
    *count = ActiveTextures(fragment) < used ? ActiveTextures(fragment) : used;
    return 1;
}

int gles_program_gather_compute_texture_usage(gles_context* context, const gles_linked_state* compute,
                                              gles_texture_usage* out, uint32_t* count)
{
    *count = 0;
    uint32_t used = 0;
    if (!AppendUsage(context, compute, out, &used)) {
        return 0;
    }
    *count = ActiveTextures(compute) < used ? ActiveTextures(compute) : used;
    return 1;
}

uint32_t gles_program_image_unit_mask(gles_context* context, const gles_program_view* view)
{
    // Stages from one link contribute the same bits more than once, which does not change the
    // union.
    uint32_t mask = 0;
    const void* const stages[] = {view->vertex, view->tess_control, view->tess_evaluation, view->geometry,
                                  FragmentState(context)};
    for (const void* stage : stages) {
        const auto* state = static_cast<const gles_linked_state*>(stage);
        if (state != nullptr && state->linked != nullptr) {
            mask |= state->linked->image_unit_mask;
        }
    }
    return mask;
}

int gles_program_has_tess_or_geometry(gles_context* context)
{
    if (context->api_version == GLES_API_ES1) {
        return 0;
    }
    gles_program_context_state& programs = context->programs;
    if (programs.current.program == nullptr && programs.bound_pipeline != nullptr) {
        const gles_program_pipeline* p = programs.bound_pipeline;
        // For a pipeline, a filled slot is enough to show that the stage exists; a single program
        // has to be asked through its stage mask.
        return p->slots[CPOM_STAGE_TESS_CONTROL].linked != nullptr ||
                       p->slots[CPOM_STAGE_TESS_EVAL].linked != nullptr ||
                       p->slots[CPOM_STAGE_GEOMETRY].linked != nullptr
                   ? 1
                   : 0;
    }
    const gles_linked_state* state = programs.current.linked;
    return HasStage(state, CPOM_STAGE_TESS_CONTROL) || HasStage(state, CPOM_STAGE_TESS_EVAL) ||
                   HasStage(state, CPOM_STAGE_GEOMETRY)
               ? 1
               : 0;
}

int gles_program_geometry_without_tess(gles_context* context)
{
    if (context->api_version == GLES_API_ES1) {
        return 0;
    }
    gles_program_context_state& programs = context->programs;
    if (programs.current.program == nullptr && programs.bound_pipeline != nullptr) {
        const gles_program_pipeline* p = programs.bound_pipeline;
        // The evaluation stage decides whether tessellation is present. Control alone is not
        // looked at, and a pipeline holding it without evaluation fails validation in any case.
        return p->slots[CPOM_STAGE_GEOMETRY].linked != nullptr && p->slots[CPOM_STAGE_TESS_EVAL].linked == nullptr
                   ? 1
                   : 0;
    }
    const gles_linked_state* state = programs.current.linked;
    return HasStage(state, CPOM_STAGE_GEOMETRY) && !HasStage(state, CPOM_STAGE_TESS_EVAL) ? 1 : 0;
}

uint32_t gles_geometry_input_primitive(uint32_t kind)
{
    static const uint32_t kPrimitives[] = {GL_LINES, GL_LINES_ADJACENCY, GL_TRIANGLES, GL_POINTS,
                                           GL_TRIANGLES_ADJACENCY};
    // The table starts at kind 2: kind 4 is entry 2, GL_TRIANGLES, and kind 6 is the last one.
    // Kinds 0, 1 and 7 upwards fall back to GL_POINTS, so a view without a geometry stage gets a
    // valid primitive.
    return kind >= 2 && kind - 2 < sizeof(kPrimitives) / sizeof(kPrimitives[0]) ? kPrimitives[kind - 2] : GL_POINTS;
}

uint32_t gles_geometry_output_primitive(uint32_t kind)
{
    // Kind 2 gives line strips and kind 3 triangle strips; other values, including the 0 of a view
    // without a geometry stage, give points.
    return kind == 2 ? GL_LINE_STRIP : kind == 3 ? GL_TRIANGLE_STRIP : GL_POINTS;
}
