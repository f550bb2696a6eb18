// What every command buffer of a device shares, built at device creation on
// the emulated device: the command-area image, the default dynamic state,
// the null job, the chain cache-flush jobs, the dummy draw jobs and the
// shared storage buffers, checked byte for byte in their device memory.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "umd/vulkan/api/tests/test_device.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/mmngr/device_memory.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/command_buffer_device_data.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/shader/compile/internal_program_key.h"

namespace {

using Core::CommandBufferInternal;

template <typename T>
T Read(const uint8_t* p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

void PutFloat(std::vector<uint8_t>& image, size_t byte, float value)
{
    memcpy(image.data() + byte, &value, sizeof(value));
}

// Takes a snapshot through the CPU address, so what the device memory holds later does not change
// the result. The memory must be non-null and at least size bytes long, which is why the tests
// assert the pointer before they call this.
std::vector<uint8_t> Bytes(const Core::DeviceMemory* memory, size_t size)
{
    const auto* cpu = reinterpret_cast<const uint8_t*>(memory->GetCpuAddr());
    return std::vector<uint8_t>(cpu, cpu + size);
}

// Gives each test a fresh device, so a test can rely on nothing having been requested from it
// before. m_object and m_data are borrowed views of that device: they end with vkDestroyDevice and
// are not released here.
class DeviceDataTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The macro carries a fatal failure inside the helper out to SetUp. Without it SetUp would
        // go on and cast a device handle that was never filled in.
        ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(&m_allocator.callbacks, m_instance, m_gpu, m_device));
        m_object = Core::ApiObjectCast<Core::Device*>(m_device);
        m_data = CommandBufferInternal::GetCommandAreaData(*m_object);
        ASSERT_NE(m_data, nullptr);
    }
    void TearDown() override
    {
        // The device goes before its instance, since Vulkan wants child objects destroyed first,
        // and it gets the same callbacks it was created with.
        vkDestroyDevice(m_device, &m_allocator.callbacks);
        vkDestroyInstance(m_instance, nullptr);
        // Only meaningful after both destroy calls: a block still live here is one that the device
        // took from these callbacks and did not return.
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }

    CountingAllocator m_allocator;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    Core::Device* m_object = nullptr;
    const Core::CommandBufferDeviceData* m_data = nullptr;
};

TEST_F(DeviceDataTest, CommandAreaImageAndDefaultViewport)
{
    ASSERT_NE(m_data->commandAreaImageMemory, nullptr);
    ASSERT_NE(m_data->defaultDydMemory, nullptr);
    EXPECT_EQ(m_data->commandAreaImage, m_data->commandAreaImageMemory->GetGpuAddr());
    EXPECT_EQ(m_data->commandAreaImage % 64, 0u);
    const uint64_t dyd = m_data->defaultDydMemory->GetGpuAddr();

    // The expectation starts as all zero and only the non-zero fields are filled in, so a stray
    // byte in a gap between two records fails as well.
    std::vector<uint8_t> expect(3328, 0);
    expect[16] = 4 << 1;            // binning job: JobType 4
    expect[45] = 1 << 3;            // ProvokingVertex 1 for Vulkan
    expect[512 + 78] = 5;           // VrsDrawValue 5 (1x1)
    expect[704 + 16] = 3 << 1;      // compute job: JobType 3, WorkgroupIdMode 0
    expect[896 + 16] = 11 << 1;     // JobType 11 at byte 896
    // Only the low 32 bits of the address are expected, at bytes 1104 to 1107. The bytes after
    // them stay zero in the expectation.
    const uint32_t dydLow = static_cast<uint32_t>(dyd);
    memcpy(expect.data() + 1088 + 16, &dydLow, 4);   // the subpass-shading Dcd::DydPtr
    PutFloat(expect, 1920 + 48, 1.0f);
    PutFloat(expect, 1920 + 52, 1024.0f);
    PutFloat(expect, 1920 + 100, 1.0f);
    // 0.0f is four zero bytes, so this write and the next leave the expectation unchanged. They
    // spell out the two values that lie between the 1.0f entries.
    PutFloat(expect, 1920 + 104, 0.0f);
    PutFloat(expect, 1920 + 108, 0.0f);
    PutFloat(expect, 1920 + 112, 1.0f);
    const std::vector<uint8_t> image = Bytes(m_data->commandAreaImageMemory, 3328);
    // Comparing byte by byte names the offset that differs, and the fatal assertion stops at the
    // first one instead of printing up to 3328 failures.
    for (size_t i = 0; i < image.size(); ++i) {
        ASSERT_EQ(image[i], expect[i]) << "byte " << i;
    }

    // The default dynamic state: a viewport of +-131072, depth 0 to 1, the
    // whole scissor range (maxima stored minus one), nothing else.
    std::vector<uint8_t> vpd(160, 0);
    // As signed numbers 0xFFFE0000 is -131072 and 0x20000 is 131072, while 0x3F800000 is the float
    // 1.0. The last word holds 0xFFFE, or 65534, in both halves: a maximum of 65535 stored minus
    // one. The eleven words cover 44 bytes, and the other 116 must read zero.
    const uint32_t words[11] = {0, 0, 0, 0xFFFE0000u, 0xFFFE0000u, 0x20000u, 0x20000u, 0, 0x3F800000u, 0,
                                0xFFFEFFFEu};
    memcpy(vpd.data(), words, sizeof(words));
    EXPECT_EQ(Bytes(m_data->defaultDydMemory, 160), vpd);
}

