// The pipeline cache through its own interface: entries, hit counts,
// eviction, the data format and the parsing of untrusted bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"

namespace {

using Core::PipelineCacheCommon;
using Core::ShaderSlots;

using Key = char[Core::PIPELINE_CACHE_KEY_SIZE];

// Copies at most 31 characters into a zeroed key, so byte 31 stays a terminator and no stale bytes
// take part in key comparisons. Names that share their first 31 characters give the same key.
void MakeKey(const std::string& text, Key& key)
{
    std::memset(key, 0, sizeof(key));
    std::memcpy(key, text.data(), std::min<size_t>(text.size(), 31));
}

// Slots holding the given bytes under the given kinds.
struct Binaries {
    // Owns what the slots point to, so a Binaries has to live until the Store that reads its slots
    // has returned.
    std::vector<std::vector<uint8_t>> bytes;
    ShaderSlots slots{};
    // Size and pointer are read from the stored vector, since data is empty after the move. A kind
    // added twice keeps only the later bytes in its slot.
    void Add(uint32_t kind, std::vector<uint8_t> data)
    {
        bytes.push_back(std::move(data));
        slots[kind].size = bytes.back().size();
        slots[kind].data = bytes.back().data();
    }
};

// Stores three equal bytes under one kind, an entry of 40 + 8 + 3 = 51 bytes. The source bytes are
// gone on return, so what a later Load shows can only be the cache's own copy.
ErrorCode StoreOne(PipelineCacheCommon& cache, const std::string& name, uint8_t fill, uint32_t kind = 4)
{
    Key key;
    MakeKey(name, key);
    Binaries b;
    b.bytes.reserve(1);
    b.Add(kind, std::vector<uint8_t>(3, fill));
    return cache.Store(key, b.slots, PipelineCacheCommon::RemoveExtraDataInCache);
}

// Each successful Load adds one hit, which is how the tests set the order of writing and eviction.
// A failing ASSERT leaves only this helper; the calling test goes on.
void LoadTimes(PipelineCacheCommon& cache, const std::string& name, int times)
{
    Key key;
    MakeKey(name, key);
    for (int i = 0; i < times; ++i) {
        ShaderSlots slots{};
        ASSERT_EQ(cache.Load(key, slots), EC_SUCCESS) << name;
    }
}

// Offers GetData a buffer of the given capacity and cuts it to the size reported back, so a
// capacity that is too small returns just the part that was written.
std::vector<uint8_t> Data(PipelineCacheCommon& cache, size_t capacity, VkResult* result = nullptr)
{
    std::vector<uint8_t> out(capacity);
    size_t size = capacity;
    const VkResult r = cache.GetData(&size, out.data());
    if (result != nullptr) {
        *result = r;
    }
    out.resize(size);
    return out;
}

// Copies 32 bytes, the header length that the offsets and sizes in these tests count on.
std::vector<uint8_t> Header()
{
    const auto* h = reinterpret_cast<const uint8_t*>(PipelineCacheCommon::GetPipelineCacheHeader());
    return std::vector<uint8_t>(h, h + 32);
}

// The result only borrows data's buffer. A temporary may be passed when Init is called in the same
// expression, because it lives until that expression ends.
VkPipelineCacheCreateInfo CreateInfo(const std::vector<uint8_t>& data)
{
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = data.size();
    info.pInitialData = data.data();
    return info;
}

// Entry bytes {key, hitCount, recordsSize, records}, as data written out
// holds them.
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    // Lowest byte first: 0x12345678 goes out as 78 56 34 12.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Builds an entry by hand, so the cache's writer is compared with a second source; only the
// checksum comes from the cache's code. The key is at 0, hitCount at 32, recordsSize at 36 and the
// records start at 40. One record of 3 bytes gives recordsSize 11 and a length of 51.
std::vector<uint8_t> Entry(const std::string& name, uint32_t hitCount,
                           const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& records)
{
    std::vector<uint8_t> body;
    for (const auto& [slot, bytes] : records) {
        body.push_back(slot);
        // The three check bytes stay zero until the whole entry is put together below; with the
        // slot byte and the size they make the 8-byte record header.
        body.insert(body.end(), 3, 0);
        PutU32(body, static_cast<uint32_t>(bytes.size()));
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> out(32, 0);
    std::memcpy(out.data(), name.data(), std::min<size_t>(name.size(), 31));
    PutU32(out, hitCount);
    PutU32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // The check bytes of each record, as written data carries them.
    size_t at = 40;
    for (const auto& [slot, bytes] : records) {
        // The checksum is given the start of the entry as well as the record, so key and sizes
        // have to be in place first. Its low 24 bits go into bytes 1 to 3 of the record, lowest
        // first.
        const uint32_t check = PipelineCacheCommon::RecordChecksum(out.data(), out.data() + at);
        for (int i = 0; i < 3; ++i) {
            out[at + 1 + i] = static_cast<uint8_t>(check >> (8 * i));
        }
        // Steps over the record header and its data: with records of 5 and 2 bytes the first
        // starts at 40 and the second at 53.
        at += 8 + bytes.size();
    }
    return out;
}

TEST(PipelineCacheCommonTest, StoreThenLoadPointsIntoTheEntryAndCountsHits)
{
    PipelineCacheCommon cache{Core::HostMemAllocator()};
    Key key;
    MakeKey("program-a", key);
    Binaries b;
    b.bytes.reserve(2);
    b.Add(0, {1, 2, 3, 4, 5});
    b.Add(4, {9, 8});
    ASSERT_EQ(cache.Store(key, b.slots, PipelineCacheCommon::RemoveExtraDataInCache), EC_SUCCESS);
    // Entry header, then 8 header bytes for each record: 40 + 13 + 10 = 63. The 32 bytes in front
    // of written data are not counted here.
    EXPECT_EQ(cache.GetSerializedSize(), 40u + (8 + 5) + (8 + 2));

    ShaderSlots out{};
    ASSERT_EQ(cache.Load(key, out), EC_SUCCESS);
    ASSERT_EQ(out[0].size, 5u);
    EXPECT_EQ(std::memcmp(out[0].data, b.bytes[0].data(), 5), 0);
    EXPECT_EQ(out[0].type, Core::SHADER_BINARY_COMPILED);
    ASSERT_EQ(out[4].size, 2u);
    EXPECT_EQ(out[1].size, 0u);

    // The exact bytes written out: the entry with its one hit.
    const std::vector<uint8_t> data = Data(cache, 1000);
    std::vector<uint8_t> expected = Header();
    // The hit count is 1 from the Load above; the Store itself adds none.
    const std::vector<uint8_t> entry = Entry("program-a", 1, {{0, {1, 2, 3, 4, 5}}, {4, {9, 8}}});
    expected.insert(expected.end(), entry.begin(), entry.end());
    EXPECT_EQ(data, expected);

    Key other;
    MakeKey("program-b", other);
    EXPECT_EQ(cache.Load(other, out), EC_FAILURE);
    EXPECT_EQ(out[0].size, 0u) << "a miss clears the slots";
}

// None of the three stores below may change the held entry. Other bytes in the same slots are
// logged but count as success, while a missing slot or another number of records is a failure.
TEST(PipelineCacheCommonTest, StoringAHeldKeyKeepsTheHeldEntryOrFailsOnAnotherSlotSet)
{
    PipelineCacheCommon cache{Core::HostMemAllocator()};
    ASSERT_EQ(StoreOne(cache, "k", 1, 4), EC_SUCCESS);
    // The log is captured because it is the only sign of the differing bytes: the call itself
    // returns EC_SUCCESS.
    testing::internal::CaptureStderr();
    EXPECT_EQ(StoreOne(cache, "k", 2, 4), EC_SUCCESS) << "same slots, other bytes";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("shader binary inconsistent, shader kind - 4.\n"), std::string::npos) << log;
    testing::internal::CaptureStderr();
    // One record is held and one is offered, so the counts agree and the failure comes from
    // comparing the slots.
    EXPECT_EQ(StoreOne(cache, "k", 1, 0), EC_FAILURE) << "held slot empty now";
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("shader kind 4 not exit in current compile result.\n"), std::string::npos) << log;
    Key key;
    MakeKey("k", key);
    Binaries two;
    two.bytes.reserve(2);
    // Slot 4 gets the very bytes already held, which leaves the extra record in slot 5 as the only
    // difference.
    two.Add(4, {1, 1, 1});
    two.Add(5, {7});
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache.Store(key, two.slots, nullptr), EC_FAILURE) << "record count differs";
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("shader num of cache is different, old - 1, new - 2.\n"), std::string::npos) << log;
    ShaderSlots out{};
    ASSERT_EQ(cache.Load(key, out), EC_SUCCESS);
    EXPECT_EQ(static_cast<const uint8_t*>(out[4].data)[0], 1) << "held bytes kept";
}

