/*
 * Checks the device memory backend and the context memory histogram against an emulated kernel.
 * Every test builds its own device before the object under test, so the device is destroyed last.
 * Effects are read from the outside, as allocation counts in the kernel model and as commands
 * recorded in the device's log. Where such counts matter, they are compared with a snapshot taken
 * earlier in the same test, not with zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"

using namespace Mmngr;

TEST(DevMemBackend, AllocatesMapsAndFreesKernelMemory)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    size_t before = KmdModelAllocationCount();
    BackendAddr addr;
    ASSERT_EQ(backend.AllocMemory(1, 3, 4, 4, addr), EC_SUCCESS);
    EXPECT_NE(addr.baseAddr, 0u);
    EXPECT_EQ(addr.auxAddr, addr.baseAddr);
    EXPECT_EQ(KmdModelAllocationCount(), before + 1);
    uint64_t pages = 0;
    ASSERT_EQ(backend.QueryPhyPages(addr.baseAddr, pages), EC_SUCCESS);
    EXPECT_EQ(pages, 4u);

    // Two mappings of the region see the same pages.
    auto* a = static_cast<unsigned char*>(backend.MapMemory(addr.baseAddr, 4, 3));
    ASSERT_NE(a, nullptr);
    // This view starts two pages in, so b[5] is a[2 * 4096 + 5], and its last byte, b[8191], is
    // a[16383], which still holds the 0x11 fill.
    auto* b = static_cast<unsigned char*>(backend.MapMemory(addr.baseAddr + 2 * 4096, 2, 3));
    ASSERT_NE(b, nullptr);
    memset(a, 0x11, 4 * 4096);
    a[2 * 4096 + 5] = 0x7E;
    EXPECT_EQ(b[5], 0x7E);
    EXPECT_EQ(b[2 * 4096 - 1], 0x11);
    EXPECT_EQ(backend.UnmapMemory(b, 2), EC_SUCCESS);
    EXPECT_EQ(backend.UnmapMemory(a, 4), EC_SUCCESS);
    EXPECT_EQ(backend.UnmapMemory(nullptr, 4), EC_FAILURE);

    backend.FreeMemory(addr.baseAddr, 4);
    EXPECT_EQ(KmdModelAllocationCount(), before);
}

TEST(DevMemBackend, FailedImportReturnsFailureAndLeavesOutputAlone)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    size_t before = KmdModelAllocationCount();
    // Distinct non-zero values make a stray write visible; with zeroes, an untouched output could
    // not be told from a cleared one.
    BackendAddr out{0xAAAA, 0xBBBB};
    int bad = -1;
    EXPECT_EQ(backend.ImportMemory(&bad, 1, 3, 1, out), EC_FAILURE);
    EXPECT_EQ(out.baseAddr, 0xAAAAu);
    EXPECT_EQ(out.auxAddr, 0xBBBBu);
    EXPECT_EQ(KmdModelAllocationCount(), before);
}

TEST(DevMemBackend, KernelRefusalIsReported)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 1, 12);
    BackendAddr addr;
    EXPECT_NE(backend.AllocMemory(1, 3, 1, 1, addr), EC_SUCCESS);
    EXPECT_EQ(addr.baseAddr, 0u);
    KmdModelReset();

    // With no device behind it, the backend must answer with an error code or a null pointer
    // instead of following the null memory object.
    DevMemBackend noDevice(static_cast<Base::BaseMemory*>(nullptr));
    EXPECT_NE(noDevice.AllocMemory(1, 3, 1, 1, addr), EC_SUCCESS);
    EXPECT_EQ(noDevice.MapMemory(0x1000, 1, 3), nullptr);
}

TEST(ContextMemoryHistogram, ReportReachesTheRegisteredKernelContext)
{
    TestDevice dev;
    TestDevice other;
    ContextMemoryHistogram h(false);
    h.HistogramAdd(4096, MEM_USAGE_BUFFER, 0);

    size_t sent = dev.kmdLog.Count(Kmd::CMD_MEM_PROFILE);
    h.ContextHistogramDump();  // nobody registered: built and dropped
    EXPECT_EQ(dev.kmdLog.Count(Kmd::CMD_MEM_PROFILE), sent);

    h.RegisterBaseContext(&dev.memory);
    h.RegisterBaseContext(&other.memory);  // the first one keeps the reports
    h.ContextHistogramDump();
    ASSERT_EQ(dev.kmdLog.Count(Kmd::CMD_MEM_PROFILE), sent + 1);
    Kmd::MemProfile rec{};
    // The record carries only an address and a length, so the text itself is read through that
    // pointer after the dump has returned.
    ASSERT_TRUE(dev.kmdLog.LastRecord(Kmd::CMD_MEM_PROFILE, &rec, sizeof(rec)));
    EXPECT_EQ(rec.length, DumpText(h).size());
    std::string text(reinterpret_cast<const char*>(rec.textAddress), rec.length);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind(std::string(program_invocation_short_name) + "\n", 0), 0u);
    EXPECT_NE(text.find("Channel: vulkan buffer (Total memory: 4096)\n 13:                    1 / 4096\n\n"),
              std::string::npos);
    EXPECT_NE(text.find("Total used memory(device): 4096\n"), std::string::npos);

    // Removal goes by context: dropping the second one leaves reports flowing, so the count
    // reaches sent + 2, and dropping the recorded one freezes it there.
    h.UnregisterBaseContext(&other.memory);  // not the recorded one: no change
    h.ContextHistogramDump();
    EXPECT_EQ(dev.kmdLog.Count(Kmd::CMD_MEM_PROFILE), sent + 2);
    h.UnregisterBaseContext(&dev.memory);
    h.ContextHistogramDump();
    EXPECT_EQ(dev.kmdLog.Count(Kmd::CMD_MEM_PROFILE), sent + 2);
}


TEST(ContextMemoryHistogram, DumpThreadReportsAboutOnceASecond)
{
    TestDevice dev;
    size_t sent = dev.kmdLog.Count(Kmd::CMD_MEM_PROFILE);
    ContextMemoryHistogram h(false);
    h.RegisterBaseContext(&dev.memory);
    // Polls for at most 40 * 100 ms = 4 s and leaves at the first report. The step must stay well
    // below the reporting period, or a second report could slip in and break the exact count
    // below.
    for (int i = 0; i < 40 && dev.kmdLog.Count(Kmd::CMD_MEM_PROFILE) == sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(dev.kmdLog.Count(Kmd::CMD_MEM_PROFILE), sent + 1);
    h.UnregisterBaseContext(&dev.memory);
}
