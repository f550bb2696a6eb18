// Descriptor pools, set memory, writes, template updates and copies on the
// emulated device: where every record lands in set memory, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/basedev/base_memory.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/descriptor_pool.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/descriptor_set_table.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/null_descriptors.h"
#include "umd/vulkan/resource/resource_descriptors.h"
#include "umd/vulkan/resource/view_descriptor_test_access.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace descriptor_set_test {
namespace {

using Core::DescriptorSet;
using Core::DescriptorSetLayout;
using Core::DescriptorSetLayoutBindingInfo;

// Passed as a per-binding flag next to the declared count. Vulkan allows it on the
// highest-numbered binding of a layout alone, which is why the layouts here put it last. The count
// actually wanted is then given at allocation.
constexpr uint32_t kVariableFlag = VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
constexpr Core::Format kThreePlaneFormat = 1000156002;  // G8_B8_R8_3PLANE_420_UNORM

// Every flush of every set, by set.
struct FlushLog {
    // Guards flushes. Several threads report and read flushes in the thread tests, so each
    // accessor below takes this lock for the whole of its access.
    std::mutex mutex;
    // Keyed by the set's address as a plain pointer, which is not dereferenced, so an entry may
    // outlive its set. A pool hands the same set object out again for a slot, and the new set then
    // adds to the old entry unless Forget or Clear removed it.
    std::map<const void*, std::vector<std::pair<uint64_t, uint64_t>>> flushes;

    // Installed through SetSyncObserver, hence static with a plain function signature. Flushes are
    // appended in the order they are reported, so the position in the list serves as a flush
    // number, which the test of a bind beside an updater relies on.
    static void Observe(const Core::DescriptorSetCommon* set, uint64_t offset, uint64_t size)
    {
        FlushLog& log = Get();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.flushes[set].emplace_back(offset, size);
    }
    // The log is a function-local static: it is built on first use, safely from whichever thread
    // comes first, and lives for the rest of the process. The observer can therefore stay
    // installed between tests.
    static FlushLog& Get()
    {
        static FlushLog log;
        return log;
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // appending. A set with no entry gives an empty list and gains no entry, because the lookup
    // uses find and not the inserting operator[].
    static std::vector<std::pair<uint64_t, uint64_t>> Of(const void* set)
    {
        FlushLog& log = Get();
        std::lock_guard<std::mutex> lock(log.mutex);
        auto it = log.flushes.find(set);
        return it == log.flushes.end() ? std::vector<std::pair<uint64_t, uint64_t>>{} : it->second;
    }
    // Set objects of earlier tests may sit at the addresses of this one's.
    static void Clear()
    {
        FlushLog& log = Get();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.flushes.clear();
    }
    // Gives the number of flushes so far without copying the list. The updater thread calls it
    // before each of its writes, where a copy of a growing list would be costly.
    static size_t Count(const void* set)
    {
        FlushLog& log = Get();
        std::lock_guard<std::mutex> lock(log.mutex);
        auto it = log.flushes.find(set);
        return it == log.flushes.end() ? 0 : it->second.size();
    }
    // Restarts the record of one set, so that the next look at it shows what was flushed since.
    // Erasing a set that has no entry does nothing.
    static void Forget(const void* set)
    {
        FlushLog& log = Get();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.flushes.erase(set);
    }
};

// Builds one binding visible to all shader stages. For samplers and images count is a number of
// descriptors; for an inline uniform block it is a number of bytes, so B(0, INLINE_UNIFORM_BLOCK,
// 16) is a single block of 16 bytes. A non-null samplers must point to count immutable samplers
// and stay alive at least while the layout is initialised.
DescriptorSetLayoutBindingInfo B(uint32_t binding, Core::DescriptorTypeIndex type, uint32_t count,
                                 const Core::Sampler* const* samplers = nullptr)
{
    return {binding, type, count, VK_SHADER_STAGE_ALL, samplers};
}

// Runs call and returns what it wrote to stderr, which is where the warnings checked here go.
// GoogleTest allows one stderr capture at a time, so call must not use Logged itself.
std::string Logged(const std::function<void()>& call)
{
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

// Takes a snapshot of the whole set as the CPU sees it. Being a copy, it keeps the old contents
// when the set is written later, and that makes the before-and-after comparisons possible. A set
// without memory has size 0 and gives an empty vector.
std::vector<uint8_t> Bytes(const DescriptorSet& set)
{
    const uint8_t* p = set.GetCpuAddress();
    return std::vector<uint8_t>(p, p + set.GetMemorySize());
}

// Copies through memcpy because p points into raw descriptor bytes: this needs no alignment and
// breaks no aliasing rule. The value comes out in host byte order. Read32 does the same for four
// bytes.
uint64_t Read64(const uint8_t* p)
{
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t Read32(const uint8_t* p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Owns each layout and pool a test makes through the helpers, so that TearDown can destroy them in
// the right order and then check that no host allocation is left. The helpers return references
// that stay good until then.
class DescriptorSetTest : public DevMemFixture {
protected:
    void SetUp() override
    {
        DevMemFixture::SetUp();
        FlushLog::Clear();
        // The observer belongs to the class, not to one set, so this covers the sets of all pools
        // and all threads. A test that installs another one has to put FlushLog back before it
        // ends or before it looks at the log again.
        Core::DescriptorSetCommon::SetSyncObserver(&FlushLog::Observe);
    }
    void TearDown() override
    {
        // Pools go before layouts because the sets inside them still point to their layout. Only
        // after both are gone can the live count be expected to be 0, and the base teardown comes
        // last because the pools were built on the fixture's device allocator.
        m_pools.clear();
        m_layouts.clear();
        EXPECT_EQ(m_host.LiveCount(), 0u);
        DevMemFixture::TearDown();
    }

    // Makes a layout that the fixture keeps. An empty flags list passes no flags structure at all;
    // otherwise flags needs one entry per binding in the same order, such as {0, kVariableFlag}
    // for two bindings of which the second has a variable count.
    DescriptorSetLayout& Layout(std::vector<DescriptorSetLayoutBindingInfo> bindings,
                                std::vector<uint32_t> flags = {})
    {
        Core::DescriptorSetLayoutBindingFlagsCreateInfo flagInfo{static_cast<uint32_t>(flags.size()), flags.data()};
        // info and flagInfo point into the parameters and to each other, so they hold only for the
        // duration of this call.
        const Core::DescriptorSetLayoutCreateInfo info{0, static_cast<uint32_t>(bindings.size()), bindings.data(),
                                                       flags.empty() ? nullptr : &flagInfo};
        m_layouts.emplace_back(std::make_unique<DescriptorSetLayout>());
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a reference. The same goes for the other helpers that return something.
        EXPECT_EQ(m_layouts.back()->Init(&info, m_host.Allocator()), EC_SUCCESS);
        return *m_layouts.back();
    }
    // Makes a pool that the fixture keeps. A type may appear more than once in sizes, in which
    // case its counts add up. inlineBindings limits how many inline uniform block bindings all
    // sets together may hold, apart from the limit on their bytes.
    Core::DescriptorPool& Pool(uint32_t maxSets, std::vector<Core::DescriptorPoolSize> sizes,
                               uint32_t inlineBindings = 0)
    {
        const Core::DescriptorPoolCreateInfo info{0, maxSets, static_cast<uint32_t>(sizes.size()), sizes.data(),
                                                  inlineBindings};
        m_pools.emplace_back(std::make_unique<Core::DescriptorPool>(&allocator, m_host.Allocator()));
        EXPECT_EQ(m_pools.back()->Init(&info), EC_SUCCESS);
        return *m_pools.back();
    }
    // One set of a roomy pool of its own.
    DescriptorSet& Set(const DescriptorSetLayout& layout, uint32_t variableCount = 0)
    {
        // The pool gets 1024 of each descriptor type, one set slot and room for 16 inline block
        // bindings, so that no test using this helper is decided by capacity. Since each call
        // makes a new pool, two sets from here share no slot and no block.
        std::vector<Core::DescriptorPoolSize> sizes;
        for (uint32_t t = 0; t < Core::DESCRIPTOR_INDEX_COUNT; ++t) {
            sizes.push_back({t, 1024});
        }
        DescriptorSet* set = Pool(1, sizes, 16).AllocateDescriptorSet(layout, variableCount);
        EXPECT_NE(set, nullptr);
        return *set;
    }
    // Gives the byte offset of a record from the start of the set's memory, to be added to
    // GetCpuAddress. The type matters as well as the binding: a combined image sampler has its
    // texture under type 1 and its sampler under type 0, in a binding number that the layout
    // assigns.
    uint32_t Slot(const DescriptorSet& set, Core::DescriptorTypeIndex type, uint32_t binding, uint32_t element)
    {
        return set.GetLayout()->GetBindingBaseMemoryOffset(type, binding, element, false);
    }

    // Declared before the layouts and pools, and so destroyed after them: both were given its
    // allocator and return their memory to it.
    TestSupport::HostAllocator m_host;
    // Held by unique_ptr so that the references handed out by Layout stay valid when the vector
    // grows. The pools below are held in this way for the same reason.
    std::vector<std::unique_ptr<DescriptorSetLayout>> m_layouts;
    std::vector<std::unique_ptr<Core::DescriptorPool>> m_pools;
};

// ---- pools ------------------------------------------------------------------------

TEST_F(DescriptorSetTest, AFreedSlotIsTheNextOneHandedOut)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1)});
    // Eight descriptors for two sets of one each: the third allocation below finds seven... six
    // still free and can fail for want of a slot alone.
    Core::DescriptorPool& pool = Pool(2, {{Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 8}});
    DescriptorSet* a = pool.AllocateDescriptorSet(layout, 0);
    DescriptorSet* b = pool.AllocateDescriptorSet(layout, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool.GetSlot(*a), 0u);
    EXPECT_EQ(pool.GetSlot(*b), 1u);
    EXPECT_EQ(pool.AllocateDescriptorSet(layout, 0), nullptr);  // no third slot
    // Slot 1 is still held, so slot 0 is the only one the pool can hand out next.
    pool.FreeDescriptorSet(*a);
    DescriptorSet* c = pool.AllocateDescriptorSet(layout, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool.GetSlot(*c), 0u);
}

TEST_F(DescriptorSetTest, AFreeWithNothingHandedOutIsRefused)
{
    // Without the refusal the number would go to index 0xFFFFFFFF.
    Core::IndexAllocator indices;
    ASSERT_EQ(indices.Init(m_host.Allocator(), 2), EC_SUCCESS);
    indices.Free(1);
    EXPECT_EQ(indices.GetAllocatedCount(), 0u);
    // The refused free must leave the free list as it was too: 0 and then 1 come out, each once,
    // and the third request finds nothing and gets NO_INDEX.
    EXPECT_EQ(indices.Allocate(), 0u);
    EXPECT_EQ(indices.Allocate(), 1u);
    EXPECT_EQ(indices.Allocate(), Core::NO_INDEX);
    indices.Free(5);  // past the size: ignored
    EXPECT_EQ(indices.GetAllocatedCount(), 2u);
    // The allocator has to give its arrays back by hand, with the same host allocator as Init, or
    // the live count checked in TearDown would not be 0.
    indices.Term(m_host.Allocator());
}

TEST_F(DescriptorSetTest, CapacityIsTakenGivenBackAndNeverChangedByARefusal)
{
    const DescriptorSetLayout& three = Layout({B(0, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 3)});
    Core::DescriptorPool& pool = Pool(4, {{Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 4}});
    DescriptorSet* first = pool.AllocateDescriptorSet(three, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.GetRemaining()[Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE], 1u);
    // The set needs 3 and 1 is left, so it is refused although three of the four slots are free.
    // The refusal must not take the 1 that was there, which the next line checks.
    EXPECT_EQ(pool.AllocateDescriptorSet(three, 0), nullptr);
    EXPECT_EQ(pool.GetRemaining()[Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE], 1u);
    pool.FreeDescriptorSet(*first);
    // Counted twice, the free would leave 4 + 3 = 7 descriptors in a pool made for 4, and would
    // put slot 0 on the free list a second time.
    pool.FreeDescriptorSet(*first);  // twice: no change
    EXPECT_EQ(pool.GetRemaining()[Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE], 4u);
    DescriptorSet* second = pool.AllocateDescriptorSet(three, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pool.GetSlot(*second), 0u);

    // A layout without bindings has no memory and always fits.
    const DescriptorSetLayout& empty = Layout({});
    DescriptorSet* bare = pool.AllocateDescriptorSet(empty, 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->GetMemorySize(), 0u);
    EXPECT_EQ(bare->GetDeviceMemory(), nullptr);

    // Two sets are still out here, one of them without memory. Reset takes both back at once: the
    // count goes from 1 to 4 and the three-image set fits again.
    pool.Reset();
    EXPECT_EQ(pool.GetRemaining()[Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE], 4u);
    EXPECT_NE(pool.AllocateDescriptorSet(three, 0), nullptr);
}

TEST_F(DescriptorSetTest, InlineBlockBindingsAndVariableCountsTakeWhatTheyName)
{
    // Two inline-uniform-block sizes with a maximum of 3 bindings: 3 in all.
    const DescriptorSetLayout& block = Layout({B(0, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 16)});
    // The two sizes add up to 512, and for this type they count bytes. Each set takes 16 bytes and
    // one binding, so after three sets 464 bytes and five slots are left and it is the limit of 3
    // bindings that refuses the fourth.
    Core::DescriptorPool& blocks = Pool(8,
                                        {{Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 256},
                                         {Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 256}},
                                        3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(blocks.AllocateDescriptorSet(block, 0), nullptr) << i;
    }
    EXPECT_EQ(blocks.AllocateDescriptorSet(block, 0), nullptr);
    EXPECT_EQ(blocks.GetRemainingInlineUniformBlockBindings(), 0u);
    EXPECT_EQ(blocks.GetRemaining()[Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK], 512u - 48u);

    const DescriptorSetLayout& variable = Layout({B(0, Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 10)}, {kVariableFlag});
    Core::DescriptorPool& images = Pool(2, {{Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 5}});
    // The layout declares 10 images and the pool holds 5, so charging the declared count would
    // refuse the set. The variable count of 2 is what is taken, leaving 5 - 2 = 3.
    ASSERT_NE(images.AllocateDescriptorSet(variable, 2), nullptr);
    EXPECT_EQ(images.GetRemaining()[Core::DESCRIPTOR_INDEX_STORAGE_IMAGE], 3u);
}

TEST_F(DescriptorSetTest, CapacityFitsAtTheNeedAndNotOneBelow)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 2),
                                                B(1, Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 3),
                                                B(2, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 16)});
    // The set comes from the roomy helper pool. CapacityFits and the two calls further down are
    // given the counts to work on, so the pool's own counts play no part in this test.
    DescriptorSet& set = Set(layout);
    uint32_t need[Core::DESCRIPTOR_INDEX_COUNT] = {};
    need[Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER] = 2;
    need[Core::DESCRIPTOR_INDEX_STORAGE_IMAGE] = 3;
    // The inline block counts twice: 16 bytes here and one binding in the separate inline count.
    // The last case below fails on that second number while each of the per-type counts is enough.
    need[Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK] = 16;
    struct Case {
        const char* name;
        Core::DescriptorTypeIndex lower;  // the count one below its need, or 13 for none
        uint32_t inlineBindings;
        bool fits;
    };
    const Case cases[] = {
        {"exactly the need", Core::DESCRIPTOR_INDEX_COUNT, 1, true},
        {"one uniform buffer short", Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1, false},
        {"one storage image short", Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 1, false},
        {"one inline byte short", Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 1, false},
        {"inline bindings short, every count fits", Core::DESCRIPTOR_INDEX_COUNT, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t counts[Core::DESCRIPTOR_INDEX_COUNT];
        std::memcpy(counts, need, sizeof(counts));
        // DESCRIPTOR_INDEX_COUNT stands for no type, and as an index it would lie one past the end
        // of counts, hence the test before the decrement.
        if (c.lower < Core::DESCRIPTOR_INDEX_COUNT) {
            --counts[c.lower];
        }
        EXPECT_EQ(set.CapacityFits(counts, c.inlineBindings), c.fits);
    }
    uint32_t counts[Core::DESCRIPTOR_INDEX_COUNT];
    std::memcpy(counts, need, sizeof(counts));
    uint32_t inlineBindings = 1;
    // inlineBindings is a variable because the call changes it along with the array. Starting from
    // exactly the need, each count comes down to 0, and CapacityRestore must then be its exact
    // inverse, also for the types the layout does not use.
    set.CapacityReduce(counts, inlineBindings);
    EXPECT_EQ(counts[Core::DESCRIPTOR_INDEX_STORAGE_IMAGE], 0u);
    EXPECT_EQ(inlineBindings, 0u);
    set.CapacityRestore(counts, inlineBindings);
    EXPECT_EQ(std::memcmp(counts, need, sizeof(counts)), 0);
    EXPECT_EQ(inlineBindings, 1u);
}

