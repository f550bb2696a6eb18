// The string-keyed dictionary and the counted string helpers.
#include <cstring>

#include "umd/utils/core/src/dict_common.h"
#include "umd/utils/core/utils_dict.h"
#include "umd/utils/secure/securec.h"

namespace {

using UtilsDictCommon::kNoEntry;
using UtilsDictCommon::ZeroEntries;
constexpr int kOk = 0;
constexpr int kNoMemory = 1;
// Covers both an unacceptable key and a key that is not present; callers cannot tell the two
// apart.
constexpr int kInvalid = 3;
// Links are signed 32-bit slot indices.
constexpr uint64_t kMaxSlots = 1ULL << 31;

// Removed slots point at this one object; they are recognised by its
// address, so a caller's key with the same text stays an ordinary key.
const char kDummyKey[] = "<dummy>";

// A slot's state is read from its key pointer alone: null means never used, so a zeroed table is
// an empty one.
bool IsEmpty(const UtilsStrdictEntry& e)
{
    return e.key.data == nullptr;
}

bool IsRemoved(const UtilsStrdictEntry& e)
{
    return e.key.data == kDummyKey;
}

bool IsLive(const UtilsStrdictEntry& e)
{
    return !IsEmpty(e) && !IsRemoved(e);
}

bool Matches(const UtilsStrdictEntry& e, const UtilsString& key, uint32_t hash)
{
    // The stored hash rejects most other keys cheaply, and an identical pointer saves the byte
    // comparison. IsLive comes first so that the removed marker is never taken for a key.
    return IsLive(e) && e.hash == hash && (e.key.data == key.data || UtilsStringCmp(e.key, key) == 0);
}

// Returns an index in every case, so callers must test the slot with IsLive to learn whether the
// key was found or the slot is merely where it can be stored.
uint32_t UtilsStrdictFindSlot(const UtilsStrdict* dict, const UtilsString& key, uint32_t hash)
{
    return UtilsDictCommon::FindSlot(
        dict->entries, dict->mask, hash, hash >> 6, [&](const UtilsStrdictEntry& e) { return Matches(e, key, hash); },
        IsEmpty, IsRemoved);
}

void UtilsStrdictStoreEntry(UtilsStrdict* dict, uint32_t i, const UtilsString& key, uint32_t hash, void* value, bool owned)
{
    UtilsStrdictEntry& e = dict->entries[i];
    // fill counts slots used since the last resize or clear, removed ones included, while size
    // counts live entries. Reusing a removed slot therefore raises size alone. Both tests must
    // come before e.key is written, because that changes the state they read.
    if (IsEmpty(e)) {
        ++dict->fill;
    }
    if (!IsLive(e)) {
        ++dict->size;
        UtilsDictCommon::LinkNewest(dict, i);
    }
    e.key = key;
    e.hash = hash;
    e.value = value;
    // Set only for a copy made with allocFn, which is why casting away const is valid; a borrowed
    // key leaves it null and is never freed.
    e.ownedKey = owned ? const_cast<char*>(key.data) : nullptr;
}

// Leaves e.key pointing at the released text, so the caller must overwrite the entry or drop it
// before it is searched again.
void UtilsStrdictReleaseKey(UtilsStrdict* dict, UtilsStrdictEntry& e)
{
    if (e.ownedKey != nullptr && dict->freeFn != nullptr) {
        dict->freeFn(e.ownedKey);
    }
    e.ownedKey = nullptr;
}

void ReleaseAllKeys(UtilsStrdict* dict)
{
    // The list links live entries only; a removed slot gave up its key when it was removed.
    for (int32_t i = dict->first; i != kNoEntry; i = dict->entries[i].next) {
        UtilsStrdictReleaseKey(dict, dict->entries[i]);
    }
}

int UtilsStrdictResize(UtilsStrdict* dict, uint64_t slots)
{
    // A slot count beyond the reach of the 32-bit links, or one whose byte
    // size would wrap, is a failed allocation, never a smaller block.
    if (slots > kMaxSlots) {
        return kNoMemory;
    }
    // Allocated before anything in dict changes, so a failure leaves the old table fully usable.
    auto* entries = static_cast<UtilsStrdictEntry*>(dict->allocFn(slots * sizeof(UtilsStrdictEntry)));
    if (entries == nullptr) {
        return kNoMemory;
    }
    ZeroEntries(entries, slots);
    UtilsStrdictEntry* old = dict->entries;
    const int32_t oldFirst = dict->first;
    dict->entries = entries;
    dict->mask = static_cast<uint32_t>(slots - 1);
    dict->size = 0;
    dict->fill = 0;
    dict->first = kNoEntry;
    dict->last = kNoEntry;
    // Walks the old links from oldest to newest and stores each entry as the newest, so iteration
    // order survives. Stored hashes are reused, owned key pointers change tables without being
    // copied, and removed slots are left behind, which brings fill back down to size.
    for (int32_t i = oldFirst; i != kNoEntry; i = old[i].next) {
        const UtilsStrdictEntry& e = old[i];
        UtilsStrdictStoreEntry(dict, UtilsStrdictFindSlot(dict, e.key, e.hash), e.key, e.hash, e.value, e.ownedKey != nullptr);
    }
    // The first table is part of the dictionary itself and must not reach freeFn.
    if (old != dict->inlineEntries && dict->freeFn != nullptr) {
        dict->freeFn(old);
    }
    return kOk;
}

// The slot count to grow to before an insertion, 0 for none: the table
// doubles once five eighths of its slots have been used.
uint64_t UtilsStrdictGrowSize(const UtilsStrdict* dict)
{
    const uint64_t slots = static_cast<uint64_t>(dict->mask) + 1;
    // With 16 slots the limit is met at fill 10, since 80 >= 80, and the result is 32. Removed
    // slots count as well, so repeated inserting and removing can also bring on a resize.
    return 8ULL * dict->fill >= 5ULL * slots ? 2 * slots : 0;
}

int UtilsStrdictReserve(UtilsStrdict* dict)
{
    const uint64_t slots = UtilsStrdictGrowSize(dict);
    return slots != 0 ? UtilsStrdictResize(dict, slots) : kOk;
}

UtilsString IterNext(UtilsStrdictIter* iter, void** value, bool reverse)
{
    if (iter->cursor == kNoEntry) {
        if (value != nullptr) {
            *value = nullptr;
        }
        return UtilsString{nullptr, 0};
    }
    const UtilsStrdictEntry& e = iter->dict->entries[iter->cursor];
    if (value != nullptr) {
        *value = e.value;
    }
    // The cursor moves on before returning, so the entry just handed out may be removed during the
    // walk. An insertion that resizes the table renumbers the slots, and a cursor does not survive
    // that.
    iter->cursor = reverse ? e.prev : e.next;
    return e.key;
}

}  // namespace

