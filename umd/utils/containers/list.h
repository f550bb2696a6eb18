// Doubly linked list that owns its nodes: one allocation per value from the
// list's own copy of a host allocator, no spare nodes kept.
#ifndef UMD_UTILS_CONTAINERS_LIST_H
#define UMD_UTILS_CONTAINERS_LIST_H

#include <cstdint>
#include <new>
#include <utility>

#include "umd/utils/containers/container_report.h"
#include "umd/utils/containers/dlist.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/owned_node.h"

namespace Utils {

// Owns values in nodes that a Dlist keeps in order: the Dlist handles links, while this class
// creates, counts and destroys the nodes. Pushes and inserts all go through InsertValue, and
// removals all go through Erase. Emptiness is judged by m_count rather than by the links, so
// linking or unlinking a node must change the count with it, or Clear would stop early or run too
// far.
template <typename T, typename A = const Core::HostMemAllocator, uint64_t Align = alignof(T), bool Flag = true>
class List {
public:
    struct Node {
        DlistLink link;
        T value;

        // Gets from a link to its value by a cast that holds only while link is the first member
        // of Node.
        static T& GetElement(DlistLink& link) { return reinterpret_cast<Node*>(&link)->value; }
    };

    using Iterator = DlistIterator<Node>;
    using ConstIterator = DlistConstIterator<Node>;

    explicit List(const Core::HostMemAllocator& allocator) : m_allocator(allocator), m_count(0) {}

    List(const List&) = delete;
    List& operator=(const List&) = delete;

    ~List() { Clear(); }

    bool Empty() const { return m_count == 0; }

    Iterator Begin() { return m_list.Begin(); }
    Iterator End() { return m_list.End(); }

    T& Front() { return m_list.Front(); }

    bool PushBack(const T& value) { return PushAt(End(), value); }
    bool PushBack(T&& value) { return PushAt(End(), std::move(value)); }
    bool PushFront(const T& value) { return PushAt(Begin(), value); }
    bool PushFront(T&& value) { return PushAt(Begin(), std::move(value)); }

    // Returns the new node's position, or the null iterator with ok false
    // when no node could be made; the list is then unchanged.
    Iterator Insert(ConstIterator pos, const T& value, bool& ok) { return InsertValue(pos, value, ok); }
    Iterator Insert(ConstIterator pos, T&& value, bool& ok) { return InsertValue(pos, std::move(value), ok); }

    // pos must name an element, not the end. Returns the position after it, so a loop can go on
    // erasing.
    Iterator Erase(ConstIterator pos)
    {
        // Taken before the node is unlinked and destroyed, as its link goes with it.
        Iterator next(pos.GetLink()->next);
        DlistLink* link = m_list.Erase(pos);
        DestroyNode(reinterpret_cast<Node*>(link));
        --m_count;
        return next;
    }

    // Needs a non-empty list; at zero the count would wrap round. Clear tests for that first.
    void PopFront() { Erase(Begin()); }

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
    // Drops the position and keeps only success, which InsertValue sets on both of its paths.
    template <typename V>
    bool PushAt(ConstIterator pos, V&& value)
    {
        bool ok = true;
        InsertValue(pos, std::forward<V>(value), ok);
        return ok;
    }

    template <typename V>
    Iterator InsertValue(ConstIterator pos, V&& value, bool& ok)
    {
        Node* node = CreateNode(std::forward<V>(value));
        if (node == nullptr) {
            ReportHeapAllocationFailure();
            ok = false;
            return Iterator();
        }
        ok = true;
        ++m_count;
        return m_list.Insert(pos, node->link);
    }

    std::remove_const_t<A> m_allocator;
    Dlist<Node> m_list;
    uint64_t m_count;
};

}  // namespace Utils

#endif