// ---- set memory -------------------------------------------------------------------

TEST_F(DescriptorSetTest, ANewSetHoldsItsImmutableSamplersNullTexturesAndInlineBlockDescriptors)
{
    // The two samplers get different bytes from the first one on, so that swapped or repeated
    // elements would show.
    Core::Sampler samplers[2];
    const uint8_t s0[16] = {0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t s1[16] = {0x52, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99,
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    Core::ViewDescriptorTestAccess::SetSsharp(samplers[0], s0);
    Core::ViewDescriptorTestAccess::SetSsharp(samplers[1], s1);
    const Core::Sampler* immutable[2] = {&samplers[0], &samplers[1]};
    const DescriptorSetLayout& layout =
        Layout({B(0, Core::DESCRIPTOR_INDEX_SAMPLER, 2, immutable), B(1, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 2),
                B(2, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 24)});
    DescriptorSet& set = Set(layout);
    ASSERT_NE(set.GetCpuAddress(), nullptr);
    EXPECT_EQ(set.GetAddress() % 128, 0u);
    const uint8_t* memory = set.GetCpuAddress();
    EXPECT_EQ(std::memcmp(memory + Slot(set, 0, 0, 0), s0, 16), 0);
    EXPECT_EQ(std::memcmp(memory + Slot(set, 0, 0, 1), s1, 16), 0);
    // One flush, of the whole set, when it is first bound (nothing in the
    // layout allows updates while bound).
    EXPECT_TRUE(FlushLog::Of(&set).empty());
    // The first call flushes the contents that allocation wrote; the second finds nothing dirty
    // and must add no flush. That is why one entry is expected for two calls.
    set.SyncDeviceMemory();
    set.SyncDeviceMemory();
    const auto flushes = FlushLog::Of(&set);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0], std::make_pair(uint64_t{0}, set.GetMemorySize()));

    // The expected texture is built by the driver's own builder, so the loop checks that each
    // element holds it at its place, and not what a null texture consists of.
    GpuTsharp null;
    Core::NullDescriptorTexture::BuildNullTsharp(null);
    for (uint32_t e = 0; e < 2; ++e) {
        EXPECT_EQ(std::memcmp(memory + Slot(set, 2, 1, e), null.bytes, 32), 0) << e;
    }
    // The inline block's uniform descriptor points at its bytes.
    const uint8_t* block = memory + Slot(set, 11, 2, 0);
    // Two places belong to an inline block: Slot gives the 16-byte uniform descriptor, and the
    // layout's inline offset gives the bytes themselves. The descriptor holds an absolute device
    // address, so the set's own address has to be added to the offset.
    EXPECT_EQ(Read64(block), set.GetAddress() + layout.GetBindingInlineUniformBlockoffset(2, 0));
    EXPECT_EQ(Read32(block + 8), 32u);  // 24 bytes, stored rounded to 16
    FlushLog::Forget(&set);
}

TEST_F(DescriptorSetTest, ExtraDescriptorsPointAtTheirRecordsWithAndWithoutAVariableCount)
{
    // The worked example: a combined sampler's 72-byte record at 288, found
    // through the uniform descriptor in slot 16.
    const DescriptorSetLayout& fixed =
        Layout({B(0, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 1), B(1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1)});
    // The same shape with a variable count, whose records move with it.
    const DescriptorSetLayout& variable =
        Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1), B(1, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 4)},
               {0, kVariableFlag});
    // The variable layout appears with two counts because both the slot of the extra descriptor
    // and the offset of the records depend on the count the set was made with. With one count
    // alone, a value fixed at layout time could pass.
    const struct {
        const DescriptorSetLayout* layout;
        uint32_t variableCount;
    } cases[] = {{&fixed, 0}, {&variable, 3}, {&variable, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variableCount);
        DescriptorSet& set = Set(*c.layout, c.variableCount);
        // The index counts 16-byte slots, so the byte offset is index * 16. For the fixed layout
        // this gives 16 * 16 = 256, and the records follow at 288.
        const uint32_t index = c.layout->GetExtraDescriptorIndex(Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, c.variableCount);
        ASSERT_NE(index, Core::NO_INDEX);
        // The place of a record comes in two parts: the head of the whole extra area, which moves
        // with the variable count, and the offset of this type's records within that area.
        const uint32_t record = c.layout->GetExtraMemoryHeadOffset(c.variableCount) +
                                c.layout->GetExtraOffset(Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE);
        const uint32_t size = c.layout->GetExtraSize(Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, c.variableCount);
        if (c.layout == &fixed) {
            EXPECT_EQ(index * 16, 256u);
            EXPECT_EQ(record, 288u);
            EXPECT_EQ(size, 72u);
        }
        uint8_t expected[16] = {};
        // The descriptor must name the records by device address, not by offset, and cover exactly
        // their size. Building the same descriptor here and comparing all 16 bytes checks address
        // and size at once.
        Core::UniformDescriptor::Build(expected, set.GetAddress() + record, size);
        EXPECT_EQ(std::memcmp(set.GetCpuAddress() + index * 16, expected, sizeof(expected)), 0);
        FlushLog::Forget(&set);
    }
}

// ---- writes -----------------------------------------------------------------------

// A buffer at a recognisable address per element.
struct Buffers {
    // Each entry of infos points to an element of this vector. It gets its full size in the
    // constructor and does not grow after that, so the pointers stay valid; a copied infos still
    // points into the original object and needs it alive.
    std::vector<Core::Buffer> buffers;
    std::vector<Core::DescriptorBufferInfo> infos;
    explicit Buffers(uint32_t n, uint64_t base = 0x0000004000100000ULL)
        : buffers(n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            // Element i lies at base + 0x1000 * i, so the address found in a descriptor tells
            // which source element was used: 0x4000103000 is element 3. The info starts at offset
            // 0, which makes the descriptor's address equal to the buffer's.
            buffers[i].BindBufferMemoryInternal(base + 0x1000 * i, 0x400);
            infos.push_back({&buffers[i], 0, 64});
        }
    }
    uint64_t Address(uint32_t i) const { return buffers[i].GetAddress(); }
};

TEST_F(DescriptorSetTest, ATransientSetLivesInCommandMemoryWithoutFlushes)
{
    // The set takes its memory from this allocator in place of a pool, so the allocator is
    // declared first and outlives the set.
    Core::CommandMemAllocator commands{reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN};
    ASSERT_EQ(commands.Init(), 0u);
    const DescriptorSetLayout& layout =
        Layout({B(0, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 2), B(1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1)});
    auto set = std::make_unique<DescriptorSet>();
    ASSERT_EQ(set->Init(layout, commands, nullptr, 0), EC_SUCCESS);
    ASSERT_NE(set->GetCpuAddress(), nullptr);
    EXPECT_EQ(set->GetAddress() % 128, 0u);
    // There is no device memory object of the set's own, and with it nothing for the set to flush.
    // Placement, the filling with null textures and the writes are expected to work just as they
    // do for a set from a pool.
    EXPECT_EQ(set->GetDeviceMemory(), nullptr);
    EXPECT_EQ(set->GetCapacity()[Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE], 2u);
    GpuTsharp null;
    Core::NullDescriptorTexture::BuildNullTsharp(null);
    EXPECT_EQ(std::memcmp(set->GetCpuAddress() + Slot(*set, 2, 0, 1), null.bytes, 32), 0);
    Buffers buffers(1);
    // The fields in order are binding, first element, count and type index, then the sources:
    // images, buffers, texel-buffer views and inline data. The type decides which source is read.
    // The last pointer is null in all writes of these tests.
    set->UpdateDescrSetsByWrite({1, 0, 1, 6, nullptr, buffers.infos.data(), nullptr, nullptr, nullptr});
    EXPECT_EQ(Read64(set->GetCpuAddress() + Slot(*set, 6, 1, 0)), buffers.Address(0));
    EXPECT_TRUE(FlushLog::Of(set.get()).empty());
    // Command memory is the command buffer's: nothing to give back.
    set->FreeMemHandle();
    EXPECT_NE(set->GetCpuAddress(), nullptr);
}

TEST_F(DescriptorSetTest, AWriteRollsOverIntoTheNextBindingAndStopsAtTheLast)
{
    // Four and three elements of the same type make seven in a row. From element 2 of binding 0
    // there is room for 2 + 3 = 5, which the first case fills exactly and the third exceeds by
    // two.
    const DescriptorSetLayout& layout = Layout(
        {B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 4), B(1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 3)});
    Buffers src(5);
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t count;
        // (binding, element) of each source buffer in order
        std::vector<std::pair<uint32_t, uint32_t>> places;
    };
    const Case cases[] = {
        {"5 from element 2", 2, 5, {{0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}}},
        {"start element 4 moves on first", 4, 2, {{1, 0}, {1, 1}}},
        {"past the last binding stops there", 2, 5 + 2, {{0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorSet& set = Set(layout);
        // src has five buffers and the third case needs seven infos. This object supplies numbers
        // 5 and 6, at addresses none of the five has, so that one of them stored by mistake would
        // be seen.
        Buffers more(c.count);
        std::vector<Core::DescriptorBufferInfo> infos = src.infos;
        for (uint32_t i = 5; i < c.count; ++i) {
            infos.push_back(more.infos[i]);
        }
        const Core::WriteDescriptorSet write{0, c.first, c.count, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, nullptr,
                                             infos.data(), nullptr, nullptr, nullptr};
        const std::vector<uint8_t> before = Bytes(set);
        const std::string log = Logged([&] { set.UpdateDescrSetsByWrite(write); });
        // The expected bytes start from the old contents. At each place the address is checked
        // first and then the whole 16-byte record is taken over from the set, so the comparison
        // below is about all the bytes outside those records.
        std::vector<uint8_t> expected = before;
        for (uint32_t i = 0; i < c.places.size(); ++i) {
            const uint32_t at = Slot(set, 6, c.places[i].first, c.places[i].second);
            EXPECT_EQ(Read64(set.GetCpuAddress() + at), src.Address(i)) << i;
            std::memcpy(expected.data() + at, set.GetCpuAddress() + at, 16);
        }
        EXPECT_EQ(Bytes(set), expected);  // nothing else changed
        // The warning is expected in exactly the case that asks for more than the five places, and
        // must be absent in the other two.
        EXPECT_EQ(log.find("runs past the last binding") != std::string::npos, c.count > 5);
        // The set made and written is flushed once, whole, at its bind.
        EXPECT_TRUE(FlushLog::Of(&set).empty());
        set.SyncDeviceMemory();
        EXPECT_EQ(FlushLog::Of(&set), (std::vector<std::pair<uint64_t, uint64_t>>{{0, set.GetMemorySize()}}));
        FlushLog::Forget(&set);
    }
}

TEST_F(DescriptorSetTest, BufferWritesTakeTheRangeAndTheDynamicIndex)
{
    const DescriptorSetLayout& layout =
        Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 2), B(1, Core::DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC, 1),
                B(2, Core::DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC, 2)});
    DescriptorSet& set = Set(layout);
    Core::Buffer buffer;
    buffer.BindBufferMemoryInternal(0x0000004000200000ULL, 1024);
    // Both infos start 256 bytes into a 1024-byte buffer. VK_WHOLE_SIZE is resolved to the rest,
    // 1024 - 256 = 768, and the address moves to 0x4000200100. A range of 0 stores a null
    // descriptor instead: address 0 and size 0, in spite of the offset.
    const Core::DescriptorBufferInfo uniform[2] = {{&buffer, 256, VK_WHOLE_SIZE}, {&buffer, 256, 0}};
    set.UpdateDescrSetsByWrite({0, 0, 2, 6, nullptr, uniform, nullptr, nullptr, nullptr});
    const uint8_t* memory = set.GetCpuAddress();
    EXPECT_EQ(Read64(memory + Slot(set, 6, 0, 0)), 0x0000004000200100ULL);
    EXPECT_EQ(Read32(memory + Slot(set, 6, 0, 0) + 8), 768u);
    EXPECT_EQ(Read64(memory + Slot(set, 6, 0, 1)), 0u);
    EXPECT_EQ(Read32(memory + Slot(set, 6, 0, 1) + 8), 0u);

    // Element 1 of binding 2 is dynamic descriptor 1 + 1 = 2; its size goes
    // to the extra record.
    const Core::DescriptorBufferInfo storage = {&buffer, 0, 100};
    set.UpdateDescrSetsByWrite({2, 1, 1, 9, nullptr, &storage, nullptr, nullptr, nullptr});
    // Dynamic descriptors are numbered through the set in binding order: binding 1 holds index 0,
    // and the elements of binding 2 hold 1 and 2.
    const uint8_t* usharp = memory + Slot(set, 9, 2, 1);
    EXPECT_EQ(Read64(usharp), 0x0000004000200000ULL);
    EXPECT_EQ(usharp[16] >> 6 & 1, 1);                   // dynamic enable, bit 134
    // Bit 135 is bit 7 of the word that starts at byte 16. The four index bits run over the end of
    // that byte, so a whole word is read before shifting and masking.
    EXPECT_EQ((Read32(usharp + 16) >> 7) & 0xF, 2u);     // index, bits 135-138
    // The extra record of a storage buffer is four bytes holding its size, here the range of 100.
    // The last argument of the offset call is the element.
    EXPECT_EQ(Read32(memory + layout.GetBindingExtraMemoryOffset(9, 2, 0, 1)), 100u);
    FlushLog::Forget(&set);
}