// A key that fills all 32 bytes is held as its first 31 characters (byte
// 31 of a held key is 0); it has to be found again under the same bytes,
// never stored a second time over a block whose binaries are handed out.
TEST(PipelineCacheCommonTest, AKeyWithoutRoomForItsTerminatorIsFoundAgain)
{
    PipelineCacheCommon cache{Core::HostMemAllocator()};
    Key key;
    // No byte is left for a terminator, unlike the keys MakeKey builds.
    std::memset(key, 'f', sizeof(key));
    Binaries b;
    b.bytes.reserve(1);
    b.Add(3, {5, 6, 7});
    ASSERT_EQ(cache.Store(key, b.slots, PipelineCacheCommon::RemoveExtraDataInCache), EC_SUCCESS);
    ShaderSlots out{};
    ASSERT_EQ(cache.Load(key, out), EC_SUCCESS);
    ASSERT_EQ(out[3].size, 3u);
    // One entry of 40 + 8 + 3 = 51 bytes; a second copy under the same key would make it 102.
    const uint64_t size = cache.GetSerializedSize();
    ASSERT_EQ(cache.Store(key, b.slots, PipelineCacheCommon::RemoveExtraDataInCache), EC_SUCCESS);
    EXPECT_EQ(cache.GetSerializedSize(), size) << "held once";
    EXPECT_EQ(static_cast<const uint8_t*>(out[3].data)[2], 7) << "the loaded binary is still there";

    std::vector<uint8_t> expected = Header();
    // The expected key is 31 characters and a zero byte. The count is 1 for the one Load, as
    // storing a held key adds no hit.
    const std::vector<uint8_t> entry = Entry(std::string(31, 'f'), 1, {{3, {5, 6, 7}}});
    expected.insert(expected.end(), entry.begin(), entry.end());
    EXPECT_EQ(Data(cache, 1000), expected);
}

