// The two-call enumeration of the Vulkan API (count, then array) in one
// place: every query that answers with a count and an optional array goes
// through OutArray, so that every one of them counts, fills, truncates and
// reports VK_INCOMPLETE the same way.
#ifndef UMD_VULKAN_COMMON_OUT_ARRAY_H
#define UMD_VULKAN_COMMON_OUT_ARRAY_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Core {

// Offer each element the query has, in order, with Next(); then Finish().
//  - a null array: nothing is written, count becomes the number offered;
//  - otherwise the first min(count, offered) elements are written, count
//    becomes the number written, and the result is VK_INCOMPLETE when some
//    were left out (count 0 included), else VK_SUCCESS.
// count is written only by Finish(), so a query that stops on an error
// before it leaves the caller's count as it was.
template <typename T>
class OutArray {
public:
    OutArray(uint32_t& count, T* array) : m_count(count), m_array(array), m_capacity(array != nullptr ? count : 0) {}
    OutArray(const OutArray&) = delete;
    OutArray& operator=(const OutArray&) = delete;

    // The element to fill for the next one the query has, or null when the
    // caller asked for the count only or its array is full (the element
    // still counts).
    T* Next()
    {
        ++m_offered;
        if (m_written == m_capacity) {
            return nullptr;
        }
        return &m_array[m_written++];
    }

    VkResult Finish()
    {
        if (m_array == nullptr) {
            m_count = m_offered;
            return VK_SUCCESS;
        }
        m_count = m_written;
        return m_written < m_offered ? VK_INCOMPLETE : VK_SUCCESS;
    }

private:
    uint32_t& m_count;
    T* m_array;
    uint32_t m_capacity;
    uint32_t m_offered = 0;
    uint32_t m_written = 0;
};

// The common shape: `available` elements, element i filled by
// fill(T& element, uint32_t i) -> VkResult.  A fill that fails ends the
// query with its result and the count untouched.
template <typename T, typename Fill>
VkResult EnumerateOut(uint32_t& count, T* array, uint32_t available, Fill&& fill)
{
    OutArray<T> out(count, array);
    for (uint32_t i = 0; i < available; ++i) {
        T* element = out.Next();
        if (element == nullptr) {
            continue;
        }
        const VkResult result = fill(*element, i);
        if (result != VK_SUCCESS) {
            return result;
        }
    }
    return out.Finish();
}

}  // namespace Core

#endif
