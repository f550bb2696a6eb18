// Imported and shareable device memory on the emulated device and DRM
// render node: an import partitioned into objects, and dma-bufs that are
// exported, imported back and closed exactly once.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/drm_gem_abi.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/mmngr/external_allocator.h"
#include "umd/mmngr/graphic_buffer_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"

using namespace Core;

namespace {

// Adds up every bucket of the external-usage cell, so the result does not depend on which size
// bucket an allocation was counted in. Tests compare it with the value from SetUp, not with zero.
uint64_t ExternalBytes()
{
    const Mmngr::HistogramBucket* b =
        Mmngr::GetContextMemoryHistogram()->GetCell(0, Mmngr::MEM_USAGE_EXTERNAL).GetHistogramRecord();
    uint64_t total = 0;
    for (uint32_t i = 0; i < Mmngr::HISTOGRAM_BUCKETS; ++i) {
        total += b[i].bytes.load();
    }
    return total;
}

// The caller owns the returned descriptor and has to close it. The EXPECTs record a failure
// without stopping the test.
int MakeBuffer(uint64_t size)
{
    int fd = memfd_create("outside", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    return fd;
}

// Holds every test to a zero balance: kernel allocations, GEM handles, descriptors, external bytes
// and host allocations must be back at their starting values when the body ends. A test therefore
// has to free its objects and also close each descriptor it opened itself.
class ExternalMemoryTest : public DevMemFixture {
protected:
    // The render-node requests this test sends, counted from its fixture's
    // start.
    KmdDrmLog drmLog;

    // The baselines are read after the base fixture is set up, so whatever that opens or allocates
    // belongs to the baseline and does not look like a leak.
    void SetUp() override
    {
        DevMemFixture::SetUp();
        KmdDrmResetLog();
        kernelAllocations = KmdModelAllocationCount();
        gems = KmdDrmLiveGemCount();
        descriptors = OpenDescriptorCount();
        external = ExternalBytes();
    }
    // The comparisons run before the base fixture is torn down, because its own releases would
    // shift the counts.
    void TearDown() override
    {
        EXPECT_EQ(KmdModelAllocationCount(), kernelAllocations);
        EXPECT_EQ(KmdDrmLiveGemCount(), gems);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_EQ(ExternalBytes(), external);
        EXPECT_EQ(host.Live(), base);
        KmdDrmResetLog();
        DevMemFixture::TearDown();
    }
    size_t kernelAllocations = 0;
    size_t gems = 0;
    int descriptors = 0;
    uint64_t external = 0;
};

TEST_F(ExternalMemoryTest, ImportIsPartitionedIntoObjects)
{
    int fd = MakeBuffer(1 << 20);
    void* chunk = allocator.Import(fd, 1 << 20, 0x33);
    ASSERT_NE(chunk, nullptr);
    // The chunk comes back as an opaque pointer. Its region's base address is the origin for the
    // GPU addresses checked below: an object at offset 65536 must sit at regionStart + 65536.
    uint64_t regionStart = static_cast<Mmngr::HeapChunk*>(chunk)->region->baseAddr;

    DeviceMemory* whole = nullptr;
    ASSERT_EQ(allocator.Alloc(chunk, 0, 1 << 20, whole), 0u);
    EXPECT_EQ(whole->GetMemType(), Core::DEV_MEM_TYPE_EXTERNAL);
    EXPECT_EQ(whole->GetGpuAddr(), regionStart);
    // The object reports no CPU address although its map mode is 3; its bytes are reached through
    // Map.
    EXPECT_EQ(whole->GetCpuAddr(), 0u);
    EXPECT_EQ(whole->GetSize(), uint64_t{1} << 20);
    EXPECT_EQ(whole->GetMapMode(), 3u);
    EXPECT_EQ(whole->GetAlignmentSize(), 0u);
    EXPECT_FALSE(whole->IsCoherent());
    EXPECT_EQ(ExternalBytes() - external, uint64_t{1} << 20);

    // Writes through the object's mapping are the buffer's bytes.
    void* cpu = nullptr;
    // Offset 4096 in the object is also offset 4096 in the file, because the object starts at
    // offset 0 of the chunk. The nine bytes copied include the terminating zero, so the string
    // compare below is bounded.
    ASSERT_EQ(allocator.Map(whole, 4096, 4096, &cpu), 0u);
    memcpy(cpu, "imported", 9);
    allocator.UnMap(whole);
    char seen[9] = {};
    ASSERT_EQ(pread(fd, seen, sizeof(seen), 4096), 9);
    EXPECT_STREQ(seen, "imported");
    // This object covers the whole chunk, so it has to go before any smaller range can be carved.
    allocator.Free(*whole);

    // Ranges of one chunk are carved at most once.
    DeviceMemory* first = nullptr;
    DeviceMemory* second = nullptr;
    // Starts as a non-null marker, so the null check below proves that a refused Alloc clears its
    // output.
    DeviceMemory* refused = reinterpret_cast<DeviceMemory*>(0x1);
    ASSERT_EQ(allocator.Alloc(chunk, 0, 65536, first), 0u);
    // Asks for [32768, 98304), which overlaps the live range [0, 65536).
    EXPECT_EQ(allocator.Alloc(chunk, 32768, 65536, refused), 1u);
    EXPECT_EQ(refused, nullptr);
    // Starts exactly where the first range ends; touching ranges do not overlap.
    ASSERT_EQ(allocator.Alloc(chunk, 65536, 65536, second), 0u);
    EXPECT_EQ(second->GetGpuAddr(), regionStart + 65536);
    // Starts at 1044480 and would end at 1052672, which is 4096 bytes past the chunk's 1048576.
    EXPECT_EQ(allocator.Alloc(chunk, (1 << 20) - 4096, 8192, refused), 1u);
    EXPECT_EQ(allocator.Alloc(chunk, 0, 0, refused), 1u);
    allocator.Free(*first);
    // The freed range can be carved again.
    ASSERT_EQ(allocator.Alloc(chunk, 4096, 4096, first), 0u);
    allocator.Free(*first);
    allocator.Free(*second);

    // Comes after the last object carved from the chunk is freed. A null chunk is accepted as
    // well.
    allocator.Reset(chunk);
    allocator.Reset(nullptr);
    EXPECT_TRUE(IsOpen(fd));  // an import does not take the caller's descriptor
    close(fd);

    int bad = -1;
    EXPECT_EQ(allocator.Import(bad, 4096, 0x33), nullptr);
}

TEST_F(ExternalMemoryTest, ShareableMemoryExportsADmaBufThatImportsBackToTheSameBytes)
{
    VkExportMemoryAllocateInfo exportInfo = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                             VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    // The size is 12800 bytes, deliberately no multiple of 4096, so the size checks below would
    // notice any rounding up to pages.
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exportInfo, 3 * 4096 + 512, 1};
    DeviceMemory* exported = nullptr;
    ASSERT_EQ(allocator.AllocateGraphicsHwBuf(&info, exported), 0u);
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(exported->GetMemType(), Core::DEV_MEM_TYPE_EXTERNAL);
    EXPECT_EQ(exported->GetSize(), 3u * 4096 + 512);
    int fd = exported->GetFd();
    ASSERT_GE(fd, 0);
    ASSERT_NE(exported->GetExternalHnd(), nullptr);
    // The object and its buffer record hold the same descriptor number, not duplicates, so one
    // close must serve both.
    EXPECT_EQ(static_cast<DrmBuffer*>(exported->GetExternalHnd()->drmBuffer)->bufferFd, fd);
    EXPECT_EQ(KmdDrmLiveGemCount(), gems);  // only the dma-buf holds the buffer

    void* cpu = nullptr;
    ASSERT_EQ(allocator.Map(exported, 0, Mmngr::MAP_WHOLE_SIZE, &cpu), 0u);
    auto* bytes = static_cast<unsigned char*>(cpu);
    for (uint32_t i = 0; i < 3 * 4096 + 512; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    allocator.UnMap(exported);

    // What vkGetMemoryFdKHR hands out: a duplicate, imported by another user.
    int shared = dup(fd);
    ASSERT_GE(shared, 0);
    VkImportMemoryFdInfoKHR importInfo = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                          VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, shared};
    // With an allocation size of 0 the size has to come from the descriptor itself, and 12800 is
    // expected again.
    VkMemoryAllocateInfo importAlloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &importInfo, 0, 0};
    DeviceMemory* imported = nullptr;
    ASSERT_EQ(allocator.AllocateGraphicsHwBuf(&importAlloc, imported), 0u);
    EXPECT_EQ(imported->GetFd(), shared);
    EXPECT_EQ(imported->GetSize(), 3u * 4096 + 512);
    // Two GPU addresses now lead to the same bytes, which the pattern check below confirms.
    EXPECT_NE(imported->GetGpuAddr(), exported->GetGpuAddr());
    ASSERT_EQ(allocator.Map(imported, 0, Mmngr::MAP_WHOLE_SIZE, &cpu), 0u);
    bytes = static_cast<unsigned char*>(cpu);
    bool same = true;
    for (uint32_t i = 0; i < 3 * 4096 + 512; ++i) {
        same = same && bytes[i] == static_cast<unsigned char>(i * 7 + 1);
    }
    EXPECT_TRUE(same);
    allocator.UnMap(imported);

