// Blend shaders: the outside compiler generates one from a blend state's
// descriptor when the fixed-function blender cannot serve it.  One cache
// per driver context (module CBLEND) keeps them, shared by every GL context,
// frame pass and built-in shader of that driver context; blend states hold
// references to the entries they use.
#ifndef GLES_CSTATE_DRAW_PSO_CBLEND_SHADER_CACHE_H
#define GLES_CSTATE_DRAW_PSO_CBLEND_SHADER_CACHE_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;
struct cblend_shader_cache;

// Entries are recycled from the head of the LRU list once the cache holds
// more than this many.
#define CBLEND_CACHE_LIMIT 128u
#define CBLEND_HASH_PRIME 16777619ull
#define CBLEND_HASH_SEED 0x00811D69050C5D1Full
// Generated code is uploaded in multiples of this many bytes.
#define CBLEND_CODE_GRANULE 32u

struct cblend_shader_key {
    cblend_descriptor descriptor;
    int32_t slot_word;
    uint32_t blend_mask;
    uint32_t control_mask;
    uint8_t compare_color;
    uint8_t compare_alpha;
    uint64_t hash;
};

struct cblend_shader {
    void (*release)(cblend_shader* shader);
    int32_t reference_count;  // atomic
    cutils_list_node lru;
    cblend_descriptor descriptor;
    int32_t slot_word;
    cmem_handle code;
    uint64_t code_word;  // the handle's first word again, for the draw path
    uint32_t program_value;
    uint8_t program_flag;
    uint8_t reads_destination;
    uint32_t program_words[2];  // low and high half
    uint8_t in_map;
    uint64_t hash;
    cblend_shader_cache* cache;
};

struct cblend_shader_cache {
    pthread_mutex_t mutex;
    cmem_slab slab;
    cutils_uintmap map;
    cutils_list lru;
    uint32_t count;
};

// The generator's signature (cmpbe_blend_shadergen_generate_shader).
typedef void* (*cblend_generator_fn)(const blend_shader_state* state, uint32_t* size, uint32_t reserved,
                                     void* (*allocate)(uint32_t), void (*release)(void*));

// The module row: 1 on success, 0 on failure.
int cblend_module_init(cctx_context* device);
void cblend_module_term(cctx_context* device);

// Builds the lookup key of a descriptor and slot word.
void cblend_shader_key_make(const cblend_descriptor* descriptor, int32_t slot_word, cblend_shader_key* key);
int cblend_shader_key_matches(const cblend_shader_key* key, const cblend_descriptor* descriptor, int32_t slot_word);

// Makes the shader of the descriptor the state's current one: 0, 2 for
// memory, 3 for no driver context, an unreadable container or no program
// in it, or the code heap's or chunk reader's failure.  A failure leaves
// the state's current shader unchanged.
int cblend_get_blend_shader(cblend_state* state, const cblend_descriptor* descriptor, cblend_generator_fn generator);
// Moves the state's current shader into its ring of retired ones.
void cblend_retire_shader(cblend_state* state);

void cblend_shader_retain(cblend_shader* shader);
void cblend_shader_release(cblend_shader* shader);

// Entries alive in the device's cache (tests and statistics).
uint32_t cblend_cache_count(cctx_context* device);

#endif