TEST_F(DescriptorSetTest, InlineBlockWritesSplitAcrossBindings)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 16),
                                                B(1, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 16)});
    DescriptorSet& set = Set(layout);
    uint8_t bytes[16];
    for (uint8_t i = 0; i < 16; ++i) {
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const Core::InlineUniformBlockData data{16, bytes};
    // For an inline block the element is a byte offset and the count a number of bytes. Sixteen
    // bytes from offset 4 put 12 at bytes 4 to 15 of binding 0; the other 4 go to the start of
    // binding 1.
    set.UpdateDescrSetsByWrite({0, 4, 16, 11, nullptr, nullptr, nullptr, &data, nullptr});
    const uint8_t* first = set.GetCpuAddress() + layout.GetBindingInlineUniformBlockoffset(0, 0);
    const uint8_t* second = set.GetCpuAddress() + layout.GetBindingInlineUniformBlockoffset(1, 0);
    const uint8_t zeros[4] = {};
    // The four bytes before the write and the twelve after it are still zero, as the new set had
    // them, so the split neither began early nor ran on.
    EXPECT_EQ(std::memcmp(first, zeros, 4), 0);
    EXPECT_EQ(std::memcmp(first + 4, bytes, 12), 0);
    EXPECT_EQ(std::memcmp(second, bytes + 12, 4), 0);
    EXPECT_EQ(std::memcmp(second + 4, std::array<uint8_t, 12>{}.data(), 12), 0);
    FlushLog::Forget(&set);
}

// A view whose plane p Tsharp is filled with 0x10 * (p + 1) and whose
// extra record with 0xE0.
struct PatternView {
    Core::ImageView view{Core::ApiMode::VULKAN};
    Core::TextureExtraInfo extra{};
    PatternView()
    {
        std::memset(&extra, 0xE0, sizeof(extra));
        for (uint32_t p = 0; p < Core::IMAGE_VIEW_PLANE_SLOTS; ++p) {
            uint8_t tsharp[32];
            std::memset(tsharp, 0x10 * (p + 1), sizeof(tsharp));
            Core::ViewDescriptorTestAccess::SetPlane(view, p, tsharp, &extra);
        }
        // The storage form of a view is a descriptor of its own with a 16-byte extra. Its fill of
        // 0x5A cannot be taken for a plane, since the plane fills are multiples of 0x10.
        GpuUsharp storage;
        std::memset(storage.bytes, 0x5A, sizeof(storage.bytes));
        Core::ExtraSetting storageExtra{{1, 2, 3, 4}};
        Core::ViewDescriptorTestAccess::SetStorage(view, storage, storageExtra);
    }
};

TEST_F(DescriptorSetTest, ImageWritesPlaceTexturesExtrasAndSamplerHalves)
{
    PatternView pv;
    Core::Sampler sampler;
    const uint8_t ssharp[16] = {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
                                0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x78};
    Core::ViewDescriptorTestAccess::SetSsharp(sampler, ssharp);
    const DescriptorSetLayout& layout =
        Layout({B(0, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 2), B(1, Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 2)});
    DescriptorSet& set = Set(layout);
    // The same two infos serve both writes below. The second has a sampler but no view, which must
    // give a null image while its sampler is still stored.
    const Core::DescriptorImageInfo images[2] = {{&sampler, &pv.view, 0}, {&sampler, nullptr, 0}};
    set.UpdateDescrSetsByWrite({0, 0, 2, 1, images, nullptr, nullptr, nullptr, nullptr});
    set.UpdateDescrSetsByWrite({1, 0, 2, 3, images, nullptr, nullptr, nullptr, nullptr});
    const uint8_t* memory = set.GetCpuAddress();

    std::array<uint8_t, 32> tsharp;
    tsharp.fill(0x10);
    // Plane 0 is filled with 0x10, and a combined sampler without a conversion stores that plane
    // alone. The 72-byte extra record lies elsewhere in the set, at an offset that the layout
    // gives.
    EXPECT_EQ(std::memcmp(memory + Slot(set, 1, 0, 0), tsharp.data(), 32), 0);
    EXPECT_EQ(std::memcmp(memory + layout.GetBindingExtraMemoryOffset(1, 0, 0, 0), &pv.extra, 72), 0);
    // The null view: the null Tsharp and its extra record.
    const Core::DescriptorInfo* null = Core::NullDescriptorTexture::Get();
    EXPECT_EQ(std::memcmp(memory + Slot(set, 1, 0, 1), null->descriptor, 32), 0);
    EXPECT_EQ(std::memcmp(memory + layout.GetBindingExtraMemoryOffset(1, 0, 0, 1), null->extra, 72), 0);
    // Both Ssharps in the separate sampler binding.
    const uint32_t separate = layout.GetCombineSeparateBindingIndex(0);
    for (uint32_t e = 0; e < 2; ++e) {
        EXPECT_EQ(std::memcmp(memory + Slot(set, 0, separate, e), ssharp, 16), 0) << e;
    }
    // Storage images: the view's 32 bytes and 16-byte extra, then the null
    // image's.
    std::array<uint8_t, 32> storage;
    storage.fill(0x5A);
    EXPECT_EQ(std::memcmp(memory + Slot(set, 3, 1, 0), storage.data(), 32), 0);
    const uint32_t extra0[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(memory + layout.GetBindingExtraMemoryOffset(3, 1, 0, 0), extra0, 16), 0);
    const std::array<uint8_t, 32> zero{};
    EXPECT_EQ(std::memcmp(memory + Slot(set, 3, 1, 1), zero.data(), 32), 0);
    const uint32_t nullExtra[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0};
    EXPECT_EQ(std::memcmp(memory + layout.GetBindingExtraMemoryOffset(3, 1, 0, 1), nullExtra, 16), 0);
    FlushLog::Forget(&set);
}

TEST_F(DescriptorSetTest, AThreePlaneConversionStoresThreeTsharpsAndThreeExtras)
{
    const uint32_t components[4] = {0, 0, 0, 0};
    Core::SamplerYcbcrConversion conversion(kThreePlaneFormat, components);
    // The conversion is attached to the sampler and the sampler is made immutable, because the
    // layout has to know the number of planes when it is initialised: space for three textures and
    // three extra records per element is reserved then.
    Core::Sampler sampler(&conversion);
    const uint8_t ssharp[16] = {0x99};
    Core::ViewDescriptorTestAccess::SetSsharp(sampler, ssharp);
    const Core::Sampler* immutable[1] = {&sampler};
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 1, immutable)});
    ASSERT_EQ(layout.GetBindingPlaneCount(0), 3u);
    DescriptorSet& set = Set(layout);
    PatternView pv;
    // This sampler differs from the immutable one and is passed in the write, so the check at the
    // end shows that the write leaves an immutable sampler half alone.
    Core::Sampler other;
    const Core::DescriptorImageInfo image = {&other, &pv.view, 0};
    set.UpdateDescrSetsByWrite({0, 0, 1, 1, &image, nullptr, nullptr, nullptr, nullptr});
    const uint8_t* memory = set.GetCpuAddress();
    const uint32_t slot = Slot(set, 1, 0, 0);
    const uint32_t extra = layout.GetBindingExtraMemoryOffset(1, 0, 0, 0);
    // The planes of one element follow each other directly: texture k is at slot + 32 * k and
    // filled with 0x10, 0x20 or 0x30, and its extra record is at extra + 72 * k.
    for (uint32_t k = 0; k < 3; ++k) {
        std::array<uint8_t, 32> tsharp;
        tsharp.fill(static_cast<uint8_t>(0x10 * (k + 1)));
        EXPECT_EQ(std::memcmp(memory + slot + 32 * k, tsharp.data(), 32), 0) << k;
        EXPECT_EQ(std::memcmp(memory + extra + 72 * k, &pv.extra, 72), 0) << k;
    }
    // The immutable sampler half stays as allocation wrote it.
    EXPECT_EQ(std::memcmp(memory + Slot(set, 0, layout.GetCombineSeparateBindingIndex(0), 0), ssharp, 16), 0);
    FlushLog::Forget(&set);
}

// A write of an array stores what writes of its elements one at a time
// store, byte for byte: views and null views, samplers and none, across
// the end of a binding, for every image and texel-buffer type.
TEST_F(DescriptorSetTest, ArrayWritesMatchElementByElementWrites)
{
    PatternView pv;
    Core::Sampler samplers[2];
    uint8_t ssharp[16];
    for (uint32_t i = 0; i < 2; ++i) {
        std::memset(ssharp, 0x31 + 0x22 * i, sizeof(ssharp));
        Core::ViewDescriptorTestAccess::SetSsharp(samplers[i], ssharp);
    }
    constexpr Core::DescriptorTypeIndex kCombined = Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER;
    constexpr Core::DescriptorTypeIndex kSampled = Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE;
    constexpr Core::DescriptorTypeIndex kStorage = Core::DESCRIPTOR_INDEX_STORAGE_IMAGE;
    constexpr Core::DescriptorTypeIndex kTexel = Core::DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER;
    constexpr Core::DescriptorTypeIndex kStorageTexel = Core::DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER;
    const DescriptorSetLayout& layout = Layout({B(0, kCombined, 5), B(1, kCombined, 3), B(2, kSampled, 4),
                                                B(3, kStorage, 3), B(4, kTexel, 4), B(5, kStorageTexel, 3)});
    // Two sets of one layout get the same data by different routes, one call per run and one call
    // per element, and are then compared in full.
    DescriptorSet& array = Set(layout);
    DescriptorSet& single = Set(layout);
    std::vector<Core::DescriptorImageInfo> images;
    for (uint32_t i = 0; i < 8; ++i) {
        // The two patterns of nulls have periods 3 and 4, so that all combinations occur: entry 0
        // has both, entry 1 has no view, entry 2 has no sampler, and entry 5 has neither.
        images.push_back({i % 3 == 2 ? nullptr : &samplers[i & 1], i % 4 == 1 ? nullptr : &pv.view, 0});
    }
    // Texel-buffer views of two patterns, and none.
    Core::BufferView texelA(Core::ApiMode::VULKAN);
    Core::BufferView texelB(Core::ApiMode::VULKAN);
    Core::BufferView* texelViews[2] = {&texelA, &texelB};
    for (uint32_t i = 0; i < 2; ++i) {
        // A texel-buffer view carries four records: a texture, its extra, a storage image and its
        // extra. Each is filled with a byte of its own, which differs between the two views, so
        // that a record taken from the wrong field or the wrong view shows.
        Core::BufferViewInternal& v = texelViews[i]->GetBufferView();
        std::memset(v.GetTextureDescAddress()->descriptor, 0x41 + i, 32);
        std::memset(v.GetTextureDescExtraAddress(), 0x61 + i, sizeof(*v.GetTextureDescExtraAddress()));
        std::memset(v.GetImageDescAddress(), 0x81 + i, sizeof(*v.GetImageDescAddress()));
        std::memset(v.GetImageDescExtraAddress(), 0xA1 + i, sizeof(*v.GetImageDescExtraAddress()));
    }
    Core::BufferView* texels[8];
    for (uint32_t i = 0; i < 8; ++i) {
        // Entries 1, 4 and 7 have no view. The others take one of the two views by the lowest bit
        // of their number, so both views and the null case fall within a run of three.
        texels[i] = i % 3 == 1 ? nullptr : texelViews[i & 1];
    }
    struct Write {
        uint32_t binding, element, count;
        Core::DescriptorTypeIndex type;
    };
    // Seven from binding 0 element 1 run on into binding 1; then the whole
    // sampled-image binding, and a run of two in its middle; then each of
    // the other types.
    const Write writes[] = {{0, 1, 7, kCombined}, {2, 0, 4, kSampled}, {2, 1, 2, kSampled},
                            {3, 0, 3, kStorage},  {4, 1, 3, kTexel},   {5, 0, 3, kStorageTexel}};
    for (const Write& w : writes) {
        SCOPED_TRACE("binding " + std::to_string(w.binding));
        // Images and texel-buffer views are both passed for each of the writes; the type picks the
        // one that is used.
        array.UpdateDescrSetsByWrite({w.binding, w.element, w.count, w.type, images.data(), nullptr, texels,
                                      nullptr, nullptr});
        uint32_t binding = w.binding;
        uint32_t element = w.element;
        for (uint32_t i = 0; i < w.count; ++i, ++element) {
            // Does by hand what the array write has to do inside. Seven from element 1 of the
            // 5-element binding 0 give 0/1 to 0/4 and then 1/0 to 1/2.
            if (element >= layout.GetBindingCount(binding, 0)) {
                ++binding;
                element = 0;
            }
            single.UpdateDescrSetsByWrite({binding, element, 1, w.type, &images[i], nullptr, &texels[i], nullptr,
                                           nullptr});
        }
        // Both sets are compared in full after each write, not just at the written records, so a
        // stray store is reported under the write that caused it.
        const std::vector<uint8_t> a = Bytes(array);
        const std::vector<uint8_t> b = Bytes(single);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            // The pointers to each set's own extra records differ.
            if (i / 16 != layout.GetExtraDescriptorIndex(kCombined, 0) &&
                i / 16 != layout.GetExtraDescriptorIndex(kStorage, 0)) {
                ASSERT_EQ(a[i], b[i]) << "byte " << i;
            }
        }
    }
    EXPECT_EQ(array.GetBindingImage(2), single.GetBindingImage(2));
    EXPECT_EQ(array.GetBindingImage(3), single.GetBindingImage(3));
    FlushLog::Forget(&array);
    FlushLog::Forget(&single);
}

