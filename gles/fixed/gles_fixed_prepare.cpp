// The programs every OpenGL ES 1.1 draw runs: generated from the packed
// keys by the compiler's fixed-function generators (or, for the
// draw-texture commands, from the driver's own small vertex text), loaded
// as stage binaries, cached by key, and installed into the one working
// program whose instance the pipelines run.
#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cpom/install/cpom_binary_load.h"
#include "gles/cpom/cpom_fixed.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/fixed/gles_fixed_program.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_program_stage_info.h"
#include "gles/cstate/state/gles_state_internal.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/core/layout.h"

namespace
{

constexpr uint32_t kDrawTextureClass = 10;
constexpr uint32_t kDrawTextureLayoutWord1 = 0xFFu;

void* GeneratorAllocate(uint32_t size)
{
    return size == 0 ? nullptr : malloc(size);
}

void GeneratorFree(void* block)
{
    free(block);
}

cpom_refcounted* Shared(cpom_pipeline* pipeline)
{
    return &pipeline->header;
}

// Finds the vertex program of the key or generates it.
int VertexProgram(gles_context* context, gles_fixed_state* state, const gles_fixed_vertex_key* key,
                  gles_fixed_vertex_entry** entry)
{
    uint32_t hash = 0;
    *entry = gles_fixed_find_vertex_program(state, key, &hash);
    return *entry != nullptr ? GLES_STATUS_OK : gles_fixed_generate_vertex_program(context, key, entry);
}

int FragmentProgram(gles_context* context, gles_fixed_state* state, const gles_fixed_fragment_key* key,
                    gles_fixed_fragment_entry** entry)
{
    uint32_t hash = 0;
    *entry = gles_fixed_find_fragment_program(state, key, &hash);
    return *entry != nullptr ? GLES_STATUS_OK : gles_fixed_generate_fragment_program(context, key, entry);
}

// The pipeline of the two entries under `key`, made on a miss over the
// program instance: null after recording the error.
gles_fixed_pipeline_entry* Pipeline(gles_context* context, gles_fixed_state* state, uint32_t key,
                                    const gles_fixed_vertex_entry* vertex, const gles_fixed_fragment_entry* fragment)
{
    gles_fixed_pipeline_entry* entry = gles_fixed_find_pipeline(state, key, vertex, fragment);
    if (entry != nullptr) {
        return entry;
    }
    entry = gles_fixed_acquire_pipeline_entry(context, key, vertex, fragment);
    if (entry == nullptr) {
        gles_report_cpu_oom(context);
        return nullptr;
    }
    cpom_pipeline_attach_program(entry->pipeline, state->instance);
    if (cpom_pipeline_link_stages(entry->pipeline) != GLES_STATUS_OK) {
        // A pipeline whose stages were not matched is never found again.
        entry->key = 0;
        gles_report_cpu_oom(context);
        return nullptr;
    }
    // The working program is what the stages share: the pipeline keeps it
    // for as long as it lives, whoever else lets it go.
    cpom_linked_program_retain(&state->working_program->linked);
    entry->stage_resources = &state->working_program->linked;
    return entry;
}

void Bind(gles_context* context, cpom_pipeline* pipeline)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path != nullptr) {
        cstate_set_program(&path->state, reinterpret_cast<cstate_refcounted*>(Shared(pipeline)));
        cstate_mark_program_dirty(&path->state);
    }
}

// Both programs of a draw, installed: 1, or 0 after recording the error
// (an installation failure drops the draw without one).
int Programs(gles_context* context, gles_fixed_state* state, const gles_fixed_vertex_key* vertex_key,
             const gles_fixed_fragment_key* fragment_key, gles_fixed_vertex_entry** vertex,
             gles_fixed_fragment_entry** fragment)
{
    if (VertexProgram(context, state, vertex_key, vertex) != GLES_STATUS_OK ||
        FragmentProgram(context, state, fragment_key, fragment) != GLES_STATUS_OK) {
        gles_report_cpu_oom(context);
        return 0;
    }
    return gles_fixed_install_programs(context, *vertex, *fragment);
}

// The working program is shared: the state holds it, and so does the
// instance over it, which every pipeline a frame still runs holds in turn.
// The last of them frees it, so a frame that completes after the context
// ended never reaches freed memory.
void WorkingProgramDestroy(cpom_linked_program* linked)
{
    cpom_fixed_program* program = CONTAINER_OF(linked, cpom_fixed_program, linked);
    cpom_fixed_program_release_link(program);
    free(program);
}