TEST(PipelineCacheCommonTest, GetDataWritesWholeEntriesByHitCountAndStopsAtTheFirstThatDoesNotFit)
{
    PipelineCacheCommon cache{Core::HostMemAllocator()};
    // Entry lengths: a 40 + 8 + 3 = 51, b 51, c with a longer record.
    ASSERT_EQ(StoreOne(cache, "a", 0xA), EC_SUCCESS);
    ASSERT_EQ(StoreOne(cache, "b", 0xB), EC_SUCCESS);
    Key c;
    MakeKey("c", c);
    Binaries big;
    big.Add(4, std::vector<uint8_t>(100, 0xC));
    ASSERT_EQ(cache.Store(c, big.slots, nullptr), EC_SUCCESS);
    // Hits of 3, 2 and 1 give the order b, c, a, which is neither the order of storing nor that of
    // the keys, so the output can only have been sorted by hits.
    LoadTimes(cache, "b", 3);
    LoadTimes(cache, "c", 2);
    LoadTimes(cache, "a", 1);

    size_t size = 0;
    ASSERT_EQ(cache.GetData(&size, nullptr), VK_SUCCESS);
    // c takes 40 + 8 + 100 = 148 bytes, so the total with the header is 282.
    EXPECT_EQ(size, 32u + 51 + 148 + 51);

    VkResult result;
    const std::vector<uint8_t> all = Data(cache, size, &result);
    EXPECT_EQ(result, VK_SUCCESS);
    std::vector<uint8_t> expected = Header();
    for (const auto& e : {Entry("b", 3, {{4, std::vector<uint8_t>(3, 0xB)}}),
                          Entry("c", 2, {{4, std::vector<uint8_t>(100, 0xC)}}),
                          Entry("a", 1, {{4, std::vector<uint8_t>(3, 0xA)}})}) {
        expected.insert(expected.end(), e.begin(), e.end());
    }
    EXPECT_EQ(all, expected);

    // Room for b and half of c: a, which would fit, is not tried.
    const std::vector<uint8_t> part = Data(cache, 32 + 51 + 100, &result);
    // Of the 183 bytes, 100 are left after the header and b. c needs 148 and stops the writing,
    // although the 51 bytes of a would fit.
    EXPECT_EQ(result, VK_INCOMPLETE);
    EXPECT_EQ(part, std::vector<uint8_t>(expected.begin(), expected.begin() + 32 + 51));

    // A buffer for just the header is still valid output: it holds no entries and reports
    // VK_INCOMPLETE.
    const std::vector<uint8_t> headerOnly = Data(cache, 32, &result);
    EXPECT_EQ(result, VK_INCOMPLETE);
    EXPECT_EQ(headerOnly, Header());

    // Fed back: the same entries, every count 0 again.
    PipelineCacheCommon copy{Core::HostMemAllocator()};
    ASSERT_EQ(copy.Init(CreateInfo(all)), VK_SUCCESS);
    EXPECT_EQ(copy.GetEntryCount(), 3u);
    // Written out before the loads below, which would raise the counts from 0.
    std::vector<uint8_t> again = Data(copy, size, &result);
    EXPECT_EQ(result, VK_SUCCESS);
    ASSERT_EQ(again.size(), all.size());
    std::vector<uint8_t> zeroed = Header();
    for (const auto& e : {Entry("a", 0, {{4, std::vector<uint8_t>(3, 0xA)}}),
                          Entry("b", 0, {{4, std::vector<uint8_t>(3, 0xB)}}),
                          Entry("c", 0, {{4, std::vector<uint8_t>(100, 0xC)}})}) {
        zeroed.insert(zeroed.end(), e.begin(), e.end());
    }
    // Equal counts leave the order open: compare as sets of entries.
    for (const char* name : {"a", "b", "c"}) {
        Key key;
        MakeKey(name, key);
        ShaderSlots out{};
        EXPECT_EQ(copy.Load(key, out), EC_SUCCESS) << name;
    }
    // This sorts the single bytes behind the header, so the comparison does not depend on the
    // order of entries; the loads above show that each key is held.
    std::sort(again.begin() + 32, again.end());
    std::sort(zeroed.begin() + 32, zeroed.end());
    EXPECT_EQ(again, zeroed);
}

TEST(PipelineCacheCommonTest, TheStoreAfter128EvictsTheFewestLoadsLastInKeyOrder)
{
    PipelineCacheCommon cache{Core::HostMemAllocator()};
    char name[8];
    for (int i = 0; i < 128; ++i) {
        // Three digits with leading zeros make the order of the keys the same as the order of the
        // numbers.
        std::snprintf(name, sizeof(name), "k%03d", i);
        ASSERT_EQ(StoreOne(cache, name, static_cast<uint8_t>(i)), EC_SUCCESS);
    }
    // Everything but k010 and k020 loaded once: those two tie at 0, and
    // k020 sorts last.
    for (int i = 0; i < 128; ++i) {
        if (i != 10 && i != 20) {
            std::snprintf(name, sizeof(name), "k%03d", i);
            LoadTimes(cache, name, 1);
        }
    }
    // 128 entries of 51 bytes are 6528. Evicting one and adding one of the same length must leave
    // this total unchanged.
    const uint64_t before = cache.GetSerializedSize();
    ShaderSlots held{};
    Key k020;
    MakeKey("k020", k020);
    ASSERT_EQ(StoreOne(cache, "new", 0xEE), EC_SUCCESS);
    EXPECT_EQ(cache.GetEntryCount(), 128u);
    EXPECT_EQ(cache.GetSerializedSize(), before);
    EXPECT_EQ(cache.Load(k020, held), EC_FAILURE) << "evicted";
    // The other entry that had no hits survives, and so does the new one, which also starts at 0:
    // the victim is chosen among the entries held before it.
    LoadTimes(cache, "k010", 1);
    LoadTimes(cache, "new", 1);
}