// A 16 x 16 sampled 2D image of format, one level and layer.
Core::ImageCreateInfo SampledImageInfo(VkFormat format)
{
    return ImageInfo(VK_IMAGE_TYPE_2D, format, 16, 16);
}

TEST_F(DescriptorSetTest, WritesAtElementZeroOfTheFirstEightBindingsRecordTheirImage)
{
    Core::Image image;
    ASSERT_EQ(image.Init(SampledImageInfo(VK_FORMAT_R8G8B8A8_UNORM), Core::HostMemAllocator(), nullptr), EC_SUCCESS);
    // Memory is bound before the view is made, because the view's address is derived from the
    // image's. The fixed address makes sure that it is not 0, which is checked below and which the
    // later comparisons with 0 depend on.
    ASSERT_EQ(image.BindMemory(nullptr, 0x0000004000400000ULL, nullptr, nullptr), EC_SUCCESS);
    Core::ImageView view(Core::ApiMode::VULKAN);
    Core::ImageViewCreateInfo viewInfo{};
    viewInfo.image = &image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ASSERT_EQ(view.InitInternal(viewInfo, nullptr), EC_SUCCESS);
    ASSERT_NE(view.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT), 0u);

    // Binding 3 is among the first eight, 0 to 7, and binding 8 is the first one after them.
    // Binding 3 has two elements so that a write past element 0 can be tried as well.
    const DescriptorSetLayout& layout = Layout(
        {B(3, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 2), B(8, Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 1)});
    DescriptorSet& set = Set(layout);
    const Core::DescriptorImageInfo image0 = {nullptr, &view, 0};
    // This write and the next each miss one of the two conditions: the first goes to element 1,
    // the second to binding 8. Neither may leave a record.
    set.UpdateDescrSetsByWrite({3, 1, 1, 2, &image0, nullptr, nullptr, nullptr, nullptr});
    set.UpdateDescrSetsByWrite({8, 0, 1, 3, &image0, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(set.GetBindingImageViewAddress(3), 0u);
    EXPECT_EQ(set.GetBindingImageViewAddress(8), 0u);
    set.UpdateDescrSetsByWrite({3, 0, 1, 2, &image0, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(set.GetBindingImageViewAddress(3), view.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT));
    EXPECT_EQ(set.GetBindingImage(3), &image);
    // A null view leaves the record as it was.
    const Core::DescriptorImageInfo none = {nullptr, nullptr, 0};
    set.UpdateDescrSetsByWrite({3, 0, 1, 2, &none, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(set.GetBindingImage(3), &image);
}

// ---- template updates -------------------------------------------------------------

TEST_F(DescriptorSetTest, TemplateEntriesReadAtOffsetAndStrideAndRefuseUnknownTypes)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 3)});
    DescriptorSet& set = Set(layout);
    Buffers src(3);
    // The infos lie at 16, 56 and 96, with bytes of 0xCD before and between them. An update that
    // missed the offset, or stepped by the size of the info in place of the stride, would read
    // filler and store a wrong address.
    std::vector<uint8_t> data(16 + 40 * 3, 0xCD);
    for (uint32_t i = 0; i < 3; ++i) {
        std::memcpy(data.data() + 16 + 40 * i, &src.infos[i], sizeof(src.infos[i]));
    }
    // The entry's fields are binding, first element, count, type, offset and stride. Offset and
    // stride are in bytes and count from the data pointer given with the update.
    set.UpdateDescrSetsByTemplate({0, 0, 3, 6, 16, 40}, data.data());
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Read64(set.GetCpuAddress() + Slot(set, 6, 0, i)), src.Address(i)) << i;
    }

    const std::vector<uint8_t> before = Bytes(set);
    const size_t flushes = FlushLog::Of(&set).size();
    // The three values lie at different sides of the table limit: 12 is below
    // DESCRIPTOR_INDEX_COUNT, 13 is equal to it and 1000 is far past it. All three must give the
    // same warning and leave the set as it was.
    for (Core::DescriptorTypeIndex type : {12u, 13u, 1000u}) {
        SCOPED_TRACE(type);
        const std::string log = Logged([&] { set.UpdateDescrSetsByTemplate({0, 0, 1, type, 0, 24}, data.data()); });
        EXPECT_NE(log.find("Not support descriptor type."), std::string::npos) << log;
        EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    }
    EXPECT_EQ(Bytes(set), before);
    EXPECT_EQ(FlushLog::Of(&set).size(), flushes);
    FlushLog::Forget(&set);
}

TEST_F(DescriptorSetTest, ATemplateAppliesItsEntriesInTheGivenOrder)
{
    const DescriptorSetLayout& layout =
        Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1), B(2, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1)});
    DescriptorSet& set = Set(layout);
    Buffers src(2);
    // Both entries write binding 2 element 0 last-wins; the later one must
    // win.
    auto* entries = m_host.Allocator().NewArray<Core::DescriptorUpdateTemplateEntry>(3);
    // An info takes 24 bytes, a pointer and two 64-bit values, so offset 0 names the first buffer
    // and 24 the second. Binding 2 first gets buffer 0 and then buffer 1; in any order that puts
    // the last entry before the first, it would end with buffer 0.
    entries[0] = {2, 0, 1, 6, 0, 0};
    entries[1] = {0, 0, 1, 6, 24, 0};
    entries[2] = {2, 0, 1, 6, 24, 0};
    Core::DescriptorUpdateTemplateCreateInfo info{0, 3, entries, 0, &layout, 0, nullptr, 0};
    {
        Core::DescriptorUpdateTemplate update;
        ASSERT_EQ(update.Init(&info, m_host.Allocator()), EC_SUCCESS);
        update.UpdateDescriptorSet(&set, src.infos.data());
    }
    EXPECT_EQ(Read64(set.GetCpuAddress() + Slot(set, 6, 0, 0)), src.Address(1));
    EXPECT_EQ(Read64(set.GetCpuAddress() + Slot(set, 6, 2, 0)), src.Address(1));
    FlushLog::Forget(&set);
}

// ---- copies -----------------------------------------------------------------------

void Copy(DescriptorSet& dst, const DescriptorSet& src, uint32_t srcBinding, uint32_t srcElement,
          uint32_t dstBinding, uint32_t dstElement, uint32_t count)
{
    // The copy structure holds its source by non-const pointer, like the destination, hence the
    // cast. The source's layout, address and variable count are passed next to it, as the
    // destination needs them to find the records it reads.
    const Core::CopyDescriptorSet copy{const_cast<DescriptorSet*>(&src), srcBinding, srcElement, &dst,
                                       dstBinding, dstElement, count};
    dst.UpdateDescrSetsByCopy(copy, *src.GetLayout(), src.GetAddress(), src.GetVariableDescriptorCount());
}

TEST_F(DescriptorSetTest, CopiesRollOverAndTakeTheDestinationsDynamicIndex)
{
    const DescriptorSetLayout& srcLayout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 2),
                                                   B(1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 2)});
    // Binding 1 is an ordinary uniform buffer and takes no dynamic index, so binding 0 has index 0
    // and binding 2 has indices 1 to 3, although binding 2 is the fourth... third in the layout.
    const DescriptorSetLayout& dstLayout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 1),
                                                   B(1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1),
                                                   B(2, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 3)});
    DescriptorSet& src = Set(srcLayout);
    DescriptorSet& dst = Set(dstLayout);
    Buffers buffers(4);
    // One write of four fills both source bindings, so buffers 0 and 1 are in binding 0 and
    // buffers 2 and 3 in binding 1.
    src.UpdateDescrSetsByWrite({0, 0, 4, 8, nullptr, buffers.infos.data(), nullptr, nullptr, nullptr});

    // 3 from element 1 of the 2-element binding 0: source 0/1, then 1/0, 1/1.
    Copy(dst, src, 0, 1, 2, 0, 3);
    const uint8_t* memory = dst.GetCpuAddress();
    const uint32_t order[3] = {1, 2, 3};
    for (uint32_t e = 0; e < 3; ++e) {
        const uint8_t* csharp = memory + Slot(dst, 8, 2, e);
        EXPECT_EQ(Read64(csharp), buffers.Address(order[e])) << e;
        // Binding 2 starts at dynamic index 1 (binding 0 holds index 0).
        EXPECT_EQ(csharp[12], static_cast<uint8_t>(0x01 | ((1 + e) << 1))) << e;
    }
    // Binding 0 to binding 0: index 0 here, though the source element had 1.
    Copy(dst, src, 0, 1, 0, 0, 1);
    EXPECT_EQ(memory[Slot(dst, 8, 0, 0) + 12], 0x01);
    FlushLog::Forget(&src);
    FlushLog::Forget(&dst);
}

TEST_F(DescriptorSetTest, CopiesCarryExtraRecordsAndSamplerHalves)
{
    const DescriptorSetLayout& layout =
        Layout({B(0, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 1), B(1, Core::DESCRIPTOR_INDEX_STORAGE_IMAGE, 1)});
    // Both sets have the same layout, so one offset is good for both and the ranges below can be
    // compared directly.
    DescriptorSet& src = Set(layout);
    DescriptorSet& dst = Set(layout);
    PatternView pv;
    Core::Sampler sampler;
    const uint8_t ssharp[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Core::ViewDescriptorTestAccess::SetSsharp(sampler, ssharp);
    const Core::DescriptorImageInfo image = {&sampler, &pv.view, 0};
    src.UpdateDescrSetsByWrite({0, 0, 1, 1, &image, nullptr, nullptr, nullptr, nullptr});
    src.UpdateDescrSetsByWrite({1, 0, 1, 3, &image, nullptr, nullptr, nullptr, nullptr});
    Copy(dst, src, 0, 0, 0, 0, 1);
    Copy(dst, src, 1, 0, 1, 0, 1);
    // Records, extra records and the sampler half all match the source.
    struct Range {
        const char* name;
        uint32_t offset;
        uint32_t size;
    };
    const Range ranges[] = {
        {"texture", Slot(src, 1, 0, 0), 32},
        {"texture extra", layout.GetBindingExtraMemoryOffset(1, 0, 0, 0), 72},
        {"sampler half", Slot(src, 0, layout.GetCombineSeparateBindingIndex(0), 0), 16},
        {"storage image", Slot(src, 3, 1, 0), 32},
        {"storage extra", layout.GetBindingExtraMemoryOffset(3, 1, 0, 0), 16},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(std::memcmp(dst.GetCpuAddress() + r.offset, src.GetCpuAddress() + r.offset, r.size), 0);
        // and the source held the view's records, not the defaults
        EXPECT_NE(std::memcmp(dst.GetCpuAddress() + r.offset, std::array<uint8_t, 72>{}.data(), r.size), 0);
    }
    // Compares with the sampler's own bytes, so that the destination is known to hold the right
    // sampler and not merely the same bytes as the source.
    EXPECT_EQ(std::memcmp(dst.GetCpuAddress() + Slot(src, 0, layout.GetCombineSeparateBindingIndex(0), 0), ssharp, 16),
              0);
    FlushLog::Forget(&src);
    FlushLog::Forget(&dst);
}

// A copy of many descriptors moves every element's records to the element
// it pairs with, across the ends of bindings on either side, and nothing
// else: each byte of the source differs, so a record taken from the wrong
// element or a block running past its binding shows.
TEST_F(DescriptorSetTest, ArrayCopiesPairEveryElementAcrossBindingEnds)
{
    constexpr Core::DescriptorTypeIndex kCombined = Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER;
    constexpr Core::DescriptorTypeIndex kUniform = Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER;
    // Both sides have seven combined descriptors, divided 4 and 3 here and 2 and 5 there. The ends
    // of the bindings therefore fall at different points, and the copy must move on in source and
    // destination independently.
    const DescriptorSetLayout& srcLayout = Layout({B(0, kCombined, 4), B(1, kCombined, 3), B(2, kUniform, 12)});
    const DescriptorSetLayout& dstLayout = Layout({B(0, kCombined, 2), B(1, kCombined, 5), B(2, kUniform, 12)});
    DescriptorSet& src = Set(srcLayout);
    DescriptorSet& dst = Set(dstLayout);
    // Fills the whole source, its extra records and descriptors included. Since 7 is odd, the
    // values repeat only every 256 bytes, so two nearby records differ in each byte.
    for (uint32_t i = 0; i < src.GetMemorySize(); ++i) {
        src.GetCpuAddress()[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::memset(dst.GetCpuAddress(), 0xEE, dst.GetMemorySize());
    // Source 0/1-0/3 and 1/0 to destination 0/1, 1/0-1/2; source 2/2-2/11
    // to destination 2/0-2/9.
    Copy(dst, src, 0, 1, 0, 1, 4);
    Copy(dst, src, 2, 2, 2, 0, 10);
    struct Pair {
        Core::DescriptorTypeIndex type;
        uint32_t srcBinding, srcElement, dstBinding, dstElement;
    };
    // The uniform buffers' pair is the first of a run of ten.
    const Pair pairs[] = {{kCombined, 0, 1, 0, 1}, {kCombined, 0, 2, 1, 0}, {kCombined, 0, 3, 1, 1},
                          {kCombined, 1, 0, 1, 2}, {kUniform, 2, 2, 2, 0}};
    // Taken from the set for its size alone; the next line overwrites it with the background byte,
    // and the expected records are then laid over that.
    std::vector<uint8_t> expected = Bytes(dst);
    std::fill(expected.begin(), expected.end(), 0xEE);
    // Copies one record from the source's memory to the place in the expected image where it
    // belongs, with each offset computed from its own set's layout.
    auto take = [&](uint32_t dstOffset, uint32_t srcOffset, uint32_t size) {
        std::memcpy(expected.data() + dstOffset, src.GetCpuAddress() + srcOffset, size);
    };
    for (const Pair& p : pairs) {
        const uint32_t count = p.type == kUniform ? 10 : 1;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t se = p.srcElement + k;
            const uint32_t de = p.dstElement + k;
            if (p.type == kUniform) {
                take(Slot(dst, kUniform, p.dstBinding, de), Slot(src, kUniform, p.srcBinding, se), 16);
                continue;
            }
            // A combined descriptor moves in three pieces that lie apart: 32 bytes of texture, 72
            // bytes of extra record and 16 bytes of sampler. A uniform buffer has just its 16
            // bytes.
            take(Slot(dst, kCombined, p.dstBinding, de), Slot(src, kCombined, p.srcBinding, se), 32);
            take(dstLayout.GetBindingExtraMemoryOffset(kCombined, p.dstBinding, 0, de),
                 srcLayout.GetBindingExtraMemoryOffset(kCombined, p.srcBinding, 0, se), 72);
            take(Slot(dst, Core::DESCRIPTOR_INDEX_SAMPLER, dstLayout.GetCombineSeparateBindingIndex(p.dstBinding), de),
                 Slot(src, Core::DESCRIPTOR_INDEX_SAMPLER, srcLayout.GetCombineSeparateBindingIndex(p.srcBinding), se),
                 16);
        }
    }
    const std::vector<uint8_t> got = Bytes(dst);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "byte " << i;
    }
    FlushLog::Forget(&src);
    FlushLog::Forget(&dst);
}

TEST_F(DescriptorSetTest, InlineBlockCopiesSplitAndEndWithoutAnInlineArea)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 16),
                                                B(1, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 16),
                                                B(2, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1)});
    DescriptorSet& src = Set(layout);
    DescriptorSet& dst = Set(layout);
    uint8_t bytes[16];
    for (uint8_t i = 0; i < 16; ++i) {
        bytes[i] = static_cast<uint8_t>(0x30 + i);
    }
    const Core::InlineUniformBlockData data{16, bytes};
    src.UpdateDescrSetsByWrite({0, 0, 16, 11, nullptr, nullptr, nullptr, &data, nullptr});
    // 8 bytes from offset 4 to offset 12: 4 at 12-15, 4 at 0 of the next.
    Copy(dst, src, 0, 4, 0, 12, 8);
    const uint8_t* first = dst.GetCpuAddress() + layout.GetBindingInlineUniformBlockoffset(0, 0);
    const uint8_t* second = dst.GetCpuAddress() + layout.GetBindingInlineUniformBlockoffset(1, 0);
    EXPECT_EQ(std::memcmp(first + 12, bytes + 4, 4), 0);
    EXPECT_EQ(std::memcmp(second, bytes + 8, 4), 0);
    EXPECT_EQ(second[4], 0);

    // A run that reaches a binding without inline data ends there.
    const std::vector<uint8_t> before = Bytes(dst);
    // The source binding is a uniform buffer, so there are no inline bytes to read from the start.
    // The copy gives a warning and leaves all of the destination as it was.
    const std::string log = Logged([&] { Copy(dst, src, 2, 0, 1, 0, 32); });
    EXPECT_NE(log.find("without inline data"), std::string::npos) << log;
    EXPECT_EQ(Bytes(dst), before);
    FlushLog::Forget(&src);
    FlushLog::Forget(&dst);
}

