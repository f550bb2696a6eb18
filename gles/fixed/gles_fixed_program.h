// The generated programs of the OpenGL ES 1.1 fixed function: the key
// hashes their caches are looked up by, and the small vertex program the
// draw-texture commands run, which the driver writes itself.
#ifndef GLES_FIXED_GLES_FIXED_PROGRAM_H
#define GLES_FIXED_GLES_FIXED_PROGRAM_H

#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/cpom/install/cpom_binary_load.h"
#include "gles/cpom/cpom_fixed.h"
#include "gles/fixed/gles_fixed.h"

struct cpom_pipeline;

// FNV-1 over 32-bit words, least significant byte first.  The basis is
// 0x811C9DC5; the first multiply is folded into the start.
inline constexpr uint32_t kGlesFixedHashStart = 0x050C5D1Fu;
inline constexpr uint32_t kGlesFixedHashPrime = 0x01000193u;

// The fragment hash: words 0 and 1, then the two combiner words of each
// unit whose two-bit group in word 0 bits 0-15 is non-zero, so stale words
// of units not in use never split the cache.
uint32_t gles_fixed_key_hash(const gles_fixed_fragment_key* key);
uint32_t gles_fixed_vertex_hash(const gles_fixed_vertex_key* key);
// The hash of the key bits the vertex-output layout depends on (word 0
// bits 8, 13, 14, 15 and word 1 bits 0-7).
uint32_t gles_fixed_layout_hash(const gles_fixed_vertex_key* key);
inline constexpr uint32_t kGlesFixedLayoutWord0Bits = 0xE100u;
inline constexpr uint32_t kGlesFixedLayoutWord1Bits = 0xFFu;
// 1 when the two hashes are equal, else their exclusive-or.
uint32_t gles_fixed_pipeline_key(uint32_t vertex_hash, uint32_t fragment_hash);