TEST(PipelineCacheCommonTest, EvictedBlocksStayReadableWhileTheCacheLives)
{
    PipelineCacheCommon cache{Core::HostMemAllocator()};
    ASSERT_EQ(StoreOne(cache, "first", 0x5A), EC_SUCCESS);
    Key key;
    MakeKey("first", key);
    ShaderSlots out{};
    ASSERT_EQ(cache.Load(key, out), EC_SUCCESS);
    // Others gain more hits; "first" keeps 1 and a second load pushes it
    // nowhere: it is the lowest after 127 entries of 2.
    char name[8];
    for (int i = 0; i < 127; ++i) {
        std::snprintf(name, sizeof(name), "z%03d", i);
        ASSERT_EQ(StoreOne(cache, name, 1), EC_SUCCESS);
        LoadTimes(cache, name, 2);
    }
    // "first" with one hit and 127 entries with two fill all 128 places, so this store has to
    // evict "first".
    ASSERT_EQ(StoreOne(cache, "last", 2), EC_SUCCESS);
    ShaderSlots again{};
    EXPECT_EQ(cache.Load(key, again), EC_FAILURE);
    EXPECT_EQ(static_cast<const uint8_t*>(out[4].data)[2], 0x5A);  // ASan: no use after free
}

// "two" sits in slot 4 of a but in slot 5 of b, a conflict that Merge meets only after it has
// taken "one".
TEST(PipelineCacheCommonTest, MergeCopiesEntriesAndFailsOnAConflictingSlotSet)
{
    PipelineCacheCommon a{Core::HostMemAllocator()};
    PipelineCacheCommon b{Core::HostMemAllocator()};
    ASSERT_EQ(StoreOne(a, "one", 1), EC_SUCCESS);
    ASSERT_EQ(StoreOne(a, "two", 2, 4), EC_SUCCESS);
    ASSERT_EQ(StoreOne(b, "two", 2, 5), EC_SUCCESS);
    EXPECT_EQ(b.Merge(a), VK_ERROR_OUT_OF_HOST_MEMORY);
    // A failed Merge is not rolled back: the count is b's own "two" plus the copied "one".
    EXPECT_EQ(b.GetEntryCount(), 2u) << "\"one\" merged before the conflict";
    PipelineCacheCommon c{Core::HostMemAllocator()};
    EXPECT_EQ(c.Merge(a), VK_SUCCESS);
    // Neither cache has had a Load, so the hit counts are equal too and the written bytes can be
    // compared directly.
    EXPECT_EQ(Data(c, 4096), Data(a, 4096));
    EXPECT_EQ(c.Merge(c), VK_SUCCESS) << "never waits on its own lock";
}

// Each thread merges from the cache that the other one is merging into. If each held its own lock
// while waiting for the other's, neither would go on, so a failure shows up as a test that hangs.
TEST(PipelineCacheCommonTest, CrossedMergesOnTwoThreadsBothFinish)
{
    PipelineCacheCommon a{Core::HostMemAllocator()};
    PipelineCacheCommon b{Core::HostMemAllocator()};
    char name[8];
    // 60 and 60 entries stay below the limit of 128, so no eviction can disturb the final counts
    // of 120.
    for (int i = 0; i < 60; ++i) {
        std::snprintf(name, sizeof(name), "a%02d", i);
        ASSERT_EQ(StoreOne(a, name, 1), EC_SUCCESS);
        std::snprintf(name, sizeof(name), "b%02d", i);
        ASSERT_EQ(StoreOne(b, name, 2), EC_SUCCESS);
    }
    for (int round = 0; round < 50; ++round) {
        // Start from an error code, so success can only come from a Merge that returned it. The
        // joins make both values readable here.
        VkResult ra = VK_ERROR_UNKNOWN;
        VkResult rb = VK_ERROR_UNKNOWN;
        std::thread t1([&] { ra = a.Merge(b); });
        std::thread t2([&] { rb = b.Merge(a); });
        t1.join();
        t2.join();
        ASSERT_EQ(ra, VK_SUCCESS);
        ASSERT_EQ(rb, VK_SUCCESS);
    }
    EXPECT_EQ(a.GetEntryCount(), 120u);
    EXPECT_EQ(b.GetEntryCount(), 120u);
}

// Initial data that does not fit the format: the cache keeps the good
// entries before the fault and never reads past the bytes (ASan).
struct HostileCase {
    const char* name;
    std::vector<uint8_t> body;  // after the header
    VkResult result;
    // How many entries the cache must hold after Init, the good one in front included.
    uint64_t entries;
};

