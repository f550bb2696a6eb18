/*
 * Builds the per-context module, publishes it as context->cpom and tears it down again. The
 * compiler context inside it carries two wrappers that find the application's blob callbacks
 * through the owning context at call time. Setters and getters tolerate a missing module, but
 * cpom_copy_debug_settings needs one in place. The allocation helpers at the end don't use the
 * module; they share only the calling thread's failure counters.
 */
#include "gles/cpom/cpom_module.h"

#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"

namespace {

// Tag and heap flags of the module's allocators.
constexpr uint8_t CPOM_ALLOCATOR_TAG = 10;
constexpr uint64_t CPOM_CODE_HEAP_FLAGS = 0x68000102007ull;

thread_local uint32_t t_fail_skip = 0;
thread_local uint32_t t_fail_count = 0;

// Changes the counters, so call it once per allocation. With skip 2 and count 1, two allocations
// pass, the third fails and later ones pass again.
bool take_allocation_failure()
{
    if (t_fail_count == 0) {
        return false;
    }
    if (t_fail_skip > 0) {
        --t_fail_skip;
        return false;
    }
    --t_fail_count;
    return true;
}

void cpom_blob_set_wrapper(const void* key, cpom_blob_size key_size, const void* value, cpom_blob_size value_size,
                      cctx_context* owner)
{
    // Looked up on each call, so callbacks installed after cpom_module_init take effect; without
    // one the value is dropped.
    cpom_blob_set_fn set = owner != nullptr && owner->cpom != nullptr ? owner->cpom->blob_set : nullptr;
    if (set != nullptr) {
        set(key, key_size, value, value_size);
    }
}

cpom_blob_size cpom_blob_get_wrapper(const void* key, cpom_blob_size key_size, void* value, cpom_blob_size value_size,
                                cctx_context* owner)
{
    cpom_blob_get_fn get = owner != nullptr && owner->cpom != nullptr ? owner->cpom->blob_get : nullptr;
    // Without a callback the result is 0, as no bytes were delivered.
    return get != nullptr ? get(key, key_size, value, value_size) : 0;
}

}  // namespace

// Returns 1 on success and 0 on failure, the reverse of the allocator calls inside, where 0 is
// success. Each failure path undoes just the steps already done.
int cpom_module_init(cctx_context* context)
{
    auto* module = static_cast<cpom_module*>(calloc(1, sizeof(cpom_module)));
    if (module == nullptr) {
        return 0;
    }
    if (cmem_linear_init(&module->link_linear, context, CPOM_ALLOCATOR_TAG, 0) != 0) {
        free(module);
        return 0;
    }
    if (cmem_heap_init(&module->code_heap, context, CPOM_ALLOCATOR_TAG, CPOM_CODE_HEAP_FLAGS) != 0) {
        cmem_linear_term(&module->link_linear);
        free(module);
        return 0;
    }
    pthread_mutex_init(&module->link_mutex, nullptr);
    module->compiler_context = {cpom_blob_set_wrapper, cpom_blob_get_wrapper, context};
    // Must precede cpom_copy_debug_settings, which reads the module from the context.
    context->cpom = module;
    cpom_copy_debug_settings(context);
    return 1;
}

void cpom_copy_debug_settings(cctx_context* context)
{
    cpom_module* module = context->cpom;
    module->dump_sources = context->settings.mapping_shader_pc;
    module->dump_shader = context->settings.zent_dump_shader_enable;
    module->debug_shader = context->settings.driver_debug_shader;
}

void cpom_module_term(cctx_context* context)
{
    if (context == nullptr || context->cpom == nullptr) {
        return;
    }
    cpom_module* module = context->cpom;
    cmem_linear_term(&module->link_linear);
    cmem_heap_term(&module->code_heap);
    // No thread may hold the mutex at this point; destroying a locked one is undefined.
    pthread_mutex_destroy(&module->link_mutex);
    free(module);
    context->cpom = nullptr;
}

void cpom_set_blob_cache_callbacks(cctx_context* context, cpom_blob_set_fn set, cpom_blob_get_fn get)
{
    if (context == nullptr || context->cpom == nullptr) {
        return;
    }
    cpom_module* module = context->cpom;
    // Both are stored even if one is null, so the getters can return a lone callback while the
    // compiler context stays off.
    module->blob_set = set;
    module->blob_get = get;
    // A half-installed pair is never used: the cache works in both
    // directions or not at all.
    module->compiler_context_ptr = set != nullptr && get != nullptr ? &module->compiler_context : nullptr;
}

void cpom_set_custom_blob_cache(cctx_context* context, const void* pointer)
{
    if (context == nullptr || context->cpom == nullptr) {
        return;
    }
    // The first non-null pointer wins until the module is torn down; later calls change nothing.
    if (context->cpom->custom_blob_cache == nullptr) {
        context->cpom->custom_blob_cache = pointer;
    }
}

cpom_compiler_context* cpom_get_compiler_context(cctx_context* context)
{
    return context != nullptr && context->cpom != nullptr ? context->cpom->compiler_context_ptr : nullptr;
}

cpom_blob_set_fn cpom_get_blob_set_callback(cctx_context* context)
{
    return context != nullptr && context->cpom != nullptr ? context->cpom->blob_set : nullptr;
}

cpom_blob_get_fn cpom_get_blob_get_callback(cctx_context* context)
{
    return context != nullptr && context->cpom != nullptr ? context->cpom->blob_get : nullptr;
}

const void* cpom_get_custom_blob_cache(cctx_context* context)
{
    return context != nullptr && context->cpom != nullptr ? context->cpom->custom_blob_cache : nullptr;
}

int cpom_compare_u32_key(const void* a, const void* b)
{
    // Copying the bytes lets the keys sit at any alignment. Keys 3 and 5 give -2.
    uint32_t ka = 0;
    uint32_t kb = 0;
    __builtin_memcpy(&ka, a, sizeof(ka));
    __builtin_memcpy(&kb, b, sizeof(kb));
    // Ascending for keys whose difference fits an int.
    return static_cast<int>(ka - kb);
}

void* cpom_alloc(uint32_t size)
{
    // Size 0 is tested first, so such a request gives null without using up a planned failure.
    if (size == 0 || take_allocation_failure()) {
        return nullptr;
    }
    return malloc(size);
}

void cpom_free(void* block)
{
    free(block);
}

void cpom_free_if_set(void* block)
{
    if (block != nullptr) {
        cpom_free(block);
    }
}

void* cpom_calloc(size_t count, size_t size)
{
    if (count == 0 || size == 0 || take_allocation_failure()) {
        return nullptr;
    }
    // The memory is zeroed, and a product of count and size that overflows gives null.
    return calloc(count, size);
}

void cpom_test_fail_allocations(uint32_t skip, uint32_t count)
{
    // A count of 0 switches the failures off and clears any leftover skip, for the calling thread
    // only.
    t_fail_skip = count == 0 ? 0 : skip;
    t_fail_count = count;
}

void cpom_log_copy_failure(void)
{
    CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
}
