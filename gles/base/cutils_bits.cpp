/*
 * Provides bit scans over single words and over bitsets stored as arrays of 32-bit words, a
 * growable array of raw elements, and allocation counters split into buckets. In a bitset, bit 0
 * is the low bit of values[0], and the scans return -1 when no bit qualifies. The array leaves its
 * element size to the caller, who must pass the same one to init and to each grow. Nothing here
 * locks; the counters alone use atomics, so bitsets and arrays shared between threads need the
 * caller's own locking.
 */
#include "gles/base/cutils_bits.h"

#include <stdint.h>
#include <stdlib.h>

#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

void cutils_bit_range_mask(uint32_t* out, uint32_t shift, uint32_t count)
{
    // Shifting a 32-bit value by 32 is undefined, so a full-width count is handled apart and
    // ignores shift. Otherwise shift 4 and count 3 give 7 << 4, or 0x70; shift itself must stay
    // below 32.
    if (count >= 32) {
        *out = 0xFFFFFFFFu;
        return;
    }
    *out = ((1u << count) - 1u) << shift;
}

int32_t cutils_lowest_set_bit(uint32_t word)
{
    return word == 0 ? -1 : static_cast<int32_t>(Ctz(word));
}

int32_t cutils_next_set_bit_in_word(uint32_t word, uint32_t bit)
{
    // Nothing lies above bit 31, and the shift by bit + 1 below would be undefined.
    if (bit >= 31) {
        return -1;
    }
    uint32_t m = 1u << (bit + 1);
    // Subtracting m leaves the bits below it unchanged, so the complement drops them, and the
    // borrow isolates the first set bit from m upward. For word 0b10110 and bit 1, m is 4, word -
    // m is 0b10010, and 0b00100 remains, giving 2.
    uint32_t lowest = word & ~(word - m);
    return cutils_lowest_set_bit(lowest);
}

// Overwrites the whole bitset: bits outside the range are cleared, not kept. First 5 and count 30
// end at 35, so word 0 becomes 0xFFFFFFE0 and word 1 becomes 7. The sum first + count must fit in
// 32 bits.
void cutils_bitset_set_range(uint32_t* values, uint32_t first, uint32_t count, uint32_t word_count)
{
    uint32_t end = first + count;
    uint32_t first_word = first / 32;
    uint32_t end_word = end / 32;
    for (uint32_t w = 0; w < first_word && w < word_count; ++w) {
        values[w] = 0;
    }
    for (uint32_t w = first_word; w < end_word && w < word_count; ++w) {
        values[w] = 0xFFFFFFFFu;
    }
    for (uint32_t w = end_word; w < word_count; ++w) {
        values[w] = 0;
    }
    if (end % 32 != 0 && end_word < word_count) {
        values[end_word] |= (1u << (end % 32)) - 1u;
    }
    // Has to follow the step that sets the end word's low bits, since both may hit the same word:
    // first 4 and count 3 set 0x7F, then clear 0xF, leaving 0x70.
    if (first % 32 != 0 && first_word < word_count) {
        values[first_word] &= ~((1u << (first % 32)) - 1u);
    }
}

int32_t cutils_bitset_lowest(const uint32_t* values, uint32_t word_count)
{
    for (uint32_t w = 0; w < word_count; ++w) {
        if (values[w] != 0) {
            return static_cast<int32_t>(w * 32) + cutils_lowest_set_bit(values[w]);
        }
    }
    return -1;
}

int32_t cutils_bitset_next(const uint32_t* values, uint32_t bit, uint32_t word_count)
{
    // The search excludes bit itself. Passing 0xFFFFFFFF wraps start to 0, so the scan then covers
    // the set from its first bit.
    uint32_t start = bit + 1;
    uint32_t w = start / 32;
    if (w >= word_count) {
        return -1;
    }
    uint32_t position = start % 32;
    // Bits at or above `position` of the starting word.
    uint32_t word = values[w] & ~((1u << position) - 1u);
    if (word != 0) {
        return static_cast<int32_t>(w * 32) + cutils_lowest_set_bit(word);
    }
    for (++w; w < word_count; ++w) {
        if (values[w] != 0) {
            return static_cast<int32_t>(w * 32) + cutils_lowest_set_bit(values[w]);
        }
    }
    return -1;
}

int32_t cutils_bitset_highest(const uint32_t* values, uint32_t word_count)
{
    for (uint32_t w = word_count; w > 0; --w) {
        if (values[w - 1] != 0) {
            return static_cast<int32_t>((w - 1) * 32) + static_cast<int32_t>(Utils::Pow2U32FloorLog2(values[w - 1]));
        }
    }
    return -1;
}

int32_t cutils_bitset_highest_below(const uint32_t* values, uint32_t bit)
{
    // There is no word count to check against, so values must contain word bit / 32 even when bit
    // is a multiple of 32: bit 64 reads values[2], though its mask keeps nothing of it.
    uint32_t w = bit / 32;
    uint32_t word = values[w] & ((1u << (bit % 32)) - 1u);
    if (word != 0) {
        return static_cast<int32_t>(w * 32) + static_cast<int32_t>(Utils::Pow2U32FloorLog2(word));
    }
    while (w > 0) {
        --w;
        if (values[w] != 0) {
            return static_cast<int32_t>(w * 32) + static_cast<int32_t>(Utils::Pow2U32FloorLog2(values[w]));
        }
    }
    return -1;
}