// The faults follow a sound entry, so a count of 1 shows that the bad bytes were dropped without
// losing what came before them. A count of 2 is for cases with a second sound entry behind the
// fault.
std::vector<HostileCase> HostileCases()
{
    const auto good = Entry("good", 5, {{0, {1, 2}}});
    auto cat = [&](std::vector<uint8_t> v) {
        std::vector<uint8_t> out = good;
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    std::vector<HostileCase> cases;
    cases.push_back({"good", good, VK_SUCCESS, 1});
    cases.push_back({"truncated entry header", cat({1, 2, 3}), VK_SUCCESS, 1});
    auto longer = Entry("long", 0, {{1, {1, 2, 3, 4}}});
    // Drops the last data byte: recordsSize still says 12 while only 11 bytes follow the entry
    // header.
    longer.resize(longer.size() - 1);
    cases.push_back({"entry past the end", cat(longer), VK_SUCCESS, 1});
    auto huge = Entry("huge", 0, {});
    // Makes recordsSize 0xFFFFFFFF. Added to the 40 header bytes in 32-bit arithmetic it would
    // wrap to 39 and seem to fit, so the bounds check must not overflow.
    huge[36] = huge[37] = huge[38] = huge[39] = 0xFF;
    cases.push_back({"recordsSize near 4 GiB", cat(huge), VK_SUCCESS, 1});
    // The first slot number out of range; slot 13 is still valid and is used by the mutation test
    // below.
    cases.push_back({"slot above 13", cat(Entry("s14", 0, {{14, {1}}})), VK_SUCCESS, 1});
    cases.push_back({"slot 255", cat(Entry("s255", 0, {{255, {1}}})), VK_SUCCESS, 1});
    // A slot holds one binary, so an entry with two records for slot 3 is refused as a whole.
    cases.push_back({"slot repeated", cat(Entry("rep", 0, {{3, {1}}, {3, {2}}})), VK_SUCCESS, 1});
    // Size 0 marks a slot without a binary, so a record with no bytes has no meaning and its entry
    // is refused.
    cases.push_back({"empty record", cat(Entry("zero", 0, {{3, {}}})), VK_SUCCESS, 1});
    auto pastRecord = Entry("rec", 0, {{2, {1, 2, 3}}});
    // The record starts at 40 with its slot and check bytes, so byte 44 is the low byte of its
    // size, raised here from 3 to 4.
    pastRecord[44] = 4;  // record claims one byte beyond its entry
    cases.push_back({"record past its entry", cat(pastRecord), VK_SUCCESS, 1});
    auto shortHeader = Entry("hdr", 0, {{2, {1, 2, 3}}});
    shortHeader.push_back(7);  // a stray byte: not a whole record header
    // Raises recordsSize from 11 to 12, which puts the stray byte inside the entry: after the
    // first record one byte is left where a header needs 8.
    shortHeader[36] += 1;
    cases.push_back({"record header cut", cat(shortHeader), VK_SUCCESS, 1});
    auto unterminated = Entry("x", 0, {{0, {1}}});
    // Overwrites the key alone, byte 31 included. The sizes from byte 32 on stay right, so the
    // parser can still find the next entry.
    std::memset(unterminated.data(), 'x', 32);
    cases.push_back({"key without terminator", cat(unterminated), VK_SUCCESS, 1});
    auto around = cat(unterminated);
    const auto after = Entry("after", 0, {{6, {6}}});
    around.insert(around.end(), after.begin(), after.end());
    cases.push_back({"entries around a key without terminator are kept", around, VK_SUCCESS, 2});
    // Slot 20 is out of range but recordsSize is correct, so the parser can step over this entry
    // and reach "tail".
    auto later = cat(Entry("bad", 0, {{20, {1}}}));
    auto tail = Entry("tail", 0, {{6, {6}}});
    later.insert(later.end(), tail.begin(), tail.end());
    cases.push_back({"a bad entry is skipped, later ones kept", later, VK_SUCCESS, 2});
    return cases;
}

TEST(PipelineCacheCommonTest, HostileInitialDataIsRefusedWithoutReadingPastIt)
{
    for (const HostileCase& c : HostileCases()) {
        std::vector<uint8_t> data = Header();
        data.insert(data.end(), c.body.begin(), c.body.end());
        // An exact-size heap copy lets ASan see a read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size()]);
        // A vector could have spare capacity behind its size, and a short read past the end might
        // then go unnoticed.
        std::memcpy(exact.get(), data.data(), data.size());
        VkPipelineCacheCreateInfo info = CreateInfo(data);
        info.pInitialData = exact.get();
        PipelineCacheCommon cache{Core::HostMemAllocator()};
        EXPECT_EQ(cache.Init(info), c.result) << c.name;
        EXPECT_EQ(cache.GetEntryCount(), c.entries) << c.name;
        // Whatever was taken can be loaded and written out again.
        std::vector<uint8_t> out = Data(cache, 1 << 16);
        PipelineCacheCommon again{Core::HostMemAllocator()};
        EXPECT_EQ(again.Init(CreateInfo(out)), VK_SUCCESS) << c.name;
        // The same count after a second round shows that every entry taken from the damaged data
        // is written in a form Init accepts.
        EXPECT_EQ(again.GetEntryCount(), c.entries) << c.name;
    }
}

TEST(PipelineCacheCommonTest, HeaderAndSizeChecksOfInitialData)
{
    PipelineCacheCommon a{Core::HostMemAllocator()};
    EXPECT_EQ(a.Init(CreateInfo(Header())), VK_SUCCESS) << "header only";
    EXPECT_EQ(a.GetEntryCount(), 0u);
    std::vector<uint8_t> wrong = Header();
    const auto e = Entry("e", 0, {{0, {1}}});
    wrong.insert(wrong.end(), e.begin(), e.end());
    // Byte 16 is inside the 32-byte header, and one flipped bit is enough to make it incompatible.
    // Init still succeeds, but the sound entry behind the header is not taken.
    wrong[16] ^= 1;
    PipelineCacheCommon b{Core::HostMemAllocator()};
    EXPECT_EQ(b.Init(CreateInfo(wrong)), VK_SUCCESS);
    EXPECT_EQ(b.GetEntryCount(), 0u) << "header incompatible";
    // Flips the bit back, so the next Init gets past the header comparison and is refused for its
    // size.
    wrong[16] ^= 1;
    VkPipelineCacheCreateInfo tooBig = CreateInfo(wrong);
    tooBig.initialDataSize = 0x80000001ULL;  // the header is compared first; no byte past it is read
    PipelineCacheCommon c{Core::HostMemAllocator()};
    EXPECT_EQ(c.Init(tooBig), VK_ERROR_OUT_OF_HOST_MEMORY);
    // The real buffer has 64 bytes, so the claimed 2 GiB has to be refused from the number alone.
    // The size is set to 0 to tell the caller that nothing was written.
    size_t huge = 0x80000000ULL;
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(c.GetData(&huge, buffer.data()), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(huge, 0u);
}

// Bounded random mutations of valid data under ASan: every blob gives a
// cache (what cannot be read is skipped), never read past, and what is
// taken parses again.
TEST(PipelineCacheCommonTest, MutatedInitialDataNeverCrashes)
{
    std::vector<uint8_t> valid = Header();
    for (const auto& e : {Entry("m0", 0, {{0, {1, 2, 3}}, {4, {5, 6}}}), Entry("m1", 0, {{13, {9}}}),
                          Entry("m2", 0, {{5, std::vector<uint8_t>(40, 3)}})}) {
        valid.insert(valid.end(), e.begin(), e.end());
    }
    // A fixed seed gives the same blobs on each run, so the index printed on failure is enough to
    // find the blob again.
    std::mt19937 random(12345);
    for (int i = 0; i < 4000; ++i) {
        std::vector<uint8_t> blob = valid;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int j = 0; j < edits; ++j) {
            // Edits begin behind the header, since a changed header would have the whole blob
            // ignored before any entry is parsed.
            const size_t at = 32 + random() % (blob.size() - 32);
            switch (random() % 4) {
            case 0: blob[at] = static_cast<uint8_t>(random()); break;
            case 1: blob[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
            // Keeps at least one byte behind the header; with 32 bytes left, the modulus in the
            // next edit would be 0.
            case 2: blob.resize(std::max<size_t>(33, at)); break;
            default: blob.insert(blob.begin() + at, static_cast<uint8_t>(random())); break;
            }
        }
        std::unique_ptr<uint8_t[]> exact(new uint8_t[blob.size()]);
        std::memcpy(exact.get(), blob.data(), blob.size());
        VkPipelineCacheCreateInfo info = CreateInfo(blob);
        info.pInitialData = exact.get();
        PipelineCacheCommon cache{Core::HostMemAllocator()};
        ASSERT_EQ(cache.Init(info), VK_SUCCESS) << i;
        size_t size = 0;
        ASSERT_EQ(cache.GetData(&size, nullptr), VK_SUCCESS);
        std::vector<uint8_t> out(size);
        ASSERT_EQ(cache.GetData(&size, out.data()), VK_SUCCESS);
        PipelineCacheCommon merged{Core::HostMemAllocator()};
        // Merging into an empty cache walks the entries taken and stores them anew, so a damaged
        // one that slipped through would show here.
        ASSERT_EQ(merged.Merge(cache), VK_SUCCESS) << i;
    }
}

}  // namespace

namespace {

TEST(BlendShaderCacheTest, TheStoreAfter128EvictsTheLeastRecentlyUsedKey)
{
    Core::BlendShaderCache cache{Core::HostMemAllocator()};
    char name[8];
    Key key;
    for (int i = 0; i < 128; ++i) {
        std::snprintf(name, sizeof(name), "b%03d", i);
        MakeKey(name, key);
        Binaries b;
        b.Add(Core::SHADER_KIND_BLEND, {static_cast<uint8_t>(i)});
        // Store and Load get the cache's own list on each call; they move the keys in it, and its
        // front decides what is evicted.
        ASSERT_EQ(cache.Store(key, b.slots, Core::BlendShaderCache::RemoveExtraDataInBlendCache, cache.GetLruDlist()), EC_SUCCESS);
    }
    // b000 used again: b001 is now the least recent.
    MakeKey("b000", key);
    ShaderSlots out{};
    ASSERT_EQ(cache.Load(key, out, cache.GetLruDlist()), EC_SUCCESS);
    EXPECT_EQ(static_cast<const uint8_t*>(out[Core::SHADER_KIND_BLEND].data)[0], 0);
    MakeKey("fresh", key);
    Binaries b;
    b.Add(Core::SHADER_KIND_BLEND, {0xFF});
    ASSERT_EQ(cache.Store(key, b.slots, Core::BlendShaderCache::RemoveExtraDataInBlendCache, cache.GetLruDlist()), EC_SUCCESS);
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 128u);
    MakeKey("b001", key);
    EXPECT_EQ(cache.Load(key, out, cache.GetLruDlist()), EC_FAILURE);
    MakeKey("b000", key);
    EXPECT_EQ(cache.Load(key, out, cache.GetLruDlist()), EC_SUCCESS);
    uint64_t keys = 0;
    for (auto it = cache.GetLruDlist()->Begin(); it != cache.GetLruDlist()->End(); ++it) {
        ++keys;
    }
    // One list node for each held entry: the evicted key has left the list, and the Load that
    // missed has not put it back.
    EXPECT_EQ(keys, 128u);
    // The step back from End reaches the last node, which is b000 because of the Load just above.
    EXPECT_STREQ((*--cache.GetLruDlist()->End()).text, "b000") << "the last used is last";
}

// Bytes a Load handed out stay valid while their holder keeps them, even
// after the entry was evicted; the last Release frees them, and an entry
// nobody holds is freed as it is evicted.
TEST(BlendShaderCacheTest, AnEvictedEntryIsFreedOnceItsLastHolderLetsGo)
{
    TestSupport::HostAllocator host;
    {
        // The cache lives in an inner scope so that it is destroyed before the live blocks are
        // counted, while host, which it allocates from, outlives it.
        Core::BlendShaderCache cache(host.allocator);
        const auto store = [&cache](const char* name, uint8_t byte) {
            Key key;
            MakeKey(name, key);
            Binaries b;
            b.Add(Core::SHADER_KIND_BLEND, {byte, byte, byte});
            return cache.Store(key, b.slots, Core::BlendShaderCache::RemoveExtraDataInBlendCache, cache.GetLruDlist());
        };
        char name[8];
        for (int i = 0; i < 128; ++i) {
            std::snprintf(name, sizeof(name), "b%03d", i);
            ASSERT_EQ(store(name, static_cast<uint8_t>(i)), EC_SUCCESS);
        }
        // Two holds on b005, then it becomes the least recently used again.
        Key key;
        MakeKey("b005", key);
        ShaderSlots out{};
        // Each successful Load takes its own hold. Both loads give the same bytes, so one pointer
        // is released twice further down.
        ASSERT_EQ(cache.Load(key, out, cache.GetLruDlist()), EC_SUCCESS);
        ASSERT_EQ(cache.Load(key, out, cache.GetLruDlist()), EC_SUCCESS);
        const auto* held = static_cast<const uint8_t*>(out[Core::SHADER_KIND_BLEND].data);
        // Uses every other key once, which leaves b005 as the oldest and b000 as the next. Each
        // hold is released at once, so b005 stays the only entry held.
        for (int i = 0; i < 128; ++i) {
            if (i == 5) {
                continue;
            }
            std::snprintf(name, sizeof(name), "b%03d", i);
            MakeKey(name, key);
            ShaderSlots other{};
            ASSERT_EQ(cache.Load(key, other, cache.GetLruDlist()), EC_SUCCESS);
            cache.Release(other[Core::SHADER_KIND_BLEND].data);
        }
        ASSERT_EQ(store("fresh0", 0xF0), EC_SUCCESS);
        MakeKey("b005", key);
        ShaderSlots gone{};
        EXPECT_EQ(cache.Load(key, gone, cache.GetLruDlist()), EC_FAILURE) << "evicted";
        // Counts blocks that have left the cache but are not freed yet; b005 is one until its last
        // holder lets go.
        EXPECT_EQ(cache.GetCommon().GetEvictedCount(), 1u) << "held";
        EXPECT_EQ(held[0], 5);
        EXPECT_EQ(held[2], 5);

        // b000 is evicted next; nobody holds it.
        ASSERT_EQ(store("fresh1", 0xF1), EC_SUCCESS);
        // Still only b005: the block of b000 was freed during its eviction instead of being kept.
        EXPECT_EQ(cache.GetCommon().GetEvictedCount(), 1u);

        cache.Release(held);
        EXPECT_EQ(cache.GetCommon().GetEvictedCount(), 1u) << "one hold left";
        EXPECT_EQ(held[1], 5);
        cache.Release(held);
        EXPECT_EQ(cache.GetCommon().GetEvictedCount(), 0u);
        cache.Release(held);  // not held any more: nothing happens
    }
    // Every block asked for has been given back, the one released late included.
    EXPECT_EQ(host.Live(), 0);
}

// Whichever host allocation of the 129th store is refused, every key in the
// store stays in the least-recently-used list: an entry the eviction could
// not retire is evicted by the next store (before, its key had left the
// list and the entry stayed for good).
TEST(BlendShaderCacheTest, ARefusedAllocationDuringEvictionKeepsEveryKeyEvictable)
{
    // Counts the list by walking it, so it can be held against the entry count: a key missing from
    // the list would mean an entry that eviction never reaches.
    const auto keysListed = [](Core::BlendShaderCache& cache) {
        uint64_t keys = 0;
        for (auto it = cache.GetLruDlist()->Begin(); it != cache.GetLruDlist()->End(); ++it) {
            ++keys;
        }
        return keys;
    };
    bool refusedEveryRequest = false;
    // Each round uses a new cache and refuses one request further on. If the store makes n
    // requests, round n + 1 refuses none and ends the loop, so no number has to be written down
    // here.
    for (uint64_t refused = 1; !refusedEveryRequest; ++refused) {
        SCOPED_TRACE("request " + std::to_string(refused) + " of the store refused");
        TestSupport::HostAllocator host;
        Core::BlendShaderCache cache(host.allocator);
        const auto store = [&cache](const char* name) {
            Key key;
            MakeKey(name, key);
            Binaries b;
            b.Add(Core::SHADER_KIND_BLEND, {1, 2, 3});
            return cache.Store(key, b.slots, Core::BlendShaderCache::RemoveExtraDataInBlendCache, cache.GetLruDlist());
        };
        char name[8];
        for (int i = 0; i < 128; ++i) {
            std::snprintf(name, sizeof(name), "b%03d", i);
            ASSERT_EQ(store(name), EC_SUCCESS);
        }
        const uint64_t before = host.Requests().size();
        // Filling the cache is over by now, so only the next store meets the refusal. Whether that
        // store succeeds depends on which request is refused, so its result is not checked.
        host.FailOnly(refused);
        (void)store("late");
        host.FailNone();
        // The last round refuses nothing: the store asked for fewer blocks.
        refusedEveryRequest = host.Requests().size() - before < refused;
        EXPECT_EQ(keysListed(cache), cache.GetCommon().GetEntryCount());
        // The next store evicts the oldest entry, if the refused one did not.
        ASSERT_EQ(store("next"), EC_SUCCESS);
        Key oldest;
        MakeKey("b000", oldest);
        ShaderSlots out{};
        // b000 must be gone in every round, evicted either by "late" or, if that could not be
        // done, by "next".
        EXPECT_EQ(cache.Load(oldest, out, cache.GetLruDlist()), EC_FAILURE);
        EXPECT_EQ(keysListed(cache), cache.GetCommon().GetEntryCount());
        // An eviction that could not be finished may leave the cache one entry above 128.
        EXPECT_LE(cache.GetCommon().GetEntryCount(), 129u);
    }
}

// Programs through the API object, as the compile flow stores them under
// their program keys: written out by GetData (the most loaded first) and
// read back into a new cache, every program loads again with its bytes.
TEST(PipelineCacheTest, ProgramsRoundTripThroughTheCacheData)
{
    TestSupport::HostAllocator host;
    {
        Core::PipelineCache cache(host.allocator);
        struct Program {
            Key key;
            // The slots point into the vectors beside them, so programs are used by reference and
            // not copied.
            Binaries binaries;
        };
        Program programs[2];
        programs[0].binaries.bytes.reserve(2);
        programs[0].binaries.Add(Core::SHADER_KIND_VERTEX, std::vector<uint8_t>(13, 0x56));
        programs[0].binaries.Add(Core::SHADER_KIND_FRAGMENT, std::vector<uint8_t>(21, 0x46));
        programs[1].binaries.Add(Core::SHADER_KIND_COMPUTE, std::vector<uint8_t>(40, 0x43));
        // Program keys: 28 characters and 4 NULs.
        MakeKey("blC78jkiEC/MWtlg8LhTPV5n4f8=", programs[0].key);
        MakeKey("PYi+/MgkuXBX1GqgNoOYGI+aLtc=", programs[1].key);
        for (Program& p : programs) {
            // No list of recently used keys is passed here, unlike for blend shaders; the order of
            // the programs comes from their hit counts.
            ASSERT_EQ(cache.Store(p.key, p.binaries.slots, PipelineCacheCommon::RemoveExtraDataInCache, nullptr),
                      EC_SUCCESS);
        }
        ShaderSlots out{};
        // The single hit puts the second program in front of the first in the written data.
        ASSERT_EQ(cache.Load(programs[1].key, out, nullptr), EC_SUCCESS);

        size_t size = 0;
        ASSERT_EQ(cache.GetData(&size, nullptr), VK_SUCCESS);
        // 32 for the header, 90 for the program with two binaries and 88 for the other: 210 bytes.
        ASSERT_EQ(size, 32u + (40 + 8 + 13 + 8 + 21) + (40 + 8 + 40));
        std::vector<uint8_t> data(size);
        ASSERT_EQ(cache.GetData(&size, data.data()), VK_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()) + 32, 28), std::string(programs[1].key, 28))
            << "the loaded program first";
        uint32_t hits = 0;
        // The hit count follows the 32-byte key, so for the first entry it lies at byte 64 of the
        // data.
        std::memcpy(&hits, data.data() + 32 + 32, 4);
        EXPECT_EQ(hits, 1u);

        Core::PipelineCache copy(host.allocator);
        VkPipelineCacheCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, data.size(),
                                          data.data()};
        ASSERT_EQ(copy.Init(info), VK_SUCCESS);
        for (Program& p : programs) {
            ShaderSlots loaded{};
            ASSERT_EQ(copy.Load(p.key, loaded, nullptr), EC_SUCCESS);
            // Goes over all kinds, so slots that were never stored are checked to come back with
            // size 0.
            for (uint32_t kind = 0; kind < Core::SHADER_KIND_COUNT; ++kind) {
                const Core::ShaderBinary& want = p.binaries.slots[kind];
                ASSERT_EQ(loaded[kind].size, want.size) << kind;
                if (want.size != 0) {
                    EXPECT_EQ(std::memcmp(loaded[kind].data, want.data, want.size), 0) << kind;
                    EXPECT_EQ(loaded[kind].type, Core::SHADER_BINARY_COMPILED);
                }
            }
        }
        // The copy starts its counts at 0 and writes the same entries.
        size_t copySize = 0;
        ASSERT_EQ(copy.GetData(&copySize, nullptr), VK_SUCCESS);
        EXPECT_EQ(copySize, size);
    }
    EXPECT_EQ(host.Live(), 0);
}