// ---- transfer updates ---------------------------------------------------------------

TEST_F(DescriptorSetTest, TransferUpdatesPlaceTheViewsTsharpAndSlotNineTakesTheStencilOne)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 1),
                                                B(1, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 1),
                                                B(2, Core::DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER, 1),
                                                B(3, Core::DESCRIPTOR_INDEX_STORAGE_BUFFER, 1)});
    DescriptorSet& set = Set(layout);
    // A depth-stencil view of D32_SFLOAT_S8_UINT with the depth aspect:
    // plane slot 0 is depth, slot 1 the separate stencil descriptor.
    Core::Image image;
    ASSERT_EQ(image.Init(SampledImageInfo(VK_FORMAT_D32_SFLOAT_S8_UINT), Core::HostMemAllocator(), nullptr),
              EC_SUCCESS);
    Core::ImageView view(130, 1);
    Core::ViewDescriptorTestAccess::SetImage(view, &image);
    Core::TextureExtraInfo extra{};
    uint8_t depth[32];
    uint8_t stencil[32];
    std::memset(depth, 0xD0, sizeof(depth));
    std::memset(stencil, 0x5C, sizeof(stencil));
    Core::ViewDescriptorTestAccess::SetPlane(view, 0, depth, &extra);
    Core::ViewDescriptorTestAccess::SetPlane(view, 1, stencil, &extra);
    // The fields after the view are the slot, one that is 0 throughout, the layer, the dropping of
    // compression and the keeping of the packed format. A layer of 0xFFFFFFFF asks for no
    // particular one and leaves the view's own base layer.
    const Core::DescriptorSetUpdateInfoForTransfer colour{&view, 0, 0, 0xFFFFFFFF, false, false};
    const Core::DescriptorSetUpdateInfoForTransfer slot9{&view, 9, 0, 0xFFFFFFFF, false, false};
    // The transfer updates report by return value: 0 when the descriptor was stored, 1 when it was
    // refused. Both updates use the same view, so the slot in the info alone decides between the
    // depth and the stencil texture.
    EXPECT_EQ(set.UpdateImageViewInternal(0, 2, colour), 0u);
    EXPECT_EQ(set.UpdateImageViewInternal(1, 2, slot9), 0u);
    EXPECT_EQ(std::memcmp(set.GetCpuAddress() + Slot(set, 2, 0, 0), depth, 32), 0);
    EXPECT_EQ(std::memcmp(set.GetCpuAddress() + Slot(set, 2, 1, 0), stencil, 32), 0);
    // A binding past the table stores nothing.
    EXPECT_EQ(set.UpdateImageViewInternal(9, 2, colour), 1u);

    Core::Buffer buffer;
    buffer.BindBufferMemoryInternal(0x0000004000300000ULL, 4096);
    Core::BufferView texels(Core::ApiMode::VULKAN);
    texels.Init({37, &buffer, 0, 256, false, nullptr});
    // One buffer view serves two kinds of binding. Under type 4 its texture descriptor is stored,
    // and under type 7, further down, its storage buffer descriptor, each of 32 bytes.
    EXPECT_EQ(set.UpdateBufferViewInternal(2, 4, texels, false), 0u);
    EXPECT_EQ(std::memcmp(set.GetCpuAddress() + Slot(set, 4, 2, 0),
                          texels.GetBufferView().GetTextureDescAddress()->descriptor, 32),
              0);
    EXPECT_EQ(set.UpdateBufferViewInternal(3, 7, texels, false), 0u);
    EXPECT_EQ(std::memcmp(set.GetCpuAddress() + Slot(set, 7, 3, 0), texels.GetBufferView().GetStorageBufferAddress(),
                          32),
              0);
    FlushLog::Forget(&set);
}

// A view's Tsharp as a transfer reads it: the packed depth-stencil format
// kept whole or read as depth, one layer, and compression dropped.
TEST_F(DescriptorSetTest, TransferPatchesReadPackedDepthStencilOneLayerAndTheRawForm)
{
    Core::ImageView view(VK_FORMAT_D24_UNORM_S8_UINT, 1);
    // identity tells whether the component selection is to be reset to the default one, which is
    // expected when the packed format is kept and not when it is read as depth.
    const struct {
        const char* name;
        bool keepPacked;
        bool dropCompression;
        uint32_t layer;
        uint32_t viewFormat;
        bool identity;
    } cases[] = {
        {"kept packed", true, false, 0xFFFFFFFF, VK_FORMAT_D24_UNORM_S8_UINT, true},
        {"read as depth, layer 2", false, false, 2, VK_FORMAT_X8_D24_UNORM_PACK32, false},
        {"raw form", false, true, 0xFFFFFFFF, VK_FORMAT_X8_D24_UNORM_PACK32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The texture starts with values that make each change visible: a red selector other than
        // the default, compression on, a metadata address and base layer 5. A field the patch does
        // not concern must keep its value.
        GpuTsharp tsharp{};
        GpuTsharpSetCompSwzlR(&tsharp, GPU_TSHARP_COMP_SWZL_A);
        GpuTsharpSetCompressionEnable(&tsharp, GPU_TSHARP_COMPRESSION_ON);
        GpuTsharpSetHeaderAddress(&tsharp, 0x0000004000ABCD00ULL);
        GpuTsharpSetBaseArrayLayer(&tsharp, 5);
        const Core::DescriptorSetUpdateInfoForTransfer info{&view, 0, 0, c.layer, c.dropCompression, c.keepPacked};
        // The descriptor is changed in place, which is why each case starts from one of its own.
        Core::ResourcesConstraint::PatchTsharpForTransfer(reinterpret_cast<uint8_t*>(&tsharp), info);
        EXPECT_EQ(static_cast<uint32_t>(GpuTsharpGetViewFormat(&tsharp)), c.viewFormat);
        EXPECT_EQ(GpuTsharpGetCompSwzlR(&tsharp), c.identity ? GPU_TSHARP_COMP_SWZL_R : GPU_TSHARP_COMP_SWZL_A);
        EXPECT_EQ(GpuTsharpGetDefaultCompSwiz(&tsharp),
                  c.identity ? GPU_TSHARP_DEFAULT_COMP_SWIZ_ON : GPU_TSHARP_DEFAULT_COMP_SWIZ_OFF);
        // Without a chosen layer the base stays 5; with one it becomes that layer, so the second
        // case expects 2 and not 5 + 2.
        EXPECT_EQ(GpuTsharpGetBaseArrayLayer(&tsharp), c.layer == 0xFFFFFFFF ? 5u : c.layer);
        EXPECT_EQ(GpuTsharpGetCompressionEnable(&tsharp),
                  c.dropCompression ? GPU_TSHARP_COMPRESSION_OFF : GPU_TSHARP_COMPRESSION_ON);
        // Dropping compression clears the header address as well as the enable bit. In the other
        // cases both have to stay.
        EXPECT_EQ(GpuTsharpGetHeaderAddress(&tsharp), c.dropCompression ? 0u : 0x0000004000ABCD00ULL);
    }
}

// ---- descriptor-set tables ----------------------------------------------------------

struct TableDevice {
    // Decides where the entries of a table live: 1 puts them in host memory and 2 in device
    // memory, and a table asked for under 7 fails to initialise.
    uint32_t scheme;
    Core::HostMemAllocator host;
    const Core::DevMemAllocator* devMem;
    uint32_t GetDataDriven2dScheme() const { return scheme; }
    const Core::HostMemAllocator& GetHostMemAllocator() const { return host; }
    const Core::DevMemAllocator* GetDevMemAllocator() const { return devMem; }
};

TEST_F(DescriptorSetTest, ATableFillsTheSlotsItIsGivenAndRefusesTheRest)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1)});
    DescriptorSet& a = Set(layout);
    DescriptorSet& b = Set(layout);
    for (uint32_t scheme : {1u, 2u}) {
        SCOPED_TRACE(scheme);
        // The remaining members have the same meaning for both schemes. The device allocator is
        // given in either case, though only scheme 2 shows a device memory object below.
        const TableDevice device{scheme, m_host.Allocator(), &allocator};
        Core::DescriptorSetTable table(device, m_host.Allocator());
        ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 4}), EC_SUCCESS);
        // Four entries of 16 bytes each. An entry pairs the address of a set with a valid mark,
        // and the table keeps the set pointer for GetDescriptorSet besides.
        EXPECT_EQ(table.GetImpl().GetTableSize(), 64u);
        EXPECT_EQ(table.GetImpl().GetDeviceMemory() != nullptr, scheme == 2);
        DescriptorSet* sets[2] = {&a, &b};
        // The arguments are the sets, the first slot and the count, so these two go to slots 2 and
        // 3.
        table.Update(sets, 2, 2);
        const Core::DescriptorSetEntry* entries = table.GetImpl().GetEntries();
        EXPECT_EQ(table.GetDescriptorSet(2), &a);
        EXPECT_EQ(table.GetDescriptorSet(3), &b);
        EXPECT_EQ(entries[2].valid, 1u);
        EXPECT_EQ(entries[2].address, a.GetAddress());
        EXPECT_EQ(entries[3].address, b.GetAddress());
        EXPECT_EQ(entries[0].valid, 0u);

        const std::string quiet = Logged([&] {
            // Slots 3 and 4 of a table with four: the update is refused as a whole, without a
            // message, so slot 3 still holds b and not a. The next call starts right at the end
            // with a count of 0 and is equally quiet.
            table.Update(sets, 3, 2);
            table.Update(sets, 4, 0);
        });
        EXPECT_EQ(quiet.find("Descriptor set table"), std::string::npos) << quiet;
        EXPECT_EQ(table.GetDescriptorSet(3), &b);
        // In 32 bits 1 + 0xFFFFFFFF wraps to 0, which a plain comparison of the end with the table
        // size would let through. This case is told apart and logged, and nothing is stored.
        const std::string overflow = Logged([&] { table.Update(sets, 1, 0xFFFFFFFF); });
        EXPECT_NE(overflow.find("Descriptor set table update parameters overflow."), std::string::npos);
        EXPECT_EQ(table.GetDescriptorSet(1), nullptr);

        // An emptied slot is invalid and keeps its old address.
        DescriptorSet* none[1] = {nullptr};
        table.Update(none, 2, 1);
        EXPECT_EQ(entries[2].valid, 0u);
        EXPECT_EQ(entries[2].address, a.GetAddress());
        EXPECT_EQ(table.GetDescriptorSet(2), nullptr);
    }
    {
        const TableDevice device{2, m_host.Allocator(), &allocator};
        Core::DescriptorSetTable empty(device, m_host.Allocator());
        // A table of no slots is valid and has no entry array. The updates that follow must
        // therefore stop before they touch an entry, whatever first slot and count they name.
        ASSERT_EQ(empty.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 0}), EC_SUCCESS);
        EXPECT_EQ(empty.GetImpl().GetEntries(), nullptr);
        DescriptorSet* sets[1] = {&a};
        for (uint32_t first : {0u, 1u}) {
            empty.Update(sets, first, 0);
            empty.Update(sets, first, 1);
        }
        EXPECT_EQ(empty.GetDescriptorSetCount(), 0u);
    }
    {
        const TableDevice device{7, m_host.Allocator(), &allocator};
        Core::DescriptorSetTable unknown(device, m_host.Allocator());
        EXPECT_EQ(unknown.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 2}), EC_INITIALIZATION_FAILED);
    }
    FlushLog::Forget(&a);
    FlushLog::Forget(&b);
}

// Every flush of a table's device memory, as (offset, size).
std::vector<std::pair<uint64_t, uint64_t>> g_tableSyncs;

// Appends without a lock, as the test that installs it makes all its table updates on one thread.
void ObserveTableSync(const Core::DescriptorSetTableInternal*, uint64_t offset, uint64_t size)
{
    g_tableSyncs.emplace_back(offset, size);
}

