// A growable array of caller-sized elements.  The functions manage only
// storage and capacity; the caller reads and writes the elements, keeps
// count, and passes the same element size on every call.  Storage is the
// driver's own host memory (the default host allocation path), so it is
// accounted as host memory.  Results: 0 success, 2 storage not available,
// 4 the elements could not be copied.
#ifndef UMD_UTILS_CONTAINERS_UTILS_PARRAY_H
#define UMD_UTILS_CONTAINERS_UTILS_PARRAY_H

#include <cstdint>

extern "C" {

struct UtilspArray {
    void* data;
    uint64_t count;     // elements in use, kept by the caller
    uint64_t capacity;  // elements the storage holds
};

int UtilspArrayInit(UtilspArray* array, uint64_t elementSize, uint64_t initialCapacity);
// Moves the elements into a fresh block of at least minCapacity elements,
// growing by min(capacity, maxStep) when that is more; a minCapacity below
// the capacity shrinks the array to exactly minCapacity.
int UtilspArrayReallocate(UtilspArray* array, uint64_t elementSize, uint64_t minCapacity, uint64_t maxStep);
// Releases the storage; the record must be initialised again before reuse.
void UtilspArrayTerm(UtilspArray* array);
}

#endif