// A bounded text: appends that do not fit truncate it and leave the length
// at kGlesFixedTextSize, so a truncated text is never taken for whole.
inline constexpr uint32_t kGlesFixedTextSize = 2048;
struct gles_fixed_text {
    char text[kGlesFixedTextSize];
    uint32_t length;
};
void gles_fixed_text_append(gles_fixed_text* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The vertex program of the draw-texture commands for a vertex key with
// bit 16 set: the position at location 0, then a two-component coordinate
// per texture unit of key word 1 in unit order, and a fog distance of 0
// when key word 0 bit 14 is set.  Returns a heap block (free()) holding
// the compiled stage binary with its size and the attributes it reads in
// the fixed-function slot numbering (position 4, unit n 1 << (6 + n)), or
// null when it cannot be built.
void* gles_fixed_vertex_source(const gles_fixed_vertex_key* key, uint32_t* size, uint32_t* attribute_mask);
// The input location the draw-texture vertex program of `attribute_mask`
// gives the attribute of fixed-function slot `slot`: the attributes the
// mask names take locations 0, 1, ... in slot order (the position, then the
// units in unit order); -1 when the mask does not name the slot.
int32_t gles_fixed_drawtex_location(uint32_t attribute_mask, uint32_t slot);
// The compiler option the fixed-function compile sets to 1.
inline constexpr uint32_t kGlesFixedCompileOption = 33;

// The record the cache entries come from.  It counts one reference for
// the state and one for every entry, so entries a frame still holds stay
// valid after the context is gone.
struct gles_fixed_entry_pools {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    cmem_slab vertex;
    cmem_slab fragment;
    cmem_slab pipeline;
};

// Every entry starts as the objects a frame keeps alive do: the destroy
// callback and the atomic count (1 while only the cache holds it).
struct gles_fixed_entry_header {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    cutils_list_node node;
};

struct gles_fixed_vertex_layout {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    gles_fixed_vertex_key key;
    cpom_fixed_vertex_layout_record record;
};

struct gles_fixed_vertex_entry {
    gles_fixed_entry_header header;
    gles_fixed_vertex_key key;
    uint8_t has_key;
    cpom_binary_program program;
    gles_fixed_vertex_layout* layout;
    uint32_t attribute_mask;
    cpom_binary_attribute_map attributes;
    gles_fixed_entry_pools* pools;
};

struct gles_fixed_fragment_entry {
    gles_fixed_entry_header header;
    uint32_t hash;  // 0: no program
    gles_fixed_fragment_key key;
    cpom_binary_program program;
    gles_fixed_entry_pools* pools;
};

struct gles_fixed_pipeline_entry {
    gles_fixed_entry_header header;
    cpom_pipeline* pipeline;
    // Compared by address, not referenced.
    const gles_fixed_vertex_entry* vertex;
    const gles_fixed_fragment_entry* fragment;
    uint32_t key;  // 0: no pipeline
    // The working program, whose stage code and tables the pipeline's draws
    // read; one reference, held while the entry holds its pipeline.
    cpom_linked_program* stage_resources;
    gles_fixed_entry_pools* pools;
};

// Each kind starts with this many entries and doubles when all are held.
inline constexpr uint32_t kGlesFixedInitialEntries = 16;

// The caches of a new state (maps, lists, pools and the first entries):
// 0, or 2 when memory runs out.  The term releases what the cache holds;
// entries still held by frames go when those frames drop them.
int gles_fixed_cache_init(gles_context* context, gles_fixed_state* state);
void gles_fixed_cache_term(gles_fixed_state* state);

// Allocate entries until the kind's count reaches n: 0 or 2.
int gles_fixed_grow_vertex_entries(gles_context* context, uint32_t n);
int gles_fixed_grow_fragment_entries(gles_context* context, uint32_t n);
int gles_fixed_grow_pipeline_entries(gles_context* context, uint32_t n);

// Look-ups: the entry whose stored key the compiler reports equivalent, or
// null; the key's hash is stored in `hash` either way.  A hit moves to the
// most recently used end.
gles_fixed_vertex_entry* gles_fixed_find_vertex_program(gles_fixed_state* state, const gles_fixed_vertex_key* key,
                                                        uint32_t* hash);
gles_fixed_fragment_entry* gles_fixed_find_fragment_program(gles_fixed_state* state,
                                                            const gles_fixed_fragment_key* key, uint32_t* hash);
gles_fixed_pipeline_entry* gles_fixed_find_pipeline(gles_fixed_state* state, uint32_t key,
                                                    const gles_fixed_vertex_entry* vertex,
                                                    const gles_fixed_fragment_entry* fragment);

// The least recently used entry no draw or frame holds, unmapped, growing
// the kind when every entry is held: 0, or 2 when memory runs out.
int gles_fixed_acquire_vertex_entry(gles_context* context, gles_fixed_vertex_entry** entry);
int gles_fixed_acquire_fragment_entry(gles_context* context, gles_fixed_fragment_entry** entry);
// The same for a pipeline entry, which then holds a new pipeline and is
// mapped under `key` for the two entries; null when memory runs out.
gles_fixed_pipeline_entry* gles_fixed_acquire_pipeline_entry(gles_context* context, uint32_t key,
                                                             const gles_fixed_vertex_entry* vertex,
                                                             const gles_fixed_fragment_entry* fragment);
// Maps an acquired fragment entry, its program loaded, under the key's
// hash with a copy of the key, and makes it the most recently used: 0 or 2.
int gles_fixed_store_fragment_entry(gles_fixed_state* state, gles_fixed_fragment_entry* entry,
                                    const gles_fixed_fragment_key* key);
// Gives an acquired vertex entry, its program loaded and its entry reset,
// the key and the key's vertex-output layout object (shared by keys the
// compiler reports equivalent, made and mapped under the layout hash
// otherwise), maps it under the key's hash and makes it the most recently
// used: 0, or the code of what failed.
int gles_fixed_store_vertex_entry(gles_context* context, gles_fixed_vertex_entry* entry,
                                  const gles_fixed_vertex_key* key);
// Frees the entry's program, unmaps it, clears its key, drops its layout
// and puts it at the least recently used end.
void gles_fixed_reset_vertex_entry(gles_fixed_state* state, gles_fixed_vertex_entry* entry);
// Frees the entry's program, unmaps it under its old hash and clears the
// hash, and puts it at the least recently used end.
void gles_fixed_reset_fragment_entry(gles_fixed_state* state, gles_fixed_fragment_entry* entry);

// The template, working program, instance and sampler uniforms of a new
// state: 0, or 2 when memory runs out (the term undoes what was made).
int gles_fixed_program_init(gles_context* context, gles_fixed_state* state);
void gles_fixed_program_term(gles_context* context, gles_fixed_state* state);
// Points the sampler uniform of a unit at a texture slot.
void gles_fixed_bind_sampler(gles_fixed_state* state, uint32_t unit, int32_t texture_slot);

// Generation into a cache entry: 0, 2 (no memory), 3 (nothing generated)
// or the loader's code.
int gles_fixed_generate_vertex_program(gles_context* context, const gles_fixed_vertex_key* key,
                                       gles_fixed_vertex_entry** entry);
int gles_fixed_generate_fragment_program(gles_context* context, const gles_fixed_fragment_key* key,
                                         gles_fixed_fragment_entry** entry);
// Rebuilds the working program with the entries' stages: 1 on success.
int gles_fixed_install_programs(gles_context* context, const gles_fixed_vertex_entry* vertex,
                                const gles_fixed_fragment_entry* fragment);
// The draw preparations: 1 to draw, 0 to drop the draw.
struct gles_draw_call;
int gles_fixed_prepare_program(gles_context* context, gles_draw_call* call);
int gles_fixed_prepare_draw_texture(gles_context* context);
// The location of the input of the draw-texture program last prepared
// that reads stream `stream` of a draw-texture request (0 the position,
// 1 + n the coordinates of texture unit n); -1 when the program reads no
// such attribute or the context has no fixed-function state.
int32_t gles_fixed_drawtex_stream_location(gles_context* context, uint32_t stream);

// The count of a shared object: +1, and -1 that destroys it at 0.
void gles_fixed_hold(void* object);
void gles_fixed_release(void* object);

#endif
