// Variants of the current program for the frame's key, and the internal
// programs they are built as.
#include "gles/cstate/program/gles_program_variant.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_uniform.h"
#include "umd/utils/secure/securec.h"

namespace {

// Shared by the whole process: filled once through the once-control below, then read by each
// internal link.
uint32_t g_link_limits[GLES_LINK_LIMIT_WORDS];
pthread_once_t g_link_limits_once = PTHREAD_ONCE_INIT;

// pthread_once takes a function without arguments, so this wrapper supplies the table.
void InitLinkLimits()
{
    gles_link_limits_init(g_link_limits);
}

// The change-record stage a new variant marks dirty.
constexpr uint32_t kVariantDirtyStage = 6;

// The source chunks of the program image, by cpom_shader_type.
constexpr const char* kSourceTags[GLES_PROGRAM_STAGE_TYPES] = {"VSRC", "FSRC", nullptr, "TSRC", "ESRC", "GSRC"};

// Gives up the list's own reference on the linked state. A holder with its own reference keeps
// that state alive after the node is gone. The caller unlinks the node first.
void FreeNode(gles_program_variant* node)
{
    gles_linked_state_release(node->linked);
    free(node);
}

// Clears each slot after its release, so a set can be passed here again without releasing a shader
// twice. Slots of stages the program lacks are null and go through the same call.
void ReleaseShaders(gles_internal_shader_set& set)
{
    for (cpom_shader*& shader : set.shaders) {
        cpom_shader_release(shader);
        shader = nullptr;
    }
}

// Fresh shaders compiled from the sources the program was linked with:
// the program's shader objects stay the application's, untouched by the
// frame key. False after recording the error.
bool CopySources(gles_context* context, const gles_linked_state* state, gles_internal_shader_set& out)
{
    cctx_context* driver = context->driver_context;
    for (cpom_shader_type type : CPOM_SHADER_TYPES) {
        // Two index spaces meet here: the program's shaders are ordered by stage, while the tags
        // and the output set are ordered by shader type. A type with a null tag is skipped even
        // when the program has such a shader.
        const cpom_shader* own = state->program->shaders[cpom_shader_stage(type)];
        if (own == nullptr || kSourceTags[type] == nullptr) {
            continue;
        }
        gles_binary_chunk chunk{};
        // A zero result from the chunk lookup does not tell an absent chunk from a failed copy. A
        // change of the context's error across the call does: absent falls through to the shader's
        // own source, failed ends the build.
        const uint32_t error_before = context->error_kind;
        if (state->binary != nullptr &&
            gles_program_binary_find_chunk(context, state->binary, state->binary_size, kSourceTags[type], &chunk) == 0 &&
            context->error_kind != error_before) {
            // The chunk was there but its copy failed (recorded).
            ReleaseShaders(out);
            return false;
        }
        const char* text = nullptr;
        uint64_t size = 0;
        if (chunk.found != 0) {
            text = reinterpret_cast<const char*>(chunk.data);
            // The chunk's size is only an upper bound, as the text may end in a zero byte earlier.
            // A 100-byte chunk with its terminator at offset 80 gives a length of 80.
            size = strnlen(text, chunk.size);
        } else {
            cpom_shader_get_source(own, &text, &size);
            size = text != nullptr ? strnlen(text, size) : 0;
        }
        // The length is handed on as a signed 32-bit value, so a longer source is refused before
        // the cast below could turn it negative. An empty source creates no shader and ends as a
        // plain failure, not as lack of memory.
        const bool has_text = text != nullptr && size != 0 && size <= INT32_MAX;
        cpom_shader* shader = has_text ? cpom_shader_create(driver, type) : nullptr;
        const int32_t length = static_cast<int32_t>(size);
        // A shader that cannot be made for a source that is there is memory
        // the driver lacks, and the application is told so.
        int rc = shader != nullptr ? cpom_shader_set_source(shader, driver, 1, &text, &length)
                                   : (has_text ? GLES_STATUS_NO_MEMORY : GLES_STATUS_FAILED);
        // An owned chunk is freed here whether or not setting the source worked, so neither the
        // text nor the chunk data may be read after this point.
        if (chunk.owned != 0) {
            cpom_free(const_cast<uint8_t*>(chunk.data));
        }
        if (rc == GLES_STATUS_OK) {
            rc = cpom_shader_compile(driver, shader, cpom_get_compiler_context(driver));
        }
        // Stored before the result is checked, so that the release on failure covers this shader
        // along with those of earlier types. A null shader always comes with a failed status,
        // which keeps the usable test below from reading through null.
        out.shaders[type] = shader;
        if (rc != GLES_STATUS_OK || shader->usable == 0) {
            if (rc == GLES_STATUS_NO_MEMORY) {
                gles_report_cpu_oom(context);
            }
            ReleaseShaders(out);
            return false;
        }
    }
    return true;
}

// Drops the least recently used node nothing else holds, once the list is
// full; a node in use stays, so the list may outgrow the limit only while
// more variants than that are alive at once.
void Trim(gles_program_binding* binding, const gles_linked_state* in_slot)
{
    // Runs before an insertion, so a list already at the limit makes room for the new node and
    // ends at the limit again.
    if (gles_program_variant_count(binding) < GLES_PROGRAM_VARIANT_LIMIT) {
        return;
    }
    gles_program_variant** victim = nullptr;
    for (gles_program_variant** at = &binding->variants; *at != nullptr; at = &(*at)->next) {
        const gles_linked_state* linked = (*at)->linked;
        // A count of one means that only the list holds the state. The walk does not stop at the
        // first match: the list runs from most to least recently used, so the last match is the
        // oldest. With A, B, C, D where only B and C are free to go, C is dropped.
        if (linked != in_slot && __atomic_load_n(&linked->reference_count, __ATOMIC_ACQUIRE) == 1) {
            victim = at;
        }
    }
    if (victim == nullptr) {
        return;
    }
    gles_program_variant* node = *victim;
    *victim = node->next;
    // Find reads through this pointer before it walks the list, so it must not outlive the node.
    if (binding->variant_last == node) {
        binding->variant_last = nullptr;
    }
    FreeNode(node);
}

// Moves a node to the head of the list: the list runs from the most to
// the least recently used.
void Touch(gles_program_binding* binding, gles_program_variant* node)
{
    // Works through the address of the link, so the head needs no special case. Touching C in A,
    // B, C first leaves A, B and then gives C, A, B; touching A unlinks it and puts it back in
    // front.
    for (gles_program_variant** at = &binding->variants; *at != nullptr; at = &(*at)->next) {
        if (*at == node) {
            *at = node->next;
            node->next = binding->variants;
            binding->variants = node;
            break;
        }
    }
    binding->variant_last = node;
}

// Tries the node used last before walking the list, since draws in a row often need the same one.
// Both the source key and the frame key must match. The order of the list is left alone; the
// caller moves a hit to the front with Touch.
gles_program_variant* Find(gles_program_binding* binding, const uint8_t* source_key, uint32_t frame_key)
{
    gles_program_variant* last = binding->variant_last;
    if (last != nullptr && last->frame_key == frame_key &&
        memcmp(last->source_key, source_key, GLES_PROGRAM_KEY_SIZE) == 0) {
        return last;
    }
    for (gles_program_variant* node = binding->variants; node != nullptr; node = node->next) {
        if (node->frame_key == frame_key && memcmp(node->source_key, source_key, GLES_PROGRAM_KEY_SIZE) == 0) {
            return node;
        }
    }
    return nullptr;
}

// Compiles fresh shaders, links them under the frame key and puts the result at the head of the
// list. The new state's uniforms still hold their initial values, so the caller must run CopyState
// before the variant is used.
gles_program_variant* Build(gles_context* context, gles_program_binding* binding, const uint8_t* source_key,
                            uint32_t frame_key)
{
    gles_internal_shader_set set{};
    if (!CopySources(context, binding->linked, set)) {
        return nullptr;
    }
    gles_linked_state* variant =
        gles_build_internal_program(context, &set, &binding->program->attribute_bindings, frame_key);
    ReleaseShaders(set);
    if (variant == nullptr) {
        return nullptr;
    }
    // Done only after the link has succeeded, so a failed build does not cost the list a usable
    // variant.
    Trim(binding, nullptr);
    auto* node = static_cast<gles_program_variant*>(calloc(1, sizeof(gles_program_variant)));
    if (node == nullptr) {
        gles_report_cpu_oom(context);
        // The reference from the build would have passed to the node; without a node it has to be
        // dropped here.
        gles_linked_state_release(variant);
        return nullptr;
    }
    node->next = binding->variants;
    node->linked = variant;
    memcpy(node->source_key, source_key, GLES_PROGRAM_KEY_SIZE);
    node->frame_key = frame_key;
    binding->variants = node;
    binding->variant_last = node;
    return node;
}

// The values glUniform* left in the per-location copies: the variant was
// built from the same sources, so a location holds the same value shape
// in both; one whose shape differs keeps its own value.
void CopyLocationValues(const gles_linked_state* from, gles_linked_state* to)
{
    if (from->uniforms == nullptr || to->uniforms == nullptr) {
        return;
    }
    const gles_location_table& source = from->uniforms->locations;
    gles_location_table& destination = to->uniforms->locations;
    // Only locations present in both maps are visited: lengths of 12 and 10 give locations 0 to 9.
    const uint32_t n = source.map_length < destination.map_length ? source.map_length : destination.map_length;
    for (uint32_t location = 0; location < n; ++location) {
        const uint32_t a = source.map[location];
        const uint32_t b = destination.map[location];
        // A map value at or past the entry count names no entry, so the location is skipped before
        // the arrays are indexed.
        if (a >= source.entry_count || b >= destination.entry_count) {
            continue;
        }
        const gles_location_entry& in = source.entries[a];
        const gles_location_entry& out = destination.entries[b];
        if (in.values != nullptr && out.values != nullptr && in.size == out.size && in.kind == out.kind) {
            memcpy_s(out.values, out.size, in.values, in.size);
        }
    }
}

// Brings the variant up to the program's present values, first the instance's state and then the
// per-location copies. If the instance copy fails, the location values are left untouched.
bool CopyState(gles_context* context, const gles_linked_state* from, gles_linked_state* to)
{
    if (cpom_program_instance_copy_state(context->driver_context, to->instance, from->instance) != 0) {
        CDBG_ERROR(CDBG_MODULE_GLES, "Copy program state failed.");
        return false;
    }
    CopyLocationValues(from, to);
    return true;
}

}  // namespace

