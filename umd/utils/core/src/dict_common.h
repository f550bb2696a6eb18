// What the string- and integer-keyed dictionaries share: the probe sequence
// of their open addressing and the insertion-order list threaded through
// their slots (`first`, `last` of the dictionary, `next`, `prev` of a slot).
#ifndef UMD_UTILS_CORE_SRC_DICT_COMMON_H
#define UMD_UTILS_CORE_SRC_DICT_COMMON_H

#include <cstdint>

namespace UtilsDictCommon {

constexpr int32_t kNoEntry = -1;

template <typename Entry>
void ZeroEntries(Entry* entries, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        entries[i] = Entry{};
    }
}

// The slot for a key: the first slot of its probe sequence that holds it
// (hit), else the first removed slot passed on the way, else the empty slot
// that ends the sequence.  The sequence starts at home and steps by an odd
// stride taken from stepSeed, so that it visits every slot of the
// power-of-two table.
template <typename Entry, typename Hit, typename IsEmpty, typename IsRemoved>
uint32_t FindSlot(const Entry* entries, uint32_t mask, uint32_t home, uint32_t stepSeed, Hit&& hit,
                  IsEmpty&& isEmpty, IsRemoved&& isRemoved)
{
    uint32_t i = home & mask;
    if (hit(entries[i]) || isEmpty(entries[i])) {
        return i;
    }
    uint32_t step = stepSeed & mask;
    if ((step & 1U) == 0) {
        step = (step + 1) & mask;
    }
    int64_t tomb = kNoEntry;
    do {
        if (tomb == kNoEntry && isRemoved(entries[i])) {
            tomb = i;
        }
        i = (i + step) & mask;
        if (hit(entries[i])) {
            return i;
        }
    } while (!isEmpty(entries[i]));
    return tomb != kNoEntry ? static_cast<uint32_t>(tomb) : i;
}

// Puts slot i at the newest end of the insertion order.
template <typename Dict>
void LinkNewest(Dict* dict, uint32_t i)
{
    auto& e = dict->entries[i];
    e.next = kNoEntry;
    e.prev = kNoEntry;
    if (dict->first == kNoEntry) {
        dict->first = static_cast<int32_t>(i);
    }
    if (dict->last != kNoEntry) {
        dict->entries[dict->last].next = static_cast<int32_t>(i);
        e.prev = dict->last;
    }
    dict->last = static_cast<int32_t>(i);
}

// Takes a slot out of the insertion order.
template <typename Dict, typename Entry>
void Unlink(Dict* dict, Entry& e)
{
    if (e.prev != kNoEntry) {
        dict->entries[e.prev].next = e.next;
    } else {
        dict->first = e.next;
    }
    if (e.next != kNoEntry) {
        dict->entries[e.next].prev = e.prev;
    } else {
        dict->last = e.prev;
    }
    e.next = kNoEntry;
    e.prev = kNoEntry;
}

}  // namespace UtilsDictCommon

#endif
