// The integer-keyed dictionary: one key inside the record, a table from
// the second distinct key on.
#include "umd/utils/core/src/dict_common.h"
#include "umd/utils/core/utils_dict.h"

namespace {

using UtilsDictCommon::kNoEntry;
using UtilsDictCommon::ZeroEntries;
constexpr int kOk = 0;
constexpr int kNoMemory = 1;
constexpr int kAbsent = 3;
// The first table has 2^5 = 32 slots; bits grows by one with each doubling.
constexpr uint32_t kFirstTableBits = 5;
// Beyond this slot count the table stops growing (2^26 is the largest).
constexpr uint64_t kMaxSlots = 107374182ULL;
constexpr uint64_t kHashMultiplier = 0x9E406CB5ULL;

uint64_t Hash(const UtilsUintdict* dict, uint64_t key)
{
    // The shift depends on the table size, so hashes must be recomputed after a resize. The
    // product is 64 bits wide and may exceed the slot count: with bits = 5, key 1 gives 19 and key
    // 2 gives 39, which is why the mask goes to the search too.
    return (key * kHashMultiplier) >> (32 - dict->bits);
}

// A removed slot keeps its key, so re-inserting that key reuses it.  The
// hash stored with a key is always the key's hash in the current table, so
// comparing it as well changes no answer.
uint32_t UtilsUintdictFindSlot(const UtilsUintdict* dict, uint64_t key, uint64_t hash)
{
    return UtilsDictCommon::FindSlot(
        dict->entries, dict->mask, static_cast<uint32_t>(hash), static_cast<uint32_t>(key >> 6),
        [&](const UtilsUintdictEntry& e) { return e.key == key && e.hash == hash; },
        [](const UtilsUintdictEntry& e) { return e.state == UTILS_UINTDICT_ENTRY_EMPTY; },
        [](const UtilsUintdictEntry& e) { return e.state == UTILS_UINTDICT_ENTRY_REMOVED; });
}

void UtilsUintdictStoreEntry(UtilsUintdict* dict, uint64_t key, uintptr_t value)
{
    const uint64_t hash = Hash(dict, key);
    const uint32_t i = UtilsUintdictFindSlot(dict, key, hash);
    UtilsUintdictEntry& e = dict->entries[i];
    // A removed slot is already counted in fill, so taking it again raises only count. A live slot
    // just gets its new value and keeps its place in the order.
    if (e.state == UTILS_UINTDICT_ENTRY_EMPTY) {
        ++dict->fill;
    }
    if (e.state != UTILS_UINTDICT_ENTRY_LIVE) {
        ++dict->count;
        UtilsDictCommon::LinkNewest(dict, i);
        e.state = UTILS_UINTDICT_ENTRY_LIVE;
    }
    e.key = key;
    e.hash = hash;
    e.value = value;
}

// Points the dictionary at an already zeroed table and forgets the old one, so callers must save
// the old entries and first index beforehand if they still need them.
void ResetTable(UtilsUintdict* dict, UtilsUintdictEntry* entries, uint32_t bits)
{
    dict->entries = entries;
    dict->count = 0;
    dict->bits = bits;
    dict->mask = (1U << bits) - 1U;
    dict->fill = 0;
    dict->first = kNoEntry;
    dict->last = kNoEntry;
}

UtilsUintdictEntry* AllocEntries(const UtilsUintdict* dict, uint64_t slots)
{
    auto* entries = static_cast<UtilsUintdictEntry*>(dict->allocFn(slots * sizeof(UtilsUintdictEntry)));
    if (entries != nullptr) {
        ZeroEntries(entries, slots);
    }
    return entries;
}

int UtilsUintdictToTable(UtilsUintdict* dict, uint64_t key, uintptr_t value)
{
    // The table fields share storage with the inline entry: read it first.
    const uint64_t oldKey = dict->singleKey;
    const uintptr_t oldValue = dict->singleValue;
    // Allocated before any field changes, so on failure the dictionary stays in single-key mode
    // with its entry intact.
    UtilsUintdictEntry* entries = AllocEntries(dict, 1ULL << kFirstTableBits);
    if (entries == nullptr) {
        return kNoMemory;
    }
    // From here on the dictionary stays in table mode, whatever is removed or cleared; only init
    // returns it to the single-key form.
    dict->singleEntry = false;
    ResetTable(dict, entries, kFirstTableBits);
    // The older key goes in first to keep insertion order. ResetTable set count to 0, and these
    // two calls bring it to 2.
    UtilsUintdictStoreEntry(dict, oldKey, oldValue);
    UtilsUintdictStoreEntry(dict, key, value);
    return kOk;
}

int UtilsUintdictResize(UtilsUintdict* dict)
{
    const uint64_t slots = 1ULL << (dict->bits + 1);
    // At 2^26 slots the next doubling is refused, and the insertion that asked for it fails with
    // kNoMemory.
    if (slots > kMaxSlots) {
        return kNoMemory;
    }
    UtilsUintdictEntry* entries = AllocEntries(dict, slots);
    if (entries == nullptr) {
        return kNoMemory;
    }
    UtilsUintdictEntry* old = dict->entries;
    const int32_t oldFirst = dict->first;
    ResetTable(dict, entries, dict->bits + 1);
    // Follows the old links from oldest to newest, which keeps the iteration order and drops
    // removed slots. StoreEntry works out each hash again for the new size.
    for (int32_t i = oldFirst; i != kNoEntry; i = old[i].next) {
        UtilsUintdictStoreEntry(dict, old[i].key, old[i].value);
    }
    if (dict->freeFn != nullptr) {
        dict->freeFn(old);
    }
    return kOk;
}

// Doubles the table once half of its slots have been used.
int UtilsUintdictReserve(UtilsUintdict* dict)
{
    // With 32 slots the table doubles on the insertion that finds fill at 16. Removed slots count
    // towards this.
    if (2ULL * dict->fill >= static_cast<uint64_t>(dict->mask) + 1) {
        return UtilsUintdictResize(dict);
    }
    return kOk;
}

// Table mode: the live slot holding key, or null.
UtilsUintdictEntry* FindLive(const UtilsUintdict* dict, uint64_t key)
{
    UtilsUintdictEntry& e = dict->entries[UtilsUintdictFindSlot(dict, key, Hash(dict, key))];
    // The state test is what rejects a removed slot that still carries this key.
    return e.state == UTILS_UINTDICT_ENTRY_LIVE && e.key == key ? &e : nullptr;
}

int IterNext(UtilsUintdictIter* iter, uintptr_t* key, uintptr_t* value, bool reverse)
{
    const UtilsUintdict* dict = iter->dict;
    if (dict->singleEntry) {
        // In single-key mode the cursor is a flag, 1 while the entry is still to be returned; in
        // table mode it is a slot index. Inserting a second key during a walk changes that
        // meaning, so the iterator must be initialised again.
        if (iter->cursor != 0) {
            if (key != nullptr) {
                *key = static_cast<uintptr_t>(dict->singleKey);
            }
            if (value != nullptr) {
                *value = dict->singleValue;
            }
            iter->cursor = 0;
            return kOk;
        }
    } else if (iter->cursor != kNoEntry) {
        const UtilsUintdictEntry& e = dict->entries[iter->cursor];
        if (key != nullptr) {
            *key = static_cast<uintptr_t>(e.key);
        }
        if (value != nullptr) {
            *value = e.value;
        }
        // Advanced before returning, so removing the entry just returned does not disturb the
        // walk.
        iter->cursor = reverse ? e.prev : e.next;
        return kOk;
    }
    // At the end value is zeroed but key is left untouched, so callers must go by the return code.
    if (value != nullptr) {
        *value = 0;
    }
    return kAbsent;
}

}  // namespace

