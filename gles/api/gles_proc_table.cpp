// The table rows come from the same list as the entry points, so a name,
// its entry point and its id cannot drift apart.
#include "gles/api/gles_proc_table.h"

#define GL_GLEXT_PROTOTYPES 1
// The ES2/3 extension header first: the ES1 one marks KHR_debug as
// declared without declaring its commands.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include "gles/api/gles_api_table.h"
#include "gles/api/gles_qorvix.h"
#include "gles/base/cctx.h"
#include "gles/base/cutils.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cstate/draw/pso/cblend_shader_cache.h"
#include "gles/cframe/passes/cframe_builtin_clear.h"
#include "gles/cframe/passes/cframe_pass_builder.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_debug.h"
#include "gles/cstate/objects/gles_egl_objects.h"
#include "gles/cstate/placeholders/gles_placeholder.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "gles/egl/egl_client_api.h"
#include "gles/fixed/gles_fixed.h"

namespace {

#define GLES_API(id, name, gate, result, steps, ret, params, args) {#name, sizeof(#name) - 1, reinterpret_cast<gles_proc>(&name)},
const gles_proc_entry g_proc_table[] = {
#include "gles/api/gles_api_names.inc"
};

#define GLES_API(id, name, gate, result, steps, ret, params, args) #name,
const char* const g_api_names[] = {
    nullptr,
#include "gles/api/gles_api_names.inc"
};

constexpr uint32_t kTableSize = sizeof(g_proc_table) / sizeof(g_proc_table[0]);

// Ids are positions: a row out of place would give a command the id of
// another.  The order is that of unsigned bytes, as the lookup compares.
constexpr bool RowsInOrder()
{
    uint32_t next = 1;
#define GLES_API(id, name, gate, result, steps, ret, params, args) \
    if ((id) != next++) {                  \
        return false;                      \
    }
#include "gles/api/gles_api_names.inc"
    return next == 656;
}
static_assert(RowsInOrder(), "command ids must number the rows from 1");
static_assert(kTableSize < kGlesPlaceholderCommandIds, "a context's placeholder log has a bit for every id");

} // namespace

const gles_proc_entry* gles_proc_table_get(void)
{
    return g_proc_table;
}

uint32_t gles_proc_table_size(void)
{
    return kTableSize;
}

gles_proc gles_proc_address_lookup(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(kTableSize) - 1;
    while (lo <= hi) {
        int32_t mid = lo + ((hi - lo) >> 1);
        const gles_proc_entry& row = g_proc_table[mid];
        // The terminator takes part, so only the exact name matches.
        int order = cutils_strncmp(name, row.name, row.length + 1);
        if (order == 0) {
            return row.entry;
        }
        if (order < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

const char* gles_api_name(uint32_t id)
{
    if (id > kTableSize) {
        return nullptr;
    }
    return g_api_names[id];
}

namespace {

const egl_client_api kClientApi = {
    gles_proc_address_lookup,
    gles1_api_table_get,
    gles2_api_table_get,
    glFinish,
    &gles_context_egl_ops,
    &gles_egl_object_ops,
};

const cctx_upper_modules kUpperModules = {
    cobj_module_init,
    cobj_module_term,
    gles_device_module_init,
    gles_device_module_term,
    cmar_module_init,
    cmar_module_term,
    cmar_stop_server_thread,
    cframe_module_init,
    cframe_module_term,
    cdeps_module_init,
    cdeps_module_term,
};

const cctx_cpom_row kCpomRow = {cpom_module_init, cpom_module_term};
const cctx_submodule_entry kCblendRow = {cblend_module_init, cblend_module_term};

// A frame manager's owner is a GL framebuffer; its changes count in the
// context the framebuffer belongs to.
void CountOwnerChange(void* owner_framebuffer, uint32_t kind)
{
    auto* framebuffer = static_cast<gles_framebuffer*>(owner_framebuffer);
    if (framebuffer->context != nullptr) {
        cstate_count_change(framebuffer->context, kind, 1);
    }
}

// EGL, the base services and the GL state's placeholders lie below these
// layers and reach them only through what is registered here, when the
// library is loaded and before any EGL call can be made.
__attribute__((constructor)) void RegisterClientApi(void)
{
    cctx_upper_modules_register(&kUpperModules);
    cctx_cpom_row_register(&kCpomRow);
    cctx_cblend_row_register(&kCblendRow);
    egl_client_api_register(&kClientApi);
    gles_placeholder_register_command_names(gles_api_name);
    gles_register_command_names(gles_api_name);
    cframe_builtin_draw_ops_register(&cstate_builtin_draw_ops);
    cframe_set_pass_builder(&cstate_pass_builder);
    gles_fixed_hooks_register(&gles_fixed_layer_hooks);
    cframe_descriptor_fetch_register(cstate_frame_descriptor_fetch);
    cframe_owner_change_register(CountOwnerChange);
}

}  // namespace