    // Freeing the import closes only the duplicate it adopted. The exporter's descriptor is a
    // separate one and stays open until its own object is freed.
    allocator.Free(*imported);
    EXPECT_FALSE(IsOpen(shared));
    EXPECT_TRUE(IsOpen(fd));
    allocator.Free(*exported);
    EXPECT_FALSE(IsOpen(fd));

    // Closed once only: descriptors that now take the freed numbers stay
    // open through everything that follows.
    int scratch = MakeBuffer(4096);
    ASSERT_EQ(dup2(scratch, fd), fd);
    ASSERT_EQ(dup2(scratch, shared), shared);
    close(scratch);
    // Gives any leftover close of the old numbers a chance to happen; it would hit the scratch
    // file's duplicates and fail the checks below.
    allocator.ClearMemoryPool();
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_TRUE(IsOpen(shared));
    close(fd);
    close(shared);
}

TEST_F(ExternalMemoryTest, ImportFlagsFollowTheMemoryTypeIndex)
{
    VkExportMemoryAllocateInfo exportInfo = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                             VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
    for (uint32_t index = 0; index <= 4; ++index) {
        SCOPED_TRACE(index);
        VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exportInfo, 8192, index};
        DeviceMemory* memory = nullptr;
        ASSERT_EQ(allocator.AllocateGraphicsHwBuf(&info, memory), 0u);
        // Exporting also ends in a kernel import of the new buffer, so the last import record
        // shows the flags chosen for this index: 0x33 for 0 to 3 and 0x230 for 4.
        Kmd::MemImport record = {};
        ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_IMPORT, &record, sizeof(record)));
        EXPECT_EQ(record.attrFlags, index == 4 ? 0x230u : 0x33u);
        EXPECT_EQ(memory->GetMemType(), Core::DEV_MEM_TYPE_EXTERNAL);
        allocator.Free(*memory);
    }
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exportInfo, 8192, 5};
    DeviceMemory* memory = reinterpret_cast<DeviceMemory*>(0x1);
    EXPECT_EQ(allocator.AllocateGraphicsHwBuf(&info, memory), 3u);
    EXPECT_EQ(memory, nullptr);
    // One buffer for each of the indices 0 to 4. Index 5 is refused before a buffer is created.
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_ZENT_GEM_CREATE), 5u);
}

