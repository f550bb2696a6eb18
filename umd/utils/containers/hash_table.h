// Separately chained hash table with unique keys.  Bucket counts come from
// a fixed table of primes, every element lives in a node of its own (so it
// never moves), and nodes and buckets come from a host allocator.  The
// table only grows, and never throws.
#ifndef UMD_UTILS_CONTAINERS_HASH_TABLE_H
#define UMD_UTILS_CONTAINERS_HASH_TABLE_H

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "umd/utils/containers/container_report.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"

namespace Utils {

// Smallest bucket count of the prime table that is not below n; the last
// prime for anything larger.
uint64_t NextPrime(uint64_t n);

// The next pointer chains the nodes of one bucket and is null in the last. Growth rewrites only
// this pointer, so the address of a value holds until its element is erased or the table cleared.
template <typename Value>
struct HashTableNode {
    Value value;
    HashTableNode* next;
};

// Key extractor for tables whose elements are pairs; it returns a reference, so looking at a key
// copies nothing.
template <typename Pair>
struct SelectFirst {
    const typename Pair::first_type& operator()(const Pair& pair) const { return pair.first; }
};

template <typename Value, typename Key, typename Hash, typename KeyOfValue, typename Equal, typename Alloc>
class HashTable;

// Carries the table as well as the node, because a node knows only its own chain and moving on to
// the next bucket needs the bucket array. The end iterator has a null node and must be neither
// dereferenced nor advanced.
template <typename Value, typename Key, typename Hash, typename KeyOfValue, typename Equal, typename Alloc>
class HashTableIterator {
public:
    using Table = HashTable<Value, Key, Hash, KeyOfValue, Equal, Alloc>;
    using Node = HashTableNode<Value>;

    HashTableIterator(Node* node, Table* table) : m_node(node), m_table(table) {}

    Value& operator*() const { return m_node->value; }
    Value* operator->() const { return &m_node->value; }

    // Leaving a chain hashes the current node's key again, so advance before erasing that element.
    // Growth keeps the iterator usable but reorders the elements, so a walk that spans an
    // insertion may skip or repeat some.
    HashTableIterator& operator++()
    {
        m_node = m_table->NextNode(m_node);
        return *this;
    }

    bool operator==(const HashTableIterator& other) const { return m_node == other.m_node; }
    bool operator!=(const HashTableIterator& other) const { return m_node != other.m_node; }

private:
    Node* m_node;
    Table* m_table;
};

template <typename Value, typename Key, typename Hash, typename KeyOfValue, typename Equal, typename Alloc>
class HashTableConstIterator {
public:
    using Table = HashTable<Value, Key, Hash, KeyOfValue, Equal, Alloc>;
    using Node = HashTableNode<Value>;

    HashTableConstIterator(const Node* node, const Table* table) : m_node(node), m_table(table) {}

    const Value& operator*() const { return m_node->value; }
    const Value* operator->() const { return &m_node->value; }

    HashTableConstIterator& operator++()
    {
        m_node = m_table->NextNode(m_node);
        return *this;
    }

    bool operator==(const HashTableConstIterator& other) const { return m_node == other.m_node; }
    bool operator!=(const HashTableConstIterator& other) const { return m_node != other.m_node; }

private:
    const Node* m_node;
    const Table* m_table;
};

// A node always belongs in the bucket that BktNum gives for its key under the current bucket
// count, and m_count is the number of linked nodes. Equal keys must therefore hash alike, and a
// key must not be altered through an iterator while its node is linked. Insertions first secure
// enough buckets, then create the node, and link it last.
template <typename Value, typename Key, typename Hash, typename KeyOfValue, typename Equal, typename Alloc>
class HashTable {
public:
    using Node = HashTableNode<Value>;
    using Iterator = HashTableIterator<Value, Key, Hash, KeyOfValue, Equal, Alloc>;
    using ConstIterator = HashTableConstIterator<Value, Key, Hash, KeyOfValue, Equal, Alloc>;
    using AllocatorType = std::remove_const_t<Alloc>;
    using BucketVector = Vector<Node*, const Core::HostMemAllocator, 8, true>;

    HashTable(const Core::HostMemAllocator& allocator, const Hash& hash, const Equal& equal)
        : m_allocator(allocator), m_hash(hash), m_equal(equal), m_keyOfValue(), m_buckets(allocator), m_count(0)
    {
    }

    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    ~HashTable() { Clear(); }

