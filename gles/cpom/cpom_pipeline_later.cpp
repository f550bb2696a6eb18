// PLACEHOLDER: see cpom_pipeline_later.h.
#include "gles/cpom/cpom_pipeline_later.h"

#include <atomic>

#include "gles/base/cdbg.h"

namespace {

constexpr int kStatusInvalid = 3;

std::atomic<const cpom_pipeline_ops*> g_ops{nullptr};

}  // namespace

// Keeps the pointer and not a copy, so the table has to outlive its registration; null brings back
// the fallbacks below.
void cpom_pipeline_ops_register(const cpom_pipeline_ops* ops)
{
    // Pairs with the acquire loads below: a thread that sees the pointer also sees the filled
    // table.
    g_ops.store(ops, std::memory_order_release);
}

cpom_pipeline* cpom_pipeline_create(cctx_context* context)
{
    const cpom_pipeline_ops* ops = g_ops.load(std::memory_order_acquire);
    if (ops != nullptr) {
        return ops->create(context);
    }
    // The exchange returns the previous value, so one failed creation logs even when several
    // threads arrive together.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "program pipelines are not built yet");
    }
    return nullptr;
}

void cpom_pipeline_attach_program(cpom_pipeline* pipeline, cpom_program_instance* instance)
{
    const cpom_pipeline_ops* ops = g_ops.load(std::memory_order_acquire);
    if (ops != nullptr && pipeline != nullptr) {
        ops->attach_program(pipeline, instance);
    }
}

int cpom_pipeline_link_stages(cpom_pipeline* pipeline)
{
    const cpom_pipeline_ops* ops = g_ops.load(std::memory_order_acquire);
    // Status 3 also stands for a null pipeline or for no registered operations.
    return ops != nullptr && pipeline != nullptr ? ops->link_stages(pipeline) : kStatusInvalid;
}

void cpom_pipeline_release(cpom_pipeline* pipeline)
{
    if (pipeline != nullptr && __atomic_sub_fetch(&pipeline->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        pipeline->destroy(pipeline);
    }
}
