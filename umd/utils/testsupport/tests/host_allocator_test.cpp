// The refusal rules the tests of four folders rely on, and the bookkeeping
// that makes leaks and stray frees visible.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"

using TestSupport::HostAllocator;

// Each rule is armed on a fresh allocator and its effect on eight requests is written as a string,
// one character per request, to compare with the expected pattern.
TEST(TestSupportHostAllocator, RefusalRulesCountFromTheirCall)
{
    struct Case {
        const char* rule;
        void (*arm)(HostAllocator&);
        std::string refused;  // of eight requests, 'x' refused
    } cases[] = {
        {"FailNext(2)", [](HostAllocator& a) { a.FailNext(2); }, "xx......"},
        {"FailAfter(3)", [](HostAllocator& a) { a.FailAfter(3); }, "...x...."},
        {"FailFrom(5)", [](HostAllocator& a) { a.FailFrom(5); }, "....xxxx"},
        {"FailOnly(2)", [](HostAllocator& a) { a.FailOnly(2); }, ".x......"},
        {"FailAll", [](HostAllocator& a) { a.FailAll(true); }, "xxxxxxxx"},
        {"FailNone", [](HostAllocator& a) { a.FailFrom(1); a.FailNone(); }, "........"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        HostAllocator host;
        // This request comes before the rule is armed and must not count towards it: FailAfter(3)
        // lets three of the later requests through and refuses the fourth, which is the fifth
        // overall.
        void* earlier = host.callbacks.pfnAllocation(host.callbacks.pUserData, 8, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        c.arm(host);
        std::string seen;
        std::vector<void*> blocks{earlier};
        for (int i = 0; i < 8; ++i) {
            void* p = host.callbacks.pfnAllocation(host.callbacks.pUserData, 32, 16, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
            seen += p == nullptr ? 'x' : '.';
            blocks.push_back(p);
        }
        EXPECT_EQ(seen, c.refused);
        // One early request plus eight in the loop: refused requests are counted too, even under
        // FailAll, where only the early one succeeds.
        EXPECT_EQ(host.Allocations(), 9u);
        // The last request is recorded whether or not it was granted; FailFrom(5), for instance,
        // refuses it.
        EXPECT_EQ(host.Last().size, 32u);
        EXPECT_EQ(host.Last().scope, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
        // The list also holds the nulls of refused requests, so freeing them must leave the live
        // count at exactly zero.
        for (void* p : blocks) {
            host.callbacks.pfnFree(host.callbacks.pUserData, p);
        }
        EXPECT_EQ(host.Live(), 0);
    }
}

namespace {
// Passes the address of a stack variable, which the allocator never handed out, to provoke the
// nonfatal failure that the next test expects.
void FreeOfABlockThatIsNotLive()
{
    HostAllocator host;
    int local = 0;
    host.callbacks.pfnFree(host.callbacks.pUserData, &local);
}
}  // namespace

TEST(TestSupportHostAllocator, TracksLiveBlocksAndReportsStrayFrees)
{
    // The scope given here is the one that requests through host.allocator must carry, as
    // LiveRequest confirms below.
    HostAllocator host(VK_SYSTEM_ALLOCATION_SCOPE_CACHE);
    void* p = host.allocator.Allocate(24, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_TRUE(host.IsLive(p));
    EXPECT_EQ(host.LiveRequest(p).alignment, 64u);
    EXPECT_EQ(host.LiveRequest(p).scope, VK_SYSTEM_ALLOCATION_SCOPE_CACHE);
    EXPECT_EQ(static_cast<unsigned char*>(p)[0], 0xA5);  // garbage, never zeros
    host.allocator.Free(p);
    // Freeing null is allowed and counted apart, so one real free and one null free are expected.
    host.allocator.Free(nullptr);
    EXPECT_FALSE(host.IsLive(p));
    EXPECT_EQ(host.RealFrees(), 1u);
    EXPECT_EQ(host.NullFrees(), 1u);
    EXPECT_NONFATAL_FAILURE(FreeOfABlockThatIsNotLive(), "free of a block that is not live");
}
