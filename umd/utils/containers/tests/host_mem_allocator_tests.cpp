/*
 * Exercises the host allocator wrapper against a test allocator that records requests and frees
 * and can refuse memory. The tests follow Allocate, NewObject and NewArray to the allocation
 * callback, check the size, alignment and scope that arrive there, and give the memory back
 * through the matching release call. Traced writes constructor and destructor calls to a journal
 * that a test has to install first, while Base and Derived count their destructor calls. A global
 * environment keeps the log set up while the tests run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/tests/test_allocator.h"
#include "umd/utils/dbg/dbg_log.h"

using ContainerTest::TestAllocator;

namespace {

// The warnings of the containers go through the buffered log, which must
// be set up as the library constructor would.
class LogEnvironment : public testing::Environment {
public:
    void SetUp() override { DbgLogInit(); }
    void TearDown() override { DbgLogUnInit(); }
};
// The environment has to be added before the tests are run, which the initialiser of this variable
// does without needing a main function. GoogleTest takes ownership of the object, so nothing here
// deletes it.
testing::Environment* const g_logEnvironment = testing::AddGlobalTestEnvironment(new LogEnvironment);

// Has no constructor, so its members become zero only through value-initialisation;
// default-initialisation would leave the garbage of the block in them.
struct Plain {
    int a;
    void* p;
    bool b;
};

// Records construction and destruction order into a shared journal.
struct Traced {
    // Points to a vector local to the running test. It must be set before a Traced is built or
    // destroyed, since both write through it without a null test.
    static std::vector<std::string>* journal;
    int id;
    explicit Traced(int i) : id(i) { journal->push_back("ctor " + std::to_string(id)); }
    Traced(int i, const std::string& tag) : id(i) { journal->push_back("ctor " + tag); }
    ~Traced() { journal->push_back("dtor " + std::to_string(id)); }
};
std::vector<std::string>* Traced::journal = nullptr;

struct Base {
    static int destroyed;
    virtual ~Base() { ++destroyed; }
};
int Base::destroyed = 0;
struct Derived : Base {
    // Hides Base::destroyed, so the two destructors are counted separately.
    static int destroyed;
    ~Derived() override { ++destroyed; }
};
int Derived::destroyed = 0;

// Needs far stricter alignment than the other types here, so a fixed default alignment in
// NewObject would show.
struct Wide {
    alignas(64) unsigned char bytes[64];
};

}  // namespace

TEST(HostMemAllocator, ForwardsRequestsWithScopeAndUserData)
{
    TestAllocator app(VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
    const Core::HostMemAllocator allocator = app.Allocator();
    EXPECT_EQ(allocator.GetUserData(), &app);

    void* block = allocator.Allocate(100, 32);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(app.Last().size, 100u);
    EXPECT_EQ(app.Last().alignment, 32u);
    EXPECT_EQ(app.Last().scope, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);

    // A block may be returned through any copy.
    Core::HostMemAllocator copy(allocator);
    copy.Free(block);
    EXPECT_EQ(app.RealFrees(), 1u);

    // Free has no null test of its own.
    allocator.Free(nullptr);
    EXPECT_EQ(app.NullFrees(), 1u);

    app.FailFrom(1);
    EXPECT_EQ(allocator.Allocate(8, 8), nullptr);
}

TEST(HostMemAllocator, AssignmentCopiesAllFieldsAndSelfAssignmentKeepsThem)
{
    TestAllocator first(VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    TestAllocator second(VK_SYSTEM_ALLOCATION_SCOPE_CACHE);
    Core::HostMemAllocator a = first.Allocator();
    const Core::HostMemAllocator b = second.Allocator();

    // Going through a reference keeps compilers from warning about a plain self-assignment.
    Core::HostMemAllocator& self = a;
    a = self;
    EXPECT_EQ(a.GetUserData(), &first);
    // The request makes the stored scope visible in the allocator's record, and freeing the block
    // at once leaves nothing live.
    a.Free(a.Allocate(4, 4));
    EXPECT_EQ(first.Last().scope, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);

    a = b;
    EXPECT_EQ(a.GetUserData(), &second);
    EXPECT_EQ(a.GetAllocationFunction(), b.GetAllocationFunction());
    EXPECT_EQ(a.GetFreeFunction(), b.GetFreeFunction());
    a.Free(a.Allocate(4, 4));
    EXPECT_EQ(second.Last().scope, VK_SYSTEM_ALLOCATION_SCOPE_CACHE);
    // The one request is that made before the assignment; the later one went to the second
    // allocator.
    EXPECT_EQ(first.Allocations(), 1u);
}

TEST(HostMemAllocator, NewObjectValueInitialisesAndUsesTheTypesAlignment)
{
    TestAllocator app;
    const Core::HostMemAllocator allocator = app.Allocator();

    Plain* plain = allocator.NewObject<Plain>();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(app.Last().size, sizeof(Plain));
    EXPECT_EQ(app.Last().alignment, alignof(Plain));
    EXPECT_EQ(plain->a, 0);  // the block was filled with garbage
    EXPECT_EQ(plain->p, nullptr);
    EXPECT_FALSE(plain->b);
    allocator.DeleteObject(plain);

    Wide* wide = allocator.NewObject<Wide>();
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(app.Last().alignment, 64u);
    allocator.DeleteObject(wide);

    // The argument's type differs from the object's: the unsigned short is widened during
    // construction and must arrive as 0xBEEF, without sign extension.
    unsigned int* fromShort = allocator.NewObject<unsigned int>(static_cast<unsigned short>(0xBEEF));
    ASSERT_NE(fromShort, nullptr);
    EXPECT_EQ(*fromShort, 0xBEEFu);
    allocator.DeleteObject(fromShort);
}

TEST(HostMemAllocator, FailedNewObjectLeavesAnRvalueArgumentUntouched)
{
    TestAllocator app;
    const Core::HostMemAllocator allocator = app.Allocator();
    std::string text(100, 'x');

    app.FailFrom(1);
    // std::move is only a cast. The text is moved from when the string constructor runs, and a
    // refused block means that it does not run, so the caller keeps its value.
    EXPECT_EQ(allocator.NewObject<std::string>(std::move(text)), nullptr);
    EXPECT_EQ(text, std::string(100, 'x'));

    app.FailNone();
    std::string* moved = allocator.NewObject<std::string>(std::move(text));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(*moved, std::string(100, 'x'));
    allocator.DeleteObject(moved);
}

TEST(HostMemAllocator, DeleteObjectRunsTheVirtualDestructorAndIgnoresNull)
{
    TestAllocator app;
    const Core::HostMemAllocator allocator = app.Allocator();

    // DeleteObject tests for null itself, so unlike with Free no call reaches the callback.
    allocator.DeleteObject<Plain>(nullptr);
    EXPECT_TRUE(app.Frees() == 0);

    Base* object = allocator.NewObject<Derived>();
    ASSERT_NE(object, nullptr);
    Base::destroyed = 0;
    Derived::destroyed = 0;
    // The object is deleted through its base type. With this single inheritance the Base part lies
    // at the start of the block, so the address given back is the one that was allocated.
    allocator.DeleteObject(object);
    EXPECT_EQ(Derived::destroyed, 1);
    EXPECT_EQ(Base::destroyed, 1);
    EXPECT_EQ(app.RealFrees(), 1u);
}

TEST(HostMemAllocator, NewArraySizeArithmeticNeverWraps)
{
    struct Case {
        const char* what;
        uint64_t count;
        bool callbackCalled;
        uint64_t bytes;
    };
    // VkSubmitInfo2 is 64 bytes with 8-byte alignment.
    static_assert(sizeof(VkSubmitInfo2) == 64);
    // 2^58 * 64 is 2^64, which wraps to 0 in 64 bits, so that count must be refused before the
    // callback is reached. One element fewer gives 2^64 - 64, that is UINT64_MAX - 63, which still
    // fits and is passed on.
    const Case cases[] = {
        {"2^58 elements of 64 bytes", uint64_t(1) << 58, false, 0},
        {"2^58 - 1 elements of 64 bytes", (uint64_t(1) << 58) - 1, true, UINT64_MAX - 63},
        {"no elements", 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestAllocator app;
        const Core::HostMemAllocator allocator = app.Allocator();
        VkSubmitInfo2* array = allocator.NewArray<VkSubmitInfo2>(c.count);
        EXPECT_EQ(app.Allocations(), c.callbackCalled ? 1u : 0u);
        if (c.callbackCalled) {
            EXPECT_EQ(app.Last().size, c.bytes);
            EXPECT_EQ(app.Last().alignment, 8u);
        }
        // A count of zero yields a real block that has to be given back. The two huge counts yield
        // null, one from the size test and the other because the callback cannot supply the block.
        if (c.count == 0) {
            ASSERT_NE(array, nullptr);
            allocator.DeleteArray(array, 0);
        } else {
            EXPECT_EQ(array, nullptr);
        }
    }

    // One-byte elements make no overflow test: the callback sees the count.
    TestAllocator app;
    // Opaque to the optimiser, which would otherwise warn about constructing
    // an array it cannot know is never built.
    volatile uint64_t hugeCount = UINT64_MAX;
    EXPECT_EQ(app.Allocator().NewArray<unsigned char>(hugeCount), nullptr);
    ASSERT_EQ(app.Allocations(), 1u);
    EXPECT_EQ(app.Last().size, UINT64_MAX);
    EXPECT_EQ(app.Last().alignment, 1u);
}

TEST(HostMemAllocator, NewArrayZeroFillsPlainElementsAndFailsCleanly)
{
    TestAllocator app;
    const Core::HostMemAllocator allocator = app.Allocator();

    VkBufferCopy* copies = allocator.NewArray<VkBufferCopy>(5);
    ASSERT_NE(copies, nullptr);
    EXPECT_EQ(app.Last().size, 5 * sizeof(VkBufferCopy));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(copies[i].srcOffset, 0u);
        EXPECT_EQ(copies[i].dstOffset, 0u);
        EXPECT_EQ(copies[i].size, 0u);
    }
    allocator.DeleteArray(copies, 5);

    app.FailFrom(1);
    std::vector<std::string> journal;
    Traced::journal = &journal;
    // 3 is the count and 7 the constructor argument. A refused block must end the call before the
    // first constructor, so the journal stays empty.
    EXPECT_EQ(allocator.NewArray<Traced>(3, 7), nullptr);
    EXPECT_TRUE(journal.empty());
}

TEST(HostMemAllocator, ArraysBuildEveryElementFromTheSameArgumentsAndDestroyInAscendingOrder)
{
    TestAllocator app;
    const Core::HostMemAllocator allocator = app.Allocator();
    std::vector<std::string> journal;
    Traced::journal = &journal;

    std::string tag = "shared";
    Traced* array = allocator.NewArray<Traced>(3, 9, std::move(tag));
    ASSERT_NE(array, nullptr);
    // An rvalue argument is handed to every element alike, never moved away.
    EXPECT_EQ(journal, (std::vector<std::string>{"ctor shared", "ctor shared", "ctor shared"}));
    journal.clear();
    // The constructor gave all three elements the id 9; distinct ids are needed to see the order
    // of destruction.
    array[0].id = 0;
    array[1].id = 1;
    array[2].id = 2;
    allocator.DeleteArray(array, 3);
    EXPECT_EQ(journal, (std::vector<std::string>{"dtor 0", "dtor 1", "dtor 2"}));
    EXPECT_EQ(app.RealFrees(), 1u);

    // A null array with no elements still reaches the free callback.
    allocator.DeleteArray<Traced>(nullptr, 0);
    EXPECT_EQ(app.NullFrees(), 1u);
}
