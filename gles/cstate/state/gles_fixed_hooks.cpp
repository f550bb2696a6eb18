/*
 * Forwards calls from a GLES context to the fixed-function layer through a table of function
 * pointers held in one process-wide atomic. Each entry point loads the table once, calls the
 * matching member if there is a table, and otherwise gives a neutral answer: nothing done, 0, -1
 * or zeroed output. The exception is gles_fixed_hook_module_init, which then reports failure, so
 * registration has to come before the first ES1 context is made. Members are called without a null
 * test of their own, so a table must fill them all.
 */
#include "gles/cstate/state/gles_fixed_hooks.h"

#include <atomic>

#include "gles/base/cdbg.h"

namespace {

// Only the pointer is kept, so a table must stay alive for as long as calls can reach it.
std::atomic<const gles_fixed_hooks*> g_hooks{nullptr};

// The acquire load pairs with the release half of the exchange in gles_fixed_hooks_register, so a
// reader that sees the pointer also sees the fields written before it.
const gles_fixed_hooks* Hooks()
{
    return g_hooks.load(std::memory_order_acquire);
}

}  // namespace

const gles_fixed_hooks* gles_fixed_hooks_register(const gles_fixed_hooks* hooks)
{
    // Swapping in one step hands back the table that was replaced; passing null unregisters.
    return g_hooks.exchange(hooks, std::memory_order_acq_rel);
}

int gles_fixed_hook_module_init(gles_context* context)
{
    const gles_fixed_hooks* hooks = Hooks();
    if (hooks == nullptr) {
        static std::atomic<bool> logged{false};
        // exchange returns the old value, so one thread alone sees false and logs, even when
        // several fail at once.
        if (!logged.exchange(true)) {
            CDBG_ERROR(CDBG_MODULE_GLES, "%s", "no GLES1 fixed-function layer is registered");
        }
        return 1;
    }
    return hooks->module_init(context);
}

void gles_fixed_hook_module_term(gles_context* context)
{
    if (const gles_fixed_hooks* hooks = Hooks()) {
        hooks->module_term(context);
    }
}

int gles_fixed_hook_prepare_program(gles_context* context, gles_draw_call* call)
{
    const gles_fixed_hooks* hooks = Hooks();
    return hooks != nullptr ? hooks->prepare_program(context, call) : 0;
}

int gles_fixed_hook_prepare_draw_texture(gles_context* context)
{
    const gles_fixed_hooks* hooks = Hooks();
    return hooks != nullptr ? hooks->prepare_draw_texture(context) : 0;
}

int32_t gles_fixed_hook_drawtex_stream_location(gles_context* context, uint32_t stream)
{
    const gles_fixed_hooks* hooks = Hooks();
    return hooks != nullptr ? hooks->drawtex_stream_location(context, stream) : -1;
}

void gles_fixed_hook_set_colour_uniform(gles_context* context, float r, float g, float b, float a)
{
    if (const gles_fixed_hooks* hooks = Hooks()) {
        hooks->set_colour_uniform(context, r, g, b, a);
    }
}

int gles_fixed_hook_set_capability(gles_context* context, uint32_t capability, int enable)
{
    const gles_fixed_hooks* hooks = Hooks();
    return hooks != nullptr ? hooks->set_capability(context, capability, enable) : 0;
}

int gles_fixed_hook_is_enabled(gles_context* context, uint32_t capability)
{
    const gles_fixed_hooks* hooks = Hooks();
    return hooks != nullptr ? hooks->is_enabled(context, capability) : 0;
}

int gles_fixed_hook_line_smooth(gles_context* context)
{
    const gles_fixed_hooks* hooks = Hooks();
    return hooks != nullptr ? hooks->line_smooth(context) : 0;
}

void gles_fixed_hook_set_array_flag(gles_context* context, int colour_array)
{
    if (const gles_fixed_hooks* hooks = Hooks()) {
        hooks->set_array_flag(context, colour_array);
    }
}

void gles_fixed_hook_get_target_units(gles_context* context, uint32_t target, uint32_t out[3])
{
    if (const gles_fixed_hooks* hooks = Hooks()) {
        hooks->get_target_units(context, target, out);
        return;
    }
    // Callers read all three masks, so they are cleared here to mean no unit for the target.
    for (uint32_t i = 0; i < 3; ++i) {
        out[i] = 0;
    }
}

void gles_fixed_hook_list_enabled_units(gles_context* context, void (*visit)(void* user, uint32_t unit, uint32_t target),
                                        void* user)
{
    if (const gles_fixed_hooks* hooks = Hooks()) {
        hooks->list_enabled_units(context, visit, user);
    }
}

void gles_fixed_hook_matrix_defaults(gles_context* context)
{
    if (const gles_fixed_hooks* hooks = Hooks()) {
        hooks->matrix_defaults(context);
    }
}

void gles_fixed_hook_select_matrix(gles_context* context)
{
    if (const gles_fixed_hooks* hooks = Hooks()) {
        hooks->select_matrix(context);
    }
}
