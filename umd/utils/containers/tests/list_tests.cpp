/*
 * Exercises the intrusive lists Dlist and Slist, which link elements that belong to the test, and
 * the owning lists List and ForwardList, which take their nodes from a host allocator. Order is
 * checked by walking a list into a vector, for Dlist in some tests also backwards, so that both
 * link directions are covered. For the owning lists the test allocator supplies the number of
 * frees, the alignment of requests and the refusals. The intrusive elements live on the stack and
 * are detached again before their test ends.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "umd/utils/containers/dlist.h"
#include "umd/utils/containers/forward_list.h"
#include "umd/utils/containers/list.h"
#include "umd/utils/containers/tests/test_allocator.h"

using ContainerTest::kHeapFailed;
using ContainerTest::LogCapture;
using ContainerTest::TestAllocator;

namespace {

// An element whose link is not its first member, as for the private-data
// slots.
struct Item {
    // With the id in front the link has a non-zero offset, so treating the address of a link as
    // that of its Item would give wrong ids.
    int id;
    Utils::DlistLink link;
    explicit Item(int i) : id(i) {}
};
using ItemHelper = Utils::ListHelper<Item, Utils::DlistLink, offsetof(Item, link)>;
using ItemList = Utils::Dlist<ItemHelper>;

std::vector<int> Ids(ItemList& list)
{
    std::vector<int> ids;
    for (auto it = list.Begin(); it != list.End(); ++it) {
        ids.push_back(it->id);
    }
    return ids;
}

// True for a link that is in no list. A linked element has both pointers set, even as the only
// one, when both lead to the list's head.
bool Detached(const Utils::DlistLink& link)
{
    return link.prev == nullptr && link.next == nullptr;
}

TEST(Dlist, LinksInBothDirections)
{
    ItemList list;
    EXPECT_EQ(list.Begin(), list.End());
    EXPECT_EQ(list.count, 0u);
    Item a(1), b(2), c(3);
    list.PushBack(a.link);
    list.PushBack(b.link);
    list.PushFront(c.link);
    EXPECT_EQ(Ids(list), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(list.Front().id, 3);
    EXPECT_EQ(list.Back().id, 2);

    std::vector<int> backwards;
    for (auto it = list.End(); it != list.Begin();) {
        // The step comes before the read because End() holds no element; the loop stops once the
        // first element has been read.
        --it;
        backwards.push_back((*it).id);
    }
    EXPECT_EQ(backwards, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(std::next(list.Begin(), 2)->id, 2);
    EXPECT_EQ(std::prev(list.End())->id, 2);
    auto it = list.Begin();
    std::advance(it, 1);
    EXPECT_EQ(it->id, 1);

    Item d(4);
    auto inserted = list.Insert(it, d.link);  // before a
    EXPECT_EQ(inserted->id, 4);
    EXPECT_EQ(Ids(list), (std::vector<int>{3, 4, 1, 2}));
    // Erase accepts a const position as well and returns the detached link, since the list does
    // not own the element.
    EXPECT_EQ(list.Erase(Utils::DlistConstIterator<ItemHelper>(inserted)), &d.link);
    EXPECT_TRUE(Detached(d.link));
    EXPECT_EQ(list.PopFront(), &c.link);
    EXPECT_EQ(Ids(list), (std::vector<int>{1, 2}));
    EXPECT_EQ(list.count, 2u);
    list.Clear();
    EXPECT_TRUE(Detached(a.link));
    EXPECT_TRUE(Detached(b.link));
}

TEST(Dlist, InsertAfterLinksBothWaysAtEitherEnd)
{
    ItemList list;
    Item a(1), b(2), c(3), d(4);
    // The head is itself a link of the ring, so inserting after it makes the element the first
    // one, and in an empty ring also the last.
    list.InsertAfter(list.head, a.link);  // into the empty ring
    list.InsertAfter(a.link, c.link);     // after the last
    list.InsertAfter(a.link, b.link);     // in the middle
    list.InsertAfter(list.head, d.link);  // first
    EXPECT_EQ(Ids(list), (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(list.count, 4u);
    std::vector<int> backwards;
    // This walk follows the prev pointers, so one that InsertAfter failed to update would show
    // here and not in the forward walk.
    for (auto it = list.End(); it != list.Begin();) {
        --it;
        backwards.push_back(it->id);
    }
    EXPECT_EQ(backwards, (std::vector<int>{3, 2, 1, 4}));
    list.Clear();
}

TEST(Dlist, ErasingTheOnlyElementRestoresTheEmptyRing)
{
    ItemList list;
    Item a(1);
    list.PushBack(a.link);
    list.Erase(a.link);
    // The empty state is a head that points to itself in both directions, not one with null
    // pointers.
    EXPECT_EQ(list.head.next, &list.head);
    EXPECT_EQ(list.head.prev, &list.head);
    EXPECT_EQ(list.count, 0u);
    EXPECT_TRUE(Detached(a.link));
}

TEST(Dlist, SpliceMovesEverythingInOrder)
{
    ItemList target, source, empty;
    Item items[5] = {Item(1), Item(2), Item(3), Item(4), Item(5)};
    target.PushBack(items[0].link);
    target.PushBack(items[1].link);
    for (int i = 2; i < 5; ++i) {
        source.PushBack(items[i].link);
    }
    // The head of an empty list points to itself, so splicing its neighbours without a test would
    // link a foreign head into the target.
    target.Splice(target.End(), empty);
    EXPECT_EQ(Ids(target), (std::vector<int>{1, 2}));
    EXPECT_EQ(target.count, 2u);

    target.Splice(target.End(), source);
    EXPECT_EQ(Ids(target), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(target.count, 5u);
    // The source must be a valid empty ring again, because it is filled a second time below.
    EXPECT_EQ(source.count, 0u);
    EXPECT_EQ(source.Begin(), source.End());
    EXPECT_EQ(std::prev(target.End())->id, 5);

    // Into the middle: before the second element.
    Item x(8), y(9);
    source.PushBack(x.link);
    source.PushBack(y.link);
    target.Splice(std::next(target.Begin()), source);
    EXPECT_EQ(Ids(target), (std::vector<int>{1, 8, 9, 2, 3, 4, 5}));
    target.Clear();
}

TEST(Dlist, ClearHandsOutDetachedElementsInOrder)
{
    ItemList list;
    std::vector<int> seen;
    list.Clear([&](Item& item) { seen.push_back(item.id); });
    EXPECT_TRUE(seen.empty());

    Item a(1), b(2), c(3);
    list.PushBack(a.link);
    list.PushBack(b.link);
    list.PushBack(c.link);
    list.Clear([&](Item& item) {
        // The link is already detached when the callback gets the element, so the callback may
        // release it or put it into another list.
        EXPECT_TRUE(Detached(item.link));
        seen.push_back(item.id);
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.Begin(), list.End());
    EXPECT_EQ(list.count, 0u);
}

TEST(Dlist, ForEachSafeSurvivesTheCallbackErasing)
{
    ItemList list;
    Item a(1), b(2), c(3);
    list.PushBack(a.link);
    list.PushBack(b.link);
    list.PushBack(c.link);
    std::vector<int> seen;
    list.ForEachSafe(list.Begin(), list.End(), [&](Item& item) {
        seen.push_back(item.id);
        // Erase nulls the pointers of the link, so ForEachSafe has to know the following element
        // before it makes this call.
        list.Erase(item.link);
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.Begin(), list.End());
    EXPECT_EQ(list.count, 0u);
}

template <typename L>
std::vector<int> Values(L& list)
{
    std::vector<int> values;
    for (auto it = list.Begin(); it != list.End(); ++it) {
        values.push_back(*it);
    }
    return values;
}

TEST(List, EraseReturnsTheFollowingPosition)
{
    TestAllocator app;
    Utils::List<int, const Core::HostMemAllocator, 4, true> list(app.Allocator());
    EXPECT_TRUE(list.Empty());
    for (int v : {1, 2, 3}) {
        ASSERT_TRUE(list.PushBack(v));
    }
    ASSERT_TRUE(list.PushFront(0));
    EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(list.Front(), 0);

    auto next = list.Erase(std::next(list.Begin()));  // erases 1
    EXPECT_EQ(*next, 2);
    // next stands on 2, so the node after it holds 3, the last value, and End() is what follows.
    auto end = list.Erase(std::next(next));  // erases the last node
    EXPECT_EQ(end, list.End());
    EXPECT_EQ(Values(list), (std::vector<int>{0, 2}));

    bool ok = false;
    // next is still valid, since the last Erase freed a different node; 7 goes in front of the 2
    // it stands on.
    auto at = list.Insert(next, 7, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(*at, 7);
    EXPECT_EQ(Values(list), (std::vector<int>{0, 7, 2}));
    list.PopFront();
    // The three frees are the nodes of 1, 3 and 0; 7 and 2 are still in the list.
    EXPECT_EQ(app.RealFrees(), 3u);
}

TEST(List, FailedNodeAllocationLeavesTheListAsItWas)
{
    TestAllocator app;
    Utils::List<int, const Core::HostMemAllocator, 4, true> list(app.Allocator());
    ASSERT_TRUE(list.PushBack(1));
    app.FailFrom(1);
    LogCapture log;
    EXPECT_FALSE(list.PushBack(2));
    EXPECT_FALSE(list.PushFront(3));
    // Starts as true so that the check below proves that a failed Insert writes false.
    bool ok = true;
    auto it = list.Insert(list.Begin(), 4, ok);
    EXPECT_FALSE(ok);
    // A failed Insert returns a default-constructed position, so callers should go by ok and not
    // by a comparison with End().
    EXPECT_EQ(it, Utils::DlistIterator<decltype(list)::Node>());
    EXPECT_EQ(log.Count(kHeapFailed), 3);
    EXPECT_FALSE(list.Empty());
    EXPECT_EQ(Values(list), (std::vector<int>{1}));

    Utils::List<int, const Core::HostMemAllocator, 4, true> empty(app.Allocator());
    EXPECT_FALSE(empty.PushBack(1));
    EXPECT_TRUE(empty.Empty());
}

TEST(List, OwnsItsValuesAndAlignsNodesForTheirLinks)
{
    TestAllocator app;
    app.SetTightAlignment(true);
    {
        Utils::List<int, const Core::HostMemAllocator, 4, true> ints(app.Allocator());
        ASSERT_TRUE(ints.PushBack(5));
        // An int needs 4 bytes, but the node's link pointers raise the alignment of the request to
        // their own.
        EXPECT_EQ(app.Last().alignment, alignof(void*));
        ASSERT_TRUE(ints.PushBack(6));
        EXPECT_EQ(Values(ints), (std::vector<int>{5, 6}));
    }
    EXPECT_EQ(app.RealFrees(), 2u);

    // Static because the destructor of a local class cannot use an automatic variable of the
    // enclosing function.
    static int destroyed = 0;
    struct Counted {
        std::string text;
        explicit Counted(std::string t) : text(std::move(t)) {}
        // Declaring the move constructor deletes the implicit copy constructor, so a PushBack of
        // an rvalue that copied would not compile.
        Counted(Counted&& o) noexcept : text(std::move(o.text)) {}
        ~Counted() { ++destroyed; }
    };
    {
        Utils::List<Counted, const Core::HostMemAllocator> strings(app.Allocator());
        Counted first(std::string(32, 'a'));
        Counted second(std::string(32, 'b'));
        ASSERT_TRUE(strings.PushBack(std::move(first)));
        ASSERT_TRUE(strings.PushBack(std::move(second)));
        EXPECT_TRUE(first.text.empty());  // moved into the node
        EXPECT_EQ(strings.Front().text, std::string(32, 'a'));
        // Reset after the pushes so that values destroyed on the way do not count. first and
        // second outlive the check, which leaves the two values in the nodes.
        destroyed = 0;
        const uint64_t frees = app.RealFrees();
        strings.Clear();
        EXPECT_EQ(destroyed, 2);
        EXPECT_EQ(app.RealFrees(), frees + 2);
        EXPECT_TRUE(strings.Empty());
    }

    Utils::List<std::string, const Core::HostMemAllocator> keys(app.Allocator());
    ASSERT_TRUE(keys.PushBack(std::string(40, 'k')));
    ASSERT_TRUE(keys.PushBack(std::string(40, 'l')));
    // Destroying the list releases both strings and both nodes (checked by
    // the sanitizer and the allocator's leak check).
}

TEST(ForwardList, PushesAtTheFrontAndFreesOnClear)
{
    TestAllocator app;
    app.SetTightAlignment(true);
    Utils::ForwardList<int, const Core::HostMemAllocator, 4, true> list(app.Allocator());
    EXPECT_TRUE(list.Empty());
    for (int v : {1, 2, 3}) {
        ASSERT_TRUE(list.PushFront(v));
        EXPECT_EQ(app.Last().alignment, alignof(void*));
    }
    std::vector<int> values;
    for (int v : list) {
        values.push_back(v);
    }
    EXPECT_EQ(values, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(list.Front(), 3);
    list.PopFront();
    EXPECT_EQ(list.Front(), 2);
    list.Clear();
    EXPECT_TRUE(list.Empty());
    // One node was freed by PopFront and two by Clear.
    EXPECT_EQ(app.RealFrees(), 3u);

    app.FailFrom(1);
    LogCapture log;
    EXPECT_FALSE(list.PushFront(4));
    EXPECT_EQ(log.Count(kHeapFailed), 1);
    EXPECT_TRUE(list.Empty());
}

TEST(Slist, EraseAfterDetachesTheLink)
{
    struct Node {
        Utils::SlistLink link;
        int value;
    };
    Utils::Slist<Node> list;
    Node a{{}, 1}, b{{}, 2}, c{{}, 3};
    list.PushFront(c.link);
    list.PushFront(b.link);
    list.PushFront(a.link);
    // EraseAfter takes the position before the element to remove, because a single link gives no
    // way back to the predecessor that has to be changed.
    EXPECT_EQ(list.EraseAfter(Utils::SlistConstIterator<Node>(&a.link)), &b.link);
    EXPECT_EQ(b.link.next, nullptr);
    EXPECT_EQ(a.link.next, &c.link);
    EXPECT_EQ(list.PopFront(), &a.link);
    EXPECT_EQ(*list.Begin(), 3);
    list.Clear();
    EXPECT_TRUE(list.Empty());
    // Clear detaches the remaining elements too, so c could be linked into a list again.
    EXPECT_EQ(c.link.next, nullptr);
}

}  // namespace
