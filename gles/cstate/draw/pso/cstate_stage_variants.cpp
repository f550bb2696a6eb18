/*
 * Picks which compiled variant of each shader stage a draw or dispatch uses, and keeps render
 * targets and blend states in step. A lookup goes from the draw state to a linked program, then to
 * the stage's executable, then to the entry with the wanted key. cstate_update_stage_variants
 * stores its picks in the draw state and the tessellation entry getters only read them, so it has
 * to run first. The render-target setters compare old and new values, report changes to the
 * context's counters and pass format and sample data on to the bound blend states.
 */
#include "gles/cstate/draw/pso/cstate_stage_variants.h"

#include "gles/cobj/cobj_format.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/state/gles_state.h"

namespace {

constexpr uint32_t kFragmentStage = 5;
constexpr uint32_t kComputeStage = 0;
constexpr uint32_t kVertexStage = 1;
constexpr uint32_t kTessControlStage = 2;
constexpr uint32_t kTessEvaluationStage = 3;
constexpr uint32_t kGeometryStage = 4;
constexpr uint32_t kKindSampled = 1;
constexpr uint32_t kKindAttachment = 3;
constexpr uint32_t kBindingFlagBit5 = 0x20;
constexpr uint8_t kResourceFlagBit7 = 0x80;

// State-change counters a render-target change counts in.
constexpr uint32_t kCounterFramebufferA = 1;
constexpr uint32_t kCounterRaster = 2;
constexpr uint32_t kCounterFormat = 3;
constexpr uint32_t kCounterTargets = 7;
constexpr uint32_t kCounterSamples = 8;

const cpom_pipeline* PipelineOf(const cstate_draw_state* state)
{
    // The draw state holds the pipeline through the common header every
    // shared object begins with.
    return reinterpret_cast<const cpom_pipeline*>(state->pipeline);
}

// Position of the highest set bit plus one: 0b0101 gives 32 - 29 = 3. Zero is handled apart
// because __builtin_clz(0) is undefined.
uint32_t BitLength(uint32_t mask)
{
    return mask == 0 ? 0 : 32u - static_cast<uint32_t>(__builtin_clz(mask));
}

uint64_t FormatWord(const uint64_t* slot)
{
    // A target without a format reads as word 0, so callers need no null test of their own.
    return slot != nullptr ? *slot : 0;
}

}  // namespace

uint32_t cstate_pipeline_stage_flags(const cstate_draw_state* state)
{
    // The override replaces the pipeline's flags instead of adding to them.
    // cstate_stage_linked_info uses the same precedence, so flags and programs come from one
    // source.
    if (state->program_override != nullptr) {
        const auto* program = static_cast<const cpom_linked_program*>(state->program_override);
        return program->stage_mask | program->aux_mask;
    }
    const cpom_pipeline* pipeline = PipelineOf(state);
    return pipeline != nullptr ? pipeline->stage_flags : 0;
}

cpom_linked_program* cstate_stage_linked_info(const cstate_draw_state* state, uint32_t stage)
{
    // This also guards cstate_stage_program, which gets null for slot 10 and up and so does not
    // index the executables out of range.
    if (stage >= CSTATE_STAGE_SLOTS) {
        return nullptr;
    }
    // The override is returned even for a slot it has no executable for; cstate_stage_program then
    // yields null.
    if (state->program_override != nullptr) {
        return static_cast<cpom_linked_program*>(state->program_override);
    }
    const cpom_pipeline* pipeline = PipelineOf(state);
    if (pipeline == nullptr) {
        return nullptr;
    }
    if (stage < CPOM_STAGE_COUNT) {
        const cpom_program_instance* instance = pipeline->stage_instances[stage];
        return instance != nullptr ? instance->program : nullptr;
    }
    // The further job stages belong to the program of a stage they emulate.
    for (const cpom_program_instance* instance : pipeline->stage_instances) {
        // The first program in stage order that has this executable wins.
        if (instance != nullptr && instance->program != nullptr && instance->program->executables[stage] != nullptr) {
            return instance->program;
        }
    }
    return nullptr;
}

cpom_stage_executable* cstate_stage_program(const cstate_draw_state* state, uint32_t stage)
{
    cpom_linked_program* program = cstate_stage_linked_info(state, stage);
    return program != nullptr ? program->executables[stage] : nullptr;
}

