// A short array whose length is fixed once: up to N elements live inside
// the object, a longer array is one zeroed block from the host allocator.
// Entry points build one on the stack to convert an application array for
// the duration of a call.
#ifndef UMD_UTILS_CONTAINERS_FAST_ARRAY_H
#define UMD_UTILS_CONTAINERS_FAST_ARRAY_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"

namespace Utils {

template <typename T, typename A = Core::HostMemAllocator, unsigned int N = 16>
class FastArray {
public:
    // The allocator is held by reference and must outlive the array.
    explicit FastArray(A& allocator) : m_data(nullptr), m_count(0), m_allocator(&allocator) {}

    // While the inline slots are in use the storage points into the object.
    FastArray(const FastArray&) = delete;
    FastArray& operator=(const FastArray&) = delete;
    FastArray(FastArray&&) = delete;
    FastArray& operator=(FastArray&&) = delete;

    ~FastArray()
    {
        if (m_data != nullptr && m_data != InlineSlots()) {
            m_allocator->DeleteArray(m_data, m_count);
        }
    }

    // Called once per array.  The inline slots are left uninitialised;
    // a heap array is value-initialised.  No log line: the caller turns a
    // false result into its own error state.
    bool Alloc(uint32_t count)
    {
        if (count <= N) {
            m_data = InlineSlots();
            m_count = count;
            return true;
        }
        m_data = m_allocator->template NewArray<T>(count);
        if (m_data == nullptr) {
            return false;
        }
        m_count = count;
        return true;
    }

    T& operator[](uint32_t i) { return m_data[i]; }

    T* Data() const { return m_data; }

private:
    T* InlineSlots() { return reinterpret_cast<T*>(m_inline); }

    alignas(T) unsigned char m_inline[sizeof(T) * N];
    T* m_data;
    uint32_t m_count;
    A* m_allocator;
};

}  // namespace Utils

#endif