// What the draw's blend link reads of the generated fragment stage: its
// register need and where its jump to target 0's blend shader sits (at the
// end of its code), and the state's word the link writes.
void HandOverFragmentStage(gles_context* context, gles_fixed_state* state, const gles_fixed_fragment_entry& fragment)
{
    gles_program_draw_info* info = context->programs.draw_info;
    const cpom_stage_variant& code = fragment.program.variants[0];
    info->fixed_blend = cstate_fixed_blend{};
    info->fixed_blend.fragment_components = code.total_size;
    info->fixed_blend.slot_base = code.code_size;
    info->fixed_blend.blend_start = &state->blend_start;
    info->record.fixed_blend = &info->fixed_blend;
    // The generated stage always writes target 0's colour, all of it.
    info->record.colour_output = 1;
    info->record.coverage = 0xF;
}

// The state writes its two uniform blocks in place, so nothing else tells
// the draw path its last copy of them is stale: every fixed-function draw
// counts them changed, and the draw copies them afresh.
void TouchUniformBlocks(gles_fixed_state* state)
{
    for (const uint32_t stage : {CPOM_STAGE_VERTEX, CPOM_STAGE_FRAGMENT}) {
        cpom_stage_record* record = state->instance != nullptr ? state->instance->stages[stage] : nullptr;
        if (record != nullptr && record->storage != nullptr) {
            ++record->storage->change_counter;
        }
    }
}

// glAlphaFunc and GL_ALPHA_TEST write the alpha-test function and the
// half-float reference into the context's fixed-function key word; the
// generated fragment stage reads them from word 1 of the fragment key.
void TakeAlphaTest(gles_context* context, gles_fixed_state* state)
{
    using namespace GlesState;
    constexpr uint32_t fields = ((1u << kFixedKeyAlphaRefWidth) - 1u) << kFixedKeyAlphaRefShift |
                                ((1u << kFixedKeyAlphaFunctionWidth) - 1u) << kFixedKeyAlphaFunctionShift;
    uint32_t& word = state->fragment_key.words[1];
    word = (word & ~fields) | (context->state.fixed_key & fields);
}

}  // namespace