// Walks the list on each call; there is no stored count that insertions and removals would have to
// keep in step.
uint32_t gles_program_variant_count(const gles_program_binding* binding)
{
    uint32_t n = 0;
    for (const gles_program_variant* node = binding->variants; node != nullptr; node = node->next) {
        ++n;
    }
    return n;
}

void gles_program_variants_free(gles_program_binding* binding)
{
    gles_program_variant* node = binding->variants;
    while (node != nullptr) {
        // Read before the node is freed, as its link is gone afterwards.
        gles_program_variant* next = node->next;
        FreeNode(node);
        node = next;
    }
    // Both pointers are cleared, which leaves an empty list that Find and Build can use again.
    binding->variants = nullptr;
    binding->variant_last = nullptr;
}

// On success the caller gets the program and, through the out pointer, its linked form. On failure
// both are null and only lack of memory is recorded as an error here.
cpom_program* gles_build_internal_cpom_program(gles_context* context, const gles_internal_shader_set* set,
                                               const cmpbe_strdict* bindings, cpom_linked_program** linked,
                                               uint32_t frame_key)
{
    *linked = nullptr;
    // Must come before the link parameters are set, since the table is all zero until the first
    // call fills it.
    pthread_once(&g_link_limits_once, InitLinkLimits);
    cctx_context* driver = context->driver_context;
    cpom_program* program = cpom_program_create(driver);
    if (program == nullptr) {
        gles_report_cpu_oom(context);
        return nullptr;
    }
    cpom_program_set_link_mode(program, 0);
    cpom_program_set_link_params(program, g_link_limits);
    cpom_shader* const* shaders = set->shaders;
    if (shaders[CPOM_SHADER_COMPUTE] != nullptr) {
        cpom_program_attach_shader(program, shaders[CPOM_SHADER_COMPUTE]);
    }
    if (shaders[CPOM_SHADER_VERTEX] != nullptr) {
        cpom_program_attach_shader(program, shaders[CPOM_SHADER_VERTEX]);
        // Attribute bindings concern vertex inputs, so a set without a vertex shader links without
        // them.
        cpom_program_set_attrib_bindings(program, bindings);
    }
    for (uint32_t type : {CPOM_SHADER_TESS_CONTROL, CPOM_SHADER_TESS_EVAL, CPOM_SHADER_GEOMETRY, CPOM_SHADER_FRAGMENT}) {
        if (shaders[type] != nullptr) {
            cpom_program_attach_shader(program, shaders[type]);
        }
    }
    if (shaders[CPOM_SHADER_FRAGMENT] != nullptr) {
        // The frame key enters the program here alone, as an option of the fragment shader, and
        // has to be set before the link. A set without a fragment shader links the same for any
        // key.
        cpom_shader_set_option70(shaders[CPOM_SHADER_FRAGMENT], frame_key);
    }
    program->has_pipeline = gles_shader_types_are_drawable(shaders) != 0 ? 1 : 0;
    cpom_dump_shader_sources(driver, program->shaders);
    int rc = cpom_program_link(driver, program, linked, cpom_get_compiler_context(driver));
    // The caller's bindings may go before the program.
    cpom_program_set_attrib_bindings(program, nullptr);
    // A link that reports success but yields nothing counts as a failure, so callers need not test
    // the linked program themselves.
    if (rc == GLES_STATUS_OK && *linked == nullptr) {
        rc = GLES_STATUS_FAILED;
    }
    if (rc != GLES_STATUS_OK) {
        if (rc == GLES_STATUS_NO_MEMORY) {
            gles_report_cpu_oom(context);
        }
        cpom_linked_program_release(*linked);
        *linked = nullptr;
        cpom_program_destroy(program);
        return nullptr;
    }
    return program;
}

