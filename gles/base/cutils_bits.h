// Word and bit-array helpers, the growable array and the size-bucketed
// memory usage counters of libzentgl.
#ifndef GLES_BASE_CUTILS_BITS_H
#define GLES_BASE_CUTILS_BITS_H

#include <stddef.h>
#include <stdint.h>

void cutils_bit_range_mask(uint32_t* out, uint32_t shift, uint32_t count);
int32_t cutils_lowest_set_bit(uint32_t word);
int32_t cutils_next_set_bit_in_word(uint32_t word, uint32_t bit);

void cutils_bitset_set_range(uint32_t* values, uint32_t first, uint32_t count, uint32_t word_count);
int32_t cutils_bitset_lowest(const uint32_t* values, uint32_t word_count);
int32_t cutils_bitset_next(const uint32_t* values, uint32_t bit, uint32_t word_count);
int32_t cutils_bitset_highest(const uint32_t* values, uint32_t word_count);
// No word count is passed, so the function has no way to check bit against the length of the
// array; the caller answers for that.
int32_t cutils_bitset_highest_below(const uint32_t* values, uint32_t bit);
uint32_t cutils_bitset_count(const uint32_t* values, uint32_t word_count);

// The element size is not stored, so init and grow both take it; a caller must pass the same size
// each time, or offsets into storage no longer match.
struct cutils_array {
    void* owner;
    void* storage;
    uint64_t count;
    uint64_t capacity;
};

int cutils_array_init(cutils_array* array, void* owner, size_t element_size, uint64_t initial_capacity);
int cutils_array_grow(cutils_array* array, size_t element_size, uint64_t required_capacity, uint64_t step);
void cutils_array_term(cutils_array* array);

// Declared ahead because the function type below takes a counter, while the counter itself holds
// such a function.
struct cutils_mem_counter;
typedef uint32_t (*cutils_mem_bucket_fn)(const cutils_mem_counter* counter, uint64_t size);

#define CUTILS_MEM_COUNTER_MAX_BUCKETS 64u

struct cutils_mem_bucket {
    int64_t allocations;  // updated atomically
    int64_t bytes;        // updated atomically
};

// The buckets sit inside the struct, 64 of them at 16 bytes each, so a counter needs no separate
// storage for its figures.
struct cutils_mem_counter {
    cutils_mem_bucket_fn bucket_of;
    uint64_t reserved;
    const char* name;
    // Must not exceed CUTILS_MEM_COUNTER_MAX_BUCKETS, the length of the array that follows.
    uint32_t bucket_count;
    cutils_mem_bucket buckets[CUTILS_MEM_COUNTER_MAX_BUCKETS];
};

void cutils_mem_counter_init(cutils_mem_counter* counter, const char* name, uint32_t bucket_count,
                             cutils_mem_bucket_fn bucket_of);
void cutils_mem_counter_reset(cutils_mem_counter* counter);
void cutils_mem_counter_add(cutils_mem_counter* counter, uint64_t size);
void cutils_mem_counter_sub(cutils_mem_counter* counter, uint64_t size);
uint32_t cutils_mem_size_bucket(const cutils_mem_counter* counter, uint64_t size);

#endif
