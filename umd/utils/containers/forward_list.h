// Singly linked lists: the intrusive Slist, and ForwardList, which owns its
// nodes and takes them from its own copy of a host allocator.
#ifndef UMD_UTILS_CONTAINERS_FORWARD_LIST_H
#define UMD_UTILS_CONTAINERS_FORWARD_LIST_H

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "umd/utils/containers/container_report.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/owned_node.h"

namespace Utils {

// Links nodes into singly linked lists through a SlistLink embedded in each node. Slist only
// rearranges links and neither allocates nor frees, while ForwardList makes a node, gives its link
// to the Slist, and on removal casts the returned link back to the node and destroys it. That cast
// holds only while the link is the node's first member. A null link marks the end, so an empty
// list is a head whose next is null.
struct SlistLink {
    SlistLink* next = nullptr;
};

// N is a node type whose first member is its SlistLink `link`, followed by
// its `value`.
template <typename N>
class SlistIterator {
public:
    // The end position is a null link, which casts to a null node, so comparing node pointers is
    // enough to stop a loop.
    explicit SlistIterator(SlistLink* link) : m_node(reinterpret_cast<N*>(link)) {}

    auto& operator*() const { return m_node->value; }

    // Reads the link inside the current node, so step forward before that node is destroyed.
    SlistIterator& operator++()
    {
        m_node = reinterpret_cast<N*>(m_node->link.next);
        return *this;
    }

    bool operator==(const SlistIterator& other) const { return m_node == other.m_node; }
    bool operator!=(const SlistIterator& other) const { return m_node != other.m_node; }

private:
    N* m_node;
};

// Keeps the bare link rather than a node, so it can also name the list head, which has no value
// behind it.
template <typename N>
class SlistConstIterator {
public:
    explicit SlistConstIterator(SlistLink* link) : m_link(link) {}

    bool operator==(const SlistConstIterator& other) const { return m_link == other.m_link; }
    bool operator!=(const SlistConstIterator& other) const { return m_link != other.m_link; }

    SlistLink* GetLink() const { return m_link; }

private:
    SlistLink* m_link;
};

template <typename N>
class Slist {
public:
    using Iterator = SlistIterator<N>;
    using ConstIterator = SlistConstIterator<N>;

    Slist() = default;
    Slist(const Slist&) = delete;
    Slist& operator=(const Slist&) = delete;
    ~Slist() { Clear(); }

    bool Empty() const { return Begin() == End(); }

    Iterator Begin() { return Iterator(head.next); }
    ConstIterator Begin() const { return ConstIterator(head.next); }
    Iterator End() { return Iterator(nullptr); }
    ConstIterator End() const { return ConstIterator(nullptr); }

    void PushFront(SlistLink& link)
    {
        link.next = head.next;
        head.next = &link;
    }

    // Unlinks the element after pos, not pos itself, and a successor must exist because victim is
    // not tested for null. With head -> A -> B, erasing after head leaves head -> B and returns A
    // with a null next.
    SlistLink* EraseAfter(ConstIterator pos)
    {
        SlistLink* at = pos.GetLink();
        SlistLink* victim = at->next;
        at->next = victim->next;
        victim->next = nullptr;
        return victim;
    }

    SlistLink* PopFront() { return EraseAfter(ConstIterator(&head)); }

    // Detaches every link; frees nothing.
    void Clear()
    {
        while (!Empty()) {
            PopFront();
        }
    }

    SlistLink head;
};

template <typename T, typename A = const Core::HostMemAllocator, uint64_t Align = alignof(T), bool Flag = true>
class ForwardList {
public:
    struct Node {
        SlistLink link;
        T value;
    };

    using Iterator = SlistIterator<Node>;

    explicit ForwardList(const Core::HostMemAllocator& allocator) : m_allocator(allocator) {}

    ForwardList(const ForwardList&) = delete;
    ForwardList& operator=(const ForwardList&) = delete;

    // Must free the nodes here, because the Slist member destroyed afterwards would only unlink
    // them.
    ~ForwardList() { Clear(); }

    bool Empty() const { return m_list.Empty(); }

    T& Front() { return *m_list.Begin(); }

    bool PushFront(const T& value)
    {
        Node* node = CreateNode(value);
        if (node == nullptr) {
            ReportHeapAllocationFailure();
            return false;
        }
        // Linked only once the node exists, so a failed allocation leaves the list as it was.
        m_list.PushFront(node->link);
        return true;
    }

    // The list must not be empty, since the unlinking step dereferences the first node.
    void PopFront() { DestroyNode(reinterpret_cast<Node*>(m_list.PopFront())); }

    Iterator Begin() { return m_list.Begin(); }
    Iterator End() { return m_list.End(); }

    void Clear()
    {
        while (!Empty()) {
            PopFront();
        }
    }

    template <typename... Args>
    Node* CreateNode(Args&&... args)
    {
        return CreateOwnedNode<Node, Align>(m_allocator, std::forward<Args>(args)...);
    }

    void DestroyNode(Node* node) { DestroyOwnedNode(m_allocator, node); }

private:
    std::remove_const_t<A> m_allocator;
    Slist<Node> m_list;
};

// Range-based for finds the lower-case begin and end by argument-dependent lookup, as the members
// are capitalised.
template <typename T, typename A, uint64_t Al, bool F>
inline typename ForwardList<T, A, Al, F>::Iterator begin(ForwardList<T, A, Al, F>& list)
{
    return list.Begin();
}

template <typename T, typename A, uint64_t Al, bool F>
inline typename ForwardList<T, A, Al, F>::Iterator end(ForwardList<T, A, Al, F>& list)
{
    return list.End();
}

}  // namespace Utils

#endif
