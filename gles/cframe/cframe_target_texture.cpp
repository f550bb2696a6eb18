// Frames rendered into a texture level: the texture's level is described
// and read through the operations the GL layer registers.
#include "gles/cframe/cframe_target_texture.h"

#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"

namespace {

// Null until a table is registered; it is then shared by every manager.
const cframe_target_texture_ops* g_ops = nullptr;

const cframe_target_texture_ops* ops()
{
    return __atomic_load_n(&g_ops, __ATOMIC_ACQUIRE);
}

}  // namespace

// The swap is one atomic step, so the caller gets exactly the table it replaced and can put it
// back later.
const cframe_target_texture_ops* cframe_target_texture_ops_register(const cframe_target_texture_ops* new_ops)
{
    return __atomic_exchange_n(&g_ops, new_ops, __ATOMIC_ACQ_REL);
}

int cframe_manager_renders_to_texture(const cframe_manager* manager)
{
    const cframe_target_texture& t = manager->target_texture;
    return t.requested != 0 && t.has_level != 0 ? 1 : 0;
}

void cframe_manager_refresh_target_texture(cframe_manager* manager)
{
    if (cframe_manager_renders_to_texture(manager) == 0) {
        return;
    }
    cframe_target_texture& t = manager->target_texture;
    const cframe_target_texture_ops* o = ops();
    cframe_target_texture_level level{};
    // The level is described into a local, so a failure leaves the last good description in place.
    // Clearing has_level then makes cframe_manager_renders_to_texture return 0 until it is set
    // again.
    if (t.texture == nullptr || o == nullptr || o->describe == nullptr || o->describe(t.texture, t.level, &level) != 0) {
        t.has_level = 0;
        return;
    }
    t.description = level;
}

int cframe_manager_use_target_texture(cframe_manager* manager)
{
    const cframe_target_texture& t = manager->target_texture;
    // The table is loaded once, so the null checks and the call below use the same one even if
    // another is registered meanwhile.
    const cframe_target_texture_ops* o = ops();
    if (cframe_manager_renders_to_texture(manager) == 0 || t.texture == nullptr || o == nullptr ||
        o->current == nullptr) {
        return 0;
    }
    cobj_surface_instance* instance = nullptr;
    cdeps_tracker* tracker = nullptr;
    if (o->current(t.texture, t.level, &instance, &tracker) != 0 || instance == nullptr) {
        return 0;
    }
    const int status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, instance, tracker, 0);
    // Drops the reference that current gave, on success and failure alike.
    cobj_surface_instance_release(instance);
    return status;
}

void cframe_manager_clear_pass_request(cframe_manager* manager)
{
    // has_level is untouched, so a later frame only has to set the request again.
    manager->target_texture.requested = 0;
}