TEST_F(ExternalMemoryTest, FailedShareableAllocationsReleaseEverythingTheyTook)
{
    VkExportMemoryAllocateInfo exportInfo = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                             VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exportInfo, 65536, 0};
    // A kernelImportFailures of 0 arms no kernel failure, and -1 host allocations leaves host
    // memory working. Otherwise that many host allocations succeed before one fails: with 1, the
    // record is allocated and the object is not, giving result 2.
    struct Case {
        const char* what;
        int kernelImportFailures;
        int hostAllocationsBeforeFailure;
        uint32_t result;
    };
    // Host allocations in order: the buffer record, the object, the tie.
    const Case cases[] = {
        {"kernel import refused", 1, -1, 1},
        {"no host memory for the record", 0, 0, 1},
        {"no host memory for the object", 0, 1, 2},
        {"no host memory for the tie", 0, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kernelImportFailures != 0) {
            KmdModelFailCommand(Kmd::CMD_MEM_IMPORT, c.kernelImportFailures, ENOMEM);
        }
        host.FailAfter(c.hostAllocationsBeforeFailure);
        DeviceMemory* memory = reinterpret_cast<DeviceMemory*>(0x1);
        EXPECT_EQ(allocator.AllocateGraphicsHwBuf(&info, memory), c.result);
        // Turned off before the checks so that the failure cannot reach into the next case.
        host.FailAfter(-1);
        EXPECT_EQ(memory, nullptr);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_EQ(KmdDrmLiveGemCount(), gems);
        EXPECT_EQ(KmdModelAllocationCount(), kernelAllocations);
        EXPECT_EQ(ExternalBytes(), external);
        EXPECT_EQ(host.Live(), base);
    }

    // A refused import leaves the application's descriptor with it.
    int fd = MakeBuffer(65536);
    VkImportMemoryFdInfoKHR importInfo = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                          VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, fd};
    VkMemoryAllocateInfo importAlloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &importInfo, 0, 0};
    // The same kernel failure as in the table, but on a descriptor the application supplied: here
    // it must stay open, whereas an exported one is closed.
    KmdModelFailCommand(Kmd::CMD_MEM_IMPORT, 1, ENOMEM);
    DeviceMemory* memory = nullptr;
    EXPECT_EQ(allocator.AllocateGraphicsHwBuf(&importAlloc, memory), 1u);
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(host.Live(), base);
    close(fd);

    // A descriptor that is no buffer is an invalid external handle.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // importAlloc still points at importInfo, so changing the descriptor here is enough to reuse
    // both structures.
    importInfo.fd = pipeFds[0];
    EXPECT_EQ(allocator.AllocateGraphicsHwBuf(&importAlloc, memory), 12u);
    EXPECT_EQ(memory, nullptr);
    EXPECT_TRUE(IsOpen(pipeFds[0]));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

}  // namespace
