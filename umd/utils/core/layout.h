// Where things sit in memory: the page that the kernel maps, shares and
// counts in, and the record that holds a given member.  Both drivers, the
// memory manager and the emulated kernel take them from here.
#ifndef UMD_UTILS_CORE_LAYOUT_H
#define UMD_UTILS_CORE_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace Utils {

constexpr uint64_t PAGE_SHIFT = 12;
constexpr uint64_t PAGE_SIZE = 1ULL << PAGE_SHIFT;

// The record of type T whose member at byte offset lies at member.
template <typename T, typename M>
inline T* ContainerOf(M* member, size_t offset)
{
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(member) - offset);
}

template <typename T, typename M>
inline const T* ContainerOf(const M* member, size_t offset)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(member) - offset);
}

}  // namespace Utils

// The record of type type whose member member is *ptr; const follows ptr.
#define CONTAINER_OF(ptr, type, member) (::Utils::ContainerOf<type>((ptr), offsetof(type, member)))

#endif
