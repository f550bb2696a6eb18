/*
 * Creates, shares and destroys driver contexts by running a table of module rows: inits in table
 * order, terms in reverse, skipping rows whose API mask shares no bit with the context's. A
 * reference count ends a context, and the last release calls its destroy member, which recovers
 * the enclosing block and the table it was created with. One process-wide context is created on
 * first acquire under a static mutex, and an unload hook gives up its initial reference. Layers
 * above the base services plug in through atomically registered pointers, so they have to register
 * before the contexts that need them are created.
 */
#include "gles/base/cctx.h"

#include <stdlib.h>

#include "gles/base/cdbg.h"
#include "gles/base/cinstr_app.h"
#include "gles/base/cinstr_settings.h"
#include "gles/base/cq.h"
#include "gles/base/osu.h"
#include "umd/utils/core/layout.h"

namespace {

cctx_context* g_process_context = nullptr;  // guarded by static mutex 0

const cctx_upper_modules* g_upper_modules = nullptr;  // atomic

// The acquire load pairs with the release store in cctx_upper_modules_register, so whatever was
// written to the table before it was registered is visible here.
const cctx_upper_modules* upper_modules()
{
    return __atomic_load_n(&g_upper_modules, __ATOMIC_ACQUIRE);
}

// A missing table or a missing entry counts as success: 0 is the failure value that would make
// context creation roll back.
int cobj_row_init(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    return modules != nullptr && modules->cobj_init != nullptr ? modules->cobj_init(context) : 1;
}

void cobj_row_term(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    if (modules != nullptr && modules->cobj_term != nullptr) {
        modules->cobj_term(context);
    }
}

int cdeps_row_init(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    return modules != nullptr && modules->cdeps_init != nullptr ? modules->cdeps_init(context) : 1;
}

void cdeps_row_term(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    if (modules != nullptr && modules->cdeps_term != nullptr) {
        modules->cdeps_term(context);
    }
}

int opengles_row_init(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    return modules != nullptr && modules->opengles_init != nullptr ? modules->opengles_init(context) : 1;
}

void opengles_row_term(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    if (modules != nullptr && modules->opengles_term != nullptr) {
        modules->opengles_term(context);
    }
}

// Job dispatch lies above the base services.  Without it (the base
// services' own tests) the row only takes the context's command queues, so
// that a context still has them.
int cmar_row_init(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    if (modules != nullptr && modules->cmar_init != nullptr) {
        return modules->cmar_init(context);
    }
    return cq_context_acquire(context) != nullptr ? 1 : 0;
}

// The registered table is looked up again here, not remembered from cmar_row_init. It therefore
// has to stay the same for a context's whole life, or queues taken by one path would be released
// by the other.
void cmar_row_term(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    if (modules != nullptr && modules->cmar_term != nullptr) {
        modules->cmar_term(context);
        return;
    }
    cq_context_release(&context->cq);
}

// The program-object manager lies above the base services; without it the
// row does nothing.
const cctx_cpom_row* g_cpom_row = nullptr;  // atomic

int cpom_row_init(cctx_context* context)
{
    const cctx_cpom_row* row = __atomic_load_n(&g_cpom_row, __ATOMIC_ACQUIRE);
    return row != nullptr && row->init != nullptr ? row->init(context) : 1;
}

void cpom_row_term(cctx_context* context)
{
    const cctx_cpom_row* row = __atomic_load_n(&g_cpom_row, __ATOMIC_ACQUIRE);
    if (row != nullptr && row->term != nullptr) {
        row->term(context);
    }
}

const cctx_submodule_entry* g_cblend_row = nullptr;  // atomic

int cblend_row_init(cctx_context* context)
{
    const cctx_submodule_entry* row = __atomic_load_n(&g_cblend_row, __ATOMIC_ACQUIRE);
    return row != nullptr && row->init != nullptr ? row->init(context) : 1;
}

void cblend_row_term(cctx_context* context)
{
    const cctx_submodule_entry* row = __atomic_load_n(&g_cblend_row, __ATOMIC_ACQUIRE);
    if (row != nullptr && row->term != nullptr) {
        row->term(context);
    }
}

int cframe_row_init(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    return modules != nullptr && modules->cframe_init != nullptr ? modules->cframe_init(context) : 1;
}

void cframe_row_term(cctx_context* context)
{
    const cctx_upper_modules* modules = upper_modules();
    if (modules != nullptr && modules->cframe_term != nullptr) {
        modules->cframe_term(context);
    }
}

// Order matters: a row may rely on the rows above it, since those are initialized earlier and
// terminated later. Among the rows with numeric masks, a context mask of 3 runs all six, 2 skips
// CPOM and CBLEND, and 4 runs only CBLEND.
const cctx_module_entry g_module_table[CCTX_MODULE_COUNT] = {
    {cdbg_module_init, cdbg_module_term, "CDBG", CCTX_API_ALWAYS},
    {base_module_init, base_module_term, "BASE", CCTX_API_ALWAYS},
    {cinstr_module_init, cinstr_module_term, "CINSTR", CCTX_API_ALWAYS},
    {cmem_module_init, cmem_module_term, "CMEM", CCTX_API_ALWAYS},
    {cmar_row_init, cmar_row_term, "CMAR", CCTX_API_ALWAYS},
    {cobj_row_init, cobj_row_term, "COBJ", 3},
    {cpom_row_init, cpom_row_term, "CPOM", 1},
    {cdeps_row_init, cdeps_row_term, "CDEPS", 3},
    {cframe_row_init, cframe_row_term, "CFRAME", 3},
    {cblend_row_init, cblend_row_term, "CBLEND", 5},
    {opengles_row_init, opengles_row_term, "OPENGLES", 3},
};

// One common bit is enough. A context mask of 0 matches no row at all.
bool row_applies(const cctx_module_entry* row, uint32_t mask)
{
    return (row->api_mask & mask) != 0;
}

// Terminates rows last down to 0, with last included. The decrement inside the condition lets the
// unsigned index reach 0 without wrapping: last = 2 visits 2, 1, 0.
void terms_from(cctx_context* context, const cctx_module_entry* rows, uint32_t last)
{
    for (uint32_t i = last + 1; i-- > 0;) {
        if (row_applies(&rows[i], context->api_mask)) {
            rows[i].term(context);
        }
    }
}

// The table a context was created with, for its destruction.
struct table_ref {
    // The pointer is kept and the rows are not copied, so a table passed to
    // cctx_context_create_with_table has to outlive its context.
    const cctx_module_entry* rows;
    uint32_t count;
};

table_ref g_default_table = {g_module_table, CCTX_MODULE_COUNT};

// Contexts created over another table keep it beside the record.
struct context_block {
    // Has to stay the first member, because block_of casts a context pointer straight to the
    // block.
    cctx_context context;
    table_ref table;
};

context_block* block_of(cctx_context* context)
{
    return reinterpret_cast<context_block*>(context);
}

// Receives the address of the context's destroy member, not of the context, and steps back from it
// to the enclosing record. Only contexts allocated as a context_block may come here, since the
// table is read from beside the record.
void context_destroy(void* self)
{
    cctx_context* context = CONTAINER_OF(static_cast<char*>(self), cctx_context, destroy);
    // The shared pointer is cleared before the terms run and the block is freed, so it never names
    // freed memory.
    if (context == g_process_context) {
        __atomic_store_n(&g_process_context, nullptr, __ATOMIC_RELEASE);
    }
    table_ref table = block_of(context)->table;
    // count is at least 1, as creation refuses an empty table, so the subtraction cannot wrap.
    terms_from(context, table.rows, table.count - 1);
    free(block_of(context));
}

// Drops one reference and destroys the context at zero. For the process-wide context the mutex
// covers both steps, so cctx_context_acquire cannot pick up a context that is being destroyed.
// Module terms then run with the mutex held and must not wait for a thread that needs it. Pass
// false when the caller already holds it.
void release_locked_or_not(cctx_context* context, bool process_wide)
{
    pthread_mutex_t* mutex = osu_static_mutex(OSU_STATIC_MUTEX_PROCESS_CONTEXT);
    if (process_wide) {
        osu_mutex_lock(mutex);
    }
    if (__atomic_sub_fetch(&context->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        context->destroy(&context->destroy);
    }
    if (process_wide) {
        osu_mutex_unlock(mutex);
    }
}

}  // namespace

void cctx_upper_modules_register(const cctx_upper_modules* modules)
{
    __atomic_store_n(&g_upper_modules, modules, __ATOMIC_RELEASE);
}

void cctx_cpom_row_register(const cctx_cpom_row* row)
{
    __atomic_store_n(&g_cpom_row, row, __ATOMIC_RELEASE);
}

void cctx_cblend_row_register(const cctx_submodule_entry* row)
{
    __atomic_store_n(&g_cblend_row, row, __ATOMIC_RELEASE);
}

// Returns the row count; rows may be null when only the count is wanted.
uint32_t cctx_module_table_get(const cctx_module_entry** rows)
{
    if (rows != nullptr) {
        *rows = g_module_table;
    }
    return CCTX_MODULE_COUNT;
}

uint32_t cctx_memory_channel_reported(uint32_t index)
{
    return index < CCTX_MEMORY_CHANNEL_COUNT ? 1u : 0u;
}

// Builds a context over the given table and returns it with one reference, or null if memory or a
// module fails. The fields set before the loop are ready for the module inits to read.
cctx_context* cctx_context_create_with_table(uint32_t api_mask, uint32_t flags, const cctx_module_entry* rows,
                                             uint32_t count)
{
    if (rows == nullptr || count == 0) {
        return nullptr;
    }
    context_block* block = static_cast<context_block*>(calloc(1, sizeof(context_block)));
    if (block == nullptr) {
        return nullptr;
    }
    cctx_context* context = &block->context;
    block->table = {rows, count};
    context->api_mask = api_mask;
    context->creation_flags = flags;
    context->destroy = context_destroy;
    context->reference_count = 1;
    cctx_channels_reset(context);
    context->application_flags = 0;
    cinstr_app_profile_flags(&context->application_flags);

    for (uint32_t i = 0; i < count; ++i) {
        if (!row_applies(&rows[i], api_mask)) {
            continue;
        }
        // A failing row has to clean up after itself: only the rows before it are terminated. A
        // failure at i = 4 terminates rows 3 to 0 where they apply, and at i = 0 there is nothing
        // to undo and i - 1 would wrap.
        if (rows[i].init(context) == 0) {
            if (i > 0) {
                terms_from(context, rows, i - 1);
            }
            // Freed directly and not through destroy, which would also terminate rows that were
            // never initialized.
            free(block);
            return nullptr;
        }
    }

    cctx_mem_report_start();
    return context;
}

cctx_context* cctx_context_create(uint32_t api_mask, uint32_t flags)
{
    return cctx_context_create_with_table(api_mask, flags, g_default_table.rows, g_default_table.count);
}

cctx_context* cctx_context_create_with_mask(uint32_t api_mask)
{
    return cctx_context_create(api_mask, 0);
}

cctx_context* cctx_context_create_for_egl(void)
{
    return cctx_context_create(3, 0);
}

// Returns the process-wide context with a new reference, creating it on first use. Creation holds
// one reference and each acquire adds one, so the count is 2 after the first call. The caller
// pairs this with cctx_context_release.
cctx_context* cctx_context_acquire(void)
{
    pthread_mutex_t* mutex = osu_static_mutex(OSU_STATIC_MUTEX_PROCESS_CONTEXT);
    osu_mutex_lock(mutex);
    if (g_process_context == nullptr) {
        cctx_context* context = cctx_context_create(3, 0);
        if (context == nullptr) {
            osu_mutex_unlock(mutex);
            return nullptr;
        }
        __atomic_store_n(&g_process_context, context, __ATOMIC_RELEASE);
        if (osu_register_unload_hook(cctx_process_context_unload, nullptr) != 0) {
            // The mutex is already held here, hence false. The count is still 1, so this destroys
            // the context.
            release_locked_or_not(context, false);
            __atomic_store_n(&g_process_context, nullptr, __ATOMIC_RELEASE);
            osu_mutex_unlock(mutex);
            return nullptr;
        }
    }
    cctx_context* context = g_process_context;
    __atomic_add_fetch(&context->reference_count, 1, __ATOMIC_ACQ_REL);
    osu_mutex_unlock(mutex);
    return context;
}

// Adds no reference, so the pointer stays valid only while someone else holds one. Returns null
// before the first acquire and after destruction.
cctx_context* cctx_process_context_get(void)
{
    pthread_mutex_t* mutex = osu_static_mutex(OSU_STATIC_MUTEX_PROCESS_CONTEXT);
    osu_mutex_lock(mutex);
    cctx_context* context = g_process_context;
    osu_mutex_unlock(mutex);
    return context;
}

// The caller must already hold a reference; nothing here protects against a count that is reaching
// zero.
void cctx_context_retain(cctx_context* context)
{
    __atomic_add_fetch(&context->reference_count, 1, __ATOMIC_ACQ_REL);
}

void cctx_context_release(cctx_context* context)
{
    if (context == nullptr) {
        return;
    }
    // Reading the process-wide pointer unlocked is enough to choose the
    // path: only the owner of a reference to it can be here with it.
    release_locked_or_not(context, context == __atomic_load_n(&g_process_context, __ATOMIC_ACQUIRE));
}

void* cctx_get_cmar_context(cctx_context* context)
{
    return context->cq_executor;
}

// Gives up the reference that creation left with the process. Job dispatch is stopped first, with
// the mutex released, and that happens even if other holders keep the context alive afterwards.
// Does nothing when no process-wide context exists.
void cctx_process_context_unload(void*)
{
    pthread_mutex_t* mutex = osu_static_mutex(OSU_STATIC_MUTEX_PROCESS_CONTEXT);
    osu_mutex_lock(mutex);
    cctx_context* context = g_process_context;
    osu_mutex_unlock(mutex);
    if (context == nullptr) {
        return;
    }
    const cctx_upper_modules* modules = upper_modules();
    if (modules != nullptr && modules->cmar_stop != nullptr) {
        modules->cmar_stop(context);
    }
    cctx_mem_report_release();
    release_locked_or_not(context, true);
}

// Runs the rows in order without any API mask. If row i fails, rows i - 1 down to 0 are terminated
// and 0 is returned; otherwise the result is the last row's value, or 1 for an empty table.
int cctx_modules_init(cctx_context* context, const cctx_submodule_entry* rows, uint32_t count)
{
    int result = 1;
    for (uint32_t i = 0; i < count; ++i) {
        result = rows[i].init(context);
        if (result == 0) {
            for (uint32_t j = i; j-- > 0;) {
                rows[j].term(context);
            }
            return 0;
        }
    }
    return result;
}

// Terminates in reverse order, so that a row can still use the ones before it. Meant for a table
// whose cctx_modules_init succeeded, since each row is terminated unconditionally.
void cctx_modules_term(cctx_context* context, const cctx_submodule_entry* rows, uint32_t count)
{
    for (uint32_t i = count; i-- > 0;) {
        rows[i].term(context);
    }
}
