// Built-in programs, kept at two levels: the driver context's store maps a
// key text to the linked program, compiled once for every frame manager of
// the context; each frame manager's cache maps the same key text to a
// program instance whose uniform storage is its own.
#ifndef GLES_CFRAME_CFRAME_BUILTIN_CACHE_H
#define GLES_CFRAME_CFRAME_BUILTIN_CACHE_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cutils.h"
#include "gles/cframe/builtin/cframe_builtin_text.h"
#include "gles/cobj/cobj_format.h"

struct cctx_context;
struct cpom_linked_program;
struct cpom_program_instance;
struct cpom_uniform;

// Room for the key value's 16 hexadecimal digits and, for resolves of
// tile-read rows that the value cannot tell apart, the eight rows.
#define CFRAME_BUILTIN_KEY_TEXT_BYTES 32u

// A key being built is marked in `building`: other threads that ask for it
// wait for that build instead of compiling the same texts again.
struct cframe_builtin_store {
    pthread_mutex_t lock;
    pthread_cond_t built;
    cutils_strdict programs;  // key text -> cpom_linked_program, one reference each
    cutils_strdict building;  // key texts whose build is under way
    uint8_t ready;
};

struct cframe_builtin_cache {
    cctx_context* owner;
    cutils_strdict programs;  // key text -> cpom_program_instance, one reference each
    const cpom_uniform* colour_uniforms[CFRAME_BUILTIN_CLASSES][CFRAME_BUILTIN_TARGETS];
};

// The driver context's store: a step of the CFRAME module (1 on success,
// 0 on failure).
int cframe_builtin_store_init(cctx_context* context);
void cframe_builtin_store_term(cctx_context* context);

int cframe_builtin_cache_init(cctx_context* context, cframe_builtin_cache* cache);
void cframe_builtin_cache_term(cframe_builtin_cache* cache);

// The key value of a request and its text.  0, or 3 for a kind the value
// cannot hold or a sample layout or view count above 7 (they would spill
// into the neighbouring fields, and two programs would share a key).
int cframe_builtin_key_value(uint32_t kind, const cframe_builtin_key* key, uint32_t sample_layout,
                             uint32_t view_count, uint64_t* out);
int cframe_builtin_key_text(uint32_t kind, const cframe_builtin_key* key, uint32_t sample_layout,
                            uint32_t view_count, char text[CFRAME_BUILTIN_KEY_TEXT_BYTES]);

// The instance of the cache for the request (borrowed: the cache keeps
// its reference), built on first use; null when it cannot be had.
cpom_program_instance* cframe_builtin_get(cframe_builtin_cache* cache, uint32_t kind, const cframe_builtin_key* key,
                                          uint32_t sample_layout, uint32_t view_count);
cpom_program_instance* cframe_builtin_get_nokey(cframe_builtin_cache* cache, uint32_t kind, uint32_t sample_layout);

// The store's linked program of the key text, built from the texts when
// it has none (an empty vertex text: the fragment shader alone).  The
// build runs outside the store's lock; a second thread asking for the same
// key meanwhile waits for it and shares its result (null when it failed,
// and the next request tries again).  Borrowed; null when it cannot be
// built.
cpom_linked_program* cframe_builtin_build_program(cctx_context* context, const char* key_text,
                                                  const char* vertex_text, const char* fragment_text,
                                                  uint32_t variant, uint8_t offset_flag);
void cframe_builtin_init_rotation(cpom_program_instance* instance);
// The uniform record of an active uniform of a built-in program, or none.
const cpom_uniform* cframe_builtin_active_uniform(const cpom_linked_program* linked, const char* name);

// Requests that describe their targets by format words.  The source kind
// of a copy is multisampled for 1 and 3.
cpom_program_instance* cframe_builtin_get_clear(cframe_builtin_cache* cache, cobj_format format, uint32_t target,
                                                const cpom_uniform** uniform, uint32_t views);
cpom_program_instance* cframe_builtin_get_copy(cframe_builtin_cache* cache, const cobj_format formats[8],
                                               uint32_t sample_layout, uint32_t source_kind, uint32_t target_mask,
                                               uint8_t three_d, uint8_t with_depth, uint8_t offset);
cpom_program_instance* cframe_builtin_get_resolve(cframe_builtin_cache* cache, const cobj_format formats[8],
                                                  uint32_t target_mask, uint8_t pixel_rate, uint32_t samples);
cpom_program_instance* cframe_builtin_get_yuv_to_rgb(cframe_builtin_cache* cache, const cobj_format formats[8],
                                                     uint32_t target_mask);
cpom_program_instance* cframe_builtin_get_depth_copy(cframe_builtin_cache* cache, uint32_t sample_layout,
                                                     uint32_t source_kind);
cpom_program_instance* cframe_builtin_get_stencil_copy(cframe_builtin_cache* cache, uint32_t sample_layout,
                                                       uint32_t source_kind);

// What the requests read of a format word.
uint32_t cframe_builtin_format_class(cobj_format format);
uint32_t cframe_builtin_format_yuv_conversion(cobj_format format);
uint32_t cframe_builtin_tile_read_row(cobj_format format);

#endif