TEST_F(DeviceDataTest, NullJobAndChainCacheFlushJobs)
{
    ASSERT_NE(m_data->nullJobMemory, nullptr);
    EXPECT_NE(m_data->nullJob, 0u);
    EXPECT_EQ(Bytes(m_data->nullJobMemory, 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(CommandBufferInternal::GetNullJob(*m_object), m_data->nullJob);

    // Ties an index into cacheFlushJobs to the getter that must return the address of that same
    // entry, so a getter wired to the wrong chain type is caught.
    struct Case {
        uint32_t job;
        uint64_t (*getter)(const Core::Device&);
        uint16_t flags;
    } cases[] = {
        {Core::CACHE_FLUSH_BINNING_RENDERING_CHAIN, CommandBufferInternal::GetCacheFlushJobForBinningRenderingChain,
         0x673},
        {Core::CACHE_FLUSH_BINNING_ONLY_CHAIN, CommandBufferInternal::GetCacheFlushJobForBinningOnlyChain, 0x673},
        {Core::CACHE_FLUSH_RENDERING_ONLY_CHAIN, CommandBufferInternal::GetCacheFlushJobForRenderingOnlyChain, 0xE73},
    };
    std::vector<std::vector<uint8_t>> jobs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        const Core::DeviceJob& job = m_data->cacheFlushJobs[c.job];
        ASSERT_NE(job.memory, nullptr);
        EXPECT_EQ(c.getter(*m_object), job.address);
        std::vector<uint8_t> expect(64, 0);
        expect[16] = 2 << 1;   // JobType 2
        expect[17] = 1;        // JobBarrier
        expect[18] = 3;        // JobIndex 3
        // The 16-bit flags land low byte first: 0x673 gives 0x73 at byte 32 and 0x06 at byte 33,
        // and 0xE73 gives 0x73 and 0x0E.
        memcpy(expect.data() + 32, &c.flags, 2);
        jobs.push_back(Bytes(job.memory, 64));
        EXPECT_EQ(jobs.back(), expect);
    }
    // Only RenderingEnable (flag bit 11) tells the rendering-only job apart.
    EXPECT_EQ(jobs[0], jobs[1]);
    // Bit 11 of the flags is bit 3 of their high byte at offset 33. Clearing it turns 0x0E into
    // 0x06, the value the other two jobs hold, so any further difference would show in the
    // comparison.
    jobs[2][33] &= static_cast<uint8_t>(~(1u << 3));
    EXPECT_EQ(jobs[0], jobs[2]);
}

TEST_F(DeviceDataTest, DummyDrawJobsPerSampleCount)
{
    // Made on the first request only.
    EXPECT_EQ(m_data->dummyDrawJobs[0].memory, nullptr);
    // Counts 0 and 1 share entry 0, 2 has entry 1, and 3 is rounded up to 4, which is entry 2.
    // Larger counts stay at entry 2.
    struct Case {
        uint32_t samples;
        int entry;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {8, 2}, {64, 2}};
    // These requests also create the jobs. The loop further down reads every entry and would stop
    // at its null check if one of them had not been asked for here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        // A pass of more than 4 samples is drawn as 4.
        const uint64_t job = CommandBufferInternal::GetDummyDrawJob(*m_object, c.samples);
        EXPECT_EQ(job, m_data->dummyDrawJobs[c.entry].address);
    }
    for (uint32_t i = 0; i < Core::DEVICE_DUMMY_DRAW_JOBS; ++i) {
        SCOPED_TRACE(i);
        const Core::DeviceJob& entry = m_data->dummyDrawJobs[i];
        ASSERT_NE(entry.memory, nullptr);
        const uint64_t job = entry.address;
        ASSERT_NE(job, 0u);
        // The job and the records it points to share one block, so each pointer below is the job's
        // address plus a fixed offset within these 768 bytes.
        const std::vector<uint8_t> bytes = Bytes(entry.memory, 768);
        std::vector<uint8_t> expect(768, 0);
        expect[16] = 4 << 1;   // JobType 4
        expect[45] = 1 << 3;   // ProvokingVertex 1
        const uint32_t dcd = static_cast<uint32_t>(job + 192);
        memcpy(expect.data() + 32, &dcd, 4);    // Bjd::DcdPtr
        const uint32_t one = 1;
        memcpy(expect.data() + 36, &one, 4);    // Bjd::DrawCount
        // Listed in the order of the 4-byte fields that start at byte 192 + 12, each cut to the
        // low 32 bits of its address. The first is a placeholder until the program has been built
        // below.
        const uint32_t pointers[] = {0 /* PsoPtr */, static_cast<uint32_t>(job + 512), static_cast<uint32_t>(job + 320),
                                     static_cast<uint32_t>(job + 736), static_cast<uint32_t>(job + 256),
                                     static_cast<uint32_t>(job + 704)};
        memcpy(expect.data() + 192 + 12, &pointers[0], 4);
        memcpy(expect.data() + 192 + 16, &pointers[1], 4);   // DydPtr
        memcpy(expect.data() + 192 + 20, &pointers[2], 4);   // DescrTblPtr
        memcpy(expect.data() + 192 + 24, &pointers[3], 4);   // RmuPtr
        memcpy(expect.data() + 192 + 28, &pointers[4], 4);   // BindlessPtr
        memcpy(expect.data() + 192 + 32, &pointers[5], 4);   // TsdPtr
        expect[512 + 78] = 5;   // VrsDrawValue
        // The dummy program's pipeline state and thread-storage word.
        const Core::ShaderGenerator::DummyDrawCreateInfo info(1U << i);
        const Core::Program* program = nullptr;
        // The job was made from a program built earlier, so the check of PsoPtr holds only if this
        // build reports the same pipeline state address for the same key.
        ASSERT_EQ(Core::ShaderGenerator::Dummy(Core::ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, 0, 0)
                      .Build(*m_object, info.Get(), program),
                  EC_SUCCESS);
        ASSERT_NE(program, nullptr);
        const uint32_t pso = static_cast<uint32_t>(program->GetVariantInfo(0).psoAddress);
        memcpy(expect.data() + 192 + 12, &pso, 4);
        const uint64_t tsd = program->GetVariantInfo(0).tsdWord;
        // Byte 704 is where TsdPtr, set above to job + 704, points. The word takes eight bytes and
        // so ends before the record at 736.
        memcpy(expect.data() + 704, &tsd, 8);
        for (size_t b = 0; b < bytes.size(); ++b) {
            ASSERT_EQ(bytes[b], expect[b]) << "byte " << b;
        }
    }
}

