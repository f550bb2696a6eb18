// PLACEHOLDER: see cstate_stage_binding_later.h.
#include "gles/cstate/placeholders/cstate_stage_binding_later.h"

#include <atomic>

#include "gles/base/cdbg.h"

namespace {

// Gives callers one table of operations through an atomic pointer. Registering stores it with
// release order and the getter loads it with acquire order, so a caller that sees a new table also
// sees its contents. While the pointer is null, the getter answers with a constant table whose
// entries all refuse.
std::atomic<const cstate_stage_binding_ops*> g_registered{nullptr};

int Unbuilt(std::atomic<bool>* logged, const char* what)
{
    if (!logged->exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "%s is not built yet", what);
    }
    return 3;
}

const cstate_stage_binding_ops kPlaceholders = {
    [](cstate_draw_record*, cstate_draw_state*, uint32_t, cstate_sbd*, const cpom_variant_entry*) {
        // Each entry has its own flag, so a message about one operation does not silence the
        // others.
        static std::atomic<bool> logged{false};
        return Unbuilt(&logged, "building stage binding descriptors");
    },
    [](const cpom_symbol_table*, const cpom_variant_entry*, int32_t, uint32_t* offset, uint32_t) {
        static std::atomic<bool> logged{false};
        *offset = 0;
        return Unbuilt(&logged, "locating a symbol in a stage's constants");
    },
    [](cstate_draw_state*, cstate_draw_record*, uint8_t*, uint32_t, uint32_t) {
        static std::atomic<bool> logged{false};
        return Unbuilt(&logged, "queueing the geometry builtins");
    },
};

}  // namespace

void cstate_stage_binding_later_register(const cstate_stage_binding_ops* ops)
{
    // Only the pointer is kept, so the table must outlive its registration.
    g_registered.store(ops, std::memory_order_release);
}

const cstate_stage_binding_ops& cstate_stage_binding_later(void)
{
    const cstate_stage_binding_ops* ops = g_registered.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : kPlaceholders;
}
