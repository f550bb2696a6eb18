/*
 * Checks an intrusive doubly linked list, bounded string helpers, a string-keyed dictionary and an
 * integer-keyed map, through their functions and by reading struct fields such as the mask and
 * used counts. Small helpers walk a container into a vector, so one comparison covers contents and
 * order. Both tables take an allocator with a user pointer, which lets a test count allocations
 * and refuse them midway. Table inserts, lookups and removals return 0 on success, 2 when memory
 * is refused and 3 for an absent or unacceptable key.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gles/base/cutils.h"

namespace {

// The link must stay the first member: ids() casts a list node pointer straight to a Node pointer,
// which works only while both share one address.
struct Node {
    cutils_list_node link;
    int id;
};

// Collects the ids by following next from first, then again by following prev from last, and
// expects both walks to match. A mismatch is reported without stopping, and the forward order is
// returned. An empty list gives an empty vector.
std::vector<int> ids(const cutils_list& list)
{
    std::vector<int> out;
    for (cutils_list_node* n = list.first; n != nullptr; n = n->next) {
        out.push_back(reinterpret_cast<Node*>(n)->id);
    }
    std::vector<int> back;
    for (cutils_list_node* n = list.last; n != nullptr; n = n->prev) {
        back.insert(back.begin(), reinterpret_cast<Node*>(n)->id);
    }
    EXPECT_EQ(out, back) << "forward and backward links agree";
    return out;
}

TEST(CutilsList, LinkUnlinkAndNeighbours)
{
    Node n[5];
    for (int i = 0; i < 5; ++i) {
        n[i].id = i;
    }
    cutils_list list = {nullptr, nullptr};
    cutils_list_push_back(&list, &n[1].link);
    cutils_list_push_front(&list, &n[0].link);
    cutils_list_push_back(&list, &n[3].link);
    cutils_list_insert_before(&list, &n[2].link, &n[3].link);
    cutils_list_insert_after(&list, &n[4].link, &n[3].link);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), ids(list));
    EXPECT_EQ(1, cutils_list_contains(&list, &n[2].link));

    EXPECT_EQ(nullptr, cutils_list_remove_get_next(&list, &n[4].link));
    EXPECT_EQ(&n[3].link, list.last);
    EXPECT_EQ(nullptr, n[4].link.next);
    EXPECT_EQ(nullptr, n[4].link.prev);
    EXPECT_EQ(0, cutils_list_contains(&list, &n[4].link));
    EXPECT_EQ(&n[1].link, cutils_list_remove_get_prev(&list, &n[2].link));
    EXPECT_EQ(&n[0].link, cutils_list_pop_front(&list));
    EXPECT_EQ(&n[3].link, cutils_list_pop_back(&list));
    EXPECT_EQ((std::vector<int>{1}), ids(list));
    cutils_list_remove(&list, &n[1].link);
    EXPECT_EQ(nullptr, list.first);
    EXPECT_EQ(nullptr, list.last);
}

TEST(CutilsStrings, BoundedHelpers)
{
    EXPECT_EQ(1, cutils_strncmp("\xE9", "z", 1)) << "bytes compare unsigned";
    EXPECT_EQ(-1, cutils_strncmp("abc", "abd", 3));
    EXPECT_EQ(0, cutils_strncmp("abc", "abd", 2));
    EXPECT_EQ(0, cutils_strncmp("ab\0x", "ab\0y", 4)) << "stops after a NUL";
    EXPECT_EQ(-1, cutils_strncmp("ab", "abc", 5));
    EXPECT_EQ(3u, cutils_strnlen("abc", 10));
    EXPECT_EQ(2u, cutils_strnlen("abc", 2));
    const char* s = "a:b";
    EXPECT_EQ(s + 1, cutils_strchr(s, ':'));
    EXPECT_EQ(s + 3, cutils_strchr(s, '\0'));
    EXPECT_EQ(nullptr, cutils_strchr(s, 'z'));
    char up[] = "abc-xyz";
    // The limit of 5 covers "abc-x", so the final y and z stay lower case and the hyphen passes
    // through unchanged.
    cutils_str_toupper(up, 5);
    EXPECT_STREQ("ABC-Xyz", up);

    // The z filling exposes a missing terminator: without a NUL written at index 5 the text would
    // read "hellozz".
    char dest[8] = "zzzzzzz";
    EXPECT_EQ(dest, cutils_string_copy(dest, sizeof(dest), "hello", 100));
    EXPECT_STREQ("hello", dest);
    char three[3] = {'a', 'b', 'c'};
    cutils_string_copy(three, sizeof(three), "xyz", 3);
    EXPECT_EQ(0, memcmp(three, "xyz", 3)) << "a limit below the length copies without terminator";
}

// Allocation callbacks that count and can be told to fail.
struct Allocs {
    int count = 0;
    bool fail = false;
};

// Allocation callback for both tables, paired with free. The user pointer is the Allocs given at
// init. A refused request returns before the count goes up, so count holds just the requests
// passed on to malloc.
void* counted_alloc(void* user, size_t size)
{
    Allocs* a = static_cast<Allocs*>(user);
    if (a->fail) {
        return nullptr;
    }
    a->count++;
    return malloc(size);
}

std::vector<std::string> keys_in_order(const cutils_strdict& t, bool reverse = false)
{
    std::vector<std::string> out;
    cutils_strdict_iter it;
    const char* key;
    uint64_t len;
    void* value;
    if (reverse) {
        cutils_strdict_iter_init_reverse(&it, &t);
        while ((key = cutils_strdict_iter_next_reverse(&it, &len, &value)) != nullptr) {
            out.emplace_back(key, len);
        }
    } else {
        cutils_strdict_iter_init(&it, &t);
        while ((key = cutils_strdict_iter_next(&it, &len, &value)) != nullptr) {
            out.emplace_back(key, len);
        }
    }
    return out;
}

// Finds a key's bucket by scanning the whole array and comparing bytes, without the hash, so a
// test can check where the table put it. Returns -1 if no bucket holds the key.
int32_t bucket_of(const cutils_strdict& t, const char* key)
{
    for (uint32_t i = 0; i <= t.mask; ++i) {
        const cutils_strdict_bucket& b = t.buckets[i];
        if (b.key != nullptr && b.key_length == strlen(key) && memcmp(b.key, key, b.key_length) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

TEST(CutilsStrdict, HashRunsFromTheLastByte)
{
    // FNV-1a over "ba" in the usual order equals this hash of "ab".
    uint32_t usual_ba = 0x811C9DC5u;
    for (char c : std::string("ba")) {
        usual_ba = (usual_ba ^ static_cast<unsigned char>(c)) * 0x01000193u;
    }
    EXPECT_EQ(usual_ba, cutils_strdict_hash("ab", 2));
    EXPECT_NE(cutils_strdict_hash("ab", 2), cutils_strdict_hash("ba", 2));
}

// Fills the 32 inline buckets to their limit, grows once, then blocks the next growth. A table is
// full when used * 8 reaches 5 * size: 20 * 8 = 160 = 5 * 32, so key 21 forces 64 buckets, where
// the limit is 40.
TEST(CutilsStrdict, GrowsAtFiveEighthsAndKeepsInsertionOrder)
{
    Allocs allocs;
    cutils_strdict t;
    cutils_strdict_init(&t, &allocs, counted_alloc, free);
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back("key" + std::to_string(i * 7));
        ASSERT_EQ(0, cutils_strdict_insert(&t, keys.back().c_str(), &keys, 1));
    }
    EXPECT_EQ(31u, t.mask);
    EXPECT_EQ(t.inline_buckets, t.buckets);
    keys.push_back("the-21st");
    ASSERT_EQ(0, cutils_strdict_insert(&t, keys.back().c_str(), nullptr, 1));
    EXPECT_EQ(63u, t.mask);
    EXPECT_NE(t.inline_buckets, t.buckets);
    EXPECT_EQ(21u, cutils_strdict_size(&t));
    EXPECT_EQ(keys, keys_in_order(t));
    std::vector<std::string> reversed(keys.rbegin(), keys.rend());
    EXPECT_EQ(reversed, keys_in_order(t, true));

    // Replacing a value keeps the key's place.
    int other = 0;
    ASSERT_EQ(0, cutils_strdict_insert(&t, keys[3].c_str(), &other, 1));
    void* value = nullptr;
    ASSERT_EQ(0, cutils_strdict_lookup(&t, keys[3].c_str(), &value));
    EXPECT_EQ(&other, value);
    EXPECT_EQ(keys, keys_in_order(t));

    // A growth that cannot allocate leaves the table as it was.
    for (int i = 21; t.used * 8 < 5 * (t.mask + 1); ++i) {
        // Adds 19 keys, from 21 used up to 40, where 40 * 8 = 320 = 5 * 64 and the next new key
        // has to grow the table.
        keys.push_back("fill" + std::to_string(i));
        ASSERT_EQ(0, cutils_strdict_insert(&t, keys.back().c_str(), nullptr, 1));
    }
    allocs.fail = true;
    // The last argument is 0, so no key copy is requested and the refused allocation can only be
    // the larger bucket array.
    EXPECT_EQ(2, cutils_strdict_insert(&t, "one-more", nullptr, 0));
    EXPECT_EQ(keys.size(), cutils_strdict_size(&t));
    EXPECT_EQ(63u, t.mask);
    allocs.fail = false;
    cutils_strdict_term(&t);
}

TEST(CutilsStrdict, KeyLimits)
{
    cutils_strdict t;
    Allocs allocs;
    cutils_strdict_init(&t, &allocs, counted_alloc, free);
    std::string k1024(1024, 'k'), k1025(1025, 'k');
    EXPECT_EQ(0, cutils_strdict_insert(&t, k1024.c_str(), nullptr, 1));
    // 1024 bytes is the longest accepted key. One more byte, or an empty key, gives 3, and the
    // contains call below confirms that the long key was not stored.
    EXPECT_EQ(3, cutils_strdict_insert(&t, k1025.c_str(), nullptr, 1));
    EXPECT_EQ(3, cutils_strdict_insert(&t, "", nullptr, 1));
    EXPECT_EQ(1, cutils_strdict_contains(&t, k1024.c_str()));
    EXPECT_EQ(0, cutils_strdict_contains(&t, k1025.c_str()));
    void* value = &t;
    EXPECT_EQ(3, cutils_strdict_lookup(&t, "absent", &value));
    EXPECT_EQ(nullptr, value);
    // The table's own copy is used: the caller's buffer may change.
    char key[] = "mutable";
    ASSERT_EQ(0, cutils_strdict_insert(&t, key, &t, 1));
    key[0] = 'X';
    EXPECT_EQ(1, cutils_strdict_contains(&t, "mutable"));
    allocs.fail = true;
    // Few buckets are used, so no growth is due and the refused allocation is the key copy. With 0
    // as the last argument the insert needs no memory, and the caller's key must then outlive the
    // entry.
    EXPECT_EQ(2, cutils_strdict_insert(&t, "needs-a-copy", nullptr, 1));
    EXPECT_EQ(0, cutils_strdict_insert(&t, "borrowed", nullptr, 0));
    allocs.fail = false;
    cutils_strdict_term(&t);
}

TEST(CutilsStrdict, RemovedSlotIsReusedByACollidingKey)
{
    cutils_strdict t;
    Allocs allocs;
    cutils_strdict_init(&t, &allocs, counted_alloc, free);
    // Two keys with the same home bucket in a 32-bucket table.
    std::string a, b;
    // Tries c0, c1 and so on until two keys have 5 in the low five bits of their hash, which is
    // the home bucket while the mask is 31.
    for (int i = 0; b.empty(); ++i) {
        std::string k = "c";
        k += std::to_string(i);
        uint32_t home = cutils_strdict_hash(k.c_str(), k.size()) & 31;
        if (a.empty() && home == 5) {
            a = k;
        } else if (!a.empty() && home == 5) {
            b = k;
        }
    }
    ASSERT_EQ(0, cutils_strdict_insert(&t, a.c_str(), nullptr, 1));
    int32_t slot = bucket_of(t, a.c_str());
    EXPECT_EQ(5, slot);
    int payload = 0;
    ASSERT_EQ(0, cutils_strdict_insert(&t, "other", &payload, 1));
    void* removed = nullptr;
    ASSERT_EQ(0, cutils_strdict_remove(&t, "other", &removed));
    EXPECT_EQ(&payload, removed);
    ASSERT_EQ(0, cutils_strdict_remove(&t, a.c_str(), nullptr));
    EXPECT_EQ(3, cutils_strdict_remove(&t, a.c_str(), &removed));
    EXPECT_EQ(nullptr, removed);
    // The marker keeps the bucket's key non-null, which tells a removed entry from a bucket that
    // was never filled. Both removals leave one, hence 2 used and 0 live.
    EXPECT_STREQ("<dummy>", t.buckets[slot].key);
    EXPECT_EQ(2u, t.used) << "deleted markers still count as used";
    EXPECT_EQ(0u, t.live);

    ASSERT_EQ(0, cutils_strdict_insert(&t, b.c_str(), nullptr, 1));
    // Key b hashes to the same bucket and takes over the marker there, so used stays at 2 instead
    // of rising to 3.
    EXPECT_EQ(slot, bucket_of(t, b.c_str()));
    EXPECT_EQ(2u, t.used);
    EXPECT_EQ((std::vector<std::string>{b}), keys_in_order(t));

    cutils_strdict_clear(&t);
    EXPECT_EQ(0u, t.used);
    EXPECT_EQ(0u, cutils_strdict_size(&t));
    EXPECT_TRUE(keys_in_order(t).empty());
    cutils_strdict_term(&t);
}

// Collects the map's keys in iteration order, forward or reverse. The iterator signals its end by
// a nonzero return rather than through the key, and accepts null when the value isn't wanted.
std::vector<uint64_t> map_keys(const cutils_uintmap& m, bool reverse = false)
{
    std::vector<uint64_t> out;
    cutils_uintmap_iter it;
    uint64_t key;
    if (reverse) {
        cutils_uintmap_iter_init_reverse(&it, &m);
        while (cutils_uintmap_iter_next_reverse(&it, &key, nullptr) == 0) {
            out.push_back(key);
        }
    } else {
        cutils_uintmap_iter_init(&it, &m);
        while (cutils_uintmap_iter_next(&it, &key, nullptr) == 0) {
            out.push_back(key);
        }
    }
    return out;
}

TEST(CutilsUintmap, SingleEntryThenTableThenGrowth)
{
    Allocs allocs;
    cutils_uintmap m;
    cutils_uintmap_init(&m, &allocs, counted_alloc, free);
    int v[40];
    ASSERT_EQ(0, cutils_uintmap_insert(&m, 7, &v[0]));
    ASSERT_EQ(0, cutils_uintmap_insert(&m, 7, &v[1]));
    EXPECT_EQ(0, allocs.count) << "one key needs no bucket array";
    EXPECT_EQ(1u, m.single);
    EXPECT_EQ((std::vector<uint64_t>{7}), map_keys(m));
    void* value = nullptr;
    ASSERT_EQ(0, cutils_uintmap_lookup(&m, 7, &value));
    EXPECT_EQ(&v[1], value);

    allocs.fail = true;
    // A second key needs the first bucket array. When that is refused, the map must stay in its
    // single-entry form with key 7 intact.
    EXPECT_EQ(2, cutils_uintmap_insert(&m, 8, &v[2]));
    EXPECT_EQ(1u, m.single);
    EXPECT_EQ(1, cutils_uintmap_contains(&m, 7));
    allocs.fail = false;

    ASSERT_EQ(0, cutils_uintmap_insert(&m, 8, &v[2]));
    EXPECT_EQ(1, allocs.count);
    EXPECT_EQ(0u, m.single);
    EXPECT_EQ(5u, m.u.table.bits);
    EXPECT_EQ(31u, m.u.table.mask);

    std::vector<uint64_t> keys = {7, 8};
    // Adds 14 keys (100, 113, 126 and so on) to reach 16, half of the 32 buckets, which still
    // fits. The 17th key doubles the table and makes the second allocation.
    for (uint64_t k = 100; keys.size() < 16; k += 13) {
        keys.push_back(k);
        ASSERT_EQ(0, cutils_uintmap_insert(&m, k, &v[keys.size() - 1]));
    }
    EXPECT_EQ(16u, m.u.table.used);
    EXPECT_EQ(5u, m.u.table.bits);
    keys.push_back(1ull << 40);
    ASSERT_EQ(0, cutils_uintmap_insert(&m, keys.back(), &v[16]));
    EXPECT_EQ(6u, m.u.table.bits);
    EXPECT_EQ(63u, m.u.table.mask);
    EXPECT_EQ(2, allocs.count);
    EXPECT_EQ(keys, map_keys(m));
    std::vector<uint64_t> reversed(keys.rbegin(), keys.rend());
    EXPECT_EQ(reversed, map_keys(m, true));
    // Starts at 2 because the first two keys don't follow the index: 7 was given v[1] and 8 was
    // given v[2].
    for (size_t i = 2; i < keys.size(); ++i) {
        ASSERT_EQ(0, cutils_uintmap_lookup(&m, keys[i], &value));
        EXPECT_EQ(&v[i], value) << keys[i];
    }
    EXPECT_EQ(3, cutils_uintmap_lookup(&m, 9999, &value));
    EXPECT_EQ(nullptr, value);
    cutils_uintmap_term(&m);
}

TEST(CutilsUintmap, RemoveAndReinsertReusesTheHomeBucket)
{
    Allocs allocs;
    cutils_uintmap m;
    cutils_uintmap_init(&m, &allocs, counted_alloc, free);
    int a, b;
    ASSERT_EQ(0, cutils_uintmap_insert(&m, 1, &a));
    void* removed = nullptr;
    EXPECT_EQ(3, cutils_uintmap_remove(&m, 2, &removed));
    ASSERT_EQ(0, cutils_uintmap_remove(&m, 1, &removed));
    EXPECT_EQ(&a, removed);
    EXPECT_TRUE(map_keys(m).empty());

    ASSERT_EQ(0, cutils_uintmap_insert(&m, 1, &a));
    ASSERT_EQ(0, cutils_uintmap_insert(&m, 42, &b));
    uint32_t home = cutils_uintmap_home(42, m.u.table.bits);
    EXPECT_EQ(42u, m.buckets[home].key);
    uint32_t used = m.u.table.used;
    ASSERT_EQ(0, cutils_uintmap_remove(&m, 42, &removed));
    EXPECT_EQ(&b, removed);
    EXPECT_EQ(CUTILS_UINTMAP_DELETED, m.buckets[home].state);
    EXPECT_EQ(0, cutils_uintmap_contains(&m, 42));
    ASSERT_EQ(0, cutils_uintmap_insert(&m, 42, &a));
    EXPECT_EQ(CUTILS_UINTMAP_USED, m.buckets[home].state);
    // The count was saved while 42 was present, so removing and reinserting that key must not use
    // up a further bucket.
    EXPECT_EQ(used, m.u.table.used);
    EXPECT_EQ((std::vector<uint64_t>{1, 42}), map_keys(m));

    cutils_uintmap_clear(&m);
    EXPECT_EQ(0u, m.live);
    EXPECT_TRUE(map_keys(m).empty());
    ASSERT_EQ(0, cutils_uintmap_insert(&m, 5, &a));
    EXPECT_EQ((std::vector<uint64_t>{5}), map_keys(m));
    cutils_uintmap_term(&m);
    EXPECT_EQ(7u, cutils_identity(7u));
}

}  // namespace