// Turns the linked program into a state that can be drawn with: pipeline, uniforms, then the
// program binary. Once the state exists, each failure below releases it and returns null.
gles_linked_state* gles_build_internal_program(gles_context* context, const gles_internal_shader_set* set,
                                               const cmpbe_strdict* bindings, uint32_t frame_key)
{
    cpom_linked_program* linked = nullptr;
    cpom_program* program = gles_build_internal_cpom_program(context, set, bindings, &linked, frame_key);
    if (program == nullptr) {
        return nullptr;
    }
    gles_linked_state* state = gles_linked_state_create_for(context, program, linked);
    if (state == nullptr) {
        return nullptr;
    }
    state->retrievable_hint = 0;
    state->separable = 0;
    // The pipeline is made only for a drawable set of stages; a compute-only set goes straight to
    // the uniforms.
    if (gles_shader_types_are_drawable(set->shaders) != 0 &&
        gles_linked_state_create_pipeline(context, state->instance, state) != 0) {
        gles_linked_state_release(state);
        return nullptr;
    }
    if (gles_linked_state_setup_uniforms(context, state) != 0) {
        gles_linked_state_release(state);
        return nullptr;
    }
    // This call reports failure with zero, unlike the two setup calls above, where any nonzero
    // result is the failure.
    if (gles_program_binary_write(context, state, program->shaders, bindings, nullptr) == 0) {
        gles_linked_state_release(state);
        return nullptr;
    }
    // The frame key may change which targets the fragment code writes, so
    // the variant carries the masks of its own link, not the program's.
    if (set->shaders[CPOM_SHADER_FRAGMENT] != nullptr && state->linked != nullptr) {
        state->fragment_set_mask = state->linked->fragment_channels;
        state->fragment_keep_mask = state->linked->fragment_targets;
    }
    return state;
}