// Takes entry 0 whatever its key is. The entry's variant pointer is not tested here, while
// cstate_find_variant allows for it being null.
const cpom_variant_entry* cstate_first_variant(const cpom_stage_executable* executable)
{
    if (executable == nullptr || executable->set.entries == nullptr || executable->set.variant_count == 0) {
        return nullptr;
    }
    return &executable->set.entries[0];
}

const cpom_variant_entry* cstate_find_variant(const cpom_stage_executable* executable, uint32_t key)
{
    if (executable == nullptr) {
        return nullptr;
    }
    const cpom_executable_set& set = executable->set;
    const cpom_variant_entry* found = nullptr;
    // The scan does not stop at a match, so the last of several entries with the same key is
    // returned. The key is compared with variant_flags; the variant's separate flags word holds
    // properties such as tile loads and depth writes.
    for (uint64_t i = 0; set.entries != nullptr && i < set.variant_count; ++i) {
        if (set.entries[i].variant != nullptr && set.entries[i].variant->variant_flags == key) {
            found = &set.entries[i];
        }
    }
    return found;
}

const cpom_variant_entry* cstate_find_executable(const cstate_draw_state* state, uint32_t key)
{
    return cstate_find_variant(cstate_stage_program(state, kFragmentStage), key);
}

cstate_tile_load_binding cstate_executable_tile_load(const cstate_draw_state*, const cpom_stage_executable* executable)
{
    cstate_tile_load_binding binding{};
    if (executable == nullptr) {
        return binding;
    }
    // A variant's flags hold the read mask; the stage reads its targets
    // when any of its builds does.
    const cpom_executable_set& set = executable->set;
    for (uint64_t i = 0; set.entries != nullptr && i < set.variant_count; ++i) {
        const cpom_stage_variant* variant = set.entries[i].variant;
        if (variant != nullptr && (variant->flags & CPOM_FLAGS_LOADS_TILE) != 0) {
            binding.loads_tile = 1;
        }
    }
    return binding;
}

// The answer comes from the fragment executable alone, so it can be asked of a pipeline that no
// draw state holds. A null at any step on the way gives 0.
uint8_t cstate_pipeline_fragment_tile_load(const cstate_refcounted* pipeline)
{
    const auto* own = reinterpret_cast<const cpom_pipeline*>(pipeline);
    const cpom_program_instance* instance = own != nullptr ? own->stage_instances[kFragmentStage] : nullptr;
    const cpom_linked_program* program = instance != nullptr ? instance->program : nullptr;
    if (program == nullptr) {
        return 0;
    }
    return cstate_executable_tile_load(nullptr, program->executables[kFragmentStage]).loads_tile;
}

int cstate_tile_load_key_on(const cstate_tile_load_binding* binding)
{
    if (binding == nullptr || binding->present == 0) {
        return 0;
    }
    // An attachment turns the key off only together with binding flag bit 5; without that bit it
    // falls through to the next test and gives 1.
    if ((binding->binding_flags & kBindingFlagBit5) != 0 && binding->resource_kind == kKindAttachment) {
        return 0;
    }
    if (binding->resource_kind != kKindSampled) {
        return 1;
    }
    // A sampled resource needs flag bit 7 and enough components to reach the highest one in the
    // mask. Mask 0b1010 has bit length 4, so a count of 3 gives 0 and a count of 4 gives 1,
    // although only two bits are set.
    return (binding->resource_flags & kResourceFlagBit7) != 0 &&
                   binding->component_count >= BitLength(binding->component_mask)
               ? 1
               : 0;
}

uint32_t cstate_stage_variant_flag(const cstate_draw_state* state, uint32_t stage)
{
    if (state->pipeline == nullptr && state->program_override == nullptr) {
        return 0;
    }
    const cpom_stage_executable* executable = cstate_stage_program(state, stage);
    if (executable == nullptr) {
        return 0;
    }
    const cstate_tile_load_binding binding = cstate_executable_tile_load(state, executable);
    return static_cast<uint32_t>(cstate_tile_load_key_on(&binding));
}

