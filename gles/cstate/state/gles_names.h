// GL object names and the plumbing every named object shares: the name
// tables (a share group's for shared kinds, a context's for container
// kinds), the per-context cache of small names, the header that begins
// every shared object record, the per-context record through which a
// context uses a shared object, unbinding a deleted object from the
// calling context, and the label slots of the named kinds.
#ifndef GLES_CSTATE_STATE_GLES_NAMES_H
#define GLES_CSTATE_STATE_GLES_NAMES_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cutils.h"

struct gles_context;
struct cdeps_tracker;

struct gles_name_table {
    // Taken by the commands of shared kinds, never by the operations below.
    pthread_mutex_t mutex;
    // Name -> object; a generated name that was never bound maps to null.
    cutils_uintmap names;
    // Deleted names waiting to be handed out again, in deletion order.
    cutils_uintmap free_names;
    uint32_t highest_name;
    uint8_t wrapped;
    // Insertions and removals of cached names (atomic).
    uint32_t change_count;
};

// Names 1 to this bound minus one are served by a context's name cache.
inline constexpr uint32_t GLES_NAME_CACHE_SLOTS = 5120;
// Lookups a cache lets pass after it was emptied, before it fills again.
inline constexpr uint32_t GLES_NAME_CACHE_WARMUP = 50;
// The flag of a shared object whose name was deleted.
inline constexpr uint32_t GLES_OBJECT_DELETED = 0x10000;
// Characters of a label, without its terminator.
inline constexpr uint32_t GLES_MAX_LABEL_CHARACTERS = 255;

struct gles_context_object;

struct gles_object_header {
    void (*destroy)(gles_object_header* object);
    int32_t refcount;  // atomic
    uint32_t version;
    pthread_mutex_t mutex;
    uint32_t name;
    char* label;
    // The per-context records of the object; guarded by the kind's table
    // mutex.
    gles_context_object* first;
    gles_context_object* last;
    uint32_t flags;
};

struct gles_context_object {
    void (*destroy)(gles_context_object* record);
    int32_t refcount;  // atomic
    // The object version this record last synchronised with.
    uint32_t version;
    gles_context* context;
    gles_object_header* object;
    gles_context_object* next;
    gles_context_object* prev;
};

struct gles_name_cache {
    uint32_t stamp;
    uint32_t count;
    uint32_t warmup;
    gles_context_object* slots[GLES_NAME_CACHE_SLOTS];
};

// Name tables: 0, or 2 when the mutex cannot be made.
int gles_name_table_init(gles_name_table* table);
void gles_name_table_term(gles_name_table* table);
// 1 with `count` names written to `out`; 0 with nothing reserved.
int gles_name_table_gen(gles_name_table* table, uint32_t count, uint32_t* out);
void gles_name_table_delete(gles_name_table* table, uint32_t name);
int gles_name_table_insert(gles_name_table* table, uint32_t name, void* object);
// 1 when the name was generated or bound.
int gles_name_table_lookup(gles_name_table* table, uint32_t name);
// The object of a name, null for none.
void* gles_name_table_object(gles_name_table* table, uint32_t name);
void gles_name_table_for_each(gles_name_table* table, void (*function)(void* object, void* data), void* data);

// Name caches.
void gles_name_cache_init(gles_name_cache* cache);
void gles_name_cache_reset(gles_name_cache* cache);
void gles_name_cache_term(gles_name_cache* cache);
gles_context_object* gles_name_cache_lookup(gles_name_cache* cache, gles_name_table* table, uint32_t name);
void gles_name_cache_store(gles_name_cache* cache, gles_context_object* record);
int gles_name_table_insert_cached(gles_name_cache* cache, gles_name_table* table, gles_object_header* object);

// Shared objects and their per-context records.
int gles_object_header_init(gles_object_header* header, uint32_t name, void (*destroy)(gles_object_header*));
void gles_object_retain(gles_object_header* object);
void gles_object_release(gles_object_header* object);
void gles_object_release_if_set(void* object);
typedef gles_context_object* (*gles_context_object_create_fn)(gles_context* context, gles_object_header* object);
gles_context_object* gles_object_get_context_record(gles_object_header* object, gles_context* context,
                                                    gles_context_object_create_fn create);
void gles_context_object_init(gles_context_object* record, gles_context* context, gles_object_header* object,
                              void (*destroy)(gles_context_object*));
void gles_context_object_retain(gles_context_object* record);
void gles_context_object_release(gles_context_object* record);
void gles_context_object_unlink(gles_context_object* record, pthread_mutex_t* table_mutex);
void gles_object_detach_context(gles_object_header* object, gles_context* context);
void gles_object_unbind_everywhere(gles_object_header* object, gles_context* context,
                                   void (*unbind)(gles_context_object* record));
// glIs* of shared objects: 1 when the name has an object.
int gles_name_table_has_object(gles_name_table* table, uint32_t name);
// glDelete* of shared objects: every object named is unbound from every
// context that uses it, then its name freed.  The cache holds references,
// so it is emptied when a cached name goes: a kept slot would hold the
// object's storage until the next lookup.
void gles_shared_names_delete(gles_context* context, gles_name_table* table, gles_name_cache* cache, int32_t n,
                              const uint32_t* names, void (*unbind)(gles_context_object* record));

// Settling a resource's pending GPU work: 0 or a status.
int gles_resource_flush_and_wait(cdeps_tracker* tracker);
int gles_resource_resolve_dependencies(cdeps_tracker* tracker);

// Label slots: the store and copy operations of the label commands are
// called with the object's label field, or with null when the name has
// no object.
typedef void (*gles_label_store_fn)(gles_context* context, char** slot, char* label);
typedef void (*gles_label_copy_fn)(gles_context* context, char** slot, int32_t buf_size, int32_t* length,
                                   char* buf);
void gles_name_table_set_label(gles_context* context, gles_name_table* table, uint32_t name, char* label,
                               gles_label_store_fn store);
void gles_name_table_get_label(gles_context* context, gles_name_table* table, uint32_t name, int32_t buf_size,
                               int32_t* length, char* buf, gles_label_copy_fn copy);

#endif
