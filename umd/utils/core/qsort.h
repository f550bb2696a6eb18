// The one sort of untyped arrays the driver uses: the C library's qsort,
// so that every caller orders equal elements the same way.
#ifndef UMD_UTILS_CORE_QSORT_H
#define UMD_UTILS_CORE_QSORT_H

#include <cstddef>
#include <cstdlib>

namespace Utils {

inline void Qsort(void* items, size_t count, size_t size, int (*compare)(const void*, const void*))
{
    if (items == nullptr || count < 2 || size == 0 || compare == nullptr) {
        return;
    }
    std::qsort(items, count, size, compare);
}

}  // namespace Utils

#endif