uint32_t cstate_fragment_variant_key(const cstate_draw_state* state)
{
    return cstate_stage_variant_flag(state, kFragmentStage) != 0 ? uint32_t{CSTATE_KEY_TILE_LOAD} : 0u;
}

void cstate_update_stage_variants(cstate_draw_state* state)
{
    // A nonzero fragment_tile_load forces a new selection on each call. A change of xfb_was_active
    // does not pass this test by itself, so it takes effect only once one of these three is set.
    if (state->program_changed == 0 && state->variants_dirty == 0 && state->fragment_tile_load == 0) {
        return;
    }
    const uint32_t flags = cstate_pipeline_stage_flags(state);
    const bool geometry = (flags & CSTATE_STAGE_BIT_GEOMETRY) != 0;
    if ((flags & CSTATE_STAGE_BIT_VERTEX) != 0) {
        const cpom_stage_executable* vertex = cstate_stage_program(state, kVertexStage);
        const bool both_tess = (flags & (CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION)) ==
                               (CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION);
        // One tessellation bit alone is not enough; without geometry, both must be set.
        const bool special = geometry || both_tess;
        // In the special case all three slots look up the same key. Otherwise transform feedback
        // changes only the first slot, and the other two keep their fixed keys.
        const uint32_t keys[3] = {
            special ? CSTATE_KEY_SPECIAL : (state->xfb_was_active != 0 ? CSTATE_KEY_VERTEX_XFB : CSTATE_KEY_VERTEX_A),
            special ? CSTATE_KEY_SPECIAL : CSTATE_KEY_VERTEX_B,
            special ? CSTATE_KEY_SPECIAL : CSTATE_KEY_VERTEX_C,
        };
        for (uint32_t i = 0; i < 3; ++i) {
            state->vertex_variants[i] = const_cast<cpom_variant_entry*>(cstate_find_variant(vertex, keys[i]));
        }
    }
    if ((flags & CSTATE_STAGE_BIT_FRAGMENT) != 0) {
        // Saved before the new pick overwrites it. Each selection shifts the pair, so after two
        // selections with the same result both fields hold the same entry.
        state->fragment_variant_previous = state->fragment_variant;
        const cpom_variant_entry* entry = cstate_find_executable(state, cstate_fragment_variant_key(state));
        state->fragment_variant = const_cast<cpom_variant_entry*>(entry);
        // Code that writes the fragment's depth runs late: the depth the
        // tests and the coarse buffer see comes only after it.
        state->fragment_late =
            entry != nullptr && entry->variant != nullptr && (entry->variant->flags & CPOM_FLAGS_WRITES_DEPTH) != 0 ? 1
                                                                                                                : 0;
    }
    // Cleared first, so a stage that the new program lacks leaves no entry behind. The vertex and
    // fragment picks differ: they keep their last value when their stage bit is absent.
    state->geometry_pass_entry = nullptr;
    state->tcs_patch_entry = nullptr;
    state->tes_variants[0] = nullptr;
    state->tes_variants[1] = nullptr;
    if (geometry) {
        const cpom_stage_executable* executable = cstate_stage_program(state, kGeometryStage);
        state->geometry_pass_entry = executable != nullptr ? cstate_find_variant(executable, 0) : nullptr;
    }
    if ((flags & CSTATE_STAGE_BIT_TESS_CONTROL) != 0) {
        const cpom_stage_executable* executable = cstate_stage_program(state, kTessControlStage);
        state->tcs_patch_entry = executable != nullptr ? cstate_find_variant(executable, 0) : nullptr;
    }
    if ((flags & CSTATE_STAGE_BIT_TESS_EVALUATION) != 0) {
        const cpom_stage_executable* evaluation = cstate_stage_program(state, kTessEvaluationStage);
        // With a geometry stage both slots get the same entry. Without one, transform feedback
        // decides the first slot only.
        const uint32_t first = geometry ? CSTATE_KEY_TES_GEOMETRY
                                        : (state->xfb_was_active != 0 ? CSTATE_KEY_TES_XFB : CSTATE_KEY_TES_A);
        const uint32_t second = geometry ? CSTATE_KEY_TES_GEOMETRY : CSTATE_KEY_TES_B;
        state->tes_variants[0] = cstate_find_variant(evaluation, first);
        state->tes_variants[1] = cstate_find_variant(evaluation, second);
    }
    // Only this flag is cleared here; program_changed stays as it was, and while it is set the
    // next call selects again.
    state->variants_dirty = 0;
}