TEST_F(DeviceDataTest, SharedStorageBuffers)
{
    const Core::StorageBufferEntry* tls = CommandBufferInternal::GetPreAllocatedTlsBuffer(*m_object);
    const Core::StorageBufferEntry* wls = CommandBufferInternal::GetPreAllocatedWlsBuffer(*m_object);
    ASSERT_NE(tls, nullptr);
    ASSERT_NE(wls, nullptr);
    // The byte pointers make the difference count bytes instead of entries: the second entry
    // starts 24 bytes after the first.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(wls) - reinterpret_cast<const uint8_t*>(tls), 24);
    struct Case {
        const Core::StorageBufferEntry* entry;
        uint64_t size;
    } cases[] = {{tls, 4194304}, {wls, 32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(c.entry->sizeCode, 7u);
        ASSERT_NE(c.entry->memory, nullptr);
        EXPECT_EQ(c.entry->address, c.entry->memory->GetGpuAddr());
        EXPECT_EQ(c.entry->address % 4096, 0u);
        // The sizes are lower bounds, 4 MiB and 32 KiB, so an allocation that was rounded up still
        // passes.
        EXPECT_GE(c.entry->memory->GetAllocationSize(), c.size);
    }
}

// The width is the position of the highest set bit plus one, so 15 needs 4 and 1 << 63 needs 64.
// Zero is the exception: it has no set bit but still counts as one.
TEST(DeviceDataHelpers, SignificantBitsOfKeyComponents)
{
    struct Case {
        uint64_t value;
        uint32_t bits;
    } cases[] = {{0, 1}, {1, 1}, {15, 4}, {0xFF, 8}, {1ULL << 63, 64}, {~0ULL, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Core::ShaderGenerator::GetU64VauleBitsWidth(c.value), c.bits);
    }
}

}  // namespace

