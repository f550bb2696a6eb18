// Containers of libzentgl: the intrusive list, bounded string helpers, the
// string-keyed table and the 64-bit-keyed map.  None locks; owners supply
// the allocation callbacks and their own locking.
#ifndef GLES_BASE_CUTILS_H
#define GLES_BASE_CUTILS_H

#include <stddef.h>
#include <stdint.h>

#include "gles/base/gles_status.h"

// A member's first two pointer fields are these links.
struct cutils_list_node {
    cutils_list_node* next;
    cutils_list_node* prev;
};

// Nodes live inside the caller's own objects: cq_callback_node, for one, puts its link first, so a
// node pointer can be cast back to the object. With a single next and prev pair, a node can sit in
// one list at a time, and its object must stay alive while it is linked.
struct cutils_list {
    cutils_list_node* first;
    cutils_list_node* last;
};

void cutils_list_push_back(cutils_list* list, cutils_list_node* node);
void cutils_list_push_front(cutils_list* list, cutils_list_node* node);
// Node and position share a type, so the compiler will not catch them swapped: the node being
// added comes first, the one it is placed against second.
void cutils_list_insert_before(cutils_list* list, cutils_list_node* node, cutils_list_node* position);
void cutils_list_insert_after(cutils_list* list, cutils_list_node* node, cutils_list_node* position);
// The list is needed beside the node because a node holds no pointer to its list, and taking out
// an end node means changing first or last.
void cutils_list_remove(cutils_list* list, cutils_list_node* node);
cutils_list_node* cutils_list_remove_get_next(cutils_list* list, cutils_list_node* node);
cutils_list_node* cutils_list_remove_get_prev(cutils_list* list, cutils_list_node* node);
cutils_list_node* cutils_list_pop_front(cutils_list* list);
cutils_list_node* cutils_list_pop_back(cutils_list* list);
int cutils_list_contains(const cutils_list* list, const cutils_list_node* node);

int cutils_strncmp(const char* a, const char* b, size_t n);
size_t cutils_strnlen(const char* s, size_t n);
const char* cutils_strchr(const char* s, int c);
void cutils_str_toupper(char* s, size_t n);
char* cutils_string_copy(char* destination, size_t destination_size, const char* source, size_t source_limit);

// Only the allocate callback receives user_data. The free callback gets the bare pointer, so an
// allocator with per-owner state must be able to find it from the block itself.
typedef void* (*cutils_alloc_fn)(void* user_data, size_t size);
typedef void (*cutils_free_fn)(void* pointer);

#define CUTILS_STRDICT_INLINE_BUCKETS 32u
#define CUTILS_STRDICT_MAX_KEY 1024u

struct cutils_strdict_bucket {
    uint32_t hash;
    const char* key;
    uint64_t key_length;
    void* value;
    int32_t next;
    int32_t prev;
    // Separate from key, which is const: this pointer is non-const, so it can go to the free
    // callback without a cast.
    char* owned_key;
};

// With 64-bit pointers a bucket takes 48 bytes, so the 32 inline ones alone come to 1536 bytes,
// which matters before placing a table on a stack. Do not copy a table by assignment while buckets
// points at inline_buckets: the copy's pointer would still lead into the source.
struct cutils_strdict {
    uint32_t used;
    uint32_t live;
    cutils_strdict_bucket inline_buckets[CUTILS_STRDICT_INLINE_BUCKETS];
    uint32_t mask;
    cutils_strdict_bucket* buckets;
    int32_t first;
    int32_t last;
    void* user_data;
    cutils_alloc_fn allocate;
    cutils_free_fn free;
};

struct cutils_strdict_iter {
    const cutils_strdict* table;
    int32_t index;
};

void cutils_strdict_init(cutils_strdict* table, void* user_data, cutils_alloc_fn allocate, cutils_free_fn free_fn);
void cutils_strdict_term(cutils_strdict* table);
void cutils_strdict_clear(cutils_strdict* table);
int cutils_strdict_insert(cutils_strdict* table, const char* key, void* value, int copy_key);
int cutils_strdict_lookup(const cutils_strdict* table, const char* key, void** value);
int cutils_strdict_contains(const cutils_strdict* table, const char* key);
int cutils_strdict_remove(cutils_strdict* table, const char* key, void** value);
uint32_t cutils_strdict_size(const cutils_strdict* table);
void cutils_strdict_iter_init(cutils_strdict_iter* iter, const cutils_strdict* table);
const char* cutils_strdict_iter_next(cutils_strdict_iter* iter, uint64_t* key_length, void** value);
void cutils_strdict_iter_init_reverse(cutils_strdict_iter* iter, const cutils_strdict* table);
const char* cutils_strdict_iter_next_reverse(cutils_strdict_iter* iter, uint64_t* key_length, void** value);
uint32_t cutils_strdict_hash(const char* key, uint64_t length);
int cutils_key_compare(const char* a, uint64_t a_length, const char* b, uint64_t b_length);

// Empty is zero, so zero-filled buckets start out empty. Deleted is a state of its own because a
// probe may stop at an empty bucket but has to pass a removed one to reach keys placed beyond it.
enum cutils_uintmap_state : int32_t {
    CUTILS_UINTMAP_EMPTY = 0,
    CUTILS_UINTMAP_USED = 1,
    CUTILS_UINTMAP_DELETED = 2,
};

struct cutils_uintmap_bucket {
    uint64_t hash;
    uint64_t key;
    void* value;
    int32_t next;
    int32_t prev;
    int32_t state;
};

struct cutils_uintmap {
    void* user_data;
    uint32_t live;
    uint32_t single;
    cutils_alloc_fn allocate;
    cutils_free_fn free;
    // The two layouts share storage, so writing used, mask or bits destroys the single entry's key
    // and value; a change of mode has to save them first.
    union {
        struct {
            uint64_t key;
            void* value;
        } one;
        struct {
            uint32_t used;
            uint32_t mask;
            uint32_t bits;
        } table;
    } u;
    cutils_uintmap_bucket* buckets;
    int32_t first;
    int32_t last;
};

// The meaning of index depends on the map's mode, so a map that changes mode during an iteration
// would have its index misread. The map is borrowed and must outlive the iterator.
struct cutils_uintmap_iter {
    const cutils_uintmap* map;
    int32_t index;  // bucket index in table mode, remaining count in single-entry mode
};

void cutils_uintmap_init(cutils_uintmap* map, void* user_data, cutils_alloc_fn allocate, cutils_free_fn free_fn);
void cutils_uintmap_term(cutils_uintmap* map);
void cutils_uintmap_clear(cutils_uintmap* map);
int cutils_uintmap_insert(cutils_uintmap* map, uint64_t key, void* value);
int cutils_uintmap_lookup(const cutils_uintmap* map, uint64_t key, void** value);
int cutils_uintmap_contains(const cutils_uintmap* map, uint64_t key);
int cutils_uintmap_remove(cutils_uintmap* map, uint64_t key, void** value);
void cutils_uintmap_iter_init(cutils_uintmap_iter* iter, const cutils_uintmap* map);
int cutils_uintmap_iter_next(cutils_uintmap_iter* iter, uint64_t* key, void** value);
void cutils_uintmap_iter_init_reverse(cutils_uintmap_iter* iter, const cutils_uintmap* map);
int cutils_uintmap_iter_next_reverse(cutils_uintmap_iter* iter, uint64_t* key, void** value);
// The bucket a key would probe first in a map of 2^bits buckets.
uint32_t cutils_uintmap_home(uint64_t key, uint32_t bits);
uintptr_t cutils_identity(uintptr_t value);

#endif