int gles_fixed_program_init(gles_context* context, gles_fixed_state* state)
{
    state->template_program = static_cast<cpom_fixed_program*>(calloc(1, sizeof(cpom_fixed_program)));
    state->working_program = static_cast<cpom_fixed_program*>(calloc(1, sizeof(cpom_fixed_program)));
    if (state->template_program == nullptr || state->working_program == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    state->blend_start = CSTATE_BLEND_START_UNUSED;
    cpom_fixed_program_template(state->template_program);
    memcpy(state->working_program, state->template_program, sizeof(cpom_fixed_program));
    state->working_program->linked.destroy = WorkingProgramDestroy;
    state->working_program->linked.reference_count = 1;
    state->instance = cpom_program_instance_create(context->driver_context, &state->working_program->linked);
    if (state->instance == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cpom_program_instance_set_storage(state->instance, state->vertex_block, kGlesFixedVertexBlockSize,
                                      state->fragment_block, kGlesFixedFragmentBlockSize);
    if (cpom_fixed_sampler_records_create(context->driver_context, &state->sampler_uniforms,
                                          &state->sampler_bindings) != GLES_STATUS_OK) {
        state->sampler_uniforms = nullptr;
        state->sampler_bindings = nullptr;
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t unit = 0; unit < CPOM_FIXED_SAMPLER_UNITS; ++unit) {
        gles_fixed_bind_sampler(state, unit, static_cast<int32_t>(unit));
    }
    return GLES_STATUS_OK;
}

void gles_fixed_program_term(gles_context* context, gles_fixed_state* state)
{
    // The draw program record handed over for the last draw goes first.
    gles_program_draw_info_free(context);
    // The draw state must not keep running a pipeline over the instance
    // (a path that was never made, or is already gone, holds none).
    gles_draw_path* path = context->draw_path;
    if (path != nullptr) {
        cstate_set_program(&path->state, nullptr);
    }
    cpom_free(state->sampler_uniforms);
    cpom_free(state->sampler_bindings);
    state->sampler_uniforms = nullptr;
    state->sampler_bindings = nullptr;
    if (state->instance != nullptr) {
        cpom_program_instance_release(state->instance);
        state->instance = nullptr;
    }
    if (state->working_program != nullptr) {
        cpom_linked_program_release(&state->working_program->linked);
    }
    free(state->template_program);
    state->working_program = nullptr;
    state->template_program = nullptr;
}

void gles_fixed_bind_sampler(gles_fixed_state* state, uint32_t unit, int32_t texture_slot)
{
    if (state->instance != nullptr && state->sampler_uniforms != nullptr && unit < CPOM_FIXED_SAMPLER_UNITS) {
        cpom_uniform_store_sampler_unit(state->instance, &state->sampler_uniforms[unit], texture_slot);
    }
}

int gles_fixed_generate_vertex_program(gles_context* context, const gles_fixed_vertex_key* key,
                                       gles_fixed_vertex_entry** out)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (key == nullptr || out == nullptr || state == nullptr) {
        return GLES_STATUS_FAILED;
    }
    gles_fixed_vertex_entry* entry = nullptr;
    const int acquired = gles_fixed_acquire_vertex_entry(context, &entry);
    if (acquired != GLES_STATUS_OK) {
        return acquired;
    }
    uint32_t size = 0;
    uint32_t mask = 0;
    void* binary = (key->words[0] & kGlesVkDrawTexture) != 0
                       ? gles_fixed_vertex_source(key, &size, &mask)
                       : cmpbe_vertex_shadergen_generate_shader_with_mask(key->words, &size, &mask,
                                                                          GeneratorAllocate, GeneratorFree);
    if (binary == nullptr) {
        return GLES_STATUS_FAILED;
    }
    gles_fixed_reset_vertex_entry(state, entry);
    entry->attribute_mask = mask;
    const int loaded =
        cpom_binary_program_load(context->driver_context, &entry->program, CPOM_STAGE_VERTEX, binary, size,
                                 &entry->attributes);
    free(binary);
    if (loaded != GLES_STATUS_OK) {
        return loaded;
    }
    const int stored = gles_fixed_store_vertex_entry(context, entry, key);
    if (stored != GLES_STATUS_OK) {
        return stored;
    }
    *out = entry;
    return GLES_STATUS_OK;
}

int gles_fixed_generate_fragment_program(gles_context* context, const gles_fixed_fragment_key* key,
                                         gles_fixed_fragment_entry** out)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (key == nullptr || out == nullptr || state == nullptr) {
        return GLES_STATUS_FAILED;
    }
    gles_fixed_fragment_entry* entry = nullptr;
    const int acquired = gles_fixed_acquire_fragment_entry(context, &entry);
    if (acquired != GLES_STATUS_OK) {
        return acquired;
    }
    uint32_t size = 0;
    void* binary = cmpbe_fragment_shadergen_generate_shader(key->words, &size, nullptr, GeneratorAllocate,
                                                            GeneratorFree);
    if (binary == nullptr) {
        return GLES_STATUS_FAILED;
    }
    gles_fixed_reset_fragment_entry(state, entry);
    const int loaded =
        cpom_binary_program_load(context->driver_context, &entry->program, CPOM_STAGE_FRAGMENT, binary, size, nullptr);
    free(binary);
    if (loaded != GLES_STATUS_OK) {
        return loaded;
    }
    const int stored = gles_fixed_store_fragment_entry(state, entry, key);
    if (stored != GLES_STATUS_OK) {
        return stored;
    }
    *out = entry;
    return GLES_STATUS_OK;
}

int gles_fixed_install_programs(gles_context* context, const gles_fixed_vertex_entry* vertex,
                                const gles_fixed_fragment_entry* fragment)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr || fragment == nullptr || state->working_program == nullptr) {
        return 0;
    }
    // The assembly starts from the template's whole record; the working
    // program's own destroy operation and count (its holders) stay.  Only
    // this thread creates or drops holders while the context lives.
    cpom_linked_program& linked = state->working_program->linked;
    void (*const destroy)(cpom_linked_program*) = linked.destroy;
    const int32_t holders = __atomic_load_n(&linked.reference_count, __ATOMIC_ACQUIRE);
    const int assembled =
        cpom_fixed_program_assemble(context->driver_context, state->template_program, state->working_program,
                                    &fragment->program, vertex != nullptr ? &vertex->program : nullptr,
                                    vertex != nullptr ? &vertex->attributes : nullptr);
    linked.destroy = destroy;
    __atomic_store_n(&linked.reference_count, holders, __ATOMIC_RELEASE);
    return assembled == GLES_STATUS_OK ? 1 : 0;
}