TEST_F(DescriptorSetTest, ATableInDeviceMemoryFlushesOnlyTheEntriesAnUpdateTouched)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1)});
    DescriptorSet& a = Set(layout);
    // The list is a global, so it has to be emptied in case the test runs more than once in a
    // process.
    g_tableSyncs.clear();
    Core::DescriptorSetTableInternal::SetSyncObserver(&ObserveTableSync);
    {
        const TableDevice device{2, m_host.Allocator(), &allocator};
        Core::DescriptorSetTable table(device, m_host.Allocator());
        ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 4}), EC_SUCCESS);
        ASSERT_NE(table.GetImpl().GetDeviceMemory(), nullptr);
        EXPECT_EQ(table.GetImpl().GetDeviceMemory()->GetSize(), 64u);
        // The second set is null on purpose: clearing a slot changes its entry too, so it must be
        // part of the flush. Slots 1 and 2 cover 2 * 16 bytes from offset 16.
        DescriptorSet* sets[2] = {&a, nullptr};
        table.Update(sets, 1, 2);
        const Core::DescriptorSetEntry* entries = table.GetImpl().GetEntries();
        EXPECT_EQ(entries[1].valid, 1u);
        EXPECT_EQ(entries[1].address, a.GetAddress());
        EXPECT_EQ(entries[2].valid, 0u);
        EXPECT_EQ(entries[0].valid, 0u);
        EXPECT_EQ(entries[3].valid, 0u);
        // Bytes 16-47, once.
        EXPECT_EQ(g_tableSyncs, (std::vector<std::pair<uint64_t, uint64_t>>{{16, 32}}));

        // A host-memory table has nothing to flush; an empty one allocates
        // nothing.
        const TableDevice host{1, m_host.Allocator(), &allocator};
        Core::DescriptorSetTable inHost(host, m_host.Allocator());
        ASSERT_EQ(inHost.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 4}), EC_SUCCESS);
        inHost.Update(sets, 0, 2);
        Core::DescriptorSetTable empty(device, m_host.Allocator());
        ASSERT_EQ(empty.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 0}), EC_SUCCESS);
        EXPECT_EQ(empty.GetImpl().GetDeviceMemory(), nullptr);
        EXPECT_EQ(g_tableSyncs.size(), 1u);
    }
    // The observer is shared by all tables, so it is taken out before later tests make theirs.
    Core::DescriptorSetTableInternal::SetSyncObserver(nullptr);
    FlushLog::Forget(&a);
}

// ---- threads ----------------------------------------------------------------------

TEST_F(DescriptorSetTest, UpdatesOfDifferentSetsRunBesideAllocationsOfTheirPool)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 4)});
    // Each set takes four descriptors, so the two written sets and the one that comes and goes use
    // at most 12 of 64 and three of the eight slots. Each of the 200 allocations is thus expected
    // to succeed.
    Core::DescriptorPool& pool = Pool(8, {{Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 64}});
    // Both sets are allocated before any thread starts. From then on the main thread leaves the
    // pool alone, and the allocating thread is its one user.
    DescriptorSet* sets[2] = {pool.AllocateDescriptorSet(layout, 0), pool.AllocateDescriptorSet(layout, 0)};
    ASSERT_NE(sets[0], nullptr);
    ASSERT_NE(sets[1], nullptr);
    // The pool's own calls are made on one thread, as Vulkan requires.
    std::atomic<int> running{3};
    std::vector<std::thread> threads;
    Buffers buffers(4);
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // captured by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                sets[t]->UpdateDescrSetsByWrite({0, 0, 4, 6, nullptr, buffers.infos.data(), nullptr, nullptr, nullptr});
            }
            --running;
        });
    }
    // A plain int is enough: one thread changes it, and the main thread reads it after joining
    // that thread.
    int allocated = 0;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            DescriptorSet* set = pool.AllocateDescriptorSet(layout, 0);
            if (set != nullptr) {
                ++allocated;
                pool.FreeDescriptorSet(*set);
                // The pointer serves as a key here, so using it after the free is fine. Without
                // this the log would grow under one address through all the rounds.
                FlushLog::Forget(set);
            }
        }
        --running;
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(allocated, 200);
    for (DescriptorSet* set : sets) {
        for (uint32_t e = 0; e < 4; ++e) {
            EXPECT_EQ(Read64(set->GetCpuAddress() + Slot(*set, 6, 0, e)), buffers.Address(e));
        }
        FlushLog::Forget(set);
    }
}

// ---- cache cleaning -----------------------------------------------------------------

constexpr uint64_t kLine = Base::BaseMemory::CACHE_LINE_BYTES;

// The cache lines, by address, that the given byte ranges of the set's
// memory lie on.
std::set<uint64_t> LineSet(const DescriptorSet& set, const std::vector<std::pair<uint64_t, uint64_t>>& ranges)
{
    std::set<uint64_t> lines;
    for (const auto& [offset, size] : ranges) {
        for (uint64_t line = (set.GetAddress() + offset) / kLine; line <= (set.GetAddress() + offset + size - 1) / kLine;
             ++line) {
            lines.insert(line);
        }
    }
    return lines;
}

uint64_t LinesOf(const DescriptorSet& set, uint64_t offset, uint64_t size)
{
    return LineSet(set, {{offset, size}}).size();
}

// The lines the flushes cleaned, each inside the first `limit` bytes (the
// set's memory unless named); a line cleaned twice fails.
std::set<uint64_t> FlushedLines(const DescriptorSet& set, const std::vector<std::pair<uint64_t, uint64_t>>& flushes,
                                uint64_t limit = 0)
{
    std::set<uint64_t> lines;
    for (const auto& flush : flushes) {
        // A limit of 0 means the size of the set. A caller passes a larger one when the set sits
        // in a bigger block whose old dirty ranges are flushed along with it.
        EXPECT_LE(flush.first + flush.second, limit != 0 ? limit : set.GetMemorySize());
        for (const uint64_t line : LineSet(set, {flush})) {
            // insert reports false when the line is already there, which means that an earlier
            // flush in the list cleaned it.
            EXPECT_TRUE(lines.insert(line).second) << "line " << line << " cleaned twice";
        }
    }
    return lines;
}

// A set of many uniform buffers spans many cache lines: each update must
// clean the lines it wrote, not the set, nor the lines between two writes
// far apart in one call (nor between a storage buffer's record and its
// size record).  An application layout that allows no update while bound
// leaves the cleaning to the bind (SyncDeviceMemory), which then cleans
// every line written since, each once; one that does cleans at each write.
TEST_F(DescriptorSetTest, AnUpdateCleansOnlyTheLinesItWroteAtTheBindOrAtOnce)
{
    const uint32_t updateAfterBind = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT;
    const uint32_t unusedWhilePending = VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT;
    struct Case {
        const char* name;
        uint32_t flags;  // of binding 0
        // Tells when the cleaning is expected. The flag sits on binding 0 alone, yet the case
        // applies to writes of the other two bindings as well: one such binding puts the whole
        // layout into this mode.
        bool atOnce;
    };
    const Case cases[] = {
        {"no binding flag: at the bind", 0, false},
        {"update after bind: at once", updateAfterBind, true},
        {"unused while pending: at once", unusedWhilePending, true},
    };
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    Buffers src(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DescriptorSetLayout& layout =
            Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 64), B(1, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK, 256),
                    B(2, Core::DESCRIPTOR_INDEX_STORAGE_BUFFER, 1)},
                   {c.flags, 0, 0});
        DescriptorSet& set = Set(layout);
        // The set has to span many lines, or cleaning all of it could not be told from cleaning a
        // few.
        ASSERT_GT(LinesOf(set, 0, set.GetMemorySize()), 16u);
        // A fresh set is cleaned whole, once, when it is made or first bound.
        set.SyncDeviceMemory();
        FlushLog::Forget(&set);

        // One descriptor write and the bytes it writes.
        struct Write {
            // The call is stored and run later, so that the loop can read the line counter right
            // before and after it.
            std::function<void()> run;
            Ranges ranges;
        };
        // Makes the write and the byte range it should touch together. element and count are
        // captured by value because the returned function runs after this lambda has ended; set
        // and src live as long as the case.
        const auto uniform = [&](uint32_t element, uint32_t count = 1) {
            return Write{[&set, &src, element, count] {
                             set.UpdateDescrSetsByWrite({0, element, count, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER,
                                                         nullptr, src.infos.data(), nullptr, nullptr, nullptr});
                         },
                         {{Slot(set, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 0, element), 16 * count}}};
        };
        // The start of the block's bytes within the set, to which the byte offset of the write is
        // added to get the range expected to change.
        const uint32_t block = layout.GetBindingInlineUniformBlockoffset(1, 0);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        const Core::InlineUniformBlockData inlineData{4, bytes};
        const Write inlineBytes = {[&] {
                                       set.UpdateDescrSetsByWrite({1, 100, 4, Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK,
                                                                   nullptr, nullptr, nullptr, &inlineData, nullptr});
                                   },
                                   {{block + 100, 4}}};
        ASSERT_NE(layout.GetExtraSize(Core::DESCRIPTOR_INDEX_STORAGE_BUFFER, 0), 0u);
        // One storage buffer write touches two ranges, the 32-byte descriptor and the 4-byte size
        // record in the extra area.
        const Ranges storageRanges = {
            {Slot(set, Core::DESCRIPTOR_INDEX_STORAGE_BUFFER, 2, 0), 32},
            {layout.GetBindingExtraMemoryOffset(Core::DESCRIPTOR_INDEX_STORAGE_BUFFER, 2, 0, 0), 4}};
        // The size record lies lines away from the descriptor.
        ASSERT_GT(*LineSet(set, {storageRanges[1]}).begin(), *LineSet(set, {storageRanges[0]}).rbegin() + 1);
        const Write storage = {[&] {
                                   set.UpdateDescrSetsByWrite({2, 0, 1, Core::DESCRIPTOR_INDEX_STORAGE_BUFFER, nullptr,
                                                               src.infos.data(), nullptr, nullptr, nullptr});
                               },
                               storageRanges};

        struct Update {
            const char* name;
            std::vector<Write> writes;  // one call's
            // How many flushes the bind makes (0: not checked).
            size_t flushesAtBind;
        };
        // Each count at the end follows from the distances: neighbouring writes are joined to one
        // flush and distant ones stay apart. The 0 in the last entry is for a case where the set
        // may join some of the writes as it sees fit.
        const Update updates[] = {
            {"one element", {uniform(17)}, 1},
            {"three elements", {uniform(5, 3)}, 1},
            {"four inline bytes", {inlineBytes}, 1},
            {"a storage buffer and its size record", {storage}, 2},
            {"two elements far apart", {uniform(1), uniform(60)}, 2},
            // Elements 16 and 19 share a line; 20 lies on the next one.
            {"writes on the lines of an earlier one", {uniform(16), uniform(19), uniform(20)}, 1},
            // Every other line, more writes than the set keeps apart.
            {"more far writes than spans", {uniform(0), uniform(8), uniform(16), uniform(24), uniform(32), uniform(40),
                                            uniform(48)}, 0},
        };
        for (const Update& u : updates) {
            SCOPED_TRACE(u.name);
            const std::vector<uint8_t> before = Bytes(set);
            // The counter belongs to the calling thread, so differences taken around a call count
            // what this thread cleaned in it and nothing else.
            const uint64_t linesBefore = Base::BaseMemory::LinesCleanedOnThisThread();
            Ranges written;
            uint64_t atUpdate = 0;
            for (const Write& w : u.writes) {
                const uint64_t linesBeforeWrite = Base::BaseMemory::LinesCleanedOnThisThread();
                w.run();
                const uint64_t lines = Base::BaseMemory::LinesCleanedOnThisThread() - linesBeforeWrite;
                written.insert(written.end(), w.ranges.begin(), w.ranges.end());
                atUpdate += lines;
                if (c.atOnce) {
                    // Each write cleans its own lines, each once.
                    EXPECT_EQ(lines, LineSet(set, w.ranges).size());
                    EXPECT_EQ(FlushedLines(set, FlushLog::Of(&set)), LineSet(set, w.ranges));
                    FlushLog::Forget(&set);
                }
            }
            set.SyncDeviceMemory();  // what the bind does
            const uint64_t cleaned = Base::BaseMemory::LinesCleanedOnThisThread() - linesBefore;
            // Only the bytes named changed.
            const std::vector<uint8_t> after = Bytes(set);
            const auto inWritten = [&](uint64_t i) {
                for (const auto& [offset, size] : written) {
                    if (i >= offset && i < offset + size) {
                        return true;
                    }
                }
                return false;
            };
            for (uint64_t i = 0; i < after.size(); ++i) {
                if (!inWritten(i)) {
                    ASSERT_EQ(after[i], before[i]) << i;
                }
            }
            // In the at-once cases the writes account for all the lines and the bind adds none. In
            // the other case the writes clean nothing and all of it falls to the bind.
            EXPECT_EQ(atUpdate, c.atOnce ? cleaned : 0u);
            if (!c.atOnce) {
                // Every line written is cleaned, once; while the writes
                // lie on few enough places, no other line is.
                const auto flushes = FlushLog::Of(&set);
                const std::set<uint64_t> flushed = FlushedLines(set, flushes);
                const std::set<uint64_t> wanted = LineSet(set, written);
                // Two independent measures have to agree: the lines counted by the cleaning
                // itself, and the lines computed from the ranges the observer was told.
                EXPECT_EQ(cleaned, flushed.size());
                // std::includes needs both ranges sorted, which a std::set is.
                EXPECT_TRUE(std::includes(flushed.begin(), flushed.end(), wanted.begin(), wanted.end()));
                if (u.flushesAtBind != 0) {
                    EXPECT_EQ(flushed, wanted);
                    EXPECT_EQ(flushes.size(), u.flushesAtBind);
                } else {
                    // Kept together, the writes would clean every line
                    // between the first and the last.
                    EXPECT_LT(flushed.size(), *wanted.rbegin() - *wanted.begin() + 1);
                }
            }
            FlushLog::Forget(&set);
            // Nothing written since: a second bind cleans nothing.
            set.SyncDeviceMemory();
            // Measured from the same start as cleaned, so any line cleaned by this second call
            // would show as a difference.
            EXPECT_EQ(Base::BaseMemory::LinesCleanedOnThisThread() - linesBefore, cleaned);
            EXPECT_TRUE(FlushLog::Of(&set).empty());
        }
    }
}