// One thread reads what its hits hand out while another keeps storing new
// shaders, which evicts the entries read: a held entry is never freed under
// its reader.
TEST(BlendShaderCacheTest, HitsStayReadableWhileAnotherThreadEvictsThem)
{
    Core::BlendShaderCache cache{Core::HostMemAllocator()};
    const auto store = [&cache](const std::string& name, uint8_t byte) {
        Key key;
        MakeKey(name, key);
        Binaries b;
        // 64 equal bytes give the reader something to check while the writer runs.
        b.Add(Core::SHADER_KIND_BLEND, std::vector<uint8_t>(64, byte));
        return cache.Store(key, b.slots, Core::BlendShaderCache::RemoveExtraDataInBlendCache, cache.GetLruDlist());
    };
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(store("r" + std::to_string(i), static_cast<uint8_t>(i)), EC_SUCCESS);
    }
    // Once the cache is full, each new key evicts an entry, so the writer soon reaches the entries
    // being read.
    std::thread writer([&store] {
        for (int i = 0; i < 2000; ++i) {
            (void)store("w" + std::to_string(i), 0xEE);
        }
    });
    uint64_t mismatches = 0;
    for (int round = 0; round < 2000; ++round) {
        const int i = round % 128;
        Key key;
        MakeKey("r" + std::to_string(i), key);
        ShaderSlots out{};
        // A miss is normal here, as the writer may have evicted the key already. Nothing was
        // handed out, so there is nothing to release.
        if (cache.Load(key, out, cache.GetLruDlist()) != EC_SUCCESS) {
            continue;
        }
        const auto* bytes = static_cast<const uint8_t*>(out[Core::SHADER_KIND_BLEND].data);
        for (int b = 0; b < 64; ++b) {
            // Entry i holds the byte i, which is at most 127, and the writer stores 0xEE. A block
            // reused under its reader could therefore not pass for the right one.
            mismatches += bytes[b] != static_cast<uint8_t>(i) ? 1 : 0;
        }
        // Has to come after the last read, since an evicted entry may be freed by this call.
        // Without it the evicted count below would not return to 0.
        cache.Release(bytes);
    }
    // The checks below need the final state, with no store still running.
    writer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(cache.GetCommon().GetEntryCount(), 128u);
    EXPECT_EQ(cache.GetCommon().GetEvictedCount(), 0u);
}

}  // namespace

