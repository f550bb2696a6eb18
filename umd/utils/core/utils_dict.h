// Two small exported dictionaries mapping keys to pointer-sized values: one
// keyed by strings, one by pointer-sized unsigned integers.  Both are open
// addressing tables over a power-of-two slot array with removal markers,
// keep an insertion-order list threaded through their slots (iteration runs
// oldest or newest first) and take memory only from the caller's callbacks.
// Results: 0 success, 1 out of memory, 3 invalid or absent key.
#ifndef UMD_UTILS_CORE_UTILS_DICT_H
#define UMD_UTILS_CORE_UTILS_DICT_H

#include <cstdint>

extern "C" {

typedef void* (*UtilsAllocFn)(uint64_t size);
typedef void (*UtilsFreeFn)(void* block);

// A counted string; data need not be NUL-terminated.
struct UtilsString {
    const char* data;
    uint64_t length;
};

#define UTILS_STRING_MAX_KEY_LENGTH 1024U
#define UTILS_STRDICT_INLINE_SLOTS 32U

struct UtilsStrdictEntry {
    uint32_t hash;
    UtilsString key;
    void* value;
    int32_t next;
    int32_t prev;
    char* ownedKey;  // the dictionary's copy of the key, or null when borrowed
};

struct UtilsStrdict {
    uint32_t fill;  // slots used since the last clear or resize, markers included
    uint32_t size;  // live entries
    UtilsStrdictEntry inlineEntries[UTILS_STRDICT_INLINE_SLOTS];
    uint32_t mask;
    UtilsStrdictEntry* entries;
    int32_t first;
    int32_t last;
    UtilsAllocFn allocFn;
    UtilsFreeFn freeFn;
};

struct UtilsStrdictIter {
    const UtilsStrdict* dict;
    int32_t cursor;
};

int UtilsStringFromCstringNocopy(const char* text, UtilsString* out);
int UtilsStringCmp(UtilsString a, UtilsString b);

void UtilsStrdictInit(UtilsStrdict* dict, UtilsAllocFn allocFn, UtilsFreeFn freeFn);
void UtilsStrdictTerm(UtilsStrdict* dict);
void UtilsStrdictClear(UtilsStrdict* dict);
uint32_t UtilsStrdictHash(const UtilsString* key);
int UtilsStrdictLookupKey(const UtilsStrdict* dict, const char* key, void** value);
bool UtilsStrdictHasKey(const UtilsStrdict* dict, const char* key);
int UtilsStrdictInsert(UtilsStrdict* dict, const char* key, void* value, bool copyKey);
int UtilsStrdictRemove(UtilsStrdict* dict, const char* key, void** value);
uint32_t UtilsStrdictSize(const UtilsStrdict* dict);
void UtilsStrdictIterInit(UtilsStrdictIter* iter, const UtilsStrdict* dict);
void UtilsStrdictReverseIterInit(UtilsStrdictIter* iter, const UtilsStrdict* dict);
UtilsString UtilsStrdictIterNext(UtilsStrdictIter* iter, void** value);
UtilsString UtilsStrdictReverseIterNext(UtilsStrdictIter* iter, void** value);

#define UTILS_UINTDICT_ENTRY_EMPTY 0U
#define UTILS_UINTDICT_ENTRY_LIVE 1U
#define UTILS_UINTDICT_ENTRY_REMOVED 2U

struct UtilsUintdictEntry {
    uint64_t hash;
    uint64_t key;
    uintptr_t value;
    int32_t next;
    int32_t prev;
    uint32_t state;
};

struct UtilsUintdict {
    uint32_t count;
    bool singleEntry;  // the first key lives in the record until a second arrives
    UtilsAllocFn allocFn;
    UtilsFreeFn freeFn;
    union {
        struct {
            uint64_t singleKey;
            uintptr_t singleValue;
        };
        struct {
            uint32_t fill;
            uint32_t mask;
            uint32_t bits;
        };
    };
    UtilsUintdictEntry* entries;
    int32_t first;
    int32_t last;
};

struct UtilsUintdictIter {
    const UtilsUintdict* dict;
    int32_t cursor;
};

void UtilsUintdictInit(UtilsUintdict* dict, UtilsAllocFn allocFn, UtilsFreeFn freeFn);
void UtilsUintdictTerm(UtilsUintdict* dict);
int UtilsUintdictLookupKey(const UtilsUintdict* dict, uintptr_t key, uintptr_t* value);
bool UtilsUintdictHasKey(const UtilsUintdict* dict, uintptr_t key);
int UtilsUintdictInsert(UtilsUintdict* dict, uintptr_t key, uintptr_t value);
int UtilsUintdictRemove(UtilsUintdict* dict, uintptr_t key, uintptr_t* value);
int UtilsUintdictClearValue(UtilsUintdict* dict, uintptr_t key, uintptr_t* oldValue);
void UtilsUintdictClear(UtilsUintdict* dict);
void UtilsUintdictIterInit(UtilsUintdictIter* iter, const UtilsUintdict* dict);
void UtilsUintdictReverseIterInit(UtilsUintdictIter* iter, const UtilsUintdict* dict);
int UtilsUintdictIterNext(UtilsUintdictIter* iter, uintptr_t* key, uintptr_t* value);
int UtilsUintdictReverseIterNext(UtilsUintdictIter* iter, uintptr_t* key, uintptr_t* value);
uintptr_t UtilsUintdictKey64ToUintptr(uint64_t key);
}

#endif