extern "C" {

int UtilsStringFromCstringNocopy(const char* text, UtilsString* out)
{
    // Looking one byte past the limit tells a key of exactly the maximum length from a longer one
    // without scanning further. Empty keys are refused as well. The result borrows text, which
    // must be non-null and outlive it.
    const size_t length = strnlen(text, UTILS_STRING_MAX_KEY_LENGTH + 1);
    if (length == 0 || length > UTILS_STRING_MAX_KEY_LENGTH) {
        *out = UtilsString{nullptr, 0};
        return kInvalid;
    }
    *out = UtilsString{text, length};
    return kOk;
}

int UtilsStringCmp(UtilsString a, UtilsString b)
{
    if (a.length == b.length && a.data == b.data) {
        return 0;
    }
    const uint64_t shorter = a.length < b.length ? a.length : b.length;
    // With one side empty there are no bytes to compare, and its data may be null, so memcmp is
    // not called. When the common bytes are equal the shorter string sorts first: "ab" before
    // "abc".
    if (shorter != 0) {
        const int r = memcmp(a.data, b.data, shorter);
        if (r != 0) {
            return r;
        }
    }
    if (a.length < b.length) {
        return -1;
    }
    return a.length > b.length ? 1 : 0;
}

void UtilsStrdictInit(UtilsStrdict* dict, UtilsAllocFn allocFn, UtilsFreeFn freeFn)
{
    dict->fill = 0;
    dict->size = 0;
    dict->mask = UTILS_STRDICT_INLINE_SLOTS - 1;
    dict->first = kNoEntry;
    dict->last = kNoEntry;
    dict->allocFn = allocFn;
    dict->freeFn = freeFn;
    // Points into the record itself, so an initialised dictionary must not be copied or moved as
    // raw bytes.
    dict->entries = dict->inlineEntries;
    (void)memset_s(dict->inlineEntries, sizeof(dict->inlineEntries), 0, sizeof(dict->inlineEntries));
}

// Frees owned keys and any allocated table, but not what the values point to. The record needs a
// new init before further use.
void UtilsStrdictTerm(UtilsStrdict* dict)
{
    ReleaseAllKeys(dict);
    if (dict->entries != dict->inlineEntries && dict->freeFn != nullptr) {
        dict->freeFn(dict->entries);
    }
}

void UtilsStrdictClear(UtilsStrdict* dict)
{
    // Has to run before first is reset and the slots are zeroed, since it finds the owned keys
    // through both. The table keeps its current size.
    ReleaseAllKeys(dict);
    dict->fill = 0;
    dict->size = 0;
    dict->first = kNoEntry;
    dict->last = kNoEntry;
    ZeroEntries(dict->entries, static_cast<uint64_t>(dict->mask) + 1);
}

// 32-bit FNV-1a over the key's bytes from the last to the first.
uint32_t UtilsStrdictHash(const UtilsString* key)
{
    uint32_t hash = 0x811C9DC5U;
    // For "ab" the byte b is mixed in before a. Stored hashes are compared with fresh ones, so any
    // change here must apply to every key in a table at once.
    for (uint64_t i = key->length; i > 0; --i) {
        hash ^= static_cast<unsigned char>(key->data[i - 1]);
        hash *= 16777619U;
    }
    return hash;
}

int UtilsStrdictLookupKey(const UtilsStrdict* dict, const char* key, void** value)
{
    *value = nullptr;
    UtilsString k;
    if (UtilsStringFromCstringNocopy(key, &k) != kOk) {
        return kInvalid;
    }
    const UtilsStrdictEntry& e = dict->entries[UtilsStrdictFindSlot(dict, k, UtilsStrdictHash(&k))];
    // A stored null value still returns kOk, so the return code, not the value, tells whether the
    // key exists.
    if (!IsLive(e)) {
        return kInvalid;
    }
    *value = e.value;
    return kOk;
}

bool UtilsStrdictHasKey(const UtilsStrdict* dict, const char* key)
{
    UtilsString k;
    if (UtilsStringFromCstringNocopy(key, &k) != kOk) {
        return false;
    }
    return IsLive(dict->entries[UtilsStrdictFindSlot(dict, k, UtilsStrdictHash(&k))]);
}

int UtilsStrdictInsert(UtilsStrdict* dict, const char* key, void* value, bool copyKey)
{
    // Done before the slot search because a resize would make a found index stale. It also runs
    // before the key is checked, so even a refused or already present key can grow the table.
    if (UtilsStrdictReserve(dict) != kOk) {
        return kNoMemory;
    }
    UtilsString k;
    if (UtilsStringFromCstringNocopy(key, &k) != kOk) {
        return kInvalid;
    }
    if (copyKey) {
        // Exactly the key's bytes, with no terminating zero; keys given out by iteration must be
        // read by their length.
        auto* copy = static_cast<char*>(dict->allocFn(k.length));
        if (copy == nullptr) {
            return kNoMemory;
        }
        if (memcpy_s(copy, k.length, k.data, k.length) != SECUREC_EOK) {
            if (dict->freeFn != nullptr) {
                dict->freeFn(copy);
            }
            return kInvalid;
        }
        k.data = copy;
    }
    const uint32_t hash = UtilsStrdictHash(&k);
    const uint32_t i = UtilsStrdictFindSlot(dict, k, hash);
    // Inserting an existing key replaces both key and value but keeps its place in the iteration
    // order. The old owned key has to be released before StoreEntry overwrites the pointer to it.
    if (IsLive(dict->entries[i])) {
        UtilsStrdictReleaseKey(dict, dict->entries[i]);
    }
    UtilsStrdictStoreEntry(dict, i, k, hash, value, copyKey);
    return kOk;
}

int UtilsStrdictRemove(UtilsStrdict* dict, const char* key, void** value)
{
    if (value != nullptr) {
        *value = nullptr;
    }
    UtilsString k;
    if (UtilsStringFromCstringNocopy(key, &k) != kOk) {
        return kInvalid;
    }
    const uint32_t i = UtilsStrdictFindSlot(dict, k, UtilsStrdictHash(&k));
    UtilsStrdictEntry& e = dict->entries[i];
    if (!IsLive(e)) {
        return kInvalid;
    }
    if (value != nullptr) {
        *value = e.value;
    }
    // Unlinking uses the entry's own neighbours, so it happens while the entry is still intact.
    // The slot then becomes removed, not empty, and fill is left unchanged.
    UtilsDictCommon::Unlink(dict, e);
    UtilsStrdictReleaseKey(dict, e);
    e.hash = 0;
    e.key = UtilsString{kDummyKey, sizeof(kDummyKey) - 1};
    e.value = nullptr;
    e.ownedKey = nullptr;
    --dict->size;
    return kOk;
}

uint32_t UtilsStrdictSize(const UtilsStrdict* dict)
{
    return dict->size;
}

void UtilsStrdictIterInit(UtilsStrdictIter* iter, const UtilsStrdict* dict)
{
    iter->dict = dict;
    iter->cursor = dict->first;
}

void UtilsStrdictReverseIterInit(UtilsStrdictIter* iter, const UtilsStrdict* dict)
{
    iter->dict = dict;
    iter->cursor = dict->last;
}

UtilsString UtilsStrdictIterNext(UtilsStrdictIter* iter, void** value)
{
    return IterNext(iter, value, false);
}

UtilsString UtilsStrdictReverseIterNext(UtilsStrdictIter* iter, void** value)
{
    return IterNext(iter, value, true);
}

}  // extern "C"
