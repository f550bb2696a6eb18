// The shader blob cache over the application's EGL callbacks: the keys,
// the compiled-shader and stage-binary records, and the two-step read.
// Every problem with a cached value reads as a miss.
#ifndef GLES_CPOM_CPOM_BLOB_CACHE_H
#define GLES_CPOM_CPOM_BLOB_CACHE_H

#include <stdint.h>

#include "umd/utils/core/sha1.h"

struct cctx_context;
struct cpom_compiler_context;
struct cpom_shader;

// Starts a cache key: SHA-1 over the two version codes and the cache
// format version.
void cpom_cache_key_begin(UtilsSha1Context* sha);
// Ends a key: the 20 digest bytes as they stand at the start of the
// context.
void cpom_cache_key_end(UtilsSha1Context* sha, uint8_t* out, uint32_t size);

// The compile key of a shader: the source with its NUL, the u32 type, the
// alpha-to-coverage byte, the second key byte and the u32 option-70 value.
void cpom_shader_compute_key(const cpom_shader* shader, uint8_t* out, uint32_t size);

// The two-step read into a new buffer (cpom_free): null for a miss.
uint8_t* cpom_blob_get(const cpom_compiler_context* compiler_context, const void* key, uint32_t key_size,
                       uint64_t* size);
void cpom_blob_set(const cpom_compiler_context* compiler_context, const void* key, uint32_t key_size,
                   const void* value, uint64_t size);

enum cpom_blob_mode : uint32_t {
    CPOM_BLOB_COMPILED_SHADER = 0,
    CPOM_BLOB_STAGE_BINARY = 1,
};

// Reads the shader's record; found is 1 on a hit.  Returns 0.
int cpom_blob_cache_load(cctx_context* context, const cpom_compiler_context* compiler_context, cpom_shader* shader,
                         uint32_t mode, uint32_t* found);
// Writes the shader's compiled-shader record under the key.
void cpom_blob_cache_store_shader(cctx_context* context, const cpom_compiler_context* compiler_context,
                                  const cpom_shader* shader, const uint8_t* key, uint32_t key_size);

// The stage-binary record's header length: 4 for a "GLSL" or "SKSL" tag,
// else 0.
uint64_t cpom_stage_record_header_size(const uint8_t* value, uint64_t size);
// 1 when the first 80 characters of the source hold the cache marker.
int cpom_source_has_skia_marker(const char* source, uint64_t size);

#endif