TEST_F(DeviceDataTest, StorageBuffersThatCannotBeHadReadAsAbsent)
{
    // No memory for either buffer: the device keeps working, both entries
    // read {0, 0, null}, and the answer stays the same on later requests.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    // The getter returns an entry even when the allocation is refused, so a caller has to look at
    // the entry's memory and not at the returned pointer.
    const Core::StorageBufferEntry* tls = CommandBufferInternal::GetPreAllocatedTlsBuffer(*m_object);
    const Core::StorageBufferEntry* wls = CommandBufferInternal::GetPreAllocatedWlsBuffer(*m_object);
    // Lifts the refusal before the first assertion, because a fatal one would leave the test with
    // allocations still failing.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    ASSERT_NE(tls, nullptr);
    ASSERT_NE(wls, nullptr);
    for (const Core::StorageBufferEntry* entry : {tls, wls}) {
        EXPECT_EQ(entry->sizeCode, 0u);
        EXPECT_EQ(entry->address, 0u);
        EXPECT_EQ(entry->memory, nullptr);
    }
    // Allocation works again at this point, yet the entry is still empty: the first failure is
    // remembered and not retried.
    EXPECT_EQ(CommandBufferInternal::GetPreAllocatedTlsBuffer(*m_object), tls);
    EXPECT_EQ(tls->memory, nullptr);
}

TEST_F(DeviceDataTest, AFailedBuildGivesEverythingBack)
{
    // Each host request of building the record refused in turn: the build
    // fails, hands nothing out and leaves no block of its own behind.
    Core::DevMemAllocator& memory = *m_object->GetDevMemAllocator();
    Core::HostMemAllocator& host = m_object->GetHostMemAllocator();
    void* data = nullptr;
    uint64_t before = m_allocator.Allocations();
    // A successful build on the side, next to the record the device already has, counts the host
    // requests. That count sets how many failure points the loop has to try.
    ASSERT_EQ(CommandBufferInternal::InitDeviceData<0>(*m_object, memory, host, 1, data), EC_SUCCESS);
    const uint64_t requests = m_allocator.Allocations() - before;
    // With no requests the loop would not run and the test would pass without checking anything.
    ASSERT_GE(requests, 1u);
    CommandBufferInternal::DeInitDeviceData<0>(*m_object, memory, host, data);
    // The fixture's device keeps its own blocks live, so the failed builds are measured against
    // this count and not against zero.
    const size_t live = m_allocator.LiveCount();
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        // One request is refused per round, so with three requests the rounds refuse the first,
        // the second and the third, and each leaves a different amount of finished work to undo.
        m_allocator.FailOnly(n);
        data = nullptr;
        EXPECT_NE(CommandBufferInternal::InitDeviceData<0>(*m_object, memory, host, 1, data), EC_SUCCESS);
        m_allocator.FailNone();
        // No DeInitDeviceData follows a failed build, so the build itself has to release what it
        // had taken and leave data null.
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(m_allocator.LiveCount(), live);
    }
}
