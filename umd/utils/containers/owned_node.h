// Node storage of the lists that own their nodes (List, ForwardList): a
// node is a link followed by the value, taken from and given back to the
// list's copy of a host allocator.
#ifndef UMD_UTILS_CONTAINERS_OWNED_NODE_H
#define UMD_UTILS_CONTAINERS_OWNED_NODE_H

#include <cstdint>
#include <new>
#include <utility>

namespace Utils {

// A node's link pointers need the node's own alignment, whatever the value
// asks for.
template <typename Node, uint64_t Align>
inline constexpr uint64_t kOwnedNodeAlign = Align > alignof(Node) ? Align : alignof(Node);

// Allocates a node, nulls its link and constructs the value from args;
// null when the allocator has no memory.
template <typename Node, uint64_t Align, typename Allocator, typename... Args>
Node* CreateOwnedNode(Allocator& allocator, Args&&... args)
{
    void* memory = allocator.Allocate(sizeof(Node), kOwnedNodeAlign<Node, Align>);
    if (memory == nullptr) {
        return nullptr;
    }
    Node* node = static_cast<Node*>(memory);
    using Link = decltype(node->link);
    ::new (static_cast<void*>(&node->link)) Link();
    ::new (static_cast<void*>(&node->value)) decltype(node->value)(std::forward<Args>(args)...);
    return node;
}

template <typename Node, typename Allocator>
void DestroyOwnedNode(Allocator& allocator, Node* node)
{
    using Value = decltype(node->value);
    node->value.~Value();
    allocator.Free(node);
}

}  // namespace Utils

#endif