uint32_t cutils_bitset_count(const uint32_t* values, uint32_t word_count)
{
    uint32_t total = 0;
    for (uint32_t w = 0; w < word_count; ++w) {
        total += PopCount(values[w]);
    }
    return total;
}

int cutils_array_init(cutils_array* array, void* owner, size_t element_size, uint64_t initial_capacity)
{
    // The fields are set before anything can fail, so after an error the array is empty and can
    // still be passed to cutils_array_term.
    array->owner = owner;
    array->storage = nullptr;
    array->count = 0;
    array->capacity = 0;
    if (initial_capacity == 0) {
        return 0;
    }
    // A byte count that wraps would give storage smaller than the capacity
    // recorded for it.
    if (element_size != 0 && initial_capacity > SIZE_MAX / element_size) {
        return GLES_STATUS_NO_MEMORY;
    }
    array->storage = malloc(element_size * initial_capacity);
    if (array->storage == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    array->capacity = initial_capacity;
    return 0;
}

int cutils_array_grow(cutils_array* array, size_t element_size, uint64_t required_capacity, uint64_t step)
{
    uint64_t capacity = array->capacity;
    uint64_t needed = required_capacity > capacity ? required_capacity - capacity : 0;
    // Growth is the larger of the shortfall and the current capacity capped at step. Capacity 8,
    // required 10 and step 4 give 12; an empty array gets exactly what was required. It grows even
    // when the capacity already suffices, so callers check first.
    uint64_t doubling = step < capacity ? step : capacity;
    uint64_t new_capacity = capacity + (needed > doubling ? needed : doubling);
    if (element_size != 0 && new_capacity > SIZE_MAX / element_size) {
        return GLES_STATUS_NO_MEMORY;
    }
    void* storage = malloc(element_size * new_capacity);
    if (storage == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    size_t bytes = static_cast<size_t>(array->count * element_size);
    // An empty array may have null storage, so the copy is skipped. Elements move as raw bytes and
    // must tolerate that.
    if (bytes != 0 && memcpy_sOptAsm(storage, element_size * new_capacity, array->storage, bytes) != 0) {
        cdbg_report(CDBG_CHANNEL_ERROR, "ERROR", cdbg_module_name(CDBG_MODULE_SECUREC), "", "", "memcpy_sp failed");
        free(storage);
        return GLES_STATUS_COPY_FAILED;
    }
    // The old block is released only once the copy has succeeded, so a failed grow leaves the
    // array as it was. After success, pointers to elements are stale.
    free(array->storage);
    array->storage = storage;
    array->capacity = new_capacity;
    return 0;
}

void cutils_array_term(cutils_array* array)
{
    free(array->storage);
    array->storage = nullptr;
    array->capacity = 0;
    array->count = 0;
}

void cutils_mem_counter_init(cutils_mem_counter* counter, const char* name, uint32_t bucket_count,
                             cutils_mem_bucket_fn bucket_of)
{
    counter->bucket_of = bucket_of;
    counter->reserved = 0;
    counter->name = name;
    // Clamped before the reset, which walks bucket_count entries of the fixed bucket array.
    counter->bucket_count = bucket_count > CUTILS_MEM_COUNTER_MAX_BUCKETS ? CUTILS_MEM_COUNTER_MAX_BUCKETS : bucket_count;
    cutils_mem_counter_reset(counter);
}

void cutils_mem_counter_reset(cutils_mem_counter* counter)
{
    // Each store is atomic but the loop as a whole is not, so a concurrent add may survive in
    // part. Memory counted before a reset and subtracted after it takes the bytes below zero.
    for (uint32_t i = 0; i < counter->bucket_count; ++i) {
        __atomic_store_n(&counter->buckets[i].allocations, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&counter->buckets[i].bytes, 0, __ATOMIC_RELAXED);
    }
}

void cutils_mem_counter_add(cutils_mem_counter* counter, uint64_t size)
{
    // The index from bucket_of is used unchecked, so the callback must stay within the buckets.
    cutils_mem_bucket* bucket = &counter->buckets[counter->bucket_of(counter, size)];
    __atomic_fetch_add(&bucket->allocations, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&bucket->bytes, static_cast<int64_t>(size), __ATOMIC_RELAXED);
}

void cutils_mem_counter_sub(cutils_mem_counter* counter, uint64_t size)
{
    // The bucket is worked out again from size, so callers must pass the size they gave to add, or
    // another bucket is reduced.
    cutils_mem_bucket* bucket = &counter->buckets[counter->bucket_of(counter, size)];
    __atomic_fetch_sub(&bucket->allocations, 1, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&bucket->bytes, static_cast<int64_t>(size), __ATOMIC_RELAXED);
}

uint32_t cutils_mem_size_bucket(const cutils_mem_counter* counter, uint64_t size)
{
    uint32_t bit_length = 64u - ClzU64(size);
    // Sizes group by bit length, with the last bucket taking everything larger: 4096 has bit
    // length 13, so it lands in bucket 13 of 20, or in bucket 7 of 8. With a bucket_count of 0
    // this would wrap and the cap would vanish, so at least one bucket is required.
    uint32_t last = counter->bucket_count - 1;
    return bit_length < last ? bit_length : last;
}
