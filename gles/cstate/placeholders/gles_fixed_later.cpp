// PLACEHOLDER: see gles_fixed_later.h.
#include "gles/cstate/placeholders/gles_fixed_later.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <type_traits>

#include "gles/base/cdbg.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/placeholders/gles_placeholder.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// Owns the fixed-function state of an ES1 context and records the calls whose work is not done
// here. gles_fixed_state_create builds the state and its two uniform blocks and hangs them on the
// context, gles_fixed_state_get hands them to the other functions, and gles_fixed_state_destroy
// takes them off again. Colour changes go through gles_fixed_publish into the fragment block. The
// bodies generated from the .inc list, and the array flag setter, instead pass their arguments
// through FixedCallWord into the context's single call record, where each call replaces the one
// before.
template <typename T>
uint64_t FixedCallWord(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        return F32ToU32(static_cast<float>(value));
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
        return static_cast<uint64_t>(value);
    }
}

// Replaces the whole record, so argument words beyond arg_count are zero and nothing of a longer
// earlier call remains. The body pointer is kept, not copied; callers pass __func__, whose storage
// lasts as long as the program.
template <typename... A>
void StoreFixedCall(const char* body, gles_context* context, A... args)
{
    // A body with more than eight arguments after the context fails to compile rather than overrun
    // args.
    static_assert(sizeof...(A) <= sizeof(gles_fixed_call_stub::args) / sizeof(uint64_t));
    gles_fixed_call_stub& stub = context->stubs.fixed_call;
    stub = gles_fixed_call_stub{body, stub.calls + 1, static_cast<uint32_t>(sizeof...(A)), {FixedCallWord(args)...}};
}

// Four floats from here fill bytes 384 to 399 of the 848-byte fragment block.
constexpr uint32_t kFragmentColourOffset = 384;

}  // namespace

gles_fixed_state* gles_fixed_state_get(gles_context* context)
{
    return static_cast<gles_fixed_state*>(context->fixed_function);
}

int gles_fixed_state_create(gles_context* context)
{
    auto* state = static_cast<gles_fixed_state*>(calloc(1, sizeof(gles_fixed_state)));
    uint8_t* vertex = static_cast<uint8_t*>(calloc(1, kGlesFixedVertexBlockSize));
    uint8_t* fragment = static_cast<uint8_t*>(calloc(1, kGlesFixedFragmentBlockSize));
    // free accepts null, so one path covers whichever allocation failed. The context is not
    // touched until everything is built.
    if (state == nullptr || vertex == nullptr || fragment == nullptr) {
        free(state);
        free(vertex);
        free(fragment);
        return 0;
    }
    // Model-view selected; every matrix the identity and due for upload.
    gles_fixed_matrices& m = state->matrices;
    for (gles_matrix_stack* stack : {&m.model_view, &m.projection}) {
        UtilsMathMat4MakeIdentity(&stack->records[0]);
        // Depth counts the matrices in use, so a fresh stack has one, in records[0]; the records
        // above it stay zero rather than identity.
        stack->depth = 1;
    }
    for (gles_matrix_stack& stack : m.texture) {
        UtilsMathMat4MakeIdentity(&stack.records[0]);
        stack.depth = 1;
    }
    for (gles_matrix& palette : m.palette) {
        UtilsMathMat4MakeIdentity(&palette);
    }
    // These point into the state itself, so it must stay at its address: a byte copy would still
    // select the matrices of the original.
    m.current = &m.model_view.records[0];
    m.current_depth = &m.model_view.depth;
    m.current_limit = kGlesMatrixStackDepth;
    m.current_bit = 1;
    // Eleven bits: model-view, projection, palette and the eight texture units at bits 3 to 10.
    m.change_mask = 0x7FF;
    state->vertex_block = vertex;
    state->fragment_block = fragment;
    state->fog_density = 1.0f;
    state->fog_end = 1.0f;
    state->fog_mode = 2;
    state->point_size = 1.0f;
    // The _fixed members hold the same value in 16.16 form, where 0x10000 is 1.0; both forms must
    // change together.
    state->point_size_fixed = 0x10000;
    state->point_max = 1024.0f;  // the largest point the rasteriser draws
    state->point_max_fixed = 1024 * 0x10000;
    state->point_fade = 1.0f;
    state->point_fade_fixed = 0x10000;
    // GL_MODULATE, combining the texture with the previous unit's colour
    // and the constant.
    for (gles_fixed_tex_env& env : state->tex_env) {
        env.rgb_scale = 1;
        env.alpha_scale = 1;
        env.mode = 2;
        env.combine_rgb = 1;
        env.combine_alpha = 1;
        const uint32_t sources[3] = {0, 3, 1};
        const uint32_t operands_rgb[3] = {0, 0, 2};
        for (uint32_t i = 0; i < 3; ++i) {
            // Argument 0 is the texture's colour, 1 the previous colour, 2 the constant's alpha.
            // The alpha operand is source alpha for all three, and 255 makes each source refer to
            // the unit that owns it.
            env.argument[i] = gles_fixed_tex_argument{sources[i], sources[i], operands_rgb[i], 2, 255, 255};
        }
    }
    context->fixed_function = state;
    const float white[4] = {1, 1, 1, 1};
    gles_fixed_publish(fragment, kGlesFixedFragmentBlockSize, kFragmentColourOffset, white, sizeof(white));
    return 1;
}

void gles_fixed_state_destroy(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state != nullptr) {
        // The blocks are reachable only through the state, so they go first. Clearing the
        // context's pointer makes a second destroy do nothing.
        free(state->vertex_block);
        free(state->fragment_block);
        free(state);
        context->fixed_function = nullptr;
    }
}

void gles_fixed_publish(uint8_t* block, uint32_t block_size, uint32_t offset, const void* values, uint32_t bytes)
{
    // An offset past the end becomes a null destination with no room, which also keeps block_size
    // - offset from wrapping. At offset 384 of 848 there are 464 bytes left.
    uint8_t* destination = block != nullptr && offset <= block_size ? block + offset : nullptr;
    if (memcpy_s(destination, destination != nullptr ? block_size - offset : 0, values, bytes) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", "memcpy_sp failed");
    }
}

void gles_fixed_set_colour_uniform(gles_context* context, float r, float g, float b, float a)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", "params are NULL");
        return;
    }
    const float colour[4] = {r, g, b, a};
    gles_fixed_publish(state->fragment_block, kGlesFixedFragmentBlockSize, kFragmentColourOffset, colour,
                       sizeof(colour));
}

void gles_fixed_set_array_flag(gles_context* context, int colour_array)
{
    StoreFixedCall(__func__, context, colour_array);
}

// args is a parenthesised list that starts with the context, so writing it after GLES_FIXED_STORE
// forms the call. The store comes first so that the arguments are kept whatever the placeholder
// body then returns, and __func__ names the generated function.
#define GLES_FIXED_BODY(ret, name, params, args, answer, outputs) \
    ret name params                                              \
    {                                                            \
        GLES_FIXED_STORE args;                                   \
        GLES_PLACEHOLDER_BODY(ret, FAILS, answer, outputs);      \
    }
#define GLES_FIXED_STORE(...) StoreFixedCall(__func__, __VA_ARGS__)
#include "gles/cstate/placeholders/gles_fixed_later.inc"
#undef GLES_FIXED_STORE
#undef GLES_FIXED_BODY