// Picks the variant of the current program for a frame key: look it up by source key and frame
// key, build it on a miss, then copy the program's state into it. Returns 1 with a null variant
// when no program is current, and 0 on failure.
int gles_program_variant_select(gles_context* context, uint32_t frame_key)
{
    gles_program_context_state& programs = context->programs;
    // Cleared first, so every early return leaves no variant selected instead of the previous
    // draw's.
    programs.variant = nullptr;
    gles_program_binding* binding = &programs.current;
    if (binding->program == nullptr) {
        return 1;
    }
    gles_linked_state* own = binding->linked;
    if (own == nullptr || own->program == nullptr || own->program->shaders[CPOM_STAGE_FRAGMENT] == nullptr) {
        return 0;
    }
    cpom_shader* const* stages = own->program->shaders;
    cpom_shader* const shaders[5] = {stages[CPOM_STAGE_VERTEX], stages[CPOM_STAGE_FRAGMENT],
                                     stages[CPOM_STAGE_TESS_CONTROL], stages[CPOM_STAGE_TESS_EVAL],
                                     stages[CPOM_STAGE_GEOMETRY]};
    uint8_t source_key[GLES_PROGRAM_KEY_SIZE] = {};
    // The key is taken from the current stages and the same attribute bindings that Build links
    // with, so changed bindings can lead to a different variant.
    if (cpom_variant_key(shaders, &binding->program->attribute_bindings, source_key, sizeof(source_key)) != 1) {
        return 0;
    }
    gles_program_variant* node = Find(binding, source_key, frame_key);
    if (node != nullptr) {
        Touch(binding, node);
        // Needed on a hit too, because the application may have set uniforms since this variant
        // was last used. If the copy fails, the variant is built anew below.
        if (!CopyState(context, own, node->linked)) {
            node = nullptr;
        }
    }
    if (node == nullptr) {
        node = Build(context, binding, source_key, frame_key);
        if (node == nullptr) {
            return 0;
        }
        // A variant built for this frame lives at least as long as the frame.
        gles_draw_call* call = context->draw_path != nullptr ? &context->draw_path->call : nullptr;
        if (gles_draw_keep_alive(context, call, node->linked) == 0 || !CopyState(context, own, node->linked)) {
            return 0;
        }
    }
    // Reached by both the found and the newly built variant, and only after the state copy, which
    // could otherwise overwrite what is set here.
    gles_builtin_fragment_samples(context, node->linked);
    programs.variant = node->linked;
    programs.view_dirty = 1;
    // The draw state rebuilds the stages it took from the program's own
    // linked state.
    cstate_mark_stage_dirty(programs.draw_cache, kVariantDirtyStage);
    return 1;
}

// The mask is used unchanged as the frame key: a mask of 5 selects or builds the variant with key
// 5, and going back to 0 finds the earlier one if it is still listed. The null test is needed
// because selection also returns 1 when no program is current.
int gles_recompile_fragment_srgb(gles_context* context, uint32_t srgb_mask)
{
    return gles_program_variant_select(context, srgb_mask) == 1 && context->programs.variant != nullptr ? 1 : 0;
}