// Lines an update left dirty are cleaned before the set's memory goes back
// (a freed set's block goes back with its pool), so that they are never
// written back over the memory's next user.
TEST_F(DescriptorSetTest, FreeingASetCleansWhatItsUpdatesLeftDirtyBeforeItsMemoryGoesBack)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 32)});
    Core::DescriptorPool& pool = Pool(1, {{Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 32}});
    DescriptorSet* set = pool.AllocateDescriptorSet(layout, 0);
    ASSERT_NE(set, nullptr);
    // Cleans the contents that allocation wrote. After this the one write below is all that is
    // dirty, and the count expected at the end is that of a single record.
    set->SyncDeviceMemory();
    Buffers src(1);
    set->UpdateDescrSetsByWrite({0, 9, 1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, nullptr, src.infos.data(), nullptr,
                                 nullptr, nullptr});
    const uint64_t slot = Slot(*set, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 0, 9);
    // Computed while the set still has its memory, since the lines depend on its address.
    const uint64_t expected = LinesOf(*set, slot, 16);
    const uint64_t before = Base::BaseMemory::LinesCleanedOnThisThread();
    pool.FreeDescriptorSet(*set);
    // The free alone may leave the block in its slot, so the pool has to go as well before the
    // memory is returned. The count is taken over both steps.
    m_pools.clear();
    EXPECT_EQ(Base::BaseMemory::LinesCleanedOnThisThread() - before, expected);
    FlushLog::Forget(set);
}

// A freed set leaves its block in its slot: the slot's next set takes it
// without a device allocation and starts as a fresh set does; a set that
// needs more gives it back (cleaning what the last set left dirty) and
// takes a block of its own; the pool gives every block back.
TEST_F(DescriptorSetTest, AFreedSetsBlockServesItsSlotsNextSetAndGoesBackWithThePool)
{
    const DescriptorSetLayout& small = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 4)});
    const DescriptorSetLayout& big = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 40)});
    // Taken before any set is made. Clearing m_pools at the end also destroys the two helper pools
    // behind fresh and freshBig, so the count must come back to this value.
    const int liveBefore = host.Live();
    // Contents of a new set to compare with. They can be compared between sets because a layout of
    // uniform buffers alone has no descriptors that point into the set itself.
    const std::vector<uint8_t> fresh = Bytes(Set(small));
    const std::vector<uint8_t> freshBig = Bytes(Set(big));
    Core::DescriptorPool& pool = Pool(1, {{Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 64}});
    Buffers src(1);
    const Core::WriteDescriptorSet write = {0, 2, 1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, nullptr, src.infos.data(),
                                            nullptr, nullptr, nullptr};

    DescriptorSet* a = pool.AllocateDescriptorSet(small, 0);
    ASSERT_NE(a, nullptr);
    Core::DeviceMemory* memory = a->GetDeviceMemory();
    a->UpdateDescrSetsByWrite(write);
    // Makes sure the written set really differs from a new one. Otherwise the later check that the
    // reused block starts fresh would prove nothing.
    ASSERT_NE(Bytes(*a), fresh);
    pool.FreeDescriptorSet(*a);
    // The freed set reports no memory although its block is kept, because the block now belongs to
    // the slot.
    EXPECT_EQ(a->GetDeviceMemory(), nullptr);
    EXPECT_EQ(a->GetMemorySize(), 0u);
    const int liveKept = host.Live();

    DescriptorSet* b = pool.AllocateDescriptorSet(small, 0);
    // The pool has a single slot, so the same set object comes back. Comparing the memory pointer
    // and the live count then shows that the block was reused and nothing new was allocated.
    ASSERT_EQ(b, a);
    EXPECT_EQ(b->GetDeviceMemory(), memory);
    EXPECT_EQ(host.Live(), liveKept);
    EXPECT_EQ(Bytes(*b), fresh);
    EXPECT_EQ(pool.GetRemaining()[Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER], 60u);

    // b is cleaned whole at its first bind; what it writes after that is
    // dirty when it is freed.
    b->SyncDeviceMemory();
    b->UpdateDescrSetsByWrite(write);
    const uint64_t slot = Slot(*b, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 0, 2);
    pool.FreeDescriptorSet(*b);
    // The log is keyed by the set object, which the next allocation uses again. What is found
    // afterwards was therefore flushed during that allocation.
    FlushLog::Forget(b);
    DescriptorSet* c = pool.AllocateDescriptorSet(big, 0);
    ASSERT_EQ(c, a);
    // The old block is too small for 40 buffers and is returned, which flushes the one record
    // written after the last bind. The new block's contents are not in the list, as they wait for
    // the first bind.
    EXPECT_EQ(FlushLog::Of(c), (std::vector<std::pair<uint64_t, uint64_t>>{{slot, 16}}));
    EXPECT_EQ(Bytes(*c), freshBig);
    FlushLog::Forget(c);

    pool.FreeDescriptorSet(*c);
    m_pools.clear();
    EXPECT_EQ(host.Live(), liveBefore);
}


// What a freed set left dirty goes with its block to the slot's next set
// as it was, span by span: the next set's first bind cleans the new set's
// memory and the old set's far write, not every line between them.
TEST_F(DescriptorSetTest, TheSpansAFreedSetLeftDirtyReachTheNextSetOfItsSlotApart)
{
    const DescriptorSetLayout& big = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 32)});
    const DescriptorSetLayout& small = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 4)});
    Core::DescriptorPool& pool = Pool(1, {{Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 64}});
    Buffers src(1);
    DescriptorSet* a = pool.AllocateDescriptorSet(big, 0);
    ASSERT_NE(a, nullptr);
    a->SyncDeviceMemory();
    std::vector<std::pair<uint64_t, uint64_t>> left;
    // Elements 1 and 30 lie 29 * 16 = 464 bytes apart, far enough for a flush of everything
    // between them to be noticed. Their offsets are kept, as the layout they come from is not that
    // of the next set.
    for (const uint32_t element : {1u, 30u}) {
        a->UpdateDescrSetsByWrite({0, element, 1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, nullptr, src.infos.data(),
                                   nullptr, nullptr, nullptr});
        left.emplace_back(Slot(*a, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 0, element), 16);
    }
    Core::DeviceMemory* memory = a->GetDeviceMemory();
    // Read before the free, after which the set reports size 0. It is the size of the block, and
    // so the limit for the flushes checked below.
    const uint64_t bigSize = a->GetMemorySize();
    pool.FreeDescriptorSet(*a);
    FlushLog::Forget(a);

    DescriptorSet* b = pool.AllocateDescriptorSet(small, 0);
    ASSERT_EQ(b, a);
    ASSERT_EQ(b->GetDeviceMemory(), memory);
    // The later of the two writes must lie past the end of the new set. Otherwise cleaning the new
    // set whole would cover it anyway.
    ASSERT_LT(b->GetMemorySize(), left[1].first);
    const uint64_t before = Base::BaseMemory::LinesCleanedOnThisThread();
    b->SyncDeviceMemory();
    const uint64_t cleaned = Base::BaseMemory::LinesCleanedOnThisThread() - before;
    // The offsets from the old set can be used with b because the block, and so the address, is
    // the same. The wanted lines are the two old writes and all of the new set, each line once.
    const std::set<uint64_t> wanted = LineSet(*b, {left[0], left[1], {0, b->GetMemorySize()}});
    // The flushes reach past the small set's memory, into the block.
    EXPECT_EQ(FlushedLines(*b, FlushLog::Of(b), bigSize), wanted);
    EXPECT_EQ(cleaned, wanted.size());
    FlushLog::Forget(b);
    pool.FreeDescriptorSet(*b);
}

// A set of a layout with no memory, made in a slot whose block is kept,
// leaves that block's dirty spans alone when it is bound: they are the
// block's, for the slot's next set or the block's return.
TEST_F(DescriptorSetTest, ASetWithoutMemoryLeavesTheKeptBlocksSpansAlone)
{
    const DescriptorSetLayout& small = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 4)});
    const DescriptorSetLayout& empty = Layout({});
    // 60 buffers fit in the pool's 64 but not in a block made for 4, so this layout forces the
    // kept block to be given back.
    const DescriptorSetLayout& big = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 60)});
    Core::DescriptorPool& pool = Pool(1, {{Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 64}});
    Buffers src(1);
    DescriptorSet* a = pool.AllocateDescriptorSet(small, 0);
    ASSERT_NE(a, nullptr);
    a->SyncDeviceMemory();
    a->UpdateDescrSetsByWrite(
        {0, 2, 1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, nullptr, src.infos.data(), nullptr, nullptr, nullptr});
    const std::pair<uint64_t, uint64_t> left{Slot(*a, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 0, 2), 16};
    // The range left dirty, noted while the set still has its layout and memory. It has to turn up
    // unchanged two sets later.
    const uint64_t smallSize = a->GetMemorySize();
    pool.FreeDescriptorSet(*a);
    FlushLog::Forget(a);

    DescriptorSet* bare = pool.AllocateDescriptorSet(empty, 0);
    ASSERT_EQ(bare, a);
    ASSERT_EQ(bare->GetDeviceMemory(), nullptr);
    // The set has no memory of its own, but its slot still holds the block with the dirty range.
    // Flushing that here would leave nothing for the check at the end.
    bare->SyncDeviceMemory();
    EXPECT_TRUE(FlushLog::Of(bare).empty());
    pool.FreeDescriptorSet(*bare);

    // The kept block is too small for this set and goes back, cleaning
    // what the first set left.
    DescriptorSet* next = pool.AllocateDescriptorSet(big, 0);
    ASSERT_EQ(next, a);
    ASSERT_GT(next->GetMemorySize(), smallSize);
    EXPECT_EQ(FlushLog::Of(next), (std::vector<std::pair<uint64_t, uint64_t>>{left}));
    FlushLog::Forget(next);
    pool.FreeDescriptorSet(*next);
}

// A bind that finds the spans taken by another thread's clean still
// running returns only once that clean is done: its command buffer may
// reach the GPU right after.  The first bind is held inside its clean, past
// its first span, by the flush observer.
namespace HeldClean {
// Guards the two flags and the thread id below.
std::mutex g_mutex;
std::condition_variable g_changed;
// Set by the observer once the holding thread is inside its clean. The main thread waits for this
// before it starts the second bind.
bool g_inside = false;
// Set by the main thread to let the held clean go on.
bool g_release = false;
// The one thread that is to be held. It enters its own id before it binds, so that flushes of
// other threads pass the observer freely.
std::thread::id g_holder;

// Holds the chosen thread at its first flush, which is in the middle of a clean of two ranges.
// Other threads return at once, and so does the same thread at its second range, when g_inside is
// already set.
void Observe(const Core::DescriptorSetCommon*, uint64_t, uint64_t)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    if (std::this_thread::get_id() != g_holder || g_inside) {
        return;
    }
    g_inside = true;
    g_changed.notify_all();
    // Waiting releases g_mutex, without which the main thread could neither see g_inside nor set
    // g_release. The predicate covers a release that comes before the wait begins.
    g_changed.wait(lock, [] { return g_release; });
}
}  // namespace HeldClean

TEST_F(DescriptorSetTest, ABindWaitsForTheCleanAnotherBindIsStillRunning)
{
    const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 64)});
    DescriptorSet& set = Set(layout);
    // Gets the first whole clean out of the way, so that the two writes below are the only dirty
    // ranges.
    set.SyncDeviceMemory();
    Buffers src(1);
    // Two spans lines apart: the first bind is held after the first.
    for (uint32_t element : {0u, 60u}) {
        set.UpdateDescrSetsByWrite(
            {0, element, 1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, nullptr, src.infos.data(), nullptr, nullptr, nullptr});
    }
    // The flags are globals and keep their values from an earlier run of this test in the same
    // process.
    HeldClean::g_inside = false;
    HeldClean::g_release = false;
    Core::DescriptorSetCommon::SetSyncObserver(&HeldClean::Observe);
    const auto release = [] {
        std::lock_guard<std::mutex> lock(HeldClean::g_mutex);
        HeldClean::g_release = true;
        HeldClean::g_changed.notify_all();
    };
    std::thread first([&] {
        {
            std::lock_guard<std::mutex> lock(HeldClean::g_mutex);
            HeldClean::g_holder = std::this_thread::get_id();
        }
        set.SyncDeviceMemory();
    });
    // A limit for both waits below, so that a missing clean or a missing wait ends as a failure
    // and not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool inside = false;
    {
        std::unique_lock<std::mutex> lock(HeldClean::g_mutex);
        inside = HeldClean::g_changed.wait_until(lock, deadline, [] { return HeldClean::g_inside; });
    }
    if (!inside) {
        // Release comes before the join, because the thread could still reach the observer late
        // and would then wait for ever. The usual observer is put back before leaving, as it is
        // shared by all tests.
        release();
        first.join();
        Core::DescriptorSetCommon::SetSyncObserver(&FlushLog::Observe);
        FAIL() << "the first bind never cleaned";
    }
    // The counter covers the whole class and may have a value from earlier, so the test looks for
    // a rise above this one.
    const uint64_t waits = Core::DescriptorSetCommon::WaitsForOtherCleans();
    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        set.SyncDeviceMemory();
        secondReturned.store(true, std::memory_order_release);
    });
    // The second bind must come to wait (not return) while the first is
    // held.
    while (Core::DescriptorSetCommon::WaitsForOtherCleans() == waits &&
           !secondReturned.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        // The loop ends when the second bind is counted as waiting, when it has returned, or at
        // the deadline. The two checks that follow tell these outcomes apart.
        std::this_thread::yield();
    }
    EXPECT_FALSE(secondReturned.load(std::memory_order_acquire)) << "returned while the first clean ran";
    EXPECT_GT(Core::DescriptorSetCommon::WaitsForOtherCleans(), waits);
    // Nothing may be joined before this: the first thread waits for the release and the second
    // waits for the first.
    release();
    first.join();
    second.join();
    EXPECT_TRUE(secondReturned.load());
    Core::DescriptorSetCommon::SetSyncObserver(&FlushLog::Observe);
}

