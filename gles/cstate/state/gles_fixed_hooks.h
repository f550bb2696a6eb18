// The GLES1 fixed-function layer (gles/fixed) lies above the context: the
// context's modules, state commands, queries and draws reach it only
// through these hooks, which the GL entry layer registers with the other
// upper layers when the library is loaded.  The context's fixed-function
// state itself (gles_fixed.h) is part of the context.
#ifndef GLES_CSTATE_STATE_GLES_FIXED_HOOKS_H
#define GLES_CSTATE_STATE_GLES_FIXED_HOOKS_H

#include <stdint.h>

struct gles_context;
struct gles_draw_call;

struct gles_fixed_hooks {
    int (*module_init)(gles_context* context);
    void (*module_term)(gles_context* context);
    int (*prepare_program)(gles_context* context, gles_draw_call* call);
    int (*prepare_draw_texture)(gles_context* context);
    int32_t (*drawtex_stream_location)(gles_context* context, uint32_t stream);
    void (*set_colour_uniform)(gles_context* context, float r, float g, float b, float a);
    int (*set_capability)(gles_context* context, uint32_t capability, int enable);
    int (*is_enabled)(gles_context* context, uint32_t capability);
    int (*line_smooth)(gles_context* context);
    void (*set_array_flag)(gles_context* context, int colour_array);
    void (*get_target_units)(gles_context* context, uint32_t target, uint32_t out[3]);
    void (*list_enabled_units)(gles_context* context, void (*visit)(void* user, uint32_t unit, uint32_t target),
                               void* user);
    void (*matrix_defaults)(gles_context* context);
    void (*select_matrix)(gles_context* context);
};

// Returns the hooks registered before (null for none).
const gles_fixed_hooks* gles_fixed_hooks_register(const gles_fixed_hooks* hooks);

// The context's calls into the layer.  Without registered hooks an ES1
// context cannot be made (its module fails, logged once), and the others
// answer as for a context without fixed-function state, as the layer
// itself answers for an ES2 context.
int gles_fixed_hook_module_init(gles_context* context);
void gles_fixed_hook_module_term(gles_context* context);
int gles_fixed_hook_prepare_program(gles_context* context, gles_draw_call* call);
int gles_fixed_hook_prepare_draw_texture(gles_context* context);
int32_t gles_fixed_hook_drawtex_stream_location(gles_context* context, uint32_t stream);
void gles_fixed_hook_set_colour_uniform(gles_context* context, float r, float g, float b, float a);
int gles_fixed_hook_set_capability(gles_context* context, uint32_t capability, int enable);
int gles_fixed_hook_is_enabled(gles_context* context, uint32_t capability);
int gles_fixed_hook_line_smooth(gles_context* context);
void gles_fixed_hook_set_array_flag(gles_context* context, int colour_array);
void gles_fixed_hook_get_target_units(gles_context* context, uint32_t target, uint32_t out[3]);
void gles_fixed_hook_list_enabled_units(gles_context* context, void (*visit)(void* user, uint32_t unit, uint32_t target),
                                        void* user);
void gles_fixed_hook_matrix_defaults(gles_context* context);
void gles_fixed_hook_select_matrix(gles_context* context);

#endif