    bool Init(uint64_t hint) { return InitializeBuckets(hint); }

    // Works only while there are no buckets; afterwards it returns false and changes nothing. A
    // hint of 100 gives 193 buckets and a hint of 0 gives 53.
    bool InitializeBuckets(uint64_t hint)
    {
        if (!m_buckets.Empty()) {
            return false;
        }
        return m_buckets.Assign(NextPrime(hint), nullptr);
    }

    // Grows to the next prime not below n when n exceeds the bucket count;
    // the nodes are relinked, never copied.
    bool Resize(uint64_t n)
    {
        const uint64_t oldCount = m_buckets.Size();
        // Insertions pass the element count they are about to reach. With 53 buckets the 53rd
        // element still fits, while the 54th asks for 54 and brings the count to 97.
        if (n <= oldCount) {
            return true;
        }
        return Rehash(n, oldCount);
    }

    // Searches before allocating, so a duplicate costs no node and leaves the caller's value
    // unmoved. A false result with a valid iterator means the key was present; false with End()
    // means memory ran out.
    std::pair<Iterator, bool> InsertUnique(Value&& value)
    {
        Iterator found = Find(m_keyOfValue(value));
        if (found != End()) {
            return {found, false};
        }
        // Must come before linking: it also creates the first buckets, without which the bucket
        // number would be a remainder by zero.
        if (!Resize(m_count + 1)) {
            return {End(), false};
        }
        Node* node = NewNode(std::move(value));
        if (node == nullptr) {
            return {End(), false};
        }
        InsertNodeUnique(node);
        return {Iterator(node, this), true};
    }

    // The key exists only once the value is built, so the node is made first and thrown away on a
    // duplicate. Arguments passed as rvalues may thus be consumed, and the table may grow, even
    // when nothing is inserted. Results read as for InsertUnique.
    template <typename... Args>
    std::pair<Iterator, bool> EmplaceUnique(Args&&... args)
    {
        if (!Resize(m_count + 1)) {
            return {End(), false};
        }
        Node* node = NewNode(std::forward<Args>(args)...);
        if (node == nullptr) {
            return {End(), false};
        }
        // The new node is not linked yet, so the search cannot find it in place of an older one.
        Iterator found = Find(m_keyOfValue(node->value));
        if (found != End()) {
            DestroyNode(node);
            return {found, false};
        }
        InsertNodeUnique(node);
        return {Iterator(node, this), true};
    }

    Iterator Find(const Key& key) { return Iterator(FindNode(key), this); }
    ConstIterator Find(const Key& key) const { return ConstIterator(FindNode(key), this); }

    // Returns the number of elements removed, 0 or 1. The key may refer into the erased element,
    // as it is last read before the node is destroyed.
    uint64_t Erase(const Key& key)
    {
        Node* node = FindNode(key);
        if (node == nullptr) {
            return 0;
        }
        RemoveNodeUnique(node);
        DestroyNode(node);
        return 1;
    }

    // Keeps the bucket array, so refilling to the same size needs no new buckets.
    void Clear()
    {
        if (m_count == 0) {
            return;
        }
        const uint64_t bucketCount = m_buckets.Size();
        for (uint64_t b = 0; b < bucketCount; ++b) {
            Node* node = m_buckets[b];
            while (node != nullptr) {
                // Read before the node is freed, because the link lives inside it.
                Node* next = node->next;
                DestroyNode(node);
                node = next;
            }
            m_buckets[b] = nullptr;
        }
        m_count = 0;
    }

    uint64_t Size() const { return m_count; }
    bool Empty() const { return m_count == 0; }

    Iterator Begin() { return Iterator(FirstNodeFrom(0), this); }
    ConstIterator Begin() const { return ConstIterator(FirstNodeFrom(0), this); }
    Iterator End() { return Iterator(nullptr, this); }
    ConstIterator End() const { return ConstIterator(nullptr, this); }

    const AllocatorType& GetAllocator() const { return m_allocator; }

    // The node holds a pointer beside the value, so it is requested with the
    // node's own alignment, never less than a pointer's.
    template <typename... Args>
    Node* NewNode(Args&&... args)
    {
        void* memory = m_allocator.Allocate(sizeof(Node), alignof(Node));
        if (memory == nullptr) {
            ReportHeapAllocationFailure();
            return nullptr;
        }
        Node* node = static_cast<Node*>(memory);
        node->next = nullptr;
        ::new (static_cast<void*>(&node->value)) Value(std::forward<Args>(args)...);
        return node;
    }

