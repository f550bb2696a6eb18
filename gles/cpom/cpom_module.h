// CPOM, the program-object manager: the module's state in the driver
// context (the link allocator, the code heap, the application's blob-cache
// callbacks and the compiler context every compile and link receives), and
// the small shared routines of the module.
#ifndef GLES_CPOM_CPOM_MODULE_H
#define GLES_CPOM_CPOM_MODULE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/gles_status.h"

struct cctx_context;

// The application's blob-cache callbacks, with the sizes of the EGL
// extension's EGLsizeiANDROID (a signed pointer-sized integer).
typedef long cpom_blob_size;
typedef void (*cpom_blob_set_fn)(const void* key, cpom_blob_size key_size, const void* value,
                                 cpom_blob_size value_size);
typedef cpom_blob_size (*cpom_blob_get_fn)(const void* key, cpom_blob_size key_size, void* value,
                                           cpom_blob_size value_size);

// What every compile and link receives: the two wrappers over the
// application's callbacks and their owner, the driver context.
struct cpom_compiler_context {
    void (*set)(const void* key, cpom_blob_size key_size, const void* value, cpom_blob_size value_size,
                cctx_context* owner);
    cpom_blob_size (*get)(const void* key, cpom_blob_size key_size, void* value, cpom_blob_size value_size,
                          cctx_context* owner);
    cctx_context* owner;
};

struct cpom_module {
    cmem_linear link_linear;
    pthread_mutex_t link_mutex;  // held while the link allocator is used
    cmem_heap code_heap;
    cpom_blob_set_fn blob_set;
    cpom_blob_get_fn blob_get;
    const void* custom_blob_cache;
    cpom_compiler_context compiler_context;
    // &compiler_context while both callbacks are set, else null.
    cpom_compiler_context* compiler_context_ptr;
    uint8_t dump_sources;  // "mapping_shader_pc"
    uint8_t dump_shader;   // "zent_dump_shader_enable"
    uint8_t debug_shader;  // "driver_debug_shader"
};

// The module row: 1 on success, 0 on failure.
int cpom_module_init(cctx_context* context);
// Copies the driver settings "mapping_shader_pc", "zent_dump_shader_enable"
// and "driver_debug_shader" into the context's CPOM flag bytes.
void cpom_copy_debug_settings(cctx_context* context);
void cpom_module_term(cctx_context* context);

void cpom_set_blob_cache_callbacks(cctx_context* context, cpom_blob_set_fn set, cpom_blob_get_fn get);
void cpom_set_custom_blob_cache(cctx_context* context, const void* pointer);
cpom_compiler_context* cpom_get_compiler_context(cctx_context* context);
cpom_blob_set_fn cpom_get_blob_set_callback(cctx_context* context);
cpom_blob_get_fn cpom_get_blob_get_callback(cctx_context* context);
const void* cpom_get_custom_blob_cache(cctx_context* context);

// qsort comparator over records that begin with a u32 key: ascending.
int cpom_compare_u32_key(const void* a, const void* b);

// Host memory of CPOM records.  cpom_alloc gives null for size 0; both are
// also the allocation functions handed to the compiler.
void* cpom_alloc(uint32_t size);
void cpom_free(void* block);
void* cpom_calloc(size_t count, size_t size);
// Frees a present allocation; nothing for null.
void cpom_free_if_set(void* block);

// Test control: on the calling thread, the next `skip` CPOM allocations
// succeed and the `count` after them fail; count 0 clears it.
void cpom_test_fail_allocations(uint32_t skip, uint32_t count);

// Logs a failed bounded copy under SECUREC.
void cpom_log_copy_failure(void);

#endif