// A bind on one thread beside an updater on another (a set whose layout
// allows updates while bound, or one whose binds are being recorded while
// the application writes it): every write the updater finished before a
// bind's clean started is cleaned by then, however the updater's writes
// far apart were being joined meanwhile.  The updater is the only other
// thread that cleans, and it cleans at once or not at all.
TEST_F(DescriptorSetTest, ABindBesideAnUpdaterCleansEveryWriteFinishedBeforeIt)
{
    struct Case {
        const char* name;
        uint32_t flags;
    };
    const Case cases[] = {
        {"no binding flag", 0},
        {"update after bind", VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT},
    };
    constexpr uint32_t kElements = 64;
    constexpr uint32_t kWrites = 400;
    Buffers src(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DescriptorSetLayout& layout = Layout({B(0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, kElements)}, {c.flags});
        DescriptorSet& set = Set(layout);
        set.SyncDeviceMemory();
        FlushLog::Forget(&set);
        // Elements lines apart, in an order that keeps more places dirty
        // than the set keeps apart.
        std::vector<uint32_t> elements;
        std::vector<std::set<uint64_t>> lines;
        for (uint32_t i = 0; i < kWrites; ++i) {
            // Gives 0, 8, 16 up to 56, then 4, 12 up to 60, then starts again from 8. Neighbouring
            // writes are mostly 8 elements, or 128 bytes, apart, so their ranges do not simply
            // grow together.
            elements.push_back((i * 8 + (i / 8) * 4) % kElements);
            // The lines are worked out before the threads start; while they run, these vectors are
            // only read.
            lines.push_back(LineSet(set, {{Slot(set, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 0, elements.back()), 16}}));
        }
        // Before each write the updater notes how many flushes had been
        // logged: only a later flush can have cleaned what it writes.
        std::vector<size_t> flushesBefore(kWrites);
        std::atomic<uint32_t> finished{0};
        std::thread updater([&] {
            for (uint32_t i = 0; i < kWrites; ++i) {
                flushesBefore[i] = FlushLog::Count(&set);
                set.UpdateDescrSetsByWrite({0, elements[i], 1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, nullptr,
                                            src.infos.data(), nullptr, nullptr, nullptr});
                // Published after the write is complete. A binder that sees i + 1 also sees the
                // bytes of write i and its flushesBefore entry.
                finished.store(i + 1, std::memory_order_release);
            }
        });
        // The binder checks, after each of its cleans, that every line of
        // every write finished before it has been flushed since that write
        // began.
        std::map<uint64_t, size_t> lastFlush;  // by line: the last flush that cleaned it, counted from 1
        size_t seenFlushes = 0;
        uint32_t checked = 0;
        for (uint32_t done = 0; done < kWrites;) {
            // Must be read before the bind. Read after it, the number could include writes that
            // finished while the clean was running, and the bind owes those nothing.
            done = finished.load(std::memory_order_acquire);
            set.SyncDeviceMemory();
            const auto flushes = FlushLog::Of(&set);
            // Takes in only the flushes added since the last round. The log also holds those the
            // updater made itself in the update-after-bind case, and these count as cleaning too.
            for (; seenFlushes < flushes.size(); ++seenFlushes) {
                for (const uint64_t line : LineSet(set, {flushes[seenFlushes]})) {
                    lastFlush[line] = seenFlushes + 1;
                }
            }
            for (; checked < done; ++checked) {
                for (const uint64_t line : lines[checked]) {
                    // If 5 flushes were logged before the write began, flushes 1 to 5 are too old
                    // and the line's last flush must be number 6 or later. A line with no flush
                    // reads as 0 from the map and fails as well.
                    EXPECT_GT(lastFlush[line], flushesBefore[checked])
                        << "write " << checked << " of element " << elements[checked] << " not cleaned by a bind after it";
                }
            }
            if (HasFailure()) {
                // Leaves the loop but not the test, since the updater thread still has to be
                // joined.
                break;
            }
        }
        updater.join();
        FlushLog::Forget(&set);
    }
}


// ---- the GLES flavour and the expanded form ----------------------------------------

// A layout as a GLES program declares it: one stage kind, one descriptor
// class, one binding of `slots` descriptors.
class GlesDescriptorSetTest : public DescriptorSetTest {
protected:
    // The command allocator is started here because the sets in these tests take their memory from
    // it and not from a pool.
    void SetUp() override
    {
        DescriptorSetTest::SetUp();
        ASSERT_EQ(commands.Init(), 0u);
    }
    // Goes through InitInternal with the binding built by hand, not through a create info. kind is
    // a stage number: the tests below use 0 for vertex, 4 for fragment and 5 for compute. The
    // layout is kept by the fixture like those of Layout.
    DescriptorSetLayout& GlesLayout(Core::DescriptorType type, uint32_t kind, uint32_t slots,
                                    Core::DescriptorTypeIndex bindingType, Core::ApiMode mode = Core::ApiMode::GLES)
    {
        Core::DescriptorSetLayoutBinding binding;
        binding.SetType(bindingType);
        binding.SetBindingCount(slots);
        binding.SetRegionLocation(0);
        m_layouts.emplace_back(std::make_unique<DescriptorSetLayout>());
        EXPECT_EQ(m_layouts.back()->InitInternal({type, kind, mode}, &binding, 1, m_host.Allocator(), nullptr),
                  EC_SUCCESS);
        return *m_layouts.back();
    }

    Core::CommandMemAllocator commands{reinterpret_cast<uint64_t>(&context), Core::ApiMode::GLES};
};

// Each GLES writer stores the one record its data names at element x
// record size and nothing else; an expanded texture set stores the whole
// 64-byte form and marks it expanded.
TEST_F(GlesDescriptorSetTest, GlesUpdatesStoreOneRecordAtElementTimesRecordSize)
{
    PatternView pv;
    Core::Sampler sampler;
    const uint8_t ssharp[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Core::ViewDescriptorTestAccess::SetSsharp(sampler, ssharp);
    Core::BufferView texel{Core::ApiMode::GLES};
    // Fills all 64 bytes of the descriptor, the expanded half included, though the case below
    // expects 32 of them to be stored.
    std::memset(texel.GetBufferView().GetTextureDescAddress()->descriptor, 0xB7, 64);
    // Samplers and texel buffers are handed over as the address of a pointer, and images as the
    // address of an info. That is why the table below takes the address of this pointer and not
    // the sampler's.
    const Core::Sampler* samplerData = &sampler;
    const Core::DescriptorImageInfo imageData{nullptr, &pv.view, 0};
    const Core::BufferView* texelData = &texel;

    struct Case {
        const char* name;
        Core::DescriptorType type;
        Core::DescriptorTypeIndex index;
        bool expanded;
        const void* data;
        const uint8_t* record;
        uint32_t recordBytes;
    };
    const Case cases[] = {
        {"sampler", Core::DESCRIPTOR_TYPE_SAMPLER, Core::DESCRIPTOR_INDEX_SAMPLER, false, &samplerData, ssharp, 16},
        {"texture", Core::DESCRIPTOR_TYPE_TEXTURE, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, false, &imageData,
         pv.view.GetAddressByAspect()->descriptor, 32},
        {"texture, expanded", Core::DESCRIPTOR_TYPE_TEXTURE, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, true, &imageData,
         pv.view.GetAddressByAspect()->descriptor, 64},
        {"texel buffer", Core::DESCRIPTOR_TYPE_TEXTURE, Core::DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER, false,
         &texelData, texel.GetBufferView().GetTextureDescAddress()->descriptor, 32},
    };
    constexpr uint32_t kElement = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DescriptorSetLayout& layout = GlesLayout(c.type, 4, 8, c.index);
        DescriptorSet set;
        ASSERT_EQ(set.Init(layout, commands, c.expanded), EC_SUCCESS);
        EXPECT_EQ(set.HasExpandedForm(), c.expanded);
        EXPECT_EQ(set.GetApiMode(), Core::ApiMode::GLES);
        set.UpdateDescrSetsForGles({0, kElement, 1, c.index, 0, 0}, c.data);
        // The whole set is expected to be zero apart from one record, which also says that a GLES
        // set starts out as zeros and is not filled with null textures.
        std::vector<uint8_t> expected(set.GetMemorySize(), 0);
        // Keeps the copy below inside the vector should a set be smaller than expected.
        ASSERT_GE(expected.size(), (kElement + 1) * c.recordBytes);
        // Element 3 lies at 3 * 16 = 48 for samplers, 3 * 32 = 96 for plain textures and texel
        // buffers, and 3 * 64 = 192 for expanded textures.
        std::memcpy(expected.data() + kElement * c.recordBytes, c.record, c.recordBytes);
        if (c.expanded) {
            // The mark is not in the view's own descriptor but is added when the record is stored,
            // so it has to be added to the expected bytes by hand.
            GpuTsharpSetExpandedForm(reinterpret_cast<GpuTsharp*>(expected.data() + kElement * c.recordBytes),
                                     GPU_TSHARP_EXPANDED_FORM_ON);
        }
        EXPECT_EQ(Bytes(set), expected);
    }
}

TEST_F(GlesDescriptorSetTest, GlesUpdatesRefuseWhatTheyCannotPlace)
{
    Core::Sampler sampler;
    const uint8_t ssharp[16] = {0xAA};
    Core::ViewDescriptorTestAccess::SetSsharp(sampler, ssharp);
    const Core::Sampler* samplerData = &sampler;
    const Core::Sampler* none = nullptr;
    const DescriptorSetLayout& layout = GlesLayout(Core::DESCRIPTOR_TYPE_SAMPLER, 4, 2, Core::DESCRIPTOR_INDEX_SAMPLER);
    DescriptorSet set;
    ASSERT_EQ(set.Init(layout, commands, false), EC_SUCCESS);
    // All the cases run on one set and each must leave it as it is, so a single snapshot serves
    // for all of them.
    const std::vector<uint8_t> before = Bytes(set);
    struct Case {
        const char* name;
        Core::DescriptorUpdateTemplateEntry entry;
        const void* data;
        const char* message;
    } cases[] = {
        {"past the set", {0, static_cast<uint32_t>(set.GetMemorySize() / 16), 1, 0, 0, 0}, &samplerData,
         "GLES descriptor update past the end of its set."},
        {"no sampler", {0, 0, 1, 0, 0, 0}, &none, "GLES descriptor update without a sampler."},
        {"unknown type", {0, 0, 1, 12, 0, 0}, &samplerData, "Not support descriptor type."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = Logged([&] { set.UpdateDescrSetsForGles(c.entry, c.data); });
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(Bytes(set), before);
    }
}

// The expanded form takes the layout's mode: a GLES set is not pre-filled
// and takes no pool capacity; the expanded form applies to texture sets
// outside bindless mode only and doubles their memory.
TEST_F(GlesDescriptorSetTest, TheExpandedFormFollowsTheLayout)
{
    struct Case {
        const char* name;
        Core::DescriptorType type;
        Core::DescriptorTypeIndex index;
        Core::ApiMode mode;
        // What the caller requests, as against the next field, which is what the set ends up with.
        // They differ for samplers, where the request is ignored and Init still succeeds.
        bool asked;
        bool expanded;
    };
    const Case cases[] = {
        {"GLES textures, expanded", Core::DESCRIPTOR_TYPE_TEXTURE, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE,
         Core::ApiMode::GLES, true, true},
        {"GLES textures, plain", Core::DESCRIPTOR_TYPE_TEXTURE, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE,
         Core::ApiMode::GLES, false, false},
        {"GLES samplers never expand", Core::DESCRIPTOR_TYPE_SAMPLER, Core::DESCRIPTOR_INDEX_SAMPLER,
         Core::ApiMode::GLES, true, false},
        {"Vulkan textures, expanded", Core::DESCRIPTOR_TYPE_TEXTURE, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE,
         Core::ApiMode::VULKAN, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DescriptorSetLayout& layout = GlesLayout(c.type, 4, 4, c.index, c.mode);
        uint32_t variable = 0;
        // The layout's size without the expanded form is the base for the comparison below: a set
        // in the expanded form must take exactly twice as much.
        const uint64_t plain = layout.GetMemorySize(variable, false);
        DescriptorSet set;
        ASSERT_EQ(set.Init(layout, commands, c.asked), EC_SUCCESS);
        EXPECT_EQ(set.HasExpandedForm(), c.expanded);
        EXPECT_EQ(set.GetApiMode(), c.mode);
        EXPECT_EQ(set.GetMemorySize(), c.expanded ? 2 * plain : plain);
        uint32_t taken = 0;
        for (uint32_t count : set.GetCapacity()) {
            taken += count;
        }
        EXPECT_EQ(taken, 0u) << "the layout declares no per-type counts";
        // A Vulkan texture set starts with null textures; a GLES one is
        // written whole by its owner.
        const bool zero = Bytes(set) == std::vector<uint8_t>(set.GetMemorySize(), 0);
        // A set is all zero if it is a GLES set or holds something other than textures. Of the
        // four cases only the Vulkan one must show other bytes.
        EXPECT_EQ(zero, c.mode == Core::ApiMode::GLES || c.type != Core::DESCRIPTOR_TYPE_TEXTURE);
    }
}

// The set-memory allocator asks whichever command allocator its pointer
// names at the time; vertex and fragment sets of classes it does not place
// get no memory.
TEST_F(GlesDescriptorSetTest, TheSetMemoryAllocatorFollowsItsCommandAllocator)
{
    Core::CommandMemAllocator* current = nullptr;
    // Takes the pointer variable itself by reference, so that setting current later redirects this
    // allocator without making a new one. current has to outlive it.
    Core::DescriptorSetMemAllocator setMemory(current);
    const DescriptorSetLayout& textures =
        GlesLayout(Core::DESCRIPTOR_TYPE_TEXTURE, 4, 4, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE);
    DescriptorSet set;
    // With no command allocator to ask, Init fails as if out of device memory, and the set is left
    // without a layout so that it can be initialised again, as is done below with the same object.
    std::string log = Logged([&] { EXPECT_EQ(set.Init(textures, setMemory, false), EC_OUT_OF_DEVICE_MEMORY); });
    EXPECT_NE(log.find("Allocate descriptor set layout memory fail."), std::string::npos) << log;
    EXPECT_EQ(set.GetLayout(), nullptr);

    current = &commands;
    ASSERT_EQ(set.Init(textures, setMemory, false), EC_SUCCESS);
    EXPECT_NE(set.GetCpuAddress(), nullptr);
    EXPECT_EQ(set.GetAddress() % 128, 0u);
    EXPECT_EQ(set.GetDeviceMemory(), nullptr);

    struct Case {
        const char* name;
        Core::DescriptorType type;
        uint32_t kind;
        ErrorCode result;
    } cases[] = {
        {"fragment acceleration structures", Core::DESCRIPTOR_TYPE_ACCEL_STRUCT, 4, EC_OUT_OF_DEVICE_MEMORY},
        {"vertex acceleration structures", Core::DESCRIPTOR_TYPE_ACCEL_STRUCT, 0, EC_OUT_OF_DEVICE_MEMORY},
        {"compute acceleration structures", Core::DESCRIPTOR_TYPE_ACCEL_STRUCT, 5, EC_SUCCESS},
        {"fragment uniform buffers", Core::DESCRIPTOR_TYPE_UNIFORM, 4, EC_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases use a uniform buffer binding, so what is accepted depends on the
        // descriptor class and the stage alone: acceleration structures get memory for compute but
        // not for vertex or fragment.
        const DescriptorSetLayout& layout = GlesLayout(c.type, c.kind, 2, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER);
        DescriptorSet other;
        log = Logged([&] { EXPECT_EQ(other.Init(layout, setMemory, false), c.result); });
        // The refused cases are silent too, unlike the missing command allocator above, which logs
        // a message.
        EXPECT_TRUE(log.empty()) << log;
    }
}

}  // namespace
}  // namespace descriptor_set_test
