// The driver's keyed map: unique keys over the chained hash table, with the
// pair of the key and the mapped value as the stored element.
#ifndef UMD_UTILS_CONTAINERS_UNORDERED_MAP_H
#define UMD_UTILS_CONTAINERS_UNORDERED_MAP_H

#include <cstdint>
#include <functional>
#include <utility>

#include "umd/utils/containers/hash_table.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Utils {

// Keeps unique keys with their mapped values by wrapping one hash table and passing each member
// call on to it. The table stores whole pairs and is given SelectFirst to reach the key inside a
// pair, so hashing and comparison work on the key alone. Construction hands over the allocator,
// hash and equality objects, and Init then passes on the size hint and reports the outcome as a
// bool. The free begin and end functions at the bottom make the map usable in a range-based for
// loop.
template <typename Key, typename T, typename Alloc = const Core::HostMemAllocator, typename Hash = std::hash<Key>,
          typename Equal = std::equal_to<Key>>
class UnorderedMap {
public:
    using ValueType = std::pair<const Key, T>;
    using Table = HashTable<ValueType, Key, Hash, SelectFirst<ValueType>, Equal, Alloc>;
    using Iterator = typename Table::Iterator;
    using ConstIterator = typename Table::ConstIterator;

    explicit UnorderedMap(const Core::HostMemAllocator& allocator, const Hash& hash = Hash(),
                          const Equal& equal = Equal())
        : m_table(allocator, hash, equal)
    {
    }

    // Owners keep their maps in place and hand them on by reference.
    UnorderedMap(const UnorderedMap&) = delete;
    // Declaring the copy operations, even as deleted, also suppresses the implicit moves, so a map
    // can be neither moved nor kept in a container that relocates its elements.
    UnorderedMap& operator=(const UnorderedMap&) = delete;

    bool Init(uint64_t hint) { return m_table.Init(hint); }

    // The key half of ValueType is const, so moving a pair copies the key and can move only the
    // mapped value.
    std::pair<Iterator, bool> Insert(ValueType&& value) { return m_table.InsertUnique(std::move(value)); }

    template <typename... Args>
    std::pair<Iterator, bool> Emplace(Args&&... args)
    {
        return m_table.EmplaceUnique(std::forward<Args>(args)...);
    }

    Iterator Find(const Key& key) { return m_table.Find(key); }
    ConstIterator Find(const Key& key) const { return m_table.Find(key); }

    // The key must be present.
    const T& At(const Key& key) const { return m_table.Find(key)->second; }

    uint64_t Erase(const Key& key) { return m_table.Erase(key); }
    void Clear() { m_table.Clear(); }
    uint64_t Size() const { return m_table.Size(); }
    bool Empty() const { return m_table.Empty(); }

    Iterator Begin() { return m_table.Begin(); }
    ConstIterator Begin() const { return m_table.Begin(); }
    Iterator End() { return m_table.End(); }
    ConstIterator End() const { return m_table.End(); }

    const Core::HostMemAllocator& GetAllocator() const { return m_table.GetAllocator(); }

private:
    Table m_table;
};

// Range-based for looks for lower-case names; the class has only Begin and End, so these overloads
// are found through the Utils namespace instead.
template <typename K, typename T, typename A, typename H, typename E>
inline typename UnorderedMap<K, T, A, H, E>::Iterator begin(UnorderedMap<K, T, A, H, E>& map)
{
    return map.Begin();
}

template <typename K, typename T, typename A, typename H, typename E>
inline typename UnorderedMap<K, T, A, H, E>::ConstIterator begin(const UnorderedMap<K, T, A, H, E>& map)
{
    return map.Begin();
}

// A range-based for loop evaluates this once, before its first pass, so a body that changes the
// map still compares against the earlier end iterator.
template <typename K, typename T, typename A, typename H, typename E>
inline typename UnorderedMap<K, T, A, H, E>::Iterator end(UnorderedMap<K, T, A, H, E>& map)
{
    return map.End();
}

template <typename K, typename T, typename A, typename H, typename E>
inline typename UnorderedMap<K, T, A, H, E>::ConstIterator end(const UnorderedMap<K, T, A, H, E>& map)
{
    return map.End();
}

}  // namespace Utils

#endif
