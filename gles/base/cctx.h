// The driver context of libzentgl: creation by running the module table in
// order (and unwinding it in reverse), reference counting, the process-wide
// context and the memory-report thread that writes a context's GPU memory
// use for the kernel.
#ifndef GLES_BASE_CCTX_H
#define GLES_BASE_CCTX_H

#include <stdint.h>

#include "gles/base/cctx_context.h"

// Client-API bits of a context and of a module row.
#define CCTX_API_GLES1 1u
#define CCTX_API_GLES2 2u
#define CCTX_API_OTHER 4u
#define CCTX_API_ALWAYS 0x7fffffffu
#define CCTX_MODULE_COUNT 11u

struct cctx_module_entry {
    int (*init)(cctx_context* context);  // nonzero on success
    void (*term)(cctx_context* context);
    const char* name;
    uint32_t api_mask;
};

struct cctx_submodule_entry {
    int (*init)(cctx_context* context);
    void (*term)(cctx_context* context);
};

// Rows whose modules lie above the base services (surfaces and pixel
// formats, the GL device state): the library registers their operations
// when it is loaded.  Until then those rows succeed and do nothing.
struct cctx_upper_modules {
    int (*cobj_init)(cctx_context* context);  // nonzero on success
    void (*cobj_term)(cctx_context* context);
    int (*opengles_init)(cctx_context* context);
    void (*opengles_term)(cctx_context* context);
    // Job dispatch: its module row, and the stop of its server thread that
    // the library's unload runs for the process-wide context.
    int (*cmar_init)(cctx_context* context);
    void (*cmar_term)(cctx_context* context);
    void (*cmar_stop)(cctx_context* context);
    // Frame building's shared state.
    int (*cframe_init)(cctx_context* context);
    void (*cframe_term)(cctx_context* context);
    // Dependency trackers: their block slab and copy executor.
    int (*cdeps_init)(cctx_context* context);
    void (*cdeps_term)(cctx_context* context);
};
// The table must outlive every driver context.
void cctx_upper_modules_register(const cctx_upper_modules* modules);
// The program-object manager's module row (CPOM): registered with the
// other upper rows, before any driver context is created.
struct cctx_cpom_row {
    int (*init)(cctx_context* context);  // nonzero on success
    void (*term)(cctx_context* context);
};
void cctx_cpom_row_register(const cctx_cpom_row* row);
// The blend-shader cache's module row (CBLEND), registered the same way.
void cctx_cblend_row_register(const cctx_submodule_entry* row);

// The 11 rows in the order they run.
uint32_t cctx_module_table_get(const cctx_module_entry** rows);

cctx_context* cctx_context_create(uint32_t api_mask, uint32_t flags);
// Creation over an explicit module table (the library passes its own).
cctx_context* cctx_context_create_with_table(uint32_t api_mask, uint32_t flags, const cctx_module_entry* rows,
                                             uint32_t count);
cctx_context* cctx_context_create_with_mask(uint32_t api_mask);
cctx_context* cctx_context_create_for_egl(void);
cctx_context* cctx_context_acquire(void);
void cctx_context_retain(cctx_context* context);
void cctx_context_release(cctx_context* context);
void* cctx_get_cmar_context(cctx_context* context);
// The process-wide context, null when there is none.
cctx_context* cctx_process_context_get(void);
void cctx_process_context_unload(void* data);

int cctx_modules_init(cctx_context* context, const cctx_submodule_entry* rows, uint32_t count);
void cctx_modules_term(cctx_context* context, const cctx_submodule_entry* rows, uint32_t count);
uint32_t cctx_memory_channel_reported(uint32_t index);

// Memory report.
int cctx_mem_report_start(void);
void cctx_mem_report_release(void);
void cctx_mem_report_context(cctx_context* context);
void cctx_mem_report_request(cctx_context* context);
int cctx_mem_report_append(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