extern "C" {

void UtilsUintdictInit(UtilsUintdict* dict, UtilsAllocFn allocFn, UtilsFreeFn freeFn)
{
    dict->allocFn = allocFn;
    dict->freeFn = freeFn;
    // Nothing is allocated until a second distinct key arrives. singleKey and singleValue stay
    // unset, and count = 0 says they must not be read.
    dict->singleEntry = true;
    dict->count = 0;
}

void UtilsUintdictTerm(UtilsUintdict* dict)
{
    // In single-key mode there is no table, and the entries field shares storage with the inline
    // key and value, so it must not be freed.
    if (!dict->singleEntry && dict->freeFn != nullptr) {
        dict->freeFn(dict->entries);
    }
}

int UtilsUintdictLookupKey(const UtilsUintdict* dict, uintptr_t key, uintptr_t* value)
{
    *value = 0;
    if (dict->singleEntry) {
        // count is tested first because singleKey is meaningful only while an entry is held. A
        // stored value of 0 is told apart from a missing key by the return code.
        if (dict->count != 0 && dict->singleKey == key) {
            *value = dict->singleValue;
            return kOk;
        }
        return kAbsent;
    }
    const UtilsUintdictEntry* e = FindLive(dict, key);
    if (e == nullptr) {
        return kAbsent;
    }
    *value = e->value;
    return kOk;
}

bool UtilsUintdictHasKey(const UtilsUintdict* dict, uintptr_t key)
{
    if (dict->singleEntry) {
        return dict->count != 0 && dict->singleKey == key;
    }
    return FindLive(dict, key) != nullptr;
}

int UtilsUintdictInsert(UtilsUintdict* dict, uintptr_t key, uintptr_t value)
{
    if (dict->singleEntry) {
        // Also reached after the only key was removed, so the inline slot can be reused any number
        // of times without an allocation.
        if (dict->count == 0) {
            dict->singleKey = key;
            dict->singleValue = value;
            dict->count = 1;
            return kOk;
        }
        if (dict->singleKey == key) {
            dict->singleValue = value;
            return kOk;
        }
        return UtilsUintdictToTable(dict, key, value);
    }
    // Runs before the search because a resize moves every slot. If it fails, even replacing the
    // value of an existing key is refused.
    if (UtilsUintdictReserve(dict) != kOk) {
        return kNoMemory;
    }
    UtilsUintdictStoreEntry(dict, key, value);
    return kOk;
}

int UtilsUintdictRemove(UtilsUintdict* dict, uintptr_t key, uintptr_t* value)
{
    if (value != nullptr) {
        *value = 0;
    }
    if (dict->singleEntry) {
        if (dict->count != 0 && dict->singleKey == key) {
            if (value != nullptr) {
                *value = dict->singleValue;
            }
            dict->count = 0;
            return kOk;
        }
        return kAbsent;
    }
    UtilsUintdictEntry* e = FindLive(dict, key);
    if (e == nullptr) {
        return kAbsent;
    }
    if (value != nullptr) {
        *value = e->value;
    }
    // Key and hash stay in the slot so the same key can find it again; fill does not drop, since
    // the slot is still used.
    UtilsDictCommon::Unlink(dict, *e);
    e->value = 0;
    e->state = UTILS_UINTDICT_ENTRY_REMOVED;
    --dict->count;
    return kOk;
}

// Zeroes the value but keeps the entry: the key is still present, count does not change, and its
// place in the order is kept. The old value is read out before it is overwritten.
int UtilsUintdictClearValue(UtilsUintdict* dict, uintptr_t key, uintptr_t* oldValue)
{
    if (oldValue != nullptr) {
        *oldValue = 0;
    }
    uintptr_t* slot = nullptr;
    if (dict->singleEntry) {
        if (dict->count != 0 && dict->singleKey == key) {
            slot = &dict->singleValue;
        }
    } else if (UtilsUintdictEntry* e = FindLive(dict, key); e != nullptr) {
        slot = &e->value;
    }
    if (slot == nullptr) {
        return kAbsent;
    }
    if (oldValue != nullptr) {
        *oldValue = *slot;
    }
    *slot = 0;
    return kOk;
}

void UtilsUintdictClear(UtilsUintdict* dict)
{
    dict->count = 0;
    // Single-key mode needs only count = 0. In table mode the table keeps its size, and zeroing it
    // also wipes the keys left in removed slots.
    if (!dict->singleEntry) {
        dict->fill = 0;
        dict->first = kNoEntry;
        dict->last = kNoEntry;
        ZeroEntries(dict->entries, static_cast<uint64_t>(dict->mask) + 1);
    }
}

void UtilsUintdictIterInit(UtilsUintdictIter* iter, const UtilsUintdict* dict)
{
    iter->dict = dict;
    // A count of 0 or 1 serves directly as the single-key cursor, so an empty dictionary ends at
    // the first step.
    iter->cursor = dict->singleEntry ? static_cast<int32_t>(dict->count) : dict->first;
}

void UtilsUintdictReverseIterInit(UtilsUintdictIter* iter, const UtilsUintdict* dict)
{
    iter->dict = dict;
    iter->cursor = dict->singleEntry ? static_cast<int32_t>(dict->count) : dict->last;
}

int UtilsUintdictIterNext(UtilsUintdictIter* iter, uintptr_t* key, uintptr_t* value)
{
    return IterNext(iter, key, value, false);
}

int UtilsUintdictReverseIterNext(UtilsUintdictIter* iter, uintptr_t* key, uintptr_t* value)
{
    return IterNext(iter, key, value, true);
}

uintptr_t UtilsUintdictKey64ToUintptr(uint64_t key)
{
    // Where uintptr_t has 32 bits the upper half is dropped, so 0x100000001 and 1 become the same
    // key there.
    return static_cast<uintptr_t>(key);
}

}  // extern "C"
