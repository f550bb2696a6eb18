/*
 * Checks how Utils::Vector grows, fails, moves and manages element lifetimes, and when
 * Utils::FastArray turns to its allocator. A TestAllocator supplies the callbacks, so a test can
 * compare the requests made with the state of the container, while LogCapture counts the warnings.
 * The allocator is declared before the containers that use it, because its destructor expects
 * their blocks to be back. The typed tests cover plain integers; later ones use element types that
 * record construction and destruction.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "umd/utils/containers/fast_array.h"
#include "umd/utils/containers/tests/test_allocator.h"
#include "umd/utils/containers/vector.h"

using ContainerTest::kHeapFailed;
using ContainerTest::LogCapture;
using ContainerTest::TestAllocator;

namespace {

// These texts must agree with what the vector logs, since the tests find warnings by message.
const char* const kBadPosition = "Insert position is not in the container's range.";
const char* const kReversed = "The last must be reachable from first by incrementing first.";

template <typename T>
using Vec = Utils::Vector<T, const Core::HostMemAllocator>;

// The capacity a vector asked for, read from its last block request.
template <typename T>
uint64_t LastCapacity(const TestAllocator& app)
{
    // The request is in bytes, so T must be the element type of the vector that made it: 40 bytes
    // of 4-byte elements mean a capacity of 10.
    return app.Last().size / sizeof(T);
}

// Word elements (the command-word streams) and 64-bit elements take the
// same paths; these tests run over both.
template <typename T>
class VectorCommon : public testing::Test {};
using ElementTypes = testing::Types<unsigned int, unsigned long>;
TYPED_TEST_SUITE(VectorCommon, ElementTypes);

TYPED_TEST(VectorCommon, NewVectorHoldsNothing)
{
    TestAllocator app;
    {
        Vec<TypeParam> v(app.Allocator());
        EXPECT_EQ(v.Size(), 0u);
        EXPECT_TRUE(v.Empty());
        EXPECT_EQ(v.Data(), nullptr);
        EXPECT_EQ(v.Begin(), nullptr);
        EXPECT_EQ(v.End(), nullptr);
        EXPECT_TRUE(v.Reserve(0));
    }
    // Read after the vector is gone, so the counts also show that destroying a vector without a
    // block makes no free call.
    EXPECT_EQ(app.Allocations(), 0u);
    EXPECT_TRUE(app.Frees() == 0);
}

TYPED_TEST(VectorCommon, GrowthDoublesTheRequestedCount)
{
    TestAllocator app;
    Vec<TypeParam> v(app.Allocator());
    // Appends after which a new block is expected, with its capacity.
    const std::vector<std::pair<int, uint64_t>> growths = {{1, 2}, {3, 6}, {7, 14}, {15, 30}};
    // A full vector asks for twice the count it needs, not twice its capacity: append 3 finds
    // capacity 2, needs 3 and gets 6; append 7 gets 14 and append 15 gets 30, which lasts to the
    // end of the loop.
    size_t next = 0;
    for (int i = 1; i <= 30; ++i) {
        const uint64_t before = app.Allocations();
        ASSERT_TRUE(v.PushBack(TypeParam(i * 10)));
        if (next < growths.size() && growths[next].first == i) {
            ASSERT_EQ(app.Allocations(), before + 1) << "append " << i;
            EXPECT_EQ(LastCapacity<TypeParam>(app), growths[next].second);
            EXPECT_EQ(app.Last().alignment, alignof(TypeParam));
            ++next;
        } else {
            EXPECT_EQ(app.Allocations(), before) << "append " << i;
        }
    }
    for (uint64_t i = 0; i < v.Size(); ++i) {
        EXPECT_EQ(v[i], TypeParam((i + 1) * 10));
    }
    // Every block but the current one has been returned.
    EXPECT_EQ(app.RealFrees(), 3u);
}

TYPED_TEST(VectorCommon, ReserveOnlyGrowsPastTheCapacity)
{
    TestAllocator app;
    Vec<TypeParam> v(app.Allocator());
    // Reserve doubles its argument as well, so 5 gives 10 slots. Requests for 3 and 10 then fit,
    // and 11 is the first to need a new block, of 22.
    ASSERT_TRUE(v.Reserve(5));
    EXPECT_EQ(LastCapacity<TypeParam>(app), 10u);
    ASSERT_TRUE(v.Reserve(3));
    ASSERT_TRUE(v.Reserve(10));
    EXPECT_EQ(app.Allocations(), 1u);
    ASSERT_TRUE(v.Reserve(11));
    EXPECT_EQ(LastCapacity<TypeParam>(app), 22u);
    EXPECT_EQ(app.RealFrees(), 1u);
}

// Every operation that may allocate, driven into a failing allocation: it
// answers false, logs one warning, and leaves the vector as it was (Assign
// has already cleared it).
TYPED_TEST(VectorCommon, FailedAllocationLeavesTheVectorUnchanged)
{
    using V = Vec<TypeParam>;
    const TypeParam range[5] = {7, 8, 9, 10, 11};
    struct Row {
        const char* name;
        std::function<bool(V&)> op;
        bool clears;
    };
    // Each operation needs at least three slots while the vector below has two, so none can
    // succeed without a new block: Insert, for example, needs 2 + 2 = 4.
    const std::vector<Row> rows = {
        {"Reserve", [](V& v) { return v.Reserve(3); }, false},
        {"PushBack", [](V& v) { return v.PushBack(TypeParam(5)); }, false},
        {"EmplaceBack", [](V& v) { return v.EmplaceBack(TypeParam(5)); }, false},
        {"Resize", [](V& v) { return v.Resize(4); }, false},
        {"Assign count", [](V& v) { return v.Assign(4, TypeParam(1)); }, true},
        {"Assign range", [&](V& v) { return v.Assign(range, range + 5); }, true},
        {"Insert", [&](V& v) { return v.Insert(v.Begin() + 1, range, range + 2); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestAllocator app;
        V v(app.Allocator());
        ASSERT_TRUE(v.PushBack(TypeParam(1)));
        ASSERT_TRUE(v.PushBack(TypeParam(2)));  // size 2, capacity 2
        TypeParam* block = v.Data();
        // The next request is refused but still counted, which is why the total below is 2: the
        // original block and the one failed attempt.
        app.FailFrom(1);
        LogCapture log;
        EXPECT_FALSE(row.op(v));
        EXPECT_EQ(log.Count(kHeapFailed), 1);
        EXPECT_EQ(app.Allocations(), 2u);  // one attempt only
        if (row.clears) {
            EXPECT_EQ(v.Size(), 0u);
        } else {
            ASSERT_EQ(v.Size(), 2u);
            EXPECT_EQ(v.Data(), block);
            EXPECT_EQ(v[0], TypeParam(1));
            EXPECT_EQ(v[1], TypeParam(2));
        }
        // The old block is still held: refilling to the old size needs nothing.
        app.FailNone();
        ASSERT_TRUE(v.Resize(2));
        EXPECT_EQ(app.Allocations(), 2u);
    }
}

TYPED_TEST(VectorCommon, SizeArithmeticThatWouldWrapFailsWithoutAsking)
{
    TestAllocator app;
    Vec<TypeParam> v(app.Allocator());
    // Each value overflows at a different point. UINT64_MAX wraps when doubled; half of it
    // survives doubling but wraps when multiplied by the element size; the third is one past the
    // largest count that fits. For 8-byte elements that is 2^60, and 2^60 * 2 * 8 = 2^64 wraps to
    // 0.
    const uint64_t counts[] = {UINT64_MAX, UINT64_MAX / 2, UINT64_MAX / sizeof(TypeParam) / 2 + 1};
    for (uint64_t n : counts) {
        LogCapture log;
        EXPECT_FALSE(v.Reserve(n)) << n;
        EXPECT_EQ(log.Count(kHeapFailed), 1);
    }
    EXPECT_EQ(app.Allocations(), 0u);
    // The largest count that does fit is asked for exactly, and refused here.
    EXPECT_FALSE(v.Reserve(UINT64_MAX / sizeof(TypeParam) / 2));
    ASSERT_EQ(app.Allocations(), 1u);
    // For 8-byte elements this is (2^60 - 1) * 16 = 2^64 - 16 bytes, so the request reaches the
    // allocator unwrapped and fails there.
    EXPECT_EQ(app.Last().size, (UINT64_MAX / sizeof(TypeParam) / 2) * 2 * sizeof(TypeParam));
}

TYPED_TEST(VectorCommon, ClearKeepsTheBlockForRefilling)
{
    TestAllocator app;
    Vec<TypeParam> v(app.Allocator());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(v.PushBack(TypeParam(i)));
    }
    const uint64_t allocations = app.Allocations();
    v.Clear();
    EXPECT_EQ(v.Size(), 0u);
    // Data answers null for an empty vector even while a block is held; Begin still shows the
    // block. Code that needs the storage address after Clear must not rely on Data.
    EXPECT_EQ(v.Data(), nullptr);
    EXPECT_NE(v.Begin(), nullptr);
    EXPECT_EQ(v.Begin(), v.End());
    ASSERT_TRUE(v.PushBack(TypeParam(42)));
    EXPECT_EQ(app.Allocations(), allocations);
    EXPECT_EQ(v[0], TypeParam(42));
}

TYPED_TEST(VectorCommon, ResizeZeroFillsGrowthAndKeepsTheBlockOnShrink)
{
    TestAllocator app;  // fills new blocks with garbage
    Vec<TypeParam> v(app.Allocator());
    ASSERT_TRUE(v.PushBack(TypeParam(3)));
    ASSERT_TRUE(v.Resize(6));
    ASSERT_EQ(v.Size(), 6u);
    EXPECT_EQ(v[0], TypeParam(3));
    for (uint64_t i = 1; i < 6; ++i) {
        // New blocks arrive filled with garbage, so a zero here can only have been written by
        // Resize.
        EXPECT_EQ(v[i], TypeParam(0)) << i;
    }
    const TypeParam* block = v.Begin();
    ASSERT_TRUE(v.Resize(2));
    EXPECT_EQ(v.Size(), 2u);
    EXPECT_EQ(v.Begin(), block);
    ASSERT_TRUE(v.Resize(0));
    EXPECT_TRUE(v.Empty());
    // One block came from the append and one from growing to 6; neither shrink asked for another
    // or gave the block up.
    EXPECT_EQ(app.Allocations(), 2u);
}

TYPED_TEST(VectorCommon, AssignReplacesTheContents)
{
    TestAllocator app;
    Vec<TypeParam> v(app.Allocator());
    const TypeParam range[4] = {4, 3, 2, 1};
    ASSERT_TRUE(v.Assign(3, TypeParam(9)));
    ASSERT_EQ(v.Size(), 3u);
    EXPECT_EQ(v[2], TypeParam(9));

    ASSERT_TRUE(v.Assign(range, range + 4));
    ASSERT_EQ(v.Size(), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(v[i], range[i]);
    }

    LogCapture log;
    // The range is checked before the contents are cleared, so a reversed one leaves the four
    // elements in place, unlike a failed allocation, which finds the vector already cleared.
    EXPECT_FALSE(v.Assign(range + 4, range));
    EXPECT_EQ(log.Count(kReversed), 1);
    ASSERT_EQ(v.Size(), 4u);
    EXPECT_EQ(v[0], TypeParam(4));

    // Equal ends are a valid empty range, so the call succeeds and empties the vector.
    ASSERT_TRUE(v.Assign(range, range));
    EXPECT_TRUE(v.Empty());

    // A value that is one of the vector's own elements outlives the growth
    // that frees their block.
    ASSERT_TRUE(v.Assign(range, range + 4));
    // The argument refers to the element 3 inside the block that growing to 40 replaces, so it has
    // to be saved before the old contents go.
    ASSERT_TRUE(v.Assign(40, v[1]));
    ASSERT_EQ(v.Size(), 40u);
    EXPECT_EQ(v[0], TypeParam(3));
    EXPECT_EQ(v[39], TypeParam(3));

    // A range of narrower elements is converted one by one, not copied as
    // a block of bytes.
    const uint8_t bytes[3] = {7, 8, 9};
    ASSERT_TRUE(v.Assign(bytes, bytes + 3));
    ASSERT_EQ(v.Size(), 3u);
    // Copied as raw bytes, 7, 8 and 9 would all land inside this first element.
    EXPECT_EQ(v[0], TypeParam(7));
    EXPECT_EQ(v[1], TypeParam(8));
    EXPECT_EQ(v[2], TypeParam(9));
}

TYPED_TEST(VectorCommon, InsertChecksItsPositionAndRange)
{
    TestAllocator app;
    Vec<TypeParam> v(app.Allocator());
    const TypeParam range[3] = {100, 200, 300};

    // On a vector without storage only a null position is inside.
    TypeParam outside[2] = {};
    EXPECT_TRUE(v.Insert(outside, range, range));  // empty range: not even examined
    {
        LogCapture log;
        EXPECT_FALSE(v.Insert(outside, range, range + 1));
        EXPECT_EQ(log.Count(kBadPosition), 1);
    }
    // Begin is null here and equals End, so the first insertion into an empty vector takes the
    // ordinary call without a special case.
    ASSERT_TRUE(v.Insert(v.Begin(), range, range + 1));
    ASSERT_EQ(v.Size(), 1u);

    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(v.PushBack(TypeParam(i)));
    }  // 100 1 2 3 4
    {
        LogCapture log;
        // End itself is a valid position and means append; one past it is not, even if the block
        // has spare slots there.
        EXPECT_FALSE(v.Insert(v.End() + 1, range, range + 1));
        EXPECT_FALSE(v.Insert(v.Begin() - 1, range, range + 1));
        EXPECT_EQ(log.Count(kBadPosition), 2);
    }
    {
        LogCapture log;
        EXPECT_FALSE(v.Insert(v.Begin(), range + 2, range));
        EXPECT_EQ(log.Count(kReversed), 1);
    }
    // Positions are plain pointers into the current block, and an insertion may move the elements
    // to another one, so each call takes a new position from Begin or End.
    ASSERT_TRUE(v.Insert(v.Begin() + 2, range + 1, range + 3));  // middle
    ASSERT_TRUE(v.Insert(v.End(), range, range + 2));            // appends
    const std::vector<TypeParam> expected = {100, 1, 200, 300, 2, 3, 4, 100, 200};
    EXPECT_EQ(std::vector<TypeParam>(v.Begin(), v.End()), expected);
}

TYPED_TEST(VectorCommon, MovesHandOverTheBlockAndTheAllocator)
{
    // Two allocators make it visible which one a vector uses after a move; the user data of its
    // callbacks identifies the owner.
    TestAllocator first;
    TestAllocator second;
    Vec<TypeParam> a(first.Allocator());
    ASSERT_TRUE(a.PushBack(TypeParam(1)));
    ASSERT_TRUE(a.PushBack(TypeParam(2)));

    Vec<TypeParam> b(std::move(a));
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(a.Begin(), nullptr);
    EXPECT_EQ(b.Size(), 2u);
    EXPECT_EQ(b.GetAllocator().GetUserData(), &first);

    // The moved-from vector keeps its allocator and works again.
    ASSERT_TRUE(a.PushBack(TypeParam(7)));
    EXPECT_EQ(first.Allocations(), 2u);

    Vec<TypeParam> c(second.Allocator());
    ASSERT_TRUE(c.PushBack(TypeParam(9)));
    // The target must free its block through its own allocator before it takes over the source's
    // allocator, or the block would go back to the wrong one.
    c = std::move(b);
    EXPECT_EQ(second.RealFrees(), 1u);  // its old block went back to its old allocator
    EXPECT_EQ(c.GetAllocator().GetUserData(), &first);
    ASSERT_EQ(c.Size(), 2u);
    EXPECT_EQ(c[1], TypeParam(2));

    // Through the reference, source and target are the same object. An assignment that released
    // its own block first would lose both elements.
    Vec<TypeParam>& self = c;
    c = std::move(self);
    ASSERT_EQ(c.Size(), 2u);
    EXPECT_EQ(c[0], TypeParam(1));

    // Range loops walk the vector through the free begin/end.
    TypeParam sum = 0;
    for (TypeParam x : c) {
        sum += x;
    }
    EXPECT_EQ(sum, TypeParam(3));
    const Vec<TypeParam>& constView = c;
    EXPECT_EQ(Utils::end(constView) - Utils::begin(constView), 2);
}

// An element type that knows whether it is alive: constructing over a live
// object or destroying a dead one is a fault, and so is leaving one alive.
struct Tracked {
    // Holds the address of each live object. The constructors add to it and the destructor removes
    // from it, so the vector's handling of raw and live slots can be checked slot by slot. The two
    // counters are never reset and are only compared with each other.
    static std::set<const Tracked*> alive;
    static int constructions;
    static int destructions;
    std::string payload;  // non-trivial, so relocation must move it

    // The dots lengthen the text past the 15 characters that libstdc++ stores inside the string,
    // so the payload owns heap memory and a bytewise relocation would not be harmless.
    explicit Tracked(int v = 0) : payload(std::to_string(v) + std::string(20, '.')) { Born(); }
    Tracked(const Tracked& o) : payload(o.payload) { Born(); }
    Tracked(Tracked&& o) noexcept : payload(std::move(o.payload)) { Born(); }
    // Assignment replaces the payload of an object that already lives, so it checks for the
    // address but counts no construction.
    Tracked& operator=(const Tracked& o)
    {
        EXPECT_TRUE(alive.count(this)) << "assignment to raw memory";
        payload = o.payload;
        return *this;
    }
    Tracked& operator=(Tracked&& o) noexcept
    {
        EXPECT_TRUE(alive.count(this)) << "assignment to raw memory";
        payload = std::move(o.payload);
        return *this;
    }
    ~Tracked()
    {
        // erase returns 0 for an address that is not registered, which covers both a second
        // destruction and a slot that was never constructed.
        EXPECT_EQ(alive.erase(this), 1u) << "destroyed twice or never built";
        ++destructions;
    }
    // stoi reads the leading number and stops at the dots, so "-2..." gives -2. An empty payload,
    // such as a moved-from string may have, makes it throw.
    int Value() const { return std::stoi(payload); }

private:
    void Born()
    {
        // insert reports false when the address is already present, meaning the earlier object
        // there was not destroyed first.
        EXPECT_TRUE(alive.insert(this).second) << "built over a live object";
        ++constructions;
    }
};
std::set<const Tracked*> Tracked::alive;
int Tracked::constructions = 0;
int Tracked::destructions = 0;

TEST(Vector, NonTrivialElementsAreBuiltAndDestroyedExactlyOnce)
{
    Tracked::alive.clear();
    TestAllocator app;
    {
        // The inner scope ends the lives of the vectors, spare and mid before the checks at the
        // bottom, which expect no live object at all.
        Vec<Tracked> v(app.Allocator());
        for (int i = 0; i < 10; ++i) {  // several relocations
            ASSERT_TRUE(v.EmplaceBack(i));
        }
        Tracked spare(99);
        ASSERT_TRUE(v.PushBack(spare));
        ASSERT_TRUE(v.PushBack(Tracked(98)));
        // The constructor taking an int is explicit, so the 5 cannot become a Tracked on its own:
        // Resize hands it to the constructor of each new element.
        ASSERT_TRUE(v.Resize(20, 5));
        EXPECT_EQ(v[19].Value(), 5);
        ASSERT_TRUE(v.Resize(4));
        const Tracked mid[3] = {Tracked(-1), Tracked(-2), Tracked(-3)};
        // Four elements 0 1 2 3 remain. The tail 1 2 3 moves from slots 1 to 3 into 4 to 6, which
        // hold no objects and need construction, while the inserted range goes into slots that are
        // still alive.
        ASSERT_TRUE(v.Insert(v.Begin() + 1, mid, mid + 3));  // tail moves into raw slots
        // Now there are seven elements. The last one moves from slot 6 to 9, and the range fills
        // slots 6 to 8: slot 6 is alive and takes an assignment, 7 and 8 are raw and need
        // construction.
        ASSERT_TRUE(v.Insert(v.Begin() + 6, mid, mid + 3));  // range reaches raw slots
        std::vector<int> values;
        for (const Tracked& t : v) {
            values.push_back(t.Value());
        }
        EXPECT_EQ(values, (std::vector<int>{0, -1, -2, -3, 1, 2, -1, -2, -3, 3}));
        v.Clear();
        ASSERT_TRUE(v.Assign(3, spare));
        ASSERT_TRUE(v.Assign(mid, mid + 2));
        Vec<Tracked> other(app.Allocator());
        ASSERT_TRUE(other.EmplaceBack(1));
        // The target holds an element and a block of its own, so both must be released before it
        // takes over the two elements of v.
        other = std::move(v);
        EXPECT_EQ(other.Size(), 2u);
    }
    EXPECT_TRUE(Tracked::alive.empty());
    EXPECT_EQ(Tracked::constructions, Tracked::destructions);
}

// Whichever growth fails in a run of appends, that append alone is lost:
// the elements before it are intact, later appends go on, and every element
// is destroyed exactly once.
TEST(Vector, AnyFailingGrowthLosesOnlyThatAppend)
{
    // Without a failure the growths come at appends 1, 3, 7, 15 and 31, with capacities 2, 6, 14,
    // 30 and 62. After a failed one the next append needs the same count and simply tries again,
    // so one append is lost and 39 elements remain.
    for (uint64_t failAt = 1; failAt <= 5; ++failAt) {  // 40 appends grow five times
        SCOPED_TRACE("growth " + std::to_string(failAt) + " fails");
        Tracked::alive.clear();
        TestAllocator app;
        app.FailOnly(failAt);
        std::vector<int> expected;
        {
            Vec<Tracked> v(app.Allocator());
            LogCapture log;
            for (int i = 0; i < 40; ++i) {
                if (v.EmplaceBack(i)) {
                    expected.push_back(i);
                }
            }
            // A second warning would mean that the failure had spread to a later append.
            EXPECT_EQ(log.Count(kHeapFailed), 1);
            ASSERT_EQ(v.Size(), 39u);
            std::vector<int> values;
            for (const Tracked& t : v) {
                values.push_back(t.Value());
            }
            EXPECT_EQ(values, expected);
        }
        EXPECT_TRUE(Tracked::alive.empty());
    }
}

// Plain records up to two words and larger ones take different growth
// paths; both must keep every appended record, by copy or by move, and lose
// only the append whose growth failed.
template <typename R>
void AppendPlainRecordsThroughAFailingGrowth()
{
    TestAllocator app;
    // Blocks of 2 and 6 slots come first, so the third request is made when i is 6. That is an
    // even step and fails in the copying PushBack; step 7 then repeats the growth through the
    // moving one.
    app.FailOnly(3);  // the growth at the 7th append
    Vec<R> v(app.Allocator());
    LogCapture log;
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < 20; ++i) {
        R r{};
        r.first = i;
        // The complement sits in the last field, so a record that was copied only in part would
        // not match its first field.
        r.last = ~i;
        const bool ok = (i % 2 == 0) ? v.PushBack(r) : v.PushBack(std::move(r));
        EXPECT_EQ(ok, i != 6) << "append " << i;
        if (ok) {
            expected.push_back(i);
        }
    }
    EXPECT_EQ(log.Count(kHeapFailed), 1);
    ASSERT_EQ(v.Size(), expected.size());
    for (uint64_t k = 0; k < v.Size(); ++k) {
        EXPECT_EQ(v[k].first, expected[k]);
        EXPECT_EQ(v[k].last, ~expected[k]);
    }
}

TEST(Vector, PlainRecordsSurviveAFailingGrowth)
{
    struct Two {
        uint64_t first;
        uint64_t last;
    };
    struct Three {
        uint64_t first;
        uint64_t middle;
        uint64_t last;
    };
    // Two takes 16 bytes, exactly two 64-bit words, and Three takes 24, so the pair lies on either
    // side of the limit.
    AppendPlainRecordsThroughAFailingGrowth<Two>();
    AppendPlainRecordsThroughAFailingGrowth<Three>();
}

TEST(Vector, ShrinkingDestroysFromTheLastElementDown)
{
    // Static because the destructor of a local struct cannot use the automatic variables of the
    // enclosing function.
    static std::vector<int> order;
    struct Marked {
        int id;
        ~Marked() { order.push_back(id); }
    };
    TestAllocator app;
    Vec<Marked> v(app.Allocator());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(v.EmplaceBack(Marked{i}));
    }
    // The temporaries passed to EmplaceBack, and elements relocated during growth, have recorded
    // their ids too; only the destructions made by Resize should count.
    order.clear();
    ASSERT_TRUE(v.Resize(2));
    EXPECT_EQ(order, (std::vector<int>{4, 3, 2}));
    order.clear();
    v.Clear();
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
}

TEST(Vector, StorageUsesTheAlignmentParameter)
{
    struct alignas(16) Quad {
        float v[4];
    };
    TestAllocator app;
    app.SetTightAlignment(true);
    Utils::Vector<Quad, const Core::HostMemAllocator> quads(app.Allocator());
    ASSERT_TRUE(quads.Resize(3));
    // The request must carry the alignment of the element type, here raised to 16 although its
    // floats need only 4.
    EXPECT_EQ(app.Last().alignment, 16u);
    EXPECT_EQ(quads[2].v[3], 0.0f);
    Utils::Vector<bool, const Core::HostMemAllocator> flags(app.Allocator());
    ASSERT_TRUE(flags.PushBack(true));
    // One append asks for two slots, so two bytes show that bool is stored as ordinary elements
    // and not packed into bits.
    EXPECT_EQ(app.Last().size, 2u);  // one byte per element
    EXPECT_EQ(app.Last().alignment, 1u);
}

TEST(FastArray, ShortArraysStayInsideAndLongOnesComeZeroedFromTheAllocator)
{
    TestAllocator app;
    Core::HostMemAllocator allocator = app.Allocator();
    // Both ends of the inline range: 16 is the largest count that needs no allocation, and 0 still
    // yields a non-null pointer once Alloc has run.
    for (uint32_t count : {0u, 16u}) {
        Utils::FastArray<void*, Core::HostMemAllocator, 16> array(allocator);
        EXPECT_EQ(array.Data(), nullptr);
        ASSERT_TRUE(array.Alloc(count));
        EXPECT_NE(array.Data(), nullptr);
        // Together with the next check this places the storage within the bytes of the array
        // object itself, so such a pointer is valid only as long as the object.
        EXPECT_GE(reinterpret_cast<uintptr_t>(array.Data()), reinterpret_cast<uintptr_t>(&array));
        EXPECT_LT(reinterpret_cast<uintptr_t>(array.Data()), reinterpret_cast<uintptr_t>(&array + 1));
        if (count > 0) {
            array[count - 1] = &app;
        }
    }
    EXPECT_EQ(app.Allocations(), 0u);

    {
        Utils::FastArray<VkBufferCopy, Core::HostMemAllocator, 16> array(allocator);
        // One element past the inline room goes to the allocator, and the request is for exactly
        // 17 elements, without the doubling that the vector applies.
        ASSERT_TRUE(array.Alloc(17));
        ASSERT_EQ(app.Allocations(), 1u);
        EXPECT_EQ(app.Last().size, 17 * sizeof(VkBufferCopy));
        for (uint32_t i = 0; i < 17; ++i) {
            EXPECT_EQ(array[i].size, 0u);
        }
    }
    EXPECT_EQ(app.RealFrees(), 1u);

    app.FailFrom(1);
    {
        LogCapture log;
        Utils::FastArray<void*, Core::HostMemAllocator, 16> array(allocator);
        EXPECT_FALSE(array.Alloc(17));
        // Data is null after a failed Alloc just as before the first one, so a caller must check
        // the result before using the array.
        EXPECT_EQ(array.Data(), nullptr);
        log.Stop();
        EXPECT_EQ(log.Count(kHeapFailed), 0);  // the caller reports it
    }
    // Still the one free from the block above: destroying an array whose Alloc failed gives
    // nothing back.
    EXPECT_EQ(app.RealFrees(), 1u);
}

}  // namespace
