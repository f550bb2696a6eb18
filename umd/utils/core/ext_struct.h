// Search of a Vulkan structure chain (pNext) for a structure of a given
// type.  Below every folder that reads chains, the memory manager included.
#ifndef UMD_UTILS_CORE_EXT_STRUCT_H
#define UMD_UTILS_CORE_EXT_STRUCT_H

#include <vulkan/vulkan_core.h>

namespace Core {

// Standard sType of a structure that may sit in a pNext chain.  Headers that
// search for further structures declare them with KREL_EXT_STRUCT_TYPE.
template <typename S>
struct ExtStructType;

// value is a VkStructureType: a bare number does not compile.
#define KREL_EXT_STRUCT_TYPE(S, value)                  \
    template <>                                         \
    struct ExtStructType<S> {                           \
        static constexpr VkStructureType sType = value; \
    }

// The first structure of S's type in a chain, starting with the given
// structure itself; later ones of the same type are never seen.
template <typename S>
inline S* FindExtStruct(void* chain)
{
    auto* node = static_cast<VkBaseOutStructure*>(chain);
    while (node != nullptr) {
        if (node->sType == ExtStructType<S>::sType) {
            return reinterpret_cast<S*>(node);
        }
        node = node->pNext;
    }
    return nullptr;
}

template <typename S>
inline const S* FindExtStruct(const void* chain)
{
    return FindExtStruct<S>(const_cast<void*>(chain));
}

}  // namespace Core

#endif
