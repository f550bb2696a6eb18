// What the string dictionary and the integer map of cutils share: the probe
// sequence of their open addressing and the insertion-order list threaded
// through their buckets (`first`, `last` of the table, `next`, `prev` of a
// bucket).
#ifndef GLES_BASE_CUTILS_TABLE_H
#define GLES_BASE_CUTILS_TABLE_H

#include <cstdint>

namespace cutils_table {

// Looks for a key along its probe sequence, from the home bucket by an odd
// stride taken from step_seed, so that the sequence visits every bucket of
// the power-of-two table once.  Returns the bucket holding the key, or -1;
// `slot` receives the bucket an insertion would use: the holding one, else
// the first deleted one passed, else the empty one that ended the search
// (-1 when every bucket is taken).  matches(bucket, visited) is asked of
// live buckets only, with the number of buckets visited before.
template <typename Bucket, typename IsEmpty, typename IsDeleted, typename Matches>
int32_t find(const Bucket* buckets, uint32_t mask, uint32_t home, uint32_t step_seed, IsEmpty&& is_empty,
             IsDeleted&& is_deleted, Matches&& matches, int32_t* slot)
{
    uint32_t index = home & mask;
    uint32_t step = step_seed & mask;
    if ((step & 1u) == 0) {
        step = (step + 1) & mask;
    }
    int32_t first_deleted = -1;
    for (uint32_t visited = 0; visited <= mask; ++visited) {
        const Bucket* bucket = &buckets[index];
        if (is_empty(*bucket)) {
            if (slot != nullptr) {
                *slot = first_deleted >= 0 ? first_deleted : static_cast<int32_t>(index);
            }
            return -1;
        }
        if (is_deleted(*bucket)) {
            if (first_deleted < 0) {
                first_deleted = static_cast<int32_t>(index);
            }
        } else if (matches(*bucket, visited)) {
            if (slot != nullptr) {
                *slot = static_cast<int32_t>(index);
            }
            return static_cast<int32_t>(index);
        }
        index = (index + step) & mask;
    }
    if (slot != nullptr) {
        *slot = first_deleted;
    }
    return -1;
}

// Puts a bucket at the newest end of the insertion order.
template <typename Table>
void link_last(Table* table, int32_t index)
{
    auto* bucket = &table->buckets[index];
    bucket->next = -1;
    bucket->prev = table->last;
    if (table->last >= 0) {
        table->buckets[table->last].next = index;
    } else {
        table->first = index;
    }
    table->last = index;
}

// Takes a bucket out of the insertion order; its own links are left as
// they were.
template <typename Table>
void unlink(Table* table, int32_t index)
{
    auto* bucket = &table->buckets[index];
    if (bucket->prev >= 0) {
        table->buckets[bucket->prev].next = bucket->next;
    } else {
        table->first = bucket->next;
    }
    if (bucket->next >= 0) {
        table->buckets[bucket->next].prev = bucket->prev;
    } else {
        table->last = bucket->prev;
    }
}

}  // namespace cutils_table

#endif