int gles_fixed_prepare_program(gles_context* context, gles_draw_call* call)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr || call == nullptr) {
        return 0;
    }
    const uint32_t primitive_class = call->topology;
    // The texture units, lights, point state, matrices and alpha test feed
    // the keys below, so they are brought up to date first.
    gles_fixed_encode_texture_units(context, primitive_class, 0);
    if ((state->flags & kGlesFixedLightingChanged) != 0) {
        gles_fixed_update_lighting(context);
    }
    gles_fixed_update_point_state(context, primitive_class);
    gles_fixed_upload_matrices(context);
    TakeAlphaTest(context, state);
    // Fog and lighting need eye-space positions from the vertex program.
    const bool eye = (state->flags & (kGlesFixedFog | kGlesFixedLighting)) != 0;
    gles_fixed_vertex_key_set(&state->vertex_key, 0, 2, 1, eye ? 1 : 0);
    // The programs for the keys, from the cache or built now.
    gles_fixed_vertex_entry* vertex = nullptr;
    gles_fixed_fragment_entry* fragment = nullptr;
    if (Programs(context, state, &state->vertex_key, &state->fragment_key, &vertex, &fragment) == 0) {
        return 0;
    }
    // The pipeline is cached under both programs' hashes together.
    const uint32_t key = gles_fixed_pipeline_key(gles_fixed_vertex_hash(&vertex->key), fragment->hash);
    gles_fixed_pipeline_entry* pipeline = Pipeline(context, state, key, vertex, fragment);
    if (pipeline == nullptr) {
        return 0;
    }
    // The draw holds the pipeline and both programs until it has run.
    Bind(context, pipeline->pipeline);
    if (gles_draw_keep_alive(context, call, Shared(pipeline->pipeline)) == 0 ||
        gles_draw_keep_alive(context, call, &pipeline->header) == 0) {
        return 0;
    }
    context->vertex_arrays.active_attrib_mask = vertex->attribute_mask;
    if (gles_draw_keep_alive(context, call, &vertex->header) == 0 ||
        gles_draw_keep_alive(context, call, &fragment->header) == 0) {
        return 0;
    }
    TouchUniformBlocks(state);
    // The draw's descriptors read the programs as those of program objects
    // are read, and the fragment stage's blend link besides.
    if (gles_program_hand_over(context) == 0) {
        return 0;
    }
    HandOverFragmentStage(context, state, *fragment);
    return 1;
}

int gles_fixed_prepare_draw_texture(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    gles_draw_path* path = gles_draw_path_get(context);
    if (state == nullptr || path == nullptr) {
        return 0;
    }
    // The units go into the keys without cube maps or projection, which
    // draw-texture does not sample.
    gles_fixed_encode_texture_units(context, kDrawTextureClass, 1);
    // Its vertex program only places the rectangle; fog is kept.
    gles_fixed_vertex_key vertex_key = {};
    vertex_key.words[0] = kGlesVkDrawTexture | (state->vertex_key.words[0] & kGlesVkFog);
    vertex_key.words[1] = state->vertex_key.words[1] & kDrawTextureLayoutWord1;
    // The alpha test applies as to any draw; the fragments take the current
    // colour, and neither two-sided lighting nor clip planes apply.
    TakeAlphaTest(context, state);
    gles_fixed_fragment_key fragment_key = state->fragment_key;
    gles_fixed_fragment_key_set(&fragment_key, 0, kGlesFkColourSourceShift, kGlesFkColourSourceWidth,
                                kGlesFkColourCurrent);
    fragment_key.words[0] &= ~(kGlesFkTwoSide | kGlesFkClipPlane);
    // The programs for the keys; the pipeline is cached under the fragment
    // program's hash alone.
    gles_fixed_vertex_entry* vertex = nullptr;
    gles_fixed_fragment_entry* fragment = nullptr;
    if (Programs(context, state, &vertex_key, &fragment_key, &vertex, &fragment) == 0) {
        return 0;
    }
    gles_fixed_pipeline_entry* pipeline = Pipeline(context, state, fragment->hash, nullptr, fragment);
    if (pipeline == nullptr) {
        return 0;
    }
    Bind(context, pipeline->pipeline);
    // The vertex entry stays with the draw too: the frame runs its code.
    if (gles_draw_keep_alive(context, &path->call, &fragment->header) == 0 ||
        gles_draw_keep_alive(context, &path->call, &pipeline->header) == 0 ||
        gles_draw_keep_alive(context, &path->call, &vertex->header) == 0) {
        return 0;
    }
    state->drawtex_attribute_mask = vertex->attribute_mask;
    TouchUniformBlocks(state);
    // The draw's stage bindings read the programs' uniforms and textures as
    // those of any fixed-function draw.
    return gles_program_hand_over(context) != 0 ? 1 : 0;
}

int32_t gles_fixed_drawtex_stream_location(gles_context* context, uint32_t stream)
{
    const gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr || stream > kGlesFixedUnits) {
        return -1;
    }
    const uint32_t slot = stream == 0 ? GLES_ES1_POSITION : GLES_ES1_TEXCOORD0 + stream - 1;
    return gles_fixed_drawtex_location(state->drawtex_attribute_mask, slot);
}