// There is no dirty test, so each call repeats the lookup. compute_variant becomes null when the
// stage has no executable or no entry carries the key.
void cstate_select_compute_variant(cstate_draw_state* state)
{
    const uint32_t key = cstate_stage_variant_flag(state, kComputeStage) != 0 ? uint32_t{CSTATE_KEY_TILE_LOAD} : 0u;
    state->compute_variant =
        const_cast<cpom_variant_entry*>(cstate_find_variant(cstate_stage_program(state, kComputeStage), key));
}

const cpom_variant_entry* cstate_tes_variant_entry(const cstate_draw_state* state, uint32_t index)
{
    return index < 2 ? state->tes_variants[index] : nullptr;
}

const cpom_variant_entry* cstate_tcs_variant_entry(const cstate_draw_state* state)
{
    return state->tcs_patch_entry;
}

void cstate_set_render_target(cstate_draw_state* state, uint32_t index, const uint64_t* format, int32_t samples,
                              gles_context* context)
{
    if (index >= 8) {
        return;
    }
    cstate_draw_target& target = state->targets[index];
    // The comparisons need the old target, so they come before the stores below. Without a context
    // nothing is counted and the raster template keeps its sample pattern, but the target and its
    // blend state are still updated.
    if (context != nullptr) {
        const int samples_changed = target.samples != samples ? 1 : 0;
        cstate_count_change(context, kCounterSamples, samples_changed);
        cstate_count_change(context, kCounterTargets, samples_changed);
        cstate_count_change(context, kCounterFormat, samples_changed);
        // Only target 0 drives the sample pattern in the raster template.
        if (index == 0 && samples_changed != 0) {
            if (state->raster_template != nullptr) {
                cstate_set_sample_pattern(static_cast<uint8_t*>(state->raster_template),
                                          static_cast<uint32_t>(samples));
            }
            cstate_count_change(context, kCounterRaster, 1);
        }
        // Both words are read through their pointers, so rewriting a word in place and passing the
        // same pointer again does not show up as a change.
        const int format_changed = cobj_format_equal(FormatWord(target.format), FormatWord(format)) == 0 ? 1 : 0;
        cstate_count_change(context, kCounterFormat, format_changed);
    }
    // The pointer is kept, not the word. It must stay readable while it is bound, because later
    // calls, cstate_set_blend_target among them, read through it.
    target.format = format;
    target.samples = samples;
    cblend_state* blend = state->blend_targets[index];
    if (blend != nullptr) {
        const cobj_format word = FormatWord(format);
        cblend_state_set_target_format(blend, &word, static_cast<uint32_t>(samples));
    }
}

void cstate_set_render_target_count(cstate_draw_state* state, uint32_t count, gles_context* context)
{
    // Limited before the comparison, so asking for 9 when 8 are set is no change.
    if (count > 8) {
        count = 8;
    }
    if (context != nullptr) {
        const int changed = state->target_count != count ? 1 : 0;
        cstate_count_change(context, kCounterTargets, changed);
        cstate_count_change(context, kCounterFormat, changed);
    }
    state->target_count = count;
    // Blend states at or past the new count are not told; they get their sample info when the
    // count grows over them or they are bound again.
    for (uint32_t i = 0; i < count; ++i) {
        if (state->blend_targets[i] != nullptr) {
            cblend_state_set_sample_info(state->blend_targets[i], i, count);
        }
    }
}

void cstate_set_blend_target(cstate_draw_state* state, uint32_t index, cblend_state* blend, gles_context* context)
{
    if (index >= 8) {
        return;
    }
    state->blend_targets[index] = blend;
    if (blend == nullptr) {
        return;
    }
    // Hands the blend state what was set before it was bound, so targets and blend states can be
    // bound in either order.
    cblend_state_set_sample_info(blend, index, state->target_count);
    const cobj_format word = FormatWord(state->targets[index].format);
    cblend_state_set_target_format(blend, &word, static_cast<uint32_t>(state->targets[index].samples));
    // Set last, so the two calls above still run with the blend state's earlier context.
    blend->context = context;
}
