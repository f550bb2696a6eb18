// Intrusive, circular, doubly linked list with a sentinel head.  Elements
// carry their own link, so linking and unlinking never allocate and never
// fail.  Command-list pools, the device's spare private-data slots and the
// memory manager's block and chunk lists are kept on it.
#ifndef UMD_UTILS_CONTAINERS_DLIST_H
#define UMD_UTILS_CONTAINERS_DLIST_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include "umd/utils/core/layout.h"

namespace Utils {

// A link is detached when both pointers are null.
struct DlistLink {
    DlistLink* prev = nullptr;
    DlistLink* next = nullptr;
};

// Tells a list where the link lives inside an element: Offset is the
// position of the link member, taken with offsetof.
template <typename T, typename Link, size_t Offset>
struct ListHelper {
    static T& GetElement(Link& link)
    {
        return *ContainerOf<T>(&link, Offset);
    }
};

template <typename H>
using DlistElement = std::remove_reference_t<decltype(H::GetElement(std::declval<DlistLink&>()))>;

template <typename H>
class DlistIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = DlistElement<H>;
    using difference_type = std::ptrdiff_t;
    using pointer = value_type*;
    using reference = value_type&;

    DlistIterator() : m_link(nullptr) {}
    explicit DlistIterator(DlistLink* link) : m_link(link) {}

    reference operator*() const { return H::GetElement(*m_link); }
    pointer operator->() const { return &H::GetElement(*m_link); }

    DlistIterator& operator++()
    {
        m_link = m_link->next;
        return *this;
    }
    DlistIterator operator++(int)
    {
        DlistIterator old = *this;
        m_link = m_link->next;
        return old;
    }
    DlistIterator& operator--()
    {
        m_link = m_link->prev;
        return *this;
    }
    DlistIterator operator--(int)
    {
        DlistIterator old = *this;
        m_link = m_link->prev;
        return old;
    }

    bool operator==(const DlistIterator& other) const { return m_link == other.m_link; }
    bool operator!=(const DlistIterator& other) const { return m_link != other.m_link; }

    DlistLink* GetLink() const { return m_link; }

private:
    DlistLink* m_link;
};

template <typename H>
class DlistConstIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DlistElement<H>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    DlistConstIterator() : m_link(nullptr) {}
    explicit DlistConstIterator(DlistLink* link) : m_link(link) {}
    DlistConstIterator(const DlistIterator<H>& it) : m_link(it.GetLink()) {}  // NOLINT: implicit by design

    reference operator*() const { return H::GetElement(*m_link); }
    pointer operator->() const { return &H::GetElement(*m_link); }

    DlistConstIterator& operator++()
    {
        m_link = m_link->next;
        return *this;
    }
    DlistConstIterator operator++(int)
    {
        DlistConstIterator old = *this;
        m_link = m_link->next;
        return old;
    }

    bool operator==(const DlistConstIterator& other) const { return m_link == other.m_link; }
    bool operator!=(const DlistConstIterator& other) const { return m_link != other.m_link; }

    DlistLink* GetLink() const { return m_link; }

private:
    DlistLink* m_link;
};

template <typename H>
class Dlist {
public:
    using ValueType = DlistElement<H>;
    using Iterator = DlistIterator<H>;
    using ConstIterator = DlistConstIterator<H>;

    Dlist() : count(0)
    {
        head.prev = &head;
        head.next = &head;
    }

    // The first and last links point at the head, so a list never moves.
    Dlist(const Dlist&) = delete;
    Dlist& operator=(const Dlist&) = delete;

    ~Dlist() { Clear(); }

    Iterator Begin() { return Iterator(head.next); }
    ConstIterator Begin() const { return ConstIterator(head.next); }
    Iterator End() { return Iterator(&head); }
    ConstIterator End() const { return ConstIterator(const_cast<DlistLink*>(&head)); }

    ValueType& Front() { return H::GetElement(*head.next); }
    ValueType& Back() { return H::GetElement(*head.prev); }

    void PushBack(DlistLink& link)
    {
        link.prev = head.prev;
        link.next = &head;
        head.prev->next = &link;
        head.prev = &link;
        ++count;
    }

    void PushFront(DlistLink& link)
    {
        link.prev = &head;
        link.next = head.next;
        head.next->prev = &link;
        head.next = &link;
        ++count;
    }

    Iterator Insert(ConstIterator pos, DlistLink& link)
    {
        DlistLink* at = pos.GetLink();
        link.prev = at->prev;
        link.next = at;
        at->prev->next = &link;
        at->prev = &link;
        ++count;
        return Iterator(&link);
    }

    // Links link right after prev, a link of this list (or its head): only
    // prev is read, the link after it is just written.
    Iterator InsertAfter(DlistLink& prev, DlistLink& link)
    {
        DlistLink* at = prev.next;
        link.prev = &prev;
        link.next = at;
        prev.next = &link;
        at->prev = &link;
        ++count;
        return Iterator(&link);
    }

    DlistLink* Erase(DlistLink& link)
    {
        link.prev->next = link.next;
        link.next->prev = link.prev;
        link.prev = nullptr;
        link.next = nullptr;
        --count;
        return &link;
    }

    DlistLink* Erase(ConstIterator pos) { return Erase(*pos.GetLink()); }

    DlistLink* PopFront() { return Erase(*head.next); }

    void Clear()
    {
        Clear([](ValueType&) {});
    }

    // Hands every detached element to fn, in list order.  fn may free or
    // reuse the element but must not touch the list: its head still names
    // detached links until the walk ends.
    template <typename Fn>
    void Clear(Fn&& fn)
    {
        if (head.next == &head) {
            return;
        }
        DlistLink* link = head.next;
        while (link != &head) {
            DlistLink* next = link->next;
            link->prev = nullptr;
            link->next = nullptr;
            fn(H::GetElement(*link));
            link = next;
        }
        head.prev = &head;
        head.next = &head;
        count = 0;
    }

    // Moves every element of other, in order, before pos; constant time.
    void Splice(ConstIterator pos, Dlist& other)
    {
        if (other.head.next == &other.head) {
            return;
        }
        DlistLink* first = other.head.next;
        DlistLink* last = other.head.prev;
        other.head.prev = &other.head;
        other.head.next = &other.head;
        DlistLink* at = pos.GetLink();
        first->prev = at->prev;
        last->next = at;
        at->prev->next = first;
        at->prev = last;
        count += other.count;
        other.count = 0;
    }

    // fn may unlink or destroy the element it is given.
    template <typename It, typename Fn>
    static void ForEachSafe(It first, It last, Fn&& fn)
    {
        while (first != last) {
            It next = first;
            ++next;
            fn(*first);
            first = next;
        }
    }

    DlistLink head;
    uint64_t count;
};

}  // namespace Utils

#endif
