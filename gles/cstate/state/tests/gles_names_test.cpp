// Name tables and name caches on their own: the order names are handed
// out and reused in, insertion above the highest name, the wrap past the
// last name, and the cache's emptying and warm-up after a change.
#include <gtest/gtest.h>

#include <vector>

#include "gles/cstate/state/gles_names.h"

namespace gles_names_test {

class NameTable : public testing::Test {
protected:
    // The assertion ends the setup with a failure if the table can't be made, so no test body runs
    // on a half-made table.
    void SetUp() override { ASSERT_EQ(0, gles_name_table_init(&table)); }
    void TearDown() override { gles_name_table_term(&table); }
    // The names are filled with 0xDEAD first, so an entry that the table fails to write shows up
    // in the comparison.
    std::vector<uint32_t> Gen(uint32_t count)
    {
        std::vector<uint32_t> names(count, 0xDEAD);
        EXPECT_EQ(1, gles_name_table_gen(&table, count, names.data()));
        return names;
    }
    gles_name_table table;
};

// Names deleted earlier are used before fresh ones and in the order of their deletion: after 4 and
// then 3 are deleted, three new names are 4, 3 and the fresh 5.
TEST_F(NameTable, NamesAreHandedOutInOrderAndDeletedOnesReusedFirstInFirstOut)
{
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Gen(3));
    gles_name_table_delete(&table, 2);
    EXPECT_EQ((std::vector<uint32_t>{2, 4}), Gen(2));
    gles_name_table_delete(&table, 5);  // never handed out: nothing changes
    gles_name_table_delete(&table, 4);
    gles_name_table_delete(&table, 3);
    EXPECT_EQ((std::vector<uint32_t>{4, 3, 5}), Gen(3));
    // Name 0 is never handed out, and deleting it is ignored.
    gles_name_table_delete(&table, 0);
    uint32_t untouched = 0xDEAD;
    EXPECT_EQ(1, gles_name_table_gen(&table, 0, &untouched));
    EXPECT_EQ(0xDEADu, untouched);
    EXPECT_EQ(1, gles_name_table_lookup(&table, 5)) << "generated, no object yet";
    EXPECT_EQ(nullptr, gles_name_table_object(&table, 5));
    EXPECT_EQ(0, gles_name_table_lookup(&table, 6));
    EXPECT_EQ(0, gles_name_table_lookup(&table, 0));
}

TEST_F(NameTable, InsertionRaisesTheNextFreshNameAndLeavesTheFreeSet)
{
    Gen(3);
    int object = 0;
    // Name 0 can't be inserted; the call reports 0 and leaves the table as it was.
    EXPECT_EQ(0, gles_name_table_insert(&table, 0, &object));
    EXPECT_EQ(1, gles_name_table_insert(&table, 100, &object));
    EXPECT_EQ(&object, gles_name_table_object(&table, 100));
    // Fresh names continue above the highest one inserted, so the unused names 4 to 99 are passed
    // over for now.
    EXPECT_EQ((std::vector<uint32_t>{101}), Gen(1));
    gles_name_table_delete(&table, 2);
    EXPECT_EQ(1, gles_name_table_insert(&table, 2, &object)) << "bound again without being generated";
    EXPECT_EQ((std::vector<uint32_t>{102}), Gen(1)) << "2 is in use again, not waiting for reuse";
}

TEST_F(NameTable, AfterTheLastNameTheLowestFreeNameFollows)
{
    Gen(3);
    int object = 0;
    // Inserting the highest 32-bit name leaves no fresh name above it, so the next new names must
    // come from the free set or from a search from the bottom.
    ASSERT_EQ(1, gles_name_table_insert(&table, 0xFFFFFFFFu, &object));
    gles_name_table_delete(&table, 2);
    Gen(1);  // takes 2 back from the free set
    // The search skips 1, 2 and 3, which are in use, and finds 4 and 5.
    EXPECT_EQ((std::vector<uint32_t>{4, 5}), Gen(2));
    EXPECT_EQ(1, table.wrapped);
}

TEST_F(NameTable, ChangesOfCachedNamesEmptyTheCacheWhichThenWarmsUp)
{
    struct Record {
        gles_context_object base;
    };
    gles_name_cache cache;
    gles_name_cache_init(&cache);
    gles_object_header object{};
    // The object and the record live on the stack, so both destroy callbacks are empty. The object
    // carries the name 7.
    ASSERT_EQ(1, gles_object_header_init(&object, 7, [](gles_object_header*) {}));
    Record record{};
    // This one reference is the test's own; the counts checked below add the cache's and the
    // caller's to it.
    record.base.refcount = 1;
    record.base.object = &object;
    record.base.destroy = [](gles_context_object*) {};
    ASSERT_EQ(1, gles_name_table_insert_cached(&cache, &table, &object));
    EXPECT_EQ(cache.stamp, table.change_count) << "the context's own insertion keeps its cache valid";
    // A reset starts the warm-up again. Until it has run out, lookups miss and a store is ignored
    // without taking a reference.
    gles_name_cache_reset(&cache);
    EXPECT_EQ(nullptr, gles_name_cache_lookup(&cache, &table, 7));
    gles_name_cache_store(&cache, &record.base);
    EXPECT_EQ(1, record.base.refcount) << "not stored during the warm-up";
    // Starts at 1 because the lookup above was already the first of the warm-up.
    for (uint32_t i = 1; i < GLES_NAME_CACHE_WARMUP; ++i) {
        EXPECT_EQ(nullptr, gles_name_cache_lookup(&cache, &table, 7));
    }
    gles_name_cache_store(&cache, &record.base);
    // The test's reference plus the one the cache now holds.
    EXPECT_EQ(2, record.base.refcount);
    EXPECT_EQ(&record.base, gles_name_cache_lookup(&cache, &table, 7));
    EXPECT_EQ(3, record.base.refcount) << "a hit adds the caller's reference";
    gles_context_object_release(&record.base);
    EXPECT_EQ(nullptr, gles_name_cache_lookup(&cache, &table, GLES_NAME_CACHE_SLOTS)) << "above the slots";

    // Another context's change of a cached name empties this cache;
    // generating names changes nothing cached.
    Gen(1);
    EXPECT_EQ(&record.base, gles_name_cache_lookup(&cache, &table, 7));
    gles_context_object_release(&record.base);
    // Deleting through the table moves its change count past the cache's stamp, and the next
    // lookup notices the difference and empties the cache.
    gles_name_table_delete(&table, 7);
    EXPECT_EQ(nullptr, gles_name_cache_lookup(&cache, &table, 7));
    EXPECT_EQ(1, record.base.refcount) << "the cache dropped its reference";
    EXPECT_EQ(GLES_NAME_CACHE_WARMUP, cache.warmup);
    gles_name_cache_term(&cache);
    // The header was set up by hand and is not released through its count, so its mutex is
    // destroyed here.
    pthread_mutex_destroy(&object.mutex);
}

}  // namespace gles_names_test