    // Does not unlink: the caller must already have taken the node out of its chain or be
    // discarding the whole chain.
    void DestroyNode(Node* node)
    {
        node->value.~Value();
        m_allocator.Free(node);
    }

    // New elements always stand at the head of their chain.
    void InsertNodeUnique(Node* node)
    {
        const uint64_t b = BktNum(node->value);
        node->next = m_buckets[b];
        m_buckets[b] = node;
        ++m_count;
    }

    // The node must be linked in this table, since the walk to its predecessor has no null test.
    // The bucket is worked out from the key, so this has to run before the value is destroyed.
    void RemoveNodeUnique(Node* node)
    {
        const uint64_t b = BktNum(node->value);
        Node* current = m_buckets[b];
        if (current == node) {
            m_buckets[b] = node->next;
        } else {
            while (current->next != node) {
                current = current->next;
            }
            current->next = node->next;
        }
        --m_count;
    }

    uint64_t BktNumKey(const Key& key) const { return BktNumKey(key, m_buckets.Size()); }
    // n must not be zero. Passing the count explicitly lets Rehash place nodes for an array that
    // is not yet installed.
    uint64_t BktNumKey(const Key& key, uint64_t n) const { return static_cast<uint64_t>(m_hash(key)) % n; }
    uint64_t BktNum(const Value& value) const { return BktNumKey(m_keyOfValue(value)); }
    uint64_t BktNum(const Value& value, uint64_t n) const { return BktNumKey(m_keyOfValue(value), n); }

private:
    friend Iterator;
    friend ConstIterator;

    // A table whose buckets could not be made holds nothing: every key is
    // absent, and the first insertion creates the buckets.
    Node* FindNode(const Key& key) const
    {
        const uint64_t bucketCount = m_buckets.Size();
        if (bucketCount == 0) {
            return nullptr;
        }
        Node* node = m_buckets[BktNumKey(key, bucketCount)];
        while (node != nullptr && !m_equal(key, m_keyOfValue(node->value))) {
            node = node->next;
        }
        return node;
    }

    // b may equal the bucket count, as happens after the last bucket; the loop is then skipped and
    // null gives the end position.
    Node* FirstNodeFrom(uint64_t b) const
    {
        const uint64_t bucketCount = m_buckets.Size();
        for (; b < bucketCount; ++b) {
            if (m_buckets[b] != nullptr) {
                return m_buckets[b];
            }
        }
        return nullptr;
    }

    Node* NextNode(const Node* node) const
    {
        if (node->next != nullptr) {
            return node->next;
        }
        // The chain is finished, so a node in bucket 7 continues the search from bucket 8.
        return FirstNodeFrom(BktNum(node->value) + 1);
    }

    [[gnu::noinline]] bool Rehash(uint64_t n, uint64_t oldCount)
    {
        const uint64_t newCount = NextPrime(n);
        // At the last prime the count can grow no further; this still reports success, and the
        // chains simply become longer.
        if (newCount <= oldCount) {
            return true;
        }
        // The new array is complete before any node is touched, so a failed allocation leaves the
        // table intact.
        BucketVector buckets(m_allocator);
        if (!buckets.Assign(newCount, nullptr)) {
            return false;
        }
        // Takes nodes off the head of each old chain and pushes them onto the new one. A key
        // hashing to 60 moves from bucket 7 of 53 to bucket 60 of 97. Nodes of one chain that meet
        // again end up in reverse order.
        for (uint64_t i = 0; i < oldCount; ++i) {
            while (m_buckets[i] != nullptr) {
                Node* node = m_buckets[i];
                m_buckets[i] = node->next;
                const uint64_t b = BktNum(node->value, newCount);
                node->next = buckets[b];
                buckets[b] = node;
            }
        }
        m_buckets = std::move(buckets);
        return true;
    }

    AllocatorType m_allocator;
    // Function objects without state need take up no room in the table.
    [[no_unique_address]] Hash m_hash;
    [[no_unique_address]] Equal m_equal;
    [[no_unique_address]] KeyOfValue m_keyOfValue;
    BucketVector m_buckets;
    uint64_t m_count;
};

}  // namespace Utils

#endif
